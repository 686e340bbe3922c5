/*
 * Checks the two control datagrams that a receiver and a sender exchange: statistics (type 17) and
 * session control (type 19). A test builds the bytes on one ThreadSession, may cut or alter them,
 * parses them on another and then looks at the ctl, stats and rates fields of the parsing side.
 * Both datagrams end in a trailer, and the plain parsers are given the length without it.
 * Statistics reach their files through hooks into one global vector, so both sessions of a test
 * share the same files.
 */
#include "vrel_sessctl.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "support/vrel_thread_session.h"
#include "vrel_ctldgram.h"
#include "vrel_ctlopt.h"
#include "vrel_dshooks.h"
#include "vrel_vlink.h"
#include "zv_endian.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zvtest::ThreadSession;

// Fixed clock value for the frequency setup and the builder, so that due times come out exact and
// no test waits on a real clock.
constexpr uint64_t k_t0 = 1000000000;

/* The files the installed map holds. */
std::vector<vrel_xfer_t> g_files;

// Hands out pointers into g_files, so the vector may not grow or shrink during a walk. The walk
// ends early when the visitor returns non-zero.
void foreach_files(vrel_session_t *, vrel_ds_xfer_visit_f fn, void *ctx) {
    for (vrel_xfer_t &x : g_files)
        if (fn(&x, ctx) != 0)
            return;
}

vrel_xfer_t *file_by_id(vrel_session_t *, uint32_t id) {
    for (vrel_xfer_t &x : g_files)
        if (x.ds_id == id)
            return &x;
    return nullptr;
}

// The hooks are plain function pointers with no context for the map, hence the global g_files. It
// is emptied before and after each test so that no file shows up in another test's statistics.
class SessCtl : public ::testing::Test {
protected:
    void SetUp() override {
        vrel_ds_hooks_t h{};
        h.xfer_foreach = foreach_files;
        h.xfer_by_id = file_by_id;
        vrel_ds_hooks_set(&h);
        g_files.clear();
    }
    void TearDown() override {
        vrel_ds_hooks_set(nullptr);
        g_files.clear();
    }
};

// The heap block has just the size of the bytes, so a memory checker can report a parser that
// reads beyond them. An empty copy still takes one byte, because malloc(0) may return null. The
// caller frees it.
uint8_t *heap_copy(const uint8_t *p, size_t n) {
    auto *c = static_cast<uint8_t *>(malloc(n > 0 ? n : 1));
    if (n > 0)
        memcpy(c, p, n);
    return c;
}

/* ---- Statistics datagram ---- */

TEST_F(SessCtl, StatisticsWithoutFilesIsHeaderAndTrailer) {
    ThreadSession rx(VREL_DIR_RECV);
    rx.s->stats.xfer_bytes = 0x1000;
    rx.s->stats.file_bytes = 0x800;
    rx.s->stats.elapsed_usec = 1000000;
    rx.s->stats.delay_ms = 25.0f;
    uint8_t buf[VREL_STATS_BUF];
    uint32_t len = 0;
    ASSERT_EQ(52, build_sess_statistics(rx.s, buf, &len));
    ASSERT_EQ(52u, len);
    // Expected are the id, type 17, a four-byte sequence of 1, three eight-byte counters with the
    // highest byte first, the delay as the four-byte integer 25 and a two-byte file count of zero.
    // That is 2 + 4 + 24 + 4 + 2 = 36 bytes, and 16 zero bytes of trailer make 52.
    Bytes want = {rx.s->sess_id, 17, 0, 0, 0, 1};
    for (uint64_t v : {0x1000ull, 0x800ull, 1000000ull})
        for (int i = 7; i >= 0; i--)
            want.push_back(static_cast<uint8_t>(v >> (8 * i)));
    for (uint8_t b : {0, 0, 0, 25, 0, 0})
        want.push_back(b);
    want.resize(52, 0);
    EXPECT_EQ(want, Bytes(buf, buf + len));
}

