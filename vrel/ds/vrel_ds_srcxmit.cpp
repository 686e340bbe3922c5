/*
 * vrel_ds_srcxmit.cpp - the sender's side toward its data transmitter (see vrel_ds_srcxmit.h).
 */
#include "vrel_ds_srcxmit.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "datasess_pdu.h"
#include "eventq.h"
#include "multaio.h"
#include "pvcl.h"
#include "pvclntl.h"
#include "vrel.h"
#include "vrel_conf.h"
#include "vrel_ds_itemutil.h"
#include "vrel_ds_pvcl.h"
#include "vrel_ds_srcqueue.h"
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

extern "C" {

// Runs when the last block of |ds| has been handed out and tries to fill the place this opens in
// the running queue. A null result covers three cases the caller can't tell apart: no item or
// session given, the running queue not admitting another, or _source_moveto_running finding
// nothing to move.
datasess_t *source_ds_data_transmitted_lastblock(datasess_t *ds) {
    if (ds == nullptr || ds->session == nullptr)
        return nullptr;
    ctx_t *c = &ds->session->source_rec;
    datasess_t *next = nullptr;
    bool last_ready = false;
    {
        // The note, the admission test and the move share one hold of the queue mutex, so the
        // queue can't change between the test and the move. The last block is noted first and so
        // stands even when no next item is admitted.
        QLock g(c);
        c->latest_lastblock = ds->ds_id;
        ds->t_lastblock = time(nullptr);
        snprintf(c->note, sizeof(c->note), "lastblock ds_id %d", static_cast<int>(ds->ds_id));
        if (!admits(c, SOURCE_RUNNING_Q)) {
            // Only the step from not full to full is counted. While the flag stays set, further
            // refusals leave running_full_since at the first one, so it dates the start of the
            // stall and not its latest sign.
            if (!c->instru.running_full) {
                c->instru.running_full = 1;
                c->instru.running_full_count++;
                gettimeofday(&c->instru.running_full_since, nullptr);
            }
            if (zv_dbg_level() >= 1)
                zv_dbg("XMIT: No more space in RUNNING_Q (qlen %d) [%s]",
                       static_cast<int>(qlen(c, SOURCE_RUNNING_Q)), c->note);
            return nullptr;
        }
        next = _source_moveto_running(c, 0);
        // Must be worked out before the queue mutex is released, as another thread could add an
        // item afterwards. It stays false when nothing was moved.
        last_ready = next != nullptr && nothing_before_running(c);
    }
    // The loop notes the session's last block once nothing waits before the running queue: it
    // learns whether this file ends the data before the transmitter reads its last block. For
    // any other file a wake-up would find nothing to note.
    if (last_ready) {
        // Taken only after the queue mutex has been released at the end of the block above, so
        // this function never holds both mutexes at once. Keep it that way unless the lock order
        // used elsewhere allows nesting them.
        zv::mutex_guard g(&ds->session->ds_mutex);
        vrel_ds_task_wake(ds->session);
    }
    return next;
}

// Walks the ready queue from its head and starts reads for items not yet running, so that their
// first blocks are on the way when they are moved. Files are covered strictly in queue order: the
// walk goes past an item only when its blocks are all issued or it takes no read-ahead here, and
// stops at the first one partly covered.
uint32_t source_readyq_maio_rd_issue(vrel_ds_session_t *session, uint32_t budget) {
    if (session == nullptr)
        return 0;
    ctx_t *c = &session->source_rec;
    vrel_session_t *s = &session->sess;
    uint32_t total = 0;
    int iters = 0;
    QLock g(c);
    if (c->qtab[SOURCE_READY_Q].q == nullptr)
        return 0;
    // Numbers the calls for the debug line at the end; it is raised under the queue mutex and
    // decides nothing.
    const uint64_t call = ++c->maio_calls;
    // Stays 0 unless the session's definition sets a read block size, and multaio_new is then
    // given that 0.
    uint32_t rd_size = 0;
    if (s->def != nullptr && s->def->read_block_size_set)
        rd_size = s->def->read_block_size;
    for (uint32_t pos = 1; total < budget; pos++) {
        auto *ds = static_cast<datasess_t *>(queue_pos_data_ref(source_q(c, SOURCE_READY_Q), pos));
        iters++;
        if (ds == nullptr) {
            if (zv_dbg_level() >= 1)
                zv_dbg("readyq_maio: no more ds in readyq");
            break;
        }
        // Block numbers start at 1, so a first block of 0 is read as 1. With blocks 101 to 110 and
        // blk_adjust 2, the count is 110 + 1 - 101 - 2 = 8.
        uint64_t first = ds->ds_blocks[0] != 0 ? ds->ds_blocks[0] : 1;
        uint64_t count = ds->ds_blocks[1] + 1 - first - ds->blk_adjust;
        // The subtraction above is unsigned and would wrap to a huge count when the range is empty
        // or smaller than blk_adjust. Blocks 5 to 4 with blk_adjust 1 give 5 < 6, so the count
        // becomes 0.
        if (ds->ds_blocks[1] + 1 < first + ds->blk_adjust)
            count = 0;
        // An earlier call has already started this item. If that covered the whole file the next
        // item gets its turn; otherwise the walk ends, since reading a later file first would
        // break the queue order.
        if (ds->ra_active) {
            if (ds->ra_issued >= count) {
                if (zv_dbg_level() >= 1)
                    zv_dbg("readyq_maio: Read ahead aio covers entire file ds_id %d ds_issued %u "
                           "ds_bl_cnt %llu",
                           static_cast<int>(ds->ds_id), ds->ra_issued,
                           static_cast<unsigned long long>(count));
                continue;
            }
            if (zv_dbg_level() >= 1)
                zv_dbg("readyq_maio: No need to issue read ahead on next file (total %d) (curr "
                       "file issued %d bl_cnt %llu) BREAK",
                       static_cast<int>(total), static_cast<int>(ds->ra_issued),
                       static_cast<unsigned long long>(count));
            break;
        }
        // Items with a chunker, without blocks or without an open file are passed over and don't
        // end the walk, so one of them at the head can't hold up read-ahead for those behind it.
        if (ds->chunker != nullptr || count == 0 || ds->file[0] == nullptr ||
            !zv_file_valid(ds->file[0]))
            continue;
        multaio_t *ra =
            multaio_new(s->block_size, rd_size, s->read_buf_len, count, first, ds->file[0]);
        if (ra == nullptr)
            break;
        // The item holds the read-ahead object from here on, before any read is started. Each
        // failure path below must therefore take it back.
        ds->ra = ra;
        ds->ra_active = 1;
        int64_t issued = multaio_read_start(ra, s->batch_size);
        // Zero counts as failure too. The object is deleted and both fields are reset, so the item
        // looks as if it had never been tried and a later call can start it again.
        if (issued <= 0) {
            if (issued == 0)
                zv_err("DS did read ahead issue of %u blks (total %u)", 0u, total);
            else
                zv_err("DS read ahead issue failed %u blks (total %u)", 0u, total);
            multaio_delete(ra);
            ds->ra = nullptr;
            ds->ra_active = 0;
            break;
        }
        ds->ra_issued = static_cast<uint32_t>(issued);
        total += static_cast<uint32_t>(issued);
        // With 100 blocks and 32 issued, 68 are left and the walk ends here. With 20 blocks and 20
        // issued, nothing is left and the next item is tried if the budget allows.
        uint64_t left = count > static_cast<uint64_t>(issued) ? count - issued : 0;
        if (zv_dbg_level() >= 1)
            zv_dbg("readyq_maio: DS did read ahead issue on ds_id %d of %u blks ds_bl_left %llu "
                   "(total %d)",
                   static_cast<int>(ds->ds_id), ds->ra_issued,
                   static_cast<unsigned long long>(left), static_cast<int>(total));
        if (left > 0) {
            if (zv_dbg_level() >= 1)
                zv_dbg("readyq_maio: DS done with read ahead issues, ds_id %d (ds bl_cnt %llu - "
                       "ds_issued %u) = ds_bl_left %llu > 0 BREAK",
                       static_cast<int>(ds->ds_id), static_cast<unsigned long long>(count),
                       ds->ra_issued, static_cast<unsigned long long>(left));
            break;
        }
    }
    if (zv_dbg_level() >= 1)
        zv_dbg("readyq_maio: DS read ahead issue total %d [call_id %d iters %d]",
               static_cast<int>(total), static_cast<int>(call), iters);
    return total;
}

void *source_foreach_running(vrel_ds_session_t *session, dbfmap_foreach_fn fn, void *a, void *b) {
    if (session == nullptr || session->sess.dbfmap == nullptr)
        return nullptr;
    return dbfmap_foreach(session->sess.dbfmap, fn, a, b);
}

// Takes the session, argument and queue mutexes one after another, never two together. The figures
// in the line therefore come from slightly different moments and need not add up.
void source_sess_stats_log(vrel_ds_session_t *session) {
    if (session == nullptr)
        return;
    ctx_t *c = &session->source_rec;
    {
        zv::mutex_guard g(&session->ds_mutex);
        if (!c->live)
            return;
    }
    char backlog[256] = "";
    int rc = zv_mgmt_backlog_status(&mgmt_context, backlog, sizeof(backlog));
    // EBUFFER is let through without a message. On any other error the queue line is still logged,
    // with whatever the backlog buffer then holds.
    if (rc != 0 && rc != EBUFFER)
        zv_log("Status of mgmt backlog buffers unavailable, err = %d", rc);
    uint32_t args = 0;
    {
        zv::mutex_guard g(&c->arg_mutex);
        args = qlen(c, SOURCE_ARG_Q);
    }
    uint32_t n[SOURCE_Q_COUNT];
    {
        QLock g(c);
        // The argument queue has its own mutex, so its length was read above and is only filled in
        // here.
        for (int id = 0; id < SOURCE_Q_COUNT; id++)
            n[id] = id == SOURCE_ARG_Q ? args : qlen(c, id);
    }
    zv_log("Sender DS Qs ds/a/d/ao/eo/n/ap/rq/rd/ru/di/do=%d/%d/%d/%d/%d/%d/%d/%d/%d/%d/%d/%d Rs "
           "o/i=%d/%d %s",
           static_cast<int>(__atomic_load_n(&c->active, __ATOMIC_RELAXED)),
           static_cast<int>(n[SOURCE_ARG_Q]), static_cast<int>(n[SOURCE_DIR_Q]),
           static_cast<int>(n[SOURCE_OPEN_ASYNC_Q]), static_cast<int>(n[SOURCE_OPEN_ERR_Q]),
           static_cast<int>(n[SOURCE_NEW_Q]), static_cast<int>(n[SOURCE_ATTRPREP_Q]),
           static_cast<int>(n[SOURCE_DSREQ_SENT_Q]), static_cast<int>(n[SOURCE_READY_Q]),
           static_cast<int>(n[SOURCE_RUNNING_Q]), static_cast<int>(n[SOURCE_DISP_Q]),
           static_cast<int>(n[SOURCE_DONE_Q]),
           static_cast<int>(__atomic_load_n(&c->counters.rsp_in, __ATOMIC_RELAXED)),
           static_cast<int>(__atomic_load_n(&c->counters.req_out, __ATOMIC_RELAXED)), backlog);
}

void source_dump_queues(vrel_ds_source_ctx_t *ctx) {
    if (ctx == nullptr || !ctx->dump || zv_dbg_level() < 3)
        return;
    for (int id = 0; id < SOURCE_Q_COUNT; id++)
        zv_dbg("State: qname %19s qlen %2d thresh %2d", ctx->qtab[id].name,
               static_cast<int>(qlen(ctx, id)), static_cast<int>(ctx->qtab[id].threshold));
}

// Uses the wall clock, so the age can jump, or even turn negative, when the system time is
// changed. The two item ages below share this.
int64_t source_work_age(const vrel_ds_source_ctx_t *ctx) {
    if (ctx == nullptr || ctx->start_time == 0)
        return 0;
    return static_cast<int64_t>(time(nullptr) - ctx->start_time);
}

int64_t source_running_age(const datasess_t *ds) {
    return ds != nullptr && ds->t_running != 0 ? static_cast<int64_t>(time(nullptr) - ds->t_running)
                                               : 0;
}

// A null session gives 0 as well, the same answer as a last block not yet known. The acquire load
// lets a caller that sees a block number also see what was written before a release store of it.
uint64_t source_final_block(vrel_ds_session_t *session) {
    return session != nullptr ? __atomic_load_n(&session->source_rec.final_block, __ATOMIC_ACQUIRE)
                              : 0;
}

int64_t source_lastblock_age(const datasess_t *ds) {
    return ds != nullptr && ds->t_lastblock != 0
               ? static_cast<int64_t>(time(nullptr) - ds->t_lastblock)
               : 0;
}

} // extern "C"

