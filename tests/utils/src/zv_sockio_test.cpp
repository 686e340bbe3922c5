#include "zv_sockio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_port.h"
#include "support/zv_log_fixture.h"
#include "zv_log.h"

namespace {

// Read from the monotonic clock, so a change of the system time during a test cannot distort a
// measured wait.
double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Closes the descriptors it holds when the test ends.
struct Fds {
    std::vector<int> fds;
    // Hands the descriptor back so that a call can be wrapped and its result still checked. A
    // negative value passes through without being kept, so the destructor has only real
    // descriptors to close.
    int add(int fd) {
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    ~Fds() {
        for (int fd : fds)
            close(fd);
    }
};

// Level 2 is set before each test body and reset in TearDown, which runs after a failed ASSERT
// too. Members are destroyed in reverse order, so the descriptors close while the log capture
// still exists.
class ZvBufIo : public ::testing::Test {
protected:
    void SetUp() override { g_dbg_level = 2; }
    void TearDown() override { g_dbg_level = 0; }
    zvtest::LogCapture logs;
    Fds fds;
};

TEST_F(ZvBufIo, ReadEndsAtPeerCloseWithExactCount) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Only the read end is handed over: the write end is closed by hand below, and holding it here
    // as well would close its number twice.
    fds.add(p[0]);
    ASSERT_EQ(write(p[1], std::string(40, 'a').data(), 40), 40);
    close(p[1]);
    zv_sock_t r = p[0];
    char buf[100];
    // A starting value that no correct result gives, so a count left unwritten would show.
    size_t done = 99;
    EXPECT_EQ(zv_buf_read(&r, buf, sizeof(buf), &done), 0);
    EXPECT_EQ(done, 40u);
    // The peer closed after 40 of the 100 bytes asked for, so 60 are still pending. The early end
    // is no error: the call returns 0 and only the count tells.
    EXPECT_EQ(logs.count("DBG zv_buf_io: IO closed, pending read buf 60"), 1u);
}

TEST_F(ZvBufIo, WholeTransferLogsCompletion) {
    zv_sock_t sv[2];
    ASSERT_EQ(zv_sock_pair(sv), 0);
    fds.add(sv[0]);
    fds.add(sv[1]);
    std::string out(100, 'z');
    size_t done = 0;
    // The 100 bytes stay in the socket buffer until the read below, so no second thread is needed.
    EXPECT_EQ(zv_buf_write_tmout(&sv[1], out.data(), out.size(), &done, 5), 0);
    EXPECT_EQ(done, 100u);
    char in[100];
    EXPECT_EQ(zv_buf_read_tmout(&sv[0], in, sizeof(in), &done, 5), 0);
    EXPECT_EQ(done, 100u);
    EXPECT_EQ(std::string(in, 100), out);
    // Two lines, one from the write and one from the read.
    EXPECT_EQ(logs.count("DBG zv_buf_io: successful completion bytes 100"), 2u);
}

TEST_F(ZvBufIo, WriteTimesOutWhenPeerNeverReads) {
    zv_sock_t sv[2];
    ASSERT_EQ(zv_sock_pair(sv), 0);
    fds.add(sv[0]);
    fds.add(sv[1]);
    // 16 << 20 is 16 MiB, chosen to be more than the socket buffers accept while nobody reads.
    std::vector<char> big(16 << 20, 'x');
    size_t done = 0;
    double t0 = now_s();
    // Running out of time returns 0, not an error, so a caller must compare the count with the
    // size it asked for to notice a short transfer.
    EXPECT_EQ(zv_buf_write_tmout(&sv[1], big.data(), big.size(), &done, 1), 0);
    double took = now_s() - t0;
    EXPECT_GT(done, 0u);
    EXPECT_LT(done, big.size());
    // The limit is 1 second. The lower bound leaves a little slack for timing, and the upper one
    // is wide so that a loaded machine does not fail the test.
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 30.0);
    // The count is exact: the peer finds exactly |done| bytes.
    size_t got = 0;
    std::vector<char> sink(1 << 20);
    // The writing end stays open, so there is no end of stream to stop the loop below. Without
    // non-blocking mode its last read would wait forever once the buffer is empty.
    ASSERT_EQ(zv_sock_set_nonblocking(&sv[0]), 0);
    for (;;) {
        ssize_t n = read(sv[0], sink.data(), sink.size());
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, done);
}

