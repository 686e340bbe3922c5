/*
 * ovra_db_fp_link.cpp - link files: contents and name conversions.
 */
#include "ovra_db_fp_link.h"

#include <errno.h>
#include <string.h>

#include <string>

#include "ovra_db_internal.h"
#include "zv_encode.h"
#include "zv_errors.h"
#include "zv_file.h"
#include "zv_log.h"
#include "zv_str.h"

using namespace ovradb;

namespace {

// The name pattern of link files.
const char *const link_pttrn[] = {".*.zev-lnk"};

// Must stay the same text as the tail of the pattern in link_pttrn: names are recognised by the
// pattern but cut by the length of this suffix.
constexpr const char kSuffix[] = ".zev-lnk";
// The terminator is not counted, which leaves 8.
constexpr size_t kSuffixLen = sizeof(kSuffix) - 1;

bool matches_link(const char *name) {
    for (const char *p : link_pttrn)
        if (zv_match(name, p) == 0)
            return true;
    return false;
}

// The copy is bounded by OVRA_DB_FP_LINK_PATH_SIZE and not by an argument, so |out| must really
// have 2048 bytes. A failed copy becomes EBUFFER.
int copy_out(const std::string &s, char *out) {
    return zv_str_ncpy(out, s.c_str(), OVRA_DB_FP_LINK_PATH_SIZE) == 0 ? 0 : EBUFFER;
}

} // namespace

extern "C" {

int ovra_dp_fp_create_link(pvcl_t *pvcl, const mode_t *mode, const char *path, const char *node_id,
                           const char *fnid) {
    if (!pvcl || !path || !node_id || !fnid)
        return EINVAL;
    // A line break inside a value would shift the line borders by which ovra_db_fp_read_link
    // splits the contents.
    if (strpbrk(node_id, "\r\n") || strpbrk(fnid, "\r\n"))
        return EINVAL;
    return guarded([&]() -> int {
        const std::string text = std::string(node_id) + "\n" + fnid + "\n";
        // The same limit bounds the read, so contents accepted here fit whole into the reader's
        // buffer.
        if (text.size() > OVRA_DB_FP_LINK_CONTENTS_MAX)
            return ENAMETOOLONG;
        return pvcl_file_create(pvcl, path, mode, text.data(), text.size(), nullptr);
    });
}

int ovra_db_fp_read_link(pvcl_t *pvcl, const char *path, char **node_id, char **fnid) {
    if (!pvcl || !path)
        return EINVAL;
    if (node_id)
        *node_id = nullptr;
    if (fnid)
        *fnid = nullptr;
    return guarded([&]() -> int {
        char buf[OVRA_DB_FP_LINK_CONTENTS_MAX + 1];
        size_t len = OVRA_DB_FP_LINK_CONTENTS_MAX;
        int rc = pvcl_file_contents(pvcl, path, &len, buf, 0);
        if (rc != 0)
            return rc;
        // |len| comes back from the storage layer, so it is capped before it is used as the length
        // of the text in |buf|.
        const std::string text(
            buf, len < OVRA_DB_FP_LINK_CONTENTS_MAX ? len : OVRA_DB_FP_LINK_CONTENTS_MAX);
        const size_t first = text.find('\n');
        if (first == std::string::npos)
            return EINVAL;
        const size_t second = text.find('\n', first + 1);
        if (second == std::string::npos)
            return EINVAL;
        // The lines are texts: a NUL byte would cut a value short (an empty
        // node id from a line of NULs), so such a file is no link file.
        if (text.find('\0') < second)
            return EINVAL;
        const std::string node = text.substr(0, first);
        const std::string file = text.substr(first + 1, second - first - 1);
        // The node id is held in |n| until the second copy has succeeded, so a failure can free it
        // while |*node_id| is still NULL. An empty first line leaves |n| NULL and is no error.
        char *n = nullptr;
        if (node_id && !node.empty() && !(n = dup(node)))
            return ENOMEM;
        if (fnid && !(*fnid = dup(file))) {
            free(n);
            return ENOMEM;
        }
        if (node_id)
            *node_id = n;
        return 0;
    });
}

int ovra_db_fp_is_link(const char *path) {
    if (!path)
        return 0;
    const char *name = nullptr;
    if (zv_file_basename(path, &name) != 0 || !name)
        return 0;
    return matches_link(name) ? 1 : 0;
}

int ovra_db_fp_get_link_path_from_file_path(const char *path, char *out) {
    if (!path || !out)
        return EINVAL;
    return guarded([&]() -> int {
        const char *name = nullptr;
        if (zv_file_basename(path, &name) != 0 || !name || !matches_link(name)) {
            zv_err("ovra_db_fp: expected link but got file_path='%s', should not happen", path);
            return copy_out(path, out);
        }
        const size_t len = strlen(name);
        // Skips the dot and drops the suffix: ".a.zev-lnk" has 10 characters, and 10 - 1 - 8
        // leaves the one character "a". The pattern needs at least 9 characters, so the
        // subtraction cannot wrap below 0.
        const std::string link(name + 1, len - 1 - kSuffixLen);
        if (name == path)
            return copy_out(link, out);
        // |name| points into |path|, so the difference is the length of the directory part with
        // its "/". For "/docs/.a.zev-lnk" this gives "/docs/", then "/docs", and the joined result
        // "/docs/a".
        std::string dir(path, static_cast<size_t>(name - path));
        if (dir.size() > 1)
            dir.pop_back(); // the "/" before the name; a root "/" stays
        char joined[OVRA_DB_FP_LINK_PATH_SIZE];
        if (zv_file_append_path(dir.c_str(), link.c_str(), joined, sizeof(joined)) != 0)
            return EBUFFER;
        return copy_out(joined, out);
    });
}

int ovra_db_fp_get_file_path_from_link_path(const char *path, char *out) {
    if (!path || !out)
        return EINVAL;
    return guarded([&]() -> int {
        const char *name = nullptr;
        if (zv_file_basename(path, &name) != 0 || !name)
            return EINVAL;
        const std::string file = std::string(".") + name + kSuffix;
        // The directory part is kept with its "/", so no join is needed: "/docs/a" becomes
        // "/docs/" plus ".a.zev-lnk".
        return copy_out(std::string(path, static_cast<size_t>(name - path)) + file, out);
    });
}

} // extern "C"
