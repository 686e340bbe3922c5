#include "vrel_pace.h"

#include <gtest/gtest.h>

#include "support/vrel_bare_session.h"

TEST(VrelPace, BatchForRateAndBlockSize) {
    struct Case {
        uint32_t wire;
        uint64_t rate;
        int disable;
        uint32_t batch;
        uint32_t interval;
        uint32_t count;
    };
    const Case cases[] = {
        // 1492 x 8,000,000 / 1e8 = 119 us per datagram: 41 in 5 ms, 4893 us per batch.
        {1492, 100000000, 0, 0, 4893, 41},
        // 5968 us per datagram at 2 Mbps: one datagram per batch.
        {1492, 2000000, 0, 0, 5968, 1},
        // A configured batch size holds at any rate; the interval grows with it.
        {1492, 100000000, 0, 10, 1193, 10},
        {1492, 2000000, 0, 10, 59680, 10},
        // Batching disabled: one datagram each time.
        {1492, 100000000, 1, 10, 119, 1},
        // 1 Gbps with 8960-byte blocks (9000 on the link): 5 ms carry 69 datagrams of 72 us.
        {9000, 1000000000, 0, 0, 4968, 69},
        // The boundary: at 4999 us per datagram the 5 ms batch holds one; 5000 us is not batched.
        {1492, 2387677, 0, 0, 4999, 1},
        {1492, 2387200, 0, 0, 5000, 1},
        // A rate too low for 32 bits of interval is held there; an unset rate never overflows.
        {1492, 1, 0, 0, UINT32_MAX, 1},
        {1492, UINT64_MAX, 0, 0, 2, UINT32_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.wire) + " @ " + std::to_string(c.rate));
        uint32_t interval = 0, count = 0;
        ASSERT_EQ(0, vrel_pace_batch(c.wire, c.rate, c.disable, c.batch, &interval, &count));
        EXPECT_EQ(c.interval, interval);
        EXPECT_EQ(c.count, count);
    }
    uint32_t i = 7, n = 7;
    EXPECT_EQ(-1, vrel_pace_batch(1492, 0, 0, 0, &i, &n));
    EXPECT_EQ(-1, vrel_pace_batch(0, 100000000, 0, 0, &i, &n));
    EXPECT_EQ(7u, i);
}

TEST(VrelPace, WireBytesCountEveryHeaderTheLinkCarries) {
    struct Case {
        uint32_t block;
        int cipher, ipv6;
        uint32_t wire;
    };
    const Case cases[] = {
        {1436, 0, 0, 1476}, // 12-byte header, 8 UDP, 20 IPv4: the 1476-byte packet of a 1492 path
        {1408, 1, 0, 1468}, // counter and check value: 32 bytes of our own
        {1436, 0, 1, 1496}, // 40-byte IPv6 header
        {1408, 1, 1, 1488},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.block) + " cipher " + std::to_string(c.cipher) + " ipv6 " +
                     std::to_string(c.ipv6));
        EXPECT_EQ(c.wire, vrel_pace_wire_bytes(c.block, c.cipher, c.ipv6));
    }
}

TEST(VrelPace, EncryptedSessionPacesItsLongerDatagrams) {
    // With a cipher each 1408-byte block takes 1468 bytes on the link: a batch at 1 Gbps
    // must leave room for them, or a target equal to the link rate overfills it.
    zvtest::BareSession b("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", 1, 1);
    vrel_session_t *s = b.s;
    s->block_size = 1408;
    ASSERT_EQ(0, init_ipd(s));
    EXPECT_EQ(1468ull * 8000000, s->pace_num);
    s->calc_rate = 1000000000;
    calculate_ipd(s);
    // 5 ms at 1 Gbps carry 625,000 bytes: 425 datagrams of 1468 bytes in 4991 us (counting
    // only block and header, 1440 bytes, would send 434 in that time, 2 % over the link).
    EXPECT_EQ(425u, s->ipd_pkn);
    EXPECT_EQ(4991u, s->ipd_target);
    s->ipv6 = 1;
    ASSERT_EQ(0, init_ipd(s));
    EXPECT_EQ(1488ull * 8000000, s->pace_num);
}

TEST(VrelPace, SessionPacingFollowsCalcRate) {
    zvtest::BareSession b;
    vrel_session_t *s = b.s;
    s->block_size = 1452;
    ASSERT_EQ(0, init_ipd(s));
    EXPECT_EQ(1492ull * 8000000, s->pace_num);
    s->ipd_target = 11;
    s->ipd_pkn = 22;
    calculate_ipd(s); // calc_rate 0: nothing changes
    EXPECT_EQ(11u, s->ipd_target);
    uint32_t interval = 0, count = 0;
    calculate_ipd_r(s, &interval, &count);
    EXPECT_EQ(11u, interval);
    EXPECT_EQ(22u, count);
    s->calc_rate = 100000000;
    calculate_ipd(s);
    EXPECT_EQ(4893u, s->ipd_target);
    EXPECT_EQ(41u, s->ipd_pkn);
    s->calc_rate = 2000000;
    calculate_ipd_r(s, &interval, &count);
    EXPECT_EQ(5968u, interval);
    EXPECT_EQ(1u, count);
    EXPECT_EQ(4893u, s->ipd_target); // not stored
}

TEST(VrelPace, RetransmissionPolling) {
    zvtest::BareSession b;
    vrel_session_t *s = b.s;
    s->block_size = 1452;
    struct Case {
        uint64_t target;
        uint32_t max_rex;
        uint32_t interval;
        uint32_t num;
    };
    const Case cases[] = {
        {1000000, 240, 11616, 1},      // a block takes 11,616 us: one request per block time
        {100000000, 240, 10000, 86},   // 10 ms carry 86 blocks
        {1000000000, 240, 10000, 240}, // capped at the entries per request
        {1000000000, 100, 10000, 100},
        {1161600, 240, 10000, 1}, // exactly 10 ms per block: still the 10 ms poll
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        s->rates.target_rate = c.target;
        s->def->max_rex = c.max_rex;
        calc_rex_poll_int(s);
        EXPECT_EQ(c.interval, s->rex_poll_usec);
        EXPECT_EQ(c.num, s->rex_num);
    }
    // Requests for one poll: what the current rate sends in the time since the last, unbounded.
    s->calc_rate = 1000000000;
    calc_rex_num_int(s, 50000);
    EXPECT_EQ(4304u, s->rex_num);
    s->rates.target_rate = 0;
    calc_rex_num_int(s, 1);
    EXPECT_EQ(4304u, s->rex_num); // target 0: nothing changes
}
