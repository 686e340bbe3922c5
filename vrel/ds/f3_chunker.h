/*
 * f3_chunker.h - storage chunk mapping of one file: between the data
 * threads, which work in blocks of the session's block size, and a storage
 * file opened for chunked I/O, which hands out and takes back whole chunks.
 *
 * Blocks here are 0-based indices within the file (own block number - 1).
 * With block size B and chunk size S a chunk holds P = ceil(S / B) blocks;
 * block k lies in chunk k / P at index k mod P, at byte (k mod P) x B of the
 * chunk's data. Chunk indices are 0-based.
 *
 * The owner is the storage layer's handle of the opened file (pvcl_vio_t,
 * pvcl_types.h): its |get| operation fills a chunk descriptor
 * (pvcl_vio_req_t: the chunk's {data, length} pair, its index) for a given
 * index, returning 0, EEND for the file's last chunk, or an error; its |put|
 * operation hands a chunk back (written data when receiving, a released
 * chunk when sending, a chunk truncated to length 0 when dropped), or with
 * no descriptor marks the end of the file. Each chunk passes from get to put
 * exactly once.
 *
 * Receiving: chunks are obtained in order as blocks are claimed; written
 * blocks are marked in the chunk's tracker; a chunk goes back to storage as
 * soon as every one of its blocks is written and every chunk before it has
 * gone back (the position then moves past it); once the position passes
 * the file's last block the end of the file is put. The receiving side sets
 * |last_block| when it learns which block is the file's last (the mapper
 * then cuts that block's chunk after it). Sending: chunks are obtained as
 * blocks are read (EEND from get tells the file's last block) and given
 * back once the peer has acknowledged every block in them.
 *
 * Ownership: the mapper owns its trackers; the chunk memory stays the
 * owner's. Block buffers handed out point into a chunk and are valid until
 * the chunk is put back.
 *
 * Threads: one mapper per file, no lock. Receiving, the data receiver
 * claims and writes; sending, the data transmitter reads and acknowledges;
 * the work loop initialises and finishes a mapper only while no data thread
 * uses the file.
 */
#ifndef F3_CHUNKER_H
#define F3_CHUNKER_H

#include <stdint.h>

#include "pvcl_types.h"
#include "vrel_blockio.h"
#include "zv_bitring.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Hash buckets of a mapper (chunk index mod 1024). */
#define F3_CHUNKER_BUCKETS 1024
/* |last_block| while the file's last block is not known. */
#define F3_CHUNKER_LAST_UNKNOWN UINT64_MAX

typedef struct f3_chunk_tracker f3_chunk_tracker_t;

/* One chunk in hand (heap; its bitmap words follow the record). */
struct f3_chunk_tracker {
    f3_chunk_tracker_t *next;   /* next in its hash chain */
    f3_chunk_tracker_t **pprev; /* the pointer that points at this tracker */
    pvcl_vio_req_t desc;        /* the owner's descriptor of the chunk */
    uint64_t block_size;        /* B (bytes) */
    zv_bitring_t ring;          /* blocks of the chunk: written (receiving) */
    uint64_t bits[];            /* the ring's storage */
};

/* A file's mapper (heap, in the item's |chunker|: f3_chunker_create, freed by datasess_free). */
typedef struct f3_chunker {
    pvcl_vio_t *owner;    /* the storage file; not owned */
    uint64_t block_size;  /* B (bytes) */
    uint64_t chunk_size;  /* S (bytes) */
    uint64_t position;    /* receiving: every block below it is written through;
                             sending: every block below it is acknowledged */
    uint64_t chunk_count; /* receiving: chunks 0 .. count - 1 were obtained in order;
                             sending: one past the highest chunk obtained */
    uint64_t last_block;  /* index of the file's last block, F3_CHUNKER_LAST_UNKNOWN */
    uint64_t obtained;    /* chunks obtained from the owner, counted each time: sending, a
                             chunk given back and wanted again is read from storage again */
    f3_chunk_tracker_t *buckets[F3_CHUNKER_BUCKETS]; /* hash chains by chunk index */
} f3_chunker_t;

/* ---- Trackers ------------------------------------------------------------- */

/*
 * A tracker for the chunk |desc| (copied) with blocks of |block_size|: its
 * ring covers ceil(data length / B) blocks, at least 1. NULL when memory
 * runs out or |desc| has no data pair. Free it with f3_chunk_tracker_destroy.
 */
f3_chunk_tracker_t *f3_chunk_tracker_create(const pvcl_vio_req_t *desc, uint64_t block_size);

/*
 * The same set-up in caller storage, whose bitmap room must hold
 * ceil(blocks / 64) words for the chunk's blocks. Returns 0; EINVAL.
 */
int f3_chunk_tracker_init(f3_chunk_tracker_t *t, const pvcl_vio_req_t *desc, uint64_t block_size);

/* Frees a tracker from f3_chunk_tracker_create (NULL ignored). */
void f3_chunk_tracker_destroy(f3_chunk_tracker_t *t);

/*
 * The pair of f3_chunk_tracker_init: a tracker in caller storage holds
 * nothing of its own (its bitmap room is the caller's), so nothing is
 * released.
 */
