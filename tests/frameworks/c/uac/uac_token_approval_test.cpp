// Token approval with a user's token settings, against tokens made by the token functions.
#include "uac_token_approval.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/zv_log_fixture.h"
#include "uac.h"
#include "uac_user_lookup.h"
#include "zv_errors.h"

namespace {

// make_token and most user sets here share this value, so a refusal in those cases comes from
// whatever else the case changes.
const char kKey[] = "secret-key-of-the-node";

// Fixture for building users and tokens from inline settings. user() records each set it makes,
// and TearDown frees them all, so a test can hold several users at once and leave early through an
// ASSERT without cleaning up.
class TokenApproval : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, but TearDown still runs.
    void SetUp() override { ASSERT_EQ(zv_uac_initialize(), 0); }
    // Teardown reverses creation: users first, then the conf file sets they were looked up in, and
    // the library shutdown last because the releases are library calls.
    void TearDown() override {
        for (auto *u : users_)
            object_destroy(u);
        for (auto *s : sets_)
            zv_uac_release_conf_file_set(s);
        zv_uac_unlock();
        zv_uac_deinitialize();
    }
    // The user set of "ann" in realm "r1" with |token| as the content of its token element.
    zv_uac_user_option_set_t *user(const std::string &token, const std::string &extra = "") {
        // Both arguments are spliced in as raw XML without escaping, so callers pass whole
        // elements. The fixed realm r1 and user value 77 are what a matching token has to carry.
        std::string xml =
            "<CONF version=\"2\"><aaa><realms><realm><name>r1</name><users><user><name>ann</name>"
            "<user_value>77</user_value>" +
            extra + "<authorization><token>" + token +
            "</token></authorization></user></users></realm>"
            "</realms></aaa></CONF>";
        zv_uac_conf_file_set_t *s = zv_uac_load_single_conf_file_ex(xml.c_str(), 0);
        EXPECT_NE(s, nullptr);
        sets_.push_back(s);
        // The realm argument is null, yet the lookup finds ann inside r1; SingleTokens asserts
        // that realm before relying on it.
        zv_uac_user_option_set_t *u =
            create_object_zv_uac_user_option_set_by_name(nullptr, s, "ann", nullptr);
        EXPECT_NE(u, nullptr);
        users_.push_back(u);
        return u;
    }
    // Makes a token for "ann" whose realm, value and hash the caller can vary one at a time. A
    // length of 0 means failure: it is recorded as a test failure and gives an empty string.
    std::string make_token(const char *paths, const char *realm, uint32_t value,
                           int hash = AUTHTOKEN_HASH_SHA1) {
        char out[8192];
        size_t n = authtoken_generate_token(paths, "ann", kKey, hash, 16, realm, value, 3600, 0,
                                            out, sizeof out);
        EXPECT_GT(n, 0u);
        return n ? std::string(out, n) : "";
    }
    std::vector<zv_uac_conf_file_set_t *> sets_;
    std::vector<zv_uac_user_option_set_t *> users_;
};

