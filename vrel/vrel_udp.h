/*
 * vrel_udp.h - a session's UDP socket and the data datagram.
 *
 * Socket. Creation resolves the local address (numeric only), makes a
 * datagram socket, optionally allows address reuse, sizes its buffers
 * (halving a refused size until the system grants it or the minimum is
 * reached) and binds it: to a range of at most 10,000 ports from the given
 * one, or to a port the system picks. Failures are reported as engine error
 * codes (vrel_error.h) and the half-made socket is always closed.
 *
 * Port sharing on Linux. Several server sessions may bind one UDP port.
 * With SO_REUSEPORT Linux spreads the datagrams of unconnected flows over
 * all sockets of the port by a hash of their addresses, so a session still
 * setting up could lose every datagram of its client to a sibling socket.
 * The reuse flag therefore sets SO_REUSEADDR only: the kernel then picks
 * the socket by best match - a connected socket takes its peer's datagrams,
 * a socket bound to a specific address takes them before a wildcard one,
 * and the datagrams of a flow that no socket has claimed yet go to the
 * newest wildcard socket, which claims its own flow (connects) on its first
 * datagram and so leaves the others to the older ones.
 *
 * Data datagram (all fields big-endian):
 *
 *   offset      size   field
 *   0           1      session id
 *   1           1      type: 0x18 | kind (0x01 net-tick response, 0x02
 *                      retransmission echo, 0x04 virtual-link queue), or
 *                      0x38 for the session's last block
 *   2           2      tick (what the kind says); for 0x38 the bytes of data
 *   4           4      block number in wire form (vrel_blocknum.h)
 *   8           1      reserved, 0
 *   9           3      index of the retransmission request answered; 0 for
 *                      a first transmission
 *   12          4      with a cipher only: datagram counter
 *   12 or 16    B      the block (B = block size), always B bytes
 *   16 + B      16     with a cipher only: the session's check value (the
 *                      UUID's 16 bytes), encrypted
 *
 * so a datagram is B + 12 bytes without a cipher and B + 32 with one. Any
 * type byte with both bits 0x08 and 0x10 set is a data datagram.
 *
 * Transit encryption (AES in the feedback mode of vrelcrypto.h, under the
 * session's data and header keys): the payload is encrypted with the plain
 * 16-byte header as chaining block and a zero mask, the check value after
 * it continues the chain, and the header is encrypted last with the
 * encrypted check value as chaining block and a fresh zero mask. The
 * counter advances for every datagram whose block does not follow the
 * previous one (runs of consecutive blocks share one value). The receiver
 * accepts counters within 0x200000 of its reference and refuses a
 * (counter, block) pair it has already accepted (vrel_replay.h).
 *
 * What a session without a cipher protects against. A plain datagram's
 * header holds no secret: a one-byte session id, a block number and a
 * retransmission index. The receiver's socket is connected to the peer's
 * address and port (vrel_pmtu.h), and it takes a retransmission only when
 * it names a block and request index it is waiting for (rex_pending), so a
 * blind sender must guess both ports, the session id, block numbers near
 * the transfer's front and, for a retransmission, a request index. Against
 * anyone who can see or guess that much (an on-path observer, a host that
 * can forge the client's address) a plain session does not keep forged
 * blocks out; what it guarantees is detection: a client without a cipher
 * asks for the SHA-1 inline checksum unless told otherwise (a definition's
 * checksum override, or file_checksum on the server), and the receiver
 * compares it with its own digest of what it wrote, so a forged block fails
 * its file (engine error 38) on both ends and the file is not kept. Such an
 * attacker can still stop or slow a plain transfer, learn its contents and
 * make files fail. With a cipher, the check value is compared before a
 * datagram's bytes are placed anywhere (vrel_drx.h: decrypted in the
 * receive buffer, then copied into the claimed one), so forged or changed
 * datagrams are dropped. The control connection is protected only as much
 * as its channel: SSH, or nothing on plain TCP.
 *
 * A refused datagram changes nothing. The receiver judges a datagram whole
 * - session id, length, the counter's window and with a cipher the check
 * value, the request a retransmission answers - before it takes anything
 * it says: only an accepted datagram moves the counter reference, the
 * replay record and the block-number codec (vrel_datagram_accept), or ends
 * the session for a block number the peer may not send. A datagram that
 * could move the codec before it was judged would let anyone who reaches
 * the port with another session's id push the codec 2^30 blocks at a time
 * until every genuine block looked implausible.
 *
 * The socket functions keep no state. The datagram functions work on the
 * session record: building on the sending data thread, decrypting on the
 * receiving one.
 */
