// Starting the main program through the shell, observed by the started
// program itself.
#include <gtest/gtest.h>

#include "WindowsTestSupport.h"
#include "system.h"

namespace tavrion::sys {
namespace {

namespace fs = std::filesystem;
using test::CopyHelper;
using test::TempFolder;
using test::Utf8;

TEST(StartProgram, TheTokenIsTheOnlyArgumentAndTheFolderIsKept) {
  TempFolder folder;
  // Spaces and letters outside the ANSI code page in the path: the shell is given it whole.
  fs::create_directory(folder / "Quellix \xED\x95\x9C\xEA\xB8\x80");
  // The copied test helper gets an argument other than "sleep" or "kill-own-name", so it writes
  // "<own path>.report" and exits.
  const fs::path program = CopyHelper(folder / "Quellix \xED\x95\x9C\xEA\xB8\x80" / "Quellix.exe");

  StartProgram(program, "@TAVRION@");

  // The helper writes the report under ".partial" and renames it, so a report that appears here is
  // already complete.
  const auto report = test::WaitForFile(test::ReportOf(program));
  ASSERT_TRUE(report) << "the program did not start";
  auto values = test::ParseReport(*report);
  // The count includes argv0, the program's own path, so "2" means the token is the only extra
  // argument.
  EXPECT_EQ(values["argc"], "2") << *report;
  EXPECT_EQ(values["argv1"], "@TAVRION@");
  EXPECT_TRUE(fs::equivalent(test::Wide(values["argv0"]), program)) << values["argv0"];
  EXPECT_TRUE(values["commandline"].ends_with(" @TAVRION@")) << values["commandline"];
  EXPECT_TRUE(fs::equivalent(test::Wide(values["cwd"]), fs::current_path())) << "no working folder is given";
}

TEST(StartProgram, FailureNamesTheProgram) {
  TempFolder folder;
  test::WriteWholeFile(folder / "text.exe", "not a program");
  // The three cases are a missing file, a missing folder, and a file that exists but is no image.
  for (const fs::path& program :
       {folder / "missing.exe", folder / "no such folder" / "Quellix.exe", folder / "text.exe"}) {
    SCOPED_TRACE(Utf8(program));
    try {
      StartProgram(program, "@TAVRION@");
      // Reached only when StartProgram returned instead of throwing.
      ADD_FAILURE() << "started";
    } catch (const SystemError& error) {
      const std::string message = error.what();
      EXPECT_TRUE(message.starts_with("Cannot start \"" + Utf8(program) + "\": ")) << message;
      // Something must follow the prefix: the system's reason for the failure.
      EXPECT_GT(message.size(), ("Cannot start \"" + Utf8(program) + "\": ").size()) << "with the system's reason";
    }
  }
}

}  // namespace
}  // namespace tavrion::sys
