// The launcher's entry. It decides whether the main program may start at once
// before any part of the toolkit is loaded, so that the common start (the main
// program is up to date) costs little more than the database round trip; the
// window module is loaded only when the user has something to see.
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "DownloadPass.h"
#include "ErrorText.h"
#include "LauncherSystem.h"
#include "ReleaseVerifier.h"
#include "Settings.h"
#include "StartupCheck.h"
#include "StartupCheckResult.h"
#include "UpdateDatabase.h"
#include "WindowModule.h"

namespace {

using namespace tavrion;
using namespace tavrion::launcher;

// Everything the window needs that exists before it, opened in this order.
struct Startup {
  LauncherSystem system;
  std::filesystem::path executable;
  updatedb::Settings settings;
  std::unique_ptr<updatedb::UpdateDatabase> database;
  std::unique_ptr<ReleaseVerifier> releases;  // only with release_keys in tavrion.ini
};

// A failure here ends the launcher through the last-resort box.
void PrepareStartup(Startup& startup) {
  startup.executable = startup.system.OwnExecutablePath();
  const auto folder = startup.executable.parent_path();
  RecoverInterruptedUpdate(folder);
  startup.settings = updatedb::LoadSettings(updatedb::SettingsFileBeside(startup.executable));
  if (!startup.settings.launcher.releaseKeys.empty())
    startup.releases = std::make_unique<ReleaseVerifier>(startup.settings.launcher.releaseKeys);
  startup.database = std::make_unique<updatedb::UpdateDatabase>(startup.settings.database);
  // The database client catches these to shut itself down and then keeps the
  // process running; a launcher asked to end (kill, Ctrl+C) should end.
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
}

// The start-up check, or its failure for the window to report. An offer
// whose signed release does not check out fails the same way.
StartupCheckResult CheckVersions(Startup& startup) {
  try {
    StartupOutcome outcome = RunStartupCheck(*startup.database, startup.system, startup.executable.parent_path());
    if (startup.releases) startup.releases->CheckOffer(*startup.database, outcome);
    return outcome;
  } catch (...) {
    return std::current_exception();
  }
}

int HandOver(Startup& startup, char* programName) {
  HandOverToMainProgram(startup.system, startup.executable.parent_path(), startup.settings.launcher.startToken,
                        [programName](const std::string& failure) {
                          // Only a failed start loads the window module, to say so.
                          app::WindowModule().ShowFailure(programName, failure);
                        });
  return 0;  // reached only where the launcher's own process could not be ended
}

int Launch(Startup& startup, char* programName) {
  PrepareStartup(startup);
  StartupCheckResult check = CheckVersions(startup);
  const auto* outcome = std::get_if<StartupOutcome>(&check);
  if (outcome && outcome->kind == StartupOutcome::Kind::HandOver) return HandOver(startup, programName);

  const app::WindowModule window;
  app::WindowStart start{programName, *startup.database, startup.system,
                         startup.settings.launcher.startToken, std::move(check), startup.releases.get()};
  return window.Run(start);
}

int ReportApplicationError(const std::filesystem::path& executable, char* programName) {
  std::string kind = "Exception";
  std::string message = "An unknown failure occurred";
  try {
    throw;
  } catch (const std::exception& failure) {
    kind = FailureKindName(failure);
    message = failure.what();
  } catch (...) {
  }
  const std::string module =
      executable.empty() ? std::filesystem::path(programName).filename().string() : executable.filename().string();
  const std::string text = ApplicationErrorText(kind, module, reinterpret_cast<const void*>(&Launch), message);
  try {
    app::WindowModule().ShowApplicationError(programName, text);
  } catch (const std::exception& noWindow) {
    // Without the window module there is no box to show: the text goes to the terminal.
    std::fprintf(stderr, "%s%s\n", text.c_str(), noWindow.what());
  }
  return 1;
}

}  // namespace

int main(int, char** argv) {
  Startup startup;
  try {
    return Launch(startup, argv[0]);
  } catch (...) {
    return ReportApplicationError(startup.executable, argv[0]);
  }
}
