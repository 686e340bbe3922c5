// Tests of bearer tokens: tokens built and signed here with a test RSA key
// are unpacked and verified; tampered, foreign-signed, expired and
// out-of-scope tokens are refused; malformed tokens fail at the step that
// cannot read them, and no token reaches the log.
#include "ovra_db_auth_token.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "ovra_db_auth.h"
#include "support/zv_log_fixture.h"
#include "zv_encode.h"
#include "zv_rsa.h"
#include "zv_time.h"

namespace {

using zvtest::LogCapture;

// A test key pair, made once per process.
struct KeyPair {
    EVP_PKEY *key = nullptr;
    char pem[ZV_RSA_PEM_SIZE] = {0};
    // The pair owns the private key and frees it in the destructor, so it is handed around by
    // reference; a copy would free the key twice. The text in pem is what the access key records
    // use for verification.
    KeyPair() {
        const char *err = nullptr;
        EXPECT_EQ(zv_rsa_generate_key(&key, 2048, pem, &err), 0);
    }
    ~KeyPair() { EVP_PKEY_free(key); }
};

KeyPair &signer() {
    // Built on first use, which falls inside a running test, so a failed key generation is
    // reported there.
    static KeyPair k;
    return k;
}
KeyPair &stranger() {
    // A second, unrelated pair. Its signatures are well formed but must not verify with the
    // signer's public key.
    static KeyPair k;
    return k;
}

// Uses the library's own format constant, so the claims carry the form that the token code parses.
std::string iso(int64_t secs) {
    char buf[64];
    EXPECT_EQ(zv_time_strftime_sec(buf, sizeof(buf), OVRA_DB_AUTH_EXPIRES_FORMAT, &secs), 0);
    return buf;
}

// The parts are pasted in without JSON escaping, so callers must not pass quotes or backslashes in
// scope or user. The default groups mix in a number and a null, which the unpacking has to skip.
std::string claims(const std::string &scope, int64_t expires, const std::string &user = "u1",
                   const std::string &groups = R"(["g1", 7, "g2", null])") {
    return R"({"user_id": ")" + user + R"(", "group_ids": )" + groups + R"(, "scope": ")" + scope +
           R"(", "expires_at": ")" + iso(expires) + R"("})";
}

std::string sign(const std::string &text, KeyPair &k = signer()) {
    char *pub = nullptr, *sig = nullptr;
    const char *err = nullptr;
    // Both output strings are allocated by the call and freed here. If signing fails, the test
    // records it and the result is an empty string.
    EXPECT_EQ(zv_rsa_sign(text.c_str(), k.key, &pub, &sig, 2048, EVP_sha512(), &err), 0);
    std::string s = sig ? sig : "";
    free(pub);
    free(sig);
    return s;
}

// Base64 of the zlib-compressed |payload|.
std::string pack(const std::string &payload) {
    // compressBound gives the worst case for the buffer; compress then sets n to the real length,
    // and only that many bytes are encoded.
    uLongf n = compressBound(payload.size());
    std::vector<unsigned char> z(n);
    EXPECT_EQ(
        compress(z.data(), &n, reinterpret_cast<const Bytef *>(payload.data()), payload.size()),
        Z_OK);
    // Room for the Base64 text and its final zero: for n = 100 this is 4 * 35 + 1 = 141, where 137
    // are needed.
    std::vector<char> b64(4 * (n / 3 + 2) + 1);
    EXPECT_EQ(zv_str_buf_to_base64(z.data(), n, b64.data(), b64.size()), 0);
    return b64.data();
}

// A signed token; |signed_text| may differ from |json| to tamper with it.
std::string token(const std::string &json, const std::string &signed_text,
                  const std::string &between = "\n  ", KeyPair &k = signer()) {
    // The signature goes inside the compressed payload, after the claims and the separator. It
    // covers signed_text only, so neither the white space in between nor the separator is signed.
    return pack(json + between + OVRA_DB_AUTH_SIGNATURE_SEPARATOR + "\n" + sign(signed_text, k));
}

