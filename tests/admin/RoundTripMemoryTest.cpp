// A 50 MiB file goes through tavrion-admin init + publish and back through the
// launcher's layer, with each process's peak memory bounded.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "ChildProcess.h"
#include "Firebird.h"
#include "ScratchFolder.h"
#include "TestDatabase.h"
#include "UpdateDatabase.h"

namespace tavrion {
namespace {

using test::ChildResult;
using test::TestDatabase;

// The limit is 65536 KiB, only 14 MiB above the file size, so a process that held the whole 50 MiB
// file would have very little room left for anything else.
constexpr long kPeakLimitKiB = 64 * 1024;
// The generator writes 1 MiB chunks, so this size is exactly 50 chunks and the loop ends on the
// size without writing past it.
constexpr std::size_t kFileSize = 50 * 1024 * 1024;

class RoundTripMemoryTest : public testing::TestWithParam<TestDatabase::Where> {};

TEST_P(RoundTripMemoryTest, FiftyMebibytesWithFlatMemoryOnBothSides) {
  const test::ScratchFolder folder;
  // Only for the connection settings (the server's password); the database
  // itself is made by the tool.
  updatedb::DatabaseSettings settings = TestDatabase(GetParam()).Settings();
  // The tool's init creates this database inside the scratch folder, so the folder's removal also
  // deletes it.
  settings.path = (folder.path() / "roundtrip.fdb").string();
  const std::string ini = (folder.path() / "tavrion.ini").string();
  {
    std::ofstream out(ini);
    out << "[database]\nserver = " << settings.server << "\npath = " << settings.path << "\nuser = " << settings.user
        << "\n";
    // The password line is written only when the settings carry one, such as for a server
    // connection.
    if (settings.password) out << "password = " << *settings.password << "\n";
  }

  // The file, and the checksum the reader must arrive at.
  std::uint64_t hash = 1469598103934665603ull;
  {
    std::ofstream out(folder.path() / "big.bin", std::ios::binary);
    // The fixed seed makes the 50 MiB of content, and so the checksum, the same on every run.
    std::mt19937 random(50);
    std::string chunk(1 << 20, '\0');
    for (std::size_t written = 0; written < kFileSize; written += chunk.size()) {
      for (char& c : chunk) {
        c = static_cast<char>(random());
        // This is 64-bit FNV-1a over each byte in write order, which the read probe is expected to
        // reproduce from what it reads back.
        hash = (hash ^ static_cast<std::uint8_t>(c)) * 1099511628211ull;
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }

  const ChildResult init = test::RunChild({TAVRION_ADMIN_PATH, "--ini", ini, "init"});
  ASSERT_EQ(init.exitCode, 0) << init.err;
  const ChildResult publish = test::RunChild({TAVRION_ADMIN_PATH, "--ini", ini, "publish", "--set", "1", "--version",
                                              "5.0.0.0", "--force", (folder.path() / "big.bin").string()});
  ASSERT_EQ(publish.exitCode, 0) << publish.err;
  EXPECT_LT(publish.peakRssKiB, kPeakLimitKiB) << "tavrion-admin publish held the file in memory";

  std::int32_t fileId = 0;
  {
    updatedb::UpdateDatabase db(settings);
    // This finds version set 1's record and takes its first file's id; value() and at(0) throw if
    // publish left no record or no file.
    fileId = db.ListFiles(db.LookupVersion(1).value().id).at(0).id;
  }
  const ChildResult read = test::RunChild({TAVRION_READ_PROBE_PATH, ini, std::to_string(fileId)});
  ASSERT_EQ(read.exitCode, 0) << read.err;
  char expected[64];
  // For example, this gives "52428800 " followed by the 16 zero-padded hex digits of the hash and
  // a newline, which must equal the probe's whole output.
  std::snprintf(expected, sizeof expected, "%zu %016llx\n", kFileSize, static_cast<unsigned long long>(hash));
  EXPECT_EQ(read.out, expected);
  EXPECT_LT(read.peakRssKiB, kPeakLimitKiB) << "the reading process held the file in memory";
  std::printf("peak memory: publish %ld KiB, read %ld KiB\n", publish.peakRssKiB, read.peakRssKiB);

  // An earlier ASSERT failure returns before this drop, but the scratch folder's removal still
  // deletes the database file.
  updatedb::fb::Attachment::Open(settings).Drop();
}

INSTANTIATE_TEST_SUITE_P(Where, RoundTripMemoryTest,
                         testing::Values(TestDatabase::Where::Embedded, TestDatabase::Where::Server),
                         [](const auto& info) {
                           return std::string(info.param == TestDatabase::Where::Embedded ? "Embedded" : "Server");
                         });

}  // namespace
}  // namespace tavrion
