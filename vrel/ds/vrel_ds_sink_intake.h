/*
 * vrel_ds_sink_intake.h - the sink loop's intake: the stages that take an
 * item from the sender's request to the receiver's answer.
 *
 * Three stages run in each pass of the loop (vrel_ds_sink.h), on the task
 * thread, in this order:
 *   - ARG sends the added source paths of a receiving client (ADD, then FIN
 *     once the list ends);
 *   - ADMIT takes items off SINK_NEW_Q within the admission limits
 *     (ADMIT_MAX opening or deciding, UNADMITTED_MAX waiting), checks each
 *     against the session's transfer token before anything else, prepares
 *     the target of an item the token admits (the storage open, or the local
 *     docroot check) and hands the item to the start validator or on to
 *     SINK_ATTRPREP_Q; an item the token refuses goes on to its answer with
 *     nothing made for it (no folder, no file or storage object, no resume
 *     record) and without the validator;
 *   - READY decides each item in the peer's order, sends the response and
 *     moves the item on: NEED_XFER to SINK_READY_Q, every other answer to
 *     SINK_NOX_DISP_Q (directories to SINK_POST_Q). A NEED_XFER that goes on
 *     from a partial file kept encrypted carries the resume record's at-rest
 *     record (meta_resumed_ear), whose key the sender then encrypts the rest
 *     with; when it cannot be put there the item fails (ENOMEM) instead.
 *
 * Decisions that wait. A decision that ran out of descriptors, or whose
 * target another item writes now (an item of this session, or one of another
 * process that holds the target's resume record or its in-progress file,
 * with or without a resume policy: VREL_DS_SINK_F_INPROG_BUSY), stays at the
 * head of its queue and is tried again, the loop waiting up to 100 ms a pass
 * (a file of the session that ends wakes it). A target whose name holds the
 * in-progress file of another item of this session
 * (VREL_DS_SINK_F_OWN_BUSY) waits for that item off the clock: it ends by
 * itself, and the name is no one's target. Each other kind of wait has one
 * clock for the session, of the session's time-out: it starts with the first
 * decision that waits and starts again only once a decision that waited goes
 * through - never because other decisions went through meanwhile. Once it
 * has run out, every later decision of that kind fails at once: a target
 * named again and again costs the session one time-out, not one per naming. A busy target
 * fails with 71 on both ends with the text "Destination: the target is being
 * written by another transfer" (a response carries the text a decision named
 * on its side, so that the sender's file says the same); a decision out of
 * descriptors with "Too many open
 * files" (and, with nothing of the session under way to free one, after
 * three tries, the folders kept idle closed after the first).
 */
#ifndef VREL_DS_SINK_INTAKE_H
#define VREL_DS_SINK_INTAKE_H

#include "vrel_ds_item.h"
#include "vrel_ds_session.h"
#include "vrel_ds_sink_ctx.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/*
 * The receiver's check of one item against the session's transfer token
 * (the hook |token_check| the layer installs): the item's target is mapped
 * back to the path its user knows (vrel_ds_get_wire_path through the
 * user's docroots) and checked with the session's token validator
 * (vrel_token_validate_path). Returns 0 when the token covers it or the
 * session has no validator; else the code of the failing step (2 not
 * covered, 22 a path that cannot be made canonical, EDOCROOT outside every
 * docroot of the user), logged "Token does not cover %s (rc=%d)". The loop
 * asks at admission, before it makes anything for the item, and answers a
 * refused item ERROR_EACCES with VREL_ERR_FILE_EACCES. Runs on the task
 * thread (the validator has no lock).
 */
ZV_EXPORT int vrel_ds_sink_token_check(vrel_ds_session_t *session, datasess_t *ds);

ZV_END_DECLS

#ifdef __cplusplus
namespace zv_sink {

/* Sends the next added source path (or the list's end) to the peer. */
void stage_arg(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c);

/* Admits new items within the limits; sets |c|->abort_code when the queue lies. */
void stage_admit(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c);

/* Decides and answers the items whose turn it is, until SINK_READY_Q is full. */
void stage_ready(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c);

} // namespace zv_sink
#endif

#endif /* VREL_DS_SINK_INTAKE_H */