TEST_F(SessCtl, StatisticsCarryAtMost32FilesInMapOrderAndParseBack) {
    // Of 34 files the second has no progress, which leaves 33 candidates for 32 places. The
    // entries are ids 100 and 102 to 132, and id 133 finds no room.
    for (uint32_t i = 0; i < 34; i++) {
        vrel_xfer_t x{};
        x.ds_id = 100 + i;
        x.progress_counter = i == 1 ? 0 : 1000 + i; /* a file without progress is left out */
        g_files.push_back(x);
    }
    ThreadSession rx(VREL_DIR_RECV, 0, VREL_HMAC_SHA256);
    ThreadSession tx(VREL_DIR_SEND, 0, VREL_HMAC_SHA256);
    rx.s->stats.xfer_bytes = 77;
    uint8_t buf[VREL_STATS_BUF];
    uint32_t len = 0;
    build_sess_statistics(rx.s, buf, &len);
    ASSERT_EQ(static_cast<uint32_t>(36 + 32 * 12 + 32), len);
    EXPECT_EQ(32, zv_get_be16(buf + 34));
    EXPECT_EQ(100u, zv_get_be32(buf + 36));
    EXPECT_EQ(102u, zv_get_be32(buf + 48)) << "the file without progress is skipped";
    EXPECT_EQ(132u, zv_get_be32(buf + 36 + 31 * 12)) << "the 33rd file with progress is not";

    // Builder and parser work on the same g_files, so the counters are cleared here; whatever is
    // non-zero afterwards was written by the parser.
    for (vrel_xfer_t &x : g_files)
        x.progress_counter = 0;
    ASSERT_EQ(0, parse_sess_statistics(tx.s, buf, len - 32));
    EXPECT_EQ(1000u, g_files[0].progress_counter);
    // Because of the skipped file, index 31 travels as entry 30, yet it gets its own value 1031
    // back: entries are matched by id, not by position.
    EXPECT_EQ(1031u, g_files[31].progress_counter);
    EXPECT_EQ(0u, g_files[33].progress_counter);
    EXPECT_EQ(77u, tx.s->ctl->peer_xfer_bytes);
    EXPECT_EQ(77u, tx.s->stats.rcv_progress[0]);
    EXPECT_EQ(1u, tx.s->stats.ctl_last_seq17);
}

TEST_F(SessCtl, StatisticsCutAtEveryLengthIsDropped) {
    for (int hmac : {VREL_HMAC_NONE, VREL_HMAC_SHA256}) {
        g_files.assign(2, vrel_xfer_t{});
        g_files[0].ds_id = 1;
        g_files[0].progress_counter = 10;
        g_files[1].ds_id = 2;
        g_files[1].progress_counter = 20;
        ThreadSession rx(VREL_DIR_RECV, 0, hmac);
        uint8_t buf[VREL_STATS_BUF];
        uint32_t len = 0;
        build_sess_statistics(rx.s, buf, &len);
        uint32_t trailer = vrel_ctl_trailer_len(rx.s);
        // Two entries make the unsigned datagram 36 + 24 + 16 = 76 bytes. Its last cut, 75, leaves
        // a body of 59 where the count of 2 needs 60.
        for (uint32_t cut = 0; cut < len; cut++) {
            ThreadSession tx(VREL_DIR_SEND, 0, hmac);
            uint8_t *c = heap_copy(buf, cut);
            // A cut shorter than the trailer passes 0, since the unsigned subtraction would wrap
            // to a huge length.
            size_t body = cut >= trailer ? cut - trailer : 0;
            EXPECT_EQ(-1, parse_sess_statistics(tx.s, c, body)) << hmac << " cut " << cut;
            EXPECT_EQ(0u, tx.s->stats.ctl_last_seq17) << hmac << " cut " << cut;
            free(c);
        }
    }
}

TEST_F(SessCtl, StatisticsWithTooManyEntriesAreDroppedWhole) {
    ThreadSession tx(VREL_DIR_SEND);
    // The buffer has room for all 33 entries and a trailer, so the refusal comes from the limit of
    // 32 and not from a short body.
    uint8_t buf[36 + 33 * 12 + 16] = {};
    buf[0] = tx.s->sess_id;
    buf[1] = 17;
    zv_put_be32(buf + 2, 5);
    zv_put_be16(buf + 34, 33);
    EXPECT_EQ(-1, parse_sess_statistics(tx.s, buf, sizeof(buf) - 16));
    EXPECT_EQ(0u, tx.s->stats.ctl_last_seq17);
}

TEST_F(SessCtl, StatisticsOfAnotherSessionOrOutOfWindowAreDropped) {
    ThreadSession rx(VREL_DIR_RECV);
    ThreadSession tx(VREL_DIR_SEND);
    uint8_t buf[VREL_STATS_BUF];
    uint32_t len = 0;
    build_sess_statistics(rx.s, buf, &len);
    buf[0] ^= 0x55;
    EXPECT_EQ(-1, parse_sess_statistics(tx.s, buf, len - 16));
    buf[0] ^= 0x55;
    // The datagram carries sequence 1, far behind this. The count of 1 below also shows that the
    // earlier drop for a foreign id was not counted as a window drop.
    tx.s->stats.ctl_last_seq17 = 2000000;
    EXPECT_EQ(-1, parse_sess_statistics(tx.s, buf, len - 16));
    EXPECT_EQ(1u, tx.s->stats.ctl_dropped_window);
}

