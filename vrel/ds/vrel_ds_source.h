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
 * The loop is the top of the sender: it calls its stages (vrel_ds_srcmsg.h,
 * vrel_ds_srcarg.h, vrel_ds_srcscan.h), the path rules (vrel_ds_srcpath.h)
 * and the shared layer (vrel_ds_srcqueue.h, which lists the files), and none
 * of them calls back up. What other threads call of the sender is in
 * vrel_ds_srcxmit.h.
 *
 * Threads: source_work on the task thread; source_work_abort on any thread.
 */
#ifndef VREL_DS_SOURCE_H
#define VREL_DS_SOURCE_H

#include <stdint.h>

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

ZV_END_DECLS

#endif /* VREL_DS_SOURCE_H */
