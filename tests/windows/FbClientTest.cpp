// Without a usable fbclient.dll the database layer fails with a message that
// says so, instead of the program failing to start.
#include <gtest/gtest.h>

#include "Error.h"
#include "UpdateDatabase.h"
#include "WindowsTestSupport.h"

namespace tavrion::updatedb {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::TempFolder;

const std::string kPrefix = "Firebird client library fbclient.dll could not be loaded: ";

TEST(FirebirdClient, MissingLibraryIsReportedWhenTheDatabaseIsOpened) {
  DatabaseSettings settings;
  settings.path = "C:/no/such/updates.fdb";
  try {
    UpdateDatabase database(settings);
    FAIL() << "attached without a client library";
  } catch (const Error& error) {
    const std::string message = error.what();
    EXPECT_TRUE(message.starts_with(kPrefix)) << message;
    EXPECT_GT(message.size(), kPrefix.size() + 1) << "with the system's reason";
  }
}

// The probe copied into a folder of its own beside `client` (none when empty);
// returns what it reported.
std::string ProbeBeside(const fs::path& client) {
  TempFolder folder;
  const fs::path probe = folder / "probe.exe";
  fs::copy_file(TAVRION_FBCLIENT_PROBE, probe);
  if (!client.empty()) fs::copy_file(client, folder / "fbclient.dll");
  {
    ChildProcess run(probe, "");
    if (run.ExitCode() != 0u) return "<the probe did not finish>";
  }
  return test::ReadWholeFile(test::ReportOf(probe));
}

TEST(FirebirdClient, CopyBesideTheProgramIsTheOneReportedOn) {
  const std::string missing = ProbeBeside({});
  EXPECT_TRUE(missing.starts_with(kPrefix)) << missing;

  // The common mistake: the 64-bit client beside the 32-bit launcher.
  const std::string wrongArchitecture = ProbeBeside(fs::path(TAVRION_PE_FIXTURES) / "app64-no-version.exe");
  EXPECT_TRUE(wrongArchitecture.starts_with(kPrefix)) << wrongArchitecture;
  EXPECT_NE(wrongArchitecture, missing) << "the reason is the copy's, not that none was found";

  const std::string noEntryPoint = ProbeBeside(TAVRION_NOT_THE_FIREBIRD_CLIENT);
  EXPECT_TRUE(noEntryPoint.starts_with(kPrefix)) << noEntryPoint;
  EXPECT_NE(noEntryPoint.find("fb_get_master_interface"), std::string::npos) << noEntryPoint;
}

#ifdef TAVRION_FBCLIENT_DLL
// The real client beside the program loads and reaches the server on
// 127.0.0.1, which refuses the probe's login: the answer is the server's.
TEST(FirebirdClient, RealClientBesideTheProgramTalksToTheServer) {
  // No password for the probe to inherit, whoever runs the tests.
  ::SetEnvironmentVariableW(L"ISC_PASSWORD", nullptr);
  const std::string outcome = ProbeBeside(TAVRION_FBCLIENT_DLL);
  EXPECT_FALSE(outcome.starts_with(kPrefix)) << outcome;
  EXPECT_NE(outcome.find("Your user name and password are not defined"), std::string::npos) << outcome;
}
#endif

}  // namespace
}  // namespace tavrion::updatedb
