/*
 * vrel_pmtu.cpp - path-MTU and base-RTT probing.
 */
#include "vrel_pmtu.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "vrel_ctldgram.h"
#include "vrel_error.h"
#include "vrel_io.h"
#include "vrel_mtu.h"
#include "vrel_pdu.h"
#include "vrel_session_def.h"
#include "vrel_session_types.h"
#include "vrel_udp.h"
#include "zv_endian.h"
#include "zv_log.h"
#include "zv_time.h"

// A definition that names no probe rate gets probing's own default.
static_assert(VREL_DEF_BW_PROBE_RATE == VREL_PROBE_RATE_DEFAULT);

namespace {

constexpr size_t k_dgram_max = 2048;
constexpr uint32_t k_no_rtt = VREL_PROBE_NO_RTT;
constexpr int32_t k_stop_tmout_ms = 10000;

uint64_t mono_usec() {
    return zv_time_clock_usec(CLOCK_MONOTONIC);
}

bool stopped(const vrel_session_t *s) {
    return __atomic_load_n(&s->stop_by_app, __ATOMIC_RELAXED) != 0;
}

bool has_error(const vrel_session_t *s) {
    return s->error.code != 0;
}

/*
 * Starts the set-up clock: the monotonic origin lies as far back as the
 * wall-clock start time (taken by open or accept) says set-up began.
 */
void start_clock(vrel_session_t *s) {
    uint64_t now = mono_usec();
    struct timeval wall;
    gettimeofday(&wall, nullptr);
    if (s->start_time.tv_sec == 0 && s->start_time.tv_usec == 0) {
        s->start_time = wall;
        s->start_usec = static_cast<uint64_t>(wall.tv_sec) * 1000000u;
    }
    int64_t back = (static_cast<int64_t>(wall.tv_sec) - s->start_time.tv_sec) * 1000000 +
                   (wall.tv_usec - s->start_time.tv_usec);
    if (back < 0)
        back = 0;
    if (back > static_cast<int64_t>(VREL_PROBE_LIMIT_USEC))
        back = VREL_PROBE_LIMIT_USEC;
    s->probe_origin = now - static_cast<uint64_t>(back);
    if (s->probe_origin == 0)
        s->probe_origin = 1;
}

uint32_t probe_rate(const vrel_session_t *s) {
    return vrel_probe_rate_bound(s->def != nullptr ? s->def->bw_probe_rate : 0);
}

socklen_t addr_len(const zv_sock_addr_t *a) {
    return a->ss_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
}

bool addr_known(const zv_sock_addr_t *a) {
    return a->ss_family == AF_INET || a->ss_family == AF_INET6;
}

void ip_text(const zv_sock_addr_t *a, char *buf, size_t size) {
    if (zv_sock_get_ipaddrstr(a, buf, size) != 0)
        snprintf(buf, size, "unknown");
}

bool fixed_peer(const vrel_session_t *s) {
    return s->def != nullptr && addr_known(&s->def->peer_addr);
}

/* The peer's UDP address at the start: the definition's fixed one, else the session's. */
zv_sock_addr_t start_peer(const vrel_session_t *s) {
    zv_sock_addr_t a;
    if (fixed_peer(s)) {
        a = s->def->peer_addr;
        if (zv_sock_get_port(&a) == 0)
            zv_sock_set_port(&a, s->peer_port);
        return a;
    }
    a = s->peer_addr;
    if (addr_known(&a))
        zv_sock_set_port(&a, s->peer_port);
    return a;
}

/* What both ends share while probing. */
struct probe_ctx {
    vrel_session_t *s;
    int fd;              // the socket probing uses
    bool listener;       // |fd| is a server's wildcard socket reporting destinations
    bool ipv6;           // the session's family
    zv_sock_addr_t peer; // where datagrams go before the socket is connected
    uint32_t packets;    // datagrams received and taken
    uint8_t buf[k_dgram_max];
    uint8_t out[k_dgram_max];
    zv_sock_addr_t from;             // source of the last datagram
    char dst[ZV_SOCK_IPADDRSTR_LEN]; // destination address of the last one (listener only)
};

void choose_socket(probe_ctx &c) {
    vrel_session_t *s = c.s;
    c.listener = s->server && s->ephemeral && s->listen_fd >= 0;
    c.fd = c.listener ? s->listen_fd : s->udp_fd;
    c.ipv6 = s->ipv6 != 0;
    if (c.listener)
        vrel_udp_set_recv_dst(c.fd, c.ipv6);
    c.peer = start_peer(s);
    c.packets = 0;
    c.dst[0] = '\0';
}

/* Sends |len| bytes: on the connected socket, else to the peer. -1 with errno on failure. */
ssize_t send_to_peer(probe_ctx &c, const uint8_t *data, size_t len) {
    if (c.s->udp_connected)
        return vrel_sock_send(c.s, c.fd, data[1], data, static_cast<uint32_t>(len));
    ssize_t n = sendto(c.fd, data, len, 0, reinterpret_cast<const struct sockaddr *>(&c.peer),
                       addr_len(&c.peer));
    if (n > 0)
        __atomic_fetch_add(&c.s->stats.other_bytes_out, static_cast<uint64_t>(n), __ATOMIC_RELAXED);
    return n;
}

/* Waits up to |usec| for |fd| (and |fd2| when >= 0). Bit 1: fd ready, bit 2: fd2 ready. */
int wait_fds(int fd, int fd2, uint64_t usec) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {fd2, POLLIN, 0}};
    int ms = static_cast<int>((usec + 999) / 1000);
    int rc = poll(p, fd2 >= 0 ? 2 : 1, ms);
    if (rc <= 0)
        return rc < 0 ? -1 : 0;
    int ready = 0;
    if (p[0].revents != 0)
        ready |= 1;
    if (fd2 >= 0 && p[1].revents != 0)
        ready |= 2;
    return ready;
}

