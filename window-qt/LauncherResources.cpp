#include "LauncherResources.h"

#include <QtGlobal>

// The registration function carries the resource file's name and lives outside any namespace.
static bool RegisterResourceFile() {
  Q_INIT_RESOURCE(launcher);
  return true;
}

namespace tavrion::launcher {

void RegisterLauncherResources() {
  [[maybe_unused]] static const bool registered = RegisterResourceFile();
}

}  // namespace tavrion::launcher
