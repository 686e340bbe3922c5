/*
 * zv_file.cpp - the file layer over the system's file calls.
 */
#include "zv_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>

#include "zv_log.h"
#include "zv_process.h"
#include "zv_str.h"

namespace {

// Scratch size for the user and group records of the ownership look-ups.
constexpr size_t kOwnerScratch = 4096;
// Block size of zv_file_copy.
constexpr size_t kCopyBlock = 4096;
// Longest chain that zv_file_readlink_source follows.
constexpr int kMaxLinkChain = 20;

// Zeroing the whole record also clears its padding, so no stray bytes are left in it. The casts
// drop the sub-second part of the times; the type and permission bits of the mode all fit in 16
// bits.
void fill_stat(const struct stat &sb, zv_stat_t *st) {
    memset(st, 0, sizeof(*st));
    st->inode = (uint64_t)sb.st_ino;
    st->size = (int64_t)sb.st_size;
    st->type = zv_file_type_of_mode(sb.st_mode);
    st->mode = (uint16_t)sb.st_mode;
    st->uid = (uint32_t)sb.st_uid;
    st->gid = (uint32_t)sb.st_gid;
    st->ctime = (int64_t)sb.st_ctim.tv_sec;
    st->mtime = (int64_t)sb.st_mtim.tv_sec;
    st->atime = (int64_t)sb.st_atim.tv_sec;
    st->nlink = (uint32_t)sb.st_nlink;
}

// Turns the -1/errno convention of the system calls into a returned error value, which the callers
// pass on as it is. Flag bits other than ZV_STAT_NOFOLLOW have no effect.
int os_stat(const char *path, struct stat *sb, int flags) {
    int rc = (flags & ZV_STAT_NOFOLLOW) ? lstat(path, sb) : stat(path, sb);
    return rc == 0 ? 0 : errno;
}

// An id of -1 counts as matching because chown would leave it alone; both halves must match before
// the change can be skipped.
int ids_match(const zv_chown_context_t *ctx, const struct stat &sb) {
    return (ctx->uid == -1 || (uid_t)ctx->uid == sb.st_uid) &&
           (ctx->gid == -1 || (gid_t)ctx->gid == sb.st_gid);
}

int apply_chown(const zv_chown_context_t *ctx, const char *path, bool follow) {
    if (!ctx || !path)
        return EINVAL;
    struct stat sb;
    // Skipping a change that would alter nothing avoids a new status change time and the
    // privileges chown may ask for. A failed stat is not reported here: control falls through to
    // chown, whose own error is returned.
    if (os_stat(path, &sb, follow ? 0 : ZV_STAT_NOFOLLOW) == 0 && ids_match(ctx, sb))
        return 0;
    // The cast turns -1 into the all-ones id, which chown and lchown take as "leave this id
    // unchanged", so a half-filled pair needs no special case.
    int rc = follow ? chown(path, (uid_t)ctx->uid, (gid_t)ctx->gid)
                    : lchown(path, (uid_t)ctx->uid, (gid_t)ctx->gid);
    return rc == 0 ? 0 : errno;
}

} // namespace

uint32_t zv_file_type_of_mode(unsigned int mode) {
    // The mask removes the permission bits first: octal 0100644 becomes 0100000 and gives
    // ZV_FILE_TYPE_REG. The type codes are values, not single bits, hence a switch rather than bit
    // tests.
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return ZV_FILE_TYPE_DIR;
    case S_IFREG:
        return ZV_FILE_TYPE_REG;
    case S_IFCHR:
        return ZV_FILE_TYPE_CHR;
    case S_IFBLK:
        return ZV_FILE_TYPE_BLK;
    case S_IFIFO:
        return ZV_FILE_TYPE_FIFO;
    case S_IFSOCK:
        return ZV_FILE_TYPE_SOCK;
    case S_IFLNK:
        return ZV_FILE_TYPE_LNK;
    default:
        return ZV_FILE_TYPE_OTHER;
    }
}

/* ---- Opening and closing ---------------------------------------------- */

int zv_file_init(zv_file_t *fh) {
    if (!fh)
        return EINVAL;
    fh->fd = -1;
    return 0;
}

