/*
 * vrel_svc_authz.cpp - session authorisation: auth types, transfer policy,
 * the server's and the client's decisions, and the storage-root set-up
 * with its external lookup.
 */
#include "vrel_svc_authz.h"

#include <curl/curl.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "authtoken.h"
#include "authtoken_chunked.h"
#include "http_socket_classes_tls.h"
#include "ovra_db_auth.h"
#include "uac_cache.h"
#include "uac_token_approval.h"
#include "vrel.h"
#include "vrel_conf.h"
#include "vrel_error.h"
#include "vrel_svc_curl.h"
#include "vrel_svc_identity_internal.h"
#include "vrel_token.h"
#include "zv_db_hash.h"
#include "zv_db_reply.h"
#include "zv_db_server.h"
#include "zv_encode.h"
#include "zv_except.h"
#include "zv_json.h"
#include "zv_log.h"
#include "zv_logtext.h"
#include "zv_str.h"
#include "zv_thread.h"
#include "zv_uri.h"

namespace {

// Null-terminated path to the tag zevora.storage_root in the session's metatags. _get_auth_type
// tests it for presence and _setup_external_store reads its value, so both must keep using this
// one path; otherwise a transfer token could be classed as external storage and then find no root
// to look up.
constexpr const char *kPathStorageRoot[] = {"zevora", "storage_root", nullptr};

// Trust store of the HTTPS lookups (NULL: the system's bundle). Leaf lock.
zv_mutex_t g_ca_lock = ZV_MUTEX_INITIALIZER;
// Heap copy owned by this variable. vrel_ds_sr_set_ca_source frees and replaces it, so a reader
// must duplicate the text while holding g_ca_lock, as http_get does, and not keep the pointer past
// the unlock.
char *g_ca_source = nullptr;

// Treats null and "" alike. Several decisions below test the bare pointer instead, and there the
// difference between a missing and an empty text chooses the auth type.
bool empty(const char *text) {
    return text == nullptr || text[0] == '\0';
}

// The credential a server decides on: the token, else the head token (may be "").
const char *server_credential(const vrel_session_t *s) {
    const vrel_session_def_t *def = s->def;
    // An empty token counts as missing here, so a session that carries just a head token is still
    // decided on that head.
    if (def != nullptr && !empty(def->token))
        return def->token;
    return s->head_token;
}

// The direction a decision works in: 1 when this side sends, 2 when it receives, 0 neither.
int effective_direction(const vrel_session_def_t *def) {
    // Sending is tested first and wins when the two fields disagree: direction 2 with bwmeas_op 1
    // gives 1, while direction 0 with bwmeas_op 2 gives 2. The result picks the policy value, the
    // token action and the paths that are checked, so these must all use this function and not
    // def->direction.
    if (def->direction == VREL_DIR_SEND || def->bwmeas_op == VREL_DIR_SEND)
        return VREL_DIR_SEND;
    if (def->direction == VREL_DIR_RECV || def->bwmeas_op == VREL_DIR_RECV)
        return VREL_DIR_RECV;
    return 0;
}

// The AUTH line that ends every decision.
void log_auth_line(const vrel_session_t *s) {
    char summary[2048];
    char token[64];
    vrel_auth_log_check(&s->auth, summary, sizeof(summary));
    // The log gets the printable form from vrel_token_print, not the credential as it was
    // received. Keep it that way for any new log line about a session.
    vrel_token_print(s->auth.token, token, sizeof(token));
    const char *docroot = g_vrel != nullptr ? g_vrel->docroot : nullptr;
    if (empty(docroot)) {
        zv_log("AUTH %s token=%s storage=(no docroot)", summary, token);
        return;
    }
    // The docroot can be a URI with user information in it, so it goes through _vrel_svc_for_log
    // before it is shortened. The shortened text is a heap string freed below; if it can't be
    // made, the AUTH line is still written with "-" as its storage.
    char shown[VREL_SVC_ROOT_SIZE];
    char *short_root = zv_utf8_compress_string_with_ellipsis(
        vrel_svc_detail::_vrel_svc_for_log(docroot, shown, sizeof(shown)), nullptr, 11, 1);
    if (short_root == nullptr) {
        zv_err("Error compressing storage root for logging");
        zv_log("AUTH %s token=%s storage=-", summary, token);
        return;
    }
    zv_log("AUTH %s token=%s storage=%s", summary, token, short_root);
    free(short_root);
}

// Fills the record's remaining texts (step "complete the record").
int complete_record(vrel_session_t *s, const char *system_user) {
    vrel_auth_t *auth = &s->auth;
    const vrel_session_def_t *def = s->def;
    // Unlike the texts below, this one is borrowed from the session definition and not copied. The
    // record must therefore be completed after the storage set-up, which may replace
    // def->nodeuser, and the pointer is good only as long as that text stays in place.
    auth->access_key = def->nodeuser;
    int rc = vrel_svc_detail::_vrel_svc_set_text(&auth->remote_user, def->remoteuser);
    if (rc == 0)
        rc = vrel_svc_detail::_vrel_svc_set_text(&auth->remote_host, def->remotehost);
    if (rc == 0)
        rc = vrel_svc_detail::_vrel_svc_set_text(&auth->system_user, system_user);
    return rc;
}

// An unknown credential: the record refuses type 0; the session records error 73.
int unknown_method(vrel_session_t *s, uint32_t type, int direction, const char *credential,
                   char *reason) {
    // The record is initialised even for a refusal, so that the caller can complete it and log it.
    // The last line turns a zero result into EINVAL, which means this function can't report
    // success whatever vrel_auth_init returns.
    int rc = vrel_auth_init(&s->auth, VREL_AUTH_UNKNOWN, s->server, direction, credential);
    char shown[64];
    zv_err("Unknown authentication method: auth_type=%d, rc=%d, token=%s", static_cast<int>(type),
           rc, vrel_token_print(credential, shown, sizeof(shown)));
    // The refusal is stored twice: in the session's error for code that looks at the session
    // later, and in the reason text for the direct caller.
    vrel_error(&s->error, VREL_E_MGMT_AUTH_REFUSED, "Unknown authentication method");
    vrel_svc_detail::_vrel_svc_reason(reason, "Unknown authentication method");
    return rc != 0 ? rc : EINVAL;
}

// Builds and logs the text of a policy refusal and returns 1, so a caller can hand the result
// straight back. A missing option set, user name or policy value is shown as "-". Callers must
// still hold the option set, since both the user name and |value| are read from it.
int refuse_policy(char *reason, const zv_uac_user_option_set_t *uos, const char *value) {
    vrel_svc_detail::_vrel_svc_reason(
        reason, "Authorization refused: user/group %s denied by server.  Auth value is %s",
        uos != nullptr && uos->user_name[0] != '\0' ? uos->user_name : "-",
        !empty(value) ? value : "-");
    zv_log("%s", reason != nullptr ? reason : "Authorization refused");
    return 1;
}

/* ---- Transfer token of an external-storage session ---- */

// The paths a single token must cover: the sources when this side sends, else the destination.
char **token_paths(const vrel_session_t *s, int direction) {
    const vrel_session_def_t *def = s->def;
    // When receiving, the list is the destination and a null terminator. In both directions the
    // entries are borrowed from the session, so the caller frees the list itself and not its
    // strings. Null means that memory ran out.
    if (direction != VREL_DIR_SEND) {
        char **list = static_cast<char **>(calloc(2, sizeof(char *)));
        if (list != nullptr)
            list[0] = def->dest;
        return list;
    }
    char *const *src = s->src_paths;
    uint32_t count = s->src_count;
    // Without a source list of its own the session falls back to the current path chunk. The slots
    // are used as a ring, so the chunk index is reduced modulo the slot count; a slot without
    // paths counts as empty.
    if (src == nullptr) {
        const vrel_pathchunk_t *c = &def->chunks[def->chunk_index % VREL_PATHCHUNK_SLOTS];
        src = c->paths;
        count = c->paths != nullptr ? c->count : 0;
    }
    // A pair list alternates source and destination, and just the sources are wanted, so every
    // second entry is taken. With 5 entries and step 2 the list gets 5 / 2 + 2 = 4 slots: entries
    // 0, 2 and 4 and the null terminator. The extra 2 covers the odd entry as well as the end.
    const uint32_t step = def->pair_list ? 2 : 1;
    char **list = static_cast<char **>(calloc(count / step + 2, sizeof(char *)));
    if (list == nullptr)
        return nullptr;
    uint32_t n = 0;
    for (uint32_t i = 0; i < count && src[i] != nullptr; i += step)
        list[n++] = src[i];
    return list;
}

// Opens the head |head| with the user's token settings; 0 when it is sealed for this node.
int verify_head(const char *head, const char *user, const zv_uac_user_option_set_t *uos, int action,
                char *why) {
    // Starting a dechunker is what checks the head. Just the verdict is wanted here, so the
    // dechunker is closed at once, also when the start failed but left one behind.
    authtoken_dechunker_t *holder = nullptr;
    int rc = uac_start_dechunking_token(user, uos, action, nullptr, head, &holder, why);
    if (holder != nullptr)
        authtoken_stop_dechunking_token(&holder);
    return rc;
}

/*
 * The token of an external_storage session picks the storage root and the
 * node user: it must be a token of this node for this user and direction
 * before the lookup runs. Single tokens are approved for the session's
 * paths; chunked tokens have their head opened (their paths are checked
 * chunk by chunk while the session runs).
 */
int verify_storage_token(vrel_session_t *s, const char *credential, int direction, char *reason) {
    const vrel_session_def_t *def = s->def;
    const char *user = def->remoteuser != nullptr ? def->remoteuser : "";
    // The token's own action: a download when this side sends, an upload when it receives.
    const int action =
        direction == VREL_DIR_SEND ? AUTHTOKEN_ACTION_DOWNLOAD : AUTHTOKEN_ACTION_UPLOAD;
    authtoken_info_t info = {};
    info.form = AUTHTOKEN_INFO_SHORT;
    // The token is identified before the option set is acquired, so this early return has nothing
    // to release. From the acquire on, the function runs to its one release near the end; a new
    // branch must not return in between.
    if (authtoken_identify(credential, &info) != 0) {
        vrel_svc_detail::_vrel_svc_reason(reason, "Transfer token refused: %s", info.reason);
        zv_err("%s", reason != nullptr ? reason : "Transfer token refused");
        return EINVAL;
    }
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    char why[AUTHTOKEN_REASON_SIZE] = "";
    // Refusal is the starting value: a branch that merely writes |why| leaves it standing, and
    // approval has to be set explicitly. The same scheme is used in verify_access_key_token.
    int rc = EINVAL;
    if (uos == nullptr) {
        zv_str_ncpy(why, "no user option set", sizeof(why));
    } else if (info.kind == AUTHTOKEN_KIND_SINGLE) {
        char **paths = token_paths(s, direction);
        if (paths == nullptr) {
            rc = ENOMEM;
        } else {
            // The approver names the caller's action, the opposite of the token's own.
            const int caller =
                direction == VREL_DIR_SEND ? AUTHTOKEN_ACTION_UPLOAD : AUTHTOKEN_ACTION_DOWNLOAD;
            // The approver's result runs the other way from the other calls here: nonzero means
            // approved, zero means denied.
            if (zv_uac_approve_token_ex(credential, paths, user, uos, caller) != 0)
                rc = 0;
            else
                zv_str_ncpy(why, "token rejected - denied by server", sizeof(why));
            free(paths);
        }
    } else if (info.kind == AUTHTOKEN_KIND_MASTER) {
        // A chunked master token is split so that its head can be checked alone. The buffer size
        // is given twice, in the allocation and in the split call, and the two must stay equal.
        char *head = static_cast<char *>(calloc(1, 4096));
        authtoken_split_t *split = nullptr;
        if (head == nullptr) {
            rc = ENOMEM;
        } else if (authtoken_start_token_split(credential, head, 4096, &split) != 0) {
            zv_str_ncpy(why, "invalid token - unable to split", sizeof(why));
        } else {
            rc = verify_head(head, user, uos, action, why);
        }
        authtoken_stop_splitting_token(&split);
        free(head);
    } else if (info.kind == AUTHTOKEN_KIND_HEAD) {
        rc = verify_head(credential, user, uos, action, why);
    } else if (info.kind == AUTHTOKEN_KIND_SUBCHUNK && !empty(s->head_token)) {
        // A subchunk doesn't say by itself whom it was made for, so the session's head token is
        // opened in its place. Without a head the last branch refuses it.
        rc = verify_head(s->head_token, user, uos, action, why);
    } else {
        zv_str_ncpy(why, "a subchunk token needs its head", sizeof(why));
    }
    conf_uos_release(uos);
    if (rc != 0) {
        vrel_svc_detail::_vrel_svc_reason(reason, "Transfer token refused: %s",
                                          why[0] ? why : "not approved");
        zv_err("%s", reason != nullptr ? reason : "Transfer token refused");
        // Callers see two kinds of failure, ENOMEM and EINVAL. Whatever other code the token
        // library gave is folded into EINVAL, with the detail kept in the reason text.
        if (rc != ENOMEM)
            rc = EINVAL;
    }
    return rc;
}

/* ---- Access-key transfer token ---- */

/*
 * An access-key token opens the storage of the key sealed in its head, so before that storage
 * root is set up (and its credentials handed over), whatever the policy value, it must be a
 * token of this node made for this transfer: for the key its head names (with the node's user
 * value), the direction and the expiry its head gives, and the paths its chunks seal: a master
 * must hold exactly the request's paths; a head is checked with the subchunk that came with
 * them and stays open in the session, for the sender to check each later chunk with its own
 * subchunk. A persistent session, whose paths come later, keeps a validator of the master. Paths
 * are those of the key's storage, as the client named them (no docroot mapping).
 */
int verify_access_key_token(vrel_session_t *s, const char *credential, int direction,
                            char *reason) {
    const vrel_session_def_t *def = s->def;
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    char key[1024] = "";
    char why[VREL_TOKEN_REASON_SIZE] = "";
    int rc = EINVAL;
    if (uos == nullptr) {
        // The key is taken from the token's own head and then used as the expected key in the
        // validation below. A call that succeeds but yields an empty key is refused too, since
        // there would be no key to validate against.
        zv_str_ncpy(why, "no user option set", sizeof(why));
    } else if (vrel_svc_detail::_auth_token_user_retrieve(credential, uos, key, sizeof(key),
                                                          nullptr) != 0 ||
               key[0] == '\0') {
        zv_str_ncpy(why, "unable to identify token - no access key sealed for this node",
                    sizeof(why));
    } else {
        // The flags follow the request: pair lists with value 1 or 2 add the pair check, and the
        // source paths are checked when this side sends. A receiving session has its destination
        // passed to the validation in either case.
        uint32_t flags = VREL_TOKEN_F_ALL;
        if (def->pair_list == 1 || def->pair_list == 2)
            flags |= VREL_TOKEN_F_PAIRS;
        if (direction == VREL_DIR_SEND)
            flags |= VREL_TOKEN_F_PATHS;
        const vrel_pathchunk_t &slot = def->chunks[def->chunk_index % VREL_PATHCHUNK_SLOTS];
        authtoken_info_t info = {};
        info.form = AUTHTOKEN_INFO_SHORT;
        const bool head =
            authtoken_identify(credential, &info) == 0 && info.kind == AUTHTOKEN_KIND_AK_HEAD;
        // Collects what vrel_validate_token leaves open, above all the dechunker of a head. It
        // belongs to this function until it is handed to the session, and whatever is left in it
        // is closed before the option set is released.
        vrel_token_validator_t opened{};
        // A persistent session with a master token has no paths to compare yet, so a validator is
        // opened on the token instead. A head token takes the other branch even in a persistent
        // session, because its later chunks are checked with the dechunker.
        if (def->keepalive && !head) {
            vrel_token_validator_t *validator = nullptr;
            rc = vrel_open_token_validator(direction == VREL_DIR_SEND, uos, credential, key,
                                           &validator, why);
            // The old validator is closed only after the new one has opened, so a failed open
            // leaves the session with the validator it had. The session owns the new one from here
            // on.
            if (rc == 0) {
                auto *old = static_cast<vrel_token_validator_t *>(s->token_validator);
                vrel_close_token_validator(&old);
                s->token_validator = validator;
            }
        } else {
            rc = vrel_validate_token(slot.paths, slot.count, def->dest, flags, nullptr, uos,
                                     credential, key, &opened, why);
            // A head is validated in two steps that share |opened|: the first call opens the head,
            // the second checks the subchunk against the request's paths through it. The order
            // can't be swapped, and a head without its subchunk is refused because no paths would
            // have been checked.
            if (rc == 0 && head) {
                if (empty(s->subchunk_token)) {
                    zv_str_ncpy(why, "invalid token - a head token needs its subchunk",
                                sizeof(why));
                    rc = EINVAL;
                } else {
                    rc = vrel_validate_token(slot.paths, slot.count, def->dest, flags, nullptr, uos,
                                             s->subchunk_token, key, &opened, why);
                }
            }
        }
        if (rc == 0 && head) {
            // The sender checks each later chunk of paths with the opened head.
            auto *old = static_cast<authtoken_dechunker_t *>(s->token_dechunker);
            if (old != nullptr)
                authtoken_stop_dechunking_token(&old);
            // Ownership moves to the session. Clearing opened.dechunker keeps the cleanup below
            // from closing the dechunker that the session now holds.
            s->token_dechunker = opened.dechunker;
            opened.dechunker = nullptr;
        }
        // Reached with an open dechunker when validation failed part way or when the token was not
        // a head; nothing else would close it.
        if (opened.dechunker != nullptr)
            authtoken_stop_dechunking_token(&opened.dechunker);
    }
    conf_uos_release(uos);
    if (rc != 0) {
        vrel_svc_detail::_vrel_svc_reason(reason, "Authorization refused: %s",
                                          why[0] != '\0' ? why : "token not approved");
        zv_err("%s", reason != nullptr ? reason : "Access-key token refused");
        if (rc != ENOMEM)
            rc = EINVAL;
    }
    return rc;
}

/* ---- External lookup over HTTP(S) ---- */

struct CurlFree {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};

// GET |url| into |reply|; 0 with the HTTP status in |*status|, else EINVAL with |why|.
int http_get(const char *url, vrel_svc_esr_reply_t *reply, long *status, char *why, size_t size) {
    // The caller must pass a zeroed |reply|, since the write callback appends at reply->len.
    // |*status| is set only when the transfer itself worked, and any HTTP status counts as success
    // here; esr_from_url judges it.
    CURL *curl = vrel_svc_curl_easy();
    if (curl == nullptr) {
        zv_str_ncpy(why, "Internal error - failed to initialize URL retrieval subsystem", size);
        return EINVAL;
    }
    char *ca = nullptr;
    {
        // The source is copied under the lock so that the request, which may take until its
        // timeout, runs without holding it and a concurrent vrel_ds_sr_set_ca_source can't free
        // the text in use.
        zv::mutex_guard guard(&g_ca_lock);
        if (g_ca_source != nullptr)
            ca = strdup(g_ca_source);
    }
    char errbuf[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // libcurl must not use signals for its timeouts, because the lookup may run in a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The request stays with the two HTTP schemes, and redirects are not followed. A 3xx answer
    // therefore comes back as it is and is refused by esr_from_url, which accepts 200 alone.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(VREL_SVC_ESR_CONNECT_TIMEOUT));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(VREL_SVC_ESR_TIMEOUT));
    // The reply chooses storage roots and access keys: the peer must prove who it is.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    struct stat st = {};
    // The configured source may be a directory of certificates or a single bundle file, and
    // libcurl has a separate option for each. For a directory the bundle option is cleared, so
    // that libcurl's built-in default bundle isn't consulted besides it.
    if (ca != nullptr && stat(ca, &st) == 0 && S_ISDIR(st.st_mode)) {
        curl_easy_setopt(curl, CURLOPT_CAPATH, ca);
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    } else {
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca != nullptr ? ca : ZV_SYSTEM_CA_BUNDLE);
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                     vrel_svc_detail::_storage_root_curl_write_callback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, reply);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode cc = curl_easy_perform(curl);
    int rc = 0;
    if (cc != CURLE_OK) {
        // The error buffer has the more exact text but may stay empty, in which case the general
        // text for the code is used. It must outlive the transfer, as libcurl keeps just the
        // pointer.
        snprintf(why, size, "External storage root request failed: %s",
                 errbuf[0] ? errbuf : curl_easy_strerror(cc));
        rc = EINVAL;
    } else {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
    }
    curl_easy_cleanup(curl);
    free(ca);
    return rc;
}

// Parses the service's reply into the storage root and node user.
int parse_reply(const char *text, char **root, char **user, char *why, size_t size) {
    char err[256] = "";
    yajl_val tree = zv_json_parse(text, err, sizeof(err));
    if (tree == nullptr) {
        snprintf(why, size, "Error parsing response from ext-auth-server: %s", err);
        return EINVAL;
    }
    // The answer is expected as an object with two strings: {"key":"projects/a","user":"u1"} gives
    // root "projects/a" and node user "u1". If either is missing, empty or not a string, both are
    // freed and the output pointers stay untouched.
    const char *key_path[] = {"key", nullptr};
    const char *user_path[] = {"user", nullptr};
    zv_json_query_t q = {};
    q.path = key_path;
    q.type = yajl_t_string;
    char *k = nullptr;
    char *u = nullptr;
    int rc = zv_json_get(tree, &q, nullptr, &k);
    if (rc == 0) {
        q = {};
        q.path = user_path;
        q.type = yajl_t_string;
        rc = zv_json_get(tree, &q, nullptr, &u);
    }
    zv_json_free(tree);
    // An empty root would leave the whole docroot open: it is no answer.
    if (rc != 0 || empty(k) || empty(u)) {
        free(k);
        free(u);
        snprintf(why, size, "Failed to extract key and node user from response: %s", text);
        return EINVAL;
    }
    if (strlen(k) > VREL_SVC_ESR_KEY_MAX)
        k[VREL_SVC_ESR_KEY_MAX] = '\0';
    if (strlen(u) > VREL_SVC_ESR_USER_MAX)
        u[VREL_SVC_ESR_USER_MAX] = '\0';
    *root = k;
    *user = u;
    return 0;
}

// The lookup at |base_url|: heap texts in |*root| and |*user|.
int esr_from_url(const char *base_url, const char *key, char **root, char **user, char *why,
                 size_t size) {
    // The key comes from the client's tags: escaped, it can only name one path segment.
    char *escaped = static_cast<char *>(malloc(3 * strlen(key) + 1));
    if (escaped == nullptr)
        return ENOMEM;
    zv_uri_strescape(escaped, key);
    char url[VREL_SVC_ESR_URL_MAX + 1];
    int n = snprintf(url, sizeof(url), "%s/%s", base_url, escaped);
    free(escaped);
    // snprintf returns the length the full text would have. A length equal to the buffer size
    // already means that the last character was cut, so a URL of VREL_SVC_ESR_URL_MAX characters
    // is the longest one sent.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(url)) {
        snprintf(why, size, "External storage root request URL too long");
        return EBUFFER;
    }
    // Zeroed, so that len and overflow start at 0 and the data is a terminated text before the
    // first byte arrives.
    vrel_svc_esr_reply_t *reply =
        static_cast<vrel_svc_esr_reply_t *>(calloc(1, sizeof(vrel_svc_esr_reply_t)));
    if (reply == nullptr)
        return ENOMEM;
    long status = 0;
    int rc = http_get(url, reply, &status, why, size);
    if (rc == 0 && reply->overflow) {
        snprintf(why, size, "External storage root reply exceeds %d bytes", VREL_SVC_ESR_REPLY_MAX);
        // This case comes with an error from http_get: the callback stops the transfer when the
        // buffer is full, which libcurl reports as a general write error. The message is replaced
        // by the real cause.
        rc = EINVAL;
    } else if (rc != 0 && reply->overflow) {
        snprintf(why, size, "External storage root reply exceeds %d bytes", VREL_SVC_ESR_REPLY_MAX);
    } else if (rc == 0 && reply->len == 0) {
        snprintf(why, size, "Empty response from external auth server");
        // An empty body is tested before the status, so an error answer without a body is reported
        // as an empty response and not by its status number.
        rc = EINVAL;
    } else if (rc == 0 && status != 200) {
        snprintf(why, size, "External auth server answered HTTP status %ld", status);
        rc = EINVAL;
    } else if (rc == 0) {
        rc = parse_reply(reply->data, root, user, why, size);
    }
    free(reply);
    return rc;
}

