/*
 * zv_sock.cpp - socket handles, options, the time-stamp probe and select
 * records waited on with ppoll.
 */
#include "zv_sock.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <vector>

#include "zv_log.h"

namespace {

// Common end of the setters. The explicit null test does the refusing, so a null socket or value
// ends in EINVAL whatever ZV_ASSERT_ARG does. Wrappers can therefore pass their pointers straight
// through and leave the check to this function.
int set_opt(zv_sock_t *sock, int level, int name, const void *value, socklen_t len) {
    ZV_ASSERT_ARG(sock != nullptr && value != nullptr);
    if (sock == nullptr || value == nullptr)
        return EINVAL;
    if (setsockopt(*sock, level, name, value, len) != 0)
        return errno;
    return 0;
}

// Counterpart of set_opt for reading. The length the kernel reports back is dropped, so a caller
// whose option may come back shorter than asked has to prefill the value, as get_int and the IP
// options getter do.
int get_opt(zv_sock_t *sock, int level, int name, void *value, socklen_t len) {
    ZV_ASSERT_ARG(sock != nullptr && value != nullptr);
    if (sock == nullptr || value == nullptr)
        return EINVAL;
    socklen_t got = len;
    if (getsockopt(*sock, level, name, value, &got) != 0)
        return errno;
    return 0;
}

int set_int(zv_sock_t *sock, int level, int name, const int *value) {
    return set_opt(sock, level, name, value, sizeof(int));
}

// Zeroes the result first, so after a failed call the caller reads 0 and not stale memory. A null
// result pointer skips that step and is refused by get_opt.
int get_int(zv_sock_t *sock, int level, int name, int *value) {
    if (value != nullptr)
        *value = 0;
    return get_opt(sock, level, name, value, sizeof(int));
}

// Narrows the 64-bit size to the int setsockopt expects. 2147483647 still passes; 2147483648 is
// refused with EINVAL before the kernel is asked.
int set_size(zv_sock_t *sock, int name, const uint64_t *bytes) {
    ZV_ASSERT_ARG(bytes != nullptr);
    if (bytes == nullptr)
        return EINVAL;
    // The kernel takes an int; a larger value would be cut to a different one.
    if (*bytes > static_cast<uint64_t>(INT_MAX))
        return EINVAL;
    int v = static_cast<int>(*bytes);
    return set_opt(sock, SOL_SOCKET, name, &v, sizeof(v));
}

// Unlike get_int, a failure leaves the caller's value untouched: the option is read into a local
// int and widened only on success. A negative reading is stored as 0, since a direct cast would
// turn it into a huge unsigned number.
int get_size(zv_sock_t *sock, int name, uint64_t *bytes) {
    ZV_ASSERT_ARG(bytes != nullptr);
    if (bytes == nullptr)
        return EINVAL;
    int v = 0;
    int rc = get_opt(sock, SOL_SOCKET, name, &v, sizeof(v));
    if (rc == 0)
        *bytes = v < 0 ? 0 : static_cast<uint64_t>(v);
    return rc;
}

// Serves the queue-size queries. The answer goes through a local, so the caller's value changes
// only when the ioctl succeeds.
int ioctl_int(zv_sock_t *sock, unsigned long request, int *out) {
    ZV_ASSERT_ARG(sock != nullptr && out != nullptr);
    if (sock == nullptr || out == nullptr)
        return EINVAL;
    int v = 0;
    if (ioctl(*sock, request, &v) != 0)
        return errno;
    *out = v;
    return 0;
}

// Read-modify-write of the status flags, so flags such as O_APPEND survive. The two fcntl calls
// are not atomic together: a change another thread makes to the flags in between can be
// overwritten.
int set_flag(zv_sock_t *sock, bool nonblocking) {
    ZV_ASSERT_ARG(sock != nullptr);
    if (sock == nullptr)
        return EINVAL;
    int flags = fcntl(*sock, F_GETFL);
    if (flags < 0)
        return errno;
    int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    // The second system call is skipped when the socket is already in the requested mode.
    if (wanted != flags && fcntl(*sock, F_SETFL, wanted) != 0)
        return errno;
    return 0;
}

/* --- select records --- */

constexpr int kWords = ZV_SELECT_SETSIZE / 64;

// Descriptor fd lives in word fd / 64 at bit fd % 64: 70 is bit 6 of word 1. The caller must keep
// fd within 0..ZV_SELECT_SETSIZE-1, as nothing is checked here.
inline bool bit_get(const uint64_t *bits, int fd) {
    return (bits[fd / 64] >> (fd % 64)) & 1u;
}

inline void bit_put(uint64_t *bits, int fd, bool on) {
    // The one must be 64 bits wide; a plain int shifted by 32 or more would be undefined.
    uint64_t mask = uint64_t{1} << (fd % 64);
    if (on)
        bits[fd / 64] |= mask;
    else
        bits[fd / 64] &= ~mask;
}

// Linear search for the slot of a descriptor at or above ZV_SELECT_SETSIZE, or -1 when it is not
// wanted. The second loop bound keeps the scan inside the array whatever high_count holds.
int high_index(const zv_select_set_t *set, int fd) {
    for (uint32_t i = 0; i < set->high_count && i < ZV_SELECT_HIGH_MAX; ++i)
        if (set->high_fd[i] == fd)
            return static_cast<int>(i);
    return -1;
}

// The high list is looked at first because each entry there exceeds every descriptor the bit words
// can hold; the words matter only when that list is empty. The list is unordered, so all of it is
// scanned.
int highest_wanted(const zv_select_set_t *set) {
    int best = -1;
    for (uint32_t i = 0; i < set->high_count && i < ZV_SELECT_HIGH_MAX; ++i)
        best = std::max(best, set->high_fd[i]);
    if (best >= 0)
        return best;
    // Scans from the top word down and stops at the first one with a bit set. With only descriptor
    // 70 wanted, word 1 is 0x40, which has 57 leading zeros, giving 64 + 63 - 57 = 70. The test
    // for zero is required, as __builtin_clzll(0) is undefined.
    for (int w = kWords - 1; w >= 0; --w)
        if (set->wanted[w] != 0)
            return w * 64 + 63 - __builtin_clzll(set->wanted[w]);
    return -1;
}

// Same search as highest_wanted over the ready marks. A high descriptor counts only when its
// high_ready entry is set, so the low words can still decide while high descriptors are wanted but
// idle.
int highest_ready(const zv_select_set_t *set) {
    int best = -1;
    for (uint32_t i = 0; i < set->high_count && i < ZV_SELECT_HIGH_MAX; ++i)
        if (set->high_ready[i])
            best = std::max(best, set->high_fd[i]);
    if (best >= 0)
        return best;
    for (int w = kWords - 1; w >= 0; --w)
        if (set->ready[w] != 0)
            return w * 64 + 63 - __builtin_clzll(set->ready[w]);
    return -1;
}

// Calls fn once per wanted descriptor: the low ones in ascending order, then the high ones in list
// order. It relies on max_fd being at least the highest wanted bit, since words beyond it are not
// visited. fn must not add or remove wanted descriptors; changing ready marks is fine.
template <typename Fn> void for_each_wanted(const zv_select_set_t *set, Fn fn) {
    int top = std::min(set->max_fd, ZV_SELECT_SETSIZE - 1);
    // The test on top is what skips an empty set: with max_fd -1, top / 64 rounds to 0, and word 0
    // would otherwise be visited.
    for (int w = 0; top >= 0 && w <= top / 64; ++w) {
        uint64_t bits = set->wanted[w];
        while (bits != 0) {
            int b = __builtin_ctzll(bits);
            // Clears the lowest set bit, the one just found, so the loop runs once per wanted
            // descriptor and not 64 times per word. For example 0b1010 yields 1, becomes 0b1000,
            // then yields 3.
            bits &= bits - 1;
            fn(w * 64 + b);
        }
    }
    for (uint32_t i = 0; i < set->high_count && i < ZV_SELECT_HIGH_MAX; ++i)
        fn(set->high_fd[i]);
}

// Forgets the last result but keeps the wanted descriptors and max_fd, which is what lets a record
// be waited on repeatedly.
void clear_ready(zv_select_set_t *set) {
    memset(set->ready, 0, sizeof(set->ready));
    memset(set->high_ready, 0, sizeof(set->high_ready));
    set->max_ready_fd = -1;
}

// What select would report for each kind of set, from poll's event bits.
constexpr short kReadReady = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
// POLLERR is here as well, so a socket error wakes a writer. POLLHUP is not, so a hang-up alone
// marks a descriptor readable but not writable.
constexpr short kWriteReady = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR;
constexpr short kExceptReady = POLLPRI;

} // namespace

