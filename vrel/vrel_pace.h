/*
 * vrel_pace.h - pacing of the sender and the receiver's retransmission
 * polling: two small calculations that turn a rate into timing.
 *
 * The sender sends |ipd_pkn| datagrams back to back, then waits so that
 * each batch takes |ipd_target| microseconds. The pacer counts what the
 * link carries for each datagram, W bytes (vrel_pace_wire_bytes): the block,
 * our datagram header (12 bytes, or 32 with a cipher) and the UDP and IP
 * headers (28 bytes, 48 over IPv6), so that a rate equal to the link's
 * fills it and no more. The pacing numerator is N = W x 8,000,000, and for
 * the rate R (calc_rate, bits per second):
 *   ipd_pkn    = 1 when batching is disabled (transfer_protocol_options_
 *                disable_batching); else the configured batch size
 *                (transfer_protocol_options_batch_size) when non-zero; else
 *                1 when one datagram takes 5 ms or more (N / R > 4999);
 *                else the datagrams that go out in 5 ms,
 *                (R x 5000 / W) / 8,000,000
 *   ipd_target = N x ipd_pkn / R
 * (W = B + 40 for a plain IPv4 session with block size B).
 * all in integer arithmetic (wide enough for any rate; a target beyond 32
 * bits is held at UINT32_MAX).
 *
 * The receiver polls its retransmission table every 10 ms and asks for as
 * many blocks per poll as the target rate T carries in that time, at most
 * the definition's entries per request; when one block takes longer than
 * 10 ms the poll interval is that block time with one request per poll.
 *
 * The functions read and write the session record on the thread that owns
 * it (negotiation, or the data thread); no lock.
 */
#ifndef VREL_PACE_H
#define VREL_PACE_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

struct vrel_session;

/* Poll interval of the retransmission table (us). */
#define VREL_REX_POLL_USEC 10000u

/*
 * Most lateness a sender pays back at once (us). A sender held off the CPU
 * catches up by sending its next batches without a wait, at the speed of
 * the machine, not of the link; what it sends early lands in the path's
 * queue. A few milliseconds of the link fit in a router's queue next to a
 * batch of its own (5 ms); lateness beyond that is let go, since sending it
 * would overflow the queue and come back as retransmissions.
 */
#define VREL_PACE_PAYBACK_USEC 8000u

/*
 * The most lateness debt a sender carries with batches of |ipd|
 * microseconds: a batch late by an interval or more leaves no wait, which
 * pays back one interval at once, and the debt holds the rest of
 * VREL_PACE_PAYBACK_USEC (0 when one interval is already as much).
 */
ZV_EXPORT uint32_t vrel_pace_debt_cap(uint32_t ipd);

/*
 * The bytes one data datagram of a |block_size|-byte block occupies on the
 * link: the block, the datagram header (12, or 32 with |cipher| non-zero)
 * and the UDP and IP headers (28, or 48 with |ipv6| non-zero).
 */
ZV_EXPORT uint32_t vrel_pace_wire_bytes(uint32_t block_size, int cipher, int ipv6);

/*
 * The pure calculation: the batch of datagrams of |wire_bytes| bytes each on
 * the link (vrel_pace_wire_bytes) at |rate| bps, with |disable_batching| and
 * |batch_size| as configured, into |*interval| (us) and |*count|. Returns 0;
 * -1 (nothing written) for a rate or size of 0 or NULL outputs.
 */
ZV_EXPORT int vrel_pace_batch(uint32_t wire_bytes, uint64_t rate, int disable_batching,
                              uint32_t batch_size, uint32_t *interval, uint32_t *count);

/*
 * Sets the pacing numerator from the session's datagram size on the link
 * (block size, cipher, address family). Returns 0 (-1 for NULL).
 */
int init_ipd(struct vrel_session *session);

/*
 * Stores |ipd_target| and |ipd_pkn| for calc_rate ("calculate_ipd:
 * calc_rate=%llu ipd_target=%u, ipd_pkn=%u" at debug level 2). Does
 * nothing while calc_rate or the block size is 0.
 */
void calculate_ipd(struct vrel_session *session);

/*
 * The same calculation into |*interval| and |*count| without storing it;
 * with calc_rate 0 the stored values. Nothing when an output is NULL.
 */
void calculate_ipd_r(struct vrel_session *session, uint32_t *interval, uint32_t *count);

/*
 * Sets the poll interval and the requests per poll (|rex_poll_usec|,
 * |rex_num|) from the target rate ("Calculate rex polling: interval=%lu,
 * rex_num=%lu/%lu" at debug level 2). Does nothing while the target rate or
 * the block size is 0.
 */
void calc_rex_poll_int(struct vrel_session *session);

/*
 * Sets |rex_num| to the blocks the sender can send at calc_rate in
 * |elapsed| microseconds, with no upper bound ("Calculate rex_num_int:
 * rex_num=%lu/%lu" at debug level 2). Does nothing while the target rate or
 * the block size is 0.
 */
void calc_rex_num_int(struct vrel_session *session, uint64_t elapsed);

ZV_END_DECLS

#endif /* VREL_PACE_H */
