// The call watchdog on its own, with an abort that only records what happened.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "CallWatchdog.h"

namespace tavrion::updatedb {
namespace {

using namespace std::chrono_literals;

// An abort that takes a while, as closing a connection does.
struct RecordedAborts {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  void operator()() {
    ++started;
    std::this_thread::sleep_for(100ms);
    ++finished;
  }
};

TEST(CallWatchdogTest, AnAbortUnderWayEndsBeforeTheWatchDoesAndNeverComesLater) {
  RecordedAborts aborts;
  CallWatchdog dog(20ms, [&] { aborts(); });
  CallWatchdog::Watch watch(dog);
  while (aborts.started == 0) std::this_thread::sleep_for(1ms);
  // The call returns just as the abort begins.
  EXPECT_TRUE(watch.End()) << "the watch does not know it fired";
  EXPECT_EQ(aborts.finished, 1) << "the abort was still running after the watch had ended";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(aborts.started, 1);
}

TEST(CallWatchdogTest, EachWatchIsWatchedAfreshAfterOneHasFired) {
  RecordedAborts aborts;
  CallWatchdog dog(20ms, [&] { aborts(); });
  for (int call = 1; call <= 2; ++call) {
    CallWatchdog::Watch watch(dog);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(watch.End()) << "call " << call;
    EXPECT_EQ(aborts.finished, call);
  }
  CallWatchdog::Watch quick(dog);
  EXPECT_FALSE(quick.End()) << "a call that returned at once was reported as aborted";
}

TEST(CallWatchdogTest, TimeWhileTheCallerWorksIsNotTheServers) {
  RecordedAborts aborts;
  CallWatchdog dog(50ms, [&] { aborts(); });
  CallWatchdog::Watch watch(dog);
  for (int segment = 0; segment < 3; ++segment) {
    watch.Progress();
    watch.Pause();  // the window paints, the file is written
    std::this_thread::sleep_for(120ms);
    watch.Resume();
  }
  EXPECT_FALSE(watch.End());
  EXPECT_EQ(aborts.started, 0);
}

}  // namespace
}  // namespace tavrion::updatedb
