// The master configuration: load, reload (good and broken), the cached
// option sets and the configuration lock.
#include "uac_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <string>

#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "zv_errors.h"
#include "uac_resolve.h"

namespace {

// Wraps the two fragments in a whole configuration text; either may be empty. The result can go
// straight to zv_load_conf_file(), whose first argument takes text as well as a path, and the
// temporary string lives until that call returns.
std::string conf(const std::string &server_body, const std::string &users = "") {
    return "<CONF version=\"2\"><server>" + server_body + "</server><aaa><realms><realm><users>" +
           users + "</users></realm></realms></aaa></CONF>";
}

// A new fixture object is made for each test, so each gets its own directory. Loaded objects are
// released while the library is still initialised, and dir_ is destroyed last, after TearDown.
class Cache : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(zv_uac_initialize(), 0); }
    void TearDown() override {
        zv_release_conf_objects();
        zv_uac_unlock();
        zv_uac_deinitialize();
    }
    std::string main_file() const { return dir_.join("etc/zevora.conf"); }
    zvtest::TempDir dir_;
};

// Runs without the fixture and needs the count to start at zero, as the first three EINVAL results
// show. Two inits need two deinits: after the first deinit the lock can still be taken, after the
// second it is EINVAL again.
TEST(CacheLock, CountedInitialisation) {
    EXPECT_EQ(zv_uac_common_acquire(), EINVAL);
    EXPECT_EQ(zv_uac_common_release(), EINVAL);
    EXPECT_EQ(zv_uac_common_deinit(), EINVAL);
    EXPECT_EQ(zv_uac_common_init(), 0);
    EXPECT_EQ(zv_uac_common_init(), 0);
    EXPECT_EQ(zv_uac_common_deinit(), 0);
    EXPECT_EQ(zv_uac_common_acquire(), 0); // still initialised
    EXPECT_EQ(zv_uac_common_release(), 0);
    EXPECT_EQ(zv_uac_common_deinit(), 0);
    EXPECT_EQ(zv_uac_common_acquire(), EINVAL);
}

TEST_F(Cache, LoadTakesTheLockAndMayBeNestedInIt) {
    ASSERT_EQ(zv_uac_common_init(), 0);
    ASSERT_EQ(zv_uac_common_acquire(), 0);
    // The calling thread already holds the lock here. The load and the fetch below must finish all
    // the same, so any locking they do has to let the holder in again.
    EXPECT_EQ(zv_load_conf_file(conf("<workers>4</workers>").c_str(), nullptr), 0);
    zv_uac_server_option_set_t *s = nullptr;
    EXPECT_EQ(zv_get_server_option_set(&s), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->workers, 4u);
    EXPECT_EQ(zv_uac_common_release(), 0);
    EXPECT_EQ(zv_uac_common_deinit(), 0);
}

TEST_F(Cache, SourcesAndReloadBeforeLoad) {
    // A configuration once loaded stays the process's, and a fork would inherit it: the state
    // before any load is looked at in a fresh run of this executable (the "threadsafe" style
    // starts one), whatever the cases before this one loaded.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports on stderr because EXPECT_EXIT matches its pattern against that stream;
    // reload 2 is the number of ENOENT. It exits with 0 only if all three answers are right, and
    // _exit() skips the teardown.
    EXPECT_EXIT(
        {
            const bool none = strcmp(zv_describe_current_conf_source(), "None") == 0;
            const int reload = zv_reload_conf_file();
            const bool no_set = zv_get_conf_file_set() == nullptr;
            fprintf(stderr, "source none %d, reload %d, no set %d\n", none, reload, no_set);
            _exit(none && reload == ENOENT && no_set ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "source none 1, reload 2, no set 1");
    // Put back here so that death tests run later in this process keep their own style.
    GTEST_FLAG_SET(death_test_style, style);
    ASSERT_EQ(zv_load_conf_file(conf("").c_str(), nullptr), 0);
    EXPECT_STREQ(zv_describe_current_conf_source(), "<Hard coded XML>");
    EXPECT_NE(zv_get_conf_file_set(), nullptr);
    dir_.write("etc/zevora.conf", conf(""));
    ASSERT_EQ(zv_load_conf_file(main_file().c_str(), nullptr), 0);
    EXPECT_EQ(std::string(zv_describe_current_conf_source()), main_file());
}

// With a null path the file is looked for as etc/zevora.conf below the given directory. The first
// attempt fails and must leave no set behind.
TEST_F(Cache, FindsTheMainFileFromABaseDirectory) {
    EXPECT_EQ(zv_load_conf_file(nullptr, dir_.path().c_str()), ENOENT); // nothing there yet
    EXPECT_EQ(zv_get_conf_file_set(), nullptr);
    dir_.write("etc/zevora.conf", conf("<workers>6</workers>"));
    ASSERT_EQ(zv_load_conf_file(nullptr, dir_.path().c_str()), 0);
    EXPECT_EQ(std::string(zv_describe_current_conf_source()), main_file());
    zv_uac_server_option_set_t *s = nullptr;
    zv_get_server_option_set(&s);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->workers, 6u);
}

TEST_F(Cache, ReloadRebuildsFromTheNewFile) {
    dir_.write("etc/zevora.conf", conf("<workers>1</workers>"));
    ASSERT_EQ(zv_load_conf_file(main_file().c_str(), nullptr), 0);
    zv_uac_server_option_set_t *s = nullptr, *again = nullptr;
    zv_get_server_option_set(&s);
    zv_get_server_option_set(&again);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s, again); // cached
    EXPECT_EQ(s->workers, 1u);

    dir_.write("etc/zevora.conf", conf("<workers>2</workers>"));
    ASSERT_EQ(zv_reload_conf_file(), 0);
    // Fetched anew: after the reload the cache must hand out a set built from the second file,
    // with 2 workers, and the earlier pointer is not used again.
    zv_get_server_option_set(&s);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->workers, 2u);

    // After an explicit release the same file can be loaded again.
    EXPECT_EQ(zv_release_conf_objects(), 0);
    EXPECT_EQ(zv_get_conf_file_set(), nullptr);
    // Reload still knows which file to read, so the source has to be remembered apart from the
    // released objects.
    ASSERT_EQ(zv_reload_conf_file(), 0);
    EXPECT_NE(zv_get_conf_file_set(), nullptr);
}

