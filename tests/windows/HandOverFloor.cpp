// The floor of the Windows hand-over: the least a launcher must do before the
// main program runs, straight on the Windows API and the Firebird client's
// interface, none of the launcher's layers. Reads Quellix.exe's version
// resource, attaches as the launcher does, reads the version row, starts
// Quellix.exe with the start token and ends its own process at once.
//   windows_hand_over_floor FOLDER DATABASE     (user and password: ISC_USER, ISC_PASSWORD)
// FOLDER holds Quellix.exe and fbclient.dll; DATABASE is "host/port:path".
#include <windows.h>

#include <firebird/Interface.h>
#include <ibase.h>

#include <cstdio>
#include <string>

namespace {

using Status = Firebird::ThrowStatusWrapper;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "hand-over floor: %s\n", what);
  std::fflush(nullptr);
  ::TerminateProcess(::GetCurrentProcess(), 1);
  ::ExitProcess(1);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) Fail("usage: windows_hand_over_floor FOLDER DATABASE");
  const std::wstring folder = std::wstring(argv[1]) + L"\\";
  const std::wstring program = folder + L"Quellix.exe";

  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(program.c_str(), &ignored);
  std::string info(size, '\0');
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  if (!size || !::GetFileVersionInfoW(program.c_str(), 0, size, info.data()) ||
      !::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize))
    Fail("no version resource");

  const HMODULE client = ::LoadLibraryExW((folder + L"fbclient.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!client) Fail("no fbclient.dll");
  const auto master = reinterpret_cast<decltype(&Firebird::fb_get_master_interface)>(
      reinterpret_cast<void*>(::GetProcAddress(client, "fb_get_master_interface")))();
  Status status(master->getStatus());
  std::string database;
  for (const wchar_t* c = argv[2]; *c; ++c) database += static_cast<char>(*c);  // an ASCII path
  try {
    Firebird::IXpbBuilder* dpb = master->getUtilInterface()->getXpbBuilder(&status, Firebird::IXpbBuilder::DPB, nullptr, 0);
    dpb->insertInt(&status, isc_dpb_sql_dialect, 3);
    dpb->insertString(&status, isc_dpb_config, "WireCrypt = Enabled");
    Firebird::IProvider* provider = master->getDispatcher();
    Firebird::IAttachment* attachment =
        provider->attachDatabase(&status, database.c_str(), dpb->getBufferLength(&status), dpb->getBuffer(&status));
    static const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed, isc_tpb_rec_version};
    Firebird::ITransaction* transaction = attachment->startTransaction(&status, sizeof tpb, tpb);
    const char sql[] = "SELECT CURRENT_VERSION FROM NEW_VERSION_MANAGER_SEL(1)";
    Firebird::IResultSet* rows =
        attachment->openCursor(&status, transaction, 0, sql, 3, nullptr, nullptr, nullptr, nullptr, 0);
    Firebird::IMessageMetadata* layout = rows->getMetadata(&status);
    std::string row(layout->getMessageLength(&status), '\0');
    if (rows->fetchNext(&status, row.data()) != Firebird::IStatus::RESULT_OK) Fail("no version row");
  } catch (const Firebird::FbException&) {
    Fail("the database call failed");
  }

  std::wstring commandLine = L"\"" + program + L"\" @TAVRION@";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                        &startup, &started))
    Fail("CreateProcess failed");
  // Like the launcher's hand-over, end without closing anything.
  ::TerminateProcess(::GetCurrentProcess(), 0);
  return 0;
}
