/*
 * vrel_delete.h - the remote-delete protocol: after a transfer the sending
 * side ("source" end) makes the receiving side ("sink" end) delete what no
 * longer exists on the sender.
 *
 * The two ends walk the destination tree together over the session's
 * control connection: the source asks the sink to list one directory at a
 * time (scan request), compares every listed entry with its own tree and
 * asks the sink to delete each entry that is missing locally (delete
 * request). A run opens with an 8-byte protocol header and an optional
 * setup request and response, and ends with a termination request and
 * response.
 *
 * Every session record embeds one vrel_delete_ctx_t: session set-up
 * initialises it and session release frees it. The library's own sessions
 * start neither end; a remote-delete missive that reaches a running data
 * session is only logged (vrel_delete_dispatch). A program that uses the
 * protocol points the context's feed at the session's control feed, sets
 * the directories and flags, and runs vrel_delete_source on the sending
 * side and vrel_delete_sink on the receiving side.
 *
 * Wire forms (multi-byte numbers big-endian):
 *
 *   protocol header, 8 bytes: a4 a1 a1 a4, major revision 1, minor
 *   revision 2, two reserved bytes (written as 0, ignored by the reader)
 *
 *   missive: byte 0 the PDU type 6, byte 1 the subtype
 *   (VREL_DELETE_SETUP_REQ ...), bytes 2-3 the total length including
 *   these 4 bytes (4 to 4100), then a body of at most 4096 bytes: a run of
 *   TLVs of zv_tlv.h (types vrel_delete_tlv_t; texts carry their
 *   terminating NUL, integers are big-endian)
 *
 *   setup request  TLVs 1..6 in that order, each only when set
 *   setup response TLV 10 when the error value is not 0, TLV 11 with a text
 *   termination    no body
 *   scan request   TLV 7: the directory to list, relative ("/" the root)
 *   scan response  TLV 7 (the directory as requested), then per entry TLV 9
 *                  and TLV 8; the last response of a directory ends with
 *                  TLV 9 of value 0 (a long listing comes in several)
 *   delete request TLV 9 (1 directory, 2 anything else), TLV 7
 *   delete response TLV 7 (the path as requested), TLV 10 (0 deleted or dry
 *                  run, else the engine code of the failure)
 *
 * Readers check every length against the bytes they hold before reading:
 * a byte field must be exactly 1 byte, a code exactly 4, a text must end
 * with its only NUL and hold at most 2047 characters; a missive that breaks
 * these rules is refused as a whole (EINVAL, logged "- possible malicious
 * attack"), never cut or copied in part.
 *
 * Confinement. Relative paths never start with the docroot or the source
 * or destination directory; the local path of a relative path is the join
 * (_splice3) of docroot, root directory and relative path. The sink touches
 * nothing outside its root, the join of docroot and destination directory:
 * a relative path with a "." or ".." component is refused, the root must
 * lie inside the docroot (when one is set) and inside the engine's docroot
 * (when the engine runs with one), and every path is also checked after the
 * file system resolved its links, so that a link cannot lead out of the
 * root. The sink then acts through a descriptor: it opens the directory it
 * lists or deletes in, checks where what it opened lies, and lists, looks
 * up and removes relative to it; a directory it deletes is emptied the same
 * way, each folder entered without following a link. So a link swapped in
 * after the path check leads nothing out either. A refused delete request
 * is answered with engine code 77 (VREL_E_OUTSIDE_DOCROOT), a refused scan
 * request with an empty listing.
 *
 * Waiting. Every read and write waits in periods of the I/O time-out
 * (15000 ms); a wait ends when the peer closes the connection (EEND) or
 * after |io_timeout_limit| periods in a row without progress (ETIMEDOUT).
 *
 * Threads: a context belongs to the thread that runs its end of the
 * protocol, which is the only user of the feed meanwhile; the queues have
 * locks of their own but are used by that one thread only.
 */
#ifndef VREL_DELETE_H
#define VREL_DELETE_H

#include <stdint.h>

