#include "vrel_bwsched.h"

#include <gtest/gtest.h>

namespace {

struct Fired {
    int count = 0;
    static int cb(void *context, const char *) {
        static_cast<Fired *>(context)->count++;
        return 0;
    }
};

} // namespace

// The scheduler is shared by the sessions of a process: it starts with the first reference and
// stops with the last, and a closing session takes away only its own entries.
TEST(VrelBwsched, ReferenceCountedAndPerSession) {
    ASSERT_EQ(0, vrel_bw_scheduler_init()); // session A
    ASSERT_EQ(0, vrel_bw_scheduler_init()); // session B
    EXPECT_EQ(2, vrel_bw_scheduler_refs());
    Fired a, b;
    ASSERT_EQ(0, vrel_bw_scheduler_add_event("* * * * * 0-1000", &a, Fired::cb));
    ASSERT_EQ(0, vrel_bw_scheduler_add_event("* * * * * 1-2000", &a, Fired::cb));
    ASSERT_EQ(0, vrel_bw_scheduler_add_event("* * * * * 0-3000", &b, Fired::cb));
    EXPECT_EQ(0, vrel_bw_scheduler_eval(nullptr));
    EXPECT_EQ(2, a.count);
    EXPECT_EQ(1, b.count);

    // Session A closes.
    EXPECT_EQ(2, vrel_bw_scheduler_del_context(&a));
    vrel_bw_scheduler_term();
    EXPECT_EQ(1, vrel_bw_scheduler_refs());
    EXPECT_EQ(0, vrel_bw_scheduler_eval(nullptr));
    EXPECT_EQ(2, a.count);
    EXPECT_EQ(2, b.count); // B's schedule still runs
    EXPECT_EQ(0, vrel_bw_scheduler_issue_latest(nullptr));
    EXPECT_EQ(3, b.count);

    // Session B closes: the scheduler stops.
    vrel_bw_scheduler_term();
    EXPECT_EQ(0, vrel_bw_scheduler_refs());
    EXPECT_EQ(-1, vrel_bw_scheduler_eval(nullptr));
    EXPECT_EQ(-1, vrel_bw_scheduler_add_event("* * * * * 0-1", &b, Fired::cb));
    vrel_bw_scheduler_term(); // one close too many does nothing
    EXPECT_EQ(0, vrel_bw_scheduler_refs());

    // A new session starts it afresh.
    ASSERT_EQ(0, vrel_bw_scheduler_init());
    EXPECT_EQ(-1, vrel_bw_scheduler_issue_latest(nullptr)); // nothing queued
    EXPECT_EQ(-1, vrel_bw_scheduler_add_event("not a schedule", &b, Fired::cb));
    ASSERT_EQ(0, vrel_bw_scheduler_add_event("@hourly 0-5", &b, Fired::cb));
    EXPECT_EQ(0, vrel_bw_scheduler_del_event("0-5", nullptr, nullptr));
    EXPECT_EQ(-1, vrel_bw_scheduler_del_event("0-5", nullptr, nullptr));
    vrel_bw_scheduler_term();
}
