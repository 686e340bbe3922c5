#include "vrel_bwmeas.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <math.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "support/peer_process.h"
#include "support/zv_log_fixture.h"
#include "vrel.h"
#include "vrel_mtu.h"
#include "zv_endian.h"

namespace {

vrel_bwmeas_t context(vrel_security_t *sec) {
    vrel_bwmeas_t c = {};
    c.sid = 0x42;
    c.mtu = 1492;
    c.pairs = 50;
    c.rate_kbps = 10000;
    c.timeout = VREL_BWMEAS_TIMEOUT;
    c.udp_sock = -1;
    gettimeofday(&c.start, nullptr);
    c.security = sec;
    return c;
}

std::vector<uint8_t> probe(const vrel_bwmeas_t &c, uint32_t seq, uint32_t pos, uint32_t op = 3) {
    vrel_bwmeas_op_t st = {};
    st.op = op;
    st.seq = seq;
    st.pos = pos;
    std::vector<uint8_t> buf(vrel_bwmeas_probe_size(&c));
    EXPECT_GT(build_bw_probe_msg(&c, &st, buf.data()), 0);
    return buf;
}

} // namespace

TEST(VrelBwmeas, ProbeSizeAndPairPeriod) {
    struct Case {
        uint32_t mtu, requested, size;
    };
    const Case cases[] = {
        {1492, 0, 1464},
        {1492, 2000, 1464},
        {1492, 1000, 1000},
        {1492, 1464, 1464},
        {1006, 1000, 978},
        {0, 0, 1464},                      // nothing concluded: the default datagram
        {1492, 10, VREL_BWMEAS_MIN_PROBE}, // never too small for its own fields
    };
    for (const Case &c : cases) {
        vrel_bwmeas_t ctx = {};
        ctx.mtu = c.mtu;
        ctx.probe_size = c.requested;
        EXPECT_EQ(c.size, vrel_bwmeas_probe_size(&ctx)) << c.mtu << "/" << c.requested;
    }
}

// The pair period, in nanoseconds: the time two probes take at the probing rate, never 0 for a
// rate the session takes (0 is the default rate, one above the top is the top).
TEST(VrelBwmeas, PairPeriod) {
    struct Case {
        uint32_t size, kbps;
        uint64_t ns;
    };
    const Case cases[] = {
        {1464, 10000, 2342400},            // 1464 x 16 bytes at 10 Mbit/s
        {1464, 1500000, 15616},            // above 1.46 Gbit/s: whole microseconds gave 0
        {1464, VREL_PROBE_RATE_MAX, 2342}, // 10 Gbit/s
        {VREL_BWMEAS_MIN_PROBE, VREL_PROBE_RATE_MAX,
         VREL_BWMEAS_MIN_PROBE * 16000000ull / 10000000},
        {1464, 0, 234240000},      // the default, 100 Kbit/s
        {1464, 4000000000u, 2342}, // cut to the top
        {1464, UINT32_MAX, 2342},
        {65507, 1, 65507ull * 16000000}, // the largest probe at the least rate
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.ns, vrel_bwmeas_pair_period_ns(c.size, c.kbps)) << c.size << " B at " << c.kbps;
    // Every rate the session takes paces the smallest probe: sweep each decade's edges.
    for (uint64_t kbps = VREL_PROBE_RATE_MIN; kbps <= VREL_PROBE_RATE_MAX; kbps *= 10) {
        for (uint64_t k : {kbps, kbps * 3 / 2, kbps * 10 - 1}) {
            if (k < VREL_PROBE_RATE_MIN || k > VREL_PROBE_RATE_MAX)
                continue;
            EXPECT_NE(0u,
                      vrel_bwmeas_pair_period_ns(VREL_BWMEAS_MIN_PROBE, static_cast<uint32_t>(k)))
                << k << " Kbps";
        }
    }
}

