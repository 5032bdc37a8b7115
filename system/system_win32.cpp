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

void StartProgram(const std::filesystem::path& program, const std::string& argument) {
  const std::wstring parameters = win32::WideFromUtf8(argument);
  const ComForShell com;
  const auto code = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", program.c_str(), parameters.c_str(), nullptr, SW_SHOWNORMAL));
  if (code > 32) return;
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

std::optional<FileLock> FileLock::TryAcquire(const std::filesystem::path& lockFile) {
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE handle = ::CreateFileW(lockFile.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  bool writable = handle != INVALID_HANDLE_VALUE;
  if (!writable && ::GetLastError() == ERROR_ACCESS_DENIED)
    handle = ::CreateFileW(lockFile.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (handle == INVALID_HANDLE_VALUE) ThrowLastError("Cannot open the lock file " + Quoted(lockFile) + ".");
  FileLock lock(reinterpret_cast<std::intptr_t>(handle));
  OVERLAPPED at{};
  at.OffsetHigh = kLockedOffsetHigh;
  if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::nullopt;
    throw SystemError("Cannot lock " + Quoted(lockFile) + ". " + Reason(error));
  }
  if (writable) {
    const std::string pid = std::to_string(::GetCurrentProcessId());
    DWORD written = 0;
    if (::SetFilePointer(handle, 0, nullptr, FILE_BEGIN) == 0 && ::SetEndOfFile(handle))
      ::WriteFile(handle, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  }
  return lock;
}

ProcessId FileLock::HolderOf(const std::filesystem::path& lockFile) {
  Handle handle(::CreateFileW(lockFile.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) return 0;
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
