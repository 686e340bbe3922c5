/*
 * vrel_bwmeas.cpp - bandwidth measurement with packet pairs.
 */
#include "vrel_bwmeas.h"

#include <arpa/inet.h>
#include <errno.h>
#include <math.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "vrel.h"
#include "vrel_error.h"
#include "vrel_mtu.h"
#include "vrel_pdu_types.h"
#include "zv_endian.h"
#include "zv_log.h"
#include "zv_time.h"

namespace {

// Estimates the capacity of a network path from the spacing that two back-to-back datagrams have
// on arrival. The probing end sends numbered pairs at a paced rate; the receiving end stamps
// arrivals, keeps recent pairs in a ring, removes clock skew and derives bits per second from a
// pair with little delay. That result travels back over the control channel in a fixed-length
// STOP, which also ends the probing. Packet times are 32-bit microsecond counts since each end's
// start and are compared by wrapping subtraction, whereas deadlines and pacing run on the
// monotonic clock.
constexpr int32_t k_stop_tmout_ms = 10000;
constexpr int k_calib_rounds = 50;

uint64_t mono_usec() {
    return zv_time_clock_usec(CLOCK_MONOTONIC);
}

// Pair pacing needs nanoseconds: at a bounded rate of 10,000,000 Kbps a 1464-byte probe has a pair
// period of 2342 ns, which whole microseconds would shorten to 2000.
uint64_t mono_nsec() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

/* Microseconds from |start| to the wall-clock time |t|. */
int64_t usec_since(const struct timeval &start, const struct timespec &t) {
    // The microsecond part may be negative and then borrows from the seconds: from 10.900000 to
    // 11.100000 it is 1000000 - 800000 = 200000.
    return (static_cast<int64_t>(t.tv_sec) - start.tv_sec) * 1000000 +
           (static_cast<int64_t>(t.tv_nsec) / 1000 - start.tv_usec);
}

// An all-zero start stands for the present moment, read afresh on each call. The measuring loops
// therefore take the origin once and keep it. Since build_bw_probe_msg asks again for each probe,
// ctx->start must be set for send times to advance from pair to pair.
struct timeval origin_of(const vrel_bwmeas_t *ctx) {
    struct timeval t = ctx->start;
    if (t.tv_sec == 0 && t.tv_usec == 0)
        gettimeofday(&t, nullptr);
    return t;
}

// The cast keeps the low 32 bits, so the count wraps after about 71 minutes. Users of these times
// subtract them and read the difference as signed, which survives a wrap.
uint32_t now_since(const struct timeval &start) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint32_t>(usec_since(start, t));
}

/* The monotonic time at which |timeout| us since |start| are over. */
uint64_t deadline_of(const struct timeval &start, uint64_t timeout) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    // The origin is a wall-clock time, but the result is monotonic, so a clock step during the
    // measurement does not move the deadline. An origin in the future counts as nothing elapsed.
    int64_t gone = usec_since(start, t);
    if (gone < 0)
        gone = 0;
    uint64_t now = mono_usec();
    // Comparing first keeps the unsigned subtraction from wrapping. With a timeout of 2000000 and
    // 500000 gone, the deadline is 1500000 us from now; once the time is used up it is now, and
    // the loops that test it do not start.
    return static_cast<uint64_t>(gone) >= timeout ? now : now + (timeout - gone);
}

// Gives the bytes that must follow the fixed part of a probe before its hash may be checked.
// Without a usable digest a trailer is still expected, of the constant's length.
uint32_t trailer_len(const vrel_security_t *sec) {
    if (sec == nullptr || sec->hmac == 0 || sec->digest_len <= 0)
        return VREL_HMAC_NONE_TRAILER;
    return static_cast<uint32_t>(sec->digest_len);
}

// With no global record present the answer is false, so notices are printed.
bool quiet() {
    return g_vrel != nullptr && g_vrel->quiet != 0;
}

void addr_text(const zv_sock_addr_t *a, char *buf, size_t size) {
    if (zv_sock_get_ipaddrstr(a, buf, size) != 0)
        snprintf(buf, size, "connected peer");
}

// A peer address that is neither IPv4 nor IPv6 means the socket is already connected, and the
// datagram goes out without a destination. The caller compares the return value with the full
// size, so a short send counts as a failure like an error does.
ssize_t send_probe(const vrel_bwmeas_t *ctx, const uint8_t *buf, uint32_t size) {
    if (ctx->peer.ss_family == AF_INET || ctx->peer.ss_family == AF_INET6) {
        socklen_t len = ctx->peer.ss_family == AF_INET6 ? sizeof(struct sockaddr_in6)
                                                        : sizeof(struct sockaddr_in);
        return sendto(ctx->udp_sock, buf, size, 0,
                      reinterpret_cast<const struct sockaddr *>(&ctx->peer), len);
    }
    return send(ctx->udp_sock, buf, size, 0);
}

/*
 * Waits up to |nsec| for the control channel to become readable (or
 * writable when its transport waits for that). True when it may have data.
 * The wait is as fine as the pair period: a pair period is often far below
 * a millisecond.
 */
bool wait_feed(zv_feed_t *feed, uint64_t nsec) {
    // The second entry is added just when the transport has to write before it can read on;
    // without it such a transport would sleep out the whole period. The caller ignores the result
    // and tries another read, so an early wake-up costs nothing but that read.
    struct pollfd p[2];
    int n = 0;
    p[n++] = {feed->rfd, POLLIN, 0};
    if ((__atomic_load_n(&feed->flags, __ATOMIC_RELAXED) & ZV_FEED_WAIT_WRITE) && feed->wfd >= 0)
        p[n++] = {feed->wfd, POLLOUT, 0};
    struct timespec t;
    t.tv_sec = static_cast<time_t>(nsec / 1000000000u);
    t.tv_nsec = static_cast<long>(nsec % 1000000000u);
    return ppoll(p, static_cast<nfds_t>(n), &t, nullptr) > 0;
}

