/*
 * vrel_ds_sink.cpp - the sink work loop: its set-up, its passes and its end (see the header);
 * the stages it runs are in vrel_ds_sink_intake.cpp and vrel_ds_sink_stage.cpp.
 */
#include "vrel_ds_sink.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <vector>

#include "datasess_pdu.h"
#include "dbfmap.h"
#include "eventq.h"
#include "f3_chunker.h"
#include "parse_config_options_user.h"
#include "pvcl.h"
#include "pvclntl.h"
#include "vrel_close.h"
#include "vrel_conf.h"
#include "vrel_drx.h"
#include "vrel_ds_addpath.h"
#include "vrel_ds_blockio.h"
#include "vrel_ds_lifecycle.h"
#include "vrel_ds_docroot.h"
#include "vrel_ds_glue.h"
#include "vrel_ds_itemutil.h"
#include "vrel_ds_pvcl.h"
#include "vrel_ds_ring.h"
#include "vrel_ds_sink_done.h"
#include "vrel_ds_sink_intake.h"
#include "vrel_ds_sink_open.h"
#include "vrel_ds_sink_place.h"
#include "vrel_ds_sink_pvcl.h"
#include "vrel_ds_sink_recv.h"
#include "vrel_ds_sink_stage.h"
#include "vrel_ds_sink_util.h"
#include "vrel_ds_srcpath.h"
#include "vrel_ds_stats.h"
#include "vrel_ds_vlf.h"
#include "vrel_dthread.h"
#include "vrel_error.h"
#include "vrel_event.h"
#include "vrel_rate_io.h"
#include "vrel_session.h"
#include "vrel_token.h"
#include "vrel_xfer.h"
#include "zv_file.h"
#include "zv_log.h"
#include "zv_process.h"
#include "zv_str.h"
#include "zvmgmt.h"

using namespace zv_sink;

namespace zv_sink {

/* One sink at a time may write to a standard stream. */
uint32_t g_stdout_busy = 0;

} // namespace zv_sink

