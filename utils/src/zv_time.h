/*
 * zv_time.h - time of day, elapsed times, timeval arithmetic, formatting and
 * parsing with a milliseconds directive, and stopwatches.
 *
 * Format directives beyond the platform's strftime/strptime:
 *   %L  milliseconds, exactly three decimal digits (formatting and parsing);
 *   %z  in parsing: a UTC offset "+hh:mm", "+hhmm", "-hh:mm" or "-hhmm" that
 *       is checked and skipped (it does not change the parsed time).
 *
 * All calls work on caller storage and keep no shared state.
 */
#ifndef ZV_TIME_H
#define ZV_TIME_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* ---- Clock and arithmetic ---- */

/*
 * Starts the time layer; the engine calls it once at start-up and stops on
 * a failure. The clocks used here need no preparation: returns 0.
 */
ZV_EXPORT int zv_time_init(void);
/* Logs the time layer's set-up, for a diagnosis; there is none here, so it prints nothing. */
ZV_EXPORT void zv_time_print(void);

/*
 * Reads the time of day into |tv| (and the zone into |tz| when not NULL).
 * Returns 0; EINVAL for a NULL |tv|; the platform's error.
 */
ZV_EXPORT int zv_time_gettimeofday(struct timeval *tv, struct timezone *tz);

/*
 * Breaks the seconds |*secs| since the epoch down as UTC into |tm|.
 * Returns 0; EINVAL for a NULL argument; the platform's error.
 */
ZV_EXPORT int zv_time_gmtime(const int64_t *secs, struct tm *tm);

/* As zv_time_gmtime in local time. Returns 0; EINVAL for a NULL argument;
 * the platform's error. */
ZV_EXPORT int zv_time_localtime(const int64_t *secs, struct tm *tm);

/*
 * Converts |tm| read as UTC to seconds since the epoch at |secs|.
 * Returns 0; EINVAL when the platform answers -1 (this includes the one
 * valid second 1969-12-31 23:59:59 UTC) or for a NULL argument.
 */
ZV_EXPORT int zv_time_timegm(struct tm *tm, int64_t *secs);

/* As zv_time_timegm with |tm| read as local time (|tm| is normalised). */
ZV_EXPORT int zv_time_mktime(struct tm *tm, int64_t *secs);

/* Stores |secs| at |out| (the platform's epoch is the Unix epoch). Returns 0. */
ZV_EXPORT int zv_time_convert_epoch(int64_t *out, int64_t secs);

/*
 * Stores the microseconds from |start| to now at |usec|. Returns 0; EINVAL
 * for a NULL argument, or when |start| lies in the future (logged at ERR,
 * |*usec| set to 0); the platform's error of reading the clock.
 */
ZV_EXPORT int zv_time_get_usec_since(const struct timeval *start, uint64_t *usec);

/* As zv_time_get_usec_since with the seconds difference taken as 32-bit. */
ZV_EXPORT int zv_time_get_usec_since_small(const struct timeval *start, uint64_t *usec);

/*
 * As zv_time_get_usec_since_small; the time read is also stored at |now|
 * (which may be NULL).
 */
ZV_EXPORT int zv_time_getnstore_usec_since(const struct timeval *start, struct timeval *now,
                                           uint64_t *usec);

/* |ts| in microseconds; a time before the clock's origin counts as 0. */
ZV_EXPORT uint64_t zv_time_ts_usec(const struct timespec *ts);

/*
 * The present on |clock| (CLOCK_MONOTONIC, CLOCK_REALTIME, ...) in
 * microseconds; 0 when the clock cannot be read.
 */
ZV_EXPORT uint64_t zv_time_clock_usec(clockid_t clock);

/* Returns |a| minus |b| in microseconds. */
ZV_EXPORT int64_t zv_time_get_usec_diff(const struct timeval *a, const struct timeval *b);

/* Adds the relative time |rel| to |tv| (both normalised). */
ZV_EXPORT void zv_time_tv_add(struct timeval *tv, const struct timeval *rel);

/* Adds |usec| microseconds to |tv| and normalises it. */
ZV_EXPORT void zv_time_tv_incr(struct timeval *tv, uint64_t usec);

