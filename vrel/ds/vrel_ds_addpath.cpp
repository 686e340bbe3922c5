/*
 * vrel_ds_addpath.cpp - the add-path thread (see vrel_ds_addpath.h).
 */
#include "vrel_ds_addpath.h"

#include <errno.h>

#include "vrel_close.h"
#include "vrel_dthread.h"
#include "vrel_error.h"
#include "vrel_pdu.h"
#include "vrel_session.h"
#include "vrel_session_def.h"
#include "zv_log.h"
#include "zv_thread.h"

namespace {

/* The builder's result for a URI in a list that may not hold one. */
constexpr int k_build_uri_in_list = -3;

int direction_of(const vrel_ds_session_t *s) {
    return s->sess.def != nullptr ? s->sess.def->direction : VREL_DIR_NONE;
}

/* True once the thread must leave: its stop flag, or the direction's data thread ending. */
bool must_stop(vrel_ds_session_t *s, int direction) {
    vrel_session_t &ss = s->sess;
    if (vrel_flag_get(&ss.addpath_stop))
        return true;
    if (direction == VREL_DIR_SEND)
        return vrel_flag_get(&ss.tx_shutdown) != 0 || vrel_flag_get(&ss.tx_abort) != 0;
    return vrel_flag_get(&ss.rx_shutdown) != 0 || vrel_flag_get(&ss.rx_abort) != 0;
}

/* Wakes the work loop (it may be idle with nothing else to do than this chunk). */
void wake_loop(vrel_ds_session_t *s) {
    zv::mutex_guard g(&s->ds_mutex);
    vrel_ds_task_wake(s);
}

/* A build that failed: the session's error, and the working loop stops (through the engine). */
void build_failed(vrel_ds_session_t *s, int rc) {
    zv_err("Failed to build Add Path Session PDU, rc %d", rc);
    if (rc == k_build_uri_in_list)
        vrel_error(&s->sess.error, VREL_E_PAIR_DST_URI, "Failed to build Add Path Session");
    else
        vrel_error(&s->sess.error, VREL_E_TOKEN_SUBSET, "Failed to build Add Path Session");
    // The rest of the list cannot reach the peer: a session that went on would move a part
    // of what was asked for and call it done.
    (void)vrel_session_shutdown(&s->sess, VREL_ABORT_LOCAL, "source list chunk not built");
}

void *addpath_main(void *arg) {
    zv_thread_setname("zv-addpath");
    addpath_thread(static_cast<vrel_ds_session_t *>(arg));
    return nullptr;
}

} // namespace

zv_mutex_t *vrel_ds_addpath_mutex(vrel_ds_session_t *session, int direction) {
    if (session == nullptr)
        return nullptr;
    if (direction == VREL_DIR_SEND)
        return &session->source_rec.addpath_mutex;
    if (direction == VREL_DIR_RECV)
        return &session->sink_rec.addpath_mutex;
    return nullptr;
}

zv_cond_t *vrel_ds_addpath_cond(vrel_ds_session_t *session, int direction) {
    if (session == nullptr)
        return nullptr;
    if (direction == VREL_DIR_SEND)
        return &session->source_rec.addpath_cond;
    if (direction == VREL_DIR_RECV)
        return &session->sink_rec.addpath_cond;
    return nullptr;
}

