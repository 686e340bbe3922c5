/*
 * pvcl_direct_tree.h - internals shared by the two halves of the local-file
 * provider (pvcl_direct.cpp: configuration, paths, files and chunk I/O;
 * pvcl_direct_tree.cpp: listings with status, usage totals, copies, host
 * and mount information, checksums). Not exported; C++ only.
 */
#ifndef PVCL_DIRECT_TREE_H
#define PVCL_DIRECT_TREE_H

#include <fcntl.h>
#include <stddef.h>
#include <sys/types.h>
#include <unistd.h>

#include "pvcl_direct.h"
#include "pvcl_types.h"
#include "zv_beneath.h"
#include "zv_file.h"

#include <string>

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
 * Where an operation on one item acts. In path mode (an instance never
 * narrowed, pvcl_direct.h) the folder is the current one (AT_FDCWD) and the
 * name the joined path, checked on the way as full_path() checks it, its last
 * link followed or not as the operation asks (|nofollow|, |at_nofollow|). In
 * descriptor mode the folder is resolved beneath the instance's root and held
 * open here (closed with the place), the name is its last component, and the
 * last link, where the operation follows one, was followed beneath the root
 * already: the flags then never follow.
 */
struct Place {
    Place() = default;
    ~Place() {
        if (dir >= 0)
            close(dir);
    }
    Place(const Place &) = delete;
    Place &operator=(const Place &) = delete;
    int dir = AT_FDCWD;    /* the folder (a descriptor this place owns, or AT_FDCWD) */
    const char *name = ""; /* the name in it: |leaf| or |full| */
    int nofollow = 0;      /* O_NOFOLLOW for opens that must not follow it */
    int at_nofollow = 0;   /* AT_SYMLINK_NOFOLLOW likewise for the *at calls */
    char leaf[ZV_BENEATH_NAME_SIZE] = "";
    char full[PVCL_DIRECT_PATH_MAX] = ""; /* the joined path, for the log and textual checks */
};

/* Whether the instance acts by descriptor (it was narrowed: pvcl_direct_confine). */
bool beneath(pvcl_t *pvcl);

/*
 * Places |rel| into |at| (see Place), with |follow| for an operation that
 * follows a link in the last component, and |mk| making the missing folders
 * on the way (descriptor mode only; NULL: none). Returns 0; EBADPATHNAME;
 * EDOCROOT (out of the docroot or the root, textually or through a link); the
 * codes of contained(), zv_beneath_place and zv_beneath_follow.
 */
int locate(pvcl_t *pvcl, const char *rel, bool follow, zv_beneath_mk_t *mk, Place *at);

/* Whether |at| names the instance's root itself (never deleted or renamed away). */
bool names_root(pvcl_t *pvcl, const Place &at);

/* A root opened on the instance's docroot ("/" when none); NULL with |*err|. */
struct pvcl_direct_root *open_root(pvcl_t *pvcl, int *err);

/* The part of the instance's path |full| below the root |r| ("" for the root), or false. */
bool below_root(const struct pvcl_direct_root *r, const char *full, std::string &rel);

/*
 * Gives |path| the configured owner (the link itself with |link|). A
 * failure is logged; it is returned only with fail_on_attr_error set.
 */
int set_owner(pvcl_t *pvcl, const char *path, bool link);

/* As set_owner on |name| in the folder |dir| (a link followed unless |at_flags| holds
 * AT_SYMLINK_NOFOLLOW); |shown| names it in the log. */
int set_owner_at(pvcl_t *pvcl, int dir, const char *name, int at_flags, const char *shown);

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
