/*
 * Tests an arena that hands out memory from fixed-size chunks and gives larger requests a block of
 * their own. Released chunks and heap controllers go to caches shared by the whole process, which
 * is why tests that compare addresses or force a failure flush the cache first. Placement is
 * checked through pointer differences. Other tests replace the system allocator, log failures or
 * run several threads against the shared caches.
 */
#include "zv_uac_memory_heap.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/zv_log_fixture.h"

namespace {

// Releases the heap even when an assertion leaves the test early. A test may also release it by
// hand, since that sets the pointer to null before the destructor runs. The private value is a
// marker and is never dereferenced.
struct HeapGuard {
    memory_heap_t *heap = nullptr;
    HeapGuard() { EXPECT_EQ(memory_heap_create(&heap, (void *)0x1234, nullptr), 0); }
    ~HeapGuard() { memory_heap_release(&heap); }
};

uintptr_t addr(void *p) {
    return reinterpret_cast<uintptr_t>(p);
}

TEST(MemoryHeap, CreateStoresPrivateAndStartsEmpty) {
    // Read before the guard creates its heap. Only the difference is compared, so heaps that exist
    // elsewhere do not disturb the test.
    int64_t before = memory_heap_allocated_heaps();
    HeapGuard g;
    ASSERT_NE(g.heap, nullptr);
    EXPECT_EQ(memory_heap_get_private(g.heap), (void *)0x1234);
    EXPECT_TRUE(memory_heap_is_empty(g.heap));
    EXPECT_EQ(memory_heap_allocated_heaps(), before + 1);
    memory_heap_release(&g.heap);
    EXPECT_EQ(g.heap, nullptr);
    EXPECT_EQ(memory_heap_allocated_heaps(), before);
}

TEST(MemoryHeap, AlignmentPadsFromChunkStart) {
    HeapGuard g;
    char *a = static_cast<char *>(memory_heap_malloc(g.heap, 1, 8));
    char *b = static_cast<char *>(memory_heap_malloc(g.heap, 8, 8));
    EXPECT_EQ(b - a, 8); // 7 bytes of padding
    // Alignment 1 continues directly after the 8 bytes of b.
    char *c = static_cast<char *>(memory_heap_malloc(g.heap, 1, 1));
    char *d = static_cast<char *>(memory_heap_malloc(g.heap, 1, 1));
    EXPECT_EQ(c - b, 8);
    EXPECT_EQ(d - c, 1);                                             // no padding with alignment 1
    char *e = static_cast<char *>(memory_heap_malloc(g.heap, 4, 0)); // 0 means 8
    EXPECT_EQ(addr(e) % 8, 0u);
}

TEST(MemoryHeap, ExactFillFitsAndNextRequestTakesNewChunk) {
    HeapGuard g;
    char *a = static_cast<char *>(memory_heap_malloc(g.heap, 1000, 8));
    char *b = static_cast<char *>(memory_heap_malloc(g.heap, MEMORY_HEAP_CHUNK_SIZE - 1000, 8));
    EXPECT_EQ(b - a, 1000); // offset plus size equal to the chunk size fits
    memset(b, 0xAB, MEMORY_HEAP_CHUNK_SIZE - 1000);
    char *c = static_cast<char *>(memory_heap_malloc(g.heap, 1, 1));
    ASSERT_NE(c, nullptr);
    // The first chunk is full to its last byte, so the new block has to lie outside its range.
    EXPECT_TRUE(c < a || c >= a + MEMORY_HEAP_CHUNK_SIZE);
}

TEST(MemoryHeap, LargestStandardRequestTakesFreshChunkWhenCurrentIsUsed) {
    HeapGuard g;
    char *a = static_cast<char *>(memory_heap_malloc(g.heap, 1, 1));
    // Offset 1 plus a size of chunk minus 1 equals the chunk size, so the request just fits. The
    // same request again finds no room and needs a new chunk.
    char *b = static_cast<char *>(memory_heap_malloc(g.heap, MEMORY_HEAP_CHUNK_SIZE - 1, 1));
    EXPECT_EQ(b - a, 1); // still fits behind the first byte
    char *c = static_cast<char *>(memory_heap_malloc(g.heap, MEMORY_HEAP_CHUNK_SIZE - 1, 1));
    ASSERT_NE(c, nullptr);
    memset(c, 1, MEMORY_HEAP_CHUNK_SIZE - 1);
}

TEST(MemoryHeap, OversizedBlockStaysBehindCurrentChunk) {
    HeapGuard g;
    char *a = static_cast<char *>(memory_heap_malloc(g.heap, 16, 8));
    char *big = static_cast<char *>(memory_heap_malloc(g.heap, 200000, 8));
    ASSERT_NE(big, nullptr);
    // Writes the whole block, so one that is too short would show up under a memory checker.
    memset(big, 0x5A, 200000);
    char *b = static_cast<char *>(memory_heap_malloc(g.heap, 16, 8));
    EXPECT_EQ(b - a, 16); // the standard chunk stayed current
}

TEST(MemoryHeap, OversizedBlockOnEmptyHeapThenSmallRequestGetsNewChunk) {
    HeapGuard g;
    // A request of exactly the chunk size already counts as oversized. The small block that
    // follows must therefore come from another chunk.
    char *big = static_cast<char *>(memory_heap_malloc(g.heap, MEMORY_HEAP_CHUNK_SIZE, 8));
    ASSERT_NE(big, nullptr);
    char *small = static_cast<char *>(memory_heap_malloc(g.heap, 8, 8));
    ASSERT_NE(small, nullptr);
    EXPECT_TRUE(small < big || small >= big + MEMORY_HEAP_CHUNK_SIZE);
}

TEST(MemoryHeap, StrdupEmptySharesOneStringAndAllocatesNothing) {
    HeapGuard g;
    // The shared empty string takes nothing from the heap, so callers must not write to it.
    char *e1 = memory_heap_strdup(g.heap, "");
    char *e2 = memory_heap_strdup(g.heap, "");
    EXPECT_EQ(e1, e2);
    EXPECT_STREQ(e1, "");
    EXPECT_TRUE(memory_heap_is_empty(g.heap));
    char *s = memory_heap_strdup(g.heap, "hello");
    EXPECT_STREQ(s, "hello");
    EXPECT_FALSE(memory_heap_is_empty(g.heap));
}

// Only the newest block can be shrunk, because the bytes it gives up must border on the free part
// of the chunk. Alignment 1 is used throughout so that padding does not hide where the next block
// starts.
TEST(MemoryHeap, ShrinkLastAllocation) {
    zvtest::LogCapture logs;
    HeapGuard g;
    char *first = static_cast<char *>(memory_heap_malloc(g.heap, 64, 1));
    char *buf = static_cast<char *>(memory_heap_malloc(g.heap, 256, 1));
    strcpy(buf, "abc");
    // The 256 bytes shrink to the 3 characters and their terminator, so the next block starts at
    // buf + 4.
    EXPECT_EQ(memory_heap_trim_string_allocation(g.heap, buf), 0);
    char *next = static_cast<char *>(memory_heap_malloc(g.heap, 1, 1));
    EXPECT_EQ(next, buf + 4); // the tail went back to the chunk

    // Not the last block: refused, nothing changes.
    EXPECT_EQ(memory_heap_reduce_last_alloc(g.heap, 1, first), EINVAL);
    EXPECT_EQ(logs.count("Obsolete base pointer passed to memory_heap_reduce_last_alloc()"), 1u);
    // Same size succeeds; growing is refused.
    EXPECT_EQ(memory_heap_reduce_last_alloc(g.heap, 1, next), 0);
    EXPECT_EQ(memory_heap_reduce_last_alloc(g.heap, 2, next), EINVAL);
    EXPECT_EQ(logs.count("Attempt to increase allocation size"), 1u);
    char *after = static_cast<char *>(memory_heap_malloc(g.heap, 1, 1));
    // Neither refused call moved the end of the last block, which is still one byte long.
    EXPECT_EQ(after, next + 1);
}

TEST(MemoryHeap, ShrinkErrorsOnEmptyHeapAndOddChunk) {
    zvtest::LogCapture logs;
    HeapGuard g;
    EXPECT_EQ(memory_heap_reduce_last_alloc(g.heap, 0, nullptr), EINVAL);
    EXPECT_EQ(logs.count("Empty heap passed to memory_heap_reduce_last_alloc()"), 1u);
    void *big = memory_heap_malloc(g.heap, 100000, 8);
    // Shrinking a block of its own reports success, but no space is regained, and the log says so.
    EXPECT_EQ(memory_heap_reduce_last_alloc(g.heap, 10, big), 0);
    EXPECT_EQ(logs.count("Attempt to return memory to an odd sized chunk.  Non-fatal."), 1u);
}

TEST(MemoryHeap, ShrinkingOnlyBlockToZeroEmptiesHeap) {
    HeapGuard g;
    void *p = memory_heap_malloc(g.heap, 100, 8);
    EXPECT_EQ(memory_heap_reduce_last_alloc(g.heap, 0, p), 0);
    EXPECT_TRUE(memory_heap_is_empty(g.heap));
}

TEST(MemoryHeap, ResetReusesCachedChunks) {
    // Empties the cache, so the chunk returned by the reset is the one available to the next
    // request.
    memory_heap_flush_cache();
    HeapGuard g;
    void *p = memory_heap_malloc(g.heap, 100, 8);
    EXPECT_EQ(memory_heap_reset(g.heap), 0);
    EXPECT_TRUE(memory_heap_is_empty(g.heap));
    void *q = memory_heap_malloc(g.heap, 100, 8);
    EXPECT_EQ(p, q); // the same chunk came back from the cache
    EXPECT_EQ(memory_heap_reset(nullptr), EINVAL);
}

TEST(MemoryHeap, ChunkSizedOversizedBlockServesLaterAsStandardChunk) {
    memory_heap_flush_cache();
    HeapGuard g;
    char *big = static_cast<char *>(memory_heap_malloc(g.heap, MEMORY_HEAP_CHUNK_SIZE, 8));
    // The reset puts the block into the cache, where its size makes it usable as a standard chunk.
    // The next small request then starts at the same address.
    memory_heap_reset(g.heap);
    char *small = static_cast<char *>(memory_heap_malloc(g.heap, 8, 8));
    EXPECT_EQ(small, big);
}

TEST(MemoryHeap, ReleasedControllerIsReused) {
    memory_heap_flush_cache();
    memory_heap_t *a = nullptr;
    ASSERT_EQ(memory_heap_create(&a, nullptr, nullptr), 0);
    // Kept only to compare addresses. It must not be used as a heap after the release.
    memory_heap_t *saved = a;
    memory_heap_release(&a);
    memory_heap_t *b = nullptr;
    ASSERT_EQ(memory_heap_create(&b, (void *)7, nullptr), 0);
    EXPECT_EQ(b, saved);
    EXPECT_EQ(memory_heap_get_private(b), (void *)7);
    EXPECT_TRUE(memory_heap_is_empty(b));
    memory_heap_release(&b);
    memory_heap_flush_cache();
}

// The callback is a plain function pointer without captures, so it leaves its arguments in globals
// for the test to read.
size_t g_failed_bytes = 0;
void *g_failed_priv = nullptr;
void on_fail(size_t bytes, void *priv) {
    g_failed_bytes = bytes;
    g_failed_priv = priv;
}
void *refuse(size_t) {
    return nullptr;
}

TEST(MemoryHeap, SystemRefusalCallsCallbackAndLeavesHeapUnchanged) {
    // A cached chunk would satisfy the request without asking the system, and the refusal would
    // never be reached. The guard is built before the allocator is replaced, so the heap itself
    // can still be created.
    memory_heap_flush_cache();
    HeapGuard g;
    memory_heap_declare_malloc_fail_callback(g.heap, on_fail);
    auto saved = memory_heap_os_malloc;
    memory_heap_os_malloc = refuse;
    EXPECT_EQ(memory_heap_malloc(g.heap, 10, 8), nullptr);
    // The callback gets the size asked of the system, not the 10 bytes requested. It is a full
    // chunk plus the space of three pointers.
    EXPECT_EQ(g_failed_bytes, MEMORY_HEAP_CHUNK_SIZE + 3 * sizeof(void *));
    EXPECT_EQ(g_failed_priv, (void *)0x1234);
    EXPECT_TRUE(memory_heap_is_empty(g.heap));
    // Without an own callback the global one is used.
    memory_heap_declare_malloc_fail_callback(g.heap, nullptr);
    auto old = memory_heap_declare_malloc_fail_global_callback(on_fail);
    g_failed_bytes = 0;
    EXPECT_EQ(memory_heap_malloc(g.heap, 70000, 8), nullptr);
    EXPECT_EQ(g_failed_bytes, 70000 + 3 * sizeof(void *));
    memory_heap_declare_malloc_fail_global_callback(old);
    // The allocator is a process-wide pointer, so it has to be restored or later tests would fail
    // to allocate.
    memory_heap_os_malloc = saved;
}

TEST(MemoryHeap, HeapsOnSeveralThreadsShareTheCaches) {
    int64_t before = memory_heap_allocated_heaps();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int round = 0; round < 200; ++round) {
                memory_heap_t *h = nullptr;
                ASSERT_EQ(memory_heap_create(&h, nullptr, nullptr), 0);
                std::vector<unsigned char *> blocks;
                // Twenty blocks of 5000 to 5019 bytes come to 100190 bytes per round.
                for (int i = 0; i < 20; ++i) {
                    auto *p =
                        static_cast<unsigned char *>(memory_heap_malloc(h, 5000 + (size_t)i, 8));
                    ASSERT_NE(p, nullptr);
                    // Fills each block with a value from 1 to 4 that belongs to this thread alone.
                    memset(p, t + 1, 5000 + (size_t)i);
                    blocks.push_back(p);
                }
                // A chunk handed to two heaps at once would show another thread's bytes.
                for (size_t i = 0; i < blocks.size(); ++i)
                    for (size_t k = 0; k < 5000 + i; k += 499)
                        ASSERT_EQ(blocks[i][k], t + 1);
                memory_heap_release(&h);
            }
        });
    }
    // The joins come before the count, since a running thread may still hold a heap.
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(memory_heap_allocated_heaps(), before);
    memory_heap_flush_cache();
}

TEST(MemoryHeap, CreateReportsNullOutArgument) {
    EXPECT_EQ(memory_heap_create(nullptr, nullptr, nullptr), EINVAL);
}

// A null source fails, and the log line carries the caller's file, line and note. The successful
// copy comes from the C allocator rather than a heap, so the test releases it with free.
TEST(UacAlloc, WrappersLogNoteOnFailure) {
    zvtest::LogCapture logs;
    EXPECT_EQ(zv_uac_strdup(nullptr, "Config object will not be created", "f.cpp", 12), nullptr);
    EXPECT_EQ(logs.count("strdup failed.  file: f.cpp  line: 12  src: <NULL> (Config object will "
                         "not be created)"),
              1u);
    char *s = ZV_UAC_STRDUP("x", nullptr);
    EXPECT_STREQ(s, "x");
    free(s);
}

} // namespace
