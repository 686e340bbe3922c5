#include "vrel_dtx.h"

#include <gtest/gtest.h>

#include "vrel_pace.h"
#include "vrel_udp.h"

namespace {

TEST(Dtx, WaitAfterABatchCarriesLatenessAsDebt) {
    struct Case {
        const char *name;
        uint32_t elapsed, target, ipd, debt;
        uint32_t want_target, want_debt;
    } cases[] = {
        {"on time", 5000, 5000, 5000, 0, 5000, 0},
        {"early", 3000, 5000, 5000, 0, 7000, 0},
        {"3 ms late", 8000, 5000, 5000, 0, 2000, 0},
        {"6 ms late, 1 ms batches", 7000, 1000, 1000, 0, 0, 5000},
        {"6 ms late with debt, 1 ms batches", 7000, 1000, 1000, 1000, 0, 6000},
        {"debt paid from the wait", 5000, 5000, 5000, 2000, 3000, 0},
        {"debt larger than the wait", 5000, 5000, 5000, 9000, 0, 4000},
        // The next batch pays back one interval at once, the debt the rest of the bound.
        {"12 ms late: the debt is held to the bound", 17000, 5000, 5000, 0, 0,
         VREL_PACE_PAYBACK_USEC - 5000},
        {"5 s late", 5000000, 0, 1000, 0, 0, VREL_PACE_PAYBACK_USEC - 1000},
        {"an interval beyond the bound keeps no debt", 50000, 0, 12000, 0, 0, 0},
    };
    for (const Case &c : cases) {
        uint32_t debt = c.debt;
        EXPECT_EQ(c.want_target, vrel_dtx_next_target(c.elapsed, c.target, c.ipd, &debt)) << c.name;
        EXPECT_EQ(c.want_debt, debt) << c.name;
    }
}

/*
 * The transmitter's pacing loop on a simulated clock: a batch goes when its
 * wait is over (or when a stall ends), and a link that drains at the target
 * rate takes it. The link's queue is counted in microseconds of link time.
 */
struct PacedRun {
    uint32_t ipd;
    uint64_t clock = 0, ref = 0;
    uint32_t target = 0, debt = 0;
    uint64_t queue = 0, peak = 0, batches = 0;

    explicit PacedRun(uint32_t interval) : ipd(interval), target(interval) {}

    // One batch, sent |late| microseconds after it was due.
    void batch(uint64_t late) {
        uint64_t due = ref + target;
        uint64_t at = (due > clock ? due : clock) + late;
        queue = queue > at - clock ? queue - (at - clock) : 0;
        queue += ipd;
        peak = queue > peak ? queue : peak;
        batches++;
        clock = at;
        uint64_t e = at - ref;
        ref = at;
        target = vrel_dtx_next_target(static_cast<uint32_t>(e), target, ipd, &debt);
    }
};

TEST(Dtx, ALateSenderNeverBurstsPastTheBound) {
    struct Case {
        const char *name;
        uint32_t ipd;
        uint64_t stall;
    } cases[] = {
        {"5 ms batches, 200 ms stall", 5000, 200000},
        {"5 ms batches, 20 ms stall", 5000, 20000},
        {"1 ms batches, 200 ms stall", 1000, 200000},
        {"12 ms batches (a slow rate), 200 ms stall", 12000, 200000},
    };
    for (const Case &c : cases) {
        PacedRun run(c.ipd);
        for (int i = 0; i < 100; i++)
            run.batch(0);
        run.batch(c.stall);
        for (int i = 0; i < 200; i++)
            run.batch(0);
        // The batch that was due, and what is paid back at once: at most the bound, or one
        // interval where that is more.
        uint64_t payback = c.ipd > VREL_PACE_PAYBACK_USEC ? c.ipd : VREL_PACE_PAYBACK_USEC;
        EXPECT_LE(run.peak, c.ipd + payback) << c.name;
        // Afterwards the sender keeps the rate: one batch per interval.
        uint64_t from = run.clock;
        for (int i = 0; i < 100; i++)
            run.batch(0);
        EXPECT_EQ(100u * c.ipd, run.clock - from) << c.name;
    }
}

TEST(Dtx, LatenessWithinTheBoundIsPaidBackInFull) {
    // Batches of 1 ms, every tenth one 4 ms late: all of it comes back, the average rate holds.
    PacedRun run(1000);
    for (int i = 0; i < 1000; i++)
        run.batch(i % 10 == 9 ? 4000 : 0);
    EXPECT_LE(run.clock, 1000u * 1000u + 4000u);
    EXPECT_LE(run.peak, 1000u + VREL_PACE_PAYBACK_USEC);
}

TEST(Dtx, RetransmissionsRotateTheirTickKinds) {
    const int n = VREL_DTX_TRY_NETTICK, q = VREL_DTX_TRY_VLQUEUE;
    struct Case {
        int l1, l2, plan;
    } cases[] = {
        {2, 2, n}, {2, 4, n}, {4, 2, n}, {2, 1, q | n}, {1, 2, q},
        {0, 0, 0}, {1, 1, 0}, {2, 0, 0}, {4, 4, 0},     {0, 2, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.plan, vrel_dtx_rex_tick_plan(c.l1, c.l2)) << c.l1 << "," << c.l2;
}

} // namespace
