/*
 * vrel_event_handler.cpp - the session event handler.
 */
#include "vrel_event_handler.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>

#include "vrel_ds_item.h"
#include "vrel_ds_session.h"
#include "vrel_error.h"
#include "vrel_event.h"
#include "vrel_manifest.h"
#include "vrel_mgmt.h"
#include "vrel_mgmt_prep.h"
#include "vrel_progress_hooks.h"
#include "vrel_session_def.h"
#include "vrel_svc_hooks.h"
#include "vrel_validator.h"
#include "zv_log.h"
#include "zv_str.h"
#include "zv_thread.h"

namespace {

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};

// The record and buffers management text is built and read in.
struct Scratch {
    zv_mgmt_msg_t msg;
    char out[VREL_MGMT_BUFFER_SIZE];
    char in[VREL_MGMT_BUFFER_SIZE];
};

// Each belongs to the thread that handles events: a session's event thread.
thread_local std::unique_ptr<Scratch, FreeDeleter> t_scratch;

struct Running {
    const vrel_session_t *owner = nullptr;
    vrel_xfer_t *head = nullptr;
};
thread_local Running t_running;

Scratch *scratch() {
    if (!t_scratch) {
        t_scratch.reset(static_cast<Scratch *>(calloc(1, sizeof(Scratch))));
        if (!t_scratch)
            zv_err("management message skipped: no memory for its buffers");
    }
    return t_scratch.get();
}

// ---- Running files ----------------------------------------------------------

vrel_xfer_t **running_head(const vrel_session_t *s) {
    if (t_running.owner != s) {
        t_running.owner = s;
        t_running.head = nullptr;
    }
    return &t_running.head;
}

bool is_running(const vrel_xfer_t *x) {
    return x->run_next != nullptr;
}

void run_append(vrel_xfer_t **head, vrel_xfer_t *x) {
    if (is_running(x))
        return;
    if (*head == nullptr) {
        x->run_next = x->run_prev = x;
        *head = x;
        return;
    }
    vrel_xfer_t *tail = (*head)->run_prev;
    tail->run_next = x;
    x->run_prev = tail;
    x->run_next = *head;
    (*head)->run_prev = x;
}

void run_unlink(vrel_xfer_t **head, vrel_xfer_t *x) {
    if (!is_running(x))
        return;
    if (x->run_next == x) {
        if (*head == x)
            *head = nullptr;
    } else {
        x->run_prev->run_next = x->run_next;
        x->run_next->run_prev = x->run_prev;
        if (*head == x)
            *head = x->run_next;
    }
    x->run_next = x->run_prev = nullptr;
}

// ---- Helpers ------------------------------------------------------------------

// The application installs its hooks from its own thread, possibly while a session's first
// events are already being handled: one acquire load per event sees them whole or not at all.
vrel_progress_hooks_t *hooks_of(const vrel_session_t *s) {
    return __atomic_load_n(&s->hooks, __ATOMIC_ACQUIRE);
}

vrel_svc_hooks_t services() {
    vrel_svc_hooks_t h;
    vrel_svc_get_hooks(&h);
    return h;
}

vrel_session_t *session_of(datasess_t *ds) {
    if (ds->session != nullptr)
        return &ds->session->sess;
    return ds->xfer != nullptr ? ds->xfer->session : nullptr;
}

bool is_receiver(const datasess_t *ds) {
    return ds->role == DATASESS_ROLE_RECEIVER;
}

int direction_of(const vrel_session_t *s) {
    return s->def != nullptr ? s->def->direction : VREL_DIR_NONE;
}

// The file's code as the hooks and messages report it.
int file_code(const vrel_xfer_t *x) {
    return x->errcode != 0 ? x->errcode : x->errcode2;
}

const char *start_name(const datasess_t *ds) {
    if (ds->xfer->name != nullptr && ds->xfer->name[0] != '\0')
        return ds->xfer->name;
    return ds->arg.path;
}

