#include "vrel_ott.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "support/zv_log_fixture.h"

namespace {

/*
 * A synthetic peer: one observation per second of peer time; the local
 * clock runs |drift| faster (parts per million), with a fixed offset and a
 * queueing jitter of 0..19 ms that is 0 on every fifth observation.
 */
struct Peer {
    int64_t ppm;
    uint32_t seed = 12345;
    int64_t i = 0;

    int32_t jitter() {
        seed = seed * 1103515245u + 12345u;
        return i % 5 == 0 ? 0 : static_cast<int32_t>((seed >> 16) % 20);
    }
    /* Records and updates one observation; returns its raw transit (local - peer). */
    int64_t feed(r_ott_t *r) {
        int64_t x = 1000 * i;
        int64_t y = x + x * ppm / 1000000 + 5000 + jitter();
        i++;
        r_ott_record_new(r, static_cast<int32_t>(x), static_cast<int32_t>(y));
        r_ott_update(r);
        return y - x;
    }
};

class VrelOtt : public ::testing::Test {
protected:
    void SetUp() override { memset(&r, 0, sizeof(r)); }
    void TearDown() override { r_ott_fini(&r); }
    r_ott_t r;
};

} // namespace

TEST_F(VrelOtt, ReportsFromTheObservationAfterAFullRing) {
    ASSERT_EQ(0, r_ott_init(&r, 1));
    EXPECT_EQ(0, r.skew_enabled);
    for (int i = 0; i < R_OTT_RING_LEN; i++) {
        r_ott_record_new(&r, 100 * i, 100 * i + 40);
        r_ott_update(&r);
    }
    EXPECT_EQ(0, r.index); // 300 observations: the position only went round
    EXPECT_EQ(0, r_ott_get_cur(&r));
    EXPECT_EQ(0, r_ott_get_min(&r));
    r_ott_record_new(&r, 30000, 30045);
    r_ott_update(&r);
    EXPECT_EQ(45, r_ott_get_cur(&r));
    // The first transit sets the least one (the zeroed value is no observation).
    EXPECT_EQ(45, r_ott_get_min(&r));
    // 30100 lies more than 30 s after the last fit (none yet): the least
    // transit is taken again over the ring, where every earlier one was 40.
    r_ott_record_new(&r, 30100, 30141);
    r_ott_update(&r);
    EXPECT_EQ(41, r_ott_get_cur(&r));
    EXPECT_EQ(40, r_ott_get_min(&r));
    EXPECT_EQ(30100, r.fit_end);
    EXPECT_EQ(0.0f, r_ott_get_skew(&r));
}

// The skew fit on a synthetic drift of 1000 ppm.
TEST_F(VrelOtt, SkewFitFollowsTheDrift) {
    ASSERT_EQ(0, r_ott_init(&r, 0));
    ASSERT_EQ(1, r.skew_enabled);
    Peer peer{1000};
    const float drift = 0.001f;
    // First fit at the 301st observation (peer tick 300 s): the mean of the fit and 0.
    while (peer.i <= R_OTT_RING_LEN)
        peer.feed(&r);
    EXPECT_NEAR(drift, r.skew_prev, drift * 0.02);
    EXPECT_NEAR(drift / 2, r_ott_get_skew(&r), drift * 0.02);
    EXPECT_EQ(300000, r.fit_end);
    // The next fit comes only after 30 s more of peer time, and then agrees with the drift.
    while (peer.i <= R_OTT_RING_LEN + 30)
        peer.feed(&r);
    EXPECT_NEAR(drift / 2, r_ott_get_skew(&r), drift * 0.02);
    peer.feed(&r);
    EXPECT_EQ(331000, r.fit_end);
    EXPECT_NEAR(drift, r_ott_get_skew(&r), drift * 0.02);

    // Corrected, the transit stays within the jitter while the raw one drifts.
    int64_t raw_first = peer.feed(&r);
    int64_t worst = 0;
    int64_t raw_last = raw_first;
    for (int k = 0; k < 600; k++) {
        raw_last = peer.feed(&r);
        worst = std::max(worst, r_ott_get_cur(&r) - r_ott_get_min(&r));
    }
    EXPECT_GT(raw_last - raw_first, 500); // 600 s at 1000 ppm
    // Within the jitter (< 20) plus the shift that the oldest observation,
    // which keeps its previous correction at a refit, gives the least
    // transit: the skew times one refit interval (31 ms here).
    EXPECT_LT(worst, 20 + 32);
}

TEST_F(VrelOtt, WithoutSkewTheTransitDrifts) {
    ASSERT_EQ(0, r_ott_init(&r, 1));
    Peer peer{1000};
    for (int k = 0; k < 1000; k++)
        peer.feed(&r);
    EXPECT_EQ(0.0f, r_ott_get_skew(&r));
    // The least transit is refreshed over the last 300 s only: about 300 ms of drift.
    EXPECT_GT(r_ott_get_cur(&r) - r_ott_get_min(&r), 250);
}

// Each record keeps its own previous fit: a second session starts from 0.
TEST_F(VrelOtt, SessionsDoNotShareTheFit) {
    ASSERT_EQ(0, r_ott_init(&r, 0));
    Peer steep{4000};
    for (int k = 0; k < 400; k++)
        steep.feed(&r);
    ASSERT_GT(r_ott_get_skew(&r), 0.003f);

    r_ott_t other;
    memset(&other, 0, sizeof(other));
    ASSERT_EQ(0, r_ott_init(&other, 0));
    Peer flat{1000};
    while (flat.i <= R_OTT_RING_LEN)
        flat.feed(&other);
    EXPECT_NEAR(0.0005, r_ott_get_skew(&other), 0.00002);
    r_ott_fini(&other);
}

TEST_F(VrelOtt, PointsTooCloseHalveThePreviousFit) {
    zvtest::LogCapture logs;
    ASSERT_EQ(0, r_ott_init(&r, 0));
    r.skew_prev = 0.004f;
    for (int i = 0; i <= R_OTT_RING_LEN; i++) {
        r_ott_record_new(&r, 40000, 40000 + i);
        r_ott_update(&r);
    }
    EXPECT_EQ(1u, logs.count("ERR Warning: unable to detect skew, points too close!"));
    EXPECT_FLOAT_EQ(0.002f, r_ott_get_skew(&r));
    EXPECT_FLOAT_EQ(0.0f, r.skew_prev);
}

TEST_F(VrelOtt, WithoutARingNothingHappens) {
    // r is zeroed: no ring.
    r_ott_record_new(&r, 1, 2);
    r_ott_update(&r);
    EXPECT_EQ(0u, r.count);
    EXPECT_EQ(0, r_ott_get_cur(&r));
    r_ott_fini(&r);
    r_ott_fini(nullptr);
    r_ott_record_new(nullptr, 1, 2);
    r_ott_update(nullptr);
    EXPECT_EQ(0, r_ott_get_min(nullptr));
}
