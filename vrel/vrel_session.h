/*
 * vrel_session.h - a session's lifecycle.
 *
 * One transfer session between a client and a server is one
 * vrel_session_t (vrel_session_types.h holds the record). The record is
 * created zeroed and given its defaults (vrel_session_create, or
 * vrel_session_default_init on a larger record that begins with a
 * vrel_session_t), prepared for one transfer from its definition
 * (vrel_session_init on a client; accept on a server), driven through open
 * or accept, the data phase (vrel_session_run, _stop, _join) and close,
 * and finally its owned parts are freed (vrel_session_fini); its owner
 * then frees the record itself.
 *
 * The lifecycle stands above the modules a session is made of (events,
 * rates, the data threads, the remote-delete context): they include the
 * record's header, never this one.
 */
#ifndef VREL_SESSION_H
#define VREL_SESSION_H

#include <stdint.h>

#include "vrel_pdu_types.h"
#include "vrel_session_types.h"
#include "zv_defs.h"
#include "zv_sockaddr.h"

ZV_BEGIN_DECLS

typedef struct zv_binary_tree zv_binary_tree_t; /* zvcontainers.h */

/* ---- Lifecycle ---- */

/*
 * A zeroed record from the engine's allocator with its defaults
 * (vrel_session_default_init with |ipv6|). NULL with "failed to allocate
 * memory for session." when memory is short, or when the defaults cannot be
 * set (the record is then freed).
 */
ZV_EXPORT vrel_session_t *vrel_session_create(int ipv6);

/*
 * Sets the defaults of a zeroed record (the session part of a larger record
 * too): open marker and state 0, policy and policy cap 255, target,
 * minimum and both caps unset, cipher code 0xA128, the IPv6 flag, the
 * pre/post script path, module versions 0x20002/0x20000/0x20000/0x20009,
 * batch period -1, the block-number codec, the manifest's file handle,
 * timer levels 3, both UDP descriptors -1, no control feed, the checksum
 * mode from file_checksum, the peer's checksum mode unknown (0xFF), close
 * time-out 120; then the event queue and thread with the default handler,
 * the thread mutex and condition, the rate lock and the add-path queue
 * (items freed with vrel_mem_free). Returns |session|;
 * NULL after "Internal error: failed to initialize event handler",
 * "Internal error: cannot create mtmux_mutex" or "Internal error: cannot
 * create mtmux_cond" (what was made is released again; the record itself
 * stays the caller's).
 */
ZV_EXPORT vrel_session_t *vrel_session_default_init(vrel_session_t *session, int ipv6);

/*
 * Prepares |session| for one transfer of |def| (which it takes over) under
 * the UUID text |uuid|: identity, roles, event 0 for a data session, the
 * engine's recorded error, rates, pipeline depth and retransmission limit,
 * the cipher code, patterns from file_exclude, ports, unset values from the
 * user options, the Lua action script, trunk settings, the UDP socket, keys
 * and key schedules, node and cluster ids, the remote-delete context.
 * Returns |session| (NULL only for a NULL |session|); every failure is left
 * in the error record, which the caller must read:
 *   the engine's code (a configuration that failed verification), 83 for an
 *   unknown cipher, the socket layer's code ("Error creating UDP socket:
 *   %s"), 29 when no key can be made ("Session keys could not be made") or
 *   the remote-delete context cannot be set up.
 */
ZV_EXPORT vrel_session_t *vrel_session_init(vrel_session_t *session, vrel_session_def_t *def,
                                            const char *uuid);

/*
 * Fills this end's identity texts of |session|: the local OS and version
 * texts (at most 40 characters each) and, when the server option set can be
 * had, the node and cluster ids. A server's accept calls it; session set-up
 * does the same on a client. NULL is ignored.
 */
ZV_EXPORT void vrel_session_set_local_ident(vrel_session_t *session);

/*
 * Sets the role names and the own and peer side-result pointers from the
 * definition's direction: 1 makes this end "sender" (own = sender result,
 * peer = receiver result), any other direction the reverse. NULL ignored.
 */
ZV_EXPORT void vrel_session_role_init(vrel_session_t *session);

/* "server" or "client" by the server flag; NULL for NULL. */
ZV_EXPORT const char *vrel_session_role_str(const vrel_session_t *session);
/* The opposite of vrel_session_role_str; NULL for NULL. */
ZV_EXPORT const char *vrel_session_peer_role_str(const vrel_session_t *session);

/*
 * Runs the data thread of the definition's direction: 1 the transmitter, 2
 * the receiver. With |spawn| non-zero it starts the thread and returns the
 * starter's result (0, or 3 when the thread cannot start); with |spawn| 0
 * it runs the loop on the caller's thread and returns 0. Other directions
 * (3 bandwidth measurement only) do nothing and return 0.
 */
ZV_EXPORT int vrel_session_run(vrel_session_t *session, int spawn);

