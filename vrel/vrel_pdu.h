/*
 * vrel_pdu.h - control-channel PDUs: the framed messages on a session's
 * control connection (a TCP stream or an SSH exec channel, carried by the
 * session's control feed).
 *
 * Wire form of the header (big-endian): byte 0 the PDU type; byte 1 0, or
 * the missive subtype for type 6; bytes 2-3 the total length of the PDU,
 * header included. The body is a session TLV list (vrel_tlv.h) or, for the
 * end of UDP set-up, a fixed record:
 *
 *   type 2  OpenSession request (client) and response (server): the
 *           open-session list (vrel_opt_sess.h)
 *   type 3  CloseSession: the close list (vrel_opt_close.h)
 *   type 4  end of UDP set-up, exactly 32 bytes:
 *             0 u8 4 | 1 u8 unused | 2 be16 32 | 4 be32 path MTU (bytes,
 *             0 none) | 8 be32 base RTT (ms) | 12 be32 0 | 16 be64 0 |
 *             24 be32 0 | 28 be32 operation, always 1
 *   type 5  AddPath: a chunk of source paths (TLVs 66 and 115) and the
 *           token piece (TLV 162) when a chunked token is in use
 *   type 6  missive of the remote-delete protocol (vrel_delete.h)
 *
 * The builders lay a PDU out in a buffer of at least 65,535 bytes (the
 * session's control buffer) and give its length; a negative result means
 * nothing may be sent. The parsers check a received PDU before anything
 * else: at least a header, the header's type, a length field equal to the
 * bytes received and at most 65,531, then the body's list entry by entry;
 * a malformed PDU is refused with a log line and a negative result (the
 * caller fails the session).
 *
 * Peer address of a server. The UDP datagrams of a session go to the
 * control connection's real peer: the peer of the control socket
 * (getpeername) when the control feed is a TCP connection, else, under
 * SSH, the client address of SSH_CLIENT, SSH2_CLIENT, SSH_CONNECTION or
 * SSH2_CONNECTION (the first present that parses; not read when the
 * session was accepted with option bit 0x8). The client's own view of its
 * address (TLV 50 or 153, and a forwarded-for address, TLV 118) only gives
 * the UDP port: an address that differs from the real peer is logged and
 * not used, so a client cannot aim the server's datagrams at another host.
 * When no real peer can be known (neither a TCP socket nor an SSH
 * variable) the client's address stays, with "Unable to read SSH client
 * address. Possible SSHD incompatibility"; an SSH variable that is present
 * but holds no usable address refuses the request.
 *
 * Builders and parsers run on the thread that drives the control channel;
 * they use the session's control buffer, so two PDUs are never built at
 * once. The add-path queue they feed is a blocking queue shared with the
 * thread that drains it.
 */
#ifndef VREL_PDU_H
#define VREL_PDU_H

#include <stdint.h>

#include "vrel_pdu_types.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Most AddPath PDUs a server holds queued behind the one in use: a client of
   this system sends a chunk at most two ahead of their use. */
#define VREL_ADDPATH_QUEUE_MAX 16
/* Accept option: the peer address is not taken from the SSH environment. */
#define VREL_ACCEPT_NO_SSH_ENV 0x8u

struct vrel_session;
struct vrel_ds_src_stats;

/*
 * The data-session layer's process-wide statistics that the close exchange
 * carries: the layer installs both (once, before the first session).
 */
typedef struct vrel_pdu_ops {
    /* Copies the sender's part of the statistics into |out|. */
    void (*ds_stats_get)(struct vrel_ds_src_stats *out);
    /* Overwrites the sender's part with |in| (a receiver installs the sender's). */
    void (*ds_stats_set)(const struct vrel_ds_src_stats *in);
} vrel_pdu_ops_t;

/* Installs |ops| (copied; NULL removes them). */
ZV_EXPORT void vrel_pdu_set_ops(const vrel_pdu_ops_t *ops);

/*
 * Reads the header of the |len| bytes at |pdu| into |hdr|. Returns 0;
 * EINVAL when fewer than 4 bytes are given or an argument is NULL.
 */
