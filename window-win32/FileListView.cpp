/*
 * Drives a report-mode list view as the file grid: it fills rows from a FileList, paints every
 * cell and header cell itself through custom-draw notifications, and keeps a navigator label and
 * two tooltips in step with the focused item and the cell under the mouse. The window forwards the
 * list's own notifications to OnNotify, while the subclass procedure ListProc catches the header's
 * notifications, mouse moves, the context menu and typed characters. Shared state ties the paths
 * together: columnShown_ drives both the column widths and the customisation menu,
 * idSortAscending_ drives sorting and the header's arrow, and hint_ with hintItem_ and hintColumn_
 * is the text handed to the cell tooltip. Until ApplyDpi runs, drawing uses 96 DPI and no state
 * pictures.
 */
#include "FileListView.h"

#include <algorithm>
#include <iterator>

#include "Dpi.h"
#include "win32_text.h"

namespace tavrion::launcher {
namespace {

using sys::win32::WideFromUtf8;
using win32::Scaled;

// The grid's dark "Black" look, the same colours as the Qt build's style sheet.
constexpr COLORREF kRowBackground = RGB(0x2a, 0x2a, 0x2a);
constexpr COLORREF kRowText = RGB(0xec, 0xec, 0xec);
constexpr COLORREF kGridLine = RGB(0x46, 0x46, 0x46);
constexpr COLORREF kSelection = RGB(0x56, 0x70, 0x8f);
constexpr COLORREF kSelectionText = RGB(0xff, 0xff, 0xff);
constexpr COLORREF kFocusFrame = RGB(0xc8, 0xd2, 0xe0);
constexpr COLORREF kHeaderTop = RGB(0x4b, 0x4b, 0x4b);
constexpr COLORREF kHeaderBottom = RGB(0x25, 0x25, 0x25);
constexpr COLORREF kHeaderText = RGB(0xf2, 0xf2, 0xf2);
constexpr COLORREF kHeaderEdge = RGB(0x11, 0x11, 0x11);
constexpr COLORREF kNavigatorBackground = RGB(0x1c, 0x1c, 0x1c);

// Relative widths, not pixels: FitColumnsToWidth shares the width out by these numbers over the
// shown columns only, indexed by subitem like kColumnCaptions.
constexpr int kColumnProportions[] = {64, 288, 93};  // ID, file name, state
// The ID caption is empty so the header shows no text over IDs; the customisation menu puts "ID"
// in its place.
const char* const kColumnCaptions[] = {"", kFileNameCaption, kStateCaption};
// These sizes are in 96-DPI pixels and pass through Scaled wherever they are used.
constexpr int kIndicatorWidth = 14;
constexpr int kCellPadding = 3;
constexpr int kIconGap = 3;
// The one tool id of the cell tooltip; TrackHint moves this single tool's rectangle from cell to
// cell rather than adding a tool per cell.
constexpr UINT_PTR kCellTool = 1;

// Sort callback for ListView_SortItems: a and b are the items' lParam values (file IDs), and the
// third argument carries the direction; e.g. a = 3, b = 7 gives -1 ascending and 1 descending.
int CALLBACK CompareIds(LPARAM a, LPARAM b, LPARAM ascending) {
  const int order = a < b ? -1 : a > b ? 1 : 0;
  return ascending ? order : -order;
}

// Paints a solid rectangle by drawing an empty opaque text run, which fills the rectangle with the
// background colour without creating a brush; the DC's previous background colour is restored
// afterwards.
void FillArea(HDC dc, const RECT& area, COLORREF colour) {
  const COLORREF old = ::SetBkColor(dc, colour);
  ::ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &area, nullptr, 0, nullptr);
  ::SetBkColor(dc, old);
}

// Mixes each channel linearly at step/steps; e.g. the red channels 0x4b and 0x25 at step 10 of 20
// give 75 + (37 - 75) * 10 / 20 = 56. std::max keeps a zero step count from dividing by zero.
COLORREF Between(COLORREF top, COLORREF bottom, int step, int steps) {
  const auto mix = [&](int a, int b) { return a + (b - a) * step / std::max(steps, 1); };
  return RGB(mix(GetRValue(top), GetRValue(bottom)), mix(GetGValue(top), GetGValue(bottom)),
             mix(GetBValue(top), GetBValue(bottom)));
}

// A header cell: a dark gradient with a darker edge right and below.
void DrawHeaderFace(HDC dc, const RECT& cell) {
  // One fill per pixel row makes a vertical gradient; an empty or inverted cell draws no rows but
  // still gets its edges.
  const int height = cell.bottom - cell.top;
  for (int y = 0; y < height; ++y)
    FillArea(dc, RECT{cell.left, cell.top + y, cell.right, cell.top + y + 1}, Between(kHeaderTop, kHeaderBottom, y, height));
  // The edges are drawn after the gradient so they cover its last pixel column and row.
  FillArea(dc, RECT{cell.right - 1, cell.top, cell.right, cell.bottom}, kHeaderEdge);
  FillArea(dc, RECT{cell.left, cell.bottom - 1, cell.right, cell.bottom}, kHeaderEdge);
}

// A small filled triangle: pointing right (the focused row) or up or down (the sort order).
void DrawMark(HDC dc, POINT centre, int size, char direction, COLORREF colour) {
  // The triangle spans about 2 * size in its long direction; centre is the visual centre of the
  // mark.
  POINT corners[3];
  // '>' points right; any other character points up for '^' and down otherwise.
  if (direction == '>') {
    corners[0] = {centre.x - size / 2, centre.y - size};
    corners[1] = {centre.x + size / 2 + 1, centre.y};
    corners[2] = {centre.x - size / 2, centre.y + size};
  } else {
    // A negative tip puts the base below the centre and the apex above; e.g. size 3 gives tip -1,
    // the base at centre.y + 1 and the apex at centre.y - 1.
    const int tip = direction == '^' ? -size / 2 : size / 2;
    corners[0] = {centre.x - size, centre.y - tip};
    corners[1] = {centre.x + size, centre.y - tip};
    corners[2] = {centre.x, centre.y + tip};
  }
  const HBRUSH brush = ::CreateSolidBrush(colour);
  const HGDIOBJ oldBrush = ::SelectObject(dc, brush);
  // NULL_PEN leaves only the brush's fill, so the outline does not widen the mark; stock objects
  // need no deletion.
  const HGDIOBJ oldPen = ::SelectObject(dc, ::GetStockObject(NULL_PEN));
  ::Polygon(dc, corners, 3);
  ::SelectObject(dc, oldPen);
  ::SelectObject(dc, oldBrush);
  ::DeleteObject(brush);
}

// Reads a cell's text into a fixed buffer of 1024 characters; a longer text comes back cut to that
// buffer.
std::wstring ItemText(HWND list, int item, int column) {
  wchar_t text[1024] = {};
  ListView_GetItemText(list, item, column, text, static_cast<int>(std::size(text)));
  return text;
}

// A topmost tooltip owned by owner: TTS_ALWAYSTIP shows it even while the window is inactive,
// TTS_NOPREFIX keeps ampersands literal, and the 600-pixel maximum width makes long texts wrap.
win32::UniqueWindow MakeTooltip(HWND owner) {
  win32::UniqueWindow tip(::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                                            WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT, CW_USEDEFAULT,
                                            CW_USEDEFAULT, CW_USEDEFAULT, owner, nullptr,
                                            ::GetModuleHandleW(nullptr), nullptr));
  ::SendMessageW(tip.Get(), TTM_SETMAXTIPWIDTH, 0, 600);
  return tip;
}

}  // namespace

