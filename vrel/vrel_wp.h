/*
 * vrel_wp.h - where transferred files land: the destination rules of a
 * session side, and the paths that travel on the wire.
 *
 * Receiver: a few facts about the request (how many sources, whether the
 * one source is a directory, whether the caller wants the destination to
 * be a directory, whether the destination and its parent exist) form a
 * 6-bit facts word; a fixed 64-entry table turns it into one of seven
 * actions: place the sources under an existing directory, write the single
 * file at the destination name, create the destination directory first
 * (placing the sources, or the one source directory's contents, under it),
 * or fail with one of three messages. Actions 0 to 3 only name what the
 * receiver does; creating directories is the file pipeline's work.
 *
 * Sender: a source file's local path becomes the wire path, relative to
 * the source's own parent (so a source directory's name travels) or to the
 * directory holding a wildcard.
 *
 * Receiver again: a wire path becomes the destination path. Wire paths are
 * peer input: an absolute path, a drive or URI form, or a ".." component
 * (with "/" or "\" as separator) is refused, the result must stay inside
 * the destination and be admitted by the user's docroot list, and on the
 * local file system no symbolic link on the way may lead it out of the
 * docroot (a dangling link is refused too).
 *
 * Path forms. Destinations and sources are user-visible paths; the user's
 * docroot list (parse_config_options_docroot.h) maps them to real paths. A
 * path that no docroot maps (outside every show_as root, refused by a
 * filter or a restriction) is treated as absent. File-system questions
 * are asked
 *  - without a storage instance: of the local file system, with the mapped
 *    real path;
 *  - with a storage instance (pvcl.h): of the instance, with the mapped
 *    real path taken below the matching docroot's absolute root and made
 *    rooted ("/srv/d/in/x" under the root "/srv/d" is "/in/x"; a docroot
 *    without an absolute root passes the whole mapped path). The instance
 *    is expected to serve that root as its own docroot, as the local-file
 *    provider does when it is created for the docroot.
 * The same form is used for fact gathering, the single-source directory
 * test and the final parent check.
 *
 * Results are engine error codes (vrel_error.h) unless a function says
 * otherwise. No shared state beyond the constant tables: every function is
 * safe from any thread; a context belongs to one session side and is used
 * by one thread at a time.
 */
#ifndef VREL_WP_H
#define VREL_WP_H

#include <stddef.h>
#include <stdint.h>

#include "parse_config_options_docroot.h"
#include "pvcl_types.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Size of the path fields of a context (bytes, terminator included). */
#define VREL_WP_PATH_SIZE 2048
/* Number of facts words (6 bits) and of actions. */
#define VREL_WP_FACTS_COUNT 64
#define VREL_WP_ACTION_COUNT 7

/* Bits of the facts word. */
#define VREL_WP_FACT_DST_DIR_FLAG 0x01  /* the destination-directory flag is set */
#define VREL_WP_FACT_SRC_IS_DIR 0x02    /* one source without a wildcard, and it is a directory */
#define VREL_WP_FACT_PARENT_EXISTS 0x04 /* the parent path exists */
#define VREL_WP_FACT_DST_EXISTS 0x08    /* the destination exists */
#define VREL_WP_FACT_DST_IS_DIR 0x10    /* the destination exists and is a directory */
#define VREL_WP_FACT_SEVERAL 0x20       /* several sources, or a wildcard in the first */

/* The actions. */
typedef enum vrel_wp_action {
    VREL_WP_PLACE_UNDER_DST_DIR = 0,         /* sources go under the existing destination */
    VREL_WP_REPLACE_DST_FILE = 1,            /* the single file is written at the destination */
    VREL_WP_CREATE_DST_DIR_AND_PLACE = 2,    /* create the destination, sources under it */
    VREL_WP_CREATE_DST_DIR_AND_CONTENTS = 3, /* create it, source contents under it */
    VREL_WP_FAIL_DST_IS_FILE = 4,            /* 65 "Destination must be a directory: %s" */
    VREL_WP_FAIL_DST_MISSING = 5,            /* 64 "Destination directory does not exist: %s" */
    VREL_WP_FAIL_INVALID_FACTS = 6, /* 29 "Internal error processing destination ...: %s" */
} vrel_wp_action_t;

