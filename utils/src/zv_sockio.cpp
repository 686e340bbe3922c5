/*
 * zv_sockio.cpp - whole-buffer and vectored I/O, server and client sockets,
 * datagrams with arrival time and destination address.
 */
#include "zv_sockio.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zv_errors.h"
#include "zv_log.h"
#include "zv_str.h"
#include "zv_time.h"

namespace {

// Moves bytes through descriptors, opens listening and connected sockets, and exchanges datagrams
// together with their arrival time or destination address. The exported calls are thin:
// whole-buffer calls share one transfer loop, vectored calls share one single-shot routine, and
// both datagram receivers build their message header in a common helper. Server and client
// creation both resolve the name first, then walk the address list until one entry works. No state
// is kept between calls. Stream and setup calls return an errno value, while the datagram calls
// return a byte count, or -1 with errno set.
constexpr int kSliceMs = 10;
// Turns a time-out in seconds into a number of polls: 1000 / 10 gives 100 slices a second, so a
// time-out of 2 allows 200 polls.
constexpr int kSlicesPerSecond = 1000 / kSliceMs;
constexpr int kListenBacklog = 128;

// Writes without SIGPIPE on sockets (a closed peer would otherwise kill the
// host process); other descriptors take the plain call. |flags| may add
// MSG_DONTWAIT for sockets.
ssize_t write_nosignal(int fd, const struct iovec *iov, int count, int flags = 0) {
    struct msghdr msg = {};
    msg.msg_iov = const_cast<struct iovec *>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
    // sendmsg refuses a pipe or file with ENOTSOCK before any byte moves, so repeating the same
    // vector with writev cannot duplicate data. writev takes no flags, so MSG_DONTWAIT has no
    // effect on this path.
    if (n < 0 && errno == ENOTSOCK)
        n = writev(fd, iov, count);
    return n;
}

// Uses plain read when no flags are asked for. Otherwise it tries recv, which alone can carry the
// flags, and falls back to read when the descriptor turns out not to be a socket.
ssize_t read_maybe_dontwait(int fd, void *buf, size_t len, int flags) {
    if (flags == 0)
        return read(fd, buf, len);
    ssize_t n = recv(fd, buf, len, flags);
    if (n < 0 && errno == ENOTSOCK)
        n = read(fd, buf, len);
    return n;
}

// Whole-buffer transfer in either direction; see zv_buf_read_tmout.
int buf_io(zv_sock_t *fd, void *buf, size_t len, size_t *done, int tmout, bool writing) {
    ZV_ASSERT_ARG(fd != nullptr && done != nullptr && (buf != nullptr || len == 0));
    if (done != nullptr)
        *done = 0;
    if (fd == nullptr || done == nullptr || (buf == nullptr && len != 0) || tmout < 0)
        return EINVAL;
    if (len == 0)
        return 0;

    // Widened to 64 bits before multiplying, since a large time-out times 100 would overflow an
    // int.
    int64_t slices = static_cast<int64_t>(tmout) * kSlicesPerSecond;
    // Fixed before the loop because |slices| counts down. Testing the counter itself later would
    // make a used-up time-out look like no time-out, and the loop would go on to block.
    const bool timed = slices > 0;
    auto *bytes = static_cast<uint8_t *>(buf);
    while (*done < len) {
        if (timed) {
            if (slices <= 0)
                return 0; // time is up: the count tells how far it got
            struct pollfd p = {*fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
            // An error or hang-up on the descriptor also makes poll return above 0, so the read or
            // write below runs and reports the actual cause.
            int r = poll(&p, 1, kSliceMs);
            --slices;
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                // Saved at once because the logging call may change errno before it is returned.
                int err = errno;
                zv_err("zv_buf_io: IO error (errno=%d)", err);
                return err;
            }
            if (r == 0)
                continue;
        }
        // With a time-out a blocking socket must not block past the slices:
        // move what is there and wait again.
        int flags = timed ? MSG_DONTWAIT : 0;
        // Rebuilt on each pass from the count so far: with 100 bytes wanted and 30 moved, it
        // covers the 70 bytes starting at offset 30.
        struct iovec iov = {bytes + *done, len - *done};
        ssize_t n = writing ? write_nosignal(*fd, &iov, 1, flags)
                            : read_maybe_dontwait(*fd, iov.iov_base, iov.iov_len, flags);
        if (n > 0) {
            *done += static_cast<size_t>(n);
            continue;
        }
        // For a read this is the end of the stream. The result stays 0, and the caller learns of
        // the shortfall by comparing |*done| with |len|.
        if (n == 0) {
            if (zv_dbg_level() >= 2)
                zv_dbg("zv_buf_io: IO closed, pending %s buf %d", writing ? "write" : "read",
                       static_cast<int>(len - *done));
            return 0;
        }
        int err = errno;
        if (err == EINTR)
            continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            if (timed)
                continue; // the readiness was spurious: wait for the next slice
            // Reached only without a time-out, on a non-blocking descriptor. Partial progress
            // counts as success so that the caller looks at |*done|; EAGAIN means that not one
            // byte moved.
            return *done > 0 ? 0 : EAGAIN;
        }
        zv_err("zv_buf_io: IO error (errno=%d)", err);
        return err;
    }
    if (zv_dbg_level() >= 2)
        zv_dbg("zv_buf_io: successful completion bytes %u", static_cast<unsigned>(*done));
    return 0;
}

