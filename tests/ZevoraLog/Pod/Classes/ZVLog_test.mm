#import "ZVLog.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#import "ZVLogBackendNSLog.h"
#include "support/objc_test_support.h"
#include "support/zv_log_fixture.h"
#include "zv_log.h"
#include "zvlog_internal.h"

// A backend that fails the way a broken one would: by raising.
@interface ZVRaisingBackend : NSObject <ZVLogBackend>
@end

@implementation ZVRaisingBackend
- (void)component:(ZVLogComponent *)component level:(int)level log:(NSString *)message {
    (void)component;
    (void)level;
    [NSException raise:@"BackendFault" format:@"cannot write %@", message];
}
@end

namespace {

using zvtest::str;

class ZVLogTest : public zvtest::ObjCTest {
protected:
    void SetUp() override {
        zvtest::ObjCTest::SetUp();
        backend_ = [[ZVTestLogBackend alloc] init];
        log_ = [[ZVLog alloc] initWithLogBackend:backend_];
    }
    void TearDown() override {
        [log_ release];
        [backend_ release];
        zvtest::ObjCTest::TearDown();
    }
    ZVTestLogBackend *backend_ = nil;
    ZVLog *log_ = nil;
};

ZVLogComponent make_component(const char *label, int level) {
    ZVLogComponent c;
    memset(&c, 0, sizeof(c));
    c.index = -1;
    strncpy(c.label, label, sizeof(c.label) - 1);
    c.level = level;
    return c;
}

// ---- The library's components ----

TEST(ZVLogComponents, LabelsAndInitialLevels) {
    struct Row {
        ZVLogComponent *component;
        const char *label;
        int level;
    };
    const Row rows[] = {{&ZL_GNRL, "GNRL", 2},
                        {&ZL_VREL, "VREL", 2},
                        {&ZL_XFER, "XFER", 1},
                        {&ZL_SPEC, "SPEC", 1},
                        {&ZL_EARU, "EARU", 1}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(r.component->index, -1);
        EXPECT_STREQ(r.component->label, r.label);
        EXPECT_EQ(r.component->level, r.level);
    }
}

// ---- Levels and prefixes ----

TEST_F(ZVLogTest, WritesAMessageWhenTheComponentLevelReachesItsLevel) {
    struct Row {
        int component_level;
        int message_level;
        const char *prefix; // nullptr: dropped
    };
    const Row rows[] = {
        {0, 0, "(TEST/E) "},       {0, 1, nullptr},           {1, 1, "(TEST/W) "},
        {2, 2, "(TEST/I) "},       {2, 3, nullptr},           {3, 3, "(TEST/D) "},
        {5, 4, "(TEST/DD) "},      {5, 5, "(TEST/DDD) "},     {4, 5, nullptr},
        {7, 7, "(TEST/UNKNOWN) "}, {7, 6, "(TEST/UNKNOWN) "}, {0, -1, "(TEST/UNKNOWN) "},
        {-1, 0, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("component level " + std::to_string(r.component_level) + ", message level " +
                     std::to_string(r.message_level));
        ZVTestLogBackend *backend = [[ZVTestLogBackend alloc] init];
        ZVLog *log = [[ZVLog alloc] initWithLogBackend:backend];
        ZVLogComponent c = make_component("TEST", r.component_level);
        [log component:&c level:r.message_level log:@"%d files, %@ (%s)", 3, @"two", "one"];
        if (r.prefix == nullptr) {
            EXPECT_EQ([backend count], 0u);
        } else {
            ASSERT_EQ([backend count], 1u);
            EXPECT_EQ([backend messageAt:0], std::string(r.prefix) + "3 files, two (one)");
            EXPECT_EQ([backend levelAt:0], r.message_level);
            EXPECT_EQ([backend componentAt:0], &c);
        }
        [log release];
        [backend release];
    }
}

TEST_F(ZVLogTest, TransferComponentAtItsInitialLevel) {
    [log_ component:&ZL_XFER level:ZVLogLevelDebug log:@"dropped"];
    EXPECT_EQ([backend_ count], 0u);
    [log_ component:&ZL_XFER level:ZVLogLevelWarning log:@"kept %d", 1];
    ASSERT_EQ([backend_ count], 1u);
    EXPECT_EQ([backend_ messageAt:0], "(XFER/W) kept 1");
}

TEST_F(ZVLogTest, LabelIsTextNeverFormat) {
    ZVLogComponent percent = make_component("%@%s%n", 5);
    [log_ component:&percent level:0 log:@"text %d", 1];
    ZVLogComponent full = make_component("", 5);
    memcpy(full.label, "ABCDEFGHIJ", sizeof(full.label)); // no terminator in the field
    [log_ component:&full level:0 log:@"text"];
    ASSERT_EQ([backend_ count], 2u);
    EXPECT_EQ([backend_ messageAt:0], "(%@%s%n/E) text 1");
    EXPECT_EQ([backend_ messageAt:1], "(ABCDEFGHIJ/E) text");
}

TEST_F(ZVLogTest, NothingForMissingArgumentsOrBackend) {
    ZVLogComponent c = make_component("NONE", 5);
    [log_ component:NULL level:0 log:@"x"];
    [log_ component:&c level:0 log:nil];
    EXPECT_EQ([backend_ count], 0u);
    ZVLog *silent = [[ZVLog alloc] initWithLogBackend:nil];
    [silent component:&c level:0 log:@"nowhere"];
    EXPECT_EQ(silent.numberOfComponents, 1);
    [silent release];
    EXPECT_FALSE([log_ registerComponent:NULL]);
    EXPECT_FALSE([log_ validateComponent:NULL]);
}

TEST_F(ZVLogTest, HoldsItsBackendUntilReplacedOrReleased) {
    std::atomic<bool> first_gone{false}, second_gone{false};
    ZVTestLogBackend *first = [[ZVTestLogBackend alloc] init];
    ZVTestLogBackend *second = [[ZVTestLogBackend alloc] init];
    [first setDeallocFlag:&first_gone];
    [second setDeallocFlag:&second_gone];
    ZVLog *log = [[ZVLog alloc] initWithLogBackend:first];
    [first release];
    EXPECT_FALSE(first_gone.load());
    {
        NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
        log.logBackend = second;
        [pool release];
    }
    [second release];
    EXPECT_TRUE(first_gone.load());
    EXPECT_FALSE(second_gone.load());
    [log release];
    EXPECT_TRUE(second_gone.load());
}

// ---- Registration ----

TEST_F(ZVLogTest, FirstMessageRegistersTheComponent) {
    EXPECT_EQ(log_.defaultLevel, -1);
    EXPECT_EQ([log_ maxComponents], 256);
    log_.defaultLevel = 3;
    ZVLogComponent inherits = make_component("INHT", -1);
    ZVLogComponent own = make_component("OWNL", 1);
    [log_ component:&inherits level:3 log:@"first"];
    [log_ component:&own level:1 log:@"second"];
    EXPECT_EQ(log_.numberOfComponents, 2);
    EXPECT_EQ(inherits.index, 0);
    EXPECT_EQ(inherits.level, 3);
    EXPECT_EQ(own.index, 1);
    EXPECT_EQ(own.level, 1);
    EXPECT_EQ([log_ componentAtIndex:0], &inherits);
    EXPECT_EQ([log_ componentAtIndex:1], &own);
    EXPECT_EQ([log_ componentAtIndex:-1], (ZVLogComponent *)NULL);
    EXPECT_EQ([log_ componentAtIndex:2], (ZVLogComponent *)NULL);
    EXPECT_EQ([backend_ count], 2u);
    // Registering again changes nothing.
    EXPECT_TRUE([log_ registerComponent:&own]);
    EXPECT_EQ(log_.numberOfComponents, 2);
}

TEST_F(ZVLogTest, ValidateComponent) {
    ZVLogComponent known = make_component("KNWN", 2);
    ASSERT_TRUE([log_ registerComponent:&known]);
    EXPECT_TRUE([log_ validateComponent:&known]);

    struct Row {
        int index;
        const char *said;
    };
    const Row rows[] = {{-1, "(ZVLog) invalid component with index -1 label: STRY"},
                        {1, "(ZVLog) invalid component with index 1 label: STRY"},
                        {400, "(ZVLog) invalid component with index 400 label: STRY"}};
    for (const Row &r : rows) {
        ZVLogComponent stray = make_component("STRY", 2);
        stray.index = r.index;
        zvtest::StderrCapture err;
        EXPECT_FALSE([log_ validateComponent:&stray]);
        EXPECT_NE(err.stop().find(r.said), std::string::npos) << r.said;
    }
}

TEST_F(ZVLogTest, RefusesThe257thComponent) {
    static ZVLogComponent many[257];
    for (int i = 0; i < 257; i++) {
        many[i] = make_component("", 2);
        snprintf(many[i].label, sizeof(many[i].label), "C%03d", i);
    }
    for (int i = 0; i < 256; i++)
        ASSERT_TRUE([log_ registerComponent:&many[i]]) << i;
    EXPECT_EQ(log_.numberOfComponents, 256);
    EXPECT_EQ([backend_ count], 0u);

    EXPECT_FALSE([log_ registerComponent:&many[256]]);
    EXPECT_EQ(many[256].index, -1);
    EXPECT_EQ(log_.numberOfComponents, 256);
    ASSERT_EQ([backend_ count], 1u);
    EXPECT_EQ([backend_ messageAt:0], "(ZVLog) cannot register component 'C256', the maximum of "
                                      "256 components has already been reached");
    EXPECT_EQ([backend_ componentAt:0], &ZL_GNRL);
    EXPECT_EQ([backend_ levelAt:0], 0);

    // Its messages are dropped (after another refusal); registered ones still pass.
    [log_ component:&many[256] level:0 log:@"lost"];
    [log_ component:&many[255] level:0 log:@"kept"];
    ASSERT_EQ([backend_ count], 3u);
    EXPECT_EQ([backend_ countContaining:"lost"], 0u);
    EXPECT_EQ([backend_ messageAt:2], "(C255/E) kept");
}

TEST_F(ZVLogTest, SetAllComponentsAtLevel) {
    ZVLogComponent a = make_component("AAAA", 0), b = make_component("BBBB", 5);
    ASSERT_TRUE([log_ registerComponent:&a]);
    ASSERT_TRUE([log_ registerComponent:&b]);
    [log_ setAllComponentsAtLevel:3];
    EXPECT_EQ(a.level, 3);
    EXPECT_EQ(b.level, 3);
    EXPECT_EQ(log_.defaultLevel, 3);
    ZVLogComponent later = make_component("LATR", -1);
    ASSERT_TRUE([log_ registerComponent:&later]);
    EXPECT_EQ(later.level, 3);
}

struct RaceCtx {
    ZVLog *log;
    ZVLogComponent *components;
    int count;
    std::atomic<int> *ready;
    int threads;
};

void *log_through_all(void *arg) {
    auto *c = static_cast<RaceCtx *>(arg);
    NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
    c->ready->fetch_add(1);
    while (c->ready->load() < c->threads) {
    }
    for (int i = 0; i < c->count; i++)
        [c->log component:&c->components[i] level:0 log:@"m"];
    [pool release];
    return nullptr;
}

TEST_F(ZVLogTest, ComponentsLoggedFromManyThreadsRegisterOnce) {
    constexpr int kComponents = 50, kThreads = 8;
    static ZVLogComponent shared[kComponents];
    for (int i = 0; i < kComponents; i++)
        shared[i] = make_component("RACE", 5);
    std::atomic<int> ready{0};
    RaceCtx ctx{log_, shared, kComponents, &ready, kThreads};
    pthread_t threads[kThreads];
    for (pthread_t &t : threads)
        ASSERT_EQ(pthread_create(&t, nullptr, log_through_all, &ctx), 0);
    for (pthread_t &t : threads)
        pthread_join(t, nullptr);
    EXPECT_EQ(log_.numberOfComponents, kComponents);
    std::vector<bool> seen(kComponents, false);
    for (int i = 0; i < kComponents; i++) {
        ASSERT_GE(shared[i].index, 0);
        ASSERT_LT(shared[i].index, kComponents);
        EXPECT_FALSE(seen[shared[i].index]) << "slot " << shared[i].index << " given twice";
        seen[shared[i].index] = true;
        EXPECT_EQ([log_ componentAtIndex:shared[i].index], &shared[i]);
    }
    EXPECT_EQ([backend_ count], (NSUInteger)(kComponents * kThreads));
}

// ---- The process-wide log ----

void *fetch_default_log(void *arg) {
    *static_cast<ZVLog **>(arg) = [ZVLog defaultLog];
    return nullptr;
}

TEST(ZVLogDefault, ConcurrentFirstCallsShareOneLog) {
    constexpr int kThreads = 8;
    ZVLog *seen[kThreads] = {nil};
    pthread_t threads[kThreads];
    for (int i = 0; i < kThreads; i++)
        ASSERT_EQ(pthread_create(&threads[i], nullptr, fetch_default_log, &seen[i]), 0);
    for (pthread_t &t : threads)
        pthread_join(t, nullptr);
    ASSERT_NE(seen[0], nil);
    for (ZVLog *l : seen)
        EXPECT_EQ(l, seen[0]);
    EXPECT_EQ([ZVLog defaultLog], seen[0]);
    EXPECT_TRUE([[seen[0] logBackend] isKindOfClass:[ZVLogBackendNSLog class]]);
    EXPECT_EQ(seen[0].defaultLevel, -1);
}

// ---- Levels set from outside and the engine's lines ----

TEST(ZVLogSetLevel, SetsTheComponentAndForVrelTheEngineDebugLevel) {
    struct Row {
        int level;
        int engine_level;
        int debug_lines;
    };
    const Row rows[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 1, 1}, {4, 2, 1}, {5, 3, 1}};
    for (const Row &r : rows) {
        SCOPED_TRACE("level " + std::to_string(r.level));
        zv_log_set(0);
        ZVLogSetLevel(&ZL_VREL, r.level);
        EXPECT_EQ(ZL_VREL.level, r.level);
        EXPECT_EQ(g_dbg_level, r.engine_level);
        EXPECT_EQ(zv_dbg_get(), r.debug_lines);
        EXPECT_EQ(zv_log_get(), 1);
    }
    // Other components leave the engine alone.
    zv_dbg_set_all(2);
    ZVLogSetLevel(&ZL_XFER, 5);
    EXPECT_EQ(ZL_XFER.level, 5);
    EXPECT_EQ(g_dbg_level, 2);
    ZVLogSetLevel(NULL, 3);
}

class LogCallbackTest : public zvtest::ObjCTest {
protected:
    void SetUp() override {
        zvtest::ObjCTest::SetUp();
        backend_ = [[ZVTestLogBackend alloc] init];
        [[ZVLog defaultLog] setLogBackend:backend_];
    }
    void TearDown() override {
        zv_log_cleanup();
        [backend_ release];
        zvtest::ObjCTest::TearDown();
    }
    ZVTestLogBackend *backend_ = nil;
};

TEST_F(LogCallbackTest, LevelFromTheFirstLetter) {
    struct Row {
        const char *line;
        int level;
        const char *message;
    };
    const Row rows[] = {
        {"ERR disk full", 0, "(VREL/E) ERR disk full"},
        {"DBG probe 3", 3, "(VREL/D) DBG probe 3"},
        {"LOG session open", 2, "(VREL/I) LOG session open"},
        {"other 100%s %n", 2, "(VREL/I) other 100%s %n"},
        {"", 2, "(VREL/I) "},
    };
    ZVLogSetLevel(&ZL_VREL, 5);
    log_callback(NULL);
    for (const Row &r : rows)
        log_callback(r.line);
    ASSERT_EQ([backend_ count], sizeof(rows) / sizeof(rows[0]));
    for (NSUInteger i = 0; i < [backend_ count]; i++) {
        EXPECT_EQ([backend_ levelAt:i], rows[i].level) << rows[i].line;
        EXPECT_EQ([backend_ messageAt:i], rows[i].message);
        EXPECT_EQ([backend_ componentAt:i], &ZL_VREL);
    }
}

TEST_F(LogCallbackTest, EngineLinesArriveThroughTheProcessLogger) {
    // The level is set, not assumed: an earlier test of this process may have raised it.
    ZVLogSetLevel(&ZL_VREL, 2);
    ASSERT_EQ(zv_log_init_function(log_callback), 0);
    zv_err("cannot open %s", "/data/x");
    zv_log("session %d started", 7);
    zv_dbg("hidden detail"); // engine debug lines are off at the information level
    ZVLogSetLevel(&ZL_VREL, 3);
    zv_dbg("visible detail");
    ASSERT_EQ([backend_ count], 3u);
    EXPECT_EQ([backend_ messageAt:0], "(VREL/E) ERR cannot open /data/x");
    EXPECT_EQ([backend_ messageAt:1], "(VREL/I) LOG session 7 started");
    EXPECT_EQ([backend_ messageAt:2], "(VREL/D) DBG visible detail");
}

TEST_F(LogCallbackTest, ARaisingBackendNeverReachesTheEngine) {
    ZVRaisingBackend *raising = [[ZVRaisingBackend alloc] init];
    [[ZVLog defaultLog] setLogBackend:raising];
    [raising release];
    ZVLogSetLevel(&ZL_VREL, 2);
    zvtest::StderrCapture err;
    @try {
        log_callback("ERR engine line");
    } @catch (id e) {
        ADD_FAILURE() << "raised: " << str([e description]);
    }
    std::string said = err.stop();
    EXPECT_NE(said.find("(ZVLog) an engine log line was dropped"), std::string::npos) << said;
    EXPECT_NE(said.find("cannot write (VREL/E) ERR engine line"), std::string::npos) << said;
}

void *log_from_a_plain_thread(void *) {
    // No pool, never seen by GNUstep: the engine's threads are like this.
    for (int i = 0; i < 100; i++)
        zv_log("worker line %d", i);
    return nullptr;
}

TEST_F(LogCallbackTest, EngineThreadsNeedNoSetUp) {
    ASSERT_EQ(zv_log_init_function(log_callback), 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, log_from_a_plain_thread, nullptr), 0);
    pthread_join(t, nullptr);
    EXPECT_EQ([backend_ countContaining:"(VREL/I) LOG worker line"], 100u);
}

} // namespace
