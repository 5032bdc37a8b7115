// Linux implementation of the operating-system layer.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <locale.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <climits>
#include <memory>
#include <pthread.h>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "ProcFs.h"
#include "VersionResource.h"
#include "system.h"

extern char** environ;

namespace tavrion::sys {

namespace {

std::string Reason(int error) { return std::system_category().message(error); }

std::string Quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { Reset(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

FileDescriptor OpenForReading(const std::string& path, int extraFlags = 0) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | extraFlags);
  while (fd < 0 && errno == EINTR);
  return FileDescriptor(fd);
}

// Reads at most `limit` bytes from the start of a (typically /proc) file.
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit, int extraFlags = 0) {
  const FileDescriptor fd = OpenForReading(path, extraFlags);
  if (!fd) return std::nullopt;
  std::string text(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    const ssize_t n = ::read(fd.Get(), text.data() + filled, limit - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  return text;
}

std::optional<std::string> ReadLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() >= (1u << 20)) return std::nullopt;
    target.resize(target.size() * 2);
  }
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The target of a /proc/.../exe link. The kernel marks a running image whose
// file was removed or replaced (as an update does) with " (deleted)"; the
// mark is dropped unless a file of that literal name is the running image.
std::optional<std::string> ExecutableLink(const std::string& exeLinkPath) {
  auto target = ReadLink(exeLinkPath);
  if (!target) return std::nullopt;
  constexpr std::string_view kDeleted = " (deleted)";
  if (target->ends_with(kDeleted) && !SameFile(*target, exeLinkPath)) target->resize(target->size() - kDeleted.size());
  return target;
}

// ---- version -----------------------------------------------------------------

class FileByteSource final : public ByteSource {
 public:
  FileByteSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  bool Read(std::uint64_t offset, std::span<std::byte> out) const override {
    if (offset > size_ || out.size() > size_ - offset) return false;
    std::size_t filled = 0;
    while (filled < out.size()) {
      const ssize_t n = ::pread(fd_, out.data() + filled, out.size() - filled, static_cast<off_t>(offset + filled));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // an error, or the file shrank under us
      filled += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  std::uint64_t size_;
};

// ---- processes ----------------------------------------------------------------

std::vector<pid_t> ProcessIdsInOrder() {
  std::vector<pid_t> ids;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) throw SystemError("Cannot list the running processes: " + Reason(errno));
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string_view name = entry->d_name;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error == std::errc() && end == name.data() + name.size() && pid > 0) ids.push_back(pid);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The executable name of a live process; nullopt when it is gone or has ended.
std::optional<std::string> ExecutableNameOf(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  // A readable link is a live process: the walk on every start stops here for
  // nearly all of them. A process without an image (a kernel thread, one that
  // has ended) runs no program. Only where the link may not be read (another
  // user's process) are the stat and command-line files needed.
  auto link = ExecutableLink(base + "/exe");
  if (link && !link->empty()) return procfs::ExecutableName(link, {}, {});
  if (!link && errno == ENOENT) return std::nullopt;
  const auto statText = ReadSmallFile(base + "/stat", 4096);
  if (!statText) return std::nullopt;
  const auto stat = procfs::ParseStat(*statText);
  if (!stat || procfs::IsEnded(*stat)) return std::nullopt;
  const std::string commandLine = ReadSmallFile(base + "/cmdline", 4096).value_or("");
  return procfs::ExecutableName(link, commandLine, stat->command);
}

long PidfdOpen(pid_t pid) { return ::syscall(SYS_pidfd_open, pid, 0); }
long PidfdSendSignal(int pidfd, int signal) { return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0); }

// Ends `pid` if it still is a process of that name. Holding a pidfd while the
// name is checked again keeps a recycled process id from being hit.
bool Terminate(pid_t pid, std::string_view name) {
  const long pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    if (errno != ENOSYS) return false;  // gone already
    return ::kill(pid, SIGKILL) == 0;
  }
  const FileDescriptor handle(static_cast<int>(pidfd));
  const auto current = ExecutableNameOf(pid);
  if (!current || !ProcessNameMatches(*current, name)) return false;
  return PidfdSendSignal(handle.Get(), SIGKILL) == 0;
}

