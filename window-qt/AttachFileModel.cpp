/*
 * Presents the launcher's update files as a flat three-column Qt table model over rows_, which
 * holds each row's id, name and state. Views read cells through data, which takes state pictures
 * from icons cached in the constructor. Each setter changes rows_ first, then emits dataChanged
 * for only the cells it touched.
 */
#include "AttachFileModel.h"

#include <optional>

#include "LauncherResources.h"

namespace tavrion::launcher {
namespace {

// Indexed by a state look's picture number.
const char* const kPictures[] = {":/launcher/state-waiting.png", ":/launcher/state-downloading.png",
                                 ":/launcher/state-done.png"};

// A cell's value as the list holds it: an integer, or nothing.
std::optional<int> StateValue(const QVariant& state) {
  // A missing or null cell means no state; text that does not convert, such as "abc", also gives
  // nothing, while 2 or "2" gives 2.
  if (!state.isValid() || state.isNull()) return std::nullopt;
  bool isNumber = false;
  const int value = state.toInt(&isNumber);
  return isNumber ? std::optional<int>(value) : std::nullopt;
}

}  // namespace

AttachFileModel::AttachFileModel(QObject* parent) : QAbstractTableModel(parent) {
  // Builds the icons once, so painting a cell never loads a resource; each index is passed to
  // StatePicture as a state value.
  for (std::size_t state = 0; state < pictures_.size(); ++state) pictures_[state] = StatePicture(static_cast<int>(state));
}

int AttachFileModel::rowCount(const QModelIndex& parent) const {
  // Only the invisible root has children: the model is a flat table.
  return parent.isValid() ? 0 : rows_.Count();
}

int AttachFileModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ItemCount; }

QVariant AttachFileModel::data(const QModelIndex& index, int role) const {
  // A stale index past the current row count yields an empty value rather than reading beyond
  // rows_.
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const FileList::Row& row = rows_.At(index.row());
  switch (index.column()) {
    case IdItem:
      // A row whose id is unset shows an empty cell that keeps its right alignment.
      if ((role == Qt::DisplayRole || role == Qt::EditRole) && row.id) return *row.id;
      if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
      break;
    case FileNameItem:
      if (role == Qt::DisplayRole || role == Qt::EditRole) return QString::fromStdString(row.fileName);
      break;
    case StateItem:
      if (role == Qt::DisplayRole) return QString::fromStdString(rows_.StateTextOf(index.row()));
      if (role == Qt::DecorationRole) {
        const StateLook* look = LookOfState(row.state);
        // A state with no look, or no state at all, shows no picture.
        if (!look) return {};
        return pictures_[static_cast<std::size_t>(look->picture)];
      }
      if (role == Qt::EditRole && row.state) return *row.state;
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
      return QString::fromUtf8(kFileNameCaption);
    case StateItem:
      return QString::fromUtf8(kStateCaption);
    default:
      return QString();  // the ID column has no caption
  }
}

Qt::ItemFlags AttachFileModel::flags(const QModelIndex& index) const {
  return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

void AttachFileModel::Clear() {
  beginResetModel();
  rows_.Clear();
  endResetModel();
}

int AttachFileModel::AppendEmptyRow() {
  const int row = rowCount();
  // The new row goes after the last: with 3 rows it is inserted and returned as row 3.
  beginInsertRows({}, row, row);
  rows_.AppendEmptyRow();
  endInsertRows();
  return row;
}

void AttachFileModel::SetRow(int row, int fileId, const QString& fileName, UpdateFileState state,
                             std::int32_t versionId) {
  rows_.SetRow(row, fileId, fileName.toStdString(), state, versionId);
  // Every column of the row changed, so the signal spans the ID cell to the state cell.
  emit dataChanged(index(row, IdItem), index(row, StateItem));
}

void AttachFileModel::SetState(int row, UpdateFileState state) {
  rows_.SetState(row, state);
  emit dataChanged(index(row, StateItem), index(row, StateItem));
}

void AttachFileModel::SetUpToDate(int row) {
  rows_.SetUpToDate(row);
  emit dataChanged(index(row, StateItem), index(row, StateItem));
}

void AttachFileModel::SetPercent(int row, int percent) {
  rows_.SetPercent(row, percent);
  emit dataChanged(index(row, StateItem), index(row, StateItem));
}

QString AttachFileModel::StateDescription(const QVariant& state) {
  return QString::fromStdString(StateText(StateValue(state)));
}

QIcon AttachFileModel::StatePicture(const QVariant& state) {
  const StateLook* look = LookOfState(StateValue(state));
  if (!look) return {};
  // Registered before the path is read, so the resource exists when the icon loads.
  RegisterLauncherResources();
  return QIcon(QString::fromLatin1(kPictures[look->picture]));
}

}  // namespace tavrion::launcher
