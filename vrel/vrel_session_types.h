/*
 * vrel_session_types.h - the session record: its layout, its parts and the
 * accessors of the fields that other threads write while it is shared.
 *
 * One transfer session between a client and a server is one
 * vrel_session_t; vrel_session.h drives it through its lifecycle. Every
 * module of the engine that reads or sets fields of a session includes
 * this header alone: it holds no function of the lifecycle and pulls in
 * no module that works on a session, so a module below the lifecycle
 * (the data threads, the control datagrams, the rates, the events) can
 * use the record without standing above it.
 *
 * The record layout is a contract. The data-session layer's record
 * (vrel_ds_session_t) begins with a vrel_session_t and reads and sets many
 * of the fields below directly, as do the session services (event handler,
 * management channel, actions) and the SDK's progress hooks. Fields are in
 * the order the system defines; each area says which module fills it.
 * Types that later modules define are held through pointers to incomplete
 * types: those modules own the records and free them at close.
 *
 * Units: rates bits per second (u64); intervals and elapsed times
 * microseconds; round-trip times and queueing delays milliseconds; block
 * numbers count from 1 across the whole session.
 *
 * State word (|state|): see vrel_session_status_t. Every reader that
 * reports a state reports 128 when the error record holds a code; 96, 112
 * and 128 are final. The event thread writes the word and the error record
 * while accept waits for an authorization; both sides use
 * vrel_session_state_get/_set, which read and write the word atomically.
 *
 * Threads and locks:
 *  - the control thread (caller of init, open or accept, close) owns the
 *    record until the data phase;
 *  - the event thread ("zv-event") reads it when handling events and writes
 *    the state word, the error record and the event state;
 *  - the data thread writes its own areas (tx_* or rx_*); the flags marked
 *    "(atomic)" are read and written with atomic operations because other
 *    threads look at them; the statistics block, which several threads
 *    count in and any thread reads, is accessed atomically field by field
 *    (see the block);
 *  - |thread_mutex| and |thread_cond| serialise starting and stopping the
 *    data thread. Lock order: thread_mutex is taken before nothing else of
 *    this layer (a leaf towards the event queue's own lock);
 *  - |rate_lock| (recursive) serialises the rate parameters between the
 *    data threads, the application's thread and the management channel;
 *    it is taken before the event queue's lock.
 *
 * Derived fields have one writer each: |calc_rate| the rate module
 * (vrel_rate_calc_*, vrel_rateparams.h), |ipd_target| and |ipd_pkn| pacing
 * (calculate_ipd, vrel_pace.h), |dgram_size| and |block_size| UDP set-up
 * from the path MTU (vrel_mtu.h).
 */
#ifndef VREL_SESSION_TYPES_H
#define VREL_SESSION_TYPES_H

#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

#include "vrel.h"
#include "vrel_auth.h"
#include "vrel_blockio.h"
#include "vrel_blocknum.h"
#include "vrel_delete_types.h"
#include "vrel_dthread.h"
#include "vrel_error.h"
#include "vrel_ott.h"
#include "vrel_rate.h"
#include "vrel_rateparams_types.h"
#include "vrel_rtt.h"
#include "vrel_security.h"
#include "zv_defs.h"
#include "zv_file.h"
#include "zv_sockaddr.h"
#include "zv_thread.h"

ZV_BEGIN_DECLS

/* Size of a session's control buffer, which holds one control PDU (bytes). */
#define VREL_CTL_BUF_SIZE 65536

/* The state word. */
typedef enum vrel_session_status {
    VREL_SESSION_NEW = 0,
    VREL_SESSION_AUTH_PENDING = 16, /* accept, before it posts the authorization query */
    VREL_SESSION_AUTH_SENT = 32,    /* the event handler, once the query is written */
    VREL_SESSION_AUTH_GRANTED = 48, /* the event handler, on "Allowed" or "Yes" */
    VREL_SESSION_CONNECTED = 64,    /* open and accept, after UDP set-up */
    VREL_SESSION_READY = 80,        /* negotiation */
    VREL_SESSION_SUCCESS = 96,      /* the data-session layer, when the run ends well */
    VREL_SESSION_TIMEOUT = 112,     /* reported as "timeout"; set by no part of this layer */
    VREL_SESSION_FAILED = 128,      /* the event handler on an unusable management answer */
    VREL_SESSION_UDP_SETUP = 513,   /* UDP set-up */
    VREL_SESSION_BWMEAS = 514       /* bandwidth measurement */
} vrel_session_status_t;

/* Open marker once a client has begun open. */
#define VREL_SESSION_OPEN_MARKER 64

/* Module versions (major << 16 | minor). */
#define VREL_VERSION_OPEN_SESSION 0x20002u
#define VREL_VERSION_UDP_SESSION 0x20000u
#define VREL_VERSION_BWMEAS 0x20000u
#define VREL_VERSION_DATA_SESSION 0x20009u
/* The peer's versions assumed when it sends none. */
#define VREL_VERSION_DEFAULT 0x20000u

