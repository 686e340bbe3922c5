/*
 * zv_product.cpp - the product tree and home directories.
 */
#include "zv_product.h"

#include <dlfcn.h>
#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "zv_errors.h"
#include "zv_file.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_process.h"
#include "zv_str.h"

namespace {

// Locates an installed tree by probing the file system around a starting file, and resolves
// program paths and home directories. Root and configuration searches begin in the directory
// holding the executable the caller names; if that yields nothing, they repeat from the directory
// of this library's own file. The etc and lib lookups build on both: they try the configuration
// file first and fall back to the root. Nothing is cached, so a later call sees files that have
// moved. Results are built directly in the caller's buffer, which can hold a rejected candidate
// after a failure.
const char k_marker[] = "product-info.mf";

/* Link-free (when possible) and canonical form of |raw| into |out|. */
int finish_path(const char *raw, char *out, size_t size) {
    char real[ZV_PATH_MAX];
    // A failed resolution is not an error here: the unresolved text is canonicalised instead.
    const char *use = zv_file_realpath(raw, real, sizeof(real)) == 0 ? real : raw;
    if (zv_path_canonical_path(use, out, size) != 0)
        return -1;
    return (int)strlen(out);
}

/* The directory holding |file|: D of the search lists. */
bool parent_of(const char *file, char *dir) {
    // Callers hand their executable path on unchecked, so this test is what turns a NULL or empty
    // one into a failure.
    if (file == nullptr || file[0] == 0)
        return false;
    return zv_path_parent_dir(file, dir, ZV_PATH_MAX + 1) >= 0;
}

bool exists(const char *path) {
    zv_stat_t st;
    // Any stat failure counts as absent, including a directory that may not be searched. The file
    // type is not looked at, so a directory of the right name also matches.
    return zv_file_stat(path, &st, 0) == 0;
}

/* Writes "dir/name" (no doubled "/" after a root) into |out|; false when it
 * does not fit |size|. */
bool join(const char *dir, const char *name, char *out, size_t size) {
    size_t dlen = strlen(dir);
    const char *sep = dlen > 0 && dir[dlen - 1] == '/' ? "" : "/";
    int n = snprintf(out, size, "%s%s%s", dir, sep, name);
    // snprintf returns the length the full text needs, so a result equal to size already means
    // that the last character was cut.
    return n >= 0 && (size_t)n < size;
}

/* Candidate |i| of the search lists from D: D, D/.., D/../.. (step 1), each
 * optionally followed by "/etc". */
bool candidate(const char *d, int ups, bool etc, char *out) {
    // The longest suffix, "/../../etc", is ten characters; with the terminator it fits the 16
    // spare bytes even when d fills its ZV_PATH_MAX characters.
    char work[ZV_PATH_MAX + 16];
    int n = snprintf(work, sizeof(work), "%s%s%s%s", d, ups >= 1 ? "/.." : "",
                     ups >= 2 ? "/.." : "", etc ? "/etc" : "");
    if (n < 0 || (size_t)n >= sizeof(work))
        return false;
    return zv_path_canonical_path(work, out, ZV_PATH_MAX) == 0;
}

/* Root search from D; the root's length, or -1 when no candidate holds the
 * marker (or a candidate does not fit). */
int root_from(const char *d, char *out, size_t size) {
    for (int ups = 0; ups <= 2; ups++) {
        char cand[ZV_PATH_MAX];
        if (!candidate(d, ups, false, cand))
            return -1;
        size_t len = strlen(cand);
        // 17 is the separator, the 15 characters of the marker name and the terminator. The
        // caller's buffer must have that room although only the root is copied: "/opt" needs size
        // 21. A candidate that fails this ends the search from d instead of being skipped.
        if (len + 17 > size)
            return -1;
        char probe[ZV_PATH_MAX + 17];
        if (!join(cand, k_marker, probe, sizeof(probe)))
            return -1;
        if (exists(probe)) {
            memcpy(out, cand, len + 1);
            return (int)len;
        }
    }
    return -1;
}

/* Configuration search from D; the length of "dir/name", or -1. */
int etc_from(const char *d, const char *name, char *out, size_t size) {
    size_t nlen = strlen(name);
    for (int i = 0; i < 6; i++) {
        char cand[ZV_PATH_MAX];
        // i / 2 is the number of levels up and an odd i adds "/etc": i = 3 gives one level up with
        // "/etc", so "/opt/z/bin" yields "/opt/z/etc". The nearest directory wins, and at each
        // level the plain directory comes before its etc.
        if (!candidate(d, i / 2, i % 2 == 1, cand))
            return -1;
        if (strlen(cand) + nlen + 2 > size)
            return -1;
        // Each probe is built in out itself, so a hit needs no copy and a miss leaves the last
        // probe there.
        if (!join(cand, name, out, size))
            return -1;
        if (exists(out))
            return (int)strlen(out);
    }
    return -1;
}

/* D of this library's own file, or false. */
bool library_dir(char *d) {
    char lib[ZV_PATH_MAX];
    if (zv_path_library_path(lib, sizeof(lib)) <= 0)
        return false;
    return parent_of(lib, d);
}

/* Appends "/" and |leaf| to the directory in |out|. */
int append_leaf(char *out, size_t size, const char *leaf) {
    size_t len = strlen(out);
    if (len + strlen(leaf) + 2 > size)
        return -1;
    // The directory is copied aside because out is about to be the destination of the join and
    // cannot also be its source.
    char dir[ZV_PATH_MAX];
    if (zv_str_ncpy(dir, out, sizeof(dir)) != 0)
        return -1;
    if (zv_path_append(dir, leaf, out, size) != 0)
        return -1;
    return (int)strlen(out);
}

// ups is how many trailing components to strip from the configuration file's path. With
// "/opt/z/etc/zevora.conf", 1 leaves "/opt/z/etc" and 2 leaves "/opt/z", to which leaf is added.
// The fallback ignores ups, since the root is already the top of the tree, and a NULL leaf then
// means "etc".
int etc_or_root(const char *exe, char *out, size_t size, int ups, const char *leaf) {
    if (out == nullptr || size == 0)
        return -1;
    int n = zv_path_etc_file(ZV_PRODUCT_CONF_FILE, exe, out, size);
    if (n >= 0) {
        for (int i = 0; i < ups; i++)
            if (zv_path_parent_dir(out, out, size) < 0)
                return -1;
        if (leaf == nullptr)
            return (int)strlen(out);
        return append_leaf(out, size, leaf);
    }
    /* The root's length is 0 when it was guessed; the text is what counts. */
    if (zv_path_root_dir(exe, out, size) < 0)
        return -1;
    return append_leaf(out, size, leaf != nullptr ? leaf : "etc");
}

} // namespace

