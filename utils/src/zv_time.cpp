#include "zv_time.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "zv_logsink.h"

namespace {

constexpr int64_t kUsecPerSec = 1000000;
// Working buffers of the extended parser: longer texts and formats are cut.
constexpr size_t kParseBuf = 4096;

int errno_or(int fallback) {
    return errno ? errno : fallback;
}

// Formats with every "%L" of |fmt| replaced by the three digits |ms|.
int strftime_ms(char *buf, size_t size, const char *fmt, const struct tm *tm, unsigned ms) {
    if (!buf || size == 0 || !fmt || !tm)
        return EINVAL;
    size_t flen = strlen(fmt);
    // Each "%L" (2 characters) grows to 3: twice the length is always enough.
    char *copy = static_cast<char *>(malloc(flen * 2 + 1));
    if (!copy)
        return ENOMEM;
    char digits[4];
    digits[0] = (char)('0' + (ms / 100) % 10);
    digits[1] = (char)('0' + (ms / 10) % 10);
    digits[2] = (char)('0' + ms % 10);
    digits[3] = '\0';
    size_t o = 0;
    for (size_t i = 0; i < flen; i++) {
        if (fmt[i] == '%' && i + 1 < flen) {
            if (fmt[i + 1] == 'L') {
                memcpy(copy + o, digits, 3);
                o += 3;
                i++;
                continue;
            }
            // Keep "%%" and every other directive intact, so that "%%L"
            // stays the literal text "%L".
            copy[o++] = fmt[i++];
            copy[o++] = fmt[i];
            continue;
        }
        copy[o++] = fmt[i];
    }
    copy[o] = '\0';
    size_t n = strftime(buf, size, copy, tm);
    free(copy);
    if (n == 0) {
        buf[0] = '\0';
        return ERANGE;
    }
    return 0;
}

// Position of the first "%L" or "%z" directive in |fmt| (pointing at the
// '%'), or -1.
long find_ext_directive(const char *fmt) {
    for (size_t i = 0; fmt[i]; i++) {
        if (fmt[i] != '%')
            continue;
        if (fmt[i + 1] == '\0')
            break;
        if (fmt[i + 1] == 'L' || fmt[i + 1] == 'z')
            return (long)i;
        i++; // skip the directive character ("%%" included)
    }
    return -1;
}

// The platform's strptime does not know "%L" and handles "%z" differently;
// each such field is parsed here, removed from the text together with its
// directive, and the shortened pair is parsed again.
int parse_ext(const char *text, const char *fmt, const char **end, struct tm *tm, int64_t *usec) {
    if (!text || !fmt || !tm)
        return EINVAL;
    char t[kParseBuf];
    char f[kParseBuf];
    size_t tl = strnlen(text, kParseBuf - 1);
    size_t fl = strnlen(fmt, kParseBuf - 1);
    memcpy(t, text, tl);
    t[tl] = '\0';
    memcpy(f, fmt, fl);
    f[fl] = '\0';
    size_t removed = 0; // characters of |t| removed so far, all before the cursor
    if (usec)
        *usec = 0;

    for (;;) {
        long d = find_ext_directive(f);
        if (d < 0) {
            const char *e = strptime(t, f, tm);
            if (!e)
                return EINVAL;
            if (end)
                *end = text + (e - t) + removed;
            return 0;
        }
        // Find where the field starts by parsing what precedes it.
        char prefix[kParseBuf];
        memcpy(prefix, f, (size_t)d);
        prefix[d] = '\0';
        struct tm scratch;
        memset(&scratch, 0, sizeof(scratch));
        const char *field = t;
        if (d > 0) {
            field = strptime(t, prefix, &scratch);
            if (!field)
                return EINVAL;
        }
        size_t fpos = (size_t)(field - t);
        size_t rest = strlen(field);
        size_t flen = 0;
        if (f[d + 1] == 'L') {
            if (rest < 3 || !isdigit((unsigned char)field[0]) ||
                !isdigit((unsigned char)field[1]) || !isdigit((unsigned char)field[2]))
                return EINVAL;
            if (usec)
                *usec = ((field[0] - '0') * 100 + (field[1] - '0') * 10 + (field[2] - '0')) * 1000;
            flen = 3;
        } else {
            // "+hh:mm" or "+hhmm": checked and skipped.
            if (rest < 5 || (field[0] != '+' && field[0] != '-') ||
                !isdigit((unsigned char)field[1]) || !isdigit((unsigned char)field[2]))
                return EINVAL;
            size_t p = 3;
            if (field[p] == ':')
                p++;
            if (rest < p + 2 || !isdigit((unsigned char)field[p]) ||
                !isdigit((unsigned char)field[p + 1]))
                return EINVAL;
            flen = p + 2;
        }
        memmove(t + fpos, t + fpos + flen, tl - fpos - flen + 1);
        tl -= flen;
        removed += flen;
        memmove(f + d, f + d + 2, fl - (size_t)d - 2 + 1);
        fl -= 2;
    }
}

} // namespace

