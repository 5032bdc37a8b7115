// Per-monitor DPI: the window lays itself out from its monitor's DPI. The
// calls exist from Windows 10 on; older systems get the system DPI.
#pragma once

#include "Win32Handles.h"

namespace tavrion::win32 {

inline constexpr unsigned kDesignDpi = 96;

// Asks for per-monitor awareness (v2 where the system has it) when the
// manifest has not already given it, as for the test programs.
void DeclarePerMonitorDpiAwareness();

unsigned DpiOfWindow(HWND window);

// A length of the 96-DPI design at `dpi`.
inline int Scaled(int length, unsigned dpi) { return ::MulDiv(length, static_cast<int>(dpi), kDesignDpi); }

// The outer size of a window whose client area is `client` at `dpi`.
SIZE WindowSizeForClient(SIZE client, DWORD style, DWORD exStyle, unsigned dpi);

}  // namespace tavrion::win32
