/*
 * vrel_ds_session.h - the data-session record: the transfer session's
 * record followed by the data-session layer's tail.
 *
 * A vrel_ds_session_t begins with a vrel_session_t (|sess|), so a pointer to
 * either is a pointer to the other, and the engine, the data threads and the
 * session services reach the whole record through its session part (whose
 * head.ds_flag is 1 for a data-session record). The record is allocated
 * zeroed by the layer's init or accept; close releases everything the tail
 * owns but not the record, which its owner frees afterwards (the flat
 * session API on the client, with the definition).
 *
 * Contract of the tail (fields in order; later modules rely on it):
 *  - storage: |storage_pvcl| (the docroot URI's instance, NULL: the
 *    process-wide direct instance g_direct_pvcl), |aux_pvcl|, both disposed
 *    at close; |proto_handler_init| and its |proto_handler_ctx|, given to
 *    init or accept by an accepting application; |docroot_uri| (heap);
 *  - |target_skip_topdir|, the transfer-log copies, the two timers;
 *  - |dest|: the target-directory check record (|dpath| .. |create_dir|),
 *    handed whole to the receiver's loop;
 *  - the watch protocol: |work_ended| and |watch_request| are read and
 *    written only under |ds_mutex|; |caller_cond| wakes the caller's thread
 *    (a watch request, the end of work), |task_cond| the task thread (watch
 *    answered, abort, new arguments, data-thread events), always through
 *    vrel_ds_task_wake, which also wakes |task_wake| while the loop watches
 *    the control feed itself;
 *  - |task_thread|; |stdio_mode|; |prepost_failed|;
 *  - the receiver's argument-chunk cursor (starts -1, -1, -1, 0);
 *  - |path_cache|, |act_env| and |ds_db|: records of later modules, held
 *    through pointers to their types and released by them at close.
 * After the fields of the system's layout come the records this layer keeps
 * for the session part: the block-to-file map and its four cursors, at
 * which the session's |dbfmap| and |fastlookup| pointers are set up; the
 * work loop's event queue pair, at which |req_q| and |rsp_q| point while it
 * is set up (vrel_ds_eventq_attach), with the glue's state; and the
 * session-wide read-ahead counters. The
 * sender's and receiver's work states (|sess.source_ctx|, |sess.sink_ctx|)
 * are records of the work-loop modules, which add them here and point the
 * session part at them before a loop starts: the sender's is |source_rec|
 * (vrel_ds_source_ctx.h). Last, the transmitter's no-progress counter and
 * the storage write path's last chunk time.
 *
 * Locks: |ds_mutex| guards |work_ended|, |watch_request| and the two
 * conditions; it comes before a work loop's queue mutex (never the
 * reverse). The caller's thread never holds it across a select. The map's
 * writer lock is a leaf.
 */
#ifndef VREL_DS_SESSION_H
#define VREL_DS_SESSION_H

#include <stdint.h>

#include "dbfmap.h"
#include "eventq.h"
#include "multaio.h"
#include "pvcl_types.h"
#include "vrel_ds_destname.h"
#include "vrel_ds_sink_ctx.h"
#include "vrel_ds_source_ctx.h"
#include "vrel_dthread.h"
#include "vrel_session_types.h"
#include "zv_defs.h"
#include "zv_thread.h"

ZV_BEGIN_DECLS

typedef struct vrel_ds_session vrel_ds_session_t;

/* Records of later modules. */
struct vrel_ds_spc; /* the sender's source path cache */
struct zv_act_env;  /* the transfer-action environment */
struct vrel_ds_db;  /* activity-reporting and transfer-log handles */

/* A time of the timers: whole seconds and microseconds. */
typedef struct vrel_ds_time {
    int64_t sec;  /* seconds */
    int32_t usec; /* microseconds */
} vrel_ds_time_t;

/*
 * A protocol handler's initialiser: (|ctx|, the session, the docroot text,
 * the address of |storage_pvcl|); 0 or an error code.
 */
typedef int (*vrel_ds_proto_handler_init_fn)(void *ctx, vrel_ds_session_t *session,
                                             const char *docroot, pvcl_t **storage);

/* The data-session record. */
struct vrel_ds_session {
    vrel_session_t sess; /* the transfer session; first */

