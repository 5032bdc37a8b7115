// What the launcher window applies when it is first shown.
#pragma once

#include <exception>
#include <variant>

#include "StartupCheck.h"

namespace tavrion::launcher {

// Nothing yet (the window runs the start-up check itself), an outcome worked
// out before the window existed, or the failure of that check, which the
// window reports as if the check had failed in it.
using StartupCheckResult = std::variant<std::monostate, StartupOutcome, std::exception_ptr>;

}  // namespace tavrion::launcher
