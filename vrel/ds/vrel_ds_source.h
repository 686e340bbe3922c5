/*
 * vrel_ds_source.h - the sender's work loop (source work loop).
 *
 * source_work runs on the data-session task thread of a sending session (an
 * upload on the client, a download on the server). Each pass it scans
 * source arguments into items (vrel_ds_srcscan.h), prepares one item's
 * attributes and sends one request (vrel_ds_srcmsg.h), reads what the peer
 * sent, hands items answered NEED_XFER to the data transmitter (at most 32
 * at a time, SOURCE_RUNNING_Q), retires items whose transmission ended and
 * frees them once the session event thread is done with them. It stops when
 * every source was sent and every queue is empty, when the peer closes or
 * aborts, when it is asked to abort, or when the data transmitter shuts
 * down. The record it works in is vrel_ds_source_ctx_t (its header gives the
 * queues and the lock order).
 *
 * Idle: when a pass finds nothing to do until a control message arrives,
 * the loop asks the caller's thread to watch the control connection
 * (watch_request under ds_mutex, caller_cond) and waits on task_cond; the
 * data threads, the event thread, the storage layer and the argument adders
 * signal task_cond when they give it work.
 *
 * Accounting: every item ends done, failed or skipped. A transmitted file is
 * counted when its outcome is final (it leaves SOURCE_CLEAN_Q: the receiver's
 * notice on it is in, or its failure here is known), not when the transmitter
 * lets go of it; a file the loop ends without an outcome for (admitted, asked,
 * answered, running, or waiting for the receiver's word) counts failed. An
 * answer or notice the loop cannot match to what it asked (an item it never
 * sent or that waits for nothing, another file, a result or a block range the
 * request cannot have) ends the session with engine error 2 (bad protocol) and
 * a session abort to the peer; a loop that ends with items still waiting for their answer, data
 * or the receiver's word, or with arguments not looked at, and no error
 * recorded, records "Session ended with %u file(s) and %u source(s) not
 * accounted for": error 19 (peer aborted) when the receiver closed the data
 * session or the session, so that an error the receiver reports at the close
 * takes its place, else error 2; a loop that stops for its own reason records
 * an error for it. Such a session never ends as a success.
 *
 * End of the data: once no file can follow those being transmitted (every
 * argument taken, nothing listed, requested, ready or waiting to be opened,
 * not a persistent session) the loop notes the session's last block
 * (source_final_block). It looks at every pass, and again when the
 * transmitter starts the next file on its own thread (the glue wakes the
 * loop). The transmitter learns it through the block-I/O table (EEND,
 * vrel_ds_blockio.h) and ends by its own rule; the loop takes an end marked
 * |tx_data_done| for the end of data. Otherwise, and in any case when the
 * loop stops, it sets the transmitter's shutdown flag and joins it
 * (stop_data_transmitter).
 *
 * Threads: source_work on the task thread; source_work_abort on any thread;
 * source_ds_data_transmitted_lastblock and source_readyq_maio_rd_issue on
 * the data transmitter (under the queue mutex); source_sess_stats_log on the
 * transmitter's periodic callback.
 */
#ifndef VREL_DS_SOURCE_H
#define VREL_DS_SOURCE_H

#include <stdint.h>

#include "dbfmap.h"
#include "vrel_ds_glue.h"
#include "vrel_ds_item.h"
#include "vrel_ds_session.h"
#include "vrel_ds_source_ctx.h"
#include "zv_defs.h"
#include "zv_feed.h"

ZV_BEGIN_DECLS

/* ---- The loop ------------------------------------------------------------- */

/*
 * The sender's work loop for |session| over the control |feed| with the
 * working source list |srcs| (NULL-terminated; the session's list, or the
 * definition's current chunk). Returns when the loop has ended: 0, or -1
 * when it could not start ("Internal error: cannot set pvcl event handler",
 * "Error initializing as source (errno %d (%s)). Aborting program!", "Error
 * scanning source arguments (errno %d (%s)). Aborting program!"). Its
 * outcome is in the session's error record; |work_ended| is set on return.
 */
int source_work(vrel_ds_session_t *session, zv_feed_t *feed, char **srcs);

/*
 * The loop in steps, as source_work runs it without the data transmitter and
 * the job-size thread (an embedding that runs its own transmitter, and the
 * tests, drive it this way): source_work_start sets the loop up and scans the
 * source list (0, or -1 as source_work; after -1 nothing is left to finish);
 * source_work_pass runs one pass and returns 1 while the loop goes on, 0 once
 * it has ended; source_work_finish shuts it down (stops the transmitter when
 * one runs, reads the rest of a message cut off, frees every queue). All three
 * on the task thread; a pass may wait on task_cond for the caller's watch.
 */
int source_work_start(vrel_ds_session_t *session, zv_feed_t *feed, char **srcs);
int source_work_pass(vrel_ds_session_t *session);
void source_work_finish(vrel_ds_session_t *session);

/*
 * Asks the loop to abort with |reason| (VREL_CLOSE_* / VREL_ABORT_*): under
 * ds_mutex sets the abort request and reason and signals task_cond; the loop
 * acts on it at its next pass. Returns 0 (also when no loop runs); EINVAL
 * for NULL.
 */
int source_work_abort(vrel_ds_session_t *session, int reason);

