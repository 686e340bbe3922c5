#include "vrel_udp_rxq.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zv_time.h"

namespace {

/* A receiver on 127.0.0.1 and a sender connected to it. */
struct Pair {
    Pair() {
        rx = socket(AF_INET, SOCK_DGRAM, 0);
        tx = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        ok = rx >= 0 && tx >= 0 && bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
             getsockname(rx, reinterpret_cast<sockaddr *>(&a), &len) == 0 &&
             connect(tx, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    }
    ~Pair() {
        close(rx);
        close(tx);
    }
    void send_str(const std::string &d) const {
        ASSERT_EQ(static_cast<ssize_t>(d.size()), send(tx, d.data(), d.size(), 0));
    }
    int rx = -1, tx = -1;
    bool ok = false;
};

/* The datagram of |len| bytes in |slot|, read back from its pieces. */
std::string gather(vrel_udp_rxq_t *q, uint32_t slot, size_t len) {
    std::string out;
    for (uint32_t p = 0; p < q->pieces && out.size() < len; p++) {
        size_t n = len - out.size() < q->piece_len[p] ? len - out.size() : q->piece_len[p];
        out.append(reinterpret_cast<const char *>(vrel_udp_rxq_piece(q, slot, p)), n);
    }
    return out;
}

} // namespace

TEST(VrelUdpRxq, DatagramsComeOutInOrderAcrossPartialBatches) {
    // Seven datagrams waiting, four slots: one call takes four, the next the other three,
    // and each is scattered over the pieces as a single receive would place it.
    Pair p;
    ASSERT_TRUE(p.ok);
    const uint32_t pieces[] = {12, 100, 16, 300};
    vrel_udp_rxq_t q;
    ASSERT_EQ(0, vrel_udp_rxq_init(&q, 4, pieces, 4));
    std::string sent[7];
    for (int i = 0; i < 7; i++) {
        sent[i] = std::string(static_cast<size_t>(20 + 60 * i), static_cast<char>('A' + i));
        p.send_str(sent[i]);
    }
    for (int i = 0; i < 7; i++) {
        SCOPED_TRACE(i);
        uint32_t slot = 99;
        int cut = -1;
        ASSERT_EQ(static_cast<ssize_t>(sent[i].size()), vrel_udp_rxq_next(&q, p.rx, &slot, &cut));
        EXPECT_EQ(0, cut);
        EXPECT_EQ(static_cast<uint32_t>(i % 4), slot);
        EXPECT_EQ(sent[i], gather(&q, slot, sent[i].size()));
        EXPECT_EQ(i < 4 ? 3u - i : 6u - i, vrel_udp_rxq_pending(&q));
    }
    EXPECT_EQ(2u, q.calls);
    EXPECT_EQ(0, vrel_udp_rxq_next(&q, p.rx, nullptr, nullptr)); // none waiting
    EXPECT_EQ(7u, q.received);
    vrel_udp_rxq_fini(&q);
}

TEST(VrelUdpRxq, LongDatagramsAreFlaggedAndEmptyOnesPassedOver) {
    Pair p;
    ASSERT_TRUE(p.ok);
    const uint32_t pieces[] = {12, 20};
    vrel_udp_rxq_t q;
    ASSERT_EQ(0, vrel_udp_rxq_init(&q, 8, pieces, 2));
    p.send_str(std::string(40, 'x')); // 8 bytes more than a slot holds
    p.send_str("");
    p.send_str("after");
    uint32_t slot = 0;
    int cut = 0;
    ASSERT_EQ(32, vrel_udp_rxq_next(&q, p.rx, &slot, &cut));
    EXPECT_EQ(1, cut);
    EXPECT_EQ(std::string(32, 'x'), gather(&q, slot, 32));
    ASSERT_EQ(5, vrel_udp_rxq_next(&q, p.rx, &slot, &cut));
    EXPECT_EQ(0, cut);
    EXPECT_EQ("after", gather(&q, slot, 5));
    vrel_udp_rxq_fini(&q);
}

TEST(VrelUdpRxq, ErrorsAndBadArguments) {
    const uint32_t pieces[] = {12, 100};
    const uint32_t zero[] = {12, 0};
    vrel_udp_rxq_t q;
    EXPECT_EQ(EINVAL, vrel_udp_rxq_init(nullptr, 4, pieces, 2));
    EXPECT_EQ(EINVAL, vrel_udp_rxq_init(&q, 4, nullptr, 2));
    EXPECT_EQ(EINVAL, vrel_udp_rxq_init(&q, 4, pieces, 0));
    EXPECT_EQ(EINVAL, vrel_udp_rxq_init(&q, 4, pieces, VREL_UDP_RXQ_PIECES + 1));
    EXPECT_EQ(EINVAL, vrel_udp_rxq_init(&q, 4, zero, 2));
    ASSERT_EQ(0, vrel_udp_rxq_init(&q, 1000, pieces, 2));
    EXPECT_EQ(static_cast<uint32_t>(VREL_UDP_RXQ_MAX), q.cap);
    EXPECT_EQ(nullptr, vrel_udp_rxq_piece(&q, q.cap, 0));
    EXPECT_EQ(nullptr, vrel_udp_rxq_piece(&q, 0, 2));
    // Pieces start 16-byte aligned, so a cipher may work on them in place.
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(vrel_udp_rxq_piece(&q, 3, 1)) % 16);
    errno = 0;
    EXPECT_EQ(-1, vrel_udp_rxq_next(&q, -1, nullptr, nullptr));
    EXPECT_EQ(EBADF, errno);
    vrel_udp_rxq_fini(&q);
    vrel_udp_rxq_fini(nullptr);
    EXPECT_EQ(-1, vrel_udp_rxq_next(&q, 0, nullptr, nullptr));
}

