/*
 * zv_process.cpp - user and group look-ups, environment, commands through the
 * shell, children, daemon and pid files.
 *
 * Code that runs in a forked child only reports through its exit status: it
 * must not log, since another thread of the parent may have held the log
 * lock at the moment of the fork.
 */
#include "zv_process.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "zv_log.h"
#include "zv_platform.h"
#include "zv_str.h"

extern char **environ;

namespace {

// Scratch size of the user record in zv_process_runas.
constexpr size_t kUserScratch = 4096;
// Group list size tried first; a user in more groups gets a larger list.
constexpr int kGroupsFirst = 16;
// Longest user name kept by zv_process_spawnas.
constexpr size_t kUserNameMax = 512;
// Size of a pid file's path buffer.
constexpr size_t kPidPathSize = 2048;

// Set once the process has become a daemon.
std::atomic<bool> g_daemon{false};

// Closes every descriptor from |first| up.
void close_from(int first) {
    if (close_range((unsigned int)first, ~0U, 0) == 0)
        return;
    // Older kernels lack close_range: walk up to the descriptor limit.
    struct rlimit rl;
    int limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        rl.rlim_cur <= (rlim_t)INT_MAX)
        limit = (int)rl.rlim_cur;
    for (int fd = first; fd < limit; ++fd)
        (void)close(fd);
}

// Replaces the process with "/bin/sh -c |command|"; returns only on failure.
int exec_shell(const char *command, char *const envp[]) {
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                          const_cast<char *>(command), nullptr};
    execve("/bin/sh", argv, envp ? envp : environ);
    return errno;
}

// Exit status for an errno value: never 0, so a failure cannot read as success.
int exit_code(int err) {
    return err > 0 && err < 256 ? err : 255;
}

// waitpid that goes on after an interruption.
pid_t wait_pid(pid_t pid, int *status, int options) {
    pid_t r;
    do {
        r = waitpid(pid, status, options);
    } while (r < 0 && errno == EINTR);
    return r;
}

#define RUNAS_ERR(...)                                                                             \
    do {                                                                                           \
        if (verbose)                                                                               \
            zv_err(__VA_ARGS__);                                                                   \
    } while (0)

// The user switch; |verbose| is false in forked children (see the top),
// where nothing may be logged, so running out of memory is answered here
// and not by the logging C boundary.
int runas(const char *name, bool verbose) try {
    struct passwd pw;
    std::vector<char> scratch(kUserScratch);
    int rc = zv_process_getpwnam(name, &pw, scratch.data(), scratch.size());
    if (rc != 0) {
        RUNAS_ERR("FAILED err %d to get user entry for %s", rc, name);
        return rc;
    }

    // The command must not create files that anyone may write.
    umask(ZV_PROCESS_UMASK);

    std::vector<gid_t> groups(kGroupsFirst);
    int ngroups = kGroupsFirst;
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &ngroups) < 0) {
        // Too small: ngroups now holds the real count.
        if (ngroups <= kGroupsFirst || ngroups > NGROUPS_MAX) {
            RUNAS_ERR("FAILED err %d to GET grouplist for user %s", EINVAL, pw.pw_name);
            return EINVAL;
        }
        groups.resize((size_t)ngroups);
        if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &ngroups) < 0) {
            RUNAS_ERR("FAILED err %d to GET grouplist for user %s", EINVAL, pw.pw_name);
            return EINVAL;
        }
    }
    if (setgroups((size_t)ngroups, groups.data()) != 0) {
        rc = errno;
        RUNAS_ERR("FAILED err %d to SET grouplist for user %s", rc, pw.pw_name);
        return rc;
    }
    if (getgid() != pw.pw_gid || getegid() != pw.pw_gid) {
        if (setgid(pw.pw_gid) != 0) {
            rc = errno;
            RUNAS_ERR("FAILED err %d to setGID to %d", rc, (int)pw.pw_gid);
            return rc;
        }
    }

    // "/jail/./home" names the root "/jail" and the home "/home" inside it.
    std::string home = pw.pw_dir;
    std::string root;
    size_t mark = home.find("/./");
    if (mark != std::string::npos) {
        root = home.substr(0, mark);
        home = home.substr(mark + 2);
    }
    // The new root is entered while the process still has the right to
    // change it; the user id is dropped only afterwards.
    if (!root.empty()) {
        if (chroot(root.c_str()) != 0 || chdir("/") != 0) {
            rc = errno;
            RUNAS_ERR("FAILED err %d to setenv or chroot to %s", rc, root.c_str());
            return rc;
        }
    }
    // An effective id left over from a set-id program must go as well.
    if (getuid() != pw.pw_uid || geteuid() != pw.pw_uid) {
        if (setuid(pw.pw_uid) != 0) {
            rc = errno;
            RUNAS_ERR("FAILED err %d to setUID to %d", rc, (int)pw.pw_uid);
            return rc;
        }
    }
    if (setenv("USER", pw.pw_name, 1) != 0 || setenv("LOGNAME", pw.pw_name, 1) != 0 ||
        setenv("HOME", home.c_str(), 1) != 0) {
        rc = errno;
        RUNAS_ERR("FAILED err %d to setenv or chroot to %s", rc, home.c_str());
        return rc;
    }
    if (chdir(home.c_str()) != 0)
        (void)chdir("/");
    return 0;
} catch (const std::bad_alloc &) {
    return ENOMEM;
}

