// Tests of the key-value client's context: connection text, open and close,
// password, selection, dropped links, reconnect, the context lock and logger.
#include "zv_db.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/background_call.h"
#include "support/foreign_listener.h"
#include "support/redis_fixture.h"
#include "support/stdio_child.h"
#include "support/zv_log_fixture.h"
#include "zv_db_internal.h"
#include "zv_db_keys.h"
#include "zv_db_list.h"
#include "zv_db_pubsub.h"
#include "zv_db_reply.h"
#include "zv_db_set.h"
#include "zv_log.h"

namespace {

using zvtest::LogCapture;
using zvtest::RedisLink;
using zvtest::RedisMonitor;
using zvtest::RedisServer;
using zvtest::RedisTest;

// ---- Connection text -----------------------------------------------------

struct ConnectionTextCase {
    const char *name;
    size_t size;
    int type;
    const char *host;
    int port;
    int timeout;
    int rc;
    const char *text;
};

TEST(DbConnectionText, IsFormattedOrRefused) {
    const ConnectionTextCase cases[] = {
        {"redis", 128, 0, "localhost", 31415, 300, 0, "type:redis:url:localhost:31415:300"},
        {"plexstore", 128, 1, "db.example", 36001, 5, 0, "type:plexstore:url:db.example:36001:5"},
        {"cut to the buffer", 12, 0, "localhost", 31415, 300, 0, "type:redis:"},
        {"size 0", 0, 0, "localhost", 1, 1, EINVAL, nullptr},
        {"negative type", 128, -1, "localhost", 1, 1, EINVAL, nullptr},
        {"unknown type", 128, 2, "localhost", 1, 1, ENOTSUP, nullptr},
        {"null host", 128, 0, nullptr, 1, 1, EINVAL, nullptr},
        {"port 0", 128, 0, "localhost", 0, 1, EINVAL, nullptr},
        {"negative time-out", 128, 0, "localhost", 1, -1, EINVAL, nullptr},
        {"host with a colon", 128, 0, "::1", 1, 1, EINVAL, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[128] = "untouched";
        EXPECT_EQ(c.rc, zv_db_create_spec(buf, c.size, c.type, c.host, c.port, c.timeout));
        if (c.text) {
            EXPECT_STREQ(c.text, buf);
        }
    }
    EXPECT_EQ(EINVAL, zv_db_create_spec(nullptr, 10, 0, "h", 1, 1));
}

TEST(DbTableNames, AreTheKnownOnes) {
    const char *names[] = {"none", "admin", "kerno", "auth", "evnt", "fp", "xfer"};
    for (int i = 0; i < ZV_DB_TABLE_COUNT; ++i)
        EXPECT_STREQ(names[i], zv_db_table_name(i));
    EXPECT_EQ(nullptr, zv_db_table_name(7));
    EXPECT_EQ(nullptr, zv_db_table_name(-1));
}

// ---- Open and close -------------------------------------------------------

class DbOpenTest : public RedisTest {};

TEST_F(DbOpenTest, DefaultFlagsAreThreadSafeAndLogging) {
    LogCapture logs;
    zv_db_ctx_t *ctx = open(0);
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(&ctx->lock, ctx->lockp);
    EXPECT_EQ(ZV_DB_LOG_DBG2, ctx->log);
    EXPECT_EQ(0, ctx->flags & ZV_DB_FLAG_QUIET);
    EXPECT_EQ(0u, ctx->type);
    EXPECT_EQ(0, ctx->db);
    EXPECT_EQ(0, ctx->table);
    EXPECT_STREQ("tbl:none:{set}", ctx->table_set_key);
    EXPECT_STREQ("zv_db_test", ctx->log_name);
    EXPECT_EQ(server().spec(), ctx->spec);
    EXPECT_EQ(nullptr, ctx->server_pid);
    EXPECT_TRUE(logs.contains("LOG zv_db_test: connected to DB with spec='" + server().spec()));
}

TEST_F(DbOpenTest, FlagBits) {
    struct Case {
        int flags;
        bool locked, logging, quiet;
    } cases[] = {
        {ZV_DB_OPEN_THREADSAFE, true, false, false},
        {ZV_DB_OPEN_LOGGING, false, true, false},
        {ZV_DB_OPEN_LOGGING | ZV_DB_OPEN_QUIET, false, true, true},
        {ZV_DB_OPEN_THREADSAFE | ZV_DB_OPEN_LOCALONLY | ZV_DB_OPEN_LOGGING, true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        LogCapture logs;
        zv_db_ctx_t *ctx = open(c.flags);
        ASSERT_NE(nullptr, ctx);
        EXPECT_EQ(c.locked, ctx->lockp != nullptr);
        EXPECT_EQ(c.logging ? ZV_DB_LOG_DBG2 : ZV_DB_LOG_SILENT, ctx->log);
        EXPECT_EQ(c.quiet, (ctx->flags & ZV_DB_FLAG_QUIET) != 0);
        EXPECT_EQ(c.logging && !c.quiet, logs.contains("connected to DB"));
    }
}

TEST_F(DbOpenTest, RefusedConnectionTextsLeaveNoContext) {
    const std::string port = std::to_string(server().port());
    struct Case {
        std::string spec;
        int flags;
        int rc;
        const char *logged;
    } cases[] = {
        {"type:redis:url:localhost:31415", 0, EINVAL, "ERR invalid start spec: "},
        {"garbage", 0, EINVAL, "ERR invalid start spec: garbage"},
        {"type:mongo:url:127.0.0.1:" + port + ":5", 0, EINVAL, "does not support DB type='mongo'"},
        {"type:redis:url:192.0.2.1:" + port + ":5", ZV_DB_OPEN_LOCALONLY | ZV_DB_OPEN_LOGGING,
         EINVAL, "does not allow non-local DB"},
        {"type:redis:url:127.0.0.1:" + std::to_string(zvtest::free_loopback_port()) + ":5", 0, EIO,
         "could not connect to DB with spec="},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.spec);
        LogCapture logs;
        zv_db_ctx_t *ctx = reinterpret_cast<zv_db_ctx_t *>(0x1);
        EXPECT_EQ(c.rc, zv_db_open(c.spec.c_str(), nullptr, nullptr, c.flags, &ctx));
        EXPECT_EQ(nullptr, ctx);
        EXPECT_TRUE(logs.contains(c.logged));
    }
    zv_db_ctx_t *ctx = nullptr;
    EXPECT_EQ(EINVAL, zv_db_open(nullptr, nullptr, nullptr, 0, &ctx));
    EXPECT_EQ(EINVAL, zv_db_open(server().spec().c_str(), nullptr, nullptr, 0, nullptr));
}

TEST_F(DbOpenTest, PasswordDecidesAccess) {
    const std::string spec = server().spec();
    // Without the password the link opens but every command is refused.
    zv_db_ctx_t *ctx = nullptr;
    ASSERT_EQ(0, zv_db_open(spec.c_str(), nullptr, nullptr, 0, &ctx));
    EXPECT_EQ(EINVAL, zv_db_ping(ctx));
    EXPECT_EQ(EINVAL, zv_db_set(ctx, "k", "v"));
    EXPECT_EQ(0, zv_db_auth(ctx, server().password().c_str()));
    EXPECT_EQ(0, zv_db_set(ctx, "k", "v"));
    zv_db_close(ctx);

    // A wrong password fails the open but leaves the connected context to close.
    LogCapture logs;
    ctx = nullptr;
    EXPECT_EQ(EINVAL, zv_db_open(spec.c_str(), "wrong-secret", nullptr, 0, &ctx));
    ASSERT_NE(nullptr, ctx);
    EXPECT_TRUE(logs.contains("could not authenticate with DB, errno=22"));
    EXPECT_FALSE(logs.contains("wrong-secret"));
    EXPECT_EQ(0, zv_db_close(ctx));
}

TEST_F(DbOpenTest, PlexstoreRefusesPasswords) {
    const std::string spec = server().spec("plexstore");
    zv_db_ctx_t *ctx = nullptr;
    EXPECT_EQ(ENOTSUP, zv_db_open(spec.c_str(), "secret", nullptr, 0, &ctx));
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(1u, ctx->type);
    EXPECT_EQ(ENOTSUP, zv_db_auth(ctx, "secret"));
    zv_db_close(ctx);
}

TEST_F(DbOpenTest, CloseSendsQuit) {
    zv_db_ctx_t *ctx = open();
    ASSERT_NE(nullptr, ctx);
    forget(ctx);
    LogCapture logs;
    RedisMonitor monitor(server());
    EXPECT_EQ(0, zv_db_close(ctx));
    EXPECT_TRUE(zvtest::saw(monitor.collect(), "\"QUIT\""));
    EXPECT_TRUE(logs.contains("disconnected from DB with spec="));
    EXPECT_EQ(EINVAL, zv_db_close(nullptr));
}

// ---- Selection ------------------------------------------------------------

class DbSelectTest : public RedisTest {};

TEST_F(DbSelectTest, SelectDb) {
    LogCapture logs;
    zv_db_ctx_t *ctx = open();
    ASSERT_NE(nullptr, ctx);
    {
        RedisMonitor monitor(server());
        EXPECT_EQ(0, zv_db_select_db(ctx, 0));
        EXPECT_FALSE(zvtest::saw(monitor.collect(), "SELECT")) << "current db: nothing sent";
    }
    EXPECT_EQ(0, zv_db_select_db(ctx, 3));
    EXPECT_EQ(3, ctx->db);
    EXPECT_TRUE(logs.contains("switched to DB=3"));
    ASSERT_EQ(0, zv_db_set(ctx, "in3", "x"));
    EXPECT_EQ("(nil)", link().str({"GET", "in3"}));
    link().str({"SELECT", "3"});
    EXPECT_EQ("x", link().str({"GET", "in3"}));
    link().str({"SELECT", "0"});

    // The server has 16 databases: 99 is refused and the old number kept.
    EXPECT_EQ(EINVAL, zv_db_select_db(ctx, 99));
    EXPECT_EQ(3, ctx->db);
    EXPECT_TRUE(logs.contains("could not switch to DB=99"));
    EXPECT_EQ(EINVAL, zv_db_select_db(nullptr, 1));
}

TEST_F(DbSelectTest, SelectTableSendsNothingAndRoutesRegistrations) {
    zv_db_ctx_t *ctx = open();
    ASSERT_NE(nullptr, ctx);
    RedisMonitor monitor(server());
    EXPECT_EQ(0, zv_db_select_table(ctx, ZV_DB_TABLE_XFER));
    EXPECT_TRUE(monitor.collect().empty());
    EXPECT_EQ(ZV_DB_TABLE_XFER, ctx->table);
    EXPECT_STREQ("tbl:xfer:{set}", ctx->table_set_key);
    EXPECT_EQ(EINVAL, zv_db_select_table(ctx, 7));
    EXPECT_EQ(EINVAL, zv_db_select_table(ctx, -1));
    EXPECT_EQ(ZV_DB_TABLE_XFER, ctx->table);

    // Written keys join the current table's set, except keys beginning "tbl".
    ASSERT_EQ(0, zv_db_set(ctx, "x:1", "a"));
    ASSERT_EQ(0, zv_db_set(ctx, "tbl:own", "b"));
    EXPECT_EQ(std::vector<std::string>{"x:1"}, link().list({"SMEMBERS", "tbl:xfer:{set}"}));
    ASSERT_EQ(0, zv_db_select_table(ctx, ZV_DB_TABLE_AUTH));
    ASSERT_EQ(0, zv_db_set(ctx, "a:1", "c"));
    EXPECT_EQ(std::vector<std::string>{"a:1"}, link().list({"SMEMBERS", "tbl:auth:{set}"}));
}

// ---- Dropped links and reconnect ------------------------------------------

class DbLinkTest : public RedisTest {};

TEST_F(DbLinkTest, DroppedLinkFailsWritesAndReads) {
    zv_db_ctx_t *ctx = open();
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(0, zv_db_set(ctx, "k", "before"));
    // The server drops every other client: the context's link is gone.
    ASSERT_EQ(1, link().integer({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}));

    // No command reports success for a write that did not happen.
    EXPECT_NE(0, zv_db_set(ctx, "k", "after"));
    EXPECT_NE(0, zv_db_delete(ctx, "k"));
    EXPECT_NE(0, zv_db_select_db(ctx, 2));
    EXPECT_EQ(0, ctx->db);
    char *value = nullptr;
    EXPECT_EQ(EINVAL, zv_db_get(ctx, "k", &value));
    EXPECT_EQ(EINVAL, zv_db_ping(ctx));
    EXPECT_EQ("before", link().str({"GET", "k"}));

    // A reconnect restores the link.
    EXPECT_EQ(0, zv_db_reconnect(ctx));
    ASSERT_EQ(0, zv_db_auth(ctx, server().password().c_str()));
    EXPECT_EQ(0, zv_db_set(ctx, "k", "after"));
    EXPECT_EQ("after", link().str({"GET", "k"}));
}

// The link's socket is close-on-exec, on open and on every reconnect: a program started by
// the process does not hold the connection to the node database.
TEST_F(DbLinkTest, TheLinkIsCloseOnExec) {
    zv_db_ctx_t *ctx = open();
    ASSERT_NE(nullptr, ctx);
    ASSERT_NE(nullptr, ctx->conn->link);
    EXPECT_EQ(FD_CLOEXEC, fcntl(ctx->conn->link->fd, F_GETFD) & FD_CLOEXEC) << "open";
    ASSERT_EQ(0, zv_db_reconnect(ctx));
    ASSERT_NE(nullptr, ctx->conn->link);
    EXPECT_EQ(FD_CLOEXEC, fcntl(ctx->conn->link->fd, F_GETFD) & FD_CLOEXEC) << "reconnect";
}

// Texts are judged when their headers arrive: values of many mebibytes still arrive whole,
// alone and inside an array, over the many reads each takes.
TEST_F(DbLinkTest, ValuesOfManyMebibytesStillArrive) {
    zv_db_ctx_t *ctx = open();
    ASSERT_NE(nullptr, ctx);
    const std::string a(16u << 20, 'a'), b(16u << 20, 'b');
    ASSERT_EQ(0, zv_db_set(ctx, "big_a", a.c_str()));
    ASSERT_EQ(0, zv_db_set(ctx, "big_b", b.c_str()));
    char *value = nullptr;
    ASSERT_EQ(0, zv_db_get(ctx, "big_a", &value));
    ASSERT_NE(nullptr, value);
    EXPECT_TRUE(a == value);
    zv_db_free_value(&value);
    char **values = nullptr;
    size_t n = 0;
    ASSERT_EQ(0, zv_db_mget(ctx, &values, &n, 2, "big_a", "big_b"));
    ASSERT_EQ(2u, n);
    EXPECT_TRUE(a == values[0]);
    EXPECT_TRUE(b == values[1]);
    zv_db_free_values(&values, n);
    EXPECT_EQ(0, zv_db_ping(ctx));
}

TEST_F(DbLinkTest, ReconnectKeepsClientSideSelection) {
    zv_db_ctx_t *ctx = open();
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(0, zv_db_select_db(ctx, 4));
    ASSERT_EQ(0, zv_db_reconnect(ctx));
    // The db field keeps its value although the new link uses database 0.
    EXPECT_EQ(4, ctx->db);
    ASSERT_EQ(0, zv_db_auth(ctx, server().password().c_str()));
    ASSERT_EQ(0, zv_db_set(ctx, "where", "0"));
    EXPECT_EQ("0", link().str({"GET", "where"}));
}

TEST(DbLinkServerTest, FailedReconnectLeavesFailingContext) {
    zv_db_ctx_t *ctx = nullptr;
    {
        RedisServer other;
        ASSERT_TRUE(other.ok()) << other.error();
        ASSERT_EQ(0, zv_db_open(other.spec().c_str(), other.password().c_str(), nullptr, 0, &ctx));
        ASSERT_EQ(0, zv_db_ping(ctx));
    } // the server is gone
    LogCapture logs;
    EXPECT_EQ(EINVAL, zv_db_reconnect(ctx));
    EXPECT_TRUE(logs.contains("could not reconnect to DB with spec="));
    EXPECT_EQ(EINVAL, zv_db_set(ctx, "k", "v"));
    EXPECT_EQ(EINVAL, zv_db_ping(ctx));
    EXPECT_NE(0, zv_db_close(ctx));
}

TEST_F(DbLinkTest, CommandTimeoutEndsBlockingWaits) {
    zv_db_ctx_t *ctx = open();
    ASSERT_NE(nullptr, ctx);
    ASSERT_EQ(0, zv_db_set_command_timeout(ctx, 200));
    char *value = nullptr;
    // The server would wait 30 s; the link gives up long before.
    EXPECT_EQ(EINVAL, zv_db_list_blpop(ctx, "nothing", 30, &value));
    EXPECT_EQ(nullptr, value);
    EXPECT_EQ(EINVAL, zv_db_set_command_timeout(nullptr, 1));
}

// Under the default bound a blocking pop still waits the seconds it asked the server for: the
// server's own time-out ends it (no value), not the link's.
TEST_F(DbLinkTest, DefaultBoundLetsABlockingPopWaitItsSeconds) {
    zv_db_ctx_t *ctx = open();
    ASSERT_NE(nullptr, ctx);
    const uint64_t seconds = ZV_DB_COMMAND_TIMEOUT_MS / 1000 + 1;
    char *value = nullptr;
    EXPECT_EQ(0, zv_db_list_blpop(ctx, "nothing", seconds, &value));
    EXPECT_EQ(nullptr, value);
    EXPECT_EQ(0, zv_db_ping(ctx)) << "the link still works";
}

// ---- The server's listener and its silence ---------------------------------

// A listener of another account on the server's port (one that took the port while the server
// was down) is refused before anything is sent: it sees neither the password nor a command.
TEST(DbListenerTest, ListenerOfAnotherAccountGetsNothing) {
    zvtest::ForeignListener nobody;
    ASSERT_NE(0, nobody.port());
    const std::string spec = "type:redis:url:127.0.0.1:" + std::to_string(nobody.port()) + ":5";
    const std::string password = "password-of-the-node-3f9c0e";
    LogCapture logs;
    for (const char *pw : {password.c_str(), static_cast<const char *>(nullptr)}) {
        zv_db_ctx_t *ctx = nullptr;
        EXPECT_EQ(EACCES, zv_db_open(spec.c_str(), pw, nullptr, 0, &ctx));
        EXPECT_EQ(nullptr, ctx);
        if (ctx != nullptr)
            zv_db_close(ctx);
    }
    EXPECT_EQ("", nobody.received());
    EXPECT_TRUE(logs.contains("DB server on port " + std::to_string(nobody.port()) +
                              " belongs to uid 65534"));
    for (const std::string &line : logs.lines())
        EXPECT_EQ(std::string::npos, line.find(password)) << line;
}

// A server that accepted and then went silent (stopped, stalled) fails each command within the
// link's bound, the AUTH of an open among them, instead of holding its caller for ever.
TEST(DbSilentServerTest, CommandsAndOpensFailWithinTheBound) {
    RedisServer other;
    ASSERT_TRUE(other.ok()) << other.error();
    zv_db_ctx_t *ctx = nullptr;
    ASSERT_EQ(0, zv_db_open(other.spec().c_str(), other.password().c_str(), nullptr, 0, &ctx));
    ASSERT_EQ(0, zv_db_set(ctx, "k", "v"));
    zvtest::RedisStopped stopped(other);
    ASSERT_TRUE(stopped.ok());
    {
        zvtest::BackgroundCall<int> get(
            [&] {
                char *value = nullptr;
                int rc = zv_db_get(ctx, "k", &value);
                free(value);
                return rc;
            },
            [&] { stopped.resume(); });
        ASSERT_TRUE(get.returned_within(std::chrono::seconds(60))) << "the command waits";
        EXPECT_EQ(EINVAL, get.get());
    }
    {
        zvtest::BackgroundCall<int> opening(
            [&] {
                zv_db_ctx_t *c = nullptr;
                int rc = zv_db_open(other.spec().c_str(), other.password().c_str(), nullptr, 0, &c);
                if (c != nullptr)
                    zv_db_close(c);
                return rc;
            },
            [&] { stopped.resume(); });
        ASSERT_TRUE(opening.returned_within(std::chrono::seconds(60))) << "the AUTH waits";
        EXPECT_NE(0, opening.get());
    }
    stopped.resume();
    zv_db_close(ctx);
}

// ---- Context lock and logger ----------------------------------------------

class DbContextTest : public RedisTest {};

TEST_F(DbContextTest, ThreadSafeContextSerialisesCommands) {
    zv_db_ctx_t *ctx = open(ZV_DB_OPEN_THREADSAFE);
    ASSERT_NE(nullptr, ctx);
    constexpr int kThreads = 8, kEach = 100;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const std::string own = "own:" + std::to_string(t);
            for (int i = 0; i < kEach; ++i) {
                int64_t n = 0;
                char *v = nullptr;
                if (zv_db_incr(ctx, "shared", nullptr, &n) != 0 ||
                    zv_db_set(ctx, own.c_str(), std::to_string(i).c_str()) != 0 ||
                    zv_db_get(ctx, own.c_str(), &v) != 0 || !v || std::to_string(i) != v)
                    failures++;
                free(v);
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(std::to_string(kThreads * kEach), link().str({"GET", "shared"}));
}

TEST_F(DbContextTest, LoggerLevelsAndSilence) {
    const int saved = g_dbg_level;
    LogCapture logs;
    zv_db_ctx_t *loud = open(ZV_DB_OPEN_LOGGING);
    zv_db_ctx_t *silent = open(ZV_DB_OPEN_THREADSAFE);
    ASSERT_NE(nullptr, loud);
    ASSERT_NE(nullptr, silent);
    link().str({"RPUSH", "alist", "x"});
    char *value = nullptr;

    // Failure messages go out at the context level: DBG lines from debug level 2.
    zv_dbg_set_all(1);
    EXPECT_EQ(EINVAL, zv_db_get(loud, "alist", &value));
    EXPECT_FALSE(logs.contains("could not get value"));
    zv_dbg_set_all(2);
    EXPECT_EQ(EINVAL, zv_db_get(loud, "alist", &value));
    EXPECT_TRUE(logs.contains("DBG zv_db_test: could not get value at key='alist', errno=22"));

    logs.clear();
    EXPECT_EQ(EINVAL, zv_db_get(silent, "alist", &value));
    EXPECT_EQ(EUNIMPL, zv_db_np(silent, "OBJECT"));
    EXPECT_TRUE(logs.lines().empty());

    EXPECT_EQ(EUNIMPL, zv_db_np(loud, "OBJECT"));
    EXPECT_TRUE(logs.contains("does not support non-portable command='OBJECT'"));
    EXPECT_EQ(EINVAL, zv_db_np(nullptr, "OBJECT"));
    zv_dbg_set_all(saved);
}

TEST_F(DbContextTest, UnknownTypeIsRefusedByTheCommandPath) {
    zv_db_ctx_t *ctx = open();
    ASSERT_NE(nullptr, ctx);
    ctx->type = 7;
    EXPECT_EQ(EUNIMPL, zv_db_set(ctx, "k", "v"));
    EXPECT_EQ(EINVAL, zv_db_np(ctx, "OBJECT"));
    EXPECT_EQ(EINVAL, zv_db_reconnect(ctx));
    ctx->type = 0;
}

// ---- A server that announces more than it sends ----------------------------

// A server on loopback for one connection, whose |serve| runs on a thread of its own with the
// accepted connection (closed after it); |sent| is what |serve| counts as the client took.
class OneConnectionServer {
public:
    explicit OneConnectionServer(std::function<void(int fd, std::atomic<uint64_t> &sent)> serve) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t alen = sizeof(a);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
            listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &alen) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, serve] {
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0)
                return;
            serve(fd, sent_);
            close(fd);
        });
    }
    ~OneConnectionServer() {
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            close(listener_);
    }
    int port() const { return port_; }
    // The client's open spec for this server, with a time-out far beyond any case's run: a
    // refusal must not wait for it.
    std::string spec() const {
        return "type:redis:url:127.0.0.1:" + std::to_string(port_) + ":600";
    }
    // Bytes the client took; read once the client has closed.
    uint64_t sent() {
        if (thread_.joinable())
            thread_.join();
        return sent_;
    }

