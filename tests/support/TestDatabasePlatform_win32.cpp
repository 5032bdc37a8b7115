// Where test databases live for the Windows test programs: only on the local
// server, as a file of a unique name in the server's /tmp (the programs run
// under Wine on the server's machine; the server creates and drops the file).
#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "TestDatabasePlatform.h"

namespace tavrion::test {

DatabaseLocation MakeDatabaseLocation(bool forServer) {
  if (!forServer) throw std::runtime_error("The Windows tests have no embedded engine: use the server.");
  static std::atomic<int> counter{0};
  return {{},
          "/tmp/tavrion-testdb-win-" + std::to_string(::GetCurrentProcessId()) + "-" +
              std::to_string(::GetTickCount64()) + "-" + std::to_string(++counter) + ".fdb"};
}

// The host's root is drive Z: under Wine.
std::filesystem::path ServerPasswordFile() { return "Z:/etc/firebird/3.0/SYSDBA.password"; }

void PrepareEmbeddedEngine() {}

}  // namespace tavrion::test
