/*
 * zv_uac_type_impl_numeric.h - the value types lookup, boolean, int64_t,
 * u_int64_t, int32_t, u_int32_t, octal_32 and double.
 *
 * Operations and conventions as in zv_uac_type_impl_support.h. Numbers are
 * read in the syntax of zv_str_ahtoll_err (decimal, "0x" hexadecimal,
 * leading-0 octal, "%" binary, optional '-'); a lookup name may stand for a
 * number. Converters allow a ';' after the number (rest ignored); checks
 * allow nothing but white space.
 *
 * Scaled types (the integers and double): the stored value is the number
 * times the format text's scale; stringizers divide by it again. A number whose
 * scaled value does not fit the type is refused like any bad text: the
 * value stays and a warning is added.
 *
 * Conversion warnings (EUACPARSE, severity 1):
 *   "Invalid value passed to %s: \"%s\" (%s).  Using default of <v> instead"
 * with the option name, the text after lookup substitution, the reason and
 * the kept value; booleans:
 *   "Unrecognized boolean value \"%s\" (%s).  Reverting to default of %s."
 *
 * Element converters read the element's text (|vars| is unused here); a
 * NULL element or an element without text leaves the value unchanged. Every
 * element converter except boolean's trims the text into a 128-byte buffer
 * and names the value after the element; boolean uses the untrimmed text and
 * the name "xml".
 */
#ifndef ZV_UAC_TYPE_IMPL_NUMERIC_H
#define ZV_UAC_TYPE_IMPL_NUMERIC_H

#include "zv_uac_type_impl_support.h"

ZV_BEGIN_DECLS

/* ---- lookup: int32_t; the whole format text is the lookup list ---------------- */

/*
 * The name of |value|'s pair in the format text (decimal or 0x form), else
 * the number. Returns |buffer|.
 */
ZV_EXPORT char *zv_uac_xml_stringize_lookup(int32_t value, char *buffer, const char *format_text);
/* As the XML form, quoted as one CSV field; NULL when quoting fails. */
ZV_EXPORT char *zv_uac_csv_stringize_lookup(int32_t value, char *buffer, const char *format_text);
/*
 * 0 for "ZV_NULL", a pair name, or a 32-bit number; else EINVAL (or the
 * parser's code) with "Unrecognized setting" when no number could be read,
 * or the validation message.
 */
ZV_EXPORT int zv_uac_xml_check_lookup(const char *text, const char *format_text,
                                      const char **message);
/* Stores the pair's value, or any number (low 32 bits). Reason "Unrecognized setting" when nothing
 * reads. */
ZV_EXPORT int zv_uac_convert_string_value_to_lookup(const char *text, const char *name,
                                                    const char *format_text, int32_t *value,
                                                    zv_uac_warning_t **warnings);
ZV_EXPORT int zv_uac_convert_xml_node_to_lookup(xmlNodePtr node, const char *format_text,
                                                int32_t *value, zv_uac_warning_t **warnings,
                                                zv_binary_tree_t *vars);

/* ---- boolean: int32_t 0 or 1; format text NULL or "false-word:true-word" ------ */

/* The format text's word for |value| (0 false, else true), else "false" / "true". Not escaped. */
ZV_EXPORT char *zv_uac_xml_stringize_boolean(int32_t value, char *buffer, const char *format_text);
ZV_EXPORT char *zv_uac_csv_stringize_boolean(int32_t value, char *buffer, const char *format_text);
/*
 * After leading white space: with a format text, the false word (letter case
 * ignored) or the true word (exact) passes; a format text without ':' fails every
 * text ("Not in custom list of allowable values (%s)"). Then a first
 * character of "yY1tT" or "nN0fF" passes; else EINVAL with "Not a
 * recognizable boolean value (should start with yY1tT or nN0fF)" (no format text)
 * or the custom-list message.
 */
ZV_EXPORT int zv_uac_xml_check_boolean(const char *text, const char *format_text,
                                       const char **message);
/*
 * As the check, storing 0 or 1; a format text without ':' leaves the value without
 * a warning; anything else unrecognised (the empty text included) keeps the
 * value and warns.
 */
ZV_EXPORT int zv_uac_convert_string_value_to_boolean(const char *text, const char *name,
                                                     const char *format_text, int32_t *value,
                                                     zv_uac_warning_t **warnings);
ZV_EXPORT int zv_uac_convert_xml_node_to_boolean(xmlNodePtr node, const char *format_text,
                                                 int32_t *value, zv_uac_warning_t **warnings,
                                                 zv_binary_tree_t *vars);

/* ---- int64_t ----------------------------------------------------------- */

/* value / scale, written as its pair name or "%lld". Returns |buffer|. */
ZV_EXPORT char *zv_uac_xml_stringize_int64_t(int64_t value, char *buffer, const char *format_text);
ZV_EXPORT char *zv_uac_csv_stringize_int64_t(int64_t value, char *buffer, const char *format_text);
/* 0 for "ZV_NULL", a pair name or a number whose scaled value fits; else the validation code and
 * message. */
ZV_EXPORT int zv_uac_xml_check_int64_t(const char *text, const char *format_text,
                                       const char **message);
ZV_EXPORT int zv_uac_convert_string_value_to_int64_t(const char *text, const char *name,
                                                     const char *format_text, int64_t *value,
                                                     zv_uac_warning_t **warnings);
ZV_EXPORT int zv_uac_convert_xml_node_to_int64_t(xmlNodePtr node, const char *format_text,
                                                 int64_t *value, zv_uac_warning_t **warnings,
                                                 zv_binary_tree_t *vars);