#undef RUNAS_ERR

void close_if_open(int *fd) {
    if (*fd >= 0) {
        (void)close(*fd);
        *fd = -1;
    }
}

} // namespace

/* ---- Lookups and environment ----------------------------------------- */

int zv_process_getpwnam(const char *name, struct passwd *pw, char *buf, size_t size) {
    if (!name || !pw || !buf)
        return EINVAL;
    memset(pw, 0, sizeof(*pw));
    struct passwd *found = nullptr;
    int rc = getpwnam_r(name, pw, buf, size, &found);
    if (rc == 0 && (!found || !found->pw_name || !found->pw_dir))
        rc = ENOENT;
    // The system may leave a half-filled record of another entry behind.
    if (rc != 0)
        memset(pw, 0, sizeof(*pw));
    return rc;
}

int zv_process_getgrnam(const char *name, struct group *gr, char *buf, size_t size) {
    if (!name || !gr || !buf)
        return EINVAL;
    memset(gr, 0, sizeof(*gr));
    struct group *found = nullptr;
    int rc = getgrnam_r(name, gr, buf, size, &found);
    if (rc == 0 && (!found || !found->gr_name))
        rc = ENOENT;
    if (rc != 0)
        memset(gr, 0, sizeof(*gr));
    return rc;
}

int zv_platform_get_process_uname(char *buf, size_t size) {
    return zv_platform_uname(getuid(), buf, size);
}

int zv_process_getenv(const char *name, char *buf, size_t size) {
    if (!name || !buf)
        return EINVAL;
    const char *value = getenv(name);
    if (!value)
        return EINVAL;
    return zv_str_ncpy(buf, value, size);
}

int zv_process_setenv(const char *name, const char *value) {
    if (!name || !value)
        return EINVAL;
    return setenv(name, value, 1) == 0 ? 0 : errno;
}

/* ---- Starting commands ------------------------------------------------ */

int zv_process_create(pid_t *pid, const char *command) {
    if (!pid || !command)
        return EINVAL;
    pid_t child = fork();
    if (child < 0)
        return errno;
    if (child == 0) {
        close_from(3);
        _exit(exit_code(exec_shell(command, nullptr)));
    }
    *pid = child;
    return 0;
}

int zv_process_spawn(const char *command, char *const envp[]) {
    return zv_process_spawnas(command, envp, nullptr, nullptr);
}

int zv_process_spawnas(const char *command, char *const envp[], void * /*unused*/,
                       const char *user) {
    if (!command)
        return EINVAL;
    char name[kUserNameMax] = "";
    bool as_user = user && *user;
    // A cut name could name somebody else: refuse it instead.
    if (as_user && zv_str_ncpy(name, user, sizeof(name)) != 0)
        return EINVAL;

    pid_t child = fork();
    if (child < 0)
        return errno;
    if (child == 0) {
        close_from(3);
        pid_t grandchild = fork();
        if (grandchild < 0)
            _exit(exit_code(errno));
        if (grandchild > 0)
            _exit(0);
        if (as_user) {
            int rc = runas(name, false);
            if (rc != 0)
                _exit(exit_code(rc));
        }
        _exit(exit_code(exec_shell(command, envp)));
    }

    int status = 0;
    if (wait_pid(child, &status, 0) < 0)
        return errno;
    int low = status & 0x7f;
    if (low == 0 || low == 5)
        return (status >> 8) & 0xff;
    return EINTR;
}

int zv_process_runas(void * /*unused*/, const char *const *user) {
    if (!user || !*user || !**user)
        return EINVAL;
    return runas(*user, true);
}

