/*
 * Checks the life of the configuration: loading it, overriding options, reloading it per session
 * and deriving link actions, file modes and cache settings from it. Each load or reload makes a
 * new option set current; a replaced set is parked in a small ring and destroyed once it has left
 * the ring and no reader holds it. The fixture starts the option parser, loads a document given as
 * text, and at the end tears the configuration down and expects no live set. Tests running several
 * configurations finish one before loading the next. The last tests cover URL stripping and the
 * script lookup.
 */
#include "vrel_conf.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "uac.h"
#include "vrel.h"
#include "zv_errors.h"

namespace {

/* A configuration document from the elements below <CONF>. */
std::string conf(const std::string &body) {
    return "<CONF version=\"2\">" + body + "</CONF>";
}

zv_sock_addr_t ipv4(const char *text) {
    zv_sock_addr_t a;
    memset(&a, 0, sizeof(a));
    // The generic address is filled through its IPv4 view; the port stays 0 from the memset.
    // |text| must be a valid dotted address.
    auto *in = reinterpret_cast<struct sockaddr_in *>(&a);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, text, &in->sin_addr);
    return a;
}

class VrelConf : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GE(zv_uac_initialize(), 0); }
    void TearDown() override {
        // Also runs after tests that have already finished their configuration, so a second call
        // must do no harm. The live count then has to be 0: a set acquired and not released would
        // show up here.
        conf_fini();
        EXPECT_EQ(0, conf_uos_live());
        zv_uac_deinitialize();
    }
    zv_uac_user_option_set_t *init(const std::string &body, const char *user = nullptr) {
        text_ = conf(body);
        EXPECT_EQ(0, conf_init(text_.c_str(), user));
        // The returned pointer is not a counted hold. It is good while the set is current or
        // parked; code that needs it longer must acquire the set.
        return conf_uos_peek();
    }
    std::string text_;
};

/* The elements of the tests below that select sections by filter values. */
const char *kFiltered =
    "<default><session_timeout_sec>10</session_timeout_sec>"
    "<session_timeout_sec cookie=\"gold*\">77</session_timeout_sec>"
    "<connection_timeout_sec peer_ip=\"10.0.0.0/8\">55</connection_timeout_sec></default>";

} // namespace

TEST_F(VrelConf, InitMakesTheCurrentSet) {
    zvtest::LogCapture logs;
    zv_uac_user_option_set_t *uos = init("<default><session_timeout_sec>42</session_timeout_sec>"
                                         "<authorization><token><encryption_key>s3cret</"
                                         "encryption_key></token></authorization></default>",
                                         "alice");
    ASSERT_NE(nullptr, uos);
    EXPECT_EQ(42u, uos->session_timeout_sec);
    EXPECT_EQ(ZEVORA_CONF_VERSION, zevora_conf_get()->version);
    EXPECT_NE(nullptr, zevora_conf_get()->fileset);
    // Loading leaves one set, the current one; nothing has been parked yet.
    EXPECT_EQ(1, conf_uos_live());
    // Configuration text given inline is not copied into the log either.
    EXPECT_TRUE(logs.contains(
        "LOG Configuration: using v2 configuration file \"<Hard coded XML>\", user alice"));
    EXPECT_TRUE(logs.contains("conf_init: uos name=alice key=xxx"));
    // The token key itself never reaches the log.
    EXPECT_FALSE(logs.contains("s3cret"));

    // Without a file the defaults serve, still at version 2.
    conf_fini();
    // Cleared so that lines logged by the first load cannot satisfy the checks on the second.
    logs.clear();
    ASSERT_EQ(0, conf_init(nullptr, nullptr));
    ASSERT_NE(nullptr, conf_uos_peek());
    EXPECT_EQ(60u, conf_uos_peek()->session_timeout_sec);
    EXPECT_EQ(ZEVORA_CONF_VERSION, zevora_conf_get()->version);
    EXPECT_TRUE(logs.contains(
        "LOG Configuration: using default v2 settings (configuration file not found)"));
    // A file that does not load leaves the defaults too.
    conf_fini();
    ASSERT_EQ(0, conf_init("/nonexistent/zevora.conf", nullptr));
    EXPECT_NE(nullptr, conf_uos_peek());
}

