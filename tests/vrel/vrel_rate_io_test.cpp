#include "vrel_rate_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/zv_log_fixture.h"

namespace {

struct timeval at(int64_t usec) {
    struct timeval t;
    t.tv_sec = static_cast<time_t>(1700000000 + usec / 1000000);
    t.tv_usec = static_cast<suseconds_t>(usec % 1000000);
    return t;
}

// Synthetic buffer and queue-delay figures, as the disk ring would report them.
struct Disk {
    std::atomic<uint32_t> used{0}, total{10}, delay_ms{0};
    static void occupied(void *handle, uint32_t *used, uint32_t *total, uint32_t *delay) {
        auto *d = static_cast<Disk *>(handle);
        if (used != nullptr)
            *used = d->used;
        if (total != nullptr)
            *total = d->total;
        if (delay != nullptr)
            *delay = d->delay_ms;
    }
};

vrel_rate_module_params_t params(uint64_t target = 200000000, uint64_t min = 0) {
    vrel_rate_module_params_t p{};
    p.policy = VREL_RM_POLICY_ADAPTIVE;
    p.priority = VREL_RM_PRIORITY_NORMAL;
    p.target_rate = target;
    p.min_rate = min;
    p.r_est = 100000000;
    return p;
}

// An IO module set up the way the data-session layer does it.
struct Io {
    Disk disk;
    vrel_rate_module_set_t set;
    vrel_error_t err{};
    vrel_rate_module_t *m = nullptr;
    vrel_rate_module_params_t p;
    explicit Io(float buf_min = 3, float buf_target = 4, uint64_t target = 200000000,
                uint64_t min = 0)
        : p(params(target, min)) {
        vrel_rate_module_set_init(&set);
        struct timeval start = at(0);
        vrel_rm_io_setup_t s{};
        s.unit_size = 1000000;
        s.occupied = Disk::occupied;
        s.handle = &disk;
        s.buf_min = buf_min;
        s.buf_target = buf_target;
        s.on = 1;
        s.params = &p;
        s.start = &start;
        s.base_rtt_ms = 50;
        EXPECT_EQ(0, vrel_rate_module_io_init(&set, &s, &err, &m));
    }
    ~Io() { vrel_cleanup_all_rate_modules(&set); }
    vrel_rm_io_state_t *st() { return static_cast<vrel_rm_io_state_t *>(m->state); }
    // A short update from the evaluation cycle with the session at |current|.
    uint64_t short_update(uint64_t current) {
        vrel_rm_io_eval_update(m, &p, current, nullptr);
        return m->rate_current;
    }
};

} // namespace

TEST(VrelRateIo, InitFromTheSetup) {
    Io io;
    ASSERT_NE(nullptr, io.m);
    EXPECT_EQ(1, io.set.count);
    EXPECT_EQ(io.m, io.set.modules[0]);
    EXPECT_EQ(1, io.m->mode);
    EXPECT_EQ(100000000u, io.m->rate_current);          // the estimate
    EXPECT_EQ(50000u, io.m->update_interval);           // one base RTT
    EXPECT_FLOAT_EQ(32000000.0f, io.st()->target_bits); // 1 MB x 4 units x 8
    EXPECT_EQ(0, io.err.code);
}

TEST(VrelRateIo, FullSetAndBadPolicyAreRecorded) {
    zvtest::LogCapture logs;
    Disk disk;
    vrel_rate_module_params_t p = params();
    vrel_rm_io_setup_t s{};
    s.unit_size = 1000;
    s.occupied = Disk::occupied;
    s.handle = &disk;
    s.on = 1;
    s.params = &p;

    vrel_rate_module_set_t set;
    vrel_rate_module_set_init(&set);
    vrel_error_t err{};
    for (int i = 0; i < VREL_RM_MAX_MODULES; i++)
        ASSERT_EQ(0, vrel_rate_module_io_init(&set, &s, &err, nullptr));
    EXPECT_EQ(55, vrel_rate_module_io_init(&set, &s, &err, nullptr));
    EXPECT_EQ(95, err.code);
    EXPECT_EQ(VREL_RM_MAX_MODULES, set.count);
    vrel_cleanup_all_rate_modules(&set);

    vrel_error_t err2{};
    p.policy = 9;
    EXPECT_EQ(12, vrel_rate_module_io_init(&set, &s, &err2, nullptr));
    EXPECT_EQ(26, err2.code);
    EXPECT_TRUE(logs.contains("Internal error: failed to create I/O rate module"));
    EXPECT_EQ(0, set.count);
    EXPECT_EQ(22, vrel_rate_module_io_init(nullptr, &s, &err2, nullptr));
}

