/*
 * zv_beneath.cpp - names resolved beneath a folder held open (see the header).
 */
#include "zv_beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "zv_errors.h"
#include "zv_path.h"
#include "zv_str.h"

namespace {

/* -1 not probed yet, 0 the kernel cannot, 1 it can. */
std::atomic<int> g_kernel{-1};
std::atomic<bool> g_force_walk{false};

constexpr uint64_t k_resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

/* openat2 of |name| below |dir_fd| with |flags|: 0 with |*fd|, or the errno. A rename or mount
 * that raced a ".." (EAGAIN) is retried a few times. */
int kernel_open(int dir_fd, const char *name, int flags, int *fd) {
    struct open_how how;
    memset(&how, 0, sizeof(how));
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = k_resolve;
    int err = EAGAIN;
    for (int i = 0; i < 8 && (err == EAGAIN || err == EINTR); i++) {
        long r = syscall(SYS_openat2, dir_fd, name, &how, sizeof(how));
        if (r >= 0) {
            *fd = static_cast<int>(r);
            return 0;
        }
        err = errno;
    }
    return err;
}

bool kernel_resolves() {
    if (g_force_walk.load(std::memory_order_acquire))
        return false;
    int k = g_kernel.load(std::memory_order_acquire);
    if (k >= 0)
        return k == 1;
    int fd = -1;
    // A system that lacks the call, or a filter that forbids it, says so for the current folder.
    const int rc = kernel_open(AT_FDCWD, ".", O_PATH, &fd);
    if (fd >= 0)
        close(fd);
    k = rc == ENOSYS || rc == EPERM || rc == EINVAL || rc == E2BIG ? 0 : 1;
    g_kernel.store(k, std::memory_order_release);
    return k == 1;
}

/* Pushes the components of |text| onto |todo| so that the first is taken next (|todo| is a stack
 * whose back comes first). */
void push_components(std::vector<std::string> &todo, const char *text) {
    std::vector<std::string> parts;
    const char *p = text;
    while (*p != '\0') {
        while (*p == '/')
            p++;
        const char *end = strchr(p, '/');
        if (end == nullptr)
            end = p + strlen(p);
        if (end > p)
            parts.emplace_back(p, static_cast<size_t>(end - p));
        p = end;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        todo.push_back(std::move(*it));
}

/* The part of the absolute link text |text| below the root's resolved path |real| ("" for the
 * root itself), or NULL when it does not begin with it on a component boundary. */
const char *below_root(const char *real, const char *text) {
    if (strcmp(real, "/") == 0)
        return text + 1;
    const size_t n = strlen(real);
    if (strncmp(real, text, n) != 0)
        return nullptr;
    if (text[n] == '\0')
        return text + n;
    return text[n] == '/' ? text + n + 1 : nullptr;
}

/* The folder open on |fd| again, read-only as a directory (a path descriptor where it may not be
 * read), into |*out|. */
int reopen_dir(int fd, int *out) {
    int r = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (r < 0 && errno == EACCES)
        r = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (r < 0)
        return errno;
    *out = r;
    return 0;
}

/* A folder's identity: its device and inode. */
struct DirId {
    dev_t dev;
    ino_t ino;
};

bool is(const struct stat &st, const DirId &id) {
    return st.st_dev == id.dev && st.st_ino == id.ino;
}

/* Most levels climbed above a folder that left the place the walk found it in, looking for the
 * root: far more than any tree a name of PATH_MAX and its links can reach, and a bound should a
 * file system's ".." never reach its own top. */
constexpr int k_max_climb = 1 << 16;

/*
 * Whether the folder open on |fd| still lies beneath the root: its parents, taken by ".." one at
 * a time from the descriptor, are the folders the walk came down through (|ids|, the root first,
 * the folder itself last). 0 when they are; otherwise the climb goes on to find the root: EAGAIN
 * when the folder was moved elsewhere beneath it (the walk raced a rename), EDOCROOT when it was
 * moved out; the system's error (EACCES for a folder that may not be searched).
 */
int still_beneath(int fd, const std::vector<DirId> &ids) {
    if (ids.size() == 1)
        return 0; // the root itself
    int cur = fd; // owned once it is no longer |fd|
    auto up = [&cur, fd](struct stat *st) {
        const int p = openat(cur, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int rc = p < 0 ? errno : fstat(p, st) != 0 ? errno : 0;
        if (cur != fd)
            close(cur);
        cur = p;
        return rc;
    };
    auto done = [&cur, fd](int rc) {
        if (cur >= 0 && cur != fd)
            close(cur);
        return rc;
    };
    struct stat st = {}; // the loop below fills it: |ids| holds the root and more
    for (size_t i = ids.size() - 1; i-- > 0;) {
        const int rc = up(&st);
        if (rc != 0)
            return done(rc);
        if (!is(st, ids[i]))
            break;
        if (i == 0)
            return done(0);
    }
    // Astray: beneath the root only if a climb from here meets it.
    const DirId &root = ids.front();
    for (int n = 0; n < k_max_climb; n++) {
        if (is(st, root))
            return done(EAGAIN);
        const DirId here = {st.st_dev, st.st_ino};
        const int rc = up(&st);
        if (rc != 0)
            return done(rc);
        if (is(st, here))
            return done(EDOCROOT); // the top: ".." is the folder itself
    }
    return done(EDOCROOT);
}

/*
 * The folder a walk stands in, with the folders it came down through from the root (their
 * identities only: a walk holds one descriptor whatever its depth). A ".." goes back up only to
 * the folder the walk came from, and what it hands back is checked to lie beneath the root still.
 */
class Walk {
public:
    Walk(int root_fd, const DirId &root) : root_fd_(root_fd), fd_(root_fd) { ids_.push_back(root); }
    ~Walk() { release(); }
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;
    int fd() const { return fd_; }
    /* Steps into the folder open on |fd| (taken), a child of the current one. */
    void enter(int fd, const struct stat &st) {
        release();
        fd_ = fd;
        ids_.push_back({st.st_dev, st.st_ino});
    }
    void to_root() {
        release();
        ids_.resize(1);
    }
    /* One level up: EDOCROOT at the root; EAGAIN when ".." is no longer the folder the walk
     * came from (a rename moved the current one meanwhile). */
    int up() {
        if (ids_.size() == 1)
            return EDOCROOT;
        const int p = openat(fd_, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (p < 0)
            return errno;
        struct stat st;
        const int rc = fstat(p, &st) != 0 ? errno : !is(st, ids_[ids_.size() - 2]) ? EAGAIN : 0;
        if (rc != 0) {
            close(p);
            return rc;
        }
        release();
        fd_ = p;
        ids_.pop_back();
        return 0;
    }
    int check() const { return still_beneath(fd_, ids_); }

private:
    void release() {
        if (fd_ != root_fd_)
            close(fd_);
        fd_ = root_fd_;
    }
    const int root_fd_;
    int fd_;
    std::vector<DirId> ids_;
};

/* Opens the component |name| below the folder |w| stands in, itself (a link as the link), making
 * a missing folder with |mk| only while that folder lies beneath the root; a folder made in one
 * moved out meanwhile is taken back. 0 with |*fd|, or the errno. */
int open_component(const Walk &w, const char *name, zv_beneath_mk_t *mk, int *fd) {
    const int dir = w.fd();
    int r = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (r < 0 && errno == ENOENT && mk != nullptr) {
        int rc = w.check();
        if (rc != 0)
            return rc;
        if (mkdirat(dir, name, mk->mode) == 0) {
            rc = w.check();
            if (rc != 0) {
                (void)unlinkat(dir, name, AT_REMOVEDIR);
                return rc;
            }
            mk->count++;
            if (mk->made != nullptr) {
                rc = mk->made(dir, name, mk->arg);
                if (rc != 0)
                    return rc;
            }
        } else if (errno != EEXIST) {
            return errno;
        }
        r = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (r < 0)
        return errno;
    *fd = r;
    return 0;
}

/* The text of the link |name| in the folder open on |dir| ("": the link open on |dir| itself, a
 * path descriptor) into |text|. 0 or the errno; ENAMETOOLONG for a text that fills |text|. */
int link_text(int dir, const char *name, char *text, size_t size) {
    const ssize_t n = readlinkat(dir, name, text, size - 1);
    if (n < 0)
        return errno;
    if (static_cast<size_t>(n) >= size - 1)
        return ENAMETOOLONG;
    text[n] = '\0';
    return 0;
}

/* The link |name| in |dir| (as link_text) read as where it leads beneath |root|: for an absolute
 * text |*below| is its part below the root (EDOCROOT when it leaves the root), for a relative one
 * NULL, the text in |text| then to be taken from the link's own folder. */
int link_beneath(const zv_beneath_root_t *root, int dir, const char *name, char *text, size_t size,
                 const char **below) {
    *below = nullptr;
    const int rc = link_text(dir, name, text, size);
    if (rc != 0 || text[0] != '/')
        return rc;
    *below = below_root(root->real, text);
    return *below == nullptr ? EDOCROOT : 0;
}

/* Walks |rel| from the root's descriptor one component at a time (see the header). */
int walk_dir(const zv_beneath_root_t *root, const char *rel, zv_beneath_mk_t *mk, int *out) {
    struct stat st;
    if (fstat(root->fd, &st) != 0)
        return errno;
    Walk w(root->fd, {st.st_dev, st.st_ino});
    std::vector<std::string> todo;
    push_components(todo, rel);
    int links = 0;
    while (!todo.empty()) {
        const std::string c = std::move(todo.back());
        todo.pop_back();
        if (c == ".")
            continue;
        int rc = 0;
        if (c == "..") {
            rc = w.up();
            if (rc != 0)
                return rc;
            continue;
        }
        int fd = -1;
        rc = open_component(w, c.c_str(), mk, &fd);
        if (rc != 0)
            return rc;
        if (fstat(fd, &st) != 0) {
            rc = errno;
            close(fd);
            return rc;
        }
        if (S_ISLNK(st.st_mode)) {
            char text[PATH_MAX];
            const char *below = nullptr;
            rc = ++links > ZV_BENEATH_MAX_LINKS
                     ? ELOOP
                     : link_beneath(root, fd, "", text, sizeof(text), &below);
            close(fd);
            if (rc != 0)
                return rc;
            if (below != nullptr)
                w.to_root();
            push_components(todo, below != nullptr ? below : text);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            close(fd);
            return ENOTDIR;
        }
        w.enter(fd, st);
    }
    // Each step was taken from the folder before it, but a folder passed on the way may have
    // been moved since: only one still beneath the root is handed back.
    const int rc = w.check();
    return rc != 0 ? rc : reopen_dir(w.fd(), out);
}

/* Splits |rel| into its folder part (|parent|) and its last component (|leaf|); a name that ends
 * in "." or ".." (or names the root) has no last component of its own: false. */
bool split_leaf(const char *rel, std::string &parent, std::string &leaf) {
    std::string r = rel;
    while (!r.empty() && r.back() == '/')
        r.pop_back();
    const size_t slash = r.rfind('/');
    leaf = slash == std::string::npos ? r : r.substr(slash + 1);
    parent = slash == std::string::npos ? std::string() : r.substr(0, slash);
    return !leaf.empty() && leaf != "." && leaf != "..";
}

} // namespace

extern "C" {

int zv_beneath_root_open(zv_beneath_root_t *root, const char *path) {
    if (root == nullptr || path == nullptr)
        return EINVAL;
    root->fd = -1;
    root->real[0] = '\0';
    const int fd = open(path[0] != '\0' ? path : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    if (zv_file_fd_realpath(fd, root->real, sizeof(root->real)) != 0 &&
        zv_file_realpath(path, root->real, sizeof(root->real)) != 0) {
        close(fd);
        return ENAMETOOLONG;
    }
    root->fd = fd;
    return 0;
}

int zv_beneath_root_adopt(zv_beneath_root_t *root, int fd) {
    if (root == nullptr || fd < 0) {
        if (fd >= 0)
            close(fd);
        return EINVAL;
    }
    root->fd = -1;
    root->real[0] = '\0';
    struct stat st;
    int rc = fstat(fd, &st) != 0 ? errno : !S_ISDIR(st.st_mode) ? ENOTDIR : 0;
    if (rc == 0 && zv_file_fd_realpath(fd, root->real, sizeof(root->real)) != 0)
        rc = ENAMETOOLONG;
    if (rc != 0) {
        close(fd);
        return rc;
    }
    root->fd = fd;
    return 0;
}

void zv_beneath_root_close(zv_beneath_root_t *root) {
    if (root == nullptr || root->fd < 0)
        return;
    close(root->fd);
    root->fd = -1;
}

int zv_beneath_open_dir(const zv_beneath_root_t *root, const char *rel, zv_beneath_mk_t *mk,
                        int *fd) {
    if (root == nullptr || root->fd < 0 || rel == nullptr || fd == nullptr)
        return EINVAL;
    if (rel[0] == '/')
        return EDOCROOT;
    const char *name = rel[0] != '\0' ? rel : ".";
    if (kernel_resolves()) {
        int rc = kernel_open(root->fd, name, O_RDONLY | O_DIRECTORY, fd);
        if (rc == EACCES)
            rc = kernel_open(root->fd, name, O_PATH | O_DIRECTORY, fd);
        if (rc == 0)
            return 0;
        if (rc == ENOSYS || rc == EPERM) {
            g_kernel.store(0, std::memory_order_release);
        } else if (rc != EXDEV && rc != ELOOP && rc != EAGAIN && !(rc == ENOENT && mk != nullptr)) {
            return rc;
        }
        // Out of the root, through an absolute link or a magic link, a long chain, a race with a
        // rename, or folders to make: the walk decides.
    }
    return walk_dir(root, name, mk, fd);
}

int zv_beneath_place(const zv_beneath_root_t *root, const char *rel, zv_beneath_mk_t *mk,
                     int *dir_fd, char *leaf, size_t size) {
    if (root == nullptr || rel == nullptr || dir_fd == nullptr || leaf == nullptr || size < 2)
        return EINVAL;
    if (rel[0] == '/')
        return EDOCROOT;
    std::string parent, name;
    if (!split_leaf(rel, parent, name)) {
        // The root, or a folder named by "." or "..": the place is the folder itself.
        int rc = zv_beneath_open_dir(root, rel, mk, dir_fd);
        if (rc == 0)
            (void)zv_str_ncpy(leaf, ".", size);
        return rc;
    }
    if (name.size() >= size)
        return ENAMETOOLONG;
    int rc = zv_beneath_open_dir(root, parent.c_str(), mk, dir_fd);
    if (rc == 0)
        memcpy(leaf, name.c_str(), name.size() + 1);
    return rc;
}

int zv_beneath_follow(const zv_beneath_root_t *root, const char *rel, int *dir_fd, char *leaf,
                      size_t size) {
    if (root == nullptr || rel == nullptr || dir_fd == nullptr || leaf == nullptr)
        return EINVAL;
    std::string cur = rel;
    for (int links = 0;; links++) {
        int d = -1;
        int rc = zv_beneath_place(root, cur.c_str(), nullptr, &d, leaf, size);
        if (rc != 0)
            return rc;
        struct stat st;
        if (fstatat(d, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            rc = errno;
            close(d);
            return rc;
        }
        if (!S_ISLNK(st.st_mode)) {
            *dir_fd = d;
            return 0;
        }
        char text[PATH_MAX];
        const char *below = nullptr;
        rc = links >= ZV_BENEATH_MAX_LINKS
                 ? ELOOP
                 : link_beneath(root, d, leaf, text, sizeof(text), &below);
        close(d);
        if (rc != 0)
            return rc;
        if (below != nullptr) {
            cur = below;
        } else {
            // Read from the link's own folder: the kernel and the walk take ".." from where the
            // folder part led.
            std::string parent, name;
            (void)split_leaf(cur.c_str(), parent, name);
            cur = parent.empty() ? std::string(text) : parent + "/" + text;
        }
    }
}

int zv_beneath_rel(const char *base, const char *path, const char *cwd, char *rel, size_t size) {
    if (base == nullptr || path == nullptr || rel == nullptr || size == 0)
        return EINVAL;
    char here[ZV_PATH_MAX];
    if (cwd == nullptr && (path[0] != '/' || base[0] != '/')) {
        if (getcwd(here, sizeof(here)) == nullptr)
            return errno;
        cwd = here;
    }
    // Each made absolute: a relative one below |cwd|.
    char b[ZV_PATH_MAX], p[ZV_PATH_MAX];
    if (zv_path_absolute(base, cwd, b, sizeof(b)) != 0 ||
        zv_path_absolute(path, cwd, p, sizeof(p)) != 0)
        return ENAMETOOLONG;
    if (zv_docroot_check(b, p) != 0)
        return EDOCROOT;
    const size_t n = strlen(b);
    const char *below = strlen(p) <= n ? "" : p + (strcmp(b, "/") == 0 ? 1 : n + 1);
    return zv_str_ncpy(rel, below, size) == 0 ? 0 : ENAMETOOLONG;
}

int zv_beneath_futimens(int fd, const struct timespec ts[2]) {
    if (futimens(fd, ts) == 0)
        return 0;
    if (errno != EBADF)
        return errno;
    // A path descriptor: its /proc entry names the very object it was opened on.
    char self[64];
    snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
    return utimensat(AT_FDCWD, self, ts, 0) == 0 ? 0 : errno;
}

int zv_beneath_rename_new(int from_dir, const char *from, int to_dir, const char *to) {
    if (from == nullptr || to == nullptr)
        return EINVAL;
    if (renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0)
        return 0;
    int rc = errno;
    if (rc != EINVAL && rc != ENOSYS && rc != ENOTSUP && rc != EOPNOTSUPP)
        return rc;
    // No such rename here: a second name, which replaces nothing, then the first one goes.
    if (linkat(from_dir, from, to_dir, to, 0) != 0)
        return errno;
    if (unlinkat(from_dir, from, 0) == 0)
        return 0;
    rc = errno;
    // The name just made goes again, while it still names what |from| names.
    struct stat a, b;
    if (fstatat(from_dir, from, &a, AT_SYMLINK_NOFOLLOW) == 0 &&
        fstatat(to_dir, to, &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
        (void)unlinkat(to_dir, to, 0);
    return rc;
}

void zv_beneath_force_walk(int on) {
    g_force_walk.store(on != 0, std::memory_order_release);
}

int zv_beneath_path_place(const char *base, const char *path, int follow, int *dir_fd, char *leaf,
                          size_t size) {
    if (base == nullptr || path == nullptr || dir_fd == nullptr || leaf == nullptr)
        return EINVAL;
    char rel[PATH_MAX];
    int rc = zv_beneath_rel(base, path, nullptr, rel, sizeof(rel));
    if (rc != 0)
        return rc;
    zv_beneath_root_t root;
    rc = zv_beneath_root_open(&root, base);
    if (rc != 0)
        return rc;
    rc = follow ? zv_beneath_follow(&root, rel, dir_fd, leaf, size)
                : zv_beneath_place(&root, rel, nullptr, dir_fd, leaf, size);
    zv_beneath_root_close(&root);
    return rc;
}

} // extern "C"
