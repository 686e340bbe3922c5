/*
 * zv_file.h - the file layer: a thin, stateless wrapper over the system's file
 * calls. It defines the file handle, the program's own open flags, the
 * program's stat record with its type codes, small path-text helpers, links,
 * ownership contexts and times.
 *
 * Every function returns 0 on success, otherwise a system errno value or one
 * of the program's codes of zv_errors.h (EBUFFER, EBASENAME, EPATHMATCH,
 * EUNAME; EPATHMAX is the system's ENAMETOOLONG). Nothing here keeps state
 * between calls; a handle may be used by one thread at a time.
 */
#ifndef ZV_FILE_H
#define ZV_FILE_H

#include <stdio.h>
#include <sys/types.h>

#include "zv_defs.h"
#include "zv_errors.h"

ZV_BEGIN_DECLS

/* A file handle: one descriptor, -1 while closed. The caller owns it. */
typedef struct zv_file {
    int fd; /* the system's file descriptor, -1 when closed */
} zv_file_t;

/* Open flags of zv_file_open: a bit set of the values below. */
typedef uint32_t zv_file_flags_t;
enum {
    ZV_FILE_READ = 0x1,      /* read; with ZV_FILE_WRITE read-write */
    ZV_FILE_WRITE = 0x2,     /* write; without ZV_FILE_READ write-only */
    ZV_FILE_APPEND = 0x4,    /* every write goes to the end */
    ZV_FILE_CREATE = 0x100,  /* create the file when missing, with the given mode */
    ZV_FILE_TRUNC = 0x200,   /* cut the file to length 0 at open */
    ZV_FILE_NOCACHE = 0x400, /* keep the file's data out of the page cache */
    ZV_FILE_FULLSYNC = 0x800 /* flush the file's data to the device at open */
};

/* Type of a file, derived from the type bits of its mode. */
typedef enum zv_file_type {
    ZV_FILE_TYPE_DIR = 1,       /* directory ('d') */
    ZV_FILE_TYPE_REG = 2,       /* regular file ('-') */
    ZV_FILE_TYPE_CHR = 3,       /* character device ('c') */
    ZV_FILE_TYPE_BLK = 4,       /* block device ('b') */
    ZV_FILE_TYPE_FIFO = 5,      /* FIFO ('f') */
    ZV_FILE_TYPE_SOCK = 6,      /* socket ('s') */
    ZV_FILE_TYPE_LNK = 7,       /* symbolic link ('l') */
    ZV_FILE_TYPE_OTHER = 0xFFFF /* anything else ('-') */
} zv_file_type_t;

/* The zv_file_type_t code of the type bits of |mode| (a stat mode word). */
ZV_EXPORT uint32_t zv_file_type_of_mode(unsigned int mode);

/* The program's stat record; zeroed before it is filled. */
typedef struct zv_stat {
    uint64_t inode; /* inode number */
    int64_t size;   /* size, bytes */
    uint32_t type;  /* zv_file_type_t code */
    uint16_t mode;  /* mode word: type bits (mask 0xF000) and permission bits */
    uint32_t uid;   /* owner user id */
    uint32_t gid;   /* owner group id */
    int64_t ctime;  /* status change time, whole seconds since the epoch */
    int64_t mtime;  /* modification time, whole seconds since the epoch */
    int64_t atime;  /* access time, whole seconds since the epoch */
    uint32_t nlink; /* number of hard links */
} zv_stat_t;

/* Flag of the stat calls: describe a final symbolic link, do not follow it. */
#define ZV_STAT_NOFOLLOW 0x1

/* Owner pair applied by zv_file_chown_context; -1 leaves an id unchanged. */
typedef struct zv_chown_context {
    int32_t uid; /* user id to set, -1 to keep */
    int32_t gid; /* group id to set, -1 to keep */
} zv_chown_context_t;

/* Size of the working path buffers of this layer (bytes, terminator included): the
   system's PATH_MAX. */
#define ZV_FILE_PATH_MAX 4096
/* Least result buffer of zv_file_realpath and zv_file_fd_realpath (bytes): callers sized for
   2,048-byte paths keep working, a longer result gives them EPATHMAX. */
#define ZV_FILE_REALPATH_MIN 2048

/* Mode value of zv_file_openrw meaning "open an existing file, never create". */
#define ZV_FILE_OPENRW_EXISTING 7

/* ---- Opening and closing ---------------------------------------------- */

/* Sets |fh| to closed (-1). Returns 0; EINVAL for a NULL |fh|. */
ZV_EXPORT int zv_file_init(zv_file_t *fh);

