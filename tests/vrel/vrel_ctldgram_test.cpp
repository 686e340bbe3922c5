#include "vrel_ctldgram.h"

#include <gtest/gtest.h>

#include <time.h>

#include <string>
#include <vector>

#include "support/stdio_child.h"
#include "support/vrel_bare_session.h"
#include "support/zv_log_fixture.h"
#include "vrel_mtu.h"
#include "vrel_rbt.h"
#include "vrel_rex.h"
#include "zv_endian.h"

namespace {

constexpr const char *k_uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

uint64_t mono_usec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

std::vector<uint8_t> prtopen(vrel_session_t *s) {
    std::vector<uint8_t> buf(VREL_PRTOPEN_BUF);
    uint32_t len = 0;
    s->probe_seq = 0;
    EXPECT_EQ(0, build_udp_prtopen_msg(s, buf.data(), &len));
    buf.resize(len);
    return buf;
}

std::vector<uint8_t> probe(vrel_session_t *s, uint32_t seq, uint32_t size, uint32_t ts) {
    std::vector<uint8_t> buf(VREL_PROBE_BUF);
    uint32_t len = 0;
    s->probe_seq = seq;
    s->probe_size = size;
    EXPECT_EQ(0, build_pmtu_brtt_probe_msg(s, buf.data(), ts, &len));
    buf.resize(len);
    return buf;
}

// A probe as the prober sends it: padded to its size less the IP and UDP headers.
std::vector<uint8_t> padded(std::vector<uint8_t> d, uint32_t size) {
    d.resize(size - VREL_PROBE_HDRS, 'A');
    return d;
}

// Every length short of the whole datagram is refused. The parser is given the whole datagram
// with the shorter length: one that read past the length it was given would find the rest of a
// valid datagram there and take it, whatever lies beyond a buffer of that length. Then a copy
// of exactly that length: a read past it is a read past the buffer, which the sanitizer build
// reports even where a later check would refuse what was read.
template <typename F> void every_truncation_refused(const std::vector<uint8_t> &d, F parse) {
    for (size_t len = 0; len < d.size(); len++) {
        EXPECT_EQ(-1, parse(d.data(), len)) << "length " << len;
        std::vector<uint8_t> cut(d.begin(), d.begin() + static_cast<long>(len));
        EXPECT_EQ(-1, parse(cut.data(), cut.size())) << "length " << len << ", a buffer of it";
    }
}

uint32_t g_ms = 1000;
uint32_t test_ms() {
    return g_ms;
}
uint32_t no_delay(rex_t *) {
    return 0;
}

} // namespace

TEST(VrelCtlDgram, PortOpenRoundTripAndTrailers) {
    struct Case {
        int hmac;
        size_t len;
    };
    for (Case c : {Case{VREL_HMAC_NONE, 64}, Case{VREL_HMAC_MD5, 64}, Case{VREL_HMAC_SHA1, 68},
                   Case{VREL_HMAC_SHA256, 80}}) {
        SCOPED_TRACE(c.hmac);
        zvtest::BareSession client(k_uuid, 2, c.hmac != 0 ? 1 : 0, c.hmac);
        zvtest::BareSession server(k_uuid, 1, c.hmac != 0 ? 1 : 0, c.hmac);
        std::vector<uint8_t> d = prtopen(client.s);
        ASSERT_EQ(c.len, d.size());
        EXPECT_EQ(client.s->sess_id, d[0]);
        EXPECT_EQ(32, d[1]);
        EXPECT_EQ(0, memcmp(d.data() + 8, k_uuid, 37));
        if (c.hmac == VREL_HMAC_NONE) {
            EXPECT_EQ(std::vector<uint8_t>(16, 0), std::vector<uint8_t>(d.end() - 16, d.end()));
        }
        EXPECT_EQ(0, parse_udp_prtopen_msg(server.s, d.data(), d.size()));
        zvtest::LogCapture logs;
        every_truncation_refused(
            d, [&](const uint8_t *p, size_t n) { return parse_udp_prtopen_msg(server.s, p, n); });
    }
}

