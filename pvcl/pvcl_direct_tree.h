/*
 * pvcl_direct_tree.h - internals shared by the two halves of the local-file
 * provider (pvcl_direct.cpp: configuration, paths, files and chunk I/O;
 * pvcl_direct_tree.cpp: listings with status, usage totals, copies, host
 * and mount information, checksums). Not exported; C++ only.
 */
#ifndef PVCL_DIRECT_TREE_H
#define PVCL_DIRECT_TREE_H

#include <stddef.h>
#include <sys/types.h>

#include "pvcl_direct.h"
#include "pvcl_types.h"
#include "zv_file.h"

namespace pvcl_direct {

/* The provider data of |pvcl|. */
pvcl_direct_config_t *cfg(pvcl_t *pvcl);

/*
 * Joins |rel| (NULL: the docroot itself) below the docroot into |out|
 * (|size| bytes), collapses repeated slashes and checks it: textually
 * (EBADPATHNAME, EDOCROOT) and on the file system (contained()).
 * |follow_final| says whether the operation follows a symbolic link in the
 * last component.
 */
int full_path(pvcl_t *pvcl, const char *rel, char *out, size_t size, bool follow_final);

/*
 * Whether the file-system object |full| names lies inside the docroot once
 * every symbolic link on the way is followed (the last one only with
 * |follow_final|), dangling links included: 0, EDOCROOT, or ELOOP for a
 * chain of more than 40 links. 0 without a docroot.
 */
int contained(pvcl_t *pvcl, const char *full, bool follow_final);

/*
 * Gives |path| the configured owner (the link itself with |link|). A
 * failure is logged; it is returned only with fail_on_attr_error set.
 */
int set_owner(pvcl_t *pvcl, const char *path, bool link);

/* Creates the directory |full| (with its ancestors when |recursive|), owners set on new ones. */
int make_dir(pvcl_t *pvcl, const char *full, mode_t mode, bool recursive);

/* Copies the symbolic link |src| as a link |dst| (its text, up to 4096 bytes). */
int copy_link(pvcl_t *pvcl, const char *src, const char *dst);

/* Slots of the second half. */
int browse_info(pvcl_t *pvcl, pvcl_info_t *info);
int browse_ls(pvcl_t *pvcl, const char *path, uint64_t pass, const char *const *patterns,
              uint32_t npatterns, pvcl_lsstat_t ***out, uint32_t *count);
int browse_df(pvcl_t *pvcl, const char *path, pvcl_mnt_t ***out, uint32_t *count);
int browse_du(pvcl_t *pvcl, const char *path, uint64_t pass, int follow,
              const char *const *patterns, uint32_t npatterns, const char *suffix1,
              const char *suffix2, const char *base, pvcl_du_totals_t *totals);
int browse_checksum(pvcl_t *pvcl, const char *path, int kind, char ***out, uint32_t *count);
int item_copy(pvcl_t *pvcl, const char *src, const char *dst, int keep_links,
              const mode_t *dir_mode);

} // namespace pvcl_direct

#endif /* PVCL_DIRECT_TREE_H */
