// One launcher at a time in a program folder. The lock is taken before an
// interrupted update is recovered and held until the launcher ends, so that
// no two launchers ever stage, apply or recover in the same folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "StartupCheckResult.h"
#include "system.h"

namespace tavrion::launcher {

inline constexpr char kFolderLockName[] = ".tavrion-folder.lock";

// Another launcher kept the folder locked for longer than this one would wait.
class FolderBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The start needs the folder's lock (to update it), and this launcher could not take it.
class FolderNotLockable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ProgramFolderLock {
  std::optional<sys::FileLock> held;  // empty where the folder cannot be locked
  bool otherLauncherShown = false;    // another launcher holds it and its window was brought to the front
  // Where nothing is held: which file could not be locked and why, in whole
  // sentences ("Cannot lock the file "…". Permission denied.").
  std::string whyNotLockable;
};

// Takes the folder's lock. Where another launcher holds it, brings that
// launcher's window to the front if it can (and returns with
// `otherLauncherShown`), else waits up to `patience` for the lock and then
// throws FolderBusy with a message for the user. Where the lock file cannot
// be locked at all (the folder is read-only for this user, or the file is a
// folder, a link or another user's), returns with nothing held.
ProgramFolderLock LockProgramFolder(const std::filesystem::path& folder, std::chrono::milliseconds patience);

// A launcher without the folder's lock may only hand over, which writes
// nothing: an offer would lead to a download into a folder that another
// launcher may be writing or recovering. Throws FolderNotLockable saying
// which file could not be locked and why, where `check` ended in an offer
// and `lock` holds nothing. A failed check, or a server with nothing to
// install, leads to no download and passes.
void RequireLockForOffer(const ProgramFolderLock& lock, const StartupCheckResult& check,
                         const std::filesystem::path& folder);

}  // namespace tavrion::launcher
