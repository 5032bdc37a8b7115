// A Windows stand-in for the main program: writes each start's arguments to
// quellix-started.log beside itself and, started with arguments, shows a
// window titled "Quellix <version>"; it ends after a minute or when closed.
#include <windows.h>

#include <string>

namespace {

std::wstring OwnPath() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

void LogStart(const std::wstring& arguments) {
  std::wstring log = OwnPath();
  log = log.substr(0, log.find_last_of(L"\\/") + 1) + L"quellix-started.log";
  const HANDLE file = ::CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  std::string line = "pid=" + std::to_string(::GetCurrentProcessId()) + " ";
  for (wchar_t c : arguments) line += static_cast<char>(c);  // the token is ASCII
  line += "\n";
  DWORD written = 0;
  ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  ::CloseHandle(file);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR arguments, int) {
  LogStart(arguments);
  const std::wstring title = L"Quellix " TAVRION_STAND_IN_TEXT;
  const HWND window = ::CreateWindowExW(0, L"STATIC", title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE | SS_CENTER,
                                        100, 100, 360, 160, nullptr, nullptr, nullptr, nullptr);
  ::SetTimer(nullptr, 0, 60000, nullptr);
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.message == WM_TIMER || !::IsWindow(window)) break;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return 0;
}
