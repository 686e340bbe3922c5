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

/*
 * The clock of one control message being read. A message must arrive whole
 * within |limit_ms| of its first byte however its bytes are spread, so that
 * a peer that sends a message a byte at a time, or announces more bytes
 * than it sends, cannot hold the reader past that. Plain data: a reader
 * keeps one per message it reads, on its own thread.
 *
 * Every read of the control connection is bounded this way: the opening
 * message, its answer, the UDP set-up and measurement stops, the work
 * loops' messages and the close. The wait for a message's first byte is
 * the open time-out for the opening message and the close wait for the
 * close (vrel_close.h). A work loop whose message does not complete in its
 * time records engine error 2 ("Control message from the peer incomplete
 * after %d s (%u of %u bytes)"), tells the peer with a session
 * notification and ends (abort code 15); the close then exchanges no
 * CloseSession but ends its side of the stream, so the peer ends at once
 * too.
 */
typedef struct vrel_msg_clock {
    int64_t first_ms; /* monotonic time of the message's first byte (ms); 0 before it */
    int32_t limit_ms; /* time the whole message has from its first byte (ms); 0: not set yet */
} vrel_msg_clock_t;

/*
 * |clock| for a message that has |limit_ms| from its first byte (0 or less:
 * the session time-out, taken when the clock starts).
 */
ZV_EXPORT void vrel_msg_clock_init(vrel_msg_clock_t *clock, int32_t limit_ms);

/* Makes |clock| wait for the first byte of the next message (its limit kept). */
ZV_EXPORT void vrel_msg_clock_reset(vrel_msg_clock_t *clock);

/*
 * Notes that the message's first byte came now; a started clock keeps its
 * first time. A clock that was never given a limit (a zeroed record) takes
 * the session time-out (session_timeout_sec, 60 s when unset) now.
 */
ZV_EXPORT void vrel_msg_clock_start(vrel_msg_clock_t *clock);

/*
 * The time left to the message (ms): INT32_MAX before its first byte, 0 once
 * its time is up (also for a NULL |clock|).
 */
ZV_EXPORT int32_t vrel_msg_clock_left(const vrel_msg_clock_t *clock);

/*
 * Reads |size| bytes of a control message into |buf| (counted as
 * vrel_feed_read_timeout): before the message's first byte it waits up to
 * |idle| ms for it and starts |clock| when it comes; from then on it waits
 * only for what is left of |clock|, whatever arrives meanwhile. Returns as
 * zv_feed_read_timeout: 0 with the bytes in |*count| (fewer than |size|
 * when the data ended or the message's time ran out); ETIMEDOUT when
 * nothing came (also when the message's time was up already); EINVAL for a
 * NULL |clock| or an |idle| of 0; another error of the feed.
 */
ZV_EXPORT int vrel_feed_read_msg(struct vrel_session *session, zv_feed_t *feed, void *buf,
                                 size_t size, size_t *count, int32_t idle, vrel_msg_clock_t *clock);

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
int dsid_ackvec_sprintf(char *buf, size_t size, const uint32_t *vec);

ZV_END_DECLS

#endif /* VREL_IO_H */
