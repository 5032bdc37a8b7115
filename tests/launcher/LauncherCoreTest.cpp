// What both windows show, from the core: the list's texts and the pacing of
// a long download; what a start may do without the folder's lock; the
// hand-over's order.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "EventLog.h"
#include "FileList.h"
#include "FolderLock.h"
#include "LauncherSystem.h"
#include "ProgressPacer.h"
#include "StartupCheck.h"
#include "TempFolder.h"
#include "WholeFile.h"

namespace tavrion::launcher {
namespace {

using namespace std::chrono_literals;

TEST(FileListTexts, NavigatorCountsTheFocusedRowFromOneOrReadsZeroOfZero) {
  const struct {
    int focused, count;
    const char* text;
  } cases[] = {{-1, 0, "0 / 0"}, {0, 0, "0 / 0"}, {-1, 3, "0 / 0"}, {0, 3, "1 / 3"}, {2, 3, "3 / 3"}, {3, 3, "0 / 0"}};
  for (const auto& c : cases) EXPECT_EQ(NavigatorText(c.focused, c.count), c.text) << c.focused << "/" << c.count;
}

TEST(FileListTexts, ProgressShowsOnlyWhileDownloadingAndGoesWithTheNextState) {
  EXPECT_EQ(StateText(1, 42), "다운중... 42%");
  EXPECT_EQ(StateText(1), "다운중...");
  EXPECT_EQ(StateText(2, 42), "완료");
  EXPECT_EQ(StateText(7, 42), "");
  EXPECT_EQ(StateText(2, std::nullopt, true), "완료 (변경 없음)");
  EXPECT_EQ(StateText(0, std::nullopt, true), "대기");

  FileList files;
  files.Load({{5, "a.dat"}, {9, "b.dat"}});
  files.SetState(0, UpdateFileState::Downloading);
  files.SetPercent(0, 42);
  EXPECT_EQ(files.StateTextOf(0), "다운중... 42%");
  files.SetState(0, UpdateFileState::Done);
  files.SetState(0, UpdateFileState::Downloading);  // a second pass starts the row afresh
  EXPECT_EQ(files.StateTextOf(0), "다운중...");
  EXPECT_EQ(files.StateTextOf(1), "대기");
  EXPECT_EQ(files.Entries().at(1).id, 9);
}

TEST(ProgressPacer, MessagesAtMostEveryIntervalPercentOnlyForASlowFileAndOnlyWhenItChanges) {
  const auto t0 = ProgressPacer::Clock::time_point{} + 1h;
  ProgressPacer pacer(t0);
  EXPECT_FALSE(pacer.MessagesDue(t0 + 10ms));
  EXPECT_TRUE(pacer.MessagesDue(t0 + 50ms));
  EXPECT_FALSE(pacer.MessagesDue(t0 + 99ms));
  EXPECT_TRUE(pacer.MessagesDue(t0 + 100ms));

  pacer.FileStarted(t0);
  EXPECT_EQ(pacer.PercentDue(10, 100, t0 + 500ms), std::nullopt) << "a quick file shows no share";
  EXPECT_EQ(pacer.PercentDue(42, 100, t0 + 501ms), 42);
  EXPECT_EQ(pacer.PercentDue(42, 100, t0 + 600ms), std::nullopt) << "unchanged";
  EXPECT_EQ(pacer.PercentDue(100, 100, t0 + 700ms), 100);
  EXPECT_EQ(pacer.PercentDue(0, 0, t0 + 800ms), std::nullopt) << "an empty file has no share";

  pacer.FileStarted(t0 + 1s);
  EXPECT_EQ(pacer.PercentDue(99, 100, t0 + 1200ms), std::nullopt) << "the next file starts its own half second";
  EXPECT_EQ(pacer.PercentDue(100, 100, t0 + 1600ms), 100);
}

// A launcher that cannot take the folder's lock (here its path is a folder)
// may still hand over, which writes nothing, but never goes on to an offer,
// which would download into the folder: it says which file and why instead.
TEST(FolderLock, WithoutTheLockOnlyTheHandOverGoesOn) {
  const test::TempFolder folder("tavrion-lock");
  const std::filesystem::path lockFile = folder.Path() / kFolderLockName;
  std::filesystem::create_directory(lockFile);
  const ProgramFolderLock lock = LockProgramFolder(folder.Path(), 0ms);
  ASSERT_FALSE(lock.held);
  EXPECT_FALSE(lock.otherLauncherShown);

  const auto outcome = [](StartupOutcome::Kind kind) {
    StartupOutcome result;
    result.kind = kind;
    return StartupCheckResult(result);
  };
  using Kind = StartupOutcome::Kind;
  for (const Kind offer : {Kind::UpdateOffer, Kind::InstallOffer}) {
    try {
      RequireLockForOffer(lock, outcome(offer), folder.Path());
      ADD_FAILURE() << "an offer without the lock";
    } catch (const FolderNotLockable& refusal) {
      const std::string message = refusal.what();
      EXPECT_NE(message.find("The program in \"" + folder.Path().string() + "\" cannot be updated"),
                std::string::npos)
          << message;
      EXPECT_NE(message.find("Cannot lock the file \"" + lockFile.string() + "\". It is a folder, not a file. "),
                std::string::npos)
          << message;
    }
  }
  // Nothing that follows these writes to the folder.
  for (const StartupCheckResult& check :
       {outcome(Kind::HandOver), outcome(Kind::NothingToInstall),
        StartupCheckResult(std::make_exception_ptr(std::runtime_error("the server did not answer"))),
        StartupCheckResult()})
    EXPECT_NO_THROW(RequireLockForOffer(lock, check, folder.Path()));

  std::filesystem::remove(lockFile);
  const ProgramFolderLock held = LockProgramFolder(folder.Path(), 0ms);
  ASSERT_TRUE(held.held);
  EXPECT_NO_THROW(RequireLockForOffer(held, outcome(Kind::UpdateOffer), folder.Path()));
}

// Another launcher holds the lock: after the wait, the box says that one is
// open for the folder, whether it is updating or sits on its start page.
TEST(FolderLock, ABusyFolderSaysAnotherLauncherIsOpen) {
  const test::TempFolder folder("tavrion-lock");
  const auto other = sys::FileLock::TryAcquire(folder.Path() / kFolderLockName);
  ASSERT_TRUE(other);
  try {
    LockProgramFolder(folder.Path(), 200ms);
    ADD_FAILURE() << "locked twice";
  } catch (const FolderBusy& busy) {
    EXPECT_EQ(std::string(busy.what()), "Another launcher is open for the program in \"" + folder.Path().string() +
                                            "\". Close it, or wait until it has finished, then start the program "
                                            "again.");
  }
}

// The hand-over ends the launcher as soon as the main program runs, before
// the start gives back what it took (on Windows the shell's COM apartment,
// whose teardown cost more than the start); a failed start is reported, then
// the launcher ends. Either way it ends once.
TEST(HandOverToMainProgram, EndsAsSoonAsTheProgramRunsOrAfterReportingAFailedStart) {
  class RecordingSystem : public LauncherSystem {
   public:
    explicit RecordingSystem(bool startFails) : startFails_(startFails) {}
    void StartProgram(const std::filesystem::path& program, const std::string& argument,
                      const std::function<void()>& started) override {
      events.push_back("start " + program.filename().string() + " " + argument);
      if (startFails_) throw std::runtime_error("Cannot start \"Quellix.exe\": no such file.");
      if (started) started();
      events.push_back("start cleaned up");
    }
    void EndOwnProcess() override { events.push_back("end"); }
    std::vector<std::string> events;

   private:
    bool startFails_;
  };
  struct Case {
    bool startFails;
    std::vector<std::string> events;
  };
  for (const Case& c : {Case{false, {"start Quellix.exe @TAVRION@", "end", "start cleaned up"}},
                        Case{true, {"start Quellix.exe @TAVRION@", "report Cannot start \"Quellix.exe\": no such file.",
                                    "end"}}}) {
    RecordingSystem system(c.startFails);
    HandOverToMainProgram(system, "/programs/quellix", "@TAVRION@",
                          [&](const std::string& failure) { system.events.push_back("report " + failure); });
    EXPECT_EQ(system.events, c.events);
  }
}

// The log moves aside when the next line would take it past its bound,
// keeping one older file; every line arrives whole.
TEST(EventLog, RotatesAtItsBoundKeepingOneOlderFile) {
  const test::TempFolder logs("tavrion-logs");
  constexpr std::uintmax_t kBound = 1000;
  fleet::EventLog log(logs.Path() / "tavrion", "/opt/Quellix", kBound);
  const std::string line(99, 'x');  // 100 bytes with its line break
  for (int i = 0; i < 25; ++i) EXPECT_TRUE(log.Append(line.substr(0, 95) + std::to_string(1000 + i)));
  // 25 lines of 100 bytes: two files of 10 moved aside, the last 5 in the log.
  const auto size = [](const std::filesystem::path& file) { return std::filesystem::file_size(file); };
  EXPECT_EQ(size(log.File()), 500u);
  EXPECT_EQ(size(log.OlderFile()), 1000u);
  EXPECT_EQ(test::ReadWholeFile(log.File()).substr(95, 4), "1020");
  EXPECT_EQ(test::ReadWholeFile(log.OlderFile()).substr(95, 4), "1010");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(logs.Path() / "tavrion"),
                          std::filesystem::directory_iterator()),
            2);
}

// One file per program folder, named so that a user can find it; a log that
// cannot be written costs nothing but the line.
TEST(EventLog, OneFilePerFolderAndAnUnwritablePlaceFailsNothing) {
  const auto name = fleet::EventLog::FileNameFor;
  EXPECT_TRUE(name("/opt/Quellix").starts_with("Quellix-")) << name("/opt/Quellix");
  EXPECT_NE(name("/opt/Quellix"), name("/srv/Quellix"));
  EXPECT_EQ(name("/opt/Quellix"), name("/opt/Quellix"));
  EXPECT_TRUE(name("/opt/퀠릭스 프로그램").starts_with("_")) << name("/opt/퀠릭스 프로그램");
  EXPECT_LE(name("/opt/" + std::string(300, 'q')).size(), 32u + 22u);

  const test::TempFolder logs("tavrion-logs");
  test::WriteWholeFile(logs.Path() / "not-a-folder", "");
  fleet::EventLog log(logs.Path() / "not-a-folder", "/opt/Quellix");
  EXPECT_FALSE(log.Append("a line"));
}

}  // namespace
}  // namespace tavrion::launcher
