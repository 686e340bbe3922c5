/*
 * ovra_db_auth_token.cpp - unpacking and checking bearer tokens.
 */
#include "ovra_db_auth_token.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <yajl/yajl_tree.h>
#include <zlib.h>

#include "ovra_db_auth.h"
#include "ovra_db_internal.h"
#include "zv_encode.h"
#include "zv_json.h"
#include "zv_log.h"
#include "zv_rsa.h"
#include "zv_time.h"

using namespace ovradb;

namespace {

// Tests a fixed set of six ASCII characters, so the result does not depend on the locale and bytes
// above 127 never count as space.
bool space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Maps a zlib result to a result code.
int zlib_code(int z) {
    switch (z) {
    // uncompress gives this when the output does not fit its buffer, and also when the input ends
    // early, so ERANGE covers both.
    case Z_BUF_ERROR:
        return ERANGE;
    case Z_MEM_ERROR:
        return ENOMEM;
    default:
        return EINVAL;
    }
}

// A root-level member that must be a string; NULL (logged) when it is not.
const char *string_member(yajl_val root, const char *name) {
    // The NULL ends the path for yajl_tree_get; a single name before it means only members at the
    // root are found.
    const char *path[] = {name, nullptr};
    yajl_val v = yajl_tree_get(root, path, yajl_t_string);
    if (!v || !YAJL_IS_STRING(v)) {
        zv_err("Expected JSON string attribute='%s'", name);
        return nullptr;
    }
    // The text belongs to the tree, so it must be copied before the tree is freed.
    return YAJL_GET_STRING(v);
}

// Counts bytes, not characters; a text of exactly limit bytes passes.
bool too_long(const char *what, const char *text, size_t limit) {
    const size_t len = strlen(text);
    if (len <= limit)
        return false;
    zv_err("Expected length of %s='%s' to be no longer than %d, found %zu", what, text,
           static_cast<int>(limit + 1), len);
    return true;
}

// The claims of a parsed token, owned until handed to the caller.
struct Claims {
    // The members start out zeroed, so the destructor can run after a parse that stopped halfway
    // and frees just what had been copied.
    ovra_db_fp_access_id_t identity{};
    ovra_db_auth_scope_t scope{};
    int64_t expiry = 0;
    ~Claims() {
        ovra_db_fp_free_access_id(&identity);
        ovra_db_auth_free_scope(&scope);
    }
};

// Copies the claims out in the order user, groups, scope, expiry and stops at the first bad one.
// What was stored until then stays in c for its destructor to free.
int read_claims(const std::string &json, Claims *c) {
    char err[256] = {0};
    yajl_val root = zv_json_parse(json.c_str(), err, sizeof(err));
    if (!root) {
        zv_err("Could not parse json in auth_token, err='%s'", err);
        return EINVAL;
    }
    // Frees the tree on every return below. The pointers user, scope and expires point into it, so
    // they hold until the function ends.
    struct Tree {
        yajl_val v;
        ~Tree() { zv_json_free(v); }
    } tree{root};

    const char *user = string_member(root, "user_id");
    if (!user)
        return EINVAL;
    if (too_long("user_id", user, OVRA_DB_AUTH_ID_MAX))
        return EINVAL;
    if (!(c->identity.user_id = strdup(user)))
        return ENOMEM;

    const char *groups_path[] = {"group_ids", nullptr};
    // Groups are optional: a missing member, or one that is not an array, leaves group_ids NULL
    // and group_count 0.
    yajl_val groups = yajl_tree_get(root, groups_path, yajl_t_array);
    if (groups && YAJL_IS_ARRAY(groups)) {
        const size_t n = YAJL_GET_ARRAY(groups)->len;
        // An empty array still asks for one slot, because calloc of zero elements may return NULL
        // and would look like a failed allocation.
        c->identity.group_ids = static_cast<char **>(calloc(n ? n : 1, sizeof(char *)));
        if (!c->identity.group_ids)
            return ENOMEM;
        for (size_t i = 0; i < n; ++i) {
            yajl_val g = YAJL_GET_ARRAY(groups)->values[i];
            // Entries that are not strings are skipped without an error, so group_count can end up
            // below n: ["a", 5, "b"] gives 2.
            if (!YAJL_IS_STRING(g))
                continue;
            const char *id = YAJL_GET_STRING(g);
            if (too_long("group_id", id, OVRA_DB_AUTH_ID_MAX))
                return EINVAL;
            char *copy = strdup(id);
            if (!copy)
                return ENOMEM;
            // The count rises only with a stored copy, so on an early return it matches the filled
            // slots.
            c->identity.group_ids[c->identity.group_count++] = copy;
        }
    }

    const char *scope = string_member(root, "scope");
    if (!scope)
        return EINVAL;
    if (too_long("scope", scope, OVRA_DB_AUTH_SCOPE_MAX))
        return EINVAL;
    std::vector<char> part[4];
    // A width of 4095 can write 4096 bytes with the terminator, so these buffers must never be
    // smaller than that.
    for (auto &p : part)
        p.assign(OVRA_DB_AUTH_SCOPE_MAX + 1, '\0');
    // The first part ends at a dot, the others at colons: "node.K1:user:all" gives "node", "K1",
    // "user" and "all". No part can be empty, and "node:K1:user:all" is refused because without a
    // dot the first conversion takes the whole text and sscanf returns 1.
    if (sscanf(scope, "%4095[^.].%4095[^:]:%4095[^:]:%4095s", part[0].data(), part[1].data(),
               part[2].data(), part[3].data()) != 4) {
        zv_err("scope given as '%s' expecting format of node:access_key:role:resource", scope);
        return EINVAL;
    }
    char **slots[4] = {&c->scope.node, &c->scope.access_key, &c->scope.role, &c->scope.resource};
    for (int i = 0; i < 4; ++i)
        if (!(*slots[i] = strdup(part[i].data())))
            return ENOMEM;

    const char *expires = string_member(root, "expires_at");
    if (!expires)
        return EINVAL;
    int rc = ovra_db_auth_expires_at_str_to_time(expires, &c->expiry);
    if (rc != 0) {
        zv_err("Could not parse '%s' as a valid ISO 8601 timestamp.", expires);
        return rc;
    }
    return 0;
}

// Undoes the layers in turn: base64, zlib, the split at the separator, then the JSON claims and
// the signature's own base64. It only unpacks; the signature is not checked against the text here,
// so the claims prove nothing until ovra_db_auth_validate_bearer_token accepts them.
int unpack(const char *token, size_t length, char **json, ovra_db_fp_access_id_t *identity,
           ovra_db_auth_scope_t *scope, int64_t *expiry, unsigned char *signature,
           size_t *signature_len) {
    // Padded base64 comes in groups of four characters, so a length of 10 cannot be whole.
    if (length == 0 || length % 4 != 0) {
        zv_err("Encountered invalid auth_token, len=%zu", length);
        return EINVAL;
    }
    std::vector<unsigned char> decoded(OVRA_DB_AUTH_TOKEN_MAX);
    size_t n = 0;
    int rc = zv_str_base64_to_buf(token, length, decoded.data(), decoded.size(), &n);
    if (rc != 0 || n == 0 || decoded[0] == 0) {
        if (rc == 0)
            rc = EINVAL;
        zv_err("Could not decode auth_token, errno=%d", rc);
        return rc;
    }
    std::vector<unsigned char> plain(OVRA_DB_AUTH_TOKEN_MAX);
    // Holds the capacity going in and the number of bytes produced coming out. The capacity also
    // bounds how far a small token can expand; beyond it uncompress fails.
    uLongf plain_len = plain.size();
    const int z = uncompress(plain.data(), &plain_len, decoded.data(), n);
    if (z != Z_OK) {
        rc = zlib_code(z);
        zv_err("Could not uncompress auth_token, errno=%d", rc);
        return rc;
    }
    if (plain_len == 0 || plain[0] == 0) {
        zv_err("Could not uncompress auth_token, errno=%d", 0);
        return EINVAL;
    }
    // Built with an explicit length so that zero bytes survive and the check further down can find
    // them.
    const std::string payload(reinterpret_cast<const char *>(plain.data()), plain_len);
    OPENSSL_cleanse(decoded.data(), decoded.size());
    OPENSSL_cleanse(plain.data(), plain.size());

    const size_t sep = payload.find(OVRA_DB_AUTH_SIGNATURE_SEPARATOR);
    if (sep == std::string::npos || sep == 0) {
        zv_err("Encountered invalid auth_token");
        return EINVAL;
    }
    size_t end = sep;
    // Drops white space before the separator. The signature is later checked over this trimmed
    // text, so changing the trimming changes which tokens verify. For {"a":1} and a newline, sep
    // is 8 and end becomes 7.
    while (end > 0 && space(payload[end - 1]))
        --end;
    std::string text = payload.substr(0, end);
    // The claims are parsed as a terminated text; bytes after a zero would be
    // signed but never read.
    if (text.empty() || text.find('\0') != std::string::npos) {
        zv_err("Encountered invalid auth_token");
        return EINVAL;
    }
    size_t sig = sep + strlen(OVRA_DB_AUTH_SIGNATURE_SEPARATOR);
    while (sig < payload.size() && space(payload[sig]))
        ++sig;

    Claims claims;
    if ((rc = read_claims(text, &claims)) != 0)
        return rc;
    size_t sig_n = 0;
    // Decodes straight into the caller's buffer, which must hold OVRA_DB_AUTH_SIG_SIZE bytes and
    // may be altered even when the call then fails.
    rc = zv_str_mime_base64_to_buf(payload.c_str() + sig, payload.size() - sig, signature,
                                   OVRA_DB_AUTH_SIG_SIZE, &sig_n);
    if (rc != 0) {
        zv_err("Could not decode bearer token signature.");
        return rc;
    }
    // The last step that can fail comes before the outputs are set, so the caller never receives
    // half of the claims.
    char *copy = dup(text);
    if (!copy)
        return ENOMEM;
    *json = copy;
    *identity = claims.identity;
    // The caller now owns these pointers; without the reset the destructor of claims would free
    // them as well.
    claims.identity = {};
    *scope = claims.scope;
    claims.scope = {};
    *expiry = claims.expiry;
    *signature_len = sig_n;
    return 0;
}

// Compares exactly and with case; a NULL member fails. The token must name the very key it is
// checked with: for key K1, "node.K1:admin:all" passes and "node.K2:admin:all" does not.
bool valid_scope(const ovra_db_auth_scope_t *s, const char *access_key) {
    auto is = [](const char *a, const char *b) { return a && b && strcmp(a, b) == 0; };
    return is(s->node, "node") && is(s->access_key, access_key) &&
           (is(s->role, "user") || is(s->role, "admin")) && is(s->resource, "all");
}

std::string utc(int64_t secs) {
    char buf[64] = {0};
    if (zv_time_strftime_sec(buf, sizeof(buf), OVRA_DB_AUTH_EXPIRES_FORMAT, &secs) != 0)
        return "?";
    return buf;
}

// The signature comes first, because scope and expiry mean nothing until the text is known to be
// signed by the key's owner. Each failure sets its own message; expiry has a separate code, so
// callers can tell an old token from a bad one.
int validate(const ovra_db_auth_access_key_t *key, int64_t expiry,
             const ovra_db_auth_scope_t *scope, const char *json, size_t length,
             const unsigned char *signature, size_t sig_len, std::string *message) {
    const char *err = nullptr;
    // A key without a verification key fails like a bad signature; err is then still NULL and the
    // general message is used.
    if (!key->token_verification_key ||
        zv_rsa_verify_signature(json, length, key->token_verification_key, signature, sig_len,
                                EVP_sha512(), &err) != 0) {
        *message = err && *err ? std::string("Could not verify signature. (") + err + ")'"
                               : "Could not verify signature.  No SSL error reported.";
        return EBADTOKEN;
    }
    if (!valid_scope(scope, key->access_key)) {
        *message = "Invalid scope.";
        return EBADTOKEN;
    }
    int64_t now = 0;
    // now is filled in on failure too, which the message relies on.
    if (ovra_db_auth_verify_expires_at(expiry, &now) != 0) {
        *message = "Bearer token has expired.  Expired at '" + utc(expiry) +
                   "'.  Current time is '" + utc(now) + "'.";
        return EEXPIRED;
    }
    return 0;
}

} // namespace

