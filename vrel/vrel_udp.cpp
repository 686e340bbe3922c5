/*
 * vrel_udp.cpp - a session's UDP socket and the data datagram.
 */
#include "vrel_udp.h"

#include <errno.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "vrel_error.h"
#include "vrel_replay.h"
#include "vrel_session_def.h"
#include "vrel_session_types.h"
#include "vrelcrypto.h"
#include "zv_endian.h"
#include "zv_log.h"

namespace {

const char *buf_name(int which) {
    return which == VREL_UDP_SNDBUF ? "UDP snd buffer" : "UDP rcv buffer";
}

// Returns -1 whatever the code, so a caller can store the error and fail in one statement, as
// create_udp_socket does. A NULL |err| drops the code but still fails.
int set_err(int *err, int code) {
    if (err != nullptr)
        *err = code;
    return -1;
}

// Leaves -1 behind, which create_udp_socket relies on: its address loop goes on while |fd| is
// negative, and the check after the loop takes a negative |fd| as failure.
void close_fd(int *fd) {
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

/*
 * Binds |fd| to |addr| with |port|, or the next free one of 10000 that
 * exists: the range ends at 65535 and never wraps to port 0, which would
 * take whatever port the system hands out. 0 or -1.
 */
int range_bind(int fd, struct sockaddr *addr, socklen_t len, uint16_t port) {
    if (addr->sa_family != AF_INET && addr->sa_family != AF_INET6) {
        zv_err("udp_range_bind: unknown address family.");
        return -1;
    }
    int tried = 0;
    // |next| is wider than a port so that it can pass 65535 and end the loop. Starting at 60000,
    // the ports 60000 to 65535 give at most 5536 tries before the range counts as exceeded.
    for (uint32_t next = port; tried < VREL_UDP_PORT_RANGE && next <= 0xFFFFu; next++) {
        tried++;
        uint16_t p = htons(static_cast<uint16_t>(next));
        if (addr->sa_family == AF_INET)
            reinterpret_cast<struct sockaddr_in *>(addr)->sin_port = p;
        else
            reinterpret_cast<struct sockaddr_in6 *>(addr)->sin6_port = p;
        if (bind(fd, addr, len) == 0)
            return 0;
        // Only a port already in use is worth another try. Another errno, such as a missing
        // permission or an address this host does not have, ends the search at once.
        if (errno != EADDRINUSE) {
            zv_err("bind udp socket failed, error=%d", errno);
            return -1;
        }
    }
    zv_err("bind udp socket failed: range exceeded (%d)", tried);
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

// -1 when the size cannot be read. Both users compare the result with a positive request, so a
// failed read counts as too small.
int buf_size(int fd, int opt) {
    int got = 0;
    socklen_t gl = sizeof(got);
    return getsockopt(fd, SOL_SOCKET, opt, &got, &gl) == 0 ? got : -1;
}

/* The largest request that passes the system's ceiling (see forced_buf). */
constexpr int32_t k_force_cap = 64 << 20;

/*
 * The system's ceiling on socket buffers (net.core.rmem_max and wmem_max) is
 * often a few MiB: less than the configured size, and less than a receiver
 * needs at a gigabit to ride out being held off its CPU on a busy machine (the
 * socket overflows and every datagram it drops is sent again). A process that
 * may pass the ceiling (CAP_NET_ADMIN) gets the size asked, up to k_force_cap;
 * for any other the call is refused and the caller's halving goes on as before.
 * True when the buffer now holds at least |bytes|.
 */
bool forced_buf(int fd, int which, int32_t bytes) {
#if defined(SO_RCVBUFFORCE) && defined(SO_SNDBUFFORCE)
    // Larger requests are left to the ordinary path in set_udp_buf. A request of 67,108,864 bytes
    // still passes; one byte more does not.
    if (bytes > k_force_cap)
        return false;
    const int opt = which == VREL_UDP_SNDBUF ? SO_SNDBUF : SO_RCVBUF;
    int v = bytes;
    if (setsockopt(fd, SOL_SOCKET, which == VREL_UDP_SNDBUF ? SO_SNDBUFFORCE : SO_RCVBUFFORCE, &v,
                   sizeof(v)) != 0)
        return false;
    // Reads the size back instead of relying on the call's success, because the kernel may adjust
    // the value it was given.
    return buf_size(fd, opt) >= bytes;
#else
    (void)fd;
    (void)which;
    (void)bytes;
    return false;
#endif
}

} // namespace

// On a connected UDP socket ECONNREFUSED is the echo of an ICMP port unreachable message: the
// peer's host answers, but nothing listens on its port any more. Returns 1 only for that error,
// after recording the lost connection in the session; any other error, or a NULL session, returns
// 0 and leaves the session as it is.
int vrel_udp_peer_gone(vrel_session_t *s, int err, const char *op) {
    if (s == nullptr || err != ECONNREFUSED)
        return 0;
    vrel_error_noclobber(
        &s->error, VREL_E_CONNECTION_LOST, "%s: %s quit unexpectedly (UDP %s got \"%s\")",
        vrel_errno2str(VREL_E_CONNECTION_LOST), s->server ? "Client" : "Server", op, strerror(err));
    return 1;
}

// 0 for errors after which the socket can still be used: interrupted or would-block calls, a
// datagram too large for the path, a reset, full buffers, a socket not connected. Any code not
// listed counts as fatal, so a new transient error has to be added here.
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

// Asks for |bytes| and halves the request until the kernel's answer satisfies it or the request
// falls below |min|. With a |min| above 0, a buffer of at least |min| is accepted even if it is
// smaller than the request; with 0, only the current request counts. Returns 0 or -1.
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
        // ENOBUFS is let through: the size read back below then decides whether to accept or to
        // halve. Any other failure ends the attempt.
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
        // The forced size is tried for the first request alone; once halving has begun, the
        // ordinary option is used. The size is read again because |got| still holds the value from
        // before the forced call.
        if (got < ask && ask == first && forced_buf(fd, which, ask))
            got = buf_size(fd, opt);
        // Linux cuts a request to its ceiling and reports double the value it kept. With a ceiling
        // of 212,992 it reports 425,984: a request of 8,388,608 with |min| 0 and no forced size is
        // halved five times, to 262,144, and passes then.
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

// Resolves the numeric address, then creates, sizes and binds a socket for the first result that
// works. Failures to create the socket, set address reuse or size a buffer end the search with
// their own code; a failed bind moves on to the next result. Returns a descriptor the caller must
// close, or -1 with the code in |*err| when |err| is given.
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
    // Numeric host and service keep getaddrinfo from any name lookup. With a NULL |addr|,
    // AI_PASSIVE yields the wildcard address, so the socket takes datagrams on every local address
    // of the family.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // Room for the longest port text: "65535" takes six bytes with its terminator.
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
        // SOCK_CLOEXEC sets the flag together with the creation, so a program started by another
        // thread in between cannot inherit the socket.
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            set_err(err, VREL_E_SOCKET_CREATE);
            break;
        }
        if (reuse) {
            // SO_REUSEADDR alone: with SO_REUSEPORT Linux would hash the flows of a shared
            // port over its sockets instead of handing each to the socket that best matches.
            int on = 1;
            if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
                zv_err("Set socket addr reuse error - errno=%d", errno);
                close_fd(&fd);
                set_err(err, VREL_E_SOCKET_REUSEADDR);
                break;
            }
        }
        // set_udp_buf takes a signed size, so a larger value is cut to INT32_MAX here instead of
        // turning negative and being refused.
        int32_t want = static_cast<int32_t>(max_buf > INT32_MAX ? INT32_MAX : max_buf);
        // The send buffer is sized only when |direction| is 1, the receive buffer in either case.
        // Both come before the bind, so no datagram can arrive while the buffers still have their
        // default size.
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
        // A copy, because the bind helpers write port numbers into the address and the list from
        // getaddrinfo should keep its own.
        memcpy(&sa, ai->ai_addr, ai->ai_addrlen);
        // Without |port_range| the port in the address is replaced by 0 and the system picks one;
        // the caller learns it through |bound|. With it, the search starts at |port|.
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
        // A failed bind sets no code of its own, so a 0 here means that no address could be bound.
        // Codes from the earlier steps are kept.
        if (err != nullptr && *err == 0)
            *err = VREL_E_UDP_CONNECT;
        return -1;
    }
    // If getsockname fails, |bound| stays zeroed and the socket is still returned; a caller that
    // needs the port has to check for that.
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

