/*
 * istats.cpp - latency frequency tables and resource usage records (see
 * istats.h).
 */
#include "istats.h"

#include <string.h>
#include <time.h>

#include "zv_log.h"
#include "zv_str.h"

namespace {

/* Lower bound of counter |i| in units of the table. */
uint64_t lower_bound(int i) {
    if (i < 10)
        return static_cast<uint64_t>(i);
    // Counters 10 to 18 start at 10, 20, up to 90.
    if (i < 19)
        return static_cast<uint64_t>(i - 9) * 10;
    // Counters 19 to 27 start at 100, 200, up to 900.
    if (i < 28)
        return static_cast<uint64_t>(i - 18) * 100;
    // The overflow counter enters the mean as 1,000 units, however large its samples were.
    return 1000;
}

// The bound is exclusive and equals the next counter's lower bound: 20 for counter 10, 100 for 18,
// 1,000 for 27. The overflow counter has no upper bound, so callers must leave it out.
uint64_t upper_bound(int i) {
    if (i < 10)
        return static_cast<uint64_t>(i) + 1;
    if (i < 19)
        return static_cast<uint64_t>(i - 8) * 10;
    return static_cast<uint64_t>(i - 17) * 100;
}

// An unset resolution counts as 1, matching latency_freqtab_index, which then does not divide. The
// millisecond flag decides which of the two applies.
int resolution(const latency_freqtab_t *t) {
    int r = t->milli ? t->reso_ms : t->reso_us;
    return r < 1 ? 1 : r;
}

/* A bound in the table's unit, scaled to the next unit above 1,000. */
void scaled(uint64_t v, bool ms, int *out, const char **unit) {
    // Exactly 1,000 stays in the table's unit; above it the division drops the fraction, so 2,500
    // us prints as 2 ms.
    if (v > 1000) {
        *out = static_cast<int>(v / 1000);
        *unit = ms ? " s" : "ms";
    } else {
        *out = static_cast<int>(v);
        *unit = ms ? "ms" : "us";
    }
}

struct timeval now_tv() {
    struct timespec ts;
    // The monotonic clock keeps durations unaffected when the wall clock is set.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    struct timeval tv;
    tv.tv_sec = ts.tv_sec;
    tv.tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    return tv;
}

void init_record(resrc_stats_t *r, const char *name, uint32_t capacity) {
    if (r == nullptr)
        return;
    // Clears the cells behind the record too, so the caller's memory must hold
    // RESRC_STATS_SIZE(capacity) bytes.
    memset(r, 0, RESRC_STATS_SIZE(capacity));
    if (name != nullptr)
        (void)zv_str_ncpy(r->name, name, sizeof(r->name));
    r->capacity = capacity;
}

void show_all(resrc_stats_t *r, const char *prefix, const char *what) {
    if (r == nullptr)
        return;
    if (prefix == nullptr)
        prefix = "";
    // Stored in the record as well as logged; until a show function runs, the field keeps its old
    // value.
    r->mean = resrc_freqtab_mean(r->cells, r->capacity);
    resrc_freqtab_show_distrib(r, r->cells, r->capacity);
    zv_log("%s: [%10s] %s Count : %2u", prefix, r->name, what, r->transitions);
    zv_log("%s: [%10s] %s -> Non%s latency : %llu usec", prefix, r->name, what, what,
           static_cast<unsigned long long>(r->smoothed_us));
    zv_log("%s: [%10s] Peak : %2u", prefix, r->name, r->peak);
    zv_log("%s: [%10s] Mean : %2u", prefix, r->name, r->mean);
}

} // namespace

void dummy_link_libistats(void) {}

void latency_freqtab_set_reso_millisecs(latency_freqtab_t *t, int ms) {
    if (t != nullptr)
        t->reso_ms = ms;
}

void latency_freqtab_set_reso_microsecs(latency_freqtab_t *t, int us) {
    if (t != nullptr)
        t->reso_us = us;
}

int latency_freqtab_index(const latency_freqtab_t *t, uint64_t v, int micro) {
    if (micro) {
        // With a resolution of 10, 250 us becomes 25 units and lands in counter 9 + 2 = 11, which
        // covers 20 to 29 units.
        if (t != nullptr && t->reso_us > 0)
            v /= static_cast<uint64_t>(t->reso_us);
        if (v <= 9)
            return static_cast<int>(v);
        // The offsets join the decades without a gap: 10 gives counter 10, 99 gives 18, 100 gives
        // 19 and 999 gives 27.
        if (v <= 99)
            return 9 + static_cast<int>(v / 10);
        if (v <= 999)
            return 18 + static_cast<int>(v / 100);
        return LATENCY_FREQTAB_OVERFLOW;
    }
    // The value stays in microseconds here, so the limits below are a thousand times those of the
    // microsecond branch. At resolution 1, 25,000 us gives 9 + 2 = 11, the counter for 20 to 29
    // ms.
    if (t != nullptr && t->reso_ms > 0)
        v /= static_cast<uint64_t>(t->reso_ms);
    if (v < 1000)
        return 0;
    if (v <= 9999)
        return static_cast<int>(v / 1000);
    if (v <= 99999)
        return 9 + static_cast<int>(v / 10000);
    if (v <= 999999)
        return 18 + static_cast<int>(v / 100000);
    return LATENCY_FREQTAB_OVERFLOW;
}

