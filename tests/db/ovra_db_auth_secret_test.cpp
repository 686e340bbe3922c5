// Tests of secret hashes and the checks of access-key secrets and
// node-user passwords against a real redis-server: salted and legacy
// stored forms, the one result convention (0 only for a match), and that
// no secret reaches the log.
#include "ovra_db_auth_secret.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "ovra_db_auth.h"
#include "support/ovra_db_fixture.h"
#include "support/zv_log_fixture.h"
#include "zv_log.h"

namespace {

using zvtest::LogCapture;

constexpr int kNoMatch = OVRA_DB_AUTH_NO_MATCH;

std::string take(char *p) {
    std::string s = p ? p : "<null>";
    free(p);
    return s;
}

std::string salted(const char *secret) {
    char buf[OVRA_DB_AUTH_SALTED_SIZE] = {0};
    EXPECT_EQ(ovra_db_auth_generate_sha512_secret(secret, buf, sizeof(buf)), 0);
    return buf;
}

std::string legacy(const char *secret) {
    char *hex = nullptr;
    EXPECT_EQ(ovra_db_auth_generate_sha1_secret(secret, &hex), 0);
    return take(hex);
}

TEST(OvraDbAuthSecretForms, SaltedFormSplitsAndVerifies) {
    const std::string s = salted("pa$$word");
    ASSERT_EQ(s.size(), 114u);
    EXPECT_EQ(s.rfind("$sha-512$", 0), 0u);
    char *alg = nullptr, *hash = nullptr, *salt = nullptr;
    ASSERT_EQ(ovra_db_auth_sha512_process(s.c_str(), &alg, &hash, &salt), 0);
    EXPECT_EQ(std::string(alg), "sha-512");
    EXPECT_EQ(strlen(hash), 88u);
    ASSERT_EQ(strlen(salt), 16u);
    EXPECT_TRUE(std::all_of(salt, salt + 16, [](char c) { return isalnum((unsigned char)c); }));
    EXPECT_EQ(ovra_db_auth_verify_sha512_secret("pa$$word", hash, salt), 0);
    EXPECT_EQ(ovra_db_auth_verify_sha512_secret("pa$$wore", hash, salt), kNoMatch);
    EXPECT_EQ(ovra_db_auth_verify_sha512_secret("pa$$word", hash, "other-salt"), kNoMatch);
    EXPECT_EQ(ovra_db_auth_verify_sha512_secret("pa$$word", "not base64!", salt), kNoMatch);
    EXPECT_EQ(ovra_db_auth_verify_sha512_secret(nullptr, hash, salt), EINVAL);
    free(alg);
    free(hash);
    free(salt);
    // Two hashes of one secret differ by their salt.
    EXPECT_NE(salted("x"), salted("x"));
}

TEST(OvraDbAuthSecretForms, SplittingAndBufferEdges) {
    char *a = nullptr, *h = nullptr, *s = nullptr;
    EXPECT_EQ(ovra_db_auth_sha512_process("$sha-512", &a, &h, &s), EINVAL);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(ovra_db_auth_sha512_process("alg$hash", &a, &h, &s), 0);
    EXPECT_EQ(take(a), "alg");
    EXPECT_EQ(take(h), "hash");
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(ovra_db_auth_sha512_process(nullptr, &a, &h, &s), EINVAL);

    char small[100];
    EXPECT_EQ(ovra_db_auth_generate_sha512_secret("x", small, sizeof(small)), EBUFFER);
    EXPECT_EQ(ovra_db_auth_generate_sha512_secret(nullptr, small, sizeof(small)), EINVAL);
    EXPECT_EQ(legacy("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

class OvraDbAuthSecret : public zvtest::OvraDbTest {
protected:
    void SetUp() override {
        OvraDbTest::SetUp();
        ASSERT_EQ(ovra_db_auth_open(&ctx_), 0);
        keep(ctx_);
    }
    // The key K (tenant 1, aknid 1) with |stored| as its secret and, when
    // given, |algorithm| as its hash_algorithm.
    void key_with(const std::string &stored, const char *algorithm) {
        link().str({"DEL", "akh:1:1"});
        link().str({"HSET", "aku:K", "id", "1", "tenant_id", "1"});
        link().str({"HSET", "akh:1:1", "secret", stored});
        if (algorithm)
            link().str({"HSET", "akh:1:1", "hash_algorithm", algorithm});
    }
    zv_db_ctx_t *ctx_ = nullptr;
};

TEST_F(OvraDbAuthSecret, AccessKeySecretChecks) {
    std::string upper = legacy("open sesame");
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const std::string good = salted("open sesame");
    const struct {
        const char *what;
        std::string stored;
        const char *algorithm;
        const char *offered;
        int rc;
    } cases[] = {
        {"salted, right secret", good, "sha-512", "open sesame", 0},
        {"salted, wrong secret", good, "sha-512", "open sesame!", kNoMatch},
        {"salted, no algorithm field", good, nullptr, "open sesame", 0},
        {"salted, field names another algorithm", good, "md5", "open sesame", kNoMatch},
        {"salted form of another algorithm", "$md5$" + good.substr(9), nullptr, "open sesame",
         kNoMatch},
        {"salted form without hash", "$sha-512", nullptr, "open sesame", kNoMatch},
        {"legacy lower case", legacy("open sesame"), nullptr, "open sesame", 0},
        {"legacy upper case", upper, nullptr, "open sesame", kNoMatch},
        {"legacy, wrong secret", legacy("open sesame"), nullptr, "closed", kNoMatch},
        {"empty stored secret", "", nullptr, "", kNoMatch},
    };
    for (const auto &c : cases) {
        key_with(c.stored, c.algorithm);
        EXPECT_EQ(ovra_db_auth_validate_access_key_secret(ctx_, "K", c.offered), c.rc) << c.what;
    }
    EXPECT_EQ(ovra_db_auth_validate_access_key_secret(ctx_, "unknown", "open sesame"), kNoMatch);
    link().str({"HDEL", "akh:1:1", "secret"});
    EXPECT_EQ(ovra_db_auth_validate_access_key_secret(ctx_, "K", "open sesame"), kNoMatch);
    LogCapture logs;
    EXPECT_EQ(ovra_db_auth_validate_access_key_secret(ctx_, "K", nullptr), EINVAL);
    EXPECT_TRUE(logs.contains("plaintext_secret is NULL or base64 is not allocated"));
}

TEST_F(OvraDbAuthSecret, SecretWrittenWithTheKeyVerifies) {
    ovra_db_auth_access_key_t rec;
    ovra_db_auth_access_key_init(&rec);
    ASSERT_EQ(
        ovra_db_auth_get_tenant_id_and_aknid_from_access_key(ctx_, "K", &rec.tenant_id, &rec.id),
        0);
    rec.access_key = strdup("K");
    rec.secret = strdup("hunter2");
    ASSERT_EQ(ovra_db_auth_set_access_key(ctx_, &rec), 0);
    EXPECT_EQ(ovra_db_auth_validate_access_key_secret(ctx_, "K", "hunter2"), 0);
    EXPECT_EQ(ovra_db_auth_validate_access_key_secret(ctx_, "K", "hunter3"), kNoMatch);
    free(rec.secret);
    rec.secret = nullptr;
    ASSERT_EQ(ovra_db_auth_load_access_key_secret(ctx_, &rec), 0);
    EXPECT_EQ(std::string(rec.secret), link().str({"HGET", "akh:1:1", "secret"}));
    ovra_db_auth_free_access_key(&rec);
    ovra_db_auth_access_key_t none;
    ovra_db_auth_access_key_init(&none);
    none.tenant_id = strdup("1");
    none.id = strdup("7");
    EXPECT_EQ(ovra_db_auth_load_access_key_secret(ctx_, &none), EINVAL);
    ovra_db_auth_free_access_key(&none);
}

TEST_F(OvraDbAuthSecret, NodeUserChecks) {
    const std::string long_name(62, 'u');
    const struct {
        const char *what;
        std::string user;
        std::string record; // "" for none
        const char *offered;
        int rc;
    } cases[] = {
        {"salted", "alice", salted("pw"), "pw", 0},
        {"salted with more after a colon", "bob", salted("pw") + ":1000:1000:/home/bob", "pw", 0},
        {"salted, wrong password", "carol", salted("pw"), "px", kNoMatch},
        {"salted form of another algorithm", "dave", "$md5$" + salted("pw").substr(9), "pw",
         kNoMatch},
        {"legacy", "erin", legacy("pw") + ":x", "pw", 0},
        {"legacy, wrong password", "frank", legacy("pw"), "px", kNoMatch},
        {"no such user", "nobody", "", "pw", kNoMatch},
    };
    for (const auto &c : cases)
        if (!c.record.empty())
            link().str({"SET", "nu:" + c.user, c.record});
    for (const auto &c : cases)
        EXPECT_EQ(ovra_db_auth_node_user(ctx_, c.user.c_str(), c.offered), c.rc) << c.what;

    // A name whose key would exceed 63 characters is never cut to another user's key.
    const std::string cut = "nu:" + long_name.substr(0, 60);
    link().str({"SET", cut, salted("pw")});
    EXPECT_EQ(ovra_db_auth_node_user(ctx_, long_name.substr(0, 60).c_str(), "pw"), 0);
    EXPECT_EQ(ovra_db_auth_node_user(ctx_, (long_name.substr(0, 60) + "zz").c_str(), "pw"),
              kNoMatch);

    // Missing arguments are errors, never a match.
    EXPECT_EQ(ovra_db_auth_node_user(ctx_, nullptr, "pw"), EINVAL);
    EXPECT_EQ(ovra_db_auth_node_user(ctx_, "alice", nullptr), EINVAL);
    EXPECT_EQ(ovra_db_auth_node_user(nullptr, "alice", "pw"), EINVAL);
}

TEST_F(OvraDbAuthSecret, SecretsNeverReachTheLog) {
    const int saved = g_dbg_level;
    zv_dbg_set_all(3);
    LogCapture logs;
    const char *secret = "Tr0ub4dor&3-unique";
    ovra_db_auth_access_key_t rec;
    ovra_db_auth_access_key_init(&rec);
    ASSERT_EQ(
        ovra_db_auth_get_tenant_id_and_aknid_from_access_key(ctx_, "K", &rec.tenant_id, &rec.id),
        0);
    rec.access_key = strdup("K");
    rec.secret = strdup(secret);
    ASSERT_EQ(ovra_db_auth_set_access_key(ctx_, &rec), 0);
    const std::string stored = link().str({"HGET", "akh:1:1", "secret"});
    (void)ovra_db_auth_validate_access_key_secret(ctx_, "K", secret);
    (void)ovra_db_auth_validate_access_key_secret(ctx_, "K", "wrong-unique");
    link().str({"SET", "nu:u", stored});
    (void)ovra_db_auth_node_user(ctx_, "u", secret);
    zv_dbg_set_all(saved);
    for (const auto &line : logs.lines()) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
        EXPECT_EQ(line.find("wrong-unique"), std::string::npos) << line;
        EXPECT_EQ(line.find(stored.substr(9, 40)), std::string::npos) << line;
    }
    ovra_db_auth_free_access_key(&rec);
}

} // namespace
