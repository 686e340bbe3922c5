/*
 * pvcl_stdiotar.h - the streamed-tar provider, the provider of the scheme
 * "stdio-tar": many files through one byte stream. A receiving transfer
 * writes every file it receives to standard output, each preceded by a short
 * text header; a sending transfer reads such a stream from standard input
 * and sends each file it finds in it (pvcl_stdiotar_file_parameters for the
 * next file's header, then the file's bytes through the read slot).
 *
 * Stream format, for each file in turn:
 *     "File: %s\n"      the file's path as the writer was given it
 *     "Size: %lld\n"    the number of data bytes that follow the header
 *     "Offset: %lld\n\n" when the data start at a file offset other than 0,
 *                       otherwise "\n" (the empty line ends the header)
 *     the data bytes    the file's contents from that offset on
 * The stream ends where the input ends. Size counts the bytes that follow,
 * on both sides: a writer resuming a file of n bytes from offset k writes
 * Size n - k and Offset k. The reader also accepts a carriage return before
 * each line end and skips empty lines before a "File: " line; a header line
 * (line end included) holds at most 2,047 bytes.
 *
 * What the reader refuses (EINVAL, logged "Error reading file header from
 * stdin, err = %d"): a line of 2,048 bytes or more, a line holding a NUL
 * byte, a line other than the one expected, an empty path or one holding a
 * carriage return, a Size or Offset
 * that is not a whole decimal number (no sign, no blanks) or does not fit 63
 * bits together, a stream ending inside a header. A path that would leave
 * the docroot is refused with EDOCROOT. After a refused header the stream
 * cannot be resynchronised: every later header request gives the same
 * error.
 *
 * What the writer refuses: a path holding a line end (EINVAL: it would forge
 * header lines), a path too long for the 2,048-byte File and Size lines
 * (ENAMETOOLONG), a start offset past the size, data past the size announced
 * in the header (EINVAL), and an end of file before the announced size was
 * written (EIO: the stream is damaged). The header is written when the
 * start offset is known: at startwrite, else with the first data chunk
 * (from that chunk's offset), else with the end of file. Chunks must reach
 * the provider in offset order. Standard output stays open across files.
 *
 * Otherwise as the standard-stream provider (pvcl_stdio.h): file_stat
 * reports the current header's size, as a regular file once a header was
 * asked for and as a directory before; file_contents and volume_info on the
 * real file system; ENOENT from the directory, item, browse and file_create
 * slots. No lock: one thread reads headers and data, one worker writes.
 */
#ifndef PVCL_STDIOTAR_H
#define PVCL_STDIOTAR_H

#include <stddef.h>
#include <stdint.h>

#include "pvcl_stdio.h"
#include "pvcl_types.h"
#include "zv_defs.h"
#include "zv_file.h"

ZV_BEGIN_DECLS

/* Size of the path buffers, terminator included (bytes). */
#define PVCL_STDIOTAR_PATH_MAX 2049
/* Longest header line, line end included, plus its terminator (bytes). */
#define PVCL_STDIOTAR_LINE_MAX 2048

/* States of pvcl_stdiotar_file_parameters. */
#define PVCL_STDIOTAR_HEADER 0  /* a header was read: its size, name and offset are given */
#define PVCL_STDIOTAR_PENDING 1 /* the current file's data are not read to the end yet */
#define PVCL_STDIOTAR_END 2     /* the input has ended: no more files */

/* The provider data (heap, zeroed at init, freed by fini). */
typedef struct pvcl_stdiotar_config {
    char path[PVCL_STDIOTAR_PATH_MAX]; /* the configured path */
    int32_t path_given;                /* 1 once a docroot text was read */
    int32_t params_read;               /* pvcl_stdiotar_file_parameters has been called */
    int32_t end_of_input;              /* the reader found the end of the input */
    uint32_t file_mode;                /* permission bits the file-creation mask allows */
    uint32_t dir_mode;                 /* the same, for directories */
    uint32_t mode3;                    /* 0 */
    zv_chown_context_t *owner;         /* owner of the user and group parameters, or NULL */
    zv_stat_t st;   /* what file_stat reports: size = configured length, then the header's */
    int64_t offset; /* the current header's Offset (0 without one) */
    char name[PVCL_STDIOTAR_PATH_MAX]; /* the current header's File */
    int32_t header_read; /* a header was taken whose data are not yet read to the end */
    int32_t stamped;     /* the times of |st| are set (atomic access) */
    int32_t broken;      /* a refused header: the error every later request gives, or 0 */
} pvcl_stdiotar_config_t;

/* One header as read from a stream. */
typedef struct pvcl_stdiotar_header {
    char name[PVCL_STDIOTAR_PATH_MAX]; /* File */
    int64_t size;                      /* Size: data bytes that follow (bytes) */
    int64_t offset;                    /* Offset: file offset of the first (bytes), 0 without */
} pvcl_stdiotar_header_t;

/*
 * A byte source for the header reader: puts the next byte into |*c| and
 * returns 1; 0 at the end of the input; a negative errno on a read error.
 */
typedef int (*pvcl_stdiotar_getc_fn)(void *ctx, char *c);

/*
 * Reads one header from |getc| (one byte at a time, so nothing past the
 * header is consumed) into |*header|. |*end| is 1 when the input ended
 * before a header began (empty lines skipped), else 0.
 * Returns 0; EINVAL for a header refused as listed at the top (path checks
 * against a docroot excepted); the source's errno. |header| is written only
 * on success.
 */
ZV_EXPORT int pvcl_stdiotar_read_header(pvcl_stdiotar_getc_fn getc, void *ctx,
                                        pvcl_stdiotar_header_t *header, int *end);

/*
 * Reads the next file's header from standard input. |state| receives
 * PVCL_STDIOTAR_HEADER with |*size|, the name (into |name| of |name_size|
 * bytes) and |*offset|; PVCL_STDIOTAR_PENDING (nothing read) while the
 * current file's data are not read to the end; PVCL_STDIOTAR_END at the end
 * of the input. A header of Size 0 is handed out whole and leaves nothing
 * pending. Any output may be NULL.
 * Returns 0; EINVAL for a NULL instance or a refused header; EDOCROOT for a
 * path outside the docroot; EBUFFER when the name does not fit |name| (the
 * stream is then given up: a cut name would be another file); a read error.
 * Every error is final for the stream.
 */
ZV_EXPORT int pvcl_stdiotar_file_parameters(pvcl_t *pvcl, char *name, size_t name_size,
                                            uint64_t *size, uint64_t *offset, int32_t *state);

/*
 * The init function of the built-in entry "stdio-tar": allocates the
 * provider data, reads the configuration from |params| (the text |conf| is
 * ignored) and fills the slots. Returns 0; ENOMEM; the configuration's error.
 */
ZV_EXPORT int pvcl_stdiotar_init(pvcl_t *pvcl, size_t size, const pvcl_init_params_t *params,
                                 const char *conf, size_t conf_len);

/* Zeroes |cfg|. Returns 0; EINVAL for NULL. */
ZV_EXPORT int pvcl_stdiotar_config_init(pvcl_stdiotar_config_t *cfg);

/*
 * As pvcl_stdio_config_read, with the prefix "stdio-tar://" and the message
 * "Invalid stdiotar stdin file length parameter %s, eptr = %s".
 */
ZV_EXPORT int pvcl_stdiotar_config_read(pvcl_stdiotar_config_t *cfg,
                                        const pvcl_init_params_t *params, const char *text);

ZV_END_DECLS

#endif /* PVCL_STDIOTAR_H */
