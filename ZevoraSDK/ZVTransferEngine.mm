/*
 * ZVTransferEngine.mm - the transfer engine of the SDK's classes.
 */
#import "ZVTransferEngine.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#import "ZVLog.h"
#import "ZVPersistentVrelSession.h"
#import "ZVSessionStartNotifier.h"
#import "ZVVrelSession.h"
#import "ZVVrelSessionParameters.h"
#import "ZVVrelSessionStats.h"
#include "vrelapi_session.h"
#include "zv_dispatch_blocks.h"
#include "zv_thread.h"
#include "zvlog_internal.h"

NSString *const ZVVrelSessionErrorDomain = @"ZVVrelSessionError";

namespace {

NSString *const kVersion = @"0.1.0-0d46b01";
NSString *const kBusy = @"Cannot run more than one session at a time";

ZVTransferEngine *g_engine = nil;
zv_dispatch_once_t g_engine_once = 0;

/* A heap copy of |s|'s UTF-8 text; "" for nil or a non-text. NULL when memory is short. */
char *copy_text(id s) {
    const char *text = [s isKindOfClass:[NSString class]] ? [(NSString *)s UTF8String] : "";
    return strdup(text != NULL ? text : "");
}

int narrow(NSInteger v) {
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
}

void xfer_log(int level, NSString *text) {
    [[ZVLog defaultLog] component:&ZL_XFER level:level log:@"%@", text];
}

/* Sends |selector| with |session| to every delegate of |session| that has it. */
void send_to_delegates(ZVAbstractVrelSession *session, SEL selector) {
    if (session == nil)
        return;
    // A snapshot: a delegate that changes the array does not upset the walk.
    NSArray *delegates = [NSArray arrayWithArray:[session delegates]];
    for (id delegate in delegates) {
        if (![delegate respondsToSelector:selector])
            continue;
        @try {
            [delegate performSelector:selector withObject:session];
        } @catch (NSException *exception) {
            xfer_log(ZVLogLevelError,
                     [NSString stringWithFormat:@"Delegate raised %@ in %@: %@", [exception name],
                                                NSStringFromSelector(selector),
                                                [exception reason]]);
        }
    }
}

} // namespace

void vrelapi_session_callback(int event, vrelapi_session_state_t *state) {
    // The event thread is not GNUstep's own.
    GSRegisterCurrentThread();
    NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
    @try {
        [[ZVTransferEngine sharedTransferEngine] vrelSessionCallbackForEvent:event
                                                                sessionState:state];
    } @catch (id exception) {
        // The engine's event thread must never see it.
        xfer_log(ZVLogLevelError,
                 [NSString stringWithFormat:@"Session event %d dropped: %@", event, exception]);
    }
    [pool release];
}

@interface ZVTransferEngine ()
- (BOOL)claimSlotForSession:(ZVAbstractVrelSession *)session;
- (BOOL)isCurrentSession:(ZVAbstractVrelSession *)session;
- (void)runClaimedSession:(ZVAbstractVrelSession *)session sessionEnd:(ZVSessionEndBlock)block;
- (NSString *)pathProblemOfSession:(ZVAbstractVrelSession *)session;
@end

@implementation ZVTransferEngine

@synthesize stopSessionRequested = _stopSessionRequested;
@synthesize initResultCode = _initResultCode;
@synthesize currentSession = _currentSession;
@synthesize startNotifier = _startNotifier;
@synthesize vrelInitLock = _vrelInitLock;

+ (ZVTransferEngine *)sharedTransferEngine {
    zv_dispatch_once(&g_engine_once, ^{
      ZVTransferEngine *engine = [[ZVTransferEngine alloc] init];
      [engine initializeVrelapi];
      g_engine = engine;
    });
    // zv_dispatch_once orders the store before every caller that returns from it.
    return g_engine;
}

+ (NSString *)sdkVersion {
    return kVersion;
}

