// Runs a program as a child process and collects what it leaves: its output,
// its exit status and its peak memory.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tavrion::test {

struct ChildResult {
  int exitCode = -1;  // -1 when ended by a signal
  std::string out;
  std::string err;
  long peakRssKiB = 0;  // the child's maximum resident set size
};

// Runs `argv` (argv[0] a path) with the environment plus `extraEnvironment`,
// feeding `input` to its standard input.
ChildResult RunChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extraEnvironment = {},
                     const std::string& input = "");

// Runs `argv` on a pseudo-terminal (standard output is a terminal); returns
// what it wrote there.
ChildResult RunChildOnTerminal(const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& extraEnvironment = {});

}  // namespace tavrion::test