/*
 * Opens |path| into |fh| with the zv_file_flags_t |flags|; |mode| is the
 * permission mode used when the file is created. Neither ZV_FILE_READ nor
 * ZV_FILE_WRITE opens read-only; unknown bits are ignored.
 * ZV_FILE_NOCACHE drops the file's cached pages (posix_fadvise DONTNEED) and
 * ZV_FILE_FULLSYNC flushes the file to the device (fsync) right after the
 * open, in that order; when either step fails the file is closed again.
 * Returns 0 with |fh| open, or the error of the open or of the failed step
 * with |fh| closed (-1); EINVAL for a NULL |path| or |fh|.
 */
ZV_EXPORT int zv_file_open(const char *path, zv_file_t *fh, zv_file_flags_t flags, mode_t mode);

/* Opens |path| read-only into |fh|. Errors as zv_file_open. */
ZV_EXPORT int zv_file_openread(const char *path, zv_file_t *fh);

/* Opens |path| write-only, creating it with |mode| or truncating it. */
ZV_EXPORT int zv_file_openwrite(const char *path, zv_file_t *fh, mode_t mode);

/* Opens |path| write-only in append mode, creating it with |mode|; no truncation. */
ZV_EXPORT int zv_file_openappend(const char *path, zv_file_t *fh, mode_t mode);

/*
 * Opens |path| read-write, creating it with |mode| when missing. The |mode|
 * ZV_FILE_OPENRW_EXISTING (7) opens an existing file only (ENOENT when
 * missing, nothing created). Errors as zv_file_open.
 */
ZV_EXPORT int zv_file_openrw(const char *path, zv_file_t *fh, mode_t mode);

/*
 * Closes an open |fh| and sets it to -1. A closed handle gives 0; a NULL
 * |fh| gives EINVAL. When the system's close fails its error is returned
 * (a delayed write error such as EIO, ENOSPC or EDQUOT: the data may not be
 * on disk); the handle is released all the same and must not be closed
 * again.
 */
ZV_EXPORT int zv_file_close(zv_file_t *fh);

/* Returns 1 when |fh| is non-NULL and open, else 0. */
ZV_EXPORT int zv_file_valid(const zv_file_t *fh);

/* Returns the descriptor of |fh| (-1 when closed or NULL). */
ZV_EXPORT int zv_file_desc(const zv_file_t *fh);

/*
 * Opens |path| as a buffered stream for reading ("r") into |*stream|; the
 * caller closes it with zv_filestream_close. Returns the system's error on
 * failure; EINVAL for a NULL argument.
 */
ZV_EXPORT int zv_filestream_openread(const char *path, FILE **stream);

/*
 * Closes |*stream| and clears the pointer. EINVAL for a NULL |stream|;
 * EBADF for a NULL |*stream| or when the close fails.
 */
ZV_EXPORT int zv_filestream_close(FILE **stream);

/* ---- Data ------------------------------------------------------------- */

/*
 * One read of up to |size| bytes from |fh| into |buf|; the count read goes to
 * |*count| (0 at end of file). On failure |*count| is 0, the error is logged
 * ("zv_fileread: read failed. error=%d") and returned; no retry on EINTR.
 * EINVAL for a NULL argument.
 */
ZV_EXPORT int zv_file_read(zv_file_t *fh, void *buf, size_t size, size_t *count);

/*
 * One write of up to |len| bytes of |data|; the count written (maybe short)
 * goes to |*count|; on failure |*count| is 0 and the error is returned.
 */
ZV_EXPORT int zv_file_write(zv_file_t *fh, const void *data, size_t len, size_t *count);

/*
 * One write as zv_file_write, of |len| bytes of |data| at |offset| from the
 * start, in one call: the file offset does not move, so threads may write
 * one descriptor at different offsets at once. EINVAL for an |offset|
 * beyond the largest file offset.
 */
ZV_EXPORT int zv_file_pwrite(zv_file_t *fh, const void *data, size_t len, uint64_t offset,
                             size_t *count);

/*
 * Moves the offset of |fh|; |whence| is SEEK_SET, SEEK_CUR or SEEK_END. A
 * failure is logged ("zv_file_seek: seek to %llu failed. error=%d") and
 * returned.
 */
ZV_EXPORT int zv_file_seek(zv_file_t *fh, int64_t offset, int whence);

/* Forces the data of |fh| to the device (fsync). EINVAL for a NULL or closed handle. */
ZV_EXPORT int zv_file_flush(zv_file_t *fh);

/* Sets the length of the file of |fh| to |length| bytes. */
ZV_EXPORT int zv_file_truncate(zv_file_t *fh, uint64_t length);

/* ---- Status ----------------------------------------------------------- */

/*
 * Fills |st| for |path|; |flags| ZV_STAT_NOFOLLOW describes a final symbolic
 * link itself. Returns the system's error (|st| untouched); EINVAL for a
 * NULL argument.
 */
ZV_EXPORT int zv_file_stat(const char *path, zv_stat_t *st, int flags);

struct stat;