/* Reads more of a STOP PDU without blocking. 1 complete, 0 not yet, -1 failed (|*err|). */
int read_stop_some(zv_feed_t *feed, uint8_t *stop, size_t *have, int *err) {
    // The count in |*have| survives between calls, so a STOP that arrives in pieces is put
    // together over several pair periods. Each read asks for no more than the missing bytes, which
    // leaves whatever follows the STOP on the channel for its next reader. On entry the count must
    // be below the full length.
    for (;;) {
        size_t n = 0;
        int rc = zv_feed_read(feed, stop + *have,
                              static_cast<uint32_t>(VREL_BWMEAS_STOP_LEN - *have), &n);
        if (rc == EINTR)
            continue;
        if (rc == EAGAIN || rc == EWOULDBLOCK)
            return 0;
        // A successful read of zero bytes is the end of the stream and has no error code of its
        // own, so it is reported as EPIPE.
        if (rc != 0 || n == 0) {
            *err = rc != 0 ? rc : EPIPE;
            return -1;
        }
        *have += n;
        if (*have == VREL_BWMEAS_STOP_LEN)
            return 1;
    }
}

/* Receives one datagram with its arrival time (us since |start|); -1 on failure. */
ssize_t recv_timed(int fd, uint8_t *buf, size_t size, bool kernel, const struct timeval &start,
                   uint32_t *tr) {
    struct iovec iov = {buf, size};
    // The control buffer is walked as cmsghdr records and needs their alignment.
    alignas(struct cmsghdr) char control[128];
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // Readiness reported by poll does not guarantee a datagram, so the read must not block;
    // otherwise the measurement could hang past its deadline.
    ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0)
        return -1;
    struct timespec at;
    bool have = false;
    // The kernel's stamp leaves out the time this thread needs to wake up, which would blur a
    // spacing of a few microseconds. When the message carries no stamp, the clock is read here
    // instead. Both are wall-clock times, as the origin is.
    if (kernel) {
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
                c->cmsg_len >= CMSG_LEN(sizeof(struct timespec))) {
                memcpy(&at, CMSG_DATA(c), sizeof(at));
                have = true;
            }
        }
    }
    if (!have)
        clock_gettime(CLOCK_REALTIME, &at);
    *tr = static_cast<uint32_t>(usec_since(start, at));
    return n;
}

/*
 * The least spacing this host produces between two datagrams: the 26th
 * smallest of 50 loop-back round trips of an |size|-byte datagram; 0 when
 * any step fails. The socket takes any free port: nothing else reads it.
 */
uint32_t min_os_dispersion(uint32_t size) {
    // The socket is non-blocking, so a datagram that is not there to be read makes the calibration
    // fail with 0 instead of stalling the measurement.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    uint32_t result = 0;
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, size));
    uint32_t times[k_calib_rounds];
    int ok = 0;
    // Binding to port 0 lets the system choose, and getsockname then writes the chosen port into
    // the address, which serves below as the destination: the socket sends to itself.
    if (buf != nullptr && bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len) == 0) {
        for (; ok < k_calib_rounds; ok++) {
            uint64_t t0 = mono_usec();
            if (sendto(fd, buf, size, 0, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) !=
                    static_cast<ssize_t>(size) ||
                recv(fd, buf, size, 0) < 0)
                break;
            times[ok] = static_cast<uint32_t>(mono_usec() - t0);
        }
    }
    // One failed round discards the whole series, since the rank taken below is meant for a full
    // set of samples. The result then stays 0.
    if (ok == k_calib_rounds) {
        // The 26th smallest: a partial selection sort is plenty for 50 values.
        for (int i = 0; i <= 25; i++)
            for (int j = i + 1; j < k_calib_rounds; j++)
                if (times[j] < times[i]) {
                    uint32_t t = times[i];
                    times[i] = times[j];
                    times[j] = t;
                }
        // A middle value is little affected by the few rounds in which the thread was scheduled
        // away.
        result = times[25];
        if (zv_dbg_level() >= 2)
            zv_dbg("MinOSDisp %u, inferred based on %d samples", result, k_calib_rounds);
    }
    free(buf);
    close(fd);
    return result;
}

/* One-way delay of a packet: arrival minus send time, taken as signed. */
int32_t delay(uint32_t tr, uint32_t ts) {
    // The two ends count from their own origins, so a delay may be negative and has meaning just
    // in comparison with others. The subtraction also survives a wrap: tr = 5 and ts = 4294967290
    // give 11.
    return static_cast<int32_t>(tr - ts);
}

// The 28 bytes that vrel_bwmeas_probe_size leaves free in the MTU are added back, and 8000000
// turns bytes per microsecond into bits per second. A size of 1472 and a spacing of 12 us give
// 1500 * 8000000 / 12 = 1000000000. The spacing must not be zero; both callers check that.
uint64_t capacity(uint32_t size, uint32_t spacing) {
    return (static_cast<uint64_t>(size) + 28) * 8000000u / spacing;
}

// A pair as the hull sees it: x is its send time and z the delay of its first packet, both in
// microseconds.
struct point {
    double x;
    double z;
};

/* True when |p| lies strictly above the line through |a| and |b| (a.x < b.x). */
bool above(const point &a, const point &b, const point &p) {
    return (b.x - a.x) * (p.z - a.z) - (b.z - a.z) * (p.x - a.x) > 0.0;
}

// Gives the delay gained per microsecond of sending time, which is the drift between the two
// clocks: from 100 to 110 us over 100000 us is 0.0001. Two pairs with the same send time have no
// slope and yield 0 instead of a division by zero.
double slope(const vrel_bwmeas_pair_t &a, const vrel_bwmeas_pair_t &b) {
    double dx = floor(static_cast<double>(b.ts0) - static_cast<double>(a.ts0));
    if (dx == 0.0)
        return 0.0;
    return (static_cast<double>(delay(b.tr0, b.ts0)) - static_cast<double>(delay(a.tr0, a.ts0))) /
           dx;
}