int zv_file_open(const char *path, zv_file_t *fh, zv_file_flags_t flags, mode_t mode) {
    if (!fh)
        return EINVAL;
    // Set before the remaining checks so that each later failure leaves the handle closed. The old
    // value is overwritten without a close, so the handle must not be open on entry.
    fh->fd = -1;
    if (!path)
        return EINVAL;

    // Close-on-exec from the start: a program the application starts from another thread
    // must not inherit the library's files.
    int oflags = O_CLOEXEC;
    // The access modes are alternatives, not bits that add up: O_RDONLY is 0 on Linux, so or-ing
    // it with O_WRONLY would give write-only. Both bits together therefore need O_RDWR of its own.
    if ((flags & ZV_FILE_READ) && (flags & ZV_FILE_WRITE))
        oflags |= O_RDWR;
    else if (flags & ZV_FILE_WRITE)
        oflags |= O_WRONLY;
    else
        oflags |= O_RDONLY;
    if (flags & ZV_FILE_APPEND)
        oflags |= O_APPEND;
    if (flags & ZV_FILE_CREATE)
        oflags |= O_CREAT;
    if (flags & ZV_FILE_TRUNC)
        oflags |= O_TRUNC;

    // The system uses the mode only when it creates the file, and then removes the bits of the
    // process's file-creation mask from it.
    int fd = open(path, oflags, mode);
    if (fd < 0)
        return errno;

    // There is no per-descriptor cache switch here that works with any buffer
    // alignment, so the uncached bit drops the file's pages now and the
    // full-sync bit pushes the file to the device now; either failing must
    // fail the open so that callers relying on them notice.
    if (flags & ZV_FILE_NOCACHE) {
        // posix_fadvise returns its error number directly and does not set errno, so the result is
        // used as it is, unlike that of fsync below.
        int rc = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        if (rc != 0) {
            (void)close(fd);
            return rc;
        }
    }
    if (flags & ZV_FILE_FULLSYNC) {
        if (fsync(fd) != 0) {
            // Saved before the close, which may overwrite errno.
            int rc = errno;
            (void)close(fd);
            return rc;
        }
    }
    // The handle receives the descriptor only once every requested step has succeeded; until then
    // it still holds the -1 set at the top.
    fh->fd = fd;
    return 0;
}

int zv_file_openread(const char *path, zv_file_t *fh) {
    // A mode of 0 is harmless here, as without ZV_FILE_CREATE it is not used.
    return zv_file_open(path, fh, ZV_FILE_READ, 0);
}

int zv_file_openwrite(const char *path, zv_file_t *fh, mode_t mode) {
    return zv_file_open(path, fh, ZV_FILE_WRITE | ZV_FILE_CREATE | ZV_FILE_TRUNC, mode);
}

int zv_file_openappend(const char *path, zv_file_t *fh, mode_t mode) {
    return zv_file_open(path, fh, ZV_FILE_WRITE | ZV_FILE_APPEND | ZV_FILE_CREATE, mode);
}

int zv_file_openrw(const char *path, zv_file_t *fh, mode_t mode) {
    // 0x10 and 0x20 are historical bits without effect.
    zv_file_flags_t flags = ZV_FILE_READ | ZV_FILE_WRITE | 0x30;
    // Because 7 is taken as the marker for "existing only", a file cannot be created through this
    // call with the permission bits 0007.
    if (mode != ZV_FILE_OPENRW_EXISTING)
        flags |= ZV_FILE_CREATE;
    return zv_file_open(path, fh, flags, mode);
}

int zv_file_close(zv_file_t *fh) {
    if (!fh)
        return EINVAL;
    // Lets cleanup code close a handle that was initialised but never opened, or close one twice,
    // without an error.
    if (fh->fd < 0)
        return 0;
    // Whatever close() returns, the descriptor is gone (Linux releases it even on EINTR or
    // EIO): kept, a second close could hit a number the system has since handed out again.
    const int fd = fh->fd;
    fh->fd = -1;
    return close(fd) != 0 ? errno : 0;
}

int zv_file_valid(const zv_file_t *fh) {
    return fh && fh->fd >= 0 ? 1 : 0;
}