/* ---- Clock and arithmetic ---- */

int zv_time_init(void) {
    return 0;
}

void zv_time_print(void) {}

int zv_time_gettimeofday(struct timeval *tv, struct timezone *tz) {
    if (!tv)
        return EINVAL;
    if (gettimeofday(tv, tz) != 0)
        return errno_or(EINVAL);
    return 0;
}

int zv_time_gmtime(const int64_t *secs, struct tm *tm) {
    if (!secs || !tm)
        return EINVAL;
    time_t t = (time_t)*secs;
    errno = 0;
    if (!gmtime_r(&t, tm))
        return errno_or(EOVERFLOW);
    return 0;
}

int zv_time_localtime(const int64_t *secs, struct tm *tm) {
    if (!secs || !tm)
        return EINVAL;
    time_t t = (time_t)*secs;
    errno = 0;
    if (!localtime_r(&t, tm))
        return errno_or(EOVERFLOW);
    return 0;
}

int zv_time_timegm(struct tm *tm, int64_t *secs) {
    if (!tm || !secs)
        return EINVAL;
    time_t t = timegm(tm);
    if (t == (time_t)-1)
        return EINVAL;
    *secs = (int64_t)t;
    return 0;
}

int zv_time_mktime(struct tm *tm, int64_t *secs) {
    if (!tm || !secs)
        return EINVAL;
    time_t t = mktime(tm);
    if (t == (time_t)-1)
        return EINVAL;
    *secs = (int64_t)t;
    return 0;
}

int zv_time_convert_epoch(int64_t *out, int64_t secs) {
    if (out)
        *out = secs;
    return 0;
}

namespace {
int usec_since(const struct timeval *start, struct timeval *now_out, uint64_t *usec, bool small,
               const char *who) {
    if (!start || !usec)
        return EINVAL;
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0)
        return errno_or(EINVAL);
    if (now_out)
        *now_out = now;
    int64_t dsec = small ? (int64_t)(int32_t)((int64_t)now.tv_sec - (int64_t)start->tv_sec)
                         : (int64_t)now.tv_sec - (int64_t)start->tv_sec;
    int64_t diff = dsec * kUsecPerSec + ((int64_t)now.tv_usec - (int64_t)start->tv_usec);
    if (diff < 0) {
        zv_logsink_err("%s: big old %lld.%lld > %lld.%lld", who, (long long)start->tv_sec,
                       (long long)start->tv_usec, (long long)now.tv_sec, (long long)now.tv_usec);
        *usec = 0;
        return EINVAL;
    }
    *usec = (uint64_t)diff;
    return 0;
}
} // namespace

uint64_t zv_time_ts_usec(const struct timespec *ts) {
    if (ts == nullptr || ts->tv_sec < 0)
        return 0;
    return static_cast<uint64_t>(ts->tv_sec) * 1000000u +
           static_cast<uint64_t>(ts->tv_nsec) / 1000u;
}

uint64_t zv_time_clock_usec(clockid_t clock) {
    struct timespec ts;
    if (clock_gettime(clock, &ts) != 0)
        return 0;
    return zv_time_ts_usec(&ts);
}

