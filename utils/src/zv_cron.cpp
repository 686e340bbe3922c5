/*
 * zv_cron.cpp - process-wide cron scheduler.
 *
 * Locks: g_job_lock comes before g_submit_lock: a firing pass holds the job
 * lock while callbacks may take the submit lock (through zv_cron_add). The
 * mover holds both the other way round, submit lock first, and so takes
 * neither by waiting.
 * g_wake_lock guards the stop request of the scheduler thread and is never
 * held together with the queue locks.
 */
#include "zv_cron.h"

#include <ctype.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <atomic>

#include "zv_log.h"
#include "zv_thread.h"
#include "zv_time.h"

namespace {

enum { ST_NONE = 0, ST_CALLS = 1, ST_THREAD = 2, ST_STOPPING = 3 };

std::atomic<int> g_state{ST_NONE};
std::atomic<zv_cron_clock_t> g_clock{nullptr};

zv_mutex_t g_submit_lock;
zv_mutex_t g_job_lock;
zv_cron_entry_t *g_submit[ZV_CRON_QUEUE_MAX]; // guarded by g_submit_lock
// Changed under g_submit_lock; the mover peeks at it without the lock.
std::atomic<size_t> g_submit_n{0};
zv_cron_entry_t *g_jobs[ZV_CRON_QUEUE_MAX]; // guarded by g_job_lock
// Written under g_job_lock; read under g_submit_lock by zv_cron_add to bound
// the total, which only the mover (holding both locks) can raise.
std::atomic<size_t> g_jobs_n{0};

zv_mutex_t g_wake_lock;
zv_cond_t g_wake;
bool g_stop_requested = false; // guarded by g_wake_lock
zv_thread_t g_thread;

/* ---- Fields ------------------------------------------------------------ */

struct field {
    int min;
    int max;
    int bit;
    const char *const *names;
    int names_n;
};

const char *const k_months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                "jul", "aug", "sep", "oct", "nov", "dec"};
const char *const k_days[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

const field k_fields[5] = {
    {0, 59, ZV_CRON_BIT_MINUTE, nullptr, 0}, {0, 23, ZV_CRON_BIT_HOUR, nullptr, 0},
    {1, 31, ZV_CRON_BIT_MDAY, nullptr, 0},   {1, 12, ZV_CRON_BIT_MONTH, k_months, 12},
    {0, 7, ZV_CRON_BIT_WDAY, k_days, 7},
};

struct special {
    const char *name;
    const char *expansion; // NULL for reboot
};
const special k_specials[] = {
    {"reboot", nullptr},        {"yearly", "0 0 1 1 * "}, {"annually", "0 0 1 1 * "},
    {"monthly", "0 0 1 * * "},  {"weekly", "0 0 * * 0 "}, {"daily", "0 0 * * * "},
    {"midnight", "0 0 * * * "}, {"hourly", "0 * * * * "},
};

void set_bit(uint64_t *mask, int bit) {
    mask[bit / 64] |= uint64_t{1} << (bit % 64);
}

bool test_bit(const uint64_t *mask, int bit) {
    return (mask[bit / 64] >> (bit % 64)) & 1;
}

void set_value(uint64_t *mask, const field &f, int v) {
    if (f.bit == ZV_CRON_BIT_WDAY && v == 7)
        v = 0;
    set_bit(mask, f.bit + v - f.min);
}

/* Reads a number or (where the field has names) a name at |*p|. */
bool read_value(const char **p, const field &f, int *out) {
    const char *s = *p;
    if (isdigit(static_cast<unsigned char>(*s))) {
        long v = 0;
        while (isdigit(static_cast<unsigned char>(*s))) {
            if (v < 100000)
                v = v * 10 + (*s - '0');
            s++;
        }
        *out = static_cast<int>(v);
    } else if (isalpha(static_cast<unsigned char>(*s)) && f.names) {
        const char *start = s;
        while (isalpha(static_cast<unsigned char>(*s)))
            s++;
        size_t len = static_cast<size_t>(s - start);
        int found = -1;
        for (int i = 0; i < f.names_n; i++) {
            if (strlen(f.names[i]) == len && strncasecmp(f.names[i], start, len) == 0)
                found = i;
        }
        if (found < 0)
            return false;
        *out = found + f.min;
    } else {
        return false;
    }
    // A value must be followed by a separator; the end of the line is none.
    if (*s != ' ' && *s != ',' && *s != '-' && *s != '/')
        return false;
    *p = s;
    return true;
}

bool in_range(const field &f, int v) {
    return v >= f.min && v <= f.max;
}

/* Sets the values lo..hi (every |step|-th), wrapping around when lo > hi. */
void apply(uint64_t *mask, const field &f, int lo, int hi, int step, bool ranged, bool stepped) {
    if (!ranged) {
        if (in_range(f, lo))
            set_value(mask, f, lo);
        return;
    }
    if (lo <= hi) {
        if (!stepped && !(in_range(f, lo) && in_range(f, hi)))
            return;
        for (long v = lo; v <= hi; v += step) {
            if (in_range(f, static_cast<int>(v)))
                set_value(mask, f, static_cast<int>(v));
        }
        return;
    }
    // A reversed range runs through the field's end and on from its start:
    // overnight schedules write hours as '22-5'.
    if (!in_range(f, lo) || !in_range(f, hi))
        return;
    // The week wraps after Saturday: 7 is Sunday again, not an eighth day,
    // so 'fri-mon/2' is Friday and Sunday, and '7-2' is Sunday to Tuesday.
    const int top = f.bit == ZV_CRON_BIT_WDAY ? 6 : f.max;
    const int span = top - f.min + 1;
    if (lo > top)
        lo -= span;
    if (hi < lo)
        hi += span;
    for (long v = lo; v <= hi; v += step)
        set_value(mask, f, static_cast<int>((v - f.min) % span + f.min));
}

/* Parses one field at |*p| (ends at the space after it). */
bool parse_field(const char **p, int index, uint64_t *mask, uint32_t *flags) {
    const field &f = k_fields[index];
    const char *s = *p;
    for (;;) {
        int lo = 0;
        int hi = 0;
        int step = 1;
        bool ranged = false;
        bool stepped = false;
        bool lone_star = false;
        if (*s == '*') {
            s++;
            lo = f.min;
            hi = f.bit == ZV_CRON_BIT_WDAY ? 6 : f.max;
            ranged = true;
            if (*s != ' ' && *s != '/')
                return false;
            lone_star = *s == ' ';
        } else {
            if (!read_value(&s, f, &lo))
                return false;
            hi = lo;
            if (*s == '-') {
                s++;
                if (!read_value(&s, f, &hi) || *s == '-')
                    return false;
                ranged = true;
            }
        }
        if (*s == '/') {
            s++;
            if (!isdigit(static_cast<unsigned char>(*s)))
                return false;
            long n = 0;
            while (isdigit(static_cast<unsigned char>(*s))) {
                if (n < 100000)
                    n = n * 10 + (*s - '0');
                s++;
            }
            if (n == 0)
                return false;
            step = static_cast<int>(n);
            stepped = true;
        }
        apply(mask, f, lo, hi, step, ranged, stepped);
        if (*s == ',') {
            s++;
            continue;
        }
        if (*s != ' ')
            return false;
        if (lone_star && index == 2)
            *flags |= ZV_CRON_DOM_STAR;
        if (lone_star && index == 4)
            *flags |= ZV_CRON_DOW_STAR;
        *p = s;
        return true;
    }
}

/* Parses the five fields at |s|; |*arg| receives the start of the argument text. */
bool parse_fields(const char *s, uint64_t *mask, uint32_t *flags, const char **arg) {
    for (int i = 0; i < 5; i++) {
        if (!parse_field(&s, i, mask, flags))
            return false;
        while (*s == ' ')
            s++;
        if (*s == '\0')
            break; // fewer fields: the missing ones have no bits
    }
    *arg = s;
    return true;
}

bool parse_line(zv_cron_entry_t *e) {
    const char *s = e->line;
    while (*s == ' ')
        s++;
    if (*s == '@') {
        for (const special &sp : k_specials) {
            size_t n = strlen(sp.name);
            if (strncasecmp(s + 1, sp.name, n) == 0 && s[1 + n] == ' ') {
                e->arg = s + 1 + n + 1;
                if (!sp.expansion) {
                    e->flags = ZV_CRON_REBOOT;
                    return true;
                }
                const char *ignored = nullptr;
                uint32_t flags = 0;
                if (!parse_fields(sp.expansion, e->mask, &flags, &ignored))
                    return false;
                e->flags = ZV_CRON_DOM_STAR | ZV_CRON_DOW_STAR;
                return true;
            }
        }
    }
    return parse_fields(s, e->mask, &e->flags, &e->arg);
}

bool matches(const zv_cron_entry_t *e, const struct tm &tm) {
    if (!test_bit(e->mask, ZV_CRON_BIT_MONTH + tm.tm_mon) ||
        !test_bit(e->mask, ZV_CRON_BIT_HOUR + tm.tm_hour) ||
        !test_bit(e->mask, ZV_CRON_BIT_MINUTE + tm.tm_min))
        return false;
    bool dom = test_bit(e->mask, ZV_CRON_BIT_MDAY + tm.tm_mday - 1);
    bool dow = test_bit(e->mask, ZV_CRON_BIT_WDAY + tm.tm_wday);
    if (e->flags & (ZV_CRON_DOM_STAR | ZV_CRON_DOW_STAR))
        return dom && dow;
    return dom || dow;
}

time_t now() {
    zv_cron_clock_t clock = g_clock.load();
    return clock ? clock() : time(nullptr);
}

bool local(time_t t, struct tm *tm) {
    int64_t secs = t;
    return zv_time_localtime(&secs, tm) == 0;
}

void free_entry(zv_cron_entry_t *e) {
    if (e) {
        free(e->line);
        free(e);
    }
}

bool later_first(const zv_cron_entry_t *a, const zv_cron_entry_t *b) {
    return zv_cron_sortfunc(a, b) < 0;
}

/* Caller holds g_job_lock. */
void sort_jobs() {
    std::stable_sort(g_jobs, g_jobs + g_jobs_n.load(), later_first);
}

/* Moves submitted entries into the job queue unless someone is submitting right now. */
void move_submissions() {
    if (g_submit_n.load() == 0)
        return;
    // Neither lock is waited for: a firing pass holds the job lock while its
    // callbacks may submit (taking the submit lock), so waiting here while
    // holding the submit lock could deadlock. Busy locks are normal, hence
    // no zv_mutex_acquire_nb and its log line.
    if (pthread_mutex_trylock(&g_submit_lock) != 0)
        return;
    zv::mutex_guard submit(&g_submit_lock, std::adopt_lock);
    if (pthread_mutex_trylock(&g_job_lock) != 0)
        return;
    zv::mutex_guard jobs(&g_job_lock, std::adopt_lock);
    size_t n = g_jobs_n.load();
    for (size_t i = 0; i < g_submit_n; i++)
        g_jobs[n++] = g_submit[i];
    g_jobs_n.store(n);
    g_submit_n = 0;
    sort_jobs();
}

/* Fires the job entries matching the minute of |when|. */
int fire(time_t when) {
    struct tm tm;
    if (!local(when, &tm))
        return EINVAL;
    int rc = 0;
    bool fired = false;
    zv::mutex_guard jobs(&g_job_lock);
    size_t n = g_jobs_n.load();
    for (size_t i = 0; i < n && rc == 0; i++) {
        zv_cron_entry_t *e = g_jobs[i];
        if (!matches(e, tm))
            continue;
        if (zv_dbg_level() >= 2)
            zv_dbg("--- trigger --- %s", e->arg);
        if (e->callback)
            rc = e->callback(e->context, e->arg);
        e->last = when;
        fired = true;
    }
    if (fired)
        sort_jobs();
    return rc;
}

void delete_all() {
    {
        zv::mutex_guard submit(&g_submit_lock);
        for (size_t i = 0; i < g_submit_n; i++)
            free_entry(g_submit[i]);
        g_submit_n = 0;
    }
    zv::mutex_guard jobs(&g_job_lock);
    size_t n = g_jobs_n.load();
    for (size_t i = 0; i < n; i++)
        free_entry(g_jobs[i]);
    g_jobs_n.store(0);
}

void destroy_locks() {
    zv_mutex_destroy(&g_submit_lock);
    zv_mutex_destroy(&g_job_lock);
}

int init_locks() {
    if (zv_mutex_init(&g_submit_lock) != 0)
        return -1;
    if (zv_mutex_init(&g_job_lock) != 0) {
        zv_mutex_destroy(&g_submit_lock);
        return -1;
    }
    g_submit_n = 0;
    g_jobs_n.store(0);
    return 0;
}

/* Removes the first entry of |queue| (|*n| entries) that matches; true when one was freed. */
bool delete_from(zv_cron_entry_t **queue, size_t n, size_t *new_n, const char *prefix, void *datum,
                 zv_cron_match_t match) {
    for (size_t i = 0; i < n; i++) {
        zv_cron_entry_t *e = queue[i];
        bool hit = datum ? (match && match(e->line, e->context, datum) == 0)
                         : (prefix && strncmp(e->arg, prefix, strlen(prefix)) == 0);
        if (!hit)
            continue;
        memmove(queue + i, queue + i + 1, (n - i - 1) * sizeof *queue);
        *new_n = n - 1;
        free_entry(e);
        return true;
    }
    return false;
}

void *scheduler_main(void *) {
    zv_thread_setname("zv_cron");
    int64_t last_minute = -1;
    for (;;) {
        time_t t = now();
        struct tm tm;
        bool have_tm = local(t, &tm);
        int sleep_s = have_tm ? 60 - tm.tm_sec : 60;
        if (sleep_s < 1)
            sleep_s = 1; // a leap second
        if (zv_dbg_level() >= 2 && have_tm)
            zv_dbg("Now mm:%u hh:%u dm:%u my:%u dw:%u sleep:%u", tm.tm_min, tm.tm_hour, tm.tm_mday,
                   tm.tm_mon, tm.tm_wday, sleep_s);
        // A wake-up a hair early would see the old minute again; fire each
        // minute once.
        if (t / 60 != last_minute) {
            last_minute = t / 60;
            fire(t);
        }
        move_submissions();
        // The scheduler starts no processes of its own, so it has no
        // children to reap; other modules' children are not its business.

        zv::mutex_guard wake(&g_wake_lock);
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        int64_t deadline_ms = start.tv_sec * 1000LL + start.tv_nsec / 1000000 + sleep_s * 1000LL;
        while (!g_stop_requested) {
            struct timespec cur;
            clock_gettime(CLOCK_MONOTONIC, &cur);
            int64_t left = deadline_ms - (cur.tv_sec * 1000LL + cur.tv_nsec / 1000000);
            if (left <= 0)
                break;
            zv_cond_timedwait_ms(&g_wake, left);
        }
        bool stop = g_stop_requested;
        wake.unlock();
        if (stop || g_state.load() != ST_THREAD)
            break;
    }
    return nullptr;
}

} // namespace

