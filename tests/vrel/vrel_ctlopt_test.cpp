/*
 * Checks the builders of control-option components and their reader, process_vrel_opt, against
 * fixed bytes and against each other. A Pair holds a sending and a receiving session with known
 * rates; a test sets fields on one, lets a builder write its component into a buffer, hands the
 * bytes to the other session and looks at what that one stored. The golden table does this
 * component by component, and also with the bytes cut short. The remaining tests join several
 * components into one run, or patch or handwrite bytes that a builder would not produce, to pin
 * down clamping, skipping and refusal. State stays in the sessions between reads, so tests that
 * loop over cases make a new Pair for each.
 */
#include "vrel_ctlopt.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "support/vrel_thread_session.h"
#include "vrel_vlink.h"
#include "zv_endian.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zvtest::ThreadSession;

// Turns the table's hex text into bytes. Spaces only group the digits for the eye: "64 06
// 00000001" gives the six bytes 64 06 00 00 00 01. Digits must come in whole pairs between spaces,
// as the pointer moves on by two each time and would step over the end of a string that closes on
// a single digit.
Bytes hex(const char *text) {
    Bytes out;
    for (const char *p = text; *p != '\0';) {
        if (*p == ' ') {
            p++;
            continue;
        }
        // The closing zero keeps strtoul to these two digits; given p itself it would run on to
        // the next space.
        char pair[3] = {p[0], p[1], 0};
        out.push_back(static_cast<uint8_t>(strtoul(pair, nullptr, 16)));
        p += 2;
    }
    return out;
}

// The caller owns the link. The tests store it in vl_local or vl_remote of a Pair's session, whose
// destructor frees it.
vrel_vlink_t *make_link(uint16_t type, uint16_t id, uint64_t capacity) {
    vrel_vlink_conf_t c{};
    c.link_id = id;
    c.type = type;
    c.direction = VREL_VLINK_DIR_SEND;
    c.enabled = 1;
    c.capacity = capacity;
    c.update_policy = 1;
    return vrel_vlink_create(&c, nullptr);
}

/* A sender and a receiver whose records hold known values. */
struct Pair {
    // The values both ends start from, on which the expected bytes and bounds below rest: the
    // target rate 1000000000 appears in the table as 3b9aca00 and the minimum 100000000 as
    // 05f5e100. Changing one here means changing those rows and the limits in the rate-adapt test.
    Pair() : tx(VREL_DIR_SEND), rx(VREL_DIR_RECV) {
        for (vrel_session_t *s : {tx.s, rx.s}) {
            s->rates.seqno = 2;
            s->rates.ackno = 1;
            s->rates.phase = 2;
            s->rates.target_rate = 1000000000;
            s->rates.min_rate = 100000000;
            s->rates.policy = VREL_POLICY_ADAPTIVE;
            s->rates.priority = VREL_PRIORITY_NORMAL;
            s->def->vl_version = 1;
            s->def->vl_peer_version = 1;
        }
        // Without this setting the job-size builder writes nothing;
        // BuildersThatDoNotApplyWriteNothing switches it off to show that.
        tx.s->def->precalc = VREL_PRECALC_YES;
        rx.s->def->precalc = VREL_PRECALC_YES;
    }
    // Frees whatever links a test stored, so a test that stops early at an ASSERT still releases
    // them. The sessions are members and are destroyed after this body, so they are still there to
    // be read here.
    ~Pair() {
        for (vrel_session_t *s : {tx.s, rx.s}) {
            vrel_vlink_destroy(s->vl_local);
            vrel_vlink_destroy(s->vl_remote);
        }
    }
    ThreadSession tx, rx;
};

using Builder = std::function<int(vrel_session_t *, uint8_t *)>;

// One row of the table: prepare sets up the state, build writes the component from it, and bytes
// is the exact result expected. The session that did not build is the one that reads it back.
struct Golden {
    const char *name;
    std::function<void(Pair &)> prepare;
    Builder build;
    bool on_receiver; /* built by the receiver */
    const char *bytes;
};

