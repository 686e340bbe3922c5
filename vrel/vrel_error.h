/*
 * vrel_error.h - the engine's error codes, their translation to and from
 * system error values, and a session's error record.
 *
 * An engine error code is a small signed integer with a fixed English
 * message; 0 means no error. Code 67 (VREL_E_SYS_ERRNO) may carry a system
 * errno value in its high 16 bits: a value whose low 16 bits are 67 and
 * whose high bits are not zero is that errno wrapped in code 67. The codes
 * travel to the peer in the close-session exchange, so their numbers are
 * part of the wire protocol and never change.
 *
 * The system side of the translation holds operating-system errno values
 * (by name; their numbers are this platform's), the program codes of
 * zv_errors.h and the data-session codes VREL_ERR_* below. Note that a
 * wrapped errno that arrives from a peer on another platform is decoded
 * with this platform's table.
 *
 * The tables are constant; every function here is safe from any thread.
 * Writes to an error record (vrel_error, vrel_error_noclobber) go under one
 * process-wide leaf lock, as a session's task and data threads may both
 * record its failure; a reader looks at the record once the session's
 * threads have stopped, or takes a copy under that lock
 * (vrel_error_snapshot).
 */
#ifndef VREL_ERROR_H
#define VREL_ERROR_H

#include <errno.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Highest engine code that has a message; the table has this many + 1 rows. */
#define VREL_ERRCODE_MAX 128

/* Size of an error record's message field (bytes, terminator included). */
#define VREL_ERROR_MESSAGE_SIZE 128

/*
 * The engine codes with their messages, in code order. X(code, NAME,
 * message) for each code that has a message; GAP(code) for the few numbers
 * that have none (their text is "Undefined").
 */