extern "C" {

int ovra_db_auth_get_info_from_token(const char *token, size_t length, char **json,
                                     ovra_db_fp_access_id_t *identity, ovra_db_auth_scope_t *scope,
                                     int64_t *expiry, unsigned char *signature,
                                     size_t *signature_len) {
    if (!token || !*token) {
        zv_err("Missing auth_token");
        return EINVAL;
    }
    if (!json || !identity || !scope || !signature || !signature_len) {
        zv_err("Missing auth_token output");
        return EINVAL;
    }
    if (!expiry) {
        zv_err("Could not parse '%s' as a valid ISO 8601 timestamp.", "expires_at");
        return EINVAL;
    }
    *json = nullptr;
    *signature_len = 0;
    // The work uses vectors and strings, which can throw, while this function has C linkage, so it
    // runs inside guarded.
    const int rc = guarded([&] {
        return unpack(token, length, json, identity, scope, expiry, signature, signature_len);
    });
    // Failed copies inside unpack return ENOMEM without a log line, so it is logged here.
    if (rc == ENOMEM)
        zv_err("Could not unpack auth_token, errno=%d", rc);
    return rc;
}

int ovra_db_auth_validate_bearer_token(const ovra_db_auth_access_key_t *key, int64_t expiry,
                                       const ovra_db_auth_scope_t *scope, const char *json,
                                       size_t length, const unsigned char *signature,
                                       size_t sig_len, char **message) {
    if (message)
        *message = nullptr;
    if (!key || !scope || !json || !signature)
        return EINVAL;
    return guarded([&] {
        std::string text;
        int rc = validate(key, expiry, scope, json, length, signature, sig_len, &text);
        // On success text is empty and is copied out as well, so a message that is not NULL does
        // not mean refusal. A failed copy replaces the verdict with ENOMEM; only a return of 0
        // means the token was accepted.
        if (message && !(*message = dup(text)))
            return ENOMEM;
        return rc;
    });
}

int ovra_db_auth_expires_at_str_to_time(const char *text, int64_t *seconds) {
    if (!seconds || !text)
        return EINVAL;
    int rc = EINVAL;
    for (const char *fmt : {OVRA_DB_AUTH_EXPIRES_FORMAT, OVRA_DB_AUTH_EXPIRES_FORMAT_FRAC}) {
        const char *end = nullptr;
        int64_t s = 0;
        rc = zv_time_strptime_sec(text, fmt, &end, &s);
        // The format must use up the whole text; a valid time with characters after it counts as
        // no match.
        if (rc == 0 && end && *end == '\0') {
            *seconds = s;
            return 0;
        }
        // Keeps a match with trailing characters from ending the loop as 0 while seconds was never
        // set.
        if (rc == 0)
            rc = EINVAL;
    }
    return rc;
}

int ovra_db_auth_verify_expires_at(int64_t seconds, int64_t *now) {
    const int64_t t = static_cast<int64_t>(time(nullptr));
    if (now)
        *now = t;
    // The second of expiry itself still counts as valid: at time 1000, 1000 gives 0 and 999 gives
    // EINVAL.
    return seconds < t ? EINVAL : 0;
}

void ovra_db_auth_free_scope(ovra_db_auth_scope_t *scope) {
    if (!scope)
        return;
    free(scope->node);
    free(scope->access_key);
    free(scope->role);
    free(scope->resource);
    // Clearing the pointers makes a second call harmless; the struct itself stays with the caller.
    memset(scope, 0, sizeof(*scope));
}

void ovra_db_auth_free(ovra_db_auth_t *auth) {
    if (!auth)
        return;
    // Frees the contents of the three parts but not auth itself, which is zeroed and can be used
    // again.
    ovra_db_auth_free_access_key(&auth->access_key);
    ovra_db_auth_free_scope(&auth->scope);
    ovra_db_fp_free_access_id(&auth->identity);
    memset(auth, 0, sizeof(*auth));
}

} // extern "C"
