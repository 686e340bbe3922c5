/*
 * vrel_ds_source_ctx.h - the sender's work state (source context): the
 * record the source work loop, its scanning, its requests and responses,
 * its argument list and its job-size thread share for one session.
 *
 * The record is part of the data-session record (vrel_ds_session_t
 * |source_rec|); the session part's |source_ctx| points at it. The source
 * work loop (vrel_ds_source.h) zeroes it and sets it up when it starts and
 * takes it down when it ends; |live| says, under the session's ds_mutex,
 * whether it is set up, so that threads outside the loop (an application
 * adding paths to a persistent session, the management channel) never touch
 * a lock that is not there.
 *
 * Items move through fourteen named queues (|qtab|, in queue-id order, the
 * ids below). Queues that other threads touch are guarded by |q_mutex|; the
 * others belong to the loop's thread.
 *
 * Locks, in this order (never the reverse; the loop never holds one while
 * it waits):
 *   the session's ds_mutex
 *     -> |arg_mutex|     SOURCE_ARG_Q and the argument-list flags
 *     -> |precalc_mutex| SOURCE_PRECALC_Q and |precalc_cond|
 *     -> |q_mutex|       every move between the queues that other threads
 *                        reach (open completion, the transmitter's
 *                        last-block step and read-ahead)
 *       -> the session's event-queue pair lock (eventq.h, a leaf): the XMIT
 *                        and XMIT_ABORT requests are posted under |q_mutex|
 *   |addpath_mutex| with |addpath_cond|: the add-path hand-over (a leaf; the
 *                        idle test takes it under ds_mutex).
 *   |named|'s own mutex: the sources the application named (a leaf; an add
 *                        takes it under |arg_mutex|).
 * A storage instance delivers its open completions with its own instance
 * mutex held, which therefore comes before ds_mutex. Nothing of the sender
 * calls into a storage instance while it holds ds_mutex or |q_mutex|, nor
 * from inside the instance's callback: the open completion takes the chunk
 * size from the opened handle, and anything else storage is asked waits for
 * the loop (which holds no lock then).
 */
#ifndef VREL_DS_SOURCE_CTX_H
#define VREL_DS_SOURCE_CTX_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "datasess_pdu.h"
#include "vrel_ds_ctlin.h"
#include "vrel_ds_ctlout.h"
#include "pvcl_types.h"
#include "vrel_ds_named.h"
#include "vrel_ds_queue.h"
#include "vrel_io.h"
#include "zv_defs.h"
#include "zv_thread.h"

ZV_BEGIN_DECLS

struct vrel_ds_session;
struct datasess;
struct vrel_ds_arg;
struct pvcl_dir;

/* The queues of the sender, by id. */
enum {
    SOURCE_RETRY_Q = 0,      /* arguments whose open failed for want of descriptors */
    SOURCE_ARG_Q = 1,        /* source arguments; a NULL entry ends the list */
    SOURCE_DIR_Q = 2,        /* directories waiting to be listed */
    SOURCE_OPEN_ASYNC_Q = 3, /* items whose storage open is in progress */
    SOURCE_OPEN_ERR_Q = 4,   /* items whose storage open failed */
    SOURCE_NEW_Q = 5,        /* items just created */
    SOURCE_ATTRPREP_Q = 6,   /* items with prepared attributes */
    SOURCE_DSREQ_SENT_Q = 7, /* items whose request was sent */
    SOURCE_READY_Q = 8,      /* items answered NEED_XFER, waiting to run */
    SOURCE_RUNNING_Q = 9,    /* items being transmitted */
    SOURCE_CLEAN_Q = 10,     /* items whose transmission ended or that need none */
    SOURCE_DISP_Q = 11,      /* items reported to the event thread */
    SOURCE_DONE_Q = 12,      /* items to free */
    SOURCE_PRECALC_Q = 13,   /* argument copies for the job-size thread */
    SOURCE_Q_COUNT = 14
};

/* Argument-list flags (the session part's |src_state|). */
#define SOURCE_ARGS_ALL_ADDED 0x1u /* the end mark was taken */
#define SOURCE_ARGS_WAITING 0x2u   /* the loop waits for added arguments */
#define SOURCE_ARGS_FINAL 0x4u     /* the list is finalised: no argument is accepted */

