// Windows loads fbclient.dll at run time: a launcher installed without the
// client library must still start and tell the user what is missing, which a
// load-time import would not let it do.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <optional>
#include <string>
#include <utility>

#include "Error.h"
#include "FbClient.h"
#include "win32_text.h"

namespace tavrion::updatedb::fb {
namespace {

using MasterEntryPoint = decltype(&Firebird::fb_get_master_interface);

constexpr char kCannotLoad[] = "Firebird client library fbclient.dll could not be loaded: ";

// The system's reason for a failed load, without its closing period: it ends the message.
std::string Reason(DWORD code, const std::wstring& file) {
  std::string reason = sys::win32::SystemMessage(code, file);
  while (!reason.empty() && reason.back() == '.') reason.pop_back();
  return reason;
}

// A loaded module, freed unless the caller keeps it.
class Module {
 public:
  explicit Module(HMODULE module) : module_(module) {}
  ~Module() {
    if (module_) ::FreeLibrary(module_);
  }
  Module(Module&& other) noexcept : module_(std::exchange(other.module_, nullptr)) {}
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  Module& operator=(Module&&) = delete;
  explicit operator bool() const { return module_ != nullptr; }
  HMODULE get() const { return module_; }
  // The client stays loaded for the rest of the process: interfaces taken from
  // it may live until the very end, and unloading it then is not safe.
  HMODULE KeepLoaded() { return std::exchange(module_, nullptr); }

 private:
  HMODULE module_;
};

std::wstring OwnFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  const auto cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
}

// The copy beside the executable first (with its own dependencies taken from
// its folder), then the system's search path.
Module LoadClientLibrary() {
  std::optional<std::pair<DWORD, std::wstring>> besideFailure;
  if (const std::wstring folder = OwnFolder(); !folder.empty()) {
    const std::wstring beside = folder + L"fbclient.dll";
    if (::GetFileAttributesW(beside.c_str()) != INVALID_FILE_ATTRIBUTES) {
      Module module(::LoadLibraryExW(beside.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
      if (module) return module;
      besideFailure.emplace(::GetLastError(), beside);
    }
  }
  Module module(::LoadLibraryW(L"fbclient.dll"));
  if (module) return module;
  const DWORD searchError = ::GetLastError();
  // A copy beside the launcher that cannot be loaded (a 64-bit build, a
  // missing dependency) is what the user has to mend, not the search path.
  if (besideFailure) throw Error(kCannotLoad + Reason(besideFailure->first, besideFailure->second) + ".");
  throw Error(kCannotLoad + Reason(searchError, L"fbclient.dll") + ".");
}

MasterEntryPoint LoadEntryPoint() {
  Module client = LoadClientLibrary();
  const FARPROC entry = ::GetProcAddress(client.get(), "fb_get_master_interface");
  if (!entry)
    throw Error(std::string(kCannotLoad) + "it has no entry point fb_get_master_interface (" +
                Reason(::GetLastError(), L"fb_get_master_interface") + "); a Firebird 3 or later client is needed.");
  client.KeepLoaded();
  return reinterpret_cast<MasterEntryPoint>(reinterpret_cast<void*>(entry));
}

}  // namespace

Firebird::IMaster* Master() {
  // Loaded once, when the database is first needed; a failed load throws and
  // is tried again on the next call.
  static const MasterEntryPoint entry = LoadEntryPoint();
  return entry();
}

}  // namespace tavrion::updatedb::fb
