/*
 * vrel_ds_pvcl.cpp - the data session's storage instances (see
 * vrel_ds_pvcl.h).
 */
#include "vrel_ds_pvcl.h"

#include <errno.h>
#include <string.h>

#include <string>

#include "pvcl.h"
#include "pvcl_direct.h"
#include "pvclntl.h"
#include "uac_cache.h"
#include "zv_errors.h"
#include "zv_except.h"
#include "zv_log.h"
#include "zv_str.h"
#include "zv_thread.h"

// Changed in this module only under g_direct_lock. It stays NULL after a failed creation, so the
// next vrel_ds_init_direct_pvcl tries again.
pvcl_t *g_direct_pvcl = nullptr;

namespace {

/* Guards creation and disposal of g_direct_pvcl (leaf). */
zv_mutex_t g_direct_lock = ZV_MUTEX_INITIALIZER;

/* A started local-file instance, with the configuration's settings when |with_conf|. On failure
 * nothing is left and |*step| names what failed. */
int make_direct(int with_conf, pvcl_t **out, const char **step) {
    pvcl_init_params_t params;
    // Without |with_conf| the configuration pointer stays NULL.
    memset(&params, 0, sizeof(params));
    if (with_conf)
        params.conf = zv_get_conf_file_set();
    pvcl_t *p = nullptr;
    *step = "create";
    int rc = pvcl_create(&p, pvcl_direct_init, &params, nullptr);
    if (rc == 0) {
        *step = "start";
        rc = pvcl_start(p);
    }
    if (rc != 0) {
        // Reached from either step, so |p| may be an instance that was created but did not start.
        // |*out| is written only on success.
        pvcl_dispose(&p);
        return rc;
    }
    *out = p;
    return 0;
}

} // namespace

int vrel_ds_init_direct_pvcl(int with_conf) {
    // Held through creation and start, so a second caller waits and then finds a started instance,
    // not a half-made one.
    zv::mutex_guard guard(&g_direct_lock);
    // The first successful call decides the settings; a later caller's |with_conf| has no effect.
    if (g_direct_pvcl != nullptr)
        return 0;
    const char *step = "";
    const int rc = make_direct(with_conf, &g_direct_pvcl, &step);
    if (rc != 0)
        zv_err("Cannot %s the direct storage instance (%d)", step, rc);
    return rc;
}

void vrel_ds_fini_direct_pvcl(void) {
    zv::mutex_guard guard(&g_direct_lock);
    pvcl_dispose(&g_direct_pvcl);
}

int vrel_ds_direct_pvcl_beneath(const char *root, int with_conf, pvcl_t **out) {
    if (root == nullptr || root[0] == '\0' || out == nullptr)
        return EINVAL;
    *out = nullptr;
    pvcl_t *p = nullptr;
    const char *step = "";
    // Needs no lock, since the instance is known only to this call until it is handed out.
    int rc = make_direct(with_conf, &p, &step);
    if (rc == 0)
        rc = pvcl_direct_confine(p, root);
    if (rc != 0) {
        zv_err("Cannot keep a direct storage instance to %s (%d)", root, rc);
        // |p| is still NULL if make_direct failed; otherwise this gives up a started instance that
        // could not be narrowed, so the caller never receives an unconfined one.
        pvcl_dispose(&p);
        return rc;
    }
    *out = p;
    return 0;
}

int vrel_ds_modules_init(pvcl_mgr_t *mgr, const char *module_dir, zv_uac_user_option_set_t *uos) {
    if (mgr == nullptr)
        return EINVAL;
    memset(mgr, 0, sizeof(*mgr));
    return pvcl_mgr_init2(mgr, module_dir, nullptr, uos);
}

void vrel_ds_modules_fini(pvcl_mgr_t *mgr) {
    if (mgr == nullptr)
        return;
    pvcl_mgr_fini(mgr);
    // Cleared only after pvcl_mgr_fini, which still needs the contents.
    memset(mgr, 0, sizeof(*mgr));
}

int vrel_ds_modules_provider(const char *provider, const char *query, char *out, size_t size) {
    if (provider == nullptr || out == nullptr || size == 0)
        return EINVAL;
    // |pos| carries the write position from one piece to the next: provider "mod" with query "a=1"
    // gives "mod?a=1", and an empty query adds no "?".
    size_t pos = 0;
    int rc = zv_str_to(out, provider, size, &pos);
    if (rc == 0 && query != nullptr && query[0] != '\0') {
        rc = zv_str_to(out, "?", size, &pos);
        if (rc == 0)
            rc = zv_str_to(out, query, size, &pos);
    }
    // Whatever zv_str_to reported, the caller sees a single error, and |out| may then hold only
    // part of the text.
    return rc == 0 ? 0 : EBUFFER;
}

int vrel_ds_modules_lookup(pvcl_mgr_t *mgr, const pvcl_mgr_params_t *params, const char *query,
                           const zv_uac_user_option_set_t *uos, const char *provider,
                           pvcl_t **out) try {
    if (mgr == nullptr || provider == nullptr || out == nullptr)
        return EINVAL;
    *out = nullptr;
    std::string opts = "fail_on_attr_error=";
    opts += (uos != nullptr && uos->fail_on_attr_error) ? "true" : "false";
    // Must be composed exactly as vrel_ds_modules_provider does, which reports this text to
    // callers; a change to one belongs in both.
    std::string name = provider;
    if (query != nullptr && query[0] != '\0') {
        name += "?";
        name += query;
    }
    pvcl_t *p = nullptr;
    int rc = pvcl_mgr_lookup(mgr, &p, name.c_str(), params, opts.c_str());
    if (rc != 0) {
        // The lookup may fail after setting |p|, so it is disposed of here too.
        pvcl_dispose(&p);
        return rc;
    }
    rc = pvcl_start(p);
    if (rc != 0) {
        pvcl_dispose(&p);
        return rc;
    }
    *out = p;
    return 0;
} catch (...) {
    // The strings are built before the lookup, so running out of memory there leaves no instance
    // behind.
    return zv::exception_code(__func__);
}
