// The content-defined chunker: where it cuts depends only on the bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "Chunker.h"

namespace tavrion::release {
namespace {

// Deterministic bytes (xorshift64*), the same on every platform.
std::vector<std::byte> Bytes(std::size_t size, std::uint64_t seed) {
  std::vector<std::byte> bytes(size);
  // The low bit is forced on so a zero seed cannot start the xorshift state at zero, where every
  // later value would stay zero.
  std::uint64_t x = seed | 1;
  for (auto& b : bytes) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    // Only the top eight bits of the 64-bit product become the byte.
    b = static_cast<std::byte>((x * 0x2545f4914f6cdd1dULL) >> 56);
  }
  return bytes;
}

// The chunks as (offset, content), to compare two files' chunks by content.
std::map<std::string, std::size_t> ChunksByContent(const std::vector<std::byte>& bytes) {
  std::map<std::string, std::size_t> chunks;
  std::size_t at = 0;
  for (const std::size_t length : CutChunks(bytes)) {
    // Keyed by content, so identical chunks collapse into one entry, keeping the later offset; the
    // offset is the running sum of the lengths before it.
    chunks[std::string(reinterpret_cast<const char*>(bytes.data() + at), length)] = at;
    at += length;
  }
  return chunks;
}

TEST(ChunkerTest, CutsWithinTheSizeLimitsAndCoversEveryByte) {
  struct Case {
    const char* what;
    std::vector<std::byte> bytes;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"shorter than the smallest chunk", Bytes(kMinChunk - 1, 1)},
      {"random, 8 MiB", Bytes(8 << 20, 2)},
      {"all zero, 2 MiB", std::vector<std::byte>(2 << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::size_t> chunks = CutChunks(c.bytes);
    // The lengths must add up to the input size exactly, so the empty case passes only with no
    // chunks at all.
    EXPECT_EQ(std::accumulate(chunks.begin(), chunks.end(), std::size_t{0}), c.bytes.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_LE(chunks[i], kMaxChunk) << "chunk " << i;
      // The last chunk holds whatever remains and is exempt from the minimum; every earlier one
      // must be strictly longer than kMinChunk.
      if (i + 1 < chunks.size()) {
        EXPECT_GT(chunks[i], kMinChunk) << "chunk " << i;
      }
    }
  }
  const std::vector<std::size_t> random = CutChunks(Bytes(8 << 20, 2));
  // The mean length is the total size over the chunk count; for example, 128 chunks give 65536
  // bytes, which must fall within a factor of two of kAverageChunk.
  const std::size_t mean = (8u << 20) / random.size();
  EXPECT_GT(mean, kAverageChunk / 2);
  EXPECT_LT(mean, kAverageChunk * 2);
}

TEST(ChunkerTest, TheCutsDoNotDependOnHowTheBytesArrive) {
  const std::vector<std::byte> bytes = Bytes(3 << 20, 3);
  const std::vector<std::size_t> whole = CutChunks(bytes);
  // A piece of 1 byte, an odd 4093 bytes and a power of two make the cut points fall across feed
  // boundaries in different ways.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{4093}, std::size_t{65536}}) {
    ChunkCutter cutter;
    std::vector<std::size_t> fed;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      // The last piece is cut short: 3 MiB is 3145728 bytes, so with pieces of 4093 the final feed
      // holds only 2304 bytes.
      const auto cuts = cutter.Feed(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
      fed.insert(fed.end(), cuts.begin(), cuts.end());
    }
    // Finish returns the trailing chunk's length, and zero means nothing was left over, so no
    // zero-length chunk is appended.
    if (const std::size_t last = cutter.Finish()) fed.push_back(last);
    EXPECT_EQ(fed, whole) << "fed in pieces of " << piece;
  }
}

// What makes the chunks worth having: a change in one place leaves the
// chunks elsewhere as they were, before it and after it.
TEST(ChunkerTest, AnEditChangesOnlyTheChunksAroundIt) {
  const std::vector<std::byte> original = Bytes(8 << 20, 4);
  struct Edit {
    const char* what;
    std::vector<std::byte> edited;
  };
  std::vector<std::byte> inserted = original;
  const std::vector<std::byte> insertion = Bytes(1024, 5);
  inserted.insert(inserted.begin() + (4 << 20), insertion.begin(), insertion.end());
  std::vector<std::byte> removed = original;
  removed.erase(removed.begin() + (3 << 20), removed.begin() + (3 << 20) + 777);
  std::vector<std::byte> overwritten = original;
  for (std::size_t i = 0; i < 64 * 1024; ++i) overwritten[(5 << 20) + i] ^= std::byte{0x5a};
  const std::vector<Edit> edits = {{"1 KiB inserted", inserted}, {"777 bytes removed", removed},
                                   {"64 KiB changed", overwritten}};
  const auto before = ChunksByContent(original);
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.what);
    const auto after = ChunksByContent(edit.edited);
    std::size_t shared = 0;
    // Counts the edited file's chunks whose exact bytes also occur among the original's chunks.
    for (const auto& [content, offset] : after) shared += before.contains(content);
    // At most four chunks, those around the edit, may be new.
    EXPECT_GE(shared + 4, after.size()) << shared << " of " << after.size() << " chunks kept";
  }
}

// The cut points are part of what publisher and launchers share: these are
// the first ones for fixed bytes, and must never change.
TEST(ChunkerTest, KnownCutsOfFixedBytes) {
  const std::vector<std::size_t> chunks = CutChunks(Bytes(1 << 20, 42));
  // The min keeps the slice in range if the cutter yields fewer than six chunks.
  const std::vector<std::size_t> first(chunks.begin(), chunks.begin() + std::min<std::size_t>(6, chunks.size()));
  // These are chunk lengths, not offsets: the second cut lies at 114629 + 85449 = 200078.
  EXPECT_EQ(first, (std::vector<std::size_t>{114629, 85449, 65564, 47320, 42615, 98515}));
}

}  // namespace
}  // namespace tavrion::release
