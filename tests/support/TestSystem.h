// The launcher's operating-system layer for tests of a window: real, except
// for what would end the test process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "LauncherSystem.h"

namespace tavrion::test {

// The real operating-system layer, except that the launcher's own executable
// is a name in the test's folder, and ending its own process would end the
// test, so that end is only recorded. The main program's processes are
// looked up and ended by their image, the test folder's own file, so tests
// running side by side never end each other's.
class TestSystem : public launcher::LauncherSystem {
 public:
  explicit TestSystem(std::filesystem::path ownExecutable) : ownExecutable_(std::move(ownExecutable)) {}

  std::filesystem::path OwnExecutablePath() override { return ownExecutable_; }

  sys::ProcessId FindProcessByImage(const std::filesystem::path& program) override {
    events.push_back("find " + program.filename().string());
    return LauncherSystem::FindProcessByImage(program);
  }

  bool KillProcessByImage(const std::filesystem::path& program) override {
    events.push_back("kill " + program.filename().string());
    return LauncherSystem::KillProcessByImage(program);
  }

  // Here the launcher would have ended.
  void EndOwnProcess() override { events.push_back("end own process"); }

  void StartProgram(const std::filesystem::path& program, const std::string& argument,
                    const std::function<void()>& started) override {
    events.push_back("start " + program.filename().string());
    LauncherSystem::StartProgram(program, argument, started);
  }

  std::string OwnName() const { return ownExecutable_.filename().string(); }

  std::vector<std::string> events;

 private:
  std::filesystem::path ownExecutable_;
};

}  // namespace tavrion::test
