// Buffers for the receiving path: zeroed, on a huge-page boundary from 2 MiB on (in huge pages
// only when not populated), every page present and ready for writing when asked to be populated
// (none before it is touched when not, and none touched when the kernel cannot), returned whole to
// the system; and the budget that bounds what the process's rings take together.
#include "vrel_ds_bufmem.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/populate_refused.h"

namespace {

constexpr size_t kHuge = 2u << 20;

size_t page() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

/*
 * The page-map entries of the pages of the page-aligned |p| .. |p| + |len|
 * (/proc/self/pagemap: bit 63 present, bit 56 mapped by this process alone);
 * empty when the map cannot be read.
 */
std::vector<uint64_t> page_map(const uint8_t *p, size_t len) {
    std::vector<uint64_t> v((len + page() - 1) / page());
    const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(p) / page() * 8);
    const ssize_t want = static_cast<ssize_t>(v.size() * 8);
    const ssize_t got = pread(fd, v.data(), static_cast<size_t>(want), at);
    close(fd);
    if (got != want)
        return {};
    return v;
}

constexpr uint64_t kPresent = 1ull << 63;
constexpr uint64_t kExclusive = 1ull << 56;

/*
 * Pages that a write would still fault in: not present, or present only as
 * the shared zero page (what a read leaves), which is not this process's own
 * page. -1 when the page map cannot be read.
 */
long not_writable_yet(const uint8_t *p, size_t len) {
    const std::vector<uint64_t> v = page_map(p, len);
    if (v.empty())
        return -1;
    long n = 0;
    for (uint64_t e : v)
        n += (e & (kPresent | kExclusive)) != (kPresent | kExclusive) ? 1 : 0;
    return n;
}

/* Pages of |p| .. |p| + |len| that are present in any form; -1 when the map cannot be read. */
long present(const uint8_t *p, size_t len) {
    const std::vector<uint64_t> v = page_map(p, len);
    if (v.empty())
        return -1;
    long n = 0;
    for (uint64_t e : v)
        n += (e & kPresent) != 0 ? 1 : 0;
    return n;
}

struct SizeCase {
    const char *name;
    size_t size;
};

class BufMem : public ::testing::TestWithParam<SizeCase> {};

TEST_P(BufMem, PresentZeroedAndWritable) {
    const size_t size = GetParam().size;
    uint8_t *p = vrel_ds_bufmem_alloc(size, VREL_DS_BUFMEM_POPULATE);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % page());
    if (size >= kHuge) {
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % kHuge);
    }
    // Every page is this process's own and in memory before anything touched it: the first
    // write (the receiver's copy of a block) does not fault.
    EXPECT_EQ(0, not_writable_yet(p, size));
    for (size_t o = 0; o < size; o += page())
        ASSERT_EQ(0, p[o]) << o;
    EXPECT_EQ(0, p[size - 1]);
    vrel_ds_bufmem_free(p, size);
    // Returned to the system: the first page is no longer mapped.
    std::vector<unsigned char> v(1);
    EXPECT_EQ(-1, mincore(p, page(), v.data()));
    EXPECT_EQ(ENOMEM, errno);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, BufMem,
    ::testing::Values(SizeCase{"OneByte", 1}, SizeCase{"UnderAPage", 4095},
                      SizeCase{"OverAPage", 4097}, SizeCase{"UnderAHugePage", kHuge - 1},
                      SizeCase{"AHugePage", kHuge}, SizeCase{"OverAHugePage", kHuge + 1},
                      // The disk ring at 10 Gbit/s: 12 units of 2048 blocks of 1408 bytes.
                      SizeCase{"RingAtTenGigabit", 12u * 2048u * 1408u}),
    [](const ::testing::TestParamInfo<SizeCase> &i) { return std::string(i.param.name); });

/* Whether the mapping holding |p| asked for huge pages (its "hg" flag in /proc/self/smaps); -1
 * when the map cannot be read. */
int asks_huge(const uint8_t *p) {
    FILE *f = fopen("/proc/self/smaps", "re");
    if (f == nullptr)
        return -1;
    const auto at = reinterpret_cast<uintptr_t>(p);
    char line[512];
    bool inside = false;
    int found = -1;
    while (found < 0 && fgets(line, sizeof(line), f) != nullptr) {
        unsigned long from = 0, to = 0;
        if (sscanf(line, "%lx-%lx ", &from, &to) == 2 && strchr(line, ':') != nullptr &&
            line[strspn(line, "0123456789abcdef")] == '-') {
            inside = at >= from && at < to;
        } else if (inside && strncmp(line, "VmFlags:", 8) == 0) {
            found = strstr(line, " hg") != nullptr ? 1 : 0;
        }
    }
    fclose(f);
    return found;
}