// In each component the first byte is the type and the second the length, which counts these two
// bytes as well: "65 0a" and an 8-byte rate make 10. Numbers are big-endian. The two
// rate-parameter rows differ only in the policy word, 1 for the plain policy and 4 for the
// effective one, which is written once the peer is known to change policies on the fly.
const Golden k_golden[] = {
    {"rateparams", [](Pair &) {}, build_tlv_rateparams, false,
     "63 2a 00000002 00000001 00000002 000000003b9aca00 0000000005f5e100 00000001"
     " ffffffffffffffff"},
    /* Both ends of this system take each other for able to change policies on the fly. */
    {"rateparams with effective policy",
     [](Pair &p) { p.tx.s->peer_policy_change = p.rx.s->peer_policy_change = 1; },
     build_tlv_rateparams, false,
     "63 2a 00000002 00000001 00000002 000000003b9aca00 0000000005f5e100 00000004"
     " ffffffffffffffff"},
    {"rateparams ack", [](Pair &) {}, build_tlv_rateparams_ack, false, "64 06 00000001"},
    {"rate adapt", [](Pair &p) { p.tx.s->calc_rate = 500000000; }, build_tlv_rateadapt, false,
     "65 0a 000000001dcd6500"},
    {"keepalive", [](Pair &p) { p.tx.s->ctl->keepalive_seq = 7; }, build_tlv_keepalive, false,
     "66 06 00000007"},
    {"vlink version 1", [](Pair &p) { p.tx.s->vl_local = make_link(1, 7, 100000000); },
     build_tlv_vlink_update, false, "67 10 0007 00 01 0001 0000000005f5e100"},
    {"vlink version 0 when the peer speaks 0",
     [](Pair &p) {
         // The session's own version stays 1, so the peer's 0 alone brings about the older layout.
         // Both layouts are 16 bytes long: after the link id, version 1 has 00 01 0001 where
         // version 0 has one 32-bit 00000001. The length therefore cannot tell a reader which one
         // it has.
         p.tx.s->vl_local = make_link(1, 7, 100000000);
         p.tx.s->def->vl_peer_version = 0;
     },
     build_tlv_vlink_update, false, "67 10 0007 00000001 0000000005f5e100"},
    {"job size",
     [](Pair &p) {
         // pre_special is left at 0 and shows as the third of the five counts. The excluded count
         // does not fit among them: it follows in a component of its own, 6d, with a nested 6e
         // inside. The builder thus writes two components in one call, 42 + 12 = 54 bytes.
         vrel_session_stats_t &st = p.tx.s->stats;
         st.pre_files = 3;
         st.pre_dirs = 1;
         st.pre_failed = 2;
         st.pre_bytes = 4096;
         st.pre_excluded = 5;
     },
     build_tlv_jobsize, false,
     "68 2a 0000000000000003 0000000000000001 0000000000000000 0000000000000002"
     " 0000000000001000 6d 0c 6e 0a 0000000000000005"},
    {"job size with progress flag",
     [](Pair &p) {
         // The peer's progress flag turns type 68 into 6c and puts the state byte ahead of the
         // counts, which makes the length 43 (2b) instead of 42.
         p.tx.s->def->peer_progress = 1;
         p.tx.s->stats.pre_state = 1;
         p.tx.s->stats.pre_files = 3;
     },
     build_tlv_jobsize, false,
     "6c 2b 01 0000000000000003 0000000000000000 0000000000000000 0000000000000000"
     " 0000000000000000 6d 0c 6e 0a 0000000000000000"},
    {"job-size ack", [](Pair &) {}, build_tlv_jobsize_ack, true, "69 02"},
    {"net tick high bits", [](Pair &) {},
     [](vrel_session_t *, uint8_t *p) { return build_tlv_nettick_hi(p, 0x12345678u); }, false,
     "6a 04 1234"},
    {"progress from the sender", [](Pair &p) { p.tx.s->stats.blocks_total = 0x0102030405060708; },
     build_tlv_sess_prog, false, "6b 0a 0102030405060708"},
    {"progress from a receiver without rollover",
     [](Pair &p) {
         // Set on both ends, since the sender reads these bytes back. Without rollover the
         // receiver sends two 32-bit numbers, the next block and the high mark, in 10 bytes; the
         // sender's own progress has the same length but is one 64-bit number.
         proto_forbid_block_number_rollover(&p.rx.s->blocknum);
         proto_forbid_block_number_rollover(&p.tx.s->blocknum);
         p.rx.s->rx_next_block = 0x11223344;
         p.rx.s->ctl->himark = 0x55667788;
     },
     build_tlv_sess_prog, true, "6b 0a 11223344 55667788"},
    {"progress from a receiver",
     [](Pair &p) {
         // The table has to exist before a block can be added to it. Block 40 is still awaited
         // while the next new one is 100, so the component carries 100 (64) and then 40 (28).
         p.rx.make_rex();
         rex_add(p.rx.s->rex, 40, 0);
         p.rx.s->rx_next_block = 100;
     },
     build_tlv_sess_prog, true, "6b 12 0000000000000064 0000000000000028"},
};

