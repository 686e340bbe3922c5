// Tests of the node database core against a real redis-server: opening
// from the server options (re-check, changed options, budget, local server
// start, a server that is loading), the schema-checked open, conversions
// and the prefix operations across numbered databases.
#include "ovra_db.h"

#include <errno.h>
#include <float.h>
#include <signal.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ovra_db_admin.h"
#include "ovra_db_kerno.h"
#include "support/ovra_db_fixture.h"
#include "support/zv_log_fixture.h"
#include "zv_db_control.h"
#include "zv_db_keys.h"
#include "zv_db_server.h"

namespace {

namespace fs = std::filesystem;
using zvtest::LogCapture;
using zvtest::RedisMonitor;
using zvtest::RedisServer;

class OvraDbCore : public zvtest::OvraDbTest {
protected:
    // A context of the admin table, opened directly with the server's password.
    zv_db_ctx_t *ctx_on_table(int table) {
        zv_db_ctx_t *ctx = nullptr;
        EXPECT_EQ(ovra_db_open(&ctx, "ovra_db_test", table, 0, 0), 0);
        return keep(ctx);
    }
};

// ---- Conversions ------------------------------------------------------------

TEST(OvraDbConversions, StoredTextsToValues) {
    // Any non-zero value is stored as "true", so the number itself is not kept.
    EXPECT_STREQ(ovra_db_bool_to_str(7), "true");
    EXPECT_STREQ(ovra_db_bool_to_str(0), "false");
    // Of these texts just "0" and "false" read as false; "no" and even the empty text count as
    // true. A missing value gives -1, which is also true in a plain if, so callers must compare.
    const struct {
        const char *text;
        int value;
    } bools[] = {{"0", 0}, {"false", 0}, {"no", 1}, {"true", 1}, {"", 1}, {nullptr, -1}};
    for (const auto &c : bools)
        EXPECT_EQ(ovra_db_bool_from_str(c.text), c.value) << (c.text ? c.text : "NULL");
    // A missing text gives a limit of the type as a marker. The text parsed next is one below that
    // limit: it proves the full range is read and cannot be mistaken for the marker.
    EXPECT_EQ(ovra_db_uint_from_str(nullptr), UINT64_MAX);
    EXPECT_EQ(ovra_db_uint_from_str("18446744073709551614"), UINT64_MAX - 1);
    EXPECT_EQ(ovra_db_szt_from_str(nullptr), SIZE_MAX);
    EXPECT_EQ(ovra_db_szt_from_str("42"), 42u);
    EXPECT_EQ(ovra_db_int_from_str(nullptr), INT64_MIN);
    EXPECT_EQ(ovra_db_int_from_str("-17"), -17);
    // Times differ from the other numbers: a missing one is 0 and not an extreme value.
    EXPECT_EQ(ovra_db_time_from_str(nullptr), 0);
    EXPECT_EQ(ovra_db_time_from_str("1700000000"), 1700000000);
    EXPECT_EQ(ovra_db_dbl_from_str(nullptr), -1.7976931348623157e308);
    EXPECT_DOUBLE_EQ(ovra_db_dbl_from_str("2.5"), 2.5);
}

TEST(OvraDbLog, LoggerOrStandardOutput) {
    {
        // The inner block ends the capture. After it no logger is set, so the second message goes
        // to standard output, where a newline is added.
        LogCapture logs;
        ovra_db_log(1, "node %d", 7);
        EXPECT_TRUE(logs.contains("node 7"));
    }
    testing::internal::CaptureStdout();
    ovra_db_log(0, "plain %s", "text");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "plain text\n");
}

// ---- Opening ----------------------------------------------------------------

TEST_F(OvraDbCore, OpenSelectsTheTableAndRecheckSendsOnePing) {
    zv_db_ctx_t *ctx = ctx_on_table(ZV_DB_TABLE_FP);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->table, ZV_DB_TABLE_FP);
    EXPECT_STREQ(ctx->log_name, "ovra_db_test");
    EXPECT_NE(ctx->lockp, nullptr); // opened thread-safe
    // The monitor starts after the first open, so the commands of that open are not counted.
    RedisMonitor monitor(server());
    zv_db_ctx_t *same = ctx;
    // Opening with a context already in hand checks the connection and keeps the same context, at
    // the cost of a single command.
    EXPECT_EQ(ovra_db_open(&same, "ovra_db_test", ZV_DB_TABLE_FP, 0, 0), 0);
    EXPECT_EQ(same, ctx);
    const auto commands = monitor.collect();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], "\"PING\"");
}

