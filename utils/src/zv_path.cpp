/*
 * zv_path.cpp - path strings: canonical form, joining, docroot checks.
 */
#include "zv_path.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "zv_encode.h"

#include "zv_errors.h"
#include "zv_file.h"
#include "zv_log.h"
#include "zv_uri.h"

namespace {

// Compares against the ASCII ranges directly, so unlike isalpha the answer does not change with
// the locale.
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_sep(char c) {
    return c == '/' || c == '\\';
}

// The cast matters: isspace is undefined for negative values, which a plain char can hold for
// bytes above 127. The scan stops at the terminator, so a blank text yields a pointer to "".
const char *skip_space(const char *p) {
    while (*p != 0 && isspace((unsigned char)*p))
        p++;
    return p;
}

/* A drive letter followed by "/" or a backslash, after leading white space. */
bool rooted_drive(const char *p) {
    // The && chain stops at the first mismatch, so a text as short as "C" is never read past its
    // terminator.
    p = skip_space(p);
    return is_alpha(p[0]) && p[1] == ':' && is_sep(p[2]);
}

bool begins_rooted(const char *p) {
    const char *q = skip_space(p);
    return is_sep(q[0]) || rooted_drive(q);
}

// Shared exit for results: it refuses rather than cuts, and |len| excludes the terminator, so 3
// characters need a |size| of 4. memmove allows |text| to lie inside |out|, which in-place calls
// depend on.
bool put(char *out, size_t size, const char *text, size_t len) {
    if (out == nullptr || len + 1 > size)
        return false;
    memmove(out, text, len);
    out[len] = 0;
    return true;
}

bool is_dotdot(std::string_view c) {
    return c == "..";
}

} // namespace

/* ---- Prefixes ------------------------------------------------------------- */

int zv_path_unc_parts(const char *path, char *prefix, const char **rest) {
    if (path == nullptr || prefix == nullptr || rest == nullptr)
        return -1;
    // strnlen bounds the scan, so an overlong text is refused before the unbounded strchr and
    // strlen below run on it.
    if (strnlen(path, ZV_PATH_MAX) >= ZV_PATH_MAX)
        return -1;
    const char *p = path;
    while (*p == '/')
        p++;
    const char *server = p;
    const char *server_end = strchr(server, '/');
    // Both a missing "/" after the server and an empty server name are malformed: '////a' skips to
    // "a", finds no further "/" and fails.
    if (server_end == nullptr || server_end == server)
        return -1;
    p = server_end;
    while (*p == '/')
        p++;
    const char *share = p;
    if (*share == 0)
        return -1;
    const char *share_end = strchr(share, '/');
    if (share_end == nullptr)
        share_end = share + strlen(share);
    size_t n = 0;
    prefix[n++] = '/';
    prefix[n++] = '/';
    memcpy(prefix + n, server, (size_t)(server_end - server));
    n += (size_t)(server_end - server);
    prefix[n++] = '/';
    memcpy(prefix + n, share, (size_t)(share_end - share));
    n += (size_t)(share_end - share);
    // The closing "/" is written even if the share ended the text, so prefix and rest can be
    // concatenated without a separator: '//srv/share/x' gives '//srv/share/' and "x".
    prefix[n++] = '/';
    prefix[n] = 0;
    *rest = *share_end == '/' ? share_end + 1 : share_end;
    return 0;
}

int zv_path_extract_prefix(const char *path, char *prefix, const char **rest) {
    if (path == nullptr || prefix == nullptr || rest == nullptr)
        return -1;
    if (strnlen(path, ZV_PATH_MAX) >= ZV_PATH_MAX)
        return -1;
    // UNC must be tested before the single "/" case, which would otherwise match it and leave the
    // second "/" in the rest.
    if (zv_path_is_unc_path(path))
        return zv_path_unc_parts(path, prefix, rest);
    // The letter and colon suffice here, with no "/" required: "c:" and 'c:x' both get the prefix
    // 'c:/', with "" and "x" as the rest.
    if (is_alpha(path[0]) && path[1] == ':') {
        prefix[0] = path[0];
        prefix[1] = ':';
        prefix[2] = '/';
        prefix[3] = 0;
        const char *p = path + 2;
        while (*p == '/')
            p++;
        *rest = p;
        return 0;
    }
    if (path[0] == '/') {
        prefix[0] = '/';
        prefix[1] = 0;
        *rest = path + 1;
        return 0;
    }
    prefix[0] = 0;
    *rest = path;
    return 0;
}

/* ---- Canonical form and joining --------------------------------------------- */

