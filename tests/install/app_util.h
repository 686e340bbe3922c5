/*
 * What the install programs that move files through the private server
 * share: the folders of both ends, failures counted for the running case,
 * files made and compared, sessions made and run to their verdict, the
 * server's zvcp signalled (frozen, woken, killed), a monotonic clock, and a
 * case run in a process of its own with the library started and the folders
 * emptied.
 *
 *   #define _GNU_SOURCE
 *   ...
 *   if (!check_from_args(argc, argv, "dw", "<server docroot> <folder>"))
 *       return 2;
 *   static const struct library_case cases[] = {{"what the case is", one_case}, ...};
 *   int failed = library_cases(cases, sizeof(cases) / sizeof(cases[0]), 300);
 *
 * Every function is static inline: a program uses what it needs of them.
 */
#ifndef APP_UTIL_H
#define APP_UTIL_H

/* asprintf, flockfile: the program defines it before its first include. */
#ifndef _GNU_SOURCE
#error "define _GNU_SOURCE before the first include"
#endif

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "app_cases.h"
#include "app_server.h"
#include "vrelapi_session.h"

/*
 * The server's docroot and the account that owns it, the check's scratch
 * folder, and the program the server runs for each session (its processes are
 * the ones a case kills); what a program was not given stays NULL.
 */
static struct {
    const char *docroot, *work, *zvcp;
    uid_t uid;
    gid_t gid;
} g __attribute__((unused));

/*
 * Takes the server from argv[1] to argv[5], then one folder an argument in the order of |order|
 * ('d': g.docroot, 'w': g.work, 'z': g.zvcp; the usage line names them |usage_more|), and the
 * account of the server's login user into g.uid and g.gid; standard output is left unbuffered,
 * so that what a case printed stands before its process's end. 1 when all was taken; 0 after a
 * line on standard error.
 */
static inline int check_from_args(int argc, char **argv, const char *order,
                                  const char *usage_more) {
    if (!server_from_args(argc, argv, (int)strlen(order), usage_more))
        return 0;
    for (size_t i = 0; order[i] != '\0'; i++) {
        const char **slot = order[i] == 'd' ? &g.docroot : order[i] == 'w' ? &g.work : &g.zvcp;
        *slot = argv[6 + i];
    }
    const struct passwd *pw = getpwnam(server.user);
    if (pw == NULL) {
        fprintf(stderr, "no account %s\n", server.user);
        return 0;
    }
    g.uid = pw->pw_uid;
    g.gid = pw->pw_gid;
    setvbuf(stdout, NULL, _IONBF, 0);
    return 1;
}

/* Counts a failed check of the running case and prints it; any thread of the case may call it. */
static inline void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
static inline void fail(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    flockfile(stdout);
    printf("FAILED: %s: ", current_case);
    vprintf(format, ap);
    printf("\n");
    funlockfile(stdout);
    va_end(ap);
    __atomic_add_fetch(&failures, 1, __ATOMIC_SEQ_CST);
}

/* ---- Files ------------------------------------------------------------------------------ */

/* "<folder>/<name>", the caller's to free. */
static inline char *path_of(const char *folder, const char *name) {
    char *p = NULL;
    if (asprintf(&p, "%s/%s", folder, name) < 0) {
        printf("FAILED: out of memory\n");
        _exit(2);
    }
    return p;
}

/* |n| bytes that differ from block to block, from |seed|. */
static inline char *pattern(size_t n, unsigned seed) {
    char *d = malloc(n > 0 ? n : 1);
    unsigned x = seed;
    for (size_t i = 0; d != NULL && i < n; i++) {
        x = x * 1103515245u + 12345u;
        d[i] = (char)(x >> 24);
    }
    return d;
}

static inline int write_file(const char *path, const char *data, size_t n) {
    FILE *f = fopen(path, "wb");
    if (f == NULL)
        return -1;
    size_t put = fwrite(data, 1, n, f);
    return fclose(f) == 0 && put == n ? 0 : -1;
}

/* The contents of |path| (NULL when it cannot be read); |*n| its size. */
static inline char *read_file(const char *path, size_t *n) {
    *n = 0;
    FILE *f = fopen(path, "rb");
    if (f == NULL)
        return NULL;
    size_t room = 1 << 16, got = 0;
    char *d = malloc(room);
    size_t k;
    while (d != NULL && (k = fread(d + got, 1, room - got, f)) > 0) {
        got += k;
        if (got == room)
            d = realloc(d, room *= 2);
    }
    fclose(f);
    *n = got;
    return d;
}

/* Whether |path| holds exactly the |n| bytes of |data|. */
static inline int holds(const char *path, const char *data, size_t n) {
    FILE *f = fopen(path, "rb");
    if (f == NULL)
        return 0;
    char *d = malloc(n + 1);
    size_t got = d != NULL ? fread(d, 1, n + 1, f) : 0;
    fclose(f);
    int same = d != NULL && got == n && memcmp(d, data, n) == 0;
    free(d);
    return same;
}

