// Helpers for the Objective-C++ suites (built with clang; see
// tests/CMakeLists.txt). They never throw C++ exceptions: the Objective-C
// runtime here cannot unwind them through Objective-C++ frames.
//
//   class MyTest : public zvtest::ObjCTest {};   // an autorelease pool per test
//   ZVTestLogBackend *logs = [[ZVTestLogBackend alloc] init];
//   ZVLog *log = [[ZVLog alloc] initWithLogBackend:logs];
//   ... [logs count], [logs messageAt:0], [logs levelAt:0] ...
#pragma once

#import <Foundation/Foundation.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>

#import "ZVLog.h"

namespace zvtest {

// Gives every test its own autorelease pool.
class ObjCTest : public ::testing::Test {
protected:
    void SetUp() override { pool_ = [[NSAutoreleasePool alloc] init]; }
    void TearDown() override {
        [pool_ release];
        pool_ = nil;
    }

private:
    NSAutoreleasePool *pool_ = nil;
};

// Polls |cond| every millisecond until it holds; false after a generous bound.
template <typename Cond> bool eventually(Cond cond) {
    for (int i = 0; i < 60000; i++) {
        if (cond())
            return true;
        usleep(1000);
    }
    return false;
}

// The UTF-8 text of |s| ("" for nil).
inline std::string str(NSString *s) {
    return s != nil ? std::string([s UTF8String]) : std::string();
}

} // namespace zvtest

// A log backend that keeps what it receives; any thread may write to it.
@interface ZVTestLogBackend : NSObject <ZVLogBackend> {
    void *_state;
    std::atomic<bool> *_deallocFlag;
}
- (void)component:(ZVLogComponent *)component level:(int)level log:(NSString *)message;
- (NSUInteger)count;
- (std::string)messageAt:(NSUInteger)index;
- (int)levelAt:(NSUInteger)index;
- (ZVLogComponent *)componentAt:(NSUInteger)index;
// Number of messages containing |needle|.
- (NSUInteger)countContaining:(const std::string &)needle;
// |flag| is set when the backend is deallocated.
- (void)setDeallocFlag:(std::atomic<bool> *)flag;
@end

// An object that sets a flag when deallocated: shows who released what.
@interface ZVDeallocProbe : NSObject {
    std::atomic<bool> *_flag;
}
- (id)initWithFlag:(std::atomic<bool> *)flag;
@end