TEST_F(ZvBufIo, ReadTimesOutWithPartialCount) {
    zv_sock_t sv[2];
    ASSERT_EQ(zv_sock_pair(sv), 0);
    fds.add(sv[0]);
    fds.add(sv[1]);
    ASSERT_EQ(write(sv[1], "0123456789", 10), 10);
    char in[50];
    size_t done = 0;
    double t0 = now_s();
    // Ten of 50 bytes are there and the peer stays open, so the call has to wait out its full
    // second for the rest before it returns 0 with the partial count.
    EXPECT_EQ(zv_buf_read_tmout(&sv[0], in, sizeof(in), &done, 1), 0);
    EXPECT_GE(now_s() - t0, 0.9);
    EXPECT_EQ(done, 10u);
}

TEST_F(ZvBufIo, NonBlockingWithoutDataIsEagain) {
    zv_sock_t sv[2];
    ASSERT_EQ(zv_sock_pair(sv), 0);
    fds.add(sv[0]);
    fds.add(sv[1]);
    ASSERT_EQ(zv_sock_set_nonblocking(&sv[0]), 0);
    char in[10];
    size_t done = 7;
    // EAGAIN is reported only when nothing at all was moved, and the count is then set to 0.
    // Below, 3 of the 10 bytes are available and the same call returns 0 with a count of 3.
    EXPECT_EQ(zv_buf_read(&sv[0], in, sizeof(in), &done), EAGAIN);
    EXPECT_EQ(done, 0u);
    ASSERT_EQ(write(sv[1], "abc", 3), 3);
    EXPECT_EQ(zv_buf_read(&sv[0], in, sizeof(in), &done), 0);
    EXPECT_EQ(done, 3u);
}

TEST_F(ZvBufIo, ArgumentsAndErrors) {
    zv_sock_t sv[2];
    ASSERT_EQ(zv_sock_pair(sv), 0);
    fds.add(sv[0]);
    fds.add(sv[1]);
    char b[4];
    size_t done = 5;
    // A negative limit is refused, yet the count is still reset from 5 to 0.
    EXPECT_EQ(zv_buf_read_tmout(&sv[0], b, sizeof(b), &done, -1), EINVAL);
    EXPECT_EQ(done, 0u);
    // A length of 0 succeeds at once, although the socket is blocking and has no data.
    EXPECT_EQ(zv_buf_read(&sv[0], b, 0, &done), 0);
    EXPECT_EQ(done, 0u);

    // Writing to a closed peer is EPIPE, never a signal that ends the process.
    close(sv[0]);
    // sv[0] was added first, so its entry is at the front. It has to go, or the destructor would
    // close that number again, by then perhaps in use for something else.
    fds.fds.erase(fds.fds.begin());
    EXPECT_EQ(zv_buf_write(&sv[1], "abcd", 4, &done), EPIPE);
    EXPECT_EQ(done, 0u);
    // 32 is EPIPE on Linux.
    EXPECT_EQ(logs.count("ERR zv_buf_io: IO error (errno=32)"), 1u);
    zv_sock_t bad = -1;
    EXPECT_EQ(zv_buf_write(&bad, "abcd", 4, &done), EBADF);
}

