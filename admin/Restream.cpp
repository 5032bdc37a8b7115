#include "Restream.h"

#include <vector>

#include "Error.h"
#include "Firebird.h"

namespace tavrion::admin {

namespace fb = updatedb::fb;

RestreamOutcome RestreamPublishedVersion(const updatedb::DatabaseSettings& settings, int versionSet) {
  fb::Attachment db = fb::Attachment::Open(settings);
  fb::Transaction tx = db.StartTransaction(fb::TransactionKind::ReadWriteSnapshot);
  RestreamOutcome outcome;
  {
    // The row NEW_VERSION_MANAGER_SEL gives the launchers.
    fb::Statement version = db.Prepare(tx,
                                       "SELECT FIRST 1 ID, CURRENT_VERSION FROM NEW_VERSION_MANAGER "
                                       "WHERE VERSION_SET = ? AND PUBLISHED ORDER BY VERSION_SET DESC, ID DESC");
    version.Input().SetInteger(0, versionSet);
    fb::ResultSet rows = version.Open(tx);
    if (!rows.Fetch())
      throw updatedb::Error("Set " + std::to_string(versionSet) + " publishes no version: there is nothing to rewrite.");
    outcome.id = static_cast<std::int32_t>(rows.Row().GetInteger(0));
    outcome.versionText = rows.Row().GetBytes(1);
  }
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
      ++outcome.files;
      if (!rows.Row().IsNull(1))
        files.push_back({static_cast<std::int32_t>(rows.Row().GetInteger(0)), rows.Row().GetBlobId(1)});
    }
  }
  fb::Statement update = db.Prepare(tx, "UPDATE NEW_UPDATE_FILE SET UPDATE_FILE = ? WHERE ID = ?");
  std::vector<std::byte> segment(fb::kMaxSegment);
  for (const StoredFile& file : files) {
    fb::BlobReader old = db.OpenBlob(tx, file.blob);
    if (old.Kind() == fb::BlobKind::Stream) continue;
    fb::BlobWriter stream = db.CreateBlob(tx, fb::BlobKind::Stream);
    while (const std::size_t got = old.Read(segment)) stream.Write(std::span(segment.data(), got));
    if (stream.BytesWritten() != old.TotalLength())
      throw updatedb::Error("File " + std::to_string(file.id) + " read back shorter than stored.");
    old.Close();
    update.Input().SetBlobId(0, stream.Finish());  // checks the stored length
    update.Input().SetInteger(1, file.id);
    update.Execute(tx);
    ++outcome.rewritten;
  }
  tx.Commit();
  return outcome;
}

}  // namespace tavrion::admin