namespace {

/* Sends |n| datagrams of |seg| bytes and a last one of |last| bytes in one offloaded send. */
bool send_offloaded(int fd, uint32_t seg, uint32_t n, uint32_t last, char first) {
    std::string run;
    for (uint32_t i = 0; i < n; i++)
        run.append(seg, static_cast<char>(first + i));
    run.append(last, static_cast<char>(first + n));
    iovec v{run.data(), run.size()};
    msghdr msg{};
    msg.msg_iov = &v;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = 103; // UDP_SEGMENT
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t s = static_cast<uint16_t>(seg);
    memcpy(CMSG_DATA(c), &s, sizeof(s));
    return sendmsg(fd, &msg, 0) == static_cast<ssize_t>(run.size());
}

int gro_of(int fd) {
    int v = -1;
    socklen_t len = sizeof(v);
    return getsockopt(fd, SOL_UDP, 104 /* UDP_GRO */, &v, &len) == 0 ? v : -1;
}

} // namespace

TEST(VrelUdpRxq, OffloadedRunsAreCutIntoTheirDatagrams) {
    // An offloaded send on the loopback reaches a socket with receive offload as one buffer:
    // the queue hands out each datagram in its pieces, the shorter last one too, then a
    // datagram sent on its own.
    Pair p;
    ASSERT_TRUE(p.ok);
    const uint32_t pieces[] = {12, 1000, 16, 300};
    vrel_udp_rxq_t q;
    ASSERT_EQ(0, vrel_udp_rxq_init(&q, 4, pieces, 4));
    ASSERT_EQ(0, vrel_udp_rxq_offload(&q, p.rx));
    EXPECT_EQ(1, gro_of(p.rx));
    EXPECT_EQ(EINVAL, vrel_udp_rxq_offload(&q, p.rx)); // once
    ASSERT_TRUE(send_offloaded(p.tx, 1028, 10, 300, 'a'));
    ASSERT_TRUE(send_offloaded(p.tx, 500, 3, 500, 'A')); // equal to the end: four of 500
    p.send_str("alone");
    struct Want {
        size_t len;
        char fill;
    };
    std::vector<Want> want;
    for (int i = 0; i < 10; i++)
        want.push_back({1028, static_cast<char>('a' + i)});
    want.push_back({300, static_cast<char>('a' + 10)});
    for (int i = 0; i < 4; i++)
        want.push_back({500, static_cast<char>('A' + i)});
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(i);
        uint32_t slot = 99;
        int cut = -1;
        ASSERT_EQ(static_cast<ssize_t>(want[i].len), vrel_udp_rxq_next(&q, p.rx, &slot, &cut));
        EXPECT_EQ(0, cut);
        EXPECT_LT(slot, 4u);
        EXPECT_EQ(std::string(want[i].len, want[i].fill), gather(&q, slot, want[i].len));
    }
    uint32_t slot = 0;
    ASSERT_EQ(5, vrel_udp_rxq_next(&q, p.rx, &slot, nullptr));
    EXPECT_EQ("alone", gather(&q, slot, 5));
    EXPECT_EQ(0, vrel_udp_rxq_next(&q, p.rx, nullptr, nullptr));
    EXPECT_EQ(16u, q.received);
    // The kernel handed over the runs as they were sent, not datagram by datagram.
    EXPECT_GE(q.coalesced, 1u);
    EXPECT_LT(q.calls, q.received);
    vrel_udp_rxq_fini(&q);
    // The socket outlives the queue, and its later readers take one datagram per receive.
    EXPECT_EQ(0, gro_of(p.rx));
}

