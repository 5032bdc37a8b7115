// The window linked into the executable, for platforms where the launcher
// does not load it as a module of its own.
#include "WindowModule.h"

namespace tavrion::app {

WindowModule::WindowModule()
    : run_(&tavrion_window_run),
      showFailure_(&tavrion_window_show_failure),
      showApplicationError_(&tavrion_window_show_application_error) {}

WindowModule::~WindowModule() = default;

}  // namespace tavrion::app