- (id)init {
    self = [super init];
    if (self != nil) {
        _initResultCode = -1;
        _currentSession = nil;
        _stopSessionRequested = NO;
        _stopSessionPerformed = NO;
        _startNotifier = [[ZVSessionStartNotifier alloc] init];
        _vrelInitLock = [[NSLock alloc] init];
        _testRunning = NO;
        zv_mutex_init(&_runMutex);
        _inRun = NO;
        _flatPhase = 0;
    }
    return self;
}

- (void)dealloc {
    [_currentSession release];
    [_startNotifier release];
    [_vrelInitLock release];
    zv_mutex_destroy(&_runMutex);
    [super dealloc];
}

- (BOOL)stopSessionPerformed {
    return __atomic_load_n(&_stopSessionPerformed, __ATOMIC_ACQUIRE);
}

- (void)setStopSessionPerformed:(BOOL)performed {
    __atomic_store_n(&_stopSessionPerformed, performed, __ATOMIC_RELEASE);
}

- (void)initializeVrelapi {
    [[ZVLog defaultLog]
        component:&ZL_GNRL
            level:ZVLogLevelInfo
              log:@"Initializing Zevora Mobile SDK for OSX v%@", [ZVTransferEngine sdkVersion]];
    [_vrelInitLock lock];
    if (_initResultCode != 0) {
        _initResultCode = vrelapi_init(log_callback, 0);
        vrelapi_session_set_callback(vrelapi_session_callback);
    }
    [_vrelInitLock unlock];
}

- (BOOL)initializationSucceeded {
    [_vrelInitLock lock];
    BOOL ok = _initResultCode == 0;
    [_vrelInitLock unlock];
    return ok;
}

- (void)setVrelapiLogLevel:(int)level {
    vrelapi_set_log_level(level);
}

// ---- Parameters records ----------------------------------------------------------

- (vrelapi_session_params_t *)lowlevelParametersForParameters:(ZVVrelSessionParameters *)p
                                                numberOfPaths:(uint64_t)count {
    vrelapi_session_params_t *r = vrelapi_session_parameters_create(count);
    if (r == NULL)
        return NULL;
    r->direction = narrow([p direction]);
    r->rate_control_alg = narrow([p rateControlAlgorithm]);
    r->overwrite_policy = narrow([p overwritePolicy]);
    r->precalc = narrow([p precalc]);
    r->resume_policy = narrow([p resumePolicy]);
    r->create_policy = narrow([p createPolicy]);
    r->dgram_size = [p datagramSize];
    r->user = copy_text([p user]);
    r->host = copy_text([p host]);
    r->password = copy_text([p password]);
    r->destination = copy_text([p destinationPath]);
    r->cookie = copy_text([[p cookie] description]);
    r->token = copy_text([p token]);
    r->ear_passphrase = copy_text([p earPassphrase]);
    r->tags = copy_text([p tags]);
    r->key_file = copy_text([p privateKeyFilename]);
    r->key_passphrase = copy_text([p privateKeyPassphrase]);
    r->udp_port = [p udpPort];
    r->ssh_port = [p sshPort];
    r->cipher = narrow([p encryptionCipher]);
    r->target_rate = [p initialTargetRate];
    r->min_rate = [p minTargetRate];
    r->rate_policy = narrow([p ratePolicy]);
    if (r->user == NULL || r->host == NULL || r->password == NULL || r->destination == NULL ||
        r->cookie == NULL || r->token == NULL || r->ear_passphrase == NULL || r->tags == NULL ||
        r->key_file == NULL || r->key_passphrase == NULL) {
        vrelapi_session_parameters_destroy(r);
        return NULL;
    }
    return r;
}

