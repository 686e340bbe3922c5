// The overwrite policy's decision on an existing target, which the local file
// system and storage instances share:
//  - NEVER skips and ALWAYS writes, without asking for any fact;
//  - NEWER asks for the target's time first and skips a target at least as
//    new as the source;
//  - DIFFER then asks for the comparison and skips a target equal to the
//    source;
//  - a policy without either bit writes;
//  - a fact already known is never asked for again.
#include "vrel_ds_sink_util.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace zv_sink;

struct Case {
    const char *name;
    uint8_t policy;
    int target_newer; // -1 not known yet
    int differs;      // -1 not known yet
    overwrite_step want;
};

class OverwriteDecide : public ::testing::TestWithParam<Case> {};

TEST_P(OverwriteDecide, AsksForWhatItNeedsAndDecides) {
    const Case &c = GetParam();
    overwrite_facts f;
    f.target_newer = c.target_newer;
    f.differs = c.differs;
    EXPECT_EQ(overwrite_decide(c.policy, &f), c.want);
}

constexpr uint8_t DIFFER = VREL_OVERWRITE_DIFFER;
constexpr uint8_t NEWER = VREL_OVERWRITE_NEWER;
constexpr uint8_t BOTH = VREL_OVERWRITE_DIFFER | VREL_OVERWRITE_NEWER;
constexpr uint8_t NEVER = VREL_OVERWRITE_NEVER;
constexpr uint8_t ALWAYS = VREL_OVERWRITE_ALWAYS;

// clang-format off
const Case kCases[] = {
    {"NeverSkipsWithoutFacts",       NEVER,  -1, -1, OVERWRITE_SKIP},
    {"NeverSkipsAnOlderTarget",      NEVER,   0,  1, OVERWRITE_SKIP},
    {"AlwaysWritesWithoutFacts",     ALWAYS, -1, -1, OVERWRITE_WRITE},
    {"AlwaysWritesANewerTarget",     ALWAYS,  1,  0, OVERWRITE_WRITE},
    {"NewerAsksForTheTime",          NEWER,  -1, -1, OVERWRITE_CHECK_TIME},
    {"NewerSkipsANewerTarget",       NEWER,   1, -1, OVERWRITE_SKIP},
    {"NewerWritesAnOlderTarget",     NEWER,   0, -1, OVERWRITE_WRITE},
    {"DifferAsksForTheComparison",   DIFFER, -1, -1, OVERWRITE_COMPARE},
    {"DifferSkipsAnEqualTarget",     DIFFER, -1,  0, OVERWRITE_SKIP},
    {"DifferWritesADifferentTarget", DIFFER, -1,  1, OVERWRITE_WRITE},
    {"DifferIgnoresTheTime",         DIFFER,  1,  1, OVERWRITE_WRITE},
    {"BothAskForTheTimeFirst",       BOTH,   -1, -1, OVERWRITE_CHECK_TIME},
    {"BothSkipANewerTargetUncompared", BOTH,  1, -1, OVERWRITE_SKIP},
    {"BothCompareAnOlderTarget",     BOTH,    0, -1, OVERWRITE_COMPARE},
    {"BothSkipAnOlderEqualTarget",   BOTH,    0,  0, OVERWRITE_SKIP},
    {"BothWriteAnOlderDifferentOne", BOTH,    0,  1, OVERWRITE_WRITE},
    {"NoBitWrites",                  0,      -1, -1, OVERWRITE_WRITE},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Policies, OverwriteDecide, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