/* Method 3: the lower hull's slope at the mean send time. */
bool skew_hull(const vrel_bwmeas_pair_t *w, uint32_t n, double *skew) {
    // Queueing can only add delay, so the lowest points follow the drift of the clocks and the
    // rest is noise above them. The pairs must be in sending order and there must be at least two,
    // which remove_skew sees to. Each index is pushed once, so n entries suffice.
    uint32_t *hull = static_cast<uint32_t *>(calloc(n, sizeof(uint32_t)));
    if (hull == nullptr)
        return false;
    auto pt = [&](uint32_t i) {
        return point{static_cast<double>(w[i].ts0), static_cast<double>(delay(w[i].tr0, w[i].ts0))};
    };
    uint32_t top = 0;
    hull[top++] = 0;
    hull[top++] = 1;
    double sum = static_cast<double>(w[0].ts0) + static_cast<double>(w[1].ts0);
    for (uint32_t i = 2; i < n; i++) {
        sum += static_cast<double>(w[i].ts0);
        // The last corner is dropped when the new point is not above the line through the last
        // two, for it then lies on or above the new chord. With (0,10), (10,30) and (20,12) that
        // line reaches 50 at x = 20, so the middle point goes and a slope of 0.1 remains.
        while (top > 1 && !above(pt(hull[top - 2]), pt(hull[top - 1]), pt(i)))
            top--;
        hull[top++] = i;
    }
    double mean = sum / n;
    double s1 = 0.0, s2 = 0.0;
    bool found = false, next = false;
    uint32_t k = 0;
    // Looks for the hull segment that spans the mean send time, the place where the line under the
    // points fits them closest on average. If no segment spans it, the skew is taken as 0.
    for (; k + 1 < top; k++) {
        if (w[hull[k]].ts0 <= mean && mean <= w[hull[k + 1]].ts0) {
            found = true;
            break;
        }
    }
    if (found) {
        const vrel_bwmeas_pair_t &a = w[hull[k]], &b = w[hull[k + 1]];
        s1 = slope(a, b);
        if (zv_dbg_level() >= 2)
            zv_dbg("skew1=%f", s1);
        *skew = s1;
        if (k + 2 < top) {
            next = true;
            s2 = slope(b, w[hull[k + 2]]);
            if (zv_dbg_level() >= 2)
                zv_dbg("\t skew2=%f", s2);
        }
        double xb = b.ts0;
        // When the mean falls exactly on a corner, both adjoining slopes fit equally well, and the
        // midpoint of the first and last send times decides. For send times 0, 50, 60 and 90 with
        // corners at 0, 50 and 90, the mean is 50 and the midpoint 45, so the left slope is used.
        if (next && mean == xb) {
            double m = (static_cast<double>(w[n - 1].ts0) + static_cast<double>(w[0].ts0)) / 2;
            double xa = a.ts0, xc = w[hull[k + 2]].ts0;
            if (m == xb)
                *skew = (s1 + s2) / 2;
            else if (xa <= m && m <= xb)
                *skew = s1;
            else if (m < xb)
                *skew = (s1 + s2) / 2;
            else
                *skew = xc >= m ? s2 : (s1 + s2) / 2;
        }
    } else {
        *skew = 0.0;
    }
    if (zv_dbg_level() >= 2)
        zv_dbg("Estimated skew: %f", *skew);
    free(hull);
    return true;
}

// Compares instead of subtracting, because slopes are far below 1 and their difference would
// become 0 as an int.
int cmp_double(const void *a, const void *b) {
    double x = *static_cast<const double *>(a), y = *static_cast<const double *>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

/* Method 1: the median slope between successive pairs. */
bool skew_median(const vrel_bwmeas_pair_t *w, uint32_t n, double *skew) {
    double *s = static_cast<double *>(calloc(n, sizeof(double)));
    if (s == nullptr)
        return false;
    uint32_t m = 0;
    // Neighbours with equal send times give no slope and are skipped, so m may be smaller than n -
    // 1, even 0.
    for (uint32_t i = 1; i < n; i++)
        if (w[i].ts0 != w[i - 1].ts0)
            s[m++] = slope(w[i - 1], w[i]);
    // The median needs sorted slopes. An even count takes the mean of the two middle ones, so 1,
    // 2, 3 and 4 give 2.5, and no slope at all gives 0.
    qsort(s, m, sizeof(double), cmp_double);
    *skew = m == 0 ? 0.0 : (m % 2 != 0 ? s[m / 2] : (s[m / 2 - 1] + s[m / 2]) / 2);
    free(s);
    return true;
}

/* Method 2: least-squares slope through the least-delay pair of each block. */
bool skew_blocks(const vrel_bwmeas_pair_t *w, uint32_t n, double *skew) {
    // Splits the pairs into blocks of about sqrt(n) and leaves out a shorter rest: n = 10 makes
    // three blocks of 3 and ignores the last pair. In each block the least delay stands for the
    // pair that queued least.
    uint32_t b = static_cast<uint32_t>(floor(sqrt(static_cast<double>(n))));
    double sx = 0, sz = 0, sxx = 0, sxz = 0;
    uint32_t k = 0;
    for (uint32_t i = 0; i + b <= n; i += b, k++) {
        uint32_t best = i;
        for (uint32_t j = i + 1; j < i + b; j++)
            if (delay(w[j].tr0, w[j].ts0) < delay(w[best].tr0, w[best].ts0))
                best = j;
        // Send times are taken relative to the first pair, which keeps their squares small and the
        // sums precise.
        double x = static_cast<double>(w[best].ts0) - static_cast<double>(w[0].ts0);
        double z = delay(w[best].tr0, w[best].ts0);
        sx += x;
        sz += z;
        sxx += x * x;
        sxz += x * z;
    }
    // The denominator is zero when the chosen pairs share one send time. That case, like having
    // fewer than two blocks, gives no slope and a skew of 0.
    double den = k * sxx - sx * sx;
    *skew = k < 2 || den == 0.0 ? 0.0 : (k * sxz - sx * sz) / den;
    return true;
}

} // namespace

// Both ends must arrive at the same size, because the receiver refuses a datagram of a different
// length; MTU and probe size therefore have to agree. An MTU below 296 is replaced by 1492, and a
// probe size outside 1 to the limit by the limit. An MTU of 1500 with no probe size gives 1472, an
// MTU of 0 gives 1464. The minimum is applied last and wins over the limit.
uint32_t vrel_bwmeas_probe_size(const vrel_bwmeas_t *ctx) {
    if (ctx == nullptr)
        return 0;
    uint32_t mtu = ctx->mtu >= 296 ? ctx->mtu : 1492;
    uint32_t limit = mtu - 28;
    uint32_t s = ctx->probe_size >= 1 && ctx->probe_size <= limit ? ctx->probe_size : limit;
    return s < VREL_BWMEAS_MIN_PROBE ? VREL_BWMEAS_MIN_PROBE : s;
}

