// Hashes the pieces of large files on a thread of its own, so that hashing a
// piece overlaps with reading the next ones from the network instead of
// adding to it. Segments are copied (the reader reuses its buffer at once)
// and handed over a few together, to wake the worker less often.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "ReleaseManifest.h"

namespace tavrion::launcher {

class HashWorker {
 public:
  HashWorker() = default;
  ~HashWorker();  // waits for the thread
  HashWorker(const HashWorker&) = delete;
  HashWorker& operator=(const HashWorker&) = delete;

  // Feeds a copy of `bytes` to `check` on the worker, in the order fed.
  // Blocks while the worker is a few pieces behind. `check` must stay until
  // Drain() returns.
  void Feed(release::FileCheck& check, std::span<const std::byte> bytes);

  // Waits until everything fed has been hashed; rethrows a failure of the hash.
  void Drain();

 private:
  struct Piece {
    release::FileCheck* check;
    std::vector<std::byte> bytes;
  };
  void Work();
  void HandOver(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable changed_;
  Piece filling_{nullptr, {}};  // the caller's next piece, not yet handed over
  std::deque<Piece> queue_;
  std::vector<std::vector<std::byte>> spare_;  // buffers of hashed pieces, used again
  std::size_t pending_ = 0;                    // fed and not yet hashed
  std::exception_ptr failure_;
  bool stopping_ = false;
  std::thread thread_;  // started by the first Feed
};

// One file's check against its manifest entry: small files are hashed at
// once, large ones on a worker of their own (several files may stream at
// once, each on its own transfer thread; a worker has one feeder).
class SignedFileCheck {
 public:
  explicit SignedFileCheck(const release::ManifestFile& expected);
  ~SignedFileCheck();  // never leaves the worker holding this check
  SignedFileCheck(const SignedFileCheck&) = delete;
  SignedFileCheck& operator=(const SignedFileCheck&) = delete;

  void Update(std::span<const std::byte> bytes);
  // The same on the calling thread, once the worker has hashed what it was
  // given: for bytes the caller does not reuse at once, which need no copy.
  void UpdateHere(std::span<const std::byte> bytes);
  // Throws updatedb::Error naming the file when its size or SHA-256 differs.
  void Finish();

 private:
  release::FileCheck check_;
  std::unique_ptr<HashWorker> worker_;  // large files only
};

}  // namespace tavrion::launcher
