/*
 * zv_dispatch.h - work queues for the application-facing classes.
 *
 * A small task-queue service in the manner of the platform dispatch queues
 * the classes were designed around, which this system does not have:
 *
 * - The global queue is concurrent: every task submitted to it starts
 *   without waiting for another task to end, on a worker thread that is
 *   idle or started for it ("zv-dispatch"), up to ZV_DISPATCH_MAX_WORKERS
 *   workers; beyond that, tasks wait for a worker in submission order.
 *   Tasks may therefore block for long (a whole transfer session) without
 *   holding up the others. A worker idle for ZV_DISPATCH_IDLE_MS ends.
 * - A serial queue runs its tasks one at a time in submission order, on
 *   the global queue's workers (not always the same thread).
 * - zv_dispatch_after_f hands a task to a queue once a point of the
 *   monotonic clock has passed (never before it); tasks due at the same
 *   point reach their queue in submission order. One timer thread
 *   ("zv-dispatch-tmr") keeps the pending tasks.
 * - zv_dispatch_once_f runs a function exactly once per predicate.
 *
 * Tasks are plain functions with a context pointer; the classes' block
 * forms (ZevoraSDK/zv_dispatch_blocks.h) are built on these. A task must
 * not let a C++ exception escape. The service starts at first use and
 * lives as long as the process.
 *
 * Lock order: the timer lock may be held while taking the worker lock or a
 * serial queue's lock; a serial queue's lock may be held while taking the
 * worker lock; no lock is held while a task runs.
 */
#ifndef ZV_DISPATCH_H
#define ZV_DISPATCH_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Most worker threads the global queue runs at one time. */
#define ZV_DISPATCH_MAX_WORKERS 64
/* Time after which an idle worker thread ends (ms). */
#define ZV_DISPATCH_IDLE_MS 5000
/* Size of a serial queue's label buffer (bytes, terminator included). */
#define ZV_DISPATCH_LABEL_SIZE 64

/* A task: called once with the context given at submission. */
typedef void (*zv_dispatch_func_t)(void *ctx);

/* A queue: the global queue or a serial queue (opaque). */
typedef struct zv_dispatch_queue zv_dispatch_queue_t;

/*
 * Predicate of zv_dispatch_once_f: a static or global variable that starts
 * at 0 and is touched by nothing else.
 */
typedef long zv_dispatch_once_t;

/*
 * The process-wide concurrent queue (see above). Never NULL; not to be
 * released.
 */
ZV_EXPORT zv_dispatch_queue_t *zv_dispatch_get_global_queue(void);

/*
 * Creates a serial queue labelled |label| (NULL: empty; cut to 63 bytes)
 * and stores it at |*out|. The caller holds one reference and gives it up
 * with zv_dispatch_queue_release.
 * Returns 0; EINVAL for a NULL |out|; ENOMEM.
 */
ZV_EXPORT int zv_dispatch_queue_create(zv_dispatch_queue_t **out, const char *label);

/*
 * Gives up the caller's reference to a serial queue and clears |*queue|.
 * Tasks already submitted (also those still waiting in
 * zv_dispatch_after_f) still run; the queue is freed after the last of
 * them. Nothing for NULL, a NULL |*queue| or the global queue (whose
 * pointer is still cleared).
 */
ZV_EXPORT void zv_dispatch_queue_release(zv_dispatch_queue_t **queue);

/* The label of |queue| ("" for NULL; "zv-global" for the global queue). */
ZV_EXPORT const char *zv_dispatch_queue_label(const zv_dispatch_queue_t *queue);

/*
 * Submits |fn|(|ctx|) to |queue| and returns without waiting for it.
 * Returns 0; EINVAL for a NULL |queue| or |fn|; ENOMEM; or the error of
 * starting a worker thread when no worker exists to run the task. On an
 * error the task is not submitted and |ctx| stays the caller's.
 */
ZV_EXPORT int zv_dispatch_async_f(zv_dispatch_queue_t *queue, void *ctx, zv_dispatch_func_t fn);

/*
 * The point of the monotonic clock |delta_usec| microseconds from now, in
 * microseconds (the |when| of zv_dispatch_after_f). Saturates instead of
 * wrapping.
 */
ZV_EXPORT uint64_t zv_dispatch_time(uint64_t delta_usec);

/*
 * Submits |fn|(|ctx|) to |queue| once the monotonic clock has reached
 * |when| (from zv_dispatch_time); a |when| already passed submits it at
 * once. Tasks due at the same |when| reach the queue in the order of these
 * calls. The queue is kept alive until the task has been handed over.
 * Returns 0; EINVAL for a NULL |queue| or |fn|; ENOMEM; or the error of
 * starting the timer thread. On an error the task is not submitted and
 * |ctx| stays the caller's.
 */
ZV_EXPORT int zv_dispatch_after_f(uint64_t when, zv_dispatch_queue_t *queue, void *ctx,
                                  zv_dispatch_func_t fn);

/*
 * Runs |fn|(|ctx|) on the calling thread if no call on |*predicate| has
 * run it yet; concurrent callers wait until it has returned. After the
 * call, whatever |fn| did is visible to the caller. |fn| must not call
 * zv_dispatch_once_f on the same predicate (that call would never
 * return). Nothing for a NULL |predicate| or |fn|.
 */
ZV_EXPORT void zv_dispatch_once_f(zv_dispatch_once_t *predicate, void *ctx, zv_dispatch_func_t fn);

ZV_END_DECLS

#endif /* ZV_DISPATCH_H */