int zv_path_canonical_path(const char *path, char *out, size_t size) {
    // An empty path stays "" and does not become ".", which is produced only when a non-empty path
    // reduces to nothing.
    if (path == nullptr || path[0] == 0) {
        if (out != nullptr && size > 0)
            out[0] = 0;
        return 0;
    }
    // This precedes the URI branch, so a line feed is refused in URIs as well as in plain paths.
    if (strchr(path, '\n') != nullptr)
        return -1;
    // A URI is copied as text: its dot segments stay unresolved, and its length is bounded by
    // |size| rather than by ZV_PATH_MAX. Callers needing the resolved path of a URI must parse it,
    // as uri_form does.
    if (zv_path_is_vrel_uri(path) || zv_uri_valid_uri(path))
        return put(out, size, path, strlen(path)) ? 0 : -1;
    if (out == nullptr)
        return -1;

    // The input itself must fit |size|, not just the result: 'a/../b' with a |size| of 4 is
    // refused although "b" would fit. The same test stops a 4096-byte scan from overrunning
    // |work|.
    size_t limit = size < ZV_PATH_MAX ? size : ZV_PATH_MAX;
    size_t len = strnlen(path, ZV_PATH_MAX);
    if (len + 1 > limit)
        return -1;
    // Work happens on a copy, which is why |out| may be |path|. |rest| and the component table
    // refer to this buffer until the result is assembled.
    char work[ZV_PATH_MAX];
    memcpy(work, path, len + 1);
    // Backslashes are turned before the prefix is split off, because zv_path_extract_prefix
    // recognises only "/".
    for (size_t i = 0; i < len; i++)
        if (work[i] == '\\')
            work[i] = '/';

    // A UNC prefix can be one character longer than the path it came from, since '//srv/share'
    // gains a closing "/"; hence a buffer larger than |work|.
    char prefix[ZV_PATH_PREFIX_MAX];
    const char *rest = nullptr;
    if (zv_path_extract_prefix(work, prefix, &rest) != 0)
        return -1;
    bool rooted = prefix[0] != 0;

    /* Components kept so far, as places in |rest| (a path of ZV_PATH_MAX bytes
     * has at most ZV_PATH_MAX_COMPONENTS); a ".." is kept only at the start of
     * a relative path, where nothing before it can be removed. Four bytes a
     * component keep the table a fraction of the stack. */
    struct place {
        uint16_t off, len;
    };
    place comps[ZV_PATH_MAX_COMPONENTS + 1];
    auto text_of = [rest](const place &c) { return std::string_view(rest + c.off, c.len); };
    size_t n = 0;
    const char *p = rest;
    while (*p != 0) {
        while (*p == '/')
            p++;
        if (*p == 0)
            break;
        const char *end = strchr(p, '/');
        if (end == nullptr)
            end = p + strlen(p);
        // Offsets and lengths are below ZV_PATH_MAX (4096), so the narrowing to 16 bits loses
        // nothing. Raising that limit past 65535 would break this.
        const place c = {(uint16_t)(p - rest), (uint16_t)(end - p)};
        p = end;
        if (text_of(c) == ".")
            continue;
        if (is_dotdot(text_of(c))) {
            // A ".." removes the component before it unless that is itself a kept "..". With
            // nothing to remove, a rooted path drops it and a relative one keeps it: for 'a/../..'
            // the first ".." removes "a", the second finds the table empty and is stored, giving
            // "..".
            if (n > 0 && !is_dotdot(text_of(comps[n - 1])))
                n--;
            else if (!rooted)
                comps[n++] = c;
            continue;
        }
        comps[n++] = c;
    }

    // Prefix and components are built here at full length and measured afterwards. Twice
    // ZV_PATH_MAX holds the longest prefix together with the longest rest.
    char result[ZV_PATH_MAX * 2];
    size_t r = strlen(prefix);
    memcpy(result, prefix, r);
    for (size_t i = 0; i < n; i++) {
        // No separator goes before the first component, because a non-empty prefix already ends in
        // "/".
        if (i > 0)
            result[r++] = '/';
        memcpy(result + r, rest + comps[i].off, comps[i].len);
        r += comps[i].len;
    }
    if (r == 0)
        result[r++] = '.';
    // The size is tested again because the result can outgrow the input: "c:" passes the earlier
    // test with a |size| of 3, but 'c:/' needs 4.
    return put(out, size, result, r) ? 0 : -1;
}