int zv_process_fork(pid_t *pid, const char *command, const char *workdir, char *const envp[],
                    void * /*unused*/, int flags, zv_process_child_cb_t child_cb, void *cb_arg,
                    int *fd_stdin, int *fd_stdout, int *fd_stderr) {
    if (!command)
        return EINVAL;
    // [stream][0 read end, 1 write end]; the parent's ends are close-on-exec
    // so that they never leak into other commands started meanwhile.
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    int *outs[3] = {fd_stdin, fd_stdout, fd_stderr};
    auto close_all = [&pipes]() {
        for (auto &p : pipes) {
            close_if_open(&p[0]);
            close_if_open(&p[1]);
        }
    };
    for (int i = 0; i < 3; ++i) {
        if (outs[i] && pipe2(pipes[i], O_CLOEXEC) != 0) {
            int rc = errno;
            close_all();
            return rc;
        }
    }

    pid_t child = fork();
    if (child < 0) {
        int rc = errno;
        close_all();
        return rc;
    }
    if (child == 0) {
        // A pipe end that landed on 0..2 (the caller had closed a standard
        // stream) would be overwritten by the dup2 calls below: move it up.
        for (auto &p : pipes) {
            for (int e = 0; e < 2; ++e) {
                if (p[e] < 0 || p[e] > 2)
                    continue;
                int moved = fcntl(p[e], F_DUPFD_CLOEXEC, 3);
                if (moved < 0)
                    _exit(exit_code(errno));
                (void)close(p[e]);
                p[e] = moved;
            }
        }
        // The child's end: read end for stdin, write end for stdout/stderr.
        for (int i = 0; i < 3; ++i) {
            if (!outs[i])
                continue;
            int end = pipes[i][i == 0 ? 0 : 1];
            if (dup2(end, i) < 0)
                _exit(exit_code(errno));
        }
        for (auto &p : pipes) {
            for (int e = 0; e < 2; ++e) {
                if (p[e] > 2)
                    (void)close(p[e]);
            }
        }
        if (flags & ZV_PROCESS_CLOSE_FDS)
            close_from(3);
        for (int target = 1; target <= 2; ++target) {
            int bit = target == 1 ? ZV_PROCESS_STDOUT_NULL : ZV_PROCESS_STDERR_NULL;
            if (!(flags & bit))
                continue;
            int fd = open("/dev/null", O_WRONLY);
            if (fd < 0)
                _exit(exit_code(errno));
            if (fd != target) {
                if (dup2(fd, target) < 0)
                    _exit(exit_code(errno));
                (void)close(fd);
            }
        }
        if (child_cb) {
            pid_t self = getpid();
            int rc = child_cb(pid ? pid : &self, cb_arg);
            if (rc != 0)
                _exit(exit_code(rc));
        }
        if (workdir && chdir(workdir) != 0)
            _exit(exit_code(errno));
        _exit(exit_code(exec_shell(command, envp)));
    }

    for (int i = 0; i < 3; ++i) {
        if (!outs[i])
            continue;
        int keep = i == 0 ? 1 : 0;
        close_if_open(&pipes[i][1 - keep]);
        *outs[i] = pipes[i][keep];
    }
    if (pid)
        *pid = child;
    return 0;
}

/* ---- Children --------------------------------------------------------- */

int zv_process_kill(const pid_t *pid) {
    if (!pid || *pid <= 0)
        return 0;
    return kill(*pid, SIGTERM) == 0 ? 0 : errno;
}

int zv_process_wait(const pid_t *pid, void * /*unused*/, int *state) {
    if (!pid || *pid <= 0) {
        if (state)
            *state = ZV_PROCESS_FAILED;
        return EINVAL;
    }
    if (!state)
        return EINVAL;
    int status = 0;
    pid_t r = wait_pid(*pid, &status, WNOHANG);
    if (r < 0) {
        *state = ZV_PROCESS_FAILED;
        return errno;
    }
    *state = r == 0 ? ZV_PROCESS_RUNNING : ZV_PROCESS_REAPED;
    return 0;
}

int zv_process_exited(const pid_t *pid, int *state, int *code) {
    if (!pid || *pid <= 0 || !state || !code)
        return EINVAL;
    int status = 0;
    pid_t r = wait_pid(*pid, &status, WNOHANG);
    if (r < 0)
        return errno;
    if (r > 0 && WIFEXITED(status)) {
        *state = ZV_PROCESS_EXITED;
        *code = WEXITSTATUS(status);
    } else if (r > 0 && WIFSIGNALED(status)) {
        *state = ZV_PROCESS_SIGNALLED;
        *code = -1;
    } else {
        *state = ZV_PROCESS_NOT_ENDED;
    }
    return 0;
}

