/*
 * vrel_udp_rxq.cpp - incoming datagram queue.
 */
#include "vrel_udp_rxq.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include "zv_time.h"

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace {

/* Room for a receive time stamp's control message. */
constexpr size_t k_stamp_ctl = CMSG_SPACE(sizeof(struct timespec));
/* Room for one UDP_GRO control message (an int) and a time stamp's. */
constexpr size_t k_gro_ctl = CMSG_SPACE(sizeof(int)) + k_stamp_ctl;

/* The wall clock's time (us) at which the kernel stamped |h|'s datagram; 0 when it did not. */
uint64_t stamp_of(msghdr *h) {
    // The walk relies on msg_controllen as the kernel left it after the receive, so it must run
    // before the buffer is prepared for the next call.
    for (cmsghdr *c = CMSG_FIRSTHDR(h); c != nullptr; c = CMSG_NXTHDR(h, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct timespec))) {
            struct timespec ts;
            // The payload is copied out because control message data need not be aligned for a
            // timespec.
            memcpy(&ts, CMSG_DATA(c), sizeof(ts));
            return ts.tv_sec > 0 ? zv_time_ts_usec(&ts) : 0;
        }
    }
    return 0;
}

/*
 * The kernel stamps on the wall clock; the receiver counts on the monotonic one. The age
 * of a stamp, on the wall clock read beside the monotonic one, carries it over: |wall| and
 * |mono| were read together just after the receive. A stamp from the future (the wall
 * clock stepped back) counts as now.
 */
uint64_t arrival_of(uint64_t stamp, uint64_t wall, uint64_t mono) {
    // 0 stands for an unknown time from here up to vrel_udp_rxq_arrival, so it passes through
    // instead of being turned into an age.
    if (stamp == 0)
        return 0;
    // With a stamp of 1,000,200, a wall clock of 1,000,500 and a monotonic clock of 9,000, the age
    // is 300 us and the arrival 8,700.
    uint64_t age = wall > stamp ? wall - stamp : 0;
    // An age that reaches back to the monotonic clock's start or beyond would wrap the unsigned
    // subtraction, so it gives 0, unknown.
    return age < mono ? mono - age : 0;
}

void free_gro(vrel_udp_rxq_t *q) {
    free(q->gbuf);
    free(q->gmsgs);
    free(q->giov);
    free(q->gctl);
    // Cleared pointers let vrel_udp_rxq_fini call this again after a failed vrel_udp_rxq_offload,
    // and let the offload be tried once more.
    q->gbuf = q->gctl = nullptr;
    q->gmsgs = nullptr;
    q->giov = nullptr;
}

/* The datagram size the kernel named for buffer |i| (its whole length when it named none). */
uint32_t segment_of(vrel_udp_rxq_t *q, uint32_t i) {
    msghdr *h = &q->gmsgs[i].msg_hdr;
    for (cmsghdr *c = CMSG_FIRSTHDR(h); c != nullptr; c = CMSG_NXTHDR(h, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
            c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int seg = 0;
            memcpy(&seg, CMSG_DATA(c), sizeof(seg));
            // A size of 0 or less is passed over, so a buffer that holds bytes gets a segment size
            // of at least 1. left_in divides by it and next_gro advances by it.
            if (seg > 0)
                return static_cast<uint32_t>(seg);
        }
    }
    return q->gmsgs[i].msg_len;
}

/* Datagrams still in buffer |i| from offset |off|. */
uint32_t left_in(const vrel_udp_rxq_t *q, uint32_t i, uint32_t off) {
    uint32_t total = q->gmsgs[i].msg_len;
    uint32_t seg = q->gseg[i];
    if (off >= total || seg == 0)
        return 0;
    // Rounds up so that a shorter last datagram counts: 3000 bytes cut at 1400 give (3000 + 1399)
    // / 1400 = 3, and 2 once the first has been handed out.
    return (total - off + seg - 1) / seg;
}

