/*
 * ovra_db_fp.h - the file database: table 5 ("fp") of the node database.
 * Every file, folder and link below a storage root gets a file node id
 * (fnid); the table keeps a summary of each entry, the tree of names under
 * each folder and the name index used for sorting, rebuilds paths from
 * ids, refreshes summaries from the storage layer, renames entries and
 * deletes entries with everything hanging off them. Listing caches
 * (ovra_db_fp_cache.h), recursive counts (ovra_db_fp_counts.h), link files
 * (ovra_db_fp_link.h), permissions (ovra_db_fp_perm.h) and file locks
 * (ovra_db_fp_lock.h) live in the same table.
 *
 * Keys (t the tenant id, "0" the default tenant; ids decimal texts from
 * counters starting at 1):
 *   "fp:ver:str"                    schema version, "2"
 *   "file:fnid:incr:<t>"            counter of file node ids
 *   "file:fnid:{zset}:<t>"          every file node id, score = the id
 *   "file:files:{zset}:<t>:<p>"     names of the entries of folder p, score = each
 *                                   entry's id; the root "/" is the member of p "0"
 *   "ffs:<t>:<id>"                  file summary hash: parent_nid ("(NULL)" for the
 *                                   root), filename ("/" for the root), size (0 for
 *                                   folders), type (its name), mtime (seconds),
 *                                   target_nid, target_node_nid (links; else "(NULL)")
 *   "ffn:{c}:<t>:<id>"              the name used for sorting (a link's own name)
 *   "ffl:<t>:<id>"                  file lock (ovra_db_fp_lock.h)
 *   "file:caches:{zset}:<t>:<id>"   live listing caches of a folder
 *   "perm:fnid:pnid:{zset}:<t>:<id>" permissions set on the entry
 *
 * Name rules of every operation taking a parent id and a name: one trailing
 * "/" is dropped from a name longer than one character; with a parent id
 * (neither NULL nor "(NULL)") the name must be a legal file name, without
 * one it must be "/" (the root); else EINVAL before anything is sent. Names
 * and paths have at most 2047 characters (ENAMETOOLONG).
 *
 * Results: 0 or the key-value client's code (zv_db.h); EINVAL for NULL
 * required arguments; ENOMEM. Reads that fail return the client's error;
 * writes stop at the first failure and keep what was written.
 *
 * Threads: calls run on the caller's thread over the context's link; ids
 * are drawn atomically on the server, so concurrent writers agree on one
 * id per name. Callers serialise other work on one entry with the file
 * lock.
 */
#ifndef OVRA_DB_FP_H
#define OVRA_DB_FP_H

#include <stddef.h>
#include <stdint.h>

#include "ovra_db.h"
#include "pvcl.h"
#include "zv_file.h"

ZV_BEGIN_DECLS

/* Current schema version of the file database. */
#define OVRA_DB_FP_VERSION "2"
/* Longest name or path (characters). */
#define OVRA_DB_FP_PATH_MAX 2047
/* The file id of a node's root folder. */
#define OVRA_DB_FP_ROOT_FNID "1"

/* Entry types; the name is what is stored. */
typedef enum ovra_db_fp_file_type {
    OVRA_DB_FP_FILE_TYPE_NULL = 0,   /* "(NULL)" */
    OVRA_DB_FP_FILE_TYPE_FILE = 1,   /* "file" */
    OVRA_DB_FP_FILE_TYPE_FOLDER = 2, /* "folder" */
    OVRA_DB_FP_FILE_TYPE_LINK = 3    /* "link" */
} ovra_db_fp_file_type_t;

/* Recursive-count job types. */
typedef enum ovra_db_fp_rc_type {
    OVRA_DB_FP_RC_TYPE_NULL = 0,      /* "(NULL)" */
    OVRA_DB_FP_RC_TYPE_CALCULATE = 1, /* "calculate" */
    OVRA_DB_FP_RC_TYPE_INVALIDATE = 2 /* "invalidate" */
} ovra_db_fp_rc_type_t;

/* Permission subjects. */
typedef enum ovra_db_fp_access_type {
    OVRA_DB_FP_ACCESS_TYPE_NULL = 0, /* "(NULL)" */
    OVRA_DB_FP_ACCESS_TYPE_USER = 1, /* "user", 'u' in keys */
    OVRA_DB_FP_ACCESS_TYPE_GROUP = 2 /* "group", 'g' in keys */
} ovra_db_fp_access_type_t;

/* Permission levels; view and edit grant access. */
typedef enum ovra_db_fp_access_level {
    OVRA_DB_FP_ACCESS_LEVEL_NULL = 0, /* "(NULL)" */
    OVRA_DB_FP_ACCESS_LEVEL_NONE = 1, /* "none" */
    OVRA_DB_FP_ACCESS_LEVEL_VIEW = 2, /* "view" */
    OVRA_DB_FP_ACCESS_LEVEL_EDIT = 3  /* "edit" */
} ovra_db_fp_access_level_t;

