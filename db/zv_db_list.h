/*
 * zv_db_list.h - the key-value client's list family. The conventions of
 * every family are at the top of zv_db_keys.h.
 *
 * Ranges are given as an unsigned start and stop index, each with a
 * from-tail flag: a non-zero index with the flag set counts from the end
 * (1 is the last element, sent as "-1"); index 0 is always the first
 * element. Blocking forms wait on the server up to |seconds| (0: without
 * limit) and hold the context lock for the wait.
 */
#ifndef ZV_DB_LIST_H
#define ZV_DB_LIST_H

#include <stdarg.h>
#include <stdint.h>

#include "zv_db.h"

ZV_BEGIN_DECLS

/* "LRANGE": the elements of the range (x: with byte lengths in |*sizes|). */
ZV_EXPORT int zv_db_list_get(zv_db_ctx_t *ctx, const char *key, size_t start, int start_tail,
                             size_t stop, int stop_tail, char ***values, size_t *count);
ZV_EXPORT int zv_db_list_xget(zv_db_ctx_t *ctx, const char *key, size_t start, int start_tail,
                              size_t stop, int stop_tail, char ***values, uint64_t **sizes,
                              size_t *count);

/*
 * "LPUSH" / "RPUSH" of one value (plain: the text; x: |length| bytes); the
 * new list length in |*length_out| (may be NULL). Registers.
 */
ZV_EXPORT int zv_db_list_lpush(zv_db_ctx_t *ctx, const char *key, const char *value,
                               uint64_t *length_out);
ZV_EXPORT int zv_db_list_xlpush(zv_db_ctx_t *ctx, const char *key, const void *value, size_t length,
                                uint64_t *length_out);
ZV_EXPORT int zv_db_list_rpush(zv_db_ctx_t *ctx, const char *key, const char *value,
                               uint64_t *length_out);
ZV_EXPORT int zv_db_list_xrpush(zv_db_ctx_t *ctx, const char *key, const void *value, size_t length,
                                uint64_t *length_out);

/* "LPUSH" / "RPUSH" of |count| values in one command. Registers. */
ZV_EXPORT int zv_db_list_mlpush(zv_db_ctx_t *ctx, const char *key, uint64_t *length_out,
                                size_t count, ...);
ZV_EXPORT int zv_db_list_vmlpush(zv_db_ctx_t *ctx, const char *key, uint64_t *length_out,
                                 size_t count, va_list ap);
ZV_EXPORT int zv_db_list_amlpush(zv_db_ctx_t *ctx, const char *key, const char *const *values,
                                 size_t count, uint64_t *length_out);
ZV_EXPORT int zv_db_list_mrpush(zv_db_ctx_t *ctx, const char *key, uint64_t *length_out,
                                size_t count, ...);
ZV_EXPORT int zv_db_list_vmrpush(zv_db_ctx_t *ctx, const char *key, uint64_t *length_out,
                                 size_t count, va_list ap);
ZV_EXPORT int zv_db_list_amrpush(zv_db_ctx_t *ctx, const char *key, const char *const *values,
                                 size_t count, uint64_t *length_out);

/* "LPOP" / "RPOP": the value in |*value| (NULL for an empty list); x: its length. */
ZV_EXPORT int zv_db_list_lpop(zv_db_ctx_t *ctx, const char *key, char **value);
ZV_EXPORT int zv_db_list_xlpop(zv_db_ctx_t *ctx, const char *key, char **value, uint64_t *size);
ZV_EXPORT int zv_db_list_rpop(zv_db_ctx_t *ctx, const char *key, char **value);
ZV_EXPORT int zv_db_list_xrpop(zv_db_ctx_t *ctx, const char *key, char **value, uint64_t *size);

/*
 * "BLPOP" / "BRPOP": waits up to |seconds| for a value. A time-out gives 0
 * with |*value| NULL (and size 0).
 */
ZV_EXPORT int zv_db_list_blpop(zv_db_ctx_t *ctx, const char *key, uint64_t seconds, char **value);
ZV_EXPORT int zv_db_list_xblpop(zv_db_ctx_t *ctx, const char *key, uint64_t seconds, char **value,
                                uint64_t *size);
ZV_EXPORT int zv_db_list_brpop(zv_db_ctx_t *ctx, const char *key, uint64_t seconds, char **value);
ZV_EXPORT int zv_db_list_xbrpop(zv_db_ctx_t *ctx, const char *key, uint64_t seconds, char **value,
                                uint64_t *size);

/* "RPOPLPUSH": moves the tail of |src| to the head of |dst|; the value or NULL. Registers |dst|. */
ZV_EXPORT int zv_db_list_rpoplpush(zv_db_ctx_t *ctx, const char *src, const char *dst,
                                   char **value);
ZV_EXPORT int zv_db_list_xrpoplpush(zv_db_ctx_t *ctx, const char *src, const char *dst,
                                    char **value, uint64_t *size);

/* "BRPOPLPUSH": the same, waiting up to |seconds| (NULL after a time-out). Registers |dst|. */
ZV_EXPORT int zv_db_list_brpoplpush(zv_db_ctx_t *ctx, const char *src, const char *dst,
                                    uint64_t seconds, char **value);
ZV_EXPORT int zv_db_list_xbrpoplpush(zv_db_ctx_t *ctx, const char *src, const char *dst,
                                     uint64_t seconds, char **value, uint64_t *size);

/*
 * "LREM": removes up to |count| elements equal to |value| (0: all), from the
 * tail when |from_tail| is set.
 */
ZV_EXPORT int zv_db_list_remove(zv_db_ctx_t *ctx, const char *key, size_t count, int from_tail,
                                const char *value);

/* "LTRIM": keeps only the range. */
ZV_EXPORT int zv_db_list_trim(zv_db_ctx_t *ctx, const char *key, size_t start, int start_tail,
                              size_t stop, int stop_tail);

/* "LLEN": the list length in |*size|. */
ZV_EXPORT int zv_db_list_size(zv_db_ctx_t *ctx, const char *key, uint64_t *size);

ZV_END_DECLS

#endif /* ZV_DB_LIST_H */
