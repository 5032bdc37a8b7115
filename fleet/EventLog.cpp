/*
 * Keeps one log file per program folder inside a log folder, and touches the disk only in Append.
 * The constructor fixes the file's path once, from a readable short form of the program folder's
 * name plus a hash of its whole path. Append moves a file that the next line would push past the
 * size bound to the single ".1" file, makes the log folder when the file cannot be sized, then
 * appends the line.
 */
#include "EventLog.h"

#include <cstdio>
#include <system_error>
#include <utility>

#include "system.h"

namespace tavrion::fleet {
namespace {

std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// FNV-1a, 64 bits: a stable name, not a secret.
std::uint64_t Hash(std::string_view text) {
  // The standard FNV-1a offset basis and prime; the hash depends only on the path's bytes, so the
  // same folder always gets the same file.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace

EventLog::EventLog(std::filesystem::path logFolder, const std::filesystem::path& programFolder,
                   std::uintmax_t maxBytes)
    : folder_(std::move(logFolder)), file_(folder_ / FileNameFor(programFolder)), maxBytes_(maxBytes) {}

std::filesystem::path EventLog::DefaultFolder() { return sys::UserStateFolder("Tavrion"); }

std::string EventLog::FileNameFor(const std::filesystem::path& programFolder) {
  std::string name;
  // Only characters every file system takes, and not too many of them.
  for (const char c : Utf8(programFolder.filename().empty() ? programFolder.parent_path().filename()
                                                             : programFolder.filename())) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    name += plain ? c : '_';
    // Stops at 32 characters: "/opt/My App" gives "My_App".
    if (name.size() == 32) break;
  }
  // An empty name, ".", or "..", would name a directory entry rather than a file, so it becomes
  // "folder".
  if (name.empty() || name.find_first_not_of('.') == std::string::npos) name = "folder";
  char hash[17];
  // Sixteen hex digits plus the terminating zero fill the 17 bytes.
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Hash(Utf8(programFolder))));
  return name + "-" + hash + ".log";
}

std::filesystem::path EventLog::OlderFile() const {
  std::filesystem::path older = file_;
  older += ".1";
  return older;
}

bool EventLog::Append(std::string_view line) noexcept {
  try {
    std::string text(line);
    text += '\n';
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file_, error);
    // Skipping an empty file keeps a single line longer than the bound from rotating forever; such
    // a line is written alone.
    if (!error && size > 0 && size + text.size() > maxBytes_) sys::ReplaceFile(file_, OlderFile());
    // A file that cannot be sized is taken as missing; a failure here surfaces as a throw from
    // AppendToFile.
    if (error) std::filesystem::create_directories(folder_, error);
    sys::AppendToFile(file_, text);
    return true;
  } catch (...) {
    // A full disk or a folder the user cannot write: the start goes on without its log.
    return false;
  }
}

}  // namespace tavrion::fleet
