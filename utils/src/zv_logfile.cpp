#include "zv_logfile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

#include "zv_errors.h"
#include "zv_str.h"
#include "zv_thread.h"

char g_log_file_basename[ZV_LOGFILE_PATH_MAX];

namespace {

constexpr uint64_t kMiB = 1048576;
// The live name is the plain path plus a digit and a '.'.
constexpr size_t kPlainMax = ZV_LOGFILE_PATH_MAX - 3;

std::atomic<uint64_t> max_logfile_size{ZV_LOGFILE_DEFAULT_SIZE};

// The log lock. Lock order: the logger's line lock, then this one. It guards
// |flog| replacement, |logfile_growth|, |configured| and the quiet flag;
// every write of a record holds it so that no record goes to a descriptor
// that rotation is closing. zv_log_rotate takes it itself, so it is never
// held when rotation is entered.
zv_mutex_t log_filelock;
std::atomic<bool> lock_ready{false};

// Written only under the log lock; read lock-free by zv_logfile_fd (signal
// handlers) and by zv_logfile_is_open.
std::atomic<int> flog{-1};
uint64_t logfile_growth = 0; // guarded by log_filelock
std::atomic<bool> configured{false};
bool quiet_open_errors = false; // guarded by log_filelock: the last open failed

// Writes all |len| bytes to |fd|; returns 0 or the errno of the failed write
// and the count written in |*done|.
int write_all(int fd, const char *buf, size_t len, size_t *done) {
    size_t off = 0;
    while (off < len) {
        ssize_t n = write(fd, buf + off, len - off);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (done)
                *done = off;
            return errno;
        }
        off += (size_t)n;
    }
    if (done)
        *done = off;
    return 0;
}

// The canonical form of a home directory, as far as the log folder needs
// it: duplicate and trailing slashes removed.
void canonical_dir(const char *in, char *out, size_t size) {
    size_t o = 0;
    for (size_t i = 0; in[i] && o + 1 < size; i++) {
        if (in[i] == '/' && o > 0 && out[o - 1] == '/')
            continue;
        out[o++] = in[i];
    }
    while (o > 1 && out[o - 1] == '/')
        o--;
    out[o] = '\0';
}

// Creates |path| with every missing ancestor (mode 0750); an existing
// directory is accepted.
int mkdir_p(const char *path) {
    char buf[ZV_LOGFILE_PATH_MAX];
    if (zv_str_ncpy(buf, path, sizeof(buf)) != 0)
        return ERANGE;
    size_t len = strlen(buf);
    for (size_t i = 1; i <= len; i++) {
        if (buf[i] != '/' && buf[i] != '\0')
            continue;
        char saved = buf[i];
        buf[i] = '\0';
        if (mkdir(buf, 0750) != 0) {
            int err = errno;
            struct stat st;
            if (err != EEXIST || stat(buf, &st) != 0 || !S_ISDIR(st.st_mode))
                return err == EEXIST ? ENOTDIR : err;
        }
        buf[i] = saved;
    }
    return 0;
}

// Builds the log folder for a bare log-file name into |out|.
int log_folder(char *out, size_t size) {
    size_t pos = 0;
    if (geteuid() == 0)
        return zv_str_printf_to(out, size, &pos, "%s", "/var/log/zevora") == 0 ? 0 : ERANGE;

    const char *home = getenv("HOME");
    char canon[ZV_LOGFILE_PATH_MAX];
    canon[0] = '\0';
    if (home && *home)
        canonical_dir(home, canon, sizeof(canon));
    // The system-wide folder belongs to root's home.
    if (strcmp(canon, "/root") == 0 || strncmp(canon, "/root/", 6) == 0)
        return zv_str_printf_to(out, size, &pos, "%s", "/var/log/zevora") == 0 ? 0 : ERANGE;

    // XDG says a relative value is invalid and must be ignored.
    const char *state = getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') {
        char scanon[ZV_LOGFILE_PATH_MAX];
        canonical_dir(state, scanon, sizeof(scanon));
        if (strlen(state) >= ZV_LOGFILE_PATH_MAX)
            return ERANGE;
        return zv_str_printf_to(out, size, &pos, "%s/zevora/logs",
                                strcmp(scanon, "/") == 0 ? "" : scanon) == 0
                   ? 0
                   : ERANGE;
    }
    if (!canon[0])
        return EINVAL;
    if (strlen(home) >= ZV_LOGFILE_PATH_MAX)
        return ERANGE;
    return zv_str_printf_to(out, size, &pos, "%s/.local/state/zevora/logs",
                            strcmp(canon, "/") == 0 ? "" : canon) == 0
               ? 0
               : ERANGE;
}

// Parts of the live name of a plain path.
struct LiveName {
    char dir[ZV_LOGFILE_PATH_MAX];  // directory part
    char live[ZV_LOGFILE_PATH_MAX]; // full live path with the digit
    size_t file_off;                // offset of the file part in |live|
    size_t file_len;                // length of the live file part
    size_t digit;                   // index of the digit in |live|
};

