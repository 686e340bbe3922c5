#include "vrel_rate_delay.h"

#include <gtest/gtest.h>

#include "support/zv_log_fixture.h"

namespace {

struct Module {
    rtt_t rtt;
    vrel_rate_module_t *m = nullptr;
    explicit Module(uint64_t r_est, uint64_t target = 200000000, uint64_t min = 0,
                    uint32_t policy = VREL_RM_POLICY_ADAPTIVE, float brtt = 50.0f) {
        rtt_init(&rtt, RTT_MODE_RATE);
        rtt.brtt = brtt;
        rtt.srtt = brtt;
        vrel_rate_module_params_t p{};
        p.policy = policy;
        p.priority = VREL_RM_PRIORITY_NORMAL;
        p.target_rate = target;
        p.min_rate = min;
        p.r_est = r_est;
        m = vrel_create_rm_delay_generic(1, &rtt, nullptr, &p, nullptr);
        vrel_rate_module_init(m);
    }
    ~Module() { vrel_rate_module_cleanup(m); }
    vrel_rm_delay_state_t *st() { return static_cast<vrel_rm_delay_state_t *>(m->state); }
};

} // namespace

TEST(VrelRateDelay, QueueTargetsByEstimate) {
    struct Case {
        uint64_t r_est;
        float queue, in, out;
    } cases[] = {
        {4999999, 40, 2, 5},
        {5000000, 10, 8, 20},
        {200000000, 10, 8, 20},
        {200000001, 5, 16, 40},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.r_est);
        Module mod(c.r_est);
        EXPECT_FLOAT_EQ(c.queue, mod.st()->queue_ms);
        EXPECT_FLOAT_EQ(c.in, mod.st()->in_factor);
        EXPECT_FLOAT_EQ(c.out, mod.st()->out_factor);
        EXPECT_FLOAT_EQ(static_cast<float>(c.r_est) * c.queue / 1000.0f, mod.st()->alpha);
    }
}

