// The terminal, for tavrion-admin: one implementation per platform.
#pragma once

#include <cstdio>
#include <string>

namespace tavrion::admin::console {

// Whether `stream` is a terminal (and not a file or pipe).
bool IsTerminal(std::FILE* stream);

// Reads one line from standard input without its line end. On a terminal it
// prompts on standard error and does not echo what is typed. Throws
// std::runtime_error when standard input ends before a line.
std::string ReadSecretLine(const std::string& prompt);

}  // namespace tavrion::admin::console
