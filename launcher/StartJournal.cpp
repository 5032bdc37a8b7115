/*
 * Records one launcher start. Checked, Failure and PassEnded each write a log line through Log and
 * remember the decision, the versions, the last failure shown and the pass figures. The first of
 * MainProgramStarted or Ended picks an outcome and calls Finish. Finish builds one StartReport
 * from the remembered state, logs an "end" line and passes the report to Report. Every public step
 * is noexcept and swallows its own exceptions, so a log or report problem never interrupts the
 * start.
 */
#include "StartJournal.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "ErrorText.h"
#include "Firebird.h"
#include "system.h"

#ifndef TAVRION_LAUNCHER_VERSION
// Must stay a string literal: Log splices it into each line by literal concatenation, not by a
// runtime append.
#define TAVRION_LAUNCHER_VERSION "0.0.0.0"
#endif

namespace tavrion::launcher {
namespace {

// Long enough for any message the launcher shows; a line stays a line.
constexpr std::size_t kLoggedTextBytes = 4000;

// In double quotes, escaped, a quote inside as \": one value, one line.
std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  // Each double quote that EscapedText lets through gets a backslash, so a reader can find where
  // the quoted value ends; a"b is written as "a\"b".
  for (const char c : fleet::EscapedText(text, kLoggedTextBytes)) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string Utf8(const std::filesystem::path& path) {
  // u8string yields the folder's name as UTF-8 whatever the system code page is; its char8_t bytes
  // are copied into a std::string so they can be concatenated into the line.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// "2026-12-13T09:30:01.123Z": UTC, so that the logs of desktops in other
// zones and the server's reports read alike.
std::string UtcNow() {
  using namespace std::chrono;
  // Flooring to milliseconds first makes subseconds() count milliseconds for %03d; flooring again
  // to days splits the calendar date from the time of day.
  const auto now = floor<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  // 32 bytes hold the 24-character stamp and its terminator.
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

std::string_view KindName(StartupOutcome::Kind kind) {
  switch (kind) {
    case StartupOutcome::Kind::HandOver: return "hand-over";
    case StartupOutcome::Kind::UpdateOffer: return "update-offer";
    case StartupOutcome::Kind::InstallOffer: return "install-offer";
    case StartupOutcome::Kind::NothingToInstall: return "nothing-to-install";
  }
  // Reached only for a value outside the four listed kinds; having no default case lets the
  // compiler warn when a kind is added.
  return "unknown";
}

// What lies behind the failure being handled: its class and its own text
// (the client library's status lines, the system's reason), which the
// message shown may have restated.
std::string CurrentDetail() {
  // Outside a catch handler there is no current exception, so the detail is "" and Failure writes
  // no detail field.
  const std::exception_ptr current = std::current_exception();
  if (!current) return "";
  try {
    // Rethrowing dispatches on the exception's type; the handlers run from most to least specific,
    // so the library's and the system's failures keep their extra fields.
    std::rethrow_exception(current);
  } catch (const updatedb::fb::CallError& failure) {
    std::string detail = FailureKindName(failure) + ": " + failure.what();
    // A code of 0 means no system error is attached, so the suffix is added only when there is
    // one.
    if (failure.SystemError() != 0) detail += " (system error " + std::to_string(failure.SystemError()) + ")";
    return detail;
  } catch (const sys::SystemError& failure) {
    return FailureKindName(failure) + ": " + failure.what() + " (system: " + failure.Reason() + ")";
  } catch (const std::exception& failure) {
    return FailureKindName(failure) + ": " + failure.what();
  } catch (...) {
    return "an exception of no known kind";
  }
}

std::string PassFields(const PassSummary& pass) {
  char seconds[32];
  // Three decimals, so 1.5 seconds is written as "1.500".
  std::snprintf(seconds, sizeof seconds, "%.3f", pass.seconds);
  return "files=" + std::to_string(pass.files) + " transferred=" + std::to_string(pass.filesTransferred) +
         " bytes=" + std::to_string(pass.bytesReceived) + " connections=" + std::to_string(pass.connections) +
         " seconds=" + seconds;
}

}  // namespace

StartJournal::StartJournal(const std::filesystem::path& programFolder, const updatedb::LauncherSettings& settings,
                           std::chrono::steady_clock::time_point started, std::filesystem::path logFolder)
    : folder_(programFolder), reportOn_(settings.report), started_(started) {
  // With logging off, log_ stays empty: every Log returns at once and LogFile gives an empty path.
  if (!settings.log) return;
  try {
    // An EventLog that throws while being built leaves log_ empty, which has the same effect as
    // logging being off.
    log_.emplace(logFolder.empty() ? fleet::EventLog::DefaultFolder() : std::move(logFolder), programFolder);
  } catch (...) {
    // No place for a log on this system: the start goes on without one.
  }
}

std::filesystem::path StartJournal::LogFile() const { return log_ ? log_->File() : std::filesystem::path(); }

void StartJournal::Log(std::string_view event, const std::string& fields) noexcept {
  if (!log_) return;
  try {
    // Layout: timestamp, pid, launcher version, quoted folder, event, then the caller's fields
    // after one space; empty fields add nothing.
    log_->Append(UtcNow() + " pid=" + std::to_string(sys::OwnProcessId()) + " launcher=" TAVRION_LAUNCHER_VERSION +
                 " folder=" + Quoted(Utf8(folder_)) + " event=" + std::string(event) +
                 (fields.empty() ? "" : " " + fields));
  } catch (...) {
    // Out of memory for a line: the start matters more than its log.
  }
}

void StartJournal::Checked(const StartupOutcome& outcome) noexcept {
  try {
    kind_ = outcome.kind;
    localVersion_ = outcome.localVersion;
    serverVersion_ = outcome.serverVersion;
    // Counted from started_, the moment given to the constructor, up to the decision.
    checkMilliseconds_ =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
    Log("check", "decision=" + std::string(KindName(outcome.kind)) + " local=" + Quoted(outcome.localVersion) +
                     " server=" + Quoted(outcome.serverVersion) + " ms=" + std::to_string(checkMilliseconds_));
  } catch (...) {
  }
}

void StartJournal::Failure(std::string_view shown) noexcept {
  try {
    // Kept so that Ended chooses Failed and Finish sends this text as the report's message; a
    // later completed pass clears it.
    lastFailure_ = WithClosingPeriod(shown);
    const std::string detail = CurrentDetail();
    Log("failure", "shown=" + Quoted(lastFailure_) + (detail.empty() ? "" : " detail=" + Quoted(detail)));
  } catch (...) {
  }
}

void StartJournal::PassEnded(const PassSummary& summary, bool completed) noexcept {
  try {
    // A failed pass is kept too, so a report after a failure still carries how far the download
    // got.
    lastPass_ = summary;
    if (completed) {
      completedPass_ = summary;
      lastFailure_.clear();  // an earlier pass's failure is over
    }
    Log("pass", std::string(completed ? "completed " : "failed ") + PassFields(summary));
  } catch (...) {
  }
}

void StartJournal::MainProgramStarted() noexcept {
  // Without a completed pass nothing was downloaded, so this was a plain hand-over; otherwise an
  // install offer means Installed and anything else means Updated.
  if (!completedPass_) return Finish(fleet::Outcome::HandedOver);
  Finish(kind_ == StartupOutcome::Kind::InstallOffer ? fleet::Outcome::Installed : fleet::Outcome::Updated);
}

void StartJournal::Ended() noexcept {
  // Empty when no failure was shown or a later pass completed; both cases count as Declined.
  Finish(lastFailure_.empty() ? fleet::Outcome::Declined : fleet::Outcome::Failed);
}

void StartJournal::Finish(fleet::Outcome outcome) noexcept {
  // Set before the try block, so a report whose building throws still blocks a second Finish.
  if (finished_) return;
  finished_ = true;
  try {
    fleet::StartReport report;
    report.hostName = sys::HostName();
    report.userName = sys::UserName();
    report.folder = Utf8(folder_);
    // Install and nothing-to-install report set 2; an update or hand-over, or no decision at all
    // (kind_ empty), reports set 1.
    report.versionSet = kind_ == StartupOutcome::Kind::InstallOffer || kind_ == StartupOutcome::Kind::NothingToInstall
                            ? 2
                            : 1;
    report.launcherVersion = TAVRION_LAUNCHER_VERSION;
    report.versionBefore = localVersion_;
    const bool applied = outcome == fleet::Outcome::Updated || outcome == fleet::Outcome::Installed;
    // The server version is the version after only when files were applied; otherwise the local
    // version is unchanged.
    report.versionAfter = applied ? serverVersion_ : localVersion_;
    report.outcome = outcome;
    if (outcome == fleet::Outcome::Failed) report.message = lastFailure_;
    report.checkMilliseconds = checkMilliseconds_;
    // A completed pass is preferred over the last failed one; with neither, the pass fields keep
    // their defaults.
    if (const auto& pass = completedPass_ ? completedPass_ : lastPass_) {
      // The cast truncates: 12.3456 seconds becomes 12345 ms.
      report.passMilliseconds = static_cast<std::int64_t>(pass->seconds * 1000);
      report.files = static_cast<std::int64_t>(pass->filesTransferred);
      report.bytesReceived = static_cast<std::int64_t>(pass->bytesReceived);
    }
    const auto total =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
    Log("end", "outcome=" + std::string(fleet::OutcomeName(outcome)) + " before=" + Quoted(report.versionBefore) +
                   " after=" + Quoted(report.versionAfter) + " ms=" + std::to_string(total));
    Report(report);
  } catch (...) {
  }
}

void StartJournal::Report(const fleet::StartReport& report) noexcept {
  // With reporting off or no database attached, nothing is sent and nothing is logged.
  if (!reportOn_ || !database_) return;
  const auto began = std::chrono::steady_clock::now();
  try {
    database_->ReportStart(report, kReportDeadline);
  } catch (const updatedb::ReportNotTaken& refused) {
    // "taken=no" marks a database that refuses reports, while "sent=no" marks a send that failed;
    // the elapsed ms shows whether kReportDeadline ran out.
    Log("report", "taken=no reason=" + Quoted(std::string("the database takes no reports: ") + refused.what()));
  } catch (const std::exception& failure) {
    Log("report", "sent=no reason=" + Quoted(failure.what()) + " ms=" +
                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - began)
                                         .count()));
  } catch (...) {
    Log("report", "sent=no");
  }
}

}  // namespace tavrion::launcher
