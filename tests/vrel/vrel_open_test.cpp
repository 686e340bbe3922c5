// The client's handshake against a scripted server on the other end of a local stream socket:
// the answers a real server never gives (wrong types and lengths, refusals of every kind) and
// the checks open makes before any datagram. Opens that reach UDP set-up run between two
// processes (vrel_accept_test).
#include "vrel_open.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdint.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/zv_feed_fixture.h"
#include "support/zv_log_fixture.h"
#include "uac.h"
#include "vrel_conf.h"
#include "vrel_error.h"
#include "vrel_hs_internal.h"
#include "vrel_mem.h"
#include "vrel_negotiate.h"
#include "vrel_pdu.h"
#include "vrel_session.h"

namespace {

using Bytes = std::vector<uint8_t>;
const char kUuid[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

/* A client session made by session set-up, on one end of a feed pair. */
struct Client {
    explicit Client(uint8_t direction) {
        s = vrel_session_create(0);
        vrel_session_def_t *def = vrel_session_def_create();
        def->direction = direction;
        def->remoteuser = strdup("bob");
        def->dest = strdup("/dst");
        vrel_session_init(s, def, kUuid);
    }
    ~Client() {
        vrel_session_release(s);
        vrel_session_fini(s);
        vrel_mem_free(s);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    zvtest::FeedPair pair;
    vrel_session_t *s;
};

/* A server's OpenSession response, built by a server record that |shape| adjusts. */
template <typename F> Bytes response(uint8_t direction, F shape) {
    vrel_session_t *srv = vrel_session_create(0);
    srv->def = vrel_session_def_create();
    srv->def->direction = direction;
    srv->server = 1;
    srv->head.uuid = strdup(kUuid);
    srv->security.key_len = 16;
    vrel_session_role_init(srv);
    shape(srv);
    uint16_t len = 0;
    EXPECT_GT(build_open_session_rsp_msg(srv, srv->ctl_buf, &len), 0);
    Bytes out(srv->ctl_buf, srv->ctl_buf + len);
    vrel_session_release(srv);
    vrel_session_fini(srv);
    vrel_mem_free(srv);
    return out;
}

/* Reads the client's request whole from |fd|; false when it does not come. */
bool read_request(int fd) {
    Bytes buf;
    size_t want = 4;
    while (buf.size() < want) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1)
            return false;
        uint8_t chunk[65536];
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n <= 0)
            return false;
        buf.insert(buf.end(), chunk, chunk + n);
        if (buf.size() >= 4)
            want = (static_cast<size_t>(buf[2]) << 8) | buf[3];
    }
    return buf[0] == VREL_PDU_OPEN_SESSION;
}

/* Plays the server: takes the request, writes |answer|. */
void serve(int fd, const Bytes &answer) {
    if (!read_request(fd))
        return;
    size_t at = 0;
    while (at < answer.size()) {
        struct pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, 30000) != 1)
            return;
        ssize_t n = write(fd, answer.data() + at, answer.size() - at);
        if (n <= 0)
            return;
        at += static_cast<size_t>(n);
    }
}

int open_against(Client &c, const Bytes &answer) {
    std::thread server(serve, c.pair.fd[1], answer);
    int rc = vrel_session_open(c.s, &c.pair.feed, nullptr);
    server.join();
    return rc;
}

