/*
 * vrel_ds_lifecycle.h - one data session from definition to close: define,
 * initialise, open (client) or accept (server), run, close; the watch of
 * the control connection during the run; the storage path of the file data
 * (a storage instance's rate module, or the disk ring with its writer
 * thread); and the storage layer's callbacks into a session.
 *
 * A data session is a vrel_ds_session_t (vrel_ds_session.h): the transfer
 * session's record followed by this layer's tail. Init and accept allocate
 * it zeroed; close releases everything the tail owns (and what the session
 * part owns) but not the record, which its owner frees afterwards with
 * vrel_mem_free: the flat session API on the client, together with the
 * definition, which belongs to the caller on the client and to the record
 * on the server.
 *
 * The control feed. Open and accept make its descriptors non-blocking; the
 * work loops read it only when they expect bytes, take EAGAIN for "nothing
 * yet", and read until the feed says EAGAIN, since an SSH channel can hold
 * bytes that its socket does not show.
 *
 * Run and the watch protocol. The task thread ("zv-ds-task") runs the
 * sender's or the receiver's work loop (vrel_ds_loops.h). Run makes an
 * wake-up (|task_wake|, |loop_watches| 1) and blocks the caller's
 * thread until the loop has ended: a loop that has nothing to do until a
 * control message arrives watches the feed itself (vrel_ds_watch_self),
 * and the threads that wake the loop write the descriptor while it does
 * (vrel_ds_task_wake). Without the descriptor (a program that runs a loop
 * itself) the older protocol holds: when the loop has nothing to do until
 * a control message arrives it calls
 * vrel_ds_watch_request, which sets |watch_request| under |ds_mutex|, wakes
 * the caller's thread and waits on |task_cond| until the watch is answered;
 * the caller's thread then selects on the control feed for readability, at
 * most 499 times with a time-out of 10 ms and without holding |ds_mutex|
 * across a select, clears |watch_request| and signals |task_cond|. The loop
 * never reads the feed while |watch_request| is set. When the loop ends
 * (vrel_ds_work_end, and the task thread once the loop has returned)
 * |work_ended| becomes 1; the caller's thread leaves its loop and joins the
 * task thread.
 *
 * Incomplete definitions. Init refuses a definition without sources (a
 * source list in its current chunk or the alternative source text), a
 * destination, a remote host or a remote user, and a missing definition:
 * it records engine error 106 ("Missing mandatory arguments (...)"), still
 * returns the record, and open and run then refuse the session (open
 * without a word to the peer).
 *
 * Engine hooks. The first init or accept installs, once per process, what
 * the engine layer calls of this layer: the abort of the work loops, the
 * data-session statistics for the close exchange and the manifest, the
 * flow-control target of the receiver's file caches after a rate change,
 * and the disk writer's all-blocks-written event. vrel_ds_install_hooks
 * does the same for a program that wants it done earlier.
 *
 * Threads and locks: the caller's thread runs init, open or accept, run's
 * watch loop and close; the task thread the work loop; the disk writer, the
 * add-path thread and the data threads' periodic callbacks touch the tail
 * as their modules say. |work_ended| and |watch_request| are read and
 * written only under |ds_mutex|. Lock order: |ds_mutex| before a work loop's
 * queue mutex; nothing of the engine is called with |ds_mutex| held.
 */
#ifndef VREL_DS_LIFECYCLE_H
#define VREL_DS_LIFECYCLE_H

#include <stddef.h>
#include <stdint.h>

#include "pvcl_types.h"
#include "vrel_ds_session.h"
#include "vrel_ds_sink.h"
#include "vrel_session_def.h"
#include "zv_defs.h"
#include "zv_feed.h"

ZV_BEGIN_DECLS

/* Selects of one watch, and the time-out of each (ms). */
#define VREL_DS_WATCH_SELECTS 499
#define VREL_DS_WATCH_SELECT_MS 10
/* Engine code of an incomplete definition. */
#define VREL_DS_E_MISSING_ARGS 106

/* ---- Lifecycle ------------------------------------------------------------- */

/* A definition with the defaults of vrel_session_def_create; NULL when memory is short. */
ZV_EXPORT vrel_session_def_t *vrel_ds_session_def_create(void);