/* Fills |st| from the system's status |sb| (as zv_file_stat does); NULL arguments are ignored. */
void zv_file_stat_fill(const struct stat *sb, zv_stat_t *st);

/* As zv_file_stat; |dir| is accepted and ignored (|path| is used as given). */
ZV_EXPORT int zv_file_stat_from_dir(const char *path, const char *dir, zv_stat_t *st, int flags);

/* As zv_file_stat for the open handle |fh|. */
ZV_EXPORT int zv_file_fstat(const zv_file_t *fh, zv_stat_t *st);

/* Returns 1 when |path| can be described (|flags| as zv_file_stat), else 0. */
ZV_EXPORT int zv_file_exist(const char *path, int flags);

/* Mode tests on the type bits (|mode| & 0xF000) of a mode word: 1 or 0. */
ZV_EXPORT int zv_isdir(unsigned int mode);
ZV_EXPORT int zv_isreg(unsigned int mode);
ZV_EXPORT int zv_islnk(unsigned int mode);
ZV_EXPORT int zv_isblk(unsigned int mode);
ZV_EXPORT int zv_ischr(unsigned int mode);
ZV_EXPORT int zv_isfifo(unsigned int mode);
ZV_EXPORT int zv_issock(unsigned int mode);

/*
 * Writes the ten-character permissions text of |st| ("drwxr-x---": the type
 * character, then r/w/x or '-' for owner, group and others) and a terminator
 * into |text|. Set-id and sticky bits are not shown. A |size| of 10 or less
 * gives EBUFFER and writes nothing; EINVAL for a NULL argument.
 */
ZV_EXPORT int zv_file_permissions(const zv_stat_t *st, char *text, size_t size);

/* ---- Names and links -------------------------------------------------- */

/* Removes the name |path| (unlink). The system's error. */
ZV_EXPORT int zv_file_delete(const char *path);

/* Renames |from| to |to|. The system's error. */
ZV_EXPORT int zv_file_rename(const char *from, const char *to);

/* Sets the permission bits of |path| to |mode|. The system's error. */
ZV_EXPORT int zv_chmod(const char *path, mode_t mode);

/* Creates the symbolic link |linkpath| holding |target|. The system's error. */
ZV_EXPORT int zv_file_symlink(const char *target, const char *linkpath);

/* Creates the hard link |newpath| to |existing|. The system's error. */
ZV_EXPORT int zv_file_hardlink(const char *existing, const char *newpath);

/*
 * Whether the local file system has symbolic links: 1 here. A storage
 * provider offers its symbolic-link operation only when this says 1
 * (pvcl_direct), so a platform without them returns 0.
 */
ZV_EXPORT int zv_file_support_symlinks(void);

/*
 * Reads the target of the link |path| into |buf| of |size| bytes, terminated.
 * A target that does not fit is not returned cut: EBUFFER, |buf| holding an
 * empty text. A |size| of 0 gives EBUFFER; other errors are the system's
 * (EINVAL when |path| is not a link).
 */
ZV_EXPORT int zv_file_readlink(const char *path, char *buf, size_t size);

/*
 * Follows the chain of symbolic links that starts at the link |path| (at most
 * 20 links) and writes the last target into |buf|: either the first target
 * that is not a link, or the first one that does not exist. A relative
 * target is taken relative to the directory of the link that holds it, and
 * is written in that joined form. Returns 0; EBUFFER for a |size| of 0 or a
 * result that does not fit |buf|; EPATHMAX for a chain of more than 20 links
 * or a path or joined target of ZV_FILE_PATH_MAX bytes or more; the system's
 * error of reading a link (EINVAL when |path| is not a link) or describing a
 * target other than ENOENT.
 */
ZV_EXPORT int zv_file_readlink_source(const char *path, char *buf, size_t size);

/*
 * Writes the absolute, link-free form of |path| into |buf|. A |size| below
 * ZV_FILE_REALPATH_MIN gives ERANGE; a result that does not fit gives
 * EPATHMAX; otherwise the system's error.
 */
ZV_EXPORT int zv_file_realpath(const char *path, char *buf, size_t size);

/*
 * Writes where the file open on |fd| lies now, absolute and link-free, into
 * |buf|, as the system records the open descriptor (whatever path opened it
 * and whatever links that path went through). A |size| below
 * ZV_FILE_REALPATH_MIN gives ERANGE; a result that does not fit gives
 * EPATHMAX; a descriptor that is no file of the file system (a pipe, a socket) gives
 * EINVAL; otherwise the system's error.
 */
ZV_EXPORT int zv_file_fd_realpath(int fd, char *buf, size_t size);

