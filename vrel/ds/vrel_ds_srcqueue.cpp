/*
 * vrel_ds_srcqueue.cpp - the sender's queue moves, its items and the messages every stage sends
 * (see vrel_ds_srcqueue.h).
 */
#include "vrel_ds_srcqueue.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>

#include "datasess_pdu.h"
#include "f3_chunker.h"
#include "eventq.h"
#include "pvcl.h"
#include "pvclntl.h"
#include "vrel.h"
#include "vrel_conf.h"
#include "vrel_ds_docroot.h"
#include "vrel_ds_glue.h"
#include "vrel_ds_itemutil.h"
#include "vrel_ds_pvcl.h"
#include "vrel_ds_stats.h"
#include "vrel_dthread.h"
#include "vrel_dtx.h"
#include "vrel_error.h"
#include "vrel_event.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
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

namespace zv_source {

// Moves the sender's file items from queue to queue and puts its control messages on the feed.
// Items are created, numbered into SOURCE_NEW_Q, admitted from SOURCE_READY_Q to SOURCE_RUNNING_Q
// and retired to SOURCE_CLEAN_Q, using the link embedded in each item. Messages are encoded into a
// scratch buffer and go out through _source_send_pdu, which can hold requests back to be written
// together; a failed send leaves its reason in the context's abort_code. Some moves take the queue
// mutex themselves, while _source_moveto_clean and _source_moveto_running rely on the caller
// holding it.
ctx_t *ctx_of(vrel_ds_session_t *d) {
    return &d->source_rec;
}

vrel_session_t *sess_of(ctx_t *c) {
    return &c->session->sess;
}

uint32_t qlen(ctx_t *c, int id) {
    return queue_len(c->qtab[id].q);
}

bool admits(ctx_t *c, int id) {
    return vrel_ds_qtab_admits(&c->qtab[id]) != 0;
}

bool nothing_before_running(ctx_t *c) {
    // The loop relies on the numeric order of the queue ids: every id below SOURCE_RUNNING_Q
    // except SOURCE_ARG_Q counts as an earlier stage. Renumbering the ids, or adding one below it,
    // changes the answer.
    for (int id = 0; id < SOURCE_RUNNING_Q; id++)
        if (id != SOURCE_ARG_Q && qlen(c, id) != 0)
            return false;
    return true;
}

bool is_file(const datasess_t *ds) {
    return (ds->kind & VREL_DS_ITEM_FILE) != 0;
}

bool is_dir(const datasess_t *ds) {
    return (ds->kind & VREL_DS_ITEM_DIR) != 0;
}

bool decrypted_on_arrival(const vrel_session_t *s, const char *path, uint64_t size) {
    constexpr char kSuffix[] = ".zevora-env";
    constexpr size_t kLen = sizeof(kSuffix) - 1;
    // Below 120 bytes no at-rest record fits.
    constexpr uint64_t kRecordMin = 120;
    // A session without a definition reads as having no flags, so the test for VREL_XOPT_DECRYPT
    // below turns it down.
    const uint32_t x = s->def != nullptr ? s->def->xopt_flags : 0;
    if (!s->server || (x & VREL_XOPT_NO_EAR_SETUP) || !(x & VREL_XOPT_DECRYPT) ||
        size < kRecordMin || path == nullptr)
        return false;
    const size_t n = strlen(path);
    // The name must be longer than the suffix, so a file called just ".zevora-env" does not match.
    // For "a.zevora-env", n is 12 and kLen 11, and the comparison starts at offset 1.
    return n > kLen && strcmp(path + n - kLen, kSuffix) == 0;
}

void count_stat(vrel_ds_src_counter_t which) {
    vrel_ds_stats_src_add(which, 1);
}

void set_work_ended(ctx_t *c) {
    zv::mutex_guard g(&c->session->ds_mutex);
    c->session->work_ended = 1;
}

// Zero doubles as "no sample yet". With old 100 and sample 200 the result is (900 + 200) / 10 =
// 110. The division truncates, so small values can fall to 0 (old 1, sample 0 gives 9 / 10 = 0),
// after which the next sample is taken whole.
uint64_t smooth(uint64_t old, uint64_t sample) {
    return old == 0 ? sample : (old * 9 + sample) / 10;
}

pvcl_t *pvcl_of(vrel_ds_session_t *d) {
    return d->storage_pvcl != nullptr ? d->storage_pvcl : g_direct_pvcl;
}

// The chunk mapper is made first because it is the step that can be refused: when it fails, no
// number has been used and |fd| still belongs to the caller. An item that already has a mapper
// keeps it.
int add_datasess_locked(vrel_ds_session_t *d, datasess_t *ds, int kind, zv_file_t *fd,
                        int vio_opened) {
    vrel_ds_source_ctx_t *c = &d->source_rec;
    if (vio_opened && ds->chunker == nullptr) {
        // The handle carries the chunk size its open settled; the instance is not asked again:
        // this runs under the queue mutex, and inside the instance's own callback.
        if (ds->vio.chunk_size == 0)
            return EINVAL;
        ds->chunker = f3_chunker_create(&ds->vio, d->sess.block_size, ds->vio.chunk_size);
        if (ds->chunker == nullptr)
            return ENOMEM;
    }
    // Both counters are raised before use, so the item gets the new value, and the queue mutex
    // held by the caller keeps two items from drawing the same number.
    uint32_t ds_id = ++c->ds_counter;
    uint32_t file_num = ++c->file_counter;
    vrel_ds_item_identify(ds, ds_id, file_num, kind);
    c->counters.items_added++;
    if (fd != nullptr && zv_file_valid(fd)) {
        // The descriptor moves rather than being shared: the caller's copy is set to -1 so that
        // only the item still refers to the open file.
        ds->fd_store[0] = *fd;
        fd->fd = -1;
        c->counters.files_opened++;
    }
    return _source_enqueue(c, ds, SOURCE_NEW_Q) != 0 ? ENOMEM : 0;
}

void *take_head(ctx_t *c, int id) {
    QLock g(c);
    return queue_deque_data(source_q(c, id));
}

void count_item_outcome(ctx_t *c, bool failed) {
    count_stat(failed ? VREL_DS_SRC_XFERS_FAILED : VREL_DS_SRC_XFERS_PASSED);
    // Relaxed order is enough, since these are plain tallies and no other data is published
    // through them.
    __atomic_fetch_add(failed ? &c->xfers_failed : &c->xfers_passed, 1u, __ATOMIC_RELAXED);
}

int notify_peer(ctx_t *c, const FileError &e, const char *who, uint32_t build_abort) {
    ds_dserr_notfn_pdu_t n;
    memset(&n, 0, sizeof(n));
    n.ds_id = e.ds_id;
    n.file_id = e.file_id;
    n.issuer = 0;
    n.errcode = e.code;
    n.remote_errno = e.sys_errno;
    zv_str_ncpy(n.errstr, e.text != nullptr ? e.text : "", sizeof(n.errstr));
    // The lengths are measured on the copies, after any cut, so each length agrees with the text
    // actually encoded beside it.
    n.errstr_len = strlen(n.errstr);
    // A server's own path is no text for the client: it sees it below "/".
    char shown[ZV_PATH_MAX];
    zv_str_ncpy(n.errpath, vrel_ds_path_for_peer(c->session, e.path, shown, sizeof(shown)),
                sizeof(n.errpath));
    n.errpath_len = strlen(n.errpath);
    size_t len = 0;
    if (enc_datasess_pdu(DATASESS_DSERR_NOTFN_PDU, c->err_out.buf, c->err_out.capacity, &n, &len,
                         &sess_of(c)->error) != 0) {
        zv_err("%s: Error building DS error notification PDU", who);
        c->abort_code = build_abort;
        return -1;
    }
    // The length is set only after a successful encoding; the send below takes the number of bytes
    // to write from it.
    c->err_out.len = static_cast<uint32_t>(len);
    return _source_send_ds_err_notfn(c, &c->err_out, e.code);
}

void notify_failed(ctx_t *c, datasess_t *ds) {
    // The requested name is preferred, and the argument's source path stands in when the request
    // has none. The result of the notification is dropped because a failure has already set the
    // abort code.
    const char *path = ds->req.name[0] != '\0' ? ds->req.name : ds->arg.src;
    // The file's own text names its cause (a source that changed while it was sent); the code's
    // text stands in when it has none.
    const char *text = ds->err_text[0] != '\0' ? ds->err_text : vrel_errno2str(ds->err);
    const FileError e = {ds->ds_id, ds->file_num, ds->err, 0, text, path};
    (void)notify_peer(c, e, "source local ds err", SOURCE_ABORT_DSERR_STOPPED);
}

} // namespace zv_source

