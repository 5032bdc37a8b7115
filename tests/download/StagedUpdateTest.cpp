// All-or-nothing replacement: a failure or a kill at any point leaves one whole version.
#include "StagedUpdate.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DownloadTestSupport.h"
#include "FolderLock.h"

namespace tavrion::launcher {
namespace {

using test::FolderSnapshot;
using test::Snapshot;
using test::TempFolder;
using test::WriteWholeFile;

const FolderSnapshot kOld{{"Quellix.exe", "old program"}, {"data.bin", "old data"}, {"keep.txt", "untouched"}};
const FolderSnapshot kNewFiles{{"Quellix.exe", "new program, longer than before"},
                               {"data.bin", std::string(600000, 'n')},  // ten write chunks
                               {"extra.dat", "a file the old version did not have"},
                               {"notes 한글.txt", "이름에 공백과 한글"}};

FolderSnapshot Expected(bool updated) {
  FolderSnapshot expected = kOld;
  if (updated)
    for (const auto& [name, content] : kNewFiles) expected[name] = content;
  return expected;
}

void Populate(const std::filesystem::path& folder) {
  for (const auto& [name, content] : kOld) WriteWholeFile(folder / name, content);
}

void StageAll(StagedUpdate& update, const std::function<void()>& afterChunk = {}) {
  for (const auto& [name, content] : kNewFiles) {
    auto file = update.Stage(name);
    for (std::size_t at = 0; at < content.size(); at += 65536) {
      const auto chunk = std::string_view(content).substr(at, 65536);
      file.Write(std::as_bytes(std::span(chunk.data(), chunk.size())));
      if (afterChunk) afterChunk();
    }
    file.Sync();
    file.Close();
    update.Staged(file);
  }
}

TEST(StagedUpdate, ReplacesAndAddsFilesAndLeavesNothingBehind) {
  TempFolder folder;
  Populate(folder.Path());
  {
    StagedUpdate update(folder.Path());
    StageAll(update);
    update.Apply();
  }
  EXPECT_EQ(Snapshot(folder.Path()), Expected(true));
}

TEST(StagedUpdate, UnappliedStagingFilesAreRemoved) {
  TempFolder folder;
  Populate(folder.Path());
  {
    StagedUpdate update(folder.Path());
    StageAll(update);
  }
  EXPECT_EQ(Snapshot(folder.Path()), Expected(false));
}

// Names Windows takes for one file (any case, over all of Unicode) are one
// file here too: the later one wins.
TEST(StagedUpdate, LaterFileOfTheSameNameWins) {
  const std::pair<std::string, std::string> sameNames[] = {
      {"twice.txt", "twice.txt"}, {"Readme.txt", "README.TXT"}, {"É.txt", "é.txt"}, {"Ω.txt", "ω.txt"}};
  for (const auto& [first, second] : sameNames) {
    SCOPED_TRACE(first + " / " + second);
    TempFolder folder;
    StagedUpdate update(folder.Path());
    for (const auto& [name, content] : {std::pair{first, std::string("first")}, std::pair{second, std::string("second")}}) {
      auto file = update.Stage(name);
      file.Write(std::as_bytes(std::span(content.data(), content.size())));
      file.Close();
      update.Staged(file);
    }
    update.Apply();
    EXPECT_EQ(Snapshot(folder.Path()), (FolderSnapshot{{second, "second"}}));
  }
  EXPECT_NE(sys::FileNameKey("a.txt"), sys::FileNameKey("b.txt"));
  EXPECT_NE(sys::FileNameKey("ss.txt"), sys::FileNameKey("ß.txt")) << "no full case folding: Windows has none";
}

// A move that fails after earlier files were already moved (here the third
// staging file vanishes under the apply): those must come back.
TEST(StagedUpdate, FailedMovePutsEveryOldFileBack) {
  TempFolder folder;
  Populate(folder.Path());
  const FolderSnapshot before = Snapshot(folder.Path());
  {
    StagedUpdate update(folder.Path());
    StageAll(update);
    int steps = 0;
    update.OnStep([&] {
      if (++steps != 5) return;  // the journal, then two moves for each of the first two files
      for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        if (entry.path().filename().string().ends_with("-2.new")) std::filesystem::remove(entry.path());
    });
    EXPECT_THROW(update.Apply(), sys::SystemError);
  }
  EXPECT_EQ(Snapshot(folder.Path()), before);
}

TEST(StagedUpdate, AFolderInTheWayIsNotReplaced) {
  TempFolder folder;
  Populate(folder.Path());
  std::filesystem::create_directories(folder.Path() / "extra.dat" / "inside");
  const FolderSnapshot before = Snapshot(folder.Path());
  {
    StagedUpdate update(folder.Path());
    StageAll(update);
    try {
      update.Apply();
      ADD_FAILURE() << "a folder was replaced";
    } catch (const sys::SystemError& error) {
      EXPECT_NE(std::string(error.what()).find("extra.dat"), std::string::npos) << error.what();
    }
  }
  EXPECT_EQ(Snapshot(folder.Path()), before);
}

TEST(StagedUpdate, UnreadableJournalLeavesEverythingAlone) {
  TempFolder folder;
  Populate(folder.Path());
  WriteWholeFile(folder.Path() / StagedUpdate::kJournalName, "not a journal");
  WriteWholeFile(folder.Path() / ".tavrion-0-0.new", "staged");
  const FolderSnapshot before = Snapshot(folder.Path());
  StagedUpdate::Recover(folder.Path());
  EXPECT_EQ(Snapshot(folder.Path()), before);
}

// An interrupted update that cannot be finished or undone (here the target's
// name is taken by a folder that is not empty, which no user can replace)
// keeps the folder refused, with a message saying what and why.
TEST(StagedUpdate, UnfinishableRecoverySaysWhichFolderWhyAndWhatToDo) {
  TempFolder folder;
  std::filesystem::create_directory(folder.Path() / "data.bin");
  WriteWholeFile(folder.Path() / "data.bin" / "inside", "x");
  WriteWholeFile(folder.Path() / ".tavrion-1-0.new", "new data");
  WriteWholeFile(folder.Path() / ".tavrion-1-0.old", "old data");
  WriteWholeFile(folder.Path() / StagedUpdate::kJournalName,
                 "tavrion-update 1\nstate apply\nentry 1 .tavrion-1-0.new .tavrion-1-0.old data.bin\n");
  const FolderSnapshot before = Snapshot(folder.Path());
  for (int start = 1; start <= 2; ++start) {
    try {
      StagedUpdate::Recover(folder.Path());
      FAIL() << "recovered";
    } catch (const InterruptedUpdate& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find("\"" + folder.Path().string() + "\""), std::string::npos) << message;
      EXPECT_NE(message.find("was interrupted"), std::string::npos) << message;
      EXPECT_NE(message.find("data.bin"), std::string::npos) << message;
      EXPECT_EQ(message.find(".tavrion-"), std::string::npos) << message;
      EXPECT_NE(message.find("as a user who can write to this folder"), std::string::npos) << message;
    }
    EXPECT_EQ(Snapshot(folder.Path()), before) << "the record of the interrupted update is kept";
  }
  EXPECT_THROW(StagedUpdate::RequireNoInterruptedUpdate(folder.Path(), "Permission denied."), InterruptedUpdate);
}

// What `body` returns when run in a child process as a user other than the
// owner of the test's files: as root, the user nobody; otherwise this user,
// whom the files' permissions then shut out as well.
std::string AsAnotherUser(const std::function<std::string()>& body) {
  int answer[2];
  if (pipe(answer) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(answer[0]);
    std::string text;
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      text = "cannot become nobody";
    else
      text = body();
    (void)!write(answer[1], text.data(), text.size());
    _exit(0);
  }
  close(answer[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(answer[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(answer[0]);
  waitpid(child, nullptr, 0);
  return text;
}

// A folder the user cannot write, holding the journal of an interrupted
// update and no lock file: the interrupted update is reported, for the
// reason that the folder could not be locked, in whole sentences.
TEST(StagedUpdate, AnInterruptedUpdateInAFolderThatCannotBeLockedIsReported) {
  TempFolder parent;
  const std::filesystem::path folder = parent.Path() / "program";
  std::filesystem::create_directory(folder);
  Populate(folder);
  WriteWholeFile(folder / StagedUpdate::kJournalName,
                 "tavrion-update 1\nstate apply\nentry 1 .tavrion-1-0.new .tavrion-1-0.old data.bin\n");
  using std::filesystem::perms;
  std::filesystem::permissions(parent.Path(), perms::owner_all | perms::others_read | perms::others_exec);
  std::filesystem::permissions(folder, perms::owner_read | perms::owner_exec | perms::others_read | perms::others_exec);
  const std::string message = AsAnotherUser([&] {
    const ProgramFolderLock lock = LockProgramFolder(folder, std::chrono::milliseconds(0));
    if (lock.held) return std::string("locked");
    try {
      StagedUpdate::RequireNoInterruptedUpdate(folder, lock.whyNotLockable);
      return std::string("not reported");
    } catch (const InterruptedUpdate& interrupted) {
      return std::string(interrupted.what());
    }
  });
  std::filesystem::permissions(folder, perms::owner_all);
  EXPECT_NE(message.find("The last update of the program in \"" + folder.string() +
                         "\" was interrupted and cannot be finished: Cannot lock the file \"" +
                         (folder / kFolderLockName).string() +
                         "\". Permission denied. The program cannot start until it is."),
            std::string::npos)
      << message;
}

// Backups an apply could not remove (on Windows, a program still running from
// its old file) are removed by the next start; stale staging files too.
TEST(StagedUpdate, RecoveryRemovesLeftoverBackupsAndStagingFiles) {
  TempFolder folder;
  Populate(folder.Path());
  WriteWholeFile(folder.Path() / ".tavrion-2-0.old", "the old program, still running");
  WriteWholeFile(folder.Path() / ".tavrion-2-1.new", "staged, never applied");
  StagedUpdate::Recover(folder.Path());
  EXPECT_EQ(Snapshot(folder.Path()), kOld);
  StagedUpdate::RequireNoInterruptedUpdate(folder.Path(), "unused");
}

// Runs staging and apply in a child that kills itself at the given point;
// returns whether the child got that far (false: it finished first).
bool KilledAt(const std::filesystem::path& folder, int killPoint) {
  const pid_t child = fork();
  if (child == 0) {
    int reached = 0;
    auto point = [&] {
      if (reached++ == killPoint) raise(SIGKILL);
    };
    StagedUpdate update(folder);
    update.OnStep(point);
    StageAll(update, point);
    update.Apply();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(StagedUpdate, KilledAtAnyPointTheNextStartHasOneWholeVersion) {
  int killPoints = 0;
  for (int point = 0;; ++point) {
    TempFolder folder;
    Populate(folder.Path());
    const bool killed = KilledAt(folder.Path(), point);
    StagedUpdate::Recover(folder.Path());
    const FolderSnapshot after = Snapshot(folder.Path());
    EXPECT_TRUE(after == Expected(false) || after == Expected(true)) << "kill point " << point;
    if (!killed) {
      EXPECT_EQ(after, Expected(true));
      break;
    }
    ++killPoints;
  }
  EXPECT_GE(killPoints, 20);  // staging chunks plus every step of the apply
}

}  // namespace
}  // namespace tavrion::launcher
