/*
 * vrel_ds_srcqueue.h - the sender's shared layer: the queue moves, the sender's items and the
 * messages every stage sends.
 *
 * The sender is laid out by role, each file one loop or stage with its helpers, and the calls
 * run one way, down from the loop to its stages and from the stages to this layer:
 *
 *   vrel_ds_source     the source work loop (set-up, passes, shut-down)
 *   vrel_ds_srcmsg     the requests and the messages the loop reads (answers, notices, added paths)
 *   vrel_ds_srcarg     the argument intake and the job-size thread ("zv-precalc")
 *   vrel_ds_srcscan    the path scanner and the file announcer (arguments become items)
 *   vrel_ds_srcpath    the path rules: skips, docroot containment, the path cache, prerun errors
 *   vrel_ds_srcxmit    the sender's side that the transmitter, the glue and the statistics call
 *   vrel_ds_srcqueue   this layer: moves between the queues, items made and freed, the
 *                      messages out (requests, error and session notifications), and the
 *                      small helpers every module of the sender uses (declared here once)
 *
 * Everything here runs on the task thread unless its comment says otherwise; a move that other
 * threads can see takes the queue mutex (vrel_ds_source_ctx.h gives the lock order).
 */
#ifndef VREL_DS_SRCQUEUE_H
#define VREL_DS_SRCQUEUE_H

#include <stdint.h>

#include "datasess_pdu.h"
#include "vrel_ds_item.h"
#include "vrel_ds_session.h"
#include "vrel_ds_source_ctx.h"
#include "vrel_ds_stats.h"
#include "zv_defs.h"
#include "zv_file.h"
#include "zv_queue.h"

ZV_BEGIN_DECLS

/* ---- Shared by the sender's modules (task thread) ------------------------- */

/* The queue |id| of |ctx|. */
queue_t *source_q(vrel_ds_source_ctx_t *ctx, int id);

/*
 * Fails |ds|, a file the application stopped before it ran (taken out of its
 * queue by the caller), with engine error 90: releases its source and
 * read-ahead, counts and reports it, tells the peer when |tell_peer| (the
 * receiver answered it), and moves it to SOURCE_CLEAN_Q. Task thread; the
 * caller holds no lock.
 */
void source_fail_stopped(vrel_ds_source_ctx_t *ctx, datasess_t *ds, int tell_peer);

ZV_END_DECLS