extern "C" {

/* ---- Queue moves and messages out ------------------------------------------------- */

queue_t *source_q(vrel_ds_source_ctx_t *ctx, int id) {
    // An id out of range or a null context gives a null queue instead of an access outside qtab.
    return ctx != nullptr && id >= 0 && id < SOURCE_Q_COUNT ? ctx->qtab[id].q : nullptr;
}

} // extern "C"

namespace zv_source {

void _source_unqueue(datasess_t *ds) {
    // The item's own link tells which queue holds it, so the caller need not know the stage. An
    // item in no queue is left as it is.
    queue_t *q = queue_elem_parent_q(&ds->qlink);
    if (q != nullptr)
        (void)queue_rem_elem(q, &ds->qlink);
}

int _source_in_q(vrel_ds_source_ctx_t *ctx, datasess_t *ds, int id) {
    return queue_member(source_q(ctx, id), &ds->qlink);
}

int _source_enqueue(vrel_ds_source_ctx_t *ctx, datasess_t *ds, int id) {
    // The link is part of the item, so an item can sit in one queue at a time; it must be taken
    // out of its old queue before it is added here.
    return queue_add_data(source_q(ctx, id), ds, &ds->qlink);
}

namespace {

/* 0 when the write of |r| went out whole; else -1 with the loop's abort code set. */
int sent_or_fail(vrel_ds_source_ctx_t *ctx, int type, vrel_ds_ctlout_result_t r) {
    if (vrel_ds_ctlout_ok(r))
        return 0;
    // A short write leaves half a message on the wire: the stream cannot
    // go on, so it fails like any other send.
    zv_err("source_send_pdu: Send error, pdu type %s, bytes_sent %d",
           datasess_pdutype2str(type) != nullptr ? datasess_pdutype2str(type) : "?", r.written);
    // A negative count means that the write itself failed, any other count that it stopped early:
    // 40 bytes written of a 64-byte message gives SOURCE_ABORT_SEND_SHORT.
    ctx->abort_code = r.written < 0 ? SOURCE_ABORT_SEND : SOURCE_ABORT_SEND_SHORT;
    return -1;
}

} // namespace

int _source_send_gathered(vrel_ds_source_ctx_t *ctx) {
    // The number waiting is taken before the flush, so that a failure can take exactly those
    // requests back out of req_out.
    const uint32_t n = vrel_ds_ctlout_pending(&ctx->ctlout);
    if (sent_or_fail(ctx, DATASESS_REQ_PDU,
                     vrel_ds_ctlout_flush(&ctx->ctlout, &ctx->session->sess, ctx->feed)) == 0)
        return 0;
    // They were counted when gathered; none reached the peer whole.
    __atomic_fetch_sub(&ctx->counters.req_out, n, __ATOMIC_RELAXED);
    return -1;
}

int _source_send_pdu(vrel_ds_source_ctx_t *ctx, int type, datasess_scratch_pdu_t *scratch) {
    vrel_session_t *s = &ctx->session->sess;
    ctx->counters.sends++;
    if (type == DATASESS_REQ_PDU && ctx->ctlout.on) {
        // A request that no longer fits makes the gathered ones go out first; it is then added
        // behind them, which keeps the requests in order.
        if (!vrel_ds_ctlout_fits(&ctx->ctlout, scratch->len) && _source_send_gathered(ctx) != 0)
            return -1;
        if (sent_or_fail(
                ctx, type,
                vrel_ds_ctlout_put(&ctx->ctlout, s, ctx->feed, scratch->buf, scratch->len)) != 0)
            return -1;
    } else {
        // Anything that is not a request, or any message while gathering is off, must not overtake
        // gathered requests, so they are written first. If that fails, this message is not
        // attempted.
        if (_source_send_gathered(ctx) != 0)
            return -1;
        const int rc = datasess_send_pdu(s, ctx->feed, scratch);
        if (sent_or_fail(ctx, type, vrel_ds_ctlout_result_t{rc, scratch->len}) != 0)
            return -1;
    }
    // A gathered request counts here as soon as it is accepted, perhaps before it is written,
    // whereas |sends| above also counts attempts that fail.
    ctx->counters.msgs_out++;
    if (zv_dbg_level() >= 1)
        zv_dbg("source_send_pdu: sent pdu_type %s (total len %d) ", datasess_pdutype2str(type),
               static_cast<int>(scratch->len));
    // The scratch buffer is reset only on success, so a caller that wants the message's length
    // afterwards has to save it before the call.
    datasess_scratchpdu_reset(scratch);
    return 0;
}

int _source_send_ds_err_notfn(vrel_ds_source_ctx_t *ctx, datasess_scratch_pdu_t *scratch,
                              int code) {
    // Read before the send, which resets the scratch buffer when it succeeds.
    int total = static_cast<int>(scratch->len);
    if (_source_send_pdu(ctx, DATASESS_DSERR_NOTFN_PDU, scratch) == 0) {
        ctx->counters.dserr_out++;
        zv_log("source send ds_err_notfn: Sent DS err notfn pdu, errcode %d (total len %d)", code,
               total);
        return 0;
    }
    zv_err("source send ds_err_notfn: Error sending DS err notfn pdu err %d errno %d %s", code,
           errno, strerror(errno));
    // This replaces the general code that _source_send_pdu has just set, so the loop sees that it
    // was an error notification that failed.
    ctx->abort_code = SOURCE_ABORT_DSERR_SEND;
    return -1;
}

// One message serves both endings: reason 0 is a normal close, anything else an abort. The two
// differ here only in the reason carried and in how they are logged.
void _source_local_abort(vrel_ds_source_ctx_t *ctx, uint32_t reason) {
    vrel_session_t *s = &ctx->session->sess;
    const char *what = reason != 0 ? "ABORT" : "CLOSE";
    if (reason == 0) {
        if (zv_dbg_level() >= 1)
            zv_dbg("LOCAL CLOSE: Normal shutdown source/transmitter");
    } else {
        zv_log("LOCAL %s: Shutting down source/transmitter, local %s reason %s", what, "abort",
               datasess_sesserr_reas2str(reason));
    }
    // Recorded before anything can fail, so the local reason stands even when the peer could not
    // be told.
    ctx->local_reason = reason;
    ds_sesserr_notfn_pdu_t *n = &ctx->sesserr;
    memset(n, 0, sizeof(*n));
    n->reason = reason;
    // The text is copied out before the encoder runs, because the encoder is handed the same error
    // record to report into.
    zv_str_ncpy(n->text, s->error.message, sizeof(n->text));
    n->text_len = static_cast<uint32_t>(strlen(n->text));
    size_t len = 0;
    if (enc_datasess_pdu(DATASESS_SESSERR_NOTFN_PDU, ctx->sess_out.buf, ctx->sess_out.capacity, n,
                         &len, &s->error) != 0) {
        zv_err("LOCAL %s: Error building abort PDU", what);
        return;
    }
    ctx->sess_out.len = static_cast<uint32_t>(len);
    if (_source_send_pdu(ctx, DATASESS_SESSERR_NOTFN_PDU, &ctx->sess_out) != 0) {
        zv_err("Error sending session abort pdu");
        zv_err("LOCAL %s: Error sending abort PDU", what);
        return;
    }
    ctx->counters.sesserr_out++;
    if (reason != 0)
        zv_log("source_send_abort: sent abort pdu reason %d (total len %d)",
               static_cast<int>(reason), static_cast<int>(len));
    else if (zv_dbg_level() >= 1)
        zv_dbg("source_send_abort: sent normal abort pdu reason %d (total len %d)",
               static_cast<int>(reason), static_cast<int>(len));
}

} // namespace zv_source

