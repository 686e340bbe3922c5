/*
 * Checks the text that the message builders make from a session: a header, one "Name: value" line
 * per field and a closing blank line. The tests set fields on a session, call a builder with a
 * shared message object and a buffer, then compare the returned text or the values left in the
 * message. A positive result is the text length, zero means no message is due and a negative one
 * means it did not fit. Later groups cover cutting long texts to the buffer, replacing control
 * characters, and file and session totals. The fixture swaps a global engine pointer around each
 * test.
 */
#include "vrel_mgmt_prep.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "authtoken_chunked.h"
#include "support/svc_session_fixture.h"
#include "support/zv_log_fixture.h"
#include "vrel.h"
#include "vrel_svc_hooks.h"

namespace {

using zvtest::kSvcUuid;
using zvtest::SvcSession;

class MgmtPrep : public ::testing::Test {
protected:
    // Points the global engine at the fixture's zeroed one, so a test can set the docroot without
    // touching the real object. The environment variable is cleared because the client's SESSION
    // message takes ClientUser from it, and a value inherited from the shell would change the
    // expected text.
    void SetUp() override {
        saved_vrel = g_vrel;
        g_vrel = &engine;
        unsetenv("ZEVORA_NODEUSER");
        zv_mgmt_init_args(msg.get());
    }
    // Puts the global pointer back before the fixture, and the engine inside it, is destroyed;
    // otherwise g_vrel would dangle. The environment variable is removed rather than restored, so
    // a value set outside the test program is gone after the first test.
    void TearDown() override {
        g_vrel = saved_vrel;
        unsetenv("ZEVORA_NODEUSER");
    }

    // The text a builder made, or "<n>" when it returned n <= 0.
    std::string text(int n) const {
        return n > 0 ? std::string(buf, (size_t)n) : "<" + std::to_string(n) + ">";
    }

    // The two lines that open each message. Expected texts are put together from this and sid() in
    // the exact order of the output, so moving a field in a builder breaks the full-text
    // comparisons.
    static std::string head(const char *type) {
        return std::string("VRELMGR 2\nType: ") + type + "\n";
    }
    static std::string sid() { return std::string("SessionId: ") + kSvcUuid + "\n"; }

    // Writes an IPv4 peer through the sockaddr_in layout. The port is left as it was and the
    // result of inet_pton is not checked, so ip must be a plain dotted address.
    static void set_peer(zv_sock_addr_t *addr, const char *ip) {
        auto *in = reinterpret_cast<struct sockaddr_in *>(addr);
        in->sin_family = AF_INET;
        inet_pton(AF_INET, ip, &in->sin_addr);
    }

