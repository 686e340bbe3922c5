/*
 * vrel_pmtu.h - path-MTU and base-RTT probing at UDP set-up.
 *
 * Right after the control handshake the side that will send data runs
 * start_pmtu_brtt_probing and the side that will receive runs
 * start_pmtu_brtt_recv, on the thread that opens or accepts the session.
 * Together they open the UDP path through firewalls and address
 * translation (port-open datagrams from a client receiver; both sockets end
 * connected to the address the peer's datagrams came from), find the
 * largest of four datagram sizes that crosses the path unfragmented (the
 * path MTU) and measure the base round-trip time. The prober sends the
 * result in the 32-byte end-of-UDP-set-up PDU (type 4) on the control
 * connection; both ends then hold the path MTU and base RTT in the session
 * (0 and 0 when nothing was concluded). That PDU is written and checked by
 * the control-PDU module only (build_udp_sessini_stop_msg and
 * parse_udp_sessini_stop_msg, vrel_pdu.h), so every check of it holds here
 * too.
 *
 * Probes are sent with don't-fragment set (Linux can: IP_MTU_DISCOVER), so
 * a size that does not fit the path is lost instead of fragmented and the
 * size table means what it says; don't-fragment is switched off again when
 * probing ends. Probe timing follows the definition's probe rate (Kbps):
 * after a probe of S bytes the prober listens for S x 8 bits at that rate,
 * and a client receiver repeats its port-open every twice the time of its
 * 64 + 28 bytes. Every phase ends 10 s after UDP set-up began.
 *
 * A server that listens on the wildcard address with destination-address
 * reporting (the session's |ephemeral| flag and |listen_fd|) answers its
 * first valid datagram from a new socket bound to the address that
 * datagram was sent to, on the same port (vrel_udp.h explains how Linux
 * then delivers each flow of a shared port to its own socket).
 *
 * Engine errors recorded: 7 stopped by the application, 8 the UDP socket
 * could not be connected, 9 the STOP PDU could not be written, 10 it could
 * not be read, 11 a client heard nothing within 10 s, 12 a server heard
 * nothing, 14 an invalid STOP PDU.
 *
 * Both functions own the session record while they run; the application's
 * stop request is read from |stop_by_app| (written by another thread,
 * read atomically).
 */
#ifndef VREL_PMTU_H
#define VREL_PMTU_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

struct vrel_session;

/* Length of every phase (us since UDP set-up began). */
#define VREL_PROBE_LIMIT_USEC 10000000u
/* Probe sequence from which the prober concludes on a reply. */
#define VREL_PROBE_CONCLUDE_SEQ 24

/* No wait after a probe or port-open is shorter (us): the side must listen for replies. */
#define VREL_PROBE_WAIT_MIN_USEC 1000u

/*
 * The prober's slot after a probe of |size| bytes at |kbps| (bounded by
 * vrel_probe_rate_bound, vrel_mtu.h): size x 1,000,000 / (rate x 1000) x 8 us, at least
 * VREL_PROBE_WAIT_MIN_USEC.
 */
ZV_EXPORT uint64_t vrel_probe_slot_usec(uint32_t size, uint32_t kbps);

/*
 * The answering client's wait after a port-open of |len| bytes at |kbps|
 * (bounded): (len x 1,000,000 + 28,000,000) / (rate x 1000 / 2) x 8 us, at
 * least VREL_PROBE_WAIT_MIN_USEC.
 */
ZV_EXPORT uint64_t vrel_prtopen_wait_usec(uint32_t len, uint32_t kbps);

/*
 * The prober. Sends probes of the current size (three per size, then the
 * next smaller, back to 1492 after 296; a server only once a port-open
 * has arrived, unless its probes-first setting is on), listens for replies,
 * connects its socket on the first reply or port-open and then starts the
 * sizes and the probe count again (probes lost before the path opened say
 * nothing about their size), and concludes:
 * at once on a reply that says 1492 passed with a usable round trip; on a
 * reply to probe 24 or later with the first size in table order that has a
 * round trip; at the 10 s limit likewise ("failed to find a valid pair of
 * (pMTU, brtt)" when none has one; error 11 or 12 when nothing at all came
 * back). Then writes the end-of-UDP-set-up PDU with the path MTU and base
 * RTT concluded ("start_pmtu_probing: failed to send STOP message, %s"
 * and error 9 when that fails). Returns 0 when the PDU was sent and no
 * error is recorded, -1 otherwise (the error record says why).
 */
int start_pmtu_brtt_probing(struct vrel_session *session);

/*
 * The answering side. A client first sends port-opens until a valid probe
 * arrives. Then every valid probe is answered (with the time stamp of the
 * last 1492-byte probe once one has arrived, if it came within the last
 * second) until the end-of-UDP-set-up PDU arrives on the control
 * connection, a data datagram of this session shows that the prober has
 * finished (then the PDU is awaited for up to 10 s), or the 10 s limit
 * passes. The PDU's path MTU and base RTT go into the session. Returns 0,
 * or -1 with the error recorded.
 */
int start_pmtu_brtt_recv(struct vrel_session *session);

ZV_END_DECLS

#endif /* VREL_PMTU_H */
