/*
 * vrel_ds_destname.cpp - destination names (see vrel_ds_destname.h).
 */
#include "vrel_ds_destname.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>

#include <string>

#include "vrel.h"
#include "vrel_error.h"
#include "zv_errors.h"
#include "zv_except.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_str.h"
#include "zv_uri.h"

namespace {

// Shows at most 256 bytes of the peer's name, and returns the code so that a check can log and
// leave in one statement.
int refuse(const char *why, const char *name) {
    zv_err("Refused destination name '%.*s': %s", 256, name, why);
    return VREL_ERR_ILLEGAL_PATH_CHARS;
}

/* True when a component of |p| (separated by '/') is "..". */
bool has_dotdot(const std::string &p) {
    size_t i = 0;
    // Runs up to and including the end, so an empty last component is visited too; the step past
    // |j| then ends the loop.
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos)
            j = p.size();
        // Only a component of exactly two dots counts: "a/../b" is caught at offset 2, while
        // "a/..b" passes.
        if (j - i == 2 && p[i] == '.' && p[i + 1] == '.')
            return true;
        i = j + 1;
    }
    return false;
}

} // namespace

uint64_t vrel_ds_destname_offset(const char *path, const char *docroot) {
    if (path == nullptr)
        return 0;
    size_t len = strlen(path);
    if (len <= 1)
        return 0;
    size_t end = len;
    while (end > 1 && path[end - 1] == '/')
        end--;
    uint64_t leaf = 0;
    // The test comes before the decrement, so the body sees end - 1 down to 1. For "/a/b/", |end|
    // is 4, the '/' at 2 is found and the leaf starts at 3.
    for (size_t i = end; i-- > 1;) {
        if (path[i] == '/') {
            leaf = i + 1;
            break;
        }
    }
    uint64_t result;
    // Only lengths are compared; the path is taken to lie below the docroot. For docroot
    // "/srv/data" and the same path, the leaf 5 is less than 9, so the offset becomes 9 and
    // make_destname yields an empty name: the docroot itself is not recreated.
    if (docroot != nullptr && docroot[0] != '\0' && strstr(docroot, "://") == nullptr &&
        leaf < strlen(docroot)) {
        result = strlen(docroot);
    } else if (leaf != 0) {
        result = leaf;
    } else if (len >= 2 && isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
        // Reached only without a later '/' before the leaf: "C:/" gives 2 and "C:x" gives 1,
        // whereas "C:/data" already has its leaf at 3.
        result = (len >= 3 && path[2] == '/') ? 2 : 1;
    } else {
        result = 0;
    }
    if (zv_dbg_level() >= 1)
        zv_dbg("leaf offset of srcpath %s = %lld", path, static_cast<long long>(result));
    return result;
}

uint64_t locate_destname_offset(const char *path) {
    return vrel_ds_destname_offset(path, g_vrel != nullptr ? g_vrel->docroot : nullptr);
}

int make_destname(char *out, const char *path, uint64_t offset) {
    if (out == nullptr || path == nullptr)
        return EINVAL;
    out[0] = '\0';
    size_t len = strlen(path);
    // An offset equal to the length is valid and leaves the empty name set above.
    if (offset >= len || offset >= VREL_DS_PATH_SIZE)
        return 0;
    return zv_str_to(out, path + offset, VREL_DS_PATH_SIZE - offset, nullptr);
}

// The checks run from raw bytes, to a copy with uniform separators, to the canonical form, as each
// stage relies on the one before. |out| is emptied first and filled last, so a refused name never
// leaves usable text there. The function-level catch turns an exception, such as a failed string
// allocation, into a code.
int vrel_ds_destname_check(const char *name, size_t wire_len, char *out, size_t size) try {
    if (name == nullptr || out == nullptr || size == 0)
        return EINVAL;
    out[0] = '\0';
    if (wire_len >= VREL_DS_PATH_SIZE)
        return refuse("too long", name);
    // |name| must be terminated. The first test finds a NUL inside the |wire_len| bytes; the
    // second refuses text that runs on past them.
    if (memchr(name, '\0', wire_len) != nullptr || strlen(name) != wire_len)
        return refuse("holds a NUL", name);
    if (strpbrk(name, "\r\n") != nullptr)
        return refuse("holds a line break", name);
    std::string s(name, wire_len);
    // Done before the tests below, so that "..\x" and "\\host" meet the same rules as their '/'
    // forms.
    for (char &c : s)
        if (c == '\\')
            c = '/';
    if (s.find("://") != std::string::npos)
        return refuse("absolute (URI)", name);
    // Any letter followed by ':' is refused, so a plain file name such as "a:b" is too.
    if (s.size() >= 2 && isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':')
        return refuse("absolute (drive)", name);
    if (s.compare(0, 2, "//") == 0)
        return refuse("absolute (network path)", name);
    // Must precede canonicalisation, which would fold "a/../b" into "b" and hide the component.
    if (has_dotdot(s))
        return refuse("holds \"..\"", name);
    char canon[VREL_DS_PATH_SIZE];
    if (zv_path_canonical_path(s.c_str(), canon, sizeof(canon)) != 0)
        return refuse("not a path", name);
    const char *rel = canon;
    if (rel[0] == '/')
        rel++;
    // Repeated on the canonical text, since that is what the caller will use.
    if (zv_path_contains_dotdot(rel) || rel[0] == '/')
        return refuse("leaves the destination", name);
    // |size| may be smaller than the canonical name; a cut name would denote another file, so it
    // is cleared and refused.
    if (zv_str_ncpy(out, rel, size) != 0) {
        out[0] = '\0';
        return refuse("too long", name);
    }
    return 0;
} catch (...) {
    return zv::exception_code(__func__);
}

