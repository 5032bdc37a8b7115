// What the Qt window tests share: the operating-system layer with only the
// process-ending parts replaced (TestSystem.h), and a catcher that answers
// message boxes.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "TestSystem.h"

namespace tavrion::test {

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