/*
 * Receives one datagram: recv when connected, with its destination on a
 * listener, else recvfrom. The length, or -1 (|err| holds errno).
 */
ssize_t receive(probe_ctx &c, int *err) {
    ssize_t n;
    c.from = c.peer;
    if (c.s->udp_connected) {
        n = recv(c.fd, c.buf, sizeof(c.buf), MSG_DONTWAIT);
    } else if (c.listener) {
        n = vrel_udp_recv_dst(c.fd, c.buf, sizeof(c.buf), &c.from, c.dst, sizeof(c.dst));
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            zv_err("Error retrieving dst addr: errno=%d", errno);
        else if (n >= 0)
            zv_dbg("received first UDP packet on interface %s", c.dst);
    } else {
        socklen_t len = sizeof(c.from);
        n = recvfrom(c.fd, c.buf, sizeof(c.buf), MSG_DONTWAIT,
                     reinterpret_cast<struct sockaddr *>(&c.from), &len);
    }
    *err = n < 0 ? errno : 0;
    return n;
}

/*
 * On a listener: moves to a new socket bound to the address the datagram
 * was sent to, on the session's port; keeps the listener when that fails.
 * Either way the socket in use becomes the session's UDP socket.
 */
void rebind(probe_ctx &c, const char *what) {
    vrel_session_t *s = c.s;
    if (!c.listener)
        return;
    zv_dbg("%s %s", what, c.dst);
    zv_sock_addr_t bound;
    memset(&bound, 0, sizeof(bound));
    int err = 0;
    const vrel_session_def_t *def = s->def;
    int nfd =
        create_udp_socket(c.dst, s->local_port, c.ipv6, 1, 1, def != nullptr ? def->direction : 0,
                          def != nullptr ? def->max_sock_buf : 1u << 20,
                          def != nullptr ? def->min_sock_buf : 0, &bound, &err);
    if (nfd < 0 || ntohs(zv_sock_get_port(&bound)) != s->local_port) {
        zv_err("Warning: error in creating new UDP socket on retrieved interface!");
        if (nfd >= 0)
            close(nfd);
        s->udp_fd = s->listen_fd;
    } else {
        vrel_udp_set_df(nfd, c.ipv6, 1);
        close(s->listen_fd);
        s->udp_fd = nfd;
        c.fd = nfd;
    }
    s->listen_fd = -1;
    c.listener = false;
}

