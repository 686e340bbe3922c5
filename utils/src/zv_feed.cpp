/*
 * zv_feed.cpp - duplex feeds over two descriptors with replaceable hooks.
 */
#include "zv_feed.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "zv_errors.h"
#include "zv_sock.h"
#include "zv_sockio.h"
#include "zv_str.h"

namespace {

// The channel framing above the feed, once it has switched framing on for a feed.
std::atomic<const zv_feed_framing_t *> g_framing{nullptr};

// The flags word is plain storage in the record (transports embed it), but
// the reader and the writer update it from two threads.
void flag_set(zv_feed_t *feed, uint32_t bit) {
    // The atomic OR changes just this bit, so a reader marking its wait cannot undo what the
    // writer does to another bit at the same moment.
    std::atomic_ref<uint32_t>(feed->flags).fetch_or(bit);
}

void flag_clear(zv_feed_t *feed, uint32_t bit) {
    std::atomic_ref<uint32_t>(feed->flags).fetch_and(~bit);
}

uint32_t flags_of(zv_feed_t *feed) {
    return std::atomic_ref<uint32_t>(feed->flags).load();
}

void set_text(zv_feed_t *feed, const char *text) {
    zv_str_ncpy(feed->errstr, text, sizeof(feed->errstr));
}

void clear_text(zv_feed_t *feed) {
    if (feed->errstr[0] != '\0')
        feed->errstr[0] = '\0';
}

void set_error_text(zv_feed_t *feed, int err) {
    if (err == EAGAIN)
        set_text(feed, "would block");
    else
        zv_platform_errstr(err, feed->errstr, sizeof(feed->errstr));
}

// The read hook that zv_feed_init_from_sockets installs. It sets ZV_FEED_WAIT_READ on EAGAIN and
// clears it on the next read that succeeds; progress_fds and zv_feed_select choose descriptors
// from that flag.
int socket_readv(zv_feed_t *feed, const struct iovec *iov, int count, size_t *bytes) {
    if (bytes != nullptr)
        *bytes = 0;
    if (count == 0)
        return 0;
    zv_sock_t fd = feed->rfd;
    int rc = zv_sock_readv(&fd, iov, count, bytes);
    if (rc == 0) {
        flag_clear(feed, ZV_FEED_WAIT_READ);
        clear_text(feed);
    } else {
        if (rc == EAGAIN)
            flag_set(feed, ZV_FEED_WAIT_READ);
        set_error_text(feed, rc);
    }
    return rc;
}

int socket_writev(zv_feed_t *feed, const struct iovec *iov, int count, size_t *bytes) {
    if (bytes != nullptr)
        *bytes = 0;
    zv_sock_t fd = feed->wfd;
    // An empty write is the request to end the sending side, not a no-op. The count is tested
    // first because zv_feed_send_eof passes a null iov with a count of 0.
    if (count == 0 || (count == 1 && iov[0].iov_len == 0)) {
        int rc = zv_sock_shutdown(&fd, SHUT_WR);
        if (rc != 0)
            set_error_text(feed, rc);
        return rc;
    }
    int rc = zv_sock_writev(&fd, iov, count, bytes);
    if (rc == 0) {
        flag_clear(feed, ZV_FEED_WAIT_WRITE);
        clear_text(feed);
    } else {
        if (rc == EAGAIN)
            flag_set(feed, ZV_FEED_WAIT_WRITE);
        set_error_text(feed, rc);
    }
    return rc;
}

// Rounds up so that a short timeout still waits: 1 ms gives one slice, ZV_FEED_SLICE_MS + 1 gives
// two. The sum is done in 64 bits because a timeout near INT32_MAX would overflow 32. A negative
// timeout counts as one slice.
int32_t slices_for(int32_t tmout) {
    if (tmout < 0)
        return 1;
    return static_cast<int32_t>((static_cast<int64_t>(tmout) + ZV_FEED_SLICE_MS - 1) /
                                ZV_FEED_SLICE_MS);
}

// The descriptors that show |feed| making progress in one direction, with the
// direction logic of zv_feed_select but for poll, so that descriptors above
// FD_SETSIZE work too: into |p| (room for two). Returns how many.
nfds_t progress_fds(zv_feed_t *feed, bool reading, struct pollfd *p) {
    uint32_t f = flags_of(feed);
    bool wait_r = (f & ZV_FEED_WAIT_READ) != 0;
    bool wait_w = (f & ZV_FEED_WAIT_WRITE) != 0;
    bool want_r, want_w;
    if (reading) {
        // A hook may need the opposite direction before it can go on. With only ZV_FEED_WAIT_WRITE
        // set, a read waits for writability alone; with both flags it waits for either; with
        // neither, for its own direction.
        want_r = wait_r || !wait_w;
        want_w = wait_w;
    } else {
        want_w = wait_w || !wait_r;
        want_r = wait_r;
    }
    nfds_t n = 0;
    if (want_r && feed->rfd >= 0)
        p[n++] = {feed->rfd, POLLIN, 0};
    if (want_w && feed->wfd >= 0) {
        // When one descriptor serves both directions, a single entry asks for both events and the
        // result is 1.
        if (n == 1 && p[0].fd == feed->wfd)
            p[0].events |= POLLOUT;
        else
            p[n++] = {feed->wfd, POLLOUT, 0};
    }
    return n;
}

// One slice of waiting for |feed| to make progress in one direction. Returns
// > 0 ready, 0 when the slice passed, -errno.
int wait_slice(zv_feed_t *feed, bool reading) {
    struct pollfd p[2];
    const nfds_t n = progress_fds(feed, reading, p);
    if (n == 0)
        return -EINVAL;
    int rc = poll(p, n, ZV_FEED_SLICE_MS);
    if (rc < 0)
        return -errno;
    // poll reports a descriptor that is not open as an event, not as a failure, so it is turned
    // into -EBADF here. Hang-up and error events stay in the ready count, and the next hook call
    // meets the condition itself.
    for (nfds_t i = 0; i < n; ++i)
        if (p[i].revents & POLLNVAL)
            return -EBADF;
    return rc;
}

// |limit| ms bound the whole call besides the time without progress; 0 or less: no bound.
int transfer(zv_feed_t *feed, void *buf, size_t len, size_t *count, int32_t tmout, bool reading,
             int32_t limit = 0) {
    using clock = std::chrono::steady_clock;
    const clock::time_point end = clock::now() + std::chrono::milliseconds(limit);
    size_t local = 0;
    size_t *done = count != nullptr ? count : &local;
    *done = 0;
    ZV_ASSERT_ARG(feed != nullptr && (buf != nullptr || len == 0));
    if (feed == nullptr || (buf == nullptr && len != 0))
        return EINVAL;
    if (tmout == 0)
        return EINVAL;
    const char *timed_out = reading ? "read timed out" : "write timed out";
    // A zero length must not reach the hook, because socket_writev would take the empty write as a
    // request to shut down sending.
    if (len == 0) {
        set_text(feed, timed_out);
        return ETIMEDOUT;
    }
    zv_feed_hook_t hook = reading ? feed->readv : feed->writev;
    const int32_t full = slices_for(tmout);
    int32_t slices = full;
    auto *bytes = static_cast<uint8_t *>(buf);

    while (*done < len) {
        // Entry lengths are handed to hooks whole; the caller's size_t fits iovec.
        struct iovec iov = {bytes + *done, len - *done};
        size_t moved = 0;
        int rc = hook(feed, &iov, 1, &moved);
        if (rc == 0 && moved > 0) {
            *done += moved;
            // Progress refills the allowance, so tmout bounds the silence between pieces and not
            // the whole transfer. A peer that sends one byte just before each timeout could
            // stretch the call very far, which is what limit cuts short.
            slices = full;
            if (limit > 0 && *done < len && clock::now() >= end)
                break;
            continue;
        }
        if (rc == 0 && reading)
            return 0; // end of data: the count tells what came
        if (rc != 0 && zv_err_is_eintr(rc))
            continue;
        // The count keeps the bytes moved before the error, so an error and a non-zero count can
        // come back together.
        if (rc != 0 && rc != EAGAIN)
            return rc;
        // Would block (or a write that moved nothing): wait for a slice.
        if (slices <= 0 || (limit > 0 && clock::now() >= end))
            break;
        // With two slices and no data the hook runs three times, once before each wait and once
        // after the last, so bytes that arrive in the last slice are still taken. The wait is not
        // shortened to the deadline, so limit can be overrun by up to about one slice.
        int w = wait_slice(feed, reading);
        if (w < 0) {
            if (w == -EINTR)
                continue;
            set_error_text(feed, -w);
            return -w;
        }
        // A write that reported success but moved nothing uses up a slice even when poll says
        // ready; otherwise a descriptor that stays writable could keep the loop running without
        // end.
        if (w == 0 || rc == 0)
            --slices;
    }
    // Some bytes count as success even when time ran out, so callers must compare the count with
    // len. ETIMEDOUT from here means that nothing moved.
    if (*done >= len || *done > 0)
        return 0;
    set_text(feed, timed_out);
    return ETIMEDOUT;
}

} // namespace

