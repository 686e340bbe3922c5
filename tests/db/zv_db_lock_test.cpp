// Tests of id allocation and named locks.
#include "zv_db_lock.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <cstdlib>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/redis_fixture.h"
#include "zv_db_reply.h"
#include "zv_db_script.h"

namespace {

using zvtest::RedisMonitor;
using zvtest::saw;

class DbLockTest : public zvtest::RedisTest {
protected:
    void SetUp() override {
        RedisTest::SetUp();
        ctx_ = open();
        ASSERT_NE(nullptr, ctx_);
    }
    // The token is handed out as allocated memory that the caller releases with free, so it is
    // copied before that. The check is an EXPECT because ASSERT cannot be used in a function that
    // returns a value, and a failure yields an empty string.
    std::string token() {
        char *t = nullptr;
        EXPECT_EQ(0, zv_db_mutex_create_token(&t));
        std::string s = t ? t : "";
        free(t);
        return s;
    }
    zv_db_ctx_t *ctx_ = nullptr;
};

// ---- Ids --------------------------------------------------------------------

// Each store keeps a name's id; a new name takes the counter's next value.
TEST_F(DbLockTest, IdsPerStore) {
    using Fn = int (*)(zv_db_ctx_t *, const char *, const char *, char **);
    const Fn plain = zv_db_get_nid;
    // The hash and sorted set variants take the store's key as an extra argument. Fixing it inside
    // a lambda without captures gives all three the same signature, so they fit in one array of
    // function pointers.
    const auto in_hash = [](zv_db_ctx_t *c, const char *name, const char *ctr, char **id) {
        return zv_db_get_nid_from_hash(c, "ids:h", name, ctr, id);
    };
    const auto in_zset = [](zv_db_ctx_t *c, const char *name, const char *ctr, char **id) {
        return zv_db_get_nid_from_zset(c, "ids:z", name, ctr, id);
    };
    const Fn stores[] = {plain, in_hash, in_zset};
    for (Fn get : stores) {
        // Names and counter must start afresh for each store. The counter ends a pass at 3, so
        // without this the next store would give alpha the id 4 instead of 1.
        link().str({"FLUSHALL"});
        char *id = nullptr;
        ASSERT_EQ(0, get(ctx_, "alpha", "ctr", &id));
        EXPECT_STREQ("1", id);
        zv_db_free_value(&id);
        ASSERT_EQ(0, get(ctx_, "beta", "ctr", &id));
        EXPECT_STREQ("2", id);
        zv_db_free_value(&id);
        // Started only after both ids were allocated, so their increments are not in what it
        // collects.
        RedisMonitor monitor(server());
        ASSERT_EQ(0, get(ctx_, "alpha", "ctr", &id));
        EXPECT_STREQ("1", id);
        zv_db_free_value(&id);
        EXPECT_FALSE(saw(monitor.collect(), "INCR")) << "a known name leaves the counter alone";
        EXPECT_EQ("2", link().str({"GET", "ctr"}));
        // Even without an output pointer the new name is allocated an id, which moves the counter
        // from 2 to 3.
        EXPECT_EQ(0, get(ctx_, "gamma", "ctr", nullptr)) << "an id nobody wants is dropped";
        EXPECT_EQ("3", link().str({"GET", "ctr"}));
    }
    // The sorted set comes last in the array and nothing is flushed after it, so its entries are
    // still there: the id is kept as the member's score.
    EXPECT_EQ("1", link().str({"ZSCORE", "ids:z", "alpha"}));
}

TEST_F(DbLockTest, IdFromAZsetScore) {
    link().str({"ZADD", "ids:z", "7.0", "seven"});
    char *id = nullptr;
    ASSERT_EQ(0, zv_db_get_nid_from_zset(ctx_, "ids:z", "seven", "ctr", &id));
    EXPECT_STREQ("7", id);
    zv_db_free_value(&id);

    // The counter is still unset, because seven was found in the set and needed no new id. This
    // call therefore takes 1.
    ASSERT_EQ(0, zv_db_zset_add_with_master_score(ctx_, "ids:z", "ctr", "next"));
    EXPECT_EQ("1", link().str({"ZSCORE", "ids:z", "next"}));
    ASSERT_EQ(0, zv_db_zset_add_with_time_score(ctx_, "ids:z", "when"));
    const long long when = std::stoll(link().str({"ZSCORE", "ids:z", "when"}));
    // The hour of tolerance allows for a server clock that differs from the local one, while still
    // showing that the score is a time in seconds.
    EXPECT_LT(std::llabs(when - static_cast<long long>(time(nullptr))), 3600);

    EXPECT_EQ(EINVAL, zv_db_get_nid(ctx_, nullptr, "ctr", &id));
    EXPECT_EQ(EINVAL, zv_db_get_nid_from_hash(ctx_, "h", "f", nullptr, &id));
    ASSERT_EQ(0, zv_db_pipeline_turnon(ctx_));
    EXPECT_EQ(EINVAL, zv_db_get_nid(ctx_, "k", "ctr", &id)) << "an id needs replies";
    zv_db_pipeline_turnoff(ctx_);
}

TEST_F(DbLockTest, IncrementFailureLeavesNoName) {
    // The server cannot increment a value that is not an integer. The name must then stay unset,
    // or a later lookup would take it for one that already has an id.
    link().str({"SET", "ctr", "not-a-number"});
    char *id = nullptr;
    EXPECT_EQ(EINVAL, zv_db_get_nid(ctx_, "alpha", "ctr", &id));
    EXPECT_EQ(nullptr, id);
    EXPECT_EQ(0, link().integer({"EXISTS", "alpha"}));
}

// ---- Named locks --------------------------------------------------------------

TEST_F(DbLockTest, TokensAreFreshUuids) {
    const std::string a = token(), b = token();
    // A UUID in text form has 32 hexadecimal digits and four hyphens, the first of them after
    // eight digits.
    EXPECT_EQ(36u, a.size());
    EXPECT_EQ('-', a[8]);
    EXPECT_NE(a, b);
    EXPECT_EQ(EINVAL, zv_db_mutex_create_token(nullptr));
}

TEST_F(DbLockTest, OnlyTheHolderReleases) {
    const std::string first = token(), second = token();
    // Acquiring returns 0 when the lock was taken and 1 when it is already held, while EINVAL is
    // kept for bad arguments such as the zero lifetime at the end.
    ASSERT_EQ(0, zv_db_mutex_acquire(ctx_, "lock:a", first.c_str(), 30));
    EXPECT_EQ(1, zv_db_mutex_acquire(ctx_, "lock:a", second.c_str(), 30));
    EXPECT_EQ(1, zv_db_mutex_acquire(ctx_, "lock:a", first.c_str(), 30)) << "not re-entrant";
    EXPECT_EQ(first, link().str({"GET", "lock:a"}));
    // The server answers -1 for a key without expiry, so a positive value shows that the lock will
    // lapse by itself.
    const long long ttl = link().integer({"TTL", "lock:a"});
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, 30);
    EXPECT_EQ(std::vector<std::string>{"lock:a"}, link().list({"SMEMBERS", "tbl:none:{set}"}));

