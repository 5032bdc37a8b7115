// The process walk against real child processes, each test under executable
// names of its own so that tests can run side by side.
#include <fcntl.h>

#include <gtest/gtest.h>

#include "ProcFs.h"
#include "TestSupport.h"
#include "system.h"

namespace tavrion::sys {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::CopyHelper;
using test::TempFolder;
using test::UniqueName;

TEST(ProcessNameMatches, ComparesLastComponentOrWholeNameUpperCasingAsciiOnly) {
  struct Case {
    const char* reported;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"/opt/app/quellix.exe", "quellix.exe", true},
      {"/opt/app/Quellix.EXE", "QUELLIX.exe", true},
      {"quellix.exe", "QUELLIX.EXE", true},
      {"/opt/app/quellix.exe", "/OPT/APP/QUELLIX.EXE", true},
      {"/opt/app/quellix.exe", "app/quellix.exe", false},
      {"/opt/app/quellix.exe.old", "quellix.exe", false},
      {"/opt/app/quellix", "quellix.exe", false},
      {"/opt/quellix.exe/tavrion", "quellix.exe", false},
      {"/opt/app/\xC3\xA4pfel", "\xC3\xA4PFEL", true},          // "äpfel" against "äPFEL": only a-z change
      {"/opt/app/\xC3\xA4pfel", "\xC3\x84PFEL", false},         // "ÄPFEL" is another name
      {"/opt/app/stra\xC3\x9F" "e", "STRASSE", false},          // no case folding beyond ASCII
      {"/opt/app/\xC4\xB1nfo", "INFO", false},                 // dotless i stays itself
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reported) + " / " + c.name);
    EXPECT_EQ(ProcessNameMatches(c.reported, c.name), c.matches);
  }
}

