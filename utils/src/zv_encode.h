/*
 * zv_encode.h - byte-to-text encodings and Unicode routines: Base16, Base64
 * (standard, MIME-tolerant and URL-safe), UTF-8 <-> UTF-16 conversion, UTF-8
 * validity checks, repair and shortening, UUIDs and shell-style matching.
 *
 * Byte input is a pointer and a length; text output is a caller buffer and
 * its size in bytes. Base16 output is upper case and its input accepts both
 * cases; Base64 uses the RFC 4648 alphabet with "=" padding, Base64url the
 * RFC 4648 section 5 alphabet without padding. No encoder breaks lines.
 *
 * Well-formed UTF-8 is the Unicode Standard's definition (at most four
 * bytes, no overlong forms, no surrogates, nothing above U+10FFFF). Where a
 * function steps over characters without validating, a character's length
 * is read from its lead byte alone (below 0xC0: 1, 0xE0: 2, 0xF0: 3, 0xF8: 4,
 * 0xF8-0xFB: 5, 0xFC-0xFF: 6), never stepping past the terminator.
 *
 * The routine that cuts a split character off the end of a text lives with
 * the library's bounded strings that use it, inside the library.
 *
 * Every function is re-entrant and works only on its arguments.
 */
#ifndef ZV_ENCODE_H
#define ZV_ENCODE_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"
#include "zv_errors.h"

ZV_BEGIN_DECLS

/* ---- Base16 ------------------------------------------------------------ */

/*
 * Writes two upper-case hex digits per byte of |bytes| (|count| bytes) into
 * |buf| (|size| bytes), terminated.
 * Returns 0; EINVAL for a NULL |buf|, or NULL |bytes| with a non-zero
 * |count|; EBUFFER unless |size| >= 2 x |count| + 1 (nothing written).
 */
ZV_EXPORT int zv_str_buf_to_base16(const void *bytes, size_t count, char *buf, size_t size);

/*
 * Decodes |len| hex digits of |text| (SIZE_MAX: up to the terminator) into
 * |buf| (|size| bytes, not terminated). |out_len|, when not NULL, receives
 * |len| / 2 before any check.
 * Returns 0; EINVAL for a NULL |text| or |buf|, an odd length, or a
 * character that is no hex digit (logged at ERR; the bytes before it are
 * written); EBUFFER when |size| is below |len| / 2.
 */
ZV_EXPORT int zv_str_base16_to_buf(const char *text, size_t len, void *buf, size_t size,
                                   size_t *out_len);

/* Returns the value 0-15 of the hex digit |c| (either case), or -1. */
ZV_EXPORT int zv_base16_digit_value(char c);

/* ---- Base64 ------------------------------------------------------------ */

/*
 * Standard Base64 with padding of |bytes| (|count| bytes) into |buf| (|size|
 * bytes), terminated.
 * Returns 0; EBUFFER when 4 x ceil(|count| / 3) is not below |size|; for a
 * |count| of 0 an empty text, or EINVAL when |size| is 0; EINVAL for a NULL
 * |buf|, or NULL |bytes| with a non-zero |count|.
 */
ZV_EXPORT int zv_str_buf_to_base64(const void *bytes, size_t count, char *buf, size_t size);

/*
 * Strict decoding of |len| bytes of |text| into |buf| (|size| bytes, not
 * terminated). Tab, line feed, carriage return and blank are dropped; the
 * rest must be alphabet characters or "=" in groups of four. A group that
 * starts with "=" ends the data; "=" third gives 1 byte, fourth 2 bytes.
 * |out_len|, when not NULL, receives the bytes written on success.
 * Returns 0; EINVAL for a NULL |text| or |buf|, an illegal character
 * (logged at ERR), a length that is no multiple of four, or "=" as second
 * character of a group; EBUFFER unless |size| exceeds 3 x (groups); ENOMEM
 * when the scratch copy cannot be allocated (logged at ERR).
 */
ZV_EXPORT int zv_str_base64_to_buf(const char *text, size_t len, void *buf, size_t size,
                                   size_t *out_len);

/*
 * Tolerant (MIME) decoding: every byte that is not one of the 64 alphabet
 * characters ("=" included) is skipped, the input ends at |len| or a zero
 * byte, and a short final group is padded. |out_len| as above.
 * Returns 0; EINVAL for a NULL |text| or |buf| or a lone final character;
 * EBUFFER when the decoded data do not fit in |size| bytes.
 */
