/*
 * What an application asks of its files, each case a session through the
 * private server, checked on both ends (the check runs as root and reads
 * the server's docroot directly):
 *  - a download that decrypts files stored encrypted at rest (a file below
 *    and one above one block, each uploaded encrypted first): with the
 *    right pass phrase the plain file under the name without the suffix;
 *    with a wrong one the file as the server holds it, trailer included,
 *    under its own name, which vrelapi_unprotect then opens;
 *  - VRELAPI_FLAG_DISCARD, both ways, into a folder that does not exist
 *    (none is made) and over an existing file (left as it was, contents and
 *    time) with the overwrite policies DIFFER and ALWAYS; the file counts
 *    as transferred with its bytes;
 *  - VRELAPI_CREATE_PRESERVE_TIMES both ways (a file of 2001 keeps its
 *    time), and the owner and group bits on a download (this process, the
 *    receiver, runs as root and may set them).
 * Every session's run and clean-up succeed.
 *
 *   app_files <host> <ssh port> <user> <key file> <fingerprint> <server docroot> <folder>
 *
 * <folder> is an empty scratch folder of the check's. Each case runs in a
 * process of its own. Exit status 0 when every case held; each one that
 * did not is printed.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_cases.h"
#include "app_server.h"
#include "vrelapi_session.h"
#include "vrelapi_unprotect.h"

/* The server's side (app_server.h has the rest): its docroot and its account. */
static struct {
    const char *docroot;
    uid_t uid;
    gid_t gid;
} server_side;
static const char *work; /* the check's scratch folder */

#define BOUND_S 300
#define RIGHT_PASS "the right pass phrase"
#define WRONG_PASS "a wrong pass phrase"
#define YEAR_2001 978307200 /* 2001-01-01 00:00:00 UTC */

static void fail(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    printf("FAILED: ");
    vprintf(format, ap);
    printf("\n");
    va_end(ap);
    failures++;
}

/* ---- Files ------------------------------------------------------------------------------ */

static char *path_of(const char *folder, const char *name) {
    char *p = NULL;
    if (asprintf(&p, "%s/%s", folder, name) < 0) {
        printf("FAILED: out of memory\n");
        _exit(2);
    }
    return p;
}