namespace {

const vrel_ds_sink_hooks_t g_no_hooks = {};
const vrel_ds_sink_hooks_t *g_hooks = &g_no_hooks;

const vrel_ds_qtab_row_t k_rows[SINK_QUEUES] = {
    {SINK_ARG_Q, "SINK_ARG_Q", nullptr, 0, free},
    {SINK_NEW_Q, "SINK_NEW_Q", nullptr, 0, nullptr},
    {SINK_DSREQ_RECD_Q, "SINK_DSREQ_RECD_Q", nullptr, 0, nullptr},
    {SINK_OPEN_ASYNC_Q, "SINK_OPEN_ASYNC_Q", nullptr, 0, nullptr},
    {SINK_ATTRPREP_Q, "SINK_ATTRPREP_Q", nullptr, SINK_QUEUE_CAP, nullptr},
    {SINK_READY_Q, "SINK_READY_Q", nullptr, SINK_QUEUE_CAP, nullptr},
    {SINK_RUNNING_Q, "SINK_RUNNING_Q", nullptr, SINK_RUNNING_CAP, nullptr},
    {SINK_NOX_DISP_Q, "SINK_NOX_DISP_Q", nullptr, 0, nullptr},
    {SINK_POST_Q, "SINK_POST_Q", nullptr, 0, nullptr},
    {SINK_POST_COMPLETE_Q, "SINK_POST_COMPLETE_Q", nullptr, 0, nullptr},
    {SINK_THRESHOLD_VALIDATION_Q, "SINK_THRESHOLD_VALIDATION_Q", nullptr, 0, nullptr},
    {SINK_STOP_VALIDATION_Q, "SINK_STOP_VALIDATION_Q", nullptr, 0, nullptr},
    {SINK_DONE_Q, "SINK_DONE_Q", nullptr, 0, nullptr},
};

void _sink_ds_destroy_func(void *p) {
    auto *ds = static_cast<datasess_t *>(p);
    if (ds == nullptr)
        return;
    // A file the session ended under: its partial data stays only with a resume record.
    sink_file_abandon(ds);
    vrel_ds_session_t *s = ds->session;
    if (s != nullptr && s->sess.sink_ctx != nullptr) {
        // Every item the sender asked for ends counted, this one as the session left it.
        count_outcome(s->sess.sink_ctx, ds);
        __atomic_sub_fetch(&s->sess.sink_ctx->active, 1u, __ATOMIC_RELAXED);
    }
    datasess_free(ds);
}

uint32_t session_timeout_ms() {
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    uint32_t v = uos != nullptr ? uos->session_timeout_sec : 0;
    conf_uos_release(uos);
    return (v != 0 ? v : 30) * 1000u;
}

/* The idle wait's condition, asked under ds_mutex (vrel_ds_watch_self). */
int no_work(void *arg) {
    return !_sink_has_work(static_cast<vrel_ds_sink_ctx_t *>(arg));
}

/* 0 when the write of |r| went out whole; else -1 with the loop's abort code set. */
int sent_or_fail(vrel_ds_sink_ctx_t *c, int type, vrel_ds_ctlout_result_t r) {
    if (vrel_ds_ctlout_ok(r))
        return 0;
    const char *name = datasess_pdutype2str(type);
    c->abort_code = r.written < 0 ? SINK_ABORT_SEND : SINK_ABORT_SHORT_SEND;
    zv_err("sink_send_pdu: Send error, pdu type %s bytes_sent %d", name != nullptr ? name : "?",
           r.written);
    return -1;
}

/* No work besides the gathered messages (vrel_ds_ctlout_send_before_wait, under ds_mutex). */
int quiet(void *arg) {
    return !_sink_has_other_work(static_cast<vrel_ds_sink_ctx_t *>(arg));
}

/* Signals the task thread (callers hold no lock of the sink). */
void wake(vrel_ds_session_t *s) {
    zv::mutex_guard g(&s->ds_mutex);
    vrel_ds_task_wake(s);
}

/* Items wait for the event thread's word on them as many as the loop lets wait: it reads the
 * peer's next message only once fewer do. */
bool disp_held(vrel_ds_sink_ctx_t *c) {
    zv::mutex_guard g(&c->q_mutex);
    return qlen(c, SINK_NOX_DISP_Q) >= SINK_DISP_HOLD;
}

/* The receiver stopped; one that ended at the end of the session's data (every block in and
 * every file through) is done, not down: the peer's close ends the loop. */
bool receiver_down(vrel_ds_session_t *s) {
    if (vrel_flag_get(&s->sess.rx_data_done) != 0 && vrel_flag_get(&s->sess.rx_abort) == 0)
        return false;
    return vrel_flag_get(&s->sess.rx_started) && !vrel_flag_get(&s->sess.rx_running);
}

/* ---- Start and end ---------------------------------------------------------- */

int setup(vrel_ds_session_t *s, zv_feed_t *feed, vrel_ds_destinfo_t *dest) {
    vrel_ds_sink_ctx_t *c = &s->sink_rec;
    // Taken back from the other threads until it is filled again (a session runs its loop once;
    // this keeps a second run from zeroing a context they still read).
    __atomic_store_n(&s->sess.sink_ctx, nullptr, __ATOMIC_RELEASE);
    if (s->storage_pvcl != nullptr && pvcl_set_event_handler(s->storage_pvcl, _sink_pvcl_handler)) {
        zv_err("Internal error: cannot set pvcl event handler");
        return -1;
    }
    if (s->sess.dbfmap == nullptr) {
        if (dbfmap_init(&s->dbfmap_rec) != 0)
            return -1;
        s->sess.dbfmap = &s->dbfmap_rec;
        for (int i = 0; i < 4; i++)
            s->sess.fastlookup[i] = &s->fastlookup_rec[i];
    }
    // An abort asked for before the loop started is kept: the session may be cancelled
    // while the task thread is still on its way here.
    uint32_t abort_requested, reason;
    {
        zv::mutex_guard g(&s->ds_mutex);
        abort_requested = __atomic_load_n(&c->abort_requested, __ATOMIC_ACQUIRE);
        reason = c->requested_reason;
        memset(c, 0, sizeof(*c));
        c->abort_requested = abort_requested;
        c->requested_reason = reason;
    }
    c->session = s;
    c->t_start = mono_sec();
    c->feed = feed;
    c->feed_nb = static_cast<uint8_t>(vrel_feed_nonblocking(feed));
    vrel_msg_clock_init(&c->msg_clock, static_cast<int32_t>(session_timeout_ms()));
    c->dest = dest;
    if (zv_mutex_init(&c->arg_mutex) != 0 || zv_mutex_init(&c->q_mutex) != 0 ||
        zv_mutex_init(&c->addpath_mutex) != 0)
        return -1;
    if (zv_cond_init(&c->addpath_cond, &c->addpath_mutex) != 0) {
        zv_err("Internal error: cannot create addpath_cond");
        return -1;
    }
    datasess_scratchpdu_reset(&c->req_pdu);
    datasess_scratchpdu_reset(&c->rsp_pdu);
    datasess_scratchpdu_reset(&c->sess_pdu);
    datasess_scratchpdu_reset(&c->err_pdu);
    c->last_block = 0;
    c->block_size = s->sess.block_size;
    memcpy(c->que, k_rows, sizeof(c->que));
    for (int i = SINK_NEW_Q; i < SINK_QUEUES; i++)
        if (i != SINK_DSREQ_RECD_Q && i != SINK_OPEN_ASYNC_Q)
            c->que[i].destroy = _sink_ds_destroy_func;
    if (vrel_ds_qtab_create(c->que, SINK_QUEUES) != 0 ||
        (s->sess.req_q == nullptr && vrel_ds_eventq_attach(s) != 0)) {
        vrel_ds_qtab_destroy(c->que, SINK_QUEUES);
        vrel_ds_stats_clear();
        return -1;
    }
    __atomic_store_n(&c->ready, 1u, __ATOMIC_RELEASE);
    __atomic_store_n(&s->sess.sink_ctx, c, __ATOMIC_RELEASE);
    return 0;
}

/* Reads what the peer still sends of a message cut in the middle, dropping it. */
void purge_partial(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c) {
    c->purge = 1;
    int tries = 0;
    uint32_t tmo = session_timeout_ms();
    while (c->partial) {
        int rc = _sink_recv_request(s, static_cast<int>(tmo));
        if (rc <= 0 || c->peer_closed || s->sess.close_rcvd)
            break;
        if (rc == SINK_RECV_TIMEDOUT) {
            if (++tries >= 1000) {
                zv_err("Timed out while waiting for rest of DS message during shutdown");
                break;
            }
            continue;
        }
        break;
    }
}

/*
 * Waits until the response events and the items waiting for the event thread are done. An event
 * queue shut down meanwhile hands its thread nothing more: the file stops still queued there are
 * answered here as the handler would have, since their items are in no queue until answered.
 */
void drain_responses(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c) {
    eventq_t *q = vrel_ds_eventq_of(&s->sess);
    auto answer_stop = [](uint32_t type, void *data, void *arg) {
        auto *ds = static_cast<datasess_t *>(data);
        auto *ss = static_cast<vrel_ds_session_t *>(arg);
        if (type != VREL_EVENT_FILE_STOP || !vrel_ds_item_live(ds) || ds->session != ss)
            return;
        zv_log("File stop of ds_id %u left unreported: the session's events have stopped",
               static_cast<unsigned>(ds->ds_id));
        uint32_t rsp = ds->xfer != nullptr && ds->xfer->block_count > 0
                           ? EVQ_SINK_RECV_STOPPED
                           : EVQ_SINK_RECV_NOXFER_DISP_DONE;
        eventq_event_t *ev = eventq_event_new(rsp, ds);
        if (ev == nullptr || eventq_rsp_post(vrel_ds_eventq_of(&ss->sess), ev) < 0) {
            eventq_event_free(ev);
            zv_err("File stop of ds_id %u could not be answered", static_cast<unsigned>(ds->ds_id));
        }
    };
    for (;;) {
        // The pending count below includes what a data thread posted quietly and nobody kicks.
        (void)vrel_event_kick(s->sess.events, UINT64_MAX);
        while (eventq_rsp_qlen(q) > 0) {
            if (sink_check_one_rsp_event(s) != 0)
                break;
        }
        if (s->sess.events != nullptr &&
            vrel_event_queue_take_unhandled(s->sess.events, answer_stop, s) > 0)
            continue;
        // Read before the response queue: an event the event thread still holds (a file's
        // stop) posts its item's response before it counts as handled, and that item is in
        // no queue until the response is taken.
        const bool events_idle =
            s->sess.events == nullptr || vrel_event_queue_pending(s->sess.events) == 0;
        uint32_t nox;
        {
            zv::mutex_guard g(&c->q_mutex);
            nox = qlen(c, SINK_NOX_DISP_Q);
        }
        bool mapped = s->sess.dbfmap != nullptr && dbfmap_count(s->sess.dbfmap) > 0;
        if (events_idle && nox == 0 && (!mapped || !vrel_flag_get(&s->sess.rx_running)) &&
            eventq_rsp_qlen(q) == 0)
            break;
        // The event thread reports what is left; without pending events nobody will.
        if (s->sess.events == nullptr || vrel_event_queue_pending(s->sess.events) == 0) {
            if (eventq_rsp_qlen(q) == 0)
                break;
            continue;
        }
        zv::mutex_guard g(&s->ds_mutex);
        if (eventq_rsp_qlen(q) == 0)
            (void)zv_cond_timedwait_ms(&s->task_cond, 100);
    }
}

/* The session's error for a loop that stopped for |code| (SINK_ABORT_*) and recorded none. */
void abort_error(vrel_ds_session_t *s, uint32_t code) {
    int err = VREL_E_SESSION_INTERNAL_ABORT;
    switch (code) {
    case SINK_ABORT_SEND:
    case SINK_ABORT_SHORT_SEND:
    case SINK_ABORT_ERR_NOTFN_SEND:
        err = VREL_E_CONNECTION_LOST;
        break;
    case SINK_ABORT_BAD_RESULT:
    case SINK_ABORT_BAD_HEADER:
    case SINK_ABORT_STALLED_MSG:
    case SINK_ABORT_BAD_MESSAGE:
        err = VREL_E_BAD_PROTOCOL;
        break;
    case SINK_ABORT_NOMEM_EVENT:
    case SINK_ABORT_NOMEM_ABORT:
        err = VREL_E_MEMORY;
        break;
    case SINK_ABORT_RECEIVER_START:
    case SINK_ABORT_RECEIVER_DOWN:
        err = VREL_E_DATA_RECEPTION;
        break;
    default:
        break;
    }
    vrel_error_noclobber(&s->sess.error, err, "Receiving stopped (%u)", code);
}

/* Items of queue |id| whose end is not decided: no error of their own or from the peer. */
uint32_t undecided(vrel_ds_sink_ctx_t *c, int id) {
    uint32_t n = 0;
    for (uint32_t pos = 1;; pos++) {
        auto *ds = static_cast<datasess_t *>(queue_pos_data_ref(Q(c, id), pos));
        if (ds == nullptr)
            return n;
        if (ds->err == 0 && !(flags_of(ds) & VREL_DS_SINK_F_PEER_ERROR))
            n++;
    }
}

/*
 * Every item the sender asked this end to take ends done, failed or skipped. A loop that ends
 * with requests not answered, or with files answered "transfer" and not received, while
 * nothing recorded why (the peer closed, or a message was lost on the way), would report
 * success for files it does not have: the session ends with an error that says how many. An
 * item the peer gave up with its error notice is failed, for the peer's reason.
 */
void account(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c) {
    if (s->sess.error.code != 0)
        return;
    uint32_t left;
    {
        zv::mutex_guard g(&c->q_mutex);
        left = undecided(c, SINK_DSREQ_RECD_Q) + undecided(c, SINK_READY_Q) +
               undecided(c, SINK_RUNNING_Q);
    }
    if (left == 0)
        return;
    // The sender closed (its data session or the whole session) while files were still to come:
    // it ended the session, and a failure it reports at the close replaces this one
    // (vrel_session_close); else the stream lost them.
    const bool peer_ended = (c->sess_in != 0 && c->peer_reason == 0) || s->sess.close_rcvd;
    zv_err("Session ended with %u file(s) not accounted for%s", left,
           peer_ended ? " (the sender closed it)" : "");
    vrel_error_noclobber(&s->sess.error, peer_ended ? VREL_E_PEER_ABORTED : VREL_E_BAD_PROTOCOL,
                         "Session ended with %u file(s) not accounted for", left);
}

/*
 * Every item that ends is reported once (its stop event) and counted once (when it goes), as the
 * application learns of it: an item the loop leaves without an outcome (asked, answered, waiting
 * to run, or being received) fails for the session's reason, and its stop finishes it as any
 * failed file is finished (what of it reached the disk stays only with a resume record); an
 * item whose outcome came but whose stop the loop never got to report is reported as it ended.
 * The stops are handled, and their answers to the loop dropped, before the items go.
 */
void report_unreported(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c) {
    std::vector<datasess_t *> stops;
    const int32_t cause = vrel_error_code(&s->sess.error);
    {
        zv::mutex_guard g(&c->q_mutex);
        for (int id = SINK_NEW_Q; id < SINK_QUEUES; id++) {
            if (id == SINK_DSREQ_RECD_Q)
                continue; // a second link of items held in another queue
            for (uint32_t pos = 1;; pos++) {
                auto *ds = static_cast<datasess_t *>(queue_pos_data_ref(Q(c, id), pos));
                if (ds == nullptr)
                    break;
                if (ds->stop_reported || ds->skip_report || !sink_reported(ds))
                    continue;
                if (__atomic_load_n(&ds->xfer->state, __ATOMIC_ACQUIRE) != VREL_XFER_DONE)
                    datasess_fail_unsettled(ds, cause, "Destination: ");
                stops.push_back(ds);
            }
        }
    }
    if (datasess_report_stops(&s->sess, stops.data(), stops.size()) == 0)
        return;
    eventq_t *q = vrel_ds_eventq_of(&s->sess);
    while (eventq_event_t *ev = eventq_rsp_fetch(q))
        eventq_event_free(ev);
}

void shut_sess(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c) {
    if (!ready(c))
        return;
    {
        // No argument is added once the queues start to go.
        zv::mutex_guard a(&c->arg_mutex);
        __atomic_store_n(&c->ready, 0u, __ATOMIC_RELEASE);
    }
    // No storage event reaches the records from here on: the instance reports with its own
    // mutex held and the handler then takes ds_mutex and q_mutex, so the handler goes (its
    // removal waits for a report under way) before anything here takes those.
    if (s->storage_pvcl != nullptr)
        (void)pvcl_set_event_handler(s->storage_pvcl, nullptr);
    {
        zv::mutex_guard g(&c->q_mutex);
        while (queue_deque_data(Q(c, SINK_DSREQ_RECD_Q)) != nullptr) {
        }
    }
    (void)vrel_event_wait(&s->sess);
    if (s->sess.ring != nullptr) {
        ring_destroy(s->sess.ring, &s->sess.disk_thread);
        s->sess.ring = nullptr;
    }
    // With the writer gone the files left are settled by their stops.
    report_unreported(s, c);
    // Each item is taken out under the queue lock and closed after it: closing its storage
    // handle takes the instance's mutex, which comes before q_mutex.
    int n = 0;
    while (datasess_t *ds = take_head(c, SINK_OPEN_ASYNC_Q)) {
        if (zv_dbg_level() >= 2)
            zv_dbg("Closing ds_id %3d which was being opened asynchronously",
                   static_cast<int>(ds->ds_id));
        __atomic_sub_fetch(&c->active, 1u, __ATOMIC_RELAXED);
        count_outcome(c, ds);
        datasess_free(ds);
        n++;
    }
    if (n > 0)
        zv_log("Discarded %d ds that were being opened asynchronously", n);
    vrel_ds_qtab_destroy(c->que, SINK_QUEUES);
    (void)zv_mutex_destroy(&c->arg_mutex);
    uint32_t left = __atomic_load_n(&c->active, __ATOMIC_RELAXED);
    if (left != 0)
        zv_log("Sink terminating with %d active ds's", static_cast<int>(left));
    vrel_ds_sink_root_close(c->root);
    c->root = nullptr;
}

} // namespace