extern "C" {

// The memset discards whatever the record held, flags and hooks included, so a transport with its
// own hooks must set them after this call.
int zv_feed_init_from_sockets(zv_feed_t *feed, int rfd, int wfd) {
    ZV_ASSERT_ARG(feed != nullptr);
    if (feed == nullptr)
        return EINVAL;
    memset(feed, 0, sizeof(*feed));
    feed->rfd = rfd;
    feed->wfd = wfd;
    feed->readv = socket_readv;
    feed->writev = socket_writev;
    return 0;
}

// The release store pairs with the acquire loads below, so a thread that sees the pointer also
// sees the table contents written before it. Only the pointer is kept, so the table must stay
// valid while feeds can use it.
void zv_feed_set_framing(const zv_feed_framing_t *framing) {
    g_framing.store(framing, std::memory_order_release);
}

// Once a framing table is installed, release is called even for feeds that never switched framing
// on, so it must accept those. The descriptors are not closed here.
void zv_feed_fini(zv_feed_t *feed) {
    if (feed == nullptr)
        return;
    // Framing can only have been switched on after it installed itself.
    if (const zv_feed_framing_t *framing = g_framing.load(std::memory_order_acquire))
        framing->release(feed);
}

zv_feed_t *zv_feed_from_stdio_init(void) {
    auto *feed = static_cast<zv_feed_t *>(calloc(1, sizeof(zv_feed_t)));
    if (feed == nullptr)
        return nullptr;
    zv_feed_init_from_sockets(feed, 0, 1);
    return feed;
}

void zv_feed_from_stdio_dispose(zv_feed_t *feed) {
    if (feed == nullptr)
        return;
    zv_feed_fini(feed);
    free(feed);
}

int zv_feed_read(zv_feed_t *feed, void *buf, uint32_t len, size_t *count) {
    if (count != nullptr)
        *count = 0;
    ZV_ASSERT_ARG(feed != nullptr && (buf != nullptr || len == 0));
    if (feed == nullptr || (buf == nullptr && len != 0))
        return EINVAL;
    struct iovec iov = {buf, len};
    return feed->readv(feed, &iov, 1, count);
}

int zv_feed_write(zv_feed_t *feed, const void *data, uint32_t len, size_t *count) {
    if (count != nullptr)
        *count = 0;
    ZV_ASSERT_ARG(feed != nullptr && (data != nullptr || len == 0));
    if (feed == nullptr || (data == nullptr && len != 0))
        return EINVAL;
    struct iovec iov = {const_cast<void *>(data), len};
    return feed->writev(feed, &iov, 1, count);
}

int zv_feed_read_timeout(zv_feed_t *feed, void *buf, size_t len, size_t *count, int32_t tmout) {
    // The loaded table is not tested for null, so zv_feed_set_framing must have run before
    // ZV_FEED_MULTI_CHANNEL is set on a feed.
    if (feed != nullptr && (flags_of(feed) & ZV_FEED_MULTI_CHANNEL) != 0)
        return g_framing.load(std::memory_order_acquire)
            ->read_timeout(feed, buf, len, count, tmout, 0);
    return transfer(feed, buf, len, count, tmout, true);
}

// Goes straight to the feed's hook even when ZV_FEED_MULTI_CHANNEL is set, so a framing layer can
// fetch raw bytes with it without being called back into itself.
int zv_feed_read_timeout_unframed(zv_feed_t *feed, void *buf, size_t len, size_t *count,
                                  int32_t tmout) {
    return transfer(feed, buf, len, count, tmout, true);
}

int zv_feed_read_within(zv_feed_t *feed, void *buf, size_t len, size_t *count, int32_t tmout,
                        int32_t limit) {
    // transfer takes a limit of 0 or less as no bound at all, so such a value is refused here.
    if (limit <= 0)
        return EINVAL;
    // The framed read is given a single time, so the smaller bound wins: a tmout of 5000 and a
    // limit of 2000 pass 2000.
    if (feed != nullptr && (flags_of(feed) & ZV_FEED_MULTI_CHANNEL) != 0)
        return g_framing.load(std::memory_order_acquire)
            ->read_timeout(feed, buf, len, count, std::min(tmout, limit), 0);
    return transfer(feed, buf, len, count, tmout, true, limit);
}

int zv_feed_write_timeout(zv_feed_t *feed, const void *data, size_t len, size_t *count,
                          int32_t tmout) {
    return transfer(feed, const_cast<void *>(data), len, count, tmout, false);
}

int zv_feed_send_eof(zv_feed_t *feed) {
    ZV_ASSERT_ARG(feed != nullptr);
    if (feed == nullptr)
        return EINVAL;
    size_t moved = 0;
    return feed->writev(feed, nullptr, 0, &moved);
}

// Copies waiting bytes without consuming them, so the next read returns them again. MSG_DONTWAIT
// keeps it from blocking even on a blocking socket. Success with a count of 0 for a non-zero len
// means that a stream peer has closed its sending side.
int zv_feed_peek(zv_feed_t *feed, void *buf, uint32_t len, size_t *count) {
    if (count != nullptr)
        *count = 0;
    if (feed == nullptr || (buf == nullptr && len != 0))
        return EINVAL;
    // Another transport's bytes may not be on the descriptor at all, and framed bytes are
    // not the caller's as they stand.
    if (feed->readv != socket_readv || (feed->flags & ZV_FEED_MULTI_CHANNEL) != 0 || feed->rfd < 0)
        return ENOTSUP;
    ssize_t n;
    do
        n = recv(feed->rfd, buf, len, MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    // recv works on sockets only, so a feed over a pipe or a file ends up here with ENOTSUP.
    if (n < 0)
        return errno == ENOTSOCK ? ENOTSUP : errno == EWOULDBLOCK ? EAGAIN : errno;
    if (count != nullptr)
        *count = static_cast<size_t>(n);
    return 0;
}

// Counts what is waiting on the descriptor itself; bytes that a replaced hook has already buffered
// are not included.
int zv_feed_read_pending(zv_feed_t *feed, size_t *bytes) {
    ZV_ASSERT_ARG(feed != nullptr && bytes != nullptr);
    if (feed == nullptr || bytes == nullptr)
        return EINVAL;
    int n = 0;
    if (ioctl(feed->rfd, FIONREAD, &n) != 0)
        return errno;
    *bytes = n < 0 ? 0 : static_cast<size_t>(n);
    return 0;
}

int zv_feed_wait_readable(zv_feed_t *feed, int wake_fd, int ms) {
    if (feed == nullptr)
        return -EINVAL;
    // Room for the two entries progress_fds may fill and one for wake_fd.
    struct pollfd p[3];
    const nfds_t n = progress_fds(feed, true, p);
    if (n == 0)
        return -EINVAL;
    nfds_t all = n;
    if (wake_fd >= 0)
        p[all++] = {wake_fd, POLLIN, 0};
    const int rc = poll(p, all, ms < 0 ? -1 : ms);
    if (rc < 0)
        return -errno;
    bool feed_ready = false;
    for (nfds_t i = 0; i < all; ++i) {
        if (p[i].revents & POLLNVAL)
            return -EBADF;
        if (i < n && p[i].revents != 0)
            feed_ready = true;
    }
    // The feed wins when both are ready: the result is 1, and wake_fd is not drained here, so a
    // later call can still report it as 2.
    if (feed_ready)
        return 1;
    return rc > 0 ? 2 : 0;
}

int zv_feed_select(zv_feed_t *feed, int nfds, fd_set *rset, fd_set *wset, fd_set *eset,
                   struct timeval *timeout) {
    if (feed == nullptr || feed->rfd < 0 || feed->wfd < 0)
        return -EINVAL;
    const int r = feed->rfd;
    const int w = feed->wfd;
    // An fd_set has room for descriptors below FD_SETSIZE only; a larger one would make FD_SET and
    // FD_ISSET touch memory outside the set.
    if (r >= FD_SETSIZE || w >= FD_SETSIZE || nfds > FD_SETSIZE || nfds < 0)
        return -EINVAL;
    fd_set empty_r, empty_w;
    if (rset == nullptr) {
        FD_ZERO(&empty_r);
        rset = &empty_r;
    }
    if (wset == nullptr) {
        FD_ZERO(&empty_w);
        wset = &empty_w;
    }
    const bool asked_r = r < nfds && FD_ISSET(r, rset);
    const bool asked_w = w < nfds && FD_ISSET(w, wset);
    const uint32_t f = flags_of(feed);
    const bool wait_r = (f & ZV_FEED_WAIT_READ) != 0;
    const bool wait_w = (f & ZV_FEED_WAIT_WRITE) != 0;
    // With no hook waiting the caller's sets stand as they are; taking R or
    // W out then would leave a plain readability wait without a descriptor.
    const bool adjust = (asked_r || asked_w) && (wait_r || wait_w);
    // Swaps the asked direction for the one the hook waits on. If the caller asks for r alone and
    // only ZV_FEED_WAIT_WRITE is set, r leaves rset, w enters wset and nfds rises to at least w +
    // 1; once w is writable, r is put back into rset below.
    if (adjust) {
        if (wait_r && !asked_r) {
            FD_SET(r, rset);
            nfds = std::max(nfds, r + 1);
        } else if (!wait_r && asked_r) {
            FD_CLR(r, rset);
        }
        if (wait_w && !asked_w) {
            FD_SET(w, wset);
            nfds = std::max(nfds, w + 1);
        } else if (!wait_w && asked_w) {
            FD_CLR(w, wset);
        }
    }
    int n = select(nfds, rset, wset, eset, timeout);
    if (n < 0)
        return -errno;
    if (n == 0 || !adjust)
        return n;
    // Report the asked descriptor ready when the direction its hook needs is.
    if (asked_r && !wait_r && FD_ISSET(w, wset)) {
        FD_SET(r, rset);
        ++n;
    }
    // At most one of these two repairs applies, because adjust means that at least one wait flag
    // is set and each repair needs its own flag clear.
    if (asked_w && !wait_w && FD_ISSET(r, rset)) {
        FD_SET(w, wset);
        ++n;
    }
    return n;
}

} // extern "C"
