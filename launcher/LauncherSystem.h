// The operating-system services the launcher's decisions use. The default
// forwards to system/; tests replace only what would end the test process.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "system.h"

namespace tavrion::launcher {

inline constexpr char kMainProgramFileName[] = "Quellix.exe";
inline constexpr char kMainProgramProcessName[] = "quellix.exe";

class LauncherSystem {
 public:
  virtual ~LauncherSystem() = default;
  virtual std::filesystem::path OwnExecutablePath() { return sys::OwnExecutablePath(); }
  virtual std::string GetFileVersionText(const std::filesystem::path& file) {
    return sys::GetFileVersionText(file);
  }
  virtual sys::ProcessId FindProcessByName(std::string_view name) { return sys::FindProcessByName(name); }
  virtual bool KillProcessByName(std::string_view name) { return sys::KillProcessByName(name); }
  virtual void StartProgram(const std::filesystem::path& program, const std::string& argument) {
    sys::StartProgram(program, argument);
  }
  virtual void EndOwnProcess() { sys::TerminateOwnProcess(); }
};

}  // namespace tavrion::launcher
