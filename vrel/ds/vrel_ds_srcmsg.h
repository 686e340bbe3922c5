/*
 * vrel_ds_srcmsg.h - the sender's requests and the messages it reads.
 *
 * Between scanning and transmission every item is agreed with the receiver.
 * The source work loop calls this module at three stages of a pass:
 * attribute preparation (SOURCE_NEW_Q to SOURCE_ATTRPREP_Q: the item's
 * attributes, resume checksum, at-rest record, link target and metadata go
 * into its request), the request (SOURCE_ATTRPREP_Q to SOURCE_DSREQ_SENT_Q:
 * the destination name is made and DATASESS_REQ_PDU sent), and reading
 * every message that arrives on the control connection: responses, error
 * and session notifications, added paths, the end of added paths, item
 * notifications, and control PDUs of the transfer session. A NEED_XFER
 * response moves the item to SOURCE_READY_Q with its block ranges (and, when
 * resuming, with the file checksum of the part the receiver has).
 *
 * Added paths (DATASESS_ADD_PDU) are the peer's choice: each is put in
 * canonical form and must stay inside the docroot, or inside the storage
 * root of a storage instance, before it is queued; one that does not is
 * refused ("Could not add path %s, %d") and ends the loop. A server takes
 * them only into a persistent session. A client takes only a path its
 * application named as a source, or one inside a folder it named, with
 * links resolved (vrel_ds_named.h); any other ends the session with engine
 * error 3 and a session abort to the peer ("Refusing path %s the peer
 * added: not among the sources this end sends - possible malicious
 * attack"). An AddPath the session refuses (parse_addpath_session_msg: the
 * queue full, a list out of bound) ends it the same way with error 2.
 *
 * A local file's contents (its resume checksum, the at-rest record of a
 * file kept encrypted) are read from the descriptor the scan opened and
 * checked inside the docroot, never again by path: a link swapped in on the
 * path since then leads no read outside.
 *
 * A response's block ranges are checked against what the request could be
 * answered with: the item's range lies in the file and ends where the byte
 * range in force ends (the one the receiver names in its answer, else the
 * request's, else the file's end), unless encryption at rest or a split among
 * sessions makes the receiver count otherwise; the session's range follows
 * the ranges answered before. Anything else ends the session (error 2). A
 * ranged item is sent as a range: without a digest of the whole file.
 *
 * A file this sender encrypts at rest carries a record bound to it (the
 * request's name, size, time and resume checksum, vrel_ds_item.h). An answer
 * that goes on from a part the receiver keeps encrypted hands back that
 * part's record, and the rest is encrypted under its key and nonce only when
 * the pass phrase opens it (else 87) and its binding holds for this file;
 * any other record fails the item with 83 ("the receiver's partial file was
 * not encrypted for this file"), nothing of it encrypted, and the receiver,
 * which made room for its data, gets an error notice for it.
 *
 * The peer's error notice fails the item it names whatever its code (0
 * becomes engine error 34, external abort): a running item through the
 * transmitter; one sent whole and waiting for the receiver's word takes the
 * notice as that word; one asked or waiting to run is taken out of its queue
 * under the queue mutex, so that the transmitter's read-ahead can no longer
 * reach it, its read-ahead ended, and reported failed with the peer's code
 * and text. An item notification fails a file with its code; it never
 * clears a failure known here.
 *
 * Threads: the task thread; moves into SOURCE_READY_Q and SOURCE_CLEAN_Q and
 * removals from SOURCE_DSREQ_SENT_Q take the queue mutex.
 */
#ifndef VREL_DS_SRCMSG_H
#define VREL_DS_SRCMSG_H

#include <stdint.h>

#include "vrel_ds_item.h"
#include "vrel_ds_session.h"
#include "vrel_ds_source_ctx.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Results of _source_recv_response. */
#define SOURCE_RECV_NOTHING 35 /* nothing to read now */
#define SOURCE_RECV_AGAIN 2    /* time-out, or the header is incomplete */
#define SOURCE_RECV_READY 1    /* an item went to SOURCE_READY_Q, or the peer's close arrived */
#define SOURCE_RECV_DONE 0     /* a message was handled (or its body is incomplete) */

/*
 * Whether metadata of sent files is loaded, and from where, for this
 * session (decided on first use by the session, from its option word):
 * returns 0 not loaded, 1 from the file, 2 from its side file.
 */
int source_xattr_mode(vrel_ds_source_ctx_t *ctx);

/*
 * The part of that decision the definition |def| makes for the end that |server| says: 1 when
 * metadata is loaded from side files once it is loaded at all, else 0 (0 for a NULL |def|).
 */
int source_xattr_from_file(const vrel_session_def_t *def, int server);

ZV_END_DECLS

#ifdef __cplusplus
/* The sender's own: C++ linkage inside zv_source, never a global name. */
namespace zv_source {

/*
 * Prepares the attributes of |ds| (taken from SOURCE_NEW_Q) and appends it
 * to SOURCE_ATTRPREP_Q (or SOURCE_DONE_Q for a skipped top directory).
 * Returns 0, or the prerun error's code (the loop reports it).
 */
int _source_prepare_attr(vrel_ds_source_ctx_t *ctx, datasess_t *ds);

/*
 * Sends the request of |ds| (taken from SOURCE_ATTRPREP_Q) and appends it to
 * SOURCE_DSREQ_SENT_Q. Returns 0; -1 when it could not be encoded or sent
 * (abort code set; the item is kept in SOURCE_DSREQ_SENT_Q so that it is
 * counted failed at the end).
 */
int _source_send_datasess_req(vrel_ds_source_ctx_t *ctx, datasess_t *ds);

/*
 * Reads what is missing of the current message, waiting at most |tmout_ms|
 * ms (0: not at all), and handles it once complete. Returns
 * SOURCE_RECV_NOTHING (35), SOURCE_RECV_AGAIN (2), SOURCE_RECV_READY (1),
 * SOURCE_RECV_DONE (0), or -1 for a failure that ends the loop.
 */
int _source_recv_response(vrel_ds_source_ctx_t *ctx, int tmout_ms);

/*
 * Ends |ds| as refused by the receiver: its error |code| and "Destination:
 * %.*s" with |text|; the file's code is the result's (70 for another error,
 * 78 "Filename too long" when its errno is ENAMETOOLONG); releases its
 * source and moves it to SOURCE_CLEAN_Q.
 */
void _source_response_fail(datasess_t *ds, vrel_ds_source_ctx_t *ctx, int code, const char *text);

} // namespace zv_source
#endif

#endif /* VREL_DS_SRCMSG_H */
