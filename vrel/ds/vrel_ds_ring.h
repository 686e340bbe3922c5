/*
 * vrel_ds_ring.h - the receiver's disk ring and its disk writer thread.
 *
 * A receiving session that writes to the local file system (no storage
 * instance) puts every received block into a ring of buffer units instead
 * of writing it on the data-receiver thread. The receiver checks a unit out,
 * fills its slots with blocks (ring_slot_buf_co gives the next slot,
 * ring_slot_buf_ci commits it) and checks it in when it is full, when it
 * holds the ends of RING_ENDED_PER_CHECKIN files, or, once a file has no
 * blocks left to receive, before the receiver next waits for datagrams
 * (ring_ci_ended): the files of a burst share units instead of taking one
 * each, and no file's end waits for more than the datagrams already there
 * or a few files more; the disk writer thread ("zv-disk") takes
 * filled units in check-out order and writes their blocks to the files,
 * consecutive blocks of one file in one unit as one write, through the
 * file's write-behind cache when it has one (vrel_ds_filecache.h). When a
 * file's last block is on disk the writer posts the all-blocks-written event
 * through the hook the work-loop glue installs (ring_set_allblocks_written_hook).
 *
 * The ring feeds the session's disk-I/O rate module (vrel_rate_io.h): how
 * full it is and how long a unit takes to write let the sender slow down
 * before the disk falls behind.
 *
 * Unit states: free (3) -> checked out to the receiver (2) -> filled (1) ->
 * being written by the disk thread (2) -> written, with the digest stage (4)
 * -> free (3).
 *
 * Two stages. The writer ("zv-disk") only writes: the runs, the write-behind
 * cache's settled part, the files' disk figures and resume records. It then
 * hands the written unit to the digest stage ("zv-digest", a thread the
 * writer starts and joins), which takes written units in the order they were
 * written and, per unit: feeds the runs that land at a file's digest position
 * from the unit's buffer (the unit stays out of the receiver's reach until
 * then), reads back for the digest what the writer put on disk ahead of it,
 * lowers the files' counts of blocks still to write and, for a file that is
 * complete, flushes its cache, finishes its digest and posts the
 * all-blocks-written event; then frees the unit. So a digest that reads a
 * file back after a gap slows only this stage, and only once the ring is full
 * the receiver. A file's count falls only once both stages are done with the
 * unit: an abort that finds nothing left to write closes the descriptor, so
 * neither stage may still use it then. The writer touches a file's cache no
 * more once its last blocks are written, which the digest stage sees before
 * it flushes it. The end of a file's writing is announced once: the digest
 * stage claims it as the count reaches it, under the mutex, and flushes the
 * cache and finishes the digest before it announces it; an abort looks at
 * the count under the same mutex (ring_abort_end) and announces the end only
 * when the ring holds none of the file's blocks and the stage has not
 * claimed it. A write of a file that fails once the receiver aborted it
 * fails only that file: the writer gives it up and the session goes on. The
 * stage reads back in pieces of two units and reads nothing more once the
 * shutdown flag is set: a complete file whose digest is not finished by then
 * (a large resumed file) is not announced, and the session settles it ("Disk
 * ring: shutdown while the digest of %s was read back (%llu of %llu bytes):
 * left to the next run"). Without the digest thread (it could not be
 * started) the writer does both stages itself, unit by unit.
 *
 * Ownership and life: ring_create at session open (the session's |ring|),
 * ring_destroy at the end of the receiver loop or at close, whichever comes
 * first (the holder clears the session's pointer). ring_destroy first lets
 * the writer write every block the ring holds (the receiver's unit in hand
 * included), then stops it: an interrupted file keeps what arrived and its
 * resume record counts it. The data receiver must have stopped before the
 * ring is destroyed; destroy switches the session's IO rate module off so
 * that it no longer asks the ring how full it is.
 *
 * Resume records claim only what is on disk: each file's |disk_cont8block|
 * (vrel_xfer.h) is moved by the writer once a unit is written, to the
 * contiguous count the file had when its last block went into that unit
 * (units are written in the order they were checked out, so every block
 * counted then is on disk), never beyond what the file's write-behind cache
 * has written; the writer has the cache write out that contiguous part
 * after each unit (it can no longer change), so the figure does not lag by
 * the cache's size. A complete file's figure covers it whole. Each time the
 * figure moves the writer rewrites the file's resume record
 * (meta_update_zevx), so a process killed at any moment leaves a record at
 * most one unit behind its disk. A file with a digest of its own
 * (vrel_ds_rxsum.h) has it fed by the digest stage.
 *
 * Memory. The units' memory is populated when the ring is made
 * (vrel_ds_bufmem.h), so that the receiver's first pass through the ring
 * takes no page faults. Its size follows the session's block size, which the
 * peer's datagram size gives (up to 49,152 bytes), and target rate: unbounded,
 * 12 units of 2,048 such blocks would be 1.1 GiB resident per session. So the
 * ring is bounded twice, by bytes mapped (whole huge pages from 2 MiB on):
 *  - per session by the user option ring_buf_session_mem (MiB; default 256,
 *    RING_SESSION_MEM_DEFAULT), which the full-rate ring of a 9,000-byte
 *    datagram fits;
 *  - per process by ring_buf_process_mem (MiB; default 0: a quarter of the
 *    memory the process may use, physical or its control group's limit,
 *    vrel_ds_bufmem_system_memory), which every ring of the process takes
 *    from and gives back to when it goes (vrel_ds_bufmem_ring_budget).
 * A ring that does not fit gets fewer blocks per unit (its units stay: the
 * rate module's fill figures count them), down to one; a ring that cannot
 * have even that, or whose memory the system refuses even at one block per
 * unit, fails the session's open with error 26 (VREL_E_MEMORY) and a text
 * that says so; the process goes on. A ring whose pages the kernel cannot
 * populate (memory short) stays unpopulated: its pages come as the receiver
 * first fills them.
 *
 * Per file the ring uses the transfer record (vrel_xfer.h): the received
 * block bitmap, blocks left to receive and to write, blocks aborted, the
 * count of whole bitmap bytes (cont8block), the per-unit record
 * |ring_slots| (unit tag and cont8block at commit), the 65-byte checksum
 * record, the duplicate count and the file cache; and of the data-session
 * item (|xfer->ds|, vrel_ds_item.h) the data file and a byte range's start.
 *
 * Threads and locks: three threads meet in the ring, the data receiver
 * (check-out, slot commit, check-in, force check-in), the disk writer (take,
 * write, hand over) and the digest stage (take written, digest, count, free);
 * ring_destroy runs on the task or the caller's thread. A file's digest and
 * its count of blocks still to write belong to the digest stage.
 * |mutex| guards the unit states and counts, the current and last-written
 * indexes and the latency and usage records, and, against an abort, a file's
 * count of blocks still to write and the claim of its end (the abort reads
 * the count and claims under it; the count falls under it); slot contents
 * and headers of a unit belong to the one thread that holds it and are
 * written without the lock (the hand-over is under the lock). It is a leaf:
 * nothing else is taken while it is held (the rate module's update and the
 * event hook run after it is released). The rate module's callback reads
 * states and counts without it (atomic loads: an estimate). |shutdown| is
 * atomic.
 */