TEST(VrelUdpRxq, OffloadedDatagramsLongerThanASlotAreFlagged) {
    Pair p;
    ASSERT_TRUE(p.ok);
    const uint32_t pieces[] = {12, 20};
    vrel_udp_rxq_t q;
    ASSERT_EQ(0, vrel_udp_rxq_init(&q, 2, pieces, 2));
    ASSERT_EQ(0, vrel_udp_rxq_offload(&q, p.rx));
    ASSERT_TRUE(send_offloaded(p.tx, 40, 3, 10, 'k'));
    // Three datagrams of 40 bytes in a slot of 32 and a last one of 10 that fits.
    uint32_t slot = 0;
    int cut = 0;
    for (char c = 'k'; c < 'k' + 3; c++) {
        SCOPED_TRACE(c);
        ASSERT_EQ(32, vrel_udp_rxq_next(&q, p.rx, &slot, &cut));
        EXPECT_EQ(1, cut);
        EXPECT_EQ(std::string(32, c), gather(&q, slot, 32));
        EXPECT_EQ(static_cast<uint32_t>('k' + 3 - c), vrel_udp_rxq_pending(&q));
    }
    ASSERT_EQ(10, vrel_udp_rxq_next(&q, p.rx, &slot, &cut));
    EXPECT_EQ(0, cut);
    EXPECT_EQ(std::string(10, 'n'), gather(&q, slot, 10));
    EXPECT_EQ(0u, vrel_udp_rxq_pending(&q));
    vrel_udp_rxq_fini(&q);
}

TEST(VrelUdpRxq, ASocketWithoutOffloadStillReceives) {
    // A datagram socket that knows no UDP options refuses offload; the queue goes on as before.
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
    const uint32_t pieces[] = {12, 100};
    vrel_udp_rxq_t q;
    ASSERT_EQ(0, vrel_udp_rxq_init(&q, 4, pieces, 2));
    int rc = vrel_udp_rxq_offload(&q, sv[0]);
    EXPECT_NE(0, rc);
    EXPECT_EQ(0, q.gro);
    for (int i = 0; i < 6; i++) {
        std::string d(static_cast<size_t>(10 + i), static_cast<char>('p' + i));
        ASSERT_EQ(static_cast<ssize_t>(d.size()), send(sv[1], d.data(), d.size(), 0));
    }
    for (int i = 0; i < 6; i++) {
        uint32_t slot = 0;
        ASSERT_EQ(10 + i, vrel_udp_rxq_next(&q, sv[0], &slot, nullptr));
        EXPECT_EQ(std::string(static_cast<size_t>(10 + i), static_cast<char>('p' + i)),
                  gather(&q, slot, static_cast<size_t>(10 + i)));
    }
    EXPECT_EQ(EINVAL, vrel_udp_rxq_offload(nullptr, sv[0]));
    vrel_udp_rxq_fini(&q);
    close(sv[0]);
    close(sv[1]);
}

namespace {

uint64_t mono_usec() {
    return zv_time_clock_usec(CLOCK_MONOTONIC);
}

int stamps_of(int fd) {
    int on = -1;
    socklen_t len = sizeof(on);
    return getsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, &len) == 0 ? on : -1;
}

} // namespace

