/*
 * zv_uac_type_impl_time.cpp - the duration parser, formatter and the time
 * value type.
 */
#include "zv_uac_type_impl_time.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>

#include "uac_document.h"
#include "zv_str.h"

namespace {

// The parsers hand these strings out by pointer through |*why|, which zv_str_atotime passes on as
// |*message|. They have static storage, so a caller may keep the pointer and must not free it.
const char kEmpty[] = "Empty value";
const char kOverflow[] = "overflow";
const char kBadUnit[] =
    "unrecognized scale type.  Should be us, ms, s, m, h, d or w (case insensitive).";

/* Accumulated duration; any step that would overflow fails the parse. */
struct duration {
    int64_t sec = 0;
    int64_t usec = 0;

    // The product is held against INT64_MAX while still unsigned, so the cast cannot turn a huge
    // amount negative. After a false return |sec| may hold a wrapped sum, so the caller has to
    // discard the whole duration.
    bool add_seconds(uint64_t amount, uint64_t unit) {
        uint64_t product;
        if (__builtin_mul_overflow(amount, unit, &product) || product > (uint64_t)INT64_MAX)
            return false;
        return !__builtin_add_overflow(sec, (int64_t)product, &sec);
    }
};

// The cast matters because isspace has undefined behaviour for a negative char, which bytes above
// 127 can be.
bool is_space(char c) {
    return isspace((unsigned char)c) != 0;
}

/* Reads the digit run ending at |*e| (moving left); false on overflow. */
bool read_field_backwards(const char *begin, const char **e, const char **field_start, int *width,
                          uint64_t *value) {
    // With "12:30" and |*e| on the '0', |p| stops on the colon: the field starts at '3', the width
    // is 2, the value 30, and |*e| is left on the colon. Without digits the width and value are 0
    // and the result is still true, so callers that need digits check the width.
    const char *p = *e;
    while (p >= begin && isdigit((unsigned char)*p))
        --p;
    *field_start = p + 1;
    *width = (int)(*e - p);
    // The digits were found from the right but are summed from the left. An overflow returns
    // before |*value| and |*e| are written.
    uint64_t v = 0;
    for (const char *q = p + 1; q <= *e; ++q) {
        if (__builtin_mul_overflow(v, 10u, &v) ||
            __builtin_add_overflow(v, (uint64_t)(*q - '0'), &v))
            return false;
    }
    *value = v;
    *e = p;
    return true;
}

// Works from right to left because the last field is seconds whichever optional fields precede it.
// "2d 01:00:00" adds 0, 0, 1 * 3600 and 2 * 86400, which gives 176400 seconds.
int parse_clock(const char *begin, const char *last, duration *d, const char **why) {
    const char *e = last;
    const char *start;
    int width;
    uint64_t v;

    if (!read_field_backwards(begin, &e, &start, &width, &v)) {
        *why = kOverflow;
        return EINVAL;
    }
    if (start > begin && start[-1] == '.') {
        // Exactly three digits are required, so the number needs no scaling by its width: "1.500"
        // gives 500000 microseconds, while "1.5" is refused.
        if (width != 3) {
            *why = "msecs field wrong size";
            return EINVAL;
        }
        d->usec += (int64_t)v * 1000;
        // Steps over the dot to the last character of the seconds field. For ".500" that field is
        // empty and counts as 0.
        e = start - 2;
        if (!read_field_backwards(begin, &e, &start, &width, &v)) {
            *why = kOverflow;
            return EINVAL;
        }
    }

    /* Seconds. */
    if (start <= begin) {
        // A lone number has no width or range limit and is plain seconds, so "90" is 90 seconds.
        // This makes the overflow check necessary here.
        if (!d->add_seconds(v, 1)) {
            *why = kOverflow;
            return EINVAL;
        }
        return 0;
    }
    // The delimiter is tested before the width, so "1h30", which ends in a digit and therefore
    // lands here, is reported as a delimiter error.
    if (start[-1] != ':') {
        *why = "invalid delimiter before the seconds field";
        return EINVAL;
    }
    if (width != 2) {
        *why = "seconds field wrong size";
        return EINVAL;
    }
    if (v > 59) {
        *why = "seconds field greater than 59";
        return EINVAL;
    }
    // The result can be ignored for seconds, minutes and hours: their ranges limit the sum to
    // 86399.
    d->add_seconds(v, 1);
    e = start - 2;

    /* Minutes. */
    if (!read_field_backwards(begin, &e, &start, &width, &v)) {
        *why = kOverflow;
        return EINVAL;
    }
    // Remembered rather than acted on at once, because the width and range checks must also cover
    // a minutes field that opens the text. ":30" fails there with width 0.
    bool starts_text = start <= begin;
    if (!starts_text && start[-1] != ':') {
        *why = "invalid delimiter before the minutes field";
        return EINVAL;
    }
    if (width != 2) {
        *why = "minutes field wrong size";
        return EINVAL;
    }
    if (v > 59) {
        *why = "minutes field greater than 59";
        return EINVAL;
    }
    d->add_seconds(v, 60);
    // Two fields are minutes and seconds, so "02:00" is 120 seconds, not two hours.
    if (starts_text)
        return 0;
    e = start - 2;

    /* Hours. */
    if (!read_field_backwards(begin, &e, &start, &width, &v)) {
        *why = kOverflow;
        return EINVAL;
    }
    starts_text = start <= begin;
    if (!starts_text && start[-1] != ' ') {
        *why = "invalid delimiter before the hours field";
        return EINVAL;
    }
    if (width != 2) {
        *why = "hours field wrong size";
        return EINVAL;
    }
    // A full day has to be written in the day field: "24:00:00" is refused, "1d 00:00:00" is
    // accepted.
    if (v > 23) {
        *why = "hours field greater than 23";
        return EINVAL;
    }
    d->add_seconds(v, 3600);
    if (starts_text)
        return 0;
    // Exactly one blank may stand between the 'd' and the hours; with two, the character before
    // |blank| is not a 'd' and the text is malformed.
    const char *blank = start - 1;
    if (blank - 1 < begin || (blank[-1] != 'd' && blank[-1] != 'D')) {
        *why = "malformed day field";
        return EINVAL;
    }

    /* Days. */
    e = blank - 2;
    // Nothing stands before the 'd', as in "d 01:00:00", which counts as zero days.
    if (e < begin) {
        v = 0;
        start = begin;
    } else if (!read_field_backwards(begin, &e, &start, &width, &v)) {
        *why = kOverflow;
        return EINVAL;
    }
    // The clock form takes no other unit before the days: in "1w 2d 01:00:00" the loop meets the
    // '1' and fails.
    for (const char *p = begin; p < start; ++p) {
        if (!is_space(*p)) {
            *why = "unknown characters before date string";
            return EINVAL;
        }
    }
    // The day count has no upper limit of its own, so this sum can overflow and is checked.
    if (!d->add_seconds(v, 86400)) {
        *why = kOverflow;
        return EINVAL;
    }
    return 0;
}

// Each round takes a number, optional blanks, a unit and optional blanks, in whatever order the
// units come. "1h 30m" adds 3600 and 1800, giving 5400 seconds.
int parse_units(const char *p, duration *d, const char **why) {
    unsigned seen = 0;
    enum { DAYS = 1, HOURS = 2, MINUTES = 4, MSECS = 8, SECONDS = 16, USECS = 32, WEEKS = 64 };
    while (*p) {
        // Stays 0 when no digits precede the unit, so a bare unit adds nothing.
        uint64_t n = 0;
        while (isdigit((unsigned char)*p)) {
            if (__builtin_mul_overflow(n, 10u, &n) ||
                __builtin_add_overflow(n, (uint64_t)(*p - '0'), &n)) {
                *why = kOverflow;
                return EINVAL;
            }
            ++p;
        }
        while (is_space(*p))
            ++p;
        int c = tolower((unsigned char)*p);
        unsigned flag;
        const char *twice;
        uint64_t unit = 0;
        int sub = 0; /* 1 milliseconds, 2 microseconds */
        size_t step = 1;
        switch (c) {
        case 'd':
            flag = DAYS, twice = "more than one days field", unit = 86400;
            break;
        case 'h':
            flag = HOURS, twice = "more than one hours field", unit = 3600;
            break;
        case 'w':
            flag = WEEKS, twice = "more than one weeks field", unit = 604800;
            break;
        case 's':
            flag = SECONDS, twice = "more than one seconds field", unit = 1;
            break;
        case 'm':
            // One character of lookahead separates "ms" from "m". At the end of the text it reads
            // the terminating zero, which selects minutes.
            if (tolower((unsigned char)p[1]) == 's')
                flag = MSECS, twice = "more than one msecs field", sub = 1, step = 2;
            else
                flag = MINUTES, twice = "more than one minutes field", unit = 60;
            break;
        case 'u':
            if (tolower((unsigned char)p[1]) == 's') {
                flag = USECS, twice = "more than one usecs field", sub = 2, step = 2;
                break;
            }
            *why = kBadUnit;
            return EINVAL;
        default:
            *why = kBadUnit;
            return EINVAL;
        }
        // A repeated unit is refused, not summed: "1h 2h" fails.
        if (seen & flag) {
            *why = twice;
            return EINVAL;
        }
        seen |= flag;
        bool ok;
        if (sub == 1) {
            // Splitting before scaling keeps the microsecond part small however large |n| is:
            // 1500ms becomes 1 second and 500000 microseconds.
            ok = d->add_seconds(n / 1000, 1);
            d->usec += (int64_t)(n % 1000) * 1000;
        } else if (sub == 2) {
            ok = d->add_seconds(n / 1000000, 1);
            d->usec += (int64_t)(n % 1000000);
        } else {
            ok = d->add_seconds(n, unit);
        }
        if (!ok) {
            *why = kOverflow;
            return EINVAL;
        }
        p += step;
        while (is_space(*p))
            ++p;
    }
    return 0;
}

} // namespace

