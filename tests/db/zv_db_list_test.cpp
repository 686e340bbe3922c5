// Tests of the list family.
#include "zv_db_list.h"

#include <errno.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/redis_fixture.h"
#include "zv_db_keys.h"
#include "zv_db_reply.h"

namespace {

using zvtest::RedisMonitor;
using zvtest::saw;

// The texts are copied, so the caller still owns the array and frees it after comparing. A null
// element becomes "(null)", which keeps it apart from an empty string, and a value with an
// embedded zero byte is cut there.
std::vector<std::string> texts(char **values, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(values[i] ? values[i] : "(null)");
    return out;
}

// Each test starts from the list l = a b c d e. It is written and read back over link(), not ctx_,
// so expected contents do not depend on the functions being tested.
class DbListTest : public zvtest::RedisTest {
protected:
    // The base set-up has to run before open() and link() are used. A failed ASSERT here makes the
    // test framework skip the test body, so tests may use ctx_ unchecked.
    void SetUp() override {
        RedisTest::SetUp();
        ctx_ = open();
        ASSERT_NE(nullptr, ctx_);
        link().str({"RPUSH", "l", "a", "b", "c", "d", "e"});
    }
    std::vector<std::string> list(const char *key = "l") {
        return link().list({"LRANGE", key, "0", "-1"});
    }
    zv_db_ctx_t *ctx_ = nullptr;
};

// Indexes counted from the tail are sent with a "-"; index 0 never is.
TEST_F(DbListTest, RangesAndTheirTexts) {
    // With its tail flag set, an index counts from the end, 1 being the last element. In the third
    // case start 0 goes out as "0", still the head, and stop 2 as "-2", which is d, giving a to d.
    struct Case {
        size_t start;
        int start_tail;
        size_t stop;
        int stop_tail;
        const char *sent;
        std::vector<std::string> got;
    } cases[] = {
        {0, 0, 1, 0, "\"0\" \"1\"", {"a", "b"}},
        {1, 1, 1, 1, "\"-1\" \"-1\"", {"e"}},
        {0, 1, 2, 1, "\"0\" \"-2\"", {"a", "b", "c", "d"}},
        {2, 0, 1, 1, "\"2\" \"-1\"", {"c", "d", "e"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sent);
        // The monitor must be running before the call, or the LRANGE it should record would be
        // missed.
        RedisMonitor monitor(server());
        char **values = nullptr;
        uint64_t *sizes = nullptr;
        size_t n = 0;
        ASSERT_EQ(0, zv_db_list_xget(ctx_, "l", c.start, c.start_tail, c.stop, c.stop_tail, &values,
                                     &sizes, &n));
        EXPECT_EQ(c.got, texts(values, n));
        for (size_t i = 0; i < n; ++i)
            EXPECT_EQ(1u, sizes[i]);
        zv_db_free_values(&values, n);
        zv_db_free_sizes(&sizes);
        EXPECT_TRUE(saw(monitor.collect(), std::string("\"LRANGE\" \"l\" ") + c.sent));
    }
    char **values = nullptr;
    // Starting from 9 shows that a missing key really writes a count of 0.
    size_t n = 9;
    ASSERT_EQ(0, zv_db_list_get(ctx_, "missing", 0, 0, 1, 1, &values, &n));
    EXPECT_EQ(0u, n);
}

TEST_F(DbListTest, PushAndPop) {
    uint64_t len = 0;
    ASSERT_EQ(0, zv_db_list_lpush(ctx_, "l", "head", &len));
    EXPECT_EQ(6u, len);
    const char bin[] = {'x', '\0', 'y'};
    ASSERT_EQ(0, zv_db_list_xrpush(ctx_, "l", bin, sizeof(bin), &len));
    EXPECT_EQ(7u, len);
    // LPUSH places its values at the head one after another, so m1 goes in first and m2 ends up in
    // front. The length is now 9, and the two tail values below make it 11.
    ASSERT_EQ(0, zv_db_list_mlpush(ctx_, "l", &len, 2, "m1", "m2"));
    const char *tail[] = {"t1", "t2"};
    ASSERT_EQ(0, zv_db_list_amrpush(ctx_, "l", tail, 2, &len));
    EXPECT_EQ(11u, len);
    // Four pushes through ctx_ leave one entry for the key, since the names are kept in a set.
    EXPECT_EQ(std::vector<std::string>{"l"}, link().list({"SMEMBERS", "tbl:none:{set}"}));

    char *value = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(0, zv_db_list_lpop(ctx_, "l", &value));
    EXPECT_STREQ("m2", value);
    zv_db_free_value(&value);
    ASSERT_EQ(0, zv_db_list_rpop(ctx_, "l", &value));
    EXPECT_STREQ("t2", value);
    zv_db_free_value(&value);
    ASSERT_EQ(0, zv_db_list_rpop(ctx_, "l", &value)); // t1
    zv_db_free_value(&value);
    // With t2 and t1 gone, the binary value is last. It is compared by size and bytes because a
    // string comparison would stop at the zero after x.
    ASSERT_EQ(0, zv_db_list_xrpop(ctx_, "l", &value, &size));
    ASSERT_EQ(3u, size);
    EXPECT_EQ(0, memcmp(bin, value, 3));
    zv_db_free_value(&value);
    ASSERT_EQ(0, zv_db_list_xlpop(ctx_, "empty", &value, &size));
    EXPECT_EQ(nullptr, value);

    uint64_t n = 0;
    ASSERT_EQ(0, zv_db_list_size(ctx_, "l", &n));
    // Eleven elements less the four popped, m2, t2, t1 and the binary one, leave seven.
    EXPECT_EQ(7u, n);
    EXPECT_EQ(EINVAL, zv_db_list_amrpush(ctx_, "l", tail, 0, &len));
    // A push to a key that holds a string is refused by the server, and this surfaces as EINVAL.
    link().str({"SET", "str", "x"});
    EXPECT_EQ(EINVAL, zv_db_list_lpush(ctx_, "str", "v", &len));
}

TEST_F(DbListTest, BlockingPops) {
    char *value = nullptr;
    uint64_t size = 9;
    // The list has elements, so the pop returns at once and the 5 seconds are only an upper limit.
    ASSERT_EQ(0, zv_db_list_blpop(ctx_, "l", 5, &value));
    EXPECT_STREQ("a", value);
    zv_db_free_value(&value);
    ASSERT_EQ(0, zv_db_list_xbrpop(ctx_, "l", 5, &value, &size));
    EXPECT_STREQ("e", value);
    EXPECT_EQ(1u, size);
    zv_db_free_value(&value);

    // A time-out is no failure: the value is NULL.
    ASSERT_EQ(0, zv_db_list_xblpop(ctx_, "empty", 1, &value, &size));
    EXPECT_EQ(nullptr, value);
    EXPECT_EQ(0u, size);

    // A value pushed while the pop waits is returned.
    std::thread pusher([this] {
        zvtest::RedisLink other(server().port(), server().password());
        // The pause gives the pop time to start waiting. Should the push come first, the pop would
        // find the value in the list, so the result is the same.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        other.str({"RPUSH", "late", "here"});
    });
    ASSERT_EQ(0, zv_db_list_brpop(ctx_, "late", 60, &value));
    pusher.join();
    EXPECT_STREQ("here", value);
    zv_db_free_value(&value);
}

TEST_F(DbListTest, MovesBetweenLists) {
    char *value = nullptr;
    ASSERT_EQ(0, zv_db_list_rpoplpush(ctx_, "l", "dst", &value));
    EXPECT_STREQ("e", value);
    zv_db_free_value(&value);
    uint64_t size = 0;
    ASSERT_EQ(0, zv_db_list_xbrpoplpush(ctx_, "l", "dst", 5, &value, &size));
    EXPECT_STREQ("d", value);
    zv_db_free_value(&value);
    // Each move takes the source's tail and puts it at the destination's head: e goes first, then
    // d lands before it.
    EXPECT_EQ((std::vector<std::string>{"d", "e"}), list("dst"));
    // Only the destination is recorded. The source l was filled over link() and moving from it
    // does not add it.
    EXPECT_EQ(std::vector<std::string>{"dst"}, link().list({"SMEMBERS", "tbl:none:{set}"}));
    ASSERT_EQ(0, zv_db_list_brpoplpush(ctx_, "empty", "dst", 1, &value));
    EXPECT_EQ(nullptr, value);
}

TEST_F(DbListTest, RemoveAndTrim) {
    link().str({"RPUSH", "r", "x", "y", "x", "z", "x"});
    // The cases build on each other, because r is not refilled: the last x goes first, then the
    // first x, then count 0 removes whichever x remain. Reordering them would change what is left.
    struct Case {
        size_t count;
        int from_tail;
        const char *sent;
        std::vector<std::string> left;
    } cases[] = {
        {1, 1, "\"-1\"", {"x", "y", "x", "z"}},
        {1, 0, "\"1\"", {"y", "x", "z"}},
        {0, 1, "\"0\"", {"y", "z"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sent);
        RedisMonitor monitor(server());
        ASSERT_EQ(0, zv_db_list_remove(ctx_, "r", c.count, c.from_tail, "x"));
        EXPECT_TRUE(saw(monitor.collect(), std::string("\"LREM\" \"r\" ") + c.sent));
        EXPECT_EQ(c.left, list("r"));
    }
    // Start is 1 from the head (b) and stop is 2 from the tail (d), so a and e are cut off.
    ASSERT_EQ(0, zv_db_list_trim(ctx_, "l", 1, 0, 2, 1));
    EXPECT_EQ((std::vector<std::string>{"b", "c", "d"}), list());
}

} // namespace
