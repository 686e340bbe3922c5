// Tests of returned values: absent-value helpers and the conversions of
// server replies (decoded from protocol text by the client library's own
// reader) into plain values.
#include "zv_db_reply.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include "zv_db_internal.h"

namespace {

using namespace std::string_literals;

// Decodes one reply from protocol text.
zvdb::Reply decode(const std::string &wire) {
    redisReader *reader = redisReaderCreate();
    zvdb::bound_reader(reader);
    redisReaderFeed(reader, wire.data(), wire.size());
    void *reply = nullptr;
    EXPECT_EQ(REDIS_OK, redisReaderGetReply(reader, &reply));
    redisReaderFree(reader);
    EXPECT_NE(nullptr, reply) << "incomplete: " << wire;
    return zvdb::Reply(static_cast<redisReply *>(reply));
}

std::vector<std::string> texts(char **values, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(values[i] ? values[i] : "(null)");
    return out;
}

TEST(DbReplyTest, NullHelpers) {
    EXPECT_STREQ("(NULL)", zv_db_null_proof(nullptr));
    EXPECT_STREQ("x", zv_db_null_proof("x"));
    EXPECT_TRUE(zv_db_is_null(nullptr));
    EXPECT_TRUE(zv_db_is_null("(NULL)"));
    EXPECT_FALSE(zv_db_is_null("(null)"));
    EXPECT_FALSE(zv_db_is_null(""));

    char a[] = "a", b[] = "b";
    char *all[] = {a, b}, *some[] = {nullptr, b}, *none[] = {nullptr, nullptr};
    struct Case {
        char **values;
        size_t count;
        int every, soft;
    } cases[] = {
        {all, 2, 1, 1}, {some, 2, 0, 1}, {none, 2, 0, 0}, {nullptr, 0, 1, 1}, {nullptr, 2, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.every, zv_db_check_values(c.values, c.count));
        EXPECT_EQ(c.soft, zv_db_check_values_soft(c.values, c.count));
    }
    EXPECT_EQ(1, zv_db_check_value("x"));
    EXPECT_EQ(0, zv_db_check_value(nullptr));
    uint64_t size = 0;
    double score = 0;
    EXPECT_EQ(1, zv_db_check_sizes(&size));
    EXPECT_EQ(0, zv_db_check_scores(nullptr));
    EXPECT_EQ(1, zv_db_check_scores(&score));
}

TEST(DbReplyTest, FreeHelpersClearPointers) {
    char *one = strdup("x");
    zv_db_free_value(&one);
    EXPECT_EQ(nullptr, one);
    char **many = static_cast<char **>(calloc(3, sizeof(char *)));
    many[0] = strdup("a");
    many[2] = strdup("c");
    zv_db_free_values(&many, 3);
    EXPECT_EQ(nullptr, many);
    uint64_t *sizes = static_cast<uint64_t *>(malloc(8));
    zv_db_free_sizes(&sizes);
    EXPECT_EQ(nullptr, sizes);
    double *scores = static_cast<double *>(malloc(8));
    zv_db_free_scores(&scores);
    EXPECT_EQ(nullptr, scores);
    zv_db_free_value(nullptr);
    zv_db_free_values(nullptr, 3);
}

TEST(DbReplyTest, ValueLists) {
    struct Case {
        const char *name;
        std::string wire;
        int rc;
        std::vector<std::string> values;
        std::vector<uint64_t> sizes;
    } cases[] = {
        {"strings", "*2\r\n$1\r\na\r\n$3\r\nb\0c\r\n"s, 0, {"a", "b"}, {1, 3}},
        {"status, integer, nil",
         "*3\r\n+OK\r\n:-42\r\n$-1\r\n",
         0,
         {"OK", "-42", "(null)"},
         {2, 3, 0}},
        {"empty", "*0\r\n", 0, {}, {}},
        {"not an array", "$1\r\na\r\n", EINVAL, {}, {}},
        {"nested array", "*2\r\n$1\r\na\r\n*1\r\n$1\r\nb\r\n", EUNIMPL, {}, {}},
        {"error element", "*2\r\n$1\r\na\r\n-ERR x\r\n", EUNIMPL, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zvdb::Reply r = decode(c.wire);
        char **values = reinterpret_cast<char **>(0x1);
        uint64_t *sizes = nullptr;
        size_t n = 99;
        ASSERT_EQ(c.rc, zvdb::to_value_list(r.get(), &values, &sizes, &n));
        if (c.rc != 0) {
            EXPECT_EQ(reinterpret_cast<char **>(0x1), values) << "no output on failure";
            EXPECT_EQ(99u, n);
            continue;
        }
        EXPECT_EQ(c.values, texts(values, n));
        EXPECT_EQ(c.sizes, std::vector<uint64_t>(sizes, sizes + n));
        zv_db_free_values(&values, n);
        zv_db_free_sizes(&sizes);
    }
}

TEST(DbReplyTest, PairsAndScores) {
    zvdb::Reply r = decode("*4\r\n$1\r\nf\r\n$2\r\nv1\r\n$1\r\ng\r\n$-1\r\n");
    char **fields = nullptr, **values = nullptr;
    uint64_t *sizes = nullptr;
    size_t n = 0;
    ASSERT_EQ(0, zvdb::to_field_values(r.get(), &fields, &values, &sizes, &n));
    EXPECT_EQ((std::vector<std::string>{"f", "g"}), texts(fields, n));
    EXPECT_EQ((std::vector<std::string>{"v1", "(null)"}), texts(values, n));
    EXPECT_EQ(2u, sizes[0]);
    zv_db_free_values(&fields, n);
    zv_db_free_values(&values, n);
    zv_db_free_sizes(&sizes);

    zvdb::Reply odd = decode("*3\r\n$1\r\nf\r\n$1\r\nv\r\n$1\r\ng\r\n");
    EXPECT_EQ(EINVAL, zvdb::to_field_values(odd.get(), &fields, &values, nullptr, &n));

    zvdb::Reply scored = decode("*4\r\n$1\r\na\r\n$4\r\n1.25\r\n$1\r\nb\r\n$4\r\n-inf\r\n");
    double *scores = nullptr;
    ASSERT_EQ(0, zvdb::to_member_scores(scored.get(), &fields, &scores, &n));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), texts(fields, n));
    EXPECT_EQ(1.25, scores[0]);
    EXPECT_TRUE(std::isinf(scores[1]) && scores[1] < 0);
    zv_db_free_values(&fields, n);
    zv_db_free_scores(&scores);
    EXPECT_EQ(EINVAL, zvdb::to_member_scores(odd.get(), &fields, &scores, &n));
}

