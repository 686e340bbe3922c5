#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/terminal_signal.h"
#include "support/zv_log_fixture.h"
#include "zv_btrace.h"
#include "zv_hash.h"
#include "zv_log.h"

namespace {

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

bool starts_with(const std::string &s, const std::string &prefix) {
    return s.rfind(prefix, 0) == 0;
}

// --- signal names --------------------------------------------------------------

TEST(ZvSignalNames, FollowLinuxNumbering) {
    const struct {
        int sig;
        const char *name;
    } cases[] = {
        {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},
        {SIGILL, "SIGILL"},       {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"},
        {SIGBUS, "SIGBUS"},       {SIGFPE, "SIGFPE"},       {SIGKILL, "SIGKILL"},
        {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"},     {SIGUSR2, "SIGUSR2"},
        {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"},
        {SIGSTKFLT, "SIGSTKFLT"}, {SIGCHLD, "SIGCHLD"},     {SIGCONT, "SIGCONT"},
        {SIGSTOP, "SIGSTOP"},     {SIGTSTP, "SIGTSTP"},     {SIGTTIN, "SIGTTIN"},
        {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},       {SIGXCPU, "SIGXCPU"},
        {SIGXFSZ, "SIGXFSZ"},     {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
        {SIGWINCH, "SIGWINCH"},   {SIGIO, "SIGIO"},         {SIGPWR, "SIGPWR"},
        {SIGSYS, "SIGSYS"},
    };
    ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), 31u);
    for (const auto &c : cases) {
        EXPECT_STREQ(zv_signal2str(c.sig), c.name) << c.sig;
        EXPECT_EQ(zv_str2signal(c.name), c.sig) << c.name;
        EXPECT_EQ(zv_str2signal(c.name + 3), c.sig) << c.name + 3;
    }
    for (int sig : {0, 32, -1, 64})
        EXPECT_STREQ(zv_signal2str(sig), "UNKNOWN SIGNAL") << sig;
}

TEST(ZvSignalNames, TextsMatchWholeAndCaseInsensitively) {
    zvtest::LogCapture logs(false);
    ASSERT_EQ(logs.init_rc(), 0);
    const struct {
        const char *text;
        int sig;
    } cases[] = {
        {"hup", SIGHUP},  {"SIGHUP", SIGHUP},  {"SigHup", SIGHUP},
        {"iot", SIGABRT}, {"SIGIOT", SIGABRT}, {"sigsegv", SIGSEGV},
        {"SIGHUPX", -1},  {"HU", -1},          {"", -1},
        {"SIG", -1},      {" HUP", -1},
    };
    for (const auto &c : cases) {
        logs.clear();
        EXPECT_EQ(zv_str2signal(c.text), c.sig) << "'" << c.text << "'";
        const std::vector<std::string> lines = logs.lines();
        if (c.sig == -1) {
            ASSERT_EQ(lines.size(), 1u) << c.text;
            EXPECT_EQ(lines[0], std::string("ERR unrecognized signame ") + c.text);
        } else {
            EXPECT_TRUE(lines.empty()) << c.text;
        }
    }
    logs.clear();
    EXPECT_EQ(zv_str2signal(nullptr), -1);
    EXPECT_EQ(logs.lines().size(), 1u);
}

TEST(ZvSignalNames, ExceptionsDoNotExistHere) {
    EXPECT_STREQ(zv_exc2str(0), "UNKNOWN EXCEPTION");
    EXPECT_STREQ(zv_exc2str(5), "UNKNOWN EXCEPTION");
    EXPECT_EQ(zv_str2exc("EXCEPTION_ACCESS_VIOLATION"), -1);
}

// --- capture and stack text ---------------------------------------------------

TEST(ZvBtrace, CapturesFramesAndHashesTheirAddresses) {
    void *frames[65];
    uint64_t hash = 0;
    int n = zv_btrace(frames, 65, &hash);
    ASSERT_GT(n, 1);
    EXPECT_LE(n, 65);
    EXPECT_EQ(hash, zv_fnv_hash(frames, static_cast<size_t>(n) * sizeof(void *)));
    EXPECT_EQ(zv_btrace(frames, 1, nullptr), 1);
    EXPECT_EQ(zv_btrace(nullptr, 65, nullptr), 0);
    EXPECT_EQ(zv_btrace(frames, 0, &hash), 0);
}

TEST(ZvBtraceTo, WritesSummaryAndOneLinePerFrame) {
    char buf[16384];
    memset(buf, 'x', sizeof(buf)); // no position: starts at 0 whatever is there
    ASSERT_EQ(zv_btrace_to(buf, sizeof(buf), nullptr), 0);
    std::vector<std::string> lines = split_lines(buf);
    ASSERT_GE(lines.size(), 3u);
    ASSERT_TRUE(starts_with(lines[0], "Backtrace hash:0x")) << lines[0];

    // The summary lists every frame as "0x" and 16 digits, one per per-frame line.
    size_t frames = lines.size() - 1;
    std::istringstream summary(lines[0].substr(strlen("Backtrace hash:")));
    std::string word;
    summary >> word; // the hash
    for (size_t i = 0; i < frames; i++) {
        ASSERT_TRUE(summary >> word) << "summary lists fewer addresses than frames";
        EXPECT_EQ(word.size(), 18u) << word;
        EXPECT_TRUE(starts_with(word, "0x")) << word;
        char prefix[32];
        snprintf(prefix, sizeof(prefix), "%2zu:", i);
        EXPECT_TRUE(starts_with(lines[i + 1], std::string(prefix) + word)) << lines[i + 1];
    }
    EXPECT_FALSE(summary >> word);
    // The frame inside the library resolves to its exported symbol.
    EXPECT_NE(std::string(buf).find(" zv_btrace_to+"), std::string::npos) << buf;
    EXPECT_EQ(buf[strlen(buf) - 1], '\n');
}

TEST(ZvBtraceTo, AppendsAtThePositionAndAdvancesIt) {
    char buf[16384] = "prefix:";
    size_t pos = 7;
    ASSERT_EQ(zv_btrace_to(buf, sizeof(buf), &pos), 0);
    EXPECT_TRUE(starts_with(buf, "prefix:Backtrace hash:0x")) << buf;
    EXPECT_EQ(pos, strlen(buf));

    // A second call continues after the first text.
    size_t first = pos;
    ASSERT_EQ(zv_btrace_to(buf, sizeof(buf), &pos), 0);
    EXPECT_TRUE(starts_with(buf + first, "Backtrace hash:0x"));
    EXPECT_EQ(pos, strlen(buf));
}

TEST(ZvBtraceTo, CutsToTheBufferAndStaysTerminated) {
    for (size_t size : {1u, 2u, 20u, 100u, 300u}) {
        std::vector<char> buf(size + 8, '#');
        size_t pos = 0;
        ASSERT_EQ(zv_btrace_to(buf.data(), size, &pos), 0) << size;
        EXPECT_LT(pos, size);
        EXPECT_EQ(strlen(buf.data()), pos);
        EXPECT_TRUE(starts_with("Backtrace hash:0x", std::string(buf.data()).substr(0, 17)))
            << size;
        for (size_t i = size; i < size + 8; i++)
            EXPECT_EQ(buf[i], '#') << "wrote past the buffer of " << size;
    }
}

TEST(ZvBtraceTo, RejectsBadArguments) {
    size_t pos = 0;
    EXPECT_EQ(zv_btrace_to(nullptr, 100, &pos), EINVAL);
    char buf[8] = "abc";
    pos = 8;
    EXPECT_EQ(zv_btrace_to(buf, sizeof(buf), &pos), EINVAL);
    EXPECT_EQ(pos, 8u);
    EXPECT_EQ(zv_btrace_to(buf, 0, nullptr), EINVAL);
}

TEST(ZvBtraceLog, LogsOneErrLinePerTextLine) {
    std::vector<std::string> lines;
    {
        zvtest::LogCapture logs(false);
        ASSERT_EQ(logs.init_rc(), 0);
        zv_btrace_log();
        lines = logs.lines();
    }
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(starts_with(lines[0], "ERR Backtrace hash:0x")) << lines[0];
    EXPECT_LE(lines[0].size(), strlen("ERR ") + 1023); // one 1024-byte line at most
    for (size_t i = 1; i < lines.size(); i++) {
        char prefix[40];
        snprintf(prefix, sizeof(prefix), "ERR %2zu:0x", i - 1);
        EXPECT_TRUE(starts_with(lines[i], prefix)) << lines[i];
    }
    EXPECT_LE(lines.size(), 67u);
}

// --- fault handler ------------------------------------------------------------

bool handler_installed(int sig) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0)
        return false;
    return (sa.sa_flags & SA_SIGINFO) != 0 && sa.sa_sigaction != nullptr;
}

void set_default(int sig) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(sig, &sa, nullptr), 0);
}

