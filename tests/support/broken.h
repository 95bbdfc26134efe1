// Descriptors that fail every call at once, for the tests of the loops'
// failure pause: a directory stands in for the broken device or socket (a
// read gives EISDIR, a write EBADF, a socket call ENOTSOCK, every time).
#pragma once

#include <cstdint>

namespace testsupport {

// A new directory descriptor (close-on-exec), or -1.
int OpenDirectory();

// Puts a directory in place of this process's IPv4 UDP socket bound to
// `port`, under the same descriptor number. False when there is none.
bool BreakSocketOnPort(uint16_t port);

}  // namespace testsupport