/*
 * The access key the session's credential proves, checked as the node credential set-up checks
 * it (secret, bearer signature, access-key token), into |*proven| (heap). A transfer token of
 * kinds 1 to 4 proves no key (|*proven| stays NULL): the decision verified it for this node's
 * user before the lookup. Any other credential, or one that does not verify, refuses with the
 * identification's reason; never ENOTPRESENT or ENOTENABLED, which would let the caller fall
 * back and ask again.
 */
int prove_access_key(zv_db_ctx_t *ctx, vrel_ds_session_t *session, char **proven, char *reason) {
    *proven = nullptr;
    vrel_session_t *s = &session->sess;
    const uint32_t type = s->auth.type;
    // With |*proven| left null, _setup_external_store skips its comparison of the root's owner
    // with the proven key. That is acceptable only because verify_storage_token has run before;
    // the order in the server's decision must be kept.
    if (type == VREL_AUTH_EXTERNAL_STORAGE)
        return 0;
    if (type != VREL_AUTH_TOKEN_BASIC && type != VREL_AUTH_BEARER_TOKEN &&
        type != VREL_AUTH_ACCESS_KEY_TOKEN_OPS) {
        vrel_svc_detail::_vrel_svc_reason(
            reason, "Authorization refused: no credential for the storage root (%s)",
            vrel_auth_type_str(type));
        zv_err("%s", reason != nullptr ? reason : "Authorization refused");
        return EINVAL;
    }
    if (ctx == nullptr) {
        vrel_svc_detail::_vrel_svc_reason(reason, "Node database not available");
        return EINVAL;
    }
    ovra_db_auth_access_key_t key;
    ovra_db_auth_access_key_init(&key);
    int rc = vrel_ds_node_token_authentication(ctx, s->def, &s->auth, &key, s->server, reason);
    // The key's text is duplicated because the whole key structure is released on the next line.
    // An empty key gives EINVAL, and a failed copy gives ENOMEM.
    if (rc == 0 && (empty(key.access_key) || (*proven = strdup(key.access_key)) == nullptr))
        rc = empty(key.access_key) ? EINVAL : ENOMEM;
    ovra_db_auth_free_access_key(&key);
    if (rc != 0) {
        // The identification may have marked the session as authenticated before a later step
        // failed, so the mark is withdrawn on each failure.
        s->auth.sess_auth_passed = 0;
        if (rc == ENOTPRESENT || rc == ENOTENABLED)
            rc = EINVAL;
    }
    return rc;
}

} // namespace

