// The process walk against real Windows processes: copies of the helper
// program under names of each test's own, so that tests can run side by side.
#include <gtest/gtest.h>

#include "WindowsTestSupport.h"  // windows.h before the other Windows headers
// clang-format off
#include <sddl.h>
#include <tlhelp32.h>
// clang-format on

#include <algorithm>

#include "system.h"

namespace tavrion::sys {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::CopyHelper;
using test::TempFolder;
using test::UniqueName;

// Raises only the ASCII letters a to z, so the bytes of a UTF-8 letter such as é pass through
// unchanged; "tvr-kill1.exe" becomes "TVR-KILL1.EXE". The tests use it to query with another case
// than the file was given.
std::string AsciiUpper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The process ids of a fresh snapshot, in the system's order.
std::vector<ProcessId> SnapshotOrder() {
  // Returns an empty list when no snapshot can be taken.
  std::vector<ProcessId> ids;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  PROCESSENTRY32W entry{};
  // The entry's size must be set before Process32FirstW reads into it.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
    ids.push_back(entry.th32ProcessID);
  ::CloseHandle(snapshot);
  return ids;
}

TEST(ProcessNameMatches, WindowsPathsMatchByLastComponentOrWholeName) {
  const struct {
    const char* reported;
    const char* name;
    bool matches;
  } cases[] = {
      {"C:\\Program Files\\Quellix\\Quellix.exe", "quellix.exe", true},
      {"C:\\Program Files\\Quellix\\Quellix.exe", "QUELLIX.EXE", true},
      {"C:/Program Files/Quellix/quellix.exe", "Quellix.exe", true},
      {"C:\\Apps\\quellix.exe", "c:\\APPS\\QUELLIX.EXE", true},
      {"C:\\Apps\\quellix.exe", "Apps\\quellix.exe", false},
      {"C:\\quellix.exe\\tavrion.exe", "quellix.exe", false},
      {"C:\\Apps\\quellix.exe.old", "quellix.exe", false},
      {"C:\\Apps\\\xC3\xA9t\xC3\xA9.exe", "\xC3\xA9T\xC3\xA9.EXE", true},   // été.exe / éTé.EXE: é stays
      {"C:\\Apps\\\xC3\xA9t\xC3\xA9.exe", "\xC3\x89T\xC3\x89.EXE", false},  // ÉTÉ.EXE is another name
  };
  // The table pins the rule: only ASCII letters fold, and both separators split a path. A bare
  // name is compared with the last component, and a name with a path with the whole reported path.
  // A partial path such as "Apps\quellix.exe" matches neither, and a name must match to its end,
  // so "quellix.exe.old" fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reported) + " / " + c.name);
    EXPECT_EQ(ProcessNameMatches(c.reported, c.name), c.matches);
  }
}

TEST(ProcessWalk, FindsByImageNameWithTheCaseRule) {
  TempFolder folder;
  const std::string id = UniqueName("");
  const struct {
    std::string fileName;
    std::string query;
    bool found;
  } cases[] = {
      {"tvr-quellix" + id + ".exe", "tvr-quellix" + id + ".exe", true},
      {"tvr-quellix" + id + "-b.exe", "TVR-QUELLIX" + id + "-B.EXE", true},
      {"tvr-\xC3\xA9" + id + ".exe", "TVR-\xC3\xA9" + id + ".EXE", true},            // é left as it is
      {"tvr-\xC3\xA9" + id + "-c.exe", "TVR-\xC3\x89" + id + "-C.EXE", false},       // É is no case variant here
      {"tvr-quellix" + id + "-d.exe", "tvr-quellix" + id + "-d", false},            // the whole name, or nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileName + " / " + c.query);
    // Each case starts its own copy under its own file name, so a case finds at most its own child
    // and 0 otherwise.
    const fs::path program = CopyHelper(folder / c.fileName);
    ChildProcess child(program, "sleep");
    EXPECT_EQ(FindProcessByName(c.query), c.found ? child.Pid() : 0u);
  }
}

TEST(ProcessWalk, KillEndsEveryProcessOfTheNameAndNoOther) {
  TempFolder folder;
  const std::string name = UniqueName("tvr-kill") + ".exe";
  const fs::path program = CopyHelper(folder / name);
  // The same name in another folder is the same name.
  fs::create_directory(folder / "elsewhere");
  // A copy in another folder shares the file name; the "x" copy differs by one leading letter and
  // must be left running.
  const fs::path sameNameElsewhere = CopyHelper(folder / "elsewhere" / name);
  const fs::path other = CopyHelper(folder / ("x" + name));

  ChildProcess first(program, "sleep");
  ChildProcess second(sameNameElsewhere, "sleep");
  ChildProcess third(program, "sleep");
  ChildProcess bystander(other, "sleep");

  const ProcessId found = FindProcessByName(name);
  EXPECT_TRUE(found == first.Pid() || found == second.Pid() || found == third.Pid()) << found;
  // Querying in upper case shows that every copy is matched without regard to ASCII case,
  // including the one from the other folder.
  EXPECT_TRUE(KillProcessByName(AsciiUpper(name)));
  for (ChildProcess* child : {&first, &second, &third}) EXPECT_EQ(child->ExitCode(), 0u) << "pid " << child->Pid();
  EXPECT_EQ(FindProcessByName(name), 0u);
  EXPECT_FALSE(bystander.HasEnded());

  // Once every match has ended, a second call finds none and reports false.
  EXPECT_FALSE(KillProcessByName(name)) << "nothing left to end";
}

