/*
 * zv_db_reply.h - values handed back by the key-value client and the
 * helpers the node databases use for absent values.
 *
 * Every value an operation hands back is a heap text owned by the caller
 * (terminated; binary values also carry their byte length). A value the
 * server does not have comes back as NULL (a missing key or field, a nil
 * entry inside an array). Release single values with zv_db_free_value,
 * arrays of values with zv_db_free_values, and the parallel arrays of sizes
 * and scores with zv_db_free_sizes and zv_db_free_scores.
 */
#ifndef ZV_DB_REPLY_H
#define ZV_DB_REPLY_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* The text stored for an absent value. */
#define ZV_DB_NULL_TEXT "(NULL)"

/* Frees |*value| and clears it; nothing for a NULL |value|. */
ZV_EXPORT void zv_db_free_value(char **value);

/*
 * Frees every non-NULL entry of the |count| entries of |*values|, then the
 * array, and clears |*values|; nothing for a NULL |values|.
 */
ZV_EXPORT void zv_db_free_values(char ***values, size_t count);

/* Frees |*sizes| and clears it; nothing for a NULL |sizes|. */
ZV_EXPORT void zv_db_free_sizes(uint64_t **sizes);

/* Frees |*scores| and clears it; nothing for a NULL |scores|. */
ZV_EXPORT void zv_db_free_scores(double **scores);

/* Returns |text|, or "(NULL)" for a NULL |text|. */
ZV_EXPORT const char *zv_db_null_proof(const char *text);

/* 1 for a NULL |text| or the text "(NULL)", else 0. */
ZV_EXPORT int zv_db_is_null(const char *text);

/* 1 for a non-NULL |value|, else 0. */
ZV_EXPORT int zv_db_check_value(const char *value);

/* 1 when every one of the |count| entries is non-NULL (0 for a NULL array with |count| > 0). */
ZV_EXPORT int zv_db_check_values(char *const *values, size_t count);

/* 1 when at least one entry is non-NULL; 1 for a NULL array with |count| 0. */
ZV_EXPORT int zv_db_check_values_soft(char *const *values, size_t count);

/* 1 for a non-NULL array, else 0. */
ZV_EXPORT int zv_db_check_sizes(const uint64_t *sizes);
ZV_EXPORT int zv_db_check_scores(const double *scores);

ZV_END_DECLS

#endif /* ZV_DB_REPLY_H */