// With |on| the kernel sets Don't Fragment and refuses datagrams above the known path MTU with
// EMSGSIZE, which vrel_udp_err_is_irrecoverable treats as passing. Without it datagrams may be
// fragmented. Returns 0 or the errno value, not -1.
int vrel_udp_set_df(int fd, int ipv6, int on) {
    int rc;
    if (ipv6) {
        int v = on ? IPV6_PMTUDISC_DO : IPV6_PMTUDISC_DONT;
        rc = setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, sizeof(v));
    } else {
        int v = on ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
        rc = setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof(v));
    }
    return rc == 0 ? 0 : errno;
}

// Has to succeed on the socket before vrel_udp_recv_dst is called with a |dst|: it makes the
// kernel attach the local destination address to each datagram. Returns 0 or the errno value.
int vrel_udp_set_recv_dst(int fd, int ipv6) {
    int on = 1;
    int rc = ipv6 ? setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on))
                  : setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    return rc == 0 ? 0 : errno;
}

// Receives one datagram along with its sender and the local address it was sent to, written as
// text into |dst|. With a NULL |dst| the control data is ignored and this is a plain receive. A
// result of 0 is an empty datagram, not an end of stream.
ssize_t vrel_udp_recv_dst(int fd, void *buf, size_t size, zv_sock_addr_t *src, char *dst,
                          size_t dst_size) {
    struct iovec iov = {buf, size};
    zv_sock_addr_t from;
    memset(&from, 0, sizeof(from));
    // CMSG_FIRSTHDR reads this buffer as struct cmsghdr, so it needs that type's alignment, which
    // a char array alone does not have.
    alignas(struct cmsghdr) char control[256];
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0)
        return -1;
    if (src != nullptr)
        *src = from;
    if (dst == nullptr)
        return n;
    bool found = false;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr && !found;
         c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct in_pktinfo))) {
            struct in_pktinfo pi;
            // Copied out, since CMSG_DATA is not guaranteed to be aligned for the structure.
            memcpy(&pi, CMSG_DATA(c), sizeof(pi));
            found =
                inet_ntop(AF_INET, &pi.ipi_addr, dst, static_cast<socklen_t>(dst_size)) != nullptr;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
                   c->cmsg_len >= CMSG_LEN(sizeof(struct in6_pktinfo))) {
            struct in6_pktinfo pi;
            memcpy(&pi, CMSG_DATA(c), sizeof(pi));
            found = inet_ntop(AF_INET6, &pi.ipi6_addr, dst, static_cast<socklen_t>(dst_size)) !=
                    nullptr;
        }
    }
    // Reached when the kernel attached no address or |dst| is too small for its text. The datagram
    // has already been taken off the socket by then, and |src| and |buf| are filled, so calling
    // again waits for a different one.
    if (!found) {
        errno = EPROTO;
        return -1;
    }
    return n;
}