int zv_process_waitany(void) {
    int status = 0;
    pid_t r = wait_pid(-1, &status, WNOHANG);
    if (r < 0)
        return errno;
    return r > 0 ? 0 : EAGAIN;
}

int zv_process_exists(const pid_t *pid, int *out) {
    if (!pid || *pid <= 0 || !out)
        return EINVAL;
    if (kill(*pid, 0) == 0) {
        *out = 0;
        return 0;
    }
    if (errno == ESRCH) {
        *out = 1;
        return 0;
    }
    return errno;
}

/* ---- Daemon and pid files --------------------------------------------- */

int zv_process_daemonize(zv_process_daemon_fn_t fn, void *arg1, void *arg2) {
    if (!fn)
        return EINVAL;
    if (g_daemon.exchange(true)) {
        zv_dbg("zv_process_daemonize(): already running as a daemon");
        return EINVAL;
    }
    pid_t child = fork();
    if (child < 0) {
        int rc = errno;
        g_daemon = false;
        return rc;
    }
    if (child > 0)
        _exit(0); // not exit(): the daemon owns the stdio buffers now

    umask(ZV_PROCESS_UMASK);
    if (setsid() < 0)
        _exit(66);
    if (chdir("/") != 0)
        _exit(67);
    close_from(0);
    if (open("/dev/null", O_RDONLY) != 0)
        _exit(68);
    if (open("/dev/null", O_WRONLY) != 1)
        _exit(69);
    if (open("/dev/null", O_WRONLY) != 2)
        _exit(70);
    exit(fn(arg1, arg2));
}

int zv_process_create_pidfile(const char *root, const char *name, char **path) {
    if (!path)
        return EINVAL;
    *path = nullptr;
    if (!root || !name)
        return EINVAL;
    char *p = static_cast<char *>(malloc(kPidPathSize));
    if (!p)
        return ENOMEM;
    size_t pos = 0;
    int rc = zv_str_printf_to(p, kPidPathSize, &pos, "%s/var/run/zevora/%s.pid", root, name);
    if (rc != 0) {
        free(p);
        return rc == EBUFFER ? EPATHMAX : rc;
    }
    char text[32];
    size_t tpos = 0;
    (void)zv_str_printf_to(text, sizeof(text), &tpos, "%llu\n", (unsigned long long)getpid());

    char msg[256];
    int fd = open(p, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0744);
    if (fd < 0) {
        rc = errno;
        zv_err("Unable to open pid file '%s', errno:%d, err desc:%s", p, rc,
               zv_platform_errstr_inline(rc, msg, sizeof(msg)));
        free(p);
        return rc;
    }
    size_t len = strlen(text);
    ssize_t n = write(fd, text, len);
    if (n < 0 || (size_t)n != len) {
        rc = n < 0 ? errno : EIO;
        zv_err("Failure writing to pid file '%s', errno:%d, err desc:%s", p, rc,
               zv_platform_errstr_inline(rc, msg, sizeof(msg)));
    } else if (ftruncate(fd, (off_t)len) != 0) {
        rc = errno;
        zv_err("Failure writing to pid file '%s', errno:%d, err desc:%s", p, rc,
               zv_platform_errstr_inline(rc, msg, sizeof(msg)));
    }
    (void)close(fd);
    if (rc != 0) {
        if (unlink(p) != 0) {
            int drc = errno;
            zv_err("Failure deleting pid file '%s', errno:%d, err desc:%s", p, drc,
                   zv_platform_errstr_inline(drc, msg, sizeof(msg)));
        }
        free(p);
        return rc;
    }
    *path = p;
    return 0;
}

int zv_process_destroy_pidfile(char **path) {
    if (!path || !*path)
        return EINVAL;
    // The file layer sits above this module (it asks here for users and
    // groups), so the pid file is removed directly.
    int rc = unlink(*path) == 0 ? 0 : errno;
    if (rc != 0) {
        char msg[256];
        zv_err("Failure deleting pid file '%s', errno:%d, err desc:%s", *path, rc,
               zv_platform_errstr_inline(rc, msg, sizeof(msg)));
    }
    free(*path);
    *path = nullptr;
    return rc;
}

int zv_act_done = 0;

int zv_act_done_get(void) {
    return __atomic_load_n(&zv_act_done, __ATOMIC_ACQUIRE);
}

void zv_act_done_set(int value) {
    __atomic_store_n(&zv_act_done, value, __ATOMIC_RELEASE);
}
