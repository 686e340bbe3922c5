/*
 * ZVSessionStartNotifier.h - decides when a running session's delegates get
 * sessionWillStartData:: an ordinary session as soon as the session-start
 * event arrives, a persistent session (upload or download) once its work
 * queues exist as well, so that paths can be added from the delegate call
 * on. The notification goes out at most once per run.
 *
 * One run: the engine calls resetForRun before it initialises the session
 * (so a start event can never come before the flags are clear), then
 * dispatches waitToTriggerStartNotificationForSession: to the global queue.
 * The start event (receivedSessionStartCallbackForSession:, on the event
 * thread) and the polling task race for the one notification; an atomic
 * claim of the abort flag lets exactly one of them send it. abortIfWaiting
 * at the end of a run ends any waiting loop; nothing is sent after it. A
 * task left over from an earlier run notices the new run and ends.
 *
 * Threads: the three flags and the run number are read and written with
 * atomic operations by the polling task, the event thread and the
 * starting thread; the loops poll every 100 ms.
 */
#ifndef ZVSESSIONSTARTNOTIFIER_H
#define ZVSESSIONSTARTNOTIFIER_H

#import <Foundation/Foundation.h>

#include <stdint.h>

#include "zv_defs.h"

@class ZVAbstractVrelSession;

ZV_EXPORT @interface ZVSessionStartNotifier : NSObject {
    BOOL _receivedSessionStart; /* atomic */
    BOOL _queuesInitialized;    /* atomic */
    BOOL _abort;                /* atomic; also the claim of the one notification */
    uint64_t _run;              /* atomic; incremented by resetForRun */
}

/* Clears the three flags for a new run (the engine calls it before session init). */
- (void)resetForRun;
/* The task of one run: waits for the start event and, for a persistent session, its queues. */
- (void)waitToTriggerStartNotificationForSession:(ZVAbstractVrelSession *)session;
/* Returns when the start event arrived or abort is set (100 ms steps). */
- (void)waitForStartCallback;
/* Polls vrelapi_session_queues_initialized every 100 ms until it reports queues or abort. */
- (void)waitForQueuesToInitializeForSession:(ZVAbstractVrelSession *)session;
/* The session-start event: notes it and tries to notify. */
- (void)receivedSessionStartCallbackForSession:(ZVAbstractVrelSession *)session;
/* Sends the notification once when the session's condition holds and no abort is set. */
- (void)tryTriggerSessionWillStart:(ZVAbstractVrelSession *)session;
/* sessionWillStartData: to every delegate of |session| that has it. */
- (void)triggerSessionWillStart:(ZVAbstractVrelSession *)session;
/* Ends the run's waiting; nothing is sent afterwards. */
- (void)abortIfWaiting;
/* The flags (for tests and diagnostics). */
- (BOOL)receivedSessionStart;
- (BOOL)queuesInitialized;
- (BOOL)aborted;

@end

#endif /* ZVSESSIONSTARTNOTIFIER_H */
