/*
 * istats.h - latency frequency tables and resource usage records.
 *
 * A latency table counts time values in decades of its unit: counters 0-9
 * hold 0..9 units (one each), 10-18 hold 10..99 (ten each), 19-27 100..999
 * (a hundred each), 28 everything from 1,000 units up. A millisecond table
 * takes microseconds and its unit is its millisecond resolution x 1 ms; a
 * microsecond table takes microseconds with a unit of its microsecond
 * resolution x 1 us. The receiver's statistics line uses them.
 *
 * A resource usage record tracks how full or empty a queue or buffer gets
 * and how long it stays so: a frequency cell per length 0..capacity (the
 * caller provides the room: RESRC_STATS_SIZE(capacity) bytes), the peak and
 * mean length, the count of times it became empty (or full), and the time
 * spent in that state, smoothed as 90% of the old value and 10% of each new
 * one (the first sample taken as it is). Times are taken from the monotonic
 * clock.
 *
 * Threads: a table or record belongs to one thread (the data receiver, the
 * disk writer); nothing here locks.
 */
#ifndef ISTATS_H
#define ISTATS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Counters of a latency table. */
#define LATENCY_FREQTAB_COUNTERS 29
/* The overflow counter. */
#define LATENCY_FREQTAB_OVERFLOW 28
/* Listing modes. */
#define LATENCY_SHOW_COMPACT 1 /* only non-zero counters */
#define LATENCY_SHOW_FULL 2    /* every counter */

/* A latency frequency table: 35 int cells. */
typedef struct latency_freqtab {
    int micro;                          /* 1 for a microsecond table */
    int milli;                          /* 1 for a millisecond table */
    int reso_ms;                        /* millisecond resolution */
    int reso_us;                        /* microsecond resolution */
    int freq[LATENCY_FREQTAB_COUNTERS]; /* the counters */
    int spare[2];                       /* cleared with the counters */
} latency_freqtab_t;

/* As dummy_link_libvrel (vrel_ctlsched.h), for the statistics module: does nothing. */
void dummy_link_libistats(void);

/* Set the resolutions. NULL ignored. */
void latency_freqtab_set_reso_millisecs(latency_freqtab_t *t, int ms);
void latency_freqtab_set_reso_microsecs(latency_freqtab_t *t, int us);

/* Count |us| in a millisecond table (marks it one) / in a microsecond table. */
void latency_freqtab_add(latency_freqtab_t *t, uint64_t us);
void latency_microfreqtab_add(latency_freqtab_t *t, uint64_t us);

/* Zeroes the counters and spares, keeping flags and resolutions. */
void latency_freqtab_clear(latency_freqtab_t *t);
/* Zeroes all 35 cells. */
void latency_tab_reset(latency_freqtab_t *t);

/* The counter a value goes to (the rules of the two add functions). */
int latency_freqtab_index(const latency_freqtab_t *t, uint64_t us, int micro);

/*
 * Logs the table: "------- Latency Frequency Table %s (resolution %d%s)
 * -------", one "%s [%2d] freq[%4d%s - %4d%s) %8d" line per counter (only
 * the non-zero ones in LATENCY_SHOW_COMPACT; the overflow counter "%s [%2d]
 * freq[%4d%s -       ) %8d"; a bound above 1,000 printed in the next unit),
 * "%s Count : %llu", "%s Mean  : %llu %s", "------- (end) -------".
 */
void latency_freqtab_show_formatted_distrib(const latency_freqtab_t *t, const char *title,
                                            int mode);
void latency_freqtab_show_distrib(const latency_freqtab_t *t, const char *title);
void latency_freqtab_show_distrib_compact(const latency_freqtab_t *t, const char *title);

/* Count and mean ((sum of count x lower bound) x resolution / count; 0 when empty). */
uint64_t latency_freqtab_count(const latency_freqtab_t *t);
uint64_t latency_freqtab_mean(const latency_freqtab_t *t);

/* ---- Resource usage records ------------------------------------------------ */

/* A resource usage record; |cells| has capacity + 1 entries. */
typedef struct resrc_stats {
    char name[32];          /* cut to 31 characters */
    uint32_t transitions;   /* became empty (or full) */
    uint32_t in_state;      /* 1 while empty (or full) */
    struct timeval entered; /* when it entered the state (monotonic) */
    struct timeval left;    /* when it left it (monotonic) */
    uint64_t smoothed_us;   /* smoothed time spent in the state (us) */
    uint32_t uses;          /* lengths counted */
    uint32_t capacity;      /* largest length */
    uint32_t peak;          /* largest length seen */
    uint32_t mean;          /* mean length (set by the show functions) */
    uint32_t cells[];       /* one per length 0..capacity */
} resrc_stats_t;

/* Bytes of a record of |capacity|. */
#define RESRC_STATS_SIZE(capacity)                                                                 \
    (sizeof(resrc_stats_t) + ((size_t)(capacity) + 1) * sizeof(uint32_t))

/* Zero |r| (with its cells 0..|capacity|), name cut to fit, capacity set. */
void resrc_empty_stats_init(resrc_stats_t *r, const char *name, uint32_t capacity);
void resrc_full_stats_init(resrc_stats_t *r, const char *name, uint32_t capacity);

/* Raise the peak, count a use and the cell of |len| (a length above the capacity is ignored). */
void resrc_created(resrc_stats_t *r, uint32_t len);
void resrc_use(resrc_stats_t *r, uint32_t len);

/* Enter the state: flag set, transition counted, time stamped (now, or |now|). */
void resrc_became_empty(resrc_stats_t *r);
void resrc_became_full(resrc_stats_t *r);
void resrc_became_state_at(resrc_stats_t *r, const struct timeval *now);

/* Leave the state: flag cleared, time stamped, the time spent smoothed in. */
void resrc_became_nonempty(resrc_stats_t *r);
void resrc_became_nonfull(resrc_stats_t *r);
void resrc_left_state_at(resrc_stats_t *r, const struct timeval *now);

/* Set the mean, log the distribution and "%s: [%10s] Empty Count : %2u", ... lines. */
void resrc_empty_show_all_stats(resrc_stats_t *r, const char *prefix);
void resrc_full_show_all_stats(resrc_stats_t *r, const char *prefix);

/* sum of i x cell[i] / sum of cells over 0..|capacity| (integer; 0 when empty). */
uint32_t resrc_freqtab_mean(const uint32_t *cells, uint32_t capacity);

/* Logs "======= Resource Usage Frequency Table (%s) =======", a line per length, the end. */
void resrc_freqtab_show_distrib(const resrc_stats_t *r, const uint32_t *cells, uint32_t capacity);

/*
 * |later| - |earlier| in microseconds, computed in 32-bit arithmetic;
 * negative results give 0 (durations beyond about 2,147 s do not fit).
 */
uint32_t resrc_timevaldiff(const struct timeval *earlier, const struct timeval *later);
ZV_EXPORT uint32_t vrel_ds_timevaldiff(const struct timeval *earlier, const struct timeval *later);

ZV_END_DECLS

#endif /* ISTATS_H */
