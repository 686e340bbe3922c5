/*
 * pvcl.h - the storage layer front: every file and directory that the
 * engine, the data-session layer and the node database touch is reached
 * through a storage instance (pvcl_t, pvcl_types.h).
 *
 * The front creates and disposes instances and checks the provider's table,
 * resolves paths, dispatches every directory, file and browse operation to
 * its slot, refuses to delete or rename the docroot itself, keeps the
 * at-rest side files (the file name followed by ".zev-meta") in step with
 * their files when an at-rest password applies (pvcl_ear.h), and gives
 * providers a log function. Files for chunked I/O are opened through the
 * I/O layer (pvclntl.h, included here).
 *
 * Path resolution: in path mode PVCL_PATH_AS_GIVEN a path reaches the
 * provider as given (the built-in providers join and check it themselves);
 * in PVCL_PATH_JOINED it is first joined below the docroot (the path part of
 * a docroot URI) and must stay inside it: EBADPATHNAME when it cannot be
 * joined, EDOCROOT when it leaves the docroot.
 *
 * Dispatch: an empty optional slot, or a slot returning EUNIMPL, gives
 * EUNIMPL and logs "No pvcl implementation for %s()" with the public
 * function's name (where the function lists it). Provider results are
 * returned unchanged otherwise.
 *
 * Concurrency: the front holds no lock and keeps no state between calls
 * besides the instance and directory handles; several threads may call it
 * on one instance. A directory handle is used by one thread at a time.
 * Providers must allow their slots to be called from callers' threads and
 * from the I/O layer's workers.
 */
#ifndef PVCL_H
#define PVCL_H

#include <stdint.h>

#include "pvcl_ear.h"
#include "pvcl_types.h"
#include "pvclntl.h"
#include "pvclntl_conf.h"
#include "zv_defs.h"
#include "zv_file.h"

ZV_BEGIN_DECLS

/* The text whose address marks a live directory handle. */
extern const char pvcl_dir_magic[];

/* ---- Instances ---------------------------------------------------------- */

/*
 * Creates an instance of the provider whose init function is |init| with the
 * parameters |params| (copied; NULL: all zero) and the configuration text
 * |conf| (may be NULL), and stores it at |*out|: the scheme and docroot are
 * taken from the parameters, the I/O layer is created, the provider's init
 * runs, and its table is checked (each missing required slot logs "PVCL
 * missing %s() function."). A missing log callback becomes the process
 * logger; a zero debug level becomes twice zv_dbg_level() plus 1 when debug
 * lines are on.
 * Returns 0; EINVAL for a NULL |out| or |init|, or a table that lacks
 * required slots; ENOMEM; the errors of the scheme, the userinfo, the I/O
 * layer and the provider's init. On failure nothing is left behind and
 * |*out| is untouched.
 */
ZV_EXPORT int pvcl_create(pvcl_t **out, pvcl_init_fn_t init, const pvcl_init_params_t *params,
                          const char *conf);

/*
 * Tears the instance at |*pvcl| down (workers halted, open files closed by
 * force, the provider's fini, the layer disposed) and clears the variable.
 * NULL and a NULL |*pvcl| are allowed.
 */
ZV_EXPORT void pvcl_dispose(pvcl_t **pvcl);

/*
 * The scheme of |docroot| as a heap text at |*out| (free it): "file" for a
 * docroot without "://" (or NULL), else the scheme of the parsed,
 * normalised URI. Returns 0; EINVAL for a NULL |out| or a docroot holding
 * "://" that is not a URI with a scheme (logged "%s() error parsing
 * docroot"); ENOMEM.
 */
ZV_EXPORT int pvcl_docroot2name(char **out, const char *docroot);

/* The provider data of |pvcl| (NULL for NULL). */
ZV_EXPORT void *pvcl_impl(pvcl_t *pvcl);

/* The application token given at creation (NULL for NULL). */
ZV_EXPORT void *pvcl_token(pvcl_t *pvcl);

/* 1 when the provider can make symbolic links (no PVCL_FLAG_NO_SYMLINKS, a file_symlink slot). */
ZV_EXPORT int pvcl_support_symlink(pvcl_t *pvcl);

