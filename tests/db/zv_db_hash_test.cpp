// Tests of the hash family.
#include "zv_db_hash.h"

#include <errno.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/redis_fixture.h"
#include "zv_db_reply.h"

namespace {

// Checks the hash calls by writing through either the library or link() and comparing what the
// other side sees. Results come back as C arrays with a count; texts() and pairs() copy them into
// containers, after which the test frees the arrays through the library's own functions. texts()
// keeps positions and shows a null entry as "(null)", while pairs() drops the order, which a Redis
// hash does not promise. The set tbl:none:{set} is read as well, because it records which keys the
// library registered.
std::vector<std::string> texts(char **values, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(values[i] ? values[i] : "(null)");
    return out;
}

// Unlike texts(), this needs non-null entries, since a std::string cannot be built from a null
// pointer. With n = 0 the arrays are not touched and may be null.
std::map<std::string, std::string> pairs(char **fields, char **values, size_t n) {
    std::map<std::string, std::string> out;
    for (size_t i = 0; i < n; ++i)
        out[fields[i]] = values[i];
    return out;
}

class DbHashTest : public zvtest::RedisTest {
protected:
    void SetUp() override {
        RedisTest::SetUp();
        ctx_ = open();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use ctx_
        // unchecked.
        ASSERT_NE(nullptr, ctx_);
    }
    zv_db_ctx_t *ctx_ = nullptr;
};

TEST_F(DbHashTest, SetAndGetFields) {
    ASSERT_EQ(0, zv_db_hash_set(ctx_, "h", "name", "alpha"));
    // The zero byte in the middle shows that the length is honoured: measured as a C string, the
    // value would end after "a".
    const char binary[] = {'a', '\0', 'b'};
    ASSERT_EQ(0, zv_db_hash_xset(ctx_, "h", "bin", binary, sizeof(binary)));
    // Two fields were written to one key, yet the registry holds the key once because it is a set.
    EXPECT_EQ(std::vector<std::string>{"h"}, link().list({"SMEMBERS", "tbl:none:{set}"}));

    char *value = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(0, zv_db_hash_get(ctx_, "h", "name", &value));
    EXPECT_STREQ("alpha", value);
    zv_db_free_value(&value);
    ASSERT_EQ(0, zv_db_hash_xget(ctx_, "h", "bin", &value, &size));
    // Must stop the test on a mismatch, as memcmp below reads three bytes.
    ASSERT_EQ(3u, size);
    EXPECT_EQ(0, memcmp(binary, value, 3));
    zv_db_free_value(&value);
    ASSERT_EQ(0, zv_db_hash_xget(ctx_, "h", "missing", &value, &size));
    EXPECT_EQ(nullptr, value);
    // The size still held 3 from the previous read, so 0 proves that a missing field resets it.
    EXPECT_EQ(0u, size);

    int exists = -1;
    EXPECT_EQ(0, zv_db_hash_exists(ctx_, "h", "name", &exists));
    EXPECT_EQ(1, exists);
    EXPECT_EQ(0, zv_db_hash_exists(ctx_, "h", "nope", &exists));
    EXPECT_EQ(0, exists);
    uint64_t n = 0;
    EXPECT_EQ(0, zv_db_hash_size(ctx_, "h", &n));
    EXPECT_EQ(2u, n);

    link().str({"SET", "str", "x"});
    EXPECT_EQ(EINVAL, zv_db_hash_get(ctx_, "str", "f", &value)) << "wrong type";
    EXPECT_EQ(EINVAL, zv_db_hash_set(ctx_, "h", nullptr, "x"));
}

TEST_F(DbHashTest, MultiFieldForms) {
    // The count is the number of field and value pairs, not of arguments: 2 stands for four
    // strings.
    ASSERT_EQ(0, zv_db_hash_mset(ctx_, "h", 2, "a", "1", "b", "2"));
    const char *fields[] = {"c", "d"}, *values[] = {"3", "4"};
    ASSERT_EQ(0, zv_db_hash_amset(ctx_, "h", fields, values, 2));

    char **got = nullptr;
    size_t n = 0;
    // A missing field keeps its slot as a null entry, so n is 3 and results line up with the
    // requested names.
    ASSERT_EQ(0, zv_db_hash_mget(ctx_, "h", &got, &n, 3, "a", "zz", "d"));
    EXPECT_EQ((std::vector<std::string>{"1", "(null)", "4"}), texts(got, n));
    zv_db_free_values(&got, n);

    char **fs = nullptr, **vs = nullptr;
    uint64_t *sizes = nullptr;
    ASSERT_EQ(0, zv_db_hash_xget_all(ctx_, "h", &fs, &vs, &sizes, &n));
    EXPECT_EQ((std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}),
              pairs(fs, vs, n));
    for (size_t i = 0; i < n; ++i)
        EXPECT_EQ(1u, sizes[i]);
    zv_db_free_values(&fs, n);
    zv_db_free_values(&vs, n);
    zv_db_free_sizes(&sizes);