int zv_path_append(const char *base, const char *name, char *out, size_t size) {
    if (base == nullptr || out == nullptr)
        return -1;
    if (name == nullptr)
        name = "";
    size_t blen = strlen(base);
    // The base is copied into |out| whole before anything is resolved, so it must fit even if ".."
    // in the name would shorten the result.
    if (size == 0 || size < blen + 1)
        return -1;
    if (blen == 0)
        return zv_path_canonical_path(name, out, size);
    // With base "." a rooted name does not take this shortcut; it goes through the join, so '/x'
    // becomes './x' and then "x".
    if (strcmp(base, ".") == 0 && !zv_uri_valid_uri(name) && !begins_rooted(name))
        return zv_path_canonical_path(name, out, size);
    // Below "/" a rooted name keeps its own root: 'C:/x' stays as it is and does not become
    // '/C:/x'.
    if (strcmp(base, "/") == 0 && (zv_uri_valid_uri(name) || begins_rooted(name)))
        return zv_path_canonical_path(name, out, size);

    /* |out| may overlap |name|: keep a copy of the name first. */
    char copy[ZV_PATH_MAX];
    size_t nlen = strnlen(name, ZV_PATH_MAX);
    if (nlen >= ZV_PATH_MAX)
        return -1;
    memcpy(copy, name, nlen + 1);
    // Leading slashes are dropped so that the name cannot bring a root of its own into the join.
    const char *n = copy;
    while (*n == '/')
        n++;
    nlen = strlen(n);

    // memmove, because |out| may be |base| itself. |blen| is at least 1 here, as the empty base
    // has returned, so looking at the character before |pos| is valid.
    memmove(out, base, blen + 1);
    size_t pos = blen;
    if (out[pos - 1] != '/') {
        if (pos + 2 > size)
            return -1;
        out[pos++] = '/';
        out[pos] = 0;
    }
    // The unresolved join has to fit too: '/data' with '../b' passes through '/data/../b', which
    // needs 11 bytes, before it shrinks to '/b'.
    if (pos + nlen + 1 > size)
        return -1;
    memcpy(out + pos, n, nlen + 1);
    // In-place use is possible because zv_path_canonical_path copies its input first. If the base
    // is a URI, the joined text passes through with any ".." still in it.
    return zv_path_canonical_path(out, out, size);
}

int zv_path_absolute(const char *path, const char *cwd, char *out, size_t size) {
    if (path == nullptr || out == nullptr)
        return EINVAL;
    // Only a leading "/" counts as absolute here. A drive path is joined like any other name:
    // 'C:/x' under '/home' gives '/home/C:/x'.
    if (path[0] == '/')
        return zv_path_canonical_path(path, out, size) == 0 ? 0 : ENAMETOOLONG;
    char here[ZV_PATH_MAX];
    if (cwd == nullptr) {
        if (getcwd(here, sizeof(here)) == nullptr)
            return errno != 0 ? errno : ENOENT;
        // |here| lives until the return, so |cwd| can point at it for the join.
        cwd = here;
    }
    return zv_path_append(cwd, path, out, size) == 0 ? 0 : ENAMETOOLONG;
}

int zv_path_parent_dir(const char *path, char *out, size_t size) {
    if (path == nullptr || path[0] == 0 || out == nullptr)
        return -1;
    // The parent is what "/.." behind the path comes to, taken from the canonical path itself:
    // joined first, a path within three bytes of ZV_PATH_MAX had no parent, and whoever asked
    // for it (a docroot check, a scan) took the path for one that cannot be held.
    char canon[ZV_PATH_MAX];
    if (strnlen(path, ZV_PATH_MAX) >= ZV_PATH_MAX ||
        zv_path_canonical_path(path, canon, sizeof(canon)) != 0)
        return -1;
    size_t len = strlen(canon);
    // A URI keeps its text in canonical form: its parent is the join, as the form makes it.
    if (zv_path_is_vrel_uri(canon) || zv_uri_valid_uri(canon)) {
        // Four bytes are the three characters of "/.." plus the terminator, which the memcpy below
        // brings along.
        if (len + 4 > size)
            return -1;
        memmove(out, canon, len);
        memcpy(out + len, "/..", 4);
        return (int)(len + 3);
    }
    char prefix[ZV_PATH_PREFIX_MAX];
    const char *rest = nullptr;
    if (zv_path_extract_prefix(canon, prefix, &rest) != 0)
        return -1;
    const size_t plen = strlen(prefix);
    // The search covers |rest| alone, so slashes belonging to the prefix are never taken for a
    // component boundary.
    const char *slash = strrchr(rest, '/');
    const char *last = slash != nullptr ? slash + 1 : rest;
    size_t keep = 0;
    // This test must come first: "." has no prefix and no slash, and would otherwise fall to the
    // last branch and be named as its own parent.
    if (strcmp(canon, ".") == 0) {
        return put(out, size, "..", 2) ? 2 : -1;
    } else if (is_dotdot(last)) {
        // Above a relative path's leading "..": one more.
        if (len + 4 > size)
            return -1;
        memmove(out, canon, len);
        memcpy(out + len, "/..", 4);
        return (int)(len + 3);
    } else if (slash != nullptr) {
        // Cuts before the last component: in '/a/b' the last slash is at offset 2, leaving '/a'.
        // With a single component under a root there is no slash in |rest|, and the prefix is kept
        // instead: '/a' leaves "/".
        keep = (size_t)(slash - canon);
    } else if (plen != 0) {
        keep = plen; // the root itself: "/" and "C:/" are their own parents
    } else {
        // A lone relative name such as "a" has the current directory as its parent.
        return put(out, size, ".", 1) ? 1 : -1;
    }
    return put(out, size, canon, keep) ? (int)keep : -1;
}

