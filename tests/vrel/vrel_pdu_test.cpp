/*
 * Checks the bytes of the control-channel PDUs and what their readers take from them. The builders
 * run on session records with fixed values and are compared with golden lists of entries; the
 * readers get those bytes back, or damaged and hand-made ones, and the tests look at the return
 * code, the record's fields and the captured log. One test runs the whole exchange over TCP with a
 * server in a child process. The memory hooks, the PDU hooks, the debug level and the SSH
 * variables are shared by the whole process, so a test that changes them puts them back.
 */
#include "vrel_pdu.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/vrel_tlv_table.h"
#include "support/zv_log_fixture.h"
#include "vrel_error.h"
#include "vrel_mem.h"
#include "vrel_opt_sess.h"
#include "vrel_session.h"
#include "vrel_srclist.h"
#include "zv_endian.h"
#include "zv_feed.h"
#include "zv_queue.h"
#include "zv_sockaddr.h"

using namespace zvtest::tlv;

namespace {

const char kUuid[] = "12345678-aaaa-bbbb-cccc-0123456789ab";
const char *const kSshVars[] = {"SSH_CLIENT", "SSH2_CLIENT", "SSH_CONNECTION", "SSH2_CONNECTION"};

// The port is given in host order and stored in network order. The whole record is zeroed first,
// so the bytes that an IPv4 address does not use have a known value when the record is copied,
// encoded or compared.
zv_sock_addr_t ipv4(const char *text, uint16_t port) {
    zv_sock_addr_t a;
    memset(&a, 0, sizeof(a));
    auto *in = reinterpret_cast<struct sockaddr_in *>(&a);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, text, &in->sin_addr);
    return a;
}

zv_sock_addr_t ipv6(const char *text, uint16_t port) {
    zv_sock_addr_t a;
    memset(&a, 0, sizeof(a));
    auto *in = reinterpret_cast<struct sockaddr_in6 *>(&a);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(port);
    inet_pton(AF_INET6, text, &in->sin6_addr);
    return a;
}

// An address that cannot be printed gives "?", so a comparison fails with readable text instead of
// reading a buffer that was not filled.
std::string ip_of(const zv_sock_addr_t &a) {
    char buf[64];
    return zv_sock_get_ipaddrstr(&a, buf, sizeof(buf)) == 0 ? buf : "?";
}

/* The 16-byte wire form of an IPv4 socket address. */
Bytes sockaddr4(const char *ip, uint16_t port) {
    // Byte 0 holds the length 16, byte 1 the family 2, then come the port with its high byte first
    // and the four address bytes from offset 4; the last eight bytes stay zero. Port 40000 is
    // 0x9C40, so bytes 2 and 3 are 0x9C and 0x40. The form is written out by hand so that the
    // goldens do not depend on the encoder under test.
    Bytes b(16, 0);
    b[0] = 16;
    b[1] = 2;
    b[2] = static_cast<uint8_t>(port >> 8);
    b[3] = static_cast<uint8_t>(port);
    inet_pton(AF_INET, ip, b.data() + 4);
    return b;
}

// The length counts these four bytes too and goes out high byte first: a total of 300 is 0x012C
// and gives 0x01, 0x2C. It has 16 bits, so a total above 65,535 would be cut.
Bytes header(uint8_t type, size_t total) {
    return {type, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
}

/* A PDU of |type| holding |entries|. */
Bytes pdu(uint8_t type, const std::vector<E> &entries) {
    // The body is encoded first because the header has to carry its size plus the four header
    // bytes.
    Bytes body = wire(entries);
    return cat(header(type, body.size() + 4), body);
}

/* A session record with its defaults and a definition. */
struct Sess {
    // vrel_session_role_init gets nothing but the record, so the definition, the direction and the
    // server flag have to be in place before it. A server that learns its direction from a request
    // starts with VREL_DIR_NONE and needs the call again after parsing.
    Sess(bool server, uint8_t direction) {
        s = vrel_session_create(0);
        s->def = vrel_session_def_create();
        s->def->direction = direction;
        s->server = server ? 1 : 0;
        vrel_session_role_init(s);
    }
    // The record's own memory goes last, since the two calls before it still work on the record. A
    // feed that lives on a test's stack has to be detached before this runs.
    ~Sess() {
        vrel_session_release(s);
        vrel_session_fini(s);
        vrel_mem_free(s);
    }
    // The destructor frees s, so a copy would free the same record twice.
    Sess(const Sess &) = delete;
    Sess &operator=(const Sess &) = delete;
    // Copies the first len bytes of the record's control buffer. A builder's result of 0 or below
    // gives an empty vector rather than a range that ends before it starts. It shows the last PDU
    // only, as each build into ctl_buf writes over the one before.
    Bytes built(int len) const { return Bytes(s->ctl_buf, s->ctl_buf + (len > 0 ? len : 0)); }
    vrel_session_t *s;
};

/* Fixed values of a downloading client. */
void make_client(vrel_session_t *s) {
    // The three keys have different fill bytes and the two sequence numbers different digits, so a
    // golden shows at once if a builder swaps them: data_key travels as type 36 (0x11), hdr_key as
    // 35 (0x22) and mac_key as 40 (0x33). The strings are made with strdup because the record owns
    // them. The direction is left to the caller, and some tests use these values for an upload
    // too.
    vrel_session_def_t *d = s->def;
    s->head.uuid = strdup(kUuid);
    s->sess_id = 0x08;
    d->remoteuser = strdup("bob");
    s->rates.policy = VREL_POLICY_ADAPTIVE;
    s->rates.target_rate = 100000000;
    s->rates.priority = VREL_PRIORITY_NORMAL;
    s->security.cipher = VREL_CIPHER_AES128;
    s->security.key_len = 16;
    memset(s->security.data_key, 0x11, 16);
    memset(s->security.hdr_key, 0x22, 16);
    memset(s->security.mac_key, 0x33, 8);
    s->security.tx_seq = 0x01020304;
    s->security.rx_seq = 0x0A0B0C0D;
    s->security.hmac = 1;
    s->csum_mode = 0;
    strcpy(s->local_os, "Linux");
    strcpy(s->local_version, "3.6.1.130479");
    s->local_addr = ipv4("10.0.0.1", 40000);
    s->peer_addr = ipv4("10.0.0.2", 33001);
    strcpy(s->local_mac, "aa:bb:cc:dd:ee:ff");
}

/* Fixed values of a server that sends. */
void make_server(vrel_session_t *s) {
    // The addresses mirror those of make_client: what is local there is the peer here. The target
    // rate is half of the client's 100000000, and only the target rate is locked, so in the
    // response exactly one of the four lock entries is 1.
    s->head.uuid = strdup(kUuid);
    s->rates.policy = VREL_POLICY_ADAPTIVE;
    s->rates.target_rate = 50000000;
    s->rates.min_rate = 0;
    s->rates.priority = VREL_PRIORITY_NORMAL;
    s->rates.target_rate_lock = 1;
    s->security.cipher = VREL_CIPHER_AES128;
    s->security.key_len = 16;
    memset(s->security.data_key, 0x11, 16);
    s->security.hmac = 1;
    s->csum_mode = 0;
    s->peer_csum_mode = 0;
    strcpy(s->local_os, "Linux");
    strcpy(s->local_version, "3.6.1.130479");
    s->local_addr = ipv4("10.0.0.2", 33001);
    s->peer_addr = ipv4("10.0.0.1", 40000);
}

// A request carries this text in two successive entries of the same type, so the golden list names
// it twice.
const Bytes kMac = str("aa:bb:cc:dd:ee:ff");

/* Keeps the SSH variables of the environment out of a test and puts them back after it. */
class NoSshEnv {
public:
    // Each value is copied into saved_ before its variable is removed, as the pointer from getenv
    // need not stay valid after unsetenv.
    NoSshEnv() {
        for (const char *v : kSshVars) {
            const char *value = getenv(v);
            if (value != nullptr)
                saved_[v] = value;
            unsetenv(v);
        }
    }
    // All four names are removed first, so a variable that the test set but that was not there
    // before disappears; then the saved ones are set again. Restoring alone would leave the test's
    // own values behind.
    ~NoSshEnv() {
        for (const char *v : kSshVars)
            unsetenv(v);
        for (const auto &kv : saved_)
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
    }
    NoSshEnv(const NoSshEnv &) = delete;
    NoSshEnv &operator=(const NoSshEnv &) = delete;

private:
    std::map<std::string, std::string> saved_;
};

// GoogleTest makes a new fixture object for each test, so every test here starts without the SSH
// variables and the environment is back when it ends. Without this, a run inside an SSH session
// would give the request reader another peer address than the expected one.
class VrelPdu : public ::testing::Test {
protected:
    NoSshEnv env_;
};

} // namespace

