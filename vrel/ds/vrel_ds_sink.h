/*
 * vrel_ds_sink.h - the sink work loop: the receiving side of a data
 * session (a download on the client, an upload on the server).
 *
 * sink_work runs on the data-session task thread. It reads the sender's
 * requests (vrel_ds_sink_recv.h), moves each item through thirteen queues
 * (vrel_ds_sink_ctx.h) from request to release, has each target decided and
 * opened (vrel_ds_sink_open.h on the local file system, vrel_ds_sink_pvcl.h
 * through a storage instance), answers, starts and ends the reception of
 * items on the data receiver through the request and response event queues
 * (eventq.h, vrel_ds_glue.h), finishes items that needed no data
 * (vrel_ds_sink_done.h), runs the file validators, reports failed items to
 * the peer and, on a client whose source list travels in chunks, sends the
 * further chunks. It ends when the session is aborted, the peer closes the
 * data session or the data receiver shuts down.
 *
 * Items and their two links. Every item sits in SINK_DSREQ_RECD_Q through
 * its second link from its request until its response, and in exactly one
 * of the other item queues through its first link. An item is freed in one
 * place only: the DONE stage (or the queues' destroy at the end of the
 * loop). A peer's error notification never frees an item directly: an item
 * not yet answered gets the peer's error and is answered with it (also one
 * whose storage open is still running); a running one is aborted; an item
 * past its answer keeps the code and goes on to DONE.
 *
 * Accounting: a request that does not parse, names id 0 or an id still in
 * use, and a response sent to this end end the session with engine error 2
 * (bad protocol) and a session abort to the peer. When the loop ends with
 * requests unanswered or files answered "transfer" and not received (none
 * given up by the peer's error notice) and no error recorded, it records
 * "Session ended with %u file(s) not accounted for": error 19 (peer aborted)
 * when the sender closed the data session or the session, so that an error
 * the sender reports at the close takes its place, else error 2; a loop that
 * stops for its own reason records an error for it.
 *
 * The file validators, the transfer token check and the add-path thread are
 * reached through the hook table vrel_ds_sink_hooks_t: this layer installs
 * its own token check and add-path slots (vrel_ds_install_hooks), the session
 * services add validation; a server refuses a receiving session that
 * validates files at its open while no validator can be asked, and a
 * session without a token validator checks no token.
 *
 * Threads and locks: see vrel_ds_sink_ctx.h; ds_mutex before the queue
 * mutex, nobody takes ds_mutex while holding the queue mutex.
 */
#ifndef VREL_DS_SINK_H
#define VREL_DS_SINK_H

#include <stdint.h>

#include "vrel_ds_glue.h"
#include "vrel_ds_item.h"
#include "vrel_ds_session.h"
#include "vrel_ds_sink_ctx.h"
#include "zv_defs.h"
#include "zv_feed.h"

ZV_BEGIN_DECLS

/* Validator kinds of the hooks. */
#define VREL_DS_VALIDATE_START 1
#define VREL_DS_VALIDATE_STOP 2
#define VREL_DS_VALIDATE_THRESHOLD 3

/* Validation state bits of datasess_t.val_state. */
#define VREL_DS_VAL_NO_THRESHOLD 0x1u
#define VREL_DS_VAL_THRESHOLD_ASKED 0x8u
#define VREL_DS_VAL_START_FAILED 0x10u
#define VREL_DS_VAL_STOP_FAILED 0x20u
#define VREL_DS_VAL_THRESHOLD_FAILED 0x40u
#define VREL_DS_VAL_START_PASSED 0x80u
#define VREL_DS_VAL_STOP_PASSED 0x100u
#define VREL_DS_VAL_THRESHOLD_PASSED 0x200u

/* The calls the sink makes into the session services (every slot may be NULL). */
typedef struct vrel_ds_sink_hooks {
    /*
     * Starts validator |kind| for |ds|; the verdict comes back later through
     * sink_moveto_attrprep / sink_cancel_new_ds (start) or the item's
     * validation bits (stop, threshold). 0, or non-zero when there is no
     * verdict to wait for: asked or decided already, a threshold not due.
     * A start or stop validation that cannot be asked is no pass: the slot
     * fails it like a refusal (delivered as above) and returns 0.
     */
    int (*validate)(datasess_t *ds, int kind);
    /* Shuts the validators of |session| down (at the end of the loop, before the queues go):
       once it returns no verdict on an item of the session comes any more; a start's item out
       with the validator has been handed back. */
    void (*validator_fini)(vrel_ds_session_t *session);
    /* The transfer token's check of the item's wire path: 0 allowed. */
    int (*token_check)(vrel_ds_session_t *session, datasess_t *ds);
    /* Starts the add-path thread of a client whose source list travels in chunks. 0 or a code. */
    int (*addpath_start)(vrel_ds_session_t *session);
    /* Sends the packed AddPath message: 0, VREL_ADDPATH_NOT_READY when none is ready,
       another code on failure. */
    int (*addpath_send)(vrel_ds_session_t *session);
    /* Whether the files of |session| can be validated: 0 when they can, else a code. A server
       refuses a receiving session that validates files at its open unless this slot is set
       and says 0 (vrel_ds_lifecycle.h). */
    int (*validator_ready)(vrel_ds_session_t *session);
} vrel_ds_sink_hooks_t;

