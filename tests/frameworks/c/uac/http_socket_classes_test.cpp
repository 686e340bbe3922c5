// Socket classes: plain TCP and TLS objects and the CONNECT tunnel, on socket
// pairs and loopback servers.
#include "http_socket_classes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "http_socket_classes_tls.h"
#include "support/http_socket_fixture.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"
#include "support/zv_log_fixture.h"
#include "zv_sockio.h"

namespace {

using zvtest::PairSocket;
using zvtest::T;

// Exercises the socket objects through their function tables: plain TCP and TLS creation, reading,
// writing, waiting, error reports and the CONNECT tunnel. Socket pairs serve where one end can be
// driven by hand; loopback servers with handlers serve where a real connect, handshake or proxy is
// needed. The TLS tests share a fixture that issues certificates from a test authority and builds
// a client context trusting it, and the proxy tests share an echoing target. Failures are checked
// by their message text as well as by the null or error result, because callers see both.
struct TrafficLog {
    // Has to stay the first member: fn gets a pointer to this record and casts it to the whole
    // TrafficLog, which works only while both start at the same address.
    object_socket_traffic_callback_t record;
    std::vector<std::pair<int, std::string>> events;
    static void fn(void *, int direction, const void *data, size_t length,
                   object_socket_traffic_callback_t *rec) {
        auto *self = reinterpret_cast<TrafficLog *>(rec);
        // The data pointer can be null when there is nothing to report, and a std::string must not
        // be built from null, so an empty literal stands in with length 0.
        self->events.emplace_back(direction,
                                  std::string(static_cast<const char *>(data ? data : ""), length));
    }
    TrafficLog() { record.callback = fn; }
};

TEST(SocketClasses, TablesInheritAndNameTheirScheme) {
    int fds[2];
    ASSERT_EQ(zv_sock_pair(fds), 0);
    // The "existing" constructors borrow the descriptor, unlike create_object_socket_TCP, which
    // takes it over. That is why this test closes both ends itself.
    object_socket_t *tcp =
        create_object_socket_TCP_existing(nullptr, nullptr, fds[0], nullptr, nullptr);
    object_socket_t *tls =
        create_object_socket_SSL_existing(nullptr, nullptr, fds[1], nullptr, nullptr);
    ASSERT_NE(tcp, nullptr);
    ASSERT_NE(tls, nullptr);
    EXPECT_TRUE(object_is_a(tcp, OBJECT_CLASS_SOCKET));
    EXPECT_FALSE(object_is_a(tcp, OBJECT_CLASS_SOCKET_SSL));
    EXPECT_TRUE(object_is_a(tls, OBJECT_CLASS_SOCKET_TCP | OBJECT_CLASS_SOCKET));
    EXPECT_STREQ(T(tcp)->get_lead_in(tcp), "zevora/http/");
    EXPECT_STREQ(T(tls)->get_lead_in(tls), "zevora/https/");
    // Inherited slots hold the ancestors' functions.
    EXPECT_EQ(T(tls)->set_linger, &object_socket_TCP_set_linger);
    EXPECT_EQ(T(tls)->select, &object_socket_TCP_select);
    EXPECT_EQ(T(tcp)->remote_address, &object_socket_remote_address);
    // Plain TCP leaves this slot null, so code that works on either class cannot call it
    // unconditionally.
    EXPECT_EQ(T(tcp)->handshake, nullptr);
    EXPECT_EQ(T(tls)->read, &object_socket_SSL_read);

    uint64_t cell = 0;
    // The limit lives in a cell owned by the caller, which the object only points to. The setter
    // writes there and returns the cell's address, or null when the object has no cell, as for the
    // TLS object below.
    tcp->bandwidth = &cell;
    EXPECT_EQ(T(tcp)->set_max_bandwidth(tcp, 1000000), &cell);
    EXPECT_EQ(cell, 1000000u);
    EXPECT_EQ(T(tls)->set_max_bandwidth(tls, 5), nullptr);
    EXPECT_EQ(T(tcp)->set_linger(tcp, 3), 0);
    EXPECT_EQ(T(tcp)->set_linger(tcp, 0), 0);

    object_destroy(tcp);
    object_destroy(tls);
    // The caller's descriptors stay open.
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
    EXPECT_NE(fcntl(fds[1], F_GETFD), -1);
    close(fds[0]);
    close(fds[1]);
}

TEST(SocketClasses, OwnedDescriptorIsClosedOnDestroy) {
    int fds[2];
    ASSERT_EQ(zv_sock_pair(fds), 0);
    object_socket_t *tcp = create_object_socket_TCP(nullptr, nullptr, fds[0], nullptr, nullptr);
    ASSERT_NE(tcp, nullptr);
    object_destroy(tcp);
    // Checked straight after the destroy, before a new descriptor can reuse the number and make it
    // look open.
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    close(fds[1]);

    char err[ZV_SOCKET_ERROR_BUFFER_SIZE] = "";
    // A negative descriptor is refused with a null result, and the reason goes into the caller's
    // buffer.
    EXPECT_EQ(create_object_socket_TCP(nullptr, nullptr, -1, nullptr, err), nullptr);
    EXPECT_STREQ(err, "Invalid TCP socket passed to create_object_socket_TCP");
}

TEST(SocketClasses, ReadWriteReportTrafficAndEndOfStream) {
    PairSocket p;
    TrafficLog log;
    T(p.sock)->set_traffic_callback(p.sock, &log.record, nullptr);

    size_t n = 0;
    ASSERT_EQ(T(p.sock)->write(p.sock, "ping", 4, &n), 0);
    EXPECT_EQ(n, 4u);
    char buf[16];
    ASSERT_EQ(recv(p.peer(), buf, sizeof(buf), 0), 4);
    p.feed("pong");
    ASSERT_EQ(T(p.sock)->read(p.sock, buf, sizeof(buf), &n), 0);
    EXPECT_EQ(std::string(buf, n), "pong");

    p.close_peer();
    // The first read at the end of the stream gives ETIMEDOUT. The object then remembers that the
    // stream is over, so later reads give EINVAL.
    EXPECT_EQ(T(p.sock)->read(p.sock, buf, sizeof(buf), &n), ETIMEDOUT);
    EXPECT_EQ(T(p.sock)->read(p.sock, buf, sizeof(buf), &n), EINVAL);
    EXPECT_EQ(T(p.sock)->read(p.sock, buf, sizeof(buf), &n), EINVAL);

    // The log is declared after p and would be destroyed before it, so the socket has to go first
    // while its last event can still be recorded. Clearing the pointer keeps the fixture from
    // holding a dead object.
    object_destroy(p.sock);
    p.sock = nullptr;
    // Direction 1 is written data and 0 is read data, each holding just the bytes moved. The three
    // failed reads and the destroy together add a single event, direction 2 with no data.
    ASSERT_EQ(log.events.size(), 3u);
    EXPECT_EQ(log.events[0], std::make_pair(1, std::string("ping")));
    EXPECT_EQ(log.events[1], std::make_pair(0, std::string("pong")));
    EXPECT_EQ(log.events[2], std::make_pair(2, std::string()));
}

TEST(SocketClasses, ReadTimesOutAndSelectWaits) {
    PairSocket p;
    // One second keeps the wait short; the read below has nothing to receive and runs into this
    // limit.
    p.sock->timeout = 1;
    char buf[8];
    size_t n = 0;
    EXPECT_EQ(T(p.sock)->read(p.sock, buf, sizeof(buf), &n), ETIMEDOUT);
    EXPECT_EQ(n, 0u);
    // A timeout does not end the stream.
    EXPECT_EQ(T(p.sock)->select(p.sock, 0, 0), ETIMEDOUT);
    // The second argument picks the direction: 0 waits until there is something to read, 1 until
    // writing is possible. An idle connection therefore times out for the first and succeeds for
    // the second.
    EXPECT_EQ(T(p.sock)->select(p.sock, 1, 1), 0);
    p.feed("x");
    EXPECT_EQ(T(p.sock)->select(p.sock, 0, 5), 0);
    EXPECT_EQ(T(p.sock)->read(p.sock, buf, sizeof(buf), &n), 0);
    EXPECT_EQ(n, 1u);
}

TEST(SocketClasses, BoundConnectsAndReportsFailures) {
    // The handler closes at once, since only the connect and the two address strings matter here.
    zvtest::LoopbackServer server([](int fd) { close(fd); });
    char err[ZV_SOCKET_ERROR_BUFFER_SIZE] = "";
    object_socket_t *s =
        create_object_socket_TCP_bound(nullptr, nullptr, "127.0.0.1", server.port(), nullptr, err);
    ASSERT_NE(s, nullptr) << err;
    EXPECT_STREQ(T(s)->remote_address(s), "127.0.0.1");
    std::string local = T(s)->local_address(s);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The local address carries a port, which the system picks, while the remote one is the bare
    // host.
    EXPECT_EQ(local.rfind("127.0.0.1:", 0), 0u) << local;
    object_destroy(s);

    // A port nobody listens on: bind one, learn it, close it.
    uint16_t dead_port;
    {
        zvtest::LoopbackServer gone([](int fd) { close(fd); });
        dead_port = gone.port();
    }
    struct Case {
        const char *host;
        uint16_t port;
        const char *message;
    } cases[] = {
        {"127.0.0.1", 0, "Remote port resolves to 0."},
        {"127.0.0.1", dead_port,
         "?Unable to connect to remote server/proxy.  Connect attempted to 127.0.0.1, port"},
        {"", 80, "Unable to resolve remote address.  Remote address is , port 80."},
    };
    for (const auto &c : cases) {
        // The buffer is shared by the cases, so it is emptied to keep an earlier message from
        // satisfying a later check.
        err[0] = '\0';
        EXPECT_EQ(create_object_socket_TCP_bound(nullptr, nullptr, c.host, c.port, nullptr, err),
                  nullptr);
        // Only the beginning is compared, because the dead port's number differs from run to run.
        EXPECT_EQ(std::string(err).rfind(c.message, 0), 0u) << err;
    }
}

TEST(SocketErrorString, CounterThinsTheLog) {
    zvtest::LogCapture logs;
    unsigned int counter = 0;
    for (int i = 1; i <= 10; ++i) {
        char err[ZV_SOCKET_ERROR_BUFFER_SIZE];
        // The caller's buffer gets the full text on each call; the counter only decides at which
        // level the report is logged.
        sprintf_socket_error_string(err, &counter, "failure %d", i);
        EXPECT_EQ(std::string(err), "failure " + std::to_string(i));
    }
    EXPECT_EQ(counter, 10u);
    std::vector<std::string> log_level;
    // The prefix is 23 characters long, so cutting it off leaves just the message.
    for (const auto &l : logs.lines())
        if (l.rfind("LOG HTTP socket error: ", 0) == 0)
            log_level.push_back(l.substr(23));
    // Reports whose running number is a power of two go out at the higher level: 1, 2, 4 and 8 out
    // of ten. The others, such as the third, drop to the debug level but are not lost.
    EXPECT_EQ(log_level,
              (std::vector<std::string>{"failure 1", "failure 2", "failure 4", "failure 8"}));
    EXPECT_EQ(logs.count("DBG HTTP socket error: failure 3"), 1u);

    // Without a counter every report is logged; a long text is cut at 511.
    sprintf_socket_error_string(nullptr, nullptr, "%s", std::string(600, 'x').c_str());
    char err[ZV_SOCKET_ERROR_BUFFER_SIZE];
    sprintf_socket_error_string(err, nullptr, "%s", std::string(600, 'y').c_str());
    // 511 characters plus the terminator take 512 bytes; the remaining 89 of the 600 are dropped.
    EXPECT_EQ(strlen(err), 511u);
}

TEST(SocketErrorString, RepeatedHandshakeFailuresAreThinned) {
    PairSocket p;
    // No TLS constructor runs in this test, so the inherited slots have to be filled in before the
    // table is put to use.
    object_prepare_class(&object_socket_SSL_vftbl.base);
    // Swapping the table turns the plain object into a TLS one without a context, which makes
    // SSL_new fail on each handshake without any peer taking part.
    p.sock->vftbl = &object_socket_SSL_vftbl.base;
    zvtest::LogCapture logs;
    for (int i = 0; i < 10; ++i) {
        char err[ZV_SOCKET_ERROR_BUFFER_SIZE] = "";
        // Zero means failure here, the reverse of read and write, where zero is success.
        EXPECT_EQ(T(p.sock)->handshake(p.sock, nullptr, 0, err), 0);
        EXPECT_STREQ(err, "SSL Handshake: SSL_new failed with context 0");
    }
    // No counter is passed in, so the handshake code keeps its own. Ten failures split into 4 at
    // the higher level (1, 2, 4, 8) and 6 at the debug level.
    EXPECT_EQ(logs.count("LOG HTTP socket error: SSL Handshake: SSL_new failed"), 4u);
    EXPECT_EQ(logs.count("DBG HTTP socket error: SSL Handshake: SSL_new failed"), 6u);
}

// ---- TLS on loopback -----------------------------------------------------

class TlsLoopback : public ::testing::Test {
protected:
    // Both server certificates come from the same authority, and the client context is given that
    // authority's file. A failure with the "other" certificate is therefore about the name, not
    // about the issuer.
    void SetUp() override {
        good_ = ca_.issue("localhost", "DNS:localhost,IP:127.0.0.1").write(dir_, "good");
        other_ = ca_.issue("elsewhere.test", "DNS:elsewhere.test").write(dir_, "other");
        dir_.write("ca.pem", ca_.cert_pem());
        char err[ZV_SOCKET_ERROR_BUFFER_SIZE];
        client_ = zv_ssl_build_ctx(nullptr, nullptr, ZV_SSL_PROTOCOL_TLSV1_2, nullptr, err);
        ASSERT_NE(client_, nullptr) << err;
        ASSERT_EQ(zv_http_set_ssl_ctx_ca(client_, dir_.join("ca.pem").c_str(), err), 0) << err;
    }
    void TearDown() override {
        zv_ssl_release_ctx(client_);
        // The test body has returned by now, so its local servers, whose handlers hold these
        // contexts, are already destroyed.
        for (SSL_CTX *c : servers_)
            zv_ssl_release_ctx(c);
    }
    SSL_CTX *server_ctx(const std::string &cert) {
        char err[ZV_SOCKET_ERROR_BUFFER_SIZE];
        // Replaces the last four characters of the path, so one ending in good.pem leads to
        // good.key beside it.
        std::string key = cert.substr(0, cert.size() - 4) + ".key";
        SSL_CTX *c =
            zv_ssl_build_ctx(cert.c_str(), key.c_str(), ZV_SSL_PROTOCOL_TLSV1_2, "default", err);
        EXPECT_NE(c, nullptr) << err;
        // The fixture keeps the context until TearDown, because a handler may still use it after
        // this function returns.
        servers_.push_back(c);
        return c;
    }
    // A handler that runs the server side with the library's own TLS class
    // and echoes one message.
    static std::function<void(int)> echo(SSL_CTX *ctx) {
        // Only the pointer is captured, so the context has to outlive the server that runs this
        // handler.
        return [ctx](int fd) {
            object_socket_t *s =
                create_object_socket_SSL(nullptr, nullptr, fd, ctx, 1, nullptr, nullptr);
            // Creation includes the handshake and can fail when the client refuses the
            // certificate, which several tests provoke on purpose.
            if (!s)
                return;
            s->timeout = 10;
            char buf[256];
            size_t n = 0, w = 0;
            if (T(s)->read(s, buf, sizeof(buf), &n) == 0)
                T(s)->write(s, buf, n, &w);
            object_destroy(s);
        };
    }
    // Returns a marker text instead of failing, so the caller's comparison shows which step went
    // wrong. It works through the table and so serves plain and TLS sockets alike. One read is
    // enough for the short messages used.
    static std::string round_trip(object_socket_t *s, const std::string &text) {
        s->timeout = 10;
        size_t n = 0;
        if (T(s)->write(s, text.data(), text.size(), &n) != 0)
            return "<write failed>";
        char buf[256];
        if (T(s)->read(s, buf, sizeof(buf), &n) != 0)
            return "<read failed>";
        return std::string(buf, n);
    }