    // The token is compared with the stored one before the key is deleted. A holder whose lock has
    // lapsed thus cannot remove the lock of whoever took it next.
    EXPECT_EQ(1, zv_db_mutex_release(ctx_, "lock:a", second.c_str()));
    EXPECT_EQ(first, link().str({"GET", "lock:a"}));
    EXPECT_EQ(0, zv_db_mutex_release(ctx_, "lock:a", first.c_str()));
    EXPECT_EQ(0, link().integer({"EXISTS", "lock:a"}));
    EXPECT_EQ(1, zv_db_mutex_release(ctx_, "lock:a", first.c_str())) << "already gone";
    EXPECT_EQ(EINVAL, zv_db_mutex_acquire(ctx_, "lock:b", first.c_str(), 0)) << "no TTL";
}

TEST_F(DbLockTest, WaitingAcquire) {
    const std::string holder = token(), waiter = token();
    ASSERT_EQ(0, zv_db_mutex_acquire(ctx_, "lock:w", holder.c_str(), 60));
    // 250 ms of waiting: the first attempt and two retries, all refused.
    RedisMonitor monitor(server());
    EXPECT_EQ(1, zv_db_mutex_bacquire(ctx_, "lock:w", waiter.c_str(), 60, 250));
    size_t attempts = 0;
    // The holder took the lock before the monitor started, so only the waiter's tries are counted
    // here.
    for (const auto &c : monitor.collect())
        attempts += c.find("\"SET\" \"lock:w\"") != std::string::npos;
    EXPECT_EQ(3u, attempts);

    // A lock whose holder vanished expires, and a waiter then gets it.
    const std::string gone = token();
    // The lifetime is in seconds but the wait below is in milliseconds: this lock lapses after 1
    // second, well within the 60 seconds the waiter allows.
    ASSERT_EQ(0, zv_db_mutex_acquire(ctx_, "lock:x", gone.c_str(), 1));
    EXPECT_EQ(0, zv_db_mutex_bacquire(ctx_, "lock:x", waiter.c_str(), 60, 60000));
    EXPECT_EQ(waiter, link().str({"GET", "lock:x"}));
}

