/*
 * The case runner the install programs share: each case runs in a process of
 * its own (the library's state is the process's) within a generous bound, and
 * the program's process prints the case's verdict.
 *
 *   static void one_case(void) { ... failures++ for each check that fails ... }
 *   failed += run_case("what the case is", one_case, 180, "held");
 *
 * A case fails when its process counted a failure, ended otherwise than by
 * exit(0), or did not end within its bound ("FAILED: a case did not end
 * within its bound: <name>").
 */
#ifndef APP_CASES_H
#define APP_CASES_H

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;                  /* the running case's failed checks (in its process) */
static const char *current_case = ""; /* its name (in its process) */

static void case_timed_out(int sig) {
    (void)sig;
    static const char text[] = "FAILED: a case did not end within its bound: ";
    (void)!write(STDOUT_FILENO, text, sizeof(text) - 1);
    (void)!write(STDOUT_FILENO, current_case, strlen(current_case));
    (void)!write(STDOUT_FILENO, "\n", 1);
    _exit(1);
}

/*
 * Runs |body| in a process of its own, ended after |bound_s| seconds at most;
 * prints "case <name>: <verdict>" when it held, "FAILED: case <name>" when
 * not. Returns 0 when it held, else 1.
 */
static int run_case(const char *name, void (*body)(void), unsigned bound_s, const char *verdict) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        current_case = name;
        signal(SIGALRM, case_timed_out);
        alarm(bound_s);
        body();
        _exit(failures == 0 ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        printf("FAILED: case %s\n", name);
        return 1;
    }
    printf("case %s: %s\n", name, verdict);
    return 0;
}

#endif /* APP_CASES_H */