- (vrelapi_session_params_t *)lowlevelParametersForSession:(ZVAbstractVrelSession *)session {
    const BOOL persistent = [session class] == [ZVPersistentVrelSession class];
    NSArray *sources = nil;
    NSArray *destinations = nil;
    if (!persistent && [session isKindOfClass:[ZVVrelSession class]]) {
        sources = [(ZVVrelSession *)session sources];
        destinations = [(ZVVrelSession *)session destinations];
    }
    const uint64_t count = persistent ? 0 : [sources count] + [destinations count];
    vrelapi_session_params_t *r = [self lowlevelParametersForParameters:[session parameters]
                                                          numberOfPaths:count];
    if (r == NULL)
        return NULL;
    r->target_rate = [session targetRate];
    r->persistent = persistent ? 1 : 0;
    const BOOL ear = [[session parameters] earEnabled];
    if (r->direction == 1) {
        r->encrypt_at_rest = ear ? 1 : 0;
        r->decrypt_at_rest = 0;
    } else {
        r->encrypt_at_rest = 0;
        r->decrypt_at_rest = ear ? 1 : 0;
    }
    if (persistent)
        return r;
    r->paired = [destinations count] != 0 ? 1 : 0;
    for (NSUInteger i = 0; i < [sources count]; i++) {
        id source = [sources objectAtIndex:i];
        const BOOL source_ok = [source isKindOfClass:[NSString class]];
        if (r->paired) {
            if (!source_ok)
                xfer_log(ZVLogLevelError,
                         [NSString stringWithFormat:@"source part of pair at index %d is "
                                                    @"unexpectedly NULL",
                                                    (int)i]);
            else
                r->paths[2 * i] = copy_text(source);
            id dest = i < [destinations count] ? [destinations objectAtIndex:i] : nil;
            if (![dest isKindOfClass:[NSString class]])
                xfer_log(ZVLogLevelError,
                         [NSString stringWithFormat:@"dest part of pair at index %d is "
                                                    @"unexpectedly NULL",
                                                    (int)i + 1]);
            else if (2 * i + 1 < count)
                r->paths[2 * i + 1] = copy_text(dest);
        } else if (!source_ok) {
            xfer_log(
                ZVLogLevelError,
                [NSString stringWithFormat:@"source at index %d is unexpectedly NULL", (int)i]);
        } else {
            r->paths[i] = copy_text(source);
        }
    }
    return r;
}

/* Why |session|'s paths cannot reach the flat API, or nil when they can. */
- (NSString *)pathProblemOfSession:(ZVAbstractVrelSession *)session {
    if ([session class] == [ZVPersistentVrelSession class])
        return nil;
    if (![session isKindOfClass:[ZVVrelSession class]])
        return @"Invalid session: no paths";
    NSArray *sources = [(ZVVrelSession *)session sources];
    NSArray *destinations = [(ZVVrelSession *)session destinations];
    if ([destinations count] != 0 && [destinations count] != [sources count])
        return [NSString stringWithFormat:@"Invalid session paths: %lu sources but %lu "
                                          @"destinations",
                                          (unsigned long)[sources count],
                                          (unsigned long)[destinations count]];
    for (id path in sources)
        if (![path isKindOfClass:[NSString class]] || [path length] == 0)
            return @"Invalid session paths: a source is not a path";
    for (id path in destinations)
        if (![path isKindOfClass:[NSString class]] || [path length] == 0)
            return @"Invalid session paths: a destination is not a path";
    return nil;
}

// ---- Start --------------------------------------------------------------------------

- (BOOL)claimSlotForSession:(ZVAbstractVrelSession *)session {
    @synchronized(self) {
        if (_currentSession != nil || _testRunning)
            return NO;
        [self setCurrentSession:session];
        return YES;
    }
}

/* Whether |session| (not nil) is the running one; no autorelease, so any thread may ask. */
- (BOOL)isCurrentSession:(ZVAbstractVrelSession *)session {
    @synchronized(self) {
        return session != nil && session == _currentSession;
    }
}