    zvtest::TempDir dir_;
    zvtest::TestCA ca_{"Loopback Test Root"};
    // Certificate paths, from which server_ctx derives the key paths.
    std::string good_, other_;
    SSL_CTX *client_ = nullptr;
    std::vector<SSL_CTX *> servers_;
};

TEST_F(TlsLoopback, PeerAndHostAreCheckedByDefault) {
    // The client was never told about this authority. Its certificate does name localhost, so only
    // the issuer can be the reason for a refusal.
    zvtest::TestCA stranger("Unknown Root");
    std::string unknown = stranger.issue("localhost", "DNS:localhost").write(dir_, "unknown");
    struct Case {
        const char *name;
        std::string cert;
        const char *host;
        // Zero leaves the default in force, which checks issuer and name. The skip bit lifts the
        // name check alone: an unknown authority is still refused with it.
        uint32_t verify;
        bool ok;
        const char *message;
    } cases[] = {
        {"good certificate", good_, "localhost", 0, true, ""},
        {"good certificate, address", good_, "127.0.0.1", 0, true, ""},
        {"wrong host", other_, "localhost", 0, false,
         "Peer certificate verification failed.  Cert doesn't match host?"},
        {"wrong host, host bit", other_, "localhost", ZV_SSL_VERIFY_HOST, false,
         "Peer certificate verification failed.  Cert doesn't match host?"},
        {"wrong host, check skipped explicitly", other_, "localhost", ZV_SSL_VERIFY_SKIP_HOST, true,
         ""},
        {"unknown CA", unknown, "localhost", 0, false, "SSL Handshake: Error in SSL:  (connect)"},
        {"unknown CA, host check skipped", unknown, "localhost", ZV_SSL_VERIFY_SKIP_HOST, false,
         "SSL Handshake: Error in SSL:  (connect)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case presents its own certificate and so needs its own server.
        zvtest::LoopbackServer server(echo(server_ctx(c.cert)));
        char err[ZV_SOCKET_ERROR_BUFFER_SIZE] = "";
        object_socket_t *s =
            create_object_socket_SSL_bound(nullptr, nullptr, c.host, server.port(), client_,
                                           nullptr, 0, nullptr, err, nullptr, c.verify);
        if (!c.ok) {
            EXPECT_EQ(s, nullptr);
            // OpenSSL's own reason may follow the fixed part, so only the start is compared.
            EXPECT_EQ(std::string(err).rfind(c.message, 0), 0u) << err;
            continue;
        }
        ASSERT_NE(s, nullptr) << err;
        EXPECT_TRUE(object_is_a(s, OBJECT_CLASS_SOCKET_SSL));
        // This is the host as the caller gave it, not the address it resolved to.
        EXPECT_STREQ(T(s)->remote_address(s), c.host);
        EXPECT_EQ(round_trip(s, "hello over tls"), "hello over tls");
        object_destroy(s);
    }
}

TEST_F(TlsLoopback, ContextWithoutAuthoritiesChecksHostOnlyWhenAsked) {
    // A context that verifies nothing is the caller's explicit choice.
    SSL_CTX *bare = zv_ssl_build_ctx(nullptr, nullptr, ZV_SSL_PROTOCOL_TLSV1_2, nullptr, nullptr);
    ASSERT_NE(bare, nullptr);
    zvtest::LoopbackServer server(echo(server_ctx(other_)));
    char err[ZV_SOCKET_ERROR_BUFFER_SIZE] = "";
    // The certificate names elsewhere.test while the client dials localhost. With the host bit set
    // the mismatch is found even though the context has no authorities.
    object_socket_t *s =
        create_object_socket_SSL_bound(nullptr, nullptr, "localhost", server.port(), bare, nullptr,
                                       0, nullptr, err, nullptr, ZV_SSL_VERIFY_HOST);
    EXPECT_EQ(s, nullptr);
    EXPECT_STREQ(err, "Peer certificate verification failed.  Cert doesn't match host?");
    // Same server and context, but this call has no way to pass verify bits. With no authorities
    // loaded the name is then not checked, and the connection succeeds.
    s = create_object_socket_appropriate(nullptr, nullptr, "localhost", server.port(), bare,
                                         nullptr, 0, nullptr, err);
    ASSERT_NE(s, nullptr) << err;
    EXPECT_EQ(round_trip(s, "x"), "x");
    object_destroy(s);
    zv_ssl_release_ctx(bare);
}

TEST_F(TlsLoopback, AppropriatePicksPlainOrTls) {
    zvtest::LoopbackServer plain([](int fd) {
        char buf[64];
        if (zvtest::wait_readable(fd, 10000)) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n > 0)
                zvtest::send_text(fd, std::string(buf, (size_t)n));
        }
        close(fd);
    });
    char err[ZV_SOCKET_ERROR_BUFFER_SIZE] = "";
    // The context alone decides the class: null gives a plain socket, anything else a TLS one, as
    // the second half shows.
    object_socket_t *s = create_object_socket_appropriate(
        nullptr, nullptr, "127.0.0.1", plain.port(), nullptr, nullptr, 0, nullptr, err);
    ASSERT_NE(s, nullptr) << err;
    EXPECT_FALSE(object_is_a(s, OBJECT_CLASS_SOCKET_SSL));
    EXPECT_EQ(round_trip(s, "plain"), "plain");
    object_destroy(s);