char *zv_path_build_canonical_path(char *out, size_t size, int *err, const char *fmt, ...) {
    int dummy = 0;
    // Pointing |err| at a local lets the exits below store a code without testing for NULL each
    // time.
    if (err == nullptr)
        err = &dummy;
    if (out == nullptr) {
        zv_err("zv_path_build_canonical_path: Null buffer");
        *err = EINVAL;
        return nullptr;
    }
    if (fmt == nullptr) {
        *err = EINVAL;
        return nullptr;
    }
    // Formatting goes to a separate buffer, so the arguments may point into |out|.
    char work[ZV_PATH_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(work, sizeof(work), fmt, ap);
    va_end(ap);
    if (n < 0) {
        *err = EINVAL;
        return nullptr;
    }
    // vsnprintf returns the length the full text would have had, so a cut text shows up here as a
    // value above 4095 and is refused.
    if (n > ZV_PATH_MAX - 1) {
        *err = ERANGE;
        return nullptr;
    }
    if (zv_path_canonical_path(work, out, size) != 0) {
        *err = EINVAL;
        return nullptr;
    }
    *err = 0;
    return out;
}

int zv_path_remove_trailing_slashes(const char *path, char *out, size_t size) {
    if (path == nullptr || out == nullptr)
        return -1;
    size_t len = strlen(path);
    // The unstripped copy must fit: 'a//' needs a |size| of 4, although "a" alone needs 2. |out|
    // may be |path|, since put moves the text.
    if (!put(out, size, path, len))
        return -1;
    while (len > 0 && out[len - 1] == '/')
        out[--len] = 0;
    return (int)len;
}

void zv_path_remove_redundant_slashes(char *path, size_t size) {
    if (path == nullptr || size == 0)
        return;
    size_t len = strnlen(path, size);
    /* A leading "//" (UNC) is kept as it is; runs after it collapse. */
    size_t start = len >= 2 && path[0] == '/' && path[1] == '/' ? 2 : 0;
    size_t w = start;
    for (size_t r = start; r < len; r++) {
        // A slash is skipped when the last one kept was also a slash. "w > start" stops the
        // comparison from reaching into the kept leading "//", so '////a' keeps its third slash,
        // drops the fourth and ends as '///a'.
        if (path[r] == '/' && w > start && path[w - 1] == '/')
            continue;
        path[w++] = path[r];
    }
    // If the text fills the whole buffer without a terminator and nothing was collapsed, there is
    // no room for one and none is written.
    if (w < size)
        path[w] = 0;
}

void zv_path_convert_path_to_forward_slashes(char *path, size_t size) {
    if (path == nullptr)
        return;
    for (size_t i = 0; i < size && path[i] != 0; i++)
        if (path[i] == '\\')
            path[i] = '/';
}

int zv_path_enforce_rootedness(char *path, size_t size) {
    if (path == nullptr || size == 0)
        return EINVAL;
    size_t len = strnlen(path, size);
    size_t start = 0;
    while (start < len && isspace((unsigned char)path[start]))
        start++;
    // The new text is built aside and copied back in one step at the end, which is what leaves
    // |path| untouched on an error.
    std::string work;
    try {
        // The reservation also keeps the insert below from allocating, which matters because that
        // insert stands outside the try block.
        work.reserve(len - start + 1); /* room for the "/" put in front below */
        work.assign(path + start, len - start);
    } catch (...) {
        return ENOMEM;
    }
    for (char &c : work)
        if (c == '\\')
            c = '/';
    if (work.size() >= 2 && is_alpha(work[0]) && work[1] == ':') {
        // A bare "C:" and a drive-relative 'C:x' are both refused; neither gets a "/" added.
        if (work.size() < 3 || work[2] != '/')
            return EINVAL;
    } else if (work.empty() || work[0] != '/') {
        // The added "/" and the terminator need two bytes beyond the current text: 'a/b' requires
        // a |size| of at least 5.
        if (work.size() + 1 >= size)
            return EPATHMAX;
        work.insert(work.begin(), '/');
    }
    // Reached with too long a text when the buffer held no terminator: the text then takes up all
    // |size| bytes, and stays too long unless leading white space was removed.
    if (work.size() + 1 > size)
        return EPATHMAX;
    memcpy(path, work.c_str(), work.size() + 1);
    return 0;
}

/* ---- Classification ------------------------------------------------------------ */

int zv_path_is_relative(const char *path) {
    if (path == nullptr)
        return 1;
    if (zv_uri_valid_uri(path))
        return 0;
    return begins_rooted(path) ? 0 : 1;
}

int zv_path_has_windows_drive_letter(const char *path) {
    if (path == nullptr)
        return 0;
    const char *p = skip_space(path);
    return is_alpha(p[0]) && p[1] == ':';
}

int zv_path_is_unc_path(const char *path) {
    // The characters are tested in order, so a short text ends the chain at its terminator. This
    // also makes path + 3 a valid start for the search below.
    if (path == nullptr || path[0] != '/' || path[1] != '/' || path[2] == 0 || path[3] == 0)
        return 0;
    return strchr(path + 3, '/') != nullptr;
}

int zv_path_is_vrel_uri(const char *path) {
    return path != nullptr && strncmp(path, "vrel://", 7) == 0;
}

int zv_path_contains_dotdot(const char *path) {
    if (path == nullptr)
        return 0;
    // The search advances by one character, not two, so overlapping matches are tried: in '...'
    // the first match fails at its end and the second at its start, giving 0. Just "/" delimits
    // components here, so convert backslashes beforehand if they should count.
    for (const char *p = strstr(path, ".."); p != nullptr; p = strstr(p + 1, "..")) {
        bool starts = p == path || p[-1] == '/';
        bool ends = p[2] == 0 || p[2] == '/';
        if (starts && ends)
            return 1;
    }
    return 0;
}

// Places the path under a made-up directory, canonicalises it and looks whether the result is
// still there. A leading "/" is absorbed by the probe's own slash, so '/x' is judged as "x".
int zv_path_leaves_home_dir(const char *path) {
    if (path == nullptr)
        return 0;
    size_t len = strnlen(path, ZV_PATH_MAX);
    if (len >= ZV_PATH_MAX)
        return 1;
    /* Two probes: a path that climbs out of "a" and back into a directory
     * named "a" still leaves "b". */
    const char *probes[] = {"/a/", "/b/"};
    for (const char *probe : probes) {
        // Three bytes more than ZV_PATH_MAX hold the probe and the longest path with its
        // terminator. The canonical step accepts 4095 characters, so a path above 4092 counts as
        // leaving.
        char work[ZV_PATH_MAX + 3];
        memcpy(work, probe, 3);
        memcpy(work + 3, path, len + 1);
        char canon[ZV_PATH_MAX];
        if (zv_path_canonical_path(work, canon, sizeof(canon)) != 0)
            return 1;
        // '../a/x' shows why two probes are needed: under '/a/' it comes to '/a/x' and passes,
        // under '/b/' it also comes to '/a/x', and that no longer starts with '/b'.
        if (!(canon[0] == '/' && canon[1] == probe[1] && (canon[2] == 0 || canon[2] == '/')))
            return 1;
    }
    return 0;
}

char *zv_path_next_dirsep(const char *path) {
    if (path == nullptr)
        return nullptr;
    const char *p = path;
    while (*p == '/')
        p++;
    // The result points into |path|, and the cast drops const. For '//srv/share' it is the slash
    // before "share".
    return (char *)strchr(p, '/');
}

int zv_path_exists(const char *path) {
    zv_stat_t st;
    return path != nullptr && zv_file_stat(path, &st, 0) == 0;
}

int zv_path_is_dir(const char *path) {
    zv_stat_t st;
    // |st| is read only after the stat has succeeded; && keeps that order.
    return path != nullptr && zv_file_stat(path, &st, 0) == 0 && zv_isdir(st.mode);
}

/* ---- zv_path_t ----------------------------------------------------------------- */

void zv_path_init(zv_path_t *p) {
    if (p == nullptr)
        return;
    p->prefix[0] = 0;
    p->count = 0;
    // Clearing the first entry is enough to end the table; later entries stay unset until
    // zv_path_change_directory reaches them.
    p->components[0].ptr = nullptr;
    p->components[0].len = 0;
}

int zv_path_change_directory(zv_path_t *p, const char *comp, size_t len) {
    if (p == nullptr)
        return -1;
    if (comp == nullptr || len == 0)
        return 0;
    std::string_view c(comp, len);
    if (c == "." || c == "./")
        return 0;
    if (c == ".." || c == "../") {
        // The last entry is overwritten by the end marker, so the rule that components[count].ptr
        // is NULL also holds after a removal.
        if (p->count > 0 && zv_path_can_go_up_a_directory(p)) {
            p->count--;
            p->components[p->count].ptr = nullptr;
            p->components[p->count].len = 0;
            return 0;
        }
        if (p->count == 0 && p->prefix[0] != 0)
            return 0;
        // Setting the length to 2 drops the slash of "../", so that later comparisons with ".."
        // recognise the stored component.
        len = 2; /* only ".." components so far (or none, unrooted): keep it */
    }
    // The table has one entry more than this limit, reserved for the end marker written below.
    if (p->count >= ZV_PATH_MAX_COMPONENTS)
        return -1;
    // The pointer is stored, not the text: the caller's string must stay alive and unchanged as
    // long as |p| is used.
    p->components[p->count].ptr = comp;
    p->components[p->count].len = len;
    p->count++;
    p->components[p->count].ptr = nullptr;
    p->components[p->count].len = 0;
    return 0;
}

// Components are applied on top of what |p| already holds, so calls can be chained: 'a/b' followed
// by '../c' leaves "a" and "c". If the table fills up, the components applied so far remain.
int zv_path_string_to_path(zv_path_t *p, const char *text) {
    if (p == nullptr || text == nullptr)
        return -1;
    const char *s = text;
    while (*s != 0) {
        while (*s == '/')
            s++;
        if (*s == 0)
            break;
        const char *end = strchr(s, '/');
        if (end == nullptr)
            end = s + strlen(s);
        if (zv_path_change_directory(p, s, (size_t)(end - s)) != 0)
            return -1;
        s = end;
    }
    return 0;
}

int zv_path_can_go_up_a_directory(const zv_path_t *p) {
    if (p == nullptr)
        return 0;
    // An empty path can absorb a ".." only if it is rooted, where going up from the root stays at
    // the root.
    if (p->count == 0)
        return p->prefix[0] != 0;
    const zv_path_component_t &last = p->components[p->count - 1];
    return !is_dotdot(std::string_view(last.ptr, last.len));
}

int zv_path_path_to_string(const zv_path_t *p, char *buf, size_t size) {
    if (p == nullptr || buf == nullptr || size == 0)
        return -1;
    size_t plen = strnlen(p->prefix, sizeof(p->prefix));
    // The prefix is filled in by callers, so one that has no terminator within its array is
    // refused.
    if (plen >= sizeof(p->prefix) || plen + 1 > size)
        return -1;
    memcpy(buf, p->prefix, plen);
    size_t pos = plen;
    for (int32_t i = 0; i < p->count; i++) {
        const zv_path_component_t &c = p->components[i];
        size_t need = c.len + (i > 0 ? 1 : 0);
        // |need| counts the joining "/" for components after the first; the extra 1 holds back a
        // byte for the terminator.
        if (pos + need + 1 > size)
            return -1;
        if (i > 0)
            buf[pos++] = '/';
        memcpy(buf + pos, c.ptr, c.len);
        pos += c.len;
    }
    if (pos == 0) {
        // The "." and its terminator take two bytes, while the tests above guarantee just one.
        if (size < 2)
            return -1;
        buf[pos++] = '.';
    }
    buf[pos] = 0;
    return 0;
}

/* ---- Docroot tests ---------------------------------------------------------------- */

namespace {

/* The comparable form of a docroot or path: the authority of a non-local URI
 * (empty for local paths) and a canonical path. */
struct RootForm {
    std::string authority;
    char path[ZV_PATH_MAX];
};

/* Percent-decodes |len| bytes of |text| onto |out|; false for an escaped NUL,
 * which would cut the path that the storage layer sees. */
bool decode_append(std::string &out, const char *text, size_t len) {
    for (size_t i = 0; i < len; i++) {
        char c = text[i];
        // Both digits must lie inside the segment, which need not end in a NUL; otherwise -1 marks
        // the "%" as an ordinary character. '%41' gives 4 * 16 + 1 = 65, "A", while '%zz' is kept
        // as written.
        int hi = i + 2 < len ? zv_base16_digit_value(text[i + 1]) : -1;
        int lo = i + 2 < len ? zv_base16_digit_value(text[i + 2]) : -1;
        if (c == '%' && hi >= 0 && lo >= 0) {
            c = (char)(hi * 16 + lo);
            // Skips the two digits; the loop's own step passes the "%". Decoded text is not looked
            // at again, so '%252e' becomes '%2e' and not ".".
            i += 2;
        }
        if (c == 0)
            return false;
        out += c;
    }
    return true;
}

// Splits a URI into an authority and a decoded local-style path. Decoding comes before
// zv_path_canonical_path, so an escaped '%2e%2e' is resolved as a real ".." and not compared as a
// name.
bool uri_form(const char *text, RootForm &form) {
    zv_uri_t uri;
    if (zv_uri_strinit(&uri, text) != 0)
        return false;
    // Just the scheme and host are normalised, which makes their case irrelevant; the path is
    // brought to its form below.
    bool ok = zv_uri_normalize(&uri, ZV_URI_MASK_SCHEME | ZV_URI_MASK_HOST) == 0;
    std::string path = "/";
    try {
        if (ok) {
            const char *sch = zv_uri_scheme(&uri);
            const char *hst = zv_uri_host(&uri);
            std::string scheme(sch != nullptr ? sch : "", zv_uri_scheme_len(&uri));
            std::string host(hst != nullptr ? hst : "", zv_uri_host_len(&uri));
            bool local = scheme == "file" && (host.empty() || host == "localhost") &&
                         !zv_uri_has_userinfo(&uri) && !zv_uri_has_portstr(&uri);
            if (!local) {
                char *auth = nullptr;
                ok = zv_uri_mask_dup(&auth, &uri,
                                     ZV_URI_MASK_SCHEME | ZV_URI_MASK_USERINFO | ZV_URI_MASK_HOST |
                                         ZV_URI_MASK_PORT) == 0;
                if (ok)
                    form.authority = auth;
                free(auth);
            }
        }
        for (const zv_uri_path_seg_t *s = zv_uri_path_seg_first(&uri); ok && s != nullptr;
             s = zv_uri_path_seg_next(s)) {
            path += '/';
            ok = decode_append(path, s->text.first, zv_uri_path_seg_len(s));
        }
    } catch (...) {
        ok = false;
    }
    zv_uri_fini(&uri);
    if (!ok)
        return false;
    /* A URI path never names a drive or UNC share: every separator,
     * including decoded backslashes, is one plain "/". */
    std::string flat;
    // |path| begins with "/" and each segment adds another, so '/d/x' arrives here as '//d/x',
    // which would be read as a UNC share. Collapsing the slashes prevents that; '/C:/x' likewise
    // keeps its "/" root.
    for (char c : path) {
        if (c == '\\')
            c = '/';
        if (c == '/' && !flat.empty() && flat.back() == '/')
            continue;
        flat += c;
    }
    if (flat.size() >= ZV_PATH_MAX)
        return false;
    // Also the point where a decoded line feed ('%0a') is refused.
    return zv_path_canonical_path(flat.c_str(), form.path, sizeof(form.path)) == 0;
}

// Gives URIs and plain paths one shape, so zv_docroot_check can compare any mix of them.
// Allocation failures in the strings may throw; the caller catches them.
bool root_form(const char *text, RootForm &form) {
    form.authority.clear();
    form.path[0] = 0;
    if (zv_path_is_vrel_uri(text) || zv_uri_valid_uri(text))
        return uri_form(text, form);
    return zv_path_canonical_path(text, form.path, sizeof(form.path)) == 0;
}

} // namespace

int zv_docroot_check(const char *docroot, const char *path) {
    // An empty docroot is decided before |path| is looked at, so even a NULL path is admitted.
    if (docroot == nullptr || docroot[0] == 0)
        return 0;
    if (path == nullptr || zv_path_is_relative(docroot))
        return EDOCROOT;
    RootForm root;
    RootForm target;
    try {
        if (!root_form(docroot, root) || !root_form(path, target))
            return EDOCROOT;
    } catch (...) {
        return EDOCROOT;
    }
    if (root.authority != target.authority)
        return EDOCROOT;
    size_t rlen = strlen(root.path);
    if (strncmp(root.path, target.path, rlen) != 0)
        return EDOCROOT;
    // The first |rlen| characters matched and contain no NUL, so the target is at least that long
    // and this index is valid.
    char next = target.path[rlen];
    // The prefix match must end on a component boundary. For root '/d', '/d/x' continues with "/"
    // and passes, while '/dx' continues with "x" and is refused. A root such as "/" or 'C:/' ends
    // in its own slash, so whatever follows starts a component.
    if (next == 0 || next == '/' || (rlen > 0 && root.path[rlen - 1] == '/'))
        return 0;
    return EDOCROOT;
}

int zv_docroot_dirpath_check(const char *docroot, const char *path) {
    int rc = zv_docroot_check(docroot, path);
    if (rc != 0)
        return rc;
    // |path| can be NULL here only with an empty docroot, since the check refuses it otherwise.
    char *copy = strdup(path != nullptr ? path : "");
    if (copy == nullptr)
        return errno != 0 ? errno : ENOMEM;
    free(copy);
    return 0;
}

int zv_canonicalized_path(const char *docroot, const char *name, char *out, size_t size) {
    // The join has already resolved "..", so an escape shows in the result: '/d' with '../e' gives
    // '/e', which the check refuses. |out| then still holds that path, so callers must go by the
    // return code.
    if (zv_path_append(docroot, name, out, size) != 0)
        return EDOCROOT;
    return zv_docroot_check(docroot, out) != 0 ? EDOCROOT : 0;
}

int zv_docroot_isvalid(const char *docroot, int skip) {
    if (skip)
        return 0;
    if (docroot == nullptr)
        return EINVAL;
    zv_stat_t st;
    int rc = zv_file_stat(docroot, &st, 0);
    if (rc != 0) {
        zv_log("Unable to stat docroot \"%s\" (err = %d)", docroot, rc);
        return rc;
    }
    if (!zv_isdir(st.mode)) {
        zv_log("Docroot \"%s\" is not a directory (mode = %llx)", docroot,
               (unsigned long long)st.mode);
        return ENOTDIR;
    }
    return 0;
}

namespace {

/* Logs one failure of zv_docroot_path_complete: the formatted text, then
 * |code| and its description. */
ZV_PRINTF(2, 3) void log_complete_failure(int code, const char *fmt, ...) {
    // Sized for a message quoting three full-length paths; vsnprintf cuts anything longer.
    char line[3 * ZV_PATH_MAX + 256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    char desc[256];
    zv_err("%s, errno:%d, err desc:%s", line, code,
           zv_platform_errstr_inline(code, desc, sizeof(desc)));
}

/* The decoded path of a docroot URI with a leading "/"; "" for an empty URI
 * path. EDOCROOT for a URI that does not parse or normalise or whose path
 * holds an escaped NUL; ENOMEM. */
int docroot_uri_root(const char *docroot, std::string &root) {
    zv_uri_t uri;
    int prc = zv_uri_strinit(&uri, docroot);
    if (prc != 0)
        return prc == ENOMEM ? ENOMEM : EDOCROOT;
    // The path is normalised along with scheme and host before its segments are decoded, so dot
    // segments written plainly are handled on the still escaped text.
    int rc = zv_uri_normalize(&uri, ZV_URI_MASK_SCHEME | ZV_URI_MASK_HOST | ZV_URI_MASK_PATH) == 0
                 ? 0
                 : EDOCROOT;
    try {
        std::string decoded;
        for (const zv_uri_path_seg_t *s = zv_uri_path_seg_first(&uri); rc == 0 && s != nullptr;
             s = zv_uri_path_seg_next(s)) {
            decoded += '/';
            if (!decode_append(decoded, s->text.first, zv_uri_path_seg_len(s)))
                rc = EDOCROOT;
        }
        /* Only empty segments ("s3://b/") make no root either. */
        if (rc == 0)
            root = decoded.find_first_not_of('/') == std::string::npos ? "" : decoded;
    } catch (...) {
        rc = ENOMEM;
    }
    zv_uri_fini(&uri);
    return rc;
}

} // namespace

int zv_docroot_path_complete(const char *docroot, const char *path, char *out, size_t size) {
    if (out == nullptr || size == 0) {
        log_complete_failure(EINVAL, "\"out\" argument must be non-NULL to accept result.");
        return EINVAL;
    }
    std::string uri_root;
    // |root| may later point into |uri_root|, which is therefore declared in the outer scope and
    // must not be changed after that.
    const char *root = docroot;
    if (docroot != nullptr && zv_uri_valid_uri(docroot)) {
        int rc = docroot_uri_root(docroot, uri_root);
        if (rc == ENOMEM) {
            log_complete_failure(rc, "Error extracting docroot path \"%s\"", docroot);
            return rc;
        }
        if (rc != 0) {
            log_complete_failure(rc, "Error parsing docroot \"%s\"", docroot);
            return rc;
        }
        root = uri_root.c_str();
    }
    char joined[ZV_PATH_MAX];
    // Joining into a local buffer keeps |out| untouched until the checks have passed. A NULL root
    // is rejected by zv_path_append, and an empty one yields the canonical |path| alone.
    if (zv_path_append(root, path, joined, sizeof(joined)) != 0) {
        log_complete_failure(EBADPATHNAME, "Error appending paths \"%s\" + \"%s\"",
                             root != nullptr ? root : "NULL", path != nullptr ? path : "NULL");
        return EBADPATHNAME;
    }
    zv_path_remove_redundant_slashes(joined, sizeof(joined));
    if (zv_docroot_check(root, joined) != 0) {
        log_complete_failure(EDOCROOT, "Result out of docroot : \"%s\" + \"%s\" = \"%s\"", root,
                             path != nullptr ? path : "NULL", joined);
        return EDOCROOT;
    }
    size_t len = strlen(joined);
    // Equality fails too, because the terminator needs a byte of its own.
    if (len >= size) {
        log_complete_failure(EBADPATHNAME, "Error appending paths \"%s\" + \"%s\"", root,
                             path != nullptr ? path : "NULL");
        return EBADPATHNAME;
    }
    memcpy(out, joined, len + 1);
    return 0;
}
