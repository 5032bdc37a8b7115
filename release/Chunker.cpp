#include "Chunker.h"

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
  for (const std::byte b : bytes) {
    ++length_;
    if (length_ <= kMinChunk) continue;  // no cut inside the minimum: its bytes need no hash
    hash_ = (hash_ << 1) + kGear[static_cast<std::uint8_t>(b)];
    const std::uint64_t mask = length_ <= kAverageChunk ? kMaskHard : kMaskEasy;
    if ((hash_ & mask) == 0 || length_ == kMaxChunk) {
      cuts.push_back(length_);
      length_ = 0;
      hash_ = 0;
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
