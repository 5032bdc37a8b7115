#include "HashWorker.h"

#include <utility>

namespace tavrion::launcher {
namespace {

// Pieces the worker may be behind: enough to ride out an uneven network.
constexpr std::size_t kDepth = 4;
// Bytes handed over at a time.
constexpr std::size_t kPieceSize = 256u << 10;
// Below this a file is hashed at once: handing it over would cost more than the hash.
constexpr std::uint64_t kWorkerFrom = 1u << 20;

}  // namespace

HashWorker::~HashWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HashWorker::Feed(release::FileCheck& check, std::span<const std::byte> bytes) {
  std::unique_lock lock(mutex_);
  if (!thread_.joinable()) thread_ = std::thread([this] { Work(); });
  if (filling_.check != &check && !filling_.bytes.empty()) HandOver(lock);
  if (filling_.bytes.empty() && !spare_.empty()) {
    filling_.bytes = std::move(spare_.back());
    spare_.pop_back();
    filling_.bytes.clear();
  }
  lock.unlock();
  // Only the caller's thread touches the piece being filled.
  filling_.check = &check;
  filling_.bytes.insert(filling_.bytes.end(), bytes.begin(), bytes.end());
  if (filling_.bytes.size() < kPieceSize) return;
  lock.lock();
  HandOver(lock);
}

void HashWorker::HandOver(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [this] { return queue_.size() < kDepth; });
  queue_.push_back(std::move(filling_));
  filling_ = Piece{nullptr, {}};
  ++pending_;
  changed_.notify_all();
}

void HashWorker::Drain() {
  std::unique_lock lock(mutex_);
  if (!filling_.bytes.empty()) HandOver(lock);
  changed_.wait(lock, [this] { return pending_ == 0; });
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void HashWorker::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Piece piece = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    changed_.notify_all();  // room for the next piece
    std::exception_ptr failure;
    try {
      piece.check->Update(piece.bytes);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (failure && !failure_) failure_ = failure;
    spare_.push_back(std::move(piece.bytes));
    --pending_;
    changed_.notify_all();
  }
}

SignedFileCheck::SignedFileCheck(const release::ManifestFile& expected)
    : check_(expected), worker_(expected.size >= kWorkerFrom ? std::make_unique<HashWorker>() : nullptr) {}

SignedFileCheck::~SignedFileCheck() {
  if (!worker_) return;
  try {
    worker_->Drain();
  } catch (...) {
    // The pass already failed; its first failure is the one reported.
  }
}

void SignedFileCheck::Update(std::span<const std::byte> bytes) {
  if (worker_) worker_->Feed(check_, bytes);
  else check_.Update(bytes);
}

void SignedFileCheck::UpdateHere(std::span<const std::byte> bytes) {
  if (worker_) worker_->Drain();
  check_.Update(bytes);
}

void SignedFileCheck::Finish() {
  if (worker_) worker_->Drain();
  check_.Finish();
}

}  // namespace tavrion::launcher
