// The download pass over several attachments at once, against the real server.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <utility>
#include <mutex>
#include <thread>

#include "../faults/CuttingProxy.h"
#include "DownloadPass.h"
#include "DownloadTestSupport.h"
#include "Firebird.h"
#include "PassHeadStart.h"
#include "TestDatabase.h"
#include "UpdateDatabase.h"

namespace tavrion::launcher {
namespace {

using test::CuttingProxy;
using test::FolderSnapshot;
using test::PublishedFile;
using test::Snapshot;
using test::TempFolder;
using test::TestDatabase;
using test::WriteWholeFile;

// Every call, with the thread it came on.
struct RecordingObserver : DownloadObserver {
  std::map<int, std::vector<UpdateFileState>> states;
  std::vector<int> focus;
  std::thread::id thread = std::this_thread::get_id();
  bool otherThread = false;
  void RowStateChanged(int row, UpdateFileState state) override {
    otherThread |= std::this_thread::get_id() != thread;
    states[row].push_back(state);
  }
  void RowFocused(int row) override {
    otherThread |= std::this_thread::get_id() != thread;
    focus.push_back(row);
  }
};

// The names whose contents differ between the two, for a readable failure.
std::string DifferingFiles(const FolderSnapshot& got, const FolderSnapshot& expected) {
  std::string names;
  for (const auto& [name, content] : expected) {
    const auto found = got.find(name);
    if (found == got.end() || found->second != content) names += name + (found == got.end() ? " (missing) " : " ");
  }
  for (const auto& [name, content] : got)
    if (!expected.contains(name)) names += name + " (extra) ";
  return names;
}

std::string Bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return bytes;
}

class ParallelFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(folder_);
    WriteWholeFile(folder_ / "Quellix.exe", "old program");
    WriteWholeFile(folder_ / "keep.txt", "not in the update");
  }

  updatedb::DatabaseSettings WithConnections(int connections) {
    updatedb::DatabaseSettings settings = db_.Settings();
    settings.connections = connections;
    return settings;
  }

  // Gives the published file `name` the same bytes as a segmented blob, as
  // tools other than tavrion-admin write them.
  void StoreSegmented(const std::string& name, const std::string& bytes) {
    Store(name, bytes, updatedb::fb::BlobKind::Segmented);
  }

  // New content for the published file `name`, stored at once (the server
  // copies the blob into the row then, which takes long for a large one) and
  // seen by others from Commit() on.
  class Replacement {
   public:
    Replacement(const updatedb::DatabaseSettings& settings, const std::string& name, const std::string& bytes,
                updatedb::fb::BlobKind kind)
        : attachment_(updatedb::fb::Attachment::Open(settings)),
          tx_(attachment_.StartTransaction(updatedb::fb::TransactionKind::ReadWriteSnapshot)),
          update_(attachment_.Prepare(tx_, "UPDATE NEW_UPDATE_FILE SET UPDATE_FILE = ? WHERE FILE_NAME = ?")) {
      updatedb::fb::BlobWriter blob = attachment_.CreateBlob(tx_, kind);
      blob.Write(std::as_bytes(std::span(bytes.data(), bytes.size())));
      update_.Input().SetBlobId(0, blob.Finish());
      update_.Input().SetBytes(1, name);
      update_.Execute(tx_);
    }
    void Commit() { tx_.Commit(); }

   private:
    updatedb::fb::Attachment attachment_;
    updatedb::fb::Transaction tx_;
    updatedb::fb::Statement update_;
  };

  void Store(const std::string& name, const std::string& bytes, updatedb::fb::BlobKind kind) {
    Replacement(db_.Settings(), name, bytes, kind).Commit();
  }

  TestDatabase db_{TestDatabase::Where::Server};
  TempFolder parent_;
  std::filesystem::path folder_ = parent_.Path() / "program";
};

