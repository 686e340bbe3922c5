/*
 * zv_uac_type_impl_cron.cpp - capacity schedules: the ranges compiler, the
 * schedule reader, check and stringizers.
 */
#include "zv_uac_type_impl_cron.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "uac_document.h"
#include "uac_search.h"
#include "zv_str.h"

extern "C" {
// Shared by all schedules in the process: the cron line given to a capacity that comes without
// hours or days. It is empty until uac_set_default_cron_string fills it.
char zv_uac_default_cron_string[ZV_UAC_CRON_LINE_SIZE];
// Sunday stands at both ends because cron accepts 0 and 7 for it. Lookups by digit use all eight
// entries; searches by name stop after seven, so "sun" always becomes 0.
const char *const uac_cron_weekdays[8] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", "sun"};
}

namespace {

// The checker compares this opening tag byte for byte and the writers emit it, so a change here
// also changes which texts are recognised as wrapped.
const char kRangesOpen[] = "<schedule format=\"ranges\">";
const char kScheduleClose[] = "</schedule>";

bool is_space(char c) {
    return isspace((unsigned char)c) != 0;
}

// The remainder of a negative number is negative in C++, hence the second step: an end hour of 0,
// less one, is -1 and becomes 23.
int mod24(int v) {
    return ((v % 24) + 24) % 24;
}

/* Copies |text| without surrounding white space, bounded, into |out| (|size| bytes). */
void trimmed_copy(char *out, const char *text, size_t size) {
    out[0] = 0;
    zv_trimmed_str_to(out, text, size, NULL);
}

/* Copies the word starting at |text| (up to white space or the end) into |out| (|size| bytes). */
void word_copy(char *out, const char *text, size_t size) {
    size_t n = 0;
    while (text[n] && !is_space(text[n]))
        ++n;
    if (n > size - 1)
        n = size - 1;
    memcpy(out, text, n);
    out[n] = 0;
    // The cut above counts bytes and may have split a multi-byte character.
    zv_utf8_trim_trailing_partial(out, NULL);
}

/* Weekday names (any case, any position) become their digits; other characters stay. */
void days_to_digits(const char *days, char *out, size_t size) {
    // "Mon-FRI" becomes "1-5" and "sat,sun" becomes "6,0". The loop stops at white space, so the
    // fields after days= are not taken in, and one byte is kept for the terminator.
    size_t k = 0;
    for (const char *p = days; *p && !is_space(*p) && k + 1 < size;) {
        int day = -1;
        for (int i = 0; i < 7 && day < 0; ++i)
            if (memcmp_ignore(p, uac_cron_weekdays[i], 3) == 0)
                day = i;
        if (day >= 0) {
            out[k++] = (char)('0' + day);
            p += 3;
        } else {
            out[k++] = *p++;
        }
    }
    out[k] = 0;
}

/*
 * The day-of-week field of the morning after each of |days|: every weekday
 * digit moves one day on (Saturday to Sunday). False when the field holds
 * anything but digits 0-7, ',', '-' and '*'.
 */
bool next_days(const char *days, char *out, size_t size) {
    size_t k = 0;
    for (const char *p = days; *p; ++p) {
        if (k + 1 >= size)
            return false;
        char c = *p;
        if (c >= '0' && c <= '7') {
            // Two digits in a row are not a weekday, and moving each on by itself would change the
            // meaning.
            if (isdigit((unsigned char)p[1]))
                return false;
            // 6 (Saturday) gives 0, and 7 is first reduced to 0 (Sunday) and gives 1. "1-5" thus
            // becomes "2-6".
            out[k++] = (char)('0' + ((c - '0') % 7 + 1) % 7);
        } else if (c == ',' || c == '-' || c == '*') {
            out[k++] = c;
        } else {
            return false;
        }
    }
    out[k] = 0;
    return true;
}

void set_point(zv_uac_change_point_t *point, const char *line, const char *value) {
    zv_str_ncpy(point->cron, line, sizeof(point->cron));
    zv_str_ncpy(point->value, value, sizeof(point->value));
}

// Turns one ';'-separated piece into change points. A bare number takes the default cron line,
// "capacity=100" alone applies at all times, and a piece with start, end and days yields one line,
// or two when it runs past midnight. A piece that cannot be used adds a warning and no point, and
// the caller goes on with the next one.
void compile_piece(zv_uac_cron_t *cron, const char *piece, zv_uac_warning_t **warnings) {
    const char *capacity = strstr(piece, "capacity=");
    if (!capacity) {
        if (zv_str_atoll(piece) > 0) {
            if (cron->count >= ZV_UAC_CRON_MAX_POINTS) {
                zv_uac_insert_warning(warnings, EUACPARSE, "Too many change points.  Ignoring %s",
                                      piece);
                return;
            }
            char value[ZV_UAC_CRON_VALUE_SIZE];
            trimmed_copy(value, piece, sizeof(value));
            set_point(&cron->points[cron->count++], zv_uac_default_cron_string, value);
        } else {
            zv_uac_insert_warning(warnings, EUACPARSE, "Missing capacity.  Value provided is %s",
                                  piece);
        }
        return;
    }
    // The fields are found by searching, so they may stand in any order.
    const char *start = strstr(piece, "start=");
    const char *end = strstr(piece, "end=");
    const char *days = strstr(piece, "days=");
    int present = (start != NULL) + (end != NULL) + (days != NULL);
    // With only some of the three there is no complete time range to compile, so the piece is
    // dropped as a whole.
    if (present != 0 && present != 3) {
        zv_uac_insert_warning(warnings, EUACPARSE,
                              "Either all of start, end and days must be present or none");
        return;
    }
    char value[ZV_UAC_CRON_VALUE_SIZE];
    // 9 is the length of "capacity=". The value ends at white space because other fields may
    // follow it.
    word_copy(value, capacity + 9, sizeof(value));

    char lines[2][ZV_UAC_CRON_LINE_SIZE];
    int count = 1;
    if (present == 3) {
        // The end hour is exclusive while a cron range is inclusive, hence the minus one: start=9
        // end=17 gives hours 9-16, and start=0 end=24 gives 0-23. Equal hours mean a full day:
        // start=9 end=9 gives first 9 and last 8, which takes the overnight branch.
        int first = mod24(zv_str_atoi(start + 6));
        int last = mod24(zv_str_atoi(end + 4) - 1);
        char day_field[ZV_UAC_CRON_LINE_SIZE];
        days_to_digits(days + 5, day_field, sizeof(day_field));
        char morning[ZV_UAC_CRON_LINE_SIZE];
        if (first <= last) {
            // A range of one hour, such as start=9 end=10, is written as the plain hour 9.
            if (first == last)
                zv_str_printf_to(lines[0], sizeof(lines[0]), NULL, "* %d * * %s", first, day_field);
            else
                zv_str_printf_to(lines[0], sizeof(lines[0]), NULL, "* %d-%d * * %s", first, last,
                                 day_field);
        } else if (next_days(day_field, morning, sizeof(morning))) {
            /*
             * An overnight range ends on the morning after each start day; a
             * single wrapped hour range would fire those morning hours on the
             * start days themselves.
             */
            if (first == 23)
                zv_str_printf_to(lines[0], sizeof(lines[0]), NULL, "* 23 * * %s", day_field);
            else
                zv_str_printf_to(lines[0], sizeof(lines[0]), NULL, "* %d-23 * * %s", first,
                                 day_field);
            // The morning half, on the following days. For start=22 end=6 days=mon the two lines
            // are "* 22-23 * * 1" and "* 0-5 * * 2".
            if (last == 0)
                zv_str_printf_to(lines[1], sizeof(lines[1]), NULL, "* 0 * * %s", morning);
            else
                zv_str_printf_to(lines[1], sizeof(lines[1]), NULL, "* 0-%d * * %s", last, morning);
            count = 2;
        } else {
            /* Day steps and the like cannot be moved on by a day; the scheduler wraps the hours. */
            zv_str_printf_to(lines[0], sizeof(lines[0]), NULL, "* %d-%d * * %s", first, last,
                             day_field);
        }
    } else {
        zv_str_ncpy(lines[0], "* * * * *", sizeof(lines[0]));
    }
    // Checked for both lines together, so an overnight range is stored whole or not at all.
    if (cron->count + count > ZV_UAC_CRON_MAX_POINTS) {
        zv_uac_insert_warning(warnings, EUACPARSE, "Too many change points.  Ignoring %s", piece);
        return;
    }
    // Both halves of an overnight range carry the same capacity.
    for (int i = 0; i < count; ++i)
        set_point(&cron->points[cron->count++], lines[i], value);
}

bool named(xmlNodePtr node, const char *name) {
    return node && node->type == XML_ELEMENT_NODE && node->name &&
           strcmp((const char *)node->name, name) == 0;
}

// Looks at direct children only and returns the first match, or NULL.
xmlNodePtr child_named(xmlNodePtr node, const char *name) {
    for (xmlNodePtr c = node->children; c; c = c->next)
        if (named(c, name))
            return c;
    return NULL;
}

// Lets an element without text be stored as an empty string, so the copying code needs no NULL
// case.
const char *text_or_empty(xmlNodePtr node) {
    const char *t = parse_xml_get_node_string(node);
    return t ? t : "";
}

// Takes the points of a "cron" schedule over as they are written, without compiling them. A point
// lacking its epoch or value is skipped silently; one beyond the table's limit is skipped with a
// warning.
void read_change_points(zv_uac_cron_t *cron, xmlNodePtr schedule, zv_uac_warning_t **warnings) {
    for (xmlNodePtr list = schedule->children; list; list = list->next) {
        if (!named(list, "change_points"))
            continue;
        for (xmlNodePtr point = list->children; point; point = point->next) {
            if (!named(point, "change_point"))
                continue;
            xmlNodePtr epoch = child_named(point, "epoch");
            xmlNodePtr value = child_named(point, "value");
            if (!epoch || !value)
                continue;
            if (cron->count >= ZV_UAC_CRON_MAX_POINTS) {
                zv_uac_insert_warning(warnings, EUACPARSE, "Too many change points.  Ignoring %s",
                                      text_or_empty(epoch));
                continue;
            }
            set_point(&cron->points[cron->count++], text_or_empty(epoch), text_or_empty(value));
        }
    }
}

/* Writes the cron line with the weekday digits of its fifth field as names. */
int append_named_days(char *buffer, size_t size, size_t *pos, const char *line) {
    // Steps over four fields and the white space after each, which leaves p at the weekday field,
    // or at the end of a shorter line.
    const char *p = line;
    for (int field = 0; field < 4 && *p; ++field) {
        while (*p && !is_space(*p))
            ++p;
        while (*p && is_space(*p))
            ++p;
    }
    int rc = zv_str_nto(buffer, line, (size_t)(p - line), size, pos);
    // The first four fields go out unchanged. If the weekday field does not begin with a weekday
    // digit, as with "*" or a name, the rest follows unchanged too.
    if (rc || !(*p >= '0' && *p <= '7'))
        return rc ? rc : zv_str_to(buffer, p, size, pos);
    // Converts digit by digit and keeps separators, so "1-5" is written as "mon-fri".
    for (; *p && !is_space(*p) && !rc; ++p) {
        if (*p >= '0' && *p <= '7')
            rc = zv_str_to(buffer, uac_cron_weekdays[*p - '0'], size, pos);
        else
            rc = zv_str_nto(buffer, p, 1, size, pos);
    }
    return rc ? rc : zv_str_to(buffer, p, size, pos);
}

/* Escapes |text| for XML into |out| (|size| bytes) and appends it. */
int append_escaped(char *buffer, size_t *pos, const char *text) {
    char escaped[ZV_UAC_TYPE_BUFFER_SIZE];
    int rc = zv_uac_escape_string_for_xml(escaped, text, sizeof(escaped));
    return rc ? rc : zv_str_to(buffer, escaped, ZV_UAC_TYPE_BUFFER_SIZE, pos);
}

// Keeps the last digit, so "00" becomes "0" and "08" becomes "8". A zero followed by a non-digit,
// as in "0x1F", stays.
const char *skip_leading_zeros(const char *p) {
    while (p[0] == '0' && isdigit((unsigned char)p[1]))
        ++p;
    return p;
}

/* Validates the whole |text| as a number; 0 or the validation's code and message. */
int number_check(const char *text, int64_t *number, const char **why) {
    int64_t v = 0;
    const char *end = text;
    // The position where the conversion stopped is passed on to the validation together with the
    // code. The caller's number is set only when both are satisfied.
    int rc = zv_str_ahtoll_err(text, &v, &end);
    rc = zv_uac_validate_int_conversion(rc, &end, why, 0);
    if (!rc && number)
        *number = v;
    return rc;
}

// Accepts lower-case three-letter names joined by ',' or '-'. This is narrower than
// days_to_digits, which also takes other cases and digits.
int check_days(const char *days, const char **why) {
    bool dash = false;
    const char *p = days;
    for (;;) {
        // An empty name has length 0 and is refused, which covers "mon," and "mon,,tue" as well as
        // an empty field.
        size_t n = strcspn(p, ",-");
        bool known = false;
        for (int i = 0; i < 7 && !known; ++i)
            known = n == 3 && strncmp(p, uac_cron_weekdays[i], 3) == 0;
        if (!known) {
            *why = "Invalid weekday.  Must be sun, mon, tue, wed, thu, fri or sat";
            return EINVAL;
        }
        p += n;
        if (!*p)
            return 0;
        if (*p == '-') {
            // A range has two ends, so "mon-wed-fri" is refused. A comma starts afresh, which
            // makes "mon-wed,fri-sat" valid.
            if (dash) {
                *why = "Two consecutive \"-\" separators";
                return EINVAL;
            }
            dash = true;
        } else {
            dash = false;
        }
        ++p;
    }
}

int check_hour(const char *value, const char *key, const char **why) {
    int64_t hour = 0;
    int rc = number_check(skip_leading_zeros(value), &hour, why);
    if (rc)
        return rc;
    // 24 is allowed so that an end hour can mean midnight at the close of the day; the compiler
    // turns it into a last hour of 23.
    if (hour < 0 || hour > 24) {
        *why = strcmp(key, "start") == 0 ? "Invalid numeric in start field (must from 0 to 24)"
                                         : "Invalid numeric in end field (must from 0 to 24)";
        return EINVAL;
    }
    return 0;
}

// Checks one piece in the same shapes compile_piece reads, but reports the first problem as an
// error instead of a warning. It cuts the piece up in place, so the caller must pass a writable
// copy.
int check_piece(char *piece, const char **why) {
    char *p = piece;
    while (*p && is_space(*p))
        ++p;
    if (!*p) {
        *why = "Empty field";
        return EINVAL;
    }
    const char *number_why = NULL;
    // A plain number is a complete piece. If this fails, the reason is kept, as it is the more
    // useful message when the piece turns out to be a single word.
    if (number_check(skip_leading_zeros(p), NULL, &number_why) == 0)
        return 0;

    // Each word needs at least one character plus a separator or the terminator, so a piece from a
    // buffer of ZV_UAC_TYPE_BUFFER_SIZE bytes holds at most half that many words.
    char *fields[ZV_UAC_TYPE_BUFFER_SIZE / 2];
    int count = 0;
    char *state = NULL;
    for (char *f = zv_str_tok(p, " \t\r\n\f\v", &state); f;
         f = zv_str_tok(NULL, " \t\r\n\f\v", &state))
        fields[count++] = f;

    bool start = false, end = false, days = false, capacity = false;
    for (int i = 0; i < count; ++i) {
        char *eq = strchr(fields[i], '=');
        // A lone word was most likely meant as a number and gets the number's reason; among
        // several words the missing equal sign is the problem.
        if (!eq) {
            *why = count == 1 ? number_why
                              : "Field with no equal sign (whitespace before and after equal signs "
                                "is forbidden)";
            return EINVAL;
        }
        *eq = 0;
        const char *key = fields[i];
        const char *value = eq + 1;
        int rc = 0;
        if (strcmp(key, "start") == 0) {
            start = true;
            rc = check_hour(value, key, why);
        } else if (strcmp(key, "end") == 0) {
            end = true;
            rc = check_hour(value, key, why);
        } else if (strcmp(key, "days") == 0) {
            days = true;
            rc = check_days(value, why);
        } else if (strcmp(key, "capacity") == 0) {
            capacity = true;
            const char *cap_why = NULL;
            // Any valid number passes here; no range is imposed on the capacity.
            rc = number_check(skip_leading_zeros(value), NULL, &cap_why);
            if (rc)
                *why = cap_why ? cap_why : "Invalid numeric in capacity field";
        } else {
            *why = "Unrecognized cron tag";
            rc = EINVAL;
        }
        if (rc)
            return rc;
    }
    if (!capacity) {
        *why = "No capacity field";
        return EINVAL;
    }
    // The three flags are equal only when all are set or none is.
    if (!(start == end && end == days)) {
        *why = "Must have all of start, end and days or none";
        return EINVAL;
    }
    return 0;
}

} // namespace

