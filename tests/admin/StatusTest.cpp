// `tavrion-admin status` over reports made as a launcher (or anyone with its
// account) makes them: through NEW_LAUNCHER_REPORT itself.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Firebird.h"
#include "ScratchFolder.h"
#include "Status.h"
#include "TestDatabase.h"

namespace tavrion {
namespace {

using test::ChildResult;
using test::RunChild;
using test::TestDatabase;

// An SQL literal of `text`.
std::string Literal(const std::string& text) {
  // Each single quote is doubled, so O'Neil becomes 'O''Neil' and a host or message cannot end the
  // literal early.
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return quoted + "'";
}

// The fields follow the order in which Send places them among NEW_LAUNCHER_REPORT's arguments.
struct Report {
  std::string host;
  std::string folder;
  int set;
  std::string before;
  std::string after;
  std::string outcome;
  std::string message;
};

class StatusTest : public testing::Test {
 protected:
  StatusTest() {
    db_.WriteIni(files_.path());
    ini_ = (files_.path() / "tavrion.ini").string();
  }

  void Send(const Report& r) {
    db_.Execute("EXECUTE PROCEDURE NEW_LAUNCHER_REPORT(" + Literal(r.host) + ", 'user', " + Literal(r.folder) + ", " +
                std::to_string(r.set) + ", '1.1.4.1', " + Literal(r.before) + ", " + Literal(r.after) + ", " +
                Literal(r.outcome) + ", " + Literal(r.message) + ", 12, 0, 0, 0)");
  }

  ChildResult Status(std::vector<std::string> arguments) {
    // The program, settings file and "status" are prepended, so callers pass only the status
    // options.
    arguments.insert(arguments.begin(), {TAVRION_ADMIN_PATH, "--ini", ini_, "status"});
    return RunChild(arguments);
  }

