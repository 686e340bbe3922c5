/*
 * vrel_dthread.cpp - start and stop of the data threads.
 */
#include "vrel_dthread.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "vrel_ctlsched.h"
#include "vrel_session_types.h"
#include "zv_log.h"

namespace {

// Carries a data thread from spawn to join and gives it atomic flags and a wake-up. The starter
// hands over a heap copy of the descriptor, then sleeps until the thread body calls
// vrel_dthread_enter. Stopping only raises a flag and joins, so the body has to poll that flag
// itself. The wake-up pairs an eventfd with an armed word: the data thread arms, looks for work
// and waits, while other threads publish work and then wake.
struct start_arg {
    vrel_session_t *session;
    vrel_dthread_desc_t desc; /* a copy: the caller's may be gone once it returns */
};

void *thread_main(void *arg) {
    auto *a = static_cast<start_arg *>(arg);
    vrel_session_t *s = a->session;
    vrel_dthread_desc_t d = a->desc;
    // Once the spawn succeeds, this thread owns the argument; the stack copy outlives it for the
    // whole run of the body.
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

int vrel_dthread_wake_open(vrel_dthread_wake_t *wake) {
    if (wake == nullptr)
        return EINVAL;
    if (wake->fd >= 0)
        return 0;
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return errno;
    // Set only on success: after a failure fd stays negative, so arming does nothing and the wait
    // polls without it.
    wake->fd = fd;
    return 0;
}

void vrel_dthread_wake_close(vrel_dthread_wake_t *wake) {
    if (wake == nullptr || wake->fd < 0)
        return;
    close(wake->fd);
    wake->fd = -1;
    // A later wake then finds 0 and returns before it reaches the closed descriptor.
    std::atomic_ref<uint32_t>(wake->armed).store(0);
}

void vrel_dthread_wake_arm(vrel_dthread_wake_t *wake) {
    if (wake != nullptr && wake->fd >= 0)
        std::atomic_ref<uint32_t>(wake->armed).store(1);
}

void vrel_dthread_wake(vrel_dthread_wake_t *wake) {
    if (wake == nullptr)
        return;
    // The exchange picks one writer: if three threads all load 1, one gets 1 back and writes, the
    // other two get 0.
    std::atomic_ref<uint32_t> armed(wake->armed);
    // Looked at first: most posts find it disarmed, and a look leaves the line shared.
    if (armed.load() == 0 || armed.exchange(0) == 0)
        return;
    const uint64_t one = 1;
    ssize_t n;
    // The word is already disarmed, so giving up on EINTR would lose this wake-up.
    do {
        n = write(wake->fd, &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
    // EAGAIN: the count is at its limit, so the wait returns anyway.
}

void vrel_dthread_wake_take(vrel_dthread_wake_t *wake) {
    if (wake == nullptr || wake->fd < 0)
        return;
    // Still armed: no wake-up was written.
    if (std::atomic_ref<uint32_t>(wake->armed).exchange(0) != 0)
        return;
    uint64_t count = 0;
    // One read resets the whole count; on an empty count the non-blocking descriptor gives EAGAIN,
    // which ends the loop.
    while (read(wake->fd, &count, sizeof(count)) < 0 && errno == EINTR) {
    }
}

int vrel_dthread_wait(int fd, int fd2, vrel_dthread_wake_t *wake, uint64_t usec, int *readable,
                      int *readable2) {
    if (readable != nullptr)
        *readable = 0;
    if (readable2 != nullptr)
        *readable2 = 0;
    struct pollfd p[3];
    // Absent descriptors take no slot: with fd -1 and fd2 7, fd2 sits in p[0]. The checks after
    // the poll must walk the same order.
    nfds_t n = 0;
    if (fd >= 0)
        p[n++] = {fd, POLLIN, 0};
    if (fd2 >= 0)
        p[n++] = {fd2, POLLIN, 0};
    const int wfd = wake != nullptr ? wake->fd : -1;
    if (wfd >= 0)
        p[n++] = {wfd, POLLIN, 0};
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(usec / 1000000u);
    // 2500000 us gives 2 s and 500000000 ns; the remainder keeps tv_nsec below one second, as
    // ppoll demands.
    ts.tv_nsec = static_cast<long>(usec % 1000000u) * 1000;
    int rc = ppoll(p, n, &ts, nullptr);
    if (rc <= 0)
        return rc;
    nfds_t i = 0;
    if (fd >= 0) {
        // Errors and hang-ups count as readable, so the caller's next receive can collect them.
        if (readable != nullptr)
            *readable = (p[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        i++;
    }
    if (fd2 >= 0) {
        if (readable2 != nullptr)
            *readable2 = (p[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        i++;
    }
    if (wfd >= 0 && (p[i].revents & POLLIN) != 0) {
        uint64_t count = 0;
        while (read(wfd, &count, sizeof(count)) < 0 && errno == EINTR) {
        }
    }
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
    // Cleared before the spawn: a leftover started would end the wait below too early, a leftover
    // shutdown would end the new thread.
    vrel_flag_set(desc->started, 0);
    vrel_flag_set(desc->shutdown, 0);
    auto *arg = new (std::nothrow) start_arg{session, *desc};
    int rc = arg != nullptr ? zv_thread_spawn(desc->thread, thread_main, arg) : ENOMEM;
    if (rc != 0) {
        // No thread took the argument over, so it is still owned here; null after ENOMEM is fine.
        delete arg;
        *desc->thread = 0;
        zv_mutex_release(&session->thread_mutex);
        if (spawn_rc != nullptr)
            *spawn_rc = rc;
        return 3;
    }
    // Tested under the mutex that vrel_dthread_enter holds to set the flag, so the signal cannot
    // slip in between test and wait.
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
    // Set before started, so a second start after the first returns finds the thread running.
    vrel_flag_set(desc->running, 1);
    zv_mutex_acquire(&session->thread_mutex);
    vrel_flag_set(desc->started, 1);
    zv_cond_signal_all(&session->thread_cond);
    zv_mutex_release(&session->thread_mutex);
}

void vrel_dthread_leave(vrel_session_t *session, const vrel_dthread_desc_t *desc) {
    (void)session;
    // The handle stays set; the next start or stop joins it.
    vrel_flag_set(desc->running, 0);
}
