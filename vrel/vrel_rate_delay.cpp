/*
 * vrel_rate_delay.cpp - the delay-based NET rate algorithm.
 */
#include "vrel_rate_delay.h"

#include "vrel_rate_internal.h"
#include "zv_log.h"

namespace {

// Steers a NET module's rate so that a chosen amount of data stays queued at the bottleneck.
// delay_init starts at a tenth of the estimate, and delay_update first ramps by a fixed step, then
// follows the delay law. Trickle or TCP-friendly sessions can switch between that law and a
// window-based one. set_targets must run before interval_of or the law, since both depend on the
// queue target it stores.
vrel_rm_delay_state_t *state_of(vrel_rate_module_t *m) {
    return static_cast<vrel_rm_delay_state_t *>(m->state);
}

/* Targets and alpha from the module's estimate, with their debug lines. */
void set_targets(vrel_rate_module_t *m) {
    vrel_rm_delay_state_t *st = state_of(m);
    vrel_rm_delay_targets(m->r_est, &st->queue_ms, &st->in_factor, &st->out_factor);
    // The bits that queue_ms of delay holds at the estimated rate: 100 Mbit/s with 10 ms gives
    // 1000000.
    st->alpha = static_cast<float>(m->r_est) * st->queue_ms / 1000.0f;
    if (zv_dbg_level() >= 2) {
        zv_dbg("Alpha updated, new alpha=%.1f new queue=%.1f", static_cast<double>(st->alpha),
               static_cast<double>(st->queue_ms));
        zv_dbg("VREL in-out factors updated, vrelin=%.1f vrelout=%.1f",
               static_cast<double>(st->in_factor), static_cast<double>(st->out_factor));
    }
}

uint32_t interval_of(const vrel_rate_module_t *m) {
    float brtt = m->rtt != nullptr ? m->rtt->brtt : 0.0f;
    const auto *st = static_cast<const vrel_rm_delay_state_t *>(m->state);
    return rm_to_interval((brtt + st->queue_ms) * 1000.0f);
}

void delay_init(vrel_rate_module_t *m) {
    rm_fix_priority(m, false);
    if (m->mode != -1)
        return;
    vrel_rm_delay_state_t *st = state_of(m);
    if (m->policy == VREL_RM_POLICY_FIXED) {
        m->mode = VREL_RM_DELAY_MODE_DELAY;
        m->rate_current = m->r_est;
    } else {
        set_targets(m);
        m->rate_current = m->r_est / 10;
        if (m->rate_current < m->min_rate)
            m->rate_current = m->min_rate;
        // The interval must be known before the step, which spreads the climb over about 2 s: at
        // 60000 us, going from 10 to 100 Mbit/s takes steps of 2.7 Mbit/s.
        m->update_interval = interval_of(m);
        // Signed: a minimum above the estimate gives a negative step, which never ramps.
        st->r_step = static_cast<float>(
            static_cast<double>(m->update_interval) *
            (static_cast<double>(m->r_est) - static_cast<double>(m->rate_current)) / 2000.0 /
            1000.0);
        m->mode = VREL_RM_DELAY_MODE_STARTUP;
    }
    rm_log_init(m, st->r_step, 0);
}

void delay_update(vrel_rate_module_t *m, void *) {
    if (!rm_active(m) || m->rtt == nullptr)
        return;
    vrel_rm_delay_state_t *st = state_of(m);
    rtt_t *rtt = m->rtt;
    set_targets(m);

    // An unmeasured base RTT counts as 1 ms, and s is at least b, so the divisions by s are
    // defined and d is not negative.
    float b = rtt->brtt != 0.0f ? rtt->brtt : 1.0f;
    float s = rtt->srtt > b ? rtt->srtt : b;
    float d = s - b;
    float p = rtt->prev_s;

    // The two thresholds form a hysteresis: the window law starts above 200 ms of rising queueing
    // delay and ends below 80 ms once the delay no longer rises. In between, the mode stays.
    if (m->mode != VREL_RM_DELAY_MODE_STARTUP &&
        (m->policy == VREL_RM_POLICY_TRICKLE || m->tcp_friendly != 0)) {
        float q = d > 0.0f ? d : 0.0f;
        if (s > p && q > st->out_factor * st->queue_ms)
            m->mode = VREL_RM_DELAY_MODE_WINDOW;
        else if (s <= p && q < st->in_factor * st->queue_ms)
            m->mode = VREL_RM_DELAY_MODE_DELAY;
    }
    rm_fix_priority(m, true);

    float a;
    float gamma;
    uint64_t result;
    if (m->mode == VREL_RM_DELAY_MODE_WINDOW) {
        a = d * VREL_RM_WINDOW_CONSTANT / s / 1000.0f;
        if (m->policy == VREL_RM_POLICY_TRICKLE)
            a = d * VREL_RM_WINDOW_CONSTANT / s / 10000.0f;
        gamma = 0.5f;
    } else if (m->mode == VREL_RM_DELAY_MODE_DELAY || m->mode == VREL_RM_DELAY_MODE_STARTUP) {
        a = 2.0f * st->alpha / static_cast<float>(m->priority);
        if (m->aggressiveness != 0)
            a = a * static_cast<float>(m->aggressiveness) / 1000.0f;
        // The gain grows with the base RTT: 50 ms with a 10 ms queue target gives 0.1, and the 0.5
        // limit is reached at 250 ms.
        gamma = b / st->queue_ms / 50.0f;
        if (gamma > 0.5f)
            gamma = 0.5f;
    } else {
        zv_err("failed to update rate, mode=%d", m->mode);
        m->rate_current = m->min_rate;
        m->update_interval = interval_of(m);
        return;
    }
    // Stored only after the mode choice above, which needs the previous value to tell a rising
    // delay from a falling one.
    rtt->prev_s = s;

    float r = static_cast<float>(m->rate_current);
    // The rate settles where r * d / 1000 equals a, that is, where a bits are queued. With r = 100
    // Mbit/s, b = 50, s = 55, a = 1000000 and gamma = 0.1 the result is about 100.9 Mbit/s; at s =
    // 60 it stays at 100.
    float law = (1.0f - gamma) * r + gamma * (r * b / s + a / s * 1000.0f);
    result = rm_to_rate(law);

    if (m->mode == VREL_RM_DELAY_MODE_STARTUP) {
        // The first test keeps the unsigned subtraction from wrapping, and r_est > 0 does the same
        // for r_est - 1. From 10 Mbit/s with an empty queue the law adds 2 Mbit/s, less than the
        // 2.7 Mbit/s step, so the ramp takes over and gives 12.7.
        if (result > m->rate_current &&
            static_cast<double>(result - m->rate_current) < static_cast<double>(st->r_step) &&
            m->r_est > 0 && result <= m->r_est - 1)
            result = m->rate_current + rm_to_rate(st->r_step);
        else
            m->mode = VREL_RM_DELAY_MODE_DELAY;
    }
    if (zv_dbg_level() >= 2)
        zv_dbg("rate_update r=%llu f=%d alpha=%.2f gamma=%.4f C=%.2f srtt=%.2f brtt=%.2f "
               "rtt=%.2f",
               static_cast<unsigned long long>(result), m->mode, static_cast<double>(a),
               static_cast<double>(gamma), static_cast<double>(VREL_RM_WINDOW_CONSTANT),
               static_cast<double>(rtt->srtt), static_cast<double>(rtt->brtt),
               static_cast<double>(rtt->last));
    if (result > m->target_rate)
        result = m->target_rate;
    // Applied after the target limit, so a minimum above the target wins.
    if (result < m->min_rate)
        result = m->min_rate;
    m->rate_current = result;
    m->update_interval = interval_of(m);
}

void delay_cleanup(vrel_rate_module_t *m) {
    rm_free(m);
}

int delay_validate_brtt(vrel_rate_module_t *m, vrel_brtt_autocorrect_t *ac) {
    if (ac == nullptr)
        return 0;
    // rm_validate_brtt judges the queueing delay against the record's queue_ms, so the current
    // values have to be copied in first.
    ac->alpha = state_of(m)->alpha;
    ac->queue_ms = state_of(m)->queue_ms;
    return rm_validate_brtt(m, ac);
}

} // namespace

