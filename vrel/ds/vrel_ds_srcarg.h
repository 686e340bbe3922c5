/*
 * vrel_ds_srcarg.h - the sender's argument list and the job-size thread.
 *
 * The source work loop takes its sources from SOURCE_ARG_Q. This module
 * fills it: from the session's source list when the loop starts, from the
 * next chunk of a source list that travels in chunks, from paths added to a
 * persistent session while it runs (the application, the management
 * channel), from paths the receiver adds (DATASESS_ADD_PDU), and in stdio
 * mode from a tar stream on standard input. It ends the list
 * (source_end_arg), cancels a running source by name (source_stop_arg) and
 * runs the job-size thread ("zv-precalc"), which counts files, directories
 * and bytes of the sources ahead of the transfer; the totals go into the
 * session's statistics block (pre_*), which the data transmitter sends to
 * the peer, and to the session event queue (event 8).
 *
 * Arguments are vrel_ds_arg_t records in one heap block (vrel_ds_arg_alloc;
 * freed with free()). A queued argument belongs to its queue.
 *
 * Threads: source_add_arg, source_end_arg and source_stop_arg may be called
 * from any thread while the loop runs; they refuse (22, -1) when it does
 * not. They take the session's ds_mutex and under it the argument mutex and
 * the precalc mutex in turn (vrel_ds_source_ctx.h). The job-size thread
 * works on its own copy of the definition and writes the session's totals
 * with atomic stores.
 */
#ifndef VREL_DS_SRCARG_H
#define VREL_DS_SRCARG_H

#include <stdint.h>

#include "pvcl_types.h"
#include "vrel_ds_item.h"
#include "vrel_ds_session.h"
#include "vrel_session_def.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Deepest directory level the job size descends to. */
#define SOURCE_PRECALC_DEPTH_MAX 20

/* One path's contribution to the job size (seven 64-bit words). */
typedef struct sourceitem_info {
    uint64_t files;   /* regular files (and links kept as links) */
    uint64_t dirs;    /* directories */
    uint64_t skipped; /* paths excluded */
    uint64_t special; /* anything that is not a regular file or directory */
    uint64_t failed;  /* paths that could not be examined */
    uint64_t bytes;   /* bytes of the regular files */
    uint64_t zero;    /* always 0 */
} sourceitem_info_t;

/*
 * Adds |arg| (heap, from vrel_ds_arg_alloc) to the session's argument list:
 * gives it the next sequence number, counts it added in the definition,
 * copies its source into its working path, queues a copy for the job-size
 * thread when the session is persistent or chunked and a job size is asked
 * for, logs "Add sender src : %s dst : %s" (with " with range %llu:%llu"
 * for a byte range) and wakes the loop. On success the list owns |arg|.
 * On a client the source counts as named by the application
 * (vrel_ds_named.h): a path the peer adds later may lie inside it.
 * Returns 0; 22 when the list is finalised ("Attempt to add a new source,
 * argument list finalized") or no loop runs; 12 when it cannot be queued
 * or recorded (5 when its record's digest cannot be made); EINVAL for NULL.
 * On failure the caller keeps |arg|.
 */
int source_add_arg(vrel_ds_session_t *session, vrel_ds_arg_t *arg);

/*
 * 1 once the loop is set up and running (source_add_arg takes a path unless the list was
 * finalised), until it ends; else 0. The loop's work state is reachable (sess.source_ctx) a
 * little before that: an application told the session is ready for paths asks this, not that.
 */
int source_takes_args(vrel_ds_session_t *session);

/*
 * As source_add_arg, for a path the peer added (DATASESS_ADD_PDU): it is
 * never recorded as named, and it is marked the peer's (|peer|) and held to
 * the bound of what the peer may have waiting: SOURCE_PEER_ARGS_MAX paths
 * in SOURCE_ARG_Q and SOURCE_PEER_ARG_BYTES_MAX bytes with their job-size
 * copies (vrel_ds_source_ctx.h). One past either is refused with ENOBUFS
 * (logged "- possible malicious attack"); the caller keeps |arg|.
 */
