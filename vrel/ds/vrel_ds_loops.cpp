/*
 * vrel_ds_loops.cpp - what the lifecycle needs of the loops beyond the loops
 * themselves (see vrel_ds_loops.h): the storage write path's occupancy and
 * the source path cache's release.
 */
#include "vrel_ds_loops.h"

#include <stddef.h>

#include "dbfmap.h"
#include "pvcl.h"
#include "vrel_ds_lifecycle.h"
#include "vrel_ds_ring.h"
#include "vrel_ds_itemutil.h"
#include "vrel_ds_rxsum.h"
#include "vrel_ds_sink_ctx.h"
#include "vrel_ds_srcarg.h"
#include "vrel_ds_srcpath.h"
#include "vrel_ds_srcxmit.h"
#include "vrel_meta.h"
#include "vrel_session_def.h"

namespace {

int sink_ds_stopped(vrel_session_t * /*session*/, vrel_xfer_t *x) {
    auto *ds = x != nullptr ? static_cast<datasess_t *>(x->ds) : nullptr;
    if (ds == nullptr)
        return -1;
    sink_ds_data_reception_stopped(ds);
    return 0;
}

/*
 * Whether the receiver checks the file against the sender's inline checksum
 * with a digest of its own: a local file written through the disk ring, in
 * clear as it travelled (at-rest records and keys change what the two ends
 * digest), whole (a byte range carries no checksum), and actually written.
 */
bool checked(const vrel_session_t *s, const datasess_t *ds, const vrel_xfer_t *x) {
    if (s->csum_mode != VREL_CSUM_MD5 && s->csum_mode != VREL_CSUM_SHA1)
        return false;
    if (s->ring == nullptr || ds->chunker != nullptr || ds->rcv == nullptr)
        return false;
    if (ds->rcv->range || ds->rcv->ear_state != VREL_DS_SINK_EAR_NONE || x->key_set ||
        s->ear_encrypt || ds->req.attr.ear_stored_len != 0)
        return false;
    return s->def == nullptr || (s->def->xopt_flags & VREL_XOPT_DISCARD) == 0;
}

int meta_bind(vrel_session_t *session, vrel_xfer_t *x) {
    auto *ds = x != nullptr ? static_cast<datasess_t *>(x->ds) : nullptr;
    if (ds == nullptr || ds->meta_ctx == nullptr)
        return 0;
    int rc = meta_init_xfer(x, ds->meta_ctx);
    // The record says what is held from the start, before any block of this run arrives.
    if (rc == 0)
        (void)meta_update_zevx(x);
    // The receiver's own digest starts with the file's registration, before any of its
    // blocks can reach the disk writer.
    vrel_ds_rxsum_destroy(ds->rxsum);
    ds->rxsum = nullptr;
    if (rc == 0 && session != nullptr && checked(session, ds, x))
        ds->rxsum = vrel_ds_rxsum_create(session->csum_mode, x->fsize);
    return rc;
}

struct Visit {
    vrel_ds_xfer_visit_f fn;
    void *ctx;
    bool stopped;
};

// The map calls every entry; a visitor that said stop sees no more of them.
void *visit_entry(struct datasess *ds, void *ctx, void * /*user*/) {
    auto *v = static_cast<Visit *>(ctx);
    if (v->stopped || ds == nullptr || ds->xfer == nullptr)
        return nullptr;
    if (v->fn(ds->xfer, v->ctx) != 0)
        v->stopped = true;
    return nullptr;
}

void xfer_foreach(vrel_session_t *s, vrel_ds_xfer_visit_f fn, void *ctx) {
    if (s == nullptr || s->dbfmap == nullptr || fn == nullptr)
        return;
    Visit v{fn, ctx, false};
    (void)dbfmap_foreach(s->dbfmap, visit_entry, &v, nullptr);
}

vrel_xfer_t *xfer_by_id(vrel_session_t *s, uint32_t ds_id) {
    return s != nullptr && s->dbfmap != nullptr ? dbfmap_search_xfer(s->dbfmap, ds_id) : nullptr;
}

int ring_info(vrel_session_t *s, vrel_ds_ring_info_t *out) {
    ring_buf_t *r = s != nullptr ? s->ring : nullptr;
    if (r == nullptr || out == nullptr)
        return -1;
    // The writer counts its writes atomically and changes the fill under the ring's mutex (a
    // leaf lock).
    out->shutdown = __atomic_load_n(&r->shutdown, __ATOMIC_ACQUIRE) != 0 ? 1 : 0;
    out->units_written = __atomic_load_n(&r->runs_written, __ATOMIC_RELAXED);
    {
        zv::mutex_guard g(&r->mutex);
        out->in_use = static_cast<uint32_t>(r->in_use);
    }
    out->total = static_cast<uint32_t>(r->units);
    out->blocks_written = __atomic_load_n(&r->blocks_written, __ATOMIC_RELAXED);
    out->write_ops = out->units_written;
    return 0;
}

int ring_force(vrel_session_t *s) {
    return s != nullptr && s->ring != nullptr ? ring_force_buf_ci(s->ring) : -1;
}

int ring_abort(vrel_session_t *s, vrel_xfer_t *x) {
    return s != nullptr && s->ring != nullptr ? ring_abort_end(s->ring, x) : -1;
}

int ring_ended(vrel_session_t *s) {
    return s != nullptr && s->ring != nullptr ? ring_ci_ended(s->ring) : 0;
}

int ring_wrbuf(vrel_session_t *s, int32_t *index, int32_t *unit) {
    return s != nullptr && s->ring != nullptr ? ring_wrbuf_info(s->ring, index, unit) : -1;
}

void show_stats(vrel_session_t *s, int sender) {
    auto *d = reinterpret_cast<vrel_ds_session_t *>(s);
    if (s == nullptr || !s->head.ds_flag)
        return;
    if (sender)
        source_sess_stats_log(d);
    else
        sink_sess_stats_log(d);
}

} // namespace

