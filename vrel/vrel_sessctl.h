/*
 * vrel_sessctl.h - statistics (type 17) and session-control (type 19)
 * datagrams.
 *
 * The receiver sends statistics datagrams to the sender: its progress and
 * the progress of each file in flight. Both ends send session-control
 * datagrams that bundle whatever components the schedule (vrel_ctlsched.h)
 * makes due. Both end with the session's trailer (vrel_security.h: the
 * control HMAC over every byte before it, or 16 zero bytes) and are checked
 * against the sequence window of 1,000,000.
 *
 * Progress block (28 bytes): 0 be64 bytes transferred | 8 be64 file bytes |
 * 16 be64 elapsed transfer time (us) | 24 be32 delay (ms).
 *
 * Statistics datagram (type 17), 36 + 12n bytes and the trailer:
 *   0 u8 session id | 1 u8 17 | 2 be32 sequence (the outgoing control
 *   sequence counter, incremented before use) | 6 progress block |
 *   34 be16 n, at most 32 | 36 + 12i be32 transfer id, be64 its progress |
 *   36 + 12n option components (vrel_ctlopt.h; read, never written)
 *
 * Session-control datagram (type 19):
 *   0 u8 session id | 1 u8 19 | 2 be16 0 | 4 be32 packet id (control
 *   datagrams sent, incremented before use) | 8 be32 component mask |
 *   12 be32 with a cipher only: sequence, from the same counter as type 17 |
 *   12 or 16 the components, in this order, each present when its bit is set:
 *     0x1   net tick       4 bytes: 0x60, 4, be16 low 16 bits of the ticker
 *     0x2   ack vector   134 bytes: 0x61, 134, be32 vector sequence, 32 be32
 *                               data-session ids
 *     0x10  ack-vector ack 6 bytes: 0x62, 6, be32 acknowledged vector sequence
 *     0x4   rate parameters     option 'c'
 *     0x20  rate-parameters ack option 'd'
 *     0x8   rate adapt          option 'e'
 *     0x80  virtual link        option 'g'
 *     0x40  keepalive           option 'f'
 *     0x100 job size            option 'h' or 'l' with 'm'
 *     0x200 job-size ack        option 'i'
 *     0x800 session progress    option 'k'
 *     0x400 net tick high bits  option 'j' (same ticker reading as 0x1)
 *
 * Checks on receipt, each failure dropping the datagram (the session goes
 * on): every fixed component and per-file entry is read only within the
 * bytes received; a statistics datagram with more than 32 entries, or whose
 * entries run past its end, is dropped whole; a session-control datagram's
 * packet id, mask and sequence number are recorded only once its window and
 * signature checks have passed and its fixed components lie whole within it,
 * so a forged datagram cannot shut out genuine ones. The acknowledgement
 * vector's sequence is compared in serial arithmetic: a vector up to
 * VREL_SESSCTL_AV_WINDOW ahead of the last one taken is newer, one at or up
 * to that far behind it is stale, and a datagram whose vector lies further
 * either way is dropped whole and counted in ctl_dropped_window (with no
 * window, one forged sequence of 0xFFFFFFFF taken as the newest left every
 * later vector stale; now it lies just behind, a stale one). A
 * malformed option component counts the datagram as failed after the fixed
 * components were applied.
 *
 * Threads: the builders and parsers run on the session's data thread; the
 * parser of type 19 holds the session's rate lock while it stores rate
 * values and runs the negotiation (vrel_rateparams.h).
 */
#ifndef VREL_SESSCTL_H
#define VREL_SESSCTL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "vrel_session_types.h"
#include "vrel_xfer.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Types. */
#define VREL_CTL_STATS 17
#define VREL_CTL_SESSCTL 19

/* Sizes (bytes). */
#define VREL_PROGSTATS_LEN 28
#define VREL_STATS_HDR_LEN 36
#define VREL_STATS_ENTRY_LEN 12
#define VREL_STATS_MAX_ENTRIES 32
#define VREL_STATS_BUF (VREL_STATS_HDR_LEN + VREL_STATS_ENTRY_LEN * VREL_STATS_MAX_ENTRIES + 32)
#define VREL_SESSCTL_HDR_LEN 12
#define VREL_SESSCTL_HDR_LEN_CIPHER 16
#define VREL_SESSCTL_AV_LEN 134
/* Room a session-control datagram needs: every component and the largest trailer. */
#define VREL_SESSCTL_BUF 512
/* Largest session-control datagram a parser takes (trailer included). */
#define VREL_SESSCTL_MAX_RCV 2048

