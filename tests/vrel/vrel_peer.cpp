// Start-up peer: runs vrel_init in a process of its own, from wherever its
// executable was placed (the test puts a copy into a product tree), and
// reports the engine record on standard output as "key=value" lines. Log
// lines go to standard error, debug lines included.
//
//   vrel_peer <server 0|1> <configuration path or -> <user or ->
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vrel.h"
#include "zv_log.h"

namespace {

const char *arg(const char *text) {
    return strcmp(text, "-") == 0 ? nullptr : text;
}

void put(const char *key, const char *value) {
    printf("%s=%s\n", key, value != nullptr ? value : "(null)");
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s server conf user\n", argv[0]);
        return 2;
    }
    zv_log_init(ZV_LOGTYPE_FILE, "-");
    zv_dbg_set(1);
    int rc = vrel_init(argv[0], atoi(argv[1]), arg(argv[2]), nullptr, arg(argv[3]));
    printf("rc=%d\n", rc);
    if (g_vrel != nullptr) {
        const vrel_t *e = g_vrel;
        printf("error=%d\n", e->error.code);
        put("message", e->error.message);
        put("role", e->role);
        put("root", e->root_dir);
        put("bin", e->bin_dir);
        put("etc", e->etc_dir);
        put("lib", e->lib_dir);
        put("var", e->var_dir);
        put("port", e->port_dir);
        put("portfile", e->portfile_dir);
        put("log", e->log_dir);
        put("conf", e->conf_file);
        put("user", e->user);
        put("docroot", e->docroot);
        put("opts", e->module_opts);
        put("creds", e->module_creds);
        printf("symlinks=0x%x\n", e->conf != nullptr ? e->conf->symlinks : 0u);
    }
    fflush(stdout);
    vrel_fini();
    zv_log_cleanup();
    return 0;
}