/* ---- Classification ---- */

uint32_t vrel_svc_detail::_get_auth_type(const char *credential, const vrel_session_def_t *def) {
    // The two header forms are recognised by their prefix without regard to case, before the token
    // library is asked. The definition is needed just for its tags: the same single token is
    // external storage with a zevora.storage_root tag and a plain transfer token without it.
    if (credential == nullptr)
        return VREL_AUTH_UNKNOWN;
    if (strncasecmp(credential, "Basic", 5) == 0)
        return VREL_AUTH_TOKEN_BASIC;
    if (strncasecmp(credential, "Bearer", 6) == 0)
        return VREL_AUTH_BEARER_TOKEN;
    authtoken_info_t info = {};
    info.form = AUTHTOKEN_INFO_SHORT;
    if (authtoken_identify(credential, &info) != 0)
        return VREL_AUTH_UNKNOWN;
    if (info.kind == AUTHTOKEN_KIND_AK_MASTER || info.kind == AUTHTOKEN_KIND_AK_HEAD)
        return VREL_AUTH_ACCESS_KEY_TOKEN_OPS;
    // The range test relies on the four transfer-token kinds, single to subchunk, having
    // consecutive values. A new kind placed between them would be accepted here as well.
    if (info.kind >= AUTHTOKEN_KIND_SINGLE && info.kind <= AUTHTOKEN_KIND_SUBCHUNK) {
        const char *tags = def != nullptr ? def->metatags : nullptr;
        return vrel_svc_detail::_vrel_svc_tag_str(tags, kPathStorageRoot, nullptr) == 0
                   ? VREL_AUTH_EXTERNAL_STORAGE
                   : VREL_AUTH_TOKEN_OPS;
    }
    return VREL_AUTH_UNKNOWN;
}

