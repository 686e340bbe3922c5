#import "ZVLogBackendNSLog.h"

#include <gtest/gtest.h>

#include <string>

#include "support/objc_test_support.h"
#include "support/zv_log_fixture.h"

namespace {

class ZVLogBackendNSLogTest : public zvtest::ObjCTest {};

TEST_F(ZVLogBackendNSLogTest, WritesTheMessageAsItStands) {
    ZVLogBackendNSLog *backend = [[ZVLogBackendNSLog alloc] init];
    ZVLog *log = [[ZVLog alloc] initWithLogBackend:backend];
    ZVLogComponent c = {-1, "NSLG", 2};
    zvtest::StderrCapture err;
    [log component:&c level:1 log:@"%@ and 100%%", @"text"];
    [backend component:&c level:0 log:@"%d stays %s"];
    std::string said = err.stop();
    EXPECT_NE(said.find("(NSLG/W) text and 100%\n"), std::string::npos) << said;
    EXPECT_NE(said.find("%d stays %s\n"), std::string::npos) << said;
    [log release];
    [backend release];
}

} // namespace
