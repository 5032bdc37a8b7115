#include "ParallelFetch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>

#include "system.h"

namespace tavrion::launcher {
namespace {

// Thrown into a transfer when another one has failed: the pass is lost anyway.
struct Stopped {};

// What the transfer threads share, and what they tell the calling thread.
class Transfers {
 public:
  explicit Transfers(const std::vector<updatedb::UpdateFileEntry>& rows) : rows_(rows) {
    names_.reserve(rows.size());
    for (const auto& row : rows) names_.push_back(sys::FileNameKey(row.fileName));
  }

  // The next row in load order, or none when all are taken or the pass has
  // failed.
  std::optional<std::size_t> Take() {
    std::unique_lock lock(mutex_);
    // A row of a name still moving would supersede the earlier file under
    // its feet: it waits until that one is staged.
    nameFree_.wait(lock, [&] { return failed_ || next_ == rows_.size() || !moving_.contains(names_[next_]); });
    if (failed_ || next_ == rows_.size()) return std::nullopt;
    const std::size_t row = next_++;
    moving_.insert(names_[row]);
    return row;
  }

  void Finished(std::size_t row) {
    std::lock_guard lock(mutex_);
    moving_.erase(names_[row]);
    nameFree_.notify_all();
  }

  // A row's state change, from a transfer thread.
  void Post(int row, UpdateFileState state) {
    std::lock_guard lock(mutex_);
    events_.push_back({static_cast<std::size_t>(row), state});
    changed_.notify_one();
  }

  // The first failure counts; the others stop at their next segment.
  void Fail(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (!failed_) firstError_ = std::move(error);
    failed_ = true;
    stopping_ = true;
    changed_.notify_one();
    nameFree_.notify_all();
  }

  // The calling thread gave up (its observer failed): the transfers stop.
  void Stop() {
    std::lock_guard lock(mutex_);
    failed_ = true;
    stopping_ = true;
    nameFree_.notify_all();
  }

  void ThreadEnded() {
    std::lock_guard lock(mutex_);
    ++finished_;
    changed_.notify_one();
  }

  // Part of a file has arrived, on a transfer thread.
  void Progress(int row, std::uint64_t written, std::uint64_t total) {
    if (stopping_) throw Stopped{};
    std::lock_guard lock(progressMutex_);
    progress_ = FileProgress{row, written, total};
  }

  // On the calling thread: passes every state change to `observer` as it
  // comes, and about once a frame the latest progress of a file, until all
  // `threads` have finished. Then throws the first failure.
  void Relay(DownloadObserver& observer, std::size_t threads) {
    std::vector<bool> done(rows_.size(), false);
    std::size_t firstNotDone = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait_for(lock, std::chrono::milliseconds(16),
                        [&] { return !events_.empty() || finished_ == threads; });
      std::deque<Event> events;
      events.swap(events_);
      const bool allFinished = finished_ == threads;
      lock.unlock();
      for (const Event& event : events) {
        observer.RowStateChanged(static_cast<int>(event.row), event.state);
        if (event.state != UpdateFileState::Done) continue;
        done[event.row] = true;
        const std::size_t before = firstNotDone;
        while (firstNotDone < done.size() && done[firstNotDone]) ++firstNotDone;
        if (firstNotDone != before)
          observer.RowFocused(static_cast<int>(std::min(firstNotDone, done.size() - 1)));
      }
      std::optional<FileProgress> progress;
      {
        std::lock_guard progressLock(progressMutex_);
        progress = std::exchange(progress_, std::nullopt);
      }
      if (progress) observer.FileProgress(progress->row, progress->written, progress->total);
      if (allFinished) break;
      lock.lock();
    }
    if (firstError_) std::rethrow_exception(firstError_);
  }

 private:
  struct Event {
    std::size_t row;
    UpdateFileState state;
  };
  struct FileProgress {
    int row;
    std::uint64_t written;
    std::uint64_t total;
  };

  const std::vector<updatedb::UpdateFileEntry>& rows_;
  std::vector<std::string> names_;  // as the folder tells names apart (FileNameKey)
  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable nameFree_;
  std::unordered_set<std::string> moving_;  // names of the files moving now
  std::deque<Event> events_;
  std::size_t next_ = 0;
  std::size_t finished_ = 0;
  bool failed_ = false;
  std::exception_ptr firstError_;
  std::atomic<bool> stopping_{false};
  std::mutex progressMutex_;  // per segment: kept apart from the row events
  std::optional<FileProgress> progress_;
};

// A transfer thread's observer: everything goes to the calling thread.
class TransferProgress : public DownloadObserver {
 public:
  explicit TransferProgress(Transfers& transfers) : transfers_(transfers) {}
  void RowStateChanged(int row, UpdateFileState state) override { transfers_.Post(row, state); }
  void RowFocused(int) override {}
  void FileProgress(int row, std::uint64_t written, std::uint64_t total) override {
    transfers_.Progress(row, written, total);
  }

 private:
  Transfers& transfers_;
};

void Transfer(updatedb::UpdateDatabase* shared, updatedb::UpdateDatabase& first, const RowFetch& fetch,
              Transfers& transfers) {
  try {
    // Every thread but one attaches anew; the window's attachment stays
    // the only one once the pass is over.
    std::unique_ptr<updatedb::UpdateDatabase> own;
    if (!shared) own = first.OpenAnother();
    updatedb::UpdateDatabase& database = shared ? *shared : *own;
    TransferProgress progress(transfers);
    while (const auto row = transfers.Take()) {
      fetch(database, *row, progress);
      transfers.Finished(*row);
    }
  } catch (const Stopped&) {
  } catch (...) {
    transfers.Fail(std::current_exception());
  }
  transfers.ThreadEnded();
}

}  // namespace

void FetchInParallel(updatedb::UpdateDatabase& database, const std::vector<updatedb::UpdateFileEntry>& rows,
                     DownloadObserver& observer, const RowFetch& fetch) {
  const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(std::max(database.Connections(), 1)),
                                                    rows.size());
  Transfers transfers(rows);
  std::vector<std::jthread> running;
  running.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i)
    running.emplace_back(Transfer, i == 0 ? &database : nullptr, std::ref(database), std::cref(fetch),
                         std::ref(transfers));
  try {
    transfers.Relay(observer, threads);
  } catch (...) {
    transfers.Stop();
    running.clear();  // joined before the staging files go
    throw;
  }
}

}  // namespace tavrion::launcher