/*
 * Writes into |out| (|size| bytes) the path |path| of |pvcl| as the provider
 * receives it: as given in PVCL_PATH_AS_GIVEN, else joined below the
 * docroot and checked (PVCL_PATH_JOINED). |mode| -1 uses the instance's
 * path mode. Returns 0; EINVAL for a NULL |out| (logged); EBADPATHNAME;
 * EDOCROOT; ENOMEM (each logged with the paths involved).
 */
ZV_EXPORT int pvcl_resolve_path(pvcl_t *pvcl, const char *path, int mode, char *out, size_t size);

/* ---- Directories ---------------------------------------------------------- */

/*
 * Opens a listing of |path| (flags: PVCL_DIR_RECURSIVE) into a new handle at
 * |*dir|. Returns 0; EINVAL for a NULL |dir|; ENOMEM; the resolution and
 * provider errors (EUNIMPL logged).
 */
ZV_EXPORT int pvcl_dir_open(pvcl_t *pvcl, const char *path, pvcl_dir_t **dir, int flags);

/* Ends the listing at |*dir| and clears the variable. EINVAL for an invalid handle. */
ZV_EXPORT int pvcl_dir_close(pvcl_t *pvcl, pvcl_dir_t **dir);

/*
 * Next entry name of the listing into |name| (PVCL_PATH_MAX bytes, or NULL:
 * the slot is called once). Side files whose file is encrypted at rest are
 * skipped. EDIREND at the end; EINVAL for an invalid handle.
 */
ZV_EXPORT int pvcl_dir_next(pvcl_t *pvcl, pvcl_dir_t **dir, char *name);

/* Status of the entry last returned (flags: ZV_STAT_NOFOLLOW). EINVAL for an invalid handle. */
ZV_EXPORT int pvcl_dir_stat(pvcl_t *pvcl, pvcl_dir_t **dir, zv_stat_t *st, int flags);

/* As pvcl_dir_stat with the link text, its size, the target status and the link result. */
ZV_EXPORT int pvcl_dir_stat_ex(pvcl_t *pvcl, pvcl_dir_t **dir, zv_stat_t *st, int flags, char *link,
                               size_t link_size, zv_stat_t *target, int *link_result);

/* 1 when |dir| is a live handle of the front, else 0. */
ZV_EXPORT int pvcl_dir_valid(pvcl_dir_t *const *dir);

/* Creates a directory (NULL |mode|: the provider's default). EUNIMPL without the slot. */
ZV_EXPORT int pvcl_dir_create(pvcl_t *pvcl, const char *path, const mode_t *mode, int recursive,
                              const pvcl_file_times_t *times);

/* ---- Items and files -------------------------------------------------------- */

/*
 * Removes |path| (the side file first when a password applies to it).
 * EINVAL for a NULL path ("pvcl_item_delete(): NULL path argument.") and for
 * the docroot itself ("pvcl_item_delete() Cannot delete pvcl docroot.").
 */
ZV_EXPORT int pvcl_item_delete(pvcl_t *pvcl, const char *path, int recursive);

/* Copies |src| to |dst| (the source's side file first when a password applies). */
ZV_EXPORT int pvcl_item_copy(pvcl_t *pvcl, const char *src, const char *dst, int keep_links,
                             const mode_t *dir_mode);

/*
 * Renames |src| to |dst| (then the side file, when a password applies).
 * EINVAL for a NULL path ("pvcl_item_rename(): NULL src path argument.",
 * "... NULL dst path argument.") and when either is the docroot
 * ("pvcl_item_rename() Cannot rename pvcl docroot.").
 */
ZV_EXPORT int pvcl_item_rename(pvcl_t *pvcl, const char *src, const char *dst);

/*
 * As pvcl_item_rename, but never over a name standing at |dst|: EEXIST then,
 * and both names stay as they are (the side file follows only its file).
 * Through the provider's no-replace slot (item_rename_new; the local-file
 * provider renames with RENAME_NOREPLACE, or links and unlinks); a provider
 * without one is asked for |dst|'s status first and renames only where
 * nothing stands (a name made there in the instant between the two is
 * replaced).
 */
ZV_EXPORT int pvcl_item_rename_new(pvcl_t *pvcl, const char *src, const char *dst);

/* Status of |path| (flags: ZV_STAT_NOFOLLOW); EINVAL for a NULL path. */
ZV_EXPORT int pvcl_file_stat(pvcl_t *pvcl, const char *path, zv_stat_t *st, int flags,
                             int32_t option);

