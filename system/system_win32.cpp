// The operating-system operations on Win32. Paths and process names cross the
// API as UTF-16; the rest of the launcher speaks UTF-8.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// clang-format off: these need windows.h first
#include <shellapi.h>
#include <objbase.h>
#include <tlhelp32.h>
// clang-format on
// windows.h makes ReplaceFile a macro for ReplaceFileA/W; this file defines
// the system layer's own ReplaceFile, which callers without windows.h link to.
#undef ReplaceFile

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "system.h"
#include "win32_text.h"

namespace tavrion::sys {
namespace {

// Closes a kernel handle on every way out.
class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~Handle() {
    if (valid()) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

std::string PathText(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string Reason(DWORD code, const std::wstring& file = L"") { return win32::SystemMessage(code, file); }

std::string Quoted(const std::filesystem::path& path) { return "\"" + PathText(path) + "\""; }

// `what` is a whole sentence ("Cannot create file "x"."); the reason follows it.
[[noreturn]] void ThrowLastError(const std::string& what) {
  throw SystemError(what, Reason(::GetLastError()));
}

// Calls `visit(pid, exeName)` for each process of a snapshot, in the system's
// order, until it returns false.
template <typename Visit>
void WalkProcesses(Visit visit) {
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) throw SystemError("Cannot list the running processes: " + Reason(::GetLastError()));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry))
    if (!visit(static_cast<ProcessId>(entry.th32ProcessID), win32::Utf8FromWide(entry.szExeFile))) return;
}

// The image name of a process, or nullopt when it cannot be asked.
std::optional<std::string> ImageNameOf(ProcessId pid) {
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return std::nullopt;
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = static_cast<DWORD>(name.size());
    if (::QueryFullProcessImageNameW(process.get(), 0, name.data(), &length)) {
      name.resize(length);
      return win32::Utf8FromWide(name);
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || name.size() >= 32768) return std::nullopt;
    name.resize(name.size() * 2);
  }
}

// The full path of a process's image, from a handle with at least
// PROCESS_QUERY_LIMITED_INFORMATION; nothing when it cannot be asked.
std::optional<std::wstring> ImagePathOf(HANDLE process) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = static_cast<DWORD>(path.size());
    if (::QueryFullProcessImageNameW(process, 0, path.data(), &length)) {
      path.resize(length);
      return path;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || path.size() >= 32768) return std::nullopt;
    path.resize(path.size() * 2);
  }
}

// `program` as a full path in its long form, as the system reports images.
std::wstring FullImagePath(const std::filesystem::path& program) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFullPathNameW(program.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return program.wstring();
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);
  }
  std::wstring longForm(full.size() + MAX_PATH, L'\0');
  const DWORD length = ::GetLongPathNameW(full.c_str(), longForm.data(), static_cast<DWORD>(longForm.size()));
  if (length == 0 || length >= longForm.size()) return full;  // gone, or longer than expected: as given
  longForm.resize(length);
  return longForm;
}

// Whether two paths are one as Windows compares file names (ignoring case).
bool SamePath(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Whether the opened process runs the image at `image` (a full path).
bool RunsImage(HANDLE process, const std::wstring& image) {
  const auto path = ImagePathOf(process);
  return path && SamePath(*path, image);
}

// Ends `pid` if it still runs a program of that name. The open handle keeps
// the process object, and so its id, from being reused while the name is
// checked again: a process that started under a recycled id is never hit.
bool Terminate(ProcessId pid, std::string_view name) {
  Handle process(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  if (!process.valid()) return false;  // another user's, or a protected one: passed over
  if (const auto current = ImageNameOf(pid); current && !ProcessNameMatches(*current, name)) return false;
  return ::TerminateProcess(process.get(), 0) != FALSE;
}

// ShellExecuteW's results up to 32 are mostly Win32 error codes; its own
// SE_ERR_ values are translated to the nearest one.
DWORD ShellExecuteError(INT_PTR code) {
  switch (code) {
    case 0: return ERROR_NOT_ENOUGH_MEMORY;
    case SE_ERR_SHARE: return ERROR_SHARING_VIOLATION;
    case SE_ERR_ASSOCINCOMPLETE:
    case SE_ERR_NOASSOC: return ERROR_NO_ASSOCIATION;
    case SE_ERR_DDETIMEOUT:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDEBUSY: return ERROR_DDE_FAIL;
    case SE_ERR_DLLNOTFOUND: return ERROR_DLL_NOT_FOUND;
    default: return static_cast<DWORD>(code);
  }
}

// COM for the calling thread while the shell runs: the shell may hand the
// start to extensions that need it. A thread that already has it keeps its own.
class ComForShell {
 public:
  ComForShell() : initialized_(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~ComForShell() {
    if (initialized_) ::CoUninitialize();
  }
  ComForShell(const ComForShell&) = delete;
  ComForShell& operator=(const ComForShell&) = delete;

 private:
  bool initialized_;
};

}  // namespace

std::string GetFileVersionText(const std::filesystem::path& file) {
  try {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) return {};
    std::vector<BYTE> buffer(size);  // released on every way out
    if (!::GetFileVersionInfoW(file.c_str(), 0, size, buffer.data())) return {};
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(buffer.data(), L"\\", reinterpret_cast<void**>(&info), &length) || info == nullptr ||
        length < sizeof(VS_FIXEDFILEINFO))
      return {};
    return std::to_string(HIWORD(info->dwFileVersionMS)) + "." + std::to_string(LOWORD(info->dwFileVersionMS)) +
           "." + std::to_string(HIWORD(info->dwFileVersionLS)) + "." + std::to_string(LOWORD(info->dwFileVersionLS));
  } catch (...) {  // out of memory included: no version is the documented answer
    return {};
  }
}