    zvtest::LoopbackServer tls(echo(server_ctx(good_)));
    s = create_object_socket_appropriate(nullptr, nullptr, "localhost", tls.port(), client_,
                                         nullptr, 0, nullptr, err);
    ASSERT_NE(s, nullptr) << err;
    EXPECT_TRUE(object_is_a(s, OBJECT_CLASS_SOCKET_SSL));
    EXPECT_EQ(round_trip(s, "secure"), "secure");
    object_destroy(s);
}

TEST_F(TlsLoopback, HandshakeWithNonTlsPeerFails) {
    zvtest::LoopbackServer garbage([](int fd) {
        zvtest::send_text(fd, "HELLO, THIS IS NOT TLS\r\n");
        // Holds the connection open until the client's bytes arrive or ten seconds pass, so that
        // the client has the text to choke on and not just an early close.
        zvtest::wait_readable(fd, 10000);
        close(fd);
    });
    zvtest::LogCapture logs;
    char err[ZV_SOCKET_ERROR_BUFFER_SIZE] = "";
    object_socket_t *s =
        create_object_socket_SSL_bound(nullptr, nullptr, "localhost", garbage.port(), client_,
                                       nullptr, 0, nullptr, err, nullptr, 0);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(std::string(err).rfind("SSL Handshake: Error", 0), 0u) << err;
    // The search text leaves out the level, because earlier handshake failures in the same process
    // may have moved the counter and so changed the level used.
    EXPECT_GE(logs.count("HTTP socket error: SSL Handshake: Error"), 1u);
}