#ifndef VREL_UDP_H
#define VREL_UDP_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "vrel_blocknum.h"
#include "zv_defs.h"
#include "zv_sockaddr.h"

ZV_BEGIN_DECLS

/* Ports tried by a range bind. */
#define VREL_UDP_PORT_RANGE 10000
/* Which buffer set_udp_buf sizes. */
#define VREL_UDP_RCVBUF 0
#define VREL_UDP_SNDBUF 1

/*
 * 0 for the socket errors a data thread rides out as a lost datagram
 * (EINTR, EAGAIN/EWOULDBLOCK, EMSGSIZE, ECONNRESET, ENOBUFS, ENOTCONN),
 * 1 for every other value.
 */
ZV_EXPORT int vrel_udp_err_is_irrecoverable(int err);

struct vrel_session;

/*
 * A data thread's irrecoverable socket error |err| of operation |op| ("recv"
 * or "send"): for ECONNREFUSED, the peer's port gone with its program,
 * records (unless an error is recorded) 18 with "Connection lost in midst of
 * data session: Client|Server quit unexpectedly (UDP <op> got \"<system
 * text>\")" and returns 1; 0 for any other value, recording nothing.
 */
ZV_EXPORT int vrel_udp_peer_gone(struct vrel_session *session, int err, const char *op);

/*
 * Sizes the receive (|which| VREL_UDP_RCVBUF) or send buffer of |fd| to
 * |bytes|, halving the request while the system grants less than asked
 * (and less than a non-zero |min|); an ENOBUFS refusal of a size is passed
 * over. "%s requested %d bytes, received %d bytes" at debug level on
 * success. A first request that the system's ceiling (net.core.rmem_max,
 * wmem_max) cuts is asked once more past the ceiling (SO_RCVBUFFORCE,
 * SO_SNDBUFFORCE; at most 64 MiB), which a process with CAP_NET_ADMIN is
 * granted: a receiver held off its CPU for tens of milliseconds at a gigabit
 * overflows a buffer of a few MiB. Any other process halves as before.
 * Returns 0 when a size was granted; -1 after "Could not setup %s
 * requested %d bytes, minimum %d bytes" (a request of 0 or less, below the
 * minimum, or halved below it), "Could not set %s size, errno=%d" or
 * "Could not get %s size, errno=%d" (%s: "UDP rcv buffer" or "UDP snd
 * buffer").
 */
int set_udp_buf(int fd, int which, int32_t bytes, int32_t min);

/*
 * Creates and binds the UDP socket of a session.
 *   |addr|       numeric IPv4 or IPv6 literal of the local address, or NULL
 *                (the wildcard address of the family)
 *   |port|       local port (host order): the first port of a range bind
 *   |ipv6|       non-zero: IPv6 family, else IPv4
 *   |reuse|      non-zero: the port may be shared (SO_REUSEADDR; see above)
 *   |port_range| non-zero: bind |port| or one of the next 9,999 ports that
 *                is free, never past 65535 ("bind udp socket failed: range
 *                exceeded (%d)" with the ports tried when none is free);
 *                zero: bind port 0 (the system picks)
 *   |direction|  1 when this end sends (the send buffer is sized too)
 *   |max_buf|    buffer size asked for (bytes)
 *   |min_buf|    smallest acceptable buffer (bytes; 0 none)
 *   |bound|      receives the bound address (may be NULL)
 *   |err|        receives the engine error code on failure (may be NULL);
 *                cleared when a later address of the resolution is tried
 * Returns the descriptor, or -1 with |*err| one of: 43 (address not a
 * numeric literal, or not resolvable: "Could not resolve address
 * information, %s"), 48 (socket creation failed), 44 (reuse refused: "Set
 * socket addr reuse error - errno=%d" / "Set socket port reuse error -
 * errno=%d"), 46 (send buffer), 45 (receive buffer), 8 (no socket could be
 * bound: "Could not create UDP socket"). A debug line names the call.
 */