// Pins the request byte for byte, including the order of its entries. An entry that is added,
// moved or given another width changes the wire form and has to be changed here on purpose.
TEST_F(VrelPdu, OpenSessionRequestGolden) {
    Sess c(false, VREL_DIR_RECV);
    make_client(c.s);
    uint16_t len = 0;
    int rc = build_open_session_req_msg(c.s, c.s->ctl_buf, &len, 1);
    std::vector<E> golden = {
        {VREL_SESS_PROTO_DATA, be32(0x20009)},
        {VREL_SESS_DGRAMSZ, be32(1492)},
        {VREL_SESS_DATA_OP, u8(2)},
        {VREL_SESS_UUID, str(kUuid)},
        {VREL_SESS_ID, u8(8)},
        {VREL_SESS_SIZE_SESS_ID, u8(1)},
        {VREL_SESS_LOGINUSER, str("bob")},
        {VREL_SESS_FILE_PAIR_LIST, u8(0)},
        {VREL_SESS_SAVE_BEFORE_OVERWRITE, u8(0)},
        {VREL_SESS_STDIOTAR_DEST, u8(0)},
        {VREL_SESS_CIPHER, u8(0)},
        {VREL_SESS_CSUM_OLD, u8(0)},
        {VREL_SESS_CSUM, u8(0)},
        {VREL_SESS_PRECALC, u8(0)},
        {VREL_SESS_RATE_POLICY, u8(1)},
        {VREL_SESS_TARGET_RATE, be64(100000000)},
        {VREL_SESS_PRIORITY, be32(2)},
        {VREL_SESS_CRYPTO_ALG, be32(0xA128)},
        {VREL_SESS_UDP_CIPHERS, u8(7)},
        {36, Bytes(16, 0x11)},
        {35, Bytes(16, 0x22)},
        {40, Bytes(8, 0x33)},
        {VREL_SESS_SEQ_C2S, be32(0x01020304)},
        {VREL_SESS_SEQ_S2C, be32(0x0A0B0C0D)},
        {VREL_SESS_HMAC_ALG, be32(1)},
        {VREL_SESS_OS, str("Linux")},
        {VREL_SESS_VERSION, str("3.6.1.130479")},
        {VREL_SESS_PROTO_OPEN_SESS, be32(0x20002)},
        {VREL_SESS_PROTO_UDP, be32(0x20000)},
        {VREL_SESS_IPV6, u8(0)},
        {50, sockaddr4("10.0.0.1", 40000)},
        {51, sockaddr4("10.0.0.2", 33001)},
        {VREL_SESS_PROTO_BWMEAS, be32(0x20000)},
        {VREL_SESS_PEER_MAC, kMac},
        {VREL_SESS_PEER_MAC, kMac},
        {VREL_SESS_UDP_PORT, be16(33001)},
        {VREL_SESS_PEER_BWMEAS_OP, u8(0)},
        {VREL_SESS_BWMEAS_OP, u8(0)},
        {VREL_SESS_PRESETBW, be64(0)},
        {VREL_SESS_OBS_LEN, be32(50)},
        {VREL_SESS_PROBE_SIZE, be32(0)},
        {VREL_SESS_PROBE_RATE, be32(100)},
        {VREL_SESS_PEER_UDP_TL, be32(3)},
        {VREL_SESS_VL_REMOTE_ENABLED, u8(0)},
        {VREL_SESS_VL_PROTO_VER, u8(1)},
        {VREL_SESS_VL_REMOTE_ID, be16(0)},
        {VREL_SESS_VL_REMOTE_CL, be64(0)},
        {VREL_SESS_TARGET_PREEXISTS, u8(0)},
        {VREL_SESS_SKIP_NEWER, be64(0)},
        {VREL_SESS_SKIP_OLDER, be64(0)},
        {VREL_SESS_MS_COUNT, be32(1)},
        {VREL_SESS_MS_INDEX, be32(0)},
        {VREL_SESS_MS_THRESHOLD, be64(UINT64_MAX)},
        {VREL_SESS_XOPT_FLAGS, be32(0x10)},
        {VREL_SESS_RETRY_TIMEOUT, be16(0)},
        {VREL_SESS_RESUME, u8(0)},
    };
    Bytes want = pdu(VREL_PDU_OPEN_SESSION, golden);
    EXPECT_EQ(static_cast<int>(want.size()), rc);
    EXPECT_EQ(want.size(), len);
    // The lists of types are compared before the bytes, so a missing or misplaced entry shows up
    // as a short list of numbers instead of one long byte difference. The check on len keeps the
    // subtraction from wrapping when the builder wrote nothing.
    EXPECT_EQ(types(golden), types(entries(c.s->ctl_buf + 4, len > 4 ? len - 4u : 0)));
    EXPECT_EQ(want, c.built(len));
}

// The response has its own list of entries. Unlike the request it carries the four lock flags, the
// minimum rate and an error code, which is present even when it is 0; of the keys it holds only
// type 36, and no sequence numbers.
TEST_F(VrelPdu, OpenSessionResponseGolden) {
    Sess sv(true, VREL_DIR_SEND);
    make_server(sv.s);
    uint16_t len = 0;
    int rc = build_open_session_rsp_msg(sv.s, sv.s->ctl_buf, &len);
    std::vector<E> golden = {
        {VREL_SESS_PROTO_DATA, be32(0x20009)},
        {VREL_SESS_DGRAMSZ, be32(1492)},
        {VREL_SESS_UUID, str(kUuid)},
        {VREL_SESS_CIPHER, u8(0)},
        {VREL_SESS_CSUM, u8(0)},
        {VREL_SESS_PRECALC, u8(0)},
        {VREL_SESS_RATE_POLICY, u8(1)},
        {VREL_SESS_TARGET_RATE, be64(50000000)},
        {VREL_SESS_MIN_RATE, be64(0)},
        {VREL_SESS_PRIORITY, be32(2)},
        {VREL_SESS_POLICY_LOCK, u8(0)},
        {VREL_SESS_PRIORITY_LOCK, u8(0)},
        {VREL_SESS_MIN_RATE_LOCK, u8(0)},
        {VREL_SESS_TARGET_RATE_LOCK, u8(1)},
        {VREL_SESS_CRYPTO_ALG, be32(0xA128)},
        {VREL_SESS_UDP_CIPHERS, u8(7)},
        {36, Bytes(16, 0x11)},
        {VREL_SESS_HMAC_ALG, be32(1)},
        {VREL_SESS_OS, str("Linux")},
        {VREL_SESS_VERSION, str("3.6.1.130479")},
        {VREL_SESS_ERRCODE, be32(0)},
        {VREL_SESS_PROTO_OPEN_SESS, be32(0x20002)},
        {VREL_SESS_PROTO_UDP, be32(0x20000)},
        {VREL_SESS_IPV6, u8(0)},
        {50, sockaddr4("10.0.0.2", 33001)},
        {51, sockaddr4("10.0.0.1", 40000)},
        {VREL_SESS_PROTO_BWMEAS, be32(0x20000)},
        {VREL_SESS_PEER_UDP_TL, be32(3)},
        {VREL_SESS_VL_REMOTE_ENABLED, u8(0)},
        {VREL_SESS_VL_PROTO_VER, u8(1)},
        {VREL_SESS_VL_REMOTE_ID, be16(0)},
        {VREL_SESS_VL_REMOTE_CL, be64(0)},
        {VREL_SESS_VL_REMOTE_QMAX, be32(0)},
        {VREL_SESS_VL_REMOTE_QMIN, be32(0)},
        {VREL_SESS_VL_REMOTE_K_INNER, be32(0)},
        {VREL_SESS_VL_REMOTE_K_OUTER, be32(0)},
        {VREL_SESS_TARGET_MUST_BE_DIR, u8(0)},
        {VREL_SESS_MS_THRESHOLD, be64(UINT64_MAX)},
        {VREL_SESS_XOPT_FLAGS, be32(0x80000890)},
        {VREL_SESS_RESUME, u8(0)},
    };
    Bytes want = pdu(VREL_PDU_OPEN_SESSION, golden);
    EXPECT_EQ(static_cast<int>(want.size()), rc);
    EXPECT_EQ(types(golden), types(entries(sv.s->ctl_buf + 4, len > 4 ? len - 4u : 0)));
    EXPECT_EQ(want, sv.built(len));

    /* A refusing server carries its code and text. */
    sv.s->sender_result.errcode = 73;
    // Code and text are put into sender_result because this server sends; the session's own error
    // record stays untouched. The same buffer is built again, so the entries have to be read anew
    // with the new length.
    strcpy(sv.s->sender_result.errtext, "Authorization refused: undefined token");
    ASSERT_GT(build_open_session_rsp_msg(sv.s, sv.s->ctl_buf, &len), 0);
    std::vector<E> got = entries(sv.s->ctl_buf + 4, len - 4u);
    auto at = std::find_if(got.begin(), got.end(),
                           [](const E &e) { return e.type == VREL_SESS_ERRCODE; });
    // Stops here when the code is missing, because the lines below read through the iterator and
    // also look at the entry after it. The text, type 81, has to follow the code directly.
    ASSERT_NE(got.end(), at);
    EXPECT_EQ(be32(73), at->v);
    EXPECT_EQ(81, (at + 1)->type);
    EXPECT_EQ(str("Authorization refused: undefined token"), (at + 1)->v);
}

