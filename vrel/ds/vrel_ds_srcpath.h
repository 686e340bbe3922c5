/*
 * vrel_ds_srcpath.h - the sender's path rules: whether a path is skipped, whether it stays
 * inside the docroot, the path cache, the path as the peer knows it, and the prerun errors and
 * skip reports these decisions make.
 *
 * The scanner (vrel_ds_srcscan.h), the argument intake's job-size thread (vrel_ds_srcarg.h) and
 * the message handlers (vrel_ds_srcmsg.h) call these; they call only the sender's shared layer
 * (vrel_ds_srcqueue.h). The receiver uses vrel_ds_get_wire_path to show a path as its user
 * knows it.
 *
 * Symbolic links on a server that sends: a link the scan follows, and any link on the way below
 * the docroot, must lead to a place inside the docroot, whatever link action the client asked
 * for (copying or skipping links acts on a final link only). A path the client asked for that a
 * link on its way leads out of is refused (the prerun error VREL_ERR_FILE_EACCES with EACCES, as
 * any other file the docroot refuses); one met in a listing is skipped, and so is a final link
 * that the scan would follow out, asked for or listed. The client's option bits do not switch
 * this off; only the server's own configuration allowing wide following (follow_wide) does,
 * together with the session asking for it. One check holds all of it, with the links resolved
 * (vrel_ds_read_path_confined); storage instances confine their own paths.
 *
 * Failures of one path become the one pending prerun error, which the loop reports at once
 * (_source_prerun_err): an error notification to the peer and an item ending in SOURCE_CLEAN_Q
 * with the error's text (unmarked: it is this end's own; the receiver puts "Source: " before
 * what it is told). Skips are no failures: they are logged, counted and
 * reported to the management channel through the session event thread as report-only items,
 * which the loop frees once the event thread gives them back.
 *
 * Paths are at most 4,095 bytes (the system's PATH_MAX with the terminator); a longer one
 * fails its item with VREL_ERR_FILENAME_TOO_BIG and ENAMETOOLONG.
 *
 * Threads: the task thread; the quiet forms of the skip decisions also on the job-size thread.
 */
#ifndef VREL_DS_SRCPATH_H
#define VREL_DS_SRCPATH_H

#include <stddef.h>
#include <stdint.h>

#include "pvcl_types.h"
#include "vrel_ds_item.h"
#include "vrel_ds_session.h"
#include "vrel_ds_source_ctx.h"
#include "vrel_session_def.h"
#include "zv_defs.h"
#include "zv_file.h"

ZV_BEGIN_DECLS

/* Kinds of the source base (|srcbase_kind|). */
#define SOURCE_BASE_FILE 0
#define SOURCE_BASE_DIR 1
#define SOURCE_BASE_LINK 2
#define SOURCE_BASE_NONE 4

/* Deepest level of symbolic links followed. */
#define SOURCE_LINK_DEPTH_MAX 20
/* Entries of the path cache when skip_dir_traversal_dupes is on. */
#define SOURCE_PATH_CACHE_SIZE 160
/* Size of the path buffers (bytes, terminator included). */
#define SOURCE_PATH_SIZE 4096

/* ---- Skip decisions ------------------------------------------------------ */

/*
 * Decides whether |path| is skipped, filling |st| with its attributes. |dir|
 * is the listing the path came from (its entry is stat'ed through it), or
 * NULL. |quiet| 1 is the job size's form: nothing is logged, counted or
 * made a prerun error. Returns -1 skip; 0 keep; a positive system error when
 * the path cannot be examined (non-quiet: also the pending prerun error); 13
 * (quiet) refused by the docroot; 22 a symbolic link the options do not
 * allow.
 */
int source_skip_any(vrel_ds_session_t *session, pvcl_dir_t *dir, const char *path, zv_stat_t *st,
                    int quiet, int top, int narrow, int depth);

/* As source_skip_any with the definition |def| to judge by (the job size's copy). */
int source_skip_any_def(vrel_ds_session_t *session, const vrel_session_def_t *def, pvcl_dir_t *dir,
                        const char *path, zv_stat_t *st, int quiet, int top, int narrow, int depth);

/*
 * 1 when |path| falls outside the source base |srcbase| of kind |kind|
 * (SOURCE_BASE_*), judged for a file or link when |file_or_link|; 0 inside
 * or without a source base.
 */