TEST_F(TlsLoopback, WritingToAVanishedPeerIsAnErrorNotASignal) {
    SSL_CTX *sctx = server_ctx(good_);
    zvtest::LoopbackServer server([sctx](int fd) {
        object_socket_t *s =
            create_object_socket_SSL(nullptr, nullptr, fd, sctx, 1, nullptr, nullptr);
        if (!s)
            return;
        // Drop the connection at once, without a close notification.
        s->flags |= ZV_SOCKET_FLAG_CALLERS;
        // With the SSL taken out, object_destroy has nothing to say goodbye with, so no close
        // alert is sent. The flag set above leaves the descriptor open, hence the separate
        // SSL_free and close that follow.
        SSL *ssl = s->ssl;
        s->ssl = nullptr;
        object_destroy(s);
        SSL_free(ssl);
        close(fd);
    });
    char err[ZV_SOCKET_ERROR_BUFFER_SIZE] = "";
    object_socket_t *s =
        create_object_socket_SSL_bound(nullptr, nullptr, "localhost", server.port(), client_,
                                       nullptr, 0, nullptr, err, nullptr, 0);
    ASSERT_NE(s, nullptr) << err;
    s->timeout = 10;
    std::string chunk(65536, 'z');
    int r = 0;
    // The first writes may succeed because the system buffers them before it learns that the peer
    // is gone. Up to 200 chunks of 65536 bytes, about 13 MB, are tried until one fails.
    for (int i = 0; i < 200 && r == 0; ++i) {
        size_t n = 0;
        r = T(s)->write(s, chunk.data(), chunk.size(), &n);
    }
    // The TLS class reports a lost peer as ENOTCONN, while the plain class below passes on EPIPE.
    // A raised SIGPIPE would have ended the test program instead.
    EXPECT_EQ(r, ENOTCONN);
    object_destroy(s);

    // The same for a plain socket.
    PairSocket p;
    p.close_peer();
    size_t n = 0;
    EXPECT_EQ(T(p.sock)->write(p.sock, "x", 1, &n), EPIPE);
}