// Makes one system call, chosen by |mode|: 0 reads, 1 writes, anything else peeks. Unlike buf_io
// it does not loop, so a short count is a normal success and EINTR goes back to the caller.
int vec_io(zv_sock_t *sock, const struct iovec *iov, int count, size_t *bytes, int mode) {
    if (bytes != nullptr)
        *bytes = 0;
    ZV_ASSERT_ARG(sock != nullptr && (iov != nullptr || count == 0) && count >= 0);
    if (sock == nullptr || (iov == nullptr && count != 0) || count < 0)
        return EINVAL;
    ssize_t n;
    if (mode == 0) {
        n = readv(*sock, iov, count);
    } else if (mode == 1) {
        n = write_nosignal(*sock, iov, count);
    } else {
        struct msghdr msg = {};
        msg.msg_iov = const_cast<struct iovec *>(iov);
        msg.msg_iovlen = static_cast<size_t>(count);
        // MSG_PEEK leaves the bytes queued, so the next read returns them again. There is no
        // fallback for pipes or files here, as they have no peek.
        n = recvmsg(*sock, &msg, MSG_PEEK);
    }
    if (n < 0)
        return errno;
    if (bytes != nullptr)
        *bytes = static_cast<size_t>(n);
    return 0;
}

// Gives the length that belongs to the address family, as the kernel expects it in msg_namelen. An
// unknown family gets the size of the whole storage.
socklen_t addr_len(const zv_sock_addr_t *a) {
    if (a->ss_family == AF_INET)
        return sizeof(struct sockaddr_in);
    if (a->ss_family == AF_INET6)
        return sizeof(struct sockaddr_in6);
    return sizeof(*a);
}

// Owns the resolver's list and frees it on every way out of the functions that hold one. It must
// not be copied: two destructors would then free the same list. Hence resolve takes it by pointer.
struct AddrInfo {
    struct addrinfo *list = nullptr;
    ~AddrInfo() {
        if (list != nullptr)
            freeaddrinfo(list);
    }
};

int resolve(const char *host, const char *service, int family, int type, int flags, AddrInfo *out) {
    struct addrinfo hints = {};
    hints.ai_family = family;
    hints.ai_socktype = type;
    hints.ai_flags = flags;
    // Cleared so that, after a failure, errno holds nothing left over from an earlier call when
    // the resolver's code is mapped.
    errno = 0;
    int rc = getaddrinfo(host, service, &hints, &out->list);
    if (rc != 0)
        return zv_sock_map_gai_error(rc);
    return 0;
}

