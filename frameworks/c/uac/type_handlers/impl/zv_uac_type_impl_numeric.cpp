/*
 * zv_uac_type_impl_numeric.cpp - lookup, boolean, integer, octal and double
 * value types.
 */
#include "zv_uac_type_impl_numeric.h"

#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "uac_document.h"
#include "uac_search.h"
#include "zv_str.h"

namespace {

// Reason given for a lookup text in which the number parser consumed no character at all. When
// some digits were read, the reason from the number validation is reported instead.
const char kUnrecognizedSetting[] = "Unrecognized setting";
const char kScaledOutOfRange[] = "Value times its scale is out of range";
const char kBooleanPlain[] = "Not a recognizable boolean value (should start with yY1tT or nN0fF)";

// Holds the formatted message that the boolean check hands out by pointer. Being per thread, it is
// not overwritten by checks in other threads, but the next failing check with a custom word list
// in the same thread replaces the text, so a caller that keeps the message must copy it.
thread_local char t_boolean_complaint[256];

// The comparison is exact: case matters and surrounding blanks are not skipped. The converters
// that use it return 0 on a match and leave the stored value as it was.
bool is_null_marker(const char *text) {
    return strcmp(text, ZV_UAC_NULL_STRING) == 0;
}

/* Number read by the parser of the type: int64, uint64 (parsed signed), int32, uint32. */
template <typename T> int parse_number(const char *text, T *out, const char **end) {
    if constexpr (std::is_same_v<T, int64_t>) {
        return zv_str_ahtoll_err(text, out, end);
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        // The signed result goes through a temporary, so the output is written on success alone.
        // Its bits are then taken as unsigned: a parsed -1 becomes 18446744073709551615.
        int64_t v = 0;
        int rc = zv_str_ahtoll_err(text, &v, end);
        if (!rc)
            *out = (uint64_t)v;
        return rc;
    } else if constexpr (std::is_same_v<T, int32_t>) {
        return zv_str_ahtoi_err(text, out, end);
    } else {
        return zv_str_ahtou_err(text, out, end);
    }
}

// Reports a rejected text together with the value that stays in force. The format is chosen at
// compile time from T because a variadic call does no conversion to match it, so each format
// specifier needs its matching cast. The warning carries EUACPARSE, while the caller returns its
// own, possibly different, error code.
template <typename T>
void warn_invalid(zv_uac_warning_t **warnings, const char *name, const char *text, const char *why,
                  T kept) {
    // A null pointer for %s would be undefined behaviour, so a missing name is shown as empty
    // text.
    const char *n = name ? name : "";
    if constexpr (std::is_same_v<T, int64_t>)
        zv_uac_insert_warning(
            warnings, EUACPARSE,
            "Invalid value passed to %s: \"%s\" (%s).  Using default of %lld instead", n, text, why,
            (long long)kept);
    else if constexpr (std::is_same_v<T, uint64_t>)
        zv_uac_insert_warning(
            warnings, EUACPARSE,
            "Invalid value passed to %s: \"%s\" (%s).  Using default of %llu instead", n, text, why,
            (unsigned long long)kept);
    else if constexpr (std::is_same_v<T, uint32_t>)
        zv_uac_insert_warning(
            warnings, EUACPARSE,
            "Invalid value passed to %s: \"%s\" (%s).  Using default of %u instead", n, text, why,
            (unsigned)kept);
    else
        zv_uac_insert_warning(
            warnings, EUACPARSE,
            "Invalid value passed to %s: \"%s\" (%s).  Using default of %d instead", n, text, why,
            (int)kept);
}

/*
 * Parses |text| (already substituted) as T and scales it. Returns 0 with
 * |*out| or a code with |*why|.
 */
template <typename T>
int parse_scaled(const char *text, const char *format_text, char allowed_end, T *out,
                 const char **why) {
    // The output is assigned in the last step, so a failed parse or an overflowing scale leaves it
    // untouched. With a scale of 1000, the text "5" gives 5000.
    T number = 0;
    const char *end = text;
    int rc = parse_number<T>(text, &number, &end);
    // The parse code and the stop position are judged together here, and the reason text is filled
    // in. Converters pass ';' as the permitted end character, the checks pass 0.
    rc = zv_uac_validate_int_conversion(rc, &end, why, allowed_end);
    if (rc)
        return rc;
    int64_t scale = zv_uac_extract_scale(format_text);
    T scaled;
    // The builtin multiplies as if with unlimited precision and then tests whether the product
    // fits T, so mixed signs and widths need no extra care. For int32_t, 3000000 times 1000 is
    // 3000000000 and is refused; for an unsigned T, a negative scale is refused for every number
    // except 0.
    if (__builtin_mul_overflow(number, scale, &scaled)) {
        *why = kScaledOutOfRange;
        return ERANGE;
    }
    *out = scaled;
    return 0;
}

// Shared body of the four plain integer converters. The value must hold its default on entry,
// because on failure that default is both kept and quoted in the warning.
template <typename T>
int convert_integer(const char *text, const char *name, const char *format_text, T *value,
                    zv_uac_warning_t **warnings) {
    // Nothing to convert counts as success: with a null text or the null marker the default stays
    // in place without a warning.
    if (!text || is_null_marker(text) || !value)
        return 0;
    char work[ZV_UAC_TYPE_BUFFER_SIZE];
    const char *t = text;
    // The list of names starts after the first ';' of the format text. The pointer is passed by
    // address and may be redirected, so later steps must read t rather than text, and the work
    // buffer has to stay alive as long as t is used.
    zv_uac_substitute_lookup(&t, zv_uac_first_of(format_text, ';'), work, NULL);
    const char *why = NULL;
    T result = 0;
    int rc = parse_scaled<T>(t, format_text, ';', &result, &why);
    if (rc) {
        warn_invalid<T>(warnings, name, t, why, *value);
        return rc;
    }
    *value = result;
    return 0;
}

// Validation without storing anything. Unlike the converter, a null text is an error here, and no
// warning is added: the reason goes to the caller through the optional message pointer.
template <typename T>
int check_integer(const char *text, const char *format_text, const char **message) {
    if (!text)
        return EINVAL;
    if (is_null_marker(text))
        return 0;
    const char *list = zv_uac_first_of(format_text, ';');
    // A name found in the list is accepted at once, with no number parsed. Otherwise the text must
    // pass as a number that still fits T after scaling.
    if (list && *list && zv_uac_xml_find_lookup(text, list, NULL, NULL) == 0)
        return 0;
    T result;
    const char *why = NULL;
    // The same parse and scale step as in the conversion, so a number that overflows when scaled
    // is already refused here. The parsed result is dropped.
    int rc = parse_scaled<T>(text, format_text, 0, &result, &why);
    if (rc && message)
        *message = why;
    return rc;
}

// Bridges an XML node to a text converter of the same T. The node's name becomes the name quoted
// in warnings, and a node that yields no text returns 0 with the value unchanged.
template <typename T>
int convert_node(xmlNodePtr node, const char *format_text, T *value, zv_uac_warning_t **warnings,
                 int (*convert)(const char *, const char *, const char *, T *,
                                zv_uac_warning_t **)) {
    char text[ZV_UAC_NODE_TEXT_SIZE];
    if (!zv_uac_node_trimmed_text(node, text))
        return 0;
    return convert(text, uacGetNodeName(node), format_text, value, warnings);
}

// Escapes in place, with the buffer as both source and destination. A null buffer, which is also
// how a failed stringizer shows up, is passed on as null.
char *csv_form(char *buffer) {
    return buffer ? zv_uac_csv_escape(buffer, buffer) : NULL;
}

/* Stringize of a signed value: value / scale through the list after the first ';'. */
char *stringize_signed(int64_t value, char *buffer, const char *format_text) {
    // Undoes the scaling done on input: 5000 with a scale of 1000 is written as 5. The division
    // truncates toward zero, so 5999 is written as 5 too.
    int64_t scale = zv_uac_extract_scale(format_text);
    // Dividing INT64_MIN by -1 overflows int64_t and is undefined behaviour, so that one pair is
    // left undivided.
    if (!(scale == -1 && value == INT64_MIN))
        value /= scale;
    return zv_uac_stringize_64(value, buffer, zv_uac_first_of(format_text, ';'), "%lld", "0x%llX");
}

char *stringize_unsigned(uint64_t value, char *buffer, const char *format_text) {
    // A negative scale cast to uint64_t would become a huge divisor and a zero would divide by
    // zero, so the value is divided for positive scales alone.
    int64_t scale = zv_uac_extract_scale(format_text);
    if (scale > 0)
        value /= (uint64_t)scale;
    // The cast merely carries the 64 bits through the signed parameter; %llu reads them back as
    // unsigned.
    return zv_uac_stringize_64((int64_t)value, buffer, zv_uac_first_of(format_text, ';'), "%llu",
                               "0x%llX");
}

/* Splits a boolean format text; false when it has no ':'. */
bool boolean_words(const char *format_text, size_t *false_len, const char **true_word) {
    // The false word comes first: "no:yes" gives a false length of 2 and a true word "yes". The
    // false word is not terminated where it ends, so it must be used with its length. The split is
    // at the first colon, and the outputs are set just when true is returned.
    const char *colon = strchr(format_text, ':');
    if (!colon)
        return false;
    *false_len = (size_t)(colon - format_text);
    *true_word = colon + 1;
    return true;
}

/* 1 true, 0 false, -1 unrecognised, -2 format text without ':'. */
int read_boolean(const char *t, const char *format_text) {
    // The custom words are tried first as whole words. A text that matches neither is still judged
    // by its first character below, so with "no:yes" the text "y" counts as true.
    if (format_text && *format_text) {
        size_t false_len;
        const char *true_word;
        if (!boolean_words(format_text, &false_len, &true_word))
            return -2;
        // Comparing lengths first keeps a mere prefix of the false word, or a longer text starting
        // with it, from matching.
        if (strlen(t) == false_len && memcmp_ignore(t, format_text, false_len) == 0)
            return 0;
        if (strcmp(t, true_word) == 0)
            return 1;
    }
    // The test for a non-empty text is essential: strchr also finds the terminating zero, so
    // without it an empty text would count as true.
    if (*t && strchr(zv_uac_boolean_true_values, *t))
        return 1;
    if (*t && strchr(boolean_false_values, *t))
        return 0;
    return -1;
}

} // namespace

