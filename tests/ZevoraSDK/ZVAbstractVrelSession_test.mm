#import "ZVAbstractVrelSession.h"

#include <gtest/gtest.h>

#include <string>

#import "ZVPersistentVrelSession.h"
#import "ZVTransferEngine.h"
#import "ZVVrelSessionParameters.h"
#import "ZVVrelSessionStats.h"
#include "support/objc_test_support.h"

using zvtest::str;

namespace {

class ZVAbstractVrelSessionTest : public zvtest::ObjCTest {};

} // namespace

TEST_F(ZVAbstractVrelSessionTest, FreshSessionState) {
    ZVVrelSessionParameters *p = [ZVVrelSessionParameters uploadSessionWithHost:@"h" user:@"u"];
    [p setInitialTargetRate:12000000000ULL]; // above 32 bits
    ZVPersistentVrelSession *s = [ZVPersistentVrelSession sessionWithParameters:p];
    EXPECT_NE(nil, [s uuid]);
    EXPECT_EQ(nil, [s transferUUID]);
    EXPECT_EQ(nil, [s lastError]);
    EXPECT_EQ(12000000000ULL, [s targetRate]);
    EXPECT_EQ(0u, [[s delegates] count]);
    EXPECT_EQ(0u, [[s userInfo] count]);
    EXPECT_EQ(0u, [[s stats] bytesWritten]);
    EXPECT_EQ("<ZVPersistentVrelSession parameters: user: 'u', host: 'h', sshPort: '22', udpPort: "
              "'33001', destinationPath: '' | stats: bytes: 0/0, progress: 0.00, s elapsed: "
              "0.00s, avg s remaining: 0.00s, avg bps: 0.00, eff rate: 0.00, files "
              "completed/failed/skipped: 0/0/0>",
              str([s description]));

    ZVPersistentVrelSession *bare = [ZVPersistentVrelSession sessionWithParameters:nil];
    EXPECT_EQ(0u, [bare targetRate]);
    EXPECT_FALSE([[s uuid] isEqual:[bare uuid]]);
}

TEST_F(ZVAbstractVrelSessionTest, IdleSessionKeepsItsRateForTheNextStart) {
    ZVVrelSessionParameters *p = [ZVVrelSessionParameters uploadSessionWithHost:@"h" user:@"u"];
    ZVPersistentVrelSession *s = [ZVPersistentVrelSession sessionWithParameters:p];
    [s setTargetRate:10000000000ULL];
    EXPECT_EQ(10000000000ULL, [s targetRate]);
    EXPECT_EQ(0u, [p initialTargetRate]); // only the session's own rate changed
    EXPECT_EQ(nil, [[ZVTransferEngine sharedTransferEngine] currentSession]);

    vrelapi_session_params_t *r =
        [[ZVTransferEngine sharedTransferEngine] lowlevelParametersForSession:s];
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(10000000000ULL, r->target_rate);
    vrelapi_session_parameters_destroy(r);
}

TEST_F(ZVAbstractVrelSessionTest, EveryStartMakesANewTransferUUID) {
    ZVPersistentVrelSession *s = [ZVPersistentVrelSession sessionWithParameters:nil];
    [s generateNewTransferUUID];
    NSUUID *first = [[[s transferUUID] retain] autorelease];
    ASSERT_NE(nil, first);
    [s generateNewTransferUUID];
    EXPECT_FALSE([first isEqual:[s transferUUID]]);
}
