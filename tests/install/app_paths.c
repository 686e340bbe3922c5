/*
 * Long paths and names the receiver keeps for itself, built against the
 * installed SDK and run against the installed zvcp behind a private sshd
 * (the check runs as root and reads and writes the server's docroot
 * directly):
 *  - a tree 18 levels of 200-byte names deep (some 3,650 bytes of path,
 *    past the 2 KiB an older engine held) arrives whole, uploaded and
 *    downloaded;
 *  - a level whose path is longer than the system holds (4,095 bytes)
 *    on the receiving end (an upload into a long destination, a download
 *    into a long local folder) or on the sending end fails with a code:
 *    a file stop names it, the run and its counts say the session failed,
 *    and the files beside it arrive;
 *  - a user's file named like a resume record (*.zevx) is refused by the
 *    receiver with a code, both ways: named failed, never passed over as
 *    done, its neighbours arrive;
 *  - files whose paths on the server are 4,088 to 4,095 bytes long, the
 *    last bytes a path holds, downloaded: into a local folder where their
 *    paths are shorter every one arrives; into one where they are a few
 *    bytes longer each arrives or fails with 78 named by its file stop,
 *    none is passed over.
 *
 *   app_paths <host> <ssh port> <user> <key file> <fingerprint> <server docroot> <folder>
 *
 * <folder> is an empty scratch folder of the check's. Each case runs in a
 * process of its own. Exit status 0 when every case held; each one that
 * did not is printed.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_util.h"

#define BOUND_S 300
#define LEVEL_NAME 200 /* bytes of each level's name */
#define DEEP 18        /* levels of the tree that travels */
#define MAX_STOPS 256
#define NAME_TOO_LONG 78 /* the engine's "Filename too long" */

static int far_levels; /* levels of the sender's far tree */

/* ---- Trees deeper than a path the system takes in one piece ----------------------------- */

/* The name of level |i| (from 1): LEVEL_NAME bytes. */
static const char *level_name(int i) {
    static char name[LEVEL_NAME + 1];
    memset(name, 'a' + (i % 26), LEVEL_NAME);
    name[0] = (char)('0' + i / 10 % 10);
    name[1] = (char)('0' + i % 10);
    name[2] = '-';
    name[LEVEL_NAME] = '\0';
    return name;
}

/* A heap text: |format| filled in. */
static char *text(const char *format, ...) __attribute__((format(printf, 1, 2)));
static char *text(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char *p = NULL;
    if (vasprintf(&p, format, ap) < 0) {
        printf("FAILED: out of memory\n");
        _exit(2);
    }
    va_end(ap);
    return p;
}

/* The contents of the file at level |i| of a tree. */
static char *contents_of(int i) {
    return text("the file at level %d\n", i);
}

/*
 * Makes |root| (a folder that does not exist yet) with |levels| levels below
 * it, a file "f.txt" in the root and in every level, owned by |uid|/|gid|.
 * Made by descriptor, level by level, since the deepest paths are longer
 * than a path the system takes in one piece. 0, or -1 after a failure.
 */
static int make_tree(const char *root, int levels, uid_t uid, gid_t gid) {
    if (mkdir(root, 0755) != 0 || chown(root, uid, gid) != 0) {
        fail("cannot make %s: %s", root, strerror(errno));
        return -1;
    }
    int dir = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; dir >= 0; i++) {
        char *data = contents_of(i);
        int fd = openat(dir, "f.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        int ok = fd >= 0 && write(fd, data, strlen(data)) == (ssize_t)strlen(data) &&
                 fchown(fd, uid, gid) == 0;
        if (fd >= 0)
            close(fd);
        free(data);
        if (!ok) {
            fail("cannot write level %d of %s: %s", i, root, strerror(errno));
            close(dir);
            return -1;
        }
        if (i == levels)
            break;
        const char *name = level_name(i + 1);
        int next = -1;
        if (mkdirat(dir, name, 0755) == 0 && fchownat(dir, name, uid, gid, 0) == 0)
            next = openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(dir);
        dir = next;
    }
    if (dir < 0) {
        fail("cannot make the levels of %s: %s", root, strerror(errno));
        return -1;
    }
    close(dir);
    return 0;
}