int zv_file_desc(const zv_file_t *fh) {
    return fh ? fh->fd : -1;
}

int zv_filestream_openread(const char *path, FILE **stream) {
    if (!path || !stream)
        return EINVAL;
    // The "e" asks for close-on-exec, as O_CLOEXEC does in zv_file_open. On failure the caller's
    // pointer keeps its old value.
    FILE *fp = fopen(path, "re");
    if (!fp)
        return errno;
    *stream = fp;
    return 0;
}

int zv_filestream_close(FILE **stream) {
    if (!stream)
        return EINVAL;
    if (!*stream)
        return EBADF;
    int rc = fclose(*stream);
    // The stream is gone after fclose whatever it reports.
    *stream = nullptr;
    // The cause in errno is replaced by EBADF, so a caller cannot tell one close failure from
    // another.
    return rc == 0 ? 0 : EBADF;
}

/* ---- Data ------------------------------------------------------------- */

int zv_file_read(zv_file_t *fh, void *buf, size_t size, size_t *count) {
    // Cleared before the argument checks, so a caller that looks at the count after any failure
    // finds 0 rather than an old value.
    if (count)
        *count = 0;
    if (!fh || !buf || !count)
        return EINVAL;
    // A single call, so fewer bytes than asked for is a normal result and the caller has to loop.
    // Success with a count of 0 is how zv_file_copy recognises the end of the file.
    ssize_t n = read(fh->fd, buf, size);
    if (n < 0) {
        // Kept in a local because the logging call may change errno before it is returned.
        int rc = errno;
        zv_err("zv_fileread: read failed. error=%d", rc);
        return rc;
    }
    *count = (size_t)n;
    return 0;
}

int zv_file_write(zv_file_t *fh, const void *data, size_t len, size_t *count) {
    if (count)
        *count = 0;
    if (!fh || !data || !count)
        return EINVAL;
    // May write only part of the data and still succeed; the caller goes on from the count, as the
    // inner loop of zv_file_copy does.
    ssize_t n = write(fh->fd, data, len);
    if (n < 0)
        return errno;
    *count = (size_t)n;
    return 0;
}

int zv_file_seek(zv_file_t *fh, int64_t offset, int whence) {
    if (!fh)
        return EINVAL;
    // The new position is not returned, only success or failure. The comparison is with (off_t)-1,
    // the one value lseek uses for an error.
    if (lseek(fh->fd, (off_t)offset, whence) == (off_t)-1) {
        int rc = errno;
        zv_err("zv_file_seek: seek to %llu failed. error=%d", (unsigned long long)offset, rc);
        return rc;
    }
    return 0;
}

int zv_file_pwrite(zv_file_t *fh, const void *data, size_t len, uint64_t offset, size_t *count) {
    if (count)
        *count = 0;
    if (!fh || !data || !count)
        return EINVAL;
    // File offsets are signed, so a value such as 0x8000000000000000 would turn negative in the
    // cast below; it is refused before the system sees it.
    if (offset > (uint64_t)INT64_MAX)
        return EINVAL;
    // The handle must not have been opened with ZV_FILE_APPEND: on such a descriptor Linux writes
    // at the end of the file whatever offset is given.
    ssize_t n = pwrite(fh->fd, data, len, (off_t)offset);
    if (n < 0)
        return errno;
    *count = (size_t)n;
    return 0;
}

int zv_file_flush(zv_file_t *fh) {
    // A closed handle is caught here and gives EINVAL, where the system would have answered EBADF
    // for descriptor -1.
    if (!fh || fh->fd < 0)
        return EINVAL;
    return fsync(fh->fd) == 0 ? 0 : errno;
}

int zv_file_truncate(zv_file_t *fh, uint64_t length) {
    // The same signed limit as in zv_file_pwrite. Growing a file this way fills the new part with
    // zeros, and the descriptor's offset does not move in either direction.
    if (!fh || length > (uint64_t)INT64_MAX)
        return EINVAL;
    return ftruncate(fh->fd, (off_t)length) == 0 ? 0 : errno;
}

/* ---- Status ----------------------------------------------------------- */

