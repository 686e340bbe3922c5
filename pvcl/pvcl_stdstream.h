/*
 * pvcl_stdstream.h - what the standard-stream provider (pvcl_stdio.h) and the
 * streamed-tar provider (pvcl_stdiotar.h) share: reading their docroot text,
 * mapping request paths below the configured path, the status record they
 * report, small-file reads and volume queries on the real file system, the
 * slots that answer ENOENT, and whole reads and writes on the process's
 * standard input and output.
 *
 * Internal to the two providers (C++ only); nothing here is exported.
 *
 * Standard streams are never closed outright: "closing" one points its
 * descriptor at /dev/null, so that the peer of a pipe sees the end of the
 * stream while descriptors 0 and 1 stay taken and no file opened later can
 * receive stray standard output. Writes keep SIGPIPE from reaching the
 * process: a reader that went away gives EPIPE.
 */
#ifndef PVCL_STDSTREAM_H
#define PVCL_STDSTREAM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "pvcl_types.h"
#include "zv_file.h"

namespace pvcl_stdstream {

/* Size of the configured-path and full-path buffers, terminator included (bytes). */
constexpr size_t kPathMax = 2049;

/* Mode word of the status record: a regular file, read and write for all (0100666). */
constexpr uint16_t kFileMode = 33206;
/* The same permission bits on a directory (040666). */
constexpr uint16_t kDirMode = 16822;

/* Writes "pvcl:<scheme> <text>" through the instance's provider log. */
void plog(pvcl_t *pvcl, int level, const char *fmt, ...) ZV_PRINTF(3, 4);

/* The permission bits the process's file-creation mask allows (0777 & ~mask). */
uint32_t creation_mode();

/*
 * Reads a whole decimal length (digits only) into |*out|. Anything else is
 * logged "Invalid <what> stdin file length parameter %s, eptr = %s" and
 * gives EINVAL.
 */
int parse_length(const char *text, const char *what, int64_t *out);

/*
 * Reads a docroot text: with the URI |prefix| ("stdio://", "stdio-tar://")
 * its path goes to |path| and a non-empty query is the length; otherwise the
 * whole text is the path (no length). |*length| is left alone when no
 * length is given. Returns 0; ENAMETOOLONG for a path of |size| bytes or
 * more; EINVAL for a URI that does not parse or a bad length.
 */
int read_docroot(const char *docroot, const char *prefix, const char *what, char *path, size_t size,
                 int64_t *length);

/*
 * Joins |rel| (NULL or "" for the configured path itself) below |root| into
 * |out| (kPathMax bytes), collapses runs of "/" and checks that the result
 * stays inside |root|. Returns 0; EBADPATHNAME when the join fails; EDOCROOT
 * outside the root.
 */
int full_path(const char *root, const char *rel, char *out, size_t size);

/*
 * Sets the three times of |st| to now on the first call for |flag| (0 before;
 * any thread may call). Later calls leave them alone.
 */
void stamp_times(int32_t *flag, zv_stat_t *st);

/* Copies |src| to the file_stat outputs. */
void report_stat(const zv_stat_t *src, zv_stat_t *st, char *link, size_t link_size,
                 int *link_result);

/*
 * The file_contents slot on the real file |full|: ERANGE for an offset past
 * INT64_MAX; EISDIR for a directory; reads up to |*length| bytes from
 * |offset| (fewer at the end of the file, 0 past it); the open's or read's
 * error.
 */
int file_contents(const char *full, size_t *length, void *buf, uint64_t offset);

/* The volume_info slot on the file system holding |full| (bytes). */
int volume_info(const char *full, uint64_t *total, uint64_t *free_bytes, uint64_t *avail);

/* Fills the slots that answer ENOENT (directories, browsing, items, file_create). */
void fill_enoent_slots(pvcl_ops_t *ops);

/* The layer's name of the open file |lv|, or |fallback|. */
const char *vio_name(pvcl_t *pvcl, pvclntl_vio_t *lv, const char *fallback);

/*
 * One read of at most |want| bytes from descriptor |fd| into |buf|,
 * repeated after EINTR. Returns the count (0 at the end of the stream) or
 * -errno.
 */
ssize_t read_some(int fd, void *buf, size_t want);

/*
 * Writes all |len| bytes at |data| to |fd|, repeating after partial writes
 * and EINTR, with SIGPIPE held back from the process. Returns 0 or the
 * error (EPIPE when the reader went away).
 */
int write_all(int fd, const void *data, size_t len);

/* Ends the stream on standard descriptor |fd|: /dev/null takes its place. */
void end_stream(int fd);

} // namespace pvcl_stdstream

#endif /* PVCL_STDSTREAM_H */