#ifndef VREL_DS_RING_H
#define VREL_DS_RING_H

#include <stdint.h>
#include <sys/time.h>

#include "istats.h"
#include "vrel_blockio.h"
#include "vrel_session_types.h"
#include "vrel_xfer.h"
#include "zv_defs.h"
#include "zv_thread.h"

ZV_BEGIN_DECLS

/* The per-session bound of the units' memory when ring_buf_session_mem is 0 (bytes). */
#define RING_SESSION_MEM_DEFAULT (256ull << 20)
/* The per-process bound when ring_buf_process_mem is 0: this share of the memory the process may
 * use (vrel_ds_bufmem_system_memory), or RING_PROCESS_MEM_FALLBACK when that is unknown. */
#define RING_PROCESS_MEM_SHARE 4
#define RING_PROCESS_MEM_FALLBACK (1ull << 30)
/* Units: the default for 0, and the most. */
#define RING_UNITS_DEFAULT 12
#define RING_UNITS_MAX 60
/* Most blocks per unit. */
#define RING_BLOCKS_PER_UNIT_MAX 2048
/* A unit holding the last blocks of this many files is checked in at once, full or not. A unit
 * holds far more small files than a sender keeps running (32): its files would otherwise wait
 * for the sender to run dry, and the receiver to go idle, before they reach the disk. */