// How the kernel may report a process started from the program file at
// `program`: the image's path as given or with its links resolved (an image
// is always reported resolved), and the command name it gives the process.
struct ProgramImage {
  explicit ProgramImage(const std::filesystem::path& program) : paths{program.lexically_normal().string()} {
    std::error_code error;
    const std::string resolved = std::filesystem::weakly_canonical(program, error).string();
    if (!error && resolved != paths.front()) paths.push_back(resolved);
    commandName = procfs::CommandNameOf(paths.front());
  }
  bool IsPath(const std::string& text) const { return std::find(paths.begin(), paths.end(), text) != paths.end(); }

  std::vector<std::string> paths;
  std::string commandName;
};

// Whether the live process `pid` runs `program` (the rule of
// FindProcessByImage). Its image link settles a process of the program's
// image; any other has its command name read from the stat file, and only
// one whose command name is the program's (a runner started from it) has its
// command line and working folder read.
bool RunsProgram(pid_t pid, const ProgramImage& program) {
  const std::string base = "/proc/" + std::to_string(pid);
  const auto link = ExecutableLink(base + "/exe");
  const bool hasImage = link && !link->empty();
  if (hasImage && program.IsPath(*link)) return true;
  if (!link && errno == ENOENT) return false;  // a kernel thread, or gone
  const auto statText = ReadSmallFile(base + "/stat", 4096);
  if (!statText) return false;
  const auto stat = procfs::ParseStat(*statText);
  if (!stat || procfs::IsEnded(*stat)) return false;
  if (hasImage && stat->command != program.commandName) return false;
  const std::string commandLine = ReadSmallFile(base + "/cmdline", 4096).value_or("");
  if (!hasImage) return program.IsPath(commandLine.substr(0, commandLine.find('\0')));
  return procfs::StartedThroughRunner(stat->command, commandLine, ReadLink(base + "/cwd").value_or(""),
                                      program.paths);
}

// Ends `pid` if it still runs the program; the pidfd keeps a recycled id from being hit, as in Terminate.
bool TerminateRunning(pid_t pid, const ProgramImage& program) {
  const long pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    if (errno != ENOSYS) return false;  // gone already
    return ::kill(pid, SIGKILL) == 0;
  }
  const FileDescriptor handle(static_cast<int>(pidfd));
  if (!RunsProgram(pid, program)) return false;
  return PidfdSendSignal(handle.Get(), SIGKILL) == 0;
}

// ---- starting a program ----------------------------------------------------------

