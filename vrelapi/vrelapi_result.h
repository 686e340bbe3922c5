/*
 * vrelapi_result.h - the result records of the flat session API and their
 * conversion.
 *
 * The lower layer (the library's transfer handles) returns a
 * vrelapi_xfer_result_t, the upper layer (vrelapi_session.h) a
 * vrelapi_session_result_t, both by value. Every upper-layer operation
 * converts the lower record by its kind (vrelapi_session_error_from_result):
 *   kind 1 (VRELAPI_KIND_API)      the API itself: the text given
 *   kind 2 (VRELAPI_KIND_SSH)      the SSH library: "libssh2 error"
 *   kind 3 (VRELAPI_KIND_ENGINE)   an engine error code: the session's text
 *                                  of its failure, the one its stop event
 *                                  and management report (the engine's
 *                                  message, or a text that names the cause,
 *                                  mostly after the message and ": ")
 *   kind 4 (VRELAPI_KIND_CONNECT)  connection set-up: code 1 "failed to
 *                                  connect to remote host", else the text
 *   other kinds                    an empty message
 * Texts are cut to fit and always terminated. No state.
 */
#ifndef VRELAPI_RESULT_H
#define VRELAPI_RESULT_H

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Result kinds. */
#define VRELAPI_KIND_API 1
#define VRELAPI_KIND_SSH 2
#define VRELAPI_KIND_ENGINE 3
#define VRELAPI_KIND_CONNECT 4

/* Codes of kind 4. */
#define VRELAPI_CONNECT_TCP 1 /* the TCP connection failed */
#define VRELAPI_CONNECT_SSH 2 /* the SSH login or the remote command failed */

/*
 * Engine codes (kind 3, and the file codes of the session callback,
 * vrelapi_progress.h) that an application tests; vrelapi_vrel_errno2str
 * gives each one's message. The engine has more; these keep their numbers.
 */
/* The peer went away in mid-session (its program ended, the connection broke). */
#define VRELAPI_E_CONNECTION_LOST 18
/*
 * The peer did not answer a control message in time: its close within its wait, or a
 * message of ours did not get through ("Session connection timeout").
 */
#define VRELAPI_E_CONNECTION_TIMEOUT 30
/*
 * The data path went quiet: nothing from the peer for 61 s, or, while data awaited it, no
 * acknowledgement of anything new ("Session data transfer timeout"; vrelapi_session.h, Bounds).
 */
#define VRELAPI_E_SESSION_DATA_TIMEOUT 36
/*
 * What an entry names, or the folder it goes into, is not there ("No such file or directory"):
 * a folder missing because the system refused to make it is not this, but 51.
 */
#define VRELAPI_E_NO_SUCH_FILE 50
/*
 * The system refused the entry ("Insufficient permissions"; its EACCES or EPERM): a folder the
 * receiver may not write, and every entry below a folder it was refused to make there, whose text
 * then names the refusal and that folder ("Destination: Permission denied: could not make the
 * folder <folder>"); a path refused by the peer's rules (outside the docroot, a link that leads
 * out, a transfer token that does not admit it).
 */
#define VRELAPI_E_PERMISSION 51
/*
 * A source file could not be read ("Disk read failed"), or it was not the file the sender started
 * with when its last block was read: grown, shrunk or rewritten in place. The file fails alone;
 * its text, and the session's when every failed file says the same, is then "Disk read failed:
 * the source changed while it was sent (<what moved>)", with "Source: " before it on the
 * receiving end.
 */
#define VRELAPI_E_DISK_READ 59
/* A source could not be read for its attributes ("Source path stat failed"). */
#define VRELAPI_E_SOURCE_STAT 63
/*
 * A system or program error value the engine has no code for; the text names it:
 * "Untranslated system errno <n> (<name>)". No other code above 128 reaches an application.
 */
#define VRELAPI_E_UNTRANSLATED 67
/*
 * The session was stopped: vrelapi_session_cancel, or a stop from the
 * management channel. The only end of a persistent session; see
 * vrelapi_session_run for telling it from a failure.
 */