/* Installs |hooks| (kept by the caller; NULL: none). Process-wide, before the first session. */
ZV_EXPORT void vrel_ds_sink_set_hooks(const vrel_ds_sink_hooks_t *hooks);

/* The installed hooks (an all-NULL table when none). Never NULL. */
ZV_EXPORT const vrel_ds_sink_hooks_t *vrel_ds_sink_get_hooks(void);

/*
 * Runs the receiver to its end on the task thread: |feed| is the control
 * feed, |dest| the destination check record (vrel_ds_session_t |dest|)
 * under which names are made. The outcome is the session's error record
 * and abort state. Leaves |session|->sess.sink_ctx pointing at the context.
 */
void sink_work(vrel_ds_session_t *session, zv_feed_t *feed, vrel_ds_destinfo_t *dest);

/*
 * Asks the loop to stop with |reason| (0: a normal close) under ds_mutex and
 * wakes it. Returns 0; -1 without a session.
 */
int sink_work_abort(vrel_ds_session_t *session, int reason);

/*
 * Appends |arg| (taken over; freed by the loop) to SINK_ARG_Q and wakes the
 * loop ("Add receiver src : %s dst : %s"). Returns 0; VREL_ERR_NOMEM.
 */
int sink_add_arg(vrel_ds_session_t *session, vrel_ds_arg_t *arg);

/* Posts a RECV_CANCEL request for files whose name holds |name|. 0; -1 without memory. */
int sink_stop_arg(vrel_ds_session_t *session, const char *name);

/* Ends the argument list of a receiving session (a NULL entry). 0; -1 when not receiving. */
int sink_end_arg(vrel_ds_session_t *session);

/*
 * Called by the data receiver when |ds| stopped receiving: takes it off
 * SINK_RUNNING_Q and lets the next ready item run.
 */
void sink_ds_data_reception_stopped(datasess_t *ds);

/*
 * Sends the message in |scratch| as |type|. Returns 0; -1 (abort code 2 for a
 * failed send, 3 for a short one).
 */
int sink_send_pdu(vrel_ds_session_t *session, int type, datasess_scratch_pdu_t *scratch);

/* Sends the gathered responses and notices: 0, or -1 as sink_send_pdu. */
int sink_send_gathered(vrel_ds_session_t *session);

/* Sends a session notification with |reason| and the session's error text. 0 or -1. */
int sink_local_abort(vrel_ds_session_t *session, int reason);

/* Logs the loop's counters. */
void sink_stats(vrel_ds_session_t *session);

/* Logs the queue lengths line ("Receiver DS Qs ..."). */
void sink_sess_stats_log(vrel_ds_session_t *session);

/* Seconds since the loop started; 0 without one. */
int64_t sink_work_age(vrel_ds_session_t *session);

/* Seconds since |ds| started running; 0 before. */
int64_t sink_running_age(const datasess_t *ds);

/* Fills the receiver's slots of the glue table (|sink_parentdir_lmtime_save|). */
ZV_EXPORT void vrel_ds_sink_glue_ops(vrel_ds_glue_ops_t *ops);

/* The receiver's stage times kept in datasess_t.t_recv. */
enum {
    SINK_T_CREATED = 0,
    SINK_T_ADMITTED = 1,
    SINK_T_ATTRPREP = 2,
    SINK_T_RESPONSE = 3,
    SINK_T_READY = 4,
    SINK_T_RUNNING = 5,
    SINK_T_STOPPED = 6,
    SINK_T_POST = 7
};

ZV_END_DECLS

#ifdef __cplusplus
/* Internal: C++ linkage inside zv_sink, never a global name. */
namespace zv_sink {

/* Moves the head of SINK_READY_Q to SINK_RUNNING_Q when there is room, posting RECV. */
void _sink_moveto_running(vrel_ds_session_t *session);

/* 1 when the loop has work (the idle wait's test), else 0; messages gathered for the peer
 * count as work. */
int _sink_has_work(vrel_ds_sink_ctx_t *ctx);

/* _sink_has_work without the gathered messages. */
int _sink_has_other_work(vrel_ds_sink_ctx_t *ctx);

} // namespace zv_sink
#endif

#endif /* VREL_DS_SINK_H */