ZV_EXPORT int vrel_pdu_hdr_get(const uint8_t *pdu, uint32_t len, vrel_pdu_hdr_t *hdr);

/* Writes a header of |type|, |subtype| and total length |len| at |pdu|. */
ZV_EXPORT void vrel_pdu_hdr_put(uint8_t *pdu, uint8_t type, uint8_t subtype, uint16_t len);

/* ---- Builders. |buf| holds at least 65,535 bytes. ---- */

/*
 * OpenSession request of |session| into |buf| (65,535 bytes cleared first):
 * the open-session list built with |with_sources| (1 for the request that
 * is sent, 0 for a build that only proves the definition can be encoded),
 * then the header. The length goes to |*len| and is returned; -1 (no
 * header written) when the list could not be built. At debug level 2
 * log_peers with "Build OpenSessionReq", or "Build fake OpenSessionReq"
 * while no peer address is known.
 */
int build_open_session_req_msg(struct vrel_session *session, uint8_t *buf, uint16_t *len,
                               int with_sources);

/* OpenSession response of a server; as the request with |with_sources| 1. */
int build_open_session_rsp_msg(struct vrel_session *session, uint8_t *buf, uint16_t *len);

/*
 * AddPath PDU with the next chunk of the source list (build_pathchunk,
 * vrel_session_def.h) and, when the session holds a token piece, TLV 162
 * with it. Returns build_pathchunk's result when it is 0 (no chunk left)
 * or negative, else the PDU's length (also in |*len|).
 */
int build_addpath_session_req_msg(struct vrel_session *session, uint8_t *buf, uint16_t *len);

/*
 * CloseSession PDU: fills this side's result (the sender's on direction 1,
 * else the receiver's) from the session's error record and live counters
 * (round-trip and retransmission time-outs, blocks, control datagrams,
 * retransmission requests; on the sender also the retransmitted blocks,
 * their share and the data-session statistics) and writes the close list.
 * The error text is the session's message, or the system's text of the
 * current errno when the message is empty, cut to 127 bytes at a character
 * boundary; without an error the text is cleared. Returns the length (also
 * in |*len|); -1 for NULL arguments.
 */
int build_close_session_msg(struct vrel_session *session, uint8_t *buf, uint16_t *len);

/*
 * The 32-byte end-of-UDP-set-up PDU with the session's concluded path MTU
 * and base RTT and operation 1; every byte is written. |*len| becomes 32.
 * Returns 32; -1 for NULL arguments. The prober (start_pmtu_brtt_probing)
 * writes the PDU with this builder.
 */
int build_udp_sessini_stop_msg(struct vrel_session *session, uint8_t *buf, uint32_t *len);

/* ---- Parsers: |pdu| holds the |len| bytes received. ---- */

/*
 * Server: applies the client's OpenSession request. The session's local
 * address becomes the client's view of this server (TLV 51/154); its peer
 * address the control connection's real peer with the UDP port the client
 * announced (see the top of this file); families and lengths follow the
 * session's IPv6 flag. The current path-chunk slot is marked holding paths.
 * The list is read as a request (vrel_sess_apply_list).
 * Returns 0; -1 for a malformed PDU ("Parse open session request: incorrect
 * length %hu"), an unusable list ("Error parsing open session request:
 * cannot continue"), or a real peer that cannot be determined safely (an
 * SSH variable without a usable address, an IPv6 control peer for an IPv4
 * session); VREL_SESS_LIST_REFUSED (vrel_opt_sess.h) when the request was
 * read whole but its content is refused, with the code in the session's
 * error record: the caller answers it in its response.
 */
int parse_open_session_req_msg(struct vrel_session *session, const uint8_t *pdu, uint32_t len);