/* Timer levels. */
#define VREL_TIMER_LEVEL_KERNEL 1
#define VREL_TIMER_LEVEL_USER 3

/* Close time-out default (s). */
#define VREL_CLOSE_TIMEOUT_S 120

/* Size of the local OS and version texts (bytes). */
#define VREL_IDENT_TEXT_SIZE 48
/* Node and cluster ids (36 characters and the terminator). */
#define VREL_NODE_ID_SIZE 37
/* MAC address text (bytes with the terminator). */
#define VREL_MAC_TEXT_SIZE 18
/* Size of a side result's error text (bytes). */
#define VREL_RESULT_TEXT_SIZE 128
/* Entries of the data-session acknowledgement vector. */
#define VREL_DSACK_ENTRIES 32
/* Retransmission requests whose copies the sender recognises (vrel_ctldgram.h). */
#define VREL_REXREQ_TAKEN 8
/* Most rate modules of a session. */
#define VREL_RATE_MODULES_MAX 10

/* Data-session close reasons (vrel_session_shutdown). */
#define VREL_CLOSE_NORMAL 0
#define VREL_CLOSE_ABNORMAL 1
#define VREL_ABORT_UNKNOWN 2
#define VREL_ABORT_LOCAL 3
#define VREL_ABORT_PEER 4
#define VREL_ABORT_APP 5

/* Role names. */
#define VREL_ROLE_SENDER "sender"
#define VREL_ROLE_RECEIVER "receiver"

/* Records of later modules, held through pointers. */
struct vrel_rate_module_set;  /* the session's rate modules (at most 10) */
struct vrel_rate_module;      /* one rate module */
struct vrel_brtt_autocorrect; /* base-RTT autocorrection state */
struct vrel_bwmeas;           /* bandwidth measurement */
struct vrel_vlink;            /* a virtual link */
struct vrel_ctlpdu_freq;      /* schedule of session-control components */
struct vrel_ctl_state;        /* session-control state (vrel_ctlsched.h) */
struct rbt;                   /* the sender's request tree (vrel_rbt.h) */
struct vrel_dtx;              /* the data transmitter's private state */
struct vrel_drx;              /* the data receiver's private state */
struct vrel_ds_source_ctx;    /* the data-session layer's sender work state */
struct vrel_ds_sink_ctx;      /* the data-session layer's receiver work state */
struct vrel_progress_hooks;   /* the SDK's progress hooks */
struct eventq;                /* a work loop's request or response event queue */
struct dbfmap;                /* the block-to-file map */
struct vrel_ds_ring;          /* the receiver's disk ring */
struct vrel_xfer;             /* a file's transfer record (vrel_xfer.h) */
struct vrel_replay;           /* replayed-datagram refusal (vrel_replay.h) */

/* Types of other modules the record holds through pointers; their headers
   declare them alike. */
typedef struct vrel_session_def vrel_session_def_t;             /* vrel_session_def.h */
typedef struct vrel_event vrel_event_t;                         /* vrel_event.h */
typedef struct vrel_event_queue vrel_event_queue_t;             /* vrel_event.h */
typedef int (*vrel_event_handler_t)(uint32_t type, void *data); /* vrel_event.h */
typedef struct rex rex_t;                                       /* vrel_rex.h */
typedef struct zv_feed zv_feed_t;                               /* zv_feed.h */
typedef struct zv_concurrent_queue zv_concurrent_queue_t;       /* zv_queue.h */

/*
 * The sender's part of the data-session statistics: fifteen counters and
 * the bytes transferred (close-session TLVs 128-141, 143 and 142).
 */
typedef struct vrel_ds_src_stats {
    uint32_t counts[15]; /* in the data-session layer's order */
    uint64_t bytes;      /* source bytes transferred */
} vrel_ds_src_stats_t;

/* One side's result of a session (the close exchange carries it). */
typedef struct vrel_sess_result {
    int32_t errcode;                     /* engine error code; 0 when the session ended well */
    uint64_t errtext_len;                /* length of |errtext| */
    char errtext[VREL_RESULT_TEXT_SIZE]; /* terminated, at most 127 characters */
    uint32_t rtt_ms;                     /* RTO of the session's RTT estimator (ms) */
    uint32_t rex_rtt_ms;                 /* RTO of the retransmission table (ms) */
    uint64_t rex_blocks;                 /* retransmitted blocks (sender only) */
    float rex_pct;                       /* retransmitted / total x 100 (sender only) */
    uint64_t total_blocks;               /* blocks sent or received */
    uint64_t ctl_sent;                   /* session-control datagrams sent */
    uint64_t ctl_rcvd;                   /* session-control datagrams received */
    uint64_t rexreq_sent;                /* retransmission requests sent */
    uint64_t rexreq_rcvd;                /* retransmission requests received */
    vrel_ds_src_stats_t ds_stats;        /* sender only: its data-session statistics */
} vrel_sess_result_t;

