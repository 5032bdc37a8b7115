// What the program folder already holds of a version's files: a file the
// release manifest lists may be there already, or differ from it in a few
// chunks, which then come from the local file instead of the server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "ReleaseManifest.h"

namespace tavrion::launcher {

// One stretch of the new file: copied from the local file at `localOffset`,
// or read from the server where there is none.
struct AssemblySegment {
  std::uint64_t offset = 0;  // in the new file
  std::uint64_t length = 0;
  std::optional<std::uint64_t> localOffset;
};

// What the folder's entry looked like: a plan made from the file holds only
// while it still looks the same.
struct LocalFileStamp {
  bool regularFile = false;
  std::uint64_t size = 0;
  std::filesystem::file_time_type written{};
  bool operator==(const LocalFileStamp&) const = default;
};
LocalFileStamp StampOf(const std::filesystem::path& path);

// How a file the manifest lists is to be had.
struct LocalPlan {
  enum class Kind { Fetch, UpToDate, Assemble };
  Kind kind = Kind::Fetch;
  std::vector<AssemblySegment> segments;  // Assemble: the whole file, in order
  std::uint64_t bytesFromServer = 0;      // Assemble: what the segments without a local offset hold
  LocalFileStamp stamp;                   // the local file before it was read
};

// Reads the local file `path` once (nothing when it is missing or not a
// regular file): the same size and SHA-256 as `expected` make it up to date;
// otherwise, when `expected` lists chunks, the local file is cut alike and
// every chunk of the new file it holds is taken from it. Adjacent segments
// from the same place are merged. Throws sys::SystemError when the file
// cannot be read.
LocalPlan PlanFromLocalFile(const std::filesystem::path& path, const release::ManifestFile& expected);

}  // namespace tavrion::launcher