/*
 * Connects the socket to the source of the datagram just taken; unless the
 * definition fixes the peer, that source becomes the peer's address and UDP
 * port. False after recording error 8.
 */
bool connect_peer(probe_ctx &c, const char *fail_fmt, bool with_addr) {
    vrel_session_t *s = c.s;
    zv_sock_addr_t to = fixed_peer(s) ? c.peer : c.from;
    if (connect(c.fd, reinterpret_cast<const struct sockaddr *>(&to), addr_len(&to)) != 0) {
        char text[ZV_SOCK_IPADDRSTR_LEN];
        ip_text(&to, text, sizeof(text));
        if (with_addr)
            zv_err(fail_fmt, text);
        else
            zv_err("%s", fail_fmt);
        vrel_error(&s->error, VREL_E_UDP_CONNECT, nullptr);
        return false;
    }
    char was[ZV_SOCK_IPADDRSTR_LEN], now[ZV_SOCK_IPADDRSTR_LEN];
    ip_text(&c.peer, was, sizeof(was));
    ip_text(&to, now, sizeof(now));
    if (strcmp(was, now) != 0)
        zv_dbg("Warning: original peer ip address [%s], detected peer ip address [%s]", was, now);
    else
        zv_dbg("original peer IP and detected IP match [%s]==[%s]", was, now);
    if (!fixed_peer(s))
        vrel_session_set_peer_udp(s, &to, addr_len(&to), ntohs(zv_sock_get_port(&to)));
    c.peer = to;
    s->udp_connected = 1;
    return true;
}

void df_off(probe_ctx &c) {
    if (vrel_udp_set_df(c.fd, c.ipv6, 0) != 0)
        zv_dbg("Warning: unable to turn off Dont Fragment (DF) bit");
}

/* ---- The prober ---- */

struct prober {
    uint32_t least[VREL_MTU_SIZES]; // least bRTT per size (ms); k_no_rtt none
    uint32_t replies = 0;
    uint32_t seq = 0; // local probe counter
    int idx = 0;      // current size
    bool rewind = false;
    bool prtopen_seen = false;
    bool concluded = false; // a reply showed that 1492 passed
    bool done = false;
    uint32_t pmtu = 0, brtt = 0;
};

/* The first size in table order with a bRTT; false when none has one. */
bool first_with_rtt(const prober &p, uint32_t *pmtu, uint32_t *brtt) {
    for (int i = 0; i < VREL_MTU_SIZES; i++) {
        if (p.least[i] < k_no_rtt) {
            *pmtu = MTU_TABLE[i];
            *brtt = p.least[i];
            return true;
        }
    }
    return false;
}

void send_probe(probe_ctx &c, prober &p) {
    vrel_session_t *s = c.s;
    p.seq++;
    s->probe_seq = p.seq;
    s->probe_size = MTU_TABLE[p.idx];
    uint32_t ts = static_cast<uint32_t>(vrel_session_setup_usec(s));
    uint32_t len = 0;
    memset(c.out, 'A', sizeof(c.out));
    if (build_pmtu_brtt_probe_msg(s, c.out, ts, &len) != 0)
        return;
    size_t payload = s->probe_size - VREL_PROBE_HDRS;
    char text[ZV_SOCK_IPADDRSTR_LEN];
    ip_text(&c.peer, text, sizeof(text));
    if (!s->udp_connected && zv_dbg_level() >= 1)
        zv_dbg("sending to peer IP %s scope id %u", text,
               c.peer.ss_family == AF_INET6
                   ? reinterpret_cast<const struct sockaddr_in6 *>(&c.peer)->sin6_scope_id
                   : 0u);
    ssize_t n = send_to_peer(c, c.out, payload);
    if (n < 0)
        zv_err("error in sending pmtu_brtt probe message: seq=%d, errno=%d", p.seq, errno);
    else
        zv_dbg("%s: %d B packet with seq=%d to IP address [%s] port %d",
               s->udp_connected ? "send" : "sendto", static_cast<int>(n), p.seq, text,
               ntohs(zv_sock_get_port(&c.peer)));
}

