/*
 * Checks how a session adapts to, or refuses, a peer that runs other protocol versions. A test
 * builds a session whose peer matches the local versions, changes one or more of the peer's
 * fields, runs the scale-down or comparison, and then reads the result from the session's fields
 * and from the captured log. Versions are 32-bit words with the major number in the upper 16 bits
 * and the minor in the lower, so 0x20009 is 2.9. A LogCapture has to exist before the call whose
 * lines it is to collect.
 */
#include "vrel_protover.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/zv_log_fixture.h"
#include "vrel_mem.h"
#include "vrel_rateparams.h"
#include "vrel_session.h"
#include "vrel_session_def.h"

namespace {

/* A session whose peer runs the current versions but for what a test changes. */
struct Sess {
    explicit Sess(uint8_t direction, bool server = false) {
        s = vrel_session_create(0);
        s->def = vrel_session_def_create();
        s->def->direction = direction;
        s->server = server ? 1 : 0;
        // The peer starts out equal to the local side in all four modules, so a test that lowers
        // one field sees the effect of that field alone.
        s->peer_ver_open = VREL_VERSION_OPEN_SESSION;
        s->peer_ver_udp = VREL_VERSION_UDP_SESSION;
        s->peer_ver_bwmeas = VREL_VERSION_BWMEAS;
        s->peer_ver_data = VREL_VERSION_DATA_SESSION;
        // A heap copy, so a test that wants another text frees this one and stores a new strdup
        // result, as OldPeersDetails does.
        s->peer_version = strdup("3.6.1.130479");
        s->csum_mode = 0;
        s->peer_csum_mode = 0;
    }
    // The session's contents are torn down first and the structure's own memory goes last, as both
    // earlier calls still need it.
    ~Sess() {
        vrel_session_release(s);
        vrel_session_fini(s);
        vrel_mem_free(s);
    }
    // A copy would hold the same pointer, and the teardown would then run twice on one session.
    Sess(const Sess &) = delete;
    Sess &operator=(const Sess &) = delete;
    vrel_session_t *s;
};

// The index is the newest DataSession minor version that still gets the line: entry 3 is logged
// for peers 2.0 to 2.3. Reordering the entries breaks the step check below.
const char *const kStepLines[] = {
    "Limiting session length to no more than 2^32 blocks",
    "Peer doesn't support preservation of atime/ctime",
    "Peer doesn't support vrel_file_arg_index, vrel_file_id, or vrel_estimate_bytes",
    "Peer doesn't support sender progress reports",
    "Peer doesn't support chunked file paths",
    "Peer doesn't support ds file done message",
    "Peer client doesn't support OOO DS responses",
    "Peer doesn't support inline file checksums",
};

} // namespace