// An unpacked token, released at the end.
struct Unpacked {
    int rc = -1;
    char *json = nullptr;
    // Identity and scope start zeroed, so the destructor can release them even when the unpacking
    // failed early.
    ovra_db_fp_access_id_t identity{};
    ovra_db_auth_scope_t scope{};
    int64_t expiry = 0;
    // Not initialised: only the first sig_len bytes mean anything, and only after a successful
    // unpack.
    unsigned char sig[OVRA_DB_AUTH_SIG_SIZE];
    size_t sig_len = 0;
    explicit Unpacked(const std::string &t) {
        rc = ovra_db_auth_get_info_from_token(t.c_str(), t.size(), &json, &identity, &scope,
                                              &expiry, sig, &sig_len);
    }
    ~Unpacked() {
        free(json);
        ovra_db_fp_free_access_id(&identity);
        ovra_db_auth_free_scope(&scope);
    }
};

// An access key record for |name| with the test public key.
struct Key {
    // Passing null for pem makes a record that has no verification key. Both strings are heap
    // copies because the destructor releases the record.
    explicit Key(const char *name, const char *pem = signer().pem) {
        ovra_db_auth_access_key_init(&rec);
        rec.access_key = strdup(name);
        rec.token_verification_key = pem ? strdup(pem) : nullptr;
    }
    ~Key() { ovra_db_auth_free_access_key(&rec); }
    ovra_db_auth_access_key_t rec;
};

// Needs a token that unpacked, since strlen is applied to its json; the callers assert u.rc first.
// A message that was left null is reported as "<null>", which keeps it apart from an empty one.
int validate(const Key &k, const Unpacked &u, std::string *message = nullptr) {
    char *m = nullptr;
    const int rc = ovra_db_auth_validate_bearer_token(&k.rec, u.expiry, &u.scope, u.json,
                                                      strlen(u.json), u.sig, u.sig_len, &m);
    if (message)
        *message = m ? m : "<null>";
    free(m);
    return rc;
}

int64_t later() {
    // An hour ahead, so that no token runs out while the tests are running.
    return static_cast<int64_t>(time(nullptr)) + 3600;
}

TEST(OvraDbAuthToken, ASignedTokenUnpacksAndVerifies) {
    const std::string json = claims("node.K:user:all", later());
    Unpacked u(token(json, json));
    ASSERT_EQ(u.rc, 0);
    EXPECT_EQ(std::string(u.json), json); // white space before the separator is not signed
    EXPECT_STREQ(u.identity.user_id, "u1");
    ASSERT_EQ(u.identity.group_count, 2u); // non-strings skipped
    EXPECT_STREQ(u.identity.group_ids[0], "g1");
    EXPECT_STREQ(u.identity.group_ids[1], "g2");
    EXPECT_STREQ(u.scope.node, "node");
    EXPECT_STREQ(u.scope.access_key, "K");
    EXPECT_STREQ(u.scope.role, "user");
    EXPECT_STREQ(u.scope.resource, "all");
    // An RSA signature is as long as its modulus: 2048 bits are 256 bytes.
    EXPECT_EQ(u.sig_len, 256u);
    Key k("K");
    std::string message;
    EXPECT_EQ(validate(k, u, &message), 0);
    // Success gives an empty message and not a null one, which the helper would have turned into
    // "<null>".
    EXPECT_EQ(message, "");
}

TEST(OvraDbAuthToken, RefusedTokens) {
    const int64_t soon = later();
    const std::string good = claims("node.K:admin:all", soon);
    const std::string tampered = claims("node.K:admin:all", soon, "someone-else");
    const std::string past = claims("node.K:user:all", time(nullptr) - 120);
    // All of these tokens unpack; the refusal comes from validation. The first row is a valid one
    // for comparison. Expiry has its own code, EEXPIRED, so a caller can tell an outdated token
    // from a bad one. Only the start of a message is compared because some go on with variable
    // detail.
    const struct {
        const char *what;
        std::string json, signed_text;
        KeyPair *by;
        const char *key_pem;
        int rc;
        const char *message_start;
    } cases[] = {
        {"admin role", good, good, &signer(), signer().pem, 0, ""},
        {"claims changed after signing", tampered, good, &signer(), signer().pem, EBADTOKEN,
         "Could not verify signature. ("},
        {"signed by another key", good, good, &stranger(), signer().pem, EBADTOKEN,
         "Could not verify signature. ("},
        {"key without verification key", good, good, &signer(), nullptr, EBADTOKEN,
         "Could not verify signature."},
        {"resource other than all", claims("node.K:admin:files", soon),
         claims("node.K:admin:files", soon), &signer(), signer().pem, EBADTOKEN, "Invalid scope."},
        {"another access key", claims("node.L:user:all", soon), claims("node.L:user:all", soon),
         &signer(), signer().pem, EBADTOKEN, "Invalid scope."},
        {"unknown role", claims("node.K:root:all", soon), claims("node.K:root:all", soon),
         &signer(), signer().pem, EBADTOKEN, "Invalid scope."},
        {"not a node scope", claims("edge.K:user:all", soon), claims("edge.K:user:all", soon),
         &signer(), signer().pem, EBADTOKEN, "Invalid scope."},
        {"expired", past, past, &signer(), signer().pem, EEXPIRED,
         "Bearer token has expired.  Expired at '"},
    };
    for (const auto &c : cases) {
        Unpacked u(token(c.json, c.signed_text, " ", *c.by));
        ASSERT_EQ(u.rc, 0) << c.what;
        // The record is named "K" in each case, which is why the scope for "L" is refused although
        // its signature is good.
        Key k("K", c.key_pem);
        std::string message;
        EXPECT_EQ(validate(k, u, &message), c.rc) << c.what;
        EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << c.what << ": " << message;
    }
}