    // One message object serves all builder calls of a test. A field set by one call must
    // therefore be absent from the next message when its source is gone, which the tests with
    // several calls also verify.
    std::unique_ptr<zv_mgmt_msg_t> msg = std::make_unique<zv_mgmt_msg_t>();
    char buf[ZV_MGMT_MSG_MAX];
    vrel_t engine = {};
    vrel_t *saved_vrel = nullptr;
};

// Covers the short INIT message, and how its Direction and Operation lines follow the definition:
// a transfer uses the session's direction, while a bandwidth measurement takes it from bwmeas_op.
TEST_F(MgmtPrep, Init) {
    SvcSession ts(VREL_DIR_SEND);
    // Strings of the definition are heap copies, since the test itself frees and replaces the
    // cookie below. A string literal here would make such a free() invalid.
    ts.s->def->user_str = strdup("us");
    ts.s->def->cookie = strdup("ck");
    int n = prep_init_cmd(msg.get(), ts.s->def, kSvcUuid, buf, sizeof(buf));
    EXPECT_EQ(text(n), head("INIT") + sid() +
                           "Direction: Send\nUserStr: us\nCookie: ck\nOperation: Transfer\n\n");

    // A measurement session reports its own operation; an empty cookie is absent.
    ts.s->def->direction = VREL_DIR_BWMEAS;
    // With a measurement session, 2 is reported as Receive and, further down, 1 as Send.
    ts.s->def->bwmeas_op = 2;
    free(ts.s->def->cookie);
    ts.s->def->cookie = strdup("");
    // The session id is cut to the length of a UUID: the added "-and-more" must not show up in the
    // SessionId line.
    std::string longer = std::string(kSvcUuid) + "-and-more";
    n = prep_init_cmd(msg.get(), ts.s->def, longer.c_str(), buf, sizeof(buf));
    EXPECT_EQ(text(n), head("INIT") + sid() +
                           "Direction: Receive\nUserStr: us\nOperation: BWMeasurement\n\n");
    ts.s->def->bwmeas_op = 1;
    n = prep_init_cmd(msg.get(), ts.s->def, kSvcUuid, buf, sizeof(buf));
    EXPECT_NE(text(n).find("Direction: Send\n"), std::string::npos);
}

// A client's SESSION message with most fields set.
TEST_F(MgmtPrep, SessionOfAClient) {
    engine.docroot = const_cast<char *>("/srv/d");
    setenv("ZEVORA_NODEUSER", "envuser", 1);
    SvcSession ts(VREL_DIR_SEND);
    vrel_session_t *s = ts.s;
    vrel_session_def_t *d = s->def;
    s->rates.target_rate = 100000000;
    s->rates.policy = VREL_POLICY_ADAPTIVE;
    s->rates.priority = 2;
    s->rates.target_rate_lock = 1;
    // Rates are set in bits per second and printed divided by 1000: this cap of 500000000 appears
    // as RateCap 500000, and the target of 100000000 as Rate 100000.
    s->target_cap = 500000000;
    set_peer(&s->peer_addr, "10.1.2.3");
    strcpy(s->node_id, "own-node");
    strcpy(s->peer_node_id, "peer-node");
    strcpy(s->cluster_id, "own-cl");
    strcpy(s->peer_cluster_id, "peer-cl");
    s->csum_mode = 1;
    s->vl_local_on = 1;
    // The first path holds a tab, which is also the separator of the Source field. It must come
    // out as "/data/a?b", or a reader would count three sources instead of two.
    char src1[] = "/data/a\tb", src2[] = "/data/c";
    char *srcs[] = {src1, src2};
    // The session only borrows this stack array. The pointer and the count are cleared right after
    // the call, so that nothing reaches the local array through the session later.
    s->src_paths = srcs;
    s->src_count = 2;
    d->cipher = 1;
    d->user_str = strdup("job\n7");
    d->token = strdup("tok");
    d->cookie = strdup("ck");
    d->dest = strdup("/in");
    // Both nodeuser and remoteuser are set to show which wins: the User line carries "nu". The
    // server test sets only remoteuser and gets that one instead.
    d->nodeuser = strdup("nu");
    d->remoteuser = strdup("ru");
    // The name goes to ServerHostname, while Host and RemoteAddress carry the numeric peer address
    // set above.
    d->remotehost = strdup("server.example");
    d->fallback_protocol = strdup("http");
    d->retry_timeout = 30;
    d->ax_id = strdup("x1");
    d->ax_retry = 2;
    d->metatags = strdup("{\"a\":1}");
    d->source_prefix = strdup("sp");
    d->resume = 3;
    d->create_policy = 8;
    d->manifest = 1;
    d->precalc = VREL_PRECALC_YES;
    d->overwrite = 1;
    d->time_policy = 1;
    d->manifest_path = strdup("/m");
    d->manifest_suffix = strdup(".part");
    d->partial_suffix = strdup(".p");
    d->files_encrypt = 1;
    d->prepost_cmd = strdup("pp");
    d->vl_trunk_id = 4;
    d->vl_capacity = 1000000;
    d->local_ip_str = strdup("127.0.0.1");
    d->srcbase = strdup("/data");
    d->keepalive = 1;
    d->net_rc_alg = 1;

    int n = prep_session_cmd(msg.get(), s, buf, sizeof(buf));
    s->src_paths = nullptr;
    s->src_count = 0;
    // The whole message is compared, so field order and defaults count too. MinRateCap was never
    // set and shows the largest 64-bit value divided by 1000, 18446744073709551615 / 1000 =
    // 18446744073709551, whereas an unset policy cap is spelled out as "Unset".
    const std::string want = head("SESSION") + "Rate: 100000\n" + sid() +
                             "User: nu\n"
                             "Host: 10.1.2.3\n"
                             "Encryption: Yes\n"
                             "Adaptive: Adaptive\n"
                             "Direction: Send\n"
                             "Remote: No\n"
                             "Port: 33001\n"
                             "UserStr: job?7\n"
                             "Token: tok\n"
                             "Cookie: ck\n"
                             "Source: /data/a?b\t/data/c\n"
                             "Destination: /in\n"
                             "Operation: Transfer\n"
                             "Priority: 2\n"
                             "FallbackProtocol: http\n"
                             "RetryTimeout: 30\n"
                             "XferId: x1\n"
                             "XferRetry: 2\n"
                             "Tags: {\"a\":1}\n"
                             "RateCap: 500000\n"
                             "MinRateCap: 18446744073709551\n"
                             "PolicyCap: Unset\n"
                             "RateLock: Yes\n"
                             "MinRateLock: No\n"
                             "PolicyLock: No\n"
                             "ServerHostname: server.example\n"
                             "ServerNodeId: peer-node\n"
                             "ClientNodeId: own-node\n"
                             "ServerClusterId: peer-cl\n"
                             "ClientClusterId: own-cl\n"
                             "FileChecksumType: md5\n"
                             "ClientDocroot: /srv/d\n"
                             "NodeUser: nu\n"
                             "ClientUser: envuser\n"
                             "SourcePrefix: sp\n"
                             "RemoteAddress: 10.1.2.3\n"
                             "TCPPort: 22\n"
                             "Cipher: aes-128\n"
                             "ResumePolicy: policy_full_csum\n"
                             "CreatePolicy: 8\n"
                             "ManifestPolicy: manifest_text\n"
                             "Precalc: Yes\n"
                             "OverwritePolicy: overwrite_deny\n"
                             "RTTAutocorrect: No\n"
                             "TimePolicy: 1\n"
                             "ManifestPath: /m\n"
                             "ManifestInprogress: .part\n"
                             "PartialFiles: .p\n"
                             "FilesEncrypt: Yes\n"
                             "FilesDecrypt: No\n"
                             "DatagramSize: 1492\n"
                             "PrepostCommand: pp\n"
                             "XoptFlags: 16\n"
                             "VLinkVersion: 1\n"
                             "PeerVLinkVersion: 0\n"
                             "VLinkLocalEnabled: Yes\n"
                             "VLinkLocalId: 4\n"
                             "VLinkLocalCL: 1000000\n"
                             "VLinkRemoteEnabled: No\n"
                             "DSPipelineDepth: 32\n"
                             "PeerDSPipelineDepth: 0\n"
                             "LocalIP: 127.0.0.1\n"
                             "SourceBase: /data\n"
                             "ReadBlockSize: 0\n"
                             "WriteBlockSize: 0\n"
                             "ClusterNumNodes: 1\n"
                             "ClusterNodeId: 0\n"
                             "MoveRange: No\n"
                             "Keepalive: Yes\n"
                             "TestLogin: No\n"
                             "UseProxy: No\n"
                             "RateControlAlgorithm: alg_delay\n"
                             "\n";
    EXPECT_EQ(text(n), want);
}

// The server side swaps the node ids, reports the peer's hardware address
// and its docroot, and never a client user.
TEST_F(MgmtPrep, SessionOfAServer) {
    engine.docroot = const_cast<char *>("/srv/d");
    // Set on purpose although the server must not use it: the check that ClientUser is missing
    // would prove little without a value to report.
    setenv("ZEVORA_NODEUSER", "envuser", 1);
    SvcSession ts(VREL_DIR_RECV);
    vrel_session_t *s = ts.s;
    s->server = 1;
    strcpy(s->node_id, "own-node");
    strcpy(s->peer_node_id, "peer-node");
    strcpy(s->peer_mac, "00:11:22:33:44:55");
    s->def->remoteuser = strdup("ru");
    s->def->client_user = "cu";
    s->def->range_set = 1;
    s->def->range_first = 10;
    s->def->range_last = 20;
    int n = prep_session_cmd(msg.get(), s, buf, sizeof(buf));
    const std::string t = text(n);
    EXPECT_EQ(t.find("\nRate: "), std::string::npos) << t; // unset target: no Rate
    // The cap was not set either, but unlike the target rate it is still printed, as the largest
    // 64-bit value divided by 1000.
    EXPECT_NE(t.find("\nRateCap: 18446744073709551\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\nUser: ru\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\nDirection: Receive\nRemote: Yes\n"), std::string::npos) << t;
    // On the server its own id is the server's and the peer's id the client's, the reverse of the
    // client test with the same two names.
    EXPECT_NE(t.find("\nServerNodeId: own-node\nClientNodeId: peer-node\n"), std::string::npos);
    EXPECT_NE(t.find("\nServerDocroot: /srv/d\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("ClientDocroot"), std::string::npos) << t;
    EXPECT_EQ(t.find("ClientUser"), std::string::npos) << t;
    EXPECT_NE(t.find("\nMoveRange: Yes\nMoveRangeLow: 10\nMoveRangeHigh: 20\n"), std::string::npos);
    // The two newlines at the end pin the hardware address as the last field before the blank line
    // that closes the message.
    EXPECT_NE(t.find("\nClientMacAddress: 00:11:22:33:44:55\n\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("ProxyIP"), std::string::npos);

    // Without the environment variable a client reports its own user.
    unsetenv("ZEVORA_NODEUSER");
    // The same session turned into a client: with the variable gone, ClientUser falls back to the
    // definition's client_user.
    s->server = 0;
    n = prep_session_cmd(msg.get(), s, buf, sizeof(buf));
    EXPECT_NE(text(n).find("\nClientUser: cu\n"), std::string::npos);

    // Only data sessions get a SESSION message.
    s->head.ds_flag = 0;
    // Zero means that there is nothing to send, which is different from the negative result for a
    // text that does not fit.
    EXPECT_EQ(prep_session_cmd(msg.get(), s, buf, sizeof(buf)), 0);
}

// A session that holds a chunked token reports it joined into one text.
TEST_F(MgmtPrep, SessionWithAChunkedToken) {
    authtoken_chunked_token_t *builder = nullptr;
    ASSERT_EQ(authtoken_start_chunked_token("u", "pass", nullptr, 0, 3600, 1, nullptr, &builder),
              0);
    const char *paths[] = {"/data/one", "/data/two", "/data/three", nullptr};
    const size_t budgets[] = {16, 0};
    ASSERT_EQ(authtoken_add_to_chunked_token(builder, paths, -1, budgets), 0);
    char *master = nullptr;
    ASSERT_EQ(authtoken_finalize_chunked_token(&builder, &master), 0);
    // This local array hides the fixture's head() for the rest of the test.
    char head[4096];
    authtoken_split_t *split = nullptr;
    ASSERT_EQ(authtoken_start_token_split(master, head, sizeof(head), &split), 0);
    // With a single chunk there would be nothing to join, and the comparison with the master would
    // not exercise the joining at all.
    ASSERT_GT(split->chunk_count, 1u);

    SvcSession ts(VREL_DIR_RECV);
    ts.s->head_token = strdup(head);
    ts.s->token_split = split;
    ASSERT_GT(prep_session_cmd(msg.get(), ts.s, buf, sizeof(buf)), 0);
    EXPECT_STREQ(msg->values[ZV_MGMT_ARG_Token], master);
    // A token of the definition comes first.
    ts.s->def->token = strdup("plain");
    ASSERT_GT(prep_session_cmd(msg.get(), ts.s, buf, sizeof(buf)), 0);
    EXPECT_STREQ(msg->values[ZV_MGMT_ARG_Token], "plain");
    // The test owns the head token and the split. It releases both and clears the session's
    // pointers while the session still exists, so no stale pointer is left behind when ts is
    // destroyed.
    free(ts.s->head_token);
    ts.s->head_token = nullptr;
    authtoken_stop_splitting_token(&split);
    ts.s->token_split = nullptr;
    free(master);
}

// The source list ends at the last whole source that fits; a file-pair
// list contributes its sources only.
TEST_F(MgmtPrep, SourceList) {
    zvtest::LogCapture logs;
    SvcSession ts(VREL_DIR_SEND);
    std::vector<std::string> paths;
    // Each path is 901 bytes long. Four of them with three tabs make 3607 bytes and are kept; a
    // fifth would bring the list to 4509, which is over the limit, so the last two are left out.
    for (int i = 0; i < 6; ++i)
        paths.push_back("/" + std::string(900, (char)('a' + i)));
    // The pointers are taken only after the vector of paths has stopped growing, as they refer to
    // the strings stored in it.
    std::vector<char *> list;
    for (std::string &p : paths)
        list.push_back(p.data());
    ts.s->src_paths = list.data();
    ts.s->src_count = (uint32_t)list.size();
    int n = prep_session_cmd(msg.get(), ts.s, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(msg->values[ZV_MGMT_ARG_Source]),
              paths[0] + "\t" + paths[1] + "\t" + paths[2] + "\t" + paths[3]);
    EXPECT_TRUE(logs.contains("Management message source list too long, truncating"));

    // In a pair list, entries alternate between source and destination. Four entries are two
    // pairs, so the field holds entries 0 and 2.
    ts.s->def->pair_list = 1;
    ts.s->src_count = 4;
    n = prep_session_cmd(msg.get(), ts.s, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(msg->values[ZV_MGMT_ARG_Source]), paths[0] + "\t" + paths[2]);
    ts.s->src_paths = nullptr;
    ts.s->src_count = 0;
}

// Legal but long values that together exceed the message buffer: the SESSION message still
// goes out, every fixed field and the session's identity whole, the long optional texts cut to
// fit (each what is left of it is the start of its value).
TEST_F(MgmtPrep, LongValuesAreCutToFit) {
    zvtest::LogCapture logs;
    SvcSession ts(VREL_DIR_SEND);
    vrel_session_def_t *d = ts.s->def;
    // Token, destination and tags are 3000 bytes each, the cookie 2000, and the three sources with
    // their tabs 3002: 14002 bytes in total before any fixed field is added.
    const std::string token(3000, 't'), cookie(2000, 'c'), dest = "/" + std::string(2999, 'd');
    const std::string tags = "{\"k\":\"" + std::string(2992, 'g') + "\"}";
    d->token = strdup(token.c_str());
    d->cookie = strdup(cookie.c_str());
    d->dest = strdup(dest.c_str());
    d->metatags = strdup(tags.c_str());
    d->user_str = strdup("job-7");
    std::string one = "/" + std::string(999, 's');
    char *srcs[] = {one.data(), one.data(), one.data()};
    ts.s->src_paths = srcs;
    ts.s->src_count = 3;
    int n = prep_session_cmd(msg.get(), ts.s, buf, sizeof(buf));
    ts.s->src_paths = nullptr;
    ts.s->src_count = 0;
    ASSERT_GT(n, 0) << "no SESSION message";
    ASSERT_LT(n, (int)sizeof(buf));
    const std::string t(buf, (size_t)n);
    // Searching backwards from position 0 can only match at the start, so this checks that the
    // message begins with the header.
    EXPECT_EQ(t.rfind(head("SESSION"), 0), 0u);
    EXPECT_NE(t.find(sid()), std::string::npos);
    EXPECT_NE(t.find("UserStr: job-7\n"), std::string::npos);
    // The last field and the blank line after it are present, so the message was shortened inside
    // its long values and not simply chopped at its end.
    EXPECT_NE(t.find("RateControlAlgorithm: alg_none\n\n"), std::string::npos);
    const std::string sources = one + "\t" + one + "\t" + one;
    const struct {
        int field;
        const std::string &full;
    } values[] = {{ZV_MGMT_ARG_Token, token},
                  {ZV_MGMT_ARG_Cookie, cookie},
                  {ZV_MGMT_ARG_Destination, dest},
                  {ZV_MGMT_ARG_Tags, tags},
                  {ZV_MGMT_ARG_Source, sources}};
    size_t kept = 0;
    for (const auto &v : values) {
        const std::string got = msg->values[v.field];
        // What is left must be the beginning of the full value. A value dropped whole is empty and
        // passes too, which the tags need because they are not cut in the middle.
        EXPECT_EQ(v.full.compare(0, got.size(), got), 0) << zv_mgmt_field2str(v.field);
        kept += got.size();
    }
    // Cut no more than it takes: what is left of them fills most of the buffer.
    EXPECT_GT(kept, sizeof(buf) - 4096);
    EXPECT_TRUE(logs.contains("too long, truncating"));
    EXPECT_FALSE(logs.contains("can't format SESSION message"));
}

// At the edge of the buffer: a message with room for itself and its terminator goes out as
// it is; one byte less cuts the longest optional text (of its kind) and nothing else.
struct EdgeCase {
    const char *name;
    int field;         // the longest optional text
    std::string value; // its value
    // Can be more than 1, because some values may only be cut at certain places: between
    // characters, between sources, or not at all.
    size_t cut;        // bytes it loses for the one byte missing
    const char *log;   // and the line that says so
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EdgeCase. It prints the case name in failures instead of the raw bytes of the struct.
void PrintTo(const EdgeCase &c, std::ostream *os) {
    *os << c.name;
}

// MgmtPrep already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class MgmtPrepEdge : public MgmtPrep, public ::testing::WithParamInterface<EdgeCase> {};

// Formats the message once with plenty of room to learn its length, then again with exactly enough
// room, then with one byte less. The expected short text is made from the full one by erasing what
// the case says is lost.
TEST_P(MgmtPrepEdge, OneByteShortCutsTheLongestText) {
    const EdgeCase &c = GetParam();
    SvcSession ts(VREL_DIR_SEND);
    vrel_session_def_t *d = ts.s->def;
    // A shorter optional text that has to survive untouched in the cases for the other fields: at
    // 900 bytes it is below each of their values, the smallest being the cookie with 1002.
    d->token = strdup(std::string(900, 't').c_str());
    d->user_str = strdup("job-7");
    std::vector<std::string> sources;
    std::vector<char *> list;
    switch (c.field) {
    case ZV_MGMT_ARG_Token:
        free(d->token);
        d->token = strdup(c.value.c_str());
        break;
    case ZV_MGMT_ARG_Cookie:
        d->cookie = strdup(c.value.c_str());
        break;
    case ZV_MGMT_ARG_Tags:
        d->metatags = strdup(c.value.c_str());
        break;
    case ZV_MGMT_ARG_Source:
        // Splits the expected field value back into its paths. For the last path no tab is found,
        // so tab becomes the size and the next start lies one past it, which ends the loop.
        for (size_t at = 0, tab; at <= c.value.size(); at = tab + 1) {
            tab = c.value.find('\t', at);
            if (tab == std::string::npos)
                tab = c.value.size();
            sources.push_back(c.value.substr(at, tab - at));
        }
        for (std::string &p : sources)
            list.push_back(p.data());
        ts.s->src_paths = list.data();
        ts.s->src_count = (uint32_t)list.size();
        break;
    default:
        FAIL() << "no such case";
    }
    std::vector<char> big(4 * ZV_MGMT_MSG_MAX);
    const int whole = prep_session_cmd(msg.get(), ts.s, big.data(), (int)big.size());
    ASSERT_GT(whole, 0);
    // Copied out because the next calls write into the same buffer.
    const std::string full(big.data(), (size_t)whole);
    {
        zvtest::LogCapture logs;
        // The length does not include the terminating null, so whole + 1 is the smallest size that
        // takes the full message.
        ASSERT_EQ(prep_session_cmd(msg.get(), ts.s, big.data(), whole + 1), whole);
        EXPECT_EQ(std::string(big.data(), (size_t)whole), full);
        EXPECT_FALSE(logs.contains("too long, truncating"));
    }
    zvtest::LogCapture logs;
    // Exactly one byte short: the text itself would fit, but not its terminator.
    const int n = prep_session_cmd(msg.get(), ts.s, big.data(), whole);
    ts.s->src_paths = nullptr;
    ts.s->src_count = 0;
    std::string want = full;
    const std::string name = std::string(zv_mgmt_field2str(c.field)) + ": ";
    const size_t at = want.find(name + c.value + "\n");
    ASSERT_NE(at, std::string::npos);
    // Tags lose their whole line: 6 bytes of "Tags: ", 2008 of value and the newline, 2015 in all.
    // A partial cut removes bytes from the end of the value only, such as the last 2 of the
    // cookie's 1002, and keeps the newline.
    if (c.cut == c.value.size())
        want.erase(at, name.size() + c.value.size() + 1); // an empty value is left out
    else
        want.erase(at + name.size() + c.value.size() - c.cut, c.cut);
    EXPECT_EQ(n, (int)want.size());
    EXPECT_EQ(std::string(big.data(), n > 0 ? (size_t)n : 0), want);
    EXPECT_TRUE(logs.contains(c.log));
}

// The lambda names each case after its name field. GoogleTest wants such names to be unique and
// made of letters, digits or underscores, so a new case must follow that.
INSTANTIATE_TEST_SUITE_P(
    Cases, MgmtPrepEdge,
    ::testing::Values(EdgeCase{"Token", ZV_MGMT_ARG_Token, std::string(3000, 'x'), 1,
                               "Management message field Token too long, truncating"},
                      // Never half a character: the last one of two bytes goes whole.
                      EdgeCase{"CookieAtACharacter", ZV_MGMT_ARG_Cookie,
                               std::string(1000, 'c') + "\xc3\xa9", 2,
                               "Management message field Cookie too long, truncating"},
                      // Cut JSON would be no JSON: the tags go whole.
                      EdgeCase{"TagsWhole", ZV_MGMT_ARG_Tags,
                               "{\"k\":\"" + std::string(2000, 'g') + "\"}", 2008,
                               "Management message field Tags too long, truncating"},
                      // The source list loses its last source.
                      EdgeCase{"SourceByWholeSources", ZV_MGMT_ARG_Source,
                               "/" + std::string(999, 'a') + "\t/" + std::string(999, 'b'), 1001,
                               "Management message source list too long, truncating"}),
    [](const ::testing::TestParamInfo<EdgeCase> &i) { return std::string(i.param.name); });

class MgmtPrepFile : public MgmtPrep {
protected:
    void SetUp() override {
        // The base part has to run first, since it installs the engine and initializes the message
        // that the tests use.
        MgmtPrep::SetUp();
        s = ts.s;
        s->stats.elapsed_usec = 5000000;
        s->stats.xfer_bytes = 3000;
        s->stats.file_bytes = 2048;
        // Printed as whole milliseconds with the fraction dropped, not rounded: 12.7 becomes
        // "Delay: 12".
        s->stats.delay_ms = 12.7f;
        // Each lost block counts as 1024 bytes in these tests, so 2 blocks give "Loss: 2048". As a
        // sender, the session reports the count of its peer.
        s->stats.peer_blocks_lost = 2;
        s->def->user_str = strdup("u");
        for (int i = 0; i < 20; ++i)
            id[i] = (unsigned char)i;
    }
    // Calls prep_stats with one fixed file: size 4096, argument index 3, 1024 bytes written and
    // 8192 contiguous. A test passes only what it varies, namely the command, checksum, error and
    // byte range.
    int stats(int command, const vrel_file_csum_t *csum = nullptr, int code = 0,
              const char *etext = nullptr, uint64_t start = 0, uint64_t end = 0) {
        return prep_stats(command, msg.get(), s, "/data/a.txt", 4096, 3, id, 1024, 8192, start, end,
                          csum, code, etext, buf, sizeof(buf));
    }
    // Being a member, the session is constructed before SetUp and destroyed after TearDown, so at
    // both ends g_vrel is not the fixture's engine. Sessions declared inside a test body live
    // entirely between the two.
    SvcSession ts{VREL_DIR_SEND};
    vrel_session_t *s = nullptr;
    unsigned char id[20];
    const std::string common_tail = "Elapsedusec: 5000000\n" + sid() + "UserStr: u\n";
    // The 20 id bytes are printed from the last to the first in five groups of four, so bytes 0x00
    // to 0x13 start with 13121110 and end with 03020100.
    const std::string id_text = "VrelFileArgIndex: 3\n"
                                "VrelFileID: 13121110-0f0e0d0c-0b0a0908-07060504-03020100\n";
};

// Bytescont appears in STATS only, not in the STOP, FILEERROR or SKIP texts checked below,
// although the helper passes the same 8192 for all of them.
TEST_F(MgmtPrepFile, Stats) {
    s->def->precalc_progress = 1;
    s->stats.pre_bytes = 777;
    EXPECT_EQ(text(stats(ZV_MGMT_CMD_STATS)),
              head("STATS") + "File: /data/a.txt\nSize: 4096\nWritten: 1024\nBytescont: 8192\n" +
                  "Loss: 2048\n" + common_tail +
                  "TransferBytes: 3000\nFileBytes: 2048\nDelay: 12\n"
                  "PartialPreTransferBytes: 777\n" +
                  id_text + "\n");
    // Once the totals are complete they are reported as such.
    s->stats.pre_state = 1;
    EXPECT_NE(text(stats(ZV_MGMT_CMD_STATS)).find("\nPreTransferBytes: 777\n"), std::string::npos);
}

TEST_F(MgmtPrepFile, StopWithChecksumAndRange) {
    vrel_file_csum_t csum = {};
    csum.type = 1;
    // Type 1 is reported as md5, whose digest is 16 bytes long and gives 32 hex digits, f0 to ff
    // here.
    for (int i = 0; i < 16; ++i)
        csum.digest[i] = (uint8_t)(0xf0 + i);
    EXPECT_EQ(
        text(stats(ZV_MGMT_CMD_STOP, &csum, 0, nullptr, 100, 200)),
        head("STOP") + "File: /data/a.txt\nSize: 4096\nWritten: 1024\nLoss: 2048\n" + common_tail +
            "StartByte: 100\nEndByte: 200\nTransferBytes: 3000\nFileBytes: 2048\n"
            "Delay: 12\n" +
            id_text + "FileChecksum: f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff\nFileChecksumType: md5\n\n");
}

TEST_F(MgmtPrepFile, FileErrorAndSkip) {
    // The range 100 to 200 is passed but must not appear: of the commands tested with a range,
    // only STOP prints StartByte and EndByte. With a null text, the description is the standard
    // one for the code.
    EXPECT_EQ(text(stats(ZV_MGMT_CMD_FILEERROR, nullptr, VREL_E_NO_SPACE, nullptr, 100, 200)),
              head("FILEERROR") +
                  "File: /data/a.txt\nSize: 4096\nWritten: 1024\nLoss: 2048\nCode: 25\n"
                  "Description: No space left on disk\n" +
                  common_tail + "TransferBytes: 3000\nFileBytes: 2048\nDelay: 12\n" + id_text +
                  "\n");
    // A given text replaces the standard description, and its newline becomes a question mark so
    // that it stays on one line.
    std::string t = text(stats(ZV_MGMT_CMD_FILEERROR, nullptr, VREL_E_NO_SPACE, "disk\nfull"));
    EXPECT_NE(t.find("\nCode: 25\nDescription: disk?full\n"), std::string::npos) << t;
    // Code 0 has no description.
    t = text(stats(ZV_MGMT_CMD_FILEERROR, nullptr, 0, "ignored"));
    EXPECT_NE(t.find("\nCode: 0\nElapsedusec"), std::string::npos) << t;

    EXPECT_EQ(text(stats(ZV_MGMT_CMD_SKIP, nullptr, 0, nullptr, 100, 200)),
              head("SKIP") + "File: /data/a.txt\nSize: 4096\nWritten: 1024\nLoss: 2048\n" +
                  common_tail + "TransferBytes: 3000\nFileBytes: 2048\nDelay: 12\n" + id_text +
                  "\n");

    // Without an argument index there is no file identity; a receiver's loss
    // is its own count.
    ts.s->def->direction = VREL_DIR_RECV;
    // On the receiving side, Loss comes from the session's own count: 5 blocks times 1024 is 5120,
    // and the peer's count of 2 set earlier is ignored.
    s->stats.blocks_lost = 5;
    int n = prep_stats(ZV_MGMT_CMD_STATS, msg.get(), s, "/x", 1, 0, id, 0, 0, 0, 0, nullptr, 0,
                       nullptr, buf, sizeof(buf));
    t = text(n);
    EXPECT_NE(t.find("\nLoss: 5120\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("VrelFile"), std::string::npos) << t;
    EXPECT_EQ(t.find("Written"), std::string::npos) << t;
}

// What a peer names cannot add fields or messages.
TEST_F(MgmtPrepFile, PeerTextsStayInTheirField) {
    // The file name holds a blank line, which would end the message, followed by a complete header
    // of another one. With each newline replaced, all of it stays inside the File field.
    int n = prep_stats(ZV_MGMT_CMD_STATS, msg.get(), s, "/in/evil\n\nVRELMGR 2\nType: DONE\n\n", 1,
                       0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr, buf, sizeof(buf));
    std::string t = text(n);
    EXPECT_NE(t.find("\nFile: /in/evil??VRELMGR 2?Type: DONE??\n"), std::string::npos) << t;
    // find returns the first blank line, so a match at size - 2 proves that the only one is the
    // message's own end.
    EXPECT_EQ(t.find("\n\n"), t.size() - 2) << t;
    EXPECT_EQ(t.find("\nType:"), t.find("\nType: STATS")) << t;

    free(s->def->metatags);
    s->def->metatags = strdup("{\"k\":\"v\r\nType: CANCEL\"}");
    free(s->def->user_str);
    s->def->user_str = strdup("x\nCode: 0");
    n = prep_session_cmd(msg.get(), s, buf, sizeof(buf));
    t = text(n);
    EXPECT_NE(t.find("\nTags: {\"k\":\"v??Type: CANCEL\"}\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\nUserStr: x?Code: 0\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("\n\n"), t.size() - 2) << t;
}

TEST_F(MgmtPrepFile, DoneAndError) {
    // When block totals are known, the loss is their difference: (100 - 90) blocks times 1024
    // bytes gives 10240.
    s->sender_result.total_blocks = 100;
    s->receiver_result.total_blocks = 90;
    // Three of the counters that show up by name at the end of the message: index 0 as
    // ArgScansAttempted, 13 as TransfersPassed and 14 as TransfersSkipped.
    s->sender_result.ds_stats.counts[0] = 1;
    s->sender_result.ds_stats.counts[13] = 4;
    s->sender_result.ds_stats.counts[14] = 2;
    char manifest[] = "/m/x.manifest";
    s->manifest_buf = manifest;
    s->def->precalc = VREL_PRECALC_YES;
    s->def->precalc_progress = 1;
    s->stats.pre_state = 1;
    s->stats.pre_bytes = 5000;
    const std::string body = "Elapsedusec: 5000000\n" + sid() +
                             "UserStr: u\nTransferBytes: 3000\nFileBytes: 2048\n"
                             "PreTransferBytes: 5000\nManifestFile: /m/x.manifest\n"
                             "ArgScansAttempted: 1\nTransfersPassed: 4\nTransfersSkipped: 2\n\n";
    EXPECT_EQ(text(prep_done_cmd(ZV_MGMT_CMD_DONE, msg.get(), s, buf, sizeof(buf))),
              head("DONE") + "Loss: 10240\n" + body);
    // The session has no error of its own yet, so ERROR falls back to code 27 and its general
    // text. After vrel_error below, the recorded code and text are used instead.
    EXPECT_EQ(text(prep_done_cmd(ZV_MGMT_CMD_ERROR, msg.get(), s, buf, sizeof(buf))),
              head("ERROR") + "Loss: 10240\nCode: 27\nDescription: One or more files failed\n" +
                  body);
    vrel_error(&s->error, VREL_E_NO_SPACE, "disk full");
    EXPECT_EQ(text(prep_done_cmd(ZV_MGMT_CMD_ERROR, msg.get(), s, buf, sizeof(buf))),
              head("ERROR") + "Loss: 10240\nCode: 25\nDescription: disk full\n" + body);
    // The buffer is a local array, so the session must let go of it before the test body ends; ts
    // outlives that array.
    s->manifest_buf = nullptr;

    // Counts that are not known fall back to the session's loss; zero
    // counters are left out.
    SvcSession rx(VREL_DIR_RECV);
    rx.s->stats.blocks_lost = 1;
    EXPECT_EQ(text(prep_done_cmd(ZV_MGMT_CMD_DONE, msg.get(), rx.s, buf, sizeof(buf))),
              head("DONE") + "Loss: 1024\n" + sid() + "\n");
}

TEST_F(MgmtPrepFile, Notifications) {
    s->rates.target_rate = 2000000;
    s->rates.min_rate = 5000;
    s->rates.policy = VREL_POLICY_FIXED;
    // The measured bandwidth is scaled like the rates, from 900000000 to 900000.
    s->bw_bottleneck = 900000000;
    s->bw_status = 1;
    s->pmtu = 1500;
    EXPECT_EQ(text(prep_notif_cmd(msg.get(), s, buf, sizeof(buf))),
              head("NOTIFICATION") + "Rate: 2000\nMinRate: 5\n" + sid() +
                  "Adaptive: Fixed\nUserStr: u\nBWMeasurement: 900000\nBWInfo: 1\nPMTU: 1500\n\n");

    s->stats.pre_files = 3;
    s->stats.pre_dirs = 1;
    s->stats.pre_bytes = 4096;
    s->stats.pre_excluded = 2;
    const std::string rates = "Rate: 2000\nMinRate: 5\n" + sid() + "Adaptive: Fixed\nUserStr: u\n";
    // The bandwidth and PMTU values are still set on the session but do not belong to this
    // message. With precalculation off, the totals are left out as well and the rates remain.
    EXPECT_EQ(text(prep_notif_precalc_cmd(msg.get(), s, buf, sizeof(buf))),
              head("NOTIFICATION") + rates + "\n");
    s->def->precalc = VREL_PRECALC_YES;
    EXPECT_EQ(text(prep_notif_precalc_cmd(msg.get(), s, buf, sizeof(buf))),
              head("NOTIFICATION") + rates +
                  "PreTransferFiles: 3\nPreTransferDirs: 1\nPreTransferBytes: 4096\n"
                  "PreTransferExcluded: 2\n\n");
}

// A buffer too small for the fixed fields gives a negative result and a log line naming the
// message type. For NOTIFICATION, the header takes 29 of the 40 bytes, and "SessionId: " without
// its value would already fill the other 11.
TEST_F(MgmtPrepFile, TextThatDoesNotFit) {
    zvtest::LogCapture logs;
    EXPECT_LT(prep_notif_cmd(msg.get(), s, buf, 40), 0);
    EXPECT_TRUE(logs.contains("VREL management: can't format NOTIFICATION message"));
    EXPECT_LT(prep_done_cmd(ZV_MGMT_CMD_DONE, msg.get(), s, buf, 40), 0);
    EXPECT_TRUE(logs.contains("VREL management: can't format DONE message"));
    EXPECT_LT(prep_stats(ZV_MGMT_CMD_STATS, msg.get(), s, "/a", 1, 0, nullptr, 0, 0, 0, 0, nullptr,
                         0, nullptr, buf, 40),
              0);
    EXPECT_TRUE(logs.contains("VREL management: can't format STATS message"));
}

TEST(MgmtFileId, Text) {
    unsigned char id[20];
    for (int i = 0; i < 20; ++i)
        id[i] = (unsigned char)(0xa0 + i);
    char out[45];
    EXPECT_EQ(vrel_mgmt_file_id_text(out, sizeof(out), id), 44);
    EXPECT_STREQ(out, "b3b2b1b0-afaeadac-abaaa9a8-a7a6a5a4-a3a2a1a0");
    char small[9];
    // As with snprintf, the result is the full length, 40 hex digits and 4 dashes, even when the
    // text is cut. Nine bytes hold the first group of 8 digits and the terminator.
    EXPECT_EQ(vrel_mgmt_file_id_text(small, sizeof(small), id), 44);
    EXPECT_STREQ(small, "b3b2b1b0");
}

} // namespace
