// Operating-system operations the launcher needs: file versions, the process
// walk, starting a program, and durable file replacement. One implementation
// per platform (system_linux.cpp, system_win32.cpp) behind this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrion::sys {

// A failed operating-system call; the message names what was attempted and
// carries the system's own reason.
class SystemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // "<what> <reason>", keeping the system's reason apart so that a caller can
  // restate what failed in the user's terms.
  SystemError(const std::string& what, std::string reason)
      : std::runtime_error(what + " " + reason), reason_(std::move(reason)) {}
  // The system's own reason, or the whole message where none was kept apart.
  std::string Reason() const { return reason_.empty() ? what() : reason_; }

 private:
  std::string reason_;
};

using ProcessId = std::uint32_t;

// "%d.%d.%d.%d" from the file's fixed file version (most significant word
// high/low, then least significant word high/low); "" when the file has no
// version resource or cannot be read. Never throws.
std::string GetFileVersionText(const std::filesystem::path& file);

// The match rule of the process walk: the last path component of the reported
// executable name, or the whole reported name, equals `name` once both are
// upper-cased; only the letters a-z change case. Names are UTF-8.
bool ProcessNameMatches(std::string_view reportedExecutableName, std::string_view name);

// A file name as Windows' file systems compare names: every character
// mapped by Unicode's simple uppercase mapping (so "É.txt" and "é.txt", or
// "Ω.txt" and "ω.txt", give the same key). UTF-8 in and out; bytes that are
// not UTF-8 stay as they are.
std::string FileNameKey(std::string_view utf8Name);

// The first process, in the system's order, whose executable name matches; 0 when none.
ProcessId FindProcessByName(std::string_view name);

// Terminates at once every process whose executable name matches, passing over
// those that cannot be opened or signalled. Returns the outcome of the last
// termination, false when nothing matched. If the calling process matches, it
// ends on the spot and later processes are left alone.
bool KillProcessByName(std::string_view name);

// The first process, in the system's order, that runs the program file
// `program` (a full path); 0 when none. Only the image is compared, never the
// name alone: a program of the same name started from another folder is not
// this one. Linux: the process's image (/proc/PID/exe) is `program`, or it
// runs `program` through a runner (a script's interpreter, Wine): its
// kernel command name is the program's file name and one of its first three
// arguments is the program's path. Where the image cannot be read (another
// user's process), its first argument. Windows: the image's full path
// (QueryFullProcessImageNameW) is `program`'s, compared as Windows compares
// file names.
ProcessId FindProcessByImage(const std::filesystem::path& program);

// Terminates at once every process that runs `program` by the rule of
// FindProcessByImage, passing over those that cannot be opened, asked or
// signalled. Returns the outcome of the last termination, false when nothing
// matched. If the calling process matches, it ends on the spot.
bool KillProcessByImage(const std::filesystem::path& program);

// Ends the calling process at once with exit code 0, running no clean-up.
[[noreturn]] void TerminateOwnProcess();

// While it lives, requests to end the process (SIGTERM, SIGINT) wait for the
// creating thread instead of reaching a handler: threads started meanwhile
// inherit that, so a library they call cannot catch them and carry on.
// EndProcessIfAsked() ends the process at once when one has come. When it
// ends, both are back to their default action (ending the process) and the
// creating thread takes them again. On Windows there is nothing to hold.
class TerminationRequests {
 public:
  TerminationRequests();
  ~TerminationRequests();
  TerminationRequests(const TerminationRequests&) = delete;
  TerminationRequests& operator=(const TerminationRequests&) = delete;
  void EndProcessIfAsked();
};

// The calling process's id.
ProcessId OwnProcessId();

// Brings a visible top-level window of `process` to the front. False where
// the process has none or the platform cannot do it (Linux).
bool BringWindowToFront(ProcessId process);