TEST(OvraDbAuthToken, ExpiryEdges) {
    // A time equal to the current second is still valid (retried when the
    // second changes between the two readings).
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int64_t t = time(nullptr);
        int64_t now = 0;
        const int rc = ovra_db_auth_verify_expires_at(t, &now);
        if (now != t)
            continue;
        EXPECT_EQ(rc, 0);
        break;
    }
    int64_t now = 0;
    // Second 1000 lies in 1970. The time used for the comparison is handed back on refusal too.
    EXPECT_EQ(ovra_db_auth_verify_expires_at(1000, &now), EINVAL);
    EXPECT_GT(now, 1000);

    // 2030-01-01 starts at 1893456000; one day (86400) and 3:04:05 (11045) more give 1893553445.
    // The fraction .678 is dropped, not rounded up. The closing Z is required and nothing may
    // follow it.
    const struct {
        const char *text;
        int ok;
        int64_t secs;
    } cases[] = {
        {"2030-01-02T03:04:05Z", 1, 1893553445},
        {"2030-01-02T03:04:05.678Z", 1, 1893553445},
        {"2030-01-02T03:04:05", 0, 0},
        {"2030-01-02T03:04:05Z trailing", 0, 0},
        {"yesterday", 0, 0},
    };
    for (const auto &c : cases) {
        int64_t s = 0;
        const int rc = ovra_db_auth_expires_at_str_to_time(c.text, &s);
        EXPECT_EQ(rc == 0, c.ok == 1) << c.text;
        if (c.ok) {
            EXPECT_EQ(s, c.secs) << c.text;
        }
    }
    // The text is valid here, so the missing output pointer is the only reason to refuse.
    EXPECT_EQ(ovra_db_auth_expires_at_str_to_time("2030-01-02T03:04:05Z", nullptr), EINVAL);
}

