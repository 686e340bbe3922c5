/*
 * vrel_svc_hooks.h - the table of services that the session event handler
 * and the management commands reach in modules written apart from them.
 *
 * The service table (vrel_svc_hooks_t). The handler's work reaches into
 * modules that are written separately: the transfer actions and their
 * activity log (this layer), the receiver's file finishing, the
 * post-processing of sources, the work loops' response events and path
 * arguments, the data paths of the data-session layer, and the engine's
 * rate change and token check. Each is a slot of this table; its owner
 * installs it (vrel_svc_get_hooks, change the slot, vrel_svc_set_hooks) at
 * start-up, before sessions run. An empty slot skips its step (the data
 * paths fall back to the plain forms documented at each slot; the token
 * check refuses). Slots are read on the session's event thread.
 *
 * Threads and locks: the table is copied in and out under one leaf mutex
 * (the service-table lock); no slot is called with it held.
 */
#ifndef VREL_SVC_HOOKS_H
#define VREL_SVC_HOOKS_H

#include <stddef.h>
#include <stdint.h>

#include "vrel_ds_item.h"
#include "vrel_session_types.h"
#include "vrel_xfer.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Action types of act_session and act_transfer. */
#define VREL_ACT_START 1
#define VREL_ACT_STOP 2
#define VREL_ACT_PROGRESS 3

/* Post-processing request kinds and actions (post_processing). */
#define VREL_PP_KIND_TEST 0
#define VREL_PP_KIND_OPEN_LIST 1
#define VREL_PP_KIND_NOW 2
#define VREL_PP_ACTION_REMOVE 1
#define VREL_PP_ACTION_ARCHIVE 2

/* The definition's option bits of the post-processing of sources are VREL_XOPT_SRC_* of
   vrel_session_def.h. */

/* Flags of the data-path slots. */
#define VREL_PATH_F_ROOT 0x1  /* put the path under the session's storage root */
#define VREL_PATH_F_CREDS 0x2 /* with a URI root: add the transfer's credentials */

/*
 * The service table. Every slot may be NULL. Results of int slots are 0 or
 * an error code unless said otherwise; the handler logs failures and goes
 * on.
 */