class SpawnSettings {
 public:
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// ---- umask ------------------------------------------------------------------------

mode_t CurrentUmask() {
  // Linux 4.7 and later report it without the set-and-restore race of umask().
  if (const auto status = ReadSmallFile("/proc/self/status", 1 << 16)) {
    const auto at = status->find("\nUmask:");
    if (at != std::string::npos) {
      const char* p = status->data() + at + 7;
      const char* end = status->data() + status->size();
      while (p < end && (*p == ' ' || *p == '\t')) ++p;
      unsigned mask = 0;
      if (std::from_chars(p, end, mask, 8).ec == std::errc()) return static_cast<mode_t>(mask & 0777);
    }
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// Blocks SIGXFSZ for the calling thread while it writes, so that going past
// the file size limit fails the write with EFBIG instead of ending the process,
// whatever the process's disposition of the signal is.
class FileSizeSignalBlock {
 public:
  FileSizeSignalBlock() {
    sigemptyset(&signal_);
    sigaddset(&signal_, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &signal_, &previous_);
    sigset_t pending;
    sigpending(&pending);
    pendingBefore_ = sigismember(&pending, SIGXFSZ) == 1;
  }
  // Takes back the signal the failed write raised, so that unblocking does not deliver it.
  void DiscardRaisedSignal() {
    if (pendingBefore_) return;
    const timespec noWait{};
    while (sigtimedwait(&signal_, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  ~FileSizeSignalBlock() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  FileSizeSignalBlock(const FileSizeSignalBlock&) = delete;
  FileSizeSignalBlock& operator=(const FileSizeSignalBlock&) = delete;

 private:
  sigset_t signal_{};
  sigset_t previous_{};
  bool pendingBefore_ = false;
};

// ---- file names ---------------------------------------------------------------

// The C library's Unicode character types (C.UTF-8), for their simple
// uppercase mapping: the same table as Unicode's own, without loading a
// Unicode library on every start, where most starts compare no file name.
class UnicodeCharacterTypes {
 public:
  static const UnicodeCharacterTypes& Get() {
    static const UnicodeCharacterTypes types;
    return types;
  }
  ~UnicodeCharacterTypes() { ::freelocale(locale_); }
  UnicodeCharacterTypes(const UnicodeCharacterTypes&) = delete;
  UnicodeCharacterTypes& operator=(const UnicodeCharacterTypes&) = delete;

  char32_t SimpleUppercase(char32_t codePoint) const {
    return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(codePoint), locale_));
  }

 private:
  UnicodeCharacterTypes() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{})) {
    if (locale_ == locale_t{})
      throw SystemError("Cannot compare file names: the C library's locale C.UTF-8 is missing (" + Reason(errno) +
                        ").");
  }
  locale_t locale_;
};

// The length of the well-formed UTF-8 sequence `bytes` starts with, 0 when it
// starts with none (a stray, overlong, surrogate or cut-off sequence).
std::size_t WellFormedUtf8Length(std::string_view bytes) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char secondLow = 0x80, secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) secondLow = 0xA0;   // overlong
    if (lead == 0xED) secondHigh = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) secondLow = 0x90;   // overlong
    if (lead == 0xF4) secondHigh = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (bytes.size() < length || byte(1) < secondLow || byte(1) > secondHigh) return 0;
  for (std::size_t at = 2; at < length; ++at)
    if (byte(at) < 0x80 || byte(at) > 0xBF) return 0;
  return length;
}

// The code point of one well-formed sequence.
char32_t DecodeUtf8(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) return lead;
  char32_t codePoint = lead & (0x7Fu >> sequence.size());
  for (const char continuation : sequence.substr(1))
    codePoint = (codePoint << 6) | (static_cast<unsigned char>(continuation) & 0x3Fu);
  return codePoint;
}

void AppendUtf8(std::string& out, char32_t codePoint) {
  const auto put = [&](char32_t value) { out += static_cast<char>(value); };
  if (codePoint < 0x80) {
    put(codePoint);
  } else if (codePoint < 0x800) {
    put(0xC0 | (codePoint >> 6));
    put(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    put(0xE0 | (codePoint >> 12));
    put(0x80 | ((codePoint >> 6) & 0x3F));
    put(0x80 | (codePoint & 0x3F));
  } else {
    put(0xF0 | (codePoint >> 18));
    put(0x80 | ((codePoint >> 12) & 0x3F));
    put(0x80 | ((codePoint >> 6) & 0x3F));
    put(0x80 | (codePoint & 0x3F));
  }
}

}  // namespace

// ---- procfs parsing -------------------------------------------------------------------

