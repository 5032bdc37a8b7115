// tavrion-admin's signing keys and signed versions, run as a real process
// against a real database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>

#include "Chunker.h"
#include "ChildProcess.h"
#include "Firebird.h"
#include "ReleaseCrypto.h"
#include "ReleaseKeys.h"
#include "ReleaseManifest.h"
#include "ReleaseSigning.h"
#include "ScratchFolder.h"
#include "TestDatabase.h"
#include "UpdateDatabase.h"

namespace tavrion {
namespace {

namespace fb = updatedb::fb;
using test::ChildResult;
using test::PublishedFile;
using test::RunChild;
using test::TestDatabase;

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

sys::Sha256Digest Sha256Of(std::string_view bytes) {
  sys::Sha256 hash;
  hash.Update(std::as_bytes(std::span(bytes.data(), bytes.size())));
  return hash.Finish();
}

class EmbeddedReleaseAdminTest : public testing::Test {
 protected:
  EmbeddedReleaseAdminTest() {
    testDb_.WriteIni(files_.path());
    ini_ = (files_.path() / "tavrion.ini").string();
  }

  ChildResult Admin(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {TAVRION_ADMIN_PATH, "--ini", ini_});
    return RunChild(arguments);
  }

  // Makes a key and returns its public key line's value.
  std::string Keygen(const std::string& name) {
    const ChildResult made = Admin({"keygen", (files_.path() / name).string()});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    const auto at = made.out.find("release_keys = ");
    if (at == std::string::npos) return "";
    const auto start = at + std::string("release_keys = ").size();
    return made.out.substr(start, made.out.find('\n', start) - start);
  }

  // The manifest launchers read for version record `versionId` ("" when it has none).
  std::string ManifestRow(std::int32_t versionId) {
    fb::Attachment db = fb::Attachment::Open(testDb_.Settings());
    fb::Transaction tx = db.StartTransaction(fb::TransactionKind::ReadOnlySnapshot);
    fb::Statement read = db.Prepare(tx, "SELECT MANIFEST FROM NEW_UPDATE_MANIFEST_SEL(?)");
    read.Input().SetInteger(0, versionId);
    fb::ResultSet rows = read.Open(tx);
    std::string text;
    if (!rows.Fetch()) return text;
    fb::BlobReader blob = db.OpenBlob(tx, rows.Row().GetBlobId(0));
    std::vector<std::byte> buffer(fb::kMaxSegment);
    while (const std::size_t got = blob.Read(buffer)) text.append(reinterpret_cast<const char*>(buffer.data()), got);
    return text;
  }

  // The pieces launchers read for file row `fileId`, in order.
  std::vector<std::string> Pieces(std::int32_t fileId) {
    fb::Attachment db = fb::Attachment::Open(testDb_.Settings());
    fb::Transaction tx = db.StartTransaction(fb::TransactionKind::ReadOnlySnapshot);
    fb::Statement read = db.Prepare(tx, "SELECT PIECE, DATA FROM NEW_UPDATE_PIECE_SEL(?, 0, 1000000)");
    read.Input().SetInteger(0, fileId);
    fb::ResultSet rows = read.Open(tx);
    std::vector<std::string> pieces;
    while (rows.Fetch()) {
      EXPECT_EQ(rows.Row().GetInteger(0), static_cast<std::int64_t>(pieces.size()));
      pieces.push_back(rows.Row().GetBytes(1));
    }
    return pieces;
  }

