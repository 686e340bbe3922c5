/*
 * vrel_ds_sink_stage.cpp - the sink loop's stages after the answer (see the header).
 */
#include "vrel_ds_sink_stage.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "datasess_pdu.h"
#include "dbfmap.h"
#include "eventq.h"
#include "f3_chunker.h"
#include "parse_config_options_user.h"
#include "pvcl.h"
#include "pvclntl.h"
#include "vrel_close.h"
#include "vrel_conf.h"
#include "vrel_ds_addpath.h"
#include "vrel_ds_docroot.h"
#include "vrel_ds_glue.h"
#include "vrel_ds_itemutil.h"
#include "vrel_ds_sink.h"
#include "vrel_ds_sink_done.h"
#include "vrel_ds_sink_open.h"
#include "vrel_ds_sink_pvcl.h"
#include "vrel_ds_sink_recv.h"
#include "vrel_ds_sink_util.h"
#include "vrel_ds_stats.h"
#include "vrel_ds_vlf.h"
#include "vrel_error.h"
#include "vrel_dthread.h"
#include "vrel_event.h"
#include "vrel_rate_io.h"
#include "vrel_rateparams.h"
#include "vrel_xfer.h"
#include "zv_log.h"
#include "zv_logtext.h"
#include "zv_str.h"

using namespace zv_sink;

