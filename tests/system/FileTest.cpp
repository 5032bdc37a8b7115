// Writing files durably: exclusive creation, the system's reasons for failed
// writes, replacement and permissions.
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "system.h"

namespace tavrion::sys {
namespace {

namespace fs = std::filesystem;
using test::ReadWholeFile;
using test::TempFolder;
using test::WriteWholeFile;

std::span<const std::byte> AsBytes(const std::string& text) { return std::as_bytes(std::span(text)); }

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("stat " + path.string());
  return info.st_mode & 07777;
}

// Runs `body` in a child process (for settings that belong to the whole
// process: limits, umask, signal dispositions) and returns what it printed
// to the pipe, with its wait status.
std::pair<std::string, int> InChildProcess(const std::function<std::string()>& body) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    std::string answer;
    try {
      answer = body();
    } catch (const std::exception& error) {
      answer = std::string("unexpected: ") + error.what();
    }
    ssize_t ignored = ::write(pipeFds[1], answer.data(), answer.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string answer;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {answer, status};
}

TEST(OutputFile, WritesEverythingAcrossMovesAndCloses) {
  TempFolder folder;
  const fs::path path = folder / "staged";
  std::string large(3 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);

  auto created = OutputFile::CreateNew(path);
  OutputFile file = std::move(created);  // the moved-from object must not close the file
  file.Write(AsBytes("head:"));
  file.Write(AsBytes(large));
  file.Write({});
  file.Sync();
  EXPECT_EQ(file.BytesWritten(), 5 + large.size());
  EXPECT_EQ(file.Path(), path);
  file.Close();
  file.Close();  // a second close has nothing left to do
  EXPECT_EQ(ReadWholeFile(path), "head:" + large);
}

TEST(OutputFile, ExistingFileIsNeitherOpenedNorTouched) {
  TempFolder folder;
  const fs::path path = folder / "Quellix.exe";
  WriteWholeFile(path, "the user's program");
  try {
    OutputFile::CreateNew(path);
    ADD_FAILURE() << "created over an existing file";
  } catch (const SystemError& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot create file \"" + path.string() + "\". File exists");
  }
  EXPECT_EQ(ReadWholeFile(path), "the user's program");

  try {
    OutputFile::CreateNew(folder / "no-such-folder" / "file");
    ADD_FAILURE() << "created in a missing folder";
  } catch (const SystemError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot create file \"" + (folder / "no-such-folder" / "file").string() + "\". No such file or directory");
  }
}

TEST(OutputFile, FileSizeLimitFailsTheWriteWithTheSystemsReason) {
  TempFolder folder;
  for (const bool signalIgnored : {false, true}) {
    SCOPED_TRACE(signalIgnored ? "SIGXFSZ ignored" : "SIGXFSZ at its default, which would end the process");
    const fs::path path = folder / (signalIgnored ? "ignored" : "default");
    const auto [answer, status] = InChildProcess([&] {
      if (signalIgnored) ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{1000, 1000};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      auto file = OutputFile::CreateNew(path);
      try {
        file.Write(AsBytes(std::string(4000, 'x')));
        return std::string("written");
      } catch (const SystemError& error) {
        return std::string(error.what()) + "|" + std::to_string(file.BytesWritten());
      }
    });
    ASSERT_TRUE(WIFEXITED(status)) << "the writer ended by signal " << WTERMSIG(status);
    EXPECT_EQ(answer, "Cannot write file \"" + path.string() + "\". File too large|1000");
    EXPECT_EQ(fs::file_size(path), 1000u);
  }
}

TEST(ReplaceFile, MovesTheNewFileOverTheOldOne) {
  TempFolder folder;
  WriteWholeFile(folder / "new", "new");
  WriteWholeFile(folder / "target", "old");
  ReplaceFile(folder / "new", folder / "target");
  EXPECT_EQ(ReadWholeFile(folder / "target"), "new");
  EXPECT_FALSE(fs::exists(folder / "new"));

  try {
    ReplaceFile(folder / "new", folder / "target");
    ADD_FAILURE() << "replaced from a missing file";
  } catch (const SystemError& error) {
    EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos) << error.what();
  }
  EXPECT_EQ(ReadWholeFile(folder / "target"), "new");
}

