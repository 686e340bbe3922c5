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
 * the target, and every function here then does nothing; so does a session
 * that discards what it receives (VREL_XOPT_DISCARD): it made nothing, and
 * what stands at the target is left as it was.
 *
 * Where they act. Every step here acts on the item's place, the folder its
 * decision resolved beneath the receiver's root and held open
 * (vrel_ds_sink_place.h), by the last component, never through a link in it:
 * the data's file (what a link the decision followed led to then), the
 * in-progress file and the resume record beside the target's name, the
 * folder itself for its times. An item never placed gets nothing done.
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
void sink_preserve_timestamp(datasess_t *ds);

/*
 * Sets the times of the item's target (its data: what a link its decision
 * followed led to) to now, on the local file system: an item answered
 * without data whose source's times are not kept. Nothing for an item never
 * placed.
 */
void sink_touch_target(datasess_t *ds);

/*
 * Remembers the modification and access times of the folder that holds the
 * target (the one its decision placed it in, by its descriptor), once per
 * item, when the session writes to the local file system and preserves
 * times. "Unable to save file %s's parent directory creation time" when the
 * folder cannot be examined or the item was never placed (nothing saved).
 */
void sink_parentdir_lmtime_save(datasess_t *ds);

/*
 * Puts the saved times back on that folder, by its descriptor (not for a
 * target named without a folder: the current one). "Parent dir time was not
 * saved, unable to restore" when nothing was saved.
 */
void sink_parentdir_lmtime_set(datasess_t *ds);

/*
 * The receiver's steps when a file that received data stops (the session
 * event handler calls it for an item answered NEED_XFER): appends the
 * at-rest trailer to a complete file kept encrypted (stored encrypted, or
 * delivered as it came because the pass phrase unlocked none of its keys)
 * that no chunk mapper wrote; takes the in-progress mark off a complete file
 * (vrel_ds_inprog.h) and closes the data file; when the file completed
 * (transfer state 1) puts the in-progress file under the target's name, by
 * the folder's descriptor, while the resume record is still held locked (a
 * new file takes its name only now, whole; an existing target is replaced
 * only now, in one step: an interrupted transfer never loses the old file nor
 * leaves a cut file under the name), then deletes the record, lets go of
 * the item's claim on the target (another naming of it may go on) and puts
 * the parent's time back; preserves the times.
 *
 * The file put in place is the item's own, by a descriptor of it kept past
 * the data file's close, never what the in-progress name leads to by then: a
 * target decided new gets its name from that descriptor (linkat of
 * /proc/self/fd/N, AT_SYMLINK_FOLLOW, or AT_EMPTY_PATH without /proc), which
 * never replaces anything; an existing target is replaced only while its
 * name still leads to the file the decision judged (device and inode), by a
 * fresh hidden name made from the descriptor and renamed over it at once.
 * The in-progress name is removed afterwards only while it still leads to
 * the item's file ("In-progress name %s left as it is: another file stands
 * at it"). A file whose last name was taken from it meanwhile (nothing left
 * to link) fails with 92 ("In-progress file %s is no longer the file this
 * transfer wrote: %s is not replaced"), and one that cannot keep a
 * descriptor (none left even after the idle folders were closed) with 56.
 * Where no name can be made from a descriptor (a file system without hard
 * links, no /proc and no right to link a descriptor) the in-progress name
 * is renamed after a look that it leads to the item's file, without
 * replacing anything for a target decided new (RENAME_NOREPLACE, or a look
 * at the name). The file takes the mode it was made for just before. A file
 * found at the name that the
 * decision did not judge (made meanwhile by another session, process or
 * user) is judged again by the overwrite policy: written over under ALWAYS
 * and DIFFER, and under NEWER when it is older than the source ("Receiver:
 * %s appeared while the file travelled: replaced, as the overwrite policy
 * says"); kept under NEVER, under NEWER when it is not older, and when it is
 * not a regular file - the item's in-progress file and record go and the
 * file fails with 71 (VREL_E_FILE_EXISTS); kept where the node refuses
 * overwrites, failing with 51. What remains are instants between a look and
 * the act on a name: a file put at an existing target between its look and
 * the rename is replaced unjudged; one put at the in-progress name between
 * the look and its removal is removed (and, without hard links, one put
 * there between the look and the rename is put in place). Another
 * failed rename fails the file with 92 ("Could not rename in-progress file
 * %s to %s, zv_errno %d"). A target that is a link inside the root keeps it:
 * the file it led to when the item was decided is replaced. Advances the
 * definition's argument counter by 1, or 2 for a file-pair list. Returns 0,
 * or the engine error recorded on the file.
 */