int source_add_peer_arg(vrel_ds_session_t *session, vrel_ds_arg_t *arg);

/*
 * Ends the argument list: appends the end mark once and finalises the list
 * ("Could not finalize argument list" when it cannot be queued); for a
 * persistent or chunked session with a job size, marks the job size final.
 * Returns 0; -1 when the session does not send or no loop runs.
 */
int source_end_arg(vrel_ds_session_t *session);

/*
 * Stops every file whose name contains |name| ("Stop sender src : %s"): the
 * transmitter cancels the running ones, and the loop, at its next pass, the
 * ones it holds that are not running yet: admitted, asked (stopped when the
 * answer comes) or waiting to run (engine error 90 each; the receiver is told
 * of one it answered). Sources not yet scanned then are not stopped. Returns 0; -1 when no memory,
 * no loop runs, 16 stops already wait for the loop, or for NULL arguments.
 */
int source_stop_arg(vrel_ds_session_t *session, const char *name);

/*
 * Marks the current source chunk consumed (its paths freed), makes the other
 * chunk current when it is complete, and returns the other chunk's index.
 */
int source_swap_srclist(vrel_session_def_t *def);

/* The job-size thread's body (thread "zv-precalc"); returns 0. */
int precalc_thread(vrel_ds_session_t *session);

/* 1 when SOURCE_PRECALC_Q is empty (or no loop runs), else 0. */
int precalc_queue_empty(vrel_session_t *session);

/*
 * Adds the contribution of one path to |out| (not cleared): the path is
 * |path|, or |path| + "/" + |name| when |name| is given (its leading '/'
 * dropped); |dir| is the listing it came from, or NULL. |def| is the
 * definition to judge it by (the job-size thread's copy); |pvcl| the storage
 * instance (NULL: the direct one). Directories are descended to
 * SOURCE_PRECALC_DEPTH_MAX levels below |depth| 1. Returns 1, or 0 once a
 * directory or a link was examined.
 */
int sourceitem_info(sourceitem_info_t *out, vrel_ds_session_t *session,
                    const vrel_session_def_t *def, pvcl_t *pvcl, pvcl_dir_t *dir, const char *path,
                    const char *name, int depth);

/* The sum of sourceitem_info over the working source list into |out|; zero for a chunked list. */
void sourcelist_info(sourceitem_info_t *out, vrel_ds_session_t *session,
                     const vrel_session_def_t *def, pvcl_t *pvcl);

/* 1 when the definition asks for a job-size pre-calculation (precalc 2). */
int source_precalc_wanted(const vrel_session_def_t *def);

/*
 * Reads the next entry of the tar stream on standard input and adds it as an
 * argument. |*state| 0 an entry was read, 1 already read, 2 end of input.
 * Returns 0 or -1.
 */
int stdiotar_read_add(vrel_ds_session_t *session, int *state);

ZV_END_DECLS

#ifdef __cplusplus
/* The sender's own: C++ linkage inside zv_source, never a global name. */
namespace zv_source {

/*
 * Scans the NULL-terminated path |list| (NULL: in stdio mode, the next entry
 * of the tar stream) into arguments, source and destination in turn for a
 * file-pair list. At the end of the list a persistent session waits for
 * more; a chunked list moves to its next chunk (taking an AddPath message
 * that waited); otherwise the list ends. Returns 0; -1 with engine error 84
 * for a file-pair list with a source but no destination, 26 when memory
 * runs out; the first failing add's code; the stream reader's -1.
 */
int _source_scan_args(vrel_ds_session_t *session, char **list);

/* The loop took |arg| from SOURCE_ARG_Q (under the argument mutex): a path of the peer's no
 * longer counts against what it may have waiting. */
void source_arg_taken(vrel_ds_source_ctx_t *c, const vrel_ds_arg_t *arg);

/* Frees a job-size copy the job-size thread is done with, and gives back what it held of the
 * peer's bound. */
void source_arg_release(vrel_ds_source_ctx_t *c, vrel_ds_arg_t *copy);

} // namespace zv_source
#endif

#endif /* VREL_DS_SRCARG_H */
