/*
 * vrel_udp_txq.h - a queue of outgoing datagrams sent with few system calls.
 *
 * The transmitter sends a batch of data datagrams back to back. One send
 * call per datagram costs more than the datagram itself on a fast path, so
 * the datagrams of a batch are built into the slots of this queue and
 * leave together: with UDP segmentation offload (UDP_SEGMENT) a run of
 * equal-sized datagrams goes down in one call and the kernel cuts it into
 * the very same datagrams, each with its own UDP and IP header, byte for
 * byte what separate sends would carry; without it (an old kernel, a path
 * that refuses it) in one sendmmsg call for the whole queue. Only a run
 * whose datagrams all have the same length, except a shorter last one, is
 * offloaded, so the cut never moves a byte from one datagram to another.
 *
 * Results are per datagram: after vrel_udp_txq_flush each queued datagram
 * has 0 (sent) or the errno of its send in |result|. A call that sends
 * fewer than it was given is resumed with the first datagram not sent, so
 * a refusal costs the datagrams it names and no others. A datagram refused
 * only because the socket's send buffer is full (EAGAIN, ENOBUFS) waits for
 * room, a few milliseconds at most, and goes once more, as a datagram sent
 * on its own would wait for its turn: a whole batch handed over at once
 * must not lose to our own socket what a paced send would not.
 *
 * The queue belongs to one thread (the transmitter); no lock.
 */
#ifndef VREL_UDP_TXQ_H
#define VREL_UDP_TXQ_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Most datagrams a queue holds (and the kernel accepts in one offloaded send). */
#define VREL_UDP_TXQ_MAX 64
/* Most bytes of one offloaded send (a UDP datagram's payload limit, with room for headers). */
#define VREL_UDP_TXQ_GSO_BYTES 65000u

/* How a queue sends (|mode|). */
#define VREL_UDP_TXQ_GSO 1  /* offloaded runs, falling back to VREL_UDP_TXQ_MMSG on refusal */
#define VREL_UDP_TXQ_MMSG 0 /* one sendmmsg for the queue */

typedef struct vrel_udp_txq {
    uint8_t *buf;                   /* |cap| slots of |slot| bytes, owned */
    uint32_t slot;                  /* bytes per slot: the longest datagram */
    uint32_t cap;                   /* slots (at most VREL_UDP_TXQ_MAX) */
    uint32_t count;                 /* datagrams queued */
    uint32_t len[VREL_UDP_TXQ_MAX]; /* length of each queued datagram (bytes) */
    int result[VREL_UDP_TXQ_MAX];   /* after a flush: 0 sent, else the send's errno */
    int mode;                       /* VREL_UDP_TXQ_GSO or VREL_UDP_TXQ_MMSG */
    uint64_t calls;                 /* send system calls made */
    uint64_t waits;                 /* waits for room in a full send buffer */
    uint64_t sent;                  /* datagrams sent */
} vrel_udp_txq_t;

/*
 * Prepares |q| for datagrams of at most |slot| bytes, |cap| at a time
 * (clamped to 1..VREL_UDP_TXQ_MAX), sending by |mode|. Returns 0; EINVAL
 * for a NULL |q| or a |slot| of 0 or above 65507; ENOMEM.
 */
ZV_EXPORT int vrel_udp_txq_init(vrel_udp_txq_t *q, uint32_t slot, uint32_t cap, int mode);

/* Frees the slots; |q| may then be initialised again. NULL is ignored. */
ZV_EXPORT void vrel_udp_txq_fini(vrel_udp_txq_t *q);

/*
 * The slot for the next datagram (|q->slot| bytes), or NULL when the queue
 * is full. Nothing is queued until vrel_udp_txq_push.
 */
ZV_EXPORT uint8_t *vrel_udp_txq_slot(vrel_udp_txq_t *q);

/*
 * Queues the datagram of |len| bytes built in the slot vrel_udp_txq_slot
 * gave. Returns 0; EINVAL when the queue is full or |len| is 0 or above
 * the slot size.
 */
ZV_EXPORT int vrel_udp_txq_push(vrel_udp_txq_t *q, uint32_t len);

/*
 * Sends the queued datagrams on the connected socket |fd| in queue order
 * and fills |result| for each. An offloaded send the socket refuses as a
 * whole (EINVAL, EIO, EOPNOTSUPP, ENOPROTOOPT) switches the queue to
 * sendmmsg for good and is tried again that way. Datagrams refused for a
 * full send buffer are sent again once the socket has room (at most 4
 * waits of 5 ms; the socket may be non-blocking). Returns the number of
 * datagrams sent. The queue keeps its datagrams and results until
 * vrel_udp_txq_reset.
 */
ZV_EXPORT uint32_t vrel_udp_txq_flush(vrel_udp_txq_t *q, int fd);

/* Empties the queue. */
ZV_EXPORT void vrel_udp_txq_reset(vrel_udp_txq_t *q);

ZV_END_DECLS

#endif /* VREL_UDP_TXQ_H */
