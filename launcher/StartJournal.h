// What a start did, for the user's local log and the administrators' view:
// the entry, the window and the hand-over tell the journal what happens, and
// it writes a line per event and, once the start has ended, reports it to the
// database. Nothing here fails a start: a log that cannot be written or a
// report the database does not take only costs the log a line.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "DownloadPass.h"
#include "EventLog.h"
#include "Settings.h"
#include "StartReport.h"
#include "StartupCheck.h"
#include "UpdateDatabase.h"

namespace tavrion::launcher {

// How long the report may take: the main program already runs (or the user
// closed the window), so the launcher's end waits at most this long.
inline constexpr std::chrono::milliseconds kReportDeadline{2000};

class StartJournal {
 public:
  // The journal of a start in `programFolder` that began at `started`, with
  // the log and the report as `settings` say. `logFolder` empty: the user's
  // own (EventLog::DefaultFolder); where that cannot be found the log is off.
  StartJournal(const std::filesystem::path& programFolder, const updatedb::LauncherSettings& settings,
               std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now(),
               std::filesystem::path logFolder = {});

  // The attachment reports go over; without one nothing is reported.
  void SetDatabase(updatedb::UpdateDatabase* database) { database_ = database; }

  // The start-up check's decision.
  void Checked(const StartupOutcome& outcome) noexcept;
  // A failure the user was shown: `shown` as shown, the technical detail
  // taken from the exception being handled, if any.
  void Failure(std::string_view shown) noexcept;
  // A download pass ended, completed or not.
  void PassEnded(const PassSummary& summary, bool completed) noexcept;
  // The main program runs: the start ended in a hand-over, or in an update
  // or installation followed by one. Logs and reports it.
  void MainProgramStarted() noexcept;
  // The start ends without a running main program: declined, or failed
  // where a failure was shown. Logs and reports it. Only the first of
  // MainProgramStarted and Ended counts.
  void Ended() noexcept;

  // The log's file; empty where the log is off.
  std::filesystem::path LogFile() const;

 private:
  void Finish(fleet::Outcome outcome) noexcept;
  void Log(std::string_view event, const std::string& fields) noexcept;
  void Report(const fleet::StartReport& report) noexcept;

  std::filesystem::path folder_;
  bool reportOn_;
  std::chrono::steady_clock::time_point started_;
  std::optional<fleet::EventLog> log_;
  updatedb::UpdateDatabase* database_ = nullptr;
  std::optional<StartupOutcome::Kind> kind_;  // the check's decision
  std::string localVersion_;
  std::string serverVersion_;
  std::int64_t checkMilliseconds_ = 0;
  std::optional<PassSummary> completedPass_;
  std::optional<PassSummary> lastPass_;
  std::string lastFailure_;  // the last failure shown, "" where none was
  bool finished_ = false;
};

// Tells the journal (if any) how the download pass it watches ended, when it
// goes out of scope: put it beside the pass, before Run.
class JournalledPass {
 public:
  JournalledPass(StartJournal* journal, const DownloadPass& pass)
      : journal_(journal), pass_(pass), exceptions_(std::uncaught_exceptions()) {}
  ~JournalledPass() {
    if (journal_) journal_->PassEnded(pass_.Summary(), std::uncaught_exceptions() == exceptions_);
  }
  JournalledPass(const JournalledPass&) = delete;
  JournalledPass& operator=(const JournalledPass&) = delete;

 private:
  StartJournal* journal_;
  const DownloadPass& pass_;
  int exceptions_;
};

}  // namespace tavrion::launcher