/* Abort codes of the loop (|abort_code|). */
enum {
    SOURCE_ABORT_ACT_DONE = 1,       /* the process-wide stop flag was set */
    SOURCE_ABORT_SEND = 2,           /* sending a message failed */
    SOURCE_ABORT_SEND_SHORT = 3,     /* a message was sent short */
    SOURCE_ABORT_XMIT_NOMEM = 5,     /* no memory for an XMIT event */
    SOURCE_ABORT_HDR = 6,            /* a message header could not be decoded */
    SOURCE_ABORT_REQ_ENC = 7,        /* a request could not be encoded */
    SOURCE_ABORT_ABORT_NOMEM = 8,    /* no memory for an XMIT_ABORT event */
    SOURCE_ABORT_DSERR_SEND = 9,     /* sending an error notification failed */
    SOURCE_ABORT_DSERR_STOPPED = 10, /* building the notification of a stopped item failed */
    SOURCE_ABORT_DSERR_PRERUN = 11,  /* building the notification of a prerun error failed */
    SOURCE_ABORT_XMTR_START = 13,    /* the data transmitter could not be started */
    SOURCE_ABORT_XMTR_DOWN = 14,     /* the data transmitter shut down */
    SOURCE_ABORT_STALLED_MSG = 15,   /* a message did not arrive whole in its time */
    SOURCE_ABORT_BAD_NOTICE = 16,    /* a file notice did not parse or named no item ever sent */
    SOURCE_ABORT_BAD_MESSAGE = 17    /* a message the loop cannot match to what it asked */
};

/* Bits of a sender item's |val_state|. */
#define SOURCE_DS_PEER_ERROR 0x100u   /* its error came from the peer */
#define SOURCE_DS_QUEUED_BYTES 0x200u /* its size is counted in the session's queued bytes */
#define SOURCE_DS_UNSETTLED 0x400u    /* transmitted, its outcome counted once its verdict is in */
#define SOURCE_DS_STOPPED 0x800u      /* the application stopped it while its request waited */
#define SOURCE_DS_ABORT_ASKED 0x1000u /* the transmitter was asked to abort it (one XMIT_ABORT) */
#define SOURCE_DS_VAL_START 0x10u     /* the peer's start validation failed (108) */
#define SOURCE_DS_VAL_STOP 0x20u      /* the peer's stop validation failed (109) */
#define SOURCE_DS_VAL_THRESH 0x40u    /* the peer's threshold validation failed (110) */

/* Sizes. */
#define SOURCE_PATH_ROOM 4097  /* the prerun error's path (bytes) */
#define SOURCE_NOTE_SIZE 64    /* the last running-queue note (bytes) */
#define SOURCE_READY_HIST 49   /* READY lengths 0..47 and one bucket for 48 or more */
#define SOURCE_RUNNING_HIST 33 /* RUNNING lengths 0..32 after an admission */
#define SOURCE_RUNNING_MAX 32  /* items in SOURCE_RUNNING_Q at most */
#define SOURCE_STAGE_MAX 128   /* items in each early stage at most */
#define SOURCE_STOPS_MAX 16    /* stops by name waiting for the loop at most */
#define SOURCE_QUEUED_BYTES_MAX 107374182400ull /* files queued for sending at most (bytes) */
/* Paths the peer added (ADD) that wait in SOURCE_ARG_Q at most, and the bytes they and their
 * copies for the job-size thread hold at most: the loop takes the peer's paths as its pipeline
 * frees (SOURCE_STAGE_MAX items a stage), and one more past either bound ends the session. The
 * paths alone stay within the bytes (an argument holds three path rooms of PATH_MAX, some
 * 12 KiB); with their copies the bytes bound first. */
#define SOURCE_PEER_ARGS_MAX 8192u
#define SOURCE_PEER_ARG_BYTES_MAX (128ull << 20)

/* A stop by name waiting for the loop (source_stop_arg). */
typedef struct vrel_ds_src_stop {
    char *name;                           /* the name fragment (heap) */
    uint32_t running[SOURCE_RUNNING_MAX]; /* ds ids of the files it named that were running when
                                             it came: the transmitter's cancel has those */
    uint32_t running_count;               /* entries of |running| */
} vrel_ds_src_stop_t;

/* A failure found before an item had a request (one pending at a time). */
typedef struct vrel_ds_prerun_err {
    uint32_t pending;            /* 1 while it waits to be reported */
    char path[SOURCE_PATH_ROOM]; /* the path concerned */
    int32_t code;                /* data-session error code (VREL_ERR_*) */
    int32_t sys_errno;           /* system error; 0 none */
    struct datasess *ds;         /* the item, or NULL */
    struct vrel_ds_arg *arg;     /* the argument (owned while pending), or NULL */
    uint32_t ds_id;              /* 0 */
    uint32_t file_num;           /* the item's file number, or the next one */
} vrel_ds_prerun_err_t;