TEST(SyncDirectory, SucceedsOnAFolderAndFailsOnAMissingOne) {
  TempFolder folder;
  EXPECT_NO_THROW(SyncDirectory(folder.Path()));
  EXPECT_THROW(SyncDirectory(folder / "missing"), SystemError);
}

TEST(Permissions, CopiedBitsAreTheModelsOwn) {
  TempFolder folder;
  WriteWholeFile(folder / "model", "");
  WriteWholeFile(folder / "file", "");
  for (const mode_t mode : {0600, 0755, 0640, 0704, 02750}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod((folder / "model").c_str(), mode), 0);
    CopyPermissions(folder / "model", folder / "file");
    EXPECT_EQ(ModeOf(folder / "file"), mode);
  }
  EXPECT_THROW(CopyPermissions(folder / "missing", folder / "file"), SystemError);
}

TEST(Permissions, ExecuteIsAddedWhereReadIsGrantedWithinTheUmask) {
  struct Case {
    mode_t mode, umask, expected;
  };
  const Case cases[] = {
      {0644, 022, 0755}, {0600, 022, 0700}, {0640, 027, 0750}, {0644, 077, 0744},
      {0444, 000, 0555}, {0200, 022, 0200}, {0604, 002, 0705}, {0755, 077, 0755},
  };
  TempFolder folder;
  const fs::path file = folder / "Quellix.exe";
  WriteWholeFile(file, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " umask " + std::to_string(c.umask));
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    const auto [answer, status] = InChildProcess([&] {
      ::umask(c.umask);
      MakeExecutable(file);
      return std::string("done");
    });
    EXPECT_EQ(answer, "done");
    EXPECT_EQ(ModeOf(file), c.expected);
  }
}


