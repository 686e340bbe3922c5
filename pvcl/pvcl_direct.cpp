/*
 * pvcl_direct.cpp - the local-file provider: configuration, paths kept
 * inside the docroot, owners, file and directory slots, chunk I/O.
 */
#include "pvcl_direct.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "pvcl.h"
#include "pvcl_direct_tree.h"
#include "zv_beneath.h"
#include "zv_dir.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_platform.h"
#include "zv_str.h"
#include "zv_thread.h"
#include "zv_uri.h"

/* A root the instance resolves its paths beneath. */
struct pvcl_direct_root {
    zv_beneath_root_t base = {-1, ""};
    std::string path;                    /* it as the instance names it, absolute and canonical */
    pvcl_direct_root *retired = nullptr; /* the root it replaced, kept until the instance ends:
                                            other threads may still resolve beneath it */
};

namespace {

/* "narrowing lock" (leaf): one pvcl_direct_confine at a time, process-wide. */
zv_mutex_t g_narrowing = ZV_MUTEX_INITIALIZER;

using pvcl_direct::cfg;
using pvcl_direct::full_path;
using pvcl_direct::locate;
using pvcl_direct::Place;

/* Alignment that direct I/O needs of offsets and buffer addresses here (bytes). */
constexpr uint64_t kDioAlign = 4096;
/* The last chunk of a file is padded to a multiple of this for direct I/O (bytes). */
constexpr uint64_t kDioPad = ZV_PLATFORM_BLOCKSIZE;
/* Most symbolic links followed while checking one path. */
constexpr int kMaxLinks = 40;

/* The provider's handle of an open file. */
struct direct_file {
    zv_file_t file;                /* buffered descriptor */
    int direct_fd;                 /* O_DIRECT descriptor, -1 when none */
    std::atomic<bool> direct_ok;   /* direct I/O still accepted for this file */
    std::atomic<int64_t> position; /* where the next write continues, -1 when unknown */
    int64_t limit;                 /* read limit (bytes), 0 = none */
    bool writing;                  /* opened for writing */
    bool sync;                     /* O_SYNC, fsync at close */
    std::string name;              /* the path as given to the open */
};

/* A listing: a stack of open directory streams. */
struct stream {
    zv_dir_t dir;
    std::string name; /* relative to its parent; "" for the top */
    dev_t dev;        /* identity of the directory, so that a link back to one */
    ino_t ino;        /* of the open ones is listed but not walked again */
};

// The state of one listing. slot_dir_open pushes the stream of the top folder, slot_dir_next reads
// from the last stream, pushes a subfolder as it returns it and pops a stream that has run out.
// current, full, st and is_link describe the entry last returned, for slot_dir_stat to answer
// from.
struct direct_dir {
    pvcl_t *pvcl;
    std::string prefix; /* the listed path as given, "/" added unless empty */
    bool recursive;
    std::string current; /* relative path of the current entry, "" before the first */
    std::string full;    /* its full path */
    zv_stat_t st;        /* its status (recursive listings) */
    bool is_link;        /* it is a symbolic link (recursive listings) */
    std::vector<stream> streams;
};

// Does nothing until the instance has a log callback, so code may log at any stage of the setup.
void plog(pvcl_t *pvcl, int level, const char *fmt, ...) ZV_PRINTF(3, 4);
void plog(pvcl_t *pvcl, int level, const char *fmt, ...) {
    if (!pvcl || !pvcl->plog)
        return;
    // A longer message is cut to fit: vsnprintf always terminates within the buffer.
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The finished text goes through "%s", so a '%' in a logged path is not read as a format.
    pvcl->plog(pvcl, level, "%s", text);
}

/* The name of an open file, asked of the layer (the handle's copy when it gives none). */
const char *vio_name(pvcl_t *pvcl, pvclntl_vio_t *lv, direct_file *f) {
    // Stays null when there is no callback or no layer handle, or when the callback leaves it
    // alone. The result may point into |f|, so it must not be used once |f| is deleted.
    const char *name = nullptr;
    if (pvcl->cb && lv)
        pvcl->cb(pvcl, pvclp_cb_name, 0, nullptr, lv, &name);
    return name ? name : f->name.c_str();
}

/* ---- Paths --------------------------------------------------------------- */

/* The canonical absolute form of |path| (a relative one below the current folder). */
bool absolute_canonical(const char *path, std::string &out) {
    char buf[PVCL_DIRECT_PATH_MAX];
    if (zv_path_absolute(path, nullptr, buf, sizeof buf) != 0)
        return false;
    out = buf;
    return true;
}

// Works on the text alone: "/a/b" gives "/a", "/a" and "/" give "/", and "a" gives "".
std::string parent_of(const std::string &p) {
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos)
        return "";
    return slash == 0 ? "/" : p.substr(0, slash);
}

// Appends the components of |p| to |out| without clearing it first. Empty ones are dropped, so
// "/a//b/" gives "a" and "b"; "." and ".." are kept for the caller to interpret.
void split(const std::string &p, std::vector<std::string> &out) {
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos)
            j = p.size();
        if (j > i)
            out.push_back(p.substr(i, j - i));
        i = j + 1;
    }
}

/*
 * Walks |path| (absolute) as the kernel would, following every symbolic
 * link (the last component's only with |follow_final|), dangling ones
 * included, into |out|. A part that does not exist is taken as written.
 */
int resolve(const std::string &path, bool follow_final, std::string &out) {
    std::vector<std::string> todo;
    split(path, todo);
    std::string cur = "/";
    size_t i = 0;
    int links = 0;
    while (i < todo.size()) {
        const std::string comp = todo[i];
        // Judged against the present list, so after a splice it means the end of the whole
        // remaining path, not the end of one link's text.
        bool last = i + 1 == todo.size();
        i++;
        if (comp == ".")
            continue;
        if (comp == "..") {
            // |cur| is already free of links, so this is the real parent folder, as the kernel
            // takes it. Removing "name/.." from the text beforehand would give another folder when
            // "name" is a link.
            cur = parent_of(cur);
            if (cur.empty())
                cur = "/";
            continue;
        }
        std::string next = cur == "/" ? "/" + comp : cur + "/" + comp;
        struct stat st;
        if (lstat(next.c_str(), &st) != 0) {
            // A missing name or a file used as a folder ends the walk normally; other errors go to
            // the caller, since the rest of the path is then unknown.
            if (errno != ENOENT && errno != ENOTDIR)
                return errno;
            // Nothing there: no link can lie further on.
            cur = next;
            // The remaining components are joined as text only. With /www/new missing,
            // /www/new/../x becomes /www/x.
            for (; i < todo.size(); i++) {
                if (todo[i] == "..")
                    cur = parent_of(cur).empty() ? "/" : parent_of(cur);
                else if (todo[i] != ".")
                    cur = cur == "/" ? "/" + todo[i] : cur + "/" + todo[i];
            }
            break;
        }
        // A link stays in the result only as the last component and only when the caller wants the
        // link itself.
        if (!S_ISLNK(st.st_mode) || (last && !follow_final)) {
            cur = next;
            continue;
        }
        if (++links > kMaxLinks)
            return ELOOP;
        char text[PATH_MAX];
        // readlink adds no terminator, so one byte is held back for the 0 written below.
        ssize_t n = readlink(next.c_str(), text, sizeof text - 1);
        if (n < 0)
            return errno;
        text[n] = 0;
        std::vector<std::string> rest;
        split(text, rest);
        // |i| has already moved past the link, so its own name is dropped and only what followed
        // it is appended.
        rest.insert(rest.end(), todo.begin() + static_cast<long>(i), todo.end());
        todo.swap(rest);
        i = 0;
        // A relative link text goes on from |cur|, which still names the folder that holds the
        // link; an absolute one starts over at the root.
        if (text[0] == '/')
            cur = "/";
    }
    out = cur;
    return 0;
}

/* ---- Configuration ------------------------------------------------------- */

void set_defaults(pvcl_direct_config_t *c) {
    // With a umask of 022 both modes become 0755. Only the two modes and exit_on_error are reset
    // here: the docroot, the owner and fail_on_attr_error keep their values when
    // pvcl_direct_config_read calls this a second time.
    mode_t mode = 0777 & ~zv_file_current_mask();
    c->dir_mode = mode;
    c->file_mode = mode;
    c->exit_on_error = 0;
}

// The match is exact and case-sensitive; any other value counts as no.
bool yes(const char *v) {
    return strcmp(v, "yes") == 0 || strcmp(v, "true") == 0;
}

int set_docroot(pvcl_direct_config_t *c, const char *path) {
    // A path that does not fit leaves an empty docroot instead of a shortened one, which would
    // name another folder. An empty docroot also means that no docroot check is made, so the error
    // must reach the caller.
    if (zv_str_ncpy(c->docroot, path, sizeof c->docroot) != 0) {
        c->docroot[0] = 0;
        return ENAMETOOLONG;
    }
    return 0;
}

/*
 * Reads the pairs of a configuration text into |c|; |user| and |group|
 * receive the owner keys.
 */
