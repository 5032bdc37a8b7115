#include "StartupCheck.h"

#include <exception>
#include <future>
#include <stdexcept>
#include <system_error>

#include "StartJournal.h"
#include "VersionCompare.h"

namespace tavrion::launcher {
namespace {

bool FileExists(const std::filesystem::path& file) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(file, ignored);
}

}  // namespace

LocalStartupState::LocalStartupState(LauncherSystem& system, const std::filesystem::path& defaultFolder) {
  const auto mainProgram = defaultFolder / kMainProgramFileName;
  mainProgramPresent_ = FileExists(mainProgram);
  if (!mainProgramPresent_) return;
  localVersion_ = system.GetFileVersionText(mainProgram);
  // The process walk needs nothing from the server, so it runs while the
  // attach and the lookup wait on the network: this is the path of every
  // ordinary start.
  mainProgram_ = mainProgram;
  runningMainProgram_ = std::async(std::launch::async | std::launch::deferred,
                                   [&system, mainProgram] { return system.FindProcessByImage(mainProgram); });
}

StartupOutcome RunStartupCheck(updatedb::UpdateDatabase& database, LauncherSystem& system,
                               const std::filesystem::path& defaultFolder) {
  return RunStartupCheck(database, system, LocalStartupState(system, defaultFolder));
}

StartupOutcome RunStartupCheck(updatedb::UpdateDatabase& database, LauncherSystem& system, LocalStartupState local) {
  StartupOutcome outcome;
  if (local.mainProgramPresent_) {
    outcome.localVersion = std::move(local.localVersion_);
    outcome.record = database.LookupVersion(static_cast<std::int32_t>(VersionSetId::Update));
    if (outcome.record) outcome.serverVersion = outcome.record->currentVersion;
    // A running copy is ended even when no update follows: the hand-over
    // starts it again. Only this folder's: a copy started from another
    // folder (a test installation beside this one) keeps its work.
    if (local.runningMainProgram_.get() > 0) system.KillProcessByImage(local.mainProgram_);
    outcome.kind = IsNewerVersion(outcome.serverVersion, outcome.localVersion) ? StartupOutcome::Kind::UpdateOffer
                                                                                : StartupOutcome::Kind::HandOver;
  } else {
    outcome.record = database.LookupVersion(static_cast<std::int32_t>(VersionSetId::Installation));
    if (outcome.record) outcome.serverVersion = outcome.record->currentVersion;
    outcome.kind = outcome.record ? StartupOutcome::Kind::InstallOffer : StartupOutcome::Kind::NothingToInstall;
  }
  // Only an offer shows text: it alone asks the database for its encoding.
  if (outcome.kind != StartupOutcome::Kind::HandOver && outcome.record) {
    database.DecodeText(*outcome.record);
    outcome.serverVersion = outcome.record->currentVersion;
  }
  return outcome;
}

void HandOverToMainProgram(LauncherSystem& system, const std::filesystem::path& defaultFolder,
                           const std::string& startToken,
                           const std::function<void(const std::string&)>& reportStartFailure,
                           StartJournal* journal) {
  // The launcher ends as soon as the main program runs, before the start's
  // own clean-up; only a double of the system returns from EndOwnProcess.
  // The report waits for the main program, never the other way round.
  bool ended = false;
  const auto end = [&] {
    ended = true;
    if (journal) journal->MainProgramStarted();
    system.EndOwnProcess();
  };
  try {
    system.StartProgram(defaultFolder / kMainProgramFileName, startToken, end);
  } catch (const std::exception& failure) {
    reportStartFailure(failure.what());
  } catch (...) {
    reportStartFailure("Cannot start \"" + (defaultFolder / kMainProgramFileName).string() + "\".");
  }
  if (!ended) {
    if (journal) journal->Ended();
    system.EndOwnProcess();
  }
}

std::vector<updatedb::UpdateFileEntry> ListOfferedFiles(updatedb::UpdateDatabase& database,
                                                        StartupOutcome::Kind offer,
                                                        const std::optional<updatedb::VersionRecord>& record) {
  auto files = database.ListFiles(record ? record->id : 0);
  if (!files.empty() || offer == StartupOutcome::Kind::UpdateOffer) return files;
  throw std::runtime_error("The update server lists no files for version " +
                           (record && !record->currentVersion.empty() ? "\"" + record->currentVersion + "\""
                                                                      : std::string("(none)")) +
                           ": there is nothing to install. Ask the administrator to publish the program's files.");
}

}  // namespace tavrion::launcher
