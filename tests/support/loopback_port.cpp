#include "support/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zvtest {

namespace {

int free_port(int type) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

} // namespace

int free_loopback_port() {
    return free_port(SOCK_STREAM);
}

int free_loopback_udp_port() {
    return free_port(SOCK_DGRAM);
}

LoopbackPort::LoopbackPort(Mode mode) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0 &&
        (mode == refusing || listen(fd, 4) == 0))
        port = ntohs(a.sin_port);
}

LoopbackPort::~LoopbackPort() {
    hang_up();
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
}

bool send_all(int fd, const void *p, size_t n) {
    const auto *at = static_cast<const unsigned char *>(p);
    while (n > 0) {
        ssize_t w = send(fd, at, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        at += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace zvtest