// Starts `program` with `argument` as its only argument, detached so that it
// outlives the caller, without changing the working directory. Throws
// SystemError naming the program and the system's reason when it cannot start.
// On Linux the program is the caller's child until the caller ends, as the
// launcher does right after starting it. `started`, when given, runs as soon
// as the program runs, before anything the start took is given back: the
// launcher ends its process there (on Windows, tearing down the shell's COM
// apartment afterwards would cost more than the start itself).
void StartProgram(const std::filesystem::path& program, const std::string& argument,
                  const std::function<void()>& started = {});

// The full path of the running executable.
std::filesystem::path OwnExecutablePath();

// A new file opened for writing, created exclusively (an existing file of the
// name is an error). Closed by the destructor; Sync() makes its contents durable.
class OutputFile {
 public:
  static OutputFile CreateNew(const std::filesystem::path& path);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Writes all of `bytes`; throws SystemError with the system's reason (no room, size limit, ...).
  void Write(std::span<const std::byte> bytes);
  // Writes all of `bytes` at `offset`, as Write() does. Several threads may
  // write different ranges at once. Not counted in BytesWritten(), and it may
  // move the position Write() writes at: a file is written one way or the other.
  void WriteAt(std::uint64_t offset, std::span<const std::byte> bytes) const;
  // Flushes the file's data to the disk.
  void Sync();
  // Closes the file, reporting a failure of the close itself.
  void Close();
  std::uint64_t BytesWritten() const { return bytesWritten_; }
  const std::filesystem::path& Path() const { return path_; }

 private:
  OutputFile(std::intptr_t handle, std::filesystem::path path);
  std::intptr_t handle_;
  std::filesystem::path path_;
  std::uint64_t bytesWritten_ = 0;
};

// An exclusive lock on a file, held until destroyed. The operating system
// releases it when the holding process dies, however it dies; the lock is not
// handed down to started programs. The holder's process id is kept in the file.
class FileLock {
 public:
  // Nothing when another process holds the lock. Opens (or creates) the file
  // for writing, else for reading where it exists but cannot be written; a
  // symbolic link or reparse point of that name is never followed. Throws
  // SystemError ("Cannot lock the file "<path>". <reason>") when the file can
  // be neither created nor opened, or is not a regular file (a folder, a
  // link, a device, a pipe). The holder's id is written only into a regular
  // file with no other name that (on Linux) this user owns: a file planted
  // under the lock's name is never written over.
  static std::optional<FileLock> TryAcquire(const std::filesystem::path& lockFile);
  // The process id a holder wrote into the file; 0 when there is none.
  static ProcessId HolderOf(const std::filesystem::path& lockFile);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  void Release() noexcept;
  std::intptr_t handle_;
};

// Moves `source` over `target` in one step: `target` afterwards is either the
// old file or the new one, never a mixture. Throws SystemError.
void ReplaceFile(const std::filesystem::path& source, const std::filesystem::path& target);

// Makes the directory's entries (creations, renames) durable. Best effort where
// the platform has no such call.
void SyncDirectory(const std::filesystem::path& folder);

// The folder of `application`'s state that outlives a run but is no document
// (logs), in the user's own place: $XDG_STATE_HOME, else ~/.local/state,
// with the name in lower case (Linux); %LOCALAPPDATA% with the name as given
// (Windows). Not created here. Throws SystemError where the system names no
// such place.
std::filesystem::path UserStateFolder(std::string_view application);

// The computer's name and the signed-in user's name, UTF-8; "" where the
// system cannot tell.
std::string HostName();
std::string UserName();

// Appends `bytes` to `file` in one write, creating the file (readable by its
// owner alone, Linux) where it is missing. Nothing is flushed to the disk.
// Throws SystemError.
void AppendToFile(const std::filesystem::path& file, std::string_view bytes);

// Gives `file` the permission bits of `model` (Linux; no-op on Windows).
void CopyPermissions(const std::filesystem::path& model, const std::filesystem::path& file);

// Adds execute permission where read permission is granted, within the umask
// (Linux; no-op on Windows).
void MakeExecutable(const std::filesystem::path& file);

}  // namespace tavrion::sys
