/*
 * vrel_rate.h - the rate-control module framework.
 *
 * The data rate of a session is decided at its receiving end. The receiver
 * keeps a set of at most 10 rate-control modules; each looks at the
 * transfer from one angle (the network path, a virtual link sharing a
 * trunk, the local disk) and proposes a rate in bits per second. At every
 * rate evaluation the receiver's data thread lets each module whose update
 * interval has run out compute a new proposal, and the session adopts the
 * least proposal of the enabled modules (vrel_rate_module_set_eval).
 *
 * Module types: NET (one algorithm per session: delay, queue scaling or
 * advanced generic, see vrel_rate_delay.h, vrel_rate_queue.h,
 * vrel_rate_adv.h), VLINK (vrel_rate_vlink.h) and IO (vrel_rate_io.h).
 * This framework names none of them: each module is built with its helpers
 * and brings its operations, and creation by type and algorithm reads the
 * table of constructors in vrel_rate_registry.h, which stands above the
 * modules.
 *
 * Every piece of algorithm state lives in its module (and the module in
 * the session's set), so a process that runs one session after another
 * starts each session's rate control afresh.
 *
 * Time values are struct timeval from zv_time_gettimeofday; differences
 * are exact in microseconds. A clock that steps backwards makes every
 * module due at once instead of stalling it.
 *
 * Threads: creation, initialisation and the autocorrection record belong
 * to the thread negotiating the session; evaluation, updates and base-RTT
 * checks to the receiver's data thread; cleanup runs after that thread has
 * ended. Two things cross threads and are safe for it: the enabled flag
 * (vrel_enable_rate_module / vrel_disable_rate_module, atomic; the
 * management channel switches a VLINK module on) and the IO module's long
 * loop, which runs on the disk writer's thread under the IO module's own
 * lock (vrel_rate_io.h).
 */
#ifndef VREL_RATE_H
#define VREL_RATE_H

#include <stdint.h>
#include <sys/time.h>

#include "vrel_rtt.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Module types. */
#define VREL_RM_TYPE_NET 1   /* the network path */
#define VREL_RM_TYPE_VLINK 2 /* a virtual link (vrel_vlink.h) */
#define VREL_RM_TYPE_IO 3    /* the local disk */

/* NET algorithms. */
#define VREL_RM_ALG_NONE 0  /* "alg_none": refused */
#define VREL_RM_ALG_DELAY 1 /* "alg_delay": delay-based */
#define VREL_RM_ALG_QUEUE 2 /* "alg_queue": queue scaling */
#define VREL_RM_ALG_ALPHA 3 /* "alg_alpha": advanced generic */
#define VREL_RM_ALG_AIR 4   /* "alg_air": no module is created */

/* Rate policies as the modules see them. */
#define VREL_RM_POLICY_FIXED 0
#define VREL_RM_POLICY_ADAPTIVE 1
#define VREL_RM_POLICY_TRICKLE 2
#define VREL_RM_POLICY_UNSET 255

/* Priorities: 0 unset (taken as normal, with an error line), 1 high, 2 normal. */
#define VREL_RM_PRIORITY_UNSET 0
#define VREL_RM_PRIORITY_HIGH 1
#define VREL_RM_PRIORITY_NORMAL 2

/* Modules a set holds. */
#define VREL_RM_MAX_MODULES 10

/* Least rate the queue-scaling, advanced and IO modules ever propose (bits per second). */
#define VREL_RM_RATE_FLOOR 11936

/* Microseconds between two base-RTT checks of a module. */
#define VREL_RM_BRTT_CHECK_USEC 100000

/*
 * The receiver's rate statistics: what the receiver's data thread samples
 * (received rates every sampling, loss every fourth) and the NET modules
 * read. All rates are bits per second, capped at the session's target rate.
 * Filled and read on the receiver's data thread only.
 */
