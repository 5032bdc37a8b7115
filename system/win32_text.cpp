/*
 * Converts text between the UTF-16 the Win32 API takes and the UTF-8 used elsewhere, and turns a
 * Win32 error code into its system message as UTF-8. Both conversions measure the result first,
 * then fill a string of exactly that size.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "win32_text.h"

namespace tavrion::sys::win32 {

std::string Utf8FromWide(std::wstring_view wide) {
  if (wide.empty()) return {};
  // The first call passes no buffer, so it returns the byte count; giving an explicit input length
  // means no terminator is needed or produced.
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length, nullptr,
                        nullptr);
  return text;
}

std::wstring WideFromUtf8(std::string_view text) {
  if (text.empty()) return {};
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string SystemMessage(unsigned long code, std::wstring_view file) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // When the system has no text for the code, length is zero and the reason becomes, for code 193,
  // "Error 193".
  std::wstring reason = length ? std::wstring(text, length) : L"Error " + std::to_wstring(code);
  if (text) ::LocalFree(text);
  // IGNORE_INSERTS leaves "%1" in the text; only its first occurrence is replaced by `file`, which
  // may be empty.
  if (const auto insert = reason.find(L"%1"); insert != std::wstring::npos) reason.replace(insert, 2, file);
  // Trailing CR, LF and spaces are trimmed so the message fits on one line.
  while (!reason.empty() && (reason.back() == L'\n' || reason.back() == L'\r' || reason.back() == L' '))
    reason.pop_back();
  return Utf8FromWide(reason);
}

}  // namespace tavrion::sys::win32
