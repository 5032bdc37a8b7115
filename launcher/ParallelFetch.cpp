#include "ParallelFetch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>

namespace tavrion::launcher {
namespace {

// Thrown into a transfer when another one has failed: the pass is lost anyway.
struct Stopped {};

// What the transfer threads share, and what they tell the calling thread.
class Transfers {
 public:
  Transfers(const std::vector<updatedb::UpdateFileEntry>& rows, StagedUpdate& update) : rows_(rows), update_(update) {}

  // The next row in load order with its staging file, or none when all are
  // taken or the pass has failed. Taking and staging happen together, so
  // staging follows the load order.
  std::optional<std::pair<std::size_t, sys::OutputFile>> Take() {
    std::unique_lock lock(mutex_);
    // A row of a name still moving would supersede the earlier file under
    // its feet: it waits until that one is staged.
    nameFree_.wait(lock, [&] { return failed_ || next_ == rows_.size() || !moving_.contains(rows_[next_].fileName); });
    if (failed_ || next_ == rows_.size()) return std::nullopt;
    const std::size_t row = next_++;
    moving_.insert(rows_[row].fileName);
    events_.push_back({row, UpdateFileState::Downloading});
    changed_.notify_one();
    return std::make_pair(row, StageRow(update_, rows_[row]));
  }

  void Done(std::size_t row, sys::OutputFile& file) {
    std::lock_guard lock(mutex_);
    update_.Staged(file);
    moving_.erase(rows_[row].fileName);
    nameFree_.notify_all();
    events_.push_back({row, UpdateFileState::Done});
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

  void Finished() {
    std::lock_guard lock(mutex_);
    ++finished_;
    changed_.notify_one();
  }

  void BytesArrived() {
    if (stopping_) throw Stopped{};
    bytesArrived_ = true;
  }

  // On the calling thread: passes every state change to `observer` as it
  // comes, and about once a frame that bytes have arrived, until all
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
      if (bytesArrived_.exchange(false)) observer.BytesArrived();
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

  const std::vector<updatedb::UpdateFileEntry>& rows_;
  StagedUpdate& update_;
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
  std::atomic<bool> bytesArrived_{false};
};

// A transfer thread's view of the progress: only that bytes arrive.
class TransferProgress : public DownloadObserver {
 public:
  explicit TransferProgress(Transfers& transfers) : transfers_(transfers) {}
  void RowStateChanged(int, UpdateFileState) override {}
  void RowFocused(int) override {}
  void BytesArrived() override { transfers_.BytesArrived(); }

 private:
  Transfers& transfers_;
};

void Transfer(updatedb::UpdateDatabase* shared, updatedb::UpdateDatabase& first, const std::filesystem::path& folder,
              const std::vector<updatedb::UpdateFileEntry>& rows, Transfers& transfers) {
  try {
    // Every thread but one attaches anew; the window's attachment stays
    // the only one once the pass is over.
    std::unique_ptr<updatedb::UpdateDatabase> own;
    if (!shared) own = first.OpenAnother();
    updatedb::UpdateDatabase& database = shared ? *shared : *own;
    TransferProgress progress(transfers);
    while (auto taken = transfers.Take()) {
      auto& [row, file] = *taken;
      FillRow(database, folder, rows[row], file, progress);
      transfers.Done(row, file);
    }
  } catch (const Stopped&) {
  } catch (...) {
    transfers.Fail(std::current_exception());
  }
  transfers.Finished();
}

}  // namespace

void FetchInParallel(updatedb::UpdateDatabase& database, const std::filesystem::path& folder,
                     const std::vector<updatedb::UpdateFileEntry>& rows, StagedUpdate& update,
                     DownloadObserver& observer) {
  const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(std::max(database.Connections(), 1)),
                                                    rows.size());
  Transfers transfers(rows, update);
  std::vector<std::jthread> running;
  running.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i)
    running.emplace_back(Transfer, i == 0 ? &database : nullptr, std::ref(database), std::cref(folder),
                         std::cref(rows), std::ref(transfers));
  try {
    transfers.Relay(observer, threads);
  } catch (...) {
    transfers.Stop();
    running.clear();  // joined before the staging files go
    throw;
  }
}

}  // namespace tavrion::launcher
