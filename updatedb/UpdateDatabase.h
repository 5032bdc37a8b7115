// The launcher's side of the update database: one attachment, one read-only
// read-committed transaction, and the three stored procedures.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "Error.h"
#include "Settings.h"
#include "StartReport.h"

namespace tavrion::updatedb {

// One row of NEW_VERSION_MANAGER_SEL; NULL columns read as 0 or "". The
// lookup decodes the version text in the settings' encoding (a version is
// ASCII digits and dots, the same in every encoding, and the hand-over needs
// nothing else); DecodeText decodes both texts in the database's own.
struct VersionRecord {
  std::int32_t id = 0;
  std::string currentVersion;       // UTF-8
  std::string updateMessage;        // UTF-8, whole, never cut; empty until DecodeText
  std::string currentVersionBytes;  // as stored
  std::string updateMessageBytes;   // as stored
};

// One row of NEW_UPDATE_FILE_SEL.
struct UpdateFileEntry {
  std::int32_t id = 0;
  std::string fileName;  // UTF-8
  std::int32_t versionId = 0;
};

// Which stored copy of a file's content a call saw: the blob's id, 0 for a
// NULL blob. Replacing a file's content (UPDATE, a re-publication) stores a
// new copy under a new id.
using BlobIdentity = std::uint64_t;

// What NEW_UPDATE_FILE_SELBYID gave for one file id.
struct FileContentInfo {
  bool found = false;             // the procedure returned a row
  bool blobIsNull = false;        // UPDATE_FILE was NULL (published empty file)
  std::uint64_t totalLength = 0;  // the blob's length as the server reports it
  BlobIdentity blob = 0;
};

// The version's content changed on the server while a download read it.
class VersionChanged : public Error {
 public:
  VersionChanged() : Error("The version on the server changed during the download; start again.") {}
};

// The database takes no reports: it predates them, or the account may not make them.
class ReportNotTaken : public Error {
 public:
  using Error::Error;
};

// A file's stored copy is a segmented blob, which is read only from its start.
class NotAStreamBlob : public Error {
 public:
  explicit NotAStreamBlob(std::int32_t fileId)
      : Error("File " + std::to_string(fileId) + " is stored as a segmented blob, which cannot be read in parts.") {}
};

namespace fb {
class Transaction;
class Statement;
}

// The stored copy of every file of a version, as one consistent view of the
// database saw them. While it lives the server keeps that view's record
// versions, so no id it lists can come to stand for other content.
class PinnedVersion {
 public:
  PinnedVersion();
  PinnedVersion(PinnedVersion&&) noexcept;
  PinnedVersion& operator=(PinnedVersion&&) noexcept;
  ~PinnedVersion();

  // Whether the database can tell (it lacks the procedure where it is older).
  bool Known() const { return known_; }
  // The copy of file `fileId`; nothing when the version does not hold it.
  std::optional<BlobIdentity> Copy(std::int32_t fileId) const;
  // Its length in bytes; nothing when the version does not hold it.
  std::optional<std::uint64_t> Length(std::int32_t fileId) const;
  // How many pieces (ReadPieces) it has stored, 0 when none; nothing where
  // the database cannot tell (it lacks NEW_UPDATE_PIN_SEL) or the version
  // does not hold the file.
  std::optional<std::uint64_t> Pieces(std::int32_t fileId) const;
  // Whether ReadPackedFiles can read the small files of this view.
  bool Packs() const { return packs_ || packsLater_; }
  // The version's release manifest as this view holds it (NEW_UPDATE_MANIFEST_SEL):
  // nothing when it has none or the database lacks the procedure.
  const std::optional<std::string>& Manifest() const { return manifest_; }
  // How long the start of the attachment's transaction took: about the
  // link's round-trip time.
  std::chrono::microseconds RoundTrip() const { return roundTrip_; }

