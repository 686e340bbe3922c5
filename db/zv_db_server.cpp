/*
 * zv_db_server.cpp - the local key-value server: program, directories, pid
 * and password files, start and stop.
 */
#include "zv_db_server.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <openssl/rand.h>

#include "zv_db_internal.h"
#include "zv_dir.h"
#include "zv_encode.h"
#include "zv_log.h"
#include "zv_platform.h"
#include "zv_process.h"
#include "zv_product.h"
#include "zv_sockaddr.h"
#include "zv_str.h"
#include "zv_thread.h"

extern char **environ;

using namespace zvdb;

namespace {

constexpr size_t kSettingSize = 4096;
// Longest data directory accepted, in characters without the terminator. It is well below
// kSettingSize, so an accepted path fits the setting buffers.
constexpr size_t kDirMax = 2047;
// Bounds on the configuration text: kExtraSize for the caller's added lines, kConfigSize for those
// and the defaults together. The password line is appended after both checks.
constexpr size_t kExtraSize = 2048;
constexpr size_t kConfigSize = 4096;
constexpr const char *kWaitLabel = "DB/S";
constexpr int64_t kStartWaitMs = 60000;
constexpr int64_t kPidWaitMs = 5000;
constexpr int64_t kPollMs = 10;
constexpr int kPasswordBytes = 24;

// Process-wide settings, guarded by g_settings_lock. Lock order: a context
// lock, then this one; nothing else is locked while it is held.
pthread_mutex_t g_settings_lock = PTHREAD_MUTEX_INITIALIZER;
// An empty text means not determined yet. The root, the program path and the data directory are
// filled on first need and then kept, so a root set later does not move a program path or
// directory already worked out.
char g_zv_platf_root[kSettingSize];
char g_zv_db_program_path[kSettingSize];
char g_zv_db_dir[kSettingSize];

// Holds the settings lock for a scope. The mutex is not recursive, so code inside such a scope
// must call root_locked and not current_root, which would lock again. Copying is disabled because
// a copy would unlock twice.
class SettingsLock {
public:
    SettingsLock() { pthread_mutex_lock(&g_settings_lock); }
    ~SettingsLock() { pthread_mutex_unlock(&g_settings_lock); }
    SettingsLock(const SettingsLock &) = delete;
    SettingsLock &operator=(const SettingsLock &) = delete;
};

// Accepts any type text that begins with "redis". The lookup and start functions use this looser
// test, while the setters and create_pidfile ask for the exact word through redis_exact.
bool redis_prefix(const char *type) {
    return type && strncmp(type, "redis", 5) == 0;
}
bool redis_exact(const char *type) {
    return type && strcmp(type, "redis") == 0;
}

// Used for time limits because this clock does not jump when the wall clock is set.
int64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The root into |out|, taking the product root (and keeping it) when none
// was set. Settings lock held.
int root_locked(char *out, size_t size) {
    if (!g_zv_platf_root[0]) {
        int rc = zv_platform_root(g_zv_platf_root, sizeof(g_zv_platf_root));
        if (rc != 0) {
            // A failed lookup may have left something in the buffer; emptying it makes the next
            // call try again.
            g_zv_platf_root[0] = '\0';
            return rc;
        }
    }
    return zv_str_ncpy(out, g_zv_platf_root, size) == 0 ? 0 : ENAMETOOLONG;
}

int current_root(char *out, size_t size) {
    SettingsLock guard;
    return root_locked(out, size);
}

// Creates "<dir>/run" with missing parents.
int make_run_dir(const char *dir) {
    char path[kSettingSize];
    const size_t len = strlen(dir);
    // Avoids a doubled slash: "/data" gives "/data/run", and the default directory, which already
    // ends in a slash, gives "<root>/var/run".
    const char *sep = len > 0 && dir[len - 1] == '/' ? "" : "/";
    if (snprintf(path, sizeof(path), "%s%s%s", dir, sep, "run") >= static_cast<int>(sizeof(path)))
        return ENAMETOOLONG;
    int rc = zv_dir_create(path, 0775, 1);
    if (rc != 0)
        zv_err("could not create DB run directory '%s', errno=%d", path, rc);
    return rc;
}

int normal_port(int port) {
    return port == 0 ? ZV_DB_SERVER_DEFAULT_PORT : port;
}

// The path "<root>/var/<leaf>" into |buf|; ENOENT when the root is missing.
int root_file(char *buf, size_t size, const char *fmt, ...) ZV_PRINTF(3, 4);
int root_file(char *buf, size_t size, const char *fmt, ...) {
    char root[kSettingSize];
    int rc = current_root(root, sizeof(root));
    if (rc != 0)
        return rc;
    // The root has to exist already; only directories below it are created by this code. A path
    // that does not fit |size| is reported as EINVAL rather than cut short.
    struct stat st;
    if (stat(root, &st) != 0)
        return errno == ENOENT ? ENOENT : errno;
    char leaf[kSettingSize];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(leaf, sizeof(leaf), fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(leaf))
        return EINVAL;
    n = snprintf(buf, size, "%s/var/%s", root, leaf);
    if (n < 0 || static_cast<size_t>(n) >= size)
        return EINVAL;
    return 0;
}

// Reads a positive decimal pid from |path|: 0; ENOENT; EINTERNAL1 for an
// empty file or no number; the system's error.
int read_pid_file(const char *path, int *pid) {
    // O_NOFOLLOW refuses a pid file that is a symbolic link; open then fails and its errno is
    // returned.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno;
    char text[4096];
    ssize_t n;
    do {
        n = read(fd, text, sizeof(text) - 1);
    } while (n < 0 && errno == EINTR);
    int err = n < 0 ? errno : 0;
    close(fd);
    if (n < 0)
        return err;
    text[n] = '\0';
    if (n == 0)
        return EINTERNAL1;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    // Trailing text such as the newline is ignored, so "4711\n" gives 4711. Zero and negative
    // values are refused because kill would read them as process groups, and values above INT_MAX
    // because the result is an int.
    if (errno != 0 || end == text || v <= 0 || v > INT_MAX)
        return EINTERNAL1;
    *pid = static_cast<int>(v);
    return 0;
}

// The link-free path of the server program, for telling its processes apart.
bool program_identity(char *out, size_t size) {
    char program[kSettingSize];
    {
        // The lock covers just the copy; resolving the path touches the file system and happens
        // after it is released.
        SettingsLock guard;
        if (!g_zv_db_program_path[0])
            return false;
        zv_str_ncpy(program, g_zv_db_program_path, sizeof(program));
    }
    // A path is resolved by realpath, so links such as a versioned program name end at the real
    // file. A bare name has no directory to resolve and is looked up as an executable instead.
    if (strchr(program, '/')) {
        char resolved[PATH_MAX];
        if (!realpath(program, resolved) || zv_str_ncpy(out, resolved, size) != 0)
            return false;
        return true;
    }
    return zv_path_executable_path_from_arg(program, out, size) > 0;
}

// True when the process |pid| runs the server program: only then may it be
// taken for the server or signalled.
bool runs_server_program(int pid) {
    if (pid <= 0)
        return false;
    char program[PATH_MAX];
    if (!program_identity(program, sizeof(program)))
        return false;
    char link[64], exe[PATH_MAX];
    // The kernel keeps this link pointing at the file the process executes, already free of
    // symbolic links, which is why program_identity resolves its side too. Any failure, such as an
    // ended process or a link that may not be read, counts as not the server.
    snprintf(link, sizeof(link), "/proc/%d/exe", pid);
    ssize_t n = readlink(link, exe, sizeof(exe) - 1);
    if (n <= 0)
        return false;
    // readlink writes no terminator; one byte was held back for it above.
    exe[n] = '\0';
    return strcmp(exe, program) == 0;
}

// A pid file whose process is not the server (left by a crash, or naming a
// reused pid) must never be taken for the new server's.
void remove_stale_pid_file(const char *path) {
    int pid = 0;
    int rc = read_pid_file(path, &pid);
    if (rc == ENOENT)
        return;
    // The file stays only when it names a live server process. An empty or unreadable file is
    // removed like one with a dead pid, so that wait_for_daemon_pid later sees what the new daemon
    // wrote.
    if (rc == 0 && runs_server_program(pid))
        return;
    if (unlink(path) == 0)
        zv_log("removed stale DB pid file '%s'", path);
}

// Appends |value| in double quotes, escaping what the server's parser would
// read as quoting; EINVAL for a line break.
int quoted(std::string &out, const char *value) {
    // A directory /a"b comes out as "/a\"b" with the outer quotes included. On EINVAL |out|
    // already holds part of the value, so the caller has to drop it.
    out += '"';
    for (const char *p = value; *p; ++p) {
        if (*p == '\n' || *p == '\r')
            return EINVAL;
        if (*p == '"' || *p == '\\')
            out += '\\';
        out += *p;
    }
    out += '"';
    return 0;
}

bool has_line_break(const char *text) {
    return strpbrk(text, "\r\n") != nullptr;
}

// Sends all of |text| to |fd| without raising SIGPIPE.
int send_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        // send may take fewer bytes than asked, so the loop moves on by what was accepted. Without
        // MSG_NOSIGNAL a child that exits early would end this process by SIGPIPE; with it the
        // call returns EPIPE.
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Starts |program| with "-" as its argument, |config| on its standard input,
// in a session of its own. The pid goes to |*pid|.
int spawn_server(const char *program, const std::string &config, pid_t *pid) {
    int sv[2];
    // A socket pair instead of a pipe, because send with MSG_NOSIGNAL works on sockets only.
    // Passing the configuration this way keeps the password off the command line and out of a
    // file.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return errno;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The duplicate on standard input loses the close-on-exec flag and so survives into the
    // program, while both original ends are closed.
    posix_spawn_file_actions_adddup2(&actions, sv[1], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // A daemon outlives its starter, so it must not keep the caller's other files and sockets
    // open.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t mask, defaults;
    sigemptyset(&mask);
    sigemptyset(&defaults);
    // Ignored signals and the signal mask are inherited across exec. Resetting both lets the
    // server react to signals such as SIGTERM even when the caller ignores or blocks them.
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char dash[] = "-";
    char *argv[] = {const_cast<char *>(program), dash, nullptr};
    // A name with a slash is run as given; a bare name, the fallback when no root is known, is
    // searched for in PATH.
    int rc = strchr(program, '/') ? posix_spawn(pid, program, &actions, &attr, argv, environ)
                                  : posix_spawnp(pid, program, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent's copy of the child's end must go before sending: while it is open, a dead child
    // would not be noticed and a full buffer could block the send forever.
    close(sv[1]);
    if (rc != 0) {
        close(sv[0]);
        zv_err("could not start DB server program '%s', errno=%d", program, rc);
        return rc;
    }
    rc = send_all(sv[0], config);
    // Closing is the end-of-file that tells the server its configuration is complete, so it must
    // happen before anyone waits for the process. A failed send returns an error although |*pid|
    // names a running child, which the caller still has to wait for.
    close(sv[0]);
    if (rc != 0)
        zv_err("could not hand the configuration to the DB server, errno=%d", rc);
    return rc;
}

// Waits for the started process to end (it ends once the daemon has
// detached), logging as it goes. Returns the wait state: 0 ended, 1 time-out
// or still running, 3 the wait failed; |*exited_ok| tells a clean exit.
int wait_for_start(pid_t pid, bool *exited_ok) {
    const int64_t start_ms = monotonic_ms();
    const unsigned long long start = static_cast<unsigned long long>(time(nullptr));
    // |state| starts at 1, so leaving the loop through the time limit needs no assignment of its
    // own.
    int status = 0, state = 1, err = 0;
    pid_t wr = 0;
    *exited_ok = false;
    for (;;) {
        // WNOHANG returns 0 while the child runs, which falls through to the log line, the limit
        // test and a 10 ms sleep. With the limit of 60000 ms that is at most about 6000 rounds.
        wr = waitpid(pid, &status, WNOHANG);
        if (wr == pid) {
            state = 0;
            *exited_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            break;
        }
        if (wr < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            state = 3;
            break;
        }
        zv_log("%s: wait started=%llu, now=%llu", kWaitLabel, start,
               static_cast<unsigned long long>(time(nullptr)));
        if (monotonic_ms() - start_ms > kStartWaitMs) {
            zv_log("%s: wait timed out!", kWaitLabel);
            err = ETIMEDOUT;
            break;
        }
        zv_thread_sleep(kPollMs);
    }
    zv_log("%s: waitpid[%d]", kWaitLabel, static_cast<int>(wr));
    zv_log("%s: wait[%d] state[%d]", kWaitLabel, err, state);
    return state;
}

// The daemon's pid from its pid file, once that names a process running
// the server program; 0 when none does within the bound.
int wait_for_daemon_pid(const char *pid_path) {
    const int64_t start = monotonic_ms();
    // The file is tried at least once. It may be missing or still empty just after the daemon
    // detaches, so a failed read is simply repeated until 5000 ms have passed.
    do {
        int pid = 0;
        if (read_pid_file(pid_path, &pid) == 0 && runs_server_program(pid))
            return pid;
        zv_thread_sleep(kPollMs);
    } while (monotonic_ms() - start < kPidWaitMs);
    if (zv_dbg_level() > 0)
        zv_dbg("DB server pid not known from '%s'", pid_path);
    return 0;
}

// Reads the password file; EPERM for a file others could read or another
// owner's; EINVAL for no usable password.
int read_password(const char *path, char *buf, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno;
    struct stat st;
    // Owner and mode are taken from the open descriptor, so they belong to the very file that is
    // read below, even if the path is changed meanwhile.
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        return err;
    }
    // The mask 077 covers all group and other bits: mode 0600 leaves 0 and passes, 0640 leaves 040
    // and gives EPERM.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(fd);
        zv_err("DB password file '%s' is not private to its owner", path);
        return EPERM;
    }
    // Room for more than the longest password, so an overlong one is seen as such and refused
    // instead of being cut to a shorter one.
    char text[ZV_DB_PASSWORD_SIZE + 2];
    ssize_t n;
    do {
        n = read(fd, text, sizeof(text) - 1);
    } while (n < 0 && errno == EINTR);
    int err = n < 0 ? errno : 0;
    close(fd);
    if (n < 0)
        return err;
    text[n] = '\0';
    size_t len = strcspn(text, "\r\n");
    text[len] = '\0';
    bool usable = len > 0 && len < ZV_DB_PASSWORD_SIZE;
    for (size_t i = 0; usable && i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The password is written unquoted into the configuration, so blanks, control characters,
        // quotes and backslashes, which would change how that line is parsed, are not accepted.
        usable = c > ' ' && c < 0x7f && c != '"' && c != '\\';
    }
    if (!usable) {
        zv_err("DB password file '%s' holds no usable password", path);
        return EINVAL;
    }
    return zv_str_ncpy(buf, text, size) == 0 ? 0 : EBUFFER;
}

// Creates the password file with a fresh password; EEXIST when another
// process made it first.
int create_password(const char *path) {
    unsigned char bytes[kPasswordBytes];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1)
        return EIO;
    // 24 random bytes give 48 hex digits; the two extra places hold the line feed and the
    // terminator.
    char text[2 * kPasswordBytes + 2];
    zv_str_buf_to_base16(bytes, sizeof(bytes), text, sizeof(text));
    OPENSSL_cleanse(bytes, sizeof(bytes));
    strcat(text, "\n");
    // O_EXCL lets exactly one of several starting processes create the file, and mode 0600 from
    // the first moment satisfies the check in read_password.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return errno;
    const size_t len = strlen(text);
    ssize_t n = write(fd, text, len);
    int err = n == static_cast<ssize_t>(len) ? 0 : (n < 0 ? errno : EIO);
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    close(fd);
    OPENSSL_cleanse(text, sizeof(text));
    if (err != 0) {
        // A partly written file must not stay, because the next start would read its contents as
        // the password.
        unlink(path);
        zv_err("could not write DB password file '%s', errno=%d", path, err);
    }
    return err;
}