/* How far ahead of (or behind) the last vector taken an acknowledgement vector's sequence may
   lie: the window of the control sequences. */
#define VREL_SESSCTL_AV_WINDOW 1000000u

/* Component tags of the fixed components. */
#define VREL_SESSCTL_TAG_NETTICK 0x60
#define VREL_SESSCTL_TAG_AV 0x61
#define VREL_SESSCTL_TAG_AV_ACK 0x62

/* A parsed session-control header. */
typedef struct vrel_sessctl_hdr {
    uint8_t sess_id;  /* session id */
    uint8_t type;     /* 19 */
    uint32_t pkt_id;  /* packet id */
    uint32_t comps;   /* component mask */
    uint32_t seqno;   /* sequence (with a cipher), else 0 */
    uint32_t hdr_len; /* 12, or 16 with a cipher */
} vrel_sessctl_hdr_t;

/* What parse_sess_control_comps reports. */
typedef struct vrel_sessctl_rcvd {
    uint32_t comps;   /* the mask applied */
    uint8_t av_new;   /* 1: a newer acknowledgement vector was taken */
    uint8_t rp_taken; /* 1: rate parameters were taken and the negotiation ran */
} vrel_sessctl_rcvd_t;

/* 1 when the session uses a transit cipher (its definition's cipher is set). */
ZV_EXPORT int vrel_session_has_cipher(const vrel_session_t *session);

/* ---- Statistics datagram ---- */

/*
 * Builds a statistics datagram into |buf| (VREL_STATS_BUF bytes): the next
 * outgoing control sequence number, the progress block from the session's
 * statistics (bytes transferred, file bytes, elapsed, delay) and, walking the
 * block-to-file map (vrel_dshooks.h), one entry per file with a non-zero
 * progress, at most 32 ("STAT:[build_xferstats] dsid %d prog %llu starttime
 * %lu.%06lu" at debug level 2), then the trailer. Stores the length in |*len|
 * and returns it; 0 for NULL arguments.
 */
int build_sess_statistics(vrel_session_t *session, uint8_t *buf, uint32_t *len);

/* Writes the 28-byte progress block of |session| at |block|; returns 28 (0 for NULL). */
int build_sess_progstats(vrel_session_t *session, uint8_t *block);

/* Cursor of build_sess_xferstats. */
typedef struct vrel_xferstats_cursor {
    uint8_t *pos;    /* where the next entry goes */
    uint32_t budget; /* entries still allowed */
    uint32_t count;  /* entries written */
} vrel_xferstats_cursor_t;

/*
 * Map visitor (vrel_ds_xfer_visit_f): appends |xfer|'s entry (transfer id,
 * progress) at the cursor |ctx| when its progress is non-zero and the budget
 * lasts. Returns 1 (stop) once the budget is spent, else 0.
 */
int build_sess_xferstats(vrel_xfer_t *xfer, void *ctx);

/*
 * Reads the 28-byte progress block at |block| into the session's peer progress (its
 * |rcv_progress|, then vrel_session_take_receiver_progress); returns 28.
 */
int parse_sess_progstats(vrel_session_t *session, const uint8_t *block);

/*
 * A sender's own figures from the receiver's progress block as last received (|rcv_progress|:
 * from its statistics datagrams, and its final one from its close, TLVs 112-114): the bytes
 * transferred and the file bytes rise to the receiver's, never fall. A receiver's figures are
 * its own: nothing changes. Safe from any thread (relaxed atomics).
 */
void vrel_session_take_receiver_progress(vrel_session_t *session);

/*
 * Takes the statistics datagram |dgram| of |len| bytes before its trailer
 * (the trailer's bytes must follow). Dropped (-1), in this order: runt
 * (fewer than 36 bytes), sequence outside the window (counted in
 * ctl_dropped_window), bad signature ("statistics"; ctl_dropped_sig),
 * foreign session id ("Statistics sess ID mismatch %x != %x"), more than 32
 * entries or entries past the end ("STAT: malformed statistics len %zu
 * entries %u"). Then the sequence is recorded, the progress block stored, each
 * entry's progress given to its file in the map, and the bytes after the
 * entries read as option components (a malformed one gives -1). Returns 0.
 */
int parse_sess_statistics(vrel_session_t *session, const uint8_t *dgram, size_t len);

/* ---- Session-control datagram ---- */