extern "C" {

void vrel_ds_sink_set_hooks(const vrel_ds_sink_hooks_t *hooks) {
    g_hooks = hooks != nullptr ? hooks : &g_no_hooks;
}

const vrel_ds_sink_hooks_t *vrel_ds_sink_get_hooks(void) {
    return g_hooks;
}

void sink_work(vrel_ds_session_t *s, zv_feed_t *feed, vrel_ds_destinfo_t *dest) {
    if (s == nullptr)
        return;
    if (zv_dbg_level() >= 1)
        zv_dbg("Started sink work!");
    vrel_ds_sink_ctx_t *c = &s->sink_rec;
    ring_set_allblocks_written_hook(sink_data_allblocks_written);
    if (setup(s, feed, dest) != 0) {
        int e = errno;
        zv_err("Error initializing as sink (errno %d (%s)). Aborting program!", e, strerror(e));
        return;
    }
    if (!s->sess.server) {
        zv_log("Check targetdir.");
        if (dest != nullptr && vrel_ds_session_check_targetdir(s) != 0) {
            vrel_error_noclobber(&s->sess.error, VREL_E_DST_PATH_CHECK,
                                 "Client/receiver path check failed: not a directory.");
            (void)sink_local_abort(s, VREL_ABORT_LOCAL);
            {
                zv::mutex_guard g(&s->ds_mutex);
                s->work_ended = 1;
                zv_cond_signal(&s->caller_cond);
            }
            shut_sess(s, c);
            return;
        }
        if (s->sess.def->chunked && g_hooks->addpath_start != nullptr) {
            zv_log("Starting addpath packing thread");
            int rc = g_hooks->addpath_start(s);
            if (rc != 0) {
                zv_err("Could not create addpath thread (%d)", rc);
                vrel_error(&s->sess.error, VREL_E_DISK_THREAD,
                           "Internal error: addpath thread creation failed");
                // Without it the peer never gets the rest of the list and waits for it.
                (void)sink_work_abort(s, VREL_ABORT_LOCAL);
            }
        }
    }
    // The receiver may take request events from now on.
    __atomic_store_n(&s->evq_glue.rcv_events, 1, __ATOMIC_RELEASE);
    if (vrel_session_run(&s->sess, 1) != 0) {
        zv_err("Error starting data receiver");
        c->abort_code = SINK_ABORT_RECEIVER_START;
    }
    c->ctlout.on = 1;
    while (!c->shutdown && c->abort_code == 0) {
        if (__atomic_load_n(&c->abort_requested, __ATOMIC_ACQUIRE)) {
            c->shutdown = 1;
            if (c->requested_reason != 0)
                vrel_error_noclobber(&s->sess.error, VREL_E_USER_ABORTED_SESSION, nullptr);
            (void)sink_local_abort(s, static_cast<int>(c->requested_reason));
            break;
        }
        bool idle_ok = false;
        bool held = false;
        if (zv_act_done_get()) {
            c->shutdown = 1;
            c->abort_code = SINK_ABORT_NO_ITEM;
            vrel_error_noclobber(&s->sess.error, VREL_E_USER_ABORTED_SESSION, nullptr);
        } else {
            c->passes++;
            bool watching;
            {
                zv::mutex_guard g(&s->ds_mutex);
                watching = s->watch_request != 0;
            }
            held = !watching && disp_held(c);
            if (!watching && !held) {
                int rc = _sink_recv_request(s, 0);
                if (rc < 0 && c->abort_code == 0 && !c->peer_closed && c->read_error == 0) {
                    // A message this end could not take: the peer is told, and the session
                    // fails.
                    vrel_error_noclobber(&s->sess.error, VREL_E_BAD_PROTOCOL,
                                         "Control message from the peer could not be taken");
                    c->abort_code = SINK_ABORT_BAD_MESSAGE;
                }
                if (rc < 0 || c->peer_closed || c->read_error != 0 || c->abort_code != 0)
                    c->shutdown = 1;
                idle_ok = rc == SINK_RECV_AGAIN;
            }
        }
        stage_arg(s, c);
        if (c->abort_code != 0)
            break;
        stage_admit(s, c);
        stage_ready(s, c);
        if (c->abort_code != 0)
            break;
        while (eventq_rsp_qlen(vrel_ds_eventq_of(&s->sess)) > 0) {
            if (sink_check_one_rsp_event(s) != 0) {
                c->shutdown = 1;
                break;
            }
        }
        while (true) {
            uint32_t ready, running;
            {
                zv::mutex_guard g(&c->q_mutex);
                ready = qlen(c, SINK_READY_Q);
                running = qlen(c, SINK_RUNNING_Q);
            }
            if (ready == 0 || running >= c->que[SINK_RUNNING_Q].threshold)
                break;
            _sink_moveto_running(s);
            if (c->abort_code != 0)
                break;
        }
        stage_post(s, c);
        stage_validation(c);
        stage_done(s, c);
        if (stage_addpath(s, c) != 0)
            continue;
        if (receiver_down(s)) {
            zv_log("Sink-work aborting since receiver shutdown (shutdown %d aborted %d)!",
                   vrel_flag_get(&s->sess.rx_shutdown), vrel_flag_get(&s->sess.rx_abort));
            c->abort_code = SINK_ABORT_RECEIVER_DOWN;
            c->shutdown = 1;
        }
        if (c->shutdown)
            continue;
        if (vrel_ds_ctlout_send_before_wait(&c->ctlout, &s->ds_mutex, quiet, c))
            (void)sink_send_gathered(s);
        if (c->abort_code != 0)
            break;
        // While the caller's thread watches the control socket this pass read nothing, and
        // the next one would not either: wait for the watcher or for work like an idle pass
        // does, instead of spinning through passes until the watcher lets go.
        zv::mutex_guard g(&s->ds_mutex);
        // Held: the event thread's word on an item (its response event) is what lets the loop
        // read on; the peer meanwhile waits on the control connection.
        if (held && !_sink_has_work(c))
            (void)zv_cond_timedwait_ms(&s->task_cond, 1000);
        if (s->loop_watches) {
            if (idle_ok && !_sink_has_work(c))
                (void)vrel_ds_watch_self(s, no_work, c);
            continue;
        }
        if (idle_ok && !s->watch_request && !_sink_has_work(c)) {
            s->watch_request = 1;
            zv_cond_signal(&s->caller_cond);
        }
        while (s->watch_request && !_sink_has_work(c))
            (void)zv_cond_wait(&s->task_cond);
    }

    // Messages gathered when the loop ended go out as they would have one by one, unless the
    // peer is gone.
    if (c->abort_code == 0 && !c->peer_closed && c->read_error == 0)
        (void)sink_send_gathered(s);
    c->ctlout.on = 0;
    if (zv_dbg_level() >= 1) {
        zv_dbg("sink_work: Out of while loop!");
        zv_dbg("sink_work: Stopping data receiver! [sink shutdown %d abort %d]",
               static_cast<int>(c->shutdown), static_cast<int>(c->abort_code));
    }
    {
        zv::mutex_guard g(&s->ds_mutex);
        s->work_ended = 1;
        zv_cond_signal(&s->caller_cond);
        while (s->watch_request)
            (void)zv_cond_wait(&s->task_cond);
    }
    (void)vrel_session_stop(&s->sess);
    // The data receiver made the spare block buffer for decrypting a short block at rest.
    vrel_ds_blockio_release(s);
    if ((s->sess.dbfmap != nullptr && dbfmap_count(s->sess.dbfmap) > 0) ||
        __atomic_load_n(&c->active, __ATOMIC_RELAXED) > 0)
        drain_responses(s, c);
    if (g_hooks->validator_fini != nullptr)
        g_hooks->validator_fini(s);
    if (c->abort_code != 0 && s->sess.error.code == 0)
        abort_error(s, c->abort_code);
    account(s, c);
    if (c->abort_code != 0) {
        zv_log("abort %d", static_cast<int>(c->abort_code));
        (void)sink_local_abort(s, VREL_ABORT_LOCAL);
    }
    purge_partial(s, c);
    if (zv_dbg_level() >= 1)
        sink_stats(s);
    // The add-path thread waits on these: it is stopped and joined before they go.
    (void)vrel_ds_addpath_stop(s);
    (void)zv_cond_destroy(&c->addpath_cond);
    (void)zv_mutex_destroy(&c->addpath_mutex);
    shut_sess(s, c);
    vrel_ds_ctlout_release(&c->ctlout);
    vrel_ds_ctlin_release(&c->ctlin);
    vrel_ds_item_pool_trim();
    if (zv_dbg_level() >= 1)
        zv_dbg("sink_work: returning");
}

int sink_work_abort(vrel_ds_session_t *s, int reason) {
    if (s == nullptr)
        return -1;
    zv::mutex_guard g(&s->ds_mutex);
    s->sink_rec.requested_reason = static_cast<uint32_t>(reason);
    __atomic_store_n(&s->sink_rec.abort_requested, 1u, __ATOMIC_RELEASE);
    vrel_ds_task_wake(s);
    return 0;
}

int sink_add_arg(vrel_ds_session_t *s, vrel_ds_arg_t *arg) {
    vrel_ds_sink_ctx_t *c = ctx_of(s);
    if (c == nullptr || !ready(c) || arg == nullptr)
        return VREL_ERR_NOMEM;
    if (arg->range)
        zv_log("Add receiver src : %s dst : %s with range %llu:%llu", arg->src,
               arg->dst != nullptr ? arg->dst : "",
               static_cast<unsigned long long>(arg->range_first),
               static_cast<unsigned long long>(arg->range_last));
    else
        zv_log("Add receiver src : %s dst : %s", arg->src, arg->dst != nullptr ? arg->dst : "");
    int rc;
    {
        zv::mutex_guard g(&c->arg_mutex);
        rc = ready(c) ? queue_add_data(Q(c, SINK_ARG_Q), arg, nullptr) : -1;
    }
    if (rc != 0)
        return VREL_ERR_NOMEM;
    wake(s);
    return 0;
}

int sink_stop_arg(vrel_ds_session_t *s, const char *name) {
    if (s == nullptr || name == nullptr)
        return -1;
    char *copy = strdup(name);
    eventq_event_t *ev = copy != nullptr ? eventq_event_new(EVQ_SINK_RECV_CANCEL, copy) : nullptr;
    if (ev == nullptr) {
        free(copy);
        return -1;
    }
    zv_log("Stop receiver src : %s", name);
    // Another thread's call (the management channel's): the loop attaches its queue and lets
    // it go under this mutex, so the queue looked up here is not one being set up or destroyed.
    zv::mutex_guard g(&s->ds_mutex);
    if (eventq_req_post(vrel_ds_eventq_of(&s->sess), ev) < 0) {
        eventq_event_free(ev);
        return -1;
    }
    return 0;
}

int sink_end_arg(vrel_ds_session_t *s) {
    vrel_ds_sink_ctx_t *c = ctx_of(s);
    if (s == nullptr || s->sess.def == nullptr || s->sess.def->direction != VREL_DIR_RECV ||
        c == nullptr || !ready(c))
        return -1;
    int rc;
    {
        zv::mutex_guard g(&c->arg_mutex);
        rc = ready(c) ? queue_add_data(Q(c, SINK_ARG_Q), nullptr, nullptr) : -1;
    }
    if (rc != 0)
        zv_err("Could not finalize argument list");
    wake(s);
    return rc;
}

void sink_ds_data_reception_stopped(datasess_t *ds) {
    if (ds == nullptr || ds->session == nullptr)
        return;
    vrel_ds_session_t *s = ds->session;
    vrel_ds_sink_ctx_t *c = ctx_of(s);
    if (c == nullptr)
        return;
    {
        zv::mutex_guard g(&c->q_mutex);
        if (queue_member(Q(c, SINK_RUNNING_Q), &ds->qlink))
            (void)queue_rem_elem(Q(c, SINK_RUNNING_Q), &ds->qlink);
    }
    _sink_moveto_running(s);
}

} // extern "C"

