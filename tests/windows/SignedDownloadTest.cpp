// A launcher with release keys under Windows, against the Firebird server: the
// signature checked and each file hashed with CNG while the real download pass
// streams it. The version is signed by the openssl tool (Windows verifies
// but does not sign); a byte changed in the database afterwards is refused.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Admin.h"
#include "DownloadPass.h"
#include "Error.h"
#include "Firebird.h"
#include "OpenSslSignature.h"
#include "ReleaseManifest.h"
#include "ReleaseVerifier.h"
#include "UpdateDatabase.h"
#include "WindowsTestSupport.h"

namespace tavrion {
namespace {

namespace fb = updatedb::fb;

// SYSDBA's password: ISC_PASSWORD, else the server's own file as Debian keeps it.
std::string ServerPassword() {
  if (const char* password = std::getenv("ISC_PASSWORD"); password && *password) return password;
  std::istringstream lines(test::ReadWholeFile("Z:/etc/firebird/3.0/SYSDBA.password"));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("ISC_PASSWORD=")) {
      std::string value = line.substr(13);
      if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
  return "";
}

struct NoProgress : launcher::DownloadObserver {
  void RowStateChanged(int, launcher::UpdateFileState) override {}
  void RowFocused(int) override {}
};

class SignedDownloadTest : public testing::Test {
 protected:
  void SetUp() override {
    settings_.server = "127.0.0.1";
    settings_.user = "SYSDBA";
    settings_.password = ServerPassword();
    settings_.encoding = "UTF-8";
    // A path on the server's machine, which is this one.
    settings_.path = "/tmp/" + test::UniqueName("tavrion-wine-signed") + ".fdb";
    try {
      admin::InitDatabase(settings_);
    } catch (const updatedb::Error& e) {
      GTEST_SKIP() << "no Firebird server to test against: " << e.what();
    }
    created_ = true;

    // What the openssl tool signed: version 1.0.0.2 of set 1 with its one file.
    admin::PublishRequest request{1, "1.0.0.2", "", {{"Quellix.exe", {}, test::kOpenSslManifestFile}}};
    admin::PublishOptions options;
    options.force = true;
    const std::int32_t versionId = admin::Publish(settings_, request, options);
    fb::Attachment db = fb::Attachment::Open(settings_);
    fb::Transaction tx = db.StartTransaction(fb::TransactionKind::ReadWriteSnapshot);
    const std::string manifest = test::kOpenSslManifest;
    fb::BlobWriter blob = db.CreateBlob(tx);
    blob.Write(std::as_bytes(std::span(manifest.data(), manifest.size())));
    fb::Statement store =
        db.Prepare(tx, "INSERT INTO NEW_UPDATE_SIGNATURE (VERSION_ID, MANIFEST, SIGNATURE) VALUES (?, ?, ?)");
    const auto signature = *release::BytesFromHex(test::kOpenSslSignature);
    store.Input().SetInteger(0, versionId);
    store.Input().SetBlobId(1, blob.Finish());
    store.Input().SetBytes(2, std::string(signature.begin(), signature.end()));
    store.Execute(tx);
    tx.Commit();
    test::WriteWholeFile(folder_.Path() / "Quellix.exe", "old program");
  }

  void TearDown() override {
    if (!created_) return;
    try {
      fb::Attachment::Open(settings_).Drop();
    } catch (const updatedb::Error&) {
    }
  }

  // The offer and the download of a launcher with the openssl tool's key; the failure's message or "".
  std::string Update() {
    try {
      updatedb::UpdateDatabase database(settings_);
      launcher::ReleaseVerifier verifier({test::kOpenSslPublicKey});
      launcher::StartupOutcome offer;
      offer.kind = launcher::StartupOutcome::Kind::UpdateOffer;
      offer.record = database.LookupVersion(1);
      verifier.CheckOffer(database, offer);
      NoProgress progress;
      launcher::DownloadPass(database, folder_.Path(), &verifier).Run(database.ListFiles(offer.record->id), progress);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  void Execute(const std::string& sql) {
    fb::Attachment db = fb::Attachment::Open(settings_);
    fb::Transaction tx = db.StartTransaction(fb::TransactionKind::ReadWriteSnapshot);
    db.Execute(tx, sql);
    tx.Commit();
  }

  updatedb::DatabaseSettings settings_;
  bool created_ = false;
  test::TempFolder folder_;
};

TEST_F(SignedDownloadTest, DownloadsWhatWasSignedAndRefusesAChangedByte) {
  EXPECT_EQ(Update(), "");
  EXPECT_EQ(test::ReadWholeFile(folder_.Path() / "Quellix.exe"), test::kOpenSslManifestFile);

  test::WriteWholeFile(folder_.Path() / "Quellix.exe", "old program");
  Execute("UPDATE NEW_UPDATE_FILE SET UPDATE_FILE = 'new Program'");
  EXPECT_NE(Update().find("\"Quellix.exe\" differs from the signed release"), std::string::npos);
  EXPECT_EQ(test::ReadWholeFile(folder_.Path() / "Quellix.exe"), "old program");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder_.Path())) ++files;
  EXPECT_EQ(files, 1u) << "a staging file was left behind";
}

// Without release keys, an update moves only what differs from the folder's
// files, read on Windows as on Linux.
TEST_F(SignedDownloadTest, AnUpdateMovesOnlyWhatChanged) {
  std::string data(1u << 20, '\0');
  std::uint32_t x = 12345;
  for (char& c : data) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
  const auto publish = [&](const std::string& version, const std::string& content) {
    admin::PublishRequest request{1, version, "", {{"Quellix.exe", {}, "program"}, {"data.pak", {}, content}}};
    admin::PublishOptions options;
    options.force = true;
    return admin::Publish(settings_, request, options);
  };
  const auto pass = [&](std::int32_t versionId) {
    updatedb::UpdateDatabase database(settings_);
    NoProgress progress;
    launcher::DownloadPass download(database, folder_.Path());
    download.Run(database.ListFiles(versionId), progress);
    return download.Summary();
  };
  pass(publish("1.0.0.3", data));
  const std::string changed = data.substr(0, 400'000) + "a few new bytes" + data.substr(400'000);
  const launcher::PassSummary summary = pass(publish("1.0.0.4", changed));
  EXPECT_EQ(test::ReadWholeFile(folder_.Path() / "data.pak"), changed);
  EXPECT_EQ(summary.filesTransferred, 1u);  // the main program was up to date
  EXPECT_LT(summary.bytesReceived, 400'000u);
}

}  // namespace
}  // namespace tavrion