// ---- CONNECT tunnel --------------------------------------------------------

struct Credentials {
    // First member for the same reason as in TrafficLog: fn casts the base pointer back to
    // Credentials.
    object_socket_proxy_auth_t base;
    int calls = 0;
    int answer = 0;
    std::string line = "Proxy-Authorization: Basic dGVzdDp0ZXN0\r\n";
    std::vector<std::string> seen;
    // The header buffer works both ways. On entry it holds the proxy's last reply, or nothing
    // before the first request; on return it holds the lines to add to the next CONNECT. A result
    // other than 0 gives up.
    static int fn(object_socket_proxy_auth_t *self, char *header, size_t size) {
        auto *c = reinterpret_cast<Credentials *>(self);
        // Copied before snprintf overwrites the same buffer with the answer.
        c->seen.emplace_back(header);
        if (c->calls++ == 0)
            return 0; // nothing before the first challenge
        snprintf(header, size, "%s", c->line.c_str());
        return c->answer;
    }
    explicit Credentials(uint32_t flags = 0) {
        base.callback = fn;
        base.flags = flags;
    }
};

// The proxies are local to each test and are given the target's port, so whatever name the CONNECT
// line carries, a working tunnel ends at this target. Getting the echo back proves that bytes pass
// in both directions.
class ProxyTunnel : public ::testing::Test {
protected:
    // Target behind the proxy: echoes one message in clear.
    zvtest::LoopbackServer target_{[](int fd) {
        char buf[64];
        if (zvtest::wait_readable(fd, 10000)) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n > 0)
                zvtest::send_text(fd, std::string(buf, (size_t)n));
        }
        // Waits for the client to close or send more, so that the target does not end the tunnel
        // right after its echo.
        zvtest::wait_readable(fd, 10000);
        close(fd);
    }};
    static std::string echo_through(object_socket_t *s) {
        s->timeout = 10;
        size_t n = 0;
        // The write result is not checked, since a failed write would leave the read below with no
        // echo.
        T(s)->write(s, "tunnel", 6, &n);
        char buf[32];
        if (T(s)->read(s, buf, sizeof(buf), &n) != 0)
            return "<read failed>";
        return std::string(buf, n);
    }
};

