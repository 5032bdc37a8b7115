// The launcher's operating-system layer for tests of a window: real, except
// for what would end the test process.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "LauncherSystem.h"

namespace tavrion::test {

// The real operating-system layer, except that
// - the launcher's own executable is a name in the test's folder, and ending
//   its own process would end the test, so that end is only recorded;
// - the main program's processes are looked up and ended under a name of this
//   test's own, so that tests running in parallel never end each other's.
class TestSystem : public launcher::LauncherSystem {
 public:
  TestSystem(std::filesystem::path ownExecutable, std::string mainProgramProcessName)
      : ownExecutable_(std::move(ownExecutable)), mainProgramProcessName_(std::move(mainProgramProcessName)) {}

  std::filesystem::path OwnExecutablePath() override { return ownExecutable_; }

  sys::ProcessId FindProcessByName(std::string_view name) override {
    events.push_back("find " + std::string(name));
    return LauncherSystem::FindProcessByName(ProcessName(name));
  }

  bool KillProcessByName(std::string_view name) override {
    events.push_back("kill " + std::string(name));
    return LauncherSystem::KillProcessByName(ProcessName(name));
  }

  // Here the launcher would have ended.
  void EndOwnProcess() override { events.push_back("end own process"); }

  void StartProgram(const std::filesystem::path& program, const std::string& argument) override {
    events.push_back("start " + program.filename().string());
    LauncherSystem::StartProgram(program, argument);
  }

  std::string OwnName() const { return ownExecutable_.filename().string(); }

  std::vector<std::string> events;

 private:
  std::string ProcessName(std::string_view name) const {
    return name == launcher::kMainProgramProcessName ? mainProgramProcessName_ : std::string(name);
  }

  std::filesystem::path ownExecutable_;
  std::string mainProgramProcessName_;
};

}  // namespace tavrion::test
