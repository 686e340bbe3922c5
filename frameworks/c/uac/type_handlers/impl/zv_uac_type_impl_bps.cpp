/*
 * zv_uac_type_impl_bps.cpp - the bit-rate parser, formatter and the bps
 * value type.
 */
#include "zv_uac_type_impl_bps.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>

#include "uac_document.h"
#include "zv_str.h"

namespace {

// These reasons are handed out by pointer through the parser's message argument. They have static
// storage, so a caller can hold one without copying or freeing it.
const char kEmpty[] = "Empty value";
const char kOverflow[] = "overflow";
const char kBadUnit[] = "unrecognized scale type.  Should be T, G, M, K, or B (case insensitive).";

// Index 0 to 3 stands for K, M, G and T in both tables. The parser's switch and kLetters in the
// formatter depend on that order.
const uint64_t kDecimal[4] = {1000ull, 1000000ull, 1000000000ull, 1000000000000ull};
const uint64_t kBinary[4] = {1024ull, 1048576ull, 1073741824ull, 1099511627776ull};

bool is_space(char c) {
    return isspace((unsigned char)c) != 0;
}

// Searches the whole format text, so the word counts wherever it stands, also after a ';'.
bool wants_power2(const char *format_text) {
    return format_text && strstr(format_text, "power2") != NULL;
}

} // namespace