// The data session's current name of the file: a receiver's target, a
// sender's source (its item keeps the top-level argument in |arg.path|).
const char *current_name(const datasess_t *ds) {
    const char *own = is_receiver(ds) ? ds->arg.dst : ds->arg.src;
    if (own != nullptr && own[0] != '\0')
        return own;
    if (ds->xfer->name != nullptr && ds->xfer->name[0] != '\0')
        return ds->xfer->name;
    return ds->arg.path;
}

// The file record takes its own bounded copy of the name its stop reports:
// the buffers it was named from belong to the data-session layer, which may
// free the item as soon as it hears of the stop.
const char *take_stop_name(datasess_t *ds) {
    vrel_xfer_t *x = ds->xfer;
    const char *name = current_name(ds);
    if (name != x->stop_name)
        zv_str_ncpy(x->stop_name, name, sizeof(x->stop_name));
    return x->stop_name;
}

// A received file is validated at its stop before it is finished, on this
// thread: the service's verdict decides whether it is renamed into place and
// reported as received. Only a file that arrived whole is asked about (a
// failed one is not kept anyway); the threshold is asked here when the file
// passed it without being asked while it ran. True when a validation of the
// file failed, now or earlier (a refused threshold cancelled it while it
// ran): the file is then marked failed with that validation's code. A stop
// that cannot be asked, or a verdict still out past the wait's bound, fails
// it too: no answer is no permission.
bool refused_by_validation(const vrel_session_t *s, datasess_t *ds) {
    if (s->def == nullptr || !s->def->validation || (ds->kind & 2) != 0)
        return false;
    vrel_xfer_t *x = ds->xfer;
    // A threshold asked while the file ran may still be out.
    (void)vrel_validator_wait(ds);
    if (x->state == VREL_XFER_DONE && !vrel_ds_validation_failed(ds)) {
        (void)vrel_validator_validate_now(ds, VREL_VALIDATOR_THRESHOLD);
        if (!vrel_ds_validation_failed(ds))
            (void)vrel_validator_ask_required(ds, VREL_VALIDATOR_FILE_STOP, 1);
    }
    if (!vrel_ds_validation_failed(ds))
        return false;
    x->state = VREL_XFER_FAILED;
    return true;
}

// The file's checksum record in the manifest's form; NULL without one.
const vrel_file_csum_t *file_csum(const vrel_xfer_t *x, vrel_file_csum_t *out) {
    uint8_t type = x->csum.value[0];
    size_t len = type == VREL_CSUM_MD5 ? 16 : type == VREL_CSUM_SHA1 ? 20 : 0;
    if (len == 0)
        return nullptr;
    memset(out, 0, sizeof(*out));
    out->type = type;
    memcpy(out->digest, x->csum.value + 1, len);
    return out;
}

// Writes the per-file message |command| of |ds|. 0, or -1 when nothing was
// written or the write failed.
int write_file_msg(vrel_session_t *s, datasess_t *ds, int command, const char *name, int filtered,
                   const vrel_file_csum_t *csum, int code, const char *text) {
    Scratch *sc = scratch();
    if (sc == nullptr)
        return -1;
    const vrel_xfer_t *x = ds->xfer;
    uint64_t contiguous = vrel_xfer_contiguous_bytes(x, s->block_size);
    uint64_t start = ds->arg.range ? ds->arg.range_first : x->start_bytes;
    uint64_t end = ds->arg.range && ds->arg.range_last != UINT64_MAX ? ds->arg.range_last : 0;
    // A sender's transmitter counts the bytes sent while the file's statistics are reported.
    const uint64_t progress = __atomic_load_n(&x->progress_counter, __ATOMIC_RELAXED);
    int n = prep_stats(command, &sc->msg, s, name, x->fsize, ds->arg.seq, ds->arg.file_id, progress,
                       contiguous, start, end, csum, code, text, sc->out, sizeof(sc->out));
    if (n <= 0)
        return -1;
    return vrel_mgmt_write(s, sc->out, n, filtered);
}