int read_text(pvcl_direct_config_t *c, const char *text, size_t len, std::string &user,
              std::string &group, bool &owner_given) {
    // The text is first parsed as the query of a URI, only to have its syntax checked; the parsed
    // form is released at once and the loop below splits the text itself.
    std::string q = "?" + std::string(text, len);
    zv_uri_t uri;
    zv_uri_init(&uri);
    int rc = zv_uri_strinit(&uri, q.c_str());
    zv_uri_fini(&uri);
    if (rc != 0)
        return rc;
    std::string body(text, len);
    size_t i = 0;
    // The bound includes body.size() so that an empty text gets one round, which ends at the break
    // below, and so that an empty last pair is seen. In "a=1&" that last pair has no '=' and makes
    // the whole text malformed.
    while (i <= body.size()) {
        size_t j = body.find_first_of("&;", i);
        if (j == std::string::npos)
            j = body.size();
        std::string pair = body.substr(i, j - i);
        bool at_end = j == body.size();
        i = j + 1;
        if (pair.empty() && at_end && body.empty())
            break;
        // Only the first '=' separates, so a value may contain more of them. Unescaping waits
        // until after the split, which keeps an escaped '&', ';' or '=' part of its key or value.
        size_t eq = pair.find('=');
        if (eq == std::string::npos) {
            zv_err("Malformed config string");
            return EINVAL;
        }
        std::string key = pair.substr(0, eq);
        std::string value = pair.substr(eq + 1);
        // The unescape works in place and can shorten the text; resize then cuts the string at its
        // new terminator, without which the comparisons below would include leftover bytes.
        zv_uri_strunescape(&key[0]);
        key.resize(strlen(key.c_str()));
        zv_uri_strunescape(&value[0]);
        value.resize(strlen(value.c_str()));
        if (key == "docroot") {
            // An empty value is passed over and does not count as a given docroot.
            if (!value.empty()) {
                rc = set_docroot(c, value.c_str());
                if (rc != 0)
                    return rc;
                c->docroot_given = 1;
            }
        } else if (key == "exit_on_error") {
            c->exit_on_error = yes(value.c_str());
        } else if (key == "dir_creation_mode") {
            c->dir_mode = static_cast<uint32_t>(zv_str_atoi(value.c_str()));
        } else if (key == "file_creation_mode") {
            c->file_mode = static_cast<uint32_t>(zv_str_atoi(value.c_str()));
        } else if (key == "user") {
            // The owner is only noted here. The caller builds it with make_owner after the last
            // pair, when both user and group are known in whatever order they came.
            user = value;
            owner_given = true;
        } else if (key == "group") {
            group = value;
            owner_given = true;
        } else if (key == "fail_on_attr_error") {
            c->fail_on_attr_error = yes(value.c_str());
        } else {
            // An unknown key is reported but does not fail the configuration.
            zv_log("Warning: Unsupported key in config: %s", key.c_str());
        }
        if (at_end)
            break;
    }
    return 0;
}

int make_owner(pvcl_direct_config_t *c, const char *user, const char *group) {
    // The previous owner goes first, so one call after another replaces it:
    // pvcl_direct_config_read may get here for the text, for a URI's query and for the parameters.
    // An empty name is passed as null, the same as one not given.
    zv_file_chown_release_context(&c->owner);
    return zv_file_chown_create_context(user && *user ? user : nullptr,
                                        group && *group ? group : nullptr, &c->owner);
}

/* ---- Chunk I/O helpers ----------------------------------------------------- */

/* Writes all |len| bytes at |offset|; |*done| the bytes written. */
int pwrite_all(int fd, const char *buf, size_t len, uint64_t offset, size_t *done) {
    *done = 0;
    // A short write is continued from where it stopped, and an interrupted one is repeated. A
    // write of zero bytes ends the loop with a result of 0, so callers must compare |*done| with
    // |len| themselves.
    while (*done < len) {
        ssize_t n = pwrite(fd, buf + *done, len - *done, static_cast<off_t>(offset + *done));
        if (n < 0) {
            if (zv_err_is_eintr(errno))
                continue;
            return errno;
        }
        if (n == 0)
            break;
        *done += static_cast<size_t>(n);
    }
    return 0;
}

/* The file system refused direct I/O: the file goes on buffered. */
void refuse_direct(pvcl_t *pvcl, direct_file *f, const char *name, int err) {
    // Turns direct I/O off for this file alone: slot_write and slot_read test the flag before each
    // transfer, and the direct descriptor stays open until close_file.
    f->direct_ok = false;
    pvcl_direct_config_t *c = cfg(pvcl);
    // The exchange returns the old value, so of several threads refused at once only the first
    // logs, and only once per instance.
    if (__atomic_exchange_n(&c->dio_refusal_logged, 1, __ATOMIC_ACQ_REL) == 0)
        plog(pvcl, PVCL_LOG_LOG,
             "Direct I/O refused for \"%s\" (error %d); continuing with buffered I/O", name, err);
}

/* Opens the place |at| with |flags| into |f|, plus an O_DIRECT descriptor of the same name when
 * asked. */
int open_file(pvcl_t *pvcl, direct_file *f, const Place &at, int flags, mode_t mode, bool direct) {
    // In path mode at.name is absolute and openat ignores the folder descriptor; beneath a root it
    // is a single name looked up in at.dir. The same call serves both.
    int fd = openat(at.dir, at.name, flags | at.nofollow | O_CLOEXEC, mode);
    if (fd < 0)
        return errno;
    f->file.fd = fd;
    f->direct_fd = -1;
    if (!direct)
        return 0;
    // The file exists by now, so the creating flags are removed: O_EXCL would fail on the file
    // just made and O_TRUNC would empty it again. A failure here is not an error of the open, as
    // the buffered descriptor is enough to go on with.
    int dfd = openat(at.dir, at.name,
                     (flags & ~(O_CREAT | O_TRUNC | O_EXCL)) | O_DIRECT | at.nofollow | O_CLOEXEC);
    if (dfd >= 0) {
        f->direct_fd = dfd;
        f->direct_ok = true;
    } else {
        refuse_direct(pvcl, f, f->name.c_str(), errno);
    }
    // Keep what goes through the buffered descriptor out of the cache.
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    return 0;
}

// Can run twice for one handle: the end-of-data call of slot_write closes the file, and slot_close
// comes here again later. Setting direct_fd back to -1 keeps the second run from closing a number
// that another open has received meanwhile. The fsync has to come before the descriptor is closed.
void close_file(direct_file *f) {
    if (f->sync && f->writing && zv_file_valid(&f->file))
        fsync(f->file.fd);
    zv_file_close(&f->file);
    if (f->direct_fd >= 0) {
        close(f->direct_fd);
        f->direct_fd = -1;
    }
}

/* ---- Slots: instance ---------------------------------------------------------- */

void slot_fini(pvcl_t *pvcl) {
    // pvcl_direct_config_fini releases what the block holds, the block itself came from calloc in
    // pvcl_direct_init. Clearing impl makes a second call harmless.
    pvcl_direct_config_t *c = cfg(pvcl);
    if (c) {
        pvcl_direct_config_fini(c);
        free(c);
    }
    pvcl->impl = nullptr;
}

/* ---- Slots: directories ------------------------------------------------------- */

int slot_dir_open(pvcl_t *pvcl, const char *path, void **handle, int flags) {
    if (!handle)
        return EINVAL;
    // The last link is followed, so a path naming a link to a folder inside the docroot lists that
    // folder.
    char full[PVCL_DIRECT_PATH_MAX];
    int rc = full_path(pvcl, path, full, sizeof full, true);
    if (rc != 0)
        return rc;
    direct_dir *d = new (std::nothrow) direct_dir();
    if (!d)
        return ENOMEM;
    d->pvcl = pvcl;
    // The slash lets slot_dir_next and slot_dir_stat form a path by plain joining: "a" becomes
    // "a/", while an empty path stays empty and the entries remain relative to the docroot.
    d->prefix = path ? path : "";
    if (!d->prefix.empty() && d->prefix.back() != '/')
        d->prefix += '/';
    d->recursive = (flags & PVCL_DIR_RECURSIVE) != 0;
    d->streams.emplace_back();
    zv_dir_init(&d->streams.back().dir);
    // Records which folder the top is, so that a link further down that leads back to it is
    // recognised. The result of the call is decided by zv_dir_open, not by this stat.
    struct stat top;
    if (stat(full, &top) == 0) {
        d->streams.back().dev = top.st_dev;
        d->streams.back().ino = top.st_ino;
    }
    rc = zv_dir_open(full, &d->streams.back().dir);
    if (rc != 0) {
        delete d;
        return rc;
    }
    *handle = d;
    return 0;
}

int slot_dir_close(pvcl_t *pvcl, void *handle) {
    (void)pvcl;
    direct_dir *d = static_cast<direct_dir *>(handle);
    if (!d)
        return EINVAL;
    // A listing may be given up halfway, with several streams open. Each one is closed even after
    // a failure, and the first error is the one returned.
    int first = 0;
    for (auto &s : d->streams) {
        int rc = zv_dir_close(&s.dir);
        if (rc != 0 && first == 0)
            first = rc;
    }
    delete d;
    return first;
}