/*
 * A client's data session for |def| (kept by the caller) under the session
 * UUID text |uuid|, IPv6 when |ipv6| is set; |handler| and |handler_ctx|
 * (both or neither) install a protocol handler for a URI storage root.
 * Steps: the direct storage instance; the record, its mutex and
 * conditions; the user options transfer_log_files_activity and
 * transfer_log_stats_interval; the session defaults (event thread); the
 * transfer log when activity logging is on (services table); the
 * block-I/O table; vrel_session_init; the mandatory arguments; the
 * random generator fed with the paths; bit 0x100 of xopt_flags set and the
 * word copied to the engine record; encryption at rest (engine error 83
 * "File encryption needs a passphrase in environment variable
 * ZEVORA_SCP_FILEPASS" or "File decryption needs ..." without a pass
 * phrase).
 * Returns the record, also when a problem was recorded in its error record
 * (106 for an incomplete definition); NULL when memory, the mutex, a
 * condition, the session defaults or the transfer log cannot be had.
 */
ZV_EXPORT vrel_ds_session_t *vrel_ds_session_init(vrel_session_def_t *def, const char *uuid,
                                                  int ipv6, vrel_ds_proto_handler_init_fn handler,
                                                  void *handler_ctx);

/*
 * Opens the client's session on the connected control feed |feed|: the
 * handshake with the open callback (authorisation, storage root, docroot
 * access, destination or source checks, activity handles), the
 * skip-top-directory decision of a sender, the storage instance's I/O sizes
 * (engine error 96 "I/O could not be negotiated."), and on a receiver the
 * storage rate module or the disk ring with its writer thread.
 * A definition that asks for a step on the sources after sending (option
 * bits 0x10000, 0x20000, 0x1000000) beside a receiver that discards (0x400)
 * is refused before a word goes to the peer: engine error 106 ("Removing or
 * moving sources after transfer cannot go with a receiver that discards what
 * it receives"), either direction.
 * A session that fails the open callback's own checks (an error recorded
 * there: the authorisation, the storage root, a move after transfer
 * without an archive folder, a source that cannot be stat'ed, a
 * destination that cannot take the files) ends the same way: its recorded
 * code and text, and nothing sent (vrel_session_open).
 * Returns 0; the handshake's non-zero result; the code of the failed step
 * (its engine error recorded); the recorded engine code, without a word to
 * the peer, when the session already holds an error (an incomplete
 * definition, the refusal above among them) or its own checks failed;
 * EINVAL for NULL arguments.
 */
ZV_EXPORT int vrel_ds_session_open(vrel_ds_session_t *session, zv_feed_t *feed);

/*
 * Accepts a server's data session on the control feed |feed| with the
 * protocol handler |handler| and |handler_ctx|, IPv6 when |ipv6| is set,
 * and the accept option bits |accept_opts| (0x8: the peer address is not
 * taken from the SSH environment). The session's SSH port comes from
 * SSH_CONNECTION (the number after its last space). The accept callback
 * authorises the session (services table; without one only the policy
 * "allow" admits it), refuses a receiving session that validates its files
 * (the user's transfer_validation_uri) while no validator can be asked
 * (the sink hook validator_ready missing or not 0: error 108 "Start
 * validation failed: file validation is off on this server, its validation
 * service cannot be asked"), sets up the storage root, and checks docroot access,
 * the destination or the sources; a client asking for a step on the sources
 * after sending beside a receiver that discards is refused with 106, as
 * vrel_ds_session_open refuses its own. Then at-rest encryption and, with no
 * error, the storage path as in open.
 * A session that fails to open takes back the destination folders it made
 * (vrel_ds_session_undo_targetdir, empty ones only).
 * Returns the record, also with an error recorded; NULL when the record,
 * its locks, the session defaults, the transfer log or the definition
 * cannot be had, or when the control handshake failed before an answer
 * went to the peer (what was made is closed and freed without a close
 * exchange: there is no session to close with the peer).
 */
ZV_EXPORT vrel_ds_session_t *vrel_ds_session_accept(zv_feed_t *feed,
                                                    vrel_ds_proto_handler_init_fn handler,
                                                    void *handler_ctx, int ipv6,
                                                    uint32_t accept_opts);