namespace procfs {

std::optional<StatFields> ParseStat(std::string_view statText) {
  const auto open = statText.find('(');
  const auto close = statText.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  StatFields fields;
  fields.command = std::string(statText.substr(open + 1, close - open - 1));
  const auto state = statText.find_first_not_of(' ', close + 1);
  if (state == std::string_view::npos) return std::nullopt;
  fields.state = statText[state];
  return fields;
}

bool IsEnded(const StatFields& stat) { return stat.state == 'Z' || stat.state == 'X' || stat.state == 'x'; }

std::string ExecutableName(const std::optional<std::string>& executableLink, std::string_view commandLine,
                           std::string_view command) {
  if (executableLink && !executableLink->empty()) return *executableLink;
  const std::string_view argv0 = commandLine.substr(0, commandLine.find('\0'));
  if (!argv0.empty()) return std::string(argv0);
  return std::string(command);
}

std::string CommandNameOf(std::string_view programPath) {
  constexpr std::size_t kCommandNameLength = 15;  // the kernel's TASK_COMM_LEN less its terminator
  return std::filesystem::path(programPath).filename().string().substr(0, kCommandNameLength);
}

bool StartedThroughRunner(std::string_view command, std::string_view commandLine, std::string_view workingFolder,
                          const std::vector<std::string>& programPaths) {
  if (programPaths.empty() || command != CommandNameOf(programPaths.front())) return false;
  for (int argument = 0; argument < 3 && !commandLine.empty(); ++argument) {
    const auto end = commandLine.find('\0');
    const std::string_view text = commandLine.substr(0, end);
    commandLine = end == std::string_view::npos ? std::string_view() : commandLine.substr(end + 1);
    if (text.empty()) continue;
    std::filesystem::path path(text);
    if (path.is_relative()) {
      if (workingFolder.empty()) continue;
      path = std::filesystem::path(workingFolder) / path;
    }
    const std::string normal = path.lexically_normal().string();
    if (std::find(programPaths.begin(), programPaths.end(), normal) != programPaths.end()) return true;
  }
  return false;
}

}  // namespace procfs

// ---- the interface ----------------------------------------------------------------------

std::string GetFileVersionText(const std::filesystem::path& file) {
  try {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
    const FileDescriptor fd = OpenForReading(file.string(), O_NONBLOCK);
    if (!fd) return "";
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return "";
    const FileByteSource source(fd.Get(), static_cast<std::uint64_t>(info.st_size));
    const auto version = ReadFixedFileVersion(source);
    return version ? FormatFileVersion(*version) : "";
  } catch (...) {  // out of memory included: no version is the documented answer
    return "";
  }
}

std::string FileNameKey(std::string_view utf8Name) {
  const UnicodeCharacterTypes& types = UnicodeCharacterTypes::Get();
  std::string key;
  key.reserve(utf8Name.size());
  for (std::size_t at = 0; at < utf8Name.size();) {
    const std::string_view rest = utf8Name.substr(at);
    const std::size_t length = WellFormedUtf8Length(rest);
    if (length == 0) {  // not UTF-8: the byte stays as it is
      key += rest.front();
      ++at;
      continue;
    }
    AppendUtf8(key, types.SimpleUppercase(DecodeUtf8(rest.substr(0, length))));
    at += length;
  }
  return key;
}

ProcessId FindProcessByName(std::string_view name) {
  for (const pid_t pid : ProcessIdsInOrder()) {
    const auto executable = ExecutableNameOf(pid);
    if (executable && ProcessNameMatches(*executable, name)) return static_cast<ProcessId>(pid);
  }
  return 0;
}

bool KillProcessByName(std::string_view name) {
  const pid_t self = ::getpid();
  bool outcome = false;
  for (const pid_t pid : ProcessIdsInOrder()) {
    const auto executable = ExecutableNameOf(pid);
    if (!executable || !ProcessNameMatches(*executable, name)) continue;
    if (pid == self) {
      ::kill(self, SIGKILL);
      std::_Exit(128 + SIGKILL);  // not reached: SIGKILL to oneself is delivered before kill() returns
    }
    outcome = Terminate(pid, name);
  }
  return outcome;
}

ProcessId FindProcessByImage(const std::filesystem::path& program) {
  const ProgramImage image(program);
  for (const pid_t pid : ProcessIdsInOrder())
    if (RunsProgram(pid, image)) return static_cast<ProcessId>(pid);
  return 0;
}