TEST(VrelCtlDgram, PortOpenRefusals) {
    zvtest::BareSession server(k_uuid, 1, 1, VREL_HMAC_SHA256);
    zvtest::BareSession client(k_uuid, 2, 1, VREL_HMAC_SHA256);
    zvtest::BareSession other("aaaaaaaa-4b5a-6978-8796-a5b4c3d2e1f0", 2, 1, VREL_HMAC_SHA256);
    struct Case {
        const char *what;
        void (*spoil)(std::vector<uint8_t> &);
        const char *message;
    };
    const Case cases[] = {
        {"id", [](std::vector<uint8_t> &d) { d[0] ^= 0xFF; }, "UDP port open: invalid ID"},
        {"type", [](std::vector<uint8_t> &d) { d[1] = 33; },
         "UDP port open: expected packet, actual type 33"},
        {"seq", [](std::vector<uint8_t> &d) { zv_put_be32(&d[4], 1); },
         "UDP port open: invalid seq: 1"},
        {"uuid", [](std::vector<uint8_t> &d) { d[8] = 'x'; }, "UDP port open: invalid UUID"},
        {"unterminated", [](std::vector<uint8_t> &d) { memset(&d[8], 'a', 40); },
         "UDP port open: invalid UUID"},
        {"signature", [](std::vector<uint8_t> &d) { d[70] ^= 1; },
         "bad udp prtopen message signature, message discarded"},
    };
    zv_dbg_set_all(1); // the signature line is written from debug level 1
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zvtest::LogCapture logs;
        std::vector<uint8_t> d = prtopen(client.s);
        c.spoil(d);
        EXPECT_EQ(-1, parse_udp_prtopen_msg(server.s, d.data(), d.size()));
        EXPECT_TRUE(logs.contains(c.message));
    }
    zv_dbg_set_all(0);
    EXPECT_EQ(1u, server.s->stats.ctl_dropped_sig);
    // Another session's port-open (its own id and UUID) is not ours.
    std::vector<uint8_t> d = prtopen(other.s);
    EXPECT_EQ(-1, parse_udp_prtopen_msg(server.s, d.data(), d.size()));
}

TEST(VrelCtlDgram, ProbeBothWays) {
    zvtest::BareSession prober(k_uuid, 1, 1, VREL_HMAC_MD5);
    zvtest::BareSession answerer(k_uuid, 2, 1, VREL_HMAC_MD5);
    // The prober is 5 s into its set-up; its probe was stamped at 4 s.
    prober.s->probe_origin = mono_usec() - 5000000;
    std::vector<uint8_t> d = probe(prober.s, 7, 1006, 4000000);
    ASSERT_EQ(76u, d.size());
    d = padded(d, 1006);
    EXPECT_EQ(1006u, zv_get_be32(&d[8]));
    EXPECT_EQ(4000000u, zv_get_be32(&d[12]));
    EXPECT_EQ(0u, zv_get_be32(&d[16]));

    uint32_t concluded = 0, ts = 0;
    ASSERT_EQ(0, parse_pmtu_brtt_probe_msg(answerer.s, d.data(), d.size(), &concluded, &ts));
    EXPECT_EQ(7u, answerer.s->probe_seq);
    EXPECT_EQ(1006u, answerer.s->probe_size);
    EXPECT_EQ(0u, concluded); // only a 1492-byte probe concludes
    EXPECT_EQ(4000000u, ts);
    std::vector<uint8_t> big = padded(probe(prober.s, 8, 1492, 4000000), 1492);
    ASSERT_EQ(0, parse_pmtu_brtt_probe_msg(answerer.s, big.data(), big.size(), &concluded, &ts));
    EXPECT_EQ(1u, concluded);

    // The answer carries the answering side's conclusion and the echoed stamp.
    answerer.s->pmtu = 1492;
    std::vector<uint8_t> reply = probe(answerer.s, 8, 1492, ts);
    uint32_t conclusion = 0, rtt = 0;
    ASSERT_EQ(0,
              parse_pmtu_brtt_probe_msg(prober.s, reply.data(), reply.size(), &conclusion, &rtt));
    EXPECT_EQ(1492u, conclusion);
    EXPECT_GE(rtt, 1000u); // at least the second between stamp and now
    EXPECT_LT(rtt, 100000u);
    EXPECT_EQ(8u, prober.s->probe_seq);

    // No usable stamp: 0, or one from the future.
    for (uint32_t stamp : {0u, 4000000000u}) {
        std::vector<uint8_t> r = probe(answerer.s, 9, 508, stamp);
        ASSERT_EQ(0, parse_pmtu_brtt_probe_msg(prober.s, r.data(), r.size(), &conclusion, &rtt));
        EXPECT_EQ(VREL_PROBE_NO_RTT, rtt) << stamp;
    }
    zvtest::LogCapture logs;
    every_truncation_refused(d, [&](const uint8_t *p, size_t n) {
        return parse_pmtu_brtt_probe_msg(answerer.s, p, n, &concluded, &ts);
    });
}

