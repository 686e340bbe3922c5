/*
 * vrel_ctlsched.h - the schedule of session-control datagrams and the
 * session-control state of a running session.
 *
 * Both data threads send session-control datagrams (type 19,
 * vrel_sessctl.h) that bundle whatever components are due: net ticks, the
 * data-session acknowledgement vector, rate parameters and rate adaptation,
 * virtual-link updates, keepalives, job size and progress. Which components
 * go into the next datagram, and when the next one is due, is decided by the
 * session's schedule (vrelctl_ctlpdu_freq_t): per component a period, the
 * time it was last sent and an immediate-send count. The data threads and
 * the component handlers adjust it through the setters below; the builder of
 * vrel_sessctl.h consumes it.
 *
 * Beside the schedule a session keeps what the session-control components
 * carry in and out (vrel_ctl_state_t): sequence numbers, the received
 * acknowledgement vector, net ticks, keepalives, the peer's progress. Both
 * records are made by vrel_session_ctl_create at data-thread start and live
 * until vrel_session_ctl_destroy (session fini).
 *
 * Times: every time in these records is monotonic microseconds
 * (vrel_ctl_now_usec); periods and the base interval are microseconds.
 *
 * Component mask bits (the order in which the builder writes components is
 * in vrel_sessctl.h):
 *   0x1 net tick            0x2 ack vector        0x4 rate parameters
 *   0x8 rate adapt          0x10 ack-vector ack   0x20 rate-parameters ack
 *   0x40 keepalive          0x80 virtual link     0x100 job size
 *   0x200 job-size ack      0x400 net tick high   0x800 session progress
 *
 * Threads and locks: the schedule is read and written by the session's data
 * thread, and its setters are also called from the application's thread and
 * the management channel (rate negotiation, virtual-link notifications).
 * Every setter therefore takes the schedule's |lock|; the builder holds it
 * while it decides. Lock order: the session's rate lock, then the schedule
 * lock (a leaf apart from logging). The session-control state belongs to the
 * data thread alone.
 */
#ifndef VREL_CTLSCHED_H
#define VREL_CTLSCHED_H

#include <stddef.h>
#include <stdint.h>

#include "vrel_session_types.h"
#include "zv_defs.h"
#include "zv_thread.h"

ZV_BEGIN_DECLS

/* Component mask bits. */
#define VRELCTL_NETTICK 0x1u
#define VRELCTL_ACKVEC 0x2u
#define VRELCTL_RATEPARAMS 0x4u
#define VRELCTL_RATEADAPT 0x8u
#define VRELCTL_ACKVEC_ACK 0x10u
#define VRELCTL_RATEPARAMS_ACK 0x20u
#define VRELCTL_KEEPALIVE 0x40u
#define VRELCTL_VLINK 0x80u
#define VRELCTL_JOBSIZE 0x100u
#define VRELCTL_JOBSIZE_ACK 0x200u
#define VRELCTL_NETTICK_HI 0x400u
#define VRELCTL_PROG 0x800u

/* Index of each component in the per-component counters (in the write order). */
enum {
    VRELCTL_IDX_NETTICK = 0,
    VRELCTL_IDX_ACKVEC,
    VRELCTL_IDX_ACKVEC_ACK,
    VRELCTL_IDX_RATEPARAMS,
    VRELCTL_IDX_RATEPARAMS_ACK,
    VRELCTL_IDX_RATEADAPT,
    VRELCTL_IDX_VLINK,
    VRELCTL_IDX_KEEPALIVE,
    VRELCTL_IDX_JOBSIZE,
    VRELCTL_IDX_JOBSIZE_ACK,
    VRELCTL_IDX_PROG,
    VRELCTL_IDX_NETTICK_HI,
    VRELCTL_NCOMPS
};

