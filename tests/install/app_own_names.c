/*
 * An application with objects of its own under names the library uses inside
 * (its management context, its stop flag, the logger's switches beside the
 * exported debug level) uploads a folder and downloads it again: both
 * transfers succeed, the application's objects keep their values, and the
 * library's dynamic symbols take none of those names.
 *
 *   app_own_names <host> <ssh port> <user> <key file> <fingerprint> <folder> <remote folder>
 *                 <download folder>
 *
 * The upload sends <folder> into <remote folder>; the download brings
 * <remote folder>/<folder's name> into <download folder>. Exit status 0 when
 * all of that holds; what does not is printed.
 */
#define _GNU_SOURCE /* RTLD_NOLOAD */
#include <dlfcn.h>
#include <libgen.h>

#include "app_common.h"

/* The application's own objects. */
int zv_act_done = 1; /* "the application's action is done" */
struct app_context {
    char owner[32];
    unsigned long serial;
    int channels[80];
} mgmt_context = {"the application's own", 4242, {7}};
int g_log_enabled = 17; /* same names and types as the logger's switches */
int g_debug_enabled = 19;

static int failures;

static void lines_nowhere(const char *line) {
    (void)line;
}

static int transfer(const struct server *s, int direction, const char *path, const char *dest) {
    case_begin(direction == VRELAPI_DIRECTION_SEND ? "upload" : "download", 300);
    int rc = make_session(s, direction, path, dest, s->fingerprint);
    vrelapi_session_result_t r = {VRELAPI_KIND_API, rc, ""};
    if (rc == 0) {
        r = vrelapi_session_open(VRELAPI_OPEN_FULL);
        if (r.code == 0)
            r = vrelapi_session_run();
        vrelapi_session_result_t c = vrelapi_session_cleanup();
        if (r.code == 0)
            r = c;
    }
    case_end();
    if (r.code != 0) {
        printf("FAILED: the %s of %s: kind %d, code %d, \"%s\"\n",
               direction == VRELAPI_DIRECTION_SEND ? "upload" : "download", path, r.kind, r.code,
               r.message);
        failures++;
    }
    return r.code;
}

static void expect(int ok, const char *what) {
    if (!ok) {
        printf("FAILED: %s\n", what);
        failures++;
    }
}

int main(int argc, char **argv) {
    struct server s;
    if (server_from_args(argc, argv, 3, "<folder> <remote folder> <download folder>", &s) != 0)
        return 2;
    setvbuf(stdout, NULL, _IONBF, 0);
    if (vrelapi_init(lines_nowhere, 2) != 0)
        return 2;

    char copy[4096];
    snprintf(copy, sizeof(copy), "%s", argv[6]);
    char remote[4096];
    snprintf(remote, sizeof(remote), "%s/%s", argv[7], basename(copy));
    if (transfer(&s, VRELAPI_DIRECTION_SEND, argv[6], argv[7]) == 0)
        transfer(&s, VRELAPI_DIRECTION_RECV, remote, argv[8]);
    vrelapi_cleanup();

    expect(zv_act_done == 1, "the application's zv_act_done changed");
    expect(strcmp(mgmt_context.owner, "the application's own") == 0 &&
               mgmt_context.serial == 4242 && mgmt_context.channels[0] == 7 &&
               mgmt_context.channels[1] == 0,
           "the application's mgmt_context changed");
    expect(g_log_enabled == 17 && g_debug_enabled == 19,
           "the application's g_log_enabled or g_debug_enabled changed");

    /* The library's own: not among its dynamic symbols, so nothing binds them to ours. */
    void *lib = dlopen("libZevoraSDK.so.0", RTLD_NOW | RTLD_NOLOAD);
    expect(lib != NULL, "the library is not loaded");
    if (lib != NULL) {
        expect(dlsym(lib, "mgmt_context") == NULL, "the library exports mgmt_context");
        expect(dlsym(lib, "zv_act_done") == NULL, "the library exports zv_act_done");
        dlclose(lib);
    }

    if (failures == 0)
        printf("check: the upload and the download succeeded and the application's own objects "
               "are untouched\n");
    return failures == 0 ? 0 : 1;
}