TEST(VrelCtlDgram, ProbeRefusals) {
    zvtest::BareSession prober(k_uuid, 1);
    zvtest::BareSession answerer(k_uuid, 2);
    struct Case {
        const char *what;
        void (*spoil)(std::vector<uint8_t> &);
        const char *message;
    };
    const Case cases[] = {
        {"id", [](std::vector<uint8_t> &d) { d[0] ^= 1; }, "pmtu probe: invalid ID"},
        {"type", [](std::vector<uint8_t> &d) { d[1] = 32; },
         "pmtu probe: expected pmtu_brtt_probe packet, actual type 32"},
        {"seq", [](std::vector<uint8_t> &d) { zv_put_be32(&d[4], 0); },
         "pmtu probe: invalid sequence number!"},
        {"uuid", [](std::vector<uint8_t> &d) { d[55] = 'z'; }, "pmtu probe: invalid UUID"},
        {"conclusion", [](std::vector<uint8_t> &d) { zv_put_be32(&d[16], 1006); },
         "invalid pmtu conclusion!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zvtest::LogCapture logs;
        std::vector<uint8_t> d = probe(answerer.s, 3, 1492, 5);
        c.spoil(d);
        uint32_t conclusion = 0, rtt = 0;
        EXPECT_EQ(-1, parse_pmtu_brtt_probe_msg(prober.s, d.data(), d.size(), &conclusion, &rtt));
        EXPECT_TRUE(logs.contains(c.message));
    }
    // A signed session refuses an answer whose signature does not match.
    {
        zvtest::BareSession signed_prober(k_uuid, 1, 1, VREL_HMAC_SHA256);
        zvtest::BareSession signed_answerer(k_uuid, 2, 1, VREL_HMAC_SHA256);
        std::vector<uint8_t> d = probe(signed_answerer.s, 3, 1492, 5);
        uint32_t conclusion = 0, rtt = 0;
        ASSERT_EQ(
            0, parse_pmtu_brtt_probe_msg(signed_prober.s, d.data(), d.size(), &conclusion, &rtt));
        d.back() ^= 1;
        EXPECT_EQ(
            -1, parse_pmtu_brtt_probe_msg(signed_prober.s, d.data(), d.size(), &conclusion, &rtt));
        EXPECT_EQ(1u, signed_prober.s->stats.ctl_dropped_sig);
    }
    // An answer without its whole trailer is refused, even where nothing signs it.
    zvtest::LogCapture logs;
    uint32_t conclusion = 0, rtt = 0;
    const std::vector<uint8_t> answer = probe(answerer.s, 3, 1492, 5);
    ASSERT_EQ(0,
              parse_pmtu_brtt_probe_msg(prober.s, answer.data(), answer.size(), &conclusion, &rtt));
    every_truncation_refused(answer, [&](const uint8_t *p, size_t n) {
        return parse_pmtu_brtt_probe_msg(prober.s, p, n, &conclusion, &rtt);
    });
}

// The size names a probe of the table; a probe is as long as its size says, so that no short
// datagram concludes a path MTU of 1492 for the answering side. Answers echo the size.
TEST(VrelCtlDgram, ProbeSizeAndLengthWithinTheirBounds) {
    zvtest::BareSession prober(k_uuid, 1);
    zvtest::BareSession answerer(k_uuid, 2);
    struct Case {
        uint32_t size;
        int64_t pad; // the datagram's length less the probe's own (size - 28)
        bool to_answerer;
        int rc;
    } const cases[] = {
        {1492, 0, true, 0},  {1492, 1, true, -1},  {1492, -1, true, -1}, {1493, 0, true, -1},
        {296, 0, true, 0},   {295, 0, true, -1},   {0, 0, true, -1},     {UINT32_MAX, 0, true, -1},
        {1492, 0, false, 0}, {1493, 0, false, -1}, {0, 0, false, -1},    {UINT32_MAX, 0, false, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.to_answerer ? " to the answerer" : " back"));
        zvtest::LogCapture logs;
        zvtest::BareSession &from = c.to_answerer ? prober : answerer;
        zvtest::BareSession &to = c.to_answerer ? answerer : prober;
        std::vector<uint8_t> d = probe(from.s, 3, 296, 5);
        zv_put_be32(&d[8], c.size);
        if (c.to_answerer) {
            uint64_t want = c.size >= 296 && c.size <= 1493 ? c.size - VREL_PROBE_HDRS : 268;
            d.resize(static_cast<size_t>(static_cast<int64_t>(want) + c.pad), 'A');
        }
        to.s->probe_size = 0;
        uint32_t conclusion = 0, time = 0;
        EXPECT_EQ(c.rc, parse_pmtu_brtt_probe_msg(to.s, d.data(), d.size(), &conclusion, &time));
        EXPECT_EQ(c.rc == 0 ? c.size : 0u, to.s->probe_size);
        EXPECT_EQ(c.rc != 0, logs.contains("- possible malicious attack"));
        EXPECT_EQ(c.rc == 0 && c.to_answerer && c.size == 1492 ? 1u : 0u, conclusion);
    }
}

