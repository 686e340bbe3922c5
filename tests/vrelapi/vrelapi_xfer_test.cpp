// The lower layer of the flat session API on its own: the handle made for
// a definition (NAT64 host, session ids, refused definitions), the
// fingerprint setter, the stored SSH settings, a cancel that ends an open
// at each of its waits, and the bound of an open's connect.
#include "vrelapi_xfer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "support/loopback_port.h"
#include "support/zv_log_fixture.h"
#include "vrel_mem.h"
#include "vrelapi_ipv6_internal.h"
#include "vrelapi_session.h"

namespace {

const char kUuid[] = "1a2b3c4d-5e6f-7081-92a3-b4c5d6e7f809";

// Answers every name with one IPv6 address in the NAT64 prefix.
int nat64_getaddrinfo(const char *, const char *, const struct addrinfo *, struct addrinfo **res) {
    auto *ai = static_cast<struct addrinfo *>(calloc(1, sizeof(struct addrinfo)));
    auto *sin6 = static_cast<struct sockaddr_in6 *>(calloc(1, sizeof(struct sockaddr_in6)));
    sin6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, "64:ff9b::7f00:1", &sin6->sin6_addr);
    ai->ai_family = AF_INET6;
    ai->ai_socktype = SOCK_DGRAM;
    ai->ai_addrlen = sizeof(*sin6);
    ai->ai_addr = reinterpret_cast<struct sockaddr *>(sin6);
    *res = ai;
    return 0;
}

void nat64_freeaddrinfo(struct addrinfo *res) {
    free(res->ai_addr);
    free(res);
}

class VrelapiXfer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static const int rc = vrelapi_init(nullptr, 0); // once per process
        ASSERT_EQ(rc, 0);
    }
    void TearDown() override { vrelapi_set_resolver(nullptr, nullptr); }

    // A complete upload definition for |host|.
    static vrel_session_def_t *definition(const char *host) {
        vrel_session_def_t *def = vrelapi_create_session_def();
        def->direction = VREL_DIR_SEND;
        def->remotehost = vrel_mem_strdup(host);
        def->remoteuser = vrel_mem_strdup("someone");
        def->dest = vrel_mem_strdup("/tmp");
        vrel_pathchunk_t *c = &def->chunks[def->chunk_index];
        c->paths = static_cast<char **>(vrel_mem_calloc(2, sizeof(char *)));
        c->paths[0] = vrel_mem_strdup("/etc/hostname");
        c->count = 1;
        c->capacity = 2;
        c->state = VREL_PATHCHUNK_READY;
        return def;
    }

    // A handle whose opens, through SSH and direct, connect to |port|.
    static vrelapi_xfer_t *handle_to(const zvtest::LoopbackPort &port) {
        vrel_session_def_t *def = definition("127.0.0.1");
        def->ssh_port = port.port;
        def->udp_port = static_cast<uint16_t>(port.port); // the direct open's TCP port
        int code = -5;
        vrelapi_xfer_t *h = vrelapi_xfer_init(def, kUuid, &code);
        EXPECT_NE(h, nullptr) << code;
        return h;
    }
};

TEST_F(VrelapiXfer, DefinitionForOneSession) {
    vrel_session_def_t *def = vrelapi_create_session_def();
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->cluster_num_nodes, 1u);
    vrel_session_def_cleanup(def);
}

TEST_F(VrelapiXfer, InitMakesTheSessionOfTheDefinition) {
    int code = -5;
    vrelapi_xfer_t *h = vrelapi_xfer_init(definition("127.0.0.1"), kUuid, &code);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(code, 0);
    ASSERT_NE(h->session, nullptr);
    EXPECT_STREQ(h->session->sess.head.uuid, kUuid);
    EXPECT_EQ(h->session->sess.def, h->def);
    EXPECT_EQ(h->session->sess.close_timeout, static_cast<uint32_t>(VRELAPI_CLOSE_WAIT_S));
    EXPECT_EQ(h->session->sess.ipv6, 0);
    EXPECT_EQ(h->ssh_sock, -1);
    EXPECT_EQ(h->tcp_sock, -1);
    EXPECT_EQ(vrelapi_xfer_queues_initialized(h), 0);
    vrelapi_xfer_result_t r = vrelapi_xfer_cleanup(h);
    EXPECT_EQ(r.code, 0);

    // A fresh session id each time.
    vrelapi_xfer_t *a = vrelapi_xfer_init2(definition("127.0.0.1"), &code);
    vrelapi_xfer_t *b = vrelapi_xfer_init2(definition("127.0.0.1"), &code);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(strlen(a->session->sess.head.uuid), 36u);
    EXPECT_STRNE(a->session->sess.head.uuid, b->session->sess.head.uuid);
    vrelapi_xfer_cleanup(a);
    vrelapi_xfer_cleanup(b);
}

