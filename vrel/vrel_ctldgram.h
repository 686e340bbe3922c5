/*
 * vrel_ctldgram.h - control datagrams of the UDP path: port open (type
 * 32), path-MTU/base-RTT probe (type 33) and retransmission request (type
 * 18). The virtual-link statistics datagram (type 20) is vrel_vlink_msg.h.
 *
 * Byte 0 is the session id, byte 1 the type; all fields are big-endian.
 * Each datagram ends with a trailer (vrel_security.h): the negotiated
 * control HMAC over every byte before it, or 16 zero bytes (not examined)
 * when no HMAC is in use.
 *
 * Port open (type 32), 48 bytes + trailer:
 *   0 u8 id | 1 u8 32 | 2 be16 0 | 4 be32 sequence, always 0 |
 *   8 40 bytes the session UUID as text, NUL-terminated (zeros after it)
 *
 * Probe (type 33), 60 bytes + trailer; the prober pads it to the probe
 * size less 28 bytes, answers are not padded:
 *   0 u8 id | 1 u8 33 | 2 be16 0 | 4 be32 probe sequence, never 0 |
 *   8 be32 probe size (path MTU tried, bytes) | 12 be32 time stamp (the
 *   prober's microseconds since UDP set-up began, echoed in the answer) |
 *   16 be32 path MTU concluded so far (0, or 1492 from the answering side) |
 *   20 40 bytes UUID text
 *
 * Retransmission request (type 18), 12 + 6n bytes + trailer:
 *   0 u8 id | 1 u8 18 | 2 be16 ticker (low 16 bits) | 4 be16 n, at most
 *   240 | 6 be32 request sequence (requests sent so far) |
 *   12 + 6i be32 block in wire form, be16 the request index of the block
 *
 * Every parser checks each length against the bytes received before it
 * reads a field, and a datagram that fails any check is dropped and never
 * ends the session. A retransmission request's sequence number is
 * recorded only once the whole datagram has passed its window, length and
 * signature checks, so a forged request cannot shut out genuine ones.
 *
 * The builders and parsers run on the session's data thread, or for types
 * 32 and 33 on the thread that sets up the UDP path; the counters they
 * touch belong to that thread.
 */
#ifndef VREL_CTLDGRAM_H
#define VREL_CTLDGRAM_H

#include <stddef.h>
#include <stdint.h>

#include "zv_defs.h"

ZV_BEGIN_DECLS

struct vrel_session;

/* Types. */
#define VREL_CTL_REXREQ 18
#define VREL_CTL_PRTOPEN 32
#define VREL_CTL_PROBE 33

/* Fixed parts (bytes, before the trailer). */
#define VREL_PRTOPEN_LEN 48
#define VREL_PROBE_LEN 60
#define VREL_REXREQ_HDR_LEN 12
#define VREL_REXREQ_ENTRY_LEN 6
/* Most entries of one request. */
#define VREL_REXREQ_MAX 240
/* Room a buffer needs for each datagram, largest trailer included. */
#define VREL_PRTOPEN_BUF (VREL_PRTOPEN_LEN + 32)
#define VREL_PROBE_BUF (VREL_PROBE_LEN + 32)
#define VREL_REXREQ_BUF (VREL_REXREQ_HDR_LEN + VREL_REXREQ_ENTRY_LEN * VREL_REXREQ_MAX + 32)
/* UUID text field. */
#define VREL_CTL_UUID_FIELD 40
/* bRTT that stands for "no usable time stamp" (ms). */
#define VREL_PROBE_NO_RTT 10000000u
/* Most requests the sender's tree holds (its pool, RBT_TX_NODES): the parser inserts while it
   holds fewer. */
#define VREL_REXREQ_TREE_LIMIT 5760

/* Length of the session's trailer: the HMAC's, or 16. */
ZV_EXPORT uint32_t vrel_ctl_trailer_len(const struct vrel_session *session);

/*
 * Microseconds since the session's UDP set-up began: from the monotonic
 * origin that probing records (|probe_origin|), else from the wall-clock
 * start time; 0 when neither is set. Probe time stamps are its low 32 bits.
 */
ZV_EXPORT uint64_t vrel_session_setup_usec(const struct vrel_session *session);

/*
 * Writes a port-open datagram with the session's probe sequence (the
 * caller sets it to 0) into |buf| (VREL_PRTOPEN_BUF bytes) and its length
 * (48 + trailer) into |*len|. Returns 0; -1 for NULL arguments or a
 * session without a UUID.
 */
int build_udp_prtopen_msg(struct vrel_session *session, uint8_t *buf, uint32_t *len);

/*
 * Checks the port-open datagram |dgram| of |len| bytes. In order, each
 * failure logged and giving -1: shorter than 48 + trailer ("UDP port open:
 * truncated datagram (%zu bytes)"), session id ("UDP port open: invalid
 * ID"), type ("UDP port open: expected packet, actual type %d"), sequence
 * other than 0 ("UDP port open: invalid seq: %u"), UUID ("UDP port open:
 * invalid UUID"), signature ("udp prtopen"; counted in ctl_dropped_sig).
 * Returns 0 when valid.
 */
