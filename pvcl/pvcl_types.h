/*
 * pvcl_types.h - the records and callback types of the storage layer: the
 * storage instance and the provider interface every provider is written
 * against, the creation parameters, the browse records, the caller's view of
 * an open file and the events the layer reports.
 *
 * A storage instance (pvcl_t, "PVCL" in messages) binds one docroot to one
 * provider. A provider is a table of operations (pvcl_ops_t) that its init
 * function fills; the front (pvcl.h) checks the table, resolves paths and
 * dispatches to the slots, and the threaded I/O layer (pvclntl.h) opens files
 * for chunked reading and writing through the open, read, write and close
 * slots.
 *
 * Results: 0, a system errno value or a program code of zv_errors.h. An
 * optional slot left empty, or a slot returning EUNIMPL, means "not
 * implemented". Paths reaching a provider are relative to the instance's
 * docroot; a path that would leave it gives EDOCROOT.
 *
 * Plain C, so that plug-in providers written in C can include it.
 */
#ifndef PVCL_TYPES_H
#define PVCL_TYPES_H

#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "zv_defs.h"
#include "zv_errors.h"
#include "zv_file.h"

ZV_BEGIN_DECLS

struct zv_uac_user_option_set;
struct zv_uac_conf_file_set;

typedef struct pvcl pvcl_t;
typedef struct pvclntl pvclntl_t;
typedef struct pvclntl_vio pvclntl_vio_t;
typedef struct pvcl_vio pvcl_vio_t;
typedef struct pvcl_vio_req pvcl_vio_req_t;

/* Name of the plug-in interface and the magic every provider module carries. */
#define PVCL_MODULE_INTERFACE "pvcl"
#define PVCL_VERSION_MAGIC "PVCL_VERSION_MAGIC_018"

/* Size of the path buffers of the layer, terminator included (bytes): the system's PATH_MAX. */
#define PVCL_PATH_MAX 4096

/*
 * Alignment and size granule of the buffers the I/O layer lends (bytes). A
 * layer buffer for a chunk of n bytes is aligned to it and holds n rounded
 * up to a multiple of it, so that a provider may pad the last chunk of a file
 * for uncached I/O without writing past the buffer.
 */
#define PVCL_BUFFER_ALIGN 65536
#define PVCL_BUFFER_CAPACITY(n)                                                                    \
    ((((uint64_t)(n) + PVCL_BUFFER_ALIGN - 1) / PVCL_BUFFER_ALIGN) * PVCL_BUFFER_ALIGN)

/* Flags of pvcl_t. */
#define PVCL_FLAG_NO_SYMLINKS 0x1 /* the provider cannot make symbolic links (set by it) */
#define PVCL_FLAG_NO_CLAIM 0x4    /* the provider has no claim slot (set by the front) */
#define PVCL_FLAG_NO_RELEASE 0x8  /* the provider has no release slot (set by the front) */

/* Path modes of pvcl_t. */
#define PVCL_PATH_AS_GIVEN 0 /* paths reach the provider as the caller gave them */
#define PVCL_PATH_JOINED 2   /* paths are joined below the docroot and checked first */

/* Flag of dir_open: list recursively. */
#define PVCL_DIR_RECURSIVE 0x2

/* Directions of io_negotiate and pvcl_io_configure. */
#define PVCL_DIR_READ 1
#define PVCL_DIR_WRITE 2
#define PVCL_DIR_NO_NEGOTIATION 4 /* pvcl_io_configure: apply the sizes only */

/* ---- Callbacks ----------------------------------------------------------- */

/* Log levels of the callbacks: those of the process logger. */
#define PVCL_LOG_ERR 0
#define PVCL_LOG_LOG 1
#define PVCL_LOG_DBG 2

/* The application's log function: (level, printf format, arguments). */
typedef int (*pvcl_log_fn_t)(int level, const char *fmt, ...);