- (void)startSession:(ZVAbstractVrelSession *)session sessionEnd:(ZVSessionEndBlock)block {
    xfer_log(ZVLogLevelInfo, [NSString stringWithFormat:@"Starting session %@", session]);
    if (![self claimSlotForSession:session]) {
        xfer_log(ZVLogLevelError, kBusy);
        [NSException raise:@"IllegalState" format:@"%@", kBusy];
    }
    [self runClaimedSession:session sessionEnd:block];
}

- (void)startSessionReportingBusy:(ZVAbstractVrelSession *)session
                       sessionEnd:(ZVSessionEndBlock)block {
    xfer_log(ZVLogLevelInfo, [NSString stringWithFormat:@"Starting session %@", session]);
    if (![self claimSlotForSession:session]) {
        xfer_log(ZVLogLevelError, kBusy);
        // The running session's own error is not ours to replace.
        if (![self isCurrentSession:session])
            [self setTransferError:kBusy code:EBUSY underlyingError:nil forSession:session];
        if (block != nil)
            block(session, ZVSessionEndStateError);
        return;
    }
    [self runClaimedSession:session sessionEnd:block];
}

- (void)runClaimedSession:(ZVAbstractVrelSession *)session sessionEnd:(ZVSessionEndBlock)block {
    [session retain];
    [session setLastError:nil];
    _stopSessionRequested = NO;
    {
        zv::mutex_guard guard(&_runMutex);
        [self setStopSessionPerformed:NO];
        _flatPhase = 0;
    }
    [session generateNewTransferUUID];
    [self triggerSessionWillStart];

    float effective = 0.0f;
    int r = 0;
    NSString *invalid = [self pathProblemOfSession:session];
    if (invalid != nil) {
        xfer_log(ZVLogLevelError, invalid);
        [self setTransferError:invalid code:EINVAL underlyingError:nil forSession:session];
    } else {
        if ([self initializationSucceeded]) {
            vrelapi_session_params_t *params = [self lowlevelParametersForSession:session];
            // Cleared before init, so that a start event can never come first.
            [_startNotifier resetForRun];
            if (params == NULL) {
                r = ENOMEM;
            } else {
                r = vrelapi_session_init(params, [[[session transferUUID] UUIDString] UTF8String]);
                xfer_log(ZVLogLevelDebug,
                         [NSString stringWithFormat:@"vrel_session_init returned %d", r]);
            }
            ZVSessionStartNotifier *notifier = [_startNotifier retain];
            [session retain];
            if (zv_dispatch_async(zv_dispatch_get_global_queue(), ^{
                  [notifier waitToTriggerStartNotificationForSession:session];
                  [session release];
                  [notifier release];
                }) != 0) {
                [session release];
                [notifier release];
            }
        } else {
            r = [self initResultCode];
        }
        if (r != 0) {
            [self setTransferError:@"Failed to initialize session"
                              code:r
                   underlyingError:nil
                        forSession:session];
        } else {
            {
                // A stop that came before the session was made is carried out now: the open
                // then connects nowhere.
                zv::mutex_guard guard(&_runMutex);
                _flatPhase = 1;
                if ([self stopSessionPerformed])
                    vrelapi_session_cancel();
            }
            vrelapi_session_result_t res = vrelapi_session_open(VRELAPI_OPEN_FULL);
            xfer_log(ZVLogLevelDebug,
                     [NSString stringWithFormat:@"vrel_session_open returned (%d, %d)", res.kind,
                                                res.code]);
            if (res.code != 0) {
                [self setTransferErrorFromVrelapiResult:res underlyingError:nil forSession:session];
                // What the open made (the session, its event thread, the control
                // connection) goes now, not at the next start; the open's error stands.
                // The close of a session that never ran still reports a start and a
                // stop of data, which the delegates must not hear of.
                __atomic_store_n(&_releasingFailedOpen, YES, __ATOMIC_RELEASE);
                [self leaveFlatSession];
                res = vrelapi_session_cleanup();
                __atomic_store_n(&_releasingFailedOpen, NO, __ATOMIC_RELEASE);
                xfer_log(ZVLogLevelDebug,
                         [NSString stringWithFormat:@"vrel_session_cleanup returned (%d, %d)",
                                                    res.kind, res.code]);
            } else {
                {
                    zv::mutex_guard guard(&_runMutex);
                    _inRun = YES;
                }
                res = vrelapi_session_run();
                {
                    zv::mutex_guard guard(&_runMutex);
                    _inRun = NO;
                }
                xfer_log(ZVLogLevelDebug,
                         [NSString stringWithFormat:@"vrel_session_run returned (%d, %d)", res.kind,
                                                    res.code]);
                if (res.code != 0)
                    [self setTransferErrorFromVrelapiResult:res
                                            underlyingError:nil
                                                 forSession:session];
                effective = vrelapi_session_compute_effective_rate();
                [self leaveFlatSession];
                res = vrelapi_session_cleanup();
                xfer_log(ZVLogLevelDebug,
                         [NSString stringWithFormat:@"vrel_session_cleanup returned (%d, %d)",
                                                    res.kind, res.code]);
                if (res.code != 0)
                    [self setTransferErrorFromVrelapiResult:res
                                            underlyingError:nil
                                                 forSession:session];
            }
        }
    }
    [self leaveFlatSession];
    [_startNotifier abortIfWaiting];
    const NSInteger state = [self stopSessionPerformed]  ? ZVSessionEndStateStopped
                            : [session lastError] != nil ? ZVSessionEndStateError
                                                         : ZVSessionEndStateDone;
    [[session stats] setEffectiveRate:effective > 0.0f ? (double)effective : 0.0];
    @synchronized(self) {
        [self setCurrentSession:nil];
    }
    if (block != nil) {
        @try {
            block(session, state);
        } @catch (NSException *exception) {
            xfer_log(ZVLogLevelError,
                     [NSString stringWithFormat:@"Session end block raised %@: %@",
                                                [exception name], [exception reason]]);
        }
    }
    [self triggerSession:session didEndWithState:state];
    [session release];
}