TEST_F(Cache, BrokenReloadKeepsTheRunningConfiguration) {
    dir_.write("etc/zevora.conf", conf("<workers>3</workers>", "<user><name>alice</name></user>"));
    ASSERT_EQ(zv_load_conf_file(main_file().c_str(), nullptr), 0);
    // Both pointers are kept for comparison by address. A configuration rebuilt with equal content
    // would pass the check of workers but fail this one.
    zv_uac_conf_file_set_t *running = zv_get_conf_file_set();
    zv_uac_server_option_set_t *before = nullptr;
    zv_get_server_option_set(&before);

    // Whatever the reason, the caller gets ENOENT; the log names the reason.
    struct Case {
        const char *content; // NULL: the file is removed; "/": a directory in its place
        const char *logged;
    } cases[] = {
        {"this is not XML", "Invalid XML"},
        {"<other><server><workers>9</workers></server></other>", "Invalid XML: (EXMLPARSER)"},
        {"/", "Not a file (EINVAL)"},
        {nullptr, "File not found (ENOENT)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content ? c.content : "(removed)");
        // The row before may have left a file or a directory, so both calls are made and their
        // results ignored: the one that does not fit just fails.
        unlink(main_file().c_str());
        rmdir(main_file().c_str());
        if (c.content && std::string(c.content) == "/")
            ASSERT_EQ(mkdir(main_file().c_str(), 0700), 0);
        else if (c.content)
            dir_.write("etc/zevora.conf", c.content);
        // Opened once the file is in place and closed at the end of the row, so the counts belong
        // to this row's reload.
        zvtest::LogCapture logs;
        EXPECT_EQ(zv_reload_conf_file(), ENOENT);
        EXPECT_EQ(logs.count("does not load"), 1u);
        EXPECT_GE(logs.count(c.logged), 1u);
        EXPECT_EQ(zv_get_conf_file_set(), running);
        zv_uac_server_option_set_t *now = nullptr;
        zv_get_server_option_set(&now);
        EXPECT_EQ(now, before);
        EXPECT_EQ(now->workers, 3u);
        EXPECT_EQ(std::string(zv_describe_current_conf_source()), main_file());
    }
    rmdir(main_file().c_str());
    // Configuration text that does not load: ENOENT too.
    EXPECT_EQ(zv_load_conf_file("<CONF version=\"2\"><server>", nullptr), ENOENT);
    EXPECT_EQ(zv_get_conf_file_set(), running);
    // A failed load of another file keeps the running one too.
    EXPECT_EQ(zv_load_conf_file(dir_.join("missing.conf").c_str(), nullptr), ENOENT);
    EXPECT_EQ(zv_get_conf_file_set(), running);
    // The running configuration's groups and users still resolve.
    EXPECT_TRUE(zv_uac_is_user_in_conf(zv_get_conf_file_set(), "alice"));
}

// The path has exactly ZV_UAC_CONF_PATH_SIZE characters, the shortest length that leaves no place
// for the final zero in a buffer of that size. EBUFFER, not ENOENT, shows that it was refused for
// its length and not cut short and looked up.
TEST_F(Cache, PathTooLong) {
    std::string path(ZV_UAC_CONF_PATH_SIZE, 'p');
    EXPECT_EQ(zv_load_conf_file(path.c_str(), nullptr), EBUFFER);
    EXPECT_EQ(zv_get_conf_file_set(), nullptr);
}

// Sets are kept by user name: a second request for alice returns the same address, bob gets
// another. A null name is accepted and returns 0, but a null output pointer is EINVAL.
TEST_F(Cache, UserSetsAreKeptPerName) {
    ASSERT_EQ(zv_load_conf_file(conf("", "<user><name>alice</name><user_value>1</user_value></user>"
                                         "<user><name>bob</name><user_value>2</user_value></user>")
                                    .c_str(),
                                nullptr),
              0);
    zv_uac_user_option_set_t *a = nullptr, *b = nullptr, *a2 = nullptr, *none = nullptr;
    ASSERT_EQ(zv_get_user_option_set(&a, "alice"), 0);
    ASSERT_EQ(zv_get_user_option_set(&b, "bob"), 0);
    ASSERT_EQ(zv_get_user_option_set(&a2, "alice"), 0);
    ASSERT_EQ(zv_get_user_option_set(&none, nullptr), 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b); // never another user's set
    EXPECT_EQ(a, a2);
    EXPECT_EQ(a->user_value, 1);
    EXPECT_EQ(b->user_value, 2);
    EXPECT_STREQ(b->user_name, "bob");
    EXPECT_EQ(zv_get_user_option_set(nullptr, "alice"), EINVAL);
}

// The second client request must return the first one's address, which shows the set was kept and
// not built again.
TEST_F(Cache, OtherCachedSets) {
    ASSERT_EQ(zv_load_conf_file(conf("").c_str(), nullptr), 0);
    zv_uac_client_option_set_t *c = nullptr, *c2 = nullptr;
    zv_uac_http_server_option_set_t *h = nullptr;
    EXPECT_EQ(zv_get_client_option_set(&c), 0);
    EXPECT_EQ(zv_get_client_option_set(&c2), 0);
    EXPECT_EQ(zv_get_http_server_option_set(&h), 0);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(c, c2);
    EXPECT_NE(h, nullptr);
}

// The first call with 0 fixes the server side. After that 1 and 2 are EINVAL, and -1, which is
// ENOENT before a side is fixed, returns the set already made. A new load does not reset the
// choice. Unlike the user sets, a null output pointer is accepted here.
TEST_F(Cache, SecuritySideIsFixedByTheFirstRequest) {
    ASSERT_EQ(zv_load_conf_file(conf("").c_str(), nullptr), 0);
    void *sec = nullptr, *again = nullptr;
    zv_uac_server_option_set_t *server = nullptr;
    EXPECT_EQ(zv_get_security_option_set(&sec, -1), ENOENT);
    ASSERT_EQ(zv_get_security_option_set(&sec, 0), 0);
    ASSERT_NE(sec, nullptr);
    EXPECT_TRUE(object_is_a(sec, OBJECT_CLASS_SERVER));
    zv_get_server_option_set(&server);
    EXPECT_NE(sec, static_cast<void *>(server)); // kept apart from the server cache
    {
        zvtest::LogCapture logs;
        EXPECT_EQ(zv_get_security_option_set(&again, 1), EINVAL);
        EXPECT_EQ(logs.count("Inconsistent client vs. server security source requests"), 1u);
    }
    EXPECT_EQ(zv_get_security_option_set(&again, -1), 0);
    EXPECT_EQ(again, sec);
    EXPECT_EQ(zv_get_security_option_set(nullptr, 0), 0);
    // The side stays fixed across loads.
    ASSERT_EQ(zv_load_conf_file(conf("").c_str(), nullptr), 0);
    EXPECT_EQ(zv_get_security_option_set(&again, 2), EINVAL);
    EXPECT_EQ(zv_get_security_option_set(&again, 0), 0);
}

// zv_check_conf_file_time() returns 0 whether the file is unchanged, rewritten or removed, so the
// log lines are what tells the three situations apart.
TEST_F(Cache, ModificationTimeCheck) {
    dir_.write("etc/zevora.conf", conf(""));
    // Make the loaded file clearly older than the later rewrite.
    struct timeval old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    // Has to come before the load. With the present time instead, the rewrite below could follow
    // so closely that the two times look equal.
    ASSERT_EQ(utimes(main_file().c_str(), old_times), 0);
    ASSERT_EQ(zv_load_conf_file(main_file().c_str(), nullptr), 0);
    {
        zvtest::LogCapture logs;
        EXPECT_EQ(zv_check_conf_file_time(), 0);
        EXPECT_EQ(logs.count("has been updated since last restart"), 0u);
    }
    dir_.write("etc/zevora.conf", conf("<workers>5</workers>"));
    {
        zvtest::LogCapture logs;
        EXPECT_EQ(zv_check_conf_file_time(), 0);
        EXPECT_EQ(logs.count("Conf file " + main_file() + " has been updated since last restart"),
                  1u);
    }
    ASSERT_EQ(unlink(main_file().c_str()), 0);
    {
        zvtest::LogCapture logs;
        EXPECT_EQ(zv_check_conf_file_time(), 0);
        EXPECT_EQ(logs.count("Unable to check conf file " + main_file() + " time"), 1u);
    }
}

// 0, 3, 4 and 5 pass unchanged; the other tested numbers, including 1 and 2 in the gap, give -1.
TEST(CachePolicy, TranslatePolicy) {
    struct Case {
        int32_t in;
        int out;
    } cases[] = {{0, 0}, {1, -1}, {2, -1}, {3, 3}, {4, 4}, {5, 5}, {6, -1}, {9, -1}, {-1, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(zv_uac_translate_policy(c.in), c.out) << c.in;
}

} // namespace
