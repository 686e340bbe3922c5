/*
 * vrel_close.h - the AddPath and CloseSession exchanges and the end of a
 * session.
 *
 * During the data phase a client whose source list did not fit into its
 * OpenSession request sends the remaining paths in AddPath PDUs; the
 * data-session layer's add-path thread packs each chunk into the
 * definition's AddPath buffer (state 2 when packed) and the work loop sends
 * it here. At the end both ends exchange CloseSession PDUs carrying each
 * side's result (error code and text, final counters); vrel_session_close
 * settles the session's final error from its own and the peer's results
 * and tears the session's machinery down, whatever happened before.
 *
 * The outcome is the error record: the first cause stays (control-channel
 * failures here record their code only when no code is recorded yet, with a
 * message that begins with that code's own text: 30 "Session connection
 * timeout" when the peer's close, or a write of ours, did not get through
 * in time, 18 "Connection lost in midst of data session" when the
 * connection ended or broke, 33 "Data reception error" for a PDU the
 * peer's close cannot be);
 * a peer abort (19), or the code a peer's abort named by its message
 * (|error_named_by_peer|), is replaced by the peer's own code and text when
 * that is a code this engine reports (vrel_error_code_known) and another;
 * any other code leaves it.
 *
 * The figures: a sender's bytes transferred and file bytes rise to those of
 * the receiver's close (its progress block, TLVs 112-114, as it stood at its
 * end), so that the session's stop reports the whole session's figures and
 * not those of the receiver's last statistics datagram; a close without them
 * (an older peer's zeros) leaves the sender's as they were.
 *
 * Threads: the add-path send runs on the thread that drives the work loop;
 * close on the thread that owns the session, after the data thread has
 * stopped. Both use the session's single control buffer: nothing else may
 * build or read PDUs meanwhile. The add-path chunk is handed back to its
 * packer through the data-session layer's operation (vrel_close_ops_t),
 * which takes the packer's mutex.
 */
#ifndef VREL_CLOSE_H
#define VREL_CLOSE_H

#include <stdint.h>

#include "vrel_session_types.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* vrel_sess_addpath_msg_send: no packed chunk ready yet. */
#define VREL_ADDPATH_NOT_READY 55

/*
 * What close and the add-path send need of the data-session layer, which
 * installs them once before its first session (process-wide). An empty
 * slot is skipped.
 */
typedef struct vrel_close_ops {
    /* Hands the sent AddPath chunk back to its packer: the definition's add-path state becomes 0
       under the work loop's add-path mutex (the sender's, or on a server the receiver's) and the
       loop's add-path condition is signalled. Without it the state is cleared directly. */
    void (*addpath_release)(vrel_session_t *session);
    /* Logs the process-wide data-session statistics of the sender (|sender| 1) or the receiver. */
    void (*show_ds_stats)(int sender);
} vrel_close_ops_t;

/* Installs |ops| (copied; NULL removes them). */
ZV_EXPORT void vrel_close_set_ops(const vrel_close_ops_t *ops);

/*
 * Sends the packed AddPath PDU of the definition (|addpath_buf|,
 * |addpath_len|) on the control feed within session_timeout_sec.
 * Returns 0 when sent (its paths are added to the definition's sources-sent
 * count, the chunk is handed back to the packer; debug "Send Add Path
 * Session PDU, rc %d"); 55 when no packed chunk is ready (debug "Arg path
 * chunk still being packed, deferring until next loop"); -1 on a write
 * failure or a short write ("Failed to send Add Path Session, %s
 * (errno=%d)"; engine error 33 "Add paths to session failed" when no code
 * is recorded) or for a session without feed or definition.
 */
ZV_EXPORT int vrel_sess_addpath_msg_send(vrel_session_t *session);

