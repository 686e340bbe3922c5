/*
 * pvcl_mgr.cpp - the registry of storage providers and instance lookup.
 */
#include "pvcl_mgr.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "parse_config_options_user.h"
#include "pvcl.h"
#include "pvcl_direct.h"
#include "pvcl_stdio.h"
#include "pvcl_stdiotar.h"
#include "zv_log.h"
#include "zv_path.h"
#include "zv_product.h"

namespace {

// Pairs the name a provider is registered under with the function that pvcl_create later receives
// to start it.
struct builtin {
    const char *name;
    pvcl_init_fn_t init;
};

/* The built-in providers, in the order the probe lists them. */
const builtin kBuiltins[] = {
    {"file", pvcl_direct_init},
    {"stdio", pvcl_stdio_init},
    {"stdio-tar", pvcl_stdiotar_init},
};

// An entry is a single calloc block whose name and version point to string literals, so one free
// releases it whole.
void release_entry(zv_module_t *m) {
    free(m);
}

/*
 * Reads a pattern list of |uos| into |out| (PVCL_MGR_LIST_MAX + 1 places).
 * Returns false when the list cannot be read.
 */
bool read_list(const char *list, const char **out, const char *what) {
    // An absent list counts as read and leaves an empty array, recognisable by NULL in its first
    // place.
    out[0] = nullptr;
    if (!list)
        return true;
    int rc = zv_uac_string_list_item_to_array(list, out, PVCL_MGR_LIST_MAX + 1);
    // Too many entries only cause a warning, and the list still counts as readable; other errors
    // empty the array and return false.
    if (rc == EBUFFER) {
        zv_log("WARN: pvcl %s limited to %u entries.", what, PVCL_MGR_LIST_MAX);
        return true;
    }
    if (rc != 0) {
        zv_err("Error loading pvcl %s.", what);
        out[0] = nullptr;
        return false;
    }
    return true;
}

} // namespace