/* A receiver with blocks due for retransmission and the sender that takes its requests. */
struct RexFixture : ::testing::Test {
    explicit RexFixture(int hmac = VREL_HMAC_NONE)
        : rx(k_uuid, 2, hmac != 0 ? 1 : 0, hmac), tx(k_uuid, 1, hmac != 0 ? 1 : 0, hmac) {
        g_ms = 1000;
        EXPECT_EQ(0, rex_init(&rex, 4096, 0, test_ms, no_delay));
        rx.s->rex = &rex;
        tx.s->rex_tree = rbt_init(RBT_TX_NODES);
        rx.s->blocknum.highest = 1000;
        tx.s->blocknum.highest = 1000; // the sender has sent up to 1000
    }
    ~RexFixture() override {
        rbt_free(tx.s->rex_tree);
        rex_fini(&rex);
    }
    void due(uint64_t first, uint64_t last) {
        for (uint64_t b = first; b <= last; b++)
            ASSERT_EQ(0, rex_add(&rex, b, REX_ADD_NOW));
    }
    std::vector<uint8_t> request(uint32_t want, uint32_t *got = nullptr) {
        std::vector<uint8_t> buf(VREL_REXREQ_BUF);
        uint16_t len = 0;
        uint32_t count = want;
        g_ms += REX_TICK_MS; // the table's clock moves on: what was added is due
        EXPECT_EQ(0, build_sess_retransmit(rx.s, buf.data(), &len, &count, 0));
        buf.resize(len);
        if (got != nullptr)
            *got = count;
        return buf;
    }
    rex_t rex{};
    zvtest::BareSession rx, tx;
};