TEST(VrelProtover, ScaleDownByPeerDataSessionVersion) {
    struct Case {
        uint32_t version;
        uint32_t features;
        uint8_t policy_change;
        bool low_contig_line;
    };
    const Case cases[] = {
        {0x20000, 0x0, 0, true},     {0x20001, 0x2, 0, true},     {0x20002, 0x2, 0, true},
        {0x20003, 0x1012, 1, false}, {0x20004, 0x1032, 1, false}, {0x20005, 0x10f2, 1, false},
        {0x20006, 0x11f2, 1, false}, {0x20007, 0x1df2, 1, false}, {0x20008, 0x1ff2, 1, false},
        {0x20009, 0x1ff2, 1, false},
    };
    for (const Case &c : cases) {
        // A fresh capture for each case; lines left over from an older peer would otherwise
        // satisfy the checks of a newer one.
        zvtest::LogCapture logs;
        Sess x(VREL_DIR_RECV);
        vrel_session_def_t *d = x.s->def;
        // The policies and flags start out set, so that whatever a step clears shows up: 0x71
        // drops to 0x01 for a 2.0 peer, and time policy 0x7 drops to 0x1 for 2.0 and 2.1.
        d->create_policy = 0x71;
        d->time_policy = 0x7;
        d->file_id = 1;
        d->estimate_bytes = 1;
        d->xopt_flags |= VREL_XOPT_ALL_POLICIES;
        x.s->peer_ver_data = c.version;
        proto_versions_scaledown(x.s);
        uint32_t minor = c.version & 0xFFFF;
        EXPECT_EQ(c.features, x.s->peer_features) << std::hex << c.version;
        EXPECT_EQ(c.policy_change, x.s->peer_policy_change) << std::hex << c.version;
        EXPECT_EQ(c.low_contig_line, logs.contains("Peer doesn't support sending low contiguous "
                                                   "byte."))
            << std::hex << c.version;
        /* Each older version runs its own step and every later one. */
        for (uint32_t step = 0; step < 8; step++)
            EXPECT_EQ(step >= minor && minor <= 7, logs.contains(kStepLines[step]))
                << std::hex << c.version << " step " << step;
        // Goes with the first step line: just a 2.0 peer is held to 2^32 blocks.
        EXPECT_EQ(minor == 0 ? 1u : 0u, x.s->blocknum.rollover_forbidden) << std::hex << c.version;
        EXPECT_EQ(minor == 0 ? 0x01 : 0x71, d->create_policy) << std::hex << c.version;
        EXPECT_EQ(minor <= 1 ? 0x1 : 0x7, d->time_policy) << std::hex << c.version;
        EXPECT_EQ(minor <= 2 ? 0 : 1, d->file_id) << std::hex << c.version;
        EXPECT_EQ(minor <= 2 ? 0 : 1, d->estimate_bytes) << std::hex << c.version;
        EXPECT_EQ(minor <= 2 ? 0u : VREL_XOPT_ALL_POLICIES, d->xopt_flags & VREL_XOPT_ALL_POLICIES)
            << std::hex << c.version;
    }
}

TEST(VrelProtover, OldPeersDetails) {
    {
        /* A 2.7.6 version text gives the low contiguous byte to a DataSession 2.2 peer. */
        zvtest::LogCapture logs;
        Sess x(VREL_DIR_SEND);
        free(x.s->peer_version);
        x.s->peer_version = strdup("2.7.6.1");
        x.s->peer_ver_data = 0x20002;
        proto_versions_scaledown(x.s);
        // The table test gets 0x2 for this same DataSession version with the newer version text;
        // here 0x1000 is added and the log line disappears.
        EXPECT_EQ(0x1002u, x.s->peer_features);
        EXPECT_FALSE(logs.contains("Peer doesn't support sending low contiguous byte."));
    }
    {
        /* Modification times stay preserved when the create policy asks for times. */
        Sess x(VREL_DIR_SEND);
        x.s->def->create_policy = 0x1;
        x.s->def->time_policy = 0x4;
        x.s->peer_ver_data = 0x20001;
        proto_versions_scaledown(x.s);
        // 0x4 is dropped and 0x1 is set, although the starting time policy did not contain 0x1.
        EXPECT_EQ(0x1, x.s->def->time_policy);
    }
    {
        /* Checksums: a 2.7 peer's announced mode is refused; a newer peer keeps its own. */
        zvtest::LogCapture logs;
        Sess x(VREL_DIR_RECV);
        // 2.7 is the newest version that still runs the checksum step; the second session stays at
        // the current version, skips it and keeps mode 2.
        x.s->peer_ver_data = 0x20007;
        x.s->peer_csum_mode = 2;
        proto_versions_scaledown(x.s);
        EXPECT_EQ(0xFF, x.s->peer_csum_mode);
        EXPECT_TRUE(logs.contains("Denying requested file checksums, peer not equipped."));
        Sess y(VREL_DIR_RECV);
        y.s->peer_csum_mode = 2;
        proto_versions_scaledown(y.s);
        EXPECT_EQ(2, y.s->peer_csum_mode);
    }
    {
        /* A server: alternative datagram size line; a sender gets no OOO line. */
        zvtest::LogCapture logs;
        Sess x(VREL_DIR_SEND, true);
        // The table test expects the OOO line for this same version when the session is a
        // receiving client.
        x.s->peer_ver_data = 0x20006;
        proto_versions_scaledown(x.s);
        EXPECT_TRUE(logs.contains("Peer client doesn't support alternative datagram sz"));
        EXPECT_FALSE(logs.contains("Peer client doesn't support OOO DS responses"));
    }
}