// Compares three PDUs with literal bytes instead of the table helpers, so an error shared by those
// helpers and the builders would still be seen here.
TEST_F(VrelPdu, AddPathCloseAndStopGolden) {
    zvtest::TempDir dir;
    dir.write("list", "/a\n/b\n");
    Sess c(false, VREL_DIR_SEND);
    // The builder reads the paths from this stream, one per line, and the stream keeps its
    // position between calls. That is why the second build below finds nothing left and returns 0.
    c.s->def->srclist_stream = fopen(dir.join("list").c_str(), "r");
    c.s->subchunk_token = static_cast<char *>(calloc(1, VREL_SUBCHUNK_TOKEN_SIZE));
    strcpy(c.s->subchunk_token, "tok-piece");
    uint16_t len = 0;
    ASSERT_EQ(31, build_addpath_session_req_msg(c.s, c.s->ctl_buf, &len));
    // The header takes 4 bytes and each path 5: type, length, two characters and a zero byte, the
    // length counting all five. The end-of-list entry takes 3. The token's type does not fit below
    // 128, so its header takes four bytes, 80 a2 00 0e, where 14 is those four plus the ten of
    // "tok-piece" with its zero byte. Together 4 + 5 + 5 + 3 + 14 = 31, or 0x1f.
    const Bytes addpath = {0x05, 0x00, 0x00, 0x1f, 0x42, 0x05, '/',  'a',  0x00, 0x42, 0x05,
                           '/',  'b',  0x00, 0x73, 0x03, 0x01, 0x80, 0xa2, 0x00, 0x0e, 't',
                           'o',  'k',  '-',  'p',  'i',  'e',  'c',  'e',  0x00};
    EXPECT_EQ(addpath, c.built(len));
    /* The list is used up: nothing more to send. */
    EXPECT_EQ(0, build_addpath_session_req_msg(c.s, c.s->ctl_buf, &len));

    Sess r(false, VREL_DIR_RECV);
    r.s->error.code = 52;
    strcpy(r.s->error.message, "No space left on disk");
    r.s->rtt.rto = 250;
    r.s->stats.blocks_total = 1000;
    r.s->stats.ctl_sent = 11;
    r.s->stats.ctl_rcvd = 12;
    r.s->stats.rexreq_sent = 13;
    r.s->stats.rexreq_rcvd = 14;
    r.s->stats.xfer_bytes = 7;
    r.s->stats.file_bytes = 8;
    r.s->stats.elapsed_usec = 9;
    ASSERT_EQ(126, build_close_session_msg(r.s, r.s->ctl_buf, &len));
    // The total of 126 is 4 for the header, 6 for the code (0x34 is 52), 24 for the text, 6 each
    // for types 0x52 and 0x53, and eight 64-bit counters of 10 bytes. The text's length byte 0x18
    // is its 21 characters, the zero byte and the two header bytes.
    Bytes close = {0x03, 0x00, 0x00, 0x7e, 0x50, 0x06, 0x00, 0x00, 0x00, 0x34, 0x51, 0x18};
    for (char ch : std::string("No space left on disk"))
        close.push_back(static_cast<uint8_t>(ch));
    close.push_back(0);
    close = cat(close, {0x52, 0x06, 0x00, 0x00, 0x00, 0xfa, 0x53, 0x06, 0x00, 0x00, 0x00, 0x00});
    // Type 0x55 holds the 1000 blocks; the other four get 11 to 14, the values set above in the
    // same order, as 0x56 gives 1 + 10 and 0x59 gives 4 + 10. Different numbers show it when two
    // counters are swapped.
    for (uint8_t type = 0x55; type <= 0x59; type++)
        close = cat(close, cat({type, 0x0a}, be64(type == 0x55 ? 1000 : type - 0x55 + 10)));
    /* Types below 128 keep the short header even here. */
    for (uint8_t type = 0x70; type <= 0x72; type++)
        close = cat(close, cat({type, 0x0a}, be64(type - 0x70 + 7)));
    EXPECT_EQ(close, r.built(len));
    // Building the close also fills the record's own result, here receiver_result because this
    // side receives. The code and text that went out can therefore be read back from the record
    // afterwards.
    EXPECT_EQ(52, r.s->receiver_result.errcode);
    EXPECT_STREQ("No space left on disk", r.s->receiver_result.errtext);

    Sess p(false, VREL_DIR_SEND);
    p.s->pmtu = 1492;
    p.s->brtt = 12;
    uint32_t stop_len = 0;
    // The buffer is filled with 0xEE first, so the zeros between the RTT and the last word prove
    // that the builder writes these bytes itself and does not let old buffer contents out. 0x05d4
    // is the path MTU 1492, 0x0c the RTT 12, and the operation 1 stands in the last four bytes.
    memset(p.s->ctl_buf, 0xEE, 64);
    ASSERT_EQ(32, build_udp_sessini_stop_msg(p.s, p.s->ctl_buf, &stop_len));
    EXPECT_EQ(32u, stop_len);
    const Bytes stop = {0x04, 0x00, 0x00, 0x20, 0x00, 0x00, 0x05, 0xd4, 0x00, 0x00, 0x00,
                        0x0c, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                        0,    0,    0,    0,    0,    0,    0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(stop, p.built(32));
}

TEST_F(VrelPdu, CloseTextFromTheSystemWhenTheRecordHasNone) {
    Sess x(false, VREL_DIR_SEND);
    x.s->error.code = 60;
    // The builder takes the text from errno when the record has a code but no message. errno is
    // set right before the call because library calls in between could change it.
    errno = ENOSPC;
    uint16_t len = 0;
    ASSERT_GT(build_close_session_msg(x.s, x.s->ctl_buf, &len), 0);
    EXPECT_STREQ(strerror(ENOSPC), x.s->sender_result.errtext);
    /* Without an error no text travels. */
    vrel_error(&x.s->error, 0, nullptr);
    ASSERT_GT(build_close_session_msg(x.s, x.s->ctl_buf, &len), 0);
    EXPECT_EQ(0u, x.s->sender_result.errtext_len);
    std::vector<E> got = entries(x.s->ctl_buf + 4, len - 4u);
    // Without an error the code entry is still sent, but entry 81 is left out, so type 82 moves up
    // to the second place.
    EXPECT_EQ(82, got[1].type);
}

TEST_F(VrelPdu, ReadersCheckTheLengthFirst) {
    zvtest::LogCapture logs;
    // One well-formed request serves all four readers; only its type byte is changed. Its uuid
    // entry would show up in the record if a request or response reader applied the list before
    // checking the length.
    Sess donor(false, VREL_DIR_RECV);
    make_client(donor.s);
    uint16_t len = 0;
    ASSERT_GT(build_open_session_req_msg(donor.s, donor.s->ctl_buf, &len, 1), 0);
    const Bytes good = donor.built(len);

    using parser = int (*)(vrel_session_t *, const uint8_t *, uint32_t);
    struct Reader {
        const char *name;
        parser parse;
        // PDU type put into byte 0, so that the length is the only thing wrong with the damaged
        // messages.
        uint8_t type;
        bool server;
        // Beginning of the log line that names this reader; for the oversized message it is looked
        // up together with the length.
        const char *line;
    };
    const Reader readers[] = {
        {"request", parse_open_session_req_msg, 2, true,
         "Parse open session request: incorrect length"},
        {"response", parse_open_session_rsp_msg, 2, false,
         "Parse open session response: incorrect length"},
        {"addpath", parse_addpath_session_msg, 5, true, "Parse addpath session: incorrect length"},
        {"close", parse_close_session_msg, 3, false, "Parse close session: incorrect length"},
    };
    struct Damage {
        const char *what;
        int delta_field; /* added to the length field */
        int delta_bytes; /* added to the bytes handed over */
    };
    const Damage damages[] = {
        {"field one more", 1, 0}, {"field one less", -1, 0}, {"bytes one less", 0, -1}};
    for (const Reader &rd : readers) {
        for (const Damage &d : damages) {
            Sess x(rd.server, VREL_DIR_SEND);
            // Each round works on a fresh copy and a fresh session, so one kind of damage cannot
            // hide or cause the result of the next. The reader compares the length field with the
            // number of bytes handed over, and a difference of one in either direction is refused.
            Bytes b = good;
            b[0] = rd.type;
            uint16_t field = static_cast<uint16_t>(b.size() + d.delta_field);
            b[2] = static_cast<uint8_t>(field >> 8);
            b[3] = static_cast<uint8_t>(field);
            logs.clear();
            EXPECT_EQ(-1, rd.parse(x.s, b.data(), static_cast<uint32_t>(b.size() + d.delta_bytes)))
                << rd.name << ": " << d.what;
            EXPECT_TRUE(logs.contains(rd.line)) << rd.name << ": " << d.what;
            /* Nothing of the list was applied. */
            EXPECT_EQ(nullptr, x.s->head.uuid) << rd.name << ": " << d.what;
        }
        Sess x(rd.server, VREL_DIR_SEND);
        EXPECT_EQ(-1, rd.parse(x.s, good.data(), 3)) << rd.name;
        EXPECT_EQ(-1, rd.parse(x.s, nullptr, 0)) << rd.name;
        /* Over the readers' limit, even when the field agrees. */
        Bytes big(65532, 0);
        big[0] = rd.type;
        big[2] = 0xFF;
        big[3] = 0xFC;
        logs.clear();
        EXPECT_EQ(-1, rd.parse(x.s, big.data(), static_cast<uint32_t>(big.size()))) << rd.name;
        EXPECT_TRUE(logs.contains(std::string(rd.line) + " 65532")) << rd.name;
        /* Another PDU type. */
        Bytes other = good;
        // Any type but the reader's own will do: the close reader, type 3, gets 2 and the others
        // get 3. Length and contents stay right, so the type alone decides.
        other[0] = rd.type == 3 ? 2 : 3;
        EXPECT_EQ(-1, rd.parse(x.s, other.data(), static_cast<uint32_t>(other.size()))) << rd.name;
    }
    /* The largest PDU a reader takes. */
    Sess x(true, VREL_DIR_RECV);
    // 0xFFFB is 65531, which leaves 65,527 zero bytes after the header. The close reader takes
    // them without an error, so the size itself is not refused.
    Bytes max(65531, 0);
    max[0] = 3;
    max[2] = 0xFF;
    max[3] = 0xFB;
    EXPECT_EQ(0, parse_close_session_msg(x.s, max.data(), static_cast<uint32_t>(max.size())));
}

TEST_F(VrelPdu, TheEndOfUdpSetUp) {
    // One row for each check of the set-up message. Success is 1 here and not 0 as with the other
    // readers, and a refused message leaves the path MTU and the RTT at 0.
    struct Case {
        const char *what;
        size_t size;
        uint8_t type;
        uint16_t field;
        uint32_t op;
        int result;
        const char *line;
    };
    const Case cases[] = {
        {"valid", 32, 4, 32, 1, 1, "Measured pMTU: 1492 Bytes, start_brtt: 12 ms"},
        {"operation 2", 32, 4, 32, 2, -1, "error in parsing sess_stop msg: invalid operation"},
        {"type 3", 32, 3, 32, 1, -1, "expected STOP message, actual type 3"},
        {"short", 31, 4, 32, 1, -1, "error in parsing sess_stop msg: incorrect length 31"},
        {"field", 32, 4, 33, 1, -1, "error in parsing sess_stop msg: incorrect length 32"},
    };
    for (const Case &c : cases) {
        zvtest::LogCapture logs;
        Sess x(false, VREL_DIR_RECV);
        // The second byte is 0x99 in every row, the valid one included, which shows that the
        // reader does not look at it.
        Bytes b = {c.type,
                   0x99,
                   static_cast<uint8_t>(c.field >> 8),
                   static_cast<uint8_t>(c.field),
                   0,
                   0,
                   0x05,
                   0xd4,
                   0,
                   0,
                   0,
                   12};
        // The message is first brought to its full 32 bytes so that the operation can be written
        // at index 31, and only then cut to the row's size. For the row of 31 bytes the cut takes
        // away just that last byte; cutting first would make the write run past the end.
        b.resize(32, 0);
        b[31] = static_cast<uint8_t>(c.op);
        b.resize(c.size);
        EXPECT_EQ(c.result,
                  parse_udp_sessini_stop_msg(x.s, b.data(), static_cast<uint32_t>(b.size())))
            << c.what;
        EXPECT_TRUE(logs.contains(c.line)) << c.what;
        EXPECT_EQ(c.result == 1 ? 1492u : 0u, x.s->pmtu) << c.what;
        EXPECT_EQ(c.result == 1 ? 12u : 0u, x.s->brtt) << c.what;
    }
}

/* The path MTU is 0 or a size of the probing table, the base RTT at most 20 s. */
TEST_F(VrelPdu, UdpSetupStopHoldsItsValuesToTheirBounds) {
    struct Case {
        uint32_t pmtu, brtt;
        bool taken;
    } const cases[] = {
        {1492, VREL_SETUP_BRTT_MAX_MS, true},
        {1492, VREL_SETUP_BRTT_MAX_MS + 1, false},
        {1492, 0, true},
        {1492, UINT32_MAX, false},
        {1006, 1, true},
        {508, 1, true},
        {296, 1, true},
        {0, 1, true}, /* none found: the datagram size falls back */
        {1493, 1, false},
        {1491, 1, false},
        {295, 1, false},
        {9000, 1, false},
        {UINT32_MAX, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.pmtu) + " B, " + std::to_string(c.brtt) + " ms");
        zvtest::LogCapture logs;
        Sess x(false, VREL_DIR_RECV);
        // 77 and 78 differ from what the rows carry, so after a refusal it can be seen that
        // neither field was written, not even the one whose own value was good. In the row 1492
        // with an RTT of UINT32_MAX the path MTU has to stay 77.
        x.s->pmtu = 77;
        x.s->brtt = 78;
        Bytes b(32, 0);
        b[0] = VREL_PDU_UDP_SETUP_STOP;
        b[3] = 32;
        zv_put_be32(b.data() + 4, c.pmtu);
        zv_put_be32(b.data() + 8, c.brtt);
        b[31] = VREL_UDP_SETUP_OP_PROBE;
        EXPECT_EQ(c.taken ? 1 : -1, parse_udp_sessini_stop_msg(x.s, b.data(), 32));
        EXPECT_EQ(c.taken ? c.pmtu : 77u, x.s->pmtu);
        EXPECT_EQ(c.taken ? c.brtt : 78u, x.s->brtt);
        EXPECT_EQ(!c.taken, logs.contains("out of bound - possible malicious attack"));
    }
}