// Receives one datagram into |iov| with ancillary data into |ctl| (|ctl_size|
// bytes) and the sender into |src| when not NULL; |msg| then describes what
// came. recvmsg's result.
ssize_t recv_with_control(int fd, struct msghdr *msg, struct iovec *iov, zv_sock_addr_t *src,
                          void *ctl, size_t ctl_size, int flags) {
    *msg = {};
    if (src != nullptr) {
        msg->msg_name = src;
        msg->msg_namelen = sizeof(*src);
    }
    msg->msg_iov = iov;
    msg->msg_iovlen = 1;
    msg->msg_control = ctl;
    // On entry this is the room in |ctl|; recvmsg replaces it with the length actually filled,
    // which the CMSG_ macros use to find the end of the records.
    msg->msg_controllen = ctl_size;
    return recvmsg(fd, msg, flags);
}

// Leaves |tv| at zero when the clock cannot be read, so callers never see an unset time.
void time_of_day(struct timeval *tv) {
    if (zv_time_gettimeofday(tv, nullptr) != 0) {
        tv->tv_sec = 0;
        tv->tv_usec = 0;
    }
}

} // namespace

extern "C" {

// The const is cast away only because buf_io serves both directions; with |writing| true the
// buffer is only read from. The time-out of 0 selects the path without poll.
int zv_buf_write(zv_sock_t *fd, const void *buf, size_t len, size_t *done) {
    return buf_io(fd, const_cast<void *>(buf), len, done, 0, true);
}

int zv_buf_read(zv_sock_t *fd, void *buf, size_t len, size_t *done) {
    return buf_io(fd, buf, len, done, 0, false);
}

int zv_buf_write_tmout(zv_sock_t *fd, const void *buf, size_t len, size_t *done, int tmout) {
    return buf_io(fd, const_cast<void *>(buf), len, done, tmout, true);
}

int zv_buf_read_tmout(zv_sock_t *fd, void *buf, size_t len, size_t *done, int tmout) {
    return buf_io(fd, buf, len, done, tmout, false);
}

int zv_sock_pair(zv_sock_t fds[2]) {
    ZV_ASSERT_ARG(fds != nullptr);
    if (fds == nullptr)
        return EINVAL;
    // Close-on-exec is set as the pair is made, so a program started by another thread at that
    // moment does not inherit either end.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return errno;
    return 0;
}

int zv_sock_pair_ex(zv_sock_t fds[2]) {
    return zv_sock_pair(fds);
}

int zv_sock_readv(zv_sock_t *sock, const struct iovec *iov, int count, size_t *bytes) {
    return vec_io(sock, iov, count, bytes, 0);
}

int zv_sock_writev(zv_sock_t *sock, const struct iovec *iov, int count, size_t *bytes) {
    return vec_io(sock, iov, count, bytes, 1);
}

int zv_sock_peekv(zv_sock_t *sock, const struct iovec *iov, int count, size_t *bytes) {
    return vec_io(sock, iov, count, bytes, 2);
}

int zv_sock_create_server(const char *host, const char *service, int family, int type,
                          zv_sock_t *sock) {
    ZV_ASSERT_ARG(sock != nullptr);
    if (sock == nullptr)
        return EINVAL;
    *sock = -1;
    AddrInfo ai;
    int rc = resolve(host, service, family, type, AI_PASSIVE, &ai);
    if (rc != 0)
        return rc;
    // Returned as it stands only if the address list is empty; otherwise the last failed address
    // overwrites it.
    int err = EADDRNOTAVAIL;
    zv_sock_t s = -1;
    for (struct addrinfo *a = ai.list; a != nullptr; a = a->ai_next) {
        s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0)
            return errno;
        int on = 1;
        // Address reuse has to be set before bind, since bind is what checks for a conflicting
        // address.
        if (zv_sock_set_reuseaddr(&s, &on) == 0 && bind(s, a->ai_addr, a->ai_addrlen) == 0)
            break;
        err = errno;
        close(s);
        // Marks this address as failed. After the loop a negative |s| means that nothing was
        // bound, and a closed descriptor number must not reach listen.
        s = -1;
    }
    if (s < 0)
        return err;
    // A datagram socket is ready once bound; only streams listen.
    if ((type == SOCK_STREAM || type == SOCK_SEQPACKET) && listen(s, kListenBacklog) != 0) {
        // Taken before close, which may overwrite errno. |*sock| is still -1 here, as it is set
        // only after listen has succeeded.
        err = errno;
        close(s);
        return err;
    }
    *sock = s;
    return 0;
}

