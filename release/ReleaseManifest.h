// The release manifest: what the publisher records (and may sign) for one
// version, written by tavrion-admin and read by the launcher. A small text
// format, UTF-8, one item per line ending in LF:
//
//   tavrion-release 2                 1 where no file has chunks
//   set 1
//   version 1.2.0.0
//   key 0123456789abcdef              the signer's key fingerprint (for messages), "-" unsigned
//   file 18432 <SHA-256, 64 hex digits> Quellix.exe
//   file 9437184 <SHA-256> data.pak   every file, in download order
//   chunk 65536 <SHA-256>             a large file's chunks, in order, after its
//   chunk ...                         line: their lengths add up to its size
//
// The file name is the rest of the line, so it may hold spaces. Format 1 is
// the same without chunk lines; it is written whenever it suffices, so that
// launchers that know only it still read those manifests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ReleaseCrypto.h"

namespace tavrion::release {

// A content-defined chunk of a file (Chunker.h): known by its bytes wherever it lies.
struct ManifestChunk {
  std::uint32_t length = 0;
  sys::Sha256Digest sha256{};
};

struct ManifestFile {
  std::string name;  // UTF-8
  std::uint64_t size = 0;
  sys::Sha256Digest sha256{};
  std::vector<ManifestChunk> chunks;  // empty, or the whole file in order
};

// Files larger than this are listed with their chunks: a smaller one moves
// whole in about the time its chunks' list would take.
inline constexpr std::uint64_t kChunkedFileLength = 256 * 1024;

// The key line of a manifest that is not signed.
inline constexpr std::string_view kUnsignedKey = "-";

struct ReleaseManifest {
  int versionSet = 0;
  std::string version;  // UTF-8
  std::string keyFingerprint;
  std::vector<ManifestFile> files;  // in download order
};

// The manifest as text. Throws Error when a text would break the format (line breaks).
std::string WriteManifest(const ReleaseManifest& manifest);

// Throws Error naming the line that does not follow the format, or the format
// version when it is not one this program reads.
ReleaseManifest ParseManifest(std::string_view text);

// Lower-case hex digits, and back (nothing when the text is not hex).
std::string HexText(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> BytesFromHex(std::string_view text);

// Checks one file's bytes, fed as they stream, against its manifest entry.
class FileCheck {
 public:
  explicit FileCheck(const ManifestFile& expected) : expected_(expected) {}

  void Update(std::span<const std::byte> bytes) {
    size_ += bytes.size();
    hash_.Update(bytes);
  }

  // Throws Error naming the file when its size or SHA-256 differs.
  void Finish();

 private:
  const ManifestFile& expected_;
  std::uint64_t size_ = 0;
  sys::Sha256 hash_;
};

}  // namespace tavrion::release
