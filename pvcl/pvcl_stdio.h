/*
 * pvcl_stdio.h - the standard-stream provider, the provider of the scheme
 * "stdio": one transfer reads its single file from the process's standard
 * input or writes it to standard output, so that a transfer can sit in a
 * shell pipeline.
 *
 * The docroot names the file ("stdio://" followed by a URI path and
 * optionally "?" and the decimal number of bytes standard input will
 * deliver, e.g. stdio:///data/in.bin?1048576; a docroot without that prefix
 * is the path itself, with no length). Whatever name the transfer asks for
 * below that path, reading takes the bytes of standard input and writing
 * puts the bytes on standard output. file_stat reports a regular file of the
 * declared length (mode 0100666, times of the first file_stat call);
 * file_contents and volume_info go to the real file system at the named
 * path; the directory, item, browse and file_create slots answer ENOENT.
 * Paths leaving the configured path give EDOCROOT, paths too long to join
 * EBADPATHNAME.
 *
 * Reading: one file per instance (a second openread gives EINVAL). Standard
 * input must deliver exactly the declared length: a read that finds the
 * stream ending before it, or going past it, fails with EINVAL ("read()
 * stdio input length did not match length specified"); the exact end gives
 * EEND. Writing: chunks must reach the provider in offset order (standard
 * output that is a pipe cannot be positioned); the end-of-file write ends
 * standard output and reports the flush. A write vio cannot be resumed: the
 * low contiguous byte is always 0.
 *
 * "Closing" a standard stream points its descriptor at /dev/null (the peer
 * of a pipe sees the end, descriptors 0 and 1 stay taken). A reader of
 * standard output that went away gives EPIPE, never SIGPIPE.
 *
 * The provider keeps no lock: one thread reads; writes come from one worker
 * at a time, in order.
 */
#ifndef PVCL_STDIO_H
#define PVCL_STDIO_H

#include <stdint.h>

#include "pvcl_types.h"
#include "zv_defs.h"
#include "zv_file.h"

ZV_BEGIN_DECLS

/* Size of the configured path buffer, terminator included (bytes). */
#define PVCL_STDIO_PATH_MAX 2049

/* The provider data (heap, zeroed at init, freed by fini). */
typedef struct pvcl_stdio_config {
    char path[PVCL_STDIO_PATH_MAX]; /* the configured path */
    int32_t path_given;             /* 1 once a docroot text was read */
    uint32_t file_mode;             /* permission bits the file-creation mask allows */
    uint32_t dir_mode;              /* the same, for directories */
    uint32_t mode3;                 /* 0 */
    zv_chown_context_t *owner;      /* owner of the user and group parameters, or NULL */
    zv_stat_t st;                   /* what file_stat reports: size = declared length (bytes) */
    int32_t read_opened;            /* set by the first openread (atomic access) */
    int32_t stamped;                /* the times of |st| are set (atomic access) */
} pvcl_stdio_config_t;

/* The handle of an open file (heap; the name follows the record). */
typedef struct pvcl_stdio_handle {
    char *name;         /* the relative path of the open; NULL for a standard-stream write */
    zv_file_t file;     /* descriptor 0 (reading) or 1 (writing); -1 once ended */
    int64_t expected;   /* offset where the next write continues, -1 when unknown */
    int64_t remaining;  /* bytes still to come from standard input */
    uint64_t size;      /* streamed tar: the size the writer was given (bytes) */
    int32_t header_out; /* streamed tar: the file's header has been written */
} pvcl_stdio_handle_t;

/*
 * The init function of the built-in entry "stdio": allocates the provider
 * data, reads the configuration from |params| (the text |conf| is ignored)
 * and fills the slots. Returns 0; ENOMEM; the configuration's error (the
 * provider data is then freed).
 */
ZV_EXPORT int pvcl_stdio_init(pvcl_t *pvcl, size_t size, const pvcl_init_params_t *params,
                              const char *conf, size_t conf_len);

/* Zeroes |cfg|. Returns 0; EINVAL for NULL. */
ZV_EXPORT int pvcl_stdio_config_init(pvcl_stdio_config_t *cfg);

/*
 * Reads the configuration into |cfg|: the creation modes from the process's
 * file-creation mask; |text| (may be NULL) as a length (a URI query, or a bare
 * number; _pvcl_stdio_config_readstr in pvcl_stdstream.h); the
 * docroot of |params| (may be NULL) as described at the top; an owner
 * context from the parameters' user and group names when either is given.
 * Returns 0; EINVAL for a URI that does not parse or a length that is not a
 * whole decimal number ("Invalid stdio stdin file length parameter %s, eptr
 * = %s"); ENAMETOOLONG for a path of 2049 bytes or more; the owner lookup's
 * error.
 */
ZV_EXPORT int pvcl_stdio_config_read(pvcl_stdio_config_t *cfg, const pvcl_init_params_t *params,
                                     const char *text);

ZV_END_DECLS

#endif /* PVCL_STDIO_H */
