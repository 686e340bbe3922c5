/*
 * vrel_ds_inprog.cpp - the receiver's in-progress files (see the header).
 */
#include "vrel_ds_inprog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>

#include "vrel_meta.h"
#include "zv_endian.h"
#include "zv_log.h"

namespace {

const uint8_t kMarkMagic[4] = {'Z', 'V', 'P', '1'};

uint64_t mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

/* The mark of the file with the identity |id| under |leaf| for |target| into |out|. */
void mark_of(const meta_ident_t &id, uint64_t leaf, uint64_t target, uint8_t *out) {
    memcpy(out, kMarkMagic, 4);
    zv_put_be64(out + 4, id.ino);
    zv_put_be64(out + 12, static_cast<uint64_t>(id.btime));
    zv_put_be32(out + 20, id.btime_nsec);
    zv_put_be64(out + 24, leaf);
    zv_put_be64(out + 32, target);
}

/*
 * Whether the file open on |fd| is marked as itself under the name |leaf|: true with the hash of
 * its target in |*target|. |mine| asks for a file this receiver may take: a regular file of this
 * process's user with one link (else any regular file).
 */
bool marked(int fd, const char *leaf, bool mine, uint64_t *target) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (mine && (st.st_nlink != 1 || st.st_uid != geteuid()))
        return false;
    uint8_t raw[VREL_DS_INPROG_MARK_SIZE + 1];
    const ssize_t n = fgetxattr(fd, VREL_DS_INPROG_ATTR, raw, sizeof(raw));
    if (n != VREL_DS_INPROG_MARK_SIZE || memcmp(raw, kMarkMagic, 4) != 0)
        return false;
    meta_ident_t id;
    if (meta_ident_of_fd(fd, &id) != 0)
        return false;
    const bool same = zv_get_be64(raw + 4) == id.ino &&
                      static_cast<int64_t>(zv_get_be64(raw + 12)) == id.btime &&
                      zv_get_be32(raw + 20) == id.btime_nsec &&
                      zv_get_be64(raw + 24) == vrel_ds_inprog_hash(leaf);
    if (same && target != nullptr)
        *target = zv_get_be64(raw + 32);
    return same;
}

/* Opens |leaf| in |dir| as it stands, never through a link, never waiting on a FIFO. */
int open_as_is(int dir, const char *leaf, int how) {
    const int fd = openat(dir, leaf, how | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0)
        (void)fcntl(fd, F_SETFL, 0);
    return fd;
}

/* Removes |leaf| in |dir| while it still leads to the file open on |fd|: true when it went. */
bool unlink_own(int dir, const char *leaf, int fd) {
    struct stat mine, there;
    if (fstat(fd, &mine) != 0 || fstatat(dir, leaf, &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        mine.st_dev != there.st_dev || mine.st_ino != there.st_ino)
        return false;
    return unlinkat(dir, leaf, 0) == 0;
}

/*
 * Makes or takes |leaf| for the target hashed |target| and named |target_leaf|: made where
 * nothing stands, taken (cut to 0 bytes) where a leftover of that target does. -1 with EBUSY
 * where a writer holds an in-progress file of that target there, with EEXIST where anything
 * else stands there, or with the error of the make.
 */
int make_or_take(int dir, const char *leaf, const char *target_leaf, uint64_t target, unsigned mode,
                 int *taken) {
    *taken = 0;
    int fd = openat(dir, leaf, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
    if (fd >= 0) {
        (void)vrel_ds_inprog_lock(fd);
        (void)vrel_ds_inprog_mark(fd, leaf, target_leaf);
        return fd;
    }
    if (errno != EEXIST)
        return -1;
    uint64_t of = 0;
    const int what = vrel_ds_inprog_look(dir, leaf, &of, &fd);
    if (what == VREL_DS_INPROG_LIVE && of == target) {
        errno = EBUSY;
        return -1;
    }
    if (what != VREL_DS_INPROG_LEFT || of != target || ftruncate(fd, 0) != 0) {
        if (fd >= 0)
            close(fd);
        errno = EEXIST;
        return -1;
    }
    *taken = 1;
    (void)fchmod(fd, static_cast<mode_t>(mode)); // an earlier version's may be wider
    zv_log("In-progress file %s, left by an earlier transfer of %s, is taken again", leaf,
           target_leaf);
    return fd;
}

} // namespace

extern "C" {

uint64_t vrel_ds_inprog_hash(const char *name) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const char *p = name != nullptr ? name : ""; *p != '\0'; p++) {
        h ^= static_cast<uint8_t>(*p);
        h *= 0x100000001b3ull;
    }
    return mix(h);
}

void vrel_ds_inprog_slot_name(const char *target_leaf, unsigned slot, char *out) {
    const uint64_t h = mix(vrel_ds_inprog_hash(target_leaf) + 0x9E3779B97F4A7C15ull * (slot + 1));
    snprintf(out, META_HIDDEN_LEN + 1, "%s%016llx", META_HIDDEN_PREFIX,
             static_cast<unsigned long long>(h));
}

int vrel_ds_inprog_mark(int fd, const char *leaf, const char *target_leaf) {
    meta_ident_t id;
    int rc = meta_ident_of_fd(fd, &id);
    if (rc != 0)
        return rc;
    uint8_t raw[VREL_DS_INPROG_MARK_SIZE];
    mark_of(id, vrel_ds_inprog_hash(leaf), vrel_ds_inprog_hash(target_leaf), raw);
    if (fsetxattr(fd, VREL_DS_INPROG_ATTR, raw, sizeof(raw), 0) == 0)
        return 0;
    rc = errno;
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        zv_log("In-progress files cannot be marked here (error=%d): what a killed receiver leaves "
               "beside a target stays, and is sent as a user's file",
               rc);
    return rc;
}

