// Tests of the transfer actions: the pre/post command started detached with
// the action environment (checked by a command that records what it got),
// children reaped, a missing command, the Lua hook and its errors, the
// per-file log lines and the hooks of other modules.
#include "zv_action.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "support/act_session_fixture.h"
#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "vrel.h"
#include "zv_act_env.h"

namespace {

namespace fs = std::filesystem;

// Files whose name ends with |suffix| in |dir|.
std::vector<std::string> files_ending(const std::string &dir, const std::string &suffix) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(e.path().string());
    }
    return out;
}

// Waits (generously) until |dir| holds |count| files ending in |suffix|.
std::vector<std::string> wait_for(const std::string &dir, const std::string &suffix, size_t count) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::string> found;
    while ((found = files_ending(dir, suffix)).size() < count &&
           std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return found;
}

std::map<std::string, std::string> read_env(const std::string &path) {
    std::map<std::string, std::string> vars;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return vars;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A product var directory with a pre/post command that records, for each run,
// its environment, working directory, standard input and whether descriptor
// 57 (left open by the test) reached it.
class ActionTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(var_.join("out"));
        const std::string script = "#!/bin/sh\n"
                                   "d=" +
                                   var_.join("out") +
                                   "\n"
                                   "tag=\"$TYPE.$STARTSTOP.$$\"\n"
                                   "pwd > \"$d/$tag.cwd\"\n"
                                   "readlink /proc/$$/fd/0 > \"$d/$tag.stdin\"\n"
                                   "if [ -e /proc/$$/fd/57 ]; then echo open; else echo closed; "
                                   "fi > \"$d/$tag.fd\"\n"
                                   "env > \"$d/$tag.tmp\"\n"
                                   "mv \"$d/$tag.tmp\" \"$d/$tag.env\"\n";
        var_.write("zevora-prepost", script);
        chmod(var_.join("zevora-prepost").c_str(), 0755);
        engine_.var_dir = const_cast<char *>(var_.path().c_str());
        saved_ = g_vrel;
        g_vrel = &engine_;
    }
    void TearDown() override { g_vrel = saved_; }

    std::string out() const { return var_.join("out"); }
    char *command() const { return strdup(var_.join("zevora-prepost").c_str()); }

    zvtest::TempDir var_;
    vrel_t engine_ = {};
    vrel_t *saved_ = nullptr;
};

TEST_F(ActionTest, CommandRunsDetachedWithTheActionEnvironment) {
    zvtest::ActSession ts(VREL_DIR_SEND);
    ts.s->prepost_path = command();
    ts.def()->user_str = strdup("job-42");
    ts.def()->token = strdup("ATV4_never_exported");
    ts.def()->cookie = strdup("cookie-never-exported");
    ts.set_sources({"/src/one", "/src/two"});
    // A descriptor without close-on-exec must not reach the command.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(dup2(fds[0], 57), 57);

    zv_act_session(ZV_ACT_START, nullptr, ts.s);
    auto envs = wait_for(out(), ".env", 1);
    ASSERT_EQ(envs.size(), 1u);
    auto vars = read_env(envs[0]);
    EXPECT_EQ(vars["TYPE"], "Session");
    EXPECT_EQ(vars["STARTSTOP"], "Start");
    EXPECT_EQ(vars["SESSIONID"], zvtest::kActUuid);
    EXPECT_EQ(vars["USERSTR"], "job-42");
    EXPECT_EQ(vars["SOURCE"], "/src/one /src/two");
    EXPECT_EQ(vars["STATE"], "started");
    EXPECT_EQ(vars["DIRECTION"], "send");
    EXPECT_EQ(vars["FILECOUNT"], "0");
    // The process environment comes along; the credentials do not.
    EXPECT_FALSE(vars["PATH"].empty());
    EXPECT_EQ(vars.count("TOKEN"), 0u);
    EXPECT_EQ(vars.count("COOKIE"), 0u);
    const std::string base = envs[0].substr(0, envs[0].size() - 4);
    EXPECT_EQ(slurp(base + ".cwd"), var_.path() + "\n");
    EXPECT_EQ(slurp(base + ".stdin"), "/dev/null\n");
    EXPECT_EQ(slurp(base + ".fd"), "closed\n");
    close(57);
    close(fds[0]);
    close(fds[1]);

    // A file's stop: the file's facts.
    datasess_t *f = ts.item("/src/one/a.txt", 3000);
    f->xfer->block = 3;
    f->xfer->state = VREL_XFER_DONE;
    zv_act_transfer(ZV_ACT_STOP, f, f->xfer, 0, 0, 0);
    auto more = wait_for(out(), ".env", 2);
    ASSERT_EQ(more.size(), 2u);
    for (const auto &p : more) {
        if (p.find("/File.Stop.") == std::string::npos)
            continue;
        auto fv = read_env(p);
        EXPECT_EQ(fv["FILE"], "/src/one/a.txt");
        EXPECT_EQ(fv["SIZE"], "3000");
        EXPECT_EQ(fv["STATE"], "success");
        EXPECT_EQ(fv["STARTBYTE"], "0");
        EXPECT_EQ(fv.count("ENDBYTE"), 0u);
        EXPECT_EQ(fv["SESS_NET_VREL_DATA_OUT"], "0");
        EXPECT_EQ(fv.count("SOURCE"), 0u); // a session's variable, emptied for a file
    }
}

