/*
 * vrel_ds_filecache.h - the receiver's write-behind file cache.
 *
 * Blocks arrive out of order and retransmissions arrive late. A receiving
 * file on the local file system may get a cache: a circular buffer holding
 * a window of the file that starts at the first byte not yet written (the
 * window start, the cache's head). The disk writer (vrel_ds_ring.h) puts
 * each run of blocks into it; once more than the high watermark lies ahead
 * of the head, the head is written to the file in large sequential pieces
 * (write-through). Blocks that fall behind the window go straight to the
 * file at their offset; a block too far ahead pushes the window forward,
 * writing what it leaves behind. The high watermark follows the
 * retransmission time-out, so late retransmissions still find their place.
 *
 * What the cache writes. A write-through writes the window's head as the
 * buffer holds it: a block that has not arrived yet is written as what the
 * buffer holds at its place (zeros, or older bytes of the same file), and is
 * written again at its offset when it arrives behind the window. So a file
 * is whole once all its blocks have arrived and the cache is flushed; the
 * buffer starts zeroed so that no stale memory reaches a file. A run longer
 * than the cache, or one the window moves past, has the part that cannot
 * stay in the window written directly.
 *
 * Settings. fc_config fixes the process-wide maximum cache size (default
 * 16 MiB) and I/O write size (default 256 KiB, at most 8 MiB) the first
 * time; later calls change nothing ("Ignore duplicate call to fc_config,
 * ..."). The process-wide counters (fc_show_stats) are atomic.
 *
 * Threads: a cache is used only by the disk writer, but for its last flush,
 * which the ring's digest stage makes once the writer has written all of
 * the file's blocks (vrel_ds_ring.h); the receiver creates it and destroys it
 * while the file is not being written: once the end of the file's writing is
 * announced, which the digest stage does after that flush, or an abort does
 * when the ring holds none of the file's blocks and the stage has not
 * claimed the end (ring_abort_end). fc_tune reads the
 * retransmission table's count and time-out, which may be read from any
 * thread (vrel_rex.h).
 */
#ifndef VREL_DS_FILECACHE_H
#define VREL_DS_FILECACHE_H

#include <stdint.h>

#include "vrel_rex.h"
#include "vrel_session_types.h"
#include "vrel_xfer.h"
#include "zv_defs.h"
#include "zv_file.h"

ZV_BEGIN_DECLS

/* Defaults and bounds of the settings (bytes). */
#define FC_MAX_CACHE_DEFAULT 16777216u
#define FC_IO_WRITE_DEFAULT 262144u
#define FC_IO_WRITE_MAX 8388608u
/* Writes between two tunings of the high watermark. */
#define FC_TUNE_EVERY 1000u
/* Buckets of the high-watermark histogram: tenths 1..8, then too low, too high. */
#define FC_HWM_BUCKETS 10

/* A file's cache (fields in this order). */
typedef struct fc {
    zv_file_t fh;         /* the file, set by the creator after fc_create */
    uint64_t wstart;      /* file offset of the first byte not yet written (the head) */
    uint64_t head;        /* where |wstart| lies in the buffer */
    uint64_t high;        /* one past the highest file byte held */
    uint64_t hwm;         /* bytes held beyond |wstart| at which the head is written */
    uint32_t file_wrsz;   /* the I/O write size, or the file size when smaller */
    uint32_t wt_size;     /* bytes one write-through writes (normally |file_wrsz|) */
    uint32_t size;        /* cache size (bytes, a multiple of |block_size|) */
    uint32_t margin;      /* move-ahead margin (bytes) */
    uint64_t file_size;   /* bytes */
    uint64_t first_byte;  /* first byte to write (a byte range's start; 0 without) */
    uint32_t block_size;  /* bytes */
    uint8_t *buf;         /* the buffer, |size| bytes (owned) */
    uint64_t tune_blocks; /* writes since creation */
    uint32_t tune_avg;    /* last 2.5 x retransmission time-out (ms) */
    uint32_t tune_rto25;  /* the same, kept for the log line */
    uint64_t tune_last;   /* |tune_blocks| at the last tuning */
    uint64_t rate;        /* target rate (bits per second) */
    vrel_xfer_t *xfer;    /* the file's transfer record */
    vrel_session_t *session;
    rex_t *rex;        /* the session's retransmission table, or NULL */
    uint32_t buf_size; /* bytes fc_alloc_buf gave |buf| (|size| rounds it down to blocks) */
} fc_t;

/*
 * Fixes the process-wide settings the first time: |max_cache| bytes (0:
 * 16,777,216) and |io_write| bytes (0: 262,144; at most 8,388,608). Later
 * calls log "Ignore duplicate call to fc_config, max cache size %u, io write
 * size %u" and change nothing. Logs "fc_config: max cache size %u, io write
 * size %u" at debug level 1.
 */
