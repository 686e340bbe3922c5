/*
 * vrel_rate_io.h - the disk-I/O rate module (type 3).
 *
 * Keeps the receiver's write buffer in front of the disk from overflowing.
 * Two loops:
 *  - the short loop runs in the rate evaluation of the receiver's data
 *    thread: while the buffer holds more than buf_min units it scales the
 *    rate by the free room, rate x (total - used) / (total - buf_target),
 *    which lowers the rate above the target fill and raises it below;
 *  - the long loop runs on the disk writer's thread
 *    (vrel_rate_module_io_update): while the buffer is above buf_min it
 *    moves a rate of its own towards where write-queue delay x rate equals
 *    1000 x the target buffer content, and the next short update adopts
 *    each long result once.
 * Proposals never fall below 11936 bps.
 *
 * The buffer figures come from an occupancy callback of the data-session
 * layer, called without any lock of this module held.
 *
 * Threads: the two loops run on different threads; the module's state and
 * its rate parameters are guarded by the module's own lock (taken by both
 * loops and by vrel_rm_io_eval_update), so neither loop sees the other's
 * half-written figures.
 */
#ifndef VREL_RATE_IO_H
#define VREL_RATE_IO_H

#include "vrel_error.h"
#include "vrel_rate.h"
#include "zv_thread.h"

ZV_BEGIN_DECLS

/*
 * Occupancy callback: writes the units in use, the total units and the
 * write-queue delay in milliseconds (units in use x the time one unit
 * takes to write) for |handle|. Each output may be NULL; an output left
 * alone counts as 0 (a callback that writes nothing leaves the module
 * proposing the target rate).
 */
typedef void (*vrel_rm_io_occupied_f)(void *handle, uint32_t *used, uint32_t *total,
                                      uint32_t *delay_ms);

/* The session's disk-fill record (the IO module's aux). */
typedef struct vrel_rm_io_aux {
    uint64_t buf_size;              /* bytes of one buffer unit */
    float buf_min;                  /* units in use above which the module acts */
    float buf_target;               /* units in use the module aims at */
    vrel_rm_io_occupied_f occupied; /* the occupancy callback */
    void *handle;                   /* passed to it */
} vrel_rm_io_aux_t;

/* IO module state, zero at creation. */
typedef struct vrel_rm_io_state {
    float target_bits;      /* target buffer content in bits: buf_size x buf_target x 8 */
    uint32_t congested;     /* 1 while the long loop sees the buffer above buf_min */
    uint32_t long_count;    /* long updates made while congested */
    uint64_t long_rate;     /* the long loop's rate (bits per second) */
    uint32_t rc_update_cnt; /* the long update the short loop last adopted */
    void *owned;            /* memory the module frees at cleanup (vrel_rate_module_io_init) */
    zv_mutex_t lock;        /* guards the module's figures between the two loops (leaf lock) */
} vrel_rm_io_state_t;

/*
 * Creates an IO module (common steps as vrel_create_rate_module; only
 * last_update is set from |start|): enabled = |on|, reading |rtt|'s base
 * RTT and the disk-fill record |aux| (neither owned). NULL when |params| is
 * NULL or memory runs out.
 */
ZV_EXPORT vrel_rate_module_t *vrel_create_rm_io_generic(uint16_t on, rtt_t *rtt,
                                                        vrel_rm_io_aux_t *aux,
                                                        const vrel_rate_module_params_t *params,
                                                        const struct timeval *start);

/* What the data-session layer sets the IO module up with. */
typedef struct vrel_rm_io_setup {
    uint64_t unit_size;                      /* bytes of one buffer unit */
    vrel_rm_io_occupied_f occupied;          /* occupancy callback */
    void *handle;                            /* passed to it */
    float buf_min;                           /* storage_rc_buf_min */
    float buf_target;                        /* storage_rc_buf_target */
    uint16_t on;                             /* the user option storage_rc_adaptive */
    const vrel_rate_module_params_t *params; /* the session's policy and rates */
    const struct timeval *start;             /* the session's start time (NULL: now) */
    uint32_t base_rtt_ms;                    /* base RTT measured at UDP set-up */
} vrel_rm_io_setup_t;

/*
 * Sets up the session's IO module from |setup|: its own estimator (mode
 * 3, fed the set-up base RTT) and disk-fill record, both owned by the
 * module ("IO INIT buf_size=%llu buf_min=%f buf_target=%f" at debug level
 * 1); the module is created, added to |set| and initialised, and stored in
 * |*out| (may be NULL).
 * Returns 0; 12 when memory runs out ("Internal error: failed to create rtt
 * info: insufficient memory", or "Internal error: failed to create I/O rate
 * module" with engine error 26 recorded in |err|); 55 when the set is full
 * (engine error 95 recorded); 22 for NULL arguments.
 */
ZV_EXPORT int vrel_rate_module_io_init(vrel_rate_module_set_t *set, const vrel_rm_io_setup_t *setup,
                                       vrel_error_t *err, vrel_rate_module_t **out);

/*
 * The disk writer's long update: takes |params| (the session's current
 * policy, rates and estimate) and runs the long loop. Any thread; NULL is
 * ignored.
 */
ZV_EXPORT void vrel_rate_module_io_update(vrel_rate_module_t *module,
                                          const vrel_rate_module_params_t *params);

/*
 * The evaluation cycle's step for an IO module (vrel_rate_module_set_eval):
 * under the module's lock takes |params|, sets the proposal to the
 * session's |current_rate|, stores |now|, runs the short loop and sets
 * last_update.
 */
ZV_EXPORT void vrel_rm_io_eval_update(vrel_rate_module_t *module,
                                      const vrel_rate_module_params_t *params,
                                      uint64_t current_rate, const struct timeval *now);

ZV_END_DECLS

#endif /* VREL_RATE_IO_H */