namespace zv_sink {

void _sink_moveto_running(vrel_ds_session_t *s) {
    vrel_ds_sink_ctx_t *c = ctx_of(s);
    if (c == nullptr)
        return;
    datasess_t *ds;
    {
        zv::mutex_guard g(&c->q_mutex);
        if (qlen(c, SINK_READY_Q) == 0 ||
            qlen(c, SINK_RUNNING_Q) >= c->que[SINK_RUNNING_Q].threshold)
            return;
        ds = static_cast<datasess_t *>(queue_head_data_ref(Q(c, SINK_READY_Q)));
        move_to(c, ds, SINK_RUNNING_Q);
        // A discarding session opened no storage handle: no flush will come.
        if ((s->sess.peer_features & PEER_NOTIFICATIONS) && s->storage_pvcl != nullptr &&
            !discarding(s))
            __atomic_store_n(&ds->rcv->await_flush, 1u, __ATOMIC_RELEASE);
    }
    if (ds->req.attr.size == 0)
        return;
    ds->t_recv[SINK_T_RUNNING] = time(nullptr);
    vrel_flag_set(&s->sess.rx_idle, 0);
    eventq_event_t *ev = eventq_event_new(EVQ_SINK_RECV, ds);
    if (ev == nullptr) {
        c->abort_code = SINK_ABORT_NOMEM_EVENT;
        return;
    }
    if (eventq_req_post(vrel_ds_eventq_of(&s->sess), ev) < 0) {
        eventq_event_free(ev);
        c->abort_code = SINK_ABORT_NOMEM_EVENT;
    }
}

} // namespace zv_sink

