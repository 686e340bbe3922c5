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
 * Exit status 0 when every case got its refusal; each one that did not is
 * printed.
 */
#include "app_common.h"

#define BOUND_S 180
#define USAGE_ERROR 106

static int failures;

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

/* A session made while the library is not started is refused; one taken runs to its end. */
static void session_refused(const struct server *s, const char *file, const char *when) {
    case_begin(when, BOUND_S);
    int rc = make_session(s, VRELAPI_DIRECTION_SEND, file, "misuse", s->fingerprint);
    if (rc != USAGE_ERROR) {
        printf("FAILED: a session %s: vrelapi_session_init returned %d, not %d\n", when, rc,
               USAGE_ERROR);
        failures++;
        if (rc == 0) { /* taken: see whether it ends */
            vrelapi_session_result_t r = vrelapi_session_open(VRELAPI_OPEN_FULL);
            if (r.code == 0)
                r = vrelapi_session_run();
            vrelapi_session_cleanup();
        }
    }
    case_end();
}

/* The session is made; |open_mode| -1 opens nothing; a wrong fingerprint fails the open. */
static void run_refused(const struct server *s, const char *file, const char *what, int open_mode,
                        int wrong_host_key, const char *message) {
    case_begin(what, BOUND_S);
    if (make_session(s, VRELAPI_DIRECTION_SEND, file, "misuse",
                     wrong_host_key ? "0000000000000000000000000000000000000000"
                                    : s->fingerprint) != 0) {
        printf("FAILED: %s: the session could not be made\n", what);
        failures++;
        case_end();
        return;
    }
    if (open_mode >= 0) {
        vrelapi_session_result_t r = vrelapi_session_open(open_mode);
        if ((r.code != 0) != (wrong_host_key != 0))
            fail(what, &r);
    }
    expect_refusal(what, vrelapi_session_run(), message);
    vrelapi_session_cleanup();
    case_end();
}

static void lines_nowhere(const char *line) {
    (void)line;
}

int main(int argc, char **argv) {
    struct server s;
    if (server_from_args(argc, argv, 1, "<file to upload>", &s) != 0)
        return 2;
    const char *file = argv[6];
    setvbuf(stdout, NULL, _IONBF, 0);

    session_refused(&s, file, "before vrelapi_init");

    if (vrelapi_init(lines_nowhere, 0) != 0)
        return 2;

    /* An unknown mode is refused before anything connects; the session then works. */
    case_begin("open with an unknown mode", BOUND_S);
    if (make_session(&s, VRELAPI_DIRECTION_SEND, file, "misuse", s.fingerprint) == 0) {
        expect_refusal("open(99)", vrelapi_session_open(99), "open refused: unknown mode 99");
        expect_success("open after the refusal", vrelapi_session_open(VRELAPI_OPEN_FULL));
        expect_success("run after the refusal", vrelapi_session_run());
        /* A second run. */
        expect_refusal("a second run", vrelapi_session_run(),
                       "run refused: the session has already run");
        expect_success("cleanup", vrelapi_session_cleanup());
    } else {
        printf("FAILED: the session could not be made\n");
        failures++;
    }
    case_end();

    run_refused(&s, file, "run before any open", -1, 0, "run refused: the session is not open");
    run_refused(&s, file, "run after a connection test", VRELAPI_OPEN_TEST, 0,
                "run refused: the session was opened for a connection test");
    run_refused(&s, file, "run after a failed open", VRELAPI_OPEN_FULL, 1,
                "run refused: the session's open failed");

    vrelapi_cleanup();
    session_refused(&s, file, "after vrelapi_cleanup");

    if (failures == 0)
        printf("check: every call out of order got its documented refusal\n");
    return failures == 0 ? 0 : 1;
}
