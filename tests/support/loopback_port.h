// Free TCP ports on the loopback interface for test servers, a port that refuses or never
// answers, and a whole write to a socket.
#pragma once

#include <stddef.h>

namespace zvtest {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released); starters retry when another process takes it first. -1 when no
// socket could be bound.
int free_loopback_port();

// The same for a UDP port (a data port for a session's server end).
int free_loopback_udp_port();

// A TCP socket on a free port of 127.0.0.1, for as long as the object lives: refusing (bound,
// not listening: a connection is refused) or silent (listening: a client's connection is
// accepted by the test and never answered, no SSH banner, no reply to what the client says).
class LoopbackPort {
public:
    enum Mode { refusing, silent };
    explicit LoopbackPort(Mode mode);
    ~LoopbackPort();
    LoopbackPort(const LoopbackPort &) = delete;
    LoopbackPort &operator=(const LoopbackPort &) = delete;

    // Waits (generously) for the client's connection and takes it; false when none came.
    bool accept_one();
    // Waits (generously) until the client has written its first bytes (its SSH banner, its open
    // request): from then on it waits for an answer.
    bool client_spoke();
    // Whether a connection is waiting to be accepted now.
    bool pending();
    // Closes the accepted connection (the client sees its peer gone).
    void hang_up();

    int fd = -1;   // the bound socket
    int peer = -1; // the accepted connection
    int port = 0;  // 0 when the socket could not be set up
};

// Sends all |n| bytes at |p| on the stream socket |fd| (no SIGPIPE); false when the peer is gone.
bool send_all(int fd, const void *p, size_t n);

} // namespace zvtest
