/*
 * Signs and checks the version that launchers of a set are offered, reading it through
 * FindOfferedVersion and ReadVersionFiles with the codec launchers read the text with (CodecOf).
 * SignPublishedVersion builds a manifest from those files and stores it in the same snapshot
 * transaction it read them in. VerifyPublishedVersion reads the stored manifest and signature,
 * verifies them against the keys and compares the files by position. StoreSignedManifest writes a
 * manifest's text and its signature, one row per version; SignedVersionIds tolerates a database
 * without the signatures' table.
 */
#include "ReleaseSigning.h"

#include <algorithm>
#include <optional>

#include "Error.h"
#include "TextCodec.h"
#include "TextEncoding.h"

namespace tavrion::admin {

using updatedb::Error;
namespace fb = updatedb::fb;

namespace {

// A view of the text's own bytes, so what is signed and what is written to the blob are the same
// bytes.
std::span<const std::byte> Bytes(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

// A published version as launchers read it, with each file's manifest entry.
struct PublishedRelease {
  OfferedVersion version;
  std::vector<release::ManifestFile> files;
};

// The version launchers of `versionSet` are offered now, through the same procedures they call.
PublishedRelease ReadPublishedRelease(fb::Attachment& db, fb::Transaction& tx, const updatedb::TextCodec& codec,
                                      int versionSet) {
  const std::optional<OfferedVersion> version = FindOfferedVersion(db, tx, codec, versionSet);
  if (!version) throw Error("Nothing is published in set " + std::to_string(versionSet) + ".");
  return PublishedRelease{*version, ReadVersionFiles(db, tx, codec, version->id, nullptr)};
}

// The codec launchers read the database's text with.
updatedb::TextCodec CodecOf(fb::Attachment& db, fb::Transaction& tx, const updatedb::DatabaseSettings& settings) {
  return updatedb::CodecForDatabaseText(updatedb::ReadRecordedEncoding(db, tx), settings);
}

}  // namespace

void StoreSignedManifest(fb::Attachment& db, fb::Transaction& transaction, std::int32_t versionId,
                         const release::ReleaseManifest& manifest, const sys::SigningKey& key) {
  // The text is written once and used for both the signature and the blob, so the signature covers
  // exactly the stored bytes.
  const std::string text = release::WriteManifest(manifest);
  const std::vector<std::uint8_t> signature = key.Sign(Bytes(text));
  fb::BlobWriter blob = db.CreateBlob(transaction);
  blob.Write(Bytes(text));
  // MATCHING (VERSION_ID) makes signing a version again replace its row instead of adding a
  // second; SIGNED_AT takes the server's time.
  fb::Statement store = db.Prepare(transaction,
                                   "UPDATE OR INSERT INTO NEW_UPDATE_SIGNATURE (VERSION_ID, MANIFEST, SIGNATURE, "
                                   "SIGNED_AT) VALUES (?, ?, ?, CURRENT_TIMESTAMP) MATCHING (VERSION_ID)");
  store.Input().SetInteger(0, versionId);
  store.Input().SetBlobId(1, blob.Finish());
  store.Input().SetBytes(2, std::string(signature.begin(), signature.end()));
  store.Execute(transaction);
}

std::set<std::int32_t> SignedVersionIds(fb::Attachment& db, fb::Transaction& transaction) {
  std::set<std::int32_t> ids;
  std::optional<fb::Statement> statement;
  try {
    // Any failure to prepare the query is taken to mean the table is missing, and yields an empty
    // set.
    statement.emplace(db.Prepare(transaction, "SELECT VERSION_ID FROM NEW_UPDATE_SIGNATURE"));
  } catch (const fb::CallError&) {
    return ids;  // a database from before release signatures
  }
  fb::ResultSet rows = statement->Open(transaction);
  while (rows.Fetch()) ids.insert(static_cast<std::int32_t>(rows.Row().GetInteger(0)));
  return ids;
}

SignedRelease SignPublishedVersion(const updatedb::DatabaseSettings& settings, int versionSet,
                                   const sys::SigningKey& key) {
  fb::Attachment db = fb::Attachment::Open(settings);
  // A snapshot, so the version found, its files and the manifest written for them belong to one
  // consistent view.
  fb::Transaction tx = db.StartTransaction(fb::TransactionKind::ReadWriteSnapshot);
  const updatedb::TextCodec codec = CodecOf(db, tx, settings);
  PublishedRelease release = ReadPublishedRelease(db, tx, codec, versionSet);
  // Counted before the files are moved into the manifest.
  const std::size_t files = release.files.size();
  StoreManifest(db, tx, release.version.id,
                ManifestFor(versionSet, release.version.version, std::move(release.files), &key), &key);
  tx.Commit();
  return SignedRelease{release.version.id, release.version.version, files};
}

ReleaseCheck VerifyPublishedVersion(const updatedb::DatabaseSettings& settings, int versionSet,
                                    const release::ReleaseKeys& keys) {
  fb::Attachment db = fb::Attachment::Open(settings);
  fb::Transaction tx = db.StartTransaction(fb::TransactionKind::ReadWriteSnapshot);  // one consistent view
  const updatedb::TextCodec codec = CodecOf(db, tx, settings);
  const PublishedRelease release = ReadPublishedRelease(db, tx, codec, versionSet);
  ReleaseCheck check{SignedRelease{release.version.id, release.version.version, release.files.size()}, {}, {}};
  const std::string name = "version " + release.version.version + " (set " + std::to_string(versionSet) +
                           ", record " + std::to_string(release.version.id) + ")";

  fb::Statement read = db.Prepare(tx, "SELECT MANIFEST, SIGNATURE FROM NEW_UPDATE_SIGNATURE_SEL(?)");
  read.Input().SetInteger(0, release.version.id);
  fb::ResultSet rows = read.Open(tx);
  // No row: an unsigned version is reported as a problem, not thrown.
  if (!rows.Fetch()) {
    check.problems.push_back("The " + name + " is not signed.");
    return check;
  }
  std::string manifestText;
  // A null manifest leaves the text empty, which is handed to Verify as it is.
  if (!rows.Row().IsNull(0)) {
    fb::BlobReader blob = db.OpenBlob(tx, rows.Row().GetBlobId(0));
    std::vector<std::byte> buffer(fb::kMaxSegment);
    while (const std::size_t got = blob.Read(buffer)) manifestText.append(reinterpret_cast<const char*>(buffer.data()), got);
  }
  const std::string signatureText = rows.Row().GetBytes(1);
  const std::vector<std::uint8_t> signature(signatureText.begin(), signatureText.end());

  release::ReleaseManifest manifest;
  try {
    // A signature that does not verify ends the check: there is no trusted manifest to compare the
    // files with.
    manifest = keys.Verify(manifestText, signature, "the " + name);
  } catch (const Error& e) {
    check.problems.push_back(e.what());
    return check;
  }
  check.signer = manifest.keyFingerprint;
  // The signed manifest must name this set and version text, or a valid signature of another
  // version would pass.
  if (manifest.versionSet != versionSet || manifest.version != release.version.version)
    check.problems.push_back("The signature belongs to version " + manifest.version + " of set " +
                             std::to_string(manifest.versionSet) + ", not to the " + name + ".");
  // Compares by position up to the longer list: with 3 signed files and 2 published, index 2
  // reports "signed but not published". Each file reports only its first difference, in the order
  // name, size, SHA-256.
  for (std::size_t i = 0; i < std::max(manifest.files.size(), release.files.size()); ++i) {
    if (i >= release.files.size()) {
      check.problems.push_back("\"" + manifest.files[i].name + "\" is signed but not published.");
      continue;
    }
    const release::ManifestFile& published = release.files[i];
    if (i >= manifest.files.size()) {
      check.problems.push_back("\"" + published.name + "\" is published but not signed.");
      continue;
    }
    const release::ManifestFile& signedFile = manifest.files[i];
    if (published.name != signedFile.name)
      check.problems.push_back("File " + std::to_string(i + 1) + " is \"" + published.name +
                               "\", but the signed one is \"" + signedFile.name + "\".");
    else if (published.size != signedFile.size)
      check.problems.push_back("\"" + published.name + "\" is " + std::to_string(published.size) +
                               " bytes, but the signed one " + std::to_string(signedFile.size) + ".");
    else if (published.sha256 != signedFile.sha256)
      check.problems.push_back("\"" + published.name + "\" differs from the signed one (SHA-256).");
  }
  return check;
}

}  // namespace tavrion::admin