int zv_sock_create_client(const char *host, const char *service, int family, int type,
                          zv_sock_t *sock) {
    return zv_sock_create_client_until(host, service, family, type, sock, 0, nullptr, nullptr);
}

namespace {

int64_t monotonic_ms() {
    return static_cast<int64_t>(zv_time_clock_usec(CLOCK_MONOTONIC) / 1000);
}

/*
 * Connects |s| (non-blocking) to |a| until |deadline| (monotonic ms; 0: the system's own
 * time-out ends a connect nobody answers), waiting in slices of 100 ms in which |stop| is
 * asked. 0, ECANCELED, ETIMEDOUT, or the connect's error.
 */
int connect_until(zv_sock_t s, const struct addrinfo *a, int64_t deadline, bool (*stop)(void *),
                  void *arg) {
    if (connect(s, a->ai_addr, a->ai_addrlen) == 0)
        return 0;
    // EINPROGRESS means that the non-blocking connect has started and its outcome will come
    // through poll. Any other error is final for this address.
    if (errno != EINPROGRESS)
        return errno;
    for (;;) {
        // Asked before the deadline is looked at, so a stop request wins when both apply.
        if (stop != nullptr && stop(arg))
            return ECANCELED;
        // Without |stop| there is nothing to ask in between, so poll may sleep until the deadline,
        // or without limit when there is none.
        int wait = stop != nullptr ? 100 : -1;
        if (deadline != 0) {
            const int64_t left = deadline - monotonic_ms();
            if (left <= 0)
                return ETIMEDOUT;
            // The wait is cut to the time left: with |stop| given and 40 ms left it is 40, not
            // 100; without |stop| and 5000 ms left it is 5000. The cap keeps the conversion to int
            // in range.
            if (wait < 0 || left < wait)
                wait = static_cast<int>(left < INT32_MAX ? left : INT32_MAX);
        }
        struct pollfd p = {s, POLLOUT, 0};
        const int n = poll(&p, 1, wait);
        if (n < 0 && errno != EINTR)
            return errno;
        // Covers both an expired slice and an interrupted poll. Going round again asks |stop| and
        // works out the time left afresh.
        if (n <= 0)
            continue;
        int err = 0;
        socklen_t len = sizeof(err);
        // Writability only says that the connect has finished, not how. SO_ERROR holds the
        // outcome: 0 when connected, otherwise the error that ended it.
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return errno;
        return err;
    }
}

} // namespace

int zv_sock_create_client_until(const char *host, const char *service, int family, int type,
                                zv_sock_t *sock, int timeout_ms, bool (*stop)(void *arg),
                                void *arg) {
    ZV_ASSERT_ARG(sock != nullptr);
    if (sock == nullptr)
        return EINVAL;
    *sock = -1;
    // Set before the name is resolved, so the lookup uses up part of the bound: with 3000 ms
    // allowed and 1000 ms spent resolving, 2000 ms remain for all the addresses together.
    const int64_t deadline = timeout_ms > 0 ? monotonic_ms() + timeout_ms : 0;
    AddrInfo ai;
    int rc = resolve(host, service, family, type, 0, &ai);
    if (rc != 0)
        return rc;
    int err = ECONNREFUSED;
    for (struct addrinfo *a = ai.list; a != nullptr; a = a->ai_next) {
        if (stop != nullptr && stop(arg))
            return ECANCELED;
        zv_sock_t s =
            socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s < 0)
            return errno;
        err = connect_until(s, a, deadline, stop, arg);
        if (err == 0) {
            const int fl = fcntl(s, F_GETFL);
            // Takes off only O_NONBLOCK and keeps the other status flags. The socket is handed
            // over only once this has worked; otherwise it is closed below and the next address is
            // tried.
            if (fl >= 0 && fcntl(s, F_SETFL, fl & ~O_NONBLOCK) == 0) {
                *sock = s;
                return 0;
            }
            err = errno;
        }
        close(s);
        if (err == ECANCELED)
            return err;
        // Once the shared bound has passed, the remaining addresses are skipped and ETIMEDOUT
        // replaces this address's own error. Without a deadline, even a connect that the system
        // timed out moves on to the next address.
        if (deadline != 0 && monotonic_ms() >= deadline)
            return ETIMEDOUT;
    }
    return err;
}

