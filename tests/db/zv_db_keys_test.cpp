// Tests of the key and string families, and of what every family shares:
// registration of written keys and failure messages without stored values.
#include "zv_db_keys.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/redis_fixture.h"
#include "support/zv_log_fixture.h"
#include "zv_db_hash.h"
#include "zv_db_list.h"
#include "zv_db_reply.h"
#include "zv_db_set.h"
#include "zv_db_zset.h"
#include "zv_log.h"

namespace {

using zvtest::LogCapture;
using zvtest::RedisMonitor;
using zvtest::RedisServer;
using zvtest::saw;

// Exercises the key and string calls, then one failing write from several families to check what
// they log. Tests prepare and inspect data through link(), a connection separate from the library
// context, so keys written that way are not registered; registered() reads the set where the
// library notes the keys it writes. Several tests repeat their steps on a "plexstore" context or
// check that it refuses a call. Returned arrays are copied with texts(), which shows null entries
// as "(null)", and then freed with the library's functions.
std::vector<std::string> texts(char **values, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(values[i] ? values[i] : "(null)");
    return out;
}

// Takes its argument by value, so the caller's vector stays as it was. Sorting is needed because
// SMEMBERS returns members in no fixed order.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

class DbKeysTest : public zvtest::RedisTest {
protected:
    void SetUp() override {
        RedisTest::SetUp();
        ctx_ = open();
        ASSERT_NE(nullptr, ctx_);
    }
    // The default is the registry of a context on which no table was selected. Sorted output lets
    // callers compare against a literal list in alphabetical order.
    std::vector<std::string> registered(const char *set = "tbl:none:{set}") {
        return sorted(link().list({"SMEMBERS", set}));
    }
    zv_db_ctx_t *ctx_ = nullptr;
};

// ---- Keys -------------------------------------------------------------------

TEST_F(DbKeysTest, ExistsAndDeletes) {
    link().str({"MSET", "a", "1", "b", "2", "c", "3", "d", "4", "e", "5"});
    int exists = -1;
    EXPECT_EQ(0, zv_db_exists(ctx_, "a", &exists));
    EXPECT_EQ(1, exists);
    EXPECT_EQ(0, zv_db_exists(ctx_, "nope", &exists));
    EXPECT_EQ(0, exists);

    EXPECT_EQ(0, zv_db_delete(ctx_, "a"));
    EXPECT_EQ(0, zv_db_delete(ctx_, "a")) << "a missing key is no failure";
    EXPECT_EQ(0, zv_db_mdelete(ctx_, 2, "b", "c"));
    const char *keys[] = {"d", "e"};
    EXPECT_EQ(0, zv_db_amdelete(ctx_, keys, 2));
    // The registry set would count as a key too, so 0 also shows that these deletes left no
    // registry behind.
    EXPECT_EQ(0, link().integer({"DBSIZE"}));

    // One null entry refuses the whole call, even though the other key is valid.
    const char *with_null[] = {"d", nullptr};
    EXPECT_EQ(EINVAL, zv_db_amdelete(ctx_, with_null, 2));
    EXPECT_EQ(EINVAL, zv_db_amdelete(ctx_, keys, 0));
    EXPECT_EQ(EINVAL, zv_db_mdelete(ctx_, 0));
    EXPECT_EQ(EINVAL, zv_db_exists(ctx_, nullptr, &exists));
    EXPECT_EQ(EINVAL, zv_db_exists(ctx_, "a", nullptr));
}

// The scale-out store renames by dump, restore and delete: the same outcome.
TEST_F(DbKeysTest, RenameOnBothServerTypes) {
    for (const char *type : {"redis", "plexstore"}) {
        SCOPED_TRACE(type);
        // Clears keys and registry from the previous round, whose dst would otherwise already
        // exist when the second server type is tried.
        link().str({"FLUSHALL"});
        zv_db_ctx_t *ctx = open(0, type);
        ASSERT_NE(nullptr, ctx);
        link().str({"SET", "src", "value", "PX", "100000"});
        EXPECT_EQ(0, zv_db_rename(ctx, "src", "dst"));
        EXPECT_EQ("value", link().str({"GET", "dst"}));
        EXPECT_EQ(0, link().integer({"EXISTS", "src"}));
        // PTTL gives -1 for a key without expiry and -2 for a missing key, so a positive number
        // proves that the time-to-live survived. The upper bound allows for time already passed.
        const long long ttl = link().integer({"PTTL", "dst"});
        EXPECT_GT(ttl, 0) << "the time-to-live moves with the value";
        EXPECT_LE(ttl, 100000);
        // Only the new name is listed: src was written through link() and never entered the
        // registry.
        EXPECT_EQ(std::vector<std::string>{"dst"}, registered());

        // A missing source is an error here, whereas deleting a missing key succeeds.
        EXPECT_EQ(EINVAL, zv_db_rename(ctx, "missing", "other"));
        EXPECT_EQ(0, link().integer({"EXISTS", "other"}));

        RedisMonitor monitor(server());
        EXPECT_EQ(0, zv_db_rename(ctx, "dst", "dst"));
        EXPECT_TRUE(monitor.collect().empty()) << "equal names: nothing sent";
    }
}

TEST_F(DbKeysTest, RenamenxOnBothServerTypes) {
    for (const char *type : {"redis", "plexstore"}) {
        SCOPED_TRACE(type);
        link().str({"FLUSHALL"});
        zv_db_ctx_t *ctx = open(0, type);
        ASSERT_NE(nullptr, ctx);
        link().str({"MSET", "src", "new", "taken", "old"});
        // Starts at neither valid answer, so the check for 0 cannot pass on an untouched variable.
        int renamed = -1;
        EXPECT_EQ(0, zv_db_renamenx(ctx, "src", "taken", &renamed));
        EXPECT_EQ(0, renamed);
        EXPECT_EQ("old", link().str({"GET", "taken"}));
        EXPECT_EQ(std::vector<std::string>{"taken"}, registered()) << "registered in both outcomes";

        EXPECT_EQ(0, zv_db_renamenx(ctx, "src", "free", &renamed));
        EXPECT_EQ(1, renamed);
        EXPECT_EQ("new", link().str({"GET", "free"}));
        EXPECT_EQ(0, link().integer({"EXISTS", "src"}));

        // The key exists and the call succeeds, but renaming it to itself counts as not renamed.
        EXPECT_EQ(0, zv_db_renamenx(ctx, "free", "free", &renamed));
        EXPECT_EQ(0, renamed);
    }
}

TEST_F(DbKeysTest, Expiration) {
    link().str({"SET", "plain", "v"});
    // A missing key and one without expiry both report 0 seconds; only the exists flag tells them
    // apart.
    struct Case {
        const char *key;
        uint64_t expire;
        int exists;
        bool positive;
    } cases[] = {{"missing", 0, 0, false}, {"plain", 0, 1, false}, {"timed", 100, 1, true}};
    link().str({"SET", "timed", "v"});
    ASSERT_EQ(0, zv_db_expire(ctx_, "timed", 100));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        // 999 fits no case, being neither 0 nor within 1 to 100, so an output left unwritten fails
        // the check.
        uint64_t seconds = 999;
        int exists = -1;
        EXPECT_EQ(0, zv_db_get_expiration(ctx_, c.key, &seconds, &exists));
        EXPECT_EQ(c.exists, exists);
        if (c.positive) {
            EXPECT_GT(seconds, 0u);
            EXPECT_LE(seconds, 100u);
        } else {
            EXPECT_EQ(0u, seconds);
        }
    }
}