class CtlOptGolden : public ::testing::TestWithParam<Golden> {};

TEST_P(CtlOptGolden, BuildsTheBytesAndReadsThemBack) {
    const Golden &g = GetParam();
    Pair p;
    g.prepare(p);
    vrel_session_t *from = g.on_receiver ? p.rx.s : p.tx.s;
    vrel_session_t *to = g.on_receiver ? p.tx.s : p.rx.s;
    // Eight bytes more than the longest component, so that the byte after it, checked below, lies
    // inside the buffer. The 0xee filling shows whether a builder touched it.
    uint8_t buf[VREL_OPT_MAX_LEN + 8];
    memset(buf, 0xee, sizeof(buf));
    int n = g.build(from, buf);
    Bytes want = hex(g.bytes);
    // An ASSERT, because the lines below use n as a length: a wrong or negative one must end the
    // test here.
    ASSERT_EQ(static_cast<int>(want.size()), n);
    EXPECT_EQ(want, Bytes(buf, buf + n));
    EXPECT_EQ(0xee, buf[n]) << "wrote past its length";

    /* Read back from a run of exactly its bytes (a heap copy, so a read past it is caught). */
    to->vl_remote = make_link(2, 7, 50000000);
    auto *copy = static_cast<uint8_t *>(malloc(static_cast<size_t>(n)));
    memcpy(copy, buf, static_cast<size_t>(n));
    EXPECT_EQ(0, process_vrel_opt(to, copy, static_cast<size_t>(n)));
    EXPECT_EQ(0, to->error.code);

    /* Cut at every length: nothing is read past the cut. */
    for (int len = 0; len < n; len++) {
        // A new pair for each cut, as a recorded error would stay in the session and spoil the
        // next check. The row's prepare is not run on it, so whole components ahead of the cut are
        // read by a session in its starting state.
        Pair q;
        // malloc(0) may return null, which memcpy must not be given even for no bytes; hence at
        // least one.
        auto *cut = static_cast<uint8_t *>(malloc(len > 0 ? static_cast<size_t>(len) : 1));
        memcpy(cut, buf, static_cast<size_t>(len));
        vrel_session_t *s = g.on_receiver ? q.tx.s : q.rx.s;
        int rc = process_vrel_opt(s, cut, static_cast<size_t>(len));
        /* Refused when a component that starts before the last two bytes runs past the cut;
           a cut at a component's end, or a tail of one or two bytes, leaves whole ones. */
        bool cut_inside = false;
        // Walks the components by their length bytes, taken from the uncut buffer. For the 54-byte
        // job size, which has components at 0 and 42, a cut at 30 falls inside the first and a cut
        // at 45 inside the second. Cuts at 42, 43 and 44 leave the first whole and at most two
        // bytes after it, so they are accepted.
        for (int off = 0; off < n && off + 2 < len; off += buf[off + 1])
            cut_inside = cut_inside || off + buf[off + 1] > len;
        if (cut_inside) {
            EXPECT_EQ(-1, rc) << "length " << len;
            EXPECT_EQ(VREL_E_BAD_PROTOCOL, s->error.code) << "length " << len;
        } else {
            EXPECT_EQ(0, rc) << "length " << len;
        }
        free(cut);
    }
    free(copy);
}