int zv_sock_send_udp_ts(zv_sock_t *sock, const void *data, size_t len, int flags,
                        const zv_sock_addr_t *dst, int level) {
    ZV_ASSERT_ARG(sock != nullptr && (data != nullptr || len == 0));
    if (sock == nullptr || (data == nullptr && len != 0)) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n;
    if (level == ZV_SOCK_TIMER_KERNEL) {
        struct iovec iov = {const_cast<void *>(data), len};
        struct msghdr msg = {};
        if (dst != nullptr) {
            msg.msg_name = const_cast<zv_sock_addr_t *>(dst);
            msg.msg_namelen = addr_len(dst);
        }
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        n = sendmsg(*sock, &msg, flags);
        // Success requires the exact length, so an empty datagram succeeds with a result of 0.
        if (n != static_cast<ssize_t>(len)) {
            if (zv_dbg_level() >= 2)
                zv_dbg("zv_send_udp_pkt_ts(sock_snd_dat,snd_buf), sendmsg");
            return -1;
        }
    } else {
        n = send(*sock, data, len, flags);
        if (n != static_cast<ssize_t>(len)) {
            if (zv_dbg_level() >= 2)
                zv_dbg("zv_send_udp_pkt_ts(sock_snd_dat,snd_buf), send");
            return -1;
        }
    }
    return static_cast<int>(n);
}

int zv_sock_recv_udp_ts(zv_sock_t *sock, void *buf, size_t size, int flags, zv_sock_addr_t *src,
                        int level, struct timeval *tv) {
    ZV_ASSERT_ARG(sock != nullptr && tv != nullptr && (buf != nullptr || size == 0));
    if (sock == nullptr || tv == nullptr || (buf == nullptr && size != 0)) {
        errno = EINVAL;
        return -1;
    }
    if (level == ZV_SOCK_TIMER_KERNEL) {
        // The cmsghdr member is there for alignment: a bare char array could start at an address
        // unsuited to the headers that the CMSG_ macros read through it.
        union {
            char area[CMSG_SPACE(sizeof(struct timeval))];
            struct cmsghdr align;
        } ctl;
        struct iovec iov = {buf, size};
        struct msghdr msg;
        ssize_t n = recv_with_control(*sock, &msg, &iov, src, ctl.area, sizeof(ctl.area), flags);
        if (n < 0) {
            // Kept across the debug line, which may change errno, because the caller reads the
            // cause from errno.
            int err = errno;
            if (zv_dbg_level() > 0)
                zv_dbg("recvmsg(udp_fd) bytes=%d size=%d error=%d", static_cast<int>(n),
                       static_cast<int>(size), err);
            errno = err;
            return -1;
        }
        bool stamped = false;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            // The length is checked as well as the type, so the copy takes exactly one timeval
            // from a record of that size.
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP &&
                c->cmsg_len == CMSG_LEN(sizeof(struct timeval))) {
                memcpy(tv, CMSG_DATA(c), sizeof(*tv));
                stamped = true;
                break;
            }
        }
        // The time of day is taken after the datagram has been received, so it can be later than
        // the real arrival by however long the datagram sat queued.
        if (!stamped) {
            if (zv_dbg_level() > 0)
                zv_dbg("Warning: Extracting timestamp failed, falling back to gettimeofday");
            time_of_day(tv);
        }
        return static_cast<int>(n);
    }
    if (level == ZV_SOCK_TIMER_USER || level == ZV_SOCK_TIMER_USER_ALT) {
        ssize_t n = recv(*sock, buf, size, flags);
        if (n < 0) {
            int err = errno;
            if (zv_dbg_level() > 0)
                zv_dbg("recv(udp_fd) bytes=%d size=%d error=%d", static_cast<int>(n),
                       static_cast<int>(size), err);
            errno = err;
            return -1;
        }
        time_of_day(tv);
        return static_cast<int>(n);
    }
    if (zv_dbg_level() > 0)
        zv_dbg("invalid timer precision level");
    errno = EINVAL;
    return -1;
}