#include "vrel_delete_types.h"
#include "vrel_pdu_types.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Default I/O time-out of the protocol (ms). */
#define VREL_DELETE_IO_TIMEOUT_MS 15000
/* Default number of I/O time-outs in a row after which a wait gives up. */
#define VREL_DELETE_IO_TIMEOUT_LIMIT 8

/* Protocol header. */
#define VREL_DELETE_MAGIC 0xA4A1A1A4u
#define VREL_DELETE_MAJOR 1
#define VREL_DELETE_MINOR 2
#define VREL_DELETE_PROTO_LEN 8

/* Missive sizes (bytes). */
#define VREL_DELETE_MISSIVE_HDR 4
#define VREL_DELETE_BODY_MAX 4096
#define VREL_DELETE_MISSIVE_MAX (VREL_DELETE_MISSIVE_HDR + VREL_DELETE_BODY_MAX)
/* Size of a path buffer, terminator included: paths hold at most 2047 characters. */
#define VREL_DELETE_PATH_MAX 2048

/* Missive subtypes. */
typedef enum vrel_delete_subtype {
    VREL_DELETE_SETUP_REQ = 1,
    VREL_DELETE_SETUP_RSP = 2,
    VREL_DELETE_TERM_REQ = 3,
    VREL_DELETE_TERM_RSP = 4,
    VREL_DELETE_SCAN_REQ = 5,
    VREL_DELETE_SCAN_RSP = 6,
    VREL_DELETE_DELETE_REQ = 7,
    VREL_DELETE_DELETE_RSP = 8
} vrel_delete_subtype_t;

/* TLV types of missive bodies. */
typedef enum vrel_delete_tlv {
    VREL_DELETE_TLV_DEBUG = 1,    /* 1 byte */
    VREL_DELETE_TLV_LOGDIR = 2,   /* text */
    VREL_DELETE_TLV_SRCDIR = 3,   /* text */
    VREL_DELETE_TLV_DSTDIR = 4,   /* text */
    VREL_DELETE_TLV_MODE = 5,     /* 1 byte */
    VREL_DELETE_TLV_DRYRUN = 6,   /* 1 byte */
    VREL_DELETE_TLV_PATH = 7,     /* text: a relative path */
    VREL_DELETE_TLV_FILENAME = 8, /* text: one directory entry's name */
    VREL_DELETE_TLV_FILETYPE = 9, /* 1 byte: zv_file_type_t code; 0 ends a listing */
    VREL_DELETE_TLV_ERRVAL = 10,  /* be32 engine error code */
    VREL_DELETE_TLV_ERRSTR = 11   /* text */
} vrel_delete_tlv_t;

/* File types of the FILETYPE TLV (the file layer's codes; 0 ends a listing). */
#define VREL_DELETE_TYPE_END 0
#define VREL_DELETE_TYPE_DIR 1
#define VREL_DELETE_TYPE_FILE 2

/* ---- Context ---------------------------------------------------------------- */

/*
 * Clears every field of |ctx|, sets the I/O time-out to 15000 ms and its
 * limit to 8, and creates the three unbounded queues (items freed with
 * free()). Returns 0; ENOMEM when a queue cannot be made (the queues made
 * are destroyed again); EINVAL for NULL.
 */
ZV_EXPORT int vrel_delete_ctx_init(vrel_delete_ctx_t *ctx);

/*
 * Frees the log directory, docroot, source and destination directories and
 * error text, shuts down and destroys the three queues (freeing what they
 * still hold) and clears the pointers. A cleared context is left alone.
 */
ZV_EXPORT void vrel_delete_ctx_fini(vrel_delete_ctx_t *ctx);

/*
 * Replace one text of |ctx| with a copy of |text| (NULL clears); the old
 * text is freed. Return 0; 12 (ENOMEM) when the copy fails (the old text
 * stays); EINVAL for a NULL |ctx|.
 */
ZV_EXPORT int vrel_delete_set_docroot(vrel_delete_ctx_t *ctx, const char *text);
ZV_EXPORT int vrel_delete_set_srcdir(vrel_delete_ctx_t *ctx, const char *text);
ZV_EXPORT int vrel_delete_set_dstdir(vrel_delete_ctx_t *ctx, const char *text);
ZV_EXPORT int vrel_delete_set_errstr(vrel_delete_ctx_t *ctx, const char *text);

