/*
 * ZVParametersConnectionTest.mm - a login test of a parameters object.
 */
#import "ZVParametersConnectionTest.h"

#include <Block.h>

#import "ZVLog.h"
#import "ZVTransferEngine.h"
#import "ZVVrelSessionParameters.h"
#include "zv_dispatch_blocks.h"

@implementation ZVParametersConnectionTest

@synthesize parameters = _parameters;

- (id)initWithParameters:(ZVVrelSessionParameters *)parameters {
    self = [super init];
    if (self != nil)
        _parameters = [parameters retain];
    return self;
}

- (void)dealloc {
    [_parameters release];
    [super dealloc];
}

- (BOOL)testWithError:(NSError **)error {
    NSError *failure = [[ZVTransferEngine sharedTransferEngine] testParameters:_parameters];
    if (failure == nil)
        return YES;
    if (error != NULL)
        *error = failure;
    return NO;
}

- (void)testAsyncWithSuccess:(ZVConnectionTestSuccessBlock)success
                     failure:(ZVConnectionTestFailureBlock)failure {
    if (success == nil || failure == nil) {
        [[ZVLog defaultLog] component:&ZL_XFER
                                level:ZVLogLevelError
                                  log:@"testAsyncWithSuccess:failure: needs both blocks"];
        return;
    }
    // The queued block outlives this call: it holds the test and its own block copies.
    [self retain];
    ZVConnectionTestSuccessBlock ok = Block_copy(success);
    ZVConnectionTestFailureBlock fail = Block_copy(failure);
    int rc = zv_dispatch_async(zv_dispatch_get_global_queue(), ^{
      NSError *error = nil;
      if ([self testWithError:&error])
          ok();
      else
          fail(error);
      Block_release(ok);
      Block_release(fail);
      [self release];
    });
    if (rc != 0) {
        fail([[ZVTransferEngine sharedTransferEngine] transferError:@"Failed to queue the test"
                                                               code:rc
                                                    underlyingError:nil]);
        Block_release(ok);
        Block_release(fail);
        [self release];
    }
}

@end