/* One session side's destination state, in caller storage (zero it before use). */
typedef struct vrel_session_path_context {
    pvcl_t *pvcl;                /* storage instance; NULL: the local file system. Not owned */
    int32_t src_is_dir;          /* sender: the computed "target must be a directory"; receiver: the
                                    caller's flag that the one source is a directory */
    int32_t dst_is_dir;          /* the caller's flag that the destination is to be a directory,
                                    created when missing (sender: only stored) */
    char dst[VREL_WP_PATH_SIZE]; /* the destination as given (user-visible) */
    int32_t several_sources;     /* receiver: more than one source, or a wildcard in the first */
    int32_t action;              /* receiver: vrel_wp_action_t chosen at initialisation */
    zv_uac_docroot_option_set_t *docroots; /* the user's docroot list. Not owned */
    char parent[VREL_WP_PATH_SIZE];        /* receiver: the destination's parent directory, or
                                              the destination itself (requested "" or "/") */
    char effective_dst[VREL_WP_PATH_SIZE]; /* receiver: the directory wire paths go under */
} vrel_session_path_context_t;

/*
 * An action function: writes its message (if any) into |err| (|size|
 * bytes; NULL or 0: no message), cut on a whole UTF-8 character, and
 * returns its engine code. The message's %s is the context's destination,
 * or "(empty)" when it is empty (also for a NULL |ctx|).
 */
typedef int (*vrel_wp_action_fn_t)(vrel_session_path_context_t *ctx, char *err, size_t size);

/* The action of each facts word 0..63. */
extern const int32_t g_action_table[VREL_WP_FACTS_COUNT];
/* The function of each action 0..6. */
extern const vrel_wp_action_fn_t g_action_function_table[VREL_WP_ACTION_COUNT];

/* ---- Actions ---------------------------------------------------------------- */

/*
 * Actions 0..3 and the two helpers outside the table. The receiver runs the
 * chosen action's function when it checks its destination
 * (vrel_receiver_check_session_path_context) and refuses the session on a
 * non-zero result; the placing itself follows the context's |action|. These
 * actions refuse nothing: no message, result 0.
 */
ZV_EXPORT int vrel_wp_action_place_under_destination_dir(vrel_session_path_context_t *ctx,
                                                         char *err, size_t size);
ZV_EXPORT int vrel_wp_action_replace_destination_file(vrel_session_path_context_t *ctx, char *err,
                                                      size_t size);
ZV_EXPORT int
vrel_wp_action_create_destination_dir_and_place_under(vrel_session_path_context_t *ctx, char *err,
                                                      size_t size);
ZV_EXPORT int
vrel_wp_action_create_destination_dir_and_place_contents_under(vrel_session_path_context_t *ctx,
                                                               char *err, size_t size);
ZV_EXPORT int vrel_wp_action_create_destination_dir(vrel_session_path_context_t *ctx, char *err,
                                                    size_t size);
ZV_EXPORT int vrel_wp_action_place_contents_under_destination_dir(vrel_session_path_context_t *ctx,
                                                                  char *err, size_t size);

/* Action 4: "Destination must be a directory: %s", 65 (VREL_E_DST_MUST_BE_DIR). */
ZV_EXPORT int vrel_wp_action_fail_destination_is_file(vrel_session_path_context_t *ctx, char *err,
                                                      size_t size);
/* Action 5: "Destination directory does not exist: %s", 64 (VREL_E_DST_MUST_PREEXIST). */
ZV_EXPORT int vrel_wp_action_fail_destination_does_not_exist(vrel_session_path_context_t *ctx,
                                                             char *err, size_t size);
/* Action 6: "Internal error processing destination path: %s", 29 (VREL_E_SESSION_INTERNAL). */
ZV_EXPORT int vrel_wp_action_fail_invalid_facts(vrel_session_path_context_t *ctx, char *err,
                                                size_t size);

/* ---- Decisions ---------------------------------------------------------------- */

/* The action of the facts word |facts|; 6 (invalid facts) for a word above 63. */
ZV_EXPORT int vrel_wp_decide(unsigned int facts);

/* The function of |action| (0..6); NULL for any other value. */
ZV_EXPORT vrel_wp_action_fn_t vrel_wp_action_function(int action);

/* 1 for action 1 (the file is written at the destination, so wire paths go under the parent), else
 * 0. */
ZV_EXPORT int vrel_wp_effective_destination_is_parent(int action);

/*
 * Copies the parent path (action 1) or the destination (any other action)
 * of |ctx| into |buf| (|size| bytes). Returns the bounded copy's result: 0,
 * EBUFFER when it was cut, EINVAL for a NULL argument or a |size| of 0.
 */
ZV_EXPORT int vrel_wp_receiver_set_effective_destination(const vrel_session_path_context_t *ctx,
                                                         char *buf, size_t size);

/* ---- Sources and wildcards ------------------------------------------------------ */

