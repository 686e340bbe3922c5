/*
 * What a session's end tells an application, built against the installed
 * SDK and run against the installed zvcp behind a private sshd:
 *  - run's verdict is cleanup's: every file failing (an upload into a
 *    folder the account cannot write, a download into a missing folder) or
 *    one of several (a FIFO among the files) is kind 3 with the files' code;
 *  - a session cancelled, or whose peer is killed, has ended when run
 *    returns: every file that ended stopped once, the stop event came before
 *    run returned with counts that are those stops, and the statistics read
 *    after run are final; run says why (68, or 18 with its text);
 *  - a steady transfer's instantaneous rate never reads 0 while bytes move;
 *  - a missing key file is named in the open's message;
 *  - an unlisted host is let in with an error-level warning, and the
 *    fingerprint it showed is read back;
 *  - vrelapi_cleanup leaves no storage worker behind, and the process is back
 *    to its one thread within a generous bound.
 *
 *   app_outcome <host> <ssh port> <user> <key file> <fingerprint> <work folder>
 *               <server docroot> <server's zvcp>
 *
 * The work folder holds what check-outcome.sh prepared: tree/ (a.txt, an
 * empty e.txt, sub/b.txt, sub/c.bin), fifo-tree/ (file.txt and a FIFO),
 * four/ (four files of 8 MB), steady.bin (12 MB). The docroot holds ro/ (not
 * writable by the account), one.txt, four/ and steady.bin. Each case runs
 * in a process of its own. Exit status 0 when every case holds; each
 * failure is printed.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define BOUND_S 300
#include "app_util.h"
#include "vrelapi_session.h"

#define MAX_STOPS 64
#define MIB (1024 * 1024)

/* ---- What the session callback saw --------------------------------------------------------- */

static pthread_mutex_t seen_lock = PTHREAD_MUTEX_INITIALIZER;
static volatile int run_returned;
static struct {
    char names[MAX_STOPS][512]; /* the files stopped, in order */
    int codes[MAX_STOPS];       /* their codes */
    int stops;                  /* file stops (all of them, also beyond MAX_STOPS) */
    int stop_events;            /* session stops */
    int late_events;            /* events after run returned */
    uint64_t completed, failed; /* the session stop's counts */
    uint64_t stop_file_bytes;   /* its statistics' file bytes */
    int stop_error;             /* its session error */
    char stop_text[256];        /* and text */
    int progress, zero_rates;   /* progress events; of them, 0 rates while bytes moved */
    uint64_t last_file_bytes;   /* at the previous progress event */
} seen;

static void on_event(int event, vrelapi_session_state_t *st) {
    pthread_mutex_lock(&seen_lock);
    if (run_returned)
        seen.late_events++;
    if (st != NULL && event == VRELAPI_EVENT_FILE_STOP) {
        if (seen.stops < MAX_STOPS) {
            snprintf(seen.names[seen.stops], sizeof(seen.names[0]), "%s",
                     st->file_name != NULL ? st->file_name : "");
            seen.codes[seen.stops] = st->file_error_code;
        }
        seen.stops++;
    }
    if (st != NULL && event == VRELAPI_EVENT_SESSION_STOP) {
        seen.stop_events++;
        seen.completed = st->files_completed;
        seen.failed = st->files_failed;
        seen.stop_file_bytes = st->stats.file_bytes;
        seen.stop_error = st->error_code;
        snprintf(seen.stop_text, sizeof(seen.stop_text), "%s",
                 st->error_text != NULL ? st->error_text : "");
    }
    if (st != NULL && event == VRELAPI_EVENT_PROGRESS) {
        /* A reading taken while bytes moved since the last event must show them moving. */
        if (seen.progress > 0 && st->stats.file_bytes > seen.last_file_bytes &&
            st->stats.inst_bps == 0.0)
            seen.zero_rates++;
        if (st->stats.file_bytes > seen.last_file_bytes)
            seen.last_file_bytes = st->stats.file_bytes;
        seen.progress++;
    }
    pthread_mutex_unlock(&seen_lock);
}

/* Error-level warnings the library logged (the log callback's lines). */
static int warnings_of_unknown_hosts;

static void on_line(const char *line) {
    if (strncmp(line, "ERR ", 4) == 0 && strstr(line, "is not a known host") != NULL)
        warnings_of_unknown_hosts++;
}