#define RING_ENDED_PER_CHECKIN 8
/* Unit states. */
#define RING_UNIT_FILLED 1
#define RING_UNIT_IN_USE 2
#define RING_UNIT_FREE 3
#define RING_UNIT_WRITTEN 4 /* written, with the digest stage */
/* Files one unit can hold blocks of: more than the block map ever has running. */
#define RING_UNIT_FILES 64
/* Results of a check-out. */
#define RING_CO_FAILED (-1)  /* shutdown or a lock failure */
#define RING_CO_NO_UNIT (-2) /* no free unit now */
/* Defaults of the rate module's figures. */
#define RING_RC_BUF_MIN 2.0
#define RING_RC_BUF_TARGET 4.0
#define RING_RC_BUF_DELTA 0.5
/* Latency tables, in the order rcvr_and_ring_show_latencies prints them. */
#define RING_LAT_CO_CI 0        /* "buf: CO -> CI" */
#define RING_LAT_CI_WRSTART 1   /* "buf: CI -> WRStart" */
#define RING_LAT_WRSTART_DONE 2 /* "buf: WrStart -> WRDone" */
#define RING_LAT_CI_WRDONE 3    /* "buf: CI -> WRDone" */
#define RING_LAT_LEFT_WRLEFT 4  /* "xfer: blks Left 0 -> WRLeft 0" */
#define RING_LAT_WRLEFT_ACK 5   /* "xfer: blks WRLeft 0 -> AddAckVec" */
#define RING_LAT_TABLES 6
/* Mark in a transfer record's |flags|: the ring wrote all it will write of an aborted file. */
#define VREL_DS_XFER_F_RING_ABORT_DONE 0x100
/* Mark in a transfer record's |flags|: the end of the file's writing is claimed, by the writer or
 * by an abort (ring_abort_end), under the ring's mutex; the other one then leaves it alone. */
#define VREL_DS_XFER_F_RING_END_CLAIMED 0x200
/* Mark in a transfer record's |flags|: a write of the file failed after the receiver aborted it;
 * the writer writes nothing more of it and moves its disk figure no more. */
#define VREL_DS_XFER_F_RING_GIVEN_UP 0x400

/* One slot's header. */
typedef struct ring_blk_hdr {
    vrel_xfer_t *xfer; /* the file */
    uint64_t sblock;   /* session block number */
    uint16_t run;      /* consecutive blocks of the file starting here */
    uint16_t slot;     /* slot index */
} ring_blk_hdr_t;

/* What the writer leaves to the digest stage about one written unit. */
typedef struct ring_unit_note {
    int32_t slots;                      /* slots written; -1: a write failed, nothing handed */
    uint8_t failed;                     /* a settled write-out failed: count, announce nothing */
    uint32_t nfiles;                    /* entries below */
    vrel_xfer_t *file[RING_UNIT_FILES]; /* the unit's files with a figure on disk */
    uint64_t upto[RING_UNIT_FILES];     /* bytes of each on disk contiguous from its start */
} ring_unit_note_t;

