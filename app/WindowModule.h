// The launcher window as a module of its own. The entry loads it only when
// the user has something to see or to answer: a start that hands over at once
// never loads the toolkit, whose loading alone would cost about as much as
// the rest of that start.
#pragma once

#include <string>

#include "LauncherSystem.h"
#include "ReleaseVerifier.h"
#include "StartJournal.h"
#include "StartupCheckResult.h"
#include "UpdateDatabase.h"

namespace tavrion::app {

// Everything the window needs that exists before it.
struct WindowStart {
  char* programName;  // argv[0], for the toolkit's application object
  updatedb::UpdateDatabase& database;
  launcher::LauncherSystem& system;
  std::string startToken;
  launcher::StartupCheckResult startupCheck;
  launcher::ReleaseVerifier* releases;  // null without release_keys
  launcher::StartJournal* journal;      // null: nothing logged or reported
};

// The module's entry points. Each builds the toolkit's application object for
// as long as it runs.
extern "C" {
// Shows the launcher window and runs the event loop; returns its exit code.
int tavrion_window_run(WindowStart& start);
// The "Tavrion" stop box of a failed hand-over.
void tavrion_window_show_failure(char* programName, const char* message);
// The last-resort "Application Error" box.
void tavrion_window_show_application_error(char* programName, const char* text);
}

// The window's entry points: on Linux from the module built into the
// launcher's executable, loaded on first use; elsewhere linked in.
class WindowModule {
 public:
  // Throws std::runtime_error when the module cannot be loaded.
  WindowModule();
  ~WindowModule();
  WindowModule(const WindowModule&) = delete;
  WindowModule& operator=(const WindowModule&) = delete;

  int Run(WindowStart& start) const { return run_(start); }
  void ShowFailure(char* programName, const std::string& message) const { showFailure_(programName, message.c_str()); }
  void ShowApplicationError(char* programName, const std::string& text) const {
    showApplicationError_(programName, text.c_str());
  }

 private:
  void* handle_ = nullptr;
  decltype(&tavrion_window_run) run_ = nullptr;
  decltype(&tavrion_window_show_failure) showFailure_ = nullptr;
  decltype(&tavrion_window_show_application_error) showApplicationError_ = nullptr;
};

}  // namespace tavrion::app