typedef struct vrel_rate_stats {
    uint64_t rate_rcv;         /* received rate over the last four samplings */
    uint64_t rate_rcv_uns;     /* un-desampled received rate: over the last sampling */
    uint64_t rate_loss;        /* rate of blocks lost over the last four samplings */
    uint64_t rate_rcv_uns_max; /* largest un-desampled received rate seen */
    uint64_t rate_rcv_smooth;  /* (99 x previous + rate_rcv) / 100 at every sampling */
    float qos;         /* blocks received as first transmissions / all blocks received, since the
                          session began (0..1) */
    float loss_pct;    /* loss percentage of the last four samplings (0..100) */
    float rex_pend_m;  /* retransmission requests pending / 2^20 (shown in log lines) */
    float store_ratio; /* new blocks stored / data datagrams received (shown in log lines) */
} vrel_rate_stats_t;

/* The policy and rates handed to a module at creation and before every update. */
typedef struct vrel_rate_module_params {
    uint32_t policy;         /* VREL_RM_POLICY_* */
    uint32_t priority;       /* VREL_RM_PRIORITY_* */
    uint32_t aggressiveness; /* thousandths; 0 = not set (factor 1) */
    uint32_t tcp_friendly;   /* 0 or 1 */
    uint64_t target_rate;    /* bits per second */
    uint64_t min_rate;       /* bits per second */
    uint64_t r_est;          /* bottleneck estimate (bits per second), or the target rate when the
                                session has none; queue targets and ramps are sized from it */
} vrel_rate_module_params_t;

/*
 * State of the base-RTT autocorrection of a receiving session (made only
 * when the session's rtt_autocorrect option is on).
 */
typedef struct vrel_brtt_autocorrect {
    uint32_t len;        /* window length (samples), 1..256 */
    uint32_t reset_brtt; /* base RTT measured at UDP set-up (ms) */
    float varidx_max;    /* variation index below which the delay law counts as settled */
    float *rates;        /* len samples of the module rate (bits per second; owned) */
    float *drtt;         /* len samples of the queueing delay (ms; owned) */
    float alpha;         /* copied from the delay module before each check */
    float queue_ms;      /* copied from the delay module before each check */
    int32_t index;       /* next sample position */
    int32_t low_count;   /* samples of the window whose queueing delay was below queue_ms */
} vrel_brtt_autocorrect_t;

typedef struct vrel_rate_module vrel_rate_module_t;

/* Module operations. |arg| of update: 0 for the evaluation cycle; the IO module's handle for its
 * long loop. */
typedef void (*vrel_rm_init_f)(vrel_rate_module_t *module);
typedef void (*vrel_rm_update_f)(vrel_rate_module_t *module, void *arg);
typedef void (*vrel_rm_cleanup_f)(vrel_rate_module_t *module);
typedef int (*vrel_rm_validate_brtt_f)(vrel_rate_module_t *module, vrel_brtt_autocorrect_t *ac);
/* The evaluation cycle's step of a module that has its own (vrel_rate_module_set_eval). */
typedef void (*vrel_rm_eval_f)(vrel_rate_module_t *module, const vrel_rate_module_params_t *params,
                               uint64_t current_rate, const struct timeval *now);

/* One rate-control module. */
struct vrel_rate_module {
    uint16_t type;            /* VREL_RM_TYPE_* */
    uint16_t enabled;         /* only an enabled module is updated and counted (read it through
                                 vrel_rate_module_is_enabled from another thread) */
    int32_t mode;             /* -1 until init has run; then the algorithm's mode */
    uint64_t rate_current;    /* the module's proposal (bits per second) */
    uint32_t policy;          /* the last vrel_rate_module_params_t received, same order */
    uint32_t priority;        /*   ... */
    uint32_t aggressiveness;  /*   ... (thousandths) */
    uint32_t tcp_friendly;    /*   ... */
    uint64_t target_rate;     /*   ... (bits per second) */
    uint64_t min_rate;        /*   ... (bits per second) */
    uint64_t r_est;           /*   ... (bits per second) */
    rtt_t *rtt;               /* round-trip estimator the module reads (not owned; NET modules write
                                 its prev_s) */
    vrel_rate_stats_t *stats; /* the receiver's rate statistics (NET; not owned) */
    void *aux;                /* VLINK: the link's rate-control view; IO: the disk-fill
                                 record; NULL for NET (not owned) */
    void *state;              /* the algorithm's own state (owned) */
    vrel_rm_init_f init;      /* operations, in this order */
    vrel_rm_update_f update;  /*   ... */
    vrel_rm_cleanup_f cleanup;             /*   ... frees the state and the module */
    vrel_rm_validate_brtt_f validate_brtt; /*   ... delay modules only, else NULL */
    vrel_rm_eval_f eval;                   /*   ... IO modules only (it takes the session's
                                              current rate first), else NULL: the common step */
    uint32_t update_interval;              /* microseconds; set by init and every update */
    struct timeval now;                    /* time of the evaluation in progress (set by the caller
                                              before update) */
    struct timeval last_update;            /* time of the last update; creation time at first */
    struct timeval last_brtt_check;        /* time of the last base-RTT check (NET modules) */
};