extern "C" {

/* ---- lookup ---- */

char *zv_uac_xml_stringize_lookup(int32_t value, char *buffer, const char *format_text) {
    // For a lookup the whole format text is the list of names. There is no scale part to skip, in
    // contrast to the integer types.
    return zv_uac_stringize_64((int64_t)value, buffer, format_text, "%lld", "0x%llX");
}

char *zv_uac_csv_stringize_lookup(int32_t value, char *buffer, const char *format_text) {
    return csv_form(zv_uac_xml_stringize_lookup(value, buffer, format_text));
}

// Accepts a listed name, or else any number the 32-bit parser takes, whether or not that number is
// in the list.
int zv_uac_xml_check_lookup(const char *text, const char *format_text, const char **message) {
    if (!text)
        return EINVAL;
    if (is_null_marker(text))
        return 0;
    const char *complaint = NULL;
    if (format_text && *format_text &&
        zv_uac_xml_find_lookup(text, format_text, &complaint, NULL) == 0)
        return 0;
    int32_t number;
    const char *end = text;
    int rc = zv_str_ahtoi_err(text, &number, &end);
    // Starts from the list search's complaint, so that reason remains if the number validation
    // supplies none.
    const char *why = complaint;
    // Recorded before validation, which receives the address of end and may move it.
    bool consumed = end != text;
    rc = zv_uac_validate_int_conversion(rc, &end, &why, 0);
    if (rc && !consumed)
        why = kUnrecognizedSetting;
    if (rc && message)
        *message = why;
    return rc;
}

// Replaces a listed name by its number, then parses. A failure keeps the stored value and adds a
// warning that quotes it.
int zv_uac_convert_string_value_to_lookup(const char *text, const char *name,
                                          const char *format_text, int32_t *value,
                                          zv_uac_warning_t **warnings) {
    if (!text || is_null_marker(text) || !value)
        return 0;
    char work[ZV_UAC_TYPE_BUFFER_SIZE];
    const char *t = text;
    zv_uac_substitute_lookup(&t, format_text, work, NULL);
    // The number is read in 64 bits and its low 32 bits are stored, so the unsigned spelling of a
    // negative value works: 4294967295 is stored as -1.
    int64_t number = 0;
    const char *end = t;
    int rc = zv_str_ahtoll_err(t, &number, &end);
    // As in the check, this must be taken before validation can move end. It decides between the
    // validation's reason and the plain unrecognised one.
    bool consumed = end != t;
    const char *why = NULL;
    rc = zv_uac_validate_int_conversion(rc, &end, &why, ';');
    if (rc) {
        warn_invalid<int32_t>(warnings, name, t, consumed ? why : kUnrecognizedSetting, *value);
        return rc;
    }
    *value = (int32_t)(uint32_t)(uint64_t)number;
    return 0;
}

int zv_uac_convert_xml_node_to_lookup(xmlNodePtr node, const char *format_text, int32_t *value,
                                      zv_uac_warning_t **warnings, zv_binary_tree_t *vars) {
    (void)vars;
    return convert_node<int32_t>(node, format_text, value, warnings,
                                 zv_uac_convert_string_value_to_lookup);
}

/* ---- boolean ---- */

char *zv_uac_xml_stringize_boolean(int32_t value, char *buffer, const char *format_text) {
    if (!buffer)
        return NULL;
    size_t false_len;
    const char *true_word;
    // The null test has to come first because the split dereferences the format text. An empty
    // format text has no colon and ends up with the plain words.
    if (format_text && boolean_words(format_text, &false_len, &true_word)) {
        const char *word = value ? true_word : format_text;
        // The false word is measured by its length since the colon, not a zero, follows it. Any
        // non-zero value selects the true word.
        size_t len = value ? strlen(true_word) : false_len;
        // The word and its terminator must both fit. A longer word is not cut; the plain "true" or
        // "false" is written instead.
        if (len < ZV_UAC_TYPE_BUFFER_SIZE) {
            memcpy(buffer, word, len);
            buffer[len] = 0;
            return buffer;
        }
    }
    zv_str_ncpy(buffer, value ? "true" : "false", ZV_UAC_TYPE_BUFFER_SIZE);
    return buffer;
}

char *zv_uac_csv_stringize_boolean(int32_t value, char *buffer, const char *format_text) {
    return csv_form(zv_uac_xml_stringize_boolean(value, buffer, format_text));
}

int zv_uac_xml_check_boolean(const char *text, const char *format_text, const char **message) {
    const char *t = text ? text : "";
    while (*t && isspace((unsigned char)*t))
        ++t;
    // A null text is treated as unrecognised. Both negative results, no match and a format text
    // without a colon, end in EINVAL.
    int r = text ? read_boolean(t, format_text) : -1;
    if (r >= 0)
        return 0;
    if (message) {
        // With a custom format the message is built in the per-thread buffer and cut to its size;
        // otherwise it is a constant that stays valid.
        if (format_text && *format_text) {
            snprintf(t_boolean_complaint, sizeof(t_boolean_complaint),
                     "Not in custom list of allowable values (%s)", format_text);
            *message = t_boolean_complaint;
        } else {
            *message = kBooleanPlain;
        }
    }
    return EINVAL;
}

// Leading blanks are skipped, but the null marker has no special case here. The value changes only
// when a word or first character is recognised.
int zv_uac_convert_string_value_to_boolean(const char *text, const char *name,
                                           const char *format_text, int32_t *value,
                                           zv_uac_warning_t **warnings) {
    if (!text || !value)
        return 0;
    const char *t = text;
    while (*t && isspace((unsigned char)*t))
        ++t;
    int r = read_boolean(t, format_text);
    // A format text without a colon ends the conversion quietly: the result is 0, the value is
    // kept and no warning is added.
    if (r == -2)
        return 0;
    if (r >= 0) {
        *value = r;
        return 0;
    }
    // The value has not been touched yet, so it can be quoted as the default that remains. The
    // warning carries EUACPARSE while the function returns EINVAL.
    zv_uac_insert_warning(warnings, EUACPARSE,
                          "Unrecognized boolean value \"%s\" (%s).  Reverting to default of %s.", t,
                          name ? name : "", *value ? "true" : "false");
    return EINVAL;
}

int zv_uac_convert_xml_node_to_boolean(xmlNodePtr node, const char *format_text, int32_t *value,
                                       zv_uac_warning_t **warnings, zv_binary_tree_t *vars) {
    (void)vars;
    if (!node)
        return 0;
    // Takes the node's string directly rather than a trimmed copy, as the converter skips leading
    // blanks itself. Warnings name the fixed word "xml", not the element.
    return zv_uac_convert_string_value_to_boolean(parse_xml_get_node_string(node), "xml",
                                                  format_text, value, warnings);
}

/* ---- int64_t ---- */

char *zv_uac_xml_stringize_int64_t(int64_t value, char *buffer, const char *format_text) {
    return stringize_signed(value, buffer, format_text);
}

char *zv_uac_csv_stringize_int64_t(int64_t value, char *buffer, const char *format_text) {
    return csv_form(stringize_signed(value, buffer, format_text));
}

int zv_uac_xml_check_int64_t(const char *text, const char *format_text, const char **message) {
    return check_integer<int64_t>(text, format_text, message);
}

int zv_uac_convert_string_value_to_int64_t(const char *text, const char *name,
                                           const char *format_text, int64_t *value,
                                           zv_uac_warning_t **warnings) {
    return convert_integer<int64_t>(text, name, format_text, value, warnings);
}

int zv_uac_convert_xml_node_to_int64_t(xmlNodePtr node, const char *format_text, int64_t *value,
                                       zv_uac_warning_t **warnings, zv_binary_tree_t *vars) {
    (void)vars;
    return convert_node<int64_t>(node, format_text, value, warnings,
                                 zv_uac_convert_string_value_to_int64_t);
}

/* ---- u_int64_t ---- */

char *zv_uac_xml_stringize_u_int64_t(uint64_t value, char *buffer, const char *format_text) {
    return stringize_unsigned(value, buffer, format_text);
}

char *zv_uac_csv_stringize_u_int64_t(uint64_t value, char *buffer, const char *format_text) {
    return csv_form(stringize_unsigned(value, buffer, format_text));
}

int zv_uac_xml_check_u_int64_t(const char *text, const char *format_text, const char **message) {
    return check_integer<uint64_t>(text, format_text, message);
}

int zv_uac_convert_string_value_to_u_int64_t(const char *text, const char *name,
                                             const char *format_text, uint64_t *value,
                                             zv_uac_warning_t **warnings) {
    return convert_integer<uint64_t>(text, name, format_text, value, warnings);
}

int zv_uac_convert_xml_node_to_u_int64_t(xmlNodePtr node, const char *format_text, uint64_t *value,
                                         zv_uac_warning_t **warnings, zv_binary_tree_t *vars) {
    (void)vars;
    return convert_node<uint64_t>(node, format_text, value, warnings,
                                  zv_uac_convert_string_value_to_u_int64_t);
}

/* ---- int32_t ---- */

char *zv_uac_xml_stringize_int32_t(int32_t value, char *buffer, const char *format_text) {
    // Widening before the division matters: INT32_MIN divided by -1 is 2147483648, which does not
    // fit int32_t but does fit int64_t.
    return stringize_signed((int64_t)value, buffer, format_text);
}

char *zv_uac_csv_stringize_int32_t(int32_t value, char *buffer, const char *format_text) {
    return csv_form(stringize_signed((int64_t)value, buffer, format_text));
}

int zv_uac_xml_check_int32_t(const char *text, const char *format_text, const char **message) {
    return check_integer<int32_t>(text, format_text, message);
}

int zv_uac_convert_string_value_to_int32_t(const char *text, const char *name,
                                           const char *format_text, int32_t *value,
                                           zv_uac_warning_t **warnings) {
    return convert_integer<int32_t>(text, name, format_text, value, warnings);
}

int zv_uac_convert_xml_node_to_int32_t(xmlNodePtr node, const char *format_text, int32_t *value,
                                       zv_uac_warning_t **warnings, zv_binary_tree_t *vars) {
    (void)vars;
    return convert_node<int32_t>(node, format_text, value, warnings,
                                 zv_uac_convert_string_value_to_int32_t);
}

/* ---- u_int32_t ---- */

char *zv_uac_xml_stringize_u_int32_t(uint32_t value, char *buffer, const char *format_text) {
    // The widening fills with zeros, so values above 2147483647 stay positive.
    return stringize_unsigned((uint64_t)value, buffer, format_text);
}

char *zv_uac_csv_stringize_u_int32_t(uint32_t value, char *buffer, const char *format_text) {
    return csv_form(stringize_unsigned((uint64_t)value, buffer, format_text));
}

int zv_uac_xml_check_u_int32_t(const char *text, const char *format_text, const char **message) {
    return check_integer<uint32_t>(text, format_text, message);
}

int zv_uac_convert_string_value_to_u_int32_t(const char *text, const char *name,
                                             const char *format_text, uint32_t *value,
                                             zv_uac_warning_t **warnings) {
    return convert_integer<uint32_t>(text, name, format_text, value, warnings);
}

int zv_uac_convert_xml_node_to_u_int32_t(xmlNodePtr node, const char *format_text, uint32_t *value,
                                         zv_uac_warning_t **warnings, zv_binary_tree_t *vars) {
    (void)vars;
    return convert_node<uint32_t>(node, format_text, value, warnings,
                                  zv_uac_convert_string_value_to_u_int32_t);
}

/* ---- octal_32 ---- */

char *zv_uac_xml_stringize_octal_32(uint32_t value, char *buffer, const char *format_text) {
    // Pads to at least three octal digits: 420 is written as 644 and 5 as 005.
    return zv_uac_stringize_64((int64_t)value, buffer, format_text, "%03llo", NULL);
}

char *zv_uac_csv_stringize_octal_32(uint32_t value, char *buffer, const char *format_text) {
    return csv_form(zv_uac_xml_stringize_octal_32(value, buffer, format_text));
}

int zv_uac_xml_check_octal_32(const char *text, const char *format_text, const char **message) {
    if (!text)
        return EINVAL;
    if (is_null_marker(text))
        return 0;
    const char *list = zv_uac_first_of(format_text, ';');
    if (list && *list && zv_uac_xml_find_lookup(text, list, NULL, NULL) == 0)
        return 0;
    // Must precede the prefixing below, since an empty text would turn into "00" and pass as zero.
    if (*text == 0) {
        if (message)
            *message = "Empty string";
        return EINVAL;
    }
    /* Two zeros in front: a leading 'x' must never turn the text into hexadecimal. */
    char octal[64];
    snprintf(octal, sizeof(octal), "00%s", text);
    uint32_t number;
    const char *end = octal;
    int rc = zv_str_ahtou_err(octal, &number, &end);
    return zv_uac_validate_int_conversion(rc, &end, message, 0);
}

int zv_uac_convert_string_value_to_octal_32(const char *text, const char *name,
                                            const char *format_text, uint32_t *value,
                                            zv_uac_warning_t **warnings) {
    if (!text || is_null_marker(text) || !value)
        return 0;
    char work[ZV_UAC_TYPE_BUFFER_SIZE];
    const char *t = text;
    zv_uac_substitute_lookup(&t, zv_uac_first_of(format_text, ';'), work, NULL);
    /* As in the check: two zeros, so that a leading 'x' never selects hexadecimal. */
    char octal[64];
    snprintf(octal, sizeof(octal), "00%s", t);
    uint32_t result = 0;
    const char *why = NULL;
    // Parses the prefixed copy, so "644" is read as "00644" and gives 420 before any scale is
    // applied.
    int rc = parse_scaled<uint32_t>(octal, format_text, ';', &result, &why);
    if (rc) {
        // Quotes the text without the added zeros. The int32_t form prints the kept value in
        // decimal, so a default of octal 644 appears as 420.
        warn_invalid<int32_t>(warnings, name, t, why, (int32_t)*value);
        return rc;
    }
    *value = result;
    return 0;
}

int zv_uac_convert_xml_node_to_octal_32(xmlNodePtr node, const char *format_text, uint32_t *value,
                                        zv_uac_warning_t **warnings, zv_binary_tree_t *vars) {
    (void)vars;
    return convert_node<uint32_t>(node, format_text, value, warnings,
                                  zv_uac_convert_string_value_to_octal_32);
}

/* ---- double ---- */

char *zv_uac_xml_stringize_double(char *buffer, const char *format_text, double value) {
    // Divides by the same scale the converter multiplies with: 2500 with a scale of 1000 is
    // written as 2.5.
    return zv_uac_stringize_double(buffer, zv_uac_first_of(format_text, ';'), "%g", NULL,
                                   value / zv_uac_extract_scale_double(format_text));
}

char *zv_uac_csv_stringize_double(char *buffer, const char *format_text, double value) {
    return csv_form(zv_uac_xml_stringize_double(buffer, format_text, value));
}

// Hand-written scan that accepts digits with at most one point, surrounded by optional blanks.
// Both ".5" and "5." pass; a sign, an exponent or a listed name gives "Invalid char".
int zv_uac_xml_check_double(const char *text, const char *format_text, const char **message) {
    (void)format_text;
    const char *why = NULL;
    const char *p = text ? text : "";
    while (*p && isspace((unsigned char)*p))
        ++p;
    if (!*p) {
        why = "Empty value";
    } else if (is_null_marker(p)) {
        return 0;
    } else {
        int points = 0;
        int digits = 0;
        // Stops at the first blank or at the end of the text. A break leaves the reason set, which
        // skips the checks on what follows the number.
        for (; *p && !isspace((unsigned char)*p); ++p) {
            if (*p == '.') {
                if (++points > 1) {
                    why = "Mutiple decimal points";
                    break;
                }
            } else if (isdigit((unsigned char)*p)) {
                ++digits;
            } else {
                why = "Invalid char";
                break;
            }
        }
        if (!why) {
            // Only blanks may follow, so "1 2" is refused. The digit count then catches a lone
            // ".", which passes the loop with one point and no digits.
            while (*p && isspace((unsigned char)*p))
                ++p;
            if (*p)
                why = "Invalid characters after the number";
            else if (!digits)
                why = "Just a period with no numeric digits";
        }
    }
    if (!why)
        return 0;
    if (message)
        *message = why;
    return EINVAL;
}

int zv_uac_convert_string_value_to_double(const char *text, const char *name,
                                          const char *format_text, double *value,
                                          zv_uac_warning_t **warnings) {
    if (!text || is_null_marker(text) || !value)
        return 0;
    char work[ZV_UAC_TYPE_BUFFER_SIZE];
    const char *t = text;
    zv_uac_substitute_lookup(&t, zv_uac_first_of(format_text, ';'), work, NULL);
    const char *why = NULL;
    char *end = NULL;
    // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE from
    // an earlier call would make a good number look out of range.
    errno = 0;
    double number = strtod(t, &end);
    if (end == t) {
        why = "Not a number";
    } else {
        // Blanks may follow the number, and a ';' ends it: whatever comes after the ';' is
        // ignored. The finite test is needed because strtod also reads "inf" and "nan".
        const char *p = end;
        while (*p && isspace((unsigned char)*p))
            ++p;
        if (*p && *p != ';')
            why = "Invalid characters after the number";
        else if (!isfinite(number) || errno == ERANGE)
            why = "Out of range";
    }
    // Computed even after a failure, which does no harm because the result is stored only when no
    // reason is set. A finite number can still overflow here: 1e308 times 1000 is infinite and is
    // refused.
    double scaled = number * zv_uac_extract_scale_double(format_text);
    if (!why && !isfinite(scaled))
        why = kScaledOutOfRange;
    if (why) {
        zv_uac_insert_warning(
            warnings, EUACPARSE,
            "Invalid value passed to %s: \"%s\" (%s).  Using default of %g instead",
            name ? name : "", t, why, *value);
        return EINVAL;
    }
    *value = scaled;
    return 0;
}

int zv_uac_convert_xml_node_to_double(xmlNodePtr node, const char *format_text, double *value,
                                      zv_uac_warning_t **warnings, zv_binary_tree_t *vars) {
    (void)vars;
    // T is double here, so the node's trimmed text takes the same path as for the integer types.
    return convert_node<double>(node, format_text, value, warnings,
                                zv_uac_convert_string_value_to_double);
}

} // extern "C"