int create_udp_socket(const char *addr, uint16_t port, int ipv6, int reuse, int port_range,
                      int direction, uint32_t max_buf, int32_t min_buf, zv_sock_addr_t *bound,
                      int *err);

/*
 * Don't-fragment on |fd| (IPv4 IP_MTU_DISCOVER, IPv6 IPV6_MTU_DISCOVER by
 * |ipv6|): |on| non-zero sets DF on every datagram and refuses one above
 * the known path MTU (path probing sends its sizes so); 0 never sets it.
 * Returns 0 or the errno of the option.
 */
ZV_EXPORT int vrel_udp_set_df(int fd, int ipv6, int on);

/*
 * Asks the kernel to report each datagram's destination address on |fd|
 * (IP_PKTINFO, or IPV6_RECVPKTINFO with |ipv6|). Returns 0 or the errno.
 */
ZV_EXPORT int vrel_udp_set_recv_dst(int fd, int ipv6);

/*
 * Receives one datagram on |fd| into |buf| (|size| bytes; a longer one is
 * cut) with its source address into |src| (may be NULL) and the numeric
 * text of the address it was sent to into |dst| (|dst_size| bytes, at least
 * ZV_SOCK_IPADDRSTR_LEN; may be NULL). Returns the bytes stored, or -1
 * with errno set: the receive's error, or EPROTO when the destination was
 * asked for and the datagram came without it (the datagram is consumed).
 */
ZV_EXPORT ssize_t vrel_udp_recv_dst(int fd, void *buf, size_t size, zv_sock_addr_t *src, char *dst,
                                    size_t dst_size);

/* ---- Data datagram ---- */

/* Type byte. */
#define VREL_DGRAM_TYPE 0x18         /* plain block */
#define VREL_DGRAM_KIND_NETTICK 0x01 /* tick: net-tick response */
#define VREL_DGRAM_KIND_REXECHO 0x02 /* tick: the request's tick echoed */
#define VREL_DGRAM_KIND_VLQUEUE 0x04 /* tick: virtual-link queue value */
#define VREL_DGRAM_TYPE_LAST 0x38    /* the session's last block; tick = bytes of data */
#define VREL_DGRAM_IS_DATA(type) (((type)&0x18) == 0x18)
/* Kind tests of a receiver (combined flags are understood). */
#define VREL_DGRAM_IS_NETTICK(type) (((type)&0xf9) == 0x19)
#define VREL_DGRAM_IS_REXECHO(type) (((type)&0xfa) == 0x1a)
#define VREL_DGRAM_IS_VLQUEUE(type) (((type)&0xfc) == 0x1c)
#define VREL_DGRAM_IS_LAST(type) (((type)&0xf8) == 0x38)

/* Sizes (bytes). */
#define VREL_DGRAM_HDR_LEN 12        /* header without a cipher */
#define VREL_DGRAM_HDR_LEN_CIPHER 16 /* header with the counter */
#define VREL_DGRAM_CHECK_LEN 16      /* encrypted check value */
#define VREL_DGRAM_OVERHEAD 12       /* datagram - block, without a cipher */
#define VREL_DGRAM_OVERHEAD_CIPHER 32
/* How far a counter may lie from the receive reference. */
#define VREL_DGRAM_COUNTER_WINDOW 0x200000u

struct vrel_session;