static void start_library(void) {
    if (vrelapi_init(on_line, 0) != 0) {
        printf("FAILED: vrelapi_init\n");
        _exit(2);
    }
    vrelapi_session_set_callback(on_event);
}

/* ---- One session ----------------------------------------------------------------------------- */

struct session {
    int direction;
    const char *path, *destination;
    uint64_t rate;
    int create_policy;
    const char *key;         /* NULL: the server's login key */
    const char *fingerprint; /* NULL: the server's; "": none */
};

static int make(const struct session *s) {
    vrelapi_session_params_t *p = server_params(s->direction, s->key);
    if (p == NULL)
        return -1;
    p->destination = strdup(s->destination);
    p->paths[0] = strdup(s->path);
    p->target_rate = s->rate;
    p->create_policy = s->create_policy;
    p->flags = VRELAPI_FLAGS_DEFAULT;
    return server_session(p, s->fingerprint != NULL ? s->fingerprint : server.fingerprint);
}

/* What a thread does while run blocks: nothing, cancel, or kill the server's zvcp. */
enum ending { END_NONE, END_CANCEL, END_KILL };
static enum ending ending;
static volatile int ender_done;

static void *ender(void *arg) {
    (void)arg;
    /* Once a megabyte has moved (or after a generous bound). */
    for (int i = 0; i < 6000 && !run_returned; i++) {
        high_level_stats_t *st = vrelapi_session_current_high_level_stats();
        if (st != NULL && st->file_bytes > MIB && vrelapi_session_queues_initialized() == 1)
            break;
        usleep(10000);
    }
    if (!run_returned) {
        if (ending == END_KILL) {
            if (signal_server_zvcp(SIGKILL) < 1)
                fail("no zvcp of the server to kill");
        } else {
            vrelapi_session_cancel();
        }
    }
    ender_done = 1;
    return NULL;
}

/* The session made, opened, run (with the thread that ends it) and cleaned up. */
struct outcome {
    vrelapi_session_result_t run, cleanup;
    uint64_t file_bytes_after_run, file_bytes_after_cleanup;
};

static int go(const struct session *s, struct outcome *o) {
    memset(o, 0, sizeof(*o));
    if (make(s) != 0) {
        fail("the session could not be made");
        return -1;
    }
    vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
    if (r.code != 0) {
        fail("open: kind %d, code %d, \"%s\"", r.kind, r.code, r.message);
        vrelapi_session_cleanup();
        return -1;
    }
    pthread_t t;
    const int with_ender = ending != END_NONE;
    if (with_ender)
        pthread_create(&t, NULL, ender, NULL);
    o->run = vrelapi_session_run();
    pthread_mutex_lock(&seen_lock);
    run_returned = 1;
    pthread_mutex_unlock(&seen_lock);
    if (with_ender)
        pthread_join(t, NULL);
    high_level_stats_t *st = vrelapi_session_current_high_level_stats();
    o->file_bytes_after_run = st != NULL ? st->file_bytes : 0;
    o->cleanup = vrelapi_session_cleanup();
    st = vrelapi_session_current_high_level_stats();
    o->file_bytes_after_cleanup = st != NULL ? st->file_bytes : 0;
    return 0;
}

/* run said |code| (kind 3), and cleanup said the same. */
static void expect_verdict(const struct outcome *o, int code) {
    if (o->run.kind != VRELAPI_KIND_ENGINE || o->run.code != code)
        fail("run: kind %d, code %d, \"%s\"; wanted kind 3, code %d", o->run.kind, o->run.code,
             o->run.message, code);
    if (o->cleanup.kind != o->run.kind || o->cleanup.code != o->run.code)
        fail("cleanup: kind %d, code %d, \"%s\"; run said kind %d, code %d", o->cleanup.kind,
             o->cleanup.code, o->cleanup.message, o->run.kind, o->run.code);
}

/* The session ended within run: its stop came before run returned, nothing after; each file
   stopped once; the stop's counts are those stops; the figures after run are final. */
