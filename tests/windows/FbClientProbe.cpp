// Opens the update database the way the launcher does and writes what
// happened to "<own path>.report": the tests place it beside different
// fbclient.dll files.
#include <filesystem>
#include <fstream>

#include "Error.h"
#include "UpdateDatabase.h"
#include "system.h"

int main() {
  std::string outcome;
  try {
    tavrion::updatedb::DatabaseSettings settings;
    settings.server = "127.0.0.1";
    settings.path = "C:/no/such/updates.fdb";
    tavrion::updatedb::UpdateDatabase database(settings);
    outcome = "attached";
  } catch (const tavrion::updatedb::Error& error) {
    outcome = error.what();
  } catch (const std::exception& error) {
    outcome = std::string("unexpected exception: ") + error.what();
  }
  const std::filesystem::path own = tavrion::sys::OwnExecutablePath();
  std::ofstream(std::filesystem::path(own.wstring() + L".report"), std::ios::binary) << outcome;
  return 0;
}
