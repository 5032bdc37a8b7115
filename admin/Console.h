// The terminal, for tavrion-admin: one implementation per platform.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tavrion::admin::console {

// The program's arguments (without its name) as UTF-8, whatever the system's
// code page: on Windows read as UTF-16 from the command line, so that a name
// outside the ANSI code page arrives whole.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// For as long as it lives, text written to std::cout and std::cerr (UTF-8)
// reaches a console whole: on Windows it is written to a console as UTF-16,
// which the console's code page would otherwise garble. A file or pipe gets
// the UTF-8 bytes as they are.
class Utf8Console {
 public:
  Utf8Console();
  ~Utf8Console();
  Utf8Console(const Utf8Console&) = delete;
  Utf8Console& operator=(const Utf8Console&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether `stream` is a terminal (and not a file or pipe).
bool IsTerminal(std::FILE* stream);

// Reads one line from standard input without its line end. On a terminal it
// prompts on standard error and does not echo what is typed. Throws
// std::runtime_error when standard input ends before a line.
std::string ReadSecretLine(const std::string& prompt);

}  // namespace tavrion::admin::console