/* Takes one datagram; true when it was a reply or a port-open. May conclude. */
bool take_reply(probe_ctx &c, prober &p, ssize_t n) {
    vrel_session_t *s = c.s;
    uint8_t type = n >= 2 ? c.buf[1] : 0;
    if (type == VREL_CTL_PROBE) {
        uint32_t conclusion = 0, rtt = k_no_rtt;
        if (parse_pmtu_brtt_probe_msg(s, c.buf, static_cast<size_t>(n), &conclusion, &rtt) != 0) {
            zv_err("start_pmtu_probing: received improper pmtu_brtt_probe message on UDP "
                   "channel");
            return false;
        }
        p.replies++;
        zv_dbg("Received pmtu_brtt_probe message for %d B probe, pmtu=%u B, brtt=%u ms",
               static_cast<int>(s->probe_size), conclusion, rtt);
        if (conclusion == 1492) {
            p.pmtu = 1492;
            p.concluded = true;
            if (rtt < k_no_rtt) {
                if (rtt < p.least[0])
                    p.least[0] = rtt;
                p.brtt = p.least[0];
                p.done = true;
            }
            return true;
        }
        int i = find_idx_by_MTU(s->probe_size);
        if (i >= 0 && rtt < p.least[i])
            p.least[i] = rtt;
        // Not on the reply that opens the path, nor on one to a probe sent before the sizes
        // started again: the sizes tried since then decide.
        if (s->udp_connected && !p.rewind && s->probe_seq >= VREL_PROBE_CONCLUDE_SEQ &&
            s->probe_seq <= p.seq) {
            if (!first_with_rtt(p, &p.pmtu, &p.brtt))
                p.pmtu = p.brtt = 0;
            zv_dbg("Sender concludes after receiving %d ACK packets: pmtu=%d B, brtt=%d ms",
                   p.replies, p.pmtu, p.brtt);
            p.done = true;
        }
        return true;
    }
    if (type == VREL_CTL_PRTOPEN && s->server) {
        if (parse_udp_prtopen_msg(s, c.buf, static_cast<size_t>(n)) != 0) {
            zv_err("start_pmtu_probing: received improper prt_open message on UDP channel");
            return false;
        }
        p.replies++;
        p.prtopen_seen = true;
        if (!s->udp_connected) {
            p.rewind = true;
            zv_dbg("Received prt_open message, rewind...");
        }
        return true;
    }
    zv_err("received invalid UDP packet, type %d: start_pmtu_probing", type);
    return false;
}

/* Whether this side may send probes now: a client always, a server once the client's
 * port-open arrived or with its probes-first setting; both need the peer's address. */
bool may_probe(const probe_ctx &c, const prober &p) {
    const vrel_session_t *s = c.s;
    return addr_known(&c.peer) && (!s->server || p.prtopen_seen || s->sessini_opt != 0);
}

/* Moves to the next probe after a slot that ended without a conclusion. */
void next_size(const vrel_session_t *s, prober &p) {
    zv_dbg("Timeout happened on pkt in batch %d, seq %d", p.idx, p.seq);
    if (p.rewind) {
        zv_dbg("index_rewind=1, index and seq rewinding...");
        p.rewind = false;
        p.idx = 0;
        p.seq = 0;
    } else if (p.seq % 3 != 0) {
        // three probes of each size
    } else if (!s->server || s->udp_connected) {
        if (p.concluded) {
            zv_dbg("pMTU already concluded , index rewinding...");
            p.idx = 0;
        } else {
            p.idx = (p.idx + 1) % VREL_MTU_SIZES;
        }
    } else {
        zv_dbg("server not connected, index and seq rewinding...");
        p.idx = 0;
        p.seq = 0;
    }
}

/* Conclusion at the time limit. */
void conclude_late(vrel_session_t *s, prober &p) {
    if (p.replies > 0) {
        if (first_with_rtt(p, &p.pmtu, &p.brtt)) {
            zv_dbg("Sender concludes after receiving %d ACK packets: pmtu=%d B, brtt=%d ms",
                   p.replies, p.pmtu, p.brtt);
        } else {
            zv_err("failed to find a valid pair of (pMTU, brtt)");
            p.pmtu = p.brtt = 0;
        }
    } else {
        vrel_error_noclobber(
            &s->error, s->server ? VREL_E_SERVER_NO_CLIENT : VREL_E_CLIENT_NO_SERVER, nullptr);
        p.pmtu = p.brtt = 0;
    }
}