#define VRELAPI_E_USER_ABORTED_SESSION 68
/*
 * A file named like a resume record ("*.zevx") that is not the record beside its own file: such a
 * file is never sent, nor written over a record ("File is a .zevx file").
 */
#define VRELAPI_E_RESUME_FILE 72
/* Files failed, with different codes (a run whose failed files share one code returns that). */
#define VRELAPI_E_TRANSFERS_FAILED 76
/* A path lies outside the docroot the peer's configuration confines it to. */
#define VRELAPI_E_OUTSIDE_DOCROOT 77
/*
 * A path or name longer than an end can hold (paths travel up to 4,096 bytes): the entry fails
 * and is named ("Filename too long").
 */
#define VRELAPI_E_NAME_TOO_LONG 78
/* A source that is no regular file, folder or link (a FIFO, a device): "Not a regular file". */
#define VRELAPI_E_NOT_REGULAR 79
/* A file the session's stop cut off (the file code of its stop event). */
#define VRELAPI_E_USER_ABORTED_TRANSFER 90
/* A call the API refuses: out of order, or a record without what it needs ("Usage error"). */
#define VRELAPI_E_USAGE 106
/*
 * A name no path here can hold (a line feed): the entry fails by name at whichever end sends it
 * ("Path contains unsupported characters").
 */
#define VRELAPI_E_UNSUPPORTED_CHARS 117
/* A value out of range for its field. */
#define VRELAPI_E_RANGE 113
/* An invalid argument: no direction, an unfilled path slot. */
#define VRELAPI_E_INVALID_ARGUMENT 114
/*
 * The session never opened: its open failed (vrelapi_session_open), and the session's stop event
 * and cleanup say so with the open's own text ("failed to connect to remote host", "SSH
 * authentication failed", "SSH host-key authentication failed - fingerprint mismatch", ...).
 */
#define VRELAPI_E_SESSION_OPEN 126

/* Text sizes (bytes, terminator included). */
#define VRELAPI_XFER_RESULT_TEXT_SIZE 64
#define VRELAPI_SESSION_RESULT_TEXT_SIZE 128

/* Lower-layer result (code first). */
typedef struct vrelapi_xfer_result {
    int code;                                 /* 0 = success */
    int kind;                                 /* VRELAPI_KIND_* */
    char text[VRELAPI_XFER_RESULT_TEXT_SIZE]; /* at most 63 characters */
} vrelapi_xfer_result_t;

/* Upper-layer result (kind first). */
typedef struct vrelapi_session_result {
    int kind;                                       /* VRELAPI_KIND_* */
    int code;                                       /* 0 = success */
    char message[VRELAPI_SESSION_RESULT_TEXT_SIZE]; /* at most 127 characters */
} vrelapi_session_result_t;

/* A lower record of |kind|, |code| and |text| (NULL: empty). */
ZV_EXPORT vrelapi_xfer_result_t vrelapi_generic_result(int kind, int code, const char *text);
/* Kind 3 with the engine's message for |code|. */
ZV_EXPORT vrelapi_xfer_result_t vrelapi_vrel_result(int code);
/* Kind 2, empty text. */
ZV_EXPORT vrelapi_xfer_result_t vrelapi_libssh2_result(int code);
/* Kind 1 with |text|. */
ZV_EXPORT vrelapi_xfer_result_t vrelapi_vrelapi_result(int code, const char *text);
/* Kind 4 with |text|. */
ZV_EXPORT vrelapi_xfer_result_t vrelapi_sockets_result(int code, const char *text);

/* An upper record of kind 1 with |code| and |text| (NULL: empty). */
ZV_EXPORT vrelapi_session_result_t vrelapi_session_error(int code, const char *text);

/* The upper record for |result| by the kind table above. */
ZV_EXPORT vrelapi_session_result_t vrelapi_session_error_from_result(vrelapi_xfer_result_t result);

ZV_END_DECLS

#endif /* VRELAPI_RESULT_H */
