/*
 * zv_iovec.cpp - scatter/gather copies and the byte ring.
 */
#include "zv_iovec.h"

#include <string.h>

namespace {

/* A position inside a vector: entry and offset within it. */
struct iov_cursor {
    const struct iovec *iov;
    // May reach or pass the length of the current entry; settle() carries the excess over into the
    // following entries.
    size_t off;
};

/*
 * Moves |c| past entries it has fully consumed (and empty ones), so that it
 * points at a byte. Only called while bytes remain to be moved, which the
 * caller guarantees the vector holds.
 */
void settle(iov_cursor &c) {
    // The test is >= so that a fully used entry is left and an empty one is passed. With entries
    // of 3, 0 and 5 bytes and offset 7, the offset becomes 4, stays 4, and the cursor stops at
    // byte 4 of the third entry.
    while (c.off >= c.iov->iov_len) {
        c.off -= c.iov->iov_len;
        c.iov++;
    }
}

iov_cursor cursor_at(const struct iovec *iov, size_t offset) {
    return iov_cursor{iov, offset};
}

/* Calls |fn|(pointer, length) for each piece of |count| bytes of |iov| from |offset|. */
template <typename Fn>
void for_each_piece(const struct iovec *iov, size_t offset, size_t count, Fn fn) {
    iov_cursor c = cursor_at(iov, offset);
    while (count > 0) {
        // Settling comes at the top of the loop, not after the advance: once the last byte is
        // moved, the cursor may stand at the end of the vector, where there is no further entry to
        // read.
        settle(c);
        size_t avail = c.iov->iov_len - c.off;
        size_t take = avail < count ? avail : count;
        fn(static_cast<uint8_t *>(c.iov->iov_base) + c.off, take);
        c.off += take;
        count -= take;
    }
}

} // namespace

extern "C" {

void zv_iovec_cpy_to_mem(void *mem, const struct iovec *iov, size_t offset, size_t count) {
    auto *out = static_cast<uint8_t *>(mem);
    // The output pointer is captured by reference so that its advance carries over from one piece
    // to the next.
    for_each_piece(iov, offset, count, [&out](uint8_t *p, size_t n) {
        memcpy(out, p, n);
        out += n;
    });
}

void zv_iovec_cpy_from_mem(const struct iovec *iov, size_t offset, const void *mem, size_t count) {
    const auto *in = static_cast<const uint8_t *>(mem);
    for_each_piece(iov, offset, count, [&in](uint8_t *p, size_t n) {
        memcpy(p, in, n);
        in += n;
    });
}

void zv_iovec_dset(const struct iovec *iov, size_t offset, int byte, size_t count) {
    for_each_piece(iov, offset, count, [byte](uint8_t *p, size_t n) { memset(p, byte, n); });
}

void zv_iovec_dcpy(const struct iovec *dst, size_t dst_offset, const struct iovec *src,
                   size_t src_offset, size_t count) {
    iov_cursor d = cursor_at(dst, dst_offset);
    iov_cursor s = cursor_at(src, src_offset);
    while (count > 0) {
        settle(d);
        settle(s);
        // Each step takes the largest run that stays inside both entries. Copying 8 bytes from
        // entries of 6 and 2 into entries of 4 and 4 gives pieces of 4, 2 and 2.
        size_t take = d.iov->iov_len - d.off;
        if (s.iov->iov_len - s.off < take)
            take = s.iov->iov_len - s.off;
        if (count < take)
            take = count;
        memcpy(static_cast<uint8_t *>(d.iov->iov_base) + d.off,
               static_cast<const uint8_t *>(s.iov->iov_base) + s.off, take);
        d.off += take;
        s.off += take;
        count -= take;
    }
}

int zv_iovec_cpy(struct iovec *out, const struct iovec *in, size_t offset, size_t count) {
    int n = 0;
    for_each_piece(in, offset, count, [&out, &n](uint8_t *p, size_t len) {
        out[n].iov_base = p;
        out[n].iov_len = len;
        n++;
    });
    return n;
}

int zv_iovring_prep_writev(const zv_iovring_t *ring, struct iovec out[2]) {
    if (ring == nullptr || out == nullptr)
        return 0;
    // Equal indices must be caught here, or the wrapped case below would report an empty ring as
    // full of data.
    if (ring->read_idx == ring->write_idx)
        return 0;
    if (ring->read_idx < ring->write_idx) {
        out[0].iov_base = ring->storage + ring->read_idx;
        out[0].iov_len = ring->write_idx - ring->read_idx;
        return 1;
    }
    // Wrapped data: with capacity 8, read index 6 and write index 3, the entries are 2 bytes at 6
    // and 3 bytes at 0.
    out[0].iov_base = ring->storage + ring->read_idx;
    out[0].iov_len = ring->capacity - ring->read_idx;
    if (ring->write_idx == 0)
        return 1;
    out[1].iov_base = ring->storage;
    out[1].iov_len = ring->write_idx;
    return 2;
}

void *zv_iovring_ravel(const zv_iovring_t *ring, void *scratch, size_t limit, size_t *length) {
    if (ring == nullptr || length == nullptr)
        return nullptr;
    // Equal indices fall in here too, so an empty ring gives a non-NULL pointer with length 0.
    if (ring->read_idx <= ring->write_idx) {
        *length = ring->write_idx - ring->read_idx;
        return ring->storage + ring->read_idx;
    }
    size_t first = ring->capacity - ring->read_idx;
    if (first < limit && ring->write_idx > 0) {
        if (scratch == nullptr)
            return nullptr;
        // Cannot wrap around, since first is below limit here. With 2 bytes before the end, write
        // index 3 and limit 4, it takes 2 bytes from the start.
        size_t second = limit - first;
        if (second > ring->write_idx)
            second = ring->write_idx;
        memcpy(scratch, ring->storage + ring->read_idx, first);
        memcpy(static_cast<uint8_t *>(scratch) + first, ring->storage, second);
        *length = first + second;
        return scratch;
    }
    *length = first;
    return ring->storage + ring->read_idx;
}

void zv_iovring_insert(zv_iovring_t *ring, const void *bytes, size_t length) {
    // A capacity of 0 would make the modulo at the end divide by zero.
    if (ring == nullptr || bytes == nullptr || ring->capacity == 0)
        return;
    const auto *in = static_cast<const uint8_t *>(bytes);
    size_t to_end = ring->capacity - ring->write_idx;
    if (length <= to_end) {
        memcpy(ring->storage + ring->write_idx, in, length);
    } else {
        memcpy(ring->storage + ring->write_idx, in, to_end);
        memcpy(ring->storage, in + to_end, length - to_end);
    }
    // With capacity 8, write index 6 and 5 bytes, 2 go to the end, 3 to the start, and the index
    // becomes 11 % 8 = 3. Filling the last free byte would make the indices equal, which reads as
    // empty.
    ring->write_idx = static_cast<uint32_t>((ring->write_idx + length) % ring->capacity);
}

} // extern "C"