TEST(VrelUdpRxq, ArrivalTimesTellWhenEachDatagramReachedTheSocket) {
    // Datagrams sent a while before they are read carry the time they arrived, not the time
    // they were read, on the monotonic clock; with and without offload, plain sends and
    // offloaded runs alike. Without stamps the arrival is unknown.
    for (bool offload : {false, true}) {
        SCOPED_TRACE(offload ? "offload" : "plain");
        Pair p;
        ASSERT_TRUE(p.ok);
        const uint32_t pieces[] = {12, 1000, 16, 300};
        vrel_udp_rxq_t q;
        ASSERT_EQ(0, vrel_udp_rxq_init(&q, 4, pieces, 4));
        p.send_str("before");
        uint32_t slot = 0;
        ASSERT_EQ(6, vrel_udp_rxq_next(&q, p.rx, &slot, nullptr));
        EXPECT_EQ(0u, vrel_udp_rxq_arrival(&q));
        ASSERT_EQ(0, vrel_udp_rxq_stamp(&q, p.rx));
        EXPECT_EQ(EINVAL, vrel_udp_rxq_stamp(&q, p.rx)); // once
        EXPECT_NE(0, stamps_of(p.rx));
        // The kernel switches its receive stamping on a moment after the first socket asks
        // (when no other socket had it on); until then a datagram is stamped as it is read.
        // Wait for a datagram that shows its age.
        bool live = false;
        for (int i = 0; i < 500 && !live; i++) {
            p.send_str("probe");
            usleep(2000);
            const uint64_t before_read = mono_usec();
            ASSERT_EQ(5, vrel_udp_rxq_next(&q, p.rx, &slot, nullptr));
            const uint64_t at = vrel_udp_rxq_arrival(&q);
            live = at != 0 && at + 1000 < before_read;
        }
        ASSERT_TRUE(live) << "receive stamps never showed a datagram's age";
        q.stamped = 0;
        if (offload) {
            ASSERT_EQ(0, vrel_udp_rxq_offload(&q, p.rx));
        }
        const uint64_t t0 = mono_usec();
        for (int i = 0; i < 6; i++)
            p.send_str(std::string(static_cast<size_t>(40 + i), static_cast<char>('a' + i)));
        ASSERT_TRUE(send_offloaded(p.tx, 1028, 5, 300, 'A'));
        const uint64_t t1 = mono_usec();
        // Read well after they arrived: a receiver held off the CPU.
        usleep(30000);
        const uint64_t t2 = mono_usec();
        for (int i = 0; i < 12; i++) {
            SCOPED_TRACE(i);
            ASSERT_GT(vrel_udp_rxq_next(&q, p.rx, &slot, nullptr), 0);
            uint64_t at = vrel_udp_rxq_arrival(&q);
            EXPECT_GE(at + 1000, t0); // the wall and monotonic clocks are read apart
            EXPECT_LE(at, t1 + 1000);
            EXPECT_LT(at, t2);
        }
        EXPECT_EQ(12u, q.stamped);
        EXPECT_EQ(0, vrel_udp_rxq_next(&q, p.rx, nullptr, nullptr));
        vrel_udp_rxq_fini(&q);
        // The socket outlives the queue without the stamps.
        EXPECT_EQ(0, stamps_of(p.rx));
    }
}

TEST(VrelUdpRxq, StampsRefusedOrMisusedLeaveTheQueueReceiving) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM, 0, sv));
    int pipe_fd[2];
    ASSERT_EQ(0, pipe(pipe_fd));
    const uint32_t pieces[] = {12, 100};
    vrel_udp_rxq_t q;
    EXPECT_EQ(EINVAL, vrel_udp_rxq_stamp(nullptr, sv[0]));
    ASSERT_EQ(0, vrel_udp_rxq_init(&q, 4, pieces, 2));
    EXPECT_EQ(EINVAL, vrel_udp_rxq_stamp(&q, -1));
    EXPECT_EQ(0u, vrel_udp_rxq_arrival(nullptr));
    // A descriptor that is no socket refuses the stamps: the queue is left as it was, and its
    // datagrams come through without arrival times.
    EXPECT_EQ(ENOTSOCK, vrel_udp_rxq_stamp(&q, pipe_fd[0]));
    EXPECT_EQ(0, q.stamps);
    EXPECT_EQ(nullptr, q.arrival);
    for (int i = 0; i < 5; i++) {
        std::string d(static_cast<size_t>(10 + i), static_cast<char>('p' + i));
        ASSERT_EQ(static_cast<ssize_t>(d.size()), send(sv[1], d.data(), d.size(), 0));
    }
    for (int i = 0; i < 5; i++) {
        uint32_t slot = 0;
        ASSERT_EQ(10 + i, vrel_udp_rxq_next(&q, sv[0], &slot, nullptr));
        EXPECT_EQ(std::string(static_cast<size_t>(10 + i), static_cast<char>('p' + i)),
                  gather(&q, slot, static_cast<size_t>(10 + i)));
        EXPECT_EQ(0u, vrel_udp_rxq_arrival(&q));
    }
    EXPECT_EQ(0u, q.stamped);
    // The refusal did not count as stamping: a socket may still have them. A local datagram
    // socket stamps too.
    ASSERT_EQ(0, vrel_udp_rxq_stamp(&q, sv[0]));
    EXPECT_EQ(1, q.stamps);
    ASSERT_EQ(5, send(sv[1], "after", 5, 0));
    uint32_t slot = 0;
    ASSERT_EQ(5, vrel_udp_rxq_next(&q, sv[0], &slot, nullptr));
    EXPECT_EQ("after", gather(&q, slot, 5));
    EXPECT_NE(0u, vrel_udp_rxq_arrival(&q));
    EXPECT_EQ(1u, q.stamped);
    vrel_udp_rxq_fini(&q);
    close(pipe_fd[0]);
    close(pipe_fd[1]);
    close(sv[0]);
    close(sv[1]);
}
