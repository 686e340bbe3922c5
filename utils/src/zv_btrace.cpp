/*
 * zv_btrace.cpp - call stacks as text, the fatal-signal handler and signal
 * names.
 */
#include "zv_btrace.h"

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

#include "zv_hash.h"
#include "zv_logsink.h"
#include "zv_str.h"

namespace {

constexpr int kToFrames = 65;
constexpr int kLogFrames = 66;
constexpr size_t kLineSize = 1024;
constexpr int kAddrDigits = 16;

/* Linux numbering; the index is the signal number. */
constexpr const char *kSignalNames[32] = {
    nullptr,     "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS",
};
static_assert(SIGHUP == 1 && SIGABRT == 6 && SIGBUS == 7 && SIGFPE == 8 && SIGUSR1 == 10 &&
                  SIGSEGV == 11 && SIGSTKFLT == 16 && SIGCHLD == 17 && SIGSTOP == 19 &&
                  SIGIO == 29 && SIGPWR == 30 && SIGSYS == 31,
              "the name table follows Linux numbering");

constexpr int kFatalSignals[] = {SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGQUIT};

/* Raised by the kernel for the instruction that faulted, which runs again if the handler
   returns; the other fatal signal (SIGQUIT) only ever comes from outside the thread. */
bool is_fault_signal(int sig) {
    return sig == SIGSEGV || sig == SIGILL || sig == SIGFPE || sig == SIGBUS;
}

std::atomic<int> g_initialized{0};

/*
 * The dispositions the handler stands in front of, by signal number: the application's
 * handlers it hands signals to, and what cleanup gives back. Written by zv_btrace_init before
 * the handler is installed, never cleared: a signal that arrives while cleanup runs still
 * finds them.
 */
struct sigaction g_prev[32];

/* --- stack text through the bounded append ---------------------------- */

void append_summary(char *buf, size_t size, size_t *pos, void *const *frames, int n,
                    uint64_t hash) {
    if (n <= 0) {
        zv_str_to(buf, "Backtrace unavailable.", size, pos);
        return;
    }
    if (zv_str_printf_to(buf, size, pos, "Backtrace hash:%#x ",
                         static_cast<unsigned>(hash & 0xffffffffu)) != 0)
        return;
    for (int i = 0; i < n; i++) {
        if (zv_str_printf_to(buf, size, pos, "0x%.*lx ", kAddrDigits,
                             reinterpret_cast<unsigned long>(frames[i])) != 0)
            return;
    }
}

void append_frame(char *buf, size_t size, size_t *pos, int index, void *addr) {
    zv_str_printf_to(buf, size, pos, "%2d:0x%.*lx", index, kAddrDigits,
                     reinterpret_cast<unsigned long>(addr));
    Dl_info info;
    if (dladdr(addr, &info) == 0)
        return;
    zv_str_printf_to(buf, size, pos, " %s", info.dli_fname != nullptr ? info.dli_fname : "");
    if (info.dli_sname != nullptr) {
        uint32_t off = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(addr)) -
                       static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info.dli_saddr));
        zv_str_printf_to(buf, size, pos, " %s+%d", info.dli_sname, static_cast<int32_t>(off));
    }
}

int capture(void **frames, int max, uint64_t *hash) {
    int n = backtrace(frames, max);
    if (n < 0)
        n = 0;
    if (hash != nullptr)
        *hash = zv_fnv_hash(frames, static_cast<size_t>(n) * sizeof(void *));
    return n;
}

/* --- the fatal-signal handler ----------------------------------------- */
/*
 * Everything below runs inside a signal handler that may have interrupted
 * malloc, stdio or the logger itself: it formats by hand into static buffers
 * and uses only write(2), clock_gettime, getpid, fsync, sigaction and abort
 * (plus backtrace and backtrace_symbols_fd, whose library is loaded at
 * install time so that they need no allocation).
 */

/* Seconds east of UTC, taken at install time: localtime is not usable here. */
long g_utc_offset = 0;
/* Set by the first thread that enters the handler. */
std::atomic<int> g_in_handler{0};

struct RawBuf {
    char b[kLineSize + 160];
    size_t n = 0;

