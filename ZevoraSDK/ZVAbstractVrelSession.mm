/*
 * ZVAbstractVrelSession.mm - the common base of the session classes.
 */
#import "ZVAbstractVrelSession.h"

#include <Block.h>

#import "ZVTransferEngine.h"
#import "ZVVrelSessionParameters.h"
#import "ZVVrelSessionStats.h"
#include "zv_dispatch_blocks.h"

@implementation ZVAbstractVrelSession

@synthesize uuid = _uuid;
@synthesize parameters = _parameters;
@synthesize delegates = _delegates;
@synthesize transferUUID = _transferUUID;
@synthesize stats = _stats;
@synthesize lastError = _lastError;
@synthesize userInfo = _userInfo;

- (id)initWithParameters:(ZVVrelSessionParameters *)parameters {
    self = [super init];
    if (self != nil) {
        _uuid = [[NSUUID alloc] init];
        _parameters = [parameters retain];
        _delegates = [[NSMutableArray alloc] init];
        _transferUUID = nil;
        _targetRate = parameters != nil ? [parameters initialTargetRate] : 0;
        _stats = [[ZVVrelSessionStats alloc] init];
        _lastError = nil;
        _userInfo = [[NSMutableDictionary alloc] init];
    }
    return self;
}

- (void)dealloc {
    [_uuid release];
    [_parameters release];
    [_delegates release];
    [_transferUUID release];
    [_stats release];
    [_lastError release];
    [_userInfo release];
    [super dealloc];
}

- (uint64_t)targetRate {
    return __atomic_load_n(&_targetRate, __ATOMIC_RELAXED);
}

- (void)setTargetRate:(uint64_t)rate {
    [[ZVTransferEngine sharedTransferEngine] setTargetRate:rate forSession:self];
    __atomic_store_n(&_targetRate, rate, __ATOMIC_RELAXED);
}

- (void)start {
    [[ZVTransferEngine sharedTransferEngine] startSession:self sessionEnd:nil];
}

- (void)startAsync {
    [self startAsyncWithSessionEnd:nil];
}

- (void)startAsyncWithSessionEnd:(ZVSessionEndBlock)block {
    ZVTransferEngine *engine = [ZVTransferEngine sharedTransferEngine];
    // The queued block runs after this call returns: it holds the session
    // and its own copy of the end block (Block_copy does not retain here).
    [self retain];
    ZVSessionEndBlock end = block != nil ? Block_copy(block) : (ZVSessionEndBlock)NULL;
    int rc = zv_dispatch_async(zv_dispatch_get_global_queue(), ^{
      [engine startSessionReportingBusy:self sessionEnd:end];
      if (end != nil)
          Block_release(end);
      [self release];
    });
    if (rc != 0) {
        [self setLastError:[engine transferError:@"Failed to queue the session start"
                                            code:rc
                                 underlyingError:nil]];
        if (end != nil)
            end(self, ZVSessionEndStateError);
        if (end != nil)
            Block_release(end);
        [self release];
    }
}

- (BOOL)stop {
    return [[ZVTransferEngine sharedTransferEngine] stopSession:self];
}

- (void)generateNewTransferUUID {
    NSUUID *fresh = [[NSUUID alloc] init];
    [self setTransferUUID:fresh];
    [fresh release];
}

- (NSString *)description {
    return [NSString
        stringWithFormat:@"<%@ parameters: %@ | stats: %@>", NSStringFromClass([self class]),
                         [_parameters parametersDescription], [[self stats] statsDescription]];
}

@end
