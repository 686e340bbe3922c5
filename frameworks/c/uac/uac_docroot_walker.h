/*
 * uac_docroot_walker.h - lists what a user sees below a user-visible path,
 * entry by entry, across all docroots of the user's list
 * (parse_config_options_docroot.h).
 *
 * For each docroot that covers the path, the walker maps the path to the
 * docroot's storage, walks that storage with a table of walk functions
 * (by default the local directory walk of zv_dir.h) and reports each entry
 * with its real path, its user-visible path, its kind and the docroot's
 * permission flags. Rules callers rely on:
 *  - docroots that forbid reading contribute nothing;
 *  - an entry whose real path the docroot's restrictions deny is never
 *    reported, whether or not the caller asks for the real path;
 *  - what a docroot lists hides the same user-visible paths in the
 *    docroots after it (a longer show_as root shadows the part of a
 *    shorter one it covers): the hidden root and everything below it, on
 *    whole path components ("/data" hides "/data" and "/data/x", never
 *    "/database");
 *  - the local walk never leaves the docroot: a symbolic link whose target
 *    lies outside the docroot's absolute root (outside the walked path
 *    when mapping is off) is not reported and not entered, and neither is
 *    a start path that resolves outside it; a directory link that leads
 *    back to a directory the walk is inside (a link cycle) is not entered
 *    again and not reported.
 *
 * The wildcard form takes a path whose last components may hold '*' and
 * '?' (such as "*.txt" below "/logs"), walks the directory before the
 * first wildcard and reports only entries whose user-visible path matches
 * the whole pattern ('*' also matches '/'); without recursion it reports
 * directories without entering them.
 *
 * Entry kinds: ZV_DIR_WALK_FILE (1) a file; ZV_DIR_WALK_DIR (2) a directory,
 * which the walk then enters when it recurses; ZV_DIR_WALK_END (3) the walk
 * leaves that directory again (the entry carries the directory's paths, so
 * each reported and entered directory is closed by exactly one such entry);
 * ZV_DIR_WALK_OTHER (6) anything else (device, FIFO, socket).
 *
 * A walker serves one thread; the docroot list it walks must outlive it
 * and is only read.
 */
#ifndef UAC_DOCROOT_WALKER_H
#define UAC_DOCROOT_WALKER_H

#include <stddef.h>
#include <stdint.h>

#include "parse_config_options_docroot.h"
#include "zv_defs.h"
#include "zv_uac_memory_heap.h"

/* Size of one exclusion pattern (bytes). */
#define ZV_UAC_DOCROOT_EXCLUSION_SIZE 2049

ZV_BEGIN_DECLS

/*
 * A table of walk functions over some storage; every function returns 0 on
 * success.
 * init: starts a walk of |start| in the storage |source| into |*walk|.
 * pop: leaves the directory the walk last entered.
 * iterate: the next real path of the walk into |buf| (|size| bytes) and its
 *   kind (ZV_DIR_WALK_*) into |*kind|; non-zero at the end of the walk (a
 *   table must not report an end for a failure it can step over).
 * release: ends the walk and clears |*walk|.
 */
typedef struct zv_uac_docroot_walk_vtbl {
    int (*init)(void *source, void **walk, const char *start);
    int (*pop)(void *walk);
    int (*iterate)(void *walk, char *buf, size_t size, int32_t *kind);
    int (*release)(void **walk);
} zv_uac_docroot_walk_vtbl_t;

/* One shadowed show_as root. */
typedef struct zv_uac_docroot_walker_exclusion {
    char pattern[ZV_UAC_DOCROOT_EXCLUSION_SIZE];  /* rooted canonical show_as root */
    struct zv_uac_docroot_walker_exclusion *next; /* the root finished before it, or NULL */
} zv_uac_docroot_walker_exclusion_t;

/* A docroot walker; it lives in its own arena. Read it only through the functions below. */
typedef struct zv_uac_docroot_walker {
    char *requested;         /* walked user path (cut before the first wildcard) */
    char *pattern;           /* full requested path when it holds '*' or '?', else NULL */
    size_t requested_length; /* length of the full requested path (bytes) */
    size_t skip_length;      /* bytes of a walk result that belong to the storage root */
    int32_t recurse;         /* 1: enter directories; 0: report them only */
    zv_uac_docroot_option_set_t *current; /* docroot being walked or to try next; NULL at the end */
    memory_heap_t *arena;                 /* holds this record, its texts and the exclusions */
    zv_uac_docroot_walker_exclusion_t
        *exclusions;                         /* show_as roots of the docroots already finished */
    const char *entry_base;                  /* part of the show_as root below the requested path */
    size_t entry_base_length;                /* its length (bytes) */
    void *walk;                              /* open walk of the table, or NULL */
    void *source;                            /* storage handed to the table's init */
    const zv_uac_docroot_walk_vtbl_t *table; /* walk functions */
    int32_t conversion_off;                  /* 1: the requested path is walked as a real path */
    char *user_root;                         /* the requested path made rooted and canonical */
    int32_t unmapped;                        /* 1: the open walk runs without path mapping */
    int32_t depth;                           /* directories entered below the walk's start */
    char *current_dir; /* walk result (after the skip) of the innermost entered directory */
    const zv_uac_docroot_walk_vtbl_t *walk_table; /* functions of the open walk */
} zv_uac_docroot_walker_t;