/*
 * The provider log function of an instance: writes "pvcl:<scheme> <text>"
 * through the instance's log callback. Providers call it for all their
 * messages.
 */
typedef void (*pvcl_plog_fn_t)(pvcl_t *pvcl, int level, const char *fmt, ...);

/* Requests a provider makes through the instance's provider callback. */
typedef enum pvclp_cb {
    pvclp_cb_invalid = 0,
    pvclp_cb_write_complete = 1, /* (no arguments) not handled; logged */
    pvclp_cb_write_flushed = 2,  /* (pvclntl_vio_t *) a file's data reached storage; made from
                                    inside the provider's write of the file's end */
    pvclp_cb_openread = 3,       /* (pvclntl_vio_t *) completes an open that returned EINPROGRESS */
    pvclp_cb_openwrite = 4,      /* (pvclntl_vio_t *, uint64_t low contiguous byte) the same */
    pvclp_cb_close = 5,          /* (pvclntl_vio_t *) completes a close that returned EINPROGRESS */
    pvclp_cb_getenv = 6, /* (pvclntl_vio_t * or NULL, const char *name, char *buf, size_t size,
                            size_t *len or NULL) an environment value */
    pvclp_cb_name = 7,   /* (pvclntl_vio_t *, const char **out) the name of an open file */
    pvclp_cb_setopt = 8  /* (const char *name, uint32_t *value) a setting for the layer */
} pvclp_cb_t;

/*
 * The provider callback installed in every instance by the I/O layer:
 * (instance, request, status, message or NULL, the request's arguments as
 * listed at pvclp_cb_t). Returns 0 or an error (see pvclntl.h).
 */
typedef int (*pvclp_cb_fn_t)(pvcl_t *pvcl, int request, int status, const char *message, ...);

/*
 * The application's getenv callback: writes the value of |key| for the
 * instance (and the open file whose caller token is |file_token|, or NULL)
 * into |buf| of |size| bytes, its length to |*len| (when not NULL).
 * Returns 0 when it answered, ERANGE when it does not know the key.
 */
typedef int (*pvcl_getenv_fn_t)(pvcl_t *pvcl, void *file_token, const char *key, char *buf,
                                size_t size, size_t *len);

/*
 * The application's setopt callback: a provider setting the layer does not
 * handle itself (|name|, |value|). Returns 0 or an error.
 */
typedef int (*pvcl_setopt_fn_t)(pvcl_t *pvcl, const char *name, uint32_t *value);

/* Events reported to the application's event handler. */
typedef enum pvcl_event {
    pvcl_event_invalid = 0,
    pvcl_event_write_complete = 1, /* a chunk was written (extra: const pvcl_chunk_report_t *) */
    pvcl_event_write_flushed = 2,  /* a file's data reached storage */
    pvcl_event_openread = 3,       /* an open for reading completed */
    pvcl_event_openwrite = 4, /* an open for writing completed (extra: const uint64_t *, the low
                                 contiguous byte) */
    pvcl_event_close = 5      /* a close completed */
} pvcl_event_t;

/* What the I/O layer reports with pvcl_event_write_complete (valid during the call). */
typedef struct pvcl_chunk_report {
    uint64_t enqueue_sec;   /* when the chunk was queued: seconds */
    int32_t enqueue_usec;   /* and microseconds */
    uint64_t queued_bytes;  /* bytes queued at that time, this chunk included */
    uint64_t claimed_bytes; /* memory claimed at that time (bytes) */
    uint32_t queue_length;  /* chunks queued at that time, this chunk included */
    uint64_t start_sec;     /* start of the provider write: seconds */
    int32_t start_usec;     /* and microseconds */
    uint64_t end_sec;       /* end, after any pacing sleep: seconds */
    int32_t end_usec;       /* and microseconds */
    uint64_t length;        /* bytes of the chunk */
    int64_t index;          /* chunk index; -1 for the end-of-file marker */
} pvcl_chunk_report_t;

