// Where test databases live on POSIX: a private temporary folder each, and
// the embedded engine's lock files in a folder of this test process.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "TestDatabasePlatform.h"

namespace tavrion::test {
namespace {

// The embedded engine's lock files go to a folder of this test process (and
// of the processes it starts, which inherit FIREBIRD_LOCK), not to the shared
// /tmp/firebird: a process killed while it held the shared lock table's mutex
// would hang every later user of that folder. Folders of ended processes are
// removed. The database files are opened exclusively all the same.
void PrepareEmbeddedEngineOnce() {
  if (std::getenv("FIREBIRD_LOCK")) return;
  const std::filesystem::path temp = std::filesystem::temp_directory_path();
  const std::string prefix = "tavrion-fblock-";
  std::error_code ignored;
  const bool canTellLiveProcesses = std::filesystem::exists("/proc/self", ignored);
  for (const auto& entry : std::filesystem::directory_iterator(temp, ignored)) {
    if (!canTellLiveProcesses) break;
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string pid = name.substr(prefix.size());
    if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos &&
        !std::filesystem::exists("/proc/" + pid, ignored))
      std::filesystem::remove_all(entry.path(), ignored);
  }
  // The engine makes the folder when it first needs it.
  const std::filesystem::path lock = temp / (prefix + std::to_string(getpid()));
  setenv("FIREBIRD_LOCK", lock.c_str(), 0);
}

// Before main: a test may use the embedded engine before its first TestDatabase,
// and the engine reads FIREBIRD_LOCK only once.
[[maybe_unused]] const bool embeddedEngineIsolated = (PrepareEmbeddedEngineOnce(), true);

}  // namespace

void PrepareEmbeddedEngine() { PrepareEmbeddedEngineOnce(); }

DatabaseLocation MakeDatabaseLocation(bool forServer) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrion-testdb-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("Cannot make a temporary folder for a test database.");
  // The server runs as the firebird user and creates the file itself.
  if (forServer) chmod(pattern.c_str(), 0777);
  return {pattern, (std::filesystem::path(pattern) / "updates.fdb").string()};
}

std::filesystem::path ServerPasswordFile() { return "/etc/firebird/3.0/SYSDBA.password"; }

}  // namespace tavrion::test
