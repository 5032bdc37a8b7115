// The encoding of the database's text: recorded once by `tavrion-admin init`,
// used by the tool and every launcher whatever their own defaults, asked for
// only when a launcher has an offer to show; a database that records none is
// read in the reader's own encoding, as before there was a record.
#include <gtest/gtest.h>

#include <fstream>

#include "Admin.h"
#include "ChildProcess.h"
#include "Error.h"
#include "Firebird.h"
#include "ScratchFolder.h"
#include "StartupCheck.h"
#include "TestDatabase.h"
#include "UpdateDatabase.h"

namespace tavrion {
namespace {

namespace fb = updatedb::fb;
using launcher::StartupOutcome;
using test::ChildResult;
using test::ScratchFolder;
using test::TestDatabase;

const std::string kNotes = "새 버전 안내\n- 빠른 시작\n";
const std::string kKoreanName = "안내.txt";

// The real system layer, except that no process is looked for or ended.
struct QuietSystem : launcher::LauncherSystem {
  std::string GetFileVersionText(const std::filesystem::path&) override { return "1.0.0.0"; }
  sys::ProcessId FindProcessByImage(const std::filesystem::path&) override { return 0; }
  bool KillProcessByImage(const std::filesystem::path&) override { return false; }
};

// What a launcher with `encoding` in its tavrion.ini (empty: none) is offered
// in the folder `folder`: the outcome, and the offered files' names.
struct Offer {
  StartupOutcome outcome;
  std::vector<std::string> files;
};
Offer OfferTo(updatedb::DatabaseSettings settings, const std::string& encoding, const std::filesystem::path& folder) {
  settings.encoding = encoding;
  updatedb::UpdateDatabase database(settings);
  QuietSystem system;
  Offer offer{launcher::RunStartupCheck(database, system, folder), {}};
  if (offer.outcome.kind != StartupOutcome::Kind::HandOver)
    for (const auto& file : launcher::ListOfferedFiles(database, offer.outcome.kind, offer.outcome.record))
      offer.files.push_back(file.fileName);
  return offer;
}

class TextEncodingTest : public testing::TestWithParam<TestDatabase::Where> {
 protected:
  // Runs tavrion-admin with a settings file for `settings` that names no encoding.
  ChildResult Admin(const updatedb::DatabaseSettings& settings, std::vector<std::string> arguments) {
    const auto ini = files_.path() / "admin.ini";
    {
      std::ofstream out(ini);
      out << "[database]\nserver = " << settings.server << "\nport = " << settings.port << "\npath = " << settings.path
          << "\nuser = " << settings.user << "\n";
      if (settings.password) out << "password = " << *settings.password << "\n";
    }
    arguments.insert(arguments.begin(), {TAVRION_ADMIN_PATH, "--ini", ini.string()});
    return test::RunChild(arguments);
  }

