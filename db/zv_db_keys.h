/*
 * zv_db_keys.h - the key-value client's key and string families.
 *
 * Conventions of every command family (zv_db_keys.h, zv_db_hash.h,
 * zv_db_list.h, zv_db_set.h, zv_db_zset.h, zv_db_pubsub.h):
 * - The context comes first; a NULL context, key or required output gives
 *   EINVAL before anything is sent. Other results are those of the command
 *   path (zv_db.h): EINVAL for an error reply or a dropped link, EUNIMPL
 *   for a bad context type; a reply of an unexpected shape gives EINVAL or
 *   EUNIMPL and leaves every output untouched.
 * - "Registers" means that after success the key written (or the
 *   destination) is added to the current table's registry set (zv_db.h);
 *   the registration's own result is ignored.
 * - In pipeline mode (zv_db_script.h) every operation returns 0 once its
 *   command (and its registration) is queued and sets no output.
 * - Multi-item forms: the m form takes the items as trailing arguments after
 *   their count, the vm form from a va_list, the am form from arrays; a
 *   count of 0 gives EINVAL. Only the am form sends, as one command.
 * - Returned texts are heap copies the caller frees (zv_db_reply.h); a
 *   value the server does not have comes back as NULL.
 * - Failures are logged at the context level with the operation's message;
 *   messages name keys, fields and counts but never stored values.
 */
#ifndef ZV_DB_KEYS_H
#define ZV_DB_KEYS_H

#include <stdarg.h>
#include <stdint.h>

#include "zv_db.h"

ZV_BEGIN_DECLS

/* Values of zv_db_get_type. */
enum {
    ZV_DB_KEYTYPE_OTHER = 0, /* missing key or another type */
    ZV_DB_KEYTYPE_STRING = 1,
    ZV_DB_KEYTYPE_HASH = 2,
    ZV_DB_KEYTYPE_LIST = 3,
    ZV_DB_KEYTYPE_SET = 4,
    ZV_DB_KEYTYPE_ZSET = 5
};

/* ---- Keys ---- */

/* "EXISTS": |*exists| 1 when |key| exists, else 0. */
ZV_EXPORT int zv_db_exists(zv_db_ctx_t *ctx, const char *key, int *exists);

/* "DEL" of |key| (a missing key is success). */
ZV_EXPORT int zv_db_delete(zv_db_ctx_t *ctx, const char *key);

/* "DEL" of |count| keys: trailing const char * arguments, a va_list, or the array |keys|. */
ZV_EXPORT int zv_db_mdelete(zv_db_ctx_t *ctx, size_t count, ...);
ZV_EXPORT int zv_db_vmdelete(zv_db_ctx_t *ctx, size_t count, va_list ap);
ZV_EXPORT int zv_db_amdelete(zv_db_ctx_t *ctx, const char *const *keys, size_t count);

/*
 * Renames |src| to |dst| ("RENAME"); equal names give 0 without a command.
 * Registers |dst|. On plexstore the value moves with zv_db_dump and
 * zv_db_restore (time-to-live kept) and |src| is deleted (a failed delete is
 * only logged); EINVAL there in pipeline mode. EINVAL for a missing |src|.
 */
ZV_EXPORT int zv_db_rename(zv_db_ctx_t *ctx, const char *src, const char *dst);

/*
 * Renames |src| to |dst| only when |dst| does not exist ("RENAMENX");
 * |*renamed| (may be NULL) 1 when it happened, else 0. Equal names give 0
 * without a command. Registers |dst| in both outcomes. Plexstore: EXISTS on
 * |dst|, then as zv_db_rename when it is absent.
 */
ZV_EXPORT int zv_db_renamenx(zv_db_ctx_t *ctx, const char *src, const char *dst, int *renamed);

/* "EXPIRE" |key| after |seconds|. */
ZV_EXPORT int zv_db_expire(zv_db_ctx_t *ctx, const char *key, uint64_t seconds);

/*
 * "TTL": a missing key gives |*seconds| 0 and |*exists| 0; a key without
 * expiry 0 and 1; otherwise the remaining seconds and 1.
 */
ZV_EXPORT int zv_db_get_expiration(zv_db_ctx_t *ctx, const char *key, uint64_t *seconds,
                                   int *exists);

/*
 * "KEYS |pattern|": the matching keys in |*keys| (|*count| entries; NULL and
 * 0 when none). Walks the whole key space on the server; prefer the scans.
 */
ZV_EXPORT int zv_db_get_keys(zv_db_ctx_t *ctx, const char *pattern, char ***keys, size_t *count);

/*
 * One "SCAN" step: pass |*cursor| 0 first, then what the previous step
 * returned, and stop when it comes back 0. |pattern| NULL means "*", |count|
 * 0 means 10 (a hint: a step may return fewer keys, none, or one already
 * seen). ENOTSUP on plexstore.
 */
