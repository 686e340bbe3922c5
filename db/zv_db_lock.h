/*
 * zv_db_lock.h - numeric ids for names, and named locks with a
 * time-to-live shared by every process using the key-value server.
 *
 * Id allocation reads and then writes in separate commands: two clients
 * that miss the same name at once both take a number and the later write
 * wins, leaving one number unused. Callers that need a unique id per name
 * serialise with a named lock. Ids are handed back as heap decimal texts
 * (freed by the caller; freed at once when the output pointer is NULL).
 * Id allocation needs replies, so it is refused (EINVAL) in pipeline mode.
 *
 * A named lock is a plain key holding its holder's token with an expiry in
 * seconds: taken atomically on the server (SET NX EX) and released only by
 * the holder of its token (checked and deleted in one server-side step).
 * A holder that dies leaves the lock to expire; a holder that works longer
 * than the time-to-live loses it silently.
 */
#ifndef ZV_DB_LOCK_H
#define ZV_DB_LOCK_H

#include <stdint.h>

#include "zv_db.h"

ZV_BEGIN_DECLS

/*
 * The id stored at |key|; when it has none, the next value of the counter
 * |counter_key| ("INCR"), stored at |key|. Returns 0 or the first failing
 * step's error (a failure after the increment leaves that number unused).
 */
ZV_EXPORT int zv_db_get_nid(zv_db_ctx_t *ctx, const char *key, const char *counter_key, char **id);

/* The same with the id kept in |field| of the hash |key|. */
ZV_EXPORT int zv_db_get_nid_from_hash(zv_db_ctx_t *ctx, const char *key, const char *field,
                                      const char *counter_key, char **id);

/*
 * The same with the id kept as the score of |member| in the sorted set
 * |key| (a score is converted to an unsigned integer: 7.0 gives "7").
 */
ZV_EXPORT int zv_db_get_nid_from_zset(zv_db_ctx_t *ctx, const char *key, const char *member,
                                      const char *counter_key, char **id);

/* Adds |member| to the sorted set |key| with the next value of |counter_key| as score. */
ZV_EXPORT int zv_db_zset_add_with_master_score(zv_db_ctx_t *ctx, const char *key,
                                               const char *counter_key, const char *member);

/* Adds |member| to the sorted set |key| with the current time in whole seconds as score. */
ZV_EXPORT int zv_db_zset_add_with_time_score(zv_db_ctx_t *ctx, const char *key, const char *member);

/*
 * A fresh lock token (a random UUID text of 36 characters) in |*token|,
 * freed by the caller. EINVAL for NULL; ENOMEM.
 */
ZV_EXPORT int zv_db_mutex_create_token(char **token);

/*
 * Tries once to take the lock |name| for |token| with a time-to-live of
 * |seconds| (at least 1). Registers |name|. Returns 0 when taken, 1 when
 * the lock is held (by any token, this one included); a command failure
 * (EINVAL, also for |seconds| 0) otherwise.
 */
ZV_EXPORT int zv_db_mutex_acquire(zv_db_ctx_t *ctx, const char *name, const char *token,
                                  uint64_t seconds);

/*
 * zv_db_mutex_acquire, retried every 100 ms while the lock is held, at most
 * |wait_ms| / 100 times after the first attempt. Returns 1 when the lock
 * stayed held, otherwise the last attempt's result.
 */
ZV_EXPORT int zv_db_mutex_bacquire(zv_db_ctx_t *ctx, const char *name, const char *token,
                                   uint64_t seconds, uint64_t wait_ms);

/*
 * Releases the lock |name| when it still holds |token|. Returns 0 when it
 * was released, 1 when it was not (held under another token, or gone); a
 * command failure otherwise.
 */
ZV_EXPORT int zv_db_mutex_release(zv_db_ctx_t *ctx, const char *name, const char *token);

ZV_END_DECLS

#endif /* ZV_DB_LOCK_H */
