/*
 * Turns state values into their picture and text, and keeps the file list's rows in load order.
 * Load appends empty rows and fills each with SetRow. SetState, SetPercent and SetUpToDate then
 * change single rows, and Entries gives the rows to the download pass in that same order. Any row
 * index out of range throws std::out_of_range from at().
 */
#include "FileList.h"

#include <iterator>

namespace tavrion::launcher {

const StateLook* LookOfState(std::optional<int> state) {
  // Each entry's position is its state value and also its picture index.
  static constexpr StateLook kLooks[] = {{0, "대기"}, {1, "다운중..."}, {2, "완료"}};
  // An empty cell, a negative value, or a value of 3 or more has no look.
  if (!state || *state < 0 || *state >= static_cast<int>(std::size(kLooks))) return nullptr;
  return &kLooks[*state];
}

std::string StateText(std::optional<int> state, std::optional<int> percent, bool upToDate) {
  const StateLook* look = LookOfState(state);
  if (!look) return {};
  std::string text = look->description;
  // A look was found, so state holds a value. With state 1 and percent 42 the text becomes "다운중...
  // 42%".
  if (percent && *state == static_cast<int>(UpdateFileState::Downloading))
    text += " " + std::to_string(*percent) + "%";
  if (upToDate && *state == static_cast<int>(UpdateFileState::Done)) text += " (변경 없음)";
  return text;
}

std::string NavigatorText(int focusedRow, int rowCount) {
  // For example, focused row 0 of 5 rows gives "1 / 5".
  if (rowCount <= 0 || focusedRow < 0 || focusedRow >= rowCount) return "0 / 0";
  return std::to_string(focusedRow + 1) + " / " + std::to_string(rowCount);
}

int FileList::AppendEmptyRow() {
  rows_.emplace_back();
  return Count() - 1;
}

void FileList::SetRow(int row, int fileId, std::string fileName, UpdateFileState state, std::int32_t versionId) {
  Row& target = rows_.at(static_cast<std::size_t>(row));
  target.id = fileId;
  target.fileName = std::move(fileName);
  target.versionId = versionId;
  target.state = static_cast<int>(state);
  // A new row drops any share left from the row's earlier content.
  target.percent.reset();
}

void FileList::SetState(int row, UpdateFileState state) {
  Row& target = rows_.at(static_cast<std::size_t>(row));
  target.state = static_cast<int>(state);
  target.percent.reset();
  if (state == UpdateFileState::Waiting) target.upToDate = false;  // the next pass looks again
}

void FileList::SetPercent(int row, int percent) { rows_.at(static_cast<std::size_t>(row)).percent = percent; }

std::vector<updatedb::UpdateFileEntry> FileList::Entries() const {
  std::vector<updatedb::UpdateFileEntry> entries;
  entries.reserve(rows_.size());
  // A row whose id was never set is passed on with id 0.
  for (const Row& row : rows_) entries.push_back({row.id.value_or(0), row.fileName, row.versionId});
  return entries;
}

void FileList::Load(const std::vector<updatedb::UpdateFileEntry>& files) {
  // Clearing also drops every upToDate mark and every percent.
  Clear();
  for (const auto& file : files)
    SetRow(AppendEmptyRow(), file.id, file.fileName, UpdateFileState::Waiting, file.versionId);
}

}  // namespace tavrion::launcher