int source_skip_nobase(const char *srcbase, int kind, const char *path, int file_or_link);

/*
 * The age rule: |*skip| 1 when the modification time |mtime| is outside the
 * limits (positive: absolute seconds; negative: seconds before now; 0: none),
 * logging "Skipping file %s with mtime %llu %s than %lld" (or "... seconds
 * ago"); |*limit| (may be NULL) the limit that applied.
 */
void source_skip_by_age(const char *path, int64_t mtime, int64_t older, int64_t newer, int *skip,
                        int64_t *limit);

/*
 * 1 when the definition's patterns exclude |path|, else 0: the first pattern
 * that matches the whole path or its last component decides ('-' excludes).
 */
int source_excluded_pattern(const vrel_session_def_t *def, const char *path);

/*
 * 1 when |path| ends in the resume suffix (the user option resume_suffix): the name of a
 * receiver's resume record, which no receiver takes for a file (source_lone_resume_name says
 * whether it is one). Every other name is a user's unless the file proves otherwise
 * (source_receiver_leftover, source_side_file). |def| is not read.
 */
int source_excluded_suffix(const vrel_session_def_t *def, const char *path);

/*
 * 1 when |path| is "<name>.zevora-meta" beside a regular file "<name>" in a session that reads
 * metadata from side files (source_xattr_mode 2; not through a storage instance): that file's
 * metadata, which travels with it, not as a file of its own. 0 otherwise: such a name is a user's
 * file and travels.
 */
int source_side_file(vrel_ds_session_t *session, const vrel_session_def_t *def, const char *path);

/*
 * 1 when |path| ends in the resume suffix and is no receiver's record beside
 * its file: its bytes are no record (meta_looks_like_record), or no file it
 * could be the resume record of stands beside it (its name without the
 * suffix; that name with the definition's partial-file suffix, or with
 * ".zevpart", an earlier version's in-progress name; the in-progress file the
 * record names): a user's own file named like a record. Such a name is not sent: every receiver
 * refuses it (code 72, VREL_E_RESUME_FILE), since taking it would put the user's bytes where the
 * receiver keeps the resume record of the file it names, and a later resume
 * of that file would read them as its record or replace them. The sender
 * fails it with that code instead (source_refuse_resume_name), so the run
 * reports it; a record that stands beside its file is the engine's own and is
 * skipped as before. 0 otherwise.
 */
int source_lone_resume_name(vrel_ds_session_t *session, const vrel_session_def_t *def,
                            const char *path);

/*
 * 1 when |path| is a receiver's in-progress file, which is never sent: a file of a hidden
 * in-progress name (meta_is_hidden_name) or of a name ending in the definition's partial-file
 * suffix that carries the receiver's mark for itself under that name (vrel_ds_inprog.h; read
 * only on the local file system), or that a resume record names (the record of its target for
 * a partial-file name, any record in its folder for a hidden one: an earlier version marked
 * nothing); or an earlier version's "<name>.zevpart" beside a record "<name><resume suffix>" of
 * that version (one that names no file). A user's file that merely has such a name
 * (".zevpart.0123456789abcdef", "alone.part", "report.zevpart" alone or beside a record of this
 * version) travels. 0 otherwise. The scan skips such a regular file ("Skipping %s: a receiver's
 * in-progress file"); a folder or a link of such a name is a user's.
 */
int source_receiver_leftover(vrel_ds_session_t *session, const vrel_session_def_t *def,
                             const char *path);

/* Fails |path| with VREL_E_RESUME_FILE as a pending prerun error (logged); returns 72. */
int source_refuse_resume_name(vrel_ds_session_t *session, const char *path);

/* 1 when |path| is the engine's docroot ("Following docroot '%s' widely/unconditionally"). */
ZV_EXPORT int vrel_ds_symlink_is_docroot(const char *path);

/* 1 for a server that sends whose followed links must stay inside the docroot. */
int source_follow_narrowly(vrel_ds_session_t *session, const vrel_session_def_t *def);

/* ---- Path cache --------------------------------------------------------------- */

typedef struct vrel_ds_spc vrel_ds_spc_t;