/* A parsed header. */
typedef struct vrel_datagram_hdr {
    uint8_t sess_id;    /* the sender's session id */
    uint8_t type;       /* type byte */
    uint16_t tick;      /* tick field (host order) */
    uint64_t block;     /* block number, widened */
    uint32_t rex_index; /* request index (24 bits); 0 for a first transmission */
    uint32_t reserved;  /* the reserved byte, in the top 8 bits */
} vrel_datagram_hdr_t;

/*
 * An outgoing datagram as pieces for a gathering send: header, block and,
 * with a cipher, the check value. The pieces point into the session's send
 * buffer, or for an unencrypted full block at the caller's data.
 */
typedef struct vrel_datagram_vec {
    struct iovec piece[3]; /* the pieces in wire order */
    int count;             /* pieces in use: 2, or 3 with a cipher */
} vrel_datagram_vec_t;

/*
 * Builds the data datagram for |block| into |vec|:
 *   |data|, |len|   the block's bytes (|len| at most the block size; a
 *                   shorter block is copied and padded with zeros)
 *   |reserved|      the reserved byte (0)
 *   |rex_index|     the request answered (low 24 bits), 0 for a first send
 *   |kind|          VREL_DGRAM_KIND_* bits or 0
 *   |tick|          the tick field
 * The type is 0x38 with |len| in the tick field when |block| is the
 * session's last block, else 0x18 | |kind| with |tick|. With the
 * definition's cipher set the datagram is encrypted (the transmit counter
 * advances as described above). The send buffer is made on first use.
 * Returns the datagram's length (block size + 12, or + 32 with a cipher);
 * -1 when the block number cannot be represented ("protocol error,
 * unrepresentable block number, aborting session"), and -1 without a
 * message for NULL arguments, a block size of 0 (or with a cipher not a
 * multiple of 16), |len| above the block size, no memory for the buffer,
 * missing cipher contexts or a failed AES step.
 */
int build_datagram_vec(struct vrel_session *session, vrel_datagram_vec_t *vec, const void *data,
                       uint32_t len, uint8_t reserved, uint64_t block, uint32_t rex_index,
                       uint8_t kind, uint16_t tick);

/*
 * As build_datagram_vec, but the whole datagram is written in wire order
 * into |out| (|size| bytes, at least the datagram's length), so that it
 * stays valid after the block's buffer is returned and several datagrams
 * can wait in a queue for one send (vrel_udp_txq.h). A plain block is
 * copied; an encrypted one is encrypted straight into |out|. The transmit
 * counter advances as for build_datagram_vec; the session's send buffer is
 * not used. Returns the datagram's length, or -1 as build_datagram_vec does
 * and for |size| too small.
 */
int build_datagram_at(struct vrel_session *session, uint8_t *out, size_t size, const void *data,
                      uint32_t len, uint8_t reserved, uint64_t block, uint32_t rex_index,
                      uint8_t kind, uint16_t tick);

/*
 * As build_datagram_at, but an encrypted datagram is left in plain for
 * seal_datagrams: header with its transmit counter, the block and the
 * check value's plain bytes, in wire order in |out|. The transmit counter
 * advances as for build_datagram_at. A plain session's datagram is the
 * finished one. Returns the datagram's length, or -1 as build_datagram_at.
 * An unsealed encrypted datagram must never be sent.
 */
int build_datagram_unsealed(struct vrel_session *session, uint8_t *out, size_t size,
                            const void *data, uint32_t len, uint8_t reserved, uint64_t block,
                            uint32_t rex_index, uint8_t kind, uint16_t tick);

/*
 * Encrypts the |count| datagrams at |dgrams| that build_datagram_unsealed
 * left in plain, in place, into exactly the bytes build_datagram_at makes.
 * The feedback mode chains the blocks of one datagram, but datagrams are
 * independent: they are encrypted side by side (aes_encrypt_cfbc_lanes),
 * one AES call for a step of up to 64 of them. Nothing to do (0) without
 * a cipher. Returns 0; -1 for NULL arguments, missing cipher contexts or a
 * failed AES step (the datagrams are then unusable).
 */
