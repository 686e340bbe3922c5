#include "vrel_udp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/vrel_bare_session.h"
#include "support/zv_log_fixture.h"
#include "vrel_error.h"
#include "vrel_session.h"
#include "zv_endian.h"

namespace {

uint16_t port_of(const zv_sock_addr_t &a) {
    return ntohs(reinterpret_cast<const sockaddr_in *>(&a)->sin_port);
}

/* A UDP socket on 127.0.0.1 holding a port (without address reuse). */
struct Blocker {
    Blocker() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Blocker() { close(fd); }
    int fd;
    uint16_t port;
};

} // namespace

TEST(VrelUdp, RecoverableErrors) {
    for (int e : {EINTR, EAGAIN, EWOULDBLOCK, EMSGSIZE, ECONNRESET, ENOBUFS, ENOTCONN})
        EXPECT_EQ(0, vrel_udp_err_is_irrecoverable(e)) << e;
    for (int e : {EBADF, ENETUNREACH, EACCES, EPIPE})
        EXPECT_EQ(1, vrel_udp_err_is_irrecoverable(e)) << e;
}

// A refused port is the peer gone with its program: the lost connection, whichever data thread
// meets it first, saying so; other errors record nothing here (the caller records its own).
TEST(VrelUdp, ARefusedPortIsALostConnection) {
    for (int e : {EBADF, ENETUNREACH, EACCES, EPIPE}) {
        zvtest::BareSession b;
        EXPECT_EQ(0, vrel_udp_peer_gone(b.s, e, "send")) << e;
        EXPECT_EQ(0, b.s->error.code) << e;
    }
    zvtest::BareSession client;
    ASSERT_EQ(1, vrel_udp_peer_gone(client.s, ECONNREFUSED, "recv"));
    EXPECT_EQ(VREL_E_CONNECTION_LOST, client.s->error.code);
    EXPECT_STREQ("Connection lost in midst of data session: Server quit unexpectedly (UDP recv got "
                 "\"Connection refused\")",
                 client.s->error.message);
    zvtest::BareSession server;
    server.s->server = 1;
    vrel_error(&server.s->error, VREL_E_DISK_WRITE, nullptr); // the first cause stays
    ASSERT_EQ(1, vrel_udp_peer_gone(server.s, ECONNREFUSED, "send"));
    EXPECT_EQ(VREL_E_DISK_WRITE, server.s->error.code);
}

TEST(VrelUdp, RangeBindSkipsBusyPorts) {
    Blocker busy;
    zv_sock_addr_t bound;
    int err = -1;
    int fd = create_udp_socket("127.0.0.1", busy.port, 0, 0, 1, 2, 1 << 20, 0, &bound, &err);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, err);
    /* Not the busy port, but one of the ports after it. */
    EXPECT_GT(port_of(bound), busy.port);
    EXPECT_LT(port_of(bound), busy.port + VREL_UDP_PORT_RANGE);
    close(fd);
}

// The range ends at the last port: it never wraps to port 0, which would bind whatever port
// the system hands out and report success.
TEST(VrelUdp, RangeStopsAtTheLastPort) {
    int hold = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(65535);
    /* Held here, or by another program already: busy either way. */
    int held = bind(hold, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    ASSERT_TRUE(held == 0 || errno == EADDRINUSE) << errno;
    zvtest::LogCapture logs;
    zv_sock_addr_t bound;
    memset(&bound, 0, sizeof(bound));
    int err = -1;
    int fd = create_udp_socket("127.0.0.1", 65535, 0, 0, 1, 2, 1 << 20, 0, &bound, &err);
    EXPECT_EQ(-1, fd) << "bound port " << port_of(bound);
    EXPECT_EQ(VREL_E_UDP_CONNECT, err);
    EXPECT_TRUE(logs.contains("bind udp socket failed: range exceeded (1)"));
    if (fd >= 0)
        close(fd);
    close(hold);
}

TEST(VrelUdp, WithoutRangeTheSystemPicksThePort) {
    Blocker busy;
    zv_sock_addr_t bound;
    int err = -1;
    int fd = create_udp_socket(nullptr, busy.port, 0, 1, 0, 1, 1 << 20, 0, &bound, &err);
    ASSERT_GE(fd, 0);
    EXPECT_NE(0, port_of(bound));
    // Sharing allowed by address reuse alone: with SO_REUSEPORT Linux would hash the flows of
    // a shared port over its sockets (see the two-session probing test).
    int on = 0;
    socklen_t len = sizeof(on);
    getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, &len);
    EXPECT_NE(0, on);
    getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, &len);
    EXPECT_EQ(0, on);
    close(fd);
}

