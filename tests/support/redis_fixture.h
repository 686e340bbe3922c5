// A private redis-server for tests, and helpers to look at it from outside
// the code under test.
//
//   class MyTest : public zvtest::RedisTest {};   // shared server, flushed per case
//   TEST_F(MyTest, X) {
//       zv_db_ctx_t *ctx = open();                // closed after the case
//       ...
//       EXPECT_EQ("v", link().str({"GET", "k"})); // checked over a link of its own
//   }
//
// Each test process gets one server (RedisServer::shared()), started on
// first use on a free loopback port (never the default port), with
// persistence off, a password and a temporary directory; it is stopped by
// pid when the process exits, and dies with the process that started it.
// It listens on 127.0.0.1 and, where the system allows, on 127.0.0.2 (an
// address that is not this machine's name, for "remote server" paths).
// Tests run in parallel as separate processes, each with its own server, so
// they never share data. Extra servers (RedisServer objects) can be started
// for tests that need two.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include "support/loopback_port.h"
#include "support/temp_dir.h"
#include "zv_db.h"

namespace zvtest {

struct RedisReplyFree {
    void operator()(redisReply *r) const {
        if (r)
            freeReplyObject(r);
    }
};
using RedisReplyPtr = std::unique_ptr<redisReply, RedisReplyFree>;

// Path of the redis-server program, or empty when it is not installed.
std::string redis_server_program();

// A hiredis link of its own to a server, authenticated with |password|.
class RedisLink {
public:
    RedisLink(int port, const std::string &password);
    ~RedisLink();
    RedisLink(const RedisLink &) = delete;
    RedisLink &operator=(const RedisLink &) = delete;

    bool ok() const { return c_ && !c_->err; }
    // Runs one command given as words; nullptr when the link failed.
    RedisReplyPtr cmd(const std::vector<std::string> &words);
    // The text of a string or status reply; "(nil)" for nil; "(error) ..." for an error.
    std::string str(const std::vector<std::string> &words);
    // The value of an integer reply; -999999 for anything else.
    long long integer(const std::vector<std::string> &words);
    // The texts of an array reply (nested arrays and nil as "(nil)").
    std::vector<std::string> list(const std::vector<std::string> &words);
    redisContext *raw() { return c_; }

private:
    redisContext *c_ = nullptr;
};

// One redis-server child process with its own port, password and directory.
class RedisServer {
public:
    // |with_password| false starts a server that asks for none.
    explicit RedisServer(bool with_password = true);
    ~RedisServer();
    RedisServer(const RedisServer &) = delete;
    RedisServer &operator=(const RedisServer &) = delete;

    // The one server of this test process, started on first use.
    static RedisServer &shared();

    bool ok() const { return pid_ > 0; }
    const std::string &error() const { return error_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string &password() const { return password_; }
    const std::string &dir() const { return dir_.path(); }
    // "type:<type>:url:127.0.0.1:<port>:<timeout>".
    std::string spec(const char *type = "redis", int timeout = 5) const;
    // Empties every database, drops scripts and undoes configuration changes
    // the suites make. False when the server does not answer.
    bool reset();
    // The server's own check link (created on first use).
    RedisLink &link();

private:
    bool start_once(const std::string &program);
    void stop();

    TempDir dir_;
    std::string password_;
    std::string error_;
    int port_ = 0;
    pid_t pid_ = -1;
    pid_t owner_ = -1;
    std::unique_ptr<RedisLink> link_;
};

// Holds |server| stopped (SIGSTOP) from construction until resume() or the end, as a server
// that stalled: the system still completes connections to it, and it answers nothing.
class RedisStopped {
public:
    explicit RedisStopped(const RedisServer &server);
    ~RedisStopped() { resume(); }
    RedisStopped(const RedisStopped &) = delete;
    RedisStopped &operator=(const RedisStopped &) = delete;
    // Whether the server is held stopped (it was running and took the signal).
    bool ok() const { return pid_ > 0; }
    // Lets the server go on (SIGCONT); nothing when it goes on already.
    void resume();

private:
    pid_t pid_ = -1;
};

// Records the commands a server runs, through MONITOR, from construction
// until collect(). Each entry is the command's words quoted as the server
// shows them: "\"SET\" \"k\" \"v\"".
class RedisMonitor {
public:
    explicit RedisMonitor(RedisServer &server);
    std::vector<std::string> collect();

private:
    RedisLink marker_; // opened before MONITOR starts, so its AUTH is not recorded
    RedisLink link_;
};

// True when some entry of |commands| contains |text|.
bool saw(const std::vector<std::string> &commands, const std::string &text);

// Base fixture of suites that use the shared server: the server is reset
// before each case; contexts from open() are closed after it.
class RedisTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    RedisServer &server() { return RedisServer::shared(); }
    RedisLink &link() { return server().link(); }
    // Opens a context on the shared server with its password (flags as
    // zv_db_open; |type| "redis" or "plexstore"). Fails the case on error.
    zv_db_ctx_t *open(int flags = 0, const char *type = "redis");
    // Stops tracking |ctx| (the test closed or freed it itself).
    void forget(zv_db_ctx_t *ctx);

private:
    std::vector<zv_db_ctx_t *> opened_;
};

} // namespace zvtest
