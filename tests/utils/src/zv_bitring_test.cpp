/*
 * Checks bit counting, setting and searching bit ranges that cross 64-bit words, and a sliding
 * window of marked numbers kept in a ring of such words. The ring tests share a fixture that owns
 * both the words and the ring, and each calls init() before marking anything, except the one that
 * passes bad arguments. The last test works out the expected result and window from a std::set
 * first, then makes the real call and compares every field after each step.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "zv_bitring.h"

namespace {

// zv_ffs64 numbers bits from 1 and keeps 0 for "no bit set": the lowest set bit of 0xF0F0 has
// index 4, so the answer is 5.
TEST(ZvBits, CountsAndFirstSetBit) {
    const struct {
        uint64_t v;
        int pop;
        int ffs;
    } cases[] = {
        {0, 0, 0},
        {1, 1, 1},
        {8, 1, 4},
        {0x8000000000000000ULL, 1, 64},
        {0xFFFFFFFFFFFFFFFFULL, 64, 1},
        {0xF0F0, 8, 5},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zv_popcnt(c.v), c.pop) << c.v;
        EXPECT_EQ(zv_popcnt64(c.v), c.pop) << c.v;
        EXPECT_EQ(zv_ffs64(c.v), c.ffs) << c.v;
    }
    EXPECT_EQ(zv_popcnt32(0xFFFFFFFFu), 32);
    EXPECT_EQ(zv_popcnt32(0x80000001u), 2);
}

TEST(ZvBits, SetRangeAcrossWords) {
    std::vector<uint64_t> bits(3, 0);
    zv_bitmap_set_range_val(bits.data(), 60, 70, 1); // bits 60..129
    // The 70 bits split as 4 in the first word (60..63), 64 in the second and 2 in the third (128
    // and 129).
    EXPECT_EQ(bits[0], 0xF000000000000000ULL);
    EXPECT_EQ(bits[1], ~0ULL);
    EXPECT_EQ(bits[2], 0x3ULL);
    zv_bitmap_set_range_val(bits.data(), 62, 4, 0); // clears 62..65
    EXPECT_EQ(bits[0], 0x3000000000000000ULL);
    EXPECT_EQ(bits[1], ~0ULL << 2);
    zv_bitmap_set_range_val(bits.data(), 0, 0, 1); // count 0: nothing
    EXPECT_EQ(bits[0], 0x3000000000000000ULL);
}

TEST(ZvBits, FindFirstOfAValue) {
    std::vector<uint64_t> bits(4, 0);
    zv_bitmap_set_range_val(bits.data(), 3, 70, 1); // bits 3..72 set
    // The result is an offset from the start bit, and equals the count when nothing is found. Here
    // 70 means not found; in the next call it means bit 73, as 73 - 3 = 70.
    EXPECT_EQ(zv_bitmap_ff_val(bits.data(), 3, 70, 0), 70u) << "70 set bits hold no clear one";
    EXPECT_EQ(zv_bitmap_ff_val(bits.data(), 3, 80, 0), 70u);
    EXPECT_EQ(zv_bitmap_ff_val(bits.data(), 0, 100, 1), 3u);
    EXPECT_EQ(zv_bitmap_ff_val(bits.data(), 73, 100, 1), 100u);
    EXPECT_EQ(zv_bitmap_ff_val(bits.data(), 10, 0, 1), 0u);
    bits[3] = 1ULL << 5; // bit 197
    EXPECT_EQ(zv_bitmap_ff_val(bits.data(), 73, 150, 1), 197u - 73u);
}

class BitringTest : public ::testing::Test {
protected:
    void init(uint32_t size) {
        storage_.assign((size + 63) / 64, ~0ULL); // stale bits must not show through
        ASSERT_EQ(zv_bitring_init(&ring_, storage_.data(), size), 0);
    }
    std::vector<uint64_t> storage_;
    zv_bitring_t ring_{};
};

TEST_F(BitringTest, WindowSlidesOverMarkedRun) {
    init(8);
    EXPECT_EQ(ring_.low, 0u);
    // high is one past the highest number seen and stays at least low + 1, even with nothing
    // marked.
    EXPECT_EQ(ring_.high, 1u);
    for (uint64_t n : {1, 2, 3}) {
        EXPECT_EQ(zv_bitring_set(&ring_, n), 0) << n;
        EXPECT_EQ(ring_.low, 0u);
    }
    EXPECT_EQ(ring_.count, 3u);
    EXPECT_EQ(zv_bitring_countbits(&ring_), 3u);

    EXPECT_EQ(zv_bitring_set(&ring_, 0), 0);
    // Marking low itself closes the gap: low runs past 1, 2 and 3 to 4, their marks leave the
    // count, and high moves from 4 to 5 to stay above low.
    EXPECT_EQ(ring_.low, 4u);
    EXPECT_EQ(ring_.count, 0u);
    EXPECT_EQ(ring_.high, 5u);
    EXPECT_EQ(zv_bitring_countbits(&ring_), 0u);

    EXPECT_EQ(zv_bitring_set(&ring_, 2), 1) << "below the window: done";
    EXPECT_EQ(zv_bitring_set(&ring_, 12), -1) << "beyond low + size - 1";
    EXPECT_EQ(zv_bitring_set(&ring_, 11), 0) << "the window's last number";
    EXPECT_EQ(zv_bitring_set(&ring_, 11), 1) << "already marked";
}

TEST_F(BitringTest, BadArguments) {
    uint64_t word = 0;
    EXPECT_EQ(zv_bitring_init(nullptr, &word, 8), EINVAL);
    EXPECT_EQ(zv_bitring_init(&ring_, nullptr, 8), EINVAL);
    EXPECT_EQ(zv_bitring_init(&ring_, &word, 0), EINVAL);
    EXPECT_EQ(zv_bitring_set(nullptr, 0), -1);
    EXPECT_EQ(zv_bitring_countbits(nullptr), 0u);
}

// Marks numbers in a shuffled order within the window and compares every
// result and field with a plain model, over many laps of the ring (so runs
// and cleared ranges wrap past the end of the storage).
TEST_F(BitringTest, MatchesAModelOverManyLaps) {
    // Less than one word, exactly one, and two sizes whose last word is only partly used.
    for (uint32_t size : {8u, 64u, 100u, 200u}) {
        init(size);
        // Seeding with the size makes a failing step repeatable.
        std::mt19937_64 rng(size);
        uint64_t low = 0, high = 1;
        std::set<uint64_t> marked; // marked numbers >= low
        for (int step = 0; step < 20000; step++) {
            // Mostly inside the window, sometimes below or beyond it.
            uint64_t n = low + rng() % (size + 2);
            // With low above 3, subtracting at most 3 cannot wrap the unsigned number below zero.
            if (rng() % 16 == 0 && low > 3)
                n = low - 1 - rng() % 3;
            int want;
            if (n < low) {
                want = 1;
            } else if (n > low + size - 1) {
                want = -1;
            } else {
                if (n >= high)
                    high = n + 1;
                if (n != low) {
                    want = marked.count(n) ? 1 : 0;
                    marked.insert(n);
                } else {
                    want = 0;
                    // low is never put in the set: with low 4 and {5, 6} marked, marking 4 takes
                    // low to 7 and empties the set.
                    low = n + 1;
                    while (marked.count(low)) {
                        marked.erase(low);
                        low++;
                    }
                    if (low == high)
                        high = low + 1;
                }
            }
            ASSERT_EQ(zv_bitring_set(&ring_, n), want)
                << "size " << size << " step " << step << " n " << n;
            ASSERT_EQ(ring_.low, low);
            ASSERT_EQ(ring_.high, high);
            ASSERT_EQ(ring_.count, marked.size());
            ASSERT_EQ(zv_bitring_countbits(&ring_), marked.size());
        }
        EXPECT_GT(low, 10u * size) << "the window must have travelled many laps";
    }
}

} // namespace
