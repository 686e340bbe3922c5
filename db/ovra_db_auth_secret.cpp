/*
 * ovra_db_auth_secret.cpp - salted and legacy secret hashes and the checks
 * of access-key secrets and node-user passwords.
 */
#include "ovra_db_auth_secret.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <initializer_list>
#include <string_view>

#include <openssl/crypto.h>

#include "ovra_db_internal.h"
#include "zv_crypto.h"
#include "zv_db_hash.h"
#include "zv_db_keys.h"
#include "zv_log.h"
#include "zv_str.h"

using namespace ovradb;

namespace {

// Logged by both the generator and the access-key check when the secret is NULL. The generator
// also logs it for a NULL buffer or a size of 0.
constexpr const char *kNullSecretMessage = "plaintext_secret is NULL or base64 is not allocated";
// Longest key text the node-user record is read from.
constexpr size_t kNodeUserKeyMax = 63;

// The three parts of a salted form; empty strings for absent parts.
struct Salted {
    // Views into the stored text are copied here, so the parts outlive it, and the destructor
    // overwrites hash and salt on every return path.
    std::string algorithm, hash, salt;
    bool has_salt = false;
    ~Salted() {
        OPENSSL_cleanse(hash.data(), hash.size());
        OPENSSL_cleanse(salt.data(), salt.size());
    }
};

// Splits |stored| (one leading "$" skipped); false for fewer than two parts.
bool split_salted(std::string_view stored, Salted *out) {
    // For "$sha-512$H$S" the leading "$" goes first, then d1 is 7 and the rest is "H$S", which
    // gives hash "H" and salt "S". Further "$" characters stay in the salt, and a form ending in
    // "$" after the hash has a salt that is present but empty.
    if (!stored.empty() && stored[0] == '$')
        stored.remove_prefix(1);
    const size_t d1 = stored.find('$');
    if (d1 == std::string_view::npos)
        return false;
    out->algorithm.assign(stored.substr(0, d1));
    std::string_view rest = stored.substr(d1 + 1);
    const size_t d2 = rest.find('$');
    if (d2 == std::string_view::npos) {
        out->hash.assign(rest);
        return true;
    }
    out->hash.assign(rest.substr(0, d2));
    out->salt.assign(rest.substr(d2 + 1));
    out->has_salt = true;
    return true;
}

// An error from the verifier, such as a malformed stored hash, counts as a mismatch, so callers
// see one refusal code.
int verify_salted(const char *secret, const std::string &hash, const std::string &salt) {
    int match = 0;
    if (vrelcrypto_hash_verify(secret, strlen(secret), salt.c_str(), salt.size(), hash.c_str(),
                               &match) != 0)
        return OVRA_DB_AUTH_NO_MATCH;
    return match ? 0 : OVRA_DB_AUTH_NO_MATCH;
}

// Compares |stored| with the legacy form of |secret| in constant time.
int verify_legacy(const char *secret, const char *stored, size_t stored_len) {
    char hex[OVRA_DB_AUTH_SHA1_LEN + 1] = {0};
    if (!zv_sha1_digest_str_calc(secret, hex))
        return OVRA_DB_AUTH_NO_MATCH;
    int rc = OVRA_DB_AUTH_NO_MATCH;
    // The length is tested first, so the comparison reads exactly 40 bytes on both sides. The
    // stored text need not be terminated at stored_len, since node-user records go on after the
    // colon.
    if (stored_len == OVRA_DB_AUTH_SHA1_LEN && CRYPTO_memcmp(hex, stored, stored_len) == 0)
        rc = 0;
    OPENSSL_cleanse(hex, sizeof(hex));
    return rc;
}

// Checks |secret| against a stored text (salted or legacy); |key_algorithm|
// is the key's "hash_algorithm" field when the caller has one.
int check_stored(const char *secret, const char *stored, size_t stored_len,
                 const char *key_algorithm) {
    // The leading "$" alone selects the form. A salted text that fails to parse or verify is
    // refused and never retried as a legacy hash.
    if (stored_len > 0 && stored[0] == '$') {
        Salted s;
        if (!split_salted(std::string_view(stored, stored_len), &s) || s.algorithm.empty() ||
            s.hash.empty())
            return OVRA_DB_AUTH_NO_MATCH;
        if (s.algorithm != OVRA_DB_AUTH_HASH_ALGORITHM)
            return OVRA_DB_AUTH_NO_MATCH;
        // A NULL key_algorithm skips this comparison; node-user checks pass NULL because their
        // record has no such field.
        if (key_algorithm && s.algorithm != key_algorithm)
            return OVRA_DB_AUTH_NO_MATCH;
        return verify_salted(secret, s.hash, s.salt);
    }
    return verify_legacy(secret, stored, stored_len);
}

} // namespace