TEST(VrelRateDelay, InitStartsARampToTheEstimate) {
    struct Case {
        const char *name;
        uint64_t r_est, min;
        uint32_t policy;
        int mode;
        uint64_t rate;
        uint32_t interval;
        float r_step;
    } cases[] = {
        {"tenth of estimate", 100000000, 0, 1, 2, 10000000, 60000, 2700000.0f},
        {"raised to minimum", 100000000, 20000000, 1, 2, 20000000, 60000, 2400000.0f},
        // A minimum above the estimate never ramps.
        {"minimum above estimate", 10000000, 20000000, 1, 2, 20000000, 60000, -300000.0f},
        {"fixed policy", 30000000, 0, 0, 1, 30000000, 0, 0.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Module mod(c.r_est, 200000000, c.min, c.policy);
        EXPECT_EQ(c.mode, mod.m->mode);
        EXPECT_EQ(c.rate, mod.m->rate_current);
        EXPECT_EQ(c.interval, mod.m->update_interval);
        EXPECT_FLOAT_EQ(c.r_step, mod.st()->r_step);
        // A second init changes nothing.
        mod.m->rate_current = 1;
        vrel_rate_module_init(mod.m);
        EXPECT_EQ(1u, mod.m->rate_current);
    }
}

// new = (1 - g) r + g (r b / s + 1000 a / s), a = 2 alpha / priority (x aggressiveness / 1000),
// g = b / queue / 50 <= 0.5; the window mode uses a = d W / s / 1000 and g = 0.5. Expected
// values are worked out by hand from those formulas.
TEST(VrelRateDelay, LawAgainstHandComputedSteps) {
    struct Case {
        const char *name;
        uint64_t r_est;
        float brtt, srtt, prev_s;
        uint64_t rate;
        int mode_in;
        uint32_t policy, priority, aggressiveness, tcp_friendly;
        uint64_t target, min;
        double expected;
        int mode_out;
    } cases[] = {
        // R 100 Mbps: queue 10 ms, alpha 1e6; b 50 ms: g = 0.1.
        {"at rest: r x delay = 1000 a", 100000000, 50, 60, 0, 100000000, 1, 1, 2, 0, 0, 200000000,
         0, 100000000.0, 1},
        // 0.9 x 50e6 + 0.1 x (50e6 x 50/60 + 1e9/60)
        {"below rest rises", 100000000, 50, 60, 0, 50000000, 1, 1, 2, 0, 0, 200000000, 0,
         50833333.3, 1},
        // priority 1 doubles a: 45e6 + 0.1 x (41,666,666.7 + 33,333,333.3)
        {"high priority", 100000000, 50, 60, 0, 50000000, 1, 1, 1, 0, 0, 200000000, 0, 52500000.0,
         1},
        // aggressiveness 0.5 halves a: 45e6 + 0.1 x (41,666,666.7 + 8,333,333.3)
        {"aggressiveness", 100000000, 50, 60, 0, 50000000, 1, 1, 2, 500, 0, 200000000, 0,
         50000000.0, 1},
        // longer queue: 45e6 + 0.1 x (50e6 x 50/90 + 1e9/90)
        {"long queue falls", 100000000, 50, 90, 0, 50000000, 1, 1, 2, 0, 0, 200000000, 0,
         48888888.9, 1},
        // g = 300/10/50 = 0.6, capped at 0.5: r + 0.5 x 1e9/300
        {"gain capped", 100000000, 300, 300, 0, 50000000, 1, 1, 2, 0, 0, 200000000, 0, 51666666.7,
         1},
        // brtt 0: b = 1 ms for the law, g = 0.002: r + 0.002 x 1e9
        {"no base rtt", 100000000, 0, 0, 0, 50000000, 1, 1, 2, 0, 0, 200000000, 0, 52000000.0, 1},
        // TCP-friendly: RTT rising and queue 250 > 20 x 10 -> window: a = 250 W / 300 / 1000
        // = 173,861.88; 0.5 x 10e6 + 0.5 x (10e6/6 + 579,539.6)
        {"into window mode", 100000000, 50, 300, 200, 10000000, 1, 1, 2, 0, 1, 200000000, 0,
         6123103.1, 0},
        // Trickle divides the window term by ten more: 5e6 + 0.5 x (1,666,666.7 + 57,954.0)
        {"trickle window", 100000000, 50, 300, 200, 10000000, 1, 2, 2, 0, 0, 200000000, 0,
         5862310.3, 0},
        // RTT not rising, queue 250 >= 8 x 10: the window mode stays.
        {"window stays", 100000000, 50, 300, 300, 10000000, 0, 1, 2, 0, 1, 200000000, 0, 6123103.1,
         0},
        // RTT falling and queue 10 < 80: back to delay control.
        {"back to delay", 100000000, 50, 60, 300, 50000000, 0, 1, 2, 0, 1, 200000000, 0, 50833333.3,
         1},
        {"target cap", 100000000, 50, 60, 0, 50000000, 1, 1, 2, 0, 0, 50000000, 0, 50000000.0, 1},
        {"minimum above target", 100000000, 50, 60, 0, 50000000, 1, 1, 2, 0, 0, 10000000, 20000000,
         20000000.0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Module mod(c.r_est, c.target, c.min);
        vrel_rate_module_t *m = mod.m;
        m->policy = c.policy;
        m->priority = c.priority;
        m->aggressiveness = c.aggressiveness;
        m->tcp_friendly = c.tcp_friendly;
        m->mode = c.mode_in;
        m->rate_current = c.rate;
        mod.rtt.brtt = c.brtt;
        mod.rtt.srtt = c.srtt;
        mod.rtt.prev_s = c.prev_s;
        vrel_rate_module_update(m, nullptr);
        EXPECT_NEAR(c.expected, static_cast<double>(m->rate_current), c.expected * 2e-7 + 1.0);
        EXPECT_EQ(c.mode_out, m->mode);
        float b = c.brtt != 0 ? c.brtt : 1.0f;
        EXPECT_FLOAT_EQ(c.srtt > b ? c.srtt : b, mod.rtt.prev_s);
        EXPECT_EQ(static_cast<uint32_t>((c.brtt + mod.st()->queue_ms) * 1000.0f),
                  m->update_interval);
    }
}

// The window mode rests at W / s bits per second whatever the queue.
TEST(VrelRateDelay, WindowModeRestsAtAConstantWindow) {
    Module mod(100000000);
    mod.m->tcp_friendly = 1;
    mod.m->mode = VREL_RM_DELAY_MODE_WINDOW;
    mod.rtt.brtt = 50;
    mod.rtt.srtt = 300;
    mod.rtt.prev_s = 300;
    mod.m->rate_current = 50000000;
    for (int i = 0; i < 60; i++)
        vrel_rate_module_update(mod.m, nullptr);
    EXPECT_EQ(VREL_RM_DELAY_MODE_WINDOW, mod.m->mode);
    EXPECT_NEAR(208634256.0 / 300.0, static_cast<double>(mod.m->rate_current), 2.0);
}

TEST(VrelRateDelay, StartupRampAndItsEnd) {
    struct Case {
        const char *name;
        uint64_t r_est;
        float brtt;
        uint64_t rate;
        float r_step;
        uint64_t expected;
        int mode;
    } cases[] = {
        // b = s = 50: the law rises by 2e6 per update, less than the step: the ramp is taken.
        {"ramp", 100000000, 50, 10000000, 2700000.0f, 12700000, 2},
        // A law increase of exactly the step ends start-up; the law stands.
        {"increase equal to step", 100000000, 50, 10000000, 2000000.0f, 12000000, 1},
        // R 4 Mbps: queue 40, a = 160,000; b = 200 gives g = 0.1 and a rise of 80,000.
        {"law reaches estimate", 4000000, 200, 3920000, 1000000.0f, 4000000, 1},
        {"law one below estimate", 4000000, 200, 3919999, 1000000.0f, 4919999, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Module mod(c.r_est, 200000000, 0, VREL_RM_POLICY_ADAPTIVE, c.brtt);
        ASSERT_EQ(VREL_RM_DELAY_MODE_STARTUP, mod.m->mode);
        mod.m->rate_current = c.rate;
        mod.st()->r_step = c.r_step;
        vrel_rate_module_update(mod.m, nullptr);
        EXPECT_EQ(c.expected, mod.m->rate_current);
        EXPECT_EQ(c.mode, mod.m->mode);
    }

    // From the start the ramp reaches the estimate in about two seconds of updates, whatever
    // the RTT (here the step always outruns the law's own rise of 2 Mbps per update); start-up
    // is never re-entered.
    for (float brtt : {50.0f, 100.0f, 150.0f}) {
        SCOPED_TRACE(brtt);
        Module mod(100000000, 100000000, 0, VREL_RM_POLICY_ADAPTIVE, brtt);
        uint64_t elapsed = 0;
        int updates = 0;
        while (mod.m->mode == VREL_RM_DELAY_MODE_STARTUP && updates < 1000) {
            elapsed += mod.m->update_interval;
            vrel_rate_module_update(mod.m, nullptr);
            updates++;
        }
        EXPECT_EQ(100000000u, mod.m->rate_current);
        EXPECT_GT(elapsed, 1800000u);
        EXPECT_LT(elapsed, 2300000u);
        mod.rtt.srtt = brtt + 80;
        vrel_rate_module_update(mod.m, nullptr);
        EXPECT_EQ(VREL_RM_DELAY_MODE_DELAY, mod.m->mode);
    }
}

TEST(VrelRateDelay, FaultsAreLoggedAndRepaired) {
    zvtest::LogCapture logs;
    Module mod(100000000, 200000000, 3000000);
    vrel_rate_module_t *m = mod.m;

    m->mode = 7;
    vrel_rate_module_update(m, nullptr);
    EXPECT_EQ(3000000u, m->rate_current);
    EXPECT_TRUE(logs.contains("failed to update rate, mode=7"));
    EXPECT_EQ(60000u, m->update_interval);

    m->mode = VREL_RM_DELAY_MODE_DELAY;
    m->priority = 0;
    m->rate_current = 50000000;
    mod.rtt.srtt = 60;
    vrel_rate_module_update(m, nullptr);
    EXPECT_TRUE(logs.contains("priority unset before updating rate"));
    EXPECT_EQ(2u, m->priority);
    EXPECT_NEAR(50833333.3, static_cast<double>(m->rate_current), 12.0);

    // Under the fixed policy, or disabled, an update changes nothing.
    uint64_t before = m->rate_current;
    m->policy = VREL_RM_POLICY_FIXED;
    vrel_rate_module_update(m, nullptr);
    EXPECT_EQ(before, m->rate_current);
    m->policy = VREL_RM_POLICY_ADAPTIVE;
    vrel_disable_rate_module(m);
    vrel_rate_module_update(m, nullptr);
    EXPECT_EQ(before, m->rate_current);
}