// On the server a null credential means that the login already vouched for the user; an empty one
// is passed on to the classification. On the client the node-user flag wins over a local token,
// and full access is what remains when neither is given.
uint32_t vrel_ds_determine_auth_type(const vrel_ds_session_t *session) {
    if (session == nullptr || session->sess.def == nullptr)
        return VREL_AUTH_UNKNOWN;
    const vrel_session_t *s = &session->sess;
    const vrel_session_def_t *def = s->def;
    if (s->server) {
        const char *credential = server_credential(s);
        if (credential == nullptr)
            return VREL_AUTH_SERVER_SSH;
        return vrel_svc_detail::_get_auth_type(credential, def);
    }
    if (def->client_nodeuser)
        return VREL_AUTH_CLIENT_NODE_USER;
    if (def->local_token != nullptr)
        return vrel_svc_detail::_get_auth_type(def->local_token, def);
    return VREL_AUTH_CLIENT_FULL_ACCESS;
}

/* ---- Node database ---- */

int vrel_svc_detail::_vrel_ds_cr_db_open(zv_db_ctx_t **ctx, const char *spec) try {
    if (ctx == nullptr)
        return EINVAL;
    *ctx = nullptr;
    if (spec == nullptr)
        return EINVAL;
    // "type:<type>:url:<host>:<port>:<timeout>": a redis server wants the node's password.
    char password[ZV_DB_PASSWORD_SIZE] = "";
    int rc = 0;
    // The prefix is 15 characters long, so the search for ':' starts at the host. For
    // "type:redis:url:localhost:31415:5" it finds the colon before 31415, and atoi stops at the
    // next one. The port selects which stored password is fetched.
    if (strncmp(spec, "type:redis:url:", 15) == 0) {
        const char *port_text = strchr(spec + 15, ':');
        const int port = port_text != nullptr ? atoi(port_text + 1) : 0;
        rc = zv_db_get_password("redis", port, password, sizeof(password));
    }
    zv_db_ctx_t *opened = nullptr;
    if (rc == 0)
        rc = zv_db_open(spec, password[0] ? password : nullptr, "vrel_ds_cr",
                        ZV_DB_OPEN_THREADSAFE | ZV_DB_OPEN_LOGGING, &opened);
    // The password is wiped as soon as the open call is over, before the result is looked at, so
    // that both the success and the failure path leave none on the stack.
    explicit_bzero(password, sizeof(password));
    if (rc != 0) {
        if (opened != nullptr)
            zv_db_close(opened);
        zv_err("Failed[%d] to open db", rc);
        return EINVAL;
    }
    *ctx = opened;
    return 0;
} catch (...) {
    return zv::exception_code(__func__);
}