int start_with_config(const char *type, int port, int *pid_slot,
                      const zv_db_server_params_t *params) {
    static const char *const names[] = {"port", "timeout",    "daemonize", "pidfile",
                                        "dir",  "dbfilename", "save"};
    constexpr size_t kDefaults = sizeof(names) / sizeof(names[0]);

    // These two calls fill the settings and create the data directory's run folder; the values are
    // then copied under one lock, so the rest works on a consistent set even if another thread
    // changes a setting.
    int rc = zv_db_get_program_path(type);
    if (rc != 0)
        return rc;
    rc = zv_db_get_dir(type);
    if (rc != 0)
        return rc;
    char program[kSettingSize], dir[kSettingSize], root[kSettingSize];
    {
        SettingsLock guard;
        zv_str_ncpy(program, g_zv_db_program_path, sizeof(program));
        zv_str_ncpy(dir, g_zv_db_dir, sizeof(dir));
        rc = root_locked(root, sizeof(root));
    }
    if (rc != 0)
        return rc;
    // The pid file lies below the root even when the data live elsewhere.
    char var_dir[kSettingSize + 8];
    snprintf(var_dir, sizeof(var_dir), "%s/var", root);
    // Must exist before the launch, since the daemon writes its pid file there.
    if ((rc = make_run_dir(var_dir)) != 0)
        return rc;
    char pid_path[ZV_DB_PIDFILE_PATH_SIZE];
    if ((rc = pidfile_pname_gen(pid_path, port)) != 0)
        return rc;
    char password[ZV_DB_PASSWORD_SIZE];
    if ((rc = zv_db_get_password(type, port, password, sizeof(password))) != 0)
        return rc;

    // Each default stands at the index of its name in |names|; the replacement below depends on
    // that pairing, so change both together.
    std::string lines[kDefaults];
    lines[0] = std::string("port ") + std::to_string(static_cast<long long>(port));
    lines[1] = "timeout 0";
    lines[2] = "daemonize yes";
    lines[3] = "pidfile ";
    lines[4] = "dir ";
    lines[5] = "dbfilename ";
    lines[6] = "save 60 10000";
    const std::string rdb = "redis." + std::to_string(port) + ".rdb";
    // Paths may contain blanks, so they are quoted; a line break in one ends the start, as it
    // would begin a new directive.
    if (quoted(lines[3], pid_path) || quoted(lines[4], dir) || quoted(lines[5], rdb.c_str()))
        return EINVAL;

    std::string extra;
    for (uint64_t i = 0; i < params->count; ++i) {
        const char *line = params->lines[i];
        if (!line || has_line_break(line))
            return EINVAL;
        bool replaced = false;
        for (size_t d = 0; d < kDefaults && !replaced; ++d) {
            const size_t n = strlen(names[d]);
            // The name must be followed by a space: "save 900 1" replaces lines[6], while "dirx 1"
            // does not match "dir" and is appended. Equal names guarantee that line[n] lies within
            // the text. If a caller gives the same name twice, the later line wins the slot.
            if (strncmp(line, names[d], n) == 0 && line[n] == ' ') {
                lines[d] = line;
                replaced = true;
            }
        }
        if (!replaced) {
            extra += line;
            extra += '\n';
            // The line feeds count too, so at most 2047 characters of added lines get through.
            if (extra.size() >= kExtraSize)
                return EBUFFER;
        }
    }
    std::string config = extra;
    for (size_t d = 0; d < kDefaults; ++d)
        config += lines[d] + "\n";
    if (config.size() >= kConfigSize)
        return EBUFFER;
    // Placed last because the server lets a later directive override an earlier one, so a
    // requirepass among the caller's lines does not replace the stored password.
    config += "requirepass ";
    config += password;
    config += "\n";
    OPENSSL_cleanse(password, sizeof(password));

    // Has to come before the launch; afterwards it could hit the file of the new daemon.
    remove_stale_pid_file(pid_path);
    pid_t pid = 0;
    rc = spawn_server(program, config, &pid);
    OPENSSL_cleanse(config.data(), config.size());
    // No child exists, so there is nothing to wait for. A positive pid with an error in |rc| means
    // the configuration did not get through; that child is still waited for, so that it does not
    // remain a zombie, and the error is returned afterwards.
    if (pid <= 0)
        return rc;
    bool exited_ok = false;
    int state = wait_for_start(pid, &exited_ok);
    if (rc != 0)
        return rc;
    // The daemon is a later fork, so its pid is not the one spawned and has to come from the pid
    // file. State 1 is included because a caller's "daemonize no" keeps the first process running
    // past the limit. The slot stays 0 when no pid was found, although the call returns 0.
    if (pid_slot && ((state == 0 && exited_ok) || state == 1))
        *pid_slot = wait_for_daemon_pid(pid_path);
    return 0;
}