// Builds the columns, subclasses the list and registers both tooltips; the FileListView must stay
// at this address, since the subclass and ListProc keep this pointer.
FileListView::FileListView(HWND list, HWND navigator)
    : list_(list), navigator_(navigator), navigatorBrush_(::CreateSolidBrush(kNavigatorBackground)) {
  ListView_SetExtendedListViewStyle(list_, LVS_EX_FULLROWSELECT | LVS_EX_SUBITEMIMAGES | LVS_EX_DOUBLEBUFFER);
  ListView_SetBkColor(list_, kRowBackground);
  ListView_SetTextBkColor(list_, kRowBackground);
  ListView_SetTextColor(list_, kRowText);
  // Inserts subitems 0 to 3 in order, so each header item index equals its subitem; the indicator
  // is subitem 3 and has no entry in kColumnCaptions, hence its empty caption.
  for (int column = 0; column <= kIndicatorColumn; ++column) {
    std::wstring caption = column == kIndicatorColumn ? L"" : WideFromUtf8(kColumnCaptions[column]);
    LVCOLUMNW spec{};
    spec.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM | LVCF_FMT;
    // IDs are right-aligned; DrawCell aligns the same way, because the list's own text drawing is
    // skipped.
    spec.fmt = column == kIdColumn ? LVCFMT_RIGHT : LVCFMT_LEFT;
    spec.pszText = caption.data();
    spec.iSubItem = column;
    ListView_InsertColumn(list_, column, &spec);
  }
  // The indicator stands left of every other column.
  int order[] = {kIndicatorColumn, kIdColumn, kFileNameColumn, kStateColumn};
  // Only the display order changes: the indicator is drawn first while the data columns keep
  // subitems 0 to 2, which the arrays indexed by column rely on.
  ListView_SetColumnOrderArray(list_, static_cast<int>(std::size(order)), order);
  ::SetWindowSubclass(list_, &FileListView::ListProc, 1, reinterpret_cast<DWORD_PTR>(this));

  // One tool covers the list: TTF_SUBCLASS lets the tooltip watch the list's mouse messages,
  // TTF_TRANSPARENT passes clicks on to the cell, and LPSTR_TEXTCALLBACKW makes it ask for text
  // through TTN_GETDISPINFOW, which ListProc answers from hint_.
  cellHints_ = MakeTooltip(list_);
  TTTOOLINFOW cellTool{};
  cellTool.cbSize = sizeof cellTool;
  cellTool.uFlags = TTF_SUBCLASS | TTF_TRANSPARENT;
  cellTool.hwnd = list_;
  cellTool.uId = kCellTool;
  cellTool.lpszText = LPSTR_TEXTCALLBACKW;
  ::SendMessageW(cellHints_.Get(), TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&cellTool));

  // The navigator's tool is identified by the navigator's HWND under its parent (TTF_IDISHWND), so
  // it covers the whole control; UpdateNavigator later finds it by the same pair.
  navigatorHints_ = MakeTooltip(navigator_);
  // Matches the navigator label's initial "0 / 0" until the first UpdateNavigator.
  std::wstring text = L"0 / 0";
  TTTOOLINFOW navigatorTool{};
  navigatorTool.cbSize = sizeof navigatorTool;
  navigatorTool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  navigatorTool.hwnd = ::GetParent(navigator_);
  navigatorTool.uId = reinterpret_cast<UINT_PTR>(navigator_);
  navigatorTool.lpszText = text.data();
  ::SendMessageW(navigatorHints_.Get(), TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&navigatorTool));
}

