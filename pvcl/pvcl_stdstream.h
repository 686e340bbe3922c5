/*
 * pvcl_stdstream.h - what the standard-stream provider (pvcl_stdio.h) and the
 * streamed-tar provider (pvcl_stdiotar.h) share: reading their docroot text,
 * mapping request paths below the configured path, the status record they
 * report, small-file reads and volume queries on the real file system, the
 * slots that answer ENOENT, and whole reads and writes on the process's
 * standard input and output; and their configuration, start and the slots
 * that are the same in both.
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

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "pvcl_stdiotar.h"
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

/* ---- Handles -------------------------------------------------------------------- */

/* A heap handle on |fd| with |name| (NULL: none) copied behind it; NULL without memory. */
pvcl_stdio_handle_t *new_handle(int fd, const char *name);

inline pvcl_stdio_handle_t *handle_of(void *h) {
    return static_cast<pvcl_stdio_handle_t *>(h);
}

/* ---- Configuration and start ------------------------------------------------------ */

/*
 * The two providers read and start alike; only their data record differs.
 * |Config| is pvcl_stdio_config_t or pvcl_stdiotar_config_t, whose fields
 * named here mean the same in both.
 */

template <class Config> Config *config_of(pvcl_t *pvcl) {
    return static_cast<Config *>(pvcl->impl);
}

/*
 * Reads |text| ("?" optional, then digits; "" changes nothing) as the
 * declared length of |c|. Returns 0; EINVAL for a NULL argument or a bad
 * length (parse_length, with |what| in its message).
 */
template <class Config> int read_length(Config *c, const char *text, const char *what) {
    if (!c || !text)
        return EINVAL;
    if (*text == '?')
        text++;
    if (!*text)
        return 0;
    int64_t length = 0;
    int rc = parse_length(text, what, &length);
    if (rc == 0)
        c->st.size = length;
    return rc;
}

/*
 * Reads the configuration of |c|: the creation modes from the process's
 * mask; |text| (may be NULL) as a length; the docroot of |params| (may be
 * NULL) through read_docroot with |prefix|; a new owner context from the
 * parameters' user and group names when either is given. Returns 0; EINVAL
 * for a NULL |c|; the first error met.
 */
template <class Config>
int read_config(Config *c, const pvcl_init_params_t *params, const char *text, const char *prefix,
                const char *what) {
    if (!c)
        return EINVAL;
    c->file_mode = c->dir_mode = creation_mode();
    c->mode3 = 0;
    int rc = 0;
    if (text)
        rc = read_length(c, text, what);
    const char *docroot = params ? params->docroot : nullptr;
    if (rc == 0 && docroot && *docroot) {
        int64_t length = c->st.size;
        rc = read_docroot(docroot, prefix, what, c->path, sizeof c->path, &length);
        if (rc == 0)
            c->st.size = length;
        c->path_given = 1;
    }
    if (rc != 0)
        return rc;
    const char *user = params ? params->user : nullptr;
    const char *group = params ? params->group : nullptr;
    if ((user && *user) || (group && *group)) {
        zv_file_chown_release_context(&c->owner);
        rc = zv_file_chown_create_context(user && *user ? user : nullptr,
                                          group && *group ? group : nullptr, &c->owner);
    }
    return rc;
}

template <class Config> void slot_fini(pvcl_t *pvcl) {
    Config *c = config_of<Config>(pvcl);
    if (!c)
        return;
    zv_file_chown_release_context(&c->owner);
    memset(c, 0, sizeof *c);
    free(c);
    pvcl->impl = nullptr;
}

template <class Config>
int slot_file_contents(pvcl_t *pvcl, const char *path, size_t *length, void *buf, uint64_t offset) {
    char full[kPathMax];
    int rc = full_path(config_of<Config>(pvcl)->path, path, full, sizeof full);
    if (rc != 0)
        return rc;
    return file_contents(full, length, buf, offset);
}

template <class Config>
int slot_volume_info(pvcl_t *pvcl, const char *path, uint64_t *total, uint64_t *free_bytes,
                     uint64_t *avail) {
    char full[kPathMax];
    int rc = full_path(config_of<Config>(pvcl)->path, path, full, sizeof full);
    if (rc != 0)
        return rc;
    return volume_info(full, total, free_bytes, avail);
}

inline int slot_startread(pvcl_t *, pvclntl_vio_t *, void *, uint64_t, uint64_t) {
    return 0;
}

/*
 * The start of a provider of data |Config|: allocates the data, runs
 * |config_init| and |config_read| (with |params|, no text) and fills the
 * slots the two providers share (fini, the ENOENT slots, file_contents,
 * volume_info, startread); the provider then fills its own. Returns 0;
 * EINVAL for a NULL |pvcl|; ENOMEM; the configuration's error (the data
 * are freed again).
 */
template <class Config>
int start(pvcl_t *pvcl, const pvcl_init_params_t *params, int (*config_init)(Config *),
          int (*config_read)(Config *, const pvcl_init_params_t *, const char *)) {
    if (!pvcl)
        return EINVAL;
    Config *c = static_cast<Config *>(calloc(1, sizeof *c));
    if (!c)
        return ENOMEM;
    pvcl->impl = c;
    config_init(c);
    int rc = config_read(c, params, nullptr);
    if (rc != 0) {
        zv_file_chown_release_context(&c->owner);
        free(c);
        pvcl->impl = nullptr;
        return rc;
    }
    pvcl_ops_t &o = pvcl->ops;
    o.fini = slot_fini<Config>;
    fill_enoent_slots(&o);
    o.file_contents = slot_file_contents<Config>;
    o.volume_info = slot_volume_info<Config>;
    o.startread = slot_startread;
    return 0;
}

/*
 * Reads |text| (a URI query, or a bare number) as the declared length of
 * |cfg| (read_length). Returns 0; EINVAL as pvcl_stdio_config_read.
 */
int _pvcl_stdio_config_readstr(pvcl_stdio_config_t *cfg, const char *text);
/* As _pvcl_stdio_config_readstr, "stdiotar" in the message. */
int _pvcl_stdiotar_config_readstr(pvcl_stdiotar_config_t *cfg, const char *text);

} // namespace pvcl_stdstream

#endif /* PVCL_STDSTREAM_H */