/*
 * The last-block step, on the transmitter's thread when |ds|'s last block
 * was handed out: under the queue mutex notes it and, when SOURCE_RUNNING_Q
 * admits, moves the next ready item there without an XMIT event and returns
 * it (the caller starts it at once); else NULL.
 */
datasess_t *source_ds_data_transmitted_lastblock(datasess_t *ds);

/*
 * Issues read-ahead for items waiting in SOURCE_READY_Q, head first, up to
 * |budget| blocks in all (under the queue mutex). Returns the blocks issued.
 */
uint32_t source_readyq_maio_rd_issue(vrel_ds_session_t *session, uint32_t budget);

/* dbfmap_foreach over the session's block-to-file map; its result. */
void *source_foreach_running(vrel_ds_session_t *session, dbfmap_foreach_fn fn, void *a, void *b);

/*
 * Logs "Sender DS Qs ds/a/d/ao/eo/n/ap/rq/rd/ru/di/do=..." with the queue
 * lengths, the responses in, the requests out and the management backlog.
 */
void source_sess_stats_log(vrel_ds_session_t *session);

/* Logs "State: qname %19s qlen %2d thresh %2d" per queue (dump switch on, debug level 3). */
void source_dump_queues(vrel_ds_source_ctx_t *ctx);
/* Seconds since the loop started. */
int64_t source_work_age(const vrel_ds_source_ctx_t *ctx);
/* Seconds since |ds| entered SOURCE_RUNNING_Q / its last block went out; 0 when unset. */
int64_t source_running_age(const datasess_t *ds);
int64_t source_lastblock_age(const datasess_t *ds);
/*
 * The session's last block once the sender's loop knows that no file can
 * follow those being transmitted (every argument taken, nothing listed,
 * requested or ready, not a persistent session); 0 while it does not. Any
 * thread.
 */
uint64_t source_final_block(vrel_ds_session_t *session);
/* The mean RUNNING length (also stored in the instrumentation). */
uint32_t _source_runQ_qlen_mean(vrel_ds_source_ctx_t *ctx);

/* ---- Glue ------------------------------------------------------------------ */

/*
 * Counts an item event of the sender's role (VREL_DS_ITEM_*): closes, and
 * freed items (the active count falls). Items of the receiver's role are
 * not counted here.
 */
void source_item_count(vrel_ds_session_t *session, uint32_t role, int event);
/* Sets or clears the sender loop's queue-dump switch. */
void source_set_qdumps(vrel_ds_session_t *session, int on);
/*
 * Fills the sender's slots of |ops|: the last-block step, the read-ahead
 * issue, the item count and the dump switch. The other slots are left.
 */
ZV_EXPORT void vrel_ds_source_glue_fill(vrel_ds_glue_ops_t *ops);

/* ---- Shared by the sender's modules (task thread) ------------------------- */

/* The sender context of |session| (its |source_rec|). */
vrel_ds_source_ctx_t *source_ctx_of(vrel_ds_session_t *session);
/* The queue |id| of |ctx|. */
queue_t *source_q(vrel_ds_source_ctx_t *ctx, int id);

/*
 * Sends the message in |scratch| (type |type|, already encoded) on the
 * control feed: 0 when it went out whole; -1 after "source_send_pdu: Send
 * error, pdu type %s, bytes_sent %d" with abort code 2 (failed) or 3 (sent
 * short: the peer may have half a message).
 */
int _source_send_pdu(vrel_ds_source_ctx_t *ctx, int type, datasess_scratch_pdu_t *scratch);
/* Sends the error notification in |scratch|; a failure sets abort code 9. */
int _source_send_ds_err_notfn(vrel_ds_source_ctx_t *ctx, datasess_scratch_pdu_t *scratch, int code);
/* Builds and sends the session notification with |reason| and the session's error text. */
void _source_local_abort(vrel_ds_source_ctx_t *ctx, uint32_t reason);
/*
 * Moves |ds| to SOURCE_CLEAN_Q: releases its source and read-ahead, counts
 * its completion. The caller holds the queue mutex.
 */
void _source_moveto_clean(vrel_ds_source_ctx_t *ctx, datasess_t *ds);
/*
 * Admits the head of SOURCE_READY_Q to SOURCE_RUNNING_Q (posting an XMIT
 * event when |xmit|); the item or NULL. The caller holds the queue mutex.
 */
datasess_t *_source_moveto_running(vrel_ds_source_ctx_t *ctx, int xmit);
/*
 * Fails |ds|, a file the application stopped before it ran (taken out of its
 * queue by the caller), with engine error 90: releases its source and
 * read-ahead, counts and reports it, tells the peer when |tell_peer| (the
 * receiver answered it), and moves it to SOURCE_CLEAN_Q. Task thread; the
 * caller holds no lock.
 */
void source_fail_stopped(vrel_ds_source_ctx_t *ctx, datasess_t *ds, int tell_peer);
/* Removes |ds| from whatever queue it is in (the caller holds the queue mutex when needed). */
void _source_unqueue(datasess_t *ds);
/* 1 when |ds| sits in the queue |id| of |ctx|. */
int _source_in_q(vrel_ds_source_ctx_t *ctx, datasess_t *ds, int id);
/* Appends |ds| to the queue |id| (its embedded link). 0 or -1. */
int _source_enqueue(vrel_ds_source_ctx_t *ctx, datasess_t *ds, int id);

ZV_END_DECLS

#endif /* VREL_DS_SOURCE_H */
