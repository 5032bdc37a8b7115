// Updates that move only what changed: files the folder already holds stay,
// a changed large file is put together from its old chunks and the server's
// stretches, and whatever the folder held, it ends byte-identical to the
// published version.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "../faults/CuttingProxy.h"
#include "DownloadPass.h"
#include "DownloadTestSupport.h"
#include "Firebird.h"
#include "PassHeadStart.h"
#include "RandomBytes.h"
#include "TestDatabase.h"
#include "UpdateDatabase.h"
#include "VersionManifest.h"

namespace tavrion::launcher {
namespace {

using test::FolderSnapshot;
using test::PublishedFile;
using test::Snapshot;
using test::TempFolder;
using test::TestDatabase;
using test::WriteWholeFile;
namespace fs = std::filesystem;

using test::RandomBytes;

std::string Inserted(std::string text, std::size_t at, const std::string& what) { return text.insert(at, what); }

ino_t InodeOf(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class DeltaUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(folder_); }

  struct UpToDateRows : test::NullObserver {
    std::vector<std::string> names;
    const std::vector<updatedb::UpdateFileEntry>* rows = nullptr;
    void RowUpToDate(int row) override { names.push_back(rows->at(static_cast<std::size_t>(row)).fileName); }
  };

  // Runs the pass for the version `versionId` over four attachments.
  PassSummary Update(std::int32_t versionId, std::vector<std::string>* upToDate = nullptr) {
    updatedb::DatabaseSettings settings = db_.Settings();
    settings.connections = 4;
    updatedb::UpdateDatabase database(settings);
    const auto rows = database.ListFiles(versionId);
    UpToDateRows observer;
    observer.rows = &rows;
    DownloadPass pass(database, folder_);
    pass.Run(rows, observer);
    if (upToDate) *upToDate = observer.names;
    return pass.Summary();
  }

  // Runs the pass for the version `versionId` over four attachments through
  // a proxy that makes every connection slow (long round trips: larger files
  // come as pieces).
  PassSummary UpdateOverASlowLink(std::int32_t versionId) {
    test::CuttingProxy proxy;
    proxy.SetNewConnections(test::CuttingProxy::NewConnections::Slow);
    updatedb::DatabaseSettings settings = db_.Settings();
    settings.server = "127.0.0.1";
    settings.port = proxy.Port();
    settings.connections = 4;
    updatedb::UpdateDatabase database(settings);
    test::NullObserver observer;
    DownloadPass pass(database, folder_);
    pass.Run(database.ListFiles(versionId), observer);
    return pass.Summary();
  }

  void Hold(const std::vector<PublishedFile>& files) {
    for (const auto& file : files) WriteWholeFile(folder_ / file.name, file.content);
  }

  // New bytes for the published file `name`, stored with SQL as other tools
  // store them (which drops the version's manifest and the file's pieces).
  void Store(const std::string& name, const std::string& bytes, updatedb::fb::BlobKind kind) {
    updatedb::fb::Attachment db = updatedb::fb::Attachment::Open(db_.Settings());
    updatedb::fb::Transaction tx = db.StartTransaction(updatedb::fb::TransactionKind::ReadWriteSnapshot);
    updatedb::fb::BlobWriter blob = db.CreateBlob(tx, kind);
    blob.Write(std::as_bytes(std::span(bytes.data(), bytes.size())));
    updatedb::fb::Statement update = db.Prepare(tx, "UPDATE NEW_UPDATE_FILE SET UPDATE_FILE = ? WHERE FILE_NAME = ?");
    update.Input().SetBlobId(0, blob.Finish());
    update.Input().SetBytes(1, name);
    update.Execute(tx);
    tx.Commit();
  }

  static FolderSnapshot SnapshotOf(const std::vector<PublishedFile>& files) {
    FolderSnapshot snapshot;
    for (const auto& file : files) snapshot[file.name] = file.content;
    return snapshot;
  }