/* The running session's flat-API session is being cleaned up, or never was made: a stop has
   nothing left to cancel, and the end state is settled. */
- (void)leaveFlatSession {
    zv::mutex_guard guard(&_runMutex);
    _flatPhase = 2;
}

// ---- Running session -------------------------------------------------------------

- (BOOL)stopSession:(ZVAbstractVrelSession *)session {
    if (![self isCurrentSession:session]) {
        xfer_log(ZVLogLevelWarning, @"Cannot stop a session that isn't running");
        return NO;
    }
    [self triggerSessionWillStop];
    {
        // The flat API's cancel ends the wait of any step (the login, the open, the transfer,
        // the close); under _runMutex the flat session it reaches is this one's, and is not
        // released meanwhile. Before the flat session is made the stop is kept for it.
        zv::mutex_guard guard(&_runMutex);
        if ([self isCurrentSession:session]) {
            if (_flatPhase < 2)
                [self setStopSessionPerformed:YES];
            if (_flatPhase == 1)
                vrelapi_session_cancel();
            return YES;
        }
    }
    xfer_log(ZVLogLevelWarning, @"Cannot stop a session that isn't running");
    return NO;
}

- (void)setTargetRate:(uint64_t)rate forSession:(ZVAbstractVrelSession *)session {
    if (![self isCurrentSession:session])
        return;
    zv::mutex_guard guard(&_runMutex);
    if (_inRun)
        vrelapi_session_set_rate(rate > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)rate);
}

- (void)persistentSession:(ZVPersistentVrelSession *)session
        addPathWithSource:(NSString *)source
              destination:(NSString *)destination {
    if ([self isCurrentSession:session]) {
        zv::mutex_guard guard(&_runMutex);
        if (_inRun) {
            vrelapi_session_persistent_add_path([source UTF8String], [destination UTF8String]);
            return;
        }
    }
    xfer_log(ZVLogLevelWarning,
             @"Cannot add src/dst pair to persistent session that isn't running");
}

