/*
 * Builds and runs the launcher's window: a fixed-size window with two hidden child pages whose
 * controls come from the kLayout table and are placed at DPI-scaled positions. The first Show runs
 * FormShow, which takes the startup check's outcome and fills the start page; the update button
 * loads the offered files into a FileListView and switches pages. The download button runs a
 * DownloadPass that blocks the message loop, while FileListProgress stores each state in files_,
 * repaints the row and dispatches pending messages except user input. After a finished pass, or
 * when the start page asks for it, HandOver starts the main program and hides the window; busy_
 * marks a running pass, and clicks, closing and the cursor all check it.
 */
#include "UfmLauncher.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "DownloadPass.h"
#include "PassHeadStart.h"
#include "StartJournal.h"
#include "FileListView.h"
#include "ErrorText.h"
#include "Dpi.h"
#include "MessageBoxes.h"
#include "ProgressPacer.h"
#include "StartPage.h"
#include "win32_text.h"

namespace tavrion::launcher {
namespace {

using sys::win32::WideFromUtf8;
using win32::Scaled;

// Page indexes kept in activePage_; page 0 lives in kCxTabSheet1, page 1 in kCxTabSheet2.
constexpr int kStartPage = 0;
constexpr int kUpdatePage = 1;
constexpr wchar_t kWindowClass[] = L"TfmLauncher";
constexpr wchar_t kPageClass[] = L"TcxTabSheet";
// The client size in 96-DPI pixels, scaled in ApplyDpi and PlaceControls.
constexpr SIZE kClientSize{405, 396};
// Without a sizing frame or maximize box the window keeps the size ApplyDpi sets.
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD kWindowExStyle = WS_EX_DLGMODALFRAME | WS_EX_APPWINDOW | WS_EX_CONTROLPARENT;

// The window font "굴림" 13 px; where Gulim is missing (a Windows without
// Korean supplemental fonts, Wine), a Korean font stands in: Malgun Gothic
// comes with every Windows since Vista.
const wchar_t* const kWindowFaces[] = {L"굴림",         L"Gulim",           L"맑은 고딕", L"Malgun Gothic",
                                       L"NanumGothic", L"나눔고딕", L"Noto Sans CJK KR"};
const wchar_t* const kNavigatorFaces[] = {L"Tahoma", L"DejaVu Sans", L"Verdana", L"Liberation Sans"};
constexpr int kWindowFontHeight = 13;
// Pixel heights scaled per DPI; MakeFont asks for them as character heights.
constexpr int kNavigatorFontHeight = 11;  // Tahoma 8 pt

constexpr COLORREF kNavy = RGB(0, 0, 128);
constexpr COLORREF kBlue = RGB(0, 0, 255);
constexpr COLORREF kRed = RGB(255, 0, 0);
constexpr int kNavigatorHeight = 20;
// FitLabel subtracts this from the client width to find how far a label may reach before it wraps.
constexpr int kLabelMarginRight = 13;  // the group box's margin and frame

enum class FontKind { Window, Bold, Navigator };

// One control of the stored layout, in 96-DPI pixels relative to its page.
// A zero width makes a label that fits its text.
struct ControlSpec {
  // The control id also indexes controls_, by its offset from kCxTabSheet1.
  ControlId id;
  // 0 for the start page, anything else for the update page.
  int page;
  const wchar_t* windowClass;
  const char* text;
  DWORD style;
  DWORD exStyle;
  // right and bottom hold a width and a height, passed straight to SetWindowPos as sizes.
  RECT design;  // left, top, width, height
  FontKind font;
};

constexpr DWORD kLabel = WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX;
// Both action buttons carry BS_DEFPUSHBUTTON; DM_GETDEFID decides which one Enter presses.
constexpr DWORD kButton = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON;

// Page 0: GroupBox1 fills the page less 5 px, its contents placed inside it.
// Page 1: Panel1 (129 px) at the top with GroupBox2, Panel2 (34 px) at the
// bottom with btnDown, cxGrid1 between them with the navigator strip below the rows.
const ControlSpec kLayout[] = {
    {kGroupBox1, 0, L"BUTTON", "", WS_CHILD | WS_VISIBLE | BS_GROUPBOX, 0, {5, 5, 395, 386}, FontKind::Window},
    {kLabel4, 0, L"STATIC", "현재버전:", kLabel, 0, {5 + 66, 5 + 65, 0, 0}, FontKind::Window},
    {kLabel5, 0, L"STATIC", "서버버전:", kLabel, 0, {5 + 66, 5 + 89, 0, 0}, FontKind::Window},
    {kLabel1, 0, L"STATIC", "Label1", kLabel, 0, {5 + 128, 5 + 65, 0, 0}, FontKind::Bold},
    {kLabel2, 0, L"STATIC", "Label2", kLabel, 0, {5 + 128, 5 + 89, 0, 0}, FontKind::Bold},
    {kLabel3, 0, L"STATIC", "Label3", kLabel, 0, {5 + 66, 5 + 120, 0, 0}, FontKind::Window},
    {kBtnGotoUpdate, 0, L"BUTTON", "업데이트", kButton, 0, {5 + 136, 5 + 199, 97, 25}, FontKind::Window},
    {kGroupBox2, 1, L"BUTTON", "업데이트 정보", WS_CHILD | WS_VISIBLE | BS_GROUPBOX, 0, {5, 3, 395, 123},
     FontKind::Window},
    {kLabel6, 1, L"STATIC", "서버버전:", kLabel, 0, {5 + 8, 3 + 23, 0, 0}, FontKind::Window},
    {kLabelServerVersion, 1, L"STATIC", "LabelServerVersion", kLabel, 0, {5 + 80, 3 + 23, 0, 0}, FontKind::Window},
    {kMemo3, 1, L"EDIT", "", WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL,
     WS_EX_CLIENTEDGE, {5 + 7, 3 + 45, 382, 72}, FontKind::Window},
    {kGridAttachFile, 1, WC_LISTVIEWW, "",
     WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS |
         LVS_SHAREIMAGELISTS,
     0,
     {5, 129 + 3, 395, 396 - 129 - 34 - 6 - kNavigatorHeight}, FontKind::Window},
    {kGridAttachFileNavigator, 1, L"STATIC", "0 / 0",
     WS_CHILD | WS_VISIBLE | SS_CENTER | SS_CENTERIMAGE | SS_NOPREFIX | SS_NOTIFY,  // SS_NOTIFY: the mouse, for its hint
     0, {5, 396 - 34 - 3 - kNavigatorHeight, 395, kNavigatorHeight}, FontKind::Navigator},
    {kBtnDown, 1, L"BUTTON", "업데이트", kButton, 0, {146, 396 - 34 + 3, 97, 25}, FontKind::Window},
};

// Linear search of kLayout; an id that is not in the table, such as a page, throws.
const ControlSpec& SpecOf(ControlId id) {
  for (const ControlSpec& spec : kLayout)
    if (spec.id == id) return spec;
  throw std::logic_error("No such control");
}

// Enumeration callback: any match sets the flag, and returning 0 stops the enumeration at the
// first.
int CALLBACK FontFound(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  return 0;
}

bool FontInstalled(const wchar_t* face) {
  LOGFONTW wanted{};
  wanted.lfCharSet = DEFAULT_CHARSET;
  // Copies at most LF_FACESIZE - 1 characters into the zeroed struct, so the face name stays
  // terminated.
  wcsncpy(wanted.lfFaceName, face, LF_FACESIZE - 1);
  bool found = false;
  win32::ScreenDc screen;
  ::EnumFontFamiliesExW(screen.Get(), &wanted, &FontFound, reinterpret_cast<LPARAM>(&found), 0);
  return found;
}

template <std::size_t N>
const wchar_t* FirstInstalled(const wchar_t* const (&faces)[N]) {
  for (const wchar_t* face : faces)
    if (FontInstalled(face)) return face;
  // With none installed the first face is asked for anyway.
  return faces[0];  // the font mapper picks the nearest
}

// A negative height asks for the character height rather than the cell height, scaled to dpi.
win32::UniqueFont MakeFont(const wchar_t* face, int pixels, bool bold, BYTE charset, unsigned dpi) {
  return win32::UniqueFont(::CreateFontW(-Scaled(pixels, dpi), 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE,
                                         FALSE, charset, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                                         DEFAULT_PITCH | FF_DONTCARE, face));
}

// Builds an image list of icons loaded from the executable's resources at the scaled size; each
// icon's index is its position in names.
win32::UniqueImageList LoadPictures(std::initializer_list<const wchar_t*> names, unsigned dpi) {
  const int size = Scaled(16, dpi);
  win32::UniqueImageList list(::ImageList_Create(size, size, ILC_COLOR32, static_cast<int>(names.size()), 0));
  for (const wchar_t* name : names) {
    const win32::UniqueIcon icon(
        static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), name, IMAGE_ICON, size, size, 0)));
    // A missing resource throws, and the window is not built.
    if (!icon.Get()) throw std::runtime_error("The launcher's pictures are missing from its executable.");
    ::ImageList_ReplaceIcon(list.Get(), -1, icon.Get());
  }
  return list;
}

