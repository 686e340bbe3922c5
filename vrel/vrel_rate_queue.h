/*
 * vrel_rate_queue.h - the queue-scaling NET rate algorithm ("alg_queue").
 *
 * Steers by the queueing delay the session causes, with the law shape,
 * targets and TCP-friendly switch of the delay algorithm (vrel_rate_delay.h;
 * queue targets here are 80, 20 and 10 ms), and adds:
 *  - a queue measure (drttp) scaled by how far the sending rate runs ahead
 *    of what arrives and by the share of first transmissions (qos);
 *  - a start-up (mode 2) that jumps to ten times the received rate;
 *  - a soft cap on the queue share in mode 1 that tightens with the RTT
 *    spread and relaxes with a credit that grows at every update;
 *  - three envelopes on the result: at most halving per update, a floor of
 *    11936 bps, and a ceiling of five times what is received plus 59680.
 *
 * It reads the estimator (last sample, maximum, srtt, brtt; writes prev_s)
 * and the receiver's rate statistics. Everything it remembers between
 * updates lives in its state, so every session starts afresh. No base-RTT
 * check. Runs on the receiver's data thread.
 */
#ifndef VREL_RATE_QUEUE_H
#define VREL_RATE_QUEUE_H

#include "vrel_rate.h"

ZV_BEGIN_DECLS

/* Modes. */
#define VREL_RM_QUEUE_MODE_WINDOW 0  /* constant window (TCP-friendly back-off) */
#define VREL_RM_QUEUE_MODE_QUEUE 1   /* queue control */
#define VREL_RM_QUEUE_MODE_STARTUP 2 /* start-up ("STARTUP" in log lines) */

/* The start-up step before its first refresh (bits per second). */
#define VREL_RM_QUEUE_INITIAL_STEP 11936.0f

/* Algorithm state, zero at creation except credit (1). */
typedef struct vrel_rm_queue_state {
    float alpha;                      /* queue target in bits / 1000 */
    float in_factor;                  /* TCP-friendly switch bounds, in units of queue_ms */
    float out_factor;                 /*   ... */
    float queue_ms;                   /* queue target (ms) */
    float r_step;                     /* start-up step (bits per second) */
    float pre_rate_rcv_uns;           /* the previous un-desampled received rate */
    uint64_t credit;                  /* relaxes the soft cap of mode 1; only grows */
    uint64_t pre_rate_new_ss;         /* the previous start-up rate */
    struct timeval startup_time_prev; /* last refresh of r_step (zero at first) */
    struct timeval log_time_prev;     /* last periodic log line */
    int32_t updated;                  /* 1 after the first update */
} vrel_rm_queue_state_t;

/*
 * Creates a queue-scaling module (common steps as vrel_create_rate_module),
 * reading |rtt| and |stats| (neither owned; |stats| may be NULL until the
 * receiver has data, it then counts as all zero). NULL when |params| is NULL
 * or memory runs out.
 */
ZV_EXPORT vrel_rate_module_t *vrel_create_rm_queue_scaling(uint16_t on, rtt_t *rtt,
                                                           vrel_rate_stats_t *stats,
                                                           const vrel_rate_module_params_t *params,
                                                           const struct timeval *start);

/* The queue target (ms) and switch factors for |r_est| (outputs may be NULL). */
ZV_EXPORT void vrel_rm_queue_targets(uint64_t r_est, float *queue_ms, float *in_factor,
                                     float *out_factor);

/*
 * The queue measure's amplification for a sending rate |rate|, a smoothed
 * received rate |rs| (> 0) and a first-transmission share |qos|: the
 * factor drttp = (queue_ms / 6 + delay) x amp. |nqd| and |nqdp| (may be
 * NULL) receive the intermediate values.
 */
ZV_EXPORT float vrel_rm_queue_amp(float rate, float rs, float qos, float *nqd, float *nqdp);

ZV_END_DECLS

#endif /* VREL_RATE_QUEUE_H */