/* vrelapi_session_queues_initialized while run blocks; 0 at any other time. */
- (int)queuesInitializedOfRunningSession {
    zv::mutex_guard guard(&_runMutex);
    return _inRun ? vrelapi_session_queues_initialized() : 0;
}

// ---- Parameter test ----------------------------------------------------------------

- (NSError *)testParameters:(ZVVrelSessionParameters *)parameters {
    xfer_log(ZVLogLevelInfo, [NSString stringWithFormat:@"Testing parameters %@", parameters]);
    @synchronized(self) {
        if (_currentSession != nil || _testRunning) {
            NSString *busy = @"Cannot test parameters while a session is running";
            xfer_log(ZVLogLevelWarning, busy);
            return [self transferError:busy code:EBUSY underlyingError:nil];
        }
        _testRunning = YES;
    }
    NSError *error = nil;
    int r = [self initializationSucceeded] ? 0 : [self initResultCode];
    if (r == 0) {
        vrelapi_session_params_t *params = [self lowlevelParametersForParameters:parameters
                                                                   numberOfPaths:0];
        // The login never reaches the data session, but the session's
        // definition must name sources and a destination to be made at all:
        // a session waiting for added paths and "." take their places.
        if (params != NULL) {
            params->persistent = 1;
            if (params->destination != NULL && params->destination[0] == '\0') {
                free(params->destination);
                params->destination = strdup(".");
            }
        }
        NSUUID *uuid = [[[NSUUID alloc] init] autorelease];
        r = params != NULL ? vrelapi_session_init(params, [[uuid UUIDString] UTF8String]) : ENOMEM;
        xfer_log(ZVLogLevelDebug, [NSString stringWithFormat:@"vrel_session_init returned %d", r]);
    }
    if (r != 0) {
        error = [self transferError:@"Failed to initialize session" code:r underlyingError:nil];
    } else {
        vrelapi_session_result_t res = vrelapi_session_open(VRELAPI_OPEN_TEST);
        xfer_log(ZVLogLevelDebug,
                 [NSString stringWithFormat:@"vrel_session_open returned (%d, %d, %s)", res.kind,
                                            res.code, res.message]);
        if (res.code != 0)
            error = [self transferError:[NSString stringWithFormat:@"%s", res.message]
                                   code:res.code
                        underlyingError:nil];
        // The test's session goes now: nothing of it stays behind.
        vrelapi_session_cleanup();
    }
    xfer_log(ZVLogLevelDebug,
             [NSString stringWithFormat:@"Parameter test finished with error object %@", error]);
    @synchronized(self) {
        _testRunning = NO;
    }
    return error;
}

// ---- Events -------------------------------------------------------------------------

- (void)vrelSessionCallbackForEvent:(int)event sessionState:(vrelapi_session_state_t *)state {
    if (__atomic_load_n(&_releasingFailedOpen, __ATOMIC_ACQUIRE))
        return; // the close of a session whose open failed
    ZVAbstractVrelSession *session = [[[self currentSession] retain] autorelease];
    if (session == nil)
        return; // a parameter test's session, or one that has ended
    if (state != NULL)
        [self updateSession:session fromState:state];
    switch (event) {
    case VRELAPI_EVENT_SESSION_START:
        [_startNotifier receivedSessionStartCallbackForSession:session];
        break;
    case VRELAPI_EVENT_SESSION_STOP:
        send_to_delegates(session, @selector(sessionDidEndData:));
        break;
    case VRELAPI_EVENT_FILE_START:
        send_to_delegates(session, @selector(sessionWillStartFile:));
        break;
    case VRELAPI_EVENT_FILE_STOP:
        send_to_delegates(session, @selector(sessionWillStopFile:));
        break;
    case VRELAPI_EVENT_PROGRESS:
        send_to_delegates(session, @selector(sessionProgressDidChange:));
        break;
    default:
        break;
    }
}