TEST_F(DbKeysTest, KeysAndScans) {
    std::set<std::string> expected;
    for (int i = 0; i < 25; ++i) {
        const std::string key = "s:" + std::to_string(i);
        link().str({"SET", key, "x"});
        expected.insert(key);
    }
    // Lies outside the pattern s:*, so it would show up as an extra entry if the pattern were
    // ignored.
    link().str({"SET", "other", "x"});

    char **keys = nullptr;
    size_t n = 0;
    ASSERT_EQ(0, zv_db_get_keys(ctx_, "s:*", &keys, &n));
    std::vector<std::string> got = texts(keys, n);
    EXPECT_EQ(expected, std::set<std::string>(got.begin(), got.end()));
    zv_db_free_values(&keys, n);
    EXPECT_EQ(nullptr, keys);
    ASSERT_EQ(0, zv_db_get_keys(ctx_, "none:*", &keys, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(nullptr, keys);

    // A scan may repeat keys and return empty steps; walked to the end it
    // yields every key.
    std::set<std::string> scanned;
    uint64_t cursor = 0;
    int steps = 0;
    do {
        // The cursor is both input and output. It starts at 0 and is 0 again when the walk is
        // complete, which is why the loop tests it after the call.
        ASSERT_EQ(0, zv_db_scan_db(ctx_, &cursor, "s:*", 5, &keys, &n));
        for (const auto &k : texts(keys, n))
            scanned.insert(k);
        zv_db_free_values(&keys, n);
        // Stops a walk whose cursor never comes back to 0 instead of hanging the test run.
        ASSERT_LT(++steps, 1000);
    } while (cursor != 0);
    EXPECT_EQ(expected, scanned);

    zv_db_ctx_t *plex = open(0, "plexstore");
    RedisMonitor monitor(server());
    cursor = 0;
    EXPECT_EQ(ENOTSUP, zv_db_scan_db(plex, &cursor, nullptr, 0, &keys, &n));
    EXPECT_TRUE(monitor.collect().empty());
}

TEST_F(DbKeysTest, ScanTableWalksTheRegistry) {
    // Has to come before the writes, because the selected table decides which registry receives
    // their keys.
    ASSERT_EQ(0, zv_db_select_table(ctx_, ZV_DB_TABLE_FP));
    std::set<std::string> expected;
    for (int i = 0; i < 12; ++i) {
        const std::string key = "fp:" + std::to_string(i);
        ASSERT_EQ(0, zv_db_set(ctx_, key.c_str(), "x"));
        expected.insert(key);
    }
    // Shares the fp: prefix but bypasses the library, so it would appear in the result only if the
    // scan went by key name instead of by registry.
    link().str({"SET", "fp:unregistered", "x"});
    std::set<std::string> scanned;
    uint64_t cursor = 0;
    do {
        char **keys = nullptr;
        size_t n = 0;
        ASSERT_EQ(0, zv_db_scan_table(ctx_, &cursor, nullptr, 0, &keys, &n));
        for (const auto &k : texts(keys, n))
            scanned.insert(k);
        zv_db_free_values(&keys, n);
    } while (cursor != 0);
    EXPECT_EQ(expected, scanned);
}

TEST_F(DbKeysTest, MoveToAnotherDatabase) {
    link().str({"SET", "mv", "x"});
    EXPECT_EQ(0, zv_db_move(ctx_, "mv", 2));
    EXPECT_EQ(0, link().integer({"EXISTS", "mv"}));
    // link() has its own selected database and must switch to 2 to see the moved key. It goes back
    // to 0 afterwards.
    link().str({"SELECT", "2"});
    EXPECT_EQ("x", link().str({"GET", "mv"}));
    link().str({"SELECT", "0"});
    EXPECT_EQ(EINVAL, zv_db_move(ctx_, "mv", 99)) << "no database 99";
}

TEST_F(DbKeysTest, MigrateToAnotherServer) {
    RedisServer target(false);
    ASSERT_TRUE(target.ok()) << target.error();
    link().str({"SET", "mig", "x"});
    EXPECT_EQ(0, zv_db_migrate(ctx_, "127.0.0.1", target.port(), "mig", 0, 5000));
    // The key is gone here and present on the target, so it was moved and not copied.
    EXPECT_EQ(0, link().integer({"EXISTS", "mig"}));
    EXPECT_EQ("x", target.link().str({"GET", "mig"}));

    // A server that wants a password refuses the migration; the key stays.
    RedisServer locked(true);
    ASSERT_TRUE(locked.ok()) << locked.error();
    link().str({"SET", "mig2", "x"});
    EXPECT_EQ(EINVAL, zv_db_migrate(ctx_, "127.0.0.1", locked.port(), "mig2", 0, 5000));
    EXPECT_EQ("x", link().str({"GET", "mig2"}));
    EXPECT_EQ(ENOTSUP, zv_db_migrate(open(0, "plexstore"), "127.0.0.1", 1, "mig2", 0, 1));
}

TEST_F(DbKeysTest, Sort) {
    link().str({"RPUSH", "nums", "3", "10", "1"});
    link().str({"RPUSH", "names", "pear", "apple", "fig"});
    // By these weights the order is 3 (weight 1), 1 (weight 2), 10 (weight 3), which differs from
    // the numeric order 1, 3, 10 and so shows that the weights were used.
    link().str({"MSET", "w_3", "1", "w_10", "3", "w_1", "2"});
    struct Case {
        const char *src;
        const char *weight;
        int desc, alpha;
        std::vector<std::string> result;
    } cases[] = {
        {"nums", nullptr, 0, 0, {"1", "3", "10"}},
        {"nums", nullptr, 1, 0, {"10", "3", "1"}},
        {"names", nullptr, 0, 1, {"apple", "fig", "pear"}},
        {"names", nullptr, 1, 1, {"pear", "fig", "apple"}},
        {"nums", "w_*", 0, 0, {"3", "1", "10"}},
        {"nums", "w_*", 1, 0, {"10", "1", "3"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.src) + (c.weight ? " by weight" : "") + (c.desc ? " desc" : "") +
                     (c.alpha ? " alpha" : ""));
        // Removes the previous case's result and registration, so that each case has to produce
        // both itself.
        link().str({"DEL", "out", "tbl:none:{set}"});
        if (c.weight)
            ASSERT_EQ(0, zv_db_sort_by_weight(ctx_, c.src, "out", c.weight, c.desc, c.alpha));
        else
            ASSERT_EQ(0, zv_db_sort(ctx_, c.src, "out", c.desc, c.alpha));
        EXPECT_EQ(c.result, link().list({"LRANGE", "out", "0", "-1"}));
        EXPECT_EQ(std::vector<std::string>{"out"}, registered());
    }
    // Without alpha, Redis reads the elements as numbers, and "pear" cannot be converted.
    EXPECT_EQ(EINVAL, zv_db_sort(ctx_, "names", "out", 0, 0)) << "words without ALPHA";
}

TEST_F(DbKeysTest, Types) {
    link().str({"SET", "str", "x"});
    link().str({"HSET", "hash", "f", "x"});
    link().str({"RPUSH", "list", "x"});
    link().str({"SADD", "set", "x"});
    link().str({"ZADD", "zset", "1", "x"});
    // A missing key is no failure: the call returns 0 and reports type 0.
    const std::pair<const char *, int> cases[] = {
        {"str", ZV_DB_KEYTYPE_STRING}, {"hash", ZV_DB_KEYTYPE_HASH}, {"list", ZV_DB_KEYTYPE_LIST},
        {"set", ZV_DB_KEYTYPE_SET},    {"zset", ZV_DB_KEYTYPE_ZSET}, {"missing", 0},
    };
    for (const auto &c : cases) {
        int type = -1;
        EXPECT_EQ(0, zv_db_get_type(ctx_, c.first, &type));
        EXPECT_EQ(c.second, type) << c.first;
    }
}

// ---- Strings ----------------------------------------------------------------

TEST_F(DbKeysTest, GetAndSet) {
    // A non-null start value shows that the call itself stores null for a missing key. The pointer
    // is invalid and must not be read or freed before that.
    char *value = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(0, zv_db_get(ctx_, "missing", &value));
    EXPECT_EQ(nullptr, value);
    // Spaces and quotes would split or change the value if it were pasted into a command line
    // instead of being sent as one argument.
    ASSERT_EQ(0, zv_db_set(ctx_, "k", "with spaces and \"quotes\""));
    EXPECT_EQ(0, zv_db_get(ctx_, "k", &value));
    EXPECT_STREQ("with spaces and \"quotes\"", value);
    zv_db_free_value(&value);
    EXPECT_EQ(nullptr, value);
    link().str({"RPUSH", "list", "x"});
    EXPECT_EQ(EINVAL, zv_db_get(ctx_, "list", &value));
    EXPECT_EQ(EINVAL, zv_db_set(ctx_, "k", nullptr));
}

TEST_F(DbKeysTest, GetTimeoutWaitsForAStringKey) {
    char *value = nullptr;
    link().str({"SET", "ready", "now"});
    ASSERT_EQ(0, zv_db_get_timeout(ctx_, "ready", 5, &value));
    EXPECT_STREQ("now", value);
    zv_db_free_value(&value);

    // A value written while the call waits is returned.
    std::thread writer([this] {
        // The thread opens its own connection so that the fixture's link is not used from two
        // threads.
        zvtest::RedisLink other(server().port(), server().password());
        // Gives the call below time to start waiting before the key appears; without the delay the
        // value might be there already.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        other.str({"SET", "later", "arrived"});
    });
    // EXPECT, not ASSERT: an early return would destroy the writer while it is still joinable, and
    // that ends the whole program.
    EXPECT_EQ(0, zv_db_get_timeout(ctx_, "later", 60, &value));
    writer.join();
    EXPECT_STREQ("arrived", value);
    zv_db_free_value(&value);

    zv_dbg_set_all(2);
    LogCapture logs;
    EXPECT_EQ(EINVAL, zv_db_get_timeout(ctx_, "never", 1, &value));
    EXPECT_EQ(nullptr, value);
    // Running out of time is not a system error, so the message shows errno=0 although the call
    // returns EINVAL.
    EXPECT_TRUE(logs.contains("could not read value at key='never' with timeout=1, errno=0"));
    link().str({"RPUSH", "list", "x"});
    EXPECT_EQ(EINVAL, zv_db_get_timeout(ctx_, "list", 1, &value));
    zv_dbg_set_all(0);
}

TEST_F(DbKeysTest, MultiGetAndSet) {
    // The count covers pairs, so 2 is followed by four strings.
    ASSERT_EQ(0, zv_db_mset(ctx_, 2, "k1", "v1", "k2", "v2"));
    const char *keys[] = {"k3"}, *values[] = {"v3"};
    ASSERT_EQ(0, zv_db_amset(ctx_, keys, values, 1));
    EXPECT_EQ((std::vector<std::string>{"k1", "k2", "k3"}), registered());

    char **got = nullptr;
    size_t n = 0;
    // The missing key keeps its place as a null entry, so the result has three slots like the
    // request.
    ASSERT_EQ(0, zv_db_mget(ctx_, &got, &n, 3, "k1", "missing", "k3"));
    EXPECT_EQ((std::vector<std::string>{"v1", "(null)", "v3"}), texts(got, n));
    zv_db_free_values(&got, n);
    // Asked for in reverse order of writing, to show that values follow the order of the request.
    const char *all[] = {"k2", "k1"};
    ASSERT_EQ(0, zv_db_amget(ctx_, all, 2, &got, &n));
    EXPECT_EQ((std::vector<std::string>{"v2", "v1"}), texts(got, n));
    zv_db_free_values(&got, n);

    EXPECT_EQ(EINVAL, zv_db_mget(ctx_, &got, &n, 0));
    EXPECT_EQ(EINVAL, zv_db_mset(ctx_, 0));
    const char *null_value[] = {nullptr};
    EXPECT_EQ(EINVAL, zv_db_amset(ctx_, keys, null_value, 1));
}

TEST_F(DbKeysTest, GetsetSetexAndCounters) {
    char *old = reinterpret_cast<char *>(0x1);
    ASSERT_EQ(0, zv_db_getset(ctx_, "gs", "one", &old));
    EXPECT_EQ(nullptr, old);
    ASSERT_EQ(0, zv_db_getset(ctx_, "gs", "two", &old));
    EXPECT_STREQ("one", old);
    zv_db_free_value(&old);

    {
        // The inner block ends this recording before the setex that really writes.
        RedisMonitor monitor(server());
        EXPECT_EQ(0, zv_db_setex(ctx_, "ex", "v", 0));
        EXPECT_TRUE(monitor.collect().empty()) << "time-to-live 0: nothing written";
    }
    ASSERT_EQ(0, zv_db_setex(ctx_, "ex", "v", 100));
    EXPECT_GT(link().integer({"TTL", "ex"}), 0);

    char *text = nullptr;
    int64_t number = 0;
    ASSERT_EQ(0, zv_db_incr(ctx_, "ctr", &text, &number));
    EXPECT_EQ(1, number);
    EXPECT_STREQ("1", text);
    zv_db_free_value(&text);
    // The counter runs 0 + 1 = 1, 1 - 11 = -10, then -10 + 1 = -9.
    ASSERT_EQ(0, zv_db_incrby(ctx_, "ctr", -11, &number));
    EXPECT_EQ(-10, number);
    // Both outputs are optional; the increment still takes place, as the GET below shows.
    ASSERT_EQ(0, zv_db_incr(ctx_, "ctr", nullptr, nullptr));
    EXPECT_EQ("-9", link().str({"GET", "ctr"}));
    // The key gs holds "two" from the getset above.
    EXPECT_EQ(EINVAL, zv_db_incr(ctx_, "gs", nullptr, &number)) << "not a number";
    EXPECT_EQ((std::vector<std::string>{"ctr", "ex", "gs"}), registered());
}

// ---- What every family shares ---------------------------------------------

// A server out of memory refuses every write: each family's failure message
// names the key but never the value.
TEST_F(DbKeysTest, FailureMessagesNeverShowValues) {
    const char *secret = "s3cr3t-v4lue";
    zv_dbg_set_all(2);
    LogCapture logs;
    // With an evicting policy the server could try to make room by dropping keys; noeviction makes
    // it refuse the writes instead. ASSERT is used because the test proves nothing unless both
    // settings took effect.
    ASSERT_EQ("OK", link().str({"CONFIG", "SET", "maxmemory-policy", "noeviction"}));
    // One byte is less than a running server already uses, so the limit is exceeded from the
    // start.
    ASSERT_EQ("OK", link().str({"CONFIG", "SET", "maxmemory", "1"}));
    char *old = nullptr;
    // The calls run while this array is being initialised, in the order written, and so under the
    // memory limit. The table keeps just their return codes for checking later.
    struct Case {
        const char *name;
        int rc;
    } cases[] = {
        {"set", zv_db_set(ctx_, "key:set", secret)},
        {"setex", zv_db_setex(ctx_, "key:setex", secret, 10)},
        {"getset", zv_db_getset(ctx_, "key:getset", secret, &old)},
        {"mset", zv_db_mset(ctx_, 1, "key:mset", secret)},
        {"hash_set", zv_db_hash_set(ctx_, "key:hash", "field", secret)},
        {"hash_mset", zv_db_hash_mset(ctx_, "key:hash", 1, "field", secret)},
        {"lpush", zv_db_list_lpush(ctx_, "key:list", secret, nullptr)},
        {"rpush", zv_db_list_xrpush(ctx_, "key:list", secret, strlen(secret), nullptr)},
        {"set_add", zv_db_set_add(ctx_, "key:set", secret)},
        {"zset_add", zv_db_zset_add(ctx_, "key:zset", secret, 1.0)},
    };
    // 0 means no limit. It is restored before the results are checked, so a failed expectation
    // cannot leave the server refusing writes.
    link().str({"CONFIG", "SET", "maxmemory", "0"});
    for (const auto &c : cases)
        EXPECT_EQ(EINVAL, c.rc) << c.name;
    // The number 22 is the value of EINVAL on Linux, the code the call also returns.
    EXPECT_TRUE(logs.contains("could not set value at key='key:set', errno=22"));
    EXPECT_TRUE(logs.contains("could not lpush value into list at key='key:list'"));
    // Covers the messages of the ten calls together, since the capture began before the first of
    // them.
    EXPECT_EQ(0u, logs.count(secret));
    zv_dbg_set_all(0);
}

} // namespace
