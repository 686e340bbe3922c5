/*
 * vrel_transfer_log.h - the transfer log: a session's history in the node
 * database.
 *
 * When the node has activity logging on, every session writes its history
 * into the node database: the transfer's start spec, its job-size figures,
 * the session record, each file's record, bandwidth samples, and "started"
 * / "ended" activity events. The transfer actions (zv_action.h) build these
 * records on the session's event thread with the builders below and put
 * them on the session's transfer-log queue; the transfer-log thread
 * ("zv-kvlog") takes them off in order, draws the database ids and writes
 * them through the transfer and event records of the node database
 * (ovra_db_transfers_records.h, ovra_db_events.h). Database errors never
 * fail the transfer: they are logged and the item is dropped.
 *
 * Where things live. The session's handles are a vrel_ds_db_t that the
 * data-session record points at (|ds_db| of vrel_ds_session_t); the
 * data-session layer makes and opens it at set-up through
 * vrel_ds_db_attach and closes it at close through vrel_ds_db_detach (its
 * service table points at both). Attaching mirrors the handles into the
 * session record's fields that the actions test: |kv_db| (the transfers
 * context), |tenant_id| (the handles' text, not the session's),
 * |activity_logging| and |event_logging|. The queue hangs at the session's
 * |kv_log_q| and the thread at |kv_log_thread|.
 *
 * Whose transfer. A session joins the records of the transfer its transfer
 * id names (the definition's |ax_id|, from the tags' zevora.xfer_id or the
 * peer's request; else the session id) only when its user is that
 * transfer's user: the login user, this end's access key and this end's
 * token user id, as its start spec records them. The first session to
 * draw a transfer's node id makes its user the transfer's, in one step on
 * the server, in the key "xfer:user:<t>:<x>" of the transfers table (left
 * behind when the transfer's records are deleted). Any other user's
 * session with that transfer id starts a transfer of its own: its records
 * name the transfer id "u" + 36 hex digits of SHA-256 over its user and
 * the id it gave (so that its own parts and retries still meet), logged as
 * "Transfer id '%s' belongs to another user: this session's records start
 * transfer '%s'"; it never adds sessions, files, samples or the job id to
 * another user's transfer. Should that id too be another user's, transfer
 * reporting is disabled for the session.
 *
 * Idle waits. The queue counts pending items: the count rises when an item
 * is queued and falls after the thread has written it, both under the
 * queue's lock, so vrel_ds_kv_log_queue_wait returns only when every item
 * queued before the call is in the database (or dropped), even while the
 * thread still writes the last one taken from an empty queue.
 *
 * Bounds. A node database that stops answering holds neither the session
 * nor its close: each of its commands has the database's command bound
 * (zv_db.h), the queue holds at most VREL_DS_KV_LOG_QUEUE_MAX items (a
 * record beyond is refused and logged), and the close's drain waits at
 * most VREL_DS_KV_LOG_DRAIN_MS, after which the records still queued are
 * dropped and their number logged.
 *
 * Threads and locks:
 *  - builders and vrel_ds_kv_log_enqueue run on the event thread; the
 *    database contexts are used by the transfer-log thread, and by the
 *    start-spec builder to draw the transfer and session ids;
 *  - |ids_lock| of the handles guards the cached id texts (written by the
 *    start-spec builder, read by the thread); a leaf apart from logging;
 *  - the queue's count lock is a leaf, never held while an item is written.
 */
#ifndef VREL_TRANSFER_LOG_H
#define VREL_TRANSFER_LOG_H

#include <stddef.h>
#include <stdint.h>

#include "ovra_db_transfers.h"
#include "ovra_db_transfers_records.h"
#include "vrel_ds_item.h"
#include "vrel_session_types.h"
#include "vrel_xfer.h"
#include "zv_db.h"
#include "zv_defs.h"
#include "zv_thread.h"

ZV_BEGIN_DECLS

/* Kinds of queued items. */
#define VREL_DS_KV_START_SPEC 0 /* ovra_db_transfers_start_spec_t */
#define VREL_DS_KV_PRECALC 1    /* ovra_db_transfers_precalc_t */
#define VREL_DS_KV_SESSION 2    /* ovra_db_transfers_session_t */
#define VREL_DS_KV_FILE 3       /* ovra_db_transfers_file_t */
#define VREL_DS_KV_COUNTER 4    /* ovra_db_transfers_counter_t (bandwidth sample) */
#define VREL_DS_KV_EVENT 5      /* vrel_ds_event_t */

