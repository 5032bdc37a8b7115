// The start-up version check, apart from the window: what FormShow decides.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "LauncherSystem.h"
#include "UpdateDatabase.h"

namespace tavrion::launcher {

enum class VersionSetId : int { Update = 1, Installation = 2 };

struct StartupOutcome {
  // NothingToInstall: the program is missing and the server publishes no
  // version to install.
  enum class Kind { HandOver, UpdateOffer, InstallOffer, NothingToInstall };
  Kind kind = Kind::HandOver;
  std::string localVersion;  // update track only
  std::string serverVersion;
  std::optional<updatedb::VersionRecord> record;  // the version record that stays current
};

// What the start-up check learns without the server: whether the main
// program is there, its version and, on the update track, whether it runs.
// Made before the database is attached, so that the process walk runs while
// the attach waits on the network.
class LocalStartupState {
 public:
  LocalStartupState(LauncherSystem& system, const std::filesystem::path& defaultFolder);

 private:
  friend StartupOutcome RunStartupCheck(updatedb::UpdateDatabase&, LauncherSystem&, LocalStartupState);
  bool mainProgramPresent_ = false;
  std::string localVersion_;
  std::filesystem::path mainProgram_;
  std::future<sys::ProcessId> runningMainProgram_;  // update track only
};

// Steps 3 and 4 of the show handler without any widget: reads the local
// version, looks up the published one, ends a running main program (update
// track), and says which of the three ways the start ends; an offer's texts
// are decoded in the database's encoding. Throws what the database throws.
StartupOutcome RunStartupCheck(updatedb::UpdateDatabase& database, LauncherSystem& system,
                               const std::filesystem::path& defaultFolder);
// The same, with the local part begun earlier.
StartupOutcome RunStartupCheck(updatedb::UpdateDatabase& database, LauncherSystem& system, LocalStartupState local);

class StartJournal;

// Starts the main program with the start token, then ends the launcher's own
// process (other launchers, of other folders, are left alone). A failed start
// is passed to `reportStartFailure` (which may block, e.g. on a message box)
// before the launcher ends. The journal, if any, is told how the start ended
// before the process ends: once the main program runs, it reports.
void HandOverToMainProgram(LauncherSystem& system, const std::filesystem::path& defaultFolder,
                           const std::string& startToken,
                           const std::function<void(const std::string&)>& reportStartFailure,
                           StartJournal* journal = nullptr);

// The files of the offered version, for the file list: asked for by the
// version record's ID (0 when nothing is published), not by the version set.
// Throws when they cannot make an installation: a first installation needs
// at least one file.
std::vector<updatedb::UpdateFileEntry> ListOfferedFiles(updatedb::UpdateDatabase& database,
                                                        StartupOutcome::Kind offer,
                                                        const std::optional<updatedb::VersionRecord>& record);

}  // namespace tavrion::launcher
