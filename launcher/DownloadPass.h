// The download pass: every file of the offered version is streamed into a
// staging file beside its target, then all are moved into place together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FileName.h"
#include "UpdateDatabase.h"

namespace tavrion::launcher {

class StagedUpdate;

// The state of one row of the file list.
enum class UpdateFileState { Waiting = 0, Downloading = 1, Done = 2 };

// Names from the database are checked before anything is written for them.
using updatedb::WhyFileNameRefused;

// What the pass tells the file list as it goes. `row` in RowStateChanged is
// the load-order index into the rows given to Run; RowFocused(n) puts the
// list's focus on its n-th row as currently shown (0 at the start, then one
// further after each file, staying on the last), so a list sorted by the user keeps moving down.
// The pass blocks the event loop: a window paints from these calls.
class DownloadObserver {
 public:
  virtual ~DownloadObserver() = default;
  virtual void RowStateChanged(int row, UpdateFileState state) = 0;
  virtual void RowFocused(int row) = 0;
  // After each segment of row `row`'s file is written: `written` of `total`
  // bytes. The pass blocks the event loop; this is where a window keeps up.
  virtual void FileProgress(int /*row*/, std::uint64_t /*written*/, std::uint64_t /*total*/) {}
};

class ReleaseVerifier;

class DownloadPass {
 public:
  // With `releases`, the rows must be the offered signed release's files and
  // each file must match it before anything is applied.
  DownloadPass(updatedb::UpdateDatabase& database, std::filesystem::path folder,
               const ReleaseVerifier* releases = nullptr);

  // Fetches every row in the given (load) order, then applies them all.
  // Throws on any failure, leaving the folder as it was and no staging file
  // behind; every row is then put back to waiting.
  void Run(const std::vector<updatedb::UpdateFileEntry>& rows, DownloadObserver& observer);

 private:
  void FetchRow(updatedb::UpdateDatabase& database, StagedUpdate& update, const updatedb::UpdateFileEntry& row,
                int rowIndex, DownloadObserver& observer);

  updatedb::UpdateDatabase& database_;
  std::filesystem::path folder_;
  const ReleaseVerifier* releases_;
};

}  // namespace tavrion::launcher