/*
 * A buffer of 2 MiB or more that is made present at once (the ring) keeps small pages; only one
 * whose pages come as it is written (a large file's cache) asks for huge pages, which save it a
 * fault per 4 KiB. Asking for them makes the kernel compact memory first where it is fragmented.
 */
TEST(BufMemPages, HugePagesOnlyForALazyBuffer) {
    const size_t size = 3 * kHuge;
    struct Row {
        int populate;
        int huge;
    } rows[] = {
        {VREL_DS_BUFMEM_LAZY, 1}, {VREL_DS_BUFMEM_POPULATE, 0}, {VREL_DS_BUFMEM_POPULATED_BY, 0}};
    for (const Row &r : rows) {
        uint8_t *p = vrel_ds_bufmem_alloc(size, r.populate);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % kHuge);
        const int huge = asks_huge(p);
        ASSERT_GE(huge, 0) << "no flags of the mapping in /proc/self/smaps";
        EXPECT_EQ(r.huge, huge) << r.populate;
        if (r.populate == VREL_DS_BUFMEM_POPULATED_BY) {
            EXPECT_EQ(0, present(p, size)); // the caller's to populate
            if (vrel_ds_bufmem_populate(p, size) == 0) {
                EXPECT_EQ(0, not_writable_yet(p, size));
            }
        }
        vrel_ds_bufmem_free(p, size);
    }
}

// Not populated (a buffer made on the receiver's own thread): no page is in memory until it is
// touched, so making it costs the receiver nothing; zeroed all the same, on the same boundaries.
TEST_P(BufMem, LazyBufferNotPopulatedAndZeroed) {
    const size_t size = GetParam().size;
    uint8_t *p = vrel_ds_bufmem_alloc(size, VREL_DS_BUFMEM_LAZY);
    ASSERT_NE(nullptr, p);
    if (size >= kHuge) {
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % kHuge);
    }
    EXPECT_EQ(0, present(p, size));
    for (size_t o = 0; o < size; o += page())
        ASSERT_EQ(0, p[o]) << o;
    vrel_ds_bufmem_free(p, size);
}

TEST(BufMemLimits, NothingToMapOrFree) {
    errno = 0;
    EXPECT_EQ(nullptr, vrel_ds_bufmem_alloc(0, 1));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(nullptr, vrel_ds_bufmem_alloc(SIZE_MAX, 1));
    vrel_ds_bufmem_free(nullptr, 4096);
    // Two buffers side by side do not share pages: freeing one leaves the other whole.
    uint8_t *a = vrel_ds_bufmem_alloc(kHuge + 1, 1);
    uint8_t *b = vrel_ds_bufmem_alloc(kHuge + 1, 1);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    b[kHuge] = 7;
    vrel_ds_bufmem_free(a, kHuge + 1);
    EXPECT_EQ(7, b[kHuge]);
    EXPECT_EQ(0, not_writable_yet(b, kHuge + 1));
    vrel_ds_bufmem_free(b, kHuge + 1);
}

/*
 * A kernel that cannot populate the buffer (memory is short) leaves it as it is: no page is
 * touched instead, as that would have the kernel kill the process where it should refuse. The
 * buffer is usable all the same, its pages coming as they are written.
 */
TEST(BufMemPopulate, RefusedLeavesThePagesAlone) {
    constexpr size_t size = 64u << 20;
    uint8_t *p = nullptr;
    int rc = 0;
    long absent = -1;
    const bool ran = zvtest::with_populate_refused([&] {
        p = vrel_ds_bufmem_alloc(size, 1);
        if (p == nullptr)
            return;
        const long in = present(p, size);
        absent = in < 0 ? -1 : static_cast<long>(size / page()) - in;
        rc = vrel_ds_bufmem_populate(p, size);
    });
    if (!ran)
        GTEST_SKIP() << "this system does not let a thread filter its calls";
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(static_cast<long>(size / page()), absent) << "pages were touched";
    EXPECT_EQ(ENOMEM, rc);
    p[size - 1] = 5;
    EXPECT_EQ(5, p[size - 1]);
    // Where the kernel can, the same call makes every page present.
    EXPECT_EQ(0, vrel_ds_bufmem_populate(p, size));
    EXPECT_EQ(0, not_writable_yet(p, size));
    vrel_ds_bufmem_free(p, size);
    EXPECT_EQ(EINVAL, vrel_ds_bufmem_populate(nullptr, size));
    EXPECT_EQ(EINVAL, vrel_ds_bufmem_populate(p, 0));
}

