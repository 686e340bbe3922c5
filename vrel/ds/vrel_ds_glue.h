/*
 * vrel_ds_glue.h - the glue between a data-session work loop and its data
 * thread: starting a file on the transmitter or the receiver (map entry,
 * transfer record, at-rest context, hand-over), handling the request events
 * on the data thread, and the notifications that the data threads raise
 * when a file's last block is sent, all its blocks are written, or its
 * transfer stops.
 *
 * Events travel in the session's queue pair (eventq.h): requests from the
 * work loop to the data thread, responses back. Response posts are made
 * under the data session's ds_mutex and signal its task_cond, so that a
 * work loop waiting there wakes.
 *
 * Calls into modules that are not part of this layer's glue go through one
 * table of operations (vrel_ds_glue_ops_t), installed once per process
 * before the first session by the modules that provide them: the data
 * threads (the engine below this layer), the block-I/O callbacks, the work
 * loops, file completion, the receiver's file cache and the file validator.
 * A slot left NULL is skipped where the glue can go on without it, and
 * makes the call fail (-1) where the glue needs its result.
 *
 * Per-file errors. A file aborted on the peer's word or by the work loop
 * gets an engine code that names a failure of that file alone
 * (vrel_ds_item_abort_errcode): never a code that a data thread's
 * completion would take for a session failure. The item keeps its own
 * error (|err|) when the file stops.
 *
 * Threads: source_drain_req_events, evh_data_transmission_add_source,
 * source_data_transmitted_lastblock and source_data_transmission_stopped
 * run on the data transmitter; sink_check_one_req_event,
 * sink_flush_req_events, evh_data_reception_add_sink and
 * sink_data_reception_stopped on the data receiver;
 * sink_data_allblocks_written on the thread that stored or wrote a file's
 * last block (the data receiver, the disk ring's digest stage, a storage
 * worker) or on an abort.
 * Lock order: ds_mutex, then a work loop's queue mutex, before the queue pair's lock (a leaf,
 * eventq.h).
 */
#ifndef VREL_DS_GLUE_H
#define VREL_DS_GLUE_H

#include <stdint.h>

#include "eventq.h"
#include "vrel_ds_item.h"
#include "vrel_ds_session.h"
#include "vrel_session_types.h"
#include "vrel_xfer.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/*
 * Flag of vrel_xfer_t.flags set by the glue: |aes| is a context the glue
 * made from the file's own key, owned by the item (freed by datasess_free).
 */
#define VREL_DS_XFER_F_OWN_AES 0x10000u

/* Item events counted by the work loops (slot |item_count|). */
enum {
    VREL_DS_ITEM_CLOSED = 1,       /* a file or storage handle of an item was closed */
    VREL_DS_ITEM_NEVER_OPENED = 2, /* a sender item was freed without an open file */
    VREL_DS_ITEM_SENDER_GONE = 3,  /* a sender item was freed */
    VREL_DS_ITEM_RECEIVER_GONE = 4 /* a receiver item was freed */
};

/*
 * The operations the glue, the read-ahead and the item utilities call in
 * other modules. Every slot may be NULL (see the top).
 */
typedef struct vrel_ds_glue_ops {
    /* Data transmitter and receiver. */
    void (*calculate_ipd)(vrel_session_t *session);                             /* pacing */
    int (*data_reception_add_xfer)(vrel_session_t *session, vrel_xfer_t *xfer); /* <0 fails */
    int (*data_rcvr_xfer_abort_extnl)(vrel_session_t *session, vrel_xfer_t *xfer);
    int (*data_rcvr_xfer_abort_allblkswritten)(vrel_session_t *session, vrel_xfer_t *xfer);
    int (*check_xfer_recv_done)(vrel_session_t *session, vrel_xfer_t *xfer); /* <0 fails */
    /* Cancels running received files whose name holds |name|; |*found| 1 when any. */
    int (*data_rcvr_cancel_running_xfer)(vrel_session_t *session, const char *name, int *found);
    /* Block-I/O callbacks of the sender. */
    int (*tx_add_xfer)(vrel_session_t *session, vrel_xfer_t *xfer); /* 0 or an error */
    int (*tx_xfer_abort_extnl)(vrel_session_t *session, vrel_xfer_t *xfer);
    int (*data_xmtr_cancel_running_xfer)(vrel_session_t *session, const char *name, int *found);
    /* The sender's work loop. */
    datasess_t *(*source_ds_data_transmitted_lastblock)(datasess_t *ds); /* next to run */
    uint32_t (*source_readyq_maio_rd_issue)(vrel_ds_session_t *session, uint32_t budget);
    /* Counts an item event (VREL_DS_ITEM_*) in the work loop of |role|. */
    void (*item_count)(vrel_ds_session_t *session, uint32_t role, int event);
    /* Sets (|on| 1) or clears the queue-dump switches of both work loops. */
    void (*set_qdumps)(vrel_ds_session_t *session, int on);
    /* File completion, the receiver's file cache, the file validator. */
    void (*sink_parentdir_lmtime_save)(datasess_t *ds);
    void (*fcache_destroy)(vrel_xfer_t *xfer);
    void (*set_ds_validation_state)(datasess_t *ds, int kind, int passed);
} vrel_ds_glue_ops_t;