TEST_F(ActionTest, ChildrenAreReapedInBatchesOfEightAndAfterTheStop) {
    zvtest::ActSession ts(VREL_DIR_SEND);
    ts.s->prepost_path = command();
    zv_act_session(ZV_ACT_START, nullptr, ts.s);
    zv_act_env_t *env = ts.ds->act_env;
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env->child_count, 1u);
    datasess_t *f = ts.item("/src/f");
    for (int i = 0; i < 6; i++)
        zv_act_transfer(ZV_ACT_START, f, f->xfer, 0, 0, 0);
    EXPECT_EQ(env->child_count, 7u);
    std::vector<pid_t> pids(env->children, env->children + env->child_count);
    // The eighth start waits for all eight intermediates.
    zv_act_transfer(ZV_ACT_START, f, f->xfer, 0, 0, 0);
    EXPECT_EQ(env->child_count, 0u);
    for (pid_t p : pids) {
        errno = 0;
        EXPECT_EQ(waitpid(p, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
    // After the session's stop every start reaps at once.
    zv_act_session(ZV_ACT_STOP, nullptr, ts.s);
    EXPECT_EQ(env->child_count, 0u);
    zv_act_transfer(ZV_ACT_STOP, f, f->xfer, 0, 0, 0);
    EXPECT_EQ(env->child_count, 0u);
    wait_for(out(), ".env", 10);
}

TEST_F(ActionTest, MissingCommandIsReportedOnceAndNeverTriedAgain) {
    zvtest::LogCapture logs;
    zvtest::ActSession ts(VREL_DIR_RECV);
    ts.s->prepost_path = strdup(var_.join("no-such-command").c_str());
    zv_act_session(ZV_ACT_START, nullptr, ts.s);
    datasess_t *f = ts.item("/dst/f");
    zv_act_transfer(ZV_ACT_START, f, f->xfer, 0, 0, 0);
    zv_act_transfer(ZV_ACT_STOP, f, f->xfer, 0, 0, 0);
    zv_act_session(ZV_ACT_STOP, nullptr, ts.s);
    EXPECT_EQ(logs.count("executing pre-post file " + var_.join("no-such-command")), 1u);
    EXPECT_EQ(ts.s->prepost_failed, 1);
    EXPECT_EQ(ts.ds->prepost_failed, 1);
    EXPECT_EQ(zv_exec_script(ts.s), -1);
}

TEST_F(ActionTest, LuaScriptSeesTheVariables) {
    zvtest::ActSession ts(VREL_DIR_SEND);
    const std::string lua_out = var_.join("lua.out");
    ts.def()->lua_script = strdup(("local f = assert(io.open('" + lua_out +
                                   "', 'a'))\n"
                                   "f:write(env_table.TYPE, ' ', env_table.STARTSTOP, ' ', "
                                   "tostring(env_table.TOKEN), ' ', #env_table.USERSTR, ' ', "
                                   "tostring(env_table.FILE), '\\n')\n"
                                   "f:close()\n")
                                      .c_str());
    ts.def()->user_str = strdup(std::string(3000, 'u').c_str());
    ts.def()->token = strdup("ATV4_never_exported");
    zv_act_session(ZV_ACT_START, nullptr, ts.s);
    datasess_t *f = ts.item("/src/x.bin");
    zv_act_transfer(ZV_ACT_START, f, f->xfer, 0, 0, 0);
    // The script runs in this process: its output is there when the action returns.
    EXPECT_EQ(slurp(lua_out), "Session Start nil 3000 nil\n"
                              "File Start nil 3000 /src/x.bin\n");
    // The environment was built for the script; nothing else needed it.
    EXPECT_EQ(ts.ds->act_env_ready, 1);
}

TEST_F(ActionTest, LuaErrorAtSessionStartKeepsTheCommandFromRunningThere) {
    zvtest::LogCapture logs;
    zvtest::ActSession ts(VREL_DIR_SEND);
    ts.s->prepost_path = command();
    ts.def()->lua_script = strdup("error('boom')");
    zv_act_session(ZV_ACT_START, nullptr, ts.s);
    EXPECT_EQ(logs.count("Lua execution error, err = 2"), 1u);
    EXPECT_TRUE(logs.contains("boom"));
    ASSERT_NE(ts.ds->act_env, nullptr);
    EXPECT_EQ(ts.ds->act_env->child_count, 0u); // no command started
    // A file's start runs the command, then the script (which fails again).
    datasess_t *f = ts.item("/src/f");
    zv_act_transfer(ZV_ACT_START, f, f->xfer, 0, 0, 0);
    EXPECT_EQ(ts.ds->act_env->child_count, 1u);
    EXPECT_EQ(logs.count("Lua execution error, err = 2"), 2u);
    auto envs = wait_for(out(), ".env", 1);
    ASSERT_EQ(envs.size(), 1u);
    EXPECT_NE(envs[0].find("/File.Start."), std::string::npos);
    // A script that does not compile is reported the same way.
    lua_State *L = luaL_newstate();
    EXPECT_EQ(execute_lua_script(L, "this is not lua"), LUA_ERRSYNTAX);
    EXPECT_EQ(lua_gettop(L), 0);
    lua_close(L);
}

TEST_F(ActionTest, SessionWithoutHooksBuildsNoEnvironmentButLogsFiles) {
    zvtest::LogCapture logs;
    zvtest::ActSession ts(VREL_DIR_RECV);
    ts.ds->log_files_activity = 1;
    ts.s->rates.target_rate = 500000; // 0.5 Mbps
    zv_act_session(ZV_ACT_START, nullptr, ts.s);
    datasess_t *f = ts.item("/dst/a.bin", 2048);
    zv_act_transfer(ZV_ACT_START, f, f->xfer, 0, 0, 0);
    ASSERT_NE(ts.ds->act_env, nullptr);
    EXPECT_EQ(ts.ds->act_env_ready, 0);
    EXPECT_EQ(ts.ds->act_env->environ, nullptr);
    EXPECT_EQ(logs.count(std::string("VREL Transfer Start uuid=") + zvtest::kActUuid +
                         " op=recv status=started file=\"/dst/a.bin\" size=2048 start_byte=0 "
                         "rate=500.00Kbps loss=0.00 rexreqs=0 overhead=0"),
              1u);

    // A file that failed: the stop line carries the error part.
    f->xfer->state = VREL_XFER_FAILED;
    f->xfer->errcode = 50;
    zv_act_transfer(ZV_ACT_STOP, f, f->xfer, 0, 0, 0);
    EXPECT_EQ(logs.count("VREL Transfer Stop uuid="), 1u);
    EXPECT_EQ(
        logs.count("op=recv status=failed errcode=57 errstr=\"Undefined\" file=\"/dst/a.bin\""),
        1u);
    EXPECT_EQ(ts.s->xfer_fail_code, 50);
    EXPECT_EQ(ts.s->xfer_fail_marker, 1u);
    datasess_t *g = ts.item("/dst/b.bin");
    g->xfer->state = VREL_XFER_FAILED;
    g->xfer->errcode = 51;
    zv_act_transfer(ZV_ACT_STOP, g, g->xfer, 0, 0, 0);
    EXPECT_EQ(ts.s->xfer_fail_marker, 2u); // mixed codes

    // Rates above 1000 Mbps are shown in Gbps.
    ts.s->rates.target_rate = 2500000000ull;
    zv_act_transfer(ZV_ACT_START, g, g->xfer, 0, 0, 0);
    EXPECT_TRUE(logs.contains("rate=2.50Gbps"));
    // A byte range shows its first byte.
    zv_act_transfer(ZV_ACT_START, g, g->xfer, 1, 4096, 8191);
    EXPECT_TRUE(logs.contains("start_byte=4096"));
}

TEST_F(ActionTest, TotalsAndTheFirstTwoPaths) {
    zvtest::ActSession ts(VREL_DIR_SEND);
    ts.ds->storage_pvcl = reinterpret_cast<pvcl_t *>(&ts); // makes the actions fill the environment
    zv_act_session(ZV_ACT_START, nullptr, ts.s);
    datasess_t *a = ts.item("/s/a", 3000);
    datasess_t *b = ts.item("/s/b", 100);
    datasess_t *c = ts.item("/s/c", 10);
    // The second file starts before the first one finishes: it becomes FILE1.
    zv_act_transfer(ZV_ACT_START, a, a->xfer, 0, 0, 0);
    zv_act_transfer(ZV_ACT_START, b, b->xfer, 0, 0, 0);
    a->xfer->block = 3; // 1024 + 1024 + 952 bytes
    zv_act_transfer(ZV_ACT_STOP, a, a->xfer, 0, 0, 0);
    zv_act_transfer(ZV_ACT_START, c, c->xfer, 0, 0, 0);
    auto value = [&](const char *name) {
        char buf[256];
        size_t pos = 0;
        buf[0] = '\0';
        zv_act_env_get_to(1, ts.s, nullptr, name, buf, sizeof(buf), &pos);
        return std::string(buf);
    };
    EXPECT_EQ(value("FILE1"), "/s/b");
    EXPECT_EQ(value("FILE2"), "/s/c");
    EXPECT_EQ(value("FILELAST"), "/s/c");
    EXPECT_EQ(value("FILECOUNT"), "1");
    EXPECT_EQ(value("TOTALBYTES"), "3000");
    EXPECT_EQ(value("TOTALSIZE"), "3000");
    // A new session start clears them.
    zv_act_session(ZV_ACT_START, nullptr, ts.s);
    EXPECT_EQ(value("FILE1"), "");
    EXPECT_EQ(value("FILECOUNT"), "0");
    ts.ds->storage_pvcl = nullptr;
}

// The services of other modules, and who calls them.
struct HookCalls {
    std::vector<std::string> log;
    int stats = 0;
    std::vector<int> validations;
};
HookCalls g_calls;

TEST_F(ActionTest, HooksOfOtherModules) {
    g_calls = HookCalls{};
    zv_act_hooks_t h = {};
    h.session_log = [](vrel_session_t *, const char *label, const char *src, const char *dst) {
        g_calls.log.push_back(std::string(label) + "|" + src + "|" + dst);
    };
    h.session_stat = [](vrel_session_t *) { g_calls.stats++; };
    h.validate = [](datasess_t *, int kind) {
        g_calls.validations.push_back(kind);
        return 0;
    };
    zv_act_set_hooks(&h);

    zvtest::ActSession ts(VREL_DIR_RECV);
    ts.def()->dest = strdup("sftp://u:pw@h/in");
    ts.def()->stripped_dest = strdup("sftp://u@h/in");
    // The sources go to the session line each escaped: a blank in one separates nothing.
    ts.set_sources({"/a", "/b c=d"});
    zv_act_session(ZV_ACT_START, nullptr, ts.s);
    datasess_t *f = ts.item("/in/f");
    zv_act_transfer(ZV_ACT_PROGRESS, f, f->xfer, 0, 0, 0);
    zv_act_session(ZV_ACT_PROGRESS, nullptr, ts.s);
    zv_act_session(ZV_ACT_STOP, nullptr, ts.s);
    EXPECT_EQ(g_calls.log, (std::vector<std::string>{"Start|/a /b\\x20c=d|sftp://u@h/in",
                                                     "Stop|/a /b\\x20c=d|sftp://u@h/in"}));
    EXPECT_EQ(g_calls.stats, 1);
    EXPECT_EQ(g_calls.validations, std::vector<int>{ZV_ACT_VALIDATE_THRESHOLD});

    // A sender's progress asks for no validation.
    zvtest::ActSession tx(VREL_DIR_SEND);
    datasess_t *s = tx.item("/out/f");
    zv_act_transfer(ZV_ACT_PROGRESS, s, s->xfer, 0, 0, 0);
    EXPECT_EQ(g_calls.validations.size(), 1u);

    zv_act_hooks_t back = {};
    zv_act_get_hooks(&back);
    EXPECT_EQ(back.session_stat, h.session_stat);
    zv_act_set_hooks(nullptr);
    EXPECT_EQ(zv_act_transfer(ZV_ACT_START, nullptr, nullptr, 0, 0, 0), EINVAL);
    EXPECT_EQ(zv_act_session(ZV_ACT_START, nullptr, nullptr), 0);
}

// An action that stops half-way on an exception (here a hook that throws) is
// reported as a failure, never as a success.
TEST_F(ActionTest, ExceptionInsideTheFileActionIsAFailure) {
    struct Throw {
        const char *name;
        int (*validate)(datasess_t *, int);
        int want;
    } cases[] = {
        {"out of memory", [](datasess_t *, int) -> int { throw std::bad_alloc(); }, ENOMEM},
        {"system error",
         [](datasess_t *, int) -> int { throw std::system_error(EIO, std::generic_category()); },
         EIO},
        {"anything else", [](datasess_t *, int) -> int { throw 42; }, EINTERNAL1},
    };
    for (const Throw &c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::LogCapture logs;
        zv_act_hooks_t h = {};
        h.validate = c.validate;
        zv_act_set_hooks(&h);
        zvtest::ActSession ts(VREL_DIR_RECV);
        datasess_t *f = ts.item("/in/f");
        EXPECT_EQ(zv_act_transfer(ZV_ACT_PROGRESS, f, f->xfer, 0, 0, 0), c.want);
        EXPECT_TRUE(logs.contains("zv_act_transfer"));
        zv_act_set_hooks(nullptr);
        EXPECT_EQ(zv_act_transfer(ZV_ACT_PROGRESS, f, f->xfer, 0, 0, 0), 0);
    }
}

} // namespace