// Threads with links of their own contend for one lock: the critical
// sections never overlap and every one of them runs.
TEST_F(DbLockTest, ContendedByThreads) {
    constexpr int kThreads = 4, kRounds = 10;
    // Threads only count what goes wrong, and the main thread judges the totals once all have been
    // joined.
    std::atomic<int> inside{0}, overlaps{0}, failures{0};
    // Read and written in two steps: overlapping sections would lose counts.
    std::atomic<int> counter{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread gets a context of its own, opened here on the main thread. The pointer is
        // captured by value because this variable ends with the loop pass, whereas the counters
        // outlive the threads and are captured by reference.
        zv_db_ctx_t *mine = open(ZV_DB_OPEN_THREADSAFE);
        ASSERT_NE(nullptr, mine);
        threads.emplace_back([&, mine] {
            for (int r = 0; r < kRounds; ++r) {
                char *tok = nullptr;
                if (zv_db_mutex_create_token(&tok) != 0) {
                    failures++;
                    return;
                }
                // The wait of 120 seconds leaves room for the other threads' rounds. A refusal
                // costs this round only, but the final count then falls short of 40.
                if (zv_db_mutex_bacquire(mine, "lock:hot", tok, 30, 120000) != 0) {
                    failures++;
                    free(tok);
                    continue;
                }
                // The returned value is the number of threads inside before this one, so anything
                // but 0 means two sections overlap.
                if (inside.fetch_add(1) != 0)
                    overlaps++;
                const int seen = counter.load(std::memory_order_relaxed);
                // Yielding between load and store widens the window for a clash: if two threads
                // both read 5, both would write 6 and one round would be lost.
                std::this_thread::yield();
                counter.store(seen + 1, std::memory_order_relaxed);
                // This has to come before the release. Afterwards the next holder could enter
                // while the count is still 1 and report an overlap that did not happen.
                inside.fetch_sub(1);
                // A nonzero result also covers a lock that lapsed or changed hands during the
                // section.
                if (zv_db_mutex_release(mine, "lock:hot", tok) != 0)
                    failures++;
                free(tok);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0, overlaps.load());
    EXPECT_EQ(kThreads * kRounds, counter.load());
    EXPECT_EQ(0, link().integer({"EXISTS", "lock:hot"}));
}

} // namespace
