// What a download pass tells the file list as it goes.
#pragma once

#include <cstdint>

namespace tavrion::launcher {

// The state of one row of the file list.
enum class UpdateFileState { Waiting = 0, Downloading = 1, Done = 2 };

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
  // Before any transfer: row `row`'s file is in the folder as published and
  // will not be transferred (its row still turns done as the pass reaches it).
  virtual void RowUpToDate(int /*row*/) {}
};

}  // namespace tavrion::launcher
