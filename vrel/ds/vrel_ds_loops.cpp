/*
 * vrel_ds_loops.cpp - what the lifecycle needs of the loops beyond the loops
 * themselves (see vrel_ds_loops.h): the occupancy callback, the add-path
 * lock and the source path cache's release.
 */
#include "vrel_ds_loops.h"

#include <stddef.h>

#include "vrel_ds_lifecycle.h"
#include "vrel_session_def.h"

namespace {

/* The add-path lock of the stand-in loops (process-wide; the loops keep their own). */
zv_mutex_t g_addpath_mutex = ZV_MUTEX_INITIALIZER;
zv_cond_t g_addpath_cond;
bool g_addpath_cond_made = false;
zv_mutex_t g_addpath_init = ZV_MUTEX_INITIALIZER;

} // namespace

void _pvcl_occupied(void * /*handle*/, uint32_t *used, uint32_t *total, uint32_t *delay_ms) {
    if (used != nullptr)
        *used = 0;
    if (total != nullptr)
        *total = 0;
    if (delay_ms != nullptr)
        *delay_ms = 0;
}

zv_mutex_t *vrel_ds_addpath_mutex(vrel_ds_session_t *session, int direction) {
    if (session == nullptr || (direction != VREL_DIR_SEND && direction != VREL_DIR_RECV))
        return nullptr;
    return &g_addpath_mutex;
}

zv_cond_t *vrel_ds_addpath_cond(vrel_ds_session_t *session, int direction) {
    if (vrel_ds_addpath_mutex(session, direction) == nullptr)
        return nullptr;
    zv::mutex_guard guard(&g_addpath_init);
    if (!g_addpath_cond_made)
        g_addpath_cond_made = zv_cond_init(&g_addpath_cond, &g_addpath_mutex) == 0;
    return g_addpath_cond_made ? &g_addpath_cond : nullptr;
}

void vrel_ds_loops_glue_fill(vrel_ds_glue_ops_t * /*ops*/) {}

void vrel_ds_spc_free(struct vrel_ds_spc * /*cache*/) {}
