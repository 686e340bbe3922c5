/*
 * ovra_db_auth.h - the authentication table (table 3, "auth") of the node
 * database: the node's tenants and their access keys.
 *
 * An access key names a tenant, the node user and system user transfers
 * run as, a storage with its credentials and URI (ovra_db_auth_storage.h),
 * a hashed secret (ovra_db_auth_secret.h) and a public key verifying its
 * bearer tokens (ovra_db_auth_token.h). A sub key shares its master key's
 * storage and carries only a path below it and a file id.
 *
 * Keys of schema "2" (registered in "tbl:auth:{set}"):
 *   "auth:ver:str"                  schema version
 *   "tnid:{zset}"                   tenant ids, score 1
 *   "tn:id:incr"                    counter of tenant ids
 *   "aku:<access key>"              hash: "id" (the aknid), "tenant_id"
 *   "ak:id:incr:<tenant>"           counter of the tenant's aknids
 *   "ak:tnid:aknid:{zset}:<tenant>" the tenant's aknids, score = the aknid
 *   "akh:<tenant>:<aknid>"          hash of the key's fields: a master key's
 *       "id", "type", "path", "file_id", "tenant_id", "access_key",
 *       "node_user", "system_user", "hash_algorithm" ("sha-512"),
 *       "storage_enabled" ("on"/"off"), "token_verification_key" (absent
 *       when none), "uri", "master" ("true"), "master_aknid" ("1"),
 *       "secret" and the storage fields; a sub key's "id", "access_key",
 *       "tenant_id", "path", "file_id", "master" ("false"), "master_aknid".
 *
 * Ids are created on first use, atomically on the server, and never
 * reused. A tenant exists while it has keys.
 *
 * Results: 0 or an error code (EINVAL for NULL required arguments and the
 * refusals named below, ENOMEM, or the key-value client's code), unless a
 * function says otherwise. Records read here belong to the caller until
 * ovra_db_auth_free_access_key. Calls keep no state: any thread, with the
 * context's own rules (zv_db.h); concurrent writers of one key are not
 * coordinated.
 */
#ifndef OVRA_DB_AUTH_H
#define OVRA_DB_AUTH_H

#include <stddef.h>

#include "ovra_db.h"
#include "ovra_db_auth_types.h"
#include "ovra_db_fp_perm.h"
#include "parse_config_options_docroot.h"

ZV_BEGIN_DECLS

/* Current schema version of the authentication table. */
#define OVRA_DB_AUTH_VERSION "2"
/* User ids that, with the administrator flag, may edit access keys. */
#define OVRA_DB_AUTH_KEY_ADMIN "ZEVORA_ACCESS_KEY_ADMIN"
#define OVRA_DB_AUTH_NODE_ADMIN "ZEVORA_NODE_ADMIN"

/* Authentication types of ovra_db_auth_get_auth_type_to_str. */
typedef enum ovra_db_auth_type {
    OVRA_DB_AUTH_TYPE_NULL = 0,          /* "" */
    OVRA_DB_AUTH_TYPE_NONE = 1,          /* "none" */
    OVRA_DB_AUTH_TYPE_NODE_USER = 2,     /* "node_user" */
    OVRA_DB_AUTH_TYPE_ACCESS_KEY = 3,    /* "access_key" */
    OVRA_DB_AUTH_TYPE_BEARER_TOKEN = 4,  /* "bearer_token" */
    OVRA_DB_AUTH_TYPE_PROXY = 5,         /* "" (the name "proxy" is never given out) */
    OVRA_DB_AUTH_TYPE_LOCAL = 6,         /* "local" */
    OVRA_DB_AUTH_TYPE_AWS_S3 = 7,        /* "aws_s3" */
    OVRA_DB_AUTH_TYPE_CIRRANE_SWIFT = 8, /* "cirrane_swift" */
    OVRA_DB_AUTH_TYPE_AZURE = 9,         /* "azure" */
    OVRA_DB_AUTH_TYPE_AZURE_SAS = 10,    /* "azure_sas" */
    OVRA_DB_AUTH_TYPE_MAX = 11           /* no name (NULL) */
} ovra_db_auth_type_t;

/* ---- Opening and the schema ---- */

/*
 * ovra_db_open_with_check with the name "ovra_db_auth", table 3, flags 0,
 * no local server start, ovra_db_auth_check_schema_version and
 * OVRA_DB_AUTH_VERSION. Results as there.
 */