int split_live(const char *plain, LiveName *ln) {
    size_t plen = strlen(plain);
    if (plen == 0)
        return EINVAL;
    if (plen > kPlainMax)
        return EPATHMAX;
    const char *slash = strrchr(plain, '/');
    size_t foff = 0;
    if (!slash) {
        zv_str_ncpy(ln->dir, ".", sizeof(ln->dir));
    } else if (slash == plain) {
        // A file directly in the root directory.
        zv_str_ncpy(ln->dir, "/", sizeof(ln->dir));
        foff = 1;
    } else {
        size_t dlen = (size_t)(slash - plain);
        memcpy(ln->dir, plain, dlen);
        ln->dir[dlen] = '\0';
        foff = dlen + 1;
    }
    const char *file = plain + foff;
    size_t flen = plen - foff;
    if (flen == 0)
        return EINVAL;
    const char *dot = strrchr(file, '.');
    memcpy(ln->live, plain, foff);
    char *o = ln->live + foff;
    if (dot) {
        size_t k = (size_t)(dot - file) + 1; // through the last '.'
        memcpy(o, file, k);
        o[k] = '0';
        o[k + 1] = '.';
        memcpy(o + k + 2, file + k, flen - k);
        ln->digit = foff + k;
    } else {
        memcpy(o, file, flen);
        o[flen] = '.';
        o[flen + 1] = '0';
        ln->digit = foff + flen + 1;
    }
    ln->live[plen + 2] = '\0';
    ln->file_off = foff;
    ln->file_len = flen + 2;
    return 0;
}

// Set of digits (bit per digit) of the numbered files present.
unsigned scan_digits(DIR *d, const LiveName &ln) {
    unsigned bits = 0;
    const char *lf = ln.live + ln.file_off;
    size_t di = ln.digit - ln.file_off;
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(d);
        if (!e)
            break;
        const char *n = e->d_name;
        if (strlen(n) != ln.file_len)
            continue;
        if (n[di] < '0' || n[di] > '9')
            continue;
        if (memcmp(n, lf, di) != 0 || strcmp(n + di + 1, lf + di + 1) != 0)
            continue;
        bits |= 1u << (n[di] - '0');
    }
    return bits;
}

void set_digit(LiveName *ln, int digit) {
    ln->live[ln->digit] = (char)('0' + digit);
}

} // namespace

void zv_log_set_logfile_size(int mib) {
    if (mib < 1 || mib > 4095)
        return;
    max_logfile_size.store((uint64_t)mib * kMiB);
}

uint64_t zv_log_get_logfile_size(void) {
    return max_logfile_size.load();
}

int zv_logfile_lock_init(void) {
    if (lock_ready.load())
        return 0;
    int err = zv_mutex_init(&log_filelock);
    if (err == 0)
        lock_ready.store(true);
    return err;
}

int zv_logfile_lock_destroy(void) {
    if (!lock_ready.exchange(false))
        return 0;
    return zv_mutex_destroy(&log_filelock);
}

int zv_logfile_resolve(const char *name) {
    if (!name)
        return EINVAL;
    char buf[ZV_LOGFILE_PATH_MAX];
    if (strlen(name) >= sizeof(buf))
        return EPATHMAX;
    zv_str_ncpy(buf, name, sizeof(buf));

    // Size suffix ":<MiB>": removed from the name; characters after the
    // digits stay in place.
    char *colon = strrchr(buf, ':');
    if (colon && colon != buf && colon[1] >= '0' && colon[1] <= '9') {
        uint32_t n = 0; // the value is taken modulo 2^32
        char *p = colon + 1;
        while (*p >= '0' && *p <= '9') {
            n = n * 10u + (uint32_t)(*p - '0');
            p++;
        }
        memmove(colon, p, strlen(p) + 1);
        if (n >= 1 && n <= 536870911u)
            max_logfile_size.store((uint64_t)n * kMiB);
    }

    if (!buf[0])
        return EINVAL;
    if (strchr(buf, '/')) {
        if (strlen(buf) > kPlainMax)
            return EPATHMAX;
        zv_str_ncpy(g_log_file_basename, buf, sizeof(g_log_file_basename));
        configured.store(true);
        return 0;
    }

    char folder[ZV_LOGFILE_PATH_MAX];
    int err = log_folder(folder, sizeof(folder));
    if (err)
        return err;
    char joined[ZV_LOGFILE_PATH_MAX];
    size_t pos = 0;
    if (zv_str_printf_to(joined, sizeof(joined), &pos, "%s/%s", folder, buf) != 0)
        return ERANGE;
    if (strlen(joined) > kPlainMax)
        return EPATHMAX;
    err = mkdir_p(folder);
    if (err)
        return err;
    zv_str_ncpy(g_log_file_basename, joined, sizeof(g_log_file_basename));
    configured.store(true);
    return 0;
}

