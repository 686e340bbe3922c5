/*
 * zv_conc_stopwatch.h - a stack of stopwatches shared by several threads,
 * and conditions on the heap.
 *
 * A concurrent stopwatch measures how long at least one, at least two, ...
 * units of work were in progress at once. It has a fixed number of levels,
 * each one stopwatch (zv_time.h). A start runs the stopwatch of the current
 * level and raises the level; a stop lowers the level and stops the
 * stopwatch of the new current level. A stop therefore always ends the most
 * recently started level, whichever thread started it: with level 0 running
 * for an owner's whole life and each unit of work started and stopped around
 * its work, level k (k from 1) accumulates the time during which at least k
 * units of work ran at once. The storage layer keeps one with 10 levels per
 * I/O layer.
 *
 * Heap conditions (zv_cond_create / zv_cond_dispose) are the zv_cond_t of
 * zv_thread.h in storage of their own, for records that hold a condition by
 * pointer.
 *
 * Every call may come from any thread; one mutex per stopwatch (a leaf lock:
 * nothing else is taken while it is held, apart from the logger) serialises
 * start, stop, log and report.
 */
#ifndef ZV_CONC_STOPWATCH_H
#define ZV_CONC_STOPWATCH_H

#include <stdint.h>

#include "zv_defs.h"
#include "zv_thread.h"
#include "zv_time.h"

ZV_BEGIN_DECLS

/* A concurrent stopwatch (heap, from zv_conc_stopwatch_create). */
typedef struct zv_conc_stopwatch {
    zv_stopwatch_t *watches; /* one stopwatch per level */
    zv_mutex_t mutex;        /* guards |watches| and |level|; a leaf lock */
    uint32_t levels;         /* number of levels */
    uint32_t level;          /* how many levels are running */
} zv_conc_stopwatch_t;

/* ---- Heap conditions -------------------------------------------------- */

/*
 * Allocates a condition, binds it to |mutex| and stores it at |*out|;
 * release it with zv_cond_dispose.
 * Returns 0; EINVAL for a NULL |out| or |mutex|; ENOMEM; the error of
 * zv_cond_init (nothing is left allocated).
 */
ZV_EXPORT int zv_cond_create(zv_cond_t **out, zv_mutex_t *mutex);

/*
 * Destroys and frees the condition at |*cond| and clears the variable. No
 * thread may wait on it. NULL and a NULL |*cond| are allowed.
 */
ZV_EXPORT void zv_cond_dispose(zv_cond_t **cond);

/* ---- Concurrent stopwatch --------------------------------------------- */

/*
 * Creates a stopwatch of |levels| levels whose stopwatches read |source|
 * with |data| (the time of day in microseconds when |source| is NULL) and
 * stores it at |*out|; release it with zv_conc_stopwatch_dispose.
 * Returns 0; EINVAL for a NULL |out| or 0 levels; ENOMEM; the error of
 * initialising a stopwatch or the mutex (nothing is left allocated).
 */
ZV_EXPORT int zv_conc_stopwatch_create_ex(zv_conc_stopwatch_t **out, uint32_t levels, void *data,
                                          zv_stopwatch_source_t source);

/* zv_conc_stopwatch_create_ex with the default time source. */
ZV_EXPORT int zv_conc_stopwatch_create(zv_conc_stopwatch_t **out, uint32_t levels);

/*
 * Frees the stopwatch at |*sw| (mutex, stopwatches, record) and clears the
 * variable. NULL and a NULL |*sw| are allowed.
 */
ZV_EXPORT void zv_conc_stopwatch_dispose(zv_conc_stopwatch_t **sw);

/* Number of levels of |sw| (0 for NULL). */
ZV_EXPORT uint32_t zv_conc_stopwatch_size(zv_conc_stopwatch_t *sw);

/* Number of running levels of |sw|, or -1 for NULL. */
ZV_EXPORT int zv_conc_stopwatch_level(zv_conc_stopwatch_t *sw);

/*
 * Starts the stopwatch of the current level and raises the level.
 * Returns 0; EINVAL for NULL, or when every level runs already (logged
 * "zv_conc_stopwatch_start(): Timers exceeded. Cannot start."; the level
 * stays); the stopwatch's error (the level stays).
 */
ZV_EXPORT int zv_conc_stopwatch_start(zv_conc_stopwatch_t *sw);

/*
 * Lowers the level and stops the stopwatch of the new current level.
 * Returns the stopwatch's result; EINVAL for NULL or at level 0.
 */
ZV_EXPORT int zv_conc_stopwatch_stop(zv_conc_stopwatch_t *sw);

/*
 * Logs one line per level from 0, "level:%u era:%llu elapsed:%llu count:%u
 * mean:%llu" (microseconds), up to the first level whose report fails or
 * has no lap. NULL is ignored.
 */
ZV_EXPORT void zv_conc_stopwatch_log(zv_conc_stopwatch_t *sw);

/*
 * Clears the |zv_conc_stopwatch_size| records of |out| and fills them with
 * the reports of the levels from 0 up to the first whose report fails or
 * has no lap. Returns 0; EINVAL for a NULL argument.
 */
ZV_EXPORT int zv_conc_stopwatch_report(zv_conc_stopwatch_t *sw, zv_stopwatch_report_t *out);

ZV_END_DECLS

#endif /* ZV_CONC_STOPWATCH_H */
