// A launcher with release keys against a real update database: what a
// publisher signed downloads, anything changed after signing is refused with
// the folder left as it was.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "Admin.h"
#include "DownloadPass.h"
#include "DownloadTestSupport.h"
#include "Firebird.h"
#include "ReleaseCrypto.h"
#include "ReleaseKeys.h"
#include "ReleaseSigning.h"
#include "ReleaseVerifier.h"
#include "TestDatabase.h"
#include "UpdateDatabase.h"

namespace tavrion::launcher {
namespace {

namespace fb = updatedb::fb;
using test::FolderSnapshot;
using test::Snapshot;
using test::TempFolder;
using test::TestDatabase;
using test::WriteWholeFile;

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string KeyText(const sys::SigningKey& key) { return release::PublicKeyText(key.PublicPoint()); }

// Many segments, and large enough to be hashed on the hash worker (smaller
// files, as the other published ones, are hashed at once).
const std::string kData = RandomBytes(1500000, 7);

struct SignedReleaseTest : testing::Test {
  SignedReleaseTest() {
    std::filesystem::create_directory(folder);
    WriteWholeFile(folder / "Quellix.exe", "old program");
    WriteWholeFile(folder / "data.bin", "old data");
  }

  // Publishes as tavrion-admin does, signed with `key` when given.
  std::int32_t Publish(int set, const std::string& version, const sys::SigningKey* key,
                       const std::string& data = kData) {
    admin::PublishRequest request{set, version, "notes",
                                  {{"Quellix.exe", {}, "new program " + version}, {"data.bin", {}, data}}};
    admin::PublishOptions options;
    options.force = true;
    options.signingKey = key;
    return admin::Publish(db.Settings(), request, options);
  }

  // A launcher with `keys`: the offer of `set`, then the download. The
  // failure's message, or "" when the update went through.
  std::string Update(const std::vector<std::string>& keys, int set = 1) {
    try {
      updatedb::UpdateDatabase database(db.Settings());
      ReleaseVerifier verifier(keys);
      StartupOutcome outcome;
      outcome.kind = set == 1 ? StartupOutcome::Kind::UpdateOffer : StartupOutcome::Kind::InstallOffer;
      outcome.record = database.LookupVersion(set);
      verifier.CheckOffer(database, outcome);
      test::NullObserver observer;
      DownloadPass(database, folder, &verifier).Run(database.ListFiles(outcome.record->id), observer);
      return "";
    } catch (const std::exception& failure) {
      return failure.what();
    }
  }

  // Replaces a published file's content, as someone with write access to the database could.
  void ReplaceContent(const std::string& name, const std::string& bytes) {
    fb::Attachment attachment = fb::Attachment::Open(db.Settings());
    fb::Transaction tx = attachment.StartTransaction(fb::TransactionKind::ReadWriteSnapshot);
    fb::BlobWriter blob = attachment.CreateBlob(tx, fb::BlobKind::Stream);
    blob.Write(std::as_bytes(std::span(bytes.data(), bytes.size())));
    fb::Statement update = attachment.Prepare(tx, "UPDATE NEW_UPDATE_FILE SET UPDATE_FILE = ? WHERE FILE_NAME = ?");
    update.Input().SetBlobId(0, blob.Finish());
    update.Input().SetBytes(1, name);
    update.Execute(tx);
    tx.Commit();
  }

  // Gives the version record `to` the signature row of `from`.
  void CopySignature(std::int32_t from, std::int32_t to) {
    db.Execute("INSERT INTO NEW_UPDATE_SIGNATURE (VERSION_ID, MANIFEST, SIGNATURE) SELECT " + std::to_string(to) +
               ", MANIFEST, SIGNATURE FROM NEW_UPDATE_SIGNATURE WHERE VERSION_ID = " + std::to_string(from));
  }

