/*
 * vrel_ds_docroot.h - where a data session's files live and whether the
 * transfer may touch them: the storage root, the user's docroot rights,
 * the destination and sources placed under the docroot, the destination's
 * existence and type, and the data paths of the files in transfer.
 *
 * Open-time checks. While a data session opens, the open callback (client)
 * or the accept callback (server) runs, in this order: _set_pvcl (the
 * storage root; with a protocol handler on the client, always on the
 * server), _vrel_ds_session_has_docroot_access, then on a receiver
 * _dst_prepend_docroot, _vrel_path_check_target_preexists and
 * vrel_ds_session_check_targetdir, on a sender srcbase_docroot_adjust and
 * srcs_set_targetdir. Each refusal is recorded in the session's error record
 * with an engine code; the callers turn it into the open's failure.
 *
 * Per-file checks. The work loops build the full path of each file under
 * the storage root with vrel_ds_session_path_to and check it with
 * vrel_ds_validate_local_file before they touch it.
 *
 * Confinement. Every local path that a peer's name or the session's
 * destination leads to is checked component by component against the
 * docroot (after canonical form: "a/../../x" cannot climb out). A local
 * path this end writes by its path (a write check, a client's destination)
 * is checked once more with its symbolic links resolved: the deepest part
 * of it that exists must resolve inside the resolved docroot, and a dangling
 * link or a link loop on the way refuses it, so no link, inside the docroot
 * or pointing out of it, places a file outside. A receiver's own targets, and
 * the destination folder a server makes for a client, are not walked so:
 * they are made beneath the docroot by descriptor (below). A path read by a
 * sender is
 * checked the same way on the way to it (vrel_ds_read_path_confined: every
 * directory on the way resolves inside, whatever the link options; a final
 * link only where the scan follows it), and a file it opens is checked once
 * more by its descriptor (vrel_ds_open_file_confined), so that a link
 * swapped in after the path check reads nothing outside. Only a server that
 * allows wide following lets a sender's links lead out. Storage instances
 * confine their own paths.
 *
 * A receiver's root. What a receiving session makes, opens or writes stays
 * below its root (vrel_ds_receiver_root): a server's local docroot, and on a
 * client, which has no docroot to keep it, the destination folder its user
 * chose; the folder itself may be a link the user made. On the local file
 * system the work loop holds the root open and places each target beneath it
 * by descriptor (vrel_ds_sink_place.h). Through a local-file storage instance
 * each target is looked at by its local path (vrel_ds_receiver_target_admit,
 * with the links it meets resolved, whichever session made them).
 *
 * Log lines never show the credentials of a URI (docroot, source or
 * destination): URIs are logged without their user information and query
 * (vrel_ds_path_for_log).
 *
 * The engine record is g_vrel (its docroot: a plain path, a URI or empty;
 * its docroot credentials module_creds). The user's docroot option set is
 * the head of the current user option set's docroot list.
 *
 * Threads: everything runs on the calling thread (the caller's thread at
 * open, the task thread and the event thread later); nothing here takes a
 * lock. The docroot-check counters of the session are updated atomically
 * because the task thread and the event thread both validate files.
 */
#ifndef VREL_DS_DOCROOT_H
#define VREL_DS_DOCROOT_H

#include <stddef.h>
#include <stdint.h>

#include "vrel.h"
#include "vrel_ds_session.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Flags of vrel_ds_session_path_to. */
#define VREL_DS_PATH_ROOT 0x1  /* apply the storage root */
#define VREL_DS_PATH_CREDS 0x2 /* a URI root carries the definition's credentials */

/* Size of the canonical source and srcbase buffers (bytes). */
#define VREL_DS_SRC_PATH_SIZE 4096

/* ---- Open-time checks ------------------------------------------------------ */

/*
 * With a docroot in |engine| and a srcbase in the definition, the srcbase
 * is joined under the docroot in canonical form (a URI docroot counts as
 * empty) and replaces it. Returns 0; -1 after "failed to construct srcbase
 * according to docroot" when it would leave the docroot or does not fit.
 */
int srcbase_docroot_adjust(vrel_t *engine, vrel_ds_session_t *session);

