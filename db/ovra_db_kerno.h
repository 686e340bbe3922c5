/*
 * ovra_db_kerno.h - the companion tool's table: table 2 ("kerno") of the
 * node database, holding the companion synchronisation tool's sync
 * sessions, tracked files and counter snapshots. The tool reads and writes
 * the records itself; this module opens the table, checks and migrates its
 * schema (current "4") and publishes the field tables of the current
 * records.
 *
 * Keys of schema 4, all in the home database and registered in
 * "tbl:kerno:{set}": "yv" the version; "ym:<id>" a session hash
 * (kerno_meta_fields); "yi:<session id text>" the numeric id of a session;
 * "yq" every session id (score 0); "yf:..." a tracked file hash
 * (kerno_file_fields); "yc:<id>" the session's snapshot numbers scored by
 * their current_time; "ye:<id>" the snapshot counter; "yr:<id>:<n>" one
 * snapshot hash (kerno_counter_fields); "yl:..." file node ids (score 0);
 * "yt:..." the keys schema 2 named "yx:..."; "yp:..." a file's position.
 * Schemas 1 to 3 kept the keys in numbered database 2; a schema-1 database
 * is marked there by "yn" and stores its records as colon-separated texts.
 */
#ifndef OVRA_DB_KERNO_H
#define OVRA_DB_KERNO_H

#include <stddef.h>

#include "ovra_db.h"

ZV_BEGIN_DECLS

/* Current schema version of the companion tool's table. */
#define OVRA_DB_KERNO_VERSION "4"

/* Field counts of the record tables below. */
#define KERNO_META_FIELD_COUNT 29
#define KERNO_FILE_FIELD_COUNT 7
#define KERNO_COUNTER_FIELD_COUNT 15

/* Fields of a sync session hash "ym:<id>", in order. */
extern const char *const kerno_meta_fields[KERNO_META_FIELD_COUNT];
/* Fields of a tracked file hash "yf:...", in order. */
extern const char *const kerno_file_fields[KERNO_FILE_FIELD_COUNT];
/* Fields of a counter snapshot hash "yr:<id>:<n>", in order. */
extern const char *const kerno_counter_fields[KERNO_COUNTER_FIELD_COUNT];

/*
 * ovra_db_open_with_check with the name "ovra_db_kerno", table 2, flags 0,
 * no server start, ovra_db_kerno_check_schema_version and
 * OVRA_DB_KERNO_VERSION. Results as there.
 */
ZV_EXPORT int ovra_db_kerno_open(zv_db_ctx_t **ctx);

/* ovra_db_close. */
ZV_EXPORT int ovra_db_kerno_close(zv_db_ctx_t **ctx);

/*
 * The table's schema check (ovra_db_schema_check_fn). Reads "yv" (then
 * "yv" and "yn" in database 2 when it is absent at home: "1" with the
 * marker, else a fresh "4"); an equal version is written back home.
 * Otherwise EINVAL, unless |migrate|: the steps 1 to 2 (colon-separated
 * records become hashes), 2 to 3 (the session index "yq", lists under
 * "yl:" become sorted sets, "yx:" renamed "yt:") and 3 to 4 (every key
 * beginning with "y" moved home) run while the expected version reaches
 * their target, "yv" naming the last completed one. EINVAL for a NULL
 * |expected|, a stored version above the expected one or unknown, and for
 * a schema-1 record with the wrong number of fields (which stops the
 * migration); the first failing command's code. The home database is
 * selected again before returning.
 */
ZV_EXPORT int ovra_db_kerno_check_schema_version(zv_db_ctx_t *ctx, const char *expected,
                                                 int migrate);

ZV_END_DECLS

#endif /* OVRA_DB_KERNO_H */