extern "C" {

int ovra_db_auth_generate_sha512_secret(const char *secret, char *buf, size_t size) {
    if (!secret || !buf || size == 0) {
        zv_err("%s", kNullSecretMessage);
        return EINVAL;
    }
    char salt[VRELCRYPTO_SALT_MAX + 1] = {0};
    char hash[VRELCRYPTO_HASH_TEXT_SIZE] = {0};
    int rc = vrelcrypto_hash_generate(secret, strlen(secret), salt, OVRA_DB_AUTH_SALT_LEN, 0, hash);
    if (rc == 0) {
        // The parts add up to 1 + 7 + 1 + 88 + 1 + 16 = 114 characters, so with the terminator a
        // 115-byte buffer is just enough.
        size_t pos = 0;
        buf[0] = '\0';
        for (const char *part : std::initializer_list<const char *>{
                 "$", OVRA_DB_AUTH_HASH_ALGORITHM, "$", hash, "$", salt})
            if ((rc = zv_str_to(buf, part, size, &pos)) != 0)
                break;
        // Wipes the whole buffer, since a form that did not fit may have left part of the hash in
        // it.
        if (rc != 0)
            OPENSSL_cleanse(buf, size);
    }
    OPENSSL_cleanse(hash, sizeof(hash));
    OPENSSL_cleanse(salt, sizeof(salt));
    return rc;
}

int ovra_db_auth_sha512_process(const char *stored, char **algorithm, char **hash, char **salt) {
    // Clearing the outputs before any check lets a caller free them whatever the result is.
    for (char **out : {algorithm, hash, salt})
        if (out)
            *out = nullptr;
    if (!stored)
        return EINVAL;
    return guarded([&] {
        Salted s;
        if (!split_salted(stored, &s))
            return EINVAL;
        // All copies are made before any is handed out, so running out of memory leaves every
        // output NULL. A NULL salt copy is a failure only when the form had a salt.
        char *a = dup(s.algorithm), *h = dup(s.hash), *t = s.has_salt ? dup(s.salt) : nullptr;
        if (!a || !h || (s.has_salt && !t)) {
            free(a);
            free_secret(&h);
            free_secret(&t);
            return ENOMEM;
        }
        if (algorithm)
            *algorithm = a;
        else
            free(a);
        if (hash)
            *hash = h;
        else
            free_secret(&h);
        if (salt)
            *salt = t;
        else
            free_secret(&t);
        return 0;
    });
}

int ovra_db_auth_verify_sha512_secret(const char *secret, const char *hash, const char *salt) {
    if (!secret || !hash)
        return EINVAL;
    return guarded([&] { return verify_salted(secret, hash, salt ? salt : ""); });
}

int ovra_db_auth_generate_sha1_secret(const char *secret, char **out) {
    if (!out)
        return EINVAL;
    *out = nullptr;
    if (!secret)
        return EINVAL;
    char hex[OVRA_DB_AUTH_SHA1_LEN + 1] = {0};
    if (!zv_sha1_digest_str_calc(secret, hex))
        return EINVAL;
    *out = strdup(hex);
    OPENSSL_cleanse(hex, sizeof(hex));
    return *out ? 0 : ENOMEM;
}

int ovra_db_auth_validate_access_key_secret(zv_db_ctx_t *ctx, const char *access_key,
                                            const char *secret) {
    if (!secret) {
        zv_err("%s", kNullSecretMessage);
        return EINVAL;
    }
    if (!ctx || !access_key)
        return EINVAL;
    return guarded([&] {
        Texts ids;
        // The first read maps the access key to its aknid and tenant; the second uses both to find
        // the key hash. With id 3 and tenant 7 that is "akh:7:3", hence the swapped indexes below.
        int rc = hmget(ctx, key("aku", {access_key}), {"id", "tenant_id"}, ids);
        if (rc != 0)
            return rc;
        // An unknown key gets the same code as a wrong secret.
        if (!ids[0] || !ids[1])
            return OVRA_DB_AUTH_NO_MATCH;
        Texts v;
        rc = hmget(ctx, key("akh", {ids[1], ids[0]}), {"secret", "hash_algorithm"}, v);
        if (rc != 0)
            return rc;
        const char *stored = v[0];
        if (!stored)
            return OVRA_DB_AUTH_NO_MATCH;
        rc = check_stored(secret, stored, strlen(stored), v[1]);
        // Overwrites the fetched hash after its last use; the pointer is not NULL here because a
        // missing secret has already returned.
        OPENSSL_cleanse(v.data()[0], strlen(stored));
        return rc;
    });
}

int ovra_db_auth_node_user(zv_db_ctx_t *ctx, const char *user, const char *password) {
    if (!ctx || !user || !password)
        return EINVAL;
    return guarded([&] {
        const std::string k = key("nu", {user});
        // With the prefix "nu:" taking 3 characters, a user name may have at most 60; one of 61
        // makes a key of 64 and is refused before the database is read.
        if (k.size() > kNodeUserKeyMax)
            return OVRA_DB_AUTH_NO_MATCH;
        Text record;
        int rc = zv_db_get(ctx, k.c_str(), record.out());
        if (rc != 0)
            return rc;
        if (record.null())
            return OVRA_DB_AUTH_NO_MATCH;
        const char *colon = strchr(record.get(), ':');
        // Only the text before the colon is the secret, so 40 hexadecimal characters followed by
        // ":" and more data still give a length of 40. Without a colon the whole record counts.
        const size_t len = colon ? static_cast<size_t>(colon - record.get()) : strlen(record.get());
        rc = check_stored(password, record.get(), len, nullptr);
        wipe(record);
        return rc;
    });
}

int ovra_db_auth_load_access_key_secret(zv_db_ctx_t *ctx, ovra_db_auth_access_key_t *record) {
    if (!ctx || !record || !record->tenant_id || !record->id)
        return EINVAL;
    return guarded([&] {
        Text stored;
        int rc = zv_db_hash_get(ctx, key("akh", {record->tenant_id, record->id}).c_str(), "secret",
                                stored.out());
        if (rc != 0)
            return rc;
        // Returns before the old secret is touched, so a failed load keeps what the record held.
        if (stored.null())
            return EINVAL;
        free_secret(&record->secret);
        // Ownership passes to the record, which must release the text later.
        record->secret = stored.release();
        return 0;
    });
}

} // extern "C"