// A period is the time two probes take at the given rate: 2 * 8 bits per byte, scaled so that Kbps
// yield nanoseconds. For 1472 bytes at 100000 Kbps it is 235520 ns. The result is at least 1
// because vrel_bwmeas_seq_limit divides by it; the division here relies on vrel_probe_rate_bound
// for a non-zero rate.
uint64_t vrel_bwmeas_pair_period_ns(uint32_t size, uint32_t rate_kbps) {
    const uint64_t rate = vrel_probe_rate_bound(rate_kbps);
    const uint64_t ns = static_cast<uint64_t>(size) * 16000000u / rate;
    return ns != 0 ? ns : 1;
}

int build_bw_probe_msg(const vrel_bwmeas_t *ctx, vrel_bwmeas_op_t *state, uint8_t *out) {
    if (ctx == nullptr || state == nullptr || out == nullptr)
        return -1;
    // The caller sets seq, pos and op in the state beforehand, and |out| must have room for the
    // fixed part and the hash trailer.
    struct timeval start = origin_of(ctx);
    out[0] = ctx->sid;
    out[1] = VREL_BWMEAS_PROBE;
    zv_put_be16(out + 2, 0);
    zv_put_be32(out + 4, state->seq);
    zv_put_be32(out + 8, state->pos);
    zv_put_be32(out + 12, now_since(start));
    zv_put_be32(out + 16, state->op);
    // The hash comes last because it covers the fields above, the send time included; the receiver
    // checks it over the same length.
    return vrel_msg_add_hash(ctx->security, out, VREL_BWMEAS_PROBE_LEN);
}

uint32_t vrel_bwmeas_seq_limit(const vrel_bwmeas_t *ctx) {
    if (ctx == nullptr)
        return 0;
    // Half the sequence space at the most: next_seq, one past the last pair, never wraps, so
    // sequences compare as plain numbers.
    constexpr uint64_t k_cap = 0x7FFFFFFFu;
    // The highest pair number a paced sender can reach is the number of periods in the measuring
    // time: 5000000 us at 235520 ns per pair give 21229. Both ends must use the same rate and
    // timeout for this bound to fit.
    const uint64_t period = vrel_bwmeas_pair_period_ns(vrel_bwmeas_probe_size(ctx), ctx->rate_kbps);
    // A timeout this large would overflow when turned into nanoseconds, so the cap is returned
    // directly.
    if (ctx->timeout > UINT64_MAX / 1000u)
        return static_cast<uint32_t>(k_cap);
    const uint64_t pairs = ctx->timeout * 1000u / period;
    return static_cast<uint32_t>(pairs < k_cap ? pairs : k_cap);
}

// Returns 0 for the first packet of a pair, 1 when a second packet completes it, and -1 for a
// probe to ignore. Suppose the first packets of pairs 3 and 5 arrive, then the second of 5: the
// results are 0, 0 and 1, and pair 6 is expected next. A late second packet of pair 3 is then old
// and gives -1.
int parse_and_proc_bw_probe_msg(const vrel_bwmeas_t *ctx, vrel_bwmeas_op_t *state, const uint8_t *d,
                                size_t len) {
    if (ctx == nullptr || state == nullptr || d == nullptr)
        return -1;
    // Every field is judged before anything of the state moves: a refused probe leaves only
    // its count behind.
    auto refuse = [state] {
        state->refused++;
        return -1;
    };
    // The length test covers the fixed part and the trailer, so no later read of a field or the
    // hash goes past the datagram.
    if (len < VREL_BWMEAS_PROBE_LEN + trailer_len(ctx->security))
        return refuse();
    if (d[0] != ctx->sid) {
        zv_err("bw measurement: invalid ID");
        return refuse();
    }
    if (d[1] != VREL_BWMEAS_PROBE) {
        zv_err("bw measurement: unexpected probe packet, actual type %d", d[1]);
        return refuse();
    }
    // The numbers are read after the hash has been checked, so a datagram that fails it cannot
    // influence the pair under way.
    if (vrel_msg_check_hash(ctx->security, d, VREL_BWMEAS_PROBE_LEN, "bw probe") != 0)
        return refuse();
    uint32_t op = zv_get_be32(d + 16);
    if (op != VREL_BWMEAS_OP) {
        zv_err("bw measurement: invalid operation: ops=%d", static_cast<int>(op));
        return refuse();
    }
    const uint32_t seq = zv_get_be32(d + 4);
    const uint32_t pos = zv_get_be32(d + 8);
    const uint32_t ts = zv_get_be32(d + 12);
    if (pos >= 2) {
        zv_err("bw measurement: received invalid pos=%d", static_cast<int>(pos));
        return refuse();
    }
    const uint32_t last = vrel_bwmeas_seq_limit(ctx);
    if (seq > last) {
        // No paced prober gets this far within the measuring time.
        if (zv_dbg_level() >= 1)
            zv_dbg("bw measurement: probe seq=%u beyond the last pair %u, dropped", seq, last);
        return refuse();
    }
    // Reordered and repeated probes end here. They are ordinary on a network, so they give -1
    // without adding to the refused count.
    if (seq < state->next_seq) {
        if (zv_dbg_level() >= 1)
            zv_dbg("bw measurement: received old probe: seq=%u, nextseq=%u", seq, state->next_seq);
        return -1;
    }
    // Only a whole pair moves the expected pair on. A lone probe, however far ahead, at most
    // stands for the pair under way until the next first packet: moved on by one probe, the
    // expected pair made every genuine pair below it "old" for the rest of the measurement.
    if (pos == 0) {
        // A new first packet replaces an unfinished one. The expected pair number stays as it is
        // until the second packet arrives.
        state->next_pos = 1;
        state->seq = seq;
        state->pos = 0;
        state->ts = ts;
        return 0;
    }
    // Completing a pair moves the expected number past it, so a duplicate of the second packet is
    // caught above as old and cannot complete the pair twice.
    if (state->next_pos == 1 && seq == state->seq) {
        state->pos = 1;
        state->ts = ts;
        state->next_pos = 0;
        state->next_seq = seq + 1;
        return 1;
    }
    // Here the second packet of exactly the expected pair comes with no first packet noted, such
    // as pair 5 right after pair 4 was completed. It is counted as refused, unlike the second
    // packet of a later pair below.
    if (state->next_pos == 0 && seq == state->next_seq) {
        zv_err("bw measurement: received unexpected probe: pos=%d, nextpos=%d",
               static_cast<int>(pos), static_cast<int>(state->next_pos));
        return refuse();
    }
    // The second packet of a later pair whose first was lost: of no use, and the pair under
    // way, if any, may still be completed.
    return -1;
}