ZV_EXPORT int ovra_db_auth_open(zv_db_ctx_t **ctx);

/* ovra_db_close. */
ZV_EXPORT int ovra_db_auth_close(zv_db_ctx_t **ctx);

/*
 * The table's schema check (ovra_db_schema_check_fn): "auth:ver:str",
 * absent counting as "2". An equal version is written back. Otherwise
 * EINVAL, unless |migrate|: version 1 is brought to 2 (every key of every
 * tenant gets "master" "true" and "master_aknid" "1"). The first failing
 * read or write ends a migration with its code and leaves the version
 * where it was. EINVAL for a NULL |expected|, a stored version above the
 * expected one or one the table does not know.
 */
ZV_EXPORT int ovra_db_auth_check_schema_version(zv_db_ctx_t *ctx, const char *expected,
                                                int migrate);

/* ---- Tenants and ids ---- */

/* The members of "tnid:{zset}" in |*tenants| (|*count|; NULL and 0 when none; free with
 * zv_db_free_values). */
ZV_EXPORT int ovra_db_auth_get_tenants(zv_db_ctx_t *ctx, char ***tenants, size_t *count);

/* 1 when "aku:<key>" exists, else 0 (also for NULL arguments and database errors). */
ZV_EXPORT int ovra_db_auth_access_key_exists(zv_db_ctx_t *ctx, const char *key);

/* 1 when the key hash "akh:<tenant>:<aknid>" exists, else 0 (also on errors). */
ZV_EXPORT int ovra_db_auth_aknid_exists(zv_db_ctx_t *ctx, const char *aknid, const char *tenant);

/* 1 for a non-empty |text|, else 0. */
ZV_EXPORT int ovra_db_auth_is_access_key_valid(const char *text);

/* The "tenant_id" of "aku:<key>" as a heap text in |*tenant|; EINVAL when absent. */
ZV_EXPORT int ovra_db_auth_get_tenant_id_from_access_key(zv_db_ctx_t *ctx, const char *key,
                                                         char **tenant);

/*
 * The "id" of "aku:<key>" as a heap text in |*aknid|; EINVAL when absent
 * or empty ("Could not retrieve aknid for access_key='%s', rc=%d").
 */
ZV_EXPORT int ovra_db_auth_get_aknid_from_access_key(zv_db_ctx_t *ctx, const char *key,
                                                     char **aknid);

/*
 * Gets or creates the tenant id (from "tn:id:incr") and the aknid (from
 * "ak:id:incr:<tenant>") of the master key |key| in "aku:<key>", and adds
 * the tenant to "tnid:{zset}". Heap texts in |*tenant| and |*aknid| (either
 * may be NULL). EINVAL when an id cannot be made ("Could not generate
 * tenant_id for access_key='%s'." / "Could not generate aknid for
 * access_key='%s'.").
 */
ZV_EXPORT int ovra_db_auth_get_tenant_id_and_aknid_from_access_key(zv_db_ctx_t *ctx,
                                                                   const char *key, char **tenant,
                                                                   char **aknid);

/*
 * For the sub key |key| of |tenant|: gets or creates its aknid from
 * "ak:id:incr:<tenant>" and sets its "tenant_id" ("Could not set
 * tenant_id data for sub_access_key='%s'."). Heap text in |*aknid| (may be
 * NULL). EINVAL when the id cannot be made or the tenant not set.
 */
ZV_EXPORT int ovra_db_auth_get_aknid_from_access_key_and_tenant_id(zv_db_ctx_t *ctx,
                                                                   const char *key,
                                                                   const char *tenant,
                                                                   char **aknid);

/* ---- Access keys ---- */

/* Clears |record| (not freeing anything) and sets master 1. Nothing for NULL. */
ZV_EXPORT void ovra_db_auth_access_key_init(ovra_db_auth_access_key_t *record);

/*
 * Reads the id and tenant of "aku:<key>" (both needed, else EINVAL) and
 * then the key as ovra_db_auth_get_access_key.
 */
ZV_EXPORT int ovra_db_auth_get_access_key_from_access_key_id(zv_db_ctx_t *ctx, const char *key,
                                                             ovra_db_auth_access_key_t *record);