// The three body bytes "no!" have to be dropped before the next reply on the same connection, or
// they would be taken for the start of its header.
const char k_challenge[] = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: "
                           "Basic realm=\"t\"\r\nContent-Length: 3\r\n\r\nno!";

TEST_F(ProxyTunnel, EstablishedWithBodyDiscarded) {
    // If the five body bytes were left in the stream, the echo check would read "12345" first.
    zvtest::ConnectProxy proxy(
        {"HTTP/1.1 200 Connection established\r\nContent-Length: 5\r\n\r\n12345"}, target_.port());
    char err[ZV_SOCKET_ERROR_BUFFER_SIZE] = "";
    object_socket_t *s = create_object_socket_TCP_proxy_tunneled(
        nullptr, nullptr, "target.test", 443, "127.0.0.1", proxy.port(), nullptr, err, nullptr);
    ASSERT_NE(s, nullptr) << err;
    // The tunnelled object reports the target, although its connection leads to the proxy.
    EXPECT_STREQ(T(s)->remote_address(s), "target.test");
    EXPECT_EQ(echo_through(s), "tunnel");
    object_destroy(s);
    ASSERT_EQ(proxy.requests().size(), 1u);
    // The whole request is compared, so any change in field order or line ends shows up here. The
    // port appears in the Host field too.
    EXPECT_EQ(proxy.requests()[0],
              "CONNECT target.test:443 HTTP/1.1\r\nUser-Agent: Zevora HTTP VREL\r\n"
              "Proxy-Connection: keep-alive\r\nHost: target.test:443\r\n\r\n");
}

