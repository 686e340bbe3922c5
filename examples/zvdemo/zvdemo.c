/*
 * zvdemo - upload a folder to a transfer server and download it again
 * through the flat session API, printing progress (with the rate the
 * session reports, once it has measured one), the effective rate and the
 * result of each transfer.
 *
 *   zvdemo -h <host> -p <ssh port> -u <user> -i <private key> [-F <host key fingerprint>]
 *          [-d <data port>] -s <local folder> -r <remote folder> -o <local download folder>
 *
 * The upload sends <local folder> into <remote folder> on the server (a
 * path inside the user's docroot); the download brings <remote
 * folder>/<name of local folder> back into <local download folder>. The
 * server's host key is checked against the fingerprint given with -F (40
 * hexadecimal digits), else against ~/.ssh/known_hosts. The file data
 * travels to and from the server's UDP port given with -d, else 33001.
 * Exit status 0 when both transfers succeeded.
 */
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vrelapi_session.h"
#include "zv_encode.h"

/* Engine log lines: only errors reach the terminal. */
static void log_line(const char *line) {
    if (strncmp(line, "ERR", 3) == 0)
        fprintf(stderr, "  log: %s\n", line);
}

/* Progress as the session's event thread reports it. */
static void on_event(int event, vrelapi_session_state_t *st) {
    if (st == NULL)
        return;
    switch (event) {
    case VRELAPI_EVENT_SESSION_START:
        printf("  session %s started\n", st->session_id);
        break;
    case VRELAPI_EVENT_FILE_STOP:
        if (st->file_error_code != 0)
            printf("  file %s failed: %s\n", st->file_name,
                   st->file_error_text ? st->file_error_text : "");
        else
            printf("  file %s done\n", st->file_name);
        break;
    case VRELAPI_EVENT_PROGRESS:
        printf("  %6.1f%%  %llu of %llu bytes", st->stats.progress * 100.0,
               (unsigned long long)st->file_bytes, (unsigned long long)st->stats.bytes_total);
        /* The session samples its rate once a second: until the first sample there is none
           to show (0 would claim that the transfer stands still). */
        if (st->stats.sample_count > 0)
            printf("  %.0f bit/s", st->stats.avg_bps);
        printf("\n");
        break;
    case VRELAPI_EVENT_SESSION_STOP:
        printf("  session ended: %llu files done, %llu failed, %llu skipped\n",
               (unsigned long long)st->files_completed, (unsigned long long)st->files_failed,
               (unsigned long long)st->files_skipped);
        break;
    default:
        break;
    }
    fflush(stdout);
}

struct options {
    const char *host, *user, *key, *fingerprint, *src, *remote, *out;
    int port, data_port;
};

static char *dup_or_null(const char *t) {
    return t != NULL ? strdup(t) : NULL;
}

/* One transfer of |path| to |dest| in |direction|; 0 when it succeeded. */
static int transfer(const struct options *o, int direction, const char *path, const char *dest) {
    vrelapi_session_params_t *p = vrelapi_session_parameters_create(1);
    if (p == NULL)
        return 1;
    p->direction = direction;
    p->host = dup_or_null(o->host);
    p->ssh_port = o->port;
    p->udp_port = o->data_port; /* 0 keeps the default */
    p->user = dup_or_null(o->user);
    p->key_file = dup_or_null(o->key);
    p->destination = dup_or_null(dest);
    p->paths[0] = dup_or_null(path);
    p->target_rate = 100000000; /* 100 Mbit/s */
    p->rate_policy = VRELAPI_RATE_POLICY_ADAPTIVE;
    /* The tree lands under its own name inside the destination folder, made when missing. */
    p->create_policy = VRELAPI_CREATE_HIERARCHY;
    /* The option word replaces the engine's: keep its link handling (links are followed). */
    p->flags = VRELAPI_FLAGS_DEFAULT;
    p->precalc = VRELAPI_PRECALC_YES; /* size the job first, so progress has a total */

    /* Every session has its own id. */
    zv_uuid_t uuid;
    char uuid_text[ZV_UUID_TEXT_LEN + 1];
    zv_uuid_init(uuid);
    zv_uuid_string(uuid, uuid_text);

    int rc = vrelapi_session_init(p, uuid_text);
    if (rc != 0) {
        printf("  result: the session could not be made (code %d)\n", rc);
        return 1;
    }
    if (o->fingerprint != NULL && vrelapi_session_set_host_fingerprint(o->fingerprint) != 0) {
        printf("  result: bad host key fingerprint\n");
        vrelapi_session_cleanup();
        return 1;
    }
    vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
    if (r.code == 0)
        r = vrelapi_session_run();
    float rate = vrelapi_session_compute_effective_rate();
    vrelapi_session_result_t c = vrelapi_session_cleanup();
    if (r.code == 0 && c.code != 0)
        r = c;
    printf("  effective rate: %.0f bit/s\n", (double)rate);
    if (r.code == 0)
        printf("  result: success\n");
    else
        printf("  result: failed (kind %d, code %d): %s\n", r.kind, r.code, r.message);
    return r.code == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
    struct options o = {0};
    o.port = 22;
    int ch;
    while ((ch = getopt(argc, argv, "h:p:u:i:F:d:s:r:o:")) != -1) {
        switch (ch) {
        case 'h':
            o.host = optarg;
            break;
        case 'p':
            o.port = atoi(optarg);
            break;
        case 'd':
            o.data_port = atoi(optarg);
            break;
        case 'u':
            o.user = optarg;
            break;
        case 'i':
            o.key = optarg;
            break;
        case 'F':
            o.fingerprint = optarg;
            break;
        case 's':
            o.src = optarg;
            break;
        case 'r':
            o.remote = optarg;
            break;
        case 'o':
            o.out = optarg;
            break;
        default:
            return 2;
        }
    }
    if (o.host == NULL || o.user == NULL || o.src == NULL || o.remote == NULL || o.out == NULL) {
        fprintf(stderr, "usage: zvdemo -h host -p port -u user -i key [-F fingerprint] "
                        "[-d data-port] -s folder -r remote-folder -o download-folder\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0); /* progress lines as they come */
    if (vrelapi_init(log_line, 0) != 0) {
        fprintf(stderr, "zvdemo: the library did not start\n");
        return 1;
    }
    vrelapi_session_set_callback(on_event);

    char src_copy[4096];
    snprintf(src_copy, sizeof(src_copy), "%s", o.src);
    char remote_path[4096];
    snprintf(remote_path, sizeof(remote_path), "%s/%s", o.remote, basename(src_copy));

    printf("upload %s -> %s:%s\n", o.src, o.host, o.remote);
    int failed = transfer(&o, VRELAPI_DIRECTION_SEND, o.src, o.remote);
    if (!failed) {
        printf("download %s:%s -> %s\n", o.host, remote_path, o.out);
        failed = transfer(&o, VRELAPI_DIRECTION_RECV, remote_path, o.out);
    }
    vrelapi_cleanup();
    return failed;
}
