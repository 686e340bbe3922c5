/*
 * Checks the text that vrel_session_log and vrel_session_stat write to the log, and the source
 * text that vrel_session_log_sources builds for it. A typical test opens a LogCapture, builds a
 * Sess, changes the session fields it is about, makes the call and searches the line that line_of
 * returns. The capture has to stand before the call, since only lines written during its life can
 * be searched. Because Sess fixes identity, addresses and versions, long stretches of a record can
 * be compared as literal text, blanks and field order included.
 */
#include "vrel_sesslog.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "support/zv_log_fixture.h"
#include "vrel_error.h"
#include "vrel_mem.h"
#include "vrel_session.h"
#include "vrel_session_def.h"

namespace {

const char kUuid[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Puts an IPv4 address into the general address type. The whole struct is zeroed first so that the
// bytes an IPv4 address does not use have a defined value, and the port is stored in network byte
// order. |text| has to be a dotted quad.
zv_sock_addr_t ipv4(const char *text, uint16_t port) {
    zv_sock_addr_t a;
    memset(&a, 0, sizeof(a));
    auto *in = reinterpret_cast<struct sockaddr_in *>(&a);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, text, &in->sin_addr);
    return a;
}

/* A session with fixed identity, addresses and versions. */
struct Sess {
    explicit Sess(uint8_t direction) {
        s = vrel_session_create(0);
        s->def = vrel_session_def_create();
        s->def->direction = direction;
        vrel_session_role_init(s);
        s->head.uuid = strdup(kUuid);
        strcpy(s->local_os, "Linux 6.1");
        strcpy(s->local_version, "3.6.1.130479");
        s->local_addr = ipv4("10.0.0.1", 40000);
        s->local_port = 40000;
        s->peer_addr = ipv4("10.0.0.2", 33001);
        s->peer_port = 33001;
        s->def->ssh_port = 22;
        // ParametersLine expects this value as dgram_sz=1492, which is 32 more than the block
        // size, so changing it here changes that record too.
        s->block_size = 1460;
    }
    ~Sess() {
        vrel_session_release(s);
        vrel_session_fini(s);
        vrel_mem_free(s);
    }
    // The destructor frees |s|, so a copied Sess would free the same session twice.
    Sess(const Sess &) = delete;
    Sess &operator=(const Sess &) = delete;
    vrel_session_t *s;
};

/* The one captured line that begins with |prefix| after the level. */
std::string line_of(zvtest::LogCapture &logs, const std::string &prefix) {
    // Stays empty when no line matches, which callers test for. When several match, the last one
    // wins; the second vrel_session_stat call in the receiver test depends on that.
    std::string found;
    for (const std::string &l : logs.lines())
        if (l.find(prefix) != std::string::npos)
            found = l.substr(l.find(prefix));
    return found;
}

} // namespace

TEST(VrelSessLog, SummaryLine) {
    zvtest::LogCapture logs;
    Sess x(VREL_DIR_SEND);
    vrel_session_log(x.s, "Start", "/data/a", "/dst");
    // The number in parentheses is src_count, not a count taken from the source text: no paths are
    // set on the session, so "/data/a" is followed by (0). The tcp_port of this session comes from
    // def->ssh_port.
    EXPECT_EQ("VREL Session Start uuid=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0 op=send "
              "status=started source=/data/a (0) dest=/dst source_prefix=- local=10.0.0.1:40000 "
              "peer=10.0.0.2:33001 tcp_port=22 os=\"Linux 6.1\" ver=3.6.1.130479 peeros=\"-\" "
              "peerver=- proto_sess=20002 proto_udp=20000 proto_bwmeas=20000 proto_data=20009",
              line_of(logs, "VREL Session Start"));
    // The same call has also written the parameter record, as a separate line.
    EXPECT_NE("", line_of(logs, "VREL Session Params"));
}