int zv_file_stat(const char *path, zv_stat_t *st, int flags) {
    if (!path || !st)
        return EINVAL;
    struct stat sb;
    // The system's record goes into a local first, so the caller's record is written only after
    // success.
    int rc = os_stat(path, &sb, flags);
    if (rc != 0)
        return rc;
    fill_stat(sb, st);
    return 0;
}

void zv_file_stat_fill(const struct stat *sb, zv_stat_t *st) {
    if (sb != nullptr && st != nullptr)
        fill_stat(*sb, st);
}

int zv_file_stat_from_dir(const char *path, const char * /*dir*/, zv_stat_t *st, int flags) {
    return zv_file_stat(path, st, flags);
}

int zv_file_fstat(const zv_file_t *fh, zv_stat_t *st) {
    if (!fh || !st)
        return EINVAL;
    struct stat sb;
    if (fstat(fh->fd, &sb) != 0)
        return errno;
    fill_stat(sb, st);
    return 0;
}

int zv_file_exist(const char *path, int flags) {
    if (!path)
        return 0;
    struct stat sb;
    // Every error counts as "no", not just a missing file: a directory that may not be searched
    // gives 0 too. A link whose target is missing gives 0 when followed and 1 with
    // ZV_STAT_NOFOLLOW.
    return os_stat(path, &sb, flags) == 0 ? 1 : 0;
}

// These tests compare the whole type field instead of testing a bit, because the codes share bits:
// block device 0x6000 contains both 0x4000 (directory) and 0x2000 (character device). For example
// 0x41ED, octal 040755, masks to 0x4000 and is a directory.
int zv_isdir(unsigned int mode) {
    return (mode & 0xF000) == 0x4000;
}
int zv_isreg(unsigned int mode) {
    return (mode & 0xF000) == 0x8000;
}
int zv_islnk(unsigned int mode) {
    return (mode & 0xF000) == 0xA000;
}
int zv_isblk(unsigned int mode) {
    return (mode & 0xF000) == 0x6000;
}
int zv_ischr(unsigned int mode) {
    return (mode & 0xF000) == 0x2000;
}
int zv_isfifo(unsigned int mode) {
    return (mode & 0xF000) == 0x1000;
}
int zv_issock(unsigned int mode) {
    return (mode & 0xF000) == 0xC000;
}

int zv_file_permissions(const zv_stat_t *st, char *text, size_t size) {
    if (!st || !text)
        return EINVAL;
    // Ten characters and the terminator need 11 bytes, so 11 is the smallest size accepted.
    if (size <= 10)
        return EBUFFER;
    char type;
    switch (st->type) {
    case ZV_FILE_TYPE_DIR:
        type = 'd';
        break;
    case ZV_FILE_TYPE_CHR:
        type = 'c';
        break;
    case ZV_FILE_TYPE_BLK:
        type = 'b';
        break;
    case ZV_FILE_TYPE_FIFO:
        type = 'f';
        break;
    case ZV_FILE_TYPE_SOCK:
        type = 's';
        break;
    case ZV_FILE_TYPE_LNK:
        type = 'l';
        break;
    // Covers regular files as well as types without a letter of their own.
    default:
        type = '-';
        break;
    }
    static const char kRwx[] = "rwxrwxrwx";
    text[0] = type;
    // The mask starts at the owner's read bit, octal 0400, and moves right once per column. Mode
    // 0640 has the bits for i = 0, 1 and 3 set, which gives "rw-r-----".
    for (int i = 0; i < 9; ++i)
        text[1 + i] = (st->mode & (0x100u >> i)) ? kRwx[i] : '-';
    text[10] = '\0';
    return 0;
}

/* ---- Names and links -------------------------------------------------- */

int zv_file_delete(const char *path) {
    if (!path)
        return EINVAL;
    // Removes the name itself: for a symbolic link the link goes and its target stays.
    return unlink(path) == 0 ? 0 : errno;
}

int zv_file_rename(const char *from, const char *to) {
    if (!from || !to)
        return EINVAL;
    // An existing file at the new name is replaced in one step. The system refuses a move to
    // another file system with EXDEV, and no copy is tried in its place.
    return rename(from, to) == 0 ? 0 : errno;
}