// The measuring end's acceptance of the probes of a pair, in arrival order.
TEST(VrelBwmeas, ProbeAcceptance) {
    vrel_security_t sec = {};
    vrel_bwmeas_t c = context(&sec);
    vrel_bwmeas_op_t st = {};
    struct Step {
        uint32_t seq, pos;
        int result;
        uint32_t next_seq, next_pos;
    };
    const Step steps[] = {
        {0, 0, 0, 0, 1},  // a pair begins
        {0, 1, 1, 1, 0},  // and is completed: pair 1 is expected
        {3, 1, -1, 1, 0}, // a later pair's second packet alone: of no use, nothing moves
        {1, 1, -1, 1, 0}, // the expected pair's second packet with no first: unexpected
        {4, 0, 0, 1, 1},  // pair 4 begins
        {6, 0, 0, 1, 1},  // pair 4 never completed: pair 6 starts over
        {4, 1, -1, 1, 1}, // pair 4's second packet, late: pair 6 is still under way
        {6, 2, -1, 1, 1}, // no such position
        {6, 1, 1, 7, 0},  // pair 6 completes: only a whole pair moves the expected one on
        {5, 0, -1, 7, 0}, // older than the last whole pair: old
        {7, 0, 0, 7, 1},  // pair 7 begins
        {7, 0, 0, 7, 1},  // and begins again with its first packet repeated
        {7, 1, 1, 8, 0},
    };
    zvtest::LogCapture logs;
    for (const Step &s : steps) {
        SCOPED_TRACE(std::to_string(s.seq) + "/" + std::to_string(s.pos));
        std::vector<uint8_t> d = probe(c, s.seq, s.pos);
        EXPECT_EQ(s.result, parse_and_proc_bw_probe_msg(&c, &st, d.data(), d.size()));
        EXPECT_EQ(s.next_seq, st.next_seq);
        EXPECT_EQ(s.next_pos, st.next_pos);
    }
    EXPECT_TRUE(logs.contains("bw measurement: received invalid pos=2"));
    EXPECT_TRUE(logs.contains("bw measurement: received unexpected probe: pos=1, nextpos=0"));
}

