// A session delegate for the Objective-C++ suites that records every
// operation it receives, in order, with the thread it came on.
//
//   ZVRecordingDelegate *d = [[[ZVRecordingDelegate alloc] init] autorelease];
//   [[session delegates] addObject:d];
//   ... run ...
//   d.calls() == {"willStart", "didEnd:1"}; d.onCaller("willStart")
//
// Names: willStart, willStartData, willStartFile, progress, willStopFile,
// didEndData, willStop, didEnd:<state>. Operations whose repetition depends
// on timing (progress) are recorded but left out of names().
#pragma once

#import <Foundation/Foundation.h>

#include <pthread.h>

#include <string>
#include <vector>

#import "ZVAbstractVrelSession.h"

// Run on the thread of sessionWillStartData:, with the session.
typedef void (^ZVRecordingHook)(ZVAbstractVrelSession *session);

@interface ZVRecordingDelegate : NSObject <ZVVrelSessionDelegate> {
    void *_state;
}
// The thread whose calls count as "on the caller" (default: the creating thread).
- (void)setCallerThread:(pthread_t)thread;
// Runs |hook| (copied) inside sessionWillStartData:.
- (void)setDataStartHook:(ZVRecordingHook)hook;
// Every name recorded, in order.
- (std::vector<std::string>)calls;
// The names without progress.
- (std::vector<std::string>)names;
// How often |name| was recorded.
- (size_t)countOf:(const std::string &)name;
// Whether every call named |name| came on the caller thread.
- (bool)onCaller:(const std::string &)name;
// Whether at least one call named |name| came on another thread.
- (bool)offCaller:(const std::string &)name;
@end

// A delegate that implements nothing but sessionDidEnd:state:.
@interface ZVEndOnlyDelegate : NSObject {
    int _ends;
}
- (void)sessionDidEnd:(ZVAbstractVrelSession *)session state:(NSInteger)state;
- (int)ends;
@end
