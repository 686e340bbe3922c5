/*
 * Checks a fixed-size item pool from creation to destruction: argument checks, rounding of the
 * chunk size, alignment, reuse of freed items, refusal of bad frees, growth to many chunks and use
 * from several threads. A test creates a pool with an item size, a granularity (items per chunk)
 * and flags, then allocates and frees through it and reads counters from the pool structure.
 * PoolGuard destroys the pool on any exit, including a failed ASSERT.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "support/zv_queue_fixture.h"
#include "zv_mempool.h"

namespace {

// Destroys the pool at scope end.
struct PoolGuard {
    zv_memory_pool_t *p;
    ~PoolGuard() { zv_memory_pool_destroy(p); }
};

TEST(ZvMemoryPool, CreateRefusesBadFlagsAndGranularity) {
    zvtest::LogCapture logs;
    // The last row, 16777216, is one above the largest accepted granularity.
    const struct {
        uint64_t granularity;
        uint32_t flags;
        const char *message;
    } cases[] = {
        {32, 8, "Invalid flags 0x8 sent to zv_memory_pool_create"},
        {32, 0xFF, "Invalid flags 0xFF sent to zv_memory_pool_create"},
        {0, 0, "zv_memory_pool_create:  Invalid granularity"},
        {16777216, 0, "zv_memory_pool_create:  Invalid granularity"},
    };
    for (const auto &c : cases) {
        logs.clear();
        // Starting from 0 shows that the refusal itself stores EINVAL.
        int err = 0;
        EXPECT_EQ(zv_memory_pool_create(16, c.granularity, c.flags, &err), nullptr);
        EXPECT_EQ(err, EINVAL);
        EXPECT_EQ(logs.count(c.message), 1u) << c.message;
        // The count of all error lines shows that one refusal logs one message and no second
        // complaint.
        EXPECT_EQ(logs.count("ERR"), 1u);
    }
    // The largest granularity is accepted (no chunk is allocated before the first item).
    zv_memory_pool_t *p = zv_memory_pool_create(16, 16777215, 0, nullptr);
    ASSERT_NE(p, nullptr);
    // 16777215 rounds up to the next multiple of 32, which is 16777216. The limit therefore
    // applies to the requested value, not to the rounded one.
    EXPECT_EQ(p->granularity, 16777216u);
    zv_memory_pool_destroy(p);
}

TEST(ZvMemoryPool, GranularityRoundsUpToWholeWords) {
    // A granularity of 1 becomes 32, so 32 items fill the first chunk and the 33rd opens the
    // second.
    PoolGuard g{zv_memory_pool_create(8, 1, 0, nullptr)};
    ASSERT_NE(g.p, nullptr);
    EXPECT_EQ(g.p->granularity, 32u);
    for (int i = 0; i < 32; i++)
        ASSERT_NE(zv_memory_pool_allocate(g.p, nullptr), nullptr);
    EXPECT_EQ(g.p->chunk_count, 1u);
    ASSERT_NE(zv_memory_pool_allocate(g.p, nullptr), nullptr);
    EXPECT_EQ(g.p->chunk_count, 2u);
}

// Items must hold any object type: an odd item size must not give
// misaligned items, in tracked and untracked pools alike.
TEST(ZvMemoryPool, ItemsAreAlignedForAnyType) {
    for (uint32_t flags : {0, ZV_MEMORY_POOL_UNTRACKED, ZV_MEMORY_POOL_ZERO_FILL}) {
        for (uint64_t size : {1, 12, 20, 33}) {
            // Granularity 40 rounds up to 64, so 100 items take one full chunk and 36 items of a
            // second. Alignment is thus checked across a chunk boundary too.
            PoolGuard g{zv_memory_pool_create(size, 40, flags, nullptr)};
            ASSERT_NE(g.p, nullptr);
            for (int i = 0; i < 100; i++) {
                void *item = zv_memory_pool_allocate(g.p, nullptr);
                ASSERT_NE(item, nullptr);
                EXPECT_EQ(reinterpret_cast<uintptr_t>(item) % alignof(max_align_t), 0u)
                    << "size " << size << " flags " << flags << " item " << i;
                memset(item, 0xAB, size); // the whole requested size is usable
            }
        }
    }
}

TEST(ZvMemoryPool, ActiveMembersCountsHandedOutItems) {
    PoolGuard g{zv_memory_pool_create(24, 32, 0, nullptr)};
    ASSERT_NE(g.p, nullptr);
    EXPECT_EQ(zv_memory_pool_active_members(g.p), 0u);
    void *a = zv_memory_pool_allocate(g.p, nullptr);
    void *b = zv_memory_pool_allocate(g.p, nullptr);
    void *c = zv_memory_pool_allocate(g.p, nullptr);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(zv_memory_pool_free_item(g.p, b), 0);
    EXPECT_EQ(zv_memory_pool_active_members(g.p), 2u);
    // A freed item is handed out again before the chunk's unused rest.
    EXPECT_EQ(zv_memory_pool_allocate(g.p, nullptr), b);
    EXPECT_EQ(zv_memory_pool_active_members(g.p), 3u);
    EXPECT_EQ(zv_memory_pool_active_members(nullptr), 0u);
}

TEST(ZvMemoryPool, TrackedPoolRejectsBadFrees) {
    zvtest::LogCapture logs;
    PoolGuard g{zv_memory_pool_create(32, 32, 0, nullptr)};
    ASSERT_NE(g.p, nullptr);
    auto *item = static_cast<char *>(zv_memory_pool_allocate(g.p, nullptr));
    ASSERT_NE(item, nullptr);
    // This second item stays allocated, which is why one active member remains at the end of the
    // test.
    ASSERT_NE(zv_memory_pool_allocate(g.p, nullptr), nullptr);

    // The address lies within a chunk but not at the start of an item, so finding the chunk is not
    // enough to accept a free.
    EXPECT_EQ(zv_memory_pool_free_item(g.p, item + 8), EINVAL) << "inside an item";
    EXPECT_EQ(logs.count("Attempt to free an invalid pool member"), 1u);
    // A variable on the stack gives a valid address that belongs to no chunk.
    int foreign = 0;
    EXPECT_EQ(zv_memory_pool_free_item(g.p, &foreign), EINVAL) << "not in any chunk";
    EXPECT_EQ(logs.count("Attempt to free an invalid pool member"), 2u);

    EXPECT_EQ(zv_memory_pool_free_item(g.p, item), 0);
    EXPECT_EQ(zv_memory_pool_free_item(g.p, item), EINVAL) << "double free";
    EXPECT_EQ(logs.count("Attempt to free an unallocated pool member"), 1u);
    // A never-used item of the chunk is not handed out either.
    EXPECT_EQ(zv_memory_pool_free_item(g.p, item + 5 * g.p->item_size), EINVAL);
    EXPECT_EQ(logs.count("Attempt to free an unallocated pool member"), 2u);

    EXPECT_EQ(zv_memory_pool_active_members(g.p), 1u) << "rejected frees change nothing";
    EXPECT_EQ(zv_memory_pool_free_item(g.p, nullptr), EINVAL);
    EXPECT_EQ(zv_memory_pool_free_item(nullptr, item), EINVAL);
}

TEST(ZvMemoryPool, ZeroFillClearsReusedItems) {
    PoolGuard g{zv_memory_pool_create(40, 32, ZV_MEMORY_POOL_ZERO_FILL, nullptr)};
    ASSERT_NE(g.p, nullptr);
    auto *item = static_cast<unsigned char *>(zv_memory_pool_allocate(g.p, nullptr));
    ASSERT_NE(item, nullptr);
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(item[i], 0) << i;
    // Dirtying the item matters: without it, zeros seen later could just be left from the first
    // allocation.
    memset(item, 0xFF, 40);
    ASSERT_EQ(zv_memory_pool_free_item(g.p, item), 0);
    auto *again = static_cast<unsigned char *>(zv_memory_pool_allocate(g.p, nullptr));
    // The same address must come back, or the zero check below would look at fresh memory and
    // prove nothing about reuse.
    ASSERT_EQ(again, item);
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(again[i], 0) << i;
}

// Hundreds of chunks: the chunk table grows past its first 256 slots and
// every item is still found through the chunk hash on free.
TEST(ZvMemoryPool, ManyChunksStayTrackable) {
    // The counter is global to the process, so the test compares it with its starting value
    // instead of zero.
    const uint64_t before = __atomic_load_n(&zv_memory_total_active_mallocs, __ATOMIC_RELAXED);
    {
        PoolGuard g{zv_memory_pool_create(16, 32, 0, nullptr)};
        ASSERT_NE(g.p, nullptr);
        std::vector<void *> items;
        // 32 * 600 is 19200 items, exactly 600 full chunks.
        for (int i = 0; i < 32 * 600; i++) {
            void *item = zv_memory_pool_allocate(g.p, nullptr);
            ASSERT_NE(item, nullptr);
            items.push_back(item);
        }
        EXPECT_EQ(g.p->chunk_count, 600u);
        EXPECT_GE(g.p->table_capacity, 600u);
        // A set drops duplicates, so equal sizes mean that no address was handed out twice.
        EXPECT_EQ(std::set<void *>(items.begin(), items.end()).size(), items.size());
        // Freeing every second item leaves 9600 of 19200 active and spreads the frees over all
        // chunks.
        for (size_t i = 0; i < items.size(); i += 2)
            ASSERT_EQ(zv_memory_pool_free_item(g.p, items[i]), 0) << i;
        EXPECT_EQ(zv_memory_pool_active_members(g.p), items.size() / 2);
        // The same items again: each second free must be refused, however many chunks there are.
        for (size_t i = 0; i < items.size(); i += 2)
            ASSERT_EQ(zv_memory_pool_free_item(g.p, items[i]), EINVAL) << i;
        EXPECT_GT(__atomic_load_n(&zv_memory_total_active_mallocs, __ATOMIC_RELAXED), before);
    }
    EXPECT_EQ(__atomic_load_n(&zv_memory_total_active_mallocs, __ATOMIC_RELAXED), before);
}

TEST(ZvMemoryPool, UntrackedPoolReusesFreedItems) {
    PoolGuard g{zv_memory_pool_create(16, 32, ZV_MEMORY_POOL_UNTRACKED, nullptr)};
    ASSERT_NE(g.p, nullptr);
    // An untracked pool puts no header in front of its items.
    EXPECT_EQ(g.p->header_len, 0u);
    void *a = zv_memory_pool_allocate(g.p, nullptr);
    void *b = zv_memory_pool_allocate(g.p, nullptr);
    // Freed items come back last in, first out: a then b are freed, so b is handed out before a.
    ASSERT_EQ(zv_memory_pool_free_item(g.p, a), 0);
    ASSERT_EQ(zv_memory_pool_free_item(g.p, b), 0);
    EXPECT_EQ(zv_memory_pool_allocate(g.p, nullptr), b);
    EXPECT_EQ(zv_memory_pool_allocate(g.p, nullptr), a);
    EXPECT_EQ(zv_memory_pool_active_members(g.p), 2u);
}

// Threads allocate, write a signature into, check and free items of one
// thread-safe pool; no item is ever handed to two threads at once.
TEST(ZvMemoryPool, ThreadSafePoolUnderLoad) {
    PoolGuard g{
        zv_memory_pool_create(sizeof(uint64_t) * 2, 64, ZV_MEMORY_POOL_THREADSAFE, nullptr)};
    ASSERT_NE(g.p, nullptr);
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so no lock is needed; the slots are read after the
    // joins.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; t++) {
        // The thread number is captured by value because the loop variable changes while threads
        // run. The rest is captured by reference and outlives the threads thanks to the joins.
        threads.emplace_back([&, t] {
            std::vector<uint64_t *> held;
            for (int r = 0; r < kRounds; r++) {
                auto *item = static_cast<uint64_t *>(zv_memory_pool_allocate(g.p, nullptr));
                if (item == nullptr) {
                    failures[t]++;
                    continue;
                }
                item[0] = static_cast<uint64_t>(t);
                item[1] = static_cast<uint64_t>(r);
                held.push_back(item);
                // Items are freed in batches of 17, so the eight threads can hold up to 136 at
                // once, more than two chunks of 64. The last round frees the remainder: 2000
                // rounds are 117 batches and 11 items.
                if (held.size() > 16 || r == kRounds - 1) {
                    for (uint64_t *h : held) {
                        // Another thread given the same item would have overwritten this number
                        // with its own.
                        if (h[0] != static_cast<uint64_t>(t))
                            failures[t]++;
                        if (zv_memory_pool_free_item(g.p, h) != 0)
                            failures[t]++;
                    }
                    held.clear();
                }
            }
        });
    }
    // Joining must come before failures are read and before the guard destroys the pool.
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(failures[t], 0) << t;
    EXPECT_EQ(zv_memory_pool_active_members(g.p), 0u);
}

} // namespace
