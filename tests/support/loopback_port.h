// Free TCP ports on the loopback interface for test servers.
#pragma once

namespace zvtest {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released); starters retry when another process takes it first. -1 when no
// socket could be bound.
int free_loopback_port();

// The same for a UDP port (a data port for a session's server end).
int free_loopback_udp_port();

} // namespace zvtest
