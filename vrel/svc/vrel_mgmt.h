/*
 * vrel_mgmt.h - the engine's end of the management protocol: its writer of
 * management text, its parser of the commands management programs send,
 * what a session does with each command, the authorization query, and the
 * mapping of engine and system errors to management error codes.
 *
 * The engine writes and reads through the process-wide context
 * |mgmt_context| (zvmgmt.h), which the embedding program connects; while it
 * has no channel, or has failed, the engine produces no management text
 * (vrel_mgmt_active).
 *
 * Commands a session acts on (process_read_msg):
 *  START      add a path to a persistent client session (Source,
 *             Destination, FileBytes "first:last");
 *  STOP       stop one path of a persistent client session (Source);
 *  DONE       end a persistent client session (Operation "Shutdown" or
 *             empty: at once; "Linger": after the paths it has);
 *  CANCEL     cancel any session;
 *  RATE       change the rates (Rate, MinRate in Kbps, at most 2^64 / 1000 so
 *             that bits per second fit 64 bits; Adaptive, Priority);
 *  VLINK      reconfigure the session's local virtual link (VlinkID,
 *             VlinkOn, VlinkCapIn or VlinkCapOut);
 *  QUERYRSP   the answer to the authorization query (Query AUTHORIZATION,
 *             QueryResponse "Allowed"/"Yes" or "Denied"/"No").
 *
 * Paths of START. When the engine has a plain docroot and the session has
 * no storage instance, a source is placed under the docroot (and the
 * definition's source prefix), and so is the destination of a receiving
 * session, whose files it names on this machine; a result outside the
 * docroot is refused. A destination of a sending session names a place on
 * the peer, which keeps it inside its own docroot; it is only made
 * canonical. A source or destination that is a URI sets session error 120.
 *
 * Authorization. The query goes to one channel only: the first open
 * required channel, else the first open channel. Its answer counts only
 * when it arrives on that channel (same index and socket) while the session
 * waits for it (state 32, no error), and, when it names a SessionId, only
 * for this session; any other answer is logged and ignored.
 *
 * Threads and locks: every use of |mgmt_context| from this layer takes the
 * management lock (a leaf: no hook, work loop or session lock is taken
 * while it is held), so event threads of sessions that run at the same
 * time never use the context together. The parse record and the pending
 * authorization query belong to the calling thread (the session's event
 * thread).
 */
#ifndef VREL_MGMT_H
#define VREL_MGMT_H

#include <stdint.h>

#include "mgmtmess.h"
#include "vrel_session_types.h"
#include "zv_defs.h"
#include "zvmgmt.h"

ZV_BEGIN_DECLS

/* Size of the buffer a management message is built or read in (bytes). */
#define VREL_MGMT_BUFFER_SIZE ZV_MGMT_MSG_MAX

/* ---- Error mapping --------------------------------------------------------- */

/*
 * The management error code (zv_mgmt_err_t, 0 to 57) of the engine error
 * code |engine_code|; a code of the engine's table that the management codes
 * have no row for (38, 85, 91, 92, 96, 105, 113, 115, 116, 126 to 128) gives
 * 1 (ZV_MGMT_ERR_VREL, whose text is the engine's); any other code logs
 * "Unrecognized vrel error %d - generate management ERR_UNDEFINED" and
 * gives 57.
 */
int mgmt_vrelerr2mgmterr(int engine_code);

/*
 * The text that goes with the management code of |engine_code|: the code's
 * own text (zv_mgmt_err2str), or, for code 1 (ZV_MGMT_ERR_VREL: an engine
 * error the management codes have no row for, such as 38 "File checksum
 * mismatch"), the engine's text of |engine_code| (vrel_errno2str). Never
 * NULL.
 */
const char *mgmt_vrelerr2mgmtstr(int engine_code);

/*
 * The management error code of the system error number |errno_value|
 * (EPERM, EACCES 5; ENOENT 4; ENOTDIR 6; EISDIR 7; ENFILE 22; EMFILE 23;
 * EFBIG 24; ENOSPC 25; EROFS 26); any other number, 0 included, logs
 * "Unrecognized errno %d - generate management ERR_UNDEFINED" and gives 57.
 */
int mgmt_errno2mgmterr(int errno_value);

/* ---- Writer ------------------------------------------------------------------ */