TEST(VrelBwmeas, ProbeRefusals) {
    vrel_security_t sec = {};
    sec.hmac = VREL_HMAC_SHA256;
    sec.peer_hmac = VREL_HMAC_SHA256;
    negotiate_control_hmac(&sec, 1);
    vrel_bwmeas_t c = context(&sec);
    std::vector<uint8_t> good = probe(c, 0, 0);
    vrel_bwmeas_op_t st = {};
    EXPECT_EQ(0, parse_and_proc_bw_probe_msg(&c, &st, good.data(), good.size()));
    struct Case {
        const char *what;
        size_t at;
        uint8_t value;
        const char *message;
    };
    const Case cases[] = {
        {"id", 0, 0x43, "bw measurement: invalid ID"},
        {"type", 1, 33, "bw measurement: unexpected probe packet, actual type 33"},
        {"signature", 30, 0xFF, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        zvtest::LogCapture logs;
        std::vector<uint8_t> d = good;
        d[k.at] = k.value;
        vrel_bwmeas_op_t fresh = {};
        EXPECT_EQ(-1, parse_and_proc_bw_probe_msg(&c, &fresh, d.data(), d.size()));
        if (k.message != nullptr) {
            EXPECT_TRUE(logs.contains(k.message));
        }
    }
    zvtest::LogCapture logs;
    std::vector<uint8_t> wrong_op = probe(c, 0, 0, 1);
    vrel_bwmeas_op_t fresh = {};
    EXPECT_EQ(-1, parse_and_proc_bw_probe_msg(&c, &fresh, wrong_op.data(), wrong_op.size()));
    EXPECT_TRUE(logs.contains("bw measurement: invalid operation: ops=1"));
    for (size_t len = 0; len < VREL_BWMEAS_PROBE_LEN + 32; len++)
        EXPECT_EQ(-1, parse_and_proc_bw_probe_msg(&c, &fresh, good.data(), len)) << len;
}

// The last pair a paced prober can number within the measuring time.
TEST(VrelBwmeas, SequenceLimit) {
    struct Case {
        uint64_t timeout;
        uint32_t probe_size, kbps;
        uint32_t last;
    };
    const Case cases[] = {
        {VREL_BWMEAS_TIMEOUT, 0, 10000, 4269}, // 1464 B at 10 Mbit/s: a pair every 2.3424 ms
        {VREL_BWMEAS_TIMEOUT, 0, 0, 42},       // the default rate, 100 Kbit/s
        {VREL_BWMEAS_TIMEOUT, 52, 10000000, 120481927},    // the least probe at the top rate: 83 ns
        {0, 0, 10000, 0},                                  // no time: the first pair only
        {UINT64_MAX, 52, 10000000, 0x7FFFFFFF},            // never past half the sequence space
        {UINT64_MAX / 1000, 52, 10000000, 0x7FFFFFFF},     // the most pairs that do not wrap
        {UINT64_MAX / 1000 + 1, 52, 10000000, 0x7FFFFFFF}, // a time whose nanoseconds wrap
    };
    for (const Case &k : cases) {
        vrel_bwmeas_t c = {};
        c.mtu = 1492;
        c.timeout = k.timeout;
        c.probe_size = k.probe_size;
        c.rate_kbps = k.kbps;
        EXPECT_EQ(k.last, vrel_bwmeas_seq_limit(&c)) << k.timeout << " us, " << k.kbps << " Kbps";
    }
}

// A probe refused for its position or its sequence changes nothing of the measurement but the
// count of refusals, whatever the pair under way: that pair is still completed by its genuine
// second packet and the pairs after it are taken. Before, a probe numbered far ahead moved the
// expected pair there, and every genuine pair after it was "old".
TEST(VrelBwmeas, RefusedProbesLeaveTheMeasurementAsItWas) {
    vrel_security_t sec = {};
    vrel_bwmeas_t c = context(&sec);
    const uint32_t last = vrel_bwmeas_seq_limit(&c);
    struct Case {
        const char *what;
        uint32_t seq, pos;
    };
    const Case forged[] = {
        {"far ahead, first packet", 0x7FFFFFFF, 0},
        {"far ahead, second packet", 0x7FFFFFFF, 1},
        {"one past the last pair", last + 1, 0},
        {"one past the last pair, second packet", last + 1, 1},
        {"all ones", 0xFFFFFFFF, 0},
        {"no such position", 1, 2},
        {"position all ones", 1, 0xFFFFFFFF},
    };
    auto take = [&](vrel_bwmeas_op_t &st, uint32_t seq, uint32_t pos) {
        std::vector<uint8_t> d = probe(c, seq, pos);
        return parse_and_proc_bw_probe_msg(&c, &st, d.data(), d.size());
    };
    auto fields = [](const vrel_bwmeas_op_t &s) {
        return std::make_tuple(s.op, s.seq, s.ts, s.pos, s.next_seq, s.next_pos, s.total);
    };
    for (const Case &k : forged) {
        SCOPED_TRACE(k.what);
        vrel_bwmeas_op_t st = {};
        ASSERT_EQ(0, take(st, 0, 0));
        ASSERT_EQ(1, take(st, 0, 1));
        ASSERT_EQ(0, take(st, 1, 0)); // pair 1 under way
        const vrel_bwmeas_op_t before = st;
        std::vector<uint8_t> d = probe(c, k.seq, k.pos);
        zv_put_be32(d.data() + 12, before.ts + 12345); // a send time of its own
        EXPECT_EQ(-1, parse_and_proc_bw_probe_msg(&c, &st, d.data(), d.size()));
        EXPECT_EQ(fields(before), fields(st));
        EXPECT_EQ(before.refused + 1, st.refused);
        EXPECT_EQ(1, take(st, 1, 1)) << "the pair under way completes";
        EXPECT_EQ(0, take(st, 2, 0));
        EXPECT_EQ(1, take(st, 2, 1));
        EXPECT_EQ(3u, st.next_seq);
    }
    // The last pair a prober can send is taken; a late or a lone second packet is not a refusal.
    vrel_bwmeas_op_t st = {};
    EXPECT_EQ(0, take(st, last, 0));
    EXPECT_EQ(1, take(st, last, 1));
    EXPECT_EQ(last + 1, st.next_seq);
    EXPECT_EQ(-1, take(st, 3, 0));
    EXPECT_EQ(0u, st.refused);
    st = {};
    EXPECT_EQ(-1, take(st, 5, 1));
    EXPECT_EQ(0u, st.next_seq);
    EXPECT_EQ(0u, st.refused);
}

// A probe inside the bound but not of a genuine pair, as one forged with the session's id would
// be, stands at most for the pair under way: the genuine pairs after it are taken. Before, a lone
// probe numbered ahead moved the expected pair there (its first packet) or past it (its second),
// and every genuine pair below was refused as old until the measuring time ran out.
TEST(VrelBwmeas, LoneProbesDoNotMoveTheExpectedPair) {
    vrel_security_t sec = {};
    vrel_bwmeas_t c = context(&sec);
    const uint32_t last = vrel_bwmeas_seq_limit(&c);
    ASSERT_GT(last, 8u);
    struct Case {
        const char *what;
        uint32_t seq, pos;
        int pair_under_way; // what its genuine second packet then gives
    };
    const Case lone[] = {
        {"the last pair's first packet", last, 0, -1}, // replaces the pair under way
        {"the last pair's second packet", last, 1, 1}, {"a first packet half way", last / 2, 0, -1},
        {"a second packet half way", last / 2, 1, 1},  {"the next pair's first packet", 2, 0, -1},
        {"the next pair's second packet", 2, 1, 1},
    };
    auto take = [&](vrel_bwmeas_op_t &st, uint32_t seq, uint32_t pos) {
        std::vector<uint8_t> d = probe(c, seq, pos);
        return parse_and_proc_bw_probe_msg(&c, &st, d.data(), d.size());
    };
    for (const Case &k : lone) {
        SCOPED_TRACE(k.what);
        vrel_bwmeas_op_t st = {};
        ASSERT_EQ(0, take(st, 0, 0));
        ASSERT_EQ(1, take(st, 0, 1));
        ASSERT_EQ(0, take(st, 1, 0)); // pair 1 under way
        EXPECT_EQ(k.pos == 0 ? 0 : -1, take(st, k.seq, k.pos));
        EXPECT_EQ(1u, st.next_seq);
        EXPECT_EQ(k.pair_under_way, take(st, 1, 1));
        for (uint32_t pair = 2; pair < 5; pair++) {
            EXPECT_EQ(0, take(st, pair, 0)) << pair;
            EXPECT_EQ(1, take(st, pair, 1)) << pair;
        }
        EXPECT_EQ(5u, st.next_seq);
        EXPECT_EQ(0u, st.refused);
    }
}

TEST(VrelBwmeas, StopMessage) {
    vrel_bwmeas_op_t st = {};
    st.op = 3;
    st.total = 37;
    vrel_bwmeas_result_t res = {};
    res.coalescing = 1;
    res.bw = 8153005;
    uint8_t m[32];
    uint32_t len = 0;
    ASSERT_EQ(0, build_bwmeas_stop_msg(&st, &res, m, &len));
    ASSERT_EQ(32u, len);
    EXPECT_EQ(4, m[0]);
    EXPECT_EQ(32u, zv_get_be16(m + 2));
    EXPECT_EQ(1u, zv_get_be32(m + 12));
    EXPECT_EQ(8153005u, zv_get_be64(m + 16));
    EXPECT_EQ(37u, zv_get_be32(m + 24));
    EXPECT_EQ(3u, zv_get_be32(m + 28));

    vrel_bwmeas_result_t got = {};
    zvtest::StderrCapture err;
    ASSERT_EQ(0, parse_bwmeas_stop_msg(&st, &got, m));
    EXPECT_EQ(1u, got.coalescing);
    EXPECT_EQ(8153005u, got.bw);
    EXPECT_EQ(37u, got.peer_pairs);

    // Refusals: another type, another operation (the end of UDP set-up uses 1).
    uint8_t other[32];
    memcpy(other, m, 32);
    other[0] = 5;
    EXPECT_EQ(-1, parse_bwmeas_stop_msg(&st, &got, other));
    memcpy(other, m, 32);
    zv_put_be32(other + 28, 1);
    EXPECT_EQ(-1, parse_bwmeas_stop_msg(&st, &got, other));
    vrel_bwmeas_op_t setup = {};
    setup.op = 1;
    EXPECT_EQ(-1, parse_bwmeas_stop_msg(&setup, &got, other));
    std::string text = err.stop();
    EXPECT_NE(std::string::npos, text.find("Warning: interruption coalescing detected"));
    EXPECT_NE(std::string::npos, text.find("Measured bottleneck capacity: 8.2 Mbps"));
}

// The STOP's length field, coalescing flag and capacity each within what a measuring end writes.
TEST(VrelBwmeas, StopValuesWithinTheirBounds) {
    struct Case {
        const char *what;
        uint32_t length, coalescing;
        uint64_t bw;
        bool taken;
    } const cases[] = {
        {"length", 32, 0, 1000, true},
        {"length", 33, 0, 1000, false},
        {"length", 0, 0, 1000, false},
        {"length", 0xFFFF, 0, 1000, false},
        {"coalescing", 32, 1, 1000, true},
        {"coalescing", 32, 2, 1000, false},
        {"coalescing", 32, 0, 1000, true},
        {"coalescing", 32, UINT32_MAX, 1000, false},
        {"capacity", 32, 0, VREL_BWMEAS_BW_MAX, true},
        {"capacity", 32, 0, VREL_BWMEAS_BW_MAX + 1, false},
        {"capacity", 32, 0, 0, true},
        {"capacity", 32, 0, UINT64_MAX, false},
    };
    vrel_bwmeas_op_t st = {};
    st.op = 3;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.length) + "/" +
                     std::to_string(c.coalescing) + "/" + std::to_string(c.bw));
        vrel_bwmeas_result_t res = {};
        res.bw = c.bw;
        res.coalescing = c.coalescing;
        uint8_t m[32];
        build_bwmeas_stop_msg(&st, &res, m, nullptr);
        zv_put_be16(m + 2, c.length);
        zvtest::StderrCapture err;
        zvtest::LogCapture logs;
        vrel_bwmeas_result_t got = {};
        got.bw = 5;
        EXPECT_EQ(c.taken ? 0 : -1, parse_bwmeas_stop_msg(&st, &got, m));
        EXPECT_EQ(c.taken ? c.bw : 5u, got.bw);
        EXPECT_EQ(!c.taken, logs.contains("out of bound - possible malicious attack"));
        err.stop();
    }
}

