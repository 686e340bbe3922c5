/*
 * vrel_ott.h - one-way transit from the peer, corrected for clock skew.
 *
 * The sending end pairs every net-tick value that arrives from the receiver
 * (the receiver's ticker when it sent a session-control datagram) with its
 * own ticker at arrival. The difference is the one-way
 * transit plus the unknown offset between the two clocks; only its changes
 * matter (queueing). Because the two clocks also run at slightly different
 * rates, the record estimates that drift (the skew) from the last 300
 * observations by a lower convex hull in the plane (peer tick, local tick -
 * peer tick): the longest hull segment's slope is the raw fit, and the
 * skew is the mean of the raw fit and the previous one. Peer ticks are then
 * corrected by the skew before the transit is taken.
 *
 * Skew estimation starts after 300 observations and refits at most once
 * per 30 s of peer time. Every piece of state, including the previous raw
 * fit, lives in the record, so one session never inherits another's fit.
 *
 * A record belongs to the sending session's data thread (or the thread
 * negotiating the session) and has no lock.
 */
#ifndef VREL_OTT_H
#define VREL_OTT_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Observations kept (the ring's length). */
#define R_OTT_RING_LEN 300
/* Peer milliseconds after the last fit before the next refit. */
#define R_OTT_REFIT_MS 30000

/* One observation. */
typedef struct r_ott_obs {
    uint8_t valid; /* 1 while it may still be a hull point */
    uint8_t hull;  /* 1 when it lies on the lower hull */
    int32_t link;  /* ring index of the next hull point, -1 when none */
    int32_t x;     /* the peer's tick (ms) */
    int32_t y;     /* the local tick at arrival (ms) */
    int32_t cx;    /* the skew-corrected peer tick (ms) */
} r_ott_obs_t;

typedef struct r_ott {
    int32_t skew_enabled; /* 1 when clock-skew estimation is on */
    int32_t fit_start;    /* peer tick of the oldest observation at the last fit (origin of the
                             correction) */
    int32_t fit_end;      /* peer tick of the newest observation at the last fit */
    int32_t index;        /* ring position of the next observation */
    uint64_t count;       /* observations recorded */
    int64_t min_ott;      /* least corrected transit: local tick - corrected peer tick (ms) */
    int64_t cur_ott;      /* corrected transit of the newest observation (ms) */
    float skew;           /* estimated relative clock-rate difference */
    r_ott_obs_t *ring;    /* R_OTT_RING_LEN observations (owned; from the engine allocator) */
    float skew_prev;      /* the previous raw fit (0 at start) */
} r_ott_t;

/*
 * Zeroes |r| (a ring it still holds must be freed first with r_ott_fini:
 * the record may come uninitialised), allocates the zeroed ring and
 * turns skew estimation on unless |no_skew| is non-zero. Returns 0; -1 when
 * the ring cannot be allocated ("Cannot allocate memory for r_ott list !"
 * logged; the record then has no ring and the other calls do nothing).
 */
int r_ott_init(r_ott_t *r, int no_skew);

/* Frees the ring and clears the pointer; NULL record or ring: nothing. */
void r_ott_fini(r_ott_t *r);

/*
 * Writes the observation (|peer_tick|, |local_tick|) at the ring position
 * and counts it; call r_ott_update next. Nothing without a record or ring.
 */
void r_ott_record_new(r_ott_t *r, int32_t peer_tick, int32_t local_tick);

/*
 * Takes the newest observation into account: while no more than 300 have
 * been recorded it only advances the ring position; from the 301st on it
 * refits the skew when the newest peer tick lies more than 30000 ms after
 * the last fit, then sets the current transit of the newest observation and
 * lowers the least transit. Nothing without a record or ring.
 */
void r_ott_update(r_ott_t *r);

/* The current and least corrected transit (ms), and the skew; 0 for NULL. */
int64_t r_ott_get_cur(const r_ott_t *r);
int64_t r_ott_get_min(const r_ott_t *r);
float r_ott_get_skew(const r_ott_t *r);

ZV_END_DECLS

#endif /* VREL_OTT_H */
