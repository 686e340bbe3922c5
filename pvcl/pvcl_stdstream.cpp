/*
 * pvcl_stdstream.cpp - the machinery of the two stream providers.
 */
#include "pvcl_stdstream.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include "zv_log.h"
#include "zv_path.h"
#include "zv_str.h"
#include "zv_uri.h"

namespace pvcl_stdstream {

// Formats into a fixed 4,096-byte buffer, so longer messages are cut at 4,095 characters. Without
// an instance or a log slot the message is dropped silently.
void plog(pvcl_t *pvcl, int level, const char *fmt, ...) {
    if (!pvcl || !pvcl->plog)
        return;
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The finished text goes through "%s" because it may itself hold percent signs, from a file
    // name for instance, which must not be read as conversions a second time.
    pvcl->plog(pvcl, level, "%s", text);
}

// Gives the permission bits that the process mask leaves over: a mask of 022 yields 0755.
uint32_t creation_mode() {
    // Read without setting it: another thread may be creating files.
    return 0777u & ~static_cast<uint32_t>(zv_file_current_mask());
}

// Takes decimal digits only; an empty text, a sign or a blank is refused. On failure p rests on
// the character that stopped the scan, which the log line shows as eptr, and the output is left
// unwritten.
int parse_length(const char *text, const char *what, int64_t *out) {
    const char *p = text;
    int64_t v = 0;
    bool ok = *p != 0;
    for (; ok && *p; p++) {
        if (*p < '0' || *p > '9') {
            ok = false;
            break;
        }
        int d = *p - '0';
        // Tests before multiplying, since signed overflow is undefined. With v =
        // 922337203685477580 a digit 7 still passes and gives INT64_MAX, while a digit 8 lowers
        // the limit to 922337203685477579 and is refused.
        if (v > (INT64_MAX - d) / 10) {
            ok = false;
            break;
        }
        v = v * 10 + d;
    }
    if (!ok) {
        zv_err("Invalid %s stdin file length parameter %s, eptr = %s", what, text, p);
        return EINVAL;
    }
    *out = v;
    return 0;
}

// Three cases: an empty docroot succeeds and leaves path and length as the caller set them; a text
// without the prefix is copied as a plain path and carries no length; a text with the prefix is
// parsed as a URI, whose query, if not empty, is the length.
int read_docroot(const char *docroot, const char *prefix, const char *what, char *path, size_t size,
                 int64_t *length) {
    if (!docroot || !*docroot)
        return 0;
    if (strncmp(docroot, prefix, strlen(prefix)) != 0)
        return zv_str_ncpy(path, docroot, size) == 0 ? 0 : ENAMETOOLONG;
    zv_uri_t uri;
    int rc = zv_uri_strinit(&uri, docroot);
    if (rc != 0) {
        zv_err("Unable to parse %s docroot \"%s\"", what, docroot);
        return EINVAL;
    }
    // The path of a URI with an authority is absolute; the parser keeps it
    // without its first "/".
    char *text = zv_uri_path_dup(&uri);
    if (text)
        zv_uri_strunescape(text);
    // The root slash is written first and one leading slash of the unescaped text is skipped, so
    // "tmp/x" and "/tmp/x" both become "/tmp/x".
    size_t pos = 0;
    rc = zv_str_to(path, "/", size, &pos);
    if (rc == 0 && text)
        rc = zv_str_to(path, text[0] == '/' ? text + 1 : text, size, &pos);
    free(text);
    if (rc != 0)
        rc = ENAMETOOLONG;
    char *query = zv_uri_has_query(&uri) ? zv_uri_query_dup(&uri) : nullptr;
    if (rc == 0 && query && *query)
        rc = parse_length(query, what, length);
    free(query);
    zv_uri_fini(&uri);
    return rc;
}

// Joins, tidies and checks in a local buffer; the output is written only once the docroot check
// has passed, so a refused path never reaches the caller. A null relative path stands for the root
// itself.
int full_path(const char *root, const char *rel, char *out, size_t size) {
    char joined[kPathMax];
    if (zv_path_append(root, rel ? rel : "", joined, sizeof joined) != 0)
        return EBADPATHNAME;
    zv_path_remove_redundant_slashes(joined, sizeof joined);
    if (zv_docroot_check(root, joined) != 0)
        return EDOCROOT;
    return zv_str_ncpy(out, joined, size) == 0 ? 0 : EBADPATHNAME;
}

// Sets the three times once, however many threads call. The thread that moves the flag from 0 to 1
// writes them; the release store of 2 pairs with the acquire loads, so whoever sees 2 also sees
// the times.
void stamp_times(int32_t *flag, zv_stat_t *st) {
    // 0: not yet, 1: being set, 2: set.
    int32_t expect = 0;
    if (__atomic_compare_exchange_n(flag, &expect, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        int64_t now = static_cast<int64_t>(time(nullptr));
        st->ctime = st->mtime = st->atime = now;
        __atomic_store_n(flag, 2, __ATOMIC_RELEASE);
        return;
    }
    while (__atomic_load_n(flag, __ATOMIC_ACQUIRE) != 2)
        std::this_thread::yield();
}

void report_stat(const zv_stat_t *src, zv_stat_t *st, char *link, size_t link_size,
                 int *link_result) {
    if (st)
        *st = *src;
    if (link && link_size)
        link[0] = 0;
    if (link_result)
        *link_result = 0;
}

// The length is the buffer's capacity on entry and the bytes read on return; errors leave it
// unchanged. An offset at or past the end succeeds with 0 bytes. For a 100-byte file, offset 90
// and length 64, the first pread gives 10, the next gives 0, and 10 is reported.
int file_contents(const char *full, size_t *length, void *buf, uint64_t offset) {
    if (!length)
        return EINVAL;
    // Larger offsets would turn negative in the signed comparison and in off_t below.
    if (offset > static_cast<uint64_t>(INT64_MAX))
        return ERANGE;
    zv_file_t fh;
    zv_file_init(&fh);
    int rc = zv_file_openread(full, &fh);
    if (rc != 0)
        return rc;
    zv_stat_t st;
    rc = zv_file_fstat(&fh, &st);
    if (rc == 0 && st.type == ZV_FILE_TYPE_DIR)
        rc = EISDIR;
    if (rc == 0) {
        size_t got = 0;
        if (*length != 0 && buf && static_cast<int64_t>(offset) < st.size) {
            while (got < *length) {
                ssize_t n = pread(fh.fd, static_cast<char *>(buf) + got, *length - got,
                                  static_cast<off_t>(offset + got));
                if (n < 0 && zv_err_is_eintr(errno))
                    continue;
                if (n < 0) {
                    rc = errno;
                    break;
                }
                if (n == 0)
                    break;
                got += static_cast<size_t>(n);
            }
        }
        if (rc == 0)
            *length = got;
    }
    zv_file_close(&fh);
    return rc;
}

int volume_info(const char *full, uint64_t *total, uint64_t *free_bytes, uint64_t *avail) {
    struct statvfs vfs;
    if (statvfs(full, &vfs) != 0)
        return errno;
    // The block counts of statvfs are in units of f_frsize; f_bsize serves only when that is 0.
    uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (total)
        *total = unit * vfs.f_blocks;
    if (free_bytes)
        *free_bytes = unit * vfs.f_bfree;
    if (avail)
        *avail = unit * vfs.f_bavail;
    return 0;
}

/* ---- Slots that answer ENOENT ------------------------------------------------- */

namespace {

// The slots from here on leave their output arguments untouched, so a caller must look at the
// return code before using a handle, list or total.
int no_dir_open(pvcl_t *, const char *, void **, int) {
    return ENOENT;
}
int no_dir_close(pvcl_t *, void *) {
    return ENOENT;
}
int no_dir_next(pvcl_t *, void *, char *) {
    return ENOENT;
}
int no_dir_create(pvcl_t *, const char *, const mode_t *, int, const pvcl_file_times_t *) {
    return ENOENT;
}
int no_dir_stat(pvcl_t *, void *, zv_stat_t *, int, char *, size_t, zv_stat_t *, int *) {
    return ENOENT;
}
int no_item_delete(pvcl_t *, const char *, int) {
    return ENOENT;
}
int no_file_create(pvcl_t *, const char *, const mode_t *, const void *, size_t, void *) {
    return ENOENT;
}
int no_browse_info(pvcl_t *, pvcl_info_t *) {
    return ENOENT;
}
int no_browse_ls(pvcl_t *, const char *, uint64_t, const char *const *, uint32_t, pvcl_lsstat_t ***,
                 uint32_t *) {
    return ENOENT;
}
int no_browse_du(pvcl_t *, const char *, uint64_t, int, const char *const *, uint32_t, const char *,
                 const char *, const char *, pvcl_du_totals_t *) {
    return ENOENT;
}
int no_browse_df(pvcl_t *, const char *, pvcl_mnt_t ***, uint32_t *) {
    return ENOENT;
}
int no_browse_checksum(pvcl_t *, const char *, int, char ***, uint32_t *) {
    return ENOENT;
}
int no_item_copy(pvcl_t *, const char *, const char *, int, const mode_t *) {
    return ENOENT;
}
int no_item_rename(pvcl_t *, const char *, const char *) {
    return ENOENT;
}

} // namespace

void fill_enoent_slots(pvcl_ops_t *o) {
    o->dir_open = no_dir_open;
    o->dir_close = no_dir_close;
    o->dir_next = no_dir_next;
    o->dir_create = no_dir_create;
    o->dir_stat = no_dir_stat;
    o->item_delete = no_item_delete;
    o->file_create = no_file_create;
    o->browse_info = no_browse_info;
    o->browse_ls = no_browse_ls;
    o->browse_du = no_browse_du;
    o->browse_df = no_browse_df;
    o->browse_checksum = no_browse_checksum;
    o->item_copy = no_item_copy;
    o->item_rename = no_item_rename;
}

// The handle and its copy of the name share one allocation: a single free releases both, and the
// name must not be freed by itself. The descriptor is stored as given, not duplicated.
pvcl_stdio_handle_t *new_handle(int fd, const char *name) {
    size_t len = name ? strlen(name) + 1 : 0;
    pvcl_stdio_handle_t *h = static_cast<pvcl_stdio_handle_t *>(calloc(1, sizeof *h + len));
    if (!h)
        return nullptr;
    if (name) {
        h->name = reinterpret_cast<char *>(h + 1);
        memcpy(h->name, name, len);
    }
    h->file.fd = fd;
    return h;
}

int _pvcl_stdio_config_readstr(pvcl_stdio_config_t *cfg, const char *text) {
    return read_length(cfg, text, "stdio");
}

int _pvcl_stdiotar_config_readstr(pvcl_stdiotar_config_t *cfg, const char *text) {
    return read_length(cfg, text, "stdiotar");
}

// The callback's answer wins, then the fallback, then an empty string, so the result is never
// null. The pointer is borrowed, not a copy.
const char *vio_name(pvcl_t *pvcl, pvclntl_vio_t *lv, const char *fallback) {
    const char *name = nullptr;
    if (pvcl && pvcl->cb && lv)
        pvcl->cb(pvcl, pvclp_cb_name, 0, nullptr, lv, &name);
    return name ? name : (fallback ? fallback : "");
}

/* ---- Standard streams ----------------------------------------------------------- */

ssize_t read_some(int fd, void *buf, size_t want) {
    // Retries only interrupted reads. A short count is returned as it is, 0 means end of input,
    // and errors come back as a negative errno.
    for (;;) {
        ssize_t n = read(fd, buf, want);
        if (n >= 0)
            return n;
        if (!zv_err_is_eintr(errno))
            return -errno;
    }
}

int write_all(int fd, const void *data, size_t len) {
    // SIGPIPE is held back for this thread while it writes; one raised by
    // these writes is taken off again, so that a closed pipe is an EPIPE
    // and never ends the process.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    sigset_t pending;
    sigpending(&pending);
    // Remembers a SIGPIPE that was already waiting, because that one belongs to somebody else and
    // must survive the cleanup below.
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    int rc = 0;
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0) {
            if (zv_err_is_eintr(errno))
                continue;
            rc = errno;
            break;
        }
        // Without this a write that keeps accepting nothing would loop forever.
        if (n == 0) {
            rc = EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (rc == EPIPE && !was_pending) {
        struct timespec zero = {0, 0};
        // The zero timeout makes this a poll: it takes the pending signal or returns at once. It
        // has to run before the old mask is restored, or the signal would be delivered at that
        // moment.
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return rc;
}

// Puts /dev/null in the stream's place instead of just closing it, so that the descriptor number
// stays occupied and a later open cannot receive it. The plain close is used only when /dev/null
// cannot be opened.
void end_stream(int fd) {
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
        close(fd);
        return;
    }
    // Both are equal when fd was already closed and open picked that free number; closing null_fd
    // would then undo the replacement.
    if (null_fd != fd) {
        dup2(null_fd, fd);
        close(null_fd);
    }
}

} // namespace pvcl_stdstream
