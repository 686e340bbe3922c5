#include "vrel_rate_vlink.h"

#include <gtest/gtest.h>

#include <string.h>

#include "support/zv_log_fixture.h"

namespace {

// A remote link (no socket) whose rate-control view the module reads.
struct Link {
    vrel_vlink_t *link = nullptr;
    explicit Link(uint64_t capacity) {
        vrel_vlink_conf_t c;
        memset(&c, 0, sizeof(c));
        c.type = VREL_VLINK_TYPE_REMOTE;
        c.update_policy = 1;
        c.enabled = 1;
        c.capacity = capacity;
        link = vrel_vlink_create(&c, nullptr);
    }
    ~Link() { vrel_vlink_destroy(link); }
    // Puts the view's figures in place as the queue model would.
    void view(float ql, float x, uint16_t swarm, float k_inner = 0.5f, float k_outer = 1.0f) {
        link->rc.ql = ql;
        link->rc.x = x;
        link->rc.swarm_size = swarm;
        link->rc.k_inner = k_inner;
        link->rc.k_outer = k_outer;
    }
};

struct Module {
    rtt_t rtt;
    vrel_rate_module_t *m = nullptr;
    Module(vrel_vlink_rc_view_t *view, float brtt = 40.0f, uint64_t min = 0,
           uint64_t r_est = 100000000) {
        rtt_init(&rtt, RTT_MODE_RATE);
        rtt.brtt = brtt;
        rtt.srtt = brtt;
        vrel_rate_module_params_t p{};
        p.policy = VREL_RM_POLICY_ADAPTIVE;
        p.priority = VREL_RM_PRIORITY_NORMAL;
        p.target_rate = 1000000000;
        p.min_rate = min;
        p.r_est = r_est;
        m = vrel_create_rm_vlink_delay(1, &rtt, nullptr, view, &p, nullptr);
        vrel_rate_module_init(m);
    }
    ~Module() { vrel_rate_module_cleanup(m); }
    vrel_rm_vlink_state_t *st() { return static_cast<vrel_rm_vlink_state_t *>(m->state); }
};

} // namespace