constexpr int kFatal[] = {SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGQUIT};

// The application's handlers: each records its signal.
int g_seen[32];
void app_siginfo_handler(int sig, siginfo_t *, void *) {
    g_seen[sig]++;
}
void app_plain_handler(int sig) {
    g_seen[sig]++;
}

void set_app_handler(int sig, bool siginfo) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    if (siginfo) {
        sa.sa_sigaction = app_siginfo_handler;
        sa.sa_flags = SA_SIGINFO;
    } else {
        sa.sa_handler = app_plain_handler;
    }
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(sig, &sa, nullptr), 0);
}

bool has_app_handler(int sig) {
    struct sigaction sa;
    return sigaction(sig, nullptr, &sa) == 0 &&
           ((sa.sa_flags & SA_SIGINFO) != 0 ? sa.sa_sigaction == app_siginfo_handler
                                            : sa.sa_handler == app_plain_handler);
}

bool at_default(int sig) {
    struct sigaction sa;
    return sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL;
}

TEST(ZvBtraceInit, InstallsOnceAndCleanupGivesTheDispositionsBack) {
    EXPECT_EQ(zv_btrace_cleanup(), 0);
    for (int sig : kFatal)
        set_default(sig);
    zv_btrace_init();
    for (int sig : kFatal)
        EXPECT_TRUE(handler_installed(sig)) << zv_signal2str(sig);
    EXPECT_FALSE(handler_installed(SIGTERM));

    set_app_handler(SIGSEGV, false); // the application's own, after the start
    zv_btrace_init();                // already installed: does nothing
    EXPECT_TRUE(has_app_handler(SIGSEGV));

    EXPECT_EQ(zv_btrace_cleanup(), 1);
    EXPECT_EQ(zv_btrace_cleanup(), 0);
    EXPECT_TRUE(has_app_handler(SIGSEGV)); // installed since: it stays
    for (int sig : {SIGILL, SIGFPE, SIGBUS, SIGQUIT})
        EXPECT_TRUE(at_default(sig)) << zv_signal2str(sig) << " is not given back";
    zv_btrace_init();
    EXPECT_TRUE(handler_installed(SIGSEGV));
    EXPECT_EQ(zv_btrace_cleanup(), 1);
    EXPECT_TRUE(has_app_handler(SIGSEGV));
    for (int sig : kFatal)
        set_default(sig);
}