extern "C" {

int sink_send_gathered(vrel_ds_session_t *s) {
    vrel_ds_sink_ctx_t *c = ctx_of(s);
    if (c == nullptr)
        return -1;
    return sent_or_fail(c, DATASESS_RSP_PDU, vrel_ds_ctlout_flush(&c->ctlout, &s->sess, c->feed));
}

int sink_send_pdu(vrel_ds_session_t *s, int type, datasess_scratch_pdu_t *scratch) {
    vrel_ds_sink_ctx_t *c = ctx_of(s);
    if (c == nullptr || scratch == nullptr)
        return -1;
    c->sends++;
    if (c->ctlout.on && (type == DATASESS_RSP_PDU || type == DATASESS_DS_NOTFN_PDU)) {
        if (sent_or_fail(
                c, type,
                vrel_ds_ctlout_put(&c->ctlout, &s->sess, c->feed, scratch->buf, scratch->len)) != 0)
            return -1;
    } else {
        if (sink_send_gathered(s) != 0)
            return -1;
        const int n = datasess_send_pdu(&s->sess, c->feed, scratch);
        if (sent_or_fail(c, type, vrel_ds_ctlout_result_t{n, scratch->len}) != 0)
            return -1;
    }
    c->msgs_out++;
    datasess_scratchpdu_reset(scratch);
    return 0;
}

int sink_local_abort(vrel_ds_session_t *s, int reason) {
    vrel_ds_sink_ctx_t *c = ctx_of(s);
    if (c == nullptr)
        return -1;
    if (reason == 0) {
        if (zv_dbg_level() >= 1)
            zv_dbg("LOCAL CLOSE: Normal shutdown sink/transmitter");
    } else {
        zv_log("LOCAL ABORT: Shutting down sink/receiver, abort reason %s",
               datasess_sesserr_reas2str(static_cast<uint32_t>(reason)));
    }
    c->local_reason = static_cast<uint32_t>(reason);
    ds_sesserr_notfn_pdu_t *p = &c->sesserr;
    memset(p, 0, sizeof(*p));
    p->reason = static_cast<uint32_t>(reason);
    (void)zv_str_ncpy(p->text, s->sess.error.message, sizeof(p->text));
    p->text_len = static_cast<uint32_t>(strlen(p->text));
    size_t len = 0;
    if (enc_datasess_pdu(DATASESS_SESSERR_NOTFN_PDU, c->sess_pdu.buf, c->sess_pdu.capacity, p, &len,
                         &s->sess.error) != 0) {
        zv_err("LOCAL ABORT: Error building abort PDU");
        return -1;
    }
    c->sess_pdu.len = static_cast<uint32_t>(len);
    if (sink_send_pdu(s, DATASESS_SESSERR_NOTFN_PDU, &c->sess_pdu) != 0) {
        zv_err("Error sending session sesserr pdu");
        return -1;
    }
    c->sess_out++;
    if (reason == 0) {
        if (zv_dbg_level() >= 1)
            zv_dbg("sink_send_abort: sent normal sesserr_pdu reason %d (total len %d)", reason,
                   static_cast<int>(len));
    } else {
        zv_log("sink_send_abort: sent sesserr_pdu reason %d (total len %d)", reason,
               static_cast<int>(len));
    }
    return 0;
}

} // extern "C"