TEST_F(OvraDbCore, ChangedOptionsReplaceTheContext) {
    RedisServer other;
    ASSERT_TRUE(other.ok()) << other.error();
    // The password is stored per port and has to be there before the options point to the second
    // server, or the open could not log in.
    zvtest::ovra_write_password(other.port(), other.password());
    zv_db_ctx_t *ctx = nullptr;
    ASSERT_EQ(ovra_db_open(&ctx, "ovra_db_test", ZV_DB_TABLE_ADMIN, 0, 0), 0);
    // A marker on the first server. When it cannot be found later, the context must be talking to
    // the other one.
    ASSERT_EQ(zv_db_set(ctx, "where", "first"), 0);
    // Just the port changes. The open compares the options with those of the context and replaces
    // it when they differ.
    load_conf("", "", 1, other.port());
    LogCapture logs;
    ASSERT_EQ(ovra_db_open(&ctx, "ovra_db_test", ZV_DB_TABLE_ADMIN, 0, 0), 0);
    // The context is handed over after the second open, because that call replaces the one from
    // the first.
    keep(ctx);
    EXPECT_TRUE(
        logs.contains("ovra_db_test: DB options updated; attempting to connect to new DB..."));
    EXPECT_NE(std::string(ctx->spec).find(":" + std::to_string(other.port()) + ":"),
              std::string::npos);
    char *v = nullptr;
    ASSERT_EQ(zv_db_get(ctx, "where", &v), 0);
    EXPECT_EQ(v, nullptr); // the other server
}

TEST_F(OvraDbCore, BudgetZeroReportsALostLinkAtOnceAndRetriesAFirstOpenOnce) {
    // Held by a pointer so that the server can be stopped in the middle of the test.
    auto other = std::make_unique<RedisServer>();
    ASSERT_TRUE(other->ok()) << other->error();
    const int port = other->port();
    zvtest::ovra_write_password(port, other->password());
    load_conf("", "", 0, port);
    zv_db_ctx_t *ctx = nullptr;
    ASSERT_EQ(ovra_db_open(&ctx, "ovra_db_test", ZV_DB_TABLE_FP, 0, 0), 0);
    other.reset(); // the server goes away
    LogCapture logs;
    zv_db_ctx_t *held = ctx;
    // The context is not closed when the link is lost. It remains the caller's, who may try again
    // or close it.
    EXPECT_EQ(ovra_db_open(&ctx, "ovra_db_test", ZV_DB_TABLE_FP, 0, 0), ETIMEDOUT);
    EXPECT_EQ(ctx, held); // the caller keeps its context
    EXPECT_TRUE(logs.contains("ovra_db_test: could not reconnect to DB with spec="));
    // Closing also sets the pointer to null, so the next open counts as a first one and reports
    // EIO instead of ETIMEDOUT.
    ovra_db_close(&ctx);
    EXPECT_EQ(ctx, nullptr);

    // Nothing listens on the port: the first open fails, one more attempt follows.
    EXPECT_EQ(ovra_db_open(&ctx, "ovra_db_test", ZV_DB_TABLE_FP, 0, 0), EIO);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(logs.contains("ovra_db_test: could not connect to DB with spec="));
}

TEST_F(OvraDbCore, MissingArguments) {
    zv_db_ctx_t *ctx = nullptr;
    // The address for the context and the log name are required. Closing is more lenient: a null
    // address or an address holding null gives 0.
    EXPECT_EQ(ovra_db_open(nullptr, "n", 1, 0, 0), EINVAL);
    EXPECT_EQ(ovra_db_open(&ctx, nullptr, 1, 0, 0), EINVAL);
    EXPECT_EQ(ovra_db_close(nullptr), 0);
    EXPECT_EQ(ovra_db_close(&ctx), 0);
    // Without a check function the schema-checked open cannot do its work, so it refuses at once.
    EXPECT_EQ(ovra_db_open_with_check(&ctx, "n", 1, 0, 0, nullptr, "1"), EINVAL);
}

