// The module's side: the toolkit's application object and the window.
#include "WindowModule.h"

#include <QApplication>
#include <QIcon>

#include "MessageBoxes.h"
#include "UfmLauncher.h"

namespace tavrion::app {
namespace {

// The toolkit's application object. It is given no command-line argument at
// all, so that neither the launcher nor the toolkit acts on one (-style,
// -platform, ...); the environment's platform choice still applies.
class LauncherApplication {
 public:
  explicit LauncherApplication(char* programName) : argv_{programName, nullptr}, application_(argc_, argv_) {
    QCoreApplication::setApplicationName(QStringLiteral("Tavrion"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/launcher/app-icon.png")));
  }

  int Exec() { return QApplication::exec(); }

 private:
  int argc_ = 1;
  char* argv_[2];
  QApplication application_;
};

}  // namespace

extern "C" int tavrion_window_run(WindowStart& start) {
  LauncherApplication application(start.programName);
  launcher::TfmLauncher fmLauncher(start.database, start.system, start.startToken, std::move(start.startupCheck),
                                   start.releases, start.journal);
  // Reached only where the hand-over could not end the launcher's own process.
  QObject::connect(&fmLauncher, &launcher::TfmLauncher::handedOver, qApp, &QCoreApplication::quit,
                   Qt::QueuedConnection);
  fmLauncher.show();
  return application.Exec();
}

extern "C" void tavrion_window_show_failure(char* programName, const char* message) {
  LauncherApplication application(programName);
  launcher::ShowFailureBox(nullptr, message);
}

extern "C" void tavrion_window_show_application_error(char* programName, const char* text) {
  LauncherApplication application(programName);
  launcher::ShowApplicationErrorBox(text);
}

}  // namespace tavrion::app