/* A connected TCP pair on loopback (port 0): fd[0] the client's end, fd[1] the server's. */
struct TcpPair {
    TcpPair() {
        int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        EXPECT_EQ(bind(ls, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
        EXPECT_EQ(listen(ls, 1), 0);
        EXPECT_EQ(getsockname(ls, reinterpret_cast<struct sockaddr *>(&a), &len), 0);
        fd[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(fd[0], reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
        fd[1] = accept(ls, nullptr, nullptr);
        close(ls);
    }
    ~TcpPair() {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    TcpPair(const TcpPair &) = delete;
    TcpPair &operator=(const TcpPair &) = delete;
    int fd[2] = {-1, -1};
};

int nodelay_of(int fd) {
    int on = -1;
    socklen_t len = sizeof(on);
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0)
        return -1;
    return on;
}

} // namespace

/* Small control messages go out at once on a TCP control connection; other descriptors are
 * left alone. */
TEST(VrelOpen, NagleIsOffOnlyOnTcpControlConnections) {
    TcpPair tcp;
    ASSERT_EQ(nodelay_of(tcp.fd[0]), 0);
    int unix_pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, unix_pair), 0);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct Case {
        const char *what;
        int fd;
        bool turned_off;
    } cases[] = {
        {"TCP socket", tcp.fd[0], true}, {"local stream socket", unix_pair[0], false},
        {"pipe", pipe_fds[0], false},    {"UDP socket", udp, false},
        {"no descriptor", -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vrel_hs::tcp_nodelay(c.fd), c.turned_off);
    }
    EXPECT_EQ(nodelay_of(tcp.fd[0]), 1);
    for (int f : {unix_pair[0], unix_pair[1], pipe_fds[0], pipe_fds[1], udp})
        close(f);

    /* Open turns it off on the feed it is given, whatever the server then answers. */
    TcpPair conn;
    Client x(VREL_DIR_SEND);
    zv_feed_t feed;
    memset(&feed, 0, sizeof(feed));
    ASSERT_EQ(zv_feed_init_from_sockets(&feed, conn.fd[0], conn.fd[0]), 0);
    std::thread server(serve, conn.fd[1], Bytes{VREL_PDU_CLOSE_SESSION, 0, 0, 4});
    EXPECT_EQ(-1, vrel_session_open(x.s, &feed, nullptr));
    server.join();
    EXPECT_EQ(nodelay_of(conn.fd[0]), 1);
}

TEST(VrelOpen, ResponseHeaderIsChecked) {
    struct Case {
        Bytes answer;
        int32_t code;
        const char *line;
    };
    Bytes big(65531, 0);
    big[0] = VREL_PDU_OPEN_SESSION;
    big[2] = 0xff;
    big[3] = 0xfb;
    const Case cases[] = {
        {{VREL_PDU_CLOSE_SESSION, 0, 0, 4},
         VREL_E_BAD_PROTOCOL,
         "Invalid open session response PDU type 0x3 - possible malicious attack"},
        {{VREL_PDU_OPEN_SESSION, 0, 0xff, 0xfc},
         VREL_E_BAD_PROTOCOL,
         "Invalid open session response PDU len 65532 - possible malicious attack"},
        {{VREL_PDU_OPEN_SESSION, 0, 0, 2},
         VREL_E_BAD_PROTOCOL,
         "Invalid open session response PDU len 2 - possible malicious attack"},
        /* 65,531 bytes are read; a body of zeros then names no versions. */
        {big, VREL_E_MODULE_VERSIONS, "Incompatible version for OpenSession module"},
        /* A header cut short: a malformed answer. */
        {{VREL_PDU_OPEN_SESSION, 0},
         VREL_E_BAD_PROTOCOL,
         "Failed to read Open Session Response header"},
    };
    signal(SIGPIPE, SIG_IGN);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        zvtest::LogCapture logs;
        Client x(VREL_DIR_RECV);
        x.s->close_timeout = 1;
        std::thread server([&] {
            serve(x.pair.fd[1], c.answer);
            if (c.answer.size() < 4)
                x.pair.close_peer();
        });
        EXPECT_EQ(-1, vrel_session_open(x.s, &x.pair.feed, nullptr));
        server.join();
        EXPECT_EQ(c.code, x.s->error.code);
        EXPECT_TRUE(logs.contains(c.line));
        EXPECT_TRUE(logs.contains("Session initialization failure: "));
        EXPECT_EQ(VREL_SESSION_OPEN_MARKER, x.s->open_marker);
    }
}

/* A server that takes the request and then says nothing for the session time-out (shortened
 * here to a second) is a time-out, 30, whose text says so; one that hangs up without an answer
 * is a failed open (27) naming what the connection did. */
TEST(VrelOpen, AServerThatNeverAnswersIsATimeOut) {
    ASSERT_GE(zv_uac_initialize(), 0);
    const std::string text = "<CONF version=\"2\"><default><session_timeout_sec>1"
                             "</session_timeout_sec></default></CONF>";
    ASSERT_EQ(0, conf_init(text.c_str(), nullptr));
    struct Case {
        const char *name;
        bool hangs_up;
        int32_t code;
        const char *message;
    } const cases[] = {
        {"Silent", false, VREL_E_CONNECTION_TIMEOUT,
         "Session initiation failed, the server did not answer in 1 s"},
        {"HangsUp", true, VREL_E_OTHER_SESSION, "Session initiation failed, "},
    };
    signal(SIGPIPE, SIG_IGN);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Client x(VREL_DIR_SEND);
        std::thread server([&] {
            if (read_request(x.pair.fd[1]) && c.hangs_up)
                x.pair.close_peer();
        });
        EXPECT_EQ(-1, vrel_session_open(x.s, &x.pair.feed, nullptr));
        server.join();
        EXPECT_EQ(c.code, x.s->error.code);
        EXPECT_EQ(0, strncmp(x.s->error.message, c.message, strlen(c.message)))
            << x.s->error.message;
    }
    conf_fini();
    zv_uac_deinitialize();
}