TEST(ZvSockVec, WritePeekRead) {
    Fds f;
    zv_sock_t sv[2];
    ASSERT_EQ(zv_sock_pair_ex(sv), 0);
    f.add(sv[0]);
    f.add(sv[1]);
    char a[] = "hello ", b[] = "world";
    // The lengths leave out the terminators: 6 + 5 = 11 bytes go out as one stream.
    struct iovec out[2] = {{a, 6}, {b, 5}};
    size_t n = 0;
    ASSERT_EQ(zv_sock_writev(&sv[1], out, 2, &n), 0);
    EXPECT_EQ(n, 11u);

    char p1[4], p2[20];
    struct iovec peek[2] = {{p1, 4}, {p2, 20}};
    // The peek fills the buffers in order, 4 bytes into p1 and the other 7 into p2, and removes
    // nothing. That is why the queue size below is still 11 and the later read gets the whole
    // text.
    ASSERT_EQ(zv_sock_peekv(&sv[0], peek, 2, &n), 0);
    EXPECT_EQ(n, 11u);
    EXPECT_EQ(std::string(p1, 4), "hell");
    int queued = 0;
    ASSERT_EQ(zv_sock_get_tcp_inq_size(&sv[0], &queued), 0);
    EXPECT_EQ(queued, 11);

    char r[32];
    struct iovec in[1] = {{r, sizeof(r)}};
    ASSERT_EQ(zv_sock_readv(&sv[0], in, 1, &n), 0);
    // The buffer gets no terminator, so the string is built from the returned count.
    EXPECT_EQ(std::string(r, n), "hello world");

    // Closes only the sending direction of sv[1]. The reader then gets success with a count of 0,
    // which is how end of stream differs from an error.
    shutdown(sv[1], SHUT_WR);
    ASSERT_EQ(zv_sock_readv(&sv[0], in, 1, &n), 0);
    EXPECT_EQ(n, 0u); // end of stream

    ASSERT_EQ(zv_sock_set_nonblocking(&sv[1]), 0);
    zv_sock_t bad = -1;
    EXPECT_EQ(zv_sock_readv(&bad, in, 1, &n), EBADF);
}

TEST(ZvSockServer, EphemeralPortAndClient) {
    Fds f;
    // -2 is neither a usable descriptor nor the -1 that a failed call leaves, so it shows whether
    // the output was written.
    zv_sock_t srv = -2;
    // Service "0" lets the system choose a free port, so parallel runs do not collide. The port
    // chosen is read back with getsockname.
    ASSERT_EQ(zv_sock_create_server(nullptr, "0", AF_INET, SOCK_STREAM, &srv), 0);
    f.add(srv);
    zv_sock_addr_t bound;
    socklen_t len = sizeof(bound);
    ASSERT_EQ(getsockname(srv, reinterpret_cast<sockaddr *>(&bound), &len), 0);
    // The port comes back in network byte order and needs ntohs before it is used as a number or
    // as text.
    uint16_t port = ntohs(zv_sock_get_port(&bound));
    ASSERT_NE(port, 0);

    // A second server on the running server's port fails with the bind error.
    zv_sock_t dup_srv = -2;
    std::string service = std::to_string(port);
    EXPECT_EQ(zv_sock_create_server("127.0.0.1", service.c_str(), AF_INET, SOCK_STREAM, &dup_srv),
              EADDRINUSE);
    EXPECT_EQ(dup_srv, -1);

    zv_sock_t cli = -2;
    ASSERT_EQ(zv_sock_create_client("127.0.0.1", service.c_str(), AF_INET, SOCK_STREAM, &cli), 0);
    f.add(cli);
    // The kernel completes the connection in the listener's queue, so the client could connect
    // before anything called accept.
    int acc = f.add(accept(srv, nullptr, nullptr));
    ASSERT_GE(acc, 0);
    size_t done = 0;
    ASSERT_EQ(zv_buf_write(&cli, "ping", 4, &done), 0);
    char in[4];
    zv_sock_t a = acc;
    // The limit of 5 keeps a lost message from hanging the test.
    ASSERT_EQ(zv_buf_read_tmout(&a, in, 4, &done, 5), 0);
    EXPECT_EQ(std::string(in, 4), "ping");
}