// The first row is the approved baseline. Each later row changes one thing, the path list or one
// property of the token, so its refusal can be pinned on that change.
TEST_F(TokenApproval, SingleTokens) {
    zv_uac_user_option_set_t *u =
        user(std::string("<encryption_key>") + kKey + "</encryption_key>");
    // Checks the values the tokens are matched against. If the lookup had produced another realm
    // or value, the refusals below would prove nothing.
    ASSERT_STREQ(u->realm, "r1");
    ASSERT_EQ(u->user_value, 77);
    const std::string good = make_token("/a,/b", "r1", 77);
    const char *paths[] = {"/a", "/b", nullptr};
    struct Case {
        std::string token;
        const char *list;
        int action;
        bool approved;
    } cases[] = {
        {good, "/a,/b", 1, true},
        {good, "/a,/c", 1, false},
        {make_token("/a,/b", "r2", 77), "/a,/b", 1, false}, // other realm
        {make_token("/a,/b", "r1", 78), "/a,/b", 1, false}, // other user value
        {make_token("/a,/b", "r1", 77, AUTHTOKEN_HASH_MD5), "/a,/b", 1,
         false}, // other file-name hash
    };
    for (const auto &c : cases) {
        // The approve functions return nonzero for approval, the reverse of the chunked token
        // calls, where 0 is success.
        EXPECT_EQ(zv_uac_approve_token(c.token.c_str(), c.list, "ann", u, c.action) != 0,
                  c.approved)
            << c.list;
    }
    // The _ex form takes the paths as an array ending in a null pointer instead of a
    // comma-separated string.
    EXPECT_NE(zv_uac_approve_token_ex(good.c_str(), paths, "ann", u, 1), 0);
    // The settings are still ann's; the name passed in is enough to refuse a token issued to ann.
    EXPECT_EQ(zv_uac_approve_token_ex(good.c_str(), paths, "bob", u, 1), 0);
    EXPECT_EQ(zv_uac_approve_token(good.c_str(), "/a,/b", "ann", nullptr, 1), 0);

    // A node with another key refuses the token.
    zv_uac_user_option_set_t *other = user("<encryption_key>another</encryption_key>");
    // This set has the same realm and user value 77 as the first, so the key accounts for the
    // refusal.
    EXPECT_EQ(zv_uac_approve_token(good.c_str(), "/a,/b", "ann", other, 1), 0);
}

// Follows a chunked token through its life: start a builder from the user's settings, add files,
// finalize to a master token, split off the head, then open the head with the same settings. Both
// start functions go through it.
TEST_F(TokenApproval, ChunkedTokensRoundTrip) {
    for (int ak : {0, 1}) {
        zv_uac_user_option_set_t *u =
            user(std::string("<encryption_key>") + kKey + "</encryption_key>");
        authtoken_chunked_token_t *builder = nullptr;
        int rc = ak ? uac_start_chunked_token_ak("ann", u, 0, "/root", &builder)
                    : uac_start_chunked_token("ann", u, 0, "/root", &builder);
        ASSERT_EQ(rc, 0);
        ASSERT_NE(builder, nullptr);
        // The settings name no encryption type, and the key size is then 16, as for aes-128.
        EXPECT_EQ(builder->key_size, 16);
        EXPECT_EQ(builder->access_key, ak);
        const char *files[] = {"f1", "f2", nullptr};
        ASSERT_EQ(authtoken_add_to_chunked_token(builder, files, -1, nullptr), 0);
        char *master = nullptr;
        // The builder is passed by address and needs no release after a successful finalize. The
        // master text belongs to the caller, who frees it.
        ASSERT_EQ(authtoken_finalize_chunked_token(&builder, &master), 0);
        char head[4096];
        authtoken_split_t *split = nullptr;
        ASSERT_EQ(authtoken_start_token_split(master, head, sizeof head, &split), 0);
        free(master);

        authtoken_dechunker_t *holder = nullptr;
        char reason[AUTHTOKEN_REASON_SIZE] = "";
        EXPECT_EQ(uac_start_dechunking_token("ann", u, 0, nullptr, head, &holder, reason), 0)
            << reason;
        // Ends the first holder before the same variable is reused for the refused attempt.
        authtoken_stop_dechunking_token(&holder);

        // Another user value is refused with the token layer's reason.
        zv_uac_user_option_set_t *v =
            user(std::string("<encryption_key>") + kKey + "</encryption_key>", "");
        // Changed on the struct because user() writes 77 into every set; the check therefore has
        // to read this field and not the XML.
        v->user_value = 78;
        EXPECT_NE(uac_start_dechunking_token("ann", v, 0, nullptr, head, &holder, reason), 0);
        EXPECT_NE(std::string(reason), "");
        EXPECT_EQ(holder, nullptr);
        authtoken_stop_splitting_token(&split);
    }
}

