/*
 * Checks which rate module the registry's create call returns for a type and algorithm, and what
 * it logs when it refuses. A table drives one loop: each row sets the policy and priority, asks
 * the registry for a module and compares the outcome with the expected result and error line. When
 * a module comes back, a second one is built straight from the algorithm's own constructor, and
 * the two must carry the same function pointers. Neither module is initialised or updated, so only
 * the state left by creation is examined.
 */
#include "vrel_rate_registry.h"

#include <gtest/gtest.h>

#include "support/zv_log_fixture.h"
#include "vrel_rate_adv.h"
#include "vrel_rate_delay.h"
#include "vrel_rate_io.h"
#include "vrel_rate_queue.h"
#include "vrel_rate_vlink.h"

namespace {

vrel_rate_module_params_t adaptive() {
    vrel_rate_module_params_t p{};
    p.policy = VREL_RM_POLICY_ADAPTIVE;
    p.priority = VREL_RM_PRIORITY_NORMAL;
    p.target_rate = 100000000;
    p.r_est = p.target_rate;
    return p;
}

/* The module that the algorithm's own constructor makes for |type| and |alg|. */
vrel_rate_module_t *made_directly(uint16_t type, uint16_t alg, rtt_t *rtt,
                                  const vrel_rate_module_params_t *p) {
    // The type is tested before the algorithm because VLINK and IO rows carry algorithm numbers
    // with no meaning for them; algorithm 9 with VLINK must not fall through to the switch.
    if (type == VREL_RM_TYPE_VLINK)
        return vrel_create_rm_vlink_delay(1, rtt, nullptr, nullptr, p, nullptr);
    if (type == VREL_RM_TYPE_IO)
        return vrel_create_rm_io_generic(1, rtt, nullptr, p, nullptr);
    switch (alg) {
    case VREL_RM_ALG_DELAY:
        return vrel_create_rm_delay_generic(1, rtt, nullptr, p, nullptr);
    case VREL_RM_ALG_QUEUE:
        return vrel_create_rm_queue_scaling(1, rtt, nullptr, p, nullptr);
    // Of the rows that yield a module, only ALPHA lands here. Refused algorithms never do, since
    // the loop skips null modules first.
    default:
        return vrel_create_rm_adv_generic(1, rtt, nullptr, p, nullptr);
    }
}

} // namespace

TEST(VrelRateRegistry, CreationByTypeAndAlgorithm) {
    zvtest::LogCapture logs;
    rtt_t rtt;
    rtt_init(&rtt, RTT_MODE_RATE);
    vrel_rate_module_params_t p = adaptive();
    struct Case {
        const char *name;
        uint16_t type, alg;
        uint32_t policy, priority;
        bool made;
        const char *message; // expected error line, or nullptr for none
    } cases[] = {
        {"delay", VREL_RM_TYPE_NET, VREL_RM_ALG_DELAY, 1, 2, true, nullptr},
        {"queue", VREL_RM_TYPE_NET, VREL_RM_ALG_QUEUE, 2, 1, true, nullptr},
        {"alpha", VREL_RM_TYPE_NET, VREL_RM_ALG_ALPHA, 0, 0, true, nullptr},
        {"unset policy", VREL_RM_TYPE_NET, VREL_RM_ALG_DELAY, 255, 2, true, nullptr},
        {"vlink", VREL_RM_TYPE_VLINK, 0, 1, 2, true, nullptr},
        {"vlink ignores the algorithm", VREL_RM_TYPE_VLINK, 9, 1, 2, true, nullptr},
        {"io", VREL_RM_TYPE_IO, 0, 1, 2, true, nullptr},
        {"air makes nothing", VREL_RM_TYPE_NET, VREL_RM_ALG_AIR, 1, 2, false, nullptr},
        {"none", VREL_RM_TYPE_NET, VREL_RM_ALG_NONE, 1, 2, false,
         "Unsupported NET rate adapt alg 0"},
        {"unknown alg", VREL_RM_TYPE_NET, 9, 1, 2, false, "Unsupported NET rate adapt alg 9"},
        {"unknown type", 7, 1, 1, 2, false, "Unsupported rate module type 7"},
        {"bad policy", VREL_RM_TYPE_NET, VREL_RM_ALG_DELAY, 3, 2, false,
         "Internal error: invalid rate policy 3"},
        {"bad priority", VREL_RM_TYPE_NET, VREL_RM_ALG_DELAY, 1, 3, false,
         "Internal error: invalid rate priority 3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Messages from an earlier row would otherwise satisfy or spoil this row's log checks.
        logs.clear();
        p.policy = c.policy;
        p.priority = c.priority;
        struct timeval start = {1700000000, 0};
        vrel_rate_module_t *m =
            vrel_create_rate_module(c.type, c.alg, 1, &rtt, nullptr, nullptr, &p, &start);
        EXPECT_EQ(c.made, m != nullptr);
        // Checked apart from the null result because AIR yields no module and yet must log no
        // error.
        if (c.message != nullptr) {
            EXPECT_TRUE(logs.contains(c.message));
        } else {
            EXPECT_FALSE(logs.contains("ERR"));
        }
        if (m == nullptr)
            continue;
        EXPECT_EQ(c.type, m->type);
        // The mode stays at -1 until the module's init runs, which this test never calls.
        EXPECT_EQ(-1, m->mode);
        EXPECT_EQ(1, m->enabled);
        EXPECT_EQ(start.tv_sec, m->last_update.tv_sec);
        // Only NET modules check the base RTT, so only they start its clock.
        EXPECT_EQ(c.type == VREL_RM_TYPE_NET ? start.tv_sec : 0, m->last_brtt_check.tv_sec);
        // The table hands each type and algorithm to its own module.
        vrel_rate_module_t *direct = made_directly(c.type, c.alg, &rtt, &p);
        ASSERT_NE(nullptr, direct);
        // Equal function pointers show that both modules came from the same algorithm, without
        // running it.
        EXPECT_EQ(direct->init, m->init);
        EXPECT_EQ(direct->update, m->update);
        EXPECT_EQ(direct->cleanup, m->cleanup);
        EXPECT_EQ(direct->validate_brtt, m->validate_brtt);
        EXPECT_EQ(direct->eval, m->eval);
        EXPECT_EQ(c.type == VREL_RM_TYPE_IO, m->eval != nullptr);
        vrel_rate_module_cleanup(direct);
        vrel_rate_module_cleanup(m);
    }
    // Type and algorithm are valid here, so the null parameters alone must make creation return
    // null.
    EXPECT_EQ(nullptr, vrel_create_rate_module(VREL_RM_TYPE_NET, VREL_RM_ALG_DELAY, 1, &rtt,
                                               nullptr, nullptr, nullptr, nullptr));
    EXPECT_STREQ("alg_queue", vrel_rate_alg_name(VREL_RM_ALG_QUEUE));
    EXPECT_STREQ("alg_air", vrel_rate_alg_name(VREL_RM_ALG_AIR));
}