/* Defaults (microseconds). */
#define VRELCTL_TX_BASE_INTERVAL 1000u
#define VRELCTL_RX_BASE_INTERVAL 10000u
#define VRELCTL_TX_NETTICK_RSP_PERIOD 1000u
#define VRELCTL_RX_NETTICK_REQ_PERIOD 100000u
#define VRELCTL_RX_ACKVEC_PERIOD 10000u
#define VRELCTL_RX_RATEADAPT_PERIOD 1000000u
#define VRELCTL_RX_PROG_PERIOD 1000000u
#define VRELCTL_JOBSIZE_ESTIMATE_PERIOD 1000000u
/*
 * The least time between datagrams that only repeat immediate components
 * (the second and later of an immediate count). The first datagram after a
 * setter goes at once; the repeats are there against loss, and sent back to
 * back they fall to the same burst while costing both ends a datagram each
 * (a receiver of small files acknowledged every file three times in a row).
 */
#define VRELCTL_REPEAT_GAP 1000u

/* The schedule; one per session (|ctl_freq| of the session record). */
typedef struct vrel_ctlpdu_freq {
    uint32_t nettick_req_period; /* net-tick request: period (0 not periodic) */
    uint64_t nettick_req_last;   /*   last sent */
    int nettick_req_immed;       /*   datagrams that must still carry it */
    uint32_t nettick_rsp_period; /* net-tick response in data datagrams: period */
    uint64_t nettick_rsp_last;   /*   last response given */
    int nettick_rsp_immed;       /*   responses to give at once */
    int nettick_rsp_always;      /*   1: answer every data datagram */
    uint32_t ackvec_period;      /* acknowledgement vector: period */
    uint64_t ackvec_last;        /*   last sent */
    int ackvec_immed;            /*   immediate count */
    int ackvec_ack_immed;        /* ack-vector acknowledgement: immediate count */
    uint32_t rateparams_period;  /* rate parameters: period */
    uint64_t rateparams_last;    /*   last sent */
    int rateparams_immed;        /*   immediate count */
    uint32_t rateadapt_period;   /* rate adapt: period */
    uint64_t rateadapt_last;     /*   last sent */
    int rateadapt_immed;         /*   immediate count */
    uint32_t vlink_period;       /* virtual-link update: period */
    uint64_t vlink_last;         /*   last sent */
    int vlink_immed;             /*   immediate count */
    int rateparams_ack_immed;    /* rate-parameters acknowledgement: immediate count */
    int keepalive_immed;         /* keepalive: immediate count */
    uint32_t jobsize_period;     /* job size: period */
    uint64_t jobsize_last;       /*   last sent */
    int jobsize_count;           /*   remaining count */
    int jobsize_ack_immed;       /* job-size acknowledgement: immediate count */
    int jobsize_estimate;        /* 1: the estimate changed; forces one job-size component */
    uint32_t prog_period;        /* progress acknowledgement (session progress): period */
    uint64_t prog_last;          /*   last sent */
    int prog_immed;              /*   immediate count */
    int due;                     /* 1: a datagram should be built at the next opportunity */
    int fresh;                   /* 1: an immediate setter ran since the last datagram built */
    uint64_t repeat_at;          /* the next repeating datagram goes no sooner (fresh aside) */
    uint32_t periodic_mask;      /* mask bits of the components whose period is non-zero */
    uint32_t base_interval;      /* interval to the next datagram when nothing periodic rides */
    uint64_t next_send;          /* when the periodic part is next due */
    zv_mutex_t lock;             /* guards the fields above (see the top) */
} vrelctl_ctlpdu_freq_t;