namespace zv_source {

// Weighs each queue length by how often it was seen and rounds down: length 1 seen three times and
// length 2 once give 5 / 4 = 1. An empty histogram gives 0 instead of dividing by zero.
uint32_t _source_runQ_qlen_mean(vrel_ds_source_ctx_t *ctx) {
    if (ctx == nullptr)
        return 0;
    uint64_t sum = 0;
    uint64_t n = 0;
    for (uint32_t i = 0; i < SOURCE_RUNNING_HIST; i++) {
        sum += static_cast<uint64_t>(i) * ctx->instru.running_hist[i];
        n += ctx->instru.running_hist[i];
    }
    ctx->instru.running_mean = n != 0 ? static_cast<uint32_t>(sum / n) : 0;
    return ctx->instru.running_mean;
}

} // namespace zv_source

extern "C" {

/* ---- Glue ------------------------------------------------------------------------ */

void source_item_count(vrel_ds_session_t *session, uint32_t role, int event) {
    if (session == nullptr || role != DATASESS_ROLE_SENDER)
        return;
    ctx_t *c = &session->source_rec;
    switch (event) {
    case VREL_DS_ITEM_CLOSED:
        __atomic_fetch_add(&c->counters.items_closed, 1u, __ATOMIC_RELAXED);
        break;
    case VREL_DS_ITEM_SENDER_GONE: {
        uint32_t n = __atomic_load_n(&c->active, __ATOMIC_RELAXED);
        // Lowers the count but never below 0, where a plain subtraction would wrap to 4294967295.
        // A failed exchange reloads n, so if two threads meet at 1, one stores 0 and the other
        // sees 0 and leaves.
        while (n != 0 && !__atomic_compare_exchange_n(&c->active, &n, n - 1, false,
                                                      __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
        }
        break;
    }
    default:
        break;
    }
}

void source_set_qdumps(vrel_ds_session_t *session, int on) {
    if (session != nullptr)
        session->source_rec.dump = on != 0;
}

// Clears nothing first: slots not set here keep what the caller's table held.
void vrel_ds_source_glue_fill(vrel_ds_glue_ops_t *ops) {
    if (ops == nullptr)
        return;
    ops->source_ds_data_transmitted_lastblock = source_ds_data_transmitted_lastblock;
    ops->source_readyq_maio_rd_issue = source_readyq_maio_rd_issue;
    ops->item_count = source_item_count;
    ops->set_qdumps = source_set_qdumps;
}

} // extern "C"