TEST(VrelBwmeas, CapacityTexts) {
    struct Case {
        uint64_t bw;
        uint32_t coalescing;
        const char *text;
    };
    const Case cases[] = {
        {1000000, 0, "Measured bottleneck capacity: 1.0 Mbps\n"},
        {999999, 0, "Measured bottleneck capacity: 1000.0 Kbps\n"},
        {2500000000ull, 0, "Measured bottleneck capacity: 2.5 Gbps\n"},
        {0, 0, "Bandwidth measurement yields no results due to insufficient information\n"},
        {0, 1, "Bandwidth measurement yields no results due to interrupt coalescing\n"},
    };
    vrel_bwmeas_op_t st = {};
    st.op = 3;
    for (const Case &c : cases) {
        vrel_bwmeas_result_t res = {};
        res.bw = c.bw;
        res.coalescing = c.coalescing;
        uint8_t m[32];
        build_bwmeas_stop_msg(&st, &res, m, nullptr);
        zvtest::StderrCapture err;
        vrel_bwmeas_result_t got = {};
        ASSERT_EQ(0, parse_bwmeas_stop_msg(&st, &got, m));
        EXPECT_NE(std::string::npos, err.stop().find(c.text)) << c.text;
    }
}

namespace {

/*
 * Pairs sent every 20 ms whose arrival clock runs |skew| faster than the sender's and starts
 * |offset| us later, crossing a bottleneck that spaces a pair by |spacing| us, with
 * |queue(k)| us of queueing for pair k. Stored in a ring of |n| slots whose newest is |last|.
 */
template <typename Q>
std::vector<vrel_bwmeas_pair_t> synthetic(uint32_t n, uint32_t last, double skew, int64_t offset,
                                          uint32_t spacing, Q queue) {
    std::vector<vrel_bwmeas_pair_t> ring(n);
    for (uint32_t k = 0; k < n; k++) {
        uint32_t ts = 5000 + 20000 * k;
        double arrival = ts * (1.0 + skew) + static_cast<double>(offset) + queue(k);
        vrel_bwmeas_pair_t &p = ring[(last + 1 + k) % n];
        p.seq = k;
        p.ts0 = ts;
        p.ts1 = ts + 10;
        p.tr0 = static_cast<uint32_t>(static_cast<int64_t>(floor(arrival)));
        p.tr1 = p.tr0 + spacing;
    }
    return ring;
}

} // namespace

