// Helpers for tests of feeds and framing over local socket pairs.
//
//   zvtest::FeedPair p;              // non-blocking socket pair, feed on end 0
//   zv_feed_write_timeout(&p.feed, ...);
//   p.peer_write("raw bytes");       // the other end, written directly
//   std::string wire = p.peer_read_all();
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zv_feed.h"

namespace zvtest {

inline void set_nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    ASSERT_GE(fl, 0);
    ASSERT_EQ(fcntl(fd, F_SETFL, fl | O_NONBLOCK), 0);
}

// A non-blocking local stream socket pair: a feed over end 0 (reading and
// writing), end 1 left to the test as the peer. Both ends close at the end.
class FeedPair {
public:
    FeedPair() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
        set_nonblocking(fd[0]);
        set_nonblocking(fd[1]);
        zv_feed_init_from_sockets(&feed, fd[0], fd[0]);
    }
    ~FeedPair() {
        zv_feed_fini(&feed);
        close_peer();
        if (fd[0] >= 0)
            close(fd[0]);
    }
    FeedPair(const FeedPair &) = delete;
    FeedPair &operator=(const FeedPair &) = delete;

    void peer_write(const std::string &bytes) {
        ASSERT_EQ(write(fd[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void peer_write(const std::vector<uint8_t> &bytes) {
        peer_write(std::string(bytes.begin(), bytes.end()));
    }
    // Everything the peer can read now, without waiting.
    std::string peer_read_all() {
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = read(fd[1], buf, sizeof(buf));
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    void close_peer() {
        if (fd[1] >= 0) {
            close(fd[1]);
            fd[1] = -1;
        }
    }

    int fd[2] = {-1, -1};
    zv_feed_t feed;
};

} // namespace zvtest
