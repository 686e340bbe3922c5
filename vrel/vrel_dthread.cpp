/*
 * vrel_dthread.cpp - start and stop of the data threads.
 */
#include "vrel_dthread.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

#include <atomic>
#include <new>

#include "vrel_ctlsched.h"
#include "vrel_session_types.h"
#include "zv_log.h"

namespace {

struct start_arg {
    vrel_session_t *session;
    vrel_dthread_desc_t desc; /* a copy: the caller's may be gone once it returns */
};

void *thread_main(void *arg) {
    auto *a = static_cast<start_arg *>(arg);
    vrel_session_t *s = a->session;
    vrel_dthread_desc_t d = a->desc;
    delete a;
    zv_thread_setname(d.name);
    d.body(s);
    return nullptr;
}

} // namespace

int32_t vrel_flag_get(const int32_t *flag) {
    return std::atomic_ref<int32_t>(*const_cast<int32_t *>(flag)).load();
}

void vrel_flag_set(int32_t *flag, int32_t value) {
    std::atomic_ref<int32_t>(*flag).store(value);
}

uint32_t vrel_word_get(const uint32_t *word) {
    return std::atomic_ref<uint32_t>(*const_cast<uint32_t *>(word)).load();
}

void vrel_word_set(uint32_t *word, uint32_t value) {
    std::atomic_ref<uint32_t>(*word).store(value);
}

int vrel_dthread_wait(int fd, int fd2, uint64_t usec, int *readable, int *readable2) {
    if (readable != nullptr)
        *readable = 0;
    if (readable2 != nullptr)
        *readable2 = 0;
    struct pollfd p[2];
    nfds_t n = 0;
    if (fd >= 0)
        p[n++] = {fd, POLLIN, 0};
    if (fd2 >= 0)
        p[n++] = {fd2, POLLIN, 0};
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(usec / 1000000u);
    ts.tv_nsec = static_cast<long>(usec % 1000000u) * 1000;
    int rc = ppoll(p, n, &ts, nullptr);
    if (rc <= 0)
        return rc;
    nfds_t i = 0;
    if (fd >= 0) {
        if (readable != nullptr)
            *readable = (p[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        i++;
    }
    if (fd2 >= 0 && readable2 != nullptr)
        *readable2 = (p[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    return rc;
}

void vrel_dthread_release(vrel_session_t *session) {
    vrel_session_ctl_destroy(session);
}

int vrel_dthread_start(vrel_session_t *session, const vrel_dthread_desc_t *desc, int *spawn_rc) {
    if (spawn_rc != nullptr)
        *spawn_rc = 0;
    zv_mutex_acquire(&session->thread_mutex);
    if (vrel_flag_get(desc->running)) {
        zv_mutex_release(&session->thread_mutex);
        return 0;
    }
    /* A thread that ended on its own is joined before another one starts. */
    if (*desc->thread != 0) {
        zv_thread_join(desc->thread);
        *desc->thread = 0;
    }
    vrel_flag_set(desc->started, 0);
    vrel_flag_set(desc->shutdown, 0);
    auto *arg = new (std::nothrow) start_arg{session, *desc};
    int rc = arg != nullptr ? zv_thread_spawn(desc->thread, thread_main, arg) : ENOMEM;
    if (rc != 0) {
        delete arg;
        *desc->thread = 0;
        zv_mutex_release(&session->thread_mutex);
        if (spawn_rc != nullptr)
            *spawn_rc = rc;
        return 3;
    }
    while (!vrel_flag_get(desc->started))
        zv_cond_wait(&session->thread_cond);
    zv_mutex_release(&session->thread_mutex);
    return 0;
}

int vrel_dthread_stop(vrel_session_t *session, const vrel_dthread_desc_t *desc, int set_shutdown) {
    (void)session;
    if (set_shutdown)
        vrel_flag_set(desc->shutdown, 1);
    int rc = 0;
    if (*desc->thread != 0) {
        rc = zv_thread_join(desc->thread);
        *desc->thread = 0;
    }
    return rc;
}

void vrel_dthread_enter(vrel_session_t *session, const vrel_dthread_desc_t *desc) {
    vrel_flag_set(desc->running, 1);
    zv_mutex_acquire(&session->thread_mutex);
    vrel_flag_set(desc->started, 1);
    zv_cond_signal_all(&session->thread_cond);
    zv_mutex_release(&session->thread_mutex);
}

void vrel_dthread_leave(vrel_session_t *session, const vrel_dthread_desc_t *desc) {
    (void)session;
    vrel_flag_set(desc->running, 0);
}