// clang-format off
#define VREL_ERROR_CODES(X, GAP)                                                                   \
    X(0, NONE, "No error")                                                                         \
    X(1, BAD_VERSION, "Bad version")                                                               \
    X(2, BAD_PROTOCOL, "Bad protocol")                                                             \
    X(3, SRC_PATH_CHECK, "Source path check failed")                                               \
    X(4, DST_PATH_CHECK, "Destination path check failed")                                          \
    X(5, MODULE_VERSIONS, "VREL module protocol versions incompatible")                            \
    X(6, PIPELINE_DEPTHS, "VREL pipeline depths incompatible")                                     \
    X(7, INIT_STOPPED_BY_APP, "Session initiation stopped by application")                         \
    X(8, UDP_CONNECT, "Unable to connect UDP socket")                                              \
    X(9, STOP_SEND, "Unable to send STOP message")                                                 \
    X(10, STOP_RECV, "Unable to recv STOP message")                                                \
    X(11, CLIENT_NO_SERVER, "Client unable to connect to server (check UDP port and firewall)")    \
    X(12, SERVER_NO_CLIENT, "Server unable to hear from client (check UDP port and firewall)")     \
    X(13, PMTU_BRTT, "Unable to conclude a valid pmtu-brtt value")                                 \
    X(14, PMTU_BRTT_STOP, "Unable to receive a valid stop message (pmtu-brtt)")                    \
    X(15, TIMER_LEVELS, "Incompatible timer levels between peers")                                 \
    X(16, BWMEAS, "Unable to conclude a valid bw value")                                           \
    X(17, BWMEAS_STOP, "Unable to receive a valid stop message (bwmeas)")                          \
    X(18, CONNECTION_LOST, "Connection lost in midst of data session")                             \
    X(19, PEER_ABORTED, "Peer aborted session")                                                    \
    X(20, DS_MAGIC, "Data session protocol error, magic mismatch")                                 \
    X(21, DS_PDU_TYPE, "Data session protocol error, pdu type invalid")                            \
    X(22, DS_MSG_TOO_SMALL, "Data session protocol error, message too small")                      \
    X(23, DS_MSG_TOO_BIG, "Data session protocol error, message too big")                          \
    X(24, DISK_THREAD, "Internal disk thread error")                                               \
    X(25, RING, "Internal ring error")                                                             \
    X(26, MEMORY, "Internal memory error")                                                         \
    X(27, OTHER_SESSION, "Other Session error")                                                    \
    X(28, OTHER_TRANSFER, "Other Transfer error")                                                  \
    X(29, SESSION_INTERNAL, "Session internal error")                                              \
    X(30, CONNECTION_TIMEOUT, "Session connection timeout")                                        \
    X(31, REX_SEND, "Retransmit request send error")                                               \
    X(32, STATS_SEND, "Stats request send error")                                                  \
    X(33, DATA_RECEPTION, "Data reception error")                                                  \
    X(34, EXTERNAL_ABORT, "External abort of transfer")                                            \
    X(35, DATA_TIMEOUT, "Data transfer timeout")                                                   \
    X(36, SESSION_DATA_TIMEOUT, "Session data transfer timeout")                                   \
    X(37, SESSION_INTERNAL_ABORT, "Session internal abort")                                        \
    X(38, FILE_CHECKSUM, "File checksum mismatch")                                                 \
    GAP(39) GAP(40) GAP(41) GAP(42)                                                                \
    X(43, SOCKET_INFO, "Error getting socket information")                                         \
    X(44, SOCKET_REUSEADDR, "Error setting socket reuseaddr")                                      \
    X(45, SOCKET_RCVBUF, "Error setting socket recv buffer size")                                  \
    X(46, SOCKET_SNDBUF, "Error setting socket send buffer size")                                  \
    X(47, SOCKET_BIND, "Error binding socket to port")                                             \
    X(48, SOCKET_CREATE, "Error creating socket")                                                  \
    X(49, OUT_OF_DISK_BUFFERS, "Out of disk buffers")                                              \
    X(50, NO_SUCH_FILE, "No such file or directory")                                               \
    X(51, PERMISSION, "Insufficient permissions")                                                  \
    X(52, NO_SPACE, "No space left on disk")                                                       \
    X(53, TARGET_NOT_DIR, "Target must be a directory")                                            \
    X(54, EXPECTED_REGULAR, "Expected regular file")                                               \
    X(55, FILE_TABLE_OVERFLOW, "File table overflow")                                              \
    X(56, TOO_MANY_OPEN, "Too many files open")                                                    \
    X(57, FILE_TOO_BIG, "File too big for filesystem")                                             \
    X(58, READ_ONLY_FS, "Read only filesystem")                                                    \
    X(59, DISK_READ, "Disk read failed")                                                           \
    X(60, DISK_WRITE, "Disk write failed")                                                         \
    X(61, TOO_MANY_SOURCES, "Too many source files specified")                                     \
    X(62, NO_SOURCE_LIST, "Source file list not specified")                                        \
    X(63, SOURCE_STAT, "Source path stat failed")                                                  \
    X(64, DST_MUST_PREEXIST, "Destination path must preexist")                                     \
    X(65, DST_MUST_BE_DIR, "Destination path must be a directory")                                 \
    X(66, DST_DIR_CREATE, "Destination directory create failed")                                   \
    X(67, SYS_ERRNO, "Untranslated system errno")                                                  \
    X(68, USER_ABORTED_SESSION, "User aborted session")                                            \
    X(69, XFER_RESPONSE_UNKNOWN, "Transfer response unknown")                                      \
    X(70, XFER_RESPONSE_OTHER, "Transfer response other error")                                    \
    X(71, FILE_EXISTS, "File already exists")                                                      \
    X(72, RESUME_FILE, "File is a .zevx file")                                                     \
    X(73, MGMT_AUTH_REFUSED, "Management authorization refused")                                   \
    X(74, MGMT_CONNECTION_LOST, "Management connection lost")                                      \
    X(75, MGMT_AUTH_TIMEOUT, "Management authorization timeout")                                   \
    X(76, TRANSFERS_FAILED, "One or more transfers failed")                                        \
    X(77, OUTSIDE_DOCROOT, "File location is outside 'docroot' hierarchy")                         \
    X(78, NAME_TOO_LONG, "Filename too long")                                                      \
    X(79, NOT_REGULAR, "Not a regular file")                                                       \
    GAP(80)                                                                                        \
    X(81, VLINK_INIT, "virtual link initialization failed")                                        \
    X(82, VLINK_START, "virtual link failed to start up")                                          \
    X(83, FILE_ENCRYPTION, "File encryption error")                                                \
    X(84, DST_PATH_INVALID, "Destination path invalid")                                            \
    X(85, CONF_NOT_FOUND, "Configuration file not found")                                          \
    X(86, CONF_INVALID, "Invalid configuration file")                                              \
    X(87, BAD_PASSPHRASE, "File decryption error, bad passphrase")                                 \
    X(88, DST_CREATE_BAD_DOCROOT, "Destination path create failed, invalid docroot")               \
    X(89, SSH_AUTH, "SSH authentication failed")                                                   \
    X(90, USER_ABORTED_TRANSFER, "User aborted transfer")                                          \
    X(91, READLINK, "Cannot readlink")                                                             \
    X(92, PARTIAL_RENAME, "Cannot rename partial file")                                            \
    X(93, VLINK_SHUTDOWN, "virtual link shutdown failure")                                         \
    GAP(94)                                                                                        \
    X(95, TOO_MANY_RATE_MODULES, "Too many rate modules")                                          \
    X(96, STORAGE_INACCESSIBLE, "Storage inaccessible")                                            \
    X(97, SOURCELIST_CMDLINE, "Error reading sourcelist from command line")                        \
    X(98, TOKEN_READ, "Error reading token")                                                       \
    X(99, CHUNKED_TOKEN_ALLOC, "Internal error - failed to allocate space for chunked token")      \
    X(100, TOKEN_NO_MASTER, "Invalid token - failed to extract master")                            \
    X(101, TOKEN_SUBSET, "Invalid token - token only contains subset of file paths submitted")     \
    X(102, TOO_MANY_PATHS, "Too many file paths, increase CMDLINE_MAX_BUFS")                       \
    X(103, FILE_LIST_READ, "Error reading file list from file/stdin")                              \
    X(104, FILE_LIST_EMPTY, "Empty file list from file/stdin")                                     \
    X(105, TOKEN_MISMATCH, "Token doesn't match file-list/file-pair-list")                         \
    X(106, USAGE, "Usage error")                                                                   \
    X(107, REMOTE_HOST_MISMATCH, "Remote host is not who we expected")                             \
    X(108, VALIDATION_START, "Start validation failed")                                            \
    X(109, VALIDATION_STOP, "Stop validation failed")                                              \
    X(110, VALIDATION_THRESHOLD, "Threshold validation failed")                                    \
    X(111, NETWORK_DOWN, "Network down")                                                           \
    X(112, ADDR_NOT_AVAILABLE, "Address not available")                                            \
    X(113, RANGE, "Value out of expected range (ZV_ERANGE)")                                       \
    X(114, INVALID_ARGUMENT, "Invalid argument")                                                   \
    X(115, MULTI_SESSION_SERVER, "Server version of multi-session transfer is not supported")      \
    X(116, MULTI_SESSION_CLIENT, "Client version of multi-session transfer is not supported")      \
    X(117, UNSUPPORTED_CHARS, "Path contains unsupported characters")                              \
    X(118, MIXED_SOURCE_SCHEMES, "All source paths must start with the same URI schema")           \
    X(119, PAIR_DST_URI, "file-pair-list destination cannot be a URI")                             \
    X(120, MGMT_URI, "URIs not supported in source or destination management parameters")          \
    X(121, MIXED_ARCHIVE_SCHEMES, "Source and archive paths must start with the same URI schema")  \
    X(122, STDIO_ON_SERVER, "Stdio/stdio-tar schema not supported on server")                      \
    X(123, DST_URI_WITH_DOCROOT, "Destination cannot be URI if docroot defined")                   \
    X(124, TOKEN_URI_NO_DOCROOT, "Token only supported for URIs using docroot")                    \
    X(125, CHUNK_SIZE, "Invalid chunk size")                                                       \
    X(126, SESSION_OPEN, "VREL session open error")                                                \
    X(127, SESSION_ACCEPT, "VREL session accept error")                                            \
    X(128, SESSION_TRANSFER, "VREL session transfer error")