/* Stores the error value. */
ZV_EXPORT void vrel_delete_set_errval(vrel_delete_ctx_t *ctx, int32_t code);

/* ---- Transport ---------------------------------------------------------------- */

/*
 * Write (vrel_delete_send) or read (vrel_delete_recv) exactly |len| bytes
 * at |buf| on the context's feed, waiting in periods of the I/O time-out.
 * A period without progress is no error by itself; |io_timeout_limit| of
 * them in a row end the wait. Return 0; EEND when the peer closed the
 * connection before the read was complete; ETIMEDOUT after the limit of
 * time-outs ("vrel_delete_recv: peer silent for %d periods of %d ms"); the
 * feed's error otherwise (logged "vrel_delete_send: write error %d (%s)" or
 * "vrel_delete_recv: read error %d (%s)"); EINVAL for a NULL |ctx|, a
 * context without a feed, or a NULL |buf| with a non-zero |len|.
 */
ZV_EXPORT int vrel_delete_send(vrel_delete_ctx_t *ctx, const void *buf, uint32_t len);
ZV_EXPORT int vrel_delete_recv(vrel_delete_ctx_t *ctx, void *buf, uint32_t len);

/*
 * Writes the protocol header (magic, revision 1.2, reserved bytes 0).
 * Returns 0 or the send error ("vrel_delete_send_proto: Unable to send
 * protocol header (%s)").
 */
ZV_EXPORT int vrel_delete_send_proto(vrel_delete_ctx_t *ctx);

/*
 * Reads the protocol header and checks in turn magic, major and minor
 * revision. Returns 0; the receive error ("vrel_delete_recv_proto: Unable
 * to receive protocol header (%s)"); EINVAL (22) for a mismatch, logged
 * "vrel_delete_recv_proto: Unexpected protocol magic (0x%x != 0x%x)",
 * "... Unexpected major revision (%d != %d)" or "... Unexpected minor
 * revision (%d != %d)".
 */
ZV_EXPORT int vrel_delete_recv_proto(vrel_delete_ctx_t *ctx);

/*
 * Writes one missive of |subtype| with the |len| bytes at |body| (no body
 * when |len| is 0 or |body| NULL). Returns 0; EINVAL for a |len| above 4096
 * (nothing is sent); the send error ("vrel_delete_send_missive: Unable to
 * send missive header (%s)" or "... body (%s)").
 */
ZV_EXPORT int vrel_delete_send_missive(vrel_delete_ctx_t *ctx, int subtype, uint32_t len,
                                       const void *body);

/*
 * Reads one missive: its header into |hdr| (the length in host order,
 * header included) and its body into |body| (at least 4096 bytes). The type
 * is not checked here. Returns 0; 12 (ENOMEM) for a length below 4 or above
 * 4100 ("vrel_recv_missive: Insufficient data buffer"; the body is not
 * read); the receive error ("vrel_recv_missive: Unable to read missive
 * header (%s)" or "... body (%s)"); EINVAL for NULL arguments.
 */
ZV_EXPORT int vrel_delete_recv_missive(vrel_delete_ctx_t *ctx, vrel_pdu_hdr_t *hdr, uint8_t *body);

/* ---- Messages ------------------------------------------------------------------ */

/*
 * Sends the setup request from the context's debug flag, log directory,
 * source and destination directories, mode and dry-run flag (each only when
 * set). Returns 0; EBUFFER when the texts do not fit one body, EINVAL for a
 * text longer than 2047 characters (nothing is sent); the send error.
 */
ZV_EXPORT int vrel_delete_send_setup_req(vrel_delete_ctx_t *ctx);

/*
 * Reads the setup request into the context (texts as heap copies; a field
 * the request leaves out keeps its value). Returns 0; the receive error;
 * EABORTSESSION for a missive of another type or subtype; EINVAL for a
 * malformed body (nothing is stored); ENOMEM. TLVs of other types are
 * logged and skipped.
 */
ZV_EXPORT int vrel_delete_recv_setup_req(vrel_delete_ctx_t *ctx);