/* What the session-control components carry, in and out (|ctl| of the session record). */
typedef struct vrel_ctl_state {
    uint32_t seq_out;       /* outgoing control sequence counter (types 17 and 19) */
    uint32_t pktid_last;    /* packet id of the last type 19 accepted */
    uint32_t pktid_prev;    /* the one before it */
    uint32_t comps_rcvd;    /* component mask of the last type 19 accepted */
    uint32_t stats_seq_out; /* statistics datagrams built (diagnostics) */
    /* The peer's progress block (statistics datagrams) */
    uint64_t peer_xfer_bytes;   /* bytes transferred */
    uint64_t peer_file_bytes;   /* file bytes */
    uint64_t peer_elapsed_usec; /* elapsed transfer time (us) */
    uint32_t peer_delay_ms;     /* delay (ms) */
    /* Acknowledgement vector received (sender) */
    uint32_t av_seq;                      /* sequence number of the vector held */
    uint32_t av_rcvd[VREL_DSACK_ENTRIES]; /* the vector held (host order) */
    uint32_t av_changed; /* 1: a newer vector arrived (the transmitter reports it) */
    uint16_t av_stale;   /* vectors received since the last newer one or ack built */
    uint32_t av_ackno;   /* acknowledged vector sequence number to send */
    uint64_t av_dups;    /* vectors received with the sequence number held */
    /* Net ticks */
    uint8_t peer_tick_valid;   /* 1 once a net-tick request has been received */
    uint16_t peer_tick;        /* its 16-bit tick */
    uint64_t peer_tick_usec;   /* when it arrived */
    uint16_t peer_tick_hi;     /* high 16 bits of the peer's ticker (component 0x6a) */
    uint16_t tick_sent;        /* low 16 bits of the ticker in the last net tick sent */
    uint16_t nettick_rsp_sent; /* the last net-tick response value given */
    uint16_t nettick_echoed;   /* the last echoed tick (vrelctl_net_tick_calc_rtt) */
    uint16_t nettick_rtt;      /* the round trip measured from it (ms) */
    /* Keepalives */
    uint32_t keepalive_seq;      /* this end's keepalive sequence number */
    uint32_t peer_keepalive_seq; /* the peer's */
    /* Rate parameters */
    uint32_t rp_rcvd_phase; /* phase number of the last rate-parameters component received */
    /* Session progress (component 0x6b) */
    uint64_t peer_blocks_sent; /* receiver: the sender's blocks sent */
    uint64_t peer_next_block;  /* sender: the receiver's next expected block */
    uint64_t peer_low_block;   /* sender: its lowest block still awaited (or the last block
                                  of its current file when rollover is forbidden) */
    uint64_t lowest_awaited;   /* receiver: the lowest block it still awaits (last written) */
    uint64_t himark;           /* receiver: last block of the file registered last */
    /* Counters */
    uint64_t sent[VRELCTL_NCOMPS]; /* datagrams sent with each component */
    uint64_t rcvd[VRELCTL_NCOMPS]; /* datagrams received with each component */
    uint64_t built_empty;          /* builder calls that found nothing due */
    /* Shared by the data threads */
    uint16_t silent_secs; /* seconds without an accepted packet */
} vrel_ctl_state_t;

/* Monotonic microseconds, the time base of the schedule. */
ZV_EXPORT uint64_t vrel_ctl_now_usec(void);

/* Seconds without an accepted packet after which a data thread gives up. */
#define VREL_CTL_SILENCE_LIMIT 61

/*
 * The silence limit both data threads apply (|silent_secs|, error 36):
 * VREL_CTL_SILENCE_LIMIT unless a test shortened it with
 * vrel_ctl_set_silence_limit (process-wide; 0 restores the default). Read
 * once a second by the running threads, atomically.
 */
ZV_EXPORT uint16_t vrel_ctl_silence_limit(void);
ZV_EXPORT void vrel_ctl_set_silence_limit(uint16_t seconds);

/*
 * How long (us) a data thread waits for its data to progress while it
 * awaits some - a block taken that it did not hold on the receiver, the
 * receiver's word of it on the sender - before it ends the session with error 36, whatever else
 * keeps arriving: the silence limit, and at a rate so low that a block
 * takes longer, four blocks' time at the lower of |session|'s target and
 * calculated rate on top.
 */
uint64_t vrel_ctl_progress_limit_usec(const vrel_session_t *session);

/*
 * Makes the session's schedule and session-control state, zeroed (the
 * schedule's lock initialised); an existing pair is zeroed again and keeps
 * its lock, so every data-thread start begins afresh. Returns 0; ENOMEM
 * (nothing changes) or EINVAL for NULL.
 */
