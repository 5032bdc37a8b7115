// The launcher's message boxes, captioned with the application title.
#pragma once

#include <QString>
#include <string>

class QWidget;

namespace tavrion::launcher {

// The caption of every message box: the application's name, "Tavrion".
QString ApplicationTitle();

// The stop box of a failed action, its message closed with a period where due.
void ShowFailureBox(QWidget* owner, const std::string& message);

// The last-resort box of a failure before the window exists: no owner,
// captioned "Application Error".
void ShowApplicationErrorBox(const std::string& text);

}  // namespace tavrion::launcher
