#include "vrel_udp_txq.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

/* A UDP socket on 127.0.0.1 with a port the system picked. */
int bound_socket(uint16_t *port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
        return -1;
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

int connect_to(int fd, uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
}

/* A sender connected to a receiver on loopback. */
struct Pair {
    Pair() {
        uint16_t port = 0, unused = 0;
        rx = bound_socket(&port);
        tx = bound_socket(&unused);
        int big = 8 << 20;
        setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        ok = rx >= 0 && tx >= 0 && connect_to(tx, port) == 0;
    }
    ~Pair() {
        close(rx);
        close(tx);
    }
    /* The next datagram waiting at the receiver; empty when none is. */
    std::string next() {
        std::vector<char> buf(70000);
        ssize_t n = recv(rx, buf.data(), buf.size(), MSG_DONTWAIT);
        return n < 0 ? std::string() : std::string(buf.data(), static_cast<size_t>(n));
    }
    int rx = -1, tx = -1;
    bool ok = false;
};

/* Datagram |i| of a test: its index spelled out, then a fill that differs per datagram. */
std::string dgram(uint32_t i, uint32_t len) {
    std::string d(len, static_cast<char>('a' + i % 26));
    std::string tag = std::to_string(i) + ":";
    d.replace(0, tag.size() < len ? tag.size() : len, tag.substr(0, len));
    return d;
}

void queue(vrel_udp_txq_t *q, const std::string &d) {
    uint8_t *slot = vrel_udp_txq_slot(q);
    ASSERT_NE(nullptr, slot);
    memcpy(slot, d.data(), d.size());
    ASSERT_EQ(0, vrel_udp_txq_push(q, static_cast<uint32_t>(d.size())));
}

} // namespace

