#include "Chunker.h"

#include <algorithm>
#include <array>

namespace tavrion::release {
namespace {

// The gear table: 256 fixed pseudo-random words (splitmix64 from a fixed
// seed). It is part of the format: changing it changes every cut point.
constexpr std::array<std::uint64_t, 256> MakeGear() {
  std::array<std::uint64_t, 256> gear{};
  std::uint64_t state = 0x54415652494f4e31;  // "TAVRION1"
  for (auto& word : gear) {
    state += 0x9e3779b97f4a7c15;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    word = z ^ (z >> 31);
  }
  return gear;
}
constexpr std::array<std::uint64_t, 256> kGear = MakeGear();

// Normalized chunking: below the average size a cut needs more zero bits
// (harder), above it fewer (easier), which narrows the spread of sizes. The
// bits tested are the hash's highest, which depend on the last 64 bytes.
constexpr std::uint64_t kMaskHard = ~std::uint64_t{0} << (64 - 18);  // log2(64 KiB) + 2
constexpr std::uint64_t kMaskEasy = ~std::uint64_t{0} << (64 - 14);  // log2(64 KiB) - 2

}  // namespace

std::vector<std::size_t> ChunkCutter::Feed(std::span<const std::byte> bytes) {
  std::vector<std::size_t> cuts;
  const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  // Three stretches of a chunk, each a loop of its own: the minimum, whose
  // bytes need no hash; up to the average, with the hard mask; then the easy
  // mask up to the maximum, where a cut is forced.
  while (i < size) {
    if (length_ < kMinChunk) {
      const std::size_t skip = std::min(kMinChunk - length_, size - i);
      length_ += skip;
      i += skip;
      continue;
    }
    std::uint64_t hash = hash_;
    std::size_t length = length_;
    bool cut = false;
    if (length < kAverageChunk) {
      const std::size_t end = i + std::min(kAverageChunk - length, size - i);
      while (i < end) {
        ++length;
        hash = (hash << 1) + kGear[in[i++]];
        if ((hash & kMaskHard) == 0) {
          cut = true;
          break;
        }
      }
    }
    if (!cut && length >= kAverageChunk) {
      const std::size_t end = i + std::min(kMaxChunk - length, size - i);
      while (i < end) {
        ++length;
        hash = (hash << 1) + kGear[in[i++]];
        if ((hash & kMaskEasy) == 0 || length == kMaxChunk) {
          cut = true;
          break;
        }
      }
    }
    if (cut) {
      cuts.push_back(length);
      length_ = 0;
      hash_ = 0;
    } else {
      length_ = length;
      hash_ = hash;
    }
  }
  return cuts;
}

std::size_t ChunkCutter::Finish() {
  const std::size_t last = length_;
  length_ = 0;
  hash_ = 0;
  return last;
}

std::vector<std::size_t> CutChunks(std::span<const std::byte> bytes) {
  ChunkCutter cutter;
  std::vector<std::size_t> chunks = cutter.Feed(bytes);
  if (const std::size_t last = cutter.Finish()) chunks.push_back(last);
  return chunks;
}

}  // namespace tavrion::release