struct RexSigned : RexFixture {
    RexSigned() : RexFixture(VREL_HMAC_SHA1) {}
};

TEST_F(RexFixture, RequestsOfAtMost240Entries) {
    uint32_t got = 7;
    EXPECT_TRUE(request(240, &got).empty()); // nothing due: nothing written
    EXPECT_EQ(0u, got);

    due(1, 300);
    // First alone: a request written past its 240 entries shows there.
    EXPECT_TRUE(zvtest::ends_cleanly([&] { (void)request(300, &got); }));
    std::vector<uint8_t> d = request(300, &got);
    EXPECT_EQ(240u, got);
    ASSERT_EQ(12u + 6 * 240 + 16, d.size());
    EXPECT_EQ(18, d[1]);
    EXPECT_EQ(240u, zv_get_be16(&d[4]));
    EXPECT_EQ(0u, zv_get_be32(&d[6])); // the first request
    EXPECT_EQ(1u, zv_get_be32(&d[12]));
    EXPECT_EQ(240u, zv_get_be32(&d[12 + 6 * 239]));

    ASSERT_EQ(0, parse_sess_retransmission(tx.s, d.data(), d.size()));
    EXPECT_EQ(240u, tx.s->rex_tree->count);
    EXPECT_EQ(240u, tx.s->stats.rex_entries_rcvd);
    EXPECT_EQ(1u, tx.s->stats.rexreq_rcvd);
    uint64_t block = 0;
    uint16_t index = 0, tick = 0;
    ASSERT_EQ(RBT_OK, rbt_getmin(tx.s->rex_tree, &block, &index, &tick));
    EXPECT_EQ(1u, block);
    EXPECT_EQ(zv_get_be16(&d[2]), tick); // the request's ticker value
    EXPECT_EQ(zv_get_be16(&d[16]), index);

    // The same entries again are duplicates (block 1 was taken out above).
    std::vector<uint8_t> again = d;
    zv_put_be32(&again[6], 1);
    ASSERT_EQ(0, parse_sess_retransmission(tx.s, again.data(), again.size()));
    EXPECT_EQ(239u, tx.s->stats.rex_entries_dup);
    EXPECT_EQ(480u, tx.s->stats.rex_entries_rcvd);
    // The next request carries the sequence the caller counted.
    rx.s->stats.rexreq_sent = 1;
    std::vector<uint8_t> next = request(240, &got);
    EXPECT_GT(got, 0u);
    EXPECT_EQ(1u, zv_get_be32(&next[6]));
}

TEST_F(RexFixture, BlocksReceivedMeanwhileAreNotRequested) {
    due(10, 19);
    rx.s->blockio.have_block = [](vrel_ds_blockio_ops_t *, uint64_t b) {
        return b % 2 == 0 ? 1 : 0;
    };
    uint32_t got = 0;
    std::vector<uint8_t> d = request(240, &got);
    EXPECT_EQ(5u, got);
    for (uint32_t i = 0; i < got; i++)
        EXPECT_EQ(1u, zv_get_be32(&d[12 + 6 * i]) % 2);
    EXPECT_EQ(5u, rex_elems(&rex, nullptr));
}