static void expect_ended_within_run(const struct outcome *o, int stops) {
    pthread_mutex_lock(&seen_lock);
    if (seen.stop_events != 1)
        fail("%d session stop events before run returned", seen.stop_events);
    if (seen.late_events != 0)
        fail("%d events after run returned", seen.late_events);
    if (seen.stops != stops)
        fail("%d file stops, wanted %d", seen.stops, stops);
    for (int i = 0; i < seen.stops && i < MAX_STOPS; i++)
        for (int j = 0; j < i; j++)
            if (strcmp(seen.names[i], seen.names[j]) == 0)
                fail("%s stopped twice", seen.names[i]);
    int failed = 0;
    for (int i = 0; i < seen.stops && i < MAX_STOPS; i++)
        failed += seen.codes[i] != 0;
    if (seen.completed + seen.failed != (uint64_t)seen.stops || seen.failed != (uint64_t)failed)
        fail("the stop counts %llu done and %llu failed against %d file stops, %d failed",
             (unsigned long long)seen.completed, (unsigned long long)seen.failed, seen.stops,
             failed);
    if (o->file_bytes_after_run != o->file_bytes_after_cleanup ||
        o->file_bytes_after_run != seen.stop_file_bytes)
        fail("file bytes %llu after run, %llu after cleanup, %llu at the stop",
             (unsigned long long)o->file_bytes_after_run,
             (unsigned long long)o->file_bytes_after_cleanup,
             (unsigned long long)seen.stop_file_bytes);
    pthread_mutex_unlock(&seen_lock);
}

static char *in_work(const char *name) {
    static char path[4][1024];
    static int next;
    char *p = path[next++ % 4];
    snprintf(p, sizeof(path[0]), "%s/%s", g.work, name);
    return p;
}

/* ---- The cases --------------------------------------------------------------------------- */

/* The tree into a folder the account cannot write, without making folders: every file and
   folder fails, each for that one cause (51, the folders below refused). */
static void every_file_fails_uploading(void) {
    start_library();
    struct session s = {VRELAPI_DIRECTION_SEND, in_work("tree"), "ro", 100000000, 0, NULL, NULL};
    struct outcome o;
    if (go(&s, &o) == 0) {
        expect_verdict(&o, VRELAPI_E_PERMISSION);
        expect_ended_within_run(&o, 6); /* four files, the tree's two folders */
    }
    vrelapi_cleanup();
}

/* One file of the server into a folder that does not exist, without making folders. */
static void every_file_fails_downloading(void) {
    start_library();
    struct session s = {
        VRELAPI_DIRECTION_RECV, "one.txt", in_work("missing/one.txt"), 100000000, 0, NULL, NULL};
    struct outcome o;
    if (go(&s, &o) == 0) {
        expect_verdict(&o, 50);
        expect_ended_within_run(&o, 1);
    }
    vrelapi_cleanup();
}

/* A FIFO among the files: it alone fails, the file beside it arrives. */
static void one_of_several_fails(void) {
    start_library();
    struct session s = {
        VRELAPI_DIRECTION_SEND, in_work("fifo-tree"), "fifo", 100000000, 0x8, NULL, NULL};
    struct outcome o;
    if (go(&s, &o) == 0) {
        expect_verdict(&o, VRELAPI_E_NOT_REGULAR);
        expect_ended_within_run(&o, 2);
        char arrived[1024];
        snprintf(arrived, sizeof(arrived), "%s/fifo/fifo-tree/file.txt", g.docroot);
        if (access(arrived, F_OK) != 0)
            fail("%s did not arrive", arrived);
    }
    vrelapi_cleanup();
}