/* ---- The answering side ---- */

struct answerer {
    uint32_t ts[VREL_MTU_SIZES] = {0};      // time stamp of the last probe of each size
    uint64_t arrived[VREL_MTU_SIZES] = {0}; // its arrival (us since set-up began)
    uint32_t concluded = 0;                 // a 1492-byte probe arrived
    uint32_t answered = 0;
    uint8_t stop[VREL_PDU_UDP_SETUP_STOP_LEN];
    size_t stop_have = 0;
};

/* Records a valid probe and answers it. */
void answer_probe(probe_ctx &c, answerer &a, uint32_t ts) {
    vrel_session_t *s = c.s;
    uint64_t now = vrel_session_setup_usec(s);
    int i = find_idx_by_MTU(s->probe_size);
    if (i >= 0) {
        a.ts[i] = ts;
        a.arrived[i] = now;
    }
    if (s->probe_size == 1492) {
        a.concluded = 1;
        s->pmtu = 1492;
    }
    zv_dbg("Received pmtu_brtt_probe: seq=%d, curMTU=%d, concluded=%d",
           static_cast<int>(s->probe_seq), static_cast<int>(s->probe_size), a.concluded);
    uint32_t echo = ts;
    if (a.concluded)
        echo = now - a.arrived[0] <= 999999 ? a.ts[0] : 0;
    uint32_t len = 0;
    if (build_pmtu_brtt_probe_msg(s, c.out, echo, &len) != 0 || send_to_peer(c, c.out, len) < 0)
        zv_err("start_pmtu_recv: error in sending pmtu_brtt_probe message");
    else
        a.answered++;
}

void wrong_type(uint8_t type, const char *fmt) {
    if (type >= 17 && type <= 56)
        zv_dbg(fmt, type);
    else
        zv_err(fmt, type);
}

/* The client's first phase: port-opens until a valid probe arrives. False to end at once. */
bool open_path(probe_ctx &c, answerer &a) {
    vrel_session_t *s = c.s;
    uint32_t rate = probe_rate(s);
    while (!stopped(s)) {
        if (vrel_session_setup_usec(s) > VREL_PROBE_LIMIT_USEC) {
            zv_err("connection attempt timeout, exiting...");
            vrel_error_noclobber(&s->error, VREL_E_CLIENT_NO_SERVER, nullptr);
            return false;
        }
        s->probe_seq = 0;
        uint32_t len = 0;
        memset(c.out, 'A', sizeof(c.out));
        if (build_udp_prtopen_msg(s, c.out, &len) != 0)
            return false;
        char text[ZV_SOCK_IPADDRSTR_LEN];
        ip_text(&c.peer, text, sizeof(text));
        if (!s->udp_connected)
            zv_dbg("start_pmtu_brtt_recv: sending to peer IP %s", text);
        ssize_t sent = send_to_peer(c, c.out, len);
        if (sent < 0)
            zv_err("error in sending port open message: seq=%d", 0);
        else if (zv_dbg_level() > 1)
            zv_dbg("\t %s %d B packet with seq=%d to %s:%d", s->udp_connected ? "send" : "sendto",
                   static_cast<int>(sent), 0, text, ntohs(zv_sock_get_port(&c.peer)));
        uint64_t wait = vrel_prtopen_wait_usec(len, rate);
        uint64_t end = mono_usec() + wait;
        for (uint64_t now = mono_usec(); now < end && !stopped(s); now = mono_usec()) {
            if (wait_fds(c.fd, -1, end - now) <= 0)
                continue;
            int err = 0;
            ssize_t n = receive(c, &err);
            if (n < 2)
                continue;
            c.packets++;
            if (c.buf[1] != VREL_CTL_PROBE) {
                wrong_type(c.buf[1], "start_pmtu_recv: received wrong type of message, type=%d");
                continue;
            }
            uint32_t ts = 0;
            uint32_t concl = a.concluded;
            if (parse_pmtu_brtt_probe_msg(s, c.buf, static_cast<size_t>(n), &concl, &ts) != 0) {
                zv_err("start_pmtu_recv: error in parsing pmtu_brtt_probe message");
                continue;
            }
            if (!connect_peer(c, "start_pmtu_recv: connect failure to IP addr %s", true))
                return false;
            zv_dbg("local: connected to the remote");
            answer_probe(c, a, ts);
            return true;
        }
    }
    return true;
}

