/*
 * zv_conc_stopwatch.cpp - concurrent stopwatch and heap conditions.
 */
#include "zv_conc_stopwatch.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "zv_log.h"

extern "C" {

// Creates heap-allocated condition variables and a nested stopwatch that threads share. The
// stopwatch is a fixed array of watches used as a stack: a start runs the watch at the current
// depth and a stop ends the innermost one. A single mutex guards the depth and the watches, so
// nesting belongs to the whole object, not to each thread. Create must come first and dispose
// last, once no thread uses the object.
int zv_cond_create(zv_cond_t **out, zv_mutex_t *mutex) {
    if (!out || !mutex)
        return EINVAL;
    zv_cond_t *cond = static_cast<zv_cond_t *>(calloc(1, sizeof *cond));
    if (!cond)
        return ENOMEM;
    int rc = zv_cond_init(cond, mutex);
    if (rc != 0) {
        free(cond);
        return rc;
    }
    *out = cond;
    return 0;
}

void zv_cond_dispose(zv_cond_t **cond) {
    if (!cond || !*cond)
        return;
    zv_cond_destroy(*cond);
    free(*cond);
    *cond = nullptr;
}

int zv_conc_stopwatch_create_ex(zv_conc_stopwatch_t **out, uint32_t levels, void *data,
                                zv_stopwatch_source_t source) {
    if (!out || levels == 0)
        return EINVAL;
    zv_conc_stopwatch_t *sw = static_cast<zv_conc_stopwatch_t *>(calloc(1, sizeof *sw));
    if (!sw)
        return ENOMEM;
    sw->watches = static_cast<zv_stopwatch_t *>(calloc(levels, sizeof *sw->watches));
    if (!sw->watches) {
        free(sw);
        return ENOMEM;
    }
    // Counts the watches that initialised, so cleanup finalises just those: if index 2 fails, made
    // is 2 and watches 0 and 1 are undone.
    uint32_t made = 0;
    int rc = 0;
    for (; made < levels; made++) {
        rc = zv_stopwatch_init_ex(&sw->watches[made], data, source);
        if (rc != 0)
            break;
    }
    // The mutex comes last, so the failure path below never has a live mutex to destroy.
    if (rc == 0)
        rc = zv_mutex_init(&sw->mutex);
    if (rc != 0) {
        for (uint32_t i = 0; i < made; i++)
            zv_stopwatch_fini(&sw->watches[i]);
        free(sw->watches);
        free(sw);
        return rc;
    }
    sw->levels = levels;
    *out = sw;
    return 0;
}

int zv_conc_stopwatch_create(zv_conc_stopwatch_t **out, uint32_t levels) {
    return zv_conc_stopwatch_create_ex(out, levels, nullptr, nullptr);
}

void zv_conc_stopwatch_dispose(zv_conc_stopwatch_t **sw) {
    if (!sw || !*sw)
        return;
    zv_conc_stopwatch_t *s = *sw;
    zv_mutex_destroy(&s->mutex);
    for (uint32_t i = 0; i < s->levels; i++)
        zv_stopwatch_fini(&s->watches[i]);
    free(s->watches);
    free(s);
    *sw = nullptr;
}

uint32_t zv_conc_stopwatch_size(zv_conc_stopwatch_t *sw) {
    return sw ? sw->levels : 0;
}

// The depth is a snapshot, and another thread may change it once the mutex is released. A null
// handle gives -1, distinct from 0 for nothing running.
int zv_conc_stopwatch_level(zv_conc_stopwatch_t *sw) {
    if (!sw)
        return -1;
    zv_mutex_acquire(&sw->mutex);
    int level = static_cast<int>(sw->level);
    zv_mutex_release(&sw->mutex);
    return level;
}

int zv_conc_stopwatch_start(zv_conc_stopwatch_t *sw) {
    if (!sw)
        return EINVAL;
    zv_mutex_acquire(&sw->mutex);
    int rc;
    if (sw->level < sw->levels) {
        // The depth rises only after a successful start, so a failed one leaves the slot free for
        // the next attempt. With 3 levels, two starts run watches 0 and 1 and leave the depth at
        // 2.
        rc = zv_stopwatch_start_ex(&sw->watches[sw->level], nullptr);
        if (rc == 0)
            sw->level++;
    } else {
        zv_err("zv_conc_stopwatch_start(): Timers exceeded. Cannot start.");
        rc = EINVAL;
    }
    zv_mutex_release(&sw->mutex);
    return rc;
}

int zv_conc_stopwatch_stop(zv_conc_stopwatch_t *sw) {
    if (!sw)
        return EINVAL;
    zv_mutex_acquire(&sw->mutex);
    int rc = EINVAL;
    if (sw->level > 0) {
        // The depth is one past the innermost running watch, so it drops before indexing: depth 2
        // stops watch 1.
        sw->level--;
        rc = zv_stopwatch_stop_ex(&sw->watches[sw->level], nullptr, nullptr, nullptr);
    }
    zv_mutex_release(&sw->mutex);
    return rc;
}

void zv_conc_stopwatch_log(zv_conc_stopwatch_t *sw) {
    if (!sw)
        return;
    zv_mutex_acquire(&sw->mutex);
    for (uint32_t i = 0; i < sw->levels; i++) {
        zv_stopwatch_report_t r;
        // Levels fill from 0 upward, so the first without a completed lap ends the listing.
        if (zv_stopwatch_report(&sw->watches[i], &r) != 0 || r.laps == 0)
            break;
        zv_log("level:%u era:%llu elapsed:%llu count:%u mean:%llu\n", i, (unsigned long long)r.span,
               (unsigned long long)r.total, r.laps, (unsigned long long)r.mean_lap);
    }
    zv_mutex_release(&sw->mutex);
}

// The caller's array needs room for one entry per level. Entries from the first level without laps
// onward stay zeroed: lap counts of 4, 2 and 0 fill entries 0 and 1 only.
int zv_conc_stopwatch_report(zv_conc_stopwatch_t *sw, zv_stopwatch_report_t *out) {
    if (!sw || !out)
        return EINVAL;
    memset(out, 0, sizeof *out * sw->levels);
    zv_mutex_acquire(&sw->mutex);
    for (uint32_t i = 0; i < sw->levels; i++) {
        zv_stopwatch_report_t r;
        if (zv_stopwatch_report(&sw->watches[i], &r) != 0 || r.laps == 0)
            break;
        out[i] = r;
    }
    zv_mutex_release(&sw->mutex);
    return 0;
}

} // extern "C"
