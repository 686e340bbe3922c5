/*
 * zv_sockio.h - moving bytes through sockets: whole-buffer reads and writes
 * with an optional time-out, socket pairs, vectored I/O and peeking,
 * listening and connecting sockets made from a host and a service, and the
 * datagram calls of the transfer engine (send, receive with arrival time,
 * receive with the local destination address).
 *
 * No state is kept. One thread at a time reads from a socket and one writes
 * to it. Writes never raise SIGPIPE: a closed peer is reported as EPIPE.
 */
#ifndef ZV_SOCKIO_H
#define ZV_SOCKIO_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/uio.h>

#include "zv_defs.h"
#include "zv_sock.h"
#include "zv_sockaddr.h"

ZV_BEGIN_DECLS

/*
 * Whole-buffer I/O on the descriptor |*fd| (a socket, pipe or file).
 *
 * Moves up to |len| bytes; |*done| (required) is set to 0 first and always
 * holds the exact number of bytes moved when the call returns, whatever the
 * result. Result 0 does NOT promise the whole length: the transfer also ends
 * with 0 when the peer closed (end of file for a read), when the descriptor
 * would block after some progress, or when the time-out ran out; the caller
 * compares |*done| with |len|.
 *
 * Without a time-out (zv_buf_write, zv_buf_read, or a time-out of 0) each
 * step reads or writes at once (a blocking descriptor blocks). With a
 * time-out of |tmout| seconds the calls wait for readiness in 10 ms slices,
 * |tmout| x 100 of them in all; when they are used up the call returns 0
 * with the count so far. Sockets are then read and written without blocking,
 * so the call never waits beyond its slices; a blocking pipe or file may
 * still block inside one write.
 *
 * Errors: EINVAL for a negative time-out or NULL arguments; EAGAIN when the
 * descriptor would block before any byte moved; another errno of the read,
 * write or wait (logged at ERR as "zv_buf_io: IO error (errno=%d)").
 */
ZV_EXPORT int zv_buf_write(zv_sock_t *fd, const void *buf, size_t len, size_t *done);
ZV_EXPORT int zv_buf_read(zv_sock_t *fd, void *buf, size_t len, size_t *done);
ZV_EXPORT int zv_buf_write_tmout(zv_sock_t *fd, const void *buf, size_t len, size_t *done,
                                 int tmout);
ZV_EXPORT int zv_buf_read_tmout(zv_sock_t *fd, void *buf, size_t len, size_t *done, int tmout);

/*
 * A connected pair of local stream sockets in |fds|[0] and |fds|[1]; the
 * caller closes both. Returns 0 or the errno of socketpair. zv_sock_pair_ex
 * is the same call.
 */
ZV_EXPORT int zv_sock_pair(zv_sock_t fds[2]);
ZV_EXPORT int zv_sock_pair_ex(zv_sock_t fds[2]);

/*
 * One vectored read (zv_sock_readv), write (zv_sock_writev) or receive that
 * leaves the data queued (zv_sock_peekv) on |*sock| with the |count| entries
 * of |iov|. |*bytes| (may be NULL) receives the number of bytes moved (0 at
 * the end of the stream for a read), 0 on failure. Returns 0 or the errno
 * (EAGAIN when a non-blocking socket would block). zv_sock_readv and
 * zv_sock_writev also work on pipes and files.
 */
ZV_EXPORT int zv_sock_readv(zv_sock_t *sock, const struct iovec *iov, int count, size_t *bytes);
ZV_EXPORT int zv_sock_writev(zv_sock_t *sock, const struct iovec *iov, int count, size_t *bytes);
ZV_EXPORT int zv_sock_peekv(zv_sock_t *sock, const struct iovec *iov, int count, size_t *bytes);

/*
 * Makes a socket of |family| (AF_INET, AF_INET6 or AF_UNSPEC) and |type|
 * bound to |host| (NULL: any address) and |service| (a port number or name;
 * "0" picks a free port), with address reuse on, listening with a backlog of
 * 128 for stream sockets. Each resolved address is tried in order; the first
 * that binds wins. |*sock| receives the socket, or -1 on failure; the caller
 * closes it. Returns 0; a mapped resolver error (zv_sock_map_gai_error); the
 * error of socket (at once) or of the last bind; the error of listen.
 */
