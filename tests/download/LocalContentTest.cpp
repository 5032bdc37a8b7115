// What a folder's old file contributes to a new version of it: nothing, all
// of it, or the chunks the two share. Every plan must rebuild the new file
// exactly from the old one and the server's stretches.
#include "LocalContent.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Chunker.h"
#include "ReleaseCrypto.h"
#include "RandomBytes.h"
#include "TempFolder.h"

namespace tavrion::launcher {
namespace {
namespace fs = std::filesystem;

using test::RandomBytes;

// Reinterprets the string's characters as bytes without copying, so the span is valid only while
// `text` lives.
std::span<const std::byte> View(const std::string& text) { return std::as_bytes(std::span(text.data(), text.size())); }

// One Update over all the bytes, then Finish, gives the SHA-256 used both for the whole file and
// for each chunk.
sys::Sha256Digest HashOf(std::span<const std::byte> bytes) {
  sys::Sha256 hash;
  hash.Update(bytes);
  return hash.Finish();
}

// The manifest's entry for `content`, as the publisher makes it.
release::ManifestFile EntryFor(const std::string& content) {
  release::ManifestFile entry{"data.pak", content.size(), HashOf(View(content)), {}};
  // A file no longer than kChunkedFileLength gets an empty chunk list, so the planner has only the
  // whole-file hash to compare.
  if (content.size() <= release::kChunkedFileLength) return entry;
  std::size_t at = 0;
  // CutChunks yields only lengths; `at` carries the running offset, so each chunk's hash covers
  // content[at, at + length).
  for (const std::size_t length : release::CutChunks(View(content))) {
    entry.chunks.push_back({static_cast<std::uint32_t>(length), HashOf(View(content).subspan(at, length))});
    at += length;
  }
  return entry;
}

// Joins the segments in order: one with a localOffset copies from the old file at that offset, any
// other from the published bytes at its own offset. For example, {local 0, 100} then {server 100,
// 50} gives local[0..100) + published[100..150).
std::string Rebuild(const LocalPlan& plan, const std::string& local, const std::string& published) {
  std::string rebuilt;
  for (const AssemblySegment& segment : plan.segments)
    rebuilt += segment.localOffset ? local.substr(*segment.localOffset, segment.length)
                                   : published.substr(segment.offset, segment.length);
  return rebuilt;
}

TEST(LocalContentTest, PlansRebuildTheNewFileFromTheOldOneAndFewServerBytes) {
  // 3 << 20 is 3,145,728 bytes, seeded 7, so every case derives from the same content.
  const std::string base = RandomBytes(3u << 20, 7);
  const std::string kib = RandomBytes(1024, 99);
  const auto insertAt = [&](std::string text, std::initializer_list<std::size_t> offsets) {
    // Inserting from the highest offset down keeps the lower offsets pointing into the original
    // text; inserting at 100,000 first would shift 1,500,000 by 1024.
    for (auto offset = std::rbegin(offsets); offset != std::rend(offsets); ++offset) text.insert(*offset, kib);
    return text;
  };
  const struct {
    const char* what;
    std::string local;  // empty: no local file
    std::string published;
    LocalPlan::Kind kind;
    std::uint64_t mostFromServer;
  } cases[] = {
      {"unchanged", base, base, LocalPlan::Kind::UpToDate, 0},
      {"three insertions", base, insertAt(base, {100'000, 1'500'000, 2'900'000}), LocalPlan::Kind::Assemble, 1u << 20},
      {"a deletion", base, base.substr(0, 1'000'000) + base.substr(1'070'000), LocalPlan::Kind::Assemble, 600u << 10},
      {"a changed tail", base, base.substr(0, 2'800'000) + RandomBytes(300'000, 3), LocalPlan::Kind::Assemble, 700u << 10},
      {"a truncated local file", base.substr(0, 1'500'000), base, LocalPlan::Kind::Assemble, (3u << 20) - 1'100'000},
      {"a local file larger than the new one", base, base.substr(0, 2'000'000), LocalPlan::Kind::Assemble, 300u << 10},
      {"the same size, bytes changed inside", base, base.substr(0, 500'000) + kib + base.substr(500'000 + 1024),
       LocalPlan::Kind::Assemble, 600u << 10},
      {"nothing in common", RandomBytes(3u << 20, 8), base, LocalPlan::Kind::Fetch, 0},
      {"no local file", "", base, LocalPlan::Kind::Fetch, 0},
      {"a small file changed", RandomBytes(100'000, 1), RandomBytes(100'000, 2), LocalPlan::Kind::Fetch, 0},
  };
  // One folder serves every case, so the previous case's file is removed first and an empty
  // `local` leaves none.
  test::TempFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = folder.Path() / "data.pak";
    fs::remove(path);
    if (!c.local.empty()) std::ofstream(path, std::ios::binary) << c.local;
    const LocalPlan plan = PlanFromLocalFile(path, EntryFor(c.published));
    EXPECT_EQ(plan.kind, c.kind);
    // Only Assemble plans carry segments; the other kinds are checked by kind alone.
    if (plan.kind != LocalPlan::Kind::Assemble) continue;
    EXPECT_EQ(Rebuild(plan, c.local, c.published), c.published);
    // Bounds include slack: the truncated case lacks 1,645,728 bytes and allows 2,045,728.
    EXPECT_LE(plan.bytesFromServer, c.mostFromServer);
    std::uint64_t remote = 0;
    // The server-sourced segment lengths must add up to exactly the reported bytesFromServer.
    for (const AssemblySegment& segment : plan.segments) remote += segment.localOffset ? 0 : segment.length;
    EXPECT_EQ(remote, plan.bytesFromServer);
  }
}

}  // namespace
}  // namespace tavrion::launcher