// Opens the node database named by the server options, or a local redis server when these can't be
// read. On success the caller owns |*ctx| and must close it with zv_db_close; on failure it is
// null.
int vrel_ds_cr_get_db_ctx(zv_db_ctx_t **ctx) {
    if (ctx == nullptr)
        return EINVAL;
    *ctx = nullptr;
    int type = ZV_DB_TYPE_REDIS;
    const char *host = "localhost";
    int port = 31415;
    zv_uac_server_option_set_t *server = nullptr;
    if (zv_get_server_option_set(&server) != 0 || server == nullptr) {
        zv_dbg("Could not retrieve server option set for storage root setup.");
    } else {
        // Any configured type other than PLEXSTORE is treated as redis.
        type = server->db_type == ZV_DB_TYPE_PLEXSTORE ? ZV_DB_TYPE_PLEXSTORE : ZV_DB_TYPE_REDIS;
        if (!empty(server->db_host))
            host = server->db_host;
        port = static_cast<int>(server->db_port);
    }
    char spec[ZV_DB_SPEC_SIZE];
    if (zv_db_create_spec(spec, sizeof(spec), type, host, port, VREL_SVC_DB_TIMEOUT) != 0) {
        zv_err("Failed to prepare db spec");
        return EINVAL;
    }
    return vrel_svc_detail::_vrel_ds_cr_db_open(ctx, spec);
}