// A cancel while the run is in its close exchange (the handle has ended, the data session not
// yet) still reaches the session, whose close then stops waiting for the peer
// (vrel_close_test.cpp); one before the end reaches it as well.
TEST_F(VrelapiXfer, CancelReachesTheCloseExchange) {
    for (int ended : {1, 0}) {
        SCOPED_TRACE(ended);
        int code = -5;
        vrelapi_xfer_t *h = vrelapi_xfer_init(definition("127.0.0.1"), kUuid, &code);
        ASSERT_NE(h, nullptr);
        h->ended = ended; // as run sets it before it closes the data session
        EXPECT_EQ(vrelapi_xfer_cancel(h).code, 0);
        EXPECT_EQ(__atomic_load_n(&h->session->sess.close_cancel, __ATOMIC_ACQUIRE), 1);
        h->ended = 0; // cleanup closes the session it made
        vrelapi_xfer_cleanup(h);
    }
}

// A cancel from another thread ends the open at the step it waits in, within about a second
// (the login's SSH handshake: 15 s; the data session's opening exchange: the session time-out),
// with 68, which the session records too, its text naming the step; a handle cancelled before its
// open connects nowhere. Nothing logs the cancelled step as a failure of its own.
TEST_F(VrelapiXfer, CancelEndsTheOpenAtEachStep) {
    struct Case {
        const char *name;
        bool ssh;           // the SSH login (else the direct TCP open's exchange)
        bool cancel_before; // cancelled before the open
        bool unanswered;    // the connect itself is never answered
        const char *step;   // the step the session's text names
    } const cases[] = {
        {"InTheLogin", true, false, false, "login"},
        {"InTheOpeningExchange", false, false, false, "open"},
        {"BeforeTheOpen", true, true, false, "open"},
        {"InTheLoginsConnect", true, false, true, "connect"},
        {"InTheOpensConnect", false, false, true, "connect"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::LogCapture logs;
        zvtest::LoopbackPort silent(c.unanswered ? zvtest::LoopbackPort::unanswered
                                                 : zvtest::LoopbackPort::silent);
        ASSERT_GT(silent.port, 0);
        vrelapi_xfer_t *h = handle_to(silent);
        ASSERT_NE(h, nullptr);
        if (c.cancel_before) {
            EXPECT_EQ(vrelapi_xfer_cancel(h).code, 0);
        }
        auto open = std::async(std::launch::async, [&] {
            return c.ssh ? vrelapi_xfer_open_ssh(h, VRELAPI_OPEN_FULL) : vrelapi_xfer_open(h);
        });
        if (c.unanswered) {
            ASSERT_TRUE(silent.connect_waits()) << "the open did not try to connect";
            EXPECT_EQ(vrelapi_xfer_cancel(h).code, 0);
        } else if (!c.cancel_before) {
            ASSERT_TRUE(silent.accept_one()) << "the open did not connect";
            ASSERT_TRUE(silent.client_spoke()) << "the open said nothing";
            EXPECT_EQ(vrelapi_xfer_cancel(h).code, 0);
        }
        // Generous: the waits it cuts short are 15 s and more.
        const bool in_time = open.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!in_time)
            silent.hang_up(); // ends the wait, so that the case ends
        const vrelapi_xfer_result_t r = open.get();
        EXPECT_TRUE(in_time) << "the open waited on after the cancel";
        EXPECT_EQ(r.kind, VRELAPI_KIND_ENGINE) << r.text;
        EXPECT_EQ(r.code, VRELAPI_E_USER_ABORTED_SESSION) << r.text;
        EXPECT_EQ(h->session->sess.error.code, VRELAPI_E_USER_ABORTED_SESSION);
        EXPECT_EQ(std::string(h->session->sess.error.message),
                  std::string("Session cancelled during its ") + c.step);
        if (c.cancel_before) {
            EXPECT_FALSE(silent.pending()) << "a cancelled open connected";
        }
        EXPECT_EQ(vrelapi_xfer_cleanup(h).code, VRELAPI_E_USER_ABORTED_SESSION);
        EXPECT_FALSE(logs.contains("Session initialization failure"));
        EXPECT_FALSE(logs.contains("Failed to receive Close Session"));
    }
}

// An open whose host never answers its TCP connect (a listener whose queue is full: the system
// drops the client's first segments again and again) gives up at the connection time-out
// (shortened here from 15 s), whichever open it is, not at the system's own give-up some two
// minutes on.
TEST_F(VrelapiXfer, AnUnansweredConnectEndsAtTheConnectionTimeout) {
    struct Case {
        const char *name;
        bool ssh;
        int code; // the result's, of kind VRELAPI_KIND_CONNECT
    } const cases[] = {{"Login", true, VRELAPI_CONNECT_TCP}, {"DirectOpen", false, ETIMEDOUT}};
    struct Restore {
        ~Restore() { vrelapi_set_libssh2_connection_timeout(15); }
    } restore;
    vrelapi_set_libssh2_connection_timeout(2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::LoopbackPort unanswered(zvtest::LoopbackPort::unanswered);
        ASSERT_GT(unanswered.port, 0);
        vrelapi_xfer_t *h = handle_to(unanswered);
        ASSERT_NE(h, nullptr);
        auto open = std::async(std::launch::async, [&] {
            return c.ssh ? vrelapi_xfer_open_ssh(h, VRELAPI_OPEN_FULL) : vrelapi_xfer_open(h);
        });
        // Generous against the 2 s, and well short of the system's give-up.
        const bool in_time = open.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        if (!in_time)
            unanswered.hang_up(); // the client's next try is refused, so that the case ends
        const vrelapi_xfer_result_t r = open.get();
        EXPECT_TRUE(in_time) << "the connect waited for the system to give up";
        EXPECT_EQ(r.kind, VRELAPI_KIND_CONNECT) << r.text;
        EXPECT_EQ(r.code, c.code) << r.text;
        vrelapi_xfer_cleanup(h);
    }
}