TEST_F(RexFixture, WindowLengthAndTruncation) {
    due(1, 3);
    std::vector<uint8_t> d = request(240);
    {
        zvtest::LogCapture logs;
        every_truncation_refused(
            d, [&](const uint8_t *p, size_t n) { return parse_sess_retransmission(tx.s, p, n); });
        // A count that promises more entries than the datagram holds is refused whole.
        std::vector<uint8_t> lying = d;
        zv_put_be16(&lying[4], 200);
        EXPECT_EQ(-1, parse_sess_retransmission(tx.s, lying.data(), lying.size()));
        EXPECT_TRUE(logs.contains("Parse rex: incorrect PDU (num_blocks=200, len=30)"));
        // At most 240 entries, however long the datagram.
        std::vector<uint8_t> many = d;
        zv_put_be16(&many[4], 241);
        many.insert(many.end() - 16, 6 * 238, 0);
        EXPECT_EQ(-1, parse_sess_retransmission(tx.s, many.data(), many.size()));
        EXPECT_TRUE(logs.contains("Parse rex: incorrect PDU (num_blocks=241, len=1458)"));
        std::vector<uint8_t> foreign = d;
        foreign[0] ^= 0x10;
        EXPECT_EQ(-1, parse_sess_retransmission(tx.s, foreign.data(), foreign.size()));
    }
    EXPECT_EQ(0u, tx.s->rex_tree->count);
    EXPECT_EQ(0u, tx.s->stats.ctl_last_seq18);

    struct Case {
        uint32_t seq;
        int rc;
    };
    // Last accepted 0: up to 1,000,000 ahead is taken; then from there, one behind is not, while
    // the same number is. Each is a request of its own (another ticker): an exact copy of one
    // taken is another matter
    // (RexSigned.CopiesOfATakenRequestAreDroppedAnotherUnderItsNumberIsServed).
    const Case cases[] = {{1000001, -1}, {1000000, 0}, {999999, -1}, {1000000, 0}, {2000001, -1}};
    uint16_t ticker = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seq);
        uint64_t dropped = tx.s->stats.ctl_dropped_window;
        zv_put_be32(&d[6], c.seq);
        zv_put_be16(&d[2], ++ticker);
        EXPECT_EQ(c.rc, parse_sess_retransmission(tx.s, d.data(), d.size()));
        EXPECT_EQ(dropped + (c.rc != 0 ? 1 : 0), tx.s->stats.ctl_dropped_window);
    }
    EXPECT_EQ(1000000u, tx.s->stats.ctl_last_seq18);
}

TEST_F(RexFixture, EntriesBeyondWhatWasSentAreSkipped) {
    due(998, 1000);
    std::vector<uint8_t> d = request(240);
    tx.s->blocknum.highest = 999; // the sender has not sent block 1000 yet
    ASSERT_EQ(0, parse_sess_retransmission(tx.s, d.data(), d.size()));
    EXPECT_EQ(2u, tx.s->rex_tree->count);
    EXPECT_EQ(999u, tx.s->blocknum.highest);
}

// The tree takes entries until it holds its whole pool, 5,760 requests; past that a request's
// entries are ignored, but the request still counts as received.
TEST_F(RexFixture, FullTreeIgnoresEntriesButCountsTheRequest) {
    tx.s->blocknum.highest = 100000;
    due(1, 10);
    std::vector<uint8_t> d = request(240);
    struct Case {
        uint32_t held;  // requests in the tree before
        uint32_t taken; // entries of the request taken
    } const cases[] = {{RBT_TX_NODES - 2, 2}, {RBT_TX_NODES - 1, 1}, {RBT_TX_NODES, 0}};
    uint32_t seq = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.held);
        rbt_free(tx.s->rex_tree);
        tx.s->rex_tree = rbt_init(RBT_TX_NODES);
        for (uint64_t b = 1; b <= c.held; b++)
            ASSERT_EQ(RBT_OK, rbt_insert(tx.s->rex_tree, b + 5000, 0, 0));
        tx.s->stats = vrel_session_stats_t{};
        zv_put_be32(&d[6], seq);
        tx.s->stats.ctl_last_seq18 = seq++; // a request of its own each time, not a copy
        ASSERT_EQ(0, parse_sess_retransmission(tx.s, d.data(), d.size()));
        EXPECT_EQ(c.held + c.taken, tx.s->rex_tree->count);
        EXPECT_EQ(c.taken, tx.s->stats.rex_entries_rcvd);
        EXPECT_EQ(1u, tx.s->stats.rexreq_rcvd);
    }
    EXPECT_EQ(static_cast<uint32_t>(RBT_TX_NODES), tx.s->rex_tree->count);
}

