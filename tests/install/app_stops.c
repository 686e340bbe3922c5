/*
 * A stop, and the library's own end, at the moments an application meets
 * them, built against the installed SDK and run against the installed zvcp
 * behind a private sshd:
 *  - a cancel from another thread while the login waits on a server that
 *    accepts the connection and never answers ends the open at once with
 *    {kind 3, 68}, well before the login's own time-out (15 s), and the
 *    session's stop event and cleanup say 68 too;
 *  - vrelapi_cleanup from another thread while the session's own thread
 *    cleans its session up (after a transfer through the server) releases
 *    the session once: no crash, one of the two calls releases it, the other
 *    says so (vrelapi_cleanup -1 while the release is under way, or the
 *    session's cleanup "no session" when the library's came first), and the
 *    library stops and starts again, many times over.
 *
 *   app_stops <host> <ssh port> <user> <key file> <fingerprint> <file to upload>
 *
 * Each case runs in a process of its own. Exit status 0 when every case
 * holds; each failure is printed.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "app_util.h"
#include "vrelapi_session.h"

#define BOUND_S 600
/* Generous, and well short of the login's 15 s time-out. */
#define CANCEL_BOUND_S 10
#define RACES 40

static const char *file; /* the file the sessions upload */

/* The code of the session's stop event (-1 before it came). */
static volatile int stop_code = -1;

static void on_event(int event, vrelapi_session_state_t *st) {
    if (event == VRELAPI_EVENT_SESSION_STOP && st != NULL)
        stop_code = st->error_code;
}

/* ---- A cancel in the login ------------------------------------------------------------------ */

/* A loopback listener that accepts a connection and never answers it. */
static int silent_fd = -1, silent_peer = -1;

static int silent_listener(void) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    silent_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (silent_fd < 0 || bind(silent_fd, (struct sockaddr *)&a, sizeof(a)) != 0 ||
        getsockname(silent_fd, (struct sockaddr *)&a, &len) != 0 || listen(silent_fd, 4) != 0)
        return -1;
    return ntohs(a.sin_port);
}

/* Takes the login's connection, waits until it has said its first words (the login then waits
   for the server's), and cancels. */
static void *cancel_in_login(void *arg) {
    (void)arg;
    struct pollfd p = {silent_fd, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1 || (silent_peer = accept(silent_fd, NULL, NULL)) < 0) {
        fail("the login never connected");
        return NULL;
    }
    struct pollfd q = {silent_peer, POLLIN, 0};
    if (poll(&q, 1, 60000) != 1)
        fail("the login said nothing");
    vrelapi_session_result_t r = vrelapi_session_cancel();
    if (r.kind != VRELAPI_KIND_API || r.code != 0)
        fail("cancel: kind %d, code %d, \"%s\"", r.kind, r.code, r.message);
    return NULL;
}

static void cancelled_login(void) {
    if (vrelapi_init(lines_nowhere, 0) != 0) {
        printf("FAILED: vrelapi_init\n");
        _exit(2);
    }
    vrelapi_session_set_callback(on_event);
    const int port = silent_listener();
    if (port <= 0) {
        fail("no listener");
        return;
    }
    vrelapi_session_params_t *p = server_params(VRELAPI_DIRECTION_SEND, NULL);
    p->ssh_port = port;
    p->destination = strdup("login");
    p->paths[0] = strdup(file);
    if (server_session(p, server.fingerprint) != 0) {
        fail("the session could not be made");
        return;
    }
    pthread_t t;
    pthread_create(&t, NULL, cancel_in_login, NULL);
    const double start = now_s();
    vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
    const double took = now_s() - start;
    pthread_join(t, NULL);
    if (r.kind != VRELAPI_KIND_ENGINE || r.code != VRELAPI_E_USER_ABORTED_SESSION)
        fail("open: kind %d, code %d, \"%s\"; wanted kind 3, code 68", r.kind, r.code, r.message);
    if (took > CANCEL_BOUND_S)
        fail("the cancelled login went on for %.1f s", took);
    vrelapi_session_result_t c = vrelapi_session_cleanup();
    if (c.kind != VRELAPI_KIND_ENGINE || c.code != VRELAPI_E_USER_ABORTED_SESSION)
        fail("cleanup: kind %d, code %d, \"%s\"; wanted kind 3, code 68", c.kind, c.code,
             c.message);
    if (stop_code != VRELAPI_E_USER_ABORTED_SESSION)
        fail("the stop event said %d", stop_code);
    vrelapi_cleanup();
}

