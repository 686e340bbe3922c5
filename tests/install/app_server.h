/*
 * The private server the install programs log in to, as their first five
 * arguments name it, and the sessions they make with it:
 *
 *   <program> <host> <ssh port> <user> <key file> <fingerprint> <its own arguments...>
 *
 *   if (!server_from_args(argc, argv, 2, "<file> <folder>"))
 *       return 2;
 *   vrelapi_session_params_t *p = server_params(VRELAPI_DIRECTION_SEND, NULL);
 *   ... the session's own fields ...
 *   if (server_session(p, server.fingerprint) != 0) ...
 */
#ifndef APP_SERVER_H
#define APP_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vrelapi_session.h"
#include "zv_encode.h"

/* The server: host, SSH port, login user, its key file, the host key's fingerprint. */
static struct {
    const char *host, *user, *key, *fingerprint;
    int port;
} server __attribute__((unused));

/*
 * Takes the server from argv[1] to argv[5] of a program that takes |more|
 * arguments of its own after them (named in |usage_more| for the usage
 * line). 1 when taken; 0 after the usage line on standard error when the
 * count is wrong.
 */
static inline int server_from_args(int argc, char **argv, int more, const char *usage_more) {
    if (argc != 6 + more) {
        fprintf(stderr, "usage: %s <host> <ssh port> <user> <key file> <fingerprint> %s\n", argv[0],
                usage_more);
        return 0;
    }
    server.host = argv[1];
    server.port = atoi(argv[2]);
    server.user = argv[3];
    server.key = argv[4];
    server.fingerprint = argv[5];
    return 1;
}

/*
 * A UDP port of the loopback free now; 0 when none can be found. Every
 * session of the checks asks the server for a data port of its own: checks
 * run side by side, and two sessions on one port of the loopback take each
 * other's datagrams ("Client unable to connect to server").
 */
static inline int free_udp_port(void) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a;
    socklen_t len = sizeof(a);
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int port = 0;
    if (fd >= 0 && bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0 &&
        getsockname(fd, (struct sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

/*
 * A new parameters record of |direction| that logs in to the server with the
 * key file |key| (NULL: the server's login key) on a data port of its own;
 * the caller fills the rest. NULL when none can be made.
 */
static inline vrelapi_session_params_t *server_params(int direction, const char *key) {
    vrelapi_session_params_t *p = vrelapi_session_parameters_create(1);
    if (p == NULL)
        return NULL;
    p->direction = direction;
    p->udp_port = free_udp_port();
    p->host = strdup(server.host);
    p->ssh_port = server.port;
    p->user = strdup(server.user);
    p->key_file = strdup(key != NULL ? key : server.key);
    return p;
}

/*
 * Makes the session of |p| current under a new id, the server's host key
 * checked against |fingerprint| ("": the user's known hosts). Returns
 * vrelapi_session_init's result, or -1 when the fingerprint was refused.
 */
static inline int server_session(vrelapi_session_params_t *p, const char *fingerprint) {
    zv_uuid_t uuid;
    char id[ZV_UUID_TEXT_LEN + 1];
    zv_uuid_init(uuid);
    zv_uuid_string(uuid, id);
    zv_uuid_destroy(uuid);
    int rc = vrelapi_session_init(p, id);
    if (rc == 0 && vrelapi_session_set_host_fingerprint(fingerprint) != 0)
        rc = -1;
    return rc;
}

#endif /* APP_SERVER_H */
