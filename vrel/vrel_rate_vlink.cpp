/*
 * vrel_rate_vlink.cpp - the virtual-link rate module.
 */
#include "vrel_rate_vlink.h"

#include <math.h>

#include "vrel_rate_internal.h"
#include "zv_log.h"

namespace {

// Valid only for modules made by vrel_create_rm_vlink_delay(), which has the state allocated with
// this type's size.
vrel_rm_vlink_state_t *state_of(vrel_rate_module_t *m) {
    return static_cast<vrel_rm_vlink_state_t *>(m->state);
}

/* The view's figures, read whole under the link's lock. */
vrel_vlink_rc_snap_t snapshot(const vrel_rate_module_t *m) {
    vrel_vlink_rc_snap_t snap{};
    // These defaults stand when there is no view: a lone session, with the share factor falling as
    // the square root of x.
    snap.swarm_size = 1;
    snap.k_inner = 0.5f;
    snap.k_outer = 1.0f;
    if (m->aux != nullptr)
        vrel_vlink_rc_snapshot(static_cast<const vrel_vlink_rc_view_t *>(m->aux), &snap);
    // Capacity 0 means unknown, and the module's own estimate r_est then serves as K.
    if (snap.capacity == 0)
        snap.capacity = m->r_est;
    return snap;
}

float brtt_of(const vrel_rate_module_t *m) {
    return m->rtt != nullptr ? m->rtt->brtt : 0.0f;
}

// alpha is the data, in bits, that the target queue holds at rate K: 100 Mbps gives a 10 ms target
// and 100000000 x 10 / 1000 = 1000000 bits. The bounds are uneven: exactly 5 Mbps already gets 10
// ms, exactly 200 Mbps still does.
void set_targets(vrel_rate_module_t *m, uint64_t K) {
    vrel_rm_vlink_state_t *st = state_of(m);
    st->queue_ms = K < 5000000ULL ? 40.0f : (K <= 200000000ULL ? 10.0f : 5.0f);
    st->alpha = static_cast<float>(K) * st->queue_ms / 1000.0f;
    if (zv_dbg_level() >= 2)
        zv_dbg("Alpha updated, new alpha=%.1f new queue=%.1f", static_cast<double>(st->alpha),
               static_cast<double>(st->queue_ms));
}

void vlink_init(vrel_rate_module_t *m) {
    rm_fix_priority(m, false);
    // Mode -1 marks a fresh module, so a repeated call leaves the running rate and mode alone.
    if (m->mode != -1)
        return;
    vrel_rm_vlink_state_t *st = state_of(m);
    uint64_t K = snapshot(m).capacity;
    if (m->policy == VREL_RM_POLICY_FIXED) {
        m->mode = VREL_RM_VLINK_MODE_DELAY;
        m->rate_current = m->r_est;
    } else {
        set_targets(m, K);
        m->rate_current = K / 10 > m->min_rate ? K / 10 : m->min_rate;
        m->update_interval = rm_to_interval(brtt_of(m) * 2000.0f);
        // The part of the climb from rate_current to K that one interval covers out of two
        // seconds. With K 100 Mbps, a start at 10 Mbps and an interval of 100000 us it is 4.5
        // Mbps, so 20 updates close the gap. Doubles keep the difference signed when min_rate
        // exceeds K.
        st->r_step = static_cast<float>(
            static_cast<double>(m->update_interval) *
            (static_cast<double>(K) - static_cast<double>(m->rate_current)) / 2000.0 / 1000.0);
        m->mode = VREL_RM_VLINK_MODE_STARTUP;
    }
    rm_log_init(m, st->r_step, 0);
}

void vlink_update(vrel_rate_module_t *m, void *) {
    if (!rm_active(m))
        return;
    vrel_rm_vlink_state_t *st = state_of(m);
    vrel_vlink_rc_snap_t v = snapshot(m);
    const uint64_t K = v.capacity;
    // Capacity can change between updates, so the targets are derived afresh each time.
    set_targets(m, K);

    float brtt = brtt_of(m);
    // An unmeasured base RTT counts as 1 ms so that the divisions below have a divisor; a negative
    // ql can't push D under b.
    float b = brtt != 0.0f ? brtt : 1.0f;
    float D = b + v.ql > b ? b + v.ql : b;
    float t = D != 0.0f ? b / D : 1.0f;

    uint16_t swarm = v.swarm_size;
    if (swarm == 0) {
        zv_err("Warning: zero swarm_size, reset to 1");
        swarm = 1;
    }
    float E = 0.0f;
    float f_norm = vrel_rm_vlink_share(v.x, v.k_inner, v.k_outer, swarm, &E);

    rm_fix_priority(m, true);
    // Higher priority numbers get a smaller share. Aggressiveness is in thousandths: 500 halves a,
    // 1000 keeps it, and 0 means it isn't applied.
    float a = 4.0f * st->alpha / static_cast<float>(m->priority);
    if (m->aggressiveness != 0)
        a = a * static_cast<float>(m->aggressiveness) / 1000.0f;
    float gamma = b / st->queue_ms / 50.0f / E;
    if (gamma < 0.001f)
        gamma = 0.001f;
    if (gamma > 1.0f)
        gamma = 1.0f;

    float r = static_cast<float>(m->rate_current);
    // Milliseconds in D make the factor 1000 necessary. With a = 2000000, f_norm 1, b = D = 50,
    // gamma 0.1 and r = 10 Mbps, the first part is 40 + 10 Mbps and the result 0.1 x 50 + 0.9 x 10
    // = 14 Mbps.
    float law = gamma * (a * f_norm / D * 1000.0f + t * r) + (1.0f - gamma) * r;
    uint64_t cand = rm_to_rate(law);
    if (m->mode == VREL_RM_VLINK_MODE_STARTUP) {
        // The ramp only lifts a law that climbs too slowly: 14 Mbps from 10 with a step of 4.5
        // becomes 14.5. Start-up ends for good once the law stops rising, reaches K, or gains a
        // full step by itself. K > 0 keeps K - 1 from wrapping.
        if (cand > m->rate_current && K > 0 && cand <= K - 1 &&
            static_cast<double>(cand - m->rate_current) < static_cast<double>(st->r_step))
            cand = m->rate_current + rm_to_rate(st->r_step);
        else
            m->mode = VREL_RM_VLINK_MODE_DELAY;
    }
    if (zv_dbg_level() >= 2)
        zv_dbg("vlink_rate_update r=%llu f=%d alpha=%.2f gamma=%.4f ql=%.2f f_norm=%.2f sa=%.2f "
               "srtt=%.2f brtt=%.2f rtt=%.2f",
               static_cast<unsigned long long>(cand), m->mode, static_cast<double>(a),
               static_cast<double>(gamma), static_cast<double>(v.ql), static_cast<double>(f_norm),
               static_cast<double>(E), m->rtt != nullptr ? static_cast<double>(m->rtt->srtt) : 0.0,
               static_cast<double>(brtt),
               m->rtt != nullptr ? static_cast<double>(m->rtt->last) : 0.0);
    m->update_interval = rm_to_interval(brtt * 2000.0f);
    if (cand > m->target_rate)
        cand = m->target_rate;
    // Applied after the target cap, so the minimum wins if the two conflict.
    if (cand < m->min_rate)
        cand = m->min_rate;
    m->rate_current = cand;
}

void vlink_cleanup(vrel_rate_module_t *m) {
    rm_free(m);
}

} // namespace