void write_built(vrel_session_t *s, const Scratch *sc, int n) {
    if (n > 0)
        vrel_mgmt_write(s, sc->out, n, 0);
}

void run_session_action(const vrel_svc_hooks_t &h, int type, datasess_t *ds, vrel_session_t *s) {
    if (h.act_session != nullptr)
        h.act_session(type, ds, s);
}

void run_file_action(const vrel_svc_hooks_t &h, int type, datasess_t *ds) {
    if (h.act_transfer != nullptr)
        h.act_transfer(type, ds, ds->xfer, ds->arg.range != 0, ds->arg.range_first,
                       ds->arg.range_last);
}

// ---- Session events ---------------------------------------------------------------

void on_session_init(vrel_session_t *s) {
    if (!vrel_mgmt_active())
        return;
    Scratch *sc = scratch();
    if (sc != nullptr)
        write_built(s, sc, prep_init_cmd(&sc->msg, s->def, s->head.uuid, sc->out, sizeof(sc->out)));
}

void on_session_start(vrel_session_t *s, const vrel_svc_hooks_t &h) {
    if (vrel_progress_hooks_t *hk = hooks_of(s); hk != nullptr && hk->open != nullptr)
        hk->open(s);
    if (vrel_mgmt_active()) {
        if (Scratch *sc = scratch())
            write_built(s, sc, prep_session_cmd(&sc->msg, s, sc->out, sizeof(sc->out)));
    }
    run_session_action(h, VREL_ACT_START, nullptr, s);
    std::atomic_ref<int32_t>(s->event_state).store(1);
}

void on_session_stop(vrel_session_t *s, const vrel_svc_hooks_t &h) {
    if (vrel_progress_hooks_t *hk = hooks_of(s); hk != nullptr && hk->close != nullptr)
        hk->close(s);
    if (vrel_mgmt_active()) {
        bool done = s->error.code == 0 && vrel_session_state_get(s) == VREL_SESSION_SUCCESS;
        if (Scratch *sc = scratch())
            write_built(s, sc,
                        prep_done_cmd(done ? ZV_MGMT_CMD_DONE : ZV_MGMT_CMD_ERROR, &sc->msg, s,
                                      sc->out, sizeof(sc->out)));
    }
    if (direction_of(s) == VREL_DIR_SEND && (s->def->xopt_flags & VREL_XOPT_SRC_ANY) != 0 &&
        h.post_processing_finalize != nullptr)
        h.post_processing_finalize(VREL_EVENT_SESSION_STOP, s, 0);
    run_session_action(h, VREL_ACT_STOP, nullptr, s);
    std::atomic_ref<int32_t>(s->event_state).store(2);
    if (vrel_mgmt_channel_count() > 0) {
        if (zv_dbg_level() >= 1)
            zv_dbg("handle_session_stop: flush mgmt sockets");
        vrel_mgmt_flush(s);
    }
    *running_head(s) = nullptr;
}

void on_rate_stat(vrel_session_t *s) {
    if (s->rate_cb != nullptr) {
        if (zv_dbg_level() >= 1)
            zv_dbg("calling rate callback neg_state=%d, target_rate=%llu",
                   (int)vrel_rates_neg_state_get(&s->rates),
                   (unsigned long long)vrel_rates_target_get(&s->rates));
        s->rate_cb(s->rate_cb_user);
        return;
    }
    if (vrel_mgmt_active()) {
        if (Scratch *sc = scratch())
            write_built(s, sc, prep_notif_cmd(&sc->msg, s, sc->out, sizeof(sc->out)));
    }
}

void on_precalc(vrel_session_t *s) {
    // The data threads raise the flag while this thread clears it.
    std::atomic_ref<uint32_t> pending(s->stats.pre_pending);
    if (pending.load() == 0 || !vrel_mgmt_active())
        return;
    if (Scratch *sc = scratch())
        write_built(s, sc, prep_notif_precalc_cmd(&sc->msg, s, sc->out, sizeof(sc->out)));
    if (s->def == nullptr || !s->def->precalc_progress)
        pending.store(0);
}

