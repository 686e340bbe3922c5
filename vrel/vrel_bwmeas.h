/*
 * vrel_bwmeas.h - bandwidth measurement with packet pairs.
 *
 * Before data flows a session may measure the bottleneck capacity of its
 * path. The probing end sends pairs of equal-size probe datagrams (type
 * 34) back to back over the session's UDP socket, a pair every P
 * nanoseconds (the time two probes take at the probing rate); the
 * measuring end timestamps their arrival. Two packets that crossed the
 * bottleneck back to back leave it spaced by the time one of them takes on
 * the wire, so capacity = (S + 28) x 8 bits / arrival spacing, taken from
 * the pair that saw the least queueing (the "min-delay sum" pair) once the
 * clock drift between the ends is removed with a lower-hull skew estimate.
 * The measuring end reports the result in a STOP PDU on the control
 * channel, which also ends the probing.
 *
 * Probe (type 34), 20 bytes + the control trailer (vrel_security.h), sent
 * padded to S bytes; only datagrams of exactly S bytes are taken:
 *   0 u8 session id | 1 u8 34 | 2 be16 0 | 4 be32 pair sequence |
 *   8 be32 position in the pair (0, 1) | 12 be32 send time (us since
 *   |start|, low 32 bits) | 16 be32 operation 3
 *
 * STOP PDU, 32 bytes on the control channel (type 4, as the end of UDP
 * set-up, told apart by its operation word):
 *   0 u8 4 | 1 u8 0 | 2 be16 32 | 4 8 bytes 0 | 12 be32 coalescing flag |
 *   16 be64 capacity, bits per second (0 none) | 24 be32 pairs completed |
 *   28 be32 operation 3
 *
 * The effective probe size S is the requested size when it lies in
 * 1 .. MTU - 28, else MTU - 28 (an MTU below 296, such as 0 when probing
 * concluded nothing, counts as 1492), and never less than 52 bytes, so
 * that a probe always holds its fields and the largest trailer.
 *
 * A probe counts only once every field of it has been judged: its length,
 * id, type, trailer, operation, position and sequence. The prober numbers
 * its pairs from 0 and sends at most one every P nanoseconds for the
 * measuring time, so no genuine probe carries a sequence above
 * vrel_bwmeas_seq_limit; one that does is refused like any other forged
 * probe. A refused probe changes nothing of the state but its count. Only
 * a whole pair (its first packet, then its second) moves the expected pair
 * on: a lone probe, whatever its sequence, stands at most for the pair
 * under way until the next first packet. Before, a single forged probe
 * numbered ahead made every genuine pair below it "old", and the
 * measurement ended with no result.
 *
 * Receive times come from the kernel (SO_TIMESTAMPNS) at timer level 1,
 * else from the clock right after the receive. Both ends measure from
 * their own |start|; only differences of one end's times are compared,
 * and the skew removal takes out the drift between the two clocks.
 *
 * Result codes (engine codes): 9 STOP not sent, 10 STOP not received, 15
 * receive time stamps unavailable, 16 fewer than 10 pairs, 17 invalid STOP,
 * 26 no memory.
 *
 * Everything here runs on the thread that negotiates the session, one
 * measurement at a time per session; the state lives in the caller's
 * records, nothing is kept between measurements.
 */
#ifndef VREL_BWMEAS_H
#define VREL_BWMEAS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "vrel_security.h"
#include "zv_defs.h"
#include "zv_feed.h"
#include "zv_sockaddr.h"

ZV_BEGIN_DECLS

