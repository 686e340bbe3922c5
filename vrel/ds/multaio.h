/*
 * multaio.h - read-ahead of a sending file: asynchronous reads that keep
 * the next blocks of a file in memory ahead of the data transmitter.
 *
 * Each sending file has one context (multaio_t) with three rotating read
 * requests: the one being consumed (current), the next and the one after it
 * (next-next). The transmitter asks for one block at a time
 * (multaio_readv), which is served in place from the current request's
 * buffer; when the current request is used up its record is recycled as the
 * new next-next and a refill read is issued into it once the transmitter
 * has sent the block (multaio_readahead). A context whose blocks are as
 * large as the read size, or any context while asynchronous reads are
 * switched off (bit 0x200 of the engine's option word), reads block by
 * block into one block buffer instead (blocking mode).
 *
 * Reads are POSIX asynchronous reads (zv_aio.h, glibc's implementation,
 * which runs them on its own helper threads with pread). A read that glibc
 * could not cancel may still be writing its buffer, so destroying a context
 * waits until every request it started has really ended before anything is
 * freed. A read of at most MULTAIO_CACHED_READ_MAX bytes whose bytes the
 * page cache holds is done at once instead, on the thread that issues it
 * (preadv2 with RWF_NOWAIT: it never waits for the disk): for a small file
 * the hand-over to a helper thread and back costs more than the copy.
 *
 * Blocks: the context reads the file's own blocks, numbered from 1; block b
 * lies at byte (b - 1) x block size. Bytes of a block past the end of what a
 * read returned are zero.
 *
 * Threads: a context belongs to one sending file. The sender's work loop
 * initialises and starts it while the file waits to be transmitted and hands
 * it over to the data transmitter, which alone uses it afterwards; it is
 * destroyed when the file is finished or its item freed, by whichever thread
 * holds the item then (never while another thread uses it). The session-wide
 * counters (multaio_counters_t, kept in the data-session record) are updated
 * with atomic operations.
 */
#ifndef MULTAIO_H
#define MULTAIO_H

#include <stdint.h>

#include "zv_aio.h"
#include "zv_defs.h"
#include "zv_file.h"

ZV_BEGIN_DECLS

struct vrel_session;
struct vrel_xfer;

/* Value of the initialised marker. */
#define MULTAIO_MARKER 0x6d61696fu
/* Read size used when neither configuration nor session gives one (bytes). */
#define MULTAIO_DEFAULT_RDSIZE 0x80000u
/* Granule the length of a read is rounded up to (bytes). */
#define MULTAIO_RDALIGN 4096u
/* Session-wide budget of read-ahead blocks for files waiting to be transmitted. */
#define MULTAIO_READYQ_BUDGET 728u
/* Reads of at most this many bytes are done at once when the page cache holds their bytes. */
#define MULTAIO_CACHED_READ_MAX 131072u
/* Bit of the engine's option word that switches asynchronous reads off. */
#define MULTAIO_XOPT_NO_AIO 0x200u

/* One read request (heap). */
typedef struct multaio_req {
    zv_aio_t aio;         /* the read control block; |aio.result| holds the bytes read */
    uint32_t issued;      /* 1 once the read was started */
    uint32_t in_flight;   /* 1 until the read was collected */
    uint32_t failed;      /* 1 when starting or collecting the read failed */
    uint32_t done;        /* 1 once the read was collected with data */
    uint32_t error;       /* system error of a failure; EINPROGRESS after a read was given up
                             as still running */
    uint32_t last_read;   /* 1: this read takes the file's last blocks */
    uint32_t cached;      /* 1: read at once from the page cache, never in flight */
    uint8_t *buf;         /* the read buffer (owned, aligned to MULTAIO_RDALIGN) */
    uint64_t buf_size;    /* its size (bytes) */
    uint64_t first;       /* first own block of the read */
    uint64_t last;        /* last own block of the read */
    uint32_t block_count; /* blocks the read covers */
    uint32_t wait_count;  /* times the transmitter gave up waiting for it */
    uint32_t served;      /* blocks handed out from it */
} multaio_req_t;

/* A sending file's read-ahead context (zeroed before multaio_read_ctx_init). */
typedef struct multaio {
    uint32_t marker;           /* MULTAIO_MARKER while initialised */
    uint32_t explicit_size;    /* 1 when the read size came from configuration */
    uint32_t ra_pending;       /* 1 when the current request was used up and a refill is due */
    uint32_t blocking;         /* 1 in blocking mode */
    multaio_req_t *curr;       /* the request being consumed (NULL in blocking mode) */
    multaio_req_t *next;       /* the next one */
    multaio_req_t *nextnext;   /* the one after it */
    uint64_t buf_size;         /* bytes per read */
    uint32_t block_size;       /* the session's block size (bytes) */
    uint32_t blocks_per_read;  /* blocks a full read covers */
    uint64_t next_block;       /* next own block to issue (1-based) */
    uint64_t blocks_left;      /* blocks not yet issued */
    uint32_t blocks_in_flight; /* issued and not yet collected */
    zv_file_t *file;           /* the file read (the item's; not owned) */
    uint8_t *block_buf;        /* one block for blocking reads (owned, zeroed at allocation) */
    uint32_t reads_issued;     /* reads started */
    uint32_t reads_completed;  /* reads collected with data */
} multaio_t;