void latency_freqtab_add(latency_freqtab_t *t, uint64_t us) {
    if (t == nullptr)
        return;
    // Set on each add, so a table needs no set-up call and regains its unit after
    // latency_tab_reset. The mean and the listing read this flag to pick unit and resolution.
    t->milli = 1;
    t->freq[latency_freqtab_index(t, us, 0)]++;
}

void latency_microfreqtab_add(latency_freqtab_t *t, uint64_t us) {
    if (t == nullptr)
        return;
    // The listing tests only the millisecond flag, so a table shows microseconds as long as
    // latency_freqtab_add has not been used on it.
    t->micro = 1;
    t->freq[latency_freqtab_index(t, us, 1)]++;
}

void latency_freqtab_clear(latency_freqtab_t *t) {
    if (t == nullptr)
        return;
    memset(t->freq, 0, sizeof(t->freq));
    memset(t->spare, 0, sizeof(t->spare));
}

void latency_tab_reset(latency_freqtab_t *t) {
    if (t != nullptr)
        memset(t, 0, sizeof(*t));
}

uint64_t latency_freqtab_count(const latency_freqtab_t *t) {
    uint64_t n = 0;
    if (t != nullptr)
        for (int v : t->freq)
            n += static_cast<uint64_t>(v);
    return n;
}

uint64_t latency_freqtab_mean(const latency_freqtab_t *t) {
    uint64_t n = latency_freqtab_count(t);
    if (n == 0)
        return 0;
    uint64_t sum = 0;
    for (int i = 0; i < LATENCY_FREQTAB_COUNTERS; i++)
        sum += static_cast<uint64_t>(t->freq[i]) * lower_bound(i);
    // Two samples in counter 2 and one in counter 11 give (2 x 2 + 20) / 3 = 8 at resolution 1.
    // Lower bounds are used, so the result tends to lie below the true mean. Multiplying before
    // dividing keeps precision at coarse resolutions.
    return sum * static_cast<uint64_t>(resolution(t)) / n;
}

void latency_freqtab_show_formatted_distrib(const latency_freqtab_t *t, const char *title,
                                            int mode) {
    if (t == nullptr)
        return;
    if (title == nullptr)
        title = "";
    int r = resolution(t);
    bool ms = t->milli != 0;
    const char *unit = ms ? "ms" : "us";
    zv_log("------- Latency Frequency Table %s (resolution %d%s) -------", title, r, unit);
    for (int i = 0; i < LATENCY_FREQTAB_COUNTERS; i++) {
        // An empty counter is skipped unless the full bit is set in |mode|.
        if (t->freq[i] == 0 && !(mode & LATENCY_SHOW_FULL))
            continue;
        int lo = 0;
        const char *lu = unit;
        // Bounds are turned from table units into real time first: counter 11 at resolution 10
        // starts at 20 x 10 = 200.
        scaled(lower_bound(i) * static_cast<uint64_t>(r), ms, &lo, &lu);
        // This counter is open-ended, so its line has no upper bound.
        if (i == LATENCY_FREQTAB_OVERFLOW) {
            zv_log("%s [%2d] freq[%4d%s -       ) %8d", title, i, lo, lu, t->freq[i]);
            continue;
        }
        int hi = 0;
        const char *hu = unit;
        scaled(upper_bound(i) * static_cast<uint64_t>(r), ms, &hi, &hu);
        zv_log("%s [%2d] freq[%4d%s - %4d%s) %8d", title, i, lo, lu, hi, hu, t->freq[i]);
    }
    zv_log("%s Count : %llu", title, static_cast<unsigned long long>(latency_freqtab_count(t)));
    zv_log("%s Mean  : %llu %s", title, static_cast<unsigned long long>(latency_freqtab_mean(t)),
           unit);
    zv_log("------- (end) -------");
}

void latency_freqtab_show_distrib(const latency_freqtab_t *t, const char *title) {
    latency_freqtab_show_formatted_distrib(t, title, LATENCY_SHOW_FULL);
}

void latency_freqtab_show_distrib_compact(const latency_freqtab_t *t, const char *title) {
    latency_freqtab_show_formatted_distrib(t, title, LATENCY_SHOW_COMPACT);
}