extern "C" {

// The order matters: the source is released first, then the error and its text are stored, because
// both the no-transfer report and notify_failed read them from the item. The report's name and
// text are pointers into |ds|, not copies.
void source_fail_stopped(vrel_ds_source_ctx_t *ctx, datasess_t *ds, int tell_peer) {
    (void)datasess_cleanup(ds);
    ds->err = VREL_E_USER_ABORTED_TRANSFER;
    snprintf(ds->err_text, sizeof(ds->err_text), "Source: %s",
             vrel_errno2str(VREL_E_USER_ABORTED_TRANSFER));
    ds->noxfer_bytes = 0;
    count_item_outcome(ctx, true);
    vrel_noxfer_item_t it;
    memset(&it, 0, sizeof(it));
    it.session = &ctx->session->sess;
    it.ds = ds;
    it.ds_id = ds->ds_id;
    it.name = ds->arg.src;
    it.size = ds->stat.size;
    it.errtext = ds->err_text;
    it.errcode = VREL_E_USER_ABORTED_TRANSFER;
    it.mode = static_cast<uint32_t>(ds->stat.mode);
    (void)vrel_init_noxfer(ds->xfer, &it);
    if (tell_peer)
        notify_failed(ctx, ds);
    // The queue mutex is taken only for the final move, so the notification above is not sent
    // while it is held.
    QLock g(ctx);
    _source_moveto_clean(ctx, ds);
}

} // extern "C"

