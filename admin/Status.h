// `tavrion-admin status`: what the launchers reported of their last starts,
// per desktop and program folder (NEW_LAUNCHER_REPORT_DESKTOP), read back and
// shown for a terminal or a spreadsheet. Every reported text is untrusted:
// anyone with the launchers' account can write it, so it is only ever shown
// escaped and cut short.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Settings.h"

namespace tavrion::admin {

// One desktop's program folder, as its last report left it. Texts as stored.
struct DesktopReport {
  std::string hostName;
  std::string userName;
  std::string folder;
  int versionSet = 0;
  std::string launcherVersion;
  std::string versionBefore;
  std::string version;  // the version it is on now (VERSION_AFTER)
  std::string outcome;
  std::string message;
  std::string reportedAt;  // the server's time, "YYYY-MM-DD HH:MM:SS"
  std::int64_t failures = 0;  // failed starts so far
  bool missing = false;       // not seen since the time asked about
};

// The reports, ordered by host and folder. `since`: a time the server reads
// ("2026-12-01", "2026-12-01 08:00") or a span back from now ("7d", "12h");
// desktops whose last report is older are marked missing. Throws Error where
// the database has no reports' tables (`tavrion-admin init` adds them) or
// `since` cannot be read.
std::vector<DesktopReport> ReadDesktopReports(const updatedb::DatabaseSettings& settings,
                                              const std::optional<std::string>& since);

// The status for a terminal: desktops per version of each set, those whose
// last start failed (host, user, folder, version, time, message), and, with
// `since`, those not seen since.
void PrintStatusText(const std::vector<DesktopReport>& desktops, const std::optional<std::string>& since,
                     std::ostream& out);
// One line per desktop, with a header, for a spreadsheet.
void PrintStatusCsv(const std::vector<DesktopReport>& desktops, std::ostream& out);

}  // namespace tavrion::admin