/* |n| bytes that differ from block to block, from |seed|. */
static char *pattern(size_t n, unsigned seed) {
    char *d = malloc(n > 0 ? n : 1);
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

/* The contents of |path| (NULL when it cannot be read); |*n| its size. */
static char *read_file(const char *path, size_t *n) {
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
static int holds(const char *path, const char *data, size_t n) {
    size_t got = 0;
    char *d = read_file(path, &got);
    int same = d != NULL && got == n && memcmp(d, data, n) == 0;
    free(d);
    return same;
}

static int exists(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

static void set_mtime(const char *path, time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    if (utimensat(AT_FDCWD, path, times, 0) != 0)
        fail("cannot set the time of %s", path);
}

/* A folder below the server's docroot (with its parents), the server's own. */
static void server_folder(const char *below) {
    char *p = path_of(server_side.docroot, below);
    for (char *s = p + strlen(server_side.docroot) + 1;; s++) {
        char c = *s;
        if (c == '/' || c == '\0') {
            *s = '\0';
            if (mkdir(p, 0755) != 0 && !exists(p))
                fail("cannot make %s", p);
            if (chown(p, server_side.uid, server_side.gid) != 0)
                fail("cannot give %s to the server's account", p);
            *s = c;
        }
        if (c == '\0')
            break;
    }
    free(p);
}

/* ---- Sessions --------------------------------------------------------------------------- */

/* What the session's stop reported. */
static struct {
    int stopped;
    uint64_t completed, failed, file_bytes;
} stop;

static void on_event(int event, vrelapi_session_state_t *st) {
    if (event == VRELAPI_EVENT_SESSION_STOP && st != NULL) {
        stop.stopped = 1;
        stop.completed = st->files_completed;
        stop.failed = st->files_failed;
        stop.file_bytes = st->file_bytes;
    }
}

static void lines_nowhere(const char *line) {
    (void)line;
}

/* A session of |direction| for |path| into |dest|; the destination folder is made. */
static vrelapi_session_params_t *params(int direction, const char *path, const char *dest) {
    vrelapi_session_params_t *p = server_params(direction, NULL);
    if (p == NULL) {
        printf("FAILED: no parameters record\n");
        _exit(2);
    }
    p->destination = strdup(dest);
    p->paths[0] = strdup(path);
    p->target_rate = 100000000;
    p->create_policy = VRELAPI_CREATE_HIERARCHY;
    p->flags = VRELAPI_FLAGS_DEFAULT;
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

/* ---- Decrypting downloads -------------------------------------------------------------- */

/*
 * Uploads |n| bytes as secret.bin, encrypted at rest under RIGHT_PASS, into the server's
 * folder |vault|; the plain bytes (the caller frees them), NULL when the upload failed.
 */
static char *store_encrypted(size_t n, const char *vault) {
    char *data = pattern(n, 7);
    char *local = path_of(work, "secret.bin");
    if (write_file(local, data, n) != 0)
        fail("cannot write %s", local);
    vrelapi_session_params_t *p = params(VRELAPI_DIRECTION_SEND, local, vault);
    p->encrypt_at_rest = 1;
    p->ear_passphrase = strdup(RIGHT_PASS);
    free(local);
    if (transfer(p, "the encrypting upload") != 0) {
        free(data);
        return NULL;
    }
    return data;
}

static void decrypting_download(size_t n, int right) {
    char *data = store_encrypted(n, "vault");
    if (data == NULL)
        return;
    char *stored = path_of(server_side.docroot, "vault/secret.bin.zevora-env");
    char *into = path_of(work, "down");
    char *plain = path_of(into, "secret.bin");
    char *kept = path_of(into, "secret.bin.zevora-env");
    vrelapi_session_params_t *p =
        params(VRELAPI_DIRECTION_RECV, "vault/secret.bin.zevora-env", into);
    p->decrypt_at_rest = 1;
    p->ear_passphrase = strdup(right ? RIGHT_PASS : WRONG_PASS);
    if (transfer(p, "the decrypting download") == 0) {
        if (right) {
            if (!holds(plain, data, n))
                fail("%s is not the plain file", plain);
            if (exists(kept))
                fail("%s exists beside the plain file", kept);
        } else {
            size_t sn = 0;
            char *server_copy = read_file(stored, &sn);
            if (server_copy == NULL || !holds(kept, server_copy, sn))
                fail("%s is not the server's file byte for byte", kept);
            free(server_copy);
            if (exists(plain))
                fail("%s exists: the file was not kept as it came", plain);
            char *opened = path_of(work, "opened.bin");
            int rc = vrelapi_unprotect(kept, opened, RIGHT_PASS);
            if (rc != VRELAPI_UNPROTECT_OK || !holds(opened, data, n))
                fail("the right pass phrase does not open %s (%d)", kept, rc);
            free(opened);
        }
        if (stop.completed != 1 || stop.failed != 0)
            fail("the session counted %llu passed, %llu failed", (unsigned long long)stop.completed,
                 (unsigned long long)stop.failed);
    }
    free(data);
    free(stored);
    free(into);
    free(plain);
    free(kept);
}

#define BELOW_A_BLOCK 1000
#define ABOVE_A_BLOCK 3000001

static void decrypt_below_right(void) {
    decrypting_download(BELOW_A_BLOCK, 1);
}
static void decrypt_below_wrong(void) {
    decrypting_download(BELOW_A_BLOCK, 0);
}
static void decrypt_above_right(void) {
    decrypting_download(ABOVE_A_BLOCK, 1);
}
static void decrypt_above_wrong(void) {
    decrypting_download(ABOVE_A_BLOCK, 0);
}

/* ---- DISCARD ---------------------------------------------------------------------------- */

static const char discarded[] = "sixteen bytes..\n";
static const char theirs[] = "the receiver's own file, longer than the source\n";

/*
 * A DISCARD session of |direction| into the folder "into/deeper" of the receiving end: with
 * |existing|, that folder holds a file of the source's name (of another content and time),
 * and the session runs with |overwrite|.
 */
static void discard(int direction, int existing, int overwrite) {
    const int up = direction == VRELAPI_DIRECTION_SEND;
    const char *source_root = up ? work : server_side.docroot;
    const char *dest_root = up ? server_side.docroot : work;
    char *source = path_of(source_root, "data.txt");
    if (write_file(source, discarded, sizeof(discarded) - 1) != 0)
        fail("cannot write %s", source);
    char *top = path_of(dest_root, "into");
    char *folder = path_of(dest_root, "into/deeper");
    char *target = path_of(folder, "data.txt");
    if (existing) {
        if (up) {
            server_folder("into/deeper");
        } else if (mkdir(top, 0755) != 0 || mkdir(folder, 0755) != 0) {
            fail("cannot make %s", folder);
        }
        if (write_file(target, theirs, sizeof(theirs) - 1) != 0)
            fail("cannot write %s", target);
        if (up && chown(target, server_side.uid, server_side.gid) != 0)
            fail("cannot give %s to the server's account", target);
        set_mtime(target, YEAR_2001);
    }
    vrelapi_session_params_t *p =
        params(direction, up ? source : "data.txt", up ? "into/deeper" : folder);
    p->flags = VRELAPI_FLAGS_DEFAULT | VRELAPI_FLAG_DISCARD;
    p->overwrite_policy = overwrite;
    p->create_policy |= VRELAPI_CREATE_PRESERVE_TIMES;
    if (transfer(p, "the DISCARD session") == 0) {
        if (stop.completed != 1 || stop.failed != 0 || stop.file_bytes != sizeof(discarded) - 1)
            fail("the session counted %llu passed, %llu failed, %llu bytes",
                 (unsigned long long)stop.completed, (unsigned long long)stop.failed,
                 (unsigned long long)stop.file_bytes);
    }
    if (existing) {
        struct stat st;
        if (!holds(target, theirs, sizeof(theirs) - 1))
            fail("%s was changed", target);
        if (stat(target, &st) != 0 || st.st_mtime != YEAR_2001)
            fail("%s lost its time", target);
    } else if (exists(top)) {
        fail("%s was made", top);
    }
    free(source);
    free(top);
    free(folder);
    free(target);
}

static void discard_upload_new(void) {
    discard(VRELAPI_DIRECTION_SEND, 0, VRELAPI_OVERWRITE_DIFFER);
}
static void discard_upload_differ(void) {
    discard(VRELAPI_DIRECTION_SEND, 1, VRELAPI_OVERWRITE_DIFFER);
}
static void discard_upload_always(void) {
    discard(VRELAPI_DIRECTION_SEND, 1, VRELAPI_OVERWRITE_ALWAYS);
}
static void discard_download_new(void) {
    discard(VRELAPI_DIRECTION_RECV, 0, VRELAPI_OVERWRITE_DIFFER);
}
static void discard_download_differ(void) {
    discard(VRELAPI_DIRECTION_RECV, 1, VRELAPI_OVERWRITE_DIFFER);
}
static void discard_download_always(void) {
    discard(VRELAPI_DIRECTION_RECV, 1, VRELAPI_OVERWRITE_ALWAYS);
}

/* ---- What the create policy keeps ------------------------------------------------------- */

/*
 * A file of 2001 (owned 4321:4322 on the server for a download) sent with |keep| (create
 * policy bits): the received file has the source's time, owner and group where |keep| asks.
 */
static void keep(int direction, int keep_bits) {
    const int up = direction == VRELAPI_DIRECTION_SEND;
    const uid_t owner = 4321;
    const gid_t group = 4322;
    char *source = path_of(up ? work : server_side.docroot, "old.txt");
    if (write_file(source, "written in 2001\n", 16) != 0)
        fail("cannot write %s", source);
    set_mtime(source, YEAR_2001);
    if (!up && chown(source, owner, group) != 0)
        fail("cannot give %s to %u:%u", source, (unsigned)owner, (unsigned)group);
    char *into = up ? path_of(server_side.docroot, "kept") : path_of(work, "kept");
    vrelapi_session_params_t *p = params(direction, up ? source : "old.txt", up ? "kept" : into);
    p->create_policy |= keep_bits;
    if (transfer(p, "the session") == 0) {
        char *got = path_of(into, "old.txt");
        struct stat st;
        if (stat(got, &st) != 0) {
            fail("%s did not arrive", got);
        } else {
            if ((keep_bits & VRELAPI_CREATE_PRESERVE_TIMES) && st.st_mtime != YEAR_2001)
                fail("%s has the time %lld, not the source's", got, (long long)st.st_mtime);
            if ((keep_bits & VRELAPI_CREATE_PRESERVE_OWNER) && st.st_uid != owner)
                fail("%s is owned by %u, not the source's owner", got, (unsigned)st.st_uid);
            if ((keep_bits & VRELAPI_CREATE_PRESERVE_GROUP) && st.st_gid != group)
                fail("%s has the group %u, not the source's", got, (unsigned)st.st_gid);
        }
        free(got);
    }
    free(source);
    free(into);
}

static void times_upload(void) {
    keep(VRELAPI_DIRECTION_SEND, VRELAPI_CREATE_PRESERVE_TIMES);
}
static void times_download(void) {
    keep(VRELAPI_DIRECTION_RECV, VRELAPI_CREATE_PRESERVE_TIMES);
}
static void owner_group_download(void) {
    keep(VRELAPI_DIRECTION_RECV, VRELAPI_CREATE_PRESERVE_TIMES | VRELAPI_CREATE_PRESERVE_OWNER |
                                     VRELAPI_CREATE_PRESERVE_GROUP);
}

/* ---- Cases ------------------------------------------------------------------------------ */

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

/* The case's process: the library started, the case's sessions, the library stopped. */
static void in_library(void) {
    if (vrelapi_init(lines_nowhere, 0) != 0) {
        printf("FAILED: vrelapi_init\n");
        _exit(2);
    }
    vrelapi_session_set_callback(on_event);
    case_body();
    vrelapi_cleanup();
}

/* Each case on empty folders, in a process of its own (app_cases.h). */
static int files_case(const char *name, void (*body)(void)) {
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
    failed +=
        files_case("decrypting download below a block, right pass phrase", decrypt_below_right);
    failed +=
        files_case("decrypting download below a block, wrong pass phrase", decrypt_below_wrong);
    failed +=
        files_case("decrypting download above a block, right pass phrase", decrypt_above_right);
    failed +=
        files_case("decrypting download above a block, wrong pass phrase", decrypt_above_wrong);
    failed += files_case("DISCARD upload into a new folder", discard_upload_new);
    failed += files_case("DISCARD upload over a file, DIFFER", discard_upload_differ);
    failed += files_case("DISCARD upload over a file, ALWAYS", discard_upload_always);
    failed += files_case("DISCARD download into a new folder", discard_download_new);
    failed += files_case("DISCARD download over a file, DIFFER", discard_download_differ);
    failed += files_case("DISCARD download over a file, ALWAYS", discard_download_always);
    failed += files_case("preserved times, upload", times_upload);
    failed += files_case("preserved times, download", times_download);
    failed += files_case("preserved times, owner and group, download", owner_group_download);
    if (failed == 0)
        printf("check: every file was treated as the application asked\n");
    return failed == 0 ? 0 : 1;
}
