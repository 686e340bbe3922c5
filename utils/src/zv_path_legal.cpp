/*
 * zv_path_legal.cpp - path legality tests and the Windows-legal conversion.
 */
#include "zv_path_legal.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>

#include "zv_path.h"
#include "zv_str.h"
#include "zv_uri.h"

namespace {

/* The common start of every test: clears the answer and refuses what cannot
 * be asked. */
int precheck(const char *text, int *answer) {
    // The answer pointer is tested on its own first, because the text tests below report failure
    // with the answer already set to 0.
    if (answer == nullptr)
        return EINVAL;
    *answer = 0;
    if (text == nullptr || text[0] == 0 || strpbrk(text, "\r\n") != nullptr)
        return EINVAL;
    return 0;
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool windows_illegal(unsigned char c) {
    // A NUL is caught by the range test; strchr would otherwise match its own terminator. Taking
    // an unsigned char keeps bytes from 0x80 out of the control range.
    return c < 0x20 || strchr("\"\\*:<>?|", c) != nullptr;
}

bool space_or_dot(char c) {
    return c == ' ' || c == '.';
}

/* Start of the part of |path| that the Windows rules scan: after '//?/' and
 * leading "../" (and "./" when |skip_dot| is set). */
const char *skip_allowed_prefixes(const char *path, bool skip_dot) {
    const char *p = path;
    if (strncmp(p, "//?/", 4) == 0)
        p += 4;
    // Prefixes are taken repeatedly and in any mix: "//?/../../a" ends at "a". The long-path
    // prefix is tried once, ahead of the loop.
    for (;;) {
        if (strncmp(p, "../", 3) == 0)
            p += 3;
        else if (skip_dot && strncmp(p, "./", 2) == 0)
            p += 2;
        else
            return p;
    }
}

/* True when the segment starting at |p| (up to "/" or the end) is non-empty
 * and made of spaces only. */
bool spaces_only(const char *p) {
    if (*p != ' ')
        return false;
    // "  /b" and "  " pass, while "  a" stops at the letter and fails.
    while (*p == ' ')
        p++;
    return *p == 0 || *p == '/';
}

} // namespace

int vrel_utils_path_is_full_path(const char *path, int *answer) {
    int rc = precheck(path, answer);
    if (rc != 0)
        return rc;
    *answer = zv_uri_valid_uri(path) || zv_path_is_unc_path(path) ||
              zv_path_has_windows_drive_letter(path) || path[0] == '/';
    return 0;
}

int vrel_utils_path_is_rooted_full_path(const char *path, int *answer, int unused) {
    (void)unused;
    int rc = precheck(path, answer);
    if (rc != 0)
        return rc;
    *answer = path[0] == '/' && path[1] != '/';
    return 0;
}

int vrel_utils_path_is_canonical_path(const char *path, int *answer) {
    if (answer == nullptr)
        return EINVAL;
    *answer = 0;
    if (path == nullptr)
        return EINVAL;
    char canon[ZV_PATH_MAX];
    if (zv_path_canonical_path(path, canon, sizeof(canon)) != 0)
        return EINVAL;
    *answer = strcmp(canon, path) == 0;
    return 0;
}

int vrel_utils_path_is_legal_filename(const char *name, int *answer) {
    int rc = precheck(name, answer);
    if (rc != 0)
        return rc;
    *answer = strpbrk(name, "/\\") == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
    return 0;
}

namespace {

/* Sets |answer| to whether |path| passes |check| and is canonical. The
 * first check's error otherwise, |answer| untouched. */
template <class Check> int passes_and_canonical(const char *path, int *answer, Check check) {
    int passes = 0;
    int rc = check(path, &passes);
    if (rc != 0)
        return rc;
    int canonical = 0;
    // This runs even when |passes| is 0, so a path that cannot be canonicalised returns the error
    // instead of an illegal answer.
    rc = vrel_utils_path_is_canonical_path(path, &canonical);
    if (rc != 0)
        return rc;
    *answer = passes && canonical;
    return 0;
}

} // namespace

int vrel_utils_path_is_legal_full_path(const char *path, int *answer) {
    return passes_and_canonical(path, answer, vrel_utils_path_is_full_path);
}

int vrel_utils_path_is_legal_rooted_full_path(const char *path, int *answer) {
    // The lambda drops the third argument, giving the rooted test the two-argument shape that the
    // template calls.
    return passes_and_canonical(path, answer, [](const char *p, int *rooted) {
        return vrel_utils_path_is_rooted_full_path(p, rooted, 0);
    });
}

int vrel_utils_path_is_legal_uri(const char *text, int *answer) {
    int rc = precheck(text, answer);
    if (rc != 0)
        return rc;
    if (strchr(text, '\\') != nullptr)
        return EINVAL;
    *answer = zv_uri_valid_uri(text);
    return 0;
}

int vrel_utils_path_is_legal_windows(const char *path, int *answer) {
    int rc = precheck(path, answer);
    if (rc != 0)
        return rc;
    // The trailing-dot test at the end would reject both of these names, so they are answered
    // before the scan.
    if (strcmp(path, ".") == 0 || strcmp(path, "..") == 0) {
        *answer = 1;
        return 0;
    }
    const char *start = skip_allowed_prefixes(path, true);
    // The drive letter may follow white space, so the colon is searched for instead of assumed at
    // index 1. Scanning past it keeps this one colon from counting as illegal.
    if (zv_path_has_windows_drive_letter(start))
        start = strchr(start, ':') + 1;
    // Each early return leaves the 0 set by precheck. In "a./b" the slash finds the dot before it
    // and the path is illegal; an inner ".." segment fails the same way.
    for (const char *p = start; *p != 0; p++) {
        if (windows_illegal((unsigned char)*p))
            return 0;
        if (*p == '/') {
            // The comparison with |start| keeps a skipped prefix or drive out of the test: in
            // "C:/x" the first slash has no segment character before it.
            if (p > start && space_or_dot(p[-1]))
                return 0;
            if (spaces_only(p + 1))
                return 0;
        }
    }
    // The last segment has no slash after it, so its end is tested here. Nothing is left after
    // "../" or "C:", and such paths are legal.
    size_t len = strlen(start);
    if (len > 0 && space_or_dot(start[len - 1]))
        return 0;
    *answer = 1;
    return 0;
}

int vrel_utils_path_is_legal_for_local_FS(const char *path, int *answer) {
    (void)path;
    if (answer == nullptr)
        return EINVAL;
    *answer = 1;
    return 0;
}

int vrel_utils_path_to_legal_windows(const char *path, char *out, size_t size, char replacement) {
    if (out == nullptr || size == 0)
        return EINVAL;
    out[0] = 0;
    if (path == nullptr || path[0] == 0)
        return 0;
    if (strpbrk(path, "\r\n") != nullptr)
        return EINVAL;
    // A copy that does not fit is emptied, so the caller never receives a cut path.
    if (zv_str_ncpy(out, path, size) != 0) {
        out[0] = 0;
        return EINVAL;
    }
    // This comes before the check of |replacement|, which would refuse 0.
    if (replacement == 0)
        return 0;
    // The signed cast makes bytes from 0x80 negative, so they fall below "!". |out| already holds
    // the unconverted copy when this fails.
    if ((signed char)replacement < '!' || strchr("\"\\*/:<>?|", replacement) != nullptr)
        return EINVAL;
    if (strcmp(out, ".") == 0 || strcmp(out, "..") == 0)
        return 0;

    // The offset turns the const result back into a writable pointer. A leading "./" is not
    // skipped here, so "./a" with "_" becomes "_/a".
    char *start = out + (skip_allowed_prefixes(out, false) - out);
    // The letter must stand right at |start|: in " C:/x" the colon is replaced, giving " C_/x".
    if (is_alpha(start[0]) && start[1] == ':')
        start += 2;
    for (char *p = start; *p != 0; p++) {
        if (*p == '/') {
            // Just the final character of a segment changes, so "a../b" becomes "a._/b". One byte
            // replaces one byte, which keeps the length.
            if (p > start && space_or_dot(p[-1]))
                p[-1] = replacement;
            // The coming segment is filled before the scan reaches it: "a/  /b" becomes "a/__/b".
            if (spaces_only(p + 1))
                for (char *q = p + 1; *q == ' '; q++)
                    *q = replacement;
            continue;
        }
        if (windows_illegal((unsigned char)*p))
            *p = replacement;
    }
    size_t len = strlen(start);
    if (len > 0 && space_or_dot(start[len - 1]))
        start[len - 1] = replacement;
    return 0;
}