std::string FileNameKey(std::string_view utf8Name) {
  const std::wstring wide = win32::WideFromUtf8(std::string(utf8Name));
  if (wide.empty()) return std::string(utf8Name);
  std::wstring upper(wide.size(), L'\0');
  // The invariant locale's uppercase mapping, character by character, as NTFS's own table.
  const int length = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(),
                                     static_cast<int>(wide.size()), upper.data(), static_cast<int>(upper.size()),
                                     nullptr, nullptr, 0);
  if (length <= 0) return std::string(utf8Name);
  upper.resize(static_cast<std::size_t>(length));
  return win32::Utf8FromWide(upper);
}

ProcessId FindProcessByName(std::string_view name) {
  ProcessId found = 0;
  WalkProcesses([&](ProcessId pid, const std::string& exeName) {
    if (!ProcessNameMatches(exeName, name)) return true;
    found = pid;
    return false;
  });
  return found;
}

bool KillProcessByName(std::string_view name) {
  bool outcome = false;
  const ProcessId self = ::GetCurrentProcessId();
  WalkProcesses([&](ProcessId pid, const std::string& exeName) {
    if (!ProcessNameMatches(exeName, name)) return true;
    if (pid == self) {
      ::TerminateProcess(::GetCurrentProcess(), 0);
      std::_Exit(0);  // not reached: terminating oneself does not return
    }
    outcome = Terminate(pid, name);
    return true;
  });
  return outcome;
}

ProcessId FindProcessByImage(const std::filesystem::path& program) {
  const std::wstring image = FullImagePath(program);
  const std::string fileName = win32::Utf8FromWide(std::filesystem::path(image).filename().wstring());
  ProcessId found = 0;
  WalkProcesses([&](ProcessId pid, const std::string& exeName) {
    if (!ProcessNameMatches(exeName, fileName)) return true;
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid() || !RunsImage(process.get(), image)) return true;
    found = pid;
    return false;
  });
  return found;
}

bool KillProcessByImage(const std::filesystem::path& program) {
  const std::wstring image = FullImagePath(program);
  const std::string fileName = win32::Utf8FromWide(std::filesystem::path(image).filename().wstring());
  bool outcome = false;
  const ProcessId self = ::GetCurrentProcessId();
  WalkProcesses([&](ProcessId pid, const std::string& exeName) {
    if (!ProcessNameMatches(exeName, fileName)) return true;
    // One handle both asks and ends: while it is open the id cannot be reused.
    Handle process(::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid() || !RunsImage(process.get(), image)) return true;  // another user's, or another folder's
    if (pid == self) {
      ::TerminateProcess(::GetCurrentProcess(), 0);
      std::_Exit(0);  // not reached
    }
    outcome = ::TerminateProcess(process.get(), 0) != FALSE;
    return true;
  });
  return outcome;
}

void StartProgram(const std::filesystem::path& program, const std::string& argument,
                  const std::function<void()>& started) {
  const std::wstring parameters = win32::WideFromUtf8(argument);
  const ComForShell com;
  const auto code = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", program.c_str(), parameters.c_str(), nullptr, SW_SHOWNORMAL));
  if (code > 32) {
    if (started) started();  // inside the apartment: a launcher that ends here never tears it down
    return;
  }
  throw SystemError("Cannot start " + Quoted(program) + ": " + Reason(ShellExecuteError(code), program.wstring()));
}

void TerminateOwnProcess() {
  ::TerminateProcess(::GetCurrentProcess(), 0);
  std::_Exit(0);  // not reached: terminating oneself does not return
}

ProcessId OwnProcessId() { return ::GetCurrentProcessId(); }

namespace {

struct WindowSearch {
  ProcessId process;
  HWND found = nullptr;
};

BOOL CALLBACK FindMainWindow(HWND window, LPARAM context) {
  auto& search = *reinterpret_cast<WindowSearch*>(context);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  if (owner != search.process || !::IsWindowVisible(window) || ::GetWindow(window, GW_OWNER)) return TRUE;
  search.found = window;
  return FALSE;
}

}  // namespace

