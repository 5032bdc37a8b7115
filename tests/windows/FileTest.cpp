// Writing and replacing files on Windows, where an open file may refuse to be
// replaced and a closed handle's value means the process itself.
#include <gtest/gtest.h>

#include "WindowsTestSupport.h"
#include "system.h"

namespace tavrion::sys {
namespace {

namespace fs = std::filesystem;
using test::ReadWholeFile;
using test::TempFolder;
using test::Utf8;
using test::WriteWholeFile;

std::span<const std::byte> AsBytes(const std::string& text) { return std::as_bytes(std::span(text)); }

TEST(OutputFile, WritesCreatesExclusivelyAndRefusesWritesOnceClosed) {
  TempFolder folder;
  const fs::path path = folder / "\xED\x95\x9C\xEA\xB8\x80.staged";
  std::string large(3 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);

  OutputFile file = OutputFile::CreateNew(path);
  file.Write(AsBytes("head:"));
  file.Write(AsBytes(large));
  file.Sync();
  EXPECT_EQ(file.BytesWritten(), 5 + large.size());
  file.Close();
  file.Close();  // nothing left to close
  EXPECT_EQ(ReadWholeFile(path), "head:" + large);
  EXPECT_THROW(file.Write(AsBytes("more")), SystemError);
  EXPECT_THROW(file.Sync(), SystemError);

  try {
    OutputFile::CreateNew(path);
    ADD_FAILURE() << "opened an existing file";
  } catch (const SystemError& error) {
    EXPECT_NE(std::string(error.what()).find(Utf8(path)), std::string::npos) << error.what();
  }
  EXPECT_EQ(ReadWholeFile(path), "head:" + large);
}

TEST(ReplaceFile, MovesTheNewFileOverTheOldOneOrLeavesBothAsTheyWere) {
  TempFolder folder;
  WriteWholeFile(folder / "new", "new");
  WriteWholeFile(folder / "target", "old");
  ReplaceFile(folder / "new", folder / "target");
  EXPECT_EQ(ReadWholeFile(folder / "target"), "new");
  EXPECT_FALSE(fs::exists(folder / "new"));

  // A target that another program holds open without delete sharing, as a
  // running program holds its image.
  WriteWholeFile(folder / "newer", "newer");
  const fs::path target = folder / "target";
  const HANDLE held = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  try {
    ReplaceFile(folder / "newer", target);
    ADD_FAILURE() << "replaced a file held open";
  } catch (const SystemError& error) {
    EXPECT_NE(std::string(error.what()).find(Utf8(target)), std::string::npos) << error.what();
  }
  ::CloseHandle(held);
  EXPECT_EQ(ReadWholeFile(target), "new");
  EXPECT_EQ(ReadWholeFile(folder / "newer"), "newer");
}

// The folder lock through LockFileEx: one holder, whose id stays readable.
TEST(FileLock, OneHolderAtATimeWhoseIdCanBeRead) {
  TempFolder folder;
  const fs::path lockFile = folder / ".tavrion-folder.lock";
  {
    auto held = FileLock::TryAcquire(lockFile);
    ASSERT_TRUE(held);
    EXPECT_EQ(FileLock::HolderOf(lockFile), OwnProcessId());
    EXPECT_FALSE(FileLock::TryAcquire(lockFile));
  }
  EXPECT_TRUE(FileLock::TryAcquire(lockFile));
  EXPECT_FALSE(BringWindowToFront(OwnProcessId())) << "a test program has no window";
}

// What is planted under the lock's name is never written over: a folder
// cannot be locked, and a user's file moved there keeps its content.
TEST(FileLock, WhatIsPlantedUnderTheLockNameIsNeverWrittenOver) {
  TempFolder folder;
  const fs::path lockFile = folder / ".tavrion-folder.lock";
  fs::create_directory(lockFile);
  try {
    FileLock::TryAcquire(lockFile);
    ADD_FAILURE() << "a folder was locked";
  } catch (const SystemError& error) {
    EXPECT_EQ(error.Reason(), "It is a folder, not a file.") << error.what();
  }
  fs::remove(lockFile);
  const std::string userText(17000, 'u');
  test::WriteWholeFile(lockFile, userText);
  EXPECT_TRUE(FileLock::TryAcquire(lockFile));
  EXPECT_TRUE(ReadWholeFile(lockFile) == userText) << "the planted file was written";
}

// Windows opens one file for names that differ in case, over all of Unicode.
TEST(FileNameKey, NamesWindowsTakesForOneFileHaveOneKey) {
  EXPECT_EQ(FileNameKey("Readme.txt"), FileNameKey("README.TXT"));
  EXPECT_EQ(FileNameKey("\xC3\x89.txt"), FileNameKey("\xC3\xA9.txt"));  // É, é
  EXPECT_EQ(FileNameKey("\xCE\xA9.txt"), FileNameKey("\xCF\x89.txt"));  // Ω, ω
  EXPECT_NE(FileNameKey("a.txt"), FileNameKey("b.txt"));
}

}  // namespace
}  // namespace tavrion::sys
