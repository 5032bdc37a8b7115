// Runs the launcher's download pass headless: the same DownloadPass the window
// runs, with an observer that draws nothing.
//   bench-download-driver INI VERSION_ID FOLDER [--from-press]
// Times the attach and the pass (not the listing of the rows, which the window
// does before the user presses the download button) and prints
// "elapsed_ns=N peak_rss_kib=K" and what the pass moved (files_moved,
// file_bytes, manifest_bytes). With --from-press it does what the window does
// while the user looks at the file list (the attach was made at start-up, the
// pass's head start logs its attachments in) and times only the pass, from
// the press of the download button, as the user waits for it; the time
// before the press is printed as before_press_ns. With release_keys in the INI file the pass
// checks the signed release as a launcher with those keys does; the check of
// the offer, made at start-up before the offer, stays out of the clock.
#include <sys/resource.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include <chrono>
#include <cstring>
#include <thread>

#include "DownloadPass.h"
#include "PassHeadStart.h"
#include "ReleaseVerifier.h"
#include "PendingAttachment.h"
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
  const bool fromPress = argc == 5 && std::strcmp(argv[4], "--from-press") == 0;
  if (argc != 4 && !fromPress) {
    std::fprintf(stderr, "usage: %s INI VERSION_ID FOLDER [--from-press]\n", argv[0]);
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

    std::unique_ptr<tavrion::launcher::PassHeadStart> headStart;
    if (fromPress) {
      // The user reads the list until the head start is ready.
      headStart = std::make_unique<tavrion::launcher::PassHeadStart>(database, folder, rows, releases.get());
      while (!headStart->Ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    Unobserved observer;
    const std::int64_t passStart = MonotonicNs();
    tavrion::launcher::DownloadPass pass(database, folder, releases.get());
    pass.Run(rows, observer, headStart.get());
    const std::int64_t passEnd = MonotonicNs();

    for (const auto& row : rows)
      if (!std::filesystem::is_regular_file(folder / row.fileName))
        throw std::runtime_error("the pass left no " + row.fileName);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto& summary = pass.Summary();
    const std::int64_t elapsed = fromPress ? passEnd - passStart : (attached - attachStart) + (passEnd - passStart);
    std::printf("elapsed_ns=%lld before_press_ns=%lld peak_rss_kib=%ld files_moved=%zu file_bytes=%llu "
                "manifest_bytes=%llu\n",
                static_cast<long long>(elapsed), static_cast<long long>(passStart - attachStart), usage.ru_maxrss,
                summary.filesTransferred, static_cast<unsigned long long>(summary.bytesReceived),
                static_cast<unsigned long long>(summary.manifestBytes));
    // A login the pass gave up still runs inside the client library, whose
    // exit handlers must not run beside it: end as the launcher does.
    if (tavrion::updatedb::PendingAttachment::LoginsLeftBehind() > 0) {
      std::fflush(nullptr);
      std::_Exit(0);
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench-download-driver: %s\n", error.what());
    return 1;
  }
}
