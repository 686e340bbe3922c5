/*
 * vrel_ds_glue.cpp - work-loop event glue on the data threads (see
 * vrel_ds_glue.h).
 */
#include "vrel_ds_glue.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <openssl/evp.h>

#include "dbfmap.h"
#include "vrel_dthread.h"
#include "vrel_ds_itemutil.h"
#include "vrel_error.h"
#include "vrel_meta.h"
#include "vrelcrypto.h"
#include "zv_log.h"

namespace {

const vrel_ds_glue_ops_t kNoOps = {};
const vrel_ds_glue_ops_t *g_ops = &kNoOps;

const vrel_ds_glue_ops_t *ops() {
    return vrel_ds_glue_get_ops();
}

dbfmap_t *map_of(vrel_session_t *session) {
    return session != nullptr ? session->dbfmap : nullptr;
}

eventq_glue_state_t *glue_of(vrel_session_t *session) {
    vrel_ds_session_t *ds = vrel_ds_session_of(session);
    return ds != nullptr ? &ds->evq_glue : nullptr;
}

uint32_t ds_id_of(const eventq_event_t *ev) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ev->data));
}

/*
 * The receiver's file named by |ev|, or NULL once it has ended. An event may wait in the queue
 * past the end of its file, and the loop frees the item soon after: the abort and the disk
 * writer may both announce the last block written, and a cancel may cross the file's end. This
 * thread alone enters a file into the map when it starts and removes it when it ends, before
 * its stop goes out, so a file found there is still live; a record the pool handed to a newer
 * item carries another id.
 */
vrel_xfer_t *running_xfer(vrel_session_t *session, const eventq_event_t *ev) {
    vrel_xfer_t *xfer = dbfmap_search_xfer(map_of(session), ds_id_of(ev));
    if (xfer == nullptr && zv_dbg_level() >= 1)
        zv_dbg("%s for ds_id %u after its file ended: ignored", eventq_sink_evname(ev->type),
               static_cast<unsigned>(ds_id_of(ev)));
    return xfer;
}

/* The item's name as logged: the source on a sender, the target on a receiver. */
char *item_name(datasess_t *ds) {
    if (ds->role == DATASESS_ROLE_RECEIVER)
        return ds->arg.dst != nullptr && ds->arg.dst[0] != '\0' ? ds->arg.dst : ds->req.name;
    return ds->arg.src != nullptr ? ds->arg.src : ds->arg.path;
}

/* Removes the file's map entry when it has one. */
void unmap(vrel_session_t *session, vrel_xfer_t *xfer) {
    if (xfer->dbfmap_index >= 0) {
        (void)dbfmap_remove(map_of(session), xfer->dbfmap_index);
        xfer->dbfmap_index = -1;
    }
}

/*
 * The file's outcome goes to the item, which keeps an error of its own. The
 * work loop may record the peer's verdict on the item at the same time.
 */
