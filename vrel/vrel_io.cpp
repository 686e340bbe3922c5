/*
 * vrel_io.cpp - counted I/O of the engine.
 */
#include "vrel_io.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>

#include "vrel_conf.h"
#include "vrel_session_types.h"
#include "zv_log.h"
#include "zv_sockio.h"

namespace {

// Moves control-feed bytes and datagrams through the runtime's feed and socket calls and, when a
// call succeeds, adds the count it reports to the session's statistics. A null session turns off
// the counting, not the transfer. Message reads also carry a clock whose zero start time means no
// byte has come yet: the first byte is awaited for the idle time and starts it, and later reads
// get only what remains. Reset the clock before the next message, or that one inherits the old
// deadline.
void count_feed(uint64_t *counter, size_t n, const char *what) {
    __atomic_fetch_add(counter, n, __ATOMIC_RELAXED);
    if (zv_dbg_level() >= 2)
        zv_dbg("%s += %zu", what, n);
}

void count_datagram(vrel_session_t *s, uint8_t type, size_t n, const char *fn) {
    if (s == nullptr)
        return;
    // Both bits must be set: 0x18 and 0x38 count as data, 0x08 alone does not.
    if ((type & 0x18) == 0x18) {
        __atomic_fetch_add(&s->stats.data_bytes_out, n, __ATOMIC_RELAXED);
        if (zv_dbg_level() >= 2)
            zv_dbg("%s: vrel_data_out += %zu", fn, n);
    } else {
        __atomic_fetch_add(&s->stats.other_bytes_out, n, __ATOMIC_RELAXED);
        if (zv_dbg_level() >= 2)
            zv_dbg("%s: vrel_ctl_out += %zu", fn, n);
    }
}

int64_t mono_ms() {
    struct timespec ts;
    // Monotonic time keeps a change of the wall clock from stretching or cutting a deadline.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Never 0: that marks a clock not started.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + 1;
}

} // namespace

void vrel_msg_clock_init(vrel_msg_clock_t *clock, int32_t limit_ms) {
    if (clock == nullptr)
        return;
    clock->first_ms = 0;
    clock->limit_ms = limit_ms > 0 ? limit_ms : 0;
}

void vrel_msg_clock_reset(vrel_msg_clock_t *clock) {
    if (clock != nullptr)
        clock->first_ms = 0;
}

void vrel_msg_clock_start(vrel_msg_clock_t *clock) {
    // A second start must not move the first time, or later bytes would extend the deadline.
    if (clock == nullptr || clock->first_ms != 0)
        return;
    if (clock->limit_ms <= 0) {
        zv_uac_user_option_set_t *uos = conf_uos_acquire();
        const uint32_t sec =
            uos != nullptr && uos->session_timeout_sec != 0 ? uos->session_timeout_sec : 60;
        conf_uos_release(uos);
        // The limit stays in the clock, so a reset does not lead to another look at the options.
        // 2147483 s still fits as 2147483000 ms; one second more is held at INT32_MAX.
        clock->limit_ms = sec > INT32_MAX / 1000 ? INT32_MAX : static_cast<int32_t>(sec * 1000);
    }
    clock->first_ms = mono_ms();
}

int32_t vrel_msg_clock_left(const vrel_msg_clock_t *clock) {
    if (clock == nullptr)
        return 0;
    if (clock->first_ms == 0)
        return INT32_MAX;
    // Started at 5000 with a limit of 3000, a clock read at 7000 has 1000 left.
    const int64_t left = clock->first_ms + clock->limit_ms - mono_ms();
    return left <= 0 ? 0 : static_cast<int32_t>(left);
}

