/*
 * zv_bitring.cpp - bit routines and the bit ring.
 */
#include "zv_bitring.h"

#include <errno.h>

namespace {

/* Mask of |count| bits (1..64) starting at bit |shift| of a word. */
inline uint64_t word_mask(uint64_t shift, uint64_t count) {
    // A shift by 64 is undefined in C++, so a full word takes the all-ones constant instead of the
    // subtraction. For example, shift 4 and count 3 give 0b111 << 4, bits 4 to 6.
    uint64_t m = count >= 64 ? ~UINT64_C(0) : ((UINT64_C(1) << count) - 1);
    return m << shift;
}

/* Set bits among |count| bits from |start|. */
uint64_t count_range(const uint64_t *bits, uint64_t start, uint64_t count) {
    uint64_t total = 0;
    while (count > 0) {
        uint64_t shift = start % 64;
        // Each pass stops at the end of a word: start 60 with count 10 takes 4 bits of word 0,
        // then 6 of word 1.
        uint64_t take = 64 - shift < count ? 64 - shift : count;
        total +=
            static_cast<uint64_t>(__builtin_popcountll(bits[start / 64] & word_mask(shift, take)));
        start += take;
        count -= take;
    }
    return total;
}

bool bit_is_set(const uint64_t *bits, uint64_t i) {
    return (bits[i / 64] >> (i % 64)) & 1;
}

} // namespace

extern "C" {

int zv_popcnt(uint64_t v) {
    return __builtin_popcountll(v);
}

int zv_popcnt64(uint64_t v) {
    return __builtin_popcountll(v);
}

int zv_popcnt32(uint32_t v) {
    return __builtin_popcount(v);
}

int zv_ffs64(uint64_t v) {
    return __builtin_ffsll(static_cast<long long>(v));
}

// Bits outside the range keep their state, but their word is rewritten whole, so even disjoint
// ranges sharing a word need serialised callers.
void zv_bitmap_set_range_val(uint64_t *bits, uint64_t start, uint64_t count, int value) {
    while (count > 0) {
        uint64_t shift = start % 64;
        uint64_t take = 64 - shift < count ? 64 - shift : count;
        uint64_t mask = word_mask(shift, take);
        if (value)
            bits[start / 64] |= mask;
        else
            bits[start / 64] &= ~mask;
        start += take;
        count -= take;
    }
}

uint64_t zv_bitmap_ff_val(const uint64_t *bits, uint64_t start, uint64_t count, int value) {
    uint64_t done = 0;
    while (done < count) {
        uint64_t pos = start + done;
        uint64_t shift = pos % 64;
        uint64_t take = 64 - shift < count - done ? 64 - shift : count - done;
        // Looking for a clear bit becomes looking for a set one in the inverted word. The mask
        // then drops neighbours, and the zero test guards the ctz builtin, which is undefined for
        // 0.
        uint64_t word = value ? bits[pos / 64] : ~bits[pos / 64];
        word &= word_mask(shift, take);
        if (word != 0)
            return done + static_cast<uint64_t>(__builtin_ctzll(word)) - shift;
        done += take;
    }
    return count;
}

int zv_bitring_init(zv_bitring_t *ring, uint64_t *storage, uint32_t size) {
    if (ring == nullptr || storage == nullptr || size == 0)
        return EINVAL;
    ring->low = 0;
    ring->high = 1;
    ring->count = 0;
    ring->size = size;
    ring->bits = storage;
    // The rest of the storage may hold anything: zv_bitring_set clears each position as high moves
    // over it.
    zv_bitmap_set_range_val(storage, 0, 1, 0);
    return 0;
}

int zv_bitring_set(zv_bitring_t *ring, uint64_t n) {
    if (ring == nullptr)
        return -1;
    const uint64_t size = ring->size;
    if (n < ring->low)
        return 1;
    // Written as a difference because low + size could overflow; the test above keeps n - low from
    // wrapping below zero.
    if (n - ring->low > size - 1)
        return -1;

    if (n >= ring->high) {
        /* Positions of high..n may still hold bits of the previous lap. */
        uint64_t pos = ring->high % size;
        uint64_t len = n - ring->high + 1;
        // With size 10, high 8 and n 11, pos is 8 and len 4: bits 8 and 9 are cleared, then bits 0
        // and 1.
        if (pos + len > size) {
            zv_bitmap_set_range_val(ring->bits, pos, size - pos, 0);
            zv_bitmap_set_range_val(ring->bits, 0, pos + len - size, 0);
        } else {
            zv_bitmap_set_range_val(ring->bits, pos, len, 0);
        }
        ring->high = n + 1;
    }

    // The bit of low itself stays clear between calls, so marking low moves the window without
    // setting or counting a bit.
    if (n != ring->low) {
        uint64_t pos = n % size;
        if (bit_is_set(ring->bits, pos))
            return 1;
        zv_bitmap_set_range_val(ring->bits, pos, 1, 1);
        ring->count++;
        return 0;
    }

    /* The window's first number is done: slide past the marked run after it. */
    ring->low = n + 1;
    uint64_t remaining = ring->high - ring->low;
    while (remaining > 0) {
        uint64_t pos = ring->low % size;
        // The scan cannot wrap, so a run reaching the end of the storage continues at position 0
        // in the next pass.
        uint64_t piece = size - pos < remaining ? size - pos : remaining;
        uint64_t run = zv_bitmap_ff_val(ring->bits, pos, piece, 0);
        ring->low += run;
        // The numbers passed leave the window and the count. Their bits stay set until high comes
        // round to them again.
        ring->count -= static_cast<uint32_t>(run);
        remaining -= run;
        if (run < piece)
            break;
    }
    // Keeps high above low. The new first number's bit may be left from an earlier lap, so it is
    // cleared.
    if (ring->low == ring->high) {
        zv_bitmap_set_range_val(ring->bits, ring->low % size, 1, 0);
        ring->high = ring->low + 1;
    }
    return 0;
}

uint32_t zv_bitring_countbits(const zv_bitring_t *ring) {
    if (ring == nullptr || ring->size == 0)
        return 0;
    const uint64_t size = ring->size;
    // Counts from the bits themselves, without reading the count field.
    uint64_t len = ring->high - ring->low;
    if (len > size)
        len = size;
    uint64_t pos = ring->low % size;
    uint64_t total;
    if (pos + len > size)
        total =
            count_range(ring->bits, pos, size - pos) + count_range(ring->bits, 0, pos + len - size);
    else
        total = count_range(ring->bits, pos, len);
    return static_cast<uint32_t>(total);
}

} // extern "C"
