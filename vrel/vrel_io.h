/*
 * vrel_io.h - the engine's counted I/O on the control feed and the UDP
 * socket, and the text form of an acknowledgement vector.
 *
 * Every byte a session moves is counted in its statistics block
 * (vrel_session_stats_t): the engine never reads or writes the control
 * feed or the UDP socket directly but through these wrappers, which call
 * the runtime's feed and socket operations and add what moved:
 *
 *   counter (debug name)   statistics field    counts
 *   other_in               ctl_bytes_in        bytes read from the control feed
 *   other_out              ctl_bytes_out       bytes written to the control feed
 *   vrel_data_out          data_bytes_out      bytes of data datagrams sent
 *   vrel_ctl_out           other_bytes_out     bytes of all other datagrams sent
 *
 * A datagram counts as data when the caller's type byte has both bits 0x08
 * and 0x10 set (the transmitter passes 0x18), else as control. Debug lines
 * ("vrel_feed_read: other_in += %zu" and the like) appear at debug level 2
 * and above. Failures are returned unchanged and count nothing.
 *
 * The counters are plain additions without a lock: each is written by one
 * thread at a time (the control thread, or the data thread during the data
 * phase); readers of the statistics take whatever value they find.
 */
#ifndef VREL_IO_H
#define VREL_IO_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "vrel_udp.h"
#include "zv_defs.h"
#include "zv_feed.h"

ZV_BEGIN_DECLS

struct vrel_session;

/*
 * zv_feed_read on |feed| into |buf| (|size| bytes); on success the bytes
 * read (also stored in |*count| when given) are added to other_in. Returns
 * the feed's result. |session| may be NULL (nothing is counted).
 */
ZV_EXPORT int vrel_feed_read(struct vrel_session *session, zv_feed_t *feed, void *buf,
                             uint32_t size, size_t *count);

/* zv_feed_read_timeout with a time-out of |tmout| ms; on success adds to other_in. */
ZV_EXPORT int vrel_feed_read_timeout(struct vrel_session *session, zv_feed_t *feed, void *buf,
                                     size_t size, size_t *count, int32_t tmout);

/* zv_feed_write_timeout with a time-out of |tmout| ms; on success adds to other_out. */
ZV_EXPORT int vrel_feed_write_timeout(struct vrel_session *session, zv_feed_t *feed,
                                      const void *data, size_t size, size_t *count, int32_t tmout);

/*
 * Sends the pieces of |vec| as one datagram on |sock| (zv_sock_writev); on
 * success adds the bytes sent (also in |*count| when given) to
 * vrel_data_out or vrel_ctl_out by |type|. Returns 0 or the errno of the
 * send (EINVAL for a NULL |vec|).
 */
ZV_EXPORT int vrel_sock_writev(struct vrel_session *session, int sock, uint8_t type,
                               const vrel_datagram_vec_t *vec, size_t *count);

/*
 * send(2) of |len| bytes on the connected |sock| without flags; a positive
 * count is added to vrel_data_out or vrel_ctl_out by |type|. A failure logs
 * "vrel_sock_send() failed, err:%d, len:%d" (errno, the length's low 16
 * bits) and leaves errno set. Returns the count sent, or -1.
 */
ZV_EXPORT ssize_t vrel_sock_send(struct vrel_session *session, int sock, uint8_t type,
                                 const void *data, uint32_t len);

/*
 * Writes the 32 values of |vec| in decimal, each followed by one space
 * ("%d "), into |buf| of |size| bytes (cut to fit, always terminated) and
 * returns the length of the full text (as snprintf does; 385 bytes always
 * suffice). Returns 0 and writes nothing for a NULL |buf|, a |size| of 0 or
 * a NULL |vec|.
 */
ZV_EXPORT int dsid_ackvec_sprintf(char *buf, size_t size, const uint32_t *vec);

ZV_END_DECLS

#endif /* VREL_IO_H */