ZV_EXPORT int zv_str_mime_base64_to_buf(const char *text, size_t len, void *buf, size_t size,
                                        size_t *out_len);

/*
 * Base64url without padding of |bytes| (|count| bytes) into |buf| (|size|
 * bytes), terminated: a final byte gives 2 characters, two give 3.
 * Returns as zv_str_buf_to_base64, with the same (padded) size check.
 */
ZV_EXPORT int zv_str_buf_to_base64url(const void *bytes, size_t count, char *buf, size_t size);

/*
 * Decodes |len| characters of unpadded Base64url |text| into |buf| (|size|
 * bytes, not terminated); |out_len|, when not NULL, receives the bytes
 * written on success. A length of 0 gives 0 bytes.
 * Returns 0; EINVAL for a NULL |text| or |buf|, a length of one more than a
 * multiple of four, or a character outside the URL-safe alphabet ("="
 * included); EBUFFER unless |size| exceeds 3 x floor((|len| + 2) / 4).
 */
ZV_EXPORT int zv_str_base64url_to_buf(const char *text, size_t len, void *buf, size_t size,
                                      size_t *out_len);

/* 1 for one of the 64 standard alphabet characters and for '\0'; else 0. */
ZV_EXPORT int zv_str_base64_valid_char(char c);

/*
 * Reads the next character from |*cursor| (which stops at |end| or a zero
 * byte) into |*out| and advances the cursor. With |skip| set, bytes that are
 * not alphabet characters ("=" included) are passed over; without it the
 * byte is returned as it stands. At the end |*out| is "=".
 * Returns 1 when a character was read, 0 at the end (also for NULL).
 */
ZV_EXPORT int zv_str_base64_next_char(char *out, const char **cursor, const char *end, int skip);

/*
 * Reads the next four characters as zv_str_base64_next_char does into
 * |out|[0..3]; positions past the end are "=".
 * Returns the number of characters read (0 to 4).
 */
ZV_EXPORT int zv_str_base64_next_chars(char *out, const char **cursor, const char *end, int skip);

/*
 * Decodes one group |chars|[0..3] at |*out| (not past |out_end|) and
 * advances |*out|: nothing for a group starting with "=", 1 byte when the
 * third is "=", 2 when the fourth is, else 3.
 * Returns 0; EINVAL for "=" second, a character outside the alphabet, or a
 * NULL argument; EBUFFER when |out_end| is reached inside the group (the
 * bytes before it are written).
 */
ZV_EXPORT int zv_str_base64_chars_to_buf(const char *chars, unsigned char **out,
                                         const unsigned char *out_end);

/* ---- UTF-8 and UTF-16 --------------------------------------------------- */

/* Length in bytes of the terminated |text|; 0 for NULL. */
ZV_EXPORT size_t zv_utf8_len(const char *text);

/* Number of 16-bit units before the terminating zero unit; 0 for NULL. */
ZV_EXPORT size_t zv_utf16_len(const uint16_t *text);

/* Number of characters by lead-byte lengths, without validation; 0 for NULL. */
ZV_EXPORT size_t zv_utf8_charlength(const char *text);

/*
 * Address after the first |n| characters of |text| (|n| 0: |text| itself;
 * fewer characters: its terminator). NULL for a NULL or empty |text|.
 */
ZV_EXPORT const char *zv_utf8_jump_to_char(const char *text, size_t n);

/*
 * 1 when |text| up to its terminator is well-formed and at most |max| bytes
 * long (an empty text is valid), else 0; 0 for NULL.
 */
ZV_EXPORT int zv_utf8_is_valid(const char *text, size_t max);

/*
 * Length in bytes of the longest prefix of |text| made of whole well-formed
 * characters that passes neither the terminator nor |max| bytes; 0 for NULL.
 */
ZV_EXPORT size_t zv_utf8_well_formed_length(const char *text, size_t max);

/*
 * Checks the one character at the start of |bytes| (|len| bytes available).
 * Returns NULL when it is well-formed and lies within |len|; otherwise the
 * address where it goes wrong: the lead byte when the lead byte or the second
 * byte is bad or |len| ends after the lead byte (or |len| is 0), the last
 * good continuation byte when a later byte is bad or missing.
 */
ZV_EXPORT const char *zv_utf8c_find_invalid_byte(const char *bytes, size_t len);