// The subclass is detached only while the list still exists; a destroyed list has nothing left to
// detach.
FileListView::~FileListView() {
  if (::IsWindow(list_)) ::RemoveWindowSubclass(list_, &FileListView::ListProc, 1);
}

// The image list comes from the caller and is only attached here; the widths are refitted because
// the indicator's width scales with dpi.
void FileListView::ApplyDpi(unsigned dpi, HIMAGELIST statePictures) {
  dpi_ = dpi;
  statePictures_ = statePictures;
  ListView_SetImageList(list_, statePictures_, LVSIL_SMALL);
  FitColumnsToWidth();
}

// Redraw is off while rows go in, so the list paints once when they are all there.
void FileListView::Fill(const FileList& files) {
  ::SendMessageW(list_, WM_SETREDRAW, FALSE, 0);
  ListView_DeleteAllItems(list_);
  // A fresh fill is in load order, so the header's sort arrow is cleared and the next ID click
  // sorts ascending.
  idSortAscending_.reset();
  for (int row = 0; row < files.Count(); ++row) {
    const FileList::Row& file = files.At(row);
    // A row without an ID shows an empty ID cell and carries 0 as its lParam, which sorting and
    // ItemOfRow then see.
    std::wstring id = file.id ? std::to_wstring(*file.id) : std::wstring();
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_PARAM | LVIF_IMAGE;
    item.iItem = row;
    item.pszText = id.data();
    // The first column shows no picture; only the state subitem gets one, in ShowRow.
    item.iImage = I_IMAGENONE;
    item.lParam = file.id.value_or(0);
    ListView_InsertItem(list_, &item);
    std::wstring name = WideFromUtf8(file.fileName);
    ListView_SetItemText(list_, row, kFileNameColumn, name.data());
    ShowRow(files, row);
  }
  ::SendMessageW(list_, WM_SETREDRAW, TRUE, 0);
  // Fitted after the rows exist: a vertical scroll bar, once the rows need one, narrows the client
  // area the widths are taken from.
  FitColumnsToWidth();
  // On an empty list FocusItem returns at once and leaves the navigator alone.
  FocusItem(0);
  // Runs again because FocusItem skips it on an empty list, where the label would otherwise keep
  // the previous count.
  UpdateNavigator();
  ::InvalidateRect(list_, nullptr, TRUE);
  ::InvalidateRect(ListView_GetHeader(list_), nullptr, TRUE);
}