ZV_EXPORT int vrel_session_ctl_create(vrel_session_t *session);

/* Frees both records and clears the pointers. NULL is ignored. */
ZV_EXPORT void vrel_session_ctl_destroy(vrel_session_t *session);

/*
 * Installs the schedule setters and the receiver's polling recompute as the
 * rate negotiation's operations (vrel_rateparams.h), keeping whatever else is
 * installed there. Idempotent; the data-thread starters call it.
 */
ZV_EXPORT void vrelctl_install_rateparams_ops(void);

/*
 * The defaults of the sender's and the receiver's schedule at |now| (0: the
 * clock): every last-sent time and the next send time = now, everything not
 * listed 0, due clear, the mask from the non-zero periods.
 *   setting                      sender    receiver
 *   net-tick request period      0         100,000
 *   net-tick response period     1,000     0
 *   net-tick response always     1         0
 *   ack-vector period            0         10,000
 *   rate-adapt period            0         1,000,000
 *   progress period              0         1,000,000
 *   base interval                1,000     10,000
 * NULL is ignored.
 */
ZV_EXPORT void vrelctl_transmitter_ctlpdu_freq_init(vrelctl_ctlpdu_freq_t *freq, uint64_t now);
ZV_EXPORT void vrelctl_receiver_ctlpdu_freq_init(vrelctl_ctlpdu_freq_t *freq, uint64_t now);

/*
 * Setters. A period setter stores the period and sets its mask bit when it is
 * non-zero, clears it when 0; an immediate setter stores the count and sets
 * the due and fresh flags. NULL is ignored.
 */
ZV_EXPORT void vrelctl_net_tick_req_set_period(vrelctl_ctlpdu_freq_t *freq, uint32_t period);
ZV_EXPORT void vrelctl_net_tick_req_sched_immed(vrelctl_ctlpdu_freq_t *freq, int count);
/* The response has no mask bit. */
ZV_EXPORT void vrelctl_net_tick_rsp_set_period(vrelctl_ctlpdu_freq_t *freq, uint32_t period);
ZV_EXPORT void vrelctl_net_tick_rsp_sched_immed(vrelctl_ctlpdu_freq_t *freq, int count);
/* Stores the always flag (no due flag). */
ZV_EXPORT void vrelctl_net_tick_rsp_sched_always(vrelctl_ctlpdu_freq_t *freq, int flag);
ZV_EXPORT void vrelctl_dsid_ackvec_set_period(vrelctl_ctlpdu_freq_t *freq, uint32_t period);
ZV_EXPORT void vrelctl_dsid_ackvec_sched_immed(vrelctl_ctlpdu_freq_t *freq, int count);
ZV_EXPORT void vrelctl_dsid_ackvec_ack_sched_immed(vrelctl_ctlpdu_freq_t *freq, int count);
ZV_EXPORT void vrelctl_rateparams_update_set_period(vrelctl_ctlpdu_freq_t *freq, uint32_t period);
ZV_EXPORT void vrelctl_rateparams_update_sched_immed(vrelctl_ctlpdu_freq_t *freq, int count);
ZV_EXPORT void vrelctl_rateadapt_update_set_period(vrelctl_ctlpdu_freq_t *freq, uint32_t period);
ZV_EXPORT void vrelctl_rateadapt_update_sched_immed(vrelctl_ctlpdu_freq_t *freq, int count);
ZV_EXPORT void vrelctl_vlink_update_set_period(vrelctl_ctlpdu_freq_t *freq, uint32_t period);
ZV_EXPORT void vrelctl_vlink_update_sched_immed(vrelctl_ctlpdu_freq_t *freq, int count);
ZV_EXPORT void vrelctl_rateparams_ack_sched_immed(vrelctl_ctlpdu_freq_t *freq, int count);
ZV_EXPORT void vrelctl_keepalive_sched_immed(vrelctl_ctlpdu_freq_t *freq, int count);
/* Job-size period and remaining count; the mask bit follows the period. */
ZV_EXPORT void vrelctl_jobsize_set_period(vrelctl_ctlpdu_freq_t *freq, uint32_t period, int count);
/*
 * The job-size estimate changed: estimate flag 1, period 1,000,000, remaining
 * count 1, mask bit set; the due flag is not touched.
 */