class ZvFaultHandler : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Left at the default action (a sanitizer's handler, where one runs, is put aside first).
TEST_P(ZvFaultHandler, ReportsTheSignalAndStackOnStderrThenAborts) {
    const int sig = GetParam();
    const std::string expect = std::string("ERR Process received signal ") + zv_signal2str(sig) +
                               "\\(" + std::to_string(sig) + "\\)\n" +
                               "ERR Backtrace hash:0x[0-9a-f]+ (0x[0-9a-f]{16} )+\n" +
                               "ERR  0:0x[0-9a-f]{16} ";
    EXPECT_EXIT(
        {
            set_default(sig);
            zv_btrace_init();
            raise(sig);
        },
        ::testing::KilledBySignal(SIGABRT), expect);
}

// The application's handler gets the signal, in either form, and the process goes on; after
// cleanup the handler is the application's again. (The library's report and abort stood in
// its place, for good.)
TEST_P(ZvFaultHandler, HandsTheSignalToTheApplicationsHandler) {
    const int sig = GetParam();
    for (bool siginfo : {true, false}) {
        EXPECT_EXIT(
            {
                set_app_handler(sig, siginfo);
                zv_btrace_init();
                raise(sig);
                const bool handed = g_seen[sig] == 1;
                zv_btrace_cleanup();
                const bool back = has_app_handler(sig);
                raise(sig);
                fprintf(stderr, "handed=%d back=%d seen=%d\n", handed, back, g_seen[sig]);
                _exit(handed && back && g_seen[sig] == 2 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "handed=1 back=1 seen=2")
            << (siginfo ? "SA_SIGINFO handler" : "plain handler");
    }
}

INSTANTIATE_TEST_SUITE_P(FatalSignals, ZvFaultHandler,
                         ::testing::Values(SIGSEGV, SIGFPE, SIGILL, SIGBUS, SIGQUIT),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(zv_signal2str(info.param) + 3);
                         });

// A real fault (a write to a read-only page) reaches the application's recovering handler,
// which jumps back out of it: the process goes on. So do a second and a third fault at the
// same place: a handler that jumped out leaves nothing behind that takes the next delivery for
// a call back through it.
sigjmp_buf g_recover;
void recover(int, siginfo_t *, void *) {
    siglongjmp(g_recover, 1);
}

TEST(ZvFaultHandlerChain, AFaultReachesTheApplicationsRecoveringHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct sigaction sa;
            memset(&sa, 0, sizeof(sa));
            sa.sa_sigaction = recover;
            sa.sa_flags = SA_SIGINFO;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGSEGV, &sa, nullptr);
            zv_btrace_init();
            void *page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (page == MAP_FAILED)
                _exit(2);
            volatile int recovered = 0;
            while (recovered < 3) {
                if (sigsetjmp(g_recover, 1) == 0) {
                    *static_cast<volatile char *>(page) = 1;
                    _exit(3); // the write went through
                }
                recovered = recovered + 1;
            }
            fprintf(stderr, "recovered %d times\n", recovered);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "recovered 3 times");
}