/* What ring_create_ex sets a ring up with (the user options). */
typedef struct ring_settings {
    uint32_t units;         /* ring_buf_units: 0 gives 12, at most 60 */
    uint32_t max_size;      /* ring_buf_max_size: most blocks per unit, 0 no limit */
    uint8_t adaptive;       /* storage_rc_adaptive: the writer updates the IO rate module */
    double buf_min;         /* storage_rc_buf_min (units; <= 0: 2.0) */
    double buf_target;      /* storage_rc_buf_target (units; <= 0: 4.0) */
    double buf_delta;       /* storage_rc_buf_delta (weight; <= 0: 0.5) */
    uint8_t use_file_cache; /* use_file_cache: runs of files with a cache go through it */
    uint64_t session_mem;   /* ring_buf_session_mem: most bytes of the units (0: the default) */
    uint64_t process_mem;   /* ring_buf_process_mem: most bytes of all rings (0: the default) */
} ring_settings_t;

/* The ring (one per receiving session; the session's |ring|). */
typedef struct vrel_ds_ring {
    uint8_t **bufs;                         /* per unit: blocks_per_unit x block_size bytes */
    uint8_t *mem;                           /* the units' buffer (vrel_ds_bufmem.h), owned */
    size_t mem_size;                        /* its size: units x blocks_per_unit x block_size */
    ring_blk_hdr_t **hdrs;                  /* per unit: one header per slot */
    uint8_t state[RING_UNITS_MAX];          /* RING_UNIT_* */
    int32_t filled[RING_UNITS_MAX];         /* slots filled per unit */
    int32_t tag[RING_UNITS_MAX];            /* check-out sequence number, -1 at start */
    int32_t units;                          /* number of units */
    int32_t block_size;                     /* bytes */
    int32_t blocks_per_unit;                /* slots per unit */
    int32_t cur;                            /* unit checked out to the receiver, -1 none */
    int32_t co_count;                       /* check-out counter, -1 at start */
    int32_t dt_unit;                        /* disk thread's last taken unit, -1 at start */
    int32_t dt_tag;                         /* the tag of the unit being written */
    int32_t wr_unit;                        /* last written unit, -1 at start */
    int32_t wr_tag;                         /* its tag */
    int32_t cur_slot;                       /* next free slot of the current unit */
    zv_mutex_t mutex;                       /* see the top */
    zv_cond_t data_ready;                   /* on |mutex|: check-in, ring full, shutdown */
    int32_t waiting;                        /* checked in and not yet written */
    int32_t in_use;                         /* checked out, waiting or being written */
    vrel_session_t *session;                /* the session (counters, error record, rate module) */
    int32_t shutdown;                       /* 1: stop (atomic) */
    resrc_stats_t *usage;                   /* "Recvr Ring Buffer": units in use (owned) */
    latency_freqtab_t lat[RING_LAT_TABLES]; /* see RING_LAT_* */
    uint64_t runs_written;                  /* writes made */
    uint64_t blocks_written;                /* blocks written */
    uint8_t adaptive;                       /* storage_rc_adaptive */
    uint32_t write_ms; /* moving average of the time one unit takes to write (ms) */
    float rc_min;      /* minimum fill (units) */
    float rc_target;   /* target fill (units) */
    float rc_delta;    /* averaging weight of |write_ms| */
    /* Kept beside the fields above */
    int32_t last_co;        /* unit checked out last, -1 none (check-outs go round) */
    int32_t last_run;       /* slot of the current unit's latest run header, -1 none */
    uint8_t ci_ended;       /* files whose last block is in the current unit (receiver's) */
    uint8_t use_file_cache; /* use_file_cache */
    uint8_t discard;        /* xopt_flags 0x400: blocks counted written, files untouched */
    int32_t draining;       /* 1 once ring_destroy writes out what is held (atomic) */
    struct timeval t_co[RING_UNITS_MAX];      /* check-out times (monotonic) */
    struct timeval t_ci[RING_UNITS_MAX];      /* check-in times */
    struct timeval t_wrstart[RING_UNITS_MAX]; /* write start times */
    /* The digest stage (see the top); all under |mutex| but |notes|' contents */
    zv_cond_t digest_ready;     /* on |mutex|: a unit handed over, or the writer ends */
    ring_unit_note_t *notes;    /* per unit: written by the writer, read by the stage */
    int32_t dq[RING_UNITS_MAX]; /* written units the stage has not taken, in write order */
    int32_t dq_head;            /* the oldest of them */
    int32_t dq_count;           /* how many */
    int32_t digest_stop;        /* 1: the writer ends; the stage finishes what it holds */
    uint64_t digest_units;      /* units the digest stage finished (atomic) */
    /* Memory */
    uint64_t mem_taken; /* bytes taken from the process's ring budget, given back at the end */
    uint8_t populated;  /* 1: the units' pages were made present when the ring was made */
} ring_buf_t;

