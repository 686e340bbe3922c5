/*
 * Exercises the session option list in both directions: lists built from a prepared record are
 * compared with expected bytes or entries, and hand-made lists are read into a record whose fields
 * are then checked. Expected lists are vectors of type and value, which wire() encodes and
 * entries() decodes. Sess owns the record of one side, and make_client() gives it fixed values.
 * The larger tests walk tables and use a new record for each case, so no case depends on an
 * earlier one. The logging test also changes process-wide settings, which its fixture saves and
 * restores.
 */
#include "vrel_opt_sess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "support/stdio_child.h"
#include "support/zv_log_fixture.h"
#include "uac.h"
#include "vrel_bwmeas.h"
#include "vrel_conf.h"
#include "vrel_mem.h"
#include "vrel_mtu.h"
#include "vrel_session.h"
#include "vrel_srclist.h"
#include "vrel_tlv.h"
#include "vrel_xfer.h"
#include "zv_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

/* One expected entry: its type and value bytes. */
struct E {
    uint16_t type;
    Bytes v;
};

Bytes u8(uint8_t x) {
    return {x};
}
// Shifting gives big-endian bytes whatever the host's own order is: 40000 is 0x9C40 and becomes 9C
// 40.
Bytes be16(uint16_t x) {
    return {static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x)};
}
Bytes be32(uint32_t x) {
    return {static_cast<uint8_t>(x >> 24), static_cast<uint8_t>(x >> 16),
            static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x)};
}
Bytes be64(uint64_t x) {
    // The high half goes first, so the eight bytes are big-endian as a whole.
    Bytes b = be32(static_cast<uint32_t>(x >> 32));
    Bytes l = be32(static_cast<uint32_t>(x));
    b.insert(b.end(), l.begin(), l.end());
    return b;
}
// Text travels with its terminating NUL, so "tok" is a value of four bytes. A test for text
// without a terminator has to spell out its bytes instead of using this helper.
Bytes str(const std::string &s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}
Bytes fill(size_t n, uint8_t x) {
    return Bytes(n, x);
}

/* The wire form of |entries|, with the header form the writer must choose. */
Bytes wire(const std::vector<E> &entries) {
    Bytes out;
    for (const E &e : entries) {
        size_t n = e.v.size();
        // The short header is one type byte and one byte for the total, which counts the header
        // itself. The top bit of the first byte marks the long form, so types end at 127 here, and
        // 253 value bytes plus 2 give 255, the largest total that fits one byte.
        if (e.type <= 127 && n <= 253) {
            out.push_back(static_cast<uint8_t>(e.type));
            out.push_back(static_cast<uint8_t>(n + 2));
        } else {
            // The long header has the marker bit with the type's high bits, the type's low byte
            // and a 16-bit total that includes these four bytes. Type 160 with the value "pp" and
            // its NUL becomes 80 A0 00 07, then the three value bytes.
            out.push_back(static_cast<uint8_t>(0x80 | (e.type >> 8)));
            out.push_back(static_cast<uint8_t>(e.type));
            out.push_back(static_cast<uint8_t>((n + 4) >> 8));
            out.push_back(static_cast<uint8_t>(n + 4));
        }
        out.insert(out.end(), e.v.begin(), e.v.end());
    }
    return out;
}

/* The entries of a list, in order. */
std::vector<E> entries(const uint8_t *p, size_t len) {
    std::vector<E> out;
    const uint8_t *end = p + len;
    while (p < end) {
        uint16_t type = 0, vlen = 0;
        // A total of 0 means that no further entry could be read. The loop then stops and returns
        // what it has, so a test that expects a full list has to compare the count or the
        // contents.
        uint32_t total = tlv_peek(p, static_cast<uint32_t>(end - p), &type, &vlen);
        if (total == 0)
            break;
        // The value is the tail of the entry. Counting back by its length from the end works for
        // the two-byte and the four-byte header alike.
        out.push_back({type, Bytes(p + total - vlen, p + total)});
        p += total;
    }
    return out;
}

std::vector<uint16_t> types(const std::vector<E> &es) {
    std::vector<uint16_t> t;
    // Types without values show the order of a list, and a misplaced entry is easier to spot this
    // way than in a difference of raw bytes.
    for (const E &e : es)
        t.push_back(e.type);
    return t;
}

