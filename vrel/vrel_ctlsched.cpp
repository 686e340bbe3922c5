/*
 * vrel_ctlsched.cpp - the schedule of session-control datagrams.
 */
#include "vrel_ctlsched.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "vrel_io.h"
#include "vrel_mem.h"
#include "vrel_ott.h"
#include "vrel_pace.h"
#include "vrel_rateparams.h"
#include "vrel_ticker.h"
#include "zv_endian.h"
#include "zv_log.h"
#include "zv_time.h"

namespace {

using guard = zv::mutex_guard;

// Must run with the schedule's lock held, since it reads and rewrites the whole mask. A bit
// argument of 0 leaves the mask unchanged on both branches; the net-tick response setter relies on
// that.
void set_bit(vrelctl_ctlpdu_freq_t *f, uint32_t bit, uint32_t period) {
    if (period != 0)
        f->periodic_mask |= bit;
    else
        f->periodic_mask &= ~bit;
}

/* Clears everything but the lock. */
void clear_freq(vrelctl_ctlpdu_freq_t *f) {
    zv_mutex_t lock = f->lock;
    memset(f, 0, sizeof(*f));
    f->lock = lock;
}

// Starting every stamp at now makes the periods count from initialisation. With the zeros left by
// clear_freq, a monotonic clock would show each period as long expired, and everything periodic
// would look due at once.
void set_times(vrelctl_ctlpdu_freq_t *f, uint64_t now) {
    f->nettick_req_last = f->nettick_rsp_last = f->ackvec_last = now;
    f->rateparams_last = f->rateadapt_last = f->vlink_last = now;
    f->jobsize_last = f->prog_last = f->next_send = now;
}

// Rebuilds the mask from the stored periods, so it has to come after the init functions have
// assigned them, under the same lock. nettick_rsp_period is left out because the response has no
// mask bit.
void derive_mask(vrelctl_ctlpdu_freq_t *f) {
    f->periodic_mask = 0;
    set_bit(f, VRELCTL_NETTICK, f->nettick_req_period);
    set_bit(f, VRELCTL_ACKVEC, f->ackvec_period);
    set_bit(f, VRELCTL_RATEPARAMS, f->rateparams_period);
    set_bit(f, VRELCTL_RATEADAPT, f->rateadapt_period);
    set_bit(f, VRELCTL_VLINK, f->vlink_period);
    set_bit(f, VRELCTL_JOBSIZE, f->jobsize_period);
    set_bit(f, VRELCTL_PROG, f->prog_period);
}

/* ---- The rate negotiation's operations on a session ---- */

vrelctl_ctlpdu_freq_t *freq_of(vrel_session_t *s) {
    // A null result is enough for the callers that pass it straight on, because the setters ignore
    // a null schedule.
    return s != nullptr ? s->ctl_freq : nullptr;
}

void op_rateparams_schedule(vrel_session_t *s, uint32_t immediate, uint32_t period) {
    vrelctl_ctlpdu_freq_t *f = freq_of(s);
    if (f == nullptr)
        return;
    // An immediate count of 0 must not reach the setter: it would overwrite a count still pending
    // and raise the due and fresh flags for nothing. The period below is stored regardless, so a
    // period of 0 ends the periodic sending. The two setters take the lock separately, so another
    // thread can run between them.
    if (immediate > 0)
        vrelctl_rateparams_update_sched_immed(f, static_cast<int>(immediate));
    vrelctl_rateparams_update_set_period(f, period);
}

void op_net_tick_rsp_always(vrel_session_t *s, int on) {
    vrelctl_net_tick_rsp_sched_always(freq_of(s), on);
}

void op_net_tick_req_period(vrel_session_t *s, uint32_t period) {
    vrelctl_net_tick_req_set_period(freq_of(s), period);
}

void op_rateadapt_period(vrel_session_t *s, uint32_t period) {
    vrelctl_rateadapt_update_set_period(freq_of(s), period);
}

void op_rex_poll_recalc(vrel_session_t *s) {
    calc_rex_poll_int(s);
}

// Serialises the read, change and write-back of the operations table in
// vrelctl_install_rateparams_ops, which several starting data threads may enter together.
zv_mutex_t g_install_lock = ZV_MUTEX_INITIALIZER;

// Relaxed ordering is enough here: the limit stands alone and no other data is published through
// it.
std::atomic<uint16_t> g_silence_limit{VREL_CTL_SILENCE_LIMIT};

} // namespace

