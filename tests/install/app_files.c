/*
 * What an application asks of its files, each case a session through the
 * private server, checked on both ends (the check runs as root and reads
 * the server's docroot directly):
 *  - a download that decrypts files stored encrypted at rest (a file below
 *    and one above one block, each uploaded encrypted first): with the
 *    right pass phrase the plain file under the name without the suffix;
 *    with a wrong one the file as the server holds it, trailer included,
 *    under its own name, which vrelapi_unprotect then opens; with the
 *    right one over each in-transit cipher too (16 bytes and 3 MB: the
 *    stored file's padded last block under the transfer's own cipher);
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
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_util.h"
#include "vrelapi_session.h"
#include "vrelapi_unprotect.h"

#define BOUND_S 300
#define RIGHT_PASS "the right pass phrase"
#define WRONG_PASS "a wrong pass phrase"
#define YEAR_2001 978307200 /* 2001-01-01 00:00:00 UTC */

/* ---- Sessions --------------------------------------------------------------------------- */

/* A session of |direction| for |path| into |dest|; the destination folder is made. */
static vrelapi_session_params_t *params(int direction, const char *path, const char *dest) {
    return session_params(direction, path, dest, 100000000);
}

/* ---- Decrypting downloads -------------------------------------------------------------- */

/*
 * Uploads |n| bytes as secret.bin, encrypted at rest under RIGHT_PASS, into the server's
 * folder |vault|; the plain bytes (the caller frees them), NULL when the upload failed.
 */
static char *store_encrypted(size_t n, const char *vault) {
    char *data = pattern(n, 7);
    char *local = path_of(g.work, "secret.bin");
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

/* One decrypting download: |n| bytes, the right pass phrase or a wrong one, over |cipher|. */
static const struct decrypting {
    const char *name;
    size_t n;
    int right, cipher;
} decryptings[] = {
    {"decrypting download below a block, right pass phrase", 1000, 1, VRELAPI_CIPHER_NONE},
    {"decrypting download below a block, wrong pass phrase", 1000, 0, VRELAPI_CIPHER_NONE},
    {"decrypting download above a block, right pass phrase", 3000001, 1, VRELAPI_CIPHER_NONE},
    {"decrypting download above a block, wrong pass phrase", 3000001, 0, VRELAPI_CIPHER_NONE},
    {"decrypting download of 16 bytes over AES-128", 16, 1, VRELAPI_CIPHER_AES128},
    {"decrypting download of 16 bytes over AES-192", 16, 1, VRELAPI_CIPHER_AES192},
    {"decrypting download of 16 bytes over AES-256", 16, 1, VRELAPI_CIPHER_AES256},
    {"decrypting download of 3 MB over AES-128", 3000000, 1, VRELAPI_CIPHER_AES128},
    {"decrypting download of 3 MB over AES-192", 3000000, 1, VRELAPI_CIPHER_AES192},
    {"decrypting download of 3 MB over AES-256", 3000000, 1, VRELAPI_CIPHER_AES256},
};
static const struct decrypting *decrypting_row; /* the running case's */

static void decrypting_download(void) {
    const size_t n = decrypting_row->n;
    const int right = decrypting_row->right;
    char *data = store_encrypted(n, "vault");
    if (data == NULL)
        return;
    char *stored = path_of(g.docroot, "vault/secret.bin.zevora-env");
    char *into = path_of(g.work, "down");
    char *plain = path_of(into, "secret.bin");
    char *kept = path_of(into, "secret.bin.zevora-env");
    vrelapi_session_params_t *p =
        params(VRELAPI_DIRECTION_RECV, "vault/secret.bin.zevora-env", into);
    p->decrypt_at_rest = 1;
    p->ear_passphrase = strdup(right ? RIGHT_PASS : WRONG_PASS);
    p->cipher = decrypting_row->cipher;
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
            char *opened = path_of(g.work, "opened.bin");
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
    const char *source_root = up ? g.work : g.docroot;
    const char *dest_root = up ? g.docroot : g.work;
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
        if (up && chown(target, g.uid, g.gid) != 0)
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
    char *source = path_of(up ? g.work : g.docroot, "old.txt");
    if (write_file(source, "written in 2001\n", 16) != 0)
        fail("cannot write %s", source);
    set_mtime(source, YEAR_2001);
    if (!up && chown(source, owner, group) != 0)
        fail("cannot give %s to %u:%u", source, (unsigned)owner, (unsigned)group);
    char *into = up ? path_of(g.docroot, "kept") : path_of(g.work, "kept");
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

int main(int argc, char **argv) {
    if (!check_from_args(argc, argv, "dw", "<server docroot> <folder>"))
        return 2;

    static const struct library_case cases[] = {
        {"DISCARD upload into a new folder", discard_upload_new},
        {"DISCARD upload over a file, DIFFER", discard_upload_differ},
        {"DISCARD upload over a file, ALWAYS", discard_upload_always},
        {"DISCARD download into a new folder", discard_download_new},
        {"DISCARD download over a file, DIFFER", discard_download_differ},
        {"DISCARD download over a file, ALWAYS", discard_download_always},
        {"preserved times, upload", times_upload},
        {"preserved times, download", times_download},
        {"preserved times, owner and group, download", owner_group_download},
    };
    /* APP_FILES_DECRYPTING=only: the decrypting downloads alone. */
    const char *only = getenv("APP_FILES_DECRYPTING");
    int failed = 0;
    for (size_t i = 0; i < sizeof(decryptings) / sizeof(decryptings[0]); i++) {
        decrypting_row = &decryptings[i];
        const struct library_case one = {decrypting_row->name, decrypting_download};
        failed += library_cases(&one, 1, BOUND_S);
    }
    if (only == NULL || strcmp(only, "only") != 0)
        failed += library_cases(cases, sizeof(cases) / sizeof(cases[0]), BOUND_S);
    if (failed == 0)
        printf("check: every file was treated as the application asked\n");
    return failed == 0 ? 0 : 1;
}
