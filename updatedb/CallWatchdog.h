// Ends a database call that makes no progress: a server that stops answering
// would otherwise block the caller for as long as the operating system keeps
// the connection open, which is hours.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tavrion::updatedb {

class CallWatchdog {
 public:
  // `abort` runs on the watchdog's own thread, at most once per watch, when
  // the watched call has made no progress for `limit`; it must make the
  // blocked call fail. It never runs once the watch has ended.
  CallWatchdog(std::chrono::milliseconds limit, std::function<void()> abort);
  ~CallWatchdog();
  CallWatchdog(const CallWatchdog&) = delete;
  CallWatchdog& operator=(const CallWatchdog&) = delete;

  // Watches one call from construction to End() or destruction; Progress()
  // restarts the clock. One watch at a time per watchdog.
  class Watch {
   public:
    explicit Watch(CallWatchdog& dog);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    void Progress();
    // Stops the clock while the caller does its own work (writing, painting):
    // that time is not the server's.
    void Pause();
    void Resume();
    // Stops watching; an abort already under way is waited for. Returns
    // whether the abort ran for this watch.
    bool End();

   private:
    CallWatchdog& dog_;
    bool ended_ = false;
  };

  std::chrono::milliseconds Limit() const { return limit_; }

 private:
  void Run();

  const std::chrono::milliseconds limit_;
  const std::function<void()> abort_;
  // Everything below is shared with the watchdog's thread, under mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool watching_ = false;  // a watch is on and its clock runs
  bool paused_ = false;
  bool aborting_ = false;  // abort_ runs now
  bool fired_ = false;     // abort_ ran for the current watch
  bool stopping_ = false;
  std::chrono::steady_clock::time_point lastProgress_;
  std::thread thread_;  // last: starts once everything above is set
};

}  // namespace tavrion::updatedb
