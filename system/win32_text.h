// Text at the Win32 API's edge: the API speaks UTF-16, the rest of the
// launcher UTF-8. Windows only.
#pragma once

#include <string>
#include <string_view>

namespace tavrion::sys::win32 {

std::string Utf8FromWide(std::wstring_view wide);
std::wstring WideFromUtf8(std::string_view text);

// The system's own text for an error code, in the user's language, without
// its line break, with `file` in place of its "%1" ("%1 is not a valid Win32
// application.").
std::string SystemMessage(unsigned long code, std::wstring_view file = {});

}  // namespace tavrion::sys::win32