int addpath_thread(vrel_ds_session_t *s) {
    if (s == nullptr || s->sess.def == nullptr)
        return 0;
    zv_dbg("addpath_thread started");
    vrel_session_def_t *def = s->sess.def;
    const int dir = def->direction;
    zv_mutex_t *mutex = vrel_ds_addpath_mutex(s, dir);
    zv_cond_t *cond = vrel_ds_addpath_cond(s, dir);
    if (mutex == nullptr || cond == nullptr) {
        zv_err("Internal error: addpath thread has no work loop to feed");
        return 0;
    }
    zv::mutex_guard guard(mutex);
    if (guard.error() != 0) {
        zv_err("Internal error: addpath thread unable to wait for data, status = %d",
               guard.error());
        return 0;
    }
    def->addpath_state = VREL_ADDPATH_BUF_FREE;
    for (;;) {
        while (def->addpath_state != VREL_ADDPATH_BUF_FREE && !must_stop(s, dir)) {
            int rc = zv_cond_timedwait_ms(cond, VREL_DS_ADDPATH_WAIT_MS);
            if (rc != 0 && rc != ETIMEDOUT) {
                zv_err("Internal error: addpath thread unable to wait for data, status = %d", rc);
                return 0;
            }
        }
        if (must_stop(s, dir))
            break;
        guard.unlock();
        // The buffer is this thread's until the state says packed.
        def->addpath_len = 0;
        int rc = build_addpath_session_req_msg(&s->sess, def->addpath_buf, &def->addpath_len);
        if (rc == 0) {
            zv_dbg("No more token chunks.  Leaving.");
            return 0;
        }
        if (rc < 0) {
            build_failed(s, rc);
            return 0;
        }
        if (guard.lock() != 0) {
            zv_err("Internal error: addpath thread unable to wait for data, status = %d",
                   guard.error());
            return 0;
        }
        def->addpath_state = VREL_ADDPATH_BUF_PACKED;
        guard.unlock();
        wake_loop(s);
        if (guard.lock() != 0) {
            zv_err("Internal error: addpath thread unable to wait for data, status = %d",
                   guard.error());
            return 0;
        }
    }
    guard.unlock();
    zv_dbg("addpath_thread exited normally");
    return 0;
}

int vrel_ds_addpath_spawn(vrel_ds_session_t *s) {
    if (s == nullptr)
        return EINVAL;
    if (s->sess.addpath_thread != 0)
        return 0;
    vrel_flag_set(&s->sess.addpath_stop, 0);
    int rc = zv_thread_spawn(&s->sess.addpath_thread, addpath_main, s);
    if (rc != 0)
        s->sess.addpath_thread = 0;
    return rc;
}

int vrel_ds_addpath_stop(vrel_ds_session_t *s) {
    if (s == nullptr || s->sess.addpath_thread == 0)
        return 0;
    const int dir = direction_of(s);
    zv_mutex_t *mutex = vrel_ds_addpath_mutex(s, dir);
    zv_cond_t *cond = vrel_ds_addpath_cond(s, dir);
    {
        zv::mutex_guard guard(mutex);
        vrel_flag_set(&s->sess.addpath_stop, 1);
        if (cond != nullptr)
            zv_cond_signal_all(cond);
    }
    int rc = zv_thread_join(&s->sess.addpath_thread);
    s->sess.addpath_thread = 0;
    return rc;
}

int vrel_ds_addpath_ready(vrel_ds_session_t *s) {
    if (s == nullptr || s->sess.def == nullptr)
        return 0;
    zv_mutex_t *mutex = vrel_ds_addpath_mutex(s, direction_of(s));
    if (mutex == nullptr)
        return 0;
    zv::mutex_guard guard(mutex);
    return s->sess.def->addpath_state == VREL_ADDPATH_BUF_PACKED ? 1 : 0;
}

void vrel_ds_addpath_release(vrel_ds_session_t *s) {
    if (s == nullptr || s->sess.def == nullptr)
        return;
    const int dir = direction_of(s);
    zv_mutex_t *mutex = vrel_ds_addpath_mutex(s, dir);
    zv_cond_t *cond = vrel_ds_addpath_cond(s, dir);
    if (mutex == nullptr || cond == nullptr)
        return;
    zv::mutex_guard guard(mutex);
    s->sess.def->addpath_state = VREL_ADDPATH_BUF_FREE;
    zv_cond_signal(cond);
}

int vrel_ds_addpath_send(vrel_ds_session_t *s) {
    if (s == nullptr || s->sess.def == nullptr)
        return -1;
    // Once packed the buffer stays as it is until it is handed back: it is sent without the lock.
    if (!vrel_ds_addpath_ready(s)) {
        zv_dbg("Arg path chunk still being packed, deferring until next loop");
        return VREL_ADDPATH_NOT_READY;
    }
    return vrel_sess_addpath_msg_send(&s->sess);
}