uint16_t vrel_ctl_silence_limit(void) {
    return g_silence_limit.load(std::memory_order_relaxed);
}

void vrel_ctl_set_silence_limit(uint16_t seconds) {
    g_silence_limit.store(seconds != 0 ? seconds : VREL_CTL_SILENCE_LIMIT,
                          std::memory_order_relaxed);
}

// Converts the silence limit to microseconds and adds the time four blocks take at the lower
// usable rate. With 1,000-byte blocks at 32,000 bits per second, that is 4 x 1,000 x 8 x 1,000,000
// / 32,000 = 1,000,000 us, so the default 61 s becomes 62 s.
uint64_t vrel_ctl_progress_limit_usec(const vrel_session_t *s) {
    const uint64_t limit = static_cast<uint64_t>(vrel_ctl_silence_limit()) * 1000000u;
    if (s == nullptr)
        return limit;
    uint64_t rate = vrel_rates_target_get(&s->rates);
    // The calculated rate counts only when it is set and below the target. A target of 0 is
    // therefore kept, and the next test returns the plain limit, which also prevents a division by
    // zero.
    if (s->calc_rate != 0 && s->calc_rate != VREL_RATE_UNSET && s->calc_rate < rate)
        rate = s->calc_rate;
    if (rate == 0 || rate == VREL_RATE_UNSET)
        return limit;
    // The product is formed in 128 bits so that a large block size cannot overflow it before the
    // division. The cap below holds the extra time to UINT32_MAX microseconds, about 71.6 minutes,
    // however low the rate is.
    const unsigned __int128 blocks_us =
        static_cast<unsigned __int128>(4u) * s->block_size * 8u * 1000000u / rate;
    return limit + (blocks_us > UINT32_MAX ? UINT32_MAX : static_cast<uint64_t>(blocks_us));
}

uint64_t vrel_ctl_now_usec(void) {
    return zv_time_clock_usec(CLOCK_MONOTONIC);
}

int vrel_session_ctl_create(vrel_session_t *s) {
    if (s == nullptr)
        return EINVAL;
    if (s->ctl_freq == nullptr || s->ctl == nullptr) {
        // Both records are obtained before the old ones are touched, so a failure leaves the
        // session as it was. The mutex is initialised last in the condition; on each failing path
        // there is thus no initialised lock to destroy.
        auto *f = static_cast<vrelctl_ctlpdu_freq_t *>(vrel_mem_calloc(1, sizeof(*s->ctl_freq)));
        auto *c = static_cast<vrel_ctl_state_t *>(vrel_mem_calloc(1, sizeof(*s->ctl)));
        if (f == nullptr || c == nullptr || zv_mutex_init(&f->lock) != 0) {
            vrel_mem_free(f);
            vrel_mem_free(c);
            return ENOMEM;
        }
        // Reached when at least one pointer is null. A half-present pair is released and replaced
        // as a whole, so the two records always come from the same creation.
        vrel_session_ctl_destroy(s);
        s->ctl_freq = f;
        s->ctl = c;
        return 0;
    }
    {
        // An existing pair keeps its addresses, so schedule pointers held elsewhere stay valid
        // across a restart. The schedule is cleared under its lock because other threads may call
        // setters; the control state belongs to the data thread and needs none.
        guard g(&s->ctl_freq->lock);
        clear_freq(s->ctl_freq);
    }
    memset(s->ctl, 0, sizeof(*s->ctl));
    return 0;
}