/* An entry as handed to callers; its texts are heap copies freed by ovra_db_fp_free_file. */
typedef struct ovra_db_fp_file {
    char *id;              /* file node id */
    char *filename;        /* the entry's name ("/" for the root) */
    char *path;            /* full path from the root */
    uint64_t size;         /* bytes; 0 for folders */
    int type;              /* ovra_db_fp_file_type_t */
    int64_t mtime;         /* modification time, seconds */
    char *target_nid;      /* a link's target file node id, else "(NULL)" */
    char *target_node_nid; /* a link's target node id, else "(NULL)" */
} ovra_db_fp_file_t;

/*
 * ovra_db_open_with_check with the name "ovra_db_fp", table 5, flags 0, no
 * server start, ovra_db_fp_check_schema_version and OVRA_DB_FP_VERSION.
 */
ZV_EXPORT int ovra_db_fp_open(zv_db_ctx_t **ctx);

/* ovra_db_close. */
ZV_EXPORT int ovra_db_fp_close(zv_db_ctx_t **ctx);

/*
 * The table's schema check: "fp:ver:str" (absent: "2"); an equal version
 * is written back. Otherwise EINVAL unless |migrate|: version 1 loses its
 * recursive-count data (every key beginning with "file:rcnid", "fcs",
 * "fpc" and "ffc") and becomes 2. EINVAL for a stored version above the
 * expected one, one the table does not know, or version 1 asked for under
 * another text.
 */
ZV_EXPORT int ovra_db_fp_check_schema_version(zv_db_ctx_t *ctx, const char *expected, int migrate);

/* ---- Enumerations ----
 * Each _str function returns the name of a code within its table (no range
 * test: callers pass codes of the enumeration). Each _from_str function
 * returns 0 for NULL, the code of a known name, and 0 for an unknown text,
 * logged at ERR as "Invalid file_type('%s')." (rc_type, access_type,
 * access_level likewise). Levels accept "view" and "edit" only.
 */
ZV_EXPORT const char *ovra_db_fp_get_file_type_str(int type);
ZV_EXPORT int ovra_db_fp_get_file_type_from_str(const char *text);
ZV_EXPORT const char *ovra_db_fp_get_rc_type_str(int type);
ZV_EXPORT int ovra_db_fp_get_rc_type_from_str(const char *text);
ZV_EXPORT const char *ovra_db_fp_get_access_type_str(int type);
ZV_EXPORT int ovra_db_fp_get_access_type_from_str(const char *text);
/* 0 for code 0, else the first character of the type's name ('u', 'g'). */
ZV_EXPORT char ovra_db_fp_get_access_type_char(int type);
ZV_EXPORT const char *ovra_db_fp_get_access_level_str(int level);
ZV_EXPORT int ovra_db_fp_get_access_level_from_str(const char *text);

/* ---- Ids ---- */

/* |*exists| 1 when |id| is a file node id of tenant |t|, else 0. */
ZV_EXPORT int ovra_db_fp_fnid_exists(zv_db_ctx_t *ctx, const char *t, const char *id, int *exists);

/*
 * The id of |name| in the folder |parent| (NULL or "(NULL)": the root
 * "/"), created atomically when missing, in |*id| (heap text, freed by the
 * caller). The id is also recorded in the tenant's id set. EINVAL for a
 * name breaking the name rules or an empty stored id.
 */
ZV_EXPORT int ovra_db_fp_get_fnid(zv_db_ctx_t *ctx, const char *t, const char *parent,
                                  const char *name, char **id);

/*
 * The id of the entry at the rooted full |path| (one trailing "/"
 * dropped) in |*id| and its parent folder's id in |*parent| (NULL for the
 * root; either output may be NULL). The folders on the way get ids and
 * folder summaries (ovra_db_fp_get_fnid_from_file_path_with_set); the
 * entry itself gets only its id. EINVAL for an empty path or one that is
 * not a legal rooted full path.
 */
ZV_EXPORT int ovra_db_fp_get_fnid_from_file_path(zv_db_ctx_t *ctx, const char *t, const char *path,
                                                 char **id, char **parent);

/*
 * The id of the folder |path|, getting or creating the ids of every folder
 * from the root down and writing each a folder summary (size 0, the
 * current time, no link target; listing caches are not touched).
 */
ZV_EXPORT int ovra_db_fp_get_fnid_from_file_path_with_set(zv_db_ctx_t *ctx, const char *t,
                                                          const char *path, char **id);

/* ---- Summaries ---- */

/*
 * Reads the summary of |id| in one command. When at least one field is
 * present, the outputs asked for (each may be NULL) are filled: heap texts
 * for the ids and the name, the size (UINT64_MAX when absent), the type
 * parsed from its name, the mtime (0 when absent). Otherwise the outputs
 * are NULL and 0.
 */
