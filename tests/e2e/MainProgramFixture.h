// Test fixtures around the main program: temporary folders, copies of the
// fake main program carrying a file version, and what a started copy recorded.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TempFolder.h"
#include "WholeFile.h"

extern char** environ;

namespace tavrion::test {

// A name no other test process uses at the same time, for files and processes.
inline std::string UniqueName(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

// Runs a program and waits; returns its exit status, throws when it cannot start.
inline int RunAndWait(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + arguments.front());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

// The 52-byte fixed file version record (VS_FIXEDFILEINFO, little-endian).
inline std::string FixedFileVersionRecord(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
  const std::uint32_t ms = (std::uint32_t{a} << 16) | b;
  const std::uint32_t ls = (std::uint32_t{c} << 16) | d;
  const std::array<std::uint32_t, 13> fields{0xFEEF04BD, 0x00010000, ms, ls, ms, ls, 0x3F, 0, 0x00040004, 1, 0, 0, 0};
  std::string record;
  for (std::uint32_t field : fields) {
    for (int byte = 0; byte < 4; ++byte) record.push_back(static_cast<char>((field >> (8 * byte)) & 0xFF));
  }
  return record;
}

// Copies the fake main program to `target`; with a version "a.b.c.d" the copy
// carries it in its ".fileversion" section, as a Linux main program does.
inline void PlaceFakeMainProgram(const std::filesystem::path& fakeMainProgram, const std::filesystem::path& target,
                                 const std::optional<std::string>& version) {
  if (!version) {
    std::filesystem::copy_file(fakeMainProgram, target, std::filesystem::copy_options::overwrite_existing);
    return;
  }
  unsigned part[4] = {};
  if (std::sscanf(version->c_str(), "%u.%u.%u.%u", &part[0], &part[1], &part[2], &part[3]) != 4) {
    throw std::invalid_argument("not a version a.b.c.d: " + *version);
  }
  const auto record = target.string() + ".fileversion";
  {
    std::ofstream out(record, std::ios::binary);
    out << FixedFileVersionRecord(static_cast<std::uint16_t>(part[0]), static_cast<std::uint16_t>(part[1]),
                                  static_cast<std::uint16_t>(part[2]), static_cast<std::uint16_t>(part[3]));
  }
  const int status = RunAndWait({"objcopy", "--add-section", ".fileversion=" + record, "--set-section-flags",
                                 ".fileversion=noload,readonly", fakeMainProgram.string(), target.string()});
  std::filesystem::remove(record);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("objcopy failed for " + *version);
}

// The arguments a started copy of the fake main program recorded, once it has;
// nothing when it has not started within `patience`.
inline std::optional<std::vector<std::string>> RecordedArguments(
    const std::filesystem::path& program, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  const auto record = program.string() + ".args";
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    std::ifstream in(record);
    if (in) {
      std::vector<std::string> arguments;
      for (std::string line; std::getline(in, line);) arguments.push_back(line);
      return arguments;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tavrion::test
