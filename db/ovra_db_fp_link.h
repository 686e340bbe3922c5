/*
 * ovra_db_fp_link.h - link files: a link shown in a folder is stored
 * through the storage layer as the small hidden file ".<name>.zev-lnk"
 * beside the folder's other entries, holding two newline-ended lines: the
 * target's node id, then the target's file node id. The file database
 * records it as an entry of type "link" (ovra_db_fp.h); listings show and
 * sort it by the link's own name, and recursive counts count it apart from
 * files.
 *
 * Paths here are storage paths (text); nothing is kept between calls.
 */
#ifndef OVRA_DB_FP_LINK_H
#define OVRA_DB_FP_LINK_H

#include <stddef.h>
#include <sys/types.h>

#include "pvcl.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Size of the path buffers of the name conversions (bytes, terminator included). */
#define OVRA_DB_FP_LINK_PATH_SIZE 2048
/* Longest contents of a link file (characters). */
#define OVRA_DB_FP_LINK_CONTENTS_MAX 4095

/*
 * Writes the link file |path| through |pvcl| (pvcl_file_create) with the
 * two lines |node_id| and |fnid|; |mode| NULL uses the instance's default.
 * Returns 0; EINVAL for NULL arguments or a line holding a line break;
 * ENAMETOOLONG when the contents would exceed 4095 characters; the storage
 * layer's error.
 */
int ovra_dp_fp_create_link(pvcl_t *pvcl, const mode_t *mode, const char *path, const char *node_id,
                           const char *fnid);

/*
 * Reads the link file |path| (at most 4095 bytes, pvcl_file_contents).
 * |*node_id| receives the first line when it is not empty (else NULL),
 * |*fnid| the second line; both are heap texts the caller frees, and
 * either output may be NULL. Returns 0; EINVAL for NULL |pvcl| or |path|,
 * contents without two newline-ended lines, or a NUL byte in either line;
 * ENOMEM; the storage layer's error. Nothing is handed out on failure.
 */
ZV_EXPORT int ovra_db_fp_read_link(pvcl_t *pvcl, const char *path, char **node_id, char **fnid);

/* 1 when the last component of |path| matches ".*.zev-lnk", else 0 (also for NULL). */
ZV_EXPORT int ovra_db_fp_is_link(const char *path);

/*
 * The link's path for the link file path |path| into |out| (2048 bytes):
 * the last component loses its leading dot and its ".zev-lnk". A path that
 * is no link file's is logged ("ovra_db_fp: expected link but got
 * file_path='%s', should not happen") and copied unchanged. Returns 0;
 * EINVAL for NULL arguments; EBUFFER when the result does not fit.
 */
ZV_EXPORT int ovra_db_fp_get_link_path_from_file_path(const char *path, char *out);

/*
 * The link file's path for the link path |path| into |out| (2048 bytes):
 * the last component NAME becomes ".NAME.zev-lnk". Returns 0; EINVAL for
 * NULL arguments or a path without a last component (empty or ending in
 * "/"); EBUFFER when the result does not fit.
 */
ZV_EXPORT int ovra_db_fp_get_file_path_from_link_path(const char *path, char *out);

ZV_END_DECLS

#endif /* OVRA_DB_FP_LINK_H */
