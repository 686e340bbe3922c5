/*
 * ovra_db.h - the node database core: opening a key-value context from the
 * node's server options (starting the local server where allowed), opening
 * with a schema-version check, closing, conversions between stored texts
 * and values, operations over every key with a prefix, and a log helper.
 *
 * The node's records live in logical tables of one key-value server
 * (zv_db.h's zv_db_table_t); each table has its own module: ovra_db_admin.h,
 * ovra_db_kerno.h, ovra_db_fp*.h. Stored values are texts: decimal numbers,
 * OVRA_DB_TRUE / OVRA_DB_FALSE, and "(NULL)" for an absent text.
 *
 * Server options (zv_get_server_option_set, read fresh on every open):
 * db_type, db_host, db_port (the start spec, with a connect time-out of 300
 * seconds), db_dir and db_bind_ip_address (a locally started server), and
 * db_connection_timeout, whose whole seconds n are the retry budget: opens
 * wait up to about n seconds in steps of one second.
 *
 * Password: every redis-type context is opened with the password kept for
 * the server's port (zv_db_get_password), sent only once the server's
 * listener on this machine is shown to be the node's own (zv_db.h: else
 * the open fails with EACCES); a server on another machine expects the
 * same password file below this node's root. Plexstore contexts are opened
 * without one. Each command has the link's command bound (zv_db.h).
 *
 * Threads: a handle (zv_db_ctx_t pointer) belongs to its caller; contexts
 * are opened thread-safe for single commands, but the prefix operations
 * and migrations switch databases with SELECT and must not share the
 * context with other users meanwhile.
 */
#ifndef OVRA_DB_H
#define OVRA_DB_H

#include <stddef.h>
#include <stdint.h>

#include "zv_db.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Stored booleans. */
#define OVRA_DB_TRUE "true"
#define OVRA_DB_FALSE "false"

/* Connect time-out of the node databases' start specs, seconds. */
#define OVRA_DB_CONNECT_TIMEOUT 300

/* Longest key prefix of the prefix operations (characters). */
#define OVRA_DB_PREFIX_MAX 62

/*
 * A table's schema check: 0 when the stored schema is |expected| (or, with
 * |migrate| 1, has been brought to it), else an errno-style code.
 */
typedef int (*ovra_db_schema_check_fn)(zv_db_ctx_t *ctx, const char *expected, int migrate);

/* Callback of the prefix operations: 0 to go on, else a code that stops the operation. */
typedef int (*ovra_db_key_fn)(zv_db_ctx_t *ctx, const char *key);

/*
 * Connects |*ctx| to the server the options name and selects |table|.
 * |name| prefixes the log lines and names the context; |flags| are
 * ZV_DB_OPEN_* bits to which THREADSAFE and LOGGING are added; with
 * |may_start| a redis server on this machine that cannot be reached is
 * started (zv_db_start_server_with_bind) and this context becomes its
 * owner.
 *
 * A held context (*ctx not NULL) whose spec is unchanged is checked with
 * PING (reconnecting within the budget); one whose spec changed is closed
 * ("DB options updated; attempting to connect to new DB...") and replaced.
 *
 * Returns 0 with the context in |*ctx|. EINVAL for a NULL |ctx| or |name|,
 * or when no server option set is available; the option set's or spec's
 * error; the password file's error; for a held context whose link cannot
 * be restored: EINPROGRESS while the server is loading its data, else
 * ETIMEDOUT (the context stays in |*ctx|); for a new context: the last
 * open's code, the server start's code, EINPROGRESS or ETIMEDOUT when it
 * does not answer PING within the budget (|*ctx| is then NULL).
 */
ZV_EXPORT int ovra_db_open(zv_db_ctx_t **ctx, const char *name, int table, int flags,
                           int may_start);

/*
 * ovra_db_open, then |check| with |expected| and migrate 0, re-checked
 * every min(5, left) seconds for up to n seconds. Never migrates.
 *
 * Returns 0 with the context in |*ctx|. EINVAL for NULL arguments; the
 * open's error (|*ctx| then holds what the open left: never a context it
 * closed); the check's code ("could not connect to out-of-date DB"): a
 * context the caller did not hold before is closed and |*ctx| cleared,
 * otherwise the open context stays in |*ctx|.
 */
ZV_EXPORT int ovra_db_open_with_check(zv_db_ctx_t **ctx, const char *name, int table, int flags,
                                      int may_start, ovra_db_schema_check_fn check,
                                      const char *expected);