/* A session's modules: entries 0..count-1 in order of addition. */
typedef struct vrel_rate_module_set {
    int32_t count;
    vrel_rate_module_t *modules[VREL_RM_MAX_MODULES];
} vrel_rate_module_set_t;

/* The name of NET algorithm |alg| as log lines print it ("alg_delay" ...); "alg_unknown" for
 * others. */
ZV_EXPORT const char *vrel_rate_alg_name(uint16_t alg);

/* Empties |set| (caller storage); no module is freed. NULL is ignored. */
ZV_EXPORT void vrel_rate_module_set_init(vrel_rate_module_set_t *set);

/* A new empty set from the engine allocator; NULL when memory runs out. */
ZV_EXPORT vrel_rate_module_set_t *vrel_rate_module_set_create(void);

/*
 * Cleans up every module of |*set| (vrel_cleanup_all_rate_modules), frees
 * the set and sets |*set| to NULL. NULL or an empty pointer is ignored.
 */
ZV_EXPORT void vrel_rate_module_set_destroy(vrel_rate_module_set_t **set);

/*
 * Appends |module| to |set|, which then owns it. Returns 0; -1 when the
 * set already holds 10 modules ("failed to add rate module, too many
 * modules (%u)" with the count) or for a NULL argument.
 */
ZV_EXPORT int vrel_add_rate_module(vrel_rate_module_set_t *set, vrel_rate_module_t *module);

/* Calls cleanup on every module of |set| and sets its count to 0. NULL is ignored. */
ZV_EXPORT void vrel_cleanup_all_rate_modules(vrel_rate_module_set_t *set);

/* Calls |module|'s cleanup (which frees it). NULL is ignored. */
ZV_EXPORT void vrel_rate_module_cleanup(vrel_rate_module_t *module);

/* Sets enabled to 1 or 0 (atomically; any thread). 0; -1 for NULL. */
ZV_EXPORT int vrel_enable_rate_module(vrel_rate_module_t *module);
ZV_EXPORT int vrel_disable_rate_module(vrel_rate_module_t *module);

/* The enabled flag, read atomically; 0 for NULL. */
ZV_EXPORT int vrel_rate_module_is_enabled(const vrel_rate_module_t *module);

/*
 * The first module of |type| in set order, or NULL ("Unable to locate rate
 * module: type %hu" logged).
 */
ZV_EXPORT vrel_rate_module_t *vrel_locate_rate_module_by_type(vrel_rate_module_set_t *set,
                                                              uint16_t type);

/*
 * Copies the seven values of |params| into |module|. Nothing when either
 * is NULL; an invalid policy or priority is logged as at creation and the
 * module keeps its values.
 */
ZV_EXPORT void vrel_rate_module_update_params(vrel_rate_module_t *module,
                                              const vrel_rate_module_params_t *params);

/*
 * 1 when |now| (NULL: the clock) lies strictly more than update_interval
 * microseconds after last_update, or before it (the clock stepped back);
 * else 0, also for a NULL module.
 */
ZV_EXPORT int vrel_rate_module_check_update(const vrel_rate_module_t *module,
                                            const struct timeval *now);

