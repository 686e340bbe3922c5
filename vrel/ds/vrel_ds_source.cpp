/*
 * vrel_ds_source.cpp - the sender's work loop (see vrel_ds_source.h).
 */
#include "vrel_ds_source.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "datasess_pdu.h"
#include "eventq.h"
#include "pvcl.h"
#include "pvclntl.h"
#include "vrel.h"
#include "vrel_conf.h"
#include "vrel_ds_addpath.h"
#include "vrel_ds_blockio.h"
#include "vrel_ds_lifecycle.h"
#include "vrel_ds_destname.h"
#include "vrel_ds_itemutil.h"
#include "vrel_ds_pvcl.h"
#include "vrel_ds_srcarg.h"
#include "vrel_ds_srcmsg.h"
#include "vrel_ds_srcpath.h"
#include "vrel_ds_srcqueue.h"
#include "vrel_ds_srcscan.h"
#include "vrel_ds_srcxmit.h"
#include "vrel_ds_stats.h"
#include "vrel_dthread.h"
#include "vrel_dtx.h"
#include "vrel_error.h"
#include "vrel_event.h"
#include "vrel_session.h"
#include "zv_errors.h"
#include "zv_file.h"
#include "zv_log.h"
#include "zv_platform.h"
#include "zv_process.h"
#include "zv_queue.h"
#include "zv_str.h"
#include "zvmgmt.h"

// The sender's own names (vrel_ds_srcqueue.h and its neighbours) live in zv_source.
using namespace zv_source;