INSTANTIATE_TEST_SUITE_P(Components, CtlOptGolden, ::testing::ValuesIn(k_golden),
                         [](const ::testing::TestParamInfo<Golden> &info) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names and needs them to be unique. "job-size ack" becomes
                             // job_size_ack, so two rows must differ in more than their
                             // punctuation.
                             std::string n;
                             for (const char *c = info.param.name; *c; c++)
                                 n += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return n;
                         });

TEST(CtlOpt, ReaderStoresWhatTheComponentsCarry) {
    Pair p;
    vrel_session_t *tx = p.tx.s, *rx = p.rx.s;
    // Six different numbers, so that two counts swapped by the builder or the reader would show.
    tx->stats.pre_files = 11;
    tx->stats.pre_dirs = 12;
    tx->stats.pre_special = 13;
    tx->stats.pre_failed = 14;
    tx->stats.pre_bytes = 15;
    tx->stats.pre_excluded = 16;
    tx->ctl->keepalive_seq = 99;
    tx->stats.blocks_total = 1234;
    tx->rates.target_rate = 400000000;
    tx->rates.policy = VREL_POLICY_TRICKLE;
    uint8_t run[256];
    size_t n = 0;
    n += static_cast<size_t>(build_tlv_rateparams(tx, run + n));
    n += static_cast<size_t>(build_tlv_keepalive(tx, run + n));
    n += static_cast<size_t>(build_tlv_jobsize(tx, run + n));
    n += static_cast<size_t>(build_tlv_sess_prog(tx, run + n));
    // Only the upper 16 bits of the tick travel: 0xabcd0000 arrives as 0xabcd.
    n += static_cast<size_t>(build_tlv_nettick_hi(run + n, 0xabcd0000u));
    ASSERT_EQ(0, process_vrel_opt(rx, run, n));
    EXPECT_EQ(2u, rx->rates.rcvd_seqno);
    EXPECT_EQ(1u, rx->rates.rcvd_ackno);
    EXPECT_EQ(2u, rx->ctl->rp_rcvd_phase);
    EXPECT_EQ(400000000u, rx->rates.target_rate);
    EXPECT_EQ(VREL_POLICY_TRICKLE, rx->rates.policy);
    EXPECT_EQ(99u, rx->ctl->peer_keepalive_seq);
    EXPECT_EQ(11u, rx->stats.pre_files);
    EXPECT_EQ(12u, rx->stats.pre_dirs);
    EXPECT_EQ(13u, rx->stats.pre_special);
    EXPECT_EQ(14u, rx->stats.pre_failed);
    EXPECT_EQ(15u, rx->stats.pre_bytes);
    EXPECT_EQ(16u, rx->stats.pre_excluded);
    EXPECT_EQ(1234u, rx->ctl->peer_blocks_sent);
    EXPECT_EQ(0xabcd, rx->ctl->peer_tick_hi);
}

// The target-rate cap of a server is its configuration's: a client's rate parameters carry its
// own view of it, which a server never takes; a client learns the server's.
TEST(CtlOpt, OnlyAClientTakesThePeersTargetRateCap) {
    for (bool server : {true, false}) {
        SCOPED_TRACE(server ? "server" : "client");
        Pair p;
        vrel_session_t *tx = p.tx.s, *rx = p.rx.s;
        // The sender's cap is the larger of the two, so a client that ends with 10000000000 has
        // replaced its own value and not kept the lower one.
        tx->target_cap = 10000000000ull;
        rx->target_cap = 100000000;
        rx->server = server ? 1 : 0;
        uint8_t run[64];
        size_t n = static_cast<size_t>(build_tlv_rateparams(tx, run));
        ASSERT_EQ(0, process_vrel_opt(rx, run, n));
        EXPECT_EQ(server ? 100000000ull : 10000000000ull, rx->target_cap);
    }
}

