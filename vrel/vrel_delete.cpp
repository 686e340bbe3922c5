/*
 * vrel_delete.cpp - the remote-delete context.
 */
#include "vrel_delete.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "zv_log.h"

namespace {

int set_text(vrel_delete_ctx_t *ctx, char **slot, const char *text) {
    if (ctx == nullptr)
        return EINVAL;
    char *copy = nullptr;
    if (text != nullptr && (copy = strdup(text)) == nullptr)
        return ENOMEM;
    free(*slot);
    *slot = copy;
    return 0;
}

void drop_queue(zv_concurrent_queue_t **q) {
    if (*q == nullptr)
        return;
    zv_concurrent_queue_shutdown(*q);
    zv_concurrent_queue_destroy(q);
    *q = nullptr;
}

} // namespace

int vrel_delete_ctx_init(vrel_delete_ctx_t *ctx) {
    if (ctx == nullptr)
        return EINVAL;
    memset(ctx, 0, sizeof(*ctx));
    ctx->io_timeout_ms = VREL_DELETE_IO_TIMEOUT_MS;
    ctx->scan_q = zv_concurrent_queue_create(free, 0);
    ctx->rmdir_q = zv_concurrent_queue_create(free, 0);
    ctx->rmfile_q = zv_concurrent_queue_create(free, 0);
    if (ctx->scan_q == nullptr || ctx->rmdir_q == nullptr || ctx->rmfile_q == nullptr) {
        vrel_delete_ctx_fini(ctx);
        return ENOMEM;
    }
    return 0;
}

void vrel_delete_ctx_fini(vrel_delete_ctx_t *ctx) {
    if (ctx == nullptr)
        return;
    char **owned[] = {&ctx->logdir, &ctx->docroot, &ctx->srcdir, &ctx->dstdir, &ctx->errstr};
    for (char **t : owned) {
        free(*t);
        *t = nullptr;
    }
    drop_queue(&ctx->scan_q);
    drop_queue(&ctx->rmdir_q);
    drop_queue(&ctx->rmfile_q);
}

int vrel_delete_set_docroot(vrel_delete_ctx_t *ctx, const char *text) {
    return set_text(ctx, ctx != nullptr ? &ctx->docroot : nullptr, text);
}

int vrel_delete_set_srcdir(vrel_delete_ctx_t *ctx, const char *text) {
    return set_text(ctx, ctx != nullptr ? &ctx->srcdir : nullptr, text);
}

int vrel_delete_set_dstdir(vrel_delete_ctx_t *ctx, const char *text) {
    return set_text(ctx, ctx != nullptr ? &ctx->dstdir : nullptr, text);
}

int vrel_delete_set_errstr(vrel_delete_ctx_t *ctx, const char *text) {
    return set_text(ctx, ctx != nullptr ? &ctx->errstr : nullptr, text);
}

void vrel_delete_set_errval(vrel_delete_ctx_t *ctx, int32_t code) {
    if (ctx != nullptr)
        ctx->errval = code;
}

int vrel_delete_dispatch(vrel_delete_ctx_t *ctx, const vrel_pdu_hdr_t *hdr, const void *data) {
    zv_dbg("vrel_delete_dispatch(%p, %p, %p): {%d %d %d}", static_cast<void *>(ctx),
           static_cast<const void *>(hdr), data, hdr != nullptr ? hdr->type : 0,
           hdr != nullptr ? hdr->subtype : 0, hdr != nullptr ? hdr->len : 0);
    return 0;
}
