/*
 * f3_chunker.cpp - storage chunk mapping of one file (see f3_chunker.h).
 */
#include "f3_chunker.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "zv_errors.h"
#include "zv_log.h"

namespace {

// Lends out the blocks of one file from chunks that a storage owner supplies, and returns each
// chunk once its blocks are finished with. A chunk enters through obtain, which wraps it in a
// tracker; push hashes the tracker by chunk index, and unlink followed by put_back ends its life.
// When sending, f3_chunker_tx_read fetches chunks on demand and f3_chunker_tx_update releases
// them; when receiving, f3_chunker_rx_claim fetches them in order and f3_chunker_rx_write marks
// blocks and releases completed chunks. Both directions share the position, the chunk count and
// the hash table, so a mapper must be initialised first and serves one direction.
uint64_t ceil_div(uint64_t a, uint64_t b) {
    return (a + b - 1) / b;
}

uint64_t data_len(const f3_chunk_tracker_t *t) {
    return t->desc.iov != nullptr ? t->desc.iov->iov_len : 0;
}

/* Blocks of a chunk of |len| bytes, at least 1. */
uint64_t ring_blocks(uint64_t len, uint64_t block_size) {
    // 2,500 bytes in blocks of 1,000 give 3. An empty chunk would give 0, and its ring would then
    // count as done before anything was marked.
    uint64_t n = ceil_div(len, block_size);
    return n > 0 ? n : 1;
}

// Rounded up, so a size that is no multiple of the block size ends in a short block: 2,500 / 1,000
// gives 3. The result depends on the nominal chunk size, not on a chunk's actual length, so block
// numbers map the same way for a short final chunk.
uint64_t per_chunk(const f3_chunker_t *m) {
    return ceil_div(m->chunk_size, m->block_size);
}

// The nonzero sizes matter because callers go on to divide by the block size and by per_chunk.
bool usable(const f3_chunker_t *m) {
    return m != nullptr && m->owner != nullptr && m->block_size != 0 && m->chunk_size != 0;
}

f3_chunk_tracker_t *find(const f3_chunker_t *m, uint64_t chunk) {
    // Chunks 5 and 1029 share bucket 5, so the full index has to be compared.
    for (f3_chunk_tracker_t *t = m->buckets[chunk % F3_CHUNKER_BUCKETS]; t != nullptr; t = t->next)
        if (t->desc.index == chunk)
            return t;
    return nullptr;
}

// Does not look for duplicates: callers push only a chunk that they have just obtained and that is
// not in the table.
void push(f3_chunker_t *m, f3_chunk_tracker_t *t) {
    f3_chunk_tracker_t **head = &m->buckets[t->desc.index % F3_CHUNKER_BUCKETS];
    t->next = *head;
    if (*head != nullptr)
        (*head)->pprev = &t->next;
    *head = t;
    // For the first tracker this is the address of the bucket itself, which lets unlink remove a
    // chain's head without a special case.
    t->pprev = head;
}

// Needs no walk of the chain and no mapper, but the tracker must be linked, as pprev is followed
// unchecked.
void unlink(f3_chunk_tracker_t *t) {
    *t->pprev = t->next;
    if (t->next != nullptr)
        t->next->pprev = t->pprev;
    t->next = nullptr;
    t->pprev = nullptr;
}

/* Obtains chunk |chunk| from the owner into a new tracker (not yet pushed). */
int obtain(f3_chunker_t *m, uint64_t chunk, f3_chunk_tracker_t **out, bool *last) {
    *out = nullptr;
    *last = false;
    if (m->owner->chunk_size == 0)
        m->owner->chunk_size = static_cast<uint32_t>(m->chunk_size);
    if (m->owner->get == nullptr)
        return EINVAL;
    pvcl_vio_req_t desc;
    // Leaves iov null unless the owner fills it in; the checks below depend on that.
    memset(&desc, 0, sizeof(desc));
    desc.index = chunk;
    int rc = m->owner->get(m->owner, &desc);
    // EEND delivers a chunk as well, so it counts as obtained. It is turned into the |last| flag
    // and the caller sees 0.
    if (rc == 0 || rc == EEND)
        m->obtained++;
    if (rc == EEND)
        *last = true;
    else if (rc != 0)
        return rc;
    f3_chunk_tracker_t *t = f3_chunk_tracker_create(&desc, m->block_size);
    if (t == nullptr) {
        // The chunk cannot be tracked: hand it back unused.
        if (desc.iov != nullptr) {
            // Length 0 tells the owner that the chunk is dropped, not filled with data.
            desc.iov->iov_len = 0;
            if (m->owner->put != nullptr)
                (void)m->owner->put(m->owner, &desc);
        }
        return ENOMEM;
    }
    *out = t;
    return 0;
}

/* Puts a tracker's chunk back (unlinked) and frees it. Returns put's result. */
int put_back(f3_chunker_t *m, f3_chunk_tracker_t *t) {
    // The owner is given the descriptor inside the tracker, so the tracker can be freed only
    // afterwards. It is freed even when put fails, so callers must not touch it again.
    int rc = m->owner->put != nullptr ? m->owner->put(m->owner, &t->desc) : 0;
    f3_chunk_tracker_destroy(t);
    return rc;
}

} // namespace

