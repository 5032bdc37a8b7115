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
    dog_.lastProgress_ = std::chrono::steady_clock::now();
  }
  dog_.changed_.notify_all();
}

CallWatchdog::Watch::~Watch() {
  std::lock_guard lock(dog_.mutex_);
  dog_.watching_ = false;
}

void CallWatchdog::Watch::Progress() {
  // Called per segment: a plain store under the lock, no wake-up needed.
  std::lock_guard lock(dog_.mutex_);
  dog_.lastProgress_ = std::chrono::steady_clock::now();
}

bool CallWatchdog::Fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void CallWatchdog::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!watching_ || fired_) {
      changed_.wait(lock);
      continue;
    }
    const auto deadline = lastProgress_ + limit_;
    if (std::chrono::steady_clock::now() < deadline) {
      changed_.wait_until(lock, deadline);
      continue;
    }
    fired_ = true;
    lock.unlock();
    abort_();
    lock.lock();
  }
}

}  // namespace tavrion::updatedb
