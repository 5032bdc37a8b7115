// How the Linux process walk reads /proc, split out as pure functions so the
// cases that need another user's processes can be tested without them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The command name the kernel gives a process started from the file at
// `programPath`: its file name, cut to 15 bytes.
std::string CommandNameOf(std::string_view programPath);

// Whether a process whose image is another program (a runner: a script's
// interpreter, Wine) was started from the program file at one of
// `programPaths`: its command name is that file's name as the kernel keeps
// it (cut to 15 bytes), and one of its first three arguments (the runner's
// own name and options come first) is the program's path, absolute or
// relative to the process's `workingFolder` ("" where that cannot be read).
bool StartedThroughRunner(std::string_view command, std::string_view commandLine, std::string_view workingFolder,
                          const std::vector<std::string>& programPaths);

}  // namespace tavrion::sys::procfs