// Release notes arrive with bare line feeds; the edit control breaks lines at CR LF.
std::wstring WithWindowsLineBreaks(const std::string& text) {
  // E.g. "a\nb\r\nc" becomes "a\r\nb\r\nc": only line feeds not already preceded by a carriage
  // return get one.
  std::wstring wide = WideFromUtf8(text), result;
  result.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    if (wide[i] == L'\n' && (i == 0 || wide[i - 1] != L'\r')) result += L'\r';
    result += wide[i];
  }
  return result;
}

// The user's input: dropped, not dispatched, while the download pass runs.
bool IsUserInput(UINT message) {
  // Keyboard, client and non-client mouse, raw input, hover and leave, and the range marked as
  // touch and pointer.
  return (message >= WM_KEYFIRST && message <= WM_KEYLAST) || (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST) ||
         (message >= WM_NCMOUSEMOVE && message <= WM_NCXBUTTONDBLCLK) || message == WM_INPUT ||
         message == WM_NCMOUSEHOVER || message == WM_NCMOUSELEAVE || message == WM_MOUSEHOVER ||
         message == WM_MOUSELEAVE || (message >= 0x0240 && message <= 0x0251);  // touch and pointer
}

// Handles what is pending except the user's input: paint, timers, system
// messages. Windows marks a window that reads no messages for 5 s as not
// responding and offers to end it mid-pass.
void DispatchMessagesExceptInput() {
  // Runs until the queue is empty, so one call handles everything already pending.
  MSG message;
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    // WM_QUIT is posted again so RunMessageLoop still receives it after the pass, and pumping
    // stops here.
    if (message.message == WM_QUIT) {
      ::PostQuitMessage(static_cast<int>(message.wParam));
      return;
    }
    // Input is removed from the queue and discarded, not left for later.
    if (IsUserInput(message.message)) continue;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

}  // namespace