// No setter may be running or still hold the schedule pointer when this is called, because the
// lock is destroyed and its memory freed. Clearing the pointers makes a second call harmless and
// lets freq_of report that there is no schedule.
void vrel_session_ctl_destroy(vrel_session_t *s) {
    if (s == nullptr)
        return;
    if (s->ctl_freq != nullptr) {
        zv_mutex_destroy(&s->ctl_freq->lock);
        vrel_mem_free(s->ctl_freq);
        s->ctl_freq = nullptr;
    }
    vrel_mem_free(s->ctl);
    s->ctl = nullptr;
}

void vrelctl_install_rateparams_ops(void) {
    guard g(&g_install_lock);
    vrel_rateparams_ops_t ops;
    // The current table is fetched first so that operations other than the five assigned below go
    // back unchanged.
    vrel_rateparams_get_ops(&ops);
    if (ops.rateparams_schedule == op_rateparams_schedule &&
        ops.rex_poll_recalc == op_rex_poll_recalc)
        return;
    ops.rateparams_schedule = op_rateparams_schedule;
    ops.net_tick_rsp_always = op_net_tick_rsp_always;
    ops.net_tick_req_period = op_net_tick_req_period;
    ops.rateadapt_period = op_rateadapt_period;
    ops.rex_poll_recalc = op_rex_poll_recalc;
    vrel_rateparams_set_ops(&ops);
}

// Leaves the periodic mask at 0, because the only period set is that of the response, which has no
// bit. While nettick_rsp_always is 1 that period is not consulted; it takes effect once the flag
// is cleared.
void vrelctl_transmitter_ctlpdu_freq_init(vrelctl_ctlpdu_freq_t *f, uint64_t now) {
    if (f == nullptr)
        return;
    if (now == 0)
        now = vrel_ctl_now_usec();
    guard g(&f->lock);
    clear_freq(f);
    set_times(f, now);
    f->nettick_rsp_period = VRELCTL_TX_NETTICK_RSP_PERIOD;
    f->nettick_rsp_always = 1;
    f->base_interval = VRELCTL_TX_BASE_INTERVAL;
    derive_mask(f);
}

// The four periodic components give the mask 0x1 + 0x2 + 0x8 + 0x800 = 0x80b. Their periods must
// be stored before derive_mask runs, or their bits would stay clear.
void vrelctl_receiver_ctlpdu_freq_init(vrelctl_ctlpdu_freq_t *f, uint64_t now) {
    if (f == nullptr)
        return;
    if (now == 0)
        now = vrel_ctl_now_usec();
    guard g(&f->lock);
    clear_freq(f);
    set_times(f, now);
    f->nettick_req_period = VRELCTL_RX_NETTICK_REQ_PERIOD;
    f->ackvec_period = VRELCTL_RX_ACKVEC_PERIOD;
    f->rateadapt_period = VRELCTL_RX_RATEADAPT_PERIOD;
    f->prog_period = VRELCTL_RX_PROG_PERIOD;
    f->base_interval = VRELCTL_RX_BASE_INTERVAL;
    derive_mask(f);
}

// Period and mask bit change under one lock hold, so a reader holding the lock never sees one
// without the other. The last-sent time is left alone, so a new period is measured from the
// previous sending.
#define VRELCTL_PERIOD_SETTER(name, field, bit)                                                    \
    void name(vrelctl_ctlpdu_freq_t *f, uint32_t period) {                                         \
        if (f == nullptr)                                                                          \
            return;                                                                                \
        guard g(&f->lock);                                                                         \
        f->field = period;                                                                         \
        set_bit(f, bit, period);                                                                   \
    }

