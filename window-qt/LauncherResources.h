// The launcher's pictures, compiled in from launcher.qrc.
#pragma once

namespace tavrion::launcher {

// Makes ":/launcher/..." available; resources of a static library are not
// registered on their own. Safe to call more than once.
void RegisterLauncherResources();

}  // namespace tavrion::launcher
