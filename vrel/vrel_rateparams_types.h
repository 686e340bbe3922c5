/*
 * vrel_rateparams_types.h - the rate-parameters record and the atomic
 * accessors of its changing fields, apart from the functions that work on
 * a session's rates (vrel_rateparams.h), so that the session record and
 * the session definition can hold one by value. vrel_rateparams.h says
 * what the fields mean, how a change is negotiated and which lock orders
 * the writers.
 */
#ifndef VREL_RATEPARAMS_TYPES_H
#define VREL_RATEPARAMS_TYPES_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Wire policies. */
#define VREL_POLICY_FIXED 0
#define VREL_POLICY_ADAPTIVE 1
#define VREL_POLICY_TRICKLE 2
#define VREL_POLICY_UNSET 255

/* Priorities. */
#define VREL_PRIORITY_UNSET 0
#define VREL_PRIORITY_HIGH 1
#define VREL_PRIORITY_NORMAL 2

/* An unset rate. */
#define VREL_RATE_UNSET UINT64_MAX

/* Effective policies. */
#define VREL_EFF_POLICY_FIXED 0
#define VREL_EFF_POLICY_HIGH 3
#define VREL_EFF_POLICY_FAIR 4
#define VREL_EFF_POLICY_LOW 5

/* Parts of a local rate request (vrel_session_set_rate_params). */
#define VREL_RATE_SET_POLICY 0x1u /* policy and priority */
#define VREL_RATE_SET_TARGET 0x2u /* target rate */
#define VREL_RATE_SET_MIN 0x4u    /* minimum rate */

/* Negotiation states (|neg_state|). */
#define VREL_NEG_IDLE 0
#define VREL_NEG_LOCAL_CHANGE 1
#define VREL_NEG_SENT 2
#define VREL_NEG_PEER_CHANGE 3
#define VREL_NEG_CAPPING 4
#define VREL_NEG_RESENT 5
#define VREL_NEG_NOTIFY 6
#define VREL_NEG_DONE 7

/* Starting target rate when none is given (bits per second). */
#define VREL_RATE_DEFAULT_TARGET 10000000ull
/* Resend period of the rate-parameters component until acknowledged (us). */
#define VREL_RATEPARAMS_PERIOD_US 1000000u
/* Net-tick request period of a receiver leaving the fixed policy (us). */
#define VREL_NET_TICK_REQ_PERIOD_US 100000u

/* The rate-parameters record (96 bytes: twelve 8-byte words). */
typedef struct vrel_rate_params {
    uint8_t policy;           /* wire policy (VREL_POLICY_*) */
    uint8_t tcp_friendly;     /* 1: TCP-friendly mode */
    uint8_t policy_lock;      /* 1: the policy may not change */
    uint8_t priority_lock;    /* 1: the priority may not change */
    uint8_t min_rate_lock;    /* 1: the minimum rate may not change */
    uint8_t target_rate_lock; /* 1: the target rate may not change */
    uint8_t pad0[2];          /* zero */
    uint64_t target_rate;     /* bits per second; VREL_RATE_UNSET */
    uint64_t min_rate;        /* bits per second; VREL_RATE_UNSET */
    uint64_t pending_target;  /* kilobits per second held for a later change; 0 none */
    uint64_t pending_min;     /* kilobits per second held for a later change; 0 none */
    uint32_t target_pct;      /* target as a share of the measured bandwidth (%); 0 unused */
    uint32_t min_pct;         /* minimum as a share of the measured bandwidth (%); 0 unused */
    uint32_t seqno;           /* sequence number of the parameters this end sent last */
    uint32_t ackno;           /* acknowledged sequence number */
    uint32_t phase;           /* negotiation phase: 0, 2 or 5 */
    uint16_t field16;         /* reserved 16-bit field of the negotiation */
    int16_t qweight;          /* requested target queue weight (TLV 24) */
    uint32_t priority;        /* VREL_PRIORITY_* */
    uint32_t aggressiveness;  /* thousandths; 0 unset */
    uint32_t rcvd_seqno;      /* received sequence number (control-datagram options) */
    uint32_t rcvd_ackno;      /* received acknowledgement number */
    uint16_t new_params;      /* 1: new parameters to announce */
    uint16_t unacked;         /* repeats without an acknowledgement */
    uint32_t neg_state;       /* negotiation state */
    uint32_t local_changes;   /* local change requests (count) */
    uint32_t completed;       /* completed negotiations (count) */
} vrel_rate_params_t;

/*
 * The fields that change while a session runs: |target_rate|, |min_rate|,
 * |policy|, |priority| and |neg_state|. A change (the application's, the
 * management channel's, the peer's) stores them under the rate lock while the
 * data threads, the event thread and the application read them without it,
 * the transmitter once per batch. So, once the session's other threads may
 * look at the record, every store to those fields of a session's record goes
 * through the setters below with the rate lock held (it orders the writers),
 * and every read without the lock through the getters. Both are relaxed
 * atomic accesses: as cheap as plain ones, never torn. One getter gives one
 * field; two getters may give fields of two different changes, so a reader
 * that needs several together (a policy with its priority, a target with its
 * minimum) takes a copy with vrel_session_rates_get instead. A holder of the
 * rate lock may read them plainly. Set-up, before the data phase, writes the
 * record plainly.
 */
static inline uint64_t vrel_rates_target_get(const vrel_rate_params_t *r) {
    return __atomic_load_n(&r->target_rate, __ATOMIC_RELAXED);
}
static inline void vrel_rates_target_set(vrel_rate_params_t *r, uint64_t bps) {
    __atomic_store_n(&r->target_rate, bps, __ATOMIC_RELAXED);
}
static inline uint64_t vrel_rates_min_get(const vrel_rate_params_t *r) {
    return __atomic_load_n(&r->min_rate, __ATOMIC_RELAXED);
}
static inline void vrel_rates_min_set(vrel_rate_params_t *r, uint64_t bps) {
    __atomic_store_n(&r->min_rate, bps, __ATOMIC_RELAXED);
}
static inline uint8_t vrel_rates_policy_get(const vrel_rate_params_t *r) {
    return __atomic_load_n(&r->policy, __ATOMIC_RELAXED);
}
static inline void vrel_rates_policy_set(vrel_rate_params_t *r, uint8_t policy) {
    __atomic_store_n(&r->policy, policy, __ATOMIC_RELAXED);
}
static inline uint32_t vrel_rates_priority_get(const vrel_rate_params_t *r) {
    return __atomic_load_n(&r->priority, __ATOMIC_RELAXED);
}
static inline void vrel_rates_priority_set(vrel_rate_params_t *r, uint32_t priority) {
    __atomic_store_n(&r->priority, priority, __ATOMIC_RELAXED);
}
static inline uint32_t vrel_rates_neg_state_get(const vrel_rate_params_t *r) {
    return __atomic_load_n(&r->neg_state, __ATOMIC_RELAXED);
}
static inline void vrel_rates_neg_state_set(vrel_rate_params_t *r, uint32_t state) {
    __atomic_store_n(&r->neg_state, state, __ATOMIC_RELAXED);
}

ZV_END_DECLS

#endif /* VREL_RATEPARAMS_TYPES_H */
