#include "vrel_rate.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/zv_log_fixture.h"
#include "vrel_rate_delay.h"
#include "vrel_rate_registry.h"

namespace {

struct timeval at(int64_t usec) {
    struct timeval t;
    t.tv_sec = static_cast<time_t>(1700000000 + usec / 1000000);
    t.tv_usec = static_cast<suseconds_t>(usec % 1000000);
    return t;
}

vrel_rate_module_params_t adaptive(uint64_t target = 100000000, uint64_t min = 0) {
    vrel_rate_module_params_t p{};
    p.policy = VREL_RM_POLICY_ADAPTIVE;
    p.priority = VREL_RM_PRIORITY_NORMAL;
    p.target_rate = target;
    p.min_rate = min;
    p.r_est = target;
    return p;
}

// Keeps g_dbg_level for a scope.
class DebugLevel {
public:
    explicit DebugLevel(int level) : saved_(g_dbg_level) { g_dbg_level = level; }
    ~DebugLevel() { g_dbg_level = saved_; }

private:
    int saved_;
};

// A module whose proposal is fixed: it is never due, so it keeps |rate|.
vrel_rate_module_t *standing(rtt_t *rtt, uint64_t rate, uint16_t on, const struct timeval &now) {
    vrel_rate_module_params_t p = adaptive();
    vrel_rate_module_t *m = vrel_create_rate_module(VREL_RM_TYPE_NET, VREL_RM_ALG_DELAY, on, rtt,
                                                    nullptr, nullptr, &p, &now);
    m->mode = VREL_RM_DELAY_MODE_DELAY;
    m->rate_current = rate;
    m->update_interval = UINT32_MAX;
    return m;
}

} // namespace

TEST(VrelRate, SetHoldsTenModules) {
    zvtest::LogCapture logs;
    rtt_t rtt;
    rtt_init(&rtt, RTT_MODE_RATE);
    vrel_rate_module_set_t *set = vrel_rate_module_set_create();
    ASSERT_NE(nullptr, set);
    struct timeval now = at(0);
    for (int i = 0; i < VREL_RM_MAX_MODULES; i++)
        ASSERT_EQ(0, vrel_add_rate_module(set, standing(&rtt, 1000, 1, now)));
    vrel_rate_module_t *extra = standing(&rtt, 1000, 1, now);
    EXPECT_EQ(-1, vrel_add_rate_module(set, extra));
    EXPECT_TRUE(logs.contains("failed to add rate module, too many modules (10)"));
    vrel_rate_module_cleanup(extra);
    EXPECT_EQ(set->modules[0], vrel_locate_rate_module_by_type(set, VREL_RM_TYPE_NET));
    EXPECT_EQ(nullptr, vrel_locate_rate_module_by_type(set, VREL_RM_TYPE_IO));
    EXPECT_TRUE(logs.contains("Unable to locate rate module: type 3"));
    vrel_rate_module_set_destroy(&set);
    EXPECT_EQ(nullptr, set);
    vrel_cleanup_all_rate_modules(nullptr);
}

TEST(VrelRate, UpdateIsDueStrictlyAfterTheInterval) {
    rtt_t rtt;
    rtt_init(&rtt, RTT_MODE_RATE);
    struct timeval start = at(5000000);
    vrel_rate_module_t *m = standing(&rtt, 1000, 1, start);
    m->update_interval = 60000;
    struct timeval t = at(5060000);
    EXPECT_EQ(0, vrel_rate_module_check_update(m, &t));
    t = at(5060001);
    EXPECT_EQ(1, vrel_rate_module_check_update(m, &t));
    // A clock that stepped back makes the module due instead of stalling it.
    t = at(4000000);
    EXPECT_EQ(1, vrel_rate_module_check_update(m, &t));
    EXPECT_EQ(0, vrel_rate_module_check_update(nullptr, &t));

    // The base-RTT check needs 100 ms and a delay module that is enabled.
    t = at(5100000);
    EXPECT_EQ(0, vrel_rate_module_check_brtt_reset(m, &t));
    t = at(5100001);
    EXPECT_EQ(1, vrel_rate_module_check_brtt_reset(m, &t));
    vrel_disable_rate_module(m);
    EXPECT_EQ(0, vrel_rate_module_check_brtt_reset(m, &t));
    vrel_rate_module_cleanup(m);
}

TEST(VrelRate, InvalidParamsLeaveTheModuleAlone) {
    zvtest::LogCapture logs;
    rtt_t rtt;
    rtt_init(&rtt, RTT_MODE_RATE);
    vrel_rate_module_t *m = standing(&rtt, 1000, 1, at(0));
    vrel_rate_module_params_t p = adaptive(5000000, 1000);
    p.priority = 7;
    vrel_rate_module_update_params(m, &p);
    EXPECT_TRUE(logs.contains("Internal error: invalid rate priority 7"));
    EXPECT_EQ(100000000u, m->target_rate);
    p.priority = 1;
    p.aggressiveness = 1500;
    vrel_rate_module_update_params(m, &p);
    EXPECT_EQ(5000000u, m->target_rate);
    EXPECT_EQ(1000u, m->min_rate);
    EXPECT_EQ(1u, m->priority);
    EXPECT_EQ(1500u, m->aggressiveness);
    vrel_rate_module_cleanup(m);
}