/*
 * The application's event handler: (instance, event, status, message or
 * NULL, the caller token of the file, extra as listed at pvcl_event_t or
 * NULL). Open and close events are delivered with the instance's mutex held:
 * the handler must not call back into the layer's locking operations then.
 */
typedef void (*pvcl_event_handler_t)(pvcl_t *pvcl, pvcl_event_t event, int status,
                                     const char *message, void *token, const void *extra);

/* ---- Records of the operations ------------------------------------------ */

/* Times handed to dir_create and openwrite (seconds since the epoch; read by no built-in
 * provider). */
typedef struct pvcl_file_times {
    int64_t ctime; /* status change time */
    int64_t mtime; /* modification time */
    int64_t atime; /* access time */
} pvcl_file_times_t;

/* Host information (browse_info); freed with pvcl_free_info. */
typedef struct pvcl_info {
    char *os;        /* operating-system text */
    char *os_extra;  /* not filled by the built-in providers */
    char *language;  /* language of the current locale */
    char *territory; /* territory of the current locale */
    char *codeset;   /* code set of the current locale */
    char **roots;    /* root texts */
    uint32_t nroots; /* number of roots */
    char *extra;     /* not filled by the built-in providers */
} pvcl_info_t;

/* One listed item (browse_ls); freed with pvcl_lsstat_free. */
typedef struct pvcl_lsstat {
    char *name;    /* name (heap) */
    uint32_t type; /* zv_file_type_t code */
    uint32_t mode; /* type and permission bits */
    char *owner;   /* owner name (heap) */
    char *group;   /* group name (heap) */
    char *link;    /* link text of a symbolic link (heap), "/" appended when it names a directory */
    int64_t size;  /* bytes */
    int64_t ctime; /* change time, seconds */
    int64_t mtime; /* modification time, seconds */
    int64_t atime; /* access time, seconds */
    int32_t error; /* 0, or the error that kept the item from being examined */
} pvcl_lsstat_t;

/* One mounted file system (browse_df); freed with pvcl_free_mnt_array. */
typedef struct pvcl_mnt {
    char device[2048];      /* device or source */
    char mount_point[2048]; /* where it is mounted */
    char fs_type[2048];     /* file-system type */
    uint64_t total_bytes;   /* bytes */
    uint64_t used_bytes;    /* bytes */
    uint64_t avail_bytes;   /* bytes available to unprivileged users */
    uint64_t file_nodes;    /* number of file nodes */
} pvcl_mnt_t;

/* Usage totals (browse_du), added to. */
typedef struct pvcl_du_totals {
    uint64_t bytes;       /* bytes of the counted files */
    uint32_t files;       /* counted files and links */
    uint32_t dirs;        /* walked directories */
    uint32_t other;       /* other items */
    uint32_t stat_failed; /* items whose status could not be read */
    uint32_t excluded;    /* excluded items */
} pvcl_du_totals_t;

/* ---- The provider interface --------------------------------------------- */

/*
 * A provider's operations, in slot order. R marks the 21 slots a provider
 * must fill. |lv| is the layer's record of an open file and |handle| the
 * provider's own handle of it; an iov is one {data, length} pair and a count
 * is the number of pairs (always 1).
 *
 * An open or close that answers EINPROGRESS completes through the provider
 * callback (pvclp_cb_openread / _openwrite / _close) from another thread:
 * these slots run with the instance mutex held. An open that completes with
 * an error is never closed: the provider releases its handle itself.
 */
