/*
 * zv_dir.h - local directories: listing, creation, deletion and depth-first
 * walks.
 *
 * Results are 0, a system errno value, or EDIREND at the end of a listing or
 * walk. Nothing is logged, except the refusal of a backslash name during a
 * recursive delete. No shared state: a handle or a walk belongs to one thread
 * at a time.
 */
#ifndef ZV_DIR_H
#define ZV_DIR_H

#include <dirent.h>
#include <stddef.h>
#include <sys/types.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Size of entry-name buffers and of the paths of walk frames (bytes). */
#define ZV_DIR_NAME_MAX 2048

/* A directory handle; the caller owns it. */
typedef struct zv_dir {
    DIR *dir; /* the open directory stream, NULL when closed */
} zv_dir_t;

/* Kinds reported by zv_dir_walk_iterate. */
#define ZV_DIR_WALK_FILE 1  /* a regular file; its path */
#define ZV_DIR_WALK_DIR 2   /* a directory the walk now enters; its path */
#define ZV_DIR_WALK_END 3   /* the end of the current directory; ".." */
#define ZV_DIR_WALK_OTHER 6 /* anything else (device, FIFO, socket); its path */

/* State of a depth-first walk (opaque). */
typedef struct zv_dir_walk zv_dir_walk_t;

/*
 * Callback of zv_dir_create_callback: |path| of a directory, |created| 1 when
 * this call made it, 0 when it was already there, and the caller's |ctx|. Its
 * result becomes the create call's result; non-zero stops a recursive
 * creation.
 */
typedef int (*zv_dir_create_cb_t)(const char *path, int created, void *ctx);

/* Sets |dir| to closed. 0; EINVAL for NULL. */
ZV_EXPORT int zv_dir_init(zv_dir_t *dir);

/* Opens the directory |path| into |dir|. 0; the system's error; EINVAL for a
 * NULL argument. */
ZV_EXPORT int zv_dir_open(const char *path, zv_dir_t *dir);

/* 1 when |dir| holds a stream, 0 when closed, EINVAL for NULL. */
ZV_EXPORT int zv_dir_valid(const zv_dir_t *dir);

/*
 * Copies the next entry's name (including "." and "..") into |name|
 * (ZV_DIR_NAME_MAX bytes). 0; EDIREND at the end; the system's read error;
 * EIO for an empty name; the copy's error (|name| then empty); EINVAL for a
 * NULL argument and EBADF for a closed handle.
 */
ZV_EXPORT int zv_dir_next(zv_dir_t *dir, char *name);

/* Closes the stream and sets |dir| to closed. 0; EINVAL for NULL; EBADF when
 * already closed; the system's error when the close fails (stream kept). */
ZV_EXPORT int zv_dir_close(zv_dir_t *dir);

/* zv_dir_create_callback without a callback. */
ZV_EXPORT int zv_dir_create(const char *path, mode_t mode, int recursive);

/*
 * Creates the directory |path| with |mode|. An existing directory (or link
 * to one) is success: the callback is called with created = 0; an existing
 * non-directory gives ENOTDIR. When |path| is missing and |recursive| is set,
 * every prefix ending before a "/" ('/x/y/z': "/x", '/x/y') is handled first
 * by this same operation without recursion (ERANGE for a prefix longer than
 * 2047 bytes; the first non-zero result is returned). Then the directory is
 * made (its error returned) and the callback called with created = 1. So a
 * recursive creation calls the callback for every prefix and the target,
 * outermost first. |cb| may be NULL. Other stat errors are returned.
 */
ZV_EXPORT int zv_dir_create_callback(const char *path, mode_t mode, int recursive,
                                     zv_dir_create_cb_t cb, void *ctx);

/*
 * Creates |path| and every missing ancestor, outermost first; the callback
 * (may be NULL) is called only for directories this call made. An existing
 * |path| returns 0 at once, whatever its type. EINVAL when the parent of a
 * missing path cannot be formed (empty or too long); ELOOP after 1024 levels;
 * the system's error of stat or mkdir.
 */
ZV_EXPORT int zv_dir_create_callback2(const char *path, mode_t mode, zv_dir_create_cb_t cb,
                                      void *ctx);

/*
 * Removes the directory |path|; with |recursive| its whole content first.
 * Symbolic links are never followed: a link to a directory is unlinked. A
 * name holding a backslash stops the deletion with EINVAL (logged). Returns 0
 * or the first error (the directory then stays).
 */
ZV_EXPORT int zv_dir_delete(const char *path, int recursive);

/*
 * Starts a walk of |path| (links followed) into |*walk|. A directory is
 * walked; a regular file gives a one-entry walk; anything else ENOTDIR.
 * 0; EBUFFER for a path of 2048 bytes or more; ENOMEM; the system's error.
 * On failure |*walk| is NULL. Release with zv_dir_walk_release.
 */
ZV_EXPORT int zv_dir_walk_init(zv_dir_walk_t **walk, const char *path);

/*
 * Yields the next path of the walk into |buf| (|size| bytes) and its kind
 * into |*kind| (may be NULL). Depth first, pre-order, "." and ".." skipped:
 * a directory (ZV_DIR_WALK_DIR) before its content, then ".."
 * (ZV_DIR_WALK_END) when the walk leaves it; the root itself is not reported,
 * its end is. Links are followed; a link cycle ends in EBUFFER. Returns 0;
 * EDIREND when the walk is over; EINVAL for a NULL walk; EBUFFER when the
 * path does not fit; the system's error of a stat, open or read. A failed
 * call leaves the walk usable (a failed entry is skipped).
 */
ZV_EXPORT int zv_dir_walk_iterate(zv_dir_walk_t *walk, char *buf, size_t size, int *kind);

/* Leaves the current directory early, back to its parent. 0; EINVAL for a
 * NULL or finished walk. */
ZV_EXPORT int zv_dir_walk_pop(zv_dir_walk_t *walk);

/* Closes every stream, frees the walk and clears |*walk|. 0; EINVAL for a
 * NULL pointer or walk. */
ZV_EXPORT int zv_dir_walk_release(zv_dir_walk_t **walk);

ZV_END_DECLS

#endif /* ZV_DIR_H */
