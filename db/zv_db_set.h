/*
 * zv_db_set.h - the key-value client's set family. The conventions of every
 * family are at the top of zv_db_keys.h.
 */
#ifndef ZV_DB_SET_H
#define ZV_DB_SET_H

#include <stdarg.h>
#include <stdint.h>

#include "zv_db.h"

ZV_BEGIN_DECLS

/* "SMEMBERS": the members (x: with byte lengths in |*sizes|). */
ZV_EXPORT int zv_db_set_get(zv_db_ctx_t *ctx, const char *key, char ***members, size_t *count);
ZV_EXPORT int zv_db_set_xget(zv_db_ctx_t *ctx, const char *key, char ***members, uint64_t **sizes,
                             size_t *count);

/* "SADD" of one member (x: |length| bytes). Registers. */
ZV_EXPORT int zv_db_set_add(zv_db_ctx_t *ctx, const char *key, const char *member);
ZV_EXPORT int zv_db_set_xadd(zv_db_ctx_t *ctx, const char *key, const void *member, size_t length);

/* "SADD" of |count| members in one command. Does not register the key. */
ZV_EXPORT int zv_db_set_madd(zv_db_ctx_t *ctx, const char *key, size_t count, ...);
ZV_EXPORT int zv_db_set_vmadd(zv_db_ctx_t *ctx, const char *key, size_t count, va_list ap);
ZV_EXPORT int zv_db_set_amadd(zv_db_ctx_t *ctx, const char *key, const char *const *members,
                              size_t count);

/* "SREM" of one member (x: |length| bytes). */
ZV_EXPORT int zv_db_set_remove(zv_db_ctx_t *ctx, const char *key, const char *member);
ZV_EXPORT int zv_db_set_xremove(zv_db_ctx_t *ctx, const char *key, const void *member,
                                size_t length);

/* "SREM" of |count| members in one command. */
ZV_EXPORT int zv_db_set_mremove(zv_db_ctx_t *ctx, const char *key, size_t count, ...);
ZV_EXPORT int zv_db_set_vmremove(zv_db_ctx_t *ctx, const char *key, size_t count, va_list ap);
ZV_EXPORT int zv_db_set_amremove(zv_db_ctx_t *ctx, const char *key, const char *const *members,
                                 size_t count);

/* "SISMEMBER": |*exists| 1 when |member| is in the set, else 0. */
ZV_EXPORT int zv_db_set_exists(zv_db_ctx_t *ctx, const char *key, const char *member, int *exists);

/* "SCARD": the number of members in |*size|; EINVAL for a reply that is no integer. */
ZV_EXPORT int zv_db_set_size(zv_db_ctx_t *ctx, const char *key, uint64_t *size);

/*
 * "SUNIONSTORE" / "SINTERSTORE" of |count| source sets into |dst|; the size
 * of the stored set in |*size| (may be NULL). Registers |dst|.
 */
ZV_EXPORT int zv_db_set_unionstore(zv_db_ctx_t *ctx, const char *dst, uint64_t *size, size_t count,
                                   ...);
ZV_EXPORT int zv_db_set_vunionstore(zv_db_ctx_t *ctx, const char *dst, uint64_t *size, size_t count,
                                    va_list ap);
ZV_EXPORT int zv_db_set_aunionstore(zv_db_ctx_t *ctx, const char *dst, const char *const *keys,
                                    size_t count, uint64_t *size);
ZV_EXPORT int zv_db_set_interstore(zv_db_ctx_t *ctx, const char *dst, uint64_t *size, size_t count,
                                   ...);
ZV_EXPORT int zv_db_set_vinterstore(zv_db_ctx_t *ctx, const char *dst, uint64_t *size, size_t count,
                                    va_list ap);
ZV_EXPORT int zv_db_set_ainterstore(zv_db_ctx_t *ctx, const char *dst, const char *const *keys,
                                    size_t count, uint64_t *size);

/*
 * One "SSCAN" step (cursor rules as zv_db_scan_db): the members found in
 * |*members|. |pattern| NULL means "*", |hint| 0 means 10.
 */
ZV_EXPORT int zv_db_set_scan(zv_db_ctx_t *ctx, uint64_t *cursor, const char *key,
                             const char *pattern, size_t hint, char ***members, size_t *count);

ZV_END_DECLS

#endif /* ZV_DB_SET_H */
