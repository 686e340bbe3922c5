/*
 * vrel_accept.h - the server's side of the control handshake and its
 * admission control.
 *
 * The data-session layer makes the session record with its defaults and an
 * empty definition and hands over the control feed; vrel_session_accept
 * reads the client's OpenSession request into the definition, settles the
 * session's user (the account the server serves: the engine's user, else
 * the effective user's; a login user naming another account is refused
 * with error 73, one naming it (by any of its names, or its uid in
 * decimal) or none gives way to the account's own name, and the session's
 * user id is the account's), applies the server's
 * configuration (symbolic-link permissions, rate defaults and
 * caps, time preservation, manifest, overwrite, the UDP socket), runs
 * admission, asks the management channel for an authorization when one is
 * configured, and always answers with the OpenSession response once the
 * request was read: a refusal records its code and text, which travel to
 * the client as the server's side result. Then it sets up UDP and
 * negotiates like the client (vrel_negotiate.h).
 *
 * Admission (vrel_session_accept_cac_flow): the authorization value of the
 * session's direction ("allow", "token", anything else refuses), transfer
 * tokens (vrel_token.h), the transit cipher (a weaker request is raised to
 * the configured cipher for a client that sent its data key, a stronger
 * one refused), content protection and its pass-phrase strength, and the
 * administrative policy, rate and aggressiveness caps. Every refusal
 * records engine error 73 with its text.
 *
 * Management authorization: the session's state word goes 16 (pending),
 * 32 (query sent) and 48 (granted) by the event handler's hand; accept
 * checks every 100 ms, 300 times at most (error 75 "Management
 * authorization timeout" then). A reply that is neither a grant nor a
 * denial refuses the session (error 73), never passes for a grant.
 *
 * Transit keys: a server that substitutes a longer cipher extends the
 * client's data key with fresh random bytes to the cipher's length (sent
 * back in the response) and zero-extends the header key, so both ends
 * rebuild equal key schedules (vrel_open.h).
 *
 * Runs on the thread that serves the connection; while it waits for the
 * authorization the event thread writes the state word and the error
 * record, and accept reads them only after the event queue has gone idle.
 */
#ifndef VREL_ACCEPT_H
#define VREL_ACCEPT_H

#include "vrel_open.h"
#include "vrel_session_types.h"
#include "zv_defs.h"
#include "zv_feed.h"

ZV_BEGIN_DECLS

/* Checks of the management authorization and the pause between them (ms). */
#define VREL_AUTH_CHECKS 300
#define VREL_AUTH_CHECK_MS 100

/*
 * The server's handshake for |session| on |feed|. |hook| (may be NULL) is
 * called once, when the peer's versions are accepted and no error is
 * recorded; a hook that fails (not 0) leaves its own code in the record,
 * or else error 27 "Session initiation failed", and the session is refused.
 * Returns -1 when no response was sent: the request could not be read
 * ("Failed to read Open Session Request header, %s (errno=%d, size %zu)",
 * "Failed to read Open Session Request, %s (errno=%d, size %zu)"), was
 * malformed (error 2; "Invalid open session PDU type 0x%x - possible
 * malicious attack", "Invalid open session PDU len %d - possible malicious
 * attack", "Failed to parse Open Session Request"), or the source list or
 * the configuration could not be prepared. A request read whole whose
 * content the parser refuses (a malformed UUID, a destination that cannot
 * be stripped, error 116 for a multi-session transfer without threshold)
 * is answered with its code in the response, and the result is 0; its
 * user is settled as above first, so its records name the served account.
 * Otherwise the result of
 * _vrel_session_negotiate when all went well, or 0 when the response
 * carried an error or a later step failed (the error record holds it).
 */
ZV_EXPORT int vrel_session_accept(vrel_session_t *session, zv_feed_t *feed,
                                  vrel_session_hook_t hook);

/*
 * Admission control of |session| with the user options of its direction.
 * Returns 0 when admitted (requested rates, policy and aggressiveness may
 * have been lowered to the caps: the capped flag is set); -1 when refused
 * (error 73 with the reason recorded; for a session that neither sends nor
 * receives nothing is recorded).
 */
ZV_EXPORT int vrel_session_accept_cac_flow(vrel_session_t *session);

/*
 * The source and destination check of a data session: a destination must
 * be named ("No destination received") and, unless the session is
 * persistent or only measures bandwidth, at least one source ("No source
 * received"). Returns 0; -1 with error 2 recorded.
 */
#ifdef __cplusplus
ZV_END_DECLS
namespace vrel_detail {
int _validate_session_parameters(vrel_session_t *session);
} // namespace vrel_detail
ZV_BEGIN_DECLS
#endif

ZV_END_DECLS

#endif /* VREL_ACCEPT_H */
