// The platform's side of TestDatabase: where a database file goes.
#pragma once

#include <filesystem>
#include <string>

namespace tavrion::test {

struct DatabaseLocation {
  std::filesystem::path folder;  // removed with the database; empty for none
  std::string path;              // the database path as the engine or the server sees it
};

DatabaseLocation MakeDatabaseLocation(bool forServer);

// Debian's file with SYSDBA's password for the local server.
std::filesystem::path ServerPasswordFile();

// Gives the embedded engine lock files of this process's own.
void PrepareEmbeddedEngine();

}  // namespace tavrion::test
