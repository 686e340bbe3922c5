/*
 * vrel_ott.cpp - one-way transit with the skew fit over a lower hull.
 */
#include "vrel_ott.h"

#include <string.h>

#include "vrel_mem.h"
#include "zv_log.h"

namespace {

constexpr int k_len = R_OTT_RING_LEN;

int ring_next(int i) {
    return (i + 1) % k_len;
}

/* Ring positions strictly between |a| and |b| going forward. */
int between(int a, int b) {
    return ((b - a + k_len) % k_len) - 1;
}

/* The peer tick corrected by |skew| relative to |origin|. */
int32_t corrected(const r_ott_t *r, int32_t x) {
    if (r->skew == 0.0f)
        return x;
    float delta = static_cast<float>(static_cast<int64_t>(x) - r->fit_start);
    return x + static_cast<int32_t>(r->skew * delta);
}

/*
 * Lower hull of the valid observations from |a| to |b| in the plane
 * X = peer tick, Z = local tick - peer tick: the point farthest below the
 * chord a-b becomes a hull point linked between them; points on or above
 * the chord can never be hull points and are marked invalid.
 */
void qhull_core(r_ott_t *r, int a, int b) {
    r_ott_obs_t *ring = r->ring;
    if (zv_dbg_level() >= 2)
        zv_dbg("r_ott_skew_qhull_core: start_idx=%d, end_idx=%d, obs_len=%d", a, b,
               between(a, b) + 2);
    if (ring[a].x == ring[b].x)
        return;
    float xa = static_cast<float>(ring[a].x);
    float za = static_cast<float>(static_cast<int64_t>(ring[a].y) - ring[a].x);
    float xb = static_cast<float>(ring[b].x);
    float zb = static_cast<float>(static_cast<int64_t>(ring[b].y) - ring[b].x);
    int far = -1;
    float far_d = 0.0f;
    int below = 0;
    for (int i = ring_next(a); i != b; i = ring_next(i)) {
        if (!ring[i].valid)
            continue;
        float x = static_cast<float>(ring[i].x);
        float z = static_cast<float>(static_cast<int64_t>(ring[i].y) - ring[i].x);
        float d = (x - xa) * (zb - za) - (z - za) * (xb - xa);
        if (d <= 0.0f) {
            ring[i].valid = 0;
            continue;
        }
        below++;
        if (far < 0 || d > far_d) {
            far = i;
            far_d = d;
        }
    }
    if (far < 0)
        return;
    ring[far].hull = 1;
    ring[far].link = b;
    ring[a].link = far;
    if (zv_dbg_level() >= 2)
        zv_dbg("r_ott_skew_qhull_core: processed %d valid points", below);
    if (below < 2)
        return;
    if (between(a, far) > 0)
        qhull_core(r, a, far);
    if (between(far, b) > 0)
        qhull_core(r, far, b);
}

/* The raw fit from the hull between the oldest |s| and the newest |e|. */
float estimate_fit(r_ott_t *r, int s, int e) {
    r_ott_obs_t *ring = r->ring;
    if (zv_dbg_level() >= 2)
        zv_dbg("r_ott_skew_qhull: start_idx=%d, end_idx=%d, obs_len=%d", s, e, k_len);
    ring[s].hull = 1;
    ring[e].hull = 1;
    ring[e].link = e;
    ring[s].link = e;
    qhull_core(r, s, e);

    /* The longest hull segment in peer time carries the fit; of equal ones the first. */
    int best_p = -1;
    int best_q = -1;
    int64_t best_dx = 0;
    int p = s;
    for (int steps = 0; p != e && steps < k_len; steps++) {
        int q = ring[p].link;
        if (q < 0 || q >= k_len)
            break;
        int64_t dx = static_cast<int64_t>(ring[q].x) - ring[p].x;
        if (best_p < 0 || dx > best_dx) {
            best_p = p;
            best_q = q;
            best_dx = dx;
        }
        p = q;
    }
    if (best_p < 0 || best_dx == 0) {
        zv_err("Warning: unable to detect skew, points too close!");
        return 0.0f;
    }
    int64_t dy = static_cast<int64_t>(ring[best_q].y) - ring[best_p].y;
    return static_cast<float>(dy - best_dx) / static_cast<float>(best_dx);
}

} // namespace

