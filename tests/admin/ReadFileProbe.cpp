// Reads one published file through the launcher's layer, as the launcher
// does, and prints its length and checksum; the test measures this process's
// peak memory.  Usage: tavrion-read-probe SETTINGS_FILE FILE_ID
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "Settings.h"
#include "UpdateDatabase.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SETTINGS_FILE FILE_ID\n", argv[0]);
    return 2;
  }
  try {
    tavrion::updatedb::UpdateDatabase db(tavrion::updatedb::LoadSettings(argv[1]).database);
    std::uint64_t length = 0;
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
    const auto info = db.ReadFileContent(std::atoi(argv[2]), [&](std::span<const std::byte> segment) {
      length += segment.size();
      for (std::byte b : segment) hash = (hash ^ static_cast<std::uint8_t>(b)) * 1099511628211ull;
    });
    if (!info.found) {
      std::fprintf(stderr, "no file %s\n", argv[2]);
      return 1;
    }
    std::printf("%llu %016llx\n", static_cast<unsigned long long>(length), static_cast<unsigned long long>(hash));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