/* 1 when |path| contains '*' anywhere, else 0 (also for NULL). */
ZV_EXPORT int vrel_path_has_wildcard(const char *path);

/* 1 when the NULL-terminated |sources| has a second entry or its first holds '*'; else 0 (also for
 * NULL). */
ZV_EXPORT int vrel_more_than_one_source(const char *const *sources);

/*
 * The directory of a wildcard path: the text of |path| up to and including
 * its first '*' (the whole path without one), then its canonical parent
 * (zv_path_parent_dir) into |buf| (|size| bytes): "/a/b/x*.txt" gives "/a/b",
 * "*.txt" gives ".". Returns the parent's length, or -1 for a NULL or empty
 * |path|, a path up to its '*' of ZV_PATH_MAX bytes or more, or a parent
 * that does not fit.
 */
ZV_EXPORT int vrel_path_without_wildcard(const char *path, char *buf, size_t size);

/*
 * The base of a source: the directory of a wildcard path, else the lexical
 * canonical form of |path| (zv_path_canonical_path), into |buf| (|size|
 * bytes). Returns 0, or -1 when it cannot be formed (NULL or too long
 * path, line feed, a result that does not fit).
 */
ZV_EXPORT int vrel_canonical_source_path(const char *path, char *buf, size_t size);

/*
 * 1 when the target must be a directory: the NULL-terminated |sources|
 * holds several entries or a wildcard in the first, or its one source,
 * mapped through the docroot list of |ctx|, is a directory (asked of the
 * context's storage instance or the local file system; see "Path forms").
 * A source no docroot maps is no directory. 0 otherwise (also for a NULL
 * argument or an empty list).
 */
ZV_EXPORT int vrel_target_must_be_dir(const vrel_session_path_context_t *ctx,
                                      const char *const *sources);

/* ---- File-system questions --------------------------------------------------------- */

/*
 * 1 when |path| (already in the storage form, see "Path forms") exists:
 * pvcl_file_stat through the storage instance of |ctx| succeeds, or, with
 * none, zv_path_exists. 0 otherwise (also for a NULL |path| or |ctx|).
 * The two are the same question; callers pass the destination or its parent.
 */
ZV_EXPORT int vrel_wp_destination_exists(const vrel_session_path_context_t *ctx, const char *path);
ZV_EXPORT int vrel_wp_destination_parent_exists(const vrel_session_path_context_t *ctx,
                                                const char *path);

/* 1 when |path| (storage form) is a directory (following links), through the storage instance or
 * locally. */
ZV_EXPORT int vrel_wp_destination_is_dir(const vrel_session_path_context_t *ctx, const char *path);

/*
 * The facts word of |ctx|: the destination and the parent path are mapped
 * through the docroot list (unmapped: absent); bit 5 for several sources,
 * else bit 1 from the source-is-directory flag; bit 0 from the
 * destination-directory flag; bit 2 when the parent exists; bits 3 and 4
 * when the destination exists (4: as a directory). 0 for a NULL |ctx|.
 */
ZV_EXPORT unsigned int vrel_wp_receiver_gather_facts(const vrel_session_path_context_t *ctx);

/* ---- Preparation ------------------------------------------------------------------------ */

/*
 * Prepares the sender's |ctx|; its storage instance (first field) is set
 * by the caller beforehand. Stores |docroots|, computes the
 * source-is-directory flag as vrel_target_must_be_dir, stores |dst_is_dir|
 * and copies |dst|.
 * Returns 0; 62 (no source: NULL |sources| or first entry); 51 (NULL
 * |docroots|); 84 (NULL |dst|, or one of 2048 bytes or more); 114 for a
 * NULL |ctx|. A failure leaves |ctx| partly filled.
 */
ZV_EXPORT int vrel_sender_prepare_session_path_context(vrel_session_path_context_t *ctx,
                                                       int dst_is_dir,
                                                       zv_uac_docroot_option_set_t *docroots,
                                                       const char *const *sources, const char *dst);

/*
 * Initialises the receiver's |ctx|: stores |pvcl| (may be NULL); the parent
 * path is a copy of |dst| when |requested_dst| is given and is "" or "/",
 * else the canonical parent of |dst| ("" when it has none, e.g. an empty
 * |dst|); copies |dst|, stores both flags, the several-sources flag
 * (vrel_more_than_one_source) and |docroots|; gathers the facts, picks the
 * action and sets the effective destination (the parent for action 1, else
 * the destination). Nothing is checked against the action yet.
 * Returns 0; 62 (no source); 51 (NULL |docroots|); 84 (NULL |dst| or one
 * of 2048 bytes or more); 114 for a NULL |ctx|.
 */
