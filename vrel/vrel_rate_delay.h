/*
 * vrel_rate_delay.h - the delay-based NET rate algorithm ("alg_delay").
 *
 * The module keeps a small, sized queue at the bottleneck. With b the base
 * RTT, s the smoothed RTT (at least b), r the current proposal and a the
 * queue share, each update applies
 *
 *     new = (1 - g) x r + g x (r x b / s + 1000 x a / s)
 *
 * which rests where r x (s - b) = 1000 x a: at the estimated rate R,
 * normal priority and no aggressiveness, the queueing delay settles at the
 * queue target. The gain g is b / queue target / 50 (at most 0.5); a is
 * 2 x alpha / priority (alpha = R x queue target / 1000), so high priority
 * doubles the queue share.
 *
 * Queue targets by R: below 5,000,000 bps 40 ms (TCP-friendly switch
 * factors 2 and 5); up to 200,000,000 bps 10 ms (8 and 20); above 5 ms (16
 * and 40). A start-up ramp (mode 2) takes a new session from R/10 to R in
 * about two seconds of updates. In TCP-friendly mode or under the trickle
 * policy the module falls back to a constant window (mode 0, at rest at
 * W / s bits per second, W = 208634256; W / (10 s) under trickle) while the
 * queue is long, and returns to delay control (mode 1) when it shrinks.
 *
 * The module writes the estimator's prev_s and offers the base-RTT
 * autocorrection check (vrel_rate.h). Its state is its own; it runs on the
 * receiver's data thread.
 */
#ifndef VREL_RATE_DELAY_H
#define VREL_RATE_DELAY_H

#include "vrel_rate.h"

ZV_BEGIN_DECLS

/* Modes. */
#define VREL_RM_DELAY_MODE_WINDOW 0  /* constant window (TCP-friendly back-off) */
#define VREL_RM_DELAY_MODE_DELAY 1   /* delay control */
#define VREL_RM_DELAY_MODE_STARTUP 2 /* start-up ramp */

/* Window constant of mode 0 (bits x ms). */
#define VREL_RM_WINDOW_CONSTANT 208634256.0f

/* Algorithm state, zero at creation. */
typedef struct vrel_rm_delay_state {
    float alpha;      /* queue target in bits / 1000 */
    float in_factor;  /* back to delay control below in_factor x queue_ms of queue */
    float out_factor; /* to the window mode above out_factor x queue_ms while the RTT rises */
    float queue_ms;   /* queue target (ms) */
    float r_step;     /* start-up increment per update (bits per second) */
} vrel_rm_delay_state_t;

/*
 * Creates a delay module (see vrel_create_rate_module for the common
 * steps): enabled = |on|, reading |rtt| (not owned); |stats| is kept but
 * not read. NULL when |params| is NULL or memory runs out.
 */
ZV_EXPORT vrel_rate_module_t *vrel_create_rm_delay_generic(uint16_t on, rtt_t *rtt,
                                                           vrel_rate_stats_t *stats,
                                                           const vrel_rate_module_params_t *params,
                                                           const struct timeval *start);

/*
 * The queue target (ms) and the switch factors for the estimate |r_est|
 * (any of the outputs may be NULL).
 */
ZV_EXPORT void vrel_rm_delay_targets(uint64_t r_est, float *queue_ms, float *in_factor,
                                     float *out_factor);

ZV_END_DECLS

#endif /* VREL_RATE_DELAY_H */