/* Kinds of activity events (the item's action for kind 5). */
#define VREL_DS_EVENT_STARTED 1
#define VREL_DS_EVENT_ENDED 2

/* Data items of an activity event. */
#define VREL_DS_EVENT_ITEMS 22

/* Least time between two bandwidth samples (microseconds). */
#define VREL_DS_SAMPLE_USEC 500000u

/* Size of the multi-session texts (20 digits and the terminator). */
#define VREL_DS_MS_TEXT_SIZE 21

/* A session's activity-reporting handles. */
typedef struct vrel_ds_db {
    uint32_t activity;   /* 1 while activity reporting is on */
    zv_db_ctx_t *xfer;   /* transfers database (owned), or NULL */
    zv_db_ctx_t *events; /* events database (owned), or NULL when it could not be opened */
    char *tenant;        /* tenant id (heap) */
    /* Cached id texts (heap, NULL until drawn; under |ids_lock|) */
    char *xnid;     /* transfer node id "x" */
    char *snid;     /* session node id "s" */
    char *ms_count; /* the multi-session count as decimal text */
    char *ms_part;  /* the multi-session part (from 1) as decimal text */
    char *retry;    /* the retry count text */
    char *xfer_id;  /* the transfer id the records name (see vrel_ds_init_start_spec) */
    /* The log's own state of the session (event thread) */
    uint8_t reporting;          /* 1 while transfer reporting is on ("Disabled transfer
                                   reporting." clears it) */
    uint8_t start_spec_built;   /* 1 once a start spec of kind 1 was built */
    uint8_t source_paths_final; /* 1: the start spec's source list is final (written) */
    uint64_t start_usec;        /* session start (us since the epoch); 0 until set */
    uint64_t file_num;          /* running file number: files finished */
    uint64_t last_sample_usec;  /* time of the last bandwidth sample (us); 0 none */
    vrel_ds_src_stats_t src;    /* copy of the sender counters (vrel_ds_stats.h) */
    zv_mutex_t ids_lock;        /* guards the cached id texts */
    uint8_t lock_ready;         /* 1 while |ids_lock| is initialised */
} vrel_ds_db_t;

/* One queued item. */
typedef struct vrel_ds_kv_log_item {
    uint32_t kind;   /* VREL_DS_KV_* */
    uint32_t action; /* ovra_db_transfers_action_t; for events VREL_DS_EVENT_* */
    char *node_id;   /* the session node id for kinds 0-2 (heap); filled by the thread for
                        kinds 3-5 */
    void *record;    /* the record of the kind (heap; freed by the thread) */
} vrel_ds_kv_log_item_t;

/* An activity event: the pair of type names and the 22 data items in item order. */
typedef struct vrel_ds_event {
    const char *const *types;       /* the pair of xfer_event_types (static) */
    uint32_t type_count;            /* 2 */
    char *id;                       /* "id": transfer node id (heap) */
    char *user_id;                  /* "user_id": the definition's token user id (heap) */
    char *file_id;                  /* "file_id": the definition's root file id (heap) */
    char *direction;                /* "direction": direction name (heap) */
    char *tags;                     /* "tags": the definition's tags, raw JSON (heap) */
    char *remote_host;              /* "remote_host" (heap) */
    uint64_t ssh_port;              /* "ssh_port" */
    char *transfer_id;              /* "transfer_id": the transfer id the records name, else
                                       the session id (heap) */
    char *session_id;               /* "session_id" (heap) */
    uint64_t start_time_usec;       /* "start_time_usec" */
    uint64_t end_time_usec;         /* "end_time_usec": start + elapsed (ended), 0 (started) */
    char *status;                   /* "status": status name (heap) */
    int64_t error_code;             /* "error_code": the session's engine error code */
    char *error_desc;               /* "error_desc": the session's error text (heap) */
    uint64_t files_completed;       /* "files_completed" */
    uint64_t bytes_transferred;     /* "bytes_transferred" */
    uint64_t avg_rate_kbps;         /* "avg_rate_kbps": 0 */
    uint64_t target_rate_kbps;      /* "target_rate_kbps" */
    uint64_t min_rate_kbps;         /* "min_rate_kbps"; 0 when unset */
    uint64_t max_rate_kbps;         /* "max_rate_kbps": 0 */
    uint64_t current_rate_kbps;     /* "current_rate_kbps": 0 */
    uint64_t directories_completed; /* "directories_completed" */
} vrel_ds_event_t;

/* The type-name pairs: [0] started, [1] ended. */
extern const char *const xfer_event_types[2][2];

/* ---- Engine error codes as management codes ---- */

