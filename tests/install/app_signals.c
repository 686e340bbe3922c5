/*
 * An application's handlers of the fatal signals across the library's life:
 * they run before vrelapi_init, still run while the library is started (its
 * fault handler hands each signal to them), and are the application's again
 * after vrelapi_cleanup. A signal the application ignores stays ignored
 * while the library runs. Exit status 0 when all of that holds; a check
 * that does not hold is printed.
 */
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "vrelapi_session.h"

static const int fatal[] = {SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGQUIT};
#define FATAL_COUNT (sizeof(fatal) / sizeof(fatal[0]))

static volatile sig_atomic_t seen[32];
static int failures;

static void on_signal(int sig, siginfo_t *info, void *context) {
    (void)info;
    (void)context;
    seen[sig]++;
}

static void lines_nowhere(const char *line) {
    (void)line;
}

static void expect(int ok, const char *what, int sig) {
    if (!ok) {
        printf("FAILED: %s (%s)\n", what, strsignal(sig));
        failures++;
    }
}

static int handler_is_ours(int sig) {
    struct sigaction sa;
    return sigaction(sig, NULL, &sa) == 0 && (sa.sa_flags & SA_SIGINFO) != 0 &&
           sa.sa_sigaction == on_signal;
}

/* Each signal raised once more reaches the application's handler. */
static void raise_all(int times, const char *when) {
    for (size_t i = 0; i < FATAL_COUNT; i++) {
        raise(fatal[i]);
        expect(seen[fatal[i]] == times, when, fatal[i]);
    }
}

int main(void) {
    setvbuf(stdout, NULL, _IONBF, 0);
    for (size_t i = 0; i < FATAL_COUNT; i++) {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_sigaction = on_signal;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        if (sigaction(fatal[i], &sa, NULL) != 0)
            return 2;
    }
    raise_all(1, "the application's handler before vrelapi_init");

    if (vrelapi_init(lines_nowhere, 0) != 0)
        return 2;
    raise_all(2, "the application's handler after vrelapi_init");
    if (vrelapi_cleanup() != 0)
        return 2;
    for (size_t i = 0; i < FATAL_COUNT; i++)
        expect(handler_is_ours(fatal[i]), "the application's handler is back after vrelapi_cleanup",
               fatal[i]);
    raise_all(3, "the application's handler after vrelapi_cleanup");

    /* Ignored: the process goes on. */
    signal(SIGQUIT, SIG_IGN);
    if (vrelapi_init(lines_nowhere, 0) != 0)
        return 2;
    raise(SIGQUIT);
    if (vrelapi_cleanup() != 0)
        return 2;
    struct sigaction now;
    expect(sigaction(SIGQUIT, NULL, &now) == 0 && now.sa_handler == SIG_IGN,
           "an ignored signal stays ignored after vrelapi_cleanup", SIGQUIT);

    if (failures == 0)
        printf("check: the application's signal handlers work before vrelapi_init, after it "
               "and after vrelapi_cleanup\n");
    return failures == 0 ? 0 : 1;
}