/*
 * Installs |ops| (kept by the caller, normally static storage; NULL: no
 * operations). Process-wide; done once before the first session.
 */
ZV_EXPORT void vrel_ds_glue_set_ops(const vrel_ds_glue_ops_t *ops);

/* The installed operations (an all-NULL table when none). Never NULL. */
ZV_EXPORT const vrel_ds_glue_ops_t *vrel_ds_glue_get_ops(void);

/* ---- The session's queue pair --------------------------------------------- */

/*
 * Sets up the session's queue pair (|evq_rec|), clears the glue state and
 * points the session part's |req_q| and |rsp_q| at the pair. Returns 0 or
 * eventq_init's error.
 */
ZV_EXPORT int vrel_ds_eventq_attach(vrel_ds_session_t *session);

/* Clears |req_q| and |rsp_q| and destroys the pair (events still queued are freed). */
ZV_EXPORT void vrel_ds_eventq_detach(vrel_ds_session_t *session);

/* The queue pair of |session| (NULL while none is attached). */
ZV_EXPORT eventq_t *vrel_ds_eventq_of(vrel_session_t *session);

/*
 * Posts a response event of |type| with |data| under the session's
 * ds_mutex (which the caller must not hold) and signals its task_cond.
 * Returns the event id, or -1 (no memory, no queue pair).
 */
ZV_EXPORT int vrel_ds_post_rsp(vrel_ds_session_t *session, uint32_t type, void *data);

/* ---- Sender --------------------------------------------------------------- */

/*
 * Handles every pending request event: 1 starts the item on the
 * transmitter, 2 aborts the mapped file with the ds id ("ABORT: abort source
 * ds_id %d"), 5 cancels running files by name ("Cancel request for %s, could
 * not find any matching xfers" when none). Returns 0 when the queue is
 * empty; -1 for an event without data ("source_check_one_req_event: NULL
 * event data, type %d") or of an unknown type ("source_check_one_req_event:
 * Unexpected event type %d (evid %d)"); the start's error ("Error starting
 * data transmission on ds_id %d"). Each event taken is freed.
 */
int source_drain_req_events(vrel_session_t *session);

/*
 * Starts the item |ds| on the transmitter: prepares its transfer record
 * (map handle -1, init_transfer, links, ds id, name, size, block count,
 * the agreed ranges), seeks its file to 0 unless it goes through a chunk
 * mapper, recomputes the pacing, sets up its at-rest context (the session's
 * state |ear_state| is a vrelcrypto_enc_state_t), enters it into the
 * block-to-file map and hands it to the transmitter. Returns 0; -1 for a
 * NULL session (an internal fault: "evh_data_transmission_add_source: ERROR
 * NULL session") or item, a full map ("source dbfmap_add failed") or a
 * missing transmitter slot; the seek's error ("Error resetting file pointer
 * (error=%d)"); the transmitter's error ("data_transmission_add_item error,
 * ret %d\n"; the map entry is removed again).
 */
int evh_data_transmission_add_source(vrel_session_t *session, datasess_t *ds);

/* Aborts the mapped file with |ds_id| on the transmitter (see vrel_ds_item_abort_errcode). 0. */
int evh_data_transmission_abort_source(vrel_session_t *session, uint32_t ds_id);

/*
 * The file's last block went out: asks the sender's loop for the next item
 * to run and starts it at once ("Error starting data transmission on ds_id
 * %d" when that fails). Returns 0; -1 for NULL arguments.
 */
int source_data_transmitted_lastblock(vrel_session_t *session, vrel_xfer_t *xfer);

/*
 * The file's transfer ended: removes its map entry, keeps its error in the
 * item (unless the item has one of its own) and posts "Source
 * XMIT_STOPPED" with the item. Returns 0; -1 for NULL arguments or no
 * memory ("xmit_stopped: Failed to alloc mem for event").
 */
int source_data_transmission_stopped(vrel_session_t *session, vrel_xfer_t *xfer);