extern "C" {

int zv_str_atotime(const char *text, struct timeval *value, const char **message) {
    const char *why = NULL;
    // Compared before blanks are skipped and with case, so "Infinite" or a padded "infinite" goes
    // to the unit parser and fails.
    if (text && strcmp(text, "infinite") == 0) {
        if (value) {
            value->tv_sec = -1;
            value->tv_usec = -1;
        }
        return 0;
    }
    // NULL is treated like an empty text and ends in ENOENT.
    const char *p = text ? text : "";
    while (is_space(*p))
        ++p;
    if (!*p) {
        if (message)
            *message = kEmpty;
        return ENOENT;
    }
    // Trailing blanks must be passed over because the last visible character selects the parser:
    // "90 " is clock form, "90s" is unit form.
    const char *last = p + strlen(p) - 1;
    while (last > p && is_space(*last))
        --last;
    // Parsing fills a local, so a failure halfway leaves |*value| untouched.
    duration d;
    int rc =
        isdigit((unsigned char)*last) ? parse_clock(p, last, &d, &why) : parse_units(p, &d, &why);
    if (rc) {
        if (message)
            *message = why;
        return rc;
    }
    if (value) {
        value->tv_sec = (time_t)d.sec;
        value->tv_usec = (suseconds_t)d.usec;
    }
    return 0;
}

char *zv_uac_stringize_time(int64_t seconds, int64_t microseconds, char *buffer) {
    if (!buffer)
        return NULL;
    buffer[0] = 0;
    // Both parts must be -1 for the infinite marker.
    if (seconds == -1 && microseconds == -1) {
        zv_str_ncpy(buffer, "infinite", ZV_UAC_TYPE_BUFFER_SIZE);
        return buffer;
    }
    size_t pos = 0;
    const size_t size = ZV_UAC_TYPE_BUFFER_SIZE;
    int64_t s = seconds;
    int64_t u = microseconds;
    struct unit {
        int64_t length;
        const char *format;
    };
    // The order from largest to smallest matters, since each step passes its remainder on: 93784
    // becomes 1d, 2h, 3m and a rest of 4 seconds.
    static const unit kUnits[] = {
        {604800, "%s%lldw"}, {86400, "%s%lldd"}, {3600, "%s%lldh"}, {60, "%s%lldm"}};
    for (const unit &un : kUnits) {
        if (s >= un.length) {
            zv_str_printf_to(buffer, size, &pos, un.format, pos ? " " : "",
                             (long long)(s / un.length));
            s %= un.length;
        }
    }
    // Zero seconds are written just when nothing else will be: 3600 gives "1h", half a second
    // gives "500ms", and zero gives "0s".
    if (s > 0 || (u == 0 && pos == 0))
        zv_str_printf_to(buffer, size, &pos, "%s%llds", pos ? " " : "", (long long)s);
    if (u >= 1000) {
        zv_str_printf_to(buffer, size, &pos, "%s%lldms", pos ? " " : "", (long long)(u / 1000));
        u %= 1000;
    }
    if (u != 0)
        zv_str_printf_to(buffer, size, &pos, "%s%lldus", pos ? " " : "", (long long)u);
    return buffer;
}

char *zv_uac_xml_stringize_time(int64_t seconds, int32_t microseconds, char *buffer,
                                const char *format_text) {
    (void)format_text;
    return zv_uac_stringize_time(seconds, microseconds, buffer);
}

char *zv_uac_csv_stringize_time(int64_t seconds, int32_t microseconds, char *buffer,
                                const char *format_text) {
    char *out = zv_uac_xml_stringize_time(seconds, microseconds, buffer, format_text);
    // Escapes in place, with the buffer as both source and destination.
    return out ? zv_uac_csv_escape(out, out) : NULL;
}

int zv_uac_xml_check_time(const char *text, const char *format_text, const char **message) {
    if (!text)
        return EINVAL;
    char work[ZV_UAC_TYPE_BUFFER_SIZE];
    const char *t = text;
    // |t| goes in by address and |work| is local, so |t| is used inside this function and not
    // handed out.
    zv_uac_substitute_lookup(&t, zv_uac_first_of(format_text, ';'), work, NULL);
    return zv_str_atotime(t, NULL, message);
}

int zv_uac_convert_string_value_to_time(const char *text, const char *name, const char *format_text,
                                        struct timeval *value, zv_uac_warning_t **warnings) {
    if (!text || strcmp(text, ZV_UAC_NULL_STRING) == 0 || !value)
        return 0;
    char work[ZV_UAC_TYPE_BUFFER_SIZE];
    const char *t = text;
    zv_uac_substitute_lookup(&t, zv_uac_first_of(format_text, ';'), work, NULL);
    // Starts as an empty string, not NULL, because the warning prints it with %s.
    const char *why = "";
    int rc = zv_str_atotime(t, value, &why);
    // The warning quotes |t|, the text after the lookup, which can differ from what the
    // configuration holds.
    if (rc)
        zv_uac_insert_warning(warnings, EUACPARSE, "Error converting \"%s\" to %s.  %s", t,
                              name ? name : "", why);
    return rc;
}

int zv_uac_convert_xml_node_to_time(xmlNodePtr node, const char *format_text, struct timeval *value,
                                    zv_uac_warning_t **warnings, zv_binary_tree_t *vars) {
    (void)vars;
    char text[ZV_UAC_NODE_TEXT_SIZE];
    // A node without text counts as success and leaves the value as it was.
    if (!zv_uac_node_trimmed_text(node, text))
        return 0;
    return zv_uac_convert_string_value_to_time(text, uacGetNodeName(node), format_text, value,
                                               warnings);
}

} // extern "C"
