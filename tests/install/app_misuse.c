/*
 * Calls out of order, as an application might make them by mistake, each
 * answered within a generous bound with its documented refusal: a session
 * made before vrelapi_init or after vrelapi_cleanup (106); an open with an
 * unknown mode ({kind 1, 106}); a run before any open, after a connection
 * test, after a failed open, and a second run ({kind 1, 106} with a message
 * that says why). A refused call changes nothing: the session still opens,
 * runs and cleans up as it would have.
 *
 *   app_misuse <host> <ssh port> <user> <key file> <fingerprint> <file to upload>
 *
 * Each case runs in a process of its own. Exit status 0 when every case got
 * its refusal; each one that did not is printed.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app_cases.h"
#include "app_server.h"
#include "vrelapi_session.h"

static const char *file; /* the file the sessions upload */

/* An upload of |file| made current, the server's host key checked against |fingerprint|;
   vrelapi_session_init's result. */
static int make_session(const char *fingerprint) {
    vrelapi_session_params_t *p = server_params(VRELAPI_DIRECTION_SEND, NULL);
    if (p == NULL)
        return -1;
    p->destination = strdup("misuse");
    p->paths[0] = strdup(file);
    p->target_rate = 100000000;
    p->create_policy = 0x8; /* the destination folder is made */
    return server_session(p, fingerprint);
}

#define BOUND_S 180
#define USAGE_ERROR 106

static void fail(const char *what, const vrelapi_session_result_t *r) {
    printf("FAILED: %s: got kind %d, code %d, \"%s\"\n", what, r->kind, r->code, r->message);
    failures++;
}

/* |r| is the refusal {kind 1, 106, |message|}. */
static void expect_refusal(const char *what, vrelapi_session_result_t r, const char *message) {
    if (r.kind != VRELAPI_KIND_API || r.code != USAGE_ERROR || strcmp(r.message, message) != 0)
        fail(what, &r);
}

static void expect_success(const char *what, vrelapi_session_result_t r) {
    if (r.code != 0)
        fail(what, &r);
}

static void lines_nowhere(const char *line) {
    (void)line;
}

static void start_library(void) {
    if (vrelapi_init(lines_nowhere, 0) != 0) {
        printf("FAILED: vrelapi_init\n");
        _exit(2);
    }
}

/* A session made while the library is not started is refused; one taken is run. */
static void session_refused(void) {
    int rc = make_session(server.fingerprint);
    if (rc != USAGE_ERROR) {
        printf("FAILED: vrelapi_session_init returned %d, not %d\n", rc, USAGE_ERROR);
        failures++;
        if (rc == 0) { /* taken: see whether it ends */
            vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
            if (r.code == 0)
                r = vrelapi_session_run();
            vrelapi_session_cleanup();
        }
    }
}

static void before_init(void) {
    session_refused();
}

static void after_cleanup(void) {
    start_library();
    vrelapi_cleanup();
    session_refused();
}

/* An unknown mode is refused before anything connects; the session then works; it runs once. */
static void unknown_mode_and_second_run(void) {
    start_library();
    if (make_session(server.fingerprint) != 0) {
        printf("FAILED: the session could not be made\n");
        failures++;
        return;
    }
    expect_refusal("open(99)", vrelapi_session_open(99), "open refused: unknown mode 99");
    expect_success("open after the refusal", vrelapi_session_open(VRELAPI_OPEN_FULL));
    expect_success("run after the refusal", vrelapi_session_run());
    expect_refusal("a second run", vrelapi_session_run(),
                   "run refused: the session has already run");
    expect_success("cleanup", vrelapi_session_cleanup());
    vrelapi_cleanup();
}

/* The session is made; |open_mode| -1 opens nothing; a wrong fingerprint fails the open. */
static void run_refused(int open_mode, int wrong_host_key, const char *message) {
    start_library();
    if (make_session(wrong_host_key ? "0000000000000000000000000000000000000000"
                                    : server.fingerprint) != 0) {
        printf("FAILED: the session could not be made\n");
        failures++;
        return;
    }
    if (open_mode >= 0) {
        vrelapi_session_result_t r = vrelapi_session_open(open_mode);
        if ((r.code != 0) != (wrong_host_key != 0))
            fail("open", &r);
    }
    expect_refusal("run", vrelapi_session_run(), message);
    vrelapi_session_cleanup();
    vrelapi_cleanup();
}

static void run_before_open(void) {
    run_refused(-1, 0, "run refused: the session is not open");
}

static void run_after_connection_test(void) {
    run_refused(VRELAPI_OPEN_TEST, 0, "run refused: the session was opened for a connection test");
}

static void run_after_failed_open(void) {
    run_refused(VRELAPI_OPEN_FULL, 1, "run refused: the session's open failed");
}

static int refused_case(const char *name, void (*body)(void)) {
    return run_case(name, body, BOUND_S, "refused as documented");
}

int main(int argc, char **argv) {
    if (!server_from_args(argc, argv, 1, "<file>"))
        return 2;
    file = argv[6];
    setvbuf(stdout, NULL, _IONBF, 0);

    int failed = 0;
    failed += refused_case("a session before vrelapi_init", before_init);
    failed += refused_case("a session after vrelapi_cleanup", after_cleanup);
    failed += refused_case("open with an unknown mode, a second run", unknown_mode_and_second_run);
    failed += refused_case("run before any open", run_before_open);
    failed += refused_case("run after a connection test", run_after_connection_test);
    failed += refused_case("run after a failed open", run_after_failed_open);
    if (failed == 0)
        printf("check: every call out of order got its documented refusal\n");
    return failed == 0 ? 0 : 1;
}