int r_ott_init(r_ott_t *r, int no_skew) {
    if (r == nullptr)
        return -1;
    memset(r, 0, sizeof(*r));
    r->ring = static_cast<r_ott_obs_t *>(vrel_mem_calloc(k_len, sizeof(r_ott_obs_t)));
    if (r->ring == nullptr) {
        zv_err("Cannot allocate memory for r_ott list !");
        return -1;
    }
    if (no_skew == 0)
        r->skew_enabled = 1;
    return 0;
}

void r_ott_fini(r_ott_t *r) {
    if (r == nullptr || r->ring == nullptr)
        return;
    vrel_mem_free(r->ring);
    r->ring = nullptr;
}

void r_ott_record_new(r_ott_t *r, int32_t peer_tick, int32_t local_tick) {
    if (r == nullptr || r->ring == nullptr)
        return;
    r_ott_obs_t &o = r->ring[r->index];
    o.valid = 1;
    o.hull = 0;
    o.link = -1;
    o.x = peer_tick;
    o.cx = peer_tick;
    o.y = local_tick;
    r->count++;
}

void r_ott_update(r_ott_t *r) {
    if (r == nullptr || r->ring == nullptr)
        return;
    r_ott_obs_t *ring = r->ring;
    int e = r->index;
    if (r->count <= static_cast<uint64_t>(k_len)) {
        r->index = ring_next(e);
        return;
    }
    bool refit = static_cast<int64_t>(ring[e].x) - r->fit_end > R_OTT_REFIT_MS;
    if (refit) {
        int s = ring_next(e);
        r->fit_start = ring[s].x;
        if (r->skew_enabled) {
            float fit = estimate_fit(r, s, e);
            r->skew = r->skew_prev + 0.5f * (fit - r->skew_prev);
            r->skew_prev = fit;
            if (zv_dbg_level() >= 2)
                zv_dbg("r_ott_estimate_skew: skew %.6f, skew_n %.6f", static_cast<double>(r->skew),
                       static_cast<double>(fit));
        }
        /* The oldest keeps its previous correction for the new least transit. */
        int64_t least = static_cast<int64_t>(ring[s].y) - ring[s].cx;
        ring[s].valid = 1;
        ring[s].hull = 0;
        ring[s].link = -1;
        for (int i = ring_next(s); i != e; i = ring_next(i)) {
            ring[i].cx = corrected(r, ring[i].x);
            ring[i].valid = 1;
            ring[i].hull = 0;
            ring[i].link = -1;
            int64_t ott = static_cast<int64_t>(ring[i].y) - ring[i].cx;
            if (ott < least)
                least = ott;
        }
        r->min_ott = least;
        r->fit_end = ring[e].x;
    }
    ring[e].cx = corrected(r, ring[e].x);
    r->cur_ott = static_cast<int64_t>(ring[e].y) - ring[e].cx;
    /* The first transit reported has nothing to compare with: the zeroed
     * least transit is no observation (the clocks' offset makes transits of
     * any sign). */
    bool first = r->count == static_cast<uint64_t>(k_len) + 1 && !refit;
    if (first || r->cur_ott < r->min_ott)
        r->min_ott = r->cur_ott;
    r->index = ring_next(e);
}

int64_t r_ott_get_cur(const r_ott_t *r) {
    return r != nullptr ? r->cur_ott : 0;
}

int64_t r_ott_get_min(const r_ott_t *r) {
    return r != nullptr ? r->min_ott : 0;
}

float r_ott_get_skew(const r_ott_t *r) {
    return r != nullptr ? r->skew : 0.0f;
}