// Reads type and port out of a start spec.
int parse_spec(const char *spec, std::string &type, int *port) {
    // Each buffer is as long as the whole spec, so the unbounded scans cannot overrun it.
    const size_t len = strlen(spec) + 1;
    std::string t(len, '\0'), host(len, '\0');
    int timeout = 0;
    // "type:redis:url:localhost:6379:5" yields the type redis and port 6379; the host and the 5
    // are parsed but not used. All four fields must be present, and a host that is empty or
    // contains colons does not match.
    if (sscanf(spec, "type:%[^:]:url:%[^:]:%d:%d", t.data(), host.data(), port, &timeout) != 4) {
        zv_err("invalid start spec: %s", spec);
        return EINVAL;
    }
    type = t.c_str();
    return 0;
}

} // namespace

extern "C" {

// Call this before the first start or lookup, since a program path or data directory already
// derived from the old root stays in use.
int zv_db_set_platf_root(const char *type, const char *root) {
    if (!redis_exact(type) || !root || !*root)
        return EINVAL;
    if (strlen(root) >= kSettingSize)
        return ENAMETOOLONG;
    SettingsLock guard;
    zv_str_ncpy(g_zv_platf_root, root, sizeof(g_zv_platf_root));
    return 0;
}

int zv_db_get_program_path(const char *type) {
    if (!redis_prefix(type))
        return EINVAL;
    SettingsLock guard;
    if (g_zv_db_program_path[0])
        return 0;
    char root[kSettingSize];
    if (root_locked(root, sizeof(root)) != 0) {
        // Without a root the bare program name is kept, which makes spawn_server search PATH. This
        // choice is also remembered.
        zv_str_ncpy(g_zv_db_program_path, ZV_DB_SERVER_PROGRAM, sizeof(g_zv_db_program_path));
        return 0;
    }
    // sbin is preferred over bin. The test is for existence alone; a file that cannot be executed
    // shows up as an error at launch. ENOENT leaves the setting empty, so a later call looks
    // again.
    for (const char *sub : {"sbin", "bin"}) {
        char path[kSettingSize];
        if (snprintf(path, sizeof(path), "%s/%s/%s%s", root, sub, ZV_DB_SERVER_PROGRAM, "") >=
            static_cast<int>(sizeof(path)))
            return ENAMETOOLONG;
        if (access(path, F_OK) == 0) {
            zv_str_ncpy(g_zv_db_program_path, path, sizeof(g_zv_db_program_path));
            return 0;
        }
    }
    return ENOENT;
}

int zv_db_get_dir(const char *type) {
    if (!redis_prefix(type))
        return EINVAL;
    char dir[kSettingSize];
    {
        SettingsLock guard;
        if (!g_zv_db_dir[0]) {
            char root[kSettingSize];
            int rc = root_locked(root, sizeof(root));
            if (rc != 0)
                return rc;
            if (snprintf(g_zv_db_dir, sizeof(g_zv_db_dir), "%s/var/", root) >=
                static_cast<int>(sizeof(g_zv_db_dir))) {
                // The buffer holds a truncated path at this point, and leaving it there would make
                // the next call take it as valid.
                g_zv_db_dir[0] = '\0';
                return ENAMETOOLONG;
            }
        }
        zv_str_ncpy(dir, g_zv_db_dir, sizeof(dir));
    }
    return make_run_dir(dir);
}

int zv_db_set_dir(const char *type, const char *directory) {
    // The directory later becomes a line of the configuration, so line breaks are refused here
    // already.
    if (!redis_exact(type) || !directory || !*directory || has_line_break(directory))
        return EINVAL;
    char dir[kSettingSize];
    const char *mark = strstr(directory, "$(hostname)");
    if (mark) {
        char host[256];
        if (zv_platform_hostname(host, sizeof(host)) != 0)
            return ENOMEM;
        // Only the first mark is replaced: with the host name n1, "/data/$(hostname)/db" becomes
        // "/data/n1/db".
        int n = snprintf(dir, sizeof(dir), "%.*s%s%s", static_cast<int>(mark - directory),
                         directory, host, mark + strlen("$(hostname)"));
        if (n < 0 || static_cast<size_t>(n) > kDirMax)
            return ENAMETOOLONG;
    } else {
        if (strlen(directory) > kDirMax)
            return ENAMETOOLONG;
        zv_str_ncpy(dir, directory, sizeof(dir));
    }
    {
        SettingsLock guard;
        zv_str_ncpy(g_zv_db_dir, dir, sizeof(g_zv_db_dir));
    }
    return make_run_dir(dir);
}

int zv_db_server_setting(int which, char *buf, size_t size) {
    if (!buf || size == 0)
        return EINVAL;
    SettingsLock guard;
    // A setting that was never determined comes back as an empty text with no error; only an
    // unknown |which| gives EINVAL.
    const char *value = which == ZV_DB_SETTING_ROOT      ? g_zv_platf_root
                        : which == ZV_DB_SETTING_PROGRAM ? g_zv_db_program_path
                        : which == ZV_DB_SETTING_DIR     ? g_zv_db_dir
                                                         : nullptr;
    if (!value)
        return EINVAL;
    return zv_str_ncpy(buf, value, size);
}

// |buf| must hold ZV_DB_PIDFILE_PATH_SIZE bytes, as no size is passed. With the root /opt/zv and
// port 6380 it receives /opt/zv/var/run/redis.6380.pid; port 0 stands for the default port.
int pidfile_pname_gen(char *buf, int port) {
    if (!buf)
        return EINVAL;
    return root_file(buf, ZV_DB_PIDFILE_PATH_SIZE, "%s/%s.%d.pid", "run", "redis",
                     normal_port(port));
}

int create_pidfile(const char *type, int port) {
    if (!redis_exact(type))
        return EINVAL;
    char path[ZV_DB_PIDFILE_PATH_SIZE];
    int rc = pidfile_pname_gen(path, port);
    if (rc != 0)
        return rc;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    // 1 means that a pid file is already there. Whether its process still runs is not checked, and
    // the file is left as it is.
    if (fd < 0)
        return errno == EEXIST ? 1 : errno;
    char text[32];
    const int n = snprintf(text, sizeof(text), "%d\n", static_cast<int>(getpid()));
    ssize_t w = write(fd, text, static_cast<size_t>(n));
    rc = w == n ? 0 : (w < 0 ? errno : EIO);
    close(fd);
    if (rc != 0)
        unlink(path);
    return rc;
}

int zv_db_get_password(const char *type, int port, char *buf, size_t size) {
    if (!redis_prefix(type) || !buf)
        return EINVAL;
    // The full size is demanded up front, so a stored password of any accepted length fits.
    if (size < ZV_DB_PASSWORD_SIZE)
        return EBUFFER;
    char root[kSettingSize];
    int rc = current_root(root, sizeof(root));
    if (rc != 0)
        return rc;
    char var_dir[kSettingSize + 8];
    snprintf(var_dir, sizeof(var_dir), "%s/var", root);
    if ((rc = zv_dir_create(var_dir, 0775, 1)) != 0)
        return rc;
    char path[kSettingSize];
    if ((rc = root_file(path, sizeof(path), "%s.%d.pass", "redis", normal_port(port))) != 0)
        return rc;
    rc = read_password(path, buf, size);
    if (rc == ENOENT) {
        rc = create_password(path);
        // Reading back also after EEXIST makes processes that start together agree on the password
        // of whichever created the file first.
        if (rc == 0 || rc == EEXIST)
            rc = read_password(path, buf, size);
    }
    return rc;
}

int zv_db_start_server(const char *spec, int *pid_slot) {
    return zv_db_start_server_with_bind(spec, "127.0.0.1", pid_slot);
}

int zv_db_start_server_with_bind(const char *spec, const char *address, int *pid_slot) {
    if (!spec)
        return EINVAL;
    return guarded([&] {
        std::string type;
        int port = 0;
        int rc = parse_spec(spec, type, &port);
        if (rc != 0)
            return rc;
        zv_db_server_params_t params{};
        std::string bind;
        if (address) {
            // |params| stores only the pointer, so |bind| is declared outside the block and lives
            // until the start has finished. A NULL |address| adds no bind line and leaves the
            // choice to the server.
            bind = std::string("bind ") + address;
            params.lines[params.count++] = bind.c_str();
        }
        return zv_db_start_server_cust_params(type.c_str(), port, pid_slot, &params);
    });
}

int zv_db_start_server_params(const char *type, int port, int *pid_slot, ...) {
    zv_db_server_params_t params{};
    va_list ap;
    va_start(ap, pid_slot);
    int rc = 0;
    // The list must end with a NULL pointer. One line too many gives EINVAL before anything is
    // started, and the lines have to stay valid until the call returns.
    for (const char *line = va_arg(ap, const char *); line; line = va_arg(ap, const char *)) {
        if (params.count == ZV_DB_SERVER_PARAMS_MAX) {
            rc = EINVAL;
            break;
        }
        params.lines[params.count++] = line;
    }
    va_end(ap);
    if (rc != 0)
        return rc;
    return zv_db_start_server_cust_params(type, port, pid_slot, &params);
}

int zv_db_start_server_cust_params(const char *type, int port, int *pid_slot,
                                   const zv_db_server_params_t *params) {
    if (!type || !params)
        return EINVAL;
    if (!redis_prefix(type))
        return ENOTSUP;
    if (params->count > ZV_DB_SERVER_PARAMS_MAX || port < 0 || port > 65535)
        return EINVAL;
    // Cleared once the arguments have passed, so any later failure leaves 0 and not an old pid.
    if (pid_slot)
        *pid_slot = 0;
    return guarded([&] { return start_with_config(type, normal_port(port), pid_slot, params); });
}

int zv_db_server_start(zv_db_ctx_t *ctx) {
    if (!ctx)
        return EINVAL;
    if (!ctx->spec) {
        _log_message(ctx, 1, ZV_DB_LOG_ERR, "has no DB spec");
        return EINVAL;
    }
    int rc = zv_db_start_server(ctx->spec, ctx->server_pid);
    if (rc != 0) {
        _log_message(ctx, 1, ZV_DB_LOG_ERR, "could not start DB server");
        return rc;
    }
    if (!quiet(ctx))
        _log_message(ctx, 1, ZV_DB_LOG_LOG, "started DB server");
    return 0;
}

int zv_db_server_stop(zv_db_ctx_t *ctx, int flags) {
    if (!ctx)
        return EINVAL;
    if (ctx->type == ZV_DB_TYPE_PLEXSTORE)
        return ENOTSUP;
    if (ctx->type > kTypeMax)
        return EINVAL;
    // Held to the end, which is why the commands below are the variants that do not lock.
    // runs_server_program takes the settings lock inside it, in the order laid down at the top.
    CtxLock guard(ctx);
    // Remains the result when the context has no open link, since then there is no server to talk
    // to.
    int rc = EINVAL;
    if (ctx->conn && ctx->conn->link) {
        int local = 0;
        rc = zv_sock_is_localhost(ctx->conn->host, &local);
        if (rc != 0) {
            _log_message(ctx, 1, ZV_DB_LOG_ERR,
                         "could not determine if DB server is localhost, errno=%d", rc);
            return rc;
        }
        if (local) {
            // The link must work before SHUTDOWN: afterwards the server
            // closing it is the only sign of success.
            rc = _redis_nr_command_nolock(ctx, "PING");
            if (rc == 0)
                rc = _redis_nr_command_shutdown_and_save(
                    ctx, (flags & ZV_DB_STOP_SAVE) ? "SHUTDOWN SAVE" : "SHUTDOWN");
            if (rc == 0 && (flags & ZV_DB_STOP_SIGNAL) && ctx->server_pid) {
                pid_t pid = *ctx->server_pid;
                // The pid may have been reused since the start, so it is signalled only while it
                // still runs the server program. ESRCH means the process ended by itself after
                // SHUTDOWN and counts as success. The slot is cleared in either case.
                if (runs_server_program(pid)) {
                    int krc = zv_process_kill(&pid);
                    if (krc != 0 && krc != ESRCH)
                        rc = krc;
                }
                *ctx->server_pid = 0;
            }
        } else {
            // A server on another host is not shut down; only this connection is ended.
            rc = _redis_nr_command_nolock(ctx, "QUIT");
        }
    }
    if (rc != 0)
        _log_message(ctx, 1, ZV_DB_LOG_ERR, "could not stop DB server with spec='%s', errno=%d",
                     ctx->spec, rc);
    else if (!quiet(ctx))
        _log_message(ctx, 1, ZV_DB_LOG_LOG, "stopped DB server with spec='%s'", ctx->spec);
    return rc;
}

int zv_db_stop_server(zv_db_ctx_t *ctx, int flags) {
    if (!ctx)
        return EINVAL;
    int rc = zv_db_server_stop(ctx, flags);
    // The context is released even when the stop failed, so the caller must not use |ctx| after
    // any call with a non-NULL one.
    _free_context(ctx);
    return rc;
}

zv_db_ctx_t **zv_db_svrpid_owner(zv_db_ctx_t **ctxp) {
    // Tests whether the context has a pid slot at all, not whether the pid in it is set.
    return ctxp && *ctxp && (*ctxp)->server_pid ? ctxp : nullptr;
}

int zv_db_pid(zv_db_ctx_t *ctx, int port, int *pid) {
    if (!ctx || !pid)
        return EINVAL;
    char path[ZV_DB_PIDFILE_PATH_SIZE];
    int rc = ctx->type > kTypeMax ? EINVAL : pidfile_pname_gen(path, port);
    if (rc != 0) {
        _log_message(ctx, 1, ZV_DB_LOG_ERR, "could not get pidfile path, errno=%d", rc);
        return EINVAL;
    }
    // Reports the recorded number as it stands; unlike the start path, it does not check that this
    // process exists or runs the server.
    rc = read_pid_file(path, pid);
    switch (rc) {
    case 0:
        return 0;
    case ENOENT:
        _log_message(ctx, 1, ZV_DB_LOG_ERR, "could not find pidfile");
        return ENOENT;
    case EINTERNAL1:
        _log_message(ctx, 1, ZV_DB_LOG_ERR, "pidfile is empty");
        return EINTERNAL1;
    default:
        _log_message(ctx, 1, ZV_DB_LOG_ERR, "could not open pidfile, errno=%d", rc);
        return rc;
    }
}

int zv_db_is_available(zv_db_ctx_t *ctx, int port) {
    if (!ctx)
        return EINVAL;
    char path[ZV_DB_PIDFILE_PATH_SIZE];
    int rc = ctx->type > kTypeMax ? EINVAL : pidfile_pname_gen(path, port);
    if (rc != 0) {
        _log_message(ctx, 1, ZV_DB_LOG_ERR, "could not get pidfile path, errno=%d", rc);
        return rc;
    }
    // A pid file is taken as the sign of a server. Its content is not read and no connection is
    // tried, so a file left behind by a crash also gives 0.
    if (access(path, F_OK) != 0) {
        _log_message(ctx, 1, ZV_DB_LOG_ERR, "could not find pidfile");
        return ENOENT;
    }
    return 0;
}

} // extern "C"