namespace zv_sink {

int _sink_has_work(vrel_ds_sink_ctx_t *c) {
    // The peer may be waiting for what was gathered.
    if (c != nullptr && vrel_ds_ctlout_pending(&c->ctlout) != 0)
        return 1;
    return _sink_has_other_work(c);
}

int _sink_has_other_work(vrel_ds_sink_ctx_t *c) {
    if (c == nullptr || !ready(c))
        return 0;
    vrel_ds_session_t *s = c->session;
    if (__atomic_load_n(&c->abort_requested, __ATOMIC_ACQUIRE))
        return 1;
    {
        // The application's thread adds arguments under the argument lock.
        zv::mutex_guard a(&c->arg_mutex);
        if (qlen(c, SINK_ARG_Q) > 0)
            return 1;
    }
    zv::mutex_guard g(&c->q_mutex);
    uint32_t active = __atomic_load_n(&c->active, __ATOMIC_RELAXED);
    if (qlen(c, SINK_NEW_Q) > 0 && !__atomic_load_n(&c->fd_limit, __ATOMIC_ACQUIRE) &&
        qlen(c, SINK_ATTRPREP_Q) < SINK_QUEUE_CAP && active - qlen(c, SINK_NEW_Q) < UNADMITTED_MAX)
        return 1;
    if (qlen(c, SINK_ATTRPREP_Q) > 0 && qlen(c, SINK_READY_Q) < SINK_QUEUE_CAP) {
        if (s->sess.peer_features & PEER_OUT_OF_ORDER)
            return 1;
        auto *head = static_cast<datasess_t *>(queue_head_data_ref(Q(c, SINK_DSREQ_RECD_Q)));
        if (head != nullptr && queue_member(Q(c, SINK_ATTRPREP_Q), &head->qlink))
            return 1;
    }
    if (eventq_tentative_rsp_qlen(vrel_ds_eventq_of(&s->sess)) > 0)
        return 1;
    auto *post = static_cast<datasess_t *>(queue_head_data_ref(Q(c, SINK_POST_Q)));
    if (post != nullptr && !__atomic_load_n(&c->post_blocked, __ATOMIC_ACQUIRE) && post_ready(post))
        return 1;
    if (qlen(c, SINK_THRESHOLD_VALIDATION_Q) > 0 || qlen(c, SINK_STOP_VALIDATION_Q) > 0 ||
        qlen(c, SINK_DONE_Q) > 0)
        return 1;
    if (qlen(c, SINK_READY_Q) > 0 && qlen(c, SINK_RUNNING_Q) < SINK_RUNNING_CAP)
        return 1;
    vrel_session_def_t *def = s->sess.def;
    if (!s->sess.server && def != nullptr && def->chunked && g_hooks->addpath_send != nullptr &&
        addpath_may_send(s, c) && vrel_ds_addpath_ready(s))
        return 1;
    return receiver_down(s) ? 1 : 0;
}

} // namespace zv_sink

