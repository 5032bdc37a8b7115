// A version's release manifest and its larger files' pieces, as
// tavrion-admin writes them: from each file's bytes as they pass, in the
// version's transaction, once its file rows are final. The schema's triggers
// drop a file's pieces when its row changes and the version's manifest when
// any of its rows does, so neither can outlive the bytes it copies or lists.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "Chunker.h"
#include "Firebird.h"
#include "ReleaseCrypto.h"
#include "ReleaseManifest.h"
#include "Settings.h"
#include "TextCodec.h"

namespace tavrion::admin {

// One file's manifest entry from its bytes as they pass: size, SHA-256 and,
// above release::kChunkedFileLength, its chunks with their SHA-256.
class FileDigest {
 public:
  void Update(std::span<const std::byte> bytes);
  std::uint64_t Size() const { return size_; }
  release::ManifestFile Finish(std::string name);

 private:
  std::uint64_t size_ = 0;
  sys::Sha256 file_;
  sys::Sha256 chunk_;  // the chunk being cut
  std::size_t chunkLength_ = 0;  // its bytes so far
  release::ChunkCutter cutter_;
  std::vector<release::ManifestChunk> chunks_;
};

// Writes files' pieces (NEW_UPDATE_PIECE: updatedb::kPieceLength bytes each,
// the last one the rest; only of files larger than updatedb::kPackedFileLength)
// from their bytes as they pass, with one prepared statement that inserts up
// to kPiecesPerRun of them per round trip, holding no more than those. The
// file's row must be final: updating it drops them.
class PieceWriter {
 public:
  static constexpr unsigned kPiecesPerRun = 8;

  PieceWriter(updatedb::fb::Attachment& db, updatedb::fb::Transaction& transaction);

  // Starts the pieces of the file row `fileId`; `dropOld` deletes those it had.
  void Begin(std::int32_t fileId, bool dropOld = false);
  void Write(std::span<const std::byte> bytes);
  // Writes the last pieces; returns how many the file has (0 for a small one).
  std::int32_t Finish();

  std::size_t FilesWithPieces() const { return files_; }
  std::uint64_t PiecesWritten() const { return pieces_; }

 private:
  void Stage();  // the filled piece into the statement's next slot
  void Run();    // inserts the staged pieces

  updatedb::fb::Attachment& db_;
  updatedb::fb::Transaction& transaction_;
  updatedb::fb::Statement insert_;
  std::optional<updatedb::fb::Statement> drop_;
  std::int32_t fileId_ = 0;
  std::uint64_t bytes_ = 0;   // of the file so far
  std::int32_t written_ = 0;  // its pieces inserted
  unsigned staged_ = 0;       // pieces bound, not yet inserted
  std::string piece_;         // the piece being filled
  std::size_t files_ = 0;
  std::uint64_t pieces_ = 0;
};

// Whether the database has the tables for pieces and manifests (`tavrion-admin
// init` adds them to databases made before them).
struct ManifestTables {
  bool pieces = false;
  bool manifests = false;
};
ManifestTables FindManifestTables(updatedb::fb::Attachment& db, updatedb::fb::Transaction& transaction);

// The IDs of the version records that have a manifest; none where the
// database has no table for them.
std::set<std::int32_t> ManifestVersionIds(updatedb::fb::Attachment& db, updatedb::fb::Transaction& transaction);

// The manifest of a version: the one place it is made, for publish, sign and
// manifest alike. The key line names `key`'s fingerprint, or
// release::kUnsignedKey without a key.
release::ReleaseManifest ManifestFor(int versionSet, const std::string& version,
                                      std::vector<release::ManifestFile> files, const sys::SigningKey* key);

// Stores `text` as the manifest of version record `versionId`, replacing one it had.
void StoreManifestText(updatedb::fb::Attachment& db, updatedb::fb::Transaction& transaction, std::int32_t versionId,
                       const std::string& text);

// Stores the manifest as the version's NEW_UPDATE_MANIFEST row (where the
// database has the table) and, with `key`, signs exactly that text into
// NEW_UPDATE_SIGNATURE, so that the signature covers the chunks launchers use.
void StoreManifest(updatedb::fb::Attachment& db, updatedb::fb::Transaction& transaction, std::int32_t versionId,
                   const release::ReleaseManifest& manifest, const sys::SigningKey* key);

// A version record as launchers are offered it.
struct OfferedVersion {
  std::int32_t id = 0;
  int versionSet = 0;
  std::string version;  // UTF-8
};

// The version launchers of `versionSet` are offered now (NEW_VERSION_MANAGER_SEL); none when nothing is published.
std::optional<OfferedVersion> FindOfferedVersion(updatedb::fb::Attachment& db, updatedb::fb::Transaction& transaction,
                                                 const updatedb::TextCodec& codec, int versionSet);

// Called as a version's files are read: the file's index, its bytes read, its size.
using FileProgress = std::function<void(std::size_t file, std::uint64_t done, std::uint64_t total)>;

// The manifest entries of version record `versionId`, its files read once
// each as launchers read them (NEW_UPDATE_FILE_SEL, NEW_UPDATE_FILE_SELBYID).
// With `pieces`, each file's pieces are written anew as its bytes pass.
std::vector<release::ManifestFile> ReadVersionFiles(updatedb::fb::Attachment& db,
                                                    updatedb::fb::Transaction& transaction,
                                                    const updatedb::TextCodec& codec, std::int32_t versionId,
                                                    PieceWriter* pieces, const FileProgress& progress = {});

struct ManifestOutcome {
  OfferedVersion version;
  std::size_t files = 0;
  std::size_t piecedFiles = 0;   // files larger than updatedb::kPackedFileLength
  std::uint64_t pieces = 0;
  bool keptSignature = false;    // the version is signed and its manifest is the signed text
  // The version is signed, but not over this manifest (signed by an older
  // tool, without chunks, or its files changed since): `sign` signs it anew.
  bool signatureOutdated = false;
};

// Writes the pieces of every file of `version` (replacing any) and its
// manifest, in `transaction`. A version signed with the same bytes keeps the
// signed text as its manifest. Throws updatedb::Error when the database lacks
// the tables.
ManifestOutcome WriteVersionManifest(updatedb::fb::Attachment& db, updatedb::fb::Transaction& transaction,
                                     const updatedb::TextCodec& codec, const OfferedVersion& version,
                                     const FileProgress& progress = {});

// The version set `versionSet` offers now gets its pieces and manifest, in
// one transaction; the files' bytes stay as they are. Throws updatedb::Error.
ManifestOutcome ManifestPublishedVersion(const updatedb::DatabaseSettings& settings, int versionSet,
                                         const FileProgress& progress = {});

}  // namespace tavrion::admin