// The second number means different things in the two forms. With rollover forbidden it is the
// high mark, 250; otherwise it is the lowest block still awaited, 40, which the builder also notes
// in the receiver's own lowest_awaited. Either way the sender stores it as peer_low_block.
TEST(CtlOpt, ReceiverProgressReachesTheSender) {
    for (int forbid : {0, 1}) {
        Pair p;
        p.rx.make_rex();
        rex_add(p.rx.s->rex, 40, 0);
        p.rx.s->rx_next_block = 100;
        p.rx.s->ctl->himark = 250;
        if (forbid) {
            proto_forbid_block_number_rollover(&p.rx.s->blocknum);
            proto_forbid_block_number_rollover(&p.tx.s->blocknum);
        }
        uint8_t run[32];
        int n = build_tlv_sess_prog(p.rx.s, run);
        ASSERT_EQ(0, process_vrel_opt(p.tx.s, run, static_cast<size_t>(n)));
        EXPECT_EQ(100u, p.tx.s->ctl->peer_next_block) << forbid;
        EXPECT_EQ(forbid ? 250u : 40u, p.tx.s->ctl->peer_low_block) << forbid;
        if (!forbid) {
            EXPECT_EQ(40u, p.rx.s->ctl->lowest_awaited);
        }
    }
}

// A rate-parameters policy word is one a peer writes (a policy no cap knows would escape the
// cap), and a job-size state one of the three there are; anything else fails the run.
TEST(CtlOpt, PolicyWordAndJobSizeStateWithinTheirBounds) {
    struct Case {
        const char *what;
        bool on_the_fly; // the peer changes policies on the fly: effective policies travel
        uint8_t type;
        uint32_t value;
        bool taken;
    } const cases[] = {
        {"policy", false, VREL_OPT_RATEPARAMS, VREL_POLICY_TRICKLE, true},
        {"policy", false, VREL_OPT_RATEPARAMS, VREL_POLICY_TRICKLE + 1, false},
        {"policy", false, VREL_OPT_RATEPARAMS, 0, true},
        {"policy", false, VREL_OPT_RATEPARAMS, UINT32_MAX, false},
        {"policy unset", false, VREL_OPT_RATEPARAMS, VREL_POLICY_UNSET, false},
        {"effective", true, VREL_OPT_RATEPARAMS, VREL_EFF_POLICY_LOW, true},
        {"effective", true, VREL_OPT_RATEPARAMS, VREL_EFF_POLICY_LOW + 1, false},
        {"effective", true, VREL_OPT_RATEPARAMS, 0, true},
        {"effective", true, VREL_OPT_RATEPARAMS, UINT32_MAX, false},
        {"effective", true, VREL_OPT_RATEPARAMS, 1, false},
        {"job size", false, VREL_OPT_JOBSIZE_PROG, 2, true},
        {"job size", false, VREL_OPT_JOBSIZE_PROG, 3, false},
        {"job size", false, VREL_OPT_JOBSIZE_PROG, 0, true},
        {"job size", false, VREL_OPT_JOBSIZE_PROG, UINT8_MAX, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.value));
        Pair p;
        vrel_session_t *tx = p.tx.s, *rx = p.rx.s;
        // Set on the reader alone, as it is the reader's choice of numbering that is tested. The
        // word the sender builds is overwritten below. A 1 is a valid plain policy but not a valid
        // effective one, so the same word can be taken or refused.
        rx->peer_policy_change = c.on_the_fly ? 1 : 0;
        // Differs from the adaptive policy the sender holds, so that a refused component that had
        // still changed the policy would be noticed.
        rx->rates.policy = VREL_POLICY_FIXED;
        rx->stats.pre_state = 0;
        uint8_t run[128];
        size_t n = 0;
        if (c.type == VREL_OPT_RATEPARAMS) {
            n = static_cast<size_t>(build_tlv_rateparams(tx, run));
            // The policy word starts at byte 30: 2 for type and length, three 4-byte numbers and
            // two 8-byte rates come before it.
            zv_put_be32(run + 30, c.value);
        } else {
            // Makes the builder write the form with a state byte, which sits at index 2, right
            // behind type and length.
            tx->def->peer_progress = 1;
            n = static_cast<size_t>(build_tlv_jobsize(tx, run));
            run[2] = static_cast<uint8_t>(c.value);
        }
        EXPECT_EQ(c.taken ? 0 : -1, process_vrel_opt(rx, run, n));
        EXPECT_EQ(c.taken ? 0 : VREL_E_BAD_PROTOCOL, rx->error.code);
        if (c.type == VREL_OPT_JOBSIZE_PROG) {
            EXPECT_EQ(c.taken ? c.value : 0u, rx->stats.pre_state);
        } else if (!c.taken) {
            EXPECT_EQ(VREL_POLICY_FIXED, rx->rates.policy);
        }
    }
}