/* Closes |*ctx| (zv_db_close) and clears it. 0 for a NULL |ctx|; else the close's result. */
ZV_EXPORT int ovra_db_close(zv_db_ctx_t **ctx);

/* ---- Conversions of stored texts (base 10) ---- */

/* "true" for non-zero |flag|, "false" for 0. */
ZV_EXPORT const char *ovra_db_bool_to_str(int flag);
/* -1 for NULL; 0 for "false" or "0"; 1 for any other text. */
ZV_EXPORT int ovra_db_bool_from_str(const char *text);
/* UINT64_MAX for NULL; else the unsigned conversion. */
ZV_EXPORT uint64_t ovra_db_uint_from_str(const char *text);
/* SIZE_MAX for NULL; else the unsigned conversion. */
ZV_EXPORT size_t ovra_db_szt_from_str(const char *text);
/* INT64_MIN for NULL; else the signed conversion. */
ZV_EXPORT int64_t ovra_db_int_from_str(const char *text);
/* 0 for NULL; else the signed conversion (seconds). */
ZV_EXPORT int64_t ovra_db_time_from_str(const char *text);
/* -DBL_MAX for NULL; else the floating-point conversion. */
ZV_EXPORT double ovra_db_dbl_from_str(const char *text);

/* ---- Operations over keys ----
 * Each stops at the first failing command or callback and returns its
 * code; keys already handled stay handled. Prefixes longer than
 * OVRA_DB_PREFIX_MAX give ENAMETOOLONG; NULL arguments (other than
 * callbacks) give EINVAL.
 */

/* Calls |fn| for every key beginning with |prefix| ("KEYS"); 0 at once for a NULL |fn|. */
ZV_EXPORT int ovra_db_process_prefix(zv_db_ctx_t *ctx, const char *prefix, ovra_db_key_fn fn);

/*
 * Renames |src| to |dst| when |src| exists (absent: 0): |before|(src),
 * the rename, then |after|(dst) when it succeeded. Either callback may be
 * NULL.
 */
ZV_EXPORT int ovra_db_rename_key(zv_db_ctx_t *ctx, const char *src, const char *dst,
                                 ovra_db_key_fn before, ovra_db_key_fn after);

/*
 * Renames every key beginning with |old_prefix| to |new_prefix| followed
 * by the rest of its name, with |before| and |after| around each rename.
 */
ZV_EXPORT int ovra_db_rename_prefix(zv_db_ctx_t *ctx, const char *old_prefix,
                                    const char *new_prefix, ovra_db_key_fn before,
                                    ovra_db_key_fn after);

/*
 * Moves |key| from the numbered database |source_db| into the context's
 * current (home) database ("MOVE", after |fn|(key) when the key exists)
 * and adds it to the current table's registry set, also when the key was
 * absent. A key that already exists at home stays where it was. The home
 * database is selected again in every outcome.
 */
ZV_EXPORT int ovra_db_move_key(zv_db_ctx_t *ctx, const char *key, int source_db, ovra_db_key_fn fn);

/*
 * Moves every key beginning with |prefix| from |source_db| into the home
 * database (|fn| first, when given) and merges the moved keys into the
 * current table's registry set through a temporary set
 * "tbl:temp<r>:{set}", which is deleted in both databases afterwards.
 */
ZV_EXPORT int ovra_db_move_prefix(zv_db_ctx_t *ctx, const char *prefix, int source_db,
                                  ovra_db_key_fn fn);

/* Deletes |key| when it exists (absent: 0), with |before| and |after| around the delete. */
ZV_EXPORT int ovra_db_delete_key(zv_db_ctx_t *ctx, const char *key, ovra_db_key_fn before,
                                 ovra_db_key_fn after);

/* Deletes every key beginning with |prefix|, with |before| and |after| around each. */
ZV_EXPORT int ovra_db_delete_prefix(zv_db_ctx_t *ctx, const char *prefix, ovra_db_key_fn before,
                                    ovra_db_key_fn after);

/*
 * Writes the formatted text as a LOG line of the process logger when
 * |to_logger| is non-zero, else to standard output followed by a newline.
 */
ZV_EXPORT void ovra_db_log(int to_logger, const char *fmt, ...) ZV_PRINTF(2, 3);

ZV_END_DECLS

#endif /* OVRA_DB_H */
