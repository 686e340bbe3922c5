/*
 * vrel_ds_sink_pvcl.h - the receiver's target open through a storage
 * instance (the session's |storage_pvcl|): at admission, once the transfer
 * token admitted the item, its target is checked through the storage layer,
 * the overwrite rules applied, directories created, a large file split by
 * storage chunks between the sessions of a multi-session transfer, and the
 * target opened for background writing; the open completes in the storage
 * event handler, which turns the low contiguous byte into the item's resume
 * point; at the READY stage writing starts there.
 *
 * The node's refusal of overwrites is always consulted: whatever the
 * client's policy (VREL_OVERWRITE_ALWAYS included, and VREL_OVERWRITE_DIFFER
 * with resume policy 0, which otherwise writes without looking), an existing
 * target is never opened for writing on a node that denies overwrites.
 *
 * A session that discards what it receives (VREL_XOPT_DISCARD) looks at,
 * makes and opens nothing in the storage: a file with data is answered for
 * all its blocks, which go to the disk ring (started for such a session in
 * place of the storage rate module) and are counted, not written.
 *
 * Threads: preparation and start of writing run on the task thread; the
 * completion runs on the storage worker (or the caller of the open) and takes
 * ds_mutex, then the sink's queue mutex.
 */
#ifndef VREL_DS_SINK_PVCL_H
#define VREL_DS_SINK_PVCL_H

#include <stdint.h>

#include "vrel_ds_item.h"
#include "vrel_ds_session.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Outcomes of sink_pvcl_prepare. */
#define SINK_PREP_DECIDED 0  /* decided or failed: the item has its result */
#define SINK_PREP_PENDING 1  /* the open runs: the item waits in SINK_OPEN_ASYNC_Q */
#define SINK_PREP_FD_LIMIT 2 /* ENFILE/EMFILE: the loop puts the item back */

/*
 * Prepares the admitted item |ds| (see the top). Returns SINK_PREP_*.
 * ESTORAGEINACCESSIBLE from any storage call records
 * VREL_E_STORAGE_INACCESSIBLE once for the session; a failure without a
 * code of its own gets VREL_ERR_FILE_EACCES and VREL_DATASESS_RESP_ERROR_EACCES.
 */
int sink_pvcl_prepare(vrel_ds_session_t *session, datasess_t *ds);

/*
 * READY stage of an item answered NEED_XFER through storage: starts writing
 * at its resume point and gives it its block range; an empty item is flushed
 * at once (the flush event finishes it). Returns 0; -1 with the failure
 * recorded in the item.
 */
int sink_pvcl_startwrite(vrel_ds_session_t *session, datasess_t *ds);

/* The path hash sessions of a multi-session transfer split files by. */
ZV_EXPORT uint32_t vrel_ds_sink_path_hash(const char *path);

/*
 * The share of a file of |chunks| storage chunks that session |index| of
 * |count| takes when the path hash modulo |count| is |k|: its first chunk
 * and number of chunks.
 */
ZV_EXPORT void vrel_ds_sink_chunk_share(uint64_t chunks, uint32_t count, uint32_t index, uint32_t k,
                                        uint64_t *first, uint64_t *number);

ZV_END_DECLS

#ifdef __cplusplus
/* Internal: C++ linkage inside zv_sink, never a global name. */
namespace zv_sink {

/*
 * The completion of the item's open (storage event 4) with status |err| (0
 * success) and the low contiguous byte |low|: sets the resume point (or the
 * failure) and moves the item from SINK_OPEN_ASYNC_Q to SINK_ATTRPREP_Q,
 * waking the loop. An item no longer in SINK_OPEN_ASYNC_Q is left alone
 * ("Async completion received for cancelled ds %d").
 */
void _sink_open_async_complete(datasess_t *ds, int err, const char *message, int64_t low);

} // namespace zv_sink
#endif

#endif /* VREL_DS_SINK_PVCL_H */