// Finds the item whose lParam equals the row's ID, searching from the top (-1); if none matches,
// the row index itself is used as the item, which only lines up while the list keeps load order.
int FileListView::ItemOfRow(const FileList& files, int row) const {
  // Rows are found by their ID: the user may have sorted the list.
  LVFINDINFOW find{};
  find.flags = LVFI_PARAM;
  find.lParam = files.At(row).id.value_or(0);
  const int item = ListView_FindItem(list_, -1, &find);
  return item >= 0 ? item : row;
}

// Rewrites only the state subitem's text and picture; a state without a look gets I_IMAGENONE,
// which also makes TextRoom leave out the picture's room.
void FileListView::ShowRow(const FileList& files, int row) {
  const StateLook* look = LookOfState(files.At(row).state);
  std::wstring text = WideFromUtf8(files.StateTextOf(row));
  LVITEMW item{};
  item.mask = LVIF_TEXT | LVIF_IMAGE;
  item.iItem = ItemOfRow(files, row);
  item.iSubItem = kStateColumn;
  item.pszText = text.data();
  item.iImage = look ? look->picture : I_IMAGENONE;
  ListView_SetItem(list_, &item);
  // When the mouse rests on this row's state cell, its hint is recomputed, since the new text may
  // fit or overflow differently; the tooltip reads hint_ the next time it asks for text.
  if (item.iItem == hintItem_ && hintColumn_ == kStateColumn) hint_ = HintOfCell(hintItem_, hintColumn_);
}

// Out-of-range items are ignored, and so is every item of an empty list; the navigator is then not
// updated.
void FileListView::FocusItem(int item) {
  if (item < 0 || item >= ListView_GetItemCount(list_)) return;
  // Focus and selection move together so the focused row is also the highlighted one.
  ListView_SetItemState(list_, item, LVIS_FOCUSED | LVIS_SELECTED, LVIS_FOCUSED | LVIS_SELECTED);
  // FALSE asks for the whole item to be scrolled into view, not just part of it.
  ListView_EnsureVisible(list_, item, FALSE);
  UpdateNavigator();
}