/*
 * Installs the map from engine error codes to management error codes
 * (the session services' mgmt_vrelerr2mgmterr); NULL removes it.
 * Process-wide: installed once at start-up, before sessions run.
 */
ZV_EXPORT void vrel_ds_log_set_errmap(int (*map)(int engine_code));

/*
 * The management code of |engine_code| through the installed map; without
 * one, 0 for 0 and 57 (undefined) for every other code.
 */
ZV_EXPORT int vrel_ds_log_mgmt_errcode(int engine_code);

/*
 * The text of the management code of |engine_code| (zv_mgmt_err2str); for
 * code 1 (an engine error the management codes have no row for) the
 * engine's own text (vrel_errno2str). Never NULL.
 */
ZV_EXPORT const char *vrel_ds_log_mgmt_errstr(int engine_code);

/* ---- Handles ---- */

/*
 * Opens the handles |handles| (caller storage, zeroed or closed) with the
 * access key |access_key| (may be NULL). Activity is on when the engine
 * record's console-silence flag is clear and the server option
 * activity_logging is set; otherwise "Neither usage nor activity reporting
 * enabled" and "Skipped db connection" at debug level and 22. With
 * activity on: the transfers database (a failure logs "Disabled activity
 * reporting, err=%d", turns activity off and gives 0), the events database
 * (a failure leaves it NULL), the tenant from the access key, or "0"
 * without one (a failure or an empty tenant logs "Disabled activity
 * reporting, err=%d", turns activity off and closes both; 0).
 * Returns 0; 22 for NULL |handles|; when the server options cannot be
 * read: "Could not read uac server options, errno=%d", "Disabled usage and
 * activity reporting" and the error (22 when there is no set).
 */
ZV_EXPORT int vrel_ds_db_open(vrel_ds_db_t *handles, const char *access_key);

/*
 * Closes both databases, clears the flags, frees the tenant and the six
 * cached texts and destroys the id lock. Returns 0; 22 for NULL.
 */
ZV_EXPORT int vrel_ds_db_close(vrel_ds_db_t *handles);

/*
 * Makes the handles of the data-session record of |session| (allocated on
 * first use into its |ds_db|), opens them with |access_key| (NULL: the
 * definition's access key of this end) and mirrors them into the session
 * record (see the top). Returns vrel_ds_db_open's result; 12 when the
 * handles cannot be allocated; 22 when |session| is not a data session.
 */
ZV_EXPORT int vrel_ds_db_attach(vrel_session_t *session, const char *access_key);

/*
 * Closes and frees the handles of |session|'s data-session record and
 * clears them and their mirrors. Stop the transfer-log thread first.
 * Returns 0 (also when there are none); 22 for NULL.
 */
ZV_EXPORT int vrel_ds_db_detach(vrel_session_t *session);

/*
 * Writes the activity event |event| with the id |enid|: its info (tenant,
 * |enid|, the event's user id), its two type names and its 22 data items.
 * Kinds 1 and 2 only (others: 0, nothing written). Returns the first
 * error; 22 when |handles|, |event| or the events database is missing.
 */
ZV_EXPORT int vrel_ds_log_event(vrel_ds_db_t *handles, int kind, const char *enid,
                                const vrel_ds_event_t *event);

/* ---- Record builders ----
 * Each runs on the event thread, reads the session (and its definition)
 * and hands out a new heap record, or NULL in |*record| when its kind does
 * not apply. Results: 0 (also when the kind does not apply), 22 for
 * missing out arguments or a session without handles, 12 when memory runs
 * out. Node ids handed out are heap copies of the session node id.
 */

/*
 * The start spec. Kind 1 draws the transfer node id (of the session's own
 * transfer when its transfer id is another user's, see the top; the
 * record's id and the handles' |xfer_id| then name that transfer), the
 * session node id, the multi-session texts and the retry count first (a
 * failure logs its line and "Disabled transfer reporting.", clears the
 * reporting flag and returns the code; EEXIST when the session's own
 * transfer id is another user's as well); kind 2 leaves the id empty and
 * the multi-session count 0. Sets the source-paths flag; kind 1 marks the
 * start spec built.
 */
ZV_EXPORT int vrel_ds_init_start_spec(vrel_session_t *session, int kind, char **node_id,
                                      ovra_db_transfers_start_spec_t **record);

/* Job-size figures of the session (kinds 1 to 3). */
ZV_EXPORT int vrel_ds_init_precalc(vrel_session_t *session, int kind, char **node_id,
                                   ovra_db_transfers_precalc_t **record);

