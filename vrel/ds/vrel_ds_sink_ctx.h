/*
 * vrel_ds_sink_ctx.h - the receiver's work state (the sink context) and the
 * names its modules share: the thirteen item queues, the per-item flag bits
 * kept in the receiver state (vrel_ds_rcv_t, vrel_ds_itemutil.h) and the
 * at-rest states of a received item.
 *
 * The context lives in the data-session record (|sink_rec|, vrel_ds_session.h)
 * and the session part's |sink_ctx| points at it while a receiving loop runs
 * and after it, so that the event thread, the storage worker, the data
 * receiver and the validators reach it through the session alone. The sink
 * loop (vrel_ds_sink.h) zeroes and fills it when it starts.
 *
 * Locks and their order: a storage instance's mutex (its open and close
 * events reach the receiver's handler under it, pvclntl.h) before the data
 * session's |ds_mutex| before |q_mutex|: no storage handle is opened or
 * closed under either of the latter. |arg_mutex| and |addpath_mutex| are
 * leaves. |q_mutex| guards the queues
 * other threads touch (OPEN_ASYNC, ATTRPREP, DSREQ_RECD, READY, RUNNING,
 * POST, POST_COMPLETE, the two validation queues, DONE) and the moves
 * between them; ARG is guarded by |arg_mutex|; NEW and NOX_DISP are the task
 * thread's (NOX_DISP also under |q_mutex|, since the response events that
 * take items out of it are handled on the task thread only, the lock is
 * taken for symmetry). Flags marked atomic are read and written with atomic
 * operations.
 */
#ifndef VREL_DS_SINK_CTX_H
#define VREL_DS_SINK_CTX_H

#include <stdint.h>

#include "datasess_pdu.h"
#include "vrel_ds_ctlin.h"
#include "vrel_ds_ctlout.h"
#include "vrel_ds_destname.h"
#include "vrel_ds_queue.h"
#include "vrel_io.h"
#include "zv_defs.h"
#include "zv_feed.h"
#include "zv_thread.h"

ZV_BEGIN_DECLS

struct vrel_ds_session;

/* The queues of the sink loop, by id (the rows of its queue table). */
typedef enum vrel_ds_sink_qid {
    SINK_ARG_Q = 0,                   /* added source paths for the peer; NULL ends the list */
    SINK_NEW_Q = 1,                   /* items just made from a request */
    SINK_DSREQ_RECD_Q = 2,            /* every item from request to response (second link) */
    SINK_OPEN_ASYNC_Q = 3,            /* items whose storage open runs */
    SINK_ATTRPREP_Q = 4,              /* items ready for the decision */
    SINK_READY_Q = 5,                 /* answered NEED_XFER, waiting to run */
    SINK_RUNNING_Q = 6,               /* being received */
    SINK_NOX_DISP_Q = 7,              /* no data, until the event thread reported them */
    SINK_POST_Q = 8,                  /* reception ended (and directories answered NO_XFER) */
    SINK_POST_COMPLETE_Q = 9,         /* storage close running */
    SINK_THRESHOLD_VALIDATION_Q = 10, /* waiting for the threshold validator */
    SINK_STOP_VALIDATION_Q = 11,      /* waiting for the stop validator */
    SINK_DONE_Q = 12,                 /* to notify and release */
    SINK_QUEUES = 13
} vrel_ds_sink_qid_t;

/* The loop's abort codes (logged "abort %d"). */
enum {
    SINK_ABORT_NO_ITEM = 1,          /* no item behind a non-empty NEW, or the process stop flag */
    SINK_ABORT_SEND = 2,             /* a send failed */
    SINK_ABORT_SHORT_SEND = 3,       /* a message went out short */
    SINK_ABORT_BAD_RESULT = 4,       /* a response result above 7 */
    SINK_ABORT_NOMEM_EVENT = 6,      /* no memory for a request event */
    SINK_ABORT_NO_READY_ITEM = 7,    /* the READY stage found no item */
    SINK_ABORT_NOMEM_ABORT = 8,      /* no memory for a RECV_ABORT event */
    SINK_ABORT_ERR_NOTFN_SEND = 9,   /* sending an error notification failed */
    SINK_ABORT_ERR_NOTFN_BUILD = 10, /* building one failed */
    SINK_ABORT_BAD_HEADER = 11,      /* a header could not be decoded */
    SINK_ABORT_RECEIVER_START = 13,  /* the data receiver could not start */
    SINK_ABORT_RECEIVER_DOWN = 14,   /* the data receiver shut down */
    SINK_ABORT_STALLED_MSG = 15,     /* a message did not arrive whole in its time */
    SINK_ABORT_BAD_MESSAGE = 16      /* a message the loop cannot match to what it holds */
};

