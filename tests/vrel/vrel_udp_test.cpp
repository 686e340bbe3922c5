#include "vrel_udp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/zv_log_fixture.h"
#include "vrel_error.h"

namespace {

uint16_t port_of(const zv_sock_addr_t &a) {
    return ntohs(reinterpret_cast<const sockaddr_in *>(&a)->sin_port);
}

/* A UDP socket on 127.0.0.1 holding a port (without address reuse). */
struct Blocker {
    Blocker() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Blocker() { close(fd); }
    int fd;
    uint16_t port;
};

} // namespace

TEST(VrelUdp, RecoverableErrors) {
    for (int e : {EINTR, EAGAIN, EWOULDBLOCK, EMSGSIZE, ECONNRESET, ENOBUFS, ENOTCONN})
        EXPECT_EQ(0, vrel_udp_err_is_irrecoverable(e)) << e;
    for (int e : {EBADF, ENETUNREACH, EACCES, EPIPE})
        EXPECT_EQ(1, vrel_udp_err_is_irrecoverable(e)) << e;
}

TEST(VrelUdp, RangeBindSkipsBusyPorts) {
    Blocker busy;
    zv_sock_addr_t bound;
    int err = -1;
    int fd = create_udp_socket("127.0.0.1", busy.port, 0, 0, 1, 2, 1 << 20, 0, &bound, &err);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, err);
    /* Not the busy port, but one of the ports after it. */
    EXPECT_GT(port_of(bound), busy.port);
    EXPECT_LT(port_of(bound), busy.port + VREL_UDP_PORT_RANGE);
    close(fd);
}

TEST(VrelUdp, WithoutRangeTheSystemPicksThePort) {
    Blocker busy;
    zv_sock_addr_t bound;
    int err = -1;
    int fd = create_udp_socket(nullptr, busy.port, 0, 1, 0, 1, 1 << 20, 0, &bound, &err);
    ASSERT_GE(fd, 0);
    EXPECT_NE(0, port_of(bound));
    int on = 0;
    socklen_t len = sizeof(on);
    getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, &len);
    EXPECT_NE(0, on);
    close(fd);
}

TEST(VrelUdp, Ipv6Wildcard) {
    int probe = socket(AF_INET6, SOCK_DGRAM, 0);
    if (probe < 0)
        GTEST_SKIP() << "no IPv6 on this host";
    close(probe);
    zv_sock_addr_t bound;
    int err = 0;
    int fd = create_udp_socket(nullptr, 0, 1, 0, 0, 2, 1 << 20, 0, &bound, &err);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(AF_INET6, bound.ss_family);
    close(fd);
}

TEST(VrelUdp, RefusedAddressesAndBuffers) {
    zvtest::LogCapture logs;
    struct Case {
        const char *addr;
        int ipv6;
        int32_t min;
        int err;
    };
    const Case cases[] = {
        {"localhost", 0, 0, VREL_E_SOCKET_INFO},     /* not a numeric address */
        {"::1", 0, 0, VREL_E_SOCKET_INFO},           /* not of the family asked for */
        {"192.0.2.55", 0, 0, VREL_E_UDP_CONNECT},    /* not an address of this host */
        {nullptr, 0, 1 << 30, VREL_E_SOCKET_RCVBUF}, /* a minimum no system grants */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr != nullptr ? c.addr : "(wildcard)");
        int err = 0;
        EXPECT_EQ(-1,
                  create_udp_socket(c.addr, 0, c.ipv6, 0, 0, 2, 1u << 30, c.min, nullptr, &err));
        EXPECT_EQ(c.err, err);
    }
    EXPECT_TRUE(logs.contains("Could not setup UDP rcv buffer requested 1073741824 bytes, "
                              "minimum 1073741824 bytes"));
}

TEST(VrelUdp, BufferSizeIsHalvedUntilGranted) {
    zvtest::LogCapture logs;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(0, set_udp_buf(fd, VREL_UDP_RCVBUF, 1 << 30, 0));
    int got = 0;
    socklen_t len = sizeof(got);
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len);
    EXPECT_GT(got, 0);
    EXPECT_TRUE(logs.contains("UDP rcv buffer requested 1073741824 bytes, received"));
    EXPECT_EQ(-1, set_udp_buf(fd, VREL_UDP_SNDBUF, 0, 0));
    EXPECT_EQ(-1, set_udp_buf(fd, VREL_UDP_SNDBUF, 100, 200));
    EXPECT_TRUE(logs.contains("Could not setup UDP snd buffer requested 100 bytes, minimum 200"));
    close(fd);
}
