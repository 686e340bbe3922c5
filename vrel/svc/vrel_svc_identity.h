/*
 * vrel_svc_identity.h - identity retrieval: turns a session's node
 * credential into an identity the node database knows and moves the
 * engine's docroot to that identity's storage root.
 *
 * Credentials (the text kept in the session's authentication record):
 *  - "Basic " + Base64 of "name:password": an access key and its secret,
 *    or a node user and its password. The password is everything after
 *    the first ':' (it may hold ':' itself); decoded text holding a zero
 *    byte is refused, so no prefix of a password ever authenticates. A
 *    node user acts as the access key named in the tags at
 *    zevora.node.access_key, and only when that key's "node_user" is this
 *    node user.
 *  - "Bearer " + a bearer token (ovra_db_auth_token.h) issued for the
 *    access key named in the tags; its user and groups must hold view
 *    (sending) or edit (receiving, or removing or moving the sources after
 *    transfer, or the folders they leave empty) on the node file the tags
 *    name, through the folders above it.
 *  - an access-key transfer token (kinds 5 and 6): the access key is the
 *    user name sealed in its head, opened with the current user option
 *    set's token key; an expired head is refused.
 *
 * Storage root: the access key's storage URI, or the path of the node file
 * below it. A sub key's path always confines the root: without a file id
 * the root is its path below the storage; a file id outside that path is
 * refused. A failed identification, and an empty root, end the set-up with
 * an error; the docroot is only ever moved to a root that was found.
 *
 * Tags (the definition's JSON text): zevora.node.file_id (the node file the
 * session works in) and zevora.node.access_key (the access key of a bearer
 * token, or the key a node user acts as).
 *
 * Results: 0 or an error code: EINVAL for a refusal, ENOTPRESENT (0x701C)
 * when the credential kind does not apply here, 1 for insufficient
 * permissions, ENOMEM, EINTERNAL1, or the node database's code. Every
 * refusal writes its reason into the caller's reason buffer
 * (VREL_SVC_REASON_SIZE bytes). Secrets, bearer tokens and storage
 * credentials are never logged; storage URIs reach the log without the
 * password of their user information.
 *
 * Threads: runs on the session's own thread. The engine's docroot and
 * module credentials (g_vrel) are process-wide and replaced without a
 * lock: the engine runs one session at a time.
 */
#ifndef VREL_SVC_IDENTITY_H
#define VREL_SVC_IDENTITY_H

#include <stddef.h>
#include <stdint.h>

#include "ovra_db_auth_types.h"
#include "parse_config_options_user.h"
#include "vrel_auth.h"
#include "vrel_ds_session.h"
#include "vrel_session_def.h"
#include "zv_db.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Size of a reason buffer (bytes, terminator included). */
#define VREL_SVC_REASON_SIZE 4096
/* Size of a storage-root or docroot buffer: at most 2048 characters and a terminator. */
#define VREL_SVC_ROOT_SIZE 2049
/* Most group ids a bearer identity may carry. */
#define VREL_SVC_MAX_GROUPS 512
/* Identity user id of a session that names none. */
#define VREL_SVC_NODE_ADMIN "ZEVORA_NODE_ADMIN"
/* xopt_flags bits asking for the sources to be removed or moved after transfer, or the folders
   they leave empty removed. */
#define VREL_SVC_XOPT_REMOVE_SOURCES 0x10000u
#define VREL_SVC_XOPT_REMOVE_EMPTY_DIRS 0x20000u
#define VREL_SVC_XOPT_MOVE_SOURCES 0x1000000u

/*
 * The whole node credential set-up of |session| over the node database
 * |ctx|: identifies the credential in the session's authentication record
 * (vrel_ds_node_token_authentication), computes the storage root
 * (_vrel_ds_sr_return_storage_root_from_node_storage) and makes the
 * engine's docroot the old docroot joined with it (path_append, at most
 * 2048 characters; debug "new docroot=%s").
 * Returns 0; ENOTPRESENT with "Invalid authentication.  No %stoken
 * presented." ("local " on a client) when the record holds no credential;
 * the identification's or the root's code; EINVAL with "Invalid storage
 * root for token." (unless a reason was written) for an empty root; the
 * join's code with "Could not append path for token."; EINVAL for NULL
 * arguments or a process without engine record. The docroot changes only
 * on success.
 */
