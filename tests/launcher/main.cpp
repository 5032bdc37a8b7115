// The launcher tests run with a real application object on the offscreen
// platform, and with an embedded engine of their own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <filesystem>
#include <string>

namespace {

// The embedded engine keeps its lock tables in FIREBIRD_LOCK. A folder for
// this process alone keeps it apart from the server and from other test
// processes, none of which can then stall it by dying with a lock held.
class PrivateEngineLockFolder {
 public:
  PrivateEngineLockFolder() {
    if (std::getenv("FIREBIRD_LOCK")) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrion-launcher-lock-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    folder_ = pattern;
    setenv("FIREBIRD_LOCK", pattern.c_str(), 1);
  }
  ~PrivateEngineLockFolder() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  PrivateEngineLockFolder(const PrivateEngineLockFolder&) = delete;
  PrivateEngineLockFolder& operator=(const PrivateEngineLockFolder&) = delete;

 private:
  std::filesystem::path folder_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const PrivateEngineLockFolder engineLocks;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Tavrion"));
  return RUN_ALL_TESTS();
}