// The limits are the target and minimum that Pair sets: 10000000000 comes down to 1000000000, 1
// goes up to 100000000, and 500000000 lies between them and stays.
TEST(CtlOpt, RateAdaptIsClampedToTargetThenMinimum) {
    struct Case {
        uint64_t carried, want;
    } cases[] = {{10000000000ull, 1000000000}, {1, 100000000}, {500000000, 500000000}};
    for (const Case &c : cases) {
        Pair p;
        p.tx.s->calc_rate = c.carried;
        uint8_t run[16];
        int n = build_tlv_rateadapt(p.tx.s, run);
        ASSERT_EQ(0, process_vrel_opt(p.rx.s, run, static_cast<size_t>(n)));
        EXPECT_EQ(c.want, p.rx.s->calc_rate) << c.carried;
    }
}

// The reader wants more than two bytes before it looks at a component. A length byte of 0
// therefore passes here, though a length below 2 fails a longer run in
// MalformedComponentFailsTheRunAfterEarlierOnes.
TEST(CtlOpt, RunOfTwoBytesIsEmpty) {
    Pair p;
    uint8_t run[2] = {VREL_OPT_JOBSIZE_ACK, 2};
    EXPECT_EQ(0, process_vrel_opt(p.tx.s, run, 2));
    uint8_t bad[2] = {VREL_OPT_RATEADAPT, 0};
    EXPECT_EQ(0, process_vrel_opt(p.tx.s, bad, 2));
    EXPECT_EQ(0, p.tx.s->error.code);
}

TEST(CtlOpt, JobSizeCompletionFollowsTheBytesTotal) {
    Pair p;
    vrel_session_t *rx = p.rx.s;
    p.tx.s->stats.pre_bytes = 500;
    uint8_t run[64];
    int n = build_tlv_jobsize(p.tx.s, run);
    ASSERT_EQ(0, process_vrel_opt(rx, run, static_cast<size_t>(n)));
    EXPECT_EQ(1u, rx->stats.pre_state) << "a changed total marks completion";
    // Cleared by hand so that the second read of the same bytes can show whether it sets the flag
    // again; the total is 500 both times.
    rx->stats.pre_state = 0;
    ASSERT_EQ(0, process_vrel_opt(rx, run, static_cast<size_t>(n)));
    EXPECT_EQ(0u, rx->stats.pre_state) << "an unchanged total leaves the flag";

    /* 'l' sets the peer-progress flag; from then on 'h' no longer marks completion. */
    p.tx.s->def->peer_progress = 1;
    p.tx.s->stats.pre_state = 2;
    n = build_tlv_jobsize(p.tx.s, run);
    ASSERT_EQ(0, process_vrel_opt(rx, run, static_cast<size_t>(n)));
    EXPECT_EQ(1, rx->def->peer_progress);
    EXPECT_EQ(2u, rx->stats.pre_state);
}