typedef struct pvcl_ops {
    /* 1: releases the provider data, after the I/O layer has stopped. */
    void (*fini)(pvcl_t *pvcl);
    /* 2 R: opens a listing; flags PVCL_DIR_RECURSIVE. */
    int (*dir_open)(pvcl_t *pvcl, const char *path, void **handle, int flags);
    /* 3 R: ends a listing. */
    int (*dir_close)(pvcl_t *pvcl, void *handle);
    /* 4 R: next entry name into |name| (PVCL_PATH_MAX bytes, or NULL); EDIREND at the end. */
    int (*dir_next)(pvcl_t *pvcl, void *handle, char *name);
    /* 5 R: creates a directory; NULL |mode| means the provider's default. */
    int (*dir_create)(pvcl_t *pvcl, const char *path, const mode_t *mode, int recursive,
                      const pvcl_file_times_t *times);
    /* 6 R: status of the entry last returned by dir_next; flags ZV_STAT_NOFOLLOW; for a link
     * the link text (and with |target| the final target's status) go to |link|. */
    int (*dir_stat)(pvcl_t *pvcl, void *handle, zv_stat_t *st, int flags, char *link,
                    size_t link_size, zv_stat_t *target, int *link_result);
    /* 7 R: status of a path, as dir_stat; |option| is passed through. */
    int (*file_stat)(pvcl_t *pvcl, const char *path, zv_stat_t *st, int flags, char *link,
                     size_t link_size, zv_stat_t *target, int *link_result, int32_t option);
    /* 8 R: removes a file or directory. */
    int (*item_delete)(pvcl_t *pvcl, const char *path, int recursive);
    /* 9: makes the symbolic link |link| holding |target|. */
    int (*file_symlink)(pvcl_t *pvcl, const char *link, const char *target);
    /* 10 R: writes a small file whole. */
    int (*file_create)(pvcl_t *pvcl, const char *path, const mode_t *mode, const void *data,
                       size_t length, void *arg);
    /* 11 R: reads a small file: |*length| in, the capacity; out, the bytes read. */
    int (*file_contents)(pvcl_t *pvcl, const char *path, size_t *length, void *buf,
                         uint64_t offset);
    /* 12 R: host information. */
    int (*browse_info)(pvcl_t *pvcl, pvcl_info_t *info);
    /* 13 R: one listing with status: a heap array of heap items. */
    int (*browse_ls)(pvcl_t *pvcl, const char *path, uint64_t pass, const char *const *patterns,
                     uint32_t npatterns, pvcl_lsstat_t ***out, uint32_t *count);
    /* 14 R: usage totals of a tree, added to |totals|. */
    int (*browse_du)(pvcl_t *pvcl, const char *path, uint64_t pass, int follow,
                     const char *const *patterns, uint32_t npatterns, const char *suffix1,
                     const char *suffix2, const char *base, pvcl_du_totals_t *totals);
    /* 15: mounted file systems. */
    int (*browse_df)(pvcl_t *pvcl, const char *path, pvcl_mnt_t ***out, uint32_t *count);
    /* 16: checksum of a file (kind 0: MD5 in lower-case hexadecimal). */
    int (*browse_checksum)(pvcl_t *pvcl, const char *path, int kind, char ***out, uint32_t *count);
    /* 17 R: copies a file or a tree. */
    int (*item_copy)(pvcl_t *pvcl, const char *src, const char *dst, int keep_links,
                     const mode_t *dir_mode);
    /* 18 R: renames. */
    int (*item_rename)(pvcl_t *pvcl, const char *src, const char *dst);
    /* 19 R: readies an open file for reading a range. */
    int (*startread)(pvcl_t *pvcl, pvclntl_vio_t *lv, void *handle, uint64_t offset,
                     uint64_t length);
    /* 20 R: readies an open file for writing from an offset. */
    int (*startwrite)(pvcl_t *pvcl, pvclntl_vio_t *lv, void *handle, uint64_t offset);
    /* 21 R: closes an open file; EINPROGRESS: completes later through the provider callback. */
    int (*close)(pvcl_t *pvcl, pvclntl_vio_t *lv, void *handle);
    /* 22 R: opens for reading; |length| is the expected size; EINPROGRESS: completes later. */
    int (*openread)(pvcl_t *pvcl, pvclntl_vio_t *lv, void **handle, const char *path,
                    uint64_t length);
    /* 23 R: opens for writing; with |resume|, |*low_contig| receives the offset from which
     * writing must start; EINPROGRESS: completes later. */
    int (*openwrite)(pvcl_t *pvcl, pvclntl_vio_t *lv, void **handle, const char *path,
                     uint64_t size, uint32_t resume, uint64_t *low_contig,
                     const pvcl_file_times_t *times, void *value);
    /* 24: lends a provider buffer for the chunk at |offset| (it may give less than |length|). */
    int (*claim)(pvcl_t *pvcl, pvclntl_vio_t *lv, void *handle, void **token, uint64_t offset,
                 uint32_t length, struct iovec *iov, uint32_t count);
    /* 25 R: writes one chunk; an iov of length 0 hands a claimed buffer back unwritten; no iov
     * (token NULL, offset 0, count 0) is the end of the file. */
    int (*write)(pvcl_t *pvcl, pvclntl_vio_t *lv, void *handle, void *token, uint64_t offset,
                 struct iovec *iov, uint32_t count);
    /* 26 R: reads one chunk into |iov| (a layer buffer when |token| is NULL, else a provider
     * buffer the provider sets); EEND at the end of the file is not an error. */
    int (*read)(pvcl_t *pvcl, pvclntl_vio_t *lv, void *handle, void **token, uint64_t offset,
                uint32_t chunk_size, struct iovec *iov, uint32_t count);
    /* 27: takes back a provider buffer given out by read. */
    int (*release)(pvcl_t *pvcl, pvclntl_vio_t *lv, void *handle, void *token, uint64_t offset,
                   struct iovec *iov, uint32_t count);
    /* 28: space of the volume holding the path (bytes). */
    int (*volume_info)(pvcl_t *pvcl, const char *path, uint64_t *total, uint64_t *free_bytes,
                       uint64_t *avail);
    /* 29: how far a partly written file is contiguous; |flag| is the provider's. */
    int (*get_low_contiguous_byte)(pvcl_t *pvcl, const char *path, uint64_t *out, int32_t *flag);
    /* 30: lets the provider change the chunk size once (pvclntl_conf.h). */
    int (*io_negotiate)(pvcl_t *pvcl, int direction, int chunk_set, uint32_t *chunk_size,
                        uint32_t block_size);
    /* 31: renames only onto a free name: EEXIST when something stands at |dst|, left as it
     * is (pvcl_item_rename_new looks first where a provider has no such slot). */
    int (*item_rename_new)(pvcl_t *pvcl, const char *src, const char *dst);
} pvcl_ops_t;