int build_bwmeas_stop_msg(const vrel_bwmeas_op_t *state, const vrel_bwmeas_result_t *result,
                          uint8_t *out, uint32_t *len) {
    if (state == nullptr || result == nullptr || out == nullptr)
        return -1;
    // Some bytes of the message have no field written below; clearing the buffer first keeps stack
    // contents from going to the peer. The buffer must hold the full STOP length.
    memset(out, 0, VREL_BWMEAS_STOP_LEN);
    out[0] = VREL_PDU_UDP_SETUP_STOP;
    zv_put_be16(out + 2, VREL_BWMEAS_STOP_LEN);
    zv_put_be32(out + 12, result->coalescing);
    zv_put_be64(out + 16, result->bw);
    // This is the number of pairs the receiver accepted; the prober reads it back as peer_pairs.
    zv_put_be32(out + 24, state->total);
    zv_put_be32(out + 28, state->op);
    if (len != nullptr)
        *len = VREL_BWMEAS_STOP_LEN;
    return 0;
}

int parse_bwmeas_stop_msg(const vrel_bwmeas_op_t *state, vrel_bwmeas_result_t *result,
                          const uint8_t *msg) {
    if (state == nullptr || result == nullptr || msg == nullptr)
        return -1;
    // Every check comes before the first store into |result|, so a message that is turned down
    // leaves the result as it was.
    if (msg[0] != VREL_PDU_UDP_SETUP_STOP) {
        zv_err("expected STOP message, actual type %d", msg[0]);
        return -1;
    }
    uint32_t op = zv_get_be32(msg + 28);
    if (op != state->op) {
        zv_err("error in parsing bwmeas stop msg: invalid op %u, current op %u", op, state->op);
        return -1;
    }
    if (state->op != VREL_BWMEAS_OP) {
        zv_err("error in parsing bwmeas stop msg: invalid operation %u", state->op);
        return -1;
    }
    /* The capacity becomes the session's rate estimate: only what a measuring end can find. */
    const uint32_t length = zv_get_be16(msg + 2);
    const uint32_t coalescing = zv_get_be32(msg + 12);
    const uint64_t bw = zv_get_be64(msg + 16);
    if (length != VREL_BWMEAS_STOP_LEN || coalescing > 1 || bw > VREL_BWMEAS_BW_MAX) {
        zv_err("error in parsing bwmeas stop msg: length %u, coalescing %u, capacity %llu out of "
               "bound - possible malicious attack",
               length, coalescing, static_cast<unsigned long long>(bw));
        return -1;
    }
    result->coalescing = coalescing;
    result->bw = bw;
    result->peer_pairs = zv_get_be32(msg + 24);
    if (result->coalescing != 0) {
        zv_err("Interruption coalescing detected,bw measurement results may be highly inaccurate");
        if (!quiet())
            fprintf(stderr, "Warning: interruption coalescing detected,bw measurement results may "
                            "be highly inaccurate\n");
    }
    // The unit follows the size of the value: 2500000 prints as 2.5 Mbps and 2500000000 as 2.5
    // Gbps. At the edge 999999 still counts as Kbps and is rounded to 1000.0.
    uint64_t v = result->bw;
    if (v != 0) {
        char text[96];
        if (v <= 999999)
            snprintf(text, sizeof(text), "Measured bottleneck capacity: %.1f Kbps",
                     static_cast<double>(v) / 1e3);
        else if (v > 999999999)
            snprintf(text, sizeof(text), "Measured bottleneck capacity: %.1f Gbps",
                     static_cast<double>(v) / 1e9);
        else
            snprintf(text, sizeof(text), "Measured bottleneck capacity: %.1f Mbps",
                     static_cast<double>(v) / 1e6);
        if (!quiet())
            fprintf(stderr, "%s\n", text);
        if (zv_dbg_level() >= 1)
            zv_dbg("%s", text);
    } else {
        const char *why =
            result->coalescing != 0 ? "interrupt coalescing" : "insufficient information";
        if (!quiet())
            fprintf(stderr, "Bandwidth measurement yields no results due to %s\n", why);
        zv_err("Bandwidth measurement yields no results due to %s", why);
    }
    // A capacity of 0 is a valid answer and also returns 0, so the caller has to look at the value
    // itself to learn whether there is an estimate.
    return 0;
}

