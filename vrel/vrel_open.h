/*
 * vrel_open.h - the client's side of the control handshake.
 *
 * On a connected control feed (a TCP connection, or the exec channel of an
 * SSH session, zv_ssh.h) vrel_session_open sends the OpenSession request,
 * reads and checks the server's response, settles rates, versions,
 * features, the transit keys and the control HMAC, then sets up the UDP
 * path and negotiates the data phase (vrel_negotiate.h). The data-session
 * layer calls it and then configures storage I/O.
 *
 * The outcome is the session's error record: every failure records its
 * engine code (the first cause wins), and a server that refused the
 * session answers anyway, so its code and text reach the client as the
 * server's side result:
 *   1  a feature the peer lacks, or transit keys that differ from the
 *      server's (the session is refused before any datagram)
 *   2  a malformed response ("- possible malicious attack")
 *   5  module versions or attribute modes
 *   19 (or the server's own code, when vrel_error_code_known) the server
 *      refused or failed
 *   26, 95 the receiver's rate machinery; 27 control I/O or parsing;
 *   81 virtual links; 106 checksums with a multi-session transfer.
 *
 * Transit keys. The client makes every key; a server that substitutes its
 * configured cipher answers with its data key of that cipher's length
 * (TLV 36) and names the cipher (TLV 10). The client takes the longer key,
 * sets the cipher code from the agreed cipher and rebuilds both key
 * schedules from the agreed cipher and key before any datagram; the header
 * key keeps its bytes and is zero-extended to the longer length on both
 * ends. When the agreed cipher's key length is not the length of the key
 * both ends hold, or the server's key differs from the client's, open fails
 * with engine error 1 instead of running with unequal keys.
 *
 * An unset overwrite policy (0) becomes DIFFER before the request is built,
 * as a server makes it on accept: a download's receiver compares too.
 *
 * Runs on the caller's thread; the event thread receives events 1 and 7.
 */
#ifndef VREL_OPEN_H
#define VREL_OPEN_H

#include "vrel_session_types.h"
#include "zv_defs.h"
#include "zv_feed.h"

ZV_BEGIN_DECLS

/*
 * A handshake's hook: called once with the session at the point the
 * handshake names. A hook that fails records its error in the session; on
 * the client a non-zero result, or an error left in the record, ends the
 * open there (vrel_session_open); the server's handshake reads only the
 * record, and answers the peer with what it holds (vrel_accept.h).
 */
typedef int (*vrel_session_hook_t)(vrel_session_t *session);

/*
 * The client's handshake on |feed| for |session| (made by
 * vrel_session_init). |hook| (may be NULL) is called once after the local
 * addresses are known and before the request is built: the client's own
 * checks of its session (authorisation, storage, sources, destination).
 * When the hook returns non-zero or leaves a code in the error record (or
 * the record held one already), the open stops there: no word goes to the
 * peer, which meets the end of the connection, and the session stays
 * unopened, so that vrel_session_close exchanges nothing with the peer and
 * reports the session's start and stop itself. That open returns the
 * recorded code (27 "Session initiation failed" when a failing hook
 * recorded none), its text left as recorded.
 * Otherwise returns the result of _vrel_session_negotiate, or -1; every
 * failure leaves a code in the error record (error 27 "Session initiation
 * failed" where no other code is named) and logs "Session initialization
 * failure: %s (%d)".
 */
ZV_EXPORT int vrel_session_open(vrel_session_t *session, zv_feed_t *feed, vrel_session_hook_t hook);

ZV_END_DECLS

#endif /* VREL_OPEN_H */
