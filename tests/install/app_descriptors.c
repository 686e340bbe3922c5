/*
 * The library's descriptors stay out of the application's children: while
 * an upload and then a download run, every descriptor the process holds
 * that was not open before vrelapi_init is close-on-exec, and a program
 * the application starts meanwhile holds none of them.
 *
 *   app_descriptors <host> <ssh port> <user> <key file> <fingerprint>
 *                   <file to upload> <download folder>
 *
 * At each progress event of a file under way the program reads the flags of
 * its new descriptors (/proc/self/fdinfo) and starts itself as a child
 * ("app_descriptors --held <descriptors open before vrelapi_init>"), which
 * lists the descriptors it got beyond those. The rate is held low enough for
 * several events to come while the file moves. Exit status 0 when neither
 * check found a descriptor in any event; each one found is printed once.
 */
#define _GNU_SOURCE /* pipe2 */
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app_server.h"
#include "vrelapi_session.h"

extern char **environ;

#define MAX_FD 4096
#define CLOEXEC_FLAG 02000000 /* O_CLOEXEC as /proc/<pid>/fdinfo writes the flags (octal) */

static char open_before[MAX_FD]; /* descriptors open before vrelapi_init */
static char reported[2][MAX_FD]; /* descriptors already reported, by each check */
static int failures;
static int checks_under_way; /* events of a file under way that ran both checks */
static uint64_t file_size;
static const char *session_name = "";

/* Calls |fn| with each descriptor this process holds. */
static void each_descriptor(void (*fn)(int fd)) {
    DIR *d = opendir("/proc/self/fd");
    if (d == NULL) {
        printf("FAILED: /proc/self/fd cannot be read\n");
        failures++;
        return;
    }
    int own = dirfd(d);
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        int fd = atoi(e->d_name);
        if (fd != own)
            fn(fd);
    }
    closedir(d);
}

static void note_before(int fd) {
    if (fd < MAX_FD)
        open_before[fd] = 1;
}

/* What |fd| refers to ("socket:[...]", a path), into |buf|. */
static const char *target_of(int fd, char *buf, size_t size) {
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, buf, size - 1);
    if (n < 0)
        n = 0;
    buf[n] = '\0';
    return buf;
}

static void report(int check, int fd, const char *what, const char *target) {
    if (fd >= MAX_FD || reported[check][fd])
        return;
    reported[check][fd] = 1;
    printf("FAILED: during the %s, descriptor %d (%s) %s\n", session_name, fd, target, what);
    failures++;
}

/* Check 1: a descriptor opened since vrelapi_init without close-on-exec. */
static void check_flags(int fd) {
    if (fd < MAX_FD && open_before[fd])
        return;
    char path[64], line[128];
    snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
    FILE *f = fopen(path, "re");
    if (f == NULL)
        return; /* closed meanwhile */
    unsigned long flags = 0;
    int found = 0;
    while (!found && fgets(line, sizeof(line), f) != NULL)
        found = sscanf(line, "flags: %lo", &flags) == 1;
    fclose(f);
    char target[512];
    if (found && (flags & CLOEXEC_FLAG) == 0)
        report(0, fd, "is not close-on-exec", target_of(fd, target, sizeof(target)));
}

/* Check 2: the descriptors a child started now holds beyond the ones open before
   vrelapi_init ("<fd> <target>" lines on its standard output). */
