#include "vrel_rate_adv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/zv_log_fixture.h"

namespace {

struct timeval at(int64_t usec) {
    struct timeval t;
    t.tv_sec = static_cast<time_t>(1700000000 + usec / 1000000);
    t.tv_usec = static_cast<suseconds_t>(usec % 1000000);
    return t;
}

struct Module {
    rtt_t rtt;
    vrel_rate_stats_t stats{};
    vrel_rate_module_t *m = nullptr;
    int64_t clock = 0;
    explicit Module(uint64_t r_est, uint64_t target = 100000000, uint64_t min = 0,
                    float brtt = 50.0f) {
        rtt_init(&rtt, RTT_MODE_RATE);
        rtt.brtt = brtt;
        rtt.srtt = brtt;
        rtt.max = brtt;
        vrel_rate_module_params_t p{};
        p.policy = VREL_RM_POLICY_ADAPTIVE;
        p.priority = VREL_RM_PRIORITY_NORMAL;
        p.target_rate = target;
        p.min_rate = min;
        p.r_est = r_est;
        struct timeval start = at(0);
        m = vrel_create_rm_adv_generic(1, &rtt, &stats, &p, &start);
        vrel_rate_module_init(m);
    }
    ~Module() { vrel_rate_module_cleanup(m); }
    vrel_rm_adv_state_t *st() { return static_cast<vrel_rm_adv_state_t *>(m->state); }
    uint64_t step() {
        clock += m->update_interval + 1;
        m->now = at(clock);
        vrel_rate_module_update(m, nullptr);
        m->last_update = m->now;
        return m->rate_current;
    }
};

} // namespace

TEST(VrelRateAdv, InitStartRate) {
    struct Case {
        uint64_t r_est, min, rate;
    } cases[] = {
        {10000000, 0, 11936},                           // 10,000 raised to the floor
        {10000001, 0, 11936},                           // 5,000 raised to the floor
        {4000000, 0, 11936},                            // 8,000 raised to the floor
        {4000000, 20000, 20000}, {100000000, 0, 50000}, // R / 2000
        {200000000, 0, 100000},
    };
    zvtest::LogCapture logs(false);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.r_est);
        Module mod(c.r_est, 100000000, c.min);
        EXPECT_EQ(c.rate, mod.m->rate_current);
        EXPECT_EQ(VREL_RM_ADV_MODE_STARTUP, mod.m->mode);
        EXPECT_EQ(60000u, mod.m->update_interval);
        EXPECT_FLOAT_EQ(static_cast<float>(c.r_est) / 4000.0f, mod.st()->alpha);
        EXPECT_FLOAT_EQ(static_cast<float>(60000.0 * (static_cast<double>(c.r_est) - c.rate) / 2e6),
                        mod.st()->r_step);
    }
    // The init line is written at the normal log level.
    EXPECT_TRUE(logs.contains("LOG RATE init mode=2 target=100000000 min=0 policy=1 "
                              "rate_current=50000 r_step=2998500.0"));
}

TEST(VrelRateAdv, FirstCongestionStepMeasures) {
    Module mod(100000000, 100000000, 30000);
    EXPECT_EQ(30000u, mod.step());             // max(min, floor)
    EXPECT_EQ(50000u, mod.m->update_interval); // one base RTT
    EXPECT_EQ(VREL_RM_ADV_MODE_STARTUP, mod.m->mode);
    EXPECT_EQ(0u, mod.st()->startup_count);
    mod.step();
    EXPECT_GE(mod.st()->startup_count, 1u);
}

// Slow start proposes 10 x received (2 x the largest received once the RTT doubled); the tail
// caps a proposal above 1.02 x target at the target (at 1.02 x target below 1 Mbps).
TEST(VrelRateAdv, SlowStartAndTheTargetCap) {
    struct Case {
        const char *name;
        uint64_t target, u, umax;
        float srtt;
        uint64_t expected;
    } cases[] = {
        {"ten times received", 100000000, 5000000, 6000000, 50, 50000000},
        {"twice the largest when the rtt doubled", 100000000, 5000000, 6000000, 120, 12000000},
        {"above 1.02 x target: the target", 100000000, 10500000, 0, 50, 100000000},
        {"small target: 1.02 x target", 500000, 52500, 0, 50, 510000},
        {"at most 1.02 x target passes", 500000, 51000, 0, 50, 510000},
        {"floor", 100000000, 0, 0, 50, 11936},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Module mod(100000000, c.target);
        mod.m->mode = VREL_RM_ADV_MODE_SLOWSTART;
        mod.rtt.srtt = c.srtt;
        mod.stats.rate_rcv_uns = c.u;
        mod.stats.rate_rcv_uns_max = c.umax;
        EXPECT_EQ(c.expected, mod.step());
    }
}