/* A signed session takes statistics only under their signature: a forged copy leaves no trace. */
TEST_F(SessCtl, ForgedStatisticsAreDroppedGenuineOnesTaken) {
    ThreadSession rx(VREL_DIR_RECV, 0, VREL_HMAC_SHA256);
    ThreadSession tx(VREL_DIR_SEND, 0, VREL_HMAC_SHA256);
    uint8_t buf[VREL_STATS_BUF];
    uint32_t len = 0;
    build_sess_statistics(rx.s, buf, &len);
    const uint32_t body = len - vrel_ctl_trailer_len(tx.s);
    // Flips one bit of the trailer, which the parser finds right behind the body length it is
    // given. Once the bit is restored the same sequence is accepted, so the forged copy did not
    // use it up.
    buf[len - 1] ^= 1;
    EXPECT_EQ(-1, parse_sess_statistics(tx.s, buf, body));
    EXPECT_EQ(1u, tx.s->stats.ctl_dropped_sig);
    buf[len - 1] ^= 1;
    EXPECT_EQ(0, parse_sess_statistics(tx.s, buf, body));
    EXPECT_EQ(1u, tx.s->stats.ctl_dropped_sig);
}

/* ---- Session-control datagram ---- */

/* Builds one datagram on |s| at |now|; its bytes (empty when nothing was due). */
Bytes build(vrel_session_t *s, uint64_t now, int *ncomps = nullptr) {
    uint8_t buf[VREL_SESSCTL_BUF];
    uint32_t len = 0;
    int n = build_sess_control(s, buf, sizeof(buf), &len, now);
    if (ncomps != nullptr)
        *ncomps = n;
    return Bytes(buf, buf + len);
}

// Takes the whole datagram, trailer included, and passes on the length without it; input shorter
// than the trailer passes 0. The parser works on a heap copy, so the caller can parse the same
// bytes again.
int parse(vrel_session_t *s, const Bytes &d, vrel_sessctl_rcvd_t *out = nullptr) {
    uint8_t *c = heap_copy(d.data(), d.size());
    uint32_t trailer = vrel_ctl_trailer_len(s);
    int rc = parse_sess_control(s, c, d.size() >= trailer ? d.size() - trailer : 0, out);
    free(c);
    return rc;
}

TEST_F(SessCtl, NetTickAloneIsSixteenBytesOrTwentyWithCipher) {
    for (int cipher : {0, 1}) {
        ThreadSession rx(VREL_DIR_RECV, cipher);
        vrelctl_receiver_ctlpdu_freq_init(rx.s->ctl_freq, k_t0);
        vrelctl_net_tick_req_sched_immed(rx.s->ctl_freq, 1);
        int n = 0;
        Bytes d = build(rx.s, k_t0, &n);
        uint32_t trailer = vrel_ctl_trailer_len(rx.s);
        ASSERT_EQ(1, n);
        // In clear, 12 header bytes and the 4-byte tick component make 16. With a cipher, a 4-byte
        // sequence follows the header and makes it 20.
        ASSERT_EQ((cipher ? 20u : 16u) + trailer, d.size());
        // The word at offset 8 is the component mask, here with bit 0 for the tick. A component
        // starts with its tag and its length, and the length of 4 counts those two bytes as well
        // as the two-byte tick.
        Bytes head = {rx.s->sess_id, 19, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1};
        if (cipher)
            head.insert(head.end(), {0, 0, 0, 1});
        head.insert(head.end(), {0x60, 4});
        EXPECT_EQ(head, Bytes(d.begin(), d.begin() + static_cast<long>(head.size())));
        EXPECT_EQ(rx.s->ctl->tick_sent, zv_get_be16(d.data() + head.size()));
        if (!cipher) {
            EXPECT_EQ(Bytes(16, 0), Bytes(d.end() - 16, d.end()));
        }

        ThreadSession tx(VREL_DIR_SEND, cipher);
        ASSERT_EQ(0, parse(tx.s, d));
        EXPECT_EQ(rx.s->ctl->tick_sent, tx.s->ctl->peer_tick);
        EXPECT_EQ(1, tx.s->ctl->peer_tick_valid);
        EXPECT_EQ(1u, tx.s->ctl->pktid_last);
        EXPECT_EQ(1u, tx.s->stats.ctl_rcvd);
    }
}

TEST_F(SessCtl, NothingDueBuildsNothingAndSetsTheNextTime) {
    ThreadSession rx(VREL_DIR_RECV);
    vrelctl_receiver_ctlpdu_freq_init(rx.s->ctl_freq, k_t0);
    int n = -1;
    // Nothing was scheduled, so the builder just sets next_send, counted from the time of this
    // call and not from k_t0. With n starting at -1, the 0 must come from the builder.
    EXPECT_TRUE(build(rx.s, k_t0 + 5, &n).empty());
    EXPECT_EQ(0, n);
    EXPECT_EQ(k_t0 + 5 + 10000, rx.s->ctl_freq->next_send);
    EXPECT_EQ(0u, rx.s->stats.ctl_sent);
}

