// The download pass against a real update database.
#include "DownloadPass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "DownloadTestSupport.h"
#include "TestDatabase.h"
#include "UpdateDatabase.h"

namespace tavrion::launcher {
namespace {

using test::FolderSnapshot;
using test::PublishedFile;
using test::Snapshot;
using test::TempFolder;
using test::TestDatabase;
using test::WriteWholeFile;

// Keeps each row's latest state, a text log of focus and state events in the order they arrive,
// and every progress report, so tests can compare them with exact expected sequences.
struct RecordingObserver : DownloadObserver {
  std::vector<UpdateFileState> states;
  std::vector<std::string> events;
  // States start as one Waiting per row, so a row the pass never touches still reads Waiting; at()
  // throws on a row index beyond the count given here.
  explicit RecordingObserver(std::size_t rows) : states(rows, UpdateFileState::Waiting) {}
  void RowStateChanged(int row, UpdateFileState state) override {
    states.at(row) = state;
    // The state is logged as its integer value, so the expected strings below check the enum's
    // numbering as well as the order.
    events.push_back("state " + std::to_string(row) + "=" + std::to_string(static_cast<int>(state)));
  }
  void RowFocused(int row) override { events.push_back("focus " + std::to_string(row)); }
  void FileProgress(int row, std::uint64_t written, std::uint64_t total) override {
    progress.push_back({row, written, total});
  }
  struct Progress {
    int row;
    std::uint64_t written, total;
    // Defaulted equality compares the row, written and total members.
    bool operator==(const Progress&) const = default;
  };
  std::vector<Progress> progress;
};

class DownloadPassTest : public ::testing::Test {
 protected:
  explicit DownloadPassTest(TestDatabase::Where where = TestDatabase::Where::Embedded) : db_(where) {}

  std::vector<updatedb::UpdateFileEntry> PublishAndList(const std::vector<PublishedFile>& files) {
    const auto versionId = db_.Publish(1, "1.0.0.2", "notes", files);
    return Database().ListFiles(versionId);
  }
  // Built on first use and kept, so every Run within one test, including a retry, goes through the
  // same database object.
  updatedb::UpdateDatabase& Database() {
    // One file after another: the order of the list's state changes is exact.
    if (!database_) {
      updatedb::DatabaseSettings settings = db_.Settings();
      settings.connections = 1;
      database_ = std::make_unique<updatedb::UpdateDatabase>(settings);
    }
    return *database_;
  }

  TestDatabase db_;
  std::unique_ptr<updatedb::UpdateDatabase> database_;
  TempFolder parent_;
  std::filesystem::path folder_ = parent_.Path() / "program";
  // Each test starts with two old files in the folder, so the "before" snapshots include them and
  // the pass must replace them.
  void SetUp() override {
    std::filesystem::create_directory(folder_);
    WriteWholeFile(folder_ / "Quellix.exe", "old program");
    WriteWholeFile(folder_ / "data.bin", "old data");
  }
};

TEST_F(DownloadPassTest, WritesEveryFileInLoadOrderAndReportsEachRow) {
  // 3 × 65536 + 17 = 196625 bytes: three full 64 KiB segments and a 17-byte remainder, hence at
  // least four progress reports for this row.
  const std::string big(3 * 65536 + 17, '\x5a');
  // data.bin is listed twice; rows are written in list order, so the fourth row's content replaces
  // the second's and the folder ends with three names.
  const auto rows = PublishAndList({{"Quellix.exe", "new program"},
                                    {"data.bin", big},
                                    {"empty.txt", ""},
                                    {"data.bin", "the later data.bin wins"}});
  RecordingObserver observer(rows.size());
  DownloadPass(Database(), folder_).Run(rows, observer);

  EXPECT_EQ(Snapshot(folder_), (FolderSnapshot{{"Quellix.exe", "new program"},
                                               {"data.bin", "the later data.bin wins"},
                                               {"empty.txt", ""}}));
  // Each row is focused, then reported in two states; after the last row the pass focuses row 3
  // once more.
  EXPECT_EQ(observer.events,
            (std::vector<std::string>{"focus 0", "state 0=1", "state 0=2", "focus 1", "state 1=1", "state 1=2",
                                      "focus 2", "state 2=1", "state 2=2", "focus 3", "state 3=1", "state 3=2",
                                      "focus 3"}));
  // Each segment written is reported with the file's whole length; an empty file reports none.
  std::vector<RecordingObserver::Progress> bigFile;
  for (const auto& step : observer.progress)
    if (step.row == 1) bigFile.push_back(step);
  ASSERT_GE(bigFile.size(), 4u) << "segments of at most 64 KiB";
  // Every report carries the full length as total, and written grows strictly from one report to
  // the next.
  for (std::size_t i = 0; i < bigFile.size(); ++i) {
    EXPECT_EQ(bigFile[i].total, big.size());
    if (i > 0) {
      EXPECT_GT(bigFile[i].written, bigFile[i - 1].written);
    }
  }
  EXPECT_EQ(bigFile.back().written, big.size());
  // Row 2 is the empty file: zero bytes produce no progress report at all.
  EXPECT_TRUE(std::none_of(observer.progress.begin(), observer.progress.end(),
                           [](const auto& step) { return step.row == 2; }));
}

TEST_F(DownloadPassTest, AnEmptyVersionCompletesAtOnce) {
  RecordingObserver observer(0);
  const FolderSnapshot before = Snapshot(folder_);
  // An empty list leaves the folder unchanged, and the zero-row observer is never indexed.
  DownloadPass(Database(), folder_).Run({}, observer);
  EXPECT_EQ(Snapshot(folder_), before);
}

TEST_F(DownloadPassTest, AMissingFileFailsThePassLeavingTheFolderAsItWas) {
  auto rows = PublishAndList({{"Quellix.exe", "new program"}, {"data.bin", "new data"}, {"late.txt", "x"}});
  const FolderSnapshot before = Snapshot(folder_);
  auto broken = rows;
  // Row 1 gets an id the database does not hold; the error must name that row's file in quotes.
  broken[1].id = 987654;  // no such file

  RecordingObserver observer(broken.size());
  try {
    DownloadPass(Database(), folder_).Run(broken, observer);
    FAIL() << "the pass did not fail";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("\"data.bin\""), std::string::npos) << error.what();
  }
  // Rolled back: the rows the pass reached wait again.
  EXPECT_EQ(observer.states, (std::vector<UpdateFileState>{UpdateFileState::Waiting, UpdateFileState::Waiting,
                                                           UpdateFileState::Waiting}));
  EXPECT_EQ(Snapshot(folder_), before);

