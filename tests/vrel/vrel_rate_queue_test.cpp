#include "vrel_rate_queue.h"

#include <gtest/gtest.h>

#include <math.h>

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
    explicit Module(uint64_t r_est, uint64_t target = 200000000, uint64_t min = 0,
                    float brtt = 50.0f) {
        rtt_init(&rtt, RTT_MODE_RATE);
        rtt.brtt = brtt;
        rtt.srtt = brtt;
        vrel_rate_module_params_t p{};
        p.policy = VREL_RM_POLICY_ADAPTIVE;
        p.priority = VREL_RM_PRIORITY_NORMAL;
        p.target_rate = target;
        p.min_rate = min;
        p.r_est = r_est;
        struct timeval start = at(0);
        m = vrel_create_rm_queue_scaling(1, &rtt, &stats, &p, &start);
        vrel_rate_module_init(m);
    }
    ~Module() { vrel_rate_module_cleanup(m); }
    vrel_rm_queue_state_t *st() { return static_cast<vrel_rm_queue_state_t *>(m->state); }
    // One update one interval after the last.
    uint64_t step() {
        clock += m->update_interval + 1;
        m->now = at(clock);
        vrel_rate_module_update(m, nullptr);
        m->last_update = m->now;
        return m->rate_current;
    }
};

} // namespace

TEST(VrelRateQueue, TargetsAndInit) {
    struct Case {
        uint64_t r_est, min;
        float queue;
        uint64_t rate;
    } cases[] = {
        {4999999, 0, 80, 11936},    {5000000, 0, 20, 11936}, // 5,000 raised to the floor
        {100000000, 0, 20, 100000}, {100000000, 300000, 20, 300000}, {200000001, 0, 10, 200000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.r_est);
        Module mod(c.r_est, 200000000, c.min);
        EXPECT_FLOAT_EQ(c.queue, mod.st()->queue_ms);
        EXPECT_EQ(c.rate, mod.m->rate_current);
        EXPECT_EQ(VREL_RM_QUEUE_MODE_STARTUP, mod.m->mode);
        EXPECT_FLOAT_EQ(11936.0f, mod.st()->r_step);
        EXPECT_EQ(static_cast<uint32_t>((50.0f + c.queue) * 1000.0f), mod.m->update_interval);
        EXPECT_EQ(1u, mod.st()->credit);
    }
}

// The queue measure's amplification: od2 = rate / received; nqd = log2(od2) + 2 within
// 0.5..10; exponent 1 below nqd 1; first transmissions (qos) scale it between 0.9994 (qos 0)
// and 0.5406 (qos 1).
TEST(VrelRateQueue, QueueMeasureAmplification) {
    float nqd = 0, nqdp = 0;
    float amp = vrel_rm_queue_amp(1000000.0f, 4000000.0f, 0.0f, &nqd, &nqdp);
    EXPECT_FLOAT_EQ(0.5f, nqd);
    EXPECT_FLOAT_EQ(1.0f, nqdp);
    EXPECT_NEAR(0.5 * 0.99940307, amp, 1e-6);
    vrel_rm_queue_amp(1000000.0f, 16000000.0f, 0.0f, &nqd, &nqdp);
    EXPECT_FLOAT_EQ(0.5f, nqd);

    float amp0 = vrel_rm_queue_amp(1000000.0f, 1000000.0f, 0.0f, &nqd, &nqdp);
    EXPECT_FLOAT_EQ(2.0f, nqd);
    EXPECT_NEAR(0.9927, nqdp, 1e-4);
    float amp1 = vrel_rm_queue_amp(1000000.0f, 1000000.0f, 1.0f, nullptr, nullptr);
    EXPECT_NEAR(0.54061403 / 0.99940307, amp1 / amp0, 1e-6);

    vrel_rm_queue_amp(8000000.0f, 1000000.0f, 0.0f, &nqd, &nqdp);
    EXPECT_FLOAT_EQ(5.0f, nqd);
    vrel_rm_queue_amp(1024000000.0f, 1000000.0f, 0.0f, &nqd, &nqdp);
    EXPECT_FLOAT_EQ(10.0f, nqd);
}

