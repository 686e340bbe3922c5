/*
 * vrel_delete.h - the remote-delete context of a session.
 *
 * Every session record embeds one vrel_delete_ctx_t: session set-up
 * initialises it and session release frees it. The two ends of the
 * remote-delete protocol (the source end asking the sink end to list and
 * delete entries over the session's control connection) work on it; they
 * are not started by the library's own sessions, and a remote-delete
 * missive that reaches a running data session is only logged
 * (vrel_delete_dispatch).
 *
 * A context belongs to the thread that runs its end of the protocol; its
 * queues have locks of their own.
 */
#ifndef VREL_DELETE_H
#define VREL_DELETE_H

#include <stdint.h>

#include "vrel_pdu.h"
#include "zv_defs.h"
#include "zv_feed.h"
#include "zv_queue.h"

ZV_BEGIN_DECLS

/* Default I/O time-out of the protocol (ms). */
#define VREL_DELETE_IO_TIMEOUT_MS 15000

/* The remote-delete context. */
typedef struct vrel_delete_ctx {
    zv_feed_t *feed;                 /* the control connection; set by the caller (not owned) */
    uint8_t debug;                   /* debug flag carried by the setup request */
    char *logdir;                    /* log directory carried by the setup request (owned) */
    char *docroot;                   /* prefix of every local path (owned; NULL: empty) */
    char *srcdir;                    /* the source end's root below the docroot (owned) */
    char *dstdir;                    /* the sink end's root below the docroot (owned) */
    uint8_t mode;                    /* mode carried by the setup request */
    uint8_t dry_run;                 /* non-zero: the sink deletes nothing and reports success */
    int32_t errval;                  /* engine error code from the setup response */
    char *errstr;                    /* text from the setup response (owned) */
    int32_t scan_req_sent;           /* scan requests sent (source end) */
    int32_t scan_req_rcvd;           /* scan requests received (sink end) */
    int32_t scan_rsp_rcvd;           /* final scan responses received (source end) */
    int32_t del_req_sent;            /* delete requests sent (source end) */
    int32_t del_rsp_sent;            /* delete responses sent (sink end) */
    int32_t del_rsp_rcvd;            /* delete responses received (source end) */
    int32_t io_timeout_ms;           /* I/O time-out (ms), 15000 */
    zv_concurrent_queue_t *scan_q;   /* relative directory paths to scan (heap texts) */
    zv_concurrent_queue_t *rmdir_q;  /* relative directory paths to delete (heap texts) */
    zv_concurrent_queue_t *rmfile_q; /* relative paths of other entries to delete (heap texts) */
} vrel_delete_ctx_t;

/*
 * Clears every field of |ctx|, sets the I/O time-out to 15000 ms and
 * creates the three unbounded queues (items freed with free()). Returns 0;
 * ENOMEM when a queue cannot be made (the queues made are destroyed again);
 * EINVAL for NULL.
 */
ZV_EXPORT int vrel_delete_ctx_init(vrel_delete_ctx_t *ctx);

/*
 * Frees the log directory, docroot, source and destination directories and
 * error text, shuts down and destroys the three queues (freeing what they
 * still hold) and clears the pointers. A cleared context is left alone.
 */
ZV_EXPORT void vrel_delete_ctx_fini(vrel_delete_ctx_t *ctx);

/*
 * Replace one text of |ctx| with a copy of |text| (NULL clears); the old
 * text is freed. Return 0; 12 (ENOMEM) when the copy fails (the old text
 * stays); EINVAL for a NULL |ctx|.
 */
ZV_EXPORT int vrel_delete_set_docroot(vrel_delete_ctx_t *ctx, const char *text);
ZV_EXPORT int vrel_delete_set_srcdir(vrel_delete_ctx_t *ctx, const char *text);
ZV_EXPORT int vrel_delete_set_dstdir(vrel_delete_ctx_t *ctx, const char *text);
ZV_EXPORT int vrel_delete_set_errstr(vrel_delete_ctx_t *ctx, const char *text);

/* Stores the error value. */
ZV_EXPORT void vrel_delete_set_errval(vrel_delete_ctx_t *ctx, int32_t code);

/*
 * Takes a remote-delete missive that reached a running data session: logs
 * "vrel_delete_dispatch(%p, %p, %p): {%d %d %d}" (type, subtype, length) at
 * debug level and ignores it. Returns 0.
 */
ZV_EXPORT int vrel_delete_dispatch(vrel_delete_ctx_t *ctx, const vrel_pdu_hdr_t *hdr,
                                   const void *data);

ZV_END_DECLS

#endif /* VREL_DELETE_H */
