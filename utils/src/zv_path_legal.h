/*
 * zv_path_legal.h - is a text acceptable as a file name, a full path, a
 * rooted full path, a canonical path or a URI, and is a path legal on
 * Windows file systems; and the conversion of a path into a Windows-legal
 * one.
 *
 * Every test takes the text and |answer|, sets |*answer| to 0 first and
 * returns 0 when the question could be asked (|*answer| is then 1 for legal,
 * 0 for illegal) or EINVAL when it could not: a NULL |answer|, a NULL or
 * empty text, or a text holding a line feed or a carriage return (unless
 * stated otherwise below). No shared state.
 */
#ifndef ZV_PATH_LEGAL_H
#define ZV_PATH_LEGAL_H

#include <stddef.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Legal when |path| is a URI (zv_uri_valid_uri), a UNC path, has a drive
 * letter (after leading white space) or begins with "/". */
ZV_EXPORT int vrel_utils_path_is_full_path(const char *path, int *answer);

/* Legal when |path| begins with "/" and its second character is not "/".
 * |unused| is ignored. */
ZV_EXPORT int vrel_utils_path_is_rooted_full_path(const char *path, int *answer, int unused);

/* Legal when |path| equals its canonical form (zv_path_canonical_path). Here
 * EINVAL comes only from a NULL argument or a failing canonicalisation (a
 * line feed, for instance): a carriage return is not refused and the empty
 * text is canonical. */
ZV_EXPORT int vrel_utils_path_is_canonical_path(const char *path, int *answer);

/* Legal when |name| holds no backslash or "/" and is neither "." nor "..". */
ZV_EXPORT int vrel_utils_path_is_legal_filename(const char *name, int *answer);

/* Legal when |path| is canonical and a full path (as above). */
ZV_EXPORT int vrel_utils_path_is_legal_full_path(const char *path, int *answer);

/* Legal when |path| is canonical and a rooted full path. */
ZV_EXPORT int vrel_utils_path_is_legal_rooted_full_path(const char *path, int *answer);

/* Legal when |text| is a URI; a text holding a backslash gives EINVAL. */
ZV_EXPORT int vrel_utils_path_is_legal_uri(const char *text, int *answer);

/*
 * Legal when |path| is legal on Windows: after an allowed long-path prefix
 * '//?/', leading "./" and "../" and a drive letter with its ":", no control
 * character, '"', backslash, "*", ":", "<", ">", "?" or "|"; no segment
 * ending in a space or a dot; no segment of spaces only; no trailing space
 * or dot. The whole path "." or ".." is legal.
 */
ZV_EXPORT int vrel_utils_path_is_legal_windows(const char *path, int *answer);

/* Always legal: sets |*answer| to 1 and returns 0 without looking at |path|
 * (EINVAL only for a NULL |answer|). */
ZV_EXPORT int vrel_utils_path_is_legal_for_local_FS(const char *path, int *answer);

/*
 * Copies |path| into |out| (|size| bytes) and replaces by |replacement| what
 * Windows does not allow: illegal characters, a space or dot that ends a
 * segment or the path, and segments of spaces only. Prefixes '//?/' and
 * leading "../", a drive letter and its ":", and the whole paths "." and
 * ".." are left as they are. The result has the length of |path|. A
 * |replacement| of 0 only copies. Returns 0 (a NULL or empty |path| gives an
 * empty |out|); EINVAL for a NULL |out|, a path holding a line feed or
 * carriage return, a copy that does not fit, or an illegal |replacement| ('"',
 * backslash, "*", "/", ":", "<", ">", "?", "|", or below "!" as a signed
 * character: space, control characters and bytes from 0x80).
 */
ZV_EXPORT int vrel_utils_path_to_legal_windows(const char *path, char *out, size_t size,
                                               char replacement);

ZV_END_DECLS

#endif /* ZV_PATH_LEGAL_H */
