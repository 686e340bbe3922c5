/*
 * vrel_ds_loops.h - what the data-session lifecycle calls of the work loops
 * (the sender's source loop, the receiver's sink loop) and of the block-I/O
 * callbacks.
 *
 * The lifecycle (vrel_ds_lifecycle.h) runs one work loop on the session's
 * task thread, installs the block-I/O table before the data threads start,
 * gives the storage rate module the occupancy of the storage write path,
 * and has the engine's shutdown reach the loops' aborts. The add-path
 * thread of a chunked source list waits on the working loop's own add-path
 * lock (vrel_ds_addpath.h).
 *
 * Contract of a work loop (both): called on the task thread; it ends by
 * calling vrel_ds_work_end, which sets |work_ended| and waits while a watch
 * it asked for is still running; while it has nothing to do until a control
 * message arrives it calls vrel_ds_watch_request instead of reading the
 * control feed. Lock order: ds_mutex before the loop's own queue mutex.
 */
#ifndef VREL_DS_LOOPS_H
#define VREL_DS_LOOPS_H

#include <stdint.h>

#include "vrel_ds_destname.h"
#include "vrel_ds_glue.h"
#include "vrel_dshooks.h"
#include "vrel_ds_session.h"
#include "vrel_ds_blockio.h"
#include "vrel_ds_sink.h"
#include "vrel_ds_source.h"
#include "zv_defs.h"
#include "zv_feed.h"
#include "zv_thread.h"

ZV_BEGIN_DECLS

/* The sender's work loop and its abort are in vrel_ds_source.h, the receiver's in vrel_ds_sink.h.
 */

/* The block-I/O table is filled by vrel_ds_blockio_install (vrel_ds_blockio.h). */

/*
 * Fills the slots of the glue table (vrel_ds_glue.h) that the sender's work
 * loop and the block-I/O callbacks provide.
 */
ZV_EXPORT void vrel_ds_loops_glue_fill(vrel_ds_glue_ops_t *ops);

/*
 * Fills the table through which the data threads reach this layer
 * (vrel_dshooks.h): the work loops' request events and notifications, the
 * resume records, the block-to-file map of the session and its disk ring.
 * The lifecycle installs it once per process with its other hooks.
 */
ZV_EXPORT void vrel_ds_loops_engine_fill(vrel_ds_hooks_t *hooks);

/* Releases the sender's source path cache |cache|. NULL is ignored. */
ZV_EXPORT void vrel_ds_spc_free(struct vrel_ds_spc *cache);

ZV_END_DECLS

#ifdef __cplusplus
/* Internal: C++ linkage inside zv_ds, never a global name. */
namespace zv_ds {

/*
 * Occupancy of the storage write path of a receiving session through a
 * storage instance (the occupancy callback of its disk-I/O rate module;
 * |handle| is the vrel_ds_session_t), in units of the instance's chunk
 * size: |used| the chunks queued for the storage writers and not yet taken
 * by one (a part-filled chunk counts whole); |total| the chunks the
 * layer's memory limit for writing holds (UINT32_MAX without a limit);
 * |delay_ms| the queue's delay, |used| times the time the last chunk took
 * to write (the session's |storage_write_us|, kept by the receiver's
 * storage handler). Each output may be NULL. A NULL handle, a session
 * without a storage instance or an instance whose figures cannot be read
 * reports 0 for all three (the module then stays idle). Takes the
 * instance's mutex: not to be called while holding it. Any thread.
 */
void _pvcl_occupied(void *handle, uint32_t *used, uint32_t *total, uint32_t *delay_ms);

} // namespace zv_ds
#endif

#endif /* VREL_DS_LOOPS_H */