ZV_EXPORT int zv_sock_create_server(const char *host, const char *service, int family, int type,
                                    zv_sock_t *sock);

/*
 * Makes a socket of |family| and |type| connected to |host| and |service|,
 * trying each resolved address in order until one connects (waiting as long
 * as the system does). |*sock| receives the socket, or -1 on failure; the
 * caller closes it. Returns 0; a mapped resolver error; the error of socket
 * or of the last connect.
 */
ZV_EXPORT int zv_sock_create_client(const char *host, const char *service, int family, int type,
                                    zv_sock_t *sock);

/*
 * zv_sock_create_client with a bound, and that a caller can stop while a
 * connect waits. |timeout_ms| above 0 bounds the whole attempt, every
 * address together: once it has passed with no connection, the socket is
 * closed and ETIMEDOUT returned (a peer that never answers, its first
 * segments dropped, would otherwise hold the connect until the system gives
 * up, some two minutes); 0 or less leaves it to the system. |stop| (with
 * |arg|) is asked before each address and every 100 ms while its connect is
 * under way; once it answers true the attempt is abandoned, the socket
 * closed, and ECANCELED returned. The socket handed back is blocking.
 */
int zv_sock_create_client_until(const char *host, const char *service, int family, int type,
                                zv_sock_t *sock, int timeout_ms, bool (*stop)(void *arg),
                                void *arg);

/*
 * Sends one datagram of |len| bytes with |flags|. At precision level 1
 * (ZV_SOCK_TIMER_KERNEL) it goes out with sendmsg to |dst| (NULL: the
 * connected peer); at other levels with send on the connected socket.
 * Returns |len| when the whole datagram went out; otherwise -1 with errno
 * set (a DBG line at zv_dbg_level() >= 2).
 */
ZV_EXPORT int zv_sock_send_udp_ts(zv_sock_t *sock, const void *data, size_t len, int flags,
                                  const zv_sock_addr_t *dst, int level);

/*
 * Receives one datagram into |buf| of |size| bytes and its arrival time into
 * |tv|. Level 1: recvmsg, the source address into |src| (may be NULL), the
 * time from the kernel's receive time stamp (SO_TIMESTAMP, switched on with
 * zv_sock_set_timestamp); without a stamp the time of day is taken (with a
 * DBG line). Levels 2 and 3: recv (|src| is not filled), then the time of
 * day. Returns the datagram's length (cut to |size|), or -1 with errno set:
 * the receive's error, or EINVAL for another level (nothing is received).
 */
ZV_EXPORT int zv_sock_recv_udp_ts(zv_sock_t *sock, void *buf, size_t size, int flags,
                                  zv_sock_addr_t *src, int level, struct timeval *tv);

/*
 * Asks the kernel to deliver each IPv4 datagram's destination address with
 * it (IP_PKTINFO). Returns 0, or -1 with errno set (a DBG line at
 * zv_dbg_level() >= 2).
 */
ZV_EXPORT int zv_sock_set_recvmsg_dstaddr(zv_sock_t *sock);

/*
 * Receives one datagram into |buf| of |size| bytes (a longer one is cut to
 * |size|) with its source address into |src| (may be NULL), and writes the
 * IPv4 address it was sent to as dotted text into |text| of |text_size|
 * bytes (at least 16). The socket must have been prepared with
 * zv_sock_set_recvmsg_dstaddr. |is_ipv6| is not used: only IPv4 destination
 * addresses are reported.
 * Returns the number of bytes stored in |buf| - callers must parse no byte
 * beyond it - or -1 with errno set: the receive's error; EPROTO when the
 * control data is missing, cut or holds no destination address; ENOSPC when
 * |text_size| is too small for the text.
 */
ZV_EXPORT int zv_sock_recvmsg_dstaddr(zv_sock_t *sock, int is_ipv6, void *buf, size_t size,
                                      int flags, zv_sock_addr_t *src, char *text, size_t text_size);

ZV_END_DECLS

#endif /* ZV_SOCKIO_H */