// Writes the focused item and the item count into the label and into the label's tooltip; focused
// is -1 when no item has the focus.
void FileListView::UpdateNavigator() {
  const int focused = ListView_GetNextItem(list_, -1, LVNI_FOCUSED);
  std::wstring text = WideFromUtf8(NavigatorText(focused, ListView_GetItemCount(list_)));
  ::SetWindowTextW(navigator_, text.c_str());
  // The tool is addressed by the same parent and HWND pair the constructor registered it with.
  TTTOOLINFOW tool{};
  tool.cbSize = sizeof tool;
  tool.hwnd = ::GetParent(navigator_);
  tool.uId = reinterpret_cast<UINT_PTR>(navigator_);
  tool.lpszText = text.data();
  ::SendMessageW(navigatorHints_.Get(), TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
  ::InvalidateRect(navigator_, nullptr, TRUE);
}

// Reads the navigator tooltip's current text back into a 64-character buffer; a longer text comes
// back cut.
std::wstring FileListView::NavigatorHint() const {
  wchar_t text[64] = {};
  TTTOOLINFOW tool{};
  tool.cbSize = sizeof tool;
  tool.hwnd = ::GetParent(navigator_);
  tool.uId = reinterpret_cast<UINT_PTR>(navigator_);
  tool.lpszText = text;
  ::SendMessageW(navigatorHints_.Get(), TTM_GETTEXTW, std::size(text), reinterpret_cast<LPARAM>(&tool));
  return text;
}

// Shares the width left of the indicator among the shown data columns by kColumnProportions; e.g.
// at 96 DPI with a 445-pixel client and the default ID column hidden, width is 431, total 381, the
// file name gets 431 * 288 / 381 = 325 and the state the remaining 106.
void FileListView::FitColumnsToWidth() {
  RECT client;
  ::GetClientRect(list_, &client);
  const int indicator = Scaled(kIndicatorWidth, dpi_);
  ListView_SetColumnWidth(list_, kIndicatorColumn, indicator);
  // Clamped so a list narrower than the indicator gives no negative widths.
  const int width = std::max<int>(client.right - indicator, 0);
  // lastShown stays -1 only if no column is shown; the menu keeps at least one, and with none the
  // second loop never divides by the zero total.
  int total = 0, lastShown = -1;
  for (int column = 0; column < 3; ++column) {
    if (!columnShown_[column]) continue;
    total += kColumnProportions[column];
    lastShown = column;
  }
  int used = 0;
  for (int column = 0; column < 3; ++column) {
    int columnWidth = 0;
    if (columnShown_[column]) {
      // The last shown column takes what rounding left: never a horizontal scroll bar.
      columnWidth = column == lastShown ? width - used : width * kColumnProportions[column] / total;
      used += columnWidth;
    }
    // Hidden columns get width 0 instead of being deleted, so subitem indexes and header item
    // indexes never shift.
    ListView_SetColumnWidth(list_, column, std::max(columnWidth, 0));
  }
}

// Takes the row's vertical extent and the header item's horizontal extent; header rectangles do
// not scroll, so the horizontal scroll position is subtracted to land in list client coordinates.
RECT FileListView::CellRect(int item, int column) const {
  RECT row{}, header{};
  ListView_GetItemRect(list_, item, &row, LVIR_BOUNDS);
  Header_GetItemRect(ListView_GetHeader(list_), column, &header);
  const int scrolled = ::GetScrollPos(list_, SB_HORZ);
  return RECT{header.left - scrolled, row.top, header.right - scrolled, row.bottom};
}

namespace {

// The text's room in a cell: inside the padding, right of the state's picture.
RECT TextRoom(RECT cell, int column, bool hasPicture, unsigned dpi) {
  // E.g. at 96 DPI a state cell with a picture keeps its text 3 + 16 + 3 = 22 pixels from its left
  // edge and 3 from its right.
  cell.left += Scaled(kCellPadding, dpi);
  cell.right -= Scaled(kCellPadding, dpi);
  if (column == FileListView::kStateColumn && hasPicture) cell.left += Scaled(16, dpi) + Scaled(kIconGap, dpi);
  return cell;
}

// Reads the picture index of a subitem; I_IMAGENONE is negative, so callers test for >= 0.
int PictureOf(HWND list, int item, int column) {
  LVITEMW picture{};
  picture.mask = LVIF_IMAGE;
  picture.iItem = item;
  picture.iSubItem = column;
  ListView_GetItem(list, &picture);
  return picture.iImage;
}

}  // namespace

// Empty for anything outside the items or for the indicator column, which has no text.
std::wstring FileListView::HintOfCell(int item, int column) const {
  if (item < 0 || item >= ListView_GetItemCount(list_) || column < 0 || column >= kIndicatorColumn) return {};
  const std::wstring text = ItemText(list_, item, column);
  if (text.empty()) return {};
  // The text is measured with the list's own font on a screen DC against the same room DrawCell
  // gives it; e.g. 200 pixels of text in a 180-pixel room gives the full text as the hint.
  const RECT room = TextRoom(CellRect(item, column), column, PictureOf(list_, item, column) >= 0, dpi_);
  win32::ScreenDc screen;
  const HGDIOBJ old = ::SelectObject(screen.Get(), reinterpret_cast<HFONT>(::SendMessageW(list_, WM_GETFONT, 0, 0)));
  SIZE extent{};
  ::GetTextExtentPoint32W(screen.Get(), text.c_str(), static_cast<int>(text.size()), &extent);
  ::SelectObject(screen.Get(), old);
  return extent.cx > room.right - room.left ? text : std::wstring();
}

// Paints one cell completely, since the default drawing is skipped; the list's own state decides
// the selection colours rather than the focus.
void FileListView::DrawCell(HDC dc, int item, int column, const RECT& cell) const {
  // Zero-width cells, which are the hidden columns, draw nothing.
  if (cell.right <= cell.left) return;
  const UINT state = ListView_GetItemState(list_, item, LVIS_SELECTED | LVIS_FOCUSED);
  // The indicator cell looks like a header cell and shows a right-pointing mark on the focused row
  // only.
  if (column == kIndicatorColumn) {
    DrawHeaderFace(dc, cell);
    if (state & LVIS_FOCUSED)
      DrawMark(dc, POINT{(cell.left + cell.right) / 2, (cell.top + cell.bottom) / 2}, Scaled(4, dpi_), '>',
               kHeaderText);
    return;
  }
  // The selection keeps its colour when the list loses the focus.
  const bool selected = (state & LVIS_SELECTED) != 0;
  FillArea(dc, cell, selected ? kSelection : kRowBackground);
  // Grid lines on the right and bottom edges only, so neighbouring cells share one line between
  // them.
  FillArea(dc, RECT{cell.right - 1, cell.top, cell.right, cell.bottom}, kGridLine);
  FillArea(dc, RECT{cell.left, cell.bottom - 1, cell.right, cell.bottom}, kGridLine);
  const int picture = PictureOf(list_, item, column);
  // Only the state column shows a picture, and only once ApplyDpi has provided the image list;
  // e.g. a 20-pixel row puts a 16-pixel picture 2 pixels below the cell's top.
  if (column == kStateColumn && picture >= 0 && statePictures_) {
    const int size = Scaled(16, dpi_);
    ::ImageList_Draw(statePictures_, picture, dc, cell.left + Scaled(kCellPadding, dpi_),
                     cell.top + (cell.bottom - cell.top - size) / 2, ILD_TRANSPARENT);
  }
  // The text follows the picture and is cut with an ellipsis when it exceeds the room; HintOfCell
  // uses the same room to decide on a hint.
  std::wstring text = ItemText(list_, item, column);
  RECT room = TextRoom(cell, column, picture >= 0, dpi_);
  const HGDIOBJ old = ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageW(list_, WM_GETFONT, 0, 0)));
  ::SetBkMode(dc, TRANSPARENT);
  ::SetTextColor(dc, selected ? kSelectionText : kRowText);
  ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &room,
              DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS | (column == kIdColumn ? DT_RIGHT : DT_LEFT));
  ::SelectObject(dc, old);
}

