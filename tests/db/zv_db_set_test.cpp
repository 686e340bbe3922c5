// Tests of the set family.
#include "zv_db_set.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/redis_fixture.h"
#include "zv_db_reply.h"

namespace {

// Exercises the set calls of the client against the fixture's Redis server. Each test gets a fresh
// context from SetUp, changes sets through it, and usually checks the outcome over the fixture's
// own link with raw commands, so a fault in the client's reads cannot hide one in its writes. The
// key "tbl:none:{set}" is read the same way to see which keys a call registered.
std::set<std::string> members_of(char **values, size_t n) {
    std::set<std::string> out;
    // A null entry becomes a visible text, since building a std::string from a null pointer is
    // undefined.
    for (size_t i = 0; i < n; ++i)
        out.insert(values[i] ? values[i] : "(null)");
    return out;
}

class DbSetTest : public zvtest::RedisTest {
protected:
    void SetUp() override {
        RedisTest::SetUp();
        ctx_ = open();
        // A fatal failure in SetUp makes gtest skip the test body, so the tests use ctx_
        // unchecked.
        ASSERT_NE(nullptr, ctx_);
    }
    // A missing key reads as an empty set, which Removes relies on for the registration key.
    std::set<std::string> smembers(const char *key) {
        auto v = link().list({"SMEMBERS", key});
        return std::set<std::string>(v.begin(), v.end());
    }
    zv_db_ctx_t *ctx_ = nullptr;
};

// The single add registers its key; the multi-member add does not.
TEST_F(DbSetTest, AddsAndRegistration) {
    ASSERT_EQ(0, zv_db_set_add(ctx_, "one", "a"));
    const char *two[] = {"b", "c"};
    ASSERT_EQ(0, zv_db_set_amadd(ctx_, "many", two, 2));
    ASSERT_EQ(0, zv_db_set_madd(ctx_, "many", 1, "d"));
    const char bin[] = {'e', '\0', 'f'};
    // The explicit size carries the NUL inside the member: three bytes are stored, where a C
    // string would end after "e".
    ASSERT_EQ(0, zv_db_set_xadd(ctx_, "one", bin, sizeof(bin)));
    EXPECT_EQ(std::set<std::string>{"one"}, smembers("tbl:none:{set}"));
    EXPECT_EQ((std::set<std::string>{"b", "c", "d"}), smembers("many"));

    char **values = nullptr;
    uint64_t *sizes = nullptr;
    size_t n = 0;
    ASSERT_EQ(0, zv_db_set_xget(ctx_, "one", &values, &sizes, &n));
    ASSERT_EQ(2u, n);
    std::set<std::string> got;
    for (size_t i = 0; i < n; ++i)
        got.insert(std::string(values[i], sizes[i]));
    EXPECT_EQ((std::set<std::string>{"a", std::string(bin, 3)}), got);
    zv_db_free_values(&values, n);
    zv_db_free_sizes(&sizes);

    // Starts at neither answer, so a call that leaves it unwritten fails the check.
    int exists = -1;
    EXPECT_EQ(0, zv_db_set_exists(ctx_, "many", "c", &exists));
    EXPECT_EQ(1, exists);
    EXPECT_EQ(0, zv_db_set_exists(ctx_, "many", "z", &exists));
    EXPECT_EQ(0, exists);
    uint64_t size = 0;
    EXPECT_EQ(0, zv_db_set_size(ctx_, "many", &size));
    EXPECT_EQ(3u, size);
    link().str({"SET", "str", "x"});
    // The key holds a string, and the server's wrong-type error comes back as EINVAL.
    EXPECT_EQ(EINVAL, zv_db_set_size(ctx_, "str", &size));
    EXPECT_EQ(EINVAL, zv_db_set_madd(ctx_, "many", 0));
}

TEST_F(DbSetTest, Removes) {
    link().str({"SADD", "s", "a", "b", "c", "d", "e"});
    ASSERT_EQ(0, zv_db_set_remove(ctx_, "s", "a"));
    ASSERT_EQ(0, zv_db_set_xremove(ctx_, "s", "b", 1));
    // "zz" is not a member: removing an absent one still returns 0.
    ASSERT_EQ(0, zv_db_set_mremove(ctx_, "s", 2, "c", "zz"));
    const char *rest[] = {"d"};
    ASSERT_EQ(0, zv_db_set_amremove(ctx_, "s", rest, 1));
    EXPECT_EQ(std::set<std::string>{"e"}, smembers("s"));
    EXPECT_TRUE(smembers("tbl:none:{set}").empty());
}

TEST_F(DbSetTest, StoresRegisterTheDestination) {
    link().str({"SADD", "x", "1", "2", "3"});
    link().str({"SADD", "y", "2", "3", "4"});
    uint64_t size = 0;
    // {1,2,3} and {2,3,4} unite to four members and share two, 2 and 3.
    ASSERT_EQ(0, zv_db_set_unionstore(ctx_, "u", &size, 2, "x", "y"));
    EXPECT_EQ(4u, size);
    const char *keys[] = {"x", "y"};
    ASSERT_EQ(0, zv_db_set_ainterstore(ctx_, "i", keys, 2, &size));
    EXPECT_EQ(2u, size);
    EXPECT_EQ((std::set<std::string>{"2", "3"}), smembers("i"));
    // The sources x and y were written over the raw link, so only the destinations appear.
    EXPECT_EQ((std::set<std::string>{"i", "u"}), smembers("tbl:none:{set}"));
    EXPECT_EQ(EINVAL, zv_db_set_aunionstore(ctx_, "u", keys, 0, &size));
}

TEST_F(DbSetTest, ScanWalksEveryMember) {
    std::set<std::string> expected;
    std::vector<std::string> cmd = {"SADD", "big"};
    for (int i = 0; i < 500; ++i) {
        cmd.push_back("m" + std::to_string(i));
        expected.insert(cmd.back());
    }
    link().cmd(cmd);
    std::set<std::string> seen;
    uint64_t cursor = 0;
    int steps = 0;
    do {
        char **values = nullptr;
        size_t n = 0;
        ASSERT_EQ(0, zv_db_set_scan(ctx_, &cursor, "big", nullptr, 0, &values, &n));
        auto batch = members_of(values, n);
        // A Redis scan may return a member twice; merging into a set absorbs repeats.
        seen.insert(batch.begin(), batch.end());
        zv_db_free_values(&values, n);
        // Ends the test if the cursor never returns to 0.
        ASSERT_LT(++steps, 100000);
    } while (cursor != 0);
    EXPECT_EQ(expected, seen);
}

} // namespace
