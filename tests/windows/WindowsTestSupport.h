// Temporary folders, text conversion and real child processes for the tests
// that run as Windows programs.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX  // the C++ library may have set it already
#define NOMINMAX
#endif
#include <windows.h>
// The tests call the system layer's ReplaceFile, under the name that callers
// without windows.h use; the Win32 macro would hide a misnamed definition.
#undef ReplaceFile

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "win32_text.h"
#include "../support/WholeFile.h"

namespace tavrion::test {

namespace fs = std::filesystem;

inline std::string Utf8(const std::wstring& wide) { return sys::win32::Utf8FromWide(wide); }
inline std::wstring Wide(const std::string& utf8) { return sys::win32::WideFromUtf8(utf8); }
inline std::string Utf8(const fs::path& path) { return Utf8(path.wstring()); }

// A name no other test process uses: process lookups by name run in parallel.
inline std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter);
}

class TempFolder {
 public:
  // Always a new folder: Wine hands out the same small process ids run after
  // run, so the id alone could meet a folder an earlier run left behind.
  TempFolder() {
    do path_ = fs::temp_directory_path() / Wide(UniqueName("tvr-win") + "-" + std::to_string(::GetTickCount64()));
    while (!fs::create_directory(path_));
  }
  ~TempFolder() {
    // A program started through the shell may still be ending, its image in use.
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::error_code error;
      fs::remove_all(path_, error);
      if (!error) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& Path() const { return path_; }
  // `name` is UTF-8.
  fs::path operator/(const std::string& name) const { return path_ / Wide(name); }

 private:
  fs::path path_;
};

#ifdef TAVRION_TEST_HELPER
// The helper program copied under another name.
inline fs::path CopyHelper(const fs::path& target) {
  fs::copy_file(TAVRION_TEST_HELPER, target, fs::copy_options::overwrite_existing);
  return target;
}
#endif

// Where the helper writes what it was given, and where it waits for the word to go.
inline fs::path ReportOf(const fs::path& program) { return fs::path(program.wstring() + L".report"); }
inline fs::path GoSignalOf(const fs::path& program) { return fs::path(program.wstring() + L".go"); }

// A child process of the test, ended when the object goes.
class ChildProcess {
 public:
  // `security`: the process object's security descriptor, null for the default.
  ChildProcess(const fs::path& program, const std::string& argument, PSECURITY_DESCRIPTOR security = nullptr) {
    std::wstring commandLine = L"\"" + program.wstring() + L"\" " + Wide(argument);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(program.c_str(), commandLine.data(), security ? &attributes : nullptr, nullptr, FALSE, 0,
                          nullptr, nullptr, &startup, &info))
      throw std::runtime_error("CreateProcessW " + Utf8(program) + " failed: " + std::to_string(::GetLastError()));
    ::CloseHandle(info.hThread);
    process_ = info.hProcess;
    pid_ = info.dwProcessId;
  }
  ~ChildProcess() {
    if (!HasEnded()) {
      ::TerminateProcess(process_, 99);
      ::WaitForSingleObject(process_, 10000);
    }
    ::CloseHandle(process_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::uint32_t Pid() const { return pid_; }
  bool HasEnded() const { return ::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }
  // The exit code once the process has ended within `limit`; nullopt while it runs.
  std::optional<DWORD> ExitCode(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    if (::WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  HANDLE process_ = nullptr;
  std::uint32_t pid_ = 0;
};

}  // namespace tavrion::test