void resrc_empty_stats_init(resrc_stats_t *r, const char *name, uint32_t capacity) {
    init_record(r, name, capacity);
}

void resrc_full_stats_init(resrc_stats_t *r, const char *name, uint32_t capacity) {
    init_record(r, name, capacity);
}

void resrc_use(resrc_stats_t *r, uint32_t len) {
    // A length equal to the capacity is valid, as there are capacity + 1 cells; a larger one would
    // index past them.
    if (r == nullptr || len > r->capacity)
        return;
    if (len > r->peak)
        r->peak = len;
    r->uses++;
    r->cells[len]++;
}

void resrc_created(resrc_stats_t *r, uint32_t len) {
    resrc_use(r, len);
}

// Does not check whether the state is already set: a second call in a row counts another
// transition and restarts the timing.
void resrc_became_state_at(resrc_stats_t *r, const struct timeval *now) {
    if (r == nullptr || now == nullptr)
        return;
    r->in_state = 1;
    r->transitions++;
    r->entered = *now;
}

void resrc_left_state_at(resrc_stats_t *r, const struct timeval *now) {
    if (r == nullptr || now == nullptr)
        return;
    r->in_state = 0;
    r->left = *now;
    // Needs an earlier resrc_became_state_at call; without one the entry stamp is still zero from
    // the initialisation and the sample does not measure a stay.
    uint64_t sample = resrc_timevaldiff(&r->entered, &r->left);
    // An old value of 1,000 and a sample of 2,000 give (90,000 + 20,000) / 100 = 1,100. A smoothed
    // value of 0 stands for no sample yet, so the next sample replaces it outright.
    r->smoothed_us = r->smoothed_us == 0 ? sample : (r->smoothed_us * 90 + sample * 10) / 100;
}

// This and the three wrappers below only supply the current time; the empty and full variants
// change a record in the same way, so one record should follow one state.
void resrc_became_empty(resrc_stats_t *r) {
    struct timeval tv = now_tv();
    resrc_became_state_at(r, &tv);
}

void resrc_became_full(resrc_stats_t *r) {
    struct timeval tv = now_tv();
    resrc_became_state_at(r, &tv);
}

void resrc_became_nonempty(resrc_stats_t *r) {
    struct timeval tv = now_tv();
    resrc_left_state_at(r, &tv);
}

void resrc_became_nonfull(resrc_stats_t *r) {
    struct timeval tv = now_tv();
    resrc_left_state_at(r, &tv);
}

uint32_t resrc_freqtab_mean(const uint32_t *cells, uint32_t capacity) {
    if (cells == nullptr)
        return 0;
    uint64_t sum = 0, n = 0;
    // Runs up to and including |capacity|, so |cells| needs capacity + 1 entries. Cells of 1, 0
    // and 3 give (0 + 0 + 6) / 4 = 1.
    for (uint32_t i = 0; i <= capacity; i++) {
        sum += static_cast<uint64_t>(i) * cells[i];
        n += cells[i];
    }
    return n == 0 ? 0 : static_cast<uint32_t>(sum / n);
}

// The record supplies only the name; the counts come from |cells| and |capacity|.
void resrc_freqtab_show_distrib(const resrc_stats_t *r, const uint32_t *cells, uint32_t capacity) {
    if (r == nullptr || cells == nullptr)
        return;
    zv_log("======= Resource Usage Frequency Table (%s) =======", r->name);
    for (uint32_t i = 0; i <= capacity; i++)
        zv_log("%s qlen %2d freq %4d\n", r->name, static_cast<int>(i), static_cast<int>(cells[i]));
    zv_log("======= (end) =======");
}

void resrc_empty_show_all_stats(resrc_stats_t *r, const char *prefix) {
    show_all(r, prefix, "Empty");
}

void resrc_full_show_all_stats(resrc_stats_t *r, const char *prefix) {
    show_all(r, prefix, "Full");
}

uint32_t resrc_timevaldiff(const struct timeval *earlier, const struct timeval *later) {
    if (earlier == nullptr || later == nullptr)
        return 0;
    /* 32-bit arithmetic on purpose: the records keep durations of a few seconds. */
    int32_t d =
        static_cast<int32_t>(static_cast<uint32_t>(later->tv_sec - earlier->tv_sec) * 1000000u +
                             static_cast<uint32_t>(later->tv_usec - earlier->tv_usec));
    // A smaller microsecond part wraps and is undone by the addition: from 1.9 s to 2.1 s,
    // 1,000,000 plus a wrapped -800,000 gives 200,000. A later stamp that precedes the earlier one
    // comes out negative and is reported as 0.
    return d < 0 ? 0 : static_cast<uint32_t>(d);
}

uint32_t vrel_ds_timevaldiff(const struct timeval *earlier, const struct timeval *later) {
    return resrc_timevaldiff(earlier, later);
}
