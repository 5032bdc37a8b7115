/*
 * Runs submitted jobs on a fixed set of threads, using a bounded queue. Submit blocks while the
 * queue is full. Finish waits until every job has run and rethrows the first failure. After a
 * failure, jobs still waiting are dropped and later submissions are ignored. The destructor
 * discards waiting jobs and stops the threads.
 */
#include "FlushWorkers.h"

namespace tavrion::launcher {
namespace {
// Jobs that may wait, each holding an open staging file.
constexpr std::size_t kMostWaiting = 32;
}  // namespace

FlushWorkers::FlushWorkers(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

FlushWorkers::~FlushWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  changed_.notify_all();
  threads_.clear();  // joins
}

void FlushWorkers::Submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  // Waits until fewer than 32 jobs are waiting, or returns without queuing once a job has failed.
  changed_.wait(lock, [this] { return jobs_.size() < kMostWaiting || failure_; });
  if (failure_) return;
  jobs_.push_back(std::move(job));
  changed_.notify_all();
}

void FlushWorkers::Finish() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return (jobs_.empty() && running_ == 0) || failure_; });
  if (failure_) {
    jobs_.clear();
    // Waits for jobs still running, so none is left working after the failure is rethrown.
    changed_.wait(lock, [this] { return running_ == 0; });
    std::rethrow_exception(failure_);
  }
}

void FlushWorkers::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    // Jobs still queued are not run once stopping is set.
    if (stopping_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    // The lock is released while the job runs, so Submit and the other workers can go on.
    lock.unlock();
    std::exception_ptr failed;
    try {
      job();
    } catch (...) {
      failed = std::current_exception();
    }
    lock.lock();
    --running_;
    // Only the first failure is kept, and the waiting jobs go with it.
    if (failed && !failure_) {
      failure_ = failed;
      jobs_.clear();
    }
    changed_.notify_all();
  }
}

}  // namespace tavrion::launcher