// Each row runs through both start functions with the same expected code. The access key builder
// is inspected and dropped, while the plain one goes on to a full round trip.
TEST_F(TokenApproval, KeySizeFollowsTheEncryptionType) {
    struct Case {
        const char *token;
        int rc;
        int key_size; // of the builder, when started
    } cases[] = {
        // Every configured AES size makes a head sealed with a key of that size.
        {"<encryption_type>aes-256</encryption_type><encryption_key>k</encryption_key>", 0, 32},
        {"<encryption_type>aes-192</encryption_type><encryption_key>k</encryption_key>", 0, 24},
        {"<encryption_type>aes-128</encryption_type><encryption_key>k</encryption_key>", 0, 16},
        // Other values load (the settings log them as invalid) and seal with 16 bytes.
        {"<encryption_type>8</encryption_type><encryption_key>k</encryption_key>", 0, 16},
        {"<encryption_type>0</encryption_type><encryption_key>k</encryption_key>", 0, 16},
        // Type -1: the key file; one that does not exist gives the file error.
        {"<encryption_type>-1</encryption_type><key_file>/nonexistent/key.pem</key_file>", ENOENT,
         0},
        {"<encryption_type>aes-128</encryption_type>", EINVAL, 0}, // no key at all
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.token);
        zv_uac_user_option_set_t *u = user(c.token);
        authtoken_chunked_token_t *ak = nullptr;
        EXPECT_EQ(uac_start_chunked_token_ak("ann", u, 0, nullptr, &ak), c.rc);
        // Rows that expect an error have no builder to inspect.
        if (ak != nullptr) {
            EXPECT_EQ(ak->key_size, c.key_size);
            EXPECT_EQ(ak->access_key, 1);
        }
        // This builder is not finalized, so it must be released here.
        authtoken_release_chunked_token(&ak);
        authtoken_chunked_token_t *builder = nullptr;
        ASSERT_EQ(uac_start_chunked_token("ann", u, 0, nullptr, &builder), c.rc);
        // A failed start must leave the builder null, and there is then nothing to split or open.
        if (c.rc) {
            EXPECT_EQ(builder, nullptr);
            continue;
        }
        ASSERT_NE(builder, nullptr);
        EXPECT_EQ(builder->key_size, c.key_size);
        // The token made with the configured size opens with the same settings.
        const char *files[] = {"/f1", nullptr};
        ASSERT_EQ(authtoken_add_to_chunked_token(builder, files, -1, nullptr), 0);
        char *master = nullptr;
        ASSERT_EQ(authtoken_finalize_chunked_token(&builder, &master), 0);
        char head[4096];
        authtoken_split_t *split = nullptr;
        ASSERT_EQ(authtoken_start_token_split(master, head, sizeof head, &split), 0);
        free(master);
        char piece[64];
        // The token holds one file, so piece 0 covers it. The piece has to be fetched before the
        // split is stopped.
        ASSERT_EQ(authtoken_get_chunked_token_piece(split, 0, nullptr, piece, sizeof piece), 0);
        authtoken_stop_splitting_token(&split);
        authtoken_dechunker_t *holder = nullptr;
        char reason[AUTHTOKEN_REASON_SIZE] = "";
        ASSERT_EQ(uac_start_dechunking_token("ann", u, 0, nullptr, head, &holder, reason), 0)
            << reason;
        // Opening the head does not yet test the files; this matches the piece against them. The
        // count of 1 leaves out the terminating null.
        EXPECT_EQ(authtoken_dechunker_check_path_set(holder, piece, nullptr, files, 1), 0);
        authtoken_stop_dechunking_token(&holder);
        // A node with another key cannot open it.
        zv_uac_user_option_set_t *other = user("<encryption_key>another</encryption_key>");
        // The key differs in every row, and in the aes-256 and aes-192 rows the size does too: 32
        // or 24 bytes against the 16 used when no type is set.
        EXPECT_NE(uac_start_dechunking_token("ann", other, 0, nullptr, head, &holder, reason), 0);
        EXPECT_EQ(holder, nullptr);
    }
    // Missing user settings give the same EINVAL as settings without a key.
    authtoken_chunked_token_t *builder = nullptr;
    EXPECT_EQ(uac_start_chunked_token("ann", nullptr, 0, nullptr, &builder), EINVAL);
}

} // namespace
