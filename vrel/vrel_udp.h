/*
 * vrel_udp.h - a session's UDP socket.
 *
 * Creation resolves the local address (numeric only), makes a datagram
 * socket, optionally sets address and port reuse, sizes its buffers
 * (halving a refused size until the system grants it or the minimum is
 * reached) and binds it: to a range of at most 10,000 ports from the given
 * one, or to a port the system picks. Failures are reported as engine error
 * codes (vrel_error.h) and the half-made socket is always closed.
 *
 * The data-datagram format that travels on the socket comes with the data
 * threads. Nothing here keeps state; any thread may call it.
 */
#ifndef VREL_UDP_H
#define VREL_UDP_H

#include <stdint.h>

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

/*
 * Sizes the receive (|which| VREL_UDP_RCVBUF) or send buffer of |fd| to
 * |bytes|, halving the request while the system grants less than asked
 * (and less than a non-zero |min|); an ENOBUFS refusal of a size is passed
 * over. "%s requested %d bytes, received %d bytes" at debug level on
 * success. Returns 0 when a size was granted; -1 after "Could not setup %s
 * requested %d bytes, minimum %d bytes" (a request of 0 or less, below the
 * minimum, or halved below it), "Could not set %s size, errno=%d" or
 * "Could not get %s size, errno=%d" (%s: "UDP rcv buffer" or "UDP snd
 * buffer").
 */
ZV_EXPORT int set_udp_buf(int fd, int which, int32_t bytes, int32_t min);

/*
 * Creates and binds the UDP socket of a session.
 *   |addr|       numeric IPv4 or IPv6 literal of the local address, or NULL
 *                (the wildcard address of the family)
 *   |port|       local port (host order): the first port of a range bind
 *   |ipv6|       non-zero: IPv6 family, else IPv4
 *   |reuse|      non-zero: SO_REUSEADDR and SO_REUSEPORT on
 *   |port_range| non-zero: bind |port| or one of the next 9,999 ports that
 *                is free; zero: bind port 0 (the system picks)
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
ZV_EXPORT int create_udp_socket(const char *addr, uint16_t port, int ipv6, int reuse,
                                int port_range, int direction, uint32_t max_buf, int32_t min_buf,
                                zv_sock_addr_t *bound, int *err);

ZV_END_DECLS

#endif /* VREL_UDP_H */