ZV_EXPORT int ovra_db_fp_get_file_summary(zv_db_ctx_t *ctx, const char *t, const char *id,
                                          char **parent, char **filename, uint64_t *size, int *type,
                                          int64_t *mtime, char **target_nid,
                                          char **target_node_nid);

/*
 * Writes the summary of |id| (seven fields in one command; absent texts as
 * "(NULL)", size 0 for a folder) and its sorting name (a link's own name
 * for type link). With |update_caches| the entry is then added to every
 * live listing cache of |parent| (ovra_db_fp_add_file_to_file_cache),
 * stopping at the first error.
 */
ZV_EXPORT int ovra_db_fp_set_file_summary(zv_db_ctx_t *ctx, const char *t, const char *id,
                                          const char *parent, const char *name, uint64_t size,
                                          int type, int64_t mtime, const char *target_nid,
                                          const char *target_node_nid, int update_caches);

/*
 * Deletes the entry |id| with everything hanging off it: its summary and
 * sorting name, its listing-cache registry, its place in the parent's
 * names and in the parent's live caches, its permissions, and every entry
 * below it (a cycle in the stored tree is walked once); then queues an
 * "invalidate" job for recursive counts at its path. Returns the result of
 * deleting the summary; the later steps' failures are not reported.
 */
ZV_EXPORT int ovra_db_fp_delete_file_summary(zv_db_ctx_t *ctx, const char *t, const char *id);

/* ---- Records ---- */

/* The summary and path of |id| into |*out| (cleared first; free with ovra_db_fp_free_file). */
ZV_EXPORT int ovra_db_fp_get_file_from_fnid(zv_db_ctx_t *ctx, const char *t, const char *id,
                                            ovra_db_fp_file_t *out);

/*
 * The full path of |id| in |*path| (heap text): 0 with NULL when the
 * entry's summary lacks its parent or name; "/" for the root. EINVAL when
 * a folder on the way has no summary; ELOOP when the parents form a cycle
 * or are nested deeper than 4096; ENAMETOOLONG for a path of more than
 * 2047 characters.
 */
ZV_EXPORT int ovra_db_fp_get_file_path(zv_db_ctx_t *ctx, const char *t, const char *id,
                                       char **path);

/*
 * Refreshes the entry |name| of the folder |parent| (id) at |parent_path|
 * from the storage layer (pvcl_file_stat) and fills |*out|: see
 * ovra_db_fp_get_file_with_stat. EINVAL for a parent path that is not a
 * legal rooted full path; the stat's error.
 */
ZV_EXPORT int ovra_db_fp_get_file(zv_db_ctx_t *ctx, pvcl_t *pvcl, const char *t, const char *parent,
                                  const char *parent_path, const char *name,
                                  ovra_db_fp_file_t *out);

/*
 * The same with a stat record |st| the caller already has: gets or creates
 * the entry's id, decides its type (folder for a directory, link for a link
 * file's name, whose contents are read; else file), writes the summary with
 * the parent's caches updated, and fills |*out|. The link file's read error
 * ends the call.
 */
ZV_EXPORT int ovra_db_fp_get_file_with_stat(zv_db_ctx_t *ctx, pvcl_t *pvcl, const char *t,
                                            const char *parent, const char *parent_path,
                                            const char *name, const zv_stat_t *st,
                                            ovra_db_fp_file_t *out);

/*
 * The same for an existing |id|: its parent, name and path come from the
 * database. EINVAL when the entry has no summary or path.
 */
ZV_EXPORT int ovra_db_fp_update_file_with_stat(zv_db_ctx_t *ctx, pvcl_t *pvcl, const char *t,
                                               const char *id, const zv_stat_t *st,
                                               ovra_db_fp_file_t *out);

/* Frees the texts of |file| and zeroes it; nothing for NULL. */
ZV_EXPORT void ovra_db_fp_free_file(ovra_db_fp_file_t *file);

/* ---- Changes ---- */

/*
 * Renames the entry |id| of the folder |parent| to |name|: summary name,
 * sorting name and the folder's name set; then queues an "invalidate" job
 * for recursive counts at the old path (whose result is not reported).
 * Returns the result of the writes.
 */
ZV_EXPORT int ovra_db_fp_update_filename(zv_db_ctx_t *ctx, const char *t, const char *id,
                                         const char *parent, const char *name);

/*
 * Removes the permission |pnid| (ovra_db_fp_perm.h): its record, its
 * lookup key and its place in every index, and rebuilds the subject's set
 * of files from its remaining granting permissions. EINVAL when the record
 * lacks "file_id", "access_nid" or "created_by". Returns 0 once the record
 * is deleted; later failures are ignored.
 */
ZV_EXPORT int ovra_db_fp_destroy_permission(zv_db_ctx_t *ctx, const char *t, const char *pnid);

ZV_END_DECLS

#endif /* OVRA_DB_FP_H */
