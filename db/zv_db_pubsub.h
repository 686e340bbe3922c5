/*
 * zv_db_pubsub.h - publish and subscribe over the key-value client. The
 * conventions of every family are at the top of zv_db_keys.h.
 *
 * A context that subscribed to a channel receives only subscription
 * replies: use it for the message readers and zv_db_unsubscribe until the
 * last channel is dropped, and publish through another context.
 */
#ifndef ZV_DB_PUBSUB_H
#define ZV_DB_PUBSUB_H

#include <stdint.h>
#include <sys/time.h>

#include "zv_db.h"

ZV_BEGIN_DECLS

/* "PUBLISH" on |channel| (plain: the text; x: |length| bytes of |message|). */
ZV_EXPORT int zv_db_publish(zv_db_ctx_t *ctx, const char *channel, const char *message);
ZV_EXPORT int zv_db_xpublish(zv_db_ctx_t *ctx, const char *channel, const void *message,
                             size_t length);

/* "SUBSCRIBE" / "UNSUBSCRIBE" one channel. */
ZV_EXPORT int zv_db_subscribe(zv_db_ctx_t *ctx, const char *channel);
ZV_EXPORT int zv_db_unsubscribe(zv_db_ctx_t *ctx, const char *channel);

/*
 * Waits (without limit, holding the context lock) for the next published
 * message and hands its text to |*message| (freed at once when |message| is
 * NULL); x: its byte length in |*length| (may be NULL). Returns 0; EINVAL
 * when the link fails ("could not get message, errno=%d"), when the next
 * reply is not a message ("could not read message, errno=%d": it is
 * discarded) or for a type above 1.
 */
ZV_EXPORT int zv_db_get_message(zv_db_ctx_t *ctx, char **message);
ZV_EXPORT int zv_db_xget_message(zv_db_ctx_t *ctx, char **message, uint64_t *length);

/*
 * Waits up to |timeout| for the next published message: a message already
 * received is taken at once; otherwise queued output is written and the
 * link is watched with select. A message is read as zv_db_xget_message
 * does; a time-out gives 0 with |*message| NULL and |*length| 0. Returns
 * EINVAL for a NULL context or |timeout|, a type above 1, a missing link or
 * a failed read or write; the select's error.
 */
ZV_EXPORT int zv_db_xbget_message(zv_db_ctx_t *ctx, const struct timeval *timeout, char **message,
                                  uint64_t *length);

ZV_END_DECLS

#endif /* ZV_DB_PUBSUB_H */