int slot_dir_next(pvcl_t *pvcl, void *handle, char *name) {
    direct_dir *d = static_cast<direct_dir *>(handle);
    if (!d)
        return EINVAL;
    // Cleared before the search, so that slot_dir_stat answers EINVAL after the listing's end
    // instead of describing the entry before.
    d->current.clear();
    d->full.clear();
    char entry[ZV_DIR_NAME_MAX];
    for (;;) {
        if (d->streams.empty())
            return EDIREND;
        int rc = zv_dir_next(&d->streams.back().dir, entry);
        // A finished folder is closed and popped, and reading goes on in its parent where it left
        // off. Once the top is popped the stack is empty, and this and later calls return EDIREND.
        if (rc == EDIREND) {
            rc = zv_dir_close(&d->streams.back().dir);
            d->streams.pop_back();
            if (rc != 0)
                return rc;
            continue;
        }
        if (rc != 0)
            return rc;
        if (strcmp(entry, ".") == 0 || strcmp(entry, "..") == 0)
            continue;
        break;
    }
    // Joins the names of the open folders below the top, which itself has an empty name and is
    // skipped. With streams "", "a" and "b", the entry "c" gives "a/b/c".
    std::string rel;
    for (size_t i = 1; i < d->streams.size(); i++)
        rel += d->streams[i].name + "/";
    rel += entry;
    d->current = rel;
    // A flat listing hands back the entry's own name even when the folder's path and it
    // together are too long for a path: the caller joins them and fails that entry by name,
    // where an error here would read as the listing's end and the entry would go unreported.
    if (!d->recursive) {
        if (name)
            zv_str_ncpy(name, entry, PVCL_PATH_MAX);
        return 0;
    }
    // Equality is refused as well, because the terminator needs a byte.
    if (d->prefix.size() + rel.size() >= PVCL_PATH_MAX)
        return EBUFFER;
    // The last component is not followed, so a link is looked at as a link first; whether its
    // target may be used is decided separately below.
    char full[PVCL_DIRECT_PATH_MAX];
    int rc = full_path(pvcl, (d->prefix + rel).c_str(), full, sizeof full, false);
    if (rc != 0)
        return rc;
    d->full = full;
    zv_stat_t lst;
    rc = zv_file_stat(full, &lst, ZV_STAT_NOFOLLOW);
    if (rc != 0)
        return rc;
    d->is_link = lst.type == ZV_FILE_TYPE_LNK;
    d->st = lst;
    // A link is followed only while it stays inside the docroot: a link
    // out of it is listed as the link it is, and never walked into.
    if (d->is_link && pvcl_direct::contained(pvcl, full, true) == 0) {
        rc = zv_file_stat(full, &d->st, 0);
        if (rc != 0)
            return rc;
    }
    // stat follows links, so |id| identifies the folder an entry leads to. It is compared with the
    // open streams, which are the folders on the way down: a link from a/b back to a is listed and
    // not entered, which keeps the walk from circling.
    struct stat id;
    bool seen = false;
    if (d->st.type == ZV_FILE_TYPE_DIR && stat(full, &id) == 0)
        for (const auto &open_one : d->streams)
            seen = seen || (open_one.dev == id.st_dev && open_one.ino == id.st_ino);
    if (d->st.type == ZV_FILE_TYPE_DIR && !seen) {
        stream s;
        s.dev = id.st_dev;
        s.ino = id.st_ino;
        zv_dir_init(&s.dir);
        // Opened now but read on the next call, so a folder is returned before its contents. It is
        // pushed only after a successful open, which leaves the stack unchanged on failure.
        rc = zv_dir_open(full, &s.dir);
        if (rc != 0)
            return rc;
        s.name = entry;
        d->streams.push_back(s);
    }
    if (name)
        zv_str_ncpy(name, rel.c_str(), PVCL_PATH_MAX);
    return 0;
}

/* Fills the link text (and the target's status) of the link |full|. */
void link_info(pvcl_t *pvcl, const char *full, char *link, size_t size, zv_stat_t *target,
               int *link_result) {
    // With |target| the link must pass the containment check before its target's status is read;
    // the link text is already filled in by then. Without |target| only the text is wanted and no
    // check is made. Failures are reported through |*link_result|, so they do not fail the status
    // call around this one.
    int rc;
    if (target) {
        rc = zv_file_readlink_source(full, link, size);
        if (rc == 0)
            rc = pvcl_direct::contained(pvcl, full, true);
        if (rc == 0)
            rc = zv_file_stat(link, target, 0);
    } else {
        rc = zv_file_readlink(full, link, size);
    }
    if (rc != 0) {
        *link_result = rc;
        plog(pvcl, PVCL_LOG_LOG, "Failed to retrieve symlink target info %s $d", full);
    } else {
        *link_result = 0;
    }
}

int slot_file_stat(pvcl_t *pvcl, const char *path, zv_stat_t *st, int flags, char *link,
                   size_t link_size, zv_stat_t *target, int *link_result, int32_t option) {
    (void)option;
    if (!st)
        return EINVAL;
    Place at;
    // Without ZV_STAT_NOFOLLOW the status of a link's target is wanted, so locate follows the last
    // link. Beneath a root it has then already moved to the target's own folder and name; in path
    // mode at_nofollow carries the choice on to fstatat.
    int rc = locate(pvcl, path, !(flags & ZV_STAT_NOFOLLOW), nullptr, &at);
    if (rc != 0)
        return rc;
    struct stat sb;
    if (fstatat(at.dir, at.name, &sb, at.at_nofollow) != 0)
        return errno;
    zv_file_stat_fill(&sb, st);
    // The link details are given only when the link itself was examined and the caller supplied
    // both a buffer and a place for the result. Their failure leaves the status valid and the
    // return value 0.
    if (st->type == ZV_FILE_TYPE_LNK && link && link_size && link_result)
        link_info(pvcl, at.full, link, link_size, target, link_result);
    return 0;
}

int slot_dir_stat(pvcl_t *pvcl, void *handle, zv_stat_t *st, int flags, char *link,
                  size_t link_size, zv_stat_t *target, int *link_result) {
    direct_dir *d = static_cast<direct_dir *>(handle);
    // There must be a current entry, so a slot_dir_next that returned one has to come first.
    if (!d || d->current.empty() || !st)
        return EINVAL;
    // A flat listing gathers no status while it runs, so it is fetched now and |flags| decides
    // about links. A recursive listing returns what slot_dir_next stored, whatever |flags| says.
    if (!d->recursive)
        return slot_file_stat(pvcl, (d->prefix + d->current).c_str(), st, flags, link, link_size,
                              target, link_result, 0);
    *st = d->st;
    // For a link whose target lies inside the docroot d->st is the target's status, so only
    // is_link still tells that the entry is a link.
    if (d->is_link && link && link_size && link_result)
        link_info(pvcl, d->full.c_str(), link, link_size, target, link_result);
    return 0;
}

int slot_dir_create(pvcl_t *pvcl, const char *path, const mode_t *mode, int recursive,
                    const pvcl_file_times_t *times) {
    (void)times;
    // An explicit mode wins over the configured one.
    const mode_t m = mode ? *mode : cfg(pvcl)->dir_mode;
    // Two ways to the same result: in path mode make_dir works on the checked full path, while
    // beneath a root the folders are made one by one relative to descriptors.
    if (!pvcl_direct::beneath(pvcl)) {
        char full[PVCL_DIRECT_PATH_MAX];
        int rc = full_path(pvcl, path, full, sizeof full, true);
        return rc != 0 ? rc : pvcl_direct::make_dir(pvcl, full, m, recursive != 0);
    }
    struct made_ctx {
        pvcl_t *pvcl;
    } ctx = {pvcl};
    // Tells locate how to make a missing folder on the way: its mode, and a callback that sets the
    // owner of the new folder by descriptor and name. The lambda captures nothing, so the instance
    // travels in |ctx|, which has to live until locate returns.
    zv_beneath_mk_t mk = {m,
                          [](int dir, const char *name, void *arg) {
                              return pvcl_direct::set_owner_at(static_cast<made_ctx *>(arg)->pvcl,
                                                               dir, name, AT_SYMLINK_NOFOLLOW,
                                                               name);
                          },
                          &ctx, 0};
    Place at;
    // The folders on the way are made only for a recursive creation; the last one here.
    int rc = locate(pvcl, path, false, recursive ? &mk : nullptr, &at);
    if (rc != 0)
        return rc;
    // The root exists already, which is what the caller asked for.
    if (pvcl_direct::names_root(pvcl, at))
        return 0;
    if (mkdirat(at.dir, at.name, m) == 0)
        return pvcl_direct::set_owner_at(pvcl, at.dir, at.name, AT_SYMLINK_NOFOLLOW, at.full);
    // Saved at once, since fstatat below may overwrite errno.
    rc = errno;
    // A folder that is already there counts as success. This status follows links, so a link to a
    // folder is accepted too, a file gives ENOTDIR, and a link to nothing leaves the EEXIST.
    struct stat sb;
    if (rc == EEXIST && fstatat(at.dir, at.name, &sb, 0) == 0)
        return S_ISDIR(sb.st_mode) ? 0 : ENOTDIR;
    return rc;
}

/* ---- Slots: items and small files --------------------------------------------- */

/* Empties the folder open on |fd| (which it closes), entry by entry, never through a link. */
int empty_dir(int fd, int depth) {
    // Each level keeps a stream open and a stack frame in use, so the depth is bounded. The
    // descriptor is closed on this way out too, because the function owns |fd| from the moment it
    // is called.
    if (depth > 256) {
        close(fd);
        return ELOOP;
    }
    // On success the stream takes over |fd|, and closedir at the end closes both; only a failed
    // fdopendir leaves it to be closed by hand.
    DIR *d = fdopendir(fd);
    if (!d) {
        int rc = errno;
        close(fd);
        return rc;
    }
    int rc = 0;
    while (rc == 0) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it must be 0 before each call. At the end |rc| thus becomes 0.
        errno = 0;
        struct dirent *e = readdir(d);
        if (!e) {
            rc = errno;
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        // The entry itself is examined, so a link to a folder falls into the other branch and is
        // unlinked, while its target is left alone.
        struct stat sb;
        if (fstatat(dirfd(d), e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
            rc = errno;
            break;
        }
        if (S_ISDIR(sb.st_mode)) {
            // Should the folder have been replaced by a link since the status was taken,
            // O_NOFOLLOW makes this open fail instead of leading elsewhere. The call below takes
            // over |sub|, and the folder is removed only once it has been emptied. The first
            // failure stops the work; what was removed before it stays removed.
            int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            rc = sub < 0 ? errno : empty_dir(sub, depth + 1);
            if (rc == 0 && unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR) != 0)
                rc = errno;
        } else if (unlinkat(dirfd(d), e->d_name, 0) != 0) {
            rc = errno;
        }
    }
    closedir(d);
    return rc;
}