/* ---- Data datagram ---- */

namespace {

constexpr uint32_t k_hdr_room = VREL_DGRAM_HDR_LEN_CIPHER;

bool has_cipher(const vrel_session_t *s) {
    return s->def != nullptr && s->def->cipher != 0;
}

/* The send buffer: header room, one block, the check value. */
uint8_t *send_buffer(vrel_session_t *s) {
    uint32_t need = k_hdr_room + s->block_size + VREL_DGRAM_CHECK_LEN;
    // Built anew only when the needed size changes, for example after a new block size. The length
    // is cleared before the allocation, so a failure leaves NULL and 0 together and the next call
    // tries again.
    if (s->send_buf == nullptr || s->send_buf_len != need) {
        free(s->send_buf);
        s->send_buf_len = 0;
        s->send_buf = static_cast<uint8_t *>(calloc(1, need));
        if (s->send_buf == nullptr)
            return nullptr;
        s->send_buf_len = need;
    }
    return s->send_buf;
}

/* The 12 plain header bytes. */
void put_header(uint8_t *h, const vrel_session_t *s, uint8_t type, uint16_t tick,
                const uint8_t wire[4], uint8_t reserved, uint32_t rex_index) {
    // Bytes 0 to 11: session id, type, tick (big-endian), encoded block number, reserved byte, and
    // the low 24 bits of |rex_index|, its top byte dropped: 0x01020304 travels as 02 03 04. With a
    // cipher, build_in adds the counter as bytes 12 to 15.
    h[0] = s->sess_id;
    h[1] = type;
    zv_put_be16(h + 2, tick);
    memcpy(h + 4, wire, 4);
    h[8] = reserved;
    h[9] = static_cast<uint8_t>(rex_index >> 16);
    h[10] = static_cast<uint8_t>(rex_index >> 8);
    h[11] = static_cast<uint8_t>(rex_index);
}

/*
 * Encrypts in the send buffer: the payload at |payload| (which may already
 * lie in the buffer) after the plain header, then the check value, then the
 * header. False when an AES step fails.
 */
bool encrypt(vrel_session_t *s, uint8_t *buf, const uint8_t *payload) {
    vrel_security_t *sec = &s->security;
    uint32_t b = s->block_size;
    uint8_t *body = buf + k_hdr_room;
    uint8_t *check = body + b;
    uint8_t mask[16] = {0};
    // The plain header chains the block, so it must be complete, counter included, and still
    // unencrypted at this point. The header is therefore sealed last.
    const uint8_t *last = aes_encrypt_cfbc(payload, body, buf, mask, b, sec->data_ctx);
    if (last == nullptr)
        return false;
    memcpy(check, s->uuid_bytes, VREL_DGRAM_CHECK_LEN);
    // Goes on from the block's last ciphertext with the same |mask|, so block and check value form
    // one run. vrel_datagram_decrypt_body carries its mask across the two in the same way.
    if (aes_encrypt_cfbc(check, check, last, mask, VREL_DGRAM_CHECK_LEN, sec->data_ctx) == nullptr)
        return false;
    uint8_t mask2[16] = {0};
    // Chained by the encrypted check value, which the receiver has in hand before it can read
    // anything else. That is why vrel_datagram_decrypt_hdr can work first, with a fresh mask and
    // the header key.
    return aes_encrypt_cfbc(buf, buf, check, mask2, k_hdr_room, sec->hdr_ctx) != nullptr;
}

} // namespace