/*
 * A storage instance (heap, one per docroot and provider). A provider's init
 * sets only |impl|, the PVCL_FLAG_NO_SYMLINKS bit of |flags|, |path_mode| and
 * the slots; the front writes the other fields after init returns.
 */
struct pvcl {
    pvclntl_t *ntl;      /* the instance's threaded I/O layer */
    void *impl;          /* provider data: set by the provider's init, freed by its fini */
    pvcl_log_fn_t log;   /* the application's log function, or the process logger's */
    pvcl_plog_fn_t plog; /* provider log function (see pvcl_plog_fn_t) */
    int32_t debug;       /* debug level; providers add detail above 1 */
    pvclp_cb_fn_t cb;    /* provider callback, installed by the I/O layer */
    char *scheme;        /* the docroot's URI scheme ("file" without "://"), heap */
    char *docroot;       /* copy of the docroot text ("" when none), heap */
    char *uri_user;      /* user part of the URI userinfo, heap, or NULL */
    char *uri_password;  /* password part of the URI userinfo, heap, or NULL */
    uint32_t chunk_size; /* the negotiated chunk size (bytes), kept by the I/O layer */
    uint32_t flags;      /* PVCL_FLAG_* */
    int32_t path_mode;   /* PVCL_PATH_AS_GIVEN or PVCL_PATH_JOINED */
    pvcl_ops_t ops;      /* the provider's slots */
};