// Skew removal recovers the one-way delays (queueing only) from drifting clocks; all three
// methods on a clean line, method 3 also with queueing noise above the line.
TEST(VrelBwmeas, SkewRemoval) {
    const uint32_t n = 50, last = 17, spacing = 1464;
    auto clean = [](uint32_t) { return 0.0; };
    auto noisy = [](uint32_t k) { return (k % 5 == 0) ? 0.0 : 40.0 + (k * 37) % 900; };
    for (int method : {1, 2, 3}) {
        SCOPED_TRACE(method);
        auto ring = synthetic(n, last, 250e-6, -7000, spacing, clean);
        std::vector<vrel_bwmeas_pair_t> out(n);
        ASSERT_EQ(0, remove_skew(ring.data(), out.data(), last, n, method));
        for (uint32_t k = 0; k < n; k++) {
            EXPECT_EQ(k, out[k].seq);
            EXPECT_EQ(5000u + 20000 * k, out[k].ts0); // oldest first
            EXPECT_NEAR(0, static_cast<int32_t>(out[k].tr0 - out[k].ts0), 2) << k;
            EXPECT_EQ(spacing, out[k].tr1 - out[k].tr0);
        }
    }
    auto ring = synthetic(n, last, -120e-6, 123456, spacing, noisy);
    std::vector<vrel_bwmeas_pair_t> out(n);
    ASSERT_EQ(0, remove_skew(ring.data(), out.data(), last, n, 3));
    for (uint32_t k = 0; k < n; k++)
        EXPECT_NEAR(noisy(k), static_cast<int32_t>(out[k].tr0 - out[k].ts0), 2) << k;

    zvtest::LogCapture logs;
    zv_dbg_set_all(1);
    EXPECT_EQ(-1, remove_skew(ring.data(), out.data(), last, n, 4));
    zv_dbg_set_all(0);
    EXPECT_TRUE(logs.contains("invalid skew removal algorithm (type 4)"));
    EXPECT_EQ(-1, remove_skew(ring.data(), out.data(), 2, 3, 2));
    EXPECT_TRUE(logs.contains("too few samples collected for skew removal"));
}

