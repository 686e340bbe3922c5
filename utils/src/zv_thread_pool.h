/*
 * zv_thread_pool.h - named pool of worker threads fed by a job queue.
 *
 * Jobs are queued on an unbounded zv_concurrent_queue_t and run by the pool's
 * threads in queue order. A finished job goes to the pool's completion queue
 * when the pool has one (the caller collects it with
 * zv_thread_pool_completed); otherwise its argument is handed to the pool's
 * job-data free callback (when there is one) and the job record is freed.
 * The pool keeps timing statistics and logs a warning for slow jobs; slow
 * jobs are never interrupted.
 *
 * Pool threads are named after the pool (cut to 15 bytes). An ended pool
 * thread is joined and replaced when the next job is queued.
 *
 * Results follow zv_queue.h: 0 or a positive count, otherwise a negated errno
 * value (-EINVAL, -EBUSY shut down, -ENOMEM, ...).
 *
 * Lifecycle: create (threads running) -> zv_thread_pool_shutdown (queued jobs
 * still run, then every thread ends and is joined) -> zv_thread_pool_destroy.
 */
#ifndef ZV_THREAD_POOL_H
#define ZV_THREAD_POOL_H

#include <stdint.h>
#include <sys/time.h>

#include "zv_defs.h"
#include "zv_queue.h"
#include "zv_thread.h"

ZV_BEGIN_DECLS

/* Most threads a pool starts. */
#define ZV_THREAD_POOL_MAX_THREADS 512
/* Size of a pool's name buffer (bytes, terminator included). */
#define ZV_THREAD_POOL_NAME_SIZE 128

/* A job's function: takes the job's argument, returns 0 on success. */
typedef int (*zv_thread_pool_func_t)(void *arg);

/* Releases a finished job's argument (pools without completion queue). */
typedef void (*zv_thread_pool_free_func_t)(void *arg);

/* One job (heap record from the platform's allocator). */
typedef struct zv_thread_pool_job {
    zv_thread_pool_func_t func; /* the function to run */
    void *arg;                  /* its argument */
    int result;                 /* the function's result */
    struct timeval start_time;  /* time of day when a pool thread took the job */
    uint64_t exec_usec;         /* execution time (µs): start to finish */
    struct timeval queued_time; /* time of day when the job was queued */
    uint64_t run_usec;          /* run time (µs): queued to finished */
} zv_thread_pool_job_t;

/* Statistics of a pool (zv_thread_pool_stats). */
typedef struct zv_thread_pool_stats {
    uint64_t longest_exec_usec; /* longest execution time (µs) */
    uint64_t total_exec_usec;   /* sum of execution times (µs) */
    uint64_t longest_run_usec;  /* longest run time (µs) */
    uint64_t total_run_usec;    /* sum of run times (µs) */
    uint64_t jobs_ok;           /* jobs whose function returned 0 */
    uint64_t jobs_failed;       /* jobs whose function returned non-zero */
} zv_thread_pool_stats_t;

/* Slow-job warning thresholds (zv_thread_pool_create); 0 switches a check off. */
typedef struct zv_thread_pool_thresholds {
    uint64_t exec_usec; /* warn when a job's execution time exceeds this (µs) */
    uint64_t run_usec;  /* else warn when its run time exceeds this (µs) */
} zv_thread_pool_thresholds_t;

struct zv_thread_pool;

/* Book-keeping of one thread slot (internal). */
typedef struct zv_thread_pool_slot {
    struct zv_thread_pool *pool; /* the owning pool */
    int state;                   /* 0 no thread, 1 running, 2 ended and not yet joined (atomic) */
} zv_thread_pool_slot_t;

/* A pool (heap record). */
typedef struct zv_thread_pool {
    char name[ZV_THREAD_POOL_NAME_SIZE]; /* the pool's name (at most 127 characters) */
    uint32_t thread_count;               /* threads started at creation */
    int32_t active_threads;              /* pool threads currently in their loop (under lock) */
    zv_concurrent_queue_t *jobs;         /* unbounded queue of zv_thread_pool_job_t */
    zv_concurrent_queue_t *completed;    /* unbounded queue of finished jobs, or NULL */
    zv_thread_pool_free_func_t job_data_free; /* releases finished jobs' arguments, or NULL */
    zv_mutex_t lock;                          /* guards the counters and statistics */
    uint64_t longest_exec_usec;               /* statistics (µs), see zv_thread_pool_stats_t */
    uint64_t total_exec_usec;
    uint64_t longest_run_usec;
    uint64_t total_run_usec;
    uint64_t jobs_ok;             /* jobs that returned 0 */
    uint64_t jobs_failed;         /* jobs that returned non-zero */
    uint64_t exec_threshold_usec; /* slow-job threshold on execution time (µs), 0 off */
    uint64_t run_threshold_usec;  /* slow-job threshold on run time (µs), 0 off */
    zv_thread_t threads[ZV_THREAD_POOL_MAX_THREADS]; /* thread handles, slots 0 .. thread_count-1 */
    int shutdown;                                    /* 1 after zv_thread_pool_shutdown */
    int stopping; /* 1 once shut-down has begun: no thread is started any more */
    zv_thread_pool_slot_t slots[ZV_THREAD_POOL_MAX_THREADS]; /* per-slot state (internal) */
} zv_thread_pool_t;

