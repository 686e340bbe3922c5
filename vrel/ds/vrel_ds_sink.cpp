/*
 * vrel_ds_sink.cpp - the sink work loop (see the header).
 */
#include "vrel_ds_sink.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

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
#include "vrel_ds_docroot.h"
#include "vrel_ds_glue.h"
#include "vrel_ds_itemutil.h"
#include "vrel_ds_pvcl.h"
#include "vrel_ds_ring.h"
#include "vrel_ds_sink_done.h"
#include "vrel_ds_sink_open.h"
#include "vrel_ds_sink_pvcl.h"
#include "vrel_ds_sink_recv.h"
#include "vrel_ds_sink_util.h"
#include "vrel_ds_srcscan.h"
#include "vrel_ds_stats.h"
#include "vrel_ds_vlf.h"
#include "vrel_dthread.h"
#include "vrel_error.h"
#include "vrel_event.h"
#include "vrel_rate_io.h"
#include "vrel_token.h"
#include "vrel_xfer.h"
#include "zv_file.h"
#include "zv_log.h"
#include "zv_process.h"
#include "zv_str.h"
#include "zvmgmt.h"

using namespace zv_sink;

namespace {

constexpr int VERBOSE = 3;
/* Peer feature bits. */
constexpr uint32_t PEER_NOTIFICATIONS = 0x100;
constexpr uint32_t PEER_OUT_OF_ORDER = 0x800;
/* Items beyond the admitted ones that may wait unadmitted. */
constexpr uint32_t UNADMITTED_MAX = 513;
/* Most items opening or waiting for a decision. */
constexpr uint32_t ADMIT_MAX = 127;

const vrel_ds_sink_hooks_t g_no_hooks = {};
const vrel_ds_sink_hooks_t *g_hooks = &g_no_hooks;

/* One sink at a time may write to a standard stream. */
uint32_t g_stdout_busy = 0;

/* Metadata destination and extended-attribute preservation, decided once per process. */
int g_meta_sidefile = -1;

const vrel_ds_qtab_row_t k_rows[SINK_QUEUES] = {
    {SINK_ARG_Q, "SINK_ARG_Q", nullptr, 0, free},
    {SINK_NEW_Q, "SINK_NEW_Q", nullptr, 0, nullptr},
    {SINK_DSREQ_RECD_Q, "SINK_DSREQ_RECD_Q", nullptr, 0, nullptr},
    {SINK_OPEN_ASYNC_Q, "SINK_OPEN_ASYNC_Q", nullptr, 0, nullptr},
    {SINK_ATTRPREP_Q, "SINK_ATTRPREP_Q", nullptr, 128, nullptr},
    {SINK_READY_Q, "SINK_READY_Q", nullptr, 128, nullptr},
    {SINK_RUNNING_Q, "SINK_RUNNING_Q", nullptr, 32, nullptr},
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
    if (s != nullptr && s->sess.sink_ctx != nullptr)
        __atomic_sub_fetch(&s->sess.sink_ctx->active, 1u, __ATOMIC_RELAXED);
    datasess_free(ds);
}

/*
 * The context as the loop published it: other threads (the application's,
 * the event thread) reach it only through the session's pointer, which the
 * loop sets once the context is filled, so they never see it being zeroed.
 */
vrel_ds_sink_ctx_t *ctx_of(vrel_ds_session_t *s) {
    return s != nullptr ? __atomic_load_n(&s->sess.sink_ctx, __ATOMIC_ACQUIRE) : nullptr;
}

/* Whether the context's locks and queues exist (the application's thread asks too). */
bool ready(const vrel_ds_sink_ctx_t *c) {
    return __atomic_load_n(&c->ready, __ATOMIC_ACQUIRE) != 0;
}

queue_t *Q(vrel_ds_sink_ctx_t *c, int id) {
    return c->que[id].q;
}

uint32_t qlen(vrel_ds_sink_ctx_t *c, int id) {
    return queue_len(c->que[id].q);
}

bool validation_on(vrel_ds_session_t *s) {
    return s->sess.def != nullptr && s->sess.def->validation != 0;
}

uint64_t now_usec() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

int64_t mono_sec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

uint32_t session_timeout_ms() {
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    uint32_t v = uos != nullptr ? uos->session_timeout_sec : 0;
    conf_uos_release(uos);
    return (v != 0 ? v : 30) * 1000u;
}

uint64_t threshold_bytes() {
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    uint64_t v = uos != nullptr ? uos->transfer_validation_threshold_kb : 0;
    conf_uos_release(uos);
    return v * 1024u;
}

/* Signals the task thread (callers hold no lock of the sink). */
void wake(vrel_ds_session_t *s) {
    zv::mutex_guard g(&s->ds_mutex);
    zv_cond_signal(&s->task_cond);
}

/* Moves |ds| to queue |to| under the queue mutex (held by the caller when |locked|). */
void move_to(vrel_ds_sink_ctx_t *c, datasess_t *ds, int to) {
    if (ds->qlink.parent != nullptr)
        (void)vrel_ds_queue_move(&ds->qlink, Q(c, to));
    else
        (void)queue_add_data(Q(c, to), ds, &ds->qlink);
}

void move_locked(vrel_ds_sink_ctx_t *c, datasess_t *ds, int to) {
    zv::mutex_guard g(&c->q_mutex);
    move_to(c, ds, to);
}

/* Posts the file-stop event for an item answered without data. */
void post_file_stop(vrel_ds_session_t *s, datasess_t *ds) {
    int rc =
        s->sess.events != nullptr ? vrel_event_snd(s->sess.events, VREL_EVENT_FILE_STOP, ds) : -1;
    if (rc != 0) {
        // Nobody reports the item: it is done with here so that it is not left behind.
        eventq_event_t *ev = eventq_event_new(EVQ_SINK_RECV_NOXFER_DISP_DONE, ds);
        if (ev != nullptr && eventq_rsp_post(vrel_ds_eventq_of(&s->sess), ev) < 0)
            eventq_event_free(ev);
    }
}

void fill_noxfer(vrel_ds_session_t *s, datasess_t *ds) {
    vrel_noxfer_item_t n = {};
    n.session = &s->sess;
    n.ds = ds;
    n.ds_id = ds->ds_id;
    n.name = ds->arg.dst;
    n.size = ds->req.attr.size;
    n.sys_errno = ds->rcv != nullptr ? ds->rcv->file_errno : 0;
    n.errtext = ds->err_text[0] != '\0' ? ds->err_text : nullptr;
    n.errcode = ds->err > 0 ? ds->err : (ds->err < 0 ? syserrno2vrelerr(ds->err) : 0);
    n.mode = ds->req.attr.mode;
    uint64_t r = vrel_init_noxfer(ds->xfer, &n);
    (void)r;
}

/* The text of a response: the errno's message, else the result's name. */
void response_text(const datasess_t *ds, int file_errno, char *out, size_t size) {
    out[0] = '\0';
    if (file_errno > 0)
        (void)zv_str_ncpy(out, strerror(file_errno), size);
    else if (file_errno < 0)
        (void)zv_str_ncpy(out, vrel_errno2str(syserrno2vrelerr(file_errno)), size);
    else if (ds->rsp.result != 0 && datasess_resp_result2str(ds->rsp.result) != nullptr)
        (void)zv_str_ncpy(out, datasess_resp_result2str(ds->rsp.result), size);
}

bool metadata_to_sidefile(const vrel_session_def_t *def, bool server) {
    if (g_meta_sidefile >= 0)
        return g_meta_sidefile != 0;
    bool side = true;
    if (def != nullptr) {
        uint32_t x = def->xopt_flags;
        if (!(x & 0x2000000u)) {
            if (!(x & 0x10000000u))
                side = true;
            else
                side = server ? (x & 0x40000000u) != 0 : (x & 0x20000000u) != 0;
        } else if (!(x & 0x10000000u)) {
            side = server ? (x & 0x8000000u) != 0 : (x & 0x4000000u) != 0;
        } else {
            side = server ? (x & (0x8000000u | 0x40000000u)) != 0
                          : (x & (0x4000000u | 0x20000000u)) != 0;
        }
    }
    g_meta_sidefile = side ? 1 : 0;
    return side;
}

/* Saves the metadata the request carried, to the side file or onto the file. */
void save_metadata(vrel_ds_session_t *s, datasess_t *ds) {
    vrel_session_def_t *def = s->sess.def;
    if (s->storage_pvcl != nullptr || def == nullptr || (def->xopt_flags & 0x12u) == 0)
        return;
    if (ds->req.comp.meta == nullptr)
        return;
    if (def->overwrite != VREL_OVERWRITE_NEVER || !(flags_of(ds) & VREL_DS_SINK_F_EXISTED)) {
        if (metadata_to_sidefile(def, s->sess.server))
            (void)vrel_ds_vlf_metafile_save(&ds->req.comp, target_of(ds));
        else
            (void)vrel_ds_vlf_meta_save(&ds->req.comp, target_of(ds));
    }
    vrel_ds_vlf_meta_clear(&ds->req.comp);
}

/* The peer announced a directory (item flags first, as the target decision reads them). */
bool announced_dir(const datasess_t *ds) {
    const uint8_t f = ds->req.attr.item_flags;
    if (f & VREL_DS_ITEM_LINK)
        return false;
    if (f & VREL_DS_ITEM_DIR)
        return true;
    return !(f & VREL_DS_ITEM_FILE) && S_ISDIR(ds->req.attr.mode);
}

/*
 * Counts a finished item the way the sender counts it, so that both ends of a
 * transfer report the same figures: directories are no file transfers, and a
 * file that needed no data passed as well as being skipped. The application's
 * thread reads the counts while the loop runs.
 */
void count_outcome(vrel_ds_sink_ctx_t *c, datasess_t *ds) {
    if (announced_dir(ds))
        return;
    if (ds->rsp.result == VREL_DATASESS_RESP_NO_XFER) {
        __atomic_fetch_add(&c->xfers_passed, 1u, __ATOMIC_RELAXED);
        __atomic_fetch_add(&c->xfers_skipped, 1u, __ATOMIC_RELAXED);
    } else if (ds->err != 0 || ds->xfer->state == VREL_XFER_FAILED ||
               ds->rsp.result != VREL_DATASESS_RESP_NEED_XFER) {
        __atomic_fetch_add(&c->xfers_failed, 1u, __ATOMIC_RELAXED);
    } else {
        __atomic_fetch_add(&c->xfers_passed, 1u, __ATOMIC_RELAXED);
    }
}

int send_ds_notfn(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c, datasess_t *ds) {
    ds_notfn_pdu_t n = {};
    n.ds_id = ds->ds_id;
    n.file_id = ds->req.file_id;
    n.type = 1;
    n.w16 = 0;
    n.w20 = 1;
    n.errcode = static_cast<uint32_t>(ds->err);
    n.w28 = 0;
    (void)zv_str_ncpy(n.name, target_of(ds), sizeof(n.name));
    n.name_len = strlen(n.name);
    n.comp.msg = ds->err_text[0] != '\0' ? ds->err_text : nullptr;
    size_t len = 0;
    int rc = enc_datasess_pdu(DATASESS_DS_NOTFN_PDU, c->err_pdu.buf, c->err_pdu.capacity, &n, &len,
                              &s->sess.error);
    n.comp.msg = nullptr;
    if (rc != 0)
        return -1;
    c->err_pdu.len = static_cast<uint32_t>(len);
    return sink_send_pdu(s, DATASESS_DS_NOTFN_PDU, &c->err_pdu);
}

void free_item(vrel_ds_sink_ctx_t *c, datasess_t *ds) {
    __atomic_sub_fetch(&c->active, 1u, __ATOMIC_RELAXED);
    datasess_free(ds);
}

/* ---- Stages ---------------------------------------------------------------- */

void stage_arg(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c) {
    if (qlen(c, SINK_ARG_Q) == 0)
        return;
    void *head;
    {
        zv::mutex_guard g(&c->arg_mutex);
        head = queue_deque_data(Q(c, SINK_ARG_Q));
    }
    auto *arg = static_cast<vrel_ds_arg_t *>(head);
    size_t len = 0;
    int rc = enc_datasess_pdu(arg != nullptr ? DATASESS_ADD_PDU : DATASESS_FIN_PDU, c->sess_pdu.buf,
                              c->sess_pdu.capacity, arg, &len, &s->sess.error);
    if (rc == 0) {
        c->sess_pdu.len = static_cast<uint32_t>(len);
        (void)sink_send_pdu(s, arg != nullptr ? DATASESS_ADD_PDU : DATASESS_FIN_PDU, &c->sess_pdu);
    } else {
        zv_err("Could not build the %s message", arg != nullptr ? "ADD" : "FIN");
    }
    free(arg);
}

/* Admission: SINK_NEW_Q to storage open or straight to the decision queue. */
void stage_admit(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c) {
    for (;;) {
        if (s->stdio_mode && __atomic_load_n(&g_stdout_busy, __ATOMIC_ACQUIRE))
            break;
        if (__atomic_load_n(&c->fd_limit, __ATOMIC_ACQUIRE))
            break;
        if (qlen(c, SINK_NEW_Q) == 0)
            break;
        {
            zv::mutex_guard g(&c->q_mutex);
            if (qlen(c, SINK_OPEN_ASYNC_Q) + qlen(c, SINK_ATTRPREP_Q) > ADMIT_MAX)
                break;
        }
        if (s->stdio_mode)
            __atomic_store_n(&g_stdout_busy, 1u, __ATOMIC_RELEASE);
        if (zv_dbg_level() >= VERBOSE)
            zv_dbg("Queue: SINK_ATTR_Q space-avail");
        uint32_t active = __atomic_load_n(&c->active, __ATOMIC_RELAXED);
        if (active - qlen(c, SINK_NEW_Q) >= UNADMITTED_MAX) {
            if (zv_dbg_level() >= 3)
                sink_sess_stats_log(s);
            break;
        }
        datasess_t *ds;
        {
            zv::mutex_guard g(&c->q_mutex);
            ds = static_cast<datasess_t *>(queue_deque_data(Q(c, SINK_NEW_Q)));
        }
        if (ds == nullptr) {
            c->abort_code = SINK_ABORT_NO_ITEM;
            break;
        }
        ds->t_recv[SINK_T_ADMITTED] = time(nullptr);
        bool refused = (flags_of(ds) & VREL_DS_SINK_F_PEER_ERROR) != 0 || ds->rsp.result != 0;
        if (!refused) {
            if (s->storage_pvcl != nullptr) {
                int prep = sink_pvcl_prepare(s, ds);
                if (prep == SINK_PREP_PENDING)
                    continue;
                if (prep == SINK_PREP_FD_LIMIT) {
                    ds->err = 0;
                    ds->rsp.result = 0;
                    {
                        zv::mutex_guard g(&c->q_mutex);
                        (void)queue_insert_data(Q(c, SINK_NEW_Q), ds, &ds->qlink);
                    }
                    __atomic_store_n(&c->fd_limit, 1u, __ATOMIC_RELEASE);
                    if (zv_dbg_level() >= 2)
                        zv_dbg("PVCL returned ENFILE. Setting fd_max");
                    break;
                }
            } else if (vrel_ds_validate_local_file(s, target_of(ds), 1) != 0) {
                vrel_ds_sink_seterr(ds, EACCES, VREL_ERR_FILE_EACCES,
                                    VREL_DATASESS_RESP_ERROR_EACCES);
            }
        }
        const vrel_ds_sink_hooks_t *h = g_hooks;
        if (!refused && validation_on(s) && !(ds->kind & 2) && h->validate != nullptr &&
            h->validate(ds, VREL_DS_VALIDATE_START) == 0)
            continue; // the validator hands it back
        move_locked(c, ds, SINK_ATTRPREP_Q);
    }
}

/* The item the READY stage answers next, taken out of its queues; NULL when none is ready. */
datasess_t *take_ready(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c) {
    zv::mutex_guard g(&c->q_mutex);
    datasess_t *ds;
    if (s->sess.peer_features & PEER_OUT_OF_ORDER) {
        ds = static_cast<datasess_t *>(queue_head_data_ref(Q(c, SINK_ATTRPREP_Q)));
    } else {
        ds = static_cast<datasess_t *>(queue_head_data_ref(Q(c, SINK_DSREQ_RECD_Q)));
        if (ds != nullptr && !queue_member(Q(c, SINK_ATTRPREP_Q), &ds->qlink))
            ds = nullptr;
    }
    return ds;
}

void untake(vrel_ds_sink_ctx_t *c, datasess_t *ds) {
    zv::mutex_guard g(&c->q_mutex);
    if (ds->qlink.parent != nullptr)
        (void)queue_rem_elem(ds->qlink.parent, &ds->qlink);
    if (ds->qlink2.parent != nullptr)
        (void)queue_rem_elem(ds->qlink2.parent, &ds->qlink2);
}

void stage_ready(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c) {
    for (;;) {
        uint32_t ready;
        {
            // The data receiver moves items between the queues as files end.
            zv::mutex_guard g(&c->q_mutex);
            ready = qlen(c, SINK_READY_Q);
        }
        if (ready >= c->que[SINK_READY_Q].threshold)
            break;
        datasess_t *ds = take_ready(s, c);
        if (ds == nullptr)
            break;
        if (zv_dbg_level() >= VERBOSE)
            zv_dbg("Queue: SINK_READY_Q space-avail");
        vrel_ds_rcv_t *r = vrel_ds_rcv_attach(ds);
        bool local = s->storage_pvcl == nullptr;
        int drc = 0;
        bool failed_before = ds->err != 0 || (ds->rsp.result != 0 &&
                                              ds->rsp.result != VREL_DATASESS_RESP_NEED_XFER &&
                                              ds->rsp.result != VREL_DATASESS_RESP_NO_XFER);
        if (!failed_before && s->sess.token_validator != nullptr &&
            g_hooks->token_check != nullptr && g_hooks->token_check(s, ds) != 0) {
            vrel_ds_sink_seterr(ds, EACCES, VREL_ERR_FILE_EACCES, VREL_DATASESS_RESP_ERROR_EACCES);
            failed_before = true;
        }
        if (!failed_before && !(r->flags & VREL_DS_SINK_F_PEER_ERROR)) {
            if (local) {
                if (ds->rsp.result == 0)
                    drc = _sink_file_meta_compare(s, ds);
            } else if (ds->rsp.result == VREL_DATASESS_RESP_NEED_XFER) {
                drc = sink_pvcl_startwrite(s, ds);
            }
            if (drc != 0 && (r->flags & VREL_DS_SINK_F_FD_LIMIT)) {
                r->flags &= ~VREL_DS_SINK_F_FD_LIMIT;
                ds->err = 0;
                ds->rsp.result = 0;
                r->file_errno = 0;
                break; // it stays where it is, at the head of its queue
            }
            if (local && ds->err == 0 && ds->rsp.result == VREL_DATASESS_RESP_NO_XFER &&
                !(r->flags & VREL_DS_SINK_F_SKIPPED)) {
                const vrel_session_def_t *def = s->sess.def;
                if (def->create_policy & 0x71)
                    sink_preserve_timestamp(ds);
                else if (!(r->flags & (VREL_DS_SINK_F_UNTOUCHED | VREL_DS_SINK_F_LINK_MADE |
                                       VREL_DS_SINK_F_LINK_RIGHT)))
                    (void)zv_file_utime(target_of(ds), -1);
            }
        }
        untake(c, ds);
        ds->t_recv[SINK_T_RESPONSE] = time(nullptr);
        uint64_t d = (now_usec() - r->t_req_usec) / 10;
        c->req2rsp = d > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(d);
        if (ds->rsp.result == 0)
            ds->rsp.result = VREL_DATASESS_RESP_UNKNOWN;
        if (ds->req.attr.size == 0 && ds->rsp.result == VREL_DATASESS_RESP_NEED_XFER)
            ds->rsp.result = VREL_DATASESS_RESP_NO_XFER;

        datasess_rsp_pdu_t *p = &ds->rsp;
        p->ds_id = ds->ds_id;
        p->file_id = ds->req.file_id;
        int fe = r->file_errno != 0 ? r->file_errno : ds->err;
        p->file_errno = fe;
        response_text(ds, fe, p->text, sizeof(p->text));
        p->text_len = static_cast<uint16_t>(strlen(p->text));
        p->rsp_delay = c->req2rsp;
        if (p->result == VREL_DATASESS_RESP_NEED_XFER) {
            p->ds_first = ds->ds_blocks[0];
            p->ds_last = ds->ds_blocks[1];
            p->sess_first = ds->sess_blocks[0];
            p->sess_last = ds->sess_blocks[1];
        }
        if (r->flags & VREL_DS_SINK_F_RANGED) {
            p->attr.range = 1;
            p->attr.range_first = r->range_first;
            p->attr.range_last = r->range_last;
        }
        if (r->flags & VREL_DS_SINK_F_SKIPPED) {
            p->attr.option |= 1u;
            p->attr.attr_flags |= VREL_DS_ATTR_OPTION;
        }
        size_t len = 0;
        int erc = enc_datasess_pdu(DATASESS_RSP_PDU, c->rsp_pdu.buf, c->rsp_pdu.capacity, p, &len,
                                   &s->sess.error);
        if (zv_dbg_level() >= VERBOSE)
            zv_dbg("Encoded Response : err %d len encoded %u", erc, static_cast<unsigned>(len));
        if (erc == 0) {
            c->rsp_pdu.len = static_cast<uint32_t>(len);
            if (sink_send_pdu(s, DATASESS_RSP_PDU, &c->rsp_pdu) == 0) {
                __atomic_add_fetch(&c->rsps_out, 1u, __ATOMIC_RELAXED);
                c->t_last_rsp = time(nullptr);
                if (zv_dbg_level() >= 2)
                    zv_dbg("sink_send_response: sent response ds_id %d file_name '%s'",
                           static_cast<int>(ds->ds_id), target_of(ds));
            }
        }
        uint32_t result = p->result;
        if (result > VREL_DATASESS_RESP_ILLEGAL_CHARS_IN_PATH ||
            result == VREL_DATASESS_RESP_UNKNOWN) {
            if (result > 7) {
                c->abort_code = SINK_ABORT_BAD_RESULT;
            }
        }
        if (result == VREL_DATASESS_RESP_NO_XFER) {
            if (zv_dbg_level() >= 1)
                zv_dbg("DS RESP no data transfer needed, ds_id %d filename %s result %d",
                       static_cast<int>(ds->ds_id), target_of(ds), static_cast<int>(result));
            if (ds->kind & 2) {
                ds->t_recv[SINK_T_POST] = time(nullptr);
                move_locked(c, ds, SINK_POST_Q);
                vrel_ds_stats_add(&g_vrel_ds_stats.dir_xfers_done, 1);
            } else {
                r->flags |= VREL_DS_SINK_F_COMPLETE;
                move_locked(c, ds, SINK_NOX_DISP_Q);
                fill_noxfer(s, ds);
                post_file_stop(s, ds);
            }
        } else if (result == VREL_DATASESS_RESP_NEED_XFER) {
            ds->t_recv[SINK_T_READY] = time(nullptr);
            move_locked(c, ds, SINK_READY_Q);
        } else {
            zv_err("DS RESP error, ds_id %d filename %s result %d file_errno=%d",
                   static_cast<int>(ds->ds_id), target_of(ds), static_cast<int>(result), fe);
            const char *msg = fe > 0 ? strerror(fe) : vrel_errno2str(syserrno2vrelerr(fe));
            snprintf(ds->err_text, sizeof(ds->err_text), "Destination: %.*s", 114, msg);
            if (ds->err == 0)
                ds->err = datasess_resp_result2vrelerrno(result);
            move_locked(c, ds, SINK_NOX_DISP_Q);
            fill_noxfer(s, ds);
            post_file_stop(s, ds);
        }
        if (c->abort_code != 0 || drc != 0)
            break;
    }
}

void stage_post(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c) {
    for (;;) {
        if (__atomic_load_n(&c->post_blocked, __ATOMIC_ACQUIRE))
            break;
        datasess_t *ds;
        {
            zv::mutex_guard g(&c->q_mutex);
            ds = static_cast<datasess_t *>(queue_head_data_ref(Q(c, SINK_POST_Q)));
            if (ds == nullptr || __atomic_load_n(&ds->rcv->await_flush, __ATOMIC_ACQUIRE) != 0)
                break;
            move_to(c, ds, SINK_POST_COMPLETE_Q);
        }
        if (zv_dbg_level() >= VERBOSE)
            zv_dbg("Queue: SINK_POST_Q non-empty");
        if (zv_dbg_level() >= 1)
            zv_dbg("sink postprocess file=%s type=%d", target_of(ds), static_cast<int>(ds->kind));
        save_metadata(s, ds);
        // A directory is never validated: waiting for its verdicts would hold
        // every item behind it.
        int next = validation_on(s) && !(ds->kind & 2) ? SINK_THRESHOLD_VALIDATION_Q : SINK_DONE_Q;
        if (ds->vio.lv != nullptr && s->storage_pvcl != nullptr) {
            if (ds->chunker != nullptr) {
                f3_chunker_destroy(ds->chunker);
                ds->chunker = nullptr;
            }
            int rc = pvcl_vio_close(s->storage_pvcl, &ds->vio, 0);
            if (rc == 0 || rc == EINPROGRESS) {
                if (rc == 0 && ds->vio.lv == nullptr) {
                    // closed at once without an event: finish it here
                    move_locked(c, ds, next);
                }
                continue;
            }
            if (rc == EBUSY) {
                __atomic_store_n(&c->post_blocked, 1u, __ATOMIC_RELEASE);
                move_locked(c, ds, SINK_POST_Q);
                break;
            }
            int code = syserrno2vrelerr(rc);
            ds->err = code;
            ds->xfer->errcode = code;
            ds->xfer->errtext = ds->err_text;
            (void)zv_str_ncpy(ds->err_text, strerror(rc), sizeof(ds->err_text));
            move_locked(c, ds, next);
            continue;
        }
        if (!(ds->kind & 2) && validation_on(s) && g_hooks->validate != nullptr &&
            g_hooks->validate(ds, VREL_DS_VALIDATE_STOP) != 0) {
            // Not asked now: asked and answered already (at the file's
            // stop), or it cannot be asked; without a verdict or a failure
            // there is nothing to wait for.
            uint32_t v = __atomic_load_n(&ds->val_state, __ATOMIC_ACQUIRE);
            if (!(v & (VREL_DS_VAL_STOP_PASSED | VREL_DS_VAL_STOP_FAILED |
                       VREL_DS_VAL_START_FAILED | VREL_DS_VAL_THRESHOLD_FAILED)))
                next = SINK_DONE_Q;
        }
        move_locked(c, ds, next);
    }
}

void stage_validation(vrel_ds_sink_ctx_t *c) {
    uint64_t t = threshold_bytes();
    for (;;) {
        datasess_t *ds;
        {
            zv::mutex_guard g(&c->q_mutex);
            ds = static_cast<datasess_t *>(queue_head_data_ref(Q(c, SINK_THRESHOLD_VALIDATION_Q)));
        }
        if (ds == nullptr)
            break;
        if (zv_dbg_level() >= VERBOSE)
            zv_dbg("Queue: SINK_THRESHOLD_VALIDATION_Q non-empty");
        uint32_t v = __atomic_load_n(&ds->val_state, __ATOMIC_ACQUIRE);
        uint64_t got = ds->xfer->progress_counter;
        bool thr = (v & (VREL_DS_VAL_THRESHOLD_PASSED | VREL_DS_VAL_THRESHOLD_FAILED)) != 0;
        bool stop = (v & (VREL_DS_VAL_STOP_PASSED | VREL_DS_VAL_STOP_FAILED)) != 0;
        if (thr || (v & VREL_DS_VAL_START_FAILED) || got < t || g_hooks->validate == nullptr) {
            move_locked(c, ds, g_hooks->validate == nullptr ? SINK_DONE_Q : SINK_STOP_VALIDATION_Q);
        } else if (stop) {
            if (t == 0 || got < t) {
                move_locked(c, ds, SINK_DONE_Q);
            } else {
                // The validator sets the asked bit itself. A threshold that
                // cannot be asked (a file that failed before enough of it
                // arrived in one piece) has no verdict to wait for.
                if (!(v & VREL_DS_VAL_THRESHOLD_ASKED) &&
                    g_hooks->validate(ds, VREL_DS_VALIDATE_THRESHOLD) != 0) {
                    move_locked(c, ds, SINK_DONE_Q);
                    continue;
                }
                break;
            }
        } else {
            break;
        }
    }
    for (;;) {
        datasess_t *ds;
        {
            zv::mutex_guard g(&c->q_mutex);
            ds = static_cast<datasess_t *>(queue_head_data_ref(Q(c, SINK_STOP_VALIDATION_Q)));
        }
        if (ds == nullptr)
            break;
        if (zv_dbg_level() >= VERBOSE)
            zv_dbg("Queue: SINK_STOP_VALIDATION_Q non-empty");
        uint32_t v = __atomic_load_n(&ds->val_state, __ATOMIC_ACQUIRE);
        uint64_t got = ds->xfer->progress_counter;
        bool thr = (v & (VREL_DS_VAL_THRESHOLD_PASSED | VREL_DS_VAL_THRESHOLD_FAILED)) != 0;
        bool stop = (v & (VREL_DS_VAL_STOP_PASSED | VREL_DS_VAL_STOP_FAILED)) != 0;
        // After any failure no further verdict comes (the validator refuses
        // to ask), so such an item must not wait for one.
        if ((v &
             (VREL_DS_VAL_START_FAILED | VREL_DS_VAL_STOP_FAILED | VREL_DS_VAL_THRESHOLD_FAILED)) ||
            (thr && stop) || (stop && got < t))
            move_locked(c, ds, SINK_DONE_Q);
        else
            break;
    }
}

void stage_done(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c) {
    for (;;) {
        datasess_t *ds;
        {
            zv::mutex_guard g(&c->q_mutex);
            ds = static_cast<datasess_t *>(queue_deque_data(Q(c, SINK_DONE_Q)));
        }
        if (ds == nullptr)
            break;
        if (zv_dbg_level() >= VERBOSE)
            zv_dbg("Queue: SINK_DONE_Q non-empty");
        uint32_t v = __atomic_load_n(&ds->val_state, __ATOMIC_ACQUIRE);
        if (ds->rsp.result == VREL_DATASESS_RESP_NEED_XFER &&
            (s->sess.peer_features & PEER_NOTIFICATIONS)) {
            (void)send_ds_notfn(s, c, ds);
        } else if (v & (VREL_DS_VAL_START_FAILED | VREL_DS_VAL_STOP_FAILED |
                        VREL_DS_VAL_THRESHOLD_FAILED)) {
            if (sink_build_ds_err_notfn(ds, &c->err_pdu) != 0) {
                zv_err("sink local ds err: Error building DS error notification PDU");
                c->abort_code = SINK_ABORT_ERR_NOTFN_BUILD;
            } else {
                (void)sink_send_ds_err_notfn(ds, &c->err_pdu);
            }
        }
        if (zv_dbg_level() >= VERBOSE)
            zv_dbg("Queue: Free DS. Done with ds id %d file id %d", static_cast<int>(ds->ds_id),
                   static_cast<int>(ds->req.file_id));
        count_outcome(c, ds);
        free_item(c, ds);
    }
}

/* Seconds without a message from the sender after which a waiting chunk goes regardless. */
constexpr int64_t k_chunk_quiet_sec = 2;

/*
 * Whether a packed chunk may go to the peer now: while fewer than two chunks are sent ahead of
 * the sender's requests; beyond that only once nothing is in transfer and the sender has been
 * quiet for a while, since a sender that ran out of paths (all of them skipped, or failing
 * before they got a number) waits for this very chunk and sends nothing that would advance the
 * chunks.
 */
bool addpath_may_send(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c) {
    if (s->arg_chunk_end == -1 || s->arg_chunk_next_end == -1)
        return true;
    return __atomic_load_n(&c->active, __ATOMIC_RELAXED) == 0 && c->msgs_in == c->chunk_msgs_in &&
           mono_sec() - c->t_chunk_quiet >= k_chunk_quiet_sec;
}

int stage_addpath(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c) {
    vrel_session_def_t *def = s->sess.def;
    if (s->sess.server || !def->chunked || g_hooks->addpath_send == nullptr)
        return 0;
    if (c->msgs_in != c->chunk_msgs_in || c->t_chunk_quiet == 0) {
        c->chunk_msgs_in = c->msgs_in;
        c->t_chunk_quiet = mono_sec();
    }
    if (!addpath_may_send(s, c))
        return 0;
    int rc = g_hooks->addpath_send(s);
    if (rc == VREL_ADDPATH_NOT_READY)
        return 0;
    if (rc != 0) {
        zv_err("Internal error: failed attempt to send argument chunk,current chunk = %d, err = %d",
               s->arg_chunk, rc);
        c->shutdown = 1;
        return -1;
    }
    // The chunk ends at the number of sources the peer has been given so far: the sender
    // numbers its items from 1 in list order, so a request past it belongs to a later chunk.
    c->t_chunk_quiet = mono_sec();
    int32_t end = def->pair_list == 2 ? def->sources_sent / 2 : def->sources_sent;
    if (s->arg_chunk_end == -1) {
        s->arg_chunk_end = end;
        s->arg_chunk = s->arg_chunk_switches;
    } else {
        s->arg_chunk_next_end = end;
    }
    return 0;
}

/* Passes the session's current rate parameters to its storage I/O rate module. */
void io_rate_update(vrel_session_t *s) {
    if (s->io_module == nullptr)
        return;
    vrel_rate_module_params_t p = vrel_session_rate_module_params(s);
    vrel_rate_module_io_update(s->io_module, &p);
}

/* Keeps how long the storage write path took for a chunk: the occupancy callback turns the
 * chunks waiting in front of it into a delay with it. */
void note_storage_write(vrel_ds_session_t *s, const pvcl_chunk_report_t *r) {
    if (r->index < 0)
        return; // the end-of-file marker writes no data
    int64_t us = (static_cast<int64_t>(r->end_sec) - static_cast<int64_t>(r->start_sec)) * 1000000 +
                 (r->end_usec - r->start_usec);
    if (us < 0)
        us = 0;
    if (us > UINT32_MAX)
        us = UINT32_MAX;
    __atomic_store_n(&s->storage_write_us, static_cast<uint32_t>(us), __ATOMIC_RELAXED);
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

/* Waits until the response events and the items waiting for the event thread are done. */
void drain_responses(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c) {
    eventq_t *q = vrel_ds_eventq_of(&s->sess);
    for (;;) {
        while (eventq_rsp_qlen(q) > 0) {
            if (sink_check_one_rsp_event(s) != 0)
                break;
        }
        uint32_t nox;
        {
            zv::mutex_guard g(&c->q_mutex);
            nox = qlen(c, SINK_NOX_DISP_Q);
        }
        bool mapped = s->sess.dbfmap != nullptr && dbfmap_count(s->sess.dbfmap) > 0;
        if (nox == 0 && (!mapped || !vrel_flag_get(&s->sess.rx_running)) && eventq_rsp_qlen(q) == 0)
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

void shut_sess(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c) {
    if (!ready(c))
        return;
    {
        // No argument is added once the queues start to go.
        zv::mutex_guard a(&c->arg_mutex);
        __atomic_store_n(&c->ready, 0u, __ATOMIC_RELEASE);
    }
    {
        zv::mutex_guard g(&c->q_mutex);
        while (queue_deque_data(Q(c, SINK_DSREQ_RECD_Q)) != nullptr) {
        }
        int n = 0;
        datasess_t *ds;
        while ((ds = static_cast<datasess_t *>(queue_deque_data(Q(c, SINK_OPEN_ASYNC_Q)))) !=
               nullptr) {
            if (zv_dbg_level() >= 2)
                zv_dbg("Closing ds_id %3d which was being opened asynchronously",
                       static_cast<int>(ds->ds_id));
            __atomic_sub_fetch(&c->active, 1u, __ATOMIC_RELAXED);
            datasess_free(ds);
            n++;
        }
        if (n > 0)
            zv_log("Discarded %d ds that were being opened asynchronously", n);
    }
    (void)vrel_event_wait(&s->sess);
    if (s->sess.ring != nullptr) {
        ring_destroy(s->sess.ring, &s->sess.disk_thread);
        s->sess.ring = nullptr;
    }
    vrel_ds_qtab_destroy(c->que, SINK_QUEUES);
    (void)zv_mutex_destroy(&c->arg_mutex);
    uint32_t left = __atomic_load_n(&c->active, __ATOMIC_RELAXED);
    if (left != 0)
        zv_log("Sink terminating with %d active ds's", static_cast<int>(left));
    vrel_ds_sink_links_free(c);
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
    while (!c->shutdown && c->abort_code == 0) {
        if (__atomic_load_n(&c->abort_requested, __ATOMIC_ACQUIRE)) {
            c->shutdown = 1;
            if (c->requested_reason != 0)
                vrel_error_noclobber(&s->sess.error, VREL_E_USER_ABORTED_SESSION, nullptr);
            (void)sink_local_abort(s, static_cast<int>(c->requested_reason));
            break;
        }
        bool idle_ok = false;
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
            if (!watching) {
                int rc = _sink_recv_request(s, 0);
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
        // While the caller's thread watches the control socket this pass read nothing, and
        // the next one would not either: wait for the watcher or for work like an idle pass
        // does, instead of spinning through passes until the watcher lets go.
        zv::mutex_guard g(&s->ds_mutex);
        if (idle_ok && !s->watch_request && !_sink_has_work(c)) {
            s->watch_request = 1;
            zv_cond_signal(&s->caller_cond);
        }
        while (s->watch_request && !_sink_has_work(c))
            (void)zv_cond_wait(&s->task_cond);
    }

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
    if ((s->sess.dbfmap != nullptr && dbfmap_count(s->sess.dbfmap) > 0) ||
        __atomic_load_n(&c->active, __ATOMIC_RELAXED) > 0)
        drain_responses(s, c);
    if (g_hooks->validator_fini != nullptr)
        g_hooks->validator_fini(s);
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
    if (zv_dbg_level() >= 1)
        zv_dbg("sink_work: returning");
}

int sink_work_abort(vrel_ds_session_t *s, int reason) {
    if (s == nullptr)
        return -1;
    zv::mutex_guard g(&s->ds_mutex);
    s->sink_rec.requested_reason = static_cast<uint32_t>(reason);
    __atomic_store_n(&s->sink_rec.abort_requested, 1u, __ATOMIC_RELEASE);
    zv_cond_signal(&s->task_cond);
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
        if ((s->sess.peer_features & PEER_NOTIFICATIONS) && s->storage_pvcl != nullptr)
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

int sink_send_pdu(vrel_ds_session_t *s, int type, datasess_scratch_pdu_t *scratch) {
    vrel_ds_sink_ctx_t *c = ctx_of(s);
    if (c == nullptr || scratch == nullptr)
        return -1;
    c->sends++;
    int n = datasess_send_pdu(&s->sess, c->feed, scratch);
    const char *name = datasess_pdutype2str(type);
    if (n < 0) {
        c->abort_code = SINK_ABORT_SEND;
        zv_err("sink_send_pdu: Send error, pdu type %s bytes_sent %d", name != nullptr ? name : "?",
               n);
        return -1;
    }
    if (static_cast<uint32_t>(n) < scratch->len) {
        c->abort_code = SINK_ABORT_SHORT_SEND;
        zv_err("sink_send_pdu: Send error, pdu_type %s bytes_sent %d", name != nullptr ? name : "?",
               n);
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

int sink_handle_dserr_notfn(vrel_ds_session_t *s) {
    vrel_ds_sink_ctx_t *c = ctx_of(s);
    ds_dserr_notfn_pdu_t n = {};
    size_t used = 0;
    int rc = dec_ds_dserr_notfn_pdu(c->req_pdu.buf + DATASESS_HDR_SIZE, c->len_payload, &n, &used);
    if (rc != 0) {
        zv_err("DS error received: Error decoding error notification received from peer");
        return rc;
    }
    sink_advance_arg_chunk(s, n.file_id);
    zv_log("DS error received: ds_id=%d, file_id=%d, path=\"%s\", errpathlen=%d, errcode=%d "
           "(\"%s\"), remote_errno=%d, errstr from remote=\"%s\",  (errstrlen=%d)",
           static_cast<int>(n.ds_id), static_cast<int>(n.file_id), n.errpath,
           static_cast<int>(n.errpath_len), n.errcode, datasess_errcode2str(n.errcode),
           n.remote_errno, n.errstr_len > 0 ? n.errstr : "<none>", static_cast<int>(n.errstr_len));
    if (n.ds_id == 0) {
        zv_log("DS error received: DS (%u) correctly does not exist (file_id %u)", n.ds_id,
               n.file_id);
        vrel_ds_arg_t blank = {};
        blank.src = const_cast<char *>("");
        blank.dst = const_cast<char *>(n.errpath);
        datasess_t *ds = nullptr;
        if (vrel_ds_item_create(&ds, s, &blank, DATASESS_ROLE_RECEIVER) != 0 ||
            vrel_ds_rcv_attach(ds) == nullptr) {
            datasess_free(ds);
            return VREL_ERR_NOMEM;
        }
        ds->req.file_id = n.file_id;
        ds->err = n.errcode;
        ds->rsp.result = VREL_DATASESS_RESP_ERROR_OTHER;
        ds->rcv->flags |= VREL_DS_SINK_F_PEER_ERROR;
        const char *txt = n.errstr_len > 0 ? n.errstr : datasess_errcode2str(n.errcode);
        snprintf(ds->err_text, sizeof(ds->err_text), "Source: %.*s", 119, txt);
        __atomic_add_fetch(&c->active, 1u, __ATOMIC_RELAXED);
        move_locked(c, ds, SINK_NOX_DISP_Q);
        fill_noxfer(s, ds);
        post_file_stop(s, ds);
        return 0;
    }
    zv::mutex_guard g(&c->q_mutex);
    void *key = reinterpret_cast<void *>(static_cast<uintptr_t>(n.ds_id));
    auto *ds = static_cast<datasess_t *>(
        queue_search_data(Q(c, SINK_RUNNING_Q), compare_ds_id, key, nullptr));
    if (ds != nullptr) {
        zv_log("DS error received: DS (%d) is a valid running DS", static_cast<int>(n.ds_id));
        ds->err = n.errcode;
        eventq_event_t *ev = eventq_event_new(
            EVQ_SINK_RECV_ABORT, reinterpret_cast<void *>(static_cast<uintptr_t>(n.ds_id)));
        if (ev == nullptr || eventq_req_post(vrel_ds_eventq_of(&s->sess), ev) < 0) {
            eventq_event_free(ev);
            zv_err("Error allocating event for SINK_ITEM_RECV_ABORT");
            c->abort_code = SINK_ABORT_NOMEM_ABORT;
        }
        (void)_sink_seterr_result(ds, n.errcode);
        return 0;
    }
    ds = static_cast<datasess_t *>(
        queue_search_data(Q(c, SINK_READY_Q), compare_ds_id, key, nullptr));
    if (ds != nullptr) {
        // Answered and waiting to run: it is done with here, and reported like an item
        // without data (the response event brings it on to DONE).
        (void)queue_rem_elem(Q(c, SINK_READY_Q), &ds->qlink);
        ds->err = n.errcode;
        ds->rcv->flags |= VREL_DS_SINK_F_PEER_ERROR;
        fill_noxfer(s, ds);
        ds->xfer->start_block = ds->ds_blocks[0];
        ds->xfer->block_count = ds->ds_blocks[1];
        ds->xfer->first_block = ds->sess_blocks[0];
        ds->xfer->last_block = ds->sess_blocks[1];
        zv_log("DS error received: DS (%d) found in READY queue", static_cast<int>(n.ds_id));
        (void)queue_add_data(Q(c, SINK_NOX_DISP_Q), ds, &ds->qlink);
        g.unlock();
        post_file_stop(s, ds);
        return 0;
    }
    // Not answered yet (its storage open may still run): it keeps the peer's error and is
    // answered with it in order. Past its answer: it keeps the code on its way to DONE.
    static const int order[] = {SINK_NEW_Q,           SINK_OPEN_ASYNC_Q, SINK_ATTRPREP_Q,
                                SINK_RUNNING_Q,       SINK_NOX_DISP_Q,   SINK_POST_Q,
                                SINK_POST_COMPLETE_Q, SINK_DONE_Q};
    for (int qid : order) {
        ds = static_cast<datasess_t *>(queue_search_data(Q(c, qid), compare_ds_id, key, nullptr));
        if (ds == nullptr)
            continue;
        zv_log("DS error received: Found DS (ds_id %d) in Q (qid %d)", static_cast<int>(n.ds_id),
               qid);
        if (qid == SINK_NEW_Q || qid == SINK_OPEN_ASYNC_Q || qid == SINK_ATTRPREP_Q) {
            ds->rcv->flags |= VREL_DS_SINK_F_PEER_ERROR;
            vrel_ds_sink_seterr(ds, 0, n.errcode, VREL_DATASESS_RESP_ERROR_OTHER);
        } else if (ds->err == 0) {
            ds->err = n.errcode;
        }
        return 0;
    }
    // Not in a queue but still unanswered: a start validator holds it.
    ds = static_cast<datasess_t *>(
        queue_search_data(Q(c, SINK_DSREQ_RECD_Q), compare_ds_id, key, nullptr));
    if (ds != nullptr) {
        ds->rcv->flags |= VREL_DS_SINK_F_PEER_ERROR;
        vrel_ds_sink_seterr(ds, 0, n.errcode, VREL_DATASESS_RESP_ERROR_OTHER);
        return 0;
    }
    zv_log("DS error received: Could not find DS with ds_id %d in any Q",
           static_cast<int>(n.ds_id));
    return 0;
}

int sink_check_one_rsp_event(vrel_ds_session_t *s) {
    vrel_ds_sink_ctx_t *c = ctx_of(s);
    eventq_event_t *ev = eventq_rsp_fetch(vrel_ds_eventq_of(&s->sess));
    if (ev == nullptr)
        return 0;
    if (ev->data == nullptr) {
        zv_err("check_one_rsp_event: NULL event data, type %d", static_cast<int>(ev->type));
        eventq_event_free(ev);
        return -1;
    }
    auto *ds = static_cast<datasess_t *>(ev->data);
    int rc = 0;
    switch (ev->type) {
    case EVQ_SINK_RECV_NOXFER_DISP_DONE:
    case EVQ_SINK_RECV_STOPPED: {
        if (ev->type == EVQ_SINK_RECV_STOPPED) {
            ds->t_recv[SINK_T_STOPPED] = time(nullptr);
            int code = ds->xfer->errcode != 0 ? ds->xfer->errcode : ds->err;
            if (code != 0 && !vrel_xfer_abort_errcode(code) &&
                !(flags_of(ds) & VREL_DS_SINK_F_PEER_ERROR)) {
                if (sink_build_ds_err_notfn(ds, &c->err_pdu) == 0)
                    (void)sink_send_ds_err_notfn(ds, &c->err_pdu);
            }
        }
        ds->t_recv[SINK_T_POST] = time(nullptr);
        {
            zv::mutex_guard g(&c->q_mutex);
            move_to(c, ds, SINK_POST_Q);
        }
        if (ds->kind & 3)
            vrel_ds_stats_add((ds->kind & 2) ? &g_vrel_ds_stats.dir_xfers_done
                                             : &g_vrel_ds_stats.file_xfers_done,
                              1);
        if (ev->type == EVQ_SINK_RECV_STOPPED) {
            _sink_moveto_running(s);
            uint32_t running;
            {
                zv::mutex_guard g(&c->q_mutex);
                running = qlen(c, SINK_RUNNING_Q);
            }
            if (running == 0)
                vrel_flag_set(&s->sess.rx_idle, 1);
        }
        break;
    }
    default:
        zv_err("sink_check_one_rsp_event: Unexpected event type %d", static_cast<int>(ev->type));
        rc = -1;
        break;
    }
    eventq_event_free(ev);
    return rc;
}

int vrel_ds_sink_token_check(vrel_ds_session_t *s, datasess_t *ds) {
    if (s == nullptr || ds == nullptr)
        return EINVAL;
    auto *validator = static_cast<vrel_token_validator_t *>(s->sess.token_validator);
    if (validator == nullptr)
        return 0;
    // A token names the files as its user knows them: the target, seen through the docroots.
    vrel_ds_arg_t target = {};
    target.src = ds->arg.dst != nullptr ? ds->arg.dst : const_cast<char *>("");
    target.src_len = strlen(target.src);
    char wire[VREL_DS_PATH_SIZE];
    int rc = vrel_ds_get_wire_path(s, &target, wire);
    if (rc == 0)
        rc = vrel_token_validate_path(validator, wire);
    if (rc != 0)
        zv_err("Token does not cover %s (rc=%d)", rc == EDOCROOT ? target.src : wire, rc);
    return rc;
}

int _sink_has_work(vrel_ds_sink_ctx_t *c) {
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
        qlen(c, SINK_ATTRPREP_Q) < 128 && active - qlen(c, SINK_NEW_Q) < UNADMITTED_MAX)
        return 1;
    if (qlen(c, SINK_ATTRPREP_Q) > 0 && qlen(c, SINK_READY_Q) < 128) {
        if (s->sess.peer_features & PEER_OUT_OF_ORDER)
            return 1;
        auto *head = static_cast<datasess_t *>(queue_head_data_ref(Q(c, SINK_DSREQ_RECD_Q)));
        if (head != nullptr && queue_member(Q(c, SINK_ATTRPREP_Q), &head->qlink))
            return 1;
    }
    if (eventq_tentative_rsp_qlen(vrel_ds_eventq_of(&s->sess)) > 0)
        return 1;
    auto *post = static_cast<datasess_t *>(queue_head_data_ref(Q(c, SINK_POST_Q)));
    if (post != nullptr && !__atomic_load_n(&c->post_blocked, __ATOMIC_ACQUIRE) &&
        __atomic_load_n(&post->rcv->await_flush, __ATOMIC_ACQUIRE) == 0)
        return 1;
    if (qlen(c, SINK_THRESHOLD_VALIDATION_Q) > 0 || qlen(c, SINK_STOP_VALIDATION_Q) > 0 ||
        qlen(c, SINK_DONE_Q) > 0)
        return 1;
    if (qlen(c, SINK_READY_Q) > 0 && qlen(c, SINK_RUNNING_Q) < 32)
        return 1;
    vrel_session_def_t *def = s->sess.def;
    if (!s->sess.server && def != nullptr && def->chunked && g_hooks->addpath_send != nullptr &&
        addpath_may_send(s, c) && vrel_ds_addpath_ready(s))
        return 1;
    return receiver_down(s) ? 1 : 0;
}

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

int sink_build_ds_err_notfn(datasess_t *ds, datasess_scratch_pdu_t *scratch) {
    if (ds == nullptr || scratch == nullptr || ds->session == nullptr)
        return -1;
    ds_dserr_notfn_pdu_t n = {};
    n.ds_id = ds->ds_id;
    n.file_id = ds->req.file_id;
    n.issuer = 1;
    n.errcode = ds->err != 0 ? ds->err : ds->xfer->errcode;
    n.remote_errno = 0;
    (void)zv_str_ncpy(n.errstr, datasess_errcode2str(n.errcode), sizeof(n.errstr));
    n.errstr_len = strlen(n.errstr);
    (void)zv_str_ncpy(n.errpath, target_of(ds), sizeof(n.errpath));
    n.errpath_len = strlen(n.errpath);
    size_t len = 0;
    if (enc_datasess_pdu(DATASESS_DSERR_NOTFN_PDU, scratch->buf, scratch->capacity, &n, &len,
                         &ds->session->sess.error) != 0)
        return -1;
    scratch->len = static_cast<uint32_t>(len);
    return 0;
}

int sink_send_ds_err_notfn(datasess_t *ds, datasess_scratch_pdu_t *scratch) {
    vrel_ds_session_t *s = ds->session;
    vrel_ds_sink_ctx_t *c = ctx_of(s);
    uint32_t len = scratch->len;
    if (sink_send_pdu(s, DATASESS_DSERR_NOTFN_PDU, scratch) != 0) {
        zv_err("sink send ds_err_notfn: Error sending DS err notfn pdu err %d errno %d %s", -1,
               errno, strerror(errno));
        c->abort_code = SINK_ABORT_ERR_NOTFN_SEND;
        return -1;
    }
    c->errs_out++;
    zv_log("sink send ds_err_notfn: Sent DS err notfn pdu, errcode %d (total len %d)", ds->err,
           static_cast<int>(len));
    return 0;
}

int vrel_ds_sink_file_stop(datasess_t *ds) {
    if (ds == nullptr || ds->session == nullptr)
        return -1;
    bool data = ds->rsp.result == VREL_DATASESS_RESP_NEED_XFER;
    if (data)
        (void)sink_file_finish(ds);
    uint32_t type = data ? EVQ_SINK_RECV_STOPPED : EVQ_SINK_RECV_NOXFER_DISP_DONE;
    if (zv_dbg_level() >= 2)
        zv_dbg(data ? "Sending SINK_ITEM_RECV_STOPPED" : "Sending SINK_ITEM_NOXFER_DISP_DONE");
    return vrel_ds_post_rsp(ds->session, type, ds) < 0 ? -1 : 0;
}

void vrel_ds_sink_glue_ops(vrel_ds_glue_ops_t *ops) {
    if (ops != nullptr)
        ops->sink_parentdir_lmtime_save = sink_parentdir_lmtime_save;
}

void _sink_pvcl_handler(pvcl_t *pvcl, pvcl_event_t event, int status, const char *message,
                        void *token, const void *extra) {
    (void)pvcl;
    const char *name = pvcl_event_str(event);
    if (status != 0 && status != EEND)
        zv_err("_sink_pvcl_handler() %s ERROR:%d %s", name != nullptr ? name : "pvcl_event_UNKNOWN",
               status, message != nullptr ? message : "");
    else if (zv_dbg_level() >= 2)
        zv_dbg("_sink_pvcl_handler() %s", name != nullptr ? name : "pvcl_event_UNKNOWN");
    auto *ds = static_cast<datasess_t *>(token);
    switch (event) {
    case pvcl_event_write_complete:
        if (ds == nullptr) {
            zv_err("Internal error: pvcl chunk written event with NULL callback token");
            return;
        }
        if (status == EEND)
            return;
        if (status == 0) {
            if (extra != nullptr)
                note_storage_write(ds->session, static_cast<const pvcl_chunk_report_t *>(extra));
            io_rate_update(&ds->session->sess);
            return;
        }
        zv_err("Pvcl reports disk write failure %d:\"%s\"", status,
               message != nullptr ? message : "");
        vrel_error_noclobber(&ds->session->sess.error, syserrno2vrelerr(status),
                             "Disk write failed");
        return;
    case pvcl_event_write_flushed: {
        if (ds == nullptr)
            return;
        vrel_ds_session_t *s = ds->session;
        zv::mutex_guard g(&s->ds_mutex);
        uint32_t old = __atomic_exchange_n(&ds->rcv->await_flush, 0u, __ATOMIC_ACQ_REL);
        if (old != 0 && zv_dbg_level() >= 2)
            zv_dbg("reset awaiting done ds_id:%d", static_cast<int>(ds->ds_id));
        if (status != 0 && status != EEND) {
            zv_err("Error finishing writes for ds_id %d errno:%d desc:%s",
                   static_cast<int>(ds->ds_id), status, strerror(status));
            vrel_error_noclobber(&s->sess.error, VREL_E_DISK_WRITE, nullptr);
        } else if (ds->req.attr.size > 0 && !(s->sess.peer_features & PEER_NOTIFICATIONS)) {
            ds->xfer->blocks_wrleft = 0;
            g.unlock();
            (void)sink_data_allblocks_written(&s->sess, ds->xfer);
            g.lock();
        }
        zv_cond_signal(&s->task_cond);
        __atomic_store_n(&g_stdout_busy, 0u, __ATOMIC_RELEASE);
        return;
    }
    case pvcl_event_openwrite: {
        int64_t low =
            extra != nullptr ? static_cast<int64_t>(*static_cast<const uint64_t *>(extra)) : 0;
        _sink_open_async_complete(ds, status, message, low);
        return;
    }
    case pvcl_event_close: {
        if (ds == nullptr)
            return;
        vrel_ds_session_t *s = ds->session;
        vrel_ds_sink_ctx_t *c = ctx_of(s);
        if (status != 0 && status != EEND) {
            int code = syserrno2vrelerr(status);
            ds->err = code;
            ds->xfer->errcode = code;
            (void)zv_str_ncpy(ds->err_text, message != nullptr ? message : strerror(status),
                              sizeof(ds->err_text));
            ds->xfer->errtext = ds->err_text;
        }
        int next = SINK_DONE_Q;
        if (validation_on(s) && !(ds->kind & 2)) {
            if (zv_dbg_level() >= 1)
                zv_dbg("_sink_postprocess_complete() calling stop validator, ds_id:%d",
                       static_cast<int>(ds->ds_id));
            if (g_hooks->validate != nullptr)
                (void)g_hooks->validate(ds, VREL_DS_VALIDATE_STOP);
            next = SINK_THRESHOLD_VALIDATION_Q;
        }
        {
            zv::mutex_guard g(&s->ds_mutex);
            {
                zv::mutex_guard q(&c->q_mutex);
                __atomic_store_n(&c->post_blocked, 0u, __ATOMIC_RELEASE);
                move_to(c, ds, next);
            }
            __atomic_store_n(&c->fd_limit, 0u, __ATOMIC_RELEASE);
            if (zv_dbg_level() >= 2)
                zv_dbg("Received PVCL notification of file close. Resetting fd_max.");
            zv_cond_signal(&s->task_cond);
        }
        return;
    }
    default:
        zv_err("Internal error. _sink_pvcl_event_handler() called with invalid event type %s(%d).",
               name != nullptr ? name : "pvcl_event_UNKNOWN", static_cast<int>(event));
        return;
    }
}

} // extern "C"