private:
    int listener_ = -1;
    int port_ = 0;
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
};

// Answers the first command with the header of an array of |count| elements and then sends
// nothing more, holding the connection open until the client closes it.
class AnnouncingServer : public OneConnectionServer {
public:
    explicit AnnouncingServer(const std::string &header)
        : OneConnectionServer([header](int fd, std::atomic<uint64_t> &) {
              char buf[512];
              if (read(fd, buf, sizeof(buf)) > 0 &&
                  write(fd, header.data(), header.size()) == static_cast<ssize_t>(header.size()))
                  while (read(fd, buf, sizeof(buf)) > 0) {
                  }
          }) {}
};

// The client library would reserve the announced table (here 3.5 GB) before a
// single element arrived, then wait for the elements until the time-out. Nested
// headers each within the bound add up: eight of them (88 bytes) would reserve 1 GiB.
TEST(DbHostileServerTest, ArrayCountBeyondTheBoundIsRefusedAtOnce) {
    const std::string at_bound = "*" + std::to_string(zvdb::kMaxReplyElements) + "\r\n";
    struct Case {
        const char *name;
        std::string header;
        const char *log;
    } cases[] = {
        {"far beyond", "*444444444\r\n", "key-value server announced an array of"},
        {"one beyond", "*" + std::to_string(zvdb::kMaxReplyElements + 1) + "\r\n",
         "key-value server announced an array of"},
        {"eight nested at the bound",
         at_bound + at_bound + at_bound + at_bound + at_bound + at_bound + at_bound + at_bound,
         "elements in the arrays of one reply"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AnnouncingServer server(c.header);
        ASSERT_NE(0, server.port());
        LogCapture logs;
        zv_db_ctx_t *ctx = nullptr;
        ASSERT_EQ(0, zv_db_open(server.spec().c_str(), nullptr, nullptr, 0, &ctx));
        char **members = nullptr;
        size_t count = 0;
        EXPECT_NE(0, zv_db_set_get(ctx, "s", &members, &count));
        EXPECT_EQ(nullptr, members);
        EXPECT_EQ(REDIS_ERR_OOM, ctx->conn->link->err) << ctx->conn->link->errstr;
        EXPECT_TRUE(logs.contains(c.log));
        zv_db_close(ctx);
    }
}

// Answers the first command with |header| and then |element| |count| times, as fast as the
// client takes them, and closes its side after them (or when the client closes).
class StreamingServer : public OneConnectionServer {
public:
    StreamingServer(const std::string &header, const std::string &element, size_t count)
        : OneConnectionServer([header, element, count](int fd, std::atomic<uint64_t> &sent) {
              char buf[512];
              std::string chunk = header;
              size_t left = count;
              if (read(fd, buf, sizeof(buf)) <= 0)
                  return;
              for (bool open = true; open && (left > 0 || !chunk.empty());) {
                  for (; left > 0 && chunk.size() < (1u << 16); --left)
                      chunk += element;
                  ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                  open = n > 0;
                  if (open)
                      sent += static_cast<uint64_t>(n);
                  chunk.clear();
              }
              shutdown(fd, SHUT_WR); // what the client asks next finds the link closed
              while (read(fd, buf, sizeof(buf)) > 0) {
              }
          }) {}
};

long peak_rss_kib() {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// A reply of 16 Mi elements of 4 bytes each (64 MiB on the wire) stays within the bound on
// elements and on their tables, yet each element is a record of its own: held whole, it came to
// 1.2 GB. What a reply holds is bounded: the read is refused once the records pass the bound,
// long before the reply has arrived.
TEST(DbHostileServerTest, ReplyHoldingMoreThanTheBoundIsRefusedBeforeItIsHeld) {
    const size_t elements = zvdb::kMaxReplyElements;
    StreamingServer server("*" + std::to_string(elements) + "\r\n", ":1\r\n", elements);
    ASSERT_NE(0, server.port());
    LogCapture logs;
    const long rss_before = peak_rss_kib();
    zv_db_ctx_t *ctx = nullptr;
    ASSERT_EQ(0, zv_db_open(server.spec().c_str(), nullptr, nullptr, 0, &ctx));
    char **members = nullptr;
    size_t count = 0;
    EXPECT_NE(0, zv_db_set_get(ctx, "s", &members, &count));
    EXPECT_EQ(nullptr, members);
    EXPECT_EQ(REDIS_ERR_OOM, ctx->conn->link->err) << ctx->conn->link->errstr;
    EXPECT_TRUE(logs.contains("reply would hold"));
    const long grown_kib = peak_rss_kib() - rss_before;
    zv_db_free_values(&members, count);
    zv_db_close(ctx);
    // The server got out the reply's start and what the socket buffers hold, not the reply.
    const uint64_t sent = server.sent();
    EXPECT_LT(sent, 4ull * elements / 2) << sent << " bytes of " << 4ull * elements;
    EXPECT_LT(grown_kib, static_cast<long>(2 * zvdb::kMaxReplyBytes / 1024))
        << "the client grew by " << grown_kib << " KiB";
}

// The process's own figure |field| of /proc/self/status ("VmHWM:"), in KiB.
long status_kib(const char *field) {
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long v = -1;
    while (fgets(line, sizeof(line), f) != nullptr)
        if (strncmp(line, field, strlen(field)) == 0)
            v = atol(line + strlen(field));
    fclose(f);
    return v;
}

// The client library buffers every byte of a text before it makes it (and then copies it): a
// server that announces two gigabytes and streams had the client hold all it sent, with no word
// in the log, until the server closed. The length is refused when its header arrives, alone as
// inside arrays: the refusal is logged, the link fails as for any reply past the bound, and the
// client (a process of its own, whose peak it reports) holds a read or two of the link.
TEST(DbHostileServerTest, TextAnnouncedBeyondTheBoundIsRefusedWhenItsHeaderArrives) {
    const std::string chunk(1 << 16, 'x');
    const size_t chunks = 2560; // 160 MiB streamed, past the bound
    struct Case {
        const char *name;
        std::string header;
        bool array; // the command expects an array
    } const cases[] = {
        {"alone", "$2000000000\r\n", false},
        {"in an array", "*3\r\n$1\r\na\r\n:1\r\n$2000000000\r\n", true},
        {"nested", "*1\r\n*1\r\n$2000000000\r\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StreamingServer server(c.header, chunk, chunks);
        ASSERT_NE(0, server.port());
        const std::string spec = server.spec();
        zvtest::ChildRun run = zvtest::run_child("", [&](zvtest::Report &rep) {
            LogCapture logs;
            const long before = status_kib("VmHWM:");
            zv_db_ctx_t *ctx = nullptr;
            if (zv_db_open(spec.c_str(), nullptr, nullptr, 0, &ctx) != 0)
                return;
            int rc;
            if (c.array) {
                char **members = nullptr;
                size_t count = 0;
                rc = zv_db_set_get(ctx, "s", &members, &count);
                zv_db_free_values(&members, count);
            } else {
                char *value = nullptr;
                rc = zv_db_get(ctx, "k", &value);
                zv_db_free_value(&value);
            }
            rep.put("rc", rc);
            rep.put("link_err", ctx->conn->link->err);
            rep.put("logged", logs.contains("announced a text of 2000000000 bytes") ? 1 : 0);
            rep.put("grown_kib", status_kib("VmHWM:") - before);
            zv_db_close(ctx);
        });
        EXPECT_EQ(0, run.exit_status);
        EXPECT_EQ("1", run.report["done"]);
        EXPECT_NE("0", run.report["rc"]);
        EXPECT_EQ(std::to_string(REDIS_ERR_OOM), run.report["link_err"]);
        EXPECT_EQ("1", run.report["logged"]);
        EXPECT_LT(atol(run.report["grown_kib"].c_str()), 32L * 1024)
            << "the client grew by " << run.report["grown_kib"] << " KiB";
        const uint64_t sent = server.sent();
        EXPECT_LT(sent, chunk.size() * chunks / 2) << sent << " bytes sent";
    }
}

// A subscribed link takes whatever the server pushes, whenever it likes. The client keeps no
// queue of its own: a message is read when asked for, one at a time; what the server pushed
// ahead waits in the link's socket, whose buffers hold the server back, and the client holds at
// most one read of the link (16 KiB) beyond the message it hands over.
TEST(DbHostileServerTest, PushedMessagesWaitOnTheLinkUntilRead) {
    const std::string message = "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$5\r\nhello\r\n";
    const size_t pushed = 1u << 20; // 37 MiB
    StreamingServer server("*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n", message, pushed);
    ASSERT_NE(0, server.port());
    zv_db_ctx_t *ctx = nullptr;
    ASSERT_EQ(0, zv_db_open(server.spec().c_str(), nullptr, nullptr, 0, &ctx));
    ASSERT_EQ(0, zv_db_subscribe(ctx, "ch"));
    for (int i = 0; i < 1000; ++i) {
        char *text = nullptr;
        uint64_t len = 0;
        ASSERT_EQ(0, zv_db_xget_message(ctx, &text, &len));
        EXPECT_EQ("hello", std::string(text, len));
        free(text);
        const redisReader *r = ctx->conn->link->reader;
        ASSERT_LE(r->len - r->pos, static_cast<size_t>(REDIS_READER_MAX_BUF)) << "message " << i;
    }
    zv_db_close(ctx);
    const uint64_t sent = server.sent();
    EXPECT_LT(sent, message.size() * pushed / 2) << sent << " bytes of " << message.size() * pushed;
}

} // namespace