namespace {

/*
 * Builds the datagram in |buf|: the header at 0, the block at |body| (16,
 * or 12 for a plain datagram laid out contiguously) and with a cipher the
 * check value after it. |*payload| receives where the block's bytes are: in
 * |buf|, or for a plain full block at |data| itself unless |copy| is set.
 * Returns the datagram's length, or -1.
 */
int build_in(vrel_session_t *s, uint8_t *buf, uint32_t body, bool copy, const void *data,
             uint32_t len, uint8_t reserved, uint64_t block, uint32_t rex_index, uint8_t kind,
             uint16_t tick, const uint8_t **payload_out, bool seal = true) {
    uint32_t b = s->block_size;
    bool cipher = has_cipher(s);
    uint8_t type = static_cast<uint8_t>(VREL_DGRAM_TYPE | kind);
    // The last block has no use for |kind| and |tick|: its tick field carries the payload length,
    // so that the receiver can tell data from padding. With 1408-byte blocks and 500 bytes left,
    // tick is 500 and 908 zero bytes follow. A |last_block| of 0 means that no block is treated as
    // the last.
    if (s->last_block != 0 && block == s->last_block) {
        type = VREL_DGRAM_TYPE_LAST;
        tick = static_cast<uint16_t>(len);
    }
    uint8_t wire[4];
    if (proto_encode_block_number(&s->blocknum, wire, block) != 0) {
        zv_err("protocol error, unrepresentable block number, aborting session");
        return -1;
    }
    put_header(buf, s, type, tick, wire, reserved, rex_index);

    const uint8_t *payload = static_cast<const uint8_t *>(data);
    // A full block under a cipher is not copied even with |copy| set, because encryption reads
    // from |data| and writes to the buffer in one pass.
    if (len < b || (copy && !cipher)) {
        // Zero padding: no byte of an earlier block travels behind a short one.
        uint8_t *dst = buf + body;
        // |data| may be NULL when |len| is 0, and memcpy must not be given NULL even for no bytes.
        if (len > 0)
            memcpy(dst, data, len);
        memset(dst + len, 0, b - len);
        payload = dst;
    }
    *payload_out = payload;
    if (!cipher)
        return static_cast<int>(b + VREL_DGRAM_OVERHEAD);

    vrel_security_t *sec = &s->security;
    // A run of consecutive blocks shares one counter value; any jump starts a new one. At counter
    // 9 with block 4 sent last, blocks 5, 6 and 7 go out with 9, a repeat of 5 with 10, and block
    // 8 after it with 11. Within one counter value block numbers only rise, so a repeated block
    // gets a new pair of counter and number, which is what the receiver's replay check looks at.
    if (block == 0 || block != sec->tx_last_block + 1)
        sec->tx_seq++;
    sec->tx_last_block = block;
    zv_put_be32(buf + 12, sec->tx_seq);
    // The counter is already assigned here, in build order, so the sealing later needs no session
    // state beyond the keys and the block size.
    if (!seal) {
        // In plain, in wire order, for seal_datagrams: the block, then the check value.
        if (payload != buf + body)
            memcpy(buf + body, payload, b);
        memcpy(buf + body + b, s->uuid_bytes, VREL_DGRAM_CHECK_LEN);
        return static_cast<int>(b + VREL_DGRAM_OVERHEAD_CIPHER);
    }
    if (!encrypt(s, buf, payload))
        return -1;
    return static_cast<int>(b + VREL_DGRAM_OVERHEAD_CIPHER);
}

bool build_args_ok(const vrel_session_t *s, const void *data, uint32_t len) {
    if (s == nullptr || (data == nullptr && len > 0))
        return false;
    uint32_t b = s->block_size;
    // With a cipher the block must be a multiple of 16 bytes, as vrel_datagram_decrypt_body
    // requires, and both keys must be set: 1408 (88 times 16) passes, 1400 does not. |data| may be
    // NULL only for an empty payload.
    return b != 0 && len <= b &&
           !(has_cipher(s) &&
             (b % 16 != 0 || s->security.data_ctx == nullptr || s->security.hdr_ctx == nullptr));
}

// The whole datagram built in |out| (|size| bytes of room), sealed or left for seal_datagrams
// as |seal| says; its length, or -1.
int build_contiguous(vrel_session_t *s, uint8_t *out, size_t size, const void *data, uint32_t len,
                     uint8_t reserved, uint64_t block, uint32_t rex_index, uint8_t kind,
                     uint16_t tick, bool seal) {
    if (out == nullptr || !build_args_ok(s, data, len))
        return -1;
    bool cipher = has_cipher(s);
    size_t need = s->block_size + (cipher ? VREL_DGRAM_OVERHEAD_CIPHER : VREL_DGRAM_OVERHEAD);
    // Checked before the first write, and against the full block: a short payload is padded and
    // needs the same room.
    if (size < need)
        return -1;
    const uint8_t *payload = nullptr;
    return build_in(s, out, cipher ? k_hdr_room : VREL_DGRAM_HDR_LEN, true, data, len, reserved,
                    block, rex_index, kind, tick, &payload, seal);
}

} // namespace

