/*
 * vrel_svc.cpp - start and stop of the session-services layer.
 */
#include "vrel_svc.h"

#include "vrel_ds_stats.h"
#include "vrel_event.h"
#include "vrel_event_handler.h"
#include "vrel_manifest.h"
#include "vrel_mgmt.h"
#include "zv_thread.h"

namespace {

// The start lock: a leaf, held while the hooks below are installed or removed.
zv_mutex_t g_start_lock = ZV_MUTEX_INITIALIZER;
int g_starts = 0;

} // namespace

int vrel_svc_init(void) {
    zv::mutex_guard g(&g_start_lock);
    if (g_starts++ > 0)
        return 0;
    vrel_event_set_default_handler(vrel_event_handler);
    const vrel_manifest_hooks_t hooks = {vrel_ds_stats_src_export_get, mgmt_vrelerr2mgmterr};
    vrel_manifest_set_hooks(&hooks);
    return 0;
}

int vrel_svc_fini(void) {
    zv::mutex_guard g(&g_start_lock);
    if (g_starts == 0 || --g_starts > 0)
        return 0;
    vrel_event_set_default_handler(nullptr);
    vrel_manifest_set_hooks(nullptr);
    return 0;
}

int vrel_svc_started(void) {
    zv::mutex_guard g(&g_start_lock);
    return g_starts > 0 ? 1 : 0;
}
