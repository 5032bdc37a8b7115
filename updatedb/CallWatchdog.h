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
  // `abort` runs on the watchdog's own thread, at most once, when a watched
  // call has made no progress for `limit`; it must make the blocked call fail.
  CallWatchdog(std::chrono::milliseconds limit, std::function<void()> abort);
  ~CallWatchdog();
  CallWatchdog(const CallWatchdog&) = delete;
  CallWatchdog& operator=(const CallWatchdog&) = delete;

  // Watches from construction to destruction; Progress() restarts the clock.
  class Watch {
   public:
    explicit Watch(CallWatchdog& dog);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    void Progress();

   private:
    CallWatchdog& dog_;
  };

  // Whether `abort` ran: the failure that follows is the watchdog's doing.
  bool Fired() const;
  std::chrono::milliseconds Limit() const { return limit_; }

 private:
  void Run();

  const std::chrono::milliseconds limit_;
  const std::function<void()> abort_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool watching_ = false;
  bool fired_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point lastProgress_;
  std::thread thread_;  // last: starts once everything above is set
};

}  // namespace tavrion::updatedb