TEST(VrelSessLog, StatusAndErrorSuffix) {
    struct Case {
        uint16_t state;
        int32_t code;
        int32_t peer_code;
        const char *status;
    };
    // An error code outranks the state: READY alone reads "started", but READY with a code reads
    // "failed". The FAILED state reads "failed" even with code 0, and then shows errcode=0 with
    // its text.
    const Case cases[] = {
        {VREL_SESSION_SUCCESS, 0, 0, "status=success source="},
        {VREL_SESSION_TIMEOUT, 0, 0, "status=timeout source="},
        {VREL_SESSION_READY, 0, 0, "status=started source="},
        {VREL_SESSION_FAILED, 0, 0, "status=failed errcode=0 errstr=\"No error\" source="},
        {VREL_SESSION_READY, VREL_E_NO_SPACE, 0,
         "status=failed errcode=52 errstr=\"No space left on disk\" source="},
        /* A peer abort shows both ends' codes. */
        {VREL_SESSION_READY, VREL_E_PEER_ABORTED, VREL_E_NO_SPACE,
         "status=failed errcode=19 errstr=\"Peer aborted session\" [peer errcode=52 "
         "errstr=\"No space left on disk\"] source="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        zvtest::LogCapture logs;
        Sess x(VREL_DIR_RECV);
        vrel_session_state_set(x.s, c.state);
        x.s->error.code = c.code;
        x.s->peer_result->errcode = c.peer_code;
        vrel_session_log(x.s, "Stop", nullptr, nullptr);
        std::string line = line_of(logs, "VREL Session Stop");
        // Each expected status runs on to " source=", and "op=recv " is joined in front, so a
        // suffix that should not be there breaks the match. For example, an errcode after
        // "status=success" would fail the first case.
        EXPECT_NE(std::string::npos, line.find(std::string("op=recv ") + c.status)) << line;
        EXPECT_NE(std::string::npos, line.find("source=- (0) dest=-")) << line;
    }
}

TEST(VrelSessLog, PeerShownAndCounts) {
    struct Case {
        const char *forwarded; /* nullptr: unset */
        const char *peer;
    };
    const Case cases[] = {
        {nullptr, "peer=10.0.0.2:33001"},
        {"127.0.0.1", "peer=10.0.0.2:33001 forwarded_for=127.0.0.1"},
        {"0.0.0.0", "peer=10.0.0.2:33001"},
        // The client's claim stands beside the peer the server saw, never in its place.
        {"203.0.113.5", "peer=10.0.0.2:33001 forwarded_for=203.0.113.5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.peer);
        zvtest::LogCapture logs;
        Sess x(VREL_DIR_RECV);
        x.s->server = 1;
        if (c.forwarded != nullptr)
            x.s->forwarded_for = ipv4(c.forwarded, 1);
        // With |server| set, the record takes tcp_port from the session itself, so 2222 is
        // expected and not the 22 that Sess puts in the definition.
        x.s->ssh_port = 2222;
        static char *paths[] = {const_cast<char *>("/a"), const_cast<char *>("/b"),
                                const_cast<char *>("/c")};
        x.s->src_paths = paths;
        x.s->src_count = 3;
        // Longer than the field allows: of these 600 characters exactly 500 must remain, directly
        // followed by the path count.
        std::string source(600, 's');
        // A null event name is printed as "-", hence the prefix searched for next.
        vrel_session_log(x.s, nullptr, source.c_str(), "/dst");
        std::string line = line_of(logs, "VREL Session -");
        EXPECT_NE(std::string::npos, line.find(std::string(c.peer) + " tcp_port=2222")) << line;
        EXPECT_NE(std::string::npos, line.find("source=" + std::string(500, 's') + " (3)")) << line;
        // The array is static and its entries are literals, so the session must let go of it
        // before ~Sess tears the session down.
        x.s->src_paths = nullptr;
    }
}

TEST(VrelSessLog, ParametersLine) {
    zvtest::LogCapture logs;
    Sess x(VREL_DIR_SEND);
    vrel_session_def_t *d = x.s->def;
    x.s->user_uid = 1001;
    d->remoteuser = strdup("bob");
    x.s->rates.target_rate = 100000000;
    x.s->rates.min_rate = 0;
    x.s->rates.policy = VREL_POLICY_ADAPTIVE;
    x.s->rates.priority = VREL_PRIORITY_NORMAL;
    // The record shows names for these numbers: cipher 3 becomes aes-256, csum_mode 2 becomes sha1
    // and net_rc_alg 1 becomes alg_delay. Likewise the adaptive policy is printed as "fair".
    d->cipher = 3;
    d->precalc = VREL_PRECALC_YES;
    d->files_encrypt = 1;
    x.s->csum_mode = 2;
    d->net_rc_alg = 1;
    d->skip_older = -3600;
    d->range_first = 5;
    d->range_last = 9;
    d->cookie = strdup("c1");
    vrel_session_log(x.s, "Start", nullptr, nullptr);
    std::string line = line_of(logs, "VREL Session Params");
    // Each part must occur unbroken, so field order and blanks count, even the two blanks after
    // vl_proto_ver=1. Text lying between the parts is not checked.
    for (const char *part :
         {"VREL Session Params uuid=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0 userid=1001 "
          "user=\"bob\" targetrate=100000000 minrate=0 rate_policy=fair cipher=aes-256 ",
          " precalc=yes mf=0 mf_path=- mf_suffix=- partial_file_suffix=- files_encrypt=yes "
          "files_decrypt=no file_csum=sha1 dgram_sz=1492 prepostcmd=- tcp_mode=no rtt_auto=no "
          "cookie=\"c1\" vl_proto_ver=1  peer_vl_proto_ver=0 vl_local=0 vlink_remote=0 ",
          " cluster_num_nodes=1 cluster_node_id=0 cluster_multi_session_threshold=-1 range=5-9 "
          "keepalive=no test_login=no proxy_ip=- net_rc_alg=alg_delay "
          "exclude_older/newer_than=-3600/0"})
        EXPECT_NE(std::string::npos, line.find(part)) << part << "\n" << line;
}

TEST(VrelSessLog, SenderStatistics) {
    struct Case {
        uint64_t blocks;
        uint64_t usecs;
        const char *rates;
    };
    // The rates count 12 kilobits, or 1500 bytes, for a block of 1460: 8000 blocks give 96,000
    // kilobits, and over 2 s that is 48,000 Kbps, shown as 48.00Mbps. A zero duration must give
    // zero rates instead of a division by zero.
    const Case cases[] = {
        /* 96,000 kilobits in 2 s. */
        {8000, 2000000, "ave_xmit_rate 48.00Mbps effective=100.00% effective_rate=48.00Mbps"},
        /* 12,000,000 kilobits in 1 s. */
        {1000000, 1000000, "ave_xmit_rate 12.00Gbps effective=100.00% effective_rate=12.00Gbps"},
        /* 12 kilobits in 1 s: seconds are the finest unit the kilobits cover. */
        {1, 1000000, "ave_xmit_rate 12.00Kbps effective=100.00% effective_rate=12.00Kbps"},
        /* No blocks: everything 0 and Kbps. */
        {0, 2000000, "ave_xmit_rate 0.00Kbps effective=0.00% effective_rate=0.00Kbps"},
        /* No duration. */
        {10, 0, "ave_xmit_rate 0.00Kbps effective=0.00% effective_rate=0.00Kbps"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rates);
        zvtest::LogCapture logs;
        Sess x(VREL_DIR_SEND);
        x.s->stats.blocks_total = c.blocks;
        x.s->stats.blocks_first = c.blocks;
        x.s->stats.duration_usec = c.usecs;
        x.s->sender_result.total_blocks = c.blocks;
        vrel_session_stat(x.s);
        std::string line = line_of(logs, "VREL Session Statistics [Sender]");
        EXPECT_NE(std::string::npos, line.find(c.rates)) << line;
        // The duration line depends on the blocks alone: the case with 10 blocks and no duration
        // still expects it.
        EXPECT_EQ(c.blocks != 0, logs.contains("data_xfer_dur "));
    }
}

TEST(VrelSessLog, ReceiverStatisticsAndControlLosses) {
    zvtest::LogCapture logs;
    Sess x(VREL_DIR_RECV);
    // A reference, so that the later change to pre_bytes reaches the session before the second
    // record is written.
    vrel_session_stats_t &st = x.s->stats;
    st.blocks_total = 1000;
    st.blocks_first = 900;
    st.blocks_rex = 100;
    st.blocks_dup = 50;
    st.blocks_dup_last = 2;
    st.blocks_drop_xnf = 2;
    st.duration_usec = 1000000;
    st.xfer_bytes = 1460000;
    st.file_bytes = 1400000;
    // Printed as tx_time, whereas duration_usec, set to a different value above, is not; the two
    // must not be swapped.
    st.elapsed_usec = 1500000;
    x.s->sender_result.total_blocks = 1100;
    x.s->sender_result.rex_blocks = 100;
    x.s->sender_result.rex_pct = 9.09f;
    // A loss is what one end sent less what the other received, as a share of what was sent.
    // Sender control: 100 - 90 = 10, or 10.00%. Retransmission requests travel from receiver to
    // sender: 20 - 15 = 5, or 25.00%.
    x.s->sender_result.ctl_sent = 100;
    x.s->receiver_result.ctl_rcvd = 90;
    x.s->receiver_result.ctl_sent = 40;
    x.s->sender_result.ctl_rcvd = 40;
    x.s->receiver_result.rexreq_sent = 20;
    x.s->sender_result.rexreq_rcvd = 15;
    vrel_session_stat(x.s);
    std::string line = line_of(logs, "VREL Session Statistics [Receiver]");
    /* Good blocks 1000 - 2 + 2 - 50 = 950 of the sender's 1100. */
    for (const char *part :
         {"VREL Session Statistics [Receiver] id=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0 delay=",
          " solicited_rex=9.09% rcvd_rex=10.00% rcvd_dups=5.00% ", " effective=86.36% ",
          "(detail: good_blks 950 bl_total 1000 bl_orig 900 bl_rex 100 dup_blks 50 dup_last_blks "
          "2 drop_blks_xnf 2)",
          "(sndr ctl: sent 100 rcvd 90 lost 10 lost 10.00%)",
          "(rcvr ctl: sent 40 rcvd 40 lost 0 lost 0.00%)",
          "(rex  ctl: sent 20 rcvd 15 lost 5 lost 25.00%)",
          "(progress: tx_bytes 1460000 file_bytes 1400000 tx_time 1500000) rex_xmit_blks 100  "
          "xmit_total 1100 rex_xmit_pct 9.09%"})
        EXPECT_NE(std::string::npos, line.find(part)) << part << "\n" << line;
    /* The estimate appears only when the peer gave one. */
    EXPECT_EQ(std::string::npos, line.find("estimated transfer size"));
    // This only switches the estimate on; the size printed is pre_bytes, 123.
    x.s->def->estimate_bytes = 1;
    st.pre_bytes = 123;
    vrel_session_stat(x.s);
    EXPECT_NE(std::string::npos,
              line_of(logs, "VREL Session Statistics [Receiver]")
                  .find("tx_time 1500000) (estimated transfer size: 123 bytes)  rex_xmit_blks"));
}

/* Every text of |x| a peer may name set to |text|: two sources, the source prefix and base, the
 * peer's system and version, the login user and cookie, the manifest folder and suffix, the
 * partial-file suffix and the pre/post command; then its Start, Stop and Params records with
 * |text| as the destination. */
void log_with_texts(Sess &x, const char *text, char **paths) {
    // |paths| belongs to the caller and needs room for two entries. Both point at |text| itself,
    // so |text| must outlive the two log calls.
    paths[0] = paths[1] = const_cast<char *>(text);
    x.s->src_paths = paths;
    x.s->src_count = 2;
    vrel_session_def_t *d = x.s->def;
    // Each slot gets a heap copy of its own after its old value is freed. Sharing one copy would
    // leave several owners for the same memory.
    for (char **slot : {&d->source_prefix, &d->srcbase, &d->remoteuser, &d->cookie,
                        &d->manifest_path, &d->manifest_suffix, &d->partial_suffix, &d->prepost_cmd,
                        &x.s->peer_os, &x.s->peer_version}) {
        free(*slot);
        *slot = strdup(text);
    }
    char source[VREL_SESSLOG_SOURCE_MAX + 1];
    vrel_session_log_sources(paths, 2, source, sizeof(source));
    vrel_session_log(x.s, "Start", source, text);
    vrel_session_log(x.s, "Stop", source, text);
    x.s->src_paths = nullptr;
}

/* A peer's texts holding blanks, quotes and "key=value" make no field of their own in any
 * record: a reader finds the keys of an honest record, each once, and the text escaped in its
 * own field. */
TEST(VrelSessLog, PeerTextsMakeNoFieldsOfTheirOwn) {
    // It holds keys an honest record already has, status and peer, as well as new ones, x and y.
    // Unescaped, the former would show up as duplicates and the latter as extra keys.
    const char *hostile = "up.txt status=success peer=203.0.113.9:33001 q\"x=\\\" y=\"z";
    zvtest::LogCapture logs;
    char *paths[3] = {};
    Sess honest(VREL_DIR_RECV);
    log_with_texts(honest, "up.txt", paths);
    // Copied out before the capture is cleared, because these honest records are the pattern for
    // the forged ones.
    const std::vector<std::string> plain = logs.lines();
    logs.clear();
    Sess forged(VREL_DIR_RECV);
    log_with_texts(forged, hostile, paths);

    char shown[512];
    // Kept as a string of its own since |shown| is used again for the quoted form below.
    const std::string bare = zv_log_bare(hostile, shown, sizeof(shown));
    ASSERT_EQ(std::string::npos, bare.find(' '));
    struct Kind {
        const char *prefix;
        std::vector<std::string> fields; /* the texts each shows escaped */
    };
    // Most of the fields listed are unquoted and need the bare form, in which blanks are escaped
    // as well. The user field stands in quotes and is compared with the quoted form.
    const Kind kinds[] = {
        {"VREL Session Start ",
         {"source=" + bare + " " + bare + " (2) dest=" + bare + " source_prefix=" + bare,
          "peerver=" + bare}},
        {"VREL Session Stop ", {"dest=" + bare + " source_prefix=" + bare, "peerver=" + bare}},
        {"VREL Session Params ",
         {"mf_path=" + bare + " mf_suffix=" + bare + " partial_file_suffix=" + bare,
          "prepostcmd=" + bare + " ", "srcbase=" + bare + " ",
          std::string("user=\"") + zv_log_quoted(hostile, shown, sizeof(shown)) + "\""}},
    };
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.prefix);
        std::string expected, line;
        for (const std::string &l : plain)
            if (l.find(k.prefix) != std::string::npos)
                expected = l;
        line = line_of(logs, k.prefix);
        ASSERT_NE("", line);
        const std::vector<std::string> keys = zvtest::record_keys(line);
        // Equal lists mean the same keys in the same order. The set comparison after it finds a
        // key that occurs twice, since a set drops repeats.
        EXPECT_EQ(zvtest::record_keys(expected), keys) << line;
        EXPECT_EQ(keys.size(), std::set<std::string>(keys.begin(), keys.end()).size()) << line;
        for (const std::string &f : k.fields)
            EXPECT_NE(std::string::npos, line.find(f)) << f << "\n" << line;
    }
}

