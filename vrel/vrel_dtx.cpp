/*
 * vrel_dtx.cpp - start, stop and join of the data transmitter, and its
 * entry point.
 */
#include "vrel_dtx.h"

#include "vrel_dthread.h"
#include "vrel_session.h"
#include "zv_log.h"

namespace {

vrel_dthread_desc_t desc_of(vrel_session_t *s) {
    return vrel_dthread_desc_t{"zv-dtx",       &s->tx_shutdown, &s->tx_abort,    &s->tx_running,
                               &s->tx_started, &s->tx_thread,   data_transmitter};
}

int finish(vrel_session_t *s, int set_shutdown, const char *what) {
    vrel_dthread_desc_t d = desc_of(s);
    zv_thread_t handle = s->tx_thread;
    int rc = vrel_dthread_stop(s, &d, set_shutdown);
    if (rc != 0) {
        zv_err("Error terminating data thread %lu, errno=%d", static_cast<unsigned long>(handle),
               rc);
        return -1;
    }
    if (zv_dbg_level() > 1)
        zv_dbg("%s_data_transfer: zv_thread_join returned %d", what, rc);
    return 0;
}

} // namespace

int start_data_transmitter(vrel_session_t *session) {
    if (session == nullptr)
        return 3;
    if (zv_dbg_level() > 1)
        zv_dbg("start_data_transmitter: sess %p", static_cast<void *>(session));
    zv_dbg("spawn data_transmitter");
    vrel_dthread_desc_t d = desc_of(session);
    int rc = vrel_dthread_start(session, &d, nullptr);
    if (zv_dbg_level() > 1)
        zv_dbg("start_data_transmitter: started transmitter ret %d", rc);
    return rc;
}

int stop_data_transmitter(vrel_session_t *session) {
    if (session == nullptr)
        return 0;
    return finish(session, 1, "stop");
}

int join_data_transmitter(vrel_session_t *session) {
    if (session == nullptr)
        return 0;
    return finish(session, 0, "join");
}

int data_transmitter(vrel_session_t *session) {
    if (session == nullptr)
        return 0;
    vrel_dthread_desc_t d = desc_of(session);
    vrel_dthread_enter(session, &d);
    /* The pacing and sending loop goes here; without it there is nothing to send. */
    vrel_dthread_leave(session, &d);
    return 0;
}
