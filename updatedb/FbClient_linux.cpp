// Linux links the client library, so its entry point is always there.
#include "FbClient.h"

namespace tavrion::updatedb::fb {

Firebird::IMaster* Master() { return Firebird::fb_get_master_interface(); }

}  // namespace tavrion::updatedb::fb