/*
 * Subtracts |usec| microseconds from |tv|, at most 1000000 (a larger amount
 * counts as 1000000).
 */
ZV_EXPORT void zv_time_tv_dec(struct timeval *tv, uint64_t usec);

/*
 * Stores |x| minus |y| in |result| with microseconds in 0..999999; |x| and
 * |y| are not changed. Returns 1 when the difference is negative, else 0.
 */
ZV_EXPORT int zv_time_val_subtract(struct timeval *result, const struct timeval *x,
                                   const struct timeval *y);

/* ---- Formatting ----
 * Each writes a terminated text into |buf| of |size| bytes and returns 0;
 * ERANGE when the result is empty or does not fit; ENOMEM when no working
 * copy of the format could be allocated.
 */

/* strftime with every "%L" giving "000". */
ZV_EXPORT int zv_time_strftime(char *buf, size_t size, const char *fmt, const struct tm *tm);

/* Formats the seconds |*secs| as UTC; "%L" gives "000". EINVAL for a NULL
 * |buf|, a |size| of 0 or a NULL |secs|. */
ZV_EXPORT int zv_time_strftime_sec(char *buf, size_t size, const char *fmt, const int64_t *secs);

/* As zv_time_strftime_sec in local time. */
ZV_EXPORT int zv_time_strftime_sec_local(char *buf, size_t size, const char *fmt,
                                         const int64_t *secs);

/* Formats |tv| as UTC; "%L" gives its milliseconds ("%03u"). EINVAL for a
 * NULL |buf|, |tv| or a |size| of 0. */
ZV_EXPORT int zv_time_strftime_usec(char *buf, size_t size, const char *fmt,
                                    const struct timeval *tv);

/* As zv_time_strftime_usec in local time. */
ZV_EXPORT int zv_time_strftime_usec_local(char *buf, size_t size, const char *fmt,
                                          const struct timeval *tv);

/* ---- Parsing ----
 * Each parses |text| with |fmt| (texts and formats longer than 4095
 * characters are cut). When |end| is not NULL it receives the position in
 * |text| just after the parsed part. Returns 0, or EINVAL when the text does
 * not match the format or the time cannot be converted.
 */

/* Parses into |tm| (milliseconds of "%L" are dropped). */
ZV_EXPORT int zv_time_strptime(const char *text, const char *fmt, const char **end, struct tm *tm);

/* Parses into a zeroed tm and converts it as UTC into |secs|. */
ZV_EXPORT int zv_time_strptime_sec(const char *text, const char *fmt, const char **end,
                                   int64_t *secs);

/* As zv_time_strptime_sec, plus microseconds from "%L" (0 without it). */
ZV_EXPORT int zv_time_strptime_usec(const char *text, const char *fmt, const char **end,
                                    struct timeval *tv);

/* ---- Stopwatch ---- */

/* Stopwatch states. */
#define ZV_STOPWATCH_UNSET 0
#define ZV_STOPWATCH_INITIALISED 1
#define ZV_STOPWATCH_RUNNING 2
#define ZV_STOPWATCH_STOPPED 3

/* Time source: stores a time in microseconds at |usec|; returns 0 or an error. */
typedef int (*zv_stopwatch_source_t)(void *data, uint64_t *usec);

/* A stopwatch (caller storage). All times are values of its source (µs). */
typedef struct zv_stopwatch {
    int state;                    /* ZV_STOPWATCH_* */
    zv_stopwatch_source_t source; /* time source */
    void *source_data;            /* argument of the source */
    uint64_t first_start;         /* first start (µs) */
    uint64_t last_start;          /* start of the current / last lap (µs) */
    uint64_t last_stop;           /* last stop (µs) */
    uint64_t total;               /* total running time of finished laps (µs) */
    int laps;                     /* number of starts */
} zv_stopwatch_t;