#ifdef __cplusplus
/* The sender's own: C++ linkage inside zv_source, never a global name. */
namespace zv_source {

/* ---- Small helpers every sender module uses ---------------------------------- */

/* The sender context of |d| (its |source_rec|). */
vrel_ds_source_ctx_t *ctx_of(vrel_ds_session_t *d);
/* The engine session the sender context |c| belongs to. */
vrel_session_t *sess_of(vrel_ds_source_ctx_t *c);
/*
 * Items in the queue |id| of |c|; the caller holds the lock of that queue (the queue mutex, or
 * the argument or job-size mutex for their queues) unless only the task thread touches it.
 */
uint32_t qlen(vrel_ds_source_ctx_t *c, int id);
/* 1 when the queue |id| of |c| is below its admission threshold (under the same lock). */
bool admits(vrel_ds_source_ctx_t *c, int id);
/* No item waits before SOURCE_RUNNING_Q (the argument and job-size queues aside). Under the queue
 * mutex. */
bool nothing_before_running(vrel_ds_source_ctx_t *c);
/* What the item |ds| announces. */
bool is_file(const datasess_t *ds);
bool is_dir(const datasess_t *ds);
/*
 * Whether the receiver decrypts the file |path| of |size| bytes on arrival: a server that sends
 * for a client that asked to decrypt, a name ending ".zevora-env" and room for an at-rest record.
 * Its stored record then never reaches the application (the request announces the plain size, the
 * job size counts it).
 */
bool decrypted_on_arrival(const vrel_session_t *s, const char *path, uint64_t size);
/* Counts one event of the sender's process-wide statistics. */
void count_stat(vrel_ds_src_counter_t which);
/* Ends the loop: the session's |work_ended| set under its ds_mutex. */
void set_work_ended(vrel_ds_source_ctx_t *c);
/* A smoothed latency: 90% of the old value and 10% of the new; the first sample as it is. */
uint64_t smooth(uint64_t old, uint64_t sample);

/* The storage instance the sender reads through: the docroot's, else the direct one. */
pvcl_t *pvcl_of(vrel_ds_session_t *d);

/*
 * Numbers |ds| and queues it in SOURCE_NEW_Q; with |vio_opened| it first gets its chunk mapper
 * on its open storage handle, with the chunk size the handle carries (the storage instance is
 * not called: the caller holds the queue mutex, and the open completion runs inside the
 * instance's callback). Returns 0; EINVAL for a handle without a chunk size, ENOMEM.
 */
int add_datasess_locked(vrel_ds_session_t *d, datasess_t *ds, int kind, zv_file_t *fd,
                        int vio_opened);

/*
 * Sends the message in |scratch| (type |type|, already encoded) on the
 * control feed: 0 when it went out whole; -1 after "source_send_pdu: Send
 * error, pdu type %s, bytes_sent %d" with abort code 2 (failed) or 3 (sent
 * short: the peer may have half a message). A request is gathered for the
 * loop's next write (vrel_ds_ctlout.h); any other message sends what was
 * gathered before it.
 */
int _source_send_pdu(vrel_ds_source_ctx_t *ctx, int type, datasess_scratch_pdu_t *scratch);

/* Sends the gathered requests: 0, or -1 as _source_send_pdu. */
int _source_send_gathered(vrel_ds_source_ctx_t *ctx);

/* Sends the error notification in |scratch|; a failure sets abort code 9. */
int _source_send_ds_err_notfn(vrel_ds_source_ctx_t *ctx, datasess_scratch_pdu_t *scratch, int code);

/* Builds and sends the session notification with |reason| and the session's error text. */
void _source_local_abort(vrel_ds_source_ctx_t *ctx, uint32_t reason);

/*
 * Moves |ds| to SOURCE_CLEAN_Q: releases its source and read-ahead, counts
 * its completion. The caller holds the queue mutex.
 */
void _source_moveto_clean(vrel_ds_source_ctx_t *ctx, datasess_t *ds);

/*
 * Admits the head of SOURCE_READY_Q to SOURCE_RUNNING_Q (posting an XMIT
 * event when |xmit|); the item or NULL. The caller holds the queue mutex.
 */
datasess_t *_source_moveto_running(vrel_ds_source_ctx_t *ctx, int xmit);

/* Removes |ds| from whatever queue it is in (the caller holds the queue mutex when needed). */
void _source_unqueue(datasess_t *ds);

/* 1 when |ds| sits in the queue |id| of |ctx|. */
int _source_in_q(vrel_ds_source_ctx_t *ctx, datasess_t *ds, int id);

/* Appends |ds| to the queue |id| (its embedded link). 0 or -1. */
int _source_enqueue(vrel_ds_source_ctx_t *ctx, datasess_t *ds, int id);

/* A sender item for |arg| (copied); the loop counts it active. 0, or 26 (no memory). */
int _source_datasess_create(datasess_t **out, vrel_ds_session_t *session, const vrel_ds_arg_t *arg);

/*
 * Numbers |ds| (next ds id and file number), sets its kind, identity and
 * at-rest nonce, takes over |fd| (may be NULL), sets up its chunk mapper
 * when |vio_opened| (its storage handle is open) and appends it to
 * SOURCE_NEW_Q. Returns 0 or -1 (no memory for the mapper).
 */
int _source_add_datasess(vrel_ds_session_t *session, datasess_t *ds, int kind, zv_file_t *fd,
                         int vio_opened);

/* Destroy callbacks of the queues: an item, an argument, a directory argument. */
void _source_ds_destroy_func(void *ds);

void _source_arg_destroy_func(void *arg);

void _source_dirname_destroy_func(void *arg);

} // namespace zv_source
#endif

#ifdef __cplusplus
#include "zv_thread.h"

namespace zv_source {

using ctx_t = vrel_ds_source_ctx_t;

/* Holds the queue mutex for a move, with the busy mark the dumps show. */
class QLock {
public:
    explicit QLock(ctx_t *c) : c_(c), g_(&c->q_mutex) {
        __atomic_store_n(&c_->q_busy, 1u, __ATOMIC_RELAXED);
    }
    ~QLock() { __atomic_store_n(&c_->q_busy, 0u, __ATOMIC_RELAXED); }
    QLock(const QLock &) = delete;
    QLock &operator=(const QLock &) = delete;

private:
    ctx_t *c_;
    zv::mutex_guard g_;
};

/* Takes the head of the queue |id| of |c| under the queue mutex; NULL when it is empty. */
void *take_head(ctx_t *c, int id);

/* Counts a sender item done or failed, in the statistics and the loop's own counts. */
void count_item_outcome(ctx_t *c, bool failed);

/* A file that failed on this end, as the peer hears of it. */
struct FileError {
    uint32_t ds_id;    /* its item's id; 0 when it failed before it had a request */
    uint32_t file_id;  /* its file number */
    int32_t code;      /* the error code */
    int32_t sys_errno; /* the system error; 0 none */
    const char *text;  /* the error's text, or NULL (cut to the notification's room) */
    const char *path;  /* the name the peer knows it by, or NULL (cut likewise) */
};

/*
 * Tells the peer that a file failed on this end: an error notification, issued by the sender.
 * One that cannot be built logs "|who|: Error building DS error notification PDU" and sets
 * |build_abort|; one that cannot be sent sets abort code 9. 0 when it went out, else -1.
 */
int notify_peer(ctx_t *c, const FileError &e, const char *who, uint32_t build_abort);

/* Tells the peer that |ds| failed here with its error (abort code 10 when it cannot be built). */
void notify_failed(ctx_t *c, datasess_t *ds);

} // namespace zv_source
#endif

#endif /* VREL_DS_SRCQUEUE_H */