 private:
  friend class UpdateDatabase;
  struct Stored {
    BlobIdentity copy;
    std::uint64_t length;
    std::optional<std::uint64_t> pieces;
  };
  bool known_ = false;
  std::unordered_map<std::int32_t, Stored> files_;
  std::optional<std::string> manifest_;
  std::chrono::microseconds roundTrip_{0};
  std::unique_ptr<fb::Transaction> view_;  // the snapshot that keeps them
  std::unique_ptr<fb::Statement> packs_;   // NEW_UPDATE_FILE_PACK_SEL, prepared in the view
  bool packsLater_ = false;                // prepared by the first ReadPackedFiles
  std::unique_ptr<fb::Statement> stretches_;  // NEW_UPDATE_STRETCH_SEL, prepared in the view
  bool noStretches_ = false;                  // the database lacks it
};

// Bytes [offset, offset + length) of one file, for ReadStretches.
struct FileStretch {
  std::int32_t fileId = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Receives a run of bytes of file `fileId` that belong at `offset`.
using StretchSink = std::function<void(std::int32_t fileId, std::uint64_t offset, std::span<const std::byte> bytes)>;

// One attachment streaming a file keeps about 128 KiB in flight per round
// trip: four fill a 100 Mbit/s link up to about 30 ms, not across a VPN or a
// WAN of 60 ms, where eight do.
inline constexpr std::chrono::milliseconds kLongRoundTrip{40};

// Files up to this length come packed together (ReadPackedFiles).
inline constexpr std::uint64_t kPackedFileLength = 32000;
// A larger file's pieces (NEW_UPDATE_PIECE) hold this many bytes each, the
// last one the rest.
inline constexpr std::uint64_t kPieceLength = 32000;

// Receives one small file's whole content.
using PackedFileSink = std::function<void(std::int32_t fileId, std::span<const std::byte> content)>;

// What NEW_UPDATE_SIGNATURE_SEL gave for one version record.
struct ReleaseSignature {
  std::string manifest;                 // the bytes as signed
  std::vector<std::uint8_t> signature;  // r and s
};

// Receives a file's content segment by segment, as it arrives.
using ContentSink = std::function<void(std::span<const std::byte>)>;
// Told a file's whole length and stored copy before its first segment;
// returns how many of its first bytes ReadFileContent is to read: all of them,
// or fewer where the rest is read in parts by ReadFilePart. `isStream` asks the
// server (one round trip) whether the blob is a stream blob, the kind that can
// be read in parts. It may throw to stop the read.
using FirstPart = std::function<std::uint64_t(const FileContentInfo& info, const std::function<bool()>& isStream)>;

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
  // How many attachments a download pass may use at once: the settings'
  // `connections`, or where they leave it out and a round trip takes
  // kLongRoundTrip or more, twice that (at most 8).
  int Connections() const;
  const DatabaseSettings& Settings() const;

  // From another thread: the call under way, if any, fails at once (the
  // download that it serves has failed elsewhere). The attachment is dropped;
  // the next call attaches again.
  void CancelCall() noexcept;

  // NEW_VERSION_MANAGER_SEL(V_ID): the first row, or none.
  std::optional<VersionRecord> LookupVersion(std::int32_t versionSetId);

  // Decodes the record's texts in the encoding the database records
  // (NEW_TEXT_ENCODING_SEL, asked once per connection: one round trip), or
  // where it records none in the settings' encoding. Only an offer, which
  // shows them, needs this.
  void DecodeText(VersionRecord& record);

  // NEW_UPDATE_FILE_SEL(V_ID): every row, in the order returned, its names
  // decoded as DecodeText decodes.
  std::vector<UpdateFileEntry> ListFiles(std::int32_t versionId);

  // NEW_UPDATE_FILE_SELBYID(ID), prepared once per connection: streams the
  // first row's UPDATE_FILE to `sink` in segments of at most 64 KiB (only its
  // first bytes, where `firstPart` says so). Memory does not grow with the
  // file. Throws Error when the blob ends early; an exception thrown by the
  // sink propagates.
  FileContentInfo ReadFileContent(std::int32_t fileId, const ContentSink& sink, const FirstPart& firstPart = {});

  // Bytes [offset, offset + length) of the file's UPDATE_FILE, which must be
  // a stream blob and the stored copy `copy`, to `sink` as ReadFileContent
  // does. Throws VersionChanged when the row or its copy is gone or another,
  // NotAStreamBlob for a segmented blob, Error when the blob ends early.
  void ReadFilePart(std::int32_t fileId, BlobIdentity copy, std::uint64_t offset, std::uint64_t length,
                    const ContentSink& sink);