/* A cache of |capacity| paths (|*out|). 0; 12 when memory runs out; 22 for a capacity of 0. */
ZV_EXPORT int vrel_ds_source_path_cache_allocate(uint64_t capacity, vrel_ds_spc_t **out);
/* Frees the cache at |*cache| and clears the pointer. */
ZV_EXPORT void vrel_ds_source_path_cache_release(vrel_ds_spc_t **cache);
/*
 * 1 when |path| (|len| bytes) with |tag| was stored before (|*slot| its
 * length); else stores it in the next slot (the oldest entry replaced) and
 * returns 0 with |*slot| that slot. |slot| may be NULL.
 */
ZV_EXPORT int vrel_ds_source_path_cache_check(vrel_ds_spc_t *cache, uint64_t tag, const char *path,
                                              uint64_t len, uint64_t *slot);

/* The 32-bit hash of a path that assigns files to the sessions of a multi-session transfer. */
ZV_EXPORT uint32_t vrel_ds_source_hash_path(const char *path);

/*
 * Writes |dir|, a '/' unless |dir| is empty or ends in '/', and |name|
 * without its leading '/' into |buf| (|size| bytes, always terminated).
 * Returns 0; EBUFFER when cut.
 */
ZV_EXPORT int zv_quick_path_append(char *buf, size_t size, const char *dir, const char *name);

/* ---- Prerun errors and reports ------------------------------------------- */

/*
 * Makes the pending prerun error: |arg| (taken while pending) and/or |ds|,
 * the |path| (cut to 4,096), |code| and |sys_errno|. Returns |code|.
 */
int source_set_prerun_err(vrel_ds_session_t *session, vrel_ds_arg_t *arg, const char *path,
                          datasess_t *ds, int code, int sys_errno);

/* Reports a skipped |path| to the management channel through the event thread. */
void report_skipped_file_through_management(vrel_ds_session_t *session, const char *path);

/*
 * The path of |arg| as the peer and a token know it, into |out| (4,096
 * bytes). Returns 0; EDOCROOT when no docroot of the user maps it.
 */
ZV_EXPORT int vrel_ds_get_wire_path(vrel_ds_session_t *session, const vrel_ds_arg_t *arg,
                                    char *out);

/*
 * Checks one wire path against the session's token validator: 0 when it is
 * covered (or the session has no validator), else the refusal's code.
 */
int source_token_check_path(vrel_ds_session_t *session, const char *wire);

/*
 * The option the scan's stat takes through the storage layer (whether it fills attributes), so
 * that a later stat of a source compares like with like.
 */
int source_stat_option(vrel_ds_session_t *session);

ZV_END_DECLS

#ifdef __cplusplus
/* The sender's own: C++ linkage inside zv_source, never a global name. */
namespace zv_source {

/* The engine's docroot: a plain path, a URI, or "" without one (never NULL). */
const char *engine_docroot();

/* 1 when |name| is longer than a non-empty |suffix| and ends in it. */
bool ends_with(const char *name, const char *suffix);

/*
 * Reports the pending prerun error: an error notification to the peer and
 * an item in SOURCE_CLEAN_Q. Returns 0; -1 when the notification could not
 * be built or sent (abort code set).
 */
int _source_prerun_err(vrel_ds_session_t *session);

/*
 * Checks the current chunk of the definition's sources against the session's token, before it
 * is scanned: a session with a token validator is refused (the sender cannot consult one); a
 * server sending under an access-key head checks the chunk against the subchunk that came with
 * it. 0, or EACCES with error 73 "Authorization refused: <reason>" recorded.
 */
int _source_token_validate(vrel_ds_session_t *session);

/* An argument for |src| and |dst|, each cut to the path room. NULL when memory runs out. */
vrel_ds_arg_t *make_arg(const char *src, const char *dst);

/* A skip counted as an exclusion and reported to management; nothing when |quiet|. */
void skip_excluded(vrel_ds_session_t *session, const char *path, int quiet);

/*
 * Whether the paths this end reads must stay inside the engine's docroot with their links
 * resolved (a server sending from the local file system, unless wide following is both
 * allowed and asked for).
 */
bool reads_confined(vrel_ds_session_t *session, const vrel_session_def_t *def);

} // namespace zv_source
#endif

#endif /* VREL_DS_SRCPATH_H */