/*
 * The sender's source check: clears target_must_be_dir and
 * target_skip_topdir; outside stdio mode with a docroot, every source
 * (every second entry of a file-pair list) is joined under the docroot in
 * canonical form and replaced (outside: engine error 77, too long for a
 * path: 78, -1); a stdio-tar
 * destination refuses source directories (54, -1) and sources that cannot
 * be stat'ed (63, -1); several sources or a srcbase (not a file-pair list)
 * make target_must_be_dir 1; a single source is stat'ed (following links):
 * a directory makes target_must_be_dir 1 unless the link mode copies or
 * skips links and the source is itself a link; a dangling link under the
 * copy mode is accepted ("Copying a dangling symbolic link %s"); any other
 * failure records 63 with the system text, -1; a NULL single source 62, -1.
 * Returns 0 or -1.
 */
int srcs_set_targetdir(vrel_t *engine, vrel_ds_session_t *session);

/*
 * The receiver's destination check into |session|->dest: dpath is the
 * definition's destination; must_ftype 2 when the target must be a
 * directory or the create policy's bit 3 (create the hierarchy, then
 * mk_hierarchy 1) is set; the destination is stat'ed (a dangling link under
 * the link copy mode: must_ftype and dpath_ftype 3, 0). When a directory is
 * required (outside stdio mode): several sources need an existing
 * directory (engine error 64 "Destination path directory does not exist" /
 * 65 "Destination path is not a directory", -1); an existing destination
 * must be a directory (65, -1); a missing one is created with
 * zv_get_dirmode(0755), recursively with mk_hierarchy, in the single-source
 * case or with mk_hierarchy (create_dir 1 in the single-source case);
 * failure records 66, -1. A local destination a symbolic link leads out of
 * the docroot records 77, -1, and nothing is created. A session that
 * discards what it receives (VREL_XOPT_DISCARD) is checked the same way but
 * creates nothing. How many directories it created is kept in
 * |session|->dest (vrel_ds_session_undo_targetdir).
 * Returns 0 or -1.
 */
ZV_EXPORT int vrel_ds_session_check_targetdir(vrel_ds_session_t *session);

/*
 * Takes back what vrel_ds_session_check_targetdir created for |session|
 * (the destination directory and the parents it had to make): each is
 * removed, deepest first, only while it is empty; the first that cannot be
 * removed (not empty, or another failure) ends the walk and is logged
 * ("Destination directory %s (below %s) made for a session that failed to
 * open kept (%d)"). On the local file system each is removed as it was
 * made: by the folder it was made in, held open since, and its name
 * (unlinkat with AT_REMOVEDIR, never a file, never through a link), and
 * only while that name still holds the very folder made (ESTALE
 * otherwise); a destination name a link has turned elsewhere since leads
 * nowhere. Through a storage instance, by name through the instance, only
 * a folder. Called for a session that failed to open; the record is
 * released (vrel_ds_session_forget_targetdir). Returns 0, the removal's
 * error, or EINVAL for a NULL |session|.
 */
ZV_EXPORT int vrel_ds_session_undo_targetdir(vrel_ds_session_t *session);

/*
 * Releases the record of the folders vrel_ds_session_check_targetdir made
 * for |session| (the descriptor it holds), taking nothing back: the
 * session opened, or closes. NULL is ignored.
 */
ZV_EXPORT void vrel_ds_session_forget_targetdir(vrel_ds_session_t *session);

/* ---- Data paths ------------------------------------------------------------- */

/*
 * Writes into |out| (|size| bytes) the data path of |path|. |out_len| may
 * be NULL; when given, the text is appended at the position it holds,
 * which is then advanced.
 *  - |apply_root| 0: a URI is copied without the password of its user
 *    information and without its fragment; any other path unchanged.
 *  - |apply_root| 1 with |flags| non-zero and a |docroot_uri|: a URI root
 *    gets (with VREL_DS_PATH_CREDS) the credentials of the definition's
 *    destination (receiving) or source (sending) as user information and
 *    |path| appended as its path (percent-escaped), and is printed ("Error
 *    adding root to path" / "Error adding path to uri" logged on failure);
 *    a plain root is joined with |path| by one '/' (the path's leading '/'
 *    dropped).
 *  - otherwise |path| unchanged.
 * Returns 0, or the bounded copy's code (EBUFFER when cut) or the URI
 * layer's code; EINVAL for a NULL |session|, |out| or |path|.
 */