/* As pvcl_file_stat with the link text, its size, the target status and the link result. */
ZV_EXPORT int pvcl_file_stat_ex(pvcl_t *pvcl, const char *path, zv_stat_t *st, int flags,
                                char *link, size_t link_size, zv_stat_t *target, int *link_result,
                                int32_t option);

/*
 * Makes the symbolic link |link| holding |target| (both resolved; the target
 * is passed on as given). 0 and nothing done without the slot.
 */
ZV_EXPORT int pvcl_file_symlink(pvcl_t *pvcl, const char *link, const char *target);

/*
 * Writes a small file whole; with a password applying (and data), the
 * contents are encrypted and the key record written first as the side file.
 * EINVAL for a NULL or empty path; the error of a password lookup that
 * fails (nothing is written: the file is never stored in clear instead).
 */
ZV_EXPORT int pvcl_file_create(pvcl_t *pvcl, const char *path, const mode_t *mode, const void *data,
                               size_t length, void *arg);

/*
 * Reads at most |*length| bytes of a small file at |offset| into |buf|;
 * |*length| becomes the bytes read (|length| NULL reads nothing). With a
 * password applying, the contents are decrypted with the side file's key
 * record. EINVAL for a NULL or empty path; the error of a password lookup
 * that fails.
 */
ZV_EXPORT int pvcl_file_contents(pvcl_t *pvcl, const char *path, size_t *length, void *buf,
                                 uint64_t offset);

/* How far a partly written file is contiguous (|flag| is the provider's). */
ZV_EXPORT int pvcl_file_get_low_contiguous_byte(pvcl_t *pvcl, const char *path, uint64_t *out,
                                                int32_t *flag);

/* ---- Browsing ----------------------------------------------------------------- */

/* Host information (the slot's arguments unchanged). EUNIMPL without the slot. */
ZV_EXPORT int pvcl_browse_info(pvcl_t *pvcl, pvcl_info_t *info);

/* A listing with status into a heap array (pvcl_lsstata_free). */
ZV_EXPORT int pvcl_browse_ls(pvcl_t *pvcl, const char *path, uint64_t pass,
                             const char *const *patterns, uint32_t npatterns, pvcl_lsstat_t ***out,
                             uint32_t *count);

/*
 * Usage totals of a tree, added to |totals|; with a password applying, side
 * files are excluded too.
 */
ZV_EXPORT int pvcl_browse_du(pvcl_t *pvcl, const char *path, uint64_t pass, int follow,
                             const char *const *patterns, uint32_t npatterns, const char *suffix1,
                             const char *suffix2, const char *base, pvcl_du_totals_t *totals);

/* Mounted file systems into a heap array (pvcl_free_mnt_array). */
ZV_EXPORT int pvcl_browse_df(pvcl_t *pvcl, const char *path, pvcl_mnt_t ***out, uint32_t *count);

/* Checksum texts of a file into a heap array of heap texts (free each, then the array). */
ZV_EXPORT int pvcl_browse_checksum(pvcl_t *pvcl, const char *path, int kind, char ***out,
                                   uint32_t *count);

/* Space of the volume holding |path| (bytes); its status is taken first. */
ZV_EXPORT int pvcl_volume_info(pvcl_t *pvcl, const char *path, uint64_t *total,
                               uint64_t *free_bytes, uint64_t *avail);

/* ---- Releasing browse records ------------------------------------------------ */

/* Frees every text of |info| and zeroes it. */
ZV_EXPORT void pvcl_free_info(pvcl_info_t *info);
/* Frees each entry of |array| and the array. */
ZV_EXPORT void pvcl_free_mnt_array(pvcl_mnt_t **array, uint32_t count);
/* Frees the texts of |entry| and the entry. */
ZV_EXPORT void pvcl_lsstat_free(pvcl_lsstat_t *entry);
/* Frees every entry, then the array. */
ZV_EXPORT void pvcl_lsstata_free(pvcl_lsstat_t **array, uint32_t count);
/* pvcl_lsstata_free, then clears |*array|. */
ZV_EXPORT void pvcl_lsstata_dispose(pvcl_lsstat_t ***array, uint32_t count);

ZV_END_DECLS

#endif /* PVCL_H */
