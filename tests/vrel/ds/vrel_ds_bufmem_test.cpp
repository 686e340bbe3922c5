// Buffers for the receiving path: zeroed, on a huge-page boundary from 2 MiB on, every page
// present and ready for writing when asked to be populated (none before it is touched when
// not), and returned whole to the system.
#include "vrel_ds_bufmem.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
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
    uint8_t *p = vrel_ds_bufmem_alloc(size, 1);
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

// Not populated (a buffer made on the receiver's own thread): no page is in memory until it is
// touched, so making it costs the receiver nothing; zeroed all the same, on the same boundaries.
TEST_P(BufMem, LazyBufferNotPopulatedAndZeroed) {
    const size_t size = GetParam().size;
    uint8_t *p = vrel_ds_bufmem_alloc(size, 0);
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

} // namespace