/*
 * The statistics block. Any thread may read it while the session runs (the
 * application through vrel_session_get_stats, the event thread's reports,
 * the data threads' log lines) as the data threads, the event thread and the
 * control thread count in it. So once the record is shared every field is
 * written with an atomic operation (vrel_stat_* below, or the __atomic
 * builtins for the narrower fields), and a reader on another thread takes a
 * copy with vrel_session_stats_read, which loads each field atomically. The
 * accesses are relaxed: each figure is whole, but two figures of one copy
 * may be of moments a little apart. Set-up writes the block plainly.
 */
/* States of vrel_session_stats_t.pre_state (the job-size totals; option 'l' carries them). */
#define VREL_PRE_STATE_NONE 0     /* totals still being counted */
#define VREL_PRE_STATE_COMPLETE 1 /* totals complete, not yet reported */
#define VREL_PRE_STATE_REPORTED 2 /* reported by the transmitter */

typedef struct vrel_session_stats {
    /* Byte counters of the control and data traffic */
    uint64_t ctl_bytes_in;    /* control bytes received */
    uint64_t ctl_bytes_out;   /* control bytes sent */
    uint64_t data_bytes_in;   /* data-datagram bytes received */
    uint64_t data_bytes_out;  /* data-datagram bytes sent */
    uint64_t other_bytes_in;  /* other datagram bytes received */
    uint64_t other_bytes_out; /* other datagram bytes sent */
    /* Progress of the transfer */
    uint64_t xfer_bytes;    /* bytes transferred ("TransferBytes") */
    uint64_t file_bytes;    /* file bytes ("FileBytes") */
    uint64_t elapsed_usec;  /* elapsed time ("Elapsedusec", us) */
    uint64_t duration_usec; /* duration of the data transfer (us) */
    uint64_t noxfer_bytes;  /* bytes of files that needed no transfer */
    uint64_t queued_bytes;  /* bytes queued for sending */
    float delay_ms;         /* current queueing delay (ms) */
    /* Blocks */
    uint64_t blocks_total;      /* data blocks sent or received */
    uint64_t blocks_first;      /* first-time blocks */
    uint64_t blocks_dup;        /* the receiver's duplicate blocks */
    uint64_t blocks_stall;      /* the sender's blocks sent after a read stall */
    uint64_t blocks_rex;        /* retransmitted blocks sent or received */
    uint64_t blocks_lost;       /* blocks declared lost (receiver) */
    uint64_t peer_blocks_lost;  /* the peer's count of lost blocks */
    uint64_t peer_blocks_total; /* the peer's count of blocks sent or received */
    uint64_t rcv_progress[3];   /* the receiver's progress block (statistics datagrams,
                                   close TLVs 112-114) */
    /* Datagrams */
    uint64_t dgrams_sent;    /* datagrams sent */
    uint64_t dgrams_rcvd;    /* data datagrams received */
    uint64_t dgrams_dropped; /* datagrams not stored */
    uint64_t send_fail_new;  /* send failures of new blocks */
    uint64_t send_fail_rex;  /* send failures of retransmitted blocks */
    uint64_t stall_rounds;   /* rounds the sender waited for a read */
    uint64_t rx_rounds;      /* rounds of the receiver's loop */
    uint64_t rx_idle_spins;  /* receiver rounds that did not wait and found nothing to do */
    uint64_t ooo_blocks;     /* out-of-order blocks */
    uint64_t bad_check;      /* data datagrams with a bad check value */
    uint64_t bad_seq;        /* data datagrams with a counter outside the window */
    /* Control datagrams */
    uint64_t ctl_sent;           /* session-control datagrams sent (packet id) */
    uint64_t ctl_rcvd;           /* session-control datagrams received */
    uint64_t ctl_dropped_window; /* control datagrams dropped by the sequence window */
    uint64_t ctl_dropped_sig;    /* control datagrams dropped for a bad signature */
    uint32_t ctl_last_seq17;     /* last accepted sequence number of statistics datagrams */
    uint32_t ctl_last_seq18;     /* last accepted sequence number of retransmission requests */
    uint32_t ctl_last_seq19;     /* last accepted sequence number of session-control datagrams */
    uint64_t rexreq_sent;        /* retransmission requests sent */
    uint64_t rexreq_rcvd;        /* retransmission requests received */
    uint64_t rex_entries_sent;   /* retransmission entries sent (receiver) */
    uint64_t rex_entries_rcvd;   /* retransmission entries received */
    uint64_t rex_entries_dup;    /* of them already requested */
    uint64_t rexreq_repeats;     /* retransmission requests dropped as a copy of one taken */
    /* Pre-transfer totals (job size) */
    uint64_t pre_files;    /* files */
    uint64_t pre_dirs;     /* directories */
    uint64_t pre_excluded; /* excluded */
    uint64_t pre_special;  /* special files */
    uint64_t pre_failed;   /* failed */
    uint64_t pre_bytes;    /* bytes */
    uint32_t pre_pending;  /* 1: totals to report */
    uint32_t pre_state;    /* VREL_PRE_STATE_*: totals complete, reported by the transmitter */
    uint8_t pre_final;     /* 1: job size final */
    uint8_t args_ended;    /* 1: argument list ended */
    /* Rate samples */
    uint64_t rate_sent;        /* sending rate */
    uint64_t rate_rcvd;        /* received rate */
    uint64_t rate_calc;        /* calculated rate */
    float loss_pct;            /* loss percentage */
    uint32_t brtt_resets;      /* base-RTT validations that reset it */
    uint32_t files_xmitted;    /* files transmitted */
    uint64_t live_progress[3]; /* the sender's live progress counters */
    /* Counters of the statistics line (vrel_sesslog.h), kept by the data threads */
    uint64_t blocks_dup_last;        /* last blocks sent or received more than once */
    uint64_t blocks_drop_xnf;        /* receiver: blocks dropped, no transfer held them */
    uint32_t rex_xfer_not_found;     /* sender: retransmission requests naming no transfer */
    uint32_t rex_abrtxfer_not_found; /* sender: requests naming an aborted transfer */
} vrel_session_stats_t;

