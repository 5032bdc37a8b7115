// One launcher at a time in a program folder. The lock is taken before an
// interrupted update is recovered and held until the launcher ends, so that
// no two launchers ever stage, apply or recover in the same folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "system.h"

namespace tavrion::launcher {

inline constexpr char kFolderLockName[] = ".tavrion-folder.lock";

// Another launcher kept the folder locked for longer than this one would wait.
class FolderBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ProgramFolderLock {
  std::optional<sys::FileLock> held;  // empty where the folder cannot be locked (read-only for this user)
  bool otherLauncherShown = false;    // another launcher holds it and its window was brought to the front
  std::string whyNotLockable;         // the system's reason, when nothing is held
};

// Takes the folder's lock. Where another launcher holds it, brings that
// launcher's window to the front if it can (and returns with
// `otherLauncherShown`), else waits up to `patience` for the lock and then
// throws FolderBusy with a message for the user.
ProgramFolderLock LockProgramFolder(const std::filesystem::path& folder, std::chrono::milliseconds patience);

}  // namespace tavrion::launcher
