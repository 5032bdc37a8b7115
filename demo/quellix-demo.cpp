// A stand-in for the main program: shows its own version and the start token
// it was given, and records each start in quellix-started.log beside itself.
#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Appends "<ns since the epoch> version <V> token <token>" to quellix-started.log beside the
// running executable, falling back to argv[0]'s folder when /proc/self/exe cannot be read.
void RecordStart(const char* executable, const std::string& token) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) self = executable;
  std::ofstream(self.parent_path() / "quellix-started.log", std::ios::app)
      << nanoseconds << " version " << QUELLIX_DEMO_VERSION << " token " << token << '\n';
}

bool HasDisplay() {
  return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string token = argc > 1 ? argv[1] : "";
  // Recorded before any Qt start-up, so the time marks the process start.
  RecordStart(argv[0], token);
  const std::string text = std::string("Quellix ") + QUELLIX_DEMO_VERSION + "\nstart token: " +
                           (token.empty() ? "(none)" : token);
  // Without any display variable (even an empty one counts as set), the text goes to stdout and
  // the program ends.
  if (!HasDisplay()) {
    std::printf("%s\n", text.c_str());
    return 0;
  }

  // Qt sees only argv[0], so the token is never parsed as a Qt option.
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  QWidget window;
  // A window-mode exec timer must be given exactly this title.
  window.setWindowTitle(QStringLiteral("Quellix ") + QStringLiteral(QUELLIX_DEMO_VERSION));
  // The layout and label are parented to the window, which deletes them.
  auto* layout = new QVBoxLayout(&window);
  auto* label = new QLabel(QString::fromStdString(text), &window);
  QFont font = label->font();
  font.setPointSize(16);
  label->setFont(font);
  label->setAlignment(Qt::AlignCenter);
  layout->addWidget(label);
  window.resize(360, 160);
  window.show();
  return app.exec();
}
