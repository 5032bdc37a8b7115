// The sources spell this Windows header with capitals; mingw-w64 installs it in lower case.
#include <ws2tcpip.h>
