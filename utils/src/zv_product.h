/*
 * zv_product.h - the installed product's directory tree and home
 * directories.
 *
 * A product tree is a root holding the marker file "product-info.mf", with
 * the executables in a directory below it, zevora.conf and the conf.d folder
 * in "etc" and loadable modules in "lib". Nothing is configured about where
 * the tree lives: it is found from the path of the running executable and,
 * because this library usually lives inside a host application, also from
 * the library's own file (searched after the executable's candidates).
 *
 * Unless stated otherwise, functions return the length of the path written,
 * or a negative number on failure (out buffers then hold partial text that
 * must not be used). Paths come out in the canonical form of zv_path.h.
 * No shared state.
 */
#ifndef ZV_PRODUCT_H
#define ZV_PRODUCT_H

#include <stddef.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* The main configuration file's name and its folder of further files. */
#define ZV_PRODUCT_CONF_FILE "zevora.conf"
#define ZV_PRODUCT_CONF_DIR "conf.d"

/* Returns the constant "product-info.mf", the product root's marker file. */
ZV_EXPORT const char *zv_path_product_info_file_name(void);

/*
 * Writes the running executable's path (from /proc/self/exe), link-free and
 * canonical, into |out|. Returns its length; a negative number when the path
 * is 2048 bytes or longer (logged "Buffer too short, need %d bytes") or does
 * not fit |size|. When the link-free form cannot be computed the raw path is
 * used.
 */
ZV_EXPORT int zv_path_executable_path(char *out, size_t size);

/* zv_path_executable_path, then its parent. |unused| is ignored. */
ZV_EXPORT int zv_path_executable_dir(char *out, size_t size, void *unused);

/*
 * Writes the path of the file this library was loaded from (the executable
 * itself when it is linked in statically), link-free and canonical. Returns
 * its length or a negative number.
 */
ZV_EXPORT int zv_path_library_path(char *out, size_t size);

/*
 * Resolves an argument-zero style program |name|: with a "/" it is taken as
 * given (absolute) or below the working directory (relative); without, it is
 * searched in the directories of "PATH". Then made link-free and canonical.
 * Returns the length; -1 for a NULL |name|, an unreadable working directory
 * or a join that does not fit (also for a name with "/" that leaves |out|
 * empty); -2 when not found in "PATH"; -3 when the link-free form fails; -4
 * when canonicalisation fails.
 */
ZV_EXPORT int zv_path_executable_path_from_arg(const char *name, char *out, size_t size);

/* The working directory into |buf| (getcwd); |buf| or NULL on failure. */
ZV_EXPORT char *zv_path_getcwd(char *buf, size_t size);

/*
 * Searches the ":"-separated directory |list| (an empty element is "/") for
 * |name|: 0 with "dir/name" in |out| for the first that a stat (following
 * links) finds; -1 when none does, for a NULL argument, or as soon as an
 * element's joined length does not fit |size|.
 */
ZV_EXPORT int zv_path_find_file_in_string_of_paths(const char *name, const char *list, char *out,
                                                   size_t size);

/* The same over the NULL-terminated array |dirs|. */
ZV_EXPORT int zv_path_find_file_in_paths(const char *name, const char *const *dirs, char *out,
                                         size_t size);

/*
 * Writes the product root found from |exe| (an executable path): the first
 * of D, D/.. and D/../.. (D being the directory holding |exe|) that holds
 * "product-info.mf", and failing that the first such candidate from this
 * library's own file. Returns the root's length. When no candidate holds the
 * marker, D/.. is written and 0 is returned. -1 when D cannot be formed or
 * D/.. does not fit |size|.
 */
ZV_EXPORT int zv_path_root_dir(const char *exe, char *out, size_t size);

/*
 * Writes the first of D, D/etc, D/.., D/../etc, D/../.., D/../../etc (from
 * |exe|, then from this library's file) that holds |name|, as "dir/name".
 * Returns its length; -1 for a NULL or empty |name|, when D cannot be
 * formed, when none holds it, or as soon as a candidate does not fit |size|.
 */
ZV_EXPORT int zv_path_etc_file(const char *name, const char *exe, char *out, size_t size);

/*
 * The directory holding zevora.conf when zv_path_etc_file finds it, else the
 * product root followed by "/etc". Returns the length or a negative number
 * (-1 when the result does not fit |size|).
 */
ZV_EXPORT int zv_path_etc_dir(const char *exe, char *out, size_t size);

/*
 * The parent of the directory holding zevora.conf, followed by "/lib", when
 * zv_path_etc_file finds it; else the product root followed by "/lib".
 * Returns the length or a negative number.
 */
ZV_EXPORT int zv_path_lib_dir(const char *exe, char *out, size_t size);

/*
 * The canonical form of the environment variable "HOME". Returns its length;
 * -1 for a NULL |out|, a |size| of 0, an unset variable or a result that
 * does not fit.
 */
ZV_EXPORT int zv_path_home_dir(char *out, size_t size);

/*
 * The canonical home directory of |user| from the user database. |out| is
 * emptied first. Returns 0; EINVAL for a NULL |user| or |out| or a |size| of
 * 0; the lookup's error (ENOENT for an unknown user); EBUFFER when the
 * directory does not fit |size|.
 */
ZV_EXPORT int zv_path_user_home_dir(const char *user, char *out, size_t size);

ZV_END_DECLS

#endif /* ZV_PRODUCT_H */
