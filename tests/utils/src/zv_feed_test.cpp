#include "zv_feed.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/zv_feed_fixture.h"

namespace {

using zvtest::FeedPair;
using zvtest::monotonic_s;

TEST(ZvFeedRead, PartialDataEndsAfterTimeWithoutProgress) {
    FeedPair p;
    p.peer_write(std::string(60, 'a'));
    char buf[100];
    size_t count = 0;
    double t0 = monotonic_s();
    EXPECT_EQ(zv_feed_read_timeout(&p.feed, buf, sizeof(buf), &count, 1000), 0);
    double took = monotonic_s() - t0;
    EXPECT_EQ(count, 60u);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 30.0);
}

TEST(ZvFeedRead, PeerCloseEndsAtOnce) {
    FeedPair p;
    p.peer_write(std::string(10, 'b'));
    p.close_peer();
    char buf[100];
    size_t count = 0;
    double t0 = monotonic_s();
    EXPECT_EQ(zv_feed_read_timeout(&p.feed, buf, sizeof(buf), &count, 20000), 0);
    EXPECT_EQ(count, 10u);
    EXPECT_LT(monotonic_s() - t0, 10.0);
    // Then the end of data: 0 with nothing.
    EXPECT_EQ(zv_feed_read_timeout(&p.feed, buf, sizeof(buf), &count, 20000), 0);
    EXPECT_EQ(count, 0u);
}

TEST(ZvFeedRead, NothingArrivesIsTimeout) {
    FeedPair p;
    char buf[8];
    size_t count = 9;
    double t0 = monotonic_s();
    // 450 ms are three slices of 200 ms.
    EXPECT_EQ(zv_feed_read_timeout(&p.feed, buf, sizeof(buf), &count, 450), ETIMEDOUT);
    double took = monotonic_s() - t0;
    EXPECT_EQ(count, 0u);
    EXPECT_STREQ(p.feed.errstr, "read timed out");
    EXPECT_GE(took, 0.55);
    EXPECT_LT(took, 30.0);

    // A negative time-out waits at most one slice.
    t0 = monotonic_s();
    EXPECT_EQ(zv_feed_read_timeout(&p.feed, buf, sizeof(buf), nullptr, -1), ETIMEDOUT);
    took = monotonic_s() - t0;
    EXPECT_GE(took, 0.15);
    EXPECT_LT(took, 30.0);
}

TEST(ZvFeedRead, ArgumentRules) {
    FeedPair p;
    char buf[8];
    size_t count = 0;
    EXPECT_EQ(zv_feed_read_timeout(&p.feed, buf, sizeof(buf), &count, 0), EINVAL);
    EXPECT_EQ(zv_feed_write_timeout(&p.feed, buf, sizeof(buf), &count, 0), EINVAL);
    EXPECT_EQ(zv_feed_read_timeout(&p.feed, buf, 0, &count, 100), ETIMEDOUT);
    EXPECT_STREQ(p.feed.errstr, "read timed out");
    EXPECT_EQ(zv_feed_write_timeout(&p.feed, buf, 0, &count, 100), ETIMEDOUT);
    EXPECT_STREQ(p.feed.errstr, "write timed out");
}

