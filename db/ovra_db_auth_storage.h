/*
 * ovra_db_auth_storage.h - the storage of an access key: its five types,
 * the storage record with its metadata and credentials, how it is read
 * from and written to the key's hash "akh:<tenant>:<aknid>" of the
 * authentication table, and the storage URI made from it (the docroot the
 * transfer engine uses), with or without credentials in its userinfo.
 *
 * Fields in the key's hash (all texts; an absent text is written as the
 * empty text):
 *   every type     "type" (the type's name), "path"
 *   aws_s3         "endpoint", "bucket", "storage_class", "server_side_encryption";
 *                  credentials "access_key_id", "secret_access_key",
 *                  "assume_role_arn", "assume_role_external_id",
 *                  "assume_role_session_name"
 *   cirrane_swift  "container"; credentials "authentication_endpoint_uri",
 *                  "username", "api_key"
 *   azure          "container"; credentials "storage_endpoint", "account", "key"
 *   azure_sas      credentials "shared_access_signature", "formatted_user",
 *                  "formatted_pass", "extracted_endpoint", "extracted_path"
 * The credential fields are stored as plain texts (the stored format
 * existing databases hold); anyone who can read the table can read them.
 *
 * Storage URIs (at most OVRA_DB_AUTH_URI_MAX characters; P is the storage
 * path with a "/" put in front when it has none):
 *   local          "file:///" + P                    (path /data: file:////data)
 *   aws_s3         "s3://<endpoint>/<bucket>" + P + query "storage_class",
 *                  "server_side_encryption", "iam-role.arn", "iam-role.external-id",
 *                  "iam-role.session-name" (the last three URI-escaped)
 *   cirrane_swift  "swift://<endpoint host>/<container>" + P + query
 *                  "zevora.swift.endpoint.auth-path", "zevora.swift.endpoint.http.port"
 *                  (URI-escaped)
 *   azure          "azu://<account>:<escaped key>@<storage_endpoint>/<container>" + P
 *   azure_sas      "azu://<formatted_user>:<escaped formatted_pass>@<extracted_endpoint>/
 *                  <extracted_path>" + P
 * Query variables with an absent or empty value are left out; the first
 * is preceded by "?", the others by "&".
 *
 * Credentials and URIs that carry them are never logged. Database
 * operations take the context first and return 0 or an error code: EINVAL
 * for NULL arguments and the refusals named below, or the key-value
 * client's code. No shared state: every call may run on any thread.
 */
#ifndef OVRA_DB_AUTH_STORAGE_H
#define OVRA_DB_AUTH_STORAGE_H

#include <stddef.h>

#include "ovra_db_auth_types.h"
#include "zv_db.h"

ZV_BEGIN_DECLS

/* Longest storage URI (characters). */
#define OVRA_DB_AUTH_URI_MAX 2048
/* Size of a storage URI buffer (a URI and its terminator). */
#define OVRA_DB_AUTH_URI_SIZE (OVRA_DB_AUTH_URI_MAX + 1)
/* Longest userinfo of ovra_db_auth_get_path_uri_with_credentials (characters). */
#define OVRA_DB_AUTH_USERINFO_MAX 255
/* Defaults. */
#define OVRA_DB_AUTH_DEFAULT_STORAGE_CLASS "STANDARD"
#define OVRA_DB_AUTH_DEFAULT_SWIFT_AUTH_PATH "/auth/v1.0"
#define OVRA_DB_AUTH_DEFAULT_SWIFT_PORT "80"

/*
 * Gives |record| a fresh storage record of |type| (with its type name; an
 * aws_s3 storage with the storage class "STANDARD") and sets storage
 * enabled; any other type leaves no storage and storage enabled 0. A
 * previous storage is freed. Returns 0; EINVAL for NULL; ENOMEM.
 */
ZV_EXPORT int ovra_db_auth_access_key_storage_init(ovra_db_auth_access_key_t *record, int type);

/*
 * Reads the storage fields of |type| from the hash |hash_key| into a fresh
 * storage record of |record| (a previous one is freed). A type outside 2
 * to 6 reads nothing and gives 0. EINVAL when none of the fields is
 * present ("No metadata found for key='%s', storage_type='%s'") or the
 * reply has another count ("Error retrieving metadata ...").
 */
ZV_EXPORT int ovra_db_auth_get_access_key_storage(zv_db_ctx_t *ctx, const char *hash_key, int type,
                                                  ovra_db_auth_access_key_t *record);

/*
 * Reads the credential fields of |type| into the storage record of
 * |record|, which must have one of that type (EINVAL otherwise). local and
 * types outside 2 to 6 read nothing and give 0. Failures as
 * ovra_db_auth_get_access_key_storage.
 */
ZV_EXPORT int ovra_db_auth_get_access_key_storage_credentials(zv_db_ctx_t *ctx,
                                                              const char *hash_key, int type,
                                                              ovra_db_auth_access_key_t *record);