/* ---- u_int64_t (parsed as a signed 64-bit number, stored unsigned) ------ */

ZV_EXPORT char *zv_uac_xml_stringize_u_int64_t(uint64_t value, char *buffer,
                                               const char *format_text);
ZV_EXPORT char *zv_uac_csv_stringize_u_int64_t(uint64_t value, char *buffer,
                                               const char *format_text);
ZV_EXPORT int zv_uac_xml_check_u_int64_t(const char *text, const char *format_text,
                                         const char **message);
ZV_EXPORT int zv_uac_convert_string_value_to_u_int64_t(const char *text, const char *name,
                                                       const char *format_text, uint64_t *value,
                                                       zv_uac_warning_t **warnings);
ZV_EXPORT int zv_uac_convert_xml_node_to_u_int64_t(xmlNodePtr node, const char *format_text,
                                                   uint64_t *value, zv_uac_warning_t **warnings,
                                                   zv_binary_tree_t *vars);

/* ---- int32_t ----------------------------------------------------------- */

ZV_EXPORT char *zv_uac_xml_stringize_int32_t(int32_t value, char *buffer, const char *format_text);
ZV_EXPORT char *zv_uac_csv_stringize_int32_t(int32_t value, char *buffer, const char *format_text);
ZV_EXPORT int zv_uac_xml_check_int32_t(const char *text, const char *format_text,
                                       const char **message);
ZV_EXPORT int zv_uac_convert_string_value_to_int32_t(const char *text, const char *name,
                                                     const char *format_text, int32_t *value,
                                                     zv_uac_warning_t **warnings);
ZV_EXPORT int zv_uac_convert_xml_node_to_int32_t(xmlNodePtr node, const char *format_text,
                                                 int32_t *value, zv_uac_warning_t **warnings,
                                                 zv_binary_tree_t *vars);

/* ---- u_int32_t (negative numbers are out of range) --------------------- */

ZV_EXPORT char *zv_uac_xml_stringize_u_int32_t(uint32_t value, char *buffer,
                                               const char *format_text);
ZV_EXPORT char *zv_uac_csv_stringize_u_int32_t(uint32_t value, char *buffer,
                                               const char *format_text);
ZV_EXPORT int zv_uac_xml_check_u_int32_t(const char *text, const char *format_text,
                                         const char **message);
ZV_EXPORT int zv_uac_convert_string_value_to_u_int32_t(const char *text, const char *name,
                                                       const char *format_text, uint32_t *value,
                                                       zv_uac_warning_t **warnings);
ZV_EXPORT int zv_uac_convert_xml_node_to_u_int32_t(xmlNodePtr node, const char *format_text,
                                                   uint32_t *value, zv_uac_warning_t **warnings,
                                                   zv_binary_tree_t *vars);

/* ---- octal_32: uint32_t whose digits are read and written in octal ---- */

/*
 * The pair name of |value| in the whole format text, else "%03llo" (0644
 * gives "644"). No scale division.
 */
ZV_EXPORT char *zv_uac_xml_stringize_octal_32(uint32_t value, char *buffer,
                                              const char *format_text);
ZV_EXPORT char *zv_uac_csv_stringize_octal_32(uint32_t value, char *buffer,
                                              const char *format_text);
/* 0 for "ZV_NULL", a pair name or octal digits; "Empty string" (EINVAL) for an empty text. */
ZV_EXPORT int zv_uac_xml_check_octal_32(const char *text, const char *format_text,
                                        const char **message);
/* The digits read as octal, times the scale; an empty text gives 0. */
ZV_EXPORT int zv_uac_convert_string_value_to_octal_32(const char *text, const char *name,
                                                      const char *format_text, uint32_t *value,
                                                      zv_uac_warning_t **warnings);
ZV_EXPORT int zv_uac_convert_xml_node_to_octal_32(xmlNodePtr node, const char *format_text,
                                                  uint32_t *value, zv_uac_warning_t **warnings,
                                                  zv_binary_tree_t *vars);

/* ---- double (the value comes last in the stringizers) ------------------ */

/* value / scale, written as its pair name or "%g". Returns |buffer|. */
ZV_EXPORT char *zv_uac_xml_stringize_double(char *buffer, const char *format_text, double value);
ZV_EXPORT char *zv_uac_csv_stringize_double(char *buffer, const char *format_text, double value);
/*
 * Plain decimal only: digits and at most one '.', then only white space.
 * EINVAL with "Empty value", "Mutiple decimal points", "Invalid char",
 * "Invalid characters after the number" or "Just a period with no numeric
 * digits". "ZV_NULL" passes.
 */
ZV_EXPORT int zv_uac_xml_check_double(const char *text, const char *format_text,
                                      const char **message);
/*
 * Reads a floating-point number (sign and exponent allowed, ';' or white
 * space may follow) times the scale. A text that is not a finite number, or
 * whose scaled value is not finite, keeps the value and warns.
 */
ZV_EXPORT int zv_uac_convert_string_value_to_double(const char *text, const char *name,
                                                    const char *format_text, double *value,
                                                    zv_uac_warning_t **warnings);
ZV_EXPORT int zv_uac_convert_xml_node_to_double(xmlNodePtr node, const char *format_text,
                                                double *value, zv_uac_warning_t **warnings,
                                                zv_binary_tree_t *vars);

ZV_END_DECLS

#endif /* ZV_UAC_TYPE_IMPL_NUMERIC_H */