void on_mgmt_check(vrel_session_t *s) {
    if (!vrel_mgmt_active())
        return;
    if (zv_dbg_level() >= 1)
        zv_dbg("handle_mgmt_check: flush mgmt sockets");
    vrel_mgmt_flush(s);
    check_mgmt_messages(s);
}

// ---- File events --------------------------------------------------------------------

void on_file_start(vrel_session_t *s, datasess_t *ds, const vrel_svc_hooks_t &h) {
    vrel_xfer_t *x = ds->xfer;
    if (vrel_progress_hooks_t *hk = hooks_of(s); hk != nullptr) {
        run_append(running_head(s), x);
        x->hook_state = 1;
        if (hk->file_start != nullptr)
            hk->file_start(s, x);
    }
    const bool active = vrel_mgmt_active();
    if (active)
        write_file_msg(s, ds, ZV_MGMT_CMD_STATS, start_name(ds), 0, nullptr, 0, nullptr);
    run_file_action(h, VREL_ACT_START, ds);
    if (active)
        check_mgmt_messages(s);
}

void close_handle(zv_file_t *f) {
    zv_file_close(f);
    f->fd = -1;
}

void on_file_stop(vrel_session_t *s, datasess_t *ds, const vrel_svc_hooks_t &h) {
    vrel_xfer_t *x = ds->xfer;
    const bool report_only = ds->skip_report != 0;
    const bool receiver = is_receiver(ds);
    const char *name = take_stop_name(ds);
    // The loops report, at their end, every item whose stop nobody reported.
    ds->stop_reported = 1;

    // The file is finished before anyone hears of its stop: a close or
    // rename that fails (91, 92) then reaches the hooks and messages too.
    if (!receiver && ds->rsp.result == VREL_DATASESS_RESP_NEED_XFER && ds->file[0] != nullptr &&
        zv_file_valid(ds->file[0])) {
        int rc = zv_file_close(ds->file[0]);
        if (rc != 0 && zv_dbg_level() >= 1)
            zv_dbg("failed to close source file %s, err %d", name, rc);
        ds->file[0]->fd = -1;
    }
    if (receiver) {
        bool finished = false;
        if (ds->session != nullptr && ds->rsp.result == VREL_DATASESS_RESP_NEED_XFER) {
            const bool refused = refused_by_validation(s, ds);
            if (h.sink_file_finish != nullptr) {
                h.sink_file_finish(ds); // also advances the argument counter
                finished = true;
            }
            if (refused && h.sink_file_discard != nullptr)
                h.sink_file_discard(ds);
        }
        if (!finished && s->def != nullptr)
            s->def->arg_counter += s->def->pair_list ? 2 : 1;
    }
    for (zv_file_t *f : ds->file) {
        if (f != nullptr && zv_file_valid(f)) {
            zv_log("Forcing close of orphan file handle on dsid=%d (%s)", (int)ds->ds_id, name);
            close_handle(f);
        }
    }

    // A skipped source is reported to the application too: every source that ends, done,
    // failed or skipped, stops once.
    const int code = file_code(x);
    vrel_progress_hooks_t *hk = hooks_of(s);
    if (hk != nullptr) {
        vrel_xfer_t **head = running_head(s);
        x->hook_state = 3;
        if (x != *head && hk->erase != nullptr)
            hk->erase(s);
        if (hk->file_stop != nullptr)
            hk->file_stop(s, x, name, code,
                          x->errtext != nullptr ? x->errtext : vrel_errno2str(code));
        run_unlink(head, x);
        if (*head != nullptr && hk->update != nullptr)
            hk->update(s, *head);
    }
    if (!report_only)
        run_session_action(h, VREL_ACT_PROGRESS, ds, s);

    const bool failed = x->state == VREL_XFER_FAILED;
    if (!receiver && !failed && x->errcode == 0 && !report_only && s->def != nullptr) {
        uint32_t xopt = s->def->xopt_flags;
        if ((xopt & (VREL_XOPT_SRC_REMOVE | VREL_XOPT_SRC_ARCHIVE)) != 0 &&
            h.post_processing != nullptr)
            h.post_processing(VREL_EVENT_FILE_STOP, s, x, VREL_PP_KIND_NOW,
                              (xopt & VREL_XOPT_SRC_ARCHIVE) != 0 ? VREL_PP_ACTION_ARCHIVE
                                                                  : VREL_PP_ACTION_REMOVE);
    }

    const bool active = vrel_mgmt_active();
    if (active) {
        int command = failed                     ? ZV_MGMT_CMD_FILEERROR
                      : report_only && !receiver ? ZV_MGMT_CMD_SKIP
                                                 : ZV_MGMT_CMD_STOP;
        const char *text = nullptr;
        if (failed) {
            if (ds->notice != nullptr && ds->notice[0] != '\0')
                text = ds->notice;
            else if (x->errtext != nullptr && x->errtext[0] != '\0')
                text = x->errtext;
            else
                text = mgmt_vrelerr2mgmtstr(code);
        }
        vrel_file_csum_t csum;
        write_file_msg(s, ds, command, name, report_only ? 1 : 0, file_csum(x, &csum), code, text);
    }
    run_file_action(h, VREL_ACT_STOP, ds);

    // The work loop may free the item as soon as it sees this event: it is
    // the last use of |ds| here.
    if (vrel_ds_session_t *dss = ds->session) {
        uint32_t type = VREL_RSP_SOURCE_XMIT_NOXFER_DISP_DONE;
        if (receiver) {
            type = x->block_count > 0 ? VREL_RSP_SINK_RECV_STOPPED
                                      : VREL_RSP_SINK_RECV_NOXFER_DISP_DONE;
            if (zv_dbg_level() >= 2)
                zv_dbg(type == VREL_RSP_SINK_RECV_STOPPED ? "Sending SINK_ITEM_RECV_STOPPED"
                                                          : "Sending SINK_ITEM_NOXFER_DISP_DONE");
        }
        zv::mutex_guard g(&dss->ds_mutex);
        if (h.post_rsp_event != nullptr) {
            int rc = h.post_rsp_event(s, type, ds);
            if (rc < 0)
                zv_err("response event %u of dsid=%u not posted (%d)", type, ds->ds_id, rc);
        }
        vrel_ds_task_wake(dss);
    }
    if (active)
        check_mgmt_messages(s);
}

