// The Firebird client library's one C++-interface entry point. Linux links
// libfbclient; Windows loads fbclient.dll when it is first needed, so that a
// launcher without the library still starts and can say what is missing.
#pragma once

#include <firebird/Interface.h>

namespace tavrion::updatedb::fb {

// The client's master interface. Throws Error when the client library cannot
// be loaded.
Firebird::IMaster* Master();

}  // namespace tavrion::updatedb::fb
