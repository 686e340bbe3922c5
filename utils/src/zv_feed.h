/*
 * zv_feed.h - duplex feeds: a byte channel over a read descriptor and a
 * write descriptor whose transfers are done by two replaceable hooks.
 *
 * The runtime's socket hooks move bytes on plain descriptors; a transport
 * such as an SSH channel installs its own hooks and may embed zv_feed_t at
 * the start of a larger record of its own (the hooks receive the feed
 * pointer). On top of the hooks the feed offers blocking reads and writes
 * whose time-out counts only periods without progress, a wait that knows
 * which direction a hook is blocked on, and end of data. The optional
 * channel framing is in zv_feed_channel.h.
 *
 * Descriptors are expected to be non-blocking: the hooks report EAGAIN and
 * the feed waits in 200 ms slices, so a stalled peer is noticed within one
 * slice of the time-out. A time-out T (ms) gives ceil(T / 200) slices, and
 * every hook call that moves bytes gives back the full number; a negative T
 * waits at most one slice; T = 0 is refused.
 *
 * Without framing a feed takes no lock: one thread reads and one thread
 * writes at a time. The flags word is updated atomically by the socket
 * hooks; the error text is shared by both directions.
 */
#ifndef ZV_FEED_H
#define ZV_FEED_H

#include <stddef.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/uio.h>

#include "zv_defs.h"
#include "zv_list.h"
#include "zv_thread.h"

ZV_BEGIN_DECLS

/* Flags of a feed. */
#define ZV_FEED_WAIT_READ 0x1u      /* a hook waits for the read descriptor to become readable */
#define ZV_FEED_WAIT_WRITE 0x2u     /* a hook waits for the write descriptor to become writable */
#define ZV_FEED_MULTI_CHANNEL 0x10u /* channel framing on (zv_feed_channel.h) */

/* Size of a feed's error text. */
#define ZV_FEED_ERRSTR_SIZE 256
/* Length of one waiting slice, ms. */
#define ZV_FEED_SLICE_MS 200

struct zv_feed;

/*
 * Transfer hook: moves bytes for |feed| from or to the |count| entries of
 * |iov| and stores the number moved in |*bytes| (may be NULL). Returns 0, a
 * system errno, or EAGAIN when it would block (then setting
 * ZV_FEED_WAIT_READ or ZV_FEED_WAIT_WRITE by the direction its transport is
 * blocked on). A read hook reporting 0 bytes with result 0 means end of data.
 */
typedef int (*zv_feed_hook_t)(struct zv_feed *feed, const struct iovec *iov, int count,
                              size_t *bytes);

/* A duplex feed (caller storage, or heap for a standard-stream feed). */
typedef struct zv_feed {
    int rfd;                          /* read descriptor, -1 when absent */
    int wfd;                          /* write descriptor (often rfd), -1 when absent */
    zv_feed_hook_t readv;             /* read hook */
    zv_feed_hook_t writev;            /* write hook; no entries (or one empty entry) sends EOF */
    uint32_t flags;                   /* ZV_FEED_* bits */
    char errstr[ZV_FEED_ERRSTR_SIZE]; /* last failure's text; empty after a successful transfer */
    zv_mutex_t mutex;                 /* framing only: serialises frames and channel reads */
    zv_list_t *channels;              /* framing only: 16 lists of stored data, channels 0..15 */
    uint64_t channel_stored;          /* framing only: bytes kept for channels not yet read */
    uint64_t channel_limit;           /* framing only: most bytes kept; 0 = the default */
} zv_feed_t;

/*
 * The channel framing (zv_feed_channel.h) is built on the feed, so the feed
 * reaches it only through these functions, which the framing installs when
 * it first switches framing on: framed reads of zv_feed_read_timeout and the
 * release of the channel store by zv_feed_fini. Not exported.
 */
typedef struct zv_feed_framing {
    /* Reads channel |channel| of a framed feed (zv_feed_channel_read_timeout). */
    int (*read_timeout)(zv_feed_t *feed, void *buf, size_t len, size_t *count, int32_t tmout,
                        int channel);
    /* Releases the channel store of |feed| (zv_feed_channel_release). */
    void (*release)(zv_feed_t *feed);
} zv_feed_framing_t;

/* Installs |framing| for every feed (a record of static storage). */
void zv_feed_set_framing(const zv_feed_framing_t *framing);

/*
 * Clears the whole record |feed|, installs the socket hooks and sets the
 * descriptors (either may be -1). The descriptors stay the caller's to close;
 * call zv_feed_fini before dropping a feed whose framing was switched on.
 * Returns 0; EINVAL for a NULL feed.
 */
ZV_EXPORT int zv_feed_init_from_sockets(zv_feed_t *feed, int rfd, int wfd);

/*
 * Releases what the feed holds besides its descriptors: the channel store
 * with its stored data and the feed mutex when framing is on. The record may
 * be initialised again afterwards. A NULL feed is ignored.
 */
ZV_EXPORT void zv_feed_fini(zv_feed_t *feed);

/*
 * A new heap feed over standard input (0) and standard output (1) with the
 * socket hooks, or NULL when memory runs out. Release it with
 * zv_feed_from_stdio_dispose.
 */
ZV_EXPORT zv_feed_t *zv_feed_from_stdio_init(void);
/* Releases a feed of zv_feed_from_stdio_init (zv_feed_fini included); NULL ignored. */
ZV_EXPORT void zv_feed_from_stdio_dispose(zv_feed_t *feed);

