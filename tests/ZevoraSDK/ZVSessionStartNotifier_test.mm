// The data-start notification's flag logic, without a transfer: one
// notification per run, none after an abort, a start event that comes
// before the polling task is kept, and concurrent triggers send once.
#import "ZVSessionStartNotifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#import "ZVPersistentVrelSession.h"
#import "ZVVrelSession.h"
#import "ZVVrelSessionParameters.h"
#include "support/objc_session_delegate.h"
#include "support/objc_test_support.h"

namespace {

class ZVSessionStartNotifierTest : public zvtest::ObjCTest {
protected:
    void SetUp() override {
        zvtest::ObjCTest::SetUp();
        notifier = [[ZVSessionStartNotifier alloc] init];
        delegate = [[ZVRecordingDelegate alloc] init];
        ZVVrelSessionParameters *p = [[[ZVVrelSessionParameters alloc] init] autorelease];
        ordinary = [[ZVVrelSession sessionWithParameters:p path:@"/a"] retain];
        persistent = [[ZVPersistentVrelSession sessionWithParameters:p] retain];
        [[ordinary delegates] addObject:delegate];
        [[persistent delegates] addObject:delegate];
    }
    void TearDown() override {
        [notifier release];
        [delegate release];
        [ordinary release];
        [persistent release];
        zvtest::ObjCTest::TearDown();
    }
    // Runs the notifier's task for |session| on a thread of its own (as the
    // engine's global-queue task does).
    std::thread task(ZVAbstractVrelSession *session) {
        ZVSessionStartNotifier *n = notifier;
        return std::thread([n, session] {
            NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
            [n waitToTriggerStartNotificationForSession:session];
            [pool release];
        });
    }

    ZVSessionStartNotifier *notifier = nil;
    ZVRecordingDelegate *delegate = nil;
    ZVVrelSession *ordinary = nil;
    ZVPersistentVrelSession *persistent = nil;
};

} // namespace

TEST_F(ZVSessionStartNotifierTest, OrdinarySessionIsNotifiedOnceAtTheStartEvent) {
    [notifier resetForRun];
    std::thread t = task(ordinary);
    EXPECT_EQ(0u, [delegate countOf:"willStartData"]);
    [notifier receivedSessionStartCallbackForSession:ordinary];
    EXPECT_EQ(1u, [delegate countOf:"willStartData"]);
    EXPECT_TRUE([delegate onCaller:"willStartData"]); // on the event's thread, at once
    EXPECT_TRUE([notifier aborted]);
    t.join(); // the task finds the run notified and sends nothing
    [notifier receivedSessionStartCallbackForSession:ordinary];
    [notifier abortIfWaiting];
    EXPECT_EQ(1u, [delegate countOf:"willStartData"]);
}

TEST_F(ZVSessionStartNotifierTest, StartEventBeforeTheTaskIsKept) {
    // The start event of a persistent session comes before the polling task
    // begins; the task must not forget it.
    [notifier resetForRun];
    [notifier receivedSessionStartCallbackForSession:persistent];
    EXPECT_EQ(0u, [delegate countOf:"willStartData"]); // its queues do not exist yet
    std::thread t = task(persistent);
    usleep(250000); // the task is polling for the queues by now (no assertion on timing)
    EXPECT_TRUE([notifier receivedSessionStart]);
    [notifier abortIfWaiting];
    t.join();
    EXPECT_TRUE([notifier receivedSessionStart]);
    EXPECT_EQ(0u, [delegate countOf:"willStartData"]); // nothing after the end of a run
}

TEST_F(ZVSessionStartNotifierTest, RunEndedBeforeTheStartEvent) {
    for (ZVAbstractVrelSession *s :
         {(ZVAbstractVrelSession *)ordinary, (ZVAbstractVrelSession *)persistent}) {
        [notifier resetForRun];
        std::thread t = task(s);
        [notifier abortIfWaiting];
        t.join();
        [notifier receivedSessionStartCallbackForSession:s];
    }
    EXPECT_EQ(0u, [delegate countOf:"willStartData"]);
}

TEST_F(ZVSessionStartNotifierTest, ConcurrentTriggersNotifyOnce) {
    for (int run = 1; run <= 3; run++) {
        [notifier resetForRun];
        EXPECT_FALSE([notifier receivedSessionStart]);
        EXPECT_FALSE([notifier aborted]);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; i++)
            threads.emplace_back([this, &go] {
                NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
                while (!go)
                    std::this_thread::yield();
                [notifier receivedSessionStartCallbackForSession:ordinary];
                [pool release];
            });
        go = true;
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(static_cast<size_t>(run), [delegate countOf:"willStartData"]);
    }
}