/*
 * Writes "type", "path" and the storage fields of |type| from |storage| in
 * one command. An empty aws_s3 storage class is written as "STANDARD",
 * which is also set in |storage|. EINVAL for a type outside 2 to 6.
 */
ZV_EXPORT int ovra_db_auth_set_access_key_storage(zv_db_ctx_t *ctx, const char *hash_key, int type,
                                                  ovra_db_auth_access_key_storage_t *storage);

/*
 * Writes the credential fields of |type| from |storage| in one command;
 * local writes none. EINVAL for a type outside 2 to 6.
 */
ZV_EXPORT int
ovra_db_auth_set_access_key_storage_credentials(zv_db_ctx_t *ctx, const char *hash_key, int type,
                                                const ovra_db_auth_access_key_storage_t *storage);

/*
 * Removes the storage of the key hash |hash_key|: deletes "type" and
 * "path" and the credential fields of the stored type, and sets
 * "storage_enabled" to "off". Stops at the first failing command.
 */
ZV_EXPORT int ovra_db_auth_access_keys_destroy_storage(zv_db_ctx_t *ctx, const char *hash_key);

/*
 * Overwrites every text of |*storage| with zeros, frees them and the
 * record, and clears |*storage|; nothing for NULL.
 */
ZV_EXPORT void ovra_db_auth_free_access_key_storage(ovra_db_auth_access_key_storage_t **storage);

/*
 * Points |*path| and |*type_name| at the texts of the storage of |record|
 * (owned by the record; NULL and "unset" without storage) and sets |*type|
 * (0 without storage). Each out pointer may be NULL. EINVAL for a NULL
 * |record|.
 */
ZV_EXPORT int ovra_db_auth_access_key_get_storage_meta(const ovra_db_auth_access_key_t *record,
                                                       const char **path, const char **type_name,
                                                       int *type);

/* The name of a storage type; "unset" for any other value. */
ZV_EXPORT const char *ovra_db_auth_get_access_key_storage_type_str_from_type(int type);

/* The storage type of |name|; 0 for NULL or an unknown name. */
ZV_EXPORT int ovra_db_auth_get_access_key_storage_type_from_str(const char *name);

/* 1 when |name| names one of the five storage types, else 0. */
ZV_EXPORT int ovra_db_auth_access_key_storage_type_is_valid(const char *name);

/*
 * Writes the storage URI of |record| into |buf| (OVRA_DB_AUTH_URI_SIZE
 * bytes), terminated. Returns 0; EINVAL for NULL, a record without
 * storage or of another type, or a cirrane_swift endpoint URI without
 * host; EBUFFER when the URI exceeds OVRA_DB_AUTH_URI_MAX characters
 * (|buf| is then empty); ENOMEM.
 */
ZV_EXPORT int ovra_db_auth_access_key_generate_uri(const ovra_db_auth_access_key_t *record,
                                                   char *buf);

/*
 * Writes the uri of |record| with the storage's credentials as its
 * userinfo (escaped first value, ":", escaped second value) into |buf|
 * (|size| bytes): aws_s3 access_key_id and secret_access_key, cirrane_swift
 * username and api_key, azure account and key, azure_sas formatted_user
 * and formatted_pass; when either value is missing or empty, the uri is
 * written as it is. A local storage writes its storage path. |buf| is
 * emptied first and stays empty for a record without uri, a uri without
 * scheme, or a uri on a key without storage ("URI found, but wrong
 * access_key (id=%s) type for URI to be present." logged); all give 0.
 * Returns 0; EINVAL for NULL arguments, a |size| of 0 or a uri that does
 * not parse; EBUFFER when the userinfo exceeds OVRA_DB_AUTH_USERINFO_MAX
 * characters or the result does not fit (|buf| then empty); ENOMEM.
 */
ZV_EXPORT int ovra_db_auth_get_path_uri_with_credentials(const ovra_db_auth_access_key_t *record,
                                                         char *buf, size_t size);

/*
 * Fills endpoint_host, endpoint_auth_path ("/auth/v1.0" when the URI has
 * no path) and endpoint_port ("80" when it has none) of |swift| from its
 * authentication_endpoint_uri (previous texts are freed). Returns 0;
 * EINVAL for NULL, a URI that does not parse or has no host; ENOMEM.
 */
ZV_EXPORT int ovra_db_auth_parse_swift_endpoint(ovra_db_auth_storage_swift_t *swift);

/*
 * Appends the query variable |key| "=" |value| to the text in |buf|
 * (|size| bytes), preceded by "?" while |*first| is non-zero (which it
 * then clears) and by "&" otherwise. An absent or empty |value| appends
 * nothing. The separator state lives in the caller's |*first|, so URIs
 * may be built on several threads at once. Returns 0; EINVAL for NULL
 * |buf|, |first| or |key|; EBUFFER when the text was cut.
 */
ZV_EXPORT int ovra_db_process_query_var(char *buf, size_t size, int *first, const char *key,
                                        const char *value);

ZV_END_DECLS

#endif /* OVRA_DB_AUTH_STORAGE_H */