TEST(CtlOpt, BuildersThatDoNotApplyWriteNothing) {
    Pair p;
    uint8_t buf[VREL_OPT_MAX_LEN];
    p.tx.s->def->precalc = VREL_PRECALC_NO;
    EXPECT_EQ(0, build_tlv_jobsize(p.tx.s, buf)) << "job-size mode 1";
    // The receiver still has VREL_PRECALC_YES, so it is its direction that makes the builder write
    // nothing.
    EXPECT_EQ(0, build_tlv_jobsize(p.rx.s, buf)) << "a receiver";
    EXPECT_EQ(0, build_tlv_jobsize_ack(p.tx.s, buf)) << "a sender";
    EXPECT_EQ(0, build_tlv_vlink_update(p.tx.s, buf)) << "no local link";
    p.tx.s->vl_local = make_link(1, 3, 1000000);
    // A local link exists by now, so the zero comes from the version and not from the missing link
    // of the check before.
    p.tx.s->def->vl_version = 2;
    p.tx.s->def->vl_peer_version = 2;
    EXPECT_EQ(0, build_tlv_vlink_update(p.tx.s, buf)) << "an unknown version";
}

TEST(CtlOpt, NestedOtherThanExcludedChangesNothing) {
    Pair p;
    p.rx.s->stats.pre_excluded = 9;
    // The same shape as an excluded count, 12 bytes around a nested 10, but with nested type 0x70.
    // A reader that ignored the nested type would store the 1 over the 9.
    uint8_t run[] = {VREL_OPT_JOBSIZE_EXT, 12, 0x70, 10, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(0, process_vrel_opt(p.rx.s, run, sizeof(run)));
    EXPECT_EQ(9u, p.rx.s->stats.pre_excluded);
    EXPECT_EQ(0, p.rx.s->error.code);
}

// Components take effect as they are read and are not undone: the keepalive number 5 stays stored
// though the run fails. The third tail fits inside the run, but a rate needs 10 bytes and it
// states 6, so it is refused for its type's size and not for the end of the run.
TEST(CtlOpt, MalformedComponentFailsTheRunAfterEarlierOnes) {
    struct Case {
        const char *name;
        Bytes tail;
    } cases[] = {
        {"length byte below 2", {VREL_OPT_KEEPALIVE, 1, 0, 0}},
        {"runs past the run", {VREL_OPT_KEEPALIVE, 6, 0, 0}},
        {"shorter than its type", {VREL_OPT_RATEADAPT, 6, 0, 0, 0, 9}},
    };
    for (const Case &c : cases) {
        Pair p;
        p.tx.s->ctl->keepalive_seq = 5;
        uint8_t run[64];
        size_t n = static_cast<size_t>(build_tlv_keepalive(p.tx.s, run));
        memcpy(run + n, c.tail.data(), c.tail.size());
        n += c.tail.size();
        EXPECT_EQ(-1, process_vrel_opt(p.rx.s, run, n)) << c.name;
        EXPECT_EQ(VREL_E_BAD_PROTOCOL, p.rx.s->error.code) << c.name;
        EXPECT_STREQ("Invalid VREL TLV", p.rx.s->error.message) << c.name;
        EXPECT_EQ(5u, p.rx.s->ctl->peer_keepalive_seq) << c.name;
    }
}

TEST(CtlOpt, UnknownTypesAreSkipped) {
    Pair p;
    p.tx.s->ctl->keepalive_seq = 8;
    // Two components of unknown type, 4 and 3 bytes long, take up the first 7 bytes. The keepalive
    // behind them is found only if the reader steps on by their length bytes.
    uint8_t run[32] = {0x60, 4, 1, 2, 0x7a, 3, 0};
    size_t n = 7 + static_cast<size_t>(build_tlv_keepalive(p.tx.s, run + 7));
    EXPECT_EQ(0, process_vrel_opt(p.rx.s, run, n));
    EXPECT_EQ(8u, p.rx.s->ctl->peer_keepalive_seq);
}

TEST(CtlOpt, VirtualLinkUpdateReachesTheRemoteLink) {
    for (int version : {0, 1}) {
        Pair p;
        p.tx.s->vl_local = make_link(1, 7, 300000000);
        p.tx.s->def->vl_peer_version = static_cast<uint8_t>(version);
        p.rx.s->def->vl_peer_version = static_cast<uint8_t>(version);
        p.rx.s->vl_remote = make_link(2, 1, 50000000);
        // Switched off first, so that a version-1 update has something to change; after a
        // version-0 update the link stays off.
        vrel_vlink_set_enabled(p.rx.s->vl_remote, 0);
        uint8_t run[32];
        int n = build_tlv_vlink_update(p.tx.s, run);
        ASSERT_EQ(0, process_vrel_opt(p.rx.s, run, static_cast<size_t>(n)));
        vrel_vlink_rc_snap_t snap{};
        vrel_vlink_rc_snapshot(&p.rx.s->vl_remote->rc, &snap);
        EXPECT_EQ(7, p.rx.s->vl_remote->link_id) << version;
        EXPECT_EQ(300000000u, snap.capacity) << version;
        EXPECT_EQ(version == 1 ? 1 : 0, snap.enabled) << "the on state travels in version 1";
    }
}

/* A version-0 update carries the swarm in 32 bits; the link holds it to 16 (1 at least). */
TEST(CtlOpt, VirtualLinkSwarmIsHeldTo16Bits) {
    // 0x10000 is the telling case: cut to its low 16 bits it would be 0 and end up as 1, whereas
    // it has to be held at 0xFFFF.
    struct Case {
        uint32_t sent;
        uint16_t held;
    } const cases[] = {{0, 1}, {1, 1}, {0xFFFF, 0xFFFF}, {0x10000, 0xFFFF}, {UINT32_MAX, 0xFFFF}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sent);
        Pair p;
        p.rx.s->def->vl_version = 0;
        p.rx.s->def->vl_peer_version = 0;
        p.rx.s->vl_remote = make_link(2, 1, 50000000);
        // Written by hand, as make_link sets no swarm. In version 0 the link id is at byte 2, the
        // swarm at 4 and the capacity at 8.
        uint8_t run[VREL_OPT_VLINK_LEN] = {VREL_OPT_VLINK, VREL_OPT_VLINK_LEN, 0, 1};
        zv_put_be32(run + 4, c.sent);
        zv_put_be64(run + 8, 50000000);
        ASSERT_EQ(0, process_vrel_opt(p.rx.s, run, sizeof(run)));
        vrel_vlink_rc_snap_t snap{};
        vrel_vlink_rc_snapshot(&p.rx.s->vl_remote->rc, &snap);
        EXPECT_EQ(c.held, snap.swarm_size);
    }
}

// Unlike a malformed component, this one leaves the return value at 0, so only the session's error
// tells of it. Its length is sound, which lets the reader step over its 16 bytes to the keepalive.
TEST(CtlOpt, UnknownVirtualLinkVersionRecordsErrorButKeepsTheRun) {
    Pair p;
    p.rx.s->vl_remote = make_link(2, 1, 50000000);
    p.rx.s->def->vl_version = 3;
    p.rx.s->def->vl_peer_version = 3;
    p.tx.s->ctl->keepalive_seq = 4;
    uint8_t run[64] = {VREL_OPT_VLINK, 16, 0, 9, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    size_t n = 16 + static_cast<size_t>(build_tlv_keepalive(p.tx.s, run + 16));
    EXPECT_EQ(0, process_vrel_opt(p.rx.s, run, n));
    EXPECT_EQ(VREL_E_BAD_PROTOCOL, p.rx.s->error.code);
    EXPECT_STREQ("Invalid vlink protocol", p.rx.s->error.message);
    EXPECT_EQ(1, p.rx.s->vl_remote->link_id) << "nothing stored";
    EXPECT_EQ(4u, p.rx.s->ctl->peer_keepalive_seq) << "the run went on";
}

} // namespace
