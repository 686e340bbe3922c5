/*
 * Checks a red-black tree of block numbers, each carrying a 16-bit index and tick, whose nodes
 * come from a pool of fixed size. The helpers walk the whole tree and compare it with a std::set
 * that the tests keep in step. Small cases cover duplicates, a full pool and a wrong cached
 * minimum, and a large random run mixes inserts, deletes and extraction of the minimum.
 */
#include "vrel_rbt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "support/zv_log_fixture.h"

namespace {

/* Checks the red-black rules below |x|; returns the black height, -1 on a violation. */
int check(const rbt_t *t, const rbt_node_t *x, const rbt_node_t *parent, uint64_t lo, uint64_t hi,
          uint32_t *count) {
    // Leaves are one shared sentinel inside the tree, recognised by address. It counts as 1, so a
    // valid tree, even an empty one, gives a result above 0.
    if (x == &t->nil)
        return 1;
    // The bounds are exclusive and narrow on the way down, so this catches a misplaced key as well
    // as a duplicate.
    if (x->parent != parent || x->block <= lo || x->block >= hi || x->n != 1)
        return -1;
    if (x->colour == RBT_RED && (x->left->colour == RBT_RED || x->right->colour == RBT_RED))
        return -1;
    (*count)++;
    int l = check(t, x->left, x, lo, x->block, count);
    int r = check(t, x->right, x, x->block, hi, count);
    // Both sides must have the same number of black nodes on their paths.
    if (l < 0 || r < 0 || l != r)
        return -1;
    return l + (x->colour == RBT_BLACK ? 1 : 0);
}

/* The tree is a valid red-black tree holding |want| with the right minimum. */
void expect_valid(const rbt_t *t, const std::set<uint64_t> &want) {
    uint32_t count = 0;
    ASSERT_EQ(RBT_BLACK, t->root->colour);
    ASSERT_GT(check(t, t->root, &t->nil, 0, UINT64_MAX, &count), 0);
    ASSERT_EQ(want.size(), count);
    // The nodes reached by the walk, the tree's own count and the nodes taken from the pool must
    // all agree; a leaked or unlinked node breaks one of them.
    ASSERT_EQ(want.size(), t->count);
    ASSERT_EQ(static_cast<int32_t>(want.size()), t->used);
    if (want.empty())
        ASSERT_EQ(&t->nil, t->min);
    else
        ASSERT_EQ(*want.begin(), t->min->block);
}

} // namespace

TEST(VrelRbt, DuplicateRequestRefreshesItsTick) {
    rbt_t *t = rbt_init(RBT_TX_NODES);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(RBT_OK, rbt_insert(t, 500, 3, 10));
    EXPECT_EQ(RBT_PRESENT, rbt_insert(t, 500, 4, 11));
    uint64_t b = 0;
    uint16_t idx = 0, tick = 0;
    EXPECT_EQ(RBT_OK, rbt_getmin(t, &b, &idx, &tick));
    EXPECT_EQ(500u, b);
    EXPECT_EQ(3, idx); // the index stays the first request's
    EXPECT_EQ(11, tick);
    // rbt_getmin also removes the node, so the refreshed duplicate is not returned a second time.
    EXPECT_EQ(RBT_ABSENT, rbt_getmin(t, &b, &idx, &tick));
    EXPECT_EQ(RBT_BAD_KEY, rbt_insert(t, 0, 0, 0));
    rbt_free(t);
}

TEST(VrelRbt, PoolLimit) {
    rbt_t *t = rbt_init(RBT_TX_NODES);
    ASSERT_NE(nullptr, t);
    // Multiples of 3 fill the pool and leave 1 free as a new key that is smaller than all of them.
    for (uint64_t b = 1; b <= RBT_TX_NODES; b++)
        ASSERT_EQ(RBT_OK, rbt_insert(t, b * 3, 0, 0));
    EXPECT_EQ(RBT_NO_NODE, rbt_insert(t, 1, 0, 0));
    EXPECT_EQ(RBT_PRESENT, rbt_insert(t, 3, 0, 9)); // a duplicate needs no node
    // Deleting returns a node to the pool, which lets the key refused above go in.
    EXPECT_EQ(RBT_OK, rbt_delete(t, 30));
    EXPECT_EQ(RBT_OK, rbt_insert(t, 1, 0, 0));
    EXPECT_EQ(static_cast<int32_t>(RBT_TX_NODES), t->used);
    rbt_free(t);
    EXPECT_EQ(nullptr, rbt_init(0));
    rbt_free(nullptr);
}

