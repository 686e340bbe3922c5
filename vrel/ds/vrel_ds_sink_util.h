/*
 * vrel_ds_sink_util.h - small accessors the receiver's modules share (not
 * exported): the session, definition, receiver state and target path of a
 * received item, whether the session writes to the local file system, and
 * the overwrite policy's decision on an existing target; and the sink
 * loop's context accessors, queue moves and limits that its three parts share.
 */
#ifndef VREL_DS_SINK_UTIL_H
#define VREL_DS_SINK_UTIL_H

#include <time.h>

#include "vrel_ds_item.h"
#include "vrel_ds_itemutil.h"
#include "vrel_ds_queue.h"
#include "vrel_ds_session.h"
#include "vrel_ds_sink.h"
#include "vrel_error.h"
#include "vrel_session_def.h"
#include "zv_file.h"
#include "zv_thread.h"
#include "zv_time.h"

#ifdef __cplusplus
namespace zv_sink {

inline vrel_ds_session_t *session_of(const datasess_t *ds) {
    return ds != nullptr ? ds->session : nullptr;
}

inline vrel_session_def_t *def_of(const datasess_t *ds) {
    vrel_ds_session_t *s = session_of(ds);
    return s != nullptr ? s->sess.def : nullptr;
}

/* 1 when the item's session writes to the local file system (no storage instance). */
inline bool local_fs(const datasess_t *ds) {
    vrel_ds_session_t *s = session_of(ds);
    return s == nullptr || s->storage_pvcl == nullptr;
}

/*
 * The session discards what it receives (VREL_XOPT_DISCARD): blocks count as written, and
 * nothing at the destination is made, opened for writing, cut, renamed, removed or given
 * metadata.
 */
inline bool discarding(const vrel_ds_session_t *s) {
    return s != nullptr && s->sess.def != nullptr &&
           (s->sess.def->xopt_flags & VREL_XOPT_DISCARD) != 0;
}

/*
 * The item is written as it travelled, encrypted, with its at-rest record after its data: the
 * receiver stores files encrypted, or its pass phrase unlocked no key of the file (it is then
 * delivered as it came, so that the right pass phrase still opens it).
 */
inline bool keeps_encrypted(const datasess_t *ds) {
    return ds->rcv != nullptr && (ds->rcv->ear_state == VREL_DS_SINK_EAR_STORED ||
                                  ds->rcv->ear_state == VREL_DS_SINK_EAR_MISMATCH);
}

/* The target path of a received item ("" when none). */
inline const char *target_of(const datasess_t *ds) {
    return ds->arg.dst != nullptr ? ds->arg.dst : "";
}

/* The engine code of an item's code |err| (a data-session or system code is translated; 0
 * stays 0). */
inline int engine_code(int err) {
    return err > 0 ? err : (err < 0 ? syserrno2vrelerr(err) : 0);
}

inline uint32_t flags_of(const datasess_t *ds) {
    return ds->rcv != nullptr ? ds->rcv->flags : 0u;
}

/* The last component of |path| (zv_file_basename; |path| itself when it has none). */
inline const char *leaf_of(const char *path) {
    const char *name = nullptr;
    return zv_file_basename(path, &name) == 0 ? name : path;
}

/* Where a local item's data lies (vrel_ds_sink_place.h): what a link its decision followed led
 * to, else the target itself; no place (descriptor -1) before the decision. */
inline const vrel_ds_place_t *data_place(const datasess_t *ds) {
    return ds->rcv->via.dir != nullptr ? &ds->rcv->via : &ds->rcv->at;
}

/* A verdict of a validator refused the item. */
inline bool refused(const datasess_t *ds) {
    return (__atomic_load_n(&ds->val_state, __ATOMIC_ACQUIRE) &
            (VREL_DS_VAL_START_FAILED | VREL_DS_VAL_STOP_FAILED | VREL_DS_VAL_THRESHOLD_FAILED)) !=
           0;
}

/* The item ended failed: an error of its own or the peer's, a failed transfer, a refusal, or an
 * answer that was neither "transfer" nor "no transfer". */
inline bool ended_failed(const datasess_t *ds) {
    return ds->err != 0 ||
           __atomic_load_n(&ds->xfer->state, __ATOMIC_ACQUIRE) == VREL_XFER_FAILED || refused(ds) ||
           (ds->rsp.result != VREL_DATASESS_RESP_NEED_XFER &&
            ds->rsp.result != VREL_DATASESS_RESP_NO_XFER);
}

/*
 * The item at the head of SINK_POST_Q may be post-processed: its storage writes were flushed,
 * or it failed (an aborted file gets no end-of-file flush; its close discards what is still
 * queued, and it must not hold up the items behind it).
 */
inline bool post_ready(const datasess_t *ds) {
    return __atomic_load_n(&ds->rcv->await_flush, __ATOMIC_ACQUIRE) == 0 || ended_failed(ds);
}

inline void flag_set(datasess_t *ds, uint32_t f) {
    if (ds->rcv != nullptr)
        ds->rcv->flags |= f;
}

inline void flag_clear(datasess_t *ds, uint32_t f) {
    if (ds->rcv != nullptr)
        ds->rcv->flags &= ~f;
}

/*
 * The overwrite policy's decision on an existing target, shared by the local
 * file system (vrel_ds_sink_open.h) and storage instances
 * (vrel_ds_sink_pvcl.h). The caller gathers the facts the decision asks for
 * and asks again:
 *
 *   overwrite_facts f;
 *   for (;;) switch (overwrite_decide(policy, &f)) {
 *   case OVERWRITE_CHECK_TIME: f.target_newer = ...; continue;
 *   case OVERWRITE_COMPARE:    f.differs = ...; continue;
 *   case OVERWRITE_SKIP: ...   case OVERWRITE_WRITE: ...
 *   }
 *
 * VREL_OVERWRITE_NEVER skips and VREL_OVERWRITE_ALWAYS writes without any
 * fact. Any other policy: with VREL_OVERWRITE_NEWER a target at least as new
 * as the source is skipped; then with VREL_OVERWRITE_DIFFER a target the
 * comparison finds equal is skipped; everything else is written over. The
 * node's refusal of overwrites is not part of the policy: the callers apply
 * it to a WRITE.
 */
enum overwrite_step {
    OVERWRITE_WRITE,      /* write over the target */
    OVERWRITE_SKIP,       /* leave it as it is */
    OVERWRITE_CHECK_TIME, /* set |target_newer|, then ask again */
    OVERWRITE_COMPARE     /* set |differs|, then ask again */
};

/* Facts about the existing target: -1 not known yet, 0 no, 1 yes. */
struct overwrite_facts {
    int target_newer = -1; /* its modification time is at least the source's */
    int differs = -1;      /* its content differs from the source's */
};

inline overwrite_step overwrite_decide(uint8_t policy, const overwrite_facts *f) {
    if (policy == VREL_OVERWRITE_NEVER)
        return OVERWRITE_SKIP;
    if (policy == VREL_OVERWRITE_ALWAYS)
        return OVERWRITE_WRITE;
    if (policy & VREL_OVERWRITE_NEWER) {
        if (f->target_newer < 0)
            return OVERWRITE_CHECK_TIME;
        if (f->target_newer > 0)
            return OVERWRITE_SKIP;
    }
    if (policy & VREL_OVERWRITE_DIFFER) {
        if (f->differs < 0)
            return OVERWRITE_COMPARE;
        if (f->differs == 0)
            return OVERWRITE_SKIP;
    }
    return OVERWRITE_WRITE;
}

/* ---- The sink loop's context, shared by its parts (vrel_ds_sink.cpp, vrel_ds_sink_intake.cpp,
 * vrel_ds_sink_stage.cpp) ---- */

/* Peer feature bits the receiver reads. */
constexpr uint32_t PEER_NOTIFICATIONS = 0x100;
constexpr uint32_t PEER_OUT_OF_ORDER = 0x800;
/* Items beyond the admitted ones that may wait unadmitted. */
constexpr uint32_t UNADMITTED_MAX = 513;
/* Most items opening or waiting for a decision. */
constexpr uint32_t ADMIT_MAX = 127;
/* The thresholds of SINK_ATTRPREP_Q and SINK_READY_Q (items): while either holds this many,
 * the stage that feeds it has no work. */
constexpr uint32_t SINK_QUEUE_CAP = 128;
/* The threshold of SINK_RUNNING_Q: most items received at once. */
constexpr uint32_t SINK_RUNNING_CAP = 32;
/* Requests of the peer that wait for their answer at most (SINK_DSREQ_RECD_Q): a sender asks
 * for at most 128 files before their answers (its SOURCE_DSREQ_SENT_Q), so one more than this
 * is a peer that does not wait for answers; the request that would pass it ends the session. */
constexpr uint32_t SINK_UNANSWERED_MAX = 1024;
/* Items that wait for the event thread's word on them (SINK_NOX_DISP_Q) at most before the
 * loop reads the peer's next message: what it reads may make one more (a refused request, a
 * notice of a file the peer could not send), and the event thread is the slower end (actions,
 * the application's hooks). The peer then waits on the control connection. */
constexpr uint32_t SINK_DISP_HOLD = 1024;

/* One sink at a time may write to a standard stream: set at admission, cleared when the
 * storage instance reports the stream flushed. */
extern uint32_t g_stdout_busy;

/*
 * The context as the loop published it: other threads (the application's,
 * the event thread) reach it only through the session's pointer, which the
 * loop sets once the context is filled, so they never see it being zeroed.
 */
inline vrel_ds_sink_ctx_t *ctx_of(vrel_ds_session_t *s) {
    return s != nullptr ? __atomic_load_n(&s->sess.sink_ctx, __ATOMIC_ACQUIRE) : nullptr;
}

/* Whether the context's locks and queues exist (the application's thread asks too). */
inline bool ready(const vrel_ds_sink_ctx_t *c) {
    return __atomic_load_n(&c->ready, __ATOMIC_ACQUIRE) != 0;
}

inline queue_t *Q(vrel_ds_sink_ctx_t *c, int id) {
    return c->que[id].q;
}

inline uint32_t qlen(vrel_ds_sink_ctx_t *c, int id) {
    return queue_len(c->que[id].q);
}

inline bool validation_on(vrel_ds_session_t *s) {
    return s->sess.def != nullptr && s->sess.def->validation != 0;
}

/* Wall-clock microseconds (the request-to-response delay the peer is told). */
inline uint64_t now_usec() {
    return zv_time_clock_usec(CLOCK_REALTIME);
}

inline int64_t mono_sec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

/* Takes the head of queue |id| under the queue mutex (NULL when it is empty). */
inline datasess_t *take_head(vrel_ds_sink_ctx_t *c, int id) {
    zv::mutex_guard g(&c->q_mutex);
    return static_cast<datasess_t *>(queue_deque_data(Q(c, id)));
}

/* Moves |ds| to queue |to|; the caller holds the queue mutex. */
inline void move_to(vrel_ds_sink_ctx_t *c, datasess_t *ds, int to) {
    if (ds->qlink.parent != nullptr)
        (void)vrel_ds_queue_move(&ds->qlink, Q(c, to));
    else
        (void)queue_add_data(Q(c, to), ds, &ds->qlink);
}

/* Moves |ds| to queue |to| under the queue mutex. */
inline void move_locked(vrel_ds_sink_ctx_t *c, datasess_t *ds, int to) {
    zv::mutex_guard g(&c->q_mutex);
    move_to(c, ds, to);
}

/* The installed hook table (never NULL). */
inline const vrel_ds_sink_hooks_t *hooks() {
    return vrel_ds_sink_get_hooks();
}

} // namespace zv_sink
#endif

#endif /* VREL_DS_SINK_UTIL_H */
