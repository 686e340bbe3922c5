/*
 * ovra_db_fp_lock.h - file locks of the file database: a named lock
 * "ffl:<t>:<id>" per entry, shared by every process using the key-value
 * server, with which callers serialise work on one entry.
 *
 * A lock lives OVRA_DB_FP_LOCK_TTL seconds unless renewed. While it is
 * held, a renewal thread of the holder ("ovra-fp-lock", one per held lock,
 * on a link of its own) extends it every OVRA_DB_FP_LOCK_RENEW_MS, so a
 * holder that works longer than the time-to-live keeps it; a holder that
 * dies without releasing it loses it within the time-to-live.
 *
 * Threads: the renewals are kept in a process-wide table keyed by token,
 * under its own lock; no other lock is held while it is taken, and the
 * renewal threads never take it. Acquire and release may be called from
 * any thread; one token is released once.
 */
#ifndef OVRA_DB_FP_LOCK_H
#define OVRA_DB_FP_LOCK_H

#include "ovra_db_fp.h"

ZV_BEGIN_DECLS

/* Time-to-live of a file lock that is not renewed, seconds. */
#define OVRA_DB_FP_LOCK_TTL 1
/* How long an acquire waits for a held lock, milliseconds (tries every 100 ms). */
#define OVRA_DB_FP_LOCK_WAIT_MS 5000
/* Interval of the holder's renewals, milliseconds. */
#define OVRA_DB_FP_LOCK_RENEW_MS 200

/*
 * Takes the lock of entry |id| with a fresh token (a 36-character UUID
 * text in |*token|, freed by ovra_db_fp_release_file_lock) and starts its
 * renewal. Returns 0 when taken; 1 when it stayed held by another token
 * for OVRA_DB_FP_LOCK_WAIT_MS (|*token| NULL); EINVAL for NULL arguments;
 * the client's error; the renewal link's error (the lock is then given
 * back). On failure |*token| is NULL.
 */
ZV_EXPORT int ovra_db_fp_acquire_file_lock(zv_db_ctx_t *ctx, const char *t, const char *id,
                                           char **token);

/*
 * Stops the renewal of |*token| and releases the lock of entry |id| when
 * it still holds that token. Frees the token and clears |*token| in every
 * case. Returns 0 when released; 1 when the lock was not held by the token
 * (expired, lost or taken over); EINVAL for NULL arguments (a renewal of
 * |*token| is still stopped, so the lock expires); the client's error.
 */
ZV_EXPORT int ovra_db_fp_release_file_lock(zv_db_ctx_t *ctx, const char *t, const char *id,
                                           char **token);

ZV_END_DECLS

#endif /* OVRA_DB_FP_LOCK_H */