namespace zv_source {

// The item must already be out of its former queue. A directory also lowers the count of scans
// left, a file adds its bytes, and an item that is neither is only stamped and queued. |ds| is
// still read after it has been queued, so the caller has to keep the queue mutex until this
// returns.
void _source_moveto_clean(vrel_ds_source_ctx_t *ctx, datasess_t *ds) {
    vrel_session_t *s = &ctx->session->sess;
    ds->t_clean = time(nullptr);
    if (is_dir(ds)) {
        vrel_ds_stats_add(&g_vrel_ds_stats.dir_xfers_done, 1);
        __atomic_fetch_sub(&g_vrel_ds_stats.dir_scans_left, 1u, __ATOMIC_RELAXED);
        vrel_ds_stats_add(&g_vrel_ds_stats.xfers_done, 1);
    } else if (is_file(ds)) {
        uint64_t bytes = 0;
        const uint32_t b = s->block_size;
        // Bytes are counted only for a file that the peer asked for and whose transfer finished. A
        // last block below the first means an empty range and leaves the count at 0.
        if (ds->rsp.result == VREL_DATASESS_RESP_NEED_XFER && ds->xfer->state == VREL_XFER_DONE &&
            b != 0 && ds->ds_blocks[1] >= ds->ds_blocks[0]) {
            // Blocks are numbered from 1, so a first block of 0 is treated as 1; otherwise the
            // subtraction below would wrap.
            uint64_t first = ds->ds_blocks[0] != 0 ? ds->ds_blocks[0] : 1;
            uint64_t from = (first - 1) * b;
            // A byte range or a session's share of a split file ends before the file does.
            const uint64_t data_blocks =
                ds->ds_blocks[1] >= ds->blk_adjust ? ds->ds_blocks[1] - ds->blk_adjust : 0;
            // The file size caps the end because the last block may be partial. With 1000-byte
            // blocks, a size of 2500, blocks 3 to 3 and no adjustment, |from| is 2000 and |to| is
            // min(2500, 3000) = 2500, so 500 bytes count. Blocks 1 to 3 count all 2500.
            const uint64_t to = std::min<uint64_t>(ds->stat.size, data_blocks * b);
            // The range can start at or past the end of the data, for example when the adjustment
            // removes every block; the unsigned difference would then wrap, so it counts as 0.
            bytes = to > from ? to - from : 0;
            if (zv_dbg_level() >= 2)
                zv_dbg("ds fname %s start/stop blk %llu/%llu full_blks_xferred %llu "
                       "bytes_in_lastblk %d bytes_xferred %llu",
                       ds->arg.src, static_cast<unsigned long long>(ds->ds_blocks[0]),
                       static_cast<unsigned long long>(ds->ds_blocks[1]),
                       static_cast<unsigned long long>(bytes / b), static_cast<int>(bytes % b),
                       static_cast<unsigned long long>(bytes));
        }
        vrel_ds_stats_add(&g_vrel_ds_stats.file_xfers_done, 1);
        vrel_ds_stats_src_add_bytes(bytes);
        vrel_ds_stats_add(&g_vrel_ds_stats.xfers_done, 1);
    }
    (void)_source_enqueue(ctx, ds, SOURCE_CLEAN_Q);
    vrel_session_def_t *def = s->def;
    // The access time is put back only when the session has no storage instance of its own and a
    // time was recorded. A failure is logged and does not change the item's outcome.
    if (def != nullptr && (def->time_policy & 0x10) && ctx->session->storage_pvcl == nullptr &&
        is_file(ds) && ds->stat.atime != 0) {
        // The name is the peer's: set beneath the docroot, whatever a link on its way became.
        int rc = vrel_ds_source_restore_atime(vrel_local_docroot(), ds->arg.src,
                                              static_cast<int64_t>(ds->stat.atime));
        if (rc != 0)
            zv_log("Preserving access time on  file %s , failed with %d", ds->arg.src, rc);
    }
}

// Besides moving the item, each call samples how well the queues are fed, and it does so even when
// nothing is ready. The ready length is sampled before the head is removed, the running length
// after the item is added.
datasess_t *_source_moveto_running(vrel_ds_source_ctx_t *ctx, int xmit) {
    vrel_ds_src_instru_t *in = &ctx->instru;
    struct timeval now;
    gettimeofday(&now, nullptr);
    if (in->running_full) {
        in->running_full = 0;
        int64_t us = zv_time_get_usec_diff(&now, &in->running_full_since);
        // This ends a period in which the running queue was full. The wall clock can be set back
        // meanwhile, so a negative difference is smoothed in as 0 instead of becoming a huge
        // unsigned value.
        in->running_full_usec =
            smooth(in->running_full_usec, us > 0 ? static_cast<uint64_t>(us) : 0);
    }
    uint32_t ready = qlen(ctx, SOURCE_READY_Q);
    if (ready >= SOURCE_READY_HIST - 1) {
        // The last bucket collects every longer queue: with 8 buckets, lengths of 7 and more all
        // land in bucket 7, which keeps the index in range.
        in->ready_hist[SOURCE_READY_HIST - 1]++;
    } else {
        // An empty ready queue counts as an empty pipe only when the stages that feed it are empty
        // too; otherwise items are merely still on their way.
        if (ready == 0 && qlen(ctx, SOURCE_DSREQ_SENT_Q) == 0 &&
            qlen(ctx, SOURCE_ATTRPREP_Q) == 0 && qlen(ctx, SOURCE_NEW_Q) == 0 &&
            qlen(ctx, SOURCE_DIR_Q) == 0)
            in->pipe_empty_count++;
        in->ready_hist[ready]++;
    }
    if (ready == 0) {
        // The flag makes a dry spell count once, with the time it began, however many calls find
        // the queue empty.
        if (!in->ready_empty) {
            in->ready_empty = 1;
            in->ready_empty_count++;
            in->ready_empty_since = now;
        }
        if (zv_dbg_level() >= 1)
            zv_dbg("State: Nothing added to RUNNING_Q, READY_Q len is 0! (qlen %d)",
                   static_cast<int>(qlen(ctx, SOURCE_RUNNING_Q)));
        return nullptr;
    }
    auto *ds = static_cast<datasess_t *>(queue_deque_data(source_q(ctx, SOURCE_READY_Q)));
    if (ds == nullptr) {
        if (zv_dbg_level() >= 1)
            zv_dbg("State: Upon last_block READY_Q len became 0! qlen (%d)",
                   static_cast<int>(qlen(ctx, SOURCE_RUNNING_Q)));
        return nullptr;
    }
    (void)_source_enqueue(ctx, ds, SOURCE_RUNNING_Q);
    ds->t_running = now.tv_sec;
    if (xmit) {
        // When the event cannot be made or posted, it is freed here and the abort code is set, but
        // the item stays in SOURCE_RUNNING_Q and is still returned. A non-null result therefore
        // does not prove that the transmitter was woken.
        eventq_event_t *ev = eventq_event_new(EVQ_SOURCE_XMIT, ds);
        if (ev == nullptr || eventq_req_post(vrel_ds_eventq_of(&ctx->session->sess), ev) < 0) {
            eventq_event_free(ev);
            ctx->abort_code = SOURCE_ABORT_XMIT_NOMEM;
        }
    }
    ctx->youngest_running = ds->ds_id;
    uint32_t running = qlen(ctx, SOURCE_RUNNING_Q);
    if (running > in->running_peak)
        in->running_peak = running;
    in->admissions++;
    // Unlike the ready histogram, a length beyond the last bucket is not recorded here;
    // running_peak still shows it.
    if (running < SOURCE_RUNNING_HIST)
        in->running_hist[running]++;
    return ds;
}

} // namespace zv_source

