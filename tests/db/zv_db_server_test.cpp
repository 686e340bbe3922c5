// Tests of the local key-value server: program and directories below a
// temporary product root, pid and password files, configuration delivery,
// start and stop of a real server.
#include "zv_db_server.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/redis_fixture.h"
#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "zv_db_control.h"
#include "zv_db_keys.h"
#include "zv_platform.h"

namespace {

namespace fs = std::filesystem;
using zvtest::LogCapture;
using zvtest::TempDir;

// Polls |done| for up to 60 s (a generous bound for loaded machines).
bool eventually(const std::function<bool()> &done) {
    // A steady clock keeps the limit right even if the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the limit, so a condition that came true during the final sleep still
    // counts.
    return done();
}

bool alive(pid_t pid) {
    // Signal 0 delivers nothing and only tests whether the process can be signalled. The check for
    // a positive pid matters because kill treats 0 and negative numbers as process groups.
    return pid > 0 && kill(pid, 0) == 0;
}

// Runs |body| in a child process, for behaviour that is settled once per
// process. The child's exit status (0 for success) is returned; failures are
// described on standard error.
int in_child(const std::function<int()> &body) {
    // Flushing first keeps the child from inheriting buffered text and writing it a second time.
    fflush(nullptr);
    pid_t pid = fork();
    // _exit skips exit handlers and static destructors, so the child does not run clean-up that
    // belongs to the parent, such as that of the static product root.
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // 100 means the child did not exit normally, for instance because a signal ended it. The
    // checks use small codes, so the two cannot be confused.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// A googletest failure in the child would not reach the parent, so a failed check returns its own
// code from the enclosing body, and the parent sees it as the exit status.
#define CHILD_CHECK(cond, code)                                                                    \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "child check failed: %s\n", #cond);                                    \
            return code;                                                                           \
        }                                                                                          \
    } while (0)

// A product root whose sbin (and, when asked, bin) holds the server program.
void make_root(const TempDir &dir, bool sbin, bool bin) {
    const std::string program = zvtest::redis_server_program();
    for (auto [wanted, sub] : {std::pair{sbin, "sbin"}, std::pair{bin, "bin"}}) {
        if (!wanted)
            continue;
        fs::create_directories(dir.join(sub));
        // The library looks for the program under this name, so the installed server is linked
        // under it instead of being copied.
        fs::create_symlink(program, dir.join(std::string(sub) + "/zevoraredisd"));
    }
}

// The product root every server test of this process uses (settings stay
// for the process's lifetime).
const TempDir &product_root() {
    static TempDir root;
    // Both statics are set up once, on the first call, and the directory must be declared first
    // because the initializer fills it. Later calls repeat only the check of the outcome.
    static bool made = [] {
        make_root(root, true, false);
        return zv_db_set_platf_root("redis", root.path().c_str()) == 0;
    }();
    EXPECT_TRUE(made);
    return root;
}

// Pid files stay under the product root even when the data directory is moved elsewhere, so this
// path does not depend on zv_db_set_dir.
std::string pid_path(int port) {
    return product_root().join("var/run/redis." + std::to_string(port) + ".pid");
}

// Ends a daemon a failed test left behind, by the pid its pid file names.
void reap_daemon(int port) {
    FILE *f = fopen(pid_path(port).c_str(), "r");
    if (!f)
        return;
    int pid = 0;
    if (fscanf(f, "%d", &pid) == 1 && pid > 0) {
        // readlink adds no terminator; the zeroed buffer, with one byte held back, supplies it.
        char exe[4096] = {0};
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        // The pid may since have passed to an unrelated process, so it is killed only if its
        // executable path contains "redis".
        if (readlink(link.c_str(), exe, sizeof(exe) - 1) > 0 && strstr(exe, "redis"))
            kill(pid, SIGKILL);
    }
    fclose(f);
}

// ---- Places ---------------------------------------------------------------

