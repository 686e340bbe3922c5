/*
 * ZVParametersConnectionTest.h - checks a parameters object before
 * anything is transferred: the engine logs in over SSH with it, without
 * starting the data session, and reports the first failure
 * (-[ZVTransferEngine testParameters:]). A test while a session runs is
 * refused with EBUSY and leaves that session alone.
 *
 * Memory: manual reference counting.
 */
#ifndef ZVPARAMETERSCONNECTIONTEST_H
#define ZVPARAMETERSCONNECTIONTEST_H

#import <Foundation/Foundation.h>

#include "zv_defs.h"

@class ZVVrelSessionParameters;

/* Blocks of testAsyncWithSuccess:failure:. */
typedef void (^ZVConnectionTestSuccessBlock)(void);
typedef void (^ZVConnectionTestFailureBlock)(NSError *error);

ZV_EXPORT @interface ZVParametersConnectionTest : NSObject { ZVVrelSessionParameters *_parameters; }

/* The parameters under test (held strongly). */
@property(readonly, retain) ZVVrelSessionParameters *parameters;

- (id)initWithParameters:(ZVVrelSessionParameters *)parameters;
/* Runs the test on the calling thread: YES, or NO with the error stored through |error| (may be
 * NULL). */
- (BOOL)testWithError:(NSError **)error;
/*
 * Runs the test on a global-queue thread and then calls |success| or
 * |failure| (with the error) there. Both blocks must be given; a missing
 * one makes the call do nothing but log (XFER, level 0).
 */
- (void)testAsyncWithSuccess:(ZVConnectionTestSuccessBlock)success
                     failure:(ZVConnectionTestFailureBlock)failure;

@end

#endif /* ZVPARAMETERSCONNECTIONTEST_H */
