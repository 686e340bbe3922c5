/*
 * vrel_ds_addpath.h - the add-path thread of a client whose source list
 * travels in chunks: it packs the next chunk of source paths (with its
 * token piece) into the definition's AddPath buffer while the work loop
 * works on the current one.
 *
 * Hand-over through the definition's state byte |addpath_state| under the
 * working loop's own add-path mutex (vrel_ds_addpath_mutex: the source
 * loop's on a sender, the sink loop's on a receiver): VREL_ADDPATH_BUF_FREE the
 * next message may be built, VREL_ADDPATH_BUF_PACKED a message is built and
 * waits. The thread builds only while the state is free and the consumer
 * reads the buffer (and, on a sender, the chunk slot the build filled) only
 * once it saw it packed under the mutex, so
 * neither needs the other's lock for the data itself. The consumer sets the
 * state back to free under the mutex and signals the add-path condition: the
 * sink loop after sending the message (vrel_ds_addpath_send) on a receiver,
 * the source loop after scanning the chunk on a sender. After packing, the
 * thread wakes the work loop (|task_cond|) so that an idle loop takes the
 * chunk at once.
 *
 * When the chunks travel. The client sends the first chunk in its
 * OpenSession request. A receiving client's sink loop sends each packed
 * chunk as an AddPath PDU while fewer than two chunks are ahead of the
 * sender's requests, beyond that only once nothing is in transfer and the
 * sender has been quiet for a while (a sender that ran out of paths waits
 * for this very chunk). A sending client's source loop scans the chunk once
 * the arguments before it are nearly all taken, so a long list is never
 * held whole. The server takes AddPath PDUs into its current chunk slot,
 * queues them while the slot is busy (vrel_pdu.h), and ends its list when
 * the client's last chunk says so, even when that chunk holds no path.
 *
 * The thread ("zv-addpath") ends when no chunk is left, when building one
 * fails (engine error 119 for a URI that a list may not hold, 101
 * otherwise; the working loop is asked to abort with reason 3), or when
 * the session's add-path stop flag, or the shutdown or abort flag of the
 * direction's data thread, is set. Its waits are bounded (it looks at
 * those flags at least every 200 ms), so a session that stops without
 * waking it never leaves it waiting.
 *
 * Lifetime: the loop starts the thread after it made its add-path mutex
 * and condition and stops it (vrel_ds_addpath_stop) before it destroys
 * them; the handle is the session part's |addpath_thread|.
 *
 * Lock order: the add-path mutex is a leaf. The work loop may take it
 * while it holds ds_mutex (its idle test reads the state); the thread
 * releases it before it takes ds_mutex to wake the loop.
 */
#ifndef VREL_DS_ADDPATH_H
#define VREL_DS_ADDPATH_H

#include "vrel_ds_session.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* The longest wait of the thread before it looks at the stop flags again (ms). */
#define VREL_DS_ADDPATH_WAIT_MS 200

/*
 * The add-path mutex and condition of the loop of |direction|
 * (VREL_DIR_SEND: the source loop's, VREL_DIR_RECV: the sink loop's) of
 * |session|; NULL for another direction or no session. They exist from
 * that loop's set-up to its end.
 */
ZV_EXPORT zv_mutex_t *vrel_ds_addpath_mutex(vrel_ds_session_t *session, int direction);
ZV_EXPORT zv_cond_t *vrel_ds_addpath_cond(vrel_ds_session_t *session, int direction);

/*
 * The thread's body for |session| (runs on the calling thread). The
 * working loop's add-path mutex and condition must exist. Returns 0.
 */
int addpath_thread(vrel_ds_session_t *session);

/*
 * Starts the thread for |session| into the session part's |addpath_thread|
 * (once: a second call while it runs does nothing) with the stop flag
 * cleared. Returns 0; EINVAL without a session; or the spawn's error (no
 * thread then).
 */
ZV_EXPORT int vrel_ds_addpath_spawn(vrel_ds_session_t *session);

/*
 * Sets the session's add-path stop flag, wakes the thread under the
 * working loop's add-path mutex and joins it. Returns 0 (also when none
 * runs) or the join's error; the handle is cleared either way.
 */
ZV_EXPORT int vrel_ds_addpath_stop(vrel_ds_session_t *session);

/*
 * 1 when a packed AddPath message waits to be taken (the state is 2, read
 * under the add-path mutex of the loop of the definition's direction),
 * else 0. Called by the work loops, also while they hold ds_mutex.
 */
ZV_EXPORT int vrel_ds_addpath_ready(vrel_ds_session_t *session);

/*
 * Hands the packed chunk back to the thread: the state becomes free under the
 * add-path mutex of the loop of the definition's direction and the
 * add-path condition is signalled. Called by the consumer once it is done
 * with the buffer (and the slot).
 */
ZV_EXPORT void vrel_ds_addpath_release(vrel_ds_session_t *session);

/*
 * The receiver loop's send of a packed AddPath message (the sink hook
 * |addpath_send|): when one waits, sends it (vrel_sess_addpath_msg_send,
 * which hands the chunk back through vrel_ds_addpath_release). Returns 0
 * when sent; 55 (VREL_ADDPATH_NOT_READY) when none waits; -1 when sending
 * failed (engine error 33 recorded there).
 */
ZV_EXPORT int vrel_ds_addpath_send(vrel_ds_session_t *session);

ZV_END_DECLS

#endif /* VREL_DS_ADDPATH_H */
