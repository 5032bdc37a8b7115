// How the Linux process walk reads /proc, split out as pure functions so the
// cases that need another user's processes can be tested without them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrion::sys::procfs {

struct StatFields {
  std::string command;  // the kernel's command name (comm), at most 15 bytes
  char state = '?';     // 'R', 'S', 'Z', ...
};

// The command name and state from the text of /proc/PID/stat. The command
// name may itself hold spaces and parentheses, so it runs from the first '('
// to the last ')'.
std::optional<StatFields> ParseStat(std::string_view statText);

// A process that has ended and only waits to be reaped: it has no executable
// any more and cannot be ended again.
bool IsEnded(const StatFields& stat);

// The executable name a process is matched by: the target of /proc/PID/exe
// where that link can be read (with the kernel's " (deleted)" mark already
// removed); otherwise argv[0] from /proc/PID/cmdline, which is not cut short
// like the command name; otherwise the command name.
std::string ExecutableName(const std::optional<std::string>& executableLink, std::string_view commandLine,
                           std::string_view command);

}  // namespace tavrion::sys::procfs