  TestDatabase db_{TestDatabase::Where::Server};
  TempFolder parent_;
  fs::path folder_ = parent_.Path() / "program";
};

TEST_F(DeltaUpdateTest, EachCaseEndsByteIdenticalMovingOnlyWhatDiffers) {
  const std::string base = RandomBytes(3u << 20, 1);
  const std::string kib = RandomBytes(1024, 2);
  const std::vector<PublishedFile> old = {
      {"Quellix.exe", RandomBytes(40'000, 3)}, {"a.dll", RandomBytes(5000, 4)}, {"b.dll", RandomBytes(7000, 5)}, {"data.pak", base}};
  const auto with = [&](std::vector<PublishedFile> files, const std::string& name, const std::string& content) {
    for (auto& file : files)
      if (file.name == name) file.content = content;
    return files;
  };
  const std::string edited = Inserted(Inserted(base, 2'500'000, kib), 300'000, kib).substr(0, 2'900'000) +
                             RandomBytes(100'000, 6);  // insertions, a deletion at the end, a new tail
  const struct {
    const char* what;
    std::vector<PublishedFile> local;  // the folder before
    std::vector<PublishedFile> published;
    std::size_t transferred;
    std::uint64_t mostBytes;  // read from the server
  } cases[] = {
      {"nothing changed", old, old, 0, 0},
      {"one small file changed", old, with(old, "b.dll", RandomBytes(7000, 7)), 1, 7000},
      {"the main program changed size", old, with(old, "Quellix.exe", RandomBytes(41'000, 8)), 1, 41'000},
      {"a large file with insertions, a deletion and a new tail", old, with(old, "data.pak", edited), 1, 900'000},
      {"a truncated local file", with(old, "data.pak", base.substr(0, 1'000'000)), old, 1, 2'400'000},
      {"a local file larger than the new one", with(old, "data.pak", base + RandomBytes(500'000, 9)), old, 1, 300'000},
      {"files missing from the folder", {old[0]}, old, 3, base.size() + 12'000},
  };
  // With what changed in one cursor, and on a database from before that call.
  for (const bool oneCursor : {true, false}) {
    if (!oneCursor) db_.Execute("DROP PROCEDURE NEW_UPDATE_STRETCH_SEL");
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (oneCursor ? "" : ", without the one cursor"));
      fs::remove_all(folder_);
      fs::create_directory(folder_);
      Hold(c.local);
      std::map<std::string, ino_t> inodes;
      for (const auto& file : c.local) inodes[file.name] = InodeOf(folder_ / file.name);
      std::vector<std::string> upToDate;
      const PassSummary summary = Update(db_.Publish(1, "2.0", "", c.published), &upToDate);
      EXPECT_EQ(Snapshot(folder_), SnapshotOf(c.published));
      EXPECT_EQ(upToDate.size() + summary.filesTransferred, c.published.size()) << "each row told as one or the other";
      EXPECT_EQ(summary.filesTransferred, c.transferred);
      EXPECT_LE(summary.bytesReceived, c.mostBytes);
      EXPECT_GT(summary.manifestBytes, 0u);
      // A file already up to date is left as it was, not written again.
      for (const auto& file : c.published) {
        const auto local =
            std::find_if(c.local.begin(), c.local.end(), [&](const auto& f) { return f.name == file.name; });
        if (local != c.local.end() && local->content == file.content) {
          EXPECT_EQ(InodeOf(folder_ / file.name), inodes[file.name]) << file.name;
        }
      }
    }
  }
}

TEST_F(DeltaUpdateTest, AnInstallationTwoReleasesBackIsBroughtUpToDate) {
  const std::vector<PublishedFile> first = {{"Quellix.exe", RandomBytes(2000, 1)}, {"data.pak", RandomBytes(2u << 20, 2)}};
  std::vector<PublishedFile> second = first;
  second[1].content = Inserted(first[1].content, 1'000'000, RandomBytes(5000, 3));
  std::vector<PublishedFile> third = second;
  third[0].content = RandomBytes(2100, 4);
  third[1].content = Inserted(second[1].content, 100'000, RandomBytes(3000, 5));
  db_.Publish(1, "1.0", "", first);
  db_.Publish(1, "2.0", "", second);
  const auto latest = db_.Publish(1, "3.0", "", third);
  Hold(first);
  const PassSummary summary = Update(latest);
  EXPECT_EQ(Snapshot(folder_), SnapshotOf(third));
  EXPECT_LT(summary.bytesReceived, 600'000u);
}

// The plan made while the user reads the list carries the pass: the pass
// reads the view it pinned (a manifest dropped since is still seen there),
// and a local file written since is read again instead of trusted.
TEST_F(DeltaUpdateTest, AHeadStartsPlanCarriesThePassButFilesWrittenSinceAreReadAgain) {
  const std::string base = RandomBytes(3u << 20, 1);
  const std::vector<PublishedFile> old = {{"Quellix.exe", RandomBytes(40'000, 2)}, {"a.dll", RandomBytes(5000, 3)},
                                          {"data.pak", base}};
  std::vector<PublishedFile> published = old;
  published[1].content = RandomBytes(5000, 4);
  published[2].content = Inserted(base, 1'000'000, RandomBytes(1000, 5));
  Hold(old);
  const auto versionId = db_.Publish(1, "2.0", "", published);
  updatedb::DatabaseSettings settings = db_.Settings();
  settings.connections = 4;
  updatedb::UpdateDatabase database(settings);
  const auto rows = database.ListFiles(versionId);
  PassHeadStart headStart(database, folder_, rows);
  ASSERT_TRUE(test::WaitUntilReady(headStart));

  db_.Execute("DELETE FROM NEW_UPDATE_MANIFEST");
  WriteWholeFile(folder_ / "Quellix.exe", "a program the user replaced");  // planned as up to date
  test::NullObserver observer;
  DownloadPass pass(database, folder_);
  pass.Run(rows, observer, &headStart);
  EXPECT_EQ(Snapshot(folder_), SnapshotOf(published));
  EXPECT_GT(pass.Summary().manifestBytes, 0u) << "the plan's view";
  EXPECT_EQ(pass.Summary().filesTransferred, 3u);
  EXPECT_LT(pass.Summary().bytesReceived, 40'000u + 5000u + 300'000u) << "data.pak was put together";
  EXPECT_FALSE(headStart.TakePlan(rows).has_value()) << "a plan is taken once";
}

// Where much of a file changed, the logins made while the user read the list
// each read a share of it, beside the pinned view. The file they make is
// checked whole: one stored anew since the plan is not installed half old.
TEST_F(DeltaUpdateTest, AHeadStartsLoginsShareWhatChangedButNeverMakeAFileNotListed) {
  const std::string base = RandomBytes(3u << 20, 1);
  std::string changed = base;
  for (const std::size_t at : {500'000u, 1'500'000u, 2'500'000u}) changed = Inserted(changed, at, RandomBytes(1000, at));
  const std::vector<PublishedFile> old = {{"Quellix.exe", "program"}, {"data.pak", base}};
  const std::vector<PublishedFile> published = {{"Quellix.exe", "program"}, {"data.pak", changed}};
  const auto versionId = db_.Publish(1, "2.0", "", published);
  updatedb::DatabaseSettings settings = db_.Settings();
  settings.connections = 4;
  for (const bool storedAnew : {false, true}) {
    SCOPED_TRACE(storedAnew ? "stored anew after the plan" : "as published");
    Hold(old);
    updatedb::UpdateDatabase database(settings);
    const auto rows = database.ListFiles(versionId);
    PassHeadStart headStart(database, folder_, rows);
    ASSERT_TRUE(test::WaitUntilReady(headStart));
    const std::string stored = RandomBytes(changed.size(), 9);
    if (storedAnew) Store("data.pak", stored, updatedb::fb::BlobKind::Stream);
    test::NullObserver observer;
    DownloadPass pass(database, folder_);
    if (!storedAnew) {
      pass.Run(rows, observer, &headStart);
      EXPECT_EQ(Snapshot(folder_), SnapshotOf(published));
      EXPECT_GT(pass.Summary().connections, 1u) << "shared out";
      EXPECT_LT(pass.Summary().bytesReceived, 1u << 20) << "put together";
      continue;
    }
    EXPECT_THROW(pass.Run(rows, observer, &headStart), updatedb::VersionChanged);
    EXPECT_EQ(Snapshot(folder_), SnapshotOf(old));
    Update(versionId);  // the next pass installs what is stored now
    EXPECT_EQ(Snapshot(folder_), (FolderSnapshot{{"Quellix.exe", "program"}, {"data.pak", stored}}));
  }
}

// Bytes changed outside the publishing tool leave no manifest that lists
// others: the files come whole from what the database holds.
TEST_F(DeltaUpdateTest, AFileChangedOutsideThePublisherIsFetchedAsStored) {
  const std::string published = RandomBytes(2u << 20, 1);
  const std::string stored = RandomBytes(2u << 20, 2);  // the same length
  const auto versionId = db_.Publish(1, "2.0", "", {{"Quellix.exe", "program"}, {"data.pak", published}});
  Store("data.pak", stored, updatedb::fb::BlobKind::Stream);
  Hold({{"Quellix.exe", "program"}, {"data.pak", published}});  // what the old manifest listed
  const PassSummary summary = Update(versionId);
  EXPECT_EQ(Snapshot(folder_), (FolderSnapshot{{"Quellix.exe", "program"}, {"data.pak", stored}}));
  EXPECT_EQ(summary.manifestBytes, 0u);
}

TEST_F(DeltaUpdateTest, ADatabaseWithoutManifestsOrPiecesStillDownloadsEverything) {
  const std::vector<PublishedFile> files = {{"Quellix.exe", "program"}, {"data.pak", RandomBytes(3u << 20, 1)}};
  const auto versionId = db_.Publish(1, "2.0", "", files);
  db_.Execute("DROP PROCEDURE NEW_UPDATE_PIN_SEL");
  db_.Execute("DROP PROCEDURE NEW_UPDATE_MANIFEST_SEL");
  db_.Execute("DROP PROCEDURE NEW_UPDATE_PIECE_SEL");
  Hold(files);  // the same bytes: without a manifest nothing can tell
  const PassSummary summary = Update(versionId);
  EXPECT_EQ(Snapshot(folder_), SnapshotOf(files));
  EXPECT_EQ(summary.filesTransferred, 2u);
  EXPECT_EQ(summary.manifestBytes, 0u);
}

// Across a slow link, on a database that pins a download in one call and on
// one from before that procedure (the pass cannot tell there whether a file
// has pieces until it reads one).
class DeltaOverASlowLinkTest : public DeltaUpdateTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    DeltaUpdateTest::SetUp();
    if (!GetParam()) db_.Execute("DROP PROCEDURE NEW_UPDATE_PIN_SEL");
  }
};
INSTANTIATE_TEST_SUITE_P(PinnedInOneCall, DeltaOverASlowLinkTest, ::testing::Bool());

// Across a link with long round trips the larger files stream as pieces, over
// several attachments; every size around a piece's and a part's bounds
// arrives whole.
TEST_P(DeltaOverASlowLinkTest, LargerFilesArriveWholeAsPieces) {
  std::vector<PublishedFile> files = {{"Quellix.exe", "program"}};
  for (const std::size_t size : {32'000u, 32'001u, 64'000u, 64'001u, (512u << 10) + 7, (3u << 20) + 5})
    files.push_back({"file-" + std::to_string(size), RandomBytes(size, static_cast<unsigned>(size))});
  const PassSummary install = UpdateOverASlowLink(db_.Publish(1, "2.0", "", files));
  EXPECT_EQ(Snapshot(folder_), SnapshotOf(files));
  EXPECT_EQ(install.filesTransferred, files.size());

  // The next version changes the large file in two places: the stretches
  // around them come as pieces too.
  files.back().content = Inserted(Inserted(files.back().content, 2'000'000, "inserted"), 100'000, RandomBytes(3000, 1));
  const PassSummary update = UpdateOverASlowLink(db_.Publish(1, "2.1", "", files));
  EXPECT_EQ(Snapshot(folder_), SnapshotOf(files));
  EXPECT_EQ(update.filesTransferred, 1u);
  EXPECT_LT(update.bytesReceived, 800'000u);
}

// A version signed after an older tool published it has a manifest but no
// pieces: its files come from their blobs, whole or in stretches.
TEST_P(DeltaOverASlowLinkTest, AManifestWithoutPiecesStillDownloads) {
  const std::string old = RandomBytes(2u << 20, 1);
  const std::vector<PublishedFile> files = {{"Quellix.exe", "program"},
                                            {"data.pak", Inserted(old, 700'000, RandomBytes(3000, 2))},
                                            {"more.pak", RandomBytes(1u << 20, 3)}};
  const auto versionId = db_.Publish(1, "2.0", "", files);
  db_.Execute("DELETE FROM NEW_UPDATE_PIECE");
  Hold({{"Quellix.exe", "program"}, {"data.pak", old}});  // more.pak is missing
  const PassSummary summary = UpdateOverASlowLink(versionId);
  EXPECT_EQ(Snapshot(folder_), SnapshotOf(files));
  EXPECT_LT(summary.bytesReceived, (1u << 20) + 400'000u) << "data.pak was put together";
}

// A segmented blob cannot be read from an offset: the changed stretches come
// from the file's pieces.
TEST_F(DeltaUpdateTest, ASegmentedBlobIsAssembledFromItsPieces) {
  const std::string old = RandomBytes(3u << 20, 1);
  const std::string changed = Inserted(old, 1'500'000, RandomBytes(2000, 2));
  db_.Publish(1, "2.0", "", {{"Quellix.exe", "program"}, {"data.pak", changed}});
  Store("data.pak", changed, updatedb::fb::BlobKind::Segmented);
  const auto outcome = admin::ManifestPublishedVersion(db_.Settings(), 1);  // as `tavrion-admin manifest` does
  Hold({{"Quellix.exe", "program"}, {"data.pak", old}});
  const PassSummary summary = Update(outcome.version.id);
  EXPECT_EQ(Snapshot(folder_), (FolderSnapshot{{"Quellix.exe", "program"}, {"data.pak", changed}}));
  EXPECT_GT(summary.manifestBytes, 0u);
  EXPECT_LT(summary.bytesReceived, 600'000u);
}

}  // namespace
}  // namespace tavrion::launcher