// Shows the pass's progress in the list at once and keeps the window alive:
// the pass blocks the message loop.
class TfmLauncher::FileListProgress : public PacedDownloadObserver {
 public:
  // Holds the window by reference, so it must not outlive the pass it reports on.
  explicit FileListProgress(TfmLauncher& window) : window_(window) {}

 protected:
  void ShowState(int row, UpdateFileState state) override {
    // The state goes into files_ first because ShowRow reads the text and picture from it.
    window_.files_.SetState(row, state);
    window_.fileList_->ShowRow(window_.files_, row);
    ::UpdateWindow(window_.Control(kGridAttachFile));
  }
  void ShowFocus(int item) override {
    window_.fileList_->FocusItem(item);
    ::UpdateWindow(window_.Control(kGridAttachFile));
    ::UpdateWindow(window_.Control(kGridAttachFileNavigator));
  }
  void ShowPercent(int row, int percent) override {
    window_.files_.SetPercent(row, percent);
    window_.fileList_->ShowRow(window_.files_, row);
    ::UpdateWindow(window_.Control(kGridAttachFile));
  }
  // Only the model changes here; the row is not repainted.
  void ShowUpToDate(int row) override { window_.files_.SetUpToDate(row); }
  // Keeps the window answering paint, timers and system messages during the pass.
  void HandleMessagesExceptInput() override { DispatchMessagesExceptInput(); }

 private:
  TfmLauncher& window_;
};