int start_bwmeas_probing(const vrel_bwmeas_t *ctx, vrel_bwmeas_op_t *state,
                         vrel_bwmeas_result_t *result) {
    if (ctx == nullptr || state == nullptr || result == nullptr || ctx->feed == nullptr)
        return -1;
    if (zv_dbg_level() >= 1)
        zv_dbg("starting bw probing daemon...");
    // The pair count is added to what the state already holds, so the caller should pass it
    // zeroed.
    state->op = VREL_BWMEAS_OP;
    struct timeval start = origin_of(ctx);
    uint32_t size = vrel_bwmeas_probe_size(ctx);
    const uint64_t period = vrel_bwmeas_pair_period_ns(size, ctx->rate_kbps);
    if (zv_dbg_level() >= 2) {
        char text[ZV_SOCK_IPADDRSTR_LEN];
        addr_text(&ctx->peer, text, sizeof(text));
        zv_dbg("Sending packet pairs: size=%u B, rate=%u Kbps to %s:%d", size, ctx->rate_kbps, text,
               ntohs(zv_sock_get_port(&ctx->peer)));
    }
    // One zeroed buffer serves each probe: the fixed part and the hash are rewritten every time,
    // and the padding behind them gives the probe its length.
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, size));
    if (buf == nullptr) {
        result->code = VREL_E_MEMORY;
        return -1;
    }
    uint8_t stop[VREL_BWMEAS_STOP_LEN];
    size_t have = 0;
    int err = 0;
    int got = 0; // 1 the STOP is complete, -1 reading failed
    uint64_t deadline = deadline_of(start, ctx->timeout);
    uint32_t seq = 0;
    while (got == 0 && mono_usec() < deadline) {
        const uint64_t pair_start = mono_nsec();
        bool sent = true;
        // The two packets leave with no wait in between, so that the narrowest link, and not the
        // sender, sets their spacing. If the first fails the second is not sent, as it could not
        // complete a pair.
        for (uint32_t pos = 0; pos < 2 && sent; pos++) {
            state->seq = seq;
            state->pos = pos;
            build_bw_probe_msg(ctx, state, buf);
            ssize_t rc = send_probe(ctx, buf, size);
            if (rc != static_cast<ssize_t>(size)) {
                if (zv_dbg_level() >= 2)
                    zv_dbg("zv_sock_send_udp_ts(sess->udp_sock,snd_buf) rc=%d",
                           static_cast<int>(rc));
                sent = false;
            }
        }
        if (sent) {
            state->total++;
            if (zv_dbg_level() >= 2)
                zv_dbg("sent out bwmeas probe-pair seq=%d, total=%d", static_cast<int>(seq),
                       static_cast<int>(state->total));
        }
        // Wait out the pair period listening for the STOP (also after a failed send, so
        // that a refused send does not spin).
        for (uint64_t now = mono_nsec(); got == 0; now = mono_nsec()) {
            // The STOP is looked for before the time is tested, so a pair that overran its period
            // still polls once. Leaving the loop at the end of the period also keeps the unsigned
            // subtraction below from wrapping.
            got = read_stop_some(ctx->feed, stop, &have, &err);
            if (got != 0 || now >= pair_start + period)
                break;
            wait_feed(ctx->feed, pair_start + period - now);
        }
        // A number is used up only by a pair that went out whole. If the second packet failed, the
        // same number is sent again, and the receiver simply replaces the first packet it had
        // noted.
        if (sent)
            seq++;
    }
    free(buf);
    if (got == 0) {
        if (zv_dbg_level() >= 1)
            zv_dbg("BW measurement timeout after %u usec\n", now_since(start));
        // The deadline may fall in the middle of a STOP, so the final read continues behind the
        // bytes already collected.
        size_t n = 0;
        // However the peer spreads the rest of the stop, it has the stop's time-out.
        int rc = zv_feed_read_within(ctx->feed, stop + have, VREL_BWMEAS_STOP_LEN - have, &n,
                                     k_stop_tmout_ms, k_stop_tmout_ms);
        have += n;
        if (rc != 0 || have != VREL_BWMEAS_STOP_LEN) {
            // A short message without an error code is reported as a closed channel.
            err = rc != 0 ? rc : EPIPE;
            got = -1;
        } else {
            got = 1;
        }
    }
    if (got < 0) {
        zv_err("start_bwmeas_probing: failed to read sess_stop message, %s (errno=%d)",
               ctx->feed->errstr[0] != '\0' ? ctx->feed->errstr : strerror(err), err);
        result->code = VREL_E_STOP_RECV;
        return -1;
    }
    // An unusable STOP gets a code of its own, distinct from one that never fully arrived.
    if (parse_bwmeas_stop_msg(state, result, stop) != 0) {
        zv_err("start_bwmeas_probing: failed to receive valid stop message");
        result->code = VREL_E_BWMEAS_STOP;
        return -1;
    }
    if (zv_dbg_level() >= 1)
        zv_dbg("bwmeas sender exiting after sending out %d packet pairs",
               static_cast<int>(state->total));
    return 0;
}

// Copies a ring of pairs into |out| in sending order and takes the clock drift out of the arrival
// times. |last| is the index of the newest pair, and |out| must hold n entries and not overlap
// |pairs|, which stays unchanged for further checks.
int remove_skew(const vrel_bwmeas_pair_t *pairs, vrel_bwmeas_pair_t *out, uint32_t last, uint32_t n,
                int method) {
    if (pairs == nullptr || out == nullptr || n < 2 || last >= n)
        return -1;
    if (method != 1 && method != 2 && method != 3) {
        if (zv_dbg_level() >= 1)
            zv_dbg("invalid skew removal algorithm (type %d)", method);
        return -1;
    }
    if (method == 2 && n < 4) {
        zv_err("too few samples collected for skew removal");
        return -1;
    }
    // Window order, oldest first.
    uint32_t o = (last + 1) % n;
    // The oldest pair sits right behind the newest: with n = 4 and last = 1 the order is 2, 3, 0,
    // 1.
    for (uint32_t k = 0; k < n; k++)
        out[k] = pairs[(o + k) % n];
    double skew = 0.0;
    bool ok = method == 3   ? skew_hull(out, n, &skew)
              : method == 1 ? skew_median(out, n, &skew)
                            : skew_blocks(out, n, &skew);
    if (!ok)
        return -1;
    const vrel_bwmeas_pair_t first = out[0];
    // Subtracting the first pair's delay as well gives that pair a delay of 0 and the others small
    // values around it, whatever the clocks' offset.
    double offset = delay(first.tr0, first.ts0);
    for (uint32_t k = 0; k < n; k++) {
        vrel_bwmeas_pair_t &p = out[k];
        double since = static_cast<double>(static_cast<int32_t>(p.ts0 - first.ts0));
        // With a skew of 0.001, an offset of 500 and 20000 us since the first pair, the correction
        // is 520. Both arrival times drop by the same amount, so the spacing within the pair, from
        // which the capacity comes, is not altered.
        int64_t corr = static_cast<int64_t>(since * skew + offset);
        p.seq = k;
        p.tr0 = static_cast<uint32_t>(p.tr0 - static_cast<uint32_t>(corr));
        p.tr1 = static_cast<uint32_t>(p.tr1 - static_cast<uint32_t>(corr));
    }
    return 0;
}

// Accepts an estimate early when one pair has both the least first-packet delay and the least
// second-packet delay, a sign that neither packet was held up. For delays (0,12), (5,14) and
// (3,20) pair 0 wins both, and 1472-byte probes give 1000000000. Returns 0 when different pairs
// win.
int vrel_bwmeas_early_rule(const vrel_bwmeas_pair_t *c, uint32_t n, uint32_t size, uint64_t *bw) {
    if (c == nullptr || n == 0 || bw == nullptr)
        return 0;
    uint32_t i0 = 0, i1 = 0;
    for (uint32_t k = 1; k < n; k++) {
        // The strict comparison keeps the earlier pair on a tie. Both delays are measured from the
        // send time of the first packet.
        if (delay(c[k].tr0, c[k].ts0) < delay(c[i0].tr0, c[i0].ts0))
            i0 = k;
        if (delay(c[k].tr1, c[k].ts0) < delay(c[i1].tr1, c[i1].ts0))
            i1 = k;
    }
    uint32_t spacing = c[i0].tr1 - c[i0].tr0;
    // A zero spacing would divide by zero, and a negative one means the second packet came in
    // first; neither gives a capacity.
    if (i0 != i1 || spacing == 0 || static_cast<int32_t>(spacing) < 0)
        return 0;
    *bw = capacity(size, spacing);
    return 1;
}

