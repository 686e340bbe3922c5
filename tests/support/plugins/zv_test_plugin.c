/*
 * A plug-in library for the module registry tests. Built as
 * libzvtest_alpha.so (prefix "zvtest", group "alpha"); the tests copy it
 * under other names. What its probe returns depends on the context text:
 *   "fail"   - the probe fails;
 *   "none"   - the probe succeeds with an empty list;
 *   anything else (or NULL) - two "pvcl" modules, "alpha" and "blob", with
 *              the magic "TEST_MAGIC_1".
 * Each module's table answers 42 (alpha) or 43 (blob), so a test can tell
 * that the code it calls came from this library.
 */
#include <stdlib.h>
#include <string.h>

#include "zv_module.h"

typedef struct test_plugin_table {
    int (*answer)(void);
} test_plugin_table_t;

static int answer_alpha(void) {
    return 42;
}

static int answer_blob(void) {
    return 43;
}

static const test_plugin_table_t alpha_table = {answer_alpha};
static const test_plugin_table_t blob_table = {answer_blob};

/* Number of modules released so far; read by the tests through dlsym. */
__attribute__((visibility("default"))) int zv_test_plugin_released = 0;

static void release(zv_module_t *m) {
    zv_test_plugin_released++;
    free(m);
}

static zv_module_t *make(const char *name, const test_plugin_table_t *table) {
    zv_module_t *m = (zv_module_t *)calloc(1, sizeof *m);
    if (!m)
        return NULL;
    m->interface = "pvcl";
    m->name = name;
    m->version = "1.0";
    m->magic = "TEST_MAGIC_1";
    m->table = (void *)table;
    m->release = release;
    return m;
}

__attribute__((visibility("default"))) int zv_modules_probe_zvtest_alpha(zv_module_t **out,
                                                                         const char *context) {
    *out = NULL;
    if (context && strcmp(context, "fail") == 0)
        return 5;
    if (context && strcmp(context, "none") == 0)
        return 0;
    zv_module_t *a = make("alpha", &alpha_table);
    zv_module_t *b = make("blob", &blob_table);
    if (!a || !b) {
        free(a);
        free(b);
        return 12;
    }
    a->next = b;
    *out = a;
    return 0;
}