/*
 * How many levels of the tree at |root| (made by make_tree) hold their file
 * with the right contents, counted from the root down to the first that
 * does not (so |levels| + 1 when the whole tree is there).
 */
static int levels_arrived(const char *root, int levels) {
    int dir = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int i = 0;
    for (; dir >= 0 && i <= levels; i++) {
        char *want = contents_of(i);
        char got[128] = "";
        int fd = openat(dir, "f.txt", O_RDONLY | O_CLOEXEC);
        ssize_t n = fd >= 0 ? read(fd, got, sizeof(got) - 1) : -1;
        if (fd >= 0)
            close(fd);
        int same = n == (ssize_t)strlen(want) && memcmp(got, want, (size_t)n) == 0;
        free(want);
        if (!same)
            break;
        int next =
            i < levels ? openat(dir, level_name(i + 1), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        close(dir);
        dir = next;
    }
    if (dir >= 0)
        close(dir);
    return i;
}

/* ---- What the session callback saw ------------------------------------------------------ */

static pthread_mutex_t seen_lock = PTHREAD_MUTEX_INITIALIZER;
static struct {
    char *names[MAX_STOPS]; /* the files stopped (heap copies) */
    int codes[MAX_STOPS];   /* their codes */
    int stops;              /* file stops */
    int stop_events;        /* session stops */
    uint64_t completed, failed;
} seen;

static void on_event(int event, vrelapi_session_state_t *st) {
    pthread_mutex_lock(&seen_lock);
    if (st != NULL && event == VRELAPI_EVENT_FILE_STOP) {
        if (seen.stops < MAX_STOPS) {
            seen.names[seen.stops] = strdup(st->file_name != NULL ? st->file_name : "");
            seen.codes[seen.stops] = st->file_error_code;
        }
        seen.stops++;
    }
    if (st != NULL && event == VRELAPI_EVENT_SESSION_STOP) {
        seen.stop_events++;
        seen.completed = st->files_completed;
        seen.failed = st->files_failed;
    }
    pthread_mutex_unlock(&seen_lock);
}

/* The library's lines, kept only when APP_PATHS_LOG names a file to append them to. */
static void quiet(const char *line) {
    const char *name = getenv("APP_PATHS_LOG");
    FILE *f = name != NULL ? fopen(name, "a") : NULL;
    if (f != NULL) {
        fprintf(f, "%s\n", line);
        fclose(f);
    }
}

static void start_library(void) {
    if (vrelapi_init(quiet, 0) != 0) {
        printf("FAILED: vrelapi_init\n");
        _exit(2);
    }
    vrelapi_session_set_callback(on_event);
}

/* One session of |direction| from |path| to |destination| (folders made); run's result. */
static vrelapi_session_result_t go(int direction, const char *path, const char *destination) {
    vrelapi_session_result_t none = {VRELAPI_KIND_API, -1, "not run"};
    vrelapi_session_params_t *p = session_params(direction, path, destination, 100000000);
    if (server_session(p, server.fingerprint) != 0) {
        fail("the session could not be made");
        return none;
    }
    vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
    if (r.code != 0) {
        fail("open: kind %d, code %d, \"%s\"", r.kind, r.code, r.message);
        vrelapi_session_cleanup();
        return r;
    }
    r = vrelapi_session_run();
    vrelapi_session_result_t c = vrelapi_session_cleanup();
    if (c.kind != r.kind || c.code != r.code)
        fail("cleanup: kind %d, code %d; run said kind %d, code %d", c.kind, c.code, r.kind,
             r.code);
    return r;
}

/* Every file stop counted once, as done or failed by its code. */
static void expect_counted(void) {
    int failed = 0;
    for (int i = 0; i < seen.stops && i < MAX_STOPS; i++)
        failed += seen.codes[i] != 0;
    if (seen.stop_events != 1)
        fail("%d session stops", seen.stop_events);
    if (seen.completed + seen.failed != (uint64_t)seen.stops || seen.failed != (uint64_t)failed)
        fail("the stop counts %llu done and %llu failed against %d file stops, %d failed",
             (unsigned long long)seen.completed, (unsigned long long)seen.failed, seen.stops,
             failed);
}

/* The run succeeded and no file stop carries a code. */
static void expect_success(vrelapi_session_result_t r) {
    if (r.code != 0)
        fail("run: kind %d, code %d, \"%s\"", r.kind, r.code, r.message);
    for (int i = 0; i < seen.stops && i < MAX_STOPS; i++)
        if (seen.codes[i] != 0)
            fail("%.80s... stopped with code %d", seen.names[i], seen.codes[i]);
    expect_counted();
}

/* The run failed (kind 3), a file stop whose name ends with |tail| carries a code. */
static void expect_failed_item(vrelapi_session_result_t r, const char *tail) {
    if (r.kind != VRELAPI_KIND_ENGINE || r.code == 0)
        fail("run: kind %d, code %d, \"%s\"; wanted a failure", r.kind, r.code, r.message);
    int named = 0;
    for (int i = 0; i < seen.stops && i < MAX_STOPS; i++) {
        size_t n = strlen(seen.names[i]), k = strlen(tail);
        if (seen.codes[i] != 0 && n >= k && strcmp(seen.names[i] + n - k, tail) == 0)
            named++;
    }
    if (named == 0)
        fail("no file stop with a code names ...%.40s (%d stops, %llu failed)", tail, seen.stops,
             (unsigned long long)seen.failed);
    expect_counted();
}

/* ---- The cases -------------------------------------------------------------------------- */

static void deep_tree_uploaded(void) {
    start_library();
    char *src = text("%s/deep", g.work);
    vrelapi_session_result_t r = go(VRELAPI_DIRECTION_SEND, src, "up");
    expect_success(r);
    char *dst = text("%s/up/deep", g.docroot);
    int n = levels_arrived(dst, DEEP);
    if (n != DEEP + 1)
        fail("%d of %d levels arrived", n, DEEP + 1);
    vrelapi_cleanup();
}

static void deep_tree_downloaded(void) {
    start_library();
    char *dst = text("%s/down", g.work);
    vrelapi_session_result_t r = go(VRELAPI_DIRECTION_RECV, "deep", dst);
    expect_success(r);
    char *got = text("%s/deep", dst);
    int n = levels_arrived(got, DEEP);
    if (n != DEEP + 1)
        fail("%d of %d levels arrived", n, DEEP + 1);
    vrelapi_cleanup();
}

/*
 * A tree |levels| deep that arrived at |root|, where the end that holds it
 * at |limit| takes paths of 4,095 bytes: the levels whose file's path fits
 * arrived, but for a few bytes an end may keep for names beside a file; the
 * first level that did not arrive failed with 78 "Filename too long", named
 * by a file stop (its folder, or its file when the folder still fitted).
 */
static void expect_cut(vrelapi_session_result_t r, const char *limit, const char *root,
                       int levels) {
    const size_t len = strlen(limit) + strlen("/f.txt");
    const int fit = (int)((4095 - len) / (LEVEL_NAME + 1));       /* deepest level that fits */
    const int sure = (int)((4095 - 64 - len) / (LEVEL_NAME + 1)); /* with room beside it */
    if (fit >= levels)
        fail("the folders are too short for this case (%d of %d levels fit)", fit, levels);
    const int n = levels_arrived(root, levels);
    if (n < sure + 1 || n > fit + 1)
        fail("%d levels arrived, %d to %d fit", n, sure + 1, fit + 1);
    if (r.kind != VRELAPI_KIND_ENGINE || r.code == 0)
        fail("run: kind %d, code %d, \"%s\"; wanted a failure", r.kind, r.code, r.message);
    /* The level's folder by the start of its name: a name that does not fit may be cut. */
    char folder[16];
    snprintf(folder, sizeof(folder), "/%.10s", level_name(n));
    int named = 0;
    for (int i = 0; n >= 1 && i < seen.stops && i < MAX_STOPS; i++)
        named += seen.codes[i] == NAME_TOO_LONG && strstr(seen.names[i], folder) != NULL;
    if (named == 0)
        fail("no file stop with 78 names level %d (%d stops, %llu failed)", n, seen.stops,
             (unsigned long long)seen.failed);
    for (int i = 0; named == 0 && i < seen.stops && i < MAX_STOPS; i++)
        if (seen.codes[i] != 0)
            printf("    stopped with %d: %zu bytes ...%s\n", seen.codes[i], strlen(seen.names[i]),
                   seen.names[i] + (strlen(seen.names[i]) > 60 ? strlen(seen.names[i]) - 60 : 0));
    expect_counted();
}

/* An upload into a destination whose long name leaves the deepest levels no room. */
static void too_deep_for_the_receiver_uploading(void) {
    start_library();
    char name[LEVEL_NAME + 1];
    memset(name, 'u', LEVEL_NAME);
    name[LEVEL_NAME] = '\0';
    char *dest = text("%s/%s/%s", name, name, name);
    char *src = text("%s/deep", g.work);
    vrelapi_session_result_t r = go(VRELAPI_DIRECTION_SEND, src, dest);
    char *root = text("%s/%s/deep", g.docroot, dest);
    expect_cut(r, root, root, DEEP);
    vrelapi_cleanup();
}

/* A download into a local folder whose long name leaves the deepest levels no room. */
static void too_deep_for_the_receiver_downloading(void) {
    start_library();
    char name[LEVEL_NAME + 1];
    memset(name, 'd', LEVEL_NAME);
    name[LEVEL_NAME] = '\0';
    char *dst = text("%s/%s/%s/%s", g.work, name, name, name);
    vrelapi_session_result_t r = go(VRELAPI_DIRECTION_RECV, "deep", dst);
    char *root = text("%s/deep", dst);
    expect_cut(r, root, root, DEEP);
    vrelapi_cleanup();
}

/* A tree whose deepest levels the sender itself cannot name in one path. */
static void too_deep_for_the_sender(void) {
    start_library();
    char *src = text("%s/far", g.work);
    vrelapi_session_result_t r = go(VRELAPI_DIRECTION_SEND, src, "far-up");
    expect_cut(r, src, text("%s/far-up/far", g.docroot), far_levels);
    vrelapi_cleanup();
}

static int holds_text(const char *path, const char *want) {
    return holds(path, want, strlen(want));
}

/* A user's *.zevx beside ordinary files: refused with a code, the others arrive. */
static void resume_record_name(int direction) {
    start_library();
    char *src = direction == VRELAPI_DIRECTION_SEND ? text("%s/zx", g.work) : text("zx");
    char *dst = direction == VRELAPI_DIRECTION_SEND ? text("zx-up") : text("%s/zx-down", g.work);
    char *landed = direction == VRELAPI_DIRECTION_SEND ? text("%s/zx-up/zx", g.docroot)
                                                       : text("%s/zx-down/zx", g.work);
    vrelapi_session_result_t r = go(direction, src, dst);
    expect_failed_item(r, "notes.zevx");
    char *a = text("%s/a.txt", landed), *b = text("%s/b.txt", landed);
    char *x = text("%s/notes.zevx", landed);
    if (!holds_text(a, "alpha\n") || !holds_text(b, "beta\n"))
        fail("the files beside notes.zevx did not arrive in %s", landed);
    if (holds_text(x, "not a resume record\n"))
        fail("%s arrived", x);
    vrelapi_cleanup();
}

static void resume_record_name_uploaded(void) {
    resume_record_name(VRELAPI_DIRECTION_SEND);
}
static void resume_record_name_downloaded(void) {
    resume_record_name(VRELAPI_DIRECTION_RECV);
}

/*
 * Files at the edge of what a path holds on the sender: the server's folder EDGE_PAD/edge holds
 * levels of LEVEL_NAME-byte folders, and in the deepest EDGE_FILES files whose paths on the
 * server are EDGE_FIRST to EDGE_FIRST + EDGE_FILES - 1 bytes long, each holding its own length.
 */
#define EDGE_FIRST 4088
#define EDGE_FILES 8
#define EDGE_PAD "p23456789-123456789-123456789-123456789-123456789-123456789-1234"

static struct {
    char *deepest;   /* the deepest folder, below the docroot's EDGE_PAD */
    size_t name_len; /* the length of the name of the shortest path's file */
} edge;

/* The name of edge file |k|: name_len + k bytes. */
static char *edge_name(int k) {
    char *name = malloc(edge.name_len + (size_t)k + 1);
    memset(name, 'e', edge.name_len + (size_t)k);
    name[0] = (char)('0' + k);
    name[edge.name_len + (size_t)k] = '\0';
    return name;
}

/* Makes the server's edge tree (as its account). 0, or -1 after a failure. */
static int make_edge_tree(void) {
    char *path = text("%s/%s/edge", g.docroot, EDGE_PAD);
    char *below = text("%s/edge", EDGE_PAD);
    for (int i = 1; EDGE_FIRST - (strlen(path) + 1) > 230; i++) {
        char *deeper = text("%s/%s", path, level_name(i));
        char *deeper_below = text("%s/%s", below, level_name(i));
        free(path);
        free(below);
        path = deeper;
        below = deeper_below;
    }
    server_folder(below);
    edge.deepest = below;
    edge.name_len = EDGE_FIRST - strlen(path) - 1;
    for (int k = 0; k < EDGE_FILES; k++) {
        char *name = edge_name(k);
        char *contents = text("a path of %d bytes\n", EDGE_FIRST + k);
        char *file = path_of(path, name);
        const int ok = strlen(file) == (size_t)(EDGE_FIRST + k) &&
                       write_file(file, contents, strlen(contents)) == 0 &&
                       chown(file, g.uid, g.gid) == 0;
        free(name);
        free(contents);
        free(file);
        if (!ok) {
            printf("FAILED: cannot make the edge file of %d bytes\n", EDGE_FIRST + k);
            return -1;
        }
    }
    free(path);
    return 0;
}

/*
 * EDGE_PAD/edge downloaded into a local folder where each file's path is |delta| bytes longer
 * than on the server: every file arrived, or a file stop names it with 78 (which only a local
 * path past 4,095 bytes may give); none is passed over. With |all_fit| every one arrived and
 * the run succeeded.
 */
static void edge_downloaded(long delta, int all_fit) {
    start_library();
    /* The local folder: docroot/EDGE_PAD on the server is its counterpart. */
    const long want = (long)strlen(g.docroot) + 1 + (long)strlen(EDGE_PAD) + delta;
    const long fill = want - (long)strlen(g.work) - 1;
    if (fill < 1 || fill > 255) {
        fail("no local folder makes the paths %ld bytes longer", delta);
        return;
    }
    char *name = malloc((size_t)fill + 1);
    memset(name, 'l', (size_t)fill);
    name[fill] = '\0';
    char *dst = text("%s/%s", g.work, name);
    char *src = text("%s/edge", EDGE_PAD);
    vrelapi_session_result_t r = go(VRELAPI_DIRECTION_RECV, src, dst);
    const char *inside = edge.deepest + strlen(EDGE_PAD);
    for (int k = 0; k < EDGE_FILES; k++) {
        char *file_name = edge_name(k);
        char *local = text("%s%s/%s", dst, inside, file_name);
        char *contents = text("a path of %d bytes\n", EDGE_FIRST + k);
        const int arrived = holds_text(local, contents);
        int stopped_78 = 0, stops = 0;
        for (int i = 0; i < seen.stops && i < MAX_STOPS; i++) {
            const size_t n = strlen(seen.names[i]), m = strlen(file_name);
            if (n >= m && strcmp(seen.names[i] + n - m, file_name) == 0) {
                stops++;
                stopped_78 += seen.codes[i] == NAME_TOO_LONG;
            }
        }
        if (!arrived && (all_fit || stopped_78 == 0))
            fail("the file of %d bytes on the server (%zu here) did not arrive%s (%d stops)",
                 EDGE_FIRST + k, strlen(local), all_fit ? "" : " nor failed with 78", stops);
        free(file_name);
        free(local);
        free(contents);
    }
    if (all_fit)
        expect_success(r);
    else
        expect_counted();
    vrelapi_cleanup();
}

static void edge_downloaded_shorter(void) {
    edge_downloaded(-64, 1);
}
static void edge_downloaded_longer(void) {
    edge_downloaded(4, 0);
}

/* ---- Running them ----------------------------------------------------------------------- */

static int put_file(const char *folder, const char *name, const char *data, uid_t uid, gid_t gid) {
    char *p = path_of(folder, name);
    const int ok = write_file(p, data, strlen(data)) == 0 && chown(p, uid, gid) == 0;
    free(p);
    return ok ? 0 : -1;
}

static int make_zevx_tree(const char *folder, uid_t uid, gid_t gid) {
    if (mkdir(folder, 0755) != 0 || chown(folder, uid, gid) != 0)
        return -1;
    return put_file(folder, "a.txt", "alpha\n", uid, gid) |
           put_file(folder, "b.txt", "beta\n", uid, gid) |
           put_file(folder, "notes.zevx", "not a resume record\n", uid, gid);
}

/* A case, unless APP_PATHS_ONLY names another (a part of its name). */
static int one(const char *name, void (*body)(void), const char *verdict) {
    const char *only = getenv("APP_PATHS_ONLY");
    if (only != NULL && strstr(name, only) == NULL)
        return 0;
    return run_case(name, body, BOUND_S, verdict);
}

int main(int argc, char **argv) {
    if (!check_from_args(argc, argv, "dw", "<server docroot> <folder>"))
        return 2;

    /* The sender's far tree: one level more than a path of 4,095 bytes holds. */
    char *far = text("%s/far", g.work);
    far_levels = (int)((4095 - strlen(far) - strlen("/f.txt")) / (LEVEL_NAME + 1)) + 2;
    char *deep_here = text("%s/deep", g.work), *deep_there = text("%s/deep", g.docroot);
    char *zx_here = text("%s/zx", g.work), *zx_there = text("%s/zx", g.docroot);
    if (make_tree(deep_here, DEEP, getuid(), getgid()) != 0 ||
        make_tree(deep_there, DEEP, g.uid, g.gid) != 0 ||
        make_tree(far, far_levels, getuid(), getgid()) != 0 ||
        make_zevx_tree(zx_here, getuid(), getgid()) != 0 ||
        make_zevx_tree(zx_there, g.uid, g.gid) != 0 || make_edge_tree() != 0) {
        printf("FAILED: the trees could not be made\n");
        return 2;
    }

    int failed = 0;
    failed += one("a tree 18 levels of 200-byte names deep, uploaded", deep_tree_uploaded,
                  "arrived whole");
    failed += one("a tree 18 levels of 200-byte names deep, downloaded", deep_tree_downloaded,
                  "arrived whole");
    failed += one("too deep for the receiver: an upload into a long destination",
                  too_deep_for_the_receiver_uploading, "the first level beyond failed with a code");
    failed +=
        one("too deep for the receiver: a download into a long folder",
            too_deep_for_the_receiver_downloading, "the first level beyond failed with a code");
    failed += one("too deep for the sender", too_deep_for_the_sender,
                  "the first level beyond failed with a code");
    failed += one("a user's *.zevx, uploaded", resume_record_name_uploaded, "refused with a code");
    failed +=
        one("a user's *.zevx, downloaded", resume_record_name_downloaded, "refused with a code");
    failed += one("server paths of 4,088 to 4,095 bytes, downloaded where they are shorter",
                  edge_downloaded_shorter, "every file arrived");
    failed += one("server paths of 4,088 to 4,095 bytes, downloaded where they are longer",
                  edge_downloaded_longer, "every file arrived or failed with a code");
    if (failed == 0)
        printf("check: long paths travel, and what cannot failed with a code\n");
    return failed == 0 ? 0 : 1;
}
