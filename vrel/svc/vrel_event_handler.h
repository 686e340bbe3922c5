/*
 * vrel_event_handler.h - the session event handler: what a session's event
 * thread does with each event (vrel_event.h).
 *
 * vrel_event_handler runs on the session's event thread, one event at a
 * time in posting order, and turns session and file events into calls of
 * the application's progress hooks (vrel_progress_hooks.h), management
 * messages (vrel_mgmt.h, vrel_mgmt_prep.h), transfer actions, the
 * receiver's file finishing, the post-processing of sent sources and the
 * response events that wake the data-session work loop; the last four go
 * through the service table (vrel_svc_hooks.h). vrel_svc_init installs it
 * as the default handler of new sessions.
 *
 * Events and their data (vrel_event_type_t):
 *  0 session init (session)      INIT message
 *  1 session start (session)     hooks' open, SESSION message, session
 *                                action start, event state 1
 *  2 session stop (session)      hooks' close, DONE (no error, VREL_SESSION_SUCCESS)
 *                                or ERROR, final post-processing of a
 *                                sender, session action stop, event state
 *                                2, flush, running files forgotten
 *  3 file start (item)           running files, hooks' file_start, STATS,
 *                                file action start, read the channels
 *  4 file transmit done (item)   the file's transmit-done flag
 *  5 file stop (item)            closing the sender's source, the
 *                                receiver's finishing, orphan handles, then
 *                                hooks (erase/file_stop/update), session
 *                                progress action, post-processing of the
 *                                source,
 *                                STOP, FILEERROR or SKIP (a skipped file's
 *                                stop goes to filtered channels only), file
 *                                action stop, the work loop's response
 *                                event, read the channels
 *  6 file statistics (item)      hooks' update of the head file, progress
 *                                actions, STATS, read the channels
 *  7 rate statistics (session)   the rate callback, else the rate
 *                                NOTIFICATION
 *  8 pre-transfer totals         the totals NOTIFICATION while pending
 *  9 authorization query         the QUERY to one channel, state 32
 *  10, 16 management check       flush and read the channels
 *  others                        nothing
 * Management text is built and written only while the management context
 * is active; a write or read that fails records engine error 74 on the
 * session and later events skip management.
 *
 * A file's name in its stop is the transfer record's own copy
 * (vrel_xfer_t.stop_name, at most 2,047 bytes) of the data session's
 * current name of the file: a receiver's target, a sender's source. A file
 * is finished (closed, renamed from its in-progress name) before its stop
 * reaches the hooks and the management channel, so that a failure of those
 * steps (engine errors 91, 92) is what they report.
 *
 * Validation of received files. On a session that validates files, a
 * received file that arrived whole is asked about at its stop, on the event
 * thread and before it is finished: the threshold (when it passed the
 * threshold without being asked while it ran) and then the stop validation
 * (vrel_validator_validate_now, vrel_validator_ask_required); a verdict
 * still out on the validator pool is waited for first
 * (vrel_validator_wait). A stop validation that cannot be asked, or a
 * verdict that does not come within the wait's bound, fails the file. A
 * file any of whose
 * validations failed is marked failed with that code (108, 109, 110), is
 * finished without its rename, and what it left is removed (the service
 * slot sink_file_discard); its stop reports the failure. The receiver's
 * loop then finds the verdicts in and does not ask again.
 *
 * Running files. The files between their start and stop form a circular
 * list through the run links of their transfer records; its head is the
 * current file. The head belongs to the session whose event thread keeps
 * it: each session has its own event thread, so sessions never share it.
 *
 * Threads and locks: only the session's event thread calls the handler.
 * The response event is posted with the data session's ds_mutex held (the
 * work loop's lock order: ds_mutex before its queue's lock), then
 * task_cond is signalled. Management calls take the management lock
 * (vrel_mgmt.h); no hook runs while it is held.
 */
#ifndef VREL_EVENT_HANDLER_H
#define VREL_EVENT_HANDLER_H

#include <stdint.h>

#include "vrel_session_types.h"
#include "vrel_xfer.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Work-loop response events the handler posts at a file's stop. */
#define VREL_RSP_SINK_RECV_STOPPED 4            /* "Sink RECV_STOPPED": the file had blocks */
#define VREL_RSP_SINK_RECV_NOXFER_DISP_DONE 7   /* "Sink RECV_NOXFER_DISP_DONE" */
#define VREL_RSP_SOURCE_XMIT_NOXFER_DISP_DONE 6 /* "Source XMIT_NOXFER_DISP_DONE" */

/*
 * Handles one event of |type| with |data| (the session record or the
 * file's data-session item, by type). Failures stay inside (logged, or
 * recorded on the session or the file). Returns 0.
 */
ZV_EXPORT int vrel_event_handler(uint32_t type, void *data);

/*
 * Reads what the management channels hold (up to 10,240 bytes) and hands
 * each complete message, with the channel it came from, to the engine's
 * parser (mgmt_parse_msg_from). A failed read records error 74 on
 * |session|. Returns the bytes read, or -1.
 */
int check_mgmt_messages(vrel_session_t *session);

/*
 * The head of the running files that the calling thread keeps for
 * |session| (the current file), or NULL.
 */
ZV_EXPORT vrel_xfer_t *vrel_event_running_head(const vrel_session_t *session);

/*
 * The bytes of |xfer| known to be in place without a gap from the file's
 * start, with |block_size| bytes per block. Bit 0 of the received bitmap
 * stands for a block that does not exist (file blocks count from 1), so
 * |cont8block| whole bitmap bytes hold 8 x |cont8block| - 1 file blocks;
 * never more than the file's size. 0 for NULL or while |cont8block| is 0.
 * The management messages and the file validator both use this figure.
 */
ZV_EXPORT uint64_t vrel_xfer_contiguous_bytes(const vrel_xfer_t *xfer, uint32_t block_size);

ZV_END_DECLS

#endif /* VREL_EVENT_HANDLER_H */
