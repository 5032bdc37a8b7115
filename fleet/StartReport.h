// What one start of the launcher did, as its local log line and its report
// to the database carry it; and the escaping that keeps reported text, which
// anyone with the launchers' account can write, harmless where it is shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrion::fleet {

// How a start ended.
enum class Outcome {
  HandedOver,  // the main program was up to date and started
  Updated,     // an update was downloaded and the main program started
  Installed,   // a first installation was downloaded and the main program started
  Declined,    // an offer was left without a download
  Failed,      // the start ended in a failure the user saw
};

// "handed-over", "updated", "installed", "declined", "failed": the words the
// log, the database and `tavrion-admin status` use.
std::string_view OutcomeName(Outcome outcome);
std::optional<Outcome> OutcomeNamed(std::string_view name);

// The longest text the database keeps of each field, in bytes. The
// procedure cuts longer ones itself; the launcher cuts them first (at a
// character's boundary) so that they arrive whole.
inline constexpr std::size_t kHostNameBytes = 64;
inline constexpr std::size_t kUserNameBytes = 64;
inline constexpr std::size_t kFolderBytes = 512;
inline constexpr std::size_t kLauncherVersionBytes = 32;
inline constexpr std::size_t kVersionBytes = 64;
inline constexpr std::size_t kMessageBytes = 1000;

// The report of one start. Texts are UTF-8.
struct StartReport {
  std::string hostName;
  std::string userName;
  std::string folder;  // the program folder
  int versionSet = 1;  // 1 the update track, 2 the installation track
  std::string launcherVersion;
  std::string versionBefore;  // the main program's version at the start ("" where it was missing)
  std::string versionAfter;   // at the end
  Outcome outcome = Outcome::HandedOver;
  std::string message;            // the failure the user saw; "" unless Failed
  std::int64_t checkMilliseconds = 0;  // from the start to the start-up check's decision
  std::int64_t passMilliseconds = 0;   // the download pass; 0 without one
  std::int64_t files = 0;              // files of the version the pass wrote
  std::int64_t bytesReceived = 0;      // file bytes the pass read from the server
};

// The report with every text cut to its bound.
StartReport Bounded(StartReport report);

// At most `bytes` bytes of `text`, never cut inside a UTF-8 sequence.
std::string BoundedText(std::string_view text, std::size_t bytes);

// `text` made safe for one line of a terminal, a log or a CSV cell: control
// characters become \n, \r, \t or \xNN, a backslash \\, bytes that are not
// UTF-8 \xNN; at most `maxBytes` bytes of the text are shown, "…" marks a cut.
std::string EscapedText(std::string_view text, std::size_t maxBytes);

}  // namespace tavrion::fleet
