/*
 * zv_str.h - bounded strings and number conversion.
 *
 * The bounded copy and append family is the program's one way of building
 * text in fixed buffers. A bounded buffer is a caller-owned byte array |buf|
 * of |size| bytes with an optional position |pos|: the offset at which text
 * is appended, i.e. the length of the text already there (a NULL |pos| means
 * offset 0 and nothing is reported back). After every accepted call the byte
 * at the position is 0 and the position is below |size|. A text that does not
 * fit is cut at the last whole UTF-8 character and reported as EBUFFER.
 *
 * The resizing variants take the address of a heap buffer (allocated with
 * malloc, the caller frees it with free) and the address of its size; a size
 * of 0 means a start size of 1024, a NULL buffer is allocated with the size,
 * and the buffer doubles until the text fits. They require |pos|.
 *
 * Every function is re-entrant, holds no state and takes no lock.
 */
#ifndef ZV_STR_H
#define ZV_STR_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"
#include "zv_errors.h"

ZV_BEGIN_DECLS

/* Start size of a resizable buffer given with size 0 (bytes). */
#define ZV_STR_RESIZE_START 1024

/* Most tokens zv_str_tokenize accepts in one text. */
#define ZV_STR_TOKENS_MAX 999

/* ---- Lengths, copies and small operations ---------------------------- */

/* Length of |text|, at most |max| (strnlen). |text| must not be NULL. */
ZV_EXPORT size_t zv_str_nlen(const char *text, size_t max);

/*
 * Heap copy of at most |max| bytes of |text|, always terminated. The caller
 * frees it with free(). Returns NULL when memory runs out, and for a NULL
 * |text| (logged at level ERR).
 */
ZV_EXPORT char *zv_str_ndup(const char *text, size_t max);

/*
 * Number of leading bytes of |data| (at most |len|) that occur in the
 * terminated set |accept|; a zero byte counts as a member of every set.
 * Returns 0 for a NULL |data| or |accept|.
 */
ZV_EXPORT size_t zv_str_nspn(const char *data, size_t len, const char *accept);

/* Number of occurrences of |c| in |text|; 0 for NULL. */
ZV_EXPORT size_t zv_str_cntchr(const char *text, char c);

/* Replaces every |from| in |text| by |to|, in place; a NULL |text| is ignored. */
ZV_EXPORT void zv_str_repchr(char *text, char from, char to);

/*
 * One step of the re-entrant tokenizer (strtok_r): |text| on the first call,
 * NULL afterwards; |state| is the caller's cursor. Returns the next token or
 * NULL at the end.
 */
ZV_EXPORT char *zv_str_tok(char *text, const char *delim, char **state);

/*
 * 0 when |text| ends with |suffix| (an empty suffix always matches), else 1;
 * also 1 when either is NULL.
 */
ZV_EXPORT int zv_str_tail_cmp(const char *text, const char *suffix);

/*
 * Case-sensitive wildcard compare of |text| against |pattern|: '?' matches
 * one character, '*' any run (a '*' left over at the end of the text matches
 * only when it is the single remaining pattern character: 'a*' matches 'a',
 * 'a**' does not), '\\' makes the next pattern character literal (a '\\' at
 * the very end matches nothing). 0 on a match, else 1 (also for NULL).
 */
ZV_EXPORT int zv_str_wildcard_strcmp(const char *pattern, const char *text);

/* 1 when |text| holds a '*' or '?' not escaped by '\\', else 0 (also NULL). */
ZV_EXPORT int zv_str_wildcards_present(const char *text);

/* ---- Number conversion ----------------------------------------------- */

/*
 * The standard atoi, atol, atoll and atof: leading white space skipped,
 * conversion stops at the first unfit character, 0 when there is none (or
 * for NULL). No error report; use zv_str_ahtoll_err for checked parsing.
 */