bool KillProcessByImage(const std::filesystem::path& program) {
  const ProgramImage image(program);
  const pid_t self = ::getpid();
  bool outcome = false;
  for (const pid_t pid : ProcessIdsInOrder()) {
    if (!RunsProgram(pid, image)) continue;
    if (pid == self) {
      ::kill(self, SIGKILL);
      std::_Exit(128 + SIGKILL);  // not reached
    }
    outcome = TerminateRunning(pid, image);
  }
  return outcome;
}

void TerminateOwnProcess() { std::_Exit(0); }

namespace {
sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

TerminationRequests::TerminationRequests() {
  const sigset_t set = TerminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TerminationRequests::~TerminationRequests() {
  // The database client installs handlers of its own that shut the client
  // down and let the process run on.
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  const sigset_t set = TerminationSignals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void TerminationRequests::EndProcessIfAsked() {
  const sigset_t set = TerminationSignals();
  const timespec now{0, 0};
  const int signal = ::sigtimedwait(&set, nullptr, &now);
  if (signal <= 0) return;
  // Ended by the signal, as the sender expects to see it.
  std::signal(signal, SIG_DFL);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);
}

ProcessId OwnProcessId() { return static_cast<ProcessId>(::getpid()); }

// Raising another program's window needs the display server's protocol, which
// the launcher does not load before it has something to show.
bool BringWindowToFront(ProcessId) { return false; }

void StartProgram(const std::filesystem::path& program, const std::string& argument,
                  const std::function<void()>& started) {
  std::string programText = program.string();
  std::string argumentText = argument;
  char* const argv[] = {programText.data(), argumentText.data(), nullptr};

  SpawnSettings settings;
  posix_spawn_file_actions_addopen(&settings.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The launcher's own descriptors (database sockets, files) stay with it.
  posix_spawn_file_actions_addclosefrom_np(&settings.actions_, STDERR_FILENO + 1);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&settings.attributes_, &all);  // no ignored SIGPIPE/SIGXFSZ handed down
  posix_spawnattr_setsigmask(&settings.attributes_, &none);
  // Its own session: the program does not share the launcher's terminal or process group.
  posix_spawnattr_setflags(&settings.attributes_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // Started straight from the launcher, which ends right after on every path:
  // the program is then adopted by init. A middle process would cost a fork()
  // of the whole launcher on every start.
  pid_t child;
  if (const int error = posix_spawn(&child, argv[0], &settings.actions_, &settings.attributes_, argv, environ))
    throw SystemError("Cannot start " + Quoted(program) + ": " + Reason(error));
  if (started) started();
}

std::filesystem::path OwnExecutablePath() {
  const auto link = ExecutableLink("/proc/self/exe");
  if (!link) throw SystemError("Cannot find the path of the running program: " + Reason(errno));
  return *link;
}

// ---- files ------------------------------------------------------------------------------

std::filesystem::path UserStateFolder(std::string_view application) {
  std::string name(application);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  // Only an absolute path counts, as the XDG base directory rules say.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
    return std::filesystem::path(state) / name;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return std::filesystem::path(home) / ".local" / "state" / name;
  throw SystemError("Cannot find the user's state folder: neither XDG_STATE_HOME nor HOME is set.");
}

std::string HostName() {
  utsname name{};
  if (::uname(&name) != 0) return "";
  return name.nodename;
}

std::string UserName() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
  if (const char* user = std::getenv("USER")) return user;
  return "";
}

void AppendToFile(const std::filesystem::path& file, std::string_view bytes) {
  int fd;
  do fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw SystemError("Cannot open file " + Quoted(file) + ".", Reason(errno));
  const FileDescriptor owned(fd);
  // O_APPEND puts each write at the end as one piece, whoever else appends.
  ssize_t written;
  do written = ::write(fd, bytes.data(), bytes.size());
  while (written < 0 && errno == EINTR);
  if (written < 0) throw SystemError("Cannot write file " + Quoted(file) + ".", Reason(errno));
  if (static_cast<std::size_t>(written) != bytes.size())
    throw SystemError("Cannot write file " + Quoted(file) + ".", "Only part of the line was written.");
}


OutputFile OutputFile::CreateNew(const std::filesystem::path& path) {
  int fd;
  do fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOCTTY, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw SystemError("Cannot create file " + Quoted(path) + ".", Reason(errno));
  return OutputFile(fd, path);
}

OutputFile::OutputFile(std::intptr_t handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)), bytesWritten_(other.bytesWritten_) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
    bytesWritten_ = other.bytesWritten_;
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

namespace {
// Writes all of `bytes` at the file's position, or at `offset` where given,
// adding to `written` as it goes (a failure leaves what did get written counted).
void WriteAll(int fd, const std::filesystem::path& path, std::span<const std::byte> bytes,
              std::optional<std::uint64_t> offset, std::uint64_t& written) {
  if (fd < 0) throw SystemError("Cannot write file " + Quoted(path) + ".", Reason(EBADF));
  FileSizeSignalBlock signalBlock;
  std::uint64_t done = 0;
  while (!bytes.empty()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size(), 1u << 30);
    const ssize_t n = offset ? ::pwrite(fd, bytes.data(), chunk, static_cast<off_t>(*offset + done))
                             : ::write(fd, bytes.data(), chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;  // no progress on a regular file means no room
      if (error == EFBIG) signalBlock.DiscardRaisedSignal();
      throw SystemError("Cannot write file " + Quoted(path) + ".", Reason(error));
    }
    done += static_cast<std::uint64_t>(n);
    written += static_cast<std::uint64_t>(n);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}
}  // namespace

void OutputFile::Write(std::span<const std::byte> bytes) {
  WriteAll(static_cast<int>(handle_), path_, bytes, std::nullopt, bytesWritten_);
}

void OutputFile::WriteAt(std::uint64_t offset, std::span<const std::byte> bytes) const {
  std::uint64_t written = 0;
  WriteAll(static_cast<int>(handle_), path_, bytes, offset, written);
}

void OutputFile::Sync() {
  if (handle_ < 0 || ::fsync(static_cast<int>(handle_)) != 0)
    throw SystemError("Cannot flush file " + Quoted(path_) + " to disk.", Reason(handle_ < 0 ? EBADF : errno));
}

void OutputFile::Close() {
  if (handle_ < 0) return;
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  // Linux releases the descriptor even when close() fails; EINTR is not a loss of data.
  if (::close(fd) != 0 && errno != EINTR) throw SystemError("Cannot close file " + Quoted(path_) + ".", Reason(errno));
}

// ---- file locks -------------------------------------------------------------------------

namespace {

// Why a lock file that could not be opened cannot be: the system's reason,
// except where that would mislead.
std::string LockOpenFailure(int error) {
  // O_NOFOLLOW's answer for a link says nothing about a loop.
  if (error == ELOOP) return "It is a symbolic link, which the launcher does not follow.";
  if (error == EISDIR) return "It is a folder, not a file.";
  return Reason(error);
}

// Longer than any process id a holder writes into the lock file.
constexpr off_t kLongestHolderId = 20;

// Why an open lock file is not one the launcher may lock, or "" when it is.
std::string NotALockFile(mode_t mode) {
  if (S_ISREG(mode)) return "";
  if (S_ISDIR(mode)) return "It is a folder, not a file.";
  return "It is not a regular file.";
}

}  // namespace

std::optional<FileLock> FileLock::TryAcquire(const std::filesystem::path& lockFile) {
  const std::string what = "Cannot lock the file " + Quoted(lockFile) + ".";
  // O_CLOEXEC: a started program must not inherit (and so keep holding) the
  // lock. O_NOFOLLOW: a link planted under the lock's name never leads the
  // launcher to another file. O_NONBLOCK: a pipe planted there must not block
  // the open; it is refused below.
  constexpr int kFlags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  bool writable = true;
  int fd;
  do fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | kFlags, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    const int createError = errno;
    writable = false;
    do fd = ::open(lockFile.c_str(), O_RDONLY | kFlags);
    while (fd < 0 && errno == EINTR);
    // Nothing there to open for reading: what stopped the launcher is that it could not create it.
    if (fd < 0 && errno == ENOENT) errno = createError;
  }
  if (fd < 0) throw SystemError(what, LockOpenFailure(errno));
  FileDescriptor owned(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw SystemError(what, Reason(errno));
  if (const std::string notALockFile = NotALockFile(info.st_mode); !notALockFile.empty())
    throw SystemError(what, notALockFile);
  int result;
  do result = ::flock(fd, LOCK_EX | LOCK_NB);
  while (result != 0 && errno == EINTR);
  if (result != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw SystemError(what, Reason(errno));
  }
  // Best effort: only a second launcher reads it, to find this one's window.
  // Only into a file of this user's, with no other name, no longer than an id
  // a launcher writes: a user's file moved or hard-linked under the lock's
  // name is left as it is.
  if (!writable || info.st_uid != ::geteuid() || info.st_nlink != 1 || info.st_size > kLongestHolderId)
    return FileLock(owned.Release());
  // Written over the previous holder's id and cut only where that was longer:
  // emptying the file first would free and allocate its block on every start.
  const std::string pid = std::to_string(::getpid());
  if (::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size()) &&
      info.st_size > static_cast<off_t>(pid.size()))
    (void)!::ftruncate(fd, static_cast<off_t>(pid.size()));
  return FileLock(owned.Release());
}