static void check_child(void) {
    static char before[MAX_FD * 5 + 1];
    size_t pos = 0;
    before[0] = '\0';
    for (int fd = 0; fd < MAX_FD; fd++)
        if (open_before[fd])
            pos += (size_t)snprintf(before + pos, sizeof(before) - pos, "%s%d", pos ? "," : "", fd);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        printf("FAILED: pipe2\n");
        failures++;
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    char self[] = "/proc/self/exe", held[] = "--held";
    char *argv[] = {self, held, before, NULL};
    pid_t pid;
    int rc = posix_spawn(&pid, self, &fa, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        printf("FAILED: the child could not be started (%d)\n", rc);
        failures++;
        return;
    }
    FILE *in = fdopen(out[0], "r");
    char line[600];
    while (in != NULL && fgets(line, sizeof(line), in) != NULL) {
        int fd = -1, len = 0;
        if (sscanf(line, "%d %n", &fd, &len) < 1)
            continue;
        line[strcspn(line, "\n")] = '\0';
        report(1, fd, "reached a child the application started", line + len);
    }
    if (in != NULL)
        fclose(in);
    else
        close(out[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        printf("FAILED: the child listing its descriptors did not end well\n");
        failures++;
    }
}

static void on_event(int event, vrelapi_session_state_t *st) {
    if (event != VRELAPI_EVENT_PROGRESS || st == NULL)
        return;
    /* A file under way: its own descriptor, the control connection and the data sockets
       are all open. */
    if (st->file_bytes == 0 || st->file_bytes >= file_size)
        return;
    each_descriptor(check_flags);
    check_child();
    checks_under_way++;
}

/* The child: lists each descriptor beyond 0..2 that is not in |before|. */
static char *before_list;
static void list_held(int fd) {
    if (fd <= 2)
        return;
    char key[16];
    snprintf(key, sizeof(key), ",%d,", fd);
    if (strstr(before_list, key) != NULL)
        return;
    char target[512];
    printf("%d %s\n", fd, target_of(fd, target, sizeof(target)));
}

static int held_main(const char *before) {
    size_t len = strlen(before);
    before_list = malloc(len + 3);
    if (before_list == NULL)
        return 1;
    snprintf(before_list, len + 3, ",%s,", before);
    each_descriptor(list_held);
    return 0;
}

static void log_line(const char *line) {
    if (strncmp(line, "ERR", 3) == 0)
        fprintf(stderr, "  log: %s\n", line);
}

/* The sessions, one after the other: the file goes up and comes back, in clear and
   encrypted at rest (through the storage layer's encryption on this side). */
static const struct {
    const char *name;
    int direction;
    int at_rest;
    const char *remote; /* the server's folder */
} sessions[] = {
    {"upload", VRELAPI_DIRECTION_SEND, 0, "descriptors"},
    {"download", VRELAPI_DIRECTION_RECV, 0, "descriptors"},
    {"upload encrypted at rest", VRELAPI_DIRECTION_SEND, 1, "descriptors-at-rest"},
    {"download decrypted", VRELAPI_DIRECTION_RECV, 1, "descriptors-at-rest"},
};
#define SESSION_COUNT (sizeof(sessions) / sizeof(sessions[0]))

/* Session |i| between |file| and the folder |back|; 0 when it succeeded. */
static int transfer(size_t i, const char *file, const char *back) {
    vrelapi_session_params_t *p = server_params(sessions[i].direction, NULL);
    if (p == NULL)
        return 1;
    const char *name = strrchr(file, '/') != NULL ? strrchr(file, '/') + 1 : file;
    char path[4096], dest[4096];
    if (sessions[i].direction == VRELAPI_DIRECTION_SEND) {
        snprintf(path, sizeof(path), "%s", file);
        snprintf(dest, sizeof(dest), "%s", sessions[i].remote);
    } else {
        /* A file encrypted at rest is stored under its name with ".zevora-env" added. */
        snprintf(path, sizeof(path), "%s/%s%s", sessions[i].remote, name,
                 sessions[i].at_rest ? ".zevora-env" : "");
        snprintf(dest, sizeof(dest), "%s/%s", back, sessions[i].remote);
    }
    p->destination = strdup(dest);
    p->paths[0] = strdup(path);
    if (sessions[i].at_rest) {
        p->encrypt_at_rest = sessions[i].direction == VRELAPI_DIRECTION_SEND;
        p->decrypt_at_rest = sessions[i].direction == VRELAPI_DIRECTION_RECV;
        p->ear_passphrase = strdup("descriptors-at-rest-1");
    }
    /* Slow enough for several progress events (about one a second) while the file moves. */
    p->target_rate = 16000000;
    p->rate_policy = VRELAPI_RATE_POLICY_FIXED;
    p->create_policy = VRELAPI_CREATE_HIERARCHY;
    if (server_session(p, server.fingerprint) != 0) {
        printf("FAILED: the %s session could not be made\n", sessions[i].name);
        return 1;
    }
    vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
    if (r.code == 0)
        r = vrelapi_session_run();
    vrelapi_session_cleanup();
    if (r.code != 0) {
        printf("FAILED: the %s: kind %d, code %d, \"%s\"\n", sessions[i].name, r.kind, r.code,
               r.message);
        return 1;
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "--held") == 0)
        return held_main(argv[2]);
    if (!server_from_args(argc, argv, 2, "<file> <folder>"))
        return 2;
    setvbuf(stdout, NULL, _IONBF, 0);
    struct stat st;
    if (stat(argv[6], &st) != 0 || st.st_size == 0) {
        fprintf(stderr, "%s: no file to upload\n", argv[6]);
        return 2;
    }
    file_size = (uint64_t)st.st_size;

    each_descriptor(note_before);
    if (vrelapi_init(log_line, 0) != 0)
        return 2;
    vrelapi_session_set_callback(on_event);

    int bad = 0;
    for (size_t i = 0; i < SESSION_COUNT; i++) {
        session_name = sessions[i].name;
        memset(reported, 0, sizeof(reported));
        const int before = checks_under_way;
        if (transfer(i, argv[6], argv[7]) != 0) {
            bad = 1;
        } else if (checks_under_way == before) {
            printf("FAILED: no progress event came while the file was under way in the %s\n",
                   session_name);
            failures++;
        }
    }
    vrelapi_cleanup();

    if (bad == 0 && failures == 0)
        printf("check: no descriptor of the library reached a child, in %d checks while files "
               "moved\n",
               checks_under_way);
    return bad == 0 && failures == 0 ? 0 : 1;
}