ZV_EXPORT int vrel_ds_session_path_to(vrel_ds_session_t *session, char *out, const char *path,
                                      size_t size, int flags, int apply_root, size_t *out_len);

/*
 * vrel_ds_session_path_to of the source at |index| of the working source
 * list (the session's list when set, else the definition's current chunk),
 * with the root applied on a sender. 34 (ERANGE) when |index| is not below
 * the source count.
 */
ZV_EXPORT int vrel_ds_session_source_to(vrel_ds_session_t *session, char *out, size_t size,
                                        uint32_t index, int flags, size_t *out_len);

/* vrel_ds_session_path_to of the definition's destination, with the root applied on a receiver. */
ZV_EXPORT int vrel_ds_session_dest_to(vrel_ds_session_t *session, char *out, size_t size, int flags,
                                      size_t *out_len);

/* Kinds of check of vrel_ds_validate_local_file. */
#define VREL_DS_CHECK_READ 0  /* a path this end reads */
#define VREL_DS_CHECK_WRITE 1 /* a path this end writes */
#define VREL_DS_CHECK_PLACED                                                                       \
    2 /* a receiver's target that the sink places beneath its root by                              \
         descriptor (vrel_ds_sink_place.h), which resolves its links */

/*
 * Checks the file |path| before a work loop touches it: its full path
 * (2,048 bytes, root applied) is counted as examined; with a docroot in the
 * engine record it must lie inside it (else "%s rejected.  Falls outside
 * docroot (%s)."), a local path written by this end (|write_check|
 * VREL_DS_CHECK_WRITE, or any path of a receiving session but a placed
 * target) must stay inside it with its symbolic links resolved (else "%s
 * rejected.  A symbolic link leads outside docroot (%s)."), and the docroot
 * option set must grant read (a sender's read, VREL_DS_CHECK_READ) or write
 * (else "%s rejected.  Access denied by docroot."); then the docroot
 * restrictions must allow it (else "%s skipped.  Fails docroot
 * restrictions."). A placed target (VREL_DS_CHECK_PLACED) is not walked
 * here: its placement refuses a link out and makes nothing through one.
 * Records nothing in the session's error record. Returns 0 (counted
 * accepted) or 13 (EACCES, counted rejected).
 */
ZV_EXPORT int vrel_ds_validate_local_file(vrel_ds_session_t *session, const char *path,
                                          int write_check);

/*
 * 1 when |path| lies inside |docroot|, else 0. Two plain paths: component
 * by component in canonical form (zv_docroot_check). A URI and a plain path:
 * 0. Two URIs: both must parse (else "Failed[%d] to init uri object with
 * '%s'", 0); scheme, user information, host and port must match and the
 * decoded canonical path must be the docroot's or continue it with a whole
 * component (dot segments and escaped dots cannot climb out). Debug level
 * 2: "%s: path is%s uri, docroot is%s uri".
 */
ZV_EXPORT int zv_path_within_docroot(const char *path, const char *docroot);

/* ---- Helpers ------------------------------------------------------------------ */

/*
 * A form of |text| fit for a log line, in |buf| (|size| bytes, at least 16):
 * a plain path unchanged (cut to fit); a URI without its user information
 * and query; a text holding "://" that does not parse as a URI as its
 * scheme followed by "://(hidden)". Returns |buf| ("(null)" for NULL).
 */
ZV_EXPORT const char *vrel_ds_path_for_log(const char *text, char *buf, size_t size);

/*
 * 0 when the local |path| lies inside the local |docroot| component by
 * component and, with its symbolic links resolved, stays inside it
 * (vrel_wp_links_stay_inside); EDOCROOT otherwise. An empty docroot admits
 * every path; a URI on either side is not a local path (EDOCROOT).
 */
ZV_EXPORT int vrel_ds_local_path_confined(const char *docroot, const char *path);

/*
 * |path|, a path of this end's, as the peer of |s| sees it, in |out| (|size|
 * bytes, cut to fit), for every text that names a path to the peer: on a
 * server with a local docroot, an absolute path mapped back to the client's
 * view (the user's
 * docroot that holds it, shown under its show_as root; else below the
 * engine's docroot, shown under "/"; else its last name alone, never a
 * path of the server's); elsewhere as it is. Returns |out| ("" for a NULL
 * |out| or a |size| of 0).
 */
