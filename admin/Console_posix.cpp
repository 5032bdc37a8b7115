/*
 * Reads and writes the admin tool's console on POSIX systems: arguments pass through as they are
 * and Utf8Console does nothing, since a terminal takes UTF-8 as it is. ReadSecretLine prompts on
 * standard error and holds an EchoOff only while it reads a line from a terminal.
 */
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>

#include "Console.h"

namespace tavrion::admin::console {

std::vector<std::string> CommandLineArguments(int argc, char** argv) { return {argv + 1, argv + argc}; }

// A terminal here takes UTF-8 as it is.
struct Utf8Console::Impl {};
Utf8Console::Utf8Console() = default;
Utf8Console::~Utf8Console() = default;

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

namespace {

// Turns echo off on a terminal for as long as it lives.
class EchoOff {
 public:
  EchoOff() {
    // When the terminal's settings cannot be read, echo stays on and the destructor restores
    // nothing.
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

}  // namespace

std::string ReadSecretLine(const std::string& prompt) {
  std::string line;
  bool ok;
  if (IsTerminal(stdin)) {
    std::cerr << prompt << std::flush;
    EchoOff quiet;
    ok = static_cast<bool>(std::getline(std::cin, line));
    // The typed line end was not echoed, so the next output starts on a fresh line.
    std::cerr << '\n';
  } else {
    ok = static_cast<bool>(std::getline(std::cin, line));
  }
  if (!ok) throw std::runtime_error("no password on standard input");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace tavrion::admin::console
