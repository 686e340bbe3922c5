#include "vrel_udp_rxq.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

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