/* The session-wide read-ahead counters (in the data-session record; updated atomically). */
typedef struct multaio_counters {
    uint32_t readyq_blocks;  /* blocks issued for files not yet transmitting (budget 728) */
    uint64_t waits;          /* reads still running after the short wait */
    uint64_t completions;    /* reads collected */
    uint64_t first_look;     /* of them found complete at the first look */
    uint64_t blocks_read;    /* blocks covered by collected reads */
    uint64_t blocking_reads; /* blocks read by the blocking path */
} multaio_counters_t;

/*
 * Sets up |ctx| (zeroed, or destroyed before) for reading |blocks| blocks of
 * |block_size| bytes from own block |first| of |file|. The read size is
 * |cfg_size| when not 0 (then explicit), else |sess_size| when not 0, else
 * 512 KiB ("io_read_siz %u (chosen from %u %u %u)" at debug level 1).
 * Blocking mode when bit 0x200 of the engine's option word is set or the
 * block size is not below the read size; otherwise a read covers the read
 * size, or all |blocks| when they are fewer bytes, and three requests for
 * reads of that size are made, the current one with its buffer (the others
 * get theirs when first read into, so a file one read covers makes one). The
 * block buffer is made in both modes.
 * Returns 0; -1 for an initialised context ("multaio_read_ctx_init failed
 * (already inited)"), a NULL |ctx| or |file|, a |block_size| of 0, or
 * memory running out ("multaio_alloc_read_ctxs failed (errno %d)",
 * "multaio_read_ctx_init failed (errno %d)"; nothing kept).
 */
int multaio_read_ctx_init(multaio_t *ctx, uint32_t block_size, uint32_t cfg_size,
                          uint32_t sess_size, uint64_t blocks, uint64_t first, zv_file_t *file);

/*
 * Cancels the reads of |ctx| still running, waits until each one it started
 * has ended and collects it, then frees the requests, their buffers and the
 * block buffer and clears the marker. No effect on a context that is not
 * initialised (or NULL).
 */
void multaio_read_ctx_destroy(multaio_t *ctx);

/*
 * Frees the read buffers destroyed contexts left for the next files (a work loop calls it when
 * it ends: a process may run no other session).
 */
void multaio_keep_trim(void);

/*
 * A heap context set up as multaio_read_ctx_init with the same arguments;
 * NULL when that fails. multaio_delete destroys and frees it (NULL
 * ignored) and returns 0.
 */
multaio_t *multaio_new(uint32_t block_size, uint32_t cfg_size, uint32_t sess_size, uint64_t blocks,
                       uint64_t first, zv_file_t *file);
int multaio_delete(multaio_t *ctx);

/*
 * The session's largest read: |batch| x |block_size| rounded up to 4,096
 * bytes, or 512 KiB when |batch| is 0, into |*len| ("max_rdbuf_len %u" at
 * debug level 2). NULL |len| is ignored.
 */
void multaio_calc_rdbuf(uint32_t *len, uint32_t batch, uint32_t block_size);

/*
 * Issues the first reads: current, next and next-next while blocks remain,
 * each of the read size or, with a |batch| below it and an implicit size,
 * |batch| blocks. Returns the blocks issued (0 in blocking mode or with no
 * blocks left); when the system refuses a read for now (EAGAIN) the blocks
 * issued so far ("multaio_read_start (%s) resource temporarily unavailable
 * (errno %d)" at debug level); the negated error of another failure
 * ("multaio_read_start (%s) failed rc %d (errno %d)"); -EINVAL for a
 * context that is not initialised.
 */
int64_t multaio_read_start(multaio_t *ctx, uint32_t batch);

/*
 * Issues the refill reads (next, then next-next, while blocks remain) when
 * one is pending after a used-up request; nothing otherwise. Returns 0, or
 * -1 with the error at |*err| ("Error issuing read for swapped next ctx rc
 * %d (errno %d)" / "... nextnext ..."); on EAGAIN the refill stays pending.
 * |err| may be NULL.
 */
int multaio_readahead(multaio_t *ctx, uint32_t batch, int *err);

/*
 * Serves own block |block| of the file: |*buf| points at its bytes (in the
 * current request's buffer, or the block buffer), and the result is how
 * many of them the read brought: the block size, or fewer where the file
 * ended within the block (the rest of the block is zeros). Whether that is
 * the file's true end or bytes it lost since its size was taken is the
 * caller's to tell. Without disk reads (bit 0x200) the result is the block
 * size. Returns 0 at the end of the file (a read that brought no
 * bytes for the block: the file shrank), or -1 with |*err|: EINPROGRESS
 * when the read is still running after a short wait (not an error: ask
 * again later), EAGAIN when a read cannot be started now, the read's error
 * (the file's transfer record then fails with engine error 59 and
 * "Error return from AIO disk read (%d) : %s"), or the error of a blocking
 * seek or read ("Could not seek to block %llu", "Could not read block
 * #%llu"). |session| (may be NULL) receives the counters and is handed to
 * the ready-queue read-ahead; |xfer| (may be NULL) is the file's transfer
 * record. A block outside the current request is read in blocking mode.
 * EINVAL for a NULL |ctx|, |buf| or |err| or a context not initialised.
 */
int64_t multaio_readv(multaio_t *ctx, struct vrel_session *session, struct vrel_xfer *xfer,
                      uint8_t **buf, uint64_t block, int *err);

/*
 * Asks the system to cancel the reads of |ctx| still running, without
 * waiting. Returns the last cancel's result (0, or its system error); 0
 * when nothing runs.
 */
int multaio_read_cancel(multaio_t *ctx);

ZV_END_DECLS

#endif /* MULTAIO_H */
