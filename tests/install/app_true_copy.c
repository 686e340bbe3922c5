/*
 * A success is a true copy: what an application reads back after a run that
 * succeeded is what it sent, also where a run before it was cut off, and a
 * name never ends a session. Each case a session (or two) through the
 * private server, checked on the server's side too (the check runs as root
 * and reads the server's docroot directly):
 *  - an upload encrypted at rest, cut off once the server's resume record
 *    claims part of the file (the application cancels, or the server's zvcp
 *    is killed), then run again: the second run goes on from there and the
 *    stored file, opened with vrelapi_unprotect, is the source byte for
 *    byte, under the sparse checksum and the attributes resume policies;
 *  - a folder of files whose names carry the same CJK name behind 0 to 72
 *    ASCII letters, uploaded and downloaded into destinations of three
 *    lengths, so that the receiver's path crosses the 128 bytes its file
 *    notice holds inside a character at many places: every file arrives,
 *    the run succeeds.
 *
 *   app_true_copy <host> <ssh port> <user> <key file> <fingerprint> <server docroot> <folder>
 *                 <server's zvcp>
 *
 * <folder> is an empty scratch folder of the check's. Each case runs in a
 * process of its own. Exit status 0 when every case held; each one that
 * did not is printed.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_util.h"
#include "vrelapi_session.h"
#include "vrelapi_unprotect.h"

#define BOUND_S 300
#define PASS "the pass phrase of the vault"
#define RESUMED_SIZE (16 * 1024 * 1024) /* 32 s at the first run's rate */
#define SLOW_RATE 4000000
#define FAST_RATE 100000000
#define CJK_NAME                                                                                   \
    "\xe5\xa3\xb2\xe4\xb8\x8a\xe5\xa0\xb1\xe5\x91\x8a\xe6\x9b\xb8-"                                \
    "\xe6\x9c\x80\xe7\xb5\x82\xe7\x89\x88.pdf"
#define MOST_LETTERS 72

/* ---- Sessions ------------------------------------------------------------------------------ */

/* What a thread does while run blocks: wait for the server's record to claim part of the file
 * in |folder|, then cancel or kill the server's zvcp. */
static struct {
    const char *folder;
    int kill_peer;
    volatile int run_returned;
    uint64_t claimed;
} ender_arg;

/* The bytes the first resume record in |folder| claims: in its identity block ("ZVIP", the claim
 * little-endian at its offset 8), which follows the record's 64-byte fixed part and its
 * encryption record (whose length the fixed part holds at offset 2); 0 without one. */
static uint64_t record_claims(const char *folder) {
    DIR *d = opendir(folder);
    if (d == NULL)
        return 0;
    uint64_t claims = 0;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        size_t n = strlen(e->d_name);
        if (n < 5 || strcmp(e->d_name + n - 5, ".zevx") != 0)
            continue;
        char *p = path_of(folder, e->d_name);
        size_t got = 0;
        unsigned char *raw = (unsigned char *)read_file(p, &got);
        if (raw != NULL && got >= 64) {
            const size_t at = 64 + (raw[2] | (size_t)raw[3] << 8);
            if (got >= at + 16 && memcmp(raw + at, "ZVIP", 4) == 0)
                for (int i = 0; i < 8; i++)
                    claims |= (uint64_t)raw[at + 8 + i] << (8 * i);
        }
        free(raw);
        free(p);
        break;
    }
    closedir(d);
    return claims;
}

static void *ender(void *arg) {
    (void)arg;
    for (int i = 0; i < 12000 && !ender_arg.run_returned; i++) {
        ender_arg.claimed = record_claims(ender_arg.folder);
        if (ender_arg.claimed > 0)
            break;
        usleep(10000);
    }
    if (!ender_arg.run_returned) {
        if (ender_arg.kill_peer) {
            if (signal_server_zvcp(SIGKILL) < 1)
                fail("no zvcp of the server to kill");
        } else {
            vrelapi_session_cancel();
        }
    }
    return NULL;
}

/* Runs the session of |p| to its end; with |cut_off|, the ender cuts it off. 0 when the session
 * was made; |*run| and |*cleanup| its results. */
