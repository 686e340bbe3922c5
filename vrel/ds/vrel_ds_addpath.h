/*
 * vrel_ds_addpath.h - the add-path thread of a client whose source list
 * travels in chunks: it packs the next chunk of source paths (with its
 * token piece) into the definition's AddPath buffer while the work loop
 * works on the current one.
 *
 * Hand-over through the definition's state byte |addpath_state| under the
 * working loop's add-path mutex (vrel_ds_addpath_mutex: the source loop's
 * on a sender, the sink loop's on a receiver): 0 the next message may be
 * built, 2 a message is built and waits. The consumer (the sink loop's
 * send of the message on a receiver, the source loop after scanning the
 * chunk on a sender) sets it back to 0 and signals the add-path condition.
 *
 * The thread ("zv-addpath") ends when no chunk is left, when building one
 * fails (engine error 119 for a URI that a list may not hold, 101
 * otherwise; the receiver loop is asked to abort with reason 3), or when
 * the session's add-path stop flag, or the shutdown or abort flag of the
 * direction's data thread, is set.
 *
 * Lock order: the add-path mutex is taken alone (never with ds_mutex).
 */
#ifndef VREL_DS_ADDPATH_H
#define VREL_DS_ADDPATH_H

#include "vrel_ds_session.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* The thread's body for |session| (runs on the calling thread). Returns 0. */
ZV_EXPORT int addpath_thread(vrel_ds_session_t *session);

/*
 * Starts the thread for |session| into the session part's |addpath_thread|
 * (once: a second call does nothing). Returns 0 or the spawn's error.
 */
ZV_EXPORT int vrel_ds_addpath_spawn(vrel_ds_session_t *session);

/*
 * Sets the session's add-path stop flag, wakes the thread and joins it.
 * Returns 0 (also when none runs) or the join's error.
 */
ZV_EXPORT int vrel_ds_addpath_stop(vrel_ds_session_t *session);

ZV_END_DECLS

#endif /* VREL_DS_ADDPATH_H */