TEST(ProcFs, StatGivesCommandNameBetweenFirstAndLastParenthesis) {
  struct Case {
    std::string text;
    std::optional<std::string> command;
    char state;
  };
  const Case cases[] = {
      {"4242 (quellix.exe) S 1 4242 4242 0 -1", "quellix.exe", 'S'},
      {"17 (a) b) (c) Z 1 2 3", "a) b) (c", 'Z'},
      {"99 (with space) R 1", "with space", 'R'},
      {"99 () X 1", "", 'X'},
      {"no parentheses here", std::nullopt, '?'},
      {"1 )wrong( S", std::nullopt, '?'},
      {"1 (cut off)", std::nullopt, '?'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto stat = procfs::ParseStat(c.text);
    ASSERT_EQ(stat.has_value(), c.command.has_value());
    if (!stat) continue;
    EXPECT_EQ(stat->command, *c.command);
    EXPECT_EQ(stat->state, c.state);
  }
  EXPECT_TRUE(procfs::IsEnded({"x", 'Z'}));
  EXPECT_FALSE(procfs::IsEnded({"x", 'S'}));
}

TEST(ProcFs, NameFallsBackFromExecutableToArgvZeroToCommandName) {
  using namespace std::string_literals;
  EXPECT_EQ(procfs::ExecutableName("/opt/app/quellix.exe"s, "ignored\0"s, "ignored"), "/opt/app/quellix.exe");
  // Another user's process: its link cannot be read, its command line can, and is not cut at 15 bytes.
  EXPECT_EQ(procfs::ExecutableName(std::nullopt, "/opt/app/a-rather-long-program-name\0--flag\0"s,
                                   "a-rather-long-p"),
            "/opt/app/a-rather-long-program-name");
  EXPECT_EQ(procfs::ExecutableName(std::nullopt, ""s, "kthreadd"), "kthreadd");
  EXPECT_EQ(procfs::ExecutableName(std::nullopt, "\0"s, "quellix.exe"), "quellix.exe");
}

TEST(ProcFs, ARunnerCountsWhenItsCommandNameAndAnArgumentNameTheProgram) {
  using namespace std::string_literals;
  const std::vector<std::string> program{"/opt/app/Quellix.exe", "/srv/app/Quellix.exe"};
  struct Case {
    const char* what;
    std::string command;
    std::string commandLine;
    std::string workingFolder;
    bool startedFromTheProgram;
  };
  const Case cases[] = {
      {"Wine: the program's path as argv[0]", "Quellix.exe", "/opt/app/Quellix.exe\0"s, "/", true},
      {"a script under its interpreter", "Quellix.exe", "/bin/sh\0/opt/app/Quellix.exe\0--stay\0"s, "/", true},
      {"an interpreter with an option", "Quellix.exe", "/usr/bin/env\0sh\0/srv/app/Quellix.exe\0"s, "/", true},
      {"a path relative to its working folder", "Quellix.exe", "/bin/sh\0./Quellix.exe\0"s, "/opt/app", true},
      {"the path fourth", "Quellix.exe", "/bin/sh\0-e\0-u\0/opt/app/Quellix.exe\0"s, "/", false},
      {"the same name in another folder", "Quellix.exe", "/bin/sh\0/home/test/Quellix.exe\0"s, "/", false},
      {"another program given the path", "less", "less\0/opt/app/Quellix.exe\0"s, "/", false},
      {"a relative path, working folder unknown", "Quellix.exe", "/bin/sh\0Quellix.exe\0"s, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(procfs::StartedThroughRunner(c.command, c.commandLine, c.workingFolder, program),
              c.startedFromTheProgram);
  }
  // The kernel keeps 15 bytes of a longer name.
  const std::vector<std::string> longName{"/opt/app/a-rather-long-program.exe"};
  EXPECT_TRUE(procfs::StartedThroughRunner("a-rather-long-p", "/bin/sh\0/opt/app/a-rather-long-program.exe\0"s, "/",
                                           longName));
}

// The main program is ended by its image: a copy of the same name started
// from another folder (a test installation beside the real one) goes on.
TEST(ProcessWalk, ByImageFindsAndEndsOnlyTheProgramOfThatFolder) {
  TempFolder folder;
  // A name of this test's own (other tests end processes by name), short
  // enough to be the kernel's command name whole.
  const std::string name = UniqueName("tvi");
  ASSERT_LE(name.size(), 15u);
  fs::create_directory(folder / "program");
  fs::create_directory(folder / "elsewhere");
  const fs::path program = CopyHelper(folder / "program" / name);
  const fs::path elsewhere = CopyHelper(folder / "elsewhere" / name);
  // A script of the same file name, run by its interpreter.
  const fs::path script = folder / "program" / "script" / name;
  fs::create_directory(script.parent_path());
  test::WriteWholeFile(script, "#!/bin/sh\nwhile :; do sleep 0.1; done\n");
  fs::permissions(script, fs::perms::owner_all);

  ChildProcess other(elsewhere, {"sleep"});
  EXPECT_EQ(FindProcessByImage(program), 0u);
  EXPECT_FALSE(KillProcessByImage(program));
  {
    ChildProcess running(program, {"sleep"});
    EXPECT_EQ(FindProcessByImage(program), static_cast<ProcessId>(running.Pid()));
    // Replaced by an update while it runs: the process still runs that program.
    CopyHelper(folder / "program" / (name + ".new"));
    fs::rename(folder / "program" / (name + ".new"), program);
    EXPECT_TRUE(KillProcessByImage(folder / "program" / "." / name));
    EXPECT_TRUE(running.KilledBySigkill());
  }
  {
    ChildProcess runByInterpreter(script, {});
    // The spawn returns while the kernel is still setting up the
    // interpreter's arguments; the process runs the script once they are there.
    const std::string commandLine = "/proc/" + std::to_string(runByInterpreter.Pid()) + "/cmdline";
    for (int wait = 0; wait < 500 && test::ReadWholeFile(commandLine).empty(); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(FindProcessByImage(script), static_cast<ProcessId>(runByInterpreter.Pid()));
    EXPECT_TRUE(KillProcessByImage(script));
    EXPECT_TRUE(runByInterpreter.KilledBySigkill());
  }
  EXPECT_FALSE(other.HasEnded()) << "the other folder's program was ended";
}

TEST(ProcessWalk, FindsBySimpleAndFullNameWithTheCaseRule) {
  TempFolder folder;
  struct Case {
    std::string fileName;
    std::string query;  // with %s for the unique part
    bool found;
  };
  const std::string id = UniqueName("");
  const Case cases[] = {
      {"tvr-proc" + id + ".exe", "tvr-proc" + id + ".exe", true},
      {"tvr-proc" + id + "-b.exe", "TVR-PROC" + id + "-B.EXE", true},
      {"tvr-\xC3\xA4" + id, "TVR-\xC3\xA4" + id, true},    // the ä itself left as it is
      {"tvr-\xC3\xA4" + id + "-c", "TVR-\xC3\x84" + id + "-C", false},  // Ä is no case variant here
      {"tvr-proc" + id + "-d", "tvr-proc" + id, false},
      // A file whose real name ends as the kernel's mark for a removed one.
      {"tvr-proc" + id + " (deleted)", "tvr-proc" + id + " (deleted)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileName + " / " + c.query);
    const fs::path program = CopyHelper(folder / c.fileName);
    ChildProcess child(program, {"sleep"});
    EXPECT_EQ(FindProcessByName(c.query), c.found ? static_cast<ProcessId>(child.Pid()) : 0u);
    if (c.found) {
      EXPECT_EQ(FindProcessByName(program.string()), static_cast<ProcessId>(child.Pid()));
    }
  }
}

TEST(ProcessWalk, KillEndsEveryProcessOfTheNameAndNoOther) {
  TempFolder folder;
  // At most 15 bytes, so that even the kernel's command name of an ended process would match.
  const std::string name = UniqueName("tvk");
  ASSERT_LE(name.size(), 15u);
  const fs::path program = CopyHelper(folder / name);
  // The same name in another folder is the same name.
  fs::create_directory(folder / "elsewhere");
  const fs::path sameNameElsewhere = CopyHelper(folder / "elsewhere" / name);
  const fs::path other = CopyHelper(folder / (name + "x"));

  ChildProcess first(program, {"sleep"});
  ChildProcess second(sameNameElsewhere, {"sleep"});
  ChildProcess third(program, {"sleep"});
  ChildProcess bystander(other, {"sleep"});

  EXPECT_EQ(FindProcessByName(name), static_cast<ProcessId>(std::min({first.Pid(), second.Pid(), third.Pid()})));
  EXPECT_TRUE(KillProcessByName(name));
  for (ChildProcess* child : {&first, &second, &third}) {
    // Ended but not yet reaped: a process that only waits to be reaped no longer counts.
    child->WaitUntilEnded();
  }
  EXPECT_EQ(FindProcessByName(name), 0u);
  EXPECT_TRUE(first.KilledBySigkill());
  EXPECT_TRUE(second.KilledBySigkill());
  EXPECT_TRUE(third.KilledBySigkill());
  EXPECT_FALSE(bystander.HasEnded());

  EXPECT_FALSE(KillProcessByName(name));
  EXPECT_EQ(FindProcessByName(UniqueName("tvr-nothing")), 0u);
}

TEST(ProcessWalk, ProcessWhoseExecutableWasReplacedOrRemovedIsStillFound) {
  TempFolder folder;
  for (const bool replaced : {true, false}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    const std::string name = UniqueName("tvr-proc");
    const fs::path program = CopyHelper(folder / name);
    ChildProcess running(program, {"sleep"});
    if (replaced) {
      // As an update does it: the new file is renamed over the old one.
      CopyHelper(folder / (name + ".new"));
      fs::rename(folder / (name + ".new"), program);
    } else {
      fs::remove(program);
    }
    EXPECT_EQ(FindProcessByName(name), static_cast<ProcessId>(running.Pid()));
    EXPECT_EQ(FindProcessByName(program.string()), static_cast<ProcessId>(running.Pid()));
    EXPECT_TRUE(KillProcessByName(name));
    EXPECT_TRUE(running.KilledBySigkill());
  }
}

TEST(ProcessWalk, OwnProcessEndsTheWalkWhereItStands) {
  TempFolder folder;
  const std::string name = UniqueName("tvr-proc");
  const fs::path program = CopyHelper(folder / name);
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);

  ChildProcess before(program, {"sleep"});
  ChildProcess killer(program, {"kill-own-name"}, {.stdinFd = go[0]});
  ChildProcess after(program, {"sleep"});
  ::close(go[0]);
  ASSERT_EQ(::write(go[1], "!", 1), 1);
  ::close(go[1]);

  EXPECT_TRUE(killer.KilledBySigkill());
  // Process ids are normally handed out rising; where they wrapped, the order is the walk's all the same.
  for (ChildProcess* other : {&before, &after}) {
    if (other->Pid() < killer.Pid()) {
      EXPECT_TRUE(other->KilledBySigkill()) << "pid " << other->Pid() << " comes before " << killer.Pid();
    } else {
      EXPECT_FALSE(other->HasEnded()) << "pid " << other->Pid() << " comes after " << killer.Pid();
    }
  }
}

TEST(OwnExecutablePath, IsTheRunningTestProgram) {
  const fs::path own = OwnExecutablePath();
  EXPECT_TRUE(own.is_absolute());
  EXPECT_TRUE(fs::equivalent(own, "/proc/self/exe"));
}

}  // namespace
}  // namespace tavrion::sys
