/*
 * vrel_rate_queue.cpp - the queue-scaling NET rate algorithm.
 */
#include "vrel_rate_queue.h"

#include <math.h>

#include "vrel_rate_delay.h"
#include "vrel_rate_internal.h"
#include "zv_log.h"

namespace {

vrel_rm_queue_state_t *state_of(vrel_rate_module_t *m) {
    return static_cast<vrel_rm_queue_state_t *>(m->state);
}

/* log2 the way the law has always taken it: natural logarithm over a single-precision ln 2. */
float log2_law(double v) {
    return static_cast<float>(log(v) / 0.6931471824645996);
}

// Derives the queue targets and alpha from the current estimate. Alpha is the target queue in
// bits: 100,000,000 bps with a 20 ms target gives 2,000,000.
void set_targets(vrel_rate_module_t *m) {
    vrel_rm_queue_state_t *st = state_of(m);
    vrel_rm_queue_targets(m->r_est, &st->queue_ms, &st->in_factor, &st->out_factor);
    st->alpha = static_cast<float>(m->r_est) * st->queue_ms / 1000.0f;
    if (zv_dbg_level() >= 2) {
        zv_dbg("Alpha updated, new alpha=%.1f new queue=%.1f", static_cast<double>(st->alpha),
               static_cast<double>(st->queue_ms));
        zv_dbg("VREL in-out factors updated, vrelin=%.1f vrelout=%.1f",
               static_cast<double>(st->in_factor), static_cast<double>(st->out_factor));
    }
}

// One base RTT plus the target queueing delay, in microseconds: 100 ms and 20 ms give 120,000. It
// reads queue_ms, so set_targets has to run first.
uint32_t interval_of(vrel_rate_module_t *m) {
    float brtt = m->rtt != nullptr ? m->rtt->brtt : 0.0f;
    return rm_to_interval((brtt + state_of(m)->queue_ms) * 1000.0f);
}

void queue_init(vrel_rate_module_t *m) {
    rm_fix_priority(m, false);
    if (m->mode != -1)
        return;
    vrel_rm_queue_state_t *st = state_of(m);
    // Under the fixed policy the estimate is the rate for good: queue_update returns early through
    // rm_active, so no targets or interval are set.
    if (m->policy == VREL_RM_POLICY_FIXED) {
        m->mode = VREL_RM_QUEUE_MODE_QUEUE;
        m->rate_current = m->r_est;
    } else {
        set_targets(m);
        // Start-up begins at a thousandth of the estimate, raised to the minimum and the floor:
        // 100,000,000 gives 100,000 before those limits, while 5,000,000 gives 5,000 and ends at
        // the floor or above.
        m->rate_current = m->r_est / 1000;
        if (m->rate_current < m->min_rate)
            m->rate_current = m->min_rate;
        if (m->rate_current < VREL_RM_RATE_FLOOR)
            m->rate_current = VREL_RM_RATE_FLOOR;
        m->update_interval = interval_of(m);
        // This value doubles as a marker: queue_update takes a step equal to it as not yet
        // computed and lets start-up go on.
        st->r_step = VREL_RM_QUEUE_INITIAL_STEP;
        m->mode = VREL_RM_QUEUE_MODE_STARTUP;
    }
    rm_log_init(m, st->r_step, 0);
}

/* The figures one update works with, kept for its log lines. */
struct Figures {
    // The ones stay in place when nothing was received, so the log shows neutral ratios.
    float od2 = 1.0f, nqd = 1.0f, nqdp = 1.0f, amp = 1.0f, od1 = 1.0f;
    float a = 0.0f, gamma = 0.0f, drttp = 0.0f;
};

// The labels differ from the variable names in queue_update: c prints the rate in force (r there),
// r prints rate_rcv_uns, and n is the law's result before any limit.
void log_startup(const char *head, vrel_rate_module_t *m, double law, uint64_t r,
                 const vrel_rate_stats_t &rs, const Figures &f, float s, int mode) {
    if (zv_dbg_level() < 1)
        return;
    zv_dbg("%s mode: n=%llu c=%llu rs=%llu ru=%llu r=%llu d=%1.f r_s= %1.f a=%1.f g=%.3f "
           "srtt=%.1f drttp=%.1f m=%d",
           head, static_cast<unsigned long long>(rm_to_rate(law)),
           static_cast<unsigned long long>(r), static_cast<unsigned long long>(rs.rate_rcv_smooth),
           static_cast<unsigned long long>(rs.rate_rcv),
           static_cast<unsigned long long>(rs.rate_rcv_uns), law - static_cast<double>(r),
           static_cast<double>(state_of(m)->r_step), static_cast<double>(f.a),
           static_cast<double>(f.gamma), static_cast<double>(s), static_cast<double>(f.drttp),
           mode);
}

// Computes the next proposal in stages: delay figures, mode switch, the mode's share and gain, the
// law, the start-up rules, then the limits. The order matters, because later limits override
// earlier ones and the mode may change on the way.
void queue_update(vrel_rate_module_t *m, void *) {
    if (!rm_active(m) || m->rtt == nullptr)
        return;
    vrel_rm_queue_state_t *st = state_of(m);
    rtt_t *rtt = m->rtt;
    // Without statistics all received rates read as 0, which selects the plain-delay branch below
    // and skips the ceiling at the end.
    static const vrel_rate_stats_t no_stats{};
    const vrel_rate_stats_t &rs = m->stats != nullptr ? *m->stats : no_stats;
    const uint64_t r = m->rate_current;
    const float rf = static_cast<float>(r);
    const uint64_t R = m->r_est;

    set_targets(m);
    if (!st->updated) {
        st->log_time_prev = m->now;
        st->updated = 1;
    }

    // These bounds keep b and s above zero for the divisions below, the queueing delay d at 0 or
    // more, and mx at least 1 ms above b.
    float b = rtt->brtt != 0.0f ? rtt->brtt : 1.0f;
    float mx = rtt->max > b + 1.0f ? rtt->max : b + 1.0f;
    float s = rtt->srtt > b ? rtt->srtt : b;
    float d = s - b;
    // Queueing delays under 3 ms count as none: 2.5 becomes 0, while 3.5 stays 3.5.
    float d3 = d >= 3.0f ? d : 0.0f;

    Figures f;
    float u = static_cast<float>(rs.rate_rcv_uns);
    if (u == 0.0f) {
        f.drttp = d3;
    } else {
        // Blends a quarter of the new rate with three quarters of the previous raw one, not of the
        // previous blend: 80 followed by 100 gives 85.
        float rcv_s = st->pre_rate_rcv_uns > 0.0f ? 0.25f * u + 0.75f * st->pre_rate_rcv_uns : u;
        f.od2 = rf / rcv_s;
        f.amp = vrel_rm_queue_amp(rf, rcv_s, rs.qos, &f.nqd, &f.nqdp);
        // A sixth of the queue target is added before amplifying, so sending faster than data
        // arrives has an effect even with an empty queue. With a 20 ms target, d3 of 5 ms and amp
        // 2, drttp is about 16.7 ms.
        f.drttp = (st->queue_ms / 6.0f + d3) * f.amp;
        st->pre_rate_rcv_uns = u;
        f.od1 = 0.5f * (rf + static_cast<float>(rs.rate_loss) + u) / u;
    }

    if (m->mode != VREL_RM_QUEUE_MODE_STARTUP &&
        (m->policy == VREL_RM_POLICY_TRICKLE || m->tcp_friendly != 0)) {
        // The two thresholds lie apart so the mode does not flap. With a 20 ms target and factors
        // 8 and 20, a rising RTT above 400 ms of queue selects the window, and a steady or falling
        // one below 160 ms goes back. The test needs the previous prev_s, which is overwritten
        // further down.
        if (s > rtt->prev_s && d3 > st->out_factor * st->queue_ms)
            m->mode = VREL_RM_QUEUE_MODE_WINDOW;
        else if (s <= rtt->prev_s && d3 < st->in_factor * st->queue_ms)
            m->mode = VREL_RM_QUEUE_MODE_QUEUE;
    }
    // Has to precede the share, which divides by the priority.
    rm_fix_priority(m, true);

    uint64_t cand = 0;
    bool known = true;
    // Priority 2 gives a share of alpha, priority 1 twice that. Aggressiveness counts in
    // thousandths, so 500 halves the share and 0 leaves it alone.
    float share = 2.0f * st->alpha / static_cast<float>(m->priority);
    if (m->aggressiveness != 0)
        share = share * static_cast<float>(m->aggressiveness) / 1000.0f;
    // A base RTT of 100 ms and a 20 ms target give 0.1; the limit of 0.5 is reached when b is 25
    // times the target.
    float gain = b / st->queue_ms / 50.0f;
    if (gain > 0.5f)
        gain = 0.5f;
    switch (m->mode) {
    case VREL_RM_QUEUE_MODE_WINDOW:
        // Where drttp equals d, the delay cancels and the law rests at the window constant over s:
        // about 1,043,171 bps at 200 ms, or a tenth of that under trickle.
        f.a = d * VREL_RM_WINDOW_CONSTANT / s /
              (m->policy == VREL_RM_POLICY_TRICKLE ? 10000.0f : 1000.0f);
        f.gamma = 0.5f;
        break;
    case VREL_RM_QUEUE_MODE_QUEUE: {
        // A quarter of the bits that the highest received rate would queue over the largest delay
        // seen: 100,000,000 bps and 40 ms give 1,000,000.
        float cap = static_cast<float>(rs.rate_rcv_uns_max) * (mx - b) / 4000.0f;
        float k = (b / 5000.0f > 0.02f ? b / 5000.0f : 0.02f) * static_cast<float>(st->credit);
        // g1 climbs from 0 towards 1 as credit grows, and credit stops once g1 reaches 0.99. With
        // b at 100 ms or less, that takes about 662 updates in this mode.
        float g1 = static_cast<float>(2.0 / (1.0 + exp(-0.4 * static_cast<double>(k))) - 1.0);
        if (g1 < 0.99f)
            st->credit++;
        // Only the part of the share above the cap is phased in: a share of 2,000,000, a cap of
        // 1,000,000 and g1 at 0.5 give 1,500,000.
        f.a = share > cap ? cap + (share - cap) * g1 : share;
        f.gamma = gain;
        break;
    }
    case VREL_RM_QUEUE_MODE_STARTUP:
        f.a = share;
        f.gamma = gain;
        break;
    default:
        // The candidate stays 0, so the limits at the end decide: the rate at most halves and
        // stays at or above the minimum and the floor unless the ceiling is lower.
        zv_err("failed to update rate, mode=%d", m->mode);
        known = false;
        break;
    }

    if (known) {
        rtt->prev_s = s;
        float law;
        if (m->mode == VREL_RM_QUEUE_MODE_STARTUP) {
            // Start-up uses the plain delay d3, so the ratio of sent to received rate does not
            // slow the ramp.
            law = rf + f.gamma * 1000.0f / s * (f.a - d3 * rf / 1000.0f);
            cand = rm_to_rate(law);
        } else {
            law = rf + f.gamma * 1000.0f / s * (f.a - f.drttp * rf / 1000.0f);
            if (law <= 0.0f) {
                // The queue outgrew the law: fall back to what actually arrives.
                cand = rs.rate_rcv_smooth;
                if (law < 0.0f)
                    m->mode = VREL_RM_QUEUE_MODE_QUEUE;
            } else {
                cand = rm_to_rate(law);
            }
        }

        if (m->mode == VREL_RM_QUEUE_MODE_STARTUP) {
            // The R > 0 test keeps the unsigned R - 1 from wrapping.
            bool below = R > 0 && static_cast<double>(law) <= static_cast<double>(R - 1);
            // Start-up lasts while the law stays below the estimate and asks for a rise smaller
            // than the ramp step. A law that falls, or that asks for the whole step or more, ends
            // it.
            if (below &&
                (st->r_step == VREL_RM_QUEUE_INITIAL_STEP || (law > rf && law - rf < st->r_step))) {
                // The ramp follows what arrives: 1,000,000 bps received gives 10,119,360. A
                // proposal lower than the previous one ends start-up but is still used for this
                // update.
                cand = 10 * (rs.rate_rcv + VREL_RM_RATE_FLOOR);
                if (cand < st->pre_rate_new_ss)
                    m->mode = VREL_RM_QUEUE_MODE_QUEUE; // the received rate fell
                st->pre_rate_new_ss = cand;
                if (rm_usec_between(&m->now, &st->startup_time_prev) >= 1001) {
                    // The step would close the gap to the estimate in 2000 ms: an interval of
                    // 120,000 microseconds and a gap of 80,000,000 give 4,800,000. The subtraction
                    // is done in doubles because r may exceed R.
                    st->r_step = static_cast<float>(
                        static_cast<double>(m->update_interval) *
                        (static_cast<double>(R) - static_cast<double>(r)) / 2000.0 / 1000.0);
                    st->startup_time_prev = m->now;
                }
                log_startup("In STARTUP", m, law, r, rs, f, s, VREL_RM_QUEUE_MODE_STARTUP);
            } else {
                m->mode = VREL_RM_QUEUE_MODE_QUEUE;
                // The last step is added to the old rate on leaving; a negative step adds nothing,
                // as rm_to_rate makes it 0.
                cand = r + rm_to_rate(st->r_step);
                log_startup("Exiting STARTUP", m, law, r, rs, f, s, VREL_RM_QUEUE_MODE_QUEUE);
            }
        }

        if (rm_usec_between(&m->now, &st->log_time_prev) > 1000000) {
            if (zv_dbg_level() >= 1)
                zv_dbg(
                    "c=%llu r=%llu rc=%llu qos=%.3f od1=%.2f od2=%.2f nqd=%.2f a=%1.f "
                    "g=%.3f brtt=%1.f rtt=%1.f nqdp=%.1f amp=%.1f credit=%llu srtt=%.1f "
                    "drtt=%.1f drttp=%.1f s1=%1.f s2=%.2f rex=%d ring=%d",
                    static_cast<unsigned long long>(r),
                    static_cast<unsigned long long>(rs.rate_rcv_uns),
                    static_cast<unsigned long long>(rs.rate_rcv_smooth),
                    static_cast<double>(rs.qos), static_cast<double>(f.od1),
                    static_cast<double>(f.od2), static_cast<double>(f.nqd),
                    static_cast<double>(f.a), static_cast<double>(f.gamma), static_cast<double>(b),
                    static_cast<double>(rtt->last), static_cast<double>(f.nqdp),
                    static_cast<double>(f.amp), static_cast<unsigned long long>(st->credit),
                    static_cast<double>(s), static_cast<double>(d3), static_cast<double>(f.drttp),
                    static_cast<double>(rs.rex_pend_m), static_cast<double>(rs.store_ratio), 0, 0);
            st->log_time_prev = m->now;
        }
        if (zv_dbg_level() >= 2)
            zv_dbg("rate_update r=%llu f=%d alpha=%.2f gamma=%.4f C=%.2f srtt=%.2f brtt=%.2f "
                   "rtt=%.2f",
                   static_cast<unsigned long long>(cand), m->mode, static_cast<double>(f.a),
                   static_cast<double>(f.gamma), static_cast<double>(VREL_RM_WINDOW_CONSTANT),
                   static_cast<double>(rtt->srtt), static_cast<double>(rtt->brtt),
                   static_cast<double>(rtt->last));
        if (cand > m->target_rate)
            cand = m->target_rate;
    }

    if (cand < m->min_rate)
        cand = m->min_rate;
    // One update cannot go below half the old rate, even if the target has dropped further. From
    // 100,000,000 towards a target of 10,000,000 the rate passes 50,000,000, 25,000,000 and
    // 12,500,000 first.
    if (cand < r / 2) {
        cand = r / 2;
        if (zv_dbg_level() >= 1)
            zv_dbg("RATE capped by exponetial MD envelop: rs=%llu r=%llu n=%llu c=%llu",
                   static_cast<unsigned long long>(rs.rate_rcv_smooth),
                   static_cast<unsigned long long>(rs.rate_rcv_uns),
                   static_cast<unsigned long long>(cand), static_cast<unsigned long long>(r));
    }
    if (cand < VREL_RM_RATE_FLOOR)
        cand = VREL_RM_RATE_FLOOR;
    if (rs.rate_rcv != 0) {
        // Comes last, so it overrides the minimum and the halving limit. Three received rates of
        // 1,000,000 allow 15,059,680, and the added constant keeps the ceiling above the rate
        // floor.
        uint64_t ceiling = 5 * (rs.rate_rcv + rs.rate_rcv_smooth + rs.rate_rcv_uns) + 59680;
        if (cand > ceiling) {
            cand = ceiling;
            if (zv_dbg_level() >= 1)
                zv_dbg("RATE capped by flow control envelop: rs=%llu r=%llu n=%llu c=%llu",
                       static_cast<unsigned long long>(rs.rate_rcv_smooth),
                       static_cast<unsigned long long>(rs.rate_rcv_uns),
                       static_cast<unsigned long long>(cand), static_cast<unsigned long long>(r));
        }
    }
    m->rate_current = cand;
    m->update_interval = interval_of(m);
}

void queue_cleanup(vrel_rate_module_t *m) {
    rm_free(m);
}

} // namespace

