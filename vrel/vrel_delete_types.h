/*
 * vrel_delete_types.h - the remote-delete context alone, which every
 * session record embeds; vrel_delete.h holds the protocol that works on it
 * and says what it does.
 */
#ifndef VREL_DELETE_TYPES_H
#define VREL_DELETE_TYPES_H

#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

typedef struct zv_feed zv_feed_t;                         /* zv_feed.h */
typedef struct zv_concurrent_queue zv_concurrent_queue_t; /* zv_queue.h */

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
    int32_t io_timeout_ms;           /* I/O time-out (ms), 15000; 0 or less: the default */
    zv_concurrent_queue_t *scan_q;   /* relative directory paths to scan (heap texts) */
    zv_concurrent_queue_t *rmdir_q;  /* relative directory paths to delete (heap texts) */
    zv_concurrent_queue_t *rmfile_q; /* relative paths of other entries to delete (heap texts) */
    int32_t io_timeout_limit;        /* I/O time-outs in a row after which a wait gives up,
                                        8; below 1 counts as 1 */
} vrel_delete_ctx_t;

ZV_END_DECLS

#endif /* VREL_DELETE_TYPES_H */
