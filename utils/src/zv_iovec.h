/*
 * zv_iovec.h - copies between scatter/gather vectors and flat memory, and a
 * byte ring that hands its readable bytes out as vectors.
 *
 * Vectors are arrays of struct iovec. An offset is a byte position in the
 * concatenation of a vector's entries. The vectors carry no entry count: the
 * caller guarantees that they cover offset plus count bytes.
 *
 * Byte ring: empty when the read and write indices are equal; one byte always
 * stays free, so it holds at most capacity - 1 bytes.
 *
 * Nothing here takes a lock; callers serialise access.
 */
#ifndef ZV_IOVEC_H
#define ZV_IOVEC_H

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Byte ring over caller storage. */
typedef struct zv_iovring {
    uint8_t *storage;   /* caller's storage of |capacity| bytes */
    uint32_t capacity;  /* storage length (bytes) */
    uint32_t read_idx;  /* index of the next byte to read */
    uint32_t write_idx; /* index where the next byte is written */
} zv_iovring_t;

/* Copies |count| bytes from |iov| at |offset| into the flat memory |mem|. */
ZV_EXPORT void zv_iovec_cpy_to_mem(void *mem, const struct iovec *iov, size_t offset, size_t count);

/* Copies |count| bytes from the flat memory |mem| into |iov| at |offset|. */
ZV_EXPORT void zv_iovec_cpy_from_mem(const struct iovec *iov, size_t offset, const void *mem,
                                     size_t count);

/* Fills |count| bytes of |iov| at |offset| with |byte|. */
ZV_EXPORT void zv_iovec_dset(const struct iovec *iov, size_t offset, int byte, size_t count);

/*
 * Copies |count| bytes from |src| at |src_offset| to |dst| at |dst_offset|,
 * skipping entries of length 0. The two ranges must not overlap.
 */
ZV_EXPORT void zv_iovec_dcpy(const struct iovec *dst, size_t dst_offset, const struct iovec *src,
                             size_t src_offset, size_t count);

/*
 * Writes into |out| the entries that describe |count| bytes of |in| from
 * |offset| (the first entry starts inside its input entry, the last one is
 * shortened; input entries of length 0 are left out) and returns how many
 * entries it wrote; 0 for a |count| of 0. |out| needs room for one entry per
 * input entry touched. The entries point into |in|'s memory; nothing is copied.
 */
ZV_EXPORT int zv_iovec_cpy(struct iovec *out, const struct iovec *in, size_t offset, size_t count);

/*
 * Describes the readable bytes of |ring| as 0, 1 or 2 entries in |out| (from
 * the read index to the end of storage, then from the start to the write
 * index when the data wraps) and returns the number of entries. Nothing is
 * consumed. 0 for a NULL |ring| or |out|.
 */
ZV_EXPORT int zv_iovring_prep_writev(const zv_iovring_t *ring, struct iovec out[2]);

/*
 * Returns a pointer to readable bytes of |ring| in one piece and their number
 * in |*length|. When the data wraps and the part up to the end of storage is
 * shorter than |limit|, that part and then min(|limit| - its length, write
 * index) bytes from the start of storage are copied into |scratch| (room for
 * |limit| bytes), which is returned. Otherwise the result points into the
 * ring's storage at the read index, with the length of that first piece
 * (which may exceed |limit|). Nothing is consumed. NULL for a NULL argument.
 */
ZV_EXPORT void *zv_iovring_ravel(const zv_iovring_t *ring, void *scratch, size_t limit,
                                 size_t *length);

/*
 * Copies |length| bytes at the write index of |ring|, wrapping at the end of
 * storage, and advances the write index. The caller inserts no more than the
 * free space (capacity - used bytes - 1). Nothing for a NULL argument.
 */
ZV_EXPORT void zv_iovring_insert(zv_iovring_t *ring, const void *bytes, size_t length);

ZV_END_DECLS

#endif /* ZV_IOVEC_H */
