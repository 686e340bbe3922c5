/*
 * A transfer cut off by SIGKILL of either end, then run again: nothing of
 * the cut-off file stands under its name in between, and the next run - with
 * the overwrite policy NEVER - ends in a true copy, reported passed and not
 * skipped, with nothing left beside it. Both directions (the application
 * killed mid-download; the server's zvcp killed mid-upload), without a
 * resume policy and with the sparse checksum policy (which goes on from the
 * record the first run left).
 *
 *   app_killed <host> <ssh port> <user> <key file> <fingerprint> <server docroot> <server zvcp>
 *              <folder>
 *
 * <server zvcp> is the program the private server runs for each session (its
 * processes are the ones killed); <folder> is an empty scratch folder of the
 * check's. Each case runs in a process of its own. Exit status 0 when every
 * case held; each one that did not is printed.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "app_cases.h"
#include "app_server.h"
#include "vrelapi_session.h"

static struct {
    const char *docroot, *zvcp;
    uid_t uid;
    gid_t gid;
} server_side;
static const char *work;

#define BOUND_S 400
#define FILE_SIZE (32u << 20) /* bytes */
#define SLOW_RATE 40000000u   /* bits per second: the first run takes some 7 s */
#define CUT_AFTER (3u << 20)  /* bytes on the receiving side before the kill */
#define WAIT_LIMIT_S 120      /* generous bounds for what is waited for */
#define FILE_NAME "cut.bin"

static void fail(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    printf("FAILED: ");
    vprintf(format, ap);
    printf("\n");
    va_end(ap);
    failures++;
}

static char *path_of(const char *folder, const char *name) {
    char *p = NULL;
    if (asprintf(&p, "%s/%s", folder, name) < 0) {
        printf("FAILED: out of memory\n");
        _exit(2);
    }
    return p;
}

static char *pattern(size_t n, unsigned seed) {
    char *d = malloc(n);
    unsigned x = seed;
    for (size_t i = 0; d != NULL && i < n; i++) {
        x = x * 1103515245u + 12345u;
        d[i] = (char)(x >> 24);
    }
    return d;
}

static int write_file(const char *path, const char *data, size_t n) {
    FILE *f = fopen(path, "wb");
    if (f == NULL)
        return -1;
    size_t put = fwrite(data, 1, n, f);
    return fclose(f) == 0 && put == n ? 0 : -1;
}

/* Whether |path| holds exactly the |n| bytes of |data|. */
static int holds(const char *path, const char *data, size_t n) {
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

/* Bytes held by the entries of |folder| (0 while it does not exist). */
static off_t bytes_in(const char *folder) {
    off_t sum = 0;
    DIR *d = opendir(folder);
    if (d == NULL)
        return 0;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        struct stat st;
        char *p = path_of(folder, e->d_name);
        if (e->d_name[0] != '.' && lstat(p, &st) == 0 && S_ISREG(st.st_mode))
            sum += st.st_size;
        free(p);
    }
    closedir(d);
    return sum;
}

/* The names in |folder| other than |name|, for the report ("" when none). */
static void others_in(const char *folder, const char *name, char *out, size_t size) {
    out[0] = '\0';
    DIR *d = opendir(folder);
    if (d == NULL)
        return;
    struct dirent *e;
    size_t used = 0;
    while ((e = readdir(d)) != NULL) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 ||
            strcmp(e->d_name, name) == 0)
            continue;
        int n = snprintf(out + used, size - used, "%s ", e->d_name);
        if (n < 0 || (size_t)n >= size - used)
            break;
        used += (size_t)n;
    }
    closedir(d);
}

static void pause_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

/* Kills every process running the server's zvcp; the number killed. */
static int kill_server_zvcp(void) {
    int killed = 0;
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
        if (strcmp(exe, server_side.zvcp) == 0 && kill((pid_t)pid, SIGKILL) == 0)
            killed++;
    }
    closedir(d);
    return killed;
}

/* Waits for |pid| up to |limit_s| seconds, then kills it. */
static void reap(pid_t pid, int limit_s) {
    for (long waited = 0; waited < limit_s * 1000L; waited += 50) {
        if (waitpid(pid, NULL, WNOHANG) == pid)
            return;
        pause_ms(50);
    }
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
}

/* ---- Sessions --------------------------------------------------------------------------- */

static struct {
    int stopped;
    uint64_t completed, failed, skipped;
} stop;

static void on_event(int event, vrelapi_session_state_t *st) {
    if (event == VRELAPI_EVENT_SESSION_STOP && st != NULL) {
        stop.stopped = 1;
        stop.completed = st->files_completed;
        stop.failed = st->files_failed;
        stop.skipped = st->files_skipped;
    }
}

static void lines_nowhere(const char *line) {
    (void)line;
}

static vrelapi_session_params_t *params(int direction, const char *path, const char *dest,
                                        int resume, int overwrite, uint64_t rate) {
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
    p->resume_policy = resume;
    p->overwrite_policy = overwrite;
    return p;
}

/* Runs the session of |p| to its end. 0 when its run and clean-up succeeded. */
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

/* ---- The cases -------------------------------------------------------------------------- */

static int case_direction, case_resume;

