// A TCP object of the socket classes over one end of a socket pair, for
// tests that read through a socket's class table.
//
//   zvtest::PairSocket p;          // p.sock: the object; p.peer(): the other end
//   p.feed("HTTP/1.1 200 OK\r\n\r\n");
//   zvtest::T(p.sock)->read(p.sock, buf, sizeof(buf), &n);
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "http_socket_classes.h"
#include "support/tls_fixture.h"
#include "zv_sockio.h"

namespace zvtest {

// The class table of |s|.
inline object_socket_vftbl_t *T(object_socket_t *s) {
    return reinterpret_cast<object_socket_vftbl_t *>(s->vftbl);
}

// A TCP object over one end of a socket pair; the other end is |peer|.
struct PairSocket {
    int fds[2] = {-1, -1};
    object_socket_t *sock = nullptr;
    PairSocket() {
        zv_sock_pair(fds);
        sock = create_object_socket_TCP(nullptr, nullptr, fds[0], nullptr, nullptr);
        sock->timeout = 10;
    }
    ~PairSocket() {
        if (sock)
            object_destroy(sock);
        if (fds[1] >= 0)
            close(fds[1]);
    }
    int peer() const { return fds[1]; }
    void feed(const std::string &bytes) { zvtest::send_text(fds[1], bytes); }
    void close_peer() {
        close(fds[1]);
        fds[1] = -1;
    }
};

} // namespace zvtest
