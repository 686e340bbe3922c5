/*
 * vrel_ds_srcstate.h - whether a file the sender sends is still the file it
 * started with.
 *
 * A copy the receiver keeps as done must be a state its source had. The
 * sender's reads alone cannot tell: a file rewritten in place reads as whole
 * blocks of two versions, and one cut short within its last block reads as a
 * short block. So the sender notes what the file looked like when it opened
 * it (vrel_ds_srcstate_take) and looks again when it reads the transfer's
 * last block, and when it reads a block from the file (or a chunk from the
 * storage instance) again after that (vrel_ds_srcstate_moved). A file whose size, modification or
 * change time or identity moved in between fails with engine error 59, as a read that came back
 * short does ("file modified or truncated" in the log); the block I/O callbacks decide when to look
 * (vrel_ds_blockio.h).
 *
 * What each kind of source shows:
 *  - a local file: fstat of the descriptor the sender reads (device and inode,
 *    size, both times to the granule the file system keeps), against the same
 *    taken when the file was opened, and its size against the one the
 *    request announced. A file replaced by a rename leaves the descriptor
 *    on the file it replaced, which still reads whole. Writes that keep the size and fall
 *    in the clock tick of the last change before the open are not seen.
 *  - a file read through a storage instance: the provider's stat of its path
 *    against the scan's, which came from the same stat: the size, and the
 *    inode and both times (whole seconds) where the provider gives them. It
 *    does not see a change that keeps the size within the second of the
 *    scan, nor anything the provider's stat leaves out; a path that names
 *    another object by then counts as a change even where the open file
 *    still reads the first one.
 *  - a standard stream (a "stdio" or "stdio-tar" docroot): it has no stat,
 *    and is not looked at.
 *
 * A file that only grows (a log being written) moves too: it fails with 59
 * instead of arriving as the part its request announced.
 *
 * What no look can see: writes through a shared mapping to pages already
 * dirty move neither time (the kernel stamps a mapped page when it first
 * makes it dirty) and keep the size. What fails a file whose bytes did not
 * change: anything that moves its change time (a hard link added, a chmod to
 * the same mode, an extended attribute set, a rename). The change time is
 * compared all the same: it is the one stamp a writer cannot set back, so a
 * rewrite in place whose modification time was restored still shows
 * (docs/DEPARTURES.md).
 *
 * Threads: a state is taken by the sender's work loop when it binds the open
 * file to its item, before any data thread sees the item; it is looked at by
 * the data transmitter alone.
 */
#ifndef VREL_DS_SRCSTATE_H
#define VREL_DS_SRCSTATE_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

struct datasess;
struct vrel_ds_session;

/* What a local source looked like when it was opened (zeroed: not taken). */
typedef struct vrel_ds_srcstate {
    uint32_t taken;   /* 1 once taken from the open file */
    uint32_t checked; /* 1 once the transfer's last block found the file unchanged */
    uint64_t dev;
    uint64_t ino;
    int64_t size; /* bytes */
    int64_t mtime_sec;
    int64_t mtime_nsec;
    int64_t ctime_sec;
    int64_t ctime_nsec;
} vrel_ds_srcstate_t;

/* 1 when session |d| sends from a standard stream (nothing to look at again), else 0. */
ZV_EXPORT int vrel_ds_source_is_stream(const struct vrel_ds_session *d);

/*
 * Notes in |st| what the file open at |fd| looks like now. Returns 0, or the
 * errno of its fstat (|st| then stays not taken: the file is then looked at
 * against the size its request announced alone).
 */
ZV_EXPORT int vrel_ds_srcstate_take(vrel_ds_srcstate_t *st, int fd);

/*
 * Looks at the source of the sender's item |ds| of session |d| again.
 * Returns 0 while it is the file of |size| bytes the sender started with,
 * and for a source that cannot be looked at (a standard stream, an item
 * without an open source); otherwise 1 with what moved in |what| (|what_size|
 * bytes, may be NULL), e.g. "size 3145728 -> 3145727"; a source whose stat
 * fails counts as moved ("stat failed: <error name>").
 */
ZV_EXPORT int vrel_ds_srcstate_moved(struct vrel_ds_session *d, const struct datasess *ds,
                                     uint64_t size, char *what, size_t what_size);

ZV_END_DECLS

#endif /* VREL_DS_SRCSTATE_H */