- (void)updateSession:(ZVAbstractVrelSession *)session fromState:(vrelapi_session_state_t *)st {
    if (session == nil || st == NULL)
        return;
    ZVVrelSessionStats *stats =
        [[ZVVrelSessionStats alloc] initWithBytesWritten:st->stats.file_bytes
                                              bytesTotal:st->stats.bytes_total
                                          bytesRemaining:st->stats.bytes_remaining
                                        bytesTransferred:st->stats.xfer_bytes
                                     microsecondsElapsed:st->stats.usec_elapsed
                                          secondsElapsed:st->stats.secs_elapsed
                                                progress:st->stats.progress
                              instantaneousBitsPerSecond:st->stats.inst_bps
                                    averageBitsPerSecond:st->stats.avg_bps
                                 averageSecondsRemaining:st->stats.avg_secs_remaining
                                           effectiveRate:0.0
                                          filesCompleted:st->files_completed
                                             filesFailed:st->files_failed
                                            filesSkipped:st->files_skipped];
    [session setStats:stats];
    [stats release];
}

// ---- Errors -------------------------------------------------------------------------

- (NSError *)transferError:(NSString *)message
                      code:(int)code
           underlyingError:(NSError *)underlying {
    NSString *text = message != nil ? message : @"";
    NSMutableDictionary *info = [NSMutableDictionary dictionary];
    [info setObject:text forKey:NSLocalizedDescriptionKey];
    [info setObject:text forKey:NSLocalizedFailureReasonErrorKey];
    if (underlying != nil)
        [info setObject:underlying forKey:NSUnderlyingErrorKey];
    return [NSError errorWithDomain:ZVVrelSessionErrorDomain code:code userInfo:info];
}

- (void)setTransferError:(NSString *)message
                    code:(int)code
         underlyingError:(NSError *)underlying
              forSession:(ZVAbstractVrelSession *)session {
    [session setLastError:[self transferError:message code:code underlyingError:underlying]];
}

- (void)setTransferErrorFromVrelapiResult:(vrelapi_session_result_t)result
                          underlyingError:(NSError *)underlying
                               forSession:(ZVAbstractVrelSession *)session {
    (void)underlying; // the flat API's result is the whole story
    [self setTransferError:[NSString stringWithFormat:@"%s", result.message]
                      code:result.code
           underlyingError:nil
                forSession:session];
}

// ---- Delegate triggers ----------------------------------------------------------------

- (void)triggerSessionWillStart {
    send_to_delegates([self currentSession], @selector(sessionWillStart:));
}

- (void)triggerSessionWillStartData {
    send_to_delegates([self currentSession], @selector(sessionWillStartData:));
}

- (void)triggerSessionProgressDidChange {
    send_to_delegates([self currentSession], @selector(sessionProgressDidChange:));
}

- (void)triggerSessionWillStartFile {
    send_to_delegates([self currentSession], @selector(sessionWillStartFile:));
}

- (void)triggerSessionWillStopFile {
    send_to_delegates([self currentSession], @selector(sessionWillStopFile:));
}

- (void)triggerSessionWillStop {
    send_to_delegates([self currentSession], @selector(sessionWillStop:));
}

- (void)triggerSessionDidEndData {
    send_to_delegates([self currentSession], @selector(sessionDidEndData:));
}

- (void)triggerSession:(ZVAbstractVrelSession *)session didEndWithState:(NSInteger)state {
    if (session == nil)
        return;
    NSArray *delegates = [NSArray arrayWithArray:[session delegates]];
    for (id delegate in delegates) {
        if (![delegate respondsToSelector:@selector(sessionDidEnd:state:)])
            continue;
        @try {
            [delegate sessionDidEnd:session state:state];
        } @catch (NSException *exception) {
            xfer_log(ZVLogLevelError,
                     [NSString stringWithFormat:@"Delegate raised %@ in sessionDidEnd:state:: %@",
                                                [exception name], [exception reason]]);
        }
    }
}

@end