// f_norm = (1 - x^k_inner)^k_outer, at least 0.001, divided by the whole part of
// E = 1 + (swarm - 1) / 4.
TEST(VrelRateVlink, ShareFactor) {
    struct Case {
        const char *name;
        float x, k_inner, k_outer;
        uint16_t swarm;
        float share, sa;
    } cases[] = {
        {"empty queue", 0.0f, 0.5f, 1.0f, 1, 1.0f, 1.0f},
        {"full queue", 1.0f, 0.5f, 1.0f, 1, 0.001f, 1.0f},
        {"full queue, swarm 9", 1.0f, 0.5f, 1.0f, 9, 0.0003333f, 3.0f},
        {"square root", 0.25f, 0.5f, 1.0f, 1, 0.5f, 1.0f},
        {"linear", 0.25f, 1.0f, 1.0f, 1, 0.75f, 1.0f},
        {"outer exponent", 0.25f, 0.5f, 2.0f, 1, 0.25f, 1.0f},
        {"other inner exponent", 0.25f, 2.0f, 1.0f, 1, 0.9375f, 1.0f},
        {"swarm 5 halves", 0.25f, 0.5f, 1.0f, 5, 0.25f, 2.0f},
        {"swarm 4: whole part of 1.75", 0.0f, 0.5f, 1.0f, 4, 1.0f, 1.75f},
        {"swarm 0 taken as 1", 0.0f, 0.5f, 1.0f, 0, 1.0f, 1.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        float sa = 0;
        EXPECT_NEAR(c.share, vrel_rm_vlink_share(c.x, c.k_inner, c.k_outer, c.swarm, &sa), 1e-6);
        EXPECT_FLOAT_EQ(c.sa, sa);
    }
}

TEST(VrelRateVlink, InitFromTheLinkCapacity) {
    Link link(100000000);
    Module mod(&link.link->rc, 40.0f);
    EXPECT_EQ(VREL_RM_VLINK_MODE_STARTUP, mod.m->mode);
    EXPECT_EQ(10000000u, mod.m->rate_current);
    EXPECT_EQ(80000u, mod.m->update_interval); // twice the base RTT
    EXPECT_FLOAT_EQ(3600000.0f, mod.st()->r_step);
    EXPECT_FLOAT_EQ(10.0f, mod.st()->queue_ms);

    Link small(4999999);
    Module low(&small.link->rc, 40.0f, 2000000);
    EXPECT_FLOAT_EQ(40.0f, low.st()->queue_ms);
    EXPECT_EQ(2000000u, low.m->rate_current); // raised to the minimum

    // Without a view the module uses its estimate as the capacity.
    Module none(nullptr, 40.0f, 0, 300000000);
    EXPECT_FLOAT_EQ(5.0f, none.st()->queue_ms);
    EXPECT_EQ(30000000u, none.m->rate_current);
}

// new = g (a f_norm / D x 1000 + (b / D) r) + (1 - g) r with capacity 100 Mbps (queue 10 ms,
// alpha 1e6, a = 4 alpha / 2 = 2e6), b = 40, D = b + ql, g = b / 10 / 50 / E. Worked by hand.
TEST(VrelRateVlink, LawAgainstHandComputedSteps) {
    struct Case {
        const char *name;
        float ql, x;
        uint16_t swarm;
        uint64_t rate;
        int mode_in;
        uint64_t expected;
        int mode_out;
    } cases[] = {
        // D 50, g 0.08: 0.08 x (40e6 + 40e6) + 0.92 x 50e6
        {"alone", 10, 0, 1, 50000000, 1, 52400000, 1},
        // swarm 5: E 2, f_norm and g halved: 0.04 x (20e6 + 40e6) + 0.96 x 50e6
        {"swarm of five", 10, 0, 5, 50000000, 1, 50400000, 1},
        // queue at Qmax: f_norm 0.001: 0.08 x (40,000 + 40e6) + 0.92 x 50e6
        {"queue full", 10, 1, 1, 50000000, 1, 49203200, 1},
        // start-up: D 80, t 0.5: law 0.08 x (25e6 + 5e6) + 9.2e6 = 11.6e6, below the step
        {"ramp", 40, 0, 1, 10000000, 2, 13600000, 2},
        // start-up: D 40: law 14e6 rises faster than the step of 3.6e6: start-up ends
        {"law outruns ramp", 0, 0, 1, 10000000, 2, 14000000, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Link link(100000000);
        Module mod(&link.link->rc, 40.0f);
        link.view(c.ql, c.x, c.swarm);
        mod.m->mode = c.mode_in;
        mod.m->rate_current = c.rate;
        vrel_rate_module_update(mod.m, nullptr);
        EXPECT_NEAR(static_cast<double>(c.expected), static_cast<double>(mod.m->rate_current),
                    static_cast<double>(c.expected) * 2e-7 + 1.0);
        EXPECT_EQ(c.mode_out, mod.m->mode);
        EXPECT_EQ(80000u, mod.m->update_interval);
    }
}

TEST(VrelRateVlink, ReadsTheLinkAsReconfigured) {
    zvtest::LogCapture logs;
    Link link(100000000);
    Module mod(&link.link->rc, 40.0f);
    link.view(10, 0, 0);
    mod.m->mode = VREL_RM_VLINK_MODE_DELAY;
    mod.m->rate_current = 50000000;
    vrel_rate_module_update(mod.m, nullptr);
    EXPECT_TRUE(logs.contains("Warning: zero swarm_size, reset to 1"));
    EXPECT_NEAR(52400000.0, static_cast<double>(mod.m->rate_current), 12.0);

    // A new capacity moves the queue target with it: 300 Mbps gives 5 ms.
    vrel_vlink_set_speed(link.link, 300000000);
    vrel_rate_module_update(mod.m, nullptr);
    EXPECT_FLOAT_EQ(5.0f, mod.st()->queue_ms);
    EXPECT_FLOAT_EQ(1500000.0f, mod.st()->alpha);
}