// The list's custom-draw stages: whole paint, then each item, each subitem, and after each item.
LRESULT FileListView::CustomDrawRows(NMLVCUSTOMDRAW& draw) {
  switch (draw.nmcd.dwDrawStage) {
    case CDDS_PREPAINT:
      // Asks for a notification per item, without which no subitem stage follows.
      return CDRF_NOTIFYITEMDRAW;
    case CDDS_ITEMPREPAINT:
      // The list's own selection and focus drawing is replaced by the cells'.
      draw.nmcd.uItemState &= ~(CDIS_SELECTED | CDIS_FOCUS);
      // Per-subitem drawing for the cells, and a post-paint stage for the focus frame.
      return CDRF_NOTIFYSUBITEMDRAW | CDRF_NOTIFYPOSTPAINT;
    case CDDS_ITEMPREPAINT | CDDS_SUBITEM: {
      const int item = static_cast<int>(draw.nmcd.dwItemSpec);
      // SKIPDEFAULT leaves the cell as DrawCell painted it; CellRect is used because it follows
      // the header's shown widths.
      DrawCell(draw.nmcd.hdc, item, draw.iSubItem, CellRect(item, draw.iSubItem));
      return CDRF_SKIPDEFAULT;
    }
    case CDDS_ITEMPOSTPAINT: {
      // The focus frame around the focused row's cells stays without the focus.
      const int item = static_cast<int>(draw.nmcd.dwItemSpec);
      if (!(ListView_GetItemState(list_, item, LVIS_FOCUSED) & LVIS_FOCUSED)) return CDRF_DODEFAULT;
      // The frame starts at the indicator's right edge and runs to the row's right end, so it
      // encloses only the data cells.
      RECT frame = CellRect(item, kIndicatorColumn);
      frame.left = frame.right;
      RECT row{};
      ListView_GetItemRect(list_, item, &row, LVIR_BOUNDS);
      frame.right = row.right;
      const HPEN pen = ::CreatePen(PS_DOT, 1, kFocusFrame);
      const HGDIOBJ oldPen = ::SelectObject(draw.nmcd.hdc, pen);
      const HGDIOBJ oldBrush = ::SelectObject(draw.nmcd.hdc, ::GetStockObject(NULL_BRUSH));
      ::SetBkMode(draw.nmcd.hdc, TRANSPARENT);
      ::Rectangle(draw.nmcd.hdc, frame.left, frame.top, frame.right - 1, frame.bottom - 1);
      ::SelectObject(draw.nmcd.hdc, oldBrush);
      ::SelectObject(draw.nmcd.hdc, oldPen);
      ::DeleteObject(pen);
      return CDRF_DODEFAULT;
    }
    default:
      return CDRF_DODEFAULT;
  }
}