/*
 * Creation parameters (17 words), copied at creation: the caller may free
 * its record afterwards. Texts and lists are copied as pointers and must
 * outlive the instance, except the docroot and userinfo, which are copied.
 */
typedef struct pvcl_init_params {
    const char *exec_path;                       /* 0: executable path (module manager) */
    const char *docroot;                         /* 1: docroot text; NULL means "" */
    const char *user;                            /* 2: user whose option set applies; owner */
    const char *group;                           /* 3: group of created items */
    void *arg1;                                  /* 4: provider argument 1 (opaque) */
    void *arg2;                                  /* 5: provider argument 2 (opaque) */
    const char *userinfo;                        /* 6: URI userinfo "user:password", escaped */
    pvcl_log_fn_t log;                           /* 7: log callback, or NULL */
    int32_t debug;                               /* 8: debug level, 0 for the process's */
    pvcl_getenv_fn_t getenv;                     /* 9: getenv callback of the application */
    pvcl_setopt_fn_t setopt;                     /* 10: setopt callback of the application */
    const char *const *env;                      /* 11: NULL-terminated "name=value" list */
    void *token;                                 /* 12: application token (pvcl_token) */
    struct zv_uac_user_option_set *user_options; /* 13: user option set, or NULL */
    struct zv_uac_conf_file_set *conf;           /* 14: configuration file set, or NULL */
    const char *const *filters;                  /* 15: filter pairs, NULL name ends */
    const char *const *overrides;                /* 16: option overrides, NULL name ends */
} pvcl_init_params_t;

/*
 * A provider's init function: (instance, size of the instance record, the
 * copied parameters, the configuration text or NULL, its length). Fills the
 * slots; returns 0 or an error (creation then fails).
 */
typedef int (*pvcl_init_fn_t)(pvcl_t *pvcl, size_t size, const pvcl_init_params_t *params,
                              const char *conf, size_t conf_len);

/* A directory handle of the front (pvcl_dir_open .. pvcl_dir_close). */
typedef struct pvcl_dir {
    const char *magic; /* the validity mark while the handle is live, NULL after close */
    void *handle;      /* the provider's handle */
} pvcl_dir_t;

/* ---- Files opened for chunked I/O --------------------------------------- */

/*
 * The caller's request for one chunk (caller storage). The chunk's file
 * offset is |index| times the chunk size.
 */
struct pvcl_vio_req {
    struct iovec *iov; /* set by the layer: the chunk's buffer pair */
    uint32_t count;    /* set by the layer: number of pairs (1) */
    uint64_t index;    /* chunk index, set by the caller */
    void *chunk;       /* set by the layer; opaque to the caller */
};

/* A chunk operation of an open file: op(vio, request). */
typedef int (*pvcl_vio_op_t)(pvcl_vio_t *vio, pvcl_vio_req_t *req);

/* The caller's handle of one open file (caller storage, six words). */
struct pvcl_vio {
    void *reserved;      /* not touched by the layer */
    uint32_t chunk_size; /* set at open (bytes) */
    pvcl_vio_op_t get;   /* claim (writing) or read (reading) */
    pvcl_vio_op_t put;   /* write (writing) or release (reading) */
    pvclntl_vio_t *lv;   /* the layer's record, set at open */
    void *token;         /* the caller's token, filled before opening; handed back with every
                            event of this file */
};

/* Figures of pvcl_get_state. */
typedef struct pvcl_state {
    uint32_t queued_chunks; /* chunks queued for the workers */
    uint64_t queued_bytes;  /* their bytes */
    uint64_t claimed_bytes; /* memory claimed for writing and not yet written (bytes) */
    uint64_t memory_limit;  /* bytes; 0 = none */
    uint32_t write_files;   /* files open for writing */
} pvcl_state_t;

ZV_END_DECLS

#endif /* PVCL_TYPES_H */