    pvcl_t *storage_pvcl;                             /* docroot URI's instance, or NULL */
    pvcl_t *aux_pvcl;                                 /* a protocol handler's second instance */
    vrel_ds_proto_handler_init_fn proto_handler_init; /* NULL on the client */
    void *proto_handler_ctx;                          /* its first argument */
    char *docroot_uri;                  /* docroot or storage root applied to data paths (heap) */
    uint8_t target_skip_topdir;         /* 1: a single top directory's name is left out */
    uint8_t log_files_activity;         /* user option transfer_log_files_activity */
    uint32_t log_stats_interval;        /* s between statistics records; 0 none */
    vrel_ds_time_t log_stats_last;      /* when the last statistics record was due */
    vrel_ds_time_t progress_check_last; /* when the last progress check was due */
    vrel_ds_destinfo_t dest;            /* target-directory check record (dpath .. create_dir) */
    int32_t work_ended;                 /* 1 once the work loop has ended or must end */
    zv_mutex_t ds_mutex;                /* guards work_ended, watch_request, the conditions */
    zv_cond_t caller_cond;              /* on ds_mutex: wakes the caller's thread */
    zv_cond_t task_cond;                /* on ds_mutex: wakes the task thread */
    int32_t watch_request;              /* 1 while the task thread asks for a watch */
    int32_t stdio_mode;                 /* 1 when data travels through a standard stream */
    int32_t prepost_failed;             /* 1 once the pre/post command could not be found */
    zv_thread_t task_thread;            /* the data-session task thread */
    int32_t arg_chunk;                  /* receiver: current argument chunk (-1) */
    int32_t arg_chunk_end;              /* ending index of the current chunk (-1) */
    int32_t arg_chunk_next_end;         /* ending index announced for the next chunk (-1) */
    int32_t arg_chunk_switches;         /* chunk switches (0) */
    struct vrel_ds_spc *path_cache;     /* sender's source path cache; freed at close */
    struct zv_act_env *act_env;         /* action environment; disposed at close */
    uint8_t act_env_ready;              /* 1 once the action environment is built */
    struct vrel_ds_db *ds_db;           /* activity-reporting and transfer-log handles */

    /* Records kept for the session part (sess.dbfmap, sess.fastlookup[]). */
    dbfmap_t dbfmap_rec;                       /* the block-to-file map */
    dbfmap_fastlookup_ctx_t fastlookup_rec[4]; /* TRANSMITTER, RECEIVER, RCVR_RING, RECV_REX */

    /* The work loop's event queues and their glue (sess.req_q, sess.rsp_q), and the
     * session-wide read-ahead counters. */
    eventq_t evq_rec;             /* request and response queues (eventq.h) */
    eventq_glue_state_t evq_glue; /* the receiver glue's switches, sender event timing */
    multaio_counters_t maio;      /* read-ahead counters (multaio.h) */

    /* The receiver's work state (sess.sink_ctx points here once a sink loop ran). */
    vrel_ds_sink_ctx_t sink_rec;
    /* The sender's work state (sess.source_ctx points here while its loop runs). */
    vrel_ds_source_ctx_t source_rec;

    /* The transmitter's progress check (vrel_ds_blockio.h): running files whose written
     * bytes had not moved since the check before. Written by the data transmitter's
     * periodic callback, read atomically by others. */
    uint32_t no_progress;

    /* How long the storage write path took for its last chunk, the provider's write and any
     * pacing (microseconds): written by the receiver's storage handler for every chunk it is
     * told of, read by the occupancy callback (_pvcl_occupied); atomic. */
    uint32_t storage_write_us;

    /* The task thread's own watch of the control feed (vrel_ds_lifecycle.h): |task_wake| is
     * a wake-up that run opens, polled beside the feed and armed while the loop waits there;
     * |loop_watches| is 1 while it is open (0: the caller's thread watches, as for a program
     * that runs the loop itself). Under |ds_mutex|. */
    vrel_dthread_wake_t task_wake;
    int32_t loop_watches;
};

/*
 * Wakes the task thread (|ds_mutex| held): signals |task_cond|, and while the loop
 * watches the control feed itself, writes its wake descriptor once until the loop has
 * read it.
 */
static inline void vrel_ds_task_wake(vrel_ds_session_t *s) {
    zv_cond_signal(&s->task_cond);
    vrel_dthread_wake(&s->task_wake);
}

/* The data-session record of a session part (the session itself; NULL when not one). */
static inline vrel_ds_session_t *vrel_ds_session_of(vrel_session_t *session) {
    return session != NULL && session->head.ds_flag ? (vrel_ds_session_t *)session : NULL;
}

ZV_END_DECLS

#endif /* VREL_DS_SESSION_H */