ZV_EXPORT const char *vrel_ds_path_for_peer(const vrel_ds_session_t *s, const char *path, char *out,
                                            size_t size);

/*
 * 0 when the local |path| that a sender is to read stays inside the local
 * |docroot| with its symbolic links resolved: it must lie below the docroot
 * (as given or resolved) in canonical form, and every directory on its way
 * must resolve inside the resolved docroot; with |follow_final| the path
 * itself too (a final link that is followed). A part that does not exist or
 * may not be searched is judged by where the path leads as far as it exists
 * (its links followed, a dangling one too, the missing names taken as they
 * stand): inside, it is left to the stat or open that follows (0); through a
 * link out it is EDOCROOT as an existing one is, so that no answer tells
 * whether something exists outside. ENAMETOOLONG when its resolved form
 * (through links inside) is too long to be held. EDOCROOT otherwise:
 * lexically outside, a link that leads out, a link loop. An empty docroot, "/" or a URI on either
 * side confine nothing here (0): storage instances confine their own paths.
 */
ZV_EXPORT int vrel_ds_read_path_confined(const char *docroot, const char *path, int follow_final);

/*
 * 0 when the file open on |fd| lies inside the local |docroot| (resolved):
 * the check of what was opened, which no link swapped in between a path
 * check and the open can get past. EDOCROOT otherwise, also when the
 * descriptor's place cannot be known. An empty docroot, "/" or a URI: 0.
 */
ZV_EXPORT int vrel_ds_open_file_confined(const char *docroot, int fd);

/*
 * Sets the access time of the sent source |path| back to |atime| (whole
 * seconds since the epoch), its modification time kept: below a local
 * |docroot| beneath it by descriptor (a final link followed while it stays
 * beneath, as the read followed it; nothing outside is touched, whatever a
 * link on the way became since the read); without one (empty, "/", a URI)
 * by the path. Returns 0; EDOCROOT, ELOOP or ENOENT from the resolution;
 * the system's error.
 */
ZV_EXPORT int vrel_ds_source_restore_atime(const char *docroot, const char *path, int64_t atime);

/* ---- A receiver's root -------------------------------------------------------- */

/* Kinds of target for vrel_ds_receiver_target_admit. */
#define VREL_DS_TARGET_FILE 0 /* a regular file: made, opened and written there */
#define VREL_DS_TARGET_DIR 1  /* a directory: made there, or taken as it is */
#define VREL_DS_TARGET_LINK 2 /* a symbolic link: the link itself is made or replaced */

/*
 * The root of the receiving session |session|, as the session names paths,
 * into |out| (|size| bytes): a server's local docroot; on a client the
 * destination folder its user chose: the destination when names go below it
 * (a directory, a file-pair list's destination), the destination's parent
 * when the destination names the one file itself, the current directory
 * when names are taken as they came. Returns 0; ENOENT when no root applies
 * (a sender, a stdio stream, a server without a local docroot, a URI
 * destination); ENAMETOOLONG; EINVAL for NULL arguments.
 */
int vrel_ds_receiver_root(const vrel_ds_session_t *session, char *out, size_t size);

/*
 * 0 when |path|, which the receiving |session| is to make, open or write,
 * lies below its root and stays there with its symbolic links resolved
 * (vrel_ds_local_path_confined: a dangling link or a loop on the way does
 * not): with |follow_final| the path itself, else the folder it lies in
 * (the item acts on the last component itself). Through a storage instance
 * the check is made on the local paths of its local-file provider; an
 * instance that makes no links, or keeps paths of its own, confines them
 * itself (0). 0 as well when no root applies. EDOCROOT otherwise.
 */
int vrel_ds_receiver_path_confined(const vrel_ds_session_t *session, const char *path,
                                   int follow_final);

/*
 * The receiving |session|'s look at the target |path| of an item of |kind|
 * (VREL_DS_TARGET_*) before anything is made, opened or written there: 0
 * when it stays below the root (a link item: its folder does). A regular
 * file whose own last component is a link out of the root to a regular file
 * replaces that link when the definition says a file supplants a link
 * (VREL_XOPT_FILE_SUPPLANT; "Receiver: symbolic link %s leads outside %s,
 * replaced by the file"): 0 once the link is gone. Otherwise "%s rejected.
 * A symbolic link leads outside %s." (docroot, or the destination folder),
 * EDOCROOT, and nothing done.
 */
