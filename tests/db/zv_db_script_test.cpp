// Tests of pipelines, scripts, dump and restore, and table maintenance.
#include "zv_db_script.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/redis_fixture.h"
#include "zv_db_hash.h"
#include "zv_db_keys.h"
#include "zv_db_reply.h"

namespace {

using zvtest::RedisMonitor;

// The tests drive the library through ctx_ and check the outcome through link(), a separate raw
// connection, so the library's own view of the data is not what proves it right.
class DbScriptTest : public zvtest::RedisTest {
protected:
    void SetUp() override {
        RedisTest::SetUp();
        ctx_ = open();
        // A fatal failure here makes googletest skip the test body, so tests use ctx_ without
        // checking it again.
        ASSERT_NE(nullptr, ctx_);
    }
    // SMEMBERS gives its members in no fixed order, and a missing key gives an empty list. Turning
    // the reply into a set makes comparisons independent of order.
    std::set<std::string> smembers(const std::string &key) {
        auto v = link().list({"SMEMBERS", key});
        return std::set<std::string>(v.begin(), v.end());
    }
    zv_db_ctx_t *ctx_ = nullptr;
};

// ---- Pipelines --------------------------------------------------------------

TEST_F(DbScriptTest, PipelineQueuesAndCountsReplies) {
    // Text that is not a number makes the later INCR fail on the server, which supplies the one
    // bad reply.
    link().str({"SET", "word", "abc"});
    ASSERT_EQ(0, zv_db_pipeline_turnon(ctx_));
    EXPECT_NE(0, ctx_->flags & ZV_DB_FLAG_PIPELINE);
    // Marker values: neither is a possible result, so finding them unchanged shows the queued
    // calls left their outputs alone. The pointer must not be dereferenced.
    char *value = reinterpret_cast<char *>(0x1);
    int64_t number = 77;
    ASSERT_EQ(0, zv_db_set(ctx_, "k1", "v1"));                // SET + registration
    ASSERT_EQ(0, zv_db_get(ctx_, "k1", &value));              // GET
    ASSERT_EQ(0, zv_db_incr(ctx_, "word", nullptr, &number)); // INCR (error) + registration
    ASSERT_EQ(0, zv_db_hash_set(ctx_, "h", "f", "x"));        // HSET + registration
    EXPECT_EQ(reinterpret_cast<char *>(0x1), value) << "no output while queued";
    EXPECT_EQ(77, number);
    EXPECT_EQ(0, link().integer({"EXISTS", "k1"})) << "nothing sent before replies are read";

    uint64_t ok = 0, bad = 0;
    // The count is in server commands, not library calls: SET 2, GET 1, INCR 2 and HSET 2 make 7.
    // The failed INCR is counted as bad while its registration still succeeds, hence 6 and 1. A
    // reply left unread would be taken as the answer to the next command.
    ASSERT_EQ(0, zv_db_pipeline_get_replies(ctx_, 7, &ok, &bad));
    EXPECT_EQ(6u, ok);
    EXPECT_EQ(1u, bad);
    ASSERT_EQ(0, zv_db_pipeline_turnoff(ctx_));
    EXPECT_EQ(0, ctx_->flags & ZV_DB_FLAG_PIPELINE);
    EXPECT_EQ("v1", link().str({"GET", "k1"}));
    EXPECT_EQ(0, zv_db_get(ctx_, "k1", &value)) << "the link is in step again";
    EXPECT_STREQ("v1", value);
    zv_db_free_value(&value);
}

TEST_F(DbScriptTest, PipelineRefusals) {
    uint64_t ok = 0, bad = 0;
    EXPECT_EQ(EINVAL, zv_db_pipeline_get_replies(ctx_, 2, &ok, &bad)) << "not in pipeline mode";
    EXPECT_EQ(EINVAL, zv_db_pipeline_get_replies(nullptr, 2, &ok, &bad));
    // With a null context the result depends on the count: two replies give EINVAL, one gives
    // EUNIMPL. One reply is accepted further down, on a real context in pipeline mode.
    EXPECT_EQ(EUNIMPL, zv_db_pipeline_get_replies(nullptr, 1, &ok, &bad));
    EXPECT_EQ(EINVAL, zv_db_pipeline_turnon(nullptr));
    EXPECT_EQ(0, zv_db_pipeline_set(ctx_, 2)) << "any value but 1 clears";
    EXPECT_EQ(0, ctx_->flags & ZV_DB_FLAG_PIPELINE);

    // A script asked for its reply cannot run queued, and is not queued;
    // one without can.
    ASSERT_EQ(0, zv_db_pipeline_set(ctx_, 1));
    zv_db_reply_t *reply = nullptr;
    // The reply exists only once the queue is read, so this call could not fill its output before
    // returning.
    EXPECT_EQ(EINVAL, zv_db_eval(ctx_, "return 1", &reply, 0, 0));
    EXPECT_EQ(nullptr, reply);
    // The two numbers are the key count and the argument count; the values follow in that order,
    // so KEYS[1] is "ev" and ARGV[1] is "queued".
    EXPECT_EQ(0, zv_db_eval(ctx_, "return redis.call('SET', KEYS[1], ARGV[1])", nullptr, 1, 1, "ev",
                            "queued"));
    char *hex = nullptr;
    uint64_t ttl = 0;
    // Dump and clean both have to act on what the server answers, so they are refused in pipeline
    // mode as well.
    EXPECT_EQ(EINVAL, zv_db_dump(ctx_, "ev", &hex, &ttl));
    EXPECT_EQ(EINVAL, zv_db_clean_table(ctx_));
    zv_db_ctx_t *plex = open(0, "plexstore");
    ASSERT_EQ(0, zv_db_pipeline_turnon(plex));
    EXPECT_EQ(EINVAL, zv_db_rename(plex, "a", "b")) << "the rename needs a dump's reply";
    ASSERT_EQ(0, zv_db_pipeline_turnoff(plex));
    EXPECT_EQ(0, zv_db_ping(plex)) << "nothing was left queued";
    // One reply is owed, that of the script without an output. The refused calls before it added
    // nothing to the queue.
    ASSERT_EQ(0, zv_db_pipeline_get_replies(ctx_, 1, &ok, &bad));
    EXPECT_EQ(1u, ok);
    zv_db_pipeline_turnoff(ctx_);
    EXPECT_EQ("queued", link().str({"GET", "ev"}));

    // A link that drops while replies are owed reports it.
    ASSERT_EQ(0, zv_db_pipeline_turnon(ctx_));
    ASSERT_EQ(0, zv_db_delete(ctx_, "ev"));
    // SKIPME spares the connection that sends the command, so link() survives while the one behind
    // ctx_ is closed with its replies unread.
    link().integer({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
    EXPECT_EQ(EINVAL, zv_db_pipeline_get_replies(ctx_, 2, &ok, &bad));
}

// ---- Scripts ----------------------------------------------------------------

TEST_F(DbScriptTest, EvalReplyTree) {
    zv_db_reply_t *reply = nullptr;
    // Redis converts the Lua values: numbers become integers, false becomes nil, a status table
    // becomes a status reply, and a nested table becomes a nested array.
    ASSERT_EQ(0, zv_db_eval(ctx_,
                            "return {1, KEYS[1], {ARGV[1], false}, redis.status_reply('FINE'), "
                            "-5}",
                            &reply, 1, 1, "key-one", "arg-one"));
    ASSERT_NE(nullptr, reply);
    ASSERT_EQ(ZV_DB_REPLY_ARRAY, reply->type);
    // The meaning of value depends on the type: the element count for an array, the length for a
    // string, the number itself for an integer. An array's data points to its elements in one
    // block.
    ASSERT_EQ(5u, reply->value);
    auto *items = static_cast<zv_db_reply_t *>(reply->data);
    EXPECT_EQ(ZV_DB_REPLY_INTEGER, items[0].type);
    EXPECT_EQ(1u, items[0].value);
    EXPECT_EQ(ZV_DB_REPLY_STRING, items[1].type);
    EXPECT_EQ(7u, items[1].value);
    EXPECT_STREQ("key-one", static_cast<char *>(items[1].data));
    ASSERT_EQ(ZV_DB_REPLY_ARRAY, items[2].type);
    ASSERT_EQ(2u, items[2].value);
    auto *inner = static_cast<zv_db_reply_t *>(items[2].data);
    EXPECT_STREQ("arg-one", static_cast<char *>(inner[0].data));
    EXPECT_EQ(ZV_DB_REPLY_NIL, inner[1].type);
    EXPECT_EQ(ZV_DB_REPLY_STATUS, items[3].type);
    EXPECT_STREQ("FINE", static_cast<char *>(items[3].data));
    // The field is unsigned, so -5 is held as 2^64 - 5; a caller has to cast it back to a signed
    // type.
    EXPECT_EQ(static_cast<uint64_t>(-5), items[4].value);
    zv_db_free_reply(&reply);
    EXPECT_EQ(nullptr, reply);
    // The first free set the pointer to null, so this one and the call with no pointer at all must
    // do nothing.
    zv_db_free_reply(&reply);
    zv_db_free_reply(nullptr);
}

TEST_F(DbScriptTest, EvalFailures) {
    // An error as the whole reply gives EINVAL, whether raised by the script or by the Lua
    // compiler. An error nested inside an array gives EUNIMPL instead.
    struct Case {
        const char *script;
        int rc;
    } cases[] = {
        {"return redis.error_reply('boom')", EINVAL},
        {"this is not lua", EINVAL},
        {"return {1, redis.error_reply('inner')}", EUNIMPL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        // Starting from a non-null marker shows that a failed call sets the output to null rather
        // than leaving it as it was.
        zv_db_reply_t *reply = reinterpret_cast<zv_db_reply_t *>(0x1);
        EXPECT_EQ(c.rc, zv_db_eval(ctx_, c.script, &reply, 0, 0));
        EXPECT_EQ(nullptr, reply);
    }
    EXPECT_EQ(EINVAL, zv_db_eval(ctx_, nullptr, nullptr, 0, 0));
    // One key is announced but its argument is null, so the call is refused although the script
    // itself is valid.
    EXPECT_EQ(EINVAL, zv_db_eval(ctx_, "return 1", nullptr, 1, 0, nullptr)) << "NULL key";
}

TEST_F(DbScriptTest, LoadedScriptsByDigest) {
    char *digest = nullptr;
    ASSERT_EQ(0, zv_db_script_load(ctx_, "return ARGV[1] .. KEYS[1]", &digest));
    // A script is named by its SHA-1 in hexadecimal: 20 bytes, 40 characters.
    ASSERT_EQ(40u, strlen(digest));
    zv_db_reply_t *reply = nullptr;
    // Keys come before arguments in the list, so KEYS[1] is "-key" and ARGV[1] is "arg", which the
    // script joins as "arg-key".
    ASSERT_EQ(0, zv_db_evalsha(ctx_, digest, &reply, 1, 1, "-key", "arg"));
    EXPECT_STREQ("arg-key", static_cast<char *>(reply->data));
    zv_db_free_reply(&reply);

    const char *unknown = "0000000000000000000000000000000000000000";
    char **results = nullptr;
    size_t n = 0;
    // Answers come back as the texts "1" and "0", in the order the digests were given. Freeing
    // them needs the same count n.
    ASSERT_EQ(0, zv_db_script_exists(ctx_, &results, &n, 2, digest, unknown));
    ASSERT_EQ(2u, n);
    EXPECT_STREQ("1", results[0]);
    EXPECT_STREQ("0", results[1]);
    zv_db_free_values(&results, n);

    // Flushing empties the server's script cache. The digest text stays valid here, but the server
    // can no longer find a script for it.
    ASSERT_EQ(0, zv_db_script_flush(ctx_));
    EXPECT_EQ(EINVAL, zv_db_evalsha(ctx_, digest, &reply, 1, 1, "-key", "arg")) << "NOSCRIPT";
    ASSERT_EQ(0, zv_db_script_exists(ctx_, &results, &n, 1, digest));
    EXPECT_STREQ("0", results[0]);
    zv_db_free_values(&results, n);
    free(digest);

    EXPECT_EQ(EINVAL, zv_db_script_exists(ctx_, &results, &n, 0));
    EXPECT_EQ(ENOTSUP, zv_db_script_exists(open(0, "plexstore"), &results, &n, 1, unknown));
    EXPECT_EQ(ENOTSUP, zv_db_script_kill(open(0, "plexstore")));
}

TEST_F(DbScriptTest, KillEndsARunningScript) {
    EXPECT_EQ(EINVAL, zv_db_script_kill(ctx_)) << "no script runs";
    // The script blocks its own connection until it ends, so the kill has to come from a different
    // context.
    zv_db_ctx_t *busy = open();
    ASSERT_NE(nullptr, busy);
    std::atomic<int> eval_rc{-1};
    // The loop writes nothing, which matters: Redis refuses to kill a script that has already
    // changed data.
    std::thread runner([&] { eval_rc = zv_db_eval(busy, "while true do end", nullptr, 0, 0); });
    // The kill is refused until the script runs; the bound only guards a hang.
    int rc = EINVAL;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((rc = zv_db_script_kill(ctx_)) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Joining first makes sure the result has been stored before it is read. A killed script
    // reaches its caller as an error, hence EINVAL.
    runner.join();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(EINVAL, eval_rc.load());
}

// ---- Dump and restore -------------------------------------------------------

TEST_F(DbScriptTest, DumpAndRestoreKeepValueAndExpiry) {
    // The sources are written through link() and so are not registered; the table set checked at
    // the end can then hold only the restored names.
    link().str({"SET", "plain", "value"});
    link().str({"SET", "timed", "soon", "PX", "100000"});
    link().str({"HSET", "hash", "f", "x"});
    struct Case {
        const char *src, *dst;
        bool timed;
    } cases[] = {{"plain", "plain2", false}, {"timed", "timed2", true}, {"hash", "hash2", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.src);
        char *hex = nullptr;
        // A non-zero start value shows that the call writes 0 for a key without expiry.
        uint64_t ttl = 99;
        ASSERT_EQ(0, zv_db_dump(ctx_, c.src, &hex, &ttl));
        EXPECT_EQ(strlen(hex), strspn(hex, "0123456789ABCDEF"));
        if (c.timed) {
            EXPECT_GT(ttl, 0u);
            // The time left is in milliseconds, as PX is, and may have shrunk since the key was
            // set.
            EXPECT_LE(ttl, 100000u);
        } else {
            EXPECT_EQ(0u, ttl);
        }
        ASSERT_EQ(0, zv_db_restore(ctx_, c.dst, hex, ttl));
        free(hex);
        // A DUMP payload holds the value but not the expiry, so equal payloads prove the value and
        // the time is checked separately.
        EXPECT_EQ(link().str({"DUMP", c.src}), link().str({"DUMP", c.dst}));
        if (c.timed) {
            EXPECT_GT(link().integer({"PTTL", c.dst}), 0);
        } else {
            // PTTL gives -1 for a key that exists without expiry and -2 for a missing one, so this
            // also proves that a ttl of 0 did not expire the key.
            EXPECT_EQ(-1, link().integer({"PTTL", c.dst}));
        }
    }
    EXPECT_EQ((std::set<std::string>{"plain2", "timed2", "hash2"}), smembers("tbl:none:{set}"));

    // A restore replaces what the name held.
    char *hex = nullptr;
    uint64_t ttl = 0;
    ASSERT_EQ(0, zv_db_dump(ctx_, "plain", &hex, &ttl));
    // The name held a hash until now. Had it stayed one, the GET below would fail with a type
    // error.
    ASSERT_EQ(0, zv_db_restore(ctx_, "hash2", hex, 0));
    free(hex);
    EXPECT_EQ("value", link().str({"GET", "hash2"}));

    EXPECT_EQ(EINVAL, zv_db_dump(ctx_, "missing", &hex, &ttl));
    RedisMonitor monitor(server());
    // An odd number of digits, letters outside hexadecimal, and a space in a text of even length,
    // which a check of the length alone would let through.
    for (const char *bad : {"ABC", "ZZ", "12 4"})
        EXPECT_EQ(EINVAL, zv_db_restore(ctx_, "x", bad, 0)) << bad;
    EXPECT_TRUE(monitor.collect().empty()) << "refused before sending";
    // This is valid hexadecimal, so it passes the local check and it is the server that refuses
    // it.
    EXPECT_EQ(EINVAL, zv_db_restore(ctx_, "x", "00", 0)) << "not a serialized value";
}

// ---- Table maintenance ------------------------------------------------------

TEST_F(DbScriptTest, FlushTableOnBothServerTypes) {
    for (const char *type : {"redis", "plexstore"}) {
        SCOPED_TRACE(type);
        link().str({"FLUSHALL"});
        zv_db_ctx_t *ctx = open(0, type);
        ASSERT_EQ(0, zv_db_select_table(ctx, ZV_DB_TABLE_FP));
        EXPECT_EQ(0, zv_db_flush_table(ctx)) << "an empty table";

        // Enough keys for several delete batches and scan steps.
        std::vector<std::string> sadd = {"SADD", "tbl:fp:{set}"}, mset = {"MSET"};
        // Writing the 12000 keys with one SADD and one MSET over the raw link avoids thousands of
        // round trips.
        for (int i = 0; i < 12000; ++i) {
            const std::string key = "fp:" + std::to_string(i);
            sadd.push_back(key);
            mset.push_back(key);
            mset.push_back("x");
        }
        link().cmd(sadd);
        link().cmd(mset);
        // It has the table's prefix but is missing from its set. Its survival shows that a flush
        // goes by registration, not by key name.
        link().str({"SET", "fp:unregistered", "x"});
        link().str({"SADD", "tbl:auth:{set}", "auth:1"});
        link().str({"SET", "auth:1", "x"});

        ASSERT_EQ(0, zv_db_flush_table(ctx));
        EXPECT_EQ(0, link().integer({"EXISTS", "tbl:fp:{set}"}));
        EXPECT_EQ(0, link().integer({"EXISTS", "fp:0"}));
        EXPECT_EQ(0, link().integer({"EXISTS", "fp:11999"}));
        EXPECT_EQ(1, link().integer({"EXISTS", "fp:unregistered"}));
        EXPECT_EQ(1, link().integer({"EXISTS", "auth:1"}));
        // What remains is fp:unregistered, auth:1 and the auth set. The total also catches
        // leftovers among the keys not checked by name.
        EXPECT_EQ(3, link().integer({"DBSIZE"}));
    }
}

TEST_F(DbScriptTest, CleanTableOnBothServerTypes) {
    for (const char *type : {"redis", "plexstore"}) {
        SCOPED_TRACE(type);
        link().str({"FLUSHALL"});
        zv_db_ctx_t *ctx = open(0, type);
        ASSERT_EQ(0, zv_db_select_table(ctx, ZV_DB_TABLE_XFER));
        std::set<std::string> kept;
        for (int i = 0; i < 1200; ++i) {
            const std::string key = "x:" + std::to_string(i);
            ASSERT_EQ(0, zv_db_set(ctx, key.c_str(), "v"));
            // Deleting over the raw link leaves the name registered. That makes 400 of the 1200
            // names stale, and the clean must drop exactly those and keep the other 800.
            if (i % 3 == 0)
                link().str({"DEL", key});
            else
                kept.insert(key);
        }
        ASSERT_EQ(0, zv_db_clean_table(ctx));
        EXPECT_EQ(kept, smembers("tbl:xfer:{set}"));
    }
}

} // namespace
