/*
 * vrel_ds_post_process.h - post-processing of sent sources: removing each
 * source file after it was sent, or moving it into an archive directory,
 * and, at the end of a successful session, removing the directories the
 * sources left empty.
 *
 * The session event handler asks for the per-file action when a file stops
 * without error (request kind 2 with action 1 remove or 2 move; the session
 * services' post_processing slot hands over the file's item) and for the
 * final clean-up when the session stops. The per-file action takes the
 * item's own source (|arg.src|), never its top-level argument (|arg.path|),
 * and only a regular file whose data the receiver took whole from this
 * session: a byte range, and a file of a multi-session transfer large
 * enough to be split among its sessions (count 2 or more, a threshold above
 * 0 and a size at or above it), stay where they are (logged "... not done:
 * ..., the source stays"), since no session knows when the other shares
 * arrived, or whether they ever will. A session whose receiver discards what
 * it receives never gets here: such a session asking for any of these steps
 * is refused at its open (vrel_ds_lifecycle.h). A local source is
 * acted on by the descriptor of its folder, resolved once beneath the local
 * docroot ("/" without one; zv_beneath.h), so that a link on its way
 * repointed out since it was sent (EDOCROOT) removes or moves nothing
 * outside, and only while the name there is still the file that was sent
 * (its descriptor's state when the sender opened it, vrel_ds_srcstate.h); a
 * source of the session's storage instance goes through the instance while
 * the provider's stat still matches the scan's. A file changed or replaced
 * since is left (ESTALE, "... it is no longer the file that was sent").
 * The final clean-up goes through the session's storage instance; without
 * one, below a local docroot, through a direct instance of the step's own
 * narrowed to the docroot (vrel_ds_direct_pvcl_beneath); else through the
 * process-wide direct instance g_direct_pvcl (a node's own names).
 *
 * Safety: the clean-up examines entries without following symbolic links
 * and never descends through one, so it never leaves the source tree; the
 * archive target is checked like any file this end writes
 * (vrel_ds_validate_local_file); "/" is never removed. A move never replaces
 * what stands at the archive name (yesterday's archived copy of a file of
 * the same name, a user's file): both stay where they are, logged ("... a
 * file stands at the archive name, both left as they are"), by a no-replace
 * rename (zv_beneath_rename_new, pvcl_item_rename_new). A file that lies in
 * the archive folder itself is not moved (the scan does not send the archive
 * folder met inside a sent tree: vrel_ds_srcpath.h).
 *
 * Process-wide state (one session at a time): the list file, created empty
 * under the engine's root directory on a request of kind 1 and closed by
 * the final clean-up; nothing reads it.
 *
 * Threads: the session's event thread, one call at a time.
 */
#ifndef VREL_DS_POST_PROCESS_H
#define VREL_DS_POST_PROCESS_H

#include <stddef.h>
#include <stdint.h>

#include "pvcl_types.h"
#include "vrel_ds_item.h"
#include "vrel_ds_session.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Request kinds and actions. */
#define VREL_DS_POST_TEST 0
#define VREL_DS_POST_OPEN_LIST 1
#define VREL_DS_POST_NOW 2
#define VREL_DS_POST_REMOVE 1
#define VREL_DS_POST_MOVE 2

/* A post-processing request. */
typedef struct vrel_ds_post_req {
    uint32_t kind;   /* VREL_DS_POST_TEST, _OPEN_LIST or _NOW */
    uint32_t action; /* VREL_DS_POST_REMOVE or _MOVE */
} vrel_ds_post_req_t;

/*
 * Performs |req| for the sent file |ds| (its source path |ds->arg.src|, its
 * top-level argument |ds->arg.path|) of |session|; |event| is not read. The
 * archive target keeps the file's path from its argument's last component
 * on (vrel_ds_post_archive_path). A folder item, a file answered without
 * its data, and a byte range or a share of a split file, are left (0).
 * Returns 0, or the error of the failed step (logged: "remove error on %s,
 * error number %d", "move error file %s to %s, error number %d"; the file
 * stays), EEXIST for a move whose archive name is taken (both stay), EINVAL
 * for a file that lies in the archive folder (it stays), ESTALE for a file
 * that is no longer the one sent, EDOCROOT for one whose way leads out of the docroot,
 * EACCES for an archive target the docroot refuses, EBUFFER for one longer
 * than PATH_MAX allows ("move error file %s: its archive path is longer
 * than 4095 bytes"; never moved to a shortened path), EINVAL for a bad
 * request.
 */
int internal_post_processing(int event, vrel_ds_session_t *session, datasess_t *ds,
                             const vrel_ds_post_req_t *req);

/*
 * Closes the list file and, when xopt_flags has 0x20000 and the session
 * ended well (no error, VREL_SESSION_SUCCESS), removes the empty directories below each
 * source directory (and the source directory itself with the definition's
 * remove_empty_src_dir). Returns 0.
 */
int internal_post_processing_finalize(int event, vrel_ds_session_t *session, void *reserved);

/*
 * The archive target of the source |file| sent as part of the argument
 * |arg| into |out| (|size| bytes): below |archive| (a "/" put in front when
 * it lacks one), the part after |srcbase| when one is given, else the part
 * from the argument's last component on, else the file's base name; put
 * under |docroot| when one is given and the target is not already there.
 * Returns 0; EBUFFER when it does not fit; EINVAL for bad arguments or a
 * result that climbs out of the archive.
 */
ZV_EXPORT int vrel_ds_post_archive_path(const char *archive, const char *srcbase, const char *file,
                                        const char *arg, const char *docroot, char *out,
                                        size_t size);

/*
 * The archive folder |archive| as vrel_ds_post_archive_path places the
 * targets below it, into |out| (|size| bytes): absolute ("/" put in front
 * when it lacks one) and canonical, put under |docroot| when one is given and
 * the folder is not already there. Returns 0; EBUFFER when it does not fit;
 * EINVAL for bad arguments.
 */
int vrel_ds_post_archive_root(const char *archive, const char *docroot, char *out, size_t size);

ZV_END_DECLS

#ifdef __cplusplus
/* Internal: C++ linkage inside zv_ds, never a global name. */
namespace zv_ds {

/*
 * Removes the empty directories below |path| through |pvcl|, bottom-up,
 * never following a symbolic link; |path| itself too with |remove_top|
 * (never "/"). Returns 0, or the error of examining |path|.
 */
int _zv_remove_all_empty_subdir(pvcl_t *pvcl, const char *path, int remove_top);

} // namespace zv_ds
#endif

#endif /* VREL_DS_POST_PROCESS_H */
