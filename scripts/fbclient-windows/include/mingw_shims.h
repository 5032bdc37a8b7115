// What Firebird's Windows sources take from newer Microsoft runtimes than the
// msvcrt.dll mingw-w64 links against.
#ifndef TAVRION_FBCLIENT_MINGW_SHIMS_H
#define TAVRION_FBCLIENT_MINGW_SHIMS_H

#include <float.h>

// msvcrt has no __control87_2; on x86 _control87 sets the x87 control word,
// which is the one the client masks and restores around floating point.
static inline int __control87_2(unsigned int newValue, unsigned int mask, unsigned int* x87, unsigned int* sse2)
{
	const unsigned int word = _control87(newValue, mask);
	if (x87)
		*x87 = word;
	if (sse2)
		*sse2 = word;
	return 1;
}

#endif
