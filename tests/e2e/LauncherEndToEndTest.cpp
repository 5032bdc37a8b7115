// The real `tavrion` binary, copied with its tavrion.ini into a folder of its
// own under a unique name (its hand-over ends every process of that name),
// against the local Firebird server, with a real main program beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "../faults/CuttingProxy.h"
#include "MainProgramFixture.h"
#include "ReleaseCrypto.h"
#include "ReleaseKeys.h"
#include "Status.h"
#include "TestDatabase.h"
#include "system.h"

namespace tavrion::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kStartToken = "@TAVRION@";

bool ProgramExists(const std::string& name) {
  return RunAndWait({"sh", "-c", "command -v " + name + " >/dev/null"}) == 0;
}

// What a command printed on its standard output, and whether it succeeded.
std::optional<std::string> OutputOf(const std::string& command) {
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  if (pclose(pipe) != 0) return std::nullopt;
  return output;
}

// An X server of the test's own on a free display, stopped with the test.
class PrivateXServer {
 public:
  PrivateXServer() {
    int displayPipe[2];
    if (pipe(displayPipe) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, displayPipe[1], 3);
    const std::vector<std::string> arguments{"Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten",
                                             "tcp"};
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int failed = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(displayPipe[1]);
    if (failed != 0) {
      pid_ = 0;
      close(displayPipe[0]);
      return;
    }
    std::string number;
    char c = 0;
    while (read(displayPipe[0], &c, 1) == 1 && c != '\n') number += c;
    close(displayPipe[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~PrivateXServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  // Empty when the server could not start.
  const std::string& Display() const { return display_; }

  // The id of the first visible window whose name matches `namePattern`,
  // waiting up to `patience` for it to be mapped.
  std::optional<std::string> WaitForWindow(const std::string& namePattern, int patienceSeconds = 20) const {
    const auto id = OutputOf("DISPLAY=" + display_ + " timeout " + std::to_string(patienceSeconds) +
                             " xdotool search --sync --onlyvisible --name '" + namePattern + "' 2>/dev/null");
    if (!id || id->empty()) return std::nullopt;
    return id->substr(0, id->find('\n'));
  }

  // Presses Enter in the window, as a user closing a message box would.
  bool PressEnterIn(const std::string& window) const {
    return OutputOf("DISPLAY=" + display_ + " xdotool windowfocus --sync " + window + " key Return").has_value();
  }

 private:
  pid_t pid_ = 0;
  std::string display_;
};

// One run of the launcher copy, ended by the test if it outlives it.
class LauncherProcess {
 public:
  LauncherProcess(const fs::path& launcher, const std::map<std::string, std::string>& environment,
                  const fs::path& errorOutput) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      const auto equals = text.find('=');
      if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [key, value] : environment) merged[key] = value;
    std::vector<std::string> entries;
    for (const auto& [key, value] : merged) entries.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Command-line arguments that the launcher must not act on.
    const std::string program = launcher.string();
    std::string style = "-style", windows = "windows", platform = "-platform", minimal = "minimal";
    char* argv[] = {const_cast<char*>(program.c_str()), style.data(), windows.data(), platform.data(),
                    minimal.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~LauncherProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  LauncherProcess(const LauncherProcess&) = delete;
  LauncherProcess& operator=(const LauncherProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // The wait status once the launcher has ended, nothing while it still runs.
  std::optional<int> WaitForEnd(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!status_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
      } else if (std::chrono::steady_clock::now() >= deadline) {
        break;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return status_;
  }

 private:
  pid_t pid_ = 0;
  std::optional<int> status_;
};

// The launcher's own end: its hand-over terminates it like every other
// process of its name, so it ends killed, or with 0 where it ends normally.
bool EndedByHandOver(int status) {
  return (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A TCP port on 127.0.0.1 on which nothing listens.
int UnusedPort() {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  return ntohs(address.sin_port);
}

class LauncherEndToEndTest : public ::testing::Test {
 protected:
  LauncherEndToEndTest() {
    fs::copy_file(TAVRION_LAUNCHER, launcher_);
    fs::permissions(launcher_, fs::perms::owner_all, fs::perm_options::add);
  }

  fs::path MainProgram() const { return folder_.Path() / "Quellix.exe"; }
  // A main program, and settings naming a server port on which nothing listens.
  void PlaceAgainstUnreachableServer() {
    WriteWholeFile(folder_.Path() / "tavrion.ini", "[database]\nserver = 127.0.0.1\nport = " +
                                                        std::to_string(UnusedPort()) +
                                                        "\npath = /nowhere/updates.fdb\nuser = SYSDBA\npassword = x\n");
    PlaceMainProgram("1.0.0.0");
  }
  // An update offer in this folder: version 1.1.10.0 published, 1.1.9.0 here.
  void PlaceUpdateOffer(TestDatabase& db) {
    db.Publish(1, "1.1.10.0", "notes", {});
    db.WriteIni(folder_.Path(), kStartToken);
    PlaceMainProgram("1.1.9.0");
  }
  void PlaceMainProgram(const std::string& version) {
    PlaceFakeMainProgram(TAVRION_FAKE_MAIN_PROGRAM, MainProgram(), version);
  }
  std::unique_ptr<LauncherProcess> StartLauncher(const std::map<std::string, std::string>& environment) {
    return StartLauncherIn(launcher_, environment);
  }
  std::unique_ptr<LauncherProcess> StartLauncherIn(const fs::path& launcher,
                                                   std::map<std::string, std::string> environment) {
    // The launchers' logs go into the test's folder, not the user's.
    environment.emplace("XDG_STATE_HOME", stateFolder_.string());
    auto process = std::make_unique<LauncherProcess>(launcher, environment, launcher.parent_path() / "stderr.txt");
    EXPECT_TRUE(process->Started());
    return process;
  }

  // The launcher started against an X display that does not exist, where the
  // toolkit could not even start, hands over to the main program and ends.
  void ExpectHandOverWithoutAnyWindow() {
    auto launcher =
        StartLauncher({{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":" + std::to_string(60000 + getpid() % 5000)}});
    const auto status = launcher->WaitForEnd(30s);
    ASSERT_TRUE(status) << "the launcher did not end";
    EXPECT_TRUE(EndedByHandOver(*status)) << "wait status " << *status;
    EXPECT_EQ(RecordedArguments(MainProgram()), std::vector<std::string>{kStartToken});
    EXPECT_EQ(ReadWholeFile(errorOutput_), "") << "the launcher reported something";
  }

  // The launcher's log of this folder ("" where there is none).
  std::string Log() const {
    const fs::path logs = stateFolder_ / "tavrion";
    if (!fs::is_directory(logs)) return "";
    std::string all;
    for (const auto& entry : fs::directory_iterator(logs)) all += ReadWholeFile(entry.path());
    return all;
  }

  TempFolder folder_{"tavrion-e2e"};
  TempFolder state_{"tavrion-e2e-state"};
  const fs::path stateFolder_ = state_.Path();
  const fs::path launcher_ = folder_.Path() / UniqueName("tvr-e2e");
  const fs::path errorOutput_ = folder_.Path() / "stderr.txt";
};

// The common start: the main program is up to date. The launcher starts it
// with the start token and ends without building any window: it runs against
// an X display that does not exist, where the toolkit could not even start.
TEST_F(LauncherEndToEndTest, UpToDateMainProgramIsStartedWithoutAnyWindow) {
  TestDatabase db(TestDatabase::Where::Server);
  db.Publish(1, "1.1.9.0", "notes", {});
  db.WriteIni(folder_.Path(), kStartToken);
  PlaceMainProgram("1.1.9.0");
  ExpectHandOverWithoutAnyWindow();
}

// The common start logs its check and its end, and reports the hand-over
// after the main program has started; each can be turned off, and a
// database without the report's procedure only costs a line in the log.
TEST_F(LauncherEndToEndTest, TheHandOverIsLoggedAndReported) {
  struct Case {
    const char* name;
    const char* launcherSettings;
    bool dropProcedure;
    bool logged;
    const char* reportLine;  // in the log; "" for none
    bool reported;
  };
  const Case cases[] = {
      {"both on", "", false, true, "", true},
      {"log off", "log = no\n", false, false, "", true},
      {"report off", "report = no\n", false, true, "", false},
      {"no procedure", "", true, true, "event=report taken=no", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(stateFolder_ / "tavrion");
    fs::remove(MainProgram().string() + ".args");
    TestDatabase db(TestDatabase::Where::Server);
    db.Publish(1, "1.1.9.0", "notes", {});
    if (c.dropProcedure) db.Execute("DROP PROCEDURE NEW_LAUNCHER_REPORT");
    db.WriteIni(folder_.Path(), kStartToken);
    std::ofstream(folder_.Path() / "tavrion.ini", std::ios::app) << "[launcher]\n" << c.launcherSettings;
    PlaceMainProgram("1.1.9.0");
    ExpectHandOverWithoutAnyWindow();

    const std::string log = Log();
    EXPECT_EQ(log.find("password"), std::string::npos) << log;
    if (c.logged) {
      EXPECT_NE(log.find("event=check decision=hand-over local=\"1.1.9.0\" server=\"1.1.9.0\""), std::string::npos)
          << log;
      EXPECT_NE(log.find("event=end outcome=handed-over before=\"1.1.9.0\" after=\"1.1.9.0\""), std::string::npos)
          << log;
      EXPECT_NE(log.find("folder=\"" + folder_.Path().string() + "\""), std::string::npos) << log;
      EXPECT_EQ(std::string(c.reportLine).empty(), log.find("event=report") == std::string::npos) << log;
      if (*c.reportLine) {
        EXPECT_NE(log.find(c.reportLine), std::string::npos) << log;
      }
    } else {
      EXPECT_EQ(log, "");
    }
    const auto reports = admin::ReadDesktopReports(db.Settings(), std::nullopt);
    ASSERT_EQ(reports.size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    EXPECT_EQ(reports[0].hostName, sys::HostName());
    EXPECT_EQ(reports[0].folder, folder_.Path().string());
    EXPECT_EQ(reports[0].outcome, "handed-over");
    EXPECT_EQ(reports[0].versionSet, 1);
    EXPECT_EQ(reports[0].versionBefore, "1.1.9.0");
    EXPECT_EQ(reports[0].version, "1.1.9.0");
    EXPECT_EQ(reports[0].message, "");
  }
}

// tavrion.ini for `db` with a release key of a publisher who signed nothing there.
void WriteIniWithReleaseKey(const TestDatabase& db, const fs::path& folder) {
  db.WriteIni(folder, kStartToken);
  std::ofstream(folder / "tavrion.ini", std::ios::app)
      << "release_keys = " << release::PublicKeyText(sys::SigningKey::Generate().PublicPoint()) << "\n";
}

// With release keys the common start still reads no signature: the hand-over
// works against a database whose signature procedure is gone.
TEST_F(LauncherEndToEndTest, WithReleaseKeysTheHandOverReadsNoSignature) {
  TestDatabase db(TestDatabase::Where::Server);
  db.Publish(1, "1.1.9.0", "notes", {});
  db.Execute("DROP PROCEDURE NEW_UPDATE_SIGNATURE_SEL");
  WriteIniWithReleaseKey(db, folder_.Path());
  PlaceMainProgram("1.1.9.0");
  ExpectHandOverWithoutAnyWindow();
}

// An unsigned update while release keys are set is reported in the failure
// box, then the window stays on its start page; nothing is started.
TEST_F(LauncherEndToEndTest, WithReleaseKeysAnUnsignedUpdateIsReportedAndNotOffered) {
  if (!ProgramExists("Xvfb") || !ProgramExists("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool";
  const PrivateXServer x;
  ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
  TestDatabase db(TestDatabase::Where::Server);
  db.Publish(1, "1.1.10.0", "notes", {{"Quellix.exe", "unsigned"}});
  WriteIniWithReleaseKey(db, folder_.Path());
  PlaceMainProgram("1.1.9.0");

  auto launcher = StartLauncher({{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", x.Display()}});
  const auto box = x.WaitForWindow("^Tavrion$");
  ASSERT_TRUE(box) << "no failure box";
  EXPECT_TRUE(x.PressEnterIn(*box));
  EXPECT_TRUE(x.WaitForWindow("^타브리온 실행프로그램$")) << "no launcher window was mapped";
  EXPECT_FALSE(launcher->WaitForEnd(0ms)) << "the launcher ended";
  EXPECT_FALSE(RecordedArguments(MainProgram(), 0ms)) << "the main program was started";
}

struct WindowCase {
  const char* name;
  std::optional<std::string> localVersion;  // none: no main program in the folder
  int publishedSet;
  const char* publishedVersion;
};

void PrintTo(const WindowCase& offer, std::ostream* out) { *out << offer.name; }

class LauncherWindowEndToEndTest : public LauncherEndToEndTest, public ::testing::WithParamInterface<WindowCase> {};

// An offer shows the window on the screen and starts nothing.
TEST_P(LauncherWindowEndToEndTest, OfferShowsTheWindow) {
  if (!ProgramExists("Xvfb") || !ProgramExists("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool";
  const PrivateXServer x;
  ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
  TestDatabase db(TestDatabase::Where::Server);
  db.Publish(GetParam().publishedSet, GetParam().publishedVersion, "notes", {});
  db.WriteIni(folder_.Path(), kStartToken);
  if (GetParam().localVersion) PlaceMainProgram(*GetParam().localVersion);

  auto launcher = StartLauncher({{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", x.Display()}});
  EXPECT_TRUE(x.WaitForWindow("^타브리온 실행프로그램$")) << "no launcher window was mapped";
  EXPECT_FALSE(launcher->WaitForEnd(0ms)) << "the launcher ended";
  EXPECT_FALSE(RecordedArguments(MainProgram(), 0ms)) << "the main program was started";
}

INSTANTIATE_TEST_SUITE_P(Offers, LauncherWindowEndToEndTest,
                         ::testing::Values(WindowCase{"Update", "1.1.9.0", 1, "1.1.10.0"},
                                           WindowCase{"Installation", std::nullopt, 2, "1.0.0.0"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that cannot be reached: the last-resort box, and exit code 1 once it is closed.
TEST_F(LauncherEndToEndTest, UnreachableServerEndsInTheApplicationErrorBox) {
  if (!ProgramExists("Xvfb") || !ProgramExists("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool";
  const PrivateXServer x;
  ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
  PlaceAgainstUnreachableServer();

  auto launcher = StartLauncher({{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", x.Display()}});
  const auto box = x.WaitForWindow("^Application Error$");
  ASSERT_TRUE(box) << "no Application Error box";
  EXPECT_FALSE(launcher->WaitForEnd(0ms)) << "the launcher ended before the box was closed";
  EXPECT_TRUE(x.PressEnterIn(*box));
  const auto status = launcher->WaitForEnd(20s);
  ASSERT_TRUE(status) << "the launcher did not end after the box was closed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
  EXPECT_FALSE(RecordedArguments(MainProgram(), 0ms)) << "the main program was started";
  // The log keeps what the box said and what lay behind it.
  const std::string log = Log();
  EXPECT_NE(log.find("event=failure shown=\"Unable to complete network request to host \\\"127.0.0.1\\\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("detail=\"tavrion::updatedb::fb::CallError: "), std::string::npos) << log;
  EXPECT_NE(log.find("event=end outcome=failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("password"), std::string::npos) << log;
}

// A second launcher started in a folder whose launcher is busy touches
// nothing there (it would otherwise recover the first one's apply in the middle
// of it) and says that another launcher is at work.
TEST_F(LauncherEndToEndTest, SecondLauncherInTheSameFolderLeavesItAlone) {
  if (!ProgramExists("Xvfb") || !ProgramExists("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool";
  const PrivateXServer x;
  ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
  TestDatabase db(TestDatabase::Where::Server);
  PlaceUpdateOffer(db);
  auto first = StartLauncher({{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", x.Display()}});
  ASSERT_TRUE(x.WaitForWindow("^타브리온 실행프로그램$")) << "the first launcher shows no window";

  // What the first launcher's apply has in the folder at some moment.
  WriteWholeFile(folder_.Path() / ".tavrion-update.journal",
                 "tavrion-update 1\nstate apply\nentry 1 .tavrion-9-0.new .tavrion-9-0.old Quellix.exe\n");
  WriteWholeFile(folder_.Path() / ".tavrion-9-0.new", "being applied");
  const auto before = ReadWholeFile(MainProgram());

  auto second = StartLauncher({{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", x.Display()}});
  const auto box = x.WaitForWindow("^Tavrion$");
  ASSERT_TRUE(box) << "the second launcher said nothing";
  EXPECT_EQ(ReadWholeFile(folder_.Path() / ".tavrion-9-0.new"), "being applied");
  EXPECT_TRUE(fs::exists(folder_.Path() / ".tavrion-update.journal"));
  EXPECT_EQ(ReadWholeFile(MainProgram()), before);
  EXPECT_TRUE(x.PressEnterIn(*box));
  const auto status = second->WaitForEnd(20s);
  ASSERT_TRUE(status) << "the second launcher did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
  EXPECT_FALSE(first->WaitForEnd(0ms)) << "the first launcher ended";
  // Before it read its settings, the second launcher still logs why it stopped.
  const std::string log = Log();
  EXPECT_NE(log.find("event=failure shown="), std::string::npos) << log;
  EXPECT_NE(log.find("event=end outcome=failed"), std::string::npos) << log;
}

// The hand-over ends the launcher's own process only: a launcher of the same
// name in another program folder goes on.
TEST_F(LauncherEndToEndTest, HandOverLeavesLaunchersOfOtherFoldersRunning) {
  if (!ProgramExists("Xvfb") || !ProgramExists("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool";
  const PrivateXServer x;
  ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
  TestDatabase db(TestDatabase::Where::Server);
  db.Publish(1, "1.1.10.0", "notes", {});
  TempFolder other{"tavrion-e2e-other"};
  const fs::path otherLauncher = other.Path() / launcher_.filename();
  fs::copy_file(launcher_, otherLauncher);
  db.WriteIni(other.Path(), kStartToken);
  PlaceFakeMainProgram(TAVRION_FAKE_MAIN_PROGRAM, other.Path() / "Quellix.exe", "1.1.9.0");
  auto offering = StartLauncherIn(otherLauncher, {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", x.Display()}});
  ASSERT_TRUE(x.WaitForWindow("^타브리온 실행프로그램$")) << "the other folder's launcher shows no window";

  db.WriteIni(folder_.Path(), kStartToken);
  PlaceMainProgram("1.1.10.0");
  auto handingOver = StartLauncher({{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", x.Display()}});
  const auto status = handingOver->WaitForEnd(30s);
  ASSERT_TRUE(status) << "the launcher did not end";
  EXPECT_TRUE(EndedByHandOver(*status)) << "wait status " << *status;
  EXPECT_EQ(RecordedArguments(MainProgram()), std::vector<std::string>{kStartToken});
  EXPECT_FALSE(offering->WaitForEnd(500ms)) << "the hand-over ended the other folder's launcher";
}

// A lock file that cannot be locked (here a folder planted under its name):
// an update offer ends in the "Tavrion" box, and no offer window opens, so a
// second launcher never offers beside a first; the program is not started.
TEST_F(LauncherEndToEndTest, WithoutTheFolderLockAnOfferEndsInTheFailureBox) {
  if (!ProgramExists("Xvfb") || !ProgramExists("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool";
  const PrivateXServer x;
  ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
  TestDatabase db(TestDatabase::Where::Server);
  PlaceUpdateOffer(db);
  fs::create_directory(folder_.Path() / ".tavrion-folder.lock");

  auto launcher = StartLauncher({{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", x.Display()}});
  const auto box = x.WaitForWindow("^Tavrion$");
  ASSERT_TRUE(box) << "no failure box";
  EXPECT_FALSE(x.WaitForWindow("^타브리온 실행프로그램$", 1)) << "an offer window was mapped";
  EXPECT_TRUE(x.PressEnterIn(*box));
  const auto status = launcher->WaitForEnd(20s);
  ASSERT_TRUE(status) << "the launcher did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
  EXPECT_FALSE(RecordedArguments(MainProgram(), 0ms)) << "the main program was started";
  EXPECT_TRUE(fs::is_directory(folder_.Path() / ".tavrion-folder.lock"));
}

// The hand-over writes nothing: it goes on without the folder's lock.
TEST_F(LauncherEndToEndTest, WithoutTheFolderLockAnUpToDateProgramIsStillStarted) {
  TestDatabase db(TestDatabase::Where::Server);
  db.Publish(1, "1.1.9.0", "notes", {});
  db.WriteIni(folder_.Path(), kStartToken);
  PlaceMainProgram("1.1.9.0");
  fs::create_directory(folder_.Path() / ".tavrion-folder.lock");
  ExpectHandOverWithoutAnyWindow();
}

// Starts a copy of the fake main program that stays running, once it has recorded its start.
pid_t StartStayingMainProgram(const fs::path& program) {
  const std::string path = program.string();
  std::string stay = "--stay";
  char* const argv[] = {const_cast<char*>(path.c_str()), stay.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ) != 0) return 0;
  if (!RecordedArguments(program)) ADD_FAILURE() << program << " did not start";
  fs::remove(path + ".args");  // a later start records afresh
  return child;
}

// The start-up check ends this folder's running main program, which the
// hand-over starts again, and leaves alone a main program of the same name
// started from another folder (a test installation beside this one).
TEST_F(LauncherEndToEndTest, TheStartUpCheckEndsOnlyThisFoldersMainProgram) {
  TestDatabase db(TestDatabase::Where::Server);
  db.Publish(1, "1.1.9.0", "notes", {});
  db.WriteIni(folder_.Path(), kStartToken);
  PlaceMainProgram("1.1.9.0");
  const TempFolder other("tavrion-e2e-other");
  PlaceFakeMainProgram(TAVRION_FAKE_MAIN_PROGRAM, other.Path() / "Quellix.exe", "1.1.9.0");
  const pid_t running = StartStayingMainProgram(MainProgram());
  const pid_t elsewhere = StartStayingMainProgram(other.Path() / "Quellix.exe");
  ASSERT_GT(running, 0);
  ASSERT_GT(elsewhere, 0);

  ExpectHandOverWithoutAnyWindow();
  int status = 0;
  EXPECT_EQ(waitpid(running, &status, 0), running);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
  EXPECT_EQ(waitpid(elsewhere, &status, WNOHANG), 0) << "the other folder's main program was ended";
  kill(elsewhere, SIGKILL);
  waitpid(elsewhere, &status, 0);
}

// A launcher asked to end while it reports a failed attach ends.
TEST_F(LauncherEndToEndTest, TerminationEndsALauncherReportingAFailedAttach) {
  if (!ProgramExists("Xvfb") || !ProgramExists("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool";
  const PrivateXServer x;
  ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
  PlaceAgainstUnreachableServer();
  auto launcher = StartLauncher({{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", x.Display()}});
  ASSERT_TRUE(x.WaitForWindow("^Application Error$")) << "no Application Error box";
  kill(launcher->Pid(), SIGTERM);
  const auto status = launcher->WaitForEnd(10s);
  ASSERT_TRUE(status) << "SIGTERM did not end the launcher";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
}

// A server that answers the connection's first packet and then keeps silent
// holds the client library's login for minutes: the launcher gives up after
// its connect timeout as for any failed attach, and a request to end it ends
// it while it waits.
TEST_F(LauncherEndToEndTest, ALoginTheServerLeavesHangingEndsAfterTheConnectTimeout) {
  if (!ProgramExists("Xvfb") || !ProgramExists("xdotool")) GTEST_SKIP() << "needs Xvfb and xdotool";
  const PrivateXServer x;
  ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
  TestDatabase db(TestDatabase::Where::Server);
  CuttingProxy proxy;
  proxy.SetNewConnections(CuttingProxy::NewConnections::SilentAfterFirstAnswer);
  const updatedb::DatabaseSettings server = TestDatabase::ServerSettings();
  WriteWholeFile(folder_.Path() / "tavrion.ini", "[database]\nserver = 127.0.0.1\nport = " +
                                                      std::to_string(proxy.Port()) + "\npath = " + db.Settings().path +
                                                      "\nuser = SYSDBA\npassword = \"" + server.password.value_or("") +
                                                      "\"\nconnect_timeout = 2\n");
  PlaceMainProgram("1.0.0.0");
  const std::map<std::string, std::string> environment{{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", x.Display()}};

  auto asked = StartLauncher(environment);
  std::this_thread::sleep_for(1s);  // well inside the login
  kill(asked->Pid(), SIGTERM);
  const auto askedStatus = asked->WaitForEnd(5s);
  ASSERT_TRUE(askedStatus) << "SIGTERM did not end a launcher waiting for its login";
  EXPECT_TRUE(WIFSIGNALED(*askedStatus) && WTERMSIG(*askedStatus) == SIGTERM) << "wait status " << *askedStatus;

  auto waiting = StartLauncher(environment);
  const auto box = x.WaitForWindow("^Application Error$", 15);
  ASSERT_TRUE(box) << "no Application Error box within 15 s";
  EXPECT_TRUE(x.PressEnterIn(*box));
  const auto status = waiting->WaitForEnd(10s);
  ASSERT_TRUE(status) << "the launcher did not end after the box was closed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
  EXPECT_FALSE(RecordedArguments(MainProgram(), 0ms)) << "the main program was started";
}

}  // namespace
}  // namespace tavrion::test
