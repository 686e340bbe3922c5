/*
 * pvcl_direct.h - the local-file provider, the provider of the scheme
 * "file": it serves a docroot on the local file system through the
 * runtime's file layer.
 *
 * Every path it is given is relative to its docroot, joined below it and
 * checked to stay inside it textually (EBADPATHNAME when it cannot be joined,
 * EDOCROOT when ".." leaves the docroot). The operations that make, open,
 * change or look at one item - status, folder creation, delete, rename, link
 * creation, small-file create and read, and the opens for chunked reading and
 * writing - then act beneath the docroot by descriptor: the instance holds
 * the docroot open (or the folder pvcl_direct_confine narrowed it to), each
 * path's folder is resolved beneath it once (zv_beneath.h: links on the way
 * are followed only while they stay beneath) and the call is made relative
 * to that folder with the last component, following a link there only when
 * the operation follows one and it stays beneath too (operations that act on
 * a link itself - status without following, delete, rename - never follow
 * it). A link swapped in between two operations leads nothing outside
 * (EDOCROOT for one that would). Listings, usage totals, copies, checksums
 * and volume figures walk paths, checked component by component on the file
 * system as before. An empty docroot admits every path (the root is "/").
 *
 * It fills every required slot and file_symlink, browse_df,
 * browse_checksum and volume_info; without claim and release slots the I/O
 * layer lends it its own aligned buffers. It sets the owner of what it
 * creates when an owner is configured.
 *
 * Configuration text (a URI query: pairs "key=value" separated by "&" or
 * ";", URI escapes decoded): docroot, exit_on_error ("yes"/"true"),
 * dir_creation_mode and file_creation_mode (decimal; file mode 7 opens
 * existing files only), user, group ("-" keeps the group),
 * fail_on_attr_error ("yes"/"true"). A docroot among the creation
 * parameters replaces the configured one ("file://" URIs give their path,
 * and their query is read as a configuration text).
 *
 * Provider environment (pvcl_env.h): IO_DIRECT and IO_SYNC, read once at
 * init. Uncached I/O uses O_DIRECT: chunks are written and read directly
 * where the file system accepts it (the last, short chunk of a file padded
 * to 65536 bytes inside the layer's buffer and the file cut back); where it
 * refuses (EINVAL, e.g. an unaligned chunk size or a file system without
 * direct I/O), the file continues with buffered I/O and
 * posix_fadvise(DONTNEED), logged once per instance, and the transfer goes
 * on. Synchronous I/O is O_SYNC plus fsync at close.
 *
 * Slots may be called from several threads at once; chunk reads and writes
 * of one file use positioned I/O, so workers may write chunks of one file
 * concurrently. Only the last chunk of a file may be shorter than the
 * instance's chunk size.
 */
#ifndef PVCL_DIRECT_H
#define PVCL_DIRECT_H

#include <stdint.h>

#include "pvcl_types.h"
#include "zv_defs.h"
#include "zv_file.h"

ZV_BEGIN_DECLS

/* Size of the provider's path buffers, terminator included (bytes). */
#define PVCL_DIRECT_PATH_MAX 4097
/* File creation mode meaning "open existing files only, never create". */
#define PVCL_DIRECT_EXISTING_ONLY 7

/* The provider data (heap, zeroed at init). */
typedef struct pvcl_direct_config {
    char docroot[PVCL_DIRECT_PATH_MAX]; /* empty: no docroot, every path admitted */
    uint64_t docroot_len;               /* bytes */
    int32_t docroot_given;              /* a docroot was configured */
    uint32_t dir_mode;                  /* directory creation mode */
    uint32_t file_mode;                 /* file creation mode; 7 = existing files only */
    int32_t exit_on_error;              /* listings stop at the first entry that fails */
    zv_chown_context_t *owner;          /* owner of created items, or NULL */
    int32_t direct_io;                  /* uncached (O_DIRECT) file I/O */
    int32_t sync_io;                    /* synchronous (O_SYNC) file I/O */
    int32_t fail_on_attr_error;         /* a failed owner change fails the operation */
    int32_t dio_refusal_logged;         /* the direct-I/O fallback was logged (atomic access) */
    struct pvcl_direct_root *beneath;   /* the root its paths are resolved beneath, opened at
                                           first use (atomic access; pvcl_direct_confine may
                                           replace it by a folder below) */
} pvcl_direct_config_t;

/*
 * The init function of the built-in entry "file": allocates the provider
 * data, reads the configuration (|params| and the text |conf| of |conf_len|
 * bytes), reads IO_DIRECT and IO_SYNC from the provider environment and
 * fills the slots. Returns 0; ENOMEM; the configuration's error (the
 * provider data is then freed).
 */
ZV_EXPORT int pvcl_direct_init(pvcl_t *pvcl, size_t size, const pvcl_init_params_t *params,
                               const char *conf, size_t conf_len);

/*
 * The local path the local-file instance |pvcl| gives |path|: the storage
 * layer's join (the instance's path mode) and then the provider's, below its
 * docroot, into |out| (|size| bytes). Nothing is looked at on the file
 * system. Returns 0; ENOTSUP when |pvcl| is not a local-file instance;
 * EBADPATHNAME or EDOCROOT from the joins; EINVAL for NULL arguments.
 */
int pvcl_direct_local_path(pvcl_t *pvcl, const char *path, char *out, size_t size);

/*
 * Narrows the local-file instance |pvcl| to the folder |path| (a path of the
 * instance, below its docroot): from now on every operation that acts by
 * descriptor resolves beneath that folder, so a path that leads outside it
 * (by ".." or through a link) gives EDOCROOT. A receiver writing through the
 * instance narrows it to its own root (a client's destination folder). The
 * folder is resolved beneath the current root. Returns 0; ENOTSUP when
 * |pvcl| is not a local-file instance; EBADPATHNAME, EDOCROOT or the
 * resolution's error; EINVAL.
 */
int pvcl_direct_confine(pvcl_t *pvcl, const char *path);

/* Zeroes |cfg|. Returns 0. */
ZV_EXPORT int pvcl_direct_config_init(pvcl_direct_config_t *cfg);

/* Releases the owner context of |cfg| and zeroes it. Returns 0. */
ZV_EXPORT int pvcl_direct_config_fini(pvcl_direct_config_t *cfg);

/*
 * Reads the configuration text |conf| (|len| bytes; NULL: defaults only) and
 * then the creation parameters |params| (may be NULL) into |cfg|.
 * Returns 0; EINVAL for a pair without "=" ("Malformed config string") or a
 * text the URI parser refuses; ENAMETOOLONG for a docroot of 2049 bytes or
 * more; the owner lookup's error (EUNAME, ENOENT). A failed reading of a
 * configuration text leaves |cfg| zeroed.
 */
ZV_EXPORT int pvcl_direct_config_read(pvcl_direct_config_t *cfg, const pvcl_init_params_t *params,
                                      const char *conf, size_t len);

/*
 * Reads the boolean environment value |name| of |pvcl| into |*out|:
 * "false", "f", "no", "n" (any case) and "0" give 0; "true", "t", "yes",
 * "y" (any case) and "1" give 1; anything else is logged ("Unrecognized
 * boolean string value for variable \"%s\":\"%s\"") and, like a failed
 * request, leaves |*out| as it was.
 */
void pvclp_getenv_bool(pvcl_t *pvcl, const char *name, int32_t *out);

ZV_END_DECLS

#endif /* PVCL_DIRECT_H */