  // A second pass with the real rows succeeds over the same folder, so the failed pass left
  // nothing behind that blocks a retry.
  RecordingObserver again(rows.size());
  DownloadPass(Database(), folder_).Run(rows, again);
  EXPECT_EQ(Snapshot(folder_)["data.bin"], "new data");
}

TEST_F(DownloadPassTest, RefusedNamesStopThePassBeforeAnythingIsWritten) {
  // Covers empty and dot names, path separators, drive prefixes, control characters, device names
  // with or without an extension, a stream suffix and the pass's own journal name.
  const std::vector<std::string> refused = {
      "", ".", "..", "../x", "..\\..\\x", "/etc/x", "C:\\x", "C:x", "sub/x", "a\\b", "x\ny", "tab\tname",
      "CON", "nul.txt", "COM1", "lpt9.log", "file.txt:stream", ".tavrion-update.journal"};
  const auto fine = PublishAndList({{"fine.txt", "fine"}});
  for (const auto& name : refused) {
    SCOPED_TRACE("name: " + name);
    EXPECT_TRUE(WhyFileNameRefused(name).has_value());
    const FolderSnapshot before = Snapshot(folder_);
    const FolderSnapshot parentBefore = Snapshot(parent_.Path());
    // The bad name is the second row, after a good one; an unchanged snapshot shows names are
    // checked before the first row is written.
    const std::vector<updatedb::UpdateFileEntry> rows = {fine[0], {fine[0].id, name}};
    RecordingObserver observer(rows.size());
    try {
      DownloadPass(Database(), folder_).Run(rows, observer);
      ADD_FAILURE() << "the pass did not fail";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find("file name"), std::string::npos) << error.what();
    }
    EXPECT_EQ(Snapshot(folder_), before);
    // The parent is checked too, so a name like "../x" cannot leave a file beside the folder.
    EXPECT_EQ(Snapshot(parent_.Path()), parentBefore);
  }
  // These names are accepted: non-ASCII, spaces, a leading "..", 200 characters and "CONFIG.SYS".
  for (const std::string& fine : {std::string("Quellix.exe"), std::string("데이터.dat"), std::string("a b.txt"),
                                 std::string("CONFIG.SYS"), std::string("..hidden"), std::string(200, 'n')})
    EXPECT_FALSE(WhyFileNameRefused(fine).has_value()) << fine;
}

TEST_F(DownloadPassTest, ReplacedFilesKeepTheirPermissionsAndANewMainProgramIsExecutable) {
  // Quellix.exe is removed so the pass creates it anew, and data.bin gets mode 0750 so the
  // replacement's mode can be compared.
  std::filesystem::remove(folder_ / "Quellix.exe");
  ::chmod((folder_ / "data.bin").c_str(), 0750);
  const auto rows = PublishAndList({{"Quellix.exe", "#!/bin/sh\n"}, {"data.bin", "new data"}});
  RecordingObserver observer(rows.size());
  DownloadPass(Database(), folder_).Run(rows, observer);

  struct stat info {};
  ASSERT_EQ(::stat((folder_ / "data.bin").c_str(), &info), 0);
  // The 07777 mask also covers the setuid, setgid and sticky bits, so the whole mode must match.
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((folder_ / "Quellix.exe").c_str(), &info), 0);
  // Only the owner's execute bit is required of the newly created main program.
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);
}

// The server's process is not limited; only this one's writes are.
class DownloadPassOnServerTest : public DownloadPassTest {
 protected:
  DownloadPassOnServerTest() : DownloadPassTest(TestDatabase::Where::Server) {}
};

TEST_F(DownloadPassOnServerTest, AWriteThatFailsReportsTheSystemsReason) {
  // 1 MiB, well past the 100 KiB file-size limit set below.
  const auto rows = PublishAndList({{"data.bin", std::string(1 << 20, 'd')}});
  const FolderSnapshot before = Snapshot(folder_);

  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
  // process; the old handler is put back after the pass.
  auto* savedHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  // Only the soft limit is lowered, so setting the saved limits afterwards raises it again.
  limited.rlim_cur = 100 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &limited);
  std::string message;
  try {
    RecordingObserver observer(rows.size());
    DownloadPass(Database(), folder_).Run(rows, observer);
  } catch (const std::exception& error) {
    message = error.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, savedHandler);

  // The message must carry the system's text for the failed write.
  EXPECT_NE(message.find("File too large"), std::string::npos) << message;
  // The user's file, not the staging file behind it.
  EXPECT_NE(message.find("Cannot write file \"" + (folder_ / "data.bin").string() + "\""), std::string::npos)
      << message;
  // No staging name with the ".tavrion-" prefix may appear, and the folder must be as it was
  // before the pass.
  EXPECT_EQ(message.find(".tavrion-"), std::string::npos) << message;
  EXPECT_EQ(Snapshot(folder_), before);
}

}  // namespace
}  // namespace tavrion::launcher
