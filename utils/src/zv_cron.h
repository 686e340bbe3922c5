/*
 * zv_cron.h - the process-wide scheduler of cron entries.
 *
 * An entry is a line in the five-field cron format (minute, hour, day of
 * month, month, day of week) or a special ("@reboot", "@yearly",
 * "@annually", "@monthly", "@weekly", "@daily", "@midnight", "@hourly")
 * followed by an argument text, with a callback and a context. Entries are
 * submitted into a submit queue, moved into a job queue kept sorted by each
 * entry's last match time (newest first), and fired when the current minute
 * (local time) matches them.
 *
 * The scheduler is driven either by calls (zv_cron_init, then zv_cron_eval at
 * any rate) or by its own thread (zv_cron_start / zv_cron_stop), never both.
 *
 * Field syntax: numbers, names in the month ("jan".."dec") and day-of-week
 * ("sun".."sat") fields, "*", ranges 'a-b', steps 'a-b/n' and '*' + '/n',
 * lists joined by ','. Day of week 7 is Sunday. A range whose start lies
 * above its end wraps around ('22-5' in the hour field is 22..23 and 0..5;
 * 'fri-mon' is Friday to Monday); the week wraps after Saturday, so a step
 * counts Sunday once ('fri-mon/2' is Friday and Sunday). Values outside a
 * field's range are ignored. When the day-of-month or the day-of-week field
 * is "*" both must match, otherwise either one suffices. Only the space
 * character separates fields, and the fifth field must be followed by a
 * space (the argument text may be empty).
 *
 * Threads: entries may be added, deleted and evaluated from any thread. A
 * firing pass holds the job-queue lock while it calls the callbacks, so a
 * callback may call zv_cron_add but must not call zv_cron_delete,
 * zv_cron_eval, zv_cron_last, zv_cron_term or zv_cron_stop (the locks are
 * error-checking: such a call aborts the process).
 */
#ifndef ZV_CRON_H
#define ZV_CRON_H

#include <stdint.h>
#include <time.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Entry callback: receives the entry's context and argument text; non-zero stops a firing pass. */
typedef int (*zv_cron_func_t)(void *context, const char *arg);

/* Match function of zv_cron_delete: 0 when the entry (line copy, context) matches |datum|. */
typedef int (*zv_cron_match_t)(const char *line, void *context, void *datum);

/* Clock of the scheduler: seconds since the epoch. */
typedef time_t (*zv_cron_clock_t)(void);

/* Entry flags. */
#define ZV_CRON_REBOOT 1   /* the special "@reboot": never fires by time */
#define ZV_CRON_DOM_STAR 2 /* the day-of-month field was "*" */
#define ZV_CRON_DOW_STAR 4 /* the day-of-week field was "*" */

/* Bit offsets of the fields in an entry's match mask. */
#define ZV_CRON_BIT_MINUTE 0  /* minute 0-59 */
#define ZV_CRON_BIT_HOUR 60   /* hour 0-23 */
#define ZV_CRON_BIT_MDAY 84   /* day of month 1-31 (bit 84 is day 1) */
#define ZV_CRON_BIT_MONTH 115 /* month 1-12 (bit 115 is January) */
#define ZV_CRON_BIT_WDAY 127  /* day of week 0-6, Sunday 0 */
#define ZV_CRON_BITS 134      /* bits used */

/* Entries the two queues hold together. */
#define ZV_CRON_QUEUE_MAX 1024

/* One entry, allocated by zv_cron_add and freed when deleted. */
typedef struct zv_cron_entry {
    uint64_t mask[3];        /* match bits, see ZV_CRON_BIT_* (bit n is mask[n / 64] bit n % 64) */
    uint32_t flags;          /* ZV_CRON_REBOOT, ZV_CRON_DOM_STAR, ZV_CRON_DOW_STAR */
    const char *arg;         /* argument text after the schedule, inside |line| */
    char *line;              /* copy of the submitted line (owned) */
    void *context;           /* the caller's pointer, passed to |callback| */
    zv_cron_func_t callback; /* called when the entry fires, or NULL */
    time_t last;             /* seconds since the epoch of the most recent match, 0 for none */
} zv_cron_entry_t;

