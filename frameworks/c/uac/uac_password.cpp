/*
 * Measures passwords against minimum character counts and hands out a user's stored pass phrase
 * for files. The strength check lets the analysis fill a set of counts, compares them with the
 * limits, collects the texts of the unmet ones and joins them into one sentence in the caller's
 * buffer. The pass phrase lookup is independent of both: it reads two fields of the user set and
 * copies the secret into a buffer the caller owns. No state is kept between calls.
 */
#include "uac_password.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>

#include "parse_config_options_user.h"
#include "zv_errors.h"
#include "zv_str.h"

extern "C" {

const char kFCCPS_too_short[] = "is too short";
const char kFCCPS_non_alnum[] = "doesn't have enough non-alphanumeric characters";
const char kFCCPS_lower[] = "doesn't have enough lower case characters";
const char kFCCPS_upper[] = "doesn't have enough upper case characters";
const char kFCCPS_numeric[] = "doesn't have enough numeric characters";

// "Abc1!x" just passes: 6 bytes, one symbol, one upper case letter, three lower case letters and
// one digit.
const uac_password_limits_t uac_password_default_limits = {6, 1, 1, 1, 1};

int uac_analyze_password(const char *password, uac_password_analysis_t *analysis) {
    if (!password || !analysis)
        return EINVAL;
    memset(analysis, 0, sizeof(*analysis));
    analysis->length = strlen(password);
    // The bytes are read as unsigned because the ctype functions are undefined for negative values
    // other than EOF, which a plain char of 0x80 or above could give.
    for (const unsigned char *p = (const unsigned char *)password; *p; p++) {
        int c = *p;
        /* A high byte is never a digit, whatever a locale might say about the code point. */
        bool digit = c < 0x80 && isdigit(c);
        if (!isalpha(c) && !digit)
            analysis->non_alnum++;
        if (isupper(c))
            analysis->upper_case++;
        else if (islower(c))
            analysis->lower_case++;
        else if (digit)
            analysis->digits++;
    }
    return 0;
}

int uac_check_password_strength(const char *password, const uac_password_limits_t *limits,
                                char *message, size_t size) {
    uac_password_analysis_t a;
    int rc = uac_analyze_password(password, &a);
    if (rc)
        return rc;
    if (!limits)
        limits = &uac_password_default_limits;

    // One place for each of the five minimums; a further limit needs a larger array.
    const char *shortfalls[5];
    size_t n = 0;
    if (a.length < limits->length)
        shortfalls[n++] = kFCCPS_too_short;
    if (a.non_alnum < limits->non_alnum)
        shortfalls[n++] = kFCCPS_non_alnum;
    /* Lower case is named before upper case, although the limits hold upper case first. */
    if (a.lower_case < limits->lower_case)
        shortfalls[n++] = kFCCPS_lower;
    if (a.upper_case < limits->upper_case)
        shortfalls[n++] = kFCCPS_upper;
    if (a.digits < limits->digits)
        shortfalls[n++] = kFCCPS_numeric;
    if (n == 0)
        return 0;
    if (!message || size == 0)
        return EINVAL;

    size_t pos = 0;
    message[0] = '\0';
    /* A cut stops the appends; the buffer stays terminated. */
    if (zv_str_to(message, "Password ", size, &pos) == 0) {
        for (size_t i = 0; i < n; i++) {
            // With three shortfalls the separators are an empty text, ", " and " and "; with two
            // only " and " is used.
            const char *sep = i == 0 ? "" : (i + 1 == n ? " and " : ", ");
            if (zv_str_to(message, sep, size, &pos) ||
                zv_str_to(message, shortfalls[i], size, &pos))
                return EINVAL;
        }
        zv_str_to(message, ".", size, &pos);
    }
    return EINVAL;
}

int zv_uac_user_file_pass(const struct zv_uac_user_option_set *set, int flags,
                          const char *file_name, const char **pass_out, char *pass_buf,
                          char *error_buf) {
    (void)flags;
    if (!set || !pass_out || !pass_buf)
        return EINVAL;
    const char *secret = set->transfer_encryption_content_protection_secret;
    /* An empty pass phrase would encrypt with no secret at all: it counts as none. */
    bool missing = !secret || !secret[0];
    // Tested before the file name, so a required but missing pass phrase is reported as an error
    // even for a NULL file name, and not as ENOENT.
    if (missing && set->transfer_encryption_content_protection_required) {
        if (error_buf)
            zv_str_ncpy(error_buf, "Empty password", ZV_UAC_FILE_PASS_SIZE);
        return EINVAL;
    }
    if (!file_name || missing) {
        *pass_out = nullptr;
        return ENOENT;
    }
    size_t pos = 0;
    pass_buf[0] = '\0';
    int rc = zv_str_to(pass_buf, secret, ZV_UAC_FILE_PASS_SIZE, &pos);
    *pass_out = pass_buf;
    // By now the caller's pointer already refers to the cut text, so only the return code tells a
    // cut from a full copy.
    if (rc == EBUFFER) {
        if (error_buf)
            zv_str_ncpy(error_buf, "Password is too long", ZV_UAC_FILE_PASS_SIZE);
        return EBUFFER;
    }
    return rc;
}

} // extern "C"
