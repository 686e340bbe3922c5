/*
 * ZVAbstractVrelSession.h - what every session of the SDK's classes
 * carries: its parameters, delegates, statistics and last error, and the
 * start, stop and rate operations it forwards to the transfer engine
 * (ZVTransferEngine.h). Applications use ZVVrelSession (a fixed set of
 * paths) or ZVPersistentVrelSession (paths added while it runs).
 *
 * Delegates are plain objects in |delegates|; each gets those operations of
 * ZVVrelSessionDelegate that it implements, in array order. They arrive on
 * the starting thread (sessionWillStart:, sessionDidEnd:state:), on the
 * session's event thread (file, progress and data operations), on the
 * thread that calls stop (sessionWillStop:) and, for a persistent session's
 * sessionWillStartData:, on a global-queue thread; a delegate must be ready
 * for calls from several threads. The array must not change while a
 * session runs.
 *
 * A session object can be started any number of times, one run at a time
 * in the whole process. Each start clears |lastError| and makes a new
 * |transferUUID|; at the end the last statistics (with the run's effective
 * rate) and the last error stay.
 *
 * Memory: manual reference counting; the engine retains a running session.
 */
#ifndef ZVABSTRACTVRELSESSION_H
#define ZVABSTRACTVRELSESSION_H

#import <Foundation/Foundation.h>

#include <stdint.h>

#include "zv_defs.h"

@class ZVAbstractVrelSession;
@class ZVVrelSessionParameters;
@class ZVVrelSessionStats;

/* End states of a run. */
enum { ZVSessionEndStateDone = 0, ZVSessionEndStateError = 1, ZVSessionEndStateStopped = 2 };

/* Called once a run has ended, before the delegates' sessionDidEnd:state:. */
typedef void (^ZVSessionEndBlock)(ZVAbstractVrelSession *session, NSInteger state);

/* The operations a delegate may implement; each is optional. */
@protocol ZVVrelSessionDelegate <NSObject>
@optional
/* At start, on the starting thread, before anything is set up. */
- (void)sessionWillStart:(ZVAbstractVrelSession *)session;
/* Once per run when data starts (a persistent session: once its work queues exist too). */
- (void)sessionWillStartData:(ZVAbstractVrelSession *)session;
/* A file transfer starts. */
- (void)sessionWillStartFile:(ZVAbstractVrelSession *)session;
/* New statistics arrived (|stats|). */
- (void)sessionProgressDidChange:(ZVAbstractVrelSession *)session;
/* A file transfer stops. */
- (void)sessionWillStopFile:(ZVAbstractVrelSession *)session;
/* The data session has ended. */
- (void)sessionDidEndData:(ZVAbstractVrelSession *)session;
/* The application asked to stop the session (sent before the request is examined). */
- (void)sessionWillStop:(ZVAbstractVrelSession *)session;
/* Last, on the starting thread: |state| 0 done, 1 error, 2 stopped. */
- (void)sessionDidEnd:(ZVAbstractVrelSession *)session state:(NSInteger)state;
@end

ZV_EXPORT @interface ZVAbstractVrelSession : NSObject {
    NSUUID *_uuid;
    ZVVrelSessionParameters *_parameters;
    NSMutableArray *_delegates;
    NSUUID *_transferUUID;
    uint64_t _targetRate;
    ZVVrelSessionStats *_stats;
    NSError *_lastError;
    NSMutableDictionary *_userInfo;
}

/* Identity of this session object, made at init. */
@property(readonly, retain) NSUUID *uuid;
/* The parameters (held strongly). */
@property(readonly, retain) ZVVrelSessionParameters *parameters;
/* Delegate objects, called in this order. */
@property(readonly, retain) NSMutableArray *delegates;
/* Identity of the current or last run; nil before the first start. Its text is the session id. */
@property(retain) NSUUID *transferUUID;
/* Target rate in bits per second; initially the parameters' initialTargetRate. */
@property(assign) uint64_t targetRate;
/* Latest statistics; replaced with every session event. */
@property(retain) ZVVrelSessionStats *stats;
/* Failure of the last run; nil when it succeeded. Its code and description are the flat API's
   result (vrelapi_result.h): for an engine code, the session's own text, which names the cause
   ("Disk read failed: the source changed while it was sent (...)" for code 59). */
@property(retain) NSError *lastError;
/* Free for the application. */
@property(readonly, retain) NSMutableDictionary *userInfo;

/* A session with |parameters| (nil allowed: target rate 0). */
- (id)initWithParameters:(ZVVrelSessionParameters *)parameters;

/* Runs the session to its end on the calling thread. Raises "IllegalState" when one runs. */
- (void)start;
/* startAsyncWithSessionEnd: nil. */
- (void)startAsync;
/*
 * Runs the session on a global-queue thread and returns at once; |block|
 * (may be nil) gets the session and its end state. When another session
 * runs, nothing starts: the refusal is logged, |lastError| is set (domain
 * "ZVVrelSessionError", code EBUSY; left alone when this very session is
 * the one running) and |block| gets state 1; the delegates get nothing.
 */
- (void)startAsyncWithSessionEnd:(ZVSessionEndBlock)block;
/* Asks the engine to stop this session, at any step of its run: NO only when it isn't
   running (-[ZVTransferEngine stopSession:]). */
- (BOOL)stop;
/* Changes the running session's rate (when this one runs) and keeps |rate| for the next start. */
- (void)setTargetRate:(uint64_t)rate;
/* |transferUUID| = a new UUID. */
- (void)generateNewTransferUUID;
/* "<Class parameters: ... | stats: ...>". */
- (NSString *)description;

@end

#endif /* ZVABSTRACTVRELSESSION_H */