int slot_item_delete(pvcl_t *pvcl, const char *path, int recursive) {
    // The last link is not followed, so a path naming a link deletes the link.
    Place at;
    int rc = locate(pvcl, path, false, nullptr, &at);
    if (rc != 0)
        return rc;
    if (pvcl_direct::names_root(pvcl, at))
        return EINVAL; // the docroot itself is never deleted by a path that names it
    struct stat sb;
    if (fstatat(at.dir, at.name, &sb, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (!S_ISDIR(sb.st_mode))
        return unlinkat(at.dir, at.name, 0) == 0 ? 0 : errno;
    // Without |recursive| the folder goes straight to unlinkat, which refuses one that still has
    // entries.
    if (recursive) {
        int sub = openat(at.dir, at.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        rc = sub < 0 ? errno : empty_dir(sub, 0);
        if (rc != 0)
            return rc;
    }
    return unlinkat(at.dir, at.name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

int slot_file_symlink(pvcl_t *pvcl, const char *link, const char *target) {
    if (!target || !*target)
        return EINVAL;
    char tfull[PVCL_DIRECT_PATH_MAX];
    Place at;
    // Points into |at|, so it is meaningful only once locate has filled it.
    const char *lfull = at.full;
    int rc = locate(pvcl, link, false, nullptr, &at);
    if (rc == 0)
        rc = full_path(pvcl, target, tfull, sizeof tfull, true);
    if (rc != 0)
        return rc;
    bool relative = target[0] != '/';
    if (relative) {
        // A relative target is read from the link's own directory: it must
        // stay inside from there too.
        std::string from = parent_of(lfull) + "/" + target;
        // With the docroot /srv and the link /srv/a/l, the target ../x gives /srv/a/../x, thus
        // /srv/x, which is inside; ../../x gives /x and is refused. The text is checked first and
        // then the links along it.
        char canon[PVCL_DIRECT_PATH_MAX];
        if (zv_path_canonical_path(from.c_str(), canon, sizeof canon) != 0)
            return EBADPATHNAME;
        pvcl_direct_config_t *c = cfg(pvcl);
        if (c->docroot[0] && zv_docroot_check(c->docroot, canon) != 0)
            return EDOCROOT;
        rc = pvcl_direct::contained(pvcl, canon, true);
        if (rc != 0)
            return rc;
    }
    // A relative target is stored as given and stays relative to the link's folder. An absolute
    // one is stored as its full path below the docroot, since callers name paths from there.
    if (symlinkat(relative ? target : tfull, at.dir, at.name) != 0)
        return errno;
    return pvcl_direct::set_owner_at(pvcl, at.dir, at.name, AT_SYMLINK_NOFOLLOW, lfull);
}

int slot_file_create(pvcl_t *pvcl, const char *path, const mode_t *mode, const void *data,
                     size_t length, void *arg) {
    (void)arg;
    Place at;
    int rc = locate(pvcl, path, true, nullptr, &at);
    if (rc != 0)
        return rc;
    zv_file_t fh;
    zv_file_init(&fh);
    // A file already there is emptied at once, and |mode| matters only for one that this open
    // creates.
    fh.fd = openat(at.dir, at.name, O_WRONLY | O_CREAT | O_TRUNC | at.nofollow | O_CLOEXEC,
                   mode ? *mode : cfg(pvcl)->file_mode);
    if (fh.fd < 0)
        return errno;
    // The owner is set before any data is written, so a failure under fail_on_attr_error stops
    // here with nothing written.
    rc = pvcl_direct::set_owner_at(pvcl, at.dir, at.name, at.at_nofollow, at.full);
    size_t done = 0;
    if (rc == 0 && length > 0)
        rc = pwrite_all(fh.fd, static_cast<const char *>(data), length, 0, &done);
    // pwrite_all reports a write that stopped making progress as 0 with a smaller count, which
    // must not pass as a complete file.
    if (rc == 0 && done != length)
        rc = EIO;
    if (rc == 0)
        rc = zv_file_flush(&fh);
    // Closed in any case, but its error counts only when nothing failed earlier.
    int crc = zv_file_close(&fh);
    if (rc == 0)
        rc = crc;
    // A file that is not complete is removed instead of left behind. Earlier contents under that
    // name were already gone with O_TRUNC.
    if (rc != 0)
        (void)unlinkat(at.dir, at.name, 0);
    return rc;
}

int slot_file_contents(pvcl_t *pvcl, const char *path, size_t *length, void *buf, uint64_t offset) {
    // |*length| is the buffer's size on entry and the number of bytes read on return: 4 bytes
    // asked at offset 8 of a 10-byte file give 2. It is left unchanged when the call fails.
    if (!length)
        return EINVAL;
    // off_t is signed, so a larger offset would turn negative in the casts below.
    if (offset > static_cast<uint64_t>(INT64_MAX))
        return ERANGE;
    Place at;
    int rc = locate(pvcl, path, true, nullptr, &at);
    if (rc != 0)
        return rc;
    zv_file_t fh;
    zv_file_init(&fh);
    fh.fd = openat(at.dir, at.name, O_RDONLY | at.nofollow | O_CLOEXEC);
    if (fh.fd < 0)
        return errno;
    zv_stat_t st;
    // A folder can be opened for reading, so it has to be told apart here for the caller to get
    // EISDIR.
    rc = zv_file_fstat(&fh, &st);
    if (rc == 0 && st.type == ZV_FILE_TYPE_DIR)
        rc = EISDIR;
    if (rc == 0) {
        // An offset at or past the end is not an error: it gives a length of 0, as does a missing
        // or empty buffer.
        if (*length != 0 && buf && static_cast<int64_t>(offset) < st.size) {
            ssize_t n;
            do {
                n = pread(fh.fd, buf, *length, static_cast<off_t>(offset));
            } while (n < 0 && zv_err_is_eintr(errno));
            if (n < 0)
                rc = errno;
            else
                *length = static_cast<size_t>(n);
        } else {
            *length = 0;
        }
    }
    zv_file_close(&fh);
    return rc;
}

/* 0 when |inner| equals |outer| or lies below it on a '/' boundary. */
bool inside(const char *outer, const char *inner) {
    // Equal beginnings are not enough: "/a" contains "/a/b" but not "/ab", which the character
    // after the prefix decides. An |outer| that ends in '/' has its boundary already, so "/"
    // contains every absolute path.
    size_t n = strlen(outer);
    if (strncmp(outer, inner, n) != 0)
        return false;
    return inner[n] == 0 || inner[n] == '/' || (n > 0 && outer[n - 1] == '/');
}

/*
 * Renames |src| to |dst| beneath the instance's root: with |replace| a file at |dst| is replaced
 * (renameat), without it the rename only goes to a free name (zv_beneath_rename_new).
 */
int item_rename(pvcl_t *pvcl, const char *src, const char *dst, bool replace) {
    // The last link is followed on neither side, so a link is renamed itself, and a link at the
    // destination is what gets replaced.
    Place from, to;
    int rc = locate(pvcl, src, false, nullptr, &from);
    if (rc == 0)
        rc = locate(pvcl, dst, false, nullptr, &to);
    if (rc != 0)
        return rc;
    if (pvcl_direct::names_root(pvcl, from) || pvcl_direct::names_root(pvcl, to))
        return EINVAL; // the docroot itself is never renamed away
    // A folder cannot become its own descendant. The test also refuses a rename to the same path,
    // since |inside| accepts equal ones.
    if (inside(from.full, to.full)) {
        zv_dbg("Cannot move '%s' to a subdirectory of itself, '%s'", from.full, to.full);
        return EINVAL;
    }
    if (!replace)
        return zv_beneath_rename_new(from.dir, from.name, to.dir, to.name);
    return renameat(from.dir, from.name, to.dir, to.name) == 0 ? 0 : errno;
}

int slot_item_rename(pvcl_t *pvcl, const char *src, const char *dst) {
    return item_rename(pvcl, src, dst, true);
}

int slot_item_rename_new(pvcl_t *pvcl, const char *src, const char *dst) {
    return item_rename(pvcl, src, dst, false);
}

int slot_volume_info(pvcl_t *pvcl, const char *path, uint64_t *total, uint64_t *free_bytes,
                     uint64_t *avail) {
    char full[PVCL_DIRECT_PATH_MAX];
    int rc = full_path(pvcl, path, full, sizeof full, true);
    if (rc != 0)
        return rc;
    struct statvfs vfs;
    if (statvfs(full, &vfs) != 0)
        return errno;
    // statvfs counts blocks in units of f_frsize; f_bsize stands in when a file system reports
    // that as 0. The unit is 64 bits wide, so the products are too.
    uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (total)
        *total = unit * vfs.f_blocks;
    if (free_bytes)
        *free_bytes = unit * vfs.f_bfree;
    // Smaller than the free count where the file system reserves blocks for privileged users.
    if (avail)
        *avail = unit * vfs.f_bavail;
    return 0;
}

/* ---- Slots: chunk I/O ----------------------------------------------------------- */

/*
 * Path mode (pvcl_direct.h): the descriptors of |f| name files inside the docroot, what was
 * opened rather than the path, so a link swapped in after the path check reads nothing outside.
 * 0 or EDOCROOT.
 */
int opened_inside(pvcl_t *pvcl, const direct_file *f) {
    pvcl_direct_config_t *c = cfg(pvcl);
    if (!c->docroot[0])
        return 0;
    // The docroot may itself lead through links, while the descriptors give real paths, so both
    // sides are compared in resolved form.
    std::string root;
    if (resolve(c->docroot, true, root) != 0)
        root = c->docroot;
    // The two descriptors came from two separate opens of the name and need not refer to the same
    // file, so both are checked.
    for (int fd : {f->file.fd, f->direct_fd}) {
        if (fd < 0)
            continue;
        // A descriptor whose path cannot be found out counts as outside.
        char real[ZV_FILE_PATH_MAX];
        if (zv_file_fd_realpath(fd, real, sizeof real) != 0 ||
            zv_docroot_check(root.c_str(), real) != 0)
            return EDOCROOT;
    }
    return 0;
}

int slot_openread(pvcl_t *pvcl, pvclntl_vio_t *lv, void **handle, const char *path,
                  uint64_t length) {
    (void)lv;
    if (!handle)
        return EINVAL;
    plog(pvcl, PVCL_LOG_DBG, "openread() relpath:\"%s\"", path ? path : "");
    Place at;
    int rc = locate(pvcl, path, true, nullptr, &at);
    if (rc == 0)
        plog(pvcl, PVCL_LOG_DBG, "openread() fullpath:%s", at.full);
    // From here each step runs only while |rc| is 0, so every failure ends in the one block below
    // that logs it and deletes |f|, which may still be null.
    direct_file *f = rc == 0 ? new (std::nothrow) direct_file() : nullptr;
    if (rc == 0 && !f)
        rc = ENOMEM;
    if (rc == 0) {
        // Both descriptors are marked as not open before open_file runs, because it sets them only
        // as it succeeds.
        zv_file_init(&f->file);
        f->direct_fd = -1;
        f->position = 0;
        // Becomes the read limit of slot_read; 0 lets the file be read to its end.
        f->limit = static_cast<int64_t>(length);
        f->name = path ? path : "";
        pvcl_direct_config_t *c = cfg(pvcl);
        f->sync = c->sync_io != 0;
        rc = open_file(pvcl, f, at, O_RDONLY | (c->sync_io ? O_SYNC : 0), 0, c->direct_io != 0);
        // Needed in path mode only, where the name was checked before the open and may have
        // changed in between. Deleting |f| closes nothing, so the descriptors are closed here.
        if (rc == 0 && !pvcl_direct::beneath(pvcl) && (rc = opened_inside(pvcl, f)) != 0) {
            zv_file_close(&f->file);
            if (f->direct_fd >= 0)
                close(f->direct_fd);
        }
    }
    if (rc != 0) {
        plog(pvcl, PVCL_LOG_ERR, "openread() relpath:\"%s\" FAILED errno:%d", path ? path : "", rc);
        delete f;
        return rc;
    }
    plog(pvcl, PVCL_LOG_DBG, "OK openread() relpath:\"%s\" succeeded", path ? path : "");
    *handle = f;
    return 0;
}

int slot_openwrite(pvcl_t *pvcl, pvclntl_vio_t *lv, void **handle, const char *path, uint64_t size,
                   uint32_t resume, uint64_t *low_contig, const pvcl_file_times_t *times,
                   void *value) {
    (void)lv;
    (void)times;
    (void)value;
    if (!handle)
        return EINVAL;
    // Without the pointer the caller could not learn where to go on, and would send from a wrong
    // offset.
    if (resume && !low_contig) {
        plog(pvcl, PVCL_LOG_ERR, "Bad arguments: resume requested but no low_contig pointer.");
        return EINVAL;
    }
    Place at;
    const char *full = at.full;
    int rc = locate(pvcl, path, true, nullptr, &at);
    if (rc != 0)
        return rc;
    uint32_t chunk = __atomic_load_n(&pvcl->chunk_size, __ATOMIC_ACQUIRE);
    plog(pvcl, PVCL_LOG_DBG, "openwrite fullpath:%s, chunk_size:%u", full, chunk);
    pvcl_direct_config_t *c = cfg(pvcl);
    direct_file *f = new (std::nothrow) direct_file();
    if (!f)
        return ENOMEM;
    zv_file_init(&f->file);
    f->direct_fd = -1;
    f->position = 0;
    f->writing = true;
    f->sync = c->sync_io != 0;
    f->name = path ? path : "";
    // There is no O_TRUNC, so the old contents survive the open. A resumed transfer needs them,
    // and slot_startwrite cuts the file to the agreed offset later.
    int flags = O_RDWR | (c->sync_io ? O_SYNC : 0);
    // With PVCL_DIRECT_EXISTING_ONLY a missing file makes the open fail with ENOENT.
    if (c->file_mode != PVCL_DIRECT_EXISTING_ONLY)
        flags |= O_CREAT;
    rc = open_file(pvcl, f, at, flags, c->file_mode, c->direct_io != 0);
    if (rc == 0 && resume) {
        zv_stat_t st;
        rc = zv_file_fstat(&f->file, &st);
        if (rc == 0) {
            // A file longer than the one to come cannot be its beginning, so the transfer starts
            // over at 0.
            if (size < static_cast<uint64_t>(st.size)) {
                plog(pvcl, PVCL_LOG_LOG,
                     "File '%s' size=%lld can't be resumed from offset %llu. Retransferring "
                     "entire file.",
                     full, (long long)size, (unsigned long long)st.size);
                *low_contig = 0;
            } else {
                // Only whole chunks are kept, since the last one may be partial: with chunks of
                // 1048576 bytes, a file of 2621440 resumes at 2097152. A chunk size of 0 gives no
                // boundary to round to, so the result is 0.
                uint64_t have = static_cast<uint64_t>(st.size);
                *low_contig = chunk ? have - have % chunk : 0;
            }
        }
    } else if (rc == 0 && low_contig) {
        *low_contig = 0;
    }
    // Done after the open, which may have just created the file.
    if (rc == 0)
        rc = pvcl_direct::set_owner_at(pvcl, at.dir, at.name, at.at_nofollow, full);
    if (rc != 0) {
        close_file(f);
        delete f;
        return rc;
    }
    *handle = f;
    return 0;
}

// Nothing to prepare: slot_read is given its offset on each call and does not depend on a file
// position.
int slot_startread(pvcl_t *, pvclntl_vio_t *, void *, uint64_t, uint64_t) {
    return 0;
}

int slot_startwrite(pvcl_t *pvcl, pvclntl_vio_t *lv, void *handle, uint64_t offset) {
    (void)pvcl;
    (void)lv;
    direct_file *f = static_cast<direct_file *>(handle);
    if (!f || !zv_file_valid(&f->file))
        return EINVAL;
    // Drops everything from |offset| on, so that bytes of an older, longer file do not remain
    // behind the new data.
    int rc = zv_file_truncate(&f->file, offset);
    if (rc == 0)
        rc = zv_file_seek(&f->file, 0, SEEK_END);
    f->position = rc == 0 ? static_cast<int64_t>(offset) : -1;
    return rc;
}

int slot_write(pvcl_t *pvcl, pvclntl_vio_t *lv, void *handle, void *token, uint64_t offset,
               struct iovec *iov, uint32_t count) {
    (void)token;
    direct_file *f = static_cast<direct_file *>(handle);
    if (!f)
        return EINVAL;
    const char *name = vio_name(pvcl, lv, f);
    // A call without a buffer marks the end of the data. The file is closed before the layer is
    // told that the writes are flushed, and EEND is the normal answer. The handle itself stays
    // allocated until slot_close.
    if (!iov || count == 0) {
        plog(pvcl, PVCL_LOG_DBG, "write() relpath:\"%s\" Received EOF, closing.", name);
        close_file(f);
        if (pvcl->cb)
            pvcl->cb(pvcl, pvclp_cb_write_flushed, 0, nullptr, lv);
        return EEND;
    }
    // Only the first buffer is written; |count| is tested for zero and nothing else.
    size_t len = iov->iov_len;
    if (len == 0)
        return 0;
    // Reached by a write that comes after the file was closed.
    if (!zv_file_valid(&f->file))
        return EBADF;
    plog(pvcl, PVCL_LOG_DBG, "write() path:\"%s\" off:%llu, len:%zu", name,
         (unsigned long long)offset, len);
    const char *buf = static_cast<const char *>(iov->iov_base);
    size_t done = 0;
    uint64_t wlen = len;
    // Direct I/O needs both the offset and the buffer's address aligned. The length is not tested
    // here, since a short last chunk can be padded.
    bool direct = f->direct_fd >= 0 && f->direct_ok && offset % kDioAlign == 0 &&
                  reinterpret_cast<uintptr_t>(buf) % kDioAlign == 0;
    if (direct) {
        // With a kDioPad of 4096, a last chunk of 10000 bytes is written as 12288 and the file is
        // then cut to offset + 10000. A full chunk of an uneven size is not padded, because the
        // extra bytes would land where the next chunk belongs.
        uint32_t chunk = __atomic_load_n(&pvcl->chunk_size, __ATOMIC_ACQUIRE);
        // Only the last chunk is short; its padding lies past the end of the
        // data, inside the layer's buffer (PVCL_BUFFER_CAPACITY), and is cut
        // off again below.
        if (len % kDioAlign != 0 && len < chunk)
            wlen = (len + kDioPad - 1) / kDioPad * kDioPad;
        int rc = pwrite_all(f->direct_fd, buf, wlen, offset, &done);
        // The file system does not take direct writes of this kind. The chunk is written again
        // from its start through the buffered descriptor, and later chunks go there directly
        // because direct_ok is now false.
        if (rc == EINVAL) {
            refuse_direct(pvcl, f, name, rc);
            direct = false;
            wlen = len;
            done = 0;
        } else if (rc != 0) {
            plog(pvcl, PVCL_LOG_ERR, "write() direct I/O ERROR relpath:\"%s\" error:%d", name, rc);
            f->position = -1;
            return rc;
        } else if (done < wlen) {
            plog(pvcl, PVCL_LOG_ERR,
                 "write() direct I/O ERROR relpath:\"%s\" wrote %lld, wanted %lld", name,
                 (long long)done, (long long)wlen);
            f->position = -1;
            return EIO;
        } else if (wlen != len && ftruncate(f->file.fd, static_cast<off_t>(offset + len)) != 0) {
            rc = errno;
            plog(pvcl, PVCL_LOG_ERR, "write() direct I/O truncation ERROR relpath:\"%s\" error:%d",
                 name, rc);
            f->position = -1;
            return rc;
        }
    }
    // Also reached after a refusal above, hence a test of its own instead of an else.
    if (!direct) {
        int rc = pwrite_all(f->file.fd, buf, len, offset, &done);
        if (rc == 0 && done < len)
            rc = EIO;
        if (rc != 0) {
            plog(pvcl, PVCL_LOG_ERR, "write() ERROR relpath:\"%s\" error:%d", name, rc);
            f->position = -1;
            return rc;
        }
        // Applies to files that also have a direct descriptor, whose data is meant to stay out of
        // the cache.
        if (f->direct_fd >= 0)
            posix_fadvise(f->file.fd, static_cast<off_t>(offset), static_cast<off_t>(len),
                          POSIX_FADV_DONTNEED);
    }
    plog(pvcl, PVCL_LOG_DBG, "write() SUCCESS path:\"%s\" off:%llu, len:%zu", name,
         (unsigned long long)offset, len);
    f->position = static_cast<int64_t>(offset + (direct ? wlen : len));
    return 0;
}

int slot_read(pvcl_t *pvcl, pvclntl_vio_t *lv, void *handle, void **token, uint64_t offset,
              uint32_t chunk_size, struct iovec *iov, uint32_t count) {
    (void)token;
    direct_file *f = static_cast<direct_file *>(handle);
    if (!f || !iov || count == 0 || !iov->iov_base)
        return EINVAL;
    const char *name = vio_name(pvcl, lv, f);
    // Checked before the offset is cast to the signed off_t.
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        plog(pvcl, PVCL_LOG_ERR, "read() path=\"%s\" error seeking to %llu", name,
             (unsigned long long)offset);
        return EINVAL;
    }
    uint64_t want = chunk_size;
    // With a limit of 10000 and chunks of 4096, the read at 8192 is cut to 1808 bytes. An offset
    // equal to the limit is allowed: it leaves nothing to read and ends in EEND. The sum cannot
    // overflow, as the offset fits in 63 bits and the chunk size in 32.
    if (f->limit > 0) {
        if (offset > static_cast<uint64_t>(f->limit))
            return EINVAL;
        if (offset + want > static_cast<uint64_t>(f->limit))
            want = static_cast<uint64_t>(f->limit) - offset;
    }
    char *buf = static_cast<char *>(iov->iov_base);
    if (f->direct_fd >= 0 && f->direct_ok && offset % kDioAlign == 0 &&
        reinterpret_cast<uintptr_t>(buf) % kDioAlign == 0 && want > 0) {
        // Whole units up to the chunk's end, inside the layer's buffer.
        uint64_t rlen = (want + kDioAlign - 1) / kDioAlign * kDioAlign;
        ssize_t n;
        do {
            n = pread(f->direct_fd, buf, rlen, static_cast<off_t>(offset));
        } while (n < 0 && zv_err_is_eintr(errno));
        if (n >= 0) {
            // The rounded read may bring in bytes beyond the chunk or the limit, which are not
            // counted. Fewer bytes than wanted are taken as the end of the file: EEND then comes
            // together with the last data, so the caller has to look at iov_len even then.
            uint64_t got = static_cast<uint64_t>(n) < want ? static_cast<uint64_t>(n) : want;
            iov->iov_len = got;
            return got < want ? EEND : 0;
        }
        // EINVAL is the one error that means direct I/O is not possible here; it falls through to
        // the buffered read of the same range.
        if (errno != EINVAL) {
            int rc = errno;
            plog(pvcl, PVCL_LOG_ERR, "read() path=\"%s\" error:%d reading off:%llu,%zu/%zu", name,
                 rc, (unsigned long long)offset, (size_t)0, (size_t)want);
            return rc;
        }
        refuse_direct(pvcl, f, name, EINVAL);
    }
    uint64_t got = 0;
    // A short read is continued until the range is full, and only a read of zero bytes is the end
    // of the file. Whatever was read before an end or an error is still reported in iov_len.
    while (got < want) {
        ssize_t n = pread(f->file.fd, buf + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (zv_err_is_eintr(errno))
                continue;
            int rc = errno;
            plog(pvcl, PVCL_LOG_ERR, "read() path=\"%s\" error:%d reading off:%llu,%zu/%zu", name,
                 rc, (unsigned long long)offset, (size_t)got, (size_t)want);
            iov->iov_len = got;
            return rc;
        }
        if (n == 0) {
            iov->iov_len = got;
            return EEND;
        }
        got += static_cast<uint64_t>(n);
    }
    if (f->direct_fd >= 0)
        posix_fadvise(f->file.fd, static_cast<off_t>(offset), static_cast<off_t>(got),
                      POSIX_FADV_DONTNEED);
    iov->iov_len = got;
    // Nothing was wanted, which happens when the offset has reached the limit or the chunk size is
    // 0; returning 0 there would look like a successful read and the caller might go on asking.
    return want == 0 ? EEND : 0;
}

int slot_close(pvcl_t *pvcl, pvclntl_vio_t *lv, void *handle) {
    direct_file *f = static_cast<direct_file *>(handle);
    if (!f)
        return 0;
    // The name may come from |f|, so it is logged before the handle is deleted. After an
    // end-of-data write the descriptors are closed already, and only the memory is left to
    // release.
    plog(pvcl, PVCL_LOG_DBG, "close() relpath:\"%s\"", vio_name(pvcl, lv, f));
    close_file(f);
    delete f;
    return 0;
}

} // namespace

namespace pvcl_direct {

// impl is set by pvcl_direct_init and cleared by slot_fini. The callers here mostly use the result
// unchecked, so the slots may run only between the two.
pvcl_direct_config_t *cfg(pvcl_t *pvcl) {
    return static_cast<pvcl_direct_config_t *>(pvcl->impl);
}

int contained(pvcl_t *pvcl, const char *full, bool follow_final) {
    pvcl_direct_config_t *c = cfg(pvcl);
    if (!c->docroot[0] || !full || full[0] != '/')
        return 0;
    // The docroot is resolved anew on each call, since links within it can change while the
    // instance lives. If that fails, its configured text is used for the comparison.
    std::string root;
    if (resolve(c->docroot, true, root) != 0)
        root = c->docroot;
    std::string real;
    int rc = resolve(full, follow_final, real);
    // Search permission is missing somewhere along the path, and the call that then uses the path
    // needs the same permission.
    if (rc == EACCES)
        return 0;
    if (rc != 0)
        return rc;
    return zv_docroot_check(root.c_str(), real.c_str()) == 0 ? 0 : EDOCROOT;
}

int full_path(pvcl_t *pvcl, const char *rel, char *out, size_t size, bool follow_final) {
    // Two checks in turn: the joined text against the docroot, which needs no disk access, then
    // the same path with its links resolved. A null |rel| names the docroot itself.
    pvcl_direct_config_t *c = cfg(pvcl);
    if (zv_path_append(c->docroot, rel ? rel : "", out, size) != 0)
        return EBADPATHNAME;
    zv_path_remove_redundant_slashes(out, size);
    if (c->docroot[0] && zv_docroot_check(c->docroot, out) != 0)
        return EDOCROOT;
    return contained(pvcl, out, follow_final);
}

bool beneath(pvcl_t *pvcl) {
    // The pointer is null until pvcl_direct_confine stores a root, and from then on the slots
    // resolve relative to descriptors instead of checking full paths.
    return __atomic_load_n(&cfg(pvcl)->beneath, __ATOMIC_ACQUIRE) != nullptr;
}

/* The canonical docroot |full| names, for names_root in path mode. */
bool is_docroot(pvcl_t *pvcl, const char *full) {
    pvcl_direct_config_t *c = cfg(pvcl);
    if (!c->docroot[0])
        return false;
    // Only the docroot is brought into canonical form here, so |full| matches when it is already
    // written that way.
    char root[PVCL_DIRECT_PATH_MAX];
    if (zv_path_canonical_path(c->docroot, root, sizeof root) != 0)
        return false;
    return strcmp(root, full) == 0;
}

bool names_root(pvcl_t *pvcl, const Place &at) {
    // An open folder descriptor shows that the place was found beneath a root, where the root
    // itself has the name "."; in path mode there is none and the full paths are compared.
    return at.dir >= 0 ? strcmp(at.name, ".") == 0 : is_docroot(pvcl, at.full);
}

/* The root the instance resolves beneath: its docroot ("/" when it has none). NULL with |*err|. */
pvcl_direct_root *open_root(pvcl_t *pvcl, int *err) {
    pvcl_direct_config_t *c = cfg(pvcl);
    auto *made = new (std::nothrow) pvcl_direct_root();
    if (made == nullptr) {
        *err = ENOMEM;
        return nullptr;
    }
    // The caller owns the result and has to close its base before deleting it. Both the canonical
    // name and the opened folder are needed: below_root works with the first, the lookups with the
    // second.
    const char *top = c->docroot[0] ? c->docroot : "/";
    int rc =
        absolute_canonical(top, made->path) ? zv_beneath_root_open(&made->base, top) : EBADPATHNAME;
    if (rc != 0) {
        delete made;
        *err = rc;
        return nullptr;
    }
    return made;
}

bool below_root(const pvcl_direct_root *r, const char *full, std::string &rel) {
    // With the root at /srv/up, the path /srv/up/a/b gives "a/b". A path outside the root gives
    // false, even when it lies inside the docroot, and that is how a narrowed root shuts out the
    // rest of the docroot.
    char below[PVCL_DIRECT_PATH_MAX];
    if (zv_beneath_rel(r->path.c_str(), full, nullptr, below, sizeof below) != 0)
        return false;
    rel = below;
    return true;
}

int locate(pvcl_t *pvcl, const char *rel, bool follow, zv_beneath_mk_t *mk, Place *at) {
    // Loaded once and used throughout, so a pvcl_direct_confine running at the same time cannot
    // switch the root in the middle of a lookup.
    pvcl_direct_root *r = __atomic_load_n(&cfg(pvcl)->beneath, __ATOMIC_ACQUIRE);
    if (r == nullptr) {
        // Path mode: the path itself, checked on the way, the last link followed as asked.
        int rc = full_path(pvcl, rel, at->full, sizeof at->full, follow);
        at->name = at->full;
        at->nofollow = follow ? 0 : O_NOFOLLOW;
        at->at_nofollow = follow ? 0 : AT_SYMLINK_NOFOLLOW;
        return rc;
    }
    pvcl_direct_config_t *c = cfg(pvcl);
    // Beneath a root only the text is checked here. The links are handled by the descriptor
    // lookup, so no separate containment walk is needed.
    if (zv_path_append(c->docroot, rel ? rel : "", at->full, sizeof at->full) != 0)
        return EBADPATHNAME;
    zv_path_remove_redundant_slashes(at->full, sizeof at->full);
    if (c->docroot[0] && zv_docroot_check(c->docroot, at->full) != 0)
        return EDOCROOT;
    std::string below;
    if (!below_root(r, at->full, below))
        return EDOCROOT;
    at->name = at->leaf;
    // Set even when |follow| is asked: the last link is followed below, and the caller's own call
    // must then act on exactly the name found.
    at->nofollow = O_NOFOLLOW;
    at->at_nofollow = AT_SYMLINK_NOFOLLOW;
    // Leaves the folder holding the last component open in at->dir and that component in at->leaf.
    // Missing folders on the way are made only when |mk| is given.
    int rc = zv_beneath_place(&r->base, below.c_str(), mk, &at->dir, at->leaf, sizeof at->leaf);
    if (rc != 0 || !follow)
        return rc;
    struct stat st;
    if (fstatat(at->dir, at->leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
        return 0; // no link: its own place (also for a name not there yet)
    // The place of the link gives way to that of its target. The descriptor is reset first, so
    // that a failed follow does not leave a closed number in |at|. at->full keeps the path as it
    // was asked for.
    close(at->dir);
    at->dir = -1;
    return zv_beneath_follow(&r->base, below.c_str(), &at->dir, at->leaf, sizeof at->leaf);
}

/* The owner policy's verdict on a failed owner change of |shown|. */
int owner_failed(pvcl_t *pvcl, const char *shown, int rc) {
    // fail_on_attr_error decides: either the error is passed on, or it is logged as a warning and
    // the operation counts as successful.
    if (cfg(pvcl)->fail_on_attr_error) {
        plog(pvcl, PVCL_LOG_ERR, "Failed to set owner for path %s, err %d", shown, rc);
        return rc;
    }
    plog(pvcl, PVCL_LOG_LOG, "Warning: Failed to set owner for path %s, err %d", shown, rc);
    return 0;
}

int set_owner(pvcl_t *pvcl, const char *path, bool link) {
    pvcl_direct_config_t *c = cfg(pvcl);
    if (!c->owner)
        return 0;
    // For a link the owner of the link itself is changed, otherwise that of what the path leads
    // to.
    int rc = link ? zv_file_lchown_context(c->owner, path) : zv_file_chown_context(c->owner, path);
    return rc == 0 ? 0 : owner_failed(pvcl, path, rc);
}

int set_owner_at(pvcl_t *pvcl, int dir, const char *name, int at_flags, const char *shown) {
    const zv_chown_context_t *o = cfg(pvcl)->owner;
    if (!o)
        return 0;
    // An owner that is already right is left alone, which spares a process without the right to
    // change owners a needless failure. An id of -1 means "any": with uid 1000 and gid -1, a file
    // of user 1000 matches whatever its group. If the status cannot be read, the change is tried
    // and reports the error.
    struct stat sb;
    if (fstatat(dir, name, &sb, at_flags) == 0 &&
        (o->uid == -1 || static_cast<uid_t>(o->uid) == sb.st_uid) &&
        (o->gid == -1 || static_cast<gid_t>(o->gid) == sb.st_gid))
        return 0;
    // An id of -1 keeps its meaning through the cast, as fchownat leaves that one unchanged.
    if (fchownat(dir, name, static_cast<uid_t>(o->uid), static_cast<gid_t>(o->gid), at_flags) == 0)
        return 0;
    return owner_failed(pvcl, shown, errno);
}

namespace {
struct mkdir_ctx {
    pvcl_t *pvcl;
};

int owner_cb(const char *path, int created, void *arg) {
    pvcl_t *pvcl = static_cast<mkdir_ctx *>(arg)->pvcl;
    pvcl_direct_config_t *c = cfg(pvcl);
    // Existing folders keep their owner, and so do the docroot and the folders above it. Comparing
    // lengths is enough because the paths lie on one line down: for the docroot /srv/up, of length
    // 7, /srv is skipped and /srv/up/a gets the owner.
    if (!created || strlen(path) <= c->docroot_len)
        return 0;
    return set_owner(pvcl, path, false);
}
} // namespace

int make_dir(pvcl_t *pvcl, const char *full, mode_t mode, bool recursive) {
    // Lives on the stack, as the callback runs only during the call below. Without a configured
    // owner no callback is passed at all.
    mkdir_ctx ctx = {pvcl};
    return zv_dir_create_callback(full, mode, recursive ? 1 : 0,
                                  cfg(pvcl)->owner ? owner_cb : nullptr, &ctx);
}

int copy_link(pvcl_t *pvcl, const char *src, const char *dst) {
    // The link's text is copied as it stands, so a relative link reads from its new folder
    // afterwards. The owner is set on the new link, not on its target.
    char text[4096];
    int rc = zv_file_readlink(src, text, sizeof text);
    if (rc == 0)
        rc = zv_file_symlink(text, dst);
    if (rc == 0)
        rc = set_owner(pvcl, dst, true);
    return rc;
}

} // namespace pvcl_direct

extern "C" {

int pvcl_direct_config_init(pvcl_direct_config_t *c) {
    // The zeroes matter: a null owner and a null root are what pvcl_direct_config_fini and the
    // slots take as "none".
    if (c)
        memset(c, 0, sizeof *c);
    return 0;
}

int pvcl_direct_config_fini(pvcl_direct_config_t *c) {
    if (!c)
        return 0;
    zv_file_chown_release_context(&c->owner);
    // The list starts at the current root and runs back through those it replaced. This closes
    // folders that lookups may be using, so no other thread may still be in the instance.
    for (pvcl_direct_root *r = c->beneath; r != nullptr;) {
        pvcl_direct_root *next = r->retired;
        zv_beneath_root_close(&r->base);
        delete r;
        r = next;
    }
    // Makes a second call harmless: pvcl_direct_config_read may already have released everything
    // when pvcl_direct_init does so after an error.
    memset(c, 0, sizeof *c);
    return 0;
}

int pvcl_direct_config_read(pvcl_direct_config_t *c, const pvcl_init_params_t *params,
                            const char *conf, size_t len) {
    if (!c)
        return EINVAL;
    // Later sources override earlier ones: the configuration text first, then the docroot
    // parameter, which may bring a query of its own, and last the user and group parameters.
    set_defaults(c);
    c->docroot[0] = 0;
    std::string user, group;
    bool owner_given = false;
    int rc = 0;
    if (conf) {
        rc = read_text(c, conf, len, user, group, owner_given);
        if (rc == 0 && owner_given)
            rc = make_owner(c, user.c_str(), group.c_str());
        if (rc != 0) {
            pvcl_direct_config_fini(c);
            return rc;
        }
    }
    const char *docroot = params ? params->docroot : nullptr;
    if (docroot && *docroot) {
        if (strncmp(docroot, "file://", 7) != 0) {
            rc = set_docroot(c, docroot);
            if (rc != 0)
                return rc;
        } else {
            zv_uri_t uri;
            zv_uri_init(&uri);
            rc = zv_uri_strinit(&uri, docroot);
            if (rc != 0) {
                zv_uri_fini(&uri);
                return rc;
            }
            char *path = zv_uri_path_dup(&uri);
            std::string p = "/";
            if (path) {
                zv_uri_strunescape(path);
                p += path[0] == '/' ? path + 1 : path;
                free(path);
            }
            rc = set_docroot(c, p.c_str());
            // Copied out before the URI is released, because the query is read from the URI
            // object.
            size_t qlen = zv_uri_query_len(&uri);
            std::string query = qlen ? std::string(zv_uri_query(&uri), qlen) : std::string();
            zv_uri_fini(&uri);
            if (rc != 0)
                return rc;
            // The query is a second configuration text: the modes and exit_on_error start again
            // from their defaults before it is read.
            if (!query.empty()) {
                set_defaults(c);
                user.clear();
                group.clear();
                owner_given = false;
                rc = read_text(c, query.c_str(), query.size(), user, group, owner_given);
                if (rc == 0 && owner_given)
                    rc = make_owner(c, user.c_str(), group.c_str());
                if (rc != 0) {
                    pvcl_direct_config_fini(c);
                    return rc;
                }
            }
        }
        c->docroot_given = 1;
    }
    if (params && ((params->user && *params->user) || (params->group && *params->group))) {
        rc = make_owner(c, params->user, params->group);
        if (rc != 0)
            return rc;
    }
    // Taken at the very end, since several of the steps above can change the docroot. owner_cb
    // depends on it.
    c->docroot_len = strlen(c->docroot);
    return 0;
}

void pvclp_getenv_bool(pvcl_t *pvcl, const char *name, int32_t *out) {
    // |*out| is written only for a recognised word. A variable that is not set or not understood
    // leaves the caller's value standing.
    if (!pvcl || !pvcl->cb || !name || !out)
        return;
    char value[16] = {0};
    size_t len = 0;
    if (pvcl->cb(pvcl, pvclp_cb_getenv, 0, nullptr, static_cast<pvclntl_vio_t *>(nullptr), name,
                 value, sizeof value, &len) != 0)
        return;
    static const char *const no[] = {"false", "f", "no", "n", "0"};
    static const char *const yes_words[] = {"true", "t", "yes", "y", "1"};
    for (const char *w : no)
        if (strcasecmp(value, w) == 0) {
            *out = 0;
            return;
        }
    for (const char *w : yes_words)
        if (strcasecmp(value, w) == 0) {
            *out = 1;
            return;
        }
    // Reached with a value that matches neither list, whatever its case; it is reported and
    // otherwise ignored.
    plog(pvcl, PVCL_LOG_ERR, "Unrecognized boolean string value for variable \"%s\":\"%s\"", name,
         value);
}

int pvcl_direct_local_path(pvcl_t *pvcl, const char *path, char *out, size_t size) {
    if (!pvcl || !out || size == 0)
        return EINVAL;
    // The file_stat slot identifies the provider: an instance served by another one has no docroot
    // of this kind.
    if (pvcl->ops.file_stat != slot_file_stat || !pvcl->impl)
        return ENOTSUP;
    char given[PVCL_DIRECT_PATH_MAX];
    int rc = pvcl_resolve_path(pvcl, path, -1, given, sizeof given);
    if (rc != 0)
        return rc;
    pvcl_direct_config_t *c = pvcl_direct::cfg(pvcl);
    // Only forms the name. A caller that needs it to be inside the docroot checks that itself, as
    // pvcl_direct_confine does.
    if (zv_path_append(c->docroot, given, out, size) != 0)
        return EBADPATHNAME;
    zv_path_remove_redundant_slashes(out, size);
    return 0;
}

int pvcl_direct_confine(pvcl_t *pvcl, const char *path) {
    if (!pvcl || !path)
        return EINVAL;
    char full[PVCL_DIRECT_PATH_MAX];
    int rc = pvcl_direct_local_path(pvcl, path, full, sizeof full);
    if (rc != 0)
        return rc;
    pvcl_direct_config_t *c = pvcl_direct::cfg(pvcl);
    if (c->docroot[0] && zv_docroot_check(c->docroot, full) != 0)
        return EDOCROOT;
    // One narrowing at a time (a receiver's, once per session): readers only load the pointer.
    zv::mutex_guard g(&g_narrowing);
    // Read under the lock, so that two narrowings follow one another and neither root drops out of
    // the retired list.
    pvcl_direct_root *old = __atomic_load_n(&c->beneath, __ATOMIC_ACQUIRE);
    // Non-null only when this call opened the docroot as the first root. It then belongs to this
    // call until the new root is published, and a failure has to close it; a root that was already
    // in use is left alone.
    pvcl_direct_root *top = nullptr;
    if (old == nullptr && (old = top = pvcl_direct::open_root(pvcl, &rc)) == nullptr)
        return rc;
    auto *narrow = new (std::nothrow) pvcl_direct_root();
    std::string below;
    // The folder must lie beneath the root now in force, so a further call can narrow the instance
    // but never widen it; a path outside gives EDOCROOT.
    rc = narrow == nullptr ? ENOMEM : 0;
    if (rc == 0 &&
        (!pvcl_direct::below_root(old, full, below) || !absolute_canonical(full, narrow->path)))
        rc = EDOCROOT;
    int fd = -1;
    // Opened beneath the old root and without a recipe for missing folders, so the folder has to
    // exist.
    if (rc == 0)
        rc = zv_beneath_open_dir(&old->base, below.c_str(), nullptr, &fd);
    if (rc == 0)
        rc = zv_beneath_root_adopt(&narrow->base, fd);
    // Nothing has been published yet, so after a failure the instance goes on exactly as before.
    if (rc != 0) {
        delete narrow;
        if (top != nullptr) {
            zv_beneath_root_close(&top->base);
            delete top;
        }
        return rc;
    }
    narrow->retired = old; // kept until the instance ends: other threads may resolve beneath it
    // The release pairs with the acquire in locate: a thread that sees the new pointer also sees
    // the path, base and retired link written before it.
    __atomic_store_n(&c->beneath, narrow, __ATOMIC_RELEASE);
    plog(pvcl, PVCL_LOG_DBG, "confined to %s", narrow->path.c_str());
    return 0;
}

int pvcl_direct_init(pvcl_t *pvcl, size_t size, const pvcl_init_params_t *params, const char *conf,
                     size_t conf_len) {
    (void)size;
    if (!pvcl)
        return EINVAL;
    pvcl_direct_config_t *c =
        static_cast<pvcl_direct_config_t *>(calloc(1, sizeof(pvcl_direct_config_t)));
    if (!c)
        return ENOMEM;
    pvcl_direct_config_init(c);
    int rc = pvcl_direct_config_read(c, params, conf, conf ? conf_len : 0);
    if (rc != 0) {
        // Covers the errors after which pvcl_direct_config_read returns without releasing what it
        // had set; after the others this is a no-op. The slots have not been touched at this
        // point.
        pvcl_direct_config_fini(c);
        free(c);
        pvcl->impl = nullptr;
        return rc;
    }
    // Set before the slots are, because they reach their configuration through it.
    pvcl->impl = c;
    // calloc left both settings at 0, so direct and synchronous I/O stay off unless the
    // environment turns them on.
    pvclp_getenv_bool(pvcl, "IO_DIRECT", &c->direct_io);
    pvclp_getenv_bool(pvcl, "IO_SYNC", &c->sync_io);
    if (pvcl->debug >= 2) {
        plog(pvcl, PVCL_LOG_DBG, "Direct I/O %s", c->direct_io ? "enabled" : "disabled");
        plog(pvcl, PVCL_LOG_DBG, "Synchronous I/O %s", c->sync_io ? "enabled" : "disabled");
    }
    pvcl_ops_t &o = pvcl->ops;
    o.fini = slot_fini;
    o.dir_open = slot_dir_open;
    o.dir_close = slot_dir_close;
    o.dir_next = slot_dir_next;
    o.dir_create = slot_dir_create;
    o.item_delete = slot_item_delete;
    o.dir_stat = slot_dir_stat;
    // Without support for links the slot is left as it was and the flag tells the layer so.
    if (zv_file_support_symlinks())
        o.file_symlink = slot_file_symlink;
    else
        pvcl->flags |= PVCL_FLAG_NO_SYMLINKS;
    // pvcl_direct_local_path compares this slot with slot_file_stat to recognise the provider, so
    // the two must change together.
    o.file_stat = slot_file_stat;
    o.file_contents = slot_file_contents;
    o.file_create = slot_file_create;
    o.browse_info = pvcl_direct::browse_info;
    o.browse_ls = pvcl_direct::browse_ls;
    o.browse_df = pvcl_direct::browse_df;
    o.browse_du = pvcl_direct::browse_du;
    o.browse_checksum = pvcl_direct::browse_checksum;
    o.item_rename = slot_item_rename;
    o.item_rename_new = slot_item_rename_new;
    o.item_copy = pvcl_direct::item_copy;
    o.volume_info = slot_volume_info;
    o.openread = slot_openread;
    o.openwrite = slot_openwrite;
    o.close = slot_close;
    o.startread = slot_startread;
    o.startwrite = slot_startwrite;
    o.write = slot_write;
    o.read = slot_read;
    return 0;
}

} // extern "C"
