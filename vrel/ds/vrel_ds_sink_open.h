/*
 * vrel_ds_sink_open.h - the receiver's target decision on the local file
 * system: look at the target, apply the overwrite policy and the node's
 * refusal of overwrites, make directories and links, open or create the
 * target (or an in-progress file beside it), let the resume comparison
 * (vrel_meta.h) decide whether the whole file, a part or nothing travels,
 * save an existing file under a time-stamped name when asked, and give the
 * item its block range.
 *
 * The outcome is written into the item: the response result (|rsp.result|),
 * the file errno (|rcv->file_errno|), the data-session error code (|err|),
 * the flag bits of vrel_ds_sink_ctx.h and, for a transfer, the open target
 * (|file[0]|) and the resume context (|meta_ctx|).
 *
 * Rules kept for safety:
 *  - the node's refusal of overwrites (user option overwrite "deny") is
 *    consulted on every path: no existing target is rewritten from its
 *    first byte, neither under VREL_OVERWRITE_ALWAYS nor when a resume
 *    record lies beside it; a record only lets the receiver complete the
 *    partial file it describes. The client's VREL_OVERWRITE_NEVER is
 *    consulted the same way;
 *  - a target that cannot be read for the comparison is a read failure
 *    (VREL_DATASESS_RESP_ERROR_OTHER), never a skip;
 *  - an existing target is never deleted or truncated before the new file
 *    is complete: its data goes to an in-progress file beside it, which
 *    replaces it in one rename when the file is finished (sink_file_finish);
 *  - nothing partial stands under a target's name, also after the process
 *    was killed: a new file with data is written beside it as well and
 *    renamed into place when it is whole (by the folder's descriptor). Only
 *    a byte range, the share of a split file and the partial file of an
 *    earlier run that its resume record names (the target itself) are
 *    written in place; a file without data is made at once;
 *  - the in-progress file is the item's own, and never a name anyone else
 *    may hold: a file made new for the item (O_CREAT | O_EXCL | O_NOFOLLOW)
 *    under the definition's partial-file name (target + suffix) when the
 *    name fits the system's 255 bytes, no other item of the session (from
 *    its request to its end) nor a transfer under way
 *    (vrel_ds_inprog_written) has it for its target and nothing stands there,
 *    else under one of the target's hidden names (META_HIDDEN_PREFIX and 16
 *    hexadecimal digits, vrel_ds_inprog.h), which never collides with a
 *    user's file or another item's, and fits any legal target name. It is
 *    made 0600, marked and locked by its writer (vrel_ds_inprog.h), and
 *    takes the mode it was made for when it is put in place. The only files
 *    taken over are the one the target's resume record names and still
 *    vouches for (meta_vouch: the same file, by device, inode and birth
 *    time), gone on with or started again from its first byte, and a marked
 *    leftover of the target nobody writes, emptied; the target's other
 *    leftovers are removed. Nothing else found at the partial-file name or
 *    the record's name (a user's file, a link, a file with other names,
 *    another user's) is written through, taken over or removed: the item
 *    writes under its own name, or goes without a record;
 *  - a target that is an in-progress file (of the receiver's forms, marked
 *    for itself) is another transfer's while its writer holds it: the item
 *    waits as for a busy target (without the session's clock where that
 *    file is another item's of this session, VREL_DS_SINK_F_OWN_BUSY: it
 *    goes when that item ends); one nobody writes is a leftover, removed,
 *    and the target is new;
 *  - one writer per target: an item that writes a file claims its target in
 *    the session from the decision to its end (vrel_ds_place_claim), with or
 *    without a resume policy, the resume record is held locked from the
 *    comparison to the item's end (vrel_meta.h), and the in-progress file
 *    under its writer's lock from its making to its end, under every resume
 *    policy (vrel_ds_inprog.h: the making finds another writer's at the name
 *    it tries, the sweep after it at the target's other names, and the item
 *    then gives its own file up); another item of the same target, of this
 *    session or another process, is told the target is busy
 *    (VREL_DS_SINK_F_INPROG_BUSY; 71 "Destination: the target is being
 *    written by another transfer" on both ends once the loop gives up
 *    waiting, vrel_ds_sink_intake.h);
 *  - the in-progress file is made 0600 and takes the mode the file is made
 *    with (the peer's, within the process's umask) only as it is put in
 *    place, so that no other user opens it meanwhile;
 *  - files and directories are created without the peer's set-user-id,
 *    set-group-id and sticky bits (the configured modes still apply);
 *  - every target is placed beneath the receiver's root (a client's
 *    destination folder, a server's docroot) by descriptor
 *    (vrel_ds_sink_place.h): its folder is resolved once, with the links on
 *    the way followed only while they stay beneath the root, whichever
 *    session made them, and held until the item ends; everything is then
 *    made, opened and changed relative to it, a new file only as a new file
 *    (O_EXCL), never through a link in the last component unless the
 *    decision followed one that stays inside. An item through a link that
 *    leads out is refused (sink_refuse_outside); a regular file replaces
 *    such a link only where the definition says a file supplants a link;
 *  - a link item is refused (EBUSY, engine code 71) while items of this
 *    session are still placed in a folder at or below its name: the name
 *    must not come to mean another folder under them;
 *  - a failure is named by its cause, its code and text agreeing, and the
 *    sender answered as the code says: a folder the system refused to make
 *    (EACCES, EPERM) is noted in the session's root, and an item whose
 *    folder is missing below it fails as refused (51, "Destination:
 *    Permission denied: could not make the folder <folder as the peer sees
 *    it>"), not as missing (50, kept where no refusal explains it); a link
 *    that cannot be placed, read, removed or made fails with the code of
 *    its system error, as a file does;
 *  - a record that claims the whole file (an earlier run wrote every byte
 *    but ended before it finished the file) still has the last data block
 *    and the checksum block sent again, so the file is checked and put in
 *    place like any other;
 *  - a session that discards what it receives (VREL_XOPT_DISCARD) decides
 *    without a look at the target and changes nothing there: a file with
 *    data is received whole (or its byte range), with neither a file nor a
 *    resume record opened; directories, links and files without data are
 *    answered without a transfer and not made.
 *
 * Threads: the receiver loop's task thread only.
 */