/* A receiver and a sender whose datagram carries every component. */
struct Everything {
    // Sets the optional features alike on both ends, schedules the components on the receiver and
    // builds the datagram once into d, with the component count in n. Tests parse d on tx or on a
    // session of their own.
    Everything(int cipher, int hmac)
        : rx(VREL_DIR_RECV, cipher, hmac), tx(VREL_DIR_SEND, cipher, hmac) {
        vrel_session_t *r = rx.s;
        r->rtt_reverse_infer = 1;
        tx.s->rtt_reverse_infer = 1;
        r->def->precalc = VREL_PRECALC_YES;
        tx.s->def->precalc = VREL_PRECALC_YES;
        r->def->vl_version = r->def->vl_peer_version = 1;
        tx.s->def->vl_version = tx.s->def->vl_peer_version = 1;
        vrel_vlink_conf_t c{};
        c.link_id = 4;
        c.type = VREL_VLINK_TYPE_LOCAL;
        c.direction = VREL_VLINK_DIR_RECV;
        c.enabled = 1;
        c.capacity = 200000000;
        c.update_policy = 1;
        r->vl_local = vrel_vlink_create(&c, nullptr);
        r->vl_local_on = 1;
        rx.make_rex();
        r->rx_next_block = 50;
        r->dsack_seq = 3;
        // The vector is held in network byte order with i + 1 in entry i, so entry 31 must arrive
        // as 32.
        for (int i = 0; i < VREL_DSACK_ENTRIES; i++)
            r->dsack_be[i] = htonl(static_cast<uint32_t>(i + 1));
        r->calc_rate = 70000000;
        r->rates.seqno = 1;
        r->rates.phase = 2;
        r->rates.target_rate = 80000000;
        r->ctl->av_ackno = 9;
        vrelctl_ctlpdu_freq_t *f = r->ctl_freq;
        vrelctl_receiver_ctlpdu_freq_init(f, k_t0);
        for (auto fn : {vrelctl_net_tick_req_sched_immed, vrelctl_dsid_ackvec_sched_immed,
                        vrelctl_dsid_ackvec_ack_sched_immed, vrelctl_rateparams_update_sched_immed,
                        vrelctl_rateparams_ack_sched_immed, vrelctl_rateadapt_update_sched_immed,
                        vrelctl_vlink_update_sched_immed, vrelctl_keepalive_sched_immed,
                        vrelctl_jobsize_ack_sched_immed, vrelctl_prog_ack_sched_immed})
            fn(f, 1);
        d = build(r, k_t0, &n);
        r_ott_init(&tx.s->ott, 0);
    }
    // Runs before the members are destroyed, so the session that holds the link still exists here.
    ~Everything() { vrel_vlink_destroy(rx.s->vl_local); }
    ThreadSession rx, tx;
    Bytes d;
    int n = 0;
};

TEST_F(SessCtl, EveryComponentInItsOrderAndParsedBack) {
    Everything e(0, VREL_HMAC_NONE);
    ASSERT_EQ(11, e.n) << "all but the job size, which only a sender writes";
    uint32_t mask = zv_get_be32(e.d.data() + 8);
    // Twelve component bits without the job size leave eleven, in agreement with the count above.
    EXPECT_EQ(0xfffu & ~VRELCTL_JOBSIZE, mask);
    const uint8_t *p = e.d.data() + 12;
    // The order on the wire does not follow the tag numbers: 0x67 goes before 0x66 and 0x6b before
    // 0x6a. The walk steps by the length byte, so a wrong length shows up as a wrong tag or a
    // wrong end.
    const uint8_t order[] = {0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x67, 0x66, 0x69, 0x6b, 0x6a};
    for (uint8_t tag : order) {
        EXPECT_EQ(tag, p[0]);
        p += p[1];
    }
    EXPECT_EQ(static_cast<long>(e.d.size() - 16), p - e.d.data());

    vrel_session_t *tx = e.tx.s;
    // Differs from the 80000000 that the receiver announces, so that adoption is visible.
    tx->rates.target_rate = 900000000;
    vrel_sessctl_rcvd_t got{};
    ASSERT_EQ(0, parse(tx, e.d, &got));
    EXPECT_EQ(1, got.av_new);
    EXPECT_EQ(1, got.rp_taken);
    EXPECT_EQ(3u, tx->ctl->av_seq);
    EXPECT_EQ(32u, tx->ctl->av_rcvd[31]);
    EXPECT_EQ(70000000u, tx->calc_rate);
    EXPECT_EQ(80000000u, tx->rates.target_rate) << "the peer's new parameters were adopted";
    EXPECT_EQ(1u, tx->ctl->peer_keepalive_seq);
    EXPECT_EQ(50u, tx->ctl->peer_next_block);
    EXPECT_EQ(50u, tx->ctl->peer_low_block);
    EXPECT_EQ(e.rx.s->ctl->tick_sent, tx->ctl->peer_tick);
    EXPECT_EQ(1u, tx->ott.count) << "the full tick fed the one-way-transit record";
    EXPECT_EQ(1, tx->ctl_freq->rateparams_ack_immed) << "an acknowledgement is due";
}