TEST_F(ProxyTunnel, ChallengeAnsweredOnTheSameConnection) {
    zvtest::ConnectProxy proxy({k_challenge, "HTTP/1.1 200 OK\r\n\r\n"}, target_.port());
    Credentials auth;
    char err[ZV_SOCKET_ERROR_BUFFER_SIZE] = "";
    object_socket_t *s = create_object_socket_TCP_proxy_tunneled(
        nullptr, nullptr, "target.test", 8080, "127.0.0.1", proxy.port(), nullptr, err, &auth.base);
    ASSERT_NE(s, nullptr) << err;
    EXPECT_EQ(echo_through(s), "tunnel");
    object_destroy(s);
    EXPECT_EQ(proxy.connections(), 1);
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].find("Proxy-Authorization"), std::string::npos);
    // The pattern begins with a line break and ends with the blank line, so the added field must
    // stand on its own line and be the last one.
    EXPECT_NE(requests[1].find("\r\nProxy-Authorization: Basic dGVzdDp0ZXN0\r\n\r\n"),
              std::string::npos);
    // The callback runs before each of the two requests, and the second time it is handed the 407
    // header to answer.
    ASSERT_EQ(auth.seen.size(), 2u);
    EXPECT_EQ(auth.seen[0], "");
    EXPECT_EQ(auth.seen[1].rfind("HTTP/1.1 407 ", 0), 0u);
}

TEST_F(ProxyTunnel, ReconnectFlagOpensASecondConnection) {
    zvtest::ConnectProxy proxy({k_challenge, "HTTP/1.1 200 OK\r\n\r\n"}, target_.port());
    Credentials auth(ZV_PROXY_AUTH_RECONNECT);
    char err[ZV_SOCKET_ERROR_BUFFER_SIZE] = "";
    object_socket_t given{};
    // The caller has to go on with the returned pointer, because after a reconnect it no longer
    // refers to the storage passed in.
    object_socket_t *s = create_object_socket_TCP_proxy_tunneled(
        &given, nullptr, "target.test", 8080, "127.0.0.1", proxy.port(), nullptr, err, &auth.base);
    ASSERT_NE(s, nullptr) << err;
    EXPECT_NE(s, &given); // a fresh heap object replaces the caller's
    // The tunnel code clears the bit once it has acted on it, so one request for a reconnect leads
    // to one new connection.
    EXPECT_EQ(auth.base.flags & ZV_PROXY_AUTH_RECONNECT, 0u);
    EXPECT_EQ(echo_through(s), "tunnel");
    object_destroy(s);
    EXPECT_EQ(proxy.connections(), 2);
}

