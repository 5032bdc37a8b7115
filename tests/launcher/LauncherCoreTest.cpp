// What both windows show, from the core: the list's texts and the pacing of
// a long download.
#include <gtest/gtest.h>

#include <chrono>

#include "FileList.h"
#include "ProgressPacer.h"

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

}  // namespace
}  // namespace tavrion::launcher