extern "C" {

/* ---- Trackers ------------------------------------------------------------- */

int f3_chunk_tracker_init(f3_chunk_tracker_t *t, const pvcl_vio_req_t *desc, uint64_t block_size) {
    if (t == nullptr || desc == nullptr || desc->iov == nullptr || block_size == 0)
        return EINVAL;
    uint64_t blocks = ring_blocks(desc->iov->iov_len, block_size);
    // The ring takes its size as 32 bits, so a larger count is refused here instead of being cut
    // by the cast below.
    if (blocks > UINT32_MAX)
        return EINVAL;
    t->next = nullptr;
    t->pprev = nullptr;
    t->desc = *desc;
    t->block_size = block_size;
    // Whole 64-bit words are cleared: 65 blocks take 2 words, 16 bytes.
    memset(t->bits, 0, ceil_div(blocks, 64) * sizeof(uint64_t));
    return zv_bitring_init(&t->ring, t->bits, static_cast<uint32_t>(blocks));
}

f3_chunk_tracker_t *f3_chunk_tracker_create(const pvcl_vio_req_t *desc, uint64_t block_size) {
    if (desc == nullptr || desc->iov == nullptr || block_size == 0)
        return nullptr;
    uint64_t blocks = ring_blocks(desc->iov->iov_len, block_size);
    // Must use the same block count as f3_chunk_tracker_init, which clears this many words behind
    // the record.
    size_t size = sizeof(f3_chunk_tracker_t) + ceil_div(blocks, 64) * sizeof(uint64_t);
    auto *t = static_cast<f3_chunk_tracker_t *>(calloc(1, size));
    if (t == nullptr)
        return nullptr;
    if (f3_chunk_tracker_init(t, desc, block_size) != 0) {
        free(t);
        return nullptr;
    }
    return t;
}

void f3_chunk_tracker_destroy(f3_chunk_tracker_t *t) {
    free(t);
}

void f3_chunk_tracker_fini(f3_chunk_tracker_t *) {}

void f3_chunk_tracker_read(const f3_chunk_tracker_t *t, vrel_blockio_buf_t *out, uint64_t index) {
    if (t == nullptr || out == nullptr)
        return;
    uint64_t len = data_len(t);
    uint64_t b = t->block_size;
    out->data = t->desc.iov != nullptr ? static_cast<uint8_t *>(t->desc.iov->iov_base) + index * b
                                       : nullptr;
    // With 2,500 bytes and blocks of 1,000, index 1 gets 1,000 bytes, index 2 gets 500 and index 3
    // gets 0. The data pointer is set even past the end, so callers must go by the length.
    uint64_t start = index * b;
    if (len == 0 || start >= len)
        out->len = 0;
    else if (start + b >= len)
        out->len = len - start;
    else
        out->len = b;
}

int f3_chunk_tracker_mark(f3_chunk_tracker_t *t, uint64_t index) {
    if (t == nullptr || index >= t->ring.size)
        return -1;
    return zv_bitring_set(&t->ring, index);
}

int f3_chunk_tracker_is_done(const f3_chunk_tracker_t *t) {
    // Compares with the current ring size, so cutting the ring in f3_chunk_tracker_truncate can
    // complete a chunk without another mark.
    return t != nullptr && t->ring.low >= t->ring.size;
}

int f3_chunk_tracker_block_is_marked(const f3_chunk_tracker_t *t, uint64_t index) {
    if (t == nullptr)
        return 0;
    // Blocks below |low| all count as marked and those from |high| on as unmarked; only the range
    // between needs its bit looked up.
    if (index < t->ring.low)
        return 1;
    if (index >= t->ring.high || index >= t->ring.size)
        return 0;
    return static_cast<int>((t->ring.bits[index / 64] >> (index % 64)) & 1);
}

void f3_chunk_tracker_truncate(f3_chunk_tracker_t *t, uint64_t index, uint64_t len) {
    if (t == nullptr || t->desc.iov == nullptr)
        return;
    // Index 2 with 500 bytes and blocks of 1,000 gives a new length of 2,500.
    uint64_t total = index * t->block_size + len;
    // The chunk can only shrink: its buffer and bitmap are sized for what was lent.
    if (total > t->desc.iov->iov_len)
        total = t->desc.iov->iov_len;
    t->desc.iov->iov_len = total;
    uint64_t blocks = ring_blocks(total, t->block_size);
    if (blocks < t->ring.size)
        t->ring.size = static_cast<uint32_t>(blocks);
}

/* ---- The mapper ------------------------------------------------------------ */

int f3_chunker_init(f3_chunker_t *m, pvcl_vio_t *owner, uint64_t block_size, uint64_t chunk_size) {
    if (m == nullptr)
        return EINVAL;
    memset(m, 0, sizeof(*m));
    // Set after the zeroing because 0 is a valid block index and would name the first block as the
    // last.
    m->last_block = F3_CHUNKER_LAST_UNKNOWN;
    if (block_size == 0 || chunk_size == 0)
        return EINVAL;
    m->owner = owner;
    m->block_size = block_size;
    m->chunk_size = chunk_size;
    return 0;
}

void f3_chunker_fini(f3_chunker_t *m) {
    if (m == nullptr)
        return;
    // |head| refers to the bucket itself, which unlink rewrites through pprev; that is what moves
    // the inner loop on.
    for (f3_chunk_tracker_t *&head : m->buckets) {
        while (head != nullptr) {
            f3_chunk_tracker_t *t = head;
            unlink(t);
            if (t->desc.iov != nullptr)
                t->desc.iov->iov_len = 0;
            if (m->owner != nullptr)
                (void)put_back(m, t);
            else
                f3_chunk_tracker_destroy(t);
        }
    }
    // Zero sizes and a null owner make usable() refuse later calls.
    memset(m, 0, sizeof(*m));
}

f3_chunker_t *f3_chunker_create(pvcl_vio_t *owner, uint64_t block_size, uint64_t chunk_size) {
    auto *m = static_cast<f3_chunker_t *>(malloc(sizeof(f3_chunker_t)));
    if (m != nullptr && f3_chunker_init(m, owner, block_size, chunk_size) != 0) {
        free(m);
        m = nullptr;
    }
    return m;
}

void f3_chunker_destroy(f3_chunker_t *m) {
    if (m == nullptr)
        return;
    f3_chunker_fini(m);
    free(m);
}

int f3_chunker_tx_read(f3_chunker_t *m, vrel_blockio_buf_t *out, uint64_t block, int nowait) {
    if (!usable(m) || out == nullptr)
        return EINVAL;
    uint64_t p = per_chunk(m);
    uint64_t chunk = block / p;
    f3_chunk_tracker_t *t = find(m, chunk);
    if (t == nullptr) {
        if (nowait)
            return EBUSY;
        bool last = false;
        int rc = obtain(m, chunk, &t, &last);
        if (rc != 0)
            return rc;
        if (last) {
            uint64_t len = data_len(t);
            // With 4 blocks per chunk, chunk 3 holding 2,500 bytes in blocks of 1,000 makes block
            // 12 + 2 = 14 the last. An empty final chunk makes its first block the last, which
            // avoids len - 1 wrapping.
            m->last_block = len == 0 ? chunk * p : chunk * p + (len - 1) / m->block_size;
        }
        push(m, t);
        // Reads may ask for chunks in any order, so this is only a high-water mark.
        if (m->chunk_count < chunk + 1)
            m->chunk_count = chunk + 1;
    }
    f3_chunk_tracker_read(t, out, block % p);
    return block == m->last_block ? EEND : 0;
}

void f3_chunker_tx_return(f3_chunker_t *) {}

void f3_chunker_tx_update(f3_chunker_t *m, uint64_t block) {
    if (!usable(m) || block == F3_CHUNKER_LAST_UNKNOWN || block <= m->position)
        return;
    uint64_t p = per_chunk(m);
    // Starts at the chunk holding the old position, which may have been only partly acknowledged.
    // With 4 blocks per chunk, moving from 5 to 14 releases chunks 1 and 2; chunks not in hand are
    // skipped.
    for (uint64_t chunk = m->position / p; chunk < block / p; chunk++) {
        f3_chunk_tracker_t *t = find(m, chunk);
        if (t != nullptr) {
            unlink(t);
            (void)put_back(m, t);
        }
    }
    // The chunk holding |block| itself is complete when it is a final,
    // shorter chunk whose blocks all lie below |block|.
    f3_chunk_tracker_t *t = find(m, block / p);
    // A final chunk of 3 blocks out of 4 goes back at block 15, since 15 % 4 = 3 reaches its ring
    // size.
    if (t != nullptr && block % p >= t->ring.size) {
        unlink(t);
        (void)put_back(m, t);
    }
    m->position = block;
}

int f3_chunker_rx_claim(f3_chunker_t *m, vrel_blockio_buf_t *out, uint64_t block, int nowait) {
    if (!usable(m) || out == nullptr)
        return EINVAL;
    uint64_t p = per_chunk(m);
    uint64_t chunk = block / p;
    if (nowait && chunk >= m->chunk_count)
        return EBUSY;
    // Fetches the chunks in between too. The count grows only after a push, so after an error a
    // later claim resumes at the chunk that failed.
    while (m->chunk_count <= chunk) {
        f3_chunk_tracker_t *t = nullptr;
        bool last = false;
        int rc = obtain(m, m->chunk_count, &t, &last);
        if (rc != 0)
            return rc;
        push(m, t);
        m->chunk_count++;
    }
    f3_chunk_tracker_t *t = find(m, chunk);
    if (t == nullptr)
        return EINVAL; /* written through already */
    f3_chunk_tracker_read(t, out, block % p);
    return 0;
}

int f3_chunker_rx_write(f3_chunker_t *m, const vrel_blockio_buf_t *buf, uint64_t block,
                        uint32_t *progress) {
    if (progress != nullptr)
        *progress = 0;
    if (!usable(m) || buf == nullptr)
        return EINVAL;
    uint64_t p = per_chunk(m);
    uint64_t chunk = block / p;
    f3_chunk_tracker_t *t = find(m, chunk);
    if (t == nullptr) {
        if (block < m->position)
            return 0; /* a copy of a block already written through */
        return EINVAL;
    }
    uint64_t index = block % p;
    // Marking must come before the cut below: a last block of length 0 at index 2 shrinks the ring
    // to 2 blocks, and index 2 would then be refused.
    int mark = f3_chunk_tracker_mark(t, index);
    if (mark < 0)
        return EINVAL;
    if (mark > 0)
        zv_log("Block %llu was already marked!", static_cast<unsigned long long>(index));
    if (block == m->last_block)
        f3_chunk_tracker_truncate(t, index, buf->len);

    int rc = 0;
    // Only the block at the position can move it on; a block written ahead of it just leaves its
    // mark for a later pass.
    if (block == m->position) {
        while (t != nullptr) {
            m->position = t->desc.index * p + t->ring.low;
            if (!f3_chunk_tracker_is_done(t))
                break;
            // Saved now because put_back frees the tracker.
            uint64_t next = t->desc.index + 1;
            unlink(t);
            rc = put_back(m, t);
            if (rc != 0)
                break;
            if (progress != nullptr)
                *progress = 1;
            t = find(m, next);
            // Skips the unused block numbers of a short chunk: chunk 3 with 3 blocks out of 4
            // leaves the position at 15, and this moves it to 16. If the next chunk is in hand,
            // the loop takes the position from its ring and may release it too.
            if (t == nullptr)
                m->position = next * p;
        }
    }
    if (rc != 0)
        return rc;
    if (m->last_block != F3_CHUNKER_LAST_UNKNOWN && m->position > m->last_block) {
        rc = m->owner->put != nullptr ? m->owner->put(m->owner, nullptr) : 0;
        return rc == 0 || rc == EEND ? EEND : rc;
    }
    return 0;
}

int f3_chunker_rx_has_block(const f3_chunker_t *m, uint64_t block) {
    if (!usable(m))
        return 0;
    // Answered without a tracker, as the chunk may have gone back already.
    if (block < m->position)
        return 1;
    uint64_t p = per_chunk(m);
    const f3_chunk_tracker_t *t = find(m, block / p);
    return t != nullptr ? f3_chunk_tracker_block_is_marked(t, block % p) : 0;
}

uint64_t f3_chunker_blocks_per_chunk(const f3_chunker_t *m) {
    return m != nullptr && m->block_size != 0 ? per_chunk(m) : 0;
}

} // extern "C"