TEST(VrelProtover, OpenSessionMinors) {
    struct Case {
        const char *what;
        uint32_t peer_open;
        uint8_t direction;
        bool server;
        uint8_t capped;
        // Each case starts with resume at 2; a 2.1 peer turns it into 4, while 2.0 and 2.2 peers
        // leave it at 2.
        uint8_t resume_after;
        // Of the two 2.0 cases the sender loses the symlink flag and the receiver keeps it.
        bool symlinks_kept;
        // Nonzero just for the capped server with a 2.1 peer; being capped is not enough, as the
        // same-minor case shows.
        uint32_t saved_flags;
        // Lines that must appear. An empty list makes no claim about the log, so an unexpected
        // line would not fail the case.
        std::vector<const char *> lines;
    };
    const Case cases[] = {
        {"2.0 sender",
         0x20000,
         VREL_DIR_SEND,
         false,
         0,
         2,
         false,
         0,
         {"Minor version numbers for 'open_sess proto' do not match",
          "Peer does not support symlink copying, disabling.",
          "Peer only supports old checksum method, falling back."}},
        {"2.0 receiver", 0x20000, VREL_DIR_RECV, false, 0, 2, true, 0, {}},
        {"2.1", 0x20001, VREL_DIR_SEND, false, 0, 4, true, 0, {}},
        {"2.1 capped by a server",
         0x20001,
         VREL_DIR_RECV,
         true,
         1,
         4,
         true,
         7,
         {"Peer ignores rate params in open_sess, save extra request: target_rate=20000000 "
          "min_rate=1000000 policy=1 "}},
        {"same minor", 0x20002, VREL_DIR_SEND, true, 1, 2, true, 0, {}},
    };
    for (const Case &c : cases) {
        zvtest::LogCapture logs;
        Sess x(c.direction, c.server);
        x.s->peer_ver_open = c.peer_open;
        x.s->capped = c.capped;
        x.s->def->resume = 2;
        x.s->def->xopt_flags |= VREL_XOPT_SYMLINK_CREATE;
        // These rates appear again in the expected "save extra request" line and in saved_rates,
        // so the three places must change together.
        x.s->rates.target_rate = 20000000;
        x.s->rates.min_rate = 1000000;
        x.s->rates.policy = VREL_POLICY_ADAPTIVE;
        proto_versions_scaledown(x.s);
        EXPECT_EQ(c.resume_after, x.s->def->resume) << c.what;
        EXPECT_EQ(c.symlinks_kept, (x.s->def->xopt_flags & VREL_XOPT_SYMLINK_CREATE) != 0)
            << c.what;
        EXPECT_EQ(c.saved_flags, x.s->saved_flags) << c.what;
        for (const char *line : c.lines)
            EXPECT_TRUE(logs.contains(line)) << c.what << ": " << line;
        if (c.saved_flags != 0) {
            EXPECT_EQ(20000000u, x.s->saved_rates.target_rate) << c.what;
        }
    }
}

