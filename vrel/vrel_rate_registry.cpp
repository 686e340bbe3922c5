/*
 * vrel_rate_registry.cpp - the table of rate-control module constructors
 * and creation by type and algorithm.
 */
#include "vrel_rate_registry.h"

#include <stddef.h>

#include "vrel_rate_adv.h"
#include "vrel_rate_delay.h"
#include "vrel_rate_internal.h"
#include "vrel_rate_io.h"
#include "vrel_rate_queue.h"
#include "vrel_rate_vlink.h"
#include "zv_log.h"

namespace {

/* Every constructor takes the same arguments here; each reads what its type uses. */
using create_f = vrel_rate_module_t *(*)(uint16_t on, rtt_t *rtt, vrel_rate_stats_t *stats,
                                         void *aux, const vrel_rate_module_params_t *params,
                                         const struct timeval *start);

// Rows are matched by type first; alg is compared only when by_alg is set, so in the other rows it
// is filler. A null create marks a known algorithm for which creation yields NULL without an error
// line, unlike an algorithm that has no row.
struct constructor {
    uint16_t type;
    bool by_alg;     /* the type has one row per algorithm (NET); else one row for any */
    uint16_t alg;    /* VREL_RM_ALG_* when by_alg */
    create_f create; /* nullptr: the algorithm runs without a module */
};

// Drops aux so that the delay constructor fits create_f. The constructors' parameter lists differ,
// and the table needs one function pointer type for its rows.
vrel_rate_module_t *create_delay(uint16_t on, rtt_t *rtt, vrel_rate_stats_t *stats, void *,
                                 const vrel_rate_module_params_t *params,
                                 const struct timeval *start) {
    return vrel_create_rm_delay_generic(on, rtt, stats, params, start);
}

vrel_rate_module_t *create_queue(uint16_t on, rtt_t *rtt, vrel_rate_stats_t *stats, void *,
                                 const vrel_rate_module_params_t *params,
                                 const struct timeval *start) {
    return vrel_create_rm_queue_scaling(on, rtt, stats, params, start);
}

vrel_rate_module_t *create_adv(uint16_t on, rtt_t *rtt, vrel_rate_stats_t *stats, void *,
                               const vrel_rate_module_params_t *params,
                               const struct timeval *start) {
    return vrel_create_rm_adv_generic(on, rtt, stats, params, start);
}

// aux arrives untyped, so the caller has to pair the VLINK type with a vrel_vlink_rc_view_t or
// NULL; the cast can't detect another record.
vrel_rate_module_t *create_vlink(uint16_t on, rtt_t *rtt, vrel_rate_stats_t *stats, void *aux,
                                 const vrel_rate_module_params_t *params,
                                 const struct timeval *start) {
    return vrel_create_rm_vlink_delay(on, rtt, stats, static_cast<vrel_vlink_rc_view_t *>(aux),
                                      params, start);
}

// Takes no statistics, and has the same precondition as create_vlink(): aux has to be a
// vrel_rm_io_aux_t.
vrel_rate_module_t *create_io(uint16_t on, rtt_t *rtt, vrel_rate_stats_t *, void *aux,
                              const vrel_rate_module_params_t *params,
                              const struct timeval *start) {
    return vrel_create_rm_io_generic(on, rtt, static_cast<vrel_rm_io_aux_t *>(aux), params, start);
}

// The scan stops at the first match, so a second row for a type with by_alg false would never be
// reached.
constexpr constructor k_constructors[] = {
    {VREL_RM_TYPE_NET, true, VREL_RM_ALG_DELAY, create_delay},
    {VREL_RM_TYPE_NET, true, VREL_RM_ALG_QUEUE, create_queue},
    {VREL_RM_TYPE_NET, true, VREL_RM_ALG_ALPHA, create_adv},
    {VREL_RM_TYPE_NET, true, VREL_RM_ALG_AIR, nullptr},
    {VREL_RM_TYPE_VLINK, false, 0, create_vlink},
    {VREL_RM_TYPE_IO, false, 0, create_io},
};

} // namespace

vrel_rate_module_t *vrel_create_rate_module(uint16_t type, uint16_t alg, uint16_t on, rtt_t *rtt,
                                            vrel_rate_stats_t *stats, void *aux,
                                            const vrel_rate_module_params_t *params,
                                            const struct timeval *start) {
    if (!rm_creation_valid(type, alg, on, params))
        return nullptr;
    // Tells the two failures apart after the scan: a NET request whose alg has no row passes the
    // four NET rows and is reported as a bad algorithm, while a type without rows is reported as a
    // bad type.
    bool type_known = false;
    for (const constructor &c : k_constructors) {
        if (c.type != type)
            continue;
        type_known = true;
        // For VLINK and IO whatever alg the caller gave is ignored.
        if (!c.by_alg || c.alg == alg)
            return c.create != nullptr ? c.create(on, rtt, stats, aux, params, start) : nullptr;
    }
    // Only NET chooses among algorithms.
    if (type_known)
        zv_err("Unsupported NET rate adapt alg %hu", alg);
    else
        zv_err("Unsupported rate module type %hu", type);
    return nullptr;
}