/* The session record. */
typedef struct vrel_session {
    /* ---- Engine bookkeeping (vrel.h: ds_flag, slot, thread, run_state,
     *      thread_result) and the UUID text ---- */
    vrel_session_head_t head; /* head.ds_flag non-zero for a data session's record;
                                 head.uuid the owned 36-character UUID text */

    /* ---- Identity ---- */
    uint8_t uuid_bytes[16];              /* the UUID's 16 bytes */
    uint8_t sess_id;                     /* XOR of the UUID's first eight characters; heads every
                                            datagram */
    uint8_t server;                      /* 1 on the accepting side */
    uint8_t at_rest;                     /* this end encrypts or decrypts contents at rest */
    uint8_t capped;                      /* admission lowered what the peer asked for */
    uint8_t rtt_reverse_infer;           /* transfer_protocol_options_rtt_reverse_infer */
    uint8_t rtt_show_dist;               /* transfer_protocol_options_rtt_show_dist_on_congestion */
    uint8_t kv_log;                      /* activity records go to the node database */
    char local_os[VREL_IDENT_TEXT_SIZE]; /* this system (at most 40 characters) */
    char *peer_os;                       /* the peer's system (TLV 45; owned) */
    char local_version[VREL_IDENT_TEXT_SIZE]; /* the engine version (at most 40 characters) */
    char *peer_version;                       /* the peer's version (TLV 46; owned) */
    char *local_user;                         /* the client's own account (TLV 6; owned) */

    /* ---- Definition and negotiated parameters ---- */
    vrel_session_def_t *def;              /* owned; freed by vrel_session_fini */
    vrel_security_t security;             /* keys, cipher code, control HMAC */
    vrel_rate_params_t rates;             /* policy, target, minimum, ... (copied from |def|);
                                             the fields a running session changes are read
                                             and stored with vrel_rates_* (vrel_rateparams.h) */
    uint8_t policy_cap;                   /* administrative caps (accept): policy, 255 unset */
    uint64_t target_cap;                  /* target-rate cap, bps; all ones none */
    uint64_t min_cap;                     /* minimum-rate cap, bps; all ones none */
    uint32_t priority_cap;                /* priority cap */
    uint32_t aggr_cap;                    /* aggressiveness cap (thousandths) */
    uint32_t saved_flags;                 /* saved rate request: 0x1 policy, 0x2 target, 0x4 min */
    vrel_rate_params_t saved_rates;       /* saved rate request */
    uint64_t fixed_rate;                  /* rate used while the policy is fixed (bps) */
    zv_mutex_t rate_lock;                 /* recursive; serialises |rates|, the saved request
                                             and |fixed_rate| (vrel_rateparams.h), and the
                                             peer's UDP address during set-up */
    uint64_t current_rate;                /* target rate at the start of the data phase (bps) */
    uint64_t last_target_kbps;            /* last requested target (Kbps) */
    char *prepost_path;                   /* pre/post script path (owned) */
    uint8_t prepost_failed;               /* 1: the pre/post command could not be started */
    uint8_t target_must_be_dir;           /* exchanged in the open (TLV 68) */
    uint8_t target_path_preexists;        /* exchanged in the open (TLV 69) */
    uint8_t overwrite_cap;                /* 1: user option overwrite is "deny" */
    uint8_t csum_mode;                    /* inline file-checksum mode in force (0 none, 1 MD5,
                                             2 SHA-1) */
    uint8_t peer_csum_mode;               /* the mode the peer announced; 0xFF not yet learnt */
    uint8_t peer_cipher_mask;             /* ciphers the peer supports (TLV 174; 1 when absent) */
    vrel_sess_result_t sender_result;     /* the sender's side result */
    vrel_sess_result_t receiver_result;   /* the receiver's side result */
    vrel_sess_result_t *own_result;       /* this end's (one of the two above) */
    vrel_sess_result_t *peer_result;      /* the peer's (the other one) */
    const char *role;                     /* "sender" or "receiver" */
    const char *peer_role;                /* the opposite */
    char node_id[VREL_NODE_ID_SIZE];      /* this node's id (server option set) */
    char cluster_id[VREL_NODE_ID_SIZE];   /* this node's cluster id */
    char peer_node_id[VREL_NODE_ID_SIZE]; /* the peer's node id (TLV 164) */
    char peer_cluster_id[VREL_NODE_ID_SIZE]; /* the peer's cluster id (TLV 165) */
    uint16_t ssh_port;                       /* SSH port of the server (TLV 172; SSH_CONNECTION) */
    uint32_t accept_opts;                    /* accept option bits (0x8: no SSH environment) */
    uid_t user_uid;                          /* numeric id of the session's user */

    /* ---- State ---- */
    uint16_t open_marker;      /* 64 once a client's open passed its own checks */
    uint16_t state;            /* vrel_session_status_t (atomic: see above) */
    vrel_error_t error;        /* the session's outcome */
    int32_t xfer_fail_code;    /* engine code of the last failed file transfer */
    uint32_t xfer_fail_marker; /* 0 no failure, 1 all failures had that code, 2 mixed */
    /* The failed files' one text while they all gave the same (marker 1), else empty: the
       session's verdict then names their cause, not only their code. */
    char xfer_fail_text[VREL_ERROR_MESSAGE_SIZE];
    struct timeval start_time; /* start of UDP set-up (wall clock) */
    uint64_t start_usec;       /* its second in microseconds */
    uint8_t internal;          /* internal flag, 1 after set-up */

    /* ---- Versions and features ---- */
    uint8_t cipher_subst;   /* the peer can take another cipher than it asked for */
    uint8_t key_exchanged;  /* the data key was exchanged (TLV 36) */
    uint32_t ver_open;      /* OpenSession module version */
    uint32_t ver_udp;       /* UdpSession */
    uint32_t ver_bwmeas;    /* BandWMeas */
    uint32_t ver_data;      /* DataSession */
    uint32_t peer_ver_open; /* the peer's four */
    uint32_t peer_ver_udp;
    uint32_t peer_ver_bwmeas;
    uint32_t peer_ver_data;
    uint32_t peer_features;     /* what the peer's DataSession version supports */
    uint8_t peer_policy_change; /* the peer can change policies during the transfer */

    /* ---- Transport ---- */
    int32_t udp_fd;                     /* the UDP socket; -1 none */
    int32_t listen_fd;                  /* listening socket of a server before the first
                                           datagram; -1 none */
    zv_feed_t *feed;                    /* the control feed (not owned) */
    int32_t ts_on;                      /* kernel receive timestamps in use */
    struct timeval ts_last;             /* timestamp of the last datagram */
    uint8_t ephemeral;                  /* server keeps a wildcard socket reporting destinations */
    uint8_t ipv6;                       /* IPv6 session */
    zv_sock_addr_t local_addr;          /* bound local address */
    uint32_t local_addr_len;            /* its length */
    uint16_t local_port;                /* local UDP port (host order) */
    uint32_t timer_level;               /* VREL_TIMER_LEVEL_*; default 3 */
    char local_mac[VREL_MAC_TEXT_SIZE]; /* hardware address text */
    zv_sock_addr_t peer_addr;           /* the peer's UDP address (UDP set-up changes it under
                                           |rate_lock|: vrel_session_set_peer_udp) */
    uint32_t peer_addr_len;             /* its length */
    uint16_t peer_port;                 /* peer UDP port (host order) */
    uint32_t peer_timer_level;          /* default 3 (TLV 57) */
    char peer_mac[VREL_MAC_TEXT_SIZE];  /* the peer's hardware address text (TLV 168) */
    zv_sock_addr_t announced_addr;      /* the peer's address as it sees itself (TLV 50/153) */
    zv_sock_addr_t seen_addr;           /* this end's address as the peer sees it (TLV 51/154) */
    zv_sock_addr_t forwarded_for;       /* forwarded-for address (TLV 118) */
    uint32_t sessini_opt;               /* transfer_protocol_options_sessini_optimization */
    uint32_t pmtu;                      /* path MTU (bytes) */
    uint32_t brtt;                      /* base RTT (ms) */
    uint32_t bw_status;                 /* bandwidth-measurement status */
    uint64_t bw_bottleneck;             /* measured bottleneck bandwidth (bps) */
    struct vrel_bwmeas *bwmeas;         /* measurement record (owned by the measurement) */
    uint8_t vl_local_on;                /* local virtual link enabled */
    uint8_t vl_remote_on;               /* remote virtual link enabled */
    uint16_t vl_hash;                   /* this session's tag on the trunk */
    uint16_t trunk_id;                  /* trunk id */
    uint8_t adaptive;                   /* the policy is adaptive */
    struct vrel_vlink *vl_local;        /* local link (owned by the links) */
    struct vrel_vlink *vl_remote;       /* remote link */
    uint32_t dgram_size;                /* datagram size (bytes) */
    uint32_t block_size;                /* block size (bytes) */
    uint64_t pace_rate;                 /* rate used for pacing (bps) */
    uint64_t pace_num;                  /* pacing numerator */
    uint32_t ipd_target;                /* us per batch */
    uint32_t ipd_pkn;                   /* datagrams per batch */
    int32_t batch_period;               /* us; -1 until computed */
    uint32_t batch_size;                /* datagrams per batch */
    uint8_t *read_buf;                  /* transmitter's read buffer (owned by it) */
    uint32_t read_buf_len;              /* its length (bytes) */
    uint32_t token_pieces;              /* pieces of a chunked token */
    uint8_t udp_connected;              /* the UDP socket is connected */
    uint8_t stop_by_app;                /* probing stopped by the application */
    int32_t listen_dst_state;           /* destination-address state of a listening socket */
    /* Datagram path (vrel_udp.h, vrel_ctldgram.h, vrel_pmtu.h, vrel_pace.h) */
    uint32_t probe_seq;            /* sequence of the path probe being sent or answered */
    uint32_t probe_size;           /* that probe's size (bytes, IP and UDP headers included) */
    uint64_t probe_origin;         /* monotonic time at the start of UDP set-up (us); 0 unknown */
    uint8_t *send_buf;             /* data-datagram send buffer: 16-byte header, one block, the
                                      16-byte check value (owned; freed by vrel_session_fini) */
    uint32_t send_buf_len;         /* its size (bytes) */
    struct vrel_replay *rx_replay; /* encrypted data datagrams accepted, by counter and block
                                      (owned; freed by vrel_session_fini) */
    uint32_t rex_poll_usec;        /* retransmission poll interval (us) */
    uint32_t rex_num;              /* retransmission requests per poll */
    rtt_t rtt;                     /* network RTT estimator */
    r_ott_t ott;                   /* one-way transit with skew fit */
    struct vrel_ctlpdu_freq *ctl_freq; /* session-control schedule (vrel_ctlsched.h) */
    struct vrel_ctl_state *ctl;        /* what session-control components carry (vrel_ctlsched.h) */
    vrel_session_stats_t stats;        /* statistics block */
    vrel_ds_blockio_ops_t blockio;     /* block-I/O table (data-session layer) */
    uint8_t closing;                   /* set when close begins (atomic) */
    uint8_t closing2;                  /* cleared with |closing| by set-up */
    uint8_t close_cancel;              /* 1: the application cancelled; the close exchange
                                          waits no longer for the peer (atomic) */
    uint8_t validation_ended;          /* 1: the receiver's end abandoned the validations of its
                                          files; no more are asked (the validator's lock) */
    uint8_t error_named_by_peer;       /* 1: |error|'s code is the one the peer's abort named by
                                          its message; the peer's close has the last word (the
                                          work loop, before close) */
    void *fastlookup[4];               /* block map cursors: TRANSMITTER, RECEIVER, RCVR_RING,
                                          RECV_REX (data-session layer) */
    uint16_t ctl_len;                  /* length of the PDU in |ctl_buf| */
    uint8_t ctl_buf[VREL_CTL_BUF_SIZE]; /* one control PDU */

    /* Data transmitter (flags atomic) */
    int32_t tx_shutdown;        /* 1: end the loop */
    int32_t tx_abort;           /* why it ended early (vrel_tx_abort_reason_t; 0 normal) */
    int32_t tx_running;         /* 1 while the thread runs */
    int32_t tx_started;         /* set once under |thread_mutex| */
    int32_t tx_data_done;       /* 1: it ended at the end of the session's data */
    zv_thread_t tx_thread;      /* its thread; 0 none */
    uint64_t tx_block;          /* highest new block sent */
    uint64_t tx_next_block;     /* next block to send */
    uint64_t tx_progress_block; /* lowest block the receiver lacks */
    uint64_t calc_rate;         /* the pace rate, the receiver's least rate: vrel_rate_calc_* */
    struct rbt *rex_tree;       /* received retransmission requests (owned by it) */
    struct vrel_xfer *xmitting_xfer; /* file being transmitted (data-session layer) */
    struct vrel_dtx *tx;             /* private state of the transmitter */

    /* Retransmission requests taken (transmitter; vrel_ctldgram.cpp) */
    uint64_t rexreq_taken[VREL_REXREQ_TAKEN]; /* fingerprints of the last ones */
    uint32_t rexreq_taken_count;              /* how many; the next goes to this modulo
                                                 VREL_REXREQ_TAKEN */

    /* Data receiver (flags atomic) */
    int32_t rx_shutdown;                   /* 1: end the loop */
    int32_t rx_abort;                      /* why it ended early (vrel_rx_abort_reason_t) */
    int32_t rx_running;                    /* 1 while the thread runs */
    int32_t rx_started;                    /* set once under |thread_mutex| */
    int32_t rx_data_done;                  /* 1: it ended at the end of the session's data */
    zv_thread_t rx_thread;                 /* its thread; 0 none */
    int32_t rx_idle;                       /* 1 while no file runs (data-session layer) */
    vrel_dthread_wake_t rx_wake;           /* wakes its wait for request events (opened by it,
                                              closed at release) */
    uint64_t rx_next_block;                /* next block expected */
    uint64_t rx_block;                     /* highest block seen */
    uint64_t last_block;                   /* last block of the session; 0 while unknown */
    uint64_t first_block_mark;             /* the session's first block mark */
    uint64_t last_block_mark;              /* the session's last block mark */
    uint32_t dsack[VREL_DSACK_ENTRIES];    /* data-session acknowledgement vector */
    uint32_t dsack_be[VREL_DSACK_ENTRIES]; /* the same, big-endian */
    uint32_t dsack_index;                  /* its write index */
    uint32_t dsack_seq;                    /* its sequence number */
    rex_t *rex;                            /* retransmission table (owned by the receiver) */
    struct vrel_drx *rx;                   /* private state of the receiver */

    /* Manifest and events */
    zv_file_t manifest_file;            /* the manifest's file */
    char *manifest_buf;                 /* its name buffer (owned by the manifest) */
    vrel_event_handler_t *handler_slot; /* heap cell holding the event handler */
    vrel_event_queue_t *events;         /* the event queue */
    vrel_event_t *event_current;        /* event being handled (event thread); NULL between */
    zv_thread_t event_thread;           /* the event thread; 0 none */
    int32_t event_state;                /* 1 started, 2 stopped (event handler) */
    struct vrel_progress_hooks *hooks;  /* the SDK's progress hooks, or NULL */
    void (*rate_cb)(void *user);        /* rate-statistics callback, or NULL */
    void *rate_cb_user;                 /* its user data */
    proto_blocknum_t blocknum;          /* block-number codec state */
    uint8_t close_rcvd;                 /* the peer's CloseSession header was read */
    uint16_t close_hdr_len;             /* its length */

    /* Data-session layer. Its sender and receiver work states (source_ctx,
     * sink_ctx) belong to this session part: the layer keeps the records (in
     * its tail of the larger record) and points these at them before a work
     * loop starts, so that this layer's threads and the event handler reach
     * them through the session part alone. */
    struct vrel_ds_source_ctx *source_ctx; /* sender work state (data-session layer) */
    struct vrel_ds_sink_ctx *sink_ctx;     /* receiver work state (data-session layer) */
    struct eventq *req_q;                  /* requests to the data thread */
    struct eventq *rsp_q;                  /* responses to the work loop */
    struct dbfmap *dbfmap;                 /* block-to-file map */
    struct vrel_ds_ring *ring;             /* disk ring */
    zv_thread_t disk_thread;               /* disk writer; 0 none */
    uint8_t *spare_block;                  /* spare block buffer */
    uint32_t src_state;                    /* 0x1 all sources added, 0x2 waiting for added paths,
                                              0x4 argument list ended */
    uint64_t arg_seq;                      /* argument sequence counter */
    zv_thread_t addpath_thread;            /* add-path thread; 0 none */
    int32_t addpath_stop;                  /* 1: stop it (atomic) */
    uint64_t docroot_checked;              /* docroot checks: examined */
    uint64_t docroot_rejected;             /* rejected */
    uint64_t docroot_accepted;             /* accepted */
    uint8_t ear_encrypt;                   /* at-rest: encrypt */
    uint8_t ear_decrypt;                   /* at-rest: decrypt */
    uint8_t inline_decrypt;                /* inline decryption */
    void *ear_state;                       /* at-rest encryption state */
    void *kv_db;                           /* node-database handle */
    char *tenant_id;                       /* tenant id (owned by the layer that sets it) */
    uint8_t activity_logging;              /* activity records on */
    uint8_t event_logging;                 /* event records on */
    uint8_t start_spec_logged;             /* the start spec was logged */
    void *kv_log_q;                        /* transfer-log queue */
    void *kv_log_item;                     /* item in hand */
    zv_thread_t kv_log_thread;             /* transfer-log thread; 0 none */

    /* Thread start and stop */
    zv_mutex_t thread_mutex; /* guards starting and stopping the data thread */
    zv_cond_t thread_cond;   /* signalled when a data thread has started */
    uint32_t init_flags;     /* parts of the defaults made (for vrel_session_release) */

    /* Rate modules */
    struct vrel_rate_module_set *rate_modules; /* the set (owned by the rate modules) */
    struct vrel_rate_module *net_module;       /* the NET module of the set */
    struct vrel_rate_module *io_module;        /* the disk-I/O module */
    rtt_t *io_rtt;                             /* the I/O module's own RTT estimator */
    uint32_t io_buf_size;                      /* its buffer size (units) */
    float io_min_fill;                         /* minimum fill */
    float io_target_fill;                      /* target fill */
    struct vrel_brtt_autocorrect *brtt_ac;     /* base-RTT autocorrection state */
    vrel_rate_stats_t rate_stats;              /* the receiver's rate statistics, which its data
                                                  thread samples and the NET module reads */
    uint8_t bwsched_ref;                       /* 1 while the session holds a reference on the
                                                  bandwidth scheduler (negotiation to close) */

    uint32_t close_timeout;           /* seconds, default 120 */
    char **src_paths;                 /* working source list (data session), or NULL */
    uint32_t src_count;               /* its paths */
    vrel_auth_t auth;                 /* how the session was authenticated */
    char *head_token;                 /* head token (TLV 161; owned) */
    char *subchunk_token;             /* current token piece (TLV 162; 128-byte buffer, owned) */
    uint32_t token_piece_next;        /* index of the next token piece */
    void *token_split;                /* token splitter (authtoken_split_t) */
    void *token_dechunker;            /* token dechunker (authtoken_dechunker_t) */
    void *token_validator;            /* token validator */
    zv_concurrent_queue_t *addpath_q; /* received AddPath PDUs queued while the current
                                         path-chunk slot is in use: each item a 2-byte
                                         length (host order) and the PDU, from the engine's
                                         allocator (freed with vrel_mem_free) */
    vrel_delete_ctx_t delete_ctx;     /* remote-delete context */
    void *file_ids;                   /* file-id tree (zv_binary_tree_t; owned) */
    uint8_t sources_pending;          /* 1 while sources are awaited */
} vrel_session_t;

