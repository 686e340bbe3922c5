/*
 * zv_uac_type_impl_time.h - the value type time (durations such as
 * time-outs, retention periods and scan intervals).
 *
 * A time value is a struct timeval; seconds -1 with microseconds -1 means
 * "infinite". Texts come in two forms:
 *   unit form   groups of digits and a unit, case-insensitive: "us", "ms",
 *               "s", "m", "h", "d", "w" ("20M", "1H30M", "1h 30m 15s 250ms");
 *               each unit at most once
 *   clock form  a text ending in a digit: [days 'd' ' '] HH:MM:SS[.mmm] and
 *               shorter forms ("90", "02:00", "01:00:00", "2d 01:00:00",
 *               "00:00:01.500")
 * and the word "infinite". Values are written back in unit form ("1d 2h 3m
 * 4s", "1s 500ms", "0s") or as "infinite".
 *
 * Operations and conventions as in zv_uac_type_impl_support.h: the format text may
 * carry a lookup list after its first ';'; a text that does not parse
 * leaves the value unchanged and adds the warning
 *   "Error converting \"%s\" to %s.  %s"
 * (text, option name, the parser's message; EUACPARSE, severity 1).
 */
#ifndef ZV_UAC_TYPE_IMPL_TIME_H
#define ZV_UAC_TYPE_IMPL_TIME_H

#include <sys/time.h>

#include "zv_uac_type_impl_support.h"

ZV_BEGIN_DECLS

/*
 * Parses a duration |text| into |*value| (may be NULL: check only).
 * |*value| is written only on success; |*message| (may be NULL) receives a
 * constant reason on failure.
 * Returns 0; ENOENT for an empty text or one of white space only ("Empty
 * value"); EINVAL for a bad text, with messages such as "hours field wrong
 * size", "malformed day field", "more than one hours field", "overflow" or
 * "unrecognized scale type.  Should be us, ms, s, m, h, d or w (case
 * insensitive).".
 */
ZV_EXPORT int zv_str_atotime(const char *text, struct timeval *value, const char **message);

/*
 * Writes |seconds| and |microseconds| in unit form into |buffer|
 * (ZV_UAC_TYPE_BUFFER_SIZE bytes), parts separated by one blank: weeks "w",
 * days "d", hours "h", minutes "m", seconds "s" (also "0s" for zero),
 * milliseconds "ms", microseconds "us". The infinite marker (-1, -1) is
 * written "infinite". Returns |buffer|.
 */
ZV_EXPORT char *zv_uac_stringize_time(int64_t seconds, int64_t microseconds, char *buffer);

/* The unit form of the value; the CSV form quoted as one field (NULL when that fails). */
ZV_EXPORT char *zv_uac_xml_stringize_time(int64_t seconds, int32_t microseconds, char *buffer,
                                          const char *format_text);
ZV_EXPORT char *zv_uac_csv_stringize_time(int64_t seconds, int32_t microseconds, char *buffer,
                                          const char *format_text);

/* zv_str_atotime of |text| after lookup substitution, without output. */
ZV_EXPORT int zv_uac_xml_check_time(const char *text, const char *format_text,
                                    const char **message);

/* Converts |text| (NULL or "ZV_NULL" leave the value) into |*value|. Returns 0 or the parser's
 * code. */
ZV_EXPORT int zv_uac_convert_string_value_to_time(const char *text, const char *name,
                                                  const char *format_text, struct timeval *value,
                                                  zv_uac_warning_t **warnings);

/* Converts the trimmed text of |node| (128 bytes) named after the element. |vars| is unused. */
ZV_EXPORT int zv_uac_convert_xml_node_to_time(xmlNodePtr node, const char *format_text,
                                              struct timeval *value, zv_uac_warning_t **warnings,
                                              zv_binary_tree_t *vars);

ZV_END_DECLS

#endif /* ZV_UAC_TYPE_IMPL_TIME_H */