/*
 * Runs the work loop of the definition's direction on the task thread and
 * watches the control feed for it on the caller's thread until the loop
 * ends (see the top). Blocks the caller. A direction other than send or
 * receive runs no loop.
 * Returns 0 with the state word VREL_SESSION_SUCCESS; -1 when the session holds an
 * error before (nothing started) or after the run, engine error 29
 * "Thread spawn." among them; -1 for NULL.
 */
ZV_EXPORT int vrel_ds_session_run(vrel_ds_session_t *session);

/*
 * Closes |session|, in this order: the auxiliary storage instance is
 * disposed and the disk ring destroyed with its writer thread (both, when
 * both are there); the engine's close with |quiet|, |code| and |text|
 * (vrel_session_close); the transfer log stopped and the activity handles
 * closed; the storage instance disposed; the at-rest state released; the
 * session part's owned parts released (the caller's definition is left to
 * the client); the source path cache and the action environment released;
 * the conditions and |ds_mutex| destroyed. The record itself stays the
 * owner's.
 * Returns the result of destroying |ds_mutex| (0); EINVAL for NULL.
 */
ZV_EXPORT int vrel_ds_session_close(vrel_ds_session_t *session, int quiet, int code,
                                    const char *text);

/*
 * Builds the OpenSession request into the session's control buffer without
 * sending it (proves that the definition can be encoded). Returns the
 * builder's non-negative result; on failure logs "Failed to build Open
 * Session Request (vrelerr=%d)", records the session's code (27 when none)
 * with "Session initiation failed" and returns the code.
 */
ZV_EXPORT int vrel_ds_session_preflight(vrel_ds_session_t *session);

/* |target_skip_topdir| of |session| (0 for NULL). */
ZV_EXPORT uint8_t vrel_ds_session_skip_topdir(vrel_ds_session_t *session);

/* ---- Watch protocol (work loops) --------------------------------------------- */

/*
 * Task thread: asks the caller's thread to watch the control feed and waits
 * until the watch is answered (a control message is readable, the feed
 * failed, or 499 selects passed) or the work has ended. Returns 0; the
 * mutex's or condition's error.
 */
ZV_EXPORT int vrel_ds_watch_request(vrel_ds_session_t *session);

/*
 * Task thread: the work has ended: |work_ended| = 1, the caller's thread
 * woken; waits while a watch is still running. Returns 0 or the mutex's
 * error.
 */
ZV_EXPORT int vrel_ds_work_end(vrel_ds_session_t *session);

/* Wakes the task thread under |ds_mutex| (which the caller must not hold; vrel_ds_task_wake).
 * Returns 0 or an error. */
ZV_EXPORT int vrel_ds_task_signal(vrel_ds_session_t *session);

/*
 * Task thread, |ds_mutex| held (released while it polls): while run's wake
 * descriptor is there (|loop_watches|), the loop waits for the peer itself:
 * it polls the control feed and the wake descriptor until the feed can be
 * read (or failed), or |waits|(|arg|), asked under |ds_mutex| at the start
 * and after every wake-up (vrel_ds_task_wake), says no more, or
 * |work_ended| is set, or as long as a watch of the caller's thread would
 * have lasted (499 times 10 ms). Returns 1 when the feed is ready, 0 when it
 * stopped for another reason, a negative errno from the poll (the feed's
 * descriptor gone: the loop's read then says why); -EINVAL without the wake
 * descriptor (the loop asks for the caller's watch instead).
 */
ZV_EXPORT int vrel_ds_watch_self(vrel_ds_session_t *session, int (*waits)(void *), void *arg);

/*
 * Caller's thread: answers watch requests on |session|'s control feed until
 * |work_ended| is set (run's loop, also for a program that runs the loop
 * itself). Returns 0 or the mutex's error.
 */
ZV_EXPORT int vrel_ds_session_watch(vrel_ds_session_t *session);

/*
 * A work loop's read of the control feed |feed| failed with |rc| (not EAGAIN or a time-out):
 * the peer went away (its program ended, the connection broke). Records engine error 18
 * "Connection lost in midst of data session" when the session holds no error yet, its text
 * that message, ": " and the feed's error text (else the system's text for |rc|).
 */
ZV_EXPORT void vrel_ds_control_lost(vrel_ds_session_t *session, const zv_feed_t *feed, int rc);

/* ---- Storage layer callbacks --------------------------------------------------- */