/*
 * Reads the key |aknid| of |tenant| into |record| (freed first, then
 * initialised). A sub key keeps its own id, access key, path, file id and
 * master aknid and takes everything else (storage, node and system user,
 * uri, token verification key, storage enabled) from its master's hash.
 * The secret is not read (ovra_db_auth_load_access_key_secret).
 * EINVAL, with the record freed, for: a key hash without metadata ("No
 * metadata found for key='%s', storage_type='%s'"); a sub key whose path
 * is one character or shorter, holds a ".." component, or whose file id
 * is empty, or a master key whose master aknid is not "1" (each logged
 * "Internal error(ovra_db_auth_get_access_key): inconsistent access_key
 * data for id='%s'. ..."); a storage that cannot be read.
 */
ZV_EXPORT int ovra_db_auth_get_access_key(zv_db_ctx_t *ctx, const char *tenant, const char *aknid,
                                          ovra_db_auth_access_key_t *record);

/*
 * Writes |record| to "akh:<tenant_id>:<id>" (both needed, else EINVAL): a
 * given secret as its salted hash in "secret"; for a master key the uri
 * (the record's, or the one made from its storage, or empty), its fields,
 * "token_verification_key" (deleted when the record has none),
 * "storage_enabled", and with a storage type its storage fields (EINVAL
 * when they cannot be written) and credentials (a failure there is
 * ignored); for a sub key its seven fields. Then adds the aknid to the
 * tenant's set. The first failing write is returned; what was written
 * before stays.
 */
ZV_EXPORT int ovra_db_auth_set_access_key(zv_db_ctx_t *ctx, ovra_db_auth_access_key_t *record);

/* Gets or creates the tenant and aknid of |key| and sets its "token_verification_key" to |pem|. */
ZV_EXPORT int ovra_db_auth_set_token_verification_key(zv_db_ctx_t *ctx, const char *key,
                                                      const char *pem);

/* The "uri" of the key hash as a heap text in |*uri| (NULL when absent). */
ZV_EXPORT int ovra_db_auth_get_uri_from_access_key(zv_db_ctx_t *ctx, const char *tenant,
                                                   const char *aknid, char **uri);

/*
 * Removes the key |record| (access_key, tenant_id and id needed): deletes
 * "aku:<access key>", removes the aknid from the tenant's set and the
 * tenant from "tnid:{zset}" when that set is then empty, and deletes the
 * key hash. Any failure gives EINVAL.
 */
ZV_EXPORT int ovra_db_auth_destroy_access_key(zv_db_ctx_t *ctx,
                                              const ovra_db_auth_access_key_t *record);

/*
 * Frees the texts of |record| (the secret overwritten with zeros first)
 * and its storage, and clears it. Nothing for NULL.
 */
ZV_EXPORT void ovra_db_auth_free_access_key(ovra_db_auth_access_key_t *record);

/* ---- Checks ---- */

/*
 * The storage path check: with |required| set, a |docroot| without
 * restrictions gives EDOCROOTMISSINGRESTR; otherwise its restriction list
 * decides about |path|: 0 allowed, EDOCROOTFAILEDRESTR refused. A failure
 * writes "Invalid storage configuration(<|storage|>): <message of the
 * code>" into |message| (|size| bytes; may be NULL).
 */
ZV_EXPORT int ovra_db_auth_check_restriction(int required,
                                             const zv_uac_docroot_option_set_t *docroot,
                                             const char *path, const char *storage, char *message,
                                             size_t size);

/* |*flag| = the identity's administrator flag (1 or 0). Returns 0; EINVAL for NULL. */
ZV_EXPORT int ovra_db_auth_get_view_access(const ovra_db_fp_access_id_t *identity, int *flag);

/*
 * |*flag| = 1 when the identity is an administrator whose user id is
 * "ZEVORA_ACCESS_KEY_ADMIN" or "ZEVORA_NODE_ADMIN", else 0. Returns 0;
 * EINVAL for NULL.
 */
ZV_EXPORT int ovra_db_auth_get_edit_access(const ovra_db_fp_access_id_t *identity, int *flag);

/* The name of an authentication type (ovra_db_auth_type_t); NULL from 11 on and below 0. */
ZV_EXPORT const char *ovra_db_auth_get_auth_type_to_str(int type);

ZV_END_DECLS

#endif /* OVRA_DB_AUTH_H */