void on_file_stat(vrel_session_t *s, datasess_t *ds, const vrel_svc_hooks_t &h) {
    vrel_xfer_t *x = ds->xfer;
    if (vrel_progress_hooks_t *hk = hooks_of(s);
        hk != nullptr && hk->update != nullptr && x == *running_head(s))
        hk->update(s, x);
    run_session_action(h, VREL_ACT_PROGRESS, ds, s);
    run_file_action(h, VREL_ACT_PROGRESS, ds);
    if (vrel_mgmt_active() &&
        write_file_msg(s, ds, ZV_MGMT_CMD_STATS, start_name(ds), 0, nullptr, 0, nullptr) == 0)
        check_mgmt_messages(s);
}

void handle_file_event(uint32_t type, datasess_t *ds) {
    if (!vrel_ds_item_live(ds) || ds->xfer == nullptr) {
        zv_err("event %u for a data-session item that is not live", type);
        return;
    }
    if (type == VREL_EVENT_FILE_XMIT_DONE) {
        // The sender's loop waits for this mark once the receiver's word on the file came:
        // wake it. (The item stays live: its stop comes to this thread later.) Our own
        // transmitter sets the mark itself with the file's stop and posts no such event.
        vrel_ds_session_t *dss = ds->session;
        std::atomic_ref<uint8_t>(ds->xfer->xmit_done).store(1);
        if (dss != nullptr) {
            zv::mutex_guard g(&dss->ds_mutex);
            vrel_ds_task_wake(dss);
        }
        return;
    }
    vrel_session_t *s = session_of(ds);
    if (s == nullptr) {
        zv_err("event %u for dsid=%u without a session", type, ds->ds_id);
        return;
    }
    vrel_svc_hooks_t h = services();
    if (type == VREL_EVENT_FILE_START)
        on_file_start(s, ds, h);
    else if (type == VREL_EVENT_FILE_STOP)
        on_file_stop(s, ds, h);
    else
        on_file_stat(s, ds, h);
}

} // namespace

