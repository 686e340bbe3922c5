/*
 * vrel_rate_adv.cpp - the advanced generic NET rate algorithm.
 */
#include "vrel_rate_adv.h"

#include "vrel_rate_internal.h"
#include "zv_log.h"

namespace {

// Moves one NET module's proposed rate through start-up, slow start, drain and congestion control,
// in that order. adv_init picks a small start rate and a ramp step, or goes straight to congestion
// control under the fixed policy. adv_update then collects the estimator and receiver readings in
// an Inputs record and runs the current phase. congestion_step serves both start-up and the last
// phase and can itself end start-up, while slow start and drain are computed in adv_update. Each
// candidate rate passes the same limits before it becomes rate_current, and counters, window and
// increment persist in the module state between updates.
constexpr float k_floor = static_cast<float>(VREL_RM_RATE_FLOOR);

vrel_rm_adv_state_t *state_of(vrel_rate_module_t *m) {
    return static_cast<vrel_rm_adv_state_t *>(m->state);
}

void log_alpha(const vrel_rm_adv_state_t *st) {
    if (zv_dbg_level() >= 2)
        zv_dbg("Alpha updated, new alpha=%.1f new queue=%.1f", static_cast<double>(st->alpha),
               static_cast<double>(st->queue_ms));
}

void adv_init(vrel_rate_module_t *m) {
    uint64_t lower = m->min_rate > VREL_RM_RATE_FLOOR ? m->min_rate : VREL_RM_RATE_FLOOR;
    rm_fix_priority(m, false);
    // A mode other than -1 means init has already run; going on would restart the phases and throw
    // away the adapted rate.
    if (m->mode != -1)
        return;
    vrel_rm_adv_state_t *st = state_of(m);
    const uint64_t R = m->r_est;
    if (m->policy == VREL_RM_POLICY_FIXED) {
        m->mode = VREL_RM_ADV_MODE_CONGESTION;
        m->rate_current = R;
    } else {
        st->alpha = static_cast<float>(R) * 10.0f / 1000.0f / 40.0f;
        st->queue_ms = 10.0f;
        log_alpha(st);
        // The start rate is a small fraction of the estimate: 100 Mbit/s / 2000 gives 50000, while
        // 8 Mbit/s / 1000 gives 8000, which is raised to the 11936 floor or a larger session
        // minimum.
        float divisor = R >= 10000001ULL ? 2000.0f : (R >= 5000001ULL ? 1000.0f : 500.0f);
        uint64_t start = rm_to_rate(static_cast<float>(R) / divisor);
        if (start < lower)
            start = lower;
        m->rate_current = start;
        float brtt = m->rtt != nullptr ? m->rtt->brtt : 0.0f;
        m->update_interval = rm_to_interval((brtt + 10.0f) * 1000.0f);
        // Sized so that steps taken once per interval cover the gap from start to R in about 2 s.
        // With a base RTT of 50 ms the interval is 60000 us, and for R = 100 Mbit/s each step adds
        // 60000 * 99950000 / 2000000 = 2998500 bits per second.
        st->r_step = static_cast<float>(static_cast<double>(m->update_interval) *
                                        (static_cast<double>(R) - static_cast<double>(start)) /
                                        2000.0 / 1000.0);
        m->mode = VREL_RM_ADV_MODE_STARTUP;
    }
    rm_log_init(m, st->r_step, 1);
}

/* The inputs of one update. */
struct Inputs {
    // Rates are in bits per second and delays in milliseconds; adv_update raises s to at least b,
    // so s - b is not negative.
    float r, b, s, M;
    uint64_t u, umax, loss;
    float loss_pct;
};

/* The congestion step (modes 1 and 2); returns the candidate rate. */
float congestion_step(vrel_rate_module_t *m, const Inputs &in) {
    vrel_rm_adv_state_t *st = state_of(m);
    rtt_t *rtt = m->rtt;
    const uint64_t R = m->r_est;
    const float b = in.b, s = in.s, M = in.M, rf = in.r;
    const float umax = static_cast<float>(in.umax);

    // On paths with a base RTT above 200 ms the smoothed value lags too far behind, so congestion
    // control takes the newest sample; that sample may lie below b, hence the clamp at 0.
    float sx = (b > 200.0f && m->mode == VREL_RM_ADV_MODE_CONGESTION) ? rtt->last : s;
    float q = sx - b > 0.0f ? sx - b : 0.0f;
    float qa = q, sa = s;
    // Faster paths are granted 3 ms of delay, so qa can become negative; the division by Y further
    // down has to allow for that.
    if (R >= 10000001ULL) {
        qa = q - 3.0f;
        sa = s - 3.0f;
    }
    float qc =
        (q > 600.0f && m->mode == VREL_RM_ADV_MODE_CONGESTION && in.r > 10000000.0f) ? 600.0f : q;
    rm_fix_priority(m, true);

    if (st->con_count == 0) {
        // The very first step only measures: the floor rate, and the next update one base RTT on.
        if (st->startup_count == 0)
            st->t_startup = m->now;
        st->con_count = 1;
        st->bq = 0.0f;
        return k_floor;
    }
    // Stopping at the maximum keeps the counter from wrapping to 0, which would be taken for the
    // first step and drop the rate to the floor.
    if (st->con_count < UINT32_MAX)
        st->con_count++;
    st->startup_count++;

    // At normal priority (2) this is alpha itself, at high priority (1) twice alpha; an
    // aggressiveness of 1500 multiplies it by 1.5.
    float a0 = 2.0f * st->alpha / static_cast<float>(m->priority);
    if (m->aggressiveness != 0)
        a0 = a0 * static_cast<float>(m->aggressiveness) / 1000.0f;
    // Half the bits the largest received rate delivers during the largest queueing delay seen: 20
    // ms at 100 Mbit/s gives 1000000. The 5000 minimum is applied afterwards, so it wins over a
    // smaller cap.
    float cap = 0.5f * (M - b) * umax / 1000.0f;
    if (a0 > cap && m->mode == VREL_RM_ADV_MODE_CONGESTION && M - b > st->queue_ms && in.umax != 0)
        a0 = cap;
    float a = a0 > 5000.0f ? a0 : 5000.0f;

    // T ends up 9 to 10 ms above b, before the extra 3 ms for long paths. With b = 50, a maximum
    // RTT of 80 gives 60 and a maximum of 60 gives 59. This keeps dT well above 0, and gamma
    // divides by it.
    float upper = b + st->queue_ms < (M + b) / 2.0f ? b + st->queue_ms : (M + b) / 2.0f;
    float T = b + 0.9f * st->queue_ms > upper ? b + 0.9f * st->queue_ms : upper;
    if (b > 200.0f)
        T += 3.0f;
    float dT = T - b;

    float dqs = 2.5f, dq = 2.5f;
    if (in.r != 0.0f && R != 0) {
        dqs = 1000.0f * a / static_cast<float>(R);
        dq = m->mode == VREL_RM_ADV_MODE_CONGESTION ? 1000.0f * a / (umax + 56000.0f) : dqs;
    }
    float bq = dT + dq;

    float gamma;
    if (in.umax <= 5000000ULL)
        gamma = (b - 12000.0f / (static_cast<float>(R) + 1.0f) * 1000.0f) / 2000.0f;
    else
        gamma = b / dT / 40.0f;
    // Written as a negation so that a NaN also becomes 0.1. The halving comes after both clamps,
    // so the final gain can be as low as 0.05.
    if (!(gamma >= 0.1f))
        gamma = 0.1f;
    if (gamma > 1.0f)
        gamma = 1.0f;
    if (in.umax >= 5000001ULL && (b > 200.0f || R > 200000000ULL))
        gamma *= 0.5f;
    if (zv_dbg_level() >= 2)
        zv_dbg("rate_update_con, alpha = %.1f, gamma =%.1f", static_cast<double>(a),
               static_cast<double>(gamma));

    // The window is compared either on queueing delay alone or, on faster paths, on the whole RTT.
    // X and Y must switch together, otherwise the error e would mix the two scales.
    float X = dT, Y = qa;
    if (dqs < 2.5f || R >= 10000001ULL) {
        X = T;
        Y = sa;
    }
    float Wq = a + X * rf / 1000.0f;
    // Moves 10 % past the new target to speed up convergence: from w = 0 it yields 1.1 * Wq. After
    // a sharp fall the overshoot could bring w near or below zero, so 0.45 * Wq is the lower
    // bound.
    float grown = st->w + 1.1f * (Wq - st->w);
    st->w = 0.45f * Wq > grown ? 0.45f * Wq : grown;
    float e = st->w - Y * rf / 1000.0f;
    float push = gamma * 1000.0f / s * e;
    float low_inc = 0.45f * push;
    // Momentum term: with push steady at 100000 and inc starting at 0, inc becomes 200000, then
    // 45000 (the lower bound), then 155000.
    float mom_inc = 2.0f * push - st->inc;
    st->inc = low_inc > mom_inc ? low_inc : mom_inc;

    float cand = 0.9f * st->inc + rf + 0.100000024f * push;
    float rw = Y > 0.0f ? 1000.0f * st->w / Y : 0.0f;
    if (qc > 0.5f * bq && rw > 0.0f && rw < 10.1f * cand)
        cand = 1.01f * cand - 0.01f * rw;

    if (m->mode == VREL_RM_ADV_MODE_STARTUP) {
        int64_t limit = (b > 0.0f && s > 2.0f * b) ? 4000000 : 2000000;
        bool rising = cand > rf || a > (s - T) * rf / 1000.0f;
        bool below_target = static_cast<double>(cand) < 1.02 * static_cast<double>(m->target_rate);
        bool in_time = rm_usec_between(&m->now, &st->t_startup) < limit || st->startup_count <= 5;
        bool below_est = R == 0 || static_cast<double>(cand) < 0.9 * static_cast<double>(R);
        // Start-up lasts only while all four conditions hold. The first one to fail ends it for
        // good, and this update keeps the candidate of the congestion law.
        if (!(rising && below_target && in_time && below_est)) {
            m->mode = VREL_RM_ADV_MODE_SLOWSTART;
        } else if (rm_usec_between(&m->now, &m->last_update) >= 10001) {
            st->startup_count++;
            float ramp = rf + st->r_step;
            // Stops the ramp from running far ahead of what arrives: at the floor rate with
            // nothing received yet, the bound is 5 * (11936 + 11936) = 119360, however large
            // r_step is.
            float bound = 5.0f * (rf + static_cast<float>(in.u) + k_floor);
            cand = ramp < bound ? ramp : bound;
            float od = in.u != 0 ? rf / static_cast<float>(in.u) : 0.0f;
            zv_log("Startup mode: c=%d f=%d g=%.2f a0=%.2f a=%.2f plr=%.2f od=%.2f b=%.1f s=%.1f "
                   "r_u=%llu rcv=%.1f",
                   static_cast<int>(st->startup_count), m->mode, static_cast<double>(gamma),
                   static_cast<double>(st->w), static_cast<double>(a),
                   in.u != 0 ? static_cast<double>(in.loss_pct) : 0.0, static_cast<double>(od),
                   static_cast<double>(rtt->brtt), static_cast<double>(rtt->srtt),
                   static_cast<unsigned long long>(m->rate_current), static_cast<double>(in.u));
        }
    }
    st->gamma = gamma;
    st->bq = bq;
    if (zv_dbg_level() >= 2)
        zv_dbg("rate_update_con f=%d g=%.2f a0=%.1f a=%.1f packet_loss_ratio=%.2f od=%.2f b=%.1f "
               "s=%.1f rate=%.1f rcv=%llu lst=%llu d=%.1f m=%.1f drs=%.1f dqs=%.1f bq=%.1f "
               "br=%.1f ar=%.1f at=%.1f od=%.1f dr=%.3f eb=%1.f",
               m->mode, static_cast<double>(gamma), static_cast<double>(a0), static_cast<double>(a),
               static_cast<double>(in.loss_pct),
               in.u != 0 ? static_cast<double>(rf) / static_cast<double>(in.u) : 0.0,
               static_cast<double>(b), static_cast<double>(s), static_cast<double>(cand),
               static_cast<unsigned long long>(in.u), static_cast<unsigned long long>(in.loss),
               static_cast<double>(q), static_cast<double>(M), static_cast<double>(dq),
               static_cast<double>(dqs), static_cast<double>(bq), static_cast<double>(rw),
               static_cast<double>(Wq), static_cast<double>(T), static_cast<double>(X),
               static_cast<double>(dT), static_cast<double>(e));
    return cand;
}

void adv_update(vrel_rate_module_t *m, void *) {
    // Without a base and a smoothed RTT there is nothing to steer by, and s is a divisor in
    // congestion_step; rate and interval stay as they were.
    if (!rm_active(m) || m->rtt == nullptr || m->rtt->brtt == 0.0f || m->rtt->srtt == 0.0f)
        return;
    vrel_rm_adv_state_t *st = state_of(m);
    rtt_t *rtt = m->rtt;
    st->alpha = static_cast<float>(m->r_est) / 4000.0f;
    st->queue_ms = 10.0f;
    log_alpha(st);

    static const vrel_rate_stats_t no_stats{};
    const vrel_rate_stats_t &rs = m->stats != nullptr ? *m->stats : no_stats;
    Inputs in;
    in.r = static_cast<float>(m->rate_current);
    in.b = rtt->brtt;
    in.s = rtt->srtt > rtt->brtt ? rtt->srtt : rtt->brtt;
    in.M = rtt->max;
    in.u = rs.rate_rcv_uns;
    in.umax = rs.rate_rcv_uns_max;
    in.loss = rs.rate_loss;
    in.loss_pct = rs.loss_pct;

    double cand;
    switch (m->mode) {
    case VREL_RM_ADV_MODE_CONGESTION:
    case VREL_RM_ADV_MODE_STARTUP:
        cand = congestion_step(m, in);
        break;
    case VREL_RM_ADV_MODE_SLOWSTART: {
        if (st->ss_count == 0)
            st->t_ss = m->now;
        cand = rtt->srtt > 2.0f * rtt->brtt ? 2.0 * static_cast<double>(in.umax)
                                            : 10.0 * static_cast<double>(in.u);
        // The old count is tested, so the seventh update is the earliest that can end the phase.
        // The new mode takes effect at the next update, and this one still proposes the burst
        // rate.
        uint32_t before = st->ss_count++;
        if (before >= 6 && rm_usec_between(&m->now, &st->t_ss) > 2000000)
            m->mode = VREL_RM_ADV_MODE_DRAIN;
        zv_log("rate_upate_ss: c=%d m=%d g=%.2f a0=%.2f a=%.2f b=%.1f s=%.1f r_u=%llu rcv=%llu",
               static_cast<int>(st->ss_count), m->mode, static_cast<double>(st->gamma),
               static_cast<double>(st->w), static_cast<double>(st->alpha),
               static_cast<double>(rtt->brtt), static_cast<double>(rtt->srtt),
               static_cast<unsigned long long>(m->rate_current),
               static_cast<unsigned long long>(in.u));
        break;
    }
    case VREL_RM_ADV_MODE_DRAIN: {
        if (st->drain_count == 0)
            st->t_brtt = m->now;
        cand = static_cast<double>(in.umax) * 0.001;
        uint32_t before = st->drain_count++;
        if (before >= 6 && rm_usec_between(&m->now, &st->t_brtt) > 1000000) {
            m->mode = VREL_RM_ADV_MODE_CONGESTION;
            // Congestion control resumes from the largest received rate, not from the thousandth
            // used to drain the queue.
            cand = static_cast<double>(in.umax);
        }
        zv_log("rate_update_brtt: c=%d, f=%d g=%.2f a0=%.2f a=%.2f b=%.1f s=%.1f r_u=%llu "
               "rcv=%llu",
               static_cast<int>(st->drain_count), m->mode, static_cast<double>(st->gamma),
               static_cast<double>(st->w), static_cast<double>(st->alpha),
               static_cast<double>(rtt->brtt), static_cast<double>(rtt->srtt),
               static_cast<unsigned long long>(m->rate_current),
               static_cast<unsigned long long>(in.u));
        break;
    }
    default:
        zv_err("failed to update rate, unknown mode %d", m->mode);
        return;
    }

    rtt->prev_s =
        (rtt->brtt > 200.0f && m->mode == VREL_RM_ADV_MODE_CONGESTION) ? rtt->last : rtt->srtt;
    uint64_t rate = rm_to_rate(cand);
    // Overshoot of up to 2 % is tolerated: for a 100 Mbit/s target, 101.5 Mbit/s stays and 103
    // Mbit/s falls back to 100. The lower limits follow, so the session minimum wins over the
    // target and the floor over both.
    uint64_t cap = rm_to_rate(1.02 * static_cast<double>(m->target_rate));
    if (rate > cap)
        rate = m->target_rate >= 1000000ULL ? m->target_rate : cap;
    if (rate < m->min_rate)
        rate = m->min_rate;
    if (rate < VREL_RM_RATE_FLOOR)
        rate = VREL_RM_RATE_FLOOR;
    m->rate_current = rate;
    if (zv_dbg_level() >= 2)
        zv_dbg("rate_update mode=%d rmax=%llu rmin=%llu rate=%llu", m->mode,
               static_cast<unsigned long long>(m->target_rate),
               static_cast<unsigned long long>(m->min_rate), static_cast<unsigned long long>(rate));
    // Slow start and drain leave bq untouched, so they keep the pace of the last start-up step.
    // After the very first step bq is 0 and the interval is one base RTT.
    m->update_interval = rm_to_interval((rtt->brtt + st->bq) * 1000.0f);
}

void adv_cleanup(vrel_rate_module_t *m) {
    rm_free(m);
}

} // namespace

vrel_rate_module_t *vrel_create_rm_adv_generic(uint16_t on, rtt_t *rtt, vrel_rate_stats_t *stats,
                                               const vrel_rate_module_params_t *params,
                                               const struct timeval *start) {
    return rm_new(VREL_RM_TYPE_NET, on, rtt, stats, nullptr, params, start,
                  sizeof(vrel_rm_adv_state_t), adv_init, adv_update, adv_cleanup, nullptr, true);
}