/* Runs |module|'s init (a second call does nothing). NULL is ignored. */
ZV_EXPORT void vrel_rate_module_init(vrel_rate_module_t *module);

/* Runs |module|'s update with |arg| when the module is enabled. */
ZV_EXPORT void vrel_rate_module_update(vrel_rate_module_t *module, void *arg);

/*
 * The result of |module|'s validate_brtt with |ac| when the module is
 * enabled and has that operation; else 0.
 */
ZV_EXPORT int vrel_rate_module_validate_brtt(vrel_rate_module_t *module,
                                             vrel_brtt_autocorrect_t *ac);

/*
 * 1 when |module| is enabled, has validate_brtt and |now| (NULL: the
 * clock) lies more than 100000 microseconds after last_brtt_check (or
 * before it); else 0.
 */
ZV_EXPORT int vrel_rate_module_check_brtt_reset(const vrel_rate_module_t *module,
                                                const struct timeval *now);

/*
 * The base-RTT autocorrection step on |module|'s estimator with the window
 * |ac| (the caller has copied alpha and queue_ms into |ac|): stores the
 * module rate and the queueing delay (srtt - brtt); abandons the window
 * when more than a quarter of its samples had a short queue; on a full
 * window whose mean queueing delay exceeds 2.5 ms, whose variation index
 * is below varidx_max and while the rate is below the target, sets the
 * estimator's brtt to reset_brtt ("base RTT reset from %u(ms) to %u(ms),
 * var=%.2f" at debug level 1) and returns 1. Otherwise 0, also for a NULL
 * module or |ac| or a module rate of 0 (nothing changes then).
 */
int rm_validate_brtt(vrel_rate_module_t *module, vrel_brtt_autocorrect_t *ac);

/*
 * A new autocorrection record: |histlen| samples (36 when 0, 256 when
 * larger), |varidx| (0.05 when 0) and the set-up base RTT |reset_brtt_ms|.
 * Returns it (vrel_brtt_autocorrect_destroy), or NULL with "failed to
 * allocate memory (brtt autocorrect)" logged; the caller records engine
 * error 26.
 */
ZV_EXPORT vrel_brtt_autocorrect_t *vrel_brtt_autocorrect_create(uint32_t histlen, double varidx,
                                                                uint32_t reset_brtt_ms);

/* Frees |*ac| with its samples and sets it to NULL; NULL is ignored. */
ZV_EXPORT void vrel_brtt_autocorrect_destroy(vrel_brtt_autocorrect_t **ac);

/*
 * One rate evaluation of the receiver's data thread over |set|.
 *   |params|       the session's policy, priority, aggressiveness, TCP-friendly
 *                  flag (0/1), target and minimum rate and estimate (the
 *                  bottleneck estimate, or the target rate when that is 0)
 *   |current_rate| in/out: the session's current rate (bits per second)
 *   |ac|           the autocorrection record, NULL when the option is off
 *   |now|          the time of the evaluation (NULL: read once from the clock)
 *   |brtt_resets|  incremented for each base-RTT reset (may be NULL)
 * Under the fixed policy no module runs and the current rate becomes the
 * target rate. Otherwise every module in order whose update is due gets
 * |params|, |now| and its update, or runs its own evaluation step where it
 * has one (an IO module is first set to the current rate), then its
 * base-RTT check when |ac| is given and due; the least
 * proposal of the enabled modules (the first enabled one even when it is
 * above the current rate; the earlier of equal ones) becomes the current
 * rate. With no enabled module the rate stays.
 * Returns 1 when an adaptive evaluation changed the current rate (the
 * caller schedules the rate-adapt component at once), else 0.
 */
ZV_EXPORT int vrel_rate_module_set_eval(vrel_rate_module_set_t *set,
                                        const vrel_rate_module_params_t *params,
                                        uint64_t *current_rate, vrel_brtt_autocorrect_t *ac,
                                        const struct timeval *now, uint32_t *brtt_resets);

ZV_END_DECLS

#endif /* VREL_RATE_H */