/*
 * Builds a session-control datagram into |buf| (|size| bytes, at least
 * VREL_SESSCTL_BUF) from the components that are due at |now| (monotonic
 * microseconds; vrel_ctlsched.h says which are due and the order above the
 * one they go in). Clears the schedule's due flag first and sets it again
 * when an immediate count stays above 0. The next send time becomes now +
 * the interval: the base interval, moved by the periods of the periodic
 * components written (the first one written: the larger of the two; later
 * ones: the smaller; a virtual-link or progress period of 0 after others
 * leaves it). With at least one component: the packet id, the header (with a
 * cipher the next outgoing sequence number), one ticker reading for the net
 * tick (its low bits kept as the last tick sent) and its high bits, and the
 * trailer; |*len| the length ("Built CTLMSG num_comps %d comps %x pkt_id %d"
 * at debug level 2). Returns the number of components written; 0 when
 * nothing was due (nothing written, |*len| 0, nothing may be sent).
 */
int build_sess_control(vrel_session_t *session, uint8_t *buf, uint32_t size, uint32_t *len,
                       uint64_t now);

/*
 * Checks the header of the session-control datagram |dgram| of |len| bytes
 * into |*hdr| (and its length into |*hdr_len| when not NULL), recording
 * nothing: at least 16 bytes with a cipher ("CTLMSG runt pdu (hdr
 * w/security) len %d"), else 12 ("CTLMSG runt pdu (hdr generic) len %d");
 * type 19; with a cipher the sequence within the window of the last accepted
 * one (counted in ctl_dropped_window); the session id ("CtlMsg sess ID
 * mismatch %x != %x"). Returns 0 or -1.
 */
int parse_sess_control_hdr(vrel_session_t *session, const uint8_t *dgram, size_t len,
                           vrel_sessctl_hdr_t *hdr, uint32_t *hdr_len);

/*
 * Applies the components |comps| of |len| bytes of a datagram whose header
 * |hdr| has been checked and accepted, received at |rcvd_usec| (monotonic).
 * The fixed components must lie whole within |len| ("CTLMSG runt
 * components mask 0x%x len %zu") and an acknowledgement vector within its
 * window (counted in ctl_dropped_window), else -1 and nothing of them is
 * applied; a vector newer than the last one taken replaces it; then the
 * option components (vrel_ctlopt.h) and what follows from them: the
 * one-way-transit observation, the rate negotiation, the remote virtual link,
 * event 8 (job size on a receiver). |*out| (may be NULL) reports what was
 * taken, |*consumed| (may be NULL) the bytes read. Returns 0, or -1 for a
 * malformed component.
 */
int parse_sess_control_comps(vrel_session_t *session, const vrel_sessctl_hdr_t *hdr,
                             const uint8_t *comps, size_t len, vrel_sessctl_rcvd_t *out,
                             uint64_t rcvd_usec, size_t *consumed);

/*
 * Takes the session-control datagram |dgram| of |len| bytes before its
 * trailer (the trailer's bytes must follow), received now: header checks,
 * the signature ("control"; ctl_dropped_sig), the fixed components' length
 * and vector window (as parse_sess_control_comps), then the packet id, mask
 * and sequence are recorded ("CTLMSG: comps_rcvd 0x%x pkt_id %d" at debug level
 * 2), the datagram counted in ctl_rcvd, and the components applied. Returns 0
 * when taken (also for an empty mask), -1 when dropped or a component was
 * malformed; |*out| (may be NULL) as parse_sess_control_comps.
 */
int parse_sess_control(vrel_session_t *session, const uint8_t *dgram, size_t len,
                       vrel_sessctl_rcvd_t *out);

/*
 * The same for a datagram of |len| bytes (trailer included) received into
 * the |count| buffers of |vec| (the receiver's vector: header piece, block
 * piece, check piece). The type byte must be 19 and |len| at least 2
 * ("discarding datagram invalid type %x"); a first buffer must exist ("CTLMSG
 * runt dbuf (vec[0])"); |len| may not exceed what the buffers hold nor
 * VREL_SESSCTL_MAX_RCV; a length below trailer + 2 is dropped ("runt control
 * message len %u, packet discarded", counted as a bad signature). Resets the
 * session's seconds without a packet when taken. Returns 0 or -1.
 */
int parse_sess_control_dbuf(vrel_session_t *session, const struct iovec *vec, int count, size_t len,
                            vrel_sessctl_rcvd_t *out);

ZV_END_DECLS

#endif /* VREL_SESSCTL_H */
