/*
 * vrel_ds_ctlout.cpp - a work loop's routine control messages, gathered (see the header).
 */
#include "vrel_ds_ctlout.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "datasess_pdu.h"
#include "zv_time.h"

namespace {

// Takes a positive errno and stores it negated, so vrel_ds_ctlout_ok rejects the result even when
// |wanted| is 0.
vrel_ds_ctlout_result_t failed(int err, uint32_t wanted) {
    return vrel_ds_ctlout_result_t{-err, wanted};
}

// Release store, paired with the acquire load in vrel_ds_ctlout_pending. The loop's thread alone
// changes the count, so that thread may read the field plainly.
void set_count(vrel_ds_ctlout_t *out, uint32_t n) {
    __atomic_store_n(&out->count, n, __ATOMIC_RELEASE);
}

} // namespace

vrel_ds_ctlout_result_t vrel_ds_ctlout_flush(vrel_ds_ctlout_t *out, vrel_session *session,
                                             zv_feed_t *feed) {
    if (out == nullptr || feed == nullptr)
        return failed(EINVAL, 0);
    const uint32_t wanted = out->len;
    // An empty record yields 0 of 0, which counts as success; vrel_ds_ctlout_put relies on this
    // when it flushes with nothing gathered.
    if (wanted == 0)
        return vrel_ds_ctlout_result_t{0, 0};
    // Emptied whatever the outcome: after a failed or short write the stream is broken, and
    // the loop stops without writing again.
    out->len = 0;
    set_count(out, 0);
    // Resetting |len| left the bytes in |buf| untouched, so they can still be sent from there; the
    // room is kept for the next put.
    return vrel_ds_ctlout_result_t{datasess_send_bytes(session, feed, out->buf, wanted), wanted};
}

vrel_ds_ctlout_result_t vrel_ds_ctlout_put(vrel_ds_ctlout_t *out, vrel_session *session,
                                           zv_feed_t *feed, const uint8_t *msg, uint32_t len) {
    if (out == nullptr || feed == nullptr || (msg == nullptr && len != 0))
        return failed(EINVAL, len);
    vrel_ds_ctlout_result_t r{0, 0};
    // With 65,000 bytes gathered, a message of 600 would make 65,600, over 65,536, so the gathered
    // bytes go first. A message larger than the whole room never fits, so it also passes through
    // this flush and cannot overtake earlier ones.
    if (!vrel_ds_ctlout_fits(out, len)) {
        r = vrel_ds_ctlout_flush(out, session, feed);
        if (!vrel_ds_ctlout_ok(r))
            return r;
    }
    if (len > VREL_DS_CTLOUT_BYTES)
        return vrel_ds_ctlout_result_t{datasess_send_bytes(session, feed, msg, len), len};
    if (out->buf == nullptr) {
        out->buf = static_cast<uint8_t *>(malloc(VREL_DS_CTLOUT_BYTES));
        if (out->buf == nullptr)
            return failed(ENOMEM, len);
    }
    // Stamped for the first message only, so the age vrel_ds_ctlout_due measures is that of the
    // oldest one.
    if (out->len == 0)
        out->first_usec = zv_time_clock_usec(CLOCK_MONOTONIC);
    memcpy(out->buf + out->len, msg, len);
    out->len += len;
    set_count(out, out->count + 1);
    // Success here means the message was gathered, not written: |r| describes the earlier flush,
    // or 0 of 0 when there was none.
    return r;
}

int vrel_ds_ctlout_fits(const vrel_ds_ctlout_t *out, uint32_t len) {
    // Added in 64 bits: in 32 bits, 10 + 4,294,967,290 would wrap to 4 and seem to fit.
    return out != nullptr && out->len + static_cast<uint64_t>(len) <= VREL_DS_CTLOUT_BYTES;
}

uint32_t vrel_ds_ctlout_pending(const vrel_ds_ctlout_t *out) {
    return out != nullptr ? __atomic_load_n(&out->count, __ATOMIC_ACQUIRE) : 0;
}

int vrel_ds_ctlout_due(const vrel_ds_ctlout_t *out) {
    if (out == nullptr || out->count == 0)
        return 0;
    if (out->count >= VREL_DS_CTLOUT_MSGS)
        return 1;
    // Compared, not subtracted: a stamp from later than now is young, not aged by the wrap.
    const uint64_t now = zv_time_clock_usec(CLOCK_MONOTONIC);
    // For a stamp of 5,000, a clock of 5,999 is not yet due and 6,000 is.
    return now > out->first_usec && now - out->first_usec >= VREL_DS_CTLOUT_AGE_USEC;
}

int vrel_ds_ctlout_send_before_wait(const vrel_ds_ctlout_t *out, zv_mutex_t *mutex,
                                    int (*quiet)(void *arg), void *arg) {
    if (vrel_ds_ctlout_pending(out) == 0)
        return 0;
    // Asked before locking: a due record is sent whatever |quiet| would say, so the mutex is not
    // needed.
    if (vrel_ds_ctlout_due(out))
        return 1;
    // Held only while |quiet| looks at the loop's state; it is released on return, before the
    // caller writes.
    zv::mutex_guard g(mutex);
    return quiet(arg) != 0;
}

void vrel_ds_ctlout_release(vrel_ds_ctlout_t *out) {
    if (out == nullptr)
        return;
    free(out->buf);
    out->buf = nullptr;
    out->len = 0;
    set_count(out, 0);
}