TEST_F(SessCtl, CutAtEveryLengthNeverReadsPastAndSignedOnesRecordNothing) {
    for (int signed_ : {0, 1}) {
        Everything e(signed_, signed_ ? VREL_HMAC_SHA256 : VREL_HMAC_NONE);
        for (size_t cut = 0; cut < e.d.size(); cut++) {
            ThreadSession tx(VREL_DIR_SEND, signed_, signed_ ? VREL_HMAC_SHA256 : VREL_HMAC_NONE);
            tx.s->rtt_reverse_infer = 1;
            r_ott_init(&tx.s->ott, 0);
            Bytes c(e.d.begin(), e.d.begin() + static_cast<long>(cut));
            // The bound in the unsigned branch is 172: trailer 16, header 12 and three components
            // of 4, 134 and 6 bytes. A cut at 171 leaves a body of 155 where 156 are needed. For
            // longer unsigned cuts no result is asserted; there the exact heap copy in parse
            // serves to expose reads past the end.
            int rc = parse(tx.s, c);
            if (signed_) {
                EXPECT_EQ(-1, rc) << cut;
                EXPECT_EQ(0u, tx.s->ctl->pktid_last) << cut;
                EXPECT_EQ(0u, tx.s->ctl->comps_rcvd) << cut;
                EXPECT_EQ(0u, tx.s->stats.ctl_last_seq19) << cut;
                EXPECT_EQ(0u, tx.s->stats.ctl_rcvd) << cut;
            } else if (cut < 16 + 12 + 4 + 134 + 6) {
                // The fixed components do not fit: dropped before anything of it is recorded.
                EXPECT_EQ(-1, rc) << "fixed components cut at " << cut;
                EXPECT_EQ(0u, tx.s->ctl->pktid_last) << cut;
                EXPECT_EQ(0u, tx.s->stats.ctl_rcvd) << cut;
                EXPECT_EQ(0u, tx.s->ctl->av_seq) << cut;
            }
        }
    }
}

TEST_F(SessCtl, ForgedDatagramDoesNotShutOutGenuineOnes) {
    Everything e(1, VREL_HMAC_SHA256);
    Bytes forged = e.d;
    // Under a cipher the sequence sits at offset 12. If this value were recorded before the
    // signature check, the genuine sequence of 1 would afterwards lie far behind it.
    zv_put_be32(forged.data() + 12, 1000000);
    forged[forged.size() - 1] ^= 1;
    ThreadSession &tx = e.tx;
    EXPECT_EQ(-1, parse(tx.s, forged));
    EXPECT_EQ(1u, tx.s->stats.ctl_dropped_sig);
    EXPECT_EQ(0u, tx.s->stats.ctl_last_seq19);
    EXPECT_EQ(0u, tx.s->ctl->pktid_last);
    EXPECT_EQ(0, parse(tx.s, e.d)) << "the genuine datagram is still in the window";
    EXPECT_EQ(1u, tx.s->stats.ctl_last_seq19);
}

/* Another session's datagram, in clear or under a cipher, is dropped before anything counts. */
TEST_F(SessCtl, DatagramsOfAnotherSessionAreDropped) {
    for (int cipher : {0, 1}) {
        SCOPED_TRACE(cipher);
        Everything e(cipher, VREL_HMAC_NONE);
        Bytes other = e.d;
        other[0] ^= 0x55;
        ThreadSession &tx = e.tx;
        EXPECT_EQ(-1, parse(tx.s, other));
        EXPECT_EQ(0u, tx.s->ctl->pktid_last);
        EXPECT_EQ(0u, tx.s->stats.ctl_rcvd);
        EXPECT_EQ(0u, tx.s->ctl->av_seq);
        EXPECT_EQ(0, parse(tx.s, e.d)) << "the session's own is still taken";
    }
}

TEST_F(SessCtl, CipherSessionsShareOneSequenceAcrossTypes) {
    ThreadSession rx(VREL_DIR_RECV, 1);
    ThreadSession tx(VREL_DIR_SEND, 1);
    vrelctl_receiver_ctlpdu_freq_init(rx.s->ctl_freq, k_t0);
    vrelctl_keepalive_sched_immed(rx.s->ctl_freq, 1);
    Bytes a = build(rx.s, k_t0);
    uint8_t st[VREL_STATS_BUF];
    uint32_t slen = 0;
    build_sess_statistics(rx.s, st, &slen);
    vrelctl_keepalive_sched_immed(rx.s->ctl_freq, 1);
    Bytes b = build(rx.s, k_t0);
    // The three datagrams take 1, 2 and 3 from one counter, although the second is of another
    // type. The sequence stands at offset 12 in session control but at offset 2 in statistics.
    EXPECT_EQ(1u, zv_get_be32(a.data() + 12));
    EXPECT_EQ(2u, zv_get_be32(st + 2));
    EXPECT_EQ(3u, zv_get_be32(b.data() + 12));
    uint32_t trailer = vrel_ctl_trailer_len(tx.s);
    EXPECT_EQ(0, parse(tx.s, a));
    EXPECT_EQ(0, parse_sess_statistics(tx.s, st, slen - trailer));
    EXPECT_EQ(0, parse(tx.s, b));
    // An older one again lies outside the window: dropped and counted, never taken.
    const auto dropped = tx.s->stats.ctl_dropped_window;
    EXPECT_EQ(-1, parse(tx.s, a));
    EXPECT_EQ(dropped + 1, tx.s->stats.ctl_dropped_window);
    // Cut before its sequence, it is a runt: the bytes that follow it are never read as one.
    EXPECT_EQ(-1, parse_sess_control(tx.s, a.data(), VREL_SESSCTL_HDR_LEN_CIPHER - 1, nullptr));
    // The buffer does hold the sequence bytes, but the given length ends before them. The
    // unchanged window counter shows that they were not compared.
    EXPECT_EQ(-1, parse_sess_control(tx.s, a.data(), VREL_SESSCTL_HDR_LEN, nullptr));
    EXPECT_EQ(dropped + 1, tx.s->stats.ctl_dropped_window);
}

