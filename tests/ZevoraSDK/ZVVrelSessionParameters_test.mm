#import "ZVVrelSessionParameters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/objc_test_support.h"
#include "vrel_session_def.h"

using zvtest::str;

namespace {

class ZVVrelSessionParametersTest : public zvtest::ObjCTest {};

// Every default of the class, checked on |p|.
void expect_defaults(ZVVrelSessionParameters *p, const char *which) {
    EXPECT_EQ(22, [p sshPort]) << which;
    EXPECT_EQ(33001, [p udpPort]) << which;
    EXPECT_EQ("", str([p destinationPath])) << which;
    EXPECT_EQ("", str([p password])) << which;
    EXPECT_EQ("", str([p privateKeyFilename])) << which;
    EXPECT_EQ("", str([p privateKeyPassphrase])) << which;
    EXPECT_EQ("", str([p token])) << which;
    EXPECT_FALSE([p earEnabled]) << which;
    EXPECT_EQ("", str([p earPassphrase])) << which;
    EXPECT_EQ(2, [p rateControlAlgorithm]) << which;
    EXPECT_EQ(1, [p encryptionCipher]) << which;
    EXPECT_EQ(0, [p datagramSize]) << which;
    EXPECT_FALSE([p usePMTUDiscover]) << which;
    EXPECT_EQ(0u, [p initialTargetRate]) << which;
    EXPECT_EQ(0u, [p minTargetRate]) << which;
    EXPECT_EQ(0u, [p bandwidthCap]) << which;
    EXPECT_EQ(1, [p ratePolicy]) << which;
    EXPECT_EQ("", str([p cookie])) << which;
    EXPECT_EQ("{}", str([p tags])) << which;
    EXPECT_EQ(8, [p createPolicy]) << which;
    EXPECT_EQ(4, [p resumePolicy]) << which;
    EXPECT_EQ(1, [p overwritePolicy]) << which;
    EXPECT_EQ(VREL_PRECALC_YES, [p precalc]) << which;
}

} // namespace

TEST_F(ZVVrelSessionParametersTest, EveryWayOfMakingOneGivesTheDefaults) {
    struct Case {
        const char *which;
        ZVVrelSessionParameters *p;
        NSInteger direction;
        const char *host;
        const char *user;
    } cases[] = {
        {"init", [[[ZVVrelSessionParameters alloc] init] autorelease], 1, "", ""},
        {"initWithDirection",
         [[[ZVVrelSessionParameters alloc] initWithDirection:2 host:@"h1" user:@"u1"] autorelease],
         2, "h1", "u1"},
        {"upload", [ZVVrelSessionParameters uploadSessionWithHost:@"h2" user:@"u2"], 1, "h2", "u2"},
        {"download", [ZVVrelSessionParameters downloadSessionWithHost:@"h3" user:@"u3"], 2, "h3",
         "u3"},
        {"sessionWithDirection",
         [ZVVrelSessionParameters sessionWithDirection:7 host:@"h4" user:@"u4"], 7, "h4", "u4"},
    };
    for (const Case &c : cases) {
        ASSERT_NE(nil, c.p) << c.which;
        EXPECT_EQ(c.direction, [c.p direction]) << c.which;
        EXPECT_EQ(c.host, str([c.p host])) << c.which;
        EXPECT_EQ(c.user, str([c.p user])) << c.which;
        expect_defaults(c.p, c.which);
    }
}

TEST_F(ZVVrelSessionParametersTest, Descriptions) {
    ZVVrelSessionParameters *p = [ZVVrelSessionParameters uploadSessionWithHost:@"h" user:@"u"];
    EXPECT_EQ("user: 'u', host: 'h', sshPort: '22', udpPort: '33001', destinationPath: ''",
              str([p parametersDescription]));
    EXPECT_EQ("<ZVVrelSessionParameters user: 'u', host: 'h', sshPort: '22', udpPort: '33001', "
              "destinationPath: ''>",
              str([p description]));
    [p setSshPort:2222];
    [p setUdpPort:40001];
    [p setDestinationPath:@"/in box"];
    EXPECT_EQ("<ZVVrelSessionParameters user: 'u', host: 'h', sshPort: '2222', udpPort: '40001', "
              "destinationPath: '/in box'>",
              str([p description]));
}

// Rates are bits per second in 64 bits: nothing above 2^31 or 2^32 is cut.
TEST_F(ZVVrelSessionParametersTest, RatesKeepAll64Bits) {
    const uint64_t rates[] = {10000000000ull, 4294967296ull, 2147483648ull, UINT64_MAX};
    ZVVrelSessionParameters *p = [[[ZVVrelSessionParameters alloc] init] autorelease];
    for (uint64_t r : rates) {
        [p setInitialTargetRate:r];
        [p setMinTargetRate:r - 1];
        [p setBandwidthCap:r];
        EXPECT_EQ(r, [p initialTargetRate]);
        EXPECT_EQ(r - 1, [p minTargetRate]);
        EXPECT_EQ(r, [p bandwidthCap]);
    }
}

TEST_F(ZVVrelSessionParametersTest, TextsAreCopiedAndReleased) {
    NSMutableString *host = [NSMutableString stringWithString:@"before"];
    ZVVrelSessionParameters *p = [[ZVVrelSessionParameters alloc] initWithDirection:1
                                                                               host:host
                                                                               user:@"u"];
    NSMutableString *tags = [NSMutableString stringWithString:@"{\"a\":1}"];
    [p setTags:tags];
    [host setString:@"after"];
    [tags setString:@"[]"];
    EXPECT_EQ("before", str([p host]));
    EXPECT_EQ("{\"a\":1}", str([p tags]));

    // The cookie is held, and let go with the parameters.
    std::atomic<bool> gone{false};
    ZVDeallocProbe *probe = [[ZVDeallocProbe alloc] initWithFlag:&gone];
    [p setCookie:(NSString *)probe];
    [probe release];
    EXPECT_FALSE(gone.load());
    [p release];
    EXPECT_TRUE(gone.load());
}
