/*
 * ovra_db_fp_perm.h - permissions on the file database's entries: a user
 * or a group (a subject) is given the level none, view or edit on a file or
 * folder, and a permission on a folder reaches everything below it. The
 * resolutions answer whether an identity has access (view or edit) and its
 * effective level: for the node's root only ("global", file id "1"), for
 * one file, or recursively through the file's folders.
 *
 * Keys (t tenant; ugnid a subject's node id, pnid a permission id):
 *   "pugug:<t>:<u|g>:<subject>"          the subject's ugnid
 *   "perm:ugnid:incr:<t>"                counter of ugnids
 *   "perm:ugnid:{zset}:<t>"              every ugnid, score = ugnid
 *   "perm:ugnid:pnid:{zset}:<t>:<ugnid>" the subject's pnids, score = pnid
 *   "perm:ugnid:fnid:{zset}:<t>:<ugnid>" files the subject has a granting
 *                                        permission on or below, score = ugnid
 *   "pfugp:<t>:<file>:<ugnid>"           the pnid of the subject's permission on the file
 *   "perm:pnid:incr:<t>", "perm:pnid:{zset}:<t>"  counter and set of pnids
 *   "perm:fnid:pnid:{zset}:<t>:<file>"   the file's pnids
 *   "perm:cbid:pnid:{zset}:<t>:<user>"   pnids created by a user
 *   "pps:<t>:<pnid>"                     the record: id, file_id, access_nid,
 *                                        access_id, access_type, access_level, tags,
 *                                        created_by, created_at, last_updated_by,
 *                                        last_updated_at
 *   "fp:temp:{zset}:<t>:<n>"             a temporary union or intersection, n from
 *                                        "fp:mstore:incr:<t>"
 *
 * Levels: a permission grants when its level is view or edit; a stored
 * "none" (or any unknown text) reads as 0 and grants nothing, also in the
 * yes/no answers. Ids are created on first use, atomically, and never
 * reused.
 *
 * Every function takes the context and the tenant first and returns 0 or
 * the client's code; EINVAL for NULL required arguments. Database errors
 * end a resolution; the level output then keeps the best level found so
 * far. The folder walks stop with ELOOP when parents form a cycle or are
 * nested deeper than OVRA_DB_FP_WALK_MAX.
 */
#ifndef OVRA_DB_FP_PERM_H
#define OVRA_DB_FP_PERM_H

#include <stddef.h>
#include <stdint.h>

#include "ovra_db_fp.h"

ZV_BEGIN_DECLS

/* Size of a temporary key buffer of the resolutions (bytes, terminator included). */
#define OVRA_DB_FP_TEMP_KEY_SIZE 64
/* Deepest folder walk of the recursive resolutions (entries, the file included). */
#define OVRA_DB_FP_WALK_MAX 4096

/* The identity whose access is resolved. */
typedef struct ovra_db_fp_access_id {
    char *user_id;        /* the user's subject id, or NULL */
    char **group_ids;     /* the groups' subject ids, in order */
    uint64_t group_count; /* entries of |group_ids| */
    int admin;            /* non-zero: edit everywhere */
} ovra_db_fp_access_id_t;

/* The best level one subject of an identity holds (recursive resolution). */
typedef struct ovra_db_fp_inherited_perm {
    char *id;  /* subject id (heap text) */
    int type;  /* ovra_db_fp_access_type_t */
    int level; /* best ovra_db_fp_access_level_t found, 0 when none */
} ovra_db_fp_inherited_perm_t;

/* Frees the texts and the group array of |id| and zeroes it; nothing for NULL. */
ZV_EXPORT void ovra_db_fp_free_access_id(ovra_db_fp_access_id_t *id);

/* Frees the |count| elements of |*perms| and the array, and clears |*perms|. */
ZV_EXPORT void ovra_db_fp_free_inherited_perms(ovra_db_fp_inherited_perm_t **perms, size_t count);

/* ---- Subjects ---- */

/* The subject's ugnid in |*ugnid| (heap text), NULL when it has none. */
ZV_EXPORT int ovra_db_fp_usergroup_exists(zv_db_ctx_t *ctx, const char *t, const char *subject,
                                          int type, char **ugnid);

/* The subject's ugnid, created when missing. EINVAL for a type other than user or group. */
ZV_EXPORT int ovra_db_fp_get_ugnid(zv_db_ctx_t *ctx, const char *t, const char *subject, int type,
                                   char **ugnid);

/*
 * Deletes the subject's node with all its permissions. EINVAL when the
 * subject has no node.
 */
ZV_EXPORT int ovra_db_fp_delete_usergroup(zv_db_ctx_t *ctx, const char *t, const char *subject,
                                          int type);

/* ---- Permissions ---- */

/* |*exists| 1 when |pnid| is a permission id of the tenant. */
ZV_EXPORT int ovra_db_fp_pnid_exists(zv_db_ctx_t *ctx, const char *t, const char *pnid,
                                     int *exists);

/*
 * The pnid of the subject's permission on |file| and the subject's ugnid
 * (heap texts; NULL when absent; either output may be NULL).
 */
ZV_EXPORT int ovra_db_fp_permission_exists(zv_db_ctx_t *ctx, const char *t, const char *file,
                                           const char *subject, int type, char **pnid,
                                           char **ugnid);