/* ---- The library's cleanup beside the session's ---------------------------------------------- */

static pthread_barrier_t both;
static int library_said;
static unsigned library_delay_us;

static void *library_cleanup(void *arg) {
    (void)arg;
    pthread_barrier_wait(&both);
    usleep(library_delay_us);
    library_said = vrelapi_cleanup();
    return NULL;
}

/* Round |i|: an upload through the server, then both cleanups at once, the library's a little
   later each round (0 to 4 ms), so that it meets the session's release at each of its steps. */
static void race(int i) {
    if (vrelapi_init(lines_nowhere, 0) != 0) {
        fail("round %d: vrelapi_init", i);
        return;
    }
    vrelapi_session_params_t *p = server_params(VRELAPI_DIRECTION_SEND, NULL);
    p->destination = strdup("race");
    p->paths[0] = strdup(file);
    p->create_policy = VRELAPI_CREATE_HIERARCHY;
    p->target_rate = 100000000;
    if (server_session(p, server.fingerprint) != 0) {
        fail("round %d: the session could not be made", i);
        vrelapi_cleanup();
        return;
    }
    vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
    if (r.code == 0)
        r = vrelapi_session_run();
    if (r.code != 0)
        fail("round %d: kind %d, code %d, \"%s\"", i, r.kind, r.code, r.message);
    library_delay_us = (unsigned)(i % 9) * 500;
    pthread_barrier_init(&both, NULL, 2);
    pthread_t t;
    pthread_create(&t, NULL, library_cleanup, NULL);
    pthread_barrier_wait(&both);
    /* The session's own cleanup prints the no-session line when the library's came first. */
    fflush(stdout);
    vrelapi_session_result_t c = vrelapi_session_cleanup();
    pthread_join(t, NULL);
    pthread_barrier_destroy(&both);
    const int session_released = c.kind == VRELAPI_KIND_API && c.code == 0;
    const int library_released = library_said == 0 && !session_released;
    if (session_released == library_released)
        fail("round %d: the session's cleanup said kind %d, code %d, \"%s\", the library's %d", i,
             c.kind, c.code, c.message, library_said);
    if (!library_released && library_said != -1 && library_said != 0)
        fail("round %d: the library's cleanup said %d", i, library_said);
    /* Whoever released it, the library stops now (again, when it stopped already). */
    if (vrelapi_cleanup() != 0)
        fail("round %d: the library did not stop", i);
}

static void cleanup_beside_the_sessions(void) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    for (int i = 0; i < RACES; i++)
        race(i);
    printf("\n");
}

/* ---- Running them -------------------------------------------------------------------------- */

int main(int argc, char **argv) {
    if (!server_from_args(argc, argv, 1, "<file to upload>"))
        return 2;
    file = argv[6];
    setvbuf(stdout, NULL, _IONBF, 0);
    int failed = 0;
    failed += run_case("a cancel in the login against a silent server", cancelled_login, BOUND_S,
                       "holds");
    failed += run_case("vrelapi_cleanup beside the session's own cleanup",
                       cleanup_beside_the_sessions, BOUND_S, "holds");
    if (failed == 0)
        printf("check: every stop ended its wait, every session was released once\n");
    return failed == 0 ? 0 : 1;
}