/*
 * Copies the terminated |text| into |out| (|*size| bytes), writing the
 * replacement |repl| (|repl_len| bytes; U+FFFD when |repl| is NULL) once for
 * each ill-formed sequence. |*size| receives the output length (without the
 * terminator); the output is always terminated.
 * Returns 0; EILLUTFSTR when anything was replaced; EBUFFER when the output
 * is full (it holds the whole pieces written so far); EINVAL for a NULL
 * |out|, |text| or |size|, or a |*size| of 0.
 */
ZV_EXPORT int zv_utf8_replace_invalid_sequence(char *out, const char *text, size_t *size,
                                               const char *repl, size_t repl_len);

/*
 * Shortens a well-formed |text| to |n| characters with "..." (three of the
 * |n|): |mode| > 0 keeps the start, < 0 the end, 0 both ends around the dots.
 * A text of at most |n| characters is copied whole. The result goes into
 * |out|, which must hold strlen(|text|) + 4 bytes, or, when |out| is NULL,
 * into a heap copy that the caller frees with free().
 * Returns |out| or the copy; NULL for a NULL or empty |text|, |n| below 3, a
 * text that is not well-formed, or when the copy cannot be allocated.
 */
ZV_EXPORT char *zv_utf8_compress_string_with_ellipsis(const char *text, char *out, size_t n,
                                                      int mode);

/*
 * Convert the terminated |src| together with its terminator into |buf| of
 * |*size| bytes. A code point above U+FFFF takes a surrogate pair. UTF-8
 * input must be well-formed in either mode. In UTF-16 input an unpaired
 * surrogate is EINVAL when |lenient| is 0, else it is written as its own
 * three-byte value. |*size| is left unchanged on success.
 * Returns 0; EINVAL for a NULL |src| or |size|, a NULL |buf| with a non-zero
 * |*size|, or ill-formed input; ERANGE when |*size| is below the need, which
 * |*size| then receives (a NULL |buf| with |*size| 0 is a size query).
 */
ZV_EXPORT int zv_utf8_to_utf16(const char *src, int lenient, uint16_t *buf, size_t *size);
ZV_EXPORT int zv_utf16_to_utf8(const uint16_t *src, int lenient, char *buf, size_t *size);

/* ---- UUIDs and matching ------------------------------------------------- */

/* A 16-byte UUID value. */
typedef unsigned char zv_uuid_t[16];

/* Length of a UUID text without its terminator (8-4-4-4-12 hex digits). */
#define ZV_UUID_TEXT_LEN 36

/* Fills |uuid| with a new random UUID. Returns 0; EINVAL for NULL. */
ZV_EXPORT int zv_uuid_init(zv_uuid_t uuid);

/*
 * Writes the 36-character lower-case text of |uuid| and its terminator into
 * |buf| of at least 37 bytes. Returns 0; EINVAL for a NULL argument.
 */
ZV_EXPORT int zv_uuid_string(const zv_uuid_t uuid, char *buf);

/* Clears |uuid| to zeros. Returns 0; EINVAL for NULL. */
ZV_EXPORT int zv_uuid_destroy(zv_uuid_t uuid);

/*
 * Writes the text of a fresh random UUID at |*pos| of |buf| (|size| bytes;
 * offset 0 when |pos| is NULL), terminated, and advances |*pos| by 36.
 * Returns 0; EINVAL for a NULL |buf|; EBUFFER when fewer than 37 bytes remain
 * after the position (nothing written).
 */
ZV_EXPORT int zv_uuid_to(char *buf, size_t size, size_t *pos);

/*
 * Parses hex digit pairs of |text| into the 16 bytes of |out|, skipping every
 * '-', and stops after 16 bytes (the rest of the text is not looked at).
 * Returns 0; EINVAL for a NULL argument or a character that is neither a hex
 * digit nor '-'; ERANGE for a text that yields fewer than 16 bytes.
 */
ZV_EXPORT int zv_uuid_extract_raw(const char *text, unsigned char *out);

/*
 * Shell-style match of |text| against |pattern| (fnmatch without flags: '*',
 * '?', bracket classes and '\\' escapes; '*' also matches '/').
 * Returns 0 on a match, non-zero otherwise, 1 when either is NULL.
 */
ZV_EXPORT int zv_match(const char *text, const char *pattern);

ZV_END_DECLS

#endif /* ZV_ENCODE_H */