namespace {

/* The queue table: name, admission threshold, what the queue holds. */
enum QKind { Q_ARGS, Q_DIRS, Q_ITEMS };
struct QRow {
    const char *name;
    uint32_t threshold;
    QKind kind;
};
const QRow kQueues[SOURCE_Q_COUNT] = {
    {"SOURCE_RETRY_Q", 0, Q_ARGS},
    {"SOURCE_ARG_Q", 0, Q_ARGS},
    {"SOURCE_DIR_Q", 0, Q_DIRS},
    {"SOURCE_OPEN_ASYNC_Q", SOURCE_STAGE_MAX, Q_ITEMS},
    {"SOURCE_OPEN_ERR_Q", 0, Q_ITEMS},
    {"SOURCE_NEW_Q", SOURCE_STAGE_MAX, Q_ITEMS},
    {"SOURCE_ATTRPREP_Q", SOURCE_STAGE_MAX, Q_ITEMS},
    {"SOURCE_DSREQ_SENT_Q", SOURCE_STAGE_MAX, Q_ITEMS},
    {"SOURCE_READY_Q", 0, Q_ITEMS},
    {"SOURCE_RUNNING_Q", SOURCE_RUNNING_MAX, Q_ITEMS},
    {"SOURCE_CLEAN_Q", 0, Q_ITEMS},
    {"SOURCE_DISP_Q", 0, Q_ITEMS},
    {"SOURCE_DONE_Q", 0, Q_ITEMS},
    {"SOURCE_PRECALC_Q", 0, Q_ARGS},
};
bool work_ended(ctx_t *c) {
    zv::mutex_guard g(&c->session->ds_mutex);
    return c->session->work_ended != 0;
}

/* The transmitter stopped or gave up; one that ended at the end of the session's data (every
 * block and every file through) is done, not down. */
bool xmtr_down(vrel_session_t *s) {
    if (vrel_flag_get(&s->tx_data_done) != 0 && vrel_flag_get(&s->tx_abort) == 0)
        return false;
    return vrel_flag_get(&s->tx_shutdown) != 0 || vrel_flag_get(&s->tx_abort) != 0;
}

uint64_t queued_bytes(vrel_session_t *s) {
    return __atomic_load_n(&s->stats.queued_bytes, __ATOMIC_RELAXED);
}

uint32_t session_timeout_ms() {
    uint32_t sec = 60;
    if (zv_uac_user_option_set_t *uos = conf_uos_acquire()) {
        if (uos->session_timeout_sec > 0)
            sec = uos->session_timeout_sec;
        conf_uos_release(uos);
    }
    return sec * 1000;
}

/* The peer tells the result of each file (item notifications). */
bool peer_notifies(vrel_session_t *s) {
    return (s->peer_features & 0x100u) != 0;
}

/* ---- Stopped items and the running queue --------------------------------- */
/*
 * A transmitted file is counted once its outcome is final: when it leaves SOURCE_CLEAN_Q, the
 * receiver's notice on it in (a checksum that did not match, a refusal of its validation), or
 * its failure here known. Counted when the transmitter let go of it, a file the receiver then
 * failed stayed among the passed ones. An error the item holds that the file's record lacks
 * (the peer gave the file up while the transmitter finished it) fails the record as well, so
 * that the file's report and the count agree.
 *
 * The receiver's own code is what the file reports. While the transmitter held the file it had
 * to end it as an external abort (any other code its completion would take for a session
 * failure); it is done with it here, so the receiver's code takes that place. Its error notice
 * and its item notification race each other and the transmitter's end, and a checksum mismatch
 * reported once as 38 and once as 34 would depend on which came first. Returns whether it
 * failed.
 */
bool settle_transmitted(ctx_t *c, datasess_t *ds) {
    vrel_xfer_t *x = ds->xfer;
    const int32_t err = __atomic_load_n(&ds->err, __ATOMIC_ACQUIRE);
    const int32_t had = __atomic_load_n(&x->errcode, __ATOMIC_ACQUIRE);
    const bool peers = (ds->val_state & SOURCE_DS_PEER_ERROR) != 0;
    if (err != 0 && (had == 0 || (peers && vrel_xfer_abort_errcode(had)))) {
        __atomic_store_n(&x->errcode, err, __ATOMIC_RELEASE);
        __atomic_store_n(&x->errcode2, 0, __ATOMIC_RELEASE);
    }
    const bool failed = err != 0 || __atomic_load_n(&x->errcode, __ATOMIC_ACQUIRE) != 0 ||
                        __atomic_load_n(&x->state, __ATOMIC_ACQUIRE) == VREL_XFER_FAILED;
    if (failed)
        __atomic_store_n(&x->state, VREL_XFER_FAILED, __ATOMIC_RELEASE);
    if (ds->val_state & SOURCE_DS_UNSETTLED) {
        ds->val_state &= ~SOURCE_DS_UNSETTLED;
        count_item_outcome(c, failed);
    }
    return failed;
}
/* Event 4: the transmitter is done with |ds|. */
void stopped_item(ctx_t *c, datasess_t *ds) {
    (void)datasess_cleanup(ds);
    {
        QLock g(c);
        ds->t_stopped = time(nullptr);
        if (_source_in_q(c, ds, SOURCE_RUNNING_Q))
            _source_unqueue(ds);
    }
    vrel_xfer_t *x = ds->xfer;
    const bool from_peer = (ds->val_state & SOURCE_DS_PEER_ERROR) != 0;
    if (ds->err != 0 && !from_peer && !vrel_xfer_abort_errcode(x->errcode))
        notify_failed(c, ds);
    QLock g(c);
    ds->val_state |= SOURCE_DS_UNSETTLED;
    _source_moveto_clean(c, ds);
    if (c->youngest_running == c->latest_lastblock) {
        snprintf(c->note, sizeof(c->note), "XMIT stopped on youngest lastblock done_dsid %d",
                 static_cast<int>(ds->ds_id));
        if (admits(c, SOURCE_RUNNING_Q))
            (void)_source_moveto_running(c, 1);
        else if (zv_dbg_level() >= 1)
            zv_dbg("XMIT: No more space in RUNNING_Q (qlen %d) [%s]",
                   static_cast<int>(qlen(c, SOURCE_RUNNING_Q)), c->note);
    }
}

/* Step 10 of a pass: every response event. */
void response_events(ctx_t *c) {
    eventq_t *q = vrel_ds_eventq_of(sess_of(c));
    for (;;) {
        eventq_event_t *ev = eventq_rsp_fetch(q);
        if (ev == nullptr)
            return;
        if (zv_dbg_level() >= 2)
            zv_dbg("EVQ: source_check_one_rsp_event: Got RESPONSE event type %d (evid %d)",
                   static_cast<int>(ev->type), static_cast<int>(ev->id));
        auto *ds = static_cast<datasess_t *>(ev->data);
        if (ds == nullptr) {
            zv_err("source_check_one_rsp_event: NULL event data, type %d",
                   static_cast<int>(ev->type));
            set_work_ended(c);
        } else if (ev->type == EVQ_SOURCE_XMIT_NOXFER_DISP_DONE) {
            bool free_it = false;
            {
                QLock g(c);
                if (_source_in_q(c, ds, SOURCE_DISP_Q)) {
                    _source_unqueue(ds);
                    (void)_source_enqueue(c, ds, SOURCE_DONE_Q);
                } else if (ds->skip_report && queue_elem_parent_q(&ds->qlink) == nullptr) {
                    // A report-only item belongs to no queue: the event thread
                    // hands it back here, the last one to hold it.
                    free_it = true;
                } else {
                    zv_err("EVQ: item ds_id %d is not waiting for its stop report",
                           static_cast<int>(ds->ds_id));
                }
            }
            if (free_it)
                datasess_free(ds);
        } else if (ev->type == EVQ_SOURCE_XMIT_STOPPED) {
            stopped_item(c, ds);
        } else {
            zv_err("EVQ: check_one_rsp_event: Unexpected event type %d (evid %d)",
                   static_cast<int>(ev->type), static_cast<int>(ev->id));
            set_work_ended(c);
        }
        eventq_event_free(ev);
    }
}

/*
 * Whether the head of SOURCE_CLEAN_Q may leave it: anything but a file at once; a file once the
 * transmitter is done with it (it marks that before it posts the stop) or it needed no data,
 * and, from a receiver that tells the result of each file, once its word came or the file
 * failed here.
 * The clean stage moves the head when this holds and the idle check waits while it does not:
 * one rule for both, so that the loop never runs pass after pass for a head that cannot move.
 */
bool clean_head_ready(vrel_session_t *s, datasess_t *ds) {
    if (!is_file(ds))
        return true;
    vrel_xfer_t *x = ds->xfer;
    const uint32_t flags = x->flags;
    const bool xmit_done = __atomic_load_n(&x->xmit_done, __ATOMIC_ACQUIRE) != 0;
    const bool told = (flags & (VREL_XFER_F_NOTIFIED | VREL_XFER_F_NOXFER)) != 0;
    if (peer_notifies(s) && !told && !(xmit_done && x->errcode != 0))
        return false;
    return (flags & VREL_XFER_F_NOXFER) != 0 || xmit_done;
}

/* Step 12: items whose transmission ended go to the event thread or are done. */
void clean_stage(ctx_t *c) {
    vrel_session_t *s = sess_of(c);
    for (;;) {
        QLock g(c);
        auto *ds = static_cast<datasess_t *>(queue_head_data_ref(source_q(c, SOURCE_CLEAN_Q)));
        if (ds == nullptr)
            return;
        if (zv_dbg_level() >= 1)
            zv_dbg("Queue: SOURCE_CLEAN_Q non-empty");
        if (!clean_head_ready(s, ds))
            return;
        vrel_xfer_t *x = ds->xfer;
        _source_unqueue(ds);
        if (ds->val_state & SOURCE_DS_UNSETTLED)
            (void)settle_transmitted(c, ds);
        // Reported: every item but a directory that did not fail (a link sent as a link ends
        // like a file, and the receiver reports it so as well).
        if (!is_dir(ds) || x->errcode != 0) {
            (void)_source_enqueue(c, ds, SOURCE_DISP_Q);
            if (vrel_event_snd(s->events, VREL_EVENT_FILE_STOP, ds) != 0) {
                // Nobody will report it: it is done here.
                _source_unqueue(ds);
                (void)_source_enqueue(c, ds, SOURCE_DONE_Q);
            }
        } else {
            (void)_source_enqueue(c, ds, SOURCE_DONE_Q);
        }
    }
}

/* Step 13: items to free. */
void done_stage(ctx_t *c) {
    vrel_session_t *s = sess_of(c);
    for (;;) {
        auto *ds = static_cast<datasess_t *>(take_head(c, SOURCE_DONE_Q));
        if (ds == nullptr)
            return;
        if (ds->val_state & SOURCE_DS_QUEUED_BYTES) {
            __atomic_fetch_sub(&s->stats.queued_bytes, ds->stat.size, __ATOMIC_RELAXED);
            ds->val_state &= ~SOURCE_DS_QUEUED_BYTES;
        }
        if (zv_dbg_level() >= 1) {
            zv_dbg("Done with ds_id %d, %llu bytes still queued.", static_cast<int>(ds->ds_id),
                   static_cast<unsigned long long>(queued_bytes(s)));
            zv_dbg("Queue: Free DS. Done with ds id %d file id %d", static_cast<int>(ds->ds_id),
                   static_cast<int>(ds->file_num));
        }
        datasess_free(ds);
        c->open_limit = 0;
    }
}

/* Step 4: items whose storage open failed become prerun errors. */
void open_errors(ctx_t *c) {
    vrel_session_t *s = sess_of(c);
    for (;;) {
        auto *ds = static_cast<datasess_t *>(take_head(c, SOURCE_OPEN_ERR_Q));
        if (ds == nullptr)
            return;
        __atomic_fetch_add(&s->stats.queued_bytes, ds->stat.size, __ATOMIC_RELAXED);
        ds->val_state |= SOURCE_DS_QUEUED_BYTES;
        int code = ds->open_errno == EACCES ? VREL_ERR_FILE_EACCES : VREL_ERR_FILE_OPEN_FAILED;
        (void)source_set_prerun_err(c->session, nullptr, ds->arg.src, ds, code, ds->open_errno);
        (void)_source_prerun_err(c->session);
    }
}

/* Arguments left unscanned below which a sending client takes its next chunk. */
constexpr uint32_t k_chunk_args_left = 10;

/* What step 14 finds of a chunked source list (a persistent session's list has no chunks). */
enum class Chunk {
    none,  // nothing to do now
    ready, // the current chunk is complete and waits to be scanned
    ended  // the peer ended the list with a chunk that held no path: nothing is left to scan
};

Chunk chunk_state(ctx_t *c) {
    vrel_ds_session_t *d = c->session;
    vrel_session_t *s = sess_of(c);
    vrel_session_def_t *def = s->def;
    if (def == nullptr || !def->chunked || def->keepalive)
        return Chunk::none;
    uint32_t flags = __atomic_load_n(&s->src_state, __ATOMIC_ACQUIRE);
    if (flags & SOURCE_ARGS_FINAL)
        return Chunk::none;
    // The add-path thread of a sending client fills the chunk: it is the loop's only once the
    // thread has said so under the add-path lock, and until then the slot is not looked at.
    // It is taken once the arguments of the chunks before are nearly all scanned, so that a
    // long list is held a chunk at a time and never whole.
    if (!s->server && s->addpath_thread != 0) {
        {
            zv::mutex_guard g(&c->arg_mutex);
            if (qlen(c, SOURCE_ARG_Q) > k_chunk_args_left)
                return Chunk::none;
        }
        return vrel_ds_addpath_ready(d) ? Chunk::ready : Chunk::none;
    }
    const vrel_pathchunk_t *chunk = &def->chunks[def->chunk_index % VREL_PATHCHUNK_SLOTS];
    if (chunk->state == VREL_PATHCHUNK_READY)
        return Chunk::ready;
    if (s->server && def->list_end && chunk->state == VREL_PATHCHUNK_EMPTY &&
        (s->addpath_q == nullptr || zv_concurrent_queue_size(s->addpath_q) == 0))
        return Chunk::ended;
    return Chunk::none;
}

/* Step 14: the next chunk of a chunked source list, or the next tar entry. */
void next_arguments(ctx_t *c) {
    vrel_ds_session_t *ds_s = c->session;
    vrel_session_def_t *def = sess_of(c)->def;
    if (def == nullptr)
        return;
    uint32_t flags = __atomic_load_n(&sess_of(c)->src_state, __ATOMIC_ACQUIRE);
    const Chunk state = chunk_state(c);
    if (state == Chunk::ready) {
        vrel_pathchunk_t *chunk = &def->chunks[def->chunk_index % VREL_PATHCHUNK_SLOTS];
        uint32_t n = chunk->count;
        if (def->pair_list)
            n /= 2;
        def->sources_sent += static_cast<int32_t>(n);
        if (_source_token_validate(ds_s) == 0)
            (void)_source_scan_args(ds_s, chunk->paths);
        vrel_ds_addpath_release(ds_s);
    } else if (state == Chunk::ended) {
        if (zv_dbg_level() >= 1)
            zv_dbg("The source list ended with an empty chunk");
        (void)source_end_arg(ds_s);
    } else if (ds_s->stdio_mode && !(flags & SOURCE_ARGS_FINAL)) {
        (void)_source_scan_args(ds_s, nullptr);
    }
}

/* A complete chunk of a non-persistent chunked list waits to be scanned, or its end to be taken. */
bool chunk_waiting(ctx_t *c) {
    return chunk_state(c) != Chunk::none;
}

/* The loop is done: aborted, or everything sent and every queue empty. */
bool is_done(ctx_t *c) {
    if (__atomic_load_n(&c->abort_requested, __ATOMIC_ACQUIRE))
        return true;
    uint32_t flags = __atomic_load_n(&sess_of(c)->src_state, __ATOMIC_ACQUIRE);
    if (!(flags & SOURCE_ARGS_ALL_ADDED))
        return false;
    uint32_t args = 0;
    {
        zv::mutex_guard g(&c->arg_mutex);
        args = qlen(c, SOURCE_ARG_Q);
    }
    QLock g(c);
    for (int id = 0; id < SOURCE_Q_COUNT; id++)
        if (id != SOURCE_ARG_Q && id != SOURCE_PRECALC_Q && qlen(c, id) != 0)
            return false;
    if (args != 0 || c->dir != nullptr || c->prerun.pending ||
        __atomic_load_n(&c->active, __ATOMIC_ACQUIRE) != 0)
        return false;
    return true;
}

/*
 * Nothing can move until something arrives from outside, requests gathered for the peer
 * aside. The caller holds ds_mutex.
 */
bool nothing_moves(ctx_t *c) {
    vrel_session_t *s = sess_of(c);
    if (c->pass_work != 0 || c->stop_count != 0)
        return false;
    uint32_t flags = __atomic_load_n(&s->src_state, __ATOMIC_ACQUIRE);
    uint32_t args = 0;
    {
        zv::mutex_guard g(&c->arg_mutex);
        args = qlen(c, SOURCE_ARG_Q);
    }
    const bool storage = c->session->storage_pvcl != nullptr;
    if (eventq_tentative_rsp_qlen(vrel_ds_eventq_of(s)) != 0)
        return false;
    if (chunk_waiting(c))
        return false;
    QLock g(c);
    if (!c->open_limit) {
        bool pending = qlen(c, SOURCE_RETRY_Q) != 0 || qlen(c, SOURCE_DIR_Q) != 0 || args != 0 ||
                       c->dir != nullptr;
        bool waiting = (flags & SOURCE_ARGS_WAITING) != 0;
        if (pending && (flags & SOURCE_ARGS_ALL_ADDED) && zv_dbg_level() >= 1)
            zv_dbg("SRC_ARG_ALLDONE set when there are pending RETRYs, directories, or ARGs.");
        bool room = !storage ||
                    qlen(c, SOURCE_ATTRPREP_Q) + qlen(c, SOURCE_OPEN_ASYNC_Q) < SOURCE_STAGE_MAX;
        if (admits(c, SOURCE_NEW_Q) && pending && room && !(waiting && args == 0))
            return false;
    }
    if (qlen(c, SOURCE_OPEN_ERR_Q) != 0)
        return false;
    if (qlen(c, SOURCE_NEW_Q) != 0 &&
        qlen(c, SOURCE_ATTRPREP_Q) + qlen(c, SOURCE_OPEN_ASYNC_Q) < SOURCE_STAGE_MAX)
        return false;
    if (qlen(c, SOURCE_ATTRPREP_Q) != 0 && admits(c, SOURCE_DSREQ_SENT_Q) &&
        queued_bytes(s) < SOURCE_QUEUED_BYTES_MAX)
        return false;
    if (qlen(c, SOURCE_READY_Q) != 0 && qlen(c, SOURCE_RUNNING_Q) == 0)
        return false;
    if (auto *head = static_cast<datasess_t *>(queue_head_data_ref(source_q(c, SOURCE_CLEAN_Q))))
        if (clean_head_ready(s, head))
            return false;
    if (qlen(c, SOURCE_DONE_Q) != 0)
        return false;
    return !xmtr_down(s);
}

/* The loop may wait: nothing moves, no request waits to be sent (the peer may be waiting
 * for it) and no message taken ahead waits to be read. The caller holds ds_mutex. */
bool should_stall(ctx_t *c) {
    return vrel_ds_ctlout_pending(&c->ctlout) == 0 && vrel_ds_ctlin_pending(&c->ctlin) == 0 &&
           nothing_moves(c);
}

/* nothing_moves for vrel_ds_ctlout_send_before_wait (under ds_mutex). */
int quiet(void *arg) {
    return nothing_moves(static_cast<ctx_t *>(arg));
}

/*
 * Once no file can follow the ones being transmitted - every argument taken, nothing being
 * listed, nothing on its way to the peer or waiting to run, not a persistent session - the
 * last block of the last of them is the session's last block: the transmitter is told so
 * when it reads it (the end of data of the data threads).
 */
void note_final_block(ctx_t *c) {
    vrel_session_t *s = sess_of(c);
    if (__atomic_load_n(&c->final_block, __ATOMIC_ACQUIRE) != 0 || s->def == nullptr ||
        s->def->keepalive || __atomic_load_n(&c->abort_requested, __ATOMIC_ACQUIRE))
        return;
    uint32_t flags = __atomic_load_n(&s->src_state, __ATOMIC_ACQUIRE);
    if (!(flags & SOURCE_ARGS_ALL_ADDED) || chunk_waiting(c) || c->dir != nullptr ||
        c->prerun.pending)
        return;
    {
        zv::mutex_guard g(&c->arg_mutex);
        if (qlen(c, SOURCE_ARG_Q) != 0)
            return;
    }
    QLock g(c);
    if (!nothing_before_running(c))
        return;
    uint64_t last = 0;
    for (uint32_t pos = 1;; pos++) {
        auto *ds =
            static_cast<datasess_t *>(queue_pos_data_ref(source_q(c, SOURCE_RUNNING_Q), pos));
        if (ds == nullptr)
            break;
        if (ds->sess_blocks[1] > last)
            last = ds->sess_blocks[1];
    }
    if (last == 0)
        return;
    __atomic_store_n(&c->final_block, last, __ATOMIC_RELEASE);
    if (zv_dbg_level() >= 1)
        zv_dbg("Last block of the session: %llu", static_cast<unsigned long long>(last));
}

/* The idle wait's condition, asked under ds_mutex (vrel_ds_watch_self). */
int stalled(void *arg) {
    auto *c = static_cast<ctx_t *>(arg);
    // A file the transmitter started meanwhile may be the last one.
    note_final_block(c);
    return !__atomic_load_n(&c->abort_requested, __ATOMIC_ACQUIRE) && !is_done(c) &&
           should_stall(c);
}

/* Step 15 and the idle wait. |idle|: reading found nothing. */
void end_check(ctx_t *c, bool idle) {
    vrel_session_t *s = sess_of(c);
    vrel_ds_session_t *d = c->session;
    note_final_block(c);
    if (xmtr_down(s)) {
        zv_log("Source-work aborting since transmitter shutdown (shutdown %d aborted %d)!",
               vrel_flag_get(&s->tx_shutdown), vrel_flag_get(&s->tx_abort));
        c->abort_code = SOURCE_ABORT_XMTR_DOWN;
        set_work_ended(c);
        return;
    }
    if (is_done(c)) {
        if (!__atomic_load_n(&c->abort_requested, __ATOMIC_ACQUIRE))
            set_work_ended(c);
        return;
    }
    if (vrel_ds_ctlout_send_before_wait(&c->ctlout, &d->ds_mutex, quiet, c))
        (void)_source_send_gathered(c);
    if (c->abort_code != 0) {
        set_work_ended(c);
        return;
    }
    zv::mutex_guard g(&d->ds_mutex);
    if (d->work_ended)
        return;
    if (d->loop_watches) {
        if (idle)
            (void)vrel_ds_watch_self(d, stalled, c);
        return;
    }
    if (idle && !d->watch_request && should_stall(c)) {
        d->watch_request = 1;
        zv_cond_signal(&d->caller_cond);
    }
    while (d->watch_request && !d->work_ended &&
           !__atomic_load_n(&c->abort_requested, __ATOMIC_ACQUIRE) && !is_done(c) &&
           should_stall(c)) {
        zv_cond_wait(&d->task_cond);
        // A file the transmitter started meanwhile may be the last one.
        note_final_block(c);
    }
}

/* Step 8: messages that are there. Returns true when nothing was left to read. */
bool read_messages(ctx_t *c) {
    vrel_ds_session_t *d = c->session;
    {
        zv::mutex_guard g(&d->ds_mutex);
        if (d->watch_request)
            return false;
    }
    for (;;) {
        int rc = _source_recv_response(c, 0);
        if (rc == SOURCE_RECV_NOTHING)
            return true;
        if (rc < 0 && c->abort_code == 0) {
            // A message this end could not take: the peer is told, and the session fails.
            vrel_error_noclobber(&sess_of(c)->error, VREL_E_BAD_PROTOCOL,
                                 "Control message from the peer could not be taken");
            c->abort_code = SOURCE_ABORT_BAD_MESSAGE;
        }
        if (rc < 0 || c->peer_closed || c->read_error != 0 || c->abort_code != 0) {
            set_work_ended(c);
            return false;
        }
        if (rc == SOURCE_RECV_READY || rc == SOURCE_RECV_AGAIN)
            return false;
        if (work_ended(c))
            return false;
    }
}

bool named_by(const datasess_t *ds, const char *name) {
    return is_file(ds) && ds->arg.src != nullptr && strstr(ds->arg.src, name) != nullptr;
}

/*
 * The files the application stopped by name that the transmitter's cancel does not reach (it
 * stops the running ones): not asked yet, they fail here; answered and waiting to run, they fail
 * and the receiver is told; asked, their answer is awaited (an answer that needs no data ends
 * them as answered). One that started running since the stop came (the transmitter's cancel
 * may have looked before) is aborted like a running one.
 */
void stop_waiting(ctx_t *c) {
    vrel_ds_src_stop_t stops[SOURCE_STOPS_MAX];
    uint32_t n = 0;
    {
        zv::mutex_guard g(&c->session->ds_mutex);
        n = c->stop_count;
        memcpy(stops, c->stops, n * sizeof(stops[0]));
        c->stop_count = 0;
    }
    for (uint32_t i = 0; i < n; i++) {
        const char *name = stops[i].name;
        const uint32_t *was = stops[i].running;
        const uint32_t *was_end = was + stops[i].running_count;
        std::vector<std::pair<datasess_t *, bool>> stopped; // and whether the peer is told
        {
            QLock g(c);
            for (int id : {SOURCE_NEW_Q, SOURCE_ATTRPREP_Q, SOURCE_READY_Q}) {
                for (uint32_t pos = 1;;) {
                    auto *ds = static_cast<datasess_t *>(queue_pos_data_ref(source_q(c, id), pos));
                    if (ds == nullptr)
                        break;
                    if (!named_by(ds, name)) {
                        pos++;
                        continue;
                    }
                    // Out of READY under the queue mutex: the read-ahead can no longer reach it.
                    _source_unqueue(ds);
                    stopped.emplace_back(ds, id == SOURCE_READY_Q);
                }
            }
            for (uint32_t pos = 1;; pos++) {
                auto *ds = static_cast<datasess_t *>(
                    queue_pos_data_ref(source_q(c, SOURCE_DSREQ_SENT_Q), pos));
                if (ds == nullptr)
                    break;
                if (named_by(ds, name))
                    ds->val_state |= SOURCE_DS_STOPPED;
            }
            for (uint32_t pos = 1;; pos++) {
                auto *ds = static_cast<datasess_t *>(
                    queue_pos_data_ref(source_q(c, SOURCE_RUNNING_Q), pos));
                if (ds == nullptr)
                    break;
                if (!named_by(ds, name) || std::find(was, was_end, ds->ds_id) != was_end)
                    continue;
                int32_t none = 0;
                (void)__atomic_compare_exchange_n(&ds->err, &none, VREL_E_USER_ABORTED_TRANSFER,
                                                  false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
                eventq_event_t *ev = eventq_event_new(
                    EVQ_SOURCE_XMIT_ABORT, reinterpret_cast<void *>(uintptr_t{ds->ds_id}));
                if (ev == nullptr || eventq_req_post(vrel_ds_eventq_of(sess_of(c)), ev) < 0) {
                    eventq_event_free(ev);
                    c->abort_code = SOURCE_ABORT_ABORT_NOMEM;
                }
            }
        }
        for (auto &[ds, tell] : stopped)
            source_fail_stopped(c, ds, tell ? 1 : 0);
        free(stops[i].name);
    }
}

/* One pass. */
void one_pass(ctx_t *c) {
    vrel_ds_session_t *d = c->session;
    vrel_session_t *s = sess_of(c);
    c->pass_work = 0;
    // Read by other threads as a measure of the loop's work.
    __atomic_fetch_add(&c->counters.passes, 1u, __ATOMIC_RELAXED);

    if (__atomic_load_n(&c->abort_requested, __ATOMIC_ACQUIRE)) {
        set_work_ended(c);
        uint32_t reason = __atomic_load_n(&c->abort_reason, __ATOMIC_ACQUIRE);
        if (reason != 0)
            vrel_error_noclobber(&s->error, VREL_E_USER_ABORTED_SESSION, nullptr);
        _source_local_abort(c, reason);
        return;
    }
    if (zv_act_done_get() != 0) {
        set_work_ended(c);
        c->abort_code = SOURCE_ABORT_ACT_DONE;
        vrel_error_noclobber(&s->error, VREL_E_USER_ABORTED_SESSION, nullptr);
    }

    open_errors(c);
    stop_waiting(c);

    bool scan = false;
    {
        QLock g(c);
        scan = admits(c, SOURCE_NEW_Q) &&
               (d->storage_pvcl == nullptr || admits(c, SOURCE_OPEN_ASYNC_Q));
    }
    if (scan) {
        if (zv_dbg_level() >= 1)
            zv_dbg("Queue: SOURCE_NEW_Q space-avail");
        if (_source_add(d) != 0)
            (void)_source_prerun_err(d);
    } else if (zv_dbg_level() >= 2) {
        zv_dbg("not added: Q len %d maxthresh %d", static_cast<int>(qlen(c, SOURCE_NEW_Q)),
               static_cast<int>(c->qtab[SOURCE_NEW_Q].threshold));
    }

    datasess_t *ds = nullptr;
    {
        QLock g(c);
        if (qlen(c, SOURCE_NEW_Q) != 0 && admits(c, SOURCE_ATTRPREP_Q))
            ds = static_cast<datasess_t *>(queue_deque_data(source_q(c, SOURCE_NEW_Q)));
    }
    if (ds != nullptr && _source_prepare_attr(c, ds) != 0)
        (void)_source_prerun_err(d);

    ds = nullptr;
    {
        QLock g(c);
        if (qlen(c, SOURCE_ATTRPREP_Q) != 0 && admits(c, SOURCE_DSREQ_SENT_Q) &&
            queued_bytes(s) < SOURCE_QUEUED_BYTES_MAX)
            ds = static_cast<datasess_t *>(queue_deque_data(source_q(c, SOURCE_ATTRPREP_Q)));
    }
    if (ds != nullptr) {
        if (zv_dbg_level() >= 1)
            zv_dbg("Queue: DSREQ_SENT_Q space-avail ATTRPREP_Q !empty, total %0.3f GB queued",
                   static_cast<double>(queued_bytes(s)) / 1e9);
        (void)_source_send_datasess_req(c, ds);
    }

    bool idle = false;
    if (c->abort_code == 0)
        idle = read_messages(c);
    if (c->abort_code != 0) {
        set_work_ended(c);
        return;
    }
    if (work_ended(c))
        return;

    response_events(c);

    {
        QLock g(c);
        if (qlen(c, SOURCE_READY_Q) != 0 && qlen(c, SOURCE_RUNNING_Q) == 0) {
            if (zv_dbg_level() >= 1)
                zv_dbg("Queue: SOURCE_RUNNING_Q space-avail");
            snprintf(c->note, sizeof(c->note), "RUNNING_Q empty");
            (void)_source_moveto_running(c, 1);
        }
    }

    clean_stage(c);
    done_stage(c);
    next_arguments(c);
    if (c->abort_code != 0) {
        set_work_ended(c);
        return;
    }
    end_check(c, idle);
}

/* ---- Set-up and shutdown ----------------------------------------------------- */

void *precalc_main(void *arg) {
    zv_thread_setname("zv-precalc");
    (void)precalc_thread(static_cast<vrel_ds_session_t *>(arg));
    return nullptr;
}

void classify_srcbase(ctx_t *c) {
    vrel_session_def_t *def = sess_of(c)->def;
    c->srcbase = nullptr;
    c->srcbase_len = 0;
    c->srcbase_kind = SOURCE_BASE_NONE;
    if (def == nullptr || def->srcbase == nullptr || def->srcbase[0] == '\0')
        return;
    c->srcbase = def->srcbase;
    c->srcbase_len = strlen(def->srcbase);
    pvcl_t *pvcl = pvcl_of(c->session);
    zv_stat_t st;
    memset(&st, 0, sizeof(st));
    int rc = pvcl != nullptr ? pvcl_file_stat(pvcl, def->srcbase, &st, ZV_STAT_NOFOLLOW, 1)
                             : zv_file_stat(def->srcbase, &st, ZV_STAT_NOFOLLOW);
    if (rc != 0) {
        zv_log("srcbase %s does not exist", def->srcbase);
        c->srcbase_kind = SOURCE_BASE_NONE;
    } else if (st.type == ZV_FILE_TYPE_DIR) {
        c->srcbase_kind = SOURCE_BASE_DIR;
    } else if (st.type == ZV_FILE_TYPE_LNK) {
        zv_log("srcbase %s is neither file or dir ", def->srcbase);
        c->srcbase_kind = SOURCE_BASE_LINK;
    } else if (st.type == ZV_FILE_TYPE_REG) {
        c->srcbase_kind = SOURCE_BASE_FILE;
    } else {
        zv_log("srcbase %s is neither file or dir ", def->srcbase);
        c->srcbase_kind = SOURCE_BASE_NONE;
    }
}

/* Makes the queues, the locks and the event queues. 0 or an errno. */
int setup(ctx_t *c, vrel_ds_session_t *d, zv_feed_t *feed, char **srcs) {
    vrel_session_t *s = &d->sess;
    // Other threads reach the context through the session's pointer (the application's, for
    // the transfer counts) or under |ds_mutex| (an abort, which may come before the loop
    // starts and is kept): it is zeroed while neither can see it.
    __atomic_store_n(&s->source_ctx, nullptr, __ATOMIC_RELEASE);
    {
        zv::mutex_guard g(&d->ds_mutex);
        const uint32_t abort_requested = __atomic_load_n(&c->abort_requested, __ATOMIC_ACQUIRE);
        const uint32_t abort_reason = __atomic_load_n(&c->abort_reason, __ATOMIC_ACQUIRE);
        memset(c, 0, sizeof(*c));
        c->abort_requested = abort_requested;
        c->abort_reason = abort_reason;
    }
    c->session = d;
    c->feed = feed;
    c->feed_nb = static_cast<uint8_t>(vrel_feed_nonblocking(feed));
    vrel_msg_clock_init(&c->msg_clock, static_cast<int32_t>(session_timeout_ms()));
    c->start_time = time(nullptr);
    __atomic_store_n(&s->source_ctx, c, __ATOMIC_RELEASE);
    vrel_ds_stats_clear();

    if (d->target_skip_topdir && !d->stdio_mode && srcs != nullptr && srcs[0] != nullptr) {
        c->skip_topdir_off = strlen(srcs[0]) - locate_destname_offset(srcs[0]) + 1;
        zv_log("source skip_top_dir, skip_topdir_off %lld",
               static_cast<long long>(c->skip_topdir_off));
    }
    int rc = zv_mutex_init(&c->q_mutex);
    if (rc == 0)
        rc = zv_mutex_init(&c->arg_mutex);
    if (rc == 0)
        rc = zv_mutex_init(&c->precalc_mutex);
    if (rc == 0)
        rc = zv_mutex_init(&c->addpath_mutex);
    if (rc != 0)
        return rc;
    if (zv_cond_init(&c->precalc_cond, &c->precalc_mutex) != 0) {
        zv_err("Internal error: cannot create precalc_cond");
        return ENOMEM;
    }
    if (zv_cond_init(&c->addpath_cond, &c->addpath_mutex) != 0) {
        zv_err("Internal error: cannot create addpath_cond");
        return ENOMEM;
    }
    c->ctl_in = static_cast<uint8_t *>(malloc(65536));
    if (c->ctl_in == nullptr)
        return ENOMEM;
    rc = vrel_ds_named_init(&c->named, d->storage_pvcl == nullptr);
    if (rc != 0)
        return rc;
    if (g_direct_pvcl == nullptr)
        (void)vrel_ds_init_direct_pvcl(0);
    datasess_scratchpdu_reset(&c->req_out);
    datasess_scratchpdu_reset(&c->msg_in);
    datasess_scratchpdu_reset(&c->sess_out);
    datasess_scratchpdu_reset(&c->err_out);

    for (int id = 0; id < SOURCE_Q_COUNT; id++) {
        vrel_ds_qtab_row_t *row = &c->qtab[id];
        row->id = static_cast<uint64_t>(id);
        row->name = kQueues[id].name;
        row->threshold = kQueues[id].threshold;
        row->destroy = kQueues[id].kind == Q_ITEMS  ? _source_ds_destroy_func
                       : kQueues[id].kind == Q_DIRS ? _source_dirname_destroy_func
                                                    : _source_arg_destroy_func;
    }
    rc = vrel_ds_qtab_create(c->qtab, SOURCE_Q_COUNT);
    if (rc == 0 && vrel_ds_eventq_of(s) == nullptr)
        rc = vrel_ds_eventq_attach(d);
    if (rc == 0 && s->dbfmap == nullptr)
        rc = vrel_ds_blockio_install(d);
    if (rc != 0) {
        vrel_ds_qtab_destroy(c->qtab, SOURCE_Q_COUNT);
        vrel_ds_stats_clear();
        return rc;
    }
    classify_srcbase(c);
    c->follow_narrowly = static_cast<uint32_t>(source_follow_narrowly(d, s->def));
    return 0;
}

/* Reads the rest of a message cut off by the end of the loop. */
void purge_input(ctx_t *c) {
    vrel_session_t *s = sess_of(c);
    c->purge = 1;
    if (zv_dbg_level() >= 2)
        zv_dbg("Source entered purge input msg");
    const int tmout = static_cast<int>(session_timeout_ms());
    int timeouts = 0;
    while (c->msg_partial && !c->peer_closed && !s->close_rcvd) {
        int rc = _source_recv_response(c, tmout);
        if (rc < 0) {
            zv_log("Socket error while waiting for rest of DS message during shutdown");
            (void)zv_feed_send_eof(c->feed);
            break;
        }
        if (rc == SOURCE_RECV_AGAIN && ++timeouts >= 1000) {
            zv_log("Timed out while waiting for rest of DS message during shutdown");
            (void)zv_feed_send_eof(c->feed);
            break;
        }
        if (c->read_error != 0)
            break;
    }
    if (zv_dbg_level() >= 2)
        zv_dbg("Source exited purge input msg");
}

void log_stats(ctx_t *c) {
    if (zv_dbg_level() < 1)
        return;
    vrel_ds_src_instru_t *in = &c->instru;
    uint32_t mean = _source_runQ_qlen_mean(c);
    zv_dbg("source_work: Stats: Pipeline Depth %d ", SOURCE_RUNNING_MAX);
    zv_dbg("source_work: Stats: readyQ EmpCnt %2d Latency %llu usec",
           static_cast<int>(in->ready_empty_count),
           static_cast<unsigned long long>(in->ready_refill_usec));
    zv_dbg("source_work: Stats: readyQ len Peak %2d ", static_cast<int>(in->ready_peak));
    zv_dbg("ReadyQ qlen  0 freq (due to pipetail) %2d", static_cast<int>(in->pipe_empty_count));
    if (zv_dbg_level() >= 2) {
        for (int i = 0; i < SOURCE_READY_HIST - 1; i++)
            zv_dbg("ReadyQ qlen %2d freq %4d", i, static_cast<int>(in->ready_hist[i]));
        zv_dbg("ReadyQ qlen >= %d freq %4d", SOURCE_READY_HIST - 1,
               static_cast<int>(in->ready_hist[SOURCE_READY_HIST - 1]));
    }
    zv_dbg("source_work: Stats: runQ   FulCnt %2d Latency %llu usec",
           static_cast<int>(in->running_full_count),
           static_cast<unsigned long long>(in->running_full_usec));
    zv_dbg("source_work: Stats: runQ len Peak %2d Mean %2d ", static_cast<int>(in->running_peak),
           static_cast<int>(mean));
    if (zv_dbg_level() >= 2)
        for (int i = 1; i < SOURCE_RUNNING_HIST; i++)
            zv_dbg("RunQ qlen %2d freq %4d", i, static_cast<int>(in->running_hist[i]));
    const vrel_ds_src_counters_t *k = &c->counters;
    zv_dbg("Requests out         : %10d", static_cast<int>(k->req_out));
    zv_dbg("Responses in         : %10d", static_cast<int>(k->rsp_in));
    zv_dbg("DS Error Notfns in   : %10d", static_cast<int>(k->dserr_in));
    zv_dbg("DS Error Notfns out  : %10d", static_cast<int>(k->dserr_out));
    zv_dbg("Sess Error Notfns in : %10d", static_cast<int>(k->sesserr_in));
    zv_dbg("Sess Error Notfns out: %10d", static_cast<int>(k->sesserr_out));
    zv_dbg("Total Messages in    : %10d", static_cast<int>(k->msgs_in));
    zv_dbg("Total Messages out   : %10d", static_cast<int>(k->msgs_out));
    struct timeval now;
    gettimeofday(&now, nullptr);
    const vrel_ds_src_latency_t *l = &c->latency;
    zv_dbg(
        "Time since Latest Request out  : %6lld secs",
        static_cast<long long>(l->last_req_out.tv_sec ? now.tv_sec - l->last_req_out.tv_sec : 0));
    zv_dbg("Time since Latest Response in  : %6lld secs",
           static_cast<long long>(l->last_rsp_in.tv_sec ? now.tv_sec - l->last_rsp_in.tv_sec : 0));
    zv_dbg("Latest sender req2rsp latency  : %6d millisecs", static_cast<int>(l->req2rsp / 100));
    zv_dbg("Latest receiver req2rsp latency: %6d millisecs",
           static_cast<int>(l->peer_rsp_delay / 100));
    if (l->peer_queue_usec != 0)
        zv_dbg("Latest receiver queues latency : %6llu millisecs",
               static_cast<unsigned long long>(l->peer_queue_usec / 1000));
    if (l->peer_compare_usec != 0)
        zv_dbg("Latest receiver compare latency: %6llu millisecs",
               static_cast<unsigned long long>(l->peer_compare_usec / 1000));
    zv_dbg("Latest sender dsconn latency   : %6d millisecs",
           static_cast<int>(l->req2rsp_net / 100));
}

/* Wakes and joins the job-size thread. */
void stop_precalc(ctx_t *c) {
    if (zv_thread_getid(&c->precalc_thread) == 0)
        return;
    __atomic_store_n(&c->precalc_stop, 1u, __ATOMIC_RELEASE);
    {
        zv::mutex_guard g(&c->precalc_mutex);
        zv_cond_signal_all(&c->precalc_cond);
    }
    (void)zv_thread_join(&c->precalc_thread);
    memset(&c->precalc_thread, 0, sizeof(c->precalc_thread));
}

/* Items still waiting for a storage open are closed and freed (their stops are reported). */
void discard_async_opens(ctx_t *c) {
    int n = 0;
    for (;;) {
        auto *ds = static_cast<datasess_t *>(take_head(c, SOURCE_OPEN_ASYNC_Q));
        if (ds == nullptr)
            break;
        if (zv_dbg_level() >= 1)
            zv_dbg("Closing %s which was being opened asynchronously", ds->arg.src);
        datasess_free(ds);
        n++;
    }
    if (n != 0 && zv_dbg_level() >= 1)
        zv_dbg("Discarded %d ds that were being opened asynchronously", n);
}

/*
 * Every item that ends is reported once (its stop event) and counted once, as the application
 * learns of it: the loop ends some items without an outcome (admitted, asked, answered,
 * running, or sent and waiting for the receiver's word) and these fail for the session's
 * reason (no thread moves them any more: the transmitter is stopped); an item whose outcome
 * came but whose stop the loop never got to report is reported as it ended. A directory is no
 * transfer unless it failed. The stops are handled before the items go.
 */
void report_unreported(ctx_t *c) {
    static const int kWaiting[] = {SOURCE_OPEN_ASYNC_Q, SOURCE_OPEN_ERR_Q,   SOURCE_NEW_Q,
                                   SOURCE_ATTRPREP_Q,   SOURCE_DSREQ_SENT_Q, SOURCE_READY_Q,
                                   SOURCE_RUNNING_Q};
    static const int kEnded[] = {SOURCE_CLEAN_Q, SOURCE_DISP_Q, SOURCE_DONE_Q};
    vrel_session_t *s = sess_of(c);
    // Stops already on their way are handled first: they mark their items reported.
    (void)vrel_event_wait(s);
    const int32_t cause = vrel_error_code(&s->error);
    // The end's cause is the receiver's when the receiver ended the session (its full disk).
    const char *side = c->local_reason == VREL_ABORT_PEER ? "Destination: " : "Source: ";
    std::vector<datasess_t *> stops;
    uint32_t failed = 0;
    {
        QLock g(c);
        auto visit = [&](int id, bool waiting) {
            for (uint32_t pos = 1;; pos++) {
                auto *ds = static_cast<datasess_t *>(queue_pos_data_ref(source_q(c, id), pos));
                if (ds == nullptr)
                    return;
                if (ds->stop_reported || ds->skip_report)
                    continue;
                if (waiting || (ds->val_state & SOURCE_DS_UNSETTLED) != 0) {
                    ds->val_state &= ~SOURCE_DS_UNSETTLED;
                    datasess_fail_unsettled(ds, cause, side);
                    failed++;
                }
                if (!is_dir(ds) || ds->xfer->errcode != 0)
                    stops.push_back(ds);
            }
        };
        for (int id : kWaiting)
            visit(id, true);
        for (int id : kEnded)
            visit(id, false);
    }
    if (failed != 0) {
        if (zv_dbg_level() >= 1)
            zv_dbg("%u item(s) without an outcome failed", failed);
        vrel_ds_stats_src_add(VREL_DS_SRC_XFERS_FAILED, failed);
        __atomic_fetch_add(&c->xfers_failed, failed, __ATOMIC_RELAXED);
    }
    (void)datasess_report_stops(s, stops.data(), stops.size());
}

void teardown(ctx_t *c) {
    vrel_ds_session_t *d = c->session;
    vrel_session_t *s = &d->sess;
    if (c->dir != nullptr) {
        (void)pvcl_dir_close(pvcl_of(d), &c->dir);
        c->dir = nullptr;
        free(c->dir_arg);
        c->dir_arg = nullptr;
    }
    {
        // No adder may touch the locks below from here on.
        zv::mutex_guard g(&d->ds_mutex);
        c->live = 0;
    }
    stop_precalc(c);
    // The add-path thread waits on the add-path lock destroyed below.
    (void)vrel_ds_addpath_stop(d);
    // No storage open completes into the queues from here on.
    if (pvcl_t *pvcl = d->storage_pvcl)
        (void)pvcl_set_event_handler(pvcl, nullptr);
    report_unreported(c);
    discard_async_opens(c);
    (void)vrel_event_wait(s);
    // Report-only items the event thread handed back after the last pass
    // are in no queue: they are freed here, the rest with their queues.
    for (eventq_t *q = vrel_ds_eventq_of(s);;) {
        eventq_event_t *ev = eventq_rsp_fetch(q);
        if (ev == nullptr)
            break;
        auto *ds = static_cast<datasess_t *>(ev->data);
        if (ev->type == EVQ_SOURCE_XMIT_NOXFER_DISP_DONE && ds != nullptr && ds->skip_report &&
            queue_elem_parent_q(&ds->qlink) == nullptr)
            datasess_free(ds);
        eventq_event_free(ev);
    }

    if (zv_dbg_level() >= 2)
        for (int id = 0; id < SOURCE_Q_COUNT; id++)
            zv_dbg("Cleaning %s %d", c->qtab[id].name, static_cast<int>(qlen(c, id)));
    // Prerun leftovers of a loop that ended early.
    free(c->prerun.arg);
    c->prerun.arg = nullptr;
    vrel_ds_ctlout_release(&c->ctlout);
    vrel_ds_ctlin_release(&c->ctlin);
    {
        // Stops that came after the last pass (source_stop_arg checks |live| under the mutex).
        zv::mutex_guard g(&d->ds_mutex);
        for (uint32_t i = 0; i < c->stop_count; i++)
            free(c->stops[i].name);
        c->stop_count = 0;
    }
    vrel_ds_qtab_destroy(c->qtab, SOURCE_Q_COUNT);
    vrel_ds_eventq_detach(d);
    free(c->ctl_in);
    c->ctl_in = nullptr;
    zv_cond_destroy(&c->precalc_cond);
    zv_cond_destroy(&c->addpath_cond);
    zv_mutex_destroy(&c->precalc_mutex);
    zv_mutex_destroy(&c->addpath_mutex);
    zv_mutex_destroy(&c->q_mutex);
    zv_mutex_destroy(&c->arg_mutex);
    vrel_ds_named_fini(&c->named);
    vrel_ds_item_pool_trim();
    multaio_keep_trim();
    uint32_t active = __atomic_load_n(&c->active, __ATOMIC_ACQUIRE);
    if (active != 0)
        zv_log("Source terminating with %d active ds's", static_cast<int>(active));
    if (zv_dbg_level() >= 1)
        zv_dbg("source_work: done");
}

/* The session's error for a loop that stopped for |code| (SOURCE_ABORT_*) and recorded none. */
void abort_error(ctx_t *c, uint32_t code) {
    int err = VREL_E_SESSION_INTERNAL_ABORT;
    switch (code) {
    case SOURCE_ABORT_SEND:
    case SOURCE_ABORT_SEND_SHORT:
    case SOURCE_ABORT_DSERR_SEND:
        err = VREL_E_CONNECTION_LOST;
        break;
    case SOURCE_ABORT_HDR:
    case SOURCE_ABORT_STALLED_MSG:
    case SOURCE_ABORT_BAD_NOTICE:
    case SOURCE_ABORT_BAD_MESSAGE:
        err = VREL_E_BAD_PROTOCOL;
        break;
    case SOURCE_ABORT_XMIT_NOMEM:
    case SOURCE_ABORT_ABORT_NOMEM:
        err = VREL_E_MEMORY;
        break;
    case SOURCE_ABORT_ACT_DONE:
        err = VREL_E_USER_ABORTED_SESSION;
        break;
    default:
        break;
    }
    vrel_error_noclobber(&sess_of(c)->error, err, "Sending stopped (%u)", code);
}

/*
 * Every source the session was asked to send ends done, failed or skipped. A loop that ends
 * with items still waiting to be asked for, answered, transmitted or confirmed by the
 * receiver's notice, or with arguments not yet looked at, while nothing recorded why (the
 * peer closed, or a message was lost on the way), would report success for files the
 * receiver does not have: the session ends with an error that says how many.
 */
void account(ctx_t *c) {
    vrel_session_t *s = sess_of(c);
    if (s->error.code != 0)
        return;
    uint32_t args = 0;
    {
        zv::mutex_guard g(&c->arg_mutex);
        args = qlen(c, SOURCE_ARG_Q);
    }
    uint32_t items = 0;
    {
        QLock g(c);
        args += qlen(c, SOURCE_RETRY_Q) + qlen(c, SOURCE_DIR_Q) + (c->dir != nullptr ? 1 : 0);
        static const int kWaiting[] = {SOURCE_OPEN_ASYNC_Q, SOURCE_OPEN_ERR_Q,   SOURCE_NEW_Q,
                                       SOURCE_ATTRPREP_Q,   SOURCE_DSREQ_SENT_Q, SOURCE_READY_Q,
                                       SOURCE_RUNNING_Q};
        for (int id : kWaiting)
            items += qlen(c, id);
        // A file in CLEAN waits for the receiver's word on it.
        for (uint32_t pos = 1;; pos++) {
            auto *ds =
                static_cast<datasess_t *>(queue_pos_data_ref(source_q(c, SOURCE_CLEAN_Q), pos));
            if (ds == nullptr)
                break;
            const uint32_t flags = __atomic_load_n(&ds->xfer->flags, __ATOMIC_ACQUIRE);
            if (is_file(ds) && peer_notifies(s) &&
                !(flags & (VREL_XFER_F_NOTIFIED | VREL_XFER_F_NOXFER)))
                items++;
        }
    }
    if (items == 0 && args == 0 && !c->prerun.pending)
        return;
    // The receiver closed (its data session or the whole session) while files were still its to
    // settle: it ended the session, and a failure it reports at the close replaces this one
    // (vrel_session_close); else the answers never matched what was asked.
    const bool peer_ended = (c->counters.sesserr_in != 0 && c->peer_reason == 0) || s->close_rcvd;
    zv_err("Session ended with %u file(s) and %u source(s) not accounted for%s", items, args,
           peer_ended ? " (the receiver closed it)" : "");
    vrel_error_noclobber(&s->error, peer_ended ? VREL_E_PEER_ABORTED : VREL_E_BAD_PROTOCOL,
                         "Session ended with %u file(s) and %u source(s) not accounted for", items,
                         args);
}

void shutdown_loop(ctx_t *c) {
    vrel_ds_session_t *d = c->session;
    vrel_session_t *s = &d->sess;
    // Requests gathered when the loop ended go out as they would have one by one.
    if (c->abort_code == 0)
        (void)_source_send_gathered(c);
    c->ctlout.on = 0;
    {
        zv::mutex_guard g(&d->ds_mutex);
        d->work_ended = 1;
        zv_cond_signal(&d->caller_cond);
        while (d->watch_request)
            zv_cond_wait(&d->task_cond);
    }
    if (zv_dbg_level() >= 1) {
        zv_dbg("source_work: Out of while loop!");
        zv_dbg("source_work: Stopping data transmitter! [source shutdown %d abort %d]",
               vrel_flag_get(&s->tx_shutdown), vrel_flag_get(&s->tx_abort));
    }
    (void)stop_data_transmitter(s);
    vrel_ds_blockio_release(d);
    if (c->abort_code != 0 && s->error.code == 0)
        abort_error(c, c->abort_code);
    account(c);
    if (c->abort_code != 0)
        _source_local_abort(c, VREL_ABORT_LOCAL);
    purge_input(c);
    log_stats(c);
    teardown(c);
}

} // namespace

extern "C" {

/* ---- The loop ------------------------------------------------------------------ */

int source_work_start(vrel_ds_session_t *session, zv_feed_t *feed, char **srcs) {
    if (session == nullptr)
        return -1;
    vrel_session_t *s = &session->sess;
    ctx_t *c = &session->source_rec;
    if (zv_dbg_level() >= 1)
        zv_dbg("Started source work!");
    if (session->storage_pvcl != nullptr &&
        pvcl_set_event_handler(session->storage_pvcl, _source_pvcl_handler) != 0) {
        zv_err("Internal error: cannot set pvcl event handler");
        return -1;
    }
    int rc = setup(c, session, feed, srcs);
    if (rc != 0) {
        zv_err("Error initializing as source (errno %d (%s)). Aborting program!", rc,
               zv_errno2str(rc));
        return -1;
    }
    {
        zv::mutex_guard g(&session->ds_mutex);
        c->live = 1;
    }
    vrel_session_def_t *def = s->def;
    if (def != nullptr) {
        uint32_t n = 0;
        while (srcs != nullptr && srcs[n] != nullptr)
            n++;
        def->sources_sent = static_cast<int32_t>(def->pair_list ? n / 2 : n);
    }
    rc = _source_token_validate(session);
    if (rc == 0)
        rc = _source_scan_args(session, srcs);
    if (rc != 0) {
        zv_err("Error scanning source arguments (errno %d (%s)). Aborting program!", rc,
               zv_errno2str(rc));
        vrel_error_noclobber(&s->error, VREL_E_SRC_PATH_CHECK, nullptr);
        {
            zv::mutex_guard g(&session->ds_mutex);
            session->work_ended = 1;
        }
        teardown(c);
        return -1;
    }
    c->ctlout.on = 1;
    return 0;
}

int source_work_pass(vrel_ds_session_t *session) {
    if (session == nullptr)
        return 0;
    ctx_t *c = &session->source_rec;
    if (work_ended(c))
        return 0;
    one_pass(c);
    return work_ended(c) ? 0 : 1;
}

void source_work_finish(vrel_ds_session_t *session) {
    if (session != nullptr)
        shutdown_loop(&session->source_rec);
}

int source_work(vrel_ds_session_t *session, zv_feed_t *feed, char **srcs) {
    if (source_work_start(session, feed, srcs) != 0)
        return -1;
    vrel_session_t *s = &session->sess;
    ctx_t *c = &session->source_rec;
    if (vrel_session_run(s, 1) != 0) {
        zv_err("Error starting data transmitter");
        c->abort_code = SOURCE_ABORT_XMTR_START;
        set_work_ended(c);
    }
    vrel_session_def_t *def = s->def;
    if (def != nullptr && source_precalc_wanted(def)) {
        zv_log("Starting job size calculation thread");
        int rc = zv_thread_spawn(&c->precalc_thread, precalc_main, session);
        if (rc != 0) {
            zv_err("Could not create precalc thread (%d)", rc);
            vrel_error_noclobber(&s->error, VREL_E_DISK_THREAD,
                                 "Internal error: Precalc thread creation failed");
        }
    }
    if (def != nullptr && def->chunked && !s->server) {
        zv_log("Starting addpath packing thread");
        int rc = vrel_ds_addpath_spawn(session);
        if (rc != 0) {
            zv_err("Could not create addpath thread (%d)", rc);
            vrel_error_noclobber(&s->error, VREL_E_DISK_THREAD,
                                 "Internal error: addpath thread creation failed");
            // Without it the rest of the list never comes: the loop would wait for it forever.
            (void)source_work_abort(session, VREL_ABORT_LOCAL);
        }
    }
    while (source_work_pass(session) != 0) {
    }
    source_work_finish(session);
    return 0;
}

int source_work_abort(vrel_ds_session_t *session, int reason) {
    if (session == nullptr)
        return EINVAL;
    zv::mutex_guard g(&session->ds_mutex);
    ctx_t *c = &session->source_rec;
    __atomic_store_n(&c->abort_reason, static_cast<uint32_t>(reason), __ATOMIC_RELEASE);
    __atomic_store_n(&c->abort_requested, 1u, __ATOMIC_RELEASE);
    vrel_ds_task_wake(session);
    return 0;
}

} // extern "C"