// The count replaces what was pending and is not added to it: 3 followed by 1 leaves 1. The due
// and fresh flags are raised even for a count of 0.
#define VRELCTL_IMMED_SETTER(name, field)                                                          \
    void name(vrelctl_ctlpdu_freq_t *f, int count) {                                               \
        if (f == nullptr)                                                                          \
            return;                                                                                \
        guard g(&f->lock);                                                                         \
        f->field = count;                                                                          \
        f->due = 1;                                                                                \
        f->fresh = 1;                                                                              \
    }

VRELCTL_PERIOD_SETTER(vrelctl_net_tick_req_set_period, nettick_req_period, VRELCTL_NETTICK)
VRELCTL_IMMED_SETTER(vrelctl_net_tick_req_sched_immed, nettick_req_immed)
VRELCTL_PERIOD_SETTER(vrelctl_net_tick_rsp_set_period, nettick_rsp_period, 0u)
VRELCTL_IMMED_SETTER(vrelctl_net_tick_rsp_sched_immed, nettick_rsp_immed)
VRELCTL_PERIOD_SETTER(vrelctl_dsid_ackvec_set_period, ackvec_period, VRELCTL_ACKVEC)
VRELCTL_IMMED_SETTER(vrelctl_dsid_ackvec_sched_immed, ackvec_immed)
VRELCTL_IMMED_SETTER(vrelctl_dsid_ackvec_ack_sched_immed, ackvec_ack_immed)
VRELCTL_PERIOD_SETTER(vrelctl_rateparams_update_set_period, rateparams_period, VRELCTL_RATEPARAMS)
VRELCTL_IMMED_SETTER(vrelctl_rateparams_update_sched_immed, rateparams_immed)
VRELCTL_PERIOD_SETTER(vrelctl_rateadapt_update_set_period, rateadapt_period, VRELCTL_RATEADAPT)
VRELCTL_IMMED_SETTER(vrelctl_rateadapt_update_sched_immed, rateadapt_immed)
VRELCTL_PERIOD_SETTER(vrelctl_vlink_update_set_period, vlink_period, VRELCTL_VLINK)
VRELCTL_IMMED_SETTER(vrelctl_vlink_update_sched_immed, vlink_immed)
VRELCTL_IMMED_SETTER(vrelctl_rateparams_ack_sched_immed, rateparams_ack_immed)
VRELCTL_IMMED_SETTER(vrelctl_keepalive_sched_immed, keepalive_immed)
VRELCTL_IMMED_SETTER(vrelctl_jobsize_ack_sched_immed, jobsize_ack_immed)
VRELCTL_PERIOD_SETTER(vrelctl_prog_ack_set_period, prog_period, VRELCTL_PROG)
VRELCTL_IMMED_SETTER(vrelctl_prog_ack_sched_immed, prog_immed)

#undef VRELCTL_PERIOD_SETTER
#undef VRELCTL_IMMED_SETTER

int vrelctl_immed_due(vrelctl_ctlpdu_freq_t *f, uint64_t now, uint64_t *at) {
    // Cleared first so that each early return reports no later time; only the waiting case below
    // fills it in.
    if (at != nullptr)
        *at = 0;
    if (f == nullptr)
        return 0;
    guard g(&f->lock);
    if (!f->due)
        return 0;
    // A fresh request ignores the repeat gap, while a mere repeat waits for it. With repeat_at
    // 5,000 and fresh clear, a call at 4,200 returns 0 and stores 5,000 in *at, and a call at
    // 5,000 returns 1. Neither flag is changed, so asking again gives the same answer until a
    // setter or the builder intervenes.
    if (f->fresh || now >= f->repeat_at)
        return 1;
    if (at != nullptr)
        *at = f->repeat_at;
    return 0;
}

void vrelctl_net_tick_rsp_sched_always(vrelctl_ctlpdu_freq_t *f, int flag) {
    if (f == nullptr)
        return;
    guard g(&f->lock);
    f->nettick_rsp_always = flag;
}

