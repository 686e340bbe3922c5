/*
 * app_cases.h - runs the cases of an install program (tests/install/app_*.c),
 * each in a process of its own (the library's state is the process's),
 * within a bound, and prints how each ended.
 *
 *   #define APP_CASE_BOUND_S 300          (before the include; default 180)
 *   #include "app_cases.h"
 *   static void my_case(void) { ... failures++ on each failure ... }
 *   failed += run_case("my case", my_case, "holds");
 *
 * A case that does not end within its bound is reported and ended. Header
 * only: a program includes it once.
 */
#ifndef APP_CASES_H
#define APP_CASES_H

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef APP_CASE_BOUND_S
#define APP_CASE_BOUND_S 180
#endif

/* The running case's failures, and its name. */
static int failures;
static const char *current_case = "";

static void case_timed_out(int sig) {
    (void)sig;
    static const char text[] = "FAILED: a case did not end within its bound: ";
    (void)!write(STDOUT_FILENO, text, sizeof(text) - 1);
    (void)!write(STDOUT_FILENO, current_case, strlen(current_case));
    (void)!write(STDOUT_FILENO, "\n", 1);
    _exit(1);
}

/*
 * Runs |body| as the case |name| in a child process; prints "case <name>: <held>" when it ends
 * without a failure, else "FAILED: case <name>". Returns 0 or 1 (failed).
 */
static int run_case(const char *name, void (*body)(void), const char *held) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        current_case = name;
        signal(SIGALRM, case_timed_out);
        alarm(APP_CASE_BOUND_S);
        body();
        _exit(failures == 0 ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        printf("FAILED: case %s\n", name);
        return 1;
    }
    printf("case %s: %s\n", name, held);
    return 0;
}

#endif /* APP_CASES_H */