static void killed_and_run_again(void) {
    const int up = case_direction == VRELAPI_DIRECTION_SEND;
    char *data = pattern(FILE_SIZE, 17);
    char *source = path_of(up ? work : server_side.docroot, FILE_NAME);
    if (data == NULL || write_file(source, data, FILE_SIZE) != 0) {
        fail("cannot write %s", source);
        return;
    }
    if (!up && chown(source, server_side.uid, server_side.gid) != 0)
        fail("cannot give %s to the server's account", source);
    char *local_into = path_of(work, "into");
    char *into = up ? path_of(server_side.docroot, "into") : strdup(local_into);
    char *target = path_of(into, FILE_NAME);
    const char *path = up ? source : FILE_NAME;
    const char *dest = up ? "into" : local_into;

    /* The first run, slowed down, in a process of its own that is killed (a download) or
       whose server is (an upload) once some bytes arrived. */
    pid_t pid = fork();
    if (pid == 0) {
        if (vrelapi_init(lines_nowhere, 0) != 0)
            _exit(2);
        vrelapi_session_params_t *p =
            params(case_direction, path, dest, case_resume, VRELAPI_OVERWRITE_DIFFER, SLOW_RATE);
        /* Its outcome is no verdict: it is cut off. */
        if (server_session(p, server.fingerprint) == 0 &&
            vrelapi_session_open(VRELAPI_OPEN_FULL).code == 0)
            (void)vrelapi_session_run();
        (void)vrelapi_session_cleanup();
        _exit(0);
    }
    long waited = 0;
    while (bytes_in(into) < CUT_AFTER && waited < WAIT_LIMIT_S * 1000L &&
           waitpid(pid, NULL, WNOHANG) == 0) {
        pause_ms(20);
        waited += 20;
    }
    if (bytes_in(into) < CUT_AFTER)
        fail("the first run did not get %u bytes across", CUT_AFTER);
    if (up) {
        if (kill_server_zvcp() == 0)
            fail("no process of the server's zvcp to kill");
        reap(pid, WAIT_LIMIT_S);
    } else {
        kill(pid, SIGKILL);
        waitpid(pid, NULL, 0);
    }
    struct stat st;
    if (lstat(target, &st) == 0 && st.st_size < (off_t)FILE_SIZE)
        fail("%lld bytes of %u stand under the file's name after the kill", (long long)st.st_size,
             FILE_SIZE);

    /* The second run: NEVER overwrites what stands at the name, so only a file that is not
       there yet - or is not taken for one - makes it a copy. */
    if (vrelapi_init(lines_nowhere, 0) != 0) {
        fail("vrelapi_init");
        return;
    }
    vrelapi_session_set_callback(on_event);
    vrelapi_session_params_t *p =
        params(case_direction, path, dest, case_resume, VRELAPI_OVERWRITE_NEVER, 500000000u);
    if (transfer(p, "the second run") == 0 &&
        (stop.completed != 1 || stop.failed != 0 || stop.skipped != 0))
        fail("the second run counted %llu done, %llu failed, %llu skipped",
             (unsigned long long)stop.completed, (unsigned long long)stop.failed,
             (unsigned long long)stop.skipped);
    vrelapi_cleanup();
    if (!holds(target, data, FILE_SIZE))
        fail("%s is not a true copy of the source", target);
    char left[1024];
    others_in(into, FILE_NAME, left, sizeof(left));
    if (left[0] != '\0')
        fail("left beside the file: %s", left);
    free(data);
    free(source);
    free(local_into);
    free(into);
    free(target);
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

int main(int argc, char **argv) {
    if (!server_from_args(argc, argv, 3, "<server docroot> <server zvcp> <folder>"))
        return 2;
    server_side.docroot = argv[6];
    server_side.zvcp = argv[7];
    work = argv[8];
    const struct passwd *pw = getpwnam(server.user);
    if (pw == NULL) {
        fprintf(stderr, "no account %s\n", server.user);
        return 2;
    }
    server_side.uid = pw->pw_uid;
    server_side.gid = pw->pw_gid;
    setvbuf(stdout, NULL, _IONBF, 0);

    static const struct {
        const char *name;
        int direction, resume;
    } cases[] = {
        {"download, the application killed, no resume policy", VRELAPI_DIRECTION_RECV,
         VRELAPI_RESUME_NONE},
        {"download, the application killed, sparse checksum resume", VRELAPI_DIRECTION_RECV,
         VRELAPI_RESUME_SPARSE},
        {"upload, the server's zvcp killed, no resume policy", VRELAPI_DIRECTION_SEND,
         VRELAPI_RESUME_NONE},
        {"upload, the server's zvcp killed, sparse checksum resume", VRELAPI_DIRECTION_SEND,
         VRELAPI_RESUME_SPARSE},
    };
    int failed = 0;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        clear();
        case_direction = cases[i].direction;
        case_resume = cases[i].resume;
        failed += run_case(cases[i].name, killed_and_run_again, BOUND_S,
                           "nothing partial under its name, then a true copy");
    }
    if (failed == 0)
        printf("check: a file cut off by SIGKILL of either end never stood under its name and "
               "the next run made it a true copy\n");
    return failed == 0 ? 0 : 1;
}
