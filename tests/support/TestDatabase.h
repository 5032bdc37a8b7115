// A fresh update database for one test: created with the schema in a
// temporary folder, embedded or on the local Firebird server, dropped after.
//
// Both kinds live in a new folder $TMPDIR/tavrion-testdb-XXXXXX (opened to
// every user for the server, which runs as `firebird`), file updates.fdb.
// A test process that links this library gets FIREBIRD_LOCK set before main
// to a lock folder of its own ($TMPDIR/tavrion-fblock-<pid>, unless already
// set), inherited by the processes it starts: the embedded engine then shares
// no lock table with the server or with other test processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Settings.h"

namespace tavrion::test {

struct PublishedFile {
  std::string name;     // UTF-8
  std::string content;  // raw bytes
};

class TestDatabase {
 public:
  enum class Where { Embedded, Server };

  // Server: 127.0.0.1:3050 as SYSDBA, password from $ISC_PASSWORD or Debian's
  // SYSDBA.password file (root only). `encoding` is the database text's code
  // page. Throws updatedb::Error when the database cannot be made.
  explicit TestDatabase(Where where = Where::Embedded, std::string encoding = "UTF-8");
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // SYSDBA on the local server, without a database path.
  static updatedb::DatabaseSettings ServerSettings();

  // Settings that reach this database (SYSDBA).
  const updatedb::DatabaseSettings& Settings() const;

  // Publishes a version with its files in this order, in one transaction;
  // returns the version record's ID. Unlike tavrion-admin it refuses no file
  // name and checks no main program version, so tests can publish hostile rows.
  std::int32_t Publish(int versionSet, const std::string& version, const std::string& notes,
                       const std::vector<PublishedFile>& files);

  // Runs one SQL statement as SYSDBA in its own committed transaction (for
  // content the publishing tool would refuse).
  void Execute(const std::string& sql);

  // Writes tavrion.ini for Settings() into `folder` (the password included).
  void WriteIni(const std::filesystem::path& folder, const std::string& startToken = "@TAVRION@") const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrion::test