TEST(DbReplyTest, ScanCursor) {
    struct Case {
        std::string wire;
        int rc;
        uint64_t cursor;
    } cases[] = {
        {"*2\r\n$2\r\n17\r\n*0\r\n", 0, 17},     {"*2\r\n$1\r\n0\r\n*0\r\n", 0, 0},
        {"*2\r\n$2\r\nx1\r\n*0\r\n", EINVAL, 5}, {"*1\r\n$1\r\n0\r\n", EINVAL, 5},
        {"*2\r\n:3\r\n*0\r\n", EINVAL, 5},
    };
    for (const auto &c : cases) {
        zvdb::Reply r = decode(c.wire);
        uint64_t cursor = 5;
        EXPECT_EQ(c.rc, zvdb::scan_cursor(r.get(), &cursor)) << c.wire;
        EXPECT_EQ(c.cursor, cursor);
    }
}

TEST(DbReplyTest, RangeAndBoundTexts) {
    EXPECT_STREQ("-1", zvdb::index_text(1, 1).c_str());
    EXPECT_STREQ("0", zvdb::index_text(0, 1).c_str());
    EXPECT_STREQ("7", zvdb::index_text(7, 0).c_str());
    EXPECT_STREQ("-inf", zvdb::bound_text(2, 3, true).c_str());
    EXPECT_STREQ("+inf", zvdb::bound_text(2, 3, false).c_str());
    EXPECT_STREQ("(5.000000", zvdb::bound_text(1, 5, false).c_str());
    EXPECT_STREQ("2.500000", zvdb::bound_text(0, 2.5, true).c_str());
    EXPECT_STREQ("2.500000", zvdb::bound_text(9, 2.5, true).c_str()) << "unknown option: value";
}

} // namespace

