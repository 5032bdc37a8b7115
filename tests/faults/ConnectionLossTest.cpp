// The connection to the server dies or goes silent part-way: the caller gets
// a message saying what happened, the folder stays as it was, and a healthy
// pass completes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "../download/DownloadTestSupport.h"
#include "CuttingProxy.h"
#include "DownloadPass.h"
#include "Error.h"
#include "RandomBytes.h"
#include "StartJournal.h"
#include "Status.h"
#include "TestDatabase.h"
#include "UpdateDatabase.h"

namespace tavrion::launcher {
namespace {

using test::CuttingProxy;
using test::FolderSnapshot;
using test::NullObserver;
using test::Snapshot;
using test::TempFolder;
using test::TestDatabase;
using test::WriteWholeFile;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Runs `call` on a thread of its own and fails the test, ending the test
// program, when it has not returned within `bound`: a hang must not hold up the suite.
template <typename Call>
void WithinBound(std::chrono::seconds bound, Call call) {
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(bound) == std::future_status::ready) return done.get();
  ADD_FAILURE() << "still running after " << bound.count() << " s";
  std::fflush(nullptr);
  std::_Exit(1);
}

class ConnectionLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    versionId_ = db_.Publish(1, "2.0.0.0", "notes",
                             {{"Quellix.exe", "new program"}, {"big.dat", std::string(2 << 20, 'b')}, {"z.txt", "z"}});
    throughProxy_ = db_.Settings();
    throughProxy_.server = "127.0.0.1";
    throughProxy_.port = proxy_.Port();
    std::filesystem::create_directory(folder_.Path() / "program");
    WriteWholeFile(program() / "Quellix.exe", "old program");
    WriteWholeFile(program() / "big.dat", "old data");
  }
  std::filesystem::path program() const { return folder_.Path() / "program"; }

  // A pass over `rows` fails within a bound, with a message, and leaves the
  // folder as `before`: no staging file, no half-applied update.
  void ExpectThePassFailsLeaving(const FolderSnapshot& before, updatedb::UpdateDatabase& database,
                                 const std::vector<updatedb::UpdateFileEntry>& rows,
                                 PassHeadStart* headStart = nullptr) {
    NullObserver observer;
    std::string message;
    WithinBound(std::chrono::seconds(60), [&] {
      message = FailureOf([&] { DownloadPass(database, program()).Run(rows, observer, headStart); });
    });
    EXPECT_NE(message, "");
    EXPECT_EQ(Snapshot(program()), before) << "staging files or a half-applied update left";
  }

  // The failure's message, which must come from the client library.
  template <typename Call>
  std::string FailureOf(Call call) {
    try {
      call();
    } catch (const std::exception& error) {
      return error.what();
    }
    return {};
  }

  TestDatabase db_{TestDatabase::Where::Server};
  CuttingProxy proxy_;
  updatedb::DatabaseSettings throughProxy_;
  std::int32_t versionId_ = 0;
  TempFolder folder_;
};

