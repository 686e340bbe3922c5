// Tests of the sorted-set family.
#include "zv_db_zset.h"

#include <errno.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/redis_fixture.h"
#include "zv_db_reply.h"

namespace {

using zvtest::RedisMonitor;
using zvtest::saw;

// A null entry becomes "(null)", because building a std::string from a null pointer is undefined;
// a missing value then shows up as a failed comparison. The result owns its text, so the caller
// may free values afterwards.
std::vector<std::string> texts(char **values, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(values[i] ? values[i] : "(null)");
    return out;
}

// Before each test the key z holds a to e with scores 1 to 5, so a member's score is one more than
// its index from the low end. The key is written with a plain ZADD over link(), not through the
// functions under test.
class DbZsetTest : public zvtest::RedisTest {
protected:
    void SetUp() override {
        RedisTest::SetUp();
        ctx_ = open();
        ASSERT_NE(nullptr, ctx_);
        link().str({"ZADD", "z", "1", "a", "2", "b", "3", "c", "4", "d", "5", "e"});
    }
    zv_db_ctx_t *ctx_ = nullptr;
};

TEST_F(DbZsetTest, RangesByIndex) {
    // A set start_last or stop_last makes the number count back from the end, with 1 as the last
    // member: start 2 and stop 1 from the end give d and e. In the reverse order e d c b a, 4 from
    // the end is d, and 0 from the end still means the first member, so that range is e, d.
    struct Case {
        bool reverse;
        size_t start;
        int start_last;
        size_t stop;
        int stop_last;
        std::vector<std::string> members;
    } cases[] = {
        {false, 0, 0, 1, 0, {"a", "b"}},
        {false, 2, 1, 1, 1, {"d", "e"}},
        {true, 0, 0, 1, 0, {"e", "d"}},
        {true, 0, 1, 4, 1, {"e", "d"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.members));
        char **members = nullptr;
        double *scores = nullptr;
        size_t n = 0;
        auto fn = c.reverse ? zv_db_zset_get_by_reverse_index : zv_db_zset_get_by_index;
        ASSERT_EQ(0,
                  fn(ctx_, "z", c.start, c.start_last, c.stop, c.stop_last, &members, &scores, &n));
        EXPECT_EQ(c.members, texts(members, n));
        // The expected score comes from the member's letter: c gives 'c' - 'a' + 1 = 3.
        for (size_t i = 0; i < n; ++i)
            EXPECT_EQ(static_cast<double>(members[i][0] - 'a' + 1), scores[i]);
        zv_db_free_values(&members, n);
        zv_db_free_scores(&scores);
        // Without a scores array no scores are asked for.
        RedisMonitor monitor(server());
        // The monitor starts after the call that asked for scores, so the WITHSCORES of that call
        // cannot reach the check below.
        ASSERT_EQ(0,
                  fn(ctx_, "z", c.start, c.start_last, c.stop, c.stop_last, &members, nullptr, &n));
        EXPECT_EQ(c.members, texts(members, n));
        zv_db_free_values(&members, n);
        EXPECT_FALSE(saw(monitor.collect(), "WITHSCORES"));
    }
}

TEST_F(DbZsetTest, RangesByScoreAndTheirBounds) {
    using O = int;
    const O inc = ZV_DB_SCORE_INCLUSIVE, exc = ZV_DB_SCORE_EXCLUSIVE, unb = ZV_DB_SCORE_UNBOUNDED;
    // The sent text is the bounds as they stand in the command. An unbounded side ignores its
    // number (a min of 0 goes out as -inf), an exclusive one gets a leading parenthesis, and a
    // reverse range sends the maximum first. In the last row the members above 2 are c, d and e;
    // offset 1 drops c and limit 2 keeps d and e.
    struct Case {
        bool reverse;
        O min_opt, max_opt;
        double min, max;
        size_t offset, limit;
        const char *sent;
        std::vector<std::string> members;
    } cases[] = {
        {false, unb, exc, 0, 5, 0, 0, "\"-inf\" \"(5.000000\"", {"a", "b", "c", "d"}},
        {true, unb, exc, 0, 5, 0, 0, "\"(5.000000\" \"-inf\"", {"d", "c", "b", "a"}},
        {false, inc, inc, 2, 4, 0, 0, "\"2.000000\" \"4.000000\"", {"b", "c", "d"}},
        {false, exc, unb, 2, 0, 1, 2, "\"(2.000000\" \"+inf\" \"LIMIT\" \"1\" \"2\"", {"d", "e"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sent);
        RedisMonitor monitor(server());
        char **members = nullptr;
        size_t n = 0;
        auto fn = c.reverse ? zv_db_zset_get_by_reverse_score : zv_db_zset_get_by_score;
        // Here offset and limit come before min and max, unlike the order of the fields in Case.
        ASSERT_EQ(0, fn(ctx_, "z", c.min_opt, c.max_opt, c.offset, c.limit, c.min, c.max, &members,
                        nullptr, &n));
        EXPECT_EQ(c.members, texts(members, n));
        zv_db_free_values(&members, n);
        auto sent = monitor.collect();
        EXPECT_TRUE(saw(sent, std::string("\"z\" ") + c.sent));
        // Offset and limit both zero mean the whole range, so no LIMIT clause may be sent.
        if (c.offset == 0 && c.limit == 0) {
            EXPECT_FALSE(saw(sent, "LIMIT"));
        }
    }
    uint64_t count = 0;
    // The range is above 1 and up to 3, which leaves b and c.
    ASSERT_EQ(0, zv_db_zset_count(ctx_, "z", exc, inc, &count, 1, 3));
    EXPECT_EQ(2u, count);
}

TEST_F(DbZsetTest, RanksAndScores) {
    uint64_t rank = 0;
    int found = -1;
    ASSERT_EQ(0, zv_db_zset_index(ctx_, "z", "c", &rank, &found));
    EXPECT_EQ(1, found);
    EXPECT_EQ(2u, rank);
    ASSERT_EQ(0, zv_db_zset_reverse_index(ctx_, "z", "c", &rank, &found));
    EXPECT_EQ(2u, rank);
    // c is the middle of five and has rank 2 from either end, so it cannot tell the two directions
    // apart; e can.
    ASSERT_EQ(0, zv_db_zset_reverse_index(ctx_, "z", "e", &rank, &found));
    EXPECT_EQ(0u, rank);
    // An absent member is no error: the call still returns 0 and found alone tells the difference.
    ASSERT_EQ(0, zv_db_zset_index(ctx_, "z", "nope", &rank, &found));
    EXPECT_EQ(0, found);

    double score = 0;
    ASSERT_EQ(0, zv_db_zset_score(ctx_, "z", "d", &score, &found));
    EXPECT_EQ(1, found);
    EXPECT_EQ(4.0, score);
    ASSERT_EQ(0, zv_db_zset_score(ctx_, "z", "nope", &score, &found));
    EXPECT_EQ(0, found);
    uint64_t size = 0;
    ASSERT_EQ(0, zv_db_zset_size(ctx_, "z", &size));
    EXPECT_EQ(5u, size);
}

TEST_F(DbZsetTest, AddsRemovesAndIncrements) {
    ASSERT_EQ(0, zv_db_zset_add(ctx_, "n", "x", 1.25));
    ASSERT_EQ(0, zv_db_zset_add_with_str(ctx_, "n", "7", "y"));
    ASSERT_EQ(0, zv_db_zset_madd(ctx_, "n", 2, 2.5, "p", 3.5, "q"));
    const double scores[] = {9};
    const char *members[] = {"r"};
    ASSERT_EQ(0, zv_db_zset_amadd(ctx_, "n", scores, members, 1));
    // The order is by score, not by insertion. The string variant takes the score before the
    // member, so y has 7.
    EXPECT_EQ((std::vector<std::string>{"x", "1.25", "p", "2.5", "q", "3.5", "y", "7", "r", "9"}),
              link().list({"ZRANGE", "n", "0", "-1", "WITHSCORES"}));
    // Four adding calls leave the key name in this set once.
    EXPECT_EQ(std::vector<std::string>{"n"}, link().list({"SMEMBERS", "tbl:none:{set}"}));

    double now = 0;
    ASSERT_EQ(0, zv_db_zset_incr(ctx_, "n", "x", &now, 0.5));
    // 1.25, 0.5 and 1.75 are exact in binary, so an exact comparison holds.
    EXPECT_EQ(1.75, now);

    ASSERT_EQ(0, zv_db_zset_remove(ctx_, "n", "y"));
    ASSERT_EQ(0, zv_db_zset_remove_by_index(ctx_, "n", 0, 0, 0, 0)); // x
    // By now p, q and r are left. The exclusive bound keeps q at 3.5 and removes r at 9.
    ASSERT_EQ(0, zv_db_zset_remove_by_score(ctx_, "n", ZV_DB_SCORE_EXCLUSIVE, ZV_DB_SCORE_UNBOUNDED,
                                            3.5, 0)); // r
    EXPECT_EQ((std::vector<std::string>{"p", "q"}), link().list({"ZRANGE", "n", "0", "-1"}));
    EXPECT_EQ(EINVAL, zv_db_zset_madd(ctx_, "n", 0));
}

TEST_F(DbZsetTest, StoresWithAggregates) {
    // a is the one member both keys share: the union has 5 + 2 - 1 = 6 members and the
    // intersection 1. The score of a is 1 + 10 = 11 as a sum, 1 as a minimum and 10 as a maximum.
    link().str({"ZADD", "y", "10", "a", "1", "x"});
    struct Case {
        bool uni;
        int aggregate;
        uint64_t size;
        const char *score_of_a;
    } cases[] = {
        {true, ZV_DB_AGGREGATE_SUM, 6, "11"},
        {true, ZV_DB_AGGREGATE_MIN, 6, "1"},
        {false, ZV_DB_AGGREGATE_MAX, 1, "10"},
    };
    const char *keys[] = {"z", "y"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.aggregate);
        uint64_t size = 0;
        if (c.uni)
            ASSERT_EQ(0, zv_db_zset_unionstore(ctx_, "out", c.aggregate, &size, 2, "z", "y"));
        else
            ASSERT_EQ(0, zv_db_zset_ainterstore(ctx_, "out", keys, 2, c.aggregate, &size));
        EXPECT_EQ(c.size, size);
        EXPECT_EQ(c.score_of_a, link().str({"ZSCORE", "out", "a"}));
    }
    EXPECT_EQ(std::vector<std::string>{"out"}, link().list({"SMEMBERS", "tbl:none:{set}"}));
    uint64_t size = 0;
    // 3 is not an accepted aggregate.
    EXPECT_EQ(EINVAL, zv_db_zset_unionstore(ctx_, "out", 3, &size, 1, "z"));
}

TEST_F(DbZsetTest, ScanGivesMembersWithScores) {
    // A Redis scan promises no order and may return a member twice; a map absorbs both.
    std::map<std::string, double> seen;
    uint64_t cursor = 0;
    // Cursor 0 both starts a scan and marks its end, so the test has to come after the first call.
    do {
        char **members = nullptr;
        double *scores = nullptr;
        size_t n = 0;
        ASSERT_EQ(0, zv_db_zset_scan(ctx_, &cursor, "z", nullptr, 0, &members, &scores, &n));
        for (size_t i = 0; i < n; ++i)
            seen[members[i]] = scores[i];
        zv_db_free_values(&members, n);
        zv_db_free_scores(&scores);
    } while (cursor != 0);
    EXPECT_EQ((std::map<std::string, double>{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}}),
              seen);
}

} // namespace
