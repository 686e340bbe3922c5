/*
 * vrel_ctlopt.h - option components (TLVs) of control datagrams.
 *
 * The session-control datagram (type 19, vrel_sessctl.h) carries, after its
 * fixed components, a run of option components; the statistics datagram
 * (type 17) may end with such a run too (this end writes none there but
 * reads it). An option component: byte 0 its type, a letter; byte 1 its
 * total length including these two bytes; then the value, big-endian.
 * Offsets below count from byte 0 of the component.
 *
 *   type     len  value
 *   'c' 0x63  42  2 be32 rate-parameters sequence | 6 be32 acknowledged |
 *                 10 be32 phase | 14 be64 target rate | 22 be64 minimum rate |
 *                 30 be32 policy word | 34 be64 target-rate cap
 *   'd' 0x64   6  2 be32 acknowledged number
 *   'e' 0x65  10  2 be64 current rate (bits per second)
 *   'f' 0x66   6  2 be32 keepalive sequence number
 *   'g' 0x67  16  virtual-link update. Version 1: 2 be16 link id | 4 zero |
 *                 5 on (1) or off (0) | 6 be16 swarm size | 8 be64 capacity.
 *                 Version 0: 2 be16 link id | 4 be32 swarm size | 8 be64
 *                 capacity. The version is the lower of both ends'.
 *   'h' 0x68  42  job size: 2 files | 10 directories | 18 special | 26 failed |
 *                 34 bytes (be64 each)
 *   'l' 0x6c  43  job size with progress flag: 2 complete flag | then the
 *                 five totals of 'h' from offset 3
 *   'm' 0x6d  12  job-size extension holding a nested 'n'
 *   'n' 0x6e  10  2 be64 files excluded (only nested in 'm')
 *   'i' 0x69   2  job-size acknowledgement
 *   'j' 0x6a   4  2 be16 high 16 bits of the ticker
 *   'k' 0x6b  10  session progress from the sender: 2 be64 blocks sent; from
 *             or  the receiver: 2 be64 next block expected | 10 be64 lowest
 *             18  block still awaited (18 bytes), or with block-number
 *                 rollover forbidden: 2 be32 next expected | 6 be32 last
 *                 block of the file in progress (10 bytes)
 *
 * The policy word of 'c' is the effective policy (policy and priority in
 * one code, vrel_rateparams.h) when the peer can change policies during the
 * transfer, else the wire policy as a 32-bit number.
 *
 * The reader checks every component against the bytes of the run: a length
 * byte below 2, a component running past the run, or one shorter than its
 * type's layout records engine error 2 "Invalid VREL TLV" and fails the run
 * (components before it stay applied). Unknown types are skipped by their
 * length byte.
 *
 * Threads: the builders and the reader run on the session's data thread
 * (the builder of session-control datagrams, the datagram parsers). The
 * reader holds the session's rate lock while it stores rate values.
 */
#ifndef VREL_CTLOPT_H
#define VREL_CTLOPT_H

#include <stddef.h>
#include <stdint.h>

#include "vrel_session_types.h"
#include "zv_defs.h"

ZV_BEGIN_DECLS

/* Types. */
#define VREL_OPT_RATEPARAMS 0x63     /* 'c' */
#define VREL_OPT_RATEPARAMS_ACK 0x64 /* 'd' */
#define VREL_OPT_RATEADAPT 0x65      /* 'e' */
#define VREL_OPT_KEEPALIVE 0x66      /* 'f' */
#define VREL_OPT_VLINK 0x67          /* 'g' */
#define VREL_OPT_JOBSIZE 0x68        /* 'h' */
#define VREL_OPT_JOBSIZE_ACK 0x69    /* 'i' */
#define VREL_OPT_NETTICK_HI 0x6a     /* 'j' */
#define VREL_OPT_PROG 0x6b           /* 'k' */
#define VREL_OPT_JOBSIZE_PROG 0x6c   /* 'l' */
#define VREL_OPT_JOBSIZE_EXT 0x6d    /* 'm' */
#define VREL_OPT_EXCLUDED 0x6e       /* 'n' */

/* Lengths. */
#define VREL_OPT_RATEPARAMS_LEN 42
#define VREL_OPT_RATEPARAMS_ACK_LEN 6
#define VREL_OPT_RATEADAPT_LEN 10
#define VREL_OPT_KEEPALIVE_LEN 6
#define VREL_OPT_VLINK_LEN 16
#define VREL_OPT_JOBSIZE_LEN 42
#define VREL_OPT_JOBSIZE_PROG_LEN 43
#define VREL_OPT_JOBSIZE_EXT_LEN 12
#define VREL_OPT_EXCLUDED_LEN 10
#define VREL_OPT_JOBSIZE_ACK_LEN 2
#define VREL_OPT_NETTICK_HI_LEN 4
#define VREL_OPT_PROG_SHORT_LEN 10
#define VREL_OPT_PROG_LONG_LEN 18
/* Room every builder may need at its position (the job size with its extension). */
#define VREL_OPT_MAX_LEN 55

