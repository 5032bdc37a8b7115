// The launcher's log on the desktop: one line per event, appended to a file
// of its own for each program folder in the user's state folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrion::fleet {

class EventLog {
 public:
  // Beyond this size the file becomes the one older file (".1") and a new one begins.
  static constexpr std::uintmax_t kMaxBytes = 1u << 20;

  // The log of `programFolder`, in `logFolder` (made when the first line is
  // written). Nothing is opened yet.
  EventLog(std::filesystem::path logFolder, const std::filesystem::path& programFolder,
           std::uintmax_t maxBytes = kMaxBytes);

  // Where the logs of this user's launchers go: %LOCALAPPDATA%\Tavrion,
  // $XDG_STATE_HOME/tavrion (else ~/.local/state/tavrion). Throws
  // sys::SystemError where the system names no such folder.
  static std::filesystem::path DefaultFolder();

  // "<the folder's name>-<16 hex digits of a hash of its whole path>.log":
  // readable, and one file per folder however long or odd its path.
  static std::string FileNameFor(const std::filesystem::path& programFolder);

  // Appends `line` and a line break in one write, first moving a full file
  // aside. Never throws and never flushes to the disk: the log must not fail
  // or slow down a start. Returns whether the line was written.
  bool Append(std::string_view line) noexcept;

  const std::filesystem::path& File() const { return file_; }
  std::filesystem::path OlderFile() const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::uintmax_t maxBytes_;
};

}  // namespace tavrion::fleet
