/*
 * vrel_bwsched.h - the bandwidth scheduler: the process-wide cron
 * scheduler (zv_cron.h) as the virtual links use it for trunk capacity
 * schedules.
 *
 * The scheduler is shared by every session of the process, so it is
 * started and stopped by reference count: each session calls
 * vrel_bw_scheduler_init at negotiation and vrel_bw_scheduler_term at
 * close; the first start prepares the scheduler and the last stop clears
 * it. A closing session removes only its own entries
 * (vrel_bw_scheduler_del_context) and leaves the other sessions' schedules
 * running.
 *
 * Threads: any thread. Entries fire on the thread that calls
 * vrel_bw_scheduler_eval, under the scheduler's job-queue lock, which is
 * taken before a virtual link's lock (vrel_vlink.h).
 */
#ifndef VREL_BWSCHED_H
#define VREL_BWSCHED_H

#include <time.h>

#include "zv_cron.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/*
 * Takes a reference on the scheduler; the first one prepares it
 * (zv_cron_init). Returns 0; the result of zv_cron_init when that fails
 * (no reference is taken then).
 */
ZV_EXPORT int vrel_bw_scheduler_init(void);

/*
 * Drops a reference; the last one deletes every entry and stops the
 * scheduler (zv_cron_term). Nothing without a reference.
 */
ZV_EXPORT void vrel_bw_scheduler_term(void);

/* References held (for diagnostics). */
ZV_EXPORT int vrel_bw_scheduler_refs(void);

/* zv_cron_add(|event|, |context|, |callback|): 0, or negative when the text cannot be parsed or
 * stored. */
ZV_EXPORT int vrel_bw_scheduler_add_event(const char *event, void *context,
                                          zv_cron_func_t callback);

/* zv_cron_delete(|prefix|, |datum|, |match|): 0 or -1. */
ZV_EXPORT int vrel_bw_scheduler_del_event(const char *prefix, void *datum, zv_cron_match_t match);

/* zv_cron_last(|func|): fires the schedule in force now; -1 when nothing is queued. */
ZV_EXPORT int vrel_bw_scheduler_issue_latest(zv_cron_func_t func);

/* zv_cron_eval(|when|) (NULL: now): 0, -1 when not started, or the first non-zero callback
 * result. */
ZV_EXPORT int vrel_bw_scheduler_eval(const time_t *when);

/*
 * Deletes every entry whose context is |context| (a closing session's).
 * Returns the number deleted. After it returns no callback with that
 * context runs any more.
 */
ZV_EXPORT int vrel_bw_scheduler_del_context(void *context);

ZV_END_DECLS

#endif /* VREL_BWSCHED_H */
