// What the download tests share: a folder's files and contents to compare
// before and after, and an observer that ignores the pass's progress.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "DownloadPass.h"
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

}  // namespace tavrion::test