static inline int exists(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

static inline time_t mtime_of(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? st.st_mtime : -1;
}

static inline void set_mtime(const char *path, time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    if (utimensat(AT_FDCWD, path, times, 0) != 0)
        fail("cannot set the time of %s", path);
}

/* A folder below the server's docroot (with its parents), the server's own. */
static inline void server_folder(const char *below) {
    char *p = path_of(g.docroot, below);
    for (char *s = p + strlen(g.docroot) + 1;; s++) {
        char c = *s;
        if (c == '/' || c == '\0') {
            *s = '\0';
            if (mkdir(p, 0755) != 0 && !exists(p))
                fail("cannot make %s", p);
            if (chown(p, g.uid, g.gid) != 0)
                fail("cannot give %s to the server's account", p);
            *s = c;
        }
        if (c == '\0')
            break;
    }
    free(p);
}

/* Empties the scratch folder and the server's docroot between cases. */
static inline void clear_folders(void) {
    char *cmd = NULL;
    if (asprintf(&cmd, "rm -rf '%s'/* '%s'/*", g.work, g.docroot) < 0 || system(cmd) != 0) {
        printf("FAILED: cannot clear the folders\n");
        _exit(2);
    }
    free(cmd);
}

/* Sends |sig| to every process running the server's zvcp (found by their program file, g.zvcp,
   the server's own copy); the number reached. */
static inline int signal_server_zvcp(int sig) {
    int reached = 0;
    DIR *d = opendir("/proc");
    if (d == NULL)
        return 0;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        char *end = NULL;
        long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        char link[64], exe[4096];
        snprintf(link, sizeof(link), "/proc/%ld/exe", pid);
        ssize_t n = readlink(link, exe, sizeof(exe) - 1);
        if (n <= 0)
            continue;
        exe[n] = '\0';
        if (strcmp(exe, g.zvcp) == 0 && kill((pid_t)pid, sig) == 0)
            reached++;
    }
    closedir(d);
    return reached;
}

static inline double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* ---- Sessions --------------------------------------------------------------------------- */

/* What the last session's stop reported (record_stop, the session callback, fills it in). */
static struct {
    int stopped;
    uint64_t completed, failed, skipped, file_bytes;
    double progress;
} stop __attribute__((unused));

static inline void record_stop(int event, vrelapi_session_state_t *st) {
    if (event == VRELAPI_EVENT_SESSION_STOP && st != NULL) {
        stop.stopped = 1;
        stop.completed = st->files_completed;
        stop.failed = st->files_failed;
        stop.skipped = st->files_skipped;
        stop.file_bytes = st->file_bytes;
        stop.progress = st->stats.progress;
    }
}

static inline void lines_nowhere(const char *line) {
    (void)line;
}

/*
 * A session of |direction| for |path| into |dest| at |rate| bits per second, the destination
 * folder made; the caller sets the rest.
 */
static inline vrelapi_session_params_t *session_params(int direction, const char *path,
                                                       const char *dest, uint64_t rate) {
    vrelapi_session_params_t *p = server_params(direction, NULL);
    if (p == NULL) {
        printf("FAILED: no parameters record\n");
        _exit(2);
    }
    p->destination = strdup(dest);
    p->paths[0] = strdup(path);
    p->target_rate = rate;
    p->create_policy = VRELAPI_CREATE_HIERARCHY;
    p->flags = VRELAPI_FLAGS_DEFAULT;
    return p;
}

/* Runs the session of |p| to its end; |what| names it. 0 when its run and clean-up succeeded. */
static inline int transfer(vrelapi_session_params_t *p, const char *what) {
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

static void (*library_case_body)(void) __attribute__((unused));

/* The case's process: the library started (its stops recorded), the case, the library stopped. */
static inline void in_library(void) {
    if (vrelapi_init(lines_nowhere, 0) != 0) {
        printf("FAILED: vrelapi_init\n");
        _exit(2);
    }
    vrelapi_session_set_callback(record_stop);
    library_case_body();
    vrelapi_cleanup();
}

struct library_case {
    const char *name;
    void (*body)(void);
};

/*
 * Each of the |n| cases on empty folders, in a process of its own within |bound_s| seconds
 * (app_cases.h); the number of cases that did not hold.
 */
static inline int library_cases(const struct library_case *cases, size_t n, unsigned bound_s) {
    int failed = 0;
    for (size_t i = 0; i < n; i++) {
        clear_folders();
        library_case_body = cases[i].body;
        failed += run_case(cases[i].name, in_library, bound_s, "held");
    }
    return failed;
}

#endif /* APP_UTIL_H */