int seal_datagrams(struct vrel_session *session, uint8_t *const *dgrams, uint32_t count);

/* What parse_datagram_hdr says of a block number it cannot take (besides 0 and -1). */
#define VREL_DGRAM_IMPLAUSIBLE (-2)  /* more than 2^30 ahead of the highest, or below block 0 */
#define VREL_DGRAM_OUT_OF_RANGE (-3) /* past 32 bits while the peer forbids roll-over */

/*
 * Parses the header |hdr| of |len| bytes - the header's own length, 12
 * without a cipher or 16 (decrypted) with one - into |out|, widening the
 * block number with |codec|, which it never changes: the number raises the
 * codec's highest only once its datagram is accepted (vrel_datagram_accept),
 * so that a datagram the receiver refuses - another session's, one of the
 * wrong length, one failing its check value - moves nothing. Returns 0; -1
 * for a header under 12 bytes or NULL arguments (|out| untouched);
 * VREL_DGRAM_IMPLAUSIBLE for a number the codec refuses as implausible, and
 * VREL_DGRAM_OUT_OF_RANGE for one past 32 bits while roll-over is forbidden
 * (a protocol error, but only in a datagram otherwise accepted). In those two
 * cases every field but the block number (0) is filled, so the caller can
 * judge the rest of the datagram first.
 */
int parse_datagram_hdr(const uint8_t *hdr, size_t len, vrel_datagram_hdr_t *out,
                       const proto_blocknum_t *codec);

/*
 * First half of decrypting a received encrypted datagram of exactly block
 * size + 32 bytes: decrypts the 16-byte header |hdr| in place (chaining
 * block: the still encrypted 16-byte |check|) and checks its counter
 * against the receive reference: more than 0x200000 away, or a (counter,
 * block) pair already accepted, drops the datagram and counts it in the
 * statistics' bad_seq ("_rx_decrypt_hdr: seq num %u, want near %u" at
 * debug level for the first 9 and then every 4096th). Nothing else
 * changes. Returns 0 when the datagram may go on, -1 when dropped (also for
 * NULL arguments or missing cipher contexts).
 */
ZV_EXPORT int vrel_datagram_decrypt_hdr(struct vrel_session *session, uint8_t *hdr,
                                        const uint8_t *check);

/*
 * Second half: decrypts the block of |len| bytes (the block size) from
 * |in| into |out| (they may be the same) with the decrypted header |hdr| as
 * chaining block, then the 16-byte |check| in place, and compares it with
 * the session's check value. A mismatch drops the datagram and counts it
 * in bad_check ("_rx_decrypt_body: bad mac, discarding" at debug level).
 * A match authenticates the datagram but takes nothing from it: the
 * receiver accepts it with vrel_datagram_accept once its other checks
 * passed too. Returns 0 when authenticated, -1 otherwise (also for NULL
 * arguments, missing contexts or no memory for the replay record, which is
 * made here on first use).
 */
ZV_EXPORT int vrel_datagram_decrypt_body(struct vrel_session *session, const uint8_t *hdr,
                                         const uint8_t *in, uint8_t *out, uint32_t len,
                                         uint8_t *check);

/*
 * Takes what an accepted data datagram says into the session - the one
 * place a receiver does so, after every check of the datagram passed: with
 * a cipher its counter (a counter ahead of the reference becomes the
 * reference) and its (counter, block) pair, recorded as seen, from the
 * decrypted header |hdr|; then |parsed|'s block number raises the codec's
 * highest. Returns 0; -1 for NULL arguments, or with a cipher when
 * vrel_datagram_decrypt_body never made the replay record (nothing changes).
 */
ZV_EXPORT int vrel_datagram_accept(struct vrel_session *session, const uint8_t *hdr,
                                   const vrel_datagram_hdr_t *parsed);

/* Frees the session's send buffer and replay record (session release). */
ZV_EXPORT void vrel_udp_session_fini(struct vrel_session *session);

ZV_END_DECLS

#endif /* VREL_UDP_H */
