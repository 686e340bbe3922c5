/*
 * What the install checks' programs share: the private server they are given
 * on the command line, the parameters record of a session to it, and a bound
 * on each case (a case that hangs ends the program with a failure).
 */
#ifndef APP_COMMON_H
#define APP_COMMON_H

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vrelapi_session.h"
#include "zv_encode.h"

/* The server: host, SSH port, login user, its key file, the host key's fingerprint. */
struct server {
    const char *host, *user, *key, *fingerprint;
    int port;
};

/* argv[1..5] as a server; 0, or -1 (with the usage printed) when they are missing. */
static int server_from_args(int argc, char **argv, int extra, const char *usage, struct server *s) {
    if (argc != 6 + extra) {
        fprintf(stderr, "usage: %s <host> <ssh port> <user> <key file> <fingerprint> %s\n", argv[0],
                usage);
        return -1;
    }
    s->host = argv[1];
    s->port = atoi(argv[2]);
    s->user = argv[3];
    s->key = argv[4];
    s->fingerprint = argv[5];
    return 0;
}

/* A session of |direction| for |path| into |dest| on |s|, made current; vrelapi_session_init's
   result. The server's host key is checked against its fingerprint. */
static int make_session(const struct server *s, int direction, const char *path, const char *dest,
                        const char *fingerprint) {
    vrelapi_session_params_t *p = vrelapi_session_parameters_create(1);
    if (p == NULL)
        return -1;
    p->direction = direction;
    p->host = strdup(s->host);
    p->ssh_port = s->port;
    p->user = strdup(s->user);
    p->key_file = strdup(s->key);
    p->destination = strdup(dest);
    p->paths[0] = strdup(path);
    p->target_rate = 100000000;
    p->create_policy = 0x8; /* the destination folder is made */
    zv_uuid_t uuid;
    char id[ZV_UUID_TEXT_LEN + 1];
    zv_uuid_init(uuid);
    zv_uuid_string(uuid, id);
    int rc = vrelapi_session_init(p, id);
    if (rc == 0 && vrelapi_session_set_host_fingerprint(fingerprint) != 0)
        rc = -1;
    return rc;
}

static const char *current_case = "";

static void case_timed_out(int sig) {
    (void)sig;
    static const char text[] = "FAILED: a case did not end within its bound: ";
    (void)!write(STDOUT_FILENO, text, sizeof(text) - 1);
    (void)!write(STDOUT_FILENO, current_case, strlen(current_case));
    (void)!write(STDOUT_FILENO, "\n", 1);
    _exit(1);
}

/* Starts case |name|, which must end within |seconds|. */
static void case_begin(const char *name, unsigned seconds) {
    current_case = name;
    signal(SIGALRM, case_timed_out);
    alarm(seconds);
}

static void case_end(void) {
    alarm(0);
}

#endif
