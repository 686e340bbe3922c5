// Free TCP ports on the loopback interface for test servers, and a whole write to a socket.
#pragma once

#include <stddef.h>

namespace zvtest {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released); starters retry when another process takes it first. -1 when no
// socket could be bound.
int free_loopback_port();

// The same for a UDP port (a data port for a session's server end).
int free_loopback_udp_port();

// Sends all |n| bytes at |p| on the stream socket |fd| (no SIGPIPE); false when the peer is gone.
bool send_all(int fd, const void *p, size_t n);

} // namespace zvtest
