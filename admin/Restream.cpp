/*
 * Rewrites the file blobs of the version a set offers now as stream blobs, in one snapshot
 * transaction. It lists the version's file rows first, then copies each blob that is not yet a
 * stream into a new stream blob, checks its length and points the row at it. When anything was
 * rewritten and the manifest tables exist, the version's manifest is written again.
 */
#include "Restream.h"

#include <vector>

#include "Error.h"
#include "Firebird.h"
#include "TextEncoding.h"

namespace tavrion::admin {

namespace fb = updatedb::fb;

RestreamOutcome RestreamPublishedVersion(const updatedb::DatabaseSettings& settings, int versionSet) {
  fb::Attachment db = fb::Attachment::Open(settings);
  fb::Transaction tx = db.StartTransaction(fb::TransactionKind::ReadWriteSnapshot);
  const updatedb::TextCodec codec = updatedb::CodecForDatabaseText(updatedb::ReadRecordedEncoding(db, tx), settings);
  const std::optional<OfferedVersion> version = FindOfferedVersion(db, tx, codec, versionSet);
  if (!version)
    throw updatedb::Error("Set " + std::to_string(versionSet) + " publishes no version: there is nothing to rewrite.");
  RestreamOutcome outcome;
  outcome.id = version->id;
  outcome.versionText = version->version;
  struct StoredFile {
    std::int32_t id;
    ISC_QUAD blob;
  };
  std::vector<StoredFile> files;
  {
    fb::Statement list = db.Prepare(tx, "SELECT ID, UPDATE_FILE FROM NEW_UPDATE_FILE WHERE VERSION_ID = ?");
    list.Input().SetInteger(0, outcome.id);
    fb::ResultSet rows = list.Open(tx);
    while (rows.Fetch()) {
      // Every row is counted, but one with a null file has nothing to rewrite.
      ++outcome.files;
      if (!rows.Row().IsNull(1))
        files.push_back({static_cast<std::int32_t>(rows.Row().GetInteger(0)), rows.Row().GetBlobId(1)});
    }
  }
  fb::Statement update = db.Prepare(tx, "UPDATE NEW_UPDATE_FILE SET UPDATE_FILE = ? WHERE ID = ?");
  std::vector<std::byte> segment(fb::kMaxSegment);
  for (const StoredFile& file : files) {
    fb::BlobReader old = db.OpenBlob(tx, file.blob);
    // Blobs that are streams already are left alone, so running this again rewrites nothing.
    if (old.Kind() == fb::BlobKind::Stream) continue;
    fb::BlobWriter stream = db.CreateBlob(tx, fb::BlobKind::Stream);
    while (const std::size_t got = old.Read(segment)) stream.Write(std::span(segment.data(), got));
    // A copy shorter than the old blob throws before anything is committed.
    if (stream.BytesWritten() != old.TotalLength())
      throw updatedb::Error("File " + std::to_string(file.id) + " read back shorter than stored.");
    old.Close();
    update.Input().SetBlobId(0, stream.Finish());  // checks the stored length
    update.Input().SetInteger(1, file.id);
    update.Execute(tx);
    ++outcome.rewritten;
  }
  // The new rows dropped the version's pieces and manifest.
  if (const ManifestTables tables = FindManifestTables(db, tx); outcome.rewritten > 0 && tables.pieces && tables.manifests)
    outcome.manifest = WriteVersionManifest(db, tx, codec, *version);
  tx.Commit();
  return outcome;
}

}  // namespace tavrion::admin
