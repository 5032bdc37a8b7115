// How fast the launcher reads what a folder already holds: the SHA-256 of a
// file alone, and the SHA-256 with the file cut into chunks and each chunk
// hashed, as a pass does for a large file that changed.
//   bench-hash-speed FILE
// Prints "sha256_mib_s=N chunks_mib_s=M" (the file read from the page cache
// once before, so the disk stays out of it).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "LocalContent.h"
#include "ReleaseCrypto.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  try {
    const std::filesystem::path path = argv[1];
    const double mib = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
    std::vector<char> buffer(1u << 20);
    const auto readAll = [&](auto&& use) {
      std::ifstream file(path, std::ios::binary);
      while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || file.gcount() > 0)
        use(std::as_bytes(std::span(buffer.data(), static_cast<std::size_t>(file.gcount()))));
    };
    readAll([](auto) {});  // into the page cache

    auto started = std::chrono::steady_clock::now();
    tavrion::sys::Sha256 hash;
    readAll([&](auto bytes) { hash.Update(bytes); });
    const auto digest = hash.Finish();
    const double sha = mib / Seconds(started);

    // A manifest entry whose chunks match nothing: the plan cuts and hashes every chunk.
    tavrion::release::ManifestFile entry{"file", 1, digest, {{1, digest}}};
    started = std::chrono::steady_clock::now();
    tavrion::launcher::PlanFromLocalFile(path, entry);
    const double chunks = mib / Seconds(started);
    std::printf("sha256_mib_s=%.0f chunks_mib_s=%.0f\n", sha, chunks);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench-hash-speed: %s\n", error.what());
    return 1;
  }
}
