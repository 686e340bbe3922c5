/*
 * vrel_ds_sink_recv.h - the receiver's intake: reading the control
 * connection one message at a time, turning a request into an item, and
 * the three calls by which the file validator hands an item back.
 *
 * A message may arrive over many reads: the scratch message |req_pdu| of the
 * sink context and its flags (header decoded, message partly read) keep the
 * state between calls. A request becomes an item (datasess_t) with its
 * receiver state: destination path, byte range, attributes, at-rest
 * handling. Names come from the peer and are checked first
 * (vrel_ds_destname_check): a refused name still gives an item, answered
 * VREL_DATASESS_RESP_ILLEGAL_CHARS_IN_PATH and never opened. A name whose
 * last component ends with the resume suffix (user option resume_suffix,
 * ".zevx" by default) is answered VREL_DATASESS_RESP_ERROR_ZEVX: a peer cannot plant a
 * resume record beside a file.
 *
 * Threads: only the task thread reads (the caller's thread never reads
 * while it watches the socket for it). The validator functions run on
 * validator threads and touch the queues only under the sink's queue mutex
 * or through the request event queue's own lock.
 */
#ifndef VREL_DS_SINK_RECV_H
#define VREL_DS_SINK_RECV_H

#include "vrel_ds_item.h"
#include "vrel_ds_session.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Results of _sink_recv_request besides 0 and the handlers' results. */
#define SINK_RECV_AGAIN 35    /* nothing to read now */
#define SINK_RECV_TIMEDOUT 2  /* the read timed out (transient) */
#define SINK_RECV_READ_ERR -1 /* a read error (the sink's read error is -1) */

/* Under the sink's queue mutex, appends |ds| to SINK_ATTRPREP_Q (a passed start validation). */
void sink_moveto_attrprep(datasess_t *ds);

/*
 * Records |err| and |code| on |ds|, sets its response result to 5 (no
 * transfer) and appends it to SINK_ATTRPREP_Q under the queue mutex (a failed
 * start validation).
 */
void sink_cancel_new_ds(datasess_t *ds, int err, int code);

/*
 * Records |code| on the running item and its transfer record and posts a
 * RECV_CANCEL2 request event with its ds id. An item whose data all arrived only
 * gets the code (no event: whoever finishes it reads the code). Returns the
 * post's result; 0 (nothing recorded) without memory for the event.
 */
int sink_cancel_running_ds(datasess_t *ds, int code);

/*
 * Advances the argument-chunk cursor of a session whose source list travels
 * in chunks by the file id |file_id| of a request or error notification.
 */
void sink_advance_arg_chunk(vrel_ds_session_t *session, uint32_t file_id);

ZV_END_DECLS

#ifdef __cplusplus
/* Internal: C++ linkage inside zv_sink, never a global name. */
namespace zv_sink {

/*
 * Reads and handles at most one message; |timeout_ms| 0 reads without
 * waiting. Returns SINK_RECV_AGAIN, SINK_RECV_TIMEDOUT, SINK_RECV_READ_ERR;
 * 0 for the end of the stream (peer closed, engine error 18), a message
 * still partial, a CloseSession header, a message dropped in purge mode or
 * handled; the header decoder's code (abort code 11); a request decoder's
 * code; VREL_ERR_NOMEM when no item can be made; the message handler's
 * result otherwise (error notifications, session notifications, other
 * control messages through vrel_session_dispatch).
 */
int _sink_recv_request(vrel_ds_session_t *session, int timeout_ms);

} // namespace zv_sink
#endif

#endif /* VREL_DS_SINK_RECV_H */