TEST(VrelOpen, ServerRefusalReachesTheClient) {
    struct Case {
        int32_t server_code;
        int32_t code;
    };
    const Case cases[] = {
        {VREL_E_MGMT_AUTH_REFUSED, VREL_E_MGMT_AUTH_REFUSED},
        {VREL_E_SESSION_DATA_TIMEOUT, VREL_E_SESSION_DATA_TIMEOUT},
        /* A code this end does not know becomes a peer abort. */
        {200, VREL_E_PEER_ABORTED},
        {VREL_ERRCODE_MAX, VREL_ERRCODE_MAX},
        {VREL_ERRCODE_MAX + 1, VREL_E_PEER_ABORTED},
        {-5, VREL_E_PEER_ABORTED},
        {INT32_MAX, VREL_E_PEER_ABORTED},
        {INT32_MIN, VREL_E_PEER_ABORTED},
        /* A system errno carried in code 67. */
        {ENOSPC << 16 | VREL_E_SYS_ERRNO, ENOSPC << 16 | VREL_E_SYS_ERRNO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.server_code);
        zvtest::LogCapture logs;
        Client x(VREL_DIR_RECV);
        Bytes answer = response(VREL_DIR_SEND, [&](vrel_session_t *srv) {
            srv->own_result->errcode = c.server_code;
            strcpy(srv->own_result->errtext, "refused by test");
            srv->own_result->errtext_len = strlen(srv->own_result->errtext);
        });
        EXPECT_EQ(-1, open_against(x, answer));
        EXPECT_EQ(c.code, x.s->error.code);
        EXPECT_STREQ("Server aborted session: refused by test", x.s->error.message);
        EXPECT_TRUE(logs.contains("VREL Session Peer Error id=" + std::string(kUuid)));
    }
}

TEST(VrelOpen, ChecksumsWithSeveralSessionsAreRefused) {
    Client x(VREL_DIR_RECV);
    x.s->def->cluster_num_nodes = 2;
    x.s->def->ms_threshold = 0;
    x.s->csum_mode = 1;
    x.s->rates.min_rate = 20000000;
    x.s->rates.target_rate = 10000000;
    Bytes answer = response(VREL_DIR_SEND, [](vrel_session_t *srv) {
        srv->csum_mode = 1;
        srv->def->cluster_num_nodes = 2;
        srv->def->ms_threshold = 0;
    });
    EXPECT_EQ(-1, open_against(x, answer));
    EXPECT_EQ(VREL_E_USAGE, x.s->error.code);
    EXPECT_STREQ("Combination of multi-session and file checksum features is not supported",
                 x.s->error.message);
    /* The starting rates were settled before: the minimum at most the target. */
    EXPECT_EQ(10000000u, x.s->rates.target_rate);
    EXPECT_EQ(10000000u, x.s->rates.min_rate);
}

TEST(VrelOpen, UnequalTransitKeysRefuseTheSession) {
    struct Case {
        uint8_t server_cipher; /* the cipher the server names */
        int server_key;        /* the length of the data key it answers with */
        bool same_bytes;       /* that key begins with the client's */
    };
    const Case cases[] = {
        /* The server names AES-256 but answers with the client's 16-byte key. */
        {3, 16, true},
        /* Same length, other bytes. */
        {1, 16, false},
        /* A 32-byte key for AES-192. */
        {2, 32, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.server_cipher) + "/" + std::to_string(c.server_key));
        zvtest::LogCapture logs;
        Client x(VREL_DIR_RECV);
        x.s->def->cipher = 1;
        const vrel_security_t client_keys = x.s->security;
        Bytes answer = response(VREL_DIR_SEND, [&](vrel_session_t *srv) {
            srv->def->cipher = c.server_cipher;
            srv->security.cipher = VREL_CIPHER_AES128;
            memcpy(srv->security.data_key, client_keys.data_key, VREL_KEY_MAX);
            if (!c.same_bytes)
                srv->security.data_key[0] ^= 0xff;
            srv->security.key_len = c.server_key;
        });
        EXPECT_EQ(-1, open_against(x, answer));
        EXPECT_EQ(VREL_E_BAD_VERSION, x.s->error.code);
        EXPECT_STREQ("Session initiation failed, transit encryption keys differ from the server's",
                     x.s->error.message);
        EXPECT_TRUE(logs.contains("Transit encryption keys differ from the server's"));
    }
}

TEST(VrelOpen, BlockSizes) {
    struct Case {
        uint32_t dgram;
        int ipv6;
        int cipher;
        uint32_t xopt;
        uint32_t block;
        uint32_t out;
    };
    const Case cases[] = {
        {1492, 0, 1, 0x10, 1424, 1484},
        {1492, 0, 0, 0x10, 1452, 1492},
        {1492, 0, 1, 0x40, 1408, 1468},
        {1492, 0, 0, 0x40, 1408, 1448},
        {1492, 0, 0, 0x80 | 0x100, 1452, 1492},
        {1492, 1, 1, 0, 1408, 1488},
        {1492, 1, 0, 0, 1432, 1492},
        {200, 0, 0, 0, 256, 296},
        {200, 0, 1, 0, 256, 316},
        {65535, 0, 0, 0, 49152, 49192},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.dgram) + "/" + std::to_string(c.ipv6) + "/" +
                     std::to_string(c.cipher) + "/" + std::to_string(c.xopt));
        uint32_t block = 0, out = 0;
        EXPECT_EQ(c.block,
                  vrel_session_block_size(c.dgram, c.ipv6, c.cipher, c.xopt, &block, &out));
        EXPECT_EQ(c.block, block);
        EXPECT_EQ(c.out, out);
    }
}