bool BringWindowToFront(ProcessId process) {
  WindowSearch search{process};
  ::EnumWindows(FindMainWindow, reinterpret_cast<LPARAM>(&search));
  if (!search.found) return false;
  if (::IsIconic(search.found)) ::ShowWindow(search.found, SW_RESTORE);
  // Windows lets the process the user just started hand the foreground on.
  ::AllowSetForegroundWindow(process);
  return ::SetForegroundWindow(search.found) != FALSE;
}

std::filesystem::path OwnExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) throw SystemError("Cannot find the path of the running program: " + Reason(::GetLastError()));
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);  // cut short: try again with more room
  }
}

std::filesystem::path UserStateFolder(std::string_view application) {
  std::wstring folder(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetEnvironmentVariableW(L"LOCALAPPDATA", folder.data(), static_cast<DWORD>(folder.size()));
    if (length == 0) throw SystemError("Cannot find the user's local application data folder: LOCALAPPDATA is not set.");
    if (length < folder.size()) {
      folder.resize(length);
      return std::filesystem::path(folder) / win32::WideFromUtf8(application);
    }
    folder.resize(length);  // the size it needs, terminator included
  }
}

std::string HostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(name, &length)) return "";
  return win32::Utf8FromWide(std::wstring_view(name, length));
}

std::string UserName() {
  wchar_t name[257] = {};  // UNLEN + 1
  DWORD length = 257;
  if (!::GetUserNameW(name, &length) || length == 0) return "";
  return win32::Utf8FromWide(std::wstring_view(name, length - 1));  // the count includes the terminator
}

void AppendToFile(const std::filesystem::path& file, std::string_view bytes) {
  // FILE_APPEND_DATA alone: every write goes to the end as one piece.
  HANDLE handle = ::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    throw SystemError("Cannot open file " + Quoted(file) + ".", Reason(::GetLastError(), file.wstring()));
  DWORD written = 0;
  const BOOL ok = ::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  const DWORD error = ::GetLastError();
  ::CloseHandle(handle);
  if (!ok) throw SystemError("Cannot write file " + Quoted(file) + ".", Reason(error, file.wstring()));
  if (written != bytes.size())
    throw SystemError("Cannot write file " + Quoted(file) + ".", "Only part of the line was written.");
}

OutputFile OutputFile::CreateNew(const std::filesystem::path& path) {
  HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) ThrowLastError("Cannot create file " + Quoted(path) + ".");
  return OutputFile(reinterpret_cast<std::intptr_t>(handle), path);
}

OutputFile::OutputFile(std::intptr_t handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)), bytesWritten_(other.bytesWritten_) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
    bytesWritten_ = other.bytesWritten_;
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

namespace {
// A closed file's handle is -1, which Windows would take for the current process.
[[noreturn]] void ThrowClosed(const std::filesystem::path& path) {
  throw SystemError("Cannot write file " + Quoted(path) + ".", Reason(ERROR_INVALID_HANDLE));
}

// Writes all of `bytes` at the file's position, or at `offset` where given,
// adding to `written` as it goes (a failure leaves what did get written counted).
void WriteAll(std::intptr_t handle, const std::filesystem::path& path, std::span<const std::byte> bytes,
              std::optional<std::uint64_t> offset, std::uint64_t& written) {
  if (handle == -1) ThrowClosed(path);
  std::uint64_t done = 0;
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    OVERLAPPED at{};
    if (offset) {
      at.Offset = static_cast<DWORD>(*offset + done);
      at.OffsetHigh = static_cast<DWORD>((*offset + done) >> 32);
    }
    DWORD now = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle), bytes.data(), chunk, &now, offset ? &at : nullptr))
      ThrowLastError("Cannot write file " + Quoted(path) + ".");
    done += now;
    written += now;
    bytes = bytes.subspan(now);
  }
}
}  // namespace

void OutputFile::Write(std::span<const std::byte> bytes) { WriteAll(handle_, path_, bytes, std::nullopt, bytesWritten_); }

void OutputFile::WriteAt(std::uint64_t offset, std::span<const std::byte> bytes) const {
  std::uint64_t written = 0;
  WriteAll(handle_, path_, bytes, offset, written);
}

void OutputFile::Sync() {
  if (handle_ == -1) ThrowClosed(path_);
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(handle_)))
    ThrowLastError("Cannot flush file " + Quoted(path_) + " to disk.");
}

void OutputFile::Close() {
  const HANDLE handle = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
  if (handle != reinterpret_cast<HANDLE>(-1) && !::CloseHandle(handle))
    ThrowLastError("Cannot close file " + Quoted(path_) + ".");
}