int vrel_ds_receiver_target_admit(vrel_ds_session_t *session, const char *path, int kind);

/* What the receiving |session|'s root is, for a log line: "docroot" or "the destination folder". */
const char *vrel_ds_receiver_root_name(const vrel_ds_session_t *session);

ZV_END_DECLS

#ifdef __cplusplus
/* Internal: C++ linkage inside zv_ds, never a global name. */
namespace zv_ds {

/*
 * Chooses the storage root of |session| and lets its protocol handler
 * install the storage instance (|storage_pvcl|):
 *  - a plain docroot in the engine record: nothing to do (0);
 *  - a URI docroot: |docroot_uri| becomes a copy of it, and the engine's
 *    docroot credentials become the definition's destination (receiving)
 *    or source (sending) credentials;
 *  - no docroot: a URI destination (receiving) or URI sources (sending)
 *    give the root: the credentials of its user information go into the
 *    definition, |docroot_uri| is the URI reduced to scheme, host, port and
 *    query, and the sources (every second entry of a file-pair list), the
 *    move-after-transfer path, the srcbase and the destination are replaced
 *    by their plain paths; every source and the move-after-transfer path
 *    must share the root's scheme, host and port.
 * A URI root is handed to the protocol handler (|proto_handler_init|); a
 * session without one is refused. With a storage instance a resume policy
 * above 1 is lowered to 1 ("Downgrading resume policy to
 * RESUME_POLICY_ATTRS").
 * Returns 0, or a code with the engine error recorded: 22 with 118 (mixed
 * source roots) or 121 (move-after-transfer root differs) or 124 (a URI
 * source with a token on a server without docroot); the URI layer's code
 * with 29 "Server configuration error." (a docroot URI that does not parse)
 * or 50 (a URI that does not parse or convert); 22 for a URI docroot in
 * a direction other than send or receive; 12 out of memory; the handler's
 * code with 29 "Session initiation failed" (also EINVAL without a handler).
 */
int _set_pvcl(vrel_ds_session_t *session);

/*
 * With a docroot option set and a docroot in the engine record: a sending
 * session needs the docroot's read_allowed, a receiving one its
 * write_allowed (engine error 51 "Read access denied for user" / "Write
 * access denied for user"); bits 16, 17 and 24 of xopt_flags (the sources
 * are removed or moved afterwards, the folders they leave empty removed)
 * need write_allowed too. With a storage
 * instance and a docroot, "/" must be a directory of the instance (logged
 * "docroot stat failed %d (%s)" or "Docroot is not a directory.", error 51
 * "Read access denied for user"). Returns the code recorded here, or 0.
 */
int _vrel_ds_session_has_docroot_access(vrel_ds_session_t *session);

/*
 * Places the definition's destination under the docroot of |engine| (only
 * with a docroot): a URI destination records 123 and the steps go on;
 * without a storage instance the docroot must be a directory (else debug
 * "Invalid docroot: %s (%d)" and 88 "%s: %s", returned); the destination is
 * joined under the docroot in canonical form (a URI docroot counts as
 * empty) and replaces the definition's destination. A result outside the
 * docroot, or on the local file system a result a symbolic link leads out
 * of, records 77; a result too long for a path records 78. Returns 0 or the
 * engine code recorded.
 */
int _dst_prepend_docroot(vrel_t *engine, vrel_ds_session_t *session);

/*
 * Sets the session's target_path_preexists: 1 in stdio mode, else 1 exactly
 * when the destination can be stat'ed through the storage instance (or the
 * direct instance g_direct_pvcl, or the local file system when there is
 * none). A stat that fails with EIO or EDOCROOT records engine error 4
 * "Destination path check failed: rc=%d (%s)" (the code's symbolic name).
 * Debug: "check_target_preexists: path %s, target_path_preexists %d".
 * Returns the engine code recorded here, or 0.
 */
int _vrel_path_check_target_preexists(vrel_ds_session_t *session);

} // namespace zv_ds
#endif

#endif /* VREL_DS_DOCROOT_H */