/*
 * Sends the setup response with |errval| (engine code; sent when not 0) and
 * |errstr| (may be NULL). Returns 0; EINVAL for a text longer than 2047
 * characters; the send error.
 */
ZV_EXPORT int vrel_delete_send_setup_rsp(vrel_delete_ctx_t *ctx, int32_t errval,
                                         const char *errstr);

/*
 * Reads the setup response: the context's error value becomes its code (0
 * when it has none) and its error text a copy of its text (NULL when it has
 * none). Returns 0; the receive error; EABORTSESSION for another type or
 * subtype; EINVAL for a malformed body (nothing stored); 12 when the copy
 * fails.
 */
ZV_EXPORT int vrel_delete_recv_setup_rsp(vrel_delete_ctx_t *ctx);

/* Send the termination request or response (no body). 0 or the send error. */
ZV_EXPORT int vrel_delete_send_term_req(vrel_delete_ctx_t *ctx);
ZV_EXPORT int vrel_delete_send_term_rsp(vrel_delete_ctx_t *ctx);

/*
 * Reads the termination response. Returns 0; the receive error;
 * EABORTSESSION for another type or subtype.
 */
ZV_EXPORT int vrel_delete_recv_term_rsp(vrel_delete_ctx_t *ctx);

/*
 * Sends a scan request for the relative directory |relpath| and counts it.
 * Returns 0; EINVAL for a NULL or over-long (2048 bytes or more) path; the
 * send error.
 */
ZV_EXPORT int vrel_delete_send_scan_req(vrel_delete_ctx_t *ctx, const char *relpath);

/*
 * Sends a delete request for |relpath| with |ftype| (1 directory, 2 file)
 * and counts it when sent. Errors as vrel_delete_send_scan_req.
 */
ZV_EXPORT int vrel_delete_send_delete_req(vrel_delete_ctx_t *ctx, int ftype, const char *relpath);

/* ---- The two ends ------------------------------------------------------------- */

/*
 * Runs the source end: scans the sink's tree from "/", compares each entry
 * with the local tree below the docroot and source directory, and asks the
 * sink to delete what is missing locally (a directory with its contents,
 * never scanned). Ends with the termination exchange, also after an error
 * in the walk. Returns 0 when the walk completed and the sink answered the
 * termination; the termination's error; else the error that ended the walk
 * early (the receive error, EINVAL for a malformed or unexpected missive,
 * the send error). Per-entry failures (stat errors, deletes the sink could
 * not make) are logged and do not fail the run.
 */
ZV_EXPORT int vrel_delete_source(vrel_delete_ctx_t *ctx);

/*
 * Runs the sink end: answers scan and delete requests one missive at a time
 * until the termination request, which it answers. Returns 0 after the
 * termination; the receive error (EEND when the peer closed the connection,
 * ETIMEDOUT when it stayed silent); the send error; EINVAL for a missive of
 * another type or an unexpected subtype ("vrel_delete_sink: Unexpected
 * missive type 0x%x", "vrel_delete_sink: Received unexpected subtype %d")
 * or a malformed request.
 */
ZV_EXPORT int vrel_delete_sink(vrel_delete_ctx_t *ctx);

/*
 * Takes a remote-delete missive that reached a running data session: logs
 * "vrel_delete_dispatch(%p, %p, %p): {%d %d %d}" (type, subtype, length) at
 * debug level and ignores it. Returns 0.
 */
ZV_EXPORT int vrel_delete_dispatch(vrel_delete_ctx_t *ctx, const vrel_pdu_hdr_t *hdr,
                                   const void *data);

/*
 * Joins three texts into |out| (2048 bytes): the first; a '/' when the
 * output is not empty and does not end with one; the second; again a '/'
 * on the same rule; the third; then runs of '/' collapsed. NULL texts count
 * as empty. Returns 0, or EBUFFER when the join did not fit 2047 characters
 * (|out| then holds a cut path that must not be used). Internal.
 */
#ifdef __cplusplus
ZV_END_DECLS
namespace vrel_delete_detail {
int _splice3(char *out, const char *first, const char *second, const char *third);
} // namespace vrel_delete_detail
ZV_BEGIN_DECLS
#endif

ZV_END_DECLS

#endif /* VREL_DELETE_H */
