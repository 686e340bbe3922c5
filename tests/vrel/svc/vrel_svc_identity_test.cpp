// Identity retrieval against the real redis-server: Basic credentials of
// access keys and node users, bearer tokens with the permission matrix,
// access-key transfer tokens, sub-key confinement, the tags, and what the
// engine's docroot and module credentials become (and stay on failure).
#include "vrel_svc_identity.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "authtoken.h"
#include "authtoken_chunked.h"
#include "support/vrel_svc_auth_fixture.h"
#include "support/zv_log_fixture.h"
#include "uac_token_approval.h"
#include "vrel_auth.h"
#include "zv_errors.h"
#include "zv_log.h"

namespace {

using zvtest::LogCapture;

// Runs the whole identification for one credential and keeps what the checks need. A test first
// adds keys, users, files and grants through the base fixture, sets the tags and the direction,
// then calls run(), which prepares the authentication record, stores the credential in the
// definition and sets up the node storage. The outcome is read from the return code, the reason
// text, the docroot and the definition. Definition and docroot carry over from one run to the
// next, so table tests reset them between rows.
class SvcIdentity : public zvtest::SvcAuthTest {
protected:
    // Fills the record for |type| with |credential| and runs the whole set-up.
    int run(uint32_t type, const std::string &credential) {
        // Cleared first, so the text of an earlier run cannot satisfy a check on this one.
        reason_[0] = '\0';
        // The record takes the direction as 1 for sending and 2 for everything else, so a test
        // must set the definition's direction before it calls run().
        EXPECT_EQ(vrel_auth_init(auth(), type, sess()->server,
                                 def()->direction == VREL_DIR_SEND ? 1 : 2, credential.c_str()),
                  0);
        // A server session looks for the credential in the token field and a client session in the
        // local one; filling the wrong field would look like a missing token.
        if (sess()->server)
            set(&def()->token, credential.c_str());
        else
            set(&def()->local_token, credential.c_str());
        return setup_node_storage(auth_, session_, reason_);
    }
    void tags(const std::string &json) { set(&def()->metatags, json.c_str()); }
    std::string reason() const { return reason_; }
    // A missing node user becomes visible text, since a std::string must not be built from a null
    // pointer.
    std::string nodeuser() const { return def()->nodeuser ? def()->nodeuser : "<null>"; }
    // Declaring def here hides the inherited one, so the using line below brings the base version
    // back for the tests that write to the definition.
    const vrel_session_def_t *def() const { return session_->sess.def; }
    using SvcAuthTest::def;

    // An access-key transfer token for |user| made with the node's token key.
    std::string ak_token(const std::string &user) {
        // The steps are start, add paths, finalize. The node configuration is read when the token
        // is started, so a test that changes it beforehand gets a token sealed with the changed
        // key.
        authtoken_chunked_token_t *builder = nullptr;
        EXPECT_EQ(uac_start_chunked_token_ak(user.c_str(), conf_uos_peek(), AUTHTOKEN_ACTION_UPLOAD,
                                             nullptr, &builder),
                  0);
        // The path list ends with a null pointer.
        const char *paths[] = {"/in/a.txt", nullptr};
        EXPECT_EQ(authtoken_add_to_chunked_token(builder, paths, -1, nullptr), 0);
        char *text = nullptr;
        EXPECT_EQ(authtoken_finalize_chunked_token(&builder, &text), 0);
        // The text is copied before it is freed, and a failed finalize yields an empty string
        // instead of a null dereference.
        std::string out = text ? text : "";
        free(text);
        return out;
    }