const char *zv_path_product_info_file_name(void) {
    return k_marker;
}

int zv_path_executable_path(char *out, size_t size) {
    if (out == nullptr || size == 0)
        return -1;
    /* Read into a larger area than the path limit so that the size really
     * needed can be told. */
    char raw[ZV_PATH_MAX * 2];
    // readlink does not terminate its text, hence the byte kept back for the terminator set below.
    ssize_t n = readlink("/proc/self/exe", raw, sizeof(raw) - 1);
    if (n < 0)
        return -1;
    if ((size_t)n >= ZV_PATH_MAX) {
        zv_err("Buffer too short, need %d bytes", (int)n + 1);
        return -1;
    }
    raw[n] = 0;
    return finish_path(raw, out, size);
}

int zv_path_executable_dir(char *out, size_t size, void *unused) {
    (void)unused;
    int n = zv_path_executable_path(out, size);
    // A length of 0 would read as success to the caller, so it is turned into -1.
    if (n <= 0)
        return n < 0 ? n : -1;
    return zv_path_parent_dir(out, out, size);
}

int zv_path_library_path(char *out, size_t size) {
    if (out == nullptr || size == 0)
        return -1;
    Dl_info info;
    // Passing the address of a function defined here makes dladdr report the module containing
    // this code, whichever program loaded it.
    if (dladdr((void *)&zv_path_library_path, &info) == 0 || info.dli_fname == nullptr ||
        info.dli_fname[0] == 0)
        return -1;
    if (strnlen(info.dli_fname, ZV_PATH_MAX) >= ZV_PATH_MAX)
        return -1;
    return finish_path(info.dli_fname, out, size);
}

int zv_path_executable_path_from_arg(const char *name, char *out, size_t size) {
    if (name == nullptr || out == nullptr || size == 0)
        return -1;
    out[0] = 0;
    bool has_slash = strchr(name, '/') != nullptr;
    if (has_slash) {
        if (name[0] == '/') {
            if (zv_str_ncpy(out, name, size) != 0)
                return -1;
        } else {
            char cwd[ZV_PATH_MAX];
            if (zv_path_getcwd(cwd, sizeof(cwd)) == nullptr)
                return -1;
            if (zv_path_append(cwd, name, out, size) != 0)
                return -1;
        }
    } else {
        char list[8192];
        // A PATH value too long for list is reported as a failure too, so the search never runs on
        // a cut list.
        if (zv_process_getenv("PATH", list, sizeof(list)) != 0)
            return -2;
        if (zv_path_find_file_in_string_of_paths(name, list, out, size) != 0)
            return -2;
    }
    if (out[0] == 0)
        return has_slash ? -1 : 0;
    char real[ZV_PATH_MAX];
    // Unlike in finish_path, a failed resolution is fatal. The branches for names with a slash did
    // not check that the file exists.
    if (zv_file_realpath(out, real, sizeof(real)) != 0)
        return -3;
    if (zv_path_canonical_path(real, out, size) != 0)
        return -4;
    return (int)strlen(out);
}