/* An acknowledgement-vector component with sequence |seq|. */
Bytes ackvec_dgram(vrel_session_t *rx, uint32_t seq) {
    // The receiver's ctl_freq must be initialised before. Time can stay at k_t0 on each call
    // because the component is requested for immediate sending.
    rx->dsack_seq = seq;
    vrelctl_dsid_ackvec_sched_immed(rx->ctl_freq, 1);
    return build(rx, k_t0);
}

TEST_F(SessCtl, StaleVectorsAskForAnAcknowledgementEveryThird) {
    ThreadSession rx(VREL_DIR_RECV);
    ThreadSession tx(VREL_DIR_SEND);
    vrelctl_receiver_ctlpdu_freq_init(rx.s->ctl_freq, k_t0);
    vrelctl_transmitter_ctlpdu_freq_init(tx.s->ctl_freq, k_t0);
    /* From a count of 0, the third stale vector schedules one ack and the sixth another. */
    tx.s->ctl->av_seq = 5;
    int acks[6];
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(0, parse(tx.s, ackvec_dgram(rx.s, 5)));
        acks[i] = tx.s->ctl_freq->ackvec_ack_immed;
        // Cleared by hand, since no datagram is built here to use up the request; otherwise the
        // flag of the third round would still show in the fourth.
        tx.s->ctl_freq->ackvec_ack_immed = 0;
    }
    EXPECT_EQ((std::vector<int>{0, 0, 1, 0, 0, 1}), std::vector<int>(acks, acks + 6));
    EXPECT_EQ(5u, tx.s->ctl->av_ackno);

    /* Right after a newer vector (count 1) the second stale one already does. */
    ASSERT_EQ(0, parse(tx.s, ackvec_dgram(rx.s, 6)));
    EXPECT_EQ(1u, tx.s->ctl->av_changed);
    ASSERT_EQ(0, parse(tx.s, ackvec_dgram(rx.s, 6)));
    // The newer vector left the count at 1, so this stale one makes 2 and the next makes 3, which
    // raises the flag.
    EXPECT_EQ(0, tx.s->ctl_freq->ackvec_ack_immed);
    ASSERT_EQ(0, parse(tx.s, ackvec_dgram(rx.s, 6)));
    EXPECT_EQ(1, tx.s->ctl_freq->ackvec_ack_immed);
    EXPECT_EQ(6u, tx.s->ctl->av_ackno);

    /* The acknowledgement names the vector and stops it at the receiver. */
    vrelctl_dsid_ackvec_set_period(rx.s->ctl_freq, 10000);
    // The request still stands from the last vector, unlike in the loop above, so this build has
    // an acknowledgement to write.
    Bytes ack = build(tx.s, k_t0);
    ASSERT_EQ(VRELCTL_ACKVEC_ACK, zv_get_be32(ack.data() + 8) & VRELCTL_ACKVEC_ACK);
    EXPECT_EQ(0, tx.s->ctl->av_stale) << "building the ack resets the count";
    ASSERT_EQ(0, parse(rx.s, ack));
    EXPECT_EQ(0u, rx.s->ctl_freq->ackvec_period);
    EXPECT_EQ(0u, rx.s->ctl_freq->periodic_mask & VRELCTL_ACKVEC);
}

/*
 * The vector's sequence is compared in serial arithmetic with the last one taken: up to the
 * window ahead (across the wrap of 2^32 too) is newer, at or up to the window behind is stale -
 * so a forged 0xFFFFFFFF, once taken as the newest and leaving every later vector stale, lies
 * just behind - and further either way drops the whole datagram, counted, with nothing of it
 * recorded. The genuine vector after it is taken either way.
 */