// An entry list that does not fit makes a builder return -1 as a whole: no cut-off PDU and no new
// length.
TEST_F(VrelPdu, BuildersThatCannotBuild) {
    zvtest::LogCapture logs;
    Sess c(false, VREL_DIR_RECV);
    make_client(c.s);
    c.s->def->token = strdup(std::string(40000, 't').c_str());
    // A value no build would give, to show that a failed build leaves the caller's length alone.
    // The first byte of the buffer stays 0 as well, so no header was written either.
    uint16_t len = 7;
    EXPECT_EQ(-1, build_open_session_req_msg(c.s, c.s->ctl_buf, &len, 0));
    EXPECT_EQ(7, len);
    EXPECT_EQ(0, c.s->ctl_buf[0]);
    EXPECT_TRUE(logs.contains("ERR Session TLV overflow"));
    Sess sv(true, VREL_DIR_SEND);
    make_server(sv.s);
    sv.s->def->ax_id = strdup(std::string(40000, 'a').c_str()); /* not sent by a server */
    EXPECT_GT(build_open_session_rsp_msg(sv.s, sv.s->ctl_buf, &len), 0);
    // Now the oversized text is one that the response does carry. The very same size in ax_id did
    // no harm, as the size counts only for entries that are sent. The old uuid came from strdup
    // and is freed before the pointer is replaced.
    free(sv.s->head.uuid);
    sv.s->head.uuid = strdup(std::string(40000, 'u').c_str());
    EXPECT_EQ(-1, build_open_session_rsp_msg(sv.s, sv.s->ctl_buf, &len));
}

TEST_F(VrelPdu, PeerLogLines) {
    zvtest::LogCapture logs;
    // The peer lines are written at debug level 2. The level belongs to the process and not to the
    // session, so it goes back to 0 below, which also sets up the check that log_peers then stays
    // silent.
    zv_dbg_set_all(2);
    Sess c(false, VREL_DIR_RECV);
    make_client(c.s);
    uint16_t len = 0;
    ASSERT_GT(build_open_session_req_msg(c.s, c.s->ctl_buf, &len, 0), 0);
    // With the peer address cleared, the second build logs the other form of the line, with
    // "fake", an unknown peer and port 0. Both builds succeed; only the log differs.
    memset(&c.s->peer_addr, 0, sizeof(c.s->peer_addr));
    ASSERT_GT(build_open_session_req_msg(c.s, c.s->ctl_buf, &len, 0), 0);
    zv_dbg_set_all(0);
    log_peers(c.s, "quiet below level 2");
    EXPECT_TRUE(logs.contains(
        "Build OpenSessionReq: id=8 local ip=10.0.0.1 port=40000 , peer ip=10.0.0.2 port=33001"));
    EXPECT_TRUE(logs.contains(
        "Build fake OpenSessionReq: id=8 local ip=10.0.0.1 port=40000 , peer ip=unknown port=0"));
    EXPECT_FALSE(logs.contains("quiet below level 2"));
}

// Feeds each side's builder into the other side's reader, without a connection between them. The
// server starts without a direction and has to learn everything from the request; then its answer
// changes the client's record.
TEST_F(VrelPdu, ClientAndServerUnderstandEachOther) {
    zvtest::LogCapture logs;
    Sess c(false, VREL_DIR_RECV);
    make_client(c.s);
    c.s->head.ds_flag = 1;
    c.s->def->dest = strdup("/dst");
    vrel_pathchunk_append(&c.s->def->chunks[0], vrel_mem_strdup("/a"));
    vrel_pathchunk_append(&c.s->def->chunks[0], vrel_mem_strdup("/b"));
    uint16_t len = 0;
    ASSERT_GT(build_open_session_req_msg(c.s, c.s->ctl_buf, &len, 1), 0);

    Sess sv(true, VREL_DIR_NONE);
    ASSERT_EQ(0, zv_build_server_sourcelist(sv.s->def));
    ASSERT_EQ(0, parse_open_session_req_msg(sv.s, c.s->ctl_buf, len));
    // The constructor made this call while the direction was still unknown. The request has now
    // set it to the opposite of the client's, receiving there and sending here, so the role has to
    // be set up again.
    vrel_session_role_init(sv.s);
    EXPECT_EQ(VREL_DIR_SEND, sv.s->def->direction);
    EXPECT_STREQ(kUuid, sv.s->head.uuid);
    EXPECT_EQ(0x20009u, sv.s->peer_ver_data);
    EXPECT_EQ(VREL_PATHCHUNK_READY, sv.s->def->chunks[0].state);
    EXPECT_EQ(2u, sv.s->def->chunks[0].count);
    EXPECT_STREQ("/dst", sv.s->def->dest);
    /* No connection and no SSH variable: the client's own view of its address stays. */
    EXPECT_EQ("10.0.0.1", ip_of(sv.s->peer_addr));
    EXPECT_EQ(40000, sv.s->peer_port);
    EXPECT_EQ("10.0.0.2", ip_of(sv.s->local_addr));
    EXPECT_EQ(33001, sv.s->local_port);
    EXPECT_EQ(16u, sv.s->peer_addr_len);
    EXPECT_TRUE(logs.contains("Unable to read SSH client address. Possible SSHD incompatibility"));

    // Half the rate the request asked for, and a port other than the 33001 the client aimed at. If
    // the client kept its own values, the checks below would still see 100000000 and 33001.
    sv.s->rates.target_rate = 50000000;
    sv.s->rates.min_rate = 0;
    sv.s->local_addr = ipv4("10.0.0.2", 33555);
    sv.s->peer_addr = ipv4("192.0.2.9", 40000);
    ASSERT_GT(build_open_session_rsp_msg(sv.s, sv.s->ctl_buf, &len), 0);
    ASSERT_EQ(0, parse_open_session_rsp_msg(c.s, sv.s->ctl_buf, len));
    EXPECT_EQ(50000000u, c.s->rates.target_rate);
    EXPECT_EQ(33555, c.s->peer_port);
    EXPECT_EQ(33555, ntohs(zv_sock_get_port(&c.s->peer_addr)));
    EXPECT_EQ("10.0.0.2", ip_of(c.s->peer_addr));
    /* This side's address as the server sees it; the port stays. */
    EXPECT_EQ("192.0.2.9", ip_of(c.s->local_addr));
    EXPECT_EQ(40000, ntohs(zv_sock_get_port(&c.s->local_addr)));
}

// Each row is one response held against what the client had asked for. Options that the server
// must confirm end the session with -1 when the confirmation is missing; rates and policy may
// differ and are only logged.
TEST_F(VrelPdu, ResponseChecks) {
    struct Case {
        const char *what;
        uint8_t direction;
        // def_cipher is the cipher as the definition asks for it, cipher the one set in the
        // session's security record. Without a cipher mask in the response AES-128 passes and
        // AES-192 does not; with the mask 7 AES-256 passes.
        uint8_t def_cipher;
        int32_t cipher;
        std::vector<E> extra; /* entries of the response */
        uint8_t del_before;
        uint8_t del_after;
        uint8_t rm_empty;
        int32_t chunked;
        int result;
        // A null line means that the row makes no statement about the log, not that nothing is
        // logged.
        const char *line;
    };
    // An option counts as confirmed only by its own entry: in the delete-after row the server
    // echoes delete-before, and the session still fails. For chunked paths the bit 0x800 of the
    // option word decides, as 0x10 fails and 0x810 passes. Removing empty source directories needs
    // a confirmation on a download but not on an upload.
    const Case cases[] = {
        {"aes-192 without a cipher mask",
         2,
         2,
         VREL_CIPHER_AES192,
         {},
         0,
         0,
         0,
         0,
         -1,
         "Error: Peer does not understand the encryption cipher (aes-192).  cannot continue"},
        {"aes-128 without a cipher mask", 2, 1, VREL_CIPHER_AES128, {}, 0, 0, 0, 0, 0, nullptr},
        {"aes-256 in the mask",
         2,
         3,
         VREL_CIPHER_AES256,
         {{VREL_SESS_UDP_CIPHERS, u8(7)}},
         0,
         0,
         0,
         0,
         0,
         nullptr},
        {"delete-before not echoed",
         1,
         0,
         VREL_CIPHER_AES128,
         {},
         1,
         0,
         0,
         0,
         -1,
         "Server does not support delete-before-transfer: cannot continue"},
        {"delete-before echoed",
         1,
         0,
         VREL_CIPHER_AES128,
         {{VREL_SESS_DELETE_BEFORE, u8(1)}},
         1,
         0,
         0,
         0,
         0,
         nullptr},
        {"delete-after not echoed",
         1,
         0,
         VREL_CIPHER_AES128,
         {{VREL_SESS_DELETE_BEFORE, u8(1)}},
         0,
         1,
         0,
         0,
         -1,
         "Server does not support delete-after-transfer: cannot continue"},
        {"remove-empty on a download",
         2,
         0,
         VREL_CIPHER_AES128,
         {},
         0,
         0,
         1,
         0,
         -1,
         "Server does not support remove-empty-source-dir: cannot continue"},
        {"remove-empty on an upload", 1, 0, VREL_CIPHER_AES128, {}, 0, 0, 1, 0, 0, nullptr},
        {"chunked paths",
         1,
         0,
         VREL_CIPHER_AES128,
         {{VREL_SESS_XOPT_FLAGS, be32(0x10)}},
         0,
         0,
         0,
         1,
         -1,
         "Server does not support chunked file paths: cannot continue"},
        {"chunked paths echoed",
         1,
         0,
         VREL_CIPHER_AES128,
         {{VREL_SESS_XOPT_FLAGS, be32(0x810)}},
         0,
         0,
         0,
         1,
         0,
         nullptr},
        {"policy and aggressiveness",
         1,
         0,
         VREL_CIPHER_AES128,
         {{VREL_SESS_RATE_POLICY, u8(1)},
          {VREL_SESS_PRIORITY, be32(2)},
          {VREL_SESS_AGGRESSIVENESS, be32(500)}},
         0,
         0,
         0,
         0,
         0,
         "Negotiated transfer policy fair, original policy high, consult remote rate policy "
         "settings"},
    };
    for (const Case &c : cases) {
        zvtest::LogCapture logs;
        Sess x(false, c.direction);
        x.s->def->cipher = c.def_cipher;
        x.s->security.cipher = c.cipher;
        x.s->def->delete_before = c.del_before;
        x.s->def->delete_after = c.del_after;
        x.s->def->remove_empty_src_dir = c.rm_empty;
        x.s->def->chunked = c.chunked;
        x.s->rates.policy = VREL_POLICY_ADAPTIVE;
        x.s->rates.priority = VREL_PRIORITY_HIGH;
        x.s->rates.aggressiveness = 1000;
        Bytes b = pdu(2, c.extra);
        EXPECT_EQ(c.result,
                  parse_open_session_rsp_msg(x.s, b.data(), static_cast<uint32_t>(b.size())))
            << c.what;
        if (c.line != nullptr) {
            EXPECT_TRUE(logs.contains(c.line)) << c.what;
        }
    }
    zvtest::LogCapture logs;
    Sess x(false, VREL_DIR_SEND);
    x.s->rates.aggressiveness = 1000;
    // Only the aggressiveness comes back, so the log speaks of it instead of the policy as in the
    // last row of the table. The value is in thousandths: 500 is shown as 0.50 and the 1000 set
    // before as 1.00.
    Bytes b = pdu(2, {{VREL_SESS_AGGRESSIVENESS, be32(500)}});
    ASSERT_EQ(0, parse_open_session_rsp_msg(x.s, b.data(), static_cast<uint32_t>(b.size())));
    EXPECT_TRUE(logs.contains("Negotiated aggressiveness 0.50, original aggressiveness 1.00"));
}

