/*
 * Checks engine start-up in a child process, and the FIPS switch, the session table and docroot
 * reading inside the test process. The start-up tests write a configuration into a temporary
 * product tree, launch the peer from its bin directory and compare the key=value lines it prints,
 * and its standard error, with what is expected. The table tests point the global engine pointer
 * and the memory hooks at their own objects and put them back afterwards. The docroot tests load a
 * configuration for one user, then let the engine read that user's docroot into a record the
 * fixture owns.
 */
#include "vrel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "uac.h"
#include "vrel_mem.h"
#include "zv_errors.h"

namespace {

namespace fs = std::filesystem;

/* Users of the start-up configuration: a URI docroot with credentials and
 * options, a plain docroot, and a docroot that is no valid URI (the
 * configuration itself verifies). */
const char *kUsers =
    "<aaa><realms><realm><name>main</name><users>"
    "<user><name>alice</name><file_system><access><paths><path>"
    "<absolute>s3://key:secret@bucket/dir?region=eu</absolute><show_as>/</show_as>"
    "</path></paths></access></file_system></user>"
    "<user><name>bob</name><file_system><access><paths><path>"
    "<absolute>/srv/bob</absolute><show_as>/</show_as></path></paths></access></file_system></user>"
    "<user><name>carol</name><file_system><access><paths><path>"
    "<absolute>s3://bad bucket/dir</absolute><show_as>/</show_as>"
    "</path></paths></access></file_system></user>";
/* A user whose docroot path cannot be expanded (verification reports it). */
const char *kUnexpanded = "<user><name>erin</name><file_system><access><paths><path>"
                          "<absolute>/srv/$(no_such_variable)</absolute><show_as>/</show_as>"
                          "</path></paths></access></file_system></user>";
// Closes the elements that kUsers leaves open, so that further user elements can be put between
// the two.
const char *kUsersEnd = "</users></realm></realms></aaa>";

// The argument is pasted inside the default element, so it must be complete XML elements; without
// it that element stays empty.
std::string good_conf(const std::string &defaults = "") {
    return std::string("<CONF version=\"2\">") + kUsers + kUsersEnd + "<default>" + defaults +
           "</default></CONF>";
}

/* Verification refuses a configuration that names a user twice. */
std::string faulty_conf() {
    // The second bob is a bare name without a docroot. The first one keeps his, which is why the
    // start-up cases still expect /srv/bob from this configuration.
    return std::string("<CONF version=\"2\">") + kUsers + "<user><name>bob</name></user>" +
           kUsersEnd + "</CONF>";
}

/*
 * A product tree in a temporary directory, <tmp>/opt/zv with its marker
 * file, bin (holding a copy of the start-up peer), etc, lib and var/run,
 * never inside the build tree. run() starts the peer from there.
 */
class ProductTree {
public:
    ProductTree() {
        root_ = dir_.join("opt/zv");
        dir_.write("opt/zv/product-info.mf", "Name: Zevora\n");
        // Missing parents are created too, so the last entry also makes var and var/run.
        for (const char *sub : {"bin", "etc", "lib", "var/run/zevora"})
            fs::create_directories(root_ + "/" + sub);
        peer_ = root_ + "/bin/zvpeer";
        // A hard link when the build tree shares the file system, else a copy.
        if (link(ZV_TEST_PEER_PATH, peer_.c_str()) != 0)
            fs::copy_file(ZV_TEST_PEER_PATH, peer_);
        // After a hard link both names share one inode, so the mode set here applies to the build
        // tree's file as well.
        chmod(peer_.c_str(), 0755);
    }
    const std::string &root() const { return root_; }
    std::string path(const std::string &rel) const { return root_ + "/" + rel; }
    // The name is relative to the product root, not to the temporary directory.
    void write(const std::string &rel, const std::string &text) {
        dir_.write("opt/zv/" + rel, text);
    }

