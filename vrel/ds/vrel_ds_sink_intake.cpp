/*
 * vrel_ds_sink_intake.cpp - the sink loop's intake stages (see the header).
 */
#include "vrel_ds_sink_intake.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "datasess_pdu.h"
#include "vrel_ds_docroot.h"
#include "vrel_ds_itemutil.h"
#include "vrel_ds_sink.h"
#include "vrel_ds_sink_done.h"
#include "vrel_ds_sink_open.h"
#include "vrel_ds_sink_place.h"
#include "vrel_ds_sink_pvcl.h"
#include "vrel_ds_sink_stage.h"
#include "vrel_ds_sink_util.h"
#include "vrel_ds_srcpath.h"
#include "vrel_ds_stats.h"
#include "vrel_error.h"
#include "vrel_meta.h"
#include "vrel_token.h"
#include "vrel_xfer.h"
#include "zv_file.h"
#include "zv_log.h"
#include "zv_str.h"

using namespace zv_sink;

namespace {

constexpr int VERBOSE = 3;

/* The text of a response: the cause the decision named on its side, so that both ends say the
 * same ("Destination: " and that text; a start validation's refusal: the validator's reason),
 * else the errno's message, else the result's name. */
void response_text(const datasess_t *ds, int file_errno, char *out, size_t size) {
    static const char kSide[] = "Destination: ";
    out[0] = '\0';
    if (strncmp(ds->err_text, kSide, sizeof(kSide) - 1) == 0 &&
        ds->err_text[sizeof(kSide) - 1] != '\0')
        (void)zv_str_ncpy(out, ds->err_text + sizeof(kSide) - 1, size);
    else if (file_errno == EFILENOTVALID && ds->err_text[0] != '\0')
        (void)zv_str_ncpy(out, ds->err_text, size);
    else if (file_errno > 0)
        (void)zv_str_ncpy(out, strerror(file_errno), size);
    else if (file_errno < 0)
        (void)zv_str_ncpy(out, vrel_errno2str(syserrno2vrelerr(file_errno)), size);
    else if (ds->rsp.result != 0 && datasess_resp_result2str(ds->rsp.result) != nullptr)
        (void)zv_str_ncpy(out, datasess_resp_result2str(ds->rsp.result), size);
}

/*
 * A partial file kept encrypted is continued under the key its bytes have: the response carries
 * the stored at-rest record, from which the sender takes that key and nonce (and the trailer the
 * file ends with is that record, vrel_ds_sink_done). False when the record cannot be put there.
 */
bool hand_back_ear(datasess_t *ds) {
    const uint8_t *ear = nullptr;
    uint32_t len = 0;
    if (ds->meta_ctx == nullptr || meta_resumed_ear(ds->meta_ctx, &ear, &len) == 0)
        return true;
    vrel_ds_file_attr_t *a = &ds->rsp.attr;
    uint8_t *room = len <= VREL_DS_EAR_STORED_MAX ? vrel_ds_ear_stored_room(a) : nullptr;
    if (room == nullptr) {
        zv_err("Cannot hand back the at-rest record of %s (%u bytes)", target_of(ds), len);
        return false;
    }
    memcpy(room, ear, len);
    a->ear_stored_len = len;
    a->ear.present = 1;
    return true;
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

/* The session's transfer token does not cover the item. */
bool token_refuses(vrel_ds_session_t *s, datasess_t *ds) {
    const vrel_ds_sink_hooks_t *h = hooks();
    return s->sess.token_validator != nullptr && h->token_check != nullptr &&
           h->token_check(s, ds) != 0;
}

/* Tries of a decision that runs out of descriptors while nothing else of the session under way
 * could free one: the first closes the folders kept idle. */
constexpr uint32_t k_fd_tries = 3;

/* Items of the session under way, each of which frees descriptors as it ends. */
uint32_t freeing(vrel_ds_sink_ctx_t *c) {
    static const int ids[] = {SINK_OPEN_ASYNC_Q,
                              SINK_READY_Q,
                              SINK_RUNNING_Q,
                              SINK_NOX_DISP_Q,
                              SINK_POST_Q,
                              SINK_POST_COMPLETE_Q,
                              SINK_THRESHOLD_VALIDATION_Q,
                              SINK_STOP_VALIDATION_Q,
                              SINK_DONE_Q};
    zv::mutex_guard g(&c->q_mutex);
    uint32_t n = 0;
    for (int id : ids)
        n += qlen(c, id);
    return n;
}

/* Waits up to 100 ms for a change: a file of the session that ends wakes the loop at once. */
void wait_a_while(vrel_ds_session_t *s) {
    zv::mutex_guard g(&s->ds_mutex);
    (void)zv_cond_timedwait_ms(&s->task_cond, 100);
}

/* Whether the clock started at |*since| (s, monotonic; started now when 0) still runs: it
 * runs the session's time-out. */
bool within_timeout(vrel_ds_sink_ctx_t *c, int64_t *since) {
    const int64_t now = mono_sec();
    if (*since == 0)
        *since = now;
    return (now - *since) * 1000 < c->msg_clock.limit_ms;
}

/*
 * Whether a decision that ran out of descriptors is tried again (true) or the item fails with
 * that error (false). Items of the session under way free theirs as they end: the decision waits
 * for them (a file's end wakes the loop), up to the session's time-out from the first such
 * decision - one clock for the session, started again only once a decision that waited goes
 * through, never by the decisions between. With none under way no descriptor comes back by
 * waiting: the folders kept idle are closed, and after k_fd_tries the item fails, so that a name
 * the process cannot resolve with what it may open never holds the session up.
 */
bool fd_retry(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c) {
    if (freeing(c) > 0) {
        c->fd_tries = 0;
        if (!within_timeout(c, &c->fd_since))
            return false;
        wait_a_while(s);
        return true;
    }
    if (c->fd_tries++ == 0)
        vrel_ds_sink_root_drop_idle(c->root);
    return c->fd_tries < k_fd_tries;
}

/*
 * Whether a decision whose target another item writes now (its record or its in-progress file
 * held, in this process or another) is tried again (true) or the item fails (false). It waits
 * for that item to end, up to the session's time-out - one clock for the session, not one per
 * naming: once it has run out, every later decision that finds its target busy fails at once,
 * until one that waited goes through. A name that holds the in-progress file of another item of
 * this session (|r| flagged VREL_DS_SINK_F_OWN_BUSY) is no one else's target: that file goes when
 * its item ends, which nothing here holds up, and is waited for off the clock. The loop looks
 * again at least every 100 ms (an item of another process ends unannounced).
 */
bool busy_retry(vrel_ds_session_t *s, vrel_ds_sink_ctx_t *c, const vrel_ds_rcv_t *r) {
    if (!(r->flags & VREL_DS_SINK_F_OWN_BUSY) && !within_timeout(c, &c->busy_since))
        return false;
    wait_a_while(s);
    return true;
}

/* A decision went through: one that had waited starts its clock again. */
void decided(vrel_ds_sink_ctx_t *c, vrel_ds_rcv_t *r) {
    c->fd_tries = 0;
    if (r->flags & VREL_DS_SINK_F_WAITED_FD)
        c->fd_since = 0;
    if (r->flags & VREL_DS_SINK_F_WAITED_BUSY)
        c->busy_since = 0;
    r->flags &= ~(VREL_DS_SINK_F_WAITED_FD | VREL_DS_SINK_F_WAITED_BUSY);
}

void untake(vrel_ds_sink_ctx_t *c, datasess_t *ds) {
    zv::mutex_guard g(&c->q_mutex);
    if (ds->qlink.parent != nullptr)
        (void)queue_rem_elem(ds->qlink.parent, &ds->qlink);
    if (ds->qlink2.parent != nullptr)
        (void)queue_rem_elem(ds->qlink2.parent, &ds->qlink2);
}

} // namespace

namespace zv_sink {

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
        datasess_t *ds = take_head(c, SINK_NEW_Q);
        if (ds == nullptr) {
            c->abort_code = SINK_ABORT_NO_ITEM;
            break;
        }
        ds->t_recv[SINK_T_ADMITTED] = time(nullptr);
        bool refused = (flags_of(ds) & VREL_DS_SINK_F_PEER_ERROR) != 0 || ds->rsp.result != 0;
        // The token first: an item it does not cover gets nothing made for it (a folder, a
        // storage object, a file, a resume record), and no validator hears of it.
        if (!refused && token_refuses(s, ds)) {
            vrel_ds_sink_seterr(ds, EACCES, VREL_ERR_FILE_EACCES, VREL_DATASESS_RESP_ERROR_EACCES);
            refused = true;
        }
        if (!refused) {
            if (s->storage_pvcl != nullptr) {
                int prep = sink_pvcl_prepare(s, ds);
                if (prep == SINK_PREP_PENDING)
                    continue;
                vrel_ds_rcv_t *r = vrel_ds_rcv_attach(ds);
                if (prep == SINK_PREP_FD_LIMIT && fd_retry(s, c)) {
                    if (r != nullptr)
                        r->flags |= VREL_DS_SINK_F_WAITED_FD;
                    ds->err = 0;
                    ds->rsp.result = 0;
                    {
                        zv::mutex_guard g(&c->q_mutex);
                        (void)queue_insert_data(Q(c, SINK_NEW_Q), ds, &ds->qlink);
                    }
                    // Admission pauses until a file's close or failed open frees one; with
                    // none under way the next pass tries again.
                    if (freeing(c) > 0)
                        __atomic_store_n(&c->fd_limit, 1u, __ATOMIC_RELEASE);
                    if (zv_dbg_level() >= 2)
                        zv_dbg("PVCL returned ENFILE. Setting fd_max");
                    break;
                }
                if (prep == SINK_PREP_FD_LIMIT) {
                    zv_err("Could not open %s, too many open files", target_of(ds));
                    vrel_ds_sink_seterr(ds, EMFILE, VREL_ERR_SYS_NORESOURCE,
                                        VREL_DATASESS_RESP_ERROR_OTHER);
                    refused = true;
                }
                if (r != nullptr && prep != SINK_PREP_FD_LIMIT)
                    decided(c, r);
                else if (r != nullptr)
                    r->flags &= ~VREL_DS_SINK_F_WAITED_FD;
            } else if (vrel_ds_validate_local_file(s, target_of(ds), VREL_DS_CHECK_PLACED) != 0) {
                vrel_ds_sink_seterr(ds, EACCES, VREL_ERR_FILE_EACCES,
                                    VREL_DATASESS_RESP_ERROR_EACCES);
            }
        }
        const vrel_ds_sink_hooks_t *h = hooks();
        if (!refused && validation_on(s) && !(ds->kind & 2) && h->validate != nullptr &&
            h->validate(ds, VREL_DS_VALIDATE_START) == 0)
            continue; // the validator hands it back
        move_locked(c, ds, SINK_ATTRPREP_Q);
    }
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
        if (!failed_before && !(r->flags & VREL_DS_SINK_F_PEER_ERROR)) {
            if (local) {
                if (ds->rsp.result == 0)
                    drc = _sink_file_meta_compare(s, ds);
            } else if (ds->rsp.result == VREL_DATASESS_RESP_NEED_XFER) {
                drc = sink_pvcl_startwrite(s, ds);
            }
            if (drc != 0 && (r->flags & (VREL_DS_SINK_F_FD_LIMIT | VREL_DS_SINK_F_INPROG_BUSY))) {
                // A target another item writes is let go when that item ends, of this session
                // or another; descriptors come back as the session's files end.
                const bool fd = (r->flags & VREL_DS_SINK_F_FD_LIMIT) != 0;
                const bool retry = fd ? fd_retry(s, c) : busy_retry(s, c, r);
                r->flags &= ~(VREL_DS_SINK_F_FD_LIMIT | VREL_DS_SINK_F_INPROG_BUSY |
                              VREL_DS_SINK_F_OWN_BUSY);
                if (retry) {
                    r->flags |= fd ? VREL_DS_SINK_F_WAITED_FD : VREL_DS_SINK_F_WAITED_BUSY;
                    ds->err = 0;
                    ds->rsp.result = 0;
                    r->file_errno = 0;
                    ds->err_text[0] = '\0';
                    break; // it stays where it is, at the head of its queue
                }
                // Answered with the error the decision recorded ("Too many open files", or
                // the target being written by another transfer).
                r->flags &= ~(VREL_DS_SINK_F_WAITED_FD | VREL_DS_SINK_F_WAITED_BUSY);
            } else {
                decided(c, r);
            }
            if (local && ds->err == 0 && ds->rsp.result == VREL_DATASESS_RESP_NO_XFER &&
                !(r->flags & VREL_DS_SINK_F_SKIPPED)) {
                const vrel_session_def_t *def = s->sess.def;
                if (def->create_policy & 0x71)
                    sink_preserve_timestamp(ds);
                else if (!(r->flags & (VREL_DS_SINK_F_UNTOUCHED | VREL_DS_SINK_F_LINK_MADE |
                                       VREL_DS_SINK_F_LINK_RIGHT)))
                    sink_touch_target(ds);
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

        if (ds->rsp.result == VREL_DATASESS_RESP_NEED_XFER && !hand_back_ear(ds)) {
            // Without its key the sender would go on with its own: the item fails instead, and
            // the partial file waits for the next run.
            vrel_ds_sink_seterr(ds, ENOMEM, VREL_ERR_SYS_NORESOURCE,
                                VREL_DATASESS_RESP_ERROR_OTHER);
            if (ds->file[0] != nullptr && zv_file_valid(ds->file[0]))
                (void)zv_file_close(ds->file[0]);
        }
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
            // A decision that named its cause keeps it.
            if (ds->err_text[0] == '\0')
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

} // namespace zv_sink

extern "C" {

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

} // extern "C"