  // Prepares the calls a transfer over this attachment makes first
  // (NEW_UPDATE_PIECE_SEL, NEW_UPDATE_STRETCH_SEL outside a pinned view), so
  // that its first read waits a round trip less. A database without them is
  // left as it is.
  void PrepareTransfers();

  // NEW_UPDATE_PIECE_SEL: pieces [firstPiece, firstPiece + count) of the
  // file, each to `sink` as it arrives (piece N holds the file's bytes from
  // N * kPieceLength). The client library fetches rows ahead, so one call
  // streams without a round trip per piece. Returns how many came: fewer
  // when the file has no pieces (any more). Throws VersionChanged when they
  // do not come in order.
  std::uint64_t ReadPieces(std::int32_t fileId, std::uint64_t firstPiece, std::uint64_t count, const ContentSink& sink);

  // NEW_UPDATE_PIN_SEL(V_ID), or where the database lacks it
  // NEW_UPDATE_FILE_BLOB_SEL(V_ID) and NEW_UPDATE_MANIFEST_SEL(V_ID): the
  // stored copy of each of the version record's files and the version's
  // manifest, in a snapshot that lasts as long as the result and must end
  // before this attachment. Not Known() on a database without the procedures.
  PinnedVersion PinVersion(std::int32_t versionId);

  // NEW_UPDATE_FILE_PACK_SEL(V_ID) in the pinned view: the content of every
  // file of the version up to kPackedFileLength bytes, in download order, a
  // few round trips for hundreds of files. `pinned` must come from this
  // attachment and be Packs().
  void ReadPackedFiles(PinnedVersion& pinned, std::int32_t versionId, const PackedFileSink& file);

  // Ends the pinned view (a round trip), within `deadline`: where the server
  // does not answer in time the attachment is dropped instead, and the next
  // call attaches again. `pinned` must come from this attachment.
  void EndView(PinnedVersion& pinned, std::chrono::milliseconds deadline) noexcept;
  // Ends the pinned view on a thread of its own, within the stall timeout,
  // while the caller goes on: the attachment's next call (or its end) waits
  // for it. Nothing may use `pinned`'s attachment from elsewhere meanwhile.
  void EndViewBeside(PinnedVersion&& pinned);

  // Prepares NEW_UPDATE_STRETCH_SEL in the pinned view, once. False where
  // the database lacks it (or `pinned` is not Known()).
  bool PrepareStretches(PinnedVersion& pinned);

  // NEW_UPDATE_STRETCH_SEL(V_ID, ...) in the pinned view: the bytes of every
  // stretch, each in order, in one cursor (a call per few hundred
  // stretches). A stretch whose file is not the version's, or that goes
  // beyond its end, comes short or not at all: the caller counts. Requires
  // PrepareStretches to have said yes; `pinned` must come from this attachment.
  void ReadStretches(PinnedVersion& pinned, std::int32_t versionId, const std::vector<FileStretch>& stretches,
                     const StretchSink& sink);

  // The same call outside any pinned view, in this attachment's own
  // transaction: for stretches read beside the attachment that pinned the
  // version, whose bytes the caller checks against what it expects.
  void ReadStretches(std::int32_t versionId, const std::vector<FileStretch>& stretches, const StretchSink& sink);

  // Closes `other`, an attachment done with its work, on a thread of its
  // own: the round trips of its end keep nobody waiting. This attachment's
  // end waits for it. From the thread that uses this attachment.
  void CloseBeside(std::unique_ptr<UpdateDatabase> other);

  // NEW_UPDATE_SIGNATURE_SEL(V_ID): the version's signed release manifest and
  // its signature, or nothing when the version is not signed.
  std::optional<ReleaseSignature> ReadReleaseSignature(std::int32_t versionId);

  // NEW_LAUNCHER_REPORT: records what this start did, texts cut to their
  // bounds, in a write transaction of its own, committed. Ends within
  // `deadline` whatever the server does: a call still under way then is
  // aborted, and the attachment with it. Where the attachment is gone (a
  // failed pass cancelled its call, the connection broke), a new one is made
  // for the report within the same deadline. Throws ReportNotTaken where the
  // database has no such procedure or the account may not run it, Error
  // otherwise.
  void ReportStart(const fleet::StartReport& report, std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrion::updatedb