/* Fills the offload buffers from the socket. Returns their number, 0 or -1 as recvmmsg. */
int fill_gro(vrel_udp_rxq_t *q, int fd) {
    // Cleared before the receive, so a call that fails or brings nothing leaves no stale buffer to
    // cut.
    q->gstaged = q->gnext = q->goff = 0;
    for (uint32_t i = 0; i < VREL_UDP_RXQ_GRO_BUFS; i++) {
        msghdr *h = &q->gmsgs[i].msg_hdr;
        h->msg_control = q->gctl + i * k_gro_ctl;
        // The kernel overwrites this length with what it used, so the full room has to be offered
        // again before each receive.
        h->msg_controllen = k_gro_ctl;
        h->msg_flags = 0;
        q->gmsgs[i].msg_len = 0;
    }
    q->calls++;
    int n = recvmmsg(fd, q->gmsgs, VREL_UDP_RXQ_GRO_BUFS, MSG_DONTWAIT, nullptr);
    if (n <= 0)
        return n;
    for (int i = 0; i < n; i++)
        q->gseg[i] = segment_of(q, static_cast<uint32_t>(i));
    if (q->stamps) {
        // Both clocks are read once for the whole batch, right after the receive. Datagrams cut
        // from one buffer share that buffer's arrival time.
        uint64_t wall = zv_time_clock_usec(CLOCK_REALTIME),
                 mono = zv_time_clock_usec(CLOCK_MONOTONIC);
        for (int i = 0; i < n; i++)
            q->garrival[i] = arrival_of(stamp_of(&q->gmsgs[i].msg_hdr), wall, mono);
    }
    q->gstaged = static_cast<uint32_t>(n);
    for (int i = 0; i < n; i++)
        if (q->gmsgs[i].msg_len > q->gseg[i])
            q->coalesced++;
    return n;
}

/*
 * The next datagram from the offload buffers, copied into its slot as one
 * receive would scatter it. Returns its stored length, 0 when none is
 * waiting, -1 with errno set.
 */
ssize_t next_gro(vrel_udp_rxq_t *q, int fd, uint32_t *slot, int *truncated) {
    // One pass either hands out a datagram or refills the buffers and starts over. The restart
    // also covers a refill that brought nothing but empty datagrams.
    for (;;) {
        while (q->gnext < q->gstaged && q->goff >= q->gmsgs[q->gnext].msg_len) {
            q->gnext++; // an empty buffer (an empty datagram) carries nothing
            q->goff = 0;
        }
        if (q->gnext >= q->gstaged) {
            int n = fill_gro(q, fd);
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
            if (n == 0)
                return 0;
            continue;
        }
        uint32_t b = q->gnext;
        uint32_t total = q->gmsgs[b].msg_len;
        // A buffer of 3000 bytes with a segment size of 1400 gives datagrams of 1400, 1400 and 200
        // bytes over three calls.
        uint32_t len = total - q->goff < q->gseg[b] ? total - q->goff : q->gseg[b];
        const uint8_t *src = q->gbuf + static_cast<size_t>(b) * VREL_UDP_RXQ_GRO_BYTES + q->goff;
        q->goff += len;
        bool last = q->goff >= total;
        // Slots are taken in turn, so with a |cap| of 4 the datagrams go to 0, 1, 2, 3 and then 0
        // again, overwriting the oldest.
        uint32_t i = q->handed++ % q->cap;
        uint32_t stored = 0;
        // Fills the pieces in order: 1000 bytes into pieces of 16 and 1200 put 16 in the first and
        // 984 in the second. What exceeds the last piece is dropped and reported through
        // |truncated|.
        for (uint32_t p = 0; p < q->pieces && stored < len; p++) {
            uint32_t n = len - stored < q->piece_len[p] ? len - stored : q->piece_len[p];
            memcpy(vrel_udp_rxq_piece(q, i, p), src + stored, n);
            stored += n;
        }
        q->received++;
        q->last_arrival = q->stamps ? q->garrival[b] : 0;
        if (q->last_arrival != 0)
            q->stamped++;
        if (slot != nullptr)
            *slot = i;
        // MSG_TRUNC belongs to the whole buffer, whose end is what was lost, so it marks the last
        // datagram cut from it and not the earlier ones.
        if (truncated != nullptr)
            *truncated = stored < len || (last && (q->gmsgs[b].msg_hdr.msg_flags & MSG_TRUNC));
        return static_cast<ssize_t>(stored);
    }
}

} // namespace