/* The session record (kinds 1 to 3; kinds 1 and 2 also the ids and fixed facts). */
ZV_EXPORT int vrel_ds_init_session(vrel_session_t *session, int kind, char **node_id,
                                   ovra_db_transfers_session_t **record);

/*
 * A file record of |xfer| with its id text |file_id|, |elapsed_usec| since
 * the file started, its type (ovra_db_transfers_file_type_t) and checksum
 * text |csum| (may be NULL), kind 1 to 3.
 */
ZV_EXPORT int vrel_ds_init_file(vrel_session_t *session, const vrel_xfer_t *xfer,
                                const char *file_id, uint64_t elapsed_usec, int file_type,
                                const char *csum, int kind, ovra_db_transfers_file_t **record);

/*
 * A bandwidth sample (kind 3), only when at least VREL_DS_SAMPLE_USEC
 * passed since the previous one (then the sample time is remembered);
 * otherwise |*record| is NULL.
 */
ZV_EXPORT int vrel_ds_init_counter(vrel_session_t *session, int kind,
                                   ovra_db_transfers_counter_t **record);

/* An activity event of kind 1 (started) or 2 (ended). */
ZV_EXPORT int vrel_ds_init_event(vrel_session_t *session, int kind, vrel_ds_event_t **event);

/* Frees the texts of |event| and clears it (not the record itself). NULL ignored. */
ZV_EXPORT void vrel_ds_free_event(vrel_ds_event_t *event);

/*
 * Fills the two multi-session texts of |handles|: |count| and |part| as
 * decimal. Returns 0; 12 when out of memory; 22 for NULL.
 */
ZV_EXPORT int vrel_ds_init_multi_session(vrel_ds_db_t *handles, uint64_t count, uint64_t part);

/* ---- Queue and thread ---- */

/* Most items queued or being written at once (items). */
#define VREL_DS_KV_LOG_QUEUE_MAX 10000
/* Longest wait of vrel_ds_kv_log_queue_wait for the queue to drain (ms). */
#define VREL_DS_KV_LOG_DRAIN_MS 15000

/*
 * Creates the session's transfer-log queue (at most VREL_DS_KV_LOG_QUEUE_MAX
 * items). Returns 0; 12 with "Could not initialize kv log queue!"; 22 for
 * NULL.
 */
ZV_EXPORT int vrel_ds_kv_log_init(vrel_session_t *session);

/* Starts the transfer-log thread. Returns 0; -1 with "Could not init kv log thread, errno %d". */
ZV_EXPORT int vrel_ds_kv_log_thread_start(vrel_session_t *session);

/*
 * Queues |item| (the queue owns it on success). Returns 0; -EAGAIN while
 * VREL_DS_KV_LOG_QUEUE_MAX items wait (the first such refusal since the
 * queue last took one is logged "Activity log queue full ..."); a negated
 * errno of the queue (-16 once it is shut down); the item staying the
 * caller's on failure; 22 without a queue.
 */
ZV_EXPORT int vrel_ds_kv_log_enqueue(vrel_session_t *session, vrel_ds_kv_log_item_t *item);

/* Frees an item with its record and node id. NULL ignored. */
ZV_EXPORT void vrel_ds_kv_log_item_free(vrel_ds_kv_log_item_t *item);

/*
 * Waits until every item queued before the call has been written or
 * dropped, at most VREL_DS_KV_LOG_DRAIN_MS. Returns 0 (also without a queue
 * or thread); ETIMEDOUT when items still wait at the bound. Not from the
 * thread itself.
 */
ZV_EXPORT int vrel_ds_kv_log_queue_wait(vrel_session_t *session);

/*
 * Waits as vrel_ds_kv_log_queue_wait, shuts the queue down and joins the
 * thread. When the wait reached its bound, the thread finishes the item it
 * writes and drops the rest unwritten, logged "Activity log: %llu
 * record(s) not written ...". Returns 0; at once when already shut down or
 * there is no queue.
 */
ZV_EXPORT int vrel_ds_kv_log_queue_stop(vrel_session_t *session);

/* Destroys the queue (items still queued are freed unwritten) and clears it. Returns 0. */
ZV_EXPORT int vrel_ds_kv_log_queue_fini(vrel_session_t *session);

/* Items queued or being written; 0 without a queue. */
ZV_EXPORT uint64_t vrel_ds_kv_log_pending(vrel_session_t *session);

/* The thread's body (argument: the session). */
ZV_EXPORT void *vrel_ds_kv_log_thread(void *session);

ZV_END_DECLS

#endif /* VREL_TRANSFER_LOG_H */