// Registers the window classes, creates the window and its controls, sizes them for the window's
// DPI and centres the window.
TfmLauncher::TfmLauncher(updatedb::UpdateDatabase& database, LauncherSystem& system, std::string startToken,
                         StartupCheckResult startupCheck, ReleaseVerifier* releases, StartJournal* journal)
    : database_(database),
      system_(system),
      startToken_(std::move(startToken)),
      startupCheck_(std::move(startupCheck)),
      releases_(releases),
      journal_(journal) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW existing{};
  existing.cbSize = sizeof existing;
  // The classes are registered once per process; a later launcher finds them and reuses them.
  if (!::GetClassInfoExW(instance, kWindowClass, &existing)) {
    WNDCLASSEXW window{};
    window.cbSize = sizeof window;
    window.lpszClassName = kWindowClass;
    window.lpfnWndProc = &TfmLauncher::WindowProc;
    window.hInstance = instance;
    window.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    // The usual system-colour plus one convention for a class background brush.
    window.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    window.hIcon = static_cast<HICON>(::LoadImageW(instance, L"IDI_ICON1", IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
    // The page class copies the window class with its own procedure and no icon.
    WNDCLASSEXW page = window;
    page.lpszClassName = kPageClass;
    page.lpfnWndProc = &TfmLauncher::PageProc;
    page.hIcon = nullptr;
    if (!::RegisterClassExW(&window) || !::RegisterClassExW(&page))
      throw std::runtime_error("Cannot register the launcher window: " + sys::win32::SystemMessage(::GetLastError()));
  }
  const HWND window = ::CreateWindowExW(kWindowExStyle, kWindowClass, L"타브리온 실행프로그램", kWindowStyle,
                                        CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, nullptr, nullptr, instance, this);
  if (!window)
    throw std::runtime_error("Cannot create the launcher window: " + sys::win32::SystemMessage(::GetLastError()));
  // Until window_ holds the handle, WindowProc passes every message to DefWindowProcW, so
  // creation-time messages never reach HandleMessage.
  window_.Reset(window);
  CreateControls();
  // After CreateControls because ApplyDpi sets the fonts and positions of the controls it created.
  ApplyDpi(win32::DpiOfWindow(window));

  // Centred on the work area of the monitor the window is on.
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  ::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor);
  RECT frame;
  ::GetWindowRect(window, &frame);
  const RECT& area = monitor.rcWork;
  const int width = frame.right - frame.left, height = frame.bottom - frame.top;
  ::SetWindowPos(window, nullptr, area.left + (area.right - area.left - width) / 2,
                 area.top + (area.bottom - area.top - height) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

TfmLauncher::~TfmLauncher() {
  // The window and its controls go before the fonts and pictures they use.
  if (window_.Get()) ::SetWindowLongPtrW(window_.Get(), GWLP_USERDATA, 0);
  // The FileListView goes first, so it removes its subclass while the list still exists.
  fileList_.reset();
  window_.Reset();
}

// controls_ is indexed by each id's offset from kCxTabSheet1.
HWND TfmLauncher::Control(ControlId id) const { return controls_[id - kCxTabSheet1]; }

void TfmLauncher::CreateControls() {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  for (ControlId page : {kCxTabSheet1, kCxTabSheet2}) {
    // Pages are created without WS_VISIBLE; SelectPage shows one of them.
    controls_[page - kCxTabSheet1] =
        ::CreateWindowExW(WS_EX_CONTROLPARENT, kPageClass, L"", WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 0, 0, window_.Get(),
                          reinterpret_cast<HMENU>(static_cast<INT_PTR>(page)), instance, nullptr);
  }
  for (const ControlSpec& spec : kLayout) {
    const HWND page = Control(spec.page == 0 ? kCxTabSheet1 : kCxTabSheet2);
    // Controls start at zero size; PlaceControls gives them their places.
    controls_[spec.id - kCxTabSheet1] = ::CreateWindowExW(
        spec.exStyle, spec.windowClass, WideFromUtf8(spec.text).c_str(), spec.style | WS_CLIPSIBLINGS, 0, 0, 0, 0, page,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(spec.id)), instance, nullptr);
    if (!Control(spec.id))
      throw std::runtime_error("Cannot create the launcher window's controls: " +
                               sys::win32::SystemMessage(::GetLastError()));
  }
  // The group boxes lie below the labels they frame.
  for (ControlId box : {kGroupBox1, kGroupBox2})
    ::SetWindowPos(Control(box), HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);

  fileList_ = std::make_unique<FileListView>(Control(kGridAttachFile), Control(kGridAttachFileNavigator));
  ::SendMessageW(Control(kMemo3), EM_SETLIMITTEXT, 0, 0);
  SelectPage(kUpdatePage);  // as stored; the first show selects the start page
}

void TfmLauncher::ApplyDpi(unsigned dpi) {
  dpi_ = dpi;
  fonts_.window = MakeFont(FirstInstalled(kWindowFaces), kWindowFontHeight, false, HANGEUL_CHARSET, dpi);
  fonts_.bold = MakeFont(FirstInstalled(kWindowFaces), kWindowFontHeight, true, HANGEUL_CHARSET, dpi);
  fonts_.navigator = MakeFont(FirstInstalled(kNavigatorFaces), kNavigatorFontHeight, true, DEFAULT_CHARSET, dpi);
  // The state pictures keep this order, which sets their indexes in the list.
  statePictures_ = LoadPictures({L"STATE_WAITING", L"STATE_DOWNLOADING", L"STATE_DONE"}, dpi);
  gotoUpdatePicture_ = LoadPictures({L"GO_UPDATE"}, dpi);
  downPicture_ = LoadPictures({L"DOWNLOAD"}, dpi);

  for (const ControlSpec& spec : kLayout) {
    const HFONT font = spec.font == FontKind::Bold        ? fonts_.bold.Get()
                       : spec.font == FontKind::Navigator ? fonts_.navigator.Get()
                                                          : fonts_.window.Get();
    ::SendMessageW(Control(spec.id), WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  }
  fileList_->ApplyDpi(dpi, statePictures_.Get());
  const std::pair<ControlId, HIMAGELIST> buttons[] = {{kBtnGotoUpdate, gotoUpdatePicture_.Get()},
                                                      {kBtnDown, downPicture_.Get()}};
  for (const auto& [button, pictures] : buttons) {
    // The button picture sits on the left with a scaled 4-pixel margin.
    BUTTON_IMAGELIST image{pictures, {Scaled(4, dpi), 0, 0, 0}, BUTTON_IMAGELIST_ALIGN_LEFT};
    ::SendMessageW(Control(button), BCM_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(&image));
  }

  // A first estimate from the client size, corrected below by the client area actually obtained.
  SIZE size = win32::WindowSizeForClient(kClientSize, kWindowStyle, kWindowExStyle, dpi);
  ::SetWindowPos(window_.Get(), nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // The frame may be drawn at another DPI than asked (the system's, on older
  // systems): the client area is what must come out right.
  RECT client;
  ::GetClientRect(window_.Get(), &client);
  // E.g. if the client comes out 2 pixels narrower than asked, the window grows by those 2 pixels.
  size.cx += Scaled(kClientSize.cx, dpi) - client.right;
  size.cy += Scaled(kClientSize.cy, dpi) - client.bottom;
  ::SetWindowPos(window_.Get(), nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // Placed after the final resize, so the controls fit the corrected client area.
  PlaceControls();
  ::InvalidateRect(window_.Get(), nullptr, TRUE);
}

// Sizes both pages to the scaled client and puts every control at its scaled design rectangle.
void TfmLauncher::PlaceControls() {
  for (ControlId page : {kCxTabSheet1, kCxTabSheet2})
    ::SetWindowPos(Control(page), nullptr, 0, 0, Scaled(kClientSize.cx, dpi_), Scaled(kClientSize.cy, dpi_),
                   SWP_NOZORDER | SWP_NOACTIVATE);
  for (const ControlSpec& spec : kLayout) {
    const RECT& at = spec.design;
    ::SetWindowPos(Control(spec.id), nullptr, Scaled(at.left, dpi_), Scaled(at.top, dpi_), Scaled(at.right, dpi_),
                   Scaled(at.bottom, dpi_), SWP_NOZORDER | SWP_NOACTIVATE);
    // Auto-size labels are measured only after placement, because FitLabel reads the label's
    // position.
    if (at.right == 0) FitLabel(spec.id);
  }
  // The list may have changed width, so its columns follow.
  fileList_->FitColumnsToWidth();
}

// Sizes a label to its text in its own font; an empty label gets one line's height and no width.
void TfmLauncher::FitLabel(ControlId id) {
  const HWND label = Control(id);
  const int length = ::GetWindowTextLengthW(label);
  // The buffer holds the terminator too, then the string is cut back to the text's length.
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  ::GetWindowTextW(label, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(length));
  win32::ScreenDc screen;
  const HGDIOBJ old = ::SelectObject(screen.Get(), reinterpret_cast<HFONT>(::SendMessageW(label, WM_GETFONT, 0, 0)));
  RECT extent{0, 0, 0, 0};
  if (text.empty()) {
    TEXTMETRICW metrics;
    ::GetTextMetricsW(screen.Get(), &metrics);
    extent.bottom = metrics.tmHeight;
  } else {
    ::DrawTextW(screen.Get(), text.c_str(), length, &extent, DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS);
    // A text wider than what is left of its page (a refusal's message) breaks
    // into lines inside the group box; the label breaks it at the same width.
    RECT place;
    ::GetWindowRect(label, &place);
    ::MapWindowPoints(nullptr, ::GetParent(label), reinterpret_cast<POINT*>(&place), 2);
    // E.g. at 96 DPI a label at x = 71 may reach 405 - 13 - 71 = 321 pixels before it wraps.
    const int room = Scaled(kClientSize.cx - kLabelMarginRight, dpi_) - place.left;
    if (extent.right > room) {
      // Measured again at the room's width with word breaks, giving the wrapped label's height.
      extent = RECT{0, 0, room, 0};
      ::DrawTextW(screen.Get(), text.c_str(), length, &extent,
                  DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS | DT_WORDBREAK);
    }
  }
  ::SelectObject(screen.Get(), old);
  ::SetWindowPos(label, nullptr, 0, 0, extent.right, extent.bottom, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  ::InvalidateRect(label, nullptr, TRUE);
}

// Sets a control's text, resizes auto-size labels, and repaints the parent behind it.
void TfmLauncher::SetText(ControlId id, const std::string& text) {
  ::SetWindowTextW(Control(id), id == kMemo3 ? WithWindowsLineBreaks(text).c_str() : WideFromUtf8(text).c_str());
  // Only auto-size labels, those with a zero design width, are refitted.
  if (SpecOf(id).design.right == 0) FitLabel(id);
  // A transparent label leaves its old text behind unless its parent repaints.
  RECT area;
  ::GetWindowRect(Control(id), &area);
  ::MapWindowPoints(nullptr, ::GetParent(Control(id)), reinterpret_cast<POINT*>(&area), 2);
  // The repaint reaches to the page's right edge, so a shrinking label's old, longer text is
  // covered too.
  area.right = std::max<LONG>(area.right, Scaled(kClientSize.cx, dpi_));
  ::InvalidateRect(::GetParent(Control(id)), &area, TRUE);
}

// Shows one page, hides the other, and moves the keyboard focus along when it was on the old page.
void TfmLauncher::SelectPage(int page) {
  const HWND focus = ::GetFocus();
  const HWND oldPage = Control(activePage_ == kStartPage ? kCxTabSheet1 : kCxTabSheet2);
  // Checked before the old page is hidden, while the focus is still there.
  const bool focusOnOldPage = focus && ::IsChild(oldPage, focus);
  activePage_ = page;
  ::ShowWindow(Control(page == kStartPage ? kCxTabSheet1 : kCxTabSheet2), SW_SHOW);
  ::ShowWindow(Control(page == kStartPage ? kCxTabSheet2 : kCxTabSheet1), SW_HIDE);
  if (focusOnOldPage) ::SetFocus(ActionButton());
}

// The button that Enter presses and that receives the focus on the current page.
HWND TfmLauncher::ActionButton() const { return Control(activePage_ == kStartPage ? kBtnGotoUpdate : kBtnDown); }

void TfmLauncher::Show() {
  // FormShow runs only on the first Show.
  if (!formShown_) {
    formShown_ = true;
    FormShow();
  }
  // A start page that handed over leaves the window hidden.
  if (handedOver_) return;
  ::ShowWindow(window_.Get(), SW_SHOW);
  ::UpdateWindow(window_.Get());
  ::SetForegroundWindow(window_.Get());
  ::SetFocus(ActionButton());
}

void TfmLauncher::FormShow() {
  SelectPage(kStartPage);
  try {
    // The folder holding the launcher's own executable, used by the startup check, the file list
    // and the pass.
    gsDefaultFolder = system_.OwnExecutablePath().parent_path();
    ApplyStartupOutcome(TakeStartupOutcome(startupCheck_, database_, system_, gsDefaultFolder, releases_));
  } catch (...) {
    // A failure may still bring a start page of its own; the error box follows in every case.
    if (const auto page = StartPageAfterFailure(std::current_exception())) ApplyStartPage(*page);
    ShowErrorBox(CurrentFailureMessage());
  }
}

void TfmLauncher::ApplyStartupOutcome(const StartupOutcome& outcome) {
  startupKind_ = outcome.kind;
  versionRecord_ = outcome.record;
  ApplyStartPage(StartPageFor(outcome));
}

void TfmLauncher::ApplyStartPage(const StartPage& page) {
  const std::pair<ControlId, const std::optional<std::string>&> texts[] = {
      {kMemo3, page.memo3},
      {kLabel1, page.label1},
      {kLabel2, page.label2},
      {kLabel3, page.label3},
      {kLabelServerVersion, page.labelServerVersion},
      {kBtnGotoUpdate, page.gotoUpdateCaption}};
  // Only fields the page provides change their control; the rest keep their texts.
  for (const auto& [id, text] : texts)
    if (text) SetText(id, *text);
  ::EnableWindow(Control(kBtnGotoUpdate), page.gotoUpdateEnabled);
  // A page that hands over starts the main program straight away.
  if (page.handOver) HandOver();
}

void TfmLauncher::btnGotoUpdateClick() {
  try {
    headStart_.reset();  // its plan uses the attachment until it ends
    LoadUpdateFileList();
    // Built from the freshly loaded entries, after the list view shows them.
    headStart_ = std::make_unique<PassHeadStart>(database_, gsDefaultFolder, files_.Entries(), releases_);
    SelectPage(kUpdatePage);
    ::SetFocus(Control(kBtnDown));
  } catch (...) {
    ShowErrorBox(CurrentFailureMessage());
  }
}

void TfmLauncher::LoadUpdateFileList() {
  // Replaces the loaded files, then refills the view from them, which resets focus and sorting.
  files_.Load(ListOfferedFiles(database_, startupKind_, versionRecord_));
  fileList_->Fill(files_);
}

void TfmLauncher::btnDownClick() {
  // Guards against a second pass starting from inside the first, since the pass dispatches
  // messages while it runs.
  if (busy_) return;
  try {
    busy_ = true;
    ::SetCursor(::LoadCursorW(nullptr, IDC_WAIT));
    {
      // The scope ends the progress, the pass and its journal before the completion box appears.
      FileListProgress progress(*this);
      DownloadPass pass(database_, gsDefaultFolder, releases_);
      const JournalledPass journalled(journal_, pass);
      pass.Run(files_.Entries(), progress, headStart_.get());
    }
    ShowCompletionBox(window_.Get());
    // busy_ is cleared before HandOver, so the window reacts again if the handover reports a
    // failure.
    busy_ = false;
    ::SetCursor(::LoadCursorW(nullptr, IDC_ARROW));
    HandOver();
  } catch (...) {
    // Every failure clears busy_ and restores the cursor before the box is shown.
    busy_ = false;
    ::SetCursor(::LoadCursorW(nullptr, IDC_ARROW));
    ShowErrorBox(CurrentFailureMessage());
  }
}

void TfmLauncher::HandOver() {
  // Failures of the handover are reported through the window's error box and journal.
  HandOverToMainProgram(system_, gsDefaultFolder, startToken_,
                        [this](const std::string& failure) { ShowErrorBox(failure); }, journal_);
  handedOver_ = true;
  ::ShowWindow(window_.Get(), SW_HIDE);
  // The optional callback lets the caller react once the window is hidden.
  if (onHandedOver_) onHandedOver_();
}

// Records the failure in the journal, when there is one, before showing it.
void TfmLauncher::ShowErrorBox(const std::string& message) {
  if (journal_) journal_->Failure(message);
  ShowFailureBox(window_.Get(), message);
}

LRESULT CALLBACK TfmLauncher::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Stores the TfmLauncher passed to CreateWindowExW; it is read back on every later message.
  if (message == WM_NCCREATE) {
    auto* created = reinterpret_cast<CREATESTRUCTW*>(lParam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created->lpCreateParams));
  }
  auto* self = reinterpret_cast<TfmLauncher*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  // Messages before the window's handle is stored, or after the destructor clears the pointer, get
  // the default handling.
  if (!self || !self->window_.Get()) return ::DefWindowProcW(window, message, wParam, lParam);
  return self->HandleMessage(message, wParam, lParam);
}

// The pages pass their controls' notifications to the window.
LRESULT CALLBACK TfmLauncher::PageProc(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
  // Forwarding lets HandleMessage see the controls' commands, notifications and colour requests as
  // if they were its own children.
  switch (message) {
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN:
      return ::SendMessageW(::GetParent(page), message, wParam, lParam);
    default:
      return ::DefWindowProcW(page, message, wParam, lParam);
  }
}

LRESULT TfmLauncher::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  const HWND window = window_.Get();
  switch (message) {
    case WM_COMMAND:
      // Clicks are ignored during a pass, and each button acts only while its page is showing.
      if (HIWORD(wParam) == BN_CLICKED && !busy_) {
        if (LOWORD(wParam) == kBtnGotoUpdate && activePage_ == kStartPage) btnGotoUpdateClick();
        if (LOWORD(wParam) == kBtnDown && activePage_ == kUpdatePage) btnDownClick();
      }
      return 0;  // IDCANCEL (Escape) included: the window has no cancel button
    case DM_GETDEFID:
      // IsDialogMessageW asks for the default button; answering with the current page's action
      // button makes Enter press it.
      return MAKELRESULT(GetDlgCtrlID(ActionButton()), DC_HASDEFID);
    case WM_NOTIFY: {
      auto* note = reinterpret_cast<NMHDR*>(lParam);
      // Only the file list's notifications are handled; all others get 0.
      if (fileList_ && note->hwndFrom == Control(kGridAttachFile)) return fileList_->OnNotify(*note);
      return 0;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT: {
      const HDC dc = reinterpret_cast<HDC>(wParam);
      const HWND control = reinterpret_cast<HWND>(lParam);
      // The read-only memo asks for its colours through WM_CTLCOLORSTATIC, so it is singled out to
      // keep a window-coloured background.
      if (control == Control(kMemo3)) {
        ::SetBkColor(dc, ::GetSysColor(COLOR_WINDOW));
        return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
      }
      if (control == Control(kLabel1) || control == Control(kLabel2)) ::SetTextColor(dc, kNavy);
      if (control == Control(kLabel3)) ::SetTextColor(dc, kBlue);
      if (fileList_ && control == Control(kGridAttachFileNavigator)) {
        // The navigator strip belongs to the dark grid.
        ::SetTextColor(dc, kRed);
        ::SetBkColor(dc, RGB(0x1c, 0x1c, 0x1c));
        // The navigator gets the list view's dark brush for its background.
        return reinterpret_cast<LRESULT>(fileList_->NavigatorBrush());
      }
      ::SetBkMode(dc, TRANSPARENT);
      return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_SETCURSOR:
      // Keeps the wait cursor over the window for the whole pass.
      if (busy_) {
        ::SetCursor(::LoadCursorW(nullptr, IDC_WAIT));
        return TRUE;
      }
      break;
    case WM_ACTIVATE:
      if (LOWORD(wParam) == WA_INACTIVE) {
        // The focused control is remembered when the window goes inactive.
        focusBeforeDeactivation_ = ::GetFocus();
      } else {
        // On activation the focus returns there if that control still belongs to the window and is
        // visible, else to the action button.
        const HWND focus = focusBeforeDeactivation_ && ::IsChild(window, focusBeforeDeactivation_) &&
                                   ::IsWindowVisible(focusBeforeDeactivation_)
                               ? focusBeforeDeactivation_
                               : ActionButton();
        ::SetFocus(focus);
      }
      return 0;
    case WM_DPICHANGED: {
      // HIWORD is the new vertical DPI; ApplyDpi sets the size, so only the suggested position is
      // used.
      ApplyDpi(HIWORD(wParam));
      const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
      ::SetWindowPos(window, nullptr, suggested->left, suggested->top, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_CLOSE:
      // The pass runs to its end; otherwise closing ends the program normally.
      if (busy_) return 0;
      ::ShowWindow(window, SW_HIDE);
      ::PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

// Runs until WM_QUIT, or until GetMessageW fails with -1, and returns WM_QUIT's exit code.
int RunMessageLoop(const TfmLauncher& window) {
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    // Dialog handling gives Tab between controls and Enter on the default button; messages it
    // takes are not dispatched again.
    if (::IsDialogMessageW(window.Handle(), &message)) continue;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}

}  // namespace tavrion::launcher
