// The file list's rows (launcher/FileList.h) as a Qt model. Rows stay in
// load order; a sorted view sits on top.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>

#include <array>
#include <QString>
#include <QVariant>
#include <vector>

#include "DownloadPass.h"
#include "FileList.h"
#include "UpdateDatabase.h"

namespace tavrion::launcher {

class AttachFileModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Item { IdItem = 0, FileNameItem = 1, StateItem = 2, ItemCount = 3 };

  explicit AttachFileModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  void Clear();
  // Appends one row with every item empty; the state column then draws nothing.
  int AppendEmptyRow();
  // Sets the three items of a row in one update of the list.
  void SetRow(int row, int fileId, const QString& fileName, UpdateFileState state, std::int32_t versionId = 0);
  void SetState(int row, UpdateFileState state);
  void SetPercent(int row, int percent);
  void SetUpToDate(int row);

  // The rows as the download pass takes them: in load order.
  std::vector<updatedb::UpdateFileEntry> Entries() const { return rows_.Entries(); }

  // The description shown for a state value, empty for any other value.
  static QString StateDescription(const QVariant& state);
  static QIcon StatePicture(const QVariant& state);

 private:
  FileList rows_;
  // Decoded once: the list paints every visible row again after each file.
  std::array<QIcon, 3> pictures_;
};

}  // namespace tavrion::launcher