int zv_sock_set_recvmsg_dstaddr(zv_sock_t *sock) {
    ZV_ASSERT_ARG(sock != nullptr);
    if (sock == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int on = 1;
    // The setter hands back the error as its result; it is moved into errno below to match the -1
    // convention of the datagram calls.
    int rc = zv_sock_set_ip_pktinfo(sock, &on);
    if (rc != 0) {
        if (zv_dbg_level() >= 2)
            zv_dbg("zv_sock_set_recvmsg_dstaddr: setsockopt(sock, IPPROTO_IP, IP_RECVDSTADDR) "
                   "errno %d",
                   rc);
        errno = rc;
        return -1;
    }
    return 0;
}

int zv_sock_recvmsg_dstaddr(zv_sock_t *sock, int is_ipv6, void *buf, size_t size, int flags,
                            zv_sock_addr_t *src, char *text, size_t text_size) {
    (void)is_ipv6;
    ZV_ASSERT_ARG(sock != nullptr && text != nullptr && (buf != nullptr || size == 0));
    if (sock == nullptr || text == nullptr || (buf == nullptr && size != 0)) {
        errno = EINVAL;
        return -1;
    }
    union {
        // Room for a single IP_PKTINFO record. If other control data is switched on for the socket
        // and does not fit, the kernel sets MSG_CTRUNC and the call ends with EPROTO.
        char area[CMSG_SPACE(sizeof(struct in_pktinfo))];
        struct cmsghdr align;
    } ctl;
    struct iovec iov = {buf, size};
    struct msghdr msg;
    ssize_t n = recv_with_control(*sock, &msg, &iov, src, ctl.area, sizeof(ctl.area), flags);
    if (n < 0) {
        int err = errno;
        if (zv_dbg_level() >= 2)
            zv_dbg("zv_sock_recvmsg_dstaddr: recvmsg failed errno=%d", err);
        errno = err;
        return -1;
    }
    // By now recvmsg has taken the datagram off the queue (unless |flags| asked for a peek), so a
    // caller that gets EPROTO cannot fetch it by calling again.
    if (msg.msg_controllen < sizeof(struct cmsghdr) || (msg.msg_flags & MSG_CTRUNC) != 0) {
        if (zv_dbg_level() >= 2)
            zv_dbg("zv_sock_recvmsg_dstaddr: ctrlmsg broken, len=%d minlen=%d",
                   static_cast<int>(msg.msg_controllen), static_cast<int>(sizeof(struct cmsghdr)));
        errno = EPROTO;
        return -1;
    }
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO ||
            c->cmsg_len != CMSG_LEN(sizeof(struct in_pktinfo)))
            continue;
        struct in_pktinfo info;
        memcpy(&info, CMSG_DATA(c), sizeof(info));
        char dotted[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &info.ipi_addr, dotted, sizeof(dotted)) == nullptr)
            return -1;
        // A cut address would name another host: refuse instead.
        if (zv_str_ncpy(text, dotted, text_size) != 0) {
            errno = ENOSPC;
            return -1;
        }
        return static_cast<int>(n);
    }
    if (zv_dbg_level() >= 2)
        zv_dbg("zv_sock_recvmsg_dstaddr: unable to retrieve ctr msg");
    errno = EPROTO;
    return -1;
}

} // extern "C"