// Builds in the session's own send buffer and describes the datagram as pieces for a gathering
// send. The pieces stay valid only until the next call for this session or vrel_udp_session_fini.
// For a full block without a cipher the second piece is the caller's |data| itself, which must
// stay unchanged until it is sent. Returns the datagram's length or -1.
int build_datagram_vec(vrel_session_t *s, vrel_datagram_vec_t *vec, const void *data, uint32_t len,
                       uint8_t reserved, uint64_t block, uint32_t rex_index, uint8_t kind,
                       uint16_t tick) {
    if (vec == nullptr || !build_args_ok(s, data, len))
        return -1;
    uint8_t *buf = send_buffer(s);
    if (buf == nullptr)
        return -1;
    const uint8_t *payload = nullptr;
    int n = build_in(s, buf, k_hdr_room, false, data, len, reserved, block, rex_index, kind, tick,
                     &payload);
    if (n < 0)
        return -1;
    uint32_t b = s->block_size;
    // The plain header takes 12 bytes but a padded block starts at 16, so the two are separate
    // pieces and the four bytes between them are never sent.
    if (!has_cipher(s)) {
        vec->piece[0].iov_base = buf;
        vec->piece[0].iov_len = VREL_DGRAM_HDR_LEN;
        // The cast is needed only because iovec has no const form; sending does not write through
        // it.
        vec->piece[1].iov_base = const_cast<uint8_t *>(payload);
        vec->piece[1].iov_len = b;
        vec->count = 2;
        return n;
    }
    vec->piece[0].iov_base = buf;
    vec->piece[0].iov_len = VREL_DGRAM_HDR_LEN_CIPHER;
    vec->piece[1].iov_base = buf + k_hdr_room;
    vec->piece[1].iov_len = b;
    vec->piece[2].iov_base = buf + k_hdr_room + b;
    vec->piece[2].iov_len = VREL_DGRAM_CHECK_LEN;
    vec->count = 3;
    return n;
}

