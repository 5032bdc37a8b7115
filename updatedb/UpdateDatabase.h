// The launcher's side of the update database: one attachment, one read-only
// read-committed transaction, and the three stored procedures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Settings.h"

namespace tavrion::updatedb {

// One row of NEW_VERSION_MANAGER_SEL. Text is UTF-8, decoded with the
// configured encoding; NULL columns read as 0 or "".
struct VersionRecord {
  std::int32_t id = 0;
  std::string currentVersion;
  std::string updateMessage;  // whole, never cut
};

// One row of NEW_UPDATE_FILE_SEL.
struct UpdateFileEntry {
  std::int32_t id = 0;
  std::string fileName;  // UTF-8
};

// What NEW_UPDATE_FILE_SELBYID gave for one file id.
struct FileContentInfo {
  bool found = false;             // the procedure returned a row
  bool blobIsNull = false;        // UPDATE_FILE was NULL (published empty file)
  std::uint64_t totalLength = 0;  // the blob's length as the server reports it
};

// What NEW_UPDATE_SIGNATURE_SEL gave for one version record.
struct ReleaseSignature {
  std::string manifest;                 // the bytes as signed
  std::vector<std::uint8_t> signature;  // r and s
};

// Receives a file's content segment by segment, as it arrives.
using ContentSink = std::function<void(std::span<const std::byte>)>;
// Receives a file's whole length before its first segment.
using LengthSink = std::function<void(std::uint64_t)>;

class UpdateDatabase {
 public:
  // Attaches (over TCP, or through the embedded engine when `server` is empty)
  // and starts the transaction. Throws Error.
  explicit UpdateDatabase(const DatabaseSettings& settings);
  ~UpdateDatabase();
  UpdateDatabase(const UpdateDatabase&) = delete;
  UpdateDatabase& operator=(const UpdateDatabase&) = delete;

  // Another attachment with the same settings, for transfers beside this one.
  std::unique_ptr<UpdateDatabase> OpenAnother() const;
  // How many attachments a download pass may use at once.
  int Connections() const;

  // NEW_VERSION_MANAGER_SEL(V_ID): the first row, or none.
  std::optional<VersionRecord> LookupVersion(std::int32_t versionSetId);

  // NEW_UPDATE_FILE_SEL(V_ID): every row, in the order returned.
  std::vector<UpdateFileEntry> ListFiles(std::int32_t versionId);

  // NEW_UPDATE_FILE_SELBYID(ID), prepared once per connection: streams the
  // first row's UPDATE_FILE to `sink` in segments of at most 64 KiB. Memory
  // does not grow with the file. An exception thrown by the sink propagates.
  FileContentInfo ReadFileContent(std::int32_t fileId, const ContentSink& sink, const LengthSink& announceLength = {});

  // NEW_UPDATE_SIGNATURE_SEL(V_ID): the version's signed release manifest and
  // its signature, or nothing when the version is not signed.
  std::optional<ReleaseSignature> ReadReleaseSignature(std::int32_t versionId);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrion::updatedb