int zv_chmod(const char *path, mode_t mode) {
    if (!path)
        return EINVAL;
    return chmod(path, mode) == 0 ? 0 : errno;
}

int zv_file_symlink(const char *target, const char *linkpath) {
    if (!target || !linkpath)
        return EINVAL;
    // The target text is stored unchecked, so it may name something that does not exist. A
    // relative one is later resolved from the link's directory, not from the working directory.
    return symlink(target, linkpath) == 0 ? 0 : errno;
}

int zv_file_hardlink(const char *existing, const char *newpath) {
    if (!existing || !newpath)
        return EINVAL;
    return link(existing, newpath) == 0 ? 0 : errno;
}

int zv_file_support_symlinks(void) {
    return 1;
}

int zv_file_readlink(const char *path, char *buf, size_t size) {
    if (!buf || size == 0)
        return EBUFFER;
    if (!path)
        return EINVAL;
    // One byte more than the longest target the system stores, so that a
    // full read means "does not fit" rather than a silently cut target.
    char target[PATH_MAX + 1];
    // readlink adds no terminator and cuts a long target without an error, so the length it
    // returns is the only guide to both.
    ssize_t n = readlink(path, target, sizeof(target));
    if (n < 0)
        return errno;
    if ((size_t)n >= sizeof(target))
        return EPATHMAX;
    if (n == 0)
        return 0;
    // One byte is reserved for the terminator: a three-character target fits a size of 4, while a
    // size of 3 gives EBUFFER.
    if ((size_t)n > size - 1) {
        buf[0] = '\0';
        return EBUFFER;
    }
    memcpy(buf, target, (size_t)n);
    buf[n] = '\0';
    return 0;
}

int zv_file_readlink_source(const char *path, char *buf, size_t size) {
    if (!buf || size == 0)
        return EBUFFER;
    if (!path)
        return EINVAL;
    char work[ZV_FILE_PATH_MAX];
    if (strlen(path) >= sizeof(work))
        return EPATHMAX;
    strcpy(work, path);

    char target[ZV_FILE_PATH_MAX];
    target[0] = '\0';
    for (int i = 0; i < kMaxLinkChain; ++i) {
        // In the first round this also rejects a path that is not a link, with the system's
        // EINVAL. Later rounds start from a name that the check at the end of the loop has just
        // found to be a link.
        int rc = zv_file_readlink(work, target, sizeof(target));
        // The buffer that was too small is the local one, so the code is translated; passed on as
        // EBUFFER, it would tell the caller to enlarge its own buffer.
        if (rc == EBUFFER)
            return EPATHMAX;
        if (rc != 0)
            return rc;

        // A relative target names a file beside the link, not in the
        // process's working directory: keep the link's directory in front.
        char next[ZV_FILE_PATH_MAX];
        const char *slash = strrchr(work, '/');
        if (target[0] != '/' && slash) {
            // The length includes the slash, so the two parts join without adding one. With work
            // "/a/link" and target "b", dirlen is 3 and the result is "/a/b".
            size_t dirlen = (size_t)(slash - work) + 1;
            size_t tlen = strlen(target);
            // Equality is refused as well, because the terminator copied with the target needs the
            // last byte.
            if (dirlen + tlen >= sizeof(next))
                return EPATHMAX;
            memcpy(next, work, dirlen);
            memcpy(next + dirlen, target, tlen + 1);
        } else {
            // An absolute target stands alone, and a link named without a slash lies in the
            // working directory already. The copy fits because both buffers have the same size.
            strcpy(next, target);
        }

        struct stat sb;
        // The next name must be examined without following it; otherwise the system would run to
        // the end of the chain and a further link would look like a final file.
        int src = os_stat(next, &sb, ZV_STAT_NOFOLLOW);
        // A missing target ends the chain successfully, so a dangling link still yields the name
        // it points to.
        if (src == ENOENT || (src == 0 && !S_ISLNK(sb.st_mode))) {
            rc = zv_str_ncpy(buf, next, size);
            if (rc != 0)
                buf[0] = '\0';
            return rc;
        }
        if (src != 0)
            return src;
        strcpy(work, next);
    }
    // Reached only when the last permitted round still found another link, which is also how a
    // loop of links ends.
    return EPATHMAX;
}

