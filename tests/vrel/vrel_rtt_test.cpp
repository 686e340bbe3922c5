#include "vrel_rtt.h"

#include <gtest/gtest.h>

#include <vector>

TEST(VrelRtt, InitialState) {
    rtt_t r;
    rtt_init(&r, RTT_MODE_RATE);
    EXPECT_EQ(8, rtt_get(&r));
    EXPECT_FLOAT_EQ(2.0f, r.rttvar);
    EXPECT_FLOAT_EQ(0.0f, r.srtt);
    EXPECT_EQ(RTT_MODE_RATE, r.mode);
    EXPECT_EQ(0, rtt_timeout(&r));
}

// Hand-computed sequences: srtt += e/8, rttvar += (|e| - rttvar)/4, rto = srtt + 4 rttvar.
TEST(VrelRtt, SequencesAgainstHandComputation) {
    struct Step {
        uint32_t sample;
        float srtt, rttvar, rto;
        int32_t got;
    };
    struct Case {
        const char *name;
        int mode;
        uint32_t seed; // rtt_update_brtt before the samples; 0 = none
        std::vector<Step> steps;
    } cases[] = {
        {"seeded steady",
         RTT_MODE_REX,
         100,
         {{100, 100.0f, 1.5f, 106.0f, 106},
          {100, 100.0f, 1.125f, 104.5f, 104},
          {100, 100.0f, 0.84375f, 103.375f, 103}}},
        // No first-sample special case: from 0 the first sample gives sample/8.
        {"unseeded",
         RTT_MODE_REX,
         0,
         {{80, 10.0f, 21.5f, 96.0f, 96}, {80, 18.75f, 33.625f, 153.25f, 153}}},
        {"jump and back",
         RTT_MODE_OOO,
         40,
         {{120, 50.0f, 21.5f, 136.0f, 136}, {40, 48.75f, 18.625f, 123.25f, 123}}},
        // Caps: 8000 for a rate RTT, 20000 for the others.
        {"rate cap", RTT_MODE_RATE, 0, {{400000, 50000.0f, 100001.5f, 8000.0f, 8000}}},
        {"rex cap", RTT_MODE_REX, 0, {{400000, 50000.0f, 100001.5f, 20000.0f, 20000}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rtt_t r;
        rtt_init(&r, c.mode);
        if (c.seed != 0)
            rtt_update_brtt(&r, c.seed);
        for (const Step &s : c.steps) {
            rtt_update(&r, s.sample);
            EXPECT_FLOAT_EQ(s.srtt, r.srtt);
            EXPECT_FLOAT_EQ(s.rttvar, r.rttvar);
            EXPECT_FLOAT_EQ(s.rto, r.rto);
            EXPECT_EQ(s.got, rtt_get(&r));
            EXPECT_FLOAT_EQ(static_cast<float>(s.sample), r.last);
        }
    }
}

TEST(VrelRtt, BaseAndLargest) {
    rtt_t r;
    rtt_init(&r, RTT_MODE_RATE);
    rtt_update_brtt(&r, 50);
    EXPECT_FLOAT_EQ(50.0f, r.brtt);
    EXPECT_FLOAT_EQ(50.0f, r.srtt);
    rtt_update_brtt(&r, 70); // not lower
    rtt_update_brtt(&r, 0);  // a zero never lowers the base here
    EXPECT_FLOAT_EQ(50.0f, r.brtt);
    rtt_update_brtt(&r, 30);
    EXPECT_FLOAT_EQ(30.0f, r.brtt);
    EXPECT_FLOAT_EQ(50.0f, r.srtt); // srtt was already set

    rtt_update(&r, 90);
    rtt_update(&r, 60);
    EXPECT_FLOAT_EQ(90.0f, r.max);
    EXPECT_FLOAT_EQ(30.0f, r.brtt);
    rtt_update(&r, 0); // but an update of 0 does
    EXPECT_FLOAT_EQ(0.0f, r.brtt);
    // The RTO never drops below 1.
    rtt_t low;
    rtt_init(&low, RTT_MODE_REX);
    for (int i = 0; i < 200; i++)
        rtt_update(&low, 0);
    EXPECT_FLOAT_EQ(1.0f, low.rto);
}