    ASSERT_EQ(0, zv_db_hash_get_all_fields(ctx_, "h", &got, &n));
    EXPECT_EQ(4u, n);
    zv_db_free_values(&got, n);
    ASSERT_EQ(0, zv_db_hash_get_all_values(ctx_, "h", &got, &n));
    EXPECT_EQ(4u, n);
    zv_db_free_values(&got, n);

    // Deleting fields registers the key although it writes nothing new.
    link().str({"DEL", "tbl:none:{set}"});
    ASSERT_EQ(0, zv_db_hash_mdelete(ctx_, "h", 2, "a", "b"));
    EXPECT_EQ(std::vector<std::string>{"h"}, link().list({"SMEMBERS", "tbl:none:{set}"}));
    link().str({"DEL", "tbl:none:{set}"});
    ASSERT_EQ(0, zv_db_hash_delete(ctx_, "h", "c"));
    // The registry was emptied just before, so the single-field delete, unlike mdelete above, did
    // not register the key.
    EXPECT_TRUE(link().list({"SMEMBERS", "tbl:none:{set}"}).empty());
    EXPECT_EQ((std::vector<std::string>{"d"}), link().list({"HKEYS", "h"}));

    ASSERT_EQ(0, zv_db_hash_get_all(ctx_, "missing", &fs, &vs, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(nullptr, fs);
    EXPECT_EQ(EINVAL, zv_db_hash_mset(ctx_, "h", 0));
    EXPECT_EQ(EINVAL, zv_db_hash_mget(ctx_, "h", &got, &n, 0));
    EXPECT_EQ(EINVAL, zv_db_hash_amdelete(ctx_, "h", fields, 0));
}

TEST_F(DbHashTest, Increment) {
    int64_t number = 0;
    ASSERT_EQ(0, zv_db_hash_incr(ctx_, "h", "n", 5, &number));
    EXPECT_EQ(5, number);
    // A missing field counts as 0, giving 0 + 5 = 5 and then 5 - 7 = -2.
    ASSERT_EQ(0, zv_db_hash_incr(ctx_, "h", "n", -7, &number));
    EXPECT_EQ(-2, number);
    link().str({"HSET", "h", "word", "abc"});
    EXPECT_EQ(EINVAL, zv_db_hash_incr(ctx_, "h", "word", 1, &number));
}

TEST_F(DbHashTest, ScanWalksEveryField) {
    std::map<std::string, std::string> expected;
    for (int i = 0; i < 300; ++i) {
        const std::string f = "f" + std::to_string(i), v = "v" + std::to_string(i);
        link().str({"HSET", "big", f, v});
        expected[f] = v;
    }
    // HSCAN may return a field more than once, and the map absorbs repeats.
    std::map<std::string, std::string> seen;
    uint64_t cursor = 0;
    int steps = 0;
    do {
        char **fs = nullptr, **vs = nullptr;
        size_t n = 0;
        ASSERT_EQ(0, zv_db_hash_scan(ctx_, &cursor, "big", nullptr, 20, &fs, &vs, &n));
        for (const auto &p : pairs(fs, vs, n))
            seen.insert(p);
        zv_db_free_values(&fs, n);
        zv_db_free_values(&vs, n);
        // Bounds the loop in case the cursor never returns to 0.
        ASSERT_LT(++steps, 10000);
    } while (cursor != 0);
    EXPECT_EQ(expected, seen);

    // A pattern narrows what comes back.
    seen.clear();
    cursor = 0;
    do {
        char **fs = nullptr, **vs = nullptr;
        size_t n = 0;
        ASSERT_EQ(0, zv_db_hash_scan(ctx_, &cursor, "big", "f1?", 0, &fs, &vs, &n));
        for (const auto &p : pairs(fs, vs, n))
            seen.insert(p);
        zv_db_free_values(&fs, n);
        zv_db_free_values(&vs, n);
    } while (cursor != 0);
    // The ? stands for exactly one character, so f10 to f19 match but f1 and f100 do not.
    EXPECT_EQ(10u, seen.size());
}

} // namespace
