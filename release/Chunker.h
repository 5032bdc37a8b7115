// Cuts a file into chunks by its content (FastCDC: a gear hash over the last
// 64 bytes, normalized chunking), so that bytes inserted or removed in one
// place move no chunk boundary further on: two versions of a file then share
// every chunk but those around the change. The publisher and the launchers
// cut alike, so a chunk is known by its bytes wherever it lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavrion::release {

// Chunks are at least kMinChunk bytes (but a file's last), about kAverageChunk
// on average and at most kMaxChunk.
inline constexpr std::size_t kMinChunk = 16 * 1024;
inline constexpr std::size_t kAverageChunk = 64 * 1024;
inline constexpr std::size_t kMaxChunk = 256 * 1024;

// Cuts a stream fed piece by piece; the cut points depend only on the bytes,
// not on how they were split into pieces.
class ChunkCutter {
 public:
  // Feeds the next bytes; returns the lengths of the chunks they complete,
  // in order.
  std::vector<std::size_t> Feed(std::span<const std::byte> bytes);
  // The length of the last chunk (the bytes since the last cut), 0 when none.
  std::size_t Finish();

 private:
  std::uint64_t hash_ = 0;
  std::size_t length_ = 0;  // bytes of the chunk being cut
};

// The lengths of the chunks of `bytes`, in order; they add up to its size.
std::vector<std::size_t> CutChunks(std::span<const std::byte> bytes);

}  // namespace tavrion::release
