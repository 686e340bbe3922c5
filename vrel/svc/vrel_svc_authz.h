/*
 * vrel_svc_authz.h - session authorisation: how a server (or a client)
 * decides who a session's user is and what it may touch.
 *
 * The data-session layer calls one decision per session, once, after the
 * control handshake has filled the definition and before any file moves:
 * vrel_ds_session_authentication_server when it accepts a session,
 * vrel_ds_session_authentication_client when it opens one. That layer sits
 * below this one and reaches these functions through the services table it
 * defines; their signatures take the data-session record and a reason
 * buffer of VREL_SVC_REASON_SIZE bytes, which the caller reports with
 * engine error 73 when the result is not 0.
 *
 * A decision: picks the auth type of the credential (table below), applies
 * the user's transfer policy for the session's direction (user option
 * authorization_transfer_out_value when this side sends,
 * authorization_transfer_in_value when it receives: absent or "deny"
 * refuses, "allow" also admits sessions without credential, any other
 * value admits only sessions with one), fills the session's authentication
 * record, binds node-database sessions to an access key and moves the
 * engine's docroot to its storage root (vrel_svc_identity.h, or an external
 * storage-root lookup), and logs one line "AUTH <summary> token=<short>
 * storage=<docroot shortened to 11 characters>".
 *
 * Auth types (vrel_auth.h):
 *   1 token_basic           the credential begins "Basic" (any case)
 *   2 bearer_token          the credential begins "Bearer" (any case)
 *   3 client_full_access    client without node credential
 *   4 client_node_user      client with its node-user flag set
 *   5 external_storage      transfer token (kinds 1-4) whose tags hold a
 *                           string at zevora.storage_root
 *   6 token_ops             transfer token (kinds 1-4) without it
 *   7 access_key_token_ops  access-key transfer token (kinds 5 and 6)
 *   8 server_ssh            server session without any credential
 *   0 auth_unknown          anything else
 *
 * External storage root (server options retain_storage_root and
 * retain_storage_root_url): an HTTP or HTTPS GET of
 * "<base URL>/<URL-escaped zevora.storage_root>" answered by a JSON object
 * {"key": storage root, "user": node user} of at most 1022 bytes; HTTPS
 * always verifies the server's certificate chain against the trust store
 * (vrel_ds_sr_set_ca_source; the system's CA bundle by default) and its
 * host name. Without a base URL the hash "esrid:<key>" of the node
 * database gives "storage_root" and "node_user". The tag is the client's
 * word and stands for no credential: a Basic secret, a bearer token or an
 * access-key token is verified against the node database (as
 * setup_node_storage verifies it) before the lookup runs, and a root is
 * taken only when its node user is the access key that credential proved;
 * a credential that does not verify refuses with the reason it gives
 * without a tag, a root of another key with "Authorization refused: the
 * storage root named in the tags is not access key <key>'s". The transfer
 * token of an external_storage session (which names no access key) is
 * verified with the user's token settings before the lookup runs. An
 * access-key token (type 7) opens its key's
 * storage only for the transfer it was made for, whatever the policy
 * value: before the storage root is set up or a storage credential handed
 * over, its head must open with the node's token key for the key it names
 * and the user value, serve this side's direction and not have expired,
 * and its chunks must seal exactly the request's paths (the sources when
 * this side sends, else the destination), or a head the paths of the
 * subchunk sent with it (the head stays open, and a sending server checks
 * each later chunk with its own subchunk); a persistent session keeps a
 * validator of the token (each item an upload adds is checked with it; a
 * sender cannot consult one and refuses a persistent download). A token
 * that does not match refuses the session with "Authorization refused:
 * <reason>", as the admission's token check does.
 *
 * Results: 0; 1 when the policy refuses the session; otherwise an error
 * code (EINVAL, ENOMEM, ENOTENABLED 0x701B with "Node database not
 * available" when the node database cannot be reached, its listener on
 * this machine is not the node's own or it does not answer within its
 * command bound (zv_db.h), ENOTPRESENT 0x701C, EBUFFER, or the node
 * database's code) with a reason written. Storage credentials never reach
 * the log.
 *
 * Threads: each decision runs on its session's own thread. The engine's
 * docroot and module credentials are process-wide and replaced without a
 * lock (one session at a time). The trust-store setting is process-wide
 * and guarded by its own leaf mutex.
 */
#ifndef VREL_SVC_AUTHZ_H
#define VREL_SVC_AUTHZ_H

#include <stddef.h>
#include <stdint.h>