TEST(DbServerPlacesTest, ProgramAndDataDirectory) {
    // With both directories filled, sbin wins; bin is used when sbin has no program. With neither,
    // the lookup gives ENOENT and the program setting reads as empty text.
    struct Case {
        bool sbin, bin;
        int rc;
        const char *program;
    } cases[] = {{true, true, 0, "/sbin/zevoraredisd"},
                 {false, true, 0, "/bin/zevoraredisd"},
                 {false, false, ENOENT, ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        TempDir root;
        make_root(root, c.sbin, c.bin);
        // The root and the paths found from it last for the life of a process, so each case needs
        // a fresh one.
        const int status = in_child([&] {
            CHILD_CHECK(zv_db_set_platf_root("redis", root.path().c_str()) == 0, 1);
            CHILD_CHECK(zv_db_get_program_path("redis") == c.rc, 2);
            char buf[4096];
            CHILD_CHECK(zv_db_server_setting(ZV_DB_SETTING_PROGRAM, buf, sizeof(buf)) == 0, 3);
            const std::string expected = c.rc == 0 ? root.path() + c.program : "";
            CHILD_CHECK(expected == buf, 4);
            // A suffix after a hyphen is accepted as a redis type, while "redis7" and "redisx" are
            // refused in the next test. With no directory set, the data go to var/ under the root,
            // and its run directory is created too.
            CHILD_CHECK(zv_db_get_dir("redis-anything") == 0, 5);
            CHILD_CHECK(zv_db_server_setting(ZV_DB_SETTING_DIR, buf, sizeof(buf)) == 0, 6);
            CHILD_CHECK(root.path() + "/var/" == buf, 7);
            CHILD_CHECK(fs::is_directory(root.join("var/run")), 8);
            return 0;
        });
        EXPECT_EQ(0, status);
    }
}

TEST(DbServerPlacesTest, TypeTexts) {
    EXPECT_EQ(EINVAL, zv_db_set_platf_root("redis7", "/x"));
    EXPECT_EQ(EINVAL, zv_db_set_platf_root("redis", ""));
    EXPECT_EQ(EINVAL, zv_db_get_program_path("plexstore"));
    EXPECT_EQ(EINVAL, zv_db_get_dir(nullptr));
    EXPECT_EQ(EINVAL, zv_db_set_dir("redisx", "/tmp"));
    // The configuration is read line by line, so a newline in the path would end the dir line
    // early and start another.
    EXPECT_EQ(EINVAL, zv_db_set_dir("redis", "/tmp/a\nb"));
    EXPECT_EQ(EINVAL, create_pidfile("redis2", 1));
}

TEST(DbServerPlacesTest, DataDirectoryWithHostName) {
    TempDir dir;
    char host[256];
    ASSERT_EQ(0, zv_platform_hostname(host, sizeof(host)));
    const int status = in_child([&] {
        // The placeholder is plain text in this string; no shell is involved here. The library
        // puts the host name in its place and creates the directories down to run.
        const std::string wanted = dir.path() + "/data/$(hostname)/kv";
        CHILD_CHECK(zv_db_set_dir("redis", wanted.c_str()) == 0, 1);
        char buf[4096];
        CHILD_CHECK(zv_db_server_setting(ZV_DB_SETTING_DIR, buf, sizeof(buf)) == 0, 2);
        CHILD_CHECK(dir.path() + "/data/" + host + "/kv" == buf, 3);
        CHILD_CHECK(fs::is_directory(dir.path() + "/data/" + host + "/kv/run"), 4);
        return 0;
    });
    EXPECT_EQ(0, status);
    const std::string too_long(3000, 'x');
    // With the slash this is 3001 characters, more than the setting accepts.
    EXPECT_EQ(ENAMETOOLONG, zv_db_set_dir("redis", ("/" + too_long).c_str()));
}

// The configuration the program reads on its standard input, captured by a
// small script run in its place: extra lines first, then the defaults (one replaced),
// then the password; values quoted for the server's parser.
TEST(DbServerPlacesTest, ConfigurationText) {
    TempDir root;
    fs::create_directories(root.join("sbin"));
    root.write("sbin/zevoraredisd", "#!/bin/sh\ncat > \"$ZV_TEST_CAPTURE\"\n");
    chmod(root.join("sbin/zevoraredisd").c_str(), 0755);
    // Quotes and a backslash in the path show how values are escaped in the configuration.
    const std::string data = root.join("data with \"quote\" and \\");
    const std::string capture = root.join("captured.conf");
    const int status = in_child([&] {
        setenv("ZV_TEST_CAPTURE", capture.c_str(), 1);
        CHILD_CHECK(zv_db_set_platf_root("redis", root.path().c_str()) == 0, 1);
        CHILD_CHECK(zv_db_set_dir("redis", data.c_str()) == 0, 2);
        // Port 0 selects the default, 31415, and a null pid pointer is allowed. The null at the
        // end closes the list of lines.
        CHILD_CHECK(zv_db_start_server_params("redis", 0, nullptr, "bind 127.0.0.1",
                                              "maxmemory 100mb", "save 900 1", "portable yes",
                                              nullptr) == 0,
                    3);
        return 0;
    });
    ASSERT_EQ(0, status);
    char password[ZV_DB_PASSWORD_SIZE];
    const std::string text = root.read("captured.conf");
    const std::string pass = root.read("var/redis.31415.pass");
    // The file holds 48 characters and a newline. The newline is cut off below before the password
    // is compared.
    ASSERT_EQ(49u, pass.size());
    snprintf(password, sizeof(password), "%.48s", pass.c_str());
    // The caller's save line was given third but comes out after dbfilename, in the place of the
    // default it replaces. The other three have no default and lead the text. In the quoted paths
    // a quote becomes \" and a backslash becomes \\.
    EXPECT_EQ("bind 127.0.0.1\n"
              "maxmemory 100mb\n"
              "portable yes\n"
              "port 31415\n"
              "timeout 0\n"
              "daemonize yes\n"
              "pidfile \"" +
                  root.path() +
                  "/var/run/redis.31415.pid\"\n"
                  "dir \"" +
                  root.path() +
                  "/data with \\\"quote\\\" and \\\\\"\n"
                  "dbfilename \"redis.31415.rdb\"\n"
                  "save 900 1\n"
                  "requirepass " +
                  password + "\n",
              text);
    EXPECT_TRUE(fs::is_directory(root.join("var/run")));
}

// ---- Pid and password files -----------------------------------------------

class DbServerFilesTest : public zvtest::RedisTest {};

TEST_F(DbServerFilesTest, PidFiles) {
    const TempDir &root = product_root();
    char path[ZV_DB_PIDFILE_PATH_SIZE];
    // Port 0 stands for the default here as well, so the name contains 31415.
    ASSERT_EQ(0, pidfile_pname_gen(path, 0));
    EXPECT_EQ(root.path() + "/var/run/redis.31415.pid", path);
    ASSERT_EQ(0, zv_db_get_dir("redis"));

    // The pid file names the process that made it, never the port.
    const int port = 40000 + (getpid() % 20000);
    // create_pidfile does not replace an existing file, so an old one has to go first.
    unlink(pid_path(port).c_str());
    ASSERT_EQ(0, create_pidfile("redis", port));
    EXPECT_EQ(std::to_string(getpid()) + "\n",
              root.read("var/run/redis." + std::to_string(port) + ".pid"));
    // The result 1 is not an errno value here; it tells the caller that the file was already
    // there.
    EXPECT_EQ(1, create_pidfile("redis", port)) << "an existing file is left alone";
    zv_db_ctx_t *ctx = open();
    ASSERT_NE(nullptr, ctx);
    int pid = 0;
    // The pid comes from the file for the port passed in, not from the server that ctx is
    // connected to, which is why this process's own pid is the answer.
    ASSERT_EQ(0, zv_db_pid(ctx, port, &pid));
    EXPECT_EQ(getpid(), pid);
    EXPECT_EQ(0, zv_db_is_available(ctx, port));

    LogCapture logs;
    struct Case {
        const char *content;
        int rc, pid;
        const char *logged;
    } cases[] = {{"4711\n", 0, 4711, nullptr},
                 {"", EINTERNAL1, 0, "pidfile is empty"},
                 {"junk\n", EINTERNAL1, 0, nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        root.write("var/run/redis." + std::to_string(port) + ".pid", c.content);
        // Resetting the pid shows that the two failing cases leave the output alone.
        pid = 0;
        EXPECT_EQ(c.rc, zv_db_pid(ctx, port, &pid));
        EXPECT_EQ(c.pid, pid);
        if (c.logged) {
            EXPECT_TRUE(logs.contains(c.logged));
        }
    }
    unlink(pid_path(port).c_str());
    EXPECT_EQ(ENOENT, zv_db_pid(ctx, port, &pid));
    EXPECT_EQ(ENOENT, zv_db_is_available(ctx, port));
    EXPECT_TRUE(logs.contains("could not find pidfile"));
    // The file is still missing, which gave ENOENT above. EINVAL now shows that the type is
    // checked before the file is looked for.
    ctx->type = 2;
    EXPECT_EQ(EINVAL, zv_db_pid(ctx, port, &pid));
    ctx->type = 0;
}

TEST_F(DbServerFilesTest, PasswordFileIsPrivateAndStable) {
    const TempDir &root = product_root();
    const int port = 40000 + (getpid() % 20000);
    const std::string file = root.join("var/redis." + std::to_string(port) + ".pass");
    // Without a file the first call creates the password. The second must read that one back,
    // since a running server already depends on it.
    unlink(file.c_str());
    char first[ZV_DB_PASSWORD_SIZE], again[ZV_DB_PASSWORD_SIZE];
    ASSERT_EQ(0, zv_db_get_password("redis", port, first, sizeof(first)));
    EXPECT_EQ(48u, strlen(first));
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, zv_db_get_password("redis", port, again, sizeof(again)));
    EXPECT_STREQ(first, again);

    char small[16];
    // The text needs 49 bytes with its terminator, so 16 are too few.
    EXPECT_EQ(EBUFFER, zv_db_get_password("redis", port, small, sizeof(small)));
    chmod(file.c_str(), 0644);
    EXPECT_EQ(EPERM, zv_db_get_password("redis", port, again, sizeof(again)))
        << "a password others can read is refused";
    // The mode is put right before and after the write, so that the refusal below is due to the
    // content and not to the permissions.
    chmod(file.c_str(), 0600);
    root.write("var/redis." + std::to_string(port) + ".pass", "with space\n");
    chmod(file.c_str(), 0600);
    // The password goes unquoted into the requirepass line, where a space would split it into two
    // words.
    EXPECT_EQ(EINVAL, zv_db_get_password("redis", port, again, sizeof(again)));
    unlink(file.c_str());
    EXPECT_EQ(EINVAL, zv_db_get_password("mongo", port, again, sizeof(again)));
}

// ---- A real server -------------------------------------------------------------

class DbServerRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(zvtest::redis_server_program().empty()) << "redis-server is not installed";
        // Called for its effect: it points the library at the directory that holds the server
        // program.
        product_root();
        // Each test gets its own data directory, so one test's saved data cannot be loaded by
        // another's server.
        ASSERT_EQ(0, zv_db_set_dir("redis", data_.path().c_str()));
        port_ = zvtest::free_loopback_port();
        ASSERT_GT(port_, 0);
        snprintf(spec_, sizeof(spec_), "type:redis:url:127.0.0.1:%d:5", port_);
    }
    // This also runs after a failed assertion. If the server has already stopped, there is no pid
    // file or no such process, and nothing happens.
    void TearDown() override { reap_daemon(port_); }

    // Opens a context on the started server once it answers.
    zv_db_ctx_t *connect() {
        char password[ZV_DB_PASSWORD_SIZE];
        EXPECT_EQ(0, zv_db_get_password("redis", port_, password, sizeof(password)));
        zv_db_ctx_t *ctx = nullptr;
        // A start can return before the server accepts connections or has loaded its data, so
        // opening and pinging are repeated together.
        eventually([&] {
            // An earlier attempt may have left a context behind, for instance when the open worked
            // but the ping did not. It is closed before the next try.
            if (ctx)
                zv_db_close(ctx);
            ctx = nullptr;
            return zv_db_open(spec_, password, "zv_db_local", 0, &ctx) == 0 && zv_db_ping(ctx) == 0;
        });
        return ctx;
    }
    std::string config(zv_db_ctx_t *ctx, const char *name) {
        // A raw connection of its own reads the setting, so the check does not rest on the library
        // under test.
        zvtest::RedisLink l(port_, "");
        char password[ZV_DB_PASSWORD_SIZE];
        zv_db_get_password("redis", port_, password, sizeof(password));
        l.str({"AUTH", password});
        auto v = l.list({"CONFIG", "GET", name});
        (void)ctx;
        // CONFIG GET answers with the name followed by the value; any other length means the
        // setting was not found.
        return v.size() == 2 ? v[1] : "(missing)";
    }

    TempDir data_;
    int port_ = 0;
    char spec_[128];
};