vrel_ds_dest_form_t vrel_ds_dest_form(const vrel_ds_destinfo_t *info) {
    const char *dpath = info->dpath != nullptr ? info->dpath : "";
    // A required directory that is still missing counts as one when it is to be created; with
    // neither flag set, the received name stands alone.
    if (info->must_ftype == VREL_DS_FT_DIR)
        return info->dpath_ftype == VREL_DS_FT_DIR || info->mk_hierarchy || info->create_dir
                   ? VREL_DS_DEST_INTO_DIR
                   : VREL_DS_DEST_NAME;
    if (info->dpath_exists)
        return info->dpath_ftype == VREL_DS_FT_DIR    ? VREL_DS_DEST_INTO_DIR
               : info->dpath_ftype == VREL_DS_FT_FILE ? VREL_DS_DEST_ITSELF
                                                      : VREL_DS_DEST_NAME;
    return dpath[0] != '\0' ? VREL_DS_DEST_ITSELF : VREL_DS_DEST_NAME;
}

// The path is built in a local buffer and copied out at the end, so a failure leaves |out| empty
// rather than half written.
int make_destpath(char *out, const char *name, const vrel_ds_destinfo_t *info, int pairs) {
    if (out == nullptr || info == nullptr)
        return EINVAL;
    out[0] = '\0';
    if (name == nullptr)
        name = "";
    const char *dpath = info->dpath != nullptr ? info->dpath : "";
    const vrel_ds_dest_form_t form = vrel_ds_dest_form(info);
    if (form == VREL_DS_DEST_NAME && info->must_ftype != VREL_DS_FT_DIR && info->dpath_exists)
        zv_log("destinfo->exists_ftype %d [== %d? or %d?]", info->dpath_ftype, 3, 0);

    char buf[VREL_DS_PATH_SIZE];
    int rc = 0;
    // Pairs are joined whatever the form says.
    if (pairs) {
        if (zv_path_append(dpath, name, buf, sizeof(buf)) != 0)
            rc = EBUFFER;
    } else if (form == VREL_DS_DEST_INTO_DIR) {
        // |pos| carries the write position from one append to the next: "/dst" with "/a" gives
        // "/dst/a", as does "/dst/" with "a".
        size_t pos = 0;
        rc = zv_str_to(buf, dpath, sizeof(buf), &pos);
        if (rc == 0 && dpath[0] != '\0' && dpath[strlen(dpath) - 1] != '/')
            rc = zv_str_to(buf, "/", sizeof(buf), &pos);
        // With an empty destination the name keeps its leading '/', so "/a" stays rooted.
        if (rc == 0)
            rc = zv_str_to(buf, dpath[0] != '\0' && name[0] == '/' ? name + 1 : name, sizeof(buf),
                           &pos);
    } else if (form == VREL_DS_DEST_ITSELF) {
        rc = zv_str_ncpy(buf, dpath, sizeof(buf));
    } else {
        rc = zv_str_ncpy(buf, name, sizeof(buf));
    }
    if (rc != 0)
        return EBUFFER;

    if (strstr(buf, "://") != nullptr) {
        if (zv_uristr_mask_ncpy(out, buf, VREL_DS_PATH_SIZE, -35) != 0)
            (void)zv_str_ncpy(out, buf, VREL_DS_PATH_SIZE);
    } else {
        (void)zv_str_ncpy(out, buf, VREL_DS_PATH_SIZE);
    }
    if (zv_dbg_level() >= 1)
        zv_dbg("destpath is %s", out);
    return 0;
}