ZV_EXPORT int zv_db_scan_db(zv_db_ctx_t *ctx, uint64_t *cursor, const char *pattern, size_t count,
                            char ***keys, size_t *nkeys);

/* One scan step over the current table's registry set (zv_db_set_scan). */
ZV_EXPORT int zv_db_scan_table(zv_db_ctx_t *ctx, uint64_t *cursor, const char *pattern,
                               size_t count, char ***keys, size_t *nkeys);

/* "MOVE" |key| to the numbered database |db|. */
ZV_EXPORT int zv_db_move(zv_db_ctx_t *ctx, const char *key, int db);

/*
 * "MIGRATE" |key| to database |db| of the server at |host|:|port| within
 * |timeout| milliseconds. ENOTSUP on plexstore.
 */
ZV_EXPORT int zv_db_migrate(zv_db_ctx_t *ctx, const char *host, int port, const char *key, int db,
                            uint64_t timeout);

/* "SORT |src| [DESC] [ALPHA] STORE |dst|". Registers |dst|. */
ZV_EXPORT int zv_db_sort(zv_db_ctx_t *ctx, const char *src, const char *dst, int descending,
                         int alpha);

/* "SORT |src| BY |weight| [DESC] [ALPHA] STORE |dst|". Registers |dst|. */
ZV_EXPORT int zv_db_sort_by_weight(zv_db_ctx_t *ctx, const char *src, const char *dst,
                                   const char *weight, int descending, int alpha);

/* "TYPE": |*type| one of ZV_DB_KEYTYPE_*. */
ZV_EXPORT int zv_db_get_type(zv_db_ctx_t *ctx, const char *key, int *type);

/* ---- Strings ---- */

/* "GET": the value of |key| in |*value|, NULL when the key does not exist. */
ZV_EXPORT int zv_db_get(zv_db_ctx_t *ctx, const char *key, char **value);

/*
 * Waits up to |seconds| (0: without limit) for the string key |key| to hold
 * a value and returns it in |*value|. Reads at once, then every 100 ms;
 * the context lock is held only for each read. EINVAL when the time-out
 * expires (logged "could not read value at key='%s' with timeout=%llu,
 * errno=%d" with 0) or the key holds another type.
 */
ZV_EXPORT int zv_db_get_timeout(zv_db_ctx_t *ctx, const char *key, uint64_t seconds, char **value);

/* "MGET": the values of |count| keys, in order (NULL for missing ones). */
ZV_EXPORT int zv_db_mget(zv_db_ctx_t *ctx, char ***values, size_t *nvalues, size_t count, ...);
ZV_EXPORT int zv_db_vmget(zv_db_ctx_t *ctx, char ***values, size_t *nvalues, size_t count,
                          va_list ap);
ZV_EXPORT int zv_db_amget(zv_db_ctx_t *ctx, const char *const *keys, size_t count, char ***values,
                          size_t *nvalues);

/* "GETSET": stores |value| and returns the old one (NULL when none) in |*old|. Registers. */
ZV_EXPORT int zv_db_getset(zv_db_ctx_t *ctx, const char *key, const char *value, char **old);

/* "SET" |key| to |value|. Registers. */
ZV_EXPORT int zv_db_set(zv_db_ctx_t *ctx, const char *key, const char *value);

/*
 * "MSET" of |count| key/value pairs (trailing arguments key1, value1, ...;
 * or the arrays |keys| and |values|). Registers every key.
 */
ZV_EXPORT int zv_db_mset(zv_db_ctx_t *ctx, size_t count, ...);
ZV_EXPORT int zv_db_vmset(zv_db_ctx_t *ctx, size_t count, va_list ap);
ZV_EXPORT int zv_db_amset(zv_db_ctx_t *ctx, const char *const *keys, const char *const *values,
                          size_t count);

/* "SET |key| |value| EX |seconds|"; |seconds| 0 gives 0 and writes nothing. Registers. */
ZV_EXPORT int zv_db_setex(zv_db_ctx_t *ctx, const char *key, const char *value, uint64_t seconds);

/*
 * "INCR": the new value in |*number| and, when |text| is not NULL, as a
 * fresh decimal text in |*text| (21 bytes; the caller frees it). Either
 * output may be NULL. Registers.
 */
ZV_EXPORT int zv_db_incr(zv_db_ctx_t *ctx, const char *key, char **text, int64_t *number);

/* "INCRBY" |delta|: the new value in |*number| (may be NULL). Registers. */
ZV_EXPORT int zv_db_incrby(zv_db_ctx_t *ctx, const char *key, int64_t delta, int64_t *number);

ZV_END_DECLS

#endif /* ZV_DB_KEYS_H */