TEST_F(DbServerRunTest, StartAndStop) {
    int pid = -1;
    ASSERT_EQ(0, zv_db_start_server(spec_, &pid));
    zv_db_ctx_t *ctx = connect();
    ASSERT_NE(nullptr, ctx);
    ASSERT_GT(pid, 0) << "the daemon's pid, read from its pid file";
    EXPECT_TRUE(alive(pid));
    int from_file = 0;
    ASSERT_EQ(0, zv_db_pid(ctx, port_, &from_file));
    EXPECT_EQ(pid, from_file);

    // The configuration reached the server whole.
    EXPECT_EQ(std::to_string(port_), config(ctx, "port"));
    // The server reports its working directory with symbolic links resolved, so the expected path
    // is resolved too.
    EXPECT_EQ(fs::canonical(data_.path()).string(), config(ctx, "dir"));
    EXPECT_EQ("redis." + std::to_string(port_) + ".rdb", config(ctx, "dbfilename"));
    EXPECT_EQ("60 10000", config(ctx, "save"));
    EXPECT_EQ("127.0.0.1", config(ctx, "bind"));
    EXPECT_EQ("yes", config(ctx, "daemonize"));

    // Without the password nothing is allowed.
    zv_db_ctx_t *anonymous = nullptr;
    // Opening without a password succeeds; the refusal appears with the first command that needs
    // access.
    ASSERT_EQ(0, zv_db_open(spec_, nullptr, nullptr, 0, &anonymous));
    EXPECT_EQ(EINVAL, zv_db_set(anonymous, "k", "v"));
    zv_db_close(anonymous);

    ASSERT_EQ(0, zv_db_set(ctx, "kept", "yes"));
    // The context is given a slot for the server's pid by hand. The stop sets it to 0 and the
    // restart fills it again.
    ctx->server_pid = static_cast<int *>(malloc(sizeof(int)));
    *ctx->server_pid = pid;
    EXPECT_EQ(&ctx, zv_db_svrpid_owner(&ctx));
    // zv_db_server_stop leaves the context usable, which the restart below depends on.
    EXPECT_EQ(0, zv_db_server_stop(ctx, ZV_DB_STOP_SIGNAL | ZV_DB_STOP_SAVE));
    EXPECT_EQ(0, *ctx->server_pid) << "the slot is cleared";
    EXPECT_TRUE(eventually([&] { return !alive(pid); }));
    // One changed key is far below the 10000 changes of the default save rule, so the file is
    // there because the stop asked for a save.
    EXPECT_TRUE(fs::exists(data_.join("redis." + std::to_string(port_) + ".rdb")))
        << "SHUTDOWN SAVE wrote the data";

    // The same context starts it again from its own spec; the data are back.
    ASSERT_EQ(0, zv_db_server_start(ctx));
    EXPECT_GT(*ctx->server_pid, 0);
    EXPECT_NE(pid, *ctx->server_pid);
    zv_db_ctx_t *again = connect();
    ASSERT_NE(nullptr, again);
    char *value = nullptr;
    ASSERT_EQ(0, zv_db_get(again, "kept", &value));
    EXPECT_STREQ("yes", value);
    free(value);
    // The pid is copied out now because the slot cannot be read once the context is closed.
    const int second = *ctx->server_pid;
    zv_db_close(ctx);
    EXPECT_EQ(0, zv_db_stop_server(again, 0));
    EXPECT_TRUE(eventually([&] { return !alive(second); }));
}

