/*
 * vrel_udp_txq.cpp - outgoing datagram queue.
 */
#include "vrel_udp_txq.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

/* The largest UDP payload over IPv4. */
constexpr uint32_t k_max_dgram = 65507;
/* How long a datagram refused for a full send buffer waits for room (ms), and how often. */
constexpr int k_room_wait_ms = 5;
constexpr int k_room_rounds = 4;

iovec iov_of(vrel_udp_txq_t *q, uint32_t i) {
    return iovec{q->buf + static_cast<size_t>(i) * q->slot, q->len[i]};
}

/* Errors by which a socket refuses offloaded sends of any size. */
bool gso_refused(int e) {
    return e == EINVAL || e == EIO || e == EOPNOTSUPP || e == ENOPROTOOPT;
}

/* The end of the offloadable run that starts at |i|: equal lengths, a shorter last one allowed. */
uint32_t run_end(const vrel_udp_txq_t *q, uint32_t i) {
    uint32_t seg = q->len[i];
    uint32_t bytes = seg;
    uint32_t j = i + 1;
    while (j < q->count && j - i < VREL_UDP_TXQ_MAX &&
           bytes + q->len[j] <= VREL_UDP_TXQ_GSO_BYTES && q->len[j] <= seg) {
        bytes += q->len[j];
        if (q->len[j++] < seg)
            break;
    }
    return j;
}

/*
 * One offloaded send of the datagrams [i, j). Returns 0 when sent, else
 * the errno (the datagrams share the outcome).
 */
int send_run(vrel_udp_txq_t *q, int fd, uint32_t i, uint32_t j) {
    iovec iov[VREL_UDP_TXQ_MAX];
    for (uint32_t k = i; k < j; k++)
        iov[k - i] = iov_of(q, k);
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = j - i;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    if (j - i > 1) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t seg = static_cast<uint16_t>(q->len[i]);
        memcpy(CMSG_DATA(c), &seg, sizeof(seg));
    }
    q->calls++;
    return sendmsg(fd, &msg, 0) < 0 ? errno : 0;
}

/* sendmmsg of the datagrams from |i| on, resuming after each refused one. */
void send_mmsg(vrel_udp_txq_t *q, int fd, uint32_t i) {
    mmsghdr msgs[VREL_UDP_TXQ_MAX];
    iovec iov[VREL_UDP_TXQ_MAX];
    memset(msgs, 0, sizeof(msgs));
    for (uint32_t k = i; k < q->count; k++) {
        iov[k] = iov_of(q, k);
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
    }
    while (i < q->count) {
        q->calls++;
        int n = sendmmsg(fd, &msgs[i], q->count - i, 0);
        if (n <= 0) {
            // The first datagram of the call was refused; the rest go in the next call.
            q->result[i++] = n < 0 ? errno : EAGAIN;
            continue;
        }
        for (int k = 0; k < n; k++)
            q->result[i++] = 0;
    }
}

/* A refusal that only says the socket's send buffer is full for now. */
bool blocked(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS;
}

/*
 * Datagrams refused because the send buffer was full wait until the socket
 * has room (at most |k_room_wait_ms| each time) and go once more, in queue
 * order: one sent on its own would have waited its turn the same way, and
 * a datagram our own socket dropped would cost a retransmission request.
 */
void resend_blocked(vrel_udp_txq_t *q, int fd) {
    for (int round = 0; round < k_room_rounds; round++) {
        uint32_t first = q->count;
        for (uint32_t k = 0; k < q->count && first == q->count; k++)
            if (blocked(q->result[k]))
                first = k;
        if (first == q->count)
            return;
        pollfd p{fd, POLLOUT, 0};
        q->waits++;
        if (poll(&p, 1, k_room_wait_ms) <= 0)
            return;
        for (uint32_t k = first; k < q->count; k++) {
            if (!blocked(q->result[k]))
                continue;
            iovec v = iov_of(q, k);
            msghdr msg{};
            msg.msg_iov = &v;
            msg.msg_iovlen = 1;
            q->calls++;
            q->result[k] = sendmsg(fd, &msg, 0) < 0 ? errno : 0;
            if (blocked(q->result[k]))
                break; // full again: wait for room once more
        }
    }
}

} // namespace

int vrel_udp_txq_init(vrel_udp_txq_t *q, uint32_t slot, uint32_t cap, int mode) {
    if (q == nullptr)
        return EINVAL;
    memset(q, 0, sizeof(*q));
    if (slot == 0 || slot > k_max_dgram)
        return EINVAL;
    if (cap == 0)
        cap = 1;
    if (cap > VREL_UDP_TXQ_MAX)
        cap = VREL_UDP_TXQ_MAX;
    q->buf = static_cast<uint8_t *>(calloc(cap, slot));
    if (q->buf == nullptr)
        return ENOMEM;
    q->slot = slot;
    q->cap = cap;
    q->mode = mode == VREL_UDP_TXQ_GSO ? VREL_UDP_TXQ_GSO : VREL_UDP_TXQ_MMSG;
    return 0;
}

void vrel_udp_txq_fini(vrel_udp_txq_t *q) {
    if (q == nullptr)
        return;
    free(q->buf);
    memset(q, 0, sizeof(*q));
}

uint8_t *vrel_udp_txq_slot(vrel_udp_txq_t *q) {
    if (q == nullptr || q->buf == nullptr || q->count >= q->cap)
        return nullptr;
    return q->buf + static_cast<size_t>(q->count) * q->slot;
}

int vrel_udp_txq_push(vrel_udp_txq_t *q, uint32_t len) {
    if (q == nullptr || q->buf == nullptr || q->count >= q->cap || len == 0 || len > q->slot)
        return EINVAL;
    q->len[q->count] = len;
    q->result[q->count] = 0;
    q->count++;
    return 0;
}

uint32_t vrel_udp_txq_flush(vrel_udp_txq_t *q, int fd) {
    if (q == nullptr || q->count == 0)
        return 0;
    uint32_t i = 0;
    while (i < q->count && q->mode == VREL_UDP_TXQ_GSO) {
        uint32_t j = run_end(q, i);
        int e = send_run(q, fd, i, j);
        if (e != 0 && j - i > 1 && gso_refused(e)) {
            q->mode = VREL_UDP_TXQ_MMSG;
            break;
        }
        for (uint32_t k = i; k < j; k++)
            q->result[k] = e;
        i = j;
    }
    if (i < q->count)
        send_mmsg(q, fd, i);
    resend_blocked(q, fd);
    uint32_t sent = 0;
    for (uint32_t k = 0; k < q->count; k++)
        sent += q->result[k] == 0;
    q->sent += sent;
    return sent;
}

void vrel_udp_txq_reset(vrel_udp_txq_t *q) {
    if (q != nullptr)
        q->count = 0;
}
