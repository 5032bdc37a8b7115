// The file list `gridAttachFile` on a comctl32 list view in report mode: the
// grid's dark look, a row indicator at the left whose header cell opens the
// quick column customisation, column widths kept as proportions of the
// width, an ellipsis and a hint with the full text in cut-off cells, a hint
// on the navigator, and the focused row highlighted with or without the
// focus. The common controls have no option for most of that: the rows and
// the header are custom-drawn, while the control stays a real list view
// (its items carry their texts, so screen readers and the keyboard walk it).
#pragma once

#include <optional>
#include <string>

#include "FileList.h"
#include "Win32Handles.h"

namespace tavrion::launcher {

class FileListView {
 public:
  // List columns by subitem; the indicator is shown first.
  static constexpr int kIdColumn = 0;
  static constexpr int kFileNameColumn = 1;
  static constexpr int kStateColumn = 2;
  static constexpr int kIndicatorColumn = 3;

  // Takes over `list` (a report list view) and `navigator` (a static control
  // below it), both owned by the window.
  FileListView(HWND list, HWND navigator);
  ~FileListView();
  FileListView(const FileListView&) = delete;
  FileListView& operator=(const FileListView&) = delete;

  void ApplyDpi(unsigned dpi, HIMAGELIST statePictures);
  // The rows of `files`, in load order, the first one focused.
  void Fill(const FileList& files);
  void ShowRow(const FileList& files, int row);
  void FocusItem(int item);
  void FitColumnsToWidth();

  // The list's notifications, passed on by the window (custom drawing among them).
  LRESULT OnNotify(NMHDR& note);
  // A right click on the header, or the indicator's header cell clicked.
  void ShowColumnCustomization(POINT screen);
  // The navigator's and the grid's colours, for the window's WM_CTLCOLORSTATIC.
  HBRUSH NavigatorBrush() const { return navigatorBrush_.Get(); }

  // The hint of a cell: its full text where the cell cuts it off, else empty.
  std::wstring HintOfCell(int item, int column) const;
  std::wstring NavigatorHint() const;

 private:
  static LRESULT CALLBACK ListProc(HWND list, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR self);
  LRESULT CustomDrawRows(NMLVCUSTOMDRAW& draw);
  LRESULT CustomDrawHeader(NMCUSTOMDRAW& draw);
  void DrawCell(HDC dc, int item, int column, const RECT& cell) const;
  RECT CellRect(int item, int column) const;
  int ItemOfRow(const FileList& files, int row) const;
  void UpdateNavigator();
  void TrackHint(POINT client);
  void SortById();

  HWND list_;
  HWND navigator_;
  win32::UniqueWindow cellHints_;       // the tooltip of cut-off cells
  win32::UniqueWindow navigatorHints_;  // the tooltip of the navigator
  std::wstring hint_;                   // the text the cell tooltip shows now
  int hintItem_ = -1, hintColumn_ = -1;
  unsigned dpi_ = 96;
  HIMAGELIST statePictures_ = nullptr;
  win32::Unique<HBRUSH, ::DeleteObject> navigatorBrush_;
  bool columnShown_[3] = {false, true, true};
  std::optional<bool> idSortAscending_;
};

}  // namespace tavrion::launcher
