// Free TCP ports on the loopback interface for test servers, a port that refuses or never
// answers, and a whole write to a socket.
#pragma once

#include <netinet/in.h>
#include <stddef.h>

namespace zvtest {

// A socket of |type| (SOCK_STREAM, SOCK_DGRAM) bound to a free port of 127.0.0.1, |bound| its
// address; -1 when none could be bound.
int bind_loopback(int type, sockaddr_in *bound);

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and
// released); starters retry when another process takes it first. -1 when no
// socket could be bound.
int free_loopback_port();

// The same for a UDP port (a data port for a session's server end).
int free_loopback_udp_port();

// A TCP socket on a free port of 127.0.0.1, for as long as the object lives: refusing (bound,
// not listening: a connection is refused), silent (listening: a client's connection is
// accepted by the test and never answered, no SSH banner, no reply to what the client says) or
// unanswered (listening with its accept queue full: the system drops a client's first segment
// again and again, so the client's connect waits).
class LoopbackPort {
public:
    enum Mode { refusing, silent, unanswered };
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
    // Closes the accepted connection (the client sees its peer gone); an unanswered port stops
    // listening, so that the client's next try is refused.
    void hang_up();
    // Waits (generously) until a connect to the port waits for its answer (a socket of this
    // machine in SYN-SENT towards it).
    bool connect_waits() const;

    int fd = -1;     // the bound socket
    int peer = -1;   // the accepted connection
    int port = 0;    // 0 when the socket could not be set up
    int filler = -1; // unanswered: the connection that fills the queue
    Mode mode;
};

// Sends all |n| bytes at |p| on the stream socket |fd| (no SIGPIPE); false when the peer is gone.
bool send_all(int fd, const void *p, size_t n);

} // namespace zvtest
