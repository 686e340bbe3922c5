/*
 * zv_logtext.h - a text for a record's field, whole: the C++ face of the
 * logger's field escapers (zv_log_bare, zv_log_quoted, zv_log_escaped) for
 * the library's own code. Not installed.
 *
 * A peer's text (a path, a login name, a version) in a "key=value" record
 * goes through one of these, so that a blank, quote or line break in it
 * never makes a field or a record of its own.
 */
#ifndef ZV_LOGTEXT_H
#define ZV_LOGTEXT_H

#include <string.h>

#include <string>

#include "zv_log.h"

namespace zv {

namespace logtext_detail {

// No escape is longer than four times the bytes it stands for ("\xHH" for one byte, and so on).
inline std::string whole(const char *text, const char *(*escape)(const char *, char *, size_t)) {
    const char *t = text != nullptr ? text : "";
    std::string out(4 * strlen(t) + 1, '\0');
    out.resize(strlen(escape(t, out.data(), out.size())));
    return out;
}

} // namespace logtext_detail

/* |text| (NULL: "") as a value standing alone after "key=" (zv_log_bare). */
inline std::string log_bare(const char *text) {
    return logtext_detail::whole(text, zv_log_bare);
}

/* |text| (NULL: "") as a value between double quotes (zv_log_quoted). */
inline std::string log_quoted(const char *text) {
    return logtext_detail::whole(text, zv_log_quoted);
}

/* |text| (NULL: "") on a line of another file (zv_log_escaped). */
inline std::string log_escaped(const char *text) {
    return logtext_detail::whole(text, zv_log_escaped);
}

} // namespace zv

#endif /* ZV_LOGTEXT_H */