namespace {

constexpr int VERBOSE = 3;

/* Metadata destination and extended-attribute preservation, decided once per process. */
int g_meta_sidefile = -1;

/* Seconds without a message from the sender after which a waiting chunk goes regardless. */
constexpr int64_t k_chunk_quiet_sec = 2;

uint64_t threshold_bytes() {
    zv_uac_user_option_set_t *uos = conf_uos_acquire();
    uint64_t v = uos != nullptr ? uos->transfer_validation_threshold_kb : 0;
    conf_uos_release(uos);
    return v * 1024u;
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
    // Only onto what this item made or kept, where its decision placed it: never for an item
    // that failed, never onto a link the item made or kept.
    const bool on_target =
        !ended_failed(ds) &&
        !(flags_of(ds) & (VREL_DS_SINK_F_LINK_MADE | VREL_DS_SINK_F_LINK_RIGHT)) &&
        ds->rcv != nullptr && ds->rcv->at.dir != nullptr;
    if (on_target &&
        (def->overwrite != VREL_OVERWRITE_NEVER || !(flags_of(ds) & VREL_DS_SINK_F_EXISTED))) {
        if (metadata_to_sidefile(def, s->sess.server)) {
            (void)vrel_ds_vlf_metafile_save_at(&ds->req.comp, vrel_ds_place_fd(&ds->rcv->at),
                                               ds->rcv->at.leaf, target_of(ds));
        } else {
            // The data's own file, opened as it is: a link at its name is not followed.
            const vrel_ds_place_t *data = data_place(ds);
            const int fd =
                openat(vrel_ds_place_fd(data), data->leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC);
            struct stat st;
            if (fd >= 0 && fstat(fd, &st) == 0 && !S_ISLNK(st.st_mode))
                (void)vrel_ds_vlf_meta_save_fd(&ds->req.comp, fd, target_of(ds));
            if (fd >= 0)
                close(fd);
        }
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

int send_ds_notfn(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c, datasess_t *ds) {
    ds_notfn_pdu_t n = {};
    n.ds_id = ds->ds_id;
    n.file_id = ds->req.file_id;
    n.type = 1;
    n.w16 = 0;
    n.w20 = 1;
    n.errcode = static_cast<uint32_t>(ds->err);
    n.w28 = 0;
    // Cut at the byte limit whatever the characters: the sender tells a cut name by its full
    // length alone. A server's target as the client sees it.
    char shown[ZV_PATH_MAX];
    const char *target = vrel_ds_path_for_peer(s, target_of(ds), shown, sizeof(shown));
    n.name_len = strnlen(target, DATASESS_TEXT_MAX);
    memcpy(n.name, target, n.name_len);
    n.name[n.name_len] = '\0';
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

/* The item's text from the sender's |text|, marked as the source's (once: a sender's own text
   may carry the mark already). */
void source_text(datasess_t *ds, const char *text) {
    constexpr char kMark[] = "Source: ";
    const bool marked = strncmp(text, kMark, sizeof(kMark) - 1) == 0;
    snprintf(ds->err_text, sizeof(ds->err_text), "%s%.*s", marked ? "" : kMark, 119, text);
}

} // namespace

namespace zv_sink {

/*
 * Counts a finished item the way the sender counts it, so that both ends of a
 * transfer report the same figures: directories are no file transfers unless
 * they failed, and a file that needed no data passed as well as being
 * skipped; one that failed (refused by a start validator too, which is
 * answered "no transfer") is a failure whatever its answer. The items
 * counted are the items whose stop is reported (sink_reported). The
 * application's thread reads the counts while the loop runs.
 */
bool sink_reported(const datasess_t *ds) {
    return !announced_dir(ds) || ended_failed(ds);
}

void count_outcome(vrel_ds_sink_ctx_t *c, datasess_t *ds) {
    if (!sink_reported(ds))
        return;
    if (ended_failed(ds)) {
        __atomic_fetch_add(&c->xfers_failed, 1u, __ATOMIC_RELAXED);
    } else if (ds->rsp.result == VREL_DATASESS_RESP_NO_XFER) {
        __atomic_fetch_add(&c->xfers_passed, 1u, __ATOMIC_RELAXED);
        __atomic_fetch_add(&c->xfers_skipped, 1u, __ATOMIC_RELAXED);
    } else {
        __atomic_fetch_add(&c->xfers_passed, 1u, __ATOMIC_RELAXED);
    }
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
    n.errcode = engine_code(ds->err);
    n.mode = ds->req.attr.mode;
    uint64_t r = vrel_init_noxfer(ds->xfer, &n);
    (void)r;
}

void stage_post(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c) {
    for (;;) {
        if (__atomic_load_n(&c->post_blocked, __ATOMIC_ACQUIRE))
            break;
        datasess_t *ds;
        {
            zv::mutex_guard g(&c->q_mutex);
            ds = static_cast<datasess_t *>(queue_head_data_ref(Q(c, SINK_POST_Q)));
            if (ds == nullptr || !post_ready(ds))
                break;
            move_to(c, ds, SINK_POST_COMPLETE_Q);
        }
        if (zv_dbg_level() >= VERBOSE)
            zv_dbg("Queue: SINK_POST_Q non-empty");
        if (zv_dbg_level() >= 1)
            zv_dbg("sink postprocess file=%s type=%d", zv::log_bare(target_of(ds)).c_str(),
                   static_cast<int>(ds->kind));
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
        if (!(ds->kind & 2) && validation_on(s) && hooks()->validate != nullptr &&
            hooks()->validate(ds, VREL_DS_VALIDATE_STOP) != 0) {
            // Not asked now: asked and answered already (at the file's
            // stop); one that cannot be asked comes back failed (the slot
            // fails it). Without a verdict or a failure there is nothing to
            // wait for.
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
        if (thr || (v & VREL_DS_VAL_START_FAILED) || got < t || hooks()->validate == nullptr) {
            move_locked(c, ds, hooks()->validate == nullptr ? SINK_DONE_Q : SINK_STOP_VALIDATION_Q);
        } else if (stop) {
            if (t == 0 || got < t) {
                move_locked(c, ds, SINK_DONE_Q);
            } else {
                // The validator sets the asked bit itself. A threshold that
                // cannot be asked (a file that failed before enough of it
                // arrived in one piece) has no verdict to wait for.
                if (!(v & VREL_DS_VAL_THRESHOLD_ASKED) &&
                    hooks()->validate(ds, VREL_DS_VALIDATE_THRESHOLD) != 0) {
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
        datasess_t *ds = take_head(c, SINK_DONE_Q);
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
        // Its storage object is closed by now: one that failed does not stay.
        sink_stored_settle(ds);
        if (zv_dbg_level() >= VERBOSE)
            zv_dbg("Queue: Free DS. Done with ds id %d file id %d", static_cast<int>(ds->ds_id),
                   static_cast<int>(ds->req.file_id));
        count_outcome(c, ds);
        free_item(c, ds);
    }
}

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
    if (s->sess.server || !def->chunked || hooks()->addpath_send == nullptr)
        return 0;
    if (c->msgs_in != c->chunk_msgs_in || c->t_chunk_quiet == 0) {
        c->chunk_msgs_in = c->msgs_in;
        c->t_chunk_quiet = mono_sec();
    }
    if (!addpath_may_send(s, c))
        return 0;
    int rc = hooks()->addpath_send(s);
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

} // namespace zv_sink

extern "C" {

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
    char path[4 * DATASESS_TEXT_MAX + 1], text[4 * DATASESS_TEXT_MAX + 1];
    zv_log("DS error received: ds_id=%d, file_id=%d, path=\"%s\", errpathlen=%d, errcode=%d "
           "(\"%s\"), remote_errno=%d, errstr from remote=\"%s\",  (errstrlen=%d)",
           static_cast<int>(n.ds_id), static_cast<int>(n.file_id),
           zv_log_quoted(n.errpath, path, sizeof(path)), static_cast<int>(n.errpath_len), n.errcode,
           datasess_errcode2str(n.errcode), n.remote_errno,
           zv_log_quoted(n.errstr_len > 0 ? n.errstr : "<none>", text, sizeof(text)),
           static_cast<int>(n.errstr_len));
    // The peer gave the file up: whatever code it names, the file failed. A notice without one
    // must not leave the item looking like one that ended well.
    const int code = n.errcode != 0 ? n.errcode : SINK_PEER_GAVE_UP;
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
        ds->err = code;
        ds->rsp.result = VREL_DATASESS_RESP_ERROR_OTHER;
        ds->rcv->flags |= VREL_DS_SINK_F_PEER_ERROR;
        source_text(ds, n.errstr_len > 0 ? n.errstr : datasess_errcode2str(code));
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
        // The file stays answered "transfer": it ends through the receiver's own finish (or is
        // abandoned with the session), which settles what of it reached the disk. The abort
        // gives the transfer record its code from the item's; the data receiver reports the
        // stop only after it took the file out of SINK_RUNNING_Q, under this lock, so a file
        // that ended before the abort came still meets the code at its finish.
        ds->err = code;
        ds->rcv->flags |= VREL_DS_SINK_F_PEER_ERROR;
        // The sender's text names the cause (a source that changed while it was sent); the
        // file's stop and the session's verdict report it, not only the code's text.
        if (ds->err_text[0] == '\0' && n.errstr_len > 0)
            source_text(ds, n.errstr);
        // One abort per item reaches the receiver: a repeated notice restates the first.
        if (ds->rcv->flags & VREL_DS_SINK_F_ABORT_ASKED)
            return 0;
        ds->rcv->flags |= VREL_DS_SINK_F_ABORT_ASKED;
        eventq_event_t *ev = eventq_event_new(EVQ_SINK_RECV_ABORT, eventq_ds_id_data(n.ds_id));
        if (ev == nullptr || eventq_req_post(vrel_ds_eventq_of(&s->sess), ev) < 0) {
            eventq_event_free(ev);
            zv_err("Error allocating event for SINK_ITEM_RECV_ABORT");
            c->abort_code = SINK_ABORT_NOMEM_ABORT;
        }
        return 0;
    }
    ds = static_cast<datasess_t *>(
        queue_search_data(Q(c, SINK_READY_Q), compare_ds_id, key, nullptr));
    if (ds != nullptr) {
        // Answered and waiting to run: it never runs, and is reported like an item without
        // data (the response event brings it on to DONE); its finish settles the file its
        // answer opened.
        (void)queue_rem_elem(Q(c, SINK_READY_Q), &ds->qlink);
        ds->err = code;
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
    // answered with it in order.
    static const int unanswered[] = {SINK_NEW_Q, SINK_OPEN_ASYNC_Q, SINK_ATTRPREP_Q};
    for (int qid : unanswered) {
        ds = static_cast<datasess_t *>(queue_search_data(Q(c, qid), compare_ds_id, key, nullptr));
        if (ds == nullptr)
            continue;
        zv_log("DS error received: Found DS (ds_id %d) in Q (qid %d)", static_cast<int>(n.ds_id),
               qid);
        ds->rcv->flags |= VREL_DS_SINK_F_PEER_ERROR;
        vrel_ds_sink_seterr(ds, 0, code, VREL_DATASESS_RESP_ERROR_OTHER);
        return 0;
    }
    // Past its reception: it already ended, done or failed on this end's own account. A file
    // whose data all arrived and passed its checks stays done, and a failed one keeps its
    // reason.
    static const int ended[] = {SINK_NOX_DISP_Q,        SINK_POST_Q,
                                SINK_POST_COMPLETE_Q,   SINK_THRESHOLD_VALIDATION_Q,
                                SINK_STOP_VALIDATION_Q, SINK_DONE_Q};
    for (int qid : ended) {
        ds = static_cast<datasess_t *>(queue_search_data(Q(c, qid), compare_ds_id, key, nullptr));
        if (ds == nullptr)
            continue;
        zv_log("DS error received: DS (ds_id %d) already ended (qid %d), its end stands",
               static_cast<int>(n.ds_id), qid);
        return 0;
    }
    // Not in a queue but still unanswered: a start validator holds it.
    ds = static_cast<datasess_t *>(
        queue_search_data(Q(c, SINK_DSREQ_RECD_Q), compare_ds_id, key, nullptr));
    if (ds != nullptr) {
        ds->rcv->flags |= VREL_DS_SINK_F_PEER_ERROR;
        vrel_ds_sink_seterr(ds, 0, code, VREL_DATASESS_RESP_ERROR_OTHER);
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
    char shown[ZV_PATH_MAX];
    (void)zv_str_ncpy(n.errpath,
                      vrel_ds_path_for_peer(ds->session, target_of(ds), shown, sizeof(shown)),
                      sizeof(n.errpath));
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

} // extern "C"

namespace zv_sink {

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
        // A failed write reads as the local disk's does (a full disk and the like keep their
        // own codes, and their own messages: the peer is told this text).
        vrel_error_noclobber(&ds->session->sess.error,
                             status == EIO ? VREL_E_DISK_WRITE : syserrno2vrelerr(status), nullptr);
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
        vrel_ds_task_wake(s);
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
            if (hooks()->validate != nullptr)
                (void)hooks()->validate(ds, VREL_DS_VALIDATE_STOP);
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
            vrel_ds_task_wake(s);
        }
        return;
    }
    default:
        zv_err("Internal error. _sink_pvcl_event_handler() called with invalid event type %s(%d).",
               name != nullptr ? name : "pvcl_event_UNKNOWN", static_cast<int>(event));
        return;
    }
}

} // namespace zv_sink
