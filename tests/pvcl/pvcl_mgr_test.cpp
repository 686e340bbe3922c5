// The module manager: built-in providers by scheme, plug-in providers
// loaded by name from a directory, white and black lists, lookups that
// fail.
#include "pvcl_mgr.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "parse_config_options_user.h"
#include "pvcl.h"
#include "support/temp_dir.h"
#include "support/uac_conf_fixture.h"
#include "support/zv_log_fixture.h"
#include "uac_object.h"
#include "uac_user_lookup.h"

namespace {

// Supplies the executable path that pvcl_mgr_init2 requires. A failed readlink gives an empty
// string rather than a null pointer.
std::string self_exe() {
    char buf[PATH_MAX];
    // readlink does not terminate its result, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Holds one manager and at most one instance at a time. An instance may be served by code from a
// plug-in that the manager loaded, so TearDown disposes of the instance before it finalises the
// manager.
class PvclMgr : public zvtest::ConfSetTest {
protected:
    void TearDown() override {
        pvcl_dispose(&pvcl_);
        pvcl_mgr_fini(&mgr_);
        ConfSetTest::TearDown();
    }
    // A private directory holding the test plug-in, as an installation would.
    std::string plugin_dir() {
        // The plug-in gets a directory of its own because the tests change that directory's mode
        // and hand its path to the manager.
        std::string to = plugins_.join("libpvcl_plugtest.so");
        std::filesystem::copy_file(ZV_TEST_PVCL_PLUGIN_PATH, to,
                                   std::filesystem::copy_options::overwrite_existing);
        // copy_file carries over the permissions of the source, so the mode is set here to make it
        // independent of how the plug-in was built.
        chmod(to.c_str(), 0755);
        return plugins_.path();
    }
    // The user set of a configuration whose <pvcl> element holds |body|.
    zv_uac_user_option_set_t *lists(const std::string &body) {
        zv_uac_conf_file_set_t *set = load("<aaa><realms><realm><name>r</name><users><user>"
                                           "<name>u</name><pvcl>" +
                                           body + "</pvcl></user></users></realm></realms></aaa>");
        uos_ = create_object_zv_uac_user_option_set_by_name(nullptr, set, "u", nullptr);
        return uos_;
    }
    // Called by the tests that used lists(), as TearDown does not release the set. Clearing the
    // pointer makes a second call do nothing.
    void TearDownSet() {
        if (uos_)
            object_destroy(uos_);
        uos_ = nullptr;
    }
    pvcl_mgr_t mgr_ = {};
    pvcl_t *pvcl_ = nullptr;
    zv_uac_user_option_set_t *uos_ = nullptr;
    zvtest::TempDir plugins_;
};

TEST_F(PvclMgr, BuiltinServesPlainPathsAndFileUris) {
    zvtest::LogCapture logs;
    ASSERT_EQ(pvcl_mgr_init2(&mgr_, self_exe().c_str(), nullptr, nullptr), 0);
    // A plain path, a URI and the empty string must all lead to the same provider. Each instance
    // is disposed of inside the loop, because the next lookup writes its result into the same
    // pointer.
    for (const char *docroot : {"/data", "file:///data", ""}) {
        ASSERT_EQ(pvcl_mgr_lookup(&mgr_, &pvcl_, docroot, nullptr, nullptr), 0) << docroot;
        EXPECT_STREQ(pvcl_->scheme, "file");
        pvcl_dispose(&pvcl_);
    }
    EXPECT_EQ(pvcl_mgr_lookup(&mgr_, &pvcl_, "obj://bucket", nullptr, nullptr), ERANGE);
    EXPECT_TRUE(logs.contains("pvcl_mgr_lookup() error finding pvcl implementation"));
    EXPECT_EQ(pvcl_, nullptr);
}

TEST_F(PvclMgr, BuiltinServesTheStreamSchemes) {
    ASSERT_EQ(pvcl_mgr_init2(&mgr_, self_exe().c_str(), nullptr, nullptr), 0);
    const struct {
        const char *docroot;
        const char *scheme;
    } cases[] = {{"stdio://x", "stdio"},
                 {"stdio:///data/in.bin?10", "stdio"},
                 {"stdio-tar:///data", "stdio-tar"}};
    // The scheme decides which of the two stream providers answers; what follows it, such as the
    // length after the question mark, does not affect the choice.
    for (const auto &c : cases) {
        ASSERT_EQ(pvcl_mgr_lookup(&mgr_, &pvcl_, c.docroot, nullptr, nullptr), 0) << c.docroot;
        EXPECT_STREQ(pvcl_->scheme, c.scheme);
        pvcl_dispose(&pvcl_);
    }
    // The provider's own refusals reach the caller.
    EXPECT_EQ(pvcl_mgr_lookup(&mgr_, &pvcl_, "stdio:///in?ten", nullptr, nullptr), EINVAL);
    // "ten" is not a number, so the provider's init fails and no partly built instance may be
    // handed out.
    EXPECT_EQ(pvcl_, nullptr);
}

TEST_F(PvclMgr, LookupHandsTheCallersRecordToTheInstance) {
    ASSERT_EQ(pvcl_mgr_init2(&mgr_, self_exe().c_str(), nullptr, nullptr), 0);
    // Only the address matters: it is compared with what pvcl_token returns and the value is never
    // read, so it stays uninitialised.
    int token;
    pvcl_mgr_params_t p = {};
    p.token = &token;
    p.userinfo = "me:secret";
    ASSERT_EQ(pvcl_mgr_lookup(&mgr_, &pvcl_, "/data", &p, "exit_on_error=yes"), 0);
    EXPECT_EQ(pvcl_token(pvcl_), &token);
    // The userinfo text is split at the colon: "me:secret" gives the user "me" and the password
    // "secret".
    EXPECT_STREQ(pvcl_->uri_user, "me");
    EXPECT_STREQ(pvcl_->uri_password, "secret");
    EXPECT_STREQ(pvcl_->docroot, "/data");
}

TEST_F(PvclMgr, WithoutAnExecutablePathNothingIsRegistered) {
    // The failed init must still leave a manager that can be asked and finalised: the lookup below
    // answers ERANGE, and TearDown runs pvcl_mgr_fini on it.
    EXPECT_EQ(pvcl_mgr_init2(&mgr_, nullptr, nullptr, nullptr), EINVAL);
    EXPECT_EQ(pvcl_mgr_lookup(&mgr_, &pvcl_, "/data", nullptr, nullptr), ERANGE);
    EXPECT_EQ(pvcl_mgr_init2(nullptr, "/x", nullptr, nullptr), EINVAL);
}

TEST_F(PvclMgr, PluginProviderIsLoadedByName) {
    zvtest::LogCapture logs;
    ASSERT_EQ(pvcl_mgr_init2(&mgr_, self_exe().c_str(), plugin_dir().c_str(), nullptr), 0);
    ASSERT_EQ(pvcl_mgr_lookup(&mgr_, &pvcl_, "plugtest://host/dir", nullptr, nullptr), 0);
    EXPECT_STREQ(pvcl_->scheme, "plugtest");
    zv_stat_t st;
    // No file of this name was created, so a successful answer cannot come from the file system.
    ASSERT_EQ(pvcl_file_stat(pvcl_, "anything", &st, 0, 0), 0);
    EXPECT_EQ(st.size, 4242); // the plug-in answered
    pvcl_dispose(&pvcl_);

    // Its "file" is shadowed by the built-in provider.
    ASSERT_EQ(pvcl_mgr_lookup(&mgr_, &pvcl_, plugins_.path().c_str(), nullptr, nullptr), 0);
    // ENOENT shows that the real file system was asked, although the manager was given the plug-in
    // directory too.
    EXPECT_EQ(pvcl_file_stat(pvcl_, "no-such-file", &st, 0, 0), ENOENT);
    pvcl_dispose(&pvcl_);

    // An entry of another interface version is passed over.
    EXPECT_EQ(pvcl_mgr_lookup(&mgr_, &pvcl_, "oldver://x", nullptr, nullptr), ERANGE);
    // A provider whose init fails.
    EXPECT_EQ(pvcl_mgr_lookup(&mgr_, &pvcl_, "failing://x", nullptr, nullptr), EIO);
    // EIO and this message tell a provider that was found but failed to start from a scheme nobody
    // serves, which gives ERANGE.
    EXPECT_TRUE(logs.contains(
        "pvcl_mgr_lookup() error initializing pvcl implementation for proto \"failing\""));
}

TEST_F(PvclMgr, PluginInAWritableDirectoryIsRefused) {
    std::string dir = plugin_dir();
    // The directory mode is the one difference from the test that loads the plug-in successfully.
    // The init still returns 0; the refusal shows when the scheme is looked up.
    chmod(dir.c_str(), 0777);
    ASSERT_EQ(pvcl_mgr_init2(&mgr_, self_exe().c_str(), dir.c_str(), nullptr), 0);
    EXPECT_EQ(pvcl_mgr_lookup(&mgr_, &pvcl_, "plugtest://x", nullptr, nullptr), ERANGE);
    chmod(dir.c_str(), 0700);
}

TEST_F(PvclMgr, BlacklistRefusesAPlugin) {
    // The entry matches the plug-in alone. A blacklist leaves unmatched providers in place, so
    // "/data" still resolves below.
    ASSERT_NE(lists("<blacklist><opt>plugtest::plugtest</opt></blacklist>"), nullptr);
    ASSERT_EQ(pvcl_mgr_init2(&mgr_, self_exe().c_str(), plugin_dir().c_str(), uos_), 0);
    EXPECT_EQ(pvcl_mgr_lookup(&mgr_, &pvcl_, "plugtest://x", nullptr, nullptr), ERANGE);
    EXPECT_EQ(pvcl_mgr_lookup(&mgr_, &pvcl_, "/data", nullptr, nullptr), 0);
    TearDownSet();
}

TEST_F(PvclMgr, WhitelistMustAdmitTheBuiltinsToo) {
    // Once a whitelist has an entry, a provider must match one to be used. "*::obj" does not match
    // the built-in "file", so even a plain path finds no provider, though the init itself
    // succeeds.
    ASSERT_NE(lists("<whitelist><opt>*::obj</opt></whitelist>"), nullptr);
    ASSERT_EQ(pvcl_mgr_init2(&mgr_, self_exe().c_str(), nullptr, uos_), 0);
    EXPECT_EQ(pvcl_mgr_lookup(&mgr_, &pvcl_, "/data", nullptr, nullptr), ERANGE);
    TearDownSet();
}

TEST_F(PvclMgr, WhitelistIsLimitedToTenPatterns) {
    zvtest::LogCapture logs;
    // The patterns none0 to none9 match no provider and use up the ten places, so the order in the
    // text matters: the admitting patterns must come after them.
    std::string body = "<whitelist>";
    for (int i = 0; i < 10; i++)
        body += "<opt>none" + std::to_string(i) + "</opt>";
    // The eleventh and twelfth would admit the built-ins, but are dropped.
    body += "<opt>*::file</opt><opt>*</opt></whitelist>";
    ASSERT_NE(lists(body), nullptr);
    ASSERT_EQ(pvcl_mgr_init2(&mgr_, self_exe().c_str(), nullptr, uos_), 0);
    EXPECT_TRUE(logs.contains("WARN: pvcl whitelist limited to 10 entries."));
    // Had either of the last two patterns been kept, "*::file" or "*" would have admitted the
    // built-in and this lookup would have succeeded.
    EXPECT_EQ(pvcl_mgr_lookup(&mgr_, &pvcl_, "/data", nullptr, nullptr), ERANGE);
    TearDownSet();
}

// Calls the probe without a manager. It returns a linked list whose order is checked link by link,
// with an ASSERT before each step that would follow a null pointer.
TEST(PvclMgrBuiltin, ProbeReturnsTheBuiltinProviders) {
    zv_module_t *list = nullptr;
    ASSERT_EQ(zv_modules_probe_pvcl_builtin(&list, nullptr), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->name, "file");
    EXPECT_STREQ(list->interface, "pvcl");
    EXPECT_STREQ(list->magic, "PVCL_VERSION_MAGIC_018");
    ASSERT_NE(list->next, nullptr);
    EXPECT_STREQ(list->next->name, "stdio");
    ASSERT_NE(list->next->next, nullptr);
    EXPECT_STREQ(list->next->next->name, "stdio-tar");
    EXPECT_STREQ(list->next->next->magic, "PVCL_VERSION_MAGIC_018");
    EXPECT_EQ(list->next->next->next, nullptr);
    while (list) {
        // The next pointer is read before the release, since the node may no longer exist
        // afterwards. The caller has to release each node separately.
        zv_module_t *next = list->next;
        list->release(list);
        list = next;
    }
}

} // namespace
