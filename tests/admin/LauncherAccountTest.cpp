// The launchers' account may run the launcher's procedures and nothing else.
#include <gtest/gtest.h>
#include <unistd.h>

#include "Admin.h"
#include "ChildProcess.h"
#include "ScratchFolder.h"
#include "Error.h"
#include "Firebird.h"
#include "TestDatabase.h"
#include "UpdateDatabase.h"

namespace tavrion {
namespace {

namespace fb = updatedb::fb;
using test::TestDatabase;

class ServerLauncherAccountTest : public testing::Test {
 protected:
  ServerLauncherAccountTest() {
    versionId_ = testDb_.Publish(1, "1.0.0.0", "notes", {{"a.bin", "content"}});
    launcher_ = testDb_.Settings();
    launcher_.user = "TAVRION_TEST_" + std::to_string(getpid());
    launcher_.password = "L-" + std::to_string(getpid()) + "-pw'\"x";
    launcher_.role = std::string(admin::kLauncherRole);
  }
  ~ServerLauncherAccountTest() override {
    try {
      testDb_.Execute("DROP USER " + launcher_.user + " USING PLUGIN Srp");
    } catch (const updatedb::Error&) {
      // Not created: the test failed before.
    }
  }

  // The error text of `sql` run as `settings`, or "" when it was allowed.
  static std::string Refusal(const updatedb::DatabaseSettings& settings, const std::string& sql) {
    try {
      fb::Attachment db = fb::Attachment::Open(settings);
      fb::Transaction tx = db.StartTransaction(fb::TransactionKind::ReadWriteSnapshot);
      fb::Statement statement = db.Prepare(tx, sql);
      fb::ResultSet rows = statement.Open(tx);
      while (rows.Fetch()) {
      }
      return "";
    } catch (const updatedb::Error& e) {
      return e.what();
    }
  }

  TestDatabase testDb_{TestDatabase::Where::Server};
  std::int32_t versionId_ = 0;
  updatedb::DatabaseSettings launcher_;
};

TEST_F(ServerLauncherAccountTest, ExecutesTheProceduresAndIsRefusedTheTables) {
  // Made by the tool, the password coming on standard input.
  const test::ScratchFolder folder;
  testDb_.WriteIni(folder.path());
  const auto created = test::RunChild(
      {TAVRION_ADMIN_PATH, "--ini", (folder.path() / "tavrion.ini").string(), "create-launcher-user", launcher_.user},
      {}, *launcher_.password + "\n");
  ASSERT_EQ(created.exitCode, 0) << created.err;
  EXPECT_EQ(created.out.find(*launcher_.password), std::string::npos);

  {
    updatedb::UpdateDatabase db(launcher_);
    auto version = db.LookupVersion(1);
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->currentVersion, "1.0.0.0");
    db.DecodeText(*version);  // asks the database for its encoding
    EXPECT_EQ(version->updateMessage, "notes");
    const auto files = db.ListFiles(versionId_);
    ASSERT_EQ(files.size(), 1u);
    std::string content;
    db.ReadFileContent(files[0].id, [&](std::span<const std::byte> segment) {
      content.append(reinterpret_cast<const char*>(segment.data()), segment.size());
    });
    EXPECT_EQ(content, "content");
    EXPECT_FALSE(db.ReadReleaseSignature(versionId_).has_value());  // allowed, and unsigned
  }

  const char* forbidden[] = {
      "SELECT * FROM NEW_VERSION_MANAGER",
      "SELECT UPDATE_FILE FROM NEW_UPDATE_FILE",
      "SELECT * FROM NEW_UPDATE_SIGNATURE",
      "SELECT * FROM NEW_TEXT_ENCODING",
      "UPDATE NEW_TEXT_ENCODING SET ENCODING = 'UTF-8' RETURNING ID",
      "UPDATE NEW_UPDATE_FILE SET FILE_NAME = 'x' RETURNING ID",
      "INSERT INTO NEW_VERSION_MANAGER (VERSION_SET, CURRENT_VERSION) VALUES (1, '9.9') RETURNING ID",
      "DELETE FROM NEW_VERSION_MANAGER RETURNING ID",
  };
  for (const char* sql : forbidden) {
    const std::string refusal = Refusal(launcher_, sql);
    EXPECT_NE(refusal.find("no permission for"), std::string::npos) << sql << ": " << refusal;
  }

  // Without the role the account has no rights at all.
  updatedb::DatabaseSettings withoutRole = launcher_;
  withoutRole.role.clear();
  EXPECT_NE(Refusal(withoutRole, "SELECT * FROM NEW_VERSION_MANAGER_SEL(1)").find("no permission for EXECUTE"),
            std::string::npos);
  // The role is a name like any other: case does not matter.
  updatedb::DatabaseSettings lowerCaseRole = launcher_;
  lowerCaseRole.role = "tavrion_launcher";
  EXPECT_EQ(Refusal(lowerCaseRole, "SELECT * FROM NEW_VERSION_MANAGER_SEL(1)"), "");
}

// Firebird accounts belong to the server: a second create-launcher-user of a
// name, for this database or another, would lock out every desktop that uses
// the account's password.
TEST_F(ServerLauncherAccountTest, AnExistingAccountIsRefusedUnlessItsPasswordIsToBeReset) {
  const test::ScratchFolder folder;
  testDb_.WriteIni(folder.path());
  const std::string ini = (folder.path() / "tavrion.ini").string();
  auto create = [&](const std::string& password, std::vector<std::string> options = {}) {
    std::vector<std::string> arguments = {TAVRION_ADMIN_PATH, "--ini", ini, "create-launcher-user", launcher_.user};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return test::RunChild(arguments, {}, password.empty() ? "" : password + "\n");
  };
  auto attaches = [&](const std::string& password) {
    updatedb::DatabaseSettings settings = launcher_;
    settings.password = password;
    try {
      updatedb::UpdateDatabase(settings).LookupVersion(1);
      return true;
    } catch (const updatedb::Error&) {
      return false;
    }
  };
  const std::string first = *launcher_.password;
  const std::string second = first + "-new";

  auto run = create(first);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("Created the launchers' account " + launcher_.user)) << run.out;

  // Refused before any password is read, naming the account and the way to reset it.
  for (const std::string& password : {second, std::string()}) {
    run = create(password);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("The account " + launcher_.user + " exists on the server 127.0.0.1 already"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("create-launcher-user " + launcher_.user + " --reset-password"), std::string::npos)
        << run.err;
  }
  EXPECT_TRUE(attaches(first));
  EXPECT_FALSE(attaches(second));

  run = create(second, {"--reset-password"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("Reset the password of the launchers' account " + launcher_.user)) << run.out;
  EXPECT_EQ(run.out.find(second), std::string::npos);
  EXPECT_FALSE(attaches(first));
  EXPECT_TRUE(attaches(second));
}

}  // namespace
}  // namespace tavrion