int sink_file_finish(datasess_t *ds);

/*
 * A file reads as complete (state 1) only when its data arrived and nothing
 * failed it since: one reported without data (it never ran: the peer gave it
 * up while it waited), one whose reception was aborted, and one that got a
 * code after its reception ended (the peer's notice, a cancel) is failed
 * first, with that code (else engine error 34): "File %s ended before all of
 * it arrived (%s, code %d)". It is then settled as a failed file below.
 *
 * Before that, a complete file (state 1) whose receiver kept a digest of its
 * own (vrel_ds_rxsum.h) is compared with the sender's inline checksum: a
 * mismatch, or a file that could not be read back, fails it with engine
 * error 38 "File checksum mismatch" ("File checksum mismatch on %s: sender
 * %s, received bytes %s"), so it is never renamed into place or reported
 * done. The data file is then closed; a close that fails (a delayed write
 * error) fails the file as a failed write does: engine error 52 for ENOSPC
 * and EDQUOT, 57 for EFBIG, else 60, with the errno on the file ("failed to
 * close sink file %s, err %d", "failed to close in_progress file %s, err
 * %d"); it is never renamed into place or reported done.
 *
 * A local file that failed (state 2) is then settled: its partial data stays
 * only when a resume record beside it counts bytes on disk, nothing was
 * wrong with them and the disk is not full (engine errors 52 and 57, or the
 * system's ENOSPC, EDQUOT, EFBIG, on the file or the session) - the record
 * is first brought up to what the disk writer wrote ("Partial file %s kept
 * with its resume record (%llu bytes on disk)"); otherwise the file this
 * transfer made (the new target or the in-progress file) is removed with
 * its record ("removed partial file %s (%s)"). A target that existed and was
 * written in place stays. Bytes are wrong when they failed the checksum,
 * when their close failed, or when the file is shorter than what the record
 * would claim ("File %s holds %lld bytes, fewer than its resume record
 * would claim (%llu)"): the record then claims nothing (meta_clear_zevx),
 * whoever made the file, so that the next run sends the whole file instead
 * of resuming behind them. A file is removed only while its name still leads
 * to the file this item wrote; one another file stands in for now is left as
 * it is ("partial file %s left as it is: another file stands at its name").
 */

/*
 * An item answered NEED_XFER whose data file was never finished (the
 * session ended first): marks it failed (engine error 34 unless it has a
 * code), closes its data file and record and settles it as above. Through a
 * storage instance such a file fails the same way and its object is settled
 * as sink_stored_settle does, as is the object of any other item that ended
 * failed. Nothing for other items or an item already finished. Called when
 * the receiver's queues are torn down, after the disk ring drained.
 */
void sink_file_abandon(datasess_t *ds);

/*
 * Settles the storage object of an item received through a storage instance
 * that ended failed (an error of its own or the peer's, a failed transfer, a
 * validator's refusal, an error answer): the storage layer keeps no resume
 * record that could vouch for a partial object, so the object is removed
 * (its handle closed first) when this transfer made it or wrote it from its
 * first byte, whatever the cause: "removed partial object %s (%s)", "cannot
 * remove partial object %s, err %d". One opened without a look at the
 * target (the overwrite policy needed none) that writing never reached goes
 * only when it is empty (the open may have made it). An object resumed from
 * an earlier run, the share of a multi-session transfer and an existing
 * object with bytes that writing never reached stay. Once per item; nothing on the local file
 * system or for an item that did not fail. Called by the DONE stage, after the storage close, and
 * through sink_file_abandon.
 */
void sink_stored_settle(datasess_t *ds);

/*
 * Removes what a file refused by the validation service left on the local
 * file system, after sink_file_finish left it unrenamed (the file must be
 * marked failed first): the in-progress file, or the target itself when
 * the data went there directly (through a followed link: the file it led to
 * when the item was decided), and the resume record, each only while its name
 * still leads to the file this item wrote or holds. Removing a target that is
 * already gone, or one another file stands in for, is no failure. Nothing on a storage instance or
 * without a receiver state. Returns 0 or the errno of the removal that failed
 * ("cannot remove refused file %s, err %d").
 */
int sink_file_discard(datasess_t *ds);

ZV_END_DECLS

#endif /* VREL_DS_SINK_DONE_H */