int zv_file_realpath(const char *path, char *buf, size_t size) {
    if (!path || !buf)
        return EINVAL;
    // Checked before the path is looked at, so a caller with too small a buffer fails for every
    // path and not just for the rare long one.
    if (size < ZV_FILE_REALPATH_MIN)
        return ERANGE;
    // With a null buffer realpath allocates a result of the needed length with malloc; the deleter
    // hands it back to free on each return below.
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path, nullptr), &free);
    if (!resolved)
        return errno;
    size_t len = strlen(resolved.get());
    if (len >= size)
        return EPATHMAX;
    memcpy(buf, resolved.get(), len + 1);
    return 0;
}

int zv_file_fd_realpath(int fd, char *buf, size_t size) {
    if (fd < 0 || !buf)
        return EINVAL;
    if (size < ZV_FILE_REALPATH_MIN)
        return ERANGE;
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    // The kernel presents each open descriptor as a link in this directory, and reading it gives
    // the path it now records for the file.
    ssize_t n = readlink(link, buf, size);
    if (n < 0)
        return errno;
    // A result that fills the buffer may have been cut and leaves no room for the terminator, so
    // it counts as too long.
    if (static_cast<size_t>(n) >= size)
        return EPATHMAX;
    buf[n] = '\0';
    // Pipes and sockets read as text like "pipe:[123]" with no leading slash. The text is already
    // in the buffer then, so the caller must go by the return value.
    return buf[0] == '/' ? 0 : EINVAL;
}

int zv_file_append_path(const char *dir, const char *name, char *buf, size_t size) {
    if (!dir || !name || !buf)
        return EINVAL;
    if (size == 0)
        return 0;
    size_t dlen = strlen(dir);
    size_t nlen = strlen(name);
    bool sep = dlen > 0 ? dir[dlen - 1] != '/' : name[0] != '/';
    // For "dir" and "a" this is 3 + 1 + 1 + 1 = 6 bytes. It is compared before anything is
    // written, which keeps the buffer intact on EBUFFER.
    size_t need = dlen + (sep ? 1 : 0) + nlen + 1;
    if (need > size)
        return EBUFFER;
    // |buf| may be |dir|; |name| may lie inside |buf| too, so move it first.
    memmove(buf + dlen + (sep ? 1 : 0), name, nlen + 1);
    if (buf != dir)
        memmove(buf, dir, dlen);
    // Written last: when appending in place, this position held the terminator of the directory
    // text.
    if (sep)
        buf[dlen] = '/';
    return 0;
}

int zv_file_basename(const char *path, const char **name) {
    if (!name)
        return EINVAL;
    *name = nullptr;
    if (!path)
        return EINVAL;
    size_t len = strlen(path);
    // Such a path has no text after its last slash, so it is refused rather than answered with an
    // empty name.
    if (len == 0 || path[len - 1] == '/')
        return EBASENAME;
    const char *slash = strrchr(path, '/');
    *name = slash ? slash + 1 : path;
    return 0;
}

int zv_file_dirname(char *path) {
    if (!path || !*path)
        return 0;
    if (!strchr(path, '/')) {
        // Always fits: the path is known to be non-empty, so it has room for one character and the
        // terminator.
        strcpy(path, ".");
        return 0;
    }
    char *work;
    // A leading "/" or "./" is stepped over so that the cuts below cannot remove it. For "/a" the
    // work part is "a", which is emptied, and "/" remains.
    if (path[0] == '/')
        work = path + 1;
    else if (path[0] == '.' && path[1] == '/')
        work = path + 2;
    else
        work = path;

    size_t len = strlen(work);
    // Trailing slashes are dropped first so that "/a/b/" is treated like "/a/b". A path starting
    // with two slashes skips this, so in "//a/b/" only the final slash is cut, giving "//a/b".
    if (!(path[0] == '/' && path[1] == '/')) {
        while (len > 0 && work[len - 1] == '/')
            work[--len] = '\0';
    }
    char *last = strrchr(work, '/');
    // Nothing but the skipped prefix remains when the work part has no slash or only its first
    // character is the last one: "//a" has the work part "/a" and becomes "/".
    if (!last || last == work) {
        work[0] = '\0';
        return 0;
    }
    // Moves back over a run of slashes so that the directory does not end in one: "/a//b" becomes
    // "/a", not "/a/".
    while (last > work && last[-1] == '/')
        --last;
    *last = '\0';
    return 0;
}

