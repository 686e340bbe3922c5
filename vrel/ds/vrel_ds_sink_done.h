/*
 * vrel_ds_sink_done.h - finishing a received item on the local file system:
 * the source's times, owner and group on the target, the modification time
 * of the directory that holds it, and the steps that end a received file
 * (resume record, in-progress rename, at-rest trailer).
 *
 * The times and owners come from the request (the item's attributes); the
 * definition's create-policy byte says which to keep (0x01 times, which also
 * turns on the parent-directory rule; 0x20 owner; 0x40 group) and its time
 * policy which times (0x01 modification, 0x02 access). A session that writes
 * through a storage instance hands times to the storage layer when it opens
 * the target, and every function here then does nothing.
 *
 * Owners from the peer. The owner and group are the peer's numbers; a
 * set-user-id or set-group-id bit never survives a change of owner or group
 * to anyone but the user this process runs as (the receiver never creates a
 * file with those bits from the peer's mode either, vrel_ds_sink_open.h).
 * A symbolic link the receiver made or kept gets its owner on the link
 * itself, never on what it points to.
 *
 * Threads: the receiver loop (items answered without data, the decision
 * around each change in a directory) and the session's event thread (a
 * received file's stop) call these for different items; an item is handled
 * by one thread at a time. Failures are logged and change nothing else.
 */
#ifndef VREL_DS_SINK_DONE_H
#define VREL_DS_SINK_DONE_H

#include "vrel_ds_item.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/*
 * Applies the source's times, owner and group to the item's target as the
 * definition asks (see the top). Nothing on a storage instance or without a
 * receiver state. Failures are logged ("Cannot preserve timestamps  on file
 * %s , failed with error %d", "Failed to set file ownership uid=%u %s (%s)",
 * ...).
 */
ZV_EXPORT void sink_preserve_timestamp(datasess_t *ds);

/*
 * Remembers the modification and access times of the target's parent
 * directory, once per item, when the session writes to the local file system
 * and preserves times. "Unable to save file %s's parent directory creation
 * time" when the directory cannot be examined (nothing saved).
 */
ZV_EXPORT void sink_parentdir_lmtime_save(datasess_t *ds);

/*
 * Puts the saved times back on the parent directory (not for "" or ".").
 * "Parent dir time was not saved, unable to restore" when nothing was saved.
 */
ZV_EXPORT void sink_parentdir_lmtime_set(datasess_t *ds);

/*
 * The receiver's steps when a file that received data stops (the session
 * event handler calls it for an item answered NEED_XFER): closes the resume
 * record, and when the file completed (transfer state 1) deletes it and puts
 * the parent's time back; appends the at-rest trailer to a file kept
 * encrypted that no chunk mapper wrote; renames the in-progress file over
 * the target (which is replaced only now, in one step: an interrupted
 * transfer never loses the old file) or closes the target; preserves the
 * times. A failed rename marks the file failed with engine error 92 ("Could
 * not rename in-progress file %s to %s, zv_errno %d"); a link target that
 * cannot be read with 91. Advances the definition's argument counter by 1,
 * or 2 for a file-pair list. Returns 0, or the engine error recorded on the
 * file.
 */
ZV_EXPORT int sink_file_finish(datasess_t *ds);

/*
 * Removes what a file refused by the validation service left on the local
 * file system, after sink_file_finish left it unrenamed (the file must be
 * marked failed first): the in-progress file, or the target itself when
 * the data went there directly (through a followed link: the file it leads
 * to), and the resume record. Removing a target that is already gone is
 * no failure. Nothing on a storage instance or without a receiver state.
 * Returns 0 or the errno of the removal that failed ("cannot remove refused
 * file %s, err %d").
 */
ZV_EXPORT int sink_file_discard(datasess_t *ds);

ZV_END_DECLS

#endif /* VREL_DS_SINK_DONE_H */