/* The same, creating the ugnid and the pnid (and their index entries) when missing. */
ZV_EXPORT int ovra_db_fp_get_pnid(zv_db_ctx_t *ctx, const char *t, const char *file,
                                  const char *subject, int type, char **pnid, char **ugnid);

/*
 * Gives the subject |level| on |file| (ovra_db_fp_access_level_t; NULL
 * |tags| stored as "(NULL)"), created by |creator| now. A granting level
 * also records the file in the subject's file set. The pnid and ugnid are
 * handed back (optional outputs). EINVAL for an unknown type or level.
 */
ZV_EXPORT int ovra_db_fp_create_permission(zv_db_ctx_t *ctx, const char *t, const char *file,
                                           const char *subject, int type, int level,
                                           const char *tags, const char *creator, char **pnid,
                                           char **ugnid);

/*
 * Reads the record |pnid|; every output is optional (texts are heap
 * copies). Types and levels are parsed by name (unknown names logged, 0).
 * EINVAL when none of the record's ten fields is present.
 */
ZV_EXPORT int ovra_db_fp_read_permission(zv_db_ctx_t *ctx, const char *t, const char *pnid,
                                         char **file, char **ugnid, char **subject, int *type,
                                         int *level, char **tags, char **creator,
                                         uint64_t *created_at, char **updater,
                                         uint64_t *updated_at);

/*
 * Changes the level and tags of |pnid|, by |updater| now, and rebuilds the
 * subject's file set so that a level that no longer grants stops granting
 * at once. EINVAL for an unknown level or a record without subject.
 */
ZV_EXPORT int ovra_db_fp_update_permission(zv_db_ctx_t *ctx, const char *t, const char *pnid,
                                           int level, const char *tags, const char *updater);

/*
 * The union (aggregate MIN) of the family |prefix| ("<prefix>:<t>:<ugnid>")
 * over the identity's subjects that have a node, stored in a new temporary
 * key written into |key| (|size| bytes); the key is empty when no subject
 * has a node or the union is empty. The caller deletes the key. EBUFFER
 * when the key does not fit.
 */
ZV_EXPORT int ovra_db_fp_union_ug_keys(zv_db_ctx_t *ctx, const char *t, const char *prefix,
                                       const ovra_db_fp_access_id_t *id, char *key, size_t size);

/* The level of the permission |pnid|: 1 (none) when it has none, 2 view, 3 edit, else 0. */
ZV_EXPORT int ovra_db_fp_get_access_level(zv_db_ctx_t *ctx, const char *t, const char *pnid,
                                          int *level);
/* 1 when the permission |pnid| grants (view or edit). */
ZV_EXPORT int ovra_db_fp_get_access(zv_db_ctx_t *ctx, const char *t, const char *pnid, int *flag);

/* ---- Resolutions ---- */

/* Whether the identity has access through a permission on the root (admin: yes). */
ZV_EXPORT int ovra_db_fp_get_global_access(zv_db_ctx_t *ctx, const char *t,
                                           const ovra_db_fp_access_id_t *id, int *flag);
/* The identity's level on the root: the best of its subjects', at least none; admin edit. */
ZV_EXPORT int ovra_db_fp_get_global_access_level(zv_db_ctx_t *ctx, const char *t,
                                                 const ovra_db_fp_access_id_t *id, int *level);

/* Global access, else whether |file| is in the union of the subjects' file sets. */
ZV_EXPORT int ovra_db_fp_get_access_for_file(zv_db_ctx_t *ctx, const char *t, const char *file,
                                             const ovra_db_fp_access_id_t *id, int *flag);
/* The global level, else the best level of the subjects' permissions on |file| itself. */
ZV_EXPORT int ovra_db_fp_get_access_level_for_file(zv_db_ctx_t *ctx, const char *t,
                                                   const char *file,
                                                   const ovra_db_fp_access_id_t *id, int *level);

/*
 * Whether the identity has access to |file| through a granting permission
 * on it or on a folder above it. The walked files are added to the file
 * set of the subject that granted, so that later checks find them at once.
 * |union_key| (OVRA_DB_FP_TEMP_KEY_SIZE bytes, or NULL) keeps the union of
 * the subjects' file sets between calls: a non-empty key is reused, a new
 * one is handed back (the caller deletes it at the end); without a slot
 * the union is deleted.
 */
ZV_EXPORT int ovra_db_fp_get_recursive_access_for_file(zv_db_ctx_t *ctx, const char *t,
                                                       const char *file,
                                                       const ovra_db_fp_access_id_t *id, int *flag,
                                                       char *union_key);

/* The best level through permissions on |file| and every folder above it, at least none. */
ZV_EXPORT int ovra_db_fp_get_recursive_access_level_for_file(zv_db_ctx_t *ctx, const char *t,
                                                             const char *file,
                                                             const ovra_db_fp_access_id_t *id,
                                                             int *level);

/*
 * The same, also handing back one element per subject (the user first,
 * then the groups in order) with the best level that subject holds
 * (|*perms| and |*count| optional; free with
 * ovra_db_fp_free_inherited_perms). |file| NULL resolves the root only.
 */
ZV_EXPORT int ovra_db_fp_get_recursive_access_level_for_file_with_inherited(
    zv_db_ctx_t *ctx, const char *t, const char *file, const ovra_db_fp_access_id_t *id, int *level,
    ovra_db_fp_inherited_perm_t **perms, size_t *count);

ZV_END_DECLS

#endif /* OVRA_DB_FP_PERM_H */
