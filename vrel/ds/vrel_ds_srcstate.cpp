/*
 * vrel_ds_srcstate.cpp - whether a file the sender sends is still the file
 * it started with (see the header).
 */
#include "vrel_ds_srcstate.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "pvcl.h"
#include "vrel_ds_item.h"
#include "vrel_ds_session.h"
#include "vrel_ds_srcpath.h"
#include "zv_errors.h"
#include "zv_file.h"

namespace {

void say(char *what, size_t size, const char *fmt, long long was, long long now) {
    if (what != nullptr && size != 0)
        snprintf(what, size, fmt, was, now);
}

/* A field the stat leaves at 0 is one it does not give: only two known values can differ. */
bool differs(int64_t was, int64_t now) {
    return was != 0 && now != 0 && was != now;
}

/* The storage provider's stat of the path against the scan's, which came from the same stat. */
int moved_in_storage(vrel_ds_session_t *d, const datasess_t *ds, uint64_t size, char *what,
                     size_t what_size) {
    zv_stat_t now;
    memset(&now, 0, sizeof(now));
    const int rc = pvcl_file_stat(d->storage_pvcl, ds->arg.src, &now, 0, source_stat_option(d));
    if (rc != 0) {
        if (what != nullptr && what_size != 0)
            snprintf(what, what_size, "stat failed: %s", zv_errno2str(rc));
        return 1;
    }
    const datasess_stat_t &was = ds->stat;
    if (now.size < 0 || static_cast<uint64_t>(now.size) != size) {
        say(what, what_size, "size %lld -> %lld", static_cast<long long>(size), now.size);
        return 1;
    }
    if (differs(static_cast<int64_t>(was.inode), static_cast<int64_t>(now.inode))) {
        say(what, what_size, "inode %lld -> %lld", static_cast<long long>(was.inode),
            static_cast<long long>(now.inode));
        return 1;
    }
    if (differs(static_cast<int64_t>(was.mtime), now.mtime)) {
        say(what, what_size, "modification time %lld -> %lld", static_cast<long long>(was.mtime),
            now.mtime);
        return 1;
    }
    if (differs(static_cast<int64_t>(was.ctime), now.ctime)) {
        say(what, what_size, "change time %lld -> %lld", static_cast<long long>(was.ctime),
            now.ctime);
        return 1;
    }
    return 0;
}

/*
 * fstat of the descriptor read against the size the request announced and what the descriptor
 * showed at the open. (A file replaced by a rename keeps this descriptor on the one it replaced,
 * which reads as it was: the path is not looked at.)
 */
int moved_locally(const datasess_t *ds, int fd, uint64_t size, char *what, size_t what_size) {
    struct stat now;
    if (fstat(fd, &now) != 0) {
        if (what != nullptr && what_size != 0)
            snprintf(what, what_size, "stat failed: %s", zv_errno2str(errno));
        return 1;
    }
    if (now.st_size < 0 || static_cast<uint64_t>(now.st_size) != size) {
        say(what, what_size, "size %lld -> %lld", static_cast<long long>(size),
            static_cast<long long>(now.st_size));
        return 1;
    }
    const uint64_t ino = static_cast<uint64_t>(now.st_ino);
    const vrel_ds_srcstate_t &was = ds->src_state;
    if (!was.taken)
        return 0;
    if (was.dev != static_cast<uint64_t>(now.st_dev) || was.ino != ino) {
        say(what, what_size, "identity %lld -> %lld", static_cast<long long>(was.ino),
            static_cast<long long>(ino));
        return 1;
    }
    if (was.mtime_sec != now.st_mtim.tv_sec || was.mtime_nsec != now.st_mtim.tv_nsec) {
        say(what, what_size, "modification time %lld -> %lld",
            static_cast<long long>(was.mtime_sec), static_cast<long long>(now.st_mtim.tv_sec));
        return 1;
    }
    if (was.ctime_sec != now.st_ctim.tv_sec || was.ctime_nsec != now.st_ctim.tv_nsec) {
        say(what, what_size, "change time %lld -> %lld", static_cast<long long>(was.ctime_sec),
            static_cast<long long>(now.st_ctim.tv_sec));
        return 1;
    }
    return 0;
}

} // namespace

extern "C" {

int vrel_ds_source_is_stream(const vrel_ds_session_t *d) {
    return d != nullptr && (d->stdio_mode != 0 || (d->docroot_uri != nullptr &&
                                                   strncasecmp(d->docroot_uri, "stdio", 5) == 0));
}

int vrel_ds_srcstate_take(vrel_ds_srcstate_t *st, int fd) {
    if (st == nullptr || fd < 0)
        return EINVAL;
    memset(st, 0, sizeof(*st));
    struct stat now;
    if (fstat(fd, &now) != 0)
        return errno;
    st->dev = static_cast<uint64_t>(now.st_dev);
    st->ino = static_cast<uint64_t>(now.st_ino);
    st->size = static_cast<int64_t>(now.st_size);
    st->mtime_sec = now.st_mtim.tv_sec;
    st->mtime_nsec = now.st_mtim.tv_nsec;
    st->ctime_sec = now.st_ctim.tv_sec;
    st->ctime_nsec = now.st_ctim.tv_nsec;
    st->taken = 1;
    return 0;
}

int vrel_ds_srcstate_moved(vrel_ds_session_t *d, const datasess_t *ds, uint64_t size, char *what,
                           size_t what_size) {
    if (what != nullptr && what_size != 0)
        what[0] = '\0';
    if (d == nullptr || ds == nullptr || vrel_ds_source_is_stream(d))
        return 0;
    // A session with a storage instance reads every file with content through it.
    if (d->storage_pvcl != nullptr)
        return ds->arg.src != nullptr ? moved_in_storage(d, ds, size, what, what_size) : 0;
    const zv_file_t *f = ds->file[0];
    if (f == nullptr || !zv_file_valid(f))
        return 0;
    return moved_locally(ds, zv_file_desc(f), size, what, what_size);
}

} // extern "C"
