/*
 * Turns a version's file bytes into release manifest entries and NEW_UPDATE_PIECE rows in a single
 * pass per file, then stores the manifest text. FileDigest keeps running SHA-256 hashes for the
 * whole file and for the chunk lengths that release::ChunkCutter reports. PieceWriter cuts the
 * same bytes into pieces and inserts them in batches through one prepared EXECUTE BLOCK.
 * ReadVersionFiles streams each blob to both. WriteVersionManifest assembles the manifest and
 * keeps an existing signed text whenever it renders to the same bytes. All of this runs in the
 * caller's transaction, except ManifestPublishedVersion, which opens a snapshot transaction of its
 * own and commits only after everything succeeded.
 */
#include "VersionManifest.h"

#include "Error.h"
#include "ReleaseKeys.h"
#include "ReleaseSigning.h"
#include "TextEncoding.h"
#include "UpdateDatabase.h"

namespace tavrion::admin {

using updatedb::Error;
namespace fb = updatedb::fb;

namespace {

// A view over the string's characters as bytes, for blob writes; nothing is copied.
std::span<const std::byte> Bytes(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

bool TableExists(fb::Attachment& db, fb::Transaction& tx, std::string_view name) {
  // The name is passed as a parameter, and a match in the catalogue means the table exists in this
  // transaction's view.
  fb::Statement statement =
      db.Prepare(tx, "SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = CAST(? AS VARCHAR(63))");
  statement.Input().SetBytes(0, name);
  fb::ResultSet rows = statement.Open(tx);
  return rows.Fetch();
}

std::string ReadBlobText(fb::Attachment& db, fb::Transaction& tx, const ISC_QUAD& id) {
  std::string text;
  fb::BlobReader blob = db.OpenBlob(tx, id);
  // One buffer of a full segment is reused, and Read returning 0 ends the loop.
  std::vector<std::byte> buffer(fb::kMaxSegment);
  while (const std::size_t got = blob.Read(buffer)) text.append(reinterpret_cast<const char*>(buffer.data()), got);
  return text;
}

// The text NEW_UPDATE_SIGNATURE holds for the version, if it is signed.
std::optional<std::string> SignedManifestText(fb::Attachment& db, fb::Transaction& tx, std::int32_t versionId) {
  // Gives nullopt when the signature table is absent, when the version has no row, or when its
  // MANIFEST is NULL.
  if (!TableExists(db, tx, "NEW_UPDATE_SIGNATURE")) return std::nullopt;
  fb::Statement read = db.Prepare(tx, "SELECT MANIFEST FROM NEW_UPDATE_SIGNATURE WHERE VERSION_ID = ?");
  read.Input().SetInteger(0, versionId);
  fb::ResultSet rows = read.Open(tx);
  if (!rows.Fetch() || rows.Row().IsNull(0)) return std::nullopt;
  return ReadBlobText(db, tx, rows.Row().GetBlobId(0));
}

}  // namespace

// ---- FileDigest

void FileDigest::Update(std::span<const std::byte> bytes) {
  // Counts every byte, including those of a chunk that is still open.
  size_ += bytes.size();
  file_.Update(bytes);
  std::size_t at = 0;
  // Feed returns the length of each chunk that ends inside `bytes`, counting the bytes earlier
  // calls already hashed. For example, with chunkLength_ = 100 and Feed returning {300} for a
  // 500-byte span, here = 200 closes the chunk with bytes 0..199, and the remaining 300 bytes
  // start the next one.
  for (const std::size_t length : cutter_.Feed(bytes)) {
    // The chunk's earlier bytes went into its hash with earlier calls.
    const std::size_t here = length - chunkLength_;
    chunk_.Update(bytes.subspan(at, here));
    chunks_.push_back(release::ManifestChunk{static_cast<std::uint32_t>(length), chunk_.Finish()});
    // A fresh hasher is needed for each chunk; after the first cut, chunkLength_ is 0, so any
    // further lengths lie wholly in this span.
    chunk_ = sys::Sha256();
    at += here;
    chunkLength_ = 0;
  }
  // Whatever follows the last cut, possibly the whole span, belongs to the open chunk.
  chunk_.Update(bytes.subspan(at));
  chunkLength_ += bytes.size() - at;
}

release::ManifestFile FileDigest::Finish(std::string name) {
  // A non-zero result is the length of the trailing chunk, whose bytes chunk_ has already hashed.
  if (const std::size_t last = cutter_.Finish())
    chunks_.push_back(release::ManifestChunk{static_cast<std::uint32_t>(last), chunk_.Finish()});
  release::ManifestFile file{std::move(name), size_, file_.Finish(), {}};
  // Files at or below kChunkedFileLength get an empty chunk list, although their chunks were
  // hashed.
  if (size_ > release::kChunkedFileLength) file.chunks = std::move(chunks_);
  return file;
}

// ---- PieceWriter

namespace {

// EXECUTE BLOCK (F, P, D0 .. Dn-1): D0 goes in as piece P of file F, D1 as
// P + 1 unless it is NULL, and so on.
std::string InsertPiecesStatement(unsigned count) {
  // For example, count = 3 declares F, P, D0, D1 and D2. D0 is inserted as piece P
  // unconditionally, while D1 and D2 are inserted as P + 1 and P + 2 only when they are not NULL.
  // A run therefore always inserts at least one piece.
  std::string parameters = "F INTEGER = ?, P INTEGER = ?";
  std::string body;
  for (unsigned k = 0; k < count; ++k) {
    const std::string d = "D" + std::to_string(k);
    parameters += ", " + d + " VARCHAR(" + std::to_string(updatedb::kPieceLength) + ") CHARACTER SET OCTETS = ?";
    const std::string insert = "INSERT INTO NEW_UPDATE_PIECE (FILE_ID, PIECE, DATA) VALUES (:F, :P + " +
                               std::to_string(k) + ", :" + d + ");\n";
    // Only slot 0 lacks the NULL guard, which is why Run must never execute with nothing staged.
    body += k == 0 ? insert : "  IF (:" + d + " IS NOT NULL) THEN " + insert;
  }
  return "EXECUTE BLOCK (" + parameters + ") AS\nBEGIN\n  " + body + "END";
}

}  // namespace

// The eight-slot insert is prepared once per writer and reused for every file and every run.
PieceWriter::PieceWriter(fb::Attachment& db, fb::Transaction& transaction)
    : db_(db), transaction_(transaction), insert_(db.Prepare(transaction, InsertPiecesStatement(kPiecesPerRun))) {
  piece_.reserve(updatedb::kPieceLength);
}

// Resets the per-file counters. The delete statement is prepared on first use and kept for later
// files.
void PieceWriter::Begin(std::int32_t fileId, bool dropOld) {
  fileId_ = fileId;
  bytes_ = 0;
  written_ = 0;
  staged_ = 0;
  piece_.clear();
  if (!dropOld) return;
  if (!drop_) drop_.emplace(db_.Prepare(transaction_, "DELETE FROM NEW_UPDATE_PIECE WHERE FILE_ID = ?"));
  drop_->Input().SetInteger(0, fileId);
  drop_->Execute(transaction_);
}

void PieceWriter::Write(std::span<const std::byte> bytes) {
  bytes_ += bytes.size();
  while (!bytes.empty()) {
    // Fills the current piece up to kPieceLength. For example, with 100 bytes already in the piece
    // and a 300-byte span, the first take is min(300, kPieceLength - 100).
    const std::size_t take = std::min<std::size_t>(bytes.size(), updatedb::kPieceLength - piece_.size());
    piece_.append(reinterpret_cast<const char*>(bytes.data()), take);
    bytes = bytes.subspan(take);
    if (piece_.size() == updatedb::kPieceLength) Stage();
  }
}

std::int32_t PieceWriter::Finish() {
  // A file of up to kPackedFileLength bytes has no pieces: it was never run.
  if (bytes_ > updatedb::kPackedFileLength) {
    // A partly filled last piece is staged too, so the final piece holds the rest of the file.
    if (!piece_.empty()) Stage();
    if (staged_ > 0) Run();
    ++files_;
  }
  // For a small file this discards the bound pieces without inserting them, and written_ stays 0.
  staged_ = 0;
  piece_.clear();
  return written_;
}

void PieceWriter::Stage() {
  // A full batch is inserted before the slot is bound, so the index 2 + staged_ stays within the
  // eight data parameters. The eighth piece waits until a ninth one arrives or Finish runs.
  if (staged_ == kPiecesPerRun) Run();
  insert_.Input().SetBytes(2 + staged_, piece_);
  ++staged_;
  piece_.clear();
}

void PieceWriter::Run() {
  fb::Message& input = insert_.Input();
  input.SetInteger(0, fileId_);
  // P is the number of pieces already inserted, so pieces are numbered from 0. For example, 19
  // pieces run at P = 0 with 8, at P = 8 with 8, and from Finish at P = 16 with 3.
  input.SetInteger(1, written_);
  // Unused slots are set to NULL so the block's guards skip them. Without this, slots left from
  // the previous run would be inserted again.
  for (unsigned k = staged_; k < kPiecesPerRun; ++k) input.SetNull(2 + k);
  insert_.Execute(transaction_);
  written_ += static_cast<std::int32_t>(staged_);
  pieces_ += staged_;
  staged_ = 0;
}

// ---- The manifest

ManifestTables FindManifestTables(fb::Attachment& db, fb::Transaction& transaction) {
  return ManifestTables{TableExists(db, transaction, "NEW_UPDATE_PIECE"),
                        TableExists(db, transaction, "NEW_UPDATE_MANIFEST")};
}

std::set<std::int32_t> ManifestVersionIds(fb::Attachment& db, fb::Transaction& transaction) {
  std::set<std::int32_t> ids;
  if (!TableExists(db, transaction, "NEW_UPDATE_MANIFEST")) return ids;
  fb::Statement statement = db.Prepare(transaction, "SELECT VERSION_ID FROM NEW_UPDATE_MANIFEST");
  fb::ResultSet rows = statement.Open(transaction);
  while (rows.Fetch()) ids.insert(static_cast<std::int32_t>(rows.Row().GetInteger(0)));
  return ids;
}

release::ReleaseManifest ManifestFor(int versionSet, const std::string& version,
                                      std::vector<release::ManifestFile> files, const sys::SigningKey* key) {
  return release::ReleaseManifest{
      versionSet, version, key ? release::KeyFingerprint(key->PublicPoint()) : std::string(release::kUnsignedKey),
      std::move(files)};
}

void StoreManifestText(fb::Attachment& db, fb::Transaction& transaction, std::int32_t versionId,
                       const std::string& text) {
  // The blob is written and closed first; its ID then goes into the row.
  fb::BlobWriter blob = db.CreateBlob(transaction);
  blob.Write(Bytes(text));
  // MATCHING (VERSION_ID) replaces an existing manifest of the version instead of adding a second
  // row.
  fb::Statement store = db.Prepare(
      transaction, "UPDATE OR INSERT INTO NEW_UPDATE_MANIFEST (VERSION_ID, MANIFEST) VALUES (?, ?) MATCHING (VERSION_ID)");
  store.Input().SetInteger(0, versionId);
  store.Input().SetBlobId(1, blob.Finish());
  store.Execute(transaction);
}

void StoreManifest(fb::Attachment& db, fb::Transaction& transaction, std::int32_t versionId,
                   const release::ReleaseManifest& manifest, const sys::SigningKey* key) {
  // Signing comes first. The manifest row is written only where its table exists, so older schemas
  // still get signed.
  if (key) StoreSignedManifest(db, transaction, versionId, manifest, *key);
  if (TableExists(db, transaction, "NEW_UPDATE_MANIFEST"))
    StoreManifestText(db, transaction, versionId, release::WriteManifest(manifest));
}

// ---- Reading a published version

std::optional<OfferedVersion> FindOfferedVersion(fb::Attachment& db, fb::Transaction& transaction,
                                                 const updatedb::TextCodec& codec, int versionSet) {
  // Only the first row the procedure returns is used; no row means the set publishes nothing.
  fb::Statement lookup = db.Prepare(transaction, "SELECT ID, CURRENT_VERSION FROM NEW_VERSION_MANAGER_SEL(?)");
  lookup.Input().SetInteger(0, versionSet);
  fb::ResultSet rows = lookup.Open(transaction);
  if (!rows.Fetch()) return std::nullopt;
  return OfferedVersion{static_cast<std::int32_t>(rows.Row().GetInteger(0)), versionSet,
                        codec.Decode(rows.Row().GetBytes(1))};
}

std::vector<release::ManifestFile> ReadVersionFiles(fb::Attachment& db, fb::Transaction& transaction,
                                                    const updatedb::TextCodec& codec, std::int32_t versionId,
                                                    PieceWriter* pieces, const FileProgress& progress) {
  // IDs and names are collected first; the listing's statement and rows close at the end of the
  // block, before any file content is opened.
  std::vector<std::int32_t> ids;
  std::vector<std::string> names;
  {
    fb::Statement list = db.Prepare(transaction, "SELECT ID, FILE_NAME FROM NEW_UPDATE_FILE_SEL(?)");
    list.Input().SetInteger(0, versionId);
    fb::ResultSet rows = list.Open(transaction);
    while (rows.Fetch()) {
      ids.push_back(static_cast<std::int32_t>(rows.Row().GetInteger(0)));
      names.push_back(codec.Decode(rows.Row().GetBytes(1)));
    }
  }
  std::vector<release::ManifestFile> files;
  // Prepared once and reopened for each file ID.
  fb::Statement content = db.Prepare(transaction, "SELECT UPDATE_FILE FROM NEW_UPDATE_FILE_SELBYID(?)");
  std::vector<std::byte> buffer(fb::kMaxSegment);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    content.Input().SetInteger(0, ids[i]);
    fb::ResultSet rows = content.Open(transaction);
    FileDigest digest;
    // `true` deletes the file's old pieces, so the rows written below replace them rather than
    // adding to them.
    if (pieces) pieces->Begin(ids[i], true);
    // A missing row or a NULL blob gives an entry with zero bytes and no pieces.
    if (rows.Fetch() && !rows.Row().IsNull(0)) {
      fb::BlobReader blob = db.OpenBlob(transaction, rows.Row().GetBlobId(0));
      const std::uint64_t total = blob.TotalLength();
      // Progress is reported once with 0 done, then after each segment with the running size.
      if (progress) progress(i, 0, total);
      while (const std::size_t got = blob.Read(buffer)) {
        const std::span<const std::byte> bytes(buffer.data(), got);
        digest.Update(bytes);
        if (pieces) pieces->Write(bytes);
        if (progress) progress(i, digest.Size(), total);
      }
      blob.Close();
    }
    // Finish runs for every file, including empty ones, so the writer's state is reset before the
    // next Begin.
    if (pieces) pieces->Finish();
    // Names are moved out because each one is used exactly once.
    files.push_back(digest.Finish(std::move(names[i])));
  }
  return files;
}

ManifestOutcome WriteVersionManifest(fb::Attachment& db, fb::Transaction& transaction,
                                     const updatedb::TextCodec& codec, const OfferedVersion& version,
                                     const FileProgress& progress) {
  const ManifestTables tables = FindManifestTables(db, transaction);
  // Both tables are required because the pieces and the manifest are written together.
  if (!tables.pieces || !tables.manifests)
    throw Error("The database has no tables for the files' pieces and the release manifests yet; run "
                "`tavrion-admin init` to add them.");
  ManifestOutcome outcome;
  outcome.version = version;
  // The writer is passed to ReadVersionFiles, so one read of each blob both hashes it and writes
  // its pieces.
  PieceWriter pieces(db, transaction);
  release::ReleaseManifest manifest = ManifestFor(
      version.versionSet, version.version, ReadVersionFiles(db, transaction, codec, version.id, &pieces, progress),
      nullptr);
  outcome.files = manifest.files.size();
  outcome.piecedFiles = pieces.FilesWithPieces();
  outcome.pieces = pieces.PiecesWritten();

  // The manifest is rendered with the unsigned key line, since no key is given.
  std::string text = release::WriteManifest(manifest);
  // Signed over the same bytes: the manifest is the signed text, which covers its chunks too.
  if (const std::optional<std::string> signedText = SignedManifestText(db, transaction, version.id)) {
    try {
      // The signed text's key fingerprint is copied in, so the two renderings differ only if the
      // files or chunks differ.
      manifest.keyFingerprint = release::ParseManifest(*signedText).keyFingerprint;
      // Keeping the signed text is safe only when it matches byte for byte; otherwise the freshly
      // rendered text is stored.
      if (release::WriteManifest(manifest) == *signedText) {
        text = *signedText;
        outcome.keptSignature = true;
      }
    } catch (const Error&) {
      // A signature this program cannot read signs nothing it writes.
    }
    // Set only when a signed text exists, so an unsigned version reports neither flag.
    outcome.signatureOutdated = !outcome.keptSignature;
  }
  StoreManifestText(db, transaction, version.id, text);
  return outcome;
}

ManifestOutcome ManifestPublishedVersion(const updatedb::DatabaseSettings& settings, int versionSet,
                                         const FileProgress& progress) {
  fb::Attachment db = fb::Attachment::Open(settings);
  // A snapshot transaction gives every file read and the pieces written one consistent view.
  fb::Transaction tx = db.StartTransaction(fb::TransactionKind::ReadWriteSnapshot);
  const updatedb::TextCodec codec = updatedb::CodecForDatabaseText(updatedb::ReadRecordedEncoding(db, tx), settings);
  const std::optional<OfferedVersion> version = FindOfferedVersion(db, tx, codec, versionSet);
  if (!version)
    throw Error("Set " + std::to_string(versionSet) + " publishes no version: there is nothing to write a manifest for.");
  ManifestOutcome outcome = WriteVersionManifest(db, tx, codec, *version, progress);
  // The pieces and the manifest become visible together only here; any exception above skips the
  // commit.
  tx.Commit();
  return outcome;
}

}  // namespace tavrion::admin