TEST_F(DbServerRunTest, CallerLinesAndHostileValues) {
    // Characters a shell would act on reach the server as plain text.
    const std::string odd = data_.join("with \"quote\" $(touch pwned) `id` \\ end");
    fs::create_directories(odd);
    ASSERT_EQ(0, zv_db_set_dir("redis", odd.c_str()));
    int pid = 0;
    ASSERT_EQ(0, zv_db_start_server_params("redis", port_, &pid, "bind 127.0.0.1",
                                           "maxmemory 100mb", "save 900 1", nullptr));
    zv_db_ctx_t *ctx = connect();
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(odd, config(ctx, "dir"));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(data_.join("pwned")));
    // The server reports bytes: 100 * 1024 * 1024 = 104857600.
    EXPECT_EQ("104857600", config(ctx, "maxmemory"));
    // Redis adds up repeated save lines, so a default left in place would show here as a second
    // pair of numbers.
    EXPECT_EQ("900 1", config(ctx, "save")) << "a caller line replaces its default";
    EXPECT_EQ(0, zv_db_stop_server(ctx, ZV_DB_STOP_SIGNAL));
    EXPECT_TRUE(eventually([&] { return !alive(pid); }));
}

TEST_F(DbServerRunTest, RefusedStarts) {
    int pid = 7;
    EXPECT_EQ(ENOTSUP, zv_db_start_server_params("plexstore", port_, &pid, nullptr));
    // A caller line must be a single line; the newline here would slip in a second setting.
    EXPECT_EQ(EINVAL,
              zv_db_start_server_params("redis", port_, &pid, "dir /a\nrequirepass x", nullptr));
    // Ports end at 65535.
    EXPECT_EQ(EINVAL, zv_db_start_server_params("redis", 70000, &pid, nullptr));
    EXPECT_EQ(EINVAL, zv_db_start_server_cust_params("redis", port_, &pid, nullptr));
    const std::string big(3000, 'x');
    const std::string line = "maxmemory-policy " + big;
    // The line is 3017 characters long, more than the space for the configuration allows.
    EXPECT_EQ(EBUFFER, zv_db_start_server_params("redis", port_, &pid, line.c_str(), nullptr));
    LogCapture logs;
    // The spec has no port or final field. The log names the rejected text, so a wrong setting can
    // be found.
    EXPECT_EQ(EINVAL, zv_db_start_server("type:redis:url:localhost", &pid));
    EXPECT_TRUE(logs.contains("invalid start spec: type:redis:url:localhost"));
    zv_db_server_params_t many{};
    // The entries are left empty, so it has to be the count that gets this refused.
    many.count = 128;
    EXPECT_EQ(EINVAL, zv_db_start_server_cust_params("redis", port_, &pid, &many));
    // None of the refused starts got as far as a running server, which would have written this
    // file.
    EXPECT_FALSE(fs::exists(pid_path(port_)));
}