    char reason_[VREL_SVC_REASON_SIZE] = {0};
};

// The secret holds colons itself, so the pair has to be split at the first one: "AK1:pa:ss:word"
// means key "AK1" and secret "pa:ss:word".
TEST_F(SvcIdentity, AnAccessKeyAndItsSecretOpenItsStorage) {
    add_master("AK1", "pa:ss:word");
    ASSERT_EQ(run(VREL_AUTH_TOKEN_BASIC, basic("AK1:pa:ss:word")), 0) << reason();
    EXPECT_EQ(docroot(), "file:////data");
    EXPECT_EQ(nodeuser(), "AK1");
    EXPECT_EQ(auth()->sess_auth_passed, 1u);
    EXPECT_EQ(auth()->sess_root_set, 1u);
}

TEST_F(SvcIdentity, BasicCredentialsThatMustNotAuthenticate) {
    add_master("AK1", "pa:ss:word");
    // This secret is exactly what remains of "pa\0xyz" when it is read as a C string, so a
    // comparison that stops at the zero byte would accept the longer password.
    add_master("AK2", "pa", "nu2", "/data2");
    // The zero byte row gives its length, 10, because a string built from the literal alone would
    // end at the zero: 4 characters of "AK2:", 2 of "pa", the zero and 3 more.
    const struct {
        const char *what;
        std::string credential;
        int rc;
        const char *reason;
    } cases[] = {
        {"wrong secret", basic("AK1:nope"), EINVAL,
         "Basic token bad node user, access_key, or password."},
        {"prefix of the secret before its colon", basic("AK1:pa"), EINVAL,
         "Basic token bad node user, access_key, or password."},
        {"zero byte cutting a longer password short", basic(std::string("AK2:pa\0xyz", 10)), EINVAL,
         "Basic auth incorrect encoding"},
        {"no password", basic("AK1"), EINVAL, "Basic auth missing password (AK1)"},
        {"empty password", basic("AK1:"), EINVAL, "Basic auth missing password (AK1)"},
        {"no name", basic(":pa:ss:word"), EINVAL, "Basic auth missing user"},
        {"not Base64", "Basic !!!!", EINVAL, "Basic auth incorrect encoding"},
        {"scheme only", "Basic", EINVAL, "Basic auth incorrect encoding"},
        {"unknown key", basic("AK9:pa:ss:word"), EINVAL,
         "Basic token bad node user, access_key, or password."},
    };
    for (const auto &c : cases) {
        // Each row starts without a root or node user, so a value left by another row cannot pass
        // for a result of this one.
        set_docroot(nullptr);
        set(&def()->nodeuser, nullptr);
        EXPECT_EQ(run(VREL_AUTH_TOKEN_BASIC, c.credential), c.rc) << c.what;
        EXPECT_NE(reason().find(c.reason), std::string::npos) << c.what << ": " << reason();
        EXPECT_EQ(docroot(), "<null>") << c.what;
        EXPECT_EQ(auth()->sess_auth_passed, 0u) << c.what;
    }
}

// The credential proves who the node user is, and the access key in the tags says whose storage is
// wanted. Both must hold: the password matches, and the named key lists this user as its own.
TEST_F(SvcIdentity, ANodeUserActsOnlyThroughAKeyThatNamesIt) {
    // AK1 names nu1 and AK2 names another user, so nu1 with a correct password gets "/d1" and is
    // refused "/d2".
    add_master("AK1", "s1", "nu1", "/d1");
    add_master("AK2", "s2", "other", "/d2");
    // The colons in the password check the split for node users too; the row with "pw" alone must
    // not match as a prefix.
    add_node_user("nu1", "pw:with:colons");
    const struct {
        const char *what;
        std::string credential;
        const char *tags;
        int rc;
        const char *reason;
        const char *root;
    } cases[] = {
        {"its own key", basic("nu1:pw:with:colons"), R"({"zevora":{"node":{"access_key":"AK1"}}})",
         0, "", "file:////d1"},
        {"a key run by another node user", basic("nu1:pw:with:colons"),
         R"({"zevora":{"node":{"access_key":"AK2"}}})", EINVAL,
         "Basic token bad node user, access_key, or password.", "<null>"},
        {"a key that does not exist", basic("nu1:pw:with:colons"),
         R"({"zevora":{"node":{"access_key":"AK9"}}})", EINVAL,
         "Basic token bad node user, access_key, or password.", "<null>"},
        {"no tags", basic("nu1:pw:with:colons"), nullptr, EINVAL,
         "No tag specified, node-user impersonation failed", "<null>"},
        {"tags without a key", basic("nu1:pw:with:colons"), R"({"zevora":{"node":{}}})", EINVAL,
         "Error parsing tag, node-user impersonation failed", "<null>"},
        {"password prefix", basic("nu1:pw"), R"({"zevora":{"node":{"access_key":"AK1"}}})", EINVAL,
         "Basic token bad node user, access_key, or password.", "<null>"},
    };
    for (const auto &c : cases) {
        set_docroot(nullptr);
        set(&def()->nodeuser, nullptr);
        set(&def()->metatags, c.tags);
        EXPECT_EQ(run(VREL_AUTH_TOKEN_BASIC, c.credential), c.rc) << c.what;
        // The successful row has an empty reason, which is found in any text, so there the code
        // and the root do the checking.
        EXPECT_NE(reason().find(c.reason), std::string::npos) << c.what << ": " << reason();
        EXPECT_EQ(docroot(), c.root) << c.what;
    }
}

TEST_F(SvcIdentity, AKeyWithoutStorageIsRefused) {
    // The last argument leaves the key without storage. The secret is right, so the refusal comes
    // from the storage step and not from the login.
    add_master("AK1", "s", "nu1", "/data", false);
    EXPECT_EQ(run(VREL_AUTH_TOKEN_BASIC, basic("AK1:s")), EINVAL);
    EXPECT_NE(reason().find("no storage specified"), std::string::npos) << reason();
    EXPECT_EQ(docroot(), "<null>");
}

TEST_F(SvcIdentity, AFileIdMovesTheRootBelowTheStorage) {
    const std::string t = add_master("AK1", "s");
    const std::string f = add_file(t, "/projects/p1/report.txt");
    // The file is named by its id in the tags, and its path is looked up below the key's storage.
    tags(R"({"zevora":{"node":{"file_id":")" + f + R"("}}})");
    set_docroot("/srv/root");
    ASSERT_EQ(run(VREL_AUTH_TOKEN_BASIC, basic("AK1:s")), 0) << reason();
    EXPECT_EQ(docroot(), "/srv/root/file:////data/projects/p1/report.txt");
    EXPECT_STREQ(def()->node_file_id, f.c_str());
}

// A sub-key opens its parent's storage at its own path, and a file id may only lead further down
// from there.
TEST_F(SvcIdentity, ASubKeyStaysInsideItsPath) {
    const std::string t = add_master("AK1", "s");
    add_sub("SUB1", "AK1", t, "/projects/p1", "subsecret");
    const std::string inside = add_file(t, "/projects/p1/a/in.txt");
    const std::string outside = add_file(t, "/projects/p2/out.txt");
    // "/projects/p10" begins with the text "/projects/p1" but is another folder, so a plain prefix
    // comparison would let this file through.
    const std::string sibling = add_file(t, "/projects/p10/near.txt");
    const struct {
        const char *what;
        std::string file_id;
        int rc;
        const char *root;
    } cases[] = {
        {"no file id: its own path", "", 0, "file:////data/projects/p1"},
        {"a file below its path", inside, 0, "file:////data/projects/p1/a/in.txt"},
        {"a file of another folder", outside, EINVAL, "<null>"},
        {"a folder whose name only begins like its path", sibling, EINVAL, "<null>"},
    };
    for (const auto &c : cases) {
        // The file id must go as well as the root: a successful run leaves it in the definition,
        // and the row without one would then inherit it.
        set_docroot(nullptr);
        set(&def()->node_file_id, nullptr);
        // Tags of "{}" name no file, which for a sub-key means its own path.
        tags(c.file_id.empty() ? "{}"
                               : R"({"zevora":{"node":{"file_id":")" + c.file_id + R"("}}})");
        EXPECT_EQ(run(VREL_AUTH_TOKEN_BASIC, basic("SUB1:subsecret")), c.rc) << c.what;
        EXPECT_EQ(docroot(), c.root) << c.what << ": " << reason();
    }
}

// What a bearer token may do depends on the level granted to its user, the direction and the
// transfer options. Removing or moving the sources changes them, so a download with either option
// needs edit, as an upload does.
TEST_F(SvcIdentity, BearerPermissionMatrix) {
    const std::string t = add_master("AK1", "s");
    // The level is granted on the folder while the request names the file in it, so the rows also
    // show that a grant reaches what lies below.
    const std::string folder = add_folder(t, "/shared");
    const std::string f = add_file(t, "/shared/doc.txt");
    const struct {
        const char *what;
        int level; // granted to the user on the folder; 0 none
        int direction;
        uint32_t xopt;
        int rc;
    } cases[] = {
        {"view may download", OVRA_DB_FP_ACCESS_LEVEL_VIEW, VREL_DIR_SEND, 0, 0},
        {"view may not upload", OVRA_DB_FP_ACCESS_LEVEL_VIEW, VREL_DIR_RECV, 0, 1},
        {"view may not download and remove", OVRA_DB_FP_ACCESS_LEVEL_VIEW, VREL_DIR_SEND,
         VREL_SVC_XOPT_REMOVE_SOURCES, 1},
        {"view may not download and move", OVRA_DB_FP_ACCESS_LEVEL_VIEW, VREL_DIR_SEND,
         VREL_SVC_XOPT_MOVE_SOURCES, 1},
        {"edit may upload", OVRA_DB_FP_ACCESS_LEVEL_EDIT, VREL_DIR_RECV, 0, 0},
        {"edit may download and remove", OVRA_DB_FP_ACCESS_LEVEL_EDIT, VREL_DIR_SEND,
         VREL_SVC_XOPT_REMOVE_SOURCES, 0},
        {"nothing may not download", 0, VREL_DIR_SEND, 0, 1},
    };
    int n = 0;
    for (const auto &c : cases) {
        // Every row has a user of its own; with a shared one, the grant of an earlier row would
        // still count in the rows after it.
        const std::string user = "user" + std::to_string(n++);
        if (c.level)
            grant(t, folder, user, OVRA_DB_FP_ACCESS_TYPE_USER, c.level);
        set_docroot(nullptr);
        def()->direction = static_cast<uint8_t>(c.direction);
        def()->xopt_flags = c.xopt;
        tags(R"({"zevora":{"node":{"file_id":")" + f + R"(","access_key":"AK1"}}})");
        // A missing permission gives 1, unlike the EINVAL that a malformed request gets.
        EXPECT_EQ(run(VREL_AUTH_BEARER_TOKEN, bearer("AK1", user, {})), c.rc) << c.what;
        EXPECT_EQ(docroot(), c.rc == 0 ? "file:////data/shared/doc.txt" : "<null>") << c.what;
        if (c.rc == 0) {
            EXPECT_STREQ(def()->node_id_user, user.c_str()) << c.what;
        }
    }
}

// Rights can come from a group or from the admin role as well as from a grant to the user. The
// direction is receiving, so each accepted run needs edit.
TEST_F(SvcIdentity, BearerGroupsAndAdminScope) {
    const std::string t = add_master("AK1", "s");
    const std::string f = add_file(t, "/g/doc.txt");
    grant(t, f, "g-editors", OVRA_DB_FP_ACCESS_TYPE_GROUP, OVRA_DB_FP_ACCESS_LEVEL_EDIT);
    tags(R"({"zevora":{"node":{"file_id":")" + f + R"(","access_key":"AK1"}}})");
    def()->direction = VREL_DIR_RECV;

    // Edit through a group.
    ASSERT_EQ(run(VREL_AUTH_BEARER_TOKEN, bearer("AK1", "u1", {"g-other", "g-editors"})), 0)
        << reason();
    // The groups keep the order they have in the token, so the second one is at index 1.
    ASSERT_EQ(def()->text_count, 2u);
    EXPECT_STREQ(def()->texts[1], "g-editors");
    EXPECT_EQ(def()->admin, 0);

    // 512 groups are kept; 513 are refused and none is kept (short names keep the
    // token within its 4096 bytes).
    std::vector<std::string> many(512, "g");
    // The group that holds the grant replaces one filler, so the count stays at 512 and the upload
    // is still allowed.
    many[0] = "g-editors";
    set_docroot(nullptr);
    EXPECT_EQ(run(VREL_AUTH_BEARER_TOKEN, bearer("AK1", "u2", many)), 0) << reason();
    EXPECT_EQ(def()->text_count, 512u);
    // One more makes 513. The group with the grant is still among them, so the number alone causes
    // the refusal.
    many.push_back("g");
    set_docroot(nullptr);
    EXPECT_EQ(run(VREL_AUTH_BEARER_TOKEN, bearer("AK1", "u3", many)), EINVAL);
    EXPECT_NE(reason().find("Number of groups (513) exceeds maximum (512)"), std::string::npos)
        << reason();
    EXPECT_EQ(docroot(), "<null>");
    // The refused token for "u3" has not replaced the user of the last accepted one.
    EXPECT_STREQ(def()->node_id_user, "u2");

    // The admin role edits everywhere.
    set_docroot(nullptr);
    // This user has no groups and no grant of its own, so the role alone opens the file.
    EXPECT_EQ(run(VREL_AUTH_BEARER_TOKEN, bearer("AK1", "boss", {}, "admin")), 0) << reason();
    EXPECT_EQ(def()->admin, 1);
}

// The token, the key and the grant are all in order, so every refusal comes from the one thing a
// row gets wrong.
TEST_F(SvcIdentity, BearerRefusals) {
    const std::string t = add_master("AK1", "s");
    // AK2 has to exist: the row that names it must fail because the token was issued for AK1, not
    // because the key is unknown.
    add_master("AK2", "s2", "nu2", "/d2");
    const std::string f = add_file(t, "/x.txt");
    grant(t, f, "u", OVRA_DB_FP_ACCESS_TYPE_USER, OVRA_DB_FP_ACCESS_LEVEL_EDIT);
    const std::string good = bearer("AK1", "u", {});
    // Complete tags for the row with a broken token, which would otherwise stop earlier, at the
    // tags.
    const std::string both = R"({"zevora":{"node":{"file_id":")" + f + R"(","access_key":"AK1"}}})";
    const struct {
        const char *what;
        std::string tags;
        std::string credential;
        int rc;
        const char *reason;
    } cases[] = {
        {"no tags", "", good, EINVAL, "Tags missing.  Bearer token authentication failed"},
        {"tags not JSON", "{", good, EINVAL, "Tags malformed.  Bearer token authentication failed"},
        {"no node object", "{}", good, EINVAL, "Tags empty.  Bearer token authentication failed"},
        {"no file id", R"({"zevora":{"node":{"access_key":"AK1"}}})", good, EINVAL,
         "Tags present but no file_id.  Bearer token authentication failed"},
        {"no access key", R"({"zevora":{"node":{"file_id":"1"}}})", good, EINVAL,
         "No access_key present in tags. Bearer token authentication failed."},
        {"empty access key", R"({"zevora":{"node":{"file_id":"1","access_key":""}}})", good, EINVAL,
         "Access key is not set. Bearer token authentication failed."},
        {"issued for another key", R"({"zevora":{"node":{"file_id":"1","access_key":"AK2"}}})",
         good, EBADTOKEN, "Could not validate bearer token (access_key='AK2'), SSL Error: "},
        {"not a token", both, "Bearer AAAA", EINVAL,
         "Failed to extract JSON data from bearer token (access_key='AK1')"},
    };
    for (const auto &c : cases) {
        set_docroot(nullptr);
        set(&def()->metatags, c.tags.empty() ? nullptr : c.tags.c_str());
        EXPECT_EQ(run(VREL_AUTH_BEARER_TOKEN, c.credential), c.rc) << c.what;
        // The expected text is searched for and not compared whole, so a row may give only the
        // fixed start, as with the SSL error.
        EXPECT_NE(reason().find(c.reason), std::string::npos) << c.what << ": " << reason();
        EXPECT_EQ(docroot(), "<null>") << c.what;
        EXPECT_EQ(auth()->sess_auth_passed, 0u) << c.what;
    }
}

// Calls the tag step directly, without a credential. Basic accepts missing tags or tags without a
// node object but not malformed ones, while a plain token operation may not name a file at all.
TEST_F(SvcIdentity, TagsByAuthType) {
    const struct {
        const char *what;
        uint32_t type;
        const char *tags;
        int rc;
        const char *file_id;
    } cases[] = {
        {"basic without tags", VREL_AUTH_TOKEN_BASIC, nullptr, 0, nullptr},
        {"basic with malformed tags", VREL_AUTH_TOKEN_BASIC, "not json", ENOTPRESENT, nullptr},
        {"basic without node object", VREL_AUTH_TOKEN_BASIC, R"({"a":1})", 0, nullptr},
        {"basic with a file id", VREL_AUTH_TOKEN_BASIC, R"({"zevora":{"node":{"file_id":"7"}}})", 0,
         "7"},
        {"access-key token with a file id", VREL_AUTH_ACCESS_KEY_TOKEN_OPS,
         R"({"zevora":{"node":{"file_id":"8"}}})", 0, "8"},
        {"token ops may not name a file", VREL_AUTH_TOKEN_OPS,
         R"({"zevora":{"node":{"file_id":"9"}}})", EINVAL, nullptr},
    };
    for (const auto &c : cases) {
        set(&def()->node_file_id, nullptr);
        set(&def()->metatags, c.tags);
        // The type is all this step needs from the record, so the full initialisation is left out.
        auth()->type = c.type;
        reason_[0] = '\0';
        EXPECT_EQ(vrel_svc_detail::_vrel_ds_sr_retrieve_node_info_from_tags(def(), auth(), reason_),
                  c.rc)
            << c.what;
        if (c.file_id) {
            EXPECT_STREQ(def()->node_file_id, c.file_id) << c.what;
        } else {
            // A refused or absent file id must leave the field null.
            EXPECT_EQ(def()->node_file_id, nullptr) << c.what;
        }
    }
    // Reads the reason left by the last row, so the token operation row has to stay at the end of
    // the table.
    EXPECT_NE(reason().find("Malformed request. Tags present with a file_id. INVALID-TOKEN token "
                            "authentication failed"),
              std::string::npos)
        << reason();
}

// The access key travels inside a sealed token, and no secret is sent with it. The token must be
// in date, sealed with this node's key, and name a key that has storage.
TEST_F(SvcIdentity, AccessKeyTransferTokens) {
    add_master("AK1", "s");
    // The key inside a token of this node opens its storage.
    ASSERT_EQ(run(VREL_AUTH_ACCESS_KEY_TOKEN_OPS, ak_token("AK1")), 0) << reason();
    EXPECT_EQ(docroot(), "file:////data");
    EXPECT_EQ(nodeuser(), "AK1");
    EXPECT_EQ(auth()->sess_auth_passed, 1u);

    // A head with an empty user names no key.
    set_docroot(nullptr);
    // The token itself is sound but names nobody, so the code is ENOTPRESENT and not the EINVAL of
    // the rejected tokens below.
    EXPECT_EQ(run(VREL_AUTH_ACCESS_KEY_TOKEN_OPS, ak_token("")), ENOTPRESENT);
    EXPECT_NE(reason().find("Failed to process access key from token ops (null storage)."),
              std::string::npos)
        << reason();
    EXPECT_EQ(docroot(), "<null>");

    // An expired head is refused.
    authtoken_override_time(static_cast<int64_t>(time(nullptr)) - 3 * 86400);
    // The token is made with the time set 3 * 86400 = 259200 seconds back, so a head dated three
    // days ago is presented.
    const std::string old = ak_token("AK1");
    EXPECT_EQ(run(VREL_AUTH_ACCESS_KEY_TOKEN_OPS, old), EINVAL);
    EXPECT_EQ(docroot(), "<null>");

    // A token sealed with another node's key is refused.
    configure("<authorization><token><encryption_key>another-key</encryption_key></token>"
              "</authorization>");
    // The order matters: the token is built while the other key is configured, and that
    // configuration is dropped before the token is checked.
    const std::string foreign = ak_token("AK1");
    configure("");
    EXPECT_EQ(run(VREL_AUTH_ACCESS_KEY_TOKEN_OPS, foreign), EINVAL);
    EXPECT_NE(reason().find("Failed to process access key from token ops."), std::string::npos)
        << reason();
    EXPECT_EQ(docroot(), "<null>");
}

// The docroot is set before any attempt and is not reset between the rows, since each failure has
// to leave it exactly as it was.
TEST_F(SvcIdentity, AFailedIdentificationNeverOpensTheDocroot) {
    add_master("AK1", "s");
    set_docroot("/srv/root");
    const struct {
        const char *what;
        uint32_t type;
        std::string credential;
        int rc;
        const char *reason;
    } cases[] = {
        {"no credential", VREL_AUTH_TOKEN_BASIC, "", ENOTPRESENT,
         "Invalid authentication.  No token presented."},
        {"a kind that is no node credential", VREL_AUTH_TOKEN_OPS, "ATV7_x", ENOTPRESENT,
         "Failed to process token."},
        {"a bad secret", VREL_AUTH_TOKEN_BASIC, basic("AK1:x"), EINVAL, "bad node user"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run(c.type, c.credential), c.rc) << c.what;
        EXPECT_NE(reason().find(c.reason), std::string::npos) << c.what << ": " << reason();
        EXPECT_EQ(docroot(), "/srv/root") << c.what;
        // The flag must stay 0 too, or a docroot that was there before could be taken for one set
        // by this identification.
        EXPECT_EQ(auth()->sess_root_set, 0u) << c.what;
    }
}

// The key is valid and has storage; only the authentication type is one for which this step
// derives no root.
TEST_F(SvcIdentity, AnUnsupportedMethodGivesNoRootAndNoSuccess) {
    add_master("AK1", "s");
    ovra_db_auth_access_key_t key;
    // The key is initialised before the lookup fills it and released at the end of the test.
    ovra_db_auth_access_key_init(&key);
    ASSERT_EQ(ovra_db_auth_get_access_key_from_access_key_id(auth_, "AK1", &key), 0);
    auth()->type = VREL_AUTH_TOKEN_OPS;
    char *root = nullptr;
    EXPECT_EQ(vrel_svc_detail::_vrel_ds_sr_return_storage_root_from_node_storage(
                  auth_, def(), auth(), &key, &root, reason_),
              0);
    // The call returned 0, so the code alone does not say that there is a root; a caller has to
    // look at the pointer as well.
    EXPECT_EQ(root, nullptr);
    ovra_db_auth_free_access_key(&key);
}

TEST_F(SvcIdentity, StorageCredentialsReachTheStorageLayerButNeverTheLog) {
    add_s3_master("S3K", "s", "AKIDPLAIN", "sEcReT/+value");
    // The debug level is raised so that the lines which might show a secret are written at all,
    // and set back to 0 after the run.
    zv_dbg_set_all(3);
    LogCapture logs;
    ASSERT_EQ(run(VREL_AUTH_TOKEN_BASIC, basic("S3K:s")), 0) << reason();
    zv_dbg_set_all(0);
    // The secret is percent-encoded, "/" as %2F and "+" as %2B, while the colon between the two
    // parts stays as it is.
    EXPECT_EQ(creds(), "AKIDPLAIN:sEcReT%2F%2Bvalue");
    EXPECT_NE(docroot().find("s3://s3.example/bkt/bucketdir"), std::string::npos) << docroot();
    for (const auto &line : logs.lines()) {
        // "sEcReT" is the part before the first encoded character, so the search finds the secret
        // both in plain and in encoded form.
        EXPECT_EQ(line.find("sEcReT"), std::string::npos) << line;
        EXPECT_EQ(line.find("AKIDPLAIN"), std::string::npos) << line;
    }
    // Shows that the line with the storage address was captured; without it, an empty log would
    // pass the loop above.
    EXPECT_TRUE(logs.contains("OVRA storage_uri="));
}

TEST_F(SvcIdentity, AClientUsesItsLocalCredentials) {
    // From here run() stores the credential in the local token field, and the file id comes from
    // the local field instead of the tags.
    sess()->server = 0;
    const std::string t = add_master("AK1", "s");
    const std::string f = add_file(t, "/local/f.txt");
    set(&def()->local_file_id, f.c_str());
    ASSERT_EQ(run(VREL_AUTH_TOKEN_BASIC, basic("AK1:s")), 0) << reason();
    EXPECT_EQ(docroot(), "file:////data/local/f.txt");

    // A client bearer token needs its local access key.
    set_docroot(nullptr);
    grant(t, f, "cu", OVRA_DB_FP_ACCESS_TYPE_USER, OVRA_DB_FP_ACCESS_LEVEL_VIEW);
    // Token and grant are both in order, so the missing local access key is the only cause; the
    // same request passes once it is set.
    EXPECT_EQ(run(VREL_AUTH_BEARER_TOKEN, bearer("AK1", "cu", {})), EINVAL);
    EXPECT_NE(reason().find("Invalid local authentication, no local_access_key present"),
              std::string::npos)
        << reason();
    set(&def()->local_access_key, "AK1");
    EXPECT_EQ(run(VREL_AUTH_BEARER_TOKEN, bearer("AK1", "cu", {})), 0) << reason();
    // The node user is the access key, not the "cu" that the token names.
    EXPECT_EQ(nodeuser(), "AK1");
    EXPECT_EQ(docroot(), "file:////data/local/f.txt");

    // Without a local token at all.
    set(&def()->local_token, nullptr);
    // Done without run(), which would put a credential into the local token field; the record is
    // given a null one.
    vrel_auth_init(auth(), VREL_AUTH_TOKEN_BASIC, 0, 1, nullptr);
    EXPECT_EQ(setup_node_storage(auth_, session_, reason_), ENOTPRESENT);
    EXPECT_EQ(reason(), "Invalid authentication.  No local token presented.");
}

} // namespace