TEST(VrelRateAdv, DrainHoldsThenReleases) {
    zvtest::LogCapture logs(false);
    Module mod(100000000);
    mod.m->mode = VREL_RM_ADV_MODE_DRAIN;
    mod.st()->bq = 150; // the interval is b + bq = 200 ms
    mod.stats.rate_rcv_uns_max = 80000000;
    int held = 0;
    while (mod.m->mode == VREL_RM_ADV_MODE_DRAIN && held < 100) {
        uint64_t r = mod.step();
        if (mod.m->mode == VREL_RM_ADV_MODE_DRAIN) {
            EXPECT_EQ(80000u, r);
            held++;
        } else {
            EXPECT_EQ(80000000u, r);
        }
    }
    // At least seven drain steps spanning more than a second.
    EXPECT_EQ(VREL_RM_ADV_MODE_CONGESTION, mod.m->mode);
    EXPECT_EQ(6, held);
    EXPECT_TRUE(logs.contains("rate_update_brtt: c=7, f=1"));
}

TEST(VrelRateAdv, WaitsForRttAndRefusesUnknownModes) {
    zvtest::LogCapture logs;
    Module mod(100000000);
    mod.rtt.srtt = 0;
    uint32_t interval = mod.m->update_interval;
    EXPECT_EQ(50000u, mod.step());
    EXPECT_EQ(interval, mod.m->update_interval);
    EXPECT_EQ(0u, mod.st()->con_count);

    mod.rtt.srtt = 50;
    mod.m->mode = 7;
    EXPECT_EQ(50000u, mod.step());
    EXPECT_TRUE(logs.contains("failed to update rate, unknown mode 7"));
}

namespace {

// A bottleneck of |capacity| bits per second behind a base RTT of 50 ms: what exceeds the
// capacity queues (srtt grows by the excess's share of 100 ms, at most 400 ms), and at most the
// capacity arrives.
struct Trace {
    std::vector<std::pair<int, int64_t>> phases; // (mode, time it was entered)
    std::vector<int> steps_in;                   // updates spent in each phase
    uint64_t final_rate = 0;
};

Trace run_trace(uint64_t capacity, int updates) {
    Module mod(100000000, 100000000);
    Trace t;
    t.phases.push_back({mod.m->mode, 0});
    t.steps_in.push_back(0);
    uint64_t umax = 0;
    for (int i = 0; i < updates; i++) {
        uint64_t r = mod.m->rate_current;
        double excess = r > capacity ? static_cast<double>(r - capacity) / capacity : 0.0;
        float srtt = 50.0f + static_cast<float>(std::min(400.0, excess * 100.0));
        mod.rtt.srtt = srtt;
        mod.rtt.last = srtt;
        mod.rtt.max = std::max(mod.rtt.max, srtt);
        uint64_t u = std::min(r, capacity);
        umax = std::max(umax, u);
        mod.stats.rate_rcv_uns = u;
        mod.stats.rate_rcv_uns_max = umax;
        mod.step();
        t.steps_in.back()++;
        if (mod.m->mode != t.phases.back().first) {
            t.phases.push_back({mod.m->mode, mod.clock});
            t.steps_in.push_back(0);
        }
        EXPECT_GE(mod.m->rate_current, static_cast<uint64_t>(VREL_RM_RATE_FLOOR));
        EXPECT_LE(mod.m->rate_current, 100000000u);
    }
    t.final_rate = mod.m->rate_current;
    return t;
}

} // namespace

// The phases on a synthetic RTT trace: start-up, slow start, the base-RTT drain, then
// congestion control for good; the counters that time them belong to the module, so a second
// session of the process runs through the same phases.
TEST(VrelRateAdv, PhasesOnASyntheticTrace) {
    zvtest::LogCapture logs(false);
    Trace first = run_trace(50000000, 400);
    std::vector<int> modes;
    for (const auto &p : first.phases)
        modes.push_back(p.first);
    ASSERT_EQ((std::vector<int>{2, 3, 4, 1}), modes);
    // Start-up ends within its time limit (4 s once the RTT has doubled).
    EXPECT_LE(first.phases[1].second, 4500000);
    EXPECT_GE(first.steps_in[1], 7); // slow start: at least seven steps ...
    EXPECT_GT(first.phases[2].second - first.phases[1].second, 2000000); // ... over 2 s
    EXPECT_GE(first.steps_in[2], 7); // drain: at least seven steps ...
    EXPECT_GT(first.phases[3].second - first.phases[2].second, 1000000); // ... over 1 s

    Trace second = run_trace(50000000, 400);
    EXPECT_EQ(first.phases, second.phases);
    EXPECT_EQ(first.final_rate, second.final_rate);
}
