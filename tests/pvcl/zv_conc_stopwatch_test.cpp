// The concurrent stopwatch: levels, limits, overlap accounting, reports;
// heap conditions.
#include "zv_conc_stopwatch.h"

#include <errno.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/zv_log_fixture.h"

namespace {

// A stopwatch on a clock the test moves by hand.
struct ManualClock {
    uint64_t now = 1000;
    zv_conc_stopwatch_t *sw = nullptr;
    explicit ManualClock(uint32_t levels) {
        EXPECT_EQ(zv_conc_stopwatch_create_ex(&sw, levels, &now, zv_stopwatch_mock_function), 0);
    }
    ~ManualClock() { zv_conc_stopwatch_dispose(&sw); }
};

TEST(ConcStopwatch, CreateRefusesBadArguments) {
    zv_conc_stopwatch_t *sw = nullptr;
    EXPECT_EQ(zv_conc_stopwatch_create(nullptr, 3), EINVAL);
    EXPECT_EQ(zv_conc_stopwatch_create(&sw, 0), EINVAL);
    EXPECT_EQ(sw, nullptr);
    zv_conc_stopwatch_dispose(nullptr);
    zv_conc_stopwatch_dispose(&sw);
    EXPECT_EQ(zv_conc_stopwatch_level(nullptr), -1);
    EXPECT_EQ(zv_conc_stopwatch_start(nullptr), EINVAL);
    EXPECT_EQ(zv_conc_stopwatch_stop(nullptr), EINVAL);
}

TEST(ConcStopwatch, StartsBeyondTheLevelsAreRefusedOnce) {
    zvtest::LogCapture logs;
    ManualClock c(10);
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(zv_conc_stopwatch_start(c.sw), 0) << i;
    EXPECT_EQ(zv_conc_stopwatch_start(c.sw), EINVAL);
    EXPECT_EQ(zv_conc_stopwatch_level(c.sw), 10);
    EXPECT_EQ(logs.count("zv_conc_stopwatch_start(): Timers exceeded. Cannot start."), 1u);
    EXPECT_EQ(zv_conc_stopwatch_size(c.sw), 10u);
}

TEST(ConcStopwatch, StopAtLevelZeroIsRefused) {
    ManualClock c(2);
    EXPECT_EQ(zv_conc_stopwatch_stop(c.sw), EINVAL);
    EXPECT_EQ(zv_conc_stopwatch_level(c.sw), 0);
}

// A starts, B starts, A stops (ending level 2), B stops (ending level 1):
// level 2 holds exactly the overlap, level 1 the time either ran.
TEST(ConcStopwatch, UpperLevelCountsTheOverlap) {
    ManualClock c(3);
    ASSERT_EQ(zv_conc_stopwatch_start(c.sw), 0); // lifetime level
    c.now = 2000;
    ASSERT_EQ(zv_conc_stopwatch_start(c.sw), 0); // A
    c.now = 2500;
    ASSERT_EQ(zv_conc_stopwatch_start(c.sw), 0); // B
    c.now = 3100;
    ASSERT_EQ(zv_conc_stopwatch_stop(c.sw), 0); // A
    c.now = 4000;
    ASSERT_EQ(zv_conc_stopwatch_stop(c.sw), 0); // B
    zv_stopwatch_report_t r[3];
    ASSERT_EQ(zv_conc_stopwatch_report(c.sw, r), 0);
    EXPECT_EQ(r[1].total, 2000u);
    EXPECT_EQ(r[2].total, 600u);
    EXPECT_EQ(r[2].laps, 1u);
}

TEST(ConcStopwatch, ReportStopsAtTheFirstLevelWithoutLaps) {
    ManualClock c(10);
    ASSERT_EQ(zv_conc_stopwatch_start(c.sw), 0);
    c.now = 1500;
    zv_stopwatch_report_t r[10];
    memset(r, 0xAB, sizeof r);
    ASSERT_EQ(zv_conc_stopwatch_report(c.sw, r), 0);
    EXPECT_EQ(r[0].laps, 1u);
    EXPECT_EQ(r[0].span, 500u);
    for (int i = 1; i < 10; i++) {
        EXPECT_EQ(r[i].laps, 0u) << i;
        EXPECT_EQ(r[i].total, 0u) << i;
        EXPECT_EQ(r[i].first_start, 0u) << i;
    }
    EXPECT_EQ(zv_conc_stopwatch_report(c.sw, nullptr), EINVAL);
}

TEST(ConcStopwatch, LogWritesOneLinePerUsedLevel) {
    zvtest::LogCapture logs;
    ManualClock c(4);
    ASSERT_EQ(zv_conc_stopwatch_start(c.sw), 0);
    ASSERT_EQ(zv_conc_stopwatch_start(c.sw), 0);
    c.now = 1400;
    ASSERT_EQ(zv_conc_stopwatch_stop(c.sw), 0);
    zv_conc_stopwatch_log(c.sw);
    EXPECT_EQ(logs.count("level:"), 2u);
    EXPECT_TRUE(logs.contains("level:1 era:400 elapsed:400 count:1 mean:400"));
}

TEST(ConcStopwatch, ThreadsStartAndStopConcurrently) {
    zv_conc_stopwatch_t *sw = nullptr;
    ASSERT_EQ(zv_conc_stopwatch_create(&sw, 10), 0);
    ASSERT_EQ(zv_conc_stopwatch_start(sw), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([sw] {
            for (int i = 0; i < 500; i++) {
                ASSERT_EQ(zv_conc_stopwatch_start(sw), 0);
                ASSERT_EQ(zv_conc_stopwatch_stop(sw), 0);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(zv_conc_stopwatch_level(sw), 1);
    zv_conc_stopwatch_dispose(&sw);
    EXPECT_EQ(sw, nullptr);
}

TEST(HeapCondition, CreateSignalDispose) {
    zv_mutex_t m;
    ASSERT_EQ(zv_mutex_init(&m), 0);
    zv_cond_t *cond = nullptr;
    EXPECT_EQ(zv_cond_create(nullptr, &m), EINVAL);
    EXPECT_EQ(zv_cond_create(&cond, nullptr), EINVAL);
    ASSERT_EQ(zv_cond_create(&cond, &m), 0);
    bool ready = false;
    std::thread t([&] {
        zv_mutex_acquire(&m);
        ready = true;
        zv_cond_signal(cond);
        zv_mutex_release(&m);
    });
    zv_mutex_acquire(&m);
    while (!ready)
        zv_cond_timedwait_ms(cond, 60000);
    zv_mutex_release(&m);
    t.join();
    zv_cond_dispose(&cond);
    EXPECT_EQ(cond, nullptr);
    zv_cond_dispose(&cond);
    zv_cond_dispose(nullptr);
    zv_mutex_destroy(&m);
}

} // namespace
