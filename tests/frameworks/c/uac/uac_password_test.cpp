// Password analysis and strength messages, and the at-rest pass phrase of a user.
#include "uac_password.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "parse_config_options_user.h"
#include "uac.h"
#include "uac_user_lookup.h"
#include "zv_errors.h"

namespace {

// The expected values stand in the order length, non-alphanumeric, upper case, lower case, digits.
// Length counts bytes, not characters: "a" followed by the two bytes c3 a9 has length 3, with two
// non-alphanumeric and one lower-case. A blank counts as non-alphanumeric, so "A B" is 3, 1, 2, 0,
// 0.
TEST(UacPasswordAnalysis, CountsEachClass) {
    struct Case {
        const char *password;
        uac_password_analysis_t want;
    } cases[] = {
        {"", {0, 0, 0, 0, 0}},
        {"abc", {3, 0, 0, 3, 0}},
        {"Ab1!", {4, 1, 1, 1, 1}},
        {"A B", {3, 1, 2, 0, 0}},
        {"12345", {5, 0, 0, 0, 5}},
        // In the default locale a high byte is neither a letter nor a digit.
        {"a\xc3\xa9", {3, 2, 0, 1, 0}},
        {"\xb2\xb3", {2, 2, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        uac_password_analysis_t a;
        ASSERT_EQ(uac_analyze_password(c.password, &a), 0) << c.password;
        EXPECT_EQ(a.length, c.want.length) << c.password;
        EXPECT_EQ(a.non_alnum, c.want.non_alnum) << c.password;
        EXPECT_EQ(a.upper_case, c.want.upper_case) << c.password;
        EXPECT_EQ(a.lower_case, c.want.lower_case) << c.password;
        EXPECT_EQ(a.digits, c.want.digits) << c.password;
    }
}

TEST(UacPasswordAnalysis, RefusesNullArguments) {
    uac_password_analysis_t a;
    EXPECT_EQ(uac_analyze_password(nullptr, &a), EINVAL);
    EXPECT_EQ(uac_analyze_password("x", nullptr), EINVAL);
}

// Null limits select the defaults, which ask for six characters and one of each class: "Ab1!xy"
// passes and "Ab1!x" is too short. Shortfalls are listed in the order length, non-alphanumeric,
// lower, upper, digit, joined by commas with "and" before the last. "abc" lacks all but the
// lower-case letter, so it names four.
TEST(UacPasswordStrength, MessagesNameEveryShortfallInOrder) {
    const std::string S = kFCCPS_too_short, N = kFCCPS_non_alnum, L = kFCCPS_lower,
                      U = kFCCPS_upper, D = kFCCPS_numeric;
    struct Case {
        const char *password;
        int rc;
        std::string message;
    } cases[] = {
        {"Ab1!xy", 0, ""},
        {"abc", EINVAL, "Password " + S + ", " + N + ", " + U + " and " + D + "."},
        {"Abcdef!", EINVAL, "Password " + D + "."},
        {"ABCDEF1!", EINVAL, "Password " + L + "."},
        {"abcdef1", EINVAL, "Password " + N + " and " + U + "."},
        {"Ab1!x", EINVAL, "Password " + S + "."},
        {"", EINVAL, "Password " + S + ", " + N + ", " + L + ", " + U + " and " + D + "."},
    };
    for (const auto &c : cases) {
        // The marker text shows that an accepted password leaves the message buffer alone.
        char msg[512] = "untouched";
        EXPECT_EQ(uac_check_password_strength(c.password, nullptr, msg, sizeof msg), c.rc)
            << c.password;
        if (c.rc)
            EXPECT_EQ(std::string(msg), c.message) << c.password;
        else
            EXPECT_STREQ(msg, "untouched");
    }
}

TEST(UacPasswordStrength, LimitsAndBuffers) {
    // With every minimum at 0 even the empty password passes, and no buffer is needed.
    const uac_password_limits_t none = {0, 0, 0, 0, 0};
    EXPECT_EQ(uac_check_password_strength("", &none, nullptr, 0), 0);
    // The limits use the same field order as the analysis, so this asks for two digits and nothing
    // else; "a1" has one.
    const uac_password_limits_t digits2 = {0, 0, 0, 0, 2};
    char msg[64];
    EXPECT_EQ(uac_check_password_strength("a1", &digits2, msg, sizeof msg), EINVAL);
    EXPECT_EQ(std::string(msg), std::string("Password ") + kFCCPS_numeric + ".");
    // Weak password without a buffer, a NULL password.
    EXPECT_EQ(uac_check_password_strength("a", nullptr, nullptr, 0), EINVAL);
    EXPECT_EQ(uac_check_password_strength(nullptr, nullptr, msg, sizeof msg), EINVAL);
    // A small buffer is cut and stays terminated.
    char small[12];
    // Filling the buffer first makes a missing terminator show up in the comparison below.
    memset(small, 'x', sizeof small);
    EXPECT_EQ(uac_check_password_strength("abc", nullptr, small, sizeof small), EINVAL);
    // Twelve bytes hold eleven characters and the terminator, which is exactly "Password is".
    EXPECT_EQ(std::string(small), std::string("Password is"));
}

// Holds one user built from an in-memory configuration. Tests may swap the user's secret pointer
// for strings of their own, so the original is kept in saved_ and put back before the object is
// destroyed.
class FilePass : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(zv_uac_initialize(), 0); }
    void TearDown() override {
        if (user_) {
            // The tests leave a literal or a std::string's storage in this field, which the object
            // does not own, so its own pointer must return before destruction.
            user_->transfer_encryption_content_protection_secret = saved_;
            object_destroy(user_);
        }
        // Released after the user, which was created from this set.
        zv_uac_release_conf_file_set(set_);
        zv_uac_unlock();
        zv_uac_deinitialize();
    }
    // The user set of "ann" whose transfer/encryption element holds |encryption|.
    zv_uac_user_option_set_t *user(const std::string &encryption) {
        std::string xml =
            "<CONF version=\"2\"><aaa><realms><realm><users><user><name>ann</name><transfer>"
            "<encryption>" +
            encryption +
            "</encryption></transfer></user></users></realm></realms>"
            "</aaa></CONF>";
        // The loader is given the XML text itself here, so no file is needed.
        set_ = zv_uac_load_single_conf_file_ex(xml.c_str(), 0);
        EXPECT_NE(set_, nullptr);
        user_ = create_object_zv_uac_user_option_set_by_name(nullptr, set_, "ann", nullptr);
        EXPECT_NE(user_, nullptr);
        saved_ = user_->transfer_encryption_content_protection_secret;
        return user_;
    }
    zv_uac_conf_file_set_t *set_ = nullptr;
    zv_uac_user_option_set_t *user_ = nullptr;
    char *saved_ = nullptr;
};

// Without a pass phrase the answer depends on the required flag: ENOENT when it is optional,
// EINVAL with a message when it is demanded. A null file name gives ENOENT even though a secret
// exists. The longest phrase accepted has 255 characters. At 256 the call fails with EBUFFER
// although the pointer already names the buffer, so callers must go by the return code and not by
// the pointer.
TEST_F(FilePass, HandsOutThePassPhrase) {
    const std::string p255(255, 'p'), p256(256, 'p');
    struct Case {
        const char *secret; // replaces the configured value; NULL keeps none
        bool required;
        const char *file;
        int rc;
        const char *error;
        bool pointer_set;
    } cases[] = {
        {nullptr, false, "f", ENOENT, "", false},
        {"", false, "f", ENOENT, "", false}, // an empty pass phrase is no pass phrase
        {nullptr, true, "f", EINVAL, "Empty password", false},
        {"", true, "f", EINVAL, "Empty password", false},
        {"s3cret", false, nullptr, ENOENT, "", false},
        {"s3cret", true, "f", 0, "", true},
        {p255.c_str(), false, "f", 0, "", true},
        {p256.c_str(), false, "f", EBUFFER, "Password is too long", true},
    };
    // One user serves all rows; only the secret and the required flag change between them.
    zv_uac_user_option_set_t *u = user("");
    for (const auto &c : cases) {
        u->transfer_encryption_content_protection_secret = const_cast<char *>(c.secret);
        u->transfer_encryption_content_protection_required = c.required;
        // Tells a pointer left alone, as with EINVAL, from one set to null, as with ENOENT.
        const char *out = "untouched";
        char buf[ZV_UAC_FILE_PASS_SIZE];
        char err[ZV_UAC_FILE_PASS_SIZE] = "";
        int rc = zv_uac_user_file_pass(u, 1, c.file, &out, buf, err);
        // The label is cut to ten characters to keep the long phrases out of the failure output.
        const std::string label =
            std::string(c.secret ? c.secret : "(null)").substr(0, 10) + (c.required ? " req" : "");
        EXPECT_EQ(rc, c.rc) << label;
        EXPECT_STREQ(err, c.error) << label;
        if (c.pointer_set) {
            EXPECT_EQ(out, buf) << label;
            if (rc == 0) {
                EXPECT_STREQ(buf, c.secret) << label;
            }
        } else if (rc == ENOENT) {
            EXPECT_EQ(out, nullptr) << label;
        } else {
            EXPECT_STREQ(out, "untouched") << label;
        }
    }
    const char *out = nullptr;
    char buf[ZV_UAC_FILE_PASS_SIZE];
    // A null user is refused, and the error buffer may be null as well.
    EXPECT_EQ(zv_uac_user_file_pass(nullptr, 1, "f", &out, buf, nullptr), EINVAL);
}

TEST_F(FilePass, ReadFromTheConfiguration) {
    // The blanks around the configured value are trimmed, so " pw1 " is handed out as "pw1".
    zv_uac_user_option_set_t *u =
        user("<content_protection_secret> pw1 </content_protection_secret>"
             "<content_protection_required>true</content_protection_required>");
    const char *out = nullptr;
    char buf[ZV_UAC_FILE_PASS_SIZE];
    EXPECT_EQ(zv_uac_user_file_pass(u, 1, "file", &out, buf, nullptr), 0);
    EXPECT_STREQ(out, "pw1");
}

} // namespace