extern "C" {

int zv_cron_sortfunc(const zv_cron_entry_t *a, const zv_cron_entry_t *b) {
    if (a->last > b->last)
        return -1;
    if (a->last < b->last)
        return 1;
    return 0;
}

void zv_cron_set_clock(zv_cron_clock_t clock) {
    g_clock.store(clock);
}

int zv_cron_init(void) {
    int state = g_state.load();
    if (state == ST_THREAD || state == ST_STOPPING)
        return -1;
    if (state == ST_CALLS)
        zv_cron_term();
    if (init_locks() != 0)
        return -1;
    g_state.store(ST_CALLS);
    return 0;
}

void zv_cron_term(void) {
    if (g_state.load() != ST_CALLS)
        return;
    delete_all();
    destroy_locks();
    // Leaving the state at "initialised" would let later calls lock the
    // destroyed mutexes.
    g_state.store(ST_NONE);
}

int zv_cron_add(const char *line, void *context, zv_cron_func_t callback) {
    int state = g_state.load();
    if (!line || (state != ST_CALLS && state != ST_THREAD))
        return -1;
    zv_cron_entry_t *e = static_cast<zv_cron_entry_t *>(calloc(1, sizeof *e));
    if (!e)
        return -1;
    e->line = strdup(line);
    if (!e->line) {
        free(e);
        return -1;
    }
    e->context = context;
    e->callback = callback;
    if (!parse_line(e)) {
        if (zv_dbg_level() >= 2)
            zv_dbg("ERROR: couldn't parse :%s", line);
        free_entry(e);
        return -1;
    }

    // The newest minute of the past week that the entry matches, now included.
    time_t t = now();
    for (int k = 0; k <= 7 * 24 * 60 && !(e->flags & ZV_CRON_REBOOT); k++) {
        struct tm tm;
        time_t at = t - static_cast<time_t>(k) * 60;
        if (local(at, &tm) && matches(e, tm)) {
            e->last = at;
            break;
        }
    }

    bool full;
    {
        zv::mutex_guard submit(&g_submit_lock);
        full = g_submit_n >= ZV_CRON_QUEUE_MAX || g_submit_n + g_jobs_n.load() >= ZV_CRON_QUEUE_MAX;
        if (!full)
            g_submit[g_submit_n++] = e;
    }
    if (full) {
        free_entry(e);
        return -1;
    }
    return 0;
}

int zv_cron_delete(const char *prefix, void *datum, zv_cron_match_t match) {
    int state = g_state.load();
    if (state != ST_CALLS && state != ST_THREAD)
        return -1;
    {
        zv::mutex_guard submit(&g_submit_lock);
        size_t n = g_submit_n.load();
        size_t new_n = n;
        bool done = delete_from(g_submit, n, &new_n, prefix, datum, match);
        g_submit_n.store(new_n);
        if (done)
            return 0;
    }
    zv::mutex_guard lock(&g_job_lock);
    size_t jobs = g_jobs_n.load();
    size_t new_jobs = jobs;
    bool done = delete_from(g_jobs, jobs, &new_jobs, prefix, datum, match);
    g_jobs_n.store(new_jobs);
    return done ? 0 : -1;
}

int zv_cron_eval(const time_t *when) {
    if (g_state.load() != ST_CALLS)
        return -1;
    move_submissions();
    return fire(when ? *when : now());
}

int zv_cron_last(zv_cron_func_t func) {
    int state = g_state.load();
    if (state != ST_CALLS && state != ST_THREAD)
        return -1;
    move_submissions();
    zv::mutex_guard jobs(&g_job_lock);
    size_t n = g_jobs_n.load();
    if (n == 0)
        return -1;
    time_t newest = g_jobs[0]->last;
    for (size_t i = 1; i < n; i++)
        newest = std::max(newest, g_jobs[i]->last);
    int rc = 0;
    for (size_t i = 0; i < n && rc == 0; i++) {
        zv_cron_entry_t *e = g_jobs[i];
        if (e->last != newest)
            continue;
        zv_cron_func_t fn = func ? func : e->callback;
        if (fn)
            rc = fn(e->context, e->arg);
    }
    return rc;
}

int zv_cron_start(void) {
    if (g_state.load() == ST_THREAD || g_state.load() == ST_STOPPING)
        return -1;
    if (zv_cron_init() != 0)
        return -1;
    if (zv_mutex_init(&g_wake_lock) != 0 || zv_cond_init(&g_wake, &g_wake_lock) != 0) {
        zv_cron_term();
        return -1;
    }
    g_stop_requested = false;
    g_state.store(ST_THREAD);
    int rc = zv_thread_spawn(&g_thread, scheduler_main, nullptr);
    if (rc != 0) {
        g_state.store(ST_CALLS);
        zv_cron_term();
        zv_cond_destroy(&g_wake);
        zv_mutex_destroy(&g_wake_lock);
    }
    return rc;
}

int zv_cron_stop(void) {
    if (g_state.load() != ST_THREAD)
        return 0;
    g_state.store(ST_STOPPING);
    {
        zv::mutex_guard wake(&g_wake_lock);
        g_stop_requested = true;
        zv_cond_signal(&g_wake);
    }
    zv_thread_join(&g_thread);
    zv_cond_destroy(&g_wake);
    zv_mutex_destroy(&g_wake_lock);
    delete_all();
    destroy_locks();
    g_state.store(ST_NONE);
    return 0;
}

} // extern "C"
