/*
 * zv_bitring.h - bit routines and the bit ring.
 *
 * The bit ring tracks which numbers of a sliding window have been seen: every
 * number below |low| is done, numbers from |low| to |high| - 1 have a valid
 * bit, and the window is |size| numbers wide. Number n lives at bit
 * n mod size of the caller's storage. Marking the window's first number
 * slides the window past the run of marked numbers that follows.
 *
 * Bitmaps are arrays of 64-bit words: bit i is bit i mod 64 of word i / 64.
 * Nothing here takes a lock; callers serialise access.
 */
#ifndef ZV_BITRING_H
#define ZV_BITRING_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Sliding window of seen numbers; callers may read the fields directly. */
typedef struct zv_bitring {
    uint64_t low;   /* every number below it is done */
    uint64_t high;  /* one past the highest number whose bit is valid */
    uint32_t count; /* set bits between low and high */
    uint32_t size;  /* ring length in bits: the width of the window */
    uint64_t *bits; /* caller's storage of ceil(size / 64) words */
} zv_bitring_t;

/* Number of set bits of |v|. */
ZV_EXPORT int zv_popcnt(uint64_t v);
ZV_EXPORT int zv_popcnt64(uint64_t v);
/* Number of set bits of the 32-bit |v|. */
ZV_EXPORT int zv_popcnt32(uint32_t v);

/* 1-based position of the lowest set bit of |v|; 0 for 0. */
ZV_EXPORT int zv_ffs64(uint64_t v);

/*
 * Sets (|value| non-zero) or clears (|value| 0) the bits |start| to
 * |start| + |count| - 1 of |bits|. A |count| of 0 does nothing.
 */
ZV_EXPORT void zv_bitmap_set_range_val(uint64_t *bits, uint64_t start, uint64_t count, int value);

/*
 * Returns the offset from |start| of the first bit among the |count| bits
 * from |start| whose state equals |value| (non-zero: set, 0: clear), or
 * |count| when there is none; 0 for a |count| of 0.
 */
ZV_EXPORT uint64_t zv_bitmap_ff_val(const uint64_t *bits, uint64_t start, uint64_t count,
                                    int value);

/*
 * Starts |ring| over |storage| (ceil(|size| / 64) words, owned by the caller
 * and kept alive as long as the ring is used) with a window of |size| bits:
 * low 0, high 1, count 0, the bit of number 0 cleared.
 * Returns 0; EINVAL for a NULL |ring| or |storage| or a |size| of 0.
 */
ZV_EXPORT int zv_bitring_init(zv_bitring_t *ring, uint64_t *storage, uint32_t size);

/*
 * Marks number |n|. Returns 0 when newly marked, 1 when it was already marked
 * or lies below the window (done), -1 when it lies beyond the window
 * (|n| > low + size - 1) and nothing changed. Marking the window's first
 * number moves low past it and past the marked numbers that follow it.
 * A NULL |ring| gives -1.
 */
ZV_EXPORT int zv_bitring_set(zv_bitring_t *ring, uint64_t n);

/* Number of set bits at the positions of the numbers low to high - 1; 0 for NULL. */
ZV_EXPORT uint32_t zv_bitring_countbits(const zv_bitring_t *ring);

ZV_END_DECLS

#endif /* ZV_BITRING_H */
