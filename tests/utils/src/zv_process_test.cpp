// Tests of the process layer: look-ups, environment, commands through the
// shell, children, user switch, daemon and pid files.
#include "zv_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"

namespace {

using zvtest::TempDir;

// Polls |done| every 20 ms for up to 20 s (generous: machines under load).
bool eventually(const std::function<bool()> &done) {
    for (int i = 0; i < 1000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the final sleep, so that a condition met during that sleep still counts.
    return done();
}

// Blocks until |pid| ends; returns its raw wait status.
int wait_status(pid_t pid) {
    // The -1 stays when waitpid fails for a reason other than a signal. Its low seven bits are all
    // set, so WIFEXITED is false and the failure is not taken for a normal exit.
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Collects bytes until read returns 0 or an error. On a pipe the 0 comes only once all write ends
// are closed, so a caller that holds one must close it first or block here forever.
std::string read_all(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        out.append(buf, (size_t)n);
    return out;
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ---- Look-ups and environment -------------------------------------------

TEST(ProcessLookupTest, UsersAndGroups) {
    struct passwd pw;
    char buf[4096];
    // The errno value is the return value itself: 0 with the entry filled in, ENOENT for an
    // unknown name.
    ASSERT_EQ(0, zv_process_getpwnam("root", &pw, buf, sizeof(buf)));
    EXPECT_STREQ("root", pw.pw_name);
    EXPECT_EQ(0u, pw.pw_uid);
    EXPECT_NE(nullptr, pw.pw_dir);
    EXPECT_EQ(ENOENT, zv_process_getpwnam("no-such-user-zv", &pw, buf, sizeof(buf)));
    EXPECT_EQ(nullptr, pw.pw_name); // cleared
    // Even the name root needs five bytes with its terminator, so four must give ERANGE and not a
    // shortened entry.
    char tiny[4];
    EXPECT_EQ(ERANGE, zv_process_getpwnam("root", &pw, tiny, sizeof(tiny)));

    struct group gr;
    ASSERT_EQ(0, zv_process_getgrnam("root", &gr, buf, sizeof(buf)));
    EXPECT_EQ(0u, gr.gr_gid);
    EXPECT_EQ(ENOENT, zv_process_getgrnam("no-such-group-zv", &gr, buf, sizeof(buf)));
    EXPECT_EQ(EINVAL, zv_process_getgrnam(nullptr, &gr, buf, sizeof(buf)));

    char name[64];
    ASSERT_EQ(0, zv_platform_get_process_uname(name, sizeof(name)));
    // A uid may have no passwd entry, as in many containers; the expected name is then the decimal
    // uid.
    struct passwd *me = getpwuid(getuid());
    EXPECT_STREQ(me ? me->pw_name : std::to_string(getuid()).c_str(), name);
}

TEST(ProcessEnvTest, GetAndSet) {
    // Eight bytes hold seven characters and the terminator. The value short fits; the longer one
    // gives EBUFFER and leaves its first seven characters in the buffer.
    char buf[8];
    // Cleared first, so that a value inherited from the calling environment cannot hide the unset
    // case.
    unsetenv("ZV_TEST_VAR");
    EXPECT_EQ(EINVAL, zv_process_getenv("ZV_TEST_VAR", buf, sizeof(buf)));
    ASSERT_EQ(0, zv_process_setenv("ZV_TEST_VAR", "short"));
    ASSERT_EQ(0, zv_process_getenv("ZV_TEST_VAR", buf, sizeof(buf)));
    EXPECT_STREQ("short", buf);
    ASSERT_EQ(0, zv_process_setenv("ZV_TEST_VAR", "much too long"));
    EXPECT_EQ(EBUFFER, zv_process_getenv("ZV_TEST_VAR", buf, sizeof(buf)));
    EXPECT_STREQ("much to", buf);
    EXPECT_EQ(EINVAL, zv_process_setenv("BAD=NAME", "x"));
}

// ---- Starting commands ------------------------------------------------------

TEST(ProcessCreateTest, ExitStatusAndClosedDescriptors) {
    pid_t pid = 0;
    ASSERT_EQ(0, zv_process_create(&pid, "exit 3"));
    int status = wait_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(3, WEXITSTATUS(status));

    TempDir tmp;
    tmp.write("f", "x");
    int fd = open(tmp.join("f").c_str(), O_RDONLY); // inheritable on purpose
    ASSERT_GT(fd, 2);
    // The child looks itself up under /proc/self/fd. The negated test exits with 0 when the number
    // is not open there, so a leaked descriptor shows as exit status 1.
    std::string cmd = "test ! -e /proc/self/fd/" + std::to_string(fd);
    ASSERT_EQ(0, zv_process_create(&pid, cmd.c_str()));
    status = wait_status(pid);
    close(fd);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "descriptor " << fd << " leaked into the child";
    EXPECT_EQ(EINVAL, zv_process_create(&pid, nullptr));
}

// Keeps the child's pid and our ends of its pipes for one test. A test that starts several
// commands must call exit_code after each run, because the next run overwrites pid and the earlier
// child could no longer be reaped.
class ProcessForkTest : public ::testing::Test {
protected:
    TempDir tmp;
    pid_t pid = 0;
    // -1 marks a stream with nothing to close. A test that closes one itself must set it back to
    // -1, or TearDown would close that number a second time.
    int out = -1, err = -1, in = -1;
    void TearDown() override {
        for (int fd : {out, err, in}) {
            if (fd >= 0)
                close(fd);
        }
    }
    // Takes the parameters that tests vary most first and hands them to zv_process_fork in that
    // function's own order.
    int run(const char *cmd, int flags = 0, int *i = nullptr, int *o = nullptr, int *e = nullptr,
            const char *wd = nullptr, char *const envp[] = nullptr,
            zv_process_child_cb_t cb = nullptr, void *arg = nullptr) {
        return zv_process_fork(&pid, cmd, wd, envp, nullptr, flags, cb, arg, i, o, e);
    }
    // Waits for the child to end. -1 means it did not exit normally; a real exit status lies
    // between 0 and 255 and cannot be confused with it.
    int exit_code() {
        int status = wait_status(pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(ProcessForkTest, PipesToStandardStreams) {
    ASSERT_EQ(0, run("tr a-z A-Z; echo done >&2", 0, &in, &out, &err));
    // Without close-on-exec, programs started later would inherit this end and could keep the pipe
    // alive.
    EXPECT_EQ(FD_CLOEXEC, fcntl(out, F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(3, write(in, "abc", 3));
    // tr reads until its input ends. If this end stayed open, tr would wait for more input while
    // read_all waits for tr.
    close(in);
    in = -1;
    // Reading one stream to its end before the other works because the error text is far too short
    // to fill its pipe; a child with much more output would block.
    EXPECT_EQ("ABC", read_all(out));
    EXPECT_EQ("done\n", read_all(err));
    EXPECT_EQ(0, exit_code());
}

TEST_F(ProcessForkTest, NullFlagsDiscardOutput) {
    // Standard output goes to /dev/null; standard error still reaches us.
    // The shell's own descriptors are read: a redirection would swap them.
    ASSERT_EQ(0, run("t=$(readlink /proc/$$/fd/1); echo $t >&2; echo lost", ZV_PROCESS_STDOUT_NULL,
                     nullptr, nullptr, &err));
    EXPECT_EQ("/dev/null\n", read_all(err));
    EXPECT_EQ(0, exit_code());

    ASSERT_EQ(0,
              run("t=$(readlink /proc/$$/fd/2); echo $t", ZV_PROCESS_STDERR_NULL, nullptr, &out));
    EXPECT_EQ("/dev/null\n", read_all(out));
    EXPECT_EQ(0, exit_code());
}

// Runs the same command twice with only the flag changed. The first run shows that the descriptor
// is inheritable, so its absence in the second can be credited to the flag.
TEST_F(ProcessForkTest, CloseFlagClosesInheritedDescriptors) {
    tmp.write("f", "x");
    int fd = open(tmp.join("f").c_str(), O_RDONLY);
    ASSERT_GT(fd, 2);
    std::string cmd = "test -e /proc/self/fd/" + std::to_string(fd);
    ASSERT_EQ(0, run(cmd.c_str(), 0));
    EXPECT_EQ(0, exit_code()); // inherited without the flag
    ASSERT_EQ(0, run(cmd.c_str(), ZV_PROCESS_CLOSE_FDS));
    EXPECT_EQ(1, exit_code());
    close(fd);
}

int child_cb(pid_t *p, void *arg) {
    return p && arg == reinterpret_cast<void *>(0x5) ? 7 : 1;
}

TEST_F(ProcessForkTest, WorkdirEnvironmentAndCallback) {
    // The path is resolved first because pwd may report the folder with symbolic links followed,
    // and the two strings must match exactly.
    char real[PATH_MAX];
    ASSERT_NE(nullptr, realpath(tmp.path().c_str(), real));
    char var[] = "ZVX=from-env";
    char *envp[] = {var, nullptr};
    ASSERT_EQ(0, run("pwd; echo $ZVX", 0, nullptr, &out, nullptr, real, envp));
    EXPECT_EQ(std::string(real) + "\nfrom-env\n", read_all(out));
    EXPECT_EQ(0, exit_code());

    // The command would exit with 0, so a status of 7 shows that the callback's return value ended
    // the child instead.
    ASSERT_EQ(0, run("exit 0", 0, nullptr, nullptr, nullptr, nullptr, nullptr, child_cb,
                     reinterpret_cast<void *>(0x5)));
    EXPECT_EQ(7, exit_code());

    // The missing folder is noticed only in the child, after the fork. The call therefore returns
    // 0 and the errno value arrives as the exit status.
    ASSERT_EQ(0, run("exit 0", 0, nullptr, nullptr, nullptr, tmp.join("missing").c_str()));
    EXPECT_EQ(ENOENT, exit_code());
}

// ---- Children ---------------------------------------------------------------

TEST(ProcessChildTest, ExistsWaitAndKill) {
    // For the system call kill, 0 means the caller's own process group and -1 every process it may
    // signal. Passing either on would hit the test run itself, so both must be accepted without
    // sending anything.
    pid_t zero = 0, neg = -1;
    EXPECT_EQ(0, zv_process_kill(&zero));
    EXPECT_EQ(0, zv_process_kill(&neg));
    int out = 42;
    EXPECT_EQ(EINVAL, zv_process_exists(&zero, &out));
    EXPECT_EQ(42, out);

    pid_t pid = 0;
    // exec replaces the shell, so pid is the sleeping process itself and killing it leaves no
    // orphan behind.
    ASSERT_EQ(0, zv_process_create(&pid, "exec sleep 60"));
    ASSERT_EQ(0, zv_process_exists(&pid, &out));
    // The result reads like a status code: 0 for a process that exists, 1 for one that is gone.
    EXPECT_EQ(0, out);
    int state = -1, code = 0;
    ASSERT_EQ(0, zv_process_wait(&pid, nullptr, &state));
    EXPECT_EQ(ZV_PROCESS_RUNNING, state);
    ASSERT_EQ(0, zv_process_exited(&pid, &state, &code));
    EXPECT_EQ(ZV_PROCESS_NOT_ENDED, state);
    // EAGAIN means that there are children but none has ended; ECHILD, further down, means that
    // there are none left.
    EXPECT_EQ(EAGAIN, zv_process_waitany());

    ASSERT_EQ(0, zv_process_kill(&pid));
    // Death by signal takes a moment, hence the polling. The poll that sees the end also reaps the
    // child, which is why the later calls find no process and report ECHILD.
    ASSERT_TRUE(eventually([&] {
        return zv_process_exited(&pid, &state, &code) == 0 && state != ZV_PROCESS_NOT_ENDED;
    }));
    EXPECT_EQ(ZV_PROCESS_SIGNALLED, state);
    EXPECT_EQ(-1, code);
    ASSERT_EQ(0, zv_process_exists(&pid, &out));
    EXPECT_EQ(1, out);
    EXPECT_EQ(ECHILD, zv_process_wait(&pid, nullptr, &state));
    EXPECT_EQ(ZV_PROCESS_FAILED, state);
    EXPECT_EQ(ECHILD, zv_process_waitany());
}

TEST(ProcessChildTest, ExitCodesAndReaping) {
    // Three ways to collect a child that ends by itself. Each must have reaped its child before
    // the next one starts, or the final zv_process_waitany could be satisfied by a leftover.
    pid_t pid = 0;
    ASSERT_EQ(0, zv_process_create(&pid, "exit 3"));
    int state = 0, code = 0;
    ASSERT_TRUE(eventually([&] {
        return zv_process_exited(&pid, &state, &code) == 0 && state != ZV_PROCESS_NOT_ENDED;
    }));
    EXPECT_EQ(ZV_PROCESS_EXITED, state);
    EXPECT_EQ(3, code);

    ASSERT_EQ(0, zv_process_create(&pid, "exit 0"));
    ASSERT_TRUE(eventually(
        [&] { return zv_process_wait(&pid, nullptr, &state) == 0 && state == ZV_PROCESS_REAPED; }));

    ASSERT_EQ(0, zv_process_create(&pid, "exit 0"));
    ASSERT_TRUE(eventually([] { return zv_process_waitany() == 0; }));
}

TEST(ProcessSpawnTest, DetachedCommandIsNoChildOfOurs) {
    TempDir tmp;
    std::string done = tmp.join("done");
    // A detached command cannot be waited for, so a file signals its end. Writing to a side name
    // and renaming makes the file appear complete, never half written.
    std::string cmd = "echo ran > " + done + ".tmp && mv " + done + ".tmp " + done;
    ASSERT_EQ(0, zv_process_spawn(cmd.c_str(), nullptr));
    // The intermediate child is reaped and the command is not our child.
    EXPECT_EQ(ECHILD, zv_process_waitany());
    ASSERT_TRUE(eventually([&] { return access(done.c_str(), F_OK) == 0; }));
    EXPECT_EQ("ran\n", slurp(done));
    EXPECT_EQ(EINVAL, zv_process_spawn(nullptr, nullptr));
}

TEST(ProcessSpawnTest, FailedUserSwitchKeepsTheCommandFromRunning) {
    TempDir tmp;
    std::string marker = tmp.join("ran");
    std::string cmd = "touch " + marker;
    // A return of 0 does not say that the command ran: the unknown user still gives 0, and only
    // the absent marker shows that nothing was executed.
    ASSERT_EQ(0, zv_process_spawnas(cmd.c_str(), nullptr, nullptr, "no-such-user-zv"));
    // Give a wrongly started command ample time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_NE(0, access(marker.c_str(), F_OK));
    // A name too long to keep is refused, not cut to somebody else's.
    EXPECT_EQ(EINVAL,
              zv_process_spawnas(cmd.c_str(), nullptr, nullptr, std::string(600, 'u').c_str()));
}

// The command runs as the user, and with a file-creation mask that does not
// hand out write access to everyone, whatever the caller's mask is.
TEST(ProcessSpawnTest, RunsAsAnotherUserWithASafeMask) {
    if (geteuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    TempDir tmp;
    // The command writes here as another user, so the folder must be open to everyone.
    ASSERT_EQ(0, chmod(tmp.path().c_str(), 0777));
    std::string out = tmp.join("out");
    std::string cmd =
        "(id -u; umask; echo $USER; pwd) > " + out + ".tmp && mv " + out + ".tmp " + out;
    // With the caller's mask at 0, the 0022 read below can only have been set for the command. The
    // old mask is put back before an assertion can leave the test.
    mode_t old = umask(0);
    int rc = zv_process_spawnas(cmd.c_str(), nullptr, nullptr, "nobody");
    umask(old);
    ASSERT_EQ(0, rc);
    ASSERT_TRUE(eventually([&] { return access(out.c_str(), F_OK) == 0; }));
    EXPECT_EQ("65534\n0022\nnobody\n/\n", slurp(out));
}

// ---- User switch ------------------------------------------------------------

TEST(ProcessRunasTest, UnknownUserIsLoggedAndRefused) {
    zvtest::LogCapture logs(false);
    ASSERT_EQ(0, logs.init_rc());
    const char *user = "no-such-user-zv";
    EXPECT_EQ(ENOENT, zv_process_runas(nullptr, &user));
    // Copied before the calls below, so the count of one covers the unknown user alone.
    const std::vector<std::string> lines = logs.lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos,
              lines[0].find("FAILED err 2 to get user entry for no-such-user-zv"));
    // An empty name is a bad argument and not an unknown user, hence EINVAL in place of ENOENT.
    const char *empty = "";
    EXPECT_EQ(EINVAL, zv_process_runas(nullptr, &empty));
    EXPECT_EQ(EINVAL, zv_process_runas(nullptr, nullptr));
}

// A home of the form /jail/./home/bob puts the user in the jail. The jail
// must be entered before the user id is dropped: an unprivileged process
// may not change its root. The user is made up for the test in a private
// mount namespace, with /etc/passwd and /etc/group replaced there only.
TEST(ProcessRunasTest, EntersTheJailBeforeDroppingPrivileges) {
    if (geteuid() != 0)
        GTEST_SKIP() << "switching users needs root";
    TempDir tmp;
    std::string jail = tmp.join("jail");
    tmp.write("jail/marker", "inside");
    ASSERT_EQ(0, mkdir(tmp.join("jail/home").c_str(), 0755));
    ASSERT_EQ(0, mkdir(tmp.join("jail/home/bob").c_str(), 0755));
    ASSERT_EQ(0, chmod(jail.c_str(), 0755));
    // The id 4243 recurs in the passwd and group lines and in the expected report; all of them
    // must change together.
    ASSERT_EQ(0, chown(tmp.join("jail/home/bob").c_str(), 4243, 4243));
    // The real entries are kept so that other names still resolve. In the new one, the text before
    // /./ becomes the root and /home/bob is the folder inside it.
    tmp.write("passwd",
              slurp("/etc/passwd") + "zvjail:x:4243:4243::" + jail + "/./home/bob:/bin/sh\n");
    tmp.write("group", slurp("/etc/group") + "zvjail:x:4243:\n");

    // The report travels over a pipe opened before the fork, since a process inside the jail can
    // no longer reach files by their outside paths.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        // The mounts are made private before anything is bound, or shared propagation could carry
        // the replaced files into the real /etc. Exit status 77 is kept for systems that refuse
        // one of these steps and becomes a skip.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(tmp.join("passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
            mount(tmp.join("group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
            _exit(77);
        // Starts from an open mask, so the 22 in the report must come from zv_process_runas.
        umask(0);
        const char *user = "zvjail";
        int rc = zv_process_runas(nullptr, &user);
        char cwd[256] = "";
        if (!getcwd(cwd, sizeof(cwd)))
            strcpy(cwd, "?");
        // umask returns the previous mask, so setting a new one is how the old one is read.
        mode_t mask = umask(0);
        std::ostringstream os;
        // The file /marker can be read only if the root is now the jail. The mask comes last
        // because std::oct would also turn later numbers octal.
        os << rc << "|" << getuid() << "|" << geteuid() << "|" << getgid() << "|" << cwd << "|"
           << (getenv("HOME") ? getenv("HOME") : "") << "|"
           << (getenv("USER") ? getenv("USER") : "") << "|" << slurp("/marker") << "|" << std::oct
           << mask;
        std::string s = os.str();
        if (write(fds[1], s.data(), s.size()) < 0)
            _exit(1);
        _exit(0);
    }
    close(fds[1]);
    std::string report = read_all(fds[0]);
    close(fds[0]);
    int status = wait_status(child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(0, WEXITSTATUS(status));
    // The fields are result, real and effective uid, gid, working folder, HOME, USER, marker and
    // mask. HOME is counted from the jail, not from the outer root.
    EXPECT_EQ("0|4243|4243|4243|/home/bob|/home/bob|zvjail|inside|22", report);
}

// ---- Daemon -----------------------------------------------------------------

int daemon_body(void *arg1, void *) {
    const char *path = static_cast<const char *>(arg1);
    char cwd[64] = "";
    if (!getcwd(cwd, sizeof(cwd)))
        strcpy(cwd, "?");
    char in[64] = "";
    // readlink adds no terminator, so one byte is held back for it; a failure gives an empty
    // string.
    ssize_t n = readlink("/proc/self/fd/0", in, sizeof(in) - 1);
    in[n > 0 ? n : 0] = '\0';
    mode_t mask = umask(0);
    // A daemon must not be detached twice. This runs after the other facts are gathered, so it
    // cannot disturb them.
    int again = zv_process_daemonize(daemon_body, arg1, nullptr);
    std::ostringstream os;
    os << (getsid(0) == getpid()) << "|" << cwd << "|" << in << "|" << std::oct << mask << "|"
       << std::dec << again;
    std::string tmp = std::string(path) + ".tmp";
    {
        std::ofstream f(tmp);
        f << os.str();
    }
    // The inner block has closed and flushed the side file, so the waiting test finds a whole
    // report under the final name.
    rename(tmp.c_str(), path);
    return 5;
}

TEST(ProcessDaemonTest, BecomesASessionLeaderWithSafeMask) {
    TempDir tmp;
    std::string path = tmp.join("report");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        umask(0);
        // Adding 100 makes every return show up as a failure, even a return of 0.
        int rc = zv_process_daemonize(daemon_body, const_cast<char *>(path.c_str()), nullptr);
        _exit(100 + rc); // reached only on failure
    }
    int status = wait_status(child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    ASSERT_TRUE(eventually([&] { return access(path.c_str(), F_OK) == 0; }));
    // The two 22s differ in kind: the first is the mask 022 printed in octal, the second is EINVAL
    // in decimal from the repeated call.
    EXPECT_EQ("1|/|/dev/null|22|22", slurp(path));
    EXPECT_EQ(EINVAL, zv_process_daemonize(nullptr, nullptr, nullptr));
}

// ---- Pid files --------------------------------------------------------------

TEST(ProcessPidfileTest, CreateAndDestroy) {
    TempDir tmp;
    ASSERT_EQ(0, mkdir(tmp.join("var").c_str(), 0755));
    ASSERT_EQ(0, mkdir(tmp.join("var/run").c_str(), 0755));
    ASSERT_EQ(0, mkdir(tmp.join("var/run/zevora").c_str(), 0755));
    // The old text is longer than a pid, so leftover bytes would show if the file were overwritten
    // without being truncated.
    tmp.write("var/run/zevora/node.pid", "a much longer stale text than a pid\n");
    char *path = nullptr;
    ASSERT_EQ(0, zv_process_create_pidfile(tmp.path().c_str(), "node", &path));
    ASSERT_NE(nullptr, path);
    EXPECT_EQ(tmp.join("var/run/zevora/node.pid"), path);
    EXPECT_EQ(std::to_string(getpid()) + "\n", tmp.read("var/run/zevora/node.pid"));

    ASSERT_EQ(0, zv_process_destroy_pidfile(&path));
    // The caller's pointer is cleared, so a repeated call meets null and gets EINVAL.
    EXPECT_EQ(nullptr, path);
    EXPECT_NE(0, access(tmp.join("var/run/zevora/node.pid").c_str(), F_OK));
    EXPECT_EQ(EINVAL, zv_process_destroy_pidfile(&path));
    EXPECT_EQ(EINVAL, zv_process_destroy_pidfile(nullptr));
}

TEST(ProcessPidfileTest, MissingFolderIsLoggedAndGivesNoPath) {
    zvtest::LogCapture logs(false);
    ASSERT_EQ(0, logs.init_rc());
    TempDir tmp;
    // A junk value shows that a failure stores null, and does not merely leave the variable alone.
    char *path = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(ENOENT, zv_process_create_pidfile(tmp.path().c_str(), "node", &path));
    EXPECT_EQ(nullptr, path);
    const std::vector<std::string> lines = logs.lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("Unable to open pid file '" + tmp.path() +
                                               "/var/run/zevora/node.pid', errno:2, err desc:"));

    std::string long_root(3000, 'r');
    EXPECT_EQ(EPATHMAX, zv_process_create_pidfile(long_root.c_str(), "node", &path));
    EXPECT_EQ(nullptr, path);
}

TEST(ProcessPidfileTest, FailedDeleteIsLogged) {
    zvtest::LogCapture logs(false);
    ASSERT_EQ(0, logs.init_rc());
    // The pointer is cleared even when the delete fails, so the test keeps no way to free this
    // heap copy itself.
    char *path = strdup("/nonexistent-zv/var/run/zevora/x.pid");
    EXPECT_EQ(ENOENT, zv_process_destroy_pidfile(&path));
    EXPECT_EQ(nullptr, path);
    const std::vector<std::string> lines = logs.lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("Failure deleting pid file '/nonexistent-zv"));
}

} // namespace
