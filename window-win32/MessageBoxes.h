// The launcher's message boxes, captioned with the application title "Tavrion".
#pragma once

#include <string>

#include "Win32Handles.h"

namespace tavrion::launcher {

// The stop box of a failed action, its message closed with a period where due.
void ShowFailureBox(HWND owner, const std::string& message);

// The last-resort box of a failure before the window exists: no owner,
// captioned "Application Error".
void ShowApplicationErrorBox(const std::string& text);

// "파일 업데이트 완료!" without icon.
void ShowCompletionBox(HWND owner);

}  // namespace tavrion::launcher