/* Pipeline instrumentation (statistics lines at the end of the loop). */
typedef struct vrel_ds_src_instru {
    uint32_t ready_empty;                       /* 1 while READY is empty */
    uint32_t ready_empty_count;                 /* times it became empty */
    struct timeval ready_empty_since;           /* when it did last */
    uint64_t ready_refill_usec;                 /* smoothed READY-refill latency (us) */
    uint32_t ready_peak;                        /* READY peak length */
    uint32_t ready_hist[SOURCE_READY_HIST];     /* READY length at each admission to RUNNING */
    uint32_t pipe_empty_count;                  /* admissions that found the pipeline empty */
    uint32_t running_full;                      /* 1 while RUNNING is full */
    uint32_t running_full_count;                /* times it became full */
    struct timeval running_full_since;          /* when it did last */
    uint64_t running_full_usec;                 /* smoothed RUNNING-full latency (us) */
    uint32_t running_peak;                      /* RUNNING peak length */
    uint32_t admissions;                        /* admissions to RUNNING */
    uint32_t running_hist[SOURCE_RUNNING_HIST]; /* RUNNING length after each admission */
    uint32_t running_mean;                      /* mean RUNNING length (computed at the end) */
} vrel_ds_src_instru_t;

/* Message counters of the loop. */
typedef struct vrel_ds_src_counters {
    uint32_t passes;            /* loop passes */
    uint32_t reads;             /* reads of the control feed */
    uint32_t rsp_in;            /* responses in */
    uint32_t dserr_in;          /* error notifications in */
    uint32_t sesserr_in;        /* session notifications in */
    uint32_t msgs_in;           /* messages in */
    uint32_t req_out;           /* requests out (gathered ones once gathered) */
    uint32_t sends;             /* send attempts */
    uint32_t dserr_out;         /* error notifications out */
    uint32_t sesserr_out;       /* session notifications out */
    uint32_t msgs_out;          /* messages out */
    uint32_t dirs_opened;       /* directories opened */
    uint32_t dirs_closed;       /* directories closed */
    uint32_t dirs_empty;        /* directories found empty */
    uint32_t dir_entries_added; /* entries added from the current directory */
    uint32_t files_opened;      /* files opened */
    uint32_t items_closed;      /* items closed */
    uint32_t items_added;       /* items added */
} vrel_ds_src_counters_t;

/* Latencies of the loop. */
typedef struct vrel_ds_src_latency {
    struct timeval last_rsp_in;  /* latest response in */
    struct timeval last_req_out; /* latest request out */
    uint32_t req2rsp;            /* latest request-to-response delay (10 us units) */
    uint32_t req2rsp_net;        /* the same less the peer's own delay (10 us units) */
    uint32_t peer_rsp_delay;     /* the peer's reported response delay (10 us units) */
    uint64_t peer_queue_usec;    /* the receiver's queue delay (us) */
    uint64_t peer_compare_usec;  /* the receiver's compare delay (us) */
} vrel_ds_src_latency_t;

/* Reading state of the message being read. */
typedef struct vrel_ds_src_rdstate {
    uint32_t got;         /* bytes read of the current message */
    uint32_t hdr_decoded; /* 1 once its header was decoded */
    uint8_t type;         /* its type */
    uint8_t subtype;      /* its subtype */
    uint32_t hdr_len;     /* header length (4) */
    uint32_t body_len;    /* body length */
} vrel_ds_src_rdstate_t;

