/*
 * zv_uac_type_impl_bps.h - the value type bps (bit rates such as throughput
 * caps).
 *
 * A bps value is an int64_t count of bits per second; -1 means "infinite".
 * Texts are groups of a decimal number and a unit letter, case-insensitive:
 * 'B' (or no letter at the end) 1, 'K', 'M', 'G', 'T' the decimal or, with
 * "power2" in the format text, binary multipliers ("100K", "1T2G3M4K5B"); each unit
 * at most once; no fractions. Also the word "infinite". Values are written
 * back as "1G 500M", "1K 234B", "0B" or "infinite".
 *
 * Operations and conventions as in zv_uac_type_impl_support.h: the format text may
 * carry a lookup list after its first ';'; a text that does not parse
 * leaves the value unchanged and adds the warning
 *   "Error converting \"%s\" to %s.  %s"
 * (text, option name, the parser's message; EUACPARSE, severity 1).
 */
#ifndef ZV_UAC_TYPE_IMPL_BPS_H
#define ZV_UAC_TYPE_IMPL_BPS_H

#include "zv_uac_type_impl_support.h"

ZV_BEGIN_DECLS

/*
 * Parses a bit rate |text| into |*value| (may be NULL: check only), with
 * binary multipliers when |power2| is non-zero. |*value| is written only on
 * success; |*message| (may be NULL) receives a constant reason on failure.
 * Returns 0; ENOENT for an empty text ("Empty value"); EINVAL for a bad
 * text ("unrecognized scale type.  Should be T, G, M, K, or B (case
 * insensitive).", "more than one kilo field" and the like, "overflow" when
 * the rate leaves the signed 64-bit range).
 */
ZV_EXPORT int zv_str_to_bps(const char *text, int64_t *value, const char **message, int power2);

/* Writes |value| into |buffer| (ZV_UAC_TYPE_BUFFER_SIZE bytes); -1 as "infinite". Returns |buffer|.
 */
ZV_EXPORT char *zv_uac_stringize_bps(int64_t value, char *buffer, int power2);

/*
 * The text form with the format text's "power2" choice; the CSV form quoted
 * (NULL when that fails).
 */
ZV_EXPORT char *zv_uac_xml_stringize_bps(int64_t value, char *buffer, const char *format_text);
ZV_EXPORT char *zv_uac_csv_stringize_bps(int64_t value, char *buffer, const char *format_text);

/* zv_str_to_bps of |text| after lookup substitution, without output. */
ZV_EXPORT int zv_uac_xml_check_bps(const char *text, const char *format_text, const char **message);

/* Converts |text| (NULL or "ZV_NULL" leave the value) into |*value|. Returns 0 or the parser's
 * code. */
ZV_EXPORT int zv_uac_convert_string_value_to_bps(const char *text, const char *name,
                                                 const char *format_text, int64_t *value,
                                                 zv_uac_warning_t **warnings);

/* Converts the trimmed text of |node| (128 bytes) named after the element. |vars| is unused. */
ZV_EXPORT int zv_uac_convert_xml_node_to_bps(xmlNodePtr node, const char *format_text,
                                             int64_t *value, zv_uac_warning_t **warnings,
                                             zv_binary_tree_t *vars);

ZV_END_DECLS

#endif /* ZV_UAC_TYPE_IMPL_BPS_H */
