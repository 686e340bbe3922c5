/*
 * vrel_ds_ctlin.h - a work loop's routine control messages, taken from the feed together.
 *
 * Read one by one, a message costs a read for its header, one for its body and often one more
 * that finds nothing. When the loop is between messages, what waits on a plain socket is looked
 * at without being taken (zv_feed_peek): the whole routine messages at its front are taken in
 * one read and served from here. A message of another kind, and everything after it, stays on
 * the socket for the loop's own reads (the peer's close among them, whose body other code
 * reads), so the bytes taken are the bytes the loop would have taken itself, only sooner.
 *
 * Served bytes come before the feed's: a read says EAGAIN only once nothing taken is left, so
 * a loop that waits on the socket after such a read leaves nothing here. A feed that cannot be
 * looked at (an SSH channel, a pipe, channel framing) is read directly, as before.
 *
 * One thread (the loop's) uses a record.
 */
#ifndef VREL_DS_CTLIN_H
#define VREL_DS_CTLIN_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"
#include "zv_feed.h"

ZV_BEGIN_DECLS

struct vrel_session;

/* Bytes looked at and taken at most in one read. */
#define VREL_DS_CTLIN_BYTES 65536u

typedef struct vrel_ds_ctlin {
    uint8_t *buf;    /* VREL_DS_CTLIN_BYTES, made on first use */
    uint32_t len;    /* bytes taken */
    uint32_t off;    /* of which served */
    uint8_t no_peek; /* the feed cannot be looked at: every read goes to it */
} vrel_ds_ctlin_t;

/* Whether a message of type |type| may be taken ahead of the loop's reads. */
typedef int (*vrel_ds_ctlin_routine_t)(uint8_t type);

/*
 * Serves up to |want| bytes of the loop's messages into |dst| from what was taken; when
 * nothing is left and the loop is between messages (|boundary| non-zero), first takes the
 * whole messages |routine| accepts at the front of what waits on the feed, in one read.
 * Returns the bytes served; -EAGAIN when nothing waits on the feed (it was looked at); 0 when
 * the caller reads the feed itself (nothing taken and not between messages, nothing routine
 * waiting whole, or a feed that cannot be looked at).
 */
int vrel_ds_ctlin_serve(vrel_ds_ctlin_t *in, struct vrel_session *session, zv_feed_t *feed,
                        uint8_t *dst, uint32_t want, int boundary, vrel_ds_ctlin_routine_t routine);

/* Bytes taken and not yet served. */
uint32_t vrel_ds_ctlin_pending(const vrel_ds_ctlin_t *in);

/*
 * Bytes known to wait for the message being read, taken here or on |feed| (1 when their number
 * is unknown), 0 when none. A non-blocking transport (|nonblocking|) is read until it says
 * EAGAIN: what it holds may not show on the descriptor (an SSH channel).
 */
size_t vrel_ds_ctlin_more(const vrel_ds_ctlin_t *in, zv_feed_t *feed, int nonblocking);

/* Drops what was taken and frees the room; the record may be used again. NULL ignored. */
void vrel_ds_ctlin_release(vrel_ds_ctlin_t *in);

ZV_END_DECLS

#endif /* VREL_DS_CTLIN_H */