    struct Result {
        std::map<std::string, std::string> out; // the peer's key=value report
        std::string log;                        // its standard error
        // Raw wait status, not an exit code. It stays -1 when no pipe could be made, so a test
        // that expects 0 also fails on that, on a non-zero exit and on a signal.
        int status = -1;
    };
    // Starts the peer with server, conf and user as its three arguments and collects what it
    // leaves behind. Standard output comes through a pipe and standard error goes to a file, so
    // the parent has one stream to drain and the peer cannot block on the other. Tests pass "-"
    // where they have no configuration path or no user to give.
    Result run(int server, const std::string &conf, const std::string &user) const {
        Result r;
        std::string err_path = dir_.join("peer.err");
        int out[2];
        if (pipe(out) != 0)
            return r;
        pid_t pid = fork();
        if (pid == 0) {
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out[1], STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            close(out[0]);
            std::string s = std::to_string(server);
            execl(peer_.c_str(), peer_.c_str(), s.c_str(), conf.c_str(), user.c_str(),
                  static_cast<char *>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and stdio buffers
            // copied from the test process, and 127 gives a non-zero status, so the caller's check
            // on it fails.
            _exit(127);
        }
        // The parent has to drop its own write end: while that is open, read() never reports the
        // end of the output and the loop below would hang.
        close(out[1]);
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof(buf))) > 0)
            text.append(buf, static_cast<size_t>(n));
        close(out[0]);
        // Waiting comes after the pipe is drained. In the other order a peer that prints more than
        // the pipe holds would block, and both processes would wait for each other.
        waitpid(pid, &r.status, 0);
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            // Without a final newline, end is npos and the count is larger than what is left, so
            // substr simply takes the rest.
            std::string line = text.substr(at, end - at);
            // Only the first '=' separates, so "opts=region=eu" gives the key opts and the value
            // region=eu. Lines without one are ignored, and a repeated key keeps its last value.
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                r.out[line.substr(0, eq)] = line.substr(eq + 1);
            at = end == std::string::npos ? text.size() : end + 1;
        }
        r.log = dir_.read("peer.err");
        return r;
    }

private:
    zvtest::TempDir dir_;
    std::string root_;
    std::string peer_;
};

} // namespace

TEST(VrelStartup, FillsTheRecordFromTheProductTree) {
    ProductTree tree;
    tree.write("etc/zevora.conf",
               good_conf("<file_system><mgmt_portfile_dir>ports</mgmt_portfile_dir>"
                         "<symbolic_links>follow</symbolic_links></file_system>"));
    // The argument is "-", so the configuration has to be found at etc/zevora.conf below the root.
    auto r = tree.run(0, "-", "alice");
    ASSERT_EQ(0, r.status) << r.log;
    const std::string &root = tree.root();
    std::map<std::string, std::string> want = {
        {"rc", "0"},
        {"error", "0"},
        {"role", "client"},
        {"root", root},
        {"bin", root + "/bin"},
        {"etc", root + "/etc"},
        {"lib", root + "/lib"},
        {"var", root + "/var"},
        {"port", root + "/var/run/zevora"},
        {"log", root + "/bin"},
        {"conf", root + "/etc/zevora.conf"},
        {"user", "alice"},
        // The docroot in folder form without its query and user info ...
        {"docroot", "s3://bucket/dir/"},
        // ... which become the storage module's options and credentials.
        {"opts", "region=eu"},
        {"creds", "key:secret"},
        // A relative port-file directory lies below the root.
        {"portfile", root + "/ports"},
        {"symlinks", "0x14"},
    };
    // Indexing the report adds an empty text for a key the peer did not print, so a missing line
    // shows up as a mismatch under its name.
    for (const auto &[key, value] : want)
        EXPECT_EQ(value, r.out[key]) << key << "\n" << r.log;
    // The path lines are matched by label only; their values are checked through the report above.
    for (const char *line :
         {"Path root dir     : ", "Path var dir      : ", "Path conf file    : ",
          "Configured port file directory: ", "VREL engine 3.6.1.130479 initialized",
          "Configured symlink actions: create=0, follow=1, follow_wide=0, skip=0"})
        EXPECT_NE(std::string::npos, r.log.find(line)) << line << "\n" << r.log;
}

