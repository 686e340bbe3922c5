/*
 * ZVTransferEngine.h - the process-wide object between the session classes
 * and the flat session API (vrelapi_session.h).
 *
 * Its first use initialises the flat API once (never cleaned up) and
 * registers vrelapi_session_callback. It then runs one session at a time on
 * the thread that starts it (init, open, run, cleanup), turns the API's
 * session events into statistics and delegate calls, stops sessions,
 * changes their target rate, adds paths to persistent sessions and reports
 * failures as NSError values (domain "ZVVrelSessionError", the API's code,
 * NSLocalizedDescriptionKey and NSLocalizedFailureReasonErrorKey both the
 * message) in the session's lastError. End states: 0 done, 1 error, 2
 * stopped.
 *
 * The slot. The engine's object lock guards the check-and-set of the
 * running session and of a running parameter test: a start while either is
 * busy raises "IllegalState" (an asynchronous start reports it instead, see
 * ZVAbstractVrelSession.h); a parameter test while a session or another
 * test runs returns an EBUSY error without touching the flat API, so a test
 * never replaces the handles of a running session. The test cleans up the
 * flat API's session it made, whatever the outcome.
 *
 * Stopping: a running session is stopped at whatever step it is, as the
 * flat API's vrelapi_session_cancel stops it: before its flat-API session
 * is made the stop is kept and the open is never tried; in the login, the
 * open, the transfer or the close the wait ends within about a second, and
 * the clean-up after it gives the server's goodbye half a second at most,
 * whatever the server does: the start returns about a second after the
 * stop, a frozen server's too. It ends stopped (end state 2) unless it had
 * ended before.
 *
 * Bounds: without a stop a session waits on its server as the flat API's
 * does (vrelapi_session.h, Bounds): the connect 15 s, each answer of the
 * login 15 s, each message of the opening exchange the session time-out
 * (60 s unless configured), the transfer 61 s without word or progress
 * (error 36), the close the session time-out (3 s after 61 s without
 * word), the goodbye 15 s (half a second after error 36 or 30).
 *
 * Threads: the starting thread runs the session; the session's event
 * thread runs the event dispatch and most delegate calls; the start
 * notifier runs on a global-queue thread; stop, rate changes and added
 * paths come from application threads. Lock order: the engine's object
 * lock is never held while calling the flat API or a delegate.
 * Memory: manual reference counting; the shared engine is never released.
 */
#ifndef ZVTRANSFERENGINE_H
#define ZVTRANSFERENGINE_H

#import <Foundation/Foundation.h>

#include <pthread.h>
#include <stdint.h>

#import "ZVAbstractVrelSession.h"
#include "vrelapi_params.h"
#include "vrelapi_progress.h"
#include "vrelapi_result.h"
#include "zv_defs.h"

@class ZVSessionStartNotifier;
@class ZVVrelSessionParameters;
@class ZVPersistentVrelSession;

/* Domain of every error the engine makes. */
ZV_EXPORT extern NSString *const ZVVrelSessionErrorDomain;

ZV_BEGIN_DECLS

/*
 * The session callback registered with the flat API: hands |event| and
 * |state| to -[ZVTransferEngine vrelSessionCallbackForEvent:sessionState:]
 * of the shared engine on the calling (event) thread, inside its own
 * autorelease pool; an Objective-C exception is caught and logged (XFER, 0).
 */
ZV_EXPORT void vrelapi_session_callback(int event, vrelapi_session_state_t *state);

ZV_END_DECLS

ZV_EXPORT @interface ZVTransferEngine : NSObject {
    BOOL _stopSessionRequested;
    BOOL _stopSessionPerformed; /* written by stopping threads, read by the starting thread */
    int _initResultCode;
    ZVAbstractVrelSession *_currentSession;
    ZVSessionStartNotifier *_startNotifier;
    NSLock *_vrelInitLock;
    BOOL _testRunning; /* a parameter test holds the flat API's slot (object lock) */
    /* Taken by the starting thread around entering and leaving run, and by
       stop, rate changes, added paths and the start notifier's queue poll
       around their flat-API calls, so that none of these reaches the API
       while the session is being opened or cleaned up. Never held while a
       delegate runs; never held together with the object lock. The
       runtime's error-checking mutex (a pthread mutex by layout). */
    pthread_mutex_t _runMutex;
    BOOL _inRun; /* under _runMutex: vrelapi_session_run is blocking */
    /* Under _runMutex: 0 before the running session's flat-API session is
       made, 1 from then until its clean-up begins (a stop cancels it), 2 once
       it is being cleaned up or never will be made (a stop changes nothing). */
    int _flatPhase;
    /* Read and written atomically: a failed open's session is being
       released; the events its close sends reach no delegate. */
    BOOL _releasingFailedOpen;
}

/* Cleared at every start; nothing in the library sets it. */
@property(assign) BOOL stopSessionRequested;
/* Set when a stop of the current session was carried out. */
@property(assign) BOOL stopSessionPerformed;
/* -1 until the flat API was initialised, then vrelapi_init's result. */
@property(assign) int initResultCode;
/* The running session, or nil. */
@property(retain) ZVAbstractVrelSession *currentSession;
/* Reports the start of data to the delegates. */
@property(retain) ZVSessionStartNotifier *startNotifier;
/* Around the flat API's initialisation. */
@property(retain) NSLock *vrelInitLock;

