/*
 * uac_password.h - password strength and the file pass phrase of a user.
 *
 * uac_analyze_password counts the character classes of a password;
 * uac_check_password_strength compares the counts with minimums and writes
 * one English sentence naming every shortfall; zv_uac_user_file_pass hands
 * out a user's encryption-at-rest pass phrase into a caller's buffer.
 *
 * All three work only on their arguments (and the user set, which they only
 * read) and take no lock.
 */
#ifndef UAC_PASSWORD_H
#define UAC_PASSWORD_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

struct zv_uac_user_option_set;

/* Size of the pass-phrase and error-text buffers of zv_uac_user_file_pass (bytes). */
#define ZV_UAC_FILE_PASS_SIZE 256

/* Character-class counts of a password. */
typedef struct uac_password_analysis {
    uint64_t length;     /* bytes of the password (strlen) */
    uint64_t non_alnum;  /* bytes that are neither letters nor digits */
    uint64_t upper_case; /* upper-case letters */
    uint64_t lower_case; /* lower-case letters */
    uint64_t digits;     /* decimal digits */
} uac_password_analysis_t;

/* Minimum counts, same order as uac_password_analysis_t. */
typedef struct uac_password_limits {
    uint64_t length;     /* minimum length (bytes) */
    uint64_t non_alnum;  /* minimum non-alphanumeric bytes */
    uint64_t upper_case; /* minimum upper-case letters */
    uint64_t lower_case; /* minimum lower-case letters */
    uint64_t digits;     /* minimum decimal digits */
} uac_password_limits_t;

/* Shortfall texts of the strength message. */
extern const char kFCCPS_too_short[]; /* "is too short" */
extern const char kFCCPS_non_alnum[]; /* "doesn't have enough non-alphanumeric characters" */
extern const char kFCCPS_lower[];     /* "doesn't have enough lower case characters" */
extern const char kFCCPS_upper[];     /* "doesn't have enough upper case characters" */
extern const char kFCCPS_numeric[];   /* "doesn't have enough numeric characters" */

/* The limits used when the caller gives none: {6, 1, 1, 1, 1}. */
extern const uac_password_limits_t uac_password_default_limits;

/*
 * Counts the classes of |password| into |analysis|. Bytes below 0x80 are
 * classified as usual; a byte of 0x80 or above takes the letter classes the
 * process's locale gives that code point (none in the default locale) and
 * never counts as a digit. Every byte that is not a letter or digit counts
 * as non-alphanumeric.
 * Returns 0; EINVAL when either argument is NULL (|analysis| untouched).
 */
ZV_EXPORT int uac_analyze_password(const char *password, uac_password_analysis_t *analysis);

/*
 * Checks |password| against |limits| (NULL: uac_password_default_limits).
 * When a minimum is not met and |message| is not NULL, writes into it
 * (|size| bytes, cut and terminated when too small) "Password " followed by
 * every shortfall text in the order too short, non-alphanumeric, lower
 * case, upper case, numeric, joined by ", " with " and " before the last,
 * and ended by ".".
 * Returns 0 when every minimum is met; EINVAL when one is not, and for a
 * NULL |password| (no message then).
 */
ZV_EXPORT int uac_check_password_strength(const char *password, const uac_password_limits_t *limits,
                                          char *message, size_t size);

/*
 * Hands out the encryption-at-rest pass phrase of the user set |set| for the
 * file |file_name|. |flags| is not read (callers pass 1). On success
 * |*pass_out| points at |pass_buf| (ZV_UAC_FILE_PASS_SIZE bytes) holding a
 * copy of the pass phrase. |error_buf| (ZV_UAC_FILE_PASS_SIZE bytes, may be
 * NULL) receives the reason of a failure. The pass phrase is never logged.
 * An empty pass phrase counts as no pass phrase.
 * Returns:
 *   0        the pass phrase was copied;
 *   ENOENT   no pass phrase applies (none set and not required, or a NULL
 *            |file_name|): |*pass_out| is set to NULL;
 *   EINVAL   a pass phrase is required and none is set ("Empty password"),
 *            or |set|, |pass_out| or |pass_buf| is NULL; |*pass_out| is
 *            untouched;
 *   EBUFFER  the pass phrase has 256 bytes or more ("Password is too long");
 *            |pass_buf| holds it cut at a whole UTF-8 character. Callers
 *            must treat this as an error and not use the cut text.
 */
ZV_EXPORT int zv_uac_user_file_pass(const struct zv_uac_user_option_set *set, int flags,
                                    const char *file_name, const char **pass_out, char *pass_buf,
                                    char *error_buf);

ZV_END_DECLS

#endif /* UAC_PASSWORD_H */