namespace {

/* A connected TCP pair on the loopback address of |family|; false when there is none. */
bool tcp_pair(int family, int *client, int *server) {
    // Works in one thread because the system completes a connection to a listening socket by
    // itself: connect returns before accept is called. Port 0 lets the system choose, and
    // getsockname writes the chosen port back into the address that connect then uses. On success
    // both descriptors belong to the caller; on failure the two outputs are not written.
    int lfd = socket(family, SOCK_STREAM, 0);
    if (lfd < 0)
        return false;
    zv_sock_addr_t a = family == AF_INET ? ipv4("127.0.0.1", 0) : ipv6("::1", 0);
    socklen_t alen = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    bool ok = bind(lfd, reinterpret_cast<sockaddr *>(&a), alen) == 0 && listen(lfd, 1) == 0 &&
              getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &alen) == 0;
    int c = ok ? socket(family, SOCK_STREAM, 0) : -1;
    ok = ok && c >= 0 && connect(c, reinterpret_cast<sockaddr *>(&a), alen) == 0;
    int s = ok ? accept(lfd, nullptr, nullptr) : -1;
    close(lfd);
    // Also reached when accept alone fails, so the client socket is closed whenever it was opened.
    // The listening socket is already closed at this point in either case.
    if (!ok || s < 0) {
        if (c >= 0)
            close(c);
        return false;
    }
    *client = c;
    *server = s;
    return true;
}

/* The wire form of an address as TLV 118 carries it (128 bytes). */
Bytes sockaddr_value(const zv_sock_addr_t &a) {
    uint8_t v[VREL_SESS_SOCKADDR6_LEN];
    uint32_t n = vrel_sess_sockaddr_encode(&a, v);
    return Bytes(v, v + n);
}

} // namespace

// Decides where the server sends its datagrams. The address of a TCP connection wins over the one
// the client announces; over a connection without an IP address the SSH variables are asked; only
// when there is neither does the announced address stay. A forwarded-for entry changes nothing in
// any of these rows.
TEST_F(VrelPdu, TheServersPeerIsTheConnectionsPeer) {
    enum Feed { none, unix_pair, tcp4, tcp6 };
    struct Case {
        const char *what;
        Feed feed;
        std::map<std::string, std::string> env;
        uint32_t accept_opts;
        bool forwarded;
        bool ipv6_session;
        int result;
        std::string peer; /* the IP the datagrams go to */
        const char *line;
    };
    const Case cases[] = {
        {"no connection, no SSH",
         none,
         {},
         0,
         false,
         false,
         0,
         "10.9.9.9",
         "Unable to read SSH client address. Possible SSHD incompatibility"},
        {"TCP connection",
         tcp4,
         {},
         0,
         false,
         false,
         0,
         "127.0.0.1",
         "Client announced address 10.9.9.9 differs from its control connection's 127.0.0.1; "
         "using 127.0.0.1"},
        {"TCP connection over a forwarded-for address",
         tcp4,
         {},
         0,
         true,
         false,
         0,
         "127.0.0.1",
         "Forwarded-for address 192.0.2.7 from the client is not used; peer stays 127.0.0.1"},
        {"forwarded-for without a connection",
         none,
         {},
         0,
         true,
         false,
         0,
         "10.9.9.9",
         "Forwarded-for address 192.0.2.7 from the client is not used"},
        {"SSH_CLIENT mapped",
         unix_pair,
         {{"SSH_CLIENT", "::ffff:10.1.2.3 51000 22"}},
         0,
         false,
         false,
         0,
         "10.1.2.3",
         nullptr},
        {"SSH_CONNECTION only",
         unix_pair,
         {{"SSH_CONNECTION", "10.1.2.4 51000 10.0.0.1 22"}},
         0,
         false,
         false,
         0,
         "10.1.2.4",
         nullptr},
        {"malformed SSH_CLIENT, then a good one",
         unix_pair,
         {{"SSH_CLIENT", "999.1.1.1 51000 22"}, {"SSH2_CLIENT", "10.1.2.5 51000 22"}},
         0,
         false,
         false,
         0,
         "10.1.2.5",
         "SSH_CLIENT holds no usable client address"},
        {"only malformed SSH variables",
         unix_pair,
         {{"SSH_CLIENT", "not-an-address 1 2"}},
         0,
         false,
         false,
         -1,
         "",
         "Unable to read SSH client address from the ssh environment"},
        {"SSH variables not read",
         unix_pair,
         {{"SSH_CLIENT", "10.1.2.3 51000 22"}},
         0x8,
         false,
         false,
         0,
         "10.9.9.9",
         nullptr},
        {"IPv6 session over an IPv4 connection",
         tcp4,
         {},
         0,
         false,
         true,
         0,
         "::ffff:127.0.0.1",
         nullptr},
        {"IPv6 session from SSH over IPv4",
         unix_pair,
         {{"SSH_CLIENT", "10.1.2.6 51000 22"}},
         0,
         false,
         true,
         0,
         "::ffff:10.1.2.6",
         nullptr},
        {"IPv6 SSH client with a scope",
         unix_pair,
         {{"SSH_CLIENT", "fe80::1%eth0 51000 22"}},
         0,
         false,
         true,
         0,
         "fe80::1",
         nullptr},
        {"IPv4 session over an IPv6 connection",
         tcp6,
         {},
         0,
         false,
         false,
         -1,
         "",
         "Control connection peer is IPv6 but the session asks for IPv4"},
    };
    for (const Case &c : cases) {
        zvtest::LogCapture logs;
        // The fixture has already cleared the variables, so this object has nothing to save; its
        // destructor removes what the row sets below. It runs at the end of each round, also on
        // continue, so no row sees the variables of the one before.
        NoSshEnv env;
        for (const auto &kv : c.env)
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        int fds[2] = {-1, -1};
        if (c.feed == unix_pair) {
            ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        }
        if ((c.feed == tcp4 || c.feed == tcp6) &&
            !tcp_pair(c.feed == tcp4 ? AF_INET : AF_INET6, &fds[0], &fds[1])) {
            // Only IPv6 may be missing on the machine; without an IPv4 loopback the test fails.
            // The descriptors are still -1 when tcp_pair fails, so there is nothing to close
            // before the next row.
            ASSERT_EQ(tcp6, c.feed) << "no IPv4 loopback";
            continue; /* no IPv6 loopback here */
        }

        Sess cl(false, VREL_DIR_SEND);
        make_client(cl.s);
        cl.s->ipv6 = c.ipv6_session ? 1 : 0;
        cl.s->local_addr = c.ipv6_session ? ipv6("2001:db8::9", 40000) : ipv4("10.9.9.9", 40000);
        cl.s->peer_addr = c.ipv6_session ? ipv6("2001:db8::2", 33001) : ipv4("10.0.0.2", 33001);
        uint16_t len = 0;
        ASSERT_GT(build_open_session_req_msg(cl.s, cl.s->ctl_buf, &len, 0), 0);
        Bytes req = cl.built(len);
        if (c.forwarded) {
            // The entry is put at the end of a finished request, so the length in bytes 2 and 3
            // has to be written again with the new size. With the old one the reader would refuse
            // the message for its length and not reach the address.
            req = cat(req, wire({{VREL_SESS_FORWARDED_FOR, sockaddr_value(ipv4("192.0.2.7", 9))}}));
            req[2] = static_cast<uint8_t>(req.size() >> 8);
            req[3] = static_cast<uint8_t>(req.size());
        }

        Sess sv(true, VREL_DIR_NONE);
        zv_feed_t feed;
        zv_feed_init_from_sockets(&feed, fds[1], fds[1]);
        // The feed is set up in every round but given to the session only when the row has a
        // connection. The session without one is what the rows marked none are about.
        if (c.feed != none)
            sv.s->feed = &feed;
        sv.s->accept_opts = c.accept_opts;
        EXPECT_EQ(c.result,
                  parse_open_session_req_msg(sv.s, req.data(), static_cast<uint32_t>(req.size())))
            << c.what;
        if (c.result == 0) {
            EXPECT_EQ(c.peer, ip_of(sv.s->peer_addr)) << c.what;
            // Only the IP comes from the connection or from SSH. The port stays the 40000 that the
            // client announced for its datagrams, not the 51000 of the SSH variables or the port
            // of the TCP connection.
            EXPECT_EQ(40000, sv.s->peer_port) << c.what;
            EXPECT_EQ(c.ipv6_session ? AF_INET6 : AF_INET, sv.s->peer_addr.ss_family) << c.what;
            // 16 and 28 are the sizes of the IPv4 and IPv6 socket address structures. A mapped
            // IPv4 address counts as IPv6 here, as the family follows the session and not the
            // connection.
            EXPECT_EQ(c.ipv6_session ? 28u : 16u, sv.s->peer_addr_len) << c.what;
        }
        EXPECT_FALSE(logs.contains("255.255.255.255")) << c.what;
        if (c.line != nullptr) {
            EXPECT_TRUE(logs.contains(c.line)) << c.what;
        }
        // The feed is declared after the session and so goes out of scope first. Without this line
        // the session's destructor would run with a pointer to an object that no longer exists.
        sv.s->feed = nullptr;
        zv_feed_fini(&feed);
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
}

namespace {

/* The add-path PDU of a chunk holding |paths|. */
Bytes addpath_pdu(const std::vector<std::string> &paths, uint8_t end) {
    // The end-of-list entry always comes last, after all paths. end is 1 for the last chunk of a
    // list and 0 when more will follow; without paths this gives a valid PDU with just that one
    // entry.
    std::vector<E> es;
    for (const std::string &p : paths)
        es.push_back({VREL_SESS_SOURCE, str(p)});
    es.push_back({VREL_SESS_LIST_END, u8(end)});
    return pdu(5, es);
}

std::vector<std::string> slot_paths(const vrel_pathchunk_t &slot) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < slot.count; i++)
        out.emplace_back(slot.paths[i]);
    return out;
}

/* An allocation hook that fails while armed. */
bool g_fail_alloc = false;
// Behaves like malloc until g_fail_alloc is set, so it can be installed first and made to fail for
// exactly one call.
void *failing_alloc(size_t n) {
    return g_fail_alloc ? nullptr : malloc(n);
}

} // namespace

