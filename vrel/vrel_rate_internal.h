/*
 * vrel_rate_internal.h - helpers shared by the rate-control modules (not
 * exported): time differences, rate conversion and the common constructor.
 */
#ifndef VREL_RATE_INTERNAL_H
#define VREL_RATE_INTERNAL_H

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "vrel_rate.h"

/* Microseconds from |earlier| to |later| (negative when |later| comes first). */
static inline int64_t rm_usec_between(const struct timeval *later, const struct timeval *earlier) {
    return (static_cast<int64_t>(later->tv_sec) - earlier->tv_sec) * 1000000 +
           (static_cast<int64_t>(later->tv_usec) - earlier->tv_usec);
}

/* A computed rate as whole bits per second: negative or NaN give 0, huge values the largest. */
static inline uint64_t rm_to_rate(double value) {
    if (!(value > 0.0))
        return 0;
    if (value >= 18446744073709549568.0)
        return UINT64_MAX;
    return static_cast<uint64_t>(value);
}

/* The whole part of |value| as an interval (microseconds), 0 for a negative value. */
static inline uint32_t rm_to_interval(double value) {
    if (!(value > 0.0))
        return 0;
    if (value >= 4294967295.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(value);
}

/* Reads the clock into |out| unless |in| is given. */
void rm_now(const struct timeval *in, struct timeval *out);

/*
 * The checks of a creation by type (vrel_rate_registry.h) and of a module's
 * own set-up: false for a NULL |params| (silently) and for an invalid policy
 * or priority ("Internal error: invalid rate policy %d", "Internal error:
 * invalid rate priority %d"); otherwise true, with "Creating rate module:
 * type %hu alg %hu on %hu" at debug level 1.
 */
bool rm_creation_valid(uint16_t type, uint16_t alg, uint16_t on,
                       const vrel_rate_module_params_t *params);

/*
 * The constructor steps every module shares: a zeroed module and a zeroed
 * state of |state_size| bytes, enabled = |on|, mode -1, |params|, |rtt|,
 * |stats|, |aux|, the operations, last_update = |start| (or now) and, when
 * |net|, last_brtt_check likewise. NULL (nothing leaked) when memory runs
 * out or |params| is NULL.
 */
vrel_rate_module_t *rm_new(uint16_t type, uint16_t on, rtt_t *rtt, vrel_rate_stats_t *stats,
                           void *aux, const vrel_rate_module_params_t *params,
                           const struct timeval *start, size_t state_size, vrel_rm_init_f init,
                           vrel_rm_update_f update, vrel_rm_cleanup_f cleanup,
                           vrel_rm_validate_brtt_f validate_brtt, bool net);

/* Frees |module| and its state (the common cleanup); NULL is ignored. */
void rm_free(vrel_rate_module_t *module);

/* A priority of 0 becomes normal; with |complain| the error line of an update is logged first. */
void rm_fix_priority(vrel_rate_module_t *module, bool complain);

/* True when the module takes updates: enabled and not under the fixed policy. */
bool rm_active(const vrel_rate_module_t *module);

/* The "RATE init ..." debug line (interval shown in whole milliseconds). */
void rm_log_init(const vrel_rate_module_t *module, float r_step, int level_log);

#endif /* VREL_RATE_INTERNAL_H */