/*
 * Stops the data thread of the direction (sets its shutdown flag and joins
 * it) and returns the stopper's result: 0, -1 when the join fails; 0 for
 * other directions.
 */
ZV_EXPORT int vrel_session_stop(vrel_session_t *session);

/* Joins the data thread of the direction without asking it to stop; as vrel_session_stop. */
ZV_EXPORT int vrel_session_join(vrel_session_t *session);

/* The running flag of the direction's data thread; 0 for other directions or NULL. */
ZV_EXPORT int vrel_session_is_running(vrel_session_t *session);

/*
 * Logs "VREL session cancelled (%s)" for |reason| 5, else "VREL session
 * shutdown (%s)" (|text|, or "-"); a cancel (|reason| 5) also reaches the
 * close exchange (vrel_session_cancel_close). Then, with a session that has
 * a definition, asks the data-session layer's work loop of the direction to
 * abort with |reason| through the abort hook (vrel_session_set_abort_hook);
 * returns that hook's result, 0 without one.
 */
ZV_EXPORT int vrel_session_shutdown(vrel_session_t *session, int reason, const char *text);

/*
 * Tells the close exchange of |session| that the application cancelled it:
 * the wait for the peer's CloseSession (vrel_sess_close_msg_recv) ends
 * within about a second instead of its bound. Only a flag is set, so it may
 * come from any thread while the record exists, also during the close.
 * NULL is ignored.
 */
void vrel_session_cancel_close(vrel_session_t *session);

/*
 * The data-session layer's abort of its work loops: |direction| 1 the
 * sender's loop, 2 the receiver's.
 */
typedef int (*vrel_session_abort_hook_t)(vrel_session_t *session, int direction, int reason);

/* Installs the abort hook (process-wide; the data-session layer sets it once). */
ZV_EXPORT void vrel_session_set_abort_hook(vrel_session_abort_hook_t hook);

/*
 * Frees what the record owns: the definition (the pointer cleared), the
 * token splitter and dechunker, the head token, the security contexts (keys
 * wiped), the subchunk token, the UUID text, the peer texts, the
 * pre/post path, the remote-delete context, the authentication record,
 * the datagram send buffer and replay record, and the file-id tree. The event queue, add-path
 * queue, mutex and condition are released by close; vrel_session_release does that for a record
 * that never opened. Does not free the record.
 */
ZV_EXPORT void vrel_session_fini(vrel_session_t *session);

/*
 * Releases what vrel_session_default_init made (event queue and thread,
 * thread mutex and condition, rate lock, add-path queue) for a record that is not
 * closed by the close exchange. Safe on a record whose defaults failed
 * half-way; each part is released once.
 */
ZV_EXPORT void vrel_session_release(vrel_session_t *session);

/*
 * Routes a control PDU that arrives during the data phase: type 6 goes to
 * the remote-delete dispatcher with the session's delete context and its
 * result is returned; any other type logs "vrel_session_dispatch:
 * Unexpected message type %d subtype %d" and returns 0.
 */
ZV_EXPORT int vrel_session_dispatch(vrel_session_t *session, const vrel_pdu_hdr_t *hdr, void *arg);

/*
 * Copies the statistics block into |dst|, each figure read atomically: any
 * thread may call it while the session's threads count (two figures of one
 * copy may be of moments a little apart). Returns 0; EINVAL for NULL.
 */
ZV_EXPORT int vrel_session_get_stats(const vrel_session_t *session, vrel_session_stats_t *dst);

/* The block size (bytes); 0 for NULL. */
ZV_EXPORT uint32_t vrel_session_get_blocksize(const vrel_session_t *session);

/*
 * The sources of |session|'s transfer: the data session's working list when
 * it has one, else the definition's current path chunk. |count| (may be
 * NULL) gets their number, 0 when there are none. Returns the
 * NULL-terminated array (owned by the session or its definition) or NULL.
 */
ZV_EXPORT char **vrel_session_sources(const vrel_session_t *session, uint32_t *count);

/*
 * Re-makes the engine's user option set for |session| with its filter
 * values ("cookie" from the definition, "peer_ip" from the session's peer
 * address); a receiving session may have the file cache turned off
 * (vrel_conf_session_reload); a client then re-reads its trunk settings
 * into the definition. Returns 0, or the failure's code (the previous set
 * stays current).
 */
ZV_EXPORT int vrel_session_reload_conf(vrel_session_t *session);

/*
 * Builds the filter tree of |session| into |*tree| (vrel_conf_session_filters
 * with the definition's cookie and the session's peer address). Returns 0
 * or the tree's error (|*tree| NULL).
 */
ZV_EXPORT int vrel_session_conf_filters(zv_binary_tree_t **tree, const vrel_session_t *session);

ZV_END_DECLS

#endif /* VREL_SESSION_H */
