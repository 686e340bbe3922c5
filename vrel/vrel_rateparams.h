/*
 * vrel_rateparams.h - the rate-parameters record: a session's policy,
 * priority, target and minimum rate and the state of their negotiation.
 *
 * The record is twelve 8-byte words, laid out alike in the session record
 * (vrel_session.h) and in the session definition (vrel_session_def.h);
 * session set-up copies the definition's record into the session's whole.
 * The negotiation functions that work on it live with the rate policies.
 *
 * Wire policy: 0 fixed, 1 adaptive, 2 trickle, 255 unset. Priority: 1 high,
 * 2 normal, 0 unset. Rates are bits per second; all ones means unset.
 */
#ifndef VREL_RATEPARAMS_H
#define VREL_RATEPARAMS_H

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

ZV_END_DECLS

#endif /* VREL_RATEPARAMS_H */