#include "vrel_ds_session.h"
#include "vrel_session_def.h"
#include "vrel_svc_identity.h"
#include "zv_db.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Most reply bytes the external storage-root service may send. */
#define VREL_SVC_ESR_REPLY_MAX 1022
/* Longest request URL of the external storage-root lookup (characters). */
#define VREL_SVC_ESR_URL_MAX 1023
/* Longest storage root and node user kept from a reply (characters). */
#define VREL_SVC_ESR_KEY_MAX 2048
#define VREL_SVC_ESR_USER_MAX 1024
/* Seconds the node-database link may take to reach its server (each command: zv_db.h). */
#define VREL_SVC_DB_TIMEOUT 5
/* Seconds the external lookup may take to connect, and in all. */
#define VREL_SVC_ESR_CONNECT_TIMEOUT 20
#define VREL_SVC_ESR_TIMEOUT 60

/*
 * The server's decision for |session| (see the top): the credential is the
 * definition's token, or the session's head token when the token is empty.
 * A session without identity user id gets "ZEVORA_NODE_ADMIN".
 * Returns 0; 1 with "Authorization refused: user/group %s denied by server.
 *  Auth value is %s" (the option set's name and the policy value, "-" when
 * absent) when the policy or the direction refuses; for an unknown
 * credential EINVAL with "Unknown authentication method" (also recorded as
 * engine error 73 in the session); the storage-root set-up's code ("Failed
 * to set up external storage root (%d): %s" logged); EINVAL for NULL
 * arguments. The AUTH line is logged whenever the decision got that far.
 */
ZV_EXPORT int vrel_ds_session_authentication_server(vrel_ds_session_t *session, char *reason);

/*
 * The client's decision for |session|: the client node-user flag gives type
 * 4, no local token type 3 (both pass); a Basic or Bearer local token runs
 * the node credential set-up against the node database (ENOTENABLED at
 * once when it cannot be reached; "Failed to set up authenticate request
 * (%d): %s" logged); any other local token, an empty one included, is an
 * unknown method as on the server. With the server flag set the token (or
 * head token) is classified instead, and only Basic and Bearer pass to the
 * set-up; the record then carries that credential. Results as the server's.
 */
ZV_EXPORT int vrel_ds_session_authentication_client(vrel_ds_session_t *session, char *reason);

/*
 * The auth type a decision for |session| would choose, without side
 * effects: with the server flag the token when non-empty, else the head
 * token when there is one (an empty head token gives 0), else 8; without
 * it the client node-user flag gives 4, a local token that is there (even
 * empty) is classified, none gives 3. 0 for NULL.
 */
ZV_EXPORT uint32_t vrel_ds_determine_auth_type(const vrel_ds_session_t *session);

/*
 * Classifies one credential text: NULL 0; "Basic..." 1 and "Bearer..." 2
 * (compared without regard to case over 5 and 6 characters); otherwise a
 * transfer token identified in the short form: kinds 5 and 6 give 7, kinds
 * 1 to 4 give 5 when the definition's tags parse and hold a string at
 * zevora.storage_root, else 6; anything else 0. |def| may be NULL (no tags).
 */
#ifdef __cplusplus
ZV_END_DECLS
namespace vrel_svc_detail {
uint32_t _get_auth_type(const char *credential, const vrel_session_def_t *def);
} // namespace vrel_svc_detail
ZV_BEGIN_DECLS
#endif

/*
 * Opens a node-database context from the server options into |*ctx|: the
 * spec "type:<redis|plexstore>:url:<db_host>:<db_port>:5" ("redis",
 * "localhost" and 31415 when no server option set can be had, with the
 * debug line "Could not retrieve server option set for storage root
 * setup."), thread-safe with logging, table "none". Returns 0; EINVAL with
 * "Failed to prepare db spec" or from _vrel_ds_cr_db_open.
 */
ZV_EXPORT int vrel_ds_cr_get_db_ctx(zv_db_ctx_t **ctx);

/*
 * Opens |spec| into |*ctx| (a redis server with the node's password for its
 * port). Returns 0; EINVAL ("Failed[%d] to open db") with |*ctx| cleared.
 */
#ifdef __cplusplus
ZV_END_DECLS
namespace vrel_svc_detail {
int _vrel_ds_cr_db_open(zv_db_ctx_t **ctx, const char *spec);
} // namespace vrel_svc_detail
ZV_BEGIN_DECLS
#endif

/*
 * Storage-root set-up of a server session with a credential: opens the
 * node database (ENOTENABLED when it cannot), tries the external storage
 * root when retain_storage_root is on (an empty retain_storage_root_url
 * meaning the node database's "esrid" records), and runs the node
 * credential set-up (setup_node_storage) when that is off, the option set
 * cannot be had, or the session names no storage root in its tags
 * (_setup_external_store's ENOTPRESENT); every other failure of the
 * external set-up, a credential that does not verify or a root of another
 * key among them, is final. The credential is verified on either path
 * before any root is taken or the session marked authenticated; a transfer
 * token of kinds 1 to 4 (auth type 5) must have been verified by the caller
 * (the server's decision does). Returns 0 or the failing step's code.
 */