void vrel_ds_inprog_unmark(int fd) {
    if (fd >= 0 && fremovexattr(fd, VREL_DS_INPROG_ATTR) != 0 && errno != ENODATA &&
        zv_dbg_level() >= 1)
        zv_dbg("Cannot take the in-progress mark off fd %d (error=%d)", fd, errno);
}

int vrel_ds_inprog_lock(int fd) {
    struct flock fl = {}; // the whole file, from its start
    fl.l_type = F_WRLCK;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0 || (errno != EAGAIN && errno != EACCES) ? 0 : EAGAIN;
}

int vrel_ds_inprog_look(int dir, const char *leaf, uint64_t *target, int *fd) {
    if (fd != nullptr)
        *fd = -1;
    const int f = open_as_is(dir, leaf, O_RDWR);
    if (f < 0)
        return VREL_DS_INPROG_NONE;
    uint64_t of = 0;
    if (!marked(f, leaf, true, &of)) {
        close(f);
        return VREL_DS_INPROG_NONE;
    }
    if (target != nullptr)
        *target = of;
    // A lock another holds is a writer at work; taking it keeps every other receiver off the
    // leftover while the caller acts on it.
    const int what = vrel_ds_inprog_lock(f) == EAGAIN ? VREL_DS_INPROG_LIVE : VREL_DS_INPROG_LEFT;
    if (what == VREL_DS_INPROG_LEFT && fd != nullptr)
        *fd = f;
    else
        close(f);
    return what;
}

int vrel_ds_inprog_at_path(const char *path) {
    if (path == nullptr)
        return 0;
    const int fd = open_as_is(AT_FDCWD, path, O_RDONLY);
    if (fd < 0)
        return 0;
    const char *slash = strrchr(path, '/');
    const bool is = marked(fd, slash != nullptr ? slash + 1 : path, false, nullptr);
    close(fd);
    return is ? 1 : 0;
}

int vrel_ds_inprog_make(int dir, const char *target_leaf, unsigned mode, char *leaf, int *taken) {
    const uint64_t target = vrel_ds_inprog_hash(target_leaf);
    for (unsigned slot = 0; slot < VREL_DS_INPROG_SLOTS; slot++) {
        vrel_ds_inprog_slot_name(target_leaf, slot, leaf);
        const int fd = make_or_take(dir, leaf, target_leaf, target, mode, taken);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    // Every slot holds another file: a name of its own, which no later transfer looks for.
    *taken = 0;
    const int fd = meta_make_hidden(dir, mode, leaf);
    if (fd >= 0) {
        (void)vrel_ds_inprog_lock(fd);
        (void)vrel_ds_inprog_mark(fd, leaf, target_leaf);
    }
    return fd;
}

int vrel_ds_inprog_take(int dir, const char *leaf, const char *target_leaf, unsigned mode,
                        int *taken) {
    return make_or_take(dir, leaf, target_leaf, vrel_ds_inprog_hash(target_leaf), mode, taken);
}

int vrel_ds_inprog_sweep(int dir, const char *target_leaf, const char *partial, const char *keep) {
    const uint64_t target = vrel_ds_inprog_hash(target_leaf);
    int removed = 0;
    char name[META_HIDDEN_LEN + 1];
    for (unsigned slot = 0; slot <= VREL_DS_INPROG_SLOTS; slot++) {
        const char *leaf = name;
        if (slot == VREL_DS_INPROG_SLOTS)
            leaf = partial;
        else
            vrel_ds_inprog_slot_name(target_leaf, slot, name);
        struct stat st;
        if (leaf == nullptr || (keep != nullptr && strcmp(leaf, keep) == 0) ||
            fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        int fd = -1;
        uint64_t of = 0;
        const int what = vrel_ds_inprog_look(dir, leaf, &of, &fd);
        if (what == VREL_DS_INPROG_LIVE && of == target) {
            errno = EBUSY; // another writer of the target, which the caller makes way for
            return -1;
        }
        if (fd < 0)
            continue;
        if (of == target && unlink_own(dir, leaf, fd)) {
            removed++;
            zv_log("Removed %s, left by an earlier transfer of %s", leaf, target_leaf);
        }
        close(fd);
    }
    return removed;
}

int vrel_ds_inprog_drop(int dir, const char *leaf, int fd) {
    const bool gone = fd >= 0 && unlink_own(dir, leaf, fd);
    if (fd >= 0)
        close(fd);
    return gone ? 1 : 0;
}

int vrel_ds_inprog_written(int dir, const char *target_leaf, const char *suffix) {
    const uint64_t target = vrel_ds_inprog_hash(target_leaf);
    char name[META_NAME_MAX + 1];
    for (unsigned slot = 0; slot <= VREL_DS_INPROG_SLOTS; slot++) {
        if (slot < VREL_DS_INPROG_SLOTS)
            vrel_ds_inprog_slot_name(target_leaf, slot, name);
        else if (suffix == nullptr || suffix[0] == '\0' ||
                 snprintf(name, sizeof(name), "%s%s", target_leaf, suffix) >=
                     static_cast<int>(sizeof(name)))
            break;
        struct stat st;
        uint64_t of = 0;
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            vrel_ds_inprog_look(dir, name, &of, nullptr) == VREL_DS_INPROG_LIVE && of == target)
            return 1;
    }
    return 0;
}

int vrel_ds_inprog_remove_left(int dir, const char *leaf) {
    int fd = -1;
    const int what = vrel_ds_inprog_look(dir, leaf, nullptr, &fd);
    if (what != VREL_DS_INPROG_LEFT)
        return what;
    if (unlink_own(dir, leaf, fd))
        zv_log("Removed %s, an in-progress file an earlier transfer left", leaf);
    close(fd);
    return what;
}

} // extern "C"