/* An option component's head; |len| bytes in all, the value follows. */
typedef struct vrel_opt_tlv {
    uint8_t type; /* VREL_OPT_* */
    uint8_t len;  /* total length, these two bytes included */
} vrel_opt_tlv_t;

/*
 * Builders. Each writes one component at |pos| (VREL_OPT_MAX_LEN bytes of
 * room) from |session| and returns its length; 0 when it writes nothing
 * (also for NULL arguments).
 */

/* 'c' from the session's rate parameters: its sequence, acknowledged and phase numbers, target,
 * minimum, policy (and priority) and target-rate cap. */
int build_tlv_rateparams(vrel_session_t *session, uint8_t *pos);
/* 'd' with the session's acknowledged number. */
int build_tlv_rateparams_ack(vrel_session_t *session, uint8_t *pos);
/* 'e' with the session's current rate (calc_rate). */
int build_tlv_rateadapt(vrel_session_t *session, uint8_t *pos);
/* 'f' with the session's keepalive sequence number (0 without session-control state). */
int build_tlv_keepalive(vrel_session_t *session, uint8_t *pos);
/*
 * 'h' (or 'l' once the peer sent 'l') and 'm' holding 'n': 54 or 55. Only on
 * a sender (direction 1) whose definition's job-size mode is 2; else 0.
 */
int build_tlv_jobsize(vrel_session_t *session, uint8_t *pos);
/* 'i': only on a receiver (direction 2) whose job-size mode is 2; else 0. */
int build_tlv_jobsize_ack(vrel_session_t *session, uint8_t *pos);
/*
 * 'g' from the session's local virtual link (id, on state, swarm size,
 * capacity) in the lower of both ends' versions; 0 without a local link, or
 * for a version other than 0 and 1 ("Invalid vlink protocol version %d -
 * possible malicious attack").
 */
int build_tlv_vlink_update(vrel_session_t *session, uint8_t *pos);
/*
 * 'k': a sender writes its blocks sent (10 bytes); a receiver with
 * block-number rollover forbidden its next expected block and the last block
 * of its current file as 32-bit values (10 bytes); otherwise a receiver takes
 * the lowest block still listed for retransmission (or its next expected
 * block when none), keeps it as its lowest awaited block and writes both as
 * 64-bit values (18 bytes).
 */
int build_tlv_sess_prog(vrel_session_t *session, uint8_t *pos);
/* 'j' with the high 16 bits of |tick|. */
int build_tlv_nettick_hi(uint8_t *pos, uint32_t tick);

/*
 * Reading. process_vrel_opt walks the run |comps| of |len| bytes: a run of
 * fewer than 3 bytes is empty; from offset 0, while the offset is below
 * |len| - 2, each component is checked (see the top) and applied. Returns 0,
 * or -1 for a malformed component (engine error 2 "Invalid VREL TLV",
 * "Invalid VREL TLV type=0x%x len=%d - possible malicious attack").
 */
int process_vrel_opt(vrel_session_t *session, const uint8_t *comps, size_t len);

/*
 * Applies the one component |comp| of |len| bytes (its length byte, already
 * checked against the run) to |session|:
 *   'c' the peer's sequence and acknowledged numbers (rcvd_seqno,
 *       rcvd_ackno), the phase, target, minimum, policy and, on a client,
 *       the target-rate cap (a server keeps its configuration's cap);
 *   'd' the peer's acknowledged number; 'e' the current rate clamped to at
 *   most the target and then at least the minimum; 'f' the peer's keepalive
 *   number; 'g' the remote virtual link's id, on state (version 1), swarm
 *   size and capacity ("Invalid vlink protocol version %d - possible
 *   malicious attack" and engine error 2 "Invalid vlink protocol" for another
 *   version, nothing stored); 'h'/'l' the job-size totals ('l' also the
 *   complete flag and the definition's peer-progress flag; after 'h' without
 *   that flag a changed bytes total sets the complete flag); 'm' a nested
 *   'n' as the excluded total; 'j' the peer's tick high bits; 'k' the peer's
 *   progress; 'i' nothing; others "Unrecognized optional VREL TLV
 *   option=0x%x len=%d" at debug level.
 * Returns 0; -1 when |len| is shorter than the type's layout, for a 'c'
 * whose policy word is not one a peer writes (a wire policy 0 to 2, or
 * with on-the-fly policy changes an effective policy 0, 3, 4 or 5), or for
 * an 'l' whose state is above 2 (nothing stored).
 */
int process_vrel_tlv(const uint8_t *comp, size_t len, vrel_session_t *session);

ZV_END_DECLS

#endif /* VREL_CTLOPT_H */