// Every socket these calls make is close-on-exec from its creation: a program the application
// starts from another thread never holds the library's connections.
TEST(ZvSockServer, EverySocketIsCloseOnExec) {
    Fds f;
    zv_sock_t pair[2], pair_ex[2], stream = -1, dgram = -1, client = -1;
    ASSERT_EQ(zv_sock_pair(pair), 0);
    ASSERT_EQ(zv_sock_pair_ex(pair_ex), 0);
    ASSERT_EQ(zv_sock_create_server("127.0.0.1", "0", AF_INET, SOCK_STREAM, &stream), 0);
    ASSERT_EQ(zv_sock_create_server("127.0.0.1", "0", AF_INET, SOCK_DGRAM, &dgram), 0);
    for (int fd : {pair[0], pair[1], pair_ex[0], pair_ex[1], stream, dgram})
        f.add(fd);
    zv_sock_addr_t bound;
    socklen_t len = sizeof(bound);
    ASSERT_EQ(getsockname(stream, reinterpret_cast<sockaddr *>(&bound), &len), 0);
    const std::string service = std::to_string(ntohs(zv_sock_get_port(&bound)));
    ASSERT_EQ(zv_sock_create_client("127.0.0.1", service.c_str(), AF_INET, SOCK_STREAM, &client),
              0);
    f.add(client);
    // Pairs each descriptor with a label, so that a failure names the call that left the flag out.
    const struct {
        const char *what;
        int fd;
    } made[] = {{"pair end 0", pair[0]},
                {"pair end 1", pair[1]},
                {"pair_ex end 0", pair_ex[0]},
                {"pair_ex end 1", pair_ex[1]},
                {"stream server", stream},
                {"datagram server", dgram},
                {"client", client}};
    for (const auto &m : made)
        EXPECT_EQ(fcntl(m.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << m.what;
}

TEST(ZvSockServer, Failures) {
    Fds f;
    zv_sock_t srv = -2;
    ASSERT_EQ(zv_sock_create_server("127.0.0.1", "0", AF_INET, SOCK_STREAM, &srv), 0);
    zv_sock_addr_t bound;
    socklen_t len = sizeof(bound);
    ASSERT_EQ(getsockname(srv, reinterpret_cast<sockaddr *>(&bound), &len), 0);
    // The port is read while the listener is open, since a closed descriptor can no longer be
    // asked for it.
    std::string service = std::to_string(ntohs(zv_sock_get_port(&bound)));
    close(srv); // nobody listens there now

    zv_sock_t cli = -2;
    EXPECT_EQ(zv_sock_create_client("127.0.0.1", service.c_str(), AF_INET, SOCK_STREAM, &cli),
              ECONNREFUSED);
    EXPECT_EQ(cli, -1);
    // A service name that cannot be resolved gives the same code as a port without a listener, so
    // callers cannot tell the two apart by it.
    EXPECT_EQ(zv_sock_create_client("127.0.0.1", "no-such-service-x", AF_INET, SOCK_STREAM, &cli),
              ECONNREFUSED);
    // 12345 stands for an address family that does not exist. The output is set to -1 here too.
    EXPECT_EQ(zv_sock_create_server("127.0.0.1", "0", 12345, SOCK_STREAM, &cli), EPROTONOSUPPORT);
    EXPECT_EQ(cli, -1);
}

// A connect nobody answers (a listener whose queue is full drops the first segments) ends at
// the caller's bound with ETIMEDOUT and no socket, not at the system's give-up minutes on; a
// stop asked meanwhile still comes first.
TEST(ZvSockServer, UnansweredConnectEndsAtItsBound) {
    zvtest::LoopbackPort unanswered(zvtest::LoopbackPort::unanswered);
    ASSERT_GT(unanswered.port, 0);
    const std::string service = std::to_string(unanswered.port);
    zv_sock_t cli = -2;
    // No stop callback is given, so only the bound of 300 can end the wait.
    EXPECT_EQ(zv_sock_create_client_until("127.0.0.1", service.c_str(), AF_INET, SOCK_STREAM, &cli,
                                          300, nullptr, nullptr),
              ETIMEDOUT);
    EXPECT_EQ(cli, -1);
    // The callback asks for a stop at its first call, so ECANCELED comes back long before the much
    // larger bound of 60000 could matter.
    EXPECT_EQ(zv_sock_create_client_until(
                  "127.0.0.1", service.c_str(), AF_INET, SOCK_STREAM, &cli, 60000,
                  [](void *) { return true; }, nullptr),
              ECANCELED);
    EXPECT_EQ(cli, -1);
}

// A bound UDP receiver and an unbound sender on 127.0.0.1.
class ZvUdp : public ::testing::Test {
protected:
    // The receiver's system-chosen address is saved in rx_addr for the sends. The sender is not
    // bound: the kernel gives it a port when it first sends or connects.
    void SetUp() override {
        ASSERT_EQ(zv_sock_create_server("127.0.0.1", "0", AF_INET, SOCK_DGRAM, &rx), 0);
        f.add(rx);
        socklen_t len = sizeof(rx_addr);
        ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr *>(&rx_addr), &len), 0);
        tx = f.add(socket(AF_INET, SOCK_DGRAM, 0));
        ASSERT_GE(tx, 0);
    }
    // The ASSERT needs a function returning void, and when it fails it leaves only this helper:
    // the calling test goes on.
    void send_bytes(size_t n, char fill) {
        std::string d(n, fill);
        ASSERT_EQ(zv_sock_send_udp_ts(&tx, d.data(), d.size(), 0, &rx_addr, ZV_SOCK_TIMER_KERNEL),
                  static_cast<int>(n));
    }
    Fds f;
    zv_sock_t rx = -1, tx = -1;
    zv_sock_addr_t rx_addr;
};