  // The version `set` offers lists `files` in its manifest with their sizes,
  // SHA-256 and, above the threshold, their content-defined chunks; each file
  // over 32,000 bytes has pieces that reassemble it. Returns the manifest text.
  std::string ExpectPiecesAndManifest(int set, const std::vector<PublishedFile>& files) {
    updatedb::UpdateDatabase launcher(testDb_.Settings());
    const std::int32_t versionId = launcher.LookupVersion(set).value().id;
    const auto entries = launcher.ListFiles(versionId);
    const std::string text = ManifestRow(versionId);
    EXPECT_NE(text, "") << "no manifest";
    if (text.empty()) return text;
    const release::ReleaseManifest manifest = release::ParseManifest(text);
    EXPECT_EQ(manifest.versionSet, set);
    EXPECT_EQ(manifest.files.size(), files.size());
    EXPECT_EQ(entries.size(), files.size());
    for (std::size_t i = 0; i < std::min({manifest.files.size(), files.size(), entries.size()}); ++i) {
      const std::string& bytes = files[i].content;
      const release::ManifestFile& listed = manifest.files[i];
      SCOPED_TRACE(files[i].name + ", " + std::to_string(bytes.size()) + " bytes");
      EXPECT_EQ(listed.name, files[i].name);
      EXPECT_EQ(listed.size, bytes.size());
      EXPECT_TRUE(listed.sha256 == Sha256Of(bytes));
      // The chunks the launcher cuts from the same bytes, hashed.
      std::vector<release::ManifestChunk> chunks;
      if (bytes.size() > release::kChunkedFileLength) {
        std::size_t at = 0;
        for (const std::size_t length : release::CutChunks(std::as_bytes(std::span(bytes.data(), bytes.size())))) {
          chunks.push_back({static_cast<std::uint32_t>(length), Sha256Of(std::string_view(bytes).substr(at, length))});
          at += length;
        }
      }
      EXPECT_EQ(listed.chunks.size(), chunks.size());
      for (std::size_t c = 0; c < std::min(chunks.size(), listed.chunks.size()); ++c) {
        EXPECT_EQ(listed.chunks[c].length, chunks[c].length) << "chunk " << c;
        EXPECT_TRUE(listed.chunks[c].sha256 == chunks[c].sha256) << "chunk " << c;
      }

      const std::vector<std::string> pieces = Pieces(entries[i].id);
      const std::size_t expected = bytes.size() > 32000 ? (bytes.size() + 31999) / 32000 : 0;
      EXPECT_EQ(pieces.size(), expected);
      std::string joined;
      for (std::size_t p = 0; p < pieces.size(); ++p) {
        if (p + 1 < pieces.size()) {
          EXPECT_EQ(pieces[p].size(), 32000u) << "piece " << p;
        }
        joined += pieces[p];
      }
      if (expected > 0) {
        EXPECT_TRUE(joined == bytes) << "the pieces do not reassemble the file";
      }
    }
    return text;
  }

  std::int32_t FileId(int set, const std::string& name) {
    updatedb::UpdateDatabase launcher(testDb_.Settings());
    for (const auto& entry : launcher.ListFiles(launcher.LookupVersion(set).value().id))
      if (entry.fileName == name) return entry.id;
    ADD_FAILURE() << name << " is not published";
    return 0;
  }