TEST(VrelProtover, MajorVersionsMustMatch) {
    // Minor versions may differ, here 2 against 9; a major version that is lower or higher is
    // refused.
    EXPECT_EQ(0, proto_versions_compat(0x20002, 0x20009));
    EXPECT_EQ(-1, proto_versions_compat(0x20002, 0x10002));
    EXPECT_EQ(-1, proto_versions_compat(0x20000, 0x30000));

    Sess ok(VREL_DIR_SEND);
    ok.s->peer_ver_data = 0x20007;
    EXPECT_EQ(0, proto_versions_compare(ok.s));

    /* Each module's version alone refuses the session. */
    struct Module {
        const char *name;
        // A pointer to member lets the loop spoil a single version field by name while the other
        // three still match.
        uint32_t vrel_session_t::*peer;
    } const modules[] = {{"OpenSession", &vrel_session_t::peer_ver_open},
                         {"UdpSession", &vrel_session_t::peer_ver_udp},
                         {"BandWidth Measurement", &vrel_session_t::peer_ver_bwmeas},
                         {"DataSession", &vrel_session_t::peer_ver_data}};
    for (const Module &m : modules) {
        SCOPED_TRACE(m.name);
        Sess one(VREL_DIR_SEND);
        one.s->*m.peer = 0x30000;
        zvtest::LogCapture each;
        EXPECT_EQ(-1, proto_versions_compare(one.s));
        // Exactly one line, which shows that the three matching modules are not reported along
        // with the spoiled one.
        EXPECT_EQ(1u, each.count("Incompatible version for "));
        EXPECT_TRUE(each.contains(std::string("Incompatible version for ") + m.name + " module"));
    }

    zvtest::LogCapture logs;
    zv_dbg_set_all(1);
    Sess bad(VREL_DIR_SEND);
    // Two modules are wrong at once and both lines are expected, so the comparison must not stop
    // at its first mismatch.
    bad.s->peer_ver_data = 0x30000;
    bad.s->peer_ver_open = 0; /* a peer that never sent TLV 1 */
    EXPECT_EQ(-1, proto_versions_compare(bad.s));
    // Debug output is switched off again right after the call so that later tests do not inherit
    // it.
    zv_dbg_set_all(0);
    EXPECT_TRUE(logs.contains("Incompatible version for DataSession module local 20009 != peer "
                              "30000"));
    EXPECT_TRUE(logs.contains("Incompatible version for OpenSession module local 20002 != peer 0"));
    EXPECT_FALSE(logs.contains("Incompatible version for UdpSession"));
    EXPECT_TRUE(logs.contains(" Peer proto module vers DataSession = 0x30000 [0x3 0x0] = [3 0]"));
    EXPECT_TRUE(logs.contains("Local proto module vers OpenSession = 0x20002 [0x2 0x2] = [2 2]"));
}

TEST(VrelProtover, ExtendedAttributesNeedDataSession29) {
    struct Case {
        uint32_t version;
        uint32_t bits;
        int result;
    };
    const Case cases[] = {
        {0x20008, VREL_XOPT_XATTR_SET, 1},
        {0x20008, VREL_XOPT_ACL_SET, 1},
        {0x20005, VREL_XOPT_XATTR_SET | VREL_XOPT_ACL_SET, 1},
        {0x20008, 0, 0},
        {0x20009, VREL_XOPT_XATTR_SET | VREL_XOPT_ACL_SET, 0},
    };
    for (const Case &c : cases) {
        zvtest::LogCapture logs;
        Sess x(VREL_DIR_SEND);
        x.s->peer_ver_data = c.version;
        x.s->def->xopt_flags |= c.bits;
        EXPECT_EQ(c.result, proto_xattrs_modes_peer_override(x.s)) << std::hex << c.version;
        // Masked to the two bits under test, so other option flags of the session cannot disturb
        // the comparison.
        uint32_t left = x.s->def->xopt_flags & (VREL_XOPT_XATTR_SET | VREL_XOPT_ACL_SET);
        EXPECT_EQ(c.result ? 0u : c.bits, left) << std::hex << c.version;
        EXPECT_EQ(
            c.result == 1,
            logs.contains("ERR Peer doesn't support preserving extended attributes and ACLs"));
    }
}

TEST(VrelProtover, BlockReceivedAsksTheBlockTable) {
    Sess x(VREL_DIR_SEND);
    // Without a have_block callback the answer is 0, not a call through a null pointer.
    EXPECT_EQ(0, vrel_session_is_block_rcvd(x.s, 5));
    x.s->blockio.have_block = [](vrel_ds_blockio_ops_t *ops, uint64_t block) {
        return ops->session != nullptr && block == 5 ? 1 : 0;
    };
    // The callback answers 0 while this is null, so block 5 counts as received only once the
    // session is set.
    x.s->blockio.session = x.s;
    EXPECT_EQ(1, vrel_session_is_block_rcvd(x.s, 5));
    EXPECT_EQ(0, vrel_session_is_block_rcvd(x.s, 6));
}
