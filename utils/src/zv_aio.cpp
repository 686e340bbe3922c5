/*
 * zv_aio.cpp - asynchronous reads over POSIX AIO.
 */
#include "zv_aio.h"

#include <errno.h>
#include <string.h>

#include <mutex>

// ThreadSanitizer cannot follow the C library's AIO helper threads: the
// library starts them past the sanitizer's interceptors, and a helper that
// starts a further helper, or ends, allocates through them and crashes the
// process. Built with it, the reads go to one helper that stays for the
// life of the process (started from our thread, so its start is seen).
#if defined(__SANITIZE_THREAD__)
#define ZV_AIO_ONE_HELPER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZV_AIO_ONE_HELPER 1
#endif
#endif

namespace {

void configure_helpers() {
#ifdef ZV_AIO_ONE_HELPER
    static std::once_flag once;
    std::call_once(once, [] {
        struct aioinit init;
        memset(&init, 0, sizeof(init));
        init.aio_threads = 1;
        init.aio_num = 64;
        init.aio_idle_time = 30 * 24 * 3600; // seconds
        aio_init(&init);
    });
#endif
}

} // namespace

void zv_aio_init(zv_aio_t *req, int fd, int64_t offset, void *buf, size_t len) {
    if (!req)
        return;
    req->fd = fd;
    memset(&req->cb, 0, sizeof(req->cb));
    req->cb.aio_fildes = fd;
    req->cb.aio_offset = (off_t)offset;
    req->cb.aio_buf = buf;
    req->cb.aio_nbytes = len;
    req->cb.aio_sigevent.sigev_notify = SIGEV_NONE;
    req->result = 0;
}

int zv_aio_read(zv_aio_t *req) {
    if (!req)
        return EINVAL;
    configure_helpers();
    return aio_read(&req->cb) == 0 ? 0 : errno;
}

int zv_aio_error(zv_aio_t *req) {
    if (!req)
        return EINVAL;
    int rc = aio_error(&req->cb);
    return rc < 0 ? errno : rc;
}

int zv_aio_return(zv_aio_t *req, int64_t *bytes) {
    if (!req || !bytes)
        return EINVAL;
    int err = aio_error(&req->cb);
    if (err < 0)
        err = errno;
    // Collecting a read that still runs would free its control block under it.
    if (err == EINPROGRESS)
        return EINPROGRESS;
    ssize_t n = aio_return(&req->cb);
    req->result = (int64_t)n;
    if (n < 0) {
        req->error = err != 0 ? err : (errno != 0 ? errno : EIO);
        return req->error;
    }
    *bytes = (int64_t)n;
    req->error = 0;
    return 0;
}

int zv_aio_cancel(zv_aio_t *req) {
    if (!req)
        return EINVAL;
    if (aio_cancel(req->cb.aio_fildes, &req->cb) < 0) {
        req->error = errno;
        return req->error;
    }
    return 0;
}
