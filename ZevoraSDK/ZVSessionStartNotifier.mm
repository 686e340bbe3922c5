/*
 * ZVSessionStartNotifier.mm - the data-start notification of a run.
 */
#import "ZVSessionStartNotifier.h"

#include <unistd.h>

#import "ZVAbstractVrelSession.h"
#import "ZVLog.h"
#import "ZVPersistentVrelSession.h"
#import "ZVTransferEngine.h"

namespace {

const useconds_t kPollUsec = 100000;

BOOL load_flag(const BOOL *flag) {
    return __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}

void store_flag(BOOL *flag, BOOL value) {
    __atomic_store_n(flag, value, __ATOMIC_RELEASE);
}

} // namespace

@implementation ZVSessionStartNotifier

- (void)resetForRun {
    store_flag(&_abort, YES); // a leftover task of the last run stops sending
    __atomic_add_fetch(&_run, 1, __ATOMIC_ACQ_REL);
    store_flag(&_receivedSessionStart, NO);
    store_flag(&_queuesInitialized, NO);
    store_flag(&_abort, NO);
}

- (void)waitToTriggerStartNotificationForSession:(ZVAbstractVrelSession *)session {
    // The flags were cleared before the session was initialised: a start
    // event that came before this task began is kept.
    const uint64_t run = __atomic_load_n(&_run, __ATOMIC_ACQUIRE);
    [self waitForStartCallback];
    [self waitForQueuesToInitializeForSession:session];
    if (__atomic_load_n(&_run, __ATOMIC_ACQUIRE) == run)
        [self tryTriggerSessionWillStart:session];
}

- (void)waitForStartCallback {
    while (!load_flag(&_receivedSessionStart) && !load_flag(&_abort))
        usleep(kPollUsec);
}

- (void)waitForQueuesToInitializeForSession:(ZVAbstractVrelSession *)session {
    (void)session;
    if (load_flag(&_queuesInitialized))
        return;
    ZVTransferEngine *engine = [ZVTransferEngine sharedTransferEngine];
    while (!load_flag(&_abort)) {
        store_flag(&_queuesInitialized, [engine queuesInitializedOfRunningSession] != 0);
        if (load_flag(&_queuesInitialized))
            break;
        usleep(kPollUsec);
    }
}

- (void)receivedSessionStartCallbackForSession:(ZVAbstractVrelSession *)session {
    store_flag(&_receivedSessionStart, YES);
    [self tryTriggerSessionWillStart:session];
}

- (void)tryTriggerSessionWillStart:(ZVAbstractVrelSession *)session {
    if (load_flag(&_abort))
        return;
    const BOOL persistent = [session class] == [ZVPersistentVrelSession class];
    const BOOL ready =
        load_flag(&_receivedSessionStart) && (!persistent || load_flag(&_queuesInitialized));
    if (!ready)
        return;
    // The event thread and the polling task may both get here: one claims the notification.
    BOOL expected = NO;
    if (__atomic_compare_exchange_n(&_abort, &expected, YES, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        [self triggerSessionWillStart:session];
}

- (void)triggerSessionWillStart:(ZVAbstractVrelSession *)session {
    NSArray *delegates = [NSArray arrayWithArray:[session delegates]];
    for (id delegate in delegates) {
        if (![delegate respondsToSelector:@selector(sessionWillStartData:)])
            continue;
        @try {
            [delegate sessionWillStartData:session];
        } @catch (NSException *exception) {
            [[ZVLog defaultLog] component:&ZL_XFER
                                    level:ZVLogLevelError
                                      log:@"Delegate raised %@ in sessionWillStartData:: %@",
                                          [exception name], [exception reason]];
        }
    }
}

- (void)abortIfWaiting {
    store_flag(&_abort, YES);
}

- (BOOL)receivedSessionStart {
    return load_flag(&_receivedSessionStart);
}

- (BOOL)queuesInitialized {
    return load_flag(&_queuesInitialized);
}

- (BOOL)aborted {
    return load_flag(&_abort);
}

@end