/* ---- Fields that other threads write while the record is shared ---- */

/* A field of the statistics block: adds |n|, sets, reads (see the block). */
static inline void vrel_stat_add(uint64_t *field, uint64_t n) {
    __atomic_fetch_add(field, n, __ATOMIC_RELAXED);
}
static inline void vrel_stat_set(uint64_t *field, uint64_t value) {
    __atomic_store_n(field, value, __ATOMIC_RELAXED);
}
static inline uint64_t vrel_stat_get(const uint64_t *field) {
    return __atomic_load_n(field, __ATOMIC_RELAXED);
}
static inline uint32_t vrel_stat_get32(const uint32_t *field) {
    return __atomic_load_n(field, __ATOMIC_RELAXED);
}
static inline float vrel_stat_getf(const float *field) {
    float value;
    __atomic_load(field, &value, __ATOMIC_RELAXED);
    return value;
}

/*
 * Copies |session|'s statistics block into |dst|, each field loaded
 * atomically: safe on any thread while the session's threads count. NULL
 * |dst| is ignored; a NULL |session| gives zeros.
 */
void vrel_session_stats_read(const vrel_session_t *session, vrel_session_stats_t *dst);

/* The state word, read atomically; 128 when the error record holds a code. */
ZV_EXPORT uint16_t vrel_session_state_get(const vrel_session_t *session);

/* Writes the state word atomically. */
ZV_EXPORT void vrel_session_state_set(vrel_session_t *session, uint16_t state);

/*
 * The peer's UDP address, its length and port (host order) as UDP set-up
 * learns them. Set-up runs on the caller's thread while the event thread
 * may already report the session (its start summary, actions, management
 * messages), so both sides go through these two under the session's rate
 * lock. |set| with a NULL |addr| changes nothing; |get| fills |addr| (may be
 * NULL) and |port| (may be NULL), zeroes for a NULL |session|.
 */
ZV_EXPORT void vrel_session_set_peer_udp(vrel_session_t *session, const zv_sock_addr_t *addr,
                                         uint32_t addr_len, uint16_t port);
ZV_EXPORT void vrel_session_get_peer_udp(const vrel_session_t *session, zv_sock_addr_t *addr,
                                         uint16_t *port);

ZV_END_DECLS

#endif /* VREL_SESSION_TYPES_H */
