/*
 * zv_aio.h - asynchronous reads of a descriptor (POSIX AIO) for the file
 * pipeline's read-ahead.
 *
 * A request lives in the caller's storage and must stay in place (not be
 * moved or freed) while its read runs, together with its buffer. One thread
 * at a time uses a request.
 *
 * Under ThreadSanitizer the reads go to one helper thread of the C library
 * that stays for the process's life: helpers that the library starts from
 * its own helpers are unseen by the sanitizer and crash it.
 */
#ifndef ZV_AIO_H
#define ZV_AIO_H

#include <aio.h>

#include "zv_defs.h"
#include "zv_errors.h"

ZV_BEGIN_DECLS

/* One asynchronous read request, in caller storage. */
typedef struct zv_aio {
    int fd;          /* descriptor read from */
    struct aiocb cb; /* the system's control block: descriptor, offset, buffer, length */
    int64_t result;  /* bytes read by the last collected read, or -1 */
    int error;       /* error of the last collected read or cancel, 0 for none */
} zv_aio_t;

/*
 * Prepares |req| to read |len| bytes of |fd| at byte |offset| into |buf|,
 * without completion notification; the result bytes become 0.
 */
ZV_EXPORT void zv_aio_init(zv_aio_t *req, int fd, int64_t offset, void *buf, size_t len);

/* Starts the read of |req|. Returns 0 or the system's error (EAGAIN when its queue is full); EINVAL
 * for NULL. */
ZV_EXPORT int zv_aio_read(zv_aio_t *req);

/* Returns 0 when the read of |req| has finished, EINPROGRESS while it runs, or the read's error. */
ZV_EXPORT int zv_aio_error(zv_aio_t *req);

/*
 * Collects the finished read of |req|: the byte count goes to |*bytes| and
 * the stored error becomes 0; on failure the read's error is stored in |req|
 * and returned. Call it exactly once per started read, after zv_aio_error
 * stopped giving EINPROGRESS. EINVAL for NULL.
 */
ZV_EXPORT int zv_aio_return(zv_aio_t *req, int64_t *bytes);

/*
 * Asks the system to cancel the read of |req|. Returns 0 whatever the
 * outcome (cancelled, still running, already done), or the system's error,
 * which is also stored in |req|. A read still running must be waited for
 * and collected before |req| or its buffer is reused.
 */
ZV_EXPORT int zv_aio_cancel(zv_aio_t *req);

ZV_END_DECLS

#endif /* ZV_AIO_H */
