// Keeps a window alive while the download pass blocks its event loop: the
// window handles its pending paint and system messages at most every 50 ms,
// and a file's share shows in its row once the file has taken longer than
// half a second (a quick file never flickers a percentage).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "DownloadPass.h"

namespace tavrion::launcher {

class ProgressPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kMessageInterval{50};
  static constexpr std::chrono::milliseconds kPercentAfter{500};

  explicit ProgressPacer(Clock::time_point now) : lastMessages_(now), fileStarted_(now) {}

  void FileStarted(Clock::time_point now);
  // True when the window should handle its pending messages now; the next
  // time is an interval later.
  bool MessagesDue(Clock::time_point now);
  // The share of the current file to show now: only once the file has taken
  // long enough, and only when it differs from the share already shown.
  std::optional<int> PercentDue(std::uint64_t written, std::uint64_t total, Clock::time_point now);

 private:
  Clock::time_point lastMessages_;
  Clock::time_point fileStarted_;
  std::optional<int> shown_;
};

// What a window shows during the pass, paced: each state and focus change at
// once, a slow file's share, and its pending messages between segments.
class PacedDownloadObserver : public DownloadObserver {
 public:
  PacedDownloadObserver() : pacer_(ProgressPacer::Clock::now()) {}

  void RowStateChanged(int row, UpdateFileState state) final;
  void RowFocused(int row) final { ShowFocus(row); }
  void FileProgress(int row, std::uint64_t written, std::uint64_t total) final;
  void RowUpToDate(int row) final { ShowUpToDate(row); }

 protected:
  // Each shows its change and repaints at once.
  virtual void ShowState(int row, UpdateFileState state) = 0;
  virtual void ShowFocus(int row) = 0;
  virtual void ShowPercent(int row, int percent) = 0;
  virtual void ShowUpToDate(int row) = 0;
  // Handles the pending paint and system messages, never the user's input.
  virtual void HandleMessagesExceptInput() = 0;

 private:
  void KeepAlive();

  ProgressPacer pacer_;
};

}  // namespace tavrion::launcher