int zv_file_path_compare(const char *parent, const char *path) {
    if (!parent || !path)
        return EINVAL;
    size_t plen = strlen(parent);
    size_t len = strlen(path);
    // The comparison is on text alone; links, dot segments and doubled slashes are not resolved,
    // so both paths should come in the same form.
    if (len < plen || strncmp(parent, path, plen) != 0)
        return EPATHMATCH;
    if (len == plen)
        return 0;
    // An empty parent is no directory: it matches only the empty path.
    if (plen == 0)
        return EPATHMATCH;
    // Makes sure the prefix ends at a component boundary: parent "/a" accepts "/a/b" but not
    // "/ab", where the character after the prefix is "b".
    if (parent[plen - 1] == '/' || path[plen] == '/')
        return 0;
    return EPATHMATCH;
}

int zv_file_tounixpath(char * /*path*/) {
    return 0;
}

int zv_file_copy(const char *src, const char *dst, mode_t mode) {
    zv_file_t in, out;
    zv_file_init(&in);
    zv_file_init(&out);
    // The source is opened first, so a missing or unreadable one fails before the destination is
    // created or truncated. Both names must not lead to the same file, as opening the destination
    // empties it.
    int rc = zv_file_openread(src, &in);
    if (rc != 0)
        return rc;
    rc = zv_file_openwrite(dst, &out, mode);
    if (rc != 0) {
        zv_file_close(&in);
        return rc;
    }
    zv_stat_t st;
    rc = zv_file_fstat(&in, &st);
    if (rc == 0) {
        char block[kCopyBlock];
        for (;;) {
            size_t got = 0;
            rc = zv_file_read(&in, block, sizeof(block), &got);
            if (rc != 0 || got == 0)
                break;
            size_t done = 0;
            // Repeats until the block is out, since one write may take only part: after 1000 of
            // 4096 bytes the next call gets the remaining 3096.
            while (done < got) {
                size_t put = 0;
                rc = zv_file_write(&out, block + done, got - done, &put);
                if (rc != 0)
                    break;
                done += put;
            }
            // The break above leaves only the inner loop; this one ends the copy. What was written
            // so far stays in the destination.
            if (rc != 0)
                break;
        }
    }
    (void)zv_file_close(&in);
    (void)zv_file_close(&out);
    return rc;
}

int zv_file_default_mask(mode_t mask, mode_t *prev) {
    // The mask belongs to the whole process, so the change affects files created by every thread.
    // umask cannot fail, hence the constant 0.
    mode_t old = umask(mask);
    if (prev)
        *prev = old;
    return 0;
}

mode_t zv_file_current_mask(void) {
    FILE *f = fopen("/proc/self/status", "re");
    if (f != nullptr) {
        char line[256];
        while (fgets(line, sizeof line, f) != nullptr) {
            unsigned int mask;
            // The value is printed in octal, so "0022" has to be read with %o. The blank in the
            // format also matches the tab after the colon, and lines with another label do not
            // match.
            if (sscanf(line, "Umask: %o", &mask) == 1) {
                fclose(f);
                return static_cast<mode_t>(mask & 0777u);
            }
        }
        fclose(f);
    }
    // umask can report the mask only by replacing it, so a value is set and the old one put back
    // at once; 022 is what applies in between.
    const mode_t prev = umask(022);
    umask(prev);
    return prev;
}

/* ---- Ownership and times ---------------------------------------------- */