static int go(vrelapi_session_params_t *p, int cut_off, vrelapi_session_result_t *run,
              vrelapi_session_result_t *cleanup) {
    memset(&stop, 0, sizeof(stop));
    if (server_session(p, server.fingerprint) != 0) {
        fail("the session could not be made");
        return -1;
    }
    *run = vrelapi_session_open(VRELAPI_OPEN_FULL);
    pthread_t t;
    if (run->code == 0) {
        ender_arg.run_returned = 0;
        if (cut_off)
            pthread_create(&t, NULL, ender, NULL);
        *run = vrelapi_session_run();
        ender_arg.run_returned = 1;
        if (cut_off)
            pthread_join(t, NULL);
    }
    *cleanup = vrelapi_session_cleanup();
    return 0;
}

/* ---- A resumed upload encrypted at rest -------------------------------------------------------
 */

static vrelapi_session_params_t *encrypted_upload(const char *local, int policy, uint64_t rate) {
    vrelapi_session_params_t *p = session_params(VRELAPI_DIRECTION_SEND, local, "vault", rate);
    p->encrypt_at_rest = 1;
    p->ear_passphrase = strdup(PASS);
    p->resume_policy = policy;
    return p;
}

static void resumed_encrypted_upload(int policy, int kill_peer) {
    char *data = pattern(RESUMED_SIZE, 23);
    char *local = path_of(g.work, "secret.bin");
    char *vault = path_of(g.docroot, "vault");
    char *stored = path_of(g.docroot, "vault/secret.bin.zevora-env");
    char *opened = path_of(g.work, "opened.bin");
    if (data == NULL || write_file(local, data, RESUMED_SIZE) != 0)
        fail("cannot write %s", local);
    server_folder("vault");
    ender_arg.folder = vault;
    ender_arg.kill_peer = kill_peer;
    ender_arg.claimed = 0;
    vrelapi_session_result_t run, cleanup;
    if (go(encrypted_upload(local, policy, SLOW_RATE), 1, &run, &cleanup) != 0)
        goto out;
    if (ender_arg.claimed == 0 || ender_arg.claimed >= RESUMED_SIZE) {
        fail("the first run was not cut off with part of the file held (%llu bytes claimed)",
             (unsigned long long)ender_arg.claimed);
        goto out;
    }
    if (go(encrypted_upload(local, policy, FAST_RATE), 0, &run, &cleanup) != 0)
        goto out;
    if (run.code != 0 || cleanup.code != 0) {
        fail("the second run gave code %d \"%s\", clean-up code %d \"%s\"", run.code, run.message,
             cleanup.code, cleanup.message);
        goto out;
    }
    if (stop.completed != 1 || stop.failed != 0 || stop.file_bytes >= RESUMED_SIZE)
        fail("the second run counted %llu passed, %llu failed, %llu bytes: not a resume",
             (unsigned long long)stop.completed, (unsigned long long)stop.failed,
             (unsigned long long)stop.file_bytes);
    int rc = vrelapi_unprotect(stored, opened, PASS);
    if (rc != VRELAPI_UNPROTECT_OK)
        fail("vrelapi_unprotect of %s gave %d", stored, rc);
    else if (!holds(opened, data, RESUMED_SIZE))
        fail("%s decrypts to other bytes than the source", stored);
out:
    free(data);
    free(local);
    free(vault);
    free(stored);
    free(opened);
}

static void resumed_cancelled_sparse(void) {
    resumed_encrypted_upload(VRELAPI_RESUME_SPARSE, 0);
}
static void resumed_cancelled_attributes(void) {
    resumed_encrypted_upload(VRELAPI_RESUME_ATTRS, 0);
}
static void resumed_killed_sparse(void) {
    resumed_encrypted_upload(VRELAPI_RESUME_SPARSE, 1);
}

/* ---- Non-ASCII names where the file notice cuts them --------------------------------------------
 */

/* The name of file |k| of the folder "names": k letters, then CJK_NAME. */
static void name_of(int k, char *out, size_t size) {
    memset(out, 'a', (size_t)k);
    snprintf(out + k, size - (size_t)k, "%s", CJK_NAME);
}

/* The folder "names" below |root| with the files of name_of(0 .. MOST_LETTERS), each holding
 * its name; for the server (|server_side|), the server's own. */
