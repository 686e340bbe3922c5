/*
 * vrel_ds_ctlout.h - a work loop's routine control messages, gathered into one write.
 *
 * A tree of small files costs a request and a response a file. Written one by one, each is a
 * system call at this end and a segment the peer's loop wakes up for, whatever the path costs
 * a packet. The work loops put their routine messages (requests, responses, item notices)
 * here instead; they go out in one write when the loop is about to wait, when enough have
 * gathered or when the oldest has waited long enough. A message the loop sends directly sends
 * what was gathered first, so the peer reads the messages in the order the loop made them.
 *
 * A loop never waits with messages gathered: its wait condition counts them as work (the
 * peer may be waiting for them), and the pass that finds nothing else to do sends them.
 *
 * One thread (the loop's) puts and sends; vrel_ds_ctlout_pending may be read by any.
 */
#ifndef VREL_DS_CTLOUT_H
#define VREL_DS_CTLOUT_H

#include <stdint.h>

#include "zv_defs.h"
#include "zv_feed.h"
#include "zv_thread.h"

ZV_BEGIN_DECLS

struct vrel_session;

/* Bytes gathered at most (a message larger than this goes out on its own). */
#define VREL_DS_CTLOUT_BYTES 65536u
/* Messages gathered before they go out whether or not the loop waits. */
#define VREL_DS_CTLOUT_MSGS 16u
/* How long the oldest gathered message may wait for the loop to go idle (microseconds). */
#define VREL_DS_CTLOUT_AGE_USEC 1000u

typedef struct vrel_ds_ctlout {
    uint8_t *buf;        /* VREL_DS_CTLOUT_BYTES, made on first use */
    uint32_t len;        /* bytes gathered */
    uint32_t count;      /* messages gathered (read by other threads: atomic) */
    uint64_t first_usec; /* when the oldest gathered message was put (CLOCK_MONOTONIC) */
    uint8_t on;          /* the owner gathers (while its loop runs); else it sends at once */
} vrel_ds_ctlout_t;

/*
 * What a call wrote: |written| bytes, or the negated errno of the write (as
 * datasess_send_pdu), out of |wanted|. Nothing to write: both 0. Fewer written than wanted is
 * a short write, after which the stream cannot go on.
 */
typedef struct vrel_ds_ctlout_result {
    int written;
    uint32_t wanted;
} vrel_ds_ctlout_result_t;

/* Whether the write of |r| (if any) went out whole. */
static inline int vrel_ds_ctlout_ok(vrel_ds_ctlout_result_t r) {
    return r.written >= 0 && (uint32_t)r.written == r.wanted;
}

/*
 * Gathers the |len| bytes of one whole message at |msg|. When they do not fit behind what is
 * gathered, that goes out first; a message larger than the gathering room then goes out on
 * its own. The result is that of the write made, if any; -ENOMEM when the room cannot be
 * made (the message is not taken), -EINVAL for NULL arguments.
 */
vrel_ds_ctlout_result_t vrel_ds_ctlout_put(vrel_ds_ctlout_t *out, struct vrel_session *session,
                                           zv_feed_t *feed, const uint8_t *msg, uint32_t len);

/*
 * Writes what is gathered in one write (the session's control time-out; bytes counted in its
 * statistics) and empties the record, whatever the outcome.
 */
vrel_ds_ctlout_result_t vrel_ds_ctlout_flush(vrel_ds_ctlout_t *out, struct vrel_session *session,
                                             zv_feed_t *feed);

/* Whether a message of |len| bytes can be gathered without sending what is gathered first. */
int vrel_ds_ctlout_fits(const vrel_ds_ctlout_t *out, uint32_t len);

/* Messages gathered and not yet sent (any thread). */
uint32_t vrel_ds_ctlout_pending(const vrel_ds_ctlout_t *out);

/* Whether what is gathered should go out now, idle or not: enough messages, or the oldest has
 * waited VREL_DS_CTLOUT_AGE_USEC. */
int vrel_ds_ctlout_due(const vrel_ds_ctlout_t *out);

/*
 * Whether the owner's loop sends what is gathered before it waits: something is gathered, and
 * it is due or |quiet|(|arg|), asked under |mutex|, says the loop has nothing else to do. The
 * loop sends it before taking the mutex to wait: the write may block on a full socket.
 */
int vrel_ds_ctlout_send_before_wait(const vrel_ds_ctlout_t *out, zv_mutex_t *mutex,
                                    int (*quiet)(void *arg), void *arg);

/* Drops anything gathered and frees the room; the record may be used again. NULL ignored. */
void vrel_ds_ctlout_release(vrel_ds_ctlout_t *out);

ZV_END_DECLS

#endif /* VREL_DS_CTLOUT_H */