TEST_F(VrelPdu, AddPathTakesQueuesOrRefuses) {
    Sess sv(true, VREL_DIR_RECV);
    ASSERT_EQ(0, zv_build_server_sourcelist(sv.s->def));
    // A reference to the slot and not a copy, so the checks below see its state after each later
    // message.
    vrel_pathchunk_t &slot = sv.s->def->chunks[0];
    Bytes first = addpath_pdu({"/a", "/b"}, 0);
    ASSERT_EQ(0,
              parse_addpath_session_msg(sv.s, first.data(), static_cast<uint32_t>(first.size())));
    EXPECT_EQ(VREL_PATHCHUNK_READY, slot.state);
    EXPECT_EQ((std::vector<std::string>{"/a", "/b"}), slot_paths(slot));

    /* The slot is in use: the next PDU waits in the queue, whole, and the slot stays. */
    zvtest::LogCapture logs;
    Bytes second = addpath_pdu({"/c"}, 1);
    ASSERT_EQ(1,
              parse_addpath_session_msg(sv.s, second.data(), static_cast<uint32_t>(second.size())));
    EXPECT_TRUE(logs.contains("Addpath session message called with non-empty buffer.  Queuing."));
    EXPECT_EQ((std::vector<std::string>{"/a", "/b"}), slot_paths(slot));
    // The waiting PDU says that the list ends, but list_end stays 0: a queued message is kept as
    // bytes, and its entries count only once it is taken from the queue and parsed.
    EXPECT_EQ(0, sv.s->def->list_end);
    ASSERT_EQ(1u, zv_concurrent_queue_size(sv.s->addpath_q));
    void *raw = nullptr;
    ASSERT_EQ(0, zv_concurrent_dequeue(sv.s->addpath_q, &raw));
    auto *item = static_cast<uint8_t *>(raw);
    uint16_t qlen = 0;
    // A queue item is a 16-bit length in host order with the whole PDU behind it, header included.
    // The length is copied out with memcpy because nothing promises its alignment. Whoever takes
    // the item out owns it and releases it with vrel_mem_free.
    memcpy(&qlen, item, sizeof(qlen));
    EXPECT_EQ(second, Bytes(item + 2, item + 2 + qlen));
    vrel_mem_free(item);

    /* At most VREL_ADDPATH_QUEUE_MAX wait; the next is refused with error 2. */
    for (uint32_t queued = 0; queued <= VREL_ADDPATH_QUEUE_MAX; queued++) {
        SCOPED_TRACE(queued);
        ASSERT_EQ(queued, zv_concurrent_queue_size(sv.s->addpath_q));
        int r =
            parse_addpath_session_msg(sv.s, second.data(), static_cast<uint32_t>(second.size()));
        EXPECT_EQ(queued < VREL_ADDPATH_QUEUE_MAX ? 1 : -1, r);
        EXPECT_EQ(queued < VREL_ADDPATH_QUEUE_MAX ? 0 : VREL_E_BAD_PROTOCOL, sv.s->error.code);
    }
    EXPECT_TRUE(logs.contains("AddPath queue holds 16 messages - possible malicious attack"));
    EXPECT_EQ((std::vector<std::string>{"/a", "/b"}), slot_paths(slot));
    while (zv_concurrent_queue_size(sv.s->addpath_q) > 0) {
        ASSERT_EQ(0, zv_concurrent_dequeue(sv.s->addpath_q, &raw));
        vrel_mem_free(raw);
    }
    // Cleared by hand so that the code checked next can come only from the failed allocation and
    // not from the refusal above.
    sv.s->error = vrel_error_t{};

    /* No memory for the copy: refused, never parsed into the slot in use. */
    vrel_mem_config(failing_alloc, realloc, free);
    g_fail_alloc = true;
    int rc = parse_addpath_session_msg(sv.s, second.data(), static_cast<uint32_t>(second.size()));
    // The hook is disarmed and the normal functions are put back before the checks.
    // vrel_mem_config takes no session, so its setting would otherwise stay in force for the rest
    // of this test and for the tests after it.
    g_fail_alloc = false;
    vrel_mem_config(malloc, realloc, free);
    EXPECT_EQ(-ENOMEM, rc);
    EXPECT_EQ(VREL_E_MEMORY, sv.s->error.code);
    EXPECT_TRUE(logs.contains("Failed to allocate tlv queue storage"));
    EXPECT_EQ((std::vector<std::string>{"/a", "/b"}), slot_paths(slot));
    EXPECT_EQ(0, sv.s->def->list_end);
    EXPECT_EQ(0u, zv_concurrent_queue_size(sv.s->addpath_q));

    /* A queue that takes nothing more refuses the same way. */
    zv_concurrent_queue_shutdown(sv.s->addpath_q);
    EXPECT_EQ(-ENOMEM,
              parse_addpath_session_msg(sv.s, second.data(), static_cast<uint32_t>(second.size())));
    EXPECT_TRUE(logs.contains("Failed to queue tlv storage"));
    EXPECT_EQ((std::vector<std::string>{"/a", "/b"}), slot_paths(slot));

    /* An empty chunk leaves the slot empty. */
    Sess other(true, VREL_DIR_RECV);
    // A PDU without paths may still end the list, so the end flag is applied even though the slot
    // stays empty and can be filled at once.
    Bytes empty = addpath_pdu({}, 1);
    ASSERT_EQ(
        0, parse_addpath_session_msg(other.s, empty.data(), static_cast<uint32_t>(empty.size())));
    EXPECT_EQ(VREL_PATHCHUNK_EMPTY, other.s->def->chunks[0].state);
    EXPECT_EQ(1, other.s->def->list_end);
}

TEST_F(VrelPdu, AddPathUrisBecomeLocalPaths) {
    struct Case {
        // Value for the definition's pair_list. With 2 the entries alternate between source and
        // destination, and only the sources are turned into local paths; the destinations keep
        // their URI form.
        uint8_t pair;
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {0, {"file:///srv/a%20b", "file:///srv/c"}, {"/srv/a b", "/srv/c"}},
        {2,
         {"file:///srv/a%20b", "file:///dst/x", "file:///srv/c", "file:///dst/y"},
         {"/srv/a b", "file:///dst/x", "/srv/c", "file:///dst/y"}},
        {0, {"/plain", "file:///srv/d"}, {"/plain", "file:///srv/d"}},
    };
    for (const Case &c : cases) {
        Sess sv(true, VREL_DIR_SEND);
        sv.s->def->pair_list = c.pair;
        Bytes b = addpath_pdu(c.in, 1);
        ASSERT_EQ(0, parse_addpath_session_msg(sv.s, b.data(), static_cast<uint32_t>(b.size())));
        EXPECT_EQ(c.out, slot_paths(sv.s->def->chunks[0]));
    }
    zvtest::LogCapture logs;
    Sess sv(true, VREL_DIR_SEND);
    // %2F would decode to a slash inside a name and so change the path's structure. The message is
    // refused as a whole instead of storing such a path.
    Bytes bad = addpath_pdu({"file:///srv/a%2Fb"}, 1);
    EXPECT_EQ(-1, parse_addpath_session_msg(sv.s, bad.data(), static_cast<uint32_t>(bad.size())));
    EXPECT_TRUE(logs.contains("Internal error: error creating source path, cannot continue"));
}

namespace {

// The hooks are plain function pointers, so their lambdas cannot capture anything and leave what
// they saw in these two variables.
vrel_ds_src_stats_t g_installed;
int g_installs = 0;

} // namespace

TEST_F(VrelPdu, CloseTakesThePeersResult) {
    // The first hook supplies the statistics that a sender puts into its close, the second
    // receives them on the receiving side. The counts run from 500 to 514, so each of the 15
    // places has its own value and a shifted entry would be noticed.
    vrel_pdu_ops_t ops = {
        [](vrel_ds_src_stats_t *out) {
            for (uint32_t i = 0; i < 15; i++)
                out->counts[i] = 500 + i;
            out->bytes = 77;
        },
        [](const vrel_ds_src_stats_t *in) {
            g_installed = *in;
            g_installs++;
        },
    };
    vrel_pdu_set_ops(&ops);
    /* The sender reports an error with its statistics. */
    Sess snd(false, VREL_DIR_SEND);
    snd.s->error.code = 52;
    strcpy(snd.s->error.message, "No space left on disk");
    snd.s->stats.blocks_total = 200;
    snd.s->stats.blocks_rex = 50;
    uint16_t len = 0;
    ASSERT_GT(build_close_session_msg(snd.s, snd.s->ctl_buf, &len), 0);
    // 50 blocks sent again out of 200 are 25 percent. The receiver gets the same number from the
    // message, as the check after parsing shows.
    EXPECT_FLOAT_EQ(25.0f, snd.s->sender_result.rex_pct);
    EXPECT_EQ(514u, snd.s->sender_result.ds_stats.counts[14]);

    Sess rcv(true, VREL_DIR_RECV);
    // Set to 0 right before parsing, so the count covers this message alone. The statistics arrive
    // as many separate entries but are installed just once, after they have been put together.
    g_installs = 0;
    ASSERT_EQ(0, parse_close_session_msg(rcv.s, snd.s->ctl_buf, len));
    // The receiver's own error says that the peer ended the session; the peer's actual cause, 52,
    // is kept in sender_result. Both are needed, one for what this side does and one for what it
    // reports.
    EXPECT_EQ(VREL_E_PEER_ABORTED, rcv.s->error.code);
    EXPECT_EQ(52, rcv.s->sender_result.errcode);
    EXPECT_FLOAT_EQ(25.0f, rcv.s->sender_result.rex_pct);
    EXPECT_EQ(1, g_installs);
    EXPECT_EQ(500u, g_installed.counts[0]);
    EXPECT_EQ(77u, g_installed.bytes);

    /* A sender keeps the cause it had; a clean receiver report changes nothing. */
    Sess back(false, VREL_DIR_SEND);
    // This sender already has a cause of its own. The close from the receiver carries a code too,
    // but it goes only into receiver_result, so the first cause is not written over by its
    // consequence.
    vrel_error(&back.s->error, VREL_E_DATA_TIMEOUT, nullptr);
    ASSERT_GT(build_close_session_msg(rcv.s, rcv.s->ctl_buf, &len), 0);
    ASSERT_EQ(0, parse_close_session_msg(back.s, rcv.s->ctl_buf, len));
    EXPECT_EQ(VREL_E_DATA_TIMEOUT, back.s->error.code);
    EXPECT_EQ(VREL_E_PEER_ABORTED, back.s->receiver_result.errcode);
    Sess clean(false, VREL_DIR_SEND);
    Bytes ok = pdu(3, {{VREL_SESS_ERRCODE, be32(0)}});
    ASSERT_EQ(0, parse_close_session_msg(clean.s, ok.data(), static_cast<uint32_t>(ok.size())));
    EXPECT_EQ(0, clean.s->error.code);
    // The hooks are set for the process and ops is a local variable, so they are taken out again
    // before the test ends.
    vrel_pdu_set_ops(nullptr);
}

namespace {

/* A whole PDU from |feed|; empty on failure. */
Bytes read_pdu(zv_feed_t *feed) {
    // Reads the four header bytes first, takes the total from bytes 2 and 3 and then asks for
    // exactly the rest. Nothing of a following PDU is read this way, which matters as the peer may
    // send several one after another. A total below 4 cannot even cover the header and gives an
    // empty result.
    uint8_t hdr[4];
    size_t got = 0;
    if (zv_feed_read_timeout(feed, hdr, 4, &got, 30000) != 0 || got != 4)
        return {};
    size_t total = static_cast<size_t>(hdr[2]) << 8 | hdr[3];
    Bytes b(hdr, hdr + 4);
    if (total < 4)
        return {};
    b.resize(total);
    if (total > 4 &&
        (zv_feed_read_timeout(feed, b.data() + 4, total - 4, &got, 30000) != 0 || got != total - 4))
        return {};
    return b;
}

bool send_all(zv_feed_t *feed, const uint8_t *data, size_t len) {
    // A write that stops early counts as a failure, as the peer would wait for the rest of the
    // PDU.
    size_t put = 0;
    return zv_feed_write_timeout(feed, data, len, &put, 30000) == 0 && put == len;
}

} // namespace