/* Reads what is there of the STOP PDU without blocking. 1 complete, 0 not yet, -1 failed. */
int poll_stop(probe_ctx &c, answerer &a) {
    vrel_session_t *s = c.s;
    if (s->feed == nullptr)
        return 0;
    // A blocking descriptor (a plain socket, the standard input of a server started by
    // sshd) would hold the loop on this read until the stop arrives, and the probes
    // waiting on the UDP socket would go unanswered: read it only when it shows data.
    // A non-blocking transport may hold bytes its descriptor does not show, and says
    // EAGAIN itself.
    const int rfd = s->feed->rfd;
    if (rfd >= 0) {
        const int fl = fcntl(rfd, F_GETFL);
        if (fl >= 0 && (fl & O_NONBLOCK) == 0) {
            struct pollfd p = {rfd, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0)
                return 0;
        }
    }
    for (;;) {
        size_t n = 0;
        int rc =
            vrel_feed_read(s, s->feed, a.stop + a.stop_have,
                           static_cast<uint32_t>(VREL_PDU_UDP_SETUP_STOP_LEN - a.stop_have), &n);
        if (rc == EINTR)
            continue;
        if (rc == EAGAIN || rc == EWOULDBLOCK)
            return 0;
        if (rc != 0 || n == 0) {
            zv_err("start_pmtu_recv: failed to read stop message (errno=%d)", rc);
            vrel_error(&s->error, VREL_E_STOP_RECV, "%s",
                       s->server ? "Client aborted session handshake"
                                 : "Server aborted session handshake");
            return -1;
        }
        a.stop_have += n;
        return a.stop_have == VREL_PDU_UDP_SETUP_STOP_LEN ? 1 : 0;
    }
}

} // namespace

uint64_t vrel_probe_slot_usec(uint32_t size, uint32_t kbps) {
    uint64_t rate = vrel_probe_rate_bound(kbps);
    uint64_t usec = static_cast<uint64_t>(size) * 1000000u / (rate * 1000u) * 8;
    return usec < VREL_PROBE_WAIT_MIN_USEC ? VREL_PROBE_WAIT_MIN_USEC : usec;
}

uint64_t vrel_prtopen_wait_usec(uint32_t len, uint32_t kbps) {
    uint64_t rate = vrel_probe_rate_bound(kbps);
    uint64_t usec = (static_cast<uint64_t>(len) * 1000000u + 28000000u) / (rate * 1000u / 2) * 8;
    return usec < VREL_PROBE_WAIT_MIN_USEC ? VREL_PROBE_WAIT_MIN_USEC : usec;
}