// clang-format on

/*
 * The cause a file's text (and a session's verdict) names after "Disk read failed: " when its
 * source was not the file the sender started with (grown, shrunk, rewritten in place), followed
 * by what moved in parentheses ("size 3145728 -> 3145727").
 */
#define VREL_SOURCE_CHANGED_TEXT "the source changed while it was sent"

/* Symbolic names of the engine codes: VREL_E_NONE (0) ... VREL_E_SESSION_TRANSFER (128). */
#define VREL_ERROR_ENUM_ROW(code, name, msg) VREL_E_##name = code,
#define VREL_ERROR_ENUM_GAP(code)
typedef enum vrel_errcode {
    VREL_ERROR_CODES(VREL_ERROR_ENUM_ROW, VREL_ERROR_ENUM_GAP)
} vrel_errcode_t;
#undef VREL_ERROR_ENUM_ROW
#undef VREL_ERROR_ENUM_GAP

/*
 * Error codes of the data-session layer (negative, so they never meet an
 * errno or a program code). VREL_ERR_ILLEGAL_PATH_CHARS and
 * VREL_ERR_SESS_TRANSFER have no engine code of their own: they translate
 * to a wrapped code 67.
 */
typedef enum vrel_ds_errcode {
    VREL_ERR_NOMEM = -2001,
    VREL_ERR_SYS_NORESOURCE = -2002,
    VREL_ERR_FILENAME_TOO_BIG = -2003,
    VREL_ERR_DIR_OPEN_FAILED = -2004,
    VREL_ERR_FILE_OPEN_FAILED = -2005,
    VREL_ERR_FILE_STAT_FAILED = -2006,
    VREL_ERR_FILE_EACCES = -2007,
    VREL_ERR_FILE_EEXIST = -2008,
    VREL_ERR_FILE_OTHER = -2009,
    VREL_ERR_FILE_NOT_REGULAR = -2010,
    VREL_ERR_INVALID_OBJECT_TYPE = -2011,
    VREL_ERR_READLINK_FAILED = -2012,
    VREL_ERR_FILE_LSTAT_FAILED = -2013,
    VREL_ERR_FILE_SYMLINK_NOT = -2014,
    VREL_ERR_FILE_CREATE_SYMLINK_FAILED = -2015,
    VREL_ERR_FILEPASS = -2016,
    VREL_ERR_NOTDIR = -2017,
    VREL_ERR_ILLEGAL_PATH_CHARS = -2018,
    VREL_ERR_SESS_TIMEOUT = -2019,
    VREL_ERR_SESS_STATS = -2020,
    VREL_ERR_SESS_TRANSFER = -2021
} vrel_ds_errcode_t;