// Paints the header: the PREPAINT fill covers the whole header, including the strip right of the
// last column, then each item paints its own cell.
LRESULT FileListView::CustomDrawHeader(NMCUSTOMDRAW& draw) {
  if (draw.dwDrawStage == CDDS_PREPAINT) {
    DrawHeaderFace(draw.hdc, draw.rc);
    return CDRF_NOTIFYITEMDRAW;
  }
  if (draw.dwDrawStage != CDDS_ITEMPREPAINT) return CDRF_DODEFAULT;
  const int column = static_cast<int>(draw.dwItemSpec);
  // A hidden column has zero width and is skipped entirely.
  if (draw.rc.right <= draw.rc.left) return CDRF_SKIPDEFAULT;
  DrawHeaderFace(draw.hdc, draw.rc);
  RECT room = draw.rc;
  room.left += Scaled(4, dpi_);
  room.right -= Scaled(4, dpi_);
  // The sort arrow shows only once the IDs have been sorted; at 96 DPI the mark's size is 3 and
  // the caption loses 9 pixels on the right for it.
  if (column == kIdColumn && idSortAscending_) {
    const int size = Scaled(3, dpi_);
    DrawMark(draw.hdc, POINT{room.right - size, (room.top + room.bottom) / 2}, size, *idSortAscending_ ? '^' : 'v',
             kHeaderText);
    room.right -= 3 * size;
  }
  // The indicator has no caption, and kColumnCaptions has no entry for it.
  if (column < kIndicatorColumn) {
    const std::wstring caption = WideFromUtf8(kColumnCaptions[column]);
    const HGDIOBJ old = ::SelectObject(draw.hdc, reinterpret_cast<HFONT>(::SendMessageW(list_, WM_GETFONT, 0, 0)));
    ::SetBkMode(draw.hdc, TRANSPARENT);
    ::SetTextColor(draw.hdc, kHeaderText);
    ::DrawTextW(draw.hdc, caption.c_str(), static_cast<int>(caption.size()), &room,
                DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS | DT_CENTER);
    ::SelectObject(draw.hdc, old);
  }
  return CDRF_SKIPDEFAULT;
}

// Maps the mouse to a cell and re-aims the cell tooltip only when the cell changes, so moves
// within one cell leave a shown hint alone.
void FileListView::TrackHint(POINT client) {
  LVHITTESTINFO hit{};
  hit.pt = client;
  ListView_SubItemHitTest(list_, &hit);
  // Only a hit on an item counts; anywhere else item and column become -1.
  const int item = hit.flags & LVHT_ONITEM ? hit.iItem : -1;
  const int column = item >= 0 ? hit.iSubItem : -1;
  if (item == hintItem_ && column == hintColumn_) return;
  hintItem_ = item;
  hintColumn_ = column;
  // An empty hint_ leaves the tooltip with no text, so cells whose text fits show nothing.
  hint_ = HintOfCell(item, column);
  ::SendMessageW(cellHints_.Get(), TTM_POP, 0, 0);
  TTTOOLINFOW tool{};
  tool.cbSize = sizeof tool;
  tool.hwnd = list_;
  tool.uId = kCellTool;
  // Away from the items the tool's rectangle is empty, so the mouse never sets it off there.
  tool.rect = item >= 0 ? CellRect(item, column) : RECT{};
  ::SendMessageW(cellHints_.Get(), TTM_NEWTOOLRECTW, 0, reinterpret_cast<LPARAM>(&tool));
}

// Toggles the direction, sorts the items by their lParam IDs and repaints the header's arrow.
void FileListView::SortById() {
  // Only the ID column, once shown, sorts; the file columns keep the load order.
  if (!columnShown_[kIdColumn]) return;
  // The first click after a fill finds no value, so value_or(false) gives false and the sort goes
  // ascending; later clicks alternate.
  idSortAscending_ = !idSortAscending_.value_or(false);
  ListView_SortItems(list_, &CompareIds, static_cast<LPARAM>(*idSortAscending_));
  ::InvalidateRect(ListView_GetHeader(list_), nullptr, TRUE);
  // Sorting moves the focused item to another index, which the navigator shows.
  UpdateNavigator();
}