TEST(VrelUdp, Ipv6Wildcard) {
    int probe = socket(AF_INET6, SOCK_DGRAM, 0);
    if (probe < 0)
        GTEST_SKIP() << "no IPv6 on this host";
    close(probe);
    zv_sock_addr_t bound;
    int err = 0;
    int fd = create_udp_socket(nullptr, 0, 1, 0, 0, 2, 1 << 20, 0, &bound, &err);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(AF_INET6, bound.ss_family);
    close(fd);
}

TEST(VrelUdp, RefusedAddressesAndBuffers) {
    zvtest::LogCapture logs;
    struct Case {
        const char *addr;
        int ipv6;
        int32_t min;
        int err;
    };
    const Case cases[] = {
        {"localhost", 0, 0, VREL_E_SOCKET_INFO},     /* not a numeric address */
        {"::1", 0, 0, VREL_E_SOCKET_INFO},           /* not of the family asked for */
        {"192.0.2.55", 0, 0, VREL_E_UDP_CONNECT},    /* not an address of this host */
        {nullptr, 0, 1 << 30, VREL_E_SOCKET_RCVBUF}, /* a minimum no system grants */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr != nullptr ? c.addr : "(wildcard)");
        int err = 0;
        EXPECT_EQ(-1,
                  create_udp_socket(c.addr, 0, c.ipv6, 0, 0, 2, 1u << 30, c.min, nullptr, &err));
        EXPECT_EQ(c.err, err);
    }
    EXPECT_TRUE(logs.contains("Could not setup UDP rcv buffer requested 1073741824 bytes, "
                              "minimum 1073741824 bytes"));
}

TEST(VrelUdp, BufferSizeIsHalvedUntilGranted) {
    zvtest::LogCapture logs;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(0, set_udp_buf(fd, VREL_UDP_RCVBUF, 1 << 30, 0));
    int got = 0;
    socklen_t len = sizeof(got);
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
    EXPECT_GT(got, 0);
    EXPECT_TRUE(logs.contains("UDP rcv buffer requested 1073741824 bytes, received"));
    EXPECT_EQ(-1, set_udp_buf(fd, VREL_UDP_SNDBUF, 0, 0));
    EXPECT_EQ(-1, set_udp_buf(fd, VREL_UDP_SNDBUF, 100, 200));
    EXPECT_TRUE(logs.contains("Could not setup UDP snd buffer requested 100 bytes, minimum 200"));
    close(fd);
}

