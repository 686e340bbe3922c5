/*
 * vrel_drx.h - the data receiver: the receiving end's data thread.
 *
 * One per session, started by vrel_session_run for a receiving session. The
 * start, stop and join wrappers are complete; the thread body
 * (data_receiver) is the entry point that the receiving loop
 * fills: until then it marks itself started and running, releases its
 * starter and ends at once.
 *
 * Threads and locks: start runs on the control thread and waits on the
 * session's |thread_cond| (under |thread_mutex|) until the thread has set
 * |rx_started|; |rx_running|, |rx_started| and |rx_shutdown| are read and
 * written atomically. The thread is named "zv-drx".
 */
#ifndef VREL_DRX_H
#define VREL_DRX_H

#include "zv_defs.h"

ZV_BEGIN_DECLS

struct vrel_session;

/*
 * Spawns the receiver unless it is running already (0 at once), waits
 * until it has started and returns 0; 3 when the thread cannot be spawned.
 * Logs "start_data_receiver: sess %p", "spawn receiver, session [%d %d %s]" and
 * "start_data_receiver: started receiver ret %d" at debug level.
 */
ZV_EXPORT int start_data_receiver(struct vrel_session *session);

/*
 * Sets |rx_shutdown|, joins the thread when a handle is held and clears the
 * handle. Returns 0; -1 after "Error terminating data receiver thread %lu,
 * errno=%d" when the join fails.
 */
ZV_EXPORT int stop_data_receiver(struct vrel_session *session);

/* As stop_data_receiver without setting the flag. */
ZV_EXPORT int join_data_receiver(struct vrel_session *session);

/*
 * The thread body; vrel_session_run also runs it on the caller's thread.
 * Returns 0.
 */
ZV_EXPORT int data_receiver(struct vrel_session *session);

ZV_END_DECLS

#endif /* VREL_DRX_H */
