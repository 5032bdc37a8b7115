// The operating-system operations on Win32. Paths and process names cross the
// API as UTF-16; the rest of the launcher speaks UTF-8.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// clang-format off: these need windows.h first
#include <shellapi.h>
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <utility>
#include <vector>

#include "system.h"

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

std::string ToUtf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                           nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length, nullptr,
                        nullptr);
  return text;
}

std::wstring ToWide(const std::string& text) {
  if (text.empty()) return {};
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string PathText(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The system's own text for an error code, without the trailing line break.
std::string Reason(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring reason = length ? std::wstring(text, length) : L"Error " + std::to_wstring(code);
  if (text) ::LocalFree(text);
  while (!reason.empty() && (reason.back() == L'\n' || reason.back() == L'\r' || reason.back() == L' '))
    reason.pop_back();
  return ToUtf8(reason);
}

[[noreturn]] void ThrowLastError(const std::string& what) {
  throw SystemError(what + " " + Reason(::GetLastError()));
}

// Calls `visit(pid, exeName)` for each process of a snapshot, in the system's
// order, until it returns false.
template <typename Visit>
void WalkProcesses(Visit visit) {
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry))
    if (!visit(static_cast<ProcessId>(entry.th32ProcessID), ToUtf8(entry.szExeFile))) return;
}

}  // namespace

std::string GetFileVersionText(const std::filesystem::path& file) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<BYTE> buffer(size);
  if (!::GetFileVersionInfoW(file.c_str(), 0, size, buffer.data())) return {};
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(buffer.data(), L"\\", reinterpret_cast<void**>(&info), &length) || info == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO))
    return {};
  return std::to_string(HIWORD(info->dwFileVersionMS)) + "." + std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(info->dwFileVersionLS)) + "." + std::to_string(LOWORD(info->dwFileVersionLS));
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
  bool result = false;
  const ProcessId self = ::GetCurrentProcessId();
  WalkProcesses([&](ProcessId pid, const std::string& exeName) {
    if (!ProcessNameMatches(exeName, name)) return true;
    if (pid == self) ::TerminateProcess(::GetCurrentProcess(), 0);  // does not return
    Handle process(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    if (process.valid()) result = ::TerminateProcess(process.get(), 0) != FALSE;
    return true;
  });
  return result;
}

void StartProgram(const std::filesystem::path& program, const std::string& argument) {
  const std::wstring parameters = ToWide(argument);
  const auto code = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", program.c_str(), parameters.c_str(), nullptr, SW_SHOWNORMAL));
  if (code > 32) return;
  // ShellExecute's small results are Win32 error codes, apart from its own SE_ERR_ values.
  const DWORD error = code == SE_ERR_NOASSOC ? ERROR_NO_ASSOCIATION
                      : code == SE_ERR_ACCESSDENIED ? ERROR_ACCESS_DENIED
                      : code == 0 ? ERROR_NOT_ENOUGH_MEMORY
                                  : static_cast<DWORD>(code);
  throw SystemError("Cannot start \"" + PathText(program) + "\": " + Reason(error));
}

std::filesystem::path OwnExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

OutputFile OutputFile::CreateNew(const std::filesystem::path& path) {
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) ThrowLastError("Cannot create file \"" + PathText(path) + "\".");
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

void OutputFile::Write(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), chunk, &written, nullptr))
      ThrowLastError("Cannot write file \"" + PathText(path_) + "\".");
    bytes = bytes.subspan(written);
    bytesWritten_ += written;
  }
}

void OutputFile::Sync() {
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(handle_)))
    ThrowLastError("Cannot write file \"" + PathText(path_) + "\".");
}

void OutputFile::Close() {
  const HANDLE handle = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
  if (handle != reinterpret_cast<HANDLE>(-1) && !::CloseHandle(handle))
    ThrowLastError("Cannot write file \"" + PathText(path_) + "\".");
}

void ReplaceFile(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (!::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    ThrowLastError("Cannot replace file \"" + PathText(target) + "\".");
}

// MOVEFILE_WRITE_THROUGH already makes each move durable.
void SyncDirectory(const std::filesystem::path&) {}

// Windows files carry no permission bits that an update would have to keep.
void CopyPermissions(const std::filesystem::path&, const std::filesystem::path&) {}
void MakeExecutable(const std::filesystem::path&) {}

}  // namespace tavrion::sys
