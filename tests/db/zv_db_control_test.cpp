// Tests of transactions and server commands.
#include "zv_db_control.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "support/redis_fixture.h"
#include "support/zv_log_fixture.h"
#include "zv_db_keys.h"
#include "zv_db_reply.h"

namespace {

using zvtest::LogCapture;
using zvtest::RedisMonitor;

// Runs the transaction, persistence, flush, info, time, config and replication calls against a
// Redis server and checks their effect from outside the library. The context that SetUp opens
// makes the calls, while link() prepares and reads server state over a connection of its own, so a
// check does not rest on the code under test. RedisMonitor records what reaches the server, which
// lets a test show that a refused call sent nothing. Some tests open a second context of type
// "plexstore" to pin down where its results differ.
class DbControlTest : public zvtest::RedisTest {
protected:
    void SetUp() override {
        RedisTest::SetUp();
        ctx_ = open();
        ASSERT_NE(nullptr, ctx_);
    }
    zv_db_ctx_t *ctx_ = nullptr;
};

TEST_F(DbControlTest, TransactionsRunTogetherOrNotAtAll) {
    ASSERT_EQ(0, zv_db_trans_start(ctx_));
    ASSERT_EQ(0, zv_db_set(ctx_, "t1", "a"));
    ASSERT_EQ(0, zv_db_set(ctx_, "t2", "1"));
    EXPECT_EQ("(nil)", link().str({"GET", "t1"})) << "queued until EXEC";
    ASSERT_EQ(0, zv_db_trans_exec(ctx_));
    EXPECT_EQ("a", link().str({"GET", "t1"}));
    EXPECT_EQ("1", link().str({"GET", "t2"}));

    ASSERT_EQ(0, zv_db_trans_start(ctx_));
    ASSERT_EQ(0, zv_db_set(ctx_, "t3", "b"));
    ASSERT_EQ(0, zv_db_trans_discard(ctx_));
    EXPECT_EQ("(nil)", link().str({"GET", "t3"}));

    // The discard above closed the transaction, so a further exec or discard has nothing to act
    // on.
    EXPECT_EQ(EINVAL, zv_db_trans_exec(ctx_)) << "no transaction open";
    EXPECT_EQ(EINVAL, zv_db_trans_discard(ctx_));
}

TEST_F(DbControlTest, PlexstoreRunsTransactionCommandsOneByOne) {
    zv_db_ctx_t *plex = open(0, "plexstore");
    RedisMonitor monitor(server());
    ASSERT_EQ(0, zv_db_trans_start(plex));
    ASSERT_EQ(0, zv_db_set(plex, "p", "now"));
    // The value is readable before exec, so the write ran at once instead of being queued.
    EXPECT_EQ("now", link().str({"GET", "p"}));
    ASSERT_EQ(0, zv_db_trans_exec(plex));
    ASSERT_EQ(0, zv_db_trans_discard(plex));
    auto sent = monitor.collect();
    EXPECT_FALSE(zvtest::saw(sent, "MULTI"));
    EXPECT_FALSE(zvtest::saw(sent, "EXEC"));
    EXPECT_FALSE(zvtest::saw(sent, "DISCARD"));
}

TEST_F(DbControlTest, SavesAndFlushes) {
    EXPECT_EQ(0, zv_db_save_sync(ctx_));
    link().str({"SET", "in0", "x"});
    link().str({"SELECT", "1"});
    link().str({"SET", "in1", "x"});
    link().str({"SELECT", "0"});
    ASSERT_EQ(0, zv_db_flush_db(ctx_));
    // DBSIZE counts the database link() has selected: 0 keys in database 0 after flush_db, in1
    // still there in database 1, then none there after flush_all.
    EXPECT_EQ(0, link().integer({"DBSIZE"}));
    link().str({"SELECT", "1"});
    EXPECT_EQ(1, link().integer({"DBSIZE"}));
    ASSERT_EQ(0, zv_db_flush_all(ctx_));
    EXPECT_EQ(0, link().integer({"DBSIZE"}));
    link().str({"SELECT", "0"});
    EXPECT_EQ(0, zv_db_save(ctx_));
}

TEST_F(DbControlTest, InfoLoadingAndTime) {
    char *text = nullptr;
    ASSERT_EQ(0, zv_db_info(ctx_, nullptr, &text));
    EXPECT_NE(nullptr, strstr(text, "redis_version:"));
    zv_db_free_value(&text);
    ASSERT_EQ(0, zv_db_info(ctx_, "persistence", &text));
    EXPECT_NE(nullptr, strstr(text, "loading:"));
    EXPECT_EQ(nullptr, strstr(text, "redis_version:"));
    zv_db_free_value(&text);

    int loading = -1;
    ASSERT_EQ(0, zv_db_is_loading(ctx_, &loading));
    EXPECT_EQ(0, loading);

    // Both seeds fail the checks below, so a call that returned 0 without filling the array would
    // be noticed.
    uint64_t now[2] = {0, 999999999};
    ASSERT_EQ(0, zv_db_time(ctx_, now));
    const uint64_t local = static_cast<uint64_t>(time(nullptr));
    // Subtracts the smaller from the larger because the values are unsigned: 100 - 103 would wrap
    // to a huge number instead of giving 3.
    EXPECT_LT(now[0] > local ? now[0] - local : local - now[0], 3600u) << "same machine's clock";
    EXPECT_LT(now[1], 1000000u);
    EXPECT_EQ(EINVAL, zv_db_time(ctx_, nullptr));
}

TEST_F(DbControlTest, ConfigSetNeverLogsTheValue) {
    ASSERT_EQ(0, zv_db_config_set(ctx_, "maxmemory-policy", "allkeys-lru"));
    EXPECT_EQ((std::vector<std::string>{"maxmemory-policy", "allkeys-lru"}),
              link().list({"CONFIG", "GET", "maxmemory-policy"}));
    // The policy is server state, not a key, so flushing databases would not undo the change.
    link().str({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
    LogCapture logs;
    EXPECT_EQ(EINVAL, zv_db_config_set(ctx_, "no-such-parameter", "s3cr3t"));
    EXPECT_TRUE(logs.contains("ERR zv_db_test: could not set config param='no-such-parameter'"));
    EXPECT_EQ(0u, logs.count("s3cr3t"));
}

TEST_F(DbControlTest, Replication) {
    // Each entry lacks a host, a port or both, whether a colon or a space stands between them.
    const char *refused[] = {"", "host", ":6379", "host:", " 6379", "host "};
    for (const char *address : refused) {
        RedisMonitor monitor(server());
        EXPECT_EQ(EINVAL, zv_db_slaveof(ctx_, address)) << "'" << address << "'";
        EXPECT_TRUE(monitor.collect().empty());
    }
    // Following a master that does not exist is accepted; "no one" ends it.
    const std::string master = "127.0.0.1:" + std::to_string(zvtest::free_loopback_port());
    ASSERT_EQ(0, zv_db_slaveof(ctx_, master.c_str()));
    EXPECT_NE(std::string::npos, link().str({"INFO", "replication"}).find("role:slave"));
    // Also ends the replica role for whatever runs next, as a Redis replica refuses ordinary
    // writes by default.
    ASSERT_EQ(0, zv_db_slaveof(ctx_, "no one"));
    EXPECT_NE(std::string::npos, link().str({"INFO", "replication"}).find("role:master"));
}

TEST_F(DbControlTest, PlexstoreRefusals) {
    zv_db_ctx_t *plex = open(0, "plexstore");
    // Started after open(), so commands sent while connecting cannot spoil the check for an empty
    // recording.
    RedisMonitor monitor(server());
    int loading = 0;
    uint64_t now[2];
    EXPECT_EQ(ENOTSUP, zv_db_save_sync(plex));
    EXPECT_EQ(ENOTSUP, zv_db_is_loading(plex, &loading));
    EXPECT_EQ(ENOTSUP, zv_db_time(plex, now));
    EXPECT_EQ(ENOTSUP, zv_db_config_set(plex, "save", ""));
    EXPECT_EQ(ENOTSUP, zv_db_slaveof(plex, "no one"));
    EXPECT_TRUE(monitor.collect().empty());
}

} // namespace
