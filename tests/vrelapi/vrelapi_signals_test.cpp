// The application's handlers of the fatal signals across the library's life: vrelapi_init
// installs the library's fault handler in front of them, which hands each signal to the
// application's handler; vrelapi_cleanup gives the application its handlers back. A signal
// the application ignores stays ignored; one it left at the default action still ends the
// process with the library's report (tests/utils/src/zv_btrace_test.cpp).
#include <signal.h>
#include <string.h>

#include <atomic>

#include <gtest/gtest.h>

#include "support/terminal_signal.h"
#include "vrelapi_session.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGQUIT};

std::atomic<int> g_seen[32];

void app_handler(int sig, siginfo_t *, void *) {
    g_seen[sig].fetch_add(1);
}

void lines_nowhere(const char *) {}

struct sigaction current(int sig) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sigaction(sig, nullptr, &sa);
    return sa;
}

TEST(VrelapiSignals, TheApplicationsHandlersKeepWorkingAndComeBack) {
    for (int sig : kSignals) {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_sigaction = app_handler;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(sigaction(sig, &sa, nullptr), 0);
    }
    ASSERT_EQ(vrelapi_init(lines_nowhere, 0), 0);
    for (int sig : kSignals) {
        raise(sig);
        EXPECT_EQ(g_seen[sig].load(), 1) << strsignal(sig) << ": the application's handler";
    }
    ASSERT_EQ(vrelapi_cleanup(), 0);
    for (int sig : kSignals) {
        EXPECT_EQ(current(sig).sa_sigaction, app_handler) << strsignal(sig) << " after cleanup";
        raise(sig);
        EXPECT_EQ(g_seen[sig].load(), 2) << strsignal(sig);
    }
}

// Sent by another process or by the terminal, an ignored SIGQUIT is ignored: the library
// leaves the disposition alone, which is also what the application's children inherit.
TEST(VrelapiSignals, AnIgnoredSignalStaysIgnored) {
    ASSERT_NE(signal(SIGQUIT, SIG_IGN), SIG_ERR);
    ASSERT_EQ(vrelapi_init(lines_nowhere, 0), 0);
    EXPECT_EQ(current(SIGQUIT).sa_handler, SIG_IGN);
    raise(SIGQUIT); // the process goes on
    EXPECT_EQ(zvtest::send_as_terminal(SIGQUIT), 0);
    ASSERT_EQ(vrelapi_cleanup(), 0);
    EXPECT_EQ(current(SIGQUIT).sa_handler, SIG_IGN);
}

} // namespace
