/*
 * vrel_bwsched.cpp - the bandwidth scheduler over the process-wide cron
 * scheduler, started and stopped by reference count.
 */
#include "vrel_bwsched.h"

#include <mutex>

namespace {

std::mutex g_refs_lock; // guards g_refs; taken before the scheduler's own locks
int g_refs = 0;

// Returning 0 marks a match, as in strcmp; only pointer identity counts, and the event text is
// ignored.
int same_context(const char *, void *context, void *datum) {
    return context == datum ? 0 : 1;
}

} // namespace

int vrel_bw_scheduler_init(void) {
    std::lock_guard<std::mutex> hold(g_refs_lock);
    if (g_refs == 0) {
        int rc = zv_cron_init();
        if (rc != 0)
            return rc;
    }
    // Counted only after a successful start, so a failed first call leaves 0 and the next one
    // tries again.
    g_refs++;
    return 0;
}

void vrel_bw_scheduler_term(void) {
    std::lock_guard<std::mutex> hold(g_refs_lock);
    if (g_refs == 0)
        return;
    // With two sessions, the first stop goes from 2 to 1 and leaves the schedules running; the
    // second reaches 0 and ends them.
    if (--g_refs == 0)
        zv_cron_term();
}

int vrel_bw_scheduler_refs(void) {
    std::lock_guard<std::mutex> hold(g_refs_lock);
    return g_refs;
}

int vrel_bw_scheduler_add_event(const char *event, void *context, zv_cron_func_t callback) {
    return zv_cron_add(event, context, callback);
}

int vrel_bw_scheduler_del_event(const char *prefix, void *datum, zv_cron_match_t match) {
    return zv_cron_delete(prefix, datum, match);
}

int vrel_bw_scheduler_issue_latest(zv_cron_func_t func) {
    return zv_cron_last(func);
}

// Callbacks run under the job-queue lock, so they must not call the init, term or refs functions:
// g_refs_lock comes first in the lock order.
int vrel_bw_scheduler_eval(const time_t *when) {
    return zv_cron_eval(when);
}

int vrel_bw_scheduler_del_context(void *context) {
    if (context == nullptr)
        return 0;
    int deleted = 0;
    // The null prefix leaves the choice to same_context; the first non-zero result ends the loop,
    // so no match gives 0.
    while (zv_cron_delete(nullptr, context, same_context) == 0)
        deleted++;
    return deleted;
}