// Registered pairs beat the document (42 over its 9) and also set options it leaves out (43). A
// name is checked when the pairs are applied, not when they are registered, so the unknown one is
// accepted first and reported later; an empty or null name is refused at once. Each exit code
// names the step that failed.
TEST_F(VrelConf, OverridesApplyToEverySetMadeAfter) {
    // The override list belongs to the process: run it in a child of its own.
    EXPECT_EXIT(
        {
            zvtest::StderrCapture err;
            if (zv_conf_register_override("session_timeout_sec", "42") != 0 ||
                zv_conf_register_override("no_such_option", "1") != 0 ||
                zv_conf_register_override("connection_timeout_sec", "43") != 0 ||
                zv_conf_register_override("", "x") != EINVAL ||
                zv_conf_register_override(nullptr, "x") != EINVAL)
                exit(1);
            std::string t = conf("<default><session_timeout_sec>9</session_timeout_sec></default>");
            conf_init(t.c_str(), nullptr);
            zv_uac_user_option_set_t *uos = conf_uos_peek();
            if (uos == nullptr || uos->session_timeout_sec != 42 ||
                uos->connection_timeout_sec != 43)
                exit(2);
            // Applied again: the unknown name is reported and the good pairs still apply.
            if (zv_conf_apply_overrides(uos) != EUNAME)
                exit(3);
            std::string text = err.stop();
            if (text.find("Option override name no_such_option not recognized.\n") ==
                std::string::npos)
                exit(4);
            // A refused value is reported with the warning's text.
            zvtest::StderrCapture err2;
            zv_conf_register_override("session_timeout_sec", "soon");
            if (zv_conf_apply_overrides(uos) == 0)
                exit(5);
            if (err2.stop().find("Error applying override \"session_timeout_sec\" to soon.  ") ==
                std::string::npos)
                exit(6);
            conf_fini();
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A pair takes its name and value with their NULs. Sixteen pairs of 1,021 bytes use 16,336 of
// 16,382, leaving 46: too few for a seventeenth, enough for the 25 bytes of connection_timeout_sec
// and "7". The sixteen values are no valid timeouts, so the check for 7 also shows that refused
// pairs do not keep a later one from being applied.
TEST_F(VrelConf, OverrideListDropsAPairThatDoesNotFit) {
    EXPECT_EXIT(
        {
            std::string value(1000, 'v');
            int rc = 0;
            int stored = 0;
            while ((rc = zv_conf_register_override("session_timeout_sec", value.c_str())) == 0)
                stored++;
            // 16,382 bytes: 16 pairs of 20 + 1001 bytes fit, with room for the end marker.
            if (rc != EBUFFER || stored != 16)
                exit(1);
            // A smaller pair still fits where the big one did not; the list stays whole.
            if (zv_conf_register_override("connection_timeout_sec", "7") != 0)
                exit(2);
            std::string t = conf("");
            conf_init(t.c_str(), nullptr);
            zv_uac_user_option_set_t *uos = conf_uos_peek();
            if (uos == nullptr || uos->connection_timeout_sec != 7)
                exit(3);
            conf_fini();
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Five reloads in a row destroy exactly one set: the one the first reload replaced.
TEST_F(VrelConf, ReloadsKeepFourReplacedSets) {
    // Kept for its address alone: the set is destroyed by the fifth reload, so the pointer is
    // compared below and not followed.
    zv_uac_user_option_set_t *first = init(kFiltered);
    zevora_conf_t *c = zevora_conf_get();
    for (int i = 1; i <= 4; i++) {
        ASSERT_EQ(0, conf_reload_with_par(c->fileset, nullptr, 0, nullptr));
        // The current set plus one parked set for each reload so far.
        EXPECT_EQ(i + 1, conf_uos_live());
    }
    EXPECT_EQ(first, c->ring[0]);
    ASSERT_EQ(0, conf_reload_with_par(c->fileset, nullptr, 0, nullptr));
    EXPECT_EQ(5, conf_uos_live());
    for (auto *parked : c->ring)
        EXPECT_NE(first, parked);
    // The fifth replaced set went into slot 0 again, pushing out the first, so slot 1 is next.
    EXPECT_EQ(1, c->ring_index);

    // Below version 2 a reload does nothing.
    c->version = 0;
    zv_uac_user_option_set_t *cur = conf_uos_peek();
    EXPECT_EQ(0, conf_reload_with_par(c->fileset, nullptr, 0, nullptr));
    EXPECT_EQ(cur, conf_uos_peek());
    // Put back so that TearDown finishes the record with the version it was loaded with.
    c->version = ZEVORA_CONF_VERSION;
}

// A reader that holds an old set keeps it through any number of reloads.
TEST_F(VrelConf, ReloadWhileAReaderHoldsTheOldSet) {
    init(kFiltered);
    zevora_conf_t *c = zevora_conf_get();
    // Keeps the threads in step: 1 means the reader holds its set, 2 tells it to stop, 3 means it
    // has released the set.
    std::atomic<int> stage{0};
    std::atomic<uint64_t> reads{0};
    std::atomic<bool> wrong{false};
    std::thread reader([&] {
        // This counted hold is what keeps the set alive once the ring has dropped it. No filter
        // was given at loading, so the set has the plain timeout of 10.
        zv_uac_user_option_set_t *mine = conf_uos_acquire();
        stage = 1;
        // Read the set all the while the main thread reloads.
        while (stage.load() < 2) {
            if (mine->session_timeout_sec != 10 || strcmp(mine->overwrite, "allow") != 0)
                wrong = true;
            reads++;
        }
        conf_uos_release(mine);
        stage = 3;
    });
    // Reloading before the reader has its hold could hand it a later set, and a timeout of 77
    // would then look like an error.
    while (stage.load() < 1)
        std::this_thread::yield();
    zv_binary_tree_t *filters = nullptr;
    zv_sock_addr_t peer = ipv4("10.1.2.3");
    // Twelve reloads go around the four slots three times, so the reader's set leaves the ring
    // long before the loop ends.
    for (int i = 0; i < 12; i++) {
        ASSERT_EQ(0, vrel_conf_session_filters(&filters, i % 2 ? "gold-1" : "tin", &peer));
        ASSERT_EQ(0, conf_reload_with_par(c->fileset, nullptr, 0, filters));
        // The tree belongs to the caller. It goes before the values are checked, so the new set
        // cannot depend on it.
        zv_binary_tree_destroy(filters, nullptr);
        // Counted readers of the current set come and go meanwhile.
        zv_uac_user_option_set_t *now = conf_uos_acquire();
        EXPECT_EQ(i % 2 ? 77u : 10u, now->session_timeout_sec);
        EXPECT_EQ(55u, now->connection_timeout_sec);
        conf_uos_release(now);
    }
    // Current, four parked, and the reader's.
    EXPECT_EQ(6, conf_uos_live());
    stage = 2;
    reader.join();
    EXPECT_EQ(3, stage.load());
    EXPECT_FALSE(wrong.load());
    EXPECT_GT(reads.load(), 0u);
    // Releasing the last hold destroyed the reader's set, leaving the current one and four parked.
    EXPECT_EQ(5, conf_uos_live());
}

TEST_F(VrelConf, SessionReloadUsesFilterValues) {
    zvtest::LogCapture logs;
    init(std::string(kFiltered) + "<default><transfer><validation_uri>https://v.example/</"
                                  "validation_uri><validation_threshold_kb>5</"
                                  "validation_threshold_kb></transfer></default>");
    zv_sock_addr_t inside = ipv4("10.9.8.7");
    zv_sock_addr_t outside = ipv4("192.0.2.1");
    ASSERT_EQ(0, vrel_conf_session_reload("gold-plated", &outside, 0));
    EXPECT_EQ(77u, conf_uos_peek()->session_timeout_sec);
    EXPECT_EQ(20u, conf_uos_peek()->connection_timeout_sec);
    // Validation is configured here too, but the last argument is 0, so the cache stays on. The
    // next reload differs in passing 1.
    EXPECT_EQ(1, conf_uos_peek()->use_file_cache);
    EXPECT_TRUE(logs.contains("DBG Filter string cookie(gold-plated) inserted"));
    EXPECT_TRUE(logs.contains("DBG Filter string peer_ip(192.0.2.1) inserted"));

    // A receiving session with validation turns the write-behind cache off.
    ASSERT_EQ(0, vrel_conf_session_reload(nullptr, &inside, 1));
    EXPECT_EQ(10u, conf_uos_peek()->session_timeout_sec);
    EXPECT_EQ(55u, conf_uos_peek()->connection_timeout_sec);
    EXPECT_EQ(0, conf_uos_peek()->use_file_cache);
    EXPECT_EQ(0, zv_get_usefilecache());
    EXPECT_TRUE(logs.contains("LOG Turning off file caching (use_file_cache=0)"));

    // A peer's cookie is a value, never a reference to expand.
    zv_binary_tree_t *filters = nullptr;
    ASSERT_EQ(0, vrel_conf_session_filters(&filters, "$(user)", nullptr));
    const char *v = nullptr;
    ASSERT_EQ(0, zv_binary_tree_get_node_string(filters, "cookie", &v));
    EXPECT_STREQ("$(user)", v);
    // A null peer adds no peer_ip entry at all, so looking it up fails.
    EXPECT_NE(0, zv_binary_tree_get_node_string(filters, "peer_ip", &v));
    zv_binary_tree_destroy(filters, nullptr);
}

TEST_F(VrelConf, SymbolicLinkActions) {
    // Follow is 0x10, create 0x8, skip 0x4 and follow_wide adds 0x800000 along with follow:
    // 0x800000 + 0x10 + 0x4 = 0x800014. NONE stands for skip and Copy for create, in any case. The
    // 0x4 bit is set even where the log says skip=0, since the log tells what the option lists,
    // not what the word holds.
    struct {
        const char *option;
        uint32_t word;
        const char *line;
    } cases[] = {
        {"<symbolic_links>follow_wide, NONE</symbolic_links>", 0x800014,
         "create=0, follow=1, follow_wide=1, skip=1"},
        {"", 0x18 | 0x4, "create=1, follow=1, follow_wide=0, skip=0"}, // default follow,create
        {"<symbolic_links>Copy,skip</symbolic_links>", 0xC,
         "create=1, follow=0, follow_wide=0, skip=1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        zvtest::LogCapture logs;
        init(std::string("<default><file_system>") + c.option + "</file_system></default>");
        zevora_conf_t *rec = zevora_conf_get();
        zv_conf_symlinks_prepare(rec);
        EXPECT_EQ(c.word, rec->symlinks);
        EXPECT_TRUE(logs.contains(std::string("LOG Configured symlink actions: ") + c.line));
        conf_fini();
    }
    // An empty option lists nothing; links are still skipped.
    {
        zvtest::LogCapture logs;
        zv_uac_user_option_set_t *uos = init("");
        char *kept = uos->symbolic_links;
        char empty[] = "";
        // The option is pointed at a local buffer just for this call. The set's own string must be
        // back before conf_fini destroys the set.
        uos->symbolic_links = empty;
        zv_conf_symlinks_prepare(zevora_conf_get());
        uos->symbolic_links = kept;
        EXPECT_EQ(0x4u, zevora_conf_get()->symlinks);
        EXPECT_TRUE(logs.contains(
            "LOG Configured symlink actions: create=0, follow=0, follow_wide=0, skip=0"));
        conf_fini();
    }
    init("<default><file_system><symbolic_links>follow, create</symbolic_links></file_system>"
         "</default>");
    EXPECT_EQ(1, zv_conf_symlinks_include(zevora_conf_get(), "CREATE"));
    // Names are compared whole and without regard to case, so a mere beginning of "create" does
    // not match. Null arguments count as not included.
    EXPECT_EQ(0, zv_conf_symlinks_include(zevora_conf_get(), "creat"));
    EXPECT_EQ(0, zv_conf_symlinks_include(zevora_conf_get(), nullptr));
    EXPECT_EQ(0, zv_conf_symlinks_include(nullptr, "follow"));
}

TEST_F(VrelConf, ModesAndCaches) {
    // Grant masks are ORed in: 0600 with 060 gives 0660, and with 070 gives 0670. The default
    // masks turn the same 0600 into 0644 for files and 0755 for directories.
    struct {
        const char *options;
        uint16_t given, file, dir;
    } cases[] = {
        // Unset create mode: the given mode with the grant mask added.
        {"<file_create_grant_mask>060</file_create_grant_mask>"
         "<directory_create_grant_mask>070</directory_create_grant_mask>",
         0600, 0660, 0670},
        // A fixed create mode wins whatever mode is given.
        {"<file_create_mode>644</file_create_mode><directory_create_mode>750</"
         "directory_create_mode>",
         0600, 0644, 0750},
        // Defaults: grant 644 and 755.
        {"", 0600, 0644, 0755},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        init(std::string("<default><file_system>") + c.options + "</file_system></default>");
        EXPECT_EQ(c.file, zv_get_filemode(c.given));
        EXPECT_EQ(c.dir, zv_get_dirmode(c.given));
        conf_fini();
    }
    init("<default><file_system><use_file_cache>false</use_file_cache></file_system>"
         "<skip_dir_traversal_dupes>true</skip_dir_traversal_dupes></default>");
    EXPECT_EQ(0, zv_get_usefilecache());
    // The size doubles as the switch: 160 while duplicates are skipped, 0 when they are not.
    EXPECT_EQ(160, zv_get_dedupecachesize());
    conf_fini();
    init("<default><skip_dir_traversal_dupes>false</skip_dir_traversal_dupes></default>");
    EXPECT_EQ(1, zv_get_usefilecache());
    EXPECT_EQ(0, zv_get_dedupecachesize());
    conf_fini();
    // Without a current set the given mode is kept.
    EXPECT_EQ(0640, zv_get_filemode(0640));
}

TEST_F(VrelConf, WritableModesClearTheCreationMask) {
    mode_t saved = umask(022);
    init("<default><file_system><file_create_mode>600</file_create_mode>"
         "<file_create_grant_mask>600</file_create_grant_mask>"
         "<directory_create_mode>700</directory_create_mode>"
         "<directory_create_grant_mask>700</directory_create_grant_mask></file_system></default>");
    // The mask can be read only by setting it, so the same value is written back. Modes with no
    // write bit for group or others leave it alone.
    EXPECT_EQ(022u, umask(022));
    conf_fini();
    init("<default><file_system><file_create_grant_mask>664</file_create_grant_mask>"
         "</file_system></default>");
    // The grant mask 664 includes group write, which a creation mask of 022 would take away again,
    // so loading sets the mask to 0. This call reads it and restores the original.
    EXPECT_EQ(0u, umask(saved));
}

// Default settings leave the process's creation mask as it was; unset modes and masks ask for
// nothing. A peer's mode never brings group or other write by itself: only a configured mode
// or grant mask does.
TEST_F(VrelConf, DefaultsKeepTheCreationMaskAndThePeerGrantsNoWrite) {
    mode_t saved = umask(027);
    init("<default></default>");
    EXPECT_EQ(027u, umask(027));
    // Group and other write are removed first, then the default grant mask is added: 0666 becomes
    // 0644, and 0644 adds nothing new. For directories 0777 becomes 0755 in the same way.
    EXPECT_EQ(0644, zv_get_filemode(0666));
    EXPECT_EQ(0755, zv_get_dirmode(0777));
    conf_fini();
    // With a grant of 020, 0666 is cut to 0644 and then raised to 0664; with 000 it stays at 0644.
    // A fixed mode replaces the peer's, so its write bits are kept.
    struct {
        const char *options;
        uint16_t peer, file;
    } cases[] = {
        {"<file_create_grant_mask>020</file_create_grant_mask>", 0666, 0664},
        {"<file_create_grant_mask>000</file_create_grant_mask>", 0666, 0644},
        {"<file_create_mode>666</file_create_mode>", 0600, 0666},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        init(std::string("<default><file_system>") + c.options + "</file_system></default>");
        EXPECT_EQ(c.file, zv_get_filemode(c.peer));
        conf_fini();
    }
    EXPECT_EQ(0644, zv_get_filemode(0666)) << "without a current set";
    // Restored after the last load, because configurations that grant group write can change the
    // process's mask.
    umask(saved);
}

TEST_F(VrelConf, UrlsAreStrippedForLogging) {
    struct {
        const char *in;
        int rc;
        const char *out;
    } cases[] = {
        {"s3://user:pw@host:9/p/q?x=1#frag", 0, "s3://user@host:9/p/q?x=1"},
        {"s3://user@host/p#f", 0, "s3://user@host/p"},
        {"s3://host/p?k=v", 0, "s3://host/p?k=v"},
        {"/plain/path:with colon", 0, "/plain/path:with colon"},
        {"a b://x", EINVAL, nullptr},
    };
    zvtest::LogCapture logs;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // A non-null marker, so a null result after a refused URL must have been written by the
        // call.
        char *out = reinterpret_cast<char *>(1);
        EXPECT_EQ(c.rc, zv_url_stripped(c.in, &out));
        if (c.out != nullptr) {
            ASSERT_NE(nullptr, out);
            EXPECT_STREQ(c.out, out);
            free(out);
        } else {
            EXPECT_EQ(nullptr, out);
        }
    }
    EXPECT_TRUE(logs.contains("ERR Error initializing stripped uri from path"));
    EXPECT_EQ(EINVAL, zv_url_stripped(nullptr, nullptr));
}

TEST_F(VrelConf, PrePostScriptInTheVarDirectory) {
    zvtest::TempDir dir;
    vrel_t engine;
    memset(&engine, 0, sizeof(engine));
    std::string var = dir.path();
    // The engine borrows the buffer of |var|, which therefore has to outlive the calls below. The
    // other fields stay zero.
    engine.var_dir = var.data();
    vrel_t *saved = g_vrel;
    g_vrel = &engine;
    char *script = reinterpret_cast<char *>(1);
    EXPECT_EQ(-1, zv_getprepost(&script));
    EXPECT_EQ(nullptr, script);
    dir.write("zevora-prepost", "#!/bin/sh\n");
    EXPECT_EQ(0, zv_getprepost(&script));
    ASSERT_NE(nullptr, script);
    EXPECT_EQ(dir.join("zevora-prepost"), script);
    // The path is returned as a string of its own, which the caller frees.
    free(script);
    // A script that cannot be read counts as none.
    chmod(dir.join("zevora-prepost").c_str(), 0);
    // Root can read a file whatever its mode, so the check would fail there and is left out.
    if (geteuid() != 0) {
        EXPECT_EQ(-1, zv_getprepost(&script));
        EXPECT_EQ(nullptr, script);
    }
    // |engine| is a local, so the global must stop pointing at it before the test returns.
    g_vrel = saved;
}