// The main program is ended by its image's full path, compared as Windows
// compares names: a copy of the same name started from another folder goes on.
TEST(ProcessWalk, ByImageFindsAndEndsOnlyTheProgramOfThatFolder) {
  TempFolder folder;
  const std::string name = UniqueName("tvr-image") + ".exe";
  fs::create_directory(folder / "program");
  fs::create_directory(folder / "elsewhere");
  const fs::path program = CopyHelper(folder / "program" / name);
  const fs::path elsewhere = CopyHelper(folder / "elsewhere" / name);

  // Only the other folder's copy runs at first, so looking up the program folder's image finds
  // nothing and ends nothing.
  ChildProcess other(elsewhere, "sleep");
  EXPECT_EQ(FindProcessByImage(program), 0u);
  EXPECT_FALSE(KillProcessByImage(program));
  ChildProcess running(program, "sleep");
  EXPECT_EQ(FindProcessByImage(program), running.Pid());
  // The folder and file name differ only in ASCII case from the started path, yet they still name
  // the same image.
  EXPECT_TRUE(KillProcessByImage(folder / "PROGRAM" / AsciiUpper(name)));
  EXPECT_EQ(running.ExitCode(), 0u);
  EXPECT_EQ(FindProcessByImage(program), 0u);
  EXPECT_FALSE(other.HasEnded()) << "the other folder's program was ended";
}

// A security descriptor for a process object that refuses terminate access to everyone.
class TerminateDenied {
 public:
  // The deny entry stands before the allow entry, so it is checked first. A failed conversion
  // leaves descriptor_ null, which the test checks before use.
  TerminateDenied() {
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(D;;0x0001;;;WD)(A;;GA;;;WD)", SDDL_REVISION_1,
                                                           &descriptor_, nullptr);
  }
  // Frees the buffer the conversion allocated; copying is deleted so it is freed exactly once.
  ~TerminateDenied() { ::LocalFree(descriptor_); }
  TerminateDenied(const TerminateDenied&) = delete;
  TerminateDenied& operator=(const TerminateDenied&) = delete;
  PSECURITY_DESCRIPTOR get() const { return descriptor_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

TEST(ProcessWalk, ProcessThatCannotBeOpenedIsPassedOver) {
  TempFolder folder;
  const std::string name = UniqueName("tvr-guarded") + ".exe";
  const fs::path program = CopyHelper(folder / name);
  const TerminateDenied denied;
  ASSERT_NE(denied.get(), nullptr);

  ChildProcess guarded(program, "sleep", denied.get());
  // If terminate access can be opened all the same, the guarded child cannot show the rule, so the
  // test is skipped.
  const HANDLE probe = ::OpenProcess(PROCESS_TERMINATE, FALSE, guarded.Pid());
  if (probe != nullptr) {
    ::CloseHandle(probe);
    GTEST_SKIP() << "this system grants terminate access in spite of the process's security descriptor";
  }
  ChildProcess open(program, "sleep");

  KillProcessByName(name);  // its result is the last match's, whichever that was
  EXPECT_EQ(open.ExitCode(), 0u);
  // The walk passes over the process it could not open and still ends the one it could; a later
  // lookup by name still finds the guarded one.
  EXPECT_FALSE(guarded.HasEnded());
  EXPECT_EQ(FindProcessByName(name), guarded.Pid());
}

TEST(ProcessWalk, OwnProcessEndsTheWalkWhereItStands) {
  TempFolder folder;
  const std::string name = UniqueName("tvr-self") + ".exe";
  const fs::path program = CopyHelper(folder / name);

  ChildProcess first(program, "sleep");
  ChildProcess killer(program, "kill-own-name");
  ChildProcess last(program, "sleep");
  // The order is taken before the go signal, while all three children still run, so each child's
  // place in the walk is known.
  const std::vector<ProcessId> order = SnapshotOrder();
  const auto position = [&](ProcessId pid) { return std::find(order.begin(), order.end(), pid) - order.begin(); };
  // Creating the go signal file sets the killer off to end every process of its own name.
  test::WriteWholeFile(test::GoSignalOf(program), "");

  EXPECT_EQ(killer.ExitCode(), 0u) << "ended by its own walk, with exit code 0";
  for (ChildProcess* other : {&first, &last}) {
    // A sibling that the walk reaches before the killer is ended; one after it survives, because
    // the walk stops when it ends its own process.
    if (position(other->Pid()) < position(killer.Pid())) {
      EXPECT_EQ(other->ExitCode(), 0u) << "pid " << other->Pid() << " comes before " << killer.Pid();
    } else {
      EXPECT_FALSE(other->HasEnded()) << "pid " << other->Pid() << " comes after " << killer.Pid();
    }
  }
}

TEST(OwnExecutablePath, IsTheRunningTestProgram) {
  const fs::path own = OwnExecutablePath();
  EXPECT_TRUE(own.is_absolute());
  // equivalent compares file identity, so case or separator differences between the two paths do
  // not matter.
  EXPECT_TRUE(fs::equivalent(own, TAVRION_SYSTEM_TESTS_PROGRAM)) << test::Utf8(own);
}

}  // namespace
}  // namespace tavrion::sys
