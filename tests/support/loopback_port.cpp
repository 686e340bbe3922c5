/*
 * Gives tests loopback sockets on ports the system picks. bind_loopback binds and reads the
 * address back; the free-port helpers and LoopbackPort build on it. A LoopbackPort takes its
 * socket to the state its mode asks for and sets port last, so a nonzero port means the setup
 * succeeded. accept_one fills peer, which client_spoke then watches and hang_up closes.
 */
#include "support/loopback_port.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace zvtest {

int bind_loopback(int type, sockaddr_in *bound) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    *bound = sockaddr_in{};
    bound->sin_family = AF_INET;
    bound->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(*bound);
    // The port is still 0 here, so bind picks a free one and getsockname writes its number into
    // |bound|, in network byte order.
    if (bind(fd, reinterpret_cast<sockaddr *>(bound), sizeof(*bound)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(bound), &len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

namespace {

int free_port(int type) {
    sockaddr_in a{};
    int fd = bind_loopback(type, &a);
    if (fd < 0)
        return -1;
    close(fd);
    return ntohs(a.sin_port);
}

} // namespace

int free_loopback_port() {
    return free_port(SOCK_STREAM);
}

int free_loopback_udp_port() {
    return free_port(SOCK_DGRAM);
}

LoopbackPort::LoopbackPort(Mode mode) : mode(mode) {
    sockaddr_in a{};
    fd = bind_loopback(SOCK_STREAM, &a);
    if (fd < 0 || (mode != refusing && listen(fd, mode == unanswered ? 0 : 4) != 0))
        return;
    if (mode == unanswered) {
        // A queue of none holds one connection; once it is queued the queue is full.
        filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (filler < 0 || (connect(filler, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 &&
                           errno != EINPROGRESS))
            return;
        // The filler's connect does not block and may still be under way; the listener turns
        // readable once that connection is queued, so port is published only with the queue full.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 60000) != 1)
            return;
    }
    port = ntohs(a.sin_port);
}

LoopbackPort::~LoopbackPort() {
    // Resets to -1 whatever it closes, so the check of fd below cannot close the listener twice.
    hang_up();
    if (filler >= 0)
        close(filler);
    if (fd >= 0)
        close(fd);
}

bool LoopbackPort::accept_one() {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1)
        return false;
    peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    return peer >= 0;
}

bool LoopbackPort::client_spoke() {
    pollfd p{peer, POLLIN, 0};
    return peer >= 0 && poll(&p, 1, 60000) == 1;
}

bool LoopbackPort::pending() {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

void LoopbackPort::hang_up() {
    if (peer >= 0)
        close(peer);
    peer = -1;
    if (mode == unanswered && fd >= 0) {
        close(fd);
        fd = -1;
    }
}

bool LoopbackPort::connect_waits() const {
    // The kernel's table lists addresses as hex "IP:PORT", so port 8080 is matched as ":1F90" at
    // the end of the remote address; state 02 is SYN-SENT. 600 rounds of 100 ms bound the wait to
    // about a minute.
    char want[8];
    snprintf(want, sizeof(want), ":%04X", port);
    for (int i = 0; i < 600; i++) {
        std::ifstream tcp("/proc/net/tcp");
        std::string sl, local, remote, st, rest;
        std::getline(tcp, rest); // the heading
        while (tcp >> sl >> local >> remote >> st && std::getline(tcp, rest))
            if (remote.ends_with(want) && st == "02")
                return true;
        usleep(100000);
    }
    return false;
}

bool send_all(int fd, const void *p, size_t n) {
    const auto *at = static_cast<const unsigned char *>(p);
    while (n > 0) {
        // send may take only part of the data, so the loop goes on from the first unsent byte.
        ssize_t w = send(fd, at, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        at += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace zvtest