/* Probe datagram type, its fixed part (bytes) and the operation word. */
#define VREL_BWMEAS_PROBE 34
#define VREL_BWMEAS_PROBE_LEN 20
#define VREL_BWMEAS_OP 3
/* STOP PDU length (bytes). */
#define VREL_BWMEAS_STOP_LEN 32
/* Least effective probe size (bytes): the fixed part and the largest trailer. */
#define VREL_BWMEAS_MIN_PROBE (VREL_BWMEAS_PROBE_LEN + VREL_HMAC_MAX_TRAILER)
/* Default measuring time (us). */
#define VREL_BWMEAS_TIMEOUT 10000000u
/* Pairs the measuring end needs at the least for a result. */
#define VREL_BWMEAS_MIN_PAIRS 10
/*
 * Most pair slots the measuring end keeps (the observation count, TLV 58,
 * which the client sends; default 50). Two arrays of them (20 bytes a
 * slot) are allocated and every tenth pair walks them, so a count from the
 * wire above it refuses the session where the option is read
 * (vrel_opt_sess.h) and a larger one in a context is cut to it.
 */
#define VREL_BWMEAS_PAIRS_MAX 10000u

/* Roles. */
#define VREL_BWMEAS_ROLE_PROBE 1
#define VREL_BWMEAS_ROLE_MEASURE 2

/* The measurement context, filled by the session's negotiation. */
typedef struct vrel_bwmeas {
    uint8_t sid;                     /* the session id */
    uint32_t mtu;                    /* path MTU found at set-up (bytes) */
    int32_t timer_level;             /* receive time stamps: 1 kernel, 2 or 3 clock */
    uint32_t pairs;                  /* pair slots the measuring end keeps (2 to
                                        VREL_BWMEAS_PAIRS_MAX used) */
    uint32_t rate_kbps;              /* probing rate (Kbps) */
    uint32_t probe_size;             /* requested probe size (bytes) */
    uint64_t timeout;                /* measuring time (us since |start|) */
    int udp_sock;                    /* the session's UDP socket */
    zv_feed_t *feed;                 /* the control channel */
    struct timeval start;            /* time origin of this end (zero: the time of the call) */
    const vrel_security_t *security; /* for the probe trailer */
    zv_sock_addr_t peer;             /* the peer's UDP address (family 0: the socket is
                                        connected) */
} vrel_bwmeas_t;

/* Probe state. */
typedef struct vrel_bwmeas_op {
    uint32_t op;       /* 3 */
    uint32_t seq;      /* sequence of the probe just built or accepted */
    uint32_t ts;       /* its send time (us) */
    uint32_t pos;      /* its position */
    uint32_t next_seq; /* one past the last whole pair (measurer); older pairs are late */
    uint32_t next_pos; /* 1 while a pair's first packet waits for its second (|seq|) */
    uint32_t total;    /* pairs sent (prober) or completed (measurer) */
    uint32_t refused;  /* probes refused by a check (measurer); late probes and the
                          lone second packet of a pair whose first was lost are not */
} vrel_bwmeas_op_t;

/* The result. */
typedef struct vrel_bwmeas_result {
    uint32_t code;       /* engine error code; 0 on success */
    uint32_t coalescing; /* 1: interrupt coalescing detected */
    uint32_t peer_pairs; /* pairs reported in the STOP PDU */
    uint64_t bw;         /* bits per second; 0 no result */
} vrel_bwmeas_result_t;

/* One pair at the measuring end: send and arrival times (us, each end's clock). */
typedef struct vrel_bwmeas_pair {
    uint32_t seq;
    uint32_t ts0;
    uint32_t tr0;
    uint32_t ts1;
    uint32_t tr1;
} vrel_bwmeas_pair_t;

/* The effective probe size S of |ctx| (see above); 0 for NULL. */
ZV_EXPORT uint32_t vrel_bwmeas_probe_size(const vrel_bwmeas_t *ctx);

/*
 * The pair period P in nanoseconds: the time two probes of |size| bytes
 * take at |rate_kbps|, S x 16,000,000 / rate, the product taken before the
 * division. The rate is first brought into the probe rates a session takes
 * (vrel_probe_rate_bound, vrel_pmtu.h: 0 is the default 100 Kbps), so the
 * period is never 0: at the top rate (10 Gbit/s) the least probe (52
 * bytes) still takes 83 ns. Whole microseconds, or the factor 16 after the
 * division, would round it to 0 from about 1.5 Gbit/s on and the pairs
 * would go out back to back, unpaced.
 */
