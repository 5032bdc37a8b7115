// The start-up version check, apart from the window: what FormShow decides.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "LauncherSystem.h"
#include "UpdateDatabase.h"

namespace tavrion::launcher {

enum class VersionSetId : int { Update = 1, Installation = 2 };

struct StartupOutcome {
  enum class Kind { HandOver, UpdateOffer, InstallOffer };
  Kind kind = Kind::HandOver;
  std::string localVersion;  // update track only
  std::string serverVersion;
  std::optional<updatedb::VersionRecord> record;  // the version record that stays current
};

// Steps 3 and 4 of the show handler without any widget: reads the local
// version, looks up the published one, ends a running main program (update
// track), and says which of the three ways the start ends. Throws what the
// database throws.
StartupOutcome RunStartupCheck(updatedb::UpdateDatabase& database, LauncherSystem& system,
                               const std::filesystem::path& defaultFolder);

// Starts the main program with the start token, then ends every process with
// the launcher's own file name, the caller included. A failed start is passed
// to `reportStartFailure` (which may block, e.g. on a message box) before the
// processes are ended.
void HandOverToMainProgram(LauncherSystem& system, const std::filesystem::path& defaultFolder,
                           const std::string& startToken,
                           const std::function<void(const std::string&)>& reportStartFailure);

}  // namespace tavrion::launcher
