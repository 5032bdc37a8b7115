// The Windows console, for tavrion-admin. A password typed into a console is
// read as UTF-16 so that it reaches the database as UTF-8 whatever the
// console's code page is.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <shellapi.h>

#include <io.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <utility>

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

// The length of `text` without a UTF-8 sequence cut off at its end.
std::size_t WithoutCutSequence(std::string_view text) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? text.size() - back : text.size();
  }
  return text.size();
}

// A stream's buffer that writes its UTF-8 to a console as UTF-16. A sequence
// cut at the buffer's end waits for its rest.
class ConsoleBuffer final : public std::streambuf {
 public:
  explicit ConsoleBuffer(HANDLE console) : console_(console) { setp(buffer_, buffer_ + sizeof buffer_); }
  ~ConsoleBuffer() override { Flush(); }
  ConsoleBuffer(const ConsoleBuffer&) = delete;
  ConsoleBuffer& operator=(const ConsoleBuffer&) = delete;

 protected:
  int_type overflow(int_type c) override {
    if (!Flush()) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }
  int sync() override { return Flush() ? 0 : -1; }

 private:
  bool Flush() {
    const std::string_view pending(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    const std::size_t whole = WithoutCutSequence(pending);
    const std::wstring wide = sys::win32::WideFromUtf8(pending.substr(0, whole));
    bool ok = true;
    for (std::size_t done = 0; done < wide.size() && ok;) {
      DWORD written = 0;
      ok = ::WriteConsoleW(console_, wide.data() + done,
                           static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192)), &written, nullptr) &&
           written > 0;
      done += written;
    }
    const std::size_t rest = pending.size() - whole;
    std::memmove(buffer_, pending.data() + whole, rest);
    setp(buffer_, buffer_ + sizeof buffer_);
    pbump(static_cast<int>(rest));
    return ok;
  }

  HANDLE console_;
  char buffer_[4096];
};

}  // namespace

// The streams' own buffers are put back before these end.
struct Utf8Console::Impl {
  struct Redirected {
    std::ostream* stream;
    std::streambuf* original;
    std::unique_ptr<ConsoleBuffer> buffer;
  };
  std::vector<Redirected> streams;
};

Utf8Console::Utf8Console() : impl_(std::make_unique<Impl>()) {
  const std::pair<std::ostream*, std::FILE*> streams[] = {{&std::cout, stdout}, {&std::cerr, stderr}};
  for (const auto& [stream, file] : streams) {
    const HANDLE handle = ConsoleHandleOf(file);
    if (!IsConsole(handle)) continue;
    stream->flush();
    auto buffer = std::make_unique<ConsoleBuffer>(handle);
    std::streambuf* original = stream->rdbuf(buffer.get());
    impl_->streams.push_back({stream, original, std::move(buffer)});
  }
}

Utf8Console::~Utf8Console() {
  for (Impl::Redirected& redirected : impl_->streams) {
    redirected.stream->flush();
    redirected.stream->rdbuf(redirected.original);
  }
}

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