ProcessId FileLock::HolderOf(const std::filesystem::path& lockFile) {
  // Read as the lock was taken: never through a link, never waiting on a pipe.
  const auto text = ReadSmallFile(lockFile.string(), 32, O_NOFOLLOW | O_NONBLOCK);
  if (!text) return 0;
  ProcessId pid = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), pid);
  return error == std::errc() && end == text->data() + text->size() ? pid : 0;
}

void FileLock::Release() noexcept {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing the last descriptor drops the lock
  handle_ = -1;
}

void ReplaceFile(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (::rename(source.c_str(), target.c_str()) != 0)
    throw SystemError("Cannot replace file " + Quoted(target) + " with " + Quoted(source) + ".", Reason(errno));
}

void SyncDirectory(const std::filesystem::path& folder) {
  const FileDescriptor fd = OpenForReading(folder.string(), O_DIRECTORY);
  if (!fd) throw SystemError("Cannot open folder " + Quoted(folder) + ". " + Reason(errno));
  // File systems that cannot sync a directory say EINVAL; there is nothing more to do there.
  if (::fsync(fd.Get()) != 0 && errno != EINVAL)
    throw SystemError("Cannot flush folder " + Quoted(folder) + " to disk.", Reason(errno));
}

void CopyPermissions(const std::filesystem::path& model, const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(model.c_str(), &info) != 0)
    throw SystemError("Cannot read the permissions of " + Quoted(model) + ". " + Reason(errno));
  if (::chmod(file.c_str(), info.st_mode & 07777) != 0)
    throw SystemError("Cannot set the permissions of " + Quoted(file) + ". " + Reason(errno));
}

void MakeExecutable(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0)
    throw SystemError("Cannot read the permissions of " + Quoted(file) + ". " + Reason(errno));
  const mode_t mode = info.st_mode & 07777;
  const mode_t executable = mode | (((mode & 0444) >> 2) & ~CurrentUmask());
  if (executable != mode && ::chmod(file.c_str(), executable) != 0)
    throw SystemError("Cannot make " + Quoted(file) + " executable. " + Reason(errno));
}

}  // namespace tavrion::sys
