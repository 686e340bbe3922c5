/*
 * vrel_udp.cpp - a session's UDP socket.
 */
#include "vrel_udp.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vrel_error.h"
#include "zv_log.h"

namespace {

const char *buf_name(int which) {
    return which == VREL_UDP_SNDBUF ? "UDP snd buffer" : "UDP rcv buffer";
}

int set_err(int *err, int code) {
    if (err != nullptr)
        *err = code;
    return -1;
}

void close_fd(int *fd) {
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

/* Binds |fd| to |addr| with |port|, or the next free one of 10000; 0 or -1. */
int range_bind(int fd, struct sockaddr *addr, socklen_t len, uint16_t port) {
    if (addr->sa_family != AF_INET && addr->sa_family != AF_INET6) {
        zv_err("udp_range_bind: unknown address family.");
        return -1;
    }
    for (int i = 0; i < VREL_UDP_PORT_RANGE; i++) {
        uint16_t p = htons(static_cast<uint16_t>(port + i));
        if (addr->sa_family == AF_INET)
            reinterpret_cast<struct sockaddr_in *>(addr)->sin_port = p;
        else
            reinterpret_cast<struct sockaddr_in6 *>(addr)->sin6_port = p;
        if (bind(fd, addr, len) == 0)
            return 0;
        if (errno != EADDRINUSE) {
            zv_err("bind udp socket failed, error=%d", errno);
            return -1;
        }
    }
    zv_err("bind udp socket failed: range exceeded (%d)", VREL_UDP_PORT_RANGE);
    return -1;
}

int any_port_bind(int fd, struct sockaddr *addr, socklen_t len) {
    if (addr->sa_family == AF_INET)
        reinterpret_cast<struct sockaddr_in *>(addr)->sin_port = 0;
    else if (addr->sa_family == AF_INET6)
        reinterpret_cast<struct sockaddr_in6 *>(addr)->sin6_port = 0;
    else {
        zv_err("udp_any_port_bind: unknown address family.");
        return -1;
    }
    if (bind(fd, addr, len) != 0) {
        zv_err("bind udp socket (port 0) failed, error=%d", errno);
        return -1;
    }
    return 0;
}

} // namespace

int vrel_udp_err_is_irrecoverable(int err) {
    switch (err) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EMSGSIZE:
    case ECONNRESET:
    case ENOBUFS:
    case ENOTCONN:
        return 0;
    default:
        return 1;
    }
}

int set_udp_buf(int fd, int which, int32_t bytes, int32_t min) {
    const char *name = buf_name(which);
    int opt = which == VREL_UDP_SNDBUF ? SO_SNDBUF : SO_RCVBUF;
    int32_t first = bytes;
    int32_t ask = bytes;
    if (ask <= 0 || ask < min) {
        zv_err("Could not setup %s requested %d bytes, minimum %d bytes", name, first, min);
        return -1;
    }
    for (;;) {
        int v = ask;
        if (setsockopt(fd, SOL_SOCKET, opt, &v, sizeof(v)) != 0 && errno != ENOBUFS) {
            zv_err("Could not set %s size, errno=%d", name, errno);
            break;
        }
        int got = 0;
        socklen_t gl = sizeof(got);
        if (getsockopt(fd, SOL_SOCKET, opt, &got, &gl) != 0) {
            zv_err("Could not get %s size, errno=%d", name, errno);
            break;
        }
        if (got >= ask || (min > 0 && got >= min)) {
            zv_dbg("%s requested %d bytes, received %d bytes", name, first, got);
            return 0;
        }
        ask >>= 1;
        if (ask <= 0 || (min > 0 && ask < min)) {
            zv_err("Could not setup %s requested %d bytes, minimum %d bytes", name, first, min);
            return -1;
        }
    }
    if (ask <= 0 || (min > 0 && ask < min))
        zv_err("Could not setup %s requested %d bytes, minimum %d bytes", name, first, min);
    return -1;
}

int create_udp_socket(const char *addr, uint16_t port, int ipv6, int reuse, int port_range,
                      int direction, uint32_t max_buf, int32_t min_buf, zv_sock_addr_t *bound,
                      int *err) {
    zv_dbg("create_udp_socket: ipv6 %d ip_address=[%s] port=%d reuseaddr=%d max_buf_sz=%d "
           "min_buf_sz=%d",
           ipv6, addr != nullptr ? addr : "not specified", port, reuse, static_cast<int>(max_buf),
           min_buf);
    if (err != nullptr)
        *err = 0;
    int is6 = 0;
    if (addr != nullptr && zv_sock_ip6_or_ip4(addr, &is6) != 0)
        return set_err(err, VREL_E_SOCKET_INFO);

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    char service[8];
    snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
    struct addrinfo *res = nullptr;
    int gai = getaddrinfo(addr, service, &hints, &res);
    if (gai != 0) {
        zv_err("Could not resolve address information, %s", gai_strerror(gai));
        return set_err(err, VREL_E_SOCKET_INFO);
    }

    int fd = -1;
    for (struct addrinfo *ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
        if (err != nullptr)
            *err = 0;
        fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd < 0) {
            set_err(err, VREL_E_SOCKET_CREATE);
            break;
        }
        if (reuse) {
            int on = 1;
            if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
                zv_err("Set socket addr reuse error - errno=%d", errno);
                close_fd(&fd);
                set_err(err, VREL_E_SOCKET_REUSEADDR);
                break;
            }
            if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
                zv_err("Set socket port reuse error - errno=%d", errno);
                close_fd(&fd);
                set_err(err, VREL_E_SOCKET_REUSEADDR);
                break;
            }
        }
        int32_t want = static_cast<int32_t>(max_buf > INT32_MAX ? INT32_MAX : max_buf);
        if (direction == 1 && set_udp_buf(fd, VREL_UDP_SNDBUF, want, min_buf) != 0) {
            close_fd(&fd);
            set_err(err, VREL_E_SOCKET_SNDBUF);
            break;
        }
        if (set_udp_buf(fd, VREL_UDP_RCVBUF, want, min_buf) != 0) {
            close_fd(&fd);
            set_err(err, VREL_E_SOCKET_RCVBUF);
            break;
        }
        struct sockaddr_storage sa;
        memset(&sa, 0, sizeof(sa));
        memcpy(&sa, ai->ai_addr, ai->ai_addrlen);
        int rc =
            port_range
                ? range_bind(fd, reinterpret_cast<struct sockaddr *>(&sa), ai->ai_addrlen, port)
                : any_port_bind(fd, reinterpret_cast<struct sockaddr *>(&sa), ai->ai_addrlen);
        if (rc != 0)
            close_fd(&fd);
    }
    freeaddrinfo(res);

    if (fd < 0) {
        zv_err("Could not create UDP socket");
        if (err != nullptr && *err == 0)
            *err = VREL_E_UDP_CONNECT;
        return -1;
    }
    if (bound != nullptr) {
        socklen_t len = sizeof(*bound);
        memset(bound, 0, sizeof(*bound));
        if (getsockname(fd, reinterpret_cast<struct sockaddr *>(bound), &len) == 0) {
            char text[ZV_SOCK_IPADDRSTR_LEN] = "";
            zv_sock_get_ipaddrstr(bound, text, sizeof(text));
            zv_dbg("create_udp_socket: bound to [%s]:%u", text,
                   static_cast<unsigned>(ntohs(zv_sock_get_port(bound))));
        }
    }
    return fd;
}
