// Firebird's Windows configuration, for mingw-w64 instead of MSVC: its
// headers pick the Windows code paths from this file, and mingw already
// provides what the MSVC file works around.
#ifndef TAVRION_FBCLIENT_AUTOCONFIG_H
#define TAVRION_FBCLIENT_AUTOCONFIG_H

#include <_mingw.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define HAVE_SOCKLEN_T

#include "autoconfig_msvc.h"

// No zlib in this build: the wire stays uncompressed.
#undef HAVE_ZLIB_H

#include "mingw_shims.h"

#endif