ZV_EXPORT uint64_t vrel_bwmeas_pair_period_ns(uint32_t size, uint32_t rate_kbps);

/*
 * The highest pair sequence a genuine probe to the measuring end |ctx| can
 * carry: the pairs the prober numbers within the measuring time, |timeout|
 * x 1000 / P (pair period of vrel_bwmeas_pair_period_ns for the effective
 * probe size and |rate_kbps|, which both ends share), at most 2^31 - 1.
 * 0 for NULL.
 */
uint32_t vrel_bwmeas_seq_limit(const vrel_bwmeas_t *ctx);

/*
 * Writes the 20 bytes of a probe from |ctx|'s session id and |state|'s
 * sequence, position and operation, with the microseconds since |start| as
 * send time, into |out| (S bytes, at least VREL_BWMEAS_MIN_PROBE), then
 * the trailer. Returns the trailer's length; -1 for NULL arguments.
 */
int build_bw_probe_msg(const vrel_bwmeas_t *ctx, vrel_bwmeas_op_t *state, uint8_t *out);

/*
 * Takes the probe |dgram| of |len| bytes at the measuring end: 0 when it
 * is the first packet of a pair, 1 when it completes the pair, -1 when
 * refused. In order: shorter than 20 bytes and trailer, a foreign id ("bw
 * measurement: invalid ID"), another type ("bw measurement: unexpected
 * probe packet, actual type %d"), a bad trailer ("bw probe"), an operation
 * other than 3 ("bw measurement: invalid operation: ops=%d"), a position
 * of 2 or more ("bw measurement: received invalid pos=%d"), a sequence
 * above vrel_bwmeas_seq_limit ("bw measurement: probe seq=%u beyond the
 * last pair %u, dropped" at debug level 1): each refused and counted in
 * |state|->refused, nothing else of |state| changed. Then a pair older
 * than |state|->next_seq, one past the last whole pair ("bw measurement:
 * received old probe: seq=%u, nextseq=%u" at debug level 1, not counted);
 * a first packet starts its pair (0; it replaces a pair under way); the
 * second packet of the pair under way completes it (1) and only then
 * moves next_seq past it; a second packet numbered next_seq with no pair
 * under way ("bw measurement: received unexpected probe: pos=%d,
 * nextpos=%d") is refused and counted; any other second packet alone is
 * of no use (-1, silently, not counted, the pair under way kept). The send
 * time goes to |state|->ts only with a result of 0 or 1.
 */
int parse_and_proc_bw_probe_msg(const vrel_bwmeas_t *ctx, vrel_bwmeas_op_t *state,
                                const uint8_t *dgram, size_t len);

/* Largest capacity a STOP may report (bits/s): the largest probe with its
   headers (1492 bytes) over the least spacing a measuring end resolves (1 us). */
#define VREL_BWMEAS_BW_MAX (1492ull * 8000000u)

/* Writes the 32-byte STOP PDU of |state| and |result| into |out|; |*len| = 32. Returns 0. */
int build_bwmeas_stop_msg(const vrel_bwmeas_op_t *state, const vrel_bwmeas_result_t *result,
                          uint8_t *out, uint32_t *len);