int vrel_feed_read_msg(vrel_session_t *s, zv_feed_t *feed, void *buf, size_t size, size_t *count,
                       int32_t idle, vrel_msg_clock_t *clock) {
    size_t local = 0;
    size_t *done = count != nullptr ? count : &local;
    *done = 0;
    if (clock == nullptr || idle == 0)
        return EINVAL;
    auto *bytes = static_cast<uint8_t *>(buf);
    if (clock->first_ms == 0 && size > 0) {
        // The first byte alone: the wait for it is the idle time, not the message's.
        int rc = vrel_feed_read_timeout(s, feed, bytes, 1, done, idle);
        // Without a byte the clock stays unstarted, so a later call waits the idle time anew.
        if (rc != 0 || *done == 0)
            return rc;
        vrel_msg_clock_start(clock);
        if (size == 1)
            return 0;
    }
    const int32_t left = vrel_msg_clock_left(clock);
    // The first byte may already be in the buffer when a very short limit runs out; it is handed
    // over rather than lost behind an error.
    if (left == 0)
        return *done > 0 ? 0 : ETIMEDOUT;
    size_t n = 0;
    int rc = zv_feed_read_within(feed, bytes + *done, size - *done, &n, left, left);
    if (rc == 0 && s != nullptr)
        count_feed(&s->stats.ctl_bytes_in, n, "vrel_feed_read_msg: other_in");
    *done += n;
    // A result of 0 does not mean a whole message: 10 of 16 bytes at the time-out give 0 with a
    // count of 10, so callers must compare the count with the size.
    if (rc == ETIMEDOUT && *done > 0)
        return 0;
    return rc;
}

int vrel_feed_read(vrel_session_t *s, zv_feed_t *feed, void *buf, uint32_t size, size_t *count) {
    size_t n = 0;
    int rc = zv_feed_read(feed, buf, size, &n);
    if (count != nullptr)
        *count = n;
    if (rc == 0 && s != nullptr)
        count_feed(&s->stats.ctl_bytes_in, n, "vrel_feed_read: other_in");
    return rc;
}

int vrel_feed_read_timeout(vrel_session_t *s, zv_feed_t *feed, void *buf, size_t size,
                           size_t *count, int32_t tmout) {
    size_t n = 0;
    int rc = zv_feed_read_timeout(feed, buf, size, &n, tmout);
    if (count != nullptr)
        *count = n;
    if (rc == 0 && s != nullptr)
        count_feed(&s->stats.ctl_bytes_in, n, "vrel_feed_read_timeout: other_in");
    return rc;
}

int vrel_feed_write_timeout(vrel_session_t *s, zv_feed_t *feed, const void *data, size_t size,
                            size_t *count, int32_t tmout) {
    size_t n = 0;
    int rc = zv_feed_write_timeout(feed, data, size, &n, tmout);
    if (count != nullptr)
        *count = n;
    if (rc == 0 && s != nullptr)
        count_feed(&s->stats.ctl_bytes_out, n, "vrel_feed_write_timeout: other_out");
    return rc;
}

int vrel_sock_writev(vrel_session_t *s, int sock, uint8_t type, const vrel_datagram_vec_t *vec,
                     size_t *count) {
    if (count != nullptr)
        *count = 0;
    // Checked before the socket is touched, with the caller's count already zeroed.
    if (vec == nullptr || vec->count < 0 || vec->count > 3)
        return EINVAL;
    zv_sock_t fd = sock;
    size_t n = 0;
    int rc = zv_sock_writev(&fd, vec->piece, vec->count, &n);
    if (rc != 0)
        return rc;
    if (count != nullptr)
        *count = n;
    count_datagram(s, type, n, "vrel_sock_writev");
    return 0;
}

ssize_t vrel_sock_send(vrel_session_t *s, int sock, uint8_t type, const void *data, uint32_t len) {
    ssize_t n = send(sock, data, len, 0);
    if (n < 0) {
        // Logging may change errno, so it is saved here and put back for the caller.
        int e = errno;
        zv_err("vrel_sock_send() failed, err:%d, len:%d", e, static_cast<int>(len & 0xffff));
        errno = e;
        return -1;
    }
    if (n > 0)
        count_datagram(s, type, static_cast<size_t>(n), "vrel_sock_send");
    return n;
}

int dsid_ackvec_sprintf(char *buf, size_t size, const uint32_t *vec) {
    if (buf == nullptr || size == 0 || vec == nullptr)
        return 0;
    buf[0] = '\0';
    size_t total = 0;
    for (int i = 0; i < 32; i++) {
        // Once the text is cut, writing stays on the last byte, where snprintf has room for the
        // terminator alone but still returns the full length. With size 4, the values 12 and 345
        // leave "12 " while the total goes from 3 to 7.
        size_t at = total < size ? total : size - 1;
        int n = snprintf(buf + at, size - at, "%d ", static_cast<int>(vec[i]));
        if (n > 0)
            total += static_cast<size_t>(n);
    }
    return static_cast<int>(total);
}