int vrel_udp_rxq_init(vrel_udp_rxq_t *q, uint32_t cap, const uint32_t *piece_len, uint32_t pieces) {
    if (q == nullptr)
        return EINVAL;
    // Overwrites the struct without freeing anything, so a queue in use must go through
    // vrel_udp_rxq_fini first. After an early EINVAL the pointers are null and fini has nothing to
    // free.
    memset(q, 0, sizeof(*q));
    if (piece_len == nullptr || pieces == 0 || pieces > VREL_UDP_RXQ_PIECES)
        return EINVAL;
    if (cap == 0)
        cap = 1;
    if (cap > VREL_UDP_RXQ_MAX)
        cap = VREL_UDP_RXQ_MAX;
    size_t bytes = 0;
    for (uint32_t p = 0; p < pieces; p++) {
        if (piece_len[p] == 0)
            return EINVAL;
        // Pieces of 20, 1200 and 16 bytes start at offsets 0, 32 and 1232 and make a slot of 1248
        // bytes.
        q->piece_off[p] = static_cast<uint32_t>(bytes);
        q->piece_len[p] = piece_len[p];
        // Pieces start 16-byte aligned: the cipher works on them in place.
        bytes += (static_cast<size_t>(piece_len[p]) + 15) & ~static_cast<size_t>(15);
    }
    q->pieces = pieces;
    q->slot_bytes = bytes;
    q->cap = cap;
    // |bytes| is a multiple of 16, which aligned_alloc needs for its size and which keeps the
    // later slots as aligned as the first.
    q->buf = static_cast<uint8_t *>(aligned_alloc(16, bytes * cap));
    q->msgs = static_cast<mmsghdr *>(calloc(cap, sizeof(mmsghdr)));
    q->iov = static_cast<iovec *>(calloc(static_cast<size_t>(cap) * pieces, sizeof(iovec)));
    if (q->buf == nullptr || q->msgs == nullptr || q->iov == nullptr) {
        vrel_udp_rxq_fini(q);
        return ENOMEM;
    }
    memset(q->buf, 0, bytes * cap);
    for (uint32_t i = 0; i < cap; i++) {
        // The scatter lists are built once and stay valid because |buf| does not move;
        // vrel_udp_rxq_next resets just the flags, lengths and control buffers. Message |i| writes
        // to slot |i|.
        iovec *v = q->iov + static_cast<size_t>(i) * pieces;
        for (uint32_t p = 0; p < pieces; p++)
            v[p] = iovec{vrel_udp_rxq_piece(q, i, p), q->piece_len[p]};
        q->msgs[i].msg_hdr.msg_iov = v;
        q->msgs[i].msg_hdr.msg_iovlen = pieces;
    }
    return 0;
}

int vrel_udp_rxq_offload(vrel_udp_rxq_t *q, int fd) {
    if (q == nullptr || q->buf == nullptr || q->gro || fd < 0)
        return EINVAL;
    q->gbuf = static_cast<uint8_t *>(
        malloc(static_cast<size_t>(VREL_UDP_RXQ_GRO_BUFS) * VREL_UDP_RXQ_GRO_BYTES));
    q->gmsgs = static_cast<mmsghdr *>(calloc(VREL_UDP_RXQ_GRO_BUFS, sizeof(mmsghdr)));
    q->giov = static_cast<iovec *>(calloc(VREL_UDP_RXQ_GRO_BUFS, sizeof(iovec)));
    q->gctl = static_cast<uint8_t *>(calloc(VREL_UDP_RXQ_GRO_BUFS, k_gro_ctl));
    if (q->gbuf == nullptr || q->gmsgs == nullptr || q->giov == nullptr || q->gctl == nullptr) {
        free_gro(q);
        return ENOMEM;
    }
    int on = 1;
    // The option goes on after the allocations, so running out of memory leaves the socket as it
    // was.
    if (setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on)) != 0) {
        // Saved first because the frees may change errno.
        int e = errno;
        free_gro(q);
        return e != 0 ? e : EOPNOTSUPP;
    }
    for (uint32_t i = 0; i < VREL_UDP_RXQ_GRO_BUFS; i++) {
        q->giov[i] = iovec{q->gbuf + static_cast<size_t>(i) * VREL_UDP_RXQ_GRO_BYTES,
                           VREL_UDP_RXQ_GRO_BYTES};
        q->gmsgs[i].msg_hdr.msg_iov = &q->giov[i];
        q->gmsgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Datagrams the plain receive already took are handed out before any offloaded one.
    q->gro = 1;
    q->gro_fd = fd;
    return 0;
}

int vrel_udp_rxq_stamp(vrel_udp_rxq_t *q, int fd) {
    if (q == nullptr || q->buf == nullptr || q->stamps || fd < 0)
        return EINVAL;
    auto give_up = [q](int e) {
        free(q->ctl);
        free(q->arrival);
        q->ctl = nullptr;
        q->arrival = nullptr;
        return e;
    };
    q->ctl = static_cast<uint8_t *>(calloc(q->cap, k_stamp_ctl));
    // Zeroed, so datagrams taken before the stamps were turned on report an unknown arrival when
    // they are handed out.
    q->arrival = static_cast<uint64_t *>(calloc(q->cap, sizeof(uint64_t)));
    if (q->ctl == nullptr || q->arrival == nullptr)
        return give_up(ENOMEM);
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0)
        return give_up(errno != 0 ? errno : EOPNOTSUPP);
    q->stamps = 1;
    q->stamp_fd = fd;
    return 0;
}