ZV_EXPORT int zv_str_atoi(const char *text);
ZV_EXPORT long zv_str_atol(const char *text);
ZV_EXPORT long long zv_str_atoll(const char *text);
ZV_EXPORT double zv_str_atof(const char *text);

/*
 * Print |value| into |buf| with "%d", "%u", "%lld", "%llu" or "%f" and return
 * |buf|. The buffer is not bounded: give at least ZV_STR_INT32_BUF bytes for
 * 32-bit values, ZV_STR_INT64_BUF for 64-bit values and ZV_STR_DOUBLE_BUF for
 * a double.
 */
#define ZV_STR_INT32_BUF 12
#define ZV_STR_INT64_BUF 21
#define ZV_STR_DOUBLE_BUF 318
ZV_EXPORT char *zv_str_itoa(int value, char *buf);
ZV_EXPORT char *zv_str_uitoa(unsigned int value, char *buf);
ZV_EXPORT char *zv_str_lltoa(long long value, char *buf);
ZV_EXPORT char *zv_str_ulltoa(unsigned long long value, char *buf);
ZV_EXPORT char *zv_str_ftoa(double value, char *buf);

/*
 * Parses a signed 64-bit integer from |text|: leading white space, an
 * optional '-' ('+' is not accepted), then a base prefix: "%" binary, "0x" or
 * "0X" hexadecimal, "0" followed by a decimal digit octal, anything else
 * decimal. Digits 0-9 and letters a-z/A-Z (10-35) below the base; the first
 * other character ends the number.
 * |out| receives the value on success only. |end|, when not NULL, receives
 * the address where parsing stopped, also on error.
 * Returns 0; EINVAL for a NULL |text| or |out| or when no digit was read
 * (empty text, a lone '-', "0x" alone, "08"); ERANGE when the value leaves
 * the signed 64-bit range.
 */
ZV_EXPORT int zv_str_ahtoll_err(const char *text, int64_t *out, const char **end);

/* As zv_str_ahtoll_err, narrowed to int32_t: ERANGE when it does not fit. */
ZV_EXPORT int zv_str_ahtoi_err(const char *text, int32_t *out, const char **end);

/* As zv_str_ahtoll_err, narrowed to uint32_t: ERANGE unless 0..4294967295. */
ZV_EXPORT int zv_str_ahtou_err(const char *text, uint32_t *out, const char **end);

/* Value parsed by zv_str_ahtoll_err, or 0 on any error. */
ZV_EXPORT int64_t zv_str_ahtoll(const char *text);

/* Value parsed by zv_str_ahtoll_err as int32_t, or 0 on error or overflow. */
ZV_EXPORT int32_t zv_str_ahtoi(const char *text);

/* ---- Tokenizer ------------------------------------------------------- */

/*
 * Splits |text| at blanks (0x20 only; tabs are token characters). A token
 * that starts with '"' or '\'' runs to the next same quote and excludes both
 * quotes; there is no escape character.
 * |*vec| receives an array of |*count| token pointers (no NULL after the
 * last) into one block holding all tokens; free it with zv_str_tokcleanup.
 * A text without tokens gives |*vec| NULL and |*count| 0.
 * Returns 0; EINVAL for a NULL argument; ETOKENIZER for a missing closing
 * quote or more than ZV_STR_TOKENS_MAX tokens; ENOMEM when memory runs out.
 * On failure |*vec| is NULL and |*count| 0.
 */
ZV_EXPORT int zv_str_tokenize(const char *text, char ***vec, int *count);

/* Frees a vector from zv_str_tokenize; NULL is ignored. */
ZV_EXPORT void zv_str_tokcleanup(char **vec);

/* ---- Bounded copy and append ----------------------------------------- */

/*
 * Appends at most |max| bytes of |text| to |buf| (|size| bytes) at |*pos|
 * (0 when |pos| is NULL) and advances |*pos|. |text| may overlap |buf|.
 * Returns 0; EBUFFER when the text was cut (the buffer holds what fits,
 * ending on a whole UTF-8 character, and |*pos| is advanced over it);
 * EINVAL for a NULL |buf| or |text| or a position not below |size|: then a
 * warning is logged, a non-NULL |buf| is emptied at its first byte and |*pos|
 * is left unchanged.
 */