int zv_log_openfile(void) {
    // The name survives a stop; without a configured file it is stale.
    if (!configured.load())
        return EINVAL;
    LiveName ln;
    int err = split_live(g_log_file_basename, &ln);
    if (err)
        return err;

    bool link_plain = true;
    int digit = 0;
    DIR *d = opendir(ln.dir);
    if (!d) {
        err = errno;
        if (!quiet_open_errors)
            fprintf(stderr, "Error opening log directory %s\n", ln.dir);
        quiet_open_errors = true;
        return err;
    }
    unsigned bits = scan_digits(d, ln);
    closedir(d);
    if (bits != 0) {
        // The digit after the live one is always free, so the newest file
        // ends the run of consecutive digits that starts at the lowest.
        digit = __builtin_ctz(bits);
        while (digit < 9 && (bits & (1u << (digit + 1))))
            digit++;
        link_plain = false;
    }

    uint64_t limit = max_logfile_size.load();
    // Each round either succeeds or leaves a full file for the next digit;
    // ten rounds visit every digit, so more would only spin.
    for (int round = 0;; round++) {
        set_digit(&ln, digit);
        int fd = open(ln.live, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
        if (fd < 0) {
            if (!quiet_open_errors)
                fprintf(stderr, "Cannot open log file: %s\n", ln.live);
            quiet_open_errors = true;
            return EINVAL;
        }
        struct stat st;
        bool fits = fstat(fd, &st) == 0 && (uint64_t)st.st_size < limit;
        if (fits || round >= 10) {
            if (link_plain) {
                // The plain name is a convenience: failures do not stop logging.
                (void)unlink(g_log_file_basename);
                (void)link(ln.live, g_log_file_basename);
            }
            flog.store(fd);
            logfile_growth = 0;
            quiet_open_errors = false;
            return 0;
        }
        close(fd);
        digit = (digit + 1) % 10;
        LiveName next = ln;
        set_digit(&next, (digit + 1) % 10);
        (void)unlink(next.live);
        link_plain = true;
    }
}

int zv_log_rotate(void) {
    if (!lock_ready.load())
        return EINVAL;
    zv::mutex_guard lock(&log_filelock);
    if (!lock)
        return lock.error();
    int err = 0;
    int fd = flog.load();
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            err = errno;
        } else if ((uint64_t)st.st_size >= max_logfile_size.load()) {
            flog.store(-1);
            close(fd);
            err = zv_log_openfile();
        }
    } else {
        err = zv_log_openfile();
    }
    return err;
}

int zv_logfile_append(const char *rec, size_t len) {
    if (!rec || len == 0)
        return 0;
    zv::mutex_guard lock(lock_ready.load() ? &log_filelock : nullptr);
    if (!lock)
        return write_all(STDERR_FILENO, rec, len, nullptr);

    int fd = flog.load();
    if (fd < 0 && configured.load()) {
        // A reopen failed earlier: try again (zv_log_openfile reports only
        // the first failure of a run on standard error).
        (void)zv_log_openfile();
        fd = flog.load();
    }
    int err = 0;
    bool check = false;
    if (fd >= 0) {
        size_t done = 0;
        err = write_all(fd, rec, len, &done);
        logfile_growth += done;
        if (logfile_growth >= ZV_LOGFILE_CHECK_BYTES) {
            logfile_growth = 0;
            check = true;
        }
        if (err)
            // Better on standard error than nowhere.
            (void)write_all(STDERR_FILENO, rec + done, len - done, nullptr);
    } else {
        (void)write_all(STDERR_FILENO, rec, len, nullptr);
    }
    lock.unlock(); // rotation takes the log lock itself

    if (check)
        (void)zv_log_rotate();
    return err;
}

int zv_logfile_is_open(void) {
    return flog.load() >= 0 ? 1 : 0;
}

int zv_logfile_configured(void) {
    return configured.load() ? 1 : 0;
}

int zv_logfile_flush(void) {
    zv::mutex_guard lock(lock_ready.load() ? &log_filelock : nullptr);
    if (!lock)
        return EINVAL;
    int fd = flog.load();
    return fd >= 0 && fsync(fd) != 0 ? errno : 0;
}

void zv_logfile_close(void) {
    // Closes also when the lock cannot be had: the file must not stay open.
    zv::mutex_guard lock(lock_ready.load() ? &log_filelock : nullptr);
    int fd = flog.exchange(-1);
    if (fd >= 0) {
        (void)fsync(fd);
        close(fd);
    }
    logfile_growth = 0;
    quiet_open_errors = false;
    configured.store(false);
}

int zv_logfile_fd(void) {
    return flog.load(std::memory_order_relaxed);
}