void f3_chunk_tracker_fini(f3_chunk_tracker_t *t);

/*
 * Points |out| at block |index| of the chunk: data + index x B, length B,
 * except the chunk's last block (L mod B, or B when that is 0) and any
 * block of a chunk without data or past its end (0).
 */
void f3_chunk_tracker_read(const f3_chunk_tracker_t *t, vrel_blockio_buf_t *out, uint64_t index);

/* Marks block |index|: 0 newly, 1 already marked, -1 past the chunk's blocks. */
int f3_chunk_tracker_mark(f3_chunk_tracker_t *t, uint64_t index);

/* 1 when every block of the chunk is marked, else 0. */
int f3_chunk_tracker_is_done(const f3_chunk_tracker_t *t);

/* 1 when block |index| is marked, else 0. */
int f3_chunk_tracker_block_is_marked(const f3_chunk_tracker_t *t, uint64_t index);

/*
 * The chunk now ends after block |index| holding |len| bytes of it: data
 * length index x B + len, ring size ceil(that / B), at least 1.
 */
void f3_chunk_tracker_truncate(f3_chunk_tracker_t *t, uint64_t index, uint64_t len);

/* ---- The mapper ------------------------------------------------------------ */

/*
 * Zeroes |m| and sets it up for |owner| with blocks of |block_size| and
 * chunks of |chunk_size| bytes; the last block unknown. Returns 0; EINVAL
 * for a NULL |m| or a size of 0 (|m| zeroed).
 */
int f3_chunker_init(f3_chunker_t *m, pvcl_vio_t *owner, uint64_t block_size, uint64_t chunk_size);

/*
 * Gives every chunk still held back to the owner truncated to length 0
 * (put), frees the trackers and zeroes |m|. NULL ignored.
 */
void f3_chunker_fini(f3_chunker_t *m);

/* A heap mapper set up as f3_chunker_init; NULL when memory runs out or a size is 0. */
f3_chunker_t *f3_chunker_create(pvcl_vio_t *owner, uint64_t block_size, uint64_t chunk_size);

/* Finishes (f3_chunker_fini) and frees a mapper from f3_chunker_create. NULL ignored. */
void f3_chunker_destroy(f3_chunker_t *m);

/*
 * Sending: points |out| into the chunk of block |block|, obtaining the
 * chunk from the owner when it is not in hand (an owner chunk size of 0 is
 * set to S first). Returns 0, or EEND when |block| is the file's last;
 * EBUSY when the chunk is not in hand and |nowait| is set; ENOMEM when no
 * tracker can be made; the owner's error; EINVAL for bad arguments.
 */
int f3_chunker_tx_read(f3_chunker_t *m, vrel_blockio_buf_t *out, uint64_t block, int nowait);

/*
 * Sending: the block buffer from f3_chunker_tx_read comes back (the block
 * sender returns each one). The buffer points into the chunk, which stays
 * in hand until the chunk is done, so no block is pinned: nothing to do.
 */
void f3_chunker_tx_return(f3_chunker_t *m);

/*
 * Sending: the peer acknowledged every block below |block|
 * (F3_CHUNKER_LAST_UNKNOWN, i.e. all ones, means none). Chunks wholly below
 * it are put back, and the chunk holding |block| when |block|'s index in it
 * has reached its block count (a final, shorter chunk); the position
 * becomes |block|. A block at or below the position does nothing.
 */
void f3_chunker_tx_update(f3_chunker_t *m, uint64_t block);

/*
 * Receiving: points |out| at the place of block |block| in its chunk,
 * obtaining chunks in order up to it. Returns 0; EBUSY when |nowait| is set
 * and the chunk was not obtained yet; ENOMEM; the owner's error (EBUSY
 * among them when storage memory is short); EINVAL for bad arguments.
 */
int f3_chunker_rx_claim(f3_chunker_t *m, vrel_blockio_buf_t *out, uint64_t block, int nowait);

/*
 * Receiving: block |block| (claimed before) was filled with |buf->len|
 * bytes. Marks it ("Block %llu was already marked!" when it was), cuts its
 * chunk after it when it is the file's last block, and puts back every
 * chunk that is complete in order from the position, setting |*progress|
 * to 1 when a chunk went back (else 0). Returns 0; EEND when the position
 * has passed the file's last block and the end of the file was put; the
 * owner's error of a put (the write-through stops there); EINVAL for bad
 * arguments, a block past its chunk's blocks or a chunk not in hand.
 * |progress| may be NULL.
 */
int f3_chunker_rx_write(f3_chunker_t *m, const vrel_blockio_buf_t *buf, uint64_t block,
                        uint32_t *progress);

/* Receiving: 1 when |block| is written through or marked, else 0. */
int f3_chunker_rx_has_block(const f3_chunker_t *m, uint64_t block);

/* Blocks per chunk of |m| (P); 0 for NULL. */
uint64_t f3_chunker_blocks_per_chunk(const f3_chunker_t *m);

ZV_END_DECLS

#endif /* F3_CHUNKER_H */
