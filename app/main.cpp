// The launcher's entry. It decides whether the main program may start at once
// before any part of the toolkit is loaded, so that the common start (the main
// program is up to date) costs little more than the database round trip; the
// window module is loaded only when the user has something to see.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ErrorText.h"
#include "Firebird.h"
#include "FolderLock.h"
#include "LauncherSystem.h"
#include "PendingAttachment.h"
#include "ReleaseVerifier.h"
#include "Settings.h"
#include "StagedUpdate.h"
#include "StartJournal.h"
#include "StartupCheck.h"
#include "StartupCheckResult.h"
#include "UpdateDatabase.h"
#include "WindowModule.h"
#include "system.h"

namespace {

using namespace tavrion;
using namespace tavrion::launcher;

// How long a second launcher in the same folder waits for the first one.
constexpr std::chrono::seconds kFolderLockPatience{5};

// Everything the window needs that exists before it, opened in this order.
struct Startup {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  LauncherSystem system;
  std::filesystem::path executable;
  ProgramFolderLock folderLock;  // held until the process ends
  updatedb::Settings settings;
  std::optional<LocalStartupState> local;  // begun before the attach, taken by the check
  std::unique_ptr<updatedb::UpdateDatabase> database;
  std::unique_ptr<ReleaseVerifier> releases;  // only with release_keys in tavrion.ini
  std::optional<StartJournal> journal;         // once the settings are read
};

// The first attachment, within the connect timeout whatever the server does:
// one that answers the connection's first packet and then keeps silent would
// hold the client library's login for minutes. A request to end the launcher
// (kill, Ctrl+C) ends it meanwhile.
std::unique_ptr<updatedb::UpdateDatabase> Attach(const updatedb::DatabaseSettings& settings) {
  sys::TerminationRequests endRequests;
  updatedb::PendingAttachment login(settings);
  const auto limit = std::chrono::seconds(settings.connectTimeoutSeconds);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (auto database = login.Take(std::min(deadline, now + std::chrono::milliseconds(50)))) return database;
    endRequests.EndProcessIfAsked();
    if (now >= deadline) throw updatedb::Error(updatedb::fb::DidNotAnswer(settings, limit));
  }
}

// False where another launcher of this folder was brought to the front
// instead. A failure here ends the launcher through a message box.
bool PrepareStartup(Startup& startup) {
  startup.executable = startup.system.OwnExecutablePath();
  const auto folder = startup.executable.parent_path();
  startup.folderLock = LockProgramFolder(folder, kFolderLockPatience);
  if (startup.folderLock.otherLauncherShown) return false;
  if (startup.folderLock.held)
    StagedUpdate::Recover(folder);
  else
    StagedUpdate::RequireNoInterruptedUpdate(folder, startup.folderLock.whyNotLockable);
  startup.settings = updatedb::LoadSettings(updatedb::SettingsFileBeside(startup.executable));
  startup.journal.emplace(folder, startup.settings.launcher, startup.started);
  if (!startup.settings.launcher.releaseKeys.empty())
    startup.releases = std::make_unique<ReleaseVerifier>(startup.settings.launcher.releaseKeys);
  startup.local.emplace(startup.system, folder);  // after the recovery, which may put the main program back
  startup.database = Attach(startup.settings.database);
  startup.journal->SetDatabase(startup.database.get());
  return true;
}

// The start-up check, or its failure for the window to report. An offer
// whose signed release does not check out fails the same way.
StartupCheckResult CheckVersions(Startup& startup) {
  try {
    StartupOutcome outcome = RunStartupCheck(*startup.database, startup.system, std::move(*startup.local));
    if (startup.releases) startup.releases->CheckOffer(*startup.database, outcome);
    startup.journal->Checked(outcome);
    return outcome;
  } catch (...) {
    return std::current_exception();
  }
}

// The start's journal; before the settings are read, one that logs as by
// default and reports nothing (there is no attachment to report over).
StartJournal* JournalOf(Startup& startup) {
  if (!startup.journal && !startup.executable.empty()) {
    updatedb::LauncherSettings defaults;
    defaults.report = false;
    startup.journal.emplace(startup.executable.parent_path(), defaults, startup.started);
  }
  return startup.journal ? &*startup.journal : nullptr;
}

// A start that cannot go on for a reason the user can act on: the "Tavrion"
// stop box, reported once the user has closed it.
int ReportFailure(char* programName, const std::string& message, StartJournal* journal = nullptr) {
  if (journal) journal->Failure(message);
  try {
    app::WindowModule().ShowFailure(programName, message);
  } catch (const std::exception& noWindow) {
    std::fprintf(stderr, "%s\n%s\n", message.c_str(), noWindow.what());
  }
  if (journal) journal->Ended();
  return 1;
}

int HandOver(Startup& startup, char* programName) {
  HandOverToMainProgram(startup.system, startup.executable.parent_path(), startup.settings.launcher.startToken,
                        [&](const std::string& failure) {
                          startup.journal->Failure(failure);
                          // Only a failed start loads the window module, to say so.
                          app::WindowModule().ShowFailure(programName, failure);
                        },
                        &*startup.journal);
  return 0;  // reached only where the launcher's own process could not be ended
}

int Launch(Startup& startup, char* programName) {
  try {
    if (!PrepareStartup(startup)) return 0;
  } catch (const FolderBusy& busy) {
    return ReportFailure(programName, busy.what(), JournalOf(startup));
  } catch (const InterruptedUpdate& interrupted) {
    return ReportFailure(programName, interrupted.what(), JournalOf(startup));
  }
  StartupCheckResult check = CheckVersions(startup);
  const auto* outcome = std::get_if<StartupOutcome>(&check);
  if (outcome && outcome->kind == StartupOutcome::Kind::HandOver) return HandOver(startup, programName);
  try {
    RequireLockForOffer(startup.folderLock, check, startup.executable.parent_path());
  } catch (const FolderNotLockable& notLockable) {
    return ReportFailure(programName, notLockable.what(), &*startup.journal);
  }

  const app::WindowModule window;
  app::WindowStart start{programName, *startup.database, startup.system, startup.settings.launcher.startToken,
                         std::move(check), startup.releases.get(), &*startup.journal};
  const int exitCode = window.Run(start);
  startup.journal->Ended();  // the window closed without a hand-over
  return exitCode;
}

// A start without its settings still leaves its failure in the log.
void LogApplicationError(Startup& startup, const std::string& message) {
  if (StartJournal* journal = JournalOf(startup)) journal->Failure(message);
}

int ReportApplicationError(Startup& startup, char* programName) {
  const std::filesystem::path& executable = startup.executable;
  std::string kind = "Exception";
  std::string message = "An unknown failure occurred";
  try {
    throw;
  } catch (const std::exception& failure) {
    kind = FailureKindName(failure);
    message = failure.what();
    LogApplicationError(startup, message);
  } catch (...) {
    LogApplicationError(startup, message);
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
  if (startup.journal) startup.journal->Ended();
  return 1;
}

}  // namespace

int main(int, char** argv) {
  int exitCode = 0;
  {
    Startup startup;
    try {
      exitCode = Launch(startup, argv[0]);
    } catch (...) {
      exitCode = ReportApplicationError(startup, argv[0]);
    }
  }
  // A login given up still runs inside the client library, whose exit
  // handlers would wait for it: the launcher then ends without them.
  if (updatedb::PendingAttachment::LoginsLeftBehind() > 0) {
    std::fflush(nullptr);
    std::_Exit(exitCode);
  }
  return exitCode;
}