// ---- Stopping through a context -------------------------------------------------

class DbServerStopTest : public zvtest::RedisTest {};

TEST_F(DbServerStopTest, StopRefusals) {
    EXPECT_EQ(EINVAL, zv_db_server_stop(nullptr, 0));
    zv_db_ctx_t *plex = open(0, "plexstore");
    EXPECT_EQ(ENOTSUP, zv_db_server_stop(plex, 0));

    // A dropped link is reported, and nothing stops.
    zv_db_ctx_t *ctx = open();
    // At least one connection must have been closed, or the stop below would reach a working
    // server and end it.
    ASSERT_GE(link().integer({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}), 1);
    EXPECT_EQ(EINVAL, zv_db_server_stop(ctx, ZV_DB_STOP_SAVE));
    EXPECT_EQ("PONG", link().str({"PING"}));

    zv_db_ctx_t *bare = open();
    char *spec = bare->spec;
    // The spec is taken away for this check and put back at the end, so the context has it again
    // when it is closed.
    bare->spec = nullptr;
    LogCapture logs;
    EXPECT_EQ(EINVAL, zv_db_server_start(bare));
    EXPECT_TRUE(logs.contains("has no DB spec"));
    bare->spec = spec;
}

// A server reached under an address that is not this machine's name only
// loses the link; it keeps running.
TEST_F(DbServerStopTest, RemoteServerIsOnlyLeft) {
    // On Linux the whole 127 range is loopback, so this address reaches the same server while not
    // counting as this machine. Other systems may not have it, hence the skip below.
    const std::string spec = "type:redis:url:127.0.0.2:" + std::to_string(server().port()) + ":5";
    zv_db_ctx_t *ctx = nullptr;
    int rc = zv_db_open(spec.c_str(), server().password().c_str(), nullptr, 0, &ctx);
    if (rc != 0) {
        // A failed open can still hand back a context, which then has to be closed.
        if (ctx)
            zv_db_close(ctx);
        GTEST_SKIP() << "127.0.0.2 is not reachable here";
    }
    // Monitoring starts after the open, so what it collects comes from the stop.
    zvtest::RedisMonitor monitor(server());
    // The stop reports success although a save was requested: for a server elsewhere the flag is
    // not acted on, and the link is closed with QUIT.
    EXPECT_EQ(0, zv_db_stop_server(ctx, ZV_DB_STOP_SAVE));
    auto sent = monitor.collect();
    EXPECT_TRUE(zvtest::saw(sent, "\"QUIT\""));
    EXPECT_FALSE(zvtest::saw(sent, "SHUTDOWN"));
    EXPECT_EQ("PONG", link().str({"PING"}));
}

} // namespace