// Builds the finished datagram in one piece in the caller's memory, leaving the session's send
// buffer alone, so several can be held at once. It still advances the session's send counter, so
// calls for one session must not overlap.
int build_datagram_at(vrel_session_t *s, uint8_t *out, size_t size, const void *data, uint32_t len,
                      uint8_t reserved, uint64_t block, uint32_t rex_index, uint8_t kind,
                      uint16_t tick) {
    return build_contiguous(s, out, size, data, len, reserved, block, rex_index, kind, tick, true);
}

// As build_datagram_at, but with a cipher the result is still in plain and has to go through
// seal_datagrams before it is sent. The length returned is already the final one.
int build_datagram_unsealed(vrel_session_t *s, uint8_t *out, size_t size, const void *data,
                            uint32_t len, uint8_t reserved, uint64_t block, uint32_t rex_index,
                            uint8_t kind, uint16_t tick) {
    return build_contiguous(s, out, size, data, len, reserved, block, rex_index, kind, tick, false);
}

// Encrypts datagrams from build_datagram_unsealed in place, several at a time, with the same
// chaining as encrypt. Without a cipher there is nothing to do and it returns 0. After a -1
// earlier groups may already be sealed, so the same array must not be passed again: that would
// encrypt them twice.
int seal_datagrams(vrel_session_t *s, uint8_t *const *dgrams, uint32_t count) {
    if (s == nullptr || (count > 0 && dgrams == nullptr))
        return -1;
    if (!has_cipher(s) || count == 0)
        return 0;
    vrel_security_t *sec = &s->security;
    uint32_t b = s->block_size;
    if (b == 0 || b % 16 != 0 || sec->data_ctx == nullptr || sec->hdr_ctx == nullptr)
        return -1;
    for (uint32_t at = 0; at < count; at += VRELCRYPTO_MAX_LANES) {
        // The last group may be smaller. If VRELCRYPTO_MAX_LANES were 8, a count of 20 would go as
        // 8, 8 and 4.
        uint32_t n = count - at < VRELCRYPTO_MAX_LANES ? count - at : VRELCRYPTO_MAX_LANES;
        uint8_t *body[VRELCRYPTO_MAX_LANES], *hdr[VRELCRYPTO_MAX_LANES];
        const uint8_t *hdr_chain[VRELCRYPTO_MAX_LANES], *check_chain[VRELCRYPTO_MAX_LANES];
        for (uint32_t i = 0; i < n; i++) {
            uint8_t *d = dgrams[at + i];
            if (d == nullptr)
                return -1;
            hdr[i] = d;
            body[i] = d + k_hdr_room;
            hdr_chain[i] = d;                    // the plain header chains the block
            check_chain[i] = d + k_hdr_room + b; // the sealed check value chains the header
        }
        // The block and the check value behind it are one run under the data key; then the
        // header under its own key.
        if (aes_encrypt_cfbc_lanes(body, hdr_chain, nullptr, n, b + VREL_DGRAM_CHECK_LEN,
                                   sec->data_ctx) != 0 ||
            aes_encrypt_cfbc_lanes(hdr, check_chain, nullptr, n, k_hdr_room, sec->hdr_ctx) != 0)
            return -1;
    }
    return 0;
}