// A signal the application ignores stays ignored when it is sent; a fault the kernel raises
// cannot be ignored and is reported. (A sent one ended the process.)
TEST(ZvFaultHandlerChain, AnIgnoredSignalStaysIgnored) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            signal(SIGQUIT, SIG_IGN);
            zv_btrace_init();
            raise(SIGQUIT);
            fprintf(stderr, "still here\n");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "still here");
    EXPECT_EXIT(
        {
            signal(SIGSEGV, SIG_IGN);
            zv_btrace_init();
            void *page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            *static_cast<volatile char *>(page) = 1;
            _exit(3);
        },
        ::testing::KilledBySignal(SIGABRT), "ERR Process received signal SIGSEGV");
}

// An ignored SIGQUIT is left alone: the terminal's stays ignored, and the disposition is the
// one the application's children inherit. (The handler stood in front of it and took the
// terminal's code for a fault's: the process aborted with a report.)
TEST(ZvFaultHandlerChain, AnIgnoredQuitFromTheTerminalStaysIgnored) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            signal(SIGQUIT, SIG_IGN);
            zv_btrace_init();
            struct sigaction now;
            const bool left = sigaction(SIGQUIT, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
            const int sent = zvtest::send_as_terminal(SIGQUIT);
            fprintf(stderr, "still here: left=%d sent=%d\n", left, sent);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "still here: left=1 sent=0");
}