/*
 * Joins |dir| and |name| into |buf|: a "/" goes between them when |dir| is
 * non-empty and does not end in "/", or when |dir| is empty and |name| does
 * not begin with "/" ("" + "a" gives "/a"; "dir" + "/a" gives "dir//a").
 * |buf| may be |dir| itself (append in place). A result (terminator
 * included) larger than |size| gives EBUFFER with |buf| untouched; a |size|
 * of 0 gives 0 and writes nothing. EINVAL for a NULL argument.
 */
ZV_EXPORT int zv_file_append_path(const char *dir, const char *name, char *buf, size_t size);

/*
 * Points |*name| at the base name inside |path| (not a copy): the whole path
 * when it holds no "/", else the text after the last "/". An empty path or
 * one ending in "/" gives EBASENAME and a NULL |*name|; EINVAL for NULL
 * arguments.
 */
ZV_EXPORT int zv_file_basename(const char *path, const char **name);

/*
 * Cuts |path| in place to its directory name: "a" gives ".", "/a" gives "/",
 * "/a/b/" and "/a//b" give "/a", "a/b" gives "a", "./b" gives "./", "a/"
 * gives "", "//a/b/" gives "//a/b". A NULL or empty path is left as it is.
 * Returns 0.
 */
ZV_EXPORT int zv_file_dirname(char *path);

/*
 * Returns 0 when |path| equals |parent| or lies below it (|parent| is a
 * proper prefix and either ends in "/" or is followed by "/" in |path|),
 * else EPATHMATCH. An empty |parent| matches only an empty |path|.
 * EINVAL for a NULL argument.
 */
ZV_EXPORT int zv_file_path_compare(const char *parent, const char *path);

/*
 * Converts |path| in place to the local form, for a path that may come in
 * another platform's form (the log file's name). Paths here are already in
 * the local form: |path| is left unchanged and may be used at once. Returns 0.
 */
ZV_EXPORT int zv_file_tounixpath(char *path);

/*
 * Copies the data of |src| into |dst|, created or truncated with |mode|,
 * in 4096-byte blocks. Mode, owner and times are not carried over. Returns
 * the error of the open, stat, read ("zv_fileread: read failed. error=%d"
 * logged) or write that stopped it.
 */
ZV_EXPORT int zv_file_copy(const char *src, const char *dst, mode_t mode);

/* Sets the process's file-creation mask to |mask|; the previous one goes to |*prev| when non-NULL.
 * Returns 0. */
ZV_EXPORT int zv_file_default_mask(mode_t mask, mode_t *prev);

/* The process's file-creation mask, read without changing it (/proc/self/status) where the system
 * allows; else set and put back at once, which another thread's creation in that instant may
 * meet. */
mode_t zv_file_current_mask(void);

/* ---- Ownership and times ---------------------------------------------- */

/*
 * Allocates an owner pair into |*ctx| (freed with
 * zv_file_chown_release_context). With |user|: its user id and primary group
 * id (EUNAME for an unknown user, another lookup error as it is). Without
 * |user| both ids are -1. A |group| beginning with "-" keeps the group (-1);
 * another |group| is looked up (ENOENT for an unknown group); no |group|
 * keeps the user's primary group. On failure |*ctx| is NULL. ENOMEM when
 * memory runs out; EINVAL for a NULL |ctx|.
 */
ZV_EXPORT int zv_file_chown_create_context(const char *user, const char *group,
                                           zv_chown_context_t **ctx);

/*
 * Gives |path| (following links) the owner of |ctx|; does nothing when each
 * id is -1 or already the file's. EINVAL for a NULL argument; else the
 * system's error.
 */
ZV_EXPORT int zv_file_chown_context(const zv_chown_context_t *ctx, const char *path);

/* As zv_file_chown_context on a symbolic link itself. */
ZV_EXPORT int zv_file_lchown_context(const zv_chown_context_t *ctx, const char *path);

/* Frees |*ctx| and clears the pointer. Returns 0. */
ZV_EXPORT int zv_file_chown_release_context(zv_chown_context_t **ctx);

/* Creates a context for |user| and |group| and applies it to |path|. Errors of both steps. */
ZV_EXPORT int zv_file_chown(const char *path, const char *user, const char *group);

/* Value of zv_file_utime3 that keeps a time as it is. */
#define ZV_UTIME_KEEP (-2)
/* Value of zv_file_utime3 that sets both times to now. */
#define ZV_UTIME_NOW (-1)

/*
 * Sets the modification and access times of |path| (whole seconds since the
 * epoch). ZV_UTIME_KEEP keeps a time; ZV_UTIME_NOW in either sets both to
 * now. Returns the system's error of the stat or the change.
 */
ZV_EXPORT int zv_file_utime3(const char *path, int64_t mtime, int64_t atime);

/* Sets both times of |path| to |time| (as zv_file_utime3). */
ZV_EXPORT int zv_file_utime(const char *path, int64_t time);

ZV_END_DECLS

#endif /* ZV_FILE_H */