void vrelctl_jobsize_set_period(vrelctl_ctlpdu_freq_t *f, uint32_t period, int count) {
    if (f == nullptr)
        return;
    guard g(&f->lock);
    f->jobsize_period = period;
    f->jobsize_count = count;
    set_bit(f, VRELCTL_JOBSIZE, period);
}

void vrelctl_jobsize_estimate_bytes_updated(vrelctl_ctlpdu_freq_t *f) {
    if (f == nullptr)
        return;
    guard g(&f->lock);
    // This replaces any period and remaining count stored by vrelctl_jobsize_set_period. The mask
    // bit can be set directly because the period is a non-zero constant.
    f->jobsize_estimate = 1;
    f->jobsize_period = VRELCTL_JOBSIZE_ESTIMATE_PERIOD;
    f->jobsize_count = 1;
    f->periodic_mask |= VRELCTL_JOBSIZE;
}

// Decides under the schedule lock whether a response may be given, then computes it from the data
// thread's own state after releasing the lock. A return of 0 normally means no response, so
// callers cannot tell it from a computed value that happens to be 0.
uint16_t vrelctl_net_tick_rsp_set_val(vrel_session_t *s, uint64_t now) {
    if (s == nullptr || s->ctl_freq == nullptr || s->ctl == nullptr)
        return 0;
    vrel_ctl_state_t *c = s->ctl;
    vrelctl_ctlpdu_freq_t *f = s->ctl_freq;
    if (!c->peer_tick_valid)
        return 0;
    if (now == 0)
        now = vrel_ctl_now_usec();
    {
        guard g(&f->lock);
        // The always flag bypasses both limits and leaves a pending immediate count unspent.
        // Otherwise an immediate response uses up one count without regard to the period, and only
        // when none is left does the period decide.
        if (!f->nettick_rsp_always) {
            if (f->nettick_rsp_immed > 0) {
                f->nettick_rsp_immed--;
            } else if (f->nettick_rsp_period == 0 ||
                       now - f->nettick_rsp_last < f->nettick_rsp_period) {
                return 0;
            }
        }
        // Stamped for responses under the always flag too, so if the flag is cleared later, the
        // period runs from the last response actually given.
        f->nettick_rsp_last = now;
    }
    float skew = r_ott_get_skew(&s->ott);
    // Scales local time by the measured clock skew: a skew of 0.25 gives 1 / 1.25 = 0.8. A zero or
    // negative skew leaves times unscaled.
    float factor = skew > 0.0f ? 1.0f / (skew + 1.0f) : 1.0f;
    // Clamped to 0 when the request's arrival is later than now, since the unsigned difference
    // would otherwise wrap to a huge hold time.
    uint64_t held_usec = now > c->peer_tick_usec ? now - c->peer_tick_usec : 0;
    float held = static_cast<float>(held_usec) / 1000.0f * factor;
    float queue = static_cast<float>(r_ott_get_cur(&s->ott) - r_ott_get_min(&s->ott)) * factor;
    // For example, tick 1,000 held for 5,000 us with factor 0.8 and a transit 10 above the least
    // gives 1,000 + 4 + 8 = 1,012. The cast through 32 bits makes a result above 65,535 wrap in a
    // defined way.
    auto value = static_cast<uint16_t>(static_cast<uint32_t>(c->peer_tick + held + queue));
    uint32_t sum = static_cast<uint32_t>(c->peer_tick) + static_cast<uint32_t>(held);
    // Catches a 16-bit wrap. Tick 65,530 with 4 held and 8 queued makes 65,542, which is cut to 6;
    // the sum without the queue part, 65,534, is larger and is used instead. If the sum itself
    // passes 65,535, its low 16 bits are sent.
    if (sum > value)
        value = static_cast<uint16_t>(sum);
    c->nettick_rsp_sent = value;
    if (zv_dbg_level() > 1)
        zv_dbg("Set net tick response, rcvd %hu adj_time %.2f adj_rott %.2f sent %hu", c->peer_tick,
               static_cast<double>(held), static_cast<double>(queue), value);
    return value;
}

