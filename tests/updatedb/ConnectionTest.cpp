// How the connection is refused: the client library's lines, never the password.
#include <gtest/gtest.h>

#include "Error.h"
#include "TestDatabase.h"
#include "UpdateDatabase.h"

namespace tavrion {
namespace {

using test::TestDatabase;
using updatedb::DatabaseSettings;
using updatedb::UpdateDatabase;

// The message of the Error the connection raises with `settings`.
std::string RefusalOf(const DatabaseSettings& settings) {
  try {
    UpdateDatabase db(settings);
  } catch (const updatedb::Error& e) {
    return e.what();
  }
  ADD_FAILURE() << "the connection was not refused";
  return {};
}

TEST(ServerConnectionTest, RefusedLoginGivesTheClientsLinesWithoutThePassword) {
  TestDatabase testDb(TestDatabase::Where::Server);
  DatabaseSettings settings = testDb.Settings();
  settings.password = "Wr0ng-Secret-4711";
  const std::string message = RefusalOf(settings);
  EXPECT_NE(message.find("Your user name and password are not defined"), std::string::npos) << message;
  EXPECT_EQ(message.find("Wr0ng-Secret-4711"), std::string::npos) << message;
  EXPECT_EQ(message.find(*testDb.Settings().password), std::string::npos) << message;
}

TEST(ServerConnectionTest, UnreachableServerIsReported) {
  DatabaseSettings settings;
  settings.server = "127.0.0.1";
  settings.port = 1;  // nothing listens there
  settings.path = "/nowhere/updates.fdb";
  settings.password = "Secret-Not-Shown";
  const std::string message = RefusalOf(settings);
  EXPECT_NE(message.find("Unable to complete network request to host \"127.0.0.1\""), std::string::npos) << message;
  EXPECT_EQ(message.find("Secret-Not-Shown"), std::string::npos) << message;
}

TEST(ServerConnectionTest, WireEncryptionIsNegotiatedAsConfigured) {
  TestDatabase testDb(TestDatabase::Where::Server);
  // Debian's server requires encryption: Enabled and Required connect, Disabled is refused.
  for (const char* mode : {"Enabled", "Required"}) {
    DatabaseSettings settings = testDb.Settings();
    settings.wireCrypt = mode;
    EXPECT_NO_THROW(UpdateDatabase{settings}.LookupVersion(1)) << mode;
  }
  DatabaseSettings disabled = testDb.Settings();
  disabled.wireCrypt = "Disabled";
  EXPECT_NE(RefusalOf(disabled).find("Incompatible wire encryption levels"), std::string::npos);
}

TEST(EmbeddedConnectionTest, MissingDatabaseNamesTheFile) {
  DatabaseSettings settings;
  settings.server = "";
  settings.path = "/nonexistent-folder/updates.fdb";
  const std::string message = RefusalOf(settings);
  EXPECT_NE(message.find("/nonexistent-folder/updates.fdb"), std::string::npos) << message;
}

TEST(EmbeddedConnectionTest, MissingPathIsRefusedBeforeAttaching) {
  DatabaseSettings settings;
  EXPECT_NE(RefusalOf(settings).find("[database] path"), std::string::npos);
}

}  // namespace
}  // namespace tavrion
