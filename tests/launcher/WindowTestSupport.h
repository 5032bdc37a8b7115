// What the window tests share: the operating-system layer with only the
// process-ending parts replaced, and a catcher that answers message boxes.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "LauncherSystem.h"

namespace tavrion::test {

// The real operating-system layer, except that
// - the launcher's own executable is a name in the test's folder: ending every
//   process of that name would end the test, so that kill is only recorded;
// - the main program's processes are looked up and ended under a name of this
//   test's own, so that tests running in parallel never end each other's.
class TestSystem : public launcher::LauncherSystem {
 public:
  TestSystem(std::filesystem::path ownExecutable, std::string mainProgramProcessName)
      : ownExecutable_(std::move(ownExecutable)), mainProgramProcessName_(std::move(mainProgramProcessName)) {}

  std::filesystem::path OwnExecutablePath() override { return ownExecutable_; }

  sys::ProcessId FindProcessByName(std::string_view name) override {
    events.push_back("find " + std::string(name));
    return LauncherSystem::FindProcessByName(ProcessName(name));
  }

  bool KillProcessByName(std::string_view name) override {
    events.push_back("kill " + std::string(name));
    return LauncherSystem::KillProcessByName(ProcessName(name));
  }

  // Here the launcher would have ended.
  void EndOwnProcess() override { events.push_back("end own process"); }

  void StartProgram(const std::filesystem::path& program, const std::string& argument) override {
    events.push_back("start " + program.filename().string());
    LauncherSystem::StartProgram(program, argument);
  }

  std::string OwnName() const { return ownExecutable_.filename().string(); }

  std::vector<std::string> events;

 private:
  std::string ProcessName(std::string_view name) const {
    return name == launcher::kMainProgramProcessName ? mainProgramProcessName_ : std::string(name);
  }

  std::filesystem::path ownExecutable_;
  std::string mainProgramProcessName_;
};

struct CaughtBox {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  bool hourglass = false;  // the wait cursor was up while the box was open
};

// Answers every message box that opens while it lives with its default
// button (OK), recording what the box showed.
class MessageBoxCatcher {
 public:
  explicit MessageBoxCatcher(std::function<void(const CaughtBox&)> onCaught = {}) : onCaught_(std::move(onCaught)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { AnswerOpenBoxes(); });
    timer_.start(5);
  }

  std::vector<CaughtBox> boxes;

 private:
  void AnswerOpenBoxes() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (!box || !box->isVisible()) continue;
      const QCursor* cursor = QApplication::overrideCursor();
      CaughtBox caught{box->windowTitle(), box->text(), box->icon(), cursor && cursor->shape() == Qt::WaitCursor};
      boxes.push_back(caught);
      if (onCaught_) onCaught_(caught);
      QAbstractButton* ok = box->button(QMessageBox::Ok);
      if (ok) {
        ok->click();
      } else {
        box->reject();
      }
    }
  }

  std::function<void(const CaughtBox&)> onCaught_;
  QTimer timer_;
};

}  // namespace tavrion::test