uint16_t vrelctl_net_tick_calc_rtt(vrel_session_t *s, uint16_t echoed) {
    if (s == nullptr || s->ctl == nullptr)
        return 0;
    s->ctl->nettick_echoed = echoed;
    // The outer cast is needed because the subtraction is done in int. With a ticker of 5 and an
    // echo of 65,520 it yields -65,515, which the cast turns into 21, the correct distance across
    // the wrap. Round trips of 65,536 ms or more cannot be told from shorter ones.
    s->ctl->nettick_rtt = static_cast<uint16_t>(static_cast<uint16_t>(ticker_get()) - echoed);
    return s->ctl->nettick_rtt;
}

int vrel_ctlpdu_send(vrel_session_t *s, const uint8_t *dgram, uint32_t len) {
    // Two bytes are the minimum because the type passed to the send is read from offset 1.
    if (s == nullptr || dgram == nullptr || len < 2) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(vrel_sock_send(s, s->udp_fd, dgram[1], dgram, len));
}

void vrel_ctlpdu_dump(const uint8_t *d, size_t len) {
    // The fixed fields reach up to the 32-bit word at offset 12, so 16 bytes must be present
    // before any of them is read.
    if (d == nullptr || len <= 15) {
        zv_log("CTLMSG_DUMP: runt pdu");
        return;
    }
    uint32_t comps = zv_get_be32(d + 8);
    zv_log("CTLMSG_DUMP: sess_id   : %d", d[0]);
    zv_log("CTLMSG_DUMP: type      : %d", d[1]);
    zv_log("CTLMSG_DUMP: pkt_id    : %d", static_cast<int>(zv_get_be32(d + 4)));
    zv_log("CTLMSG_DUMP: comps     : 0x%x", comps);
    zv_log("CTLMSG_DUMP: sec_seqno : %d", static_cast<int>(zv_get_be32(d + 12)));
    /* The components follow a 12-byte header, or a 16-byte one with a cipher; a component tag
       (0x60 and up) at offset 12 tells the first kind. Only what lies within the datagram is
       shown. */
    size_t p = d[12] >= 0x60 && d[12] <= 0x6e ? 12 : 16;
    // The components are walked in the order they are written, with p moved past each one so that
    // the next test looks at the right offset. Here 4 bytes are a 2-byte tag and length plus the
    // 16-bit tick.
    if ((comps & VRELCTL_NETTICK) && p + 4 <= len) {
        zv_log("CTLMSG_DUMP: nettick : %d", zv_get_be16(d + p + 2));
        p += 4;
    }
    // The 134 bytes are 2 of tag and length, 4 of sequence number and 32 entries of 4 bytes.
    if ((comps & VRELCTL_ACKVEC) && p + 134 <= len) {
        zv_log("CTLMSG_DUMP: ackVseq : %d", static_cast<int>(zv_get_be32(d + p + 2)));
        for (int i = 0; i < VREL_DSACK_ENTRIES; i++)
            zv_log("CTLMSG_DUMP: dsidAck [%d]: %d", i,
                   static_cast<int>(zv_get_be32(d + p + 6 + 4 * static_cast<size_t>(i))));
        p += 134;
    }
    // Nothing is logged for this component, but it must be stepped over so that p lands on the
    // rate parameters.
    if ((comps & VRELCTL_ACKVEC_ACK) && p + 6 <= len)
        p += 6;
    if ((comps & VRELCTL_RATEPARAMS) && p + 2 <= len) {
        zv_log("CTLMSG_DUMP: RateCtl : tag 0x%hhx", d[p]);
        zv_log("CTLMSG_DUMP: RateCtl : len 0x%hhx", d[p + 1]);
    }
}

void vrelctl_show_freqconf(void) {}

void dummy_link_libvrel(void) {}
