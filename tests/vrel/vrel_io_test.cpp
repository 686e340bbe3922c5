#include "vrel_io.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/vrel_bare_session.h"
#include "support/zv_feed_fixture.h"
#include "support/zv_log_fixture.h"

namespace {

/* Two UDP sockets on loopback, the first connected to the second. */
struct UdpPair {
    UdpPair() {
        for (int &fd : fds) {
            fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        }
        sockaddr_in to = {};
        socklen_t len = sizeof(to);
        getsockname(fds[1], reinterpret_cast<sockaddr *>(&to), &len);
        connect(fds[0], reinterpret_cast<sockaddr *>(&to), sizeof(to));
    }
    ~UdpPair() {
        close(fds[0]);
        close(fds[1]);
    }
    int fds[2];
};

} // namespace

// The type byte decides which counter a datagram adds to: both bits 0x08 and 0x10 make it data.
TEST(VrelIo, DatagramsCountedByType) {
    zvtest::BareSession b;
    vrel_session_t *s = b.s;
    UdpPair u;
    struct Case {
        uint8_t type;
        bool data;
    };
    const Case cases[] = {{24, true},  {0x19, true}, {0x38, true}, {17, false},
                          {19, false}, {32, false},  {33, false},  {0x08, false}};
    uint8_t payload[100] = {0};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        uint64_t data = s->stats.data_bytes_out, ctl = s->stats.other_bytes_out;
        EXPECT_EQ(100, vrel_sock_send(s, u.fds[0], c.type, payload, sizeof(payload)));
        vrel_datagram_vec_t v = {};
        v.piece[0] = {payload, 12};
        v.piece[1] = {payload + 12, 30};
        v.count = 2;
        size_t n = 0;
        EXPECT_EQ(0, vrel_sock_writev(s, u.fds[0], c.type, &v, &n));
        EXPECT_EQ(42u, n);
        EXPECT_EQ(data + (c.data ? 142 : 0), s->stats.data_bytes_out);
        EXPECT_EQ(ctl + (c.data ? 0 : 142), s->stats.other_bytes_out);
    }
    // A failed send counts nothing and names the length's low 16 bits.
    zvtest::LogCapture logs;
    uint64_t before = s->stats.other_bytes_out;
    std::vector<uint8_t> big(0x10064);
    EXPECT_EQ(-1, vrel_sock_send(s, -1, 17, big.data(), static_cast<uint32_t>(big.size())));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(before, s->stats.other_bytes_out);
    EXPECT_TRUE(
        logs.contains("vrel_sock_send() failed, err:" + std::to_string(EBADF) + ", len:100"));
    vrel_datagram_vec_t v = {};
    v.count = 1;
    v.piece[0] = {payload, 10};
    EXPECT_EQ(EBADF, vrel_sock_writev(s, -1, 24, &v, nullptr));
    EXPECT_EQ(EINVAL, vrel_sock_writev(s, u.fds[0], 24, nullptr, nullptr));
}

TEST(VrelIo, FeedTrafficCounted) {
    zvtest::BareSession b;
    vrel_session_t *s = b.s;
    zvtest::FeedPair p;
    size_t n = 0;
    EXPECT_EQ(0, vrel_feed_write_timeout(s, &p.feed, "hello", 5, &n, 1000));
    EXPECT_EQ(5u, n);
    EXPECT_EQ(5u, s->stats.ctl_bytes_out);
    EXPECT_EQ("hello", p.peer_read_all());

    // Nothing there: the read fails and counts nothing.
    char buf[16];
    EXPECT_EQ(EAGAIN, vrel_feed_read(s, &p.feed, buf, sizeof(buf), &n));
    EXPECT_EQ(0u, s->stats.ctl_bytes_in);
    p.peer_write(std::string("abcdefg"));
    EXPECT_EQ(0, vrel_feed_read(s, &p.feed, buf, 3, &n));
    EXPECT_EQ(3u, n);
    EXPECT_EQ(0, vrel_feed_read_timeout(s, &p.feed, buf, 4, &n, 1000));
    EXPECT_EQ(4u, n);
    EXPECT_EQ(7u, s->stats.ctl_bytes_in);
    EXPECT_EQ(ETIMEDOUT, vrel_feed_read_timeout(s, &p.feed, buf, 4, &n, 10));
    EXPECT_EQ(7u, s->stats.ctl_bytes_in);
}

/*
 * A control message has its time from its first byte: the wait before it is the idle time,
 * and bytes that trickle in afterwards cannot stretch the message past its clock.
 */
TEST(VrelIo, MessageHasItsTimeFromItsFirstByte) {
    zvtest::BareSession b;
    vrel_session_t *s = b.s;
    zvtest::FeedPair p;
    char buf[100];
    size_t n = 5;
    vrel_msg_clock_t clock;
    vrel_msg_clock_init(&clock, 300);

    // Nothing yet: the idle wait ends without starting the clock.
    EXPECT_EQ(ETIMEDOUT, vrel_feed_read_msg(s, &p.feed, buf, 10, &n, 200, &clock));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(INT32_MAX, vrel_msg_clock_left(&clock));

    // A whole message.
    p.peer_write(std::string(10, 'm'));
    EXPECT_EQ(0, vrel_feed_read_msg(s, &p.feed, buf, 10, &n, 200, &clock));
    EXPECT_EQ(10u, n);
    EXPECT_EQ(10u, s->stats.ctl_bytes_in);
    EXPECT_LE(vrel_msg_clock_left(&clock), 300);

    // One byte every 50 ms of a 100-byte message: the read ends with its time.
    vrel_msg_clock_init(&clock, 300);
    std::atomic<bool> stop{false};
    std::thread drip([&] {
        for (int i = 0; i < 100 && !stop.load(); i++) {
            if (write(p.fd[1], "d", 1) != 1)
                return;
            usleep(50000);
        }
    });
    EXPECT_EQ(0, vrel_feed_read_msg(s, &p.feed, buf, sizeof(buf), &n, 5000, &clock));
    EXPECT_GE(n, 1u);
    EXPECT_LT(n, sizeof(buf));
    EXPECT_EQ(0, vrel_msg_clock_left(&clock));
    // Its time is up: nothing more is waited for.
    EXPECT_EQ(ETIMEDOUT, vrel_feed_read_msg(s, &p.feed, buf, 1, &n, 5000, &clock));
    EXPECT_EQ(0u, n);
    stop.store(true);
    drip.join();

    vrel_msg_clock_reset(&clock);
    EXPECT_EQ(INT32_MAX, vrel_msg_clock_left(&clock));
    EXPECT_EQ(EINVAL, vrel_feed_read_msg(s, &p.feed, buf, 1, &n, 200, nullptr));
    EXPECT_EQ(0, vrel_msg_clock_left(nullptr));
}

TEST(VrelIo, AckVectorText) {
    uint32_t v[32];
    for (uint32_t i = 0; i < 32; i++)
        v[i] = i * 3;
    char buf[400];
    int n = dsid_ackvec_sprintf(buf, sizeof(buf), v);
    std::string want;
    for (uint32_t i = 0; i < 32; i++)
        want += std::to_string(i * 3) + " ";
    EXPECT_EQ(want, buf);
    EXPECT_EQ(static_cast<int>(want.size()), n);
    // A small buffer holds what fits, terminated; the result is the full length.
    char small[10];
    EXPECT_EQ(n, dsid_ackvec_sprintf(small, sizeof(small), v));
    EXPECT_EQ(want.substr(0, 9), small);
    EXPECT_EQ(0, dsid_ackvec_sprintf(nullptr, 10, v));
}
