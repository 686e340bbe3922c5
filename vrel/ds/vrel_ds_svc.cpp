/*
 * vrel_ds_svc.cpp - the session services table (see vrel_ds_svc.h).
 */
#include "vrel_ds_svc.h"

namespace {

/* The installed services; written before sessions run, read without a lock. */
vrel_ds_svc_ops_t g_svc = {};

} // namespace

void vrel_ds_svc_install(const vrel_ds_svc_ops_t *ops) {
    if (ops != nullptr)
        g_svc = *ops;
    else
        g_svc = vrel_ds_svc_ops_t{};
}

const vrel_ds_svc_ops_t *vrel_ds_svc_ops(void) {
    return &g_svc;
}