int start_pmtu_brtt_probing(vrel_session_t *s) {
    if (s == nullptr)
        return -1;
    zv_dbg("start pMTU and brtt probing...");
    start_clock(s);
    probe_ctx c{};
    c.s = s;
    choose_socket(c);
    prober p;
    for (uint32_t &v : p.least)
        v = k_no_rtt;
    if (c.fd >= 0 && vrel_udp_set_df(c.fd, c.ipv6, 1) != 0)
        zv_dbg("Warning: unable to set Dont Fragment (DF) bit on, pMTU probing may fail");

    uint32_t rate = probe_rate(s);
    uint64_t slot_start = mono_usec();
    while (c.fd >= 0 && !stopped(s) && !p.done) {
        if (vrel_session_setup_usec(s) > VREL_PROBE_LIMIT_USEC) {
            zv_err("connection attempt timeout, exiting...");
            conclude_late(s, p);
            break;
        }
        const bool probed = may_probe(c, p);
        if (probed)
            send_probe(c, p);
        uint64_t slot = vrel_probe_slot_usec(MTU_TABLE[p.idx], rate);
        uint64_t slot_end = slot_start + slot;
        bool cut = false;
        for (uint64_t now = mono_usec(); now < slot_end && !p.done && !stopped(s);
             now = mono_usec()) {
            uint64_t elapsed = vrel_session_setup_usec(s);
            if (elapsed >= VREL_PROBE_LIMIT_USEC)
                break;
            uint64_t left = slot_end - now;
            uint64_t to_limit = VREL_PROBE_LIMIT_USEC - elapsed;
            int ready = wait_fds(c.fd, -1, left < to_limit ? left : to_limit);
            if (ready < 0) {
                if (errno != EINTR)
                    zv_err("UDP sender: select rc = %d errno = %d", ready, errno);
                continue;
            }
            if (ready == 0)
                continue;
            int err = 0;
            ssize_t n = receive(c, &err);
            if (n < 0) {
                if (vrel_udp_err_is_irrecoverable(err))
                    zv_err("Error receiving UDP PMTU reply (%d)", err);
                continue;
            }
            c.packets++;
            if (!take_reply(c, p, n))
                continue;
            if (!s->udp_connected) {
                rebind(c, "start_pmtu_brtt_probing: remote port ephemeral calling "
                          "create_udp_socket local_ip_str");
                if (!connect_peer(c, "start_pmtu_probing: connect(udp_sock,&peeraddr)", false))
                    return -1;
                // The path has just opened: what was lost before it did (a firewall not yet
                // opened, a busy shared port) says nothing about sizes, so start the sizes
                // again, as a server does on a port-open.
                p.rewind = true;
            }
            // A server waiting for the client's port-open sent nothing in this slot: once it
            // may probe, the first probe goes out now, not when the unused slot runs out (a
            // slot is 119 ms at the default probe rate, longer than many round trips).
            if (!probed && may_probe(c, p)) {
                cut = true;
                break;
            }
        }
        if (p.done || stopped(s))
            break;
        slot_start = cut ? mono_usec() : slot_end;
        next_size(s, p);
    }

    if (stopped(s)) {
        p.pmtu = p.brtt = 0;
        vrel_error_noclobber(&s->error, VREL_E_INIT_STOPPED_BY_APP, nullptr);
    }
    if (c.fd < 0)
        vrel_error_noclobber(&s->error, VREL_E_UDP_CONNECT, nullptr);
    s->pmtu = p.pmtu;
    s->brtt = p.brtt;

    // The session now holds what was concluded, which is what the builder writes.
    uint8_t pdu[VREL_PDU_UDP_SETUP_STOP_LEN];
    uint32_t pdu_len = 0;
    build_udp_sessini_stop_msg(s, pdu, &pdu_len);
    size_t sent = 0;
    int rc = s->feed != nullptr
                 ? vrel_feed_write_timeout(s, s->feed, pdu, pdu_len, &sent, k_stop_tmout_ms)
                 : EBADF;
    if (rc != 0 || sent != pdu_len) {
        const char *why =
            s->feed != nullptr && s->feed->errstr[0] != '\0' ? s->feed->errstr : strerror(rc);
        zv_err("start_pmtu_probing: failed to send STOP message, %s (errno=%d)", why, rc);
        vrel_error(&s->error, VREL_E_STOP_SEND,
                   "start_pmtu_probing: failed to send STOP message, %s", why);
        return -1;
    }
    if (c.fd >= 0)
        df_off(c);
    zv_dbg("Exiting from pMTU sender after receiving %d UDP packets...", c.packets);
    return has_error(s) ? -1 : 0;
}

