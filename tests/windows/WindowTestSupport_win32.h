// Driving the native launcher window in-process: its message loop for a
// while, keys through the dialog manager as a user's would go, and a catcher
// that answers message boxes.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "UfmLauncher.h"
#include "WindowsTestSupport.h"

namespace tavrion::test {

// Runs the window's message loop for `duration`, or until `done` holds.
inline void RunMessages(HWND window, std::chrono::milliseconds duration, const std::function<bool()>& done = {}) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (::IsDialogMessageW(window, &message)) continue;
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    if (done && done()) return;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

// A key pressed on the control that has the keyboard focus, as the keyboard
// would deliver it, and read by the loop.
inline void PressKey(HWND window, WPARAM key) {
  const HWND target = ::GetFocus() ? ::GetFocus() : window;
  ::PostMessageW(target, WM_KEYDOWN, key, 1);
  ::PostMessageW(target, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001u));
  RunMessages(window, std::chrono::milliseconds(50));
}

inline std::string TextOf(HWND control) {
  const int length = ::GetWindowTextLengthW(control);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  ::GetWindowTextW(control, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(length));
  return Utf8(text);
}

inline std::string ListText(HWND list, int item, int column) {
  wchar_t buffer[1024] = {};
  ListView_GetItemText(list, item, column, buffer, 1024);
  return Utf8(std::wstring(buffer));
}

// A control's client area as the control paints it (WM_PRINTCLIENT, custom
// drawing included), as 0xRRGGBB pixels.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t At(int x, int y) const { return pixels.at(static_cast<std::size_t>(y * width + x)); }
};

// A top-down 32-bit memory picture to draw into; its handles go with it.
class MemoryCanvas {
 public:
  MemoryCanvas(int width, int height) : width_(width), height_(height) {
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = width;
    format.bmiHeader.biHeight = -height;  // top-down
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    screen_ = ::GetDC(nullptr);
    dc_ = ::CreateCompatibleDC(screen_);
    bitmap_ = ::CreateDIBSection(screen_, &format, DIB_RGB_COLORS, &bits_, nullptr, 0);
    oldBitmap_ = ::SelectObject(dc_, bitmap_);
  }
  ~MemoryCanvas() {
    ::SelectObject(dc_, oldBitmap_);
    ::DeleteObject(bitmap_);
    ::DeleteDC(dc_);
    ::ReleaseDC(nullptr, screen_);
  }
  MemoryCanvas(const MemoryCanvas&) = delete;
  MemoryCanvas& operator=(const MemoryCanvas&) = delete;

  HDC Dc() const { return dc_; }
  // What was drawn, as 0xRRGGBB pixels.
  Picture Taken() const {
    ::GdiFlush();
    Picture picture{width_, height_, {}};
    const auto* first = static_cast<const std::uint32_t*>(bits_);
    picture.pixels.assign(first, first + width_ * height_);
    for (auto& pixel : picture.pixels) pixel &= 0xFFFFFF;
    return picture;
  }

 private:
  int width_, height_;
  HDC screen_ = nullptr;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ oldBitmap_ = nullptr;
  void* bits_ = nullptr;
};

inline Picture PictureOf(HWND control) {
  RECT client;
  ::GetClientRect(control, &client);
  const MemoryCanvas canvas(client.right, client.bottom);
  ::SendMessageW(control, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(canvas.Dc()), PRF_CLIENT | PRF_ERASEBKGND);
  return canvas.Taken();
}

// How far a picture's pixels are from its top-left one (the background): the ink of its text.
inline long long InkOf(const Picture& picture) {
  const std::uint32_t background = picture.pixels.empty() ? 0 : picture.pixels[0];
  long long ink = 0;
  for (std::uint32_t pixel : picture.pixels)
    for (int shift : {0, 8, 16})
      ink += std::abs(static_cast<int>((pixel >> shift) & 0xFF) - static_cast<int>((background >> shift) & 0xFF));
  return ink;
}

// The same text drawn in a memory picture of the control's size with `font`, on the same background.
inline Picture PictureOfText(HWND control, HFONT font, std::uint32_t background) {
  RECT area;
  ::GetClientRect(control, &area);
  const MemoryCanvas canvas(area.right, area.bottom);
  const HDC dc = canvas.Dc();
  const COLORREF fill = RGB((background >> 16) & 0xFF, (background >> 8) & 0xFF, background & 0xFF);
  const HBRUSH brush = ::CreateSolidBrush(fill);
  ::FillRect(dc, &area, brush);
  ::DeleteObject(brush);
  const HGDIOBJ oldFont = ::SelectObject(dc, font);
  ::SetBkMode(dc, TRANSPARENT);
  ::SetTextColor(dc, RGB(0, 0, 128));
  const std::wstring text = Wide(TextOf(control));
  ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &area, DT_LEFT | DT_NOPREFIX);
  Picture picture = canvas.Taken();
  ::SelectObject(dc, oldFont);
  return picture;
}

struct CaughtBox {
  std::string title;
  std::string text;
  bool icon = false;
};

// Answers every message box of this thread with OK while it lives, recording
// what it showed. The boxes run their own loops; a thread timer reaches them.
class MessageBoxCatcher {
 public:
  explicit MessageBoxCatcher(std::function<void(const CaughtBox&)> onCaught = {}) : onCaught_(std::move(onCaught)) {
    current_ = this;
    timer_ = ::SetTimer(nullptr, 0, 20, &Tick);
  }
  ~MessageBoxCatcher() {
    ::KillTimer(nullptr, timer_);
    current_ = nullptr;
  }
  MessageBoxCatcher(const MessageBoxCatcher&) = delete;
  MessageBoxCatcher& operator=(const MessageBoxCatcher&) = delete;

  std::vector<CaughtBox> boxes;

 private:
  static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
    if (current_) ::EnumThreadWindows(::GetCurrentThreadId(), &Answer, 0);
  }

  static BOOL CALLBACK Answer(HWND window, LPARAM) {
    wchar_t className[32] = {};
    ::GetClassNameW(window, className, 32);
    if (std::wstring(className) != L"#32770" || !::IsWindowVisible(window) || window == current_->answered_)
      return TRUE;
    current_->answered_ = window;
    const HWND icon = ::GetDlgItem(window, 0x0440);  // the box's icon control
    const bool hasIcon = icon && ::IsWindowVisible(icon) && ::SendMessageW(icon, STM_GETICON, 0, 0) != 0;
    const CaughtBox caught{TextOf(window), TextOf(::GetDlgItem(window, 0xFFFF)), hasIcon};
    current_->boxes.push_back(caught);
    if (current_->onCaught_) current_->onCaught_(caught);
    ::EndDialog(window, IDOK);
    return TRUE;
  }

  static inline MessageBoxCatcher* current_ = nullptr;
  UINT_PTR timer_ = 0;
  HWND answered_ = nullptr;
  std::function<void(const CaughtBox&)> onCaught_;
};

}  // namespace tavrion::test
