/*
 * vrel_negotiate.h - what both handshakes do after the OpenSession
 * exchange: UDP set-up (path probing and the datagram and block sizes),
 * optional bandwidth measurement, and the negotiation of the data phase
 * (retransmission table, estimators, rate modules, pacing, the bandwidth
 * schedule), plus the session's debug description.
 *
 * State word: UDP set-up 513, measurement 514, ready 80 (negotiation needs
 * 64, which open and accept set after UDP set-up).
 *
 * Everything here runs on the thread that opens or accepts the session;
 * the event thread receives event 7 (rate statistics). The data thread
 * does not exist yet.
 */
#ifndef VREL_NEGOTIATE_H
#define VREL_NEGOTIATE_H

#include <stdint.h>

#include "vrel_session_types.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/*
 * What negotiation needs of the data-session layer, which installs it once
 * before its first session (process-wide). An empty slot is skipped.
 */
typedef struct vrel_negotiate_ops {
    /* Sizes the sender's read-ahead buffers (the session's read_buf_len) from the batch size and
       the block size, once both are known. (The block map's cursors are the data session's own,
       set up with its record.) */
    void (*calc_rdbuf)(vrel_session_t *session);
} vrel_negotiate_ops_t;

/* Installs |ops| (copied; NULL removes them). */
ZV_EXPORT void vrel_negotiate_set_ops(const vrel_negotiate_ops_t *ops);

/*
 * The block size and datagram size of a datagram size |dgram| (bytes) for
 * a session with |ipv6|, |cipher| (non-zero: transit encryption) and the
 * definition's option word |xopt| (encryption at rest, bit 0x40 or 0x80
 * without 0x100, rounds the payload to a multiple of 128), into |*block|
 * and |*out_dgram| (either may be NULL); vrel_mtu.h says how. Returns the
 * block size.
 */
ZV_EXPORT uint32_t vrel_session_block_size(uint32_t dgram, int ipv6, int cipher, uint32_t xopt,
                                           uint32_t *block, uint32_t *out_dgram);

/*
 * UDP set-up of |session|: state 513; the path-MTU and base-RTT prober on a
 * sender or a session measuring with operation 1, the answering side
 * otherwise; then the datagram size (the definition's, else the probed path
 * MTU, else 1492 with "fall back to default datagram size of %dB"), the
 * block size, and the retransmission-request limit capped so that one
 * request fits a block ("cap max rex number to %u").
 * Returns 0; -1 when the UdpSession version is not 0x20000, or probing
 * failed ("UDP session initiation error (%s): errcode=%d errstr=[%s]"; the
 * prober recorded the engine error).
 */
#ifdef __cplusplus
ZV_END_DECLS
namespace vrel_detail {
int _vrel_session_udp_setup(vrel_session_t *session);
} // namespace vrel_detail
ZV_BEGIN_DECLS
#endif

/*
 * Settles the partial-file suffix of a sending or receiving |def|: its own,
 * else the user option's; none for a session that shares a file with others
 * ("partial file will not be created for parallel transfer"). Called before
 * the session's start event, whose handler logs the definition on another
 * thread.
 */
void vrel_session_settle_partial_suffix(vrel_session_def_t *def);

/*
 * Negotiates the data phase of |session| (state 64 and no error needed):
 * manifest, optional bandwidth measurement and the
 * starting rates, event 7, the bandwidth scheduler and the trunk's
 * schedule; then, for a receiver, the retransmission table, the estimators,
 * the NET module and a VLINK module per virtual link, the base-RTT
 * autocorrection; for a sender pacing, read-ahead sizing and the one-way
 * transit record. State 80 when done.
 * Returns 0; -1 when it may not run, the BandWMeas version is not 0x20000
 * on a measuring session, or the measurement failed on a measurement-only
 * session (its code recorded). A failure of the receiver's rate machinery
 * records its code (26, 95) and returns 0: the caller reads the record.
 */
#ifdef __cplusplus
ZV_END_DECLS
namespace vrel_detail {
int _vrel_session_negotiate(vrel_session_t *session);
} // namespace vrel_detail
ZV_BEGIN_DECLS
#endif

/*
 * Runs one bandwidth measurement of |session| on the caller's thread (state
 * 514): operation 2 measures ("Measuring bottleneck bandwidth from %s to
 * %s" logged, and on standard error on a client unless the engine is
 * quiet), operation 1 probes; any other operation does nothing. The
 * measurement record stays in the session (freed at close).
 * Returns 0 with the result in the session: |bw_bottleneck| (bps, 0 when
 * the measurement gave none) and |bw_status| (non-zero when interrupt
 * coalescing made the figure unreliable); non-zero with |*err| (may be
 * NULL) the engine code: 26 when the record cannot be allocated, else the
 * measurement's code.
 */
ZV_EXPORT int vrel_session_start_bwmeas(vrel_session_t *session, int *err);

/*
 * At debug level 1 and above, the line "VREL Session uuid=%s id=%x
 * state=%d op=%d user=%s src1=%s src2=%s (%d) dst=%s local=%s:%hu
 * peer=%s:%hu ratepolicy=%d targetrate=%llu minrate=%llu priority=%u
 * bwmeasop=%d overwrite_policy=%hu overwrite_cap=%hu bwprobesz=%d
 * bwproberate=%d vlink_local=%s vlink_remote=%s vlink_sess_id=%hu os=%s
 * ver=%s peeros=%s peerver=%s proto_sess=%x proto_udp=%x proto_bwmeas=%x
 * proto_data=%x ipv6=%d". NULL is ignored.
 */
void session_dump(const vrel_session_t *session);

ZV_END_DECLS

#endif /* VREL_NEGOTIATE_H */