TEST_F(OvraDbCore, AdminOpenStartsTheLocalServerOtherTablesDoNot) {
    if (!fs::exists(zvtest::ovra_product_root().join("sbin/zevoraredisd")))
        GTEST_SKIP() << "redis-server is not installed";
    const int port = zvtest::free_loopback_port();
    ASSERT_GT(port, 0);
    // Whatever happens below, a server this test started does not outlive it.
    struct Reaper {
        // A destructor also runs when an ASSERT leaves the test early. The struct keeps the port
        // because no process id is known at this point.
        int port;
        ~Reaper() { zvtest::ovra_reap_local_server(port); }
    } reaper{port};
    load_conf("", "", 2, port);
    zv_db_ctx_t *ctx = nullptr;
    // Only the admin open may start the server.
    EXPECT_NE(ovra_db_kerno_open(&ctx), 0);
    EXPECT_EQ(ctx, nullptr);
    // The failed open alone would not prove much, so the pid file is looked for as well: its
    // absence shows that no server was started.
    EXPECT_FALSE(fs::exists(
        zvtest::ovra_product_root().join("var/run/redis." + std::to_string(port) + ".pid")));

    LogCapture logs;
    ASSERT_EQ(ovra_db_admin_open(&ctx), 0);
    EXPECT_TRUE(logs.contains("ovra_db_admin: started DB server with spec="));
    ASSERT_NE(ctx->server_pid, nullptr); // this context owns the server
    EXPECT_GT(*ctx->server_pid, 0);
    // The owner is returned as the address of the caller's own pointer, not as the context itself.
    EXPECT_EQ(zv_db_svrpid_owner(&ctx), &ctx);
    // A separate connection asks the new server directly. The lambda is called on the spot and
    // reads the password that is stored for this port.
    zvtest::RedisLink check(port, [&] {
        char pw[ZV_DB_PASSWORD_SIZE];
        EXPECT_EQ(zv_db_get_password("redis", port, pw, sizeof(pw)), 0);
        return std::string(pw);
    }());
    // The reply is a pair of name and value, so the setting is at index 1. It lists pairs of
    // seconds and changes: save after 900 seconds with 1 change, and so on.
    const auto save = check.list({"CONFIG", "GET", "save"});
    ASSERT_EQ(save.size(), 2u);
    EXPECT_EQ(save[1], "900 1 300 10 60 1000");
    EXPECT_EQ(check.str({"GET", "nv"}), "3");
    // The owning context stops its server in the regular way; the reaper is left for the case that
    // the test ends before this line.
    EXPECT_EQ(zv_db_stop_server(ctx, ZV_DB_STOP_SIGNAL), 0);
}