/*
 * Prepares the scheduler for evaluation by calls: the two queue locks, empty
 * queues. Entries of an earlier initialisation are deleted.
 * Returns 0; -1 when a lock cannot be initialised, or while the scheduler
 * thread runs.
 */
ZV_EXPORT int zv_cron_init(void);

/*
 * Deletes every entry of both queues and destroys the locks; the scheduler
 * is then uninitialised (zv_cron_add and zv_cron_eval give -1 until the next
 * zv_cron_init). Does nothing when it is not initialised or run by its thread
 * (use zv_cron_stop).
 */
ZV_EXPORT void zv_cron_term(void);

/*
 * Parses |line| into a new entry with |context| and |callback| (may be
 * NULL), sets its last match time to the newest minute of the past week
 * (the current minute included) that it matches, and submits it.
 * Returns 0; -1 when |line| is NULL or does not parse (logged at debug
 * level 2 as "ERROR: couldn't parse :<line>"), memory runs out, the queues
 * already hold 1024 entries, or the scheduler is not initialised.
 */
ZV_EXPORT int zv_cron_add(const char *line, void *context, zv_cron_func_t callback);

/*
 * Removes and frees the first matching entry, looking in the submit queue
 * first, then in the job queue. With a non-NULL |datum| an entry matches
 * when |match|(line copy, context, |datum|) gives 0; otherwise when its
 * argument text begins with |prefix|.
 * Returns 0; -1 when none matches, the arguments do not allow a match, or
 * the scheduler is not initialised.
 */
ZV_EXPORT int zv_cron_delete(const char *prefix, void *datum, zv_cron_match_t match);

/*
 * Moves submitted entries into the job queue, then fires every entry that
 * matches the minute of |*when| (NULL: now) in local time: its callback is
 * called and its last match time set to that time. A non-zero callback
 * result ends the pass.
 * Returns 0; -1 unless the scheduler was initialised with zv_cron_init;
 * EINVAL when the local time cannot be had; the first non-zero callback
 * result.
 */
ZV_EXPORT int zv_cron_eval(const time_t *when);

/*
 * Moves submitted entries into the job queue, then fires the entries that
 * share the newest last match time (the schedule in force now) through
 * |func| (context, argument text) or, when |func| is NULL, through each
 * entry's own callback. Last match times are not changed.
 * Returns 0; -1 when the job queue is empty or the scheduler is not
 * initialised; the first non-zero result, which ends the pass.
 */
ZV_EXPORT int zv_cron_last(zv_cron_func_t func);

/*
 * Initialises the scheduler as zv_cron_init and starts its thread
 * ("zv_cron"), which fires the matching entries at each minute boundary.
 * Returns 0; -1 when it is already running or a lock cannot be initialised;
 * the error of starting the thread (the scheduler is then uninitialised).
 */
ZV_EXPORT int zv_cron_start(void);

/*
 * Wakes and joins the scheduler thread, then deletes every entry and
 * destroys the locks as zv_cron_term. Returns 0 (also when nothing runs).
 */
ZV_EXPORT int zv_cron_stop(void);

/*
 * Job-queue order: negative when |a| matched later than |b| (it comes first),
 * positive when earlier, 0 for equal last match times.
 */
ZV_EXPORT int zv_cron_sortfunc(const zv_cron_entry_t *a, const zv_cron_entry_t *b);

/*
 * Replaces the scheduler's clock (NULL restores time()). Meant for tests and
 * simulations; set it before adding entries.
 */
ZV_EXPORT void zv_cron_set_clock(zv_cron_clock_t clock);

ZV_END_DECLS

#endif /* ZV_CRON_H */