TEST(ZvFeedHooks, SocketHooksKeepFlagsAndText) {
    FeedPair p;
    char buf[8];
    size_t count = 5;
    EXPECT_EQ(zv_feed_read(&p.feed, buf, sizeof(buf), &count), EAGAIN);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(p.feed.flags & ZV_FEED_WAIT_READ, ZV_FEED_WAIT_READ);
    EXPECT_STREQ(p.feed.errstr, "would block");
    p.peer_write("xyz");
    size_t pending = 0;
    EXPECT_EQ(zv_feed_read_pending(&p.feed, &pending), 0);
    EXPECT_EQ(pending, 3u);
    EXPECT_EQ(zv_feed_read(&p.feed, buf, sizeof(buf), &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(p.feed.flags & ZV_FEED_WAIT_READ, 0u);
    EXPECT_STREQ(p.feed.errstr, "");
    EXPECT_EQ(zv_feed_write(&p.feed, "hey", 3, &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(p.peer_read_all(), "hey");

    zv_feed_t bad;
    zv_feed_init_from_sockets(&bad, -1, -1);
    EXPECT_EQ(zv_feed_read(&bad, buf, sizeof(buf), &count), EBADF);
    EXPECT_STREQ(bad.errstr, strerror(EBADF));
}

TEST(ZvFeedWrite, ProgressKeepsTheWriteAlive) {
    FeedPair p;
    int small = 4096;
    setsockopt(p.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(p.fd[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    const size_t total = 256 * 1024;
    std::vector<char> data(total);
    for (size_t i = 0; i < total; ++i)
        data[i] = static_cast<char>(i * 7);

    std::atomic<bool> stop{false};
    std::string received;
    std::thread reader([&] {
        char chunk[32768];
        while (!stop.load() && received.size() < total) {
            usleep(150 * 1000);
            ssize_t n;
            while ((n = read(p.fd[1], chunk, sizeof(chunk))) > 0)
                received.append(chunk, static_cast<size_t>(n));
        }
    });
    size_t count = 0;
    double t0 = monotonic_s();
    // Two slices (400 ms) without progress would end it; it takes longer in
    // total but moves bytes every 150 ms.
    int rc = zv_feed_write_timeout(&p.feed, data.data(), total, &count, 400);
    double took = monotonic_s() - t0;
    stop = true;
    reader.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(count, total);
    EXPECT_GT(took, 0.4);
    received += p.peer_read_all();
    EXPECT_EQ(received, std::string(data.begin(), data.end()));
}

TEST(ZvFeedWrite, StalledPeerEndsWithExactCount) {
    FeedPair p;
    std::vector<char> data(8 << 20, 'w');
    size_t count = 0;
    EXPECT_EQ(zv_feed_write_timeout(&p.feed, data.data(), data.size(), &count, 300), 0);
    EXPECT_GT(count, 0u);
    EXPECT_LT(count, data.size());
    EXPECT_EQ(p.peer_read_all().size(), count);
    // Now nothing fits at all: a time-out error.
    std::string fill(1 << 20, 'f');
    while (write(p.fd[0], fill.data(), fill.size()) > 0) {
    }
    EXPECT_EQ(zv_feed_write_timeout(&p.feed, data.data(), data.size(), &count, 200), ETIMEDOUT);
    EXPECT_EQ(count, 0u);
    EXPECT_STREQ(p.feed.errstr, "write timed out");
}

TEST(ZvFeedEof, PeerSeesEndWhileFeedStillReads) {
    FeedPair p;
    EXPECT_EQ(zv_feed_send_eof(&p.feed), 0);
    char c;
    zvtest::set_nonblocking(p.fd[1]);
    EXPECT_EQ(read(p.fd[1], &c, 1), 0); // end of data at the peer
    p.peer_write("still");
    char buf[5];
    size_t count = 0;
    EXPECT_EQ(zv_feed_read_timeout(&p.feed, buf, sizeof(buf), &count, 2000), 0);
    EXPECT_EQ(std::string(buf, count), "still");
}

TEST(ZvFeedPipes, WorkOverPipes) {
    int a[2];
    ASSERT_EQ(pipe(a), 0);
    zvtest::set_nonblocking(a[0]);
    zvtest::set_nonblocking(a[1]);
    zv_feed_t feed;
    zv_feed_init_from_sockets(&feed, a[0], a[1]);
    size_t count = 0;
    EXPECT_EQ(zv_feed_write_timeout(&feed, "through a pipe", 14, &count, 1000), 0);
    EXPECT_EQ(count, 14u);
    char buf[14];
    EXPECT_EQ(zv_feed_read_timeout(&feed, buf, sizeof(buf), &count, 1000), 0);
    EXPECT_EQ(std::string(buf, count), "through a pipe");
    EXPECT_EQ(zv_feed_send_eof(&feed), ENOTSOCK);
    close(a[0]);
    close(a[1]);
}

TEST(ZvFeedPipes, HighDescriptors) {
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur < 1100) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
        if (rl.rlim_cur < 1100 || setrlimit(RLIMIT_NOFILE, &rl) != 0)
            GTEST_SKIP() << "cannot raise the descriptor limit";
    }
    FeedPair p;
    int high = fcntl(p.fd[0], F_DUPFD, 1500);
    ASSERT_GE(high, 1500);
    zv_feed_t feed;
    zv_feed_init_from_sockets(&feed, high, high);
    char buf[4];
    size_t count = 0;
    EXPECT_EQ(zv_feed_read_timeout(&feed, buf, sizeof(buf), &count, 200), ETIMEDOUT);
    p.peer_write("1500");
    EXPECT_EQ(zv_feed_read_timeout(&feed, buf, sizeof(buf), &count, 2000), 0);
    EXPECT_EQ(std::string(buf, count), "1500");
    fd_set rset;
    FD_ZERO(&rset);
    struct timeval tv = {0, 0};
    EXPECT_EQ(zv_feed_select(&feed, 0, &rset, nullptr, nullptr, &tv), -EINVAL);
    close(high);
}

TEST(ZvFeedSelect, WatchesTheDirectionTheHookWaitsFor) {
    // Read side: a socket without data; write side: a socket with room.
    FeedPair rd, wr;
    zv_feed_t feed;
    zv_feed_init_from_sockets(&feed, rd.fd[0], wr.fd[0]);
    const int r = feed.rfd, w = feed.wfd;
    const int nfds = std::max(r, w) + 1;

    // A read blocked on writing (flag 2): R reported ready because W is.
    feed.flags = ZV_FEED_WAIT_WRITE;
    fd_set rset;
    FD_ZERO(&rset);
    FD_SET(r, &rset);
    struct timeval tv = {2, 0};
    int n = zv_feed_select(&feed, r + 1, &rset, nullptr, nullptr, &tv);
    EXPECT_GE(n, 1);
    EXPECT_TRUE(FD_ISSET(r, &rset));

    // A read blocked on reading (flag 1) with nothing to read: time-out.
    feed.flags = ZV_FEED_WAIT_READ;
    FD_ZERO(&rset);
    FD_SET(r, &rset);
    tv = {0, 200000};
    EXPECT_EQ(zv_feed_select(&feed, nfds, &rset, nullptr, nullptr, &tv), 0);

    // No hook waiting: the caller's sets stand, so readable data is seen.
    feed.flags = 0;
    rd.peer_write("x");
    FD_ZERO(&rset);
    FD_SET(r, &rset);
    tv = {2, 0};
    EXPECT_EQ(zv_feed_select(&feed, nfds, &rset, nullptr, nullptr, &tv), 1);
    EXPECT_TRUE(FD_ISSET(r, &rset));

    EXPECT_EQ(zv_feed_select(nullptr, nfds, &rset, nullptr, nullptr, &tv), -EINVAL);
    zv_feed_t absent;
    zv_feed_init_from_sockets(&absent, -1, w);
    EXPECT_EQ(zv_feed_select(&absent, nfds, &rset, nullptr, nullptr, &tv), -EINVAL);
}

// A transport of its own: the feed at the start of its record.
struct CountingLink {
    zv_feed_t feed;
    int would_block_left;
    int calls;
};

int counting_readv(zv_feed_t *feed, const struct iovec *iov, int count, size_t *bytes) {
    auto *link = reinterpret_cast<CountingLink *>(feed);
    ++link->calls;
    *bytes = 0;
    if (count == 0)
        return 0;
    if (link->would_block_left-- > 0) {
        // Blocked on the other direction, as an encrypted link can be.
        feed->flags = (feed->flags & ~ZV_FEED_WAIT_READ) | ZV_FEED_WAIT_WRITE;
        return EAGAIN;
    }
    memset(iov[0].iov_base, 'k', iov[0].iov_len);
    *bytes = iov[0].iov_len;
    feed->flags &= ~ZV_FEED_WAIT_WRITE;
    return 0;
}

TEST(ZvFeedHooks, OwnHookBlockedOnWritingWakesWhenWritable) {
    FeedPair rd, wr;
    CountingLink link = {};
    zv_feed_init_from_sockets(&link.feed, rd.fd[0], wr.fd[0]);
    link.feed.readv = counting_readv;
    link.would_block_left = 3;
    char buf[16];
    size_t count = 0;
    double t0 = monotonic_s();
    EXPECT_EQ(zv_feed_read_timeout(&link.feed, buf, sizeof(buf), &count, 1000), 0);
    EXPECT_EQ(count, sizeof(buf));
    EXPECT_EQ(link.calls, 4);
    // The write side was ready at once: no slice was spent waiting.
    EXPECT_LT(monotonic_s() - t0, 0.5);
}

TEST(ZvFeedStdio, CreateAndDispose) {
    zv_feed_t *feed = zv_feed_from_stdio_init();
    ASSERT_NE(feed, nullptr);
    EXPECT_EQ(feed->rfd, 0);
    EXPECT_EQ(feed->wfd, 1);
    EXPECT_NE(feed->readv, nullptr);
    EXPECT_NE(feed->writev, nullptr);
    zv_feed_from_stdio_dispose(feed);
    zv_feed_from_stdio_dispose(nullptr);
}

} // namespace