extern "C" {

int zv_sock_init(void) {
    return 0;
}

void zv_sock_fini(void) {}

// A peer may already have dropped the connection, so ENOTCONN counts as done and teardown code
// need not treat it as an error.
int zv_sock_shutdown(zv_sock_t *sock, int how) {
    ZV_ASSERT_ARG(sock != nullptr);
    if (sock == nullptr)
        return EINVAL;
    if (shutdown(*sock, how) != 0 && errno != ENOTCONN)
        return errno;
    return 0;
}

int zv_sock_shutdown_rw(zv_sock_t *sock) {
    return zv_sock_shutdown(sock, SHUT_RDWR);
}

int zv_sock_close(zv_sock_t *sock) {
    ZV_ASSERT_ARG(sock != nullptr);
    if (sock == nullptr)
        return EINVAL;
    if (close(*sock) != 0) {
        // Saved at once, before anything else can change errno.
        int err = errno;
        // Linux releases the descriptor whatever else close reports (EINTR,
        // EIO): keeping the number would let a retry close someone else's.
        if (err != EBADF)
            *sock = -1;
        // EBADF is the one error after which the handle keeps its number; after any other error it
        // is already -1, so a second call fails with EBADF instead of closing a reused descriptor.
        return err;
    }
    *sock = -1;
    return 0;
}

int zv_sock_ioctl(zv_sock_t *sock, unsigned long request, void *arg) {
    ZV_ASSERT_ARG(sock != nullptr);
    if (sock == nullptr)
        return EINVAL;
    if (ioctl(*sock, request, arg) != 0)
        return errno;
    return 0;
}

int zv_sock_set_blocking(zv_sock_t *sock) {
    return set_flag(sock, false);
}

int zv_sock_set_nonblocking(zv_sock_t *sock) {
    return set_flag(sock, true);
}

// The stored value is the raw O_NONBLOCK bit, so test it for non-zero and do not compare it with
// 1. It is written only on success.
int zv_sock_get_nonblocking(zv_sock_t *sock, int *out) {
    ZV_ASSERT_ARG(sock != nullptr && out != nullptr);
    if (sock == nullptr || out == nullptr)
        return EINVAL;
    int flags = fcntl(*sock, F_GETFL);
    if (flags < 0)
        return errno;
    *out = flags & O_NONBLOCK;
    return 0;
}

int zv_sock_is_nonblocking_safe(void) {
    return 0;
}

int zv_sock_set_rcvbuf(zv_sock_t *sock, const uint64_t *bytes) {
    return set_size(sock, SO_RCVBUF, bytes);
}
int zv_sock_get_rcvbuf(zv_sock_t *sock, uint64_t *bytes) {
    return get_size(sock, SO_RCVBUF, bytes);
}
int zv_sock_set_rcvlowat(zv_sock_t *sock, const uint64_t *bytes) {
    return set_size(sock, SO_RCVLOWAT, bytes);
}
int zv_sock_get_rcvlowat(zv_sock_t *sock, uint64_t *bytes) {
    return get_size(sock, SO_RCVLOWAT, bytes);
}
int zv_sock_set_sndbuf(zv_sock_t *sock, const uint64_t *bytes) {
    return set_size(sock, SO_SNDBUF, bytes);
}
int zv_sock_get_sndbuf(zv_sock_t *sock, uint64_t *bytes) {
    return get_size(sock, SO_SNDBUF, bytes);
}
int zv_sock_set_sndlowat(zv_sock_t *sock, const uint64_t *bytes) {
    return set_size(sock, SO_SNDLOWAT, bytes);
}
int zv_sock_get_sndlowat(zv_sock_t *sock, uint64_t *bytes) {
    return get_size(sock, SO_SNDLOWAT, bytes);
}

// Linger is switched on even for 0 seconds. On a TCP socket that combination makes close drop
// unsent data and reset the connection, so 0 does not mean "no linger"; this interface offers no
// way to switch linger off.
int zv_sock_set_linger(zv_sock_t *sock, const uint16_t *seconds) {
    ZV_ASSERT_ARG(seconds != nullptr);
    if (seconds == nullptr)
        return EINVAL;
    struct linger l = {};
    l.l_onoff = 1;
    l.l_linger = *seconds;
    return set_opt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

// l_onoff is not passed on, so a result of 0 cannot tell linger being off from linger being on
// with no wait.
int zv_sock_get_linger(zv_sock_t *sock, int *seconds) {
    ZV_ASSERT_ARG(seconds != nullptr);
    if (seconds == nullptr)
        return EINVAL;
    struct linger l = {};
    int rc = get_opt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    if (rc == 0)
        *seconds = l.l_linger;
    return rc;
}

int zv_sock_set_reuseaddr(zv_sock_t *sock, const int *on) {
    return set_int(sock, SOL_SOCKET, SO_REUSEADDR, on);
}
int zv_sock_get_reuseaddr(zv_sock_t *sock, int *on) {
    return get_int(sock, SOL_SOCKET, SO_REUSEADDR, on);
}
// Two errors are involved: the return value says whether the query worked, and the stored value is
// the socket's own pending error, 0 when there is none. Check the return value first, because a
// failed query also stores 0.
int zv_sock_get_error(zv_sock_t *sock, int *err) {
    return get_int(sock, SOL_SOCKET, SO_ERROR, err);
}
int zv_sock_set_broadcast(zv_sock_t *sock, const int *on) {
    return set_int(sock, SOL_SOCKET, SO_BROADCAST, on);
}
int zv_sock_get_broadcast(zv_sock_t *sock, int *on) {
    return get_int(sock, SOL_SOCKET, SO_BROADCAST, on);
}
int zv_sock_set_timestamp(zv_sock_t *sock, const int *on) {
    return set_int(sock, SOL_SOCKET, SO_TIMESTAMP, on);
}
int zv_sock_get_timestamp(zv_sock_t *sock, int *on) {
    return get_int(sock, SOL_SOCKET, SO_TIMESTAMP, on);
}
// Despite its name this is the socket-level SO_KEEPALIVE switch. The probe count, idle time and
// interval set further down have an effect only while it is on.
int zv_sock_set_tcp_keepalive(zv_sock_t *sock, const int *on) {
    return set_int(sock, SOL_SOCKET, SO_KEEPALIVE, on);
}
int zv_sock_get_tcp_keepalive(zv_sock_t *sock, int *on) {
    return get_int(sock, SOL_SOCKET, SO_KEEPALIVE, on);
}
int zv_sock_get_type(zv_sock_t *sock, int *type) {
    return get_int(sock, SOL_SOCKET, SO_TYPE, type);
}
int zv_sock_set_priority(zv_sock_t *sock, const int *priority) {
    return set_int(sock, SOL_SOCKET, SO_PRIORITY, priority);
}
int zv_sock_get_priority(zv_sock_t *sock, int *priority) {
    return get_int(sock, SOL_SOCKET, SO_PRIORITY, priority);
}

int zv_sock_set_bindtodevice(zv_sock_t *sock, const char *ifname) {
    ZV_ASSERT_ARG(ifname != nullptr);
    if (ifname == nullptr)
        return EINVAL;
    // The scan stops after ZV_SOCK_IFNAMSIZ bytes, so an unterminated buffer is not read past that
    // point. A name of 15 characters passes; 16 without a terminator gives 16 and is refused. An
    // empty name gives length 0, which unbinds.
    size_t len = strnlen(ifname, ZV_SOCK_IFNAMSIZ);
    if (len >= ZV_SOCK_IFNAMSIZ)
        return EINVAL;
    return set_opt(sock, SOL_SOCKET, SO_BINDTODEVICE, ifname, static_cast<socklen_t>(len));
}

// Calls getsockopt directly because the returned length is needed, and get_opt discards it. The
// name is read into a zeroed local buffer, so the caller's buffer is written only on success.
int zv_sock_get_bindtodevice(zv_sock_t *sock, char *ifname) {
    ZV_ASSERT_ARG(sock != nullptr && ifname != nullptr);
    if (sock == nullptr || ifname == nullptr)
        return EINVAL;
    char name[ZV_SOCK_IFNAMSIZ + 1] = {};
    socklen_t len = ZV_SOCK_IFNAMSIZ;
    if (getsockopt(*sock, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0)
        return errno;
    // Capped at 15 so the terminator always fits in the caller's 16 bytes. When the kernel reports
    // length 0 for an unbound socket, nothing is copied and the result is an empty string.
    size_t n = std::min<size_t>(len, ZV_SOCK_IFNAMSIZ - 1);
    memcpy(ifname, name, n);
    ifname[n] = '\0';
    return 0;
}

int zv_sock_set_ip_options(zv_sock_t *sock, const uint32_t *options) {
    return set_opt(sock, IPPROTO_IP, IP_OPTIONS, options, sizeof(*options));
}

// Prefilled with 0 because a socket without IP options yields no bytes, and get_opt does not
// report a short answer.
int zv_sock_get_ip_options(zv_sock_t *sock, uint32_t *options) {
    if (options != nullptr)
        *options = 0;
    return get_opt(sock, IPPROTO_IP, IP_OPTIONS, options, sizeof(*options));
}

int zv_sock_set_ip_tos(zv_sock_t *sock, const int *tos) {
    return set_int(sock, IPPROTO_IP, IP_TOS, tos);
}
int zv_sock_get_ip_tos(zv_sock_t *sock, int *tos) {
    return get_int(sock, IPPROTO_IP, IP_TOS, tos);
}
int zv_sock_set_ip_ttl(zv_sock_t *sock, const int *ttl) {
    return set_int(sock, IPPROTO_IP, IP_TTL, ttl);
}
int zv_sock_get_ip_ttl(zv_sock_t *sock, int *ttl) {
    return get_int(sock, IPPROTO_IP, IP_TTL, ttl);
}
int zv_sock_set_ip_mcast_loop(zv_sock_t *sock, const int *on) {
    return set_int(sock, IPPROTO_IP, IP_MULTICAST_LOOP, on);
}
int zv_sock_get_ip_mcast_loop(zv_sock_t *sock, int *on) {
    return get_int(sock, IPPROTO_IP, IP_MULTICAST_LOOP, on);
}
int zv_sock_set_ip_mcast_ttl(zv_sock_t *sock, const int *ttl) {
    return set_int(sock, IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}
int zv_sock_get_ip_mcast_ttl(zv_sock_t *sock, int *ttl) {
    return get_int(sock, IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}
int zv_sock_set_ip_pktinfo(zv_sock_t *sock, const int *on) {
    return set_int(sock, IPPROTO_IP, IP_PKTINFO, on);
}
int zv_sock_get_ip_pktinfo(zv_sock_t *sock, int *on) {
    return get_int(sock, IPPROTO_IP, IP_PKTINFO, on);
}
int zv_sock_set_ip_rcverr(zv_sock_t *sock, const int *on) {
    return set_int(sock, IPPROTO_IP, IP_RECVERR, on);
}
int zv_sock_get_ip_rcverr(zv_sock_t *sock, int *on) {
    return get_int(sock, IPPROTO_IP, IP_RECVERR, on);
}

// Maps the flag to a kernel mode: 0 becomes IP_PMTUDISC_DONT and any other value IP_PMTUDISC_DO.
// The kernel's own mode numbers must not be passed in, since each non-zero one would end up as
// IP_PMTUDISC_DO.
int zv_sock_set_ip_mtudiscover(zv_sock_t *sock, const int *on) {
    ZV_ASSERT_ARG(on != nullptr);
    if (on == nullptr)
        return EINVAL;
    int mode = *on ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    return set_int(sock, IPPROTO_IP, IP_MTU_DISCOVER, &mode);
}

int zv_sock_get_ip_mtudiscover(zv_sock_t *sock, int *on) {
    ZV_ASSERT_ARG(on != nullptr);
    if (on == nullptr)
        return EINVAL;
    int mode = 0;
    int rc = get_int(sock, IPPROTO_IP, IP_MTU_DISCOVER, &mode);
    // Several modes fold into two answers. A socket left in IP_PMTUDISC_WANT, where the kernel
    // decides per route, reads as 0, so writing the value back would not restore that mode.
    if (rc == 0)
        *on = (mode == IP_PMTUDISC_DO || mode == IP_PMTUDISC_PROBE) ? 1 : 0;
    return rc;
}

int zv_sock_set_ip_mcast_if(zv_sock_t *sock, const struct in_addr *addr) {
    return set_opt(sock, IPPROTO_IP, IP_MULTICAST_IF, addr, sizeof(*addr));
}

int zv_sock_get_ip_mcast_if(zv_sock_t *sock, struct in_addr *addr) {
    if (addr != nullptr)
        addr->s_addr = 0;
    return get_opt(sock, IPPROTO_IP, IP_MULTICAST_IF, addr, sizeof(*addr));
}

int zv_sock_add_ip_mcast_membership(zv_sock_t *sock, const struct ip_mreq *mreq) {
    return set_opt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, mreq, sizeof(*mreq));
}

// The request should name the same group and interface as the join; a membership that is not found
// makes the kernel report an error.
int zv_sock_drp_ip_mcast_membership(zv_sock_t *sock, const struct ip_mreq *mreq) {
    return set_opt(sock, IPPROTO_IP, IP_DROP_MEMBERSHIP, mreq, sizeof(*mreq));
}

int zv_sock_set_tcp_nodelay(zv_sock_t *sock, const int *on) {
    return set_int(sock, IPPROTO_TCP, TCP_NODELAY, on);
}
int zv_sock_get_tcp_nodelay(zv_sock_t *sock, int *on) {
    return get_int(sock, IPPROTO_TCP, TCP_NODELAY, on);
}
int zv_sock_set_tcp_keepcnt(zv_sock_t *sock, const int *count) {
    return set_int(sock, IPPROTO_TCP, TCP_KEEPCNT, count);
}
int zv_sock_get_tcp_keepcnt(zv_sock_t *sock, int *count) {
    return get_int(sock, IPPROTO_TCP, TCP_KEEPCNT, count);
}
int zv_sock_set_tcp_keepidl(zv_sock_t *sock, const int *seconds) {
    return set_int(sock, IPPROTO_TCP, TCP_KEEPIDLE, seconds);
}
int zv_sock_get_tcp_keepidl(zv_sock_t *sock, int *seconds) {
    return get_int(sock, IPPROTO_TCP, TCP_KEEPIDLE, seconds);
}
int zv_sock_set_tcp_keepitvl(zv_sock_t *sock, const int *seconds) {
    return set_int(sock, IPPROTO_TCP, TCP_KEEPINTVL, seconds);
}
int zv_sock_get_tcp_keepitvl(zv_sock_t *sock, int *seconds) {
    return get_int(sock, IPPROTO_TCP, TCP_KEEPINTVL, seconds);
}
// Not the same as zv_sock_set_linger: this limits how long an orphaned connection stays in
// FIN_WAIT2, while SO_LINGER governs what close does with unsent data.
int zv_sock_set_tcp_linger(zv_sock_t *sock, const int *seconds) {
    return set_int(sock, IPPROTO_TCP, TCP_LINGER2, seconds);
}
int zv_sock_get_tcp_linger(zv_sock_t *sock, int *seconds) {
    return get_int(sock, IPPROTO_TCP, TCP_LINGER2, seconds);
}

int zv_sock_get_tcp_inq_size(zv_sock_t *sock, int *bytes) {
    return ioctl_int(sock, FIONREAD, bytes);
}

int zv_sock_get_tcp_outq_size(zv_sock_t *sock, int *bytes) {
    return ioctl_int(sock, SIOCOUTQ, bytes);
}

// Failing to switch time stamps is an answer, not an error: it yields ZV_SOCK_TIMER_USER_ALT and
// still returns 0. Only null arguments give EINVAL. The probe turns off time stamps the caller had
// enabled earlier, so run it before enabling them.
int zv_sock_timer_level(zv_sock_t *sock, int *level) {
    ZV_ASSERT_ARG(sock != nullptr && level != nullptr);
    if (sock == nullptr || level == nullptr)
        return EINVAL;
    int on = 1;
    if (zv_sock_set_timestamp(sock, &on) != 0) {
        if (zv_dbg_level() >= 2)
            zv_dbg("setsockopt(SO_TIMESTAMP,1) failed");
        *level = ZV_SOCK_TIMER_USER_ALT;
        return 0;
    }
    on = 0;
    // Switching back off is part of the probe: level 1 is reported only when both directions work.
    if (zv_sock_set_timestamp(sock, &on) != 0) {
        if (zv_dbg_level() >= 2)
            zv_dbg("setsockopt(SO_TIMESTAMP,0) failed");
        *level = ZV_SOCK_TIMER_USER_ALT;
        return 0;
    }
    *level = ZV_SOCK_TIMER_KERNEL;
    return 0;
}

void zv_select_fd_zero(zv_select_set_t *set) {
    ZV_ASSERT_ARG(set != nullptr);
    if (set == nullptr)
        return;
    memset(set, 0, sizeof(*set));
    // Zeroing alone is not enough, because 0 is a valid descriptor; -1 marks both sets as empty.
    set->max_fd = -1;
    set->max_ready_fd = -1;
}

// The ready mark is set together with the wanted one, so zv_select_fd_isset answers true right
// after adding, as FD_ISSET does after FD_SET. The next wait replaces the mark with the real
// state.
int zv_select_fd_set(int fd, zv_select_set_t *set) {
    ZV_ASSERT_ARG(set != nullptr && fd >= 0);
    if (set == nullptr || fd < 0)
        return EINVAL;
    if (fd < ZV_SELECT_SETSIZE) {
        bit_put(set->wanted, fd, true);
        bit_put(set->ready, fd, true);
    } else {
        // Looking up the slot first keeps high descriptors unique: adding 2000 twice uses one
        // slot, and succeeds even when the list is full.
        int idx = high_index(set, fd);
        if (idx < 0) {
            ZV_ASSERT_ARG(set->high_count < ZV_SELECT_HIGH_MAX);
            if (set->high_count >= ZV_SELECT_HIGH_MAX)
                return ENOSPC;
            idx = static_cast<int>(set->high_count++);
            set->high_fd[idx] = fd;
        }
        set->high_ready[idx] = 1;
    }
    if (fd > set->max_fd)
        set->max_fd = fd;
    return 0;
}

void zv_select_fd_clr(int fd, zv_select_set_t *set) {
    ZV_ASSERT_ARG(set != nullptr && fd >= 0);
    if (set == nullptr || fd < 0)
        return;
    if (fd < ZV_SELECT_SETSIZE) {
        bit_put(set->wanted, fd, false);
        bit_put(set->ready, fd, false);
    } else {
        int idx = high_index(set, fd);
        if (idx < 0)
            return;
        // The last entry moves into the freed slot, which keeps the list dense without shifting.
        // Descriptor and ready mark must move together, as they are matched by index. Removing
        // 2000 from {2000, 3000, 4000} leaves {4000, 3000}. When the entry is itself the last, the
        // copy changes nothing.
        uint32_t last = set->high_count - 1;
        set->high_fd[idx] = set->high_fd[last];
        set->high_ready[idx] = set->high_ready[last];
        set->high_fd[last] = 0;
        set->high_ready[last] = 0;
        set->high_count = last;
    }
    // Done after the removal, so the search cannot find fd again. The scan is needed only when the
    // highest one went; removing any other descriptor leaves the maximum valid.
    if (fd == set->max_fd)
        set->max_fd = highest_wanted(set);
    if (fd == set->max_ready_fd)
        set->max_ready_fd = highest_ready(set);
}

// Reads the ready marks, not the wanted ones. A null record or negative descriptor quietly gives
// 0, with no assertion, unlike the functions that change a record.
int zv_select_fd_isset(int fd, const zv_select_set_t *set) {
    if (set == nullptr || fd < 0)
        return 0;
    if (fd < ZV_SELECT_SETSIZE)
        return bit_get(set->ready, fd) ? 1 : 0;
    int idx = high_index(set, fd);
    return idx >= 0 && set->high_ready[idx] ? 1 : 0;
}

int zv_select_fd_atidx(int index, const zv_select_set_t *set) {
    (void)set;
    return index;
}

// Gathers the wanted descriptors of all records into one poll list, waits, then writes the results
// back per record. Errors found before the wait (EINVAL, ENOMEM) leave the ready sets as they
// were; from the wait on they have been cleared, so EINTR or EBADF leaves them empty.
int zv_select(zv_select_set_t *rset, zv_select_set_t *wset, zv_select_set_t *eset,
              const struct timeval *timeout, int *count) {
    if (count != nullptr)
        *count = 0;

    struct timespec ts = {};
    if (timeout != nullptr) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0)
            return EINVAL;
        // select accepts microseconds beyond one second; so do we.
        ts.tv_sec = timeout->tv_sec + timeout->tv_usec / 1000000;
        // ppoll requires nanoseconds below one second, hence the split: 2500000 microseconds
        // become 2 seconds and 500000000 nanoseconds.
        ts.tv_nsec = (timeout->tv_usec % 1000000) * 1000;
    }

    zv_select_set_t *sets[3] = {rset, wset, eset};
    // POLLERR and POLLHUP need not be requested; poll reports them regardless, and the masks in
    // readies sort out which record they count for.
    const short wants[3] = {POLLIN, POLLOUT, POLLPRI};
    const short readies[3] = {kReadReady, kWriteReady, kExceptReady};

    std::vector<struct pollfd> fds;
    // An exception must not escape through this C interface, so running out of memory while the
    // list grows becomes ENOMEM.
    try {
        for (int k = 0; k < 3; ++k) {
            if (sets[k] == nullptr)
                continue;
            for_each_wanted(sets[k], [&](int fd) { fds.push_back({fd, wants[k], 0}); });
        }
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    // One entry per descriptor, asking for everything the sets want of it.
    std::sort(fds.begin(), fds.end(), [](const pollfd &a, const pollfd &b) { return a.fd < b.fd; });
    // Merges neighbours in place; n never passes i, so no unread entry is overwritten. Descriptor
    // 5 wanted for reading and writing plus 7 for reading sorts to 5, 5, 7 and shrinks to two
    // entries, the first asking for POLLIN and POLLOUT.
    size_t n = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
        if (n > 0 && fds[n - 1].fd == fds[i].fd)
            fds[n - 1].events |= fds[i].events;
        else
            fds[n++] = fds[i];
    }
    fds.resize(n);

    for (auto *set : sets)
        if (set != nullptr)
            clear_ready(set);

    // With no descriptors this is a plain sleep for the time-out, or until a signal when there is
    // none. The null signal mask leaves the thread's mask unchanged.
    int rc = ppoll(fds.empty() ? nullptr : fds.data(), fds.size(),
                   timeout != nullptr ? &ts : nullptr, nullptr);
    if (rc < 0)
        return errno;
    if (rc == 0)
        return 0;

    // Checked over the whole list before any result is written, so one closed descriptor fails the
    // call without partial results. poll reports it in revents, not as a failure of its own.
    for (const auto &p : fds)
        if (p.revents & POLLNVAL)
            return EBADF;

    int total = 0;
    for (int k = 0; k < 3; ++k) {
        zv_select_set_t *set = sets[k];
        if (set == nullptr)
            continue;
        for_each_wanted(set, [&](int fd) {
            // The binary search depends on the list still being sorted and free of duplicates
            // after the merge.
            auto it = std::lower_bound(fds.begin(), fds.end(), fd,
                                       [](const pollfd &p, int v) { return p.fd < v; });
            if (it == fds.end() || it->fd != fd || (it->revents & readies[k]) == 0)
                return;
            // Counted per record, as select does: a descriptor both readable and writable and
            // wanted in rset and wset adds 2.
            ++total;
            if (fd < ZV_SELECT_SETSIZE)
                bit_put(set->ready, fd, true);
            else
                set->high_ready[high_index(set, fd)] = 1;
        });
        // Computed after the marks are written, since it scans them; it gives -1 for a record in
        // which nothing became ready.
        set->max_ready_fd = highest_ready(set);
    }
    if (count != nullptr)
        *count = total;
    return 0;
}

} // extern "C"