int setup_node_storage(zv_db_ctx_t *ctx, vrel_ds_session_t *session, char *reason);

/*
 * Identifies the access key of the credential (and for bearer tokens the
 * user, groups and admin flag) for the auth type of |auth| and loads the
 * key into |key| (the caller frees it with ovra_db_auth_free_access_key):
 * server and type 7: the user inside the access-key token (then the tags,
 * for a file id); client and type 3: nothing; type 2 the bearer check;
 * type 1 the Basic check; any other type ENOTPRESENT (debug "OVRA Token
 * format not recognized.  Must be ATA, Basic or Bearer (%s)" on a server,
 * "Must be Basic or Bearer (%s)" on a client). The session's node user
 * becomes the key and the authentication is marked passed once the key is
 * loaded with its storage enabled. A failure that leaves |reason| empty
 * writes "Failed to process token.".
 * Returns 0 or the failing check's code; EINVAL for NULL arguments.
 */
ZV_EXPORT int vrel_ds_node_token_authentication(zv_db_ctx_t *ctx, vrel_session_def_t *def,
                                                vrel_auth_t *auth, ovra_db_auth_access_key_t *key,
                                                int server, char *reason);

/*
 * The Basic check (arguments as vrel_ds_node_token_authentication). The
 * credential is the definition's token on a server (tags then read with
 * _vrel_ds_sr_retrieve_node_info_from_tags), its local token on a client (a
 * local file id becoming the node file id). Refusals, each logged at ERR:
 * "Basic auth incorrect encoding rc=%d", "Basic auth missing user (%s)",
 * "Basic auth missing password (%s)", "No tag specified, node-user
 * impersonation failed", "Error parsing tag, node-user impersonation
 * failed", "Basic token bad node user, access_key, or password." (also for
 * a node user the key does not name), all EINVAL; "Access key (%s) does
 * not exist." with the database's code; "Failed to retrieve storage for
 * access key (%s) - no storage specified", EINVAL.
 */
