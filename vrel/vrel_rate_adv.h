/*
 * vrel_rate_adv.h - the advanced generic NET rate algorithm ("alg_alpha").
 *
 * A phased controller. Start-up (mode 2) ramps from a small start rate by
 * a fixed step while congestion control would still raise the rate; slow
 * start (mode 3) bursts to ten times the received rate (twice the largest
 * received rate once the RTT has doubled) for at least seven updates and
 * more than 2 s; the drain (mode 4) nearly stops the sender (a thousandth
 * of the largest received rate) for at least seven updates and more than
 * 1 s so that the bottleneck queue empties and the estimator sees the base
 * RTT; congestion control proper (mode 1) then moves the rate towards a
 * target RTT about 10 ms above the base RTT with a window target and a
 * smoothed increment with momentum. There is no way back to an earlier
 * phase.
 *
 * The phase counters and phase start times live in the module state, so
 * every session goes through its own phases (a later session of the same
 * process no longer skips them).
 *
 * Reads the estimator (last sample, maximum, srtt, brtt; writes prev_s)
 * and the receiver's rate statistics; no base-RTT check. Runs on the
 * receiver's data thread.
 */
#ifndef VREL_RATE_ADV_H
#define VREL_RATE_ADV_H

#include "vrel_rate.h"

ZV_BEGIN_DECLS

/* Modes. */
#define VREL_RM_ADV_MODE_CONGESTION 1
#define VREL_RM_ADV_MODE_STARTUP 2
#define VREL_RM_ADV_MODE_SLOWSTART 3
#define VREL_RM_ADV_MODE_DRAIN 4

/* Algorithm state, zero at creation. */
typedef struct vrel_rm_adv_state {
    float alpha;              /* R / 4000, recomputed at every update */
    float w;                  /* window target (bits / 1000) */
    float gamma;              /* the last gain */
    float inc;                /* the smoothed increment (bits per second) */
    float queue_ms;           /* always 10 */
    float r_step;             /* start-up increment per step (bits per second) */
    float bq;                 /* delay added to the base RTT to form the update interval (ms) */
    struct timeval t_startup; /* start of the start-up phase (the first congestion step) */
    struct timeval t_ss;      /* start of slow start */
    struct timeval t_brtt;    /* start of the drain */
    uint32_t startup_count;   /* start-up steps (and congestion steps after the first) */
    uint32_t ss_count;        /* slow-start steps */
    uint32_t drain_count;     /* drain steps */
    uint32_t con_count;       /* congestion steps (only the first one matters) */
} vrel_rm_adv_state_t;

/*
 * Creates an advanced generic module (common steps as
 * vrel_create_rate_module), reading |rtt| and |stats| (neither owned;
 * |stats| NULL counts as all zero). NULL when |params| is NULL or memory
 * runs out.
 */
ZV_EXPORT vrel_rate_module_t *vrel_create_rm_adv_generic(uint16_t on, rtt_t *rtt,
                                                         vrel_rate_stats_t *stats,
                                                         const vrel_rate_module_params_t *params,
                                                         const struct timeval *start);

ZV_END_DECLS

#endif /* VREL_RATE_ADV_H */