TEST_F(VrelPdu, ExchangeWithAServerProcessOverTcp) {
    /* The server end runs in its own process and listens on a port the system picks. */
    int out[2];
    ASSERT_EQ(0, pipe(out));
    zvtest::TempDir dir;
    std::string err_path = dir.join("peer.err");
    // The child gets the pipe as its standard output and a file as its standard error, so the
    // report stays free of log lines and the log can be read after the run. If exec fails, _exit
    // ends the child without running the exit handlers it inherited from the test program.
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out[1], STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        close(out[0]);
        execl(ZV_TEST_PEER_PATH, ZV_TEST_PEER_PATH, static_cast<char *>(nullptr));
        _exit(127);
    }
    // The parent has to give up its copy of the writing end. While it is open the reading loop
    // further down would not see the end of the report, even after the peer has exited.
    close(out[1]);
    FILE *report = fdopen(out[0], "r");
    char line[512];
    // Waits until the peer prints its port. By then it is already listening, so the connection
    // below cannot come too early.
    ASSERT_NE(nullptr, fgets(line, sizeof(line), report));
    ASSERT_EQ(0, strncmp(line, "port=", 5)) << line;
    uint16_t port = static_cast<uint16_t>(atoi(line + 5));

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    zv_sock_addr_t a = ipv4("127.0.0.1", port);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in)));
    zv_feed_t feed;
    zv_feed_init_from_sockets(&feed, fd, fd);

    /* An upload of 3,000 sources: the request carries the first chunk (some 1,600 paths of
       20 bytes each), two AddPath PDUs the rest (at most 1,000 paths each). */
    std::string list;
    for (int i = 0; i < 3000; i++) {
        char p[64];
        snprintf(p, sizeof(p), "/data/file-%06d", i);
        list += std::string(p) + "\n";
    }
    dir.write("sources", list);
    Sess c(false, VREL_DIR_SEND);
    make_client(c.s);
    c.s->head.ds_flag = 1;
    c.s->def->dest = strdup("/incoming");
    /* What the client believes its address to be; the server must not aim at it. */
    c.s->local_addr = ipv4("10.9.9.9", 40000);
    c.s->def->srclist_stream = fopen(dir.join("sources").c_str(), "r");
    ASSERT_EQ(0, zv_build_client_sourcelist(c.s, nullptr, 0, 0));
    uint32_t first = c.s->def->addpath_paths;
    // These bounds fix the number of AddPath PDUs. With more than 1,000 and fewer than 2,000 paths
    // in the request, between 1,001 and 1,999 remain, which at no more than 1,000 per PDU needs
    // exactly two.
    ASSERT_GT(first, 1000u);
    ASSERT_LT(first, 2000u);
    uint16_t len = 0;
    ASSERT_GT(build_open_session_req_msg(c.s, c.s->ctl_buf, &len, 1), 0);
    ASSERT_TRUE(send_all(&feed, c.s->ctl_buf, len));

    Bytes rsp = read_pdu(&feed);
    ASSERT_FALSE(rsp.empty());
    ASSERT_EQ(0, parse_open_session_rsp_msg(c.s, rsp.data(), static_cast<uint32_t>(rsp.size())));
    EXPECT_EQ(50000000u, c.s->rates.target_rate);
    EXPECT_EQ(VREL_VERSION_DATA_SESSION, c.s->peer_ver_data);

    /* The rest of the list, chunk after chunk, without waiting for the server. */
    int addpaths = 0;
    for (;;) {
        // Switches between the two slots and empties the one it moves to, as that slot may still
        // hold paths that were already sent. The builder then fills it from the stream and returns
        // 0 when the list is used up, which ends the loop.
        c.s->def->chunk_index ^= 1;
        vrel_pathchunk_clear(&c.s->def->chunks[c.s->def->chunk_index]);
        int rc = build_addpath_session_req_msg(c.s, c.s->ctl_buf, &len);
        ASSERT_GE(rc, 0);
        if (rc == 0)
            break;
        ASSERT_TRUE(send_all(&feed, c.s->ctl_buf, len));
        addpaths++;
    }
    EXPECT_EQ(2, addpaths);

    // The peer sends this only after it has taken the whole path list, so reading it here also
    // shows that both AddPath PDUs arrived. The values 1492 and 7 are the ones the peer sets.
    Bytes stop = read_pdu(&feed);
    ASSERT_EQ(32u, stop.size());
    ASSERT_EQ(1, parse_udp_sessini_stop_msg(c.s, stop.data(), 32));
    EXPECT_EQ(1492u, c.s->pmtu);
    EXPECT_EQ(7u, c.s->brtt);

    c.s->stats.blocks_total = 3000;
    ASSERT_GT(build_close_session_msg(c.s, c.s->ctl_buf, &len), 0);
    ASSERT_TRUE(send_all(&feed, c.s->ctl_buf, len));
    Bytes peer_close = read_pdu(&feed);
    ASSERT_FALSE(peer_close.empty());
    ASSERT_EQ(0, parse_close_session_msg(c.s, peer_close.data(),
                                         static_cast<uint32_t>(peer_close.size())));
    EXPECT_EQ(4242u, c.s->receiver_result.total_blocks);
    EXPECT_EQ(0, c.s->error.code);

    std::map<std::string, std::string> seen;
    // Every line is kept in order besides the map. Keys such as addpath_paths come several times,
    // and the map holds only the last value of each.
    std::vector<std::string> lines;
    while (fgets(line, sizeof(line), report) != nullptr) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        lines.push_back(l);
        // Splits at the first equals sign only, so a line with several pairs is stored whole under
        // its first key: "chunked=1 list_end=0" becomes the key chunked with the value "1
        // list_end=0".
        size_t eq = l.find('=');
        if (eq != std::string::npos)
            seen[l.substr(0, eq)] = l.substr(eq + 1);
    }
    fclose(report);
    // The peer is waited for after its report was read to the end. The other way round it could
    // block on a full pipe while the test waits for it to exit.
    int status = -1;
    waitpid(pid, &status, 0);
    zv_feed_fini(&feed);
    close(fd);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << dir.read("peer.err");
    EXPECT_EQ("127.0.0.1:40000", seen["peer"]);
    EXPECT_EQ("2", seen["direction"]);
    EXPECT_EQ("1 list_end=0", seen["chunked"]);
    EXPECT_EQ("20009", seen["peer_ver_data"]);
    EXPECT_EQ("/incoming", seen["dest"]);
    char last[64];
    snprintf(last, sizeof(last), "/data/file-%06u", first - 1);
    EXPECT_EQ(std::to_string(first) + " first=/data/file-000000 last=" + last,
              seen["request_paths"]);
    /* The first AddPath was taken, the second queued while its slot was in use, then taken. */
    std::vector<std::string> flow;
    uint32_t total = first;
    for (const std::string &l : lines) {
        // The keys "addpath=" and "addpath_paths=" differ in their eighth character, so a path
        // count does not get into the flow. The count starts after the 14 characters of its key,
        // and atoi stops at the space before "first=".
        if (l.rfind("addpath=", 0) == 0 || l.rfind("dequeued=", 0) == 0)
            flow.push_back(l);
        if (l.rfind("addpath_paths=", 0) == 0)
            total += static_cast<uint32_t>(atoi(l.c_str() + 14));
    }
    EXPECT_EQ((std::vector<std::string>{"addpath=0", "addpath=1", "dequeued=0"}), flow);
    // The request's paths and the two later chunks add up to the full list, so none was lost or
    // taken twice while one PDU waited in the queue.
    EXPECT_EQ(3000u, total);
    EXPECT_EQ("0 peer_errtext= peer_total_blocks=3000", seen["peer_errcode"]);
    EXPECT_EQ("0", seen["session_errcode"]);
    EXPECT_NE(std::string::npos,
              dir.read("peer.err").find("differs from its control connection's 127.0.0.1"))
        << dir.read("peer.err");
}

/* ---- What each message may change ---- */

namespace {

/* One entry a message must not apply, and how to read the field it would change. */
struct Untaken {
    const char *name;
    E entry;
    // Gives the field's value as text, so numbers, strings and null pointers can all be compared
    // before and after in the same way.
    std::function<std::string(const vrel_session_t *)> field;
};

std::string num(uint64_t v) {
    return std::to_string(v);
}
std::string text(const char *t) {
    return t != nullptr ? t : "(null)";
}

/* What a running session was admitted with; the same whatever message arrives later. */
const std::vector<Untaken> &admitted_fields() {
    // Each entry carries a value other than the one admitted_server sets or the record starts
    // with, so applying it would be seen. For the sending server the data operation 1 would mean
    // receiving. A new row here is run against both the AddPath and the CloseSession reader.
    static const std::vector<Untaken> rows = {
        {"direction",
         {VREL_SESS_DATA_OP, u8(1)},
         [](const vrel_session_t *s) { return num(s->def->direction); }},
        {"destination",
         {VREL_SESS_DEST, str("/elsewhere")},
         [](const vrel_session_t *s) { return text(s->def->dest); }},
        {"uuid",
         {VREL_SESS_UUID, str("99999999-aaaa-bbbb-cccc-0123456789ab")},
         [](const vrel_session_t *s) { return text(s->head.uuid); }},
        {"token",
         {VREL_SESS_TOKEN, str("forged")},
         [](const vrel_session_t *s) { return text(s->def->token); }},
        {"target_rate",
         {VREL_SESS_TARGET_RATE, be64(10000000000ull)},
         [](const vrel_session_t *s) { return num(s->rates.target_rate); }},
        {"min_rate",
         {VREL_SESS_MIN_RATE, be64(9000000000ull)},
         [](const vrel_session_t *s) { return num(s->rates.min_rate); }},
        {"policy",
         {VREL_SESS_RATE_POLICY, u8(0)},
         [](const vrel_session_t *s) { return num(s->rates.policy); }},
        {"target_cap",
         {VREL_SESS_CAP_TARGET, be64(~0ull)},
         [](const vrel_session_t *s) { return num(s->target_cap); }},
        {"probe_rate",
         {VREL_SESS_PROBE_RATE, be32(10000000)},
         [](const vrel_session_t *s) { return num(s->def->bw_probe_rate); }},
        {"cipher",
         {VREL_SESS_CIPHER, u8(3)},
         [](const vrel_session_t *s) { return num(s->def->cipher); }},
        {"option_word",
         {VREL_SESS_XOPT_FLAGS, be32(0xFFFFFFFF)},
         [](const vrel_session_t *s) { return num(s->def->xopt_flags); }},
        {"peer_error",
         {VREL_SESS_ERRCODE, be32(19)},
         [](const vrel_session_t *s) {
             // An error code could land in any of three places, so all three are joined into one
             // text and a change in any of them shows.
             return num(static_cast<uint32_t>(s->error.code)) + "/" +
                    num(static_cast<uint32_t>(s->sender_result.errcode)) + "/" +
                    num(static_cast<uint32_t>(s->receiver_result.errcode));
         }},
    };
    return rows;
}

/* A running server that sends, with what it was admitted with. */
void admitted_server(vrel_session_t *s) {
    // The strings come from strdup because the record owns them. The caps and rates are small next
    // to the values in the rows above, so an entry that raised one would be seen.
    s->head.uuid = strdup(kUuid);
    s->def->dest = strdup("/incoming");
    s->def->token = strdup("granted");
    s->rates.policy = VREL_POLICY_ADAPTIVE;
    s->rates.target_rate = 100000000;
    s->rates.min_rate = 0;
    s->target_cap = 100000000;
    s->def->bw_probe_rate = 100;
    s->def->xopt_flags = 0x800;
}

} // namespace