namespace {

// What the bounded reader made of the last of |wires| (each fed and read in turn on one
// reader): a whole reply, a reply it waits to read the rest of, or a refusal.
enum class Read { kWhole, kWaiting, kRefused };

void PrintTo(Read r, std::ostream *os) {
    *os << (r == Read::kWhole ? "whole" : r == Read::kWaiting ? "waiting" : "refused");
}

Read read_replies(const std::vector<std::string> &wires) {
    redisReader *reader = redisReaderCreate();
    zvdb::bound_reader(reader);
    Read last = Read::kWaiting;
    for (const std::string &wire : wires) {
        redisReaderFeed(reader, wire.data(), wire.size());
        void *reply = nullptr;
        if (redisReaderGetReply(reader, &reply) != REDIS_OK) {
            EXPECT_EQ(REDIS_ERR_OOM, reader->err) << reader->errstr;
            last = Read::kRefused;
            break;
        }
        last = reply != nullptr ? Read::kWhole : Read::kWaiting;
        if (reply != nullptr)
            freeReplyObject(reply);
        // As the client judges what waits before each read of its link.
        if (!zvdb::pending_within_bound(reader)) {
            EXPECT_EQ(REDIS_ERR_OOM, reader->err) << reader->errstr;
            EXPECT_EQ(nullptr, reader->reply);
            last = Read::kRefused;
            break;
        }
    }
    redisReaderFree(reader);
    return last;
}

std::string repeat(const std::string &s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

std::string header(long long elements) {
    return "*" + std::to_string(elements) + "\r\n";
}

} // namespace

// The client library reserves each array's table when its header arrives, and gives every
// element a record of its own. The bound holds for what the reply as a whole holds: nested
// headers add up, however they are nested, and so do the records of arrays and elements and the
// elements' texts; arrays nest at most four deep. The replies this client reads still pass.
TEST(DbReplyTest, ArrayBoundsHoldForTheWholeReply) {
    const long long max = zvdb::kMaxReplyElements;
    // Arrays that take the byte bound beyond one full table.
    const size_t over_bytes =
        (zvdb::kMaxReplyBytes - max * sizeof(redisReply *)) / sizeof(redisReply);
    // A mebibyte besides a full table is 16,384 records of 64 bytes: the elements below go past
    // it by their records (a few bytes each on the wire), or by one text's bytes.
    const size_t past_records = 20000;
    std::string keys = header(200000); // a listing of 200,000 keys of 40 bytes: 27 MB held
    for (int i = 0; i < 200000; ++i)
        keys += "$40\r\n" + std::string(40, 'k') + "\r\n";
    struct Case {
        const char *name;
        std::vector<std::string> wires;
        Read want;
    } const cases[] = {
        {"eight nested headers at the bound (88 bytes)", {repeat(header(max), 8)}, Read::kRefused},
        {"two levels one beyond the bound in all", {header(2) + header(max - 1)}, Read::kRefused},
        // Also: the reply before it counts for nothing.
        {"two levels at the bound in all, after another reply",
         {"*1\r\n*0\r\n", header(2) + header(max - 2)},
         Read::kWaiting},
        {"a full table and a mebibyte of arrays besides",
         {header(max) + repeat(header(0), over_bytes)},
         Read::kRefused},
        {"five deep", {repeat(header(1), 5)}, Read::kRefused},
        {"four deep", {repeat(header(1), 4) + ":7\r\n"}, Read::kWhole},
        {"a scan reply", {"*2\r\n$1\r\n0\r\n*2\r\n$1\r\na\r\n$1\r\nb\r\n"}, Read::kWhole},
        {"a full table and integers past the bound",
         {header(max) + repeat(":1\r\n", past_records)},
         Read::kRefused},
        {"a full table and nils past the bound",
         {header(max) + repeat("$-1\r\n", past_records)},
         Read::kRefused},
        {"a full table and empty texts past the bound",
         {header(max) + repeat("$0\r\n\r\n", past_records)},
         Read::kRefused},
        {"a full table and a text of a mebibyte",
         {header(max) + "$1048576\r\n" + std::string(1 << 20, 't') + "\r\n"},
         Read::kRefused},
        {"the same elements without the full table",
         {header(4) + ":1\r\n$-1\r\n$0\r\n\r\n" + "$1048576\r\n" + std::string(1 << 20, 't') +
          "\r\n"},
         Read::kWhole},
        {"200,000 keys", {keys}, Read::kWhole},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.want, read_replies(c.wires));
    }
}

// The client library makes a text only once every byte its header announces has arrived, and
// buffers them meanwhile: the length is judged when the header arrives, with what the reply
// holds already, at the top level as inside arrays. A line that has not ended yet counts with
// what arrived of it. Texts up to what the bound holds still wait for their bytes.
TEST(DbReplyTest, TextsAreJudgedWhenTheirHeaderArrives) {
    const long long max = zvdb::kMaxReplyElements;
    struct Case {
        const char *name;
        std::vector<std::string> wires; // as they arrive
        Read want;
    } const cases[] = {
        {"two gigabytes announced alone", {"$2000000000\r\n"}, Read::kRefused},
        {"two gigabytes announced in an array",
         {"*3\r\n$1\r\na\r\n:1\r\n$2000000000\r\n"},
         Read::kRefused},
        {"two gigabytes announced nested", {"*1\r\n*2\r\n$-1\r\n$2000000000\r\n"}, Read::kRefused},
        {"a header that arrives in pieces", {"$20000", "00000\r", "\n"}, Read::kRefused},
        // A reply of one value holds its record and the text's copy, terminated.
        {"the longest text a reply can hold alone",
         {"$135266223\r\n", std::string(4096, 't')},
         Read::kWaiting},
        {"one byte longer", {"$135266224\r\n"}, Read::kRefused},
        // A full table holds all but 1,048,496 bytes of the bound.
        {"a text beside a full table that the rest holds",
         {header(max) + "$1000000\r\n"},
         Read::kWaiting},
        {"a text beside a full table past the rest",
         {header(max) + "$1048576\r\n"},
         Read::kRefused},
        {"a line not ended beside a full table, past the rest",
         {header(max) + "+" + std::string(1 << 20, 'l')},
         Read::kRefused},
        {"texts that arrive in pieces",
         {"*2\r\n$5\r\nab", "c", "de\r\n$", "3\r", "\nxyz\r\n"},
         Read::kWhole},
        {"a text of a mebibyte alone",
         {"$1048576\r\n", std::string(1 << 20, 't') + "\r\n"},
         Read::kWhole},
        {"a negative length is a nil", {"$-1\r\n"}, Read::kWhole},
        {"a status line", {"+O", "K\r\n"}, Read::kWhole},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.want, read_replies(c.wires));
    }
}
