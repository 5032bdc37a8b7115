/*
 * Reads the launchers' last-start reports out of NEW_LAUNCHER_REPORT_DESKTOP and renders them
 * either as aligned terminal tables or as CSV. ReadDesktopReports runs one query in a read-only
 * transaction, ordered by host and folder. The query's last column flags rows older than the
 * `since` bound, which the server computes either from a span such as 12h or from the raw text
 * bound as a parameter. PrintStatusText and PrintStatusCsv take the resulting DesktopReport values
 * by const reference. Every reported text reaches the output through fleet::EscapedText with a
 * byte cap, via Shown for the terminal and CsvCell for CSV.
 */
#include "Status.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string_view>
#include <utility>

#include <ibase.h>

#include "Error.h"
#include "Firebird.h"
#include "StartReport.h"

namespace tavrion::admin {
namespace {

namespace fb = updatedb::fb;

// How much of each reported text a terminal line shows.
constexpr std::size_t kShownName = 64;
constexpr std::size_t kShownFolder = 120;
constexpr std::size_t kShownVersion = 32;
constexpr std::size_t kShownMessage = 200;

// Escapes and caps the text at `bytes`. An empty result becomes "-" so that a blank field still
// occupies a visible cell and the table columns stay readable.
std::string Shown(std::string_view text, std::size_t bytes) {
  const std::string shown = fleet::EscapedText(text, bytes);
  return shown.empty() ? "-" : shown;
}

// "7d" or "12h": a span back from now, as the server counts it.
std::optional<std::pair<long, const char*>> Span(const std::string& since) {
  // Accepts one to five digits followed by 'd' or 'h'. A lone "d", a bare "7" or a date text
  // return nullopt, and the caller then treats them as a timestamp.
  if (since.size() < 2 || since.size() > 6) return std::nullopt;
  const char unit = since.back();
  if (unit != 'd' && unit != 'h') return std::nullopt;
  for (std::size_t i = 0; i + 1 < since.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(since[i]))) return std::nullopt;
  // For example, "12h" yields (12, "HOUR"), which ReadDesktopReports negates into DATEADD(-12 HOUR
  // TO CURRENT_TIMESTAMP).
  return std::make_pair(std::stol(since.substr(0, since.size() - 1)), unit == 'd' ? "DAY" : "HOUR");
}

// Looks the table up in the system catalogue, so that a database without it gets a readable error
// instead of a failing SELECT.
bool HasReportTables(fb::Attachment& db, fb::Transaction& tx) {
  fb::Statement statement = db.Prepare(
      tx, "SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'NEW_LAUNCHER_REPORT_DESKTOP'");
  fb::ResultSet rows = statement.Open(tx);
  return rows.Fetch();
}

// A CSV cell: quoted, escaped, and never taken for a formula by a spreadsheet.
std::string CsvCell(std::string_view text, std::size_t bytes = fleet::kMessageBytes) {
  std::string cell = fleet::EscapedText(text, bytes);
  // A leading '=', '+', '-' or '@' gets an apostrophe in front, so "=SUM(A1)" becomes the cell
  // "'=SUM(A1)" and a spreadsheet shows it as text.
  if (!cell.empty() && std::string_view("=+-@").find(cell.front()) != std::string_view::npos) cell.insert(0, "'");
  std::string quoted = "\"";
  // Each double quote is doubled inside the surrounding quotes, so `a"b` becomes `"a""b"`.
  for (const char c : cell) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// Two passes are made: the first finds each column's widest cell across all rows, and the second
// pads every cell but a row's last to that width plus two spaces. An empty `rows` prints nothing.
void PrintRows(const std::vector<std::vector<std::string>>& rows, std::ostream& out) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (widths.size() <= i) widths.push_back(0);
      widths[i] = std::max(widths[i], row[i].size());
    }
  for (const auto& row : rows) {
    std::string line = "  ";
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // For example, with widths {5, 3}, the row {"ab", "x"} prints as two spaces, "ab", five
      // spaces, then "x".
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    out << line << "\n";
  }
}

}  // namespace