/* Four files of 8 MB at 20 Mbit/s, ended after the first megabyte by |how|. */
static void ended_in_mid_transfer(int direction, enum ending how) {
    start_library();
    ending = how;
    const int up = direction == VRELAPI_DIRECTION_SEND;
    /* Each case into a folder of its own: no target of an earlier case is met. */
    const char *into = how == END_KILL ? (up ? "up-killed" : in_work("down-killed"))
                                       : (up ? "up-cancelled" : in_work("down-cancelled"));
    struct session s = {direction, up ? in_work("four") : "four", into, 20000000, 0x8, NULL, NULL};
    struct outcome o;
    if (go(&s, &o) == 0) {
        expect_verdict(&o, how == END_KILL ? VRELAPI_E_CONNECTION_LOST
                                           : VRELAPI_E_USER_ABORTED_SESSION);
        expect_ended_within_run(&o, 4);
        pthread_mutex_lock(&seen_lock);
        const int cut =
            how == END_KILL ? VRELAPI_E_CONNECTION_LOST : VRELAPI_E_USER_ABORTED_TRANSFER;
        int cut_off = 0;
        for (int i = 0; i < seen.stops && i < MAX_STOPS; i++) {
            if (seen.codes[i] != 0 && seen.codes[i] != cut)
                fail("%s stopped with %d, wanted %d", seen.names[i], seen.codes[i], cut);
            cut_off += seen.codes[i] == cut;
        }
        if (cut_off == 0)
            fail("no file stopped with %d", cut);
        /* The peer that went away says so, in run's message and the session's own text: the
           same text, which begins with the code's own. */
        if (how == END_KILL &&
            (strncmp(o.run.message, "Connection lost in midst of data session", 40) != 0 ||
             strcmp(seen.stop_text, o.run.message) != 0))
            fail("run says \"%s\", the session \"%s\"", o.run.message, seen.stop_text);
        pthread_mutex_unlock(&seen_lock);
    }
    vrelapi_cleanup();
}

static void upload_cancelled(void) {
    ended_in_mid_transfer(VRELAPI_DIRECTION_SEND, END_CANCEL);
}

static void download_cancelled(void) {
    ended_in_mid_transfer(VRELAPI_DIRECTION_RECV, END_CANCEL);
}

static void upload_peer_killed(void) {
    ended_in_mid_transfer(VRELAPI_DIRECTION_SEND, END_KILL);
}

static void download_peer_killed(void) {
    ended_in_mid_transfer(VRELAPI_DIRECTION_RECV, END_KILL);
}

/* 12 MB at 20 Mbit/s: about five seconds, a progress event a second. */
static void steady_rate(int direction) {
    start_library();
    const int up = direction == VRELAPI_DIRECTION_SEND;
    struct session s = {direction,
                        up ? in_work("steady.bin") : "steady.bin",
                        up ? "steady" : in_work("steady"),
                        20000000,
                        0x8,
                        NULL,
                        NULL};
    struct outcome o;
    if (go(&s, &o) == 0) {
        if (o.run.code != 0)
            fail("run: kind %d, code %d, \"%s\"", o.run.kind, o.run.code, o.run.message);
        pthread_mutex_lock(&seen_lock);
        if (seen.progress < 3)
            fail("only %d progress events", seen.progress);
        if (seen.zero_rates != 0)
            fail("%d of %d progress events read a rate of 0 while bytes moved", seen.zero_rates,
                 seen.progress);
        pthread_mutex_unlock(&seen_lock);
    }
    vrelapi_cleanup();
}

static void steady_rate_up(void) {
    steady_rate(VRELAPI_DIRECTION_SEND);
}

static void steady_rate_down(void) {
    steady_rate(VRELAPI_DIRECTION_RECV);
}

/* A key file that is not there is named, not taken for a refused login. */
static void missing_key_file(void) {
    start_library();
    char missing[1024];
    snprintf(missing, sizeof(missing), "%s/no-such-key", g.work);
    struct session s = {
        VRELAPI_DIRECTION_SEND, in_work("tree"), "up", 100000000, 0x8, missing, NULL};
    char want[1200];
    snprintf(want, sizeof(want), "SSH key file %s cannot be read: No such file or directory",
             missing);
    if (make(&s) != 0) {
        fail("the session could not be made");
    } else {
        vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
        if (r.kind != VRELAPI_KIND_CONNECT || r.code != VRELAPI_CONNECT_SSH ||
            strncmp(r.message, want, sizeof(r.message) - 1) != 0)
            fail("open: kind %d, code %d, \"%s\"; wanted kind 4, code 2, \"%s\"", r.kind, r.code,
                 r.message, want);
        vrelapi_session_cleanup();
    }
    vrelapi_cleanup();
}

/* Without a fingerprint an unlisted host is let in, with a warning an application sees, and
   the fingerprint it showed can be read back. */