/*
 * Builds this side's CloseSession PDU (build_close_session_msg) and sends
 * it within session_timeout_sec. Returns 0; the builder's negative result
 * ("Failed to build Close Session PDU, rc %d"); -1 on a write failure
 * ("Failed to send Close Session, %s (errno=%d)"; when no code is
 * recorded, error 30 "Session connection timeout: the Close Session could
 * not be sent within <n> s" when the write did not go through in time,
 * else 18 "Connection lost in midst of data session: the Close Session
 * could not be sent (<the feed's text>)").
 */
ZV_EXPORT int vrel_sess_close_msg_send(vrel_session_t *session);

/*
 * Reads PDUs until a CloseSession PDU arrives (other PDUs are counted and
 * ignored: "Ignore non-close PDU, type %d", "Ignored %d non-close PDUs" at
 * debug level) and parses it (parse_close_session_msg: the peer's side
 * result, error 19 when the peer reports an error). The time-out is the
 * larger of session_timeout_sec and the session's close time-out (120 s)
 * for a session that negotiated (the peer may still be finishing its
 * files), else session_timeout_sec alone; 3 s once a data thread gave the
 * peer up for its silence (VREL_TX_ABORT_SILENCE, VREL_RX_ABORT_SILENCE:
 * a frozen peer holds the session one silence limit, not two time-outs);
 * it bounds the whole exchange.
 * Each PDU, once its first byte came, has the session time-out. Once the
 * application cancelled (vrel_session_cancel_close, before or during the
 * wait) the peer's close is waited for at most half a second more, whether
 * it has not begun or the peer left it unfinished; past that -1 is
 * returned, with error 68 "Session cancelled during its close" when no code
 * is recorded. When the data-session layer already read the peer's header
 * (|close_rcvd| with |close_hdr_len|) only the body is read. Returns the
 * parser's result; -1 on a read failure ("Failed to receive Close Session,
 * %s (errno=%d) timeout:%d, rsize:%zu" or "Failed to receive Close
 * Session, %s (errno=%d)"), with, when no code is recorded, error 30
 * "Session connection timeout: no Close Session from the peer within <n> s"
 * when the time ran out (also for a PDU left unfinished), 18 "Connection
 * lost in midst of data session: the connection ended before the peer's
 * Close Session (<the feed's text>)" when it ended or broke, and 33 "Data
 * reception error: a PDU of the peer's close has an invalid length (<n>)"
 * for a header length below 4 or above 65,531.
 */
ZV_EXPORT int vrel_sess_close_msg_recv(vrel_session_t *session);

/*
 * Ends |session|.
 *   |quiet|  non-zero: no stop event for a session that never opened
 *   |code|, |text|  recorded first ("%s") when the code is non-zero and the
 *                   text non-empty
 *   |fini|   non-zero: vrel_session_fini at the end
 * A client whose open never began only settles its starting rates, posts
 * the start event (and the stop event unless |quiet|) for a data session,
 * releases its key contexts and everything the defaults made
 * (vrel_session_release) and returns. Otherwise: a failure summary of the
 * file transfers becomes the error when none is recorded (76 for mixed
 * codes, else the one code unless it is 90); the CloseSession PDUs are
 * exchanged unless the error is 2 or the control feed is gone (receiving
 * first when the peer's header was already read; after error 2 the end of
 * the stream is sent instead, so the peer does not wait for a close that
 * never comes); a peer abort (19), or a code the peer's abort named, takes
 * the peer's code and text; then the UDP socket, the manifest, the event
 * thread (drained first), the bandwidth measurement, scheduler, one-way
 * transit record, virtual links, rate modules, autocorrection state,
 * retransmission table and key contexts are released, the run state
 * becomes finished, |fini| applies, and last the add-path queue and the
 * thread locks are released.
 * Returns the add-path queue's destruction result (0), or 0 for a session
 * that never opened; -1 for NULL.
 */
ZV_EXPORT int vrel_session_close(vrel_session_t *session, int quiet, int code, const char *text,
                                 int fini);

ZV_END_DECLS

#endif /* VREL_CLOSE_H */
