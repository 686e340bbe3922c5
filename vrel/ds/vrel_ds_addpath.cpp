/*
 * vrel_ds_addpath.cpp - the add-path thread (see vrel_ds_addpath.h).
 */
#include "vrel_ds_addpath.h"

#include "vrel_ds_loops.h"
#include "vrel_error.h"
#include "vrel_pdu.h"
#include "vrel_session_def.h"
#include "zv_log.h"
#include "zv_thread.h"

namespace {

/* The builder's result for a URI in a list that may not hold one. */
constexpr int k_build_uri_in_list = -3;

int load(const int32_t &flag) {
    return __atomic_load_n(&flag, __ATOMIC_ACQUIRE);
}

/* True once the thread must leave: its stop flag, or the direction's data thread ending. */
bool must_stop(const vrel_ds_session_t *s, int direction) {
    const vrel_session_t &ss = s->sess;
    if (load(ss.addpath_stop))
        return true;
    if (direction == VREL_DIR_SEND)
        return load(ss.tx_shutdown) != 0 || load(ss.tx_abort) != 0;
    return load(ss.rx_shutdown) != 0 || load(ss.rx_abort) != 0;
}

void *addpath_main(void *arg) {
    zv_thread_setname("zv-addpath");
    addpath_thread(static_cast<vrel_ds_session_t *>(arg));
    return nullptr;
}

} // namespace

int addpath_thread(vrel_ds_session_t *s) {
    if (s == nullptr || s->sess.def == nullptr)
        return 0;
    zv_dbg("addpath_thread started");
    vrel_session_def_t *def = s->sess.def;
    int dir = def->direction;
    zv_mutex_t *mutex = vrel_ds_addpath_mutex(s, dir);
    zv_cond_t *cond = vrel_ds_addpath_cond(s, dir);
    if (mutex == nullptr || cond == nullptr) {
        zv_err("Internal error: addpath thread has no work loop to feed");
        return 0;
    }
    zv::mutex_guard guard(mutex);
    if (guard.lock() != 0) {
        zv_err("Internal error: addpath thread unable to wait for data, status = %d", guard.lock());
        return 0;
    }
    def->addpath_state = 0;
    for (;;) {
        while (def->addpath_state != 0 && !must_stop(s, dir)) {
            int rc = zv_cond_wait(cond);
            if (rc != 0) {
                zv_err("Internal error: addpath thread unable to wait for data, status = %d", rc);
                return 0;
            }
        }
        if (must_stop(s, dir))
            break;
        guard.unlock();
        def->addpath_len = 0;
        int rc = build_addpath_session_req_msg(&s->sess, def->addpath_buf, &def->addpath_len);
        if (rc == 0) {
            zv_dbg("No more token chunks.  Leaving.");
            return 0;
        }
        if (rc < 0) {
            zv_err("Failed to build Add Path Session PDU, rc %d", rc);
            (void)sink_work_abort(s, VREL_ABORT_LOCAL);
            if (rc == k_build_uri_in_list)
                vrel_error(&s->sess.error, VREL_E_PAIR_DST_URI, "Failed to build Add Path Session");
            else
                vrel_error(&s->sess.error, VREL_E_TOKEN_SUBSET, "Failed to build Add Path Session");
            return 0;
        }
        if (guard.lock() != 0) {
            zv_err("Internal error: addpath thread unable to wait for data, status = %d",
                   guard.lock());
            return 0;
        }
        def->addpath_state = 2;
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
    int rc = zv_thread_spawn(&s->sess.addpath_thread, addpath_main, s);
    if (rc != 0)
        s->sess.addpath_thread = 0;
    return rc;
}

int vrel_ds_addpath_stop(vrel_ds_session_t *s) {
    if (s == nullptr || s->sess.addpath_thread == 0)
        return 0;
    __atomic_store_n(&s->sess.addpath_stop, 1, __ATOMIC_RELEASE);
    int dir = s->sess.def != nullptr ? s->sess.def->direction : VREL_DIR_NONE;
    zv_mutex_t *mutex = vrel_ds_addpath_mutex(s, dir);
    zv_cond_t *cond = vrel_ds_addpath_cond(s, dir);
    if (mutex != nullptr && cond != nullptr) {
        zv::mutex_guard guard(mutex);
        zv_cond_signal_all(cond);
    }
    int rc = zv_thread_join(&s->sess.addpath_thread);
    s->sess.addpath_thread = 0;
    return rc;
}
