/*
 * pvcl_direct_tree.cpp - the local-file provider's operations on trees and
 * hosts: listings with status, usage totals, copies, host and mount
 * information, checksums.
 */
#include "pvcl_direct_tree.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "pvcl.h"
#include "zv_csum.h"
#include "zv_dir.h"
#include "zv_encode.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_platform.h"
#include "zv_str.h"

namespace pvcl_direct {

namespace {

/* Deepest tree the walks descend (levels). */
constexpr int kMaxDepth = 256;

using dir_id = std::pair<dev_t, ino_t>;

// Formats the message here and hands it to the instance's log hook. Without an instance or a hook
// the message is dropped, so callers need not test for either.
void plog(pvcl_t *pvcl, int level, const char *fmt, ...) ZV_PRINTF(3, 4);
void plog(pvcl_t *pvcl, int level, const char *fmt, ...) {
    if (!pvcl || !pvcl->plog)
        return;
    // Longer messages are cut to 4095 bytes by vsnprintf, not refused.
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The finished text goes out through "%s", because it may hold file names with a '%' that must
    // not be read as a format again.
    pvcl->plog(pvcl, level, "%s", text);
}

// Adds a '/' only when |dir| does not end in one: "/a" and "b" give "/a/b", "/" and "b" give "/b".
// An empty |dir| gives "/b".
std::string join(const std::string &dir, const char *name) {
    if (!dir.empty() && dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

// Points into |path|, so the result lives only as long as |path| does. A path that ends in '/' is
// returned whole: "/a/b" gives "b", but "/a/b/" gives "/a/b/" and "/" gives "/".
const char *last_component(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash && slash[1] ? slash + 1 : path;
}

// The first matching pattern wins and is stored in |which| when that is given. NULL patterns are
// skipped, and an empty list matches nothing, so a caller for whom "no patterns" means "take all"
// must test the count itself.
bool matches(const char *name, const char *const *patterns, uint32_t n, const char **which) {
    for (uint32_t i = 0; i < n; i++) {
        if (patterns[i] && zv_match(name, patterns[i]) == 0) {
            if (which)
                *which = patterns[i];
            return true;
        }
    }
    return false;
}

/* Whether the directory |path| is one of |stack| (a link back up the tree). */
bool on_stack(const std::vector<dir_id> &stack, const char *path, dir_id *id) {
    struct stat st;
    // stat follows links, so a link to a directory gets the identity of its target; that is what
    // reveals a link back up the tree.
    if (stat(path, &st) != 0)
        return false;
    *id = {st.st_dev, st.st_ino};
    // |id| is already set here, so a caller that gets false can push it on the stack without
    // another stat.
    for (const dir_id &d : stack)
        if (d == *id)
            return true;
    return false;
}

/*
 * Status for walks that follow links: a link is followed only while its
 * target lies inside the docroot; otherwise, and when the target is gone,
 * the link's own status is given.
 */
int follow_stat(pvcl_t *pvcl, const char *path, zv_stat_t *st, bool *dangling) {
    if (dangling)
        *dangling = false;
    // The link itself is examined first and |st| is filled with its status. The early returns of 0
    // below rely on this: they leave the link's own status in place as the answer.
    int rc = zv_file_stat(path, st, ZV_STAT_NOFOLLOW);
    if (rc != 0 || st->type != ZV_FILE_TYPE_LNK)
        return rc;
    // This test comes before the target is looked at, so nothing outside the docroot is examined.
    // A link that leads out is reported as a link and does not count as dangling.
    if (contained(pvcl, path, true) != 0)
        return 0;
    zv_stat_t target;
    if (zv_file_stat(path, &target, 0) != 0) {
        if (dangling)
            *dangling = true;
        return 0;
    }
    *st = target;
    return 0;
}

/* ---- Listings ------------------------------------------------------------- */

char *dup_or_null(const char *s, int *err) {
    // |err| is written only on failure and never cleared, so a caller can make several copies in a
    // row and test it once at the end. NULL is copied as an empty string.
    char *copy = strdup(s ? s : "");
    if (!copy)
        *err = ENOMEM;
    return copy;
}

/*
 * Examines |full| into a new entry named |name|; |top| makes a directory
 * (or a link to one) read as a directory.
 */
pvcl_lsstat_t *examine(pvcl_t *pvcl, const char *full, const char *name, bool top, int *err) {
    *err = 0;
    // There are three outcomes to tell apart: NULL with |err| set when no entry could be made; an
    // entry with |err| set when one of its strings could not be copied; and an entry whose own
    // error field holds the status failure, with |err| still 0. The caller owns an entry that is
    // returned.
    pvcl_lsstat_t *e = static_cast<pvcl_lsstat_t *>(calloc(1, sizeof *e));
    if (!e) {
        *err = ENOMEM;
        return nullptr;
    }
    e->name = dup_or_null(name, err);
    zv_stat_t st;
    int rc = zv_file_stat(full, &st, ZV_STAT_NOFOLLOW);
    if (rc != 0) {
        // A failed status is a property of the entry, not a failure of the call, so a listing can
        // show the item by name and go on.
        e->error = rc;
        return e;
    }
    bool target_dir = false;
    if (st.type == ZV_FILE_TYPE_LNK) {
        char text[PVCL_PATH_MAX + 1];
        zv_stat_t target;
        // The target is examined only when the link stays inside the docroot; a link leading out
        // never counts as a directory.
        if (contained(pvcl, full, true) == 0 && zv_file_stat(full, &target, 0) == 0)
            target_dir = target.type == ZV_FILE_TYPE_DIR;
        // One byte less than the buffer is offered, which leaves room for the '/' that marks a
        // link to a directory: a link to the folder "sub" is shown as "sub/".
        if (zv_file_readlink(full, text, sizeof text - 1) == 0) {
            if (target_dir)
                zv_str_ncat(text, "/", sizeof text);
            e->link = dup_or_null(text, err);
        }
    }
    // Only the listed item itself turns from link to directory. A link to a directory found inside
    // a listing keeps the link type.
    e->type =
        top && (st.type == ZV_FILE_TYPE_DIR || target_dir) ? uint32_t{ZV_FILE_TYPE_DIR} : st.type;
    e->mode = st.mode;
    char who[256];
    zv_platform_uname(st.uid, who, sizeof who);
    e->owner = dup_or_null(who, err);
    zv_platform_gname(st.gid, who, sizeof who);
    e->group = dup_or_null(who, err);
    e->size = st.size;
    e->ctime = st.ctime;
    e->mtime = st.mtime;
    e->atime = st.atime;
    return e;
}

// Owns the entries while a listing is built, so every early return frees them. On success the list
// must be emptied once the entries have moved to the caller's array, or they would be freed twice.
struct ls_result {
    std::vector<pvcl_lsstat_t *> items;
    ~ls_result() {
        for (pvcl_lsstat_t *e : items)
            pvcl_lsstat_free(e);
    }
};

/* ---- Usage totals ------------------------------------------------------- */

struct du_state {
    pvcl_t *pvcl;
    int follow;
    const char *const *patterns;
    uint32_t npatterns;
    // Files whose path ends in either suffix are left out of the totals; NULL or an empty suffix
    // excludes nothing.
    const char *suffix1;
    const char *suffix2;
    std::string base; /* empty: no base */
    bool base_is_dir;
    pvcl_du_totals_t *totals;
    // Identities of the directories from the start of the walk down to the current one, pushed and
    // popped around each descent.
    std::vector<dir_id> stack;
};

// The path must be longer than the suffix: "/d/a.tmp" ends in ".tmp", while a path that is just
// ".tmp" does not count.
bool has_suffix(const std::string &path, const char *suffix) {
    size_t n = suffix ? strlen(suffix) : 0;
    return n > 0 && path.size() > n && path.compare(path.size() - n, n, suffix) == 0;
}

/* |path| lies inside |base|: a prefix ending on a '/' boundary when the base is a directory. */
bool within_base(const du_state &s, const std::string &path) {
    if (path.compare(0, s.base.size(), s.base) != 0)
        return false;
    // The base must not be empty here, as back() needs a character; callers test that first. A
    // base that is not a directory accepts a plain prefix, and a base ending in '/' already
    // carries its boundary.
    if (!s.base_is_dir || s.base.back() == '/')
        return true;
    // For the base "/a/b", "/a/b/c" has '/' at index 4 and is inside, while "/a/bc" has 'c' there
    // and is not. The base itself is not inside by this test; du_walk admits it through its own
    // prefix comparison.
    return path.size() > s.base.size() && path[s.base.size()] == '/';
}

// Adds one item, and everything below it, to the totals. At depth 0 |parent| is the start path
// itself and |entry| is not read, so it may be NULL; deeper, |entry| is a name inside |parent|.
int du_walk(du_state &s, const std::string &parent, const char *entry, int depth) {
    std::string path;
    if (depth == 0) {
        path = parent;
    } else {
        while (*entry == '/')
            entry++;
        path = join(parent, entry);
    }
    zv_stat_t st;
    int rc = s.follow ? follow_stat(s.pvcl, path.c_str(), &st, nullptr)
                      : zv_file_stat(path.c_str(), &st, ZV_STAT_NOFOLLOW);
    if (rc != 0) {
        s.totals->stat_failed++;
        return rc;
    }
    const char *name = depth == 0 ? last_component(path.c_str()) : entry;
    const char *which = nullptr;
    // A start directory is exempt from the patterns, since excluding it would leave nothing to
    // walk; a start item of another type is still tested.
    if (!(depth == 0 && st.type == ZV_FILE_TYPE_DIR) &&
        matches(name, s.patterns, s.npatterns, &which)) {
        zv_dbg("Excluding %s which matches pattern %s", path.c_str(), which);
        s.totals->excluded++;
        return 0;
    }
    // With a base set, the directories leading to it must be walked as well. For the base "/a/b",
    // "/a" passes because the base begins with it, "/a/b" passes the same way, and "/a/b/c" passes
    // through within_base.
    if (st.type == ZV_FILE_TYPE_DIR) {
        bool walked =
            s.base.empty() || s.base.compare(0, path.size(), path) == 0 || within_base(s, path);
        dir_id id;
        // Directories off the base's way, too deep, or already being walked count as excluded and
        // are not errors. on_stack must stay the last test and must run for each directory that is
        // walked, because it also supplies the |id| pushed below.
        if (!walked || depth >= kMaxDepth || on_stack(s.stack, path.c_str(), &id)) {
            s.totals->excluded++;
            return 0;
        }
        s.totals->dirs++;
        zv_dir_t dir;
        zv_dir_init(&dir);
        rc = zv_dir_open(path.c_str(), &dir);
        if (rc != 0)
            return rc;
        s.stack.push_back(id);
        char child[ZV_DIR_NAME_MAX];
        int result = 0;
        while (zv_dir_next(&dir, child) == 0) {
            if (strcmp(child, ".") == 0 || strcmp(child, "..") == 0)
                continue;
            rc = du_walk(s, path, child, depth + 1);
            // A child's error ends the walk only under exit_on_error; otherwise its siblings are
            // still counted. The loop is left by break so that the stack is popped and the
            // directory closed.
            if (rc != 0 && cfg(s.pvcl)->exit_on_error) {
                result = rc;
                break;
            }
        }
        s.stack.pop_back();
        zv_dir_close(&dir);
        return result;
    }
    // Only items found below the start path count as files. A start path that is itself a file or
    // a link is counted under "other" further down.
    if ((st.type == ZV_FILE_TYPE_REG || st.type == ZV_FILE_TYPE_LNK) && depth > 0) {
        if (has_suffix(path, s.suffix2) || has_suffix(path, s.suffix1)) {
            zv_dbg("Excluding %s which has special suffix (form)", path.c_str());
            s.totals->excluded++;
            return 0;
        }
        if (s.base.empty() || within_base(s, path) || (!s.base_is_dir && path == s.base)) {
            s.totals->files++;
            s.totals->bytes += static_cast<uint64_t>(st.size);
        } else {
            s.totals->excluded++;
        }
        return 0;
    }
    s.totals->other++;
    return 0;
}

/* ---- Copies -------------------------------------------------------------------- */

bool same_or_inside(const char *outer, const char *inner) {
    // Purely textual, with a component boundary: "/a/b" holds "/a/b" and "/a/b/c", but not
    // "/a/bc", where the next character is 'c'.
    size_t n = strlen(outer);
    return strncmp(outer, inner, n) == 0 && (inner[n] == 0 || inner[n] == '/');
}

// Copies the contents of |src| into |dst|, which the caller has already created. The caller must
// also have pushed the identity of |src| on |stack|, as the loop check compares against it. The
// first failing entry stops the copy, and what was copied before stays.
int rec_copy(pvcl_t *pvcl, const std::string &src, const std::string &dst, int keep_links,
             std::vector<dir_id> &stack) {
    zv_dbg("[%s] src [%s], dst [%s]", "_rec_copy", src.c_str(), dst.c_str());
    // The first call arrives with one identity on the stack, so the size is the current level:
    // level 255 is still read, level 256 gives ELOOP.
    if (stack.size() >= static_cast<size_t>(kMaxDepth))
        return ELOOP;
    zv_dir_t dir;
    zv_dir_init(&dir);
    int rc = zv_dir_open(src.c_str(), &dir);
    if (rc != 0)
        return rc;
    char name[ZV_DIR_NAME_MAX];
    int result = 0;
    // |rc| tracks the reading of the directory and |result| the work on the current entry; they
    // are kept apart so that the end of the directory can be told from a failed copy.
    while ((rc = zv_dir_next(&dir, name)) == 0) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        std::string s = join(src, name), d = join(dst, name);
        // What the copy writes must stay inside, whatever links lie in the way.
        result = contained(pvcl, d.c_str(), true);
        if (result != 0)
            break;
        zv_stat_t st;
        bool dangling = false;
        result = keep_links ? zv_file_stat(s.c_str(), &st, ZV_STAT_NOFOLLOW)
                            : follow_stat(pvcl, s.c_str(), &st, &dangling);
        if (result != 0)
            break;
        // Reached with keep_links, but also without it for links that follow_stat did not follow,
        // because they lead outside the docroot or their target is gone. Those are recreated as
        // links.
        if (st.type == ZV_FILE_TYPE_LNK) {
            result = copy_link(pvcl, s.c_str(), d.c_str());
        } else if (st.type == ZV_FILE_TYPE_DIR) {
            dir_id id;
            // A followed link can lead back to a directory being copied, which would never end.
            // Unlike the usage walk, which skips such a directory, the copy fails.
            if (on_stack(stack, s.c_str(), &id)) {
                result = ELOOP;
                break;
            }
            result = make_dir(pvcl, d.c_str(), st.mode & 07777, false);
            if (result == 0) {
                // The stack holds source directories, so it is the source's identity that is
                // pushed for the descent.
                stack.push_back(id);
                result = rec_copy(pvcl, s, d, keep_links, stack);
                stack.pop_back();
            }
        } else {
            result = zv_file_copy(s.c_str(), d.c_str(), st.mode & 07777);
            if (result == 0)
                result = set_owner(pvcl, d.c_str(), false);
        }
        if (result != 0)
            break;
    }
    zv_dir_close(&dir);
    if (result != 0)
        return result;
    // EDIREND is the normal end of a directory; another code means that reading it failed part
    // way.
    return rc == EDIREND ? 0 : rc;
}

// Copies one item that is not a directory, described by |st|. An existing directory as |dst|
// receives the item under its own name; otherwise |dst| is the new item's full path.
int copy_file(pvcl_t *pvcl, const zv_stat_t &st, const char *src, const char *dst,
              const mode_t *dir_mode) {
    if (strcmp(src, dst) == 0) {
        zv_dbg("'%s' and '%s' are the same file", src, dst);
        return EINVAL;
    }
    std::string target = dst;
    zv_stat_t dst_st;
    // A destination whose status cannot be read is taken as not there yet, and its parent folder
    // is made first, with the caller's mode or else the configured one.
    if (zv_file_stat(dst, &dst_st, 0) != 0) {
        char parent[PVCL_DIRECT_PATH_MAX];
        if (zv_path_parent_dir(dst, parent, sizeof parent) >= 0) {
            int rc = make_dir(pvcl, parent, dir_mode ? *dir_mode : cfg(pvcl)->dir_mode, true);
            if (rc != 0)
                return rc;
        }
    } else if (dst_st.type == ZV_FILE_TYPE_DIR) {
        // Copying "/a/f" to the folder "/d" writes "/d/f". Copying "/d/f" to "/d" would give
        // "/d/f" again, the source itself, which the test below refuses.
        target = join(dst, last_component(src));
        if (target == src)
            return EINVAL;
        // The joined name is a new path that may itself be a link, so it needs its own check
        // before it is written.
        int rc = contained(pvcl, target.c_str(), true);
        if (rc != 0)
            return rc;
    }
    int rc = st.type == ZV_FILE_TYPE_LNK ? copy_link(pvcl, src, target.c_str())
                                         : zv_file_copy(src, target.c_str(), st.mode & 07777);
    if (rc == 0 && st.type != ZV_FILE_TYPE_LNK)
        rc = set_owner(pvcl, target.c_str(), false);
    return rc;
}

} // namespace

/* ---- Slots ------------------------------------------------------------------------ */

int browse_info(pvcl_t *pvcl, pvcl_info_t *info) {
    if (!info)
        return EINVAL;
    // Zeroed first because the error path frees the whole structure, and the pointers not yet
    // filled must be NULL by then.
    memset(info, 0, sizeof *info);
    char os[1024];
    int rc = zv_platform_os(os, sizeof os);
    zv_platform_locale_t loc;
    if (rc == 0)
        rc = zv_platform_getlocale(&loc);
    if (rc == 0) {
        info->os = strdup(os);
        info->language = strdup(loc.language);
        info->territory = strdup(loc.territory);
        info->codeset = strdup(loc.codeset);
        if (!info->os || !info->language || !info->territory || !info->codeset)
            rc = ENOMEM;
    }
    // With a docroot, paths are relative to it, so the only root reported is "/" and the docroot's
    // real place is not shown. Without one, the host's drives are the roots.
    if (rc == 0 && cfg(pvcl)->docroot[0]) {
        info->roots = static_cast<char **>(calloc(1, sizeof(char *)));
        if (info->roots && (info->roots[0] = strdup("/")) != nullptr)
            info->nroots = 1;
        else
            rc = ENOMEM;
    } else if (rc == 0) {
        zv_platform_drive_t *drives = nullptr;
        rc = zv_platform_drives(&drives);
        uint32_t n = 0;
        for (zv_platform_drive_t *d = drives; d; d = d->next)
            n++;
        if (rc == 0 && n > 0) {
            info->roots = static_cast<char **>(calloc(n, sizeof(char *)));
            if (!info->roots)
                rc = ENOMEM;
            for (zv_platform_drive_t *d = drives; rc == 0 && d; d = d->next) {
                // The count grows only after a successful copy, so it never covers an empty slot.
                info->roots[info->nroots] = strdup(d->path);
                if (!info->roots[info->nroots])
                    rc = ENOMEM;
                else
                    info->nroots++;
            }
        }
        zv_platform_free_drives(&drives);
    }
    if (rc != 0)
        pvcl_free_info(info);
    return rc;
}

// Lists |path| itself as the first entry, then, for a directory, its direct children that match
// the patterns. On success the array and its entries belong to the caller; on failure |out| stays
// NULL and |count| 0.
int browse_ls(pvcl_t *pvcl, const char *path, uint64_t pass, const char *const *patterns,
              uint32_t npatterns, pvcl_lsstat_t ***out, uint32_t *count) {
    (void)pass;
    if (!out || !count)
        return EINVAL;
    *out = nullptr;
    *count = 0;
    char full[PVCL_DIRECT_PATH_MAX];
    int rc = full_path(pvcl, path, full, sizeof full, false);
    if (rc != 0)
        return rc;
    bool exit_on_error = cfg(pvcl)->exit_on_error != 0;
    ls_result result;
    int err = 0;
    // The name is a placeholder: whether it becomes "." or the last component depends on the type,
    // which is known only after the examination.
    pvcl_lsstat_t *top = examine(pvcl, full, "", true, &err);
    if (!top)
        return err;
    // A failure on the listed item itself fails the call, whereas a child's failure is kept in its
    // entry unless exit_on_error is set.
    if (top->error != 0) {
        rc = top->error;
        pvcl_lsstat_free(top);
        return rc;
    }
    bool is_dir = top->type == ZV_FILE_TYPE_DIR;
    free(top->name);
    top->name = strdup(is_dir ? "." : last_component(full));
    // Handed to |result| before the error test, so that the return below frees it.
    result.items.push_back(top);
    if (err != 0 || !top->name)
        return ENOMEM;
    if (!is_dir && npatterns > 0 && !matches(top->name, patterns, npatterns, nullptr)) {
        if (exit_on_error)
            return ENOENT;
        // Without exit_on_error a non-directory that matches no pattern is still returned,
        // carrying ENOENT.
        top->error = ENOENT;
    }
    if (is_dir) {
        // A directory reached through a link is read only when the link stays inside.
        rc = contained(pvcl, full, true);
        zv_dir_t dir;
        zv_dir_init(&dir);
        if (rc == 0)
            rc = zv_dir_open(full, &dir);
        if (rc != 0)
            return rc;
        char name[ZV_DIR_NAME_MAX];
        while ((rc = zv_dir_next(&dir, name)) == 0) {
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
                continue;
            if (npatterns > 0 && !matches(name, patterns, npatterns, nullptr))
                continue;
            std::string child = join(full, name);
            pvcl_lsstat_t *e = examine(pvcl, child.c_str(), name, false, &err);
            // The entry is stored before |err| is looked at: examine can return an entry and an
            // error together, and the entry must still be freed.
            if (e)
                result.items.push_back(e);
            if (!e || err != 0) {
                zv_dir_close(&dir);
                return err ? err : ENOMEM;
            }
            if (e->error != 0 && exit_on_error) {
                rc = e->error;
                zv_dir_close(&dir);
                return rc;
            }
        }
        zv_dir_close(&dir);
        if (rc != EDIREND)
            return rc;
    }
    pvcl_lsstat_t **array =
        static_cast<pvcl_lsstat_t **>(calloc(result.items.size(), sizeof(pvcl_lsstat_t *)));
    if (!array)
        return ENOMEM;
    for (size_t i = 0; i < result.items.size(); i++)
        array[i] = result.items[i];
    *count = static_cast<uint32_t>(result.items.size());
    // The entries now belong to the array; clearing the list keeps its destructor from freeing
    // them.
    result.items.clear();
    *out = array;
    return 0;
}

// Reports all mounts the platform lists. |path| is only checked for validity and does not narrow
// the result.
int browse_df(pvcl_t *pvcl, const char *path, pvcl_mnt_t ***out, uint32_t *count) {
    if (!out || !count)
        return EINVAL;
    *out = nullptr;
    *count = 0;
    char full[PVCL_DIRECT_PATH_MAX];
    int rc = full_path(pvcl, path, full, sizeof full, true);
    if (rc != 0)
        return rc;
    zv_platform_mnt_t *mounts = nullptr;
    rc = zv_platform_mnt(&mounts);
    if (rc != 0)
        return rc;
    uint32_t n = 0;
    for (zv_platform_mnt_t *m = mounts; m; m = m->next)
        n++;
    // At least one slot is requested, since calloc may return NULL for a size of zero and that
    // would read as ENOMEM below.
    pvcl_mnt_t **array = static_cast<pvcl_mnt_t **>(calloc(n ? n : 1, sizeof(pvcl_mnt_t *)));
    uint32_t made = 0;
    for (zv_platform_mnt_t *m = mounts; array && m; m = m->next) {
        pvcl_mnt_t *e = static_cast<pvcl_mnt_t *>(calloc(1, sizeof *e));
        if (!e) {
            rc = ENOMEM;
            break;
        }
        // The sizes are those of the destination, so the platform's fields must be at least as
        // large.
        memcpy(e->device, m->device, sizeof e->device);
        memcpy(e->mount_point, m->mount_point, sizeof e->mount_point);
        memcpy(e->fs_type, m->fs_type, sizeof e->fs_type);
        e->total_bytes = m->total_bytes;
        e->used_bytes = m->used_bytes;
        e->avail_bytes = m->avail_bytes;
        e->file_nodes = m->file_nodes;
        array[made++] = e;
    }
    // The platform's list is released before the results are tested, so each return below is free
    // of it.
    zv_platform_free_mnt(&mounts);
    if (!array)
        return ENOMEM;
    if (rc != 0) {
        pvcl_free_mnt_array(array, made);
        return rc;
    }
    *out = array;
    *count = made;
    return 0;
}

int browse_du(pvcl_t *pvcl, const char *path, uint64_t pass, int follow,
              const char *const *patterns, uint32_t npatterns, const char *suffix1,
              const char *suffix2, const char *base, pvcl_du_totals_t *totals) {
    (void)pass;
    if (!totals)
        return EINVAL;
    char full[PVCL_DIRECT_PATH_MAX];
    int rc = full_path(pvcl, path, full, sizeof full, follow != 0);
    if (rc != 0)
        return rc;
    du_state s;
    s.pvcl = pvcl;
    s.follow = follow;
    s.patterns = patterns;
    // A NULL list counts as empty, which keeps matches from reading through it.
    s.npatterns = patterns ? npatterns : 0;
    s.suffix1 = suffix1;
    s.suffix2 = suffix2;
    s.base_is_dir = false;
    // The totals are not reset here: the walk adds to the values the caller put in.
    s.totals = totals;
    if (base) {
        char bfull[PVCL_DIRECT_PATH_MAX];
        rc = full_path(pvcl, base, bfull, sizeof bfull, true);
        if (rc != 0)
            return rc;
        s.base = bfull;
        zv_stat_t st;
        // A base that does not exist is treated like a file, so paths are compared with it as a
        // plain prefix, without the '/' boundary.
        s.base_is_dir = zv_file_stat(bfull, &st, 0) == 0 && st.type == ZV_FILE_TYPE_DIR;
    }
    return du_walk(s, full, nullptr, 0);
}

// Gives the MD5 of one file as an array holding a single hex string, both owned by the caller.
// Kind 0 is the only one accepted.
int browse_checksum(pvcl_t *pvcl, const char *path, int kind, char ***out, uint32_t *count) {
    if (!out || !count)
        return EINVAL;
    *out = nullptr;
    *count = 0;
    if (kind != 0)
        return EINVAL;
    char full[PVCL_DIRECT_PATH_MAX];
    int rc = full_path(pvcl, path, full, sizeof full, true);
    if (rc != 0)
        return rc;
    zv_md5sum_t sum;
    rc = zv_file_md5(nullptr, full, &sum);
    if (rc != 0)
        return rc;
    char **array = static_cast<char **>(calloc(1, sizeof(char *)));
    if (!array || !(array[0] = strdup(sum.hex))) {
        free(array);
        return ENOMEM;
    }
    *out = array;
    *count = 1;
    return 0;
}

int item_copy(pvcl_t *pvcl, const char *src, const char *dst, int keep_links,
              const mode_t *dir_mode) {
    zv_dbg("[%s] src [%s], dst [%s]", "_item_copy", src ? src : "", dst ? dst : "");
    char sfull[PVCL_DIRECT_PATH_MAX], dfull[PVCL_DIRECT_PATH_MAX];
    // The two paths are resolved with different last arguments, and the source's status is read
    // afterwards according to |keep_links|.
    int rc = full_path(pvcl, src, sfull, sizeof sfull, false);
    if (rc == 0)
        rc = full_path(pvcl, dst, dfull, sizeof dfull, true);
    if (rc != 0)
        return rc;
    zv_stat_t st;
    rc = keep_links ? zv_file_stat(sfull, &st, ZV_STAT_NOFOLLOW)
                    : follow_stat(pvcl, sfull, &st, nullptr);
    if (rc != 0)
        return rc;
    if (st.type != ZV_FILE_TYPE_DIR)
        return copy_file(pvcl, st, sfull, dfull, dir_mode);
    // Without this test the walk would meet the folders it is creating: a copy of "/a" to "/a/b"
    // would find "b" inside its own source.
    if (same_or_inside(sfull, dfull)) {
        plog(pvcl, PVCL_LOG_DBG, "Cannot copy a directory, '%s', into itself, '%s'", sfull, dfull);
        return EINVAL;
    }
    std::vector<dir_id> stack;
    dir_id id;
    // Called only for the identity it stores; the stack is still empty, so nothing can be found.
    // The pushed identity lets rec_copy notice a link that leads back to the top.
    on_stack(stack, sfull, &id);
    stack.push_back(id);
    zv_stat_t dst_st;
    // A missing destination becomes the copy itself: "/s" to "/d" puts "/s/f" at "/d/f". If "/d"
    // is already a directory, the copy goes one level down and the file ends up at "/d/s/f".
    if (zv_file_stat(dfull, &dst_st, 0) != 0) {
        rc = make_dir(pvcl, dfull, st.mode & 07777, true);
        return rc != 0 ? rc : rec_copy(pvcl, sfull, dfull, keep_links, stack);
    }
    if (dst_st.type != ZV_FILE_TYPE_DIR)
        return EINVAL;
    std::string sub = join(dfull, last_component(sfull));
    rc = contained(pvcl, sub.c_str(), true);
    if (rc == 0)
        rc = make_dir(pvcl, sub.c_str(), dst_st.mode & 07777, false);
    return rc != 0 ? rc : rec_copy(pvcl, sfull, sub, keep_links, stack);
}

} // namespace pvcl_direct
