/*
 * zv_sockpeer.cpp - the far end of a TCP connection in this machine's
 * socket tables, and the check that it is the node's own.
 */
#include "zv_sockpeer.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zv_log.h"

namespace {

// The state the socket tables give an established connection.
constexpr unsigned kEstablished = 1;

// An endpoint in the one form both tables can be compared in: the IPv6
// address (an IPv4 one IPv4-mapped) and the port in host order.
struct End {
    unsigned char addr[16];
    uint16_t port;
};

bool same(const End &a, const End &b) {
    return a.port == b.port && memcmp(a.addr, b.addr, sizeof(a.addr)) == 0;
}

void map_v4(const void *v4, End *e) {
    memset(e->addr, 0, 10);
    e->addr[10] = e->addr[11] = 0xff;
    memcpy(e->addr + 12, v4, 4);
}

bool from_sockaddr(const sockaddr_storage &ss, End *e) {
    if (ss.ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
        map_v4(&a->sin_addr, e);
        e->port = ntohs(a->sin_port);
        return true;
    }
    if (ss.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
        memcpy(e->addr, &a->sin6_addr, sizeof(e->addr));
        e->port = ntohs(a->sin6_port);
        return true;
    }
    return false;
}

bool is_loopback(const End &e) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (memcmp(e.addr, kMapped, sizeof(kMapped)) == 0)
        return e.addr[12] == 127;
    return memcmp(e.addr, kOne, sizeof(kOne)) == 0;
}

// A table's address text: each 32-bit word of the address as the number the
// machine holds in memory, in 8 hex digits (one word for IPv4, four for IPv6).
bool parse_addr(const char *hex, bool v6, End *e) {
    const size_t words = v6 ? 4 : 1;
    if (strlen(hex) != 8 * words)
        return false;
    unsigned char raw[16];
    for (size_t i = 0; i < words; ++i) {
        char part[9];
        memcpy(part, hex + 8 * i, 8);
        part[8] = '\0';
        const uint32_t w = static_cast<uint32_t>(strtoul(part, nullptr, 16));
        memcpy(raw + 4 * i, &w, 4);
    }
    if (v6)
        memcpy(e->addr, raw, sizeof(e->addr));
    else
        map_v4(raw, e);
    return true;
}

// Searches |path| (a table of |v6| addresses) for the socket whose local end is
// |far| and whose remote end is |near|. 0 (also for a table that does not exist),
// or the open's error.
int search(const char *path, bool v6, const End &far, const End &near, zv_sock_peer_t *out) {
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return errno == ENOENT ? 0 : errno;
    char line[512];
    while (!out->found && fgets(line, sizeof(line), f) != nullptr) {
        char local[33], remote[33];
        unsigned lport = 0, rport = 0, state = 0, uid = 0;
        // "sl local rem st tx:rx tr:when retrnsmt uid ...": the heading does not parse.
        if (sscanf(line, " %*s %32[0-9A-Fa-f]:%x %32[0-9A-Fa-f]:%x %x %*s %*s %*s %u", local,
                   &lport, remote, &rport, &state, &uid) != 6)
            continue;
        End l{}, r{};
        if (!parse_addr(local, v6, &l) || !parse_addr(remote, v6, &r))
            continue;
        l.port = static_cast<uint16_t>(lport);
        r.port = static_cast<uint16_t>(rport);
        if (!same(l, far) || !same(r, near))
            continue;
        out->found = 1;
        out->established = state == kEstablished ? 1 : 0;
        out->owner = static_cast<uid_t>(uid);
    }
    fclose(f);
    return 0;
}

} // namespace

extern "C" {

int zv_sock_peer_lookup(int fd, zv_sock_peer_t *out) {
    if (out == nullptr || fd < 0)
        return EINVAL;
    memset(out, 0, sizeof(*out));
    sockaddr_storage mine{}, theirs{};
    socklen_t len = sizeof(mine);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &len) != 0)
        return errno;
    len = sizeof(theirs);
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&theirs), &len) != 0)
        return errno;
    End near{}, far{};
    if (!from_sockaddr(mine, &near) || !from_sockaddr(theirs, &far))
        return EINVAL;
    out->loopback = is_loopback(far) ? 1 : 0;
    out->port = far.port;
    int rc = search("/proc/net/tcp", false, far, near, out);
    if (rc == 0 && !out->found)
        rc = search("/proc/net/tcp6", true, far, near, out);
    return rc;
}

int zv_sock_check_own_peer(int fd, const char *what) {
    const char *name = what != nullptr ? what : "listener";
    zv_sock_peer_t p;
    int rc = zv_sock_peer_lookup(fd, &p);
    if (rc != 0) {
        zv_err("%s: could not find whose end of the connection it is, errno=%d: not used", name,
               rc);
        return rc;
    }
    if (!p.found) {
        if (!p.loopback)
            return 0;
        zv_err("%s on loopback port %u is held by no socket of this machine: not used", name,
               static_cast<unsigned>(p.port));
        return EACCES;
    }
    if (!p.established) {
        zv_err("%s on port %u is closing its end of the connection: not used", name,
               static_cast<unsigned>(p.port));
        return EACCES;
    }
    const uid_t me = geteuid();
    if (p.owner == me || p.owner == 0)
        return 0;
    zv_err("%s on port %u belongs to uid %u, not to this node's account (uid %u): not used", name,
           static_cast<unsigned>(p.port), static_cast<unsigned>(p.owner),
           static_cast<unsigned>(me));
    return EACCES;
}

} // extern "C"