int zv_time_get_usec_since(const struct timeval *start, uint64_t *usec) {
    return usec_since(start, nullptr, usec, false, "get_usec_since");
}

int zv_time_get_usec_since_small(const struct timeval *start, uint64_t *usec) {
    return usec_since(start, nullptr, usec, true, "get_usec_since_small");
}

int zv_time_getnstore_usec_since(const struct timeval *start, struct timeval *now, uint64_t *usec) {
    return usec_since(start, now, usec, true, "getnstore_usec_since");
}

int64_t zv_time_get_usec_diff(const struct timeval *a, const struct timeval *b) {
    if (!a || !b)
        return 0;
    return ((int64_t)a->tv_sec - (int64_t)b->tv_sec) * kUsecPerSec +
           ((int64_t)a->tv_usec - (int64_t)b->tv_usec);
}

void zv_time_tv_add(struct timeval *tv, const struct timeval *rel) {
    if (!tv || !rel)
        return;
    tv->tv_sec += rel->tv_sec;
    tv->tv_usec += rel->tv_usec;
    if (tv->tv_usec > 999999) {
        tv->tv_sec += 1;
        tv->tv_usec -= kUsecPerSec;
    }
}

void zv_time_tv_incr(struct timeval *tv, uint64_t usec) {
    if (!tv)
        return;
    tv->tv_sec += (time_t)(uint32_t)(usec / kUsecPerSec);
    int64_t u = (int64_t)tv->tv_usec + (int64_t)(usec % kUsecPerSec);
    tv->tv_sec += (time_t)(u / kUsecPerSec);
    tv->tv_usec = (suseconds_t)(u % kUsecPerSec);
}

void zv_time_tv_dec(struct timeval *tv, uint64_t usec) {
    if (!tv)
        return;
    int64_t amount = usec > (uint64_t)kUsecPerSec ? kUsecPerSec : (int64_t)usec;
    int64_t u = (int64_t)tv->tv_usec - amount;
    if (u < 0) {
        u += kUsecPerSec;
        tv->tv_sec -= 1;
    }
    tv->tv_usec = (suseconds_t)u;
}

int zv_time_val_subtract(struct timeval *result, const struct timeval *x, const struct timeval *y) {
    if (!result || !x || !y)
        return 0;
    int64_t ys = y->tv_sec, yu = y->tv_usec;
    int64_t xs = x->tv_sec, xu = x->tv_usec;
    // Move whole seconds of y's microseconds so that xu - yu lands in 0..999999.
    if (xu < yu) {
        int64_t n = (yu - xu) / kUsecPerSec + 1;
        yu -= kUsecPerSec * n;
        ys += n;
    }
    if (xu - yu >= kUsecPerSec) {
        int64_t n = (xu - yu) / kUsecPerSec;
        yu += kUsecPerSec * n;
        ys -= n;
    }
    result->tv_sec = (time_t)(xs - ys);
    result->tv_usec = (suseconds_t)(xu - yu);
    return xs < ys ? 1 : 0;
}

/* ---- Formatting ---- */

int zv_time_strftime(char *buf, size_t size, const char *fmt, const struct tm *tm) {
    return strftime_ms(buf, size, fmt, tm, 0);
}

int zv_time_strftime_sec(char *buf, size_t size, const char *fmt, const int64_t *secs) {
    if (!buf || size == 0 || !secs)
        return EINVAL;
    struct tm tm;
    int err = zv_time_gmtime(secs, &tm);
    if (err)
        return err;
    return strftime_ms(buf, size, fmt, &tm, 0);
}

int zv_time_strftime_sec_local(char *buf, size_t size, const char *fmt, const int64_t *secs) {
    if (!buf || size == 0 || !secs)
        return EINVAL;
    struct tm tm;
    int err = zv_time_localtime(secs, &tm);
    if (err)
        return err;
    return strftime_ms(buf, size, fmt, &tm, 0);
}

