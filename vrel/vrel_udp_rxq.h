/*
 * vrel_udp_rxq.h - incoming datagrams taken from the socket several at a time.
 *
 * The receiver handles one datagram per round of its loop, but one receive
 * call per datagram costs more than the handling on a fast path. This queue
 * takes every datagram already waiting, up to its capacity, with one
 * recvmmsg call into its slots and hands them out one by one in arrival
 * order; only when all are handed out does it call the socket again. Each
 * slot is laid out as the caller's pieces (for a data datagram: header,
 * block, check value, room for a longer control datagram), so a datagram
 * is scattered exactly as a single recvmsg into those pieces would.
 *
 * The queue belongs to one thread (the receiver); no lock.
 */
#ifndef VREL_UDP_RXQ_H
#define VREL_UDP_RXQ_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Most datagrams one call takes. */
#define VREL_UDP_RXQ_MAX 64
/* Most pieces of a slot. */
#define VREL_UDP_RXQ_PIECES 4

struct mmsghdr;
struct iovec;

typedef struct vrel_udp_rxq {
    uint8_t *buf;                            /* |cap| slots of |slot_bytes|, owned */
    size_t slot_bytes;                       /* bytes of one slot: its pieces end to end */
    uint32_t cap;                            /* slots (1..VREL_UDP_RXQ_MAX) */
    uint32_t pieces;                         /* pieces per slot */
    uint32_t piece_len[VREL_UDP_RXQ_PIECES]; /* bytes of each piece */
    uint32_t piece_off[VREL_UDP_RXQ_PIECES]; /* offset of each piece in its slot */
    struct mmsghdr *msgs;                    /* one per slot, owned */
    struct iovec *iov;                       /* |pieces| per slot, owned */
    uint32_t staged;                         /* datagrams the last call took */
    uint32_t next;                           /* the next of them to hand out */
    uint64_t calls;                          /* receive system calls made */
    uint64_t received;                       /* datagrams taken */
} vrel_udp_rxq_t;

/*
 * Prepares |q| with |cap| slots (clamped to 1..VREL_UDP_RXQ_MAX), each of
 * the |pieces| pieces of |piece_len| bytes (1..VREL_UDP_RXQ_PIECES pieces,
 * each at least 1 byte). Returns 0; EINVAL; ENOMEM.
 */
ZV_EXPORT int vrel_udp_rxq_init(vrel_udp_rxq_t *q, uint32_t cap, const uint32_t *piece_len,
                                uint32_t pieces);

/* Frees what |q| holds; it may then be initialised again. NULL is ignored. */
ZV_EXPORT void vrel_udp_rxq_fini(vrel_udp_rxq_t *q);

/*
 * The next datagram from |fd|: one taken by an earlier call, else as many
 * as are waiting (one recvmmsg without waiting). Stores its slot in |*slot|
 * and whether it was cut to the slot's size in |*truncated| (both may be
 * NULL). Returns its length (the bytes stored), 0 when none is waiting
 * (empty datagrams are passed over), -1 with errno set when the receive
 * fails. Its bytes stay in the slot's pieces until every datagram taken
 * with it has been handed out and the queue calls the socket again.
 */
ZV_EXPORT ssize_t vrel_udp_rxq_next(vrel_udp_rxq_t *q, int fd, uint32_t *slot, int *truncated);

/* Piece |piece| of slot |slot|; NULL when either is out of range. */
ZV_EXPORT uint8_t *vrel_udp_rxq_piece(vrel_udp_rxq_t *q, uint32_t slot, uint32_t piece);

/* Datagrams taken from the socket and not yet handed out. */
ZV_EXPORT uint32_t vrel_udp_rxq_pending(const vrel_udp_rxq_t *q);

ZV_END_DECLS

#endif /* VREL_UDP_RXQ_H */