static void names_folder(const char *root, int server_side) {
    char *folder = path_of(root, "names");
    if (mkdir(folder, 0755) != 0 || (server_side && chown(folder, g.uid, g.gid) != 0))
        fail("cannot make %s", folder);
    for (int k = 0; k <= MOST_LETTERS; k++) {
        char name[256];
        name_of(k, name, sizeof(name));
        char *p = path_of(folder, name);
        if (write_file(p, name, strlen(name)) != 0 || (server_side && chown(p, g.uid, g.gid) != 0))
            fail("cannot write %s", p);
        free(p);
    }
    free(folder);
}

/*
 * The folder "names" sent with |direction| into a destination folder whose path on the receiving
 * side, with "/names/", is |prefix| bytes long: every file arrives whole, the run succeeds.
 */
static void names_under(int direction, size_t prefix) {
    const int up = direction == VRELAPI_DIRECTION_SEND;
    const char *root = up ? g.docroot : g.work;
    const size_t fixed = strlen(root) + 1 + strlen("/names/");
    const size_t pad = prefix > fixed ? prefix - fixed : 1;
    char dest[128];
    memset(dest, 'd', pad < sizeof(dest) ? pad : sizeof(dest) - 1);
    dest[pad < sizeof(dest) ? pad : sizeof(dest) - 1] = '\0';
    char *into = path_of(root, dest);
    char *source = up ? path_of(g.work, "names") : strdup("names");
    if (!up && mkdir(into, 0755) != 0)
        fail("cannot make %s", into);
    vrelapi_session_result_t run, cleanup;
    vrelapi_session_params_t *p = session_params(direction, source, up ? dest : into, FAST_RATE);
    if (go(p, 0, &run, &cleanup) == 0) {
        if (run.code != 0 || cleanup.code != 0)
            fail("%zu-byte destination: run gave code %d \"%s\", clean-up code %d \"%s\"", prefix,
                 run.code, run.message, cleanup.code, cleanup.message);
        if (stop.completed != MOST_LETTERS + 1 || stop.failed != 0)
            fail("%zu-byte destination: %llu passed, %llu failed", prefix,
                 (unsigned long long)stop.completed, (unsigned long long)stop.failed);
        int missing = 0;
        for (int k = 0; k <= MOST_LETTERS; k++) {
            char name[256], below[300];
            name_of(k, name, sizeof(name));
            snprintf(below, sizeof(below), "names/%s", name);
            char *got = path_of(into, below);
            missing += !holds(got, name, strlen(name));
            free(got);
        }
        if (missing != 0)
            fail("%zu-byte destination: %d of %d files did not arrive whole", prefix, missing,
                 MOST_LETTERS + 1);
    }
    free(into);
    free(source);
}

static void names(int direction) {
    const int up = direction == VRELAPI_DIRECTION_SEND;
    names_folder(up ? g.work : g.docroot, !up);
    static const size_t prefixes[] = {100, 113, 124};
    for (size_t i = 0; i < sizeof(prefixes) / sizeof(prefixes[0]); i++)
        names_under(direction, prefixes[i]);
}

static void names_upload(void) {
    names(VRELAPI_DIRECTION_SEND);
}
static void names_download(void) {
    names(VRELAPI_DIRECTION_RECV);
}

/* ---- Cases --------------------------------------------------------------------------------- */

int main(int argc, char **argv) {
    if (!check_from_args(argc, argv, "dwz", "<server docroot> <folder> <server's zvcp>"))
        return 2;

    static const struct library_case cases[] = {
        {"encrypted upload resumed after a cancel, sparse checksum policy",
         resumed_cancelled_sparse},
        {"encrypted upload resumed after a cancel, attributes policy",
         resumed_cancelled_attributes},
        {"encrypted upload resumed after the server's zvcp was killed", resumed_killed_sparse},
        {"non-ASCII names across the notice's limit, upload", names_upload},
        {"non-ASCII names across the notice's limit, download", names_download},
    };
    int failed = library_cases(cases, sizeof(cases) / sizeof(cases[0]), BOUND_S);
    if (failed == 0)
        printf("check: every run that succeeded left a true copy\n");
    return failed == 0 ? 0 : 1;
}