/*
 * Creates a pool named |name| (NULL: no name; at most 127 characters kept)
 * and starts min(|thread_count|, 512) threads. With |want_completion| the
 * pool keeps finished jobs in a completion queue; otherwise a finished job's
 * argument goes to |job_data_free| (when not NULL) and the job is freed.
 * |thresholds| (NULL: none) sets the slow-job warnings. Stores the pool at
 * |*out|; the caller shuts it down and destroys it.
 * Returns 0; -EINVAL for a NULL |out| or a |thread_count| of 0; -ENOMEM;
 * the error of starting a thread, negated (nothing is left behind).
 */
ZV_EXPORT int zv_thread_pool_create(zv_thread_pool_t **out, const char *name, uint32_t thread_count,
                                    int want_completion, zv_thread_pool_free_func_t job_data_free,
                                    const zv_thread_pool_thresholds_t *thresholds);

/*
 * Queues |func|(|arg|) as a new job. Returns 0; -EINVAL for a NULL pool or
 * |func|; -ENOMEM; -EBUSY once the pool is shut down. When the job cannot be
 * queued it does not run, its record is freed and |arg| stays the caller's.
 */
ZV_EXPORT int zv_thread_pool_submit(zv_thread_pool_t *pool, zv_thread_pool_func_t func, void *arg);

/*
 * Queues the caller's |job| (allocated with malloc/calloc; the pool owns and
 * frees it once queued). First restarts an ended pool thread when fewer
 * threads are active than the pool started. Stamps the queued time.
 * Returns 0; -EINVAL for a NULL pool, job or job function; -EBUSY once shut
 * down; -ENOMEM. On failure |job| stays the caller's.
 */
ZV_EXPORT int zv_thread_pool_execute(zv_thread_pool_t *pool, zv_thread_pool_job_t *job);

/*
 * Takes the next finished job from the completion queue into |*job| (the
 * caller owns it and its argument, and frees both). With |nowait| and no
 * finished job, stores NULL and returns 0. Otherwise waits; returns 0, or
 * -EBUSY once the completion queue is shut down and empty (logged at LOG).
 * -EINVAL for a NULL pool or |job|; -EBUSY when the pool has no completion
 * queue.
 */
ZV_EXPORT int zv_thread_pool_completed(zv_thread_pool_t *pool, int nowait,
                                       zv_thread_pool_job_t **job);

/* Jobs waiting in the job queue; 0 for NULL. */
ZV_EXPORT uint64_t zv_thread_pool_outstanding_jobs(zv_thread_pool_t *pool);

/* Finished jobs waiting in the completion queue; 0 for NULL or none. */
ZV_EXPORT uint64_t zv_thread_pool_outstanding_responses(zv_thread_pool_t *pool);

/* Pool threads currently in their loop; 0 for NULL. */
ZV_EXPORT int32_t zv_thread_pool_active_threads(zv_thread_pool_t *pool);

/* Copies the statistics into |*stats|. Returns 0; -EINVAL for a NULL argument. */
ZV_EXPORT int zv_thread_pool_stats(zv_thread_pool_t *pool, zv_thread_pool_stats_t *stats);

/* Sets the statistics to 0. Returns 0; -EINVAL for NULL. */
ZV_EXPORT int zv_thread_pool_reset_stats(zv_thread_pool_t *pool);

/*
 * Shuts the job queue down, lets the threads run the jobs still queued,
 * joins every thread, then shuts the completion queue down (finished jobs
 * can still be collected). Returns 0 (also when already shut down); -EINVAL
 * for NULL. Must not be called from a pool thread.
 */
ZV_EXPORT int zv_thread_pool_shutdown(zv_thread_pool_t *pool);

/*
 * Destroys a shut-down pool: both queues (jobs left in them are freed with
 * free(), their arguments are not touched), the lock and the record; clears
 * |*ppool|. Returns 0; -EINVAL for a NULL |ppool| or |*ppool|; -EBUSY when
 * the pool is not shut down.
 */
ZV_EXPORT int zv_thread_pool_destroy(zv_thread_pool_t **ppool);

ZV_END_DECLS

#endif /* ZV_THREAD_POOL_H */
