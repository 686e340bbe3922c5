/*
 * vrel_drx.cpp - start, stop and join of the data receiver, and its entry
 * point.
 */
#include "vrel_drx.h"

#include "vrel_dthread.h"
#include "vrel_session.h"
#include "zv_log.h"

namespace {

vrel_dthread_desc_t desc_of(vrel_session_t *s) {
    return vrel_dthread_desc_t{"zv-drx",       &s->rx_shutdown, &s->rx_abort, &s->rx_running,
                               &s->rx_started, &s->rx_thread,   data_receiver};
}

const char *uuid_of(const vrel_session_t *s) {
    return s->head.uuid != nullptr ? s->head.uuid : "";
}

int finish(vrel_session_t *s, int set_shutdown) {
    zv_dbg("stop data receiver, session [%d %d %s]", s->sess_id, s->server, uuid_of(s));
    vrel_dthread_desc_t d = desc_of(s);
    zv_thread_t handle = s->rx_thread;
    int rc = vrel_dthread_stop(s, &d, set_shutdown);
    if (vrel_flag_get(&s->rx_abort) != 0) {
        zv_log("Receiver Aborted. Stopping data receiver");
        zv_log("Stopped data receiver");
    }
    if (rc != 0) {
        zv_err("Error terminating data receiver thread %lu, errno=%d",
               static_cast<unsigned long>(handle), rc);
        return -1;
    }
    zv_dbg("stop_data_receiver: zv_thread_join returned %d", rc);
    return 0;
}

} // namespace

int start_data_receiver(vrel_session_t *session) {
    if (session == nullptr)
        return 3;
    if (zv_dbg_level() > 1)
        zv_dbg("start_data_receiver: sess %p", static_cast<void *>(session));
    zv_dbg("spawn receiver, session [%d %d %s]", session->sess_id, session->server,
           uuid_of(session));
    vrel_dthread_desc_t d = desc_of(session);
    int spawn_rc = 0;
    int rc = vrel_dthread_start(session, &d, &spawn_rc);
    if (rc != 0)
        zv_err("start_data_receiver: ERROR zv_thread_spawn returns %d", spawn_rc);
    if (zv_dbg_level() > 1)
        zv_dbg("start_data_receiver: started receiver ret %d", rc);
    return rc;
}

int stop_data_receiver(vrel_session_t *session) {
    if (session == nullptr)
        return 0;
    return finish(session, 1);
}

int join_data_receiver(vrel_session_t *session) {
    if (session == nullptr)
        return 0;
    return finish(session, 0);
}

int data_receiver(vrel_session_t *session) {
    if (session == nullptr)
        return 0;
    vrel_dthread_desc_t d = desc_of(session);
    vrel_dthread_enter(session, &d);
    /* The receiving loop goes here; without it nothing is received. */
    vrel_dthread_leave(session, &d);
    return 0;
}