/* ---- External storage root ---- */

size_t vrel_svc_detail::_storage_root_curl_write_callback(char *data, size_t size, size_t nmemb,
                                                          void *userdata) {
    vrel_svc_esr_reply_t *reply = static_cast<vrel_svc_esr_reply_t *>(userdata);
    if (reply == nullptr || data == nullptr)
        return 0;
    // The callback must return the number of bytes it took; any other number makes libcurl stop
    // the transfer. The division catches a product that wrapped around, which would otherwise look
    // like a small block and pass the room check.
    const size_t n = size * nmemb;
    if (nmemb != 0 && n / nmemb != size)
        return 0;
    // len never exceeds the maximum, so the subtraction can't wrap. With 10 bytes of room left a
    // block of 10 is taken and one of 11 is refused as a whole. The terminator goes behind the
    // data, so the buffer needs one byte more than the maximum.
    if (n > VREL_SVC_ESR_REPLY_MAX - reply->len) {
        if (g_vrel == nullptr || g_vrel->quiet == 0)
            fputs("buf size error\n", stderr);
        reply->overflow = 1;
        return 0;
    }
    memcpy(reply->data + reply->len, data, n);
    reply->len += n;
    reply->data[reply->len] = '\0';
    return n;
}

// Reads root and node user from the hash "esrid:<key>". Both outputs are cleared before the
// arguments are checked, so the caller may free them after any failure. Incomplete entries are
// refused: both fields must be there and non-empty.
int vrel_svc_detail::_vrel_ds_sr_esr_from_db(zv_db_ctx_t *ctx, const char *key, char **root,
                                             char **node_user) {
    if (root != nullptr)
        *root = nullptr;
    if (node_user != nullptr)
        *node_user = nullptr;
    if (ctx == nullptr || root == nullptr || node_user == nullptr)
        return EINVAL;
    if (empty(key)) {
        zv_err("Nil key to storage root");
        return EINVAL;
    }
    const size_t len = strlen("esrid:") + strlen(key) + 1;
    char *hash = static_cast<char *>(malloc(len));
    if (hash == nullptr)
        return ENOMEM;
    snprintf(hash, len, "esrid:%s", key);
    char **values = nullptr;
    size_t count = 0;
    int rc = zv_db_hash_mget(ctx, hash, &values, &count, 2, "storage_root", "node_user");
    free(hash);
    if (rc != 0 || count != 2 || empty(values[0]) || empty(values[1])) {
        zv_db_free_values(&values, count);
        zv_err("Could not read esr values (key = '%s')", key);
        return EINVAL;
    }
    *root = values[0];
    *node_user = values[1];
    // The two strings now belong to the caller. Clearing their slots lets the release below free
    // the array without freeing the strings that were handed out.
    values[0] = values[1] = nullptr;
    zv_db_free_values(&values, count);
    return 0;
}

// Passes the user information in a URI docroot on to the storage modules. It has to run after the
// docroot changed, as _setup_external_store does. A docroot without "://" is a local path with no
// credentials, which is a success with nothing to do.
int vrel_svc_detail::_vrel_ds_sr_update_module_creds(void) {
    if (g_vrel == nullptr || g_vrel->docroot == nullptr ||
        strstr(g_vrel->docroot, "://") == nullptr)
        return 0;
    zv_uri_t uri;
    zv_uri_init(&uri);
    int rc = zv_uri_parse(&uri, g_vrel->docroot);
    if (rc == 0 && !zv_uri_has_scheme(&uri)) {
        zv_uri_fini(&uri);
        return EINVAL;
    }
    if (rc == 0)
        rc = zv_uri_normalize(&uri, ZV_URI_MASK_SCHEME | ZV_URI_MASK_HOST | ZV_URI_MASK_PATH);
    if (rc != 0) {
        zv_err("Failed[%d] to parse uri docroot", rc);
        zv_uri_fini(&uri);
        return rc;
    }
    char *userinfo = zv_uri_has_userinfo(&uri) ? zv_uri_userinfo_dup(&uri) : nullptr;
    // Called with null as well when the docroot has no user information, so the modules are told
    // about that case too. The temporary copy is wiped before it is freed because it may hold a
    // password.
    vrel_set_module_creds(g_vrel, userinfo);
    if (userinfo != nullptr) {
        explicit_bzero(userinfo, strlen(userinfo));
        free(userinfo);
    }
    zv_uri_fini(&uri);
    return 0;
}