// Law in queue control: n = r + g x 1000 / s x (a - drttp x r / 1000) with R 100 Mbps (queue
// 20 ms, a = 2e6 while the soft cap lies above it), b = 50 (g = 0.05). Expected values worked
// out by hand.
TEST(VrelRateQueue, LawAgainstHandComputedSteps) {
    struct Case {
        const char *name;
        float srtt, max;
        uint64_t rate, u, smooth, rcv, umax;
        float qos;
        int mode_in;
        uint64_t expected;
        int mode_out;
    } cases[] = {
        // Nothing received yet: drttp = d = 10. 50e6 + 0.05 x 1000/60 x (2e6 - 500,000)
        {"queue of 10 ms", 60, 90, 50000000, 0, 0, 0, 1000000000, 0, 1, 51250000, 1},
        // Delays below 3 ms count as none: 50e6 + 0.05 x 1000/52 x 2e6
        {"short delay is none", 52, 90, 50000000, 0, 0, 0, 1000000000, 0, 1, 51923077, 1},
        // A law at or below zero gives the smoothed received rate: b 500 (g 0.5), s 600,
        // r 1e9 against 1e6 received: drttp = (20/6 + 100) x 43.0157 = 4444.9 ms.
        {"law below zero", 600, 700, 1000000000, 1000000, 800000000, 0, 1000000000, 0, 1, 800000000,
         1},
        {"law below zero leaves window", 600, 700, 1000000000, 1000000, 800000000, 0, 1000000000, 0,
         0, 800000000, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Module mod(100000000, 2000000000, 0, c.srtt >= 600 ? 500.0f : 50.0f);
        vrel_rate_module_t *m = mod.m;
        m->mode = c.mode_in;
        m->rate_current = c.rate;
        mod.rtt.srtt = c.srtt;
        mod.rtt.max = c.max;
        mod.stats.rate_rcv_uns = c.u;
        mod.stats.rate_rcv_smooth = c.smooth;
        mod.stats.rate_rcv = c.rcv;
        mod.stats.rate_rcv_uns_max = c.umax;
        mod.stats.qos = c.qos;
        mod.step();
        EXPECT_NEAR(static_cast<double>(c.expected), static_cast<double>(m->rate_current),
                    static_cast<double>(c.expected) * 2e-7 + 1.0);
        EXPECT_EQ(c.mode_out, m->mode);
    }
}

TEST(VrelRateQueue, SoftCapFadesAsTheCreditGrows) {
    // Nothing received at its best: the cap is 0 and the share starts near 0.004 x credit of a0.
    Module mod(100000000);
    mod.m->mode = VREL_RM_QUEUE_MODE_QUEUE;
    mod.m->rate_current = 1000000;
    mod.rtt.srtt = 50;
    uint64_t first = mod.step();
    EXPECT_EQ(2u, mod.st()->credit);
    // With no queue the law only adds g x 1000 / s x a: a = 2e6 x tanh(0.004) ~ 8000.
    EXPECT_NEAR(1000000.0 + 0.05 * 1000.0 / 50.0 * 2e6 * tanh(0.004), static_cast<double>(first),
                2.0);
    uint64_t prev = first;
    for (int i = 0; i < 200; i++) {
        uint64_t r = mod.step();
        EXPECT_GE(r, prev); // the share only grows
        prev = r;
    }
    // The credit stops once the cap has faded (g1 >= 0.99 at k ~ 13.2, credit ~ 662).
    for (int i = 0; i < 800; i++)
        mod.step();
    uint64_t credit = mod.st()->credit;
    EXPECT_GT(credit, 600u);
    EXPECT_LT(credit, 700u);
    mod.step();
    EXPECT_EQ(credit, mod.st()->credit);
}

TEST(VrelRateQueue, Envelopes) {
    // A target drop from 100 to 10 Mbps halves the rate per update until it is reached.
    {
        Module mod(100000000, 10000000);
        mod.m->mode = VREL_RM_QUEUE_MODE_QUEUE;
        mod.m->rate_current = 100000000;
        mod.stats = {10000000, 10000000, 0, 1000000000, 10000000, 1.0f, 0, 0, 0};
        std::vector<uint64_t> seen;
        for (int i = 0; i < 5; i++)
            seen.push_back(mod.step());
        EXPECT_EQ((std::vector<uint64_t>{50000000, 25000000, 12500000, 10000000, 10000000}), seen);
    }
    // The floor: a candidate of 1000 bps becomes 11936.
    {
        Module mod(100000000, 1000);
        mod.m->mode = VREL_RM_QUEUE_MODE_QUEUE;
        mod.m->rate_current = 11936;
        EXPECT_EQ(11936u, mod.step());
    }
    // The flow-control ceiling: 5 x (1 + 1 + 2) Mbps + 59680, also below the minimum rate.
    {
        Module mod(100000000, 200000000, 25000000);
        mod.m->mode = VREL_RM_QUEUE_MODE_QUEUE;
        mod.m->rate_current = 30000000;
        mod.stats.rate_rcv = 1000000;
        mod.stats.rate_rcv_smooth = 1000000;
        mod.stats.rate_rcv_uns = 2000000;
        mod.stats.rate_rcv_uns_max = 1000000000;
        EXPECT_EQ(20059680u, mod.step());
    }
    // An unknown mode: candidate 0, then the minimum, the halving and the floor.
    {
        zvtest::LogCapture logs;
        Module mod(100000000, 200000000, 1000);
        mod.m->mode = 7;
        mod.m->rate_current = 8000;
        EXPECT_EQ(11936u, mod.step());
        EXPECT_TRUE(logs.contains("failed to update rate, mode=7"));
    }
}

TEST(VrelRateQueue, StartupJumpsToTenTimesTheReceivedRate) {
    Module mod(100000000);
    mod.stats.rate_rcv = 2000000;
    mod.stats.rate_rcv_smooth = 2000000;
    mod.stats.rate_rcv_uns = 2000000;
    mod.stats.rate_rcv_uns_max = 2000000;
    EXPECT_EQ(20119360u, mod.step()); // 10 x (2,000,000 + 11936)
    EXPECT_EQ(VREL_RM_QUEUE_MODE_STARTUP, mod.m->mode);
    // The step was refreshed: 70,000 us x (100e6 - 100,000) / 2 s.
    EXPECT_FLOAT_EQ(3496500.0f, mod.st()->r_step);
    // A falling received rate ends start-up.
    mod.stats.rate_rcv = 1000000;
    mod.stats.rate_rcv_smooth = 3000000;
    mod.step();
    EXPECT_EQ(VREL_RM_QUEUE_MODE_QUEUE, mod.m->mode);

    // With a refreshed step, a law that outruns it ends start-up at r + r_step.
    Module slow(100000000);
    slow.stats.rate_rcv_uns_max = 1000000000;
    slow.st()->r_step = 1000.0f;
    slow.st()->startup_time_prev = at(0);
    slow.m->rate_current = 1000000;
    EXPECT_EQ(1001000u, slow.step());
    EXPECT_EQ(VREL_RM_QUEUE_MODE_QUEUE, slow.m->mode);
}

// Everything the algorithm remembers lives in its module: a second session of the process
// starts exactly like the first.
TEST(VrelRateQueue, SecondSessionStartsClean) {
    auto run = [](int updates) {
        Module mod(100000000);
        mod.stats = {3000000, 3000000, 100000, 5000000, 2500000, 0.9f, 1.0f, 0, 0};
        std::vector<uint64_t> rates;
        for (int i = 0; i < updates; i++) {
            mod.rtt.srtt = 50.0f + static_cast<float>(i % 7);
            rates.push_back(mod.step());
        }
        return rates;
    };
    std::vector<uint64_t> first = run(300);
    std::vector<uint64_t> second = run(300);
    EXPECT_EQ(first, second);
}