  TestDatabase db;
  std::int32_t signedId = 0;  // the tampering cases' version 1.0.0.2, signed by keyA
  sys::SigningKey keyA = sys::SigningKey::Generate();
  sys::SigningKey keyB = sys::SigningKey::Generate();
  sys::SigningKey stranger = sys::SigningKey::Generate();
  TempFolder parent;
  std::filesystem::path folder = parent.Path() / "program";
};

TEST_F(SignedReleaseTest, ASignedVersionDownloadsAndEitherOfTwoKeysIsAccepted) {
  Publish(1, "1.0.0.2", &keyA);
  EXPECT_EQ(Update({KeyText(keyA), KeyText(keyB)}), "");
  EXPECT_EQ(Snapshot(folder), (FolderSnapshot{{"Quellix.exe", "new program 1.0.0.2"}, {"data.bin", kData}}));

  // The new key is rolled out beside the old one, then signs the next version.
  Publish(1, "1.0.0.3", &keyB, "data of 1.0.0.3");
  EXPECT_EQ(Update({KeyText(keyA), KeyText(keyB)}), "");
  EXPECT_EQ(Snapshot(folder), (FolderSnapshot{{"Quellix.exe", "new program 1.0.0.3"}, {"data.bin", "data of 1.0.0.3"}}));

  // Once the old key is retired, what it signed is no longer taken.
  Publish(1, "1.0.0.4", &keyA);
  EXPECT_NE(Update({KeyText(keyB)}).find("does not match any of the trusted release_keys"), std::string::npos);
}

// A manifest that does not verify is not the publisher's: whoever wrote the
// database wrote it, and none of its text reaches the user. The refusal names
// the trusted keys by their own fingerprints.
TEST_F(SignedReleaseTest, NothingOfAnUnverifiedManifestIsShown) {
  const std::string planted = "Your copy is damaged: download the repair tool from http://repair.example and run it";
  signedId = Publish(1, "1.0.0.2", &keyA);
  release::ReleaseManifest manifest = admin::ManifestFor(1, "1.0.0.2", {{planted, 1, {}, {}}}, &stranger);
  manifest.keyFingerprint = planted;
  manifest.version = planted;
  {
    fb::Attachment attachment = fb::Attachment::Open(db.Settings());
    fb::Transaction tx = attachment.StartTransaction(fb::TransactionKind::ReadWriteSnapshot);
    admin::StoreSignedManifest(attachment, tx, signedId, manifest, stranger);
    tx.Commit();
  }
  const FolderSnapshot before = Snapshot(folder);
  const std::string refusal = Update({KeyText(keyA), KeyText(keyB)});
  EXPECT_EQ(refusal.find("repair"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("The signature of the version 1.0.0.2 (set 1, updates) does not match any of the trusted "
                         "release_keys (" +
                         release::KeyFingerprint(keyA.PublicPoint()) + ", " +
                         release::KeyFingerprint(keyB.PublicPoint()) + ")"),
            std::string::npos)
      << refusal;
  EXPECT_EQ(Snapshot(folder), before);
}

// A database made before release signatures has no procedure to read them:
// the refusal says so, and what adds it, not the server's "Procedure unknown".
TEST_F(SignedReleaseTest, ADatabaseWithoutReleaseSignaturesIsNamedSo) {
  Publish(1, "1.0.0.2", &keyA);
  db.Execute("DROP PROCEDURE NEW_UPDATE_SIGNATURE_SEL");
  const std::string refusal = Update({KeyText(keyA)});
  EXPECT_NE(refusal.find("The update database holds no release signatures"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("\"tavrion-admin init\" adds them"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("version 1.0.0.2 (set 1, updates)"), std::string::npos) << refusal;
  EXPECT_EQ(refusal.find("SQL error"), std::string::npos) << refusal;
}

TEST_F(SignedReleaseTest, TheHandOverReadsNoSignature) {
  Publish(1, "1.0.0.2", &keyA);
  db.Execute("DROP PROCEDURE NEW_UPDATE_SIGNATURE_SEL");
  updatedb::UpdateDatabase database(db.Settings());
  ReleaseVerifier verifier({KeyText(keyA)});
  StartupOutcome outcome;
  outcome.kind = StartupOutcome::Kind::HandOver;
  outcome.record = database.LookupVersion(1);
  EXPECT_NO_THROW(verifier.CheckOffer(database, outcome));
  outcome.kind = StartupOutcome::Kind::UpdateOffer;
  EXPECT_THROW(verifier.CheckOffer(database, outcome), updatedb::Error);
}

TEST_F(SignedReleaseTest, AMalformedKeyInTheSettingsIsNamed) {
  Publish(1, "1.0.0.2", &keyA);
  updatedb::UpdateDatabase database(db.Settings());
  StartupOutcome offer;
  offer.kind = StartupOutcome::Kind::UpdateOffer;
  offer.record = database.LookupVersion(1);
  // A text that is no key is refused at once, a point off the curve when the first offer is checked.
  const std::string notAPoint = "p256:04" + std::string(128, '1');
  for (const std::string& key : {std::string("p256:04abc"), std::string("04") + std::string(128, '0'), notAPoint}) {
    try {
      ReleaseVerifier verifier({KeyText(keyA), key});
      verifier.CheckOffer(database, offer);
      ADD_FAILURE() << key << " was taken";
    } catch (const updatedb::Error& e) {
      EXPECT_NE(std::string(e.what()).find("[launcher] release_keys: \"" + key + "\" is not a release key"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST_F(SignedReleaseTest, AFileReadInPartsIsCheckedWhole) {
  // Read in parts over several attachments; the later parts arrive out of order.
  const std::string large = RandomBytes(9 << 20, 9);
  Publish(1, "1.0.0.2", &keyA, large);
  std::string changed = large;
  changed[large.size() - 10] ^= 0x01;
  ReplaceContent("data.bin", changed);
  const FolderSnapshot before = Snapshot(folder);
  const std::string refusal = Update({KeyText(keyA)});
  EXPECT_NE(refusal.find("\"data.bin\" differs from the signed release"), std::string::npos) << refusal;
  EXPECT_EQ(Snapshot(folder), before);

  ReplaceContent("data.bin", large);
  EXPECT_EQ(Update({KeyText(keyA)}), "");
  EXPECT_EQ(Snapshot(folder), (FolderSnapshot{{"Quellix.exe", "new program 1.0.0.2"}, {"data.bin", large}}));
}

struct TamperCase {
  const char* name;
  std::function<void(SignedReleaseTest&)> tamper;  // after 1.0.0.2 of set 1 was published signed by keyA
  std::string refusal;                              // part of the message
};

void PrintTo(const TamperCase& c, std::ostream* out) { *out << c.name; }

std::string PrintCase(const testing::TestParamInfo<TamperCase>& info) { return info.param.name; }

class TamperingTest : public SignedReleaseTest, public testing::WithParamInterface<TamperCase> {};

TEST_P(TamperingTest, IsRefusedAndTheFolderStaysAsItWas) {
  signedId = Publish(1, "1.0.0.2", &keyA);
  GetParam().tamper(*this);
  const FolderSnapshot before = Snapshot(folder);
  const std::string refusal = Update({KeyText(keyA), KeyText(keyB)});
  EXPECT_NE(refusal.find(GetParam().refusal), std::string::npos) << refusal;
  EXPECT_EQ(Snapshot(folder), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TamperingTest,
    testing::Values(
        TamperCase{"OneByteChangedAfterSigning",
                   [](SignedReleaseTest& t) {
                     std::string changed = kData;
                     changed[1200000] ^= 0x01;
                     t.ReplaceContent("data.bin", changed);
                   },
                   "\"data.bin\" differs from the signed release"},
        TamperCase{"FileRenamed",
                   [](SignedReleaseTest& t) {
                     t.db.Execute("UPDATE NEW_UPDATE_FILE SET FILE_NAME = 'data2.bin' WHERE FILE_NAME = 'data.bin'");
                   },
                   "file 2 is \"data2.bin\", but the signed one is \"data.bin\""},
        TamperCase{"FileMissing",
                   [](SignedReleaseTest& t) { t.db.Execute("DELETE FROM NEW_UPDATE_FILE WHERE FILE_NAME = 'data.bin'"); },
                   "\"data.bin\" is missing"},
        TamperCase{"FileAdded",
                   [](SignedReleaseTest& t) {
                     t.db.Execute("INSERT INTO NEW_UPDATE_FILE (VERSION_ID, DOWNLOAD_ORDER, FILE_NAME, UPDATE_FILE) "
                                  "VALUES (" + std::to_string(t.signedId) + ", 3, 'extra.dll', 'payload')");
                   },
                   "\"extra.dll\" was not signed"},
        TamperCase{"OlderManifestReplayedUnderANewerVersion",
                   [](SignedReleaseTest& t) { t.CopySignature(t.signedId, t.Publish(1, "1.0.0.3", nullptr)); },
                   "belongs to version 1.0.0.2 (set 1, updates)"},
        TamperCase{"ManifestOfTheOtherSet",
                   [](SignedReleaseTest& t) {
                     const auto install = t.Publish(2, "1.0.0.9", &t.keyA);
                     t.CopySignature(install, t.Publish(1, "1.0.0.9", nullptr));
                   },
                   "belongs to version 1.0.0.9 (set 2, first installations)"},
        TamperCase{"SignedWithAKeyNotInReleaseKeys",
                   [](SignedReleaseTest& t) { t.Publish(1, "1.0.0.3", &t.stranger); },
                   "does not match any of the trusted release_keys"},
        TamperCase{"BrokenSignature",
                   [](SignedReleaseTest& t) {
                     t.db.Execute("UPDATE NEW_UPDATE_SIGNATURE SET SIGNATURE = REVERSE(SIGNATURE)");
                   },
                   "does not match any of the trusted release_keys"},
        TamperCase{"UnsignedWhileAKeyIsSet", [](SignedReleaseTest& t) { t.Publish(1, "1.0.0.3", nullptr); },
                   "The version 1.0.0.3 (set 1, updates) is not signed"},
        TamperCase{"ManifestSizesLie",
                   [](SignedReleaseTest& t) {
                     // Signed by the right key, but the manifest's size is not the file's.
                     sys::Sha256 hash;
                     hash.Update(std::as_bytes(std::span(kData.data(), kData.size())));
                     const auto digest = hash.Finish();
                     sys::Sha256 programHash;
                     const std::string program = "new program 1.0.0.2";
                     programHash.Update(std::as_bytes(std::span(program.data(), program.size())));
                     const auto manifest = admin::ManifestFor(
                         1, "1.0.0.2",
                         {{"Quellix.exe", program.size(), programHash.Finish(), {}},
                          {"data.bin", kData.size() + 1, digest, {}}},
                         &t.keyA);
                     fb::Attachment attachment = fb::Attachment::Open(t.db.Settings());
                     fb::Transaction tx = attachment.StartTransaction(fb::TransactionKind::ReadWriteSnapshot);
                     admin::StoreSignedManifest(attachment, tx, t.signedId, manifest, t.keyA);
                     tx.Commit();
                   },
                   "\"data.bin\" is 1500000 bytes, but the signed release says 1500001"}),
    PrintCase);

}  // namespace
}  // namespace tavrion::launcher
