// Buffers for the receiving path: zeroed, on a huge-page boundary from 2 MiB on, every page
// present when asked to be populated, and returned whole to the system.
#include "vrel_ds_bufmem.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr size_t kHuge = 2u << 20;

size_t page() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

/* Pages of the page-aligned |p| .. |p| + |len| that are not in memory, or -1. */
long missing(const uint8_t *p, size_t len) {
    std::vector<unsigned char> v((len + page() - 1) / page());
    if (mincore(const_cast<uint8_t *>(p), len, v.data()) != 0)
        return -1;
    long n = 0;
    for (unsigned char c : v)
        n += (c & 1) == 0 ? 1 : 0;
    return n;
}

struct SizeCase {
    const char *name;
    size_t size;
};

class BufMem : public ::testing::TestWithParam<SizeCase> {};

TEST_P(BufMem, PresentZeroedAndWritable) {
    const size_t size = GetParam().size;
    uint8_t *p = vrel_ds_bufmem_alloc(size, 1);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % page());
    if (size >= kHuge) {
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % kHuge);
    }
    EXPECT_EQ(0, missing(p, size));
    for (size_t o = 0; o < size; o += page())
        ASSERT_EQ(0, p[o]) << o;
    EXPECT_EQ(0, p[size - 1]);
    p[size - 1] = 2;
    p[0] = 1;
    EXPECT_EQ(1, p[0]);
    if (size > 1) {
        EXPECT_EQ(2, p[size - 1]);
    }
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

// Not populated: zeroed and usable all the same, on the same boundaries.
TEST_P(BufMem, LazyBufferZeroedAndWritable) {
    const size_t size = GetParam().size;
    uint8_t *p = vrel_ds_bufmem_alloc(size, 0);
    ASSERT_NE(nullptr, p);
    if (size >= kHuge) {
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % kHuge);
    }
    for (size_t o = 0; o < size; o += page())
        ASSERT_EQ(0, p[o]) << o;
    p[size - 1] = 3;
    EXPECT_EQ(3, p[size - 1]);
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
    EXPECT_EQ(0, missing(b, kHuge + 1));
    vrel_ds_bufmem_free(b, kHuge + 1);
}

} // namespace
