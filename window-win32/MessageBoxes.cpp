/*
 * Thin wrappers over MessageBoxW: each converts its UTF-8 text and caption to UTF-16, adds MB_OK,
 * and picks the owner, caption and icon of one kind of box.
 */
#include "MessageBoxes.h"

#include "ErrorText.h"
#include "StartPage.h"
#include "win32_text.h"

namespace tavrion::launcher {
namespace {

using sys::win32::WideFromUtf8;

// The caption is a UTF-8 string like the text and is converted the same way.
void Show(HWND owner, const std::string& text, const char* caption, UINT style) {
  ::MessageBoxW(owner, WideFromUtf8(text).c_str(), WideFromUtf8(caption).c_str(), style | MB_OK);
}

}  // namespace

void ShowFailureBox(HWND owner, const std::string& message) {
  Show(owner, WithClosingPeriod(message), kApplicationTitle, MB_ICONSTOP);
}

void ShowApplicationErrorBox(const std::string& text) { Show(nullptr, text, "Application Error", MB_ICONSTOP | MB_TASKMODAL); }

void ShowCompletionBox(HWND owner) { Show(owner, kCompletionMessage, kApplicationTitle, 0); }

}  // namespace tavrion::launcher
