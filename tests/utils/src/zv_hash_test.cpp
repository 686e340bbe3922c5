/*
 * Checks the chained hash table behind zv_hash.h from the bottom up: the prime search that sizes
 * the bucket array, then the hash, compare and copy callbacks, then tables and sets built from
 * those callbacks. A table gets its callbacks at creation and owns what the copy callbacks return,
 * so many tests compare pointers to see whose copy they hold. Some tests look straight into the
 * bucket array, where an entry sits at its hash modulo the capacity. The last test replays random
 * changes against a std::map.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zv_hash.h"

namespace {

// --- prime search and hashing ----------------------------------------------

bool is_prime(uint64_t n) {
    // The loop below would let 0 and 1 through, because 2 * 2 already exceeds them.
    if (n < 2)
        return false;
    // Stopping at the square root is enough, since a composite n has a divisor d with d * d <= n.
    // The 64-bit d keeps d * d from overflowing for 32-bit inputs.
    for (uint64_t d = 2; d * d <= n; d++)
        if (n % d == 0)
            return false;
    return true;
}

TEST(ZvNextPrime, KnownValues) {
    // The answer is the smallest prime not below n, so 211 maps to itself and 212 moves on to 223.
    // Zero comes back for n = 0 and also when no prime fits in 32 bits: 4294967291 is the largest
    // that does, so 4294967292 already gives 0.
    const struct {
        uint32_t n;
        uint32_t want;
    } cases[] = {
        {0, 0},
        {1, 2},
        {2, 2},
        {3, 3},
        {4, 5},
        {9, 11},
        {52, 53},
        {53, 53},
        {210, 211},
        {211, 211},
        {212, 223},
        {1000000, 1000003},
        {65536, 65537},
        {2147483648U, 2147483659U},
        {4294967000U, 4294967029U},
        {4294967291U, 4294967291U},
        {4294967292U, 0},
        {UINT32_MAX, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(zv_next_prime(c.n), c.want) << "n=" << c.n;
}

TEST(ZvNextPrime, MatchesBruteForceAcrossTheWheel) {
    // Several turns of the 210-wheel above the lookup table, where a wrong
    // wheel gap would skip a prime or accept a composite.
    uint64_t expect = 5003;
    // Walking down lets one variable hold the answer: each prime n becomes the smallest prime not
    // below itself and the values under it. So 5002 to 5000 still expect 5003, and 4999, a prime,
    // takes over from there.
    for (uint32_t n = 5003; n >= 2; n--) {
        if (is_prime(n))
            expect = n;
        ASSERT_EQ(zv_next_prime(n), expect) << "n=" << n;
    }
}

TEST(ZvFnvHash, MatchesReferenceVectors) {
    const unsigned char ff = 0xFF; // enters as 255, not as a sign-extended char
    // With no bytes to mix in, the result is the FNV-1a start value.
    EXPECT_EQ(zv_fnv_hash("", 0), 0xcbf29ce484222325ULL);
    EXPECT_EQ(zv_fnv_hash("a", 1), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(zv_fnv_hash("foobar", 6), 0x85944171f73967e8ULL);
    EXPECT_EQ(zv_fnv_hash(&ff, 1), 0xaf64724c8602eb6eULL);
    // The string hash leaves out the terminator, so it equals the hash of the six letters alone.
    EXPECT_EQ(zv_str_hash("foobar"), 0x85944171f73967e8ULL);
    // Plain char may be signed, yet this byte must hash like the unsigned 255 above.
    const char high[] = "\xff";
    EXPECT_EQ(zv_str_hash(high), 0xaf64724c8602eb6eULL);
}

TEST(ZvFnvHash, FixedSizeHashesCoverTheirWidthOnly) {
    int32_t one = 1;
    EXPECT_EQ(zv_int_hash(&one), 0xad2aca7747985764ULL);
    EXPECT_EQ(zv_int_hash(&one), zv_int32_hash(&one));
    // The bool hash reads a whole int, so its argument must point to an int and not to a one-byte
    // bool.
    EXPECT_EQ(zv_bool_hash(&one), zv_int_hash(&one));
    // -1 is 0xFF in each of its bytes, so this expected value does not depend on byte order.
    int64_t minus1 = -1;
    EXPECT_EQ(zv_int64_hash(&minus1), 0x8cf51a8bfca3883dULL);
    // 1 and 2^32 + 1 share their low 4 bytes; an 8-byte hash tells them apart.
    int64_t a = 1, b = 4294967297LL;
    EXPECT_NE(zv_int64_hash(&a), zv_int64_hash(&b));
    int16_t s = 0x0102;
    EXPECT_EQ(zv_short_hash(&s), zv_fnv_hash(&s, 2));
    // A single 0xFF byte again, hence the same constant as for ff in the test above.
    int8_t c = -1;
    EXPECT_EQ(zv_char_hash(&c), 0xaf64724c8602eb6eULL);
}

TEST(ZvHashCallbacks, CompareIsEqualityOverTheWholeWidth) {
    // big is 2^32 + 1, so a compare limited to the low 4 bytes would call it equal to 1.
    int64_t one = 1, big = 4294967297LL;
    EXPECT_NE(zv_int64_cmp(&one, &big), 0);
    EXPECT_NE(zv_long_cmp(&one, &big), 0);
    EXPECT_NE(zv_uint64_cmp(&one, &big), 0);
    EXPECT_EQ(zv_int64_cmp(&big, &big), 0);
    // x and y are separate objects: equal contents must give 0 whatever their addresses.
    int32_t x = -5, y = -5, z = 7;
    EXPECT_EQ(zv_int_cmp(&x, &y), 0);
    EXPECT_LT(zv_int_cmp(&x, &z), 0);
    EXPECT_GT(zv_uint_cmp(&x, &z), 0); // unsigned view: 0xfffffffb > 7
    // Signed, -1 sorts below 1; read as an unsigned byte it is 255 and sorts above.
    int8_t m1 = -1, p1 = 1;
    EXPECT_LT(zv_char_cmp(&m1, &p1), 0);
    EXPECT_GT(zv_uint8_cmp(&m1, &p1), 0);
    int16_t h1 = 300, h2 = 300;
    EXPECT_EQ(zv_short_cmp(&h1, &h2), 0);
    EXPECT_EQ(zv_str_cmp("abc", "abc"), 0);
    EXPECT_NE(zv_str_cmp("abc", "abd"), 0);
}

TEST(ZvHashCallbacks, DuplicatesAreIndependentCopies) {
    char text[] = "value";
    // The copies come back as memory that free() releases, which is why the tables below can pair
    // these callbacks with free.
    char *copy = static_cast<char *>(zv_str_dup(text));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, "value");
    free(copy);

    // The value needs more than 32 bits, so a copy of only 4 bytes would lose its high half.
    int64_t v = 4294967297LL;
    auto *c64 = static_cast<int64_t *>(zv_int64_dup(&v));
    ASSERT_NE(c64, nullptr);
    EXPECT_EQ(*c64, v);
    free(c64);

    int32_t i = -7;
    auto *c32 = static_cast<int32_t *>(zv_int_dup(&i));
    ASSERT_NE(c32, nullptr);
    EXPECT_EQ(*c32, -7);
    free(c32);

    // A null string copies to null instead of crashing, which lets a table store a key without a
    // value.
    EXPECT_EQ(zv_str_dup(nullptr), nullptr);
    // This pair suits tables that keep the caller's own pointers. text is a local array, so really
    // freeing it would be invalid.
    EXPECT_EQ(zv_dup_nop(text), text);
    zv_free_nop(text); // must not touch it
    EXPECT_STREQ(text, "value");
}

// --- tables ------------------------------------------------------------------

// A string table (copies of keys and values) sized for 10 entries.
class StrTable : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(zv_hash_table_create(&t, 10, zv_str_hash, zv_str_cmp, zv_str_dup, zv_str_dup,
                                       free, free),
                  0);
    }
    void TearDown() override { zv_hash_table_free(t); }

    static std::string key(int i) { return "key-" + std::to_string(i); }
    // Adds keys from to from + n - 1, each with the value "v" plus its number. The keys must be
    // new to the table, since inserting a present key reports 0. A failed ASSERT leaves only this
    // helper; the calling test runs on.
    void fill(int n, int from = 0) {
        for (int i = from; i < from + n; i++) {
            std::string v = "v" + std::to_string(i);
            ASSERT_EQ(zv_hash_table_insert(t, key(i).c_str(), v.c_str()).inserted, 1);
        }
    }
    // Hands out the table's own stored value, not a copy, so it must not be freed here or used
    // once its entry is replaced or erased. An absent key gives null.
    const char *find(const std::string &k) {
        return static_cast<const char *>(zv_hash_table_find(t, k.c_str()));
    }

    // Starts null because TearDown runs even when SetUp fails, and freeing a null table is
    // ignored.
    zv_hash_table_t *t = nullptr;
};

TEST(ZvHashTable, CreateSizesBucketsAndRejectsBadArguments) {
    // The bucket count is the first prime not below the requested size, with 2 as the floor: 10
    // gives 11, 16 gives 17 and 53 stays 53.
    const struct {
        uint64_t size;
        uint64_t buckets;
    } cases[] = {{0, 2}, {1, 2}, {2, 2}, {10, 11}, {16, 17}, {53, 53}};
    for (const auto &c : cases) {
        zv_hash_table_t *t = zv_hash_table_alloc(c.size, zv_str_hash, zv_str_cmp, zv_str_dup,
                                                 zv_str_dup, free, free);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(zv_hash_table_capacity(t), c.buckets) << "size=" << c.size;
        EXPECT_TRUE(zv_hash_table_empty(t));
        zv_hash_table_free(t);
    }

    // A junk non-null value is planted so that the check at the end can show that a failed create
    // stored null over it. It must not be dereferenced.
    zv_hash_table_t *t = reinterpret_cast<zv_hash_table_t *>(0x1);
    EXPECT_EQ(zv_hash_table_create(&t, 10, nullptr, zv_str_cmp, nullptr, nullptr, nullptr, nullptr),
              EINVAL);
    EXPECT_EQ(zv_hash_table_create(nullptr, 10, zv_str_hash, zv_str_cmp, nullptr, nullptr, nullptr,
                                   nullptr),
              EINVAL);
    // No prime bucket count in 32 bits for this size.
    EXPECT_EQ(zv_hash_table_create(&t, 4294967293ULL, zv_str_hash, zv_str_cmp, nullptr, nullptr,
                                   nullptr, nullptr),
              ENOMEM);
    EXPECT_EQ(t, nullptr);
    zv_hash_table_free(nullptr); // ignored
}

TEST_F(StrTable, GrowsWhenLoadPassesSevenTenths) {
    EXPECT_EQ(zv_hash_table_capacity(t), 11u);
    fill(7); // 7/11 = 0.64
    EXPECT_EQ(zv_hash_table_capacity(t), 11u);
    std::string v = "v7";
    ASSERT_EQ(zv_hash_table_insert(t, key(7).c_str(), v.c_str()).inserted, 1); // 8/11 > 0.7
    // 23 is the first prime from 22, twice the old 11. The load drops back to 8/23, about 0.35.
    EXPECT_EQ(zv_hash_table_capacity(t), 23u);
    EXPECT_EQ(zv_hash_table_size(t), 8u);
    // The index is the hash modulo the capacity, so growth can send an entry to another bucket.
    // Each one must still be found under the new capacity.
    for (int i = 0; i < 8; i++)
        EXPECT_STREQ(find(key(i)), ("v" + std::to_string(i)).c_str());
}

TEST_F(StrTable, StoredPointersSurviveGrowth) {
    // A value found before growth must still be the live stored value after
    // it: growth moves nodes, it does not copy and free them.
    fill(1);
    const char *before = find(key(0));
    void *stored_key = zv_hash_table_key_find(t, key(0).c_str());
    ASSERT_NE(before, nullptr);
    // Going from 1 to 201 entries takes the table from 11 buckets to more than 200.
    fill(200, 1);
    EXPECT_GT(zv_hash_table_capacity(t), 200u);
    // The address is what counts here, since a fresh copy with the same text would satisfy a
    // string compare.
    EXPECT_EQ(find(key(0)), before);
    EXPECT_EQ(zv_hash_table_key_find(t, key(0).c_str()), stored_key);
    EXPECT_STREQ(before, "v0");
}

TEST_F(StrTable, InsertKeepsAndSetReplaces) {
    zv_hash_pair_t r = zv_hash_table_insert(t, "k", "old");
    ASSERT_EQ(r.inserted, 1);
    ASSERT_NE(r.value, nullptr);
    void *old_stored = r.value;

    // A present key keeps its value: inserted is 0 and value points to the stored "old", so the
    // caller gets the existing entry without a second lookup.
    r = zv_hash_table_insert(t, "k", "new");
    EXPECT_EQ(r.inserted, 0);
    EXPECT_EQ(r.value, old_stored);
    EXPECT_STREQ(find("k"), "old");

    // Set reports inserted as 1 for a replacement as well as for a new key, so only the size tells
    // the two apart. old_stored must not be read after this call.
    r = zv_hash_table_set(t, "k", "new");
    EXPECT_EQ(r.inserted, 1);
    EXPECT_STREQ(static_cast<char *>(r.value), "new");
    EXPECT_STREQ(find("k"), "new");
    EXPECT_EQ(zv_hash_table_size(t), 1u);

    r = zv_hash_table_set(t, "other", "x"); // a new key through set
    EXPECT_EQ(r.inserted, 1);
    EXPECT_STREQ(find("other"), "x");
    EXPECT_EQ(zv_hash_table_size(t), 2u);
}

TEST_F(StrTable, EraseRemovesOneKeyAndFreesAnEmptiedBucket) {
    EXPECT_EQ(zv_hash_table_erase(t, "absent"), 0);
    ASSERT_EQ(zv_hash_table_insert(t, "only", "1").inserted, 1);
    // Repeats the table's own index formula. It holds only while the capacity stays the same, and
    // one entry in 11 buckets causes no growth.
    uint64_t idx = zv_str_hash("only") % zv_hash_table_capacity(t);
    ASSERT_NE(t->buckets[idx], nullptr);
    EXPECT_EQ(zv_hash_table_erase(t, "only"), 1);
    EXPECT_EQ(t->buckets[idx], nullptr);
    EXPECT_EQ(find("only"), nullptr);
    EXPECT_TRUE(zv_hash_table_empty(t));
    EXPECT_EQ(zv_hash_table_erase(t, "only"), 0);
}

TEST_F(StrTable, CursorAndIteratorsVisitEachEntryOnceInTheSameOrder) {
    // The cursor is kept in the table itself, as its calls take nothing but t, so a table has one
    // such walk at a time. Iterators are separate values and can coexist.
    zv_hash_table_ibeg(t);
    EXPECT_EQ(zv_hash_table_ikey(t), nullptr);
    EXPECT_EQ(zv_hash_table_ival(t), nullptr);
    EXPECT_EQ(zv_hash_table_inext(t), 0);
    EXPECT_EQ(zv_hash_table_begin(t).node, nullptr);

    fill(3);
    std::vector<std::string> by_cursor;
    zv_hash_table_ibeg(t);
    do {
        const char *k = static_cast<const char *>(zv_hash_table_ikey(t));
        // On an empty table the cursor has no key, and a do loop meets that state before its first
        // inext. The continue jumps to the loop condition, so inext still runs and the loop ends.
        if (k == nullptr)
            continue;
        by_cursor.push_back(k);
        EXPECT_STREQ(static_cast<const char *>(zv_hash_table_ival(t)), find(k));
    } while (zv_hash_table_inext(t) == 1);

    std::vector<std::string> by_iterator;
    for (zv_hash_table_iterator_t it = zv_hash_table_begin(t); it.node != nullptr;
         it = zv_hash_table_iterator_next(it))
        by_iterator.push_back(static_cast<const char *>(zv_hash_table_iterator_key(it)));

    EXPECT_EQ(by_cursor, by_iterator);
    // A set hides an entry that was visited twice, so the length of the vector is checked as well.
    std::set<std::string> distinct(by_cursor.begin(), by_cursor.end());
    EXPECT_EQ(distinct, (std::set<std::string>{key(0), key(1), key(2)}));
    EXPECT_EQ(by_cursor.size(), 3u);

    // Stepping on from the end stays at the end.
    zv_hash_table_iterator_t end = zv_hash_table_end(t);
    EXPECT_EQ(end.node, nullptr);
    EXPECT_EQ(end.bucket, 0u);
    EXPECT_EQ(zv_hash_table_iterator_next(end).node, nullptr);

    zv_hash_table_iterator_t it = zv_hash_table_ifind(t, key(1).c_str());
    ASSERT_NE(it.node, nullptr);
    EXPECT_STREQ(static_cast<const char *>(zv_hash_table_iterator_val(it)), "v1");
    EXPECT_EQ(zv_hash_table_ifind(t, "absent").node, nullptr);
}

TEST_F(StrTable, ClearKeepsBucketsAndTheTableStaysUsable) {
    fill(20);
    uint64_t cap = zv_hash_table_capacity(t);
    zv_hash_table_clear(t);
    EXPECT_EQ(zv_hash_table_size(t), 0u);
    EXPECT_EQ(zv_hash_table_capacity(t), cap);
    EXPECT_EQ(find(key(3)), nullptr);
    for (uint64_t i = 0; i < cap; i++)
        EXPECT_EQ(t->buckets[i], nullptr);
    // fill() expects its keys to be new, so this fails if key-0 or key-1 survived the clear.
    fill(2);
    EXPECT_STREQ(find(key(1)), "v1");
}

TEST_F(StrTable, SwapExchangesContentsAndCallbacks) {
    fill(3);
    zv_hash_table_t *ints =
        zv_hash_table_alloc(5, zv_int_hash, zv_int_cmp, zv_int_dup, zv_int_dup, free, free);
    ASSERT_NE(ints, nullptr);
    int k = 42, v = 7;
    zv_hash_table_insert(ints, &k, &v);

    // Both handles stay where they are and their insides change places. The callbacks have to
    // travel with the entries, or string keys would be hashed, compared and copied as ints.
    zv_hash_table_swap(t, ints);
    EXPECT_EQ(zv_hash_table_size(t), 1u);
    EXPECT_EQ(*static_cast<int *>(zv_hash_table_find(t, &k)), 7);
    EXPECT_EQ(t->hash, zv_int_hash);
    EXPECT_EQ(zv_hash_table_size(ints), 3u);
    EXPECT_STREQ(static_cast<char *>(zv_hash_table_find(ints, key(2).c_str())), "v2");
    // ints holds the three strings by now; TearDown releases the int entries through t.
    zv_hash_table_free(ints);
}

TEST_F(StrTable, ExplicitResizeKeepsEntries) {
    fill(5);
    // Resize returns 1 for success and 0 for failure, the reverse of create. The request is
    // rounded up to a prime, so 100 becomes 101.
    EXPECT_EQ(zv_hash_table_resize(t, 100), 1);
    EXPECT_EQ(zv_hash_table_capacity(t), 101u);
    EXPECT_EQ(zv_hash_table_resize(t, 1ULL << 40), 0); // gives up, table unchanged
    EXPECT_EQ(zv_hash_table_capacity(t), 101u);
    EXPECT_EQ(zv_hash_table_size(t), 5u);
    for (int i = 0; i < 5; i++)
        EXPECT_STREQ(find(key(i)), ("v" + std::to_string(i)).c_str());
}

// Keys hash to themselves, so the test chooses the buckets.
uint64_t identity_hash(const void *key) {
    return static_cast<uint64_t>(*static_cast<const int *>(key));
}

TEST(ZvHashTableStat, DescribesChains) {
    zv_hash_table_t *t =
        zv_hash_table_alloc(10, identity_hash, zv_int_cmp, zv_int_dup, zv_int_dup, free, free);
    ASSERT_NE(t, nullptr);
    // A table without entries has no chains to describe and yields null, not a block of zeros.
    EXPECT_EQ(zv_hash_table_stat(t), nullptr);
    for (int k : {0, 11, 22, 5}) // bucket 0 holds three, bucket 5 one
        ASSERT_EQ(zv_hash_table_insert(t, &k, &k).inserted, 1);
    // The fractions below rest on 11 buckets. Four entries give a load of 0.36, which does not
    // trigger growth.
    ASSERT_EQ(zv_hash_table_capacity(t), 11u);
    zv_hash_table_stat_t *s = zv_hash_table_stat(t);
    ASSERT_NE(s, nullptr);
    EXPECT_DOUBLE_EQ(s->load, 4.0 / 11.0);
    EXPECT_DOUBLE_EQ(s->used, 2.0 / 11.0);
    // Four entries over two used buckets. Empty buckets are left out of the chain figures, which
    // is why the shortest is 1 and not 0.
    EXPECT_DOUBLE_EQ(s->mean_chain, 2.0);
    EXPECT_EQ(s->longest, 3u);
    EXPECT_EQ(s->shortest, 1u);
    // The statistics are a separate allocation that belongs to the caller.
    free(s);
    zv_hash_table_free(t);
}

TEST(ZvHashTable, IntegerKeysOfDifferentHighWordsStayApart) {
    zv_hash_table_t *t =
        zv_hash_table_alloc(4, zv_int64_hash, zv_int64_cmp, zv_int64_dup, zv_str_dup, free, free);
    ASSERT_NE(t, nullptr);
    int64_t a = 1, b = 4294967297LL;
    zv_hash_table_insert(t, &a, "one");
    zv_hash_table_insert(t, &b, "big");
    EXPECT_STREQ(static_cast<char *>(zv_hash_table_find(t, &a)), "one");
    EXPECT_STREQ(static_cast<char *>(zv_hash_table_find(t, &b)), "big");
    zv_hash_table_free(t);
}

TEST(ZvHashTable, NullValuesCountAsAbsentButDoNotBlockGrowth) {
    zv_hash_table_t *t =
        zv_hash_table_alloc(3, zv_str_hash, zv_str_cmp, zv_str_dup, zv_str_dup, free, free);
    ASSERT_NE(t, nullptr);
    // The node is stored with its key but no value: find() cannot tell it from an absent key,
    // while key_find() can.
    zv_hash_pair_t r = zv_hash_table_insert(t, "k", nullptr);
    EXPECT_EQ(r.value, nullptr);
    EXPECT_EQ(r.inserted, 1);
    EXPECT_EQ(zv_hash_table_find(t, "k"), nullptr);
    EXPECT_NE(zv_hash_table_key_find(t, "k"), nullptr);
    r = zv_hash_table_insert(t, "k", "v"); // the NULL node does not count
    EXPECT_EQ(r.inserted, 1);
    // The second insert adds a node beside the null one instead of filling it in, so one key now
    // counts twice.
    EXPECT_EQ(zv_hash_table_size(t), 2u);
    EXPECT_STREQ(static_cast<char *>(zv_hash_table_find(t, "k")), "v");

    for (int i = 0; i < 50; i++)
        zv_hash_table_insert(t, std::to_string(i).c_str(), "x");
    // The size of 52 includes the null node, so that node takes part in the load as well.
    EXPECT_LE(static_cast<double>(zv_hash_table_size(t)) /
                  static_cast<double>(zv_hash_table_capacity(t)),
              0.7);
    // Growth relinks both "k" nodes, and the lookup must still get past the null one.
    EXPECT_STREQ(static_cast<char *>(zv_hash_table_find(t, "k")), "v");
    zv_hash_table_free(t);
}

TEST(ZvHashTable, SetWithTheStoredPointerDoesNotFreeIt) {
    // Values stored as the caller's pointers but released by the table.
    zv_hash_table_t *t =
        zv_hash_table_alloc(3, zv_str_hash, zv_str_cmp, zv_str_dup, zv_dup_nop, free, free);
    ASSERT_NE(t, nullptr);
    char *v = strdup("owned");
    // zv_dup_nop stores v itself, so the table owns it from here on and the test must not free it.
    ASSERT_EQ(zv_hash_table_set(t, "k", v).value, v);
    // Old and new value are the same pointer. Releasing the old one as in a normal replacement
    // would leave the table with freed memory.
    zv_hash_pair_t r = zv_hash_table_set(t, "k", v);
    EXPECT_EQ(r.value, v);
    EXPECT_EQ(r.inserted, 1);
    EXPECT_STREQ(static_cast<char *>(zv_hash_table_find(t, "k")), "owned");
    zv_hash_table_free(t); // frees v once
}

// Duplicate callbacks that fail on demand.
int g_fail_key_dup = 0;
int g_fail_val_dup = 0;
// The switches are globals because a copy callback receives nothing but the pointer to copy.
void *flaky_key_dup(const void *k) {
    return g_fail_key_dup ? nullptr : zv_str_dup(k);
}
void *flaky_val_dup(const void *v) {
    return g_fail_val_dup ? nullptr : zv_str_dup(v);
}

TEST(ZvHashTable, FailedDuplicatesLeaveTheTableAsItWas) {
    zv_hash_table_t *t =
        zv_hash_table_alloc(3, zv_str_hash, zv_str_cmp, flaky_key_dup, flaky_val_dup, free, free);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(zv_hash_table_insert(t, "k", "old").inserted, 1);

    g_fail_key_dup = 1;
    zv_hash_pair_t r = zv_hash_table_insert(t, "new", "v");
    EXPECT_EQ(r.value, nullptr);
    // A failed insert returns a null value with inserted still 1, exactly like a stored null
    // value, so the result alone cannot separate the two. A failed set does report 0.
    EXPECT_EQ(r.inserted, 1);
    r = zv_hash_table_set(t, "new", "v");
    EXPECT_EQ(r.value, nullptr);
    EXPECT_EQ(r.inserted, 0);
    g_fail_key_dup = 0;

    g_fail_val_dup = 1; // the key copy made first must be released (LeakSanitizer)
    r = zv_hash_table_insert(t, "new", "v");
    EXPECT_EQ(r.value, nullptr);
    EXPECT_EQ(r.inserted, 1);
    // The new copy has to succeed before the old value is released, so a failure here still
    // returns the intact "old".
    r = zv_hash_table_set(t, "k", "replacement");
    EXPECT_STREQ(static_cast<char *>(r.value), "old");
    EXPECT_EQ(r.inserted, 0);
    g_fail_val_dup = 0;

    EXPECT_EQ(zv_hash_table_size(t), 1u);
    EXPECT_EQ(zv_hash_table_key_find(t, "new"), nullptr);
    EXPECT_STREQ(static_cast<char *>(zv_hash_table_find(t, "k")), "old");
    zv_hash_table_free(t);
}

TEST(ZvHashSet, KeepsOneCopyOfEachKey) {
    zv_hash_table_t *s = zv_hash_set_alloc(4, zv_str_hash, zv_str_cmp, zv_str_dup, free);
    ASSERT_NE(s, nullptr);
    char key[] = "alpha";
    zv_hash_pair_t r = zv_hash_set_insert(s, key);
    EXPECT_EQ(r.inserted, 1);
    // A set has no values, so the pair's value field carries the stored key instead.
    ASSERT_NE(r.value, nullptr);
    EXPECT_NE(r.value, static_cast<void *>(key)); // the set stores its own copy
    void *stored = r.value;

    r = zv_hash_set_insert(s, "alpha");
    EXPECT_EQ(r.inserted, 0);
    EXPECT_EQ(r.value, stored);
    EXPECT_EQ(zv_hash_table_key_find(s, "alpha"), stored);
    EXPECT_EQ(zv_hash_table_find(s, "alpha"), nullptr); // no values in a set

    for (int i = 0; i < 100; i++)
        zv_hash_set_insert(s, std::to_string(i).c_str());
    // "alpha" plus the hundred numbers; the repeated "alpha" added nothing.
    EXPECT_EQ(zv_hash_table_size(s), 101u);
    EXPECT_EQ(zv_hash_set_resize(s, 500), 1);
    // Neither growth nor an explicit resize may replace the stored key with another copy.
    EXPECT_EQ(zv_hash_table_key_find(s, "alpha"), stored);
    EXPECT_EQ(zv_hash_table_erase(s, "alpha"), 1);
    EXPECT_EQ(zv_hash_table_key_find(s, "alpha"), nullptr);
    zv_hash_table_free(s);
}

TEST(ZvHashTable, AgreesWithAReferenceMapUnderRandomChanges) {
    zv_hash_table_t *t =
        zv_hash_table_alloc(2, zv_str_hash, zv_str_cmp, zv_str_dup, zv_str_dup, free, free);
    ASSERT_NE(t, nullptr);
    std::map<std::string, std::string> ref;
    // The fixed seed makes a failing run repeatable.
    std::mt19937 rng(12345);
    for (int step = 0; step < 20000; step++) {
        // With 700 keys over 20000 steps, keys repeat often and hit inserts, replacements and
        // erases of present entries. Values carry the step number, so a stale value shows up.
        std::string k = "k" + std::to_string(rng() % 700);
        std::string v = "v" + std::to_string(step);
        switch (rng() % 3) {
        case 0:
            zv_hash_table_insert(t, k.c_str(), v.c_str());
            // emplace leaves an existing value alone, just as insert does; the assignment in the
            // next case overwrites, as set does.
            ref.emplace(k, v);
            break;
        case 1:
            zv_hash_table_set(t, k.c_str(), v.c_str());
            ref[k] = v;
            break;
        default:
            EXPECT_EQ(zv_hash_table_erase(t, k.c_str()), ref.erase(k) ? 1 : 0);
            break;
        }
    }
    // Comparing sizes first catches duplicate nodes, which the emplace below would silently drop.
    ASSERT_EQ(zv_hash_table_size(t), ref.size());
    std::map<std::string, std::string> seen;
    for (auto it = zv_hash_table_begin(t); it.node != nullptr; it = zv_hash_table_iterator_next(it))
        seen.emplace(static_cast<char *>(zv_hash_table_iterator_key(it)),
                     static_cast<char *>(zv_hash_table_iterator_val(it)));
    EXPECT_EQ(seen, ref);
    zv_hash_table_free(t);
}

} // namespace