/* The source context. */
typedef struct vrel_ds_source_ctx {
    struct vrel_ds_session *session; /* the owning data session */
    zv_feed_t *feed;                 /* the control feed */
    vrel_ds_ctlout_t ctlout;         /* requests gathered for one write (the loop's) */
    vrel_ds_ctlin_t ctlin;           /* answers and notices taken together (the loop's) */
    uint8_t feed_nb;                 /* its read descriptor is non-blocking (set at set-up) */
    zv_mutex_t q_mutex;              /* the queues other threads touch (see the top) */
    zv_mutex_t arg_mutex;            /* SOURCE_ARG_Q and the argument-list flags */
    zv_mutex_t precalc_mutex;        /* SOURCE_PRECALC_Q */
    zv_cond_t precalc_cond;          /* on precalc_mutex: wakes the job-size thread */
    zv_mutex_t addpath_mutex;        /* the add-path hand-over */
    zv_cond_t addpath_cond;          /* on addpath_mutex: wakes the add-path thread */
    vrel_ds_prerun_err_t prerun;     /* the pending prerun error */
    uint32_t abort_code;             /* SOURCE_ABORT_*; 0 while running */
    uint32_t abort_requested;        /* set by source_work_abort (under ds_mutex) */
    uint32_t abort_reason;           /* its reason (VREL_CLOSE_* / VREL_ABORT_*) */
    uint32_t peer_closed;            /* the control connection reached its end */
    int32_t read_error;              /* -1 after a failed read */
    uint32_t msg_partial;            /* 1 while a message has been read only in part */
    vrel_msg_clock_t msg_clock;      /* the time it has (the session time-out) */
    uint32_t purge;                  /* messages read are dropped (shutdown) */
    uint64_t skip_topdir_off;        /* length of the top directory left out of names */
    struct pvcl_dir *dir;            /* the directory being listed, or NULL */
    struct vrel_ds_arg *dir_arg;     /* its argument (owned while listed) */
    char *dir_path;                  /* its path (in |dir_arg|) */
    uint64_t destname_off;           /* destination-name offset of the current argument */
    uint32_t file_counter;           /* last file number given */
    uint32_t ds_counter;             /* last ds id given */
    uint32_t active;                 /* items created and not yet freed */
    uint32_t youngest_running;       /* ds id of the item last moved into RUNNING */
    uint32_t latest_lastblock;       /* ds id of the item whose last block went out last */
    time_t start_time;               /* when the loop started */
    vrel_ds_src_instru_t instru;     /* pipeline instrumentation */
    datasess_scratch_pdu_t req_out;  /* request out */
    datasess_scratch_pdu_t msg_in;   /* message in */
    vrel_ds_src_rdstate_t rd;        /* its read state */
    uint8_t *ctl_in;                 /* control PDUs in (AddPath, missives: up to 64 KiB; heap) */
    datasess_scratch_pdu_t sess_out; /* session notification out */
    datasess_scratch_pdu_t err_out;  /* error notification out */
    char textbuf[80];                /* system error texts for log lines */
    ds_sesserr_notfn_pdu_t sesserr;  /* the session notification sent or received */
    uint32_t local_reason;           /* the reason this end gave */
    uint32_t peer_reason;            /* the reason the peer gave */
    ds_dserr_notfn_pdu_t dserr_in;   /* the last error notification received */
    char note[SOURCE_NOTE_SIZE];     /* the last running-queue event */
    vrel_ds_src_counters_t counters; /* message and item counters */
    vrel_ds_src_latency_t latency;   /* latencies */
    uint32_t q_busy;                 /* 1 while |q_mutex| is held for a move (dumps only) */
    uint32_t dump;                   /* "State: Dump Qs" dumps at debug level 3 */
    uint32_t pass_work;              /* entries the scanning step added this pass */
    uint32_t open_limit;             /* an open failed for want of descriptors */
    vrel_ds_qtab_row_t qtab[SOURCE_Q_COUNT]; /* the queues, by id */

    /* Kept for the session rather than the process. */
    uint32_t live;              /* 1 while the record is set up (read under ds_mutex) */
    uint32_t args_taken;        /* arguments taken from SOURCE_ARG_Q */
    uint32_t scans;             /* argument-list scans made */
    uint32_t xattr_decided;     /* 1 once the metadata decision below was made */
    uint32_t xattr_from_file;   /* 1: metadata is loaded from its side file, else natively */
    uint32_t symlink_noted;     /* 1 once the job size noted that links count no bytes */
    char *srcbase;              /* the definition's srcbase (not owned), or NULL */
    uint64_t srcbase_len;       /* its length */
    int32_t srcbase_kind;       /* 0 file, 1 directory, 2 link, 4 missing or other */
    uint32_t follow_narrowly;   /* followed links must stay inside the docroot */
    zv_thread_t precalc_thread; /* the job-size thread; 0 none */
    uint32_t precalc_stop;      /* 1: the job-size thread ends (atomic) */
    uint64_t maio_calls;        /* read-ahead issue calls (log lines) */
    uint32_t xfers_passed;      /* file transfers passed (atomic; read by the SDK) */
    uint32_t xfers_failed;      /* file transfers failed (atomic) */
    uint32_t xfers_skipped;     /* file transfers skipped (atomic) */
    uint64_t final_block;       /* the session's last block once no file can follow; 0 while
                                   that is not known (atomic: the transmitter reads it) */
    uint64_t rsp_sess_last;     /* last session block of the latest range the peer gave */
    uint64_t rsp_block_room;    /* blocks of every item the peer answered so far: no range
                                   the peer gives reaches beyond it */
    vrel_ds_src_stop_t stops[SOURCE_STOPS_MAX]; /* the application's stops by name, for the
                                                   loop to stop the files not running yet
                                                   (under ds_mutex) */
    uint32_t stop_count;                        /* entries of |stops| */
    vrel_ds_named_t named; /* the sources the application named (a client's; a path the
                              peer adds must lie inside them) */

    /* What the peer has waiting (the bound of source_add_peer_arg). */
    uint32_t peer_args;      /* paths it added that wait in SOURCE_ARG_Q (under |arg_mutex|) */
    uint64_t peer_arg_bytes; /* the bytes they and their job-size copies hold (atomic) */
} vrel_ds_source_ctx_t;

ZV_END_DECLS

#endif /* VREL_DS_SOURCE_CTX_H */
