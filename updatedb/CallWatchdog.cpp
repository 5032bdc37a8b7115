#include "CallWatchdog.h"

namespace tavrion::updatedb {

CallWatchdog::CallWatchdog(std::chrono::milliseconds limit, std::function<void()> abort)
    : limit_(limit), abort_(std::move(abort)), thread_([this] { Run(); }) {}

CallWatchdog::~CallWatchdog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

CallWatchdog::Watch::Watch(CallWatchdog& dog) : dog_(dog) {
  {
    std::lock_guard lock(dog_.mutex_);
    dog_.watching_ = true;
    dog_.paused_ = false;
    dog_.fired_ = false;
    dog_.lastProgress_ = std::chrono::steady_clock::now();
  }
  dog_.changed_.notify_all();
}

CallWatchdog::Watch::~Watch() { End(); }

bool CallWatchdog::Watch::End() {
  std::unique_lock lock(dog_.mutex_);
  if (!ended_) {
    ended_ = true;
    dog_.watching_ = false;
    // An abort that began before the call returned finishes before the
    // caller goes on, so that it can never hit a later call.
    dog_.changed_.wait(lock, [this] { return !dog_.aborting_; });
  }
  return dog_.fired_;
}

void CallWatchdog::Watch::Progress() {
  // Called per segment: a plain store under the lock, no wake-up needed.
  std::lock_guard lock(dog_.mutex_);
  dog_.lastProgress_ = std::chrono::steady_clock::now();
}

void CallWatchdog::Watch::Pause() {
  std::lock_guard lock(dog_.mutex_);
  dog_.paused_ = true;
}

void CallWatchdog::Watch::Resume() {
  std::lock_guard lock(dog_.mutex_);
  dog_.paused_ = false;
  dog_.lastProgress_ = std::chrono::steady_clock::now();
}

void CallWatchdog::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!watching_ || fired_) {
      changed_.wait(lock);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (paused_) {
      // Resume() restarts the clock; look again within one limit.
      changed_.wait_until(lock, now + limit_);
      continue;
    }
    const auto deadline = lastProgress_ + limit_;
    if (now < deadline) {
      changed_.wait_until(lock, deadline);
      continue;
    }
    fired_ = true;
    aborting_ = true;
    lock.unlock();
    abort_();
    lock.lock();
    aborting_ = false;
    changed_.notify_all();
  }
}

}  // namespace tavrion::updatedb
