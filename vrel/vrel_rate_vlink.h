/*
 * vrel_rate_vlink.h - the virtual-link rate module (type 2).
 *
 * Makes the sessions that share a trunk (vrel_vlink.h) share its capacity
 * K. Each session runs a delay law on the trunk's modelled common queue:
 * with b the base RTT, D = b + the smoothed queue delay, r the current
 * proposal,
 *
 *     new = g x (a x f_norm / D x 1000 + (b / D) x r) + (1 - g) x r
 *
 * where a = 4 x alpha / priority (alpha = K x queue target / 1000; queue
 * target 40, 10 or 5 ms by K), the share factor f_norm = (1 - x^k_inner)^k_outer
 * divided by the whole part of E = 1 + (swarm size - 1) / 4 (x is where
 * the queue stands between Qmin and Qmax), and the gain g = b / queue
 * target / 50 / E, within 0.001 .. 1. So a session's share of the queue
 * falls to nothing as the common queue nears Qmax and sessions split it as
 * the swarm grows. A start-up ramp (mode 2) takes the rate from K/10 to K
 * in about two seconds; then delay control (mode 1).
 *
 * The module reads the link's rate-control view through the link's lock
 * (vrel_vlink_rc_snapshot), so a reconfiguration by the management channel
 * is seen whole or not at all. Runs on the receiver's data thread.
 */
#ifndef VREL_RATE_VLINK_H
#define VREL_RATE_VLINK_H

#include "vrel_rate.h"
#include "vrel_vlink.h"

ZV_BEGIN_DECLS

/* Modes. */
#define VREL_RM_VLINK_MODE_DELAY 1
#define VREL_RM_VLINK_MODE_STARTUP 2

/* VLINK module state, zero at creation. */
typedef struct vrel_rm_vlink_state {
    float alpha;    /* K x queue_ms / 1000 */
    float queue_ms; /* queue target (ms) */
    float r_step;   /* start-up increment per update (bits per second) */
} vrel_rm_vlink_state_t;

/*
 * Creates a VLINK module (common steps as vrel_create_rate_module; only
 * last_update is set from |start|): enabled = |on|, reading |rtt|'s base
 * RTT and the link's view |view| (neither owned; a NULL view counts as an
 * empty trunk of capacity r_est). |stats| is kept but not read. NULL when
 * |params| is NULL or memory runs out.
 */
ZV_EXPORT vrel_rate_module_t *vrel_create_rm_vlink_delay(uint16_t on, rtt_t *rtt,
                                                         vrel_rate_stats_t *stats,
                                                         vrel_vlink_rc_view_t *view,
                                                         const vrel_rate_module_params_t *params,
                                                         const struct timeval *start);

/*
 * The share factor of the law for position |x| (0..1), tightness
 * exponents |k_inner| and |k_outer| and swarm size |swarm| (0 taken as 1);
 * |sa| (may be NULL) receives E.
 */
ZV_EXPORT float vrel_rm_vlink_share(float x, float k_inner, float k_outer, uint16_t swarm,
                                    float *sa);

ZV_END_DECLS

#endif /* VREL_RATE_VLINK_H */