ZV_EXPORT int vrel_receiver_initialize_session_path_context(
    pvcl_t *pvcl, vrel_session_path_context_t *ctx, int dst_is_dir, int src_is_dir,
    zv_uac_docroot_option_set_t *docroots, const char *const *sources, const char *dst,
    const char *requested_dst);

/*
 * Checks the receiver's |ctx|: runs the action's function (its message
 * into |err|, |size| bytes) and returns a non-zero result as it is; then,
 * when the parent path exists but is not a directory, writes
 * "Destination must be a directory: %s" and returns 65. Else 0. An action
 * outside 0..6 gives 29 with the invalid-facts message; NULL |ctx| 114.
 */
ZV_EXPORT int vrel_receiver_check_session_path_context(vrel_session_path_context_t *ctx, char *err,
                                                       size_t size);

/*
 * vrel_receiver_initialize_session_path_context, then, when it returns 0,
 * vrel_receiver_check_session_path_context. 51 at once for NULL |docroots|.
 * The caller ends the session with a non-zero code and the text in |err|.
 */
ZV_EXPORT int vrel_receiver_prepare_session_path_context(
    pvcl_t *pvcl, vrel_session_path_context_t *ctx, int dst_is_dir, int src_is_dir,
    zv_uac_docroot_option_set_t *docroots, const char *const *sources, const char *dst,
    const char *requested_dst, char *err, size_t size);

/* ---- Symbolic links ------------------------------------------------------------ */

/*
 * 0 when the local path |real| (rooted and canonical) stays inside the
 * local docroot |root| once symbolic links are followed: the deepest part
 * of |real| that exists must resolve inside the resolved root, and no part
 * on the way may be a dangling link (writing through one would create its
 * target wherever it points); a link loop, a part that cannot be resolved
 * (no permission, too long) counts as leaving. Lexical containment is the
 * caller's check, made before. A |root| or |real| that is not rooted is not
 * checked here (0). Returns 0 or EDOCROOT (also for a NULL argument).
 */
ZV_EXPORT int vrel_wp_links_stay_inside(const char *root, const char *real);

/* ---- Wire paths ------------------------------------------------------------------------- */

/*
 * Writes into |buf| (|size| bytes) the wire path of |local|, a local path
 * of a file under the source |source| (as given): the part of |local|
 * after the source's base (vrel_canonical_source_path; a base "." counts
 * as empty), keeping the source item's own name unless the source holds a
 * wildcard. The source /data/dir with /data/dir/sub/f gives "dir/sub/f";
 * /data/a*.txt with /data/a1.txt gives "a1.txt"; /data/f with /data/f gives "f".
 * Returns the length written; -1 for a NULL argument, a base that cannot be
 * formed, a |local| that does not begin with the base on a component
 * boundary, or a wire path that does not fit |buf| (nothing useful is
 * written then).
 */
ZV_EXPORT int vrel_source_to_wire_path(const char *source, const char *local, char *buf,
                                       size_t size);

/*
 * Writes into |buf| (|size| bytes) the destination path (user-visible) of
 * the wire path |wire| by the action of |ctx|:
 *  - action 1: the destination itself;
 *  - action 3: |wire| without its first component, appended to the
 *    destination ("dir/sub/f" lands at the destination followed by
 *    "/sub/f"); a wire path without "/" names the source directory itself,
 *    which action 3 turns into the destination: -1, |buf| untouched, and
 *    nothing to place;
 *  - any other action: |wire| joined below the effective destination.
 * |wire| must be a relative path: NULL, empty, rooted ("/" or "\"), drive
 * ("C:") or URI forms, a line feed, or a ".." component (between "/" or
 * "\") are refused with EBADPATHNAME, whatever the action. The result must
 * lie inside the destination (action 3) or the effective destination
 * (lexically), and the docroot list of |ctx| must map it; without a
 * storage instance, no existing symbolic link on its way may lead outside
 * the mapping docroot's absolute root, and a dangling link on the way is
 * refused; otherwise EDOCROOT.
 * Returns 0; EBUFFER when the result does not fit |buf| (|buf| emptied);
 * -1 for action 3 without "/" or a join that fails; EBADPATHNAME; EDOCROOT;
 * EINVAL for a NULL |ctx| or |buf| or a |size| of 0.
 */
ZV_EXPORT int vrel_wire_to_destination_path(const vrel_session_path_context_t *ctx,
                                            const char *wire, char *buf, size_t size);

ZV_END_DECLS

#endif /* VREL_WP_H */