/* What a budget is charged for a buffer: its whole (huge) pages. */
TEST(BufMemBudget, MappedSize) {
    EXPECT_EQ(0u, vrel_ds_bufmem_mapped_size(0));
    EXPECT_EQ(page(), vrel_ds_bufmem_mapped_size(1));
    EXPECT_EQ(kHuge - kHuge % page(), vrel_ds_bufmem_mapped_size(kHuge - 1));
    EXPECT_EQ(kHuge, vrel_ds_bufmem_mapped_size(kHuge));
    EXPECT_EQ(2 * kHuge, vrel_ds_bufmem_mapped_size(kHuge + 1));
    EXPECT_EQ(0u, vrel_ds_bufmem_mapped_size(SIZE_MAX));
}

struct TakeCase {
    const char *name;
    uint64_t limit;
    uint64_t before; /* taken already */
    uint64_t n;
    int rc;
    uint64_t after;
};

/* A take within the limit is whole, one past it takes nothing, whatever the values. */
TEST(BufMemBudget, TakeWithinTheLimit) {
    constexpr uint64_t M = UINT64_MAX;
    const TakeCase cases[] = {
        {"bound", 1000, 0, 1000, 0, 1000},
        {"one past", 1000, 0, 1001, ENOMEM, 0},
        {"bound with some taken", 1000, 400, 600, 0, 1000},
        {"one past with some taken", 1000, 400, 601, ENOMEM, 400},
        {"nothing", 1000, 0, 0, 0, 0},
        {"nothing when full", 1000, 1000, 0, 0, 1000},
        {"nothing over a lowered limit", 500, 1000, 0, 0, 1000},
        {"one over a lowered limit", 500, 1000, 1, ENOMEM, 1000},
        {"limit 0", 0, 0, 1, ENOMEM, 0},
        {"largest within the largest limit", M, 0, M, 0, M},
        {"largest past the largest limit", M, 1, M, ENOMEM, 1},
        {"largest past a limit", 1000, 0, M, ENOMEM, 0},
        {"one past the largest limit", M, M, 1, ENOMEM, M},
    };
    for (const TakeCase &c : cases) {
        vrel_ds_bufmem_budget_t b{c.before};
        EXPECT_EQ(c.rc, vrel_ds_bufmem_budget_take(&b, c.n, c.limit)) << c.name;
        EXPECT_EQ(c.after, vrel_ds_bufmem_budget_used(&b)) << c.name;
        EXPECT_EQ(c.after < c.limit ? c.limit - c.after : 0,
                  vrel_ds_bufmem_budget_left(&b, c.limit))
            << c.name;
    }
    EXPECT_EQ(EINVAL, vrel_ds_bufmem_budget_take(nullptr, 1, 1));
    EXPECT_EQ(0u, vrel_ds_bufmem_budget_used(nullptr));
}

TEST(BufMemBudget, GiveBack) {
    vrel_ds_bufmem_budget_t b{0};
    ASSERT_EQ(0, vrel_ds_bufmem_budget_take(&b, 700, 1000));
    EXPECT_EQ(ENOMEM, vrel_ds_bufmem_budget_take(&b, 301, 1000));
    vrel_ds_bufmem_budget_give(&b, 200);
    EXPECT_EQ(500u, vrel_ds_bufmem_budget_used(&b));
    EXPECT_EQ(0, vrel_ds_bufmem_budget_take(&b, 500, 1000));
    // More given back than taken (a fault of the caller): never below nothing.
    vrel_ds_bufmem_budget_give(&b, 5000);
    EXPECT_EQ(0u, vrel_ds_bufmem_budget_used(&b));
    vrel_ds_bufmem_budget_give(nullptr, 1);
}

/* Threads taking at once never take more than the limit together, nor lose a take. */
TEST(BufMemBudget, ConcurrentTakesKeepTheLimit) {
    constexpr uint64_t limit = 20000;
    vrel_ds_bufmem_budget_t b{0};
    std::atomic<uint64_t> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++)
                if (vrel_ds_bufmem_budget_take(&b, 1, limit) == 0)
                    granted.fetch_add(1);
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(limit, granted.load());
    EXPECT_EQ(limit, vrel_ds_bufmem_budget_used(&b));
}

TEST(BufMemBudget, TheProcessHasOneRingBudgetAndKnowsItsMemory) {
    EXPECT_EQ(vrel_ds_bufmem_ring_budget(), vrel_ds_bufmem_ring_budget());
    const uint64_t mem = vrel_ds_bufmem_system_memory();
    EXPECT_GT(mem, 0u);
    EXPECT_LE(mem, static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * page());
}

} // namespace
