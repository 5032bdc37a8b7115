// Many launchers downloading from one server at once.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "../download/DownloadTestSupport.h"
#include "DownloadPass.h"
#include "TestDatabase.h"
#include "UpdateDatabase.h"

namespace tavrion::launcher {
namespace {

using test::FolderSnapshot;
using test::NullObserver;
using test::Snapshot;
using test::TempFolder;
using test::TestDatabase;

// The server process's peak resident memory in KiB, or 0 where it cannot be read.
long ServerPeakKiB() {
  // Walks every entry in /proc, reads each one's comm name, and from the first process named
  // "firebird" returns the VmHWM line of its status file, which is the peak resident set size in
  // kB.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    // Entries without a readable comm (not processes) and other programs are skipped.
    if (!(comm >> name) || name != "firebird") continue;
    std::ifstream status(entry.path() / "status");
    // substr(6) drops "VmHWM:"; std::stol skips the leading spaces and stops at the trailing "
    // kB".
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  // No firebird process was found, as with an embedded database, so the printout shows 0.
  return 0;
}

TEST(Load, ThirtyTwoPassesAtOnceGetEveryByteAndTheServerStillAnswers) {
  constexpr int kPasses = 32;
  TestDatabase db(TestDatabase::Where::Server);
  // The fixed seed gives the same five files on every run.
  std::mt19937 random(20261212);
  std::vector<test::PublishedFile> files;
  for (int i = 0; i < 5; ++i) {
    // 4 << 20 is 4 MiB, so the five files make the 20 MiB named in the printout.
    std::string content(4 << 20, '\0');
    for (auto& byte : content) byte = static_cast<char>(random());
    files.push_back({"part" + std::to_string(i) + ".bin", std::move(content)});
  }
  const auto versionId = db.Publish(1, "3.0.0.0", "load", files);
  FolderSnapshot expected;
  for (const auto& file : files) expected[file.name] = file.content;

  std::vector<std::unique_ptr<TempFolder>> folders;
  for (int i = 0; i < kPasses; ++i) folders.push_back(std::make_unique<TempFolder>());
  // Each thread writes only its own slot, so the threads need no lock.
  std::vector<std::string> failures(kPasses);
  const auto start = std::chrono::steady_clock::now();
  {
    // The jthreads join when this block ends, so the time taken at the next step covers every
    // pass.
    std::vector<std::jthread> passes;
    for (int i = 0; i < kPasses; ++i)
      passes.emplace_back([&, i] {
        try {
          // Each thread opens its own connection, as a separate launcher would.
          updatedb::UpdateDatabase database(db.Settings());
          NullObserver observer;
          DownloadPass(database, folders[i]->Path()).Run(database.ListFiles(versionId), observer);
        } catch (const std::exception& error) {
          failures[i] = error.what();
        }
      });
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  for (int i = 0; i < kPasses; ++i) {
    EXPECT_EQ(failures[i], "") << "pass " << i;
    EXPECT_TRUE(Snapshot(folders[i]->Path()) == expected) << "pass " << i << " differs from what was published";
  }
  // A new connection made after the load shows that the server still answers queries.
  updatedb::UpdateDatabase after(db.Settings());
  EXPECT_TRUE(after.LookupVersion(1).has_value());
  std::printf("[ load ] %d passes of 20 MiB in %.1f s; server peak memory %ld KiB\n", kPasses, seconds,
              ServerPeakKiB());
}

}  // namespace
}  // namespace tavrion::launcher