// The lock covers one byte far past the holder's id, which stays readable.
constexpr DWORD kLockedOffsetHigh = 1;
// Longer than any process id a holder writes into the lock file.
constexpr DWORD kLongestHolderId = 20;
// A reparse point (a symbolic link, a junction) under the lock's name is
// opened itself, never followed to another file.
constexpr DWORD kLockFileFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
constexpr DWORD kLockFileShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

namespace {

// Why the file at `lockFile` cannot be a lock file, from its attributes; ""
// where they show nothing wrong (or cannot be read).
std::string NotALockFile(DWORD attributes) {
  if (attributes == INVALID_FILE_ATTRIBUTES) return "";
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return "It is a link (a reparse point), which the launcher does not follow.";
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "It is a folder, not a file.";
  return "";
}

}  // namespace

std::optional<FileLock> FileLock::TryAcquire(const std::filesystem::path& lockFile) {
  const std::string what = "Cannot lock the file " + Quoted(lockFile) + ".";
  HANDLE handle = ::CreateFileW(lockFile.c_str(), GENERIC_READ | GENERIC_WRITE, kLockFileShare, nullptr, OPEN_ALWAYS,
                                kLockFileFlags, nullptr);
  bool writable = handle != INVALID_HANDLE_VALUE;
  if (!writable) {
    DWORD error = ::GetLastError();
    // A folder cannot be opened as a file at all: say what is there.
    if (const std::string shape = NotALockFile(::GetFileAttributesW(lockFile.c_str())); !shape.empty())
      throw SystemError(what, shape);
    if (error == ERROR_ACCESS_DENIED) {
      handle = ::CreateFileW(lockFile.c_str(), GENERIC_READ, kLockFileShare, nullptr, OPEN_EXISTING, kLockFileFlags,
                             nullptr);
      // Nothing there to open for reading: what stopped the launcher is that it could not create it.
      if (handle == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_NOT_FOUND) error = ::GetLastError();
    }
    if (handle == INVALID_HANDLE_VALUE) throw SystemError(what, Reason(error));
  }
  FileLock lock(reinterpret_cast<std::intptr_t>(handle));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) ThrowLastError(what);
  if (const std::string shape = NotALockFile(info.dwFileAttributes); !shape.empty()) throw SystemError(what, shape);
  if (::GetFileType(handle) != FILE_TYPE_DISK) throw SystemError(what, "It is not a regular file.");
  OVERLAPPED at{};
  at.OffsetHigh = kLockedOffsetHigh;
  if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::nullopt;
    throw SystemError(what, Reason(error));
  }
  // Only into a file with no other name, no longer than an id a launcher
  // writes: a user's file moved or hard-linked under the lock's name is left
  // as it is.
  if (writable && info.nNumberOfLinks == 1 && info.nFileSizeHigh == 0 && info.nFileSizeLow <= kLongestHolderId) {
    const std::string pid = std::to_string(::GetCurrentProcessId());
    DWORD written = 0;
    if (::SetFilePointer(handle, 0, nullptr, FILE_BEGIN) == 0 && ::SetEndOfFile(handle))
      ::WriteFile(handle, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  }
  return lock;
}

ProcessId FileLock::HolderOf(const std::filesystem::path& lockFile) {
  Handle handle(::CreateFileW(lockFile.c_str(), GENERIC_READ, kLockFileShare, nullptr, OPEN_EXISTING, kLockFileFlags,
                              nullptr));
  if (!handle.valid() || ::GetFileType(handle.get()) != FILE_TYPE_DISK) return 0;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info) || !NotALockFile(info.dwFileAttributes).empty()) return 0;
  char text[16] = {};
  DWORD got = 0;
  if (!::ReadFile(handle.get(), text, sizeof text - 1, &got, nullptr) || got == 0) return 0;
  ProcessId pid = 0;
  for (DWORD i = 0; i < got; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    pid = pid * 10 + static_cast<ProcessId>(text[i] - '0');
  }
  return pid;
}

void FileLock::Release() noexcept {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));  // closing drops the lock
  handle_ = -1;
}

void ReplaceFile(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (!::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    ThrowLastError("Cannot replace file " + Quoted(target) + " with " + Quoted(source) + ".");
}

// MOVEFILE_WRITE_THROUGH already makes each move durable.
void SyncDirectory(const std::filesystem::path&) {}

// Windows files carry no permission bits that an update would have to keep.
void CopyPermissions(const std::filesystem::path&, const std::filesystem::path&) {}
void MakeExecutable(const std::filesystem::path&) {}

// A console's Ctrl+C and a close request reach the launcher's default
// handling; the database client does not intercept them here.
TerminationRequests::TerminationRequests() = default;
TerminationRequests::~TerminationRequests() = default;
void TerminationRequests::EndProcessIfAsked() {}

}  // namespace tavrion::sys
