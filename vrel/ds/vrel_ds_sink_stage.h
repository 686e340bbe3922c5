/*
 * vrel_ds_sink_stage.h - the sink loop's later stages: what happens to an
 * item after its answer, and the events that bring it there.
 *
 * On the task thread, after the intake (vrel_ds_sink_intake.h):
 *   - the response events (sink_check_one_rsp_event) move items that ended
 *     their reception, or were reported without data, to SINK_POST_Q;
 *   - POST saves the item's metadata and closes its storage object, then
 *     hands it to the validators or to SINK_DONE_Q;
 *   - VALIDATION holds items until their threshold and stop verdicts came;
 *   - DONE sends the item's notification (or its error notification),
 *     counts its outcome and frees it: the one place an item is freed;
 *   - ADDPATH sends the next chunk of a chunked source list.
 * The peer's error notifications (sink_handle_dserr_notfn) and the storage
 * instance's events (_sink_pvcl_handler, on the storage worker) also live
 * here.
 */
#ifndef VREL_DS_SINK_STAGE_H
#define VREL_DS_SINK_STAGE_H

#include "datasess_pdu.h"
#include "pvcl.h"
#include "vrel_ds_item.h"
#include "vrel_ds_session.h"
#include "vrel_ds_sink_ctx.h"
#include "vrel_error.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* The code a file fails with when the peer's error notification for it names none (0). */
#define SINK_PEER_GAVE_UP VREL_E_OTHER_TRANSFER

/*
 * Handles the error notification held in the scratch message: the peer gave
 * a file up, with its code (SINK_PEER_GAVE_UP when it gave 0). Where the file
 * is decides what follows:
 *  - not announced (ds id 0): an item is made, failed with the code, and
 *    reported;
 *  - not answered yet: it is answered with the peer's error;
 *  - answered "transfer" and waiting to run: it never runs; it fails with
 *    the code and is finished like a received file (nothing it opened goes
 *    under the target's name);
 *  - running: its reception is aborted and it fails with the code, still
 *    answered "transfer", so that its finish settles what reached the disk;
 *  - past its reception: nothing changes (a file whose data all arrived and
 *    passed its checks stays done; a failed one keeps its own reason).
 * Returns 0, or the decoder's code.
 */
int sink_handle_dserr_notfn(vrel_ds_session_t *session);

/* Handles one response event: 0 (also when none); -1 for a bad event. */
int sink_check_one_rsp_event(vrel_ds_session_t *session);

/* Builds an error notification for |ds| into |scratch|. 0 or -1. */
int sink_build_ds_err_notfn(datasess_t *ds, datasess_scratch_pdu_t *scratch);

/* Sends the error notification built in |scratch| for |ds|. 0 or -1 (abort code 9). */
int sink_send_ds_err_notfn(datasess_t *ds, datasess_scratch_pdu_t *scratch);

ZV_END_DECLS

#ifdef __cplusplus
/* Internal: C++ linkage inside zv_sink, never a global name. */
namespace zv_sink {

/*
 * The storage event handler installed on the session's storage instance
 * (pvcl_event_handler_t): write completions, flushes, open and close
 * completions of the items.
 */
void _sink_pvcl_handler(pvcl_t *pvcl, pvcl_event_t event, int status, const char *message,
                        void *token, const void *extra);

} // namespace zv_sink
#endif

#ifdef __cplusplus
namespace zv_sink {

/* Posts the file-stop event for an item answered without data. */
void post_file_stop(vrel_ds_session_t *s, datasess_t *ds);

/* Fills the transfer record of an item answered without data for its file-stop report. */
void fill_noxfer(vrel_ds_session_t *s, datasess_t *ds);

/* Counts the end of an item that leaves the loop (done, failed or skipped), as the sender
 * counts it. */
void count_outcome(vrel_ds_sink_ctx_t *c, datasess_t *ds);

/* Whether the end of |ds| is reported (its stop event) and counted: every item but a directory
 * that did not fail. */
bool sink_reported(const datasess_t *ds);

void stage_post(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c);
void stage_validation(vrel_ds_sink_ctx_t *c);
void stage_done(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c);

/* Whether a packed chunk of the source list may go to the peer now. */
bool addpath_may_send(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c);

/* Sends the next chunk of a chunked source list when it may go: 0, or -1 when sending failed
 * (the loop shuts down). */
int stage_addpath(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c);

} // namespace zv_sink
#endif

#endif /* VREL_DS_SINK_STAGE_H */
