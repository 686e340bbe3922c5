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
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "app_cases.h"
#include "app_server.h"
#include "vrelapi_session.h"

static struct {
    const char *docroot;
    uid_t uid;
    gid_t gid;
} server_side;
static const char *work; /* the check's scratch folder */

#define BOUND_S 300
#define THREADS 4
#define SESSIONS_EACH 3

static pthread_mutex_t fail_lock = PTHREAD_MUTEX_INITIALIZER;

static void fail(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    pthread_mutex_lock(&fail_lock);
    printf("FAILED: ");
    vprintf(format, ap);
    printf("\n");
    failures++;
    pthread_mutex_unlock(&fail_lock);
    va_end(ap);
}

static char *path_of(const char *folder, const char *name) {
    char *p = NULL;
    if (asprintf(&p, "%s/%s", folder, name) < 0) {
        printf("FAILED: out of memory\n");
        _exit(2);
    }
    return p;
}

static void write_text(const char *path, const char *text) {
    FILE *f = fopen(path, "wb");
    if (f == NULL || fputs(text, f) < 0 || fclose(f) != 0)
        fail("cannot write %s", path);
}

static int holds(const char *path, const char *text) {
    char buf[256];
    FILE *f = fopen(path, "rb");
    if (f == NULL)
        return 0;
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = '\0';
    return strcmp(buf, text) == 0;
}

static time_t mtime_of(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? st.st_mtime : -1;
}

static void set_mtime(const char *path, time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    if (utimensat(AT_FDCWD, path, times, 0) != 0)
        fail("cannot set the time of %s", path);
}

/* A file of the server's docroot, the server's own, with its time. */
static void server_file(const char *name, const char *text, time_t t) {
    char *folder = path_of(server_side.docroot, "src");
    char *p = path_of(folder, name);
    if (mkdir(folder, 0755) != 0 && errno != EEXIST)
        fail("cannot make %s", folder);
    write_text(p, text);
    set_mtime(p, t);
    if (chown(folder, server_side.uid, server_side.gid) != 0 ||
        chown(p, server_side.uid, server_side.gid) != 0)
        fail("cannot give %s to the server's account", p);
    free(p);
    free(folder);
}

/* ---- Sessions --------------------------------------------------------------------------- */

static struct {
    int stopped;
    uint64_t completed, failed, skipped;
    double progress;
} stop;

static void on_event(int event, vrelapi_session_state_t *st) {
    if (event == VRELAPI_EVENT_SESSION_STOP && st != NULL) {
        stop.stopped = 1;
        stop.completed = st->files_completed;
        stop.failed = st->files_failed;
        stop.skipped = st->files_skipped;
        stop.progress = st->stats.progress;
    }
}

static void lines_nowhere(const char *line) {
    (void)line;
}

/* A download of the server's folder "src" into <work>/dst under |overwrite| and |resume|. */
static vrelapi_session_params_t *download(int overwrite, int resume, int create) {
    vrelapi_session_params_t *p = server_params(VRELAPI_DIRECTION_RECV, NULL);
    if (p == NULL) {
        printf("FAILED: no parameters record\n");
        _exit(2);
    }
    p->destination = path_of(work, "dst");
    p->paths[0] = strdup("src");
    p->target_rate = 100000000;
    p->create_policy = VRELAPI_CREATE_HIERARCHY | create;
    p->flags = VRELAPI_FLAGS_DEFAULT;
    p->overwrite_policy = overwrite;
    p->resume_policy = resume;
    return p;
}

/* Runs the session of |p| to its end; |what| names it. 0 when its run and clean-up succeeded. */
static int transfer(vrelapi_session_params_t *p, const char *what) {
    memset(&stop, 0, sizeof(stop));
    int rc = server_session(p, server.fingerprint);
    if (rc != 0) {
        fail("%s: the session could not be made (%d)", what, rc);
        return -1;
    }
    vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
    if (r.code == 0)
        r = vrelapi_session_run();
    vrelapi_session_result_t c = vrelapi_session_cleanup();
    if (r.code != 0 || c.code != 0) {
        fail("%s: run gave kind %d code %d \"%s\", clean-up kind %d code %d \"%s\"", what, r.kind,
             r.code, r.message, c.kind, c.code, c.message);
        return -1;
    }
    return 0;
}

/* ---- Cases ------------------------------------------------------------------------------ */

static void overwrite_unset(void) {
    const time_t t = time(NULL) - 3600;
    server_file("a.txt", "alpha\n", t);
    server_file("b.txt", "beta\n", t);
    if (transfer(download(0, VRELAPI_RESUME_SPARSE, 0), "the first download") != 0)
        return;
    char *a = path_of(work, "dst/src/a.txt");
    char *b = path_of(work, "dst/src/b.txt");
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
    char *got = path_of(work, "dst/src/data.txt");
    if (transfer(
            download(VRELAPI_OVERWRITE_DIFFER, VRELAPI_RESUME_ATTRS, VRELAPI_CREATE_PRESERVE_TIMES),
            "the second download") == 0 &&
        !holds(got, "other version\n"))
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
        p->destination = path_of(work, name);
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
        char *p = path_of(work, name);
        if (!holds(p, "a small file\n"))
            fail("thread %d's sessions left no copy", i);
        free(p);
    }
    if (sessions_refused == 0)
        fail("no init was refused: the threads never met");
}

/* Empties the scratch folder and the server's docroot between cases. */
static void clear(void) {
    char *cmd = NULL;
    if (asprintf(&cmd, "rm -rf '%s'/* '%s'/*", work, server_side.docroot) < 0 || system(cmd) != 0) {
        printf("FAILED: cannot clear the folders\n");
        _exit(2);
    }
    free(cmd);
}

static void (*case_body)(void);

static void in_library(void) {
    if (vrelapi_init(lines_nowhere, 0) != 0) {
        printf("FAILED: vrelapi_init\n");
        _exit(2);
    }
    vrelapi_session_set_callback(on_event);
    case_body();
    vrelapi_cleanup();
}

static int policy_case(const char *name, void (*body)(void)) {
    clear();
    case_body = body;
    return run_case(name, in_library, BOUND_S, "held");
}

int main(int argc, char **argv) {
    if (!server_from_args(argc, argv, 2, "<server docroot> <folder>"))
        return 2;
    server_side.docroot = argv[6];
    work = argv[7];
    const struct passwd *pw = getpwnam(server.user);
    if (pw == NULL) {
        fprintf(stderr, "no account %s\n", server.user);
        return 2;
    }
    server_side.uid = pw->pw_uid;
    server_side.gid = pw->pw_gid;
    setvbuf(stdout, NULL, _IONBF, 0);

    int failed = 0;
    failed += policy_case("second download of an unchanged tree, overwrite 0", overwrite_unset);
    failed += policy_case("attributes resume of a source rewritten, same size", attributes_resume);
    failed += policy_case("threads that each run sessions", threads_each_run_sessions);
    if (failed == 0)
        printf("check: every policy did what the header says\n");
    return failed == 0 ? 0 : 1;
}
