/*
 * zv_dir.cpp - local directories: listing, creation, deletion and walks.
 */
#include "zv_dir.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zv_errors.h"
#include "zv_file.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_str.h"

namespace {

// Must be called straight after the failing call, before anything else can change errno. The
// fallback keeps a failure from being returned as 0, which callers read as success.
int sys_err(int fallback = EIO) {
    return errno != 0 ? errno : fallback;
}

bool is_dot(const char *name) {
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

} // namespace

int zv_dir_init(zv_dir_t *dir) {
    if (dir == nullptr)
        return EINVAL;
    dir->dir = nullptr;
    return 0;
}

int zv_dir_open(const char *path, zv_dir_t *dir) {
    if (path == nullptr || dir == nullptr)
        return EINVAL;
    DIR *d = opendir(path);
    if (d == nullptr)
        return sys_err();
    // Written only once opendir has succeeded, so a failed open leaves the handle as it was.
    dir->dir = d;
    return 0;
}

int zv_dir_valid(const zv_dir_t *dir) {
    if (dir == nullptr)
        return EINVAL;
    return dir->dir != nullptr ? 1 : 0;
}

int zv_dir_next(zv_dir_t *dir, char *name) {
    if (dir == nullptr || name == nullptr)
        return EINVAL;
    if (dir->dir == nullptr)
        return EBADF;
    // readdir returns NULL both at the end and on an error. Clearing errno first is what lets the
    // test below tell EDIREND from a read error.
    errno = 0;
    struct dirent *ent = readdir(dir->dir);
    if (ent == nullptr)
        return errno != 0 ? errno : EDIREND;
    if (ent->d_name[0] == 0)
        return EIO;
    int rc = zv_str_ncpy(name, ent->d_name, ZV_DIR_NAME_MAX);
    // A failed copy leaves an empty string, so the caller cannot take a partial name for a real
    // entry.
    if (rc != 0)
        name[0] = 0;
    return rc;
}

int zv_dir_close(zv_dir_t *dir) {
    if (dir == nullptr)
        return EINVAL;
    if (dir->dir == nullptr)
        return EBADF;
    if (closedir(dir->dir) != 0)
        return sys_err();
    dir->dir = nullptr;
    return 0;
}

/* ---- Creation ----------------------------------------------------------------- */

int zv_dir_create(const char *path, mode_t mode, int recursive) {
    return zv_dir_create_callback(path, mode, recursive, nullptr, nullptr);
}

int zv_dir_create_callback(const char *path, mode_t mode, int recursive, zv_dir_create_cb_t cb,
                           void *ctx) {
    if (path == nullptr || path[0] == 0)
        return EINVAL;
    zv_stat_t st;
    int rc = zv_file_stat(path, &st, ZV_STAT_NOFOLLOW);
    if (rc == 0) {
        // The link itself was examined first; now its target decides. A dangling link returns the
        // error of this second stat instead of reaching mkdir, where the link's name is already
        // taken.
        if (zv_islnk(st.mode)) {
            rc = zv_file_stat(path, &st, 0);
            if (rc != 0)
                return rc;
        }
        if (!zv_isdir(st.mode))
            return ENOTDIR;
        return cb != nullptr ? cb(path, 0, ctx) : 0;
    }
    if (rc != ENOENT)
        return rc;

    if (recursive) {
        /* Every prefix that ends before a "/" with more name after it; a
         * trailing "/" names the target itself, not a prefix. */
        for (const char *sep = zv_path_next_dirsep(path); sep != nullptr;
             sep = zv_path_next_dirsep(sep)) {
            const char *after = sep;
            while (*after == '/')
                after++;
            if (*after == 0)
                break;
            // The separator itself is left out: in "/x/y/z" the ones at offsets 2 and 4 give "/x"
            // and "/x/y".
            size_t len = (size_t)(sep - path);
            if (len > ZV_PATH_MAX - 1)
                return ERANGE;
            char prefix[ZV_PATH_MAX];
            memcpy(prefix, path, len);
            prefix[len] = 0;
            // No recursion is needed because shorter prefixes were handled in earlier rounds. A
            // non-zero callback result also stops here, before the target is made; directories
            // already created stay.
            rc = zv_dir_create_callback(prefix, mode, 0, cb, ctx);
            if (rc != 0)
                return rc;
        }
    }
    if (mkdir(path, mode) != 0)
        return sys_err();
    return cb != nullptr ? cb(path, 1, ctx) : 0;
}

namespace {

// Climbs from the target until a stat finds something that exists, then makes directories as the
// calls return. With only "/a" present, "/a/b/c" recurses to "/a/b" and "/a"; "/a" returns 0, then
// "/a/b" is made and reported, then "/a/b/c".
int create2(const char *path, mode_t mode, zv_dir_create_cb_t cb, void *ctx, int depth) {
    if (path == nullptr || path[0] == 0)
        return EINVAL;
    zv_stat_t st;
    int rc = zv_file_stat(path, &st, ZV_STAT_NOFOLLOW);
    if (rc == 0)
        return 0;
    if (rc != ENOENT)
        return rc;
    // Each level holds a ZV_PATH_MAX buffer on the stack, so the depth has to be bounded. The
    // target is depth 0.
    if (depth >= 1024)
        return ELOOP;
    char parent[ZV_PATH_MAX];
    // A parent equal to the path means there is nothing further up; recursing on it would make no
    // progress.
    if (zv_path_parent_dir(path, parent, sizeof(parent)) < 0 || strcmp(parent, path) == 0)
        return EINVAL;
    rc = create2(parent, mode, cb, ctx, depth + 1);
    // EEXIST means the parent appeared between its stat and its mkdir, which serves just as well.
    // A callback that returns EEXIST for the parent is passed over the same way.
    if (rc != 0 && rc != EEXIST)
        return rc;
    if (mkdir(path, mode) != 0)
        return sys_err();
    return cb != nullptr ? cb(path, 1, ctx) : 0;
}

} // namespace

int zv_dir_create_callback2(const char *path, mode_t mode, zv_dir_create_cb_t cb, void *ctx) {
    return create2(path, mode, cb, ctx, 0);
}

/* ---- Deletion ----------------------------------------------------------------- */

int zv_dir_delete(const char *path, int recursive) {
    if (path == nullptr || path[0] == 0)
        return EINVAL;
    if (recursive) {
        /* A link names no directory of its own: never empty the tree it points at. */
        zv_stat_t self;
        int rc = zv_file_stat(path, &self, ZV_STAT_NOFOLLOW);
        if (rc != 0)
            return rc;
        if (!zv_isdir(self.mode))
            return ENOTDIR;
        // Subdirectories are only noted during the listing and deleted after the stream is closed,
        // so the recursion holds one open stream at a time however deep the tree is.
        std::vector<std::string> subdirs;
        zv_dir_t dir;
        zv_dir_init(&dir);
        rc = zv_dir_open(path, &dir);
        if (rc == 0) {
            char name[ZV_DIR_NAME_MAX];
            while (rc == 0) {
                rc = zv_dir_next(&dir, name);
                if (rc == EDIREND) {
                    rc = 0;
                    break;
                }
                // On an error, continue goes back to the loop condition, which ends the loop with
                // rc kept.
                if (rc != 0 || is_dot(name))
                    continue;
                char full[ZV_PATH_MAX];
                rc = zv_file_append_path(path, name, full, sizeof(full));
                if (rc != 0)
                    break;
                zv_stat_t st;
                rc = zv_file_stat(full, &st, ZV_STAT_NOFOLLOW);
                if (rc != 0)
                    break;
                if (zv_isdir(st.mode)) {
                    // emplace_back may throw, and no exception may leave a function with C
                    // linkage; it becomes an error code here.
                    try {
                        subdirs.emplace_back(name);
                    } catch (...) {
                        rc = ENOMEM;
                    }
                } else {
                    rc = zv_file_delete(full);
                }
            }
            /* The stream is dropped either way; its close error changes nothing. */
            (void)zv_dir_close(&dir);

            char base[ZV_PATH_MAX];
            if (rc == 0 && !subdirs.empty()) {
                if (zv_path_canonical_path(path, base, sizeof(base)) != 0)
                    rc = ENAMETOOLONG;
                size_t blen = strlen(base);
                if (rc == 0 && blen > 0 && base[blen - 1] != '/') {
                    // Room for the slash and the terminator: with a 2048-byte buffer, a length of
                    // 2046 still fits and 2047 does not.
                    if (blen + 2 > sizeof(base))
                        rc = ENAMETOOLONG;
                    else
                        memcpy(base + blen, "/", 2);
                }
            }
            for (size_t i = 0; rc == 0 && i < subdirs.size(); i++) {
                // At this point the non-directory entries and the earlier subdirectories are
                // already gone; stopping here keeps this subdirectory, the later ones and the
                // directory itself.
                if (subdirs[i].find('\\') != std::string::npos) {
                    zv_err("Does not support removing files or directories when path='\\'.");
                    rc = EINVAL;
                    break;
                }
                char sub[ZV_PATH_MAX];
                size_t pos = 0;
                rc = zv_str_to(sub, base, sizeof(sub), &pos);
                if (rc == 0)
                    rc = zv_str_to(sub, subdirs[i].c_str(), sizeof(sub), &pos);
                if (rc == 0)
                    rc = zv_dir_delete(sub, 1);
            }
        }
        if (rc != 0)
            return rc;
    }
    // Without the recursive flag this is the only step, so a directory with content gives rmdir's
    // own error.
    if (rmdir(path) != 0)
        return sys_err();
    return 0;
}

/* ---- Walks ---------------------------------------------------------------------- */

namespace {

// One level of the walk. Frames form a stack linked from the deepest directory to the root; the
// path is kept because readdir yields bare names that must be joined to it.
struct Frame {
    DIR *dir;                   /* open stream; NULL for the single-file frame */
    char path[ZV_DIR_NAME_MAX]; /* this directory's (or the file's) path */
    Frame *parent;
};

} // namespace

// The walk is over when top is NULL. With single_file set, the sole frame has no stream and must
// not be read from.
struct zv_dir_walk {
    Frame *top;
    int single_file;
};

namespace {

// Needs a non-NULL top; callers check that first.
void pop_frame(zv_dir_walk_t *walk) {
    Frame *f = walk->top;
    if (f->dir != nullptr)
        (void)closedir(f->dir);
    walk->top = f->parent;
    free(f);
}

} // namespace

int zv_dir_walk_init(zv_dir_walk_t **walk, const char *path) {
    if (walk == nullptr)
        return EINVAL;
    *walk = nullptr;
    if (path == nullptr)
        return EINVAL;
    zv_dir_walk_t *w = (zv_dir_walk_t *)calloc(1, sizeof(*w));
    Frame *f = (Frame *)calloc(1, sizeof(Frame));
    if (w == nullptr || f == nullptr) {
        free(w);
        free(f);
        return ENOMEM;
    }
    // Attached before the steps that can fail, so that the release below also frees the frame.
    // calloc left its stream NULL, which pop_frame accepts.
    w->top = f;
    int rc = 0;
    if (strnlen(path, ZV_DIR_NAME_MAX) >= ZV_DIR_NAME_MAX) {
        rc = EBUFFER;
    } else {
        strcpy(f->path, path);
        zv_stat_t st;
        rc = zv_file_stat(path, &st, 0);
        if (rc == 0) {
            if (zv_isdir(st.mode)) {
                f->dir = opendir(path);
                if (f->dir == nullptr)
                    rc = sys_err();
            } else if (zv_isreg(st.mode)) {
                w->single_file = 1;
            } else {
                rc = ENOTDIR;
            }
        }
    }
    if (rc != 0) {
        zv_dir_walk_release(&w);
        return rc;
    }
    *walk = w;
    return 0;
}

// For a root "r" holding "a/f", successive calls yield "r/a" (DIR), "r/a/f" (FILE), ".." for a,
// ".." for r, then EDIREND.
int zv_dir_walk_iterate(zv_dir_walk_t *walk, char *buf, size_t size, int *kind) {
    if (walk == nullptr || buf == nullptr || size == 0)
        return EINVAL;
    if (walk->top == nullptr)
        return EDIREND;
    Frame *top = walk->top;
    if (walk->single_file) {
        // Copied before the frame is popped, so a call that fails here can be repeated with a
        // larger buffer.
        int rc = zv_str_ncpy(buf, top->path, size);
        if (rc != 0)
            return rc;
        if (kind != nullptr)
            *kind = ZV_DIR_WALK_FILE;
        pop_frame(walk);
        return 0;
    }
    for (;;) {
        errno = 0;
        struct dirent *ent = readdir(top->dir);
        if (ent == nullptr) {
            if (errno != 0)
                return errno;
            // Checked before the pop: after EBUFFER the frame is still on top, and a later call
            // meets the same end again.
            if (size < 3)
                return EBUFFER;
            memcpy(buf, "..", 3);
            pop_frame(walk);
            if (kind != nullptr)
                *kind = ZV_DIR_WALK_END;
            return 0;
        }
        if (is_dot(ent->d_name))
            continue;
        // readdir has already moved past this entry, so an error from here on skips it and the
        // next call goes on with the following one.
        int rc = zv_file_append_path(top->path, ent->d_name, buf, size);
        if (rc != 0)
            return rc;
        zv_stat_t st;
        rc = zv_file_stat(buf, &st, 0);
        if (rc != 0)
            return rc;
        int k = ZV_DIR_WALK_OTHER;
        if (zv_isreg(st.mode)) {
            k = ZV_DIR_WALK_FILE;
        } else if (zv_isdir(st.mode)) {
            // The caller's buffer may be larger than a frame's path, so a path that fitted there
            // can still be too long for the strcpy below.
            if (strnlen(buf, ZV_DIR_NAME_MAX) >= ZV_DIR_NAME_MAX)
                return EBUFFER;
            Frame *f = (Frame *)calloc(1, sizeof(Frame));
            if (f == nullptr)
                return ENOMEM;
            strcpy(f->path, buf);
            f->dir = opendir(buf);
            if (f->dir == nullptr) {
                rc = sys_err();
                free(f);
                return rc;
            }
            // Linked only after opendir succeeded, so a failure leaves the walk in the current
            // directory. From the next call on, entries come from the new top, which puts a
            // directory before its content.
            f->parent = top;
            walk->top = f;
            k = ZV_DIR_WALK_DIR;
        }
        if (kind != nullptr)
            *kind = k;
        return 0;
    }
}

// Right after a ZV_DIR_WALK_DIR result this skips that directory's content. No ZV_DIR_WALK_END is
// reported for a level left this way, so callers that count depth must adjust it themselves.
// Popping the root ends the walk.
int zv_dir_walk_pop(zv_dir_walk_t *walk) {
    if (walk == nullptr || walk->top == nullptr)
        return EINVAL;
    pop_frame(walk);
    return 0;
}

int zv_dir_walk_release(zv_dir_walk_t **walk) {
    if (walk == nullptr || *walk == nullptr)
        return EINVAL;
    // A walk abandoned midway still has one open stream per level.
    while ((*walk)->top != nullptr)
        pop_frame(*walk);
    free(*walk);
    *walk = nullptr;
    return 0;
}