// A buffer configured above the system's ceiling (net.core.rmem_max / wmem_max) is granted in
// full to a process allowed to pass it: a receiver held off its CPU at a gigabit otherwise
// overflows the few MiB the ceiling leaves. Any other process, and any request above the 64 MiB
// bound, still halves down to what the ceiling allows.
TEST(VrelUdp, ConfiguredBufferPassesTheSystemCeilingWherePermitted) {
    const struct {
        const char *name;
        int which;
        int opt;
        int force;
        const char *ceiling;
    } cases[] = {
        {"receive", VREL_UDP_RCVBUF, SO_RCVBUF, SO_RCVBUFFORCE, "/proc/sys/net/core/rmem_max"},
        {"send", VREL_UDP_SNDBUF, SO_SNDBUF, SO_SNDBUFFORCE, "/proc/sys/net/core/wmem_max"},
    };
    auto granted = [](int fd, int opt) {
        int got = 0;
        socklen_t len = sizeof(got);
        EXPECT_EQ(0, getsockopt(fd, SOL_SOCKET, opt, &got, &len));
        return static_cast<long>(got);
    };
    bool privileged = false;
    long ceilings[2] = {0, 0};
    for (size_t k = 0; k < 2; ++k) {
        const auto &c = cases[k];
        SCOPED_TRACE(c.name);
        long &ceiling = ceilings[k];
        FILE *f = fopen(c.ceiling, "re");
        ASSERT_NE(nullptr, f) << c.ceiling;
        if (fscanf(f, "%ld", &ceiling) != 1)
            ceiling = 0;
        fclose(f);
        ASSERT_GT(ceiling, 0) << c.ceiling;
        // The kernel grants twice what is asked, up to twice the ceiling: this asks past it,
        // within the bound (with a ceiling of 32 MiB or more the ceiling alone grants it).
        const long ask = std::min(2 * ceiling + (1 << 20), 64L << 20);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        int probe = 1 << 20;
        privileged = setsockopt(fd, SOL_SOCKET, c.force, &probe, sizeof(probe)) == 0;
        EXPECT_EQ(0, set_udp_buf(fd, c.which, static_cast<int32_t>(ask), 0));
        if (privileged || ask <= 2 * ceiling)
            EXPECT_GE(granted(fd, c.opt), ask);
        else
            EXPECT_LE(granted(fd, c.opt), 2 * ceiling);
        // Beyond the bound the ceiling holds and the request is halved as before.
        EXPECT_EQ(0, set_udp_buf(fd, c.which, 1 << 30, 0));
        EXPECT_LE(granted(fd, c.opt), 2 * ceiling);
        close(fd);
    }
    // A session's socket sized from the definition: both buffers of a sending side.
    int err = 0;
    int fd = create_udp_socket("127.0.0.1", 0, 0, 0, 0, 1, 24u << 20, 0, nullptr, &err);
    ASSERT_GE(fd, 0) << err;
    for (size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(cases[k].name);
        if (privileged || ceilings[k] >= 12L << 20)
            EXPECT_GE(granted(fd, cases[k].opt), 24 << 20);
        else
            EXPECT_LE(granted(fd, cases[k].opt), 2 * ceilings[k]);
    }
    close(fd);
}

// ---- Data datagram ----

namespace {

constexpr const char *k_uuid = "20212223-2425-2627-2829-2a2b2c2d2e2f"; // bytes 0x20..0x2f

std::vector<uint8_t> flat(const vrel_datagram_vec_t &v) {
    std::vector<uint8_t> out;
    for (int i = 0; i < v.count; i++) {
        auto *p = static_cast<const uint8_t *>(v.piece[i].iov_base);
        out.insert(out.end(), p, p + v.piece[i].iov_len);
    }
    return out;
}

/* A sender and a receiver of one session with AES-128 and blocks of |block| bytes. */
struct CipherPair {
    explicit CipherPair(uint32_t block = 32) : tx(k_uuid, 1, 1), rx(k_uuid, 2, 1) {
        for (vrel_session_t *s : {tx.s, rx.s}) {
            s->block_size = block;
            s->sess_id = 0x5a;
        }
        tx.s->security.tx_seq = 0x01020304;
        rx.s->security.rx_seq = 0x01020304;
    }
    std::vector<uint8_t> build(uint64_t block, const std::string &data, uint32_t rex = 0) {
        vrel_datagram_vec_t v;
        int n = build_datagram_vec(tx.s, &v, data.data(), static_cast<uint32_t>(data.size()), 0,
                                   block, rex, 0, 0);
        EXPECT_EQ(static_cast<int>(tx.s->block_size + 32), n);
        return flat(v);
    }
    // The receiver's steps in order; 0 with the block's bytes in |out|, else -1.
    int receive(std::vector<uint8_t> d, std::string *out = nullptr,
                vrel_datagram_hdr_t *h = nullptr) {
        uint32_t b = rx.s->block_size;
        if (d.size() != b + 32)
            return -1;
        uint8_t *check = d.data() + 16 + b;
        if (vrel_datagram_decrypt_hdr(rx.s, d.data(), check) != 0)
            return -1;
        vrel_datagram_hdr_t hdr;
        if (parse_datagram_hdr(d.data(), 16, &hdr, &rx.s->blocknum) != 0)
            return -1;
        std::vector<uint8_t> plain(b);
        if (vrel_datagram_decrypt_body(rx.s, d.data(), d.data() + 16, plain.data(), b, check) !=
                0 ||
            vrel_datagram_accept(rx.s, d.data(), &hdr) != 0)
            return -1;
        if (out != nullptr)
            out->assign(plain.begin(), plain.end());
        if (h != nullptr)
            *h = hdr;
        return 0;
    }
    zvtest::BareSession tx, rx;
};

} // namespace