TEST(OvraDbAuthToken, MalformedTokens) {
    const int64_t soon = later();
    const std::string good = claims("node.K:user:all", soon);
    // One signature serves for all the payloads below, even where it does not match the claims,
    // because unpacking only extracts it and verification is a separate step.
    const std::string sig = sign(good);
    // The longest id that is accepted and the first that is too long.
    const std::string id255(255, 'a'), id256(256, 'a');
    auto with_user = [&](const std::string &user) {
        const std::string j = claims("node.K:user:all", soon, user);
        return pack(j + "==SIGNATURE==" + sig);
    };
    const std::string valid = pack(good + "==SIGNATURE==" + sig);
    // The spaces compress to almost nothing and are legal before JSON, so the token stays short
    // and only its unpacked size can make it fail.
    const std::string huge = pack(std::string(5000, ' ') + good + "==SIGNATURE==" + sig);
    // The rows follow the steps of unpacking: length, Base64, decompression, separator, JSON, then
    // the single claims. Each token is sound up to the step it tests: "****" has a valid length
    // but no Base64 characters, and the one after it decodes but is not compressed data. The
    // logged text shows which step refused it.
    const struct {
        const char *what;
        std::string token;
        int rc;
        const char *log;
    } cases[] = {
        {"empty", "", EINVAL, "Missing auth_token"},
        {"length 4n+2", valid.substr(0, 6), EINVAL, "Encountered invalid auth_token, len=6"},
        {"not Base64", "****", EINVAL, "Could not decode auth_token"},
        {"not compressed", "QUJDRA==", EINVAL, "Could not uncompress auth_token"},
        {"payload over the limit", huge, ERANGE, "Could not uncompress auth_token, errno=34"},
        {"no separator", pack(good), EINVAL, "Encountered invalid auth_token"},
        {"separator first", pack("==SIGNATURE==" + sig), EINVAL, "Encountered invalid auth_token"},
        {"not JSON", pack("{nope ==SIGNATURE==" + sig), EINVAL, "Could not parse json"},
        {"user id of 256", with_user(id256), EINVAL,
         "Expected length of user_id='" /* names the id, not the token */},
        {"no user id",
         pack(R"({"scope": "node.K:user:all", "expires_at": ")" + iso(soon) + R"("}==SIGNATURE==)" +
              sig),
         EINVAL, "Expected JSON string attribute='user_id'"},
        {"user id not a string",
         pack(R"({"user_id": 5, "scope": "node.K:user:all"})"
              "==SIGNATURE==" +
              sig),
         EINVAL, "Expected JSON string attribute='user_id'"},
        {"group id of 256",
         pack(claims("node.K:user:all", soon, "u", "[\"" + id256 + "\"]") + "==SIGNATURE==" + sig),
         EINVAL, "Expected length of group_id='"},
        {"scope of three parts", pack(claims("node.K:user", soon) + "==SIGNATURE==" + sig), EINVAL,
         "expecting format of node:access_key:role:resource"},
        {"no expiry",
         pack(R"({"user_id": "u", "scope": "node.K:user:all"})"
              "==SIGNATURE==" +
              sig),
         EINVAL, "Expected JSON string attribute='expires_at'"},
        {"bad expiry",
         pack(R"({"user_id": "u", "scope": "node.K:user:all", "expires_at": "soon"})"
              "==SIGNATURE==" +
              sig),
         EINVAL, "Could not parse 'soon' as a valid ISO 8601 timestamp."},
        {"zero byte in the claims",
         pack(good.substr(0, 5) + std::string(1, '\0') + good.substr(5) + "==SIGNATURE==" + sig),
         EINVAL, "Encountered invalid auth_token"},
    };
    for (const auto &c : cases) {
        // Must exist before the token is unpacked, since the constructor on the next line does the
        // logging.
        LogCapture logs;
        Unpacked u(c.token);
        EXPECT_EQ(u.rc, c.rc) << c.what;
        // Nothing may be handed out on failure. In the "bad expiry" row the user id and scope are
        // good, and they must still come back null.
        EXPECT_EQ(u.json, nullptr) << c.what;
        EXPECT_EQ(u.identity.user_id, nullptr) << c.what;
        EXPECT_EQ(u.scope.node, nullptr) << c.what;
        EXPECT_TRUE(logs.contains(c.log)) << c.what;
        for (const auto &line : logs.lines()) {
            // Very short tokens are left out: an empty one would be found in every line, and a few
            // characters could match by chance. For the others, the first 40 characters at most
            // are searched for.
            if (c.token.size() >= 8) {
                EXPECT_EQ(line.find(c.token.substr(0, 40)), std::string::npos) << c.what;
            }
            EXPECT_EQ(line.find(sig.substr(0, 24)), std::string::npos) << c.what;
        }
    }
    // A user id of 255 characters is accepted.
    Unpacked ok(with_user(id255));
    EXPECT_EQ(ok.rc, 0);
}

TEST(OvraDbAuthToken, FreeClearsTheContext) {
    ovra_db_auth_t auth{};
    int owner = 0;
    // Points at a local variable, so the release may only clear this pointer and must not free
    // what it points to.
    auth.caller = &owner;
    auth.access_key.access_key = strdup("K");
    auth.access_key.secret = strdup("s");
    auth.scope.role = strdup("user");
    auth.identity.user_id = strdup("u");
    // Releases the members and resets them; the structure itself is on the stack and stays with
    // the caller.
    ovra_db_auth_free(&auth);
    EXPECT_EQ(auth.caller, nullptr);
    EXPECT_EQ(auth.access_key.access_key, nullptr);
    EXPECT_EQ(auth.scope.role, nullptr);
    EXPECT_EQ(auth.identity.user_id, nullptr);
    // A null context is accepted and nothing happens.
    ovra_db_auth_free(nullptr);
}

} // namespace