void fc_config(uint64_t max_cache, uint64_t io_write);

/* The settings in force (before fc_config: the defaults). Either output may be NULL. */
void fc_settings(uint32_t *max_cache, uint32_t *io_write);

/*
 * A cache for a file of |file_size| bytes whose writing starts at byte
 * |first_byte| (0 without a range), received in blocks of |block_size| at
 * |rate| bits per second, for |xfer| of |session| with the retransmission
 * table |rex| (may be NULL: the high watermark is not tuned). NULL when
 * |block_size| is at least the I/O write size, or when not even the
 * minimum buffer can be had (logged; the file is then received uncached).
 * The creator sets |fh| before the first write; free it with fc_destroy.
 */
fc_t *fc_create(uint64_t file_size, uint64_t first_byte, uint32_t block_size, uint64_t rate,
                vrel_session_t *session, rex_t *rex, vrel_xfer_t *xfer);

/* Moves the empty window to own block |block| (> 0): start and high mark at (block - 1) x block
 * size, not below the first byte. */
void fc_set_start(fc_t *fc, uint64_t block);

/*
 * Puts the run starting at own block |block| (1-based), |len| bytes of
 * |data|, into the cache (|last|: the run ends with the file's last block;
 * informational). Returns the block size; -1 after a failed seek, write,
 * write-through or move-ahead (logged).
 */
int64_t fc_write(fc_t *fc, uint64_t block, const uint8_t *data, uint64_t len, int last);

/* Writes everything held. Returns the bytes written, or -1. */
int64_t fc_flush(fc_t *fc);

/*
 * Writes the window's head up to file byte |upto| (cut at what the cache
 * holds and at the file's end) and moves the window past it. The caller
 * knows that every block below |upto| has arrived and gone through fc_write:
 * no late retransmission can change those bytes, so holding them back would
 * only keep them off the disk (and out of the resume record) for nothing.
 * Returns the bytes written (0 when the window already starts at or past
 * |upto|), or -1 after a failed write (logged; the window stays where it
 * was).
 */
int64_t fc_write_settled(fc_t *fc, uint64_t upto);

/* Frees the buffer and the cache. NULL is ignored. */
void fc_destroy(fc_t *fc);

/*
 * Allocates a zeroed buffer of the largest size between |min| and |max|
 * that it can have, halving on failure, into |*out| (its size at |*size|).
 * NULL when even |min| fails or |max| is below |min| (|*size| 0). One of
 * 2 MiB or more is mapped in huge pages where the system offers them
 * (vrel_ds_bufmem.h): the disk writer fills it at the link's rate from the
 * file's first block on. A smaller one comes from the heap, which hands the
 * memory of one small file's cache to the next without a fault or a mapping
 * of its own. Free it with fc_free_buf and that size.
 */
uint8_t *fc_alloc_buf(uint32_t max, uint32_t min, uint32_t *size);

/* Frees a buffer of fc_alloc_buf, |size| the size it reported. NULL is ignored. */
void fc_free_buf(uint8_t *buf, uint32_t size);

/*
 * Writes |fc|->wt_size bytes from the window start, cut at the file size,
 * advancing the window. Returns the bytes written (0 when none), or -1.
 */
int64_t fc_write_through(fc_t *fc);

/*
 * Writes |n| bytes of |data| at file offset |off| of |fh| in pieces of at
 * most |piece| bytes (counting pieces of the I/O write size, of |piece| and
 * smaller ones). Returns |n|, or -1 after an error (logged).
 */
int64_t fc_filewrite_sz(zv_file_t *fh, const uint8_t *data, uint64_t n, uint32_t piece,
                        uint64_t off);

/* Counts a write and, every 1,000th, sets the high watermark from the retransmission time-out. */
void fc_tune(fc_t *fc);

/* The process-wide counters, in the order fc_show_stats prints them. */
typedef struct fc_stats {
    uint64_t op_write, op_writethru, op_flush, op_moveahead, op_tune, op_freshen, op_set_start;
    uint64_t op_buf_alloc, op_buf_free, buf_count;
    uint64_t miss_behind, within_bounds, miss_ahead;
    uint64_t wr_sess_cfg, wr_file_cfg, wr_smaller;
    uint64_t hwm[FC_HWM_BUCKETS]; /* tenths 1..8, too low, too high */
} fc_stats_t;

/* Copies the counters into |out|. */
void fc_get_stats(fc_stats_t *out);

/* Logs the counters ("FC: enabled              :        YES", ...). */
void fc_show_stats(void);

ZV_END_DECLS

#endif /* VREL_DS_FILECACHE_H */
