// Finishes staged files on a few threads of their own: flushing a file to
// disk waits for the file system's journal, and several flushes at once
// share one journal commit where one after another each pays for its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrion::launcher {

class FlushWorkers {
 public:
  explicit FlushWorkers(std::size_t threads);
  ~FlushWorkers();  // drops what waits, joins every thread
  FlushWorkers(const FlushWorkers&) = delete;
  FlushWorkers& operator=(const FlushWorkers&) = delete;

  // Runs `job` on a worker; blocks while many wait, so that open files stay
  // few. A job submitted after one has failed is dropped.
  void Submit(std::function<void()> job);

  // Waits until every job has run; rethrows the first failure.
  void Finish();

 private:
  void Work();

  // Everything below is shared with the workers, under mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::vector<std::jthread> threads_;  // last: started once the above is set
};

}  // namespace tavrion::launcher