TEST_F(ParallelFetchTest, EveryShapeArrivesByteIdenticalAndEveryRowEndsDone) {
  struct Shape {
    const char* what;
    std::vector<PublishedFile> files;
    FolderSnapshot expected;  // beside the files the folder held before
  };
  std::vector<PublishedFile> many;
  FolderSnapshot manyExpected;
  for (unsigned i = 0; i < 60; ++i) {
    many.push_back({"part-" + std::to_string(i) + ".dat", Bytes(4096 + i, i)});
    manyExpected[many.back().name] = many.back().content;
  }
  const std::string large = Bytes((6 << 20) + 5, 1);
  // Long enough to be read in three parts; the last one shorter.
  const std::string inParts = Bytes((13 << 20) + 3, 2);
  // Around the size where a file stops coming packed with others (32,000
  // bytes), and a file large enough to move in parts.
  std::vector<PublishedFile> boundaries;
  FolderSnapshot boundariesExpected;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{31'999}, std::size_t{32'000},
                                 std::size_t{32'001}, std::size_t{8 << 20}}) {
    boundaries.push_back({"size-" + std::to_string(size) + ".bin", Bytes(size, static_cast<unsigned>(size % 251))});
    boundariesExpected[boundaries.back().name] = boundaries.back().content;
  }
  // Enough to fill several packs, each file ending where the next begins.
  std::vector<PublishedFile> packs;
  FolderSnapshot packsExpected;
  for (unsigned i = 0; i < 40; ++i) {
    packs.push_back({"pack-" + std::to_string(i) + ".dat", Bytes(7'000 + 13 * i, 100 + i)});
    packsExpected[packs.back().name] = packs.back().content;
  }
  const std::vector<Shape> shapes = {
      {"each size boundary", boundaries, boundariesExpected},
      {"small files filling several packs", packs, packsExpected},
      {"a large file among small ones",
       {{"a.txt", "a"}, {"large.bin", large}, {"b.txt", "b"}},
       {{"a.txt", "a"}, {"large.bin", large}, {"b.txt", "b"}}},
      {"a large stream blob alone, read in parts", {{"parts.bin", inParts}}, {{"parts.bin", inParts}}},
      {"a large segmented blob beside a large stream blob",
       {{"segmented.bin", inParts}, {"parts.bin", large + inParts}},
       {{"segmented.bin", inParts}, {"parts.bin", large + inParts}}},
      {"a small segmented blob among packed files",
       {{"segmented.bin", Bytes(20'000, 4)}, {"b.txt", "b"}},
       {{"segmented.bin", Bytes(20'000, 4)}, {"b.txt", "b"}}},
      {"many small files", many, manyExpected},
      {"an empty file, a NULL blob and a name given twice",
       {{"empty.txt", ""}, {"null.bin", "becomes NULL"}, {"Quellix.exe", "first"}, {"Quellix.exe", "the later wins"}},
       {{"empty.txt", ""}, {"null.bin", ""}, {"Quellix.exe", "the later wins"}}},
  };
  unsigned published = 0;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    const auto version = db_.Publish(1, "1.0.0." + std::to_string(++published), "", shape.files);
    db_.Execute("UPDATE NEW_UPDATE_FILE SET UPDATE_FILE = NULL WHERE FILE_NAME = 'null.bin'");
    for (const PublishedFile& file : shape.files)
      if (file.name == "segmented.bin") StoreSegmented(file.name, file.content);
    updatedb::UpdateDatabase database(WithConnections(4));
    const auto rows = database.ListFiles(version);
    const FolderSnapshot before = Snapshot(folder_);

    RecordingObserver observer;
    DownloadPass(database, folder_).Run(rows, observer);

    FolderSnapshot expected = before;
    for (const auto& [name, content] : shape.expected) expected[name] = content;
    EXPECT_EQ(DifferingFiles(Snapshot(folder_), expected), "");
    EXPECT_FALSE(observer.otherThread) << "the observer was called from a transfer thread";
    ASSERT_EQ(observer.states.size(), rows.size());
    for (const auto& [row, states] : observer.states)
      EXPECT_EQ(states, (std::vector{UpdateFileState::Downloading, UpdateFileState::Done})) << "row " << row;
    ASSERT_FALSE(observer.focus.empty());
    EXPECT_EQ(observer.focus.back(), static_cast<int>(rows.size()) - 1);
    EXPECT_TRUE(std::is_sorted(observer.focus.begin(), observer.focus.end())) << "the focus went back";
    // The attachment stays usable for the hand-over.
    EXPECT_TRUE(database.LookupVersion(1).has_value());
  }
}

// A database made before the procedures that pin and pack downloads as before.
TEST_F(ParallelFetchTest, ADatabaseWithoutTheLaterProceduresStillDownloads) {
  const std::vector<PublishedFile> files = {
      {"small.txt", "small"}, {"large.bin", Bytes(3 << 20, 7)}, {"parts.bin", Bytes(9 << 20, 8)}, {"z.txt", "z"}};
  const auto version = db_.Publish(1, "1.5.0.0", "", files);
  for (const char* procedure : {"NEW_UPDATE_PIN_SEL", "NEW_UPDATE_FILE_BLOB_SEL", "NEW_UPDATE_FILE_PACK_SEL"})
    db_.Execute(std::string("DROP PROCEDURE ") + procedure);
  updatedb::UpdateDatabase database(WithConnections(4));
  RecordingObserver observer;
  DownloadPass(database, folder_).Run(database.ListFiles(version), observer);
  const FolderSnapshot after = Snapshot(folder_);
  for (const auto& file : files) EXPECT_TRUE(after.at(file.name) == file.content) << file.name;
}

TEST_F(ParallelFetchTest, OneConnectionMovesTheFilesOneAfterAnother) {
  const auto version = db_.Publish(1, "1.0.0.1", "", {{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}});
  updatedb::UpdateDatabase database(WithConnections(1));
  struct Ordered : DownloadObserver {
    std::vector<std::string> events;
    void RowStateChanged(int row, UpdateFileState state) override {
      events.push_back("state " + std::to_string(row) + "=" + std::to_string(static_cast<int>(state)));
    }
    void RowFocused(int row) override { events.push_back("focus " + std::to_string(row)); }
  } observer;
  DownloadPass(database, folder_).Run(database.ListFiles(version), observer);
  EXPECT_EQ(observer.events, (std::vector<std::string>{"focus 0", "state 0=1", "state 0=2", "focus 1", "state 1=1",
                                                       "state 1=2", "focus 2", "state 2=1", "state 2=2", "focus 2"}));
}

TEST_F(ParallelFetchTest, ACutOnOneAttachmentFailsThePassAndLeavesTheFolder) {
  std::vector<PublishedFile> manyFiles;
  for (unsigned i = 0; i < 8; ++i) manyFiles.push_back({"f" + std::to_string(i) + ".bin", Bytes(400 * 1024, i)});
  manyFiles.push_back({"Quellix.exe", "new program"});
  const std::vector<PublishedFile> oneInParts = {{"parts.bin", Bytes(16 << 20, 3)}, {"Quellix.exe", "new program"}};
  std::vector<PublishedFile> packed;
  for (unsigned i = 0; i < 400; ++i) packed.push_back({"p" + std::to_string(i) + ".dat", Bytes(4096, i)});
  packed.push_back({"Quellix.exe", "new program"});
  for (const auto& files : {manyFiles, oneInParts, packed}) {
    SCOPED_TRACE(files.front().name);
    const auto version = db_.Publish(1, "1.0.0." + files.front().name, "", files);
    CuttingProxy proxy;
    updatedb::DatabaseSettings settings = WithConnections(4);
    settings.server = "127.0.0.1";
    settings.port = proxy.Port();

    const FolderSnapshot before = Snapshot(folder_);
    std::string message;
    {
      updatedb::UpdateDatabase database(settings);
      const auto rows = database.ListFiles(version);
      proxy.CutOneAfter(1 << 20);  // all four attachments are moving data by then
      RecordingObserver observer;
      try {
        DownloadPass(database, folder_).Run(rows, observer);
      } catch (const std::exception& error) {
        message = error.what();
      }
    }
    EXPECT_NE(message, "") << "the pass completed although an attachment was cut";
    EXPECT_NE(message.find("connection"), std::string::npos) << message;
    EXPECT_EQ(Snapshot(folder_), before);

    // Nothing is left in a state that keeps the next pass from completing.
    proxy.CutAfter(CuttingProxy::kNeverCut);
    updatedb::UpdateDatabase database(settings);
    RecordingObserver observer;
    DownloadPass(database, folder_).Run(database.ListFiles(version), observer);
    EXPECT_EQ(Snapshot(folder_).at(files.front().name), files.front().content);
  }
}

// Content replaced on the server while the pass runs (an UPDATE of the rows,
// or an administrator's tool that changes them in place): the pass fails
// saying so, and the folder keeps the version it had. Neither a file stitched
// from two stored copies nor files from two publications are ever installed.
// The further attachments of the file read in parts go over a slow link, so
// that its later parts begin after the change.
TEST_F(ParallelFetchTest, AVersionChangedDuringThePassIsNeverInstalledHalfOldHalfNew) {
  struct Case {
    const char* what;
    int connections;
    std::vector<PublishedFile> files;
    std::string replacedName;  // given other content of the same size when row `whenRow` starts
    int whenRow;
    bool slowFromTheStart = false;  // the whole link slow: large files come as pieces
  };
  const std::vector<Case> cases = {
      {"a file not yet read, after another was", 1, {{"a.txt", "old a"}, {"b.txt", "b"}, {"c.txt", "old c"}}, "c.txt", 1},
      {"a file read in parts, after its first part", 4, {{"parts.bin", Bytes(32 << 20, 5)}, {"d.txt", "d"}},
       "parts.bin", 0},
      {"a file read as pieces, after its first part", 4, {{"pieces.bin", Bytes(8 << 20, 6)}, {"e.txt", "e"}},
       "pieces.bin", 0, true},
  };
  unsigned published = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto version = db_.Publish(1, "2.0.0." + std::to_string(++published), "", c.files);
    const auto& replaced = *std::find_if(c.files.begin(), c.files.end(), [&](auto& f) { return f.name == c.replacedName; });
    Replacement replacement(db_.Settings(), replaced.name, Bytes(replaced.content.size(), 9),
                            updatedb::fb::BlobKind::Stream);
    CuttingProxy proxy;
    updatedb::DatabaseSettings settings = WithConnections(c.connections);
    settings.server = "127.0.0.1";
    settings.port = proxy.Port();
    if (c.slowFromTheStart) proxy.SetNewConnections(CuttingProxy::NewConnections::Slow);
    updatedb::UpdateDatabase database(settings);
    proxy.SetNewConnections(CuttingProxy::NewConnections::Slow);
    const auto rows = database.ListFiles(version);
    const FolderSnapshot before = Snapshot(folder_);

    struct ChangingObserver : DownloadObserver {
      std::function<void()> change;
      int whenRow = 0;
      void RowStateChanged(int row, UpdateFileState state) override {
        if (row == whenRow && state == UpdateFileState::Downloading && change) std::exchange(change, nullptr)();
      }
      void RowFocused(int) override {}
    } observer;
    observer.whenRow = c.whenRow;
    observer.change = [&] { replacement.Commit(); };
    std::string message;
    try {
      DownloadPass(database, folder_).Run(rows, observer);
    } catch (const std::exception& error) {
      message = error.what();
    }
    EXPECT_EQ(message, "The version on the server changed during the download; start again.");
    EXPECT_TRUE(Snapshot(folder_) == before) << "the folder changed";
  }
}

// Logins made while the user looks at the list carry the pass: once they are
// in, the server takes no new connection, and the pass still moves its files
// over all four attachments.
TEST_F(ParallelFetchTest, AHeadStartsLoginsCarryThePassStartedLater) {
  std::vector<PublishedFile> files = {{"parts.bin", Bytes(16 << 20, 5)}, {"Quellix.exe", "new program"}};
  for (unsigned i = 0; i < 6; ++i) files.push_back({"f" + std::to_string(i) + ".bin", Bytes(300 * 1024, i)});
  const auto version = db_.Publish(1, "1.0.0.9", "", files);
  std::filesystem::remove(folder_ / "Quellix.exe");  // a first installation
  CuttingProxy proxy;
  updatedb::DatabaseSettings settings = WithConnections(4);
  settings.server = "127.0.0.1";
  settings.port = proxy.Port();
  updatedb::UpdateDatabase database(settings);
  const auto rows = database.ListFiles(version);

  PassHeadStart headStart(database, folder_, rows);
  ASSERT_TRUE(test::WaitUntilReady(headStart));
  proxy.SetNewConnections(CuttingProxy::NewConnections::Refused);

  RecordingObserver observer;
  DownloadPass pass(database, folder_);
  pass.Run(rows, observer, &headStart);
  const FolderSnapshot after = Snapshot(folder_);
  for (const auto& file : files) EXPECT_TRUE(after.at(file.name) == file.content) << file.name;
  EXPECT_EQ(pass.Summary().connections, 4u);
  EXPECT_TRUE(headStart.TakeLogins().empty()) << "the logins were handed out twice";
}

// Logins are begun only where a pass would begin them, and are not handed
// to a pass that starts after their lifetime.
TEST_F(ParallelFetchTest, AHeadStartLogsInOnlyWhereThePassWould) {
  const auto version = db_.Publish(1, "1.0.0.8", "", {{"Quellix.exe", "new program"}, {"more.dat", "more"}});
  struct Case {
    const char* what;
    int connections;
    bool filesMissing;
    std::chrono::seconds pressedAfter;
    std::size_t logins;
  };
  for (const Case& c : {Case{"a first installation", 4, true, std::chrono::seconds(0), 3},
                        Case{"one attachment allowed", 1, true, std::chrono::seconds(0), 0},
                        Case{"every file already there", 4, false, std::chrono::seconds(0), 0},
                        Case{"pressed after the lifetime", 4, true, std::chrono::seconds(150), 0}}) {
    SCOPED_TRACE(c.what);
    WriteWholeFile(folder_ / "more.dat", "old");
    if (c.filesMissing) std::filesystem::remove(folder_ / "more.dat");
    updatedb::UpdateDatabase database(WithConnections(c.connections));
    const auto rows = database.ListFiles(version);
    PassHeadStart headStart(database, folder_, rows);
    const auto pressed = std::chrono::steady_clock::now() + c.pressedAfter;
    EXPECT_EQ(headStart.TakeLogins(pressed).size(), c.logins);
    EXPECT_EQ(headStart.TakePlan(rows, pressed).has_value(), c.pressedAfter < PassHeadStart::kLifetime)
        << "a plan older than its lifetime is made again";
  }
}

// A head start's logins that no pass takes in time are closed at once, even
// where their connections were dropped on the way (here: the server's
// answers stop), instead of holding the window while a close waits.
TEST_F(ParallelFetchTest, AHeadStartsLoginsAreClosedWithoutWaitingOnTheServer) {
  const auto version = db_.Publish(1, "1.0.0.7", "", {{"Quellix.exe", "new program"}, {"more.dat", "more"}});
  std::filesystem::remove(folder_ / "Quellix.exe");
  updatedb::UpdateDatabase lister(WithConnections(4));
  const auto rows = lister.ListFiles(version);
  for (const bool expired : {true, false}) {
    SCOPED_TRACE(expired ? "taken after the lifetime" : "never taken");
    CuttingProxy proxy;
    updatedb::DatabaseSettings settings = WithConnections(4);
    settings.server = "127.0.0.1";
    settings.port = proxy.Port();
    updatedb::UpdateDatabase viaProxy(settings);
    auto headStart = std::make_unique<PassHeadStart>(viaProxy, folder_, rows);
    ASSERT_TRUE(test::WaitUntilReady(*headStart));
    proxy.FreezeAfter(0);
    const auto before = std::chrono::steady_clock::now();
    if (expired)
      EXPECT_TRUE(headStart->TakeLogins(std::chrono::steady_clock::now() + std::chrono::minutes(3)).empty());
    else
      headStart.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    viaProxy.CancelCall();  // its own close would wait on the silent server too
  }
}

// Four attachments fill a fast link; across a long round trip a pass left
// to choose uses twice as many, and never more than the settings give.
TEST_F(ParallelFetchTest, AcrossALongRoundTripAPassLeftToChooseUsesTwiceTheAttachments) {
  struct Case {
    const char* what;
    bool slow;
    bool given;
    int connections;
  };
  for (const Case& c : {Case{"a fast link", false, false, 4}, Case{"a slow link", true, false, 8},
                        Case{"a slow link, the number given", true, true, 4}}) {
    SCOPED_TRACE(c.what);
    CuttingProxy proxy;
    proxy.SetSlowDelay(std::chrono::milliseconds(50));
    if (c.slow) proxy.SetNewConnections(CuttingProxy::NewConnections::Slow);
    updatedb::DatabaseSettings settings = WithConnections(4);
    settings.server = "127.0.0.1";
    settings.port = proxy.Port();
    settings.connectionsGiven = c.given;
    updatedb::UpdateDatabase database(settings);
    EXPECT_EQ(database.Connections(), c.connections);
  }
}

}  // namespace
}  // namespace tavrion::launcher