/*
 * The event the disk writer posts when all of |xfer|'s blocks that will be
 * written are on disk (the work-loop glue's sink_data_allblocks_written).
 * Returns 0, or non-zero when the event could not be posted (logged).
 */
typedef int (*ring_allblocks_written_fn)(vrel_session_t *session, vrel_xfer_t *xfer);

/* Installs the all-blocks-written hook (process-wide; the work-loop glue sets it once). */
void ring_set_allblocks_written_hook(ring_allblocks_written_fn fn);

/* The settings read from the current user option set (zeros without one). */
void ring_settings_from_options(ring_settings_t *out);

/*
 * Builds the ring of |session| from the user options (ring_create_ex with
 * ring_settings_from_options). The ring, or NULL (logged).
 */
ring_buf_t *ring_create(vrel_session_t *session);

/*
 * Builds a ring for |session| with |settings|: blocks per unit = (the
 * session's target rate / 16) / its block size (half a second), at most
 * 2,048 and at most |max_size| when set, at least 1; then fewer while the
 * units' memory passes the session's bound or what the process's bound has
 * left (see Memory at the top; "Disk ring: %d blocks per unit instead of %d
 * ..." logged), and halved while the system refuses the mapping ("VREL disk
 * ring created, buffer_size=%d, buffer_units=%d" at debug level 1); every
 * unit free; the session's IO rate module is set up (when the session has a
 * rate-module set) with the unit size, ring_buf_occupied and the minimum and
 * target fill. NULL when the session's block size is 0 or above
 * VREL_BLOCK_SIZE_MAX, or memory, the mutex or the condition cannot be had
 * (logged: "Could not allocate ring ...", "Could not allocate block header
 * buffer", "Could not create mutex for ring buffer", "Could not create
 * data-ready condition variable"). When the units' memory cannot be had
 * within the bounds even at one block per unit, or the system refuses it,
 * the session's error becomes 26 (VREL_E_MEMORY, unless one is set) with
 * "Out of memory for the disk ring: %llu KiB needed, %llu KiB allowed" (the
 * smallest ring, and what the bounds left) or "Out of memory for the disk
 * ring: the system refused %llu KiB", and "Could not allocate block buffer:
 * ..." is logged.
 */
ring_buf_t *ring_create_ex(vrel_session_t *session, const ring_settings_t *settings);

/*
 * When |thread| is given and started, first has the writer write what the
 * ring holds: the current unit is checked in as it is, check-outs are
 * refused from then on, and the call waits until every filled unit is
 * written, the writer stopped on an error, or 30 s passed ("Disk ring: %d
 * filled units left unwritten at shutdown"). Then sets the shutdown flag,
 * wakes the writer, joins |thread|, switches the session's IO rate module off, destroys the
 * condition and the mutex (logging "Could not destroy data-ready condition
 * variable, status=%d" / "Could not destroy mutex for ring buffer,
 * status=%d") and frees the ring, its memory given back to the process's
 * ring budget. NULL is accepted.
 */