/* Bits of vrel_ds_rcv_t.flags. */
#define VREL_DS_SINK_F_INPROGRESS 0x1u    /* data goes to the in-progress file */
#define VREL_DS_SINK_F_EXISTED 0x2u       /* the target existed */
#define VREL_DS_SINK_F_LINK 0x4u          /* the target is a symbolic link */
#define VREL_DS_SINK_F_DIR 0x8u           /* the target is a directory */
#define VREL_DS_SINK_F_NOTDIR 0x10u       /* the target is not a directory */
#define VREL_DS_SINK_F_SKIPPED 0x20u      /* skipped by the overwrite policy */
#define VREL_DS_SINK_F_UNTOUCHED 0x40u    /* the target is left as it is */
#define VREL_DS_SINK_F_LINK_RIGHT 0x80u   /* the link already holds the source's text */
#define VREL_DS_SINK_F_NEW 0x100u         /* the target did not exist or was removed */
#define VREL_DS_SINK_F_LINK_MADE 0x200u   /* a symbolic link was created */
#define VREL_DS_SINK_F_RANGED 0x800u      /* a byte range travels */
#define VREL_DS_SINK_F_PARALLEL 0x1000u   /* this session writes only its share of the file */
#define VREL_DS_SINK_F_REPLACES 0x2000u   /* the in-progress file replaces an existing target */
#define VREL_DS_SINK_F_PEER_ERROR 0x4000u /* the peer reported an error for the item */
#define VREL_DS_SINK_F_FD_LIMIT 0x8000u   /* the decision ran out of descriptors */
#define VREL_DS_SINK_F_COMPLETE 0x10000u  /* recorded complete without error (no data) */
#define VREL_DS_SINK_F_ZEVX_OPEN 0x20000u /* the resume record is open beside the target */
#define VREL_DS_SINK_F_FINISHED 0x40000u  /* its data file was finished or abandoned */
#define VREL_DS_SINK_F_OPENED 0x80000u    /* its storage object was opened (until settled) */
#define VREL_DS_SINK_F_STARTED 0x100000u  /* storage writing started: object cut to resume point */
#define VREL_DS_SINK_F_UNSEEN                                                                      \
    0x200000u /* storage target opened without a look: whether it                                  \
                 existed is not known */
#define VREL_DS_SINK_F_ABORT_ASKED                                                                 \
    0x400000u /* the receiver was asked to abort it (one RECV_ABORT) */
#define VREL_DS_SINK_F_INPROG_BUSY                                                                 \
    0x800000u /* another item, of this process or another, writes its target now */
#define VREL_DS_SINK_F_WAITED_FD 0x1000000u   /* its decision waited for descriptors */
#define VREL_DS_SINK_F_WAITED_BUSY 0x2000000u /* its decision waited for its busy target */
#define VREL_DS_SINK_F_OWN_BUSY                                                                    \
    0x4000000u /* its target's name holds the in-progress file of another item of the session */

/* At-rest states of a received item (vrel_ds_rcv_t.ear_state). */
#define VREL_DS_SINK_EAR_NONE 0      /* travels as it is */
#define VREL_DS_SINK_EAR_STORED 1    /* kept encrypted: its name gets ".zevora-env" */
#define VREL_DS_SINK_EAR_DECRYPTED 2 /* the key was unlocked: decrypted on arrival */
#define VREL_DS_SINK_EAR_MISMATCH 3  /* no key matched: delivered as it came */

/* The suffix of a file kept encrypted at rest. */
#define VREL_DS_EAR_SUFFIX ".zevora-env"