int parse_udp_prtopen_msg(struct vrel_session *session, const uint8_t *dgram, size_t len);

/*
 * Writes a probe from the session's probe sequence, probe size and
 * concluded path MTU with the time stamp |ts| into |buf| (VREL_PROBE_BUF
 * bytes; the caller pads it) and its length (60 + trailer) into |*len|.
 * Returns 0; -1 for NULL arguments or a session without a UUID.
 */
int build_pmtu_brtt_probe_msg(struct vrel_session *session, uint8_t *buf, uint32_t ts,
                              uint32_t *len);

/*
 * Checks the probe |dgram| of |len| bytes: length ("pmtu probe: truncated
 * datagram (%zu bytes)"), id ("pmtu probe: invalid ID"), type ("pmtu
 * probe: expected pmtu_brtt_probe packet, actual type %d"), non-zero
 * sequence ("pmtu probe: invalid sequence number!"), UUID ("pmtu probe:
 * invalid UUID"), signature ("pmtu brtt probe"), a size that is one of
 * the probing table (1492, 1006, 508, 296) and, on the answering side
 * only, a datagram exactly as long as the probe's size less the 28 bytes
 * of IP and UDP headers, as the prober pads it ("pmtu probe: size %u in a
 * datagram of %zu bytes - possible malicious attack"). Then by role:
 *  - the prober (definition direction 1 or measurement operation 1) stores
 *    the probe's sequence and size in the session, sets |*conclusion| to
 *    the concluded-MTU field, which must be 0 or 1492 ("invalid pmtu
 *    conclusion!", -1), and |*time| to the round trip in ms: (elapsed -
 *    time stamp) / 1000 when the stamp is non-zero and below the elapsed
 *    set-up time, else 10,000,000;
 *  - the answering side (direction 2 or operation 2) stores sequence and
 *    size, sets |*conclusion| from 0 to 1 when the probe is 1492 bytes
 *    (it is left alone when not 0) and |*time| to the time stamp to echo.
 * Returns 0 when valid, -1 otherwise; |conclusion| and |time| may be NULL.
 */
int parse_pmtu_brtt_probe_msg(struct vrel_session *session, const uint8_t *dgram, size_t len,
                              uint32_t *conclusion, uint32_t *time);

/*
 * Fills |buf| (VREL_REXREQ_BUF bytes) with a retransmission request of up
 * to |*count| (at most 240) blocks that the session's retransmission table
 * reports due (rex_tick_if with |mode| as flags; a block that the block-I/O
 * table reports as received meanwhile is dropped from the table instead).
 * Each block is put in wire form; one the codec refuses is left out. The
 * header carries the ticker's low 16 bits and the requests sent so far
 * (the statistics' rexreq_sent, which the caller increments after each
 * send). On return |*count| holds the entries written and |*len| the
 * datagram's length; both are 0 when nothing was due ("Build rex req=%d
 * total=%d" and one "add to retransmits %llu idx %u" per entry at debug
 * level 2). Returns 0; -1 for NULL arguments or a session without a table.
 */
int build_sess_retransmit(struct vrel_session *session, uint8_t *buf, uint16_t *len,
                          uint32_t *count, int mode);

/*
 * Takes the retransmission request |dgram| of |len| bytes (trailer
 * included) into the sender's request tree. Dropped (-1): shorter than a
 * header and trailer, a foreign id ("Retransmission sess ID mismatch %x !=
 * %x"), a sequence outside the window (counted in ctl_dropped_window,
 * silently), more than 240 entries or a length other than 12 + 6n +
 * trailer ("Parse rex: incorrect PDU (num_blocks=%hu, len=%hu)"), a bad signature
 * (ctl_dropped_sig), or an exact copy of one of the last VREL_REXREQ_TAKEN
 * requests taken that carries the last number taken (counted in
 * rexreq_repeats; "Retransmission request %u repeated, dropped" at debug
 * level 2). The window keeps that number open, since a receiver whose send
 * failed sends its next request under it; that request names other blocks
 * and is taken, while a copy replayed from the path would only put blocks
 * already served back in front of new data. Then the sequence and the
 * request's fingerprint are recorded and each entry, while the tree holds
 * fewer than VREL_REXREQ_TREE_LIMIT (5,760) requests, is widened without
 * moving the codec (an entry above the highest block sent, or one the codec
 * refuses, is skipped: the receiver only asks for what was sent) and
 * inserted with the request's tick; entries are counted in
 * rex_entries_rcvd, those already requested in rex_entries_dup ("duplicate
 * key %llu" at debug level 2). The request is counted in rexreq_rcvd.
 * Returns 0 when taken.
 */
int parse_sess_retransmission(struct vrel_session *session, const uint8_t *dgram, size_t len);

ZV_END_DECLS

#endif /* VREL_CTLDGRAM_H */