TEST_F(VrelPdu, AddPathCarriesPathsAndNothingElse) {
    for (const Untaken &row : admitted_fields()) {
        SCOPED_TRACE(row.name);
        Sess sv(true, VREL_DIR_SEND);
        admitted_server(sv.s);
        ASSERT_EQ(0, zv_build_server_sourcelist(sv.s->def));
        const char *dest_before = sv.s->def->dest;
        const std::string before = row.field(sv.s);
        zvtest::LogCapture logs;
        // The entry that must not be taken comes first and the permitted ones follow. This shows
        // that the reader skips it and goes on: the call still returns 0, and the path, the token
        // and the end of the list arrive.
        Bytes b = pdu(5, {row.entry,
                          {VREL_SESS_SOURCE, str("/more")},
                          {VREL_SESS_SUBCHUNK_TOKEN, str("piece")},
                          {VREL_SESS_LIST_END, u8(1)}});
        ASSERT_EQ(0, parse_addpath_session_msg(sv.s, b.data(), static_cast<uint32_t>(b.size())));
        EXPECT_EQ(before, row.field(sv.s));
        /* The receiver keeps a pointer to the destination text: it is never replaced. */
        EXPECT_EQ(dest_before, sv.s->def->dest);
        EXPECT_TRUE(logs.contains("Session TLV type " + std::to_string(row.entry.type) +
                                  " not taken from AddPath - possible malicious attack"));
        /* What an AddPath is for still arrives. */
        EXPECT_EQ((std::vector<std::string>{"/more"}), slot_paths(sv.s->def->chunks[0]));
        EXPECT_EQ(1, sv.s->def->list_end);
        ASSERT_NE(nullptr, sv.s->subchunk_token);
        EXPECT_STREQ("piece", sv.s->subchunk_token);
    }
}

TEST_F(VrelPdu, CloseCarriesResultsAndNothingElse) {
    for (const Untaken &row : admitted_fields()) {
        if (row.entry.type == VREL_SESS_ERRCODE)
            continue; /* the close's own business */
        SCOPED_TRACE(row.name);
        Sess c(false, VREL_DIR_RECV);
        admitted_server(c.s);
        // The record becomes a client that receives, so the peer is the sender and its block count
        // of 42 goes into sender_result.
        c.s->server = 0;
        const std::string before = row.field(c.s);
        zvtest::LogCapture logs;
        Bytes b =
            pdu(3, {row.entry, {VREL_SESS_ERRCODE, be32(0)}, {VREL_SESS_TOTAL_BLOCKS, be64(42)}});
        ASSERT_EQ(0, parse_close_session_msg(c.s, b.data(), static_cast<uint32_t>(b.size())));
        EXPECT_EQ(before, row.field(c.s));
        EXPECT_EQ(42u, c.s->sender_result.total_blocks);
        EXPECT_TRUE(logs.contains("Session TLV type " + std::to_string(row.entry.type) +
                                  " not taken from CloseSession - possible malicious attack"));
    }
    /* Side-bound results: the receiver's progress only into a sender, never over a receiver's
       own. */
    struct Side {
        uint16_t type;
        uint8_t direction;
        int allowed;
    };
    // Asks the rule directly, without a message. Statistics from the sender are allowed into a
    // receiver, progress from the receiver only into a sender, and a target rate is refused in a
    // close whatever else it carries.
    const Side sides[] = {
        {VREL_SESS_RCV_PROGRESS1, VREL_DIR_SEND, 1},  {VREL_SESS_RCV_PROGRESS3, VREL_DIR_RECV, 0},
        {VREL_SESS_DS_STATS_FIRST, VREL_DIR_RECV, 1}, {VREL_SESS_DS_STATS_15, VREL_DIR_RECV, 1},
        {VREL_SESS_REX_BLOCKS, VREL_DIR_RECV, 1},     {VREL_SESS_TARGET_RATE, VREL_DIR_RECV, 0}};
    for (const Side &sd : sides) {
        Sess x(false, sd.direction);
        EXPECT_EQ(sd.allowed, vrel_sess_tlv_allowed(x.s, VREL_SESS_MSG_CLOSE, sd.type))
            << sd.type << " direction " << static_cast<int>(sd.direction);
    }
}

TEST_F(VrelPdu, ResponseNeverChangesWhatTheClientDecides) {
    struct Row {
        const char *name;
        // The direction is chosen per row because the answer may depend on it: the sender's queue
        // values are refused for an uploading client and taken for a downloading one, as the end
        // of this test shows.
        uint8_t direction;
        E entry;
        std::function<std::string(const vrel_session_t *)> field;
    };
    const Row rows[] = {
        {"direction",
         VREL_DIR_SEND,
         {VREL_SESS_DATA_OP, u8(1)},
         [](const vrel_session_t *s) { return num(s->def->direction); }},
        {"exclude pattern",
         VREL_DIR_RECV,
         {VREL_SESS_EXCLUDE, str("*.iso")},
         [](const vrel_session_t *s) { return num(s->def->pattern_count); }},
        {"filter pattern",
         VREL_DIR_RECV,
         {VREL_SESS_INCLUDE_EXCLUDE, str("+*.txt")},
         [](const vrel_session_t *s) { return num(s->def->pattern_count); }},
        {"multi-session count",
         VREL_DIR_SEND,
         {VREL_SESS_MS_COUNT, be32(4)},
         [](const vrel_session_t *s) { return num(s->def->cluster_num_nodes); }},
        {"multi-session index",
         VREL_DIR_SEND,
         {VREL_SESS_MS_INDEX, be32(3)},
         [](const vrel_session_t *s) { return num(s->def->cluster_node_id); }},
        {"skip older",
         VREL_DIR_RECV,
         {VREL_SESS_SKIP_OLDER, be64(5)},
         [](const vrel_session_t *s) { return num(static_cast<uint64_t>(s->def->skip_older)); }},
        {"skip newer",
         VREL_DIR_RECV,
         {VREL_SESS_SKIP_NEWER, be64(6)},
         [](const vrel_session_t *s) { return num(static_cast<uint64_t>(s->def->skip_newer)); }},
        {"read block size",
         VREL_DIR_SEND,
         {VREL_SESS_READ_BLOCK_SIZE, be32(4096)},
         [](const vrel_session_t *s) { return num(s->def->read_block_size); }},
        {"list end",
         VREL_DIR_SEND,
         {VREL_SESS_LIST_END, u8(1)},
         [](const vrel_session_t *s) { return num(s->def->list_end); }},
        {"sender queue of an uploading client",
         VREL_DIR_SEND,
         {VREL_SESS_VL_REMOTE_QMAX, be32(77)},
         [](const vrel_session_t *s) { return num(s->def->vl_remote_target_queue); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Sess c(false, row.direction);
        const std::string before = row.field(c.s);
        zvtest::LogCapture logs;
        // A target rate follows the refused entry. That it reaches the record proves that the
        // response was read on and not dropped as a whole.
        Bytes b = pdu(2, {row.entry, {VREL_SESS_TARGET_RATE, be64(50000000)}});
        ASSERT_EQ(0, parse_open_session_rsp_msg(c.s, b.data(), static_cast<uint32_t>(b.size())));
        EXPECT_EQ(before, row.field(c.s));
        EXPECT_EQ(row.direction, c.s->def->direction);
        /* What the server decides is still taken. */
        EXPECT_EQ(50000000u, c.s->rates.target_rate);
        EXPECT_TRUE(logs.contains("Session TLV type " + std::to_string(row.entry.type) +
                                  " not taken from OpenSession response - possible malicious "
                                  "attack"));
    }
    /* A sending server describes its own queue to a downloading client. */
    Sess down(false, VREL_DIR_RECV);
    Bytes b = pdu(2, {{VREL_SESS_VL_REMOTE_QMAX, be32(77)}});
    ASSERT_EQ(0, parse_open_session_rsp_msg(down.s, b.data(), static_cast<uint32_t>(b.size())));
    EXPECT_EQ(77u, down.s->def->vl_remote_target_queue);
}

TEST_F(VrelPdu, RequestRefusalsAreReadWholeForAnAnswer) {
    struct Case {
        const char *name;
        std::vector<E> entries;
        // Code left in the session's error record, which a response built afterwards can carry
        // back to the client.
        int32_t code;
    };
    // These lists are well formed, but one value in each is not acceptable. The reader gives a
    // result of its own for this, different from -1, so the caller can tell a request that
    // deserves an answer from bytes that cannot be read.
    const Case cases[] = {
        {"malformed uuid",
         {{VREL_SESS_DATA_OP, u8(1)}, {VREL_SESS_UUID, str("../../etc/passwd")}},
         VREL_E_BAD_PROTOCOL},
        {"unstrippable destination",
         {{VREL_SESS_DATA_OP, u8(1)}, {VREL_SESS_DEST, str("zz://[oops/x")}},
         VREL_E_BAD_PROTOCOL},
        {"multi-session without threshold",
         {{VREL_SESS_DATA_OP, u8(1)}, {VREL_SESS_MS_COUNT, be32(2)}},
         VREL_E_MULTI_SESSION_CLIENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sess sv(true, 0);
        Bytes b = pdu(2, c.entries);
        EXPECT_EQ(VREL_SESS_LIST_REFUSED,
                  parse_open_session_req_msg(sv.s, b.data(), static_cast<uint32_t>(b.size())));
        EXPECT_EQ(c.code, sv.s->error.code);
    }
    /* A list that runs past its end is malformed, not refused: no answer. */
    Sess sv(true, 0);
    // The header says 8 bytes and 8 are there, so the length check passes. The single entry,
    // however, claims 9 bytes where only 4 are left after the header.
    Bytes bad = cat(header(2, 8), Bytes{65, 9, 1, 0});
    EXPECT_EQ(-1, parse_open_session_req_msg(sv.s, bad.data(), static_cast<uint32_t>(bad.size())));
}