// Starts a redis-server that loads a data file slowly, so that it answers
// "LOADING" for a long while.
class LoadingServer {
public:
    // The data file comes from a short-lived seed server: 3000 keys are written, saved and copied.
    // An early return leaves the process id at -1, and loading() then gives false at once.
    LoadingServer() {
        RedisServer seed;
        if (!seed.ok())
            return;
        seed.link().str(
            {"EVAL", "for i=1,3000 do redis.call('SET','k'..i,string.rep('v',100)) end return 1",
             "0"});
        if (seed.link().str({"SAVE"}) != "OK")
            return;
        // The copy must be made while the seed server still exists, since its directory is used
        // here.
        fs::copy_file(seed.dir() + "/dump.rdb", dir_.join("dump.rdb"));
        password_ = seed.password();
        port_ = zvtest::free_loopback_port();
        int fds[2];
        // The child reads its configuration from this pair, so no configuration file is written.
        // Both ends close on exec, so the child does not hold the writing end open itself.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return;
        // Taken before the fork, because the child compares it with its current parent.
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // The signal is sent only for a parent that dies after this call. The comparison that
            // follows covers a parent that was already gone, in which case the child ends itself.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(1);
            // The copy on standard input does not inherit the close-on-exec flag, so it survives
            // the exec while the original ends close.
            dup2(fds[0], STDIN_FILENO);
            const std::string program = zvtest::redis_server_program();
            execl(program.c_str(), program.c_str(), "-", static_cast<char *>(nullptr));
            // Reached just when the exec fails. _exit skips the exit handlers and buffered output
            // that the child inherited from the test process.
            _exit(127);
        }
        close(fds[0]);
        // The delay is in microseconds per key: 3000 keys at 20 ms each take about 60 seconds. The
        // small interval makes the server handle clients often while it loads, so it can answer at
        // all.
        const std::string conf = "port " + std::to_string(port_) +
                                 "\nbind 127.0.0.1\nsave \"\"\ndaemonize no\nlogfile \"\"\n"
                                 "dir \"" +
                                 dir_.path() + "\"\nrequirepass " + password_ +
                                 "\nkey-load-delay 20000\n"
                                 "loading-process-events-interval-bytes 1024\n";
        EXPECT_EQ(write(fds[1], conf.data(), conf.size()), static_cast<ssize_t>(conf.size()));
        // Closing the writing end gives the server its end of file; until then it keeps waiting
        // for more configuration.
        close(fds[1]);
    }
    ~LoadingServer() {
        // The check matters: with -1, kill() would signal each process the user may signal. The
        // wait then removes the ended child from the process table.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // True once the server answers that it is loading.
    bool loading() {
        // The server needs a moment before it listens, so it is polled with a new connection every
        // 20 ms for at most 30 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline && pid_ > 0) {
            zvtest::RedisLink l(port_, password_);
            if (l.ok() && l.str({"PING"}).find("LOADING") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    int port() const { return port_; }
    const std::string &password() const { return password_; }

private:
    // Members are destroyed after the destructor's body, so the directory goes away when the
    // server that uses it has already ended.
    zvtest::TempDir dir_;
    std::string password_;
    int port_ = 0;
    pid_t pid_ = -1;
};

TEST_F(OvraDbCore, AServerStillLoadingGivesInProgress) {
    LoadingServer loading;
    ASSERT_TRUE(loading.loading());
    zvtest::ovra_write_password(loading.port(), loading.password());
    load_conf("", "", 1, loading.port());
    zv_db_ctx_t *ctx = nullptr;
    // A loading server has its own error code, so a caller can tell "wait a little" from a lost
    // link (ETIMEDOUT) or no server (EIO).
    EXPECT_EQ(ovra_db_open(&ctx, "ovra_db_test", ZV_DB_TABLE_FP, 0, 0), EINPROGRESS);
    EXPECT_EQ(ctx, nullptr);
}

// ---- Schema-checked open ------------------------------------------------------

int g_checks = 0;
// The counter shows how often the open repeats a failing check.
int failing_check(zv_db_ctx_t *, const char *, int migrate) {
    ++g_checks;
    EXPECT_EQ(migrate, 0); // opening never migrates
    return EINVAL;
}
// Accepts "9" alone, which shows that the expected version is passed on to the check unchanged.
int passing_check(zv_db_ctx_t *, const char *expected, int) {
    ++g_checks;
    return strcmp(expected, "9") == 0 ? 0 : EINVAL;
}

TEST_F(OvraDbCore, OpenWithCheckKeepsOnlyAContextTheCallerHeld) {
    LogCapture logs;
    zv_db_ctx_t *ctx = nullptr;
    g_checks = 0;
    // The context was created by this call, so it is closed again when the check keeps failing,
    // and the caller gets null.
    EXPECT_EQ(ovra_db_open_with_check(&ctx, "ovra_db_test", 1, 0, 0, failing_check, "9"), EINVAL);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_GE(g_checks, 2); // re-checked within the budget
    EXPECT_TRUE(logs.contains("ovra_db_test: could not connect to out-of-date DB, errno=22"));

    ASSERT_EQ(ovra_db_open_with_check(&ctx, "ovra_db_test", 1, 0, 0, passing_check, "9"), 0);
    ASSERT_NE(ctx, nullptr);
    zv_db_ctx_t *held = ctx;
    // The same failure with a context that the caller brought along: the error is reported, but
    // the context stays open and remains the caller's.
    EXPECT_EQ(ovra_db_open_with_check(&ctx, "ovra_db_test", 1, 0, 0, failing_check, "9"), EINVAL);
    EXPECT_EQ(ctx, held);
    ovra_db_close(&ctx);
}

// ---- Prefix operations ----------------------------------------------------------

int g_calls = 0;
// Returning 0 lets the operation go on to the next key; the count shows how often it was called.
int count_key(zv_db_ctx_t *, const char *) {
    ++g_calls;
    return 0;
}
// A non-zero result stops the operation and becomes its return value.
int refuse_key(zv_db_ctx_t *, const char *) {
    return EPERM;
}

TEST_F(OvraDbCore, ProcessPrefixWithoutCallbackSendsNothing) {
    zv_db_ctx_t *ctx = ctx_on_table(ZV_DB_TABLE_KERNO);
    RedisMonitor monitor(server());
    // Without a callback there is nothing to do for a key, so not even the search for keys is
    // sent.
    EXPECT_EQ(ovra_db_process_prefix(ctx, "yx:", nullptr), 0);
    EXPECT_TRUE(monitor.collect().empty());
    link().str({"SET", "yx:1", "a"});
    link().str({"SET", "yx:2", "b"});
    // A neighbour outside the prefix; if it were included, the count would be 3 instead of 2.
    link().str({"SET", "yy:3", "c"});
    g_calls = 0;
    EXPECT_EQ(ovra_db_process_prefix(ctx, "yx:", count_key), 0);
    EXPECT_EQ(g_calls, 2);
    EXPECT_EQ(ovra_db_process_prefix(ctx, "yx:", refuse_key), EPERM);
    // The length is checked before any key is looked at, and a prefix of 63 characters is already
    // too long.
    EXPECT_EQ(ovra_db_process_prefix(ctx, std::string(63, 'p').c_str(), count_key), ENAMETOOLONG);
}

TEST_F(OvraDbCore, RenameKeyAndPrefix) {
    zv_db_ctx_t *ctx = ctx_on_table(ZV_DB_TABLE_KERNO);
    link().str({"SET", "yx:17", "a"});
    link().str({"SET", "yx:18", "b"});
    g_calls = 0;
    EXPECT_EQ(ovra_db_rename_prefix(ctx, "yx:", "yt:", count_key, count_key), 0);
    // Two keys, each with one call before and one after its rename: 2 x 2 = 4.
    EXPECT_EQ(g_calls, 4);
    EXPECT_EQ(link().str({"GET", "yt:17"}), "a");
    EXPECT_EQ(link().str({"GET", "yt:18"}), "b");
    EXPECT_EQ(link().integer({"EXISTS", "yx:17"}), 0);
    // The table's registry must contain the new name, or operations that rely on the registry
    // would miss the key.
    EXPECT_EQ(link().integer({"SISMEMBER", "tbl:kerno:{set}", "yt:17"}), 1);

    // The callback would refuse with EPERM, so the 0 shows that it is not called for a key that
    // does not exist.
    EXPECT_EQ(ovra_db_rename_key(ctx, "absent", "x", refuse_key, nullptr), 0);
    EXPECT_EQ(ovra_db_rename_key(ctx, "yt:17", "cm2", refuse_key, nullptr), EPERM);
    EXPECT_EQ(link().str({"GET", "yt:17"}), "a"); // stopped before the rename
    EXPECT_EQ(ovra_db_rename_key(ctx, "yt:17", "cm2", nullptr, count_key), 0);
    EXPECT_EQ(link().str({"GET", "cm2"}), "a");
}

TEST_F(OvraDbCore, MoveKeyRegistersAtHomeEvenWhenAbsent) {
    zv_db_ctx_t *ctx = ctx_on_table(ZV_DB_TABLE_ADMIN);
    // The keys to move are planted in database 1, and "dup" exists in both databases with
    // different values.
    link().str({"SELECT", "1"});
    link().str({"SET", "cm", "master"});
    link().str({"SET", "dup", "old"});
    link().str({"SELECT", "0"});
    link().str({"SET", "dup", "home"});
    EXPECT_EQ(ovra_db_move_key(ctx, "cm", 1, count_key), 0);
    EXPECT_EQ(ovra_db_move_key(ctx, "missing", 1, nullptr), 0);
    // Redis does not move a key onto an existing one. This counts as success, with both values
    // left where they were.
    EXPECT_EQ(ovra_db_move_key(ctx, "dup", 1, nullptr), 0);
    // The context works in database 1 for a while and has to return to its home database.
    EXPECT_EQ(ctx->db, 0);
    EXPECT_EQ(link().str({"GET", "cm"}), "master");
    EXPECT_EQ(link().str({"GET", "dup"}), "home"); // a key already at home stays put
    for (const char *k : {"cm", "missing", "dup"})
        EXPECT_EQ(link().integer({"SISMEMBER", "tbl:admin:{set}", k}), 1) << k;
    link().str({"SELECT", "1"});
    EXPECT_EQ(link().integer({"EXISTS", "cm"}), 0);
    EXPECT_EQ(link().str({"GET", "dup"}), "old");
    link().str({"SELECT", "0"});
}

TEST_F(OvraDbCore, MovePrefixMergesTheRegistryAndCleansUpInBothDatabases) {
    zv_db_ctx_t *ctx = ctx_on_table(ZV_DB_TABLE_ADMIN);
    // This member is in the registry before the move and must still be there afterwards: the moved
    // names are added, they do not replace the set.
    link().str({"SADD", "tbl:admin:{set}", "nv"});
    link().str({"SELECT", "1"});
    link().str({"SET", "nu:alice", "a"});
    link().str({"SET", "nu:bob", "b"});
    link().str({"SET", "other", "o"});
    link().str({"SELECT", "0"});
    RedisMonitor monitor(server());
    g_calls = 0;
    EXPECT_EQ(ovra_db_move_prefix(ctx, "nu:", 1, count_key), 0);
    EXPECT_EQ(g_calls, 2);
    EXPECT_EQ(link().str({"GET", "nu:alice"}), "a");
    EXPECT_EQ(link().str({"GET", "nu:bob"}), "b");
    // A Redis set has no fixed order, so the names are sorted before they are compared.
    auto registry = link().list({"SMEMBERS", "tbl:admin:{set}"});
    std::sort(registry.begin(), registry.end());
    EXPECT_EQ(registry, (std::vector<std::string>{"nu:alice", "nu:bob", "nv"}));
    EXPECT_TRUE(link().list({"KEYS", "tbl:temp*"}).empty());

    // No key matches: the (absent) temporary set is still merged and deleted twice.
    EXPECT_EQ(ovra_db_move_prefix(ctx, "zz", 1, nullptr), 0);
    const auto commands = monitor.collect();
    // Each of the two moves deletes its temporary set once in either database: 2 x 2 = 4. The
    // comparison yields 0 or 1, which is added up.
    size_t deletes = 0;
    for (const auto &c : commands)
        deletes += c.rfind("\"DEL\" \"tbl:temp", 0) == 0;
    EXPECT_EQ(deletes, 4u);
    EXPECT_EQ(ctx->db, 0);
    link().str({"SELECT", "1"});
    EXPECT_EQ(link().str({"GET", "other"}), "o");
    EXPECT_TRUE(link().list({"KEYS", "tbl:temp*"}).empty());
    link().str({"SELECT", "0"});
}

TEST_F(OvraDbCore, DeleteKeyAndPrefix) {
    zv_db_ctx_t *ctx = ctx_on_table(ZV_DB_TABLE_FP);
    for (const char *k : {"fpc:0", "fcs:0:1", "fcs:0:2", "ffc:0:1"})
        link().str({"SET", k, "v"});
    g_calls = 0;
    // Two keys match, with one call before and one after each deletion, so 4 calls. "ffc:0:1"
    // begins differently and must survive.
    EXPECT_EQ(ovra_db_delete_prefix(ctx, "fcs", count_key, count_key), 0);
    EXPECT_EQ(g_calls, 4);
    EXPECT_TRUE(link().list({"KEYS", "fcs*"}).empty());
    // The callback runs before the deletion, so its refusal leaves the key in place.
    EXPECT_EQ(ovra_db_delete_key(ctx, "fpc:0", refuse_key, nullptr), EPERM);
    EXPECT_EQ(link().integer({"EXISTS", "fpc:0"}), 1);
    EXPECT_EQ(ovra_db_delete_key(ctx, "fpc:0", nullptr, nullptr), 0);
    // For a key that is already gone the refusing callback is not asked, and the call succeeds.
    // Deleting twice is therefore harmless.
    EXPECT_EQ(ovra_db_delete_key(ctx, "fpc:0", refuse_key, nullptr), 0); // absent
    EXPECT_EQ(link().integer({"EXISTS", "fpc:0"}), 0);
    EXPECT_EQ(link().integer({"EXISTS", "ffc:0:1"}), 1);
}

} // namespace
