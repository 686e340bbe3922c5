/*
 * zv_db_hash.h - the key-value client's hash family. The conventions of
 * every family (arguments, registration, pipeline mode, multi-item forms,
 * returned values, failure messages) are at the top of zv_db_keys.h.
 */
#ifndef ZV_DB_HASH_H
#define ZV_DB_HASH_H

#include <stdarg.h>
#include <stdint.h>

#include "zv_db.h"

ZV_BEGIN_DECLS

/* "HGET": the value of |field| in |*value| (NULL when absent); x: its byte length in |*size|. */
ZV_EXPORT int zv_db_hash_get(zv_db_ctx_t *ctx, const char *key, const char *field, char **value);
ZV_EXPORT int zv_db_hash_xget(zv_db_ctx_t *ctx, const char *key, const char *field, char **value,
                              uint64_t *size);

/* "HMGET": the values of |count| fields, in order (NULL for absent ones). */
ZV_EXPORT int zv_db_hash_mget(zv_db_ctx_t *ctx, const char *key, char ***values, size_t *nvalues,
                              size_t count, ...);
ZV_EXPORT int zv_db_hash_vmget(zv_db_ctx_t *ctx, const char *key, char ***values, size_t *nvalues,
                               size_t count, va_list ap);
ZV_EXPORT int zv_db_hash_amget(zv_db_ctx_t *ctx, const char *key, const char *const *fields,
                               size_t count, char ***values, size_t *nvalues);

/*
 * "HGETALL": |*count| fields and their values (x: with byte lengths in
 * |*sizes|); NULL arrays and 0 for a missing hash.
 */
ZV_EXPORT int zv_db_hash_get_all(zv_db_ctx_t *ctx, const char *key, char ***fields, char ***values,
                                 size_t *count);
ZV_EXPORT int zv_db_hash_xget_all(zv_db_ctx_t *ctx, const char *key, char ***fields, char ***values,
                                  uint64_t **sizes, size_t *count);

/* "HKEYS" and "HVALS": the fields, or the values, of the hash. */
ZV_EXPORT int zv_db_hash_get_all_fields(zv_db_ctx_t *ctx, const char *key, char ***fields,
                                        size_t *count);
ZV_EXPORT int zv_db_hash_get_all_values(zv_db_ctx_t *ctx, const char *key, char ***values,
                                        size_t *count);

/*
 * "HSET" |field| to |value| (the plain form sends the text's length, the x
 * form |length| bytes of |value|). Registers.
 */
ZV_EXPORT int zv_db_hash_set(zv_db_ctx_t *ctx, const char *key, const char *field,
                             const char *value);
ZV_EXPORT int zv_db_hash_xset(zv_db_ctx_t *ctx, const char *key, const char *field,
                              const void *value, size_t length);

/* "HMSET" of |count| field/value pairs (trailing field1, value1, ... or two arrays). Registers. */
ZV_EXPORT int zv_db_hash_mset(zv_db_ctx_t *ctx, const char *key, size_t count, ...);
ZV_EXPORT int zv_db_hash_vmset(zv_db_ctx_t *ctx, const char *key, size_t count, va_list ap);
ZV_EXPORT int zv_db_hash_amset(zv_db_ctx_t *ctx, const char *key, const char *const *fields,
                               const char *const *values, size_t count);

/* "HDEL" of one field. */
ZV_EXPORT int zv_db_hash_delete(zv_db_ctx_t *ctx, const char *key, const char *field);

/* "HDEL" of |count| fields. Registers the key. */
ZV_EXPORT int zv_db_hash_mdelete(zv_db_ctx_t *ctx, const char *key, size_t count, ...);
ZV_EXPORT int zv_db_hash_vmdelete(zv_db_ctx_t *ctx, const char *key, size_t count, va_list ap);
ZV_EXPORT int zv_db_hash_amdelete(zv_db_ctx_t *ctx, const char *key, const char *const *fields,
                                  size_t count);

/* "HEXISTS": |*exists| 1 when the field exists, else 0. */
ZV_EXPORT int zv_db_hash_exists(zv_db_ctx_t *ctx, const char *key, const char *field, int *exists);

/* "HLEN": the number of fields in |*size|. */
ZV_EXPORT int zv_db_hash_size(zv_db_ctx_t *ctx, const char *key, uint64_t *size);

/* "HINCRBY" |delta|: the new value in |*number| (may be NULL). Registers. */
ZV_EXPORT int zv_db_hash_incr(zv_db_ctx_t *ctx, const char *key, const char *field, int64_t delta,
                              int64_t *number);

/*
 * One "HSCAN" step (cursor rules as zv_db_scan_db): |*count| field/value
 * pairs. |pattern| NULL means "*", |hint| 0 means 10.
 */
ZV_EXPORT int zv_db_hash_scan(zv_db_ctx_t *ctx, uint64_t *cursor, const char *key,
                              const char *pattern, size_t hint, char ***fields, char ***values,
                              size_t *count);

ZV_END_DECLS

#endif /* ZV_DB_HASH_H */