static void unlisted_host(void) {
    setenv("HOME", g.work, 1); /* a home without known_hosts */
    start_library();
    struct session s = {
        VRELAPI_DIRECTION_SEND, in_work("tree"), "unlisted", 100000000, 0x8, NULL, ""};
    char fp[VRELAPI_FINGERPRINT_SIZE] = "";
    if (make(&s) != 0) {
        fail("the session could not be made");
    } else {
        vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_TEST);
        if (r.code != 0)
            fail("open: kind %d, code %d, \"%s\"", r.kind, r.code, r.message);
        if (vrelapi_session_host_fingerprint(fp, sizeof(fp)) != 0 ||
            strcmp(fp, server.fingerprint) != 0)
            fail("the fingerprint read back is \"%s\", the server's %s", fp, server.fingerprint);
        vrelapi_session_cleanup();
    }
    if (warnings_of_unknown_hosts != 1)
        fail("%d error-level warnings of an unknown host", warnings_of_unknown_hosts);
    vrelapi_cleanup();
}

/* The names of this process's threads other than the main one, in |out|; their number. */
static int other_threads(char *out, size_t size) {
    int n = 0;
    out[0] = '\0';
    DIR *d = opendir("/proc/self/task");
    if (d == NULL)
        return -1;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == getpid())
            continue;
        char path[300], name[64] = "";
        snprintf(path, sizeof(path), "/proc/self/task/%s/comm", e->d_name);
        FILE *f = fopen(path, "re");
        if (f != NULL) {
            if (fgets(name, sizeof(name), f) != NULL)
                name[strcspn(name, "\n")] = '\0';
            fclose(f);
        }
        size_t len = strlen(out);
        snprintf(out + len, size - len, "%s%s", len > 0 ? ", " : "", name);
        n++;
    }
    closedir(d);
    return n;
}

/* After a transfer and vrelapi_cleanup no storage worker is left at once, and the process is
   back to its one thread within a generous bound (the system's read-ahead helpers end by
   themselves about a second after their last read). */
static void cleanup_ends_the_threads(void) {
    start_library();
    struct session s = {
        VRELAPI_DIRECTION_SEND, in_work("steady.bin"), "threads", 100000000, 0x8, NULL, NULL};
    struct outcome o;
    if (go(&s, &o) == 0 && o.run.code != 0)
        fail("run: kind %d, code %d, \"%s\"", o.run.kind, o.run.code, o.run.message);
    vrelapi_cleanup();
    char names[2048];
    other_threads(names, sizeof(names));
    if (strstr(names, "pvcl-worker") != NULL)
        fail("after vrelapi_cleanup: %s", names);
    int left = -1;
    for (int i = 0; i < 300 && (left = other_threads(names, sizeof(names))) != 0; i++)
        usleep(100000);
    if (left != 0)
        fail("30 s after vrelapi_cleanup: %s", names);
}

/* ---- Running them -------------------------------------------------------------------------- */

int main(int argc, char **argv) {
    if (!server_from_args(argc, argv, 3, "<work folder> <server docroot> <server's zvcp>"))
        return 2;
    g.work = argv[6];
    g.docroot = argv[7];
    g.zvcp = argv[8];
    setvbuf(stdout, NULL, _IONBF, 0);

    int failed = 0;
    failed += run_case("every file fails: an upload into a folder the account cannot write",
                       every_file_fails_uploading, BOUND_S, "holds");
    failed += run_case("every file fails: a download into a missing folder",
                       every_file_fails_downloading, BOUND_S, "holds");
    failed += run_case("one of several fails: a FIFO among the files", one_of_several_fails,
                       BOUND_S, "holds");
    failed += run_case("an upload cancelled", upload_cancelled, BOUND_S, "holds");
    failed += run_case("a download cancelled", download_cancelled, BOUND_S, "holds");
    failed += run_case("an upload whose peer is killed", upload_peer_killed, BOUND_S, "holds");
    failed += run_case("a download whose peer is killed", download_peer_killed, BOUND_S, "holds");
    failed += run_case("a steady upload's rate", steady_rate_up, BOUND_S, "holds");
    failed += run_case("a steady download's rate", steady_rate_down, BOUND_S, "holds");
    failed += run_case("a missing key file", missing_key_file, BOUND_S, "holds");
    failed += run_case("an unlisted host", unlisted_host, BOUND_S, "holds");
    failed += run_case("vrelapi_cleanup ends the library's threads", cleanup_ends_the_threads,
                       BOUND_S, "holds");
    if (failed == 0)
        printf("check: every session's end told the application what happened\n");
    return failed == 0 ? 0 : 1;
}
