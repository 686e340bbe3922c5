// The provider environment: order of sources, keys without values, the
// application's getenv callback, lookups.
#include "pvcl_env.h"

#include <errno.h>

#include <string>

#include <gtest/gtest.h>

#include "parse_config_options_user.h"
#include "support/uac_conf_fixture.h"
#include "support/zv_log_fixture.h"
#include "uac_user_lookup.h"
#include "uac_object.h"

namespace {

// The environment and the configuration live in the fixture as zeroed members, so a test that
// stops early still leaves TearDown something well defined to release.
class PvclEnv : public zvtest::ConfSetTest {
protected:
    // Releases in reverse order of build(): first the environment, then the option set it was
    // built from, then the base fixture that loaded the configuration.
    void TearDown() override {
        pvcl_env_fini(&env_);
        // The pointer is still null when a test never reached build() or the user lookup gave
        // nothing.
        if (conf_.uos)
            object_destroy(conf_.uos);
        ConfSetTest::TearDown();
    }
    // Builds the environment of a user whose <pvcl> element holds |opts|.
    int build(const std::string &opts, const char *docroot, const char *text,
              pvcl_getenv_fn_t getenv = nullptr) {
        zv_uac_conf_file_set_t *set =
            load("<aaa><realms><realm><name>r</name><users><user><name>u</name><pvcl>" + opts +
                 "</pvcl></user></users></realm></realms></aaa>");
        // The set goes into conf_ rather than a local variable so that TearDown can destroy it
        // after the environment. The check below is an EXPECT because gtest's ASSERT macros need a
        // function that returns void.
        conf_.uos = create_object_zv_uac_user_option_set_by_name(nullptr, set, "u", nullptr);
        EXPECT_NE(conf_.uos, nullptr);
        pvcl_init_params_t p = {};
        p.docroot = docroot;
        p.getenv = getenv;
        return pvcl_env_init(&env_, nullptr, &conf_, &p, text);
    }
    // Folds the lookup into one string: the value on success, the error number in angle brackets
    // on failure. A test can thus compare both outcomes in one EXPECT_EQ.
    std::string get(const char *key, int *rc = nullptr) {
        // The preset text separates a successful lookup that wrote nothing from one that wrote an
        // empty string.
        char buf[64] = "untouched";
        size_t len = 99;
        int r = pvcl_env_get_to(&env_, nullptr, key, buf, sizeof buf, &len);
        if (rc)
            *rc = r;
        return r == 0 ? std::string(buf) : "<" + std::to_string(r) + ">";
    }
    pvcl_env_t env_ = {};
    pvclntl_conf_t conf_ = {};
};

TEST_F(PvclEnv, LaterSourcesReplaceEarlierOnes) {
    ASSERT_EQ(build("<opt>a=1</opt><opt>b</opt><opt>c=from%20params</opt><opt>d=params</opt>",
                    "mem://host/path?a=2", "d=text&e=text"),
              0);
    EXPECT_EQ(get("a"), "2");           // docroot query beats pvcl_params
    EXPECT_EQ(get("c"), "from params"); // escapes decoded
    EXPECT_EQ(get("d"), "text");        // configuration text beats pvcl_params
    EXPECT_EQ(get("e"), "text");
    // Starts at -1 so that the zero checked below must have come from the lookup.
    int rc = -1;
    EXPECT_EQ(get("b", &rc), "untouched"); // a key without a value: 0, nothing written
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(get("missing"), "<" + std::to_string(ERANGE) + ">");
}

TEST_F(PvclEnv, LogsTheTable) {
    zvtest::LogCapture logs;
    ASSERT_EQ(build("", nullptr, nullptr), 0);
    EXPECT_TRUE(logs.contains("PVCL Opts: NONE"));
    // The table is released before the same object is filled again. Calling build() a second time
    // would overwrite conf_.uos and lose the first set, so the second round calls pvcl_env_init
    // directly.
    pvcl_env_fini(&env_);
    logs.clear();
    ASSERT_EQ(pvcl_env_init(&env_, nullptr, &conf_, nullptr, "k=v&flag"), 0);
    EXPECT_TRUE(logs.contains("PVCL Opts:"));
    EXPECT_TRUE(logs.contains("\tk=v"));
    // A key without a value is listed with the equals sign and nothing after it.
    EXPECT_TRUE(logs.contains("\tflag="));
}

// Gives three answers: a value for IO_DIRECT, EIO for "broken" and ERANGE for other keys. The
// length excludes the terminator, so "yes" counts 3, and it is optional for the caller.
int app_getenv(pvcl_t *, void *, const char *key, char *buf, size_t size, size_t *len) {
    std::string k = key;
    if (k == "IO_DIRECT") {
        snprintf(buf, size, "yes");
        if (len)
            *len = 3;
        return 0;
    }
    return k == "broken" ? EIO : ERANGE;
}

TEST_F(PvclEnv, ApplicationAnswersFirst) {
    zvtest::LogCapture logs;
    ASSERT_EQ(build("<opt>IO_DIRECT=no</opt><opt>broken=table</opt><opt>x=1</opt>", nullptr,
                    nullptr, app_getenv),
              0);
    EXPECT_EQ(get("IO_DIRECT"), "yes");
    EXPECT_EQ(get("x"), "1"); // ERANGE from the application falls through silently
    EXPECT_FALSE(logs.contains("Application returned bad error code"));
    EXPECT_EQ(get("broken"), "table"); // another code is logged and falls through
    EXPECT_TRUE(logs.contains("Application returned bad error code from getenv function."));
}

TEST_F(PvclEnv, BadArgumentsAndShortBuffers) {
    zvtest::LogCapture logs;
    ASSERT_EQ(build("<opt>long=0123456789</opt>", nullptr, nullptr), 0);
    // Room for three characters and the terminator: "0123456789" is cut to "012", still
    // terminated, and the call reports EBUFFER.
    char buf[4];
    size_t len = 0;
    EXPECT_EQ(pvcl_env_get_to(&env_, nullptr, "long", buf, sizeof buf, &len), EBUFFER);
    EXPECT_STREQ(buf, "012");
    EXPECT_EQ(pvcl_env_get_to(nullptr, nullptr, "long", buf, sizeof buf, &len), EINVAL);
    EXPECT_EQ(pvcl_env_get_to(&env_, nullptr, nullptr, buf, sizeof buf, &len), EINVAL);
    EXPECT_EQ(pvcl_env_get_to(&env_, nullptr, "long", nullptr, 4, &len), EINVAL);
    // One message for each null argument: environment, key and buffer. The short buffer above adds
    // none, and the refused pvcl_env_init comes after the count.
    EXPECT_EQ(logs.count("pvcl_env_get_to() called with bad paramter."), 3u);
    EXPECT_EQ(pvcl_env_init(nullptr, nullptr, nullptr, nullptr, nullptr), EINVAL);
}

} // namespace
