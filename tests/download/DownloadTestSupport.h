// What the download tests share: a folder's files and contents to compare
// before and after, and an observer that ignores the pass's progress.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include "DownloadPass.h"
#include "PassHeadStart.h"
#include "TempFolder.h"
#include "WholeFile.h"

namespace tavrion::test {

using FolderSnapshot = std::map<std::string, std::string>;

inline FolderSnapshot Snapshot(const std::filesystem::path& folder) {
  FolderSnapshot files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    files[entry.path().filename().string()] = entry.is_regular_file() ? ReadWholeFile(entry.path()) : "<not a file>";
  return files;
}

struct NullObserver : launcher::DownloadObserver {
  void RowStateChanged(int, launcher::UpdateFileState) override {}
  void RowFocused(int) override {}
};

// Waits, as a user reading the list would, until the head start's logins
// and plan are done; false when they are not within 30 s.
inline bool WaitUntilReady(const launcher::PassHeadStart& headStart) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!headStart.Ready() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return headStart.Ready();
}

}  // namespace tavrion::test