// The least proposal of the enabled modules wins; the first enabled one is taken even when it
// lies above the current rate.
TEST(VrelRate, EvaluationTakesTheLeastEnabledProposal) {
    struct Case {
        const char *name;
        std::vector<std::pair<uint64_t, uint16_t>> modules; // proposal, enabled
        uint64_t current;
        uint64_t expected;
        int changed;
    } cases[] = {
        {"50 then 40", {{50000000, 1}, {40000000, 1}}, 60000000, 40000000, 1},
        {"40 then 50", {{40000000, 1}, {50000000, 1}}, 60000000, 40000000, 1},
        {"single above current", {{70000000, 1}}, 60000000, 70000000, 1},
        {"disabled not counted", {{50000000, 1}, {10000000, 0}}, 60000000, 50000000, 1},
        {"all disabled", {{10000000, 0}, {20000000, 0}}, 60000000, 60000000, 0},
        {"unchanged", {{60000000, 1}, {70000000, 1}}, 60000000, 60000000, 0},
    };
    rtt_t rtt;
    rtt_init(&rtt, RTT_MODE_RATE);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct timeval now = at(1000);
        vrel_rate_module_set_t set;
        vrel_rate_module_set_init(&set);
        for (const auto &[rate, on] : c.modules)
            vrel_add_rate_module(&set, standing(&rtt, rate, on, now));
        vrel_rate_module_params_t p = adaptive();
        uint64_t current = c.current;
        EXPECT_EQ(c.changed, vrel_rate_module_set_eval(&set, &p, &current, nullptr, &now, nullptr));
        EXPECT_EQ(c.expected, current);
        vrel_cleanup_all_rate_modules(&set);
        EXPECT_EQ(0, set.count);
    }
}

TEST(VrelRate, FixedPolicyRunsAtTheTarget) {
    rtt_t rtt;
    rtt_init(&rtt, RTT_MODE_RATE);
    rtt_update_brtt(&rtt, 50);
    struct timeval start = at(0);
    vrel_rate_module_params_t p = adaptive(30000000);
    p.policy = VREL_RM_POLICY_FIXED;
    // A fixed policy creates the NET module disabled; init still sets it to the estimate.
    vrel_rate_module_t *m = vrel_create_rate_module(VREL_RM_TYPE_NET, VREL_RM_ALG_DELAY, 0, &rtt,
                                                    nullptr, nullptr, &p, &start);
    vrel_rate_module_init(m);
    EXPECT_EQ(VREL_RM_DELAY_MODE_DELAY, m->mode);
    EXPECT_EQ(30000000u, m->rate_current);
    vrel_rate_module_set_t set;
    vrel_rate_module_set_init(&set);
    vrel_add_rate_module(&set, m);
    uint64_t current = 1000;
    struct timeval now = at(10000000);
    EXPECT_EQ(0, vrel_rate_module_set_eval(&set, &p, &current, nullptr, &now, nullptr));
    EXPECT_EQ(30000000u, current);
    EXPECT_EQ(start.tv_sec, m->last_update.tv_sec); // no module ran
    vrel_cleanup_all_rate_modules(&set);
}

TEST(VrelRate, EvaluationUpdatesDueModulesAndChecksTheBaseRtt) {
    rtt_t rtt;
    rtt_init(&rtt, RTT_MODE_RATE);
    rtt_update_brtt(&rtt, 10);
    rtt.srtt = 30; // a queueing delay of 20 ms
    vrel_rate_module_params_t p = adaptive();
    struct timeval start = at(0);
    vrel_rate_module_t *m = vrel_create_rate_module(VREL_RM_TYPE_NET, VREL_RM_ALG_DELAY, 1, &rtt,
                                                    nullptr, nullptr, &p, &start);
    vrel_rate_module_init(m);
    vrel_rate_module_set_t set;
    vrel_rate_module_set_init(&set);
    vrel_add_rate_module(&set, m);
    vrel_brtt_autocorrect_t *ac = vrel_brtt_autocorrect_create(1, 0.0, 25);
    ASSERT_NE(nullptr, ac);
    uint64_t current = m->rate_current;
    uint32_t resets = 0;
    struct timeval now = at(200000);
    // Start-up ramp: 10 Mbps plus one step of 20000 us x 90 Mbps / 2 s.
    EXPECT_EQ(1, vrel_rate_module_set_eval(&set, &p, &current, ac, &now, &resets));
    EXPECT_EQ(10900000u, current);
    EXPECT_EQ(now.tv_usec, m->last_update.tv_usec);
    EXPECT_EQ(now.tv_usec, m->last_brtt_check.tv_usec);
    // The delay module handed its targets to the check, which found the law unsettled.
    EXPECT_FLOAT_EQ(10.0f, ac->queue_ms);
    EXPECT_FLOAT_EQ(1000000.0f, ac->alpha);
    EXPECT_EQ(0u, resets);
    vrel_brtt_autocorrect_destroy(&ac);
    EXPECT_EQ(nullptr, ac);
    vrel_cleanup_all_rate_modules(&set);
}