#ifndef VREL_DS_SINK_OPEN_H
#define VREL_DS_SINK_OPEN_H

#include <stddef.h>
#include <stdint.h>

#include "vrel_ds_item.h"
#include "vrel_ds_session.h"
#include "vrel_ds_sink_ctx.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/*
 * The save-before-overwrite name of |path| into |out| (|size| bytes): the
 * path with ".YYYY-MM-DD-HHMMSS-N" (local time, N counting names made in the
 * same second by this process) put before the extension of the file name
 * (the part from the last "." of the last component; a dot in a directory
 * name is not an extension). Returns 0; EINVAL for an empty or NULL path
 * ("Internal error generating saved file name for save operation"); EBUFFER
 * when the name does not fit ("Error generating saved file name for save
 * operation, err = %d").
 */
int append_unique_timestr(const char *path, char *out, size_t size);

/*
 * Sets the item's error: the system errno |err| (0 none), the data-session
 * code |code| and the response result |result|.
 */
ZV_EXPORT void vrel_ds_sink_seterr(datasess_t *ds, int err, int code, uint32_t result);

ZV_END_DECLS

#ifdef __cplusplus
/* Internal: C++ linkage inside zv_sink, never a global name. */
namespace zv_sink {

/*
 * Decides for the item |ds| and opens its target (see the top). Returns 0
 * in the ordinary cases, failures included (recorded in the item); -1 when
 * descriptors ran out (errno ENFILE or EMFILE: the loop puts the item back
 * and clears its error), when the resume context could not be set up, the
 * target could not be read for the comparison, or the in-progress file
 * could not be made (the item's error recorded); for a symbolic link that
 * was refused, skipped or could not be replaced, 13, 22, 1 or the system
 * errno, with the result set; ENAMETOOLONG when the in-progress name does
 * not fit the path buffer. -1 also when the target is being written by
 * another item (VREL_DS_SINK_F_INPROG_BUSY set, EBUSY recorded: the loop waits
 * or fails the item). A target name the file system cannot hold fails with
 * ENAMETOOLONG and VREL_ERR_FILENAME_TOO_BIG (78 on both ends).
 */
int _sink_file_meta_compare(vrel_ds_session_t *session, datasess_t *ds);

/*
 * Fixes the item's own block range and its range in the session's block
 * space from its resume context (a file of at least the split threshold is
 * shared between the sessions of a multi-session transfer), advances the
 * sink's last session block, and on the local file system sizes the target
 * (dropping bytes beyond the resume point; the last part of a split file
 * sizes it to the source size). Returns 0; -1 without a resume context.
 */
int _sink_set_block_range(vrel_ds_session_t *session, datasess_t *ds);

/*
 * The response result for a failure with the system errno |err|: 1 for
 * ENFILE, EMFILE and ENOMEM ("%s: open err NORESOURCE"), 2 for EACCES and
 * EPERM, the receiver's 51 ("%s: open err EACCES"), else 1 ("%s: open err
 * %d"); sets it on the item.
 */
uint32_t _sink_seterr_result(datasess_t *ds, int err);

/*
 * Refuses the item |ds| of |session| whose target leads out of the
 * receiver's root (vrel_ds_docroot.h): EACCES, VREL_ERR_FILE_EACCES (engine
 * code 51), VREL_DATASESS_RESP_ERROR_EACCES, and the text "Destination: a
 * symbolic link leads outside the destination folder" ("the docroot" on a
 * server).
 */
void sink_refuse_outside(vrel_ds_session_t *session, datasess_t *ds);

} // namespace zv_sink
#endif

#endif /* VREL_DS_SINK_OPEN_H */
