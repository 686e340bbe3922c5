#include "zv_log.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "zv_btrace.h"
#include "zv_errors.h"
#include "zv_log_internal.h"
#include "zv_logfile.h"
#include "zv_logsink.h"
#include "zv_str.h"
#include "zv_thread.h"
#include "zv_time.h"

int g_log_enabled = 1;
int g_debug_enabled = 0;
int g_dbg_level = 0;
const char *const g_levelstr[3] = {"ERR", "LOG", "DBG"};

namespace {

// Line buffer: level name, blank, text of at most ZV_LOG_TEXT_MAX
// characters, newline, terminator.
constexpr size_t kLineSize = 4096;
constexpr size_t kHeaderSize = 256;
// "LVL " + text, without the newline: the size given to the formatter.
constexpr size_t kFileLineFmtSize = 4 + ZV_LOG_TEXT_MAX + 1;
constexpr size_t kCallbackFmtSize = 4 + ZV_LOG_CALLBACK_TEXT_MAX + 1;
constexpr size_t kMsgLastSize = 4352;

std::atomic<int> echo_to_stderr{-1};
std::atomic<int> logtype{ZV_LOGTYPE_NONE};
std::atomic<int> log_to_stderr{0};
std::atomic<zv_log_func_t> log_func{nullptr};
int mypid = 0;

// Line lock: guards msg_last, msg_count and now, and is held while a record
// is handed to the log file so that the repeat count reported in a header
// matches the records around it. Lock order: init lock, line lock, then the
// log lock (zv_logfile.h); the log file takes and drops the log lock itself,
// also around rotation, so no lock is held twice. The mutex layer reports
// its own failures through the sink, back into this logger: in_file_path
// below keeps such a line off the line lock.
zv_mutex_t line_lock = ZV_MUTEX_INITIALIZER;
char msg_last[kMsgLastSize]; // guarded by line_lock
int msg_count = 0;           // guarded by line_lock
struct tm now;               // guarded by line_lock

// Serialises start and stop against each other.
zv_mutex_t init_lock = ZV_MUTEX_INITIALIZER;

// Set while this thread is inside the file path of zv_log_vmsg: a line that
// comes back from below through the sink (the mutex layer or the bounded
// strings reporting a failure) must not take the line lock again.
thread_local bool in_file_path = false;

int load_int(int &v) {
    return std::atomic_ref<int>(v).load(std::memory_order_relaxed);
}
void store_int(int &v, int x) {
    std::atomic_ref<int>(v).store(x, std::memory_order_relaxed);
}

void write_fd_all(int fd, const char *buf, size_t len) {
    size_t off = 0;
    while (off < len) {
        ssize_t n = write(fd, buf + off, len - off);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        off += (size_t)n;
    }
}

// What escape_of escapes besides what the logger does.
enum class Field {
    kLine,   // nothing more: the text stands in a line of its own kind
    kQuoted, // '"', '\\' and the tab: the text stands between double quotes
    kBare,   // those and the blank: the text stands alone after "key="
};

// The escape that stands for the character at |p| (|left| bytes there) in |esc|, with the
// bytes it stands for in |*take|; 0 when the character stands for itself. Besides the control
// characters, the C1 controls and the line and paragraph separators as UTF-8 (a viewer may
// take them for line breaks); more as |field| says.
size_t escape_of(const unsigned char *p, size_t left, Field field, char esc[16], size_t *take) {
    const unsigned char c = p[0];
    *take = 1;
    const bool in_field = field != Field::kLine;
    if (c == '\n' || c == '\r' || (in_field && (c == '\t' || c == '"' || c == '\\'))) {
        esc[0] = '\\';
        esc[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : static_cast<char>(c);
        return 2;
    }
    if ((c < 0x20 && c != '\t') || c == 0x7f || (field == Field::kBare && c == ' '))
        return static_cast<size_t>(snprintf(esc, 16, "\\x%02X", c));
    if (c == 0xC2 && left >= 2 && p[1] >= 0x80 && p[1] <= 0x9F) {
        *take = 2;
        return static_cast<size_t>(snprintf(esc, 16, "\\xC2\\x%02X", p[1]));
    }
    if (c == 0xE2 && left >= 3 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        *take = 3;
        return static_cast<size_t>(snprintf(esc, 16, "\\xE2\\x80\\x%02X", p[2]));
    }
    return 0;
}

// Writes the |len| bytes at |text| escaped (escape_of) into |out| of |size| bytes, terminated;
// what does not fit is cut before a whole escape. Returns the bytes written.
size_t escape_into(const char *text, size_t len, Field field, char *out, size_t size) {
    if (size == 0)
        return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    size_t o = 0;
    for (size_t i = 0; i < len;) {
        char esc[16];
        size_t take = 1;
        const size_t n = escape_of(p + i, len - i, field, esc, &take);
        if (o + (n != 0 ? n : 1) >= size)
            break;
        if (n != 0) {
            memcpy(out + o, esc, n);
            o += n;
        } else {
            out[o++] = static_cast<char>(p[i]);
        }
        i += take;
    }
    out[o] = '\0';
    return o;
}

// Formats one line's text ("LVL " and the caller's text) into |line| of |size| bytes as a
// record of one line: the line breaks a format ends with (its own) are dropped, and every
// character a peer's text could end the line or hide text with is escaped. Returns the
// formatter's error (EBUFFER when cut counts as none).
int format_line(int level, const char *fmt, va_list ap, char *line, size_t size) {
    char raw[kLineSize];
    size_t pos = 0;
    int r = zv_str_printf_to(raw, size, &pos, "%s ", g_levelstr[level]);
    if (r == 0 || r == EBUFFER)
        r = zv_str_vprintf_to(raw, size, &pos, fmt, ap);
    size_t len = strlen(raw);
    while (len > 4 && (raw[len - 1] == '\n' || raw[len - 1] == '\r'))
        len--;
    // Nothing to escape in most lines: the copy is then the text as formatted.
    escape_into(raw, len, Field::kLine, line, size);
    return r == EBUFFER ? 0 : r;
}

int callback_line(int level, const char *fmt, va_list ap, int saved) {
    char buf[kLineSize];
    if (format_line(level, fmt, ap, buf, kCallbackFmtSize) != 0) {
        errno = saved;
        return ELOG;
    }
    zv_log_func_t fn = log_func.load();
    if (fn)
        fn(buf);
    errno = saved;
    return 0;
}

void file_line(int level, const char *fmt, va_list ap) {
    // The header is placed directly before the line so that both go out in
    // one write.
    char rec[kHeaderSize + kLineSize];
    char *line = rec + kHeaderSize;
    (void)format_line(level, fmt, ap, line, kFileLineFmtSize);
    size_t len = strlen(line);

    if (in_file_path) {
        // Re-entered from below while this thread holds the line lock.
        line[len] = '\n';
        write_fd_all(STDERR_FILENO, line, len + 1);
        return;
    }
    in_file_path = true;
    zv::mutex_guard guard(&line_lock);
    struct Reset {
        ~Reset() { in_file_path = false; }
    } reset;

    // Stopped (or restarted) while this thread waited for the lock.
    if (logtype.load() != ZV_LOGTYPE_FILE)
        return;
    bool to_stderr = log_to_stderr.load() != 0;
    if (!to_stderr && !zv_logfile_configured())
        return;

    if (strcmp(line, msg_last) == 0) {
        msg_count++;
        return;
    }
    memcpy(msg_last, line, len + 1);
    line[len++] = '\n';
    line[len] = '\0';

    if (level <= echo_to_stderr.load() || to_stderr)
        write_fd_all(STDERR_FILENO, line, len);
    if (to_stderr)
        return;

    struct timeval tv;
    if (zv_time_gettimeofday(&tv, nullptr) != 0)
        return;
    int64_t secs = (int64_t)tv.tv_sec;
    if (zv_time_localtime(&secs, &now) != 0)
        return;

    char hdr[kHeaderSize];
    size_t hpos = 0;
    int r;
    if (msg_count == 0)
        r = zv_str_printf_to(hdr, sizeof(hdr), &hpos, "%.*d%04d-%02d-%02d %02d:%02d:%02d [%x-%p] ",
                             0, msg_count, now.tm_year + 1900, now.tm_mon + 1, now.tm_mday,
                             now.tm_hour, now.tm_min, now.tm_sec, (unsigned)mypid,
                             (void *)pthread_self());
    else
        r = zv_str_printf_to(
            hdr, sizeof(hdr), &hpos,
            "Last message repeated %.*d times\n%04d-%02d-%02d %02d:%02d:%02d [%x-%p] ", 0,
            msg_count, now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min,
            now.tm_sec, (unsigned)mypid, (void *)pthread_self());
    if (r != 0)
        return;
    char *start = line - hpos;
    memcpy(start, hdr, hpos);
    zv_logfile_append(start, hpos + len);
    msg_count = 0;
}

// What the modules below the logger write through (zv_logsink.h): installed
// while the logger runs.
const zv_logsink_t kSink = {zv_log_vmsg, zv_log_fd, zv_log_flush};

} // namespace

int zv_log_init(int kind, const char *name) {
    zv::mutex_guard guard(&init_lock);
    if (logtype.load() != ZV_LOGTYPE_NONE)
        return 0;
    if (kind == ZV_LOGTYPE_FUNCTION)
        return EINVAL;
    // A failed start leaves the logger unstarted, so that a later start can
    // succeed instead of every line being dropped from then on.
    if (!name)
        return EINVAL;
    if (strlen(name) > ZV_LOGFILE_PATH_MAX)
        return EPATHMAX;
    int err = zv_logfile_lock_init();
    if (err)
        return err;
    if (strcmp(name, "-") == 0) {
        log_to_stderr.store(1);
    } else {
        err = zv_logfile_resolve(name);
        if (err == 0)
            err = zv_log_rotate();
        if (err) {
            zv_logfile_close();
            zv_logfile_lock_destroy();
            return err;
        }
    }
    mypid = (int)getpid();
    zv_btrace_init();
    logtype.store(ZV_LOGTYPE_FILE);
    zv_logsink_set(&kSink);
    return 0;
}

int zv_log_init_function(zv_log_func_t fn) {
    zv::mutex_guard guard(&init_lock);
    if (logtype.load() != ZV_LOGTYPE_NONE)
        return 0;
    if (!fn)
        return ERANGE;
    log_func.store(fn);
    logtype.store(ZV_LOGTYPE_FUNCTION);
    zv_logsink_set(&kSink);
    zv_btrace_init();
    return 0;
}

int zv_syslog_init(void) {
    return 0;
}

void zv_log_set(int on) {
    store_int(g_log_enabled, on ? 1 : 0);
}
int zv_log_get(void) {
    return load_int(g_log_enabled);
}
void zv_dbg_set(int on) {
    store_int(g_debug_enabled, on ? 1 : 0);
}
int zv_dbg_get(void) {
    return load_int(g_debug_enabled);
}
void zv_dbg_set_all(int level) {
    store_int(g_dbg_level, level);
}
void zv_log_set_echo(int level) {
    echo_to_stderr.store(level);
}

int zv_log_vmsg(int level, const char *fmt, va_list ap) {
    if (!load_int(g_log_enabled))
        return 0;
    if (level >= ZV_LOG_LEVEL_DBG && !load_int(g_debug_enabled))
        return 0;
    if (level < 0 || level > ZV_LOG_LEVEL_DBG || !fmt)
        return 0;
    int saved = errno;
    int type = logtype.load();
    if (type == ZV_LOGTYPE_FUNCTION)
        return callback_line(level, fmt, ap, saved);
    if (type == ZV_LOGTYPE_FILE)
        file_line(level, fmt, ap);
    errno = saved;
    return 0;
}

int zv_log_msg(int level, const char *fmt, ...) {
    if (!load_int(g_log_enabled))
        return 0;
    va_list ap;
    va_start(ap, fmt);
    (void)zv_log_vmsg(level, fmt, ap);
    va_end(ap);
    return 0;
}

int zv_err(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    (void)zv_log_vmsg(ZV_LOG_LEVEL_ERR, fmt, ap);
    va_end(ap);
    return 0;
}

int zv_log(const char *fmt, ...) {
    if (!load_int(g_log_enabled))
        return 0;
    va_list ap;
    va_start(ap, fmt);
    (void)zv_log_vmsg(ZV_LOG_LEVEL_LOG, fmt, ap);
    va_end(ap);
    return 0;
}

int zv_dbg(const char *fmt, ...) {
    if (!load_int(g_debug_enabled))
        return 0;
    va_list ap;
    va_start(ap, fmt);
    (void)zv_log_vmsg(ZV_LOG_LEVEL_DBG, fmt, ap);
    va_end(ap);
    return 0;
}

void zv_log_btrace(void) {
    zv_btrace_log();
}

void zv_log_flush(void) {
    if (logtype.load() == ZV_LOGTYPE_FILE && zv_logfile_is_open())
        (void)zv_logfile_flush();
}

int zv_log_cleanup(void) {
    zv::mutex_guard guard(&init_lock);
    zv_logsink_set(nullptr);
    int type = logtype.load();
    if (type == ZV_LOGTYPE_FUNCTION) {
        logtype.store(ZV_LOGTYPE_NONE);
        log_func.store(nullptr);
    } else if (type == ZV_LOGTYPE_FILE) {
        // Writers hold the line lock while they use the log file.
        zv::mutex_guard line(&line_lock);
        logtype.store(ZV_LOGTYPE_NONE);
        zv_logfile_close();
        zv_logfile_lock_destroy();
    }
    logtype.store(ZV_LOGTYPE_NONE);
    log_to_stderr.store(0);
    echo_to_stderr.store(-1);
    return zv_btrace_cleanup();
}

namespace {

const char *escaped_field(const char *text, Field field, char *buf, size_t size) {
    if (buf == nullptr || size == 0)
        return "";
    escape_into(text != nullptr ? text : "", text != nullptr ? strlen(text) : 0, field, buf, size);
    return buf;
}

} // namespace

const char *zv_log_quoted(const char *text, char *buf, size_t size) {
    return escaped_field(text, Field::kQuoted, buf, size);
}

const char *zv_log_bare(const char *text, char *buf, size_t size) {
    return escaped_field(text, Field::kBare, buf, size);
}

const char *zv_log_escaped(const char *text, char *buf, size_t size) {
    return escaped_field(text, Field::kLine, buf, size);
}

int zv_log_fd(void) {
    return zv_logfile_fd();
}

int zv_log_write_raw(const char *buf, size_t len) {
    if (!buf || len == 0)
        return 0;
    int saved = errno;
    int result = 0;
    int fds[2] = {STDERR_FILENO, zv_logfile_fd()};
    for (int fd : fds) {
        if (fd < 0)
            continue;
        size_t off = 0;
        while (off < len) {
            ssize_t n = write(fd, buf + off, len - off);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (!result)
                    result = errno;
                break;
            }
            off += (size_t)n;
        }
    }
    errno = saved;
    return result;
}
