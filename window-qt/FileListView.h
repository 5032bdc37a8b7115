// The file list's table: read-only whole rows, a row indicator whose header
// cell opens the quick column customisation, column widths kept as
// proportions of the width, and the full text as a hint on cut-off cells.
#pragma once

#include <QHeaderView>
#include <QTableView>
#include <QToolButton>
#include <map>

namespace tavrion::launcher {

// The vertical header as a row indicator: no numbers, a mark at the focused row.
class RowIndicatorHeader : public QHeaderView {
  Q_OBJECT

 public:
  explicit RowIndicatorHeader(QWidget* parent = nullptr);
  void SetFocusedRow(int row);

 protected:
  void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;

 private:
  int focusedRow_ = -1;
};

class FileListView : public QTableView {
  Q_OBJECT

 public:
  explicit FileListView(QWidget* parent = nullptr);

  void setModel(QAbstractItemModel* model) override;

  // Relative widths of the columns; hidden columns do not count.
  void SetColumnProportions(std::map<int, int> proportions);
  void SetColumnShown(int column, bool shown);
  QToolButton* CustomizeButton() const { return customizeButton_; }

  // No incremental search: typing never moves the focus.
  void keyboardSearch(const QString& search) override;

 signals:
  void columnVisibilityChanged(int column, bool shown);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void updateGeometries() override;

 private:
  void ShowColumnCustomization();
  void FitColumnsToWidth();
  void OnHeaderClicked(int column);

  RowIndicatorHeader* rowIndicator_;
  QToolButton* customizeButton_;
  std::map<int, int> proportions_;
};

}  // namespace tavrion::launcher