// Takes the root named in the session's tags, in a fixed order: read the tag, prove the
// credential, look up root and owner, compare the owner, and only then change the node user and
// docroot. ENOTPRESENT says that no usable tag was found, which vrel_ds_sr_setup takes as leave to
// use the node's own storage.
int vrel_svc_detail::_setup_external_store(zv_db_ctx_t *ctx, vrel_ds_session_t *session,
                                           const char *base_url, char *reason) try {
    if (session == nullptr || session->sess.def == nullptr)
        return EINVAL;
    vrel_session_t *s = &session->sess;
    vrel_session_def_t *def = s->def;
    char *key = nullptr;
    int trc = vrel_svc_detail::_vrel_svc_tag_str(def->metatags, kPathStorageRoot, &key);
    if (trc == ENOENT) {
        zv_dbg("External storage_root configured but no tags. Continuing.");
        return ENOTPRESENT;
    }
    if (trc == EINVAL) {
        zv_dbg("External storage_root configured but tags malformed. Continuing.");
        return ENOTPRESENT;
    }
    if (trc != 0) {
        zv_dbg("External storage_root configured but nostorage_root tag. Continuing.");
        return ENOTPRESENT;
    }
    zv_dbg("tag zevora.storage_root=%s", zv::log_bare(key).c_str());

    // The tag is the client's word: only a verified credential may take a root, and only its
    // own key's.
    char *proven = nullptr;
    int rc = prove_access_key(ctx, session, &proven, reason);
    if (rc != 0) {
        free(key);
        zv_err("Failed to retrieve storage_root e=%d", rc);
        return rc;
    }
    if (reason != nullptr)
        reason[0] = '\0'; // the identification leaves its placeholder behind on success

    char why[VREL_SVC_REASON_SIZE] = "";
    char *root = nullptr;
    char *user = nullptr;
    // A configured URL takes precedence; the database is asked only without one. Both fill |root|
    // and |user| with heap texts that are freed at the end of this function.
    if (!empty(base_url)) {
        rc = esr_from_url(base_url, key, &root, &user, why, sizeof(why));
    } else if (ctx == nullptr) {
        rc = EINVAL;
    } else {
        rc = vrel_svc_detail::_vrel_ds_sr_esr_from_db(ctx, key, &root, &user);
        if (rc != 0)
            snprintf(why, sizeof(why), "Could not read esr values (key = '%s')",
                     zv::log_bare(key).c_str());
    }
    // The lookup names the key that owns the root, and it must be the one the session proved. If
    // the tag leads to a root of key "k1" while the credential proved "k2", the session is
    // refused, although both keys may be valid.
    if (rc == 0 && proven != nullptr && strcmp(user, proven) != 0) {
        zv_err("Storage root of tag '%s' belongs to access key %s, not to the session's %s", key,
               user, proven);
        snprintf(why, sizeof(why),
                 "Authorization refused: the storage root named in the tags is not access key "
                 "%s's",
                 proven);
        rc = EINVAL;
    }
    free(key);
    free(proven);
    if (rc == 0) {
        rc = vrel_svc_detail::_vrel_svc_set_text(&def->nodeuser, user);
        if (rc == 0) {
            // Set as soon as the node user is stored, before the docroot is joined. If a later
            // step fails, the block at the end takes the mark back.
            vrel_auth_set_valid_sess_auth(&s->auth);
            zv_dbg("storage_root=%s", root);
            zv_dbg("node_user=%s", user);
            char joined[VREL_SVC_ROOT_SIZE];
            // The join goes to a local buffer first, so a failed join leaves the docroot as it
            // was. The docroot belongs to g_vrel and not to the session, so the new value applies
            // to all code that reads it there.
            rc = g_vrel != nullptr ? path_append(g_vrel->docroot != nullptr ? g_vrel->docroot : "",
                                                 root, joined, sizeof(joined))
                                   : EINVAL;
            if (rc != 0)
                snprintf(why, sizeof(why), "Could not join docroot with storage_root (%d)", rc);
            else if ((rc = vrel_svc_detail::_vrel_svc_set_text(&g_vrel->docroot, joined)) == 0) {
                char shown[VREL_SVC_ROOT_SIZE];
                zv_dbg("new docroot=%s",
                       vrel_svc_detail::_vrel_svc_for_log(joined, shown, sizeof(shown)));
                rc = vrel_svc_detail::_vrel_ds_sr_update_module_creds();
            }
        }
    }
    free(root);
    free(user);
    if (rc != 0) {
        // A refused session is no authenticated one, whatever its credential proved.
        s->auth.sess_auth_passed = 0;
        // |why| is empty when the failing step wrote no text, for instance when memory ran out.
        // The reason then stays empty, and the server's decision fills in a general text with the
        // code.
        if (why[0] != '\0') {
            zv_err("%s", why);
            vrel_svc_detail::_vrel_svc_reason(reason, "%s", why);
        }
        zv_err("Failed to retrieve storage_root e=%d", rc);
    }
    return rc;
} catch (...) {
    return zv::exception_code(__func__);
}

// Opens the node database for one set-up and closes it on the way out, so nothing called from here
// may keep the context. The credential must have been recorded in the session's auth record
// before, since its type decides how the key is proved.
int vrel_ds_sr_setup(vrel_ds_session_t *session, char *reason) {
    if (session == nullptr || session->sess.def == nullptr)
        return EINVAL;
    zv_db_ctx_t *ctx = nullptr;
    if (vrel_ds_cr_get_db_ctx(&ctx) != 0) {
        vrel_svc_detail::_vrel_svc_reason(reason, "Node database not available");
        return ENOTENABLED;
    }
    // Starts as "not enabled", so with the storage-root option off the next test goes straight to
    // the node's own storage. Any other failure of the external set-up is final; falling back then
    // would give a refused session another root.
    int rc = ENOTENABLED;
    zv_uac_server_option_set_t *server = nullptr;
    if (zv_get_server_option_set(&server) == 0 && server != nullptr && server->retain_storage_root)
        rc = vrel_svc_detail::_setup_external_store(ctx, session, server->retain_storage_root_url,
                                                    reason);
    if (rc == ENOTENABLED || rc == ENOTPRESENT)
        rc = setup_node_storage(ctx, session, reason);
    zv_db_close(ctx);
    return rc;
}

// A null or empty |source| returns to the system's bundle. The copy is made before the lock is
// taken, so running out of memory leaves the old source in force. Lookups already under way keep
// the copy they started with.
int vrel_ds_sr_set_ca_source(const char *source) {
    char *copy = nullptr;
    if (!empty(source) && (copy = strdup(source)) == nullptr)
        return ENOMEM;
    zv::mutex_guard guard(&g_ca_lock);
    free(g_ca_source);
    g_ca_source = copy;
    return 0;
}

/* ---- Decisions ---- */

