#include "zv_feed.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "support/zv_feed_fixture.h"
#include "zv_feed_channel.h"

namespace {

using zvtest::FeedPair;

// A socket feed whose hooks are watched: every call that would block is
// counted, so a test sees how many slices a blocking call waited through
// instead of timing it. |on_write_stall| (when set) may move the peer along
// when the write hook is about to report its |stalled|-th EAGAIN in a row; it
// returns true when the hook should try again at once.
struct WatchedFeed {
    zv_feed_t feed; // first: the hooks are handed its address
    zv_feed_hook_t socket_readv = nullptr;
    zv_feed_hook_t socket_writev = nullptr;
    int read_would_block = 0;
    int write_stalled = 0; // EAGAINs in a row since the last progress
    const std::function<bool(int stalled)> *on_write_stall = nullptr;

    WatchedFeed(int rfd, int wfd) {
        zv_feed_init_from_sockets(&feed, rfd, wfd);
        socket_readv = feed.readv;
        socket_writev = feed.writev;
        feed.readv = readv;
        feed.writev = writev;
    }
    ~WatchedFeed() { zv_feed_fini(&feed); }
    WatchedFeed(const WatchedFeed &) = delete;
    WatchedFeed &operator=(const WatchedFeed &) = delete;

    static int readv(zv_feed_t *feed, const struct iovec *iov, int count, size_t *bytes) {
        auto *self = reinterpret_cast<WatchedFeed *>(feed);
        int rc = self->socket_readv(feed, iov, count, bytes);
        if (rc == EAGAIN)
            ++self->read_would_block;
        return rc;
    }
    static int writev(zv_feed_t *feed, const struct iovec *iov, int count, size_t *bytes) {
        auto *self = reinterpret_cast<WatchedFeed *>(feed);
        for (;;) {
            int rc = self->socket_writev(feed, iov, count, bytes);
            if (rc != EAGAIN) {
                self->write_stalled = 0;
                return rc;
            }
            ++self->write_stalled;
            if (!self->on_write_stall || !(*self->on_write_stall)(self->write_stalled))
                return rc;
        }
    }
};
// The hooks turn the feed's address back into the record's.
static_assert(std::is_standard_layout_v<WatchedFeed> && offsetof(WatchedFeed, feed) == 0);

TEST(ZvFeedRead, PartialDataEndsAfterTimeWithoutProgress) {
    FeedPair p;
    WatchedFeed w(p.fd[0], p.fd[0]);
    p.peer_write(std::string(60, 'a'));
    char buf[100];
    size_t count = 0;
    EXPECT_EQ(zv_feed_read_timeout(&w.feed, buf, sizeof(buf), &count, 1000), 0);
    EXPECT_EQ(count, 60u);
    // 1000 ms are five slices: five empty waits, and the sixth would-block
    // ends the read.
    EXPECT_EQ(w.read_would_block, 6);
}

// A transport that hands out one byte per call, a little at a time, and never blocks: the
// time without progress never runs out, only the bound on the whole read ends it.
struct DrippingFeed {
    zv_feed_t feed; // first: the hooks are handed its address
    int calls = 0;
    DrippingFeed() {
        zv_feed_init_from_sockets(&feed, -1, -1);
        feed.readv = readv;
    }
    static int readv(zv_feed_t *feed, const struct iovec *iov, int count, size_t *bytes) {
        auto *self = reinterpret_cast<DrippingFeed *>(feed);
        ++self->calls;
        usleep(20000);
        if (count < 1 || iov[0].iov_len == 0)
            return EINVAL;
        static_cast<char *>(iov[0].iov_base)[0] = 'd';
        *bytes = 1;
        return 0;
    }
};
static_assert(std::is_standard_layout_v<DrippingFeed> && offsetof(DrippingFeed, feed) == 0);

TEST(ZvFeedRead, WholeReadIsBoundedHoweverBytesDrip) {
    // 1000 bytes at 20 ms each would take 20 s; the whole read has 200 ms.
    DrippingFeed d;
    char buf[1000];
    size_t count = 0;
    EXPECT_EQ(zv_feed_read_within(&d.feed, buf, sizeof(buf), &count, 1000, 200), 0);
    EXPECT_GE(count, 1u);
    EXPECT_LT(count, sizeof(buf));
    EXPECT_EQ(static_cast<size_t>(d.calls), count);
    // The same transport read with only the time without progress goes on to the end.
    DrippingFeed all;
    char small[8];
    EXPECT_EQ(zv_feed_read_timeout(&all.feed, small, sizeof(small), &count, 1000), 0);
    EXPECT_EQ(count, sizeof(small));
}

TEST(ZvFeedRead, WholeReadBoundKeepsTheOtherRules) {
    FeedPair p;
    char buf[16];
    size_t count = 7;
    EXPECT_EQ(zv_feed_read_within(&p.feed, buf, sizeof(buf), &count, 1000, 0), EINVAL);
    EXPECT_EQ(zv_feed_read_within(&p.feed, buf, sizeof(buf), &count, 200, 5000), ETIMEDOUT);
    EXPECT_EQ(count, 0u);
    p.peer_write(std::string(16, 'w'));
    EXPECT_EQ(zv_feed_read_within(&p.feed, buf, sizeof(buf), &count, 1000, 5000), 0);
    EXPECT_EQ(count, 16u);
    p.peer_write(std::string(3, 'w'));
    p.close_peer();
    EXPECT_EQ(zv_feed_read_within(&p.feed, buf, sizeof(buf), &count, 1000, 5000), 0);
    EXPECT_EQ(count, 3u);
}

TEST(ZvFeedRead, PeerCloseEndsAtOnce) {
    FeedPair p;
    WatchedFeed w(p.fd[0], p.fd[0]);
    p.peer_write(std::string(10, 'b'));
    p.close_peer();
    char buf[100];
    size_t count = 0;
    EXPECT_EQ(zv_feed_read_timeout(&w.feed, buf, sizeof(buf), &count, 20000), 0);
    EXPECT_EQ(count, 10u);
    // Then the end of data: 0 with nothing.
    EXPECT_EQ(zv_feed_read_timeout(&w.feed, buf, sizeof(buf), &count, 20000), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(w.read_would_block, 0); // never waited for more
}

TEST(ZvFeedRead, NothingArrivesIsTimeout) {
    FeedPair p;
    struct Case {
        int32_t tmout; // ms
        int slices;
    } cases[] = {
        {450, 3}, // rounded up to whole slices of 200 ms
        {200, 1},
        {-1, 1}, // a negative time-out waits at most one slice
    };
    for (const auto &c : cases) {
        WatchedFeed w(p.fd[0], p.fd[0]);
        char buf[8];
        size_t count = 9;
        EXPECT_EQ(zv_feed_read_timeout(&w.feed, buf, sizeof(buf), &count, c.tmout), ETIMEDOUT)
            << c.tmout;
        EXPECT_EQ(count, 0u);
        EXPECT_STREQ(w.feed.errstr, "read timed out");
        EXPECT_EQ(w.read_would_block, c.slices + 1) << c.tmout;
    }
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
    // What the socket holds before a writer blocks.
    std::string fill(1 << 16, 'f');
    size_t room = 0;
    ssize_t n;
    while ((n = write(p.fd[0], fill.data(), fill.size())) > 0)
        room += static_cast<size_t>(n);
    ASSERT_GT(room, 0u);
    ASSERT_EQ(p.peer_read_all().size(), room);

    // Several times what the socket holds, so the write blocks again and again.
    const size_t total = 4 * room + 1;
    std::vector<char> data(total);
    for (size_t i = 0; i < total; ++i)
        data[i] = static_cast<char>(i * 7);

    // The peer reads only when the write has waited through its whole
    // time-out: 400 ms are two slices, and a third would-block in a row
    // would end the write. Nothing else reads, so each wait is a full
    // empty slice.
    const int slices = 2;
    std::string received;
    int rescues = 0;
    const std::function<bool(int)> read_when_about_to_time_out = [&](int stalled) {
        if (stalled <= slices)
            return false;
        received += p.peer_read_all();
        ++rescues;
        return true;
    };
    WatchedFeed w(p.fd[0], p.fd[0]);
    w.on_write_stall = &read_when_about_to_time_out;
    size_t count = 0;
    EXPECT_EQ(zv_feed_write_timeout(&w.feed, data.data(), total, &count, 400), 0);
    EXPECT_EQ(count, total);
    // Progress after each full time-out without any gave the time back:
    // the write outlasted its time-out several times over.
    EXPECT_GE(rescues, 2);
    received += p.peer_read_all();
    EXPECT_EQ(received.size(), total);
    EXPECT_TRUE(received == std::string(data.begin(), data.end())) << "the bytes differ";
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

// The wait a work loop makes for the peer: the feed's progress (with the direction logic of
// zv_feed_select) or a wake descriptor, whose bytes it leaves to the caller.
TEST(ZvFeedWait, ReadableFeedOrWakeDescriptor) {
    FeedPair rd, wr, wake;
    zv_feed_t feed;
    zv_feed_init_from_sockets(&feed, rd.fd[0], wr.fd[0]);

    EXPECT_EQ(zv_feed_wait_readable(&feed, wake.fd[0], 0), 0);
    EXPECT_EQ(zv_feed_wait_readable(&feed, -1, 0), 0);

    wake.peer_write("w");
    EXPECT_EQ(zv_feed_wait_readable(&feed, wake.fd[0], 2000), 2);
    EXPECT_EQ(zv_feed_wait_readable(&feed, wake.fd[0], 2000), 2); // left unread

    // The feed first, whatever the wake descriptor says.
    rd.peer_write("x");
    EXPECT_EQ(zv_feed_wait_readable(&feed, wake.fd[0], 2000), 1);
    EXPECT_EQ(zv_feed_wait_readable(&feed, -1, 2000), 1);

    // A read blocked on writing waits for the write side, which has room.
    FeedPair quiet;
    zv_feed_t blocked;
    zv_feed_init_from_sockets(&blocked, quiet.fd[0], wr.fd[0]);
    EXPECT_EQ(zv_feed_wait_readable(&blocked, -1, 0), 0);
    blocked.flags = ZV_FEED_WAIT_WRITE;
    EXPECT_EQ(zv_feed_wait_readable(&blocked, -1, 2000), 1);

    EXPECT_EQ(zv_feed_wait_readable(nullptr, -1, 0), -EINVAL);
    zv_feed_t absent;
    zv_feed_init_from_sockets(&absent, -1, wr.fd[0]);
    EXPECT_EQ(zv_feed_wait_readable(&absent, wake.fd[0], 0), -EINVAL);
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
    // One slice only: a wait that went by empty would end the read. The
    // write side is ready at once, so three would-blocks cost no slice.
    EXPECT_EQ(zv_feed_read_timeout(&link.feed, buf, sizeof(buf), &count, 200), 0);
    EXPECT_EQ(count, sizeof(buf));
    EXPECT_EQ(link.calls, 4);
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

/* Looking at what waits takes nothing; only a plain socket's bytes are there to look at. */
TEST(ZvFeedPeek, LooksWithoutTakingAndOnlyAtPlainSockets) {
    zvtest::FeedPair p;
    char buf[16] = {};
    size_t n = 9;
    EXPECT_EQ(EAGAIN, zv_feed_peek(&p.feed, buf, sizeof(buf), &n));
    EXPECT_EQ(0u, n);
    p.peer_write("abcdef");
    EXPECT_EQ(0, zv_feed_peek(&p.feed, buf, 4, &n));
    EXPECT_EQ(std::string("abcd"), std::string(buf, n));
    EXPECT_EQ(0, zv_feed_read(&p.feed, buf, sizeof(buf), &n));
    EXPECT_EQ(std::string("abcdef"), std::string(buf, n));
    p.close_peer();
    EXPECT_EQ(0, zv_feed_peek(&p.feed, buf, sizeof(buf), &n));
    EXPECT_EQ(0u, n); /* the end of data */

    // Framed bytes carry frame headers the caller never sees as such.
    zvtest::FeedPair framed;
    ASSERT_EQ(0, zv_feed_set_multi_channel(&framed.feed));
    framed.peer_write("xyz");
    EXPECT_EQ(ENOTSUP, zv_feed_peek(&framed.feed, buf, sizeof(buf), &n));
    EXPECT_EQ(EINVAL, zv_feed_peek(nullptr, buf, sizeof(buf), &n));
}