void ring_destroy(ring_buf_t *ring, zv_thread_t *thread);

/*
 * Thread entry of the disk writer for the session |arg| (a
 * vrel_session_t whose |ring| is set): starts the digest stage, writes
 * filled units and hands them over until the shutdown flag is set or a write
 * fails (logged "Error writing buffer, buf_ix %d, status %d"; the flag is
 * then set), then lets the digest stage finish every unit handed over and
 * joins it. A digest stage that fails (a file's cache could not be flushed)
 * sets the flag as well. Without a digest thread ("Disk ring: no digest
 * thread (%d), the writer digests") the writer does both stages. Returns NULL.
 */
void *disk_thread(void *arg);

/*
 * Checks a unit out to the receiver: the next free unit after the one
 * checked out last becomes current with 0 slots. Returns its index;
 * RING_CO_NO_UNIT (-2) when every unit is busy (counted process-wide; the
 * first time in a process "WARNING: Disk write speed exceeded. Consider
 * reducing target rate.\n" is logged); RING_CO_FAILED (-1) on shutdown
 * ("Shutdown detected during disk buffer checkout") or a lock failure.
 */
int ring_buf_co(ring_buf_t *ring);

/*
 * Checks the current unit in (filled, the writer woken) and checks the
 * next free one out. Returns the new unit's index; RING_CO_NO_UNIT when
 * none is free (the unit was checked in all the same; the next slot
 * request checks one out); RING_CO_FAILED on shutdown ("Shutdown detected
 * during buffer checkin") or a lock failure.
 */
int ring_buf_ci(ring_buf_t *ring);

/*
 * The next free slot of the current unit in |out| (data and the block
 * size), checking a unit out first when there is none. Returns 0; the
 * check-out's negative result; RING_CO_FAILED once the ring has shut down
 * (its writer stopped: a block taken now would never be written); -1 with
 * "Internal error: ran out of block slots" when the current unit is full.
 */
int ring_slot_buf_co(ring_buf_t *ring, vrel_blockio_buf_t *out);

/*
 * Commits the slot just filled with session block |sblock| (own block
 * |block|) of |xfer|, |buf|->len bytes. A duplicate (its bit already set)
 * is counted in the file and the session and consumes no slot. Otherwise
 * the bit is set, one block fewer is left to receive, the file's
 * cont8block advances over whole bitmap bytes, the unit's tag and the
 * cont8block are noted in the file's |ring_slots|; the file's checksum block
 * (inline checksums on, its last block) is copied into its checksum record,
 * any other block's length is added to the session's file bytes and the
 * file's |progress_counter|. A block continuing the file's run in this unit
 * lengthens it (never for a file with a cache). The unit is checked in
 * when it is full, or when it holds the ends of RING_ENDED_PER_CHECKIN
 * files; when the file has no block left to receive it is marked for
 * ring_ci_ended. A block is
 * taken only with the bytes its place in the file needs (a data block
 * before the last one whole, the last data block not empty, the checksum
 * block its record whole); another length marks nothing and leaves the
 * slot free. Returns 0; RING_CO_FAILED when a check-in fails; -1 for bad
 * arguments or a length refused so.
 */
int ring_slot_buf_ci(ring_buf_t *ring, uint64_t sblock, uint64_t block, vrel_xfer_t *xfer,
                     const vrel_blockio_buf_t *buf);

/*
 * The file offset the received data of |xfer| ends at (bytes): the end of
 * its byte range when it has one that stops past its start and short of
 * the file's size, else the size. Only the block this offset falls in is
 * short, and nothing past it is written: a share of a file split among
 * sessions ends on a whole block, a range may end anywhere. 0 for a NULL
 * |xfer|.
 */
uint64_t ring_data_end(const vrel_xfer_t *xfer);

