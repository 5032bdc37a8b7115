// The operating-system services the launcher's decisions use. The default
// forwards to system/; tests replace only what would end the test process.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "system.h"

namespace tavrion::launcher {

inline constexpr char kMainProgramFileName[] = "Quellix.exe";

class LauncherSystem {
 public:
  virtual ~LauncherSystem() = default;
  virtual std::filesystem::path OwnExecutablePath() { return sys::OwnExecutablePath(); }
  virtual std::string GetFileVersionText(const std::filesystem::path& file) {
    return sys::GetFileVersionText(file);
  }
  // Processes running the program file `program`, not those of its name elsewhere.
  virtual sys::ProcessId FindProcessByImage(const std::filesystem::path& program) {
    return sys::FindProcessByImage(program);
  }
  virtual bool KillProcessByImage(const std::filesystem::path& program) { return sys::KillProcessByImage(program); }
  // `started` runs as soon as the program runs (see sys::StartProgram).
  virtual void StartProgram(const std::filesystem::path& program, const std::string& argument,
                            const std::function<void()>& started = {}) {
    sys::StartProgram(program, argument, started);
  }
  virtual void EndOwnProcess() { sys::TerminateOwnProcess(); }
};

}  // namespace tavrion::launcher
