#include "vrel_dtx.h"

#include <gtest/gtest.h>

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
        {"12 ms late", 17000, 5000, 5000, 0, 0, 7000},
        {"12 ms late with debt", 17000, 5000, 5000, 1000, 0, 8000},
        {"debt paid from the wait", 5000, 5000, 5000, 2000, 3000, 0},
        {"debt larger than the wait", 5000, 5000, 5000, 9000, 0, 4000},
        {"debt capped at 128 intervals", 5000000, 0, 5000, 0, 0, 128 * 5000},
    };
    for (const Case &c : cases) {
        uint32_t debt = c.debt;
        EXPECT_EQ(c.want_target, vrel_dtx_next_target(c.elapsed, c.target, c.ipd, &debt)) << c.name;
        EXPECT_EQ(c.want_debt, debt) << c.name;
    }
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
