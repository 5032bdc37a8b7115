// The launcher's entry. It decides whether the main program may start at once
// before any part of the toolkit exists, so that the common start (the main
// program is up to date) costs no more than the database round trip; the
// window is built only when the user has something to decide or read.
#include <QApplication>
#include <QIcon>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "DownloadPass.h"
#include "ErrorText.h"
#include "LauncherSystem.h"
#include "MessageBoxes.h"
#include "Settings.h"
#include "StartupCheck.h"
#include "UfmLauncher.h"
#include "UpdateDatabase.h"

namespace {

using namespace tavrion;
using namespace tavrion::launcher;

// The toolkit's application object. It is given no command-line argument at
// all, so that neither the launcher nor the toolkit acts on one (-style,
// -platform, ...); the environment's platform choice still applies.
class LauncherApplication {
 public:
  explicit LauncherApplication(char* programName)
      : argv_{programName, nullptr}, application_(argc_, argv_) {
    QCoreApplication::setApplicationName(QStringLiteral("Tavrion"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/launcher/app-icon.png")));
  }

  int Exec() { return QApplication::exec(); }

 private:
  int argc_ = 1;
  char* argv_[2];
  QApplication application_;
};

// Everything the window needs that exists before it: opened in this order.
struct Startup {
  LauncherSystem system;
  std::filesystem::path executable;
  updatedb::Settings settings;
  std::unique_ptr<updatedb::UpdateDatabase> database;
};

// Failures here end the launcher through the last-resort box.
void PrepareStartup(Startup& startup) {
  startup.executable = startup.system.OwnExecutablePath();
  const auto folder = startup.executable.parent_path();
  RecoverInterruptedUpdate(folder);
  startup.settings = updatedb::LoadSettings(updatedb::SettingsFileBeside(startup.executable));
  startup.database = std::make_unique<updatedb::UpdateDatabase>(startup.settings.database);
}

// The start-up check, or its failure for the window to report.
StartupCheckResult CheckVersions(Startup& startup) {
  try {
    return RunStartupCheck(*startup.database, startup.system, startup.executable.parent_path());
  } catch (...) {
    return std::current_exception();
  }
}

int HandOver(Startup& startup, char* programName) {
  HandOverToMainProgram(startup.system, startup.executable.parent_path(), startup.settings.launcher.startToken,
                        [programName](const std::string& failure) {
                          // Only a failed start builds the toolkit, to say so.
                          LauncherApplication application(programName);
                          ShowFailureBox(nullptr, failure);
                        });
  return 0;  // reached only when the launcher's own process could not be ended
}

int RunWindow(Startup& startup, StartupCheckResult check, char* programName) {
  LauncherApplication application(programName);
  TfmLauncher fmLauncher(*startup.database, startup.system, startup.settings.launcher.startToken, std::move(check));
  QObject::connect(&fmLauncher, &TfmLauncher::handedOver, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
  fmLauncher.show();
  return application.Exec();
}

int Launch(Startup& startup, char* programName) {
  PrepareStartup(startup);
  StartupCheckResult check = CheckVersions(startup);
  const auto* outcome = std::get_if<StartupOutcome>(&check);
  if (outcome && outcome->kind == StartupOutcome::Kind::HandOver) return HandOver(startup, programName);
  return RunWindow(startup, std::move(check), programName);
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
  const auto* failedCode = reinterpret_cast<const void*>(&Launch);
  LauncherApplication application(programName);
  ShowApplicationErrorBox(ApplicationErrorText(kind, module, failedCode, message));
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