int vrel_ds_session_authentication_server(vrel_ds_session_t *session, char *reason) try {
    if (session == nullptr || session->sess.def == nullptr)
        return EINVAL;
    if (reason != nullptr)
        reason[0] = '\0';
    vrel_session_t *s = &session->sess;
    vrel_session_def_t *def = s->def;
    // The same choice as server_credential, except that an empty result becomes null for the auth
    // record. The type is determined separately from the session itself.
    const char *credential = def->token;
    if (empty(credential))
        credential = s->head_token;
    if (empty(credential))
        credential = nullptr;
    if (empty(def->node_id_user) &&
        vrel_svc_detail::_vrel_svc_set_text(&def->node_id_user, VREL_SVC_NODE_ADMIN))
        return ENOMEM;

    // Held until the switch is done, because |value| points into the option set and refuse_policy
    // reads the user name from it. Each early return from here on needs its own release.
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    const int direction = effective_direction(def);
    const char *value = nullptr;
    if (uos != nullptr)
        value = direction == VREL_DIR_SEND ? uos->authorization_transfer_out_value
                                           : uos->authorization_transfer_in_value;
    if (direction == 0) {
        int rc = refuse_policy(reason, uos, nullptr);
        conf_uos_release(uos);
        return rc;
    }
    // A missing value refuses just like "deny", whatever the case of its letters. This comes
    // before the credential is looked at, so no token can override a deny.
    if (empty(value) || strcasecmp(value, "deny") == 0) {
        int rc = refuse_policy(reason, uos, value);
        conf_uos_release(uos);
        return rc;
    }
    // Matters only for a session without a credential. With a value such as "token" a session with
    // a valid credential goes on, while one that relies on its SSH login is refused.
    const bool allow = strcasecmp(value, "allow") == 0;

    const uint32_t type = vrel_ds_determine_auth_type(session);
    const bool head = !empty(s->head_token);
    int rc = 0;
    switch (type) {
    case VREL_AUTH_TOKEN_BASIC:
    case VREL_AUTH_BEARER_TOKEN:
    case VREL_AUTH_EXTERNAL_STORAGE:
    case VREL_AUTH_ACCESS_KEY_TOKEN_OPS:
        // The record must be initialised before anything below runs: prove_access_key reads the
        // type from it, and the checks set the passed mark in it.
        rc = vrel_auth_init(&s->auth, type, 1, direction, credential);
        if (rc != 0)
            break;
        if ((type == VREL_AUTH_EXTERNAL_STORAGE || type == VREL_AUTH_ACCESS_KEY_TOKEN_OPS) && head)
            vrel_auth_token_is_arglist(&s->auth);
        if (type == VREL_AUTH_EXTERNAL_STORAGE &&
            (rc = verify_storage_token(s, credential, direction, reason)) != 0)
            break;
        if (type == VREL_AUTH_ACCESS_KEY_TOKEN_OPS &&
            (rc = verify_access_key_token(s, credential, direction, reason)) != 0)
            break;
        // Comes after the token checks, because the set-up replaces the node user, the docroot and
        // the modules' credentials, and a refused token must not get that far. Basic and bearer
        // credentials are checked inside the set-up.
        rc = vrel_ds_sr_setup(session, reason);
        if (rc != 0)
            zv_err("Failed to set up external storage root (%d): %s", rc,
                   reason != nullptr ? reason : "");
        break;
    case VREL_AUTH_TOKEN_OPS:
        rc = vrel_auth_init(&s->auth, type, 1, direction, credential);
        if (rc == 0) {
            vrel_auth_token_is_arglist(&s->auth);
            // The token itself is checked by the session's token validation.
            vrel_auth_set_valid_sess_auth(&s->auth);
        }
        break;
    case VREL_AUTH_SERVER_SSH:
        if (!allow) {
            rc = refuse_policy(reason, uos, value);
            conf_uos_release(uos);
            return rc;
        }
        rc = vrel_auth_init(&s->auth, type, 1, direction, nullptr);
        if (rc == 0)
            vrel_auth_set_valid_sess_auth(&s->auth);
        break;
    default:
        rc = unknown_method(s, type, direction, credential, reason);
        break;
    }
    conf_uos_release(uos);
    // Runs after a failed decision too, so that the AUTH line can show who was refused. The
    // decision's own error has priority over one from filling the record.
    int crc = complete_record(s, g_vrel != nullptr ? g_vrel->user : nullptr);
    if (rc == 0)
        rc = crc;
    if (rc != 0 && reason != nullptr && reason[0] == '\0')
        vrel_svc_detail::_vrel_svc_reason(reason, "Authorization refused (%d)", rc);
    log_auth_line(s);
    return rc;
} catch (...) {
    return zv::exception_code(__func__);
}

// The client's counterpart of the server's decision. It doesn't consult the transfer policy and
// sets up the node's own storage, without a lookup of an external root. Transfer tokens and
// access-key tokens are not accepted here and end as an unknown method.
int vrel_ds_session_authentication_client(vrel_ds_session_t *session, char *reason) try {
    if (session == nullptr || session->sess.def == nullptr)
        return EINVAL;
    if (reason != nullptr)
        reason[0] = '\0';
    vrel_session_t *s = &session->sess;
    vrel_session_def_t *def = s->def;
    if (empty(def->node_id_user) &&
        vrel_svc_detail::_vrel_svc_set_text(&def->node_id_user, VREL_SVC_NODE_ADMIN))
        return ENOMEM;
    int direction = effective_direction(def);
    // A session that neither sends nor receives is not refused here as it is on the server; the
    // record simply gets the definition's own direction value.
    if (direction == 0)
        direction = def->direction;

    const char *credential = nullptr;
    uint32_t type = VREL_AUTH_UNKNOWN;
    if (!s->server) {
        // The record gets null for an empty token, but the type below is chosen on the pointer
        // itself, so an empty local token isn't taken for full access.
        credential = empty(def->local_token) ? nullptr : def->local_token;
        if (def->client_nodeuser)
            type = VREL_AUTH_CLIENT_NODE_USER;
        else if (def->local_token == nullptr)
            type = VREL_AUTH_CLIENT_FULL_ACCESS;
        else
            type = vrel_svc_detail::_get_auth_type(def->local_token, def);
    } else {
        credential = server_credential(s);
        type = credential != nullptr ? vrel_svc_detail::_get_auth_type(credential, def)
                                     : VREL_AUTH_UNKNOWN;
        if (empty(credential))
            credential = nullptr;
    }

    int rc = 0;
    if (!s->server &&
        (type == VREL_AUTH_CLIENT_NODE_USER || type == VREL_AUTH_CLIENT_FULL_ACCESS)) {
        // Both types rest on the local user and not on a credential to be checked, so the session
        // is marked as authenticated without a database.
        rc = vrel_auth_init(&s->auth, type, 0, direction, credential);
        if (rc == 0)
            vrel_auth_set_valid_sess_auth(&s->auth);
    } else if (type == VREL_AUTH_TOKEN_BASIC || type == VREL_AUTH_BEARER_TOKEN) {
        rc = vrel_auth_init(&s->auth, type, 0, direction, credential);
        if (rc == 0) {
            zv_db_ctx_t *ctx = nullptr;
            if (vrel_ds_cr_get_db_ctx(&ctx) != 0) {
                vrel_svc_detail::_vrel_svc_reason(reason, "Node database not available");
                return ENOTENABLED;
            }
            // This call checks the basic or bearer credential as part of the set-up, so unlike the
            // branch above no passed mark is set here.
            rc = setup_node_storage(ctx, session, reason);
            if (rc != 0)
                zv_err("Failed to set up authenticate request (%d): %s", rc,
                       reason != nullptr ? reason : "");
            zv_db_close(ctx);
        }
    } else {
        rc = unknown_method(s, type, direction, credential, reason);
    }
    // The system user is the one named in the session definition, where the server's decision
    // takes the user of the running process.
    int crc = complete_record(s, def->client_user);
    if (rc == 0)
        rc = crc;
    if (rc != 0 && reason != nullptr && reason[0] == '\0')
        vrel_svc_detail::_vrel_svc_reason(reason, "Authorization refused (%d)", rc);
    log_auth_line(s);
    return rc;
} catch (...) {
    return zv::exception_code(__func__);
}
