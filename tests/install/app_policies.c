/*
 * What the parameters record's policies and the session rules give an
 * application, each case a session (or several) through the private server:
 *  - a second download of an unchanged tree with the overwrite policy left
 *    at 0 (DIFFER) rewrites nothing, and the run ends at 100 % with every
 *    file skipped;
 *  - an attributes resume (policy 1) with DIFFER takes a source rewritten
 *    in place with the same size and a later time again;
 *  - threads that each run sessions: one session at a time, an init that
 *    comes while another thread's session is current refused with 106 (the
 *    thread tries again later), never a crash; every session that ran
 *    succeeded.
 *
 *   app_policies <host> <ssh port> <user> <key file> <fingerprint> <server docroot> <folder>
 *
 * <folder> is an empty scratch folder of the check's. Each case runs in a
 * process of its own. Exit status 0 when every case held; each one that
 * did not is printed.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "app_util.h"
#include "vrelapi_session.h"

#define BOUND_S 300
#define THREADS 4
#define SESSIONS_EACH 3

/* Whether |path| holds exactly |text|. */
static int holds_text(const char *path, const char *text) {
    return holds(path, text, strlen(text));
}

/* A file of the server's docroot, the server's own, with its time. */
static void server_file(const char *name, const char *text, time_t t) {
    char *folder = path_of(g.docroot, "src");
    char *p = path_of(folder, name);
    server_folder("src");
    if (write_file(p, text, strlen(text)) != 0)
        fail("cannot write %s", p);
    set_mtime(p, t);
    if (chown(p, g.uid, g.gid) != 0)
        fail("cannot give %s to the server's account", p);
    free(p);
    free(folder);
}

/* ---- Sessions --------------------------------------------------------------------------- */

/* A download of the server's folder "src" into <folder>/dst under |overwrite| and |resume|. */
static vrelapi_session_params_t *download(int overwrite, int resume, int create) {
    char *dst = path_of(g.work, "dst");
    vrelapi_session_params_t *p = session_params(VRELAPI_DIRECTION_RECV, "src", dst, 100000000);
    free(dst);
    p->create_policy |= create;
    p->overwrite_policy = overwrite;
    p->resume_policy = resume;
    return p;
}

/* ---- Cases ------------------------------------------------------------------------------ */

static void overwrite_unset(void) {
    const time_t t = time(NULL) - 3600;
    server_file("a.txt", "alpha\n", t);
    server_file("b.txt", "beta\n", t);
    if (transfer(download(0, VRELAPI_RESUME_SPARSE, 0), "the first download") != 0)
        return;
    char *a = path_of(g.work, "dst/src/a.txt");
    char *b = path_of(g.work, "dst/src/b.txt");
    const time_t long_ago = 1000000000; /* a rewrite would give the file the time of now */
    set_mtime(a, long_ago);
    set_mtime(b, long_ago);
    if (transfer(download(0, VRELAPI_RESUME_SPARSE, 0), "the second download") == 0) {
        if (mtime_of(a) != long_ago || mtime_of(b) != long_ago)
            fail("the second download rewrote the unchanged files");
        if (stop.completed != 2 || stop.skipped != 2)
            fail("%llu files done, %llu skipped, not 2 and 2", (unsigned long long)stop.completed,
                 (unsigned long long)stop.skipped);
        if (stop.progress != 1.0)
            fail("the run that succeeded ended at progress %f", stop.progress);
    }
    free(a);
    free(b);
}

static void attributes_resume(void) {
    const time_t t = time(NULL) - 7200;
    server_file("data.txt", "first version\n", t);
    if (transfer(
            download(VRELAPI_OVERWRITE_DIFFER, VRELAPI_RESUME_ATTRS, VRELAPI_CREATE_PRESERVE_TIMES),
            "the first download") != 0)
        return;
    server_file("data.txt", "other version\n", t + 3600); /* same size, later */
    char *got = path_of(g.work, "dst/src/data.txt");
    if (transfer(
            download(VRELAPI_OVERWRITE_DIFFER, VRELAPI_RESUME_ATTRS, VRELAPI_CREATE_PRESERVE_TIMES),
            "the second download") == 0 &&
        !holds_text(got, "other version\n"))
        fail("the rewritten source was taken for the file already there");
    free(got);
}

static int sessions_refused;
static pthread_mutex_t count_lock = PTHREAD_MUTEX_INITIALIZER;

/* One thread's sessions: each a download into a folder of its own, tried again when refused. */
static void *thread_sessions(void *arg) {
    const int i = (int)(intptr_t)arg;
    const time_t deadline = time(NULL) + 240;
    for (int done = 0; done < SESSIONS_EACH && time(NULL) < deadline;) {
        vrelapi_session_params_t *p = download(VRELAPI_OVERWRITE_ALWAYS, 0, 0);
        free(p->destination);
        char name[32];
        snprintf(name, sizeof(name), "dst%d", i);
        p->destination = path_of(g.work, name);
        int rc = server_session(p, server.fingerprint);
        if (rc == VRELAPI_E_USAGE) {
            pthread_mutex_lock(&count_lock);
            sessions_refused++;
            pthread_mutex_unlock(&count_lock);
            usleep(1000);
            continue;
        }
        if (rc != 0) {
            fail("thread %d: init gave %d", i, rc);
            return NULL;
        }
        vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
        if (r.code == 0)
            r = vrelapi_session_run();
        vrelapi_session_result_t c = vrelapi_session_cleanup();
        if (r.code != 0 || c.code != 0)
            fail("thread %d: run gave %d \"%s\", clean-up %d \"%s\"", i, r.code, r.message, c.code,
                 c.message);
        done++;
    }
    return NULL;
}

static void threads_each_run_sessions(void) {
    server_file("data.txt", "a small file\n", time(NULL) - 60);
    pthread_t t[THREADS];
    for (int i = 0; i < THREADS; i++)
        pthread_create(&t[i], NULL, thread_sessions, (void *)(intptr_t)i);
    for (int i = 0; i < THREADS; i++)
        pthread_join(t[i], NULL);
    for (int i = 0; i < THREADS; i++) {
        char name[64];
        snprintf(name, sizeof(name), "dst%d/src/data.txt", i);
        char *p = path_of(g.work, name);
        if (!holds_text(p, "a small file\n"))
            fail("thread %d's sessions left no copy", i);
        free(p);
    }
    if (sessions_refused == 0)
        fail("no init was refused: the threads never met");
}

int main(int argc, char **argv) {
    if (!check_from_args(argc, argv, "dw", "<server docroot> <folder>"))
        return 2;

    static const struct library_case cases[] = {
        {"second download of an unchanged tree, overwrite 0", overwrite_unset},
        {"attributes resume of a source rewritten, same size", attributes_resume},
        {"threads that each run sessions", threads_each_run_sessions},
    };
    int failed = library_cases(cases, sizeof(cases) / sizeof(cases[0]), BOUND_S);
    if (failed == 0)
        printf("check: every policy did what the header says\n");
    return failed == 0 ? 0 : 1;
}