TEST_F(SessCtl, AckVectorSequenceIsHeldToAWindow) {
    // Some distances in the table: from 0xFFFFFFF0 to 3 is 19 steps ahead through the wrap, from 5
    // to 0xFFFFFFFF is 6 steps back, and from 5 to 0x80000005 is half of 2^32.
    enum class Want { newer, stale, dropped };
    struct Case {
        const char *name;
        uint32_t last, seq;
        Want want;
    } const cases[] = {
        {"next", 5, 6, Want::newer},
        {"the window's far edge", 5, 5 + VREL_SESSCTL_AV_WINDOW, Want::newer},
        {"across the wrap", 0xFFFFFFF0u, 3, Want::newer},
        {"the same", 5, 5, Want::stale},
        {"late, behind", 1000, 900, Want::stale},
        {"all ones: just behind", 5, 0xFFFFFFFFu, Want::stale},
        {"half the sequence space away", 5, 0x80000005u, Want::dropped},
        {"one past the window", 5, 5 + VREL_SESSCTL_AV_WINDOW + 1, Want::dropped},
        {"far behind", 3000000, 3000000 - VREL_SESSCTL_AV_WINDOW - 1, Want::dropped},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ThreadSession rx(VREL_DIR_RECV);
        ThreadSession tx(VREL_DIR_SEND);
        vrelctl_receiver_ctlpdu_freq_init(rx.s->ctl_freq, k_t0);
        tx.s->ctl->av_seq = c.last;
        vrelctl_net_tick_req_sched_immed(rx.s->ctl_freq, 1); // a component before the vector
        vrel_sessctl_rcvd_t got{};
        EXPECT_EQ(c.want == Want::dropped ? -1 : 0, parse(tx.s, ackvec_dgram(rx.s, c.seq), &got));
        EXPECT_EQ(c.want == Want::newer ? c.seq : c.last, tx.s->ctl->av_seq);
        EXPECT_EQ(c.want == Want::newer ? 1 : 0, got.av_new);
        EXPECT_EQ(c.want == Want::dropped ? 1u : 0u, tx.s->stats.ctl_dropped_window);
        EXPECT_EQ(c.want == Want::dropped ? 0u : 1u, tx.s->stats.ctl_rcvd);
        // The tick stands ahead of the vector in the datagram, so a 0 here shows that a refused
        // vector also keeps earlier components from being recorded. A stale vector does not.
        EXPECT_EQ(c.want == Want::dropped ? 0 : 1, tx.s->ctl->peer_tick_valid);
        // The receiver's next vector.
        const uint32_t next = (c.want == Want::newer ? c.seq : c.last) + 1;
        ASSERT_EQ(0, parse(tx.s, ackvec_dgram(rx.s, next), &got));
        EXPECT_EQ(1, got.av_new);
        EXPECT_EQ(next, tx.s->ctl->av_seq);
    }
}

TEST_F(SessCtl, VirtualLinkOfAnotherIdChangesNothing) {
    ThreadSession tx(VREL_DIR_SEND);
    ThreadSession rx(VREL_DIR_RECV);
    for (vrel_session_t *s : {tx.s, rx.s})
        s->def->vl_version = s->def->vl_peer_version = 1;
    vrel_vlink_conf_t c{};
    c.link_id = 4;
    c.type = VREL_VLINK_TYPE_LOCAL;
    c.direction = VREL_VLINK_DIR_SEND;
    c.enabled = 1;
    c.capacity = 200000000;
    c.update_policy = 1;
    tx.s->vl_local = vrel_vlink_create(&c, nullptr);
    tx.s->vl_local_on = 1;
    c.type = VREL_VLINK_TYPE_REMOTE;
    c.capacity = 100000000;
    // The sender's link has id 4 and capacity 200000000. A remote link of id 4 takes over that
    // capacity; one of id 5 keeps its own 100000000, although the datagram itself is accepted.
    for (uint16_t remote_id : {4, 5}) {
        c.link_id = remote_id;
        rx.s->vl_remote = vrel_vlink_create(&c, nullptr);
        vrelctl_transmitter_ctlpdu_freq_init(tx.s->ctl_freq, k_t0);
        vrelctl_vlink_update_sched_immed(tx.s->ctl_freq, 1);
        ASSERT_EQ(0, parse(rx.s, build(tx.s, k_t0)));
        vrel_vlink_rc_snap_t snap{};
        vrel_vlink_rc_snapshot(&rx.s->vl_remote->rc, &snap);
        EXPECT_EQ(remote_id, rx.s->vl_remote->link_id);
        EXPECT_EQ(remote_id == 4 ? 200000000u : 100000000u, snap.capacity) << remote_id;
        // The test owns the link. The pointer is cleared as well, so the session is not left
        // pointing at freed memory.
        vrel_vlink_destroy(rx.s->vl_remote);
        rx.s->vl_remote = nullptr;
    }
    vrel_vlink_destroy(tx.s->vl_local);
}

/* The peer's rate-parameters component with |seq| and |phase| and a target of |target|. */
Bytes rateparams_dgram(uint32_t seq, uint32_t phase, uint64_t target) {
    // This sender lives for one call, so no state carries over from one case to the next.
    ThreadSession tx(VREL_DIR_SEND);
    tx.s->rates.seqno = seq;
    tx.s->rates.phase = phase;
    tx.s->rates.target_rate = target;
    vrelctl_transmitter_ctlpdu_freq_init(tx.s->ctl_freq, k_t0);
    vrelctl_rateparams_update_sched_immed(tx.s->ctl_freq, 1);
    return build(tx.s, k_t0);
}