zv_sock_addr_t ipv4(const char *text, uint16_t port) {
    zv_sock_addr_t a;
    // The whole storage is cleared first, because addresses are later compared with memcmp over
    // their full size and padding left unset would make equal addresses differ.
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

/* A session record with its defaults and a fresh definition. */
struct Sess {
    Sess(bool server, uint8_t direction) {
        // The record starts zeroed and then gets its defaults, a definition, the direction and the
        // server flag. The roles are set up last, when all of these are in place. No UUID is set,
        // so a test that needs one has to supply it.
        s = static_cast<vrel_session_t *>(vrel_mem_calloc(1, sizeof(vrel_session_t)));
        vrel_session_default_init(s, 0);
        s->def = vrel_session_def_create();
        s->def->direction = direction;
        s->server = server ? 1 : 0;
        vrel_session_role_init(s);
    }
    ~Sess() {
        // Release and fini work on the record's contents and so come before the record's own
        // memory is freed. A test must not keep pointers into the record beyond this point.
        vrel_session_release(s);
        vrel_session_fini(s);
        vrel_mem_free(s);
    }
    Sess(const Sess &) = delete;
    Sess &operator=(const Sess &) = delete;
    int apply(const std::vector<E> &es) {
        // The vector has to stay alive during the call, since the reader gets a pointer into it.
        // process_vrel_opt_sess is the reader of the open exchange; lists of another message go
        // through vrel_sess_apply_list with the message named.
        Bytes b = wire(es);
        return process_vrel_opt_sess(s, b.data(), static_cast<uint32_t>(b.size()));
    }
    vrel_session_t *s;
};

/* Fixed values of a client that uploads /a and /b to /dst. */
void make_client(vrel_session_t *s) {
    vrel_session_def_t *d = s->def;
    s->head.ds_flag = 1;
    s->head.uuid = strdup("12345678-aaaa-bbbb-cccc-0123456789ab");
    s->sess_id = 0x08;
    d->peer_log_flags = 1;
    // This one points at a literal while its neighbours get heap copies, so code that frees a
    // definition has to leave this field alone.
    d->client_user = "me";
    d->remoteuser = strdup("bob");
    d->remotehost = strdup("host.example");
    d->token = strdup("tok");
    d->cookie = strdup("ck");
    d->cipher = 1;
    d->dest = strdup("/dst");
    s->rates.policy = 1;
    s->rates.target_rate = 100000000;
    s->rates.priority = 2;
    s->security.cipher = VREL_CIPHER_AES128;
    s->security.key_len = 16;
    // Each key has its own fill byte, so keys that change places show in the expected list. Only
    // the first 16 bytes are set, matching key_len; the MAC key has 8.
    memset(s->security.data_key, 0x11, 16);
    memset(s->security.hdr_key, 0x22, 16);
    memset(s->security.mac_key, 0x33, 8);
    // Four different bytes in each counter show a wrong byte order as well as a swap. On the
    // client the transmit counter goes out as the client-to-server entry and the receive counter
    // as the server-to-client one.
    s->security.tx_seq = 0x01020304;
    s->security.rx_seq = 0x0A0B0C0D;
    s->security.hmac = 1;
    strcpy(s->local_os, "Linux 6");
    strcpy(s->local_version, "3.6.1.130479");
    s->local_addr = ipv4("10.0.0.1", 40000);
    s->peer_addr = ipv4("10.0.0.2", 33001);
    strcpy(s->local_mac, "aa:bb:cc:dd:ee:ff");
    // The two sources go into the first chunk and close the expected list in the order they were
    // appended.
    vrel_pathchunk_append(&d->chunks[0], vrel_mem_strdup("/a"));
    vrel_pathchunk_append(&d->chunks[0], vrel_mem_strdup("/b"));
}

const Bytes kMac = str("aa:bb:cc:dd:ee:ff");

/* The golden list of that client, in emission order. */
std::vector<E> golden_client() {
    return {
        {VREL_SESS_PEER_LOG, u8(1)},
        {VREL_SESS_PROTO_DATA, be32(0x20009)},
        {VREL_SESS_DGRAMSZ, be32(1492)},
        {VREL_SESS_DATA_OP, u8(1)},
        {VREL_SESS_UUID, str("12345678-aaaa-bbbb-cccc-0123456789ab")},
        {VREL_SESS_ID, u8(8)},
        {VREL_SESS_SIZE_SESS_ID, u8(1)},
        {VREL_SESS_LOCALUSER, str("me")},
        {VREL_SESS_LOGINUSER, str("bob")},
        {VREL_SESS_REMOTEHOST, str("host.example")},
        {VREL_SESS_FILE_PAIR_LIST, u8(0)},
        {VREL_SESS_TOKEN, str("tok")},
        {VREL_SESS_SAVE_BEFORE_OVERWRITE, u8(0)},
        {VREL_SESS_COOKIE, str("ck")},
        {VREL_SESS_STDIOTAR_DEST, u8(0)},
        {VREL_SESS_CIPHER, u8(1)},
        {VREL_SESS_CSUM_OLD, u8(0)},
        {VREL_SESS_CSUM, u8(0)},
        {VREL_SESS_PRECALC, u8(0)},
        {VREL_SESS_RATE_POLICY, u8(1)},
        {VREL_SESS_TARGET_RATE, be64(100000000)},
        {VREL_SESS_PRIORITY, be32(2)},
        {VREL_SESS_CRYPTO_ALG, be32(0xA128)},
        {VREL_SESS_UDP_CIPHERS, u8(7)},
        {VREL_SESS_DATA_KEY, fill(16, 0x11)},
        {VREL_SESS_HDR_KEY, fill(16, 0x22)},
        {VREL_SESS_MAC_KEY, fill(8, 0x33)},
        {VREL_SESS_SEQ_C2S, be32(0x01020304)},
        {VREL_SESS_SEQ_S2C, be32(0x0A0B0C0D)},
        {VREL_SESS_HMAC_ALG, be32(1)},
        {VREL_SESS_OS, str("Linux 6")},
        {VREL_SESS_VERSION, str("3.6.1.130479")},
        {VREL_SESS_PROTO_OPEN_SESS, be32(0x20002)},
        {VREL_SESS_PROTO_UDP, be32(0x20000)},
        {VREL_SESS_IPV6, u8(0)},
        {VREL_SESS_LOCAL_IP, {16, 2, 0x9C, 0x40, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {VREL_SESS_PEER_IP, {16, 2, 0x80, 0xE9, 10, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}},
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
        {VREL_SESS_VL_REMOTE_QMAX, be32(0)},
        {VREL_SESS_VL_REMOTE_QMIN, be32(0)},
        {VREL_SESS_VL_REMOTE_K_INNER, be32(0)},
        {VREL_SESS_VL_REMOTE_K_OUTER, be32(0)},
        {VREL_SESS_TARGET_MUST_BE_DIR, u8(0)},
        {VREL_SESS_MS_COUNT, be32(1)},
        {VREL_SESS_MS_INDEX, be32(0)},
        {VREL_SESS_MS_THRESHOLD, be64(UINT64_MAX)},
        {VREL_SESS_XOPT_FLAGS, be32(0x10)},
        {VREL_SESS_RETRY_TIMEOUT, be16(0)},
        {VREL_SESS_RESUME, u8(0)},
        {VREL_SESS_DEST, str("/dst")},
        {VREL_SESS_CREATE_POLICY, u8(0)},
        {VREL_SESS_OVERWRITE, u8(0)},
        {VREL_SESS_PIPELINE_DEPTH, be32(32)},
        {VREL_SESS_MAX_REX, be32(240)},
        {VREL_SESS_KEEPALIVE, u8(0)},
        {VREL_SESS_SOURCE, str("/a")},
        {VREL_SESS_SOURCE, str("/b")},
    };
}

class VrelOptSess : public ::testing::Test {
protected:
    // The builder is given no capacity, so this buffer has to have the full size of a list.
    uint8_t buf_[VREL_TLV_LIST_MAX];
};

} // namespace

TEST_F(VrelOptSess, ClientRequestAgainstGoldenBytes) {
    Sess c(false, VREL_DIR_SEND);
    make_client(c.s);
    int len = build_tlv_sess(buf_, c.s, 1);
    ASSERT_GT(len, 0);
    Bytes got(buf_, buf_ + len);
    /* The first entries, byte for byte. */
    const Bytes head = {0x0E, 0x03, 0x01, 0x40, 0x06, 0x00, 0x02, 0x00, 0x09,
                        0x0B, 0x06, 0x00, 0x00, 0x05, 0xD4, 0x41, 0x03, 0x01};
    // Read as entries, this is type 14 with a total of 3 and the value 1, then type 64 with
    // 0x20009, type 11 with 0x05D4 (1492) and type 65 with the value 1.
    EXPECT_EQ(head, Bytes(got.begin(), got.begin() + head.size()));
    // The types are compared before the bytes, so that a missing or misplaced entry is reported by
    // its number and not just as a long byte difference.
    EXPECT_EQ(types(golden_client()), types(entries(buf_, static_cast<size_t>(len))));
    EXPECT_EQ(wire(golden_client()), got);
}

TEST_F(VrelOptSess, ServerResponseOrderAndOptionWord) {
    Sess s(true, VREL_DIR_RECV);
    s.s->head.uuid = strdup("12345678-aaaa-bbbb-cccc-0123456789ab");
    s.s->security.cipher = VREL_CIPHER_AES128;
    s.s->security.key_len = 16;
    s.s->security.hmac = 1;
    s.s->ssh_port = 22;
    // The other locks stay at 0 but are still expected in the list: a response names all four, set
    // or not.
    s.s->rates.target_rate_lock = 1;
    s.s->peer_csum_mode = 1;
    s.s->csum_mode = 1;
    strcpy(s.s->local_os, "Linux 6");
    strcpy(s.s->local_version, "3.6.1.130479");
    // own_result points at the result record of this side, which the role set-up has chosen.
    // errtext_len is not set here and the text entry is still expected whole, so the writer must
    // not depend on that length.
    s.s->own_result->errcode = 73;
    strcpy(s.s->own_result->errtext, "Authorization refused");
    int len = build_tlv_sess(buf_, s.s, 1);
    ASSERT_GT(len, 0);
    std::vector<E> es = entries(buf_, static_cast<size_t>(len));
    const std::vector<uint16_t> want = {VREL_SESS_PROTO_DATA,
                                        VREL_SESS_DGRAMSZ,
                                        VREL_SESS_UUID,
                                        VREL_SESS_CIPHER,
                                        VREL_SESS_CSUM,
                                        VREL_SESS_PRECALC,
                                        VREL_SESS_POLICY_LOCK,
                                        VREL_SESS_PRIORITY_LOCK,
                                        VREL_SESS_MIN_RATE_LOCK,
                                        VREL_SESS_TARGET_RATE_LOCK,
                                        VREL_SESS_SSH_PORT,
                                        VREL_SESS_CRYPTO_ALG,
                                        VREL_SESS_UDP_CIPHERS,
                                        VREL_SESS_DATA_KEY,
                                        VREL_SESS_HMAC_ALG,
                                        VREL_SESS_OS,
                                        VREL_SESS_VERSION,
                                        VREL_SESS_ERRCODE,
                                        VREL_SESS_ERRTEXT,
                                        VREL_SESS_PROTO_OPEN_SESS,
                                        VREL_SESS_PROTO_UDP,
                                        VREL_SESS_IPV6,
                                        VREL_SESS_LOCAL_IP,
                                        VREL_SESS_PEER_IP,
                                        VREL_SESS_PROTO_BWMEAS,
                                        VREL_SESS_PEER_UDP_TL,
                                        VREL_SESS_VL_REMOTE_ENABLED,
                                        VREL_SESS_VL_PROTO_VER,
                                        VREL_SESS_VL_REMOTE_ID,
                                        VREL_SESS_VL_REMOTE_CL,
                                        VREL_SESS_TARGET_PREEXISTS,
                                        VREL_SESS_MS_THRESHOLD,
                                        VREL_SESS_XOPT_FLAGS,
                                        VREL_SESS_RESUME};
    EXPECT_EQ(want, types(es));
    // The order check above covers every type; only these few values are looked at, the ones that
    // this test set or that the server works out itself.
    for (const E &e : es) {
        if (e.type == VREL_SESS_TARGET_RATE_LOCK) {
            EXPECT_EQ(u8(1), e.v);
        } else if (e.type == VREL_SESS_ERRCODE) {
            EXPECT_EQ(be32(73), e.v);
        } else if (e.type == VREL_SESS_ERRTEXT) {
            EXPECT_EQ(str("Authorization refused"), e.v);
        } else if (e.type == VREL_SESS_XOPT_FLAGS) {
            EXPECT_EQ(be32(0x80000850u), e.v); /* 0x10 | 0x800 | 0x80000040 */
        }
    }
    // The bits added while the response was built are also kept in the definition, so the server
    // goes on with the same word that it told the client.
    EXPECT_EQ(0x80000850u, s.s->def->xopt_flags);
}

TEST_F(VrelOptSess, RequestAppliedOnTheServer) {
    Sess c(false, VREL_DIR_SEND);
    make_client(c.s);
    c.s->def->pair_list = 0;
    c.s->def->resume = 3;
    c.s->def->time_policy = 1;
    // The pass-phrase of a client that sends stays at home. The server gets only a summary of it,
    // checked below: 9 characters, of which 1 is upper case, 6 are lower case, 1 is a digit and 1
    // is special.
    vrel_sessdef_set_passphrase(c.s->def, "Pass-w0rd");
    c.s->def->xopt_flags |= VREL_XOPT_ENCRYPT;
    int len = build_tlv_sess(buf_, c.s, 1);
    ASSERT_GT(len, 0);

    // The direction is 0 because the server learns it from the request.
    Sess s(true, 0);
    ASSERT_EQ(0, process_vrel_opt_sess(s.s, buf_, static_cast<uint32_t>(len)));
    vrel_session_def_t *d = s.s->def;
    EXPECT_STREQ("12345678-aaaa-bbbb-cccc-0123456789ab", s.s->head.uuid);
    // The text is also parsed into bytes: the leading "12" becomes 0x12.
    EXPECT_EQ(0x12, s.s->uuid_bytes[0]);
    EXPECT_EQ(8, s.s->sess_id);
    EXPECT_EQ(VREL_DIR_RECV, d->direction); /* the client's 1, turned round */
    EXPECT_STREQ("me", s.s->local_user);
    EXPECT_STREQ("bob", d->remoteuser);
    EXPECT_STREQ("host.example", d->remotehost);
    EXPECT_STREQ("tok", d->token);
    EXPECT_STREQ("ck", d->cookie);
    EXPECT_STREQ("/dst", d->dest);
    // For a plain path the stripped form is the same text.
    EXPECT_STREQ("/dst", d->stripped_dest);
    EXPECT_EQ(1, d->cipher);
    EXPECT_EQ(3, d->resume);
    EXPECT_EQ(1, d->time_policy);
    EXPECT_EQ(9, d->pp_len);
    EXPECT_EQ(1, d->pp_special);
    EXPECT_EQ(1, d->pp_upper);
    EXPECT_EQ(6, d->pp_lower);
    EXPECT_EQ(1, d->pp_digits);
    EXPECT_EQ(1, d->pp_summary_rcvd);
    EXPECT_EQ(nullptr, d->passphrase); /* only sent to a server that sends */
    EXPECT_EQ(100000000u, s.s->rates.target_rate);
    EXPECT_EQ(2u, s.s->rates.priority);
    EXPECT_EQ(VREL_CIPHER_AES128, s.s->security.cipher);
    EXPECT_EQ(16, s.s->security.key_len);
    EXPECT_EQ(0, memcmp(s.s->security.data_key, c.s->security.data_key, 16));
    EXPECT_EQ(0, memcmp(s.s->security.hdr_key, c.s->security.hdr_key, 16));
    EXPECT_EQ(0, memcmp(s.s->security.mac_key, c.s->security.mac_key, 8));
    /* The client's transmit counter is the server's receive reference and back. */
    EXPECT_EQ(c.s->security.tx_seq, s.s->security.rx_seq);
    EXPECT_EQ(c.s->security.rx_seq, s.s->security.tx_seq);
    // The arrival of a data key sets this. The client cases further down show it staying 0 when a
    // key is not accepted.
    EXPECT_EQ(1, s.s->key_exchanged);
    // The algorithm in the request is filed as the peer's, apart from what this side has for
    // itself.
    EXPECT_EQ(1, s.s->security.peer_hmac);
    EXPECT_STREQ("Linux 6", s.s->peer_os);
    EXPECT_STREQ("3.6.1.130479", s.s->peer_version);
    EXPECT_EQ(0x20009u, s.s->peer_ver_data);
    EXPECT_EQ(0x20002u, s.s->peer_ver_open);
    EXPECT_EQ(ipv4("10.0.0.1", 40000).ss_family, s.s->announced_addr.ss_family);
    // Only the four address bytes are compared here; the family was checked on its own.
    EXPECT_EQ(0, memcmp(&reinterpret_cast<sockaddr_in *>(&s.s->announced_addr)->sin_addr,
                        &reinterpret_cast<sockaddr_in *>(&c.s->local_addr)->sin_addr, 4));
    // The address at which the client sees its peer is the server's own, so the port is the 33001
    // that the client connected to. It stays in network order inside the address.
    EXPECT_EQ(htons(33001), reinterpret_cast<sockaddr_in *>(&s.s->seen_addr)->sin_port);
    EXPECT_STREQ("aa:bb:cc:dd:ee:ff", s.s->peer_mac);
    EXPECT_EQ(33001, d->udp_port);
    EXPECT_EQ(32, d->peer_pipeline_depth);
    EXPECT_EQ(240u, d->max_rex);
    ASSERT_EQ(2u, d->chunks[0].count);
    EXPECT_STREQ("/a", d->chunks[0].paths[0]);
    EXPECT_STREQ("/b", d->chunks[0].paths[1]);
    EXPECT_EQ(2u, d->path_total);
    // The word is the default 0x10 plus VREL_XOPT_ENCRYPT, which the client added above, and it
    // arrives unchanged.
    EXPECT_EQ(0x50u, d->xopt_flags);
}

TEST_F(VrelOptSess, DownloadCarriesPatternsAndPassPhrase) {
    Sess c(false, VREL_DIR_RECV);
    make_client(c.s);
    vrel_sessdef_set_passphrase(c.s->def, "pp");
    c.s->def->xopt_flags |= VREL_XOPT_ENCRYPT;
    // Patterns are stored with their sign in front. While all of them are excludes they travel as
    // type 75 without the sign, so "-*.tmp" goes out as "*.tmp".
    c.s->def->patterns[0] = strdup("-*.tmp");
    c.s->def->patterns[1] = strdup("-core");
    c.s->def->pattern_count = 2;
    c.s->def->skip_older = -3600;
    int len = build_tlv_sess(buf_, c.s, 1);
    std::vector<E> es = entries(buf_, static_cast<size_t>(len));
    std::vector<E> filters;
    // The entries are picked by type but keep their order in the list, so the checks by index
    // below also pin that order: pass-phrase, excludes, then the two age limits.
    for (const E &e : es)
        if (e.type == VREL_SESS_EXCLUDE || e.type == VREL_SESS_INCLUDE_EXCLUDE ||
            e.type == VREL_SESS_PASSPHRASE || e.type == VREL_SESS_SKIP_OLDER ||
            e.type == VREL_SESS_SKIP_NEWER)
            filters.push_back(e);
    ASSERT_EQ(5u, filters.size());
    EXPECT_EQ(160, filters[0].type);
    EXPECT_EQ(str("pp"), filters[0].v);
    EXPECT_EQ(75, filters[1].type);
    EXPECT_EQ(str("*.tmp"), filters[1].v);
    EXPECT_EQ(str("core"), filters[2].v);
    // Both age entries are sent, although this test sets only skip_older, which is the value in
    // the last one.
    EXPECT_EQ(170, filters[3].type);
    EXPECT_EQ(169, filters[4].type);
    // A negative number of seconds travels as 64-bit two's complement: -3600 ends in F1 F0 after
    // six bytes of FF.
    EXPECT_EQ(be64(static_cast<uint64_t>(-3600)), filters[4].v);

    /* With one include pattern every pattern travels as 182 with its sign. */
    c.s->def->patterns[2] = strdup("+keep");
    c.s->def->pattern_count = 3;
    len = build_tlv_sess(buf_, c.s, 1);
    es = entries(buf_, static_cast<size_t>(len));
    std::vector<Bytes> signed_patterns;
    for (const E &e : es) {
        EXPECT_NE(75, e.type);
        if (e.type == VREL_SESS_INCLUDE_EXCLUDE)
            signed_patterns.push_back(e.v);
    }
    EXPECT_EQ((std::vector<Bytes>{str("-*.tmp"), str("-core"), str("+keep")}), signed_patterns);

    /* The server files them all as patterns. */
    Sess s(true, 0);
    // The list now in the buffer is the second one, with the include pattern, so the server has to
    // take three signed patterns from it.
    ASSERT_EQ(0, process_vrel_opt_sess(s.s, buf_, static_cast<uint32_t>(len)));
    ASSERT_EQ(3u, s.s->def->pattern_count);
    EXPECT_STREQ("+keep", s.s->def->patterns[2]);
    // This client receives, so the server becomes the sender and is given the pass-phrase itself
    // and not only its summary.
    EXPECT_STREQ("pp", s.s->def->passphrase);
    EXPECT_EQ(-3600, s.s->def->skip_older);
}

/* What one side does with one received entry. */
TEST_F(VrelOptSess, ReceiptRules) {
    struct Case {
        const char *name;
        bool server;
        uint8_t direction;
        std::vector<E> list;
        // Null marks a list that has to be refused. With a function set, the list must be read
        // with result 0, and the record is then handed to it.
        std::function<void(vrel_session_t *)> check;
        int msg = -1; /* the message the list arrives in; -1: the open exchange of the side */
    };
    const std::vector<Case> cases = {
        {"server skips the locks",
         true,
         VREL_DIR_RECV,
         {{VREL_SESS_POLICY_LOCK, u8(1)}, {VREL_SESS_TARGET_RATE_LOCK, u8(1)}},
         [](vrel_session_t *s) {
             // The locks are the server's to announce, so a request that carries them leaves the
             // server's own at 0 and is still read to its end.
             EXPECT_EQ(0, s->rates.policy_lock);
             EXPECT_EQ(0, s->rates.target_rate_lock);
         }},
        {"client takes the locks",
         false,
         VREL_DIR_SEND,
         {{VREL_SESS_POLICY_LOCK, u8(1)}, {VREL_SESS_MIN_RATE_LOCK, u8(1)}},
         [](vrel_session_t *s) {
             EXPECT_EQ(1, s->rates.policy_lock);
             EXPECT_EQ(1, s->rates.min_rate_lock);
         }},
        {"client keeps its own uuid and id",
         false,
         VREL_DIR_SEND,
         {{VREL_SESS_UUID, str("other")}, {VREL_SESS_ID, u8(9)}, {VREL_SESS_SIZE_SESS_ID, u8(1)}},
         [](vrel_session_t *s) {
             // The client chose both before it connected, so an answer cannot replace them. The
             // UUID is null because this record was never given one.
             EXPECT_EQ(nullptr, s->head.uuid);
             EXPECT_EQ(0, s->sess_id);
         }},
        {"65 turned round",
         true,
         0,
         {{VREL_SESS_DATA_OP, u8(2)}},
         [](vrel_session_t *s) { EXPECT_EQ(VREL_DIR_SEND, s->def->direction); }},
        {"65 other values kept",
         true,
         0,
         {{VREL_SESS_DATA_OP, u8(3)}},
         [](vrel_session_t *s) { EXPECT_EQ(3, s->def->direction); }},
        {"177 then 167",
         false,
         VREL_DIR_SEND,
         {{VREL_SESS_DELETE_AFTER, u8(1)}, {VREL_SESS_CSUM, u8(2)}},
         [](vrel_session_t *s) {
             EXPECT_EQ(1, s->def->delete_after);
             EXPECT_EQ(0, s->def->delete_before);
             // The mode in an answer goes to the peer's field, so the two ends' modes can still be
             // told apart afterwards.
             EXPECT_EQ(2, s->peer_csum_mode);
         }},
        {"type 0 ends the list",
         false,
         VREL_DIR_SEND,
         {{VREL_SESS_DELETE_BEFORE, u8(1)},
          {VREL_SESS_DELETE_AFTER, u8(1)},
          {0, {}},
          {VREL_SESS_REMOVE_EMPTY_SRC_DIR, u8(1)}},
         [](vrel_session_t *s) {
             // Type 0 is encoded as 00 02 and is the end mark. The entries in front of it count;
             // the well-formed one behind it is never looked at, and the list is still a success.
             EXPECT_EQ(1, s->def->delete_after);
             EXPECT_EQ(0, s->def->remove_empty_src_dir);
         }},
        {"empty list: default peer versions",
         false,
         VREL_DIR_SEND,
         {},
         [](vrel_session_t *s) {
             // Versions that a list does not name get 0x20000, so code that compares them later
             // never finds an unset 0.
             EXPECT_EQ(0x20000u, s->peer_ver_bwmeas);
             EXPECT_EQ(0x20000u, s->peer_ver_data);
         }},
        {"client downgrades resume only",
         false,
         VREL_DIR_SEND,
         {{VREL_SESS_RESUME, u8(3)}},
         [](vrel_session_t *s) { EXPECT_EQ(2, s->def->resume); }},
        {"server takes resume",
         true,
         VREL_DIR_RECV,
         {{VREL_SESS_RESUME, u8(3)}},
         [](vrel_session_t *s) { EXPECT_EQ(3, s->def->resume); }},
        {"client takes the server's cipher",
         false,
         VREL_DIR_SEND,
         {{VREL_SESS_CIPHER, u8(3)}},
         [](vrel_session_t *s) { EXPECT_EQ(3, s->def->cipher); }},
        {"server word: chunked, block-size bit cleared",
         true,
         VREL_DIR_RECV,
         {{VREL_SESS_XOPT_FLAGS, be32(0x910)}},
         [](vrel_session_t *s) {
             // 0x910 is 0x800, 0x100 and 0x10. The 0x100 bit is cleared, which leaves 0x810, and
             // 0x800 also sets the separate chunked flag.
             EXPECT_EQ(0x810u, s->def->xopt_flags);
             EXPECT_EQ(1, s->def->chunked);
         }},
        {"client keeps its own word, narrowed by the answer",
         false,
         VREL_DIR_SEND,
         {{VREL_SESS_XOPT_FLAGS, be32(0x104)}},
         [](vrel_session_t *s) { EXPECT_EQ(VREL_XOPT_SYMLINK_SKIP, s->def->xopt_flags); }},
        {"client takes the job size",
         false,
         VREL_DIR_SEND,
         {{VREL_SESS_PRECALC, u8(2)}},
         [](vrel_session_t *s) { EXPECT_EQ(2, s->def->precalc); }},
        {"client sender ORs the time policy",
         false,
         VREL_DIR_SEND,
         {{VREL_SESS_TIME_POLICY, u8(2)}},
         [](vrel_session_t *s) {
             // A time policy from the server also switches on the lowest bit of the creation
             // policy, so the two fields have to be kept in step.
             EXPECT_EQ(1, s->def->create_policy & 1);
             EXPECT_EQ(2, s->def->time_policy);
         }},
        {"179 skipped when set",
         true,
         VREL_DIR_RECV,
         {{VREL_SESS_READ_BLOCK_SIZE, be32(8192)}, {VREL_SESS_WRITE_BLOCK_SIZE, be32(4096)}},
         [](vrel_session_t *s) {
             // The case starts with a read size of 65536 that is marked as set, and this keeps
             // 8192 out. No such mark is made for the write size, so 4096 is taken.
             EXPECT_EQ(65536u, s->def->read_block_size);
             EXPECT_EQ(4096u, s->def->write_block_size);
         }},
        {"server data key",
         true,
         VREL_DIR_RECV,
         {{VREL_SESS_DATA_KEY, fill(32, 7)}},
         [](vrel_session_t *s) {
             // The length of the entry becomes the key length, so a server that started with 16
             // moves to 32. The last byte is checked to show that the whole key was copied.
             EXPECT_EQ(32, s->security.key_len);
             EXPECT_EQ(7, s->security.data_key[31]);
             EXPECT_EQ(1, s->key_exchanged);
         }},
        {"server data key cut to 32 bytes",
         true,
         VREL_DIR_RECV,
         {{VREL_SESS_DATA_KEY, fill(40, 7)}},
         [](vrel_session_t *s) {
             // Of 40 bytes the first VREL_KEY_MAX are kept, and the length is cut along with them;
             // a length left at 40 would make later code read past the key.
             EXPECT_EQ(VREL_KEY_MAX, s->security.key_len);
             EXPECT_EQ(7, s->security.data_key[VREL_KEY_MAX - 1]);
         }},
        {"client takes a longer key cut to 32 bytes",
         false,
         VREL_DIR_SEND,
         {{VREL_SESS_DATA_KEY, fill(40, 7)}},
         [](vrel_session_t *s) { EXPECT_EQ(VREL_KEY_MAX, s->security.key_len); }},
        {"client takes a longer key",
         false,
         VREL_DIR_SEND,
         {{VREL_SESS_DATA_KEY, fill(32, 7)}},
         [](vrel_session_t *s) {
             // The client starts with 16 bytes. A longer key replaces its own and counts as an
             // exchange.
             EXPECT_EQ(32, s->security.key_len);
             EXPECT_EQ(1, s->key_exchanged);
         }},
        {"client refuses a shorter key",
         false,
         VREL_DIR_SEND,
         {{VREL_SESS_DATA_KEY, fill(8, 7)}},
         [](vrel_session_t *s) {
             // Eight bytes are fewer than the client's 16, so nothing is copied, not even the part
             // that would fit, and the exchange is not marked as done. The entry itself does not
             // fail the list.
             EXPECT_EQ(16, s->security.key_len);
             EXPECT_EQ(0, s->security.data_key[0]);
             EXPECT_EQ(0, s->key_exchanged);
         }},
        {"client keeps its key when the server's differs",
         false,
         VREL_DIR_SEND,
         {{VREL_SESS_DATA_KEY, fill(16, 9)}},
         [](vrel_session_t *s) {
             // The length is equal but the bytes are not: the client's key is all zeros here and
             // the answer's all nines. The client keeps its own and leaves the flag at 0, which is
             // how later code can tell.
             EXPECT_EQ(0, s->security.data_key[0]);
             EXPECT_EQ(0, s->key_exchanged);
         }},
        {"oversized key cut to its field",
         true,
         VREL_DIR_RECV,
         {{VREL_SESS_HDR_KEY, fill(40, 5)}},
         [](vrel_session_t *s) { EXPECT_EQ(5, s->security.hdr_key[31]); }},
        {"short integer fills the leading bytes",
         false,
         VREL_DIR_SEND,
         {{VREL_SESS_DGRAMSZ, {0x05, 0xD4}}},
         [](vrel_session_t *s) { EXPECT_EQ(0x05D40000u, s->def->dgram_size); }},
        {"long integer cut to its width",
         false,
         VREL_DIR_SEND,
         {{VREL_SESS_PEER_UDP_TL, {0, 0, 0, 1, 0xFF, 0xFF}}},
         [](vrel_session_t *s) { EXPECT_EQ(1u, s->peer_timer_level); }},
        {"text without its terminator",
         false,
         VREL_DIR_SEND,
         {{VREL_SESS_OS, {'O', 'S'}}},
         [](vrel_session_t *s) { EXPECT_STREQ("OS", s->peer_os); }},
        {"node id kept to 36 characters",
         false,
         VREL_DIR_SEND,
         {{VREL_SESS_REMOTE_NODE_ID, str(std::string(50, 'n'))}},
         [](vrel_session_t *s) { EXPECT_EQ(std::string(36, 'n'), s->peer_node_id); }},
        {"peer password of a receiving server",
         true,
         VREL_DIR_RECV,
         {{VREL_SESS_PEER_PASSWORD, str(":secret")}},
         [](vrel_session_t *s) {
             // The colon in front is dropped. The receiving server files the password for the
             // destination and leaves the source's alone.
             EXPECT_STREQ("secret", s->def->pvcl_dst_pass);
             EXPECT_EQ(nullptr, s->def->pvcl_src_pass);
         }},
        {"cipher mask",
         false,
         VREL_DIR_SEND,
         {{VREL_SESS_UDP_CIPHERS, u8(5)}},
         [](vrel_session_t *s) { EXPECT_EQ(5, s->peer_cipher_mask); }},
        {"IPv4 address of an IPv4 session",
         true,
         VREL_DIR_RECV,
         {{VREL_SESS_LOCAL_IP, {16, 2, 0x12, 0x34, 192, 0, 2, 1}}},
         [](vrel_session_t *s) {
             // The value holds just the 8 bytes that matter, without the padding of a full IPv4
             // address, and is still accepted. 0xC0000201 is 192.0.2.1.
             auto *in = reinterpret_cast<sockaddr_in *>(&s->announced_addr);
             EXPECT_EQ(AF_INET, in->sin_family);
             EXPECT_EQ(htons(0x1234), in->sin_port);
             EXPECT_EQ(htonl(0xC0000201), in->sin_addr.s_addr);
         }},
        {"IPv6 value without the IPv6 flag keeps its family",
         true,
         VREL_DIR_RECV,
         {{VREL_SESS_LOCAL_IP6,
           [] {
               // The 128-byte value holds the length byte 28, the family byte 30, the port in
               // bytes 2 and 3 (80) and the address from byte 8 on, so byte 23 is the last of its
               // 16 bytes.
               Bytes v(128, 0);
               v[0] = 28;
               v[1] = 30;
               v[3] = 80;
               v[23] = 1;
               return v;
           }()}},
         [](vrel_session_t *s) {
             // The family byte 30 on the wire is turned into the host's own AF_INET6, whatever
             // number that has here.
             auto *in6 = reinterpret_cast<sockaddr_in6 *>(&s->announced_addr);
             EXPECT_EQ(AF_INET6, in6->sin6_family);
             EXPECT_EQ(htons(80), in6->sin6_port);
             EXPECT_EQ(1, in6->sin6_addr.s6_addr[15]);
         }},
        {"close results into the peer's record",
         false,
         VREL_DIR_SEND,
         {{VREL_SESS_ERRCODE, be32(19)},
          {VREL_SESS_ERRTEXT, str(std::string(200, 'x'))},
          {VREL_SESS_REX_BLOCKS, be64(5)},
          {VREL_SESS_TOTAL_BLOCKS, be64(9)},
          {VREL_SESS_DS_STATS_FIRST, be32(1)},
          {VREL_SESS_DS_STATS_15, be32(15)},
          {VREL_SESS_DS_STATS_BYTES, be64(1000)},
          {VREL_SESS_RCV_PROGRESS1, be64(77)}},
         [](vrel_session_t *s) {
             // A sender's peer is the receiver, so all results go into the receiver's record, and
             // the progress value goes into the statistics.
             EXPECT_EQ(19, s->receiver_result.errcode);
             EXPECT_EQ(127u, s->receiver_result.errtext_len);
             EXPECT_EQ(std::string(127, 'x'), s->receiver_result.errtext);
             EXPECT_EQ(0u, s->sender_result.rex_blocks); /* a sender skips 84 */
             EXPECT_EQ(9u, s->receiver_result.total_blocks);
             EXPECT_EQ(1u, s->receiver_result.ds_stats.counts[0]);
             EXPECT_EQ(15u, s->receiver_result.ds_stats.counts[14]);
             EXPECT_EQ(1000u, s->receiver_result.ds_stats.bytes);
             EXPECT_EQ(77u, s->stats.rcv_progress[0]);
         },
         VREL_SESS_MSG_CLOSE},
        {"keepalive refuses sources",
         true,
         VREL_DIR_RECV,
         {{VREL_SESS_KEEPALIVE, u8(1)}, {VREL_SESS_SOURCE, str("/x")}},
         [](vrel_session_t *s) {
             // The source is dropped and the error is recorded, but the list still returns 0.
             // Callers have to look at the error code as well as at the result of the call.
             EXPECT_EQ(VREL_E_TOO_MANY_SOURCES, s->error.code);
             EXPECT_STREQ("Sources are not allowed in keepalive mode.", s->error.message);
             EXPECT_EQ(0u, s->def->chunks[0].count);
         }},
        {"two-session server without threshold",
         true,
         VREL_DIR_RECV,
         {{VREL_SESS_MS_COUNT, be32(2)}},
         nullptr},
        {"two-session server with threshold",
         true,
         VREL_DIR_RECV,
         {{VREL_SESS_MS_COUNT, be32(2)}, {VREL_SESS_MS_THRESHOLD, be64(1 << 20)}},
         [](vrel_session_t *s) { EXPECT_EQ(1 << 20, s->def->ms_threshold); }},
        {"two-session server, threshold unset on both ends",
         true,
         VREL_DIR_RECV,
         {{VREL_SESS_MS_COUNT, be32(2)}, {VREL_SESS_MS_THRESHOLD, be64(static_cast<uint64_t>(-1))}},
         [](vrel_session_t *s) { EXPECT_EQ(0, s->def->ms_threshold); }},
        {"unknown types are skipped",
         false,
         VREL_DIR_SEND,
         {{99, u8(1)}, {5000, u8(1)}},
         [](vrel_session_t *) {}},
        {"a session UUID that is no UUID",
         true,
         VREL_DIR_RECV,
         {{VREL_SESS_UUID, str("../../etc/passwd-aaaa-bbbb-cccc-ddddd")}},
         nullptr},
        {"a short session UUID", true, VREL_DIR_RECV, {{VREL_SESS_UUID, str("1234")}}, nullptr},
        {"path characters in a UUID's shape",
         true,
         VREL_DIR_RECV,
         {{VREL_SESS_UUID, str("../../et-c/pa-sswd-aaaa-bbbbbbbbbbbb")}},
         nullptr},
        {"a session UUID with a dash out of place",
         true,
         VREL_DIR_RECV,
         {{VREL_SESS_UUID, str("0f1e2d3c4-b5a-6978-8796-a5b4c3d2e1f0")}},
         nullptr},
        {"a session UUID",
         true,
         VREL_DIR_RECV,
         {{VREL_SESS_UUID, str("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")}},
         [](vrel_session_t *s) {
             // The accepted shape has 8, 4, 4, 4 and 12 characters between its dashes. The refused
             // cases around it break the length, the place of a dash or the kind of characters.
             EXPECT_STREQ("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", s->head.uuid);
         }},
        {"a destination that is neither a URL nor a path",
         true,
         VREL_DIR_RECV,
         {{VREL_SESS_DEST, str("a b://x")}},
         nullptr},
        {"a session UUID one character too long",
         true,
         VREL_DIR_RECV,
         {{VREL_SESS_UUID, str("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f00")}},
         nullptr},
        /* Values longer than their fields: cut to the field, nothing written past it. */
        {"pass-phrase summary kept to 5 bytes",
         true,
         VREL_DIR_RECV,
         {{VREL_SESS_PASSPHRASE_SUMMARY, fill(4000, 3)}},
         [](vrel_session_t *s) {
             EXPECT_EQ(3, s->def->pp_len);
             EXPECT_EQ(3, s->def->pp_digits);
             EXPECT_EQ(1, s->def->pp_summary_rcvd);
         }},
        {"MAC key kept to 8 bytes",
         true,
         VREL_DIR_RECV,
         {{VREL_SESS_MAC_KEY, fill(4000, 6)}},
         [](vrel_session_t *s) {
             EXPECT_EQ(6, s->security.mac_key[VREL_MAC_KEY_LEN - 1]);
             // A null digest shows that the surplus of the 4,000 bytes did not run on into the
             // pointer.
             EXPECT_EQ(nullptr, s->security.digest);
         }},
        {"socket address kept to 128 bytes",
         true,
         VREL_DIR_RECV,
         {{VREL_SESS_LOCAL_IP,
           [] {
               Bytes v(4000, 7);
               v[0] = 16;
               v[1] = 2;
               return v;
           }()}},
         [](vrel_session_t *s) { EXPECT_EQ(AF_INET, s->announced_addr.ss_family); }},
        {"token piece kept to 127 characters",
         true,
         VREL_DIR_RECV,
         {{VREL_SESS_SUBCHUNK_TOKEN, str(std::string(4000, 't'))}},
         [](vrel_session_t *s) {
             ASSERT_NE(nullptr, s->subchunk_token);
             // The size constant includes the NUL, so one character fewer than that is kept.
             EXPECT_EQ(std::string(VREL_SUBCHUNK_TOKEN_SIZE - 1, 't'), s->subchunk_token);
         }},
        {"MAC text kept to 17 characters",
         true,
         VREL_DIR_RECV,
         {{VREL_SESS_PEER_MAC, str(std::string(4000, 'm'))}},
         [](vrel_session_t *s) { EXPECT_EQ(std::string(17, 'm'), s->peer_mac); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::LogCapture logs;
        auto apply = [&c](Sess &s) {
            // Each case starts from these values, and several rely on them: resume 2 shows that a
            // client does not go up to 3, the 16-byte key makes 8 bytes too short and 32 longer,
            // and the mark on the read size keeps type 179 out. A change here changes what those
            // cases prove.
            s.s->def->resume = 2;
            s.s->security.key_len = 16;
            s.s->def->read_block_size = 65536;
            s.s->def->read_block_size_set = 1;
            Bytes b = wire(c.list);
            // Without a message of its own, a case goes through the reader of the open exchange,
            // where the side decides whether the list is a request or a response.
            return c.msg < 0 ? s.apply(c.list)
                             : vrel_sess_apply_list(s.s, b.data(), static_cast<uint32_t>(b.size()),
                                                    static_cast<vrel_sess_msg_t>(c.msg));
        };
        // First alone, with its session freed: a value written past its field shows there.
        EXPECT_TRUE(zvtest::ends_cleanly([&] {
            Sess s(c.server, c.direction);
            (void)apply(s);
        }));
        // The record of the first run was destroyed inside the call above, so the list is applied
        // once more to a new one whose fields can be checked.
        Sess s(c.server, c.direction);
        int rc = apply(s);
        if (c.check) {
            EXPECT_EQ(0, rc);
            c.check(s.s);
        } else {
            EXPECT_EQ(VREL_SESS_LIST_REFUSED, rc);
        }
    }
}

TEST_F(VrelOptSess, MultiSessionThresholdCheck) {
    zvtest::LogCapture logs;
    Sess server(true, VREL_DIR_RECV);
    // The count alone is refused, while the same count followed by a threshold is taken in the
    // cases above. The check therefore has to wait for the end of the list, as the threshold comes
    // after the count.
    EXPECT_EQ(VREL_SESS_LIST_REFUSED, server.apply({{VREL_SESS_MS_COUNT, be32(2)}}));
    EXPECT_EQ(VREL_E_MULTI_SESSION_CLIENT, server.s->error.code);
    EXPECT_TRUE(logs.contains("Client version of multi-session transfer is not supported"));
    /* The count is the client's own: a response without the server's threshold fails it. */
    Sess client(false, VREL_DIR_SEND);
    client.s->def->cluster_num_nodes = 2;
    EXPECT_EQ(VREL_SESS_LIST_REFUSED, client.apply({{VREL_SESS_MS_COUNT, be32(2)}}));
    EXPECT_EQ(VREL_E_MULTI_SESSION_SERVER, client.s->error.code);
    EXPECT_TRUE(logs.contains("Server version of multi-session transfer is not supported"));
}

/* A value of |width| bytes, big-endian. */
static Bytes be(uint64_t v, int width) {
    Bytes b;
    // The loop goes from the highest byte down to the lowest: 5 in four bytes is 00 00 00 05, and
    // -3 in eight bytes is seven times FF and then FD. Bits above the given width are dropped.
    for (int i = width - 1; i >= 0; i--)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

/*
 * Every bounded integer type: the bound itself, one past it, 0 and the
 * largest value its width holds, read by the side that acts on it. A value
 * outside fails the list with error 2 and applies nothing of the entry.
 */
TEST_F(VrelOptSess, BoundedValuesRefuseTheListOutsideTheirBound) {
    struct Case {
        const char *what;
        uint16_t type;
        int width;
        bool server; /* the side that reads it: a server a request, a client a response */
        // Held as 64 bits for every width, so negative values are written as casts and be() cuts
        // them to the width of the entry.
        uint64_t value;
        bool taken;
    };
    // The largest value of a width has all bits set and reads as -1 in a signed field. The rate
    // policy takes it as unset and the overwrite type takes it as well, while the cipher or the
    // resume level refuses it.
    const uint64_t kMax32 = UINT32_MAX, kMax16 = UINT16_MAX, kMax8 = UINT8_MAX;
    // Not every range is a plain run from 0. The direction refuses 0, and the cipher code takes
    // only the three named algorithms. The overwrite type takes 3, the never value and 255 but not
    // 64, and the threshold takes INT64_MAX, -1 and -2 but neither -3 nor 2 to the power of 63. A
    // new bounded type needs a row on each side of its limits.
    const Case cases[] = {
        {"cipher", VREL_SESS_CIPHER, 1, true, 3, true},
        {"cipher", VREL_SESS_CIPHER, 1, true, 4, false},
        {"cipher", VREL_SESS_CIPHER, 1, true, 0, true},
        {"cipher", VREL_SESS_CIPHER, 1, true, kMax8, false},
        {"cipher from a server", VREL_SESS_CIPHER, 1, false, 4, false},
        {"rate policy", VREL_SESS_RATE_POLICY, 1, true, VREL_POLICY_TRICKLE, true},
        {"rate policy", VREL_SESS_RATE_POLICY, 1, true, 3, false},
        {"rate policy", VREL_SESS_RATE_POLICY, 1, true, 0, true},
        {"rate policy unset", VREL_SESS_RATE_POLICY, 1, true, kMax8, true},
        {"rate policy from a server", VREL_SESS_RATE_POLICY, 1, false, 7, false},
        {"policy cap", VREL_SESS_POLICY_CAP, 1, false, VREL_POLICY_TRICKLE, true},
        {"policy cap", VREL_SESS_POLICY_CAP, 1, false, 3, false},
        {"policy cap", VREL_SESS_POLICY_CAP, 1, false, 0, true},
        {"policy cap unset", VREL_SESS_POLICY_CAP, 1, false, kMax8, true},
        {"target percentage", VREL_SESS_TARGET_PCT, 4, true, 100, true},
        {"target percentage", VREL_SESS_TARGET_PCT, 4, true, 101, false},
        {"target percentage", VREL_SESS_TARGET_PCT, 4, true, 0, true},
        {"target percentage", VREL_SESS_TARGET_PCT, 4, true, kMax32, false},
        {"min percentage", VREL_SESS_MIN_PCT, 4, true, 100, true},
        {"min percentage", VREL_SESS_MIN_PCT, 4, true, 101, false},
        {"min percentage", VREL_SESS_MIN_PCT, 4, true, 0, true},
        {"min percentage", VREL_SESS_MIN_PCT, 4, true, kMax32, false},
        {"priority", VREL_SESS_PRIORITY, 4, true, VREL_PRIORITY_NORMAL, true},
        {"priority", VREL_SESS_PRIORITY, 4, true, 3, false},
        {"priority", VREL_SESS_PRIORITY, 4, true, 0, true},
        {"priority", VREL_SESS_PRIORITY, 4, true, kMax32, false},
        {"priority cap", VREL_SESS_PRIORITY_CAP, 4, false, VREL_PRIORITY_NORMAL, true},
        {"priority cap", VREL_SESS_PRIORITY_CAP, 4, false, 3, false},
        {"priority cap", VREL_SESS_PRIORITY_CAP, 4, false, 0, true},
        {"priority cap", VREL_SESS_PRIORITY_CAP, 4, false, kMax32, false},
        {"rate module", VREL_SESS_NET_RC_MODULE, 2, true, VREL_RM_ALG_AIR, true},
        {"rate module", VREL_SESS_NET_RC_MODULE, 2, true, 5, false},
        {"rate module", VREL_SESS_NET_RC_MODULE, 2, true, 0, true},
        {"rate module", VREL_SESS_NET_RC_MODULE, 2, true, kMax16, false},
        {"cipher code", VREL_SESS_CRYPTO_ALG, 4, true, VREL_CIPHER_AES256, true},
        {"cipher code", VREL_SESS_CRYPTO_ALG, 4, true, VREL_CIPHER_AES256 + 1, false},
        {"cipher code", VREL_SESS_CRYPTO_ALG, 4, true, VREL_CIPHER_AES192, true},
        {"cipher code", VREL_SESS_CRYPTO_ALG, 4, true, VREL_CIPHER_AES128, true},
        {"cipher code", VREL_SESS_CRYPTO_ALG, 4, true, 0, false},
        {"cipher code", VREL_SESS_CRYPTO_ALG, 4, true, kMax32, false},
        {"control HMAC", VREL_SESS_HMAC_ALG, 4, true, VREL_HMAC_SHA256, true},
        {"control HMAC", VREL_SESS_HMAC_ALG, 4, true, 4, false},
        {"control HMAC", VREL_SESS_HMAC_ALG, 4, true, 0, true},
        {"control HMAC", VREL_SESS_HMAC_ALG, 4, true, kMax32, false},
        {"control HMAC from a server", VREL_SESS_HMAC_ALG, 4, false, 4, false},
        {"own measurement", VREL_SESS_PEER_BWMEAS_OP, 1, true, 2, true},
        {"own measurement", VREL_SESS_PEER_BWMEAS_OP, 1, true, 3, false},
        {"own measurement", VREL_SESS_PEER_BWMEAS_OP, 1, true, 0, true},
        {"own measurement", VREL_SESS_PEER_BWMEAS_OP, 1, true, kMax8, false},
        {"peer measurement", VREL_SESS_BWMEAS_OP, 1, true, 2, true},
        {"peer measurement", VREL_SESS_BWMEAS_OP, 1, true, 3, false},
        {"peer measurement", VREL_SESS_BWMEAS_OP, 1, true, 0, true},
        {"peer measurement", VREL_SESS_BWMEAS_OP, 1, true, kMax8, false},
        {"direction", VREL_SESS_DATA_OP, 1, true, VREL_DIR_BWMEAS, true},
        {"direction", VREL_SESS_DATA_OP, 1, true, 4, false},
        {"direction", VREL_SESS_DATA_OP, 1, true, 0, false},
        {"direction", VREL_SESS_DATA_OP, 1, true, kMax8, false},
        {"resume", VREL_SESS_RESUME, 1, true, 4, true},
        {"resume", VREL_SESS_RESUME, 1, true, 5, false},
        {"resume", VREL_SESS_RESUME, 1, true, 0, true},
        {"resume", VREL_SESS_RESUME, 1, true, kMax8, false},
        {"resume from a server", VREL_SESS_RESUME, 1, false, 5, false},
        {"overwrite", VREL_SESS_OVERWRITE, 1, true, 3, true},
        {"overwrite", VREL_SESS_OVERWRITE, 1, true, 4, false},
        {"overwrite", VREL_SESS_OVERWRITE, 1, true, 0, true},
        {"overwrite never", VREL_SESS_OVERWRITE, 1, true, VREL_OVERWRITE_NEVER, true},
        {"overwrite always", VREL_SESS_OVERWRITE, 1, true, kMax8, true},
        {"overwrite", VREL_SESS_OVERWRITE, 1, true, 64, false},
        {"file pairs", VREL_SESS_FILE_PAIR_LIST, 1, true, 2, true},
        {"file pairs", VREL_SESS_FILE_PAIR_LIST, 1, true, 3, false},
        {"file pairs", VREL_SESS_FILE_PAIR_LIST, 1, true, 0, true},
        {"file pairs", VREL_SESS_FILE_PAIR_LIST, 1, true, kMax8, false},
        {"job size", VREL_SESS_PRECALC, 1, true, 2, true},
        {"job size", VREL_SESS_PRECALC, 1, true, 3, false},
        {"job size", VREL_SESS_PRECALC, 1, true, 0, true},
        {"job size", VREL_SESS_PRECALC, 1, false, kMax8, false},
        {"checksum, old form", VREL_SESS_CSUM_OLD, 1, true, VREL_CSUM_SHA1, true},
        {"checksum, old form", VREL_SESS_CSUM_OLD, 1, true, 3, false},
        {"checksum, old form", VREL_SESS_CSUM_OLD, 1, true, 0, true},
        {"checksum, old form", VREL_SESS_CSUM_OLD, 1, true, kMax8, false},
        {"checksum", VREL_SESS_CSUM, 1, false, VREL_CSUM_SHA1, true},
        {"checksum", VREL_SESS_CSUM, 1, false, 3, false},
        {"checksum", VREL_SESS_CSUM, 1, false, 0, true},
        {"checksum", VREL_SESS_CSUM, 1, true, kMax8, false},
        {"read size", VREL_SESS_READ_BLOCK_SIZE, 4, true, 64u << 20, true},
        {"read size", VREL_SESS_READ_BLOCK_SIZE, 4, true, (64u << 20) + 1, false},
        {"read size", VREL_SESS_READ_BLOCK_SIZE, 4, true, 0, true},
        {"read size", VREL_SESS_READ_BLOCK_SIZE, 4, true, kMax32, false},
        {"threshold", VREL_SESS_MS_THRESHOLD, 8, true, 1u << 20, true},
        {"threshold", VREL_SESS_MS_THRESHOLD, 8, true, 0, true},
        {"threshold", VREL_SESS_MS_THRESHOLD, 8, false, INT64_MAX, true},
        {"threshold unset", VREL_SESS_MS_THRESHOLD, 8, true, static_cast<uint64_t>(-1), true},
        {"threshold none", VREL_SESS_MS_THRESHOLD, 8, false, static_cast<uint64_t>(-2), true},
        {"threshold", VREL_SESS_MS_THRESHOLD, 8, true, static_cast<uint64_t>(-3), false},
        {"threshold", VREL_SESS_MS_THRESHOLD, 8, true, uint64_t{1} << 63, false},
        {"threshold from a server", VREL_SESS_MS_THRESHOLD, 8, false, static_cast<uint64_t>(-3),
         false},
    };
    zvtest::LogCapture logs;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.value));
        // The side in the row decides how the list is read, and it also picks the direction, so
        // that the client always sends and the server always receives.
        Sess s(c.server, c.server ? VREL_DIR_RECV : VREL_DIR_SEND);
        /* After the entry, one that shows whether the walk went on. */
        int rc = s.apply({{c.type, be(c.value, c.width)}, {VREL_SESS_DELETE_AFTER, u8(1)}});
        if (c.taken) {
            EXPECT_EQ(0, rc);
            // An accepted value must leave no error behind either; the result of the call alone
            // would not show that.
            EXPECT_EQ(0, s.s->error.code);
            EXPECT_EQ(1, s.s->def->delete_after);
        } else {
            EXPECT_EQ(VREL_SESS_LIST_REFUSED, rc);
            EXPECT_EQ(VREL_E_BAD_PROTOCOL, s.s->error.code);
            EXPECT_EQ(0, s.s->def->delete_after);
        }
    }
    EXPECT_TRUE(logs.contains("Session TLV type 10 value 4 out of bound - possible malicious "
                              "attack"));
    // The value is logged as a signed number, so the 64-bit pattern of 2 to the power of 64 minus
    // 3 appears as -3.
    EXPECT_TRUE(logs.contains("Session TLV type 178 value -3 out of bound"));
}

/* What refusal leaves: a server answers the code, nothing of the refused entry is applied. */
TEST_F(VrelOptSess, RefusedValueIsNotApplied) {
    Sess s(true, VREL_DIR_RECV);
    // Known values go in first, so that the checks below can tell a field left alone from one
    // overwritten with 9.
    s.s->rates.policy = VREL_POLICY_FIXED;
    s.s->security.peer_hmac = VREL_HMAC_MD5;
    EXPECT_EQ(VREL_SESS_LIST_REFUSED, s.apply({{VREL_SESS_RATE_POLICY, u8(9)}}));
    EXPECT_EQ(VREL_POLICY_FIXED, s.s->rates.policy);
    // The text kept in the session is shorter than the logged line and names the type by its
    // number, 16 for the rate policy.
    EXPECT_STREQ("Session TLV 16 value 9 out of bound", s.s->error.message);
    Sess h(true, VREL_DIR_RECV);
    h.s->security.peer_hmac = VREL_HMAC_MD5;
    EXPECT_EQ(VREL_SESS_LIST_REFUSED, h.apply({{VREL_SESS_HMAC_ALG, be32(9)}}));
    EXPECT_EQ(VREL_HMAC_MD5, h.s->security.peer_hmac);
}

/* The multi-session count (at most 256), and an index that names one of the sessions. */
TEST_F(VrelOptSess, MultiSessionCountAndIndexWithinTheirBounds) {
    struct Case {
        uint32_t count, index;
        bool taken;
    } const cases[] = {
        {256, 0, true}, {257, 0, false}, {0, 0, true},  {UINT32_MAX, 0, false}, {4, 3, true},
        {4, 4, false},  {1, 0, true},    {1, 1, false}, {0, UINT32_MAX, false}, {256, 255, true},
    };
    // The index has to be below the count: 3 of 4 passes and 4 of 4 does not. A count of 0 still
    // allows index 0, but no large index, and 256 sessions end at index 255.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.index));
        Sess s(true, VREL_DIR_RECV);
        // A threshold is always sent along. Without it a count such as 256 would be refused for
        // the missing threshold, and the case would say nothing about the bounds.
        int rc = s.apply({{VREL_SESS_MS_COUNT, be32(c.count)},
                          {VREL_SESS_MS_INDEX, be32(c.index)},
                          {VREL_SESS_MS_THRESHOLD, be64(0)}});
        EXPECT_EQ(c.taken ? 0 : VREL_SESS_LIST_REFUSED, rc);
        EXPECT_EQ(c.taken ? 0 : VREL_E_BAD_PROTOCOL, s.s->error.code);
    }
}

TEST_F(VrelOptSess, MalformedListsFailOrEndSafely) {
    zvtest::LogCapture logs;
    {
        /* The third entry claims more bytes than the list holds. */
        Sess s(true, VREL_DIR_RECV);
        Bytes b = wire({{VREL_SESS_DELETE_BEFORE, u8(1)}, {VREL_SESS_DELETE_AFTER, u8(1)}});
        // Type 0x2D is 45, and its total of 0x40 is 64 bytes, so 62 bytes of value are claimed and
        // only two follow. The log line below names those 62.
        b.insert(b.end(), {0x2D, 0x40, 'x', 'y'});
        // A broken length gives -1, apart from VREL_SESS_LIST_REFUSED, which stands for a
        // well-formed entry with a value that is not accepted.
        EXPECT_EQ(-1, process_vrel_opt_sess(s.s, b.data(), static_cast<uint32_t>(b.size())));
        EXPECT_EQ(VREL_E_BAD_PROTOCOL, s.s->error.code);
        EXPECT_STREQ("Session TLV length invalid", s.s->error.message);
        EXPECT_EQ(1, s.s->def->delete_after); /* entries before stay applied */
        EXPECT_EQ(nullptr, s.s->peer_os);
        EXPECT_TRUE(logs.contains("Session TLV length incorrect t=2d l=62"));
    }
    {
        /* A long header cut by the list's end. */
        Sess s(true, VREL_DIR_RECV);
        // The top bit of the first byte calls for the four-byte header, and the list ends after
        // three bytes, so not even the total can be read.
        const uint8_t b[] = {0xB0, 0x06, 0x00};
        EXPECT_EQ(-1, process_vrel_opt_sess(s.s, b, sizeof(b)));
        EXPECT_EQ(VREL_E_BAD_PROTOCOL, s.s->error.code);
    }
    {
        /* A total below the header size ends the walk; the list counts as read. */
        Sess s(true, VREL_DIR_RECV);
        Bytes b = wire({{VREL_SESS_DELETE_AFTER, u8(1)}});
        // A total of 1 is less than the two bytes of its own header, so there is no way to find
        // the next entry. The bytes behind it are not looked at, and unlike a total that is too
        // large this does not fail the list.
        b.insert(b.end(), {0x2D, 0x01, 0xB1, 0x03, 0x01});
        EXPECT_EQ(0, process_vrel_opt_sess(s.s, b.data(), static_cast<uint32_t>(b.size())));
        EXPECT_EQ(0, s.s->error.code);
        EXPECT_TRUE(logs.contains("Error parsing TLV (bad length) T=45 L=1"));
    }
}

TEST_F(VrelOptSess, ServerListOfSourcesIsBounded) {
    zvtest::LogCapture logs;
    Sess s(true, VREL_DIR_RECV);
    // With file pairs the sources are collected in the token's path buffer too, so the test has to
    // supply that buffer. It is zeroed and so starts as an empty string.
    s.s->def->pair_list = 2;
    s.s->def->token_paths = static_cast<char *>(calloc(1, VREL_TOKEN_PATHS_SIZE));
    std::vector<E> list;
    for (int i = 0; i < 6550; i++)
        list.push_back({VREL_SESS_SOURCE, str("/p" + std::to_string(i))});
    /* Several lists, as AddPath messages bring them. */
    size_t at = 0;
    while (at < list.size()) {
        // The lists start at entries 0, 2000, 4000 and 6000, and the last one holds the remaining
        // 550. The limit is reached only there, so the count has to carry over from one list to
        // the next.
        std::vector<E> part(list.begin() + static_cast<long>(at),
                            list.begin() + static_cast<long>(std::min(at + 2000, list.size())));
        ASSERT_EQ(0, s.apply(part));
        at += part.size();
    }
    // 6,550 were sent and 6,549 are kept: the last one, /p6549, is dropped and logged once, while
    // its list still returns 0.
    EXPECT_EQ(6549u, s.s->def->chunks[0].count);
    EXPECT_STREQ("/p6548", s.s->def->chunks[0].paths[6548]);
    EXPECT_EQ(1u, logs.count("Too many sources specified"));
    /* Only the sources of each pair (even entries) reach the token's path buffer. */
    std::string first(s.s->def->token_paths);
    // std::string stops at the first NUL, so this is only the first path in the buffer. Entry 6000
    // opens the last list and is even, hence a source.
    EXPECT_EQ("/p6000", first); /* the buffer restarts with each list */
}

TEST_F(VrelOptSess, UploadSendsPathsUpTo16KiB) {
    zvtest::LogCapture logs;
    Sess c(false, VREL_DIR_SEND);
    c.s->head.ds_flag = 1;
    std::string name(99, 'p'); /* 100 bytes with the slash */
    // A path is a slash, 96 letters and three digits, 100 characters in all. The digits run from
    // the lowest to the highest, so number 123 ends in 321, and the 300 paths all differ.
    for (int i = 0; i < 300; i++)
        vrel_pathchunk_append(
            &c.s->def->chunks[0],
            vrel_mem_strdup(("/" + name.substr(0, 96) + std::to_string(i % 10) +
                             std::to_string(i / 10 % 10) + std::to_string(i / 100))
                                .c_str()));
    int len = build_tlv_sess(buf_, c.s, 1);
    ASSERT_GT(len, 0);
    size_t paths = 0;
    for (const E &e : entries(buf_, static_cast<size_t>(len)))
        paths += e.type == VREL_SESS_SOURCE;
    /* 100 bytes a path: the 164th passes 16,384 and is the last one sent. */
    EXPECT_EQ(164u, paths);
    EXPECT_TRUE(logs.contains("Source list is long - only sending first 163 paths to peer"));
}

TEST_F(VrelOptSess, OverflowYieldsNothing) {
    zvtest::LogCapture logs;
    Sess c(false, VREL_DIR_SEND);
    c.s->head.ds_flag = 1;
    // Two values of 20,000 characters do not fit into one list together. The builder then returns
    // 0 and not a list cut short, so a caller must treat 0 as a failure and send nothing.
    c.s->def->dest = strdup(std::string(20000, 'd').c_str());
    c.s->def->srcbase = strdup(std::string(20000, 's').c_str());
    EXPECT_EQ(0, build_tlv_sess(buf_, c.s, 1));
    EXPECT_TRUE(logs.contains("Session TLV overflow"));

    /* A receiving client's list without sources: the scratch build fits. */
    Sess d(false, VREL_DIR_RECV);
    EXPECT_GT(build_tlv_sess(buf_, d.s, 0), 0);
}

TEST_F(VrelOptSess, InvalidCipherCodeRecordsErrorAndOmitsKeys) {
    zvtest::LogCapture logs;
    Sess c(false, VREL_DIR_SEND);
    // 0x1234 is 4660, the number in the log line, and none of the known ciphers.
    c.s->security.cipher = 0x1234;
    int len = build_tlv_sess(buf_, c.s, 0);
    // The list is still built, only without the key entries. A length above 0 is no proof of
    // success here; the error recorded in the session has to be checked as well.
    ASSERT_GT(len, 0);
    for (const E &e : entries(buf_, static_cast<size_t>(len))) {
        EXPECT_NE(36, e.type);
        EXPECT_NE(35, e.type);
    }
    EXPECT_EQ(VREL_E_BAD_PROTOCOL, c.s->error.code);
    EXPECT_STREQ("Invalid security param", c.s->error.message);
    EXPECT_TRUE(logs.contains("Invalid security param enc algorithm 4660 - possible malicious "
                              "attack"));
}

TEST_F(VrelOptSess, Ipv6SessionAddresses) {
    Sess c(false, VREL_DIR_SEND);
    c.s->ipv6 = 1;
    c.s->local_addr = ipv6("2001:db8::1", 40000);
    // 64:ff9b::/96 is the well-known NAT64 prefix, and c000:201 holds the IPv4 address 192.0.2.1.
    // The peer therefore sits on IPv4 although this end uses IPv6.
    c.s->peer_addr = ipv6("64:ff9b::c000:201", 33001);
    int len = build_tlv_sess(buf_, c.s, 0);
    std::vector<E> es = entries(buf_, static_cast<size_t>(len));
    std::vector<E> addr;
    for (const E &e : es)
        if (e.type == VREL_SESS_IPV6 || e.type == VREL_SESS_LOCAL_IP ||
            e.type == VREL_SESS_PEER_IP || e.type == VREL_SESS_LOCAL_IP6 ||
            e.type == VREL_SESS_PEER_IP6)
            addr.push_back(e);
    ASSERT_EQ(5u, addr.size());
    EXPECT_EQ(u8(0), addr[0].v); /* a NAT64 peer is told IPv4 */
    // The two IPv4 entries are sent even for an IPv6 session. In place of an address they hold a
    // length byte of 0, the family byte 2 and all bits set in port and address.
    const Bytes placeholder = {0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(50, addr[1].type);
    EXPECT_EQ(placeholder, addr[1].v);
    EXPECT_EQ(153, addr[2].type);
    // The real addresses go out in entries of their own, with values of the full 128 bytes.
    ASSERT_EQ(128u, addr[2].v.size());
    // The length byte is 28 and the family byte 30, which is fixed for the wire and need not match
    // AF_INET6 on this host.
    EXPECT_EQ(28, addr[2].v[0]);
    EXPECT_EQ(30, addr[2].v[1]);
    EXPECT_EQ(be16(40000), Bytes(addr[2].v.begin() + 2, addr[2].v.begin() + 4));
    // The address starts at byte 8, so 2001: begins with 0x20 there, and the final 1 is at 8 + 15
    // = 23.
    EXPECT_EQ(0x20, addr[2].v[8]);
    EXPECT_EQ(0x01, addr[2].v[23]);
    EXPECT_EQ(51, addr[3].type);
    EXPECT_EQ(placeholder, addr[3].v);
    EXPECT_EQ(154, addr[4].type);

    /* An IPv6 server takes the real addresses and keeps them. */
    Sess s(true, VREL_DIR_RECV);
    s.s->ipv6 = 1;
    // The list holds the placeholder first and the real address after it. The server must end up
    // with the real one, whatever the first did to the field.
    ASSERT_EQ(0, process_vrel_opt_sess(s.s, buf_, static_cast<uint32_t>(len)));
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&s.s->announced_addr);
    EXPECT_EQ(AF_INET6, in6->sin6_family);
    EXPECT_EQ(0, memcmp(&in6->sin6_addr,
                        &reinterpret_cast<sockaddr_in6 *>(&c.s->local_addr)->sin6_addr, 16));
    EXPECT_EQ(0, s.s->ipv6); /* the peer's flag, for a NAT64 path */
}

TEST_F(VrelOptSess, SocketAddressRoundTrip) {
    const zv_sock_addr_t addrs[] = {ipv4("203.0.113.9", 1), ipv6("fe80::1", 65535)};
    for (const zv_sock_addr_t &a : addrs) {
        zv_sock_addr_t in = a;
        // The scope id exists only in IPv6 addresses and is given a value so that losing it on the
        // way would show.
        if (in.ss_family == AF_INET6)
            reinterpret_cast<sockaddr_in6 *>(&in)->sin6_scope_id = 3;
        uint8_t v[128];
        uint32_t len = vrel_sess_sockaddr_encode(&in, v);
        zv_sock_addr_t out;
        // The family byte of the encoded value is passed separately. The output starts
        // uninitialised, so the decoder has to write every byte of it for the comparison of the
        // whole structure to hold.
        vrel_sess_sockaddr_decode(v, len, v[1], &out);
        EXPECT_EQ(0, memcmp(&in, &out, sizeof(in)));
    }
    uint8_t v[128];
    zv_sock_addr_t out;
    // With a length of 0 nothing may be read, as the value is uninitialised here. The output still
    // has to be cleared, which the family of 0 shows.
    vrel_sess_sockaddr_decode(v, 0, 7, &out);
    EXPECT_EQ(0, out.ss_family);
}

namespace {

class VrelOptSessLogging : public ::testing::Test {
protected:
    void SetUp() override {
        // This comes before any conf_init in the test. The three logging values are process-wide,
        // so they are saved before the test changes them.
        ASSERT_GE(zv_uac_initialize(), 0);
        saved_log_ = zv_log_get();
        saved_dbg_ = zv_dbg_get();
        saved_level_ = g_dbg_level;
    }
    void TearDown() override {
        // The test closes the configuration after each round itself; the call here also covers a
        // round that an ASSERT ended early. The logging values are put back last, when nothing
        // that could still change them is left.
        conf_fini();
        zv_uac_deinitialize();
        zv_log_set(saved_log_);
        zv_dbg_set(saved_dbg_);
        zv_dbg_set_all(saved_level_);
    }
    int saved_log_ = 0, saved_dbg_ = 0, saved_level_ = 0;
};

} // namespace

/* A client's TLV 14 never lifts the server above what its configuration allows. */
TEST_F(VrelOptSessLogging, PeerLogFlagsWithinTheConfiguredLevel) {
    struct Case {
        const char *level; /* the configured logging level */
        bool verbose_on;   /* logging after the peer asked for it */
        bool debug_on;     /* debug output after the peer asked for it */
        unsigned refusals; /* "debug logging ... does not allow it" lines (logged when on) */
    };
    const Case cases[] = {{"disable", false, false, 0},
                          {"log", true, false, 1},
                          {"dbg1", true, true, 0},
                          {"dbg2", true, true, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        std::string text = std::string("<CONF version=\"2\"><default><logging><level>") + c.level +
                           "</level></logging></default></CONF>";
        ASSERT_EQ(0, conf_init(text.c_str(), nullptr));
        zv_dbg_set(0);
        zv_dbg_set_all(0);
        {
            zvtest::LogCapture logs(false);
            // Both switches are turned off again once the capture exists, so whatever is on after
            // the list was applied was turned on by the list.
            zv_dbg_set(0);
            zv_log_set(0);
            Sess s(true, VREL_DIR_RECV);
            ASSERT_EQ(0, s.apply({{VREL_SESS_PEER_LOG, u8(3)}}));
            // The peer's wish is stored in full, 3 for both kinds of output, even where the
            // configuration allows neither. What takes effect shows only in the switches checked
            // below.
            EXPECT_EQ(3, s.s->def->peer_log_flags);
            EXPECT_EQ(c.debug_on ? 1 : 0, zv_dbg_get());
            EXPECT_EQ(c.debug_on ? 1 : 0, g_dbg_level);
            EXPECT_EQ(c.verbose_on ? 1 : 0, zv_log_get());
            EXPECT_EQ(c.refusals,
                      logs.count("Peer asked for debug logging; the configured logging level"));
        }
        // Logging is on again before the configuration of this round goes, and the next round sets
        // its own start values.
        zv_log_set(1);
        conf_fini();
    }
}

/* Damaged copies of a real request: cut at every length, one byte changed at every place. */
TEST_F(VrelOptSess, DamagedRequestsNeverReadOutsideTheList) {
    Sess c(false, VREL_DIR_SEND);
    make_client(c.s);
    int len = build_tlv_sess(buf_, c.s, 1);
    ASSERT_GT(len, 0);
    const Bytes request(buf_, buf_ + len);
    zvtest::LogCapture logs(false);
    auto apply = [](const Bytes &list, bool server) {
        // The server starts without a direction, as it would with a real request; the client is
        // given one because it has to know its own.
        Sess s(server, server ? 0 : VREL_DIR_SEND);
        /* An exact-size heap copy: a read past the list is a sanitizer finding. */
        std::vector<uint8_t> copy(list);
        // The list cut to nothing is passed as a null pointer with length 0, so the reader must
        // not touch the pointer before it has looked at the length.
        int rc = process_vrel_opt_sess(s.s, copy.empty() ? nullptr : copy.data(),
                                       static_cast<uint32_t>(copy.size()));
        // These are the only results allowed: read, broken length or refused value. Which one a
        // damaged list gives is left open.
        EXPECT_TRUE(rc == 0 || rc == -1 || rc == VREL_SESS_LIST_REFUSED);
        uint8_t out[VREL_TLV_LIST_MAX];
        // The record may now hold any mix of accepted values. Building a list from it checks that
        // the writer copes with whatever the reader let through.
        build_tlv_sess(out, s.s, 1);
    };
    // The cuts start at the empty list and grow in steps of three, all of them read by a server.
    for (size_t cut = 0; cut < request.size(); cut += 3)
        apply(Bytes(request.begin(), request.begin() + static_cast<long>(cut)), true);
    for (size_t at = 0; at < request.size(); at += 2) {
        Bytes damaged = request;
        // The damage goes to every second byte. Places 0, 4, 8 and so on get their top bit
        // flipped, the bit that tells the two header forms apart, and go to a server. Places 2, 6,
        // 10 and so on get the other seven bits flipped and go to a client.
        damaged[at] ^= at % 4 == 0 ? 0x80 : 0x7F;
        apply(damaged, (at / 2) % 2 == 0);
    }
}

/*
 * The client's option word after the server's answer: its own, with only what the exchange
 * settles taken from the answer. A hostile server's bits (discard what arrives, links replace
 * files and files replace links, follow links out of the tree, remove or move the sources)
 * never reach it.
 */
TEST_F(VrelOptSess, ClientTakesOnlyTheSettledOptionBits) {
    constexpr uint32_t kFollow = VREL_XOPT_SYMLINK_FOLLOW, kCreate = VREL_XOPT_SYMLINK_CREATE;
    constexpr uint32_t kSkip = VREL_XOPT_SYMLINK_SKIP, kAny = VREL_XOPT_ANY_BLOCKSIZE;
    constexpr uint32_t kChunked = VREL_XOPT_CHUNKED, kWide = VREL_XOPT_FOLLOW_WIDE;
    // A server that receives answers with the encrypt bit and one that sends with the decrypt bit.
    // Both come together with the bit that switches the set-up off, and the cases below show that
    // the at-rest bits are not taken without it.
    constexpr uint32_t kRecvMarker = VREL_XOPT_NO_EAR_SETUP | VREL_XOPT_ENCRYPT;
    constexpr uint32_t kSendMarker = VREL_XOPT_NO_EAR_SETUP | VREL_XOPT_DECRYPT;
    constexpr uint32_t kDiscard = 0x400, kRemove = 0x10000, kArchive = 0x1000000;
    constexpr uint32_t kLinkForce = VREL_XOPT_LINK_FORCE, kSupplant = VREL_XOPT_FILE_SUPPLANT;
    constexpr uint32_t kXattr = VREL_XOPT_XATTR_SET, kXattrMeta = VREL_XOPT_XATTR_LOCAL_META;
    struct Case {
        const char *name;
        // The client's word before the answer, the server's word and the word that the client has
        // to end up with.
        uint32_t own, answer, want;
    };
    // The bits fall into groups. Following links, wide following, creating links, the free block
    // size and attribute setting stay only if both words have them. Chunking and skipping links
    // come from the answer. Bits such as discard, remove and archive stay as the client set them.
    // The row with no bit set shows it: of five own bits only remove and discard are left when the
    // answer is 0. The at-rest marker is taken only complete and only if the client has no at-rest
    // bit of its own.
    const Case cases[] = {
        // What a sound server answers: the client's word, block-size bit cleared, chunking and
        // its at-rest marker added. Taken as before.
        {"upload answer", kFollow | kAny, kFollow | kChunked | kRecvMarker,
         kFollow | kChunked | kRecvMarker},
        {"download answer", kFollow | kAny, kFollow | kChunked | kSendMarker,
         kFollow | kChunked | kSendMarker},
        {"links neither created nor followed: skipped", kCreate | kFollow | kAny,
         kSkip | kChunked | kRecvMarker, kSkip | kChunked | kRecvMarker},
        {"attribute preservation switched off", kFollow | kXattr | kXattrMeta, kFollow | kXattrMeta,
         kFollow | kXattrMeta},
        {"chunked lists refused by the server", kFollow | kChunked, kFollow, kFollow},
        // What a hostile server adds is not taken.
        {"discard what arrives", kFollow, kFollow | kDiscard, kFollow},
        {"links replace files, files replace links", kFollow, kFollow | kLinkForce | kSupplant,
         kFollow},
        {"follow links wide", kFollow, kFollow | kWide, kFollow},
        {"create links", kSkip, kSkip | kCreate | kFollow, kSkip},
        {"remove or move the sources", kFollow, kFollow | kRemove | kArchive, kFollow},
        {"preserve attributes", kFollow, kFollow | kXattr, kFollow},
        {"at-rest bits without the set-up switched off", kFollow, kFollow | VREL_XOPT_DECRYPT,
         kFollow},
        {"at-rest bits over the client's own", kFollow | VREL_XOPT_ENCRYPT, kFollow | kSendMarker,
         kFollow | VREL_XOPT_ENCRYPT},
        {"every bit set", kFollow | kAny, UINT32_MAX,
         kFollow | kAny | kChunked | kSkip | VREL_XOPT_ENCRYPT | VREL_XOPT_DECRYPT |
             VREL_XOPT_NO_EAR_SETUP},
        {"no bit set", kFollow | kAny | kWide | kRemove | kDiscard, 0, kRemove | kDiscard},
        // The client's own requests stay its own.
        {"own wide following kept where allowed", kFollow | kWide, kFollow | kWide | kChunked,
         kFollow | kWide | kChunked},
        {"own post-processing kept", kFollow | kRemove | kArchive, kFollow,
         kFollow | kRemove | kArchive},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The rule is first checked as a plain function of the two words, which tells an error in
        // the rule from one in the reader.
        EXPECT_EQ(c.want, vrel_sess_xopt_from_answer(c.own, c.answer));
        // The same through the reader of the answer.
        zvtest::LogCapture logs;
        Sess client(false, VREL_DIR_RECV);
        client.s->def->xopt_flags = c.own;
        EXPECT_EQ(0, client.apply({{VREL_SESS_XOPT_FLAGS, be32(c.answer)}}));
        EXPECT_EQ(c.want, client.s->def->xopt_flags);
        // The log line is expected when the answer has a bit that the client did not end up with.
        // In the other cases nothing is claimed about the log.
        if ((c.answer & ~c.want) != 0) {
            EXPECT_TRUE(logs.contains("of the server's answer are the client's own to set"));
        }
    }
    // A server still takes the client's word whole (bar the free block size).
    Sess server(true, VREL_DIR_RECV);
    EXPECT_EQ(0, server.apply({{VREL_SESS_XOPT_FLAGS, be32(kFollow | kDiscard | kAny)}}));
    EXPECT_EQ(kFollow | kDiscard, server.s->def->xopt_flags);
}

/*
 * The bandwidth measurement's observation count (TLV 58) sizes the measuring end's two arrays
 * of pairs: a server takes it up to VREL_BWMEAS_PAIRS_MAX and refuses the session above.
 */
TEST_F(VrelOptSess, ObservationCountIsBounded) {
    struct Case {
        uint32_t count;
        bool taken;
    };
    const Case cases[] = {
        {0, true},
        {50, true},
        {VREL_BWMEAS_PAIRS_MAX, true},
        {VREL_BWMEAS_PAIRS_MAX + 1, false},
        {UINT32_MAX, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        zvtest::LogCapture logs;
        Sess server(true, VREL_DIR_RECV);
        // The list holds only this entry, so the result depends on the count alone. A count of 0
        // is within the bounds and is stored as it is.
        const int rc = server.apply({{VREL_SESS_OBS_LEN, be32(c.count)}});
        if (c.taken) {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(c.count, server.s->def->bw_obs_len);
            EXPECT_EQ(0, server.s->error.code);
        } else {
            EXPECT_EQ(VREL_SESS_LIST_REFUSED, rc);
            EXPECT_EQ(VREL_E_BAD_PROTOCOL, server.s->error.code);
            EXPECT_STREQ("Bandwidth-measurement observation count out of range",
                         server.s->error.message);
            // A refused count leaves the default in place, so the arrays are never sized from a
            // number that was turned down.
            EXPECT_EQ(static_cast<uint32_t>(VREL_DEF_BW_OBS_LEN), server.s->def->bw_obs_len);
            EXPECT_TRUE(logs.contains("observation count"));
        }
    }
}

/* The probe rate a server takes from the client: 1 to 10,000,000 Kbps, 0 the default. */
TEST_F(VrelOptSess, ProbeRateIsHeldToItsBounds) {
    struct Case {
        uint32_t asked, taken;
    } const cases[] = {
        {0, VREL_DEF_BW_PROBE_RATE},
        {1, 1},
        {VREL_PROBE_RATE_MAX, VREL_PROBE_RATE_MAX},
        {VREL_PROBE_RATE_MAX + 1, VREL_PROBE_RATE_MAX},
        {UINT32_MAX, VREL_PROBE_RATE_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        Sess server(true, VREL_DIR_RECV);
        // A rate that is too high does not fail the list: it is lowered to the limit, so one above
        // the limit and UINT32_MAX both give VREL_PROBE_RATE_MAX. This differs from the
        // observation count, where an excess ends the session.
        EXPECT_EQ(0, server.apply({{VREL_SESS_PROBE_RATE, be32(c.asked)}}));
        EXPECT_EQ(c.taken, server.s->def->bw_probe_rate);
    }
}

/* At most 32 filter patterns, whichever type brings them; the others are dropped and logged. */
TEST_F(VrelOptSess, FilterPatternsAreBounded) {
    for (uint16_t type : {VREL_SESS_EXCLUDE, VREL_SESS_INCLUDE_EXCLUDE}) {
        SCOPED_TRACE(type);
        zvtest::LogCapture logs;
        Sess server(true, VREL_DIR_RECV);
        std::vector<E> list;
        // One more than the limit is sent, "-p0" up to "-p32", so exactly one pattern is dropped
        // and one line is logged.
        for (int i = 0; i < VREL_PATTERNS_MAX + 1; i++)
            list.push_back({type, str("-p" + std::to_string(i))});
        EXPECT_EQ(0, server.apply(list));
        ASSERT_EQ(static_cast<uint32_t>(VREL_PATTERNS_MAX), server.s->def->pattern_count);
        EXPECT_EQ(1u, logs.count("Exceeded maximum number of in/exclude patterns"));
        // The exclude type carries no sign, so the reader puts a minus in front and "-p31" is
        // stored as "--p31". The signed type is stored as it came. The last one kept is number 31,
        // the 32nd.
        const std::string last = type == VREL_SESS_EXCLUDE ? "--p31" : "-p31";
        EXPECT_EQ(last, server.s->def->patterns[VREL_PATTERNS_MAX - 1]);
    }
    /* A pattern of the type that carries its sign, without one: dropped, logged. */
    zvtest::LogCapture logs;
    Sess server(true, VREL_DIR_RECV);
    EXPECT_EQ(0, server.apply({{VREL_SESS_INCLUDE_EXCLUDE, str("*.iso")},
                               {VREL_SESS_INCLUDE_EXCLUDE, str("+*.txt")}}));
    // The pattern without a sign takes no place in the array: the next one is stored at index 0,
    // and the list still returns 0.
    ASSERT_EQ(1u, server.s->def->pattern_count);
    EXPECT_STREQ("+*.txt", server.s->def->patterns[0]);
    EXPECT_TRUE(logs.contains("Session TLV: filter pattern without its sign dropped"));
}