/* A session's error record. Written only through vrel_error and vrel_error_noclobber. */
typedef struct vrel_error {
    int32_t code;                          /* engine code; 0 = no error */
    char message[VREL_ERROR_MESSAGE_SIZE]; /* terminated text; empty when no error */
} vrel_error_t;

/* The message of each code 0..128, indexed by code (gaps read "Undefined"). */
extern const char *const vrel_errstr_a[VREL_ERRCODE_MAX + 1];

/*
 * The message of |code| as a constant string: the table row for 0..128;
 * for another value whose low 16 bits are 67, the system's description of
 * the errno in its high 16 bits ("Undefined" when the system has none);
 * "Undefined" for anything else (a negative value is never a table index).
 */
ZV_EXPORT const char *vrel_errno2str(int code);

/*
 * The engine code whose message is |text| exactly (one of the table's
 * messages, as a record written without a format holds it: "No space left on
 * disk" gives 52), for a peer that names its failure by its text alone; 0
 * for any other text (one with more after the message, several joined, a
 * text of the caller's own, "Undefined", "No error", NULL).
 */
int32_t vrel_error_code_of_message(const char *text);

/*
 * 1 when |code| is an error this engine reports: 1 to 128, or 67 with a
 * system errno in its high 16 bits (a positive value); else 0. A peer's
 * report of any other value stands for nothing here: it is taken as a peer
 * abort (VREL_E_PEER_ABORTED), never recorded as it is.
 */