TEST(VrelRbt, LookupsAndDeletes) {
    rbt_t *t = rbt_init(16);
    ASSERT_NE(nullptr, t);
    int32_t n = 0;
    uint64_t b = 0;
    EXPECT_EQ(RBT_ABSENT, rbt_find_min(t, &b, &n));
    rbt_node_t *node = nullptr;
    EXPECT_EQ(RBT_ABSENT, rbt_find_min_node(t, t->root, &node));
    for (uint64_t k : {40, 20, 60, 10, 30})
        ASSERT_EQ(RBT_OK, rbt_insert(t, k, 0, 0));
    EXPECT_EQ(RBT_OK, rbt_find(t, 30, &n));
    EXPECT_EQ(1, n);
    EXPECT_EQ(RBT_ABSENT, rbt_find(t, 31, &n));
    EXPECT_EQ(RBT_OK, rbt_find_min(t, &b, &n));
    EXPECT_EQ(10u, b);
    EXPECT_EQ(RBT_OK, rbt_find_min_node(t, t->root, &node));
    EXPECT_EQ(10u, node->block);
    EXPECT_EQ(RBT_OK, rbt_delete(t, 10)); // the minimum moves to its successor
    EXPECT_EQ(20u, t->min->block);
    EXPECT_EQ(RBT_ABSENT, rbt_delete(t, 10));
    EXPECT_EQ(RBT_OK, rbt_delete(t, 40));
    expect_valid(t, {20, 30, 60});
    rbt_free(t);
}

TEST(VrelRbt, StaleMinimumIsRepaired) {
    zvtest::LogCapture logs;
    rbt_t *t = rbt_init(8);
    ASSERT_NE(nullptr, t);
    for (uint64_t k : {5, 3, 8})
        ASSERT_EQ(RBT_OK, rbt_insert(t, k, 0, 0));
    // The cached minimum is set wrong on purpose. A true minimum has no left child, which is how
    // the extraction can notice, search again and return 3.
    t->min = t->root; // 5, which has a left child
    uint64_t b = 0;
    EXPECT_EQ(RBT_OK, rbt_getmin(t, &b, nullptr, nullptr));
    EXPECT_EQ(3u, b);
    EXPECT_EQ(1u, logs.count("ERR Internal error: rbt_getmin failed to find minimum"));
    rbt_free(t);
}

// Random inserts and deletes keep the tree valid; extraction yields every block in order.
TEST(VrelRbt, OrderedExtractionAtScale) {
    const uint32_t n = 100000;
    rbt_t *t = rbt_init(n);
    ASSERT_NE(nullptr, t);
    // A fixed seed keeps the run repeatable.
    std::mt19937_64 rng(7);
    std::set<uint64_t> want;
    while (want.size() < n) {
        // Keys run from 1 to 800000, avoiding the rejected 0 and producing some duplicates. That
        // makes 800005 below certainly new, so its refusal is due to the full pool.
        uint64_t b = rng() % (8ull * n) + 1;
        int rc = rbt_insert(t, b, static_cast<uint16_t>(b), static_cast<uint16_t>(b >> 16));
        ASSERT_EQ(want.count(b) ? RBT_PRESENT : RBT_OK, rc);
        want.insert(b);
        if (want.size() % 20000 == 0)
            expect_valid(t, want);
    }
    EXPECT_EQ(RBT_NO_NODE, rbt_insert(t, 8ull * n + 5, 0, 0));
    // Delete a third at random, then check again.
    std::vector<uint64_t> keys(want.begin(), want.end());
    std::shuffle(keys.begin(), keys.end(), rng);
    for (size_t i = 0; i < keys.size() / 3; i++) {
        ASSERT_EQ(RBT_OK, rbt_delete(t, keys[i]));
        want.erase(keys[i]);
    }
    expect_valid(t, want);
    // Interleave extraction with new requests above the current minimum.
    std::vector<uint64_t> out;
    uint64_t b;
    uint16_t idx, tick;
    while (rbt_getmin(t, &b, &idx, &tick) == RBT_OK) {
        ASSERT_EQ(*want.begin(), b);
        // The index is the key's low 16 bits, so a mismatch would show data separated from its
        // block during rebalancing.
        ASSERT_EQ(static_cast<uint16_t>(b), idx);
        want.erase(want.begin());
        out.push_back(b);
        if (out.size() % 7 == 0) {
            // Lies 1 to 1000 above the block just extracted, so the output stays sorted. It may
            // already be present, which is why only RBT_NO_NODE is ruled out.
            uint64_t more = b + 1 + rng() % 1000;
            ASSERT_NE(RBT_NO_NODE, rbt_insert(t, more, static_cast<uint16_t>(more), 0));
            want.insert(more);
        }
    }
    EXPECT_TRUE(want.empty());
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
    EXPECT_EQ(0u, t->count);
    EXPECT_EQ(0, t->used);
    rbt_free(t);
}