/*
 * Reads the 32-byte STOP PDU |msg| into |result| (coalescing flag,
 * capacity, pairs). Refused (-1): type other than 4 ("expected STOP
 * message, actual type %d"), an operation other than |state|'s ("error in
 * parsing bwmeas stop msg: invalid op %u, current op %u"), a state
 * operation other than 3 ("error in parsing bwmeas stop msg: invalid
 * operation %u"), a length field other than 32, a coalescing flag other
 * than 0 or 1, a capacity above VREL_BWMEAS_BW_MAX ("error in parsing
 * bwmeas stop msg: length %u, coalescing %u, capacity %llu out of bound -
 * possible malicious attack"; nothing is stored). The outcome is logged and, unless the engine is
 * quiet, written to standard error: "Measured bottleneck capacity: %.1f Kbps" (or Mbps, Gbps), or
 * "Bandwidth measurement yields no results due to %s"
 * ("interrupt coalescing" or "insufficient information"), and the
 * coalescing warning. Returns 0.
 */
int parse_bwmeas_stop_msg(const vrel_bwmeas_op_t *state, vrel_bwmeas_result_t *result,
                          const uint8_t *msg);

/*
 * The probing end: sends pairs until a STOP PDU arrives or |timeout| has
 * passed since |start|, then waits up to 10 s for the STOP. Returns 0 with
 * the peer's result in |result|; -1 with |result|->code 10 (STOP not read:
 * "start_bwmeas_probing: failed to read sess_stop message, %s (errno=%d)")
 * or 17 (invalid STOP).
 */
int start_bwmeas_probing(const vrel_bwmeas_t *ctx, vrel_bwmeas_op_t *state,
                         vrel_bwmeas_result_t *result);

/*
 * The measuring end: calibrates the least spacing this host produces,
 * collects pairs until the min-delay-sum rule holds (checked every 10
 * pairs once |pairs| are in) or |timeout| has passed, estimates the
 * capacity and writes the STOP PDU. A datagram that is not S bytes long is
 * refused and counted with the probes parse_and_proc_bw_probe_msg refuses;
 * a measurement that refused any logs "bw measurement: %u datagrams
 * refused". Returns 0, or -1 with |result|->code set (15, 16, 26, 9).
 */
int start_bwmeas_recv(const vrel_bwmeas_t *ctx, vrel_bwmeas_op_t *state,
                      vrel_bwmeas_result_t *result);

/*
 * Removes the clock skew from the |n| pairs of the ring |pairs|, whose
 * newest entry is |last| (the oldest is (|last| + 1) mod |n|), into |out|
 * in window order (oldest first, seq renumbered from 0): both arrival
 * times of each pair are reduced by the drift since the oldest pair plus
 * the oldest pair's offset, so the spacing within a pair stays. Method 3
 * (the one the measurement uses) takes the slope of the lower convex hull
 * of (send time, one-way delay) at the mean send time; method 1 the median
 * of the slopes between successive pairs; method 2 a least-squares slope
 * through the least-delay pair of each block of floor(sqrt(n)) pairs
 * ("too few samples collected for skew removal" below 4 pairs). Another
 * method logs "invalid skew removal algorithm (type %d)". Returns 0; -1
 * for a refused method, fewer than 2 pairs (4 for method 2), NULL
 * arguments or no memory.
 */
int remove_skew(const vrel_bwmeas_pair_t *pairs, vrel_bwmeas_pair_t *out, uint32_t last, uint32_t n,
                int method);

/*
 * The min-delay-sum rule on skew-corrected pairs |c| (|n| of them): when
 * the pair with the least first-packet delay is also the one with the
 * least second-packet delay (first of equals wins), 1 with its capacity
 * for probes of |size| bytes in |*bw|; else 0.
 */
ZV_EXPORT int vrel_bwmeas_early_rule(const vrel_bwmeas_pair_t *c, uint32_t n, uint32_t size,
                                     uint64_t *bw);

/*
 * The capacity from the corrected pair with the least sum of both delays
 * (first of equals wins) into |*bw|. Returns 0; -1 for no pairs or a pair
 * without spacing.
 */
ZV_EXPORT int vrel_bwmeas_min_sum(const vrel_bwmeas_pair_t *c, uint32_t n, uint32_t size,
                                  uint64_t *bw);

ZV_END_DECLS

#endif /* VREL_BWMEAS_H */
