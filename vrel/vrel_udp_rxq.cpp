/*
 * vrel_udp_rxq.cpp - incoming datagram queue.
 */
#include "vrel_udp_rxq.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

int vrel_udp_rxq_init(vrel_udp_rxq_t *q, uint32_t cap, const uint32_t *piece_len, uint32_t pieces) {
    if (q == nullptr)
        return EINVAL;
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
        q->piece_off[p] = static_cast<uint32_t>(bytes);
        q->piece_len[p] = piece_len[p];
        // Pieces start 16-byte aligned: the cipher works on them in place.
        bytes += (static_cast<size_t>(piece_len[p]) + 15) & ~static_cast<size_t>(15);
    }
    q->pieces = pieces;
    q->slot_bytes = bytes;
    q->cap = cap;
    q->buf = static_cast<uint8_t *>(aligned_alloc(16, bytes * cap));
    q->msgs = static_cast<mmsghdr *>(calloc(cap, sizeof(mmsghdr)));
    q->iov = static_cast<iovec *>(calloc(static_cast<size_t>(cap) * pieces, sizeof(iovec)));
    if (q->buf == nullptr || q->msgs == nullptr || q->iov == nullptr) {
        vrel_udp_rxq_fini(q);
        return ENOMEM;
    }
    memset(q->buf, 0, bytes * cap);
    for (uint32_t i = 0; i < cap; i++) {
        iovec *v = q->iov + static_cast<size_t>(i) * pieces;
        for (uint32_t p = 0; p < pieces; p++)
            v[p] = iovec{vrel_udp_rxq_piece(q, i, p), q->piece_len[p]};
        q->msgs[i].msg_hdr.msg_iov = v;
        q->msgs[i].msg_hdr.msg_iovlen = pieces;
    }
    return 0;
}

void vrel_udp_rxq_fini(vrel_udp_rxq_t *q) {
    if (q == nullptr)
        return;
    free(q->buf);
    free(q->msgs);
    free(q->iov);
    memset(q, 0, sizeof(*q));
}

uint8_t *vrel_udp_rxq_piece(vrel_udp_rxq_t *q, uint32_t slot, uint32_t piece) {
    if (q == nullptr || q->buf == nullptr || slot >= q->cap || piece >= q->pieces)
        return nullptr;
    return q->buf + slot * q->slot_bytes + q->piece_off[piece];
}

uint32_t vrel_udp_rxq_pending(const vrel_udp_rxq_t *q) {
    return q != nullptr && q->next < q->staged ? q->staged - q->next : 0;
}

ssize_t vrel_udp_rxq_next(vrel_udp_rxq_t *q, int fd, uint32_t *slot, int *truncated) {
    if (q == nullptr || q->buf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    for (;;) {
        if (q->next >= q->staged) {
            q->staged = q->next = 0;
            for (uint32_t i = 0; i < q->cap; i++) {
                q->msgs[i].msg_hdr.msg_flags = 0;
                q->msgs[i].msg_len = 0;
            }
            q->calls++;
            int n = recvmmsg(fd, q->msgs, q->cap, MSG_DONTWAIT, nullptr);
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
            if (n == 0)
                return 0;
            q->staged = static_cast<uint32_t>(n);
            q->received += static_cast<uint32_t>(n);
        }
        uint32_t i = q->next++;
        if (q->msgs[i].msg_len == 0)
            continue; // an empty datagram carries nothing
        if (slot != nullptr)
            *slot = i;
        if (truncated != nullptr)
            *truncated = (q->msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        return static_cast<ssize_t>(q->msgs[i].msg_len);
    }
}
