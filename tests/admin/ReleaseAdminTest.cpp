// tavrion-admin's signing keys and signed versions, run as a real process
// against a real database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "ChildProcess.h"
#include "Firebird.h"
#include "ScratchFolder.h"
#include "TestDatabase.h"
#include "UpdateDatabase.h"

namespace tavrion {
namespace {

using test::ChildResult;
using test::RunChild;
using test::TestDatabase;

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

  TestDatabase testDb_;
  test::ScratchFolder files_;
  std::string ini_;
};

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
}

TEST_F(EmbeddedReleaseAdminTest, InitAddsTheLaterObjectsToAnOlderDatabase) {
  testDb_.Publish(1, "1.0.0.1", "", {{"a.txt", "aaa"}});
  testDb_.Execute("DROP PROCEDURE NEW_UPDATE_SIGNATURE_SEL");
  testDb_.Execute("DROP TABLE NEW_UPDATE_SIGNATURE");
  testDb_.Execute("DROP PROCEDURE NEW_UPDATE_FILE_BLOB_SEL");
  testDb_.Execute("DROP PROCEDURE NEW_UPDATE_FILE_PACK_SEL");
  testDb_.Execute("DROP PROCEDURE NEW_LAUNCHER_REPORT");
  testDb_.Execute("DROP TABLE NEW_LAUNCHER_REPORT_DESKTOP");
  testDb_.Execute("DROP TABLE NEW_LAUNCHER_REPORT_FAILURE");
  ChildResult run = Admin({"list"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("1.0.0.1  "), std::string::npos) << run.out;

  run = Admin({"init"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  for (const char* added : {"Added the release signatures' table and procedure",
                            "Added the procedure that lists each file's stored copy",
                            "Added the procedure that packs small files together",
                            "Added the launchers' reports: two tables and a procedure"})
    EXPECT_NE(run.out.find(added), std::string::npos) << run.out;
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
  namespace fb = updatedb::fb;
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

  run = Admin({"restream", "--set", "1"});
  EXPECT_NE(run.out.find(": 0 of 2 files stored anew"), std::string::npos) << run.out;
  run = Admin({"restream", "--set", "2"});
  EXPECT_NE(run.exitCode, 0);
  EXPECT_NE(run.err.find("Set 2 publishes no version"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tavrion
