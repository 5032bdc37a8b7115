// Driving the native launcher window in-process: its message loop for a
// while, keys through the dialog manager as a user's would go, and a catcher
// that answers message boxes.
#pragma once

#include <chrono>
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