TEST_F(ConnectionLossTest, CutDuringEachCallGivesTheClientLibrarysError) {
  struct Case {
    const char* during;
    std::function<void(updatedb::UpdateDatabase&)> call;
  };
  const std::vector<Case> cases = {
      {"version lookup", [](auto& db) { db.LookupVersion(1); }},
      {"file list", [this](auto& db) { db.ListFiles(versionId_); }},
      {"blob", [this](auto& db) {
         const auto files = updatedb::UpdateDatabase(db_.Settings()).ListFiles(versionId_);
         db.ReadFileContent(files[1].id, [](std::span<const std::byte>) {});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.during);
    proxy_.CutAfter(CuttingProxy::kNeverCut);
    updatedb::UpdateDatabase database(throughProxy_);
    proxy_.CutAfter(std::string_view(c.during) == "blob" ? 300 * 1024 : 8);
    const std::string message = FailureOf([&] { c.call(database); });
    EXPECT_NE(message, "");
    EXPECT_NE(Lower(message).find("connection"), std::string::npos) << message;
  }
}

TEST_F(ConnectionLossTest, CutMidFileLeavesTheFolderAndASecondPassCompletes) {
  const FolderSnapshot before = Snapshot(program());
  NullObserver observer;
  {
    updatedb::UpdateDatabase database(throughProxy_);
    const auto rows = database.ListFiles(versionId_);
    proxy_.CutAfter(700 * 1024);
    const std::string message = FailureOf([&] { DownloadPass(database, program()).Run(rows, observer); });
    EXPECT_NE(message, "");
  }
  EXPECT_EQ(Snapshot(program()), before);

  proxy_.CutAfter(CuttingProxy::kNeverCut);
  updatedb::UpdateDatabase database(throughProxy_);
  DownloadPass(database, program()).Run(database.ListFiles(versionId_), observer);
  EXPECT_EQ(Snapshot(program()), (FolderSnapshot{{"Quellix.exe", "new program"},
                                                 {"big.dat", std::string(2 << 20, 'b')},
                                                 {"z.txt", "z"}}));
}

// A server that accepts the connection and never answers: the attach ends
// after the connect timeout and says so, instead of the client's "connection
// rejected" after three minutes.
TEST_F(ConnectionLossTest, SilentServerEndsTheAttachAfterTheConnectTimeout) {
  proxy_.FreezeAfter(0);
  throughProxy_.connectTimeoutSeconds = 2;
  const std::string message = FailureOf([&] { updatedb::UpdateDatabase database(throughProxy_); });
  // The client may try more than once; the message gives the whole wait.
  EXPECT_TRUE(message.starts_with("The database server 127.0.0.1:" + std::to_string(proxy_.Port()) +
                                  " did not answer for "))
      << message;
  EXPECT_TRUE(message.ends_with(" s.")) << message;
}

// A server that stops answering in the middle of a file: the pass is aborted
// after the stall timeout and rolled back.
TEST_F(ConnectionLossTest, ServerThatGoesSilentMidFileFailsThePassAfterTheStallTimeout) {
  const FolderSnapshot before = Snapshot(program());
  throughProxy_.stallTimeoutSeconds = 2;
  NullObserver observer;
  updatedb::UpdateDatabase database(throughProxy_);
  const auto rows = database.ListFiles(versionId_);
  // The connection that carries the big file goes silent; the others (the
  // pass's further attachments) go on.
  proxy_.FreezeEachAfter(700 * 1024);
  const std::string message = FailureOf([&] { DownloadPass(database, program()).Run(rows, observer); });
  EXPECT_EQ(message, "The database server 127.0.0.1:" + std::to_string(proxy_.Port()) + " did not answer for 2 s.");
  EXPECT_EQ(Snapshot(program()), before) << "staging files or a half-applied update left";

  // Pressing the button again works once the server answers: the aborted
  // attachment is replaced, and its calls are watched again.
  proxy_.CutAfter(CuttingProxy::kNeverCut);
  DownloadPass(database, program()).Run(rows, observer);
  EXPECT_EQ(Snapshot(program()).at("big.dat"), std::string(2 << 20, 'b'));
}

// Across a slow link the big file streams as pieces: a cut there, or a
// server gone silent there, fails the pass as on any other path, the folder
// stays as it was, and the next pass completes.
TEST_F(ConnectionLossTest, CutOrSilenceWhileReadingPiecesLeavesTheFolderAsItWas) {
  const struct {
    const char* what;
    bool freeze;
  } cases[] = {{"cut", false}, {"silent", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FolderSnapshot before = Snapshot(program());
    throughProxy_.stallTimeoutSeconds = 2;
    proxy_.CutAfter(CuttingProxy::kNeverCut);
    proxy_.SetNewConnections(CuttingProxy::NewConnections::Slow);
    updatedb::UpdateDatabase database(throughProxy_);
    const auto rows = database.ListFiles(versionId_);
    if (c.freeze)
      proxy_.FreezeEachAfter(700 * 1024);
    else
      proxy_.CutOneAfter(700 * 1024);
    ExpectThePassFailsLeaving(before, database, rows);
  }
  proxy_.CutAfter(CuttingProxy::kNeverCut);
  updatedb::UpdateDatabase database(throughProxy_);
  NullObserver observer;
  DownloadPass(database, program()).Run(database.ListFiles(versionId_), observer);
  EXPECT_EQ(Snapshot(program()).at("big.dat"), std::string(2 << 20, 'b'));
}

// An update that changed a stretch of a large file reads what changed in
// one cursor, or shares it out over the logins made while the user read the
// list: a cut or a silent server there (on any one of them) fails the pass as
// on any other path, the folder stays as it was, and the next pass completes.
TEST_F(ConnectionLossTest, CutOrSilenceWhileReadingWhatChangedLeavesTheFolderAsItWas) {
  const std::string old = test::RandomBytes(3u << 20, 1);
  const std::string changed = old.substr(0, 1u << 20) + test::RandomBytes(1u << 20, 2) + old.substr(2u << 20);
  const auto versionId = db_.Publish(1, "3.0.0.0", "", {{"Quellix.exe", "old program"}, {"data.pak", changed}});
  WriteWholeFile(program() / "data.pak", old);
  std::filesystem::remove(program() / "big.dat");
  const FolderSnapshot before = Snapshot(program());
  throughProxy_.stallTimeoutSeconds = 2;
  for (const bool shared : {false, true}) {
    for (const bool freeze : {false, true}) {
      SCOPED_TRACE(std::string(freeze ? "silent" : "cut") + (shared ? ", shared out" : ", one cursor"));
      proxy_.CutAfter(CuttingProxy::kNeverCut);
      updatedb::UpdateDatabase database(throughProxy_);
      const auto rows = database.ListFiles(versionId);
      std::optional<PassHeadStart> headStart;
      if (shared) {
        headStart.emplace(database, program(), rows);
        ASSERT_TRUE(test::WaitUntilReady(*headStart));
      }
      if (freeze)
        shared ? proxy_.FreezeEachAfter(100 * 1024) : proxy_.FreezeAfter(300 * 1024);
      else
        shared ? proxy_.CutOneAfter(300 * 1024) : proxy_.CutAfter(300 * 1024);
      ExpectThePassFailsLeaving(before, database, rows, headStart ? &*headStart : nullptr);
    }
  }
  proxy_.CutAfter(CuttingProxy::kNeverCut);
  updatedb::UpdateDatabase database(throughProxy_);
  NullObserver observer;
  DownloadPass pass(database, program());
  pass.Run(database.ListFiles(versionId), observer);
  EXPECT_EQ(Snapshot(program()).at("data.pak"), changed);
  EXPECT_LT(pass.Summary().bytesReceived, (1u << 20) + 200'000u) << "put together from the old file";
}

// With one attachment the pass runs on the window's thread, which paints
// between segments: however long that takes, it is not the server's silence.
TEST_F(ConnectionLossTest, TimeSpentPaintingIsNotAStall) {
  throughProxy_.stallTimeoutSeconds = 1;
  throughProxy_.connections = 1;
  struct SlowWindow : NullObserver {
    void FileProgress(int, std::uint64_t, std::uint64_t) override {
      if (!painted) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      painted = true;
    }
    bool painted = false;
  } observer;
  updatedb::UpdateDatabase database(throughProxy_);
  DownloadPass(database, program()).Run(database.ListFiles(versionId_), observer);
  EXPECT_EQ(Snapshot(program()).at("big.dat"), std::string(2 << 20, 'b'));
}

// A transfer that fails ends the pass at once: the calls under way on the
// other attachments are cancelled rather than waited for.
TEST_F(ConnectionLossTest, AFailedTransferCancelsTheOthersAtOnce) {
  const std::int32_t version =
      db_.Publish(1, "4.0.0.0", "", {{"big.dat", std::string(8 << 20, 'B')}, {"../outside.txt", "refused"}});
  throughProxy_.connections = 2;
  throughProxy_.stallTimeoutSeconds = 60;
  updatedb::UpdateDatabase database(throughProxy_);
  const auto rows = database.ListFiles(version);
  proxy_.FreezeEachAfter(700 * 1024);  // the big file's attachment goes silent
  NullObserver observer;
  const auto started = std::chrono::steady_clock::now();
  std::string message;
  WithinBound(std::chrono::seconds(120), [&] {
    message = FailureOf([&] { DownloadPass(database, program()).Run(rows, observer); });
  });
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "waited for the stalled call";
  EXPECT_NE(message.find("outside.txt"), std::string::npos) << message;
}

// The pass's further attachments only help: one that cannot be opened, or
// whose login never ends, means fewer transfers, never a failed or endless pass.
TEST_F(ConnectionLossTest, FurtherAttachmentsThatCannotLogInOnlyMeanFewerTransfers) {
  std::vector<test::PublishedFile> files = {{"Quellix.exe", "new program"}, {"big.dat", std::string(6 << 20, 'B')}};
  for (int i = 0; i < 30; ++i) files.push_back({"f" + std::to_string(i) + ".txt", std::string(1000 + i, 'f')});
  const std::int32_t version = db_.Publish(1, "3.0.0.0", "", files);
  // The silent login comes last: it holds the process's login turn until the proxy closes it.
  for (const auto what : {CuttingProxy::NewConnections::Refused, CuttingProxy::NewConnections::SilentAfterFirstAnswer}) {
    SCOPED_TRACE(what == CuttingProxy::NewConnections::Refused ? "refused" : "silent after the first answer");
    proxy_.SetNewConnections(CuttingProxy::NewConnections::Relayed);
    throughProxy_.connections = 4;
    throughProxy_.connectTimeoutSeconds = 2;
    updatedb::UpdateDatabase database(throughProxy_);
    const auto rows = database.ListFiles(version);
    proxy_.SetNewConnections(what);
    NullObserver observer;
    WithinBound(std::chrono::seconds(60), [&] { DownloadPass(database, program()).Run(rows, observer); });
    const FolderSnapshot after = Snapshot(program());
    for (const auto& file : files) EXPECT_EQ(after.at(file.name), file.content) << file.name;
  }
}

// A report to a server that went away (its connection cut, or silent) after
// the start's lookup costs the launcher at most the report's deadline and
// one line in the log; nothing is thrown.
TEST_F(ConnectionLossTest, AReportToAServerGoneAwayIsOnlyLogged) {
  struct Case {
    const char* how;
    std::function<void(CuttingProxy&)> goAway;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"cut", [](CuttingProxy& proxy) { proxy.CutAfter(0); }, "connection"},
      {"silent", [](CuttingProxy& proxy) { proxy.FreezeAfter(0); }, "did not answer for 2 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    proxy_.CutAfter(CuttingProxy::kNeverCut);
    const TempFolder logs;
    updatedb::UpdateDatabase database(throughProxy_);
    StartJournal journal(program(), updatedb::LauncherSettings{}, std::chrono::steady_clock::now(), logs.Path());
    journal.SetDatabase(&database);
    StartupOutcome outcome;
    outcome.localVersion = outcome.serverVersion = database.LookupVersion(1)->currentVersion;
    journal.Checked(outcome);
    c.goAway(proxy_);
    const auto began = std::chrono::steady_clock::now();
    WithinBound(std::chrono::seconds(10), [&] { journal.MainProgramStarted(); });
    EXPECT_LT(std::chrono::steady_clock::now() - began, kReportDeadline + std::chrono::seconds(1));
    const std::string log = test::ReadWholeFile(journal.LogFile());
    EXPECT_NE(log.find("event=end outcome=handed-over"), std::string::npos) << log;
    EXPECT_NE(Lower(log).find(std::string("event=report sent=no")), std::string::npos) << log;
    EXPECT_NE(Lower(log).find(c.logged), std::string::npos) << log;
  }
}

// A failed pass cancels the calls of its attachments, the start's among
// them: the failure it ends in is still reported, over a login of its own.
TEST_F(ConnectionLossTest, AFailureAfterACancelledCallIsStillReported) {
  const TempFolder logs;
  updatedb::UpdateDatabase database(db_.Settings());
  StartJournal journal(program(), updatedb::LauncherSettings{}, std::chrono::steady_clock::now(), logs.Path());
  journal.SetDatabase(&database);
  StartupOutcome outcome;
  outcome.kind = StartupOutcome::Kind::UpdateOffer;
  outcome.localVersion = "1.0.0.0";
  outcome.serverVersion = database.LookupVersion(1)->currentVersion;
  journal.Checked(outcome);
  database.CancelCall();
  journal.Failure("The connection to the database server broke.");
  journal.Ended();

  const auto reports = admin::ReadDesktopReports(db_.Settings(), std::nullopt);
  ASSERT_EQ(reports.size(), 1u) << test::ReadWholeFile(journal.LogFile());
  EXPECT_EQ(reports[0].outcome, "failed");
  EXPECT_EQ(reports[0].message, "The connection to the database server broke.");
}

}  // namespace
}  // namespace tavrion::launcher