/*
 * The getenv callback for a protocol handler's storage instance (its token
 * is the session): the action variable |key| for the open file whose token
 * is |file_token| (a data-session item, or NULL for the session) into |buf|
 * (|size| bytes), its length in |*len|. Scope 2 (stop) for a file whose
 * transfer ended, or without a file for a session that holds an error or
 * whose state word is VREL_SESSION_SUCCESS, _TIMEOUT or _FAILED; else 1
 * (start).
 * Returns the action environment's result (0; 34 ERANGE no value; ...);
 * 34 without an action environment service; 22 with "PVCL queried
 * environment with bad argument." for a NULL argument, a zero size or an
 * instance without session.
 */
ZV_EXPORT int vrel_ds_pvcl_getenv_to(pvcl_t *pvcl, void *file_token, const char *key, char *buf,
                                     size_t size, size_t *len);

/*
 * The setopt callback for a protocol handler's storage instance: only
 * "RATE_TARGET" (|*value| in Kbps) is known (others: "vrel_ds_setopt():
 * Unrecognized option name '%s'", 22). A client whose target rate is locked
 * refuses (34). The value is kept as the last requested target. State up to
 * 79: the target rate becomes value x 1000 bit/s (0). State 80: a rate
 * change with the new target (0; 34 when it fails). Later states (an error
 * counts as VREL_SESSION_FAILED): "Rate target cannot be changed in current session
 * state.", 22. 22 for NULL arguments or an instance without session.
 */
ZV_EXPORT int vrel_ds_setopt(pvcl_t *pvcl, const char *name, uint32_t *value);

/* ---- Process-wide ----------------------------------------------------------- */

/*
 * Installs this layer's hooks into the engine layer (once per process; later calls do nothing):
 * the abort of the work loops, the hand-back of a sent AddPath chunk to the add-path thread
 * (vrel_close_ops_t), the statistics of the close exchange and of the manifest, the file caches'
 * flow-control target after a rate change (its one slot of vrel_rateparams_ops_t), and this
 * layer's glue operations (vrel_ds_glue.h: the data threads'
 * slots, the receiver's, the work loops' and the file cache's) and sink hooks (the add-path
 * thread's start and send, the per-item token check).
 */
ZV_EXPORT void vrel_ds_install_hooks(void);

/*
 * The glue operations and sink hooks this layer installs (static storage, never NULL). The
 * session services start from a copy, add their slots (validation) and install the copy.
 */
ZV_EXPORT const vrel_ds_glue_ops_t *vrel_ds_glue_ops_layer(void);
ZV_EXPORT const vrel_ds_sink_hooks_t *vrel_ds_sink_hooks_layer(void);

/* ---- Open and accept callbacks (the handshakes call them) ---------------------- */

ZV_END_DECLS

#ifdef __cplusplus
/* Internal: C++ linkage inside zv_ds, never a global name. */
namespace zv_ds {

/*
 * The client's open callback: authorisation (73), storage root with a
 * protocol handler (29 "fail to set pvcl"), docroot access, a sender's
 * archive folder for a move after transfer (106), destination checks of a
 * receiver (4 "Local Receiver target check failed." unless an error is
 * recorded) or source checks of a sender (3, 63), activity handles.
 * Returns 0, or -1 after an authorisation, storage-root or archive-folder
 * failure; any error it records ends the open before the request
 * (vrel_session_open).
 */
int _fscb_open(vrel_session_t *session);

/*
 * The server's accept callback: docroot re-read, authorisation (73),
 * storage root, peer and content-protection checks (5, 83), docroot access,
 * destination or source checks (4, 3), the skip-top-directory decision of a
 * sender, activity handles. Returns 0 or -1 (the error recorded).
 */
int _fscb_accept(vrel_session_t *session);

/*
 * The disk ring of a receiving session with its writer thread ("zv-disk"),
 * and the file cache's settings when the user option use_file_cache is on.
 * Returns 0; 22 when the session does not receive; EINTERNAL1 with engine
 * error 25 (no ring: "Internal error: failure creating disk ring"; 26 stays
 * when the ring's memory could not be had within its bounds, vrel_ds_ring.h)
 * or 24 (no thread: "Internal error: Disk thread creation failed") recorded.
 */
int _start_ring(vrel_ds_session_t *session);

} // namespace zv_ds
#endif

#endif /* VREL_DS_LIFECYCLE_H */