// A forged request far ahead in the window but without a valid signature does not move the
// window, so the genuine requests that follow are still taken.
TEST_F(RexSigned, ForgedRequestCannotShutOutGenuineOnes) {
    due(1, 4);
    std::vector<uint8_t> d = request(2);
    ASSERT_EQ(12u + 12 + 20, d.size());
    std::vector<uint8_t> forged = d;
    zv_put_be32(&forged[6], 1000000);
    EXPECT_EQ(-1, parse_sess_retransmission(tx.s, forged.data(), forged.size()));
    EXPECT_EQ(1u, tx.s->stats.ctl_dropped_sig);
    EXPECT_EQ(0u, tx.s->stats.ctl_last_seq18);
    ASSERT_EQ(0, parse_sess_retransmission(tx.s, d.data(), d.size()));
    rx.s->stats.rexreq_sent = 1;
    std::vector<uint8_t> next = request(2);
    ASSERT_EQ(0, parse_sess_retransmission(tx.s, next.data(), next.size()));
    EXPECT_EQ(4u, tx.s->rex_tree->count);
    EXPECT_EQ(1u, tx.s->stats.ctl_last_seq18);
}

// A copy of a request already taken is dropped, however often it comes, though the window keeps
// its number open. That number stays open for the receiver whose send failed: it counts only
// the requests that went out, so its next request carries the same number and names other
// blocks (those of the failed one wait for their next timer), and that request is served.
TEST_F(RexSigned, CopiesOfATakenRequestAreDroppedAnotherUnderItsNumberIsServed) {
    auto parse = [&](const std::vector<uint8_t> &d) {
        return parse_sess_retransmission(tx.s, d.data(), d.size());
    };
    auto served = [&] {
        std::vector<uint64_t> blocks;
        uint64_t block = 0;
        uint16_t index = 0, tick = 0;
        while (rbt_getmin(tx.s->rex_tree, &block, &index, &tick) == RBT_OK)
            blocks.push_back(block);
        return blocks;
    };
    due(1, 4);
    const std::vector<uint8_t> first = request(2);
    ASSERT_EQ(0, parse(first));
    EXPECT_EQ((std::vector<uint64_t>{1, 2}), served());
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(-1, parse(first));
    EXPECT_TRUE(served().empty());
    EXPECT_EQ(100u, tx.s->stats.rexreq_repeats);
    EXPECT_EQ(1u, tx.s->stats.rexreq_rcvd);

    // The receiver's send of its next request failed (rexreq_sent stays 1 behind); the request
    // after it goes out under number 0 again.
    const std::vector<uint8_t> failed = request(1);
    const std::vector<uint8_t> again = request(1);
    EXPECT_EQ(0u, zv_get_be32(&again[6]));
    EXPECT_NE(zv_get_be32(&failed[12]), zv_get_be32(&again[12]));
    ASSERT_EQ(0, parse(again));
    EXPECT_EQ(1u, served().size());
    EXPECT_EQ(-1, parse(again));
    EXPECT_EQ(-1, parse(first));
    EXPECT_EQ(102u, tx.s->stats.rexreq_repeats);
    EXPECT_EQ(2u, tx.s->stats.rexreq_rcvd);

    // Once a newer number is taken, an older request falls outside the window; a copy whose
    // signature does not hold is refused for that, not counted as a copy.
    rx.s->stats.rexreq_sent = 1;
    due(5, 6);
    std::vector<uint8_t> next = request(2);
    ASSERT_EQ(0, parse(next));
    EXPECT_EQ(-1, parse(first));
    EXPECT_EQ(1u, tx.s->stats.ctl_dropped_window);
    next[VREL_REXREQ_HDR_LEN] ^= 0x01;
    EXPECT_EQ(-1, parse(next));
    EXPECT_EQ(1u, tx.s->stats.ctl_dropped_sig);
    EXPECT_EQ(102u, tx.s->stats.rexreq_repeats);
    EXPECT_EQ(3u, tx.s->stats.rexreq_rcvd);
}