// The capacity from the pair that saw least queueing, on synthetic timings.
TEST(VrelBwmeas, CapacityFromTheLeastDelayedPair) {
    const uint32_t n = 30, size = 1464;
    // Pair 11 alone crossed the path without queueing; it left with a spacing of 1464 us.
    auto queue = [](uint32_t k) { return k == 11 ? 0.0 : 300.0 + 17 * k; };
    auto ring = synthetic(n, n - 1, 80e-6, 5000, 1464, queue);
    ring[12].tr1 = ring[12].tr0 + 3000; // a pair spread by queueing between its packets
    std::vector<vrel_bwmeas_pair_t> fixed(n);
    ASSERT_EQ(0, remove_skew(ring.data(), fixed.data(), n - 1, n, 3));
    uint64_t bw = 0;
    ASSERT_EQ(1, vrel_bwmeas_early_rule(fixed.data(), n, size, &bw));
    EXPECT_EQ(8153005u, bw); // (1464 + 28) x 8,000,000 / 1464
    bw = 0;
    ASSERT_EQ(0, vrel_bwmeas_min_sum(fixed.data(), n, size, &bw));
    EXPECT_EQ(8153005u, bw);

    // When the least-delayed first packet and the least-delayed second packet belong to
    // different pairs the rule does not hold yet; the sum still picks one pair.
    fixed[20].tr0 -= 1000;
    fixed[20].tr1 = fixed[20].tr0 + 5000;
    bw = 0;
    EXPECT_EQ(0, vrel_bwmeas_early_rule(fixed.data(), n, size, &bw));
    EXPECT_EQ(0u, bw);
    ASSERT_EQ(0, vrel_bwmeas_min_sum(fixed.data(), n, size, &bw));
    EXPECT_EQ(8153005u, bw);
}

namespace {

// The outcome of a measurement between two processes, each end in a peer of its own: |before|
// runs once the measuring end listens, before the prober starts.
struct Measured {
    zvtest::PeerReport m, p;
    std::string measure_log, probe_log;
};

Measured measure_between_processes(const std::function<void(uint16_t port)> &before) {
    zvtest::LocalPair ctl;
    zvtest::PeerProcess measure(ZV_TEST_PEER_PATH, {"role=measure", "timeout=1500000"}, ctl.fd[0],
                                {ctl.fd[1]});
    uint16_t port = measure.port();
    EXPECT_NE(0, port);
    if (port != 0 && before)
        before(port);
    zvtest::PeerProcess probing(
        ZV_TEST_PEER_PATH, {"role=probe", "timeout=1500000", "peerport=" + std::to_string(port)},
        ctl.fd[1], {ctl.fd[0]});
    ctl.close_end(0);
    ctl.close_end(1);
    Measured r;
    r.m = measure.finish();
    r.p = probing.finish();
    r.measure_log = measure.log();
    r.probe_log = probing.log();
    return r;
}

} // namespace

