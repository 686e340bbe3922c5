// Parameter tests through a closed port and the real sshd: the first
// failure with its code and text, success without an error, and the
// asynchronous form on a queue thread. (A test while a session runs is
// refused: see the transfer engine's suite.)
#import "ZVParametersConnectionTest.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#import "ZVTransferEngine.h"
#import "ZVVrelSessionParameters.h"
#include "vrelapi_session.h"
#include "support/loopback_port.h"
#include "support/objc_test_support.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"

using zvtest::str;

namespace {

NSString *ns(const std::string &s) {
    return [NSString stringWithUTF8String:s.c_str()];
}

class ZVParametersConnectionTestTest : public zvtest::ObjCTest {};

} // namespace

TEST_F(ZVParametersConnectionTestTest, UnreachableHost) {
    zvtest::LoopbackPort refusing(zvtest::LoopbackPort::refusing);
    ASSERT_GT(refusing.port, 0);
    ZVVrelSessionParameters *p = [ZVVrelSessionParameters uploadSessionWithHost:@"127.0.0.1"
                                                                           user:@"nobody"];
    [p setSshPort:refusing.port];
    ZVParametersConnectionTest *t =
        [[[ZVParametersConnectionTest alloc] initWithParameters:p] autorelease];
    NSError *error = nil;
    EXPECT_FALSE([t testWithError:&error]);
    ASSERT_NE(nil, error);
    EXPECT_EQ("ZVVrelSessionError", str([error domain]));
    EXPECT_EQ(1, [error code]);
    EXPECT_EQ("failed to connect to remote host", str([error localizedDescription]));
    EXPECT_FALSE([t testWithError:NULL]); // no error pointer is fine
    // The test left no session of the flat API behind.
    EXPECT_EQ(nil, [[ZVTransferEngine sharedTransferEngine] currentSession]);
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, vrelapi_session_queues_initialized());
    testing::internal::GetCapturedStdout();

    // The asynchronous form reports on a queue thread.
    std::atomic<int> outcome{0}; // 1 success, 2 failure
    std::atomic<long> code{0};
    std::atomic<bool> other_thread{false};
    const pthread_t me = pthread_self();
    std::atomic<int> *po = &outcome;
    std::atomic<long> *pc = &code;
    std::atomic<bool> *pt = &other_thread;
    [t
        testAsyncWithSuccess:^{
          *po = 1;
        }
        failure:^(NSError *e) {
          *pc = [e code];
          *pt = pthread_equal(me, pthread_self()) == 0;
          *po = 2;
        }];
    ASSERT_TRUE(zvtest::eventually([&] { return outcome.load() != 0; }));
    EXPECT_EQ(2, outcome.load());
    EXPECT_EQ(1, code.load());
    EXPECT_TRUE(other_thread.load());
}

TEST_F(ZVParametersConnectionTestTest, ThroughTheRealSshd) {
    ZV_REQUIRE_SSHD();
    zvtest::SshdServer sshd;
    ASSERT_TRUE(sshd.ok()) << sshd.error();
    zvtest::TempDir home;
    ASSERT_EQ(setenv("HOME", home.path().c_str(), 1), 0);
    unsetenv("SSH_AUTH_SOCK");
    home.write(".ssh/known_hosts", sshd.known_hosts_line() + "\n");
    ZVVrelSessionParameters *p = [ZVVrelSessionParameters uploadSessionWithHost:@"127.0.0.1"
                                                                           user:ns(sshd.user())];
    [p setSshPort:sshd.port()];
    struct Case {
        std::string password;
        bool ok;
        long code;
        std::string text;
    } cases[] = {
        {"not-the-password", false, 2, "SSH authentication failed"},
        {sshd.password(), true, 0, ""},
    };
    for (const Case &c : cases) {
        [p setPassword:ns(c.password)];
        ZVParametersConnectionTest *t =
            [[[ZVParametersConnectionTest alloc] initWithParameters:p] autorelease];
        NSError *error = nil;
        EXPECT_EQ(c.ok, (bool)[t testWithError:&error]) << c.text;
        EXPECT_EQ(c.code, error != nil ? [error code] : 0);
        EXPECT_EQ(c.text, str([error localizedDescription]));
    }
}