TEST_F(ProxyTunnel, RefusalsAreReported) {
    // A second 407 ends the attempt instead of asking for credentials again, and a callback that
    // gives up yields the same message, since 407 is still the last status seen. The garbage reply
    // has a version but no status code.
    struct Case {
        const char *name;
        std::vector<std::string> replies;
        int answer;
        const char *message;
    } cases[] = {
        {"second challenge",
         {k_challenge, k_challenge},
         0,
         "create_object_socket_TCP_proxy_tunneled:  Either the proxy rejected the connection or "
         "the server on the "
         "other side did.  HTTP error code from proxy = 407"},
        {"callback gives up",
         {k_challenge},
         1,
         "create_object_socket_TCP_proxy_tunneled:  Either the proxy rejected the connection or "
         "the server on the "
         "other side did.  HTTP error code from proxy = 407"},
        {"forbidden",
         {"HTTP/1.1 403 Forbidden\r\n\r\n"},
         0,
         "create_object_socket_TCP_proxy_tunneled:  Either the proxy rejected the connection or "
         "the server on the "
         "other side did.  HTTP error code from proxy = 403"},
        {"silent proxy",
         {"close"},
         0,
         "create_object_socket_TCP_proxy_tunneled:  Proxy did not reply."},
        {"garbage reply",
         {"HTTP/1.1\r\n\r\n"},
         0,
         "create_object_socket_TCP_proxy_tunneled:  Proxy sent invalid reply."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::ConnectProxy proxy(c.replies, target_.port());
        Credentials auth;
        auth.answer = c.answer;
        char err[ZV_SOCKET_ERROR_BUFFER_SIZE] = "";
        EXPECT_EQ(create_object_socket_TCP_proxy_tunneled(nullptr, nullptr, "target.test", 443,
                                                          "127.0.0.1", proxy.port(), nullptr, err,
                                                          &auth.base),
                  nullptr);
        EXPECT_STREQ(err, c.message);
    }
}

TEST_F(ProxyTunnel, HeaderInjectionIsRefused) {
    zvtest::ConnectProxy proxy({"HTTP/1.1 200 OK\r\n\r\n"}, target_.port());
    char err[ZV_SOCKET_ERROR_BUFFER_SIZE] = "";
    // A lone CR or LF is refused just like the pair, as the host is written into the request line
    // and the Host field.
    for (const char *host : {"evil.test\r\nX-Injected: 1", "evil.test\n", "a\rb"}) {
        EXPECT_EQ(create_object_socket_TCP_proxy_tunneled(nullptr, nullptr, host, 443, "127.0.0.1",
                                                          proxy.port(), nullptr, err, nullptr),
                  nullptr);
        EXPECT_STREQ(err, "create_object_socket_TCP_proxy_tunneled:  Invalid target host.");
    }
    // The host is checked before connecting, so the proxy never sees an attempt.
    EXPECT_EQ(proxy.connections(), 0);

    // Several fields are fine as long as each line ends in CR LF. A lone CR or LF, or an empty
    // line at the start or in between, is refused, because it could end the header early and start
    // another request.
    struct Case {
        const char *line;
        bool ok;
    } lines[] = {
        {"X-Ok: 1\r\n", true},
        {"X-Ok: 1", true}, // the missing line end is added
        {"X-A: 1\r\nX-B: 2\r\n", true},
        {"X-A: 1\nGET / HTTP/1.1\r\n", false},
        {"X-A: 1\r\n\r\nGET / HTTP/1.1\r\n", false},
        {"X-A: 1\rX-B: 2\r\n", false},
        {"\r\nX-A: 1\r\n", false},
    };
    for (const auto &c : lines) {
        SCOPED_TRACE(c.line);
        zvtest::ConnectProxy p({k_challenge, "HTTP/1.1 200 OK\r\n\r\n"}, target_.port());
        Credentials auth;
        auth.line = c.line;
        err[0] = '\0';
        object_socket_t *s = create_object_socket_TCP_proxy_tunneled(
            nullptr, nullptr, "target.test", 443, "127.0.0.1", p.port(), nullptr, err, &auth.base);
        if (c.ok) {
            ASSERT_NE(s, nullptr) << err;
            object_destroy(s);
            ASSERT_EQ(p.requests().size(), 2u);
            std::string second = p.requests()[1];
            // The first blank line found must also be the last four bytes, which shows that the
            // callback's text did not end the request early.
            EXPECT_EQ(second.find("\r\n\r\n"), second.size() - 4) << second;
        } else {
            EXPECT_EQ(s, nullptr);
            EXPECT_STREQ(err,
                         "create_object_socket_TCP_proxy_tunneled:  Invalid proxy header text.");
            // The first CONNECT has already gone out without credentials; the bad text turns up
            // only after the challenge and stops the second.
            EXPECT_EQ(p.requests().size(), 1u);
        }
    }
}

TEST_F(ProxyTunnel, UnreachableProxy) {
    uint16_t dead_port;
    {
        zvtest::LoopbackServer gone([](int fd) { close(fd); });
        dead_port = gone.port();
    }
    char err[ZV_SOCKET_ERROR_BUFFER_SIZE] = "";
    EXPECT_EQ(create_object_socket_TCP_proxy_tunneled(nullptr, nullptr, "target.test", 443,
                                                      "127.0.0.1", dead_port, nullptr, err,
                                                      nullptr),
              nullptr);
    // The tunnel puts its own message in place of the detailed one that a direct connect gives.
    EXPECT_STREQ(err, "create_object_socket_TCP_proxy_tunneled:  Unable to connect to proxy.");
}

TEST_F(TlsLoopback, TlsThroughProxy) {
    zvtest::LoopbackServer server(echo(server_ctx(good_)));
    // The proxy leads to the test server's port; the 443 passed below appears only in the CONNECT
    // line.
    zvtest::ConnectProxy proxy({k_challenge, "HTTP/1.1 200 Connection established\r\n\r\n"},
                               server.port());
    Credentials auth;
    char err[ZV_SOCKET_ERROR_BUFFER_SIZE] = "";
    object_socket_t *s =
        create_object_socket_SSL_bound(nullptr, nullptr, "localhost", 443, client_, "127.0.0.1",
                                       proxy.port(), nullptr, err, &auth.base, 0);
    ASSERT_NE(s, nullptr) << err;
    EXPECT_EQ(round_trip(s, "via proxy"), "via proxy");
    object_destroy(s);
    // One request was challenged and one accepted, and only then did the TLS handshake start on
    // the tunnelled connection.
    EXPECT_EQ(proxy.requests().size(), 2u);

    // Through the proxy the certificate is still checked against the target name.
    zvtest::ConnectProxy proxy2({"HTTP/1.1 200 OK\r\n\r\n"}, server.port());
    EXPECT_EQ(create_object_socket_SSL_bound(nullptr, nullptr, "wrong.test", 443, client_,
                                             "127.0.0.1", proxy2.port(), nullptr, err, nullptr, 0),
              nullptr);
    // The proxy reaches the same server whatever name is asked for, and its certificate covers
    // localhost but not wrong.test, so the tunnel succeeds and the name check fails.
    EXPECT_STREQ(err, "Peer certificate verification failed.  Cert doesn't match host?");
}

} // namespace
