/*
 * zv_db_zset.h - the key-value client's sorted-set family. The conventions
 * of every family are at the top of zv_db_keys.h; index ranges follow the
 * rule of zv_db_list.h (a from-last flag counts a non-zero index from the
 * end).
 *
 * Score bounds take an option each: ZV_DB_SCORE_INCLUSIVE sends the value
 * ("%f"), ZV_DB_SCORE_EXCLUSIVE sends "(" and the value, ZV_DB_SCORE_UNBOUNDED
 * sends "-inf" for a lower and "+inf" for an upper bound.
 */
#ifndef ZV_DB_ZSET_H
#define ZV_DB_ZSET_H

#include <stdarg.h>
#include <stdint.h>

#include "zv_db.h"

ZV_BEGIN_DECLS

/* Score-bound options. */
#define ZV_DB_SCORE_INCLUSIVE 0
#define ZV_DB_SCORE_EXCLUSIVE 1
#define ZV_DB_SCORE_UNBOUNDED 2

/* Aggregates of the union and intersection stores. */
#define ZV_DB_AGGREGATE_SUM 0
#define ZV_DB_AGGREGATE_MIN 1
#define ZV_DB_AGGREGATE_MAX 2

/*
 * "ZRANGE" / "ZREVRANGE": the members of the index range; with |scores|
 * not NULL also their scores ("WITHSCORES"), in a parallel array.
 */
ZV_EXPORT int zv_db_zset_get_by_index(zv_db_ctx_t *ctx, const char *key, size_t start,
                                      int start_last, size_t stop, int stop_last, char ***members,
                                      double **scores, size_t *count);
ZV_EXPORT int zv_db_zset_get_by_reverse_index(zv_db_ctx_t *ctx, const char *key, size_t start,
                                              int start_last, size_t stop, int stop_last,
                                              char ***members, double **scores, size_t *count);

/*
 * "ZRANGEBYSCORE" / "ZREVRANGEBYSCORE" between |min| and |max| (options
 * above; the reverse form sends the upper bound first); "LIMIT |offset|
 * |limit|" when either is not 0. Scores as in zv_db_zset_get_by_index.
 */
ZV_EXPORT int zv_db_zset_get_by_score(zv_db_ctx_t *ctx, const char *key, int min_option,
                                      int max_option, size_t offset, size_t limit, double min,
                                      double max, char ***members, double **scores, size_t *count);
ZV_EXPORT int zv_db_zset_get_by_reverse_score(zv_db_ctx_t *ctx, const char *key, int min_option,
                                              int max_option, size_t offset, size_t limit,
                                              double min, double max, char ***members,
                                              double **scores, size_t *count);

/* "ZRANK" / "ZREVRANK": |*found| 0 when |member| is absent, else 1 with its rank. */
ZV_EXPORT int zv_db_zset_index(zv_db_ctx_t *ctx, const char *key, const char *member,
                               uint64_t *rank, int *found);
ZV_EXPORT int zv_db_zset_reverse_index(zv_db_ctx_t *ctx, const char *key, const char *member,
                                       uint64_t *rank, int *found);

/* "ZSCORE": |*found| 0 when |member| is absent, else 1 with its score. */
ZV_EXPORT int zv_db_zset_score(zv_db_ctx_t *ctx, const char *key, const char *member, double *score,
                               int *found);

/* "ZADD" |member| with |score| (sent "%0.4f"). Registers. */
ZV_EXPORT int zv_db_zset_add(zv_db_ctx_t *ctx, const char *key, const char *member, double score);

/* "ZADD" with the score given as text. Registers. */
ZV_EXPORT int zv_db_zset_add_with_str(zv_db_ctx_t *ctx, const char *key, const char *score,
                                      const char *member);

/*
 * "ZADD" of |count| score/member pairs in one command (trailing arguments:
 * a double score, then a const char * member, per pair; or two arrays).
 * Scores are sent "%f". Registers.
 */
ZV_EXPORT int zv_db_zset_madd(zv_db_ctx_t *ctx, const char *key, size_t count, ...);
ZV_EXPORT int zv_db_zset_vmadd(zv_db_ctx_t *ctx, const char *key, size_t count, va_list ap);
ZV_EXPORT int zv_db_zset_amadd(zv_db_ctx_t *ctx, const char *key, const double *scores,
                               const char *const *members, size_t count);

/* "ZREM" of one member. */
ZV_EXPORT int zv_db_zset_remove(zv_db_ctx_t *ctx, const char *key, const char *member);

/* "ZREMRANGEBYRANK" of an index range. */
ZV_EXPORT int zv_db_zset_remove_by_index(zv_db_ctx_t *ctx, const char *key, size_t start,
                                         int start_last, size_t stop, int stop_last);

/* "ZREMRANGEBYSCORE" between two bounds. */
ZV_EXPORT int zv_db_zset_remove_by_score(zv_db_ctx_t *ctx, const char *key, int min_option,
                                         int max_option, double min, double max);

/* "ZCARD": the number of members in |*size|. */
ZV_EXPORT int zv_db_zset_size(zv_db_ctx_t *ctx, const char *key, uint64_t *size);

/* "ZCOUNT": the number of members between two bounds in |*count|. */
ZV_EXPORT int zv_db_zset_count(zv_db_ctx_t *ctx, const char *key, int min_option, int max_option,
                               uint64_t *count, double min, double max);

/* "ZINCRBY" |delta| (sent "%0.4f"): the new score in |*new_score| (may be NULL). Registers. */
ZV_EXPORT int zv_db_zset_incr(zv_db_ctx_t *ctx, const char *key, const char *member,
                              double *new_score, double delta);

/*
 * "ZUNIONSTORE" / "ZINTERSTORE" of |count| sorted sets into |dst| with
 * "AGGREGATE" SUM, MIN or MAX (|aggregate| 0, 1, 2; another value gives
 * EINVAL); the size of the stored set in |*size| (may be NULL). Registers
 * |dst|.
 */
ZV_EXPORT int zv_db_zset_unionstore(zv_db_ctx_t *ctx, const char *dst, int aggregate,
                                    uint64_t *size, size_t count, ...);
ZV_EXPORT int zv_db_zset_vunionstore(zv_db_ctx_t *ctx, const char *dst, int aggregate,
                                     uint64_t *size, size_t count, va_list ap);
ZV_EXPORT int zv_db_zset_aunionstore(zv_db_ctx_t *ctx, const char *dst, const char *const *keys,
                                     size_t count, int aggregate, uint64_t *size);
ZV_EXPORT int zv_db_zset_interstore(zv_db_ctx_t *ctx, const char *dst, int aggregate,
                                    uint64_t *size, size_t count, ...);
ZV_EXPORT int zv_db_zset_vinterstore(zv_db_ctx_t *ctx, const char *dst, int aggregate,
                                     uint64_t *size, size_t count, va_list ap);
ZV_EXPORT int zv_db_zset_ainterstore(zv_db_ctx_t *ctx, const char *dst, const char *const *keys,
                                     size_t count, int aggregate, uint64_t *size);

/*
 * One "ZSCAN" step (cursor rules as zv_db_scan_db): member/score pairs.
 * |pattern| NULL means "*", |hint| 0 means 10.
 */
ZV_EXPORT int zv_db_zset_scan(zv_db_ctx_t *ctx, uint64_t *cursor, const char *key,
                              const char *pattern, size_t hint, char ***members, double **scores,
                              size_t *count);

ZV_END_DECLS

#endif /* ZV_DB_ZSET_H */