/*
 * Client: applies the server's OpenSession response and checks it. Only
 * what a server may say is taken (vrel_sess_apply_list); a direction that
 * still differs afterwards fails with error 2 ("Server changed the
 * transfer direction"). A response that carries the server's refusal (its
 * result holds a code) is taken without the checks below, so that the
 * caller reports the server's code. Otherwise: the
 * requested cipher must be among the server's (TLV 174; "Error: Peer does
 * not understand the encryption cipher (%s).  cannot continue"); chunked
 * path lists need the server's option bit 0x800; delete-before,
 * delete-after and (downloads) remove-empty-source-dir requests must be
 * echoed. Logs a negotiated policy or aggressiveness that differs from the
 * request. This side's IP as the server sees it (TLV 51/154) becomes the
 * local IP; the UDP port of the server's own address (TLV 50/153) the peer
 * port. Returns 0; -1 for a malformed PDU ("Parse open session response:
 * incorrect length %hu"), an unusable list or a failed check.
 */
int parse_open_session_rsp_msg(struct vrel_session *session, const uint8_t *pdu, uint32_t len);

/*
 * Takes an AddPath PDU into the current path-chunk slot: only source
 * paths, the end-of-list mark and the token piece are taken; any other
 * entry is skipped with a log line (vrel_sess_apply_list), so an AddPath
 * never changes what the session was admitted with. When the slot is
 * still in use (state not 0) the PDU is queued on the session's add-path
 * queue ("Addpath session message called with non-empty buffer.
 * Queuing.") as one item: a 2-byte length in host order followed by the
 * PDU, from the engine's allocator. Sources that are URIs become local
 * paths (only the source entries of a pair list of mode 2). The slot then
 * holds its paths (state 2), or is empty again (state 0).
 * Returns 0 taken; 1 queued; -1 for a malformed PDU ("Parse addpath
 * session: incorrect length %hu"), an unusable list or a URI that cannot
 * be converted; -ENOMEM when the PDU cannot be queued ("Failed to allocate
 * tlv queue storage" or "Failed to queue tlv storage"; engine error 26
 * recorded); -1 when VREL_ADDPATH_QUEUE_MAX PDUs wait already ("AddPath
 * queue holds %u messages - possible malicious attack"; engine error 2
 * recorded): a refused PDU is never parsed into the slot in use.
 */
int parse_addpath_session_msg(struct vrel_session *session, const uint8_t *pdu, uint32_t len);

/*
 * Applies the peer's CloseSession PDU: its result goes under the peer's
 * side result; entries other than the close results are skipped with a
 * log line (vrel_sess_apply_list). A sender whose session holds no error records engine error
 * 19 ("Peer aborted session") when the receiver reports one; a receiver
 * does the same for the sender's report, computes the sender's
 * retransmission share and installs the sender's data-session statistics
 * (vrel_pdu_ops_t). Returns 0; -1 for a malformed PDU ("Parse close
 * session: incorrect length %hu") or an unusable list.
 */
int parse_close_session_msg(struct vrel_session *session, const uint8_t *pdu, uint32_t len);

/*
 * Checks the end-of-UDP-set-up PDU and stores its path MTU and base RTT
 * ("Measured pMTU: %u Bytes, start_brtt: %u ms"). Returns 1; -1 for
 * another type ("expected STOP message, actual type %d"), an operation
 * other than 1 ("error in parsing sess_stop msg: invalid operation"), a
 * PDU that is not exactly 32 bytes with a length field of 32, a path MTU
 * that is neither 0 (none found) nor a size of the probing table (1492,
 * 1006, 508, 296), or a base RTT above VREL_SETUP_BRTT_MAX_MS ("error in
 * parsing sess_stop msg: path MTU %u, base RTT %u ms out of bound -
 * possible malicious attack"); nothing is stored then. The answering side
 * of UDP set-up (start_pmtu_brtt_recv) takes the PDU through this parser
 * only: a check belongs here.
 */
int parse_udp_sessini_stop_msg(struct vrel_session *session, const uint8_t *pdu, uint32_t len);

/*
 * At debug level 2: "%s: id=%x local ip=%s port=%hu , peer ip=%s port=%hu"
 * with |label|, the session id, the local and the peer address and port;
 * an address without family shows as "unknown" with port 0.
 */
void log_peers(struct vrel_session *session, const char *label);

ZV_END_DECLS

#endif /* VREL_PDU_H */