#ifdef __cplusplus
ZV_END_DECLS
namespace vrel_svc_detail {
int _vrel_ds_sr_retrieve_ids_from_basic(zv_db_ctx_t *ctx, vrel_session_def_t *def,
                                        vrel_auth_t *auth, ovra_db_auth_access_key_t *key,
                                        int server, char *reason);

/*
 * The bearer check (arguments as vrel_ds_node_token_authentication). A
 * server reads the file id and the access key from the tags; a client takes
 * its local file id and local access key ("Invalid local authentication, no
 * local_access_key present"). Then: "Must specify file_id when using Bearer
 * token." without a file id; the key is loaded as in the Basic check; the
 * token is unpacked ("Failed to extract JSON data from bearer token
 * (access_key='%s')") and validated against the key ("Could not validate
 * bearer token (access_key='%s'), SSL Error: %s"); more than 512 group ids
 * ("Number of groups (%zu) exceeds maximum (%d)", EINVAL) keep nothing.
 * On success the definition holds the token's user id as identity user
 * id, its group ids and the admin flag (scope role "admin").
 */
int _vrel_ds_sr_retrieve_ids_from_token_bearer(zv_db_ctx_t *ctx, vrel_session_def_t *def,
                                               vrel_auth_t *auth, ovra_db_auth_access_key_t *key,
                                               int server, char *reason);

/*
 * Reads the node file id (types 1, 2 and 7) and, for bearer tokens (type
 * 2), the access key from the definition's tags into the definition's node
 * file id and node user. No tags: 0 (type 2: "Tags missing.  Bearer token
 * authentication failed", EINVAL); tags that do not parse: ENOTPRESENT
 * (type 2: "Tags malformed.  Bearer token authentication failed", EINVAL);
 * no object at zevora.node: 0 (type 2: "Tags empty.  Bearer token
 * authentication failed", EINVAL); a file id for another type: "Malformed
 * request. Tags present with a file_id. %s token authentication failed",
 * EINVAL; type 2 without a file id or access key, or with an empty access
 * key: EINVAL with its reason.
 */
int _vrel_ds_sr_retrieve_node_info_from_tags(vrel_session_def_t *def, vrel_auth_t *auth,
                                             char *reason);

/*
 * Writes the user name sealed in the access-key transfer token |token| into
 * |user| (|size| bytes) and its expiry (seconds since 1970) into |*expiry|
 * (may be NULL): the token is identified in the long form, its head opened
 * with the pass phrase of |uos| (token_encryption_key, or the text of
 * token_encryption_keyfile when token_encryption_type is -1).
 * Returns 0; EINVAL with "No user loaded to decrypt token with" for a NULL
 * |uos|, "No token to extract user from" for a NULL or empty token, or
 * "Failed[%d] to identify token: %s" (logged) when it cannot be opened;
 * EBUFFER when the name does not fit; EINVAL for a NULL |user|.
 */
int _auth_token_user_retrieve(const char *token, const zv_uac_user_option_set_t *uos, char *user,
                              size_t size, int64_t *expiry);

/*
 * Computes the storage root of the identified key |key| into |*root| (a
 * heap text the caller frees; NULL when none): for types 1 and 7 the
 * key's storage URI, joined with the node file's path when the definition
 * names a node file, or with a sub key's path when it does not; for type 2
 * the same after the permission check of the identity on the node file
 * (ovra_db_fp_get_recursive_access_level_for_file): edit when the sources
 * are to be removed or moved after transfer, otherwise view or edit when
 * this side sends and edit when it receives ("Insufficient permissions
 * (%d) file_id=%s", result 1). Any other type: "Authentication method not
 * supported (%d)" and no root. The storage credentials of the key's type
 * (escaped first, ":", escaped second) become the engine's module
 * credentials when both are present. The storage root is marked set.
 * Returns 0; EINVAL for a missing |root| or |key|, an unsupported storage
 * type, a file id outside a sub key's path; ENOMEM; EINTERNAL1 when a
 * credential cannot be escaped; the lookups' codes. On failure the reason
 * is "Failed to retrieve storage path by node file id %s e=%d".
 */
int _vrel_ds_sr_return_storage_root_from_node_storage(zv_db_ctx_t *ctx, vrel_session_def_t *def,
                                                      vrel_auth_t *auth,
                                                      ovra_db_auth_access_key_t *key, char **root,
                                                      char *reason);

/*
 * Writes into |out| (VREL_SVC_ROOT_SIZE bytes) the storage URI
 * |storage_uri| with the path of the node file |file_id| of tenant |tenant|
 * below it (zv_uristr_path_append). With |within| (a sub key's path, may
 * be NULL) the file's path must be that path or lie below it.
 * Returns 0; the file database's code ("Error retrieving path for
 * tenant_id=%s, file_id=%s, rc=%d."); EINVAL when the file has no path
 * ("Path is NULL for tenant_id=%s, file_id=%s.") or lies outside |within|;
 * the join's code ("Error appending path for tenant_id=%s, file_id=%s,
 * rc=%d."); EINVAL for NULL arguments.
 */
int _get_storage_uri(zv_db_ctx_t *ctx, const char *tenant, const char *file_id, char *out,
                     const char *storage_uri, const char *within);
} // namespace vrel_svc_detail
ZV_BEGIN_DECLS
#endif

/*
 * Makes the definition's local access key its node user (debug "session
 * nodeuser set to local_access_key: %s"). Returns 0; EINVAL without a
 * local access key or for NULL; ENOMEM.
 */
ZV_EXPORT int vrel_ds_sr_set_local_access_key(vrel_session_def_t *def);

ZV_END_DECLS

#endif /* VREL_SVC_IDENTITY_H */