/* Summary of a stopwatch (zv_stopwatch_report). */
typedef struct zv_stopwatch_report {
    uint64_t first_start; /* first start (µs) */
    uint64_t span;        /* last time minus first start (µs) */
    uint64_t last_start;  /* start of the current / last lap (µs) */
    uint64_t last_time;   /* now while running, else the last stop (µs) */
    uint64_t total;       /* total running time (µs) */
    uint64_t mean_lap;    /* total divided by the lap count (µs) */
    uint32_t laps;        /* lap count */
} zv_stopwatch_report_t;

/* Initialises |sw| with the default source (time of day). Returns 0; EINVAL for NULL. */
ZV_EXPORT int zv_stopwatch_init(zv_stopwatch_t *sw);

/*
 * Initialises |sw| with |source| and its |data| (the default source when
 * |source| is NULL). Returns 0; EINVAL for a NULL |sw|.
 */
ZV_EXPORT int zv_stopwatch_init_ex(zv_stopwatch_t *sw, void *data, zv_stopwatch_source_t source);

/* Default source: the time of day in µs. Returns 0 or the platform's error. */
ZV_EXPORT int zv_stopwatch_default_function(void *data, uint64_t *usec);

/* Test source: stores the uint64_t at |data| in |usec|. Returns 0. */
ZV_EXPORT int zv_stopwatch_mock_function(void *data, uint64_t *usec);

/* Reads the stopwatch's source. Returns the source's result; EINVAL for NULL. */
ZV_EXPORT int zv_stopwatch_source(zv_stopwatch_t *sw, uint64_t *usec);

/* Clears |sw| back to initialised, keeping its source. Returns 0; EINVAL for NULL. */
ZV_EXPORT int zv_stopwatch_reset(zv_stopwatch_t *sw);

/* Sets |sw| to unset. */
ZV_EXPORT void zv_stopwatch_fini(zv_stopwatch_t *sw);

/*
 * Starts a lap (the first start is kept from the first lap). |start|, when
 * not NULL, receives the start time. Returns 0; EINVAL unless initialised or
 * stopped.
 */
ZV_EXPORT int zv_stopwatch_start_ex(zv_stopwatch_t *sw, uint64_t *start);

/*
 * Stops the running lap. Each out may be NULL: |elapsed| receives the new
 * total, |start| the lap's start, |stop| now. Returns 0; EINVAL unless
 * running; the source's error (nothing changes then).
 */
ZV_EXPORT int zv_stopwatch_stop_ex(zv_stopwatch_t *sw, uint64_t *elapsed, uint64_t *start,
                                   uint64_t *stop);

/*
 * Reads the total and the current (or last) lap time; either out may be NULL
 * but not both. Returns 0; EINVAL for a NULL |sw| or no out; the source's
 * error while running.
 */
ZV_EXPORT int zv_stopwatch_read(zv_stopwatch_t *sw, uint64_t *total, uint64_t *lap);

/*
 * Reads the total, the lap start and now (the last stop when not running);
 * each out may be NULL but not all. Returns 0; EINVAL for a NULL |sw| or no
 * out; the source's error while running.
 */
ZV_EXPORT int zv_stopwatch_read_ex(zv_stopwatch_t *sw, uint64_t *total, uint64_t *start,
                                   uint64_t *now);

/* First start into |out|. Returns 0; EINVAL unless running or stopped. */
ZV_EXPORT int zv_stopwatch_epoch(zv_stopwatch_t *sw, uint64_t *out);

/*
 * Time since the first start into |out|: 0 when initialised, now minus the
 * first start when running, last stop minus first start when stopped.
 * Returns 0; EINVAL unless initialised, running or stopped; the source's error.
 */
ZV_EXPORT int zv_stopwatch_era(zv_stopwatch_t *sw, uint64_t *out);

/* Lap count into |out|. Returns 0; EINVAL unless initialised, running or stopped. */
ZV_EXPORT int zv_stopwatch_count(zv_stopwatch_t *sw, int *out);

/*
 * Fills |report| (cleared first; with no lap only the lap count is set).
 * Returns 0; EINVAL unless initialised, running or stopped, or for a NULL
 * |report|; the source's error while running.
 */
ZV_EXPORT int zv_stopwatch_report(zv_stopwatch_t *sw, zv_stopwatch_report_t *report);

ZV_END_DECLS

#endif /* ZV_TIME_H */
