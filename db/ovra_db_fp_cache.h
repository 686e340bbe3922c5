/*
 * ovra_db_fp_cache.h - listing caches: a folder's listing, filtered and
 * sorted, kept in the file database for a while so that a client can page
 * through a large folder without it being read again for every page.
 *
 * A request names a tenant, a folder (file node id), a sort word and a
 * filter list. Sort word: the lowest byte is the key character (0 none);
 * any bit of the upper 32 bits makes the order descending. Keys: 'b', 'd',
 * 'f', 'l' the recursive byte, directory, file and link counts (unknown
 * counts as -1), 'm' mtime, 'n' name (the cache is then a list sorted by
 * the names under "ffn:{c}"), 's' size (a folder's recursive byte count),
 * 't' type code; another key scores 0. Equal scores come in the order of
 * the ids as text.
 *
 * Keys (K the cache key):
 *   K = "file:cache:zset:{c}:<t>:<folder>:<sort text>:<filter text>"
 *       the listed file node ids (a list for key 'n', else a sorted set)
 *   K:info     hash: created_time (seconds), end_reached ("true")
 *   K:sort     the sort text ("-", or "+"/"-" and the key)
 *   K:filters  list of the filter texts in canonical order, or "-"
 *   "file:caches:{zset}:<t>:<folder>"  the folder's caches, score = creation time
 *   "file:temp_cache:zset:{c}:<t>:<n>" scratch set of one build, n from
 *       "fp:mstore:incr:<t>"
 * K and its side keys live files_cache_ttl seconds (5 when the option is
 * 0). The cache id given to clients is the Base64 text of K. Filter texts
 * are kept whole in K, so filters that differ only after their first
 * characters never share a cache.
 *
 * Concurrency: no locks; concurrent builds of one cache use their own
 * scratch sets and the later one's result wins.
 */
#ifndef OVRA_DB_FP_CACHE_H
#define OVRA_DB_FP_CACHE_H

#include <stddef.h>
#include <stdint.h>

#include "ovra_db_fp.h"

ZV_BEGIN_DECLS

/* Most filters read back from a cache's filter list. */
#define OVRA_DB_FP_FILTERS_MAX 64
/* Longest canonical filter text (characters). */
#define OVRA_DB_FP_FILTER_TEXT_MAX 4095

/*
 * One filter: a kind character and its value. Kinds and values:
 * '(' size at least u, ')' size at most u, '[' mtime at least i,
 * ']' mtime at most i, 'g' name matches the shell pattern text, 'n' name
 * equals text (2048 characters compared), 'l' a link whose target_nid is
 * text, 'm' a link whose target_node_nid is text, 't' type code n (a link
 * passes only for 3). For links the name is the link's own name. Other
 * kinds are ignored by the test and dropped from the cache identity.
 */
typedef struct ovra_db_fp_filter {
    char kind; /* the kind character */
    union {
        uint64_t u; /* '(' and ')': bytes */
        int64_t i;  /* '[' and ']': seconds */
        int32_t n;  /* 't': type code */
        char *text; /* 'g', 'n', 'l', 'm': heap text owned by the filter */
    } value;
} ovra_db_fp_filter_t;

/*
 * One page of the listing of |folder|: the ids from index |first| to
 * |last| (inclusive) in |*entries| (|*count| entries; free with
 * zv_db_free_values). The cache is built or rebuilt from the storage layer
 * when |refresh| is set, when it does not exist, when it is shorter than
 * the page needs and the folder's end was not reached, and always when
 * files_cache_ttl is 0 (the cache is then gone after the reply). A build
 * reads at most the smallest multiple of files_prefetch_count reaching
 * |last| + 1, never more than files_max_count; entries whose names the
 * user's listing skips (ovra_db_fp_ignore_file), that cannot be stat'ed or
 * recorded, or that do not pass |filters| are left out.
 * Optional outputs: |*size| the cache's size, |*cache_id| its Base64 id
 * (heap text), |*created| its creation time, |*age| and |*left| seconds
 * since its build and of lifetime left.
 * Returns 0; EINVAL for NULL required arguments or a missing option set;
 * ENAMETOOLONG for a canonical filter text beyond 4095 characters; the
 * client's, the path's and the storage layer's errors.
 */
ZV_EXPORT int ovra_db_fp_get_file_cache(zv_db_ctx_t *ctx, pvcl_t *pvcl, const char *user,
                                        const char *t, const char *folder, uint64_t sort,
                                        const ovra_db_fp_filter_t *filters, size_t nfilters,
                                        uint64_t first, uint64_t last, int refresh, char ***entries,
                                        size_t *count, uint64_t *size, char **cache_id,
                                        int64_t *created, int64_t *age, int64_t *left);

/*
 * Updates the cache |cache_key| of |folder| in place for the entry |file|:
 * removes it, and adds it again (at its score, or re-sorted by name) when
 * it passes the cache's filters; the cache keeps its remaining lifetime. 0
 * when the cache is gone. A cache found without a lifetime is logged
 * ("ovra_db_fp: no expiration set for cache='%s'; invalidating cache") and
 * invalidated. EINVAL for a sort text outside the eight keys, more than 64
 * filter items or an unknown filter kind.
 */
ZV_EXPORT int ovra_db_fp_add_file_to_file_cache(zv_db_ctx_t *ctx, const char *t, const char *folder,
                                                const char *cache_key,
                                                const ovra_db_fp_file_t *file);

/*
 * The live caches of |folder| in |*keys| (|*count|; free with
 * zv_db_free_values), after dropping from its registry every cache
 * created files_cache_ttl seconds ago or earlier. EINVAL when no option
 * set is available.
 */
ZV_EXPORT int ovra_db_fp_get_file_caches(zv_db_ctx_t *ctx, const char *t, const char *folder,
                                         char ***keys, size_t *count);

/* Deletes the cache |cache_key| (its failure is returned) and its side keys; unregisters it. */
ZV_EXPORT int ovra_db_fp_invalidate_file_cache(zv_db_ctx_t *ctx, const char *t, const char *folder,
                                               const char *cache_key);

/* Invalidates every cache of |folder| and deletes the folder's registry. */
ZV_EXPORT int ovra_db_fp_invalidate_file_caches(zv_db_ctx_t *ctx, const char *t,
                                                const char *folder);

/* 1 when |file| passes every filter of |filters| (an empty list passes everything), else 0. */
ZV_EXPORT int ovra_db_fp_filter_file(const ovra_db_fp_filter_t *filters, size_t count,
                                     const ovra_db_fp_file_t *file);

/*
 * 1 when listings and counts skip |name|: not a legal file name, ending in
 * the user's resume |suffix| (an empty or NULL suffix hides nothing), or a
 * side file of the storage layer ("*.zev-meta", "*.zev-preview").
 */
ZV_EXPORT int ovra_db_fp_ignore_file(const char *suffix, const char *name);

/* Frees the texts of the 'g', 'l', 'm' and 'n' filters and clears every filter. */
ZV_EXPORT void ovra_db_fp_free_filters(ovra_db_fp_filter_t *filters, size_t count);

ZV_END_DECLS

#endif /* OVRA_DB_FP_CACHE_H */
