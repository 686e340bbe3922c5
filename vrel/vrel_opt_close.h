/*
 * vrel_opt_close.h - the close-session TLV list: one side's result of a
 * session as the CloseSession PDU carries it.
 *
 * When a session ends each side sends the other its side result
 * (vrel_sess_result_t, vrel_session.h): error code and text, the two
 * retransmission time-outs, block and control counters, the receiver's
 * final progress and the sender's data-session statistics. The list is
 * written here and read by the open-session reader (process_vrel_opt_sess,
 * vrel_opt_sess.h), which files the values under the peer's result by this
 * side's direction: a sender under the receiver's result, a receiver under
 * the sender's. A received error text is kept as at most 127 characters
 * and a terminator inside its 128-byte field.
 *
 * Entries, in the order written (integers unsigned and big-endian; types
 * of 128 and above always with the long header):
 *   80  error code, 4 bytes (always, first)
 *   81  error text with its NUL (when the result holds one; at most 127
 *       characters)
 *   82  RTO of the round-trip estimator (ms), 4 bytes
 *   83  RTO of the retransmission table (ms), 4 bytes
 *   84  blocks retransmitted, 8 bytes (sender only)
 *   85  blocks in all, 86 control datagrams sent, 87 received, 88
 *       retransmission requests sent, 89 received: 8 bytes each
 *   112-114  the receiver's progress block, 8 bytes each (receiver only): its
 *       bytes transferred, file bytes and elapsed time (us) as they stand
 *       when the list is written (a statistics datagram's figures, the last
 *       second's too); a sender takes them into its own (vrel_close.h)
 *   128-141, 143  data-session counters 1 to 15, 4 bytes each, then 142
 *       the 64-bit byte counter (sender only)
 */
#ifndef VREL_OPT_CLOSE_H
#define VREL_OPT_CLOSE_H

#include <stdint.h>

#include "vrel_session_types.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Longest error text of a side result (characters, without the terminator). */
#define VREL_RESULT_TEXT_MAX (VREL_RESULT_TEXT_SIZE - 1)

/*
 * Writes the close list of |session|'s own side result (the sender's when
 * its direction is 1, else the receiver's) at |dst|, which has room for
 * 32,763 bytes, and returns its length ("Close Session TLV: len=%d" at
 * debug level). An entry that does not fit is dropped with "Internal
 * error: TLV length exceeded: T=%hu L=%hu" and the rest is still written;
 * a whole list takes at most 340 bytes. 0 for a NULL argument.
 */
int build_tlv_sess_close(uint8_t *dst, vrel_session_t *session);

ZV_END_DECLS

#endif /* VREL_OPT_CLOSE_H */
