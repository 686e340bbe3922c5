#import "ZVVrelSession.h"

#include <gtest/gtest.h>

#include <string>

#import "ZVVrelSessionParameters.h"
#include "support/objc_test_support.h"

using zvtest::str;

namespace {

class ZVVrelSessionTest : public zvtest::ObjCTest {};

// The name and reason of what |block| raises; empty when it raises nothing.
std::pair<std::string, std::string> raised(void (^block)(void)) {
    @try {
        block();
    } @catch (NSException *e) {
        return {str([e name]), str([e reason])};
    }
    return {};
}

} // namespace

TEST_F(ZVVrelSessionTest, InitWithoutSourcesRaises) {
    auto r = raised(^{
      [[ZVVrelSession alloc]
          initWithParameters:[[[ZVVrelSessionParameters alloc] init] autorelease]];
    });
    EXPECT_EQ("Invalid ZVVrelSession init", r.first);
    EXPECT_EQ("Cannot init ZVVrelSession without sources, use initWithParameters:sources:",
              r.second);
}

TEST_F(ZVVrelSessionTest, PathFactoriesRefuseANilPath) {
    ZVVrelSessionParameters *p = [[[ZVVrelSessionParameters alloc] init] autorelease];
    for (int withDestination = 0; withDestination < 2; withDestination++) {
        auto r = raised(^{
          if (withDestination)
              [ZVVrelSession sessionWithParameters:p path:nil destination:@"/d"];
          else
              [ZVVrelSession sessionWithParameters:p path:nil];
        });
        EXPECT_EQ("RuntimeError", r.first) << withDestination;
        EXPECT_EQ("sessionWithParameters:path: cannot be called with a nil path", r.second);
    }
}

TEST_F(ZVVrelSessionTest, FactoriesKeepTheirPaths) {
    ZVVrelSessionParameters *p = [[[ZVVrelSessionParameters alloc] init] autorelease];
    struct Case {
        ZVVrelSession *session;
        NSUInteger sources, destinations;
    } cases[] = {
        {[ZVVrelSession sessionWithParameters:p
                                      sources:[NSArray arrayWithObjects:@"/a", @"/b", nil]],
         2, 0},
        {[ZVVrelSession sessionWithParameters:p
                                      sources:[NSArray arrayWithObject:@"/a"]
                                 destinations:[NSArray arrayWithObject:@"x"]],
         1, 1},
        {[ZVVrelSession sessionWithParameters:p path:@"/a"], 1, 0},
        {[ZVVrelSession sessionWithParameters:p path:@"/a" destination:@"x"], 1, 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.sources, [[c.session sources] count]);
        EXPECT_EQ(c.destinations, [[c.session destinations] count]);
        EXPECT_EQ("/a", str([[c.session sources] objectAtIndex:0]));
        EXPECT_EQ(p, [c.session parameters]);
    }
}
