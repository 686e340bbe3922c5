/*
 * zv_uac_type_impl_generic.h - operations that dispatch on a value-type
 * number over all fifteen types (used by the generic form of option sets),
 * and the path finaliser of option sets.
 *
 * A value is addressed by its type number and a pointer to its storage
 * (zv_uac_type_storage_size): int32_t for lookup, boolean, int32_t;
 * uint32_t for u_int32_t, octal_32; int64_t for int64_t, bps; uint64_t for
 * u_int64_t; double; struct timeval for time; char * for the string types
 * and string lists; zv_uac_cron_t * for cron.
 *
 * Override texts are the XML content of the option's element: '5',
 * '1H30M', '<item>a</item><item>b</item>' or a schedule element. They are
 * parsed as XML without entity expansion or network access.
 */
#ifndef ZV_UAC_TYPE_IMPL_GENERIC_H
#define ZV_UAC_TYPE_IMPL_GENERIC_H

#include "zv_uac_type_impl_support.h"

/* Bytes of a path buffer. */
#define ZV_UAC_PATH_SIZE 2048

ZV_BEGIN_DECLS

/*
 * The XML form of the value of |type| at |value|, written by the type's
 * stringizer into |buffer| (ZV_UAC_TYPE_BUFFER_SIZE bytes) with |format_text|
 * (the item tag for string lists). With |null_flag| set, the constant
 * "ZV_NULL". NULL for a type outside 0-14, a NULL |value|, or when the
 * stringizer fails.
 */
ZV_EXPORT const char *zv_uac_xml_stringize_indirect(int32_t type, const void *value, int null_flag,
                                                    char *buffer, const char *format_text);

/* As zv_uac_xml_stringize_indirect with the CSV stringizers; the null form is "\"ZV_NULL\"". */
ZV_EXPORT const char *zv_uac_csv_stringize_indirect(int32_t type, const void *value, int null_flag,
                                                    char *buffer, const char *format_text);

/*
 * The XML form of the generic-form |row|'s value: the constant "ZV_NULL"
 * for a NULL row, or a row that is neither set nor |force|d; otherwise
 * zv_uac_xml_stringize_indirect of the value into |buffer|.
 */
ZV_EXPORT const char *zv_uac_xml_stringize_generic(const zv_uac_generic_member_t *row, char *buffer,
                                                   int force);

/* As zv_uac_xml_stringize_generic in CSV form ("\"ZV_NULL\"" for the null cases). */
ZV_EXPORT const char *zv_uac_csv_stringize_generic(const zv_uac_generic_member_t *row, char *buffer,
                                                   int force);

/*
 * Resets the row's value to the class default (zero when the row has no
 * default), then converts |node| into it with the type's element converter
 * (row format text, |warnings|, no variable tree). The old value is not released
 * (the caller releases it first). On success the value snapshot is
 * refreshed.
 * Returns 0; EINVAL for a NULL row or a type outside 0-14; the converter's
 * code, or the code of a warning the conversion added.
 */
ZV_EXPORT int zv_uac_override_generic_from_node(zv_uac_generic_member_t *row, xmlNodePtr node,
                                                zv_uac_warning_t **warnings);

/*
 * Overrides the row's value from the XML content |text|: "ZV_NULL" resets
 * it to the class default; otherwise |text| is wrapped as
 * "<CONF>%s</CONF>" (at most 8192 bytes), parsed and converted as in
 * zv_uac_override_generic_from_node. A text that does not parse (or does
 * not fit) adds the warning "Override string \"%s\" breaks XML" and gives
 * EINVAL with the value unchanged; a tree that cannot be indexed adds
 * "Unable to decorate XML tree" with its code.
 * Returns 0 or an error code as above.
 */
ZV_EXPORT int zv_uac_override_generic(zv_uac_generic_member_t *row, const char *text,
                                      zv_uac_warning_t **warnings);

/*
 * Releases what the row's value owns (types 10-14, through the type's free
 * operation with the class default); types 0-9 own nothing.
 * Returns 0; EINVAL for a NULL row or a type outside 0-14.
 */
ZV_EXPORT int zv_uac_release_generic_subdata(zv_uac_generic_member_t *row);

/*
 * Converts |node| into the value of |type| at |value| with the type's
 * element converter (|format_text|, |warnings|, |variables|, which may be NULL).
 * Returns the converter's result; EINVAL for a type outside 0-14.
 */
ZV_EXPORT int zv_uac_convert_node_indirect(int32_t type, xmlNodePtr node, const char *format_text,
                                           void *value, zv_uac_warning_t **warnings,
                                           zv_binary_tree_t *variables);

/*
 * Converts the XML content |text| for |type| from a zeroed value and writes
 * the result as one CSV field into |output| (ZV_UAC_TYPE_BUFFER_SIZE
 * bytes); "ZV_NULL" is copied unchanged. Whatever the conversion allocated
 * is released again.
 * Returns 0; EINVAL for a type outside 0-14, NULL arguments, or a text that
 * does not parse ("Override string \"%s\" breaks XML"); the conversion's
 * code or the code of a warning it added; EBUFFER when the CSV form does
 * not fit.
 */
ZV_EXPORT int zv_uac_normalize_value(int32_t type, const char *text, char *output,
                                     const char *format_text, zv_uac_warning_t **warnings);

/*
 * Expands |path| for |option_set| into |dest| (ZV_UAC_PATH_SIZE bytes): a
 * leading "~/" becomes "$(home)/", then $(name) references are replaced
 * from the option set's variable tree. |option_set| is any option set (its
 * record begins with the base option-set fields: class table, warning list,
 * generic form, variable tree, owned object); may be NULL (no variables,
 * no warning).
 * Returns 0 (a NULL |path| gives an empty |dest|); on an expansion error
 * the warning "Unable to parse path string" with that code is added to the
 * option set's warning list and the code returned; EBUFFER when the result
 * does not fit |dest|; EINVAL for a NULL |dest|.
 */
ZV_EXPORT int zv_uac_finalize_path(char *dest, const char *path, void *option_set);

ZV_END_DECLS

#endif /* ZV_UAC_TYPE_IMPL_GENERIC_H */