    void reset() { n = 0; }
    void put(const char *s, size_t len) {
        for (size_t i = 0; i < len && n < sizeof(b); i++)
            b[n++] = s[i];
    }
    void put(const char *s) { put(s, strlen(s)); }
    void put(const RawBuf &o) { put(o.b, o.n); }
    void dec(int64_t v, int width) /* blank-padded, as "%*d" */
    {
        char tmp[24];
        size_t k = 0;
        bool neg = v < 0;
        uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        do {
            tmp[k++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (neg)
            tmp[k++] = '-';
        for (int pad = width - static_cast<int>(k); pad > 0; pad--)
            put(" ", 1);
        while (k > 0)
            put(&tmp[--k], 1);
    }
    void zdec(uint64_t v, int width) /* zero-padded */
    {
        char tmp[24];
        size_t k = 0;
        do {
            tmp[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        for (int pad = width - static_cast<int>(k); pad > 0; pad--)
            put("0", 1);
        while (k > 0)
            put(&tmp[--k], 1);
    }
    void hex(uint64_t v, int digits) {
        char tmp[16];
        size_t k = 0;
        do {
            tmp[k++] = "0123456789abcdef"[v & 0xf];
            v >>= 4;
        } while (v != 0);
        for (int pad = digits - static_cast<int>(k); pad > 0; pad--)
            put("0", 1);
        while (k > 0)
            put(&tmp[--k], 1);
    }
};

RawBuf g_text;   /* one line of text, without level name */
RawBuf g_stderr; /* "ERR " and the text */
RawBuf g_record; /* file header, "ERR " and the text */

/* Writes all of |len| bytes; errors are ignored, the process is ending anyway. */
void write_all(int fd, const char *p, size_t len) {
    while (len > 0) {
        ssize_t w = write(fd, p, len);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        len -= static_cast<size_t>(w);
    }
}

/* Civil date from days since 1970-01-01 (proleptic Gregorian). */
void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

/* The logger's record header: "YYYY-MM-DD hh:mm:ss [pid-thread] ". */
void put_header(RawBuf *r) {
    struct timespec ts = {0, 0};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
        ts.tv_sec = 0;
    int64_t t = static_cast<int64_t>(ts.tv_sec) + g_utc_offset;
    int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    int64_t secs = t - days * 86400;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, &y, &m, &d);
    r->zdec(static_cast<uint64_t>(y), 4);
    r->put("-");
    r->zdec(m, 2);
    r->put("-");
    r->zdec(d, 2);
    r->put(" ");
    r->zdec(static_cast<uint64_t>(secs / 3600), 2);
    r->put(":");
    r->zdec(static_cast<uint64_t>(secs / 60 % 60), 2);
    r->put(":");
    r->zdec(static_cast<uint64_t>(secs % 60), 2);
    r->put(" [");
    r->hex(static_cast<uint64_t>(getpid()), 1);
    r->put("-0x");
    r->hex(static_cast<uint64_t>(pthread_self()), 1);
    r->put("] ");
}

/*
 * Writes g_text as one ERR line to standard error and to the log file. With
 * |frame| the line is completed by the platform's symbol text for it (which
 * ends the line); otherwise a newline ends it.
 */
void emit(void *frame) {
    g_stderr.reset();
    g_stderr.put("ERR ");
    g_stderr.put(g_text);
    if (frame == nullptr)
        g_stderr.put("\n");
    write_all(STDERR_FILENO, g_stderr.b, g_stderr.n);
    if (frame != nullptr)
        backtrace_symbols_fd(&frame, 1, STDERR_FILENO);

    int fd = zv_logsink_fd();
    if (fd < 0 || fd == STDERR_FILENO)
        return;
    g_record.reset();
    put_header(&g_record);
    g_record.put(g_stderr);
    write_all(fd, g_record.b, g_record.n);
    if (frame != nullptr)
        backtrace_symbols_fd(&frame, 1, fd);
}

/*
 * The innermost hand-off under way on this thread: the signal the handler gave the
 * application's handler (0: none), the arguments it gave and the frame it gave them from.
 * Kept by value (initial-exec: reading it never allocates); each hand-off puts back the one
 * it found when the application's handler returns.
 */
struct HandOff {
    int sig;
    const siginfo_t *info;
    const void *context;
    uintptr_t frame;
};
thread_local HandOff t_hand_off
    __attribute__((tls_model("initial-exec"))) = {0, nullptr, nullptr, 0};

/*
 * Whether this call of the handler, whose frame is at |frame|, came back through the
 * application's handler of this thread's innermost hand-off of |sig|. An application handler
 * that chains to the one it displaced, armed both before and after the library's, calls the
 * library's with the arguments it got, which hands the signal to it again, until the stack
 * runs out. Only a call deeper on the stack than the hand-off can have come from it. A record
 * left behind by a handler that jumped out (siglongjmp) names other arguments: a new delivery
 * with the same ones would have its frame where the old call had, not below the hand-off.
 */
bool came_back(int sig, const siginfo_t *info, const void *context, const void *frame) {
    const HandOff &h = t_hand_off;
    return h.sig == sig && reinterpret_cast<uintptr_t>(frame) < h.frame &&
           (h.info == info || h.context == context);
}

/*
 * The application's own disposition of |sig| decides where it has one: its handler runs, as
 * the kernel would have run it (its mask and flags), and whatever it does stands; a fault
 * signal it ignores and that was sent (kill, raise) stays ignored. True when it decided. A
 * fault the kernel raised for an instruction cannot be ignored (returning would run the
 * instruction again), nor can a disposition left at the default: those are reported here.
 * (An ignored SIGQUIT never gets here: zv_btrace_init leaves it alone.)
 */
bool hand_to_application(int sig, siginfo_t *info, void *context) {
    const struct sigaction &prev = g_prev[sig];
    if (prev.sa_handler == SIG_DFL)
        return false;
    if (prev.sa_handler == SIG_IGN)
        return info == nullptr || info->si_code <= 0;
    if ((prev.sa_flags & SA_RESETHAND) != 0) {
        struct sigaction dfl;
        memset(&dfl, 0, sizeof(dfl));
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(sig, &dfl, nullptr);
    }
    sigset_t mask;
    if (context != nullptr)
        mask = static_cast<ucontext_t *>(context)->uc_sigmask;
    else
        sigemptyset(&mask);
    sigorset(&mask, &mask, &prev.sa_mask);
    if ((prev.sa_flags & SA_NODEFER) == 0)
        sigaddset(&mask, sig);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    const HandOff outer = t_hand_off;
    t_hand_off = {sig, info, context, reinterpret_cast<uintptr_t>(__builtin_frame_address(0))};
    if ((prev.sa_flags & SA_SIGINFO) != 0)
        prev.sa_sigaction(sig, info, context);
    else
        prev.sa_handler(sig);
    t_hand_off = outer;
    return true;
}

void fault_handler(int sig, siginfo_t *info, void *context) {
    /* Back through the application's handler: handing the signal over again would loop. */
    const bool looped = came_back(sig, info, context, __builtin_frame_address(0));
    if (!looped && sig > 0 && sig < 32 && hand_to_application(sig, info, context))
        return;
    if (looped) {
        /* Called, not delivered: block what a delivery would have blocked. */
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
    }
    /* A second faulting thread waits (all signals blocked) for the first to abort. */
    if (g_in_handler.exchange(1) != 0) {
        for (;;)
            pause();
    }

    g_text.reset();
    g_text.put("Process received signal ");
    g_text.put(zv_signal2str(sig));
    g_text.put("(");
    g_text.dec(sig, 0);
    g_text.put(")");
    emit(nullptr);

    static void *frames[kLogFrames];
    int n = backtrace(frames, kLogFrames);
    if (n < 0)
        n = 0;
    uint64_t hash = zv_fnv_hash(frames, static_cast<size_t>(n) * sizeof(void *));

    g_text.reset();
    if (n == 0) {
        g_text.put("Backtrace unavailable.");
    } else {
        g_text.put("Backtrace hash:");
        uint32_t h = static_cast<uint32_t>(hash);
        if (h != 0)
            g_text.put("0x");
        g_text.hex(h, 1);
        g_text.put(" ");
        for (int i = 0; i < n && g_text.n + 2 + kAddrDigits + 1 < kLineSize; i++) {
            g_text.put("0x");
            g_text.hex(reinterpret_cast<uintptr_t>(frames[i]), kAddrDigits);
            g_text.put(" ");
        }
    }
    emit(nullptr);
    for (int i = 0; i < n; i++) {
        g_text.reset();
        g_text.dec(i, 2);
        g_text.put(":0x");
        g_text.hex(reinterpret_cast<uintptr_t>(frames[i]), kAddrDigits);
        g_text.put(" ");
        emit(frames[i]);
    }

    int fd = zv_logsink_fd();
    if (fd >= 0 && fd != STDERR_FILENO)
        fsync(fd); /* best effort: nothing is left to report a failure to */

    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    if (looped) {
        /* The process ends of the signal itself, as it would have without either handler. */
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        raise(sig);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    }
    sigaction(SIGABRT, &dfl, nullptr);
    abort();
}

} // namespace

extern "C" {

int zv_btrace(void **frames, int max, uint64_t *hash) {
    if (frames == nullptr || max <= 0) {
        if (hash != nullptr)
            *hash = zv_fnv_hash(nullptr, 0);
        return 0;
    }
    return capture(frames, max, hash);
}

int zv_btrace_to(char *buf, size_t size, size_t *pos) {
    if (buf == nullptr)
        return EINVAL;
    size_t start = pos != nullptr ? *pos : 0;
    if (start >= size)
        return EINVAL;
    buf[start] = '\0';
    size_t p = start;

    void *frames[kToFrames];
    uint64_t hash = 0;
    int n = capture(frames, kToFrames, &hash);
    append_summary(buf, size, &p, frames, n, hash);
    zv_str_to(buf, "\n", size, &p);
    for (int i = 0; i < n; i++) {
        append_frame(buf, size, &p, i, frames[i]);
        zv_str_to(buf, "\n", size, &p);
    }
    if (pos != nullptr)
        *pos = p;
    return 0;
}

void zv_btrace_log(void) {
    void *frames[kLogFrames];
    uint64_t hash = 0;
    int n = capture(frames, kLogFrames, &hash);
    char line[kLineSize];
    size_t pos = 0;
    line[0] = '\0';
    append_summary(line, sizeof(line), &pos, frames, n, hash);
    zv_logsink_err("%s", line);
    for (int i = 0; i < n; i++) {
        pos = 0;
        line[0] = '\0';
        append_frame(line, sizeof(line), &pos, i, frames[i]);
        zv_logsink_err("%s", line);
    }
}

void zv_btrace_init(void) {
    if (g_initialized.exchange(1) != 0)
        return;

    time_t now = time(nullptr);
    struct tm tm;
    if (now != static_cast<time_t>(-1) && localtime_r(&now, &tm) != nullptr)
        g_utc_offset = tm.tm_gmtoff;

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = fault_handler;
    /* On the application's alternate stack where it set one up: a handler of its own for a
       stack overflow still gets the signal. */
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&sa.sa_mask);
    for (int sig : kFatalSignals) {
        struct sigaction prev;
        if (sigaction(sig, nullptr, &prev) != 0)
            continue; /* a signal that cannot be caught stays as it is */
        /* An ignored signal that only comes from outside (a terminal's quit key) stays ignored,
           also for the programs the application starts: a handler would not survive their exec,
           an ignored disposition does. An ignored fault signal still gets the handler: a real
           fault cannot be ignored, and the report tells where it happened. */
        if (prev.sa_handler == SIG_IGN && !is_fault_signal(sig))
            continue;
        if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction == fault_handler) {
            /* Left by an earlier installation: standing in front of itself would loop. */
            memset(&prev, 0, sizeof(prev));
            prev.sa_handler = SIG_DFL;
            sigemptyset(&prev.sa_mask);
        }
        g_prev[sig] = prev;
        sigaction(sig, &sa, nullptr);
    }

    /* Loads the unwinder now: its first use allocates, which the handler must not. */
    void *frames[kLogFrames];
    capture(frames, kLogFrames, nullptr);
}

int zv_btrace_cleanup(void) {
    const int was = g_initialized.exchange(0);
    if (was == 0)
        return 0;
    for (int sig : kFatalSignals) {
        /* A handler the application installed since then is its own, and stays. */
        struct sigaction now;
        if (sigaction(sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 &&
            now.sa_sigaction == fault_handler)
            sigaction(sig, &g_prev[sig], nullptr);
    }
    return was;
}

const char *zv_signal2str(int sig) {
    if (sig < 1 || sig > 31)
        return "UNKNOWN SIGNAL";
    return kSignalNames[sig];
}

int zv_str2signal(const char *name) {
    if (name != nullptr) {
        for (int sig = 1; sig <= 31; sig++) {
            const char *full = kSignalNames[sig];
            if (strcasecmp(name, full) == 0 || strcasecmp(name, full + 3) == 0)
                return sig;
        }
        if (strcasecmp(name, "SIGIOT") == 0 || strcasecmp(name, "IOT") == 0)
            return SIGABRT;
    }
    zv_logsink_err("unrecognized signame %s", name != nullptr ? name : "(null)");
    return -1;
}

const char *zv_exc2str(int) {
    return "UNKNOWN EXCEPTION";
}

int zv_str2exc(const char *) {
    return -1;
}

} // extern "C"
