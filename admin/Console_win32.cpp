// The Windows console, for tavrion-admin. A password typed into a console is
// read as UTF-16 so that it reaches the database as UTF-8 whatever the
// console's code page is.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <shellapi.h>

#include <io.h>

#include <iostream>
#include <memory>
#include <stdexcept>

#include "Console.h"
#include "win32_text.h"

namespace tavrion::admin::console {
namespace {

HANDLE ConsoleHandleOf(std::FILE* stream) {
  const intptr_t handle = ::_get_osfhandle(::_fileno(stream));
  return handle == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(handle);
}

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) == FILE_TYPE_CHAR && ::GetConsoleMode(handle, &mode);
}

// Turns echo off on a console input for as long as it lives.
class EchoOff {
 public:
  explicit EchoOff(HANDLE input) : input_(input) {
    if (!::GetConsoleMode(input_, &saved_)) return;
    active_ = ::SetConsoleMode(input_, (saved_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT) != 0;
  }
  ~EchoOff() {
    if (active_) ::SetConsoleMode(input_, saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  HANDLE input_;
  DWORD saved_ = 0;
  bool active_ = false;
};

// One line typed into the console, without its line end; false when the
// input ends first (Ctrl+Z) or cannot be read.
bool ReadConsoleLine(HANDLE input, std::wstring& line) {
  wchar_t buffer[256];
  for (;;) {
    DWORD read = 0;
    if (!::ReadConsoleW(input, buffer, static_cast<DWORD>(std::size(buffer)), &read, nullptr) || read == 0)
      return false;
    line.append(buffer, read);
    if (const auto end = line.find(L'\n'); end != std::wstring::npos) {
      line.resize(end);
      if (!line.empty() && line.back() == L'\r') line.pop_back();
      return true;
    }
    if (line.find(L'\x1A') != std::wstring::npos) return false;
  }
}

}  // namespace

std::vector<std::string> CommandLineArguments(int, char**) {
  // The narrow argv holds the ANSI code page's rendering, '?' for what it lacks.
  int count = 0;
  const std::unique_ptr<LPWSTR, decltype(&::LocalFree)> wide(::CommandLineToArgvW(::GetCommandLineW(), &count),
                                                              &::LocalFree);
  if (!wide) throw std::runtime_error("Cannot read the command line (error " + std::to_string(::GetLastError()) + ").");
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(sys::win32::Utf8FromWide(wide.get()[i]));
  return arguments;
}

bool IsTerminal(std::FILE* stream) { return IsConsole(ConsoleHandleOf(stream)); }

std::string ReadSecretLine(const std::string& prompt) {
  const HANDLE input = ConsoleHandleOf(stdin);
  if (IsConsole(input)) {
    std::cerr << prompt << std::flush;
    std::wstring line;
    bool ok;
    {
      EchoOff quiet(input);
      ok = ReadConsoleLine(input, line);
    }
    std::cerr << '\n';
    if (!ok) throw std::runtime_error("no password on standard input");
    return sys::win32::Utf8FromWide(line);
  }
  std::string line;
  if (!std::getline(std::cin, line)) throw std::runtime_error("no password on standard input");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace tavrion::admin::console