ZV_EXPORT int vrel_ds_sr_setup(vrel_ds_session_t *session, char *reason);

/*
 * The external storage root of |session|: the tag zevora.storage_root
 * (ENOTPRESENT without tags, with tags that do not parse or without that
 * string). Then the credential of the session's authentication record is
 * verified: types 1, 2 and 7 through vrel_ds_node_token_authentication
 * over |ctx| (the access key it proves becomes the definition's node user;
 * a failure is returned with that function's reason, ENOTPRESENT and
 * ENOTENABLED given as EINVAL), type 5 is taken as verified by the caller,
 * any other type is refused with "Authorization refused: no credential for
 * the storage root (<type name>)", EINVAL. Only then is the root looked up
 * at |base_url| (may be NULL or empty: the "esrid" record of |ctx|); a
 * root whose node user is not the proven access key is refused with
 * "Authorization refused: the storage root named in the tags is not access
 * key <key>'s", EINVAL. On success the definition's node user becomes the
 * returned node user, the authentication is marked passed, the engine's
 * docroot becomes the old docroot joined with the storage root (at most
 * 2048 characters; path_append's refusal, e.g. EDOCROOT for "..", is
 * returned as is) and the module credentials are refreshed from it. On any
 * failure after the tag the authentication is marked not passed and the
 * docroot is unchanged.
 * Returns 0; ENOTPRESENT as above; the refusals above; EBUFFER for a
 * request URL above 1023 characters; EINVAL with its reason for an
 * unusable reply ("Empty response from external auth server", "Error
 * parsing response from ext-auth-server: %s", "Failed to extract key and
 * node user from response: %s", a refused certificate or another transfer
 * failure, an HTTP status other than 200) or record ("Nil key to storage
 * root", "Could not read esr values (key = '%s')"); "Failed to retrieve
 * storage_root e=%d" is logged for every failure but ENOTPRESENT.
 */
#ifdef __cplusplus
ZV_END_DECLS
namespace vrel_svc_detail {
int _setup_external_store(zv_db_ctx_t *ctx, vrel_ds_session_t *session, const char *base_url,
                          char *reason);

/*
 * Reads "storage_root" and "node_user" of the hash "esrid:<key>" into heap
 * texts |*root| and |*node_user| (the caller frees them). Returns 0;
 * EINVAL ("Nil key to storage root" for an empty key, "Could not read esr
 * values (key = '%s')" when a field is missing or empty, NULL arguments).
 */
int _vrel_ds_sr_esr_from_db(zv_db_ctx_t *ctx, const char *key, char **root, char **node_user);

/*
 * Replaces the engine's module credentials by the user information (still
 * escaped) of its docroot when the docroot is a URI ("://"); a URI without
 * user information clears them. Returns 0 (also for a plain docroot or no
 * engine record); EINVAL for a URI without scheme; the parse's or
 * normalisation's code ("Failed[%d] to parse uri docroot").
 */
int _vrel_ds_sr_update_module_creds(void);
} // namespace vrel_svc_detail
ZV_BEGIN_DECLS
#endif

/* The reply of the external lookup as the write callback collects it. */
typedef struct vrel_svc_esr_reply {
    char data[VREL_SVC_ESR_REPLY_MAX + 1]; /* the bytes so far, terminated */
    size_t len;                            /* bytes in |data| */
    int overflow;                          /* 1 once a write would have passed the limit */
} vrel_svc_esr_reply_t;

/*
 * The libcurl write callback of the lookup: appends the |size| x |nmemb|
 * bytes at |data| to the reply record |userdata| (vrel_svc_esr_reply_t); a reply that would pass
 * VREL_SVC_ESR_REPLY_MAX bytes writes "buf size error\n" to standard error
 * and stops the transfer (returns 0). Returns the bytes taken.
 */
#ifdef __cplusplus
ZV_END_DECLS
namespace vrel_svc_detail {
size_t _storage_root_curl_write_callback(char *data, size_t size, size_t nmemb, void *userdata);
} // namespace vrel_svc_detail
ZV_BEGIN_DECLS
#endif

/*
 * Sets the trust store of the HTTPS lookups: NULL or "" the system's CA
 * bundle, a directory of hashed certificates, or a PEM file of one or more
 * certificates. The text is copied. Returns 0; ENOMEM (the old setting is
 * kept). Verification of the peer and its host name is never switched off.
 */
ZV_EXPORT int vrel_ds_sr_set_ca_source(const char *source);

ZV_END_DECLS

#endif /* VREL_SVC_AUTHZ_H */
