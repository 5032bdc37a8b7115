// The file list's rows as every window shows them: item 0 the file's ID,
// item 1 its name, item 2 its UpdateFileState, kept in load order. A window
// draws them and may sort what it shows; the download pass reads them here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "DownloadPass.h"
#include "UpdateDatabase.h"

namespace tavrion::launcher {

inline constexpr char kFileNameCaption[] = "첨부파일명";
inline constexpr char kStateCaption[] = "진행";

// The picture (index into the three state pictures) and description of a
// state value; nothing for any other value, including an empty cell.
struct StateLook {
  int picture;
  const char* description;
};
const StateLook* LookOfState(std::optional<int> state);

// The state cell's text: the description, with the file's progress while it
// is downloading and its share is known ("다운중... 42%"), and a done file
// that was not transferred, being in the folder already, told apart.
std::string StateText(std::optional<int> state, std::optional<int> percent = std::nullopt, bool upToDate = false);

// The navigator's text: the focused row counted from 1 and the row count,
// "0 / 0" with no rows or no focused row (focusedRow < 0).
std::string NavigatorText(int focusedRow, int rowCount);

class FileList {
 public:
  struct Row {
    std::optional<int> id;
    std::string fileName;  // UTF-8
    std::int32_t versionId = 0;  // the version record the file belongs to
    std::optional<int> state;
    std::optional<int> percent;  // shown only while downloading
    bool upToDate = false;       // in the folder already: not transferred
  };

  void Clear() { rows_.clear(); }
  // One row with every item empty; its state cell draws nothing.
  int AppendEmptyRow();
  void SetRow(int row, int fileId, std::string fileName, UpdateFileState state, std::int32_t versionId = 0);
  // A new state drops the progress shown for the old one.
  void SetState(int row, UpdateFileState state);
  void SetPercent(int row, int percent);
  void SetUpToDate(int row) { rows_.at(static_cast<std::size_t>(row)).upToDate = true; }

  int Count() const { return static_cast<int>(rows_.size()); }
  const Row& At(int row) const { return rows_.at(static_cast<std::size_t>(row)); }
  std::string StateTextOf(int row) const { return StateText(At(row).state, At(row).percent, At(row).upToDate); }

  // The rows as the download pass takes them: in load order.
  std::vector<updatedb::UpdateFileEntry> Entries() const;

  // Empties the list and appends the files as waiting rows, in the order given.
  void Load(const std::vector<updatedb::UpdateFileEntry>& files);

 private:
  std::vector<Row> rows_;
};

}  // namespace tavrion::launcher
