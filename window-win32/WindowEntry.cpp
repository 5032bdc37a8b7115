// The window's entry points for the launcher's entry (app/WindowModule.h).
#include "WindowModule.h"

#include "Dpi.h"
#include "MessageBoxes.h"
#include "UfmLauncher.h"

namespace tavrion::app {
namespace {

// The common controls in their themed version 6 (the executable's manifest
// asks for it) and the screen's DPI per monitor, before any window exists.
void PrepareWindows() {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_LISTVIEW_CLASSES};
  ::InitCommonControlsEx(&controls);
  win32::DeclarePerMonitorDpiAwareness();
}

}  // namespace

extern "C" int tavrion_window_run(WindowStart& start) {
  PrepareWindows();
  launcher::TfmLauncher fmLauncher(start.database, start.system, start.startToken, std::move(start.startupCheck),
                                   start.releases, start.journal);
  // Reached only where the hand-over could not end the launcher's own process.
  fmLauncher.OnHandedOver([] { ::PostQuitMessage(0); });
  fmLauncher.Show();
  return launcher::RunMessageLoop(fmLauncher);
}

extern "C" void tavrion_window_show_failure(char*, const char* message) {
  PrepareWindows();
  launcher::ShowFailureBox(nullptr, message);
}

extern "C" void tavrion_window_show_application_error(char*, const char* text) {
  PrepareWindows();
  launcher::ShowApplicationErrorBox(text);
}

}  // namespace tavrion::app