TEST_F(SessCtl, PeerRateParametersAreAdoptedOnlyWhenNew) {
    // The announced seq is set against the receiver's own: 2 after 1 is new, 2 after 2 is a
    // repeat. In the third row 4 is ahead of 1, yet phase 0 prevents adoption. An acknowledgement
    // falls due in all three rows.
    struct Case {
        const char *name;
        uint32_t own_seq, seq, phase;
        bool adopted;
    } cases[] = {
        {"a first announcement", 1, 2, 2, true},
        {"a repeat of what was taken", 2, 2, 2, false},
        {"an unknown phase", 1, 4, 0, false},
    };
    for (const Case &c : cases) {
        ThreadSession rx(VREL_DIR_RECV);
        rx.s->rates.seqno = c.own_seq;
        rx.s->rates.target_rate = 50000000;
        vrel_session_state_set(rx.s, VREL_SESSION_READY);
        ASSERT_EQ(0, parse(rx.s, rateparams_dgram(c.seq, c.phase, 90000000))) << c.name;
        EXPECT_EQ(c.adopted ? 90000000u : 50000000u, rx.s->rates.target_rate) << c.name;
        EXPECT_EQ(1, rx.s->ctl_freq->rateparams_ack_immed) << c.name;
        if (c.adopted) {
            EXPECT_EQ(1u, rx.s->rates.completed) << c.name;
        }
    }
}

TEST_F(SessCtl, DbufGathersTheReceiveVector) {
    ThreadSession rx(VREL_DIR_RECV);
    ThreadSession tx(VREL_DIR_SEND);
    vrelctl_receiver_ctlpdu_freq_init(rx.s->ctl_freq, k_t0);
    vrelctl_keepalive_sched_immed(rx.s->ctl_freq, 1);
    Bytes d = build(rx.s, k_t0);
    uint8_t hdr[12], block[8], rest[64];
    memcpy(hdr, d.data(), 12);
    memcpy(block, d.data() + 12, 8);
    memcpy(rest, d.data() + 20, d.size() - 20);
    // The pieces break at bytes 12 and 20, and the third may be longer than what is left of the
    // datagram, so the length argument decides where it ends. That length includes the trailer,
    // unlike the one for parse_sess_control.
    struct iovec v[3] = {{hdr, 12}, {block, 8}, {rest, sizeof(rest)}};
    // A datagram that is taken sets this back to 0, so a 5 that survives in the later checks marks
    // one that was refused.
    tx.s->ctl->silent_secs = 5;
    ASSERT_EQ(0, parse_sess_control_dbuf(tx.s, v, 3, d.size(), nullptr));
    EXPECT_EQ(1u, tx.s->ctl->peer_keepalive_seq);
    EXPECT_EQ(0, tx.s->ctl->silent_secs);
    // Two pieces hold 12 + 8 = 20 bytes, fewer than the length claims.
    EXPECT_EQ(-1, parse_sess_control_dbuf(tx.s, v, 2, d.size(), nullptr)) << "more than it holds";
    hdr[1] = 17;
    EXPECT_EQ(-1, parse_sess_control_dbuf(tx.s, v, 3, d.size(), nullptr)) << "another type";
    // A genuine datagram followed by more than the gathering buffer holds: refused whole.
    for (size_t len : {size_t{VREL_SESSCTL_MAX_RCV} + 1, size_t{VREL_SESSCTL_MAX_RCV} + 64}) {
        Bytes big = d;
        big.resize(len, 0);
        struct iovec one[1] = {{big.data(), big.size()}};
        tx.s->ctl->silent_secs = 5;
        EXPECT_EQ(-1, parse_sess_control_dbuf(tx.s, one, 1, big.size(), nullptr)) << len;
        EXPECT_EQ(5, tx.s->ctl->silent_secs) << len;
    }
    // Shorter than its trailer: dropped as unsigned, nothing of it read.
    for (size_t len : {size_t{2}, size_t{vrel_ctl_trailer_len(tx.s)} + 1}) {
        // The vector still spans the whole datagram; just the length argument is short. The second
        // length leaves a single byte before the trailer and is counted in the same way.
        struct iovec one[1] = {{d.data(), d.size()}};
        const auto dropped = tx.s->stats.ctl_dropped_sig;
        tx.s->ctl->silent_secs = 5;
        EXPECT_EQ(-1, parse_sess_control_dbuf(tx.s, one, 1, len, nullptr)) << len;
        EXPECT_EQ(dropped + 1, tx.s->stats.ctl_dropped_sig) << len;
        EXPECT_EQ(5, tx.s->ctl->silent_secs) << len;
    }
}

} // namespace
