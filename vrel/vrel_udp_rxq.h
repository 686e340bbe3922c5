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
 * Receive offload (vrel_udp_rxq_offload): with UDP_GRO on the socket the
 * kernel may hand over a run of datagrams of one flow in one buffer, all
 * of the size its control message names (UDP_GRO) but a shorter last one;
 * a sender's offloaded run on the loopback arrives that way without ever
 * being cut. The queue then receives into a few large buffers, cuts each
 * at the named size and copies each datagram into a slot as it is handed
 * out, so a caller sees the same datagrams, one by one, in the same
 * pieces. A buffer without the control message holds one datagram. A
 * socket that refuses the option keeps the one-datagram-per-slot receive.
 *
 * Arrival times (vrel_udp_rxq_stamp): with the kernel's receive time
 * stamps on, the queue tells for each datagram handed out when it reached
 * the socket (vrel_udp_rxq_arrival), on the monotonic clock, so a receiver
 * that was held off the CPU knows how far behind its socket it reads.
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
/* With offload: buffers one call fills, and the bytes of each (a coalesced run's limit). */
#define VREL_UDP_RXQ_GRO_BUFS 8
#define VREL_UDP_RXQ_GRO_BYTES 65536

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
    /* With offload (vrel_udp_rxq_offload) */
    int gro;                              /* 1 when it is on */
    int gro_fd;                           /* the socket that has UDP_GRO on */
    uint8_t *gbuf;                        /* VREL_UDP_RXQ_GRO_BUFS buffers, owned */
    struct mmsghdr *gmsgs;                /* one per buffer, owned */
    struct iovec *giov;                   /* one per buffer, owned */
    uint8_t *gctl;                        /* a control message buffer per buffer, owned */
    uint32_t gseg[VREL_UDP_RXQ_GRO_BUFS]; /* each buffer's datagram size */
    uint32_t gstaged;                     /* buffers the last call filled */
    uint32_t gnext;                       /* the buffer being cut */
    uint32_t goff;                        /* where its next datagram starts */
    uint32_t handed;                      /* datagrams handed out (picks the slot) */
    uint64_t coalesced;                   /* buffers that held more than one datagram */
    /* With arrival times (vrel_udp_rxq_stamp) */
    int stamps;                               /* 1 when they are on */
    int stamp_fd;                             /* the socket that stamps */
    uint8_t *ctl;                             /* a control message buffer per slot, owned */
    uint64_t *arrival;                        /* each slot's arrival (monotonic us, 0 unknown),
                                                 owned */
    uint64_t garrival[VREL_UDP_RXQ_GRO_BUFS]; /* each offload buffer's arrival */
    uint64_t last_arrival;                    /* the datagram last handed out's */
    uint64_t stamped;                         /* datagrams handed out with an arrival time */
} vrel_udp_rxq_t;

/*
 * Prepares |q| with |cap| slots (clamped to 1..VREL_UDP_RXQ_MAX), each of
 * the |pieces| pieces of |piece_len| bytes (1..VREL_UDP_RXQ_PIECES pieces,
 * each at least 1 byte). Returns 0; EINVAL; ENOMEM.
 */
ZV_EXPORT int vrel_udp_rxq_init(vrel_udp_rxq_t *q, uint32_t cap, const uint32_t *piece_len,
                                uint32_t pieces);

/*
 * Turns receive offload on for the socket |fd| (UDP_GRO) and prepares the
 * queue's large buffers. Returns 0; EINVAL for a queue not initialised or
 * already offloaded; ENOMEM; or the socket's refusal (EOPNOTSUPP,
 * ENOPROTOOPT, ...), after which the queue receives as before. The socket
 * must be the one later given to vrel_udp_rxq_next, and must stay open
 * until vrel_udp_rxq_fini, which turns the option off again.
 */
ZV_EXPORT int vrel_udp_rxq_offload(vrel_udp_rxq_t *q, int fd);

/*
 * Turns the kernel's receive time stamps on for the socket |fd|
 * (SO_TIMESTAMPNS), so that vrel_udp_rxq_arrival tells when each datagram
 * reached it. Either order with vrel_udp_rxq_offload. Returns 0; EINVAL
 * for a queue not initialised or already stamping; ENOMEM; or the socket's
 * refusal, after which the queue receives as before without arrival times.
 * The socket must be the one given to vrel_udp_rxq_next and stay open
 * until vrel_udp_rxq_fini, which turns the stamps off again.
 */
ZV_EXPORT int vrel_udp_rxq_stamp(vrel_udp_rxq_t *q, int fd);

/*
 * When the datagram vrel_udp_rxq_next handed out last reached the socket,
 * in monotonic microseconds (CLOCK_MONOTONIC), never later than the moment
 * the queue took it; 0 when unknown (stamps off, or the kernel gave none).
 */
ZV_EXPORT uint64_t vrel_udp_rxq_arrival(const vrel_udp_rxq_t *q);

/*
 * Frees what |q| holds (with offload or stamps on, the socket's options go
 * off first); it may then be initialised again. NULL is ignored.
 */
ZV_EXPORT void vrel_udp_rxq_fini(vrel_udp_rxq_t *q);

/*
 * The next datagram from |fd|: one taken by an earlier call, else as many
 * as are waiting (one recvmmsg without waiting). Stores its slot in |*slot|
 * and whether it was cut to the slot's size in |*truncated| (both may be
 * NULL). Returns its length (the bytes stored), 0 when none is waiting
 * (empty datagrams are passed over), -1 with errno set when the receive
 * fails. Its bytes stay in the slot's pieces until every datagram taken
 * with it has been handed out and the queue calls the socket again; with
 * offload at least until |cap| - 1 more datagrams have been handed out.
 */
ZV_EXPORT ssize_t vrel_udp_rxq_next(vrel_udp_rxq_t *q, int fd, uint32_t *slot, int *truncated);

/* Piece |piece| of slot |slot|; NULL when either is out of range. */
ZV_EXPORT uint8_t *vrel_udp_rxq_piece(vrel_udp_rxq_t *q, uint32_t slot, uint32_t piece);

/* Datagrams taken from the socket and not yet handed out (with offload: cut or not). */
ZV_EXPORT uint32_t vrel_udp_rxq_pending(const vrel_udp_rxq_t *q);

ZV_END_DECLS

#endif /* VREL_UDP_RXQ_H */