/*
 * One read-hook call for up to |len| bytes into |buf|; |*count| (may be
 * NULL) receives the bytes read, 0 at the end of data. Returns the hook's
 * result: 0, EAGAIN when nothing is there, EINTR, or another errno.
 */
ZV_EXPORT int zv_feed_read(zv_feed_t *feed, void *buf, uint32_t len, size_t *count);
/* One write-hook call with the |len| bytes at |data|; as zv_feed_read. */
ZV_EXPORT int zv_feed_write(zv_feed_t *feed, const void *data, uint32_t len, size_t *count);

/*
 * Reads until |len| bytes arrived, the data ended or |tmout| ms passed
 * without progress. |*count| (may be NULL) receives the bytes read.
 * Returns 0 also for a partial read (time up after some bytes, or end of
 * data: compare |*count| with |len|); ETIMEDOUT with the text "read timed
 * out" when nothing arrived (also for |len| 0); EINVAL for a time-out of 0;
 * another errno of the hook or the wait. With channel framing on this is
 * zv_feed_channel_read_timeout for channel 0.
 */
ZV_EXPORT int zv_feed_read_timeout(zv_feed_t *feed, void *buf, size_t len, size_t *count,
                                   int32_t tmout);

/*
 * zv_feed_read_timeout with a bound on the whole call as well: it also stops
 * once |limit| ms passed since it began, however steadily bytes came (a peer
 * that sends one byte at a time cannot stretch it). Results as
 * zv_feed_read_timeout; EINVAL for a |limit| of 0 or less. The bound is
 * checked between waiting slices (it may be passed by up to one slice). With
 * channel framing on, the framed read gets the smaller of the two times as
 * its time-out.
 */
ZV_EXPORT int zv_feed_read_within(zv_feed_t *feed, void *buf, size_t len, size_t *count,
                                  int32_t tmout, int32_t limit);

/* zv_feed_read_timeout without the channel dispatch: the bytes as they come. */
ZV_EXPORT int zv_feed_read_timeout_unframed(zv_feed_t *feed, void *buf, size_t len, size_t *count,
                                            int32_t tmout);

/*
 * Writes until |len| bytes are gone or |tmout| ms passed without progress
 * (never framed). |*count| (may be NULL) receives the bytes written.
 * Returns 0 (compare |*count| with |len|: the time may run out after some
 * progress); ETIMEDOUT with "write timed out" when nothing was written (also
 * for |len| 0); EINVAL for a time-out of 0; another errno of the hook or the
 * wait. A hook call that moves nothing without an error uses up a slice.
 */
ZV_EXPORT int zv_feed_write_timeout(zv_feed_t *feed, const void *data, size_t len, size_t *count,
                                    int32_t tmout);

/*
 * Signals end of data to the peer: the write hook with no entries (the
 * socket hook shuts down the sending direction of the write descriptor;
 * ENOTSOCK for a pipe). The feed can still read. Returns the hook's result.
 */
ZV_EXPORT int zv_feed_send_eof(zv_feed_t *feed);

/*
 * Copies up to |len| bytes waiting on a plain socket feed into |buf| without taking them
 * (MSG_PEEK, never waiting); |*count| (may be NULL) receives the number. Returns 0 (a count of
 * 0 at the end of data), EAGAIN when nothing waits, ENOTSUP for a feed whose reads go through
 * other hooks or channel framing or whose read descriptor is no socket, another errno of recv.
 */
int zv_feed_peek(zv_feed_t *feed, void *buf, uint32_t len, size_t *count);

/* Stores in |bytes| the number of bytes waiting on the read descriptor (FIONREAD). */
ZV_EXPORT int zv_feed_read_pending(zv_feed_t *feed, size_t *bytes);

/*
 * Waits up to |ms| milliseconds (negative: without bound) until |feed| can
 * make progress reading - its read descriptor readable, or, while a hook
 * waits on a direction (flag 1 or 2), that direction ready, as in
 * zv_feed_select - or until |wake_fd| (-1: none) is readable; its bytes are
 * left to the caller. A feed that failed or ended counts as ready (the read
 * then says so). Returns 1 when the feed is ready, 2 when only |wake_fd| is,
 * 0 when |ms| passed; -EINVAL for a NULL feed or one without the descriptor
 * to wait on, -EBADF for a descriptor that is not open, -EINTR and others of
 * poll.
 */
ZV_EXPORT int zv_feed_wait_readable(zv_feed_t *feed, int wake_fd, int ms);

/*
 * select(|nfds|, |rset|, |wset|, |eset|, |timeout|) adjusted for the feed: when
 * a hook waits on one direction (flag 1 or 2 set) and the caller asked for
 * the read descriptor R or the write descriptor W, the sets watch the
 * direction the hook needs (R added while flag 1 is set, W while flag 2 is
 * set; R or W taken out when only the other flag is set), and R (or W) is
 * reported ready when the direction it waits for came out ready. With both
 * flags clear the caller's sets are used as given. NULL sets are allowed.
 * Returns the number of ready descriptors, 0 on time-out, or a negated
 * errno: -EINVAL for a NULL feed, a descriptor of -1 or a descriptor that
 * does not fit an fd_set (FD_SETSIZE or above), -EINTR and others of select.
 */
ZV_EXPORT int zv_feed_select(zv_feed_t *feed, int nfds, fd_set *rset, fd_set *wset, fd_set *eset,
                             struct timeval *timeout);

ZV_END_DECLS

#endif /* ZV_FEED_H */