/* What zv_uac_docroot_walker_get reports about one entry. */
typedef struct zv_uac_docroot_walk_entry {
    char *real_path; /* caller's buffer of ZV_PATH_MAX bytes for the real path, or NULL */
    char *user_path; /* caller's buffer of ZV_PATH_MAX bytes for the user-visible path, or NULL */
    int32_t kind;    /* ZV_DIR_WALK_FILE, _DIR, _END or _OTHER */
    int32_t read_allowed;      /* the docroot's read_allowed flag (0/1) */
    int32_t write_allowed;     /* the docroot's write_allowed flag (0/1) */
    int32_t dir_allowed;       /* the docroot's dir_allowed flag (0/1) */
    int32_t reporting_allowed; /* the docroot's reporting_allowed flag (0/1) */
} zv_uac_docroot_walk_entry_t;

/*
 * The local directory walk: the functions forward to zv_dir_walk_init,
 * zv_dir_walk_pop, zv_dir_walk_iterate and zv_dir_walk_release (the source
 * is not used) and keep the walk inside its start path: links that resolve
 * outside it and link cycles are stepped over; entries that fail (vanished,
 * unreadable) are stepped over as well. The walker itself bounds the walk
 * by the docroot's absolute root instead of the start path.
 */
#ifdef __cplusplus
ZV_END_DECLS
namespace zv_uac_detail {
extern const zv_uac_docroot_walk_vtbl_t _native_walker_vtbl;
int _native_dir_walk_init(void *source, void **walk, const char *start);
int _native_dir_walk_pop(void *walk);
int _native_dir_walk_iterate(void *walk, char *buf, size_t size, int32_t *kind);
int _native_dir_walk_release(void **walk);
} // namespace zv_uac_detail
ZV_BEGIN_DECLS
#endif

/*
 * Opens a walker of the user path |path| over the docroot list |list| (may
 * be NULL: the walker reports nothing), recursing, with the local walk.
 * Returns the walker (end it with zv_uac_docroot_walker_close), or NULL for
 * a NULL |path| or when workspace memory runs out ("File system walk
 * aborted due to lack of workspace memory" logged at ERR).
 */
ZV_EXPORT zv_uac_docroot_walker_t *zv_uac_docroot_walker_open(const char *path,
                                                              zv_uac_docroot_option_set_t *list);

/*
 * As zv_uac_docroot_walker_open for a |path| that may hold '*' and '?':
 * the directory before the first wildcard is walked and only entries whose
 * user-visible path matches |path| are reported; |recurse| 0 reports
 * directories without entering them.
 */
ZV_EXPORT zv_uac_docroot_walker_t *
zv_uac_docroot_walker_open_wildcardable(const char *path, zv_uac_docroot_option_set_t *list,
                                        int recurse);

/*
 * Replaces the walk functions with |table| over the storage |source| for
 * the walks still to open (an open walk keeps its table until it ends).
 * NULL |table| restores the local walk. Returns 0; EINVAL for a NULL
 * |walker|.
 */
ZV_EXPORT int zv_uac_docroot_walker_set_source(zv_uac_docroot_walker_t *walker,
                                               const zv_uac_docroot_walk_vtbl_t *table,
                                               void *source);

/*
 * |conversion| 0 turns path mapping off for the walks still to open: the
 * requested path is then walked as a real path (the docroots still decide
 * permissions and restrictions) and real paths are its canonical entries;
 * non-zero turns it on again. Returns 0; EINVAL for a NULL |walker|.
 */
ZV_EXPORT int zv_uac_docroot_walker_set_conversion(zv_uac_docroot_walker_t *walker, int conversion);

/*
 * Fills |entry| with the next entry: its real path and user-visible path
 * into the buffers the entry points at (either may be NULL), its kind and
 * the flags of its docroot. Returns 1 with an entry; 0 at the end; -1 at
 * the end when this call opened a docroot's walk that yielded nothing.
 * Once it has returned 0 or -1 it keeps returning 0. A workspace memory
 * failure logs "File system walk aborted due to lack of workspace memory"
 * and gives 0. NULL |walker| or |entry| gives 0.
 */
ZV_EXPORT int zv_uac_docroot_walker_get(zv_uac_docroot_walker_t *walker,
                                        zv_uac_docroot_walk_entry_t *entry);

/* Ends an open walk and releases the walker with its arena. NULL is ignored. */
ZV_EXPORT void zv_uac_docroot_walker_close(zv_uac_docroot_walker_t *walker);

ZV_END_DECLS

#endif /* UAC_DOCROOT_WALKER_H */