/* ---- Items of the sender ---------------------------------------------------------- */

namespace zv_source {

int _source_datasess_create(datasess_t **out, vrel_ds_session_t *session,
                            const vrel_ds_arg_t *arg) {
    if (out == nullptr || session == nullptr || arg == nullptr)
        return EINVAL;
    int rc = vrel_ds_item_create(out, session, arg, DATASESS_ROLE_SENDER);
    if (rc != 0)
        return VREL_E_MEMORY;
    (void)vrel_init_file_csum((*out)->xfer, session->sess.csum_mode);
    // The item counts as active only once it exists, so a failed creation leaves nothing to undo.
    __atomic_fetch_add(&ctx_of(session)->active, 1u, __ATOMIC_ACQ_REL);
    return 0;
}

// Takes the queue mutex itself; a caller that already holds it uses add_datasess_locked, which
// leaves pass_work alone. A null argument gives -1, while EINVAL and ENOMEM are passed on as they
// are, so test for nonzero rather than for a negative value.
int _source_add_datasess(vrel_ds_session_t *session, datasess_t *ds, int kind, zv_file_t *fd,
                         int vio_opened) {
    if (session == nullptr || ds == nullptr)
        return -1;
    ctx_t *c = ctx_of(session);
    int rc = 0;
    {
        zv::mutex_guard g(&c->q_mutex);
        rc = add_datasess_locked(session, ds, kind, fd, vio_opened);
    }
    // Only an item that was really queued counts as work done in this pass.
    if (rc == 0)
        c->pass_work++;
    return rc;
}

void _source_ds_destroy_func(void *ds) {
    datasess_free(static_cast<datasess_t *>(ds));
}

void _source_arg_destroy_func(void *arg) {
    // Queued arguments belong to their queue: nobody else frees them.
    free(arg);
}

void _source_dirname_destroy_func(void *arg) {
    free(arg);
}

} // namespace zv_source