void keep_outcome(datasess_t *ds, const vrel_xfer_t *xfer) {
    int32_t none = 0;
    (void)__atomic_compare_exchange_n(&ds->err, &none,
                                      __atomic_load_n(&xfer->errcode, __ATOMIC_ACQUIRE), false,
                                      __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

/* Aborts the mapped file |ds_id| with |abort_fn| (transmitter or receiver). */
void abort_mapped(vrel_session_t *session, uint32_t ds_id, const char *who,
                  int (*abort_fn)(vrel_session_t *, vrel_xfer_t *)) {
    vrel_xfer_t *xfer = dbfmap_search_xfer(map_of(session), ds_id);
    if (xfer == nullptr) {
        if (zv_dbg_level() >= 2)
            zv_dbg("evh %s abort: xfer ds_id %d is not in dbfmap", who, static_cast<int>(ds_id));
        return;
    }
    auto *ds = static_cast<datasess_t *>(xfer->ds);
    // The event handler may be reporting the running file right now: it reads the code
    // atomically.
    // The sender's work loop records the peer's verdict in the item's error.
    const int32_t err = ds != nullptr ? __atomic_load_n(&ds->err, __ATOMIC_ACQUIRE) : 0;
    const int32_t code = vrel_ds_item_abort_errcode(err);
    __atomic_store_n(&xfer->errcode, code, __ATOMIC_RELEASE);
    if (err != 0 && err != code)
        __atomic_store_n(&xfer->errcode2, err, __ATOMIC_RELEASE);
    // The peer's text names its cause (a source that changed while it was sent): the file's stop
    // reports it, not only the code's text.
    if (ds != nullptr && ds->err_text[0] != '\0' && xfer->errtext == nullptr)
        xfer->errtext = ds->err_text;
    if (abort_fn != nullptr)
        (void)abort_fn(session, xfer);
}

/*
 * The start of an item on either side: its transfer record made fresh for
 * the session (no map entry yet) and naming the item, its size and the
 * agreed block ranges; the block count is the caller's. NULL for a NULL
 * session, an internal fault logged under |fn|, or a NULL item.
 */
vrel_xfer_t *bind_xfer(vrel_session_t *session, datasess_t *ds, const char *fn) {
    if (session == nullptr) {
        zv_err("%s: ERROR NULL session", fn);
        return nullptr;
    }
    if (ds == nullptr)
        return nullptr;
    vrel_xfer_t *xfer = ds->xfer;
    xfer->dbfmap_index = -1;
    (void)init_transfer(session, xfer);
    xfer->ds = ds;
    xfer->ds_id = ds->ds_id;
    xfer->name = item_name(ds);
    xfer->fsize = ds->stat.size;
    xfer->first_block = ds->sess_blocks[0];
    xfer->last_block = ds->sess_blocks[1];
    xfer->start_block = ds->ds_blocks[0];
    return xfer;
}

/*
 * Enters the bound record into the session's block map and shows the map
 * with |show|. 0, or -1 for a full map ("<who> dbfmap_add failed").
 */
int map_xfer(vrel_session_t *session, datasess_t *ds, vrel_xfer_t *xfer, const char *who,
             void (*show)(vrel_xfer_t *)) {
    dbfmap_t *map = map_of(session);
    int handle =
        dbfmap_add(map, ds->ds_id, ds, xfer, xfer->first_block, xfer->last_block, ds->file[0]);
    if (handle < 0) {
        zv_err("%s dbfmap_add failed", who);
        return -1;
    }
    xfer->dbfmap_index = handle;
    dbfmap_show_map(map, show);
    return 0;
}

/* Sets up the at-rest context of a file the transmitter encrypts. 0 or an error. */
int prepare_ear_tx(vrel_session_t *session, datasess_t *ds, vrel_xfer_t *xfer) {
    if (!(ds->ear_on[0] && ds->ear_on[1]) || !session->ear_encrypt)
        return 0;
    memcpy(xfer->nonce, ds->ear_nonce, sizeof(xfer->nonce));
    auto *state = static_cast<vrelcrypto_enc_state_t *>(session->ear_state);
    if (xfer->key_set && (state == nullptr || memcmp(xfer->key, state->key, 16) != 0)) {
        EVP_CIPHER_CTX *aes = nullptr;
        int rc = vrelcrypto_aes_new(xfer->key, &aes);
        if (rc != 0)
            return rc;
        xfer->aes = aes;
        xfer->flags |= VREL_DS_XFER_F_OWN_AES;
    } else if (state != nullptr) {
        xfer->aes = state->aes;
    }
    return 0;
}

/* Handles one request event of the sender; frees it. 0 or the error to return. */
int source_one(vrel_session_t *session, eventq_event_t *ev) {
    int rc = 0;
    if (ev->data == nullptr) {
        zv_err("source_check_one_req_event: NULL event data, type %d", static_cast<int>(ev->type));
        eventq_event_free(ev);
        return -1;
    }
    switch (ev->type) {
    case EVQ_SOURCE_XMIT: {
        auto *ds = static_cast<datasess_t *>(ev->data);
        rc = evh_data_transmission_add_source(session, ds);
        if (rc != 0)
            zv_err("Error starting data transmission on ds_id %d", static_cast<int>(ds->ds_id));
        break;
    }
    case EVQ_SOURCE_XMIT_ABORT:
        (void)evh_data_transmission_abort_source(session, ds_id_of(ev));
        break;
    case EVQ_SOURCE_XMIT_CANCEL: {
        int found = 0;
        auto *name = static_cast<const char *>(ev->data);
        if (ops()->data_xmtr_cancel_running_xfer != nullptr)
            (void)ops()->data_xmtr_cancel_running_xfer(session, name, &found);
        if (!found)
            zv_log("Cancel request for %s, could not find any matching xfers", name);
        break;
    }
    default:
        zv_err("source_check_one_req_event: Unexpected event type %d (evid %d)",
               static_cast<int>(ev->type), static_cast<int>(ev->id));
        rc = -1;
        break;
    }
    eventq_event_free(ev);
    return rc;
}

} // namespace

extern "C" {

void vrel_ds_glue_set_ops(const vrel_ds_glue_ops_t *table) {
    __atomic_store_n(&g_ops, table != nullptr ? table : &kNoOps, __ATOMIC_RELEASE);
}

const vrel_ds_glue_ops_t *vrel_ds_glue_get_ops(void) {
    return __atomic_load_n(&g_ops, __ATOMIC_ACQUIRE);
}

/* ---- The session's queue pair --------------------------------------------- */

int vrel_ds_eventq_attach(vrel_ds_session_t *session) {
    if (session == nullptr)
        return EINVAL;
    int rc = eventq_init(&session->evq_rec);
    if (rc != 0)
        return rc;
    memset(&session->evq_glue, 0, sizeof(session->evq_glue));
    session->evq_rec.req_wake = &session->sess.rx_wake;
    // Published under the mutex under which other threads look the queue up (a cancel by name,
    // a late response): the loop attaches it while they may already be asking.
    zv::mutex_guard g(&session->ds_mutex);
    session->sess.req_q = &session->evq_rec;
    session->sess.rsp_q = &session->evq_rec;
    return 0;
}

void vrel_ds_eventq_detach(vrel_ds_session_t *session) {
    if (session == nullptr)
        return;
    {
        // A data thread may still post a response (a late acknowledgement): it looks the queue
        // up under this mutex, so once the pointers are gone nobody posts into what goes next.
        zv::mutex_guard g(&session->ds_mutex);
        session->sess.req_q = nullptr;
        session->sess.rsp_q = nullptr;
    }
    eventq_destroy(&session->evq_rec);
}

eventq_t *vrel_ds_eventq_of(vrel_session_t *session) {
    return session != nullptr ? session->req_q : nullptr;
}

int vrel_ds_post_rsp(vrel_ds_session_t *session, uint32_t type, void *data) {
    if (session == nullptr)
        return -1;
    eventq_event_t *ev = eventq_event_new(type, data);
    if (ev == nullptr)
        return -1;
    zv::mutex_guard g(&session->ds_mutex);
    eventq_t *q = session->sess.rsp_q;
    if (q == nullptr) {
        eventq_event_free(ev);
        return -1;
    }
    int id = eventq_rsp_post(q, ev);
    if (id < 0) {
        eventq_event_free(ev);
        return -1;
    }
    vrel_ds_task_wake(session);
    return id;
}

/* ---- Sender --------------------------------------------------------------- */

int source_drain_req_events(vrel_session_t *session) {
    eventq_t *q = vrel_ds_eventq_of(session);
    for (;;) {
        eventq_event_t *ev = eventq_req_fetch(q);
        if (ev == nullptr)
            return 0;
        int rc = source_one(session, ev);
        if (rc != 0)
            return rc;
    }
}

int evh_data_transmission_add_source(vrel_session_t *session, datasess_t *ds) {
    vrel_xfer_t *xfer = bind_xfer(session, ds, "evh_data_transmission_add_source");
    if (xfer == nullptr)
        return -1;
    xfer->block_count =
        ds->ds_blocks[1] != 0 ? ds->ds_blocks[1] : calc_block_count(session, ds->stat.size);
    // The file's offset is left as it is: every read of it gives its own (the read-ahead, a
    // blocking read, the checksum's catch-up).
    if (ops()->calculate_ipd != nullptr)
        ops()->calculate_ipd(session);

    int rc = prepare_ear_tx(session, ds, xfer);
    if (rc != 0) {
        zv_err("Error preparing at-rest encryption of ds_id %d (error=%d)",
               static_cast<int>(ds->ds_id), rc);
        return rc;
    }
    if (map_xfer(session, ds, xfer, "source", sender_show_xfer_in_dbf) != 0)
        return -1;

    rc = ops()->tx_add_xfer != nullptr ? ops()->tx_add_xfer(session, xfer) : -1;
    if (rc != 0) {
        zv_err("data_transmission_add_item error, ret %d\n", rc);
        unmap(session, xfer);
        return rc;
    }
    return 0;
}

int evh_data_transmission_abort_source(vrel_session_t *session, uint32_t ds_id) {
    zv_log("ABORT: abort source ds_id %d", static_cast<int>(ds_id));
    abort_mapped(session, ds_id, "trans", ops()->tx_xfer_abort_extnl);
    return 0;
}

int source_data_transmitted_lastblock(vrel_session_t *session, vrel_xfer_t *xfer) {
    if (session == nullptr || xfer == nullptr)
        return -1;
    auto *ds = static_cast<datasess_t *>(xfer->ds);
    if (ds == nullptr || ops()->source_ds_data_transmitted_lastblock == nullptr)
        return 0;
    datasess_t *next = ops()->source_ds_data_transmitted_lastblock(ds);
    if (next == nullptr)
        return 0;
    if (evh_data_transmission_add_source(session, next) != 0)
        zv_err("Error starting data transmission on ds_id %d", static_cast<int>(next->ds_id));
    return 0;
}

int source_data_transmission_stopped(vrel_session_t *session, vrel_xfer_t *xfer) {
    if (session == nullptr || xfer == nullptr || xfer->ds == nullptr)
        return -1;
    auto *ds = static_cast<datasess_t *>(xfer->ds);
    unmap(session, xfer);
    keep_outcome(ds, xfer);
    if (vrel_ds_post_rsp(vrel_ds_session_of(session), EVQ_SOURCE_XMIT_STOPPED, ds) < 0) {
        zv_err("xmit_stopped: Failed to alloc mem for event");
        return -1;
    }
    return 0;
}

void source_ds_events_instru_init(vrel_session_t *session) {
    eventq_glue_state_t *st = glue_of(session);
    if (st == nullptr)
        return;
    struct timeval now;
    gettimeofday(&now, nullptr);
    st->instru[0] = now;
    st->instru[1] = now;
}

int vrel_xfer_abort_errcode(int code) {
    return code == VREL_E_EXTERNAL_ABORT;
}

int vrel_ds_item_abort_errcode(int ds_err) {
    switch (ds_err) {
    case VREL_E_EXTERNAL_ABORT:
    case VREL_E_DATA_TIMEOUT:
    case VREL_E_SESSION_INTERNAL_ABORT:
    case VREL_E_DISK_READ:
    case VREL_E_DISK_WRITE:
    case VREL_E_USER_ABORTED_SESSION:
    case VREL_E_USER_ABORTED_TRANSFER:
    case VREL_E_READLINK:
    case VREL_E_PARTIAL_RENAME:
    case VREL_E_VALIDATION_START:
    case VREL_E_VALIDATION_STOP:
    case VREL_E_VALIDATION_THRESHOLD:
        return ds_err;
    default:
        return VREL_E_EXTERNAL_ABORT;
    }
}

uint64_t calc_block_count(vrel_session_t *session, uint64_t size) {
    if (session == nullptr || session->block_size == 0)
        return 0;
    uint64_t n = (size + session->block_size - 1) / session->block_size;
    return n + (session->csum_mode != 0 ? 1 : 0);
}

/* ---- Receiver ------------------------------------------------------------- */

int sink_check_one_req_event(vrel_session_t *session) {
    eventq_glue_state_t *st = glue_of(session);
    if (st == nullptr)
        return 0;
    int32_t value = __atomic_load_n(&st->rcv_events, __ATOMIC_ACQUIRE);
    if (value == 0)
        return 0;
    eventq_event_t *ev = eventq_req_fetch(vrel_ds_eventq_of(session));
    if (ev == nullptr)
        return value;
    if (ev->data == nullptr) {
        zv_err("sink_check_one_req_event: NULL event data, type %d", static_cast<int>(ev->type));
        eventq_event_free(ev);
        return -1;
    }
    if (__atomic_load_n(&st->flush_mode, __ATOMIC_ACQUIRE)) {
        eventq_event_free(ev);
        return 0;
    }
    int rc = value + 1;
    switch (ev->type) {
    case EVQ_SINK_RECV: {
        auto *ds = static_cast<datasess_t *>(ev->data);
        vrel_flag_set(&session->rx_idle, 0);
        if (zv_dbg_level() >= 2)
            zv_dbg("SINK_ITEM_RECV: call evh_data_reception_add_sink");
        int r = evh_data_reception_add_sink(session, ds);
        if (r != 0) {
            zv_err("Error starting data reception on ds_id %d", static_cast<int>(ds->ds_id));
            rc = r;
        }
        break;
    }
    case EVQ_SINK_RECV_ABORT:
        (void)evh_data_reception_abort_sink(session, ds_id_of(ev));
        break;
    case EVQ_SINK_RECV_ALLBLOCKS_WRITTEN: {
        vrel_xfer_t *xfer = running_xfer(session, ev);
        if (xfer == nullptr)
            break;
        auto *ds = static_cast<datasess_t *>(xfer->ds);
        if (zv_dbg_level() >= 2)
            zv_dbg("SINK_ITEM_ALLBLOCKS_WRITTEN: ds_id:%d", static_cast<int>(ds->ds_id));
        if (ds->rcv != nullptr)
            __atomic_store_n(&ds->rcv->download_complete, 1u, __ATOMIC_RELEASE);
        if ((__atomic_load_n(&xfer->aborted, __ATOMIC_ACQUIRE) != 0 ||
             __atomic_load_n(&xfer->errcode, __ATOMIC_ACQUIRE) == VREL_E_USER_ABORTED_TRANSFER) &&
            ops()->data_rcvr_xfer_abort_allblkswritten != nullptr)
            (void)ops()->data_rcvr_xfer_abort_allblkswritten(session, xfer);
        if (ops()->check_xfer_recv_done != nullptr) {
            int r = ops()->check_xfer_recv_done(session, xfer);
            if (r < 0)
                rc = r;
        }
        break;
    }
    case EVQ_SINK_RECV_CANCEL: {
        int found = 0;
        auto *name = static_cast<const char *>(ev->data);
        if (ops()->data_rcvr_cancel_running_xfer != nullptr)
            (void)ops()->data_rcvr_cancel_running_xfer(session, name, &found);
        if (!found)
            zv_log("Cancel request for %s, could not find any matching xfers", name);
        break;
    }
    case EVQ_SINK_RECV_CANCEL2: {
        vrel_xfer_t *xfer = running_xfer(session, ev);
        if (xfer == nullptr)
            break;
        auto *ds = static_cast<datasess_t *>(xfer->ds);
        uint32_t complete =
            ds->rcv != nullptr ? __atomic_load_n(&ds->rcv->download_complete, __ATOMIC_ACQUIRE) : 0;
        if (zv_dbg_level() >= 2)
            zv_dbg("SINK_ITEM_RECV_CANCEL2: call data_rcvr_xfer_abort_intnl errcode:%d, download "
                   "complete:%d",
                   __atomic_load_n(&xfer->errcode, __ATOMIC_ACQUIRE), static_cast<int>(complete));
        if (!complete) {
            if (ops()->data_rcvr_xfer_abort_extnl != nullptr)
                (void)ops()->data_rcvr_xfer_abort_extnl(session, xfer);
            if (ops()->set_ds_validation_state != nullptr)
                ops()->set_ds_validation_state(ds, 4, 0);
        }
        break;
    }
    default:
        zv_err("EVQ: sink_check_one_req_event: Unexpected event type %d (evid %d)",
               static_cast<int>(ev->type), static_cast<int>(ev->id));
        rc = -1;
        break;
    }
    eventq_event_free(ev);
    return rc;
}

int sink_flush_req_events(vrel_session_t *session) {
    eventq_glue_state_t *st = glue_of(session);
    if (st == nullptr)
        return 0;
    __atomic_store_n(&st->flush_mode, 1u, __ATOMIC_RELEASE);
    if (vrel_flag_get(&session->rx_started) && zv_dbg_level() >= 1)
        zv_dbg("Entering flush events mode");
    eventq_t *q = vrel_ds_eventq_of(session);
    while (eventq_req_qlen(q) > 0) {
        // Discarding needs the switch that lets the receiver take events.
        if (__atomic_load_n(&st->rcv_events, __ATOMIC_ACQUIRE) == 0) {
            eventq_event_free(eventq_req_fetch(q));
            continue;
        }
        int rc = sink_check_one_req_event(session);
        if (rc < 0) {
            zv_err("sink_flush_req_events: sink_check_one_req_event returns %d", rc);
            return rc;
        }
    }
    return 0;
}

int evh_data_reception_add_sink(vrel_session_t *session, datasess_t *ds) {
    vrel_xfer_t *xfer = bind_xfer(session, ds, "evh_data_reception_add_sink");
    if (xfer == nullptr)
        return -1;
    xfer->block_count = ds->ds_blocks[1];
    vrel_ds_rcv_t *rcv = ds->rcv;
    if (rcv != nullptr && rcv->decrypt) {
        memcpy(xfer->key, rcv->key, sizeof(rcv->key));
        memcpy(xfer->nonce, rcv->nonce, sizeof(rcv->nonce));
        xfer->decrypt = 1;
        xfer->aes = rcv->aes;
    }
    if (zv_dbg_level() >= 2)
        zv_dbg("DBFMAP: XFER %u start_block %llu XFER block_count %lluVREL start block %llu VREL "
               "stop block %llu",
               ds->ds_id, static_cast<unsigned long long>(xfer->start_block),
               static_cast<unsigned long long>(xfer->block_count),
               static_cast<unsigned long long>(xfer->first_block),
               static_cast<unsigned long long>(xfer->last_block));
    if (map_xfer(session, ds, xfer, "sink", receiver_show_xfer_in_dbf) != 0)
        return -1;
    if (zv_dbg_level() >= 2)
        zv_dbg("DBFMAP: Added ds_id %d xfer %p vrel blocks %llu-%llu sink_work_age %d",
               static_cast<int>(ds->ds_id), static_cast<void *>(xfer),
               static_cast<unsigned long long>(xfer->first_block),
               static_cast<unsigned long long>(xfer->last_block),
               static_cast<int>(vrel_ds_age(ds)));
    int rc = ops()->data_reception_add_xfer != nullptr
                 ? ops()->data_reception_add_xfer(session, xfer)
                 : -1;
    if (rc < 0) {
        zv_err("data_reception_add_xfer error, ret %d", rc);
        unmap(session, xfer);
    }
    return rc;
}

int evh_data_reception_abort_sink(vrel_session_t *session, uint32_t ds_id) {
    zv_log("ABORT: abort sink ds_id %d", static_cast<int>(ds_id));
    abort_mapped(session, ds_id, "recv", ops()->data_rcvr_xfer_abort_extnl);
    return 0;
}

int sink_data_allblocks_written(vrel_session_t *session, vrel_xfer_t *xfer) {
    if (session == nullptr || xfer == nullptr || xfer->ds == nullptr || xfer->ds_id == 0)
        return -1;
    eventq_event_t *ev =
        eventq_event_new(EVQ_SINK_RECV_ALLBLOCKS_WRITTEN, eventq_ds_id_data(xfer->ds_id));
    if (ev == nullptr) {
        zv_err("reception_stopped: Failed to alloc mem for event");
        return -1;
    }
    if (eventq_req_post(vrel_ds_eventq_of(session), ev) < 0) {
        eventq_event_free(ev);
        return -1;
    }
    return 0;
}

int sink_data_reception_stopped(vrel_session_t *session, vrel_xfer_t *xfer) {
    if (session == nullptr || xfer == nullptr || xfer->ds == nullptr)
        return -1;
    auto *ds = static_cast<datasess_t *>(xfer->ds);
    dbfmap_show_map(map_of(session), receiver_show_xfer_in_dbf);
    unmap(session, xfer);
    keep_outcome(ds, xfer);
    if (ops()->sink_parentdir_lmtime_save != nullptr)
        ops()->sink_parentdir_lmtime_save(ds);
    (void)meta_update_zevx(xfer);
    free(xfer->bitmap);
    xfer->bitmap = nullptr;
    if (xfer->file_cache != nullptr && ops()->fcache_destroy != nullptr)
        ops()->fcache_destroy(xfer);
    return 0;
}

void sender_show_xfer_in_dbf(vrel_xfer_t *) {}

void receiver_show_xfer_in_dbf(vrel_xfer_t *) {}

void source_runwait_qdata_destroy(void *ds) {
    datasess_free(static_cast<datasess_t *>(ds));
}

} // extern "C"