// The autocorrection judges a whole window: a settled delay law with a long mean queue means
// the base RTT is too low.
TEST(VrelRate, BaseRttAutocorrection) {
    DebugLevel debug(1);
    zvtest::LogCapture logs;
    rtt_t rtt;
    rtt_init(&rtt, RTT_MODE_RATE);
    vrel_rate_module_params_t p = adaptive(); // alpha 1e6, queue target 10 ms
    vrel_rate_module_t *m = vrel_create_rate_module(VREL_RM_TYPE_NET, VREL_RM_ALG_DELAY, 1, &rtt,
                                                    nullptr, nullptr, &p, nullptr);
    vrel_rate_module_init(m);
    auto sample = [&](vrel_brtt_autocorrect_t *ac, uint64_t rate, float qdelay) {
        m->rate_current = rate;
        rtt.brtt = 10.0f;
        rtt.srtt = 10.0f + qdelay;
        return vrel_rate_module_validate_brtt(m, ac);
    };

    struct Case {
        const char *name;
        uint64_t rate;
        float qdelay; // every sample
        int expect_on_last;
        float brtt_after;
    } cases[] = {
        // rate x delay = 1000 x alpha: settled, mean 20 ms, below target: reset.
        {"settled", 50000000, 20.0f, 1, 25.0f},
        // Far from the law's rest: variation index 1.0.
        {"unsettled", 25000000, 20.0f, 0, 10.0f},
        // At the target rate nothing is reset.
        {"at target", 100000000, 10.0f, 0, 10.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vrel_brtt_autocorrect_t *ac = vrel_brtt_autocorrect_create(0, 0.0, 25);
        ASSERT_EQ(36u, ac->len);
        for (int i = 0; i < 35; i++)
            ASSERT_EQ(0, sample(ac, c.rate, c.qdelay));
        EXPECT_EQ(35, ac->index);
        EXPECT_EQ(c.expect_on_last, sample(ac, c.rate, c.qdelay));
        EXPECT_FLOAT_EQ(c.brtt_after, rtt.brtt);
        EXPECT_EQ(0, ac->index);
        vrel_brtt_autocorrect_destroy(&ac);
    }
    EXPECT_TRUE(logs.contains("base RTT reset from 10(ms) to 25(ms), var=0.00"));

    // More than a quarter of the window with a short queue abandons it early.
    vrel_brtt_autocorrect_t *ac = vrel_brtt_autocorrect_create(36, 0.0, 25);
    for (int i = 0; i < 9; i++)
        sample(ac, 50000000, 5.0f);
    EXPECT_EQ(9, ac->index);
    EXPECT_EQ(9, ac->low_count);
    sample(ac, 50000000, 5.0f);
    EXPECT_EQ(0, ac->index);
    EXPECT_EQ(0, ac->low_count);

    // A zero sample in a full window aborts it.
    for (int i = 0; i < 35; i++)
        sample(ac, 50000000, i == 3 ? 0.0f : 20.0f);
    EXPECT_EQ(0, sample(ac, 50000000, 20.0f));
    EXPECT_EQ(0, ac->index);
    EXPECT_EQ(1, ac->low_count);
    EXPECT_FLOAT_EQ(10.0f, rtt.brtt);

    // A rate of 0 changes nothing.
    m->rate_current = 0;
    EXPECT_EQ(0, rm_validate_brtt(m, ac));
    EXPECT_EQ(0, ac->index);
    vrel_brtt_autocorrect_destroy(&ac);

    // Window lengths: 0 gives 36, above 256 gives 256; variation index 0 gives 0.05.
    ac = vrel_brtt_autocorrect_create(1000, 0.2, 25);
    EXPECT_EQ(256u, ac->len);
    EXPECT_FLOAT_EQ(0.2f, ac->varidx_max);
    vrel_brtt_autocorrect_destroy(&ac);
    ac = vrel_brtt_autocorrect_create(0, 0.0, 25);
    EXPECT_FLOAT_EQ(0.05f, ac->varidx_max);
    vrel_brtt_autocorrect_destroy(&ac);
    vrel_rate_module_cleanup(m);
}