ZV_EXPORT void vrelctl_jobsize_estimate_bytes_updated(vrelctl_ctlpdu_freq_t *freq);
ZV_EXPORT void vrelctl_jobsize_ack_sched_immed(vrelctl_ctlpdu_freq_t *freq, int count);
ZV_EXPORT void vrelctl_prog_ack_set_period(vrelctl_ctlpdu_freq_t *freq, uint32_t period);
ZV_EXPORT void vrelctl_prog_ack_sched_immed(vrelctl_ctlpdu_freq_t *freq, int count);

/*
 * Whether a datagram is due at |now| by the immediate counts: due, and either
 * an immediate setter ran since the last datagram or the repeat gap
 * (VRELCTL_REPEAT_GAP, counted by the builder from its last datagram) has
 * passed. When it is due only later, |*at| (may be NULL) receives when; 0
 * otherwise. Periodic components are the caller's (|next_send|). Takes the
 * lock; NULL is never due.
 */
ZV_EXPORT int vrelctl_immed_due(vrelctl_ctlpdu_freq_t *freq, uint64_t now, uint64_t *at);

/*
 * The net-tick response value for the next data datagram of the sender, at
 * |now| (0: the clock). 0 when no net-tick request has been received, or
 * (unless the always flag is set) when no immediate response is pending and
 * the response period is 0 or has not passed since the last response.
 * Otherwise, with the one-way-transit skew s of the session (factor 1/(s+1)
 * when s > 0, else 1): the request's tick + the time held since it arrived
 * (ms) x factor + (current - least one-way transit) x factor, as 16 bits; when
 * the request's tick plus the whole milliseconds held, as a 32-bit sum, is
 * above that value (a wrap), the sum's low 16 bits instead. The value and now
 * are remembered as the last response ("Set net tick response, rcvd %hu
 * adj_time %.2f adj_rott %.2f sent %hu" at debug level 2). 0 for a session
 * without schedule.
 */
ZV_EXPORT uint16_t vrelctl_net_tick_rsp_set_val(vrel_session_t *session, uint64_t now);

/*
 * Stores |echoed| and (ticker - |echoed|) in 16-bit arithmetic as the
 * session's net-tick round trip (ms). Returns that round trip; 0 without
 * state.
 */
ZV_EXPORT uint16_t vrelctl_net_tick_calc_rtt(vrel_session_t *session, uint16_t echoed);

/*
 * Sends the built control datagram |dgram| of |len| bytes on the session's
 * UDP socket through the counted send (vrel_io.h), with its type byte.
 * Returns the bytes sent, or -1 with errno set (EINVAL for a NULL or runt
 * datagram).
 */
ZV_EXPORT int vrel_ctlpdu_send(vrel_session_t *session, const uint8_t *dgram, uint32_t len);

/*
 * Logs a session-control datagram's header: "CTLMSG_DUMP: runt pdu" for 15
 * bytes or fewer; else its session id, type, packet id, component mask and
 * the word at offset 12 ("CTLMSG_DUMP: sec_seqno : %d"), then by component
 * bits the net tick, the ack vector (sequence and 32 entries) and the rate
 * parameters' tag and length, each only while the datagram holds it.
 */
ZV_EXPORT void vrel_ctlpdu_dump(const uint8_t *dgram, size_t len);

/*
 * Shows a process-wide schedule configuration, for a diagnosis. There is
 * none: each session's schedule is its own (vrelctl_ctlpdu_freq_t, set up
 * by the init functions above), so this shows nothing.
 */
ZV_EXPORT void vrelctl_show_freqconf(void);
/*
 * A program that names this function links the engine's module in; in the
 * one shared library it is always there, so the function does nothing.
 */
void dummy_link_libvrel(void);

ZV_END_DECLS

#endif /* VREL_CTLSCHED_H */
