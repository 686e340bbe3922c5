/*
 * zv_db_script.h - pipelines, server-side scripts, values moved with their
 * time-to-live, and maintenance of a logical table through its registry
 * set.
 *
 * Pipeline mode: between zv_db_pipeline_turnon and zv_db_pipeline_turnoff
 * every command of the context (table-set registrations included) is only
 * appended to the link's output; operations return 0 at once and set no
 * output. The output is written when replies are read: collect exactly as
 * many replies as commands were queued with zv_db_pipeline_get_replies
 * before reading any other reply on the context.
 *
 * Scripts are Lua run by the server (EVAL, EVALSHA), not in this process.
 */
#ifndef ZV_DB_SCRIPT_H
#define ZV_DB_SCRIPT_H

#include <stdarg.h>
#include <stdint.h>

#include "zv_db.h"

ZV_BEGIN_DECLS

/* Node types of zv_db_reply_t. */
#define ZV_DB_REPLY_STRING 1
#define ZV_DB_REPLY_ARRAY 2
#define ZV_DB_REPLY_INTEGER 3
#define ZV_DB_REPLY_NIL 4
#define ZV_DB_REPLY_STATUS 5

/* The reply of a script as a tree owned by the caller (zv_db_free_reply). */
typedef struct zv_db_reply {
    int32_t type;   /* ZV_DB_REPLY_* */
    uint64_t value; /* array: element count; integer: the value; string, status: byte length */
    void *data;     /* array: the zv_db_reply_t children; string, status: heap text; else NULL */
} zv_db_reply_t;

/* ---- Pipelines ---- */

/* Sets or clears pipeline mode. EINVAL for NULL; EUNIMPL for a type above 1. */
ZV_EXPORT int zv_db_pipeline_turnon(zv_db_ctx_t *ctx);
ZV_EXPORT int zv_db_pipeline_turnoff(zv_db_ctx_t *ctx);

/* Sets pipeline mode when |on| is 1 and clears it for any other value. */
ZV_EXPORT int zv_db_pipeline_set(zv_db_ctx_t *ctx, int on);

/*
 * Reads |count| replies of queued commands (blocking, under the context
 * lock): |*successes| counts the replies that are not errors, |*failures|
 * the error replies. Returns 0; EINVAL when a reply cannot be read (logged
 * "could not receive reply, errno=%d"), for more than one reply on a
 * context not in pipeline mode, or for a NULL context with |count| > 1
 * (EUNIMPL with |count| <= 1); EUNIMPL for a type above 1.
 */
ZV_EXPORT int zv_db_pipeline_get_replies(zv_db_ctx_t *ctx, uint64_t count, uint64_t *successes,
                                         uint64_t *failures);

/* ---- Scripts ---- */

/*
 * "EVAL |script| |nkeys| keys... args...": |nkeys| key texts and then
 * |nargs| argument texts follow as trailing const char * arguments (or a
 * va_list). With |reply| not NULL the result becomes a tree in |*reply|
 * (NULL on failure). Returns 0; EINVAL for a NULL context or script, an
 * error raised by the script, a dropped link, or a reply wanted in pipeline
 * mode; EUNIMPL for a result that cannot be converted (an error inside an
 * array); ENOMEM, also for a result whose arrays nest more than 4 deep or
 * hold more than 16 Mi elements in all (a reply the client refuses to read).
 */
ZV_EXPORT int zv_db_eval(zv_db_ctx_t *ctx, const char *script, zv_db_reply_t **reply, size_t nkeys,
                         size_t nargs, ...);
ZV_EXPORT int zv_db_veval(zv_db_ctx_t *ctx, const char *script, zv_db_reply_t **reply, size_t nkeys,
                          size_t nargs, va_list ap);

/* As zv_db_eval with "EVALSHA" and the script's SHA-1 |digest| (from zv_db_script_load). */
ZV_EXPORT int zv_db_evalsha(zv_db_ctx_t *ctx, const char *digest, zv_db_reply_t **reply,
                            size_t nkeys, size_t nargs, ...);
ZV_EXPORT int zv_db_vevalsha(zv_db_ctx_t *ctx, const char *digest, zv_db_reply_t **reply,
                             size_t nkeys, size_t nargs, va_list ap);

/* Frees a reply tree and clears |*reply|; nothing for NULL. */
ZV_EXPORT void zv_db_free_reply(zv_db_reply_t **reply);

/* "SCRIPT LOAD": the script's digest text in |*digest|, freed by the caller. */
ZV_EXPORT int zv_db_script_load(zv_db_ctx_t *ctx, const char *script, char **digest);

/*
 * "SCRIPT EXISTS" for |number| digests (trailing const char * arguments or
 * a va_list): |*results| gets "1" or "0" per digest, |*count| their number
 * (release with zv_db_free_values). EINVAL for a reply of another size;
 * ENOTSUP on plexstore.
 */
ZV_EXPORT int zv_db_script_exists(zv_db_ctx_t *ctx, char ***results, size_t *count, size_t number,
                                  ...);
ZV_EXPORT int zv_db_script_vexists(zv_db_ctx_t *ctx, char ***results, size_t *count, size_t number,
                                   va_list ap);

/* "SCRIPT KILL" (ENOTSUP on plexstore) and "SCRIPT FLUSH". */
ZV_EXPORT int zv_db_script_kill(zv_db_ctx_t *ctx);
ZV_EXPORT int zv_db_script_flush(zv_db_ctx_t *ctx);

/* ---- Values with their time-to-live ---- */

/*
 * The serialized value of |key| as upper-case hex text in |*hex| (freed by
 * the caller) and its remaining time-to-live in |*ttl_ms| (0 when it has
 * none). EINVAL for a missing key and in pipeline mode.
 */
ZV_EXPORT int zv_db_dump(zv_db_ctx_t *ctx, const char *key, char **hex, uint64_t *ttl_ms);

/*
 * Replaces |key| by the value of a zv_db_dump text |hex| with the
 * time-to-live |ttl_ms| (0: none), in one server-side step. Registers.
 * EINVAL for a text that is not an even run of hex digits or a value the
 * server refuses.
 */
ZV_EXPORT int zv_db_restore(zv_db_ctx_t *ctx, const char *key, const char *hex, uint64_t ttl_ms);

/* ---- Table maintenance (the context's current table) ---- */

/* Deletes every key registered in the current table's set, and the set. */
ZV_EXPORT int zv_db_flush_table(zv_db_ctx_t *ctx);

/* Removes from the current table's set every member whose key no longer exists. */
ZV_EXPORT int zv_db_clean_table(zv_db_ctx_t *ctx);

ZV_END_DECLS

#endif /* ZV_DB_SCRIPT_H */