std::vector<DesktopReport> ReadDesktopReports(const updatedb::DatabaseSettings& settings,
                                              const std::optional<std::string>& since) {
  fb::Attachment db = fb::Attachment::Open(settings);
  fb::Transaction tx = db.StartTransaction(fb::TransactionKind::ReadOnlyCommitted);
  // The check runs in the same transaction as the query, so the answer holds for the rows read
  // next.
  if (!HasReportTables(db, tx))
    throw updatedb::Error("The database " + settings.path +
                          " holds no launchers' reports yet: run `tavrion-admin init` to add their tables, then the "
                          "launchers report each start.");
  // Without `since`, the CASE condition is the literal FALSE, so every row's missing flag comes
  // back 0. With a span, the bound is computed entirely in SQL. Otherwise the statement gets one
  // parameter that the server itself converts to a timestamp.
  std::string missing = "FALSE";
  if (since) {
    if (const auto span = Span(*since))
      missing = "D.REPORTED_AT < DATEADD(" + std::to_string(-span->first) + " " + span->second +
                " TO CURRENT_TIMESTAMP)";
    else
      missing = "D.REPORTED_AT < CAST(CAST(? AS VARCHAR(40)) AS TIMESTAMP)";
  }
  fb::Statement statement = db.Prepare(
      tx, "SELECT D.HOST_NAME, D.USER_NAME, D.FOLDER, D.V_ID, D.LAUNCHER_VERSION, D.VERSION_BEFORE, D.VERSION_AFTER, "
          "D.OUTCOME, D.MESSAGE, CAST(CAST(D.REPORTED_AT AS TIMESTAMP) AS VARCHAR(24)), D.FAILURES, "
          "CASE WHEN " + missing + " THEN 1 ELSE 0 END "
          "FROM NEW_LAUNCHER_REPORT_DESKTOP D ORDER BY D.HOST_NAME, D.FOLDER");
  // The parameter is bound only in the non-span case; only there does the SQL text contain a `?`.
  if (since && !Span(*since)) statement.Input().SetBytes(0, *since);
  std::vector<DesktopReport> desktops;
  try {
    fb::ResultSet rows = statement.Open(tx);
    while (rows.Fetch()) {
      const fb::Message& row = rows.Row();
      DesktopReport d;
      d.hostName = row.GetBytes(0);
      d.userName = row.GetBytes(1);
      d.folder = row.GetBytes(2);
      d.versionSet = static_cast<int>(row.GetInteger(3));
      d.launcherVersion = row.GetBytes(4);
      d.versionBefore = row.GetBytes(5);
      d.version = row.GetBytes(6);
      d.outcome = row.GetBytes(7);
      d.message = row.GetBytes(8);
      // Keeps the first 19 characters of the timestamp text, the date and time to the second,
      // dropping the fraction that the VARCHAR(24) cast leaves.
      d.reportedAt = row.GetBytes(9).substr(0, 19);
      d.failures = row.GetInteger(10);
      d.missing = row.GetInteger(11) != 0;
      desktops.push_back(std::move(d));
    }
  } catch (const fb::CallError& error) {
    // A conversion, date range or arithmetic failure while `since` is given comes from the server
    // reading that text. It is reported as a usage message; every other error is rethrown
    // unchanged.
    if (since && (error.Has(isc_convert_error) || error.Has(isc_date_range_exceeded) || error.Has(isc_arith_except)))
      throw updatedb::Error("--since \"" + *since +
                            "\" is not a time: give a date (2026-12-01), a date and time (2026-12-01 08:00) or a "
                            "span back from now (7d, 12h).");
    throw;
  }
  return desktops;
}

void PrintStatusText(const std::vector<DesktopReport>& desktops, const std::optional<std::string>& since,
                     std::ostream& out) {
  out << desktops.size() << (desktops.size() == 1 ? " desktop" : " desktops") << " reported.\n";
  std::map<std::pair<int, std::string>, int> perVersion;
  // Counts desktops per (set, version) pair. std::map orders the keys, so each set's versions
  // print in text order.
  for (const DesktopReport& d : desktops) ++perVersion[{d.versionSet, d.version}];
  for (int set : {1, 2}) {
    out << "\nSet " << set << (set == 1 ? " (updates)" : " (first installations)") << ":\n";
    std::vector<std::vector<std::string>> rows;
    for (const auto& [key, count] : perVersion)
      if (key.first == set)
        rows.push_back({Shown(key.second, kShownVersion), std::to_string(count) + (count == 1 ? " desktop" : " desktops")});
    // An empty set prints "no reports"; the PrintRows call that follows then prints nothing.
    if (rows.empty()) out << "  no reports\n";
    PrintRows(rows, out);
  }

  const std::vector<std::string> header{"host", "user", "folder", "version", "time"};
  std::vector<std::vector<std::string>> failed{header};
  // The failure table alone gets the extra message column, appended to a copy of the shared
  // header.
  failed.front().push_back("message");
  for (const DesktopReport& d : desktops)
    if (d.outcome == "failed")
      failed.push_back({Shown(d.hostName, kShownName), Shown(d.userName, kShownName), Shown(d.folder, kShownFolder),
                        Shown(d.version, kShownVersion), d.reportedAt, Shown(d.message, kShownMessage)});
  // The count excludes the header row, so it is 0 when no desktop's outcome is "failed".
  out << "\nLast start failed: " << failed.size() - 1 << "\n";
  if (failed.size() > 1) PrintRows(failed, out);

  if (!since) return;
  std::vector<std::vector<std::string>> missing{header};
  // The missing table reuses the header but renames its last column, "time", because here that
  // column shows when the desktop was last seen.
  missing.front().back() = "last seen";
  for (const DesktopReport& d : desktops)
    if (d.missing)
      missing.push_back({Shown(d.hostName, kShownName), Shown(d.userName, kShownName), Shown(d.folder, kShownFolder),
                         Shown(d.version, kShownVersion), d.reportedAt});
  out << "\nNot seen since " << fleet::EscapedText(*since, 40) << ": " << missing.size() - 1 << "\n";
  if (missing.size() > 1) PrintRows(missing, out);
}

void PrintStatusCsv(const std::vector<DesktopReport>& desktops, std::ostream& out) {
  // Lines end in CRLF. The text columns go through CsvCell; set, time, failures and the yes/no
  // flag are written bare.
  out << "host,user,folder,set,version,version_before,outcome,reported_at,failures,missing,launcher,message\r\n";
  for (const DesktopReport& d : desktops)
    out << CsvCell(d.hostName) << ',' << CsvCell(d.userName) << ',' << CsvCell(d.folder) << ',' << d.versionSet << ','
        << CsvCell(d.version) << ',' << CsvCell(d.versionBefore) << ',' << CsvCell(d.outcome) << ',' << d.reportedAt
        << ',' << d.failures << ',' << (d.missing ? "yes" : "no") << ',' << CsvCell(d.launcherVersion) << ','
        << CsvCell(d.message) << "\r\n";
}

}  // namespace tavrion::admin