TEST_F(ZvUdp, KernelTimeStampAndSource) {
    int on = 1;
    // Switched on before the send, so that the datagram can be stamped as it arrives.
    ASSERT_EQ(zv_sock_set_timestamp(&rx, &on), 0);
    struct timeval before;
    gettimeofday(&before, nullptr);
    send_bytes(1200, 'd');
    char buf[2000];
    zv_sock_addr_t src;
    memset(&src, 0, sizeof(src));
    struct timeval tv = {};
    zvtest::LogCapture logs;
    g_dbg_level = 1;
    ASSERT_EQ(zv_sock_recv_udp_ts(&rx, buf, sizeof(buf), 0, &src, ZV_SOCK_TIMER_KERNEL, &tv), 1200);
    // Without this check the test could pass on the time-of-day fallback, whose value would also
    // lie within the limits below.
    EXPECT_EQ(logs.count("falling back"), 0u);
    double stamp = static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
    double start = static_cast<double>(before.tv_sec) + before.tv_usec / 1e6;
    // Allows one second of clock difference before the send and a minute of delay after it.
    EXPECT_GE(stamp, start - 1.0);
    EXPECT_LT(stamp, start + 60.0);
    char text[ZV_SOCK_IPADDRSTR_LEN];
    ASSERT_EQ(zv_sock_get_ipaddrstr(&src, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "127.0.0.1");
    zv_sock_addr_t tx_addr;
    socklen_t len = sizeof(tx_addr);
    ASSERT_EQ(getsockname(tx, reinterpret_cast<sockaddr *>(&tx_addr), &len), 0);
    // Both ports are in network byte order, so they compare without conversion.
    EXPECT_EQ(zv_sock_get_port(&src), zv_sock_get_port(&tx_addr));
    g_dbg_level = 0;
}

TEST_F(ZvUdp, MissingStampFallsBackToTimeOfDay) {
    zvtest::LogCapture logs;
    g_dbg_level = 1;
    send_bytes(64, 'e');
    char buf[100];
    struct timeval tv = {};
    // Time stamps were never switched on for this socket, so the datagram has none to extract. The
    // call still succeeds and fills tv from the clock.
    ASSERT_EQ(zv_sock_recv_udp_ts(&rx, buf, sizeof(buf), 0, nullptr, ZV_SOCK_TIMER_KERNEL, &tv),
              64);
    EXPECT_NE(tv.tv_sec, 0);
    EXPECT_EQ(logs.count("DBG Warning: Extracting timestamp failed, falling back to gettimeofday"),
              1u);
    g_dbg_level = 0;
}

TEST_F(ZvUdp, OtherLevels) {
    zvtest::LogCapture logs;
    g_dbg_level = 1;
    send_bytes(33, 'f');
    char buf[100];
    struct timeval tv = {};
    // Cleared so that the EINVAL below must come from this call.
    errno = 0;
    EXPECT_EQ(zv_sock_recv_udp_ts(&rx, buf, sizeof(buf), 0, nullptr, 4, &tv), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(logs.count("DBG invalid timer precision level"), 1u);
    // Nothing was received: the datagram waits for the next call.
    zv_sock_addr_t src;
    // Zeroed first, so that a family still 0 afterwards proves the address was left alone.
    memset(&src, 0, sizeof(src));
    EXPECT_EQ(zv_sock_recv_udp_ts(&rx, buf, sizeof(buf), 0, &src, ZV_SOCK_TIMER_USER, &tv), 33);
    EXPECT_EQ(src.ss_family, 0); // not filled at this level
    EXPECT_NE(tv.tv_sec, 0);
    // Nothing waiting on a non-blocking socket.
    EXPECT_EQ(zv_sock_recv_udp_ts(&rx, buf, sizeof(buf), MSG_DONTWAIT, nullptr,
                                  ZV_SOCK_TIMER_USER_ALT, &tv),
              -1);
    EXPECT_EQ(errno, EAGAIN);
    g_dbg_level = 0;
}

TEST_F(ZvUdp, SendOnConnectedSocket) {
    std::string d(500, 'g');
    // Level 2 needs a connected socket.
    EXPECT_EQ(zv_sock_send_udp_ts(&tx, d.data(), d.size(), 0, nullptr, ZV_SOCK_TIMER_USER), -1);
    EXPECT_EQ(errno, EDESTADDRREQ);
    // Connecting fixes the destination, which is why both levels accept a null address below.
    ASSERT_EQ(connect(tx, reinterpret_cast<sockaddr *>(&rx_addr), sizeof(sockaddr_in)), 0);
    EXPECT_EQ(zv_sock_send_udp_ts(&tx, d.data(), d.size(), 0, nullptr, ZV_SOCK_TIMER_USER), 500);
    EXPECT_EQ(zv_sock_send_udp_ts(&tx, d.data(), d.size(), 0, nullptr, ZV_SOCK_TIMER_KERNEL), 500);
    char buf[600];
    struct timeval tv;
    // Each receive returns one datagram: 500 bytes, although the buffer has room for 100 more and
    // a second datagram is waiting.
    EXPECT_EQ(zv_sock_recv_udp_ts(&rx, buf, sizeof(buf), 0, nullptr, ZV_SOCK_TIMER_USER, &tv), 500);
    EXPECT_EQ(zv_sock_recv_udp_ts(&rx, buf, sizeof(buf), 0, nullptr, ZV_SOCK_TIMER_USER, &tv), 500);
}

TEST_F(ZvUdp, DestinationAddressAndExactLength) {
    // Has to come before the sends, since the destination address is delivered as control data
    // with each datagram only once the option is on.
    ASSERT_EQ(zv_sock_set_recvmsg_dstaddr(&rx), 0);
    send_bytes(100, 'L');
    send_bytes(10, 's');
    char buf[256];
    // Room for the longest dotted IPv4 address, 15 characters, and its terminator.
    char text[16];
    zv_sock_addr_t src;
    ASSERT_EQ(zv_sock_recvmsg_dstaddr(&rx, 0, buf, sizeof(buf), 0, &src, text, sizeof(text)), 100);
    EXPECT_STREQ(text, "127.0.0.1");
    // Cleared so that the address seen below must have been written by the second call.
    memset(text, 0, sizeof(text));
    // The short datagram reports its own length: the stale 'L' bytes past it
    // are not part of it.
    ASSERT_EQ(zv_sock_recvmsg_dstaddr(&rx, 0, buf, sizeof(buf), 0, nullptr, text, sizeof(text)),
              10);
    EXPECT_EQ(std::string(buf, 10), std::string(10, 's'));
    EXPECT_EQ(buf[10], 'L');
    EXPECT_STREQ(text, "127.0.0.1");

    send_bytes(5, 'x');
    char tiny[4];
    EXPECT_EQ(zv_sock_recvmsg_dstaddr(&rx, 0, buf, sizeof(buf), 0, nullptr, tiny, sizeof(tiny)),
              -1);
    EXPECT_EQ(errno, ENOSPC);
}

TEST_F(ZvUdp, DestinationAddressNeedsPreparation) {
    zvtest::LogCapture logs;
    g_dbg_level = 2;
    send_bytes(10, 'n');
    char buf[64];
    char text[16];
    // The option was not switched on, so the datagram brings no destination address and the call
    // reports EPROTO.
    EXPECT_EQ(zv_sock_recvmsg_dstaddr(&rx, 0, buf, sizeof(buf), 0, nullptr, text, sizeof(text)),
              -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(logs.count("zv_sock_recvmsg_dstaddr: ctrlmsg broken"), 1u);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    f.add(p[0]);
    f.add(p[1]);
    // A pipe end is an open descriptor but no socket, which gives ENOTSOCK, 88 on Linux, rather
    // than EBADF.
    zv_sock_t notsock = p[0];
    EXPECT_EQ(zv_sock_set_recvmsg_dstaddr(&notsock), -1);
    EXPECT_EQ(errno, ENOTSOCK);
    EXPECT_EQ(logs.count("setsockopt(sock, IPPROTO_IP, IP_RECVDSTADDR) errno 88"), 1u);
    g_dbg_level = 0;
}

} // namespace
