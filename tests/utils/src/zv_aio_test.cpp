// Tests of the asynchronous reads.
#include "zv_aio.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

// Waits up to 20 s for the read of |req| to leave EINPROGRESS; returns its state.
int settle(zv_aio_t *req) {
    // Starting at EINPROGRESS lets the loop run at least once. If the wait runs out, EINPROGRESS
    // is returned, so a caller expecting 0 fails instead of hanging.
    int rc = EINPROGRESS;
    for (int i = 0; i < 2000 && rc == EINPROGRESS; ++i) {
        rc = zv_aio_error(req);
        if (rc == EINPROGRESS)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return rc;
}

class AioTest : public ::testing::Test {
protected:
    void SetUp() override {
        tmp.write("f", "0123456789abcdef");
        fd = open(tmp.join("f").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        // TearDown also runs after a fatal failure in SetUp; fd is then still negative and must
        // not be closed.
        if (fd >= 0)
            close(fd);
    }
    zvtest::TempDir tmp;
    int fd = -1;
    zv_aio_t req{};
    char buf[32] = {};
};

TEST_F(AioTest, ReadsAtOffset) {
    // Offset 10 of the 16-byte file holds 'a', so four bytes give "abcd".
    zv_aio_init(&req, fd, 10, buf, 4);
    EXPECT_EQ(0, req.result);
    ASSERT_EQ(0, zv_aio_read(&req));
    ASSERT_EQ(0, settle(&req));
    int64_t n = -1;
    ASSERT_EQ(0, zv_aio_return(&req, &n));
    EXPECT_EQ(4, n);
    EXPECT_EQ(4, req.result);
    EXPECT_EQ("abcd", std::string(buf, 4));

    // Past the end: a finished read of 0 bytes.
    zv_aio_init(&req, fd, 100, buf, 4);
    ASSERT_EQ(0, zv_aio_read(&req));
    ASSERT_EQ(0, settle(&req));
    ASSERT_EQ(0, zv_aio_return(&req, &n));
    EXPECT_EQ(0, n);
}

// A request that failed once is reusable: a later good read reports success.
TEST_F(AioTest, SuccessAfterAFailedReadInTheSameRequest) {
    int wfd = open(tmp.join("f").c_str(), O_WRONLY);
    ASSERT_GE(wfd, 0);
    zv_aio_init(&req, wfd, 0, buf, 4);
    int rc = zv_aio_read(&req);
    // The write-only descriptor cannot be read. EBADF may come at once from zv_aio_read or later
    // through the finished request; both are accepted.
    if (rc == 0) {
        EXPECT_EQ(EBADF, settle(&req));
        // The 7 is a marker: a failed read must leave the caller's count untouched, while
        // req.result becomes -1.
        int64_t n = 7;
        EXPECT_EQ(EBADF, zv_aio_return(&req, &n));
        EXPECT_EQ(7, n);
        EXPECT_EQ(-1, req.result);
        EXPECT_EQ(EBADF, req.error);
    } else {
        EXPECT_EQ(EBADF, rc);
    }
    close(wfd);

    zv_aio_init(&req, fd, 0, buf, 4);
    ASSERT_EQ(0, zv_aio_read(&req));
    ASSERT_EQ(0, settle(&req));
    int64_t n = 0;
    EXPECT_EQ(0, zv_aio_return(&req, &n));
    EXPECT_EQ(4, n);
    // The EBADF of the earlier attempt must not linger in the reused request.
    EXPECT_EQ(0, req.error);
}

TEST_F(AioTest, CancelOfAFinishedReadIsNoError) {
    zv_aio_init(&req, fd, 0, buf, 8);
    ASSERT_EQ(0, zv_aio_read(&req));
    ASSERT_EQ(0, settle(&req));
    // The cancel comes before the result is collected, so the 8 bytes must still be reported
    // afterwards.
    EXPECT_EQ(0, zv_aio_cancel(&req));
    int64_t n = 0;
    EXPECT_EQ(0, zv_aio_return(&req, &n));
    EXPECT_EQ(8, n);

    // This request is never submitted; cancelling it with descriptor -1 must return EBADF and also
    // store it in req.error.
    zv_aio_init(&req, -1, 0, buf, 8);
    EXPECT_EQ(EBADF, zv_aio_cancel(&req));
    EXPECT_EQ(EBADF, req.error);
}

// Collecting a read that still runs must not release it under the system.
TEST_F(AioTest, ReturnWhileRunningIsRefused) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    // An empty pipe whose write end is open keeps the read pending until the write below, so
    // EINPROGRESS does not depend on timing.
    zv_aio_init(&req, p[0], 0, buf, 4);
    ASSERT_EQ(0, zv_aio_read(&req));
    int64_t n = 0;
    EXPECT_EQ(EINPROGRESS, zv_aio_error(&req));
    EXPECT_EQ(EINPROGRESS, zv_aio_return(&req, &n));
    ASSERT_EQ(4, write(p[1], "wxyz", 4));
    ASSERT_EQ(0, settle(&req));
    // The refused call must leave the request intact, so the same one is collected here.
    ASSERT_EQ(0, zv_aio_return(&req, &n));
    EXPECT_EQ(4, n);
    EXPECT_EQ("wxyz", std::string(buf, 4));
    close(p[0]);
    close(p[1]);
}

} // namespace