TEST(VrelDatagram, PlainHeaderAndPieces) {
    zvtest::BareSession b(k_uuid, 1, 0);
    vrel_session_t *s = b.s;
    s->block_size = 16;
    s->last_block = 9;
    struct Case {
        uint64_t block;
        uint32_t len;
        uint8_t kind;
        uint16_t tick;
        uint32_t rex;
        uint8_t type;
        uint16_t tick_out;
        bool copied;
    };
    const Case cases[] = {
        {1, 16, 0, 0, 0, 0x18, 0, false}, // full block: no copy
        {2, 16, VREL_DGRAM_KIND_NETTICK, 0x1234, 0, 0x19, 0x1234, false},
        {3, 16, VREL_DGRAM_KIND_REXECHO, 0xBEEF, 0x123456, 0x1a, 0xBEEF, false},
        {4, 16, VREL_DGRAM_KIND_VLQUEUE, 7, 0x1000001, 0x1c, 7, false}, // index cut to 24 bits
        {9, 5, VREL_DGRAM_KIND_REXECHO, 0xBEEF, 3, 0x38, 5, true}, // last block: length in tick
        {5, 5, 0, 0, 0, 0x18, 0, true},                            // short block: padded copy
    };
    const char data[] = "abcdefghijklmnop";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.block);
        vrel_datagram_vec_t v;
        ASSERT_EQ(16 + 12,
                  build_datagram_vec(s, &v, data, c.len, 0, c.block, c.rex, c.kind, c.tick));
        ASSERT_EQ(2, v.count);
        EXPECT_EQ(12u, v.piece[0].iov_len);
        EXPECT_EQ(16u, v.piece[1].iov_len);
        EXPECT_EQ(c.copied, v.piece[1].iov_base != data);
        std::vector<uint8_t> d = flat(v);
        EXPECT_EQ(s->sess_id, d[0]);
        EXPECT_EQ(c.type, d[1]);
        EXPECT_EQ(c.tick_out, zv_get_be16(&d[2]));
        EXPECT_EQ(c.block, zv_get_be32(&d[4]));
        EXPECT_EQ(0, d[8]);
        EXPECT_EQ(c.rex & 0xFFFFFFu, static_cast<uint32_t>(d[9]) << 16 | d[10] << 8 | d[11]);
        EXPECT_EQ(0, memcmp(&d[12], data, c.len));
        for (size_t i = 12 + c.len; i < d.size(); i++)
            EXPECT_EQ(0, d[i]) << "padding at " << i;

        vrel_datagram_hdr_t h;
        proto_blocknum_t codec;
        proto_init(&codec);
        ASSERT_EQ(0, parse_datagram_hdr(d.data(), VREL_DGRAM_HDR_LEN, &h, &codec));
        EXPECT_EQ(c.type, h.type);
        EXPECT_EQ(c.tick_out, h.tick);
        EXPECT_EQ(c.block, h.block);
        EXPECT_EQ(c.rex & 0xFFFFFFu, h.rex_index);
        EXPECT_EQ(0u, codec.highest); // taken only once the datagram is accepted
    }
    vrel_datagram_vec_t v;
    EXPECT_EQ(-1, build_datagram_vec(s, &v, data, 17, 0, 6, 0, 0, 0)); // longer than a block
}