// Reads a header in plain, so with a cipher vrel_datagram_decrypt_hdr has to come first. Returns
// -1 for a missing argument or a short header, or one of two codes for a block number that cannot
// be used; in those two cases the other fields are filled and |block| is 0.
int parse_datagram_hdr(const uint8_t *hdr, size_t len, vrel_datagram_hdr_t *out,
                       const proto_blocknum_t *codec) {
    if (hdr == nullptr || out == nullptr || codec == nullptr || len < VREL_DGRAM_HDR_LEN)
        return -1;
    out->sess_id = hdr[0];
    out->type = hdr[1];
    out->tick = static_cast<uint16_t>(zv_get_be16(hdr + 2));
    out->block = 0;
    out->rex_index =
        static_cast<uint32_t>(hdr[9]) << 16 | static_cast<uint32_t>(hdr[10]) << 8 | hdr[11];
    // The single wire byte is placed in the top byte of the field: 0x05 reads as 0x05000000.
    out->reserved = static_cast<uint32_t>(hdr[8]) << 24;
    // Widened only: the codec learns the number once the datagram is accepted
    // (vrel_datagram_accept), so that no datagram the receiver refuses moves it.
    uint64_t block = 0;
    int rc = proto_peek_block_number(codec, zv_get_be32(hdr + 4), &block);
    if (rc == EBADMSG)
        return VREL_DGRAM_IMPLAUSIBLE;
    if (rc != 0)
        return VREL_DGRAM_OUT_OF_RANGE;
    out->block = block;
    return 0;
}

// First receiving step under a cipher: decrypts the header in place and refuses counters that are
// too far off or already seen. |check| must still be the ciphertext, so this has to run before
// vrel_datagram_decrypt_body, which decrypts it in place. Nothing is proven about the sender yet,
// hence neither the counter nor the replay record moves here.
int vrel_datagram_decrypt_hdr(vrel_session_t *s, uint8_t *hdr, const uint8_t *check) {
    if (s == nullptr || hdr == nullptr || check == nullptr || s->security.hdr_ctx == nullptr)
        return -1;
    uint8_t mask[16] = {0};
    if (aes_decrypt_cfbc(hdr, hdr, check, mask, VREL_DGRAM_HDR_LEN_CIPHER, s->security.hdr_ctx) ==
        nullptr)
        return -1;
    uint32_t c = zv_get_be32(hdr + 12);
    uint32_t r = s->security.rx_seq;
    // One unsigned comparison for both sides of the window, right across the counter's wrap. With
    // a window of 100 and r 1000, c 900 gives 0 and 1100 gives 200, both accepted, while 899 wraps
    // to 4294967295 and is refused.
    bool in_window = c - r + VREL_DGRAM_COUNTER_WINDOW <= 2 * VREL_DGRAM_COUNTER_WINDOW;
    // The replay record can still be NULL here: it is made by the first call of
    // vrel_datagram_decrypt_body.
    if (!in_window || vrel_replay_check(s->rx_replay, r, c, zv_get_be32(hdr + 4)) != 0) {
        uint64_t n = __atomic_add_fetch(&s->stats.bad_seq, 1, __ATOMIC_RELAXED);
        // Logs the first nine and then each 4096th, so a flood of stray datagrams does not fill
        // the log.
        if (n < 10 || (n & 0xfff) == 0)
            zv_dbg("_rx_decrypt_hdr: seq num %u, want near %u", c, r);
        return -1;
    }
    return 0;
}

