// The server process dies in the middle of a download pass: the pass fails with
// the client library's message, the folder stays as it was, and once a server
// answers again a new pass completes. The test runs a Firebird server of its
// own, so that stopping it disturbs nothing else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "../download/DownloadTestSupport.h"
#include "Admin.h"
#include "DownloadPass.h"
#include "TestDatabase.h"
#include "UpdateDatabase.h"

// Start copies the process environment from here, less its FIREBIRD variables.
extern char** environ;

namespace tavrion::launcher {
namespace {

namespace fs = std::filesystem;
using test::FolderSnapshot;
using test::NullObserver;
using test::Snapshot;
using test::TempFolder;
using test::WriteWholeFile;

// Paths in a system Firebird 3.0 installation; the test skips itself when the server or the
// security database is not there.
constexpr char kServer[] = "/usr/sbin/firebird";
constexpr char kLibraryFolder[] = "/usr/lib/x86_64-linux-gnu/firebird/3.0";
constexpr char kConfigFolder[] = "/etc/firebird/3.0";
constexpr char kSecurityDatabase[] = "/var/lib/firebird/3.0/system/security3.fdb";

// Binding to port 0 lets the kernel pick an unused loopback port, which getsockname reads back
// before the probe socket is closed.
std::uint16_t FreePort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

// True when a TCP connect to the loopback port succeeds, that is, when something listens on it.
bool PortAnswers(std::uint16_t port) {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool answers = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return answers;
}

// A Firebird server in a root folder of its own: its own port, lock folder and
// copy of the security database (so SYSDBA's password is the system server's).
class PrivateServer {
 public:
  // port_ is chosen in the initialiser list, before the configuration is written, because the
  // appended firebird.conf lines need it.
  explicit PrivateServer(const fs::path& root) : root_(root), port_(FreePort()) {
    fs::create_directories(root_ / "lock");
    for (const char* conf : {"firebird.conf", "databases.conf", "fbintl.conf", "plugins.conf"})
      fs::copy_file(fs::path(kConfigFolder) / conf, root_ / conf);
    fs::copy_file(kSecurityDatabase, root_ / "security3.fdb");
    fs::create_directory_symlink(fs::path(kLibraryFolder) / "intl", root_ / "intl");
    fs::create_directory_symlink(fs::path(kLibraryFolder) / "plugins", root_ / "plugins");
    // Appends the chosen port, a loopback-only bind and the copied security database to the copied
    // firebird.conf, so this server uses neither the system server's port nor its security file.
    std::ofstream(root_ / "firebird.conf", std::ios::app)
        << "\nRemoteServicePort = " << port_ << "\nRemoteBindAddress = 127.0.0.1\nSecurityDatabase = "
        << (root_ / "security3.fdb").string() << "\n";
    // Once constructed, the server is running, unless an assertion in Start failed.
    Start();
  }
  ~PrivateServer() { Stop(); }

  // Spawns the server with FIREBIRD pointing at root_ and FIREBIRD_LOCK at its lock folder, then
  // waits until the port answers.
  void Start() {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
      if (!std::string_view(*entry).starts_with("FIREBIRD")) environment.emplace_back(*entry);
    environment.push_back("FIREBIRD=" + root_.string());
    environment.push_back("FIREBIRD_LOCK=" + (root_ / "lock").string());
    std::vector<char*> envp;
    // envp points into the strings in environment, which must stay alive until posix_spawn has
    // returned.
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(kServer), nullptr};
    // ASSERT_* in a void function returns only from Start, not from the test that called it.
    ASSERT_EQ(::posix_spawn(&pid_, kServer, nullptr, nullptr, argv, envp.data()), 0);
    // Polls at most 100 times, 50 ms apart, so the server gets about 5 s to start listening.
    for (int i = 0; i < 100 && !PortAnswers(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(PortAnswers(port_)) << "the private server does not answer";
  }

  // As a power cut or a crash would: no chance to say goodbye to the clients.
  void Stop() {
    // pid_ is -1 once stopped, so the destructor after an explicit Stop does nothing, and Start
    // can run again.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::uint16_t Port() const { return port_; }

 private:
  fs::path root_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// Stops the server once the pass has begun on the second file.
struct StopServerAtSecondFile : NullObserver {
  PrivateServer& server;
  explicit StopServerAtSecondFile(PrivateServer& s) : server(s) {}
  // Row 1 is the second file. The kill comes as that file begins downloading, after the first file
  // has been fetched.
  void RowStateChanged(int row, UpdateFileState state) override {
    if (row == 1 && state == UpdateFileState::Downloading) server.Stop();
  }
};

TEST(ServerStop, ThePassFailsCleanlyAndASecondPassCompletesOnceTheServerIsBack) {
  // The private server copies the system installation, so without one there is nothing to run.
  if (::access(kServer, X_OK) != 0 || ::access(kSecurityDatabase, R_OK) != 0)
    GTEST_SKIP() << "no Firebird server installation to copy";
  TempFolder root("tavrion-private-server");
  PrivateServer server(root.Path() / "server");

  // The test database settings are pointed at the private server's port and at a database file
  // under the temporary root.
  updatedb::DatabaseSettings settings = test::TestDatabase::ServerSettings();
  settings.port = server.Port();
  settings.path = (root.Path() / "updates.fdb").string();
  admin::InitDatabase(settings);
  admin::PublishRequest request{2, "5.0.0.0", "notes", {}};
  // Each file is 1 MiB of its name's first letter ('f', 's', 't'), which is what the final
  // snapshot expects.
  for (const char* name : {"first.bin", "second.bin", "third.bin"})
    request.files.push_back({name, {}, std::string(1 << 20, name[0])});
  const auto versionId = admin::Publish(settings, request, {});

  const fs::path folder = root.Path() / "program";
  fs::create_directory(folder);
  // An existing first.bin with other content lets the snapshot show whether the failed pass left
  // the fetched first file in the folder.
  WriteWholeFile(folder / "first.bin", "old first");
  const FolderSnapshot before = Snapshot(folder);
  {
    // The connection lives only in this block, so it is gone before the server is started again.
    updatedb::UpdateDatabase database(settings);
    const auto rows = database.ListFiles(versionId);
    StopServerAtSecondFile observer(server);
    try {
      DownloadPass(database, folder).Run(rows, observer);
      // This line is reached only if Run returned normally despite the killed server.
      ADD_FAILURE() << "the pass did not notice the server stopping";
    } catch (const std::exception& error) {
      // The client library's message for the lost server must mention "connection".
      EXPECT_NE(std::string(error.what()).find("connection"), std::string::npos) << error.what();
    }
  }
  // The first file had already been fetched, yet the folder matches its state from before the
  // pass.
  EXPECT_EQ(Snapshot(folder), before);

  // The same root and port are used again, so the unchanged settings reach the new process.
  server.Start();
  // A new connection is opened, because the earlier one went to the killed process.
  updatedb::UpdateDatabase database(settings);
  NullObserver observer;
  DownloadPass(database, folder).Run(database.ListFiles(versionId), observer);
  EXPECT_EQ(Snapshot(folder), (FolderSnapshot{{"first.bin", std::string(1 << 20, 'f')},
                                              {"second.bin", std::string(1 << 20, 's')},
                                              {"third.bin", std::string(1 << 20, 't')}}));
}

}  // namespace
}  // namespace tavrion::launcher