uint64_t vrel_udp_rxq_arrival(const vrel_udp_rxq_t *q) {
    return q != nullptr ? q->last_arrival : 0;
}

void vrel_udp_rxq_fini(vrel_udp_rxq_t *q) {
    if (q == nullptr)
        return;
    if (q->gro) {
        // The socket outlives the queue: later readers expect one datagram per receive.
        int off = 0;
        setsockopt(q->gro_fd, SOL_UDP, UDP_GRO, &off, sizeof(off));
    }
    if (q->stamps) {
        int off = 0;
        setsockopt(q->stamp_fd, SOL_SOCKET, SO_TIMESTAMPNS, &off, sizeof(off));
    }
    free(q->ctl);
    free(q->arrival);
    free_gro(q);
    free(q->buf);
    free(q->msgs);
    free(q->iov);
    // Clears the flags too, so a second call neither touches the sockets again nor frees twice.
    memset(q, 0, sizeof(*q));
}

uint8_t *vrel_udp_rxq_piece(vrel_udp_rxq_t *q, uint32_t slot, uint32_t piece) {
    if (q == nullptr || q->buf == nullptr || slot >= q->cap || piece >= q->pieces)
        return nullptr;
    return q->buf + slot * q->slot_bytes + q->piece_off[piece];
}

uint32_t vrel_udp_rxq_pending(const vrel_udp_rxq_t *q) {
    if (q == nullptr)
        return 0;
    // Empty datagrams taken by the plain receive count here until vrel_udp_rxq_next passes over
    // them, while empty offload buffers add nothing. The offset |goff| applies to the buffer being
    // cut; later ones are whole.
    uint32_t n = q->next < q->staged ? q->staged - q->next : 0;
    if (q->gro)
        for (uint32_t i = q->gnext; i < q->gstaged; i++)
            n += left_in(q, i, i == q->gnext ? q->goff : 0);
    return n;
}

ssize_t vrel_udp_rxq_next(vrel_udp_rxq_t *q, int fd, uint32_t *slot, int *truncated) {
    if (q == nullptr || q->buf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    for (;;) {
        // Slots filled before the offload was turned on are emptied first, which keeps the arrival
        // order.
        if (q->next >= q->staged && q->gro)
            return next_gro(q, fd, slot, truncated);
        if (q->next >= q->staged) {
            q->staged = q->next = 0;
            for (uint32_t i = 0; i < q->cap; i++) {
                msghdr *h = &q->msgs[i].msg_hdr;
                h->msg_flags = 0;
                if (q->stamps) {
                    h->msg_control = q->ctl + i * k_stamp_ctl;
                    h->msg_controllen = k_stamp_ctl;
                }
                q->msgs[i].msg_len = 0;
            }
            q->calls++;
            int n = recvmmsg(fd, q->msgs, q->cap, MSG_DONTWAIT, nullptr);
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
            if (n == 0)
                return 0;
            q->staged = static_cast<uint32_t>(n);
            // Counted when taken, empty datagrams included; next_gro counts at hand-out, since a
            // buffer may hold several.
            q->received += static_cast<uint32_t>(n);
            if (q->stamps) {
                uint64_t wall = zv_time_clock_usec(CLOCK_REALTIME),
                         mono = zv_time_clock_usec(CLOCK_MONOTONIC);
                for (int i = 0; i < n; i++)
                    q->arrival[i] = arrival_of(stamp_of(&q->msgs[i].msg_hdr), wall, mono);
            }
        }
        // The index is also the slot number. The slots stay untouched until the whole batch has
        // been handed out and the next receive begins.
        uint32_t i = q->next++;
        if (q->msgs[i].msg_len == 0)
            continue; // an empty datagram carries nothing
        q->last_arrival = q->stamps ? q->arrival[i] : 0;
        if (q->last_arrival != 0)
            q->stamped++;
        if (slot != nullptr)
            *slot = i;
        if (truncated != nullptr)
            *truncated = (q->msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        return static_cast<ssize_t>(q->msgs[i].msg_len);
    }
}