  TestDatabase db_;
  test::ScratchFolder files_;
  std::string ini_;
};

TEST_F(StatusTest, ShowsVersionsFailuresAndDesktopsNotSeenSince) {
  const std::vector<Report> reports = {
      {"pc-1", "C:\\Quellix", 1, "1.1.9.0", "1.1.10.0", "updated", ""},
      {"pc-2", "C:\\Quellix", 1, "1.1.10.0", "1.1.10.0", "handed-over", ""},
      {"pc-3", "C:\\Quellix", 1, "1.1.9.0", "1.1.9.0", "failed", "Cannot create file \"x\". Disk full."},
      {"pc-4", "D:\\Test", 2, "", "1.0.0.0", "installed", ""},
      {"pc-5", "C:\\Quellix", 1, "1.1.9.0", "1.1.9.0", "declined", ""},
  };
  for (const Report& report : reports) Send(report);
  // This backdates pc-5's last report so that "--since 2021-01-01" counts it as not seen.
  db_.Execute("UPDATE NEW_LAUNCHER_REPORT_DESKTOP SET REPORTED_AT = '2020-01-01 10:00' WHERE HOST_NAME = 'pc-5'");

  ChildResult run = Status({"--since", "2021-01-01"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  for (const char* expected : {"5 desktops reported.", "1.1.10.0  2 desktops", "1.1.9.0   2 desktops",
                               "1.0.0.0  1 desktop", "Last start failed: 1", "Disk full.",
                               "Not seen since 2021-01-01: 1", "2020-01-01 10:00:00"})
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
  // find equals rfind only when "pc-3" occurs at most once, so the failure listing is the only
  // place it appears.
  EXPECT_EQ(run.out.find("pc-3"), run.out.rfind("pc-3")) << "only pc-3's failure lists pc-3\n" << run.out;
  EXPECT_NE(run.out.rfind("pc-5"), std::string::npos) << run.out;

  run = Status({"--csv", "--since", "30d"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::istringstream lines(run.out);
  std::vector<std::string> rows;
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  // The six rows are one header row and one row for each of the five desktops.
  ASSERT_EQ(rows.size(), 6u) << run.out;
  // Row 3 is pc-3 after the header, pc-1 and pc-2; text fields are quoted and the folder's
  // backslash comes out doubled.
  EXPECT_EQ(rows[3].rfind("\"pc-3\",\"user\",\"C:\\\\Quellix\",1,\"1.1.9.0\",\"1.1.9.0\",\"failed\",", 0), 0u) << rows[3];
  // pc-5, last seen in 2020, is marked "yes" under a 30-day window, while pc-1, which just
  // reported, is marked "no".
  EXPECT_NE(rows[5].find(",yes,"), std::string::npos) << rows[5];
  EXPECT_NE(rows[1].find(",no,"), std::string::npos) << rows[1];

  // A --since value that is neither a date nor a day count makes status exit with 1.
  EXPECT_EQ(Status({"--since", "last tuesday"}).exitCode, 1);
}

// Whoever holds the launchers' account can call the procedure with anything:
// it keeps every text within its column, an unknown outcome as "unknown",
// the failures of one desktop in a ring of 20, and status shows the text
// escaped (no control character reaches the terminal or the spreadsheet).
TEST_F(StatusTest, HostileReportsAreStoredBoundedAndShownEscaped) {
  // The host mixes terminal escape sequences, CR and LF, and 300 more characters, so it tests both
  // escaping and truncation to the column width.
  const std::string host = "\x1b[2J\x1b[31mpc\r\n" + std::string(300, 'h');
  const std::string folder = std::string(1500, 'f');
  const std::string message = "line one\nline two\x07\xe2\x80\xae" + std::string(7000, 'm');
  Send({host, folder, 1, "=HYPERLINK(\"x\")", "1.0", "failed", message});
  Send({"pc-odd", "C:\\Q", 1, "1.0", "1.0", "pwned", ""});
  for (int i = 0; i < 25; ++i) Send({"pc-ring", "C:\\Q", 1, "1.0", "1.0", "failed", "failure " + std::to_string(i)});

  const auto desktops = admin::ReadDesktopReports(db_.Settings(), std::nullopt);
  ASSERT_EQ(desktops.size(), 3u);
  // The host's leading 0x1b byte sorts before any "pc-" name.
  const admin::DesktopReport& hostile = desktops[0];  // its escape sorts first
  EXPECT_EQ(hostile.hostName, host.substr(0, 64));
  EXPECT_EQ(hostile.folder.size(), 512u);
  EXPECT_EQ(hostile.message.size(), 1000u);
  EXPECT_EQ(desktops[1].outcome, "unknown");
  const admin::DesktopReport& ring = desktops[2];
  // The count covers all 25 failures even though only 20 rows remain, and the message is the
  // latest one.
  EXPECT_EQ(ring.failures, 25);
  EXPECT_EQ(ring.message, "failure 24");
  {
    updatedb::fb::Attachment db = updatedb::fb::Attachment::Open(db_.Settings());
    updatedb::fb::Transaction tx = db.StartTransaction(updatedb::fb::TransactionKind::ReadOnlyCommitted);
    updatedb::fb::Statement count =
        db.Prepare(tx, "SELECT COUNT(*), MIN(MESSAGE) FROM NEW_LAUNCHER_REPORT_FAILURE WHERE HOST_NAME = 'pc-ring'");
    updatedb::fb::ResultSet rows = count.Open(tx);
    ASSERT_TRUE(rows.Fetch());
    // After 25 inserts, the ring keeps failures 5 to 24; "failure 10" is their smallest text
    // value, so any of failures 0 to 4, which would sort lower, must be gone.
    EXPECT_EQ(rows.Row().GetInteger(0), 20) << "the failure history grows";
    EXPECT_EQ(rows.Row().GetBytes(1), "failure 10") << "the oldest failures are not the ones replaced";
  }
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, std::vector<std::string>{"--csv"}}) {
    const ChildResult run = Status(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    for (const char c : run.out)
      EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\r') << "control byte " << int(c);
    EXPECT_EQ(run.out.find("\xe2\x80\xae"), std::string::npos) << "a direction override reached the output";
    EXPECT_NE(run.out.find("\\x1b[2J\\x1b[31mpc\\r\\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("line one\\nline two\\x07\\xe2\\x80\\xae"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(std::string(1001, 'm')), std::string::npos) << "a message longer than its column";
    if (!arguments.empty()) {
      // In CSV the formula cell is prefixed with a quote mark and its embedded quotes are doubled,
      // so a spreadsheet does not evaluate it.
      EXPECT_NE(run.out.find("\"'=HYPERLINK(\"\"x\"\")\""), std::string::npos) << run.out;
    }
  }
}

TEST_F(StatusTest, ADatabaseWithoutReportsSaysToRunInit) {
  // Removing the report objects leaves a database that status must reject with exit 1 and a
  // pointer to "tavrion-admin init".
  db_.Execute("DROP PROCEDURE NEW_LAUNCHER_REPORT");
  db_.Execute("DROP TABLE NEW_LAUNCHER_REPORT_DESKTOP");
  const ChildResult run = Status({});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("tavrion-admin init"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tavrion