namespace {
int strftime_usec(char *buf, size_t size, const char *fmt, const struct timeval *tv, bool local) {
    if (!buf || size == 0 || !tv)
        return EINVAL;
    int64_t secs = (int64_t)tv->tv_sec;
    struct tm tm;
    int err = local ? zv_time_localtime(&secs, &tm) : zv_time_gmtime(&secs, &tm);
    if (err)
        return err;
    unsigned ms = (unsigned)(tv->tv_usec < 0 ? 0 : tv->tv_usec / 1000);
    if (ms > 999)
        ms = 999;
    return strftime_ms(buf, size, fmt, &tm, ms);
}
} // namespace

int zv_time_strftime_usec(char *buf, size_t size, const char *fmt, const struct timeval *tv) {
    return strftime_usec(buf, size, fmt, tv, false);
}

int zv_time_strftime_usec_local(char *buf, size_t size, const char *fmt, const struct timeval *tv) {
    return strftime_usec(buf, size, fmt, tv, true);
}

/* ---- Parsing ---- */

int zv_time_strptime(const char *text, const char *fmt, const char **end, struct tm *tm) {
    return parse_ext(text, fmt, end, tm, nullptr);
}

int zv_time_strptime_sec(const char *text, const char *fmt, const char **end, int64_t *secs) {
    if (!secs)
        return EINVAL;
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    int err = parse_ext(text, fmt, end, &tm, nullptr);
    if (err)
        return err;
    return zv_time_timegm(&tm, secs);
}

int zv_time_strptime_usec(const char *text, const char *fmt, const char **end, struct timeval *tv) {
    if (!tv)
        return EINVAL;
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    int64_t usec = 0;
    int err = parse_ext(text, fmt, end, &tm, &usec);
    if (err)
        return err;
    int64_t secs = 0;
    err = zv_time_timegm(&tm, &secs);
    if (err)
        return err;
    tv->tv_sec = (time_t)secs;
    tv->tv_usec = (suseconds_t)usec;
    return 0;
}

/* ---- Stopwatch ---- */

int zv_stopwatch_default_function(void *data, uint64_t *usec) {
    (void)data;
    if (!usec)
        return EINVAL;
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return errno_or(EINVAL);
    *usec = (uint64_t)tv.tv_sec * (uint64_t)kUsecPerSec + (uint64_t)tv.tv_usec;
    return 0;
}

int zv_stopwatch_mock_function(void *data, uint64_t *usec) {
    if (!usec)
        return EINVAL;
    *usec = data ? *static_cast<const uint64_t *>(data) : 0;
    return 0;
}

int zv_stopwatch_init_ex(zv_stopwatch_t *sw, void *data, zv_stopwatch_source_t source) {
    if (!sw)
        return EINVAL;
    sw->first_start = sw->last_start = sw->last_stop = sw->total = 0;
    sw->laps = 0;
    sw->source = source ? source : zv_stopwatch_default_function;
    sw->source_data = data;
    sw->state = ZV_STOPWATCH_INITIALISED;
    return 0;
}

int zv_stopwatch_init(zv_stopwatch_t *sw) {
    return zv_stopwatch_init_ex(sw, nullptr, nullptr);
}

int zv_stopwatch_source(zv_stopwatch_t *sw, uint64_t *usec) {
    if (!sw || !usec)
        return EINVAL;
    zv_stopwatch_source_t src = sw->source ? sw->source : zv_stopwatch_default_function;
    return src(sw->source_data, usec);
}

int zv_stopwatch_reset(zv_stopwatch_t *sw) {
    if (!sw)
        return EINVAL;
    return zv_stopwatch_init_ex(sw, sw->source_data, sw->source);
}

void zv_stopwatch_fini(zv_stopwatch_t *sw) {
    if (sw)
        sw->state = ZV_STOPWATCH_UNSET;
}

int zv_stopwatch_start_ex(zv_stopwatch_t *sw, uint64_t *start) {
    if (!sw || (sw->state != ZV_STOPWATCH_INITIALISED && sw->state != ZV_STOPWATCH_STOPPED))
        return EINVAL;
    uint64_t now = 0;
    // A failing source is not looked at here: the lap starts at what it gave.
    (void)zv_stopwatch_source(sw, &now);
    sw->last_start = now;
    if (sw->state == ZV_STOPWATCH_INITIALISED)
        sw->first_start = now;
    sw->state = ZV_STOPWATCH_RUNNING;
    sw->laps++;
    if (start)
        *start = now;
    return 0;
}

