/*
 * vrel_svc_identity.cpp - identity retrieval for sessions on a node
 * database.
 */
#include "vrel_svc_identity.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "authtoken.h"
#include "ovra_db_auth.h"
#include "ovra_db_auth_secret.h"
#include "ovra_db_auth_storage.h"
#include "ovra_db_auth_token.h"
#include "ovra_db_fp.h"
#include "ovra_db_fp_perm.h"
#include "uac_token_approval.h"
#include "vrel.h"
#include "vrel_conf.h"
#include "vrel_svc_identity_internal.h"
#include "vrel_token.h"
#include "zv_encode.h"
#include "zv_except.h"
#include "zv_json.h"
#include "zv_log.h"
#include "zv_logtext.h"
#include "zv_path.h"
#include "zv_str.h"
#include "zv_uri.h"

/* ---- Helpers shared with the authorisation module ---- */

void vrel_svc_detail::_vrel_svc_reason(char *reason, const char *fmt, ...) {
    // The reason buffer is optional throughout the module, so a null one turns the call into a
    // no-op. A caller that does pass one must provide VREL_SVC_REASON_SIZE bytes, because that
    // constant is the bound used below and longer text is cut there.
    if (reason == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(reason, VREL_SVC_REASON_SIZE, fmt, ap);
    va_end(ap);
}

// The error code tells callers why there is no value: ENOENT for null or empty tags, EINVAL for
// text that does not parse, ENODATA when the lookup of a string at |path| fails. The node-user
// branch of Basic authentication words its refusal by this difference. On success the caller owns
// *out and must free() it.
int vrel_svc_detail::_vrel_svc_tag_str(const char *tags, const char *const *path, char **out) {
    if (out != nullptr)
        *out = nullptr;
    if (tags == nullptr || tags[0] == '\0')
        return ENOENT;
    yajl_val tree = zv_json_parse(tags, nullptr, 0);
    if (tree == nullptr)
        return EINVAL;
    zv_json_query_t q = {};
    q.path = const_cast<const char **>(path);
    char *value = nullptr;
    q.type = yajl_t_string;
    int rc = zv_json_get(tree, &q, nullptr, &value);
    // The tree can go before the result is looked at, because the value is a separate heap string
    // and not a pointer into the tree.
    zv_json_free(tree);
    if (rc != 0)
        return ENODATA;
    // A caller that passes no |out| just tests whether the tag exists, so the value has to be
    // released here.
    if (out != nullptr)
        *out = value;
    else
        free(value);
    return 0;
}

// Returns a printable string on every path, so the call can stand directly as a %s argument. The
// result normally points into |buf| and lives as long as that buffer; two uses of one buffer in a
// single log call would overwrite each other.
const char *vrel_svc_detail::_vrel_svc_for_log(const char *uri, char *buf, size_t size) {
    if (buf == nullptr || size == 0)
        return "";
    buf[0] = '\0';
    if (uri == nullptr) {
        zv_str_ncpy(buf, "(null)", size);
        return buf;
    }
    // Only a URI with user information has something to hide; others are shown as they are.
    if (strstr(uri, "://") == nullptr || strchr(uri, '@') == nullptr) {
        zv_str_ncpy(buf, uri, size);
        return buf;
    }
    char *stripped = nullptr;
    // When stripping fails, a fixed word is logged instead of the URI, since at this point the
    // text is known to contain an '@' and may carry a password.
    if (zv_url_stripped(uri, &stripped) != 0 || stripped == nullptr) {
        zv_str_ncpy(buf, "(unprintable)", size);
        return buf;
    }
    zv_str_ncpy(buf, stripped, size);
    free(stripped);
    return buf;
}

// Replaces an owned heap string. The copy is made before the old text is freed, so |text| may
// point at the old value, and on ENOMEM the slot still holds what it held before. A null |text|
// empties the slot.
int vrel_svc_detail::_vrel_svc_set_text(char **slot, const char *text) {
    char *copy = nullptr;
    if (text != nullptr) {
        copy = strdup(text);
        if (copy == nullptr)
            return ENOMEM;
    }
    free(*slot);
    *slot = copy;
    return 0;
}

namespace {

// Each tag path lists the object keys from the root down and ends in nullptr, which marks its end
// for the JSON query. The first two name strings inside the object that kPathNode names.
constexpr const char *kPathFileId[] = {"zevora", "node", "file_id", nullptr};
constexpr const char *kPathAccessKey[] = {"zevora", "node", "access_key", nullptr};
constexpr const char *kPathNode[] = {"zevora", "node", nullptr};

// The name of an auth type in refusal messages.
const char *type_message_name(uint32_t type) {
    switch (type) {
    case VREL_AUTH_TOKEN_BASIC:
        return "Basic";
    case VREL_AUTH_BEARER_TOKEN:
        return "Bearer";
    case VREL_AUTH_ACCESS_KEY_TOKEN_OPS:
        return "Access key";
    default:
        return "INVALID-TOKEN";
    }
}

bool empty(const char *text) {
    return text == nullptr || text[0] == '\0';
}

// A refusal: the reason is written and logged at ERR.
int refuse(int rc, char *reason, const char *fmt, ...) ZV_PRINTF(3, 4);
// Returns |rc| unchanged, so callers can write "return refuse(...)" and fail in one statement. The
// text is built in a local buffer first, which lets it reach the log even when |reason| is null.
int refuse(int rc, char *reason, const char *fmt, ...) {
    char text[VREL_SVC_REASON_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (reason != nullptr)
        zv_str_ncpy(reason, text, VREL_SVC_REASON_SIZE);
    zv_err("%s", text);
    return rc;
}

// Loads the access key |name| into |key| and checks that its storage is enabled.
int load_key(zv_db_ctx_t *ctx, const char *name, ovra_db_auth_access_key_t *key, char *reason) {
    // Both failures return without releasing |key|; it stays with the caller, who initialised it
    // and frees it. A key that exists but has its storage switched off is refused with EINVAL,
    // because no storage root could be built from it.
    zv_log("(access key) Load from %s", name);
    int rc = ovra_db_auth_get_access_key_from_access_key_id(ctx, name, key);
    if (rc != 0)
        return refuse(rc, reason, "Access key (%s) does not exist.", name);
    if (!key->storage_enabled)
        return refuse(EINVAL, reason,
                      "Failed to retrieve storage for access key (%s) - no storage specified",
                      name);
    return 0;
}

// The definition's node file id becomes its local file id (client side).
int take_local_file_id(vrel_session_def_t *def) {
    // A missing local file id is not an error here: node_file_id keeps its former value. Whether a
    // file id is required is decided later, and the bearer path does require one.
    if (empty(def->local_file_id))
        return 0;
    int rc = vrel_svc_detail::_vrel_svc_set_text(&def->node_file_id, def->local_file_id);
    if (rc == 0)
        zv_dbg("session node_file_id set to local_file_id");
    return rc;
}

// Wipes and frees a heap secret.
void wipe_free(char *text) {
    if (text != nullptr) {
        // The wipe has to come before free() and uses explicit_bzero because a plain memset on
        // memory about to be freed may be optimised away. It covers the bytes up to the
        // terminating zero.
        explicit_bzero(text, strlen(text));
        free(text);
    }
}

// The two credentials the storage layer needs for |storage| (NULL when the type has none).
void module_cred_pair(const ovra_db_auth_access_key_storage_t *storage, const char **first,
                      const char **second) {
    *first = *second = nullptr;
    // The two results are borrowed pointers into |storage| and must not be freed or used after the
    // access key is released. Types outside these cases leave both null, which the caller reads as
    // "no module credentials".
    switch (storage->type) {
    case OVRA_DB_AUTH_STORAGE_TYPE_AWS_S3:
        *first = storage->u.aws_s3.access_key_id;
        *second = storage->u.aws_s3.secret_access_key;
        break;
    case OVRA_DB_AUTH_STORAGE_TYPE_CIRRANE_SWIFT:
        *first = storage->u.swift.username;
        *second = storage->u.swift.api_key;
        break;
    case OVRA_DB_AUTH_STORAGE_TYPE_AZURE:
        *first = storage->u.azure.account;
        *second = storage->u.azure.key;
        break;
    case OVRA_DB_AUTH_STORAGE_TYPE_AZURE_SAS:
        *first = storage->u.azure_sas.formatted_user;
        *second = storage->u.azure_sas.formatted_pass;
        break;
    default:
        break;
    }
}

// Hands "escaped first:escaped second" to the engine as module credentials.
int set_module_creds(const char *first, const char *second) {
    // Percent-escaping can turn one byte into three, so each part is given three times its length,
    // plus one byte for the colon and one for the terminator. For "ab" and "c" that is 6 + 1 + 3 +
    // 1 = 11 bytes.
    const size_t need = 3 * strlen(first) + 1 + 3 * strlen(second) + 1;
    char *text = static_cast<char *>(malloc(need));
    if (text == nullptr)
        return ENOMEM;
    // The escape call returns the end of what it wrote, so the colon goes over the terminator and
    // the second part continues right after it.
    char *end = zv_uri_strescape(text, first);
    if (end == nullptr) {
        free(text);
        return EINTERNAL1;
    }
    *end++ = ':';
    if (zv_uri_strescape(end, second) == nullptr) {
        // By now the buffer already holds the first credential, so this error path wipes it too.
        explicit_bzero(text, need);
        free(text);
        return EINTERNAL1;
    }
    vrel_set_module_creds(g_vrel, text);
    // The buffer is wiped and freed as soon as the call returns, so anything the engine keeps must
    // be its own copy and not this pointer.
    explicit_bzero(text, need);
    free(text);
    return 0;
}

// 1 when the rooted canonical |path| is |base| or lies below it.
bool path_within(const char *path, const char *base) {
    // The comparison works on local copies that are rooted and made canonical, so different
    // spellings of one path compare equal. Every failure on the way, such as a path too long for
    // the buffer, answers false, which the caller treats as outside the base.
    char p[ZV_PATH_MAX];
    char b[ZV_PATH_MAX];
    if (zv_str_ncpy(p, path, sizeof(p)) != 0 || zv_str_ncpy(b, base, sizeof(b)) != 0)
        return false;
    if (zv_path_enforce_rootedness(p, sizeof(p)) != 0 ||
        zv_path_enforce_rootedness(b, sizeof(b)) != 0)
        return false;
    if (zv_path_canonical_path(p, p, sizeof(p)) != 0 ||
        zv_path_canonical_path(b, b, sizeof(b)) != 0)
        return false;
    if (zv_path_contains_dotdot(p) || zv_path_contains_dotdot(b))
        return false;
    const size_t n = strlen(b);
    // The root needs its own case: for base "/" the length is 1, and the boundary test below would
    // look at p[1], which is 'a' for "/a", and wrongly say no.
    if (strcmp(b, "/") == 0)
        return true;
    // A shared prefix is not enough; the base must end at a component boundary. With base
    // "/data/a" (n = 7), "/data/a/x" passes because p[7] is '/', while "/data/ab" fails because
    // p[7] is 'b'.
    return strncmp(p, b, n) == 0 && (p[n] == '\0' || p[n] == '/');
}

} // namespace

/* ---- Tags ---- */

int vrel_svc_detail::_vrel_ds_sr_retrieve_node_info_from_tags(vrel_session_def_t *def,
                                                              vrel_auth_t *auth, char *reason) {
    if (def == nullptr || auth == nullptr)
        return EINVAL;
    const uint32_t type = auth->type;
    // Bearer is the strict case: it needs both a file_id and an access_key from the tags, so any
    // gap is a refusal. For the other types the tags are optional, and missing ones leave the
    // definition as it was.
    const bool bearer = type == VREL_AUTH_BEARER_TOKEN;
    const char *name = type_message_name(type);
    if (empty(def->metatags)) {
        zv_dbg("No tags. Continuing.");
        if (bearer)
            return refuse(EINVAL, reason, "Tags missing.  %s token authentication failed",
                          "Bearer");
        return 0;
    }
    yajl_val tree = zv_json_parse(def->metatags, nullptr, 0);
    if (tree == nullptr) {
        zv_dbg("Tags malformed. Continuing");
        if (bearer)
            return refuse(EINVAL, reason, "Tags malformed.  %s token authentication failed",
                          "Bearer");
        // Unlike missing tags, unparsable tags end the attempt for the other types as well: this
        // non-zero code is passed up by the callers. No reason is written here, so the text the
        // client sees is whatever the caller put there or fills in later.
        return ENOTPRESENT;
    }
    int rc = 0;
    zv_json_query_t q = {};
    q.path = const_cast<const char **>(kPathNode);
    // Checking for the enclosing object first separates tags that say nothing about a node from
    // tags that have a node but lack a field. The first case is acceptable for non-bearer types.
    if (zv_json_get_object(tree, &q) != 0) {
        zv_json_free(tree);
        if (bearer)
            return refuse(EINVAL, reason, "Tags empty.  %s token authentication failed", name);
        return 0;
    }
    char *file_id = nullptr;
    q = {};
    q.path = const_cast<const char **>(kPathFileId);
    q.type = yajl_t_string;
    if (zv_json_get(tree, &q, nullptr, &file_id) == 0) {
        // A file_id selects which file's path becomes the session root, so it is accepted just for
        // the three types whose root is worked out from it. For any other type its presence is a
        // refusal, and the fetched string must be freed here.
        if (type != VREL_AUTH_TOKEN_BASIC && !bearer && type != VREL_AUTH_ACCESS_KEY_TOKEN_OPS) {
            free(file_id);
            zv_json_free(tree);
            return refuse(EINVAL, reason,
                          "Malformed request. Tags present with a file_id. %s token "
                          "authentication failed",
                          name);
        }
        zv_dbg("tag zevora.node.file_id=%s", zv::log_bare(file_id).c_str());
        // The definition takes over the fetched string without copying it. An empty string is
        // stored as well; later checks go through empty(), so it counts as having no file id.
        free(def->node_file_id);
        def->node_file_id = file_id;
    } else {
        zv_dbg("Tags present but no file_id. Continuing.");
        if (bearer) {
            zv_json_free(tree);
            return refuse(EINVAL, reason,
                          "Tags present but no file_id.  %s token authentication "
                          "failed",
                          "Bearer");
        }
        zv_dbg("Basic/access key authentication, Tags do not includes a file_id");
    }
    // The access_key tag is not needed here for the other types. Basic authentication reads it on
    // its own, and then only for a node user.
    if (!bearer) {
        zv_json_free(tree);
        return 0;
    }
    char *access_key = nullptr;
    q = {};
    q.path = const_cast<const char **>(kPathAccessKey);
    q.type = yajl_t_string;
    if (zv_json_get(tree, &q, nullptr, &access_key) != 0) {
        zv_json_free(tree);
        zv_dbg("Tags present but no identity/access_key. Continuing.");
        return refuse(EINVAL, reason,
                      "No access_key present in tags. Bearer token authentication failed.");
    }
    zv_json_free(tree);
    zv_dbg("tag zevora.node.access_key=%s", zv::log_bare(access_key).c_str());
    // The key tag was found but is empty. A reason already in the buffer is kept and logged;
    // otherwise one is written. Either way the result is EINVAL and nodeuser keeps its old value.
    if (access_key[0] == '\0') {
        free(access_key);
        if (reason != nullptr && reason[0] != '\0') {
            zv_err("%s", reason);
            return EINVAL;
        }
        return refuse(EINVAL, reason, "Access key is not set. Bearer token authentication failed.");
    }
    // The definition now owns |access_key|. At this stage it is merely the name the client put in
    // the tags; the bearer path uses it to load the key against which the token is validated.
    free(def->nodeuser);
    def->nodeuser = access_key;
    return rc;
}

/* ---- Basic ---- */

int vrel_svc_detail::_vrel_ds_sr_retrieve_ids_from_basic(zv_db_ctx_t *ctx, vrel_session_def_t *def,
                                                         vrel_auth_t *auth,
                                                         ovra_db_auth_access_key_t *key, int server,
                                                         char *reason) {
    if (ctx == nullptr || def == nullptr || auth == nullptr || key == nullptr)
        return EINVAL;
    // This default covers failures that return a code without a text, such as malformed tags or
    // lack of memory. As the buffer is then no longer empty, the general fallback in
    // vrel_ds_node_token_authentication does not replace it.
    vrel_svc_detail::_vrel_svc_reason(reason, "Unknown");
    const char *credential = nullptr;
    // The server takes the credential from the session token and the file id from the tags; the
    // client takes both from its local options. From the decoding on, the two sides share one
    // path.
    if (server) {
        credential = def->token;
        if (empty(credential))
            return refuse(EINVAL, reason, "Basic auth missing credential");
        int rc = vrel_svc_detail::_vrel_ds_sr_retrieve_node_info_from_tags(def, auth, reason);
        if (rc != 0) {
            zv_err("%s", reason != nullptr ? reason : "Basic auth: tags refused");
            return rc;
        }
    } else {
        credential = def->local_token;
        if (credential == nullptr)
            return refuse(EINVAL, reason, "Basic auth missing credential");
        int rc = take_local_file_id(def);
        if (rc != 0)
            return rc;
    }

    // Everything after "Basic " is the Base64 of "name:password".
    char decoded[VREL_SVC_REASON_SIZE];
    size_t n = 0;
    const size_t len = strlen(credential);
    // The six characters of "Basic " are skipped by length, and at least one more is required.
    // "Basic YTpi" has length 10, so the four characters "YTpi" are decoded to "a:b", giving name
    // "a" and password "b".
    int rc = len > 6 ? zv_str_base64_to_buf(credential + 6, len - 6, decoded, sizeof(decoded), &n)
                     : EINVAL;
    // A result that fills the whole buffer is refused too, because the terminator written at
    // decoded[n] would fall outside it.
    if (rc == 0 && (n >= sizeof(decoded) || memchr(decoded, '\0', n) != nullptr))
        rc = EINVAL; // a zero byte would cut the password short
    if (rc != 0) {
        explicit_bzero(decoded, sizeof(decoded));
        return refuse(EINVAL, reason, "Basic auth incorrect encoding rc=%d", rc);
    }
    decoded[n] = '\0';
    // Splitting at the first colon lets a password contain colons: "a:b:c" gives name "a" and
    // password "b:c". Without a colon the password stays null and is refused below as missing.
    char *colon = strchr(decoded, ':');
    const char *name = decoded;
    const char *password = nullptr;
    if (colon != nullptr) {
        *colon = '\0';
        password = colon + 1;
    }
    if (name[0] == '\0') {
        explicit_bzero(decoded, sizeof(decoded));
        return refuse(EINVAL, reason, "Basic auth missing user (%s)", "-");
    }
    if (empty(password)) {
        // The refusal must be formatted before the wipe, because |name| points into |decoded|.
        rc = refuse(EINVAL, reason, "Basic auth missing password (%s)", name);
        explicit_bzero(decoded, sizeof(decoded));
        return rc;
    }

    char *access_key = nullptr;
    rc = 0;
    // The name is first tried as an access key id with its secret, and when that fails as a node
    // user with a password. Both routes end with |access_key| holding a heap copy of the key id to
    // act as, or with |rc| set.
    if (ovra_db_auth_validate_access_key_secret(ctx, name, password) == 0) {
        access_key = strdup(name);
        if (access_key == nullptr)
            rc = ENOMEM;
    } else if (ovra_db_auth_node_user(ctx, name, password) == 0) {
        // A node user acts as the access key the tags name, when that key runs as this user.
        char *tagged = nullptr;
        int trc = vrel_svc_detail::_vrel_svc_tag_str(def->metatags, kPathAccessKey, &tagged);
        // ENOENT means there were no tags at all, so the client did not say which key to act as.
        // Other codes mean tags that do not parse or that lack the access_key string.
        if (trc == ENOENT) {
            rc = refuse(EINVAL, reason, "No tag specified, node-user impersonation failed");
        } else if (trc != 0) {
            rc = refuse(EINVAL, reason, "Error parsing tag, node-user impersonation failed");
        } else {
            zv_dbg("tag zevora.node.access_key=%s", zv::log_bare(tagged).c_str());
            ovra_db_auth_access_key_t named;
            // A temporary record is used for this check, so |key| stays untouched until the final
            // load. It is initialised first because it is freed below whether or not the lookup
            // succeeds.
            ovra_db_auth_access_key_init(&named);
            int krc = ovra_db_auth_get_access_key_from_access_key_id(ctx, tagged, &named);
            // A correct password is not enough: the named key must exist, must have a node user,
            // and that user must be the one who just logged in. The refusal uses the same words as
            // a wrong password, and the precise cause goes to the log alone.
            if (krc != 0 || empty(named.node_user) || strcmp(named.node_user, name) != 0) {
                zv_err("Node user %s may not act as access key %s", name, tagged);
                rc = refuse(EINVAL, reason, "Basic token bad node user, access_key, or password.");
                free(tagged);
            } else {
                access_key = tagged;
            }
            ovra_db_auth_free_access_key(&named);
        }
    } else {
        rc = refuse(EINVAL, reason, "Basic token bad node user, access_key, or password.");
    }
    // The wipe runs on success and failure alike. |name| and |password| point into this buffer and
    // are unusable from here on, which is why |access_key| is a separate allocation.
    explicit_bzero(decoded, sizeof(decoded));
    if (rc != 0)
        return rc;

    // Both routes load the key here, so the check for enabled storage applies to a node user as
    // well. The session is marked as authenticated after this step and not before.
    rc = vrel_svc_detail::_vrel_svc_set_text(&def->nodeuser, access_key);
    if (rc == 0)
        rc = load_key(ctx, access_key, key, reason);
    free(access_key);
    if (rc != 0)
        return rc;
    vrel_auth_set_valid_sess_auth(auth);
    return 0;
}

/* ---- Bearer ---- */

int vrel_svc_detail::_vrel_ds_sr_retrieve_ids_from_token_bearer(zv_db_ctx_t *ctx,
                                                                vrel_session_def_t *def,
                                                                vrel_auth_t *auth,
                                                                ovra_db_auth_access_key_t *key,
                                                                int server, char *reason) {
    if (ctx == nullptr || def == nullptr || auth == nullptr || key == nullptr)
        return EINVAL;
    const char *credential = nullptr;
    int rc = 0;
    // Both sides must end up with a file id and an access key name in the definition before the
    // token is looked at. The server gets them from the tags, the client from local_file_id and
    // local_access_key.
    if (server) {
        rc = vrel_svc_detail::_vrel_ds_sr_retrieve_node_info_from_tags(def, auth, reason);
        if (rc != 0) {
            zv_err("%s", reason != nullptr ? reason : "Bearer auth: tags refused");
            return rc;
        }
        credential = def->token;
    } else {
        if ((rc = take_local_file_id(def)) != 0)
            return rc;
        credential = def->local_token;
        if (empty(def->local_access_key))
            return refuse(EINVAL, reason,
                          "Invalid local authentication, no local_access_key present");
        if ((rc = vrel_ds_sr_set_local_access_key(def)) != 0)
            return rc;
    }
    // Seven is the length of "Bearer " with its space, so at least one character of token must
    // follow: "Bearer x" has length 8 and passes this test.
    if (credential == nullptr || strlen(credential) <= 7)
        return refuse(EINVAL, reason,
                      "Failed to extract JSON data from bearer token "
                      "(access_key='%s')",
                      def->nodeuser != nullptr ? def->nodeuser : "");
    // This also catches a file id that is present but empty, which the tag step stores without
    // complaint.
    if (empty(def->node_file_id))
        return refuse(EINVAL, reason, "Must specify file_id when using Bearer token.");
    // The key has to be loaded before the token is judged, because validation below is done
    // against this key.
    if ((rc = load_key(ctx, def->nodeuser, key, reason)) != 0)
        return rc;

    const char *bearer = credential + 7;
    char *json = nullptr;
    ovra_db_fp_access_id_t identity = {};
    ovra_db_auth_scope_t scope = {};
    int64_t expiry = 0;
    unsigned char *signature = static_cast<unsigned char *>(malloc(OVRA_DB_AUTH_SIG_SIZE));
    size_t sig_len = 0;
    if (signature == nullptr)
        return ENOMEM;
    // This step unpacks the token into identity, scope, expiry and signature without yet proving
    // anything about them. None of these values may reach the definition before the validation
    // below has returned 0.
    rc = ovra_db_auth_get_info_from_token(bearer, strlen(bearer), &json, &identity, &scope, &expiry,
                                          signature, &sig_len);
    if (rc != 0) {
        free(signature);
        return refuse(rc, reason, "Failed to extract JSON data from bearer token (access_key='%s')",
                      def->nodeuser);
    }
    char *message = nullptr;
    rc = ovra_db_auth_validate_bearer_token(key, expiry, &scope, json, strlen(json), signature,
                                            sig_len, &message);
    if (rc != 0) {
        // The return value is ignored on purpose: |rc| already holds the code, and the call is
        // made for its text and log line. Control must still fall through to the clean-up at the
        // end.
        refuse(rc, reason, "Could not validate bearer token (access_key='%s'), SSL Error: %s",
               def->nodeuser, message != nullptr ? message : "");
    } else if (identity.group_count > VREL_SVC_MAX_GROUPS) {
        rc = refuse(EINVAL, reason, "Number of groups (%zu) exceeds maximum (%d)",
                    static_cast<size_t>(identity.group_count), VREL_SVC_MAX_GROUPS);
    } else {
        // Admin rights come from the scope's role, compared exactly and with case, and not from
        // the identity. A scope without a role gives no admin rights.
        const int admin = scope.role != nullptr && strcmp(scope.role, "admin") == 0;
        rc = vrel_svc_detail::_vrel_svc_set_text(&def->node_id_user, identity.user_id);
        if (rc == 0) {
            // The definition takes over the identity's group texts.
            for (uint32_t i = 0; i < def->text_count; i++)
                free(def->texts[i]);
            // The group array is moved and not copied. Clearing the pointer and count in
            // |identity| afterwards is what keeps the clean-up below from freeing texts that the
            // definition now owns; user_id needs no such step because it was duplicated.
            free(def->texts);
            def->texts = identity.group_ids;
            def->text_count = static_cast<uint32_t>(identity.group_count);
            identity.group_ids = nullptr;
            identity.group_count = 0;
            def->admin = admin ? 1 : 0;
            vrel_auth_set_valid_sess_auth(auth);
        }
    }
    // Success, failed validation and too many groups all meet here, so each parsed piece is
    // released in one place.
    free(message);
    free(json);
    free(signature);
    ovra_db_auth_free_scope(&scope);
    ovra_db_fp_free_access_id(&identity);
    return rc;
}

/* ---- Access-key transfer tokens ---- */

int vrel_svc_detail::_auth_token_user_retrieve(const char *token,
                                               const zv_uac_user_option_set_t *uos, char *user,
                                               size_t size, int64_t *expiry) {
    if (user == nullptr || size == 0)
        return EINVAL;
    // Cleared before any check that can fail, so after an error the caller finds an empty name and
    // not leftover bytes.
    user[0] = '\0';
    if (uos == nullptr) {
        zv_err("No user loaded to decrypt token with");
        return EINVAL;
    }
    if (empty(token)) {
        zv_err("No token to extract user from");
        return EINVAL;
    }
    authtoken_info_t *info = static_cast<authtoken_info_t *>(calloc(1, sizeof(authtoken_info_t)));
    if (info == nullptr)
        return ENOMEM;
    info->form = AUTHTOKEN_INFO_LONG;
    // The phrase is borrowed from |uos|, either the key file or the key according to the
    // configured type. The caller therefore has to hold |uos| until this method returns.
    info->pass_phrase = uos->token_encryption_type == ZV_UAC_TOKEN_KEYFILE_TYPE
                            ? uos->token_encryption_keyfile
                            : uos->token_encryption_key;
    int rc = authtoken_identify(token, info);
    if (rc != 0) {
        zv_err("Failed[%d] to identify token: %s", rc, info->reason);
    } else {
        // A user name that does not fit is reported as EBUFFER, because a shortened name could
        // match a different access key.
        rc = zv_str_ncpy(user, info->user_name, size) == 0 ? 0 : EBUFFER;
        if (expiry != nullptr)
            *expiry = info->expiry;
    }
    // The record holds the decrypted details of the token, so it is wiped as a whole before it is
    // freed. The pass phrase it points to belongs to |uos| and is left alone.
    explicit_bzero(info, sizeof(*info));
    free(info);
    return rc;
}

/* ---- Identification ---- */

int vrel_ds_node_token_authentication(zv_db_ctx_t *ctx, vrel_session_def_t *def, vrel_auth_t *auth,
                                      ovra_db_auth_access_key_t *key, int server, char *reason) {
    if (ctx == nullptr || def == nullptr || auth == nullptr || key == nullptr)
        return EINVAL;
    int rc = 0;
    // Transfer tokens are handled on the server side alone; a client presenting this type falls
    // through to the unrecognised branch and gets ENOTPRESENT.
    if (server && auth->type == VREL_AUTH_ACCESS_KEY_TOKEN_OPS) {
        char user[1024];
        int64_t expiry = 0;
        zv_uac_user_option_set_t *uos = conf_uos_acquire();
        rc = vrel_svc_detail::_auth_token_user_retrieve(auth->token, uos, user, sizeof(user),
                                                        &expiry);
        // The options can be released before the result is examined, since the name and expiry are
        // already in local variables.
        conf_uos_release(uos);
        if (rc != 0) {
            refuse(rc, reason, "Failed to process access key from token ops.");
        } else if (user[0] == '\0') {
            rc = refuse(ENOTPRESENT, reason,
                        "Failed to process access key from token ops (null storage).");
        } else if (expiry != 0 && expiry < static_cast<int64_t>(time(nullptr))) {
            // An expiry of 0 means the token carries no time limit and skips this test. Otherwise
            // a token is still good in the second it expires: with expiry 1000 it passes at time
            // 1000 and is refused at 1001. The age goes to the log, while the reason stays
            // general.
            zv_err("Access key token expired %lld seconds ago",
                   static_cast<long long>(time(nullptr) - expiry));
            rc = refuse(EINVAL, reason, "Failed to process access key from token ops.");
        } else if ((rc = vrel_svc_detail::_vrel_ds_sr_retrieve_node_info_from_tags(def, auth,
                                                                                   reason)) != 0) {
            zv_err("%s", reason != nullptr ? reason : "Access key token: tags refused");
        } else if ((rc = vrel_svc_detail::_vrel_svc_set_text(&def->nodeuser, user)) == 0 &&
                   (rc = load_key(ctx, user, key, reason)) == 0) {
            // Reached when each step of the chain has succeeded: name decrypted, not expired, tags
            // accepted, name stored and key loaded. Reading the tags late means that a bad token
            // leaves the definition unchanged.
            vrel_auth_set_valid_sess_auth(auth);
        }
    } else if (!server && auth->type == VREL_AUTH_CLIENT_FULL_ACCESS) {
        // This client type is let through without a lookup: |key| stays as the caller initialised
        // it, and the session is not marked as authenticated here.
        return 0;
    } else if (auth->type == VREL_AUTH_BEARER_TOKEN) {
        rc = vrel_svc_detail::_vrel_ds_sr_retrieve_ids_from_token_bearer(ctx, def, auth, key,
                                                                         server, reason);
    } else if (auth->type == VREL_AUTH_TOKEN_BASIC) {
        rc = vrel_svc_detail::_vrel_ds_sr_retrieve_ids_from_basic(ctx, def, auth, key, server,
                                                                  reason);
    } else {
        // The token is not logged raw; vrel_token_print renders it into this small buffer.
        // ENOTPRESENT then tells the caller that the token was not of a usable kind, as opposed to
        // EINVAL for one that was refused.
        char shown[64];
        vrel_token_print(auth->token, shown, sizeof(shown));
        if (server)
            zv_dbg("OVRA Token format not recognized.  Must be ATA, Basic or Bearer (%s)", shown);
        else
            zv_dbg("Must be Basic or Bearer (%s)", shown);
        rc = ENOTPRESENT;
    }
    // Fills in a text when a step failed without giving one, and leaves a more precise reason
    // alone. It relies on the caller passing a buffer that starts as an empty string.
    if (rc != 0 && reason != nullptr && reason[0] == '\0')
        vrel_svc_detail::_vrel_svc_reason(reason, "Failed to process token.");
    return rc;
}

/* ---- Storage root ---- */

int vrel_svc_detail::_get_storage_uri(zv_db_ctx_t *ctx, const char *tenant, const char *file_id,
                                      char *out, const char *storage_uri, const char *within) {
    if (ctx == nullptr || tenant == nullptr || file_id == nullptr || out == nullptr ||
        storage_uri == nullptr)
        return EINVAL;
    // |out| must have VREL_SVC_ROOT_SIZE bytes, the bound used for the append below. It is emptied
    // up front, and again if the append fails, so no partial URI is left behind.
    out[0] = '\0';
    // The file id is the client's.
    const std::string shown_id = zv::log_bare(file_id);
    char *path = nullptr;
    int rc = ovra_db_fp_get_file_path(ctx, tenant, file_id, &path);
    if (rc != 0) {
        zv_err("Error retrieving path for tenant_id=%s, file_id=%s, rc=%d.", tenant,
               shown_id.c_str(), rc);
        return rc;
    }
    if (path == nullptr) {
        zv_err("Path is NULL for tenant_id=%s, file_id=%s.", tenant, shown_id.c_str());
        return EINVAL;
    }
    zv_dbg("OVRA storage_path=%s", path);
    // The path found for a file id must lie inside the access key's own path, or a key limited to
    // one folder could reach the tenant's other files. A null |within| means there is no such
    // limit, which the caller passes for a master key.
    if (within != nullptr && !path_within(path, within)) {
        zv_err("File id %s of tenant_id=%s lies outside the access key's path %s", shown_id.c_str(),
               tenant, within);
        free(path);
        return EINVAL;
    }
    rc = zv_uristr_path_append(storage_uri, path, out, VREL_SVC_ROOT_SIZE);
    if (rc != 0) {
        out[0] = '\0';
        zv_err("Error appending path for tenant_id=%s, file_id=%s, rc=%d.", tenant,
               shown_id.c_str(), rc);
    }
    free(path);
    return rc;
}

// Requires a key already loaded by the authentication step. On success *root is a heap string
// owned by the caller, but it can also be null with a return of 0 when no root came out, so
// callers must test both.
int vrel_svc_detail::_vrel_ds_sr_return_storage_root_from_node_storage(
    zv_db_ctx_t *ctx, vrel_session_def_t *def, vrel_auth_t *auth, ovra_db_auth_access_key_t *key,
    char **root, char *reason) {
    if (root == nullptr) {
        vrel_svc_detail::_vrel_svc_reason(reason,
                                          "Internal error. Could not process storage_root.");
        return EINVAL;
    }
    *root = nullptr;
    if (key == nullptr || ctx == nullptr || def == nullptr || auth == nullptr) {
        vrel_svc_detail::_vrel_svc_reason(reason,
                                          "Internal error. Access Key did not retrieve correctly");
        return EINVAL;
    }
    const int stype = key->storage != nullptr ? key->storage->type : 0;
    if (stype < OVRA_DB_AUTH_STORAGE_TYPE_LOCAL || stype > OVRA_DB_AUTH_STORAGE_TYPE_AZURE_SAS) {
        vrel_svc_detail::_vrel_svc_reason(reason, "Storage type not supported (%d)", stype);
        return EINVAL;
    }
    char shown[VREL_SVC_ROOT_SIZE];
    const char *first = nullptr;
    const char *second = nullptr;
    module_cred_pair(key->storage, &first, &second);
    // Both halves are required; a storage record with just one of them is treated as having no
    // credentials, and the engine is not given any. The log shows only whether they are set.
    const bool creds = !empty(first) && !empty(second);
    zv_dbg("OVRA storage_uri=%s creds=%s",
           vrel_svc_detail::_vrel_svc_for_log(key->uri, shown, sizeof(shown)),
           creds ? "(set)" : "(none)");
    int rc = 0;
    // This writes to the global engine record, so g_vrel must exist; setup_node_storage checks
    // that before calling. It also happens before the permission check, so a later refusal does
    // not undo it.
    if (creds && (rc = set_module_creds(first, second)) != 0) {
        vrel_svc_detail::_vrel_svc_reason(
            reason, "Failed to retrieve storage path by node file id %s e=%d",
            def->node_file_id != nullptr ? def->node_file_id : "(null)", rc);
        zv_err("%s", reason != nullptr ? reason : "module credentials");
        return rc;
    }

    char *tenant = nullptr;
    char *out = static_cast<char *>(calloc(1, VREL_SVC_ROOT_SIZE));
    if (out == nullptr)
        return ENOMEM;
    const bool file = !empty(def->node_file_id);
    // The file id, the identity's user and the access key are the client's texts.
    const std::string shown_id = zv::log_bare(file ? def->node_file_id : "(null)");
    const std::string shown_user =
        zv::log_bare(def->node_id_user != nullptr ? def->node_id_user : "(null)");
    // A master key has no path limit. For other keys this value serves twice: as the boundary for
    // a file id, and as the root itself when no file id was given.
    const char *within = key->master ? nullptr : key->path;
    rc = ovra_db_auth_get_tenant_id_from_access_key(ctx, key->access_key, &tenant);
    if (rc == 0) {
        switch (auth->type) {
        case VREL_AUTH_TOKEN_BASIC:
        case VREL_AUTH_ACCESS_KEY_TOKEN_OPS:
            // There are three outcomes, from narrow to wide. With a file id the root is that
            // file's path, checked against |within|; without one it is the key's own path; and for
            // a key without a path limit it is the plain storage URI.
            if (file)
                rc = vrel_svc_detail::_get_storage_uri(ctx, tenant, def->node_file_id, out,
                                                       key->uri != nullptr ? key->uri : "", within);
            else if (within != nullptr)
                rc = zv_uristr_path_append(key->uri != nullptr ? key->uri : "", within, out,
                                           VREL_SVC_ROOT_SIZE);
            else
                rc = zv_str_ncpy(out, key->uri != nullptr ? key->uri : "", VREL_SVC_ROOT_SIZE);
            if (rc == 0)
                vrel_auth_set_valid_sess_root(auth);
            zv_dbg("OVRA file_id=%s path=%s (rc=%d)", shown_id.c_str(),
                   vrel_svc_detail::_vrel_svc_for_log(out, shown, sizeof(shown)), rc);
            break;
        case VREL_AUTH_BEARER_TOKEN: {
            // The identity only borrows its pointers from the definition, so it must not be
            // released with ovra_db_fp_free_access_id, which would free texts the definition still
            // owns.
            ovra_db_fp_access_id_t id = {};
            id.user_id = def->node_id_user;
            id.group_ids = def->texts;
            id.group_count = def->text_count;
            id.admin = def->admin;
            int level = 0;
            const char *fid = file ? def->node_file_id : "";
            rc = ovra_db_fp_get_recursive_access_level_for_file(ctx, tenant, fid, &id, &level);
            if (rc != 0) {
                zv_err("Failed to verify permissions for file_id=%s user_id=%s (%d)",
                       zv::log_bare(fid).c_str(), shown_user.c_str(), rc);
                zv_err("Insufficient permissions (%d) file_id=%s", rc, zv::log_bare(fid).c_str());
                break;
            }
            zv_dbg("Permissions for file_id=%s user_id=%s access_level=%d",
                   zv::log_bare(fid).c_str(), shown_user.c_str(), level);
            // Edit access is the default, and view access is enough just for a plain read. A send
            // with none of the three options that alter the source needs VIEW; a send that also
            // moves its sources, or any other direction, needs EDIT.
            int needed = OVRA_DB_FP_ACCESS_LEVEL_EDIT;
            if ((def->xopt_flags & (VREL_SVC_XOPT_REMOVE_SOURCES | VREL_SVC_XOPT_REMOVE_EMPTY_DIRS |
                                    VREL_SVC_XOPT_MOVE_SOURCES)) == 0 &&
                def->direction == VREL_DIR_SEND)
                needed = OVRA_DB_FP_ACCESS_LEVEL_VIEW;
            // Levels are compared as numbers, so a higher level satisfies a lower requirement. A
            // refusal sets rc to 1, which the client sees as "e=1" in the reason.
            if (level < needed) {
                zv_err("Insufficient permissions (%d) file_id=%s", 1, zv::log_bare(fid).c_str());
                rc = 1;
                break;
            }
            rc = vrel_svc_detail::_get_storage_uri(ctx, tenant, fid, out,
                                                   key->uri != nullptr ? key->uri : "", within);
            if (rc == 0)
                vrel_auth_set_valid_sess_root(auth);
            zv_dbg("OVRA file_id=%s path=%s (rc=%d)", zv::log_bare(fid).c_str(),
                   vrel_svc_detail::_vrel_svc_for_log(out, shown, sizeof(shown)), rc);
            break;
        }
        default:
            zv_err("Authentication method not supported (%d)", static_cast<int>(auth->type));
            // An unsupported type leaves rc at 0 with an empty result. That becomes a null root
            // below, and setup_node_storage turns it into a refusal.
            out[0] = '\0';
            break;
        }
    }
    if (rc != 0) {
        // Each failure inside the switch ends here, with one reason text for the client; the exact
        // cause has already been logged. ENOTPRESENT gets the reason but no error line.
        out[0] = '\0';
        vrel_svc_detail::_vrel_svc_reason(
            reason, "Failed to retrieve storage path by node file id %s e=%d",
            def->node_file_id != nullptr ? def->node_file_id : "(null)", rc);
        if (rc != ENOTPRESENT)
            zv_err("%s", reason != nullptr ? reason : "storage root");
        free(out);
        free(tenant);
        return rc;
    }
    free(tenant);
    // An empty string is never handed out as a root: the caller sees null, so a single test is
    // enough to detect that there is none.
    if (out[0] == '\0') {
        free(out);
        return 0;
    }
    zv_log("Node storage access_key=%s identity_user=%s file_id=%s root=%s",
           zv::log_bare(key->access_key != nullptr ? key->access_key : "(null)").c_str(),
           shown_user.c_str(), shown_id.c_str(),
           vrel_svc_detail::_vrel_svc_for_log(out, shown, sizeof(shown)));
    *root = out;
    return 0;
}

/* ---- The whole set-up ---- */

int setup_node_storage(zv_db_ctx_t *ctx, vrel_ds_session_t *session, char *reason) try {
    if (ctx == nullptr || session == nullptr || session->sess.def == nullptr)
        return EINVAL;
    vrel_session_t *s = &session->sess;
    vrel_auth_t *auth = &s->auth;
    // A missing token gives ENOTPRESENT and not EINVAL, so the caller can tell "nothing presented"
    // from "refused". The text reads "No token presented." on the server and "No local token
    // presented." on the client.
    if (empty(auth->token)) {
        vrel_svc_detail::_vrel_svc_reason(reason, "Invalid authentication.  No %stoken presented.",
                                          s->server ? "" : "local ");
        return ENOTPRESENT;
    }
    if (g_vrel == nullptr) {
        vrel_svc_detail::_vrel_svc_reason(reason, "Internal error: no engine record.");
        return EINVAL;
    }
    ovra_db_auth_access_key_t key;
    // Initialised before the first step that can fail, because the key is freed at the end whether
    // or not it was ever loaded.
    ovra_db_auth_access_key_init(&key);
    char *root = nullptr;
    // Authentication has to come first: it fills in |key| and the node fields of the definition,
    // and the storage step builds the root from them.
    int rc = vrel_ds_node_token_authentication(ctx, s->def, auth, &key, s->server, reason);
    if (rc == 0)
        rc = vrel_svc_detail::_vrel_ds_sr_return_storage_root_from_node_storage(
            ctx, s->def, auth, &key, &root, reason);
    if (rc == 0 && empty(root)) {
        // Without a root the session would run in the whole docroot: refuse it.
        if (reason != nullptr && reason[0] == '\0')
            vrel_svc_detail::_vrel_svc_reason(reason, "Invalid storage root for token.");
        zv_err("%s", reason != nullptr ? reason : "Invalid storage root for token.");
        rc = EINVAL;
    }
    if (rc == 0) {
        char joined[VREL_SVC_ROOT_SIZE];
        // The new docroot is the current one with the root appended, and it replaces the global
        // value. A second call in the same process would therefore append to the result of the
        // first. If the join or the copy fails, the old docroot stays in place.
        rc = path_append(g_vrel->docroot != nullptr ? g_vrel->docroot : "", root, joined,
                         sizeof(joined));
        if (rc != 0) {
            vrel_svc_detail::_vrel_svc_reason(reason, "Could not append path for token.");
            zv_err("Could not append path for token.");
        } else if ((rc = vrel_svc_detail::_vrel_svc_set_text(&g_vrel->docroot, joined)) == 0) {
            char shown[VREL_SVC_ROOT_SIZE];
            zv_dbg("new docroot=%s",
                   vrel_svc_detail::_vrel_svc_for_log(joined, shown, sizeof(shown)));
        }
        // The joined path can carry user information from the storage URI, which is also why it is
        // logged through _vrel_svc_for_log. The docroot keeps its own copy, so the local one can
        // be wiped.
        explicit_bzero(joined, sizeof(joined));
    }
    ovra_db_auth_free_access_key(&key);
    wipe_free(root);
    return rc;
} catch (...) {
    // Building the std::string values used for logging can throw, for example when memory runs
    // out. The handler turns that into an ordinary error code, so callers deal with return values
    // alone.
    return zv::exception_code(__func__);
}

// Client-side counterpart of reading the access_key tag: it puts the local key name into nodeuser,
// from which the bearer path loads the key. An empty name is refused with EINVAL and leaves
// nodeuser unchanged.
int vrel_ds_sr_set_local_access_key(vrel_session_def_t *def) {
    if (def == nullptr || empty(def->local_access_key))
        return EINVAL;
    int rc = vrel_svc_detail::_vrel_svc_set_text(&def->nodeuser, def->local_access_key);
    if (rc == 0)
        zv_dbg("session nodeuser set to local_access_key: %s", def->nodeuser);
    return rc;
}