TEST(VrelUdpTxq, DatagramsArriveAsQueued) {
    // Whatever the kernel does with a run, the receiver must see each datagram on its own,
    // in order, with its own bytes: runs of equal sizes, a shorter last one, sizes that change.
    struct Case {
        const char *name;
        int mode;
        std::vector<uint32_t> lens;
    };
    const std::vector<uint32_t> full(64, 1448);
    std::vector<uint32_t> short_last(10, 1448);
    short_last.back() = 100;
    const std::vector<uint32_t> mixed = {1448, 1448, 600, 1448, 1448, 1448, 2000, 17, 1448};
    const Case cases[] = {
        {"offload, a full queue over two runs", VREL_UDP_TXQ_GSO, full},
        {"offload, a shorter last datagram", VREL_UDP_TXQ_GSO, short_last},
        {"offload, sizes that change", VREL_UDP_TXQ_GSO, mixed},
        {"offload, a single datagram", VREL_UDP_TXQ_GSO, {1448}},
        {"sendmmsg, a full queue", VREL_UDP_TXQ_MMSG, full},
        {"sendmmsg, sizes that change", VREL_UDP_TXQ_MMSG, mixed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        ASSERT_TRUE(p.ok);
        vrel_udp_txq_t q;
        ASSERT_EQ(0, vrel_udp_txq_init(&q, 2000, VREL_UDP_TXQ_MAX, c.mode));
        for (uint32_t i = 0; i < c.lens.size(); i++)
            queue(&q, dgram(i, c.lens[i]));
        EXPECT_EQ(c.lens.size(), vrel_udp_txq_flush(&q, p.tx));
        for (uint32_t i = 0; i < c.lens.size(); i++) {
            EXPECT_EQ(0, q.result[i]) << i;
            EXPECT_EQ(dgram(i, c.lens[i]), p.next()) << i;
        }
        EXPECT_EQ("", p.next());
        EXPECT_LT(q.calls, c.lens.size() > 1 ? c.lens.size() : 2u); // fewer calls than datagrams
        EXPECT_EQ(c.mode, q.mode);
        vrel_udp_txq_fini(&q);
    }
}

TEST(VrelUdpTxq, QueueIsReusedAfterReset) {
    Pair p;
    ASSERT_TRUE(p.ok);
    vrel_udp_txq_t q;
    ASSERT_EQ(0, vrel_udp_txq_init(&q, 1500, 3, VREL_UDP_TXQ_GSO));
    for (uint32_t i = 0; i < 3; i++)
        queue(&q, dgram(i, 1500));
    EXPECT_EQ(nullptr, vrel_udp_txq_slot(&q)); // full at its capacity
    EXPECT_EQ(EINVAL, vrel_udp_txq_push(&q, 1500));
    EXPECT_EQ(3u, vrel_udp_txq_flush(&q, p.tx));
    EXPECT_EQ(3u, q.count); // the results stay until reset
    vrel_udp_txq_reset(&q);
    queue(&q, dgram(7, 700));
    EXPECT_EQ(1u, vrel_udp_txq_flush(&q, p.tx));
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_EQ(dgram(i, 1500), p.next());
    EXPECT_EQ(dgram(7, 700), p.next());
    EXPECT_EQ(4u, q.sent);
    vrel_udp_txq_fini(&q);
}

TEST(VrelUdpTxq, RefusedOffloadFallsBackToSendmmsg) {
    // Without UDP checksums the kernel cannot offload a run: the queue must still deliver
    // every datagram, and stop trying the offload.
    Pair p;
    ASSERT_TRUE(p.ok);
    int on = 1;
    ASSERT_EQ(0, setsockopt(p.tx, SOL_SOCKET, SO_NO_CHECK, &on, sizeof(on)));
    vrel_udp_txq_t q;
    ASSERT_EQ(0, vrel_udp_txq_init(&q, 1448, 8, VREL_UDP_TXQ_GSO));
    for (uint32_t i = 0; i < 8; i++)
        queue(&q, dgram(i, 1448));
    EXPECT_EQ(8u, vrel_udp_txq_flush(&q, p.tx));
    EXPECT_EQ(VREL_UDP_TXQ_MMSG, q.mode);
    for (uint32_t i = 0; i < 8; i++)
        EXPECT_EQ(dgram(i, 1448), p.next()) << i;
    vrel_udp_txq_fini(&q);
}

TEST(VrelUdpTxq, RefusedDatagramsAreReportedOneByOne) {
    // A peer whose port is closed: loopback answers with port-unreachable messages, and a
    // send after one arrives is refused with ECONNREFUSED. How many arrive depends on the
    // kernel's limit on such messages (shared with everything else on the machine), so
    // queues are sent until one refusal shows; every flush must report exactly which
    // datagrams went, a sendmmsg queue goes on after a refusal, and an offloaded run
    // shares one outcome.
    for (int mode : {VREL_UDP_TXQ_MMSG, VREL_UDP_TXQ_GSO}) {
        SCOPED_TRACE(mode);
        uint16_t closed = 0, unused = 0;
        int gone = bound_socket(&closed);
        ASSERT_GE(gone, 0);
        close(gone);
        int tx = bound_socket(&unused);
        ASSERT_EQ(0, connect_to(tx, closed));
        vrel_udp_txq_t q;
        ASSERT_EQ(0, vrel_udp_txq_init(&q, 1448, VREL_UDP_TXQ_MAX, mode));
        bool seen = false;
        for (int round = 0; round < 2000 && !seen; round++) {
            vrel_udp_txq_reset(&q);
            for (uint32_t i = 0; i < VREL_UDP_TXQ_MAX; i++)
                queue(&q, dgram(i, 1448));
            uint64_t calls = q.calls;
            uint32_t sent = vrel_udp_txq_flush(&q, tx);
            calls = q.calls - calls;
            uint32_t ok = 0, first_refused = VREL_UDP_TXQ_MAX;
            for (uint32_t i = 0; i < q.count; i++) {
                ASSERT_TRUE(q.result[i] == 0 || q.result[i] == ECONNREFUSED)
                    << i << " " << q.result[i];
                ok += q.result[i] == 0;
                if (q.result[i] != 0 && first_refused == VREL_UDP_TXQ_MAX)
                    first_refused = i;
            }
            ASSERT_EQ(sent, ok);
            if (first_refused == VREL_UDP_TXQ_MAX)
                continue;
            seen = true;
            if (mode == VREL_UDP_TXQ_MMSG) {
                if (first_refused + 1 < q.count) {
                    EXPECT_GE(calls, 2u); // resumed after the refused datagram
                }
            } else {
                const uint32_t run = VREL_UDP_TXQ_GSO_BYTES / 1448; // datagrams per offloaded send
                for (uint32_t i = 1; i < q.count; i++) {
                    if (i % run != 0) {
                        EXPECT_EQ(q.result[i - 1], q.result[i]) << i;
                    }
                }
            }
        }
        EXPECT_TRUE(seen);
        vrel_udp_txq_fini(&q);
        close(tx);
    }
}

TEST(VrelUdpTxq, BadArguments) {
    vrel_udp_txq_t q;
    EXPECT_EQ(EINVAL, vrel_udp_txq_init(nullptr, 1448, 8, VREL_UDP_TXQ_GSO));
    EXPECT_EQ(EINVAL, vrel_udp_txq_init(&q, 0, 8, VREL_UDP_TXQ_GSO));
    EXPECT_EQ(EINVAL, vrel_udp_txq_init(&q, 65508, 8, VREL_UDP_TXQ_GSO));
    ASSERT_EQ(0, vrel_udp_txq_init(&q, 100, 1000, VREL_UDP_TXQ_GSO));
    EXPECT_EQ(static_cast<uint32_t>(VREL_UDP_TXQ_MAX), q.cap);
    EXPECT_EQ(EINVAL, vrel_udp_txq_push(&q, 0));
    EXPECT_EQ(EINVAL, vrel_udp_txq_push(&q, 101));
    EXPECT_EQ(0u, vrel_udp_txq_flush(&q, -1)); // nothing queued: no call
    EXPECT_EQ(0u, q.calls);
    ASSERT_EQ(0, vrel_udp_txq_push(&q, 100));
    EXPECT_EQ(0u, vrel_udp_txq_flush(&q, -1));
    EXPECT_EQ(EBADF, q.result[0]);
    vrel_udp_txq_fini(&q);
    vrel_udp_txq_fini(nullptr);
    EXPECT_EQ(nullptr, vrel_udp_txq_slot(&q));
}

TEST(VrelUdpTxq, FullSendBufferWaitsForRoomThenReports) {
    // A local datagram pair holds only a few datagrams that nobody reads: the queue must
    // wait for room, give up, and report exactly which datagrams went (the first ones, in
    // order) and which the full buffer refused.
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv));
    int small = 4096; // a few datagrams' worth: a datagram not yet read is charged to its sender
    ASSERT_EQ(0, setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)));
    vrel_udp_txq_t q;
    ASSERT_EQ(0, vrel_udp_txq_init(&q, 1448, VREL_UDP_TXQ_MAX, VREL_UDP_TXQ_MMSG));
    for (uint32_t i = 0; i < VREL_UDP_TXQ_MAX; i++)
        queue(&q, dgram(i, 1448));
    uint32_t sent = vrel_udp_txq_flush(&q, sv[0]);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, static_cast<uint32_t>(VREL_UDP_TXQ_MAX));
    EXPECT_GE(q.waits, 1u);
    for (uint32_t i = 0; i < q.count; i++)
        EXPECT_EQ(i < sent ? 0 : EAGAIN, q.result[i]) << i;
    std::vector<char> buf(2000);
    for (uint32_t i = 0; i < sent; i++) {
        ssize_t n = recv(sv[1], buf.data(), buf.size(), MSG_DONTWAIT);
        ASSERT_EQ(1448, n) << i;
        EXPECT_EQ(dgram(i, 1448), std::string(buf.data(), 1448)) << i;
    }
    EXPECT_LT(recv(sv[1], buf.data(), buf.size(), MSG_DONTWAIT), 0);
    vrel_udp_txq_fini(&q);
    close(sv[0]);
    close(sv[1]);
}
