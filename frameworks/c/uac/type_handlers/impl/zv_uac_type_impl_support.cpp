/*
 * zv_uac_type_impl_support.cpp - type table, lookup lists, validation,
 * escaping and name-check dispatch shared by the value types.
 */
#include "zv_uac_type_impl_support.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include "uac_document.h"
#include "uac_search.h"
#include "zv_platform.h"
#include "zv_str.h"

extern "C" {
// The header's extern declarations give these const arrays external linkage; without them C++
// would keep const arrays private to this source.
const char zv_uac_boolean_true_values[] = "yY1tT";
const char boolean_false_values[] = "nN0fF";
}

namespace {

// One row for each value type, found by using the type number as the index.
struct type_row {
    const char *name;
    const char *desc;
};

// Rows must stand in the order of zv_uac_value_type_t, since nothing compares a row with its
// number. A type added to the enum without a row here would leave a zero-filled row, and its name
// would read as NULL.
const type_row kTypes[ZV_UAC_TYPE_COUNT] = {
    {"lookup", "Lookup"},
    {"boolean", "Boolean"},
    {"int64_t", "64 bit signed int"},
    {"u_int64_t", "64 bit unsigned int"},
    {"int32_t", "32 bit signed int"},
    {"u_int32_t", "32 bit unsigned int"},
    {"octal_32", "32 bit octal value"},
    {"double", "Double precision float"},
    {"time", "Time value (01:00:00 for instance)"},
    {"bps", "Bits per second (100K for instance)"},
    {"char_ptr", "Character string"},
    {"trimmed_char_ptr", "Character string"},
    {"blankable_char_ptr", "Character string"},
    {"cron", "Cron entry"},
    {"string_list", "Set of string values"},
};

// Storage type by type number, consulted only where the matching bit of kMasterMapped is set. The
// entries for 7 (double) and 8 (time) are placeholders: 0x1E7F has bits 0-6 and 9-12 set, so those
// two types map to themselves.
const int32_t kMasterMap[13] = {4, 4, 2, 2, 4, 4, 4, 4, 4, 2, 10, 10, 10};
const uint32_t kMasterMapped = 0x1E7F;

const char kLookupComplaintHead[] = "Lookup value not in list.  Acceptable values are:  ";

// One buffer per thread, so a message handed out stays intact until the next failed lookup on the
// same thread overwrites it.
thread_local char t_lookup_complaint[ZV_UAC_LOOKUP_COMPLAINT_SIZE];

// Folds ASCII letters only and ignores the locale, so lookup names match the same way in every
// environment.
int lower(int c) {
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

const char *skip_quotes(const char *list) {
    while (*list == '"')
        ++list;
    return list;
}

// Turns the list into readable names by replacing each ":value;" with ", ". For
// "disable:0;enable:1" the head is followed by "disable, enable, ", and the last two characters
// are then cut off.
const char *build_complaint(const char *list) {
    // Two bytes below the buffer size: k never passes 510, so the terminator always fits.
    const size_t limit = 510;
    size_t k = zv_str_nlen(kLookupComplaintHead, sizeof(kLookupComplaintHead));
    memcpy(t_lookup_complaint, kLookupComplaintHead, k);
    const char *p = skip_quotes(list);
    while (*p && k < limit) {
        if (*p == ':') {
            t_lookup_complaint[k++] = ',';
            if (k < limit)
                t_lookup_complaint[k++] = ' ';
            // Skips the value and its ';' so that the next character copied starts the following
            // name.
            while (*p && *p != ';')
                ++p;
            if (*p == ';')
                ++p;
            continue;
        }
        t_lookup_complaint[k++] = *p++;
    }
    // Drops the ", " left after the last name. When the list was cut at the limit, the last two
    // characters copied go instead, which gives the bound of 508.
    k = k >= 2 ? k - 2 : 0;
    t_lookup_complaint[k] = 0;
    return t_lookup_complaint;
}

/* Finds ":" + |number| followed by ';' or the end in |list|; returns the position of the ':'. */
const char *find_value(const char *list, const char *number) {
    // The number carries its leading ':', so a hit can only start where a value starts. The
    // character after the hit must end the value: looking for ":1" in "a:10;b:1" rejects the hit
    // at ":10" because '0' follows, then accepts the one after "b".
    size_t n = strlen(number);
    const char *from = list;
    for (;;) {
        const char *hit = strstr_ignore(from, number);
        if (!hit)
            return NULL;
        if (hit[n] == ';' || hit[n] == 0)
            return hit;
        // Restarts one character further on, so a rejected hit cannot be found again.
        from = hit + 1;
    }
}

/* Copies the pair name that ends at the ':' |colon| into |out|. */
void copy_pair_name(char *out, const char *list, const char *colon) {
    // Walks back from the ':' to the preceding ';' or the start of the list, then passes over
    // quotes before the name. The result is cut to 255 characters, so the output buffer needs at
    // least ZV_UAC_LOOKUP_KEY_SIZE bytes.
    const char *start = colon;
    while (start > list && start[-1] != ';')
        --start;
    while (start < colon && *start == '"')
        ++start;
    size_t n = (size_t)(colon - start);
    if (n > ZV_UAC_LOOKUP_KEY_SIZE - 1)
        n = ZV_UAC_LOOKUP_KEY_SIZE - 1;
    memcpy(out, start, n);
    out[n] = 0;
}

// Linear search with exact letter case, unlike lookup names. It relies on the closing row with a
// NULL name to stop.
const zv_uac_name_check_t *find_row(const zv_uac_name_check_t *table, const char *name) {
    if (!table || !name)
        return NULL;
    for (const zv_uac_name_check_t *row = table; row->name; ++row)
        if (strcmp(row->name, name) == 0)
            return row;
    return NULL;
}

} // namespace

extern "C" {

const char *zv_uac_text_type_name(const int32_t *type) {
    if (!type || *type < 0 || *type >= ZV_UAC_TYPE_COUNT)
        return NULL;
    return kTypes[*type].name;
}

const char *zv_uac_text_type_desc(const int32_t *type) {
    if (!type || *type < 0 || *type >= ZV_UAC_TYPE_COUNT)
        return NULL;
    return kTypes[*type].desc;
}

int32_t zv_uac_master_type(int32_t type) {
    // The range test comes first because it guards both the shift and the array index; cron,
    // string_list and unknown numbers fall through unchanged.
    if (type >= 0 && type < 13 && (kMasterMapped & (1u << type)))
        return kMasterMap[type];
    return type;
}

size_t zv_uac_type_storage_size(int32_t type) {
    switch (type) {
    case ZV_UAC_TYPE_LOOKUP:
    case ZV_UAC_TYPE_BOOLEAN:
    case ZV_UAC_TYPE_INT32:
    case ZV_UAC_TYPE_UINT32:
    case ZV_UAC_TYPE_OCTAL32:
        return 4;
    case ZV_UAC_TYPE_INT64:
    case ZV_UAC_TYPE_UINT64:
    case ZV_UAC_TYPE_BPS:
    case ZV_UAC_TYPE_DOUBLE:
        return 8;
    case ZV_UAC_TYPE_TIME:
        return sizeof(struct timeval);
    case ZV_UAC_TYPE_CHAR_PTR:
    case ZV_UAC_TYPE_TRIMMED_CHAR_PTR:
    case ZV_UAC_TYPE_BLANKABLE_CHAR_PTR:
    case ZV_UAC_TYPE_CRON:
    case ZV_UAC_TYPE_STRING_LIST:
        return sizeof(void *);
    default:
        return 0;
    }
}

const char *zv_uac_first_of(const char *text, char c) {
    if (!text)
        return NULL;
    // The character must not be 0: strchr would then find the terminator and the result would
    // point beyond the text.
    const char *hit = strchr(text, c);
    return hit ? hit + 1 : NULL;
}

int64_t zv_uac_extract_scale(const char *format_text) {
    if (!format_text)
        return 1;
    // The scale is parsed from a copy cut at the first ';', so the parser never sees the lookup
    // list: "1000;Unlimited:5" is read as "1000". Scale texts longer than 255 characters are cut.
    char head[ZV_UAC_LOOKUP_KEY_SIZE];
    const char *semi = strchr(format_text, ';');
    size_t n = semi ? (size_t)(semi - format_text) : strlen(format_text);
    if (n >= sizeof(head))
        n = sizeof(head) - 1;
    memcpy(head, format_text, n);
    head[n] = 0;
    int64_t scale = zv_str_ahtoi(head);
    return scale ? scale : 1;
}

double zv_uac_extract_scale_double(const char *format_text) {
    if (!format_text)
        return 1.0;
    char head[ZV_UAC_LOOKUP_KEY_SIZE];
    const char *semi = strchr(format_text, ';');
    size_t n = semi ? (size_t)(semi - format_text) : strlen(format_text);
    if (n >= sizeof(head))
        n = sizeof(head) - 1;
    memcpy(head, format_text, n);
    head[n] = 0;
    double scale = zv_str_atof(head);
    return scale != 0.0 ? scale : 1.0;
}

int zv_uac_xml_find_lookup(const char *text, const char *list, const char **message,
                           const char **position) {
    if (!text || !list)
        return EINVAL;
    list = skip_quotes(list);
    size_t n = strlen(text);
    // The first pair has no ';' before it, so it is tested apart from the search below. Reading
    // list[n] is within bounds because the n bytes before it matched and none of them is the
    // terminator.
    if (memcmp_ignore(list, text, n) == 0 && list[n] == ':') {
        if (position)
            *position = list;
        return 0;
    }
    char key[ZV_UAC_LOOKUP_KEY_SIZE];
    // The key needs room for ';', ':' and the terminator besides the text, so a text longer than
    // 253 characters is refused. No message is set in that case.
    if (n + 3 > sizeof(key))
        return EBUFFER;
    // The delimiters on both sides force a whole-name match: ";able:" does not hit inside
    // "disable:0;enable:1", while ";enable:" does.
    key[0] = ';';
    memcpy(key + 1, text, n);
    key[n + 1] = ':';
    key[n + 2] = 0;
    const char *hit = strstr_ignore(list, key);
    if (hit) {
        // Steps over the ';' so that the position is the first character of the name, as for the
        // first pair.
        if (position)
            *position = hit + 1;
        return 0;
    }
    if (message)
        *message = build_complaint(list);
    return EINVAL;
}

int zv_uac_substitute_lookup(const char **text, const char *list, char *work,
                             const char **message) {
    // A code of its own lets a caller tell an option without a list from a name that is not in the
    // list.
    if (!list || !*list)
        return ENOENT;
    if (!text || !*text || !work)
        return EINVAL;
    const char *pair = NULL;
    int rc = zv_uac_xml_find_lookup(*text, list, message, &pair);
    if (rc)
        return rc;
    // The matched name is as long as the text, so adding that length and one for the ':' reaches
    // the value. With "enable" in "disable:0;enable:1" the pair starts at "enable:1" and 6 + 1
    // characters later stands "1".
    const char *value = pair + strlen(*text) + 1;
    size_t n = strcspn(value, ";\"");
    if (n > ZV_UAC_TYPE_BUFFER_SIZE - 1)
        n = ZV_UAC_TYPE_BUFFER_SIZE - 1;
    memmove(work, value, n);
    work[n] = 0;
    *text = work;
    return 0;
}

int zv_uac_validate_int_conversion(int result, const char **end, const char **message,
                                   char allowed_end) {
    const char *why = NULL;
    int rc = 0;
    if (result == ERANGE) {
        why = "Malformed numeric.  Out of range";
        rc = ERANGE;
    } else if (result) {
        why = "Malformed numeric.  1234, 0x12FF (hex), 0X12FF (hex), 0777 (octal) or %101010 "
              "(binary) are OK";
        rc = result;
    } else {
        // Without an end pointer there is nothing to inspect, and a good parse is accepted as it
        // stands.
        const char *p = (end && *end) ? *end : "";
        while (*p && isspace((unsigned char)*p))
            ++p;
        // Moves the caller's pointer past the white space, so it rests on the allowed end
        // character or the terminator when the result is 0.
        if (end && *end)
            *end = p;
        if (*p && !(allowed_end && *p == allowed_end)) {
            why = "Malformed numeric.  Invalid characters after the number";
            rc = EINVAL;
        }
    }
    // On success the caller's message is left untouched, so it means something only together with
    // a nonzero result.
    if (rc && message)
        *message = why;
    return rc;
}

char *zv_uac_stringize_64(int64_t value, char *out, const char *list, const char *format,
                          const char *format2) {
    if (!out)
        return NULL;
    if (!format)
        format = "%lld";
    if (list && *list) {
        // Both formats are tried because a list may write its values in another notation than the
        // output, such as hexadecimal. The second one serves the search only; a value without a
        // pair is printed with the first.
        const char *formats[2] = {format, format2};
        for (const char *fmt : formats) {
            if (!fmt)
                continue;
            char number[ZV_UAC_LOOKUP_KEY_SIZE];
            // With the ':' in front, value 1 printed with "%lld" becomes ":1", which find_value
            // locates in "disable:0;enable:1", and the output is "enable".
            number[0] = ':';
            snprintf(number + 1, sizeof(number) - 1, fmt, (long long)value);
            const char *colon = find_value(list, number);
            if (colon) {
                copy_pair_name(out, list, colon);
                return out;
            }
        }
    }
    snprintf(out, ZV_UAC_TYPE_BUFFER_SIZE, format, (long long)value);
    return out;
}

char *zv_uac_stringize_double(char *out, const char *list, const char *format, const char *format2,
                              double value) {
    if (!out)
        return NULL;
    if (!format)
        format = "%g";
    if (list && *list) {
        const char *formats[2] = {format, format2};
        for (const char *fmt : formats) {
            if (!fmt)
                continue;
            // The pair is matched on printed text, not on the number, so a list value must be
            // written just as one of the formats prints it: "%g" gives "0.5", which does not match
            // "0.50".
            char number[ZV_UAC_LOOKUP_KEY_SIZE];
            number[0] = ':';
            snprintf(number + 1, sizeof(number) - 1, fmt, value);
            const char *colon = find_value(list, number);
            if (colon) {
                copy_pair_name(out, list, colon);
                return out;
            }
        }
    }
    snprintf(out, ZV_UAC_TYPE_BUFFER_SIZE, format, value);
    return out;
}

int zv_uac_escape_string_for_xml(char *dest, const char *text, size_t size) {
    if (!dest || !text || size == 0)
        return EINVAL;
    ZV_AUTOSTACK_TABLE(1);
    // Escaping goes into a work buffer because the text grows: writing straight into dest would
    // overwrite unread input when both are the same buffer. It also keeps dest unchanged on
    // failure.
    char *work = (char *)ZV_AUTOSTACK_ALLOC(size);
    if (!work) {
        ZV_AUTOSTACK_RELEASE();
        return ENOMEM;
    }
    size_t k = 0;
    int rc = 0;
    for (const char *p = text; *p; ++p) {
        const char *piece;
        size_t n;
        switch (*p) {
        case '"':
            piece = "&quot;";
            n = 6;
            break;
        case '<':
            piece = "&lt;";
            n = 4;
            break;
        case '&':
            piece = "&amp;";
            n = 5;
            break;
        default:
            piece = p;
            n = 1;
            break;
        }
        // The extra 1 reserves the terminator. With size 6, "a<b" takes 1 + 4 bytes, then 'b'
        // would need 5 + 1 + 1 = 7, so the result is EBUFFER.
        if (k + n + 1 > size) {
            rc = EBUFFER;
            break;
        }
        memcpy(work + k, piece, n);
        k += n;
    }
    if (!rc) {
        work[k] = 0;
        memcpy(dest, work, k + 1);
    }
    ZV_AUTOSTACK_RELEASE();
    return rc;
}

char *zv_uac_csv_escape(char *buffer, const char *text) {
    if (!buffer)
        return NULL;
    // Compares the addresses, not the contents: only a value already written into the buffer is
    // quoted in place.
    if (buffer != text)
        return buffer;
    return csv_4180_escape_to_dest(text, buffer, ZV_UAC_TYPE_BUFFER_SIZE) ? NULL : buffer;
}

char *zv_uac_csv_to_xml_do_nothing(const char **text, char *buffer, const char *format_text) {
    (void)format_text;
    if (!buffer)
        return NULL;
    // A missing text is copied as an empty one. Nothing is escaped here, so markup characters pass
    // through as they are.
    const char *src = (text && *text) ? *text : "";
    zv_str_ncpy(buffer, src, ZV_UAC_TYPE_BUFFER_SIZE);
    return buffer;
}

int memcmp_ignore(const char *a, const char *b, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        int ca = lower((unsigned char)a[i]);
        int cb = lower((unsigned char)b[i]);
        if (ca != cb)
            return ca - cb;
        // Both strings end here, so they are equal and reading on would leave them. If only one
        // ends, the comparison above has already returned, which lets callers pass a length beyond
        // the end of either string.
        if (ca == 0)
            return 0;
    }
    return 0;
}

const char *strstr_ignore(const char *text, const char *pattern) {
    if (!text || !pattern)
        return NULL;
    size_t n = strlen(pattern);
    if (n == 0)
        return text;
    // Comparing the first character before the full comparison avoids a call at most positions.
    for (const char *p = text; *p; ++p)
        if (lower((unsigned char)*p) == lower((unsigned char)*pattern) &&
            memcmp_ignore(p, pattern, n) == 0)
            return p;
    return NULL;
}

int zv_uac_xml_check_incoming(const zv_uac_name_check_t *table, const char *name, const char *text,
                              const char **message) {
    const zv_uac_name_check_t *row = find_row(table, name);
    // Tested before the null marker, so an unknown name is refused even when its text is
    // "ZV_NULL".
    if (!row || !text)
        return EINVAL;
    if (strcmp(text, ZV_UAC_NULL_STRING) == 0)
        return 0;
    // A row without a check accepts every text.
    if (!row->check)
        return 0;
    return row->check(text, row->format_text, message);
}

char *zv_uac_xml_convert_csv_to_xml(const zv_uac_name_check_t *table, const char *name,
                                    const char **text, char *buffer) {
    const zv_uac_name_check_t *row = find_row(table, name);
    if (!row)
        return NULL;
    if (!row->csv_to_xml)
        return zv_uac_csv_to_xml_do_nothing(text, buffer, row->format_text);
    return row->csv_to_xml(text, buffer, row->format_text);
}

const char *zv_uac_node_trimmed_text(xmlNodePtr node, char *buffer) {
    if (!node || !buffer)
        return NULL;
    const char *text = parse_xml_get_node_string(node);
    if (!text)
        return NULL;
    // Gives the buffer a defined, terminated content before the trimmed copy. A NULL return thus
    // stays distinct from an element whose text is only white space.
    buffer[0] = 0;
    zv_trimmed_str_to(buffer, text, ZV_UAC_NODE_TEXT_SIZE, NULL);
    return buffer;
}

} // extern "C"
