/*
 * Creates a throwaway Firebird update database for one test, on the local server or in the
 * embedded engine, and removes it again. The constructor fills one DatabaseSettings value, with
 * server credentials or an embedded SYSDBA, takes a location from MakeDatabaseLocation and builds
 * the schema with admin::InitDatabase. Settings, Publish, Execute and WriteIni all reuse those
 * settings. The destructor drops the database and deletes its folder, swallowing errors so
 * teardown never throws.
 */
#include "TestDatabase.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Admin.h"
#include "Error.h"
#include "Firebird.h"
#include "TestDatabasePlatform.h"

namespace tavrion::test {
namespace {

namespace fb = updatedb::fb;

// SYSDBA's password for the local server: $ISC_PASSWORD, else the one the
// Debian package wrote (readable by root only).
std::string ServerPassword() {
  // A set but empty ISC_PASSWORD counts as unset, so the password file is read instead.
  if (const char* fromEnvironment = std::getenv("ISC_PASSWORD"); fromEnvironment && *fromEnvironment)
    return fromEnvironment;
  // An unreadable file makes the first getline fail, so control falls through to the refusal
  // below.
  std::ifstream in(ServerPasswordFile());
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("ISC_PASSWORD=")) continue;
    // 13 is the length of "ISC_PASSWORD=", so value is everything after it.
    std::string value = line.substr(13);
    // Surrounding double quotes are stripped, so ISC_PASSWORD="abc" yields abc, while a lone quote
    // is kept as written.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  throw updatedb::Error(std::string("No SYSDBA password for the test server: set ISC_PASSWORD (scripts/firebird-server "
                                    "password prints it) or run as root to read ") +
                        ServerPasswordFile().string() + ".");
}

}  // namespace

// Kept behind a pointer so the header need not expose the settings' layout; folder stays empty
// when the location has no folder of its own.
struct TestDatabase::Impl {
  Where where;
  std::filesystem::path folder;
  updatedb::DatabaseSettings settings;
};

updatedb::DatabaseSettings TestDatabase::ServerSettings() {
  updatedb::DatabaseSettings s;
  s.user = "SYSDBA";
  s.server = "127.0.0.1";
  s.port = 3050;
  s.password = ServerPassword();
  return s;
}

TestDatabase::TestDatabase(Where where, std::string encoding) : impl_(std::make_unique<Impl>()) {
  impl_->where = where;
  updatedb::DatabaseSettings& s = impl_->settings;
  if (where == Where::Server) {
    s = ServerSettings();
  } else {
    s.user = "SYSDBA";
    // An empty server means the embedded engine opens the path directly, which
    // PrepareEmbeddedEngine must set up before the first attachment.
    s.server.clear();
    PrepareEmbeddedEngine();
  }
  s.encoding = std::move(encoding);
  const auto [folder, path] = MakeDatabaseLocation(where == Where::Server);
  impl_->folder = folder;
  s.path = path;
  // A failed init removes the folder at once, since the destructor never runs for a throwing
  // constructor, and names the connection string in the rethrown Error.
  try {
    admin::InitDatabase(s, s.encoding);
  } catch (const std::exception& e) {
    std::error_code ignored;
    if (!impl_->folder.empty()) std::filesystem::remove_all(impl_->folder, ignored);
    throw updatedb::Error(std::string("Cannot create the test database ") + fb::ConnectionString(s) +
                          (where == Where::Server ? " (is the server running? scripts/firebird-server start)" : "") +
                          ": " + e.what());
  }
}

// Dropping needs a fresh attachment; if that fails, the folder is still removed below.
TestDatabase::~TestDatabase() {
  try {
    fb::Attachment::Open(impl_->settings).Drop();
  } catch (const std::exception&) {
    // Still in use (a process the test left running); the folder goes anyway
    // where we may remove it.
  }
  std::error_code ignored;
  if (!impl_->folder.empty()) std::filesystem::remove_all(impl_->folder, ignored);
}

const updatedb::DatabaseSettings& TestDatabase::Settings() const { return impl_->settings; }

std::int32_t TestDatabase::Publish(int versionSet, const std::string& version, const std::string& notes,
                                   const std::vector<PublishedFile>& files) {
  admin::PublishRequest request;
  request.versionSet = versionSet;
  request.version = version;
  request.notes = notes;
  // The empty second field is passed as is for each file; only name and content come from the
  // test.
  for (const PublishedFile& file : files) request.files.push_back(admin::FileToPublish{file.name, {}, file.content});
  admin::PublishOptions options;
  // Tests publish what the tool would refuse too (hostile names, a main
  // program without a version resource).
  options.checkNames = false;
  options.force = true;
  return admin::Publish(impl_->settings, request, options);
}

// Each call opens its own attachment and snapshot transaction and commits, so the change is
// visible to any later attachment.
void TestDatabase::Execute(const std::string& sql) {
  fb::Attachment db = fb::Attachment::Open(impl_->settings);
  fb::Transaction tx = db.StartTransaction(fb::TransactionKind::ReadWriteSnapshot);
  db.Execute(tx, sql);
  tx.Commit();
}

void TestDatabase::WriteIni(const std::filesystem::path& folder, const std::string& startToken) const {
  const updatedb::DatabaseSettings& s = impl_->settings;
  // Binary mode keeps "\n" line endings on every platform, and trunc replaces an earlier file.
  std::ofstream out(folder / "tavrion.ini", std::ios::binary | std::ios::trunc);
  out << "[database]\n"
      << "server = " << s.server << "\n"
      << "port = " << s.port << "\n"
      << "path = " << s.path << "\n"
      << "user = " << s.user << "\n";
  // The password line is written only when one is set, and role only when non-empty, so the file
  // holds no empty keys.
  if (s.password) out << "password = " << *s.password << "\n";
  if (!s.role.empty()) out << "role = " << s.role << "\n";
  out << "encoding = " << s.encoding << "\n"
      << "wire_crypt = " << s.wireCrypt << "\n"
      << "\n[launcher]\n"
      << "start_token = " << startToken << "\n";
  // Closing first flushes the buffer, so a failed write is caught by the check that follows.
  out.close();
  if (!out) throw std::runtime_error("Cannot write " + (folder / "tavrion.ini").string() + ".");
}

}  // namespace tavrion::test
