/*
 * vrel_sesslog.h - the session log lines: the summary and parameters lines
 * written when a session starts and ends, and the statistics line of the
 * sender or the receiver written at its end.
 *
 * Administrators and log readers parse these lines, so their wording and
 * the order of their fields are fixed:
 *
 *   VREL Session <label> uuid=.. op=send|recv status=started|success|
 *       timeout|failed[ errcode=.. errstr=".."[ [peer errcode=.. errstr=".."]]]
 *       source=.. (<count>) dest=.. source_prefix=.. local=ip:port
 *       peer=ip:port[ forwarded_for=ip] tcp_port=.. os=".." ver=..
 *       peeros=".." peerver=.. proto_sess=.. proto_udp=.. proto_bwmeas=.. proto_data=..
 *   VREL Session Params uuid=.. userid=.. user=".." targetrate=.. ...
 *   VREL Session Statistics [Sender] id=.. delay=..ms ...
 *   VREL Session Statistics [Receiver] id=.. delay=..ms ...
 *
 * A text a peer may name (a source or destination path, the source prefix
 * and base, the peer's version, the manifest folder and suffix, the
 * partial-file suffix, the pre/post command) stands bare after its key as
 * zv_log_bare writes it: a blank, quote, backslash or control character in
 * it is escaped ("\x20", "\"", ...), so that it never makes a field of its
 * own; a text without them reads as it stands, a missing one as "-". The
 * quoted fields (user, cookie, os, peeros) escape their quotes,
 * backslashes and control characters (zv_log_quoted). The source field
 * holds the transfer's source paths separated by blanks, each escaped so.
 *
 * The peer shown is the session's peer address, the one the server saw; a
 * forwarded-for address the client announced is only its claim, written
 * beside it (forwarded_for, absent when none was announced). The user is
 * the session's checked user (on a server, the account it serves).
 *
 * The lines are written by the thread that owns the session (or the event
 * thread handling its start and stop events); they only read the record.
 */
#ifndef VREL_SESSLOG_H
#define VREL_SESSLOG_H

#include <stddef.h>
#include <stdint.h>

#include "vrel_session_types.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Most characters of the source text in the summary line. */
#define VREL_SESSLOG_SOURCE_MAX 500

/*
 * Writes into |buf| (|size| bytes, always terminated) the source field's
 * text of the |count| paths at |paths|: each path as zv_log_bare writes it
 * (NULL as ""), separated by one blank, at most VREL_SESSLOG_SOURCE_MAX
 * characters (and |size| - 1); a path that does not fit is cut before a
 * whole escape and none follows it. Returns |buf| (NULL for a NULL |buf|,
 * |buf| unchanged for a |size| of 0).
 */
ZV_EXPORT char *vrel_session_log_sources(char *const *paths, uint32_t count, char *buf,
                                         size_t size);

/*
 * Writes the summary line and the parameters line of |session| (nothing for
 * NULL). |label| is "Start" or "Stop" (NULL: "-"); |source| the source
 * field's text as vrel_session_log_sources makes it, written as it stands
 * (NULL: "-"; cut to 500 characters); |destination| the destination the
 * caller shows for the transfer, escaped here (NULL: "-").
 */
ZV_EXPORT void vrel_session_log(const vrel_session_t *session, const char *label,
                                const char *source, const char *destination);

/*
 * Writes the statistics line of the sender (direction 1) or the receiver
 * (any other direction) from the session's statistics block and the two
 * side results; nothing for NULL. Preceded by the debug line
 * "data_xfer_dur %llu" when blocks moved and debug output is on.
 */
ZV_EXPORT void vrel_session_stat(const vrel_session_t *session);

ZV_END_DECLS

#endif /* VREL_SESSLOG_H */