void vrel_ds_loops_engine_fill(vrel_ds_hooks_t *h) {
    if (h == nullptr)
        return;
    h->source_drain_req_events = source_drain_req_events;
    h->sink_check_one_req_event = sink_check_one_req_event;
    h->sink_flush_req_events = sink_flush_req_events;
    h->sink_data_allblocks_written = sink_data_allblocks_written;
    h->sink_data_reception_stopped = sink_data_reception_stopped;
    h->sink_ds_data_reception_stopped = sink_ds_stopped;
    h->source_data_transmitted_lastblock = source_data_transmitted_lastblock;
    h->source_data_transmission_stopped = source_data_transmission_stopped;
    h->source_ds_events_instru_init = source_ds_events_instru_init;
    h->meta_init_xfer = meta_bind;
    h->meta_update_zevx = meta_update_zevx;
    h->xfer_foreach = xfer_foreach;
    h->xfer_by_id = xfer_by_id;
    h->precalc_queue_empty = precalc_queue_empty;
    h->ring_info = ring_info;
    h->ring_force_buf_ci = ring_force;
    h->ring_abort_end = ring_abort;
    h->ring_ci_ended = ring_ended;
    h->ring_wrbuf_info = ring_wrbuf;
    h->show_stats = show_stats;
}

namespace zv_ds {

void _pvcl_occupied(void *handle, uint32_t *used, uint32_t *total, uint32_t *delay_ms) {
    uint32_t u = 0, n = 0, d = 0;
    auto *s = static_cast<vrel_ds_session_t *>(handle);
    uint32_t chunk = 0;
    pvcl_state_t st;
    if (s != nullptr && s->storage_pvcl != nullptr &&
        pvcl_get_io_configuration(s->storage_pvcl, &chunk, nullptr) == 0 && chunk != 0 &&
        pvcl_get_state(s->storage_pvcl, &st) == 0) {
        // What waits in front of the disk: chunks handed to the writers and not yet taken. A
        // part-filled chunk counts whole, as the ring counts a part-filled unit.
        uint64_t waiting = (st.queued_bytes + chunk - 1) / chunk;
        u = waiting > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(waiting);
        // The queue cannot hold more than the memory the layer lends for writing; without a
        // limit it has no end, and only the queue's delay can slow the session.
        uint64_t room = st.memory_limit / chunk;
        n = st.memory_limit == 0 || room > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(room);
        uint64_t ms = static_cast<uint64_t>(u) *
                      __atomic_load_n(&s->storage_write_us, __ATOMIC_RELAXED) / 1000;
        d = ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
    }
    if (used != nullptr)
        *used = u;
    if (total != nullptr)
        *total = n;
    if (delay_ms != nullptr)
        *delay_ms = d;
}

} // namespace zv_ds

void vrel_ds_loops_glue_fill(vrel_ds_glue_ops_t *ops) {
    vrel_ds_source_glue_fill(ops);
    vrel_ds_blockio_glue_fill(ops);
}

void vrel_ds_spc_free(struct vrel_ds_spc *cache) {
    vrel_ds_source_path_cache_release(&cache);
}
