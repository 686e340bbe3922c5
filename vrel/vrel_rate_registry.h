/*
 * vrel_rate_registry.h - creation of rate-control modules by type and
 * algorithm.
 *
 * The framework (vrel_rate.h) knows no algorithm, and each algorithm module
 * (vrel_rate_delay.h, vrel_rate_queue.h, vrel_rate_adv.h, vrel_rate_vlink.h,
 * vrel_rate_io.h) builds on the framework's helpers. The registry stands
 * above both: one table of constructors names every module type and NET
 * algorithm, and creation by type reads it. A new algorithm is one row of
 * that table; neither the framework nor the other modules change.
 *
 * The table is constant data, filled before any code runs, so creation works
 * at any time (also from another static initialiser); and whoever creates a
 * module by type links this file, which names every module, so no module can
 * be left out of a static link.
 */
#ifndef VREL_RATE_REGISTRY_H
#define VREL_RATE_REGISTRY_H

#include <stdint.h>
#include <sys/time.h>

#include "vrel_rate.h"
#include "vrel_rtt.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/*
 * Creates a module of |type| (and, for NET, algorithm |alg|) through the
 * algorithm's constructor: enabled = |on|, mode -1, the seven values of
 * |params|, the estimator |rtt|, the statistics |stats| (NET), the auxiliary
 * record |aux| (VLINK: the link's vrel_vlink_rc_view_t; IO: the
 * vrel_rm_io_aux_t), and last_update (and for NET last_brtt_check) =
 * |start| or the current time when |start| is NULL. The module is not
 * initialised (vrel_rate_module_init).
 * Returns the module (free it with vrel_rate_module_cleanup, or through the
 * set), or NULL: silently for a NULL |params|, for alg 4 ("alg_air") and
 * when memory runs out; with "Internal error: invalid rate policy %d"
 * (policy neither below 3 nor 255), "Internal error: invalid rate priority
 * %d" (priority above 2), "Unsupported NET rate adapt alg %hu" or
 * "Unsupported rate module type %hu".
 */
ZV_EXPORT vrel_rate_module_t *vrel_create_rate_module(uint16_t type, uint16_t alg, uint16_t on,
                                                      rtt_t *rtt, vrel_rate_stats_t *stats,
                                                      void *aux,
                                                      const vrel_rate_module_params_t *params,
                                                      const struct timeval *start);

ZV_END_DECLS

#endif /* VREL_RATE_REGISTRY_H */