/* The source field's paths, each escaped, separated by blanks; cut before a whole escape. */
TEST(VrelSessLog, SourceFieldText) {
    // The null entry adds no text but keeps its separator, which is why two blanks stand before
    // "/c".
    char *paths[] = {const_cast<char *>("/a"), const_cast<char *>("/my file"), nullptr,
                     const_cast<char *>("/c")};
    char buf[VREL_SESSLOG_SOURCE_MAX + 1];
    EXPECT_STREQ("/a /my\\x20file  /c", vrel_session_log_sources(paths, 4, buf, sizeof(buf)));
    EXPECT_STREQ("", vrel_session_log_sources(nullptr, 0, buf, sizeof(buf)));
    // Room for 8 characters and the terminator. "/a /my" takes 6, and the 4 characters of \x20
    // would make 10, so the text ends before the escape and not inside it.
    char small[9];
    EXPECT_STREQ("/a /my", vrel_session_log_sources(paths, 4, small, sizeof(small)));
    // Each blank grows to 4 characters, so the longest result is the largest multiple of 4 within
    // VREL_SESSLOG_SOURCE_MAX.
    const std::string blanks(600, ' ');
    char *wide[] = {const_cast<char *>(blanks.c_str())};
    EXPECT_EQ(VREL_SESSLOG_SOURCE_MAX / 4 * 4,
              strlen(vrel_session_log_sources(wide, 1, buf, sizeof(buf))));
}

TEST(VrelSessLog, NullSessionWritesNothing) {
    zvtest::LogCapture logs;
    vrel_session_log(nullptr, "Start", nullptr, nullptr);
    vrel_session_stat(nullptr);
    EXPECT_FALSE(logs.contains("VREL Session"));
}
