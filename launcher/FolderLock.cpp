#include "FolderLock.h"

#include <thread>

namespace tavrion::launcher {

ProgramFolderLock LockProgramFolder(const std::filesystem::path& folder, std::chrono::milliseconds patience) {
  const std::filesystem::path lockFile = folder / kFolderLockName;
  ProgramFolderLock result;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  bool askedToShow = false;
  for (;;) {
    try {
      result.held = sys::FileLock::TryAcquire(lockFile);
    } catch (const sys::SystemError& error) {
      // Nobody can update a folder this user cannot write; starting the program still works.
      result.whyNotLockable = error.what();
      return result;
    }
    if (result.held) return result;
    if (!askedToShow) {
      askedToShow = true;
      if (const sys::ProcessId holder = sys::FileLock::HolderOf(lockFile);
          holder != 0 && holder != sys::OwnProcessId() && sys::BringWindowToFront(holder)) {
        result.otherLauncherShown = true;
        return result;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline)
      throw FolderBusy("Another launcher is updating the program in \"" + folder.string() +
                       "\". Wait until it has finished, then start the program again.");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tavrion::launcher