// Both ends between two processes on loopback. The capacity measured there means nothing and is
// not looked at; the exchange must complete and agree on what was measured.
TEST(VrelBwmeas, BothEndsBetweenTwoProcesses) {
    Measured r = measure_between_processes(nullptr);
    zvtest::PeerReport &m = r.m, &p = r.p;
    ASSERT_EQ("0", m["exit"]) << r.measure_log;
    ASSERT_EQ("0", p["exit"]) << r.probe_log;
    // The measuring end either found a capacity or had too few pairs (loopback spaces pairs
    // closer than any bottleneck would); either way it reported, and the prober read it.
    EXPECT_TRUE(m["code"] == "0" || m["code"] == "16") << m["code"] << r.measure_log;
    EXPECT_EQ("0", p["rc"]) << r.probe_log;
    EXPECT_EQ("0", p["code"]);
    EXPECT_EQ(m["total"], p["peer_pairs"]);
    EXPECT_EQ(m["bw"], p["bw"]);
    EXPECT_EQ(m["coalescing"], p["coalescing"]);
    EXPECT_NE("0", p["total"]) << "pairs were sent";
    EXPECT_EQ("0", m["refused"]) << "a genuine probe was refused\n" << r.measure_log;
}

// Forged probes reach the measuring end ahead of the prober's first pair, as a sender who knows
// the session id would send them: numbered far ahead (either packet of a pair), one past the last
// pair a prober can number in the measuring time, and with no such position, which are refused
// and counted; and lone packets of the last pair, which are inside the bound. The genuine pairs
// still make the measurement. Before, the first of them moved the expected pair past 2^31, or,
// once that was refused, the lone packets of the last pair moved it there, and every genuine pair
// was refused as old: no pair at all. (Sent in this order, no two of them make a pair.)
TEST(VrelBwmeas, ForgedProbesDoNotStopTheMeasurement) {
    vrel_security_t sec = {};
    vrel_bwmeas_t c = context(&sec); // the peers' session id, MTU and rate, no signature
    c.timeout = 1500000;
    const uint32_t last = vrel_bwmeas_seq_limit(&c);
    // Refused, then lone probes inside the bound, which stand at most for a pair under way. A
    // probe cut short or carrying a byte more is not of the probe's size, whatever it says.
    std::vector<uint8_t> cut = probe(c, last, 0), longer = probe(c, last, 0);
    cut.resize(cut.size() - 1);
    longer.push_back('A');
    const std::vector<std::vector<uint8_t>> refused = {probe(c, 0x7FFFFFFF, 1),
                                                       probe(c, 0x7FFFFFFF, 0),
                                                       probe(c, last + 1, 0),
                                                       probe(c, 0, 2),
                                                       cut,
                                                       longer};
    std::vector<std::vector<uint8_t>> forged = {probe(c, last, 1)};
    forged.insert(forged.end(), refused.begin(), refused.end());
    forged.push_back(probe(c, last, 0));
    int sent = 0;
    Measured r = measure_between_processes([&](uint16_t port) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        for (const std::vector<uint8_t> &d : forged)
            sent += sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to),
                           sizeof(to)) == static_cast<ssize_t>(d.size());
        close(fd);
    });
    zvtest::PeerReport &m = r.m, &p = r.p;
    ASSERT_EQ(static_cast<int>(forged.size()), sent);
    ASSERT_EQ("0", m["exit"]) << r.measure_log;
    ASSERT_EQ("0", p["exit"]) << r.probe_log;
    // Some genuine pair completed: kept (total), or dropped as too closely spaced, which loopback
    // often does (then every pair counts as coalesced).
    EXPECT_TRUE(m["total"] != "0" || m["coalescing"] == "1") << "no genuine pair was taken\n"
                                                             << r.measure_log;
    EXPECT_GE(atoi(m["refused"].c_str()), static_cast<int>(refused.size())) << r.measure_log;
    EXPECT_EQ("0", p["rc"]) << r.probe_log;
    EXPECT_EQ(m["total"], p["peer_pairs"]);
}