/* The receiver's work state. */
typedef struct vrel_ds_sink_ctx {
    struct vrel_ds_session *session; /* owning session */
    zv_feed_t *feed;                 /* the control feed */
    vrel_ds_ctlout_t ctlout;         /* responses and notices gathered for one write (the loop's) */
    vrel_ds_ctlin_t ctlin;           /* requests taken together (the loop's) */
    uint8_t feed_nb;                 /* its read descriptor is non-blocking (set at set-up) */
    zv_mutex_t arg_mutex;            /* guards SINK_ARG_Q (leaf) */
    zv_mutex_t q_mutex;              /* guards the shared queues (after ds_mutex) */
    zv_mutex_t addpath_mutex;        /* the add-path thread's mutex (leaf) */
    zv_cond_t addpath_cond;          /* "addpath_cond", on addpath_mutex */
    uint32_t post_blocked;           /* 1 while a storage close answered EBUSY (atomic) */
    uint32_t abort_code;             /* the loop's own reason to stop; 0 running */
    uint32_t abort_requested;        /* set by sink_work_abort (atomic) */
    uint32_t requested_reason;       /* its reason */
    uint32_t peer_closed;            /* the control stream ended */
    int32_t read_error;              /* -1 after a failed read */
    uint32_t partial;                /* 1 while a message is read only in part */
    vrel_msg_clock_t msg_clock;      /* the time it has (the session time-out) */
    uint32_t purge;                  /* 1 at shutdown: messages are dropped undecoded */
    uint32_t active;                 /* items made and not yet released (atomic) */
    uint32_t max_req_id;             /* the largest id a request was taken under (task thread) */
    int64_t t_start;                 /* start of the loop (s, monotonic) */
    datasess_scratch_pdu_t req_pdu;  /* the message being read */
    datasess_scratch_pdu_t rsp_pdu;  /* responses */
    datasess_scratch_pdu_t sess_pdu; /* session notifications */
    datasess_scratch_pdu_t err_pdu;  /* error notifications */
    uint8_t req_type;                /* decoded type of the message being read */
    uint8_t req_subtype;             /* its subtype */
    uint32_t len_hdr;                /* 4 once its header is decoded, else 0 */
    uint32_t len_payload;            /* its body length */
    uint32_t hdr_decoded;            /* 1 once its header is decoded */
    ds_sesserr_notfn_pdu_t sesserr;  /* the session notification last sent or received */
    uint32_t local_reason;           /* reason of the last local close or abort */
    uint32_t peer_reason;            /* reason the peer gave */
    uint64_t last_block;             /* highest session block handed out */
    uint32_t block_size;             /* bytes */
    vrel_ds_destinfo_t *dest;        /* the destination check record (names made under it) */
    /* Counters */
    uint32_t passes;                     /* loop passes */
    uint32_t reqs_in;                    /* requests in (atomic: the statistics line reads it on
                                            the data receiver) */
    uint32_t errs_in;                    /* error notifications in */
    uint32_t sess_in;                    /* session notifications in */
    uint32_t msgs_in;                    /* messages in */
    int64_t t_last_req;                  /* latest request in (s, wall clock) */
    uint32_t sends;                      /* sends attempted */
    uint32_t rsps_out;                   /* responses out (atomic, as |reqs_in|) */
    uint32_t errs_out;                   /* error notifications out */
    uint32_t sess_out;                   /* session notifications out */
    uint32_t msgs_out;                   /* messages out */
    int64_t t_last_rsp;                  /* latest response out (s, wall clock) */
    uint32_t req2rsp;                    /* latest request-to-response delay (10 us units) */
    vrel_ds_qtab_row_t que[SINK_QUEUES]; /* the queue table */
    uint32_t fd_limit;                   /* 1 after ENFILE/EMFILE: admission pauses (atomic) */
    uint32_t fd_tries;                   /* decisions in a row that ran out of descriptors while
                                            nothing else of the session could free one (the
                                            task thread's) */
    int64_t fd_since;                    /* since when decisions run out of descriptors (s,
                                            monotonic; 0: they do not; the task thread's) */
    int64_t busy_since;                  /* since when decisions wait for targets other items
                                            write (s, monotonic; 0: none waits; the task
                                            thread's): one session time-out for all of them */
    uint32_t shutdown;                   /* 1: the loop ends after this pass */
    uint32_t ready;                      /* 1 while the locks and queues exist */
    uint32_t xfers_passed;               /* files received without error or needing no data
                                            (atomic; read by the SDK) */
    uint32_t xfers_failed;               /* files that failed (atomic) */
    uint32_t xfers_skipped;              /* files that needed no data (atomic) */
    struct vrel_ds_sink_root *root;      /* the root the local targets are placed beneath
                                            (vrel_ds_sink_place.h), opened for the first item;
                                            NULL before, and through a storage instance */
    int32_t storage_confined;            /* a local-file storage instance narrowed to the
                                            receiver's root: 0 not yet, 1 done, else the errno
                                            of the attempt (the task thread's) */
    uint32_t umask_read;                 /* 1 once |file_umask| is read (the task thread's) */
    uint32_t file_umask;                 /* the process's file-creation mask then: the mode an
                                            in-progress file takes in place */
    uint32_t chunk_msgs_in;              /* |msgs_in| when the add-path pacing last looked */
    int64_t t_chunk_quiet;               /* since when nothing came in and no chunk went (s,
                                            monotonic; the task thread's) */
} vrel_ds_sink_ctx_t;

ZV_END_DECLS

#endif /* VREL_DS_SINK_CTX_H */
