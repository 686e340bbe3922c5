/*
 * vrel_rtt.h - the round-trip estimator.
 *
 * An rtt_t smooths round-trip samples the way the standard TCP
 * retransmission timer does (smoothed RTT with gain 1/8, variance with gain
 * 1/4, RTO = smoothed + 4 x variance) and also keeps the least sample seen
 * (the base RTT) and the largest. A receiving session has four: the rate
 * RTT of the NET and VLINK rate modules, the retransmission and
 * out-of-order RTTs of its retransmission table and the I/O module's own; a
 * sending session keeps a rate RTT.
 *
 * Times are milliseconds in single precision. An estimator belongs to one
 * thread (a data thread, or the thread negotiating the session) and has no
 * lock; nothing needs tearing down.
 */
#ifndef VREL_RTT_H
#define VREL_RTT_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* What an estimator serves; the RTO cap depends on it. */
#define RTT_MODE_REX 1  /* retransmission RTT of the retransmission table */
#define RTT_MODE_RATE 2 /* rate RTT (RTO capped at RTT_RTO_CAP_RATE) */
#define RTT_MODE_IO 3   /* the I/O rate module's */
#define RTT_MODE_OOO 4  /* out-of-order RTT of the retransmission table */

/* RTO bounds (ms). */
#define RTT_RTO_MIN 1.0f
#define RTT_RTO_CAP_RATE 8000.0f
#define RTT_RTO_CAP 20000.0f

typedef struct rtt {
    float last;     /* last sample (ms) */
    float max;      /* largest sample (ms) */
    float srtt;     /* smoothed RTT (ms) */
    float prev_s;   /* RTT the NET rate module used at its previous update (ms); written only by
                       the rate algorithms, never by the estimator */
    float brtt;     /* base RTT: least sample or base value seen (ms); 0 = none yet */
    float rttvar;   /* RTT variance (ms) */
    float rto;      /* retransmission timeout (ms) */
    uint32_t start; /* wall-clock seconds at rtt_init */
    int32_t mode;   /* RTT_MODE_* */
} rtt_t;

/*
 * Zeroes |rtt|, stores the current wall-clock seconds in start, sets the
 * variance to 2, the RTO to 8 and the mode to |mode|. NULL is ignored.
 */
void rtt_init(rtt_t *rtt, int mode);

/*
 * Adds the sample |ms|: last, base and largest are updated; the error e =
 * sample - srtt moves srtt by e/8 and the variance by (|e| - variance)/4;
 * RTO = srtt + 4 x variance, at least 1 and at most 8000 in RTT_MODE_RATE,
 * 20000 in every other mode. There is no first-sample special case: from
 * srtt 0 the first sample gives sample/8 unless rtt_update_brtt seeded
 * srtt. At debug level 2 a "RATERTT" debug line shows the result. NULL is
 * ignored.
 */
void rtt_update(rtt_t *rtt, uint32_t ms);

/*
 * Seeds or lowers the base RTT with |ms|: without a base yet, base = |ms|
 * (and srtt = |ms| when srtt is 0 too); otherwise a non-zero |ms| below the
 * base becomes the base. A sample of 0 never lowers an existing base here.
 * NULL is ignored.
 */
void rtt_update_brtt(rtt_t *rtt, uint32_t ms);

/* The RTO truncated to whole milliseconds; 0 for NULL. */
int32_t rtt_get(const rtt_t *rtt);

/*
 * Tells the estimator that a round trip timed out. The RTO is reckoned only
 * from samples (rtt_update) and a time-out changes nothing in it: does
 * nothing and returns 0.
 */
int rtt_timeout(rtt_t *rtt);

ZV_END_DECLS

#endif /* VREL_RTT_H */
