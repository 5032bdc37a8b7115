// The commented tavrion.ini shipped in the Windows package reads as its
// comments say: a comment slipped onto a value line would become the value.
#include <gtest/gtest.h>

#include "Settings.h"

namespace tavrion::updatedb {
namespace {

TEST(DeployedSettings, PackagedTemplateReadsAsItsCommentsSay) {
  const Settings settings = LoadSettings(TAVRION_PACKAGED_INI);
  const DatabaseSettings& db = settings.database;
  EXPECT_EQ(db.server, "db.example.com");
  EXPECT_EQ(db.port, 3050);
  EXPECT_EQ(db.path, "/srv/firebird/updates.fdb");
  EXPECT_EQ(db.user, "TAVRION");
  EXPECT_EQ(db.password, "change-me");
  EXPECT_EQ(db.role, "TAVRION_LAUNCHER");
  EXPECT_EQ(db.encoding, DefaultEncoding()) << "the encoding line is commented out";
  EXPECT_EQ(db.wireCrypt, "Required");
  EXPECT_EQ(settings.launcher.startToken, "@TAVRION@");
}

}  // namespace
}  // namespace tavrion::updatedb
