/*
 * pvcl_ear.cpp - the seam to encryption at rest: dispatch to the installed
 * hook table, pass-through without one.
 */
#include "pvcl_ear.h"

#include <atomic>
#include <errno.h>
#include <string.h>

#include "pvcl_env.h"
#include "pvclntl.h"
#include "zv_errors.h"
#include "zv_log.h"
#include "zv_str.h"

namespace {

std::atomic<const pvcl_ear_hooks_t *> g_hooks{nullptr};

const pvcl_ear_hooks_t *hooks() {
    return g_hooks.load(std::memory_order_acquire);
}

} // namespace

extern "C" {

const pvcl_ear_hooks_t *pvcl_ear_set_hooks(const pvcl_ear_hooks_t *table) {
    return g_hooks.exchange(table, std::memory_order_acq_rel);
}

const pvcl_ear_hooks_t *pvcl_ear_get_hooks(void) {
    return hooks();
}

int pvcl_env_ear_password(pvcl_env_t *env, const char *path, void *unused, char *buf, size_t size) {
    (void)unused;
    const pvcl_ear_hooks_t *h = hooks();
    if (!h || !h->password)
        return PVCL_EAR_NO_PASSWORD;
    int rc = h->password(env, path, buf, size);
    if (rc != 0 && rc != PVCL_EAR_NO_PASSWORD) {
        char text[256];
        zv_err("%s(): %s, errno:%d, err desc:%s", "pvcl_env_ear_password",
               "Error retrieving EAR password.", rc,
               zv_platform_errstr_inline(rc, text, sizeof text));
    }
    return rc;
}

int pvcl_ear_skip_file(pvcl_t *pvcl, const char *name) {
    if (!pvcl || !pvcl->ntl || !name)
        return 0;
    if (zv_str_tail_cmp(name, PVCL_EAR_SIDE_SUFFIX) != 0)
        return 0;
    return pvcl_env_ear_password(&pvcl->ntl->env, name, nullptr, nullptr, 0) == 0 ? 1 : 0;
}

int pvcl_ear_openread(pvcl_ear_state_t *st, pvcl_t *pvcl, const char *path, uint64_t size) {
    const pvcl_ear_hooks_t *h = hooks();
    if (!h || !h->openread)
        return 0;
    return h->openread(st, pvcl, path, size);
}

int pvcl_ear_openwrite(pvcl_ear_state_t *st, pvcl_t *pvcl, const char *path, void *unused1,
                       void *unused2, uint32_t *resume, uint64_t size) {
    (void)unused1;
    (void)unused2;
    const pvcl_ear_hooks_t *h = hooks();
    if (!h || !h->openwrite)
        return 0;
    return h->openwrite(st, pvcl, path, resume, size);
}

int pvcl_ear_decrypt(pvcl_ear_state_t *st, uint64_t offset, struct iovec *iov, uint32_t count) {
    if (!st || !st->filter)
        return 0;
    const pvcl_ear_hooks_t *h = hooks();
    if (!h || !h->decrypt)
        return 0;
    return h->decrypt(st, offset, iov, count);
}

int pvcl_ear_encrypt_chunk(pvcl_ear_state_t *st, uint64_t offset, struct iovec *iov,
                           uint64_t capacity) {
    if (!st || !st->filter)
        return 0;
    const pvcl_ear_hooks_t *h = hooks();
    // A filter without its encryption must never let clear text through.
    if (!h || !h->encrypt_chunk)
        return EUNIMPL;
    return h->encrypt_chunk(st, offset, iov, capacity);
}

int pvcl_ear_active(const pvcl_ear_state_t *st) {
    return st && st->filter ? 1 : 0;
}

int pvcl_ear_fini(pvcl_ear_state_t *st) {
    if (!st || !st->filter)
        return ENOENT;
    const pvcl_ear_hooks_t *h = hooks();
    int rc = h && h->fini ? h->fini(st) : 0;
    st->filter = nullptr;
    st->front_pad = nullptr;
    return rc;
}

} // extern "C"