// Gives 1 on an empty queue and never less than 0.001 before the swarm division, so a session
// isn't silenced altogether at Qmax. Values of x outside 0..1 are not handled.
float vrel_rm_vlink_share(float x, float k_inner, float k_outer, uint16_t swarm, float *sa) {
    float A;
    // For these inputs the power equals x itself, so pow() is spared.
    if (x == 0.0f || x == 1.0f || k_inner == 1.0f)
        A = x;
    else if (k_inner == 0.5f)
        A = sqrtf(x);
    else
        A = static_cast<float>(pow(static_cast<double>(x), static_cast<double>(k_inner)));
    float base = 1.0f - A;
    if (k_outer != 1.0f)
        base = static_cast<float>(pow(static_cast<double>(base), static_cast<double>(k_outer)));
    float E = 1.0f + 0.25f * static_cast<float>((swarm != 0 ? swarm : 1) - 1);
    if (sa != nullptr)
        *sa = E;
    float share = 1000.0f * base < 1.0f ? 0.001f : base;
    // The split moves in whole steps while E, handed out through sa, grows smoothly: a swarm of 4
    // has E = 1.75 and divides by 1, a swarm of 5 has E = 2 and divides by 2.
    return share / floorf(E);
}

vrel_rate_module_t *vrel_create_rm_vlink_delay(uint16_t on, rtt_t *rtt, vrel_rate_stats_t *stats,
                                               vrel_vlink_rc_view_t *view,
                                               const vrel_rate_module_params_t *params,
                                               const struct timeval *start) {
    // The view travels as the module's aux, which snapshot() casts back at each use; it has to
    // outlive the module.
    return rm_new(VREL_RM_TYPE_VLINK, on, rtt, stats, view, params, start,
                  sizeof(vrel_rm_vlink_state_t), vlink_init, vlink_update, vlink_cleanup, nullptr,
                  false);
}