extern "C" {

void sink_stats(vrel_ds_session_t *s) {
    vrel_ds_sink_ctx_t *c = ctx_of(s);
    if (c == nullptr)
        return;
    int64_t now = time(nullptr);
    zv_log("Requests in          : %10d", static_cast<int>(c->reqs_in));
    zv_log("Responses out        : %10d", static_cast<int>(c->rsps_out));
    zv_log("DS Error Notfns in   : %10d", static_cast<int>(c->errs_in));
    zv_log("DS Error Notfns out  : %10d", static_cast<int>(c->errs_out));
    zv_log("Sess Error Notfns in : %10d", static_cast<int>(c->sess_in));
    zv_log("Sess Error Notfns out: %10d", static_cast<int>(c->sess_out));
    zv_log("Total Messages in    : %10d", static_cast<int>(c->msgs_in));
    zv_log("Total Messages out   : %10d", static_cast<int>(c->msgs_out));
    zv_log("Time since Latest Request in   : %6llu secs",
           static_cast<unsigned long long>(c->t_last_req != 0 ? now - c->t_last_req : 0));
    zv_log("Time since Latest Response out : %6llu secs",
           static_cast<unsigned long long>(c->t_last_rsp != 0 ? now - c->t_last_rsp : 0));
    zv_log("Latest receiver req2rsp latency: %6d millisecs", static_cast<int>(c->req2rsp / 100));
}

void sink_sess_stats_log(vrel_ds_session_t *s) {
    vrel_ds_sink_ctx_t *c = ctx_of(s);
    if (c == nullptr || !ready(c))
        return;
    char backlog[256];
    int rc = zv_mgmt_backlog_status(&mgmt_context, backlog, sizeof(backlog));
    if (rc != 0)
        snprintf(backlog, sizeof(backlog), "Status of mgmt backlog buffers unavailable, err = %d",
                 rc);
    uint32_t l[SINK_QUEUES];
    {
        zv::mutex_guard g(&c->q_mutex);
        for (int i = 0; i < SINK_QUEUES; i++)
            l[i] = qlen(c, i);
    }
    zv_log("Receiver DS Qs ds/n/rq/ao/ap/rd/ru/no/po/pc/do=%d/%d/%d/%d/%d/%d/%d/%d/%d/%d/%d Rs "
           "i/o=%d/%d %s",
           static_cast<int>(__atomic_load_n(&c->active, __ATOMIC_RELAXED)),
           static_cast<int>(l[SINK_NEW_Q]), static_cast<int>(l[SINK_DSREQ_RECD_Q]),
           static_cast<int>(l[SINK_OPEN_ASYNC_Q]), static_cast<int>(l[SINK_ATTRPREP_Q]),
           static_cast<int>(l[SINK_READY_Q]), static_cast<int>(l[SINK_RUNNING_Q]),
           static_cast<int>(l[SINK_NOX_DISP_Q]), static_cast<int>(l[SINK_POST_Q]),
           static_cast<int>(l[SINK_POST_COMPLETE_Q]), static_cast<int>(l[SINK_DONE_Q]),
           static_cast<int>(__atomic_load_n(&c->reqs_in, __ATOMIC_RELAXED)),
           static_cast<int>(__atomic_load_n(&c->rsps_out, __ATOMIC_RELAXED)), backlog);
}

int64_t sink_work_age(vrel_ds_session_t *s) {
    vrel_ds_sink_ctx_t *c = ctx_of(s);
    return c != nullptr && c->t_start != 0 ? mono_sec() - c->t_start : 0;
}

int64_t sink_running_age(const datasess_t *ds) {
    if (ds == nullptr || ds->t_recv[SINK_T_RUNNING] == 0)
        return 0;
    return time(nullptr) - ds->t_recv[SINK_T_RUNNING];
}

void vrel_ds_sink_glue_ops(vrel_ds_glue_ops_t *ops) {
    if (ops != nullptr)
        ops->sink_parentdir_lmtime_save = sink_parentdir_lmtime_save;
}

} // extern "C"
