/*
 * vrel_dtx.h - the data transmitter: the sending end's data thread.
 *
 * One per session, started by vrel_session_run for a sending session. The
 * start, stop and join wrappers are complete; the thread body
 * (data_transmitter) is the entry point that the pacing and sending loop
 * fills: until then it marks itself started and running, releases its
 * starter and ends at once.
 *
 * Threads and locks: start runs on the control thread and waits on the
 * session's |thread_cond| (under |thread_mutex|) until the thread has set
 * |tx_started|; |tx_running|, |tx_started| and |tx_shutdown| are read and
 * written atomically. The thread is named "zv-dtx".
 */
#ifndef VREL_DTX_H
#define VREL_DTX_H

#include "zv_defs.h"

ZV_BEGIN_DECLS

struct vrel_session;

/*
 * Spawns the transmitter unless it is running already (0 at once), waits
 * until it has started and returns 0; 3 when the thread cannot be spawned.
 * Logs "start_data_transmitter: sess %p", "spawn data_transmitter" and
 * "start_data_transmitter: started transmitter ret %d" at debug level.
 */
ZV_EXPORT int start_data_transmitter(struct vrel_session *session);

/*
 * Sets |tx_shutdown|, joins the thread when a handle is held and clears the
 * handle. Returns 0; -1 after "Error terminating data thread %lu,
 * errno=%d" when the join fails.
 */
ZV_EXPORT int stop_data_transmitter(struct vrel_session *session);

/* As stop_data_transmitter without setting the flag. */
ZV_EXPORT int join_data_transmitter(struct vrel_session *session);

/*
 * The thread body; vrel_session_run also runs it on the caller's thread.
 * Returns 0.
 */
ZV_EXPORT int data_transmitter(struct vrel_session *session);

ZV_END_DECLS

#endif /* VREL_DTX_H */
