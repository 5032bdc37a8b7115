// A program the Windows tests run as a real process, under names of their
// choosing. By its first argument:
//   sleep          waits to be terminated (two minutes at most, then exits with 3)
//   kill-own-name  waits for "<own path>.go", then ends every process of its
//                  own executable's name (exits with 4 if that returns)
//   anything else  writes "<own path>.report" in one step (its argument count,
//                  arguments, command line and working folder) and exits with 0
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "system.h"
#include "win32_text.h"

namespace {

using tavrion::sys::win32::Utf8FromWide;

// The arguments as the C runtime of a Windows program splits them.
std::vector<std::wstring> Arguments() {
  int count = 0;
  wchar_t** list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::wstring> arguments(list, list + (list ? count : 0));
  ::LocalFree(list);
  return arguments;
}

void WriteReport(const std::filesystem::path& own, const std::vector<std::wstring>& arguments) {
  const std::filesystem::path report = own.wstring() + L".report";
  const std::filesystem::path partial = own.wstring() + L".partial";
  {
    std::ofstream out(partial, std::ios::binary);
    out << "argc=" << arguments.size() << "\n";
    for (std::size_t i = 0; i < arguments.size(); ++i) out << "argv" << i << "=" << Utf8FromWide(arguments[i]) << "\n";
    out << "commandline=" << Utf8FromWide(::GetCommandLineW()) << "\n";
    out << "cwd=" << Utf8FromWide(std::filesystem::current_path().wstring()) << "\n";
  }
  ::MoveFileExW(partial.c_str(), report.c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

int main() {
  const std::vector<std::wstring> arguments = Arguments();
  const std::wstring mode = arguments.size() > 1 ? arguments[1] : L"";
  const std::filesystem::path own = tavrion::sys::OwnExecutablePath();
  if (mode == L"sleep") {
    ::Sleep(120 * 1000);  // a test that lost track of it must not leave it behind for long
    return 3;
  }
  if (mode == L"kill-own-name") {
    const std::filesystem::path go = own.wstring() + L".go";
    for (int waited = 0; !std::filesystem::exists(go) && waited < 60 * 100; ++waited) ::Sleep(10);
    const auto name = own.filename().u8string();
    tavrion::sys::KillProcessByName(std::string(name.begin(), name.end()));
    return 4;
  }
  WriteReport(own, arguments);
  return 0;
}
