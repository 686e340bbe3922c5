/*
 * zv_db_pubsub.cpp - publish and subscribe over the key-value client.
 */
#include "zv_db_pubsub.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "zv_db_internal.h"
#include "zv_db_reply.h"
#include "zv_sock.h"

using namespace zvdb;

namespace {

// The link can be missing, so callers check for NULL. They call this while holding the context
// lock.
redisContext *link_of(zv_db_ctx_t *ctx) {
    return ctx->conn ? ctx->conn->link : nullptr;
}

// Hands the text of a "message" reply over; EINVAL for any other reply.
int take_message(zv_db_ctx_t *ctx, redisReply *raw, char **message, uint64_t *length) {
    Reply r(raw);
    // A subscribe confirmation is also an array of three, but starts with "subscribe" and ends in
    // an integer, so the count alone would not tell it from a message. The length is tested before
    // any element is touched.
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 3 ||
        r->element[0]->type != REDIS_REPLY_STRING || strcmp(r->element[0]->str, "message") != 0 ||
        (r->element[2]->type != REDIS_REPLY_STRING && r->element[2]->type != REDIS_REPLY_STATUS))
        return fail(ctx, EINVAL, "could not read message, errno=%d", EINVAL);
    uint64_t len = 0;
    // take_text moves the string out of the reply, so it outlives the reply and belongs to this
    // function until it is handed over or freed.
    char *text = take_text(r->element[2], &len);
    if (message)
        *message = text;
    else
        free(text);
    if (length)
        *length = len;
    return 0;
}

} // namespace

extern "C" {

int zv_db_publish(zv_db_ctx_t *ctx, const char *channel, const char *message) {
    // strlen needs a text, so NULL is refused here; the other arguments are checked by
    // zv_db_xpublish.
    return message ? zv_db_xpublish(ctx, channel, message, strlen(message)) : EINVAL;
}

int zv_db_xpublish(zv_db_ctx_t *ctx, const char *channel, const void *message, size_t length) {
    if (!ctx || !channel || (!message && length > 0))
        return EINVAL;
    redisReply *raw = nullptr;
    // %b takes a pointer and a byte count, so the payload may contain zero bytes. A NULL message
    // with length 0 is sent as an empty one.
    int rc = _redis_command(ctx, &raw, "PUBLISH %s %b", channel, message ? message : "", length);
    Reply r(raw);
    if (rc != 0)
        return fail(ctx, rc, "could not publish message on channel='%s', errno=%d", channel, rc);
    return 0;
}

int zv_db_subscribe(zv_db_ctx_t *ctx, const char *channel) {
    if (!ctx || !channel)
        return EINVAL;
    int rc = _redis_nr_command(ctx, "SUBSCRIBE %s", channel);
    if (rc != 0)
        return fail(ctx, rc, "could not subscribe to channel='%s', errno=%d", channel, rc);
    return 0;
}

int zv_db_unsubscribe(zv_db_ctx_t *ctx, const char *channel) {
    if (!ctx || !channel)
        return EINVAL;
    int rc = _redis_nr_command(ctx, "UNSUBSCRIBE %s", channel);
    if (rc != 0)
        return fail(ctx, rc, "could not unsubscribe from channel='%s', errno=%d", channel, rc);
    return 0;
}

int zv_db_get_message(zv_db_ctx_t *ctx, char **message) {
    return zv_db_xget_message(ctx, message, nullptr);
}

int zv_db_xget_message(zv_db_ctx_t *ctx, char **message, uint64_t *length) {
    if (!ctx || ctx->type > kTypeMax)
        return EINVAL;
    void *raw = nullptr;
    int rc;
    {
        CtxLock guard(ctx);
        redisContext *link = link_of(ctx);
        // A subscriber waits for what others publish, as long as that takes.
        WiderBound wider(ctx, link, kWaitForever);
        // get_reply first looks at what the reader already holds, then writes queued output and
        // reads until a reply is whole. On a link that does not block it can succeed with no
        // reply, hence the test of |raw| below.
        rc = link ? get_reply(link, &raw) : REDIS_ERR;
    }
    if (rc != REDIS_OK || !raw)
        return fail(ctx, EINVAL, "could not get message, errno=%d", EINVAL);
    return take_message(ctx, static_cast<redisReply *>(raw), message, length);
}

int zv_db_xbget_message(zv_db_ctx_t *ctx, const struct timeval *timeout, char **message,
                        uint64_t *length) {
    if (!ctx || !timeout || ctx->type > kTypeMax)
        return EINVAL;
    void *buffered = nullptr;
    {
        CtxLock guard(ctx);
        redisContext *link = link_of(ctx);
        // The reader is asked first because select sees only the socket. If two messages arrived
        // in one read, the second sits in the reader, and select could time out although it is
        // there.
        if (!link || redisGetReplyFromReader(link, &buffered) != REDIS_OK)
            return EINVAL;
    }
    if (buffered)
        return take_message(ctx, static_cast<redisReply *>(buffered), message, length);

    // Commands appended before (a subscribe in pipeline mode) must reach the
    // server before waiting for what they cause.
    for (int done = 0; !done;) {
        // The lock is taken anew for each write, so other threads can get in between; the link is
        // therefore looked up again each time. |done| becomes nonzero once the output buffer is
        // empty.
        CtxLock guard(ctx);
        redisContext *link = link_of(ctx);
        if (!link || redisBufferWrite(link, &done) != REDIS_OK)
            return EINVAL;
    }
    int fd = -1;
    {
        // The descriptor is copied out so that the select below runs without the context lock, and
        // other users of the context are not held up for the whole timeout.
        CtxLock guard(ctx);
        redisContext *link = link_of(ctx);
        fd = link ? link->fd : -1;
    }
    if (fd < 0)
        return EINVAL;
    zv_select_set_t set;
    zv_select_fd_zero(&set);
    if (zv_select_fd_set(fd, &set) != 0)
        return EINVAL;
    int ready = 0;
    int rc = zv_select(&set, nullptr, nullptr, timeout, &ready);
    if (rc != 0)
        return rc;
    if (ready > 0)
        return zv_db_xget_message(ctx, message, length);
    // A timeout also returns 0, so the outputs are cleared: a NULL |*message| is what tells the
    // caller that nothing came.
    if (message)
        *message = nullptr;
    if (length)
        *length = 0;
    return 0;
}

} // extern "C"