/* The one engine (made once, thread-safe); initialises the flat API. */
+ (ZVTransferEngine *)sharedTransferEngine;
/* The SDK's constant version text: release number, hyphen, seven-character build id. */
+ (NSString *)sdkVersion;

/* Initialises the flat API unless that already succeeded (under vrelInitLock). */
- (void)initializeVrelapi;
/* initResultCode is 0. */
- (BOOL)initializationSucceeded;
/* vrelapi_set_log_level. */
- (void)setVrelapiLogLevel:(int)level;

/*
 * A new parameters record (the caller owns it until it is handed to
 * vrelapi_session_init) filled from |parameters| with room for |count|
 * paths; NULL when it cannot be made.
 */
- (vrelapi_session_params_t *)lowlevelParametersForParameters:(ZVVrelSessionParameters *)parameters
                                                numberOfPaths:(uint64_t)count;
/* The same for |session|: its rate, persistence, at-rest direction and paths. */
- (vrelapi_session_params_t *)lowlevelParametersForSession:(ZVAbstractVrelSession *)session;

/*
 * Runs |session| to its end on the calling thread; |block| (may be nil) gets
 * the session and end state before the delegates' sessionDidEnd:state:,
 * with the running slot already empty. A failed open is cleaned up at once
 * (the flat API's session, its event thread and control connection), its
 * error kept as the session's lastError; the events of that clean-up reach
 * neither the delegates nor the start notifier. Raises "IllegalState" when a
 * session or a parameter test is running (the running one is unaffected).
 */
- (void)startSession:(ZVAbstractVrelSession *)session sessionEnd:(ZVSessionEndBlock)block;
/*
 * As startSession:sessionEnd: but a busy slot is reported instead of
 * raised (see -[ZVAbstractVrelSession startAsyncWithSessionEnd:]).
 */
- (void)startSessionReportingBusy:(ZVAbstractVrelSession *)session
                       sessionEnd:(ZVSessionEndBlock)block;
/*
 * Stops |session|: NO (logged) when it isn't the running session; else
 * sessionWillStop: goes to its delegates, then YES: the stop is taken at
 * any step of the session (see Stopping above), and changes nothing once
 * the session has ended and only its end is being reported.
 */
- (BOOL)stopSession:(ZVAbstractVrelSession *)session;
/* The running session's target rate (64-bit); nothing for another session. */
- (void)setTargetRate:(uint64_t)rate forSession:(ZVAbstractVrelSession *)session;
/* Adds a pair to the running persistent |session|; otherwise logged and ignored. */
- (void)persistentSession:(ZVPersistentVrelSession *)session
        addPathWithSource:(NSString *)source
              destination:(NSString *)destination;
/*
 * Logs in with |parameters| (SSH login only, no data session) and returns
 * nil, or the first failure: init ("Failed to initialize session", its
 * code), open (the API's message and code: 1 connection failed, 2 login or
 * remote command failed), or EBUSY ("Cannot test parameters while a session
 * is running") when the slot is busy. Blocks the calling thread. The
 * session made for the test waits for added paths and, without a
 * destination path, names "." (the data-session layer makes no session
 * without sources and a destination); neither is ever used, as the login
 * does not start the data session. The session is cleaned up afterwards.
 */
- (NSError *)testParameters:(ZVVrelSessionParameters *)parameters;

/* vrelapi_session_queues_initialized while the running session's run blocks; 0 otherwise. */
- (int)queuesInitializedOfRunningSession;

/* The event dispatch (on the event thread): statistics, start notifier, delegates. */
- (void)vrelSessionCallbackForEvent:(int)event sessionState:(vrelapi_session_state_t *)state;
/* session.stats = a new snapshot of |state|, effective rate 0. */
- (void)updateSession:(ZVAbstractVrelSession *)session fromState:(vrelapi_session_state_t *)state;

/* A new autoreleased error of the engine's domain. */
- (NSError *)transferError:(NSString *)message code:(int)code underlyingError:(NSError *)underlying;
- (void)setTransferError:(NSString *)message
                    code:(int)code
         underlyingError:(NSError *)underlying
              forSession:(ZVAbstractVrelSession *)session;
- (void)setTransferErrorFromVrelapiResult:(vrelapi_session_result_t)result
                          underlyingError:(NSError *)underlying
                               forSession:(ZVAbstractVrelSession *)session;

/* Delegate triggers: the operation to every delegate of the running session that has it. */
- (void)triggerSessionWillStart;
- (void)triggerSessionWillStartData;
- (void)triggerSessionProgressDidChange;
- (void)triggerSessionWillStartFile;
- (void)triggerSessionWillStopFile;
- (void)triggerSessionWillStop;
- (void)triggerSessionDidEndData;
/* sessionDidEnd:state: to the delegates of |session|. */
- (void)triggerSession:(ZVAbstractVrelSession *)session didEndWithState:(NSInteger)state;

@end

#endif /* ZVTRANSFERENGINE_H */