LRESULT FileListView::OnNotify(NMHDR& note) {
  if (note.code == NM_CUSTOMDRAW) return CustomDrawRows(reinterpret_cast<NMLVCUSTOMDRAW&>(note));
  if (note.code == LVN_ITEMCHANGED) {
    const auto& change = reinterpret_cast<const NMLISTVIEW&>(note);
    // The XOR of old and new states isolates a change of the focus bit, ignoring selection-only
    // changes.
    if ((change.uChanged & LVIF_STATE) && ((change.uNewState ^ change.uOldState) & LVIS_FOCUSED)) UpdateNavigator();
  } else if (note.code == LVN_COLUMNCLICK) {
    const int column = reinterpret_cast<const NMLISTVIEW&>(note).iSubItem;
    if (column == kIdColumn) SortById();
    // A click on the indicator's header cell opens the menu at that cell's bottom-left corner in
    // screen coordinates.
    if (column == kIndicatorColumn) {
      RECT cell;
      Header_GetItemRect(ListView_GetHeader(list_), kIndicatorColumn, &cell);
      POINT below{cell.left, cell.bottom};
      ::ClientToScreen(ListView_GetHeader(list_), &below);
      ShowColumnCustomization(below);
    }
  }
  return 0;
}

// A popup menu with one checkable entry per data column; choosing one flips that column and refits
// the widths.
void FileListView::ShowColumnCustomization(POINT screen) {
  const HMENU menu = ::CreatePopupMenu();
  int shown = 0;
  for (bool columnShown : columnShown_) shown += columnShown ? 1 : 0;
  for (int column = 0; column < 3; ++column) {
    const std::wstring caption = column == kIdColumn ? L"ID" : WideFromUtf8(kColumnCaptions[column]);
    // At least one column stays, or nothing would be left to bring the others back from.
    const bool enabled = !columnShown_[column] || shown > 1;
    ::AppendMenuW(menu, MF_STRING | (columnShown_[column] ? MF_CHECKED : 0) | (enabled ? 0 : MF_GRAYED), column + 1,
                  caption.c_str());
  }
  // TPM_RETURNCMD returns the chosen id here instead of posting WM_COMMAND, and TPM_NONOTIFY keeps
  // notifications from the owner.
  const int chosen = static_cast<int>(::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY, screen.x, screen.y, 0,
                                                       ::GetAncestor(list_, GA_ROOT), nullptr));
  ::DestroyMenu(menu);
  // Zero, the dismissed menu, changes nothing.
  if (chosen <= 0) return;
  columnShown_[chosen - 1] = !columnShown_[chosen - 1];
  FitColumnsToWidth();
  ::InvalidateRect(list_, nullptr, TRUE);
}

// The list's subclass procedure; data is the FileListView passed to SetWindowSubclass in the
// constructor.
LRESULT CALLBACK FileListView::ListProc(HWND list, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                        DWORD_PTR data) {
  auto& self = *reinterpret_cast<FileListView*>(data);
  switch (message) {
    case WM_CHAR:
      // Returning without DefSubclassProc keeps the list from handling the character at all.
      return 0;  // no incremental search: typed characters never move the focus
    case WM_MOUSEMOVE:
      // The coordinates go through short so positions left of or above the origin stay negative;
      // the break then lets the list handle the move as usual.
      self.TrackHint(POINT{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))});
      break;
    case WM_CONTEXTMENU: {
      // The header's quick column customisation.
      POINT at{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
      RECT header;
      ::GetWindowRect(ListView_GetHeader(list), &header);
      // The context menu arrives in screen coordinates; it opens only over the header, and every
      // context menu on the list is consumed here.
      if (::PtInRect(&header, at)) self.ShowColumnCustomization(at);
      return 0;
    }
    case WM_NOTIFY: {
      auto& note = *reinterpret_cast<NMHDR*>(lParam);
      // The cell tool was registered on the list, so the tooltip sends its text request here;
      // hint_ must stay unchanged while the tooltip reads it.
      if (note.hwndFrom == self.cellHints_.Get() && note.code == TTN_GETDISPINFOW) {
        reinterpret_cast<NMTTDISPINFOW&>(note).lpszText = self.hint_.data();
        return 0;
      }
      // Only the header's notifications are handled here; everything else goes on unchanged.
      if (note.hwndFrom != ListView_GetHeader(list)) break;
      if (note.code == NM_CUSTOMDRAW) return self.CustomDrawHeader(reinterpret_cast<NMCUSTOMDRAW&>(note));
      // Column widths follow the list's width only.
      if (note.code == HDN_BEGINTRACKW || note.code == HDN_BEGINTRACKA || note.code == HDN_DIVIDERDBLCLICKW ||
          note.code == HDN_DIVIDERDBLCLICKA)
        return TRUE;
      break;
    }
    default:
      break;
  }
  return ::DefSubclassProc(list, message, wParam, lParam);
}

}  // namespace tavrion::launcher