int start_pmtu_brtt_recv(vrel_session_t *s) {
    if (s == nullptr)
        return -1;
    zv_dbg("start pMTU receiver...");
    start_clock(s);
    probe_ctx c{};
    c.s = s;
    choose_socket(c);
    answerer a;
    if (c.fd < 0) {
        vrel_error_noclobber(&s->error, VREL_E_UDP_CONNECT, nullptr);
        return -1;
    }
    if (vrel_udp_set_df(c.fd, c.ipv6, 1) != 0)
        zv_dbg("Warning: Unable to set Dont Fragment (DF) bit on");

    bool go_on = s->server || open_path(c, a);
    bool stop_read = false;
    int feed_fd = s->feed != nullptr ? s->feed->rfd : -1;
    while (go_on && !has_error(s)) {
        if (stopped(s)) {
            zv_err("start_pmtu_recv: stopped by application");
            vrel_error_noclobber(&s->error, VREL_E_INIT_STOPPED_BY_APP, nullptr);
            break;
        }
        int st = poll_stop(c, a);
        if (st < 0)
            break;
        if (st > 0) {
            if (parse_udp_sessini_stop_msg(s, a.stop, sizeof(a.stop)) < 0) {
                zv_err("start_pmtu_recv: unable to receive valid stop message");
                vrel_error(&s->error, VREL_E_PMTU_BRTT_STOP, nullptr);
            }
            stop_read = true;
            break;
        }
        uint64_t elapsed = vrel_session_setup_usec(s);
        if (elapsed > VREL_PROBE_LIMIT_USEC) {
            zv_dbg("connection attempt timeout, exiting...");
            break;
        }
        // Short slices: a transport may hold control bytes that its descriptor does not show.
        uint64_t left = VREL_PROBE_LIMIT_USEC - elapsed;
        int ready = wait_fds(c.fd, feed_fd, left < 200000 ? left : 200000);
        if (ready <= 0 || !(ready & 1))
            continue;
        int err = 0;
        ssize_t n = receive(c, &err);
        if (n < 2)
            continue;
        c.packets++;
        uint8_t type = c.buf[1];
        if (type == VREL_CTL_PROBE) {
            uint32_t ts = 0;
            uint32_t concl = a.concluded;
            if (parse_pmtu_brtt_probe_msg(s, c.buf, static_cast<size_t>(n), &concl, &ts) != 0) {
                zv_err("start_pmtu_recv: error in parsing pmtu_brtt_probe message");
                continue;
            }
            if (!s->udp_connected) {
                rebind(c, "start_pmtu_brtt_recv: calling create_udp_socket: local_ip_str");
                if (!connect_peer(c, "start_pmtu_recv: connect failure to IP addr %s", true))
                    return -1;
            }
            answer_probe(c, a, ts);
        } else if (VREL_DGRAM_IS_DATA(type) && (s->def == nullptr || s->def->cipher == 0)) {
            if (c.buf[0] == s->sess_id) {
                zv_dbg("start_pmtu_recv: received valid DATA packet type=%d", type);
                break;
            }
            zv_err("start_pmtu_recv: discard DATA packets with invalid id %hu",
                   static_cast<unsigned short>(c.buf[0]));
        } else {
            wrong_type(type, "start_pmtu_recv: received wrong type of message type=%d");
        }
    }

    if (!stop_read && !has_error(s)) {
        if (a.answered > 0) {
            size_t n = 0;
            // However the peer spreads the rest of the stop, it has the stop's time-out.
            vrel_msg_clock_t clock;
            vrel_msg_clock_init(&clock, k_stop_tmout_ms);
            if (a.stop_have > 0)
                vrel_msg_clock_start(&clock);
            int rc = s->feed == nullptr
                         ? EBADF
                         : vrel_feed_read_msg(s, s->feed, a.stop + a.stop_have,
                                              VREL_PDU_UDP_SETUP_STOP_LEN - a.stop_have, &n,
                                              k_stop_tmout_ms, &clock);
            if (rc != 0 || a.stop_have + n != VREL_PDU_UDP_SETUP_STOP_LEN) {
                zv_err("start_pmtu_recv: failed to read stop message (errno=%d)", rc);
                vrel_error(&s->error, VREL_E_STOP_RECV, "%s",
                           s->server ? "Client aborted session handshake"
                                     : "Server aborted session handshake");
            } else if (parse_udp_sessini_stop_msg(s, a.stop, sizeof(a.stop)) < 0) {
                zv_err("start_pmtu_recv: failed to receive valid stop message");
                vrel_error(&s->error, VREL_E_PMTU_BRTT_STOP, nullptr);
            }
        } else {
            vrel_error_noclobber(
                &s->error, s->server ? VREL_E_SERVER_NO_CLIENT : VREL_E_CLIENT_NO_SERVER, nullptr);
        }
    }
    zv_dbg("Exiting from pMTU receiver after receiving %d UDP packets...", c.packets);
    df_off(c);
    return has_error(s) ? -1 : 0;
}
