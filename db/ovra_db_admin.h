/*
 * ovra_db_admin.h - the admin database: table 1 ("admin") of the node
 * database, holding the node users' password records and a few node-wide
 * keys. Its open is the only node-database open that may start the local
 * key-value server (ovra_db.h).
 *
 * Keys of the current schema ("3"), all in the home database and
 * registered in "tbl:admin:{set}": "nv" the schema version; "nu:" + user
 * name a node user's password record; "ns" the set of node-user keys;
 * "skv:clmaster:str" (called "cm" by schema 2). Schemas 1 and 2 kept the
 * keys in numbered database 1; a schema-1 database is marked there by
 * "nc:ri" (and may lack "nv").
 */
#ifndef OVRA_DB_ADMIN_H
#define OVRA_DB_ADMIN_H

#include "ovra_db.h"

ZV_BEGIN_DECLS

/* Current schema version of the admin table. */
#define OVRA_DB_ADMIN_VERSION "3"

/*
 * ovra_db_open_with_check with the name "ovra_db_admin", table 1, flags 0,
 * the local server start allowed, ovra_db_admin_check_schema_version and
 * OVRA_DB_ADMIN_VERSION. Results as there.
 */
ZV_EXPORT int ovra_db_admin_open(zv_db_ctx_t **ctx);

/* ovra_db_close. */
ZV_EXPORT int ovra_db_admin_close(zv_db_ctx_t **ctx);

/*
 * The admin table's schema check (ovra_db_schema_check_fn). Reads "nv"
 * (then "nv" and "nc:ri" in database 1 when it is absent at home: "1" with
 * the marker, else a fresh "3"); an equal version is written back to the
 * home database. Otherwise EINVAL, unless |migrate|: versions 1 and 2 are
 * migrated step by step (1 to 2: the "ns" set of node users; 2 to 3: every
 * key beginning with "n" and "cm" moved home, "cm" renamed), "nv" naming
 * the last completed step. EINVAL for a NULL |expected|, a stored version
 * above the expected one or one the table does not know; the first failing
 * command's code. The home database is selected again before returning.
 */
ZV_EXPORT int ovra_db_admin_check_schema_version(zv_db_ctx_t *ctx, const char *expected,
                                                 int migrate);

ZV_END_DECLS

#endif /* OVRA_DB_ADMIN_H */
