/*
 * names_app.c - an application that gives its own objects names the
 * library uses inside: generic function names of the engine and the flat
 * API, the logger's switches, the management context and the process-wide
 * stop flag. Each has a type of the application's own choosing, so an
 * installed header that still declared one would stop the compile
 * ("conflicting types"), and a library that still bound one of its own
 * references to the application's object would call or write it.
 *
 * It runs the demo's upload and download (zvdemo.c, whose main becomes
 * zvdemo_main here) on a data port of its own (the install checks run side
 * by side) and then checks that the library called none of its
 * functions and left its data as it set it. Exit status: the demo's, or 3
 * when an object of the application was touched.
 */
#define main zvdemo_main
#include "zvdemo.c"
#undef main

#include "app_server.h"

/* Records each call the library made into the application. */
static int g_calls_into_app;
static const char *g_last_called;
static void called(const char *name) {
    g_calls_into_app++;
    g_last_called = name;
}

/* The engine's and the flat API's internal helpers, as the application's own functions. */
long path_append(long a, long b) {
    called("path_append");
    return a + b;
}
long build_pathchunk(void) {
    called("build_pathchunk");
    return -1;
}
void session_state_destroy(long state) {
    (void)state;
    called("session_state_destroy");
}
long session_state_for_session(void) {
    called("session_state_for_session");
    return -1;
}
double high_level_stats_create(double x) {
    called("high_level_stats_create");
    return x;
}
const char *clone_session_def(void) {
    called("clone_session_def");
    return "the application's";
}
void log_callback(long line) {
    (void)line;
    called("log_callback");
}

/* Data of the same names as the library's: a management context, the stop flag, logger state. */
struct app_object {
    unsigned long long value;
};
#define APP_MARK 0x5a5a5a5a5a5a5a5aull
struct app_object mgmt_context = {APP_MARK};
struct app_object zv_act_done = {APP_MARK + 1};
struct app_object g_log_enabled = {APP_MARK + 2};
struct app_object g_debug_enabled = {APP_MARK + 3};
struct app_object g_zv_err_table = {APP_MARK + 4};

int main(int argc, char **argv) {
    /* The demo's arguments, and a data port of its own (app_server.h). */
    char port[16];
    snprintf(port, sizeof(port), "%d", free_udp_port());
    char **args = calloc((size_t)argc + 3, sizeof(*args));
    if (args == NULL)
        return 1;
    memcpy(args, argv, (size_t)argc * sizeof(*args));
    args[argc] = "-d";
    args[argc + 1] = port;
    int rc = zvdemo_main(argc + 2, args);
    free(args);
    const struct {
        const char *name;
        const struct app_object *object;
        unsigned long long mark;
    } data[] = {
        {"mgmt_context", &mgmt_context, APP_MARK},
        {"zv_act_done", &zv_act_done, APP_MARK + 1},
        {"g_log_enabled", &g_log_enabled, APP_MARK + 2},
        {"g_debug_enabled", &g_debug_enabled, APP_MARK + 3},
        {"g_zv_err_table", &g_zv_err_table, APP_MARK + 4},
    };
    int touched = 0;
    for (size_t i = 0; i < sizeof(data) / sizeof(data[0]); i++) {
        if (data[i].object->value != data[i].mark) {
            printf("names: the library wrote the application's %s (%#llx)\n", data[i].name,
                   data[i].object->value);
            touched = 1;
        }
    }
    if (g_calls_into_app != 0) {
        printf("names: the library called the application's functions %d times (last: %s)\n",
               g_calls_into_app, g_last_called);
        touched = 1;
    }
    if (touched)
        return 3;
    printf("names: the application's objects are untouched\n");
    return rc;
}