  TestDatabase testDb_;
  test::ScratchFolder files_;
  std::string ini_;
};

// Each larger file is stored once more as pieces, and the version's
// manifest lists every file; a change of a file row outside the tool drops
// what it made stale, and `manifest` writes them again.
TEST_F(EmbeddedReleaseAdminTest, PublishWritesPiecesAndAManifestThatAChangedRowDrops) {
  std::vector<PublishedFile> files;
  std::vector<std::string> arguments = {"publish", "--set", "2", "--version", "1.0.0.1"};
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{32000}, std::size_t{32001},
                                 std::size_t{64000}, std::size_t{64001}, std::size_t{256 * 1024},
                                 std::size_t{256 * 1024 + 1}, std::size_t{3'000'017}}) {
    files.push_back({"f" + std::to_string(size) + ".bin", RandomBytes(size, static_cast<unsigned>(size))});
    arguments.push_back(files_.Write(files.back().name, files.back().content).string());
  }
  ChildResult run = Admin(arguments);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string published = ExpectPiecesAndManifest(2, files);
  EXPECT_TRUE(published.starts_with("tavrion-release 2\nset 2\nversion 1.0.0.1\nkey -\n")) << published;

  // Any update of a row, even one that changes nothing: its pieces and the manifest go, the others' pieces stay.
  const std::int32_t changed = FileId(2, "f64001.bin");
  const std::int32_t other = FileId(2, "f3000017.bin");
  testDb_.Execute("UPDATE NEW_UPDATE_FILE SET DOWNLOAD_ORDER = DOWNLOAD_ORDER WHERE ID = " + std::to_string(changed));
  const std::int32_t versionId = updatedb::UpdateDatabase(testDb_.Settings()).LookupVersion(2).value().id;
  EXPECT_EQ(ManifestRow(versionId), "");
  EXPECT_EQ(Pieces(changed).size(), 0u);
  EXPECT_EQ(Pieces(other).size(), 94u);
  run = Admin({"list"});
  EXPECT_NE(run.out.find("1.0.0.1  "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  unsigned  no manifest  offered now"), std::string::npos) << run.out;

  run = Admin({"manifest", "--set", "2"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("Version 1.0.0.1 in set 2 (record " + std::to_string(versionId) +
                         "): the release manifest of 9 files and 119 pieces of the 6 files larger than 32,000 bytes"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(ExpectPiecesAndManifest(2, files), published);
  run = Admin({"list"});
  EXPECT_EQ(run.out.find("no manifest"), std::string::npos) << run.out;

  run = Admin({"manifest", "--set", "1"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("Set 1 publishes no version"), std::string::npos) << run.err;
}

TEST_F(EmbeddedReleaseAdminTest, KeygenWritesAKeyOnlyItsOwnerReadsAndNeverOverwritesOne) {
  const auto keyFile = files_.path() / "release.pem";
  const ChildResult made = Admin({"keygen", keyFile.string()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  struct stat info {};
  ASSERT_EQ(stat(keyFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // One line to put into tavrion.ini; the private key itself appears nowhere.
  std::size_t keyLines = 0;
  std::istringstream lines(made.out);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("release_keys = p256:04") && line.size() == 15 + 5 + 130) ++keyLines;
  EXPECT_EQ(keyLines, 1u) << made.out;
  EXPECT_EQ(made.out.find("PRIVATE KEY"), std::string::npos);

  std::ifstream in(keyFile);
  const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(before.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  const ChildResult again = Admin({"keygen", keyFile.string()});
  EXPECT_NE(again.exitCode, 0);
  EXPECT_NE(again.err.find("never overwritten"), std::string::npos) << again.err;
  std::ifstream after(keyFile);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()), before);
}

TEST_F(EmbeddedReleaseAdminTest, PublishSignVerifyAndList) {
  const std::string key = Keygen("release.pem");
  const std::string otherKey = Keygen("other.pem");
  const std::string data = files_.Write("data.bin", std::string(300000, 'd')).string();
  const std::string program = files_.Write("Quellix.exe", "program").string();

  ChildResult run = Admin({"publish", "--set", "1", "--version", "1.0.0.2", "--force", "--sign",
                           (files_.path() / "release.pem").string(), program, data});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find(", signed."), std::string::npos) << run.out;
  run = Admin({"publish", "--set", "2", "--version", "1.0.0.2", "--force", program});
  ASSERT_EQ(run.exitCode, 0) << run.err;

  run = Admin({"list"});
  const auto set2 = run.out.find("Set 2");
  EXPECT_NE(run.out.substr(0, set2).find("  signed  offered now"), std::string::npos) << run.out;
  EXPECT_NE(run.out.substr(set2).find("  unsigned  offered now"), std::string::npos) << run.out;

  run = Admin({"verify", "--set", "1", "--key", key});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("all 2 files check out"), std::string::npos) << run.out;
  run = Admin({"verify", "--set", "1", "--key", otherKey});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("does not match any of the trusted release_keys"), std::string::npos) << run.out;
  run = Admin({"verify", "--set", "2", "--key", key});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("is not signed"), std::string::npos) << run.out;

  // One byte changed in the database after signing: verify names the file.
  testDb_.Execute("UPDATE NEW_UPDATE_FILE SET UPDATE_FILE = 'prograM' WHERE FILE_NAME = 'Quellix.exe'");
  run = Admin({"verify", "--set", "1", "--key", key});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("\"Quellix.exe\" differs from the signed one"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("data.bin"), std::string::npos) << run.out;

  // Signing what is published reads it back: set 2 now checks out, set 1 with the changed byte.
  for (const char* set : {"1", "2"}) {
    run = Admin({"sign", "--set", set, "--key-file", (files_.path() / "release.pem").string()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    run = Admin({"verify", "--set", set, "--key", key});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  }
  updatedb::UpdateDatabase launcher(testDb_.Settings());
  const auto signature = launcher.ReadReleaseSignature(launcher.LookupVersion(1)->id);
  ASSERT_TRUE(signature.has_value());
  EXPECT_NE(signature->manifest.find(" Quellix.exe\n"), std::string::npos) << signature->manifest;
  EXPECT_EQ(signature->signature.size(), 64u);
  // Signing what was published unsigned: the manifest launchers read is the signed text.
  const auto install = launcher.LookupVersion(2)->id;
  EXPECT_EQ(ManifestRow(install), launcher.ReadReleaseSignature(install).value().manifest);
}

// A signed version's manifest is the signed text, chunks included, so the
// signature covers what launchers fetch by; `manifest` keeps it so.
TEST_F(EmbeddedReleaseAdminTest, TheManifestOfASignedVersionIsTheSignedText) {
  const std::string key = Keygen("release.pem");
  const std::vector<PublishedFile> files = {{"Quellix.exe", "program"}, {"data.bin", RandomBytes(700'000, 9)}};
  std::vector<std::string> arguments = {"publish", "--set", "1", "--version", "1.0.0.2", "--force",
                                        "--sign", (files_.path() / "release.pem").string()};
  for (const PublishedFile& file : files) arguments.push_back(files_.Write(file.name, file.content).string());
  ChildResult run = Admin(arguments);
  ASSERT_EQ(run.exitCode, 0) << run.err;

  const std::string text = ExpectPiecesAndManifest(1, files);
  std::int32_t versionId = 0;
  std::optional<updatedb::ReleaseSignature> signature;
  {
    updatedb::UpdateDatabase launcher(testDb_.Settings());
    versionId = launcher.LookupVersion(1)->id;
    signature = launcher.ReadReleaseSignature(versionId);
  }
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(text, signature->manifest);
  EXPECT_NE(text.find("\nchunk "), std::string::npos) << text;
  EXPECT_EQ(release::ReleaseKeys({key}).Verify(text, signature->signature, "the release").files.at(1).chunks.size(),
            release::ParseManifest(text).files.at(1).chunks.size());
  run = Admin({"verify", "--set", "1", "--key", key});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;

  run = Admin({"manifest", "--set", "1"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("; the manifest is the signed text."), std::string::npos) << run.out;
  EXPECT_EQ(ManifestRow(versionId), signature->manifest);

  // Signed as an older tavrion-admin did, without chunks: the manifest cannot be the signed text, and says so.
  {
    release::ReleaseManifest older = release::ParseManifest(signature->manifest);
    for (release::ManifestFile& file : older.files) file.chunks.clear();
    const sys::SigningKey signer = sys::SigningKey::Load(files_.path() / "release.pem");
    fb::Attachment db = fb::Attachment::Open(testDb_.Settings());
    fb::Transaction tx = db.StartTransaction(fb::TransactionKind::ReadWriteSnapshot);
    admin::StoreSignedManifest(db, tx, versionId, older, signer);
    tx.Commit();
  }
  run = Admin({"manifest", "--set", "1"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("The version's signature does not sign this manifest"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("`tavrion-admin sign --set 1` signs it anew"), std::string::npos) << run.out;
  EXPECT_TRUE(ExpectPiecesAndManifest(1, files).starts_with("tavrion-release 2\nset 1\nversion 1.0.0.2\nkey -\n"));
}

TEST_F(EmbeddedReleaseAdminTest, InitAddsTheLaterObjectsToAnOlderDatabase) {
  testDb_.Publish(1, "1.0.0.1", "", {{"a.txt", "aaa"}});
  testDb_.Execute("DROP PROCEDURE NEW_UPDATE_STRETCH_SEL");
  testDb_.Execute("DROP PROCEDURE NEW_UPDATE_PIN_SEL");
  testDb_.Execute("DROP PROCEDURE NEW_UPDATE_SIGNATURE_SEL");
  testDb_.Execute("DROP TABLE NEW_UPDATE_SIGNATURE");
  testDb_.Execute("DROP PROCEDURE NEW_UPDATE_FILE_BLOB_SEL");
  testDb_.Execute("DROP PROCEDURE NEW_UPDATE_FILE_PACK_SEL");
  testDb_.Execute("DROP PROCEDURE NEW_LAUNCHER_REPORT");
  testDb_.Execute("DROP TABLE NEW_LAUNCHER_REPORT_DESKTOP");
  testDb_.Execute("DROP TABLE NEW_LAUNCHER_REPORT_FAILURE");
  for (const char* group : {"NEW_UPDATE_PIECE", "NEW_UPDATE_MANIFEST"}) {
    testDb_.Execute(std::string("DROP TRIGGER ") + group + "_STALE");
    testDb_.Execute(std::string("DROP PROCEDURE ") + group + "_SEL");
    testDb_.Execute(std::string("DROP TABLE ") + group);
  }
  ChildResult run = Admin({"list"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("1.0.0.1  "), std::string::npos) << run.out;

  // Published as before, with a hint; a manifest needs the tables.
  const std::vector<PublishedFile> files = {{"data.bin", RandomBytes(100'000, 3)}};
  run = Admin({"publish", "--set", "1", "--version", "1.0.0.2", "--force",
               files_.Write(files[0].name, files[0].content).string()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("warning: The database has no tables for the files' pieces and the release manifests"),
            std::string::npos)
      << run.err;
  run = Admin({"manifest", "--set", "1"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("run `tavrion-admin init` to add them"), std::string::npos) << run.err;

  run = Admin({"init"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  for (const char* added : {"Added the release signatures' table and procedure",
                            "Added the procedure that lists each file's stored copy",
                            "Added the procedure that packs small files together",
                            "Added the larger files' pieces, read as rows",
                            "Added the release manifests, for fetching only what changed",
                            "Added the launchers' reports: two tables and a procedure",
                            "Added the procedure that pins a download in one call",
                            "Added the procedure that reads what changed in one call"})
    EXPECT_NE(run.out.find(added), std::string::npos) << run.out;
  run = Admin({"manifest", "--set", "1"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  ExpectPiecesAndManifest(1, files);
  run = Admin({"init"});
  EXPECT_NE(run.out.find("already holds the update schema"), std::string::npos) << run.out;

  Keygen("release.pem");
  run = Admin({"sign", "--set", "1", "--key-file", (files_.path() / "release.pem").string()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  updatedb::UpdateDatabase launcher(testDb_.Settings());
  EXPECT_TRUE(launcher.ReadReleaseSignature(launcher.LookupVersion(1)->id).has_value());
}

// Files other tools stored as segmented blobs are stored anew as stream
// blobs, the same bytes, which launchers can read in parts.
TEST_F(EmbeddedReleaseAdminTest, RestreamRewritesSegmentedBlobsAsStreamBlobs) {
  const std::string bytes(300'000, 'q');
  testDb_.Publish(1, "1.0.0.1", "", {{"data.bin", bytes}, {"b.txt", "b"}});
  const auto kindOf = [&](const std::string& name) {
    fb::Attachment db = fb::Attachment::Open(testDb_.Settings());
    fb::Transaction tx = db.StartTransaction(fb::TransactionKind::ReadOnlySnapshot);
    fb::Statement row = db.Prepare(tx, "SELECT UPDATE_FILE FROM NEW_UPDATE_FILE WHERE FILE_NAME = ?");
    row.Input().SetBytes(0, name);
    fb::ResultSet rows = row.Open(tx);
    EXPECT_TRUE(rows.Fetch());
    return db.OpenBlob(tx, rows.Row().GetBlobId(0)).Kind();
  };
  {
    fb::Attachment db = fb::Attachment::Open(testDb_.Settings());
    fb::Transaction tx = db.StartTransaction(fb::TransactionKind::ReadWriteSnapshot);
    fb::BlobWriter segmented = db.CreateBlob(tx, fb::BlobKind::Segmented);
    segmented.Write(std::as_bytes(std::span(bytes.data(), bytes.size())));
    fb::Statement update = db.Prepare(tx, "UPDATE NEW_UPDATE_FILE SET UPDATE_FILE = ? WHERE FILE_NAME = 'data.bin'");
    update.Input().SetBlobId(0, segmented.Finish());
    update.Execute(tx);
    tx.Commit();
  }
  ASSERT_EQ(kindOf("data.bin"), fb::BlobKind::Segmented);
  ASSERT_EQ(ManifestRow(updatedb::UpdateDatabase(testDb_.Settings()).LookupVersion(1)->id), "");

  ChildResult run = Admin({"restream", "--set", "1"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find(": 1 of 2 files stored anew as stream blobs"), std::string::npos) << run.out;
  EXPECT_EQ(kindOf("data.bin"), fb::BlobKind::Stream);
  {
    updatedb::UpdateDatabase launcher(testDb_.Settings());
    std::string read;
    launcher.ReadFileContent(launcher.ListFiles(launcher.LookupVersion(1)->id).at(0).id,
                             [&](std::span<const std::byte> segment) {
                               read.append(reinterpret_cast<const char*>(segment.data()), segment.size());
                             });
    EXPECT_TRUE(read == bytes) << "the bytes changed";
  }

  // Rewriting the row dropped the version's pieces and manifest; restream wrote them again.
  EXPECT_NE(run.out.find("; the release manifest of 2 files and 10 pieces"), std::string::npos) << run.out;
  ExpectPiecesAndManifest(1, {{"data.bin", bytes}, {"b.txt", "b"}});

  run = Admin({"restream", "--set", "1"});
  EXPECT_NE(run.out.find(": 0 of 2 files stored anew"), std::string::npos) << run.out;
  run = Admin({"restream", "--set", "2"});
  EXPECT_NE(run.exitCode, 0);
  EXPECT_NE(run.err.find("Set 2 publishes no version"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tavrion