// Second receiving step: decrypts block and check value and compares the latter with the session's
// uuid bytes. |hdr| must be the header as decrypted, since it chains the block. The block is
// written to |out| before the comparison, so after -1 its contents must be thrown away.
int vrel_datagram_decrypt_body(vrel_session_t *s, const uint8_t *hdr, const uint8_t *in,
                               uint8_t *out, uint32_t len, uint8_t *check) {
    if (s == nullptr || hdr == nullptr || in == nullptr || out == nullptr || check == nullptr ||
        len < 16 || len % 16 != 0 || s->security.data_ctx == nullptr)
        return -1;
    // Made now, so that accepting the datagram cannot fail for want of it.
    if (s->rx_replay == nullptr && (s->rx_replay = vrel_replay_create()) == nullptr)
        return -1;
    uint8_t chain[16];
    memcpy(chain, in + len - 16, 16); // the last ciphertext block, before |out| may overwrite it
    uint8_t mask[16] = {0};
    if (aes_decrypt_cfbc(in, out, hdr, mask, len, s->security.data_ctx) == nullptr ||
        aes_decrypt_cfbc(check, check, chain, mask, VREL_DGRAM_CHECK_LEN, s->security.data_ctx) ==
            nullptr)
        return -1;
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of a forged value matched.
    if (CRYPTO_memcmp(check, s->uuid_bytes, VREL_DGRAM_CHECK_LEN) != 0) {
        vrel_stat_add(&s->stats.bad_check, 1);
        zv_dbg("_rx_decrypt_body: bad mac, discarding");
        return -1;
    }
    return 0;
}

// Last receiving step, for a datagram whose header and body passed: only now do the counter, the
// replay record and the block number codec move. Calling it earlier would let a forged datagram
// shift the window and shut out genuine ones. |hdr| is the decrypted header and |parsed| its
// result from parse_datagram_hdr.
int vrel_datagram_accept(vrel_session_t *s, const uint8_t *hdr, const vrel_datagram_hdr_t *parsed) {
    if (s == nullptr || hdr == nullptr || parsed == nullptr)
        return -1;
    if (has_cipher(s)) {
        if (s->rx_replay == nullptr)
            return -1;
        uint32_t c = zv_get_be32(hdr + 12);
        uint32_t ahead = c - s->security.rx_seq;
        // Moves the counter forward only. At 10, a 12 is 2 ahead and is taken; an 11 arriving late
        // then gives 4294967295 and leaves it at 12, while still being marked as seen below.
        if (ahead != 0 && ahead <= VREL_DGRAM_COUNTER_WINDOW)
            s->security.rx_seq = c;
        vrel_replay_mark(s->rx_replay, c, zv_get_be32(hdr + 4));
    }
    proto_note_block_number(&s->blocknum, parsed->block);
    return 0;
}

void vrel_udp_session_fini(vrel_session_t *s) {
    if (s == nullptr)
        return;
    if (s->send_buf != nullptr) {
        // Wiped because the buffer may hold payload in plain, and with OPENSSL_cleanse because a
        // compiler may drop a memset just before free.
        OPENSSL_cleanse(s->send_buf, s->send_buf_len);
        free(s->send_buf);
    }
    s->send_buf = nullptr;
    s->send_buf_len = 0;
    vrel_replay_destroy(s->rx_replay);
    s->rx_replay = nullptr;
}
