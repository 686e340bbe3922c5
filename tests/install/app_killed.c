/*
 * A transfer cut off by SIGKILL of either end, then run again: nothing of
 * the cut-off file stands under its name in between, and the next run - with
 * the overwrite policy NEVER - ends in a true copy, reported passed and not
 * skipped, with nothing left beside it: the next run takes back what the
 * killed one left, without a resume policy too. Both directions
 * (the application killed mid-download; the server's zvcp killed
 * mid-upload), without a resume policy and with the sparse checksum policy
 * (which goes on from the record the first run left).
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
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "app_util.h"
#include "vrelapi_session.h"

#define BOUND_S 400
#define FILE_SIZE (32u << 20) /* bytes */
#define SLOW_RATE 40000000u   /* bits per second: the first run takes some 7 s */
#define CUT_AFTER (3u << 20)  /* bytes on the receiving side before the kill */
#define WAIT_LIMIT_S 120      /* generous bounds for what is waited for */
#define FILE_NAME "cut.bin"

/* Bytes held by the files of |folder|, the receiver's hidden in-progress file among them (0 while
   it does not exist). */
static off_t bytes_in(const char *folder) {
    off_t sum = 0;
    DIR *d = opendir(folder);
    if (d == NULL)
        return 0;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        struct stat st;
        char *p = path_of(folder, e->d_name);
        if (lstat(p, &st) == 0 && S_ISREG(st.st_mode))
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

static vrelapi_session_params_t *params(int direction, const char *path, const char *dest,
                                        int resume, int overwrite, uint64_t rate) {
    vrelapi_session_params_t *p = session_params(direction, path, dest, rate);
    p->resume_policy = resume;
    p->overwrite_policy = overwrite;
    return p;
}

/* ---- The cases -------------------------------------------------------------------------- */

static int case_direction, case_resume;

static void killed_and_run_again(void) {
    const int up = case_direction == VRELAPI_DIRECTION_SEND;
    char *data = pattern(FILE_SIZE, 17);
    char *source = path_of(up ? g.work : g.docroot, FILE_NAME);
    if (data == NULL || write_file(source, data, FILE_SIZE) != 0) {
        fail("cannot write %s", source);
        return;
    }
    if (!up && chown(source, g.uid, g.gid) != 0)
        fail("cannot give %s to the server's account", source);
    char *local_into = path_of(g.work, "into");
    char *into = up ? path_of(g.docroot, "into") : strdup(local_into);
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
        if (signal_server_zvcp(SIGKILL) == 0)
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
    vrelapi_session_set_callback(record_stop);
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

int main(int argc, char **argv) {
    if (!check_from_args(argc, argv, "dzw", "<server docroot> <server zvcp> <folder>"))
        return 2;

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
        clear_folders();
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