// Which failures stop start-up: the client stops, the server goes on with error 86.
TEST(VrelStartup, ClientFailsWhereTheServerContinues) {
    struct {
        const char *name;
        const char *conf; // "good", "faulty" or "none" (no etc/zevora.conf)
        int server;
        const char *user;
        // Codes are compared as the text the peer prints. rc is the outcome of start-up and error
        // the code recorded beside it: carol's docroot gives the client rc 86 with error 0, and
        // the server rc 0 with error 86.
        const char *rc;
        const char *error;
        const char *docroot;
    } cases[] = {
        {"client, plain docroot", "good", 0, "bob", "0", "0", "/srv/bob"},
        {"server, plain docroot", "good", 1, "bob", "0", "0", "/srv/bob"},
        {"client, unusable docroot", "good", 0, "carol", "86", "0", "(null)"},
        {"server, unusable docroot", "good", 1, "carol", "0", "86", "(null)"},
        {"client, configuration fails verification", "faulty", 0, "bob", "0", "86", "/srv/bob"},
        {"server, configuration fails verification", "faulty", 1, "bob", "0", "86", "/srv/bob"},
        {"client without configuration", "none", 0, "-", "0", "0", "(null)"},
        {"server without configuration", "none", 1, "-", "85", "0", "(null)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new tree; otherwise the "none" cases would find the configuration of an
        // earlier one.
        ProductTree tree;
        if (strcmp(c.conf, "none") != 0)
            tree.write("etc/zevora.conf",
                       strcmp(c.conf, "good") == 0 ? good_conf() : faulty_conf());
        auto r = tree.run(c.server, "-", c.user);
        ASSERT_EQ(0, r.status) << r.log;
        EXPECT_EQ(c.rc, r.out["rc"]) << r.log;
        EXPECT_EQ(c.error, r.out["error"]) << r.log;
        EXPECT_EQ(c.docroot, r.out["docroot"]);
        if (strcmp(c.error, "86") == 0) {
            EXPECT_EQ("Invalid configuration file", r.out["message"]);
        }
        // Of the table's rows only the client without configuration gets here. With no directory
        // configured, the port files go to var/run/zevora.
        if (strcmp(c.rc, "0") == 0 && strcmp(c.conf, "none") == 0) {
            EXPECT_EQ(tree.root() + "/var/run/zevora", r.out["portfile"]);
        }
    }
}

TEST(VrelStartup, ConfigurationArgumentAndDirectoryFallbacks) {
    ProductTree tree;
    // No marker file: the executable's folder is the root, "var" is still
    // found beside it, and the configuration comes from the argument.
    unlink(tree.path("product-info.mf").c_str());
    tree.write("elsewhere.conf", good_conf("<file_system><mgmt_portfile_dir>/abs/ports"
                                           "</mgmt_portfile_dir></file_system>"));
    // This tree has no etc/zevora.conf, so the path in the report can only come from the argument.
    // The port-file directory is absolute and is therefore not joined to the root, unlike "ports"
    // in the first test.
    auto r = tree.run(1, tree.path("elsewhere.conf"), "bob");
    ASSERT_EQ(0, r.status) << r.log;
    EXPECT_EQ("0", r.out["rc"]) << r.log;
    EXPECT_EQ("server", r.out["role"]);
    EXPECT_EQ(tree.path("bin"), r.out["root"]);
    EXPECT_EQ(tree.path("var"), r.out["var"]);
    EXPECT_EQ(tree.path("elsewhere.conf"), r.out["conf"]);
    EXPECT_EQ("/abs/ports", r.out["portfile"]);
}

TEST(VrelStartup, UnavailableFipsModeIsReported) {
    ProductTree tree;
    tree.write("etc/zevora.conf",
               good_conf("<transfer><encryption><fips_mode>true</fips_mode></encryption>"
                         "</transfer>"));
    auto r = tree.run(0, "-", "bob");
    ASSERT_EQ(0, r.status) << r.log;
    // Start-up succeeds whether or not FIPS mode could be had; the difference shows in the log.
    EXPECT_EQ("0", r.out["rc"]);
    // Exactly one of the two messages must appear, so the test holds with and without a validated
    // module.
    bool refused = r.log.find("FIPS mode requested, but no FIPS 140-2-validated cryptographic "
                              "module is available") != std::string::npos;
    bool in_fips = r.log.find("initialized, using a FIPS 140-2-validated cryptographic module") !=
                   std::string::npos;
    // This platform ships no FIPS provider: the request is refused, loudly.
    EXPECT_TRUE(refused != in_fips) << r.log;
}

TEST(VrelEngine, FipsSwitchReportsWhatItCan) {
    // Both outcomes are accepted as long as the reported mode agrees: success must read back as 1,
    // and a refusal must be ENOTSUP with the mode still 0. The test ends with the mode switched
    // off, so later tests do not inherit it.
    int rc = vrel_fips_mode_set(1);
    if (rc == 0) {
        EXPECT_EQ(1, vrel_fips_mode());
    } else {
        EXPECT_EQ(ENOTSUP, rc);
        EXPECT_EQ(0, vrel_fips_mode());
    }
    EXPECT_EQ(0, vrel_fips_mode_set(0));
    EXPECT_EQ(0, vrel_fips_mode());
}

namespace {

/* A session record as far as the engine's table sees it. */
vrel_session_t *new_record(const char *uuid) {
    // Allocated through the engine's own functions, because the engine releases it with
    // vrel_mem_free. Only 256 zeroed bytes exist, so table code under test may touch the head but
    // nothing beyond that size. The uuid is not copied and must outlive the record; the tests pass
    // literals.
    auto *head = static_cast<vrel_session_head_t *>(vrel_mem_calloc(1, 256));
    head->uuid = const_cast<char *>(uuid);
    return reinterpret_cast<vrel_session_t *>(head);
}

// Kept at namespace scope because the free hook is a plain function and carries no context; SetUp
// resets it.
int g_freed;
void counting_free(void *p) {
    g_freed++;
    free(p);
}

// Returns at once: the collecting test needs a real thread handle, not any work done.
void *session_thread(void *) {
    return nullptr;
}

// Gives each test a zeroed engine as the global one, with an empty table and a free hook that
// counts.
class VrelTable : public ::testing::Test {
protected:
    void SetUp() override {
        memset(&engine_, 0, sizeof(engine_));
        saved_ = g_vrel;
        g_vrel = &engine_;
        g_freed = 0;
        vrel_mem_config(malloc, realloc, counting_free);
    }
    void TearDown() override {
        // Records still in the table are freed here. One that was collected has left its slot
        // empty, and one that was refused never got in, so neither is freed twice.
        for (auto *&s : engine_.sessions)
            if (s != nullptr)
                vrel_mem_free(s);
        vrel_mem_config(malloc, realloc, free);
        g_vrel = saved_;
    }
    vrel_t engine_;
    vrel_t *saved_ = nullptr;
};

} // namespace

TEST_F(VrelTable, ThirtyOneSessionsDoNotFit) {
    zvtest::LogCapture logs;
    for (int i = 0; i < VREL_MAX_SESSIONS; i++) {
        vrel_session_t *s = new_record("u");
        // Slots are handed out from 0 upwards, and the record learns its own number.
        ASSERT_EQ(0, vrel_set_session(s));
        EXPECT_EQ(i, reinterpret_cast<vrel_session_head_t *>(s)->slot);
    }
    vrel_session_t *extra = new_record("u");
    EXPECT_EQ(-1, vrel_set_session(extra));
    EXPECT_TRUE(logs.contains("ERR Too many sessions. Hard-coded maximum is 30"));
    // A refused record still belongs to the caller; TearDown would not find it in the table.
    vrel_mem_free(extra);
    // A count that disagrees with the table still finds no slot.
    engine_.session_count = 5;
    extra = new_record("u");
    EXPECT_EQ(-1, vrel_set_session(extra));
    EXPECT_TRUE(logs.contains("ERR Failed to insert session thread info into the vrel global."));
    vrel_mem_free(extra);
    EXPECT_EQ(-1, vrel_set_session(nullptr));
}

TEST_F(VrelTable, CollectReapsFinishedSessions) {
    vrel_session_t *running = new_record("11111111-aaaa");
    vrel_session_t *done = new_record("22222222-bbbb");
    ASSERT_EQ(0, vrel_set_session(running));
    ASSERT_EQ(0, vrel_set_session(done));
    // The state a finished session leaves is built by hand: a real thread, its result and the
    // finished mark. The other session keeps its zeroed state and must survive.
    auto *head = reinterpret_cast<vrel_session_head_t *>(done);
    ASSERT_EQ(0, pthread_create(&head->thread, nullptr, session_thread, nullptr));
    head->thread_result = 7;
    head->run_state = VREL_RUNSTATE_FINISHED;
    engine_.thread_count = 1;

    zvtest::LogCapture logs;
    // The 2 matches the sessions present at the call, although one of them is reaped and only one
    // is left.
    EXPECT_EQ(2, vrel_collect_threads());
    EXPECT_EQ(1, g_freed); // through the engine's free hook
    // The survivor stays in its slot; the table is not closed up.
    EXPECT_EQ(running, engine_.sessions[0]);
    EXPECT_EQ(nullptr, engine_.sessions[1]);
    EXPECT_EQ(1u, engine_.session_count);
    EXPECT_EQ(0u, engine_.thread_count);
    EXPECT_TRUE(logs.contains("DBG vrel_collect_threads: session 22222222-bbbb thread collected"));
    EXPECT_TRUE(logs.contains("DBG Vrel session retval is 7"));
    // The freed slot is the next one taken.
    vrel_session_t *next = new_record("33333333");
    ASSERT_EQ(0, vrel_set_session(next));
    EXPECT_EQ(1, reinterpret_cast<vrel_session_head_t *>(next)->slot);
    // Nothing has finished this time, so both sessions stay, and the result is 2 again.
    EXPECT_EQ(2, vrel_collect_threads());
}

// Loads a configuration for a chosen user and reads the docroot into a record of its own, without
// a running engine.
class VrelDocroot : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(zv_uac_initialize(), 0);
        memset(&engine_, 0, sizeof(engine_));
        // Erin is added only here, because her docroot would make the start-up tests'
        // configuration fail verification.
        conf_ = std::string("<CONF version=\"2\">") + kUsers + kUnexpanded + kUsersEnd + "</CONF>";
    }
    void TearDown() override {
        // The three texts are owned by the record and come from the C heap, so each test's
        // leftovers go through free(), which accepts null.
        free(engine_.docroot);
        free(engine_.module_opts);
        free(engine_.module_creds);
        conf_fini();
        zv_uac_deinitialize();
    }
    // Replaces the loaded configuration by conf_ as seen by the given user and returns the result
    // of the docroot read. The record is not reset between calls, so texts from an earlier call
    // remain; the tests use this to see what a failure leaves alone.
    int read_for(const char *user) {
        conf_fini();
        conf_init(conf_.c_str(), user);
        return vrel_read_docroot(&engine_);
    }
    vrel_t engine_;
    // A test may replace this text before it calls read_for().
    std::string conf_;
};