/* Stamps the session's two event-timing start times with now. */
void source_ds_events_instru_init(vrel_session_t *session);

/* 1 when |code| is 34 (external abort of transfer), else 0. */
ZV_EXPORT int vrel_xfer_abort_errcode(int code);

/*
 * The engine code a file aborted because of its item's error |ds_err| gets:
 * |ds_err| itself when it is one of the per-file codes (34, 35, 37, 59, 60,
 * 68, 90, 91, 92, 108, 109, 110), else 34 (the item keeps |ds_err|).
 */
ZV_EXPORT int vrel_ds_item_abort_errcode(int ds_err);

/* ceil(|size| / block size), plus 1 when the session carries inline checksums; 0 for NULL. */
uint64_t calc_block_count(vrel_session_t *session, uint64_t size);

/* ---- Receiver ------------------------------------------------------------- */

/*
 * Handles at most one request event while the session's |rcv_events| is
 * not 0: 1 starts the item on the receiver ("SINK_ITEM_RECV: call
 * evh_data_reception_add_sink" at debug level 2), 2 aborts the mapped file
 * with the ds id ("ABORT: abort sink ds_id %d"), 3 marks the download of
 * the mapped file with the ds id complete, settles it when aborted or
 * cancelled and runs the receiver's done check
 * ("SINK_ITEM_ALLBLOCKS_WRITTEN: ds_id:%d"), 5 cancels running files by
 * name, 6 aborts the mapped file with the ds id unless its download is
 * complete and records its threshold-validation failure. A 3 or 6 whose
 * file has left the map (it ended, and its item may be gone) is dropped
 * ("... after its file ended: ignored" at debug level 1). In flush mode the
 * event is dropped. Returns |rcv_events| + 1 when an event was handled,
 * |rcv_events| when none was pending, 0 while |rcv_events| is 0 and in
 * flush mode; -1 for an event without data or of an unknown type ("EVQ:
 * sink_check_one_req_event: Unexpected event type %d (evid %d)"); the
 * start's error ("Error starting data reception on ds_id %d"); the done
 * check's negative result.
 */
int sink_check_one_req_event(vrel_session_t *session);

/*
 * Enters flush mode and discards every pending request event ("Entering
 * flush events mode" at debug level 1 once the receiver started; a negative
 * result logs "sink_flush_req_events: sink_check_one_req_event returns %d"
 * and stops). Returns 0 or that result.
 */
int sink_flush_req_events(vrel_session_t *session);

/*
 * Starts the item |ds| on the receiver: prepares its transfer record (map
 * handle -1, init_transfer, links, ds id, name, size, file handle, the
 * agreed ranges, and the key, nonce and context of a file decrypted on
 * arrival), enters it into the map and registers it with the data
 * receiver. Returns that registration's result; -1 for a NULL session (an
 * internal fault: "evh_data_reception_add_sink: ERROR NULL session") or item, a full map
 * ("sink dbfmap_add failed") or a missing receiver slot; a negative
 * registration logs "data_reception_add_xfer error, ret %d" and removes the
 * map entry.
 */
int evh_data_reception_add_sink(vrel_session_t *session, datasess_t *ds);

/* Aborts the mapped file with |ds_id| on the receiver (see vrel_ds_item_abort_errcode). 0. */
int evh_data_reception_abort_sink(vrel_session_t *session, uint32_t ds_id);

/*
 * Posts "Sink RECV_ALLBLOCKS_WRITTEN" with the ds id of |xfer| on the
 * request queue. Returns 0; -1 for NULL arguments, a record without an item
 * or ds id, or no memory ("reception_stopped: Failed to alloc mem for
 * event").
 */
int sink_data_allblocks_written(vrel_session_t *session, vrel_xfer_t *xfer);

/*
 * The receiver finished the file: removes its map entry, keeps its error in
 * the item (unless the item has one of its own), saves the parent
 * directory's time, rewrites the resume record, frees the received-block
 * bitmap and destroys the file cache. Returns 0; -1 for NULL arguments.
 */
int sink_data_reception_stopped(vrel_session_t *session, vrel_xfer_t *xfer);

/*
 * The sender's and the receiver's per-entry callbacks for dbfmap_show_map,
 * which logs the map and calls one of them for each entry; the map's own
 * line says all there is, so they add nothing.
 */
void sender_show_xfer_in_dbf(vrel_xfer_t *xfer);
void receiver_show_xfer_in_dbf(vrel_xfer_t *xfer);

/* The destroy callback of the sender's queues: datasess_free. */
void source_runwait_qdata_destroy(void *ds);

ZV_END_DECLS

#endif /* VREL_DS_GLUE_H */