extern "C" {

// Each pass of the main loop reads one group (digits, optional white space, unit letter) and adds
// it to the total, so "1G 500M" gives 1000000000 + 500000000 = 1500000000 with decimal
// multipliers. The result is stored only after the last group has passed.
int zv_str_to_bps(const char *text, int64_t *value, const char **message, int power2) {
    // Compared exactly and before white space is skipped: "Infinite" goes on to the group parser
    // and fails there on its unit letter.
    if (text && strcmp(text, "infinite") == 0) {
        if (value)
            *value = -1;
        return 0;
    }
    const char *p = text ? text : "";
    while (is_space(*p))
        ++p;
    if (!*p) {
        if (message)
            *message = kEmpty;
        return ENOENT;
    }
    const uint64_t *mult = power2 ? kBinary : kDecimal;
    // One bit per unit, so that a single mask can remember which units have been used.
    enum { UNITS = 1, KILO = 2, MEGA = 4, GIGA = 8, TERA = 16 };
    unsigned seen = 0;
    int64_t total = 0;
    const char *why = NULL;
    while (*p && !why) {
        uint64_t n = 0;
        while (isdigit((unsigned char)*p)) {
            // The builtins report a wrap, so a number too long for 64 bits is refused instead of
            // being reduced to a wrong rate.
            if (__builtin_mul_overflow(n, 10u, &n) ||
                __builtin_add_overflow(n, (uint64_t)(*p - '0'), &n)) {
                why = kOverflow;
                break;
            }
            ++p;
        }
        if (why)
            break;
        while (is_space(*p))
            ++p;
        int c = toupper((unsigned char)*p);
        unsigned flag;
        const char *twice;
        uint64_t unit;
        switch (c) {
        // The end of the text shares its flag with 'B'. "1K 234" is therefore 1234, while "5B 6"
        // is refused for a second units field.
        case 0:
        case 'B':
            flag = UNITS, twice = "more than one units field", unit = 1;
            break;
        case 'K':
            flag = KILO, twice = "more than one kilo field", unit = mult[0];
            break;
        case 'M':
            flag = MEGA, twice = "more than one mega field", unit = mult[1];
            break;
        case 'G':
            flag = GIGA, twice = "more than one giga field", unit = mult[2];
            break;
        case 'T':
            flag = TERA, twice = "more than one tera field", unit = mult[3];
            break;
        default:
            why = kBadUnit;
            // Inside the switch this continues the outer loop, whose condition then ends it
            // because a reason is set.
            continue;
        }
        if (seen & flag) {
            why = twice;
            break;
        }
        seen |= flag;
        uint64_t product;
        // The product must fit INT64_MAX before the signed cast. "9223373T" still fits 64 unsigned
        // bits but is above that limit, so it ends as overflow.
        if (__builtin_mul_overflow(n, unit, &product) || product > (uint64_t)INT64_MAX ||
            __builtin_add_overflow(total, (int64_t)product, &total)) {
            why = kOverflow;
            break;
        }
        // The terminator closed this group; stepping past it would read beyond the text.
        if (c == 0)
            break;
        ++p;
        // Without this skip, "5B " would start another group at the blank, reach the end as units
        // and be refused as a duplicate.
        while (is_space(*p))
            ++p;
    }
    if (why) {
        if (message)
            *message = why;
        return EINVAL;
    }
    if (value)
        *value = total;
    return 0;
}

char *zv_uac_stringize_bps(int64_t value, char *buffer, int power2) {
    if (!buffer)
        return NULL;
    buffer[0] = 0;
    if (value == -1) {
        zv_str_ncpy(buffer, "infinite", ZV_UAC_TYPE_BUFFER_SIZE);
        return buffer;
    }
    const uint64_t *mult = power2 ? kBinary : kDecimal;
    static const char kLetters[4] = {'K', 'M', 'G', 'T'};
    uint64_t v = (uint64_t)value;
    size_t pos = 0;
    // Goes from the largest unit down and carries the remainder on. With binary multipliers
    // 1500000000 becomes "1G 406M 523K 768B"; units that would be 0 are left out.
    for (int i = 3; i >= 0; --i) {
        if (v >= mult[i]) {
            zv_str_printf_to(buffer, ZV_UAC_TYPE_BUFFER_SIZE, &pos, "%s%llu%c", pos ? " " : "",
                             (unsigned long long)(v / mult[i]), kLetters[i]);
            v %= mult[i];
        }
    }
    // The second condition makes a value of 0 come out as "0B" and not as an empty text.
    if (v != 0 || pos == 0)
        zv_str_printf_to(buffer, ZV_UAC_TYPE_BUFFER_SIZE, &pos, "%s%lluB", pos ? " " : "",
                         (unsigned long long)v);
    return buffer;
}

char *zv_uac_xml_stringize_bps(int64_t value, char *buffer, const char *format_text) {
    return zv_uac_stringize_bps(value, buffer, wants_power2(format_text));
}

char *zv_uac_csv_stringize_bps(int64_t value, char *buffer, const char *format_text) {
    char *out = zv_uac_xml_stringize_bps(value, buffer, format_text);
    return out ? zv_uac_csv_escape(out, out) : NULL;
}

int zv_uac_xml_check_bps(const char *text, const char *format_text, const char **message) {
    if (!text)
        return EINVAL;
    char work[ZV_UAC_TYPE_BUFFER_SIZE];
    // The substitution gets the address of this pointer and may redirect it, so work has to live
    // as long as t is used.
    const char *t = text;
    zv_uac_substitute_lookup(&t, zv_uac_first_of(format_text, ';'), work, NULL);
    return zv_str_to_bps(t, NULL, message, wants_power2(format_text));
}

int zv_uac_convert_string_value_to_bps(const char *text, const char *name, const char *format_text,
                                       int64_t *value, zv_uac_warning_t **warnings) {
    // No value given is not an error: the caller's present value stays and no warning is added.
    if (!text || strcmp(text, ZV_UAC_NULL_STRING) == 0 || !value)
        return 0;
    char work[ZV_UAC_TYPE_BUFFER_SIZE];
    const char *t = text;
    zv_uac_substitute_lookup(&t, zv_uac_first_of(format_text, ';'), work, NULL);
    const char *why = "";
    int rc = zv_str_to_bps(t, value, &why, wants_power2(format_text));
    // Reports t, the text after lookup substitution, since that is what the parser refused.
    if (rc)
        zv_uac_insert_warning(warnings, EUACPARSE, "Error converting \"%s\" to %s.  %s", t,
                              name ? name : "", why);
    return rc;
}

int zv_uac_convert_xml_node_to_bps(xmlNodePtr node, const char *format_text, int64_t *value,
                                   zv_uac_warning_t **warnings, zv_binary_tree_t *vars) {
    (void)vars;
    char text[ZV_UAC_NODE_TEXT_SIZE];
    // An element without usable text also counts as no value given and leaves the option as it
    // was.
    if (!zv_uac_node_trimmed_text(node, text))
        return 0;
    return zv_uac_convert_string_value_to_bps(text, uacGetNodeName(node), format_text, value,
                                              warnings);
}

} // extern "C"
