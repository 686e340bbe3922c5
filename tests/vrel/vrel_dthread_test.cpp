// The data thread's wake-up: a wake reaches an armed wait (also from
// another thread, also before the wait began), costs nothing and ends no wait
// while disarmed, is taken by the wait that sees it, and leaves the
// descriptors' own readiness as it was.
#include "vrel_dthread.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

// A generous upper bound: a wait that ends by its time-out fails the test by its result, never by
// how long it took.
constexpr uint64_t k_long_usec = 60u * 1000 * 1000;

class DthreadWake : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(vrel_dthread_wake_open(&wake_), 0); }
    void TearDown() override { vrel_dthread_wake_close(&wake_); }
    vrel_dthread_wake_t wake_ = VREL_DTHREAD_WAKE_INIT;
};

TEST_F(DthreadWake, ArmedWaitEndsOnAWakeFromAnotherThread) {
    vrel_dthread_wake_arm(&wake_);
    std::thread poster([this] { vrel_dthread_wake(&wake_); });
    int rd = -1, rd2 = -1;
    EXPECT_EQ(vrel_dthread_wait(-1, -1, &wake_, k_long_usec, &rd, &rd2), 1);
    EXPECT_EQ(rd, 0);
    EXPECT_EQ(rd2, 0);
    poster.join();
    // The wake was taken by that wait: the next one only looks and finds nothing.
    EXPECT_EQ(vrel_dthread_wait(-1, -1, &wake_, 0, nullptr, nullptr), 0);
}

TEST_F(DthreadWake, OneWakePerArming) {
    // Disarmed, a wake does nothing.
    vrel_dthread_wake(&wake_);
    EXPECT_EQ(vrel_dthread_wait(-1, -1, &wake_, 0, nullptr, nullptr), 0);
    // Armed, the first wake disarms: the second has no wait left to end, and one look takes both.
    vrel_dthread_wake_arm(&wake_);
    vrel_dthread_wake(&wake_);
    vrel_dthread_wake(&wake_);
    EXPECT_EQ(wake_.armed, 0u);
    EXPECT_EQ(vrel_dthread_wait(-1, -1, &wake_, k_long_usec, nullptr, nullptr), 1);
    EXPECT_EQ(vrel_dthread_wait(-1, -1, &wake_, 0, nullptr, nullptr), 0);
}

TEST_F(DthreadWake, DescriptorsStillTellTheirReadiness) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    vrel_dthread_wake_arm(&wake_);
    vrel_dthread_wake(&wake_);
    int rd = 0, rd2 = 0;
    EXPECT_EQ(vrel_dthread_wait(sv[0], -1, &wake_, k_long_usec, &rd, &rd2), 2);
    EXPECT_EQ(rd, 1);
    EXPECT_EQ(rd2, 0);
    // Taken by the wait: now only the datagram is there.
    EXPECT_EQ(vrel_dthread_wait(-1, sv[0], &wake_, k_long_usec, &rd, &rd2), 1);
    EXPECT_EQ(rd2, 1);
    close(sv[0]);
    close(sv[1]);
}

TEST(DthreadWakeClosed, NeitherArmsNorWakes) {
    vrel_dthread_wake_t wake = VREL_DTHREAD_WAKE_INIT;
    vrel_dthread_wake_arm(&wake);
    EXPECT_EQ(wake.armed, 0u);
    vrel_dthread_wake(&wake);
    vrel_dthread_wake(nullptr);
    EXPECT_EQ(vrel_dthread_wait(-1, -1, &wake, 0, nullptr, nullptr), 0);
    EXPECT_EQ(vrel_dthread_wake_open(nullptr), EINVAL);
    // Open twice keeps the first descriptor; close twice is harmless.
    ASSERT_EQ(vrel_dthread_wake_open(&wake), 0);
    const int fd = wake.fd;
    ASSERT_EQ(vrel_dthread_wake_open(&wake), 0);
    EXPECT_EQ(wake.fd, fd);
    vrel_dthread_wake_close(&wake);
    EXPECT_EQ(wake.fd, -1);
    vrel_dthread_wake_close(&wake);
    vrel_dthread_wake_close(nullptr);
}

} // namespace