char *zv_path_getcwd(char *buf, size_t size) {
    if (buf == nullptr || size == 0)
        return nullptr;
    return getcwd(buf, size);
}

int zv_path_find_file_in_string_of_paths(const char *name, const char *list, char *out,
                                         size_t size) {
    if (name == nullptr || list == nullptr || out == nullptr)
        return -1;
    size_t nlen = strlen(name);
    const char *p = list;
    for (;;) {
        const char *end = strchr(p, ':');
        size_t elen = end != nullptr ? (size_t)(end - p) : strlen(p);
        // The 2 covers the slash and the terminator. The check precedes the copies, which have no
        // bound of their own, and an element that is too long ends the search even if a later one
        // would fit.
        if (elen + nlen + 2 > size)
            return -1;
        memcpy(out, p, elen);
        // An empty element leaves the slash at the start: "ls" in "/bin::/usr/bin" is tried as
        // "/bin/ls", "/ls", then "/usr/bin/ls".
        out[elen] = '/';
        memcpy(out + elen + 1, name, nlen + 1);
        if (exists(out))
            return 0;
        if (end == nullptr)
            return -1;
        p = end + 1;
    }
}

int zv_path_find_file_in_paths(const char *name, const char *const *dirs, char *out, size_t size) {
    if (name == nullptr || dirs == nullptr || out == nullptr)
        return -1;
    size_t nlen = strlen(name);
    for (; *dirs != nullptr; dirs++) {
        if (strlen(*dirs) + nlen + 2 > size)
            return -1;
        snprintf(out, size, "%s/%s", *dirs, name);
        if (exists(out))
            return 0;
    }
    return -1;
}

int zv_path_root_dir(const char *exe, char *out, size_t size) {
    if (out == nullptr || size == 0)
        return -1;
    char d[ZV_PATH_MAX + 1];
    if (!parent_of(exe, d))
        return -1;
    int n = root_from(d, out, size);
    if (n >= 0)
        return n;
    char libd[ZV_PATH_MAX + 1];
    if (library_dir(libd)) {
        n = root_from(libd, out, size);
        if (n >= 0)
            return n;
    }
    char guess[ZV_PATH_MAX];
    if (!candidate(d, 1, false, guess))
        return -1;
    // 0 instead of the length tells callers that the root is a guess without a marker, so they
    // must test for a negative result, not for zero.
    return zv_str_ncpy(out, guess, size) == 0 ? 0 : -1;
}

int zv_path_etc_file(const char *name, const char *exe, char *out, size_t size) {
    if (name == nullptr || name[0] == 0 || out == nullptr || size == 0)
        return -1;
    char d[ZV_PATH_MAX + 1];
    if (!parent_of(exe, d))
        return -1;
    int n = etc_from(d, name, out, size);
    if (n >= 0)
        return n;
    char libd[ZV_PATH_MAX + 1];
    if (library_dir(libd))
        return etc_from(libd, name, out, size);
    return -1;
}

int zv_path_etc_dir(const char *exe, char *out, size_t size) {
    return etc_or_root(exe, out, size, 1, nullptr);
}

int zv_path_lib_dir(const char *exe, char *out, size_t size) {
    return etc_or_root(exe, out, size, 2, "lib");
}

int zv_path_home_dir(char *out, size_t size) {
    if (out == nullptr || size == 0)
        return -1;
    char home[ZV_PATH_MAX];
    if (zv_process_getenv("HOME", home, sizeof(home)) != 0)
        return -1;
    if (zv_path_canonical_path(home, out, size) != 0)
        return -1;
    return (int)strlen(out);
}

int zv_path_user_home_dir(const char *user, char *out, size_t size) {
    if (user == nullptr || out == nullptr || size == 0)
        return EINVAL;
    out[0] = 0;
    struct passwd pw;
    char buf[4096];
    // The strings in pw point into buf, so buf must stay alive until pw_dir has been
    // canonicalised.
    int rc = zv_process_getpwnam(user, &pw, buf, sizeof(buf));
    if (rc != 0)
        return rc;
    if (zv_path_canonical_path(pw.pw_dir, out, size) != 0) {
        out[0] = 0;
        return EBUFFER;
    }
    return 0;
}
