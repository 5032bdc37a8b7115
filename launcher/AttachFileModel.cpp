/*
 * Backs a Qt table of attachment files, each row holding an id, a file name and an update state
 * kept as a QVariant. A caller adds a row with AppendEmptyRow, fills it with SetRow, then moves it
 * through states with SetState, and each change emits dataChanged for the cells it touched. The
 * state column's text and icon come from one shared table, indexed by the state's integer value.
 * Entries turns the rows back into update-database entries.
 */
#include "AttachFileModel.h"

#include <iterator>

#include "LauncherResources.h"

namespace tavrion::launcher {
namespace {

// The state value's picture and description, or nothing for any other value.
struct StateLook {
  const char* picture;
  const char* description;
};

// Maps a state to its table entry by integer value, matching UpdateFileState's Waiting 0,
// Downloading 1 and Done 2. An invalid, null or non-numeric state, or any value outside 0 to 2,
// gives nullptr; for example, 3 gives nullptr.
const StateLook* LookOf(const QVariant& state) {
  static constexpr StateLook kLooks[] = {
      {":/launcher/state-waiting.png", "대기"},
      {":/launcher/state-downloading.png", "다운중..."},
      {":/launcher/state-done.png", "완료"},
  };
  if (!state.isValid() || state.isNull()) return nullptr;
  bool isNumber = false;
  const int value = state.toInt(&isNumber);
  if (!isNumber || value < 0 || value >= static_cast<int>(std::size(kLooks))) return nullptr;
  return &kLooks[value];
}

}  // namespace

AttachFileModel::AttachFileModel(QObject* parent) : QAbstractTableModel(parent) {
  // Builds every icon once, indexed by state value; an index with no table entry gets an empty
  // icon.
  for (std::size_t state = 0; state < pictures_.size(); ++state) pictures_[state] = StatePicture(static_cast<int>(state));
}

int AttachFileModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int AttachFileModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ItemCount; }

QVariant AttachFileModel::data(const QModelIndex& index, int role) const {
  // Rejects a row past the end, which an index kept from before Clear could still name.
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const Row& row = rows_[static_cast<std::size_t>(index.row())];
  switch (index.column()) {
    case IdItem:
      if (role == Qt::DisplayRole || role == Qt::EditRole) return row.id;
      if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
      break;
    case FileNameItem:
      if (role == Qt::DisplayRole || role == Qt::EditRole) return row.fileName;
      break;
    case StateItem:
      if (role == Qt::DisplayRole) return StateDescription(row.state);
      if (role == Qt::DecorationRole) {
        // Only a state that is in the table is used to index pictures_.
        if (!LookOf(row.state)) return {};
        return pictures_[static_cast<std::size_t>(row.state.toInt())];
      }
      if (role == Qt::EditRole) return row.state;
      break;
    default:
      break;
  }
  return {};
}

QVariant AttachFileModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case FileNameItem:
      return QStringLiteral("첨부파일명");
    case StateItem:
      return QStringLiteral("진행");
    default:
      return QString();  // the ID column has no caption
  }
}

Qt::ItemFlags AttachFileModel::flags(const QModelIndex& index) const {
  return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

void AttachFileModel::Clear() {
  beginResetModel();
  rows_.clear();
  endResetModel();
}

// Returns the new row's index, which the caller passes to SetRow.
int AttachFileModel::AppendEmptyRow() {
  const int row = rowCount();
  beginInsertRows({}, row, row);
  rows_.push_back(Row{});
  endInsertRows();
  return row;
}

void AttachFileModel::SetRow(int row, int fileId, const QString& fileName, UpdateFileState state) {
  // at() throws for a bad row before any signal is sent.
  Row& target = rows_.at(static_cast<std::size_t>(row));
  target.id = fileId;
  target.fileName = fileName;
  target.state = static_cast<int>(state);
  emit dataChanged(index(row, IdItem), index(row, StateItem));
}

void AttachFileModel::SetState(int row, UpdateFileState state) {
  rows_.at(static_cast<std::size_t>(row)).state = static_cast<int>(state);
  emit dataChanged(index(row, StateItem), index(row, StateItem));
}

std::vector<updatedb::UpdateFileEntry> AttachFileModel::Entries() const {
  std::vector<updatedb::UpdateFileEntry> entries;
  entries.reserve(rows_.size());
  // An empty row's invalid id gives 0 here and its name gives an empty string.
  for (const Row& row : rows_) entries.push_back({row.id.toInt(), row.fileName.toStdString()});
  return entries;
}

QString AttachFileModel::StateDescription(const QVariant& state) {
  const StateLook* look = LookOf(state);
  return look ? QString::fromUtf8(look->description) : QString();
}

QIcon AttachFileModel::StatePicture(const QVariant& state) {
  const StateLook* look = LookOf(state);
  if (!look) return {};
  // The picture paths are ":/" resource paths, so the resources are registered before the icon is
  // loaded.
  RegisterLauncherResources();
  return QIcon(QString::fromLatin1(look->picture));
}

}  // namespace tavrion::launcher