TEST(VrelDatagram, HeaderParserRefusals) {
    uint8_t h[16] = {0x5a, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    vrel_datagram_hdr_t out;
    proto_blocknum_t codec;
    proto_init(&codec);
    for (size_t len = 0; len < 12; len++)
        EXPECT_EQ(-1, parse_datagram_hdr(h, len, &out, &codec)) << len;
    // A forged jump is refused without moving the codec; later numbers decode. The rest of the
    // header is filled all the same, for the receiver to judge the datagram by.
    codec.highest = 100;
    zv_put_be32(h + 4, 100 + (1u << 30) + 1);
    EXPECT_EQ(VREL_DGRAM_IMPLAUSIBLE, parse_datagram_hdr(h, 12, &out, &codec));
    EXPECT_EQ(100u, codec.highest);
    EXPECT_EQ(0x5a, out.sess_id);
    EXPECT_EQ(0u, out.block);
    zv_put_be32(h + 4, 101);
    EXPECT_EQ(0, parse_datagram_hdr(h, 12, &out, &codec));
    EXPECT_EQ(101u, out.block);
    EXPECT_EQ(100u, codec.highest);
    // A 2.0 peer may not roll over: a protocol error, once the datagram is otherwise accepted.
    proto_forbid_block_number_rollover(&codec);
    codec.highest = 0xFFFFFFF0ull;
    zv_put_be32(h + 4, 3);
    EXPECT_EQ(VREL_DGRAM_OUT_OF_RANGE, parse_datagram_hdr(h, 12, &out, &codec));
    EXPECT_EQ(0xFFFFFFF0ull, codec.highest);
    EXPECT_EQ(0x18, out.type);
}

// Bytes worked out independently from the cipher's definition: AES-128 data key 00..0f, header
// key 10..1f, check value 20..2f, session id 0x5a, block 7, counter 0x01020305.
TEST(VrelDatagram, EncryptedGoldenBytes) {
    CipherPair p;
    const uint8_t golden[] = {
        0xd9, 0xcb, 0x25, 0x9e, 0xc1, 0x68, 0x74, 0x5e, 0x17, 0x64, 0x24, 0x60, 0x44,
        0x83, 0xf9, 0x10, 0x6a, 0x11, 0x47, 0xb4, 0x7e, 0xa0, 0x59, 0x03, 0x8f, 0x76,
        0xc7, 0x44, 0x0e, 0xe3, 0xbc, 0x37, 0x98, 0x4e, 0x67, 0xea, 0x70, 0x41, 0xd4,
        0x35, 0xec, 0x36, 0x39, 0x3f, 0x03, 0x9c, 0x4c, 0x01, 0xcc, 0x09, 0x93, 0x4c,
        0x8d, 0xef, 0x19, 0x96, 0x1f, 0xbd, 0x85, 0x21, 0x8d, 0x4f, 0x82, 0xa5,
    };
    std::vector<uint8_t> d = p.build(7, "0123456789abcdefZYXWVUTSRQPONMLK");
    ASSERT_EQ(sizeof(golden), d.size());
    EXPECT_EQ(0, memcmp(golden, d.data(), d.size()));

    std::string plain;
    vrel_datagram_hdr_t h;
    EXPECT_EQ(0u, p.rx.s->blocknum.highest);
    ASSERT_EQ(0, p.receive(d, &plain, &h));
    EXPECT_EQ("0123456789abcdefZYXWVUTSRQPONMLK", plain);
    EXPECT_EQ(7u, h.block);
    EXPECT_EQ(0x18, h.type);
    EXPECT_EQ(7u, p.rx.s->blocknum.highest); // only once the datagram was accepted
    EXPECT_EQ(0x01020305u, p.rx.s->security.rx_seq);
}

TEST(VrelDatagram, CounterAdvancesAtEveryBreak) {
    CipherPair p;
    uint32_t n = 0x01020305;
    // Blocks 7, 8, 9, then the retransmission of 3, then 10.
    const std::pair<uint64_t, uint32_t> seq[] = {{7, n},      {8, n},      {9, n},     {3, n + 1},
                                                 {10, n + 2}, {11, n + 2}, {0, n + 3}, {1, n + 3}};
    for (auto [block, counter] : seq) {
        std::vector<uint8_t> d = p.build(block, std::string(32, 'x'));
        EXPECT_EQ(counter, p.tx.s->security.tx_seq) << block;
        ASSERT_EQ(0, p.receive(d)) << block;
        EXPECT_EQ(counter, p.rx.s->security.rx_seq) << block;
    }
}

TEST(VrelDatagram, TamperedDatagramsAreRefused) {
    CipherPair p;
    std::vector<uint8_t> good = p.build(7, std::string(32, 'q'));
    // Any bit flipped in the header, the block or the check value spoils the datagram.
    for (size_t at : {size_t{0}, size_t{4}, size_t{13}, size_t{15}, size_t{16}, size_t{30},
                      size_t{47}, size_t{48}, size_t{63}}) {
        std::vector<uint8_t> bad = good;
        bad[at] ^= 0x01;
        uint64_t before = p.rx.s->stats.bad_seq + p.rx.s->stats.bad_check;
        EXPECT_EQ(-1, p.receive(bad)) << at;
        EXPECT_EQ(before + 1, p.rx.s->stats.bad_seq + p.rx.s->stats.bad_check) << at;
        EXPECT_EQ(0u, p.rx.s->blocknum.highest) << at;
        EXPECT_EQ(0x01020304u, p.rx.s->security.rx_seq) << at;
    }
    std::vector<uint8_t> cut(good.begin(), good.end() - 1);
    EXPECT_EQ(-1, p.receive(cut));
    // The genuine datagram is still taken afterwards.
    EXPECT_EQ(0, p.receive(good));
}

TEST(VrelDatagram, ReplaysAreRefused) {
    CipherPair p;
    std::vector<uint8_t> d7 = p.build(7, std::string(32, 'a'));
    std::vector<uint8_t> d8 = p.build(8, std::string(32, 'b'));
    std::vector<uint8_t> d3 = p.build(3, std::string(32, 'c'));
    std::vector<uint8_t> d9 = p.build(9, std::string(32, 'd'));
    ASSERT_EQ(0, p.receive(d7));
    ASSERT_EQ(0, p.receive(d3));
    // Block 8 shares block 7's counter and arrives late: still fresh.
    ASSERT_EQ(0, p.receive(d8));
    ASSERT_EQ(0, p.receive(d9));
    uint64_t bad = p.rx.s->stats.bad_seq;
    for (auto *d : {&d7, &d8, &d3, &d9})
        EXPECT_EQ(-1, p.receive(*d));
    EXPECT_EQ(bad + 4, p.rx.s->stats.bad_seq);
}

TEST(VrelDatagram, CounterWindow) {
    struct Case {
        int64_t offset; // counter minus the receiver's reference
        int rc;
    };
    const Case cases[] = {{0x200000, 0},   {0x200001, -1}, {-0x200000, 0},
                          {-0x200001, -1}, {1, 0},         {0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        CipherPair p;
        p.tx.s->security.tx_seq = static_cast<uint32_t>(0x01020304 + c.offset - 1);
        std::vector<uint8_t> d = p.build(5, std::string(32, 'w'));
        EXPECT_EQ(c.rc, p.receive(d));
        uint32_t want =
            c.rc == 0 && c.offset > 0 ? static_cast<uint32_t>(0x01020304 + c.offset) : 0x01020304u;
        EXPECT_EQ(want, p.rx.s->security.rx_seq);
    }
}

TEST(VrelDatagram, BuiltInPlaceMatchesThePieces) {
    // A queued datagram must carry the very bytes a gathering send would: the same
    // header, padding and, with a cipher, the same counters and ciphertext, whether it is
    // encrypted as it is built or sealed later together with the others of its batch.
    for (int cipher : {0, 1}) {
        SCOPED_TRACE(cipher);
        zvtest::BareSession a(k_uuid, 1, cipher), b(k_uuid, 1, cipher), c(k_uuid, 1, cipher);
        std::vector<std::vector<uint8_t>> built, unsealed;
        for (vrel_session_t *s : {a.s, b.s, c.s}) {
            s->block_size = 32;
            s->last_block = 12;
            s->security.tx_seq = 0x01020304;
        }
        struct Step {
            uint64_t block;
            uint32_t len;
            uint32_t rex;
            uint8_t kind;
        };
        // New blocks, a retransmission that breaks the run, a short last block.
        const Step steps[] = {{7, 32, 0, 0},
                              {8, 32, 0, VREL_DGRAM_KIND_NETTICK},
                              {3, 32, 5, VREL_DGRAM_KIND_REXECHO},
                              {9, 32, 0, 0},
                              {12, 11, 0, 0}};
        const char data[] = "0123456789abcdefZYXWVUTSRQPONMLK";
        for (const Step &st : steps) {
            SCOPED_TRACE(st.block);
            vrel_datagram_vec_t v;
            int n = build_datagram_vec(a.s, &v, data, st.len, 0, st.block, st.rex, st.kind, 77);
            ASSERT_GT(n, 0);
            std::vector<uint8_t> out(64, 0xEE);
            ASSERT_EQ(n, build_datagram_at(b.s, out.data(), out.size(), data, st.len, 0, st.block,
                                           st.rex, st.kind, 77));
            out.resize(static_cast<size_t>(n));
            EXPECT_EQ(flat(v), out);
            built.push_back(out);
            std::vector<uint8_t> later(64, 0xEE);
            ASSERT_EQ(n, build_datagram_unsealed(c.s, later.data(), later.size(), data, st.len, 0,
                                                 st.block, st.rex, st.kind, 77));
            later.resize(static_cast<size_t>(n));
            EXPECT_EQ(cipher == 0, later == out); // a plain datagram is finished as built
            unsealed.push_back(later);
        }
        EXPECT_EQ(a.s->security.tx_seq, b.s->security.tx_seq);
        EXPECT_EQ(a.s->security.tx_seq, c.s->security.tx_seq);
        std::vector<uint8_t *> ptrs;
        for (auto &d : unsealed)
            ptrs.push_back(d.data());
        ASSERT_EQ(0, seal_datagrams(c.s, ptrs.data(), static_cast<uint32_t>(ptrs.size())));
        EXPECT_EQ(built, unsealed);
        EXPECT_EQ(0, seal_datagrams(c.s, nullptr, 0));
        EXPECT_EQ(-1, seal_datagrams(nullptr, ptrs.data(), 1));
        EXPECT_EQ(-1, build_datagram_unsealed(c.s, nullptr, 64, data, 32, 0, 10, 0, 0, 0));
        std::vector<uint8_t> room(64);
        size_t short_by_one = cipher ? 63 : 43; // one byte less than the datagram
        EXPECT_EQ(-1, build_datagram_at(b.s, room.data(), short_by_one, data, 32, 0, 10, 0, 0, 0));
        EXPECT_EQ(-1, build_datagram_at(b.s, nullptr, 64, data, 32, 0, 10, 0, 0, 0));
    }
}