  ScratchFolder files_;
  ScratchFolder program_;  // a program folder with the main program
  ScratchFolder empty_;    // one without: the first installation
  TestDatabase testDb_{GetParam()};
};

TEST_P(TextEncodingTest, PublisherAndLaunchersAtTheirDefaultsAgree) {
  updatedb::DatabaseSettings fresh = testDb_.Settings();
  fresh.path = (files_.path() / "fresh.fdb").string();
  ChildResult run = Admin(fresh, {"init"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("its text is recorded as cp949."), std::string::npos) << run.out;

  // The Linux tool left at its default (UTF-8) writes what the database records.
  files_.Write("notes.txt", kNotes);
  const std::string korean = files_.Write(kKoreanName, "help").string();
  run = Admin(fresh, {"publish", "--set", "2", "--version", "1.0.0.0", "--notes",
                      (files_.path() / "notes.txt").string(), korean});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "") << "no warning where the database records its encoding";

  // Launchers at the defaults of a Western Windows, of Linux, and of a Korean Windows.
  for (const char* encoding : {"windows-1252", "UTF-8", "cp949", ""}) {
    SCOPED_TRACE(encoding);
    const Offer offer = OfferTo(fresh, encoding, empty_.path());
    ASSERT_EQ(offer.outcome.kind, StartupOutcome::Kind::InstallOffer);
    EXPECT_EQ(offer.outcome.record->updateMessage, kNotes);
    EXPECT_EQ(offer.files, std::vector<std::string>{kKoreanName});
  }
  run = Admin(fresh, {"list"});
  EXPECT_NE(run.out.find("      " + kKoreanName + "  4 bytes"), std::string::npos) << run.out;

  // Only an offer asks for the encoding: with its procedure failing, an
  // up-to-date main program is still handed over to, and an offer fails.
  std::filesystem::copy_file(korean, program_.path() / "Quellix.exe");
  run = Admin(fresh, {"publish", "--set", "1", "--version", "1.0.0.0", "--force", korean});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  {
    fb::Attachment db = fb::Attachment::Open(fresh);
    fb::Transaction tx = db.StartTransaction(fb::TransactionKind::ReadWriteSnapshot);
    db.Execute(tx,
               "ALTER PROCEDURE NEW_TEXT_ENCODING_SEL RETURNS (ENCODING VARCHAR(31) CHARACTER SET ASCII) AS "
               "DECLARE N INTEGER; BEGIN N = 1 / 0; SUSPEND; END");
    tx.Commit();
  }
  EXPECT_EQ(OfferTo(fresh, "", program_.path()).outcome.kind, StartupOutcome::Kind::HandOver);
  EXPECT_THROW(OfferTo(fresh, "", empty_.path()), updatedb::Error);
  fb::Attachment::Open(fresh).Drop();
}

TEST_P(TextEncodingTest, ADatabaseThatRecordsNoEncodingIsReadAsBeforeUntilOneIsRecorded) {
  // Text published in cp949 by a tool of before the record (or another tool).
  TestDatabase legacy(GetParam(), "cp949");
  legacy.Publish(2, "1.0.0.0", kNotes, {{kKoreanName, "help"}});
  legacy.Execute("DROP PROCEDURE NEW_TEXT_ENCODING_SEL");
  legacy.Execute("DROP TABLE NEW_TEXT_ENCODING");
  const updatedb::DatabaseSettings settings = legacy.Settings();

  // Each launcher reads it in its own encoding: right on a Korean desktop, as
  // ever, and as garbled as ever elsewhere.
  Offer offer = OfferTo(settings, "cp949", empty_.path());
  EXPECT_EQ(offer.outcome.record->updateMessage, kNotes);
  EXPECT_EQ(offer.files, std::vector<std::string>{kKoreanName});
  offer = OfferTo(settings, "UTF-8", empty_.path());
  EXPECT_NE(offer.outcome.record->updateMessage, kNotes);
  EXPECT_NE(offer.outcome.record->updateMessage.find("\xEF\xBF\xBD"), std::string::npos);

  // init adds the record's objects but guesses no encoding for text already there.
  ChildResult run = Admin(settings, {"init"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("Added the text encoding's table and procedure to "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("It records no encoding for its text"), std::string::npos) << run.out;
  EXPECT_NE(OfferTo(settings, "UTF-8", empty_.path()).outcome.record->updateMessage, kNotes);

  // Publishing text beyond ASCII there is allowed, with a warning.
  const std::string other = files_.Write("도움말.txt", "x").string();
  run = Admin(settings, {"publish", "--set", "2", "--version", "1.0.0.1", other});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("warning: The database records no encoding for its text: this text is written in UTF-8"),
            std::string::npos)
      << run.err;

  const struct {
    std::vector<std::string> arguments;
    int exitCode;
    std::string said;
  } steps[] = {
      {{"init", "--encoding", "klingon"}, 1, "\"klingon\" is not an encoding name every launcher knows"},
      {{"init", "--encoding", "ms949"}, 1, "\"ms949\" is not an encoding name every launcher knows"},
      {{"init", "--encoding", "cp949"}, 1, "The text already in the database is not cp949: the file name of version record"},
      {{"init", "--encoding", "UTF-8"}, 1, "The text already in the database is not UTF-8: the release notes of version record"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(testing::PrintToString(step.arguments));
    run = Admin(settings, step.arguments);
    EXPECT_EQ(run.exitCode, step.exitCode) << run.err;
    EXPECT_NE(run.err.find(step.said), std::string::npos) << run.err;
  }

  // Once the UTF-8 name is gone, the database's text is all cp949.
  legacy.Execute("DELETE FROM NEW_VERSION_MANAGER WHERE CURRENT_VERSION = '1.0.0.1'");
  run = Admin(settings, {"init", "--encoding", "CP949"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("already holds the update schema; its text is recorded as cp949."), std::string::npos)
      << run.out;
  for (const char* encoding : {"UTF-8", "windows-1252"}) {
    offer = OfferTo(settings, encoding, empty_.path());
    EXPECT_EQ(offer.outcome.record->updateMessage, kNotes) << encoding;
    EXPECT_EQ(offer.files, std::vector<std::string>{kKoreanName}) << encoding;
  }
  run = Admin(settings, {"init", "--encoding", "UTF-8"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("records its text as cp949 already"), std::string::npos) << run.err;
  run = Admin(settings, {"init"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("nothing changed. Its text is cp949."), std::string::npos) << run.out;
}

// sql/schema.sql applied with isql records nothing; init records the
// default while the database holds no text.
TEST_P(TextEncodingTest, ASchemaAppliedWithoutTheToolIsGivenTheDefaultWhileItHoldsNoText) {
  testDb_.Execute("DELETE FROM NEW_TEXT_ENCODING");
  const ChildResult run = Admin(testDb_.Settings(), {"init"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("already holds the update schema; its text is recorded as cp949."), std::string::npos)
      << run.out;
}

INSTANTIATE_TEST_SUITE_P(Where, TextEncodingTest,
                         testing::Values(TestDatabase::Where::Embedded, TestDatabase::Where::Server),
                         [](const auto& info) {
                           return info.param == TestDatabase::Where::Embedded ? "Embedded" : "Server";
                         });

}  // namespace
}  // namespace tavrion
