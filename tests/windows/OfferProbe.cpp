// What a launcher in this program's folder is offered, as the launcher works
// it out: its tavrion.ini from beside it, the start-up check and the offered
// files. Writes "version: ", "notes: " and "file: " lines in UTF-8 to
// standard output, or the failure to standard error with exit code 1.
#include <cstdio>
#include <exception>
#include <string>

#include "LauncherSystem.h"
#include "Settings.h"
#include "StartupCheck.h"
#include "UpdateDatabase.h"

int main() {
  using namespace tavrion;
  try {
    launcher::LauncherSystem system;
    const auto executable = system.OwnExecutablePath();
    const updatedb::Settings settings = updatedb::LoadSettings(updatedb::SettingsFileBeside(executable));
    updatedb::UpdateDatabase database(settings.database);
    const launcher::StartupOutcome outcome = launcher::RunStartupCheck(database, system, executable.parent_path());
    std::string report = "version: " + outcome.serverVersion + "\n";
    if (outcome.record) report += "notes: " + outcome.record->updateMessage + "\n";
    if (outcome.kind != launcher::StartupOutcome::Kind::HandOver)
      for (const auto& file : launcher::ListOfferedFiles(database, outcome.kind, outcome.record))
        report += "file: " + file.fileName + "\n";
    std::fwrite(report.data(), 1, report.size(), stdout);
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
}