TEST_F(VrelDocroot, UriDocrootIsSplitIntoOwnedTexts) {
    // Old values are set first to show that reading a URI docroot replaces them.
    vrel_set_module_opts(&engine_, "old=1");
    vrel_set_module_creds(&engine_, "old");
    ASSERT_EQ(0, read_for("alice"));
    EXPECT_STREQ("s3://bucket/dir/", engine_.docroot);
    EXPECT_STREQ("region=eu", engine_.module_opts);
    EXPECT_STREQ("key:secret", engine_.module_creds);
    // The option set's own text is left as configured.
    const zv_uac_user_option_set_t *uos = conf_uos_peek();
    EXPECT_STREQ("s3://key:secret@bucket/dir?region=eu", uos->docroots->absolute_path);
    // Compares addresses, not characters: the record must hold its own copy.
    EXPECT_NE(uos->docroots->absolute_path, engine_.docroot);

    vrel_set_module_opts(&engine_, nullptr);
    EXPECT_EQ(nullptr, engine_.module_opts);
}

TEST_F(VrelDocroot, PlainUnusableAndAbsentDocroots) {
    ASSERT_EQ(0, read_for("bob"));
    EXPECT_STREQ("/srv/bob", engine_.docroot);
    EXPECT_EQ(nullptr, engine_.module_opts);

    zvtest::LogCapture logs;
    // Bob's docroot is cleared first, so that the null checks below prove the failing reads stored
    // nothing.
    free(engine_.docroot);
    engine_.docroot = nullptr;
    EXPECT_EQ(EDOCROOT, read_for("erin"));
    EXPECT_EQ(nullptr, engine_.docroot);
    EXPECT_TRUE(logs.contains("ERR Docroot /srv/$(no_such_variable) cannot be used"));
    // A URI the URI layer refuses leaves every text as it was.
    vrel_set_module_opts(&engine_, "kept");
    // The 22 in the message below is EINVAL's number on Linux, the same code that is returned.
    EXPECT_EQ(EINVAL, read_for("carol"));
    EXPECT_EQ(nullptr, engine_.docroot);
    EXPECT_STREQ("kept", engine_.module_opts);
    EXPECT_TRUE(logs.contains("ERR Failed to parse uri docroot err=22."));

    EXPECT_EQ(0, read_for("nobody")); // no docroot at all: nothing changes
    EXPECT_EQ(nullptr, engine_.docroot);
    EXPECT_EQ(EINVAL, vrel_read_docroot(nullptr));
}

// A docroot of 2047 characters fits, but its folder form (one "/" more) does not.
TEST_F(VrelDocroot, LongUriDocrootIsRefusedWhole) {
    std::string dir(2047 - strlen("s3://bucket/"), 'd');
    conf_ = "<CONF version=\"2\"><aaa><realms><realm><users><user><name>dave</name>"
            "<file_system><access><paths><path><absolute>s3://bucket/" +
            dir +
            "</absolute><show_as>/</show_as></path></paths></access></file_system>"
            "</user></users></realm></realms></aaa></CONF>";
    zvtest::LogCapture logs;
    EXPECT_EQ(EBUFFER, read_for("dave"));
    // Nothing is stored, not even a shortened path, which would name a different folder.
    EXPECT_EQ(nullptr, engine_.docroot);
    EXPECT_TRUE(logs.contains("ERR Failed to parse uri docroot err=" + std::to_string(EBUFFER)));
}