/* The engine code of a failed write (or close) of file data with system error |err|: a full disk
   or quota and a file too large say so, anything else is a disk write error. */
static inline int vrel_write_errcode(int err) {
    switch (err) {
    case ENOSPC:
    case EDQUOT:
        return VREL_E_NO_SPACE;
    case EFBIG:
        return VREL_E_FILE_TOO_BIG;
    default:
        return VREL_E_DISK_WRITE;
    }
}

static inline int vrel_error_code_known(int32_t code) {
    return (code > 0 && code <= VREL_ERRCODE_MAX) || (code > 0 && (code & 0xFFFF) == 67);
}

/*
 * The engine code of a system-side value |value|: 0 for 0; the code of the
 * first pair of the translation table whose system side is |value|; else
 * 67 with |value| in the high 16 bits, after the ERR line "Unrecognized OS
 * error code %d => vrel error %d".
 */
int syserrno2vrelerr(int value);

/* The same operation as syserrno2vrelerr under its second name. */
ZV_EXPORT int vrel_errno(int value);

/*
 * The system-side value of the engine code |code|: 0 for 0; the system
 * side of the first pair whose engine code is |code| (51 gives EACCES, 28
 * gives VREL_ERR_FILE_OTHER); else |code| shifted left 16 bits, after the
 * ERR line "Unrecognized VREL error code %d => system error %d".
 */
int vrelerrno2syserr(int code);

/* 1 for code 11 (the client could not reach the server over UDP), else 0. */
ZV_EXPORT int vrel_error_may_fallback(int code);

/*
 * Records an error in |err|: the engine code |code| and the text of the
 * printf-style |fmt| and its arguments (|fmt| NULL: the code's message).
 *  - Code 0 clears the record (code 0, empty message) and returns 0.
 *  - When the message already contains the format text itself (before its
 *    arguments are put in), nothing changes and -1 is returned; so an
 *    empty format never changes a record, and the same plain message
 *    reported twice is recorded once.
 *  - When the record already holds a code and a message, the new text is
 *    appended after ", " if the message's length plus the format's length
 *    is below 126; otherwise the new text is dropped. Without a code or
 *    message the new text replaces the message.
 *  - The code becomes |code| whether or not its text fitted.
 * The text is expanded into at most 143 characters and cut to what fits in
 * the 128-byte field, never inside a UTF-8 character; the message always
 * ends with its terminator within the field. The whole message is logged
 * at ERR, followed by "..." when the text was cut or dropped.
 * Returns 0 when the record was written; -1 when nothing changed (also for
 * a NULL |err|).
 */
ZV_EXPORT int vrel_error(vrel_error_t *err, int code, const char *fmt, ...) ZV_PRINTF(3, 4);

/*
 * As vrel_error, except that it does nothing and returns -1 when |err|
 * already holds a non-zero code: the first cause recorded stays.
 */
ZV_EXPORT int vrel_error_noclobber(vrel_error_t *err, int code, const char *fmt, ...)
    ZV_PRINTF(3, 4);

/*
 * The code |err| holds, read atomically: for a thread that watches a record
 * another thread may write at the same time (the data threads watch their
 * session's). 0 for a NULL |err|. The message is read under no lock and is
 * not offered here.
 */
ZV_EXPORT int32_t vrel_error_code(const vrel_error_t *err);

/*
 * Copies |err| into |out| under the lock its writers take: the code and the
 * message as one state, for a thread that reports a record other threads
 * may write at the same time (the flat API's session-state records). |out|
 * is cleared for a NULL |err|; a NULL |out| is ignored.
 */
ZV_EXPORT void vrel_error_snapshot(const vrel_error_t *err, vrel_error_t *out);

ZV_END_DECLS

#endif /* VREL_ERROR_H */
