/*
 * vrel_dshooks.h - what the data threads call in the data-session layer.
 *
 * The data threads (vrel_dtx.h, vrel_drx.h) reach files only through the
 * block-I/O table in the session record (vrel_blockio.h). Beyond it they
 * hand work to the data-session layer above this one: its request events
 * (files to start, abort or cancel), notifications (a file's blocks are all
 * written, its reception stopped), resume records, the block-to-file map
 * and the disk ring. Since a layer never calls upward directly, the
 * data-session layer installs these operations here once per process,
 * before the first session (vrel_ds_hooks_set).
 *
 * Every slot may be NULL: the data threads then go on without it (no
 * request events, no map: statistics datagrams carry no per-file entries,
 * no ring). A session driven only through its block-I/O table - a
 * benchmark or a test - needs none of them.
 *
 * Threads: the slots are called on the session's data thread (transmitter
 * or receiver) unless said otherwise; they take the data-session layer's own
 * locks.
 */
#ifndef VREL_DSHOOKS_H
#define VREL_DSHOOKS_H

#include <stdint.h>

#include "vrel_session_types.h"
#include "vrel_xfer.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* A visitor of the files in the block-to-file map: non-zero stops the walk. */
typedef int (*vrel_ds_xfer_visit_f)(vrel_xfer_t *xfer, void *ctx);

/* What the receiver reads of the disk ring. */
typedef struct vrel_ds_ring_info {
    uint8_t shutdown;        /* 1: the ring's writer stopped; the receiver must end */
    uint64_t units_written;  /* units written so far (changes when the writer moved on) */
    uint32_t in_use;         /* units filled and not yet written */
    uint32_t total;          /* units in the ring */
    uint64_t blocks_written; /* blocks written through the ring */
    uint64_t write_ops;      /* write operations */
} vrel_ds_ring_info_t;

typedef struct vrel_ds_hooks {
    /* ---- Request events and notifications (the work loops' glue) ---- */
    /* Sender: handles every pending request event; negative on failure. */
    int (*source_drain_req_events)(vrel_session_t *session);
    /* Receiver: handles at most one pending request event; returns how many were handled (the
       data-session layer's count), negative on failure. */
    int (*sink_check_one_req_event)(vrel_session_t *session);
    /* Receiver, at its end: handles (discards) every pending request event. */
    int (*sink_flush_req_events)(vrel_session_t *session);
    /* Posts the all-blocks-written request for |xfer| (receiver, disk writer or an abort). */
    int (*sink_data_allblocks_written)(vrel_session_t *session, vrel_xfer_t *xfer);
    /* |xfer|'s reception ended (map entry, error, resume record, bitmap, cache); negative on
       failure. */
    int (*sink_data_reception_stopped)(vrel_session_t *session, vrel_xfer_t *xfer);
    /* Takes |xfer|'s data session off the running queue and lets ready ones run. */
    int (*sink_ds_data_reception_stopped)(vrel_session_t *session, vrel_xfer_t *xfer);
    /* Sender: |xfer|'s last block went out (block-I/O callbacks call it; listed for them). */
    int (*source_data_transmitted_lastblock)(vrel_session_t *session, vrel_xfer_t *xfer);
    /* Sender: |xfer|'s transfer ended (block-I/O callbacks call it; listed for them). */
    int (*source_data_transmission_stopped)(vrel_session_t *session, vrel_xfer_t *xfer);
    /* Sender: records the transmitter's start time in the session's instrumentation. */
    void (*source_ds_events_instru_init)(vrel_session_t *session);

    /* ---- Resume records ---- */
    /* Binds a receiving |xfer| to its resume record: totals and the blocks already present
       (marked in its bitmap). 0 or an error. */
    int (*meta_init_xfer)(vrel_session_t *session, vrel_xfer_t *xfer);
    /* Rewrites |xfer|'s resume record. */
    int (*meta_update_zevx)(vrel_xfer_t *xfer);

    /* ---- Block-to-file map ---- */
    /* Calls |fn| for each file in the map, in map order, until it returns non-zero. */
    void (*xfer_foreach)(vrel_session_t *session, vrel_ds_xfer_visit_f fn, void *ctx);
    /* The file with data-session id |ds_id|, or NULL. */
    vrel_xfer_t *(*xfer_by_id)(vrel_session_t *session, uint32_t ds_id);

    /* ---- Job size, disk ring ---- */
    /* Sender: non-zero when the job-size pre-calculation has nothing queued. */
    int (*precalc_queue_empty)(vrel_session_t *session);
    /* Receiver: the disk ring's figures into |out|; 0, or -1 when the session has no ring. */
    int (*ring_info)(vrel_session_t *session, vrel_ds_ring_info_t *out);
    /* Receiver: commits the ring's partly filled write buffer. */
    int (*ring_force_buf_ci)(vrel_session_t *session);
    /* Receiver, aborting |xfer| (its aborted figure set): 1 when the ring holds none of its
       blocks and its writer has not claimed the end of the file's writing, which the abort then
       announces; 0 when the writer announces it (it may still be writing the file); -1 when
       the session has no ring (the counts are then the receiver's own). */
    int (*ring_abort_end)(vrel_session_t *session, vrel_xfer_t *xfer);
    /* Receiver, before it waits for datagrams: commits the ring's write buffer when a file's
       last block is in it; 0, or negative when the ring failed. */
    int (*ring_ci_ended)(vrel_session_t *session);
    /* Receiver: the ring's last written buffer index and unit; 0 or -1. */
    int (*ring_wrbuf_info)(vrel_session_t *session, int32_t *index, int32_t *unit);

    /* ---- Diagnostics ---- */
    /* Logs the data-session statistics of the sender (|sender| 1) or the receiver, with the
       block map's lookup figures and the file cache's. */
    void (*show_stats)(vrel_session_t *session, int sender);
} vrel_ds_hooks_t;

/*
 * Installs |hooks| (copied; NULL removes them). Process-wide; the
 * data-session layer calls it once before the first session.
 */
ZV_EXPORT void vrel_ds_hooks_set(const vrel_ds_hooks_t *hooks);

/* The installed hooks (an all-NULL table when none). Never NULL. */
ZV_EXPORT const vrel_ds_hooks_t *vrel_ds_hooks_get(void);

/*
 * Whether the data-session layer still holds a file of |session| in its
 * block-to-file map (xfer_foreach); 0 without that hook. The data threads
 * end at the end of the session's data only once every file is through.
 */
ZV_EXPORT int vrel_ds_hooks_files_mapped(vrel_session_t *session);

ZV_END_DECLS

#endif /* VREL_DSHOOKS_H */