int zv_stopwatch_stop_ex(zv_stopwatch_t *sw, uint64_t *elapsed, uint64_t *start, uint64_t *stop) {
    if (!sw || sw->state != ZV_STOPWATCH_RUNNING)
        return EINVAL;
    uint64_t now = 0;
    int err = zv_stopwatch_source(sw, &now);
    if (err)
        return err;
    sw->total += now - sw->last_start;
    sw->state = ZV_STOPWATCH_STOPPED;
    sw->last_stop = now;
    if (elapsed)
        *elapsed = sw->total;
    if (start)
        *start = sw->last_start;
    if (stop)
        *stop = now;
    return 0;
}

int zv_stopwatch_read(zv_stopwatch_t *sw, uint64_t *total, uint64_t *lap) {
    if (!sw || (!total && !lap))
        return EINVAL;
    if (sw->state == ZV_STOPWATCH_RUNNING) {
        uint64_t now = 0;
        int err = zv_stopwatch_source(sw, &now);
        if (err)
            return err;
        if (total)
            *total = sw->total + (now - sw->last_start);
        if (lap)
            *lap = now - sw->last_start;
        return 0;
    }
    if (total)
        *total = sw->total;
    if (lap)
        *lap = sw->last_stop - sw->last_start;
    return 0;
}

int zv_stopwatch_read_ex(zv_stopwatch_t *sw, uint64_t *total, uint64_t *start, uint64_t *now) {
    if (!sw || (!total && !start && !now))
        return EINVAL;
    if (sw->state == ZV_STOPWATCH_RUNNING) {
        uint64_t t = 0;
        int err = zv_stopwatch_source(sw, &t);
        if (err)
            return err;
        if (total)
            *total = sw->total + (t - sw->last_start);
        if (now)
            *now = t;
    } else {
        if (total)
            *total = sw->total;
        if (now)
            *now = sw->last_stop;
    }
    if (start)
        *start = sw->last_start;
    return 0;
}

int zv_stopwatch_epoch(zv_stopwatch_t *sw, uint64_t *out) {
    if (!sw || !out || (sw->state != ZV_STOPWATCH_RUNNING && sw->state != ZV_STOPWATCH_STOPPED))
        return EINVAL;
    *out = sw->first_start;
    return 0;
}

namespace {
bool valid_state(const zv_stopwatch_t *sw) {
    return sw && sw->state >= ZV_STOPWATCH_INITIALISED && sw->state <= ZV_STOPWATCH_STOPPED;
}
} // namespace

int zv_stopwatch_era(zv_stopwatch_t *sw, uint64_t *out) {
    if (!valid_state(sw) || !out)
        return EINVAL;
    if (sw->state == ZV_STOPWATCH_INITIALISED) {
        *out = 0;
        return 0;
    }
    if (sw->state == ZV_STOPWATCH_RUNNING) {
        uint64_t now = 0;
        int err = zv_stopwatch_source(sw, &now);
        if (err)
            return err;
        *out = now - sw->first_start;
        return 0;
    }
    *out = sw->last_stop - sw->first_start;
    return 0;
}

int zv_stopwatch_count(zv_stopwatch_t *sw, int *out) {
    if (!valid_state(sw) || !out)
        return EINVAL;
    *out = sw->laps;
    return 0;
}

int zv_stopwatch_report(zv_stopwatch_t *sw, zv_stopwatch_report_t *report) {
    if (!valid_state(sw) || !report)
        return EINVAL;
    memset(report, 0, sizeof(*report));
    report->laps = (uint32_t)sw->laps;
    if (sw->laps == 0)
        return 0;
    uint64_t total = 0, last = 0;
    int err = zv_stopwatch_read_ex(sw, &total, nullptr, &last);
    if (err)
        return err;
    report->total = total;
    report->last_time = last;
    report->last_start = sw->last_start;
    report->first_start = sw->first_start;
    report->span = last - sw->first_start;
    report->mean_lap = total / (uint64_t)sw->laps;
    return 0;
}