/*
 * Checks the current unit in when it holds a block (an aborted file's
 * blocks then reach the disk). Returns 0 (also without a current unit or
 * when it is empty), or RING_CO_FAILED.
 */
int ring_force_buf_ci(ring_buf_t *ring);

/*
 * Checks the current unit in when a file's last block went into it (the
 * receiver calls it before it waits for datagrams). Returns 0 (also when no
 * file ended in it), or RING_CO_FAILED.
 */
int ring_ci_ended(ring_buf_t *ring);

/*
 * The receiver aborts |xfer| (its |blocks_aborted| set to the blocks it had
 * left to receive): whether the abort announces the end of the file's
 * writing itself. Under the mutex, where the writer lowers the file's count
 * of blocks still to write and claims the end: 1 when that count is the
 * blocks left to receive (the ring holds none of the file's) and the writer
 * has not claimed the end, which is then the caller's (the writer no longer
 * touches the file: its cache may go, its descriptor close); 0 when the
 * ring still holds blocks of the file, or the writer claimed the end (it
 * may still be flushing the file's cache or reading it back for its
 * digest): the writer announces it once it is done with the file. 0 for
 * NULL arguments or a lock failure (logged).
 */
int ring_abort_end(ring_buf_t *ring, vrel_xfer_t *xfer);

/*
 * Under the mutex: the last written unit and its tag (-1, -1 before the
 * first). Returns 0; -1 with "ring_wrbuf_info: mutex acquire failed" /
 * "ring_wrbuf_info: mutex release failed".
 */
int ring_wrbuf_info(ring_buf_t *ring, int32_t *unit, int32_t *tag);

/*
 * The disk rate module's figures: |fill| = blocks held in units that are
 * not free / blocks per unit; |size| = units; |drain| = fill x the write
 * time per unit (ms). Each output may be NULL. Read without the lock.
 */
void ring_buf_occupied(ring_buf_t *ring, float *fill, float *size, float *drain);

/* The number of blocks held in units that are not free. */
int ring_num_slots_used(ring_buf_t *ring);

/*
 * Writes unit |unit| and does its digest stage at once (the caller holds the
 * unit in the disk thread's place; the unit's state is left to it): one
 * write per run, through the file cache when the file has one and the user
 * option use_file_cache is on; counts blocks left to write and posts the
 * all-blocks-written event for a file whose written blocks are complete,
 * after the whole unit is written and the files' disk figures moved (see the
 * top). Returns the slots walked; -1 after a write failure (logged "Could
 * not write block %llu of file (xfer %p ds_id %d name %s) errno %d"; the
 * file's |errcode| and |sys_errno|, and unless one is set the session's
 * error, become 52 "No space left on disk" for ENOSPC or EDQUOT, 57 "File
 * too big for filesystem" for EFBIG, else 60 "Disk write failed"). A file
 * the receiver aborted is given up instead (VREL_DS_XFER_F_RING_GIVEN_UP,
 * "Ring: aborted file %s given up after a write failed (errno %d)"): its
 * codes stay, the session's error is not set, and its count falls as if
 * written.
 */
int ring_write_buf(ring_buf_t *ring, int unit);

/* Logs "Ring: co=%d bl=%d wr=%d s=%d %d ..." (current unit, slot, writer's unit, 12 states). */
void ring_dump(ring_buf_t *ring);

/* Logs the six latency tables between "======= Receiver and Ring buffer latency ..." lines. */
void rcvr_and_ring_show_latencies(ring_buf_t *ring);

/* Counts |usec| in the "xfer: blks WRLeft 0 -> AddAckVec" table (the receiver's acknowledgement).
 */
void ring_latency_ackvec_add(ring_buf_t *ring, uint64_t usec);

/* Times every unit was found busy at a check-out in this process. */
uint64_t ring_full_events(void);

ZV_END_DECLS

#endif /* VREL_DS_RING_H */