// Both bounds belong to the middle band, so 5,000,000 and 200,000,000 give 20 ms. In each band the
// factors times the target come to 160 ms and 400 ms, so the switch points do not depend on the
// estimate. Any output may be NULL.
void vrel_rm_queue_targets(uint64_t r_est, float *queue_ms, float *in_factor, float *out_factor) {
    float q, in, out;
    if (r_est < 5000000ULL) {
        q = 80.0f, in = 2.0f, out = 5.0f;
    } else if (r_est <= 200000000ULL) {
        q = 20.0f, in = 8.0f, out = 20.0f;
    } else {
        q = 10.0f, in = 16.0f, out = 40.0f;
    }
    if (queue_ms != nullptr)
        *queue_ms = q;
    if (in_factor != nullptr)
        *in_factor = in;
    if (out_factor != nullptr)
        *out_factor = out;
}

float vrel_rm_queue_amp(float rate, float rs, float qos, float *nqd_out, float *nqdp_out) {
    float od2 = rate / rs;
    // Equal rates give 2, and each doubling of the ratio adds 1. The result is held between 0.5
    // and 10, so an infinite ratio ends at 10.
    float nqd = log2_law(static_cast<double>(od2)) + 2.0f;
    if (!(nqd >= 0.5f)) // also catches a NaN from a zero or negative ratio
        nqd = 0.5f;
    if (nqd > 10.0f)
        nqd = 10.0f;
    float nqdp = 1.0f;
    // Below 1 the logarithm of nqd would be negative, so the exponent stays 1. At nqd 1 the curve
    // gives exponent 0, and at nqd 2 about 0.993.
    if (nqd >= 1.0f) {
        double L = static_cast<double>(log2_law(static_cast<double>(nqd)));
        double A = 0.15 * (0.7854 * L - (0.0663 * L + 0.2447) * (L - 1.0) * L) +
                   0.85 * (0.4378497304 * L * L * L + 1.6867629106 * L) / (L * L + 1.6867633134);
        float a32 = static_cast<float>(A);
        nqdp = static_cast<float>(1.25663706 * static_cast<double>(a32));
    }
    double q = static_cast<double>(qos);
    // Falls from about 0.999 at qos 0 to about 0.541 at qos 1, which weakens the amplification.
    // Equal rates at qos 0 give an amp of about 1.99.
    double quality = (36791.68 * q * q * q * q - 495580.72 * q * q + 999403.07) / 1000000.0;
    float amp =
        static_cast<float>(pow(static_cast<double>(nqd), static_cast<double>(nqdp)) * quality);
    if (nqd_out != nullptr)
        *nqd_out = nqd;
    if (nqdp_out != nullptr)
        *nqdp_out = nqdp;
    return amp;
}

vrel_rate_module_t *vrel_create_rm_queue_scaling(uint16_t on, rtt_t *rtt, vrel_rate_stats_t *stats,
                                                 const vrel_rate_module_params_t *params,
                                                 const struct timeval *start) {
    vrel_rate_module_t *m = rm_new(VREL_RM_TYPE_NET, on, rtt, stats, nullptr, params, start,
                                   sizeof(vrel_rm_queue_state_t), queue_init, queue_update,
                                   queue_cleanup, nullptr, true);
    // Credit starts at 1 so that the first update in queue mode already has a g1 above 0.
    if (m != nullptr)
        state_of(m)->credit = 1;
    return m;
}
