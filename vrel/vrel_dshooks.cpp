/*
 * vrel_dshooks.cpp - the data-session layer's operations for the data
 * threads.
 */
#include "vrel_dshooks.h"

#include <atomic>

#include "zv_thread.h"

namespace {

/* Two stores so that a reader never sees a table being overwritten: installing flips between
   them (installs happen once per process, before sessions run). */
vrel_ds_hooks_t g_store[2];
const vrel_ds_hooks_t g_empty{};
std::atomic<const vrel_ds_hooks_t *> g_hooks{&g_empty};
zv_mutex_t g_lock = ZV_MUTEX_INITIALIZER;
int g_next = 0;

} // namespace

void vrel_ds_hooks_set(const vrel_ds_hooks_t *hooks) {
    zv::mutex_guard g(&g_lock);
    if (hooks == nullptr) {
        g_hooks.store(&g_empty);
        return;
    }
    g_store[g_next] = *hooks;
    g_hooks.store(&g_store[g_next]);
    g_next ^= 1;
}

const vrel_ds_hooks_t *vrel_ds_hooks_get(void) {
    return g_hooks.load();
}

int vrel_ds_hooks_files_mapped(vrel_session_t *session) {
    const vrel_ds_hooks_t *h = vrel_ds_hooks_get();
    if (session == nullptr || h->xfer_foreach == nullptr)
        return 0;
    int found = 0;
    h->xfer_foreach(
        session,
        [](vrel_xfer_t *, void *ctx) {
            *static_cast<int *>(ctx) = 1;
            return 1;
        },
        &found);
    return found;
}