/*
 * Writes |msg| as management text into |buf| (|size| bytes, terminated):
 * "VRELMGR 2", the Type line with the command's name, then every non-empty
 * slot 0 to 143 in index order, each value with its ill-formed UTF-8
 * replaced and every CR and LF written as '?', and the closing empty line.
 * Returns the text length; -1 for a command outside 0 to 19 ("Invalid
 * command %d"), NULL arguments, or a text that does not fit.
 */
int mgmt_format_msg(const zv_mgmt_msg_t *msg, char *buf, int size);

/* ---- Parser and commands ------------------------------------------------------ */

/* A replacement of the command processing: (session, parsed record) -> result. */
typedef int (*mgmt_read_msg_hook_t)(vrel_session_t *session, const zv_mgmt_msg_t *msg);

/* Installs |hook| (NULL: the engine's own processing). Process-wide; set before sessions run. */
void mgmt_set_read_msg_hook(mgmt_read_msg_hook_t hook);

/*
 * Parses the one message from |start| to |end| inclusive (|end| at the LF
 * that ends its empty line) and processes it for |session| as a message of
 * unknown origin (an authorization answer is then ignored).
 * Returns 0 when processed (also for a text of white space only); 1 for a
 * command error (a header other than "VRELMGR 2", an unknown field name, no
 * Type line, an unknown command); 2 for an argument error (a line without
 * ": ", without its LF, with a NUL byte, or a value of 4096 characters or
 * more); or the hook's result when a hook is installed.
 */
int mgmt_parse_msg(vrel_session_t *session, const char *start, const char *end);

/* As mgmt_parse_msg for a message read from channel |channel| (-1: unknown). */
int mgmt_parse_msg_from(vrel_session_t *session, const char *start, const char *end, int channel);

/* Acts on one parsed command for |session|, origin unknown. Returns 0. */
int process_read_msg(vrel_session_t *session, const zv_mgmt_msg_t *msg);

/*
 * As process_read_msg for a command read from channel |channel| (-1:
 * unknown). Refusals are logged; they set session errors only for a URI in
 * START (120), no memory for a path argument (29) and a denied
 * authorization (73). Returns 0.
 */
int process_read_msg_from(vrel_session_t *session, const zv_mgmt_msg_t *msg, int channel);

/* ---- The engine's use of mgmt_context (all under the management lock) ------- */

/* 1 when |mgmt_context| has a channel and no error (zv_mgmt_is_active). */
int vrel_mgmt_active(void);

/* The number of channels of |mgmt_context| (open or closed). */
int vrel_mgmt_channel_count(void);

/*
 * Writes |len| bytes of |text| to the channels (|filtered|: only to filtered
 * channels, see zv_mgmt_write_filter). When the write fails or leaves the
 * context's error set, records engine error 74 on |session| with the
 * context's error text. Returns 0 or -1.
 */
int vrel_mgmt_write(vrel_session_t *session, const char *text, int len, int filtered);

/*
 * Pushes the backlog out, at most ZV_MGMT_STOP_FLUSH_MS; a backlog left
 * over is logged, a failed channel records error 74 on |session|. Returns
 * the flush's result.
 */
int vrel_mgmt_flush(vrel_session_t *session);

/*
 * Reads the complete messages the channels hold into |out| (|capacity|
 * bytes), with the channel of each span. A failure records error 74 on
 * |session| ("closing management socket." at debug level 1). Returns the
 * bytes read or -1.
 */
int vrel_mgmt_read(vrel_session_t *session, char *out, int capacity,
                   zv_mgmt_span_t spans[ZV_MGMT_MAX_CHANNELS], int *span_count);

/*
 * Sends the authorization query of |session| ("VRELMGR 2", "Type: QUERY",
 * "Query: AUTHORIZATION", "SessionId: " the first 36 characters of its
 * UUID, "UserStr: " the definition's user string when it has one, written
 * as every value is) to one channel (see the top) and sets the state word
 * to 32. Without an open channel, or when the write fails, records error
 * 74 instead. Returns 0 or -1.
 */
int vrel_mgmt_send_auth_query(vrel_session_t *session);

/*
 * The channel that the pending authorization query of |session| went to,
 * or -1 (none pending on this thread).
 */
int vrel_mgmt_auth_channel(const vrel_session_t *session);

ZV_END_DECLS

#endif /* VREL_MGMT_H */
