/*
 * vrel_ds_ctlin.cpp - a work loop's routine control messages, taken together (see the header).
 */
#include "vrel_ds_ctlin.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "datasess_pdu.h"
#include "vrel_io.h"

namespace {

/* The bytes of the whole messages |routine| accepts at the front of the |len| bytes at |b|. */
uint32_t routine_front(const uint8_t *b, uint32_t len, vrel_ds_ctlin_routine_t routine) {
    uint32_t pos = 0;
    while (len - pos >= DATASESS_HDR_SIZE) {
        uint8_t type = 0, subtype = 0;
        uint32_t body = 0, hdr = 0;
        // A header the loop would refuse is left for it to read and refuse.
        if (dec_generic_pdu_hdr(b + pos, DATASESS_SCRATCH_SIZE, &type, &subtype, &body, &hdr,
                                nullptr) != 0 ||
            !routine(type))
            break;
        const uint64_t total = static_cast<uint64_t>(hdr) + body;
        if (total == 0 || total > len - pos)
            break;
        pos += static_cast<uint32_t>(total);
    }
    return pos;
}

/* Takes the routine messages waiting at the front of the feed: 0, or EAGAIN when nothing
 * waits, or another value when none could be taken. */
int take_front(vrel_ds_ctlin_t *in, vrel_session *s, zv_feed_t *feed,
               vrel_ds_ctlin_routine_t routine) {
    if (in->buf == nullptr) {
        in->buf = static_cast<uint8_t *>(malloc(VREL_DS_CTLIN_BYTES));
        if (in->buf == nullptr)
            return ENOMEM;
    }
    size_t seen = 0;
    const int rc = zv_feed_peek(feed, in->buf, VREL_DS_CTLIN_BYTES, &seen);
    if (rc == ENOTSUP)
        in->no_peek = 1;
    if (rc != 0)
        return rc;
    // The end of data (nothing seen) is the caller's read to find.
    const uint32_t front = routine_front(in->buf, static_cast<uint32_t>(seen), routine);
    if (front == 0)
        return ENOENT;
    size_t n = 0;
    if (vrel_feed_read(s, feed, in->buf, front, &n) != 0 || n == 0)
        return EIO;
    in->len = static_cast<uint32_t>(n);
    in->off = 0;
    return 0;
}

} // namespace

int vrel_ds_ctlin_serve(vrel_ds_ctlin_t *in, vrel_session *session, zv_feed_t *feed, uint8_t *dst,
                        uint32_t want, int boundary, vrel_ds_ctlin_routine_t routine) {
    if (in == nullptr || feed == nullptr || dst == nullptr || want == 0)
        return 0;
    if (in->off == in->len && boundary && !in->no_peek && routine != nullptr &&
        take_front(in, session, feed, routine) == EAGAIN)
        return -EAGAIN;
    const uint32_t n = std::min(want, in->len - in->off);
    if (n == 0)
        return 0;
    memcpy(dst, in->buf + in->off, n);
    in->off += n;
    return static_cast<int>(n);
}

uint32_t vrel_ds_ctlin_pending(const vrel_ds_ctlin_t *in) {
    return in != nullptr ? in->len - in->off : 0;
}

size_t vrel_ds_ctlin_more(const vrel_ds_ctlin_t *in, zv_feed_t *feed, int nonblocking) {
    if (nonblocking || vrel_ds_ctlin_pending(in) != 0)
        return 1;
    size_t n = 0;
    return zv_feed_read_pending(feed, &n) == 0 ? n : 0;
}

void vrel_ds_ctlin_release(vrel_ds_ctlin_t *in) {
    if (in == nullptr)
        return;
    free(in->buf);
    in->buf = nullptr;
    in->len = 0;
    in->off = 0;
}