// On Linux the key is the C library's Unicode case mapping: every well-formed
// sequence is mapped, whatever its length; bytes that are not UTF-8 stay as
// they are and never swallow the characters after them.
TEST(FileNameKey, MapsEveryUtf8SequenceAndKeepsOtherBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string key;
  };
  const Case cases[] = {
      {"ascii and two-byte", "readme \xC3\xA9\xC3\xB1.txt", "README \xC3\x89\xC3\x91.TXT"},  // é ñ
      {"three-byte", "\xE1\xBA\xA1", "\xE1\xBA\xA0"},  // ạ
      {"four-byte", "\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},  // Deseret long I
      {"no simple uppercase", "\xC3\x9F\xEA\xB0\x80", "\xC3\x9F\xEA\xB0\x80"},  // ß, 가
      {"stray byte", "a\xFF" "b", "A\xFF" "B"},
      {"stray continuation", "a\x80" "b", "A\x80" "B"},
      {"overlong", "a\xC0\xAF" "b", "A\xC0\xAF" "B"},
      {"surrogate", "a\xED\xA0\x80" "b", "A\xED\xA0\x80" "B"},
      {"beyond U+10FFFF", "a\xF4\x90\x80\x80" "b", "A\xF4\x90\x80\x80" "B"},
      {"cut off before a letter", "a\xE2\x82" "b", "A\xE2\x82" "B"},
      {"cut off at the end", "a\xF0\x90\x90", "A\xF0\x90\x90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileNameKey(c.bytes), c.key);
  }
}

// The folder lock: one holder at a time, released when the holder goes, and
// never handed down to a program the holder starts.
TEST(FileLock, OneHolderAtATimeAndNotInheritedByStartedPrograms) {
  test::TempFolder folder;
  const fs::path lockFile = folder.Path() / "lock";
  const fs::path sleeper = test::CopyHelper(folder.Path() / test::UniqueName("tvr-lock"));
  test::WriteWholeFile(lockFile, "99999999999");  // a previous holder's id, longer than any real one
  {
    auto held = FileLock::TryAcquire(lockFile);
    ASSERT_TRUE(held);
    EXPECT_EQ(FileLock::HolderOf(lockFile), OwnProcessId());
    EXPECT_FALSE(FileLock::TryAcquire(lockFile)) << "a second holder";
    StartProgram(sleeper, "sleep");
  }
  EXPECT_TRUE(FileLock::TryAcquire(lockFile)) << "the started program kept the lock";
  KillProcessByName(sleeper.filename().string());

  // A holder that dies, however it dies, leaves the lock free.
  const auto [answer, status] = InChildProcess([&] {
    auto held = FileLock::TryAcquire(lockFile);
    if (held) ::raise(SIGKILL);
    return std::string("not held");
  });
  EXPECT_TRUE(WIFSIGNALED(status)) << answer;
  EXPECT_TRUE(FileLock::TryAcquire(lockFile));
}

// Whatever is planted under the lock's name (anyone who may write the program
// folder can plant it), the launcher never writes through it to another file
// and never cuts a file it did not make.
TEST(FileLock, WhatIsPlantedUnderTheLockNameIsNeverWrittenOver) {
  test::TempFolder folder;
  const fs::path lockFile = folder.Path() / "lock";
  const std::string userText(17000, 'u');
  const fs::path userFile = folder.Path() / "user-document";
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* refusal;  // part of the reason the lock cannot be taken; nullptr: it is taken
  };
  const Case cases[] = {
      {"a symbolic link to a user's file", [&] { fs::create_symlink(userFile, lockFile); },
       "It is a symbolic link, which the launcher does not follow."},
      {"a symbolic link to nothing yet", [&] { fs::create_symlink(folder.Path() / "made-through-the-link", lockFile); },
       "It is a symbolic link"},
      {"a folder", [&] { fs::create_directory(lockFile); }, "It is a folder, not a file."},
      {"a named pipe, which must not block the open", [&] { ASSERT_EQ(::mkfifo(lockFile.c_str(), 0666), 0); },
       "It is not a regular file."},
      {"a hard link to a user's file", [&] { fs::create_hard_link(userFile, lockFile); }, nullptr},
      {"a user's file moved there", [&] { fs::copy_file(userFile, lockFile); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteWholeFile(userFile, userText);
    c.plant();
    try {
      const auto held = FileLock::TryAcquire(lockFile);
      EXPECT_TRUE(held);
      EXPECT_EQ(c.refusal, nullptr) << "locked";
    } catch (const SystemError& error) {
      ASSERT_NE(c.refusal, nullptr) << error.what();
      EXPECT_NE(std::string(error.what()).find("Cannot lock the file \"" + lockFile.string() + "\"."),
                std::string::npos)
          << error.what();
      EXPECT_NE(error.Reason().find(c.refusal), std::string::npos) << error.what();
    }
    EXPECT_TRUE(test::ReadWholeFile(userFile) == userText) << "the user's file was written";
    if (fs::is_regular_file(fs::symlink_status(lockFile))) {
      EXPECT_TRUE(test::ReadWholeFile(lockFile) == userText) << "the planted file was written";
    }
    EXPECT_FALSE(fs::exists(folder.Path() / "made-through-the-link"));
    fs::remove(lockFile);
  }
}

// Runs `body` in a child process as a user other than the owner of the test's
// files: as root, the user nobody; otherwise this user, whom the files'
// permissions then shut out as well.
std::pair<std::string, int> AsAnotherUser(const std::function<std::string()>& body) {
  return InChildProcess([&] {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      return std::string("cannot become nobody");
    return body();
  });
}

// A folder the user may not write, or a lock file of another user's that the
// user may not open: the lock cannot be taken, and the reason is the one that
// stopped it, not the fallback's.
TEST(FileLock, ALockFileThatCannotBeOpenedSaysWhy) {
  test::TempFolder parent;
  const fs::path folder = parent.Path() / "program";
  fs::create_directory(folder);
  fs::permissions(parent.Path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  const auto reasonAsAnotherUser = [&] {
    return AsAnotherUser([&] {
      try {
        FileLock::TryAcquire(folder / "lock");
        return std::string("locked");
      } catch (const SystemError& error) {
        return error.Reason();
      }
    }).first;
  };
  EXPECT_EQ(reasonAsAnotherUser(), "Permission denied") << "no lock file, a folder the user cannot write";

  fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
  test::WriteWholeFile(folder / "lock", "1");
  fs::permissions(folder / "lock", fs::perms::none);
  fs::permissions(folder, fs::perms::owner_write, fs::perm_options::remove);
  EXPECT_EQ(reasonAsAnotherUser(), "Permission denied") << "a lock file the user may not open";
  fs::permissions(folder, fs::perms::owner_all);
}

}  // namespace
}  // namespace tavrion::sys