ZV_EXPORT int zv_str_nto(char *buf, const char *text, size_t max, size_t size, size_t *pos);

/* As zv_str_nto with the whole |text|: the program-wide safe copy. */
ZV_EXPORT int zv_str_to(char *buf, const char *text, size_t size, size_t *pos);

/* Copies |text| into |buf| at offset 0 (not an append); as zv_str_to. */
ZV_EXPORT int zv_str_ncpy(char *buf, const char *text, size_t size);

/*
 * Appends |text| after the terminated text already in |buf| (|size| bytes).
 * Returns 0 (also for an empty |text|, which changes nothing); EINVAL for a
 * NULL |buf| or |text| (no log line); EBUFFER when |buf| holds no terminator
 * within |size| (nothing changes) or the text was cut as in zv_str_to.
 */
ZV_EXPORT int zv_str_ncat(char *buf, const char *text, size_t size);

/*
 * Appends |text| without its leading and trailing white space (isspace) at
 * |*pos|. A text of white space only appends nothing and returns 0.
 * Errors as zv_str_to (its EINVAL warning line differs).
 */
ZV_EXPORT int zv_trimmed_str_to(char *buf, const char *text, size_t size, size_t *pos);

/*
 * As zv_str_nto / zv_str_to on a resizable buffer |*buf| of |*size| bytes
 * (see the top of this file), doubling it until the text fits.
 * Returns 0; EINVAL for a NULL |buf|, |size| or |pos|, a NULL |text| or a
 * position not below the size; ENOMEM when the buffer cannot grow: the old
 * buffer then stays, holding the cut text, with its old size.
 */
ZV_EXPORT int zv_str_nto_resize(char **buf, const char *text, size_t max, size_t *size,
                                size_t *pos);
ZV_EXPORT int zv_str_to_resize(char **buf, const char *text, size_t *size, size_t *pos);

/*
 * Appends the text formatted from |fmt| at |*pos| of |buf| (|size| bytes).
 * Returns 0; EBUFFER when the text was cut (as zv_str_to); EINVAL for a NULL
 * |buf| or |fmt| or a position not below |size| (a non-NULL |buf| is emptied
 * at its first byte, no log line); the system error number when formatting
 * fails (the buffer is terminated at |*pos|).
 */
ZV_EXPORT int zv_str_printf_to(char *buf, size_t size, size_t *pos, const char *fmt, ...)
    ZV_PRINTF(4, 5);
ZV_EXPORT int zv_str_vprintf_to(char *buf, size_t size, size_t *pos, const char *fmt, va_list ap)
    ZV_PRINTF(4, 0);

/*
 * As zv_str_printf_to on a resizable buffer (see the top of this file),
 * doubling it until the text fits. Errors as zv_str_to_resize, plus the
 * formatting errors of zv_str_printf_to.
 */
ZV_EXPORT int zv_str_printf_to_resize(char **buf, size_t *size, size_t *pos, const char *fmt, ...)
    ZV_PRINTF(4, 5);
ZV_EXPORT int zv_str_vprintf_to_resize(char **buf, size_t *size, size_t *pos, const char *fmt,
                                       va_list ap) ZV_PRINTF(4, 0);

/*
 * Removes a cut UTF-8 character from the end of the text in |buf|. |len|,
 * when not NULL, gives the text length (else it is measured) and receives
 * the new one. A character counts as whole when the bytes from its lead byte
 * to the end are as many as the lead byte announces.
 * Returns 0; EINVAL for a NULL |buf|, or when the text ends in continuation
 * bytes without a lead byte before them (nothing changes).
 */
ZV_EXPORT int zv_utf8_trim_trailing_partial(char *buf, size_t *len);

ZV_END_DECLS

#endif /* ZV_STR_H */