int vrel_event_handler(uint32_t type, void *data) {
    if (zv_dbg_level() >= 2)
        zv_dbg("Event: %s", vrel_event_name(type));
    if (data == nullptr)
        return 0;
    switch (type) {
    case VREL_EVENT_FILE_START:
    case VREL_EVENT_FILE_XMIT_DONE:
    case VREL_EVENT_FILE_STOP:
    case VREL_EVENT_FILE_STAT:
        handle_file_event(type, static_cast<datasess_t *>(data));
        return 0;
    default:
        break;
    }
    auto *s = static_cast<vrel_session_t *>(data);
    switch (type) {
    case VREL_EVENT_SESSION_INIT:
        on_session_init(s);
        break;
    case VREL_EVENT_SESSION_START:
        on_session_start(s, services());
        break;
    case VREL_EVENT_SESSION_STOP:
        on_session_stop(s, services());
        break;
    case VREL_EVENT_RATE_STAT:
        on_rate_stat(s);
        break;
    case VREL_EVENT_PRECALC:
        on_precalc(s);
        break;
    case VREL_EVENT_AUTH_QUERY:
        if (vrel_mgmt_channel_count() > 0)
            vrel_mgmt_send_auth_query(s);
        break;
    case VREL_EVENT_MGMT_CHECK:
    case VREL_EVENT_MGMT_CHECK2:
        on_mgmt_check(s);
        break;
    default:
        break;
    }
    return 0;
}

int check_mgmt_messages(vrel_session_t *session) {
    Scratch *sc = scratch();
    if (sc == nullptr || session == nullptr)
        return -1;
    zv_mgmt_span_t spans[ZV_MGMT_MAX_CHANNELS];
    int count = 0;
    int n = vrel_mgmt_read(session, sc->in, (int)sizeof(sc->in), spans, &count);
    if (n <= 0)
        return n;
    for (int k = 0; k < count; ++k) {
        const char *base = sc->in + spans[k].offset;
        int len = spans[k].length;
        int begin = 0;
        for (int i = 1; i < len; ++i) {
            if (base[i] != '\n')
                continue;
            if (!(base[i - 1] == '\n' || (i >= 2 && base[i - 1] == '\r' && base[i - 2] == '\n')))
                continue;
            int rc = mgmt_parse_msg_from(session, base + begin, base + i, spans[k].channel);
            if (rc != 0 && zv_dbg_level() >= 1)
                zv_dbg("management message from channel %d not processed (%d)", spans[k].channel,
                       rc);
            begin = i + 1;
        }
    }
    return n;
}

vrel_xfer_t *vrel_event_running_head(const vrel_session_t *session) {
    return t_running.owner == session ? t_running.head : nullptr;
}

uint64_t vrel_xfer_contiguous_bytes(const vrel_xfer_t *xfer, uint32_t block_size) {
    // The data receiver moves the figure while the file arrives.
    const uint64_t whole =
        xfer != nullptr ? __atomic_load_n(&xfer->cont8block, __ATOMIC_ACQUIRE) : 0;
    if (whole == 0)
        return 0;
    uint64_t blocks = whole * 8 - 1;
    if (block_size != 0 && blocks > xfer->fsize / block_size)
        return xfer->fsize; // also keeps the product from overflowing
    uint64_t bytes = blocks * block_size;
    return bytes < xfer->fsize ? bytes : xfer->fsize;
}