extern "C" {

// Hands the caller a linked list with one heap entry for each row of kBuiltins, in the same order.
// Each entry carries its own release function. On ENOMEM the output stays NULL and the partial
// list is freed.
int zv_modules_probe_pvcl_builtin(zv_module_t **out, const char *context) {
    (void)context;
    if (!out)
        return EINVAL;
    *out = nullptr;
    zv_module_t *head = nullptr;
    // tail points at the link to fill next: first head itself, then the next field of the newest
    // entry. This keeps the order without a special case for the first entry, and calloc has
    // already set the last next to NULL.
    zv_module_t **tail = &head;
    for (const builtin &b : kBuiltins) {
        zv_module_t *m = static_cast<zv_module_t *>(calloc(1, sizeof *m));
        if (!m) {
            // The list must never hold a missing entry: give back what was made.
            while (head) {
                // The link must be read before its entry is freed.
                zv_module_t *next = head->next;
                free(head);
                head = next;
            }
            return ENOMEM;
        }
        m->interface = PVCL_MODULE_INTERFACE;
        m->name = b.name;
        m->version = "1";
        // pvcl_mgr_lookup asks for this same magic value together with the interface name, so the
        // two places must stay in step.
        m->magic = PVCL_VERSION_MAGIC;
        // The init function travels as a plain pointer and pvcl_mgr_lookup casts it back to
        // pvcl_init_fn_t; both casts must name the same function type.
        m->table = reinterpret_cast<void *>(b.init);
        m->release = release_entry;
        *tail = m;
        tail = &m->next;
    }
    *out = head;
    return 0;
}

int pvcl_mgr_init2(pvcl_mgr_t *mgr, const char *exec_path, const char *extra_dir,
                   struct zv_uac_user_option_set *uos) {
    if (!mgr)
        return EINVAL;
    memset(mgr, 0, sizeof *mgr);
    // Both arrays start out all NULL, so without a user option set the registry receives two empty
    // lists.
    const char *white[PVCL_MGR_LIST_MAX + 1] = {};
    const char *black[PVCL_MGR_LIST_MAX + 1] = {};
    int rc = 0;
    bool lists_ok = true;
    if (uos) {
        lists_ok = read_list(uos->pvcl_whitelist, white, "whitelist") &&
                   read_list(uos->pvcl_blacklist, black, "blacklist");
    }
    if (lists_ok) {
        if (!exec_path)
            return EINVAL;
        mgr->exec_path = strdup(exec_path);
        if (!mgr->exec_path)
            rc = ENOMEM;
        if (rc == 0)
            rc = zv_modules_init(&mgr->reg, exec_path, white, black);
        if (rc == 0) {
            char dir[PVCL_PATH_MAX];
            // The library directory is required, and failing to resolve it gives ERANGE. The
            // executable's parent directory, tried afterwards with the same buffer, is optional:
            // its failure is logged and rc stays 0.
            if (zv_path_lib_dir(exec_path, dir, sizeof dir) < 0) {
                zv_err("%s() Error resolving lib dir from  exec path \"%s\"", "pvcl_mgr_init2",
                       exec_path);
                rc = ERANGE;
            } else {
                zv_modules_readdir(&mgr->reg, dir, PVCL_MODULE_INTERFACE);
                if (zv_path_parent_dir(exec_path, dir, sizeof dir) < 0)
                    zv_err("%s() Error resolving executable dir from  exec path \"%s\"",
                           "pvcl_mgr_init2", exec_path);
                else
                    zv_modules_readdir(&mgr->reg, dir, PVCL_MODULE_INTERFACE);
            }
        }
    }
    if (extra_dir)
        zv_modules_readdir(&mgr->reg, extra_dir, PVCL_MODULE_INTERFACE);
    zv_modules_probe(&mgr->reg, zv_modules_probe_pvcl_builtin, nullptr);
    return rc;
}

// Works in three steps: the docroot gives a provider name, the registry gives that provider's init
// function, and pvcl_create builds the instance with it. The manager must have been set up by
// pvcl_mgr_init2 first.
int pvcl_mgr_lookup(pvcl_mgr_t *mgr, pvcl_t **out, const char *docroot,
                    const pvcl_mgr_params_t *params, const char *conf) {
    if (!mgr || !out)
        return EINVAL;
    pvcl_init_params_t p;
    // Clearing the structure first means that a NULL params leaves the optional fields NULL or
    // zero.
    memset(&p, 0, sizeof p);
    // The pointers put into p are borrowed, not copied: exec_path still belongs to the manager,
    // and p itself lasts only for this call.
    p.exec_path = mgr->exec_path;
    p.docroot = docroot;
    if (params) {
        p.user = params->user;
        p.group = params->group;
        p.arg1 = params->arg1;
        p.arg2 = params->arg2;
        p.userinfo = params->userinfo;
        p.getenv = params->getenv;
        p.setopt = params->setopt;
        p.env = params->env;
        p.token = params->token;
        p.user_options = params->user_options;
        p.conf = params->conf;
        p.filters = params->filters;
        p.overrides = params->overrides;
    }
    char *scheme = nullptr;
    // On success scheme is a heap string that this function owns, so the paths below free it
    // before returning.
    int rc = pvcl_docroot2name(&scheme, docroot);
    if (rc != 0)
        return rc;
    void *table = nullptr;
    rc = zv_modules_lookup(&mgr->reg, PVCL_MODULE_INTERFACE, scheme, PVCL_VERSION_MAGIC, &table);
    if (rc != 0 || !table) {
        zv_err("%s() error finding pvcl implementation", "pvcl_mgr_lookup");
        free(scheme);
        // A lookup that reports success but yields no table becomes ERANGE, so the caller never
        // gets 0 without an instance having been created.
        return rc != 0 ? rc : ERANGE;
    }
    rc = pvcl_create(out, reinterpret_cast<pvcl_init_fn_t>(table), &p, conf);
    if (rc != 0)
        zv_err("%s() error initializing pvcl implementation for proto \"%s\"", "pvcl_mgr_lookup",
               scheme);
    // Freed only now because the error message above still prints it.
    free(scheme);
    return rc;
}

// Releases what the manager holds but not the structure, which belongs to the caller. Clearing
// exec_path keeps a repeated call from freeing the string twice.
void pvcl_mgr_fini(pvcl_mgr_t *mgr) {
    if (!mgr)
        return;
    free(mgr->exec_path);
    mgr->exec_path = nullptr;
    zv_modules_fini(&mgr->reg);
}

} // extern "C"