extern "C" {

// NULL clears the line. Points copy it when they are made, so it must be set before schedules are
// compiled; a later change does not reach existing points.
void uac_set_default_cron_string(const char *line) {
    zv_str_ncpy(zv_uac_default_cron_string, line ? line : "", sizeof(zv_uac_default_cron_string));
}

// Records the text as the schedule's source and compiles its pieces in order. The structure must
// be initialised, zeroed for instance, because the old source is released by its flag. Points are
// appended after those already present. Pieces that were dropped show up only as warnings, and the
// return value is still 0.
int zv_uac_compile_cron_from_range_string(zv_uac_cron_t *cron, const char *text, int copy,
                                          zv_uac_warning_t **warnings) {
    if (!cron || !text)
        return EINVAL;
    if (cron->owns_source)
        free(cron->source);
    // Cleared before the copy is attempted, so a failed allocation leaves no pointer to released
    // memory.
    cron->source = NULL;
    cron->owns_source = 0;
    if (copy) {
        cron->source = ZV_UAC_STRDUP(text, "CRON human to machine readable workspace");
        if (!cron->source)
            return ENOMEM;
        cron->owns_source = 1;
    } else {
        // The text is only borrowed here: it must outlive the schedule, and the flag of 0 keeps it
        // from being freed.
        cron->source = (char *)text;
    }
    // Splitting writes terminators into the text, so it works on a local copy and the source stays
    // whole for the stringizers.
    char work[ZV_UAC_TYPE_BUFFER_SIZE];
    zv_str_ncpy(work, text, sizeof(work));
    char *piece = work;
    for (;;) {
        char *semi = strchr(piece, ';');
        if (semi)
            *semi = 0;
        compile_piece(cron, piece, warnings);
        if (!semi)
            break;
        piece = semi + 1;
    }
    return 0;
}

// Prefers the source text, which keeps the ranges as the user wrote them, over the compiled
// points. Points are written only for a schedule without a source, and one with neither becomes an
// undefined element.
char *zv_uac_xml_stringize_cron(const zv_uac_cron_t *cron, char *buffer, const char *format_text) {
    (void)format_text;
    if (!buffer)
        return NULL;
    buffer[0] = 0;
    size_t pos = 0;
    const size_t size = ZV_UAC_TYPE_BUFFER_SIZE;
    int rc;
    if (cron && cron->source) {
        rc = zv_str_to(buffer, kRangesOpen, size, &pos);
        if (!rc)
            rc = append_escaped(buffer, &pos, cron->source);
        if (!rc)
            rc = zv_str_to(buffer, kScheduleClose, size, &pos);
    } else if (cron && cron->count > 0) {
        rc = zv_str_to(buffer, "<schedule format=\"cron\"><change_points>", size, &pos);
        // Each step runs only while rc is 0, so the first append that fails ends the output and
        // the function returns NULL.
        for (int i = 0; i < cron->count && !rc; ++i) {
            rc = zv_str_to(buffer, "<change_point><epoch>", size, &pos);
            if (!rc)
                rc = append_escaped(buffer, &pos, cron->points[i].cron);
            if (!rc)
                rc = zv_str_to(buffer, "</epoch><value>", size, &pos);
            if (!rc)
                rc = append_escaped(buffer, &pos, cron->points[i].value);
            if (!rc)
                rc = zv_str_to(buffer, "</value></change_point>", size, &pos);
        }
        if (!rc)
            rc = zv_str_to(buffer, "</change_points></schedule>", size, &pos);
    } else {
        rc = zv_str_to(buffer, "<undefined />", size, &pos);
    }
    /* A cut element is not XML any more; better no text than a broken one. */
    return rc ? NULL : buffer;
}

// Unlike the XML form, this gives the bare source text without a schedule element. Compiled points
// are joined with ';', for example "* 9-16 * * mon-fri 100;* * * * * 50", and a schedule with no
// data is written as the null string.
char *zv_uac_csv_stringize_cron(const zv_uac_cron_t *cron, char *buffer, const char *format_text) {
    (void)format_text;
    if (!buffer)
        return NULL;
    buffer[0] = 0;
    size_t pos = 0;
    const size_t size = ZV_UAC_TYPE_BUFFER_SIZE;
    int rc = 0;
    if (!cron || (!cron->source && cron->count == 0)) {
        rc = zv_str_to(buffer, ZV_UAC_NULL_STRING, size, &pos);
    } else if (cron->source) {
        rc = zv_str_to(buffer, cron->source, size, &pos);
    } else {
        for (int i = 0; i < cron->count && !rc; ++i) {
            const zv_uac_change_point_t *point = &cron->points[i];
            if (i > 0)
                rc = zv_str_to(buffer, ";", size, &pos);
            if (!rc)
                rc = append_named_days(buffer, size, &pos, point->cron);
            // A point whose cron line is empty is written as its value alone, without a leading
            // blank.
            if (!rc && point->cron[0])
                rc = zv_str_to(buffer, " ", size, &pos);
            if (!rc)
                rc = zv_str_to(buffer, point->value, size, &pos);
        }
    }
    if (rc)
        return NULL;
    // The text is quoted in place, with the same buffer as input and output.
    return zv_uac_csv_escape(buffer, buffer);
}

// Accepts the ranges text with or without its schedule element and checks the pieces in order. The
// first bad piece decides the code and message; on success the message is left untouched.
int zv_uac_xml_check_cron(const char *text, const char *format_text, const char **message) {
    (void)format_text;
    if (!text)
        return EINVAL;
    char work[ZV_UAC_TYPE_BUFFER_SIZE];
    zv_str_ncpy(work, text, sizeof(work));
    char *p = work;
    size_t open_len = sizeof(kRangesOpen) - 1;
    if (strncmp(p, kRangesOpen, open_len) == 0)
        p += open_len;
    size_t len = strlen(p);
    size_t close_len = sizeof(kScheduleClose) - 1;
    // The length test keeps the comparison from starting before the text when it is shorter than
    // the closing tag.
    if (len >= close_len && strcmp(p + len - close_len, kScheduleClose) == 0)
        p[len - close_len] = 0;
    const char *why = NULL;
    for (char *piece = p;;) {
        char *semi = strchr(piece, ';');
        if (semi)
            *semi = 0;
        // An empty piece is an error, so a text ending in ';' such as "100;" is refused.
        int rc = check_piece(piece, &why);
        if (rc) {
            if (message)
                *message = why;
            return rc;
        }
        if (!semi)
            return 0;
        piece = semi + 1;
    }
}

// Wraps the text, less its leading white space, in a ranges schedule and escapes it. The null
// string passes through bare so that it is still recognised as no value. A missing text gives an
// empty schedule element.
char *zv_uac_csv_to_xml_cron(const char **text, char *buffer, const char *format_text) {
    (void)format_text;
    if (!buffer)
        return NULL;
    const char *t = (text && *text) ? *text : "";
    while (*t && is_space(*t))
        ++t;
    buffer[0] = 0;
    size_t pos = 0;
    int rc;
    if (strcmp(t, ZV_UAC_NULL_STRING) == 0) {
        rc = zv_str_to(buffer, t, ZV_UAC_TYPE_BUFFER_SIZE, &pos);
    } else {
        rc = zv_str_to(buffer, kRangesOpen, ZV_UAC_TYPE_BUFFER_SIZE, &pos);
        if (!rc)
            rc = append_escaped(buffer, &pos, t);
        if (!rc)
            rc = zv_str_to(buffer, kScheduleClose, ZV_UAC_TYPE_BUFFER_SIZE, &pos);
    }
    return rc ? NULL : buffer;
}

// Builds a new schedule from the schedule children of the node, or from a plain value element. On
// success the caller owns the result and releases it with zv_uac_free_cron. If nothing usable is
// found, *value keeps what it had; if the allocation fails, it is set to NULL.
int zv_uac_convert_xml_node_to_cron(xmlNodePtr node, const char *format_text, zv_uac_cron_t **value,
                                    zv_uac_warning_t **warnings, zv_binary_tree_t *vars) {
    (void)format_text;
    (void)vars;
    if (!node || !value)
        return 0;
    zv_uac_cron_t *cron = (zv_uac_cron_t *)ZV_UAC_CALLOC(
        sizeof(zv_uac_cron_t), "CRON structure.  Cron data will not be available");
    if (!cron) {
        *value = NULL;
        return ENOMEM;
    }
    bool ranges = false;
    for (xmlNodePtr child = node->children; child; child = child->next) {
        if (!named(child, "schedule"))
            continue;
        char *format = uacGetProp(child, "format");
        if (format && strcmp(format, "ranges") == 0) {
            const char *text = parse_xml_get_node_string(child);
            // Asks for a copy because the text belongs to the XML document, which the schedule may
            // outlive.
            if (text)
                zv_uac_compile_cron_from_range_string(cron, text, 1, warnings);
            ranges = true;
        } else if (format && strcmp(format, "cron") == 0) {
            if (ranges) {
                const char *text = parse_xml_get_node_string(child);
                if (text)
                    zv_uac_compile_cron_from_range_string(cron, text, 1, warnings);
            } else {
                read_change_points(cron, child, warnings);
            }
        }
        zv_uac_call_uacFree(format);
    }
    // Only when no schedule gave a point does a plain value element count; its capacity is
    // combined with the default cron line.
    if (cron->count == 0) {
        xmlNodePtr v = child_named(node, "value");
        if (v)
            set_point(&cron->points[cron->count++], zv_uac_default_cron_string, text_or_empty(v));
    }
    if (cron->count == 0) {
        /* Keep the option's present schedule (the class default) rather than silently dropping it.
         */
        zv_uac_insert_warning(warnings, EUACPARSE,
                              "No capacity schedule or value in %s.  Using default instead",
                              uacGetNodeName(node) ? uacGetNodeName(node) : "");
        // The freeing function clears the pointer it is given, so a local one is passed and the
        // caller's stays untouched.
        zv_uac_cron_t *empty = cron;
        zv_uac_free_cron(&empty, NULL);
        return EINVAL;
    }
    *value = cron;
    return 0;
}

int zv_uac_convert_string_value_to_cron(const char *text, const char *name, const char *format_text,
                                        zv_uac_cron_t **value, zv_uac_warning_t **warnings) {
    (void)text;
    (void)name;
    (void)format_text;
    (void)value;
    // A schedule cannot be set from a plain string: each call adds this warning and fails, with
    // the caller's value unchanged.
    zv_uac_insert_warning(
        warnings, EUACPARSE,
        "zv_uac_convert_string_value_to_cron() not implemented.  Override not possible");
    return EUNIMPL;
}

void zv_uac_free_cron(zv_uac_cron_t **value, const zv_uac_cron_t *class_default) {
    // The class default is shared between users of the class and must survive, so a value that
    // points to it is left alone. After a real release the pointer is NULL, which makes a second
    // call do nothing.
    if (!value || !*value || *value == class_default)
        return;
    zv_uac_cron_t *cron = *value;
    // A borrowed source belongs to whoever passed it in and is not freed here.
    if (cron->owns_source)
        free(cron->source);
    free(cron);
    *value = NULL;
}

} // extern "C"