void vrel_rm_delay_targets(uint64_t r_est, float *queue_ms, float *in_factor, float *out_factor) {
    float q, in, out;
    // The queue target shrinks as the rate grows, while the factors grow to match: in each row
    // queue times factor is 80 ms for leaving the window law and 200 ms for entering it. Changing
    // one value alone shifts those thresholds.
    if (r_est < 5000000ULL) {
        q = 40.0f, in = 2.0f, out = 5.0f;
    } else if (r_est <= 200000000ULL) {
        q = 10.0f, in = 8.0f, out = 20.0f;
    } else {
        q = 5.0f, in = 16.0f, out = 40.0f;
    }
    if (queue_ms != nullptr)
        *queue_ms = q;
    if (in_factor != nullptr)
        *in_factor = in;
    if (out_factor != nullptr)
        *out_factor = out;
}

vrel_rate_module_t *vrel_create_rm_delay_generic(uint16_t on, rtt_t *rtt, vrel_rate_stats_t *stats,
                                                 const vrel_rate_module_params_t *params,
                                                 const struct timeval *start) {
    return rm_new(VREL_RM_TYPE_NET, on, rtt, stats, nullptr, params, start,
                  sizeof(vrel_rm_delay_state_t), delay_init, delay_update, delay_cleanup,
                  delay_validate_brtt, true);
}