TEST_F(VrelapiXfer, Ipv4LiteralTakesItsNat64Form) {
    vrelapi_set_resolver(nat64_getaddrinfo, nat64_freeaddrinfo);
    int code = -5;
    vrelapi_xfer_t *h = vrelapi_xfer_init(definition("127.0.0.1"), kUuid, &code);
    ASSERT_NE(h, nullptr) << code;
    EXPECT_STREQ(h->def->remotehost, "64:ff9b::7f00:1");
    EXPECT_EQ(h->session->sess.ipv6, 1);
    vrelapi_xfer_cleanup(h);
}

TEST_F(VrelapiXfer, RefusedDefinitionLeavesNothingBehind) {
    vrel_session_def_t *def = definition("127.0.0.1");
    vrel_mem_free(def->remoteuser);
    def->remoteuser = nullptr;
    int code = 0;
    EXPECT_EQ(vrelapi_xfer_init(def, kUuid, &code), nullptr); // the definition is taken
    EXPECT_EQ(code, 106);
    EXPECT_EQ(vrelapi_xfer_init(nullptr, kUuid, &code), nullptr);
    EXPECT_EQ(code, EINVAL);
    EXPECT_EQ(vrelapi_xfer_init(definition("127.0.0.1"), nullptr, &code), nullptr);
    EXPECT_EQ(code, EINVAL);
}

TEST_F(VrelapiXfer, HostFingerprintIsFortyHexDigits) {
    int code = 0;
    vrelapi_xfer_t *h = vrelapi_xfer_init(definition("127.0.0.1"), kUuid, &code);
    ASSERT_NE(h, nullptr);
    struct Case {
        const char *text;
        int rc;
        const char *kept;
    } cases[] = {
        {"0123456789ABCDEFabcdef0123456789abcdef01", 0, "0123456789abcdefabcdef0123456789abcdef01"},
        {"0123456789abcdef", EINVAL, "0123456789abcdefabcdef0123456789abcdef01"},
        {"0123456789abcdefabcdef0123456789abcdef0g", EINVAL,
         "0123456789abcdefabcdef0123456789abcdef01"},
        {"", 0, ""},
        {nullptr, 0, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vrelapi_xfer_set_host_fingerprint(h, c.text), c.rc) << (c.text ? c.text : "NULL");
        EXPECT_STREQ(h->host_fingerprint, c.kept);
    }
    EXPECT_EQ(vrelapi_xfer_set_host_fingerprint(nullptr, ""), EINVAL);
    vrelapi_xfer_cleanup(h);
}

TEST_F(VrelapiXfer, NullHandles) {
    EXPECT_EQ(vrelapi_xfer_cleanup(nullptr).code, 0);
    EXPECT_EQ(vrelapi_xfer_run(nullptr).code, EINVAL);
    EXPECT_EQ(vrelapi_xfer_cancel(nullptr).code, EINVAL);
    EXPECT_EQ(vrelapi_xfer_open_ssh(nullptr, 1).code, EINVAL);
    EXPECT_EQ(vrelapi_xfer_queues_initialized(nullptr), 0);
    EXPECT_EQ(vrelapi_compute_effective_rate(nullptr), -1.0f);
    vrel_rate_params_t rates;
    memset(&rates, 0, sizeof(rates));
    EXPECT_EQ(vrelapi_xfer_set_rate(nullptr, &rates, VREL_RATE_SET_TARGET), -1);
    EXPECT_EQ(vrelapi_xfer_persistent_add_path(nullptr, "/a", "/b"), -1);
}

TEST_F(VrelapiXfer, StoredSshSettings) {
    EXPECT_EQ(vrelapi_libssh2_connection_timeout(), 15);
    vrelapi_set_libssh2_connection_timeout(3);
    EXPECT_EQ(vrelapi_libssh2_connection_timeout(), 3);
    vrelapi_set_libssh2_debug_logging_components(0x7);
    EXPECT_EQ(vrelapi_libssh2_debug_logging_components(), 0x7);
    EXPECT_EQ(vrelapi_libssh2_trace_handler(), nullptr);
}

} // namespace