// Always settles on one pair, where the early rule may find none. For delays (0,30) and (5,14) the
// early rule sees two different winners, while here the sums are 30 and 19 and the second pair is
// used with its spacing of 9 us. It fails only on bad arguments or a spacing that is not positive.
int vrel_bwmeas_min_sum(const vrel_bwmeas_pair_t *c, uint32_t n, uint32_t size, uint64_t *bw) {
    if (c == nullptr || n == 0 || bw == nullptr)
        return -1;
    uint32_t best = 0;
    int64_t best_sum = 0;
    for (uint32_t k = 0; k < n; k++) {
        // The sum is 64 bits wide, since two 32-bit delays could overflow.
        int64_t sum = static_cast<int64_t>(delay(c[k].tr0, c[k].ts0)) + delay(c[k].tr1, c[k].ts0);
        if (k == 0 || sum < best_sum) {
            best = k;
            best_sum = sum;
        }
    }
    uint32_t spacing = c[best].tr1 - c[best].tr0;
    if (spacing == 0 || static_cast<int32_t>(spacing) < 0)
        return -1;
    *bw = capacity(size, spacing);
    return 0;
}

// Runs the receiving end until the early rule is met or the time is over, then reports through the
// STOP. The result should come in zeroed: its code decides the return value, and the capacity is
// left as given when the timeout path finds no estimate.
int start_bwmeas_recv(const vrel_bwmeas_t *ctx, vrel_bwmeas_op_t *state,
                      vrel_bwmeas_result_t *result) {
    if (ctx == nullptr || state == nullptr || result == nullptr || ctx->feed == nullptr)
        return -1;
    if (zv_dbg_level() >= 1)
        zv_dbg("starting bw measurement receiver...");
    struct timeval start = origin_of(ctx);
    bool kernel = ctx->timer_level == 1;
    if (kernel) {
        int on = 1;
        // Stamping is switched on before the first probe is read, so that the packets of a pair
        // are timed by the same method.
        if (setsockopt(ctx->udp_sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0) {
            zv_err("setsockopt(SO_TIMESTAMP,1) failed");
            result->code = VREL_E_TIMER_LEVELS;
            return -1;
        }
    }
    uint32_t size = vrel_bwmeas_probe_size(ctx);
    uint32_t min_disp = min_os_dispersion(size);
    // Closer arrivals than this say more about the host than about the path. A calibrated 8 us
    // gives a threshold of 40, while 3 us, or 0 after a failed calibration, gives the floor of 20.
    uint32_t threshold = 5 * min_disp > 20 ? 5 * min_disp : 20;
    if (zv_dbg_level() >= 1)
        zv_dbg("Mininum possible dispersion: %u", threshold);

    state->op = VREL_BWMEAS_OP;
    state->seq = UINT32_MAX;
    state->pos = UINT32_MAX;
    state->next_seq = 0;
    state->next_pos = 0;
    state->total = 0;
    state->refused = 0;
    // At least two slots are needed because remove_skew refuses fewer pairs.
    uint32_t n_slots = ctx->pairs >= 2 ? ctx->pairs : 2;
    if (n_slots > VREL_BWMEAS_PAIRS_MAX)
        n_slots = VREL_BWMEAS_PAIRS_MAX;
    auto *ring = static_cast<vrel_bwmeas_pair_t *>(calloc(n_slots, sizeof(vrel_bwmeas_pair_t)));
    auto *fixed = static_cast<vrel_bwmeas_pair_t *>(calloc(n_slots, sizeof(vrel_bwmeas_pair_t)));
    // The spare byte exposes longer datagrams: one of them is read as size + 1 and fails the
    // length test, where an exact buffer would cut it to a matching length.
    uint8_t *buf = static_cast<uint8_t *>(malloc(size + 1));
    if (ring == nullptr || fixed == nullptr || buf == nullptr) {
        zv_err("failed to start bwmeas receiver (out of mem)");
        free(ring);
        free(fixed);
        free(buf);
        result->code = VREL_E_MEMORY;
        return -1;
    }
    if (zv_dbg_level() >= 1)
        zv_dbg("Starting formal bw measurement...");
    uint32_t cur = 0, coalesced = 0;
    bool early = false;
    // The deadline counts from the common origin, so time spent on the calibration above is part
    // of the measuring time.
    uint64_t deadline = deadline_of(start, ctx->timeout);
    for (uint64_t now = mono_usec(); now < deadline && !early; now = mono_usec()) {
        struct pollfd p = {ctx->udp_sock, POLLIN, 0};
        // Rounds up to whole milliseconds: with 1 us left poll waits 1 ms, where rounding down
        // would make it return at once and spin.
        int rc = poll(&p, 1, static_cast<int>((deadline - now + 999) / 1000));
        if (rc < 0) {
            if (errno != EINTR)
                zv_err("bwmeas select error: select(udp_sock, &readset)");
            continue;
        }
        if (rc == 0)
            continue;
        uint32_t tr = 0;
        ssize_t len = recv_timed(ctx->udp_sock, buf, size + 1, kernel, start, &tr);
        if (len < 0)
            continue;
        if (len != static_cast<ssize_t>(size)) {
            state->refused++;
            if (zv_dbg_level() >= 2)
                zv_dbg("zv_sock_recv_udp_ts(udp_sock): received %d B, expected %d B",
                       static_cast<int>(len), static_cast<int>(size));
            continue;
        }
        int r = parse_and_proc_bw_probe_msg(ctx, state, buf, static_cast<size_t>(len));
        vrel_bwmeas_pair_t &slot = ring[cur];
        // A first packet fills the current slot without moving on, so a lost second packet costs
        // no slot.
        if (r == 0) {
            slot.seq = state->seq;
            slot.ts0 = state->ts;
            slot.tr0 = tr;
            if (zv_dbg_level() >= 2)
                zv_dbg("received probe at %u: seq=%d, pos=%d, ts=%d tr=%d ott=%d", tr,
                       static_cast<int>(state->seq), 0, static_cast<int>(state->ts),
                       static_cast<int>(tr), delay(tr, state->ts));
        } else if (r == 1) {
            // Taken as unsigned, a negative spacing is huge and passes the first comparison, hence
            // the second. With a threshold of 20, spacings of 12 and -3 are both dropped. The slot
            // is not advanced and the next pair reuses it.
            if (tr - slot.tr0 < threshold || static_cast<int32_t>(tr - slot.tr0) < 0) {
                coalesced++;
                if (zv_dbg_level() >= 2)
                    zv_dbg("WARNING: timestamp spacing too small (%d), discard pair",
                           static_cast<int>(tr - slot.tr0));
                continue;
            }
            slot.ts1 = state->ts;
            slot.tr1 = tr;
            state->total++;
            if (zv_dbg_level() >= 2) {
                zv_dbg("received probe at %u: seq=%d, pos=%d, ts=%d tr=%d ott=%d", tr,
                       static_cast<int>(state->seq), 1, static_cast<int>(state->ts),
                       static_cast<int>(tr), delay(tr, state->ts));
                zv_dbg("Received packet pair no.%d, dp=%d, total=%d, loss=%.1f",
                       static_cast<int>(state->seq), static_cast<int>(tr - slot.tr0),
                       static_cast<int>(state->total),
                       (static_cast<double>(state->seq) - state->total + 1) * 100.0 /
                           (static_cast<double>(state->seq) + 1));
            }
            // The rule is tried when the ring is full and then at every tenth accepted pair, since
            // each try works through the whole ring: with 100 slots at 100, 110, 120 and so on.
            if (state->total >= n_slots && state->total % 10 == 0) {
                if (zv_dbg_level() >= 1)
                    zv_dbg("Checking min-delay sum rule...");
                uint64_t bw = 0;
                // The slot index has not been advanced yet, so it still names the newest pair.
                if (remove_skew(ring, fixed, cur, n_slots, 3) == 0 &&
                    vrel_bwmeas_early_rule(fixed, n_slots, size, &bw)) {
                    double pct = coalesced * 100.0 / (coalesced + state->total);
                    if (zv_dbg_level() >= 1)
                        zv_dbg("coalescing percentage: %.1f", pct);
                    // Discarded pairs are weighed against the total seen: 30 discarded and 100
                    // accepted make 23.1 percent, which is reported as coalescing.
                    result->coalescing = pct > 20.0 ? 1 : 0;
                    if (result->coalescing != 0 && zv_dbg_level() >= 1)
                        zv_dbg("WARNING: interrupt coalescing detected");
                    result->bw = bw;
                    if (zv_dbg_level() >= 1)
                        zv_dbg("Min-delay sum rule satisfied, estimated bw %llu",
                               static_cast<unsigned long long>(bw));
                    early = true;
                }
            }
            cur = (cur + 1) % n_slots;
        }
    }

    if (!early) {
        if (zv_dbg_level() >= 1)
            zv_dbg("BW measurement timeout after %u usec\n", now_since(start));
        // No pair at all may have arrived, and the percentage must not divide by zero then.
        uint32_t all = coalesced + state->total;
        double pct = all == 0 ? 0.0 : coalesced * 100.0 / all;
        if (zv_dbg_level() >= 1)
            zv_dbg("coalescing percentage: %.1f", pct);
        result->coalescing = pct > 20.0 ? 1 : 0;
        if (result->coalescing != 0)
            zv_err("WARNING: interrupt coalescing detected");
        // The newest complete pair lies one slot back; adding the slot count first keeps the
        // unsigned index from wrapping at 0.
        uint32_t last = (cur + n_slots - 1) % n_slots;
        // A first packet without its second has overwritten part of the current slot, which would
        // mix times of two pairs. The newest complete pair is copied over it and takes its place
        // as the last one.
        if (state->next_pos == 1) {
            ring[cur] = ring[last];
            last = cur;
        }
        if (state->total < VREL_BWMEAS_MIN_PAIRS) {
            if (zv_dbg_level() >= 1)
                zv_dbg("start_bwmeas_recv: fail to collect minimal amount of info, exiting...");
            result->code = VREL_E_BWMEAS;
            result->bw = 0;
        } else {
            uint32_t n = state->total < n_slots ? state->total : n_slots;
            // While the ring is not yet full, that copy may lie outside the filled part. With 30
            // pairs in 100 slots it is at index 30, so the last index returns to 29, where the
            // original is.
            if (n < n_slots && last >= n)
                last = n - 1;
            uint64_t bw = 0;
            if (remove_skew(ring, fixed, last, n, 3) == 0 &&
                vrel_bwmeas_min_sum(fixed, n, size, &bw) == 0)
                result->bw = bw;
            if (zv_dbg_level() >= 1)
                zv_dbg("Measurement timeout, estimated bw %llu",
                       static_cast<unsigned long long>(result->bw));
        }
    }
    free(ring);
    free(fixed);
    free(buf);
    // Refusals are logged once as a sum, so a flood of bad datagrams does not add a line here for
    // each.
    if (state->refused != 0)
        zv_log("bw measurement: %u datagrams refused", state->refused);

    uint8_t stop[VREL_BWMEAS_STOP_LEN];
    // The STOP is sent even when too few pairs came in, with a capacity of 0, so that the prober
    // stops and learns the outcome.
    build_bwmeas_stop_msg(state, result, stop, nullptr);
    size_t sent = 0;
    int rc = zv_feed_write_timeout(ctx->feed, stop, sizeof(stop), &sent, k_stop_tmout_ms);
    if (rc != 0 || sent != sizeof(stop)) {
        int e = rc != 0 ? rc : EPIPE;
        zv_err("Error: failed to send Session Stop Message, %s (errno=%d)",
               ctx->feed->errstr[0] != '\0' ? ctx->feed->errstr : strerror(e), e);
        result->code = VREL_E_STOP_SEND;
        return -1;
    }
    if (zv_dbg_level() >= 1)
        zv_dbg("bwmeas receiver exiting after processing %d pairs", static_cast<int>(state->total));
    // A failed measurement is reported only now, after the peer has been told.
    return result->code != 0 ? -1 : 0;
}