// An application's crash handler that chains to the disposition it displaced, armed before
// the library's handler and again after it (the second arming displaced the library's, and
// the library's stands in front of the first): the signal goes round once, then the library
// reports it once and the process ends of the signal itself. (The two handlers called each
// other until the stack ran out: the process died without a report.)
struct sigaction g_displaced; // the application's last arming displaced this
void chaining_handler(int sig, siginfo_t *info, void *context) {
    static const char text[] = "the application's handler\n";
    (void)!write(STDERR_FILENO, text, sizeof(text) - 1);
    if ((g_displaced.sa_flags & SA_SIGINFO) != 0) {
        g_displaced.sa_sigaction(sig, info, context);
    } else if (g_displaced.sa_handler == SIG_DFL) {
        signal(sig, SIG_DFL);
        raise(sig);
    } else if (g_displaced.sa_handler != SIG_IGN) {
        g_displaced.sa_handler(sig);
    }
}

void arm_chaining_handler(int sig) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = chaining_handler;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, &g_displaced);
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

TEST(ZvFaultHandlerChain, AChainingHandlerArmedAroundTheLibrarysEndsInOneReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto once_reported = [](const std::string &err) {
        return count_of(err, "ERR Process received signal SIGSEGV(11)") == 1 &&
               count_of(err, "ERR Backtrace hash:") == 1 &&
               count_of(err, "the application's handler") >= 1;
    };
    EXPECT_EXIT(
        {
            set_default(SIGSEGV);
            arm_chaining_handler(SIGSEGV);
            zv_btrace_init();
            arm_chaining_handler(SIGSEGV);
            void *page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (page == MAP_FAILED)
                _exit(2);
            *static_cast<volatile char *>(page) = 1;
            _exit(3);
        },
        ::testing::KilledBySignal(SIGSEGV), ::testing::Truly(once_reported));
}

TEST(ZvFaultHandlerLogFile, WritesTheRecordsIntoTheLiveLogFile) {
    // The child must see this test's folder: fork it, don't re-run the test.
    GTEST_FLAG_SET(death_test_style, "fast");
    zvtest::TempDir dir;
    const std::string path = dir.join("fault.log");
    EXPECT_EXIT(
        {
            set_default(SIGSEGV);
            if (zv_log_init(ZV_LOGTYPE_FILE, path.c_str()) != 0)
                _exit(3);
            zv_err("before the fault");
            raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGABRT), "ERR Process received signal SIGSEGV");

    const std::string text = dir.read("fault.log");
    std::vector<std::string> lines = split_lines(text);
    size_t at = 0;
    while (at < lines.size() && lines[at].find("Process received signal") == std::string::npos)
        at++;
    ASSERT_LT(at + 2, lines.size()) << text;
    // The handler's records carry the logger's header: date, time, [pid-thread].
    const std::string &rec = lines[at];
    ASSERT_GE(rec.size(), 22u);
    EXPECT_EQ(rec[4], '-');
    EXPECT_EQ(rec[7], '-');
    EXPECT_EQ(rec[13], ':');
    EXPECT_EQ(rec[19], ' ');
    EXPECT_EQ(rec[20], '[');
    EXPECT_NE(rec.find("] ERR Process received signal SIGSEGV(11)"), std::string::npos) << rec;
    EXPECT_NE(lines[at + 1].find("] ERR Backtrace hash:0x"), std::string::npos) << lines[at + 1];
    EXPECT_NE(lines[at + 2].find("] ERR  0:0x"), std::string::npos) << lines[at + 2];
    EXPECT_NE(text.find("ERR before the fault"), std::string::npos);
}

} // namespace