// The short loop scales the session's rate by the free room: rate x (total - used) /
// (total - target fill), once the fill is above the minimum.
TEST(VrelRateIo, ShortLoopOnBufferFigures) {
    struct Case {
        const char *name;
        uint32_t used, total;
        float buf_min, buf_target;
        uint64_t current, expected;
    } cases[] = {
        {"below minimum: target", 2, 10, 3, 4, 60000000, 200000000},
        {"at minimum: target", 3, 10, 3, 4, 60000000, 200000000},
        {"above target fill: half", 7, 10, 3, 4, 60000000, 30000000},
        {"below target fill: five sixths", 5, 10, 3, 4, 60000000, 50000000},
        {"never below the floor", 9, 10, 3, 4, 12000, 11936},
        {"target fill at the whole buffer", 9, 10, 3, 10, 60000000, 11936},
        {"no figures: target", 0, 0, 3, 4, 60000000, 200000000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Io io(c.buf_min, c.buf_target);
        io.disk.used = c.used;
        io.disk.total = c.total;
        EXPECT_EQ(c.expected, io.short_update(c.current));
        EXPECT_EQ(50000u, io.m->update_interval);
    }
    // Under the minimum rate the minimum stands (then the floor).
    Io io(3, 4, 200000000, 40000000);
    io.disk.used = 7;
    EXPECT_EQ(40000000u, io.short_update(60000000));
}

// The long loop moves towards write-queue delay x rate = 1000 x target bits; each of its results
// is taken by one short update, the next scales by free room again.
TEST(VrelRateIo, LongLoopOnQueueDelayFigures) {
    Io io;
    io.disk.used = 7;
    io.disk.delay_ms = 100;
    io.short_update(100000000); // session at 100 Mbps; short result 50 Mbps
    ASSERT_EQ(50000000u, io.m->rate_current);
    vrel_rate_module_io_update(io.m, &io.p);
    EXPECT_EQ(1u, io.st()->congested);
    EXPECT_EQ(1u, io.st()->long_count);
    // D = 50 + 100: 50e6 + 0.5 x (1000 x 32e6 / 150 - 100 x 50e6 / 150)
    EXPECT_NEAR(140000000.0, static_cast<double>(io.st()->long_rate), 1.0);
    EXPECT_EQ(50000000u, io.m->rate_current); // the long loop leaves the proposal alone

    EXPECT_NEAR(140000000.0, static_cast<double>(io.short_update(50000000)), 1.0);
    EXPECT_EQ(25000000u, io.short_update(50000000));

    // At rest: 320 ms x 100 Mbps = 1000 x 32e6.
    io.disk.delay_ms = 320;
    io.st()->long_rate = 100000000;
    vrel_rate_module_io_update(io.m, &io.p);
    EXPECT_NEAR(100000000.0, static_cast<double>(io.st()->long_rate), 1.0);

    // Back under the minimum: not congested, the long rate is the target.
    io.disk.used = 3;
    vrel_rate_module_io_update(io.m, &io.p);
    EXPECT_EQ(0u, io.st()->congested);
    EXPECT_EQ(200000000u, io.st()->long_rate);

    // An unknown mode drops the long rate to the minimum.
    zvtest::LogCapture logs;
    io.disk.used = 8;
    io.m->mode = 5;
    vrel_rate_module_io_update(io.m, &io.p);
    EXPECT_EQ(0u, io.st()->long_rate);
    EXPECT_TRUE(logs.contains("failed to update rate, mode=5"));
}

TEST(VrelRateIo, RunsInTheEvaluationCycle) {
    Io io;
    io.disk.used = 7;
    uint64_t current = 80000000;
    struct timeval now = at(1000000);
    // The module takes the session's rate before it scales it.
    EXPECT_EQ(1, vrel_rate_module_set_eval(&io.set, &io.p, &current, nullptr, &now, nullptr));
    EXPECT_EQ(40000000u, current);
    EXPECT_EQ(now.tv_sec, io.m->last_update.tv_sec);
    // Disabled (storage_rc_adaptive off): neither loop runs and it is not counted.
    vrel_disable_rate_module(io.m);
    current = 80000000;
    now = at(2000000);
    EXPECT_EQ(0, vrel_rate_module_set_eval(&io.set, &io.p, &current, nullptr, &now, nullptr));
    EXPECT_EQ(80000000u, current);
    vrel_rate_module_io_update(io.m, &io.p);
    EXPECT_EQ(0u, io.st()->long_count);
}

// The disk writer's long loop and the data thread's short loop run at once; the module's lock
// keeps each from reading the other's half-written figures.
TEST(VrelRateIo, LoopsOnTwoThreads) {
    Io io;
    io.disk.used = 7;
    io.disk.delay_ms = 100;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 5000; i++) {
            vrel_rate_module_io_update(io.m, &io.p);
            io.disk.delay_ms = io.disk.delay_ms == 100 ? 200 : 100;
        }
        done = true;
    });
    uint64_t current = 100000000;
    int64_t clock = 1000000;
    int evaluations = 0;
    while (!done || evaluations < 5000) {
        clock += 60000;
        struct timeval now = at(clock);
        vrel_rate_module_set_eval(&io.set, &io.p, &current, nullptr, &now, nullptr);
        evaluations++;
        if (current < 11936u || current > 200000000u) {
            ADD_FAILURE() << "rate " << current;
            break;
        }
    }
    writer.join();
    EXPECT_EQ(5000u, io.st()->long_count);
}
