// Runs the launcher's download pass headless: the same DownloadPass the window
// runs, with an observer that draws nothing.
//   bench-download-driver INI VERSION_ID FOLDER
// Times the attach and the pass (not the listing of the rows, which the window
// does before the user presses the download button) and prints
// "elapsed_ns=N peak_rss_kib=K" and what the pass moved (files_moved,
// file_bytes, manifest_bytes). With release_keys in the INI file the pass
// checks the signed release as a launcher with those keys does; the check of
// the offer, made at start-up before the offer, stays out of the clock.
#include <sys/resource.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "DownloadPass.h"
#include "ReleaseVerifier.h"
#include "Settings.h"
#include "UpdateDatabase.h"

namespace {

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

struct Unobserved : tavrion::launcher::DownloadObserver {
  void RowStateChanged(int, tavrion::launcher::UpdateFileState) override {}
  void RowFocused(int) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s INI VERSION_ID FOLDER\n", argv[0]);
    return 2;
  }
  try {
    namespace updatedb = tavrion::updatedb;
    const auto settings = updatedb::LoadSettings(argv[1]);
    const std::int32_t versionId = std::stoi(argv[2]);
    const std::filesystem::path folder = argv[3];

    const std::int64_t attachStart = MonotonicNs();
    updatedb::UpdateDatabase database(settings.database);
    const std::int64_t attached = MonotonicNs();
    const auto rows = database.ListFiles(versionId);
    if (rows.empty()) throw std::runtime_error("the version has no files");
    std::unique_ptr<tavrion::launcher::ReleaseVerifier> releases;
    if (!settings.launcher.releaseKeys.empty()) {
      releases = std::make_unique<tavrion::launcher::ReleaseVerifier>(settings.launcher.releaseKeys);
      tavrion::launcher::StartupOutcome offer;
      offer.kind = tavrion::launcher::StartupOutcome::Kind::UpdateOffer;
      offer.record = database.LookupVersion(1);
      if (!offer.record || offer.record->id != versionId) throw std::runtime_error("the version is not set 1's");
      releases->CheckOffer(database, offer);
    }

    Unobserved observer;
    const std::int64_t passStart = MonotonicNs();
    tavrion::launcher::DownloadPass pass(database, folder, releases.get());
    pass.Run(rows, observer);
    const std::int64_t passEnd = MonotonicNs();

    for (const auto& row : rows)
      if (!std::filesystem::is_regular_file(folder / row.fileName))
        throw std::runtime_error("the pass left no " + row.fileName);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto& summary = pass.Summary();
    std::printf("elapsed_ns=%lld peak_rss_kib=%ld files_moved=%zu file_bytes=%llu manifest_bytes=%llu\n",
                static_cast<long long>((attached - attachStart) + (passEnd - passStart)), usage.ru_maxrss,
                summary.filesTransferred, static_cast<unsigned long long>(summary.bytesReceived),
                static_cast<unsigned long long>(summary.manifestBytes));
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench-download-driver: %s\n", error.what());
    return 1;
  }
}
