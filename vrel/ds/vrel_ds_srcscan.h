/*
 * vrel_ds_srcscan.h - the path scanner and the file announcer: source arguments become items.
 *
 * Each pass of the source work loop asks _source_add to add sources while SOURCE_NEW_Q has room.
 * It takes the next argument (retries first, then an entry of the directory being listed, then a
 * directory waiting to be listed, then SOURCE_ARG_Q), asks the path rules whether the path is
 * skipped (source_skip_any, vrel_ds_srcpath.h: exclusion patterns, special suffixes, the source
 * base, modification age, the session's share of a multi-session transfer, symbolic-link rules
 * and docroot containment), opens regular files (through a storage instance asynchronously, or
 * directly) and announces one item per file, directory or link in SOURCE_NEW_Q
 * (vrel_ds_srcqueue.h). A file opened on a server that sends is checked once more by its
 * descriptor, so that a link swapped in after the check reads nothing outside the docroot.
 * Failures become the pending prerun error (vrel_ds_srcpath.h).
 *
 * The scanner calls down only: the path rules and the sender's shared layer.
 *
 * Threads: everything runs on the task thread, except _source_pvcl_handler, which the storage
 * instance calls (on its provider's thread, or on the task thread when an open completes at
 * once) with the instance's mutex held; it takes ds_mutex and then the queue mutex and calls
 * nothing of the storage layer (vrel_ds_source_ctx.h).
 */
#ifndef VREL_DS_SRCSCAN_H
#define VREL_DS_SRCSCAN_H

#include <stddef.h>
#include <stdint.h>

#include "pvcl_types.h"
#include "vrel_ds_item.h"
#include "vrel_ds_session.h"
#include "vrel_ds_source_ctx.h"
#include "vrel_ds_srcpath.h"
#include "vrel_session_def.h"
#include "zv_defs.h"
#include "zv_file.h"

ZV_BEGIN_DECLS

/* Kinds of _source_add_object. */
#define SOURCE_OBJ_FILE 0
#define SOURCE_OBJ_DIR 1
#define SOURCE_OBJ_LINK 2
#define SOURCE_OBJ_OTHER 3

ZV_END_DECLS

#ifdef __cplusplus
/* The sender's own: C++ linkage inside zv_source, never a global name. */
namespace zv_source {

/*
 * Adds sources: up to 10 steps until something was added, stopping when all
 * sources were added, the loop waits for added arguments, the open-files
 * limit is set or a prerun error is pending. Returns 0; the pending prerun
 * error's code (non-zero) when one was set.
 */
int _source_add(vrel_ds_session_t *session);

/*
 * Adds one path. Always takes |arg|: on every return it has been queued,
 * handed on (to an item, a listing or the retry queue), kept as the pending
 * prerun error's argument, or freed; the caller never frees it. |dir| the
 * listing it comes from or NULL, |top| 1 for a path given as an argument or
 * listed (lstat), 0 for one reached through a link (stat), |narrow| the
 * follow-narrowly flag, |depth| the link depth (1 first). Returns 0 when
 * added, skipped or left to retry; the prerun error's code or another
 * non-zero code on failure. The steps (skip decision, directory, link,
 * file, anything else) are named helpers in vrel_ds_srcscan.cpp.
 */
int _source_add_path2(vrel_ds_session_t *session, pvcl_dir_t *dir, vrel_ds_arg_t *arg, int top,
                      int narrow, int depth);

/*
 * Makes an item of |kind| (SOURCE_OBJ_*) for |arg| (not taken) with the
 * open |fd| (may be NULL or closed; taken over into the item) and the scan's
 * attributes |st|, numbers it and queues it in SOURCE_NEW_Q. Returns 0, or
 * the prerun error's code (VREL_ERR_FILENAME_TOO_BIG, _INVALID_OBJECT_TYPE,
 * _NOMEM).
 */
int _source_add_object(vrel_ds_session_t *session, vrel_ds_arg_t *arg, int kind, zv_file_t *fd,
                       const zv_stat_t *st);

/*
 * Lists one entry of the open directory. An entry whose path would pass
 * SOURCE_PATH_SIZE fails with VREL_ERR_FILENAME_TOO_BIG (ENAMETOOLONG), a
 * name like a resume record that is no record with VREL_E_RESUME_FILE, and a
 * listing that breaks off (an error other than EDIREND) fails the directory
 * with VREL_ERR_DIR_OPEN_FAILED and the error; each as a prerun error, the
 * listing going on at the next call where it can. Returns 0, or a code as
 * _source_add_path2.
 */
int _source_add_subpath(vrel_ds_session_t *session);

/* Opens the directory of |arg| (taken) for listing. Returns 0 or the prerun error's code. */
int _source_open_dir(vrel_ds_session_t *session, vrel_ds_arg_t *arg);

/*
 * The storage layer's event callback of a sending session. An open that completed moves its
 * item from SOURCE_OPEN_ASYNC_Q to SOURCE_NEW_Q, numbered and with its chunk mapper; one that
 * failed, or whose handle carries no chunk size (EINVAL), to SOURCE_OPEN_ERR_Q with the error
 * (a failed open leaves the item no handle: the layer frees it).
 */
void _source_pvcl_handler(pvcl_t *pvcl, pvcl_event_t event, int status, const char *message,
                          void *token, const void *extra);

} // namespace zv_source
#endif

#endif /* VREL_DS_SRCSCAN_H */