int zv_file_chown_create_context(const char *user, const char *group, zv_chown_context_t **ctx) {
    if (!ctx)
        return EINVAL;
    *ctx = nullptr;
    auto *pair = static_cast<zv_chown_context_t *>(malloc(sizeof(zv_chown_context_t)));
    if (!pair)
        return ENOMEM;
    // Both ids start as "keep", so a part the caller does not name stays unchanged when the pair
    // is applied.
    pair->uid = -1;
    pair->gid = -1;

    // The user and group records' strings live here.
    std::unique_ptr<char[]> record_text{new (std::nothrow) char[kOwnerScratch]};
    if (!record_text) {
        free(pair);
        return ENOMEM;
    }
    // The user comes first because its primary group is the default that a named group then
    // replaces. A user with ids 1000 and 1000 gives the pair 1000, 1000 without a group, and 1000,
    // -1 with the group "-".
    if (user) {
        struct passwd pw;
        int rc = zv_process_getpwnam(user, &pw, record_text.get(), kOwnerScratch);
        if (rc != 0) {
            free(pair);
            // Translated so that the caller can tell an unknown user from an unknown group, which
            // is returned as ENOENT below.
            return rc == ENOENT ? EUNAME : rc;
        }
        pair->uid = (int32_t)pw.pw_uid;
        pair->gid = (int32_t)pw.pw_gid;
    }
    if (group) {
        if (group[0] == '-') {
            pair->gid = -1;
        } else {
            struct group gr;
            // Reuses the scratch of the user look-up. That is possible because only the numeric
            // ids were taken from the user record, not its strings.
            int rc = zv_process_getgrnam(group, &gr, record_text.get(), kOwnerScratch);
            if (rc != 0) {
                free(pair);
                return rc;
            }
            pair->gid = (int32_t)gr.gr_gid;
        }
    }
    *ctx = pair;
    return 0;
}

int zv_file_chown_context(const zv_chown_context_t *ctx, const char *path) {
    return apply_chown(ctx, path, true);
}

int zv_file_lchown_context(const zv_chown_context_t *ctx, const char *path) {
    return apply_chown(ctx, path, false);
}

int zv_file_chown_release_context(zv_chown_context_t **ctx) {
    if (ctx) {
        // free accepts null, so releasing a context that was never created, or was already
        // released, does nothing.
        free(*ctx);
        *ctx = nullptr;
    }
    return 0;
}

int zv_file_chown(const char *path, const char *user, const char *group) {
    if (!path)
        return EINVAL;
    zv_chown_context_t *ctx = nullptr;
    int rc = zv_file_chown_create_context(user, group, &ctx);
    if (rc != 0)
        return rc;
    // The result is held until the context has been released, so the pair is freed whether or not
    // the change succeeded.
    rc = zv_file_chown_context(ctx, path);
    zv_file_chown_release_context(&ctx);
    return rc;
}

int zv_file_utime3(const char *path, int64_t mtime, int64_t atime) {
    if (!path)
        return EINVAL;
    // Returns before the path is touched, so a missing file gives 0 here.
    if (mtime == ZV_UTIME_KEEP && atime == ZV_UTIME_KEEP)
        return 0;
    // Tested before the keep case, so "now" in one argument wins over "keep" in the other. A null
    // time list also needs only write permission, while explicit times need the owner or
    // privileges.
    if (mtime == ZV_UTIME_NOW || atime == ZV_UTIME_NOW)
        return utimes(path, nullptr) == 0 ? 0 : errno;
    // Exactly one time is to be kept at this point, so the other branch below can only mean the
    // access time. The stat follows links, as utimes does, so both work on the same file.
    if (mtime == ZV_UTIME_KEEP || atime == ZV_UTIME_KEEP) {
        struct stat sb;
        int rc = os_stat(path, &sb, 0);
        if (rc != 0)
            return rc;
        if (mtime == ZV_UTIME_KEEP)
            mtime = (int64_t)sb.st_mtim.tv_sec;
        else
            atime = (int64_t)sb.st_atim.tv_sec;
    }
    struct timeval tv[2];
    // utimes expects the access time first and the modification time second, the reverse of this
    // function's parameter order.
    tv[0].tv_sec = (time_t)atime;
    tv[0].tv_usec = 0;
    tv[1].tv_sec = (time_t)mtime;
    tv[1].tv_usec = 0;
    return utimes(path, tv) == 0 ? 0 : errno;
}

int zv_file_utime(const char *path, int64_t time) {
    // The special values work here too: ZV_UTIME_NOW sets both times to now, and ZV_UTIME_KEEP
    // changes nothing.
    return zv_file_utime3(path, time, time);
}
