/*
 * An application's handlers of the fatal signals across the library's life:
 * they run before vrelapi_init, still run while the library is started (its
 * fault handler hands each signal to them), and are the application's again
 * after vrelapi_cleanup. A signal the application ignores stays ignored
 * while the library runs, also SIGQUIT as a terminal's quit key sends it.
 * A crash handler that chains to the handler it displaced, armed before
 * vrelapi_init and again after it, ends in one report of the library and
 * the process dies of the signal. Exit status 0 when all of that holds; a
 * check that does not hold is printed.
 */
#define _GNU_SOURCE /* gettid, syscall */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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

/* SIGQUIT as a terminal sends it (si_code SI_KERNEL), to this thread: rt_tgsigqueueinfo lets
   a process give itself a signal with any code. 0 when sent. */
static int quit_as_terminal(void) {
    siginfo_t si;
    memset(&si, 0, sizeof(si));
    si.si_signo = SIGQUIT;
    si.si_code = SI_KERNEL;
    return (int)syscall(SYS_rt_tgsigqueueinfo, getpid(), gettid(), SIGQUIT, &si);
}

/* The crash handler: says it ran, then hands the signal to what its last arming displaced. */
static struct sigaction displaced;
static void chaining_handler(int sig, siginfo_t *info, void *context) {
    static const char text[] = "the application's crash handler ran\n";
    (void)!write(STDERR_FILENO, text, sizeof(text) - 1);
    if ((displaced.sa_flags & SA_SIGINFO) != 0) {
        displaced.sa_sigaction(sig, info, context);
    } else if (displaced.sa_handler == SIG_DFL) {
        signal(sig, SIG_DFL);
        raise(sig);
    } else if (displaced.sa_handler != SIG_IGN) {
        displaced.sa_handler(sig);
    }
}

static void arm_chaining_handler(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = chaining_handler;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &displaced);
}

static size_t count_of(const char *text, const char *what) {
    size_t n = 0;
    for (const char *at = strstr(text, what); at != NULL; at = strstr(at + 1, what))
        n++;
    return n;
}

/* In a child of its own: the handler armed around vrelapi_init, then a real fault (a write to
   a read-only page). Its standard error is read here. */
static void chained_crash_handler(void) {
    int err[2];
    if (pipe(err) != 0) {
        expect(0, "a pipe for the child's standard error", SIGSEGV);
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        close(err[1]);
        signal(SIGSEGV, SIG_DFL);
        arm_chaining_handler();
        if (vrelapi_init(lines_nowhere, 0) != 0)
            _exit(2);
        arm_chaining_handler();
        volatile char *page = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page != MAP_FAILED)
            *page = 1;
        _exit(3);
    }
    close(err[1]);
    static char text[1 << 20];
    size_t got = 0;
    ssize_t n;
    /* All of it is read, so that a child that loops never waits on a full pipe. */
    while ((n = read(err[0], text + got, sizeof(text) - 1 - got)) != 0) {
        if (n > 0)
            got += (size_t)n;
        if (got == sizeof(text) - 1)
            got = 0; /* only counts matter: keep the tail */
        if (n < 0)
            break;
    }
    text[got] = '\0';
    close(err[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        expect(0, "the crashing child could be waited for", SIGSEGV);
        return;
    }
    size_t reports = count_of(text, "ERR Process received signal SIGSEGV(11)");
    size_t ran = count_of(text, "the application's crash handler ran");
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV || reports != 1 || ran == 0) {
        printf("FAILED: the chaining crash handler: the child %s %d, with %zu reports of the "
               "library and %zu runs of the application's handler seen\n",
               WIFSIGNALED(status) ? "died of signal" : "exited with",
               WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status), reports, ran);
        failures++;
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

    /* Ignored, from the terminal: the process goes on, and the disposition its children
       inherit is still "ignored". */
    if (vrelapi_init(lines_nowhere, 0) != 0)
        return 2;
    expect(sigaction(SIGQUIT, NULL, &now) == 0 && now.sa_handler == SIG_IGN,
           "an ignored signal is left ignored while the library runs", SIGQUIT);
    expect(quit_as_terminal() == 0, "SIGQUIT sent as a terminal sends it", SIGQUIT);
    if (vrelapi_cleanup() != 0)
        return 2;

    chained_crash_handler();

    if (failures == 0)
        printf("check: the application's signal handlers work before vrelapi_init, after it "
               "and after vrelapi_cleanup; an ignored SIGQUIT stays ignored; a chaining crash "
               "handler ends in one report\n");
    return failures == 0 ? 0 : 1;
}