typedef struct vrel_svc_hooks {
    /* ---- Transfer actions and activity reporting (this layer) ---- */

    /* The session action: |type| VREL_ACT_*; |item| may be NULL and is not read. */
    int (*act_session)(int type, datasess_t *item, vrel_session_t *session);
    /* The file action of |item|'s file |file|, with its byte range when |has_range|. */
    int (*act_transfer)(int type, datasess_t *item, vrel_xfer_t *file, int has_range,
                        uint64_t range_first, uint64_t range_last);

    /* ---- Receiver's file finishing and post-processing (data-session layer) ---- */

    /*
     * Finishes a received file at its stop, for an item that belongs to a
     * session and whose response asked for data: closes the resume record
     * (and removes it with the parent directory's time restored when the
     * file completed), appends the at-rest trailer where it is due, closes
     * the file and renames it from its in-progress name (failures set the
     * file failed with 91 or 92), preserves its times and advances the
     * definition's argument counter. Handles it leaves open are closed by
     * the handler afterwards.
     */
    void (*sink_file_finish)(datasess_t *item);
    /*
     * Removes what a received file refused by the validation service left
     * (its in-progress file or target, its resume record); called after
     * sink_file_finish, with the file marked failed.
     */
    void (*sink_file_discard)(datasess_t *item);
    /* One post-processing request (|kind| VREL_PP_KIND_*, |action| VREL_PP_ACTION_*). */
    int (*post_processing)(int event_type, vrel_session_t *session, vrel_xfer_t *file,
                           uint32_t kind, uint32_t action);
    /* The final clean-up of the post-processing at the session's stop (|reserved| 0). */
    int (*post_processing_finalize)(int event_type, vrel_session_t *session, int reserved);
    /*
     * Posts a response event of |type| (a work loop's event code) with
     * |item| to the work loop. Called with the data session's ds_mutex
     * held; the handler signals task_cond afterwards.
     */
    int (*post_rsp_event)(vrel_session_t *session, uint32_t type, datasess_t *item);

    /* ---- Path arguments of persistent sessions (data-session work loops) ---- */

    /* Hand a new path argument to the loop; the slot owns |arg| (free()) whatever it returns. */
    int (*source_add_arg)(vrel_session_t *session, vrel_ds_arg_t *arg);
    int (*sink_add_arg)(vrel_session_t *session, vrel_ds_arg_t *arg);
    /* Stop the path |path| (canonical). */
    int (*source_stop_arg)(vrel_session_t *session, const char *path);
    int (*sink_stop_arg)(vrel_session_t *session, const char *path);
    /* End the argument list: finish the paths given, then end. */
    int (*source_end_arg)(vrel_session_t *session);
    int (*sink_end_arg)(vrel_session_t *session);

    /* ---- Data paths (data-session layer) ----
     * Each writes its text at |*out_len| of |out| (|size| bytes) and
     * advances |*out_len|, or at |out| when |out_len| is NULL. */

    /*
     * |path| as the storage layer resolves it for |session|; |flags|
     * VREL_PATH_F_*, |apply_root| 1 to apply the session's storage root.
     * Without a slot: with |apply_root| and a plain (non-URI) docroot_uri of
     * the data session, the root, one '/', and |path| without its leading
     * '/'; otherwise |path| unchanged. 34 (ERANGE) when the index is past
     * the list (source_to); EBUFFER when the text is cut.
     */
    int (*path_to)(vrel_session_t *session, char *out, const char *path, size_t size, int flags,
                   int apply_root, size_t *out_len);
    /*
     * Source |index| of the session's source list, the root applied on a
     * sender. Without a slot: the session's working source list, else the
     * definition's current path chunk, through path_to.
     */
    int (*source_to)(vrel_session_t *session, char *out, size_t size, uint32_t index, int flags,
                     size_t *out_len);
    /* The definition's destination, the root applied on a receiver (same fall-back). */
    int (*dest_to)(vrel_session_t *session, char *out, size_t size, int flags, size_t *out_len);

    /* ---- Engine ---- */

    /*
     * A management rate change: target and minimum in Kbps (-1 unchanged),
     * the policy name (NULL unchanged) and the priority (-1 unchanged);
     * 0, or 22 for a bad field.
     */
    int (*process_rates)(vrel_session_t *session, int64_t target_kbps, int64_t min_kbps,
                         const char *policy, int priority);
    /* 0 when the session's transfer token allows |path|, 2 when it has no entry for it. */
    int (*token_validate_path)(void *validator, const char *path);
} vrel_svc_hooks_t;

/* Replaces the service table with a copy of |hooks| (NULL empties every slot). */
ZV_EXPORT void vrel_svc_set_hooks(const vrel_svc_hooks_t *hooks);

/* Copies the service table into |out| (NULL ignored). */
ZV_EXPORT void vrel_svc_get_hooks(vrel_svc_hooks_t *out);

/*
 * The data paths of the table, with their fall-backs (see the slots):
 * vrel_svc_path_to, vrel_svc_source_to and vrel_svc_dest_to. Results as
 * the slots'. |out| is always terminated.
 */
ZV_EXPORT int vrel_svc_path_to(vrel_session_t *session, char *out, const char *path, size_t size,
                               int flags, int apply_root, size_t *out_len);
ZV_EXPORT int vrel_svc_source_to(vrel_session_t *session, char *out, size_t size, uint32_t index,
                                 int flags, size_t *out_len);
ZV_EXPORT int vrel_svc_dest_to(vrel_session_t *session, char *out, size_t size, int flags,
                               size_t *out_len);

/* Number of paths in the session's source list (working list, else the current chunk). */
ZV_EXPORT uint32_t vrel_svc_source_count(const vrel_session_t *session);

ZV_END_DECLS

#endif /* VREL_SVC_HOOKS_H */
