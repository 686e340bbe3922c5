/*
 * Checks a socket layer against the running kernel: a select wrapper with its own descriptor-set
 * record, then close, shutdown, blocking mode and socket options. The select tests fill a
 * zv_select_set_t, pass it to zv_select and read back both the descriptors wanted and those found
 * ready, which the record keeps apart. The option tests set a value through one call and read it
 * back through its partner. Failures are expected as errno values in the return value, so the
 * tests compare that directly. Tests that need a privilege, a multicast route or a higher
 * descriptor limit skip themselves when the host refuses it.
 */
#include "zv_sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Closes the descriptors it holds when the test ends.
struct Fds {
    std::vector<int> fds;
    // Negative values are passed through but not stored, so a failed socket() or accept() can be
    // wrapped directly and the caller can still test the result.
    int add(int fd) {
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    // ASSERT and GTEST_SKIP leave the test body by returning, so closing in the destructor covers
    // those early exits too. A descriptor added here must not also be closed by the test, or its
    // number could be closed twice.
    ~Fds() {
        for (int fd : fds)
            close(fd);
    }
};

// The monotonic clock does not jump when the wall clock is adjusted, so a difference of two
// readings is a true elapsed time in seconds.
double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// An empty record holds -1 in both maxima. With 5 and 9 present the highest is 9; clearing 9 has
// to search down to 5, and clearing 5 has to return to -1.
TEST(ZvSelectRecord, HighestFollowsSetAndClear) {
    zv_select_set_t set;
    zv_select_fd_zero(&set);
    EXPECT_EQ(set.max_fd, -1);
    EXPECT_EQ(set.max_ready_fd, -1);
    EXPECT_EQ(zv_select_fd_set(5, &set), 0);
    EXPECT_EQ(zv_select_fd_set(9, &set), 0);
    EXPECT_EQ(set.max_fd, 9);
    zv_select_fd_clr(9, &set);
    EXPECT_EQ(set.max_fd, 5);
    zv_select_fd_clr(5, &set);
    EXPECT_EQ(set.max_fd, -1);
    // The record is empty again here, so the lookup by index gives back 17 without 17 being a
    // member.
    EXPECT_EQ(zv_select_fd_atidx(17, &set), 17);
}

TEST(ZvSelectRecord, NegativeDescriptorIsNotStored) {
    zv_select_set_t set;
    zv_select_fd_zero(&set);
    // A refused add must leave the record as it was, and asking about -1 must answer "not set"
    // instead of reading outside the storage.
    EXPECT_EQ(zv_select_fd_set(-1, &set), EINVAL);
    EXPECT_EQ(set.max_fd, -1);
    EXPECT_EQ(zv_select_fd_isset(-1, &set), 0);
}

// Descriptors from 5000 up are far beyond the usual 1024-bit fd_set, and the record holds at most
// ZV_SELECT_HIGH_MAX of them. The loop fills that room exactly.
TEST(ZvSelectRecord, HighDescriptorsHaveBoundedRoom) {
    zv_select_set_t set;
    zv_select_fd_zero(&set);
    for (int i = 0; i < ZV_SELECT_HIGH_MAX; ++i)
        ASSERT_EQ(zv_select_fd_set(5000 + i, &set), 0);
    // Adding one already present takes no room.
    EXPECT_EQ(zv_select_fd_set(5000, &set), 0);
    EXPECT_EQ(zv_select_fd_set(9999, &set), ENOSPC);
    // The refused 9999 must not have raised the maximum, which is still the last descriptor the
    // loop added.
    EXPECT_EQ(set.max_fd, 5000 + ZV_SELECT_HIGH_MAX - 1);
    // Clearing one high descriptor frees one place and lowers the maximum by one; the 9999 refused
    // before then fits.
    zv_select_fd_clr(5000 + ZV_SELECT_HIGH_MAX - 1, &set);
    EXPECT_EQ(set.max_fd, 5000 + ZV_SELECT_HIGH_MAX - 2);
    EXPECT_EQ(zv_select_fd_set(9999, &set), 0);
    EXPECT_EQ(set.max_fd, 9999);
}

TEST(ZvSelect, TimeOutLeavesCallerTimeoutAndClearsReady) {
    Fds f;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    f.add(sv[0]);
    f.add(sv[1]);

    zv_select_set_t rset;
    zv_select_fd_zero(&rset);
    zv_select_fd_set(sv[0], &rset);
    // Linux select() writes the time left into its timeout argument. The checks below want the
    // full 500000 microseconds still there, so the wrapper must not let that change reach the
    // caller.
    struct timeval tv = {0, 500000};
    int count = -1;
    double t0 = now_s();
    EXPECT_EQ(zv_select(&rset, nullptr, nullptr, &tv, &count), 0);
    double took = now_s() - t0;
    EXPECT_EQ(count, 0);
    EXPECT_EQ(rset.max_ready_fd, -1);
    EXPECT_EQ(zv_select_fd_isset(sv[0], &rset), 0);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 500000);
    // The lower bound sits a little under the 0.5 s asked for to allow for clock rounding, and the
    // upper one is very loose so that a busy machine does not fail the test.
    EXPECT_GE(took, 0.45);
    EXPECT_LT(took, 30.0);
    // The ready part is emptied by the time-out, but the wanted descriptor must remain for the
    // next call.
    EXPECT_EQ(rset.max_fd, sv[0]);
}

TEST(ZvSelect, ReportsOnlyReadyDescriptorsAndKeepsWanted) {
    Fds f;
    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    for (int fd : {a[0], a[1], b[0], b[1]})
        f.add(fd);
    ASSERT_EQ(write(a[1], "x", 1), 1);

    zv_select_set_t rset;
    zv_select_fd_zero(&rset);
    zv_select_fd_set(a[0], &rset);
    zv_select_fd_set(b[0], &rset);
    struct timeval tv = {5, 0};
    int count = 0;
    // The byte is never read, so a[0] stays readable in both rounds. The second round runs without
    // adding the descriptors again, and passes only if the first call kept b[0] and a[0] as
    // wanted.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(zv_select(&rset, nullptr, nullptr, &tv, &count), 0);
        EXPECT_EQ(count, 1);
        EXPECT_NE(zv_select_fd_isset(a[0], &rset), 0);
        EXPECT_EQ(zv_select_fd_isset(b[0], &rset), 0);
        EXPECT_EQ(rset.max_ready_fd, a[0]);
        EXPECT_EQ(rset.max_fd, std::max(a[0], b[0]));
    }
}

TEST(ZvSelect, ReadWriteAndExceptionSetsTogether) {
    Fds f;
    zv_sock_t srv = -1, cli = -1, acc = -1;
    srv = f.add(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(srv, 0);
    // The port is left at zero, so bind() lets the kernel choose a free one; getsockname() must
    // then read it back before connect() can use the address.
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    ASSERT_EQ(listen(srv, 1), 0);
    socklen_t len = sizeof(sin);
    ASSERT_EQ(getsockname(srv, reinterpret_cast<sockaddr *>(&sin), &len), 0);
    cli = f.add(socket(AF_INET, SOCK_STREAM, 0));
    // The kernel completes the loopback handshake into the listen queue, so this returns before
    // accept() is called and one thread can play both sides.
    ASSERT_EQ(connect(cli, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    acc = f.add(accept(srv, nullptr, nullptr));
    ASSERT_GE(acc, 0);
    // An urgent byte is an exceptional condition on the receiving socket, which is what makes acc
    // show up in the exception set.
    ASSERT_EQ(send(cli, "!", 1, MSG_OOB), 1);

    zv_select_set_t rset, wset, eset;
    zv_select_fd_zero(&rset);
    zv_select_fd_zero(&wset);
    zv_select_fd_zero(&eset);
    zv_select_fd_set(srv, &rset); // nothing to accept
    zv_select_fd_set(cli, &wset); // room to write
    zv_select_fd_set(acc, &eset); // urgent data waiting
    struct timeval tv = {5, 0};
    int count = 0;
    ASSERT_EQ(zv_select(&rset, &wset, &eset, &tv, &count), 0);
    // The count is a total over the three sets: cli is writable and acc has urgent data, while srv
    // has already handed over its only connection, giving 0 + 1 + 1 = 2.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(zv_select_fd_isset(srv, &rset), 0);
    EXPECT_EQ(rset.max_ready_fd, -1);
    EXPECT_NE(zv_select_fd_isset(cli, &wset), 0);
    EXPECT_NE(zv_select_fd_isset(acc, &eset), 0);
}

// A plain fd_set covers descriptors 0 to 1023 on Linux, so 1050 and 1060 can only work if the
// wrapper handles them in another way.
TEST(ZvSelect, WorksForDescriptorsAboveSetSize) {
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur < 1100) {
        // The soft limit may rise only as far as the hard one. A hard limit of 1024 gives
        // min(1024, 4096) = 1024, which is still under 1100, so the test skips. A raised limit
        // stays in force for the rest of the process.
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
        if (rl.rlim_cur < 1100 || setrlimit(RLIMIT_NOFILE, &rl) != 0)
            GTEST_SKIP() << "cannot raise the descriptor limit above 1100";
    }
    Fds f;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    f.add(sv[0]);
    f.add(sv[1]);
    // This pair never carries data. Its low descriptor shares a set with the high one, to show
    // that the two ranges work together and that a quiet member is not reported.
    int quiet[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, quiet), 0);
    f.add(quiet[0]);
    f.add(quiet[1]);
    // F_DUPFD returns the lowest free descriptor at or above its argument, hence the checks for
    // "at least" and not for an exact number.
    int high_r = f.add(fcntl(sv[0], F_DUPFD, 1050));
    int high_w = f.add(fcntl(sv[1], F_DUPFD, 1060));
    ASSERT_GE(high_r, 1050);
    ASSERT_GE(high_w, 1060);

    zv_select_set_t rset, wset;
    zv_select_fd_zero(&rset);
    zv_select_fd_zero(&wset);
    ASSERT_EQ(zv_select_fd_set(high_r, &rset), 0);
    ASSERT_EQ(zv_select_fd_set(quiet[0], &rset), 0);
    ASSERT_EQ(zv_select_fd_set(high_w, &wset), 0);
    struct timeval tv = {0, 100000};
    int count = 0;
    // Nothing has been written yet, so the only ready descriptor is the write end, and the call
    // has no need to wait for the timeout.
    ASSERT_EQ(zv_select(&rset, &wset, nullptr, &tv, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(zv_select_fd_isset(high_r, &rset), 0);
    EXPECT_NE(zv_select_fd_isset(high_w, &wset), 0);
    EXPECT_EQ(wset.max_ready_fd, high_w);

    // The duplicates refer to the same sockets as sv, so a byte written through high_w arrives at
    // high_r. The read set is then used again without being refilled.
    ASSERT_EQ(write(high_w, "y", 1), 1);
    ASSERT_EQ(zv_select(&rset, nullptr, nullptr, &tv, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_NE(zv_select_fd_isset(high_r, &rset), 0);
    EXPECT_EQ(zv_select_fd_isset(quiet[0], &rset), 0);
    EXPECT_EQ(rset.max_ready_fd, high_r);
}

TEST(ZvSelect, Errors) {
    zv_select_set_t rset;
    zv_select_fd_zero(&rset);
    // Duplicating and closing at once yields a number that is in range but not open, which is the
    // case select has to answer with EBADF. It relies on standard input being open.
    int fd = dup(0);
    ASSERT_GE(fd, 0);
    close(fd);
    zv_select_fd_set(fd, &rset);
    struct timeval tv = {1, 0};
    int count = 0;
    EXPECT_EQ(zv_select(&rset, nullptr, nullptr, &tv, &count), EBADF);
    struct timeval neg = {-1, 0};
    EXPECT_EQ(zv_select(nullptr, nullptr, nullptr, &neg, &count), EINVAL);
}

// The socket is not handed to Fds because zv_sock_close takes care of it. Close resets the
// variable to -1, so a second call reports EBADF and cannot close a descriptor that has since
// reused the number.
TEST(ZvSock, CloseTwiceGivesEbadf) {
    zv_sock_t s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(zv_sock_close(&s), 0);
    EXPECT_EQ(s, -1);
    EXPECT_EQ(zv_sock_close(&s), EBADF);
    EXPECT_EQ(s, -1);
}

TEST(ZvSock, ShutdownIgnoresNotConnected) {
    Fds f;
    zv_sock_t s = f.add(socket(AF_INET, SOCK_STREAM, 0));
    // The kernel answers ENOTCONN for a TCP socket that was never connected, and the wrapper turns
    // that into success. A bad descriptor is still reported, as the next check shows.
    EXPECT_EQ(zv_sock_shutdown_rw(&s), 0);
    zv_sock_t bad = -1;
    EXPECT_EQ(zv_sock_shutdown(&bad, SHUT_WR), EBADF);
}

TEST(ZvSock, BlockingModeKeepsOtherFlags) {
    Fds f;
    zv_sock_t s = f.add(socket(AF_INET, SOCK_DGRAM, 0));
    // O_APPEND serves as a marker in the same flags word as O_NONBLOCK. Switching modes by writing
    // the word without reading it first would wipe the marker and fail the checks below.
    ASSERT_EQ(fcntl(s, F_SETFL, O_APPEND), 0);
    int nb = -1;
    EXPECT_EQ(zv_sock_get_nonblocking(&s, &nb), 0);
    EXPECT_EQ(nb, 0);
    EXPECT_EQ(zv_sock_set_nonblocking(&s), 0);
    EXPECT_EQ(zv_sock_get_nonblocking(&s, &nb), 0);
    EXPECT_NE(nb, 0);
    EXPECT_NE(fcntl(s, F_GETFL) & O_APPEND, 0);
    EXPECT_EQ(zv_sock_set_blocking(&s), 0);
    EXPECT_EQ(zv_sock_get_nonblocking(&s, &nb), 0);
    EXPECT_EQ(nb, 0);
    EXPECT_NE(fcntl(s, F_GETFL) & O_APPEND, 0);
    EXPECT_EQ(zv_sock_is_nonblocking_safe(), 0);
}

TEST(ZvSock, TimerLevel) {
    Fds f;
    zv_sock_t udp = f.add(socket(AF_INET, SOCK_DGRAM, 0));
    int level = 0;
    EXPECT_EQ(zv_sock_timer_level(&udp, &level), 0);
    EXPECT_EQ(level, ZV_SOCK_TIMER_KERNEL);
    int on = -1;
    EXPECT_EQ(zv_sock_get_timestamp(&udp, &on), 0);
    EXPECT_EQ(on, 0); // left off

    // A pipe end is a valid descriptor but not a socket, so kernel timestamps cannot be had on it.
    // The call still succeeds and reports the fallback level in its output.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    f.add(p[0]);
    f.add(p[1]);
    zv_sock_t notsock = p[0];
    EXPECT_EQ(zv_sock_timer_level(&notsock, &level), 0);
    EXPECT_EQ(level, ZV_SOCK_TIMER_USER_ALT);
}

TEST(ZvSock, Linger) {
    Fds f;
    zv_sock_t s = f.add(socket(AF_INET, SOCK_STREAM, 0));
    // The setter takes seconds as a uint16_t while the getter fills an int.
    uint16_t secs = 5;
    EXPECT_EQ(zv_sock_set_linger(&s, &secs), 0);
    int got = 0;
    EXPECT_EQ(zv_sock_get_linger(&s, &got), 0);
    EXPECT_EQ(got, 5);
}

TEST(ZvSock, BufferSizes) {
    Fds f;
    zv_sock_t s = f.add(socket(AF_INET, SOCK_DGRAM, 0));
    uint64_t want = 65536, got = 0;
    EXPECT_EQ(zv_sock_set_rcvbuf(&s, &want), 0);
    EXPECT_EQ(zv_sock_get_rcvbuf(&s, &got), 0);
    EXPECT_GE(got, want); // the kernel doubles it
    EXPECT_EQ(zv_sock_set_sndbuf(&s, &want), 0);
    EXPECT_EQ(zv_sock_get_sndbuf(&s, &got), 0);
    EXPECT_GE(got, want);
    uint64_t lowat = 16;
    EXPECT_EQ(zv_sock_set_rcvlowat(&s, &lowat), 0);
    // Starting from all one bits shows that the getter writes the full 64 bits: filling only the
    // lower 32 would leave the upper half set and the value would not equal 16.
    got = ~uint64_t{0};
    EXPECT_EQ(zv_sock_get_rcvlowat(&s, &got), 0);
    EXPECT_EQ(got, 16u);
    // Only success is checked, since the value is the platform's own choice and was not set here.
    EXPECT_EQ(zv_sock_get_sndlowat(&s, &got), 0);
    // The kernel takes buffer sizes as an int. 2^32 does not fit and would be cut to 0, so it has
    // to be refused before it is narrowed.
    uint64_t huge = uint64_t{1} << 32;
    EXPECT_EQ(zv_sock_set_rcvbuf(&s, &huge), EINVAL);
}

// One row of the round-trip table: the socket type the option applies to, its setter and getter,
// and the value to store.
struct IntOption {
    const char *name;
    int type;
    int (*set)(zv_sock_t *, const int *);
    int (*get)(zv_sock_t *, int *);
    int value;
};

// GoogleTest finds this overload by argument type and prints the option's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const IntOption &o, std::ostream *os) {
    *os << o.name;
}

class ZvSockIntOption : public ::testing::TestWithParam<IntOption> {};

TEST_P(ZvSockIntOption, RoundTrip) {
    const IntOption &o = GetParam();
    Fds f;
    zv_sock_t s = f.add(socket(AF_INET, o.type, 0));
    ASSERT_GE(s, 0);
    EXPECT_EQ(o.set(&s, &o.value), 0) << o.name;
    // A nonzero start value means that, for a row storing 0, a getter that writes nothing is
    // caught.
    int got = -12345;
    EXPECT_EQ(o.get(&s, &got), 0) << o.name;
    // On/off options need only agree on zero or nonzero, as a kernel may report "on" as another
    // number. Values above 1, such as a ttl of 17, must come back exactly.
    EXPECT_EQ(got != 0, o.value != 0) << o.name;
    if (o.value > 1) {
        EXPECT_EQ(got, o.value) << o.name;
    }
}

// The lambda turns each name into part of the test's name, so names must be unique and use only
// letters, digits and underscores. That is why mtudiscover has two rows with different names.
INSTANTIATE_TEST_SUITE_P(
    Options, ZvSockIntOption,
    ::testing::Values(
        IntOption{"reuseaddr", SOCK_STREAM, zv_sock_set_reuseaddr, zv_sock_get_reuseaddr, 1},
        IntOption{"broadcast", SOCK_DGRAM, zv_sock_set_broadcast, zv_sock_get_broadcast, 1},
        IntOption{"timestamp", SOCK_DGRAM, zv_sock_set_timestamp, zv_sock_get_timestamp, 1},
        IntOption{"keepalive", SOCK_STREAM, zv_sock_set_tcp_keepalive, zv_sock_get_tcp_keepalive,
                  1},
        IntOption{"priority", SOCK_DGRAM, zv_sock_set_priority, zv_sock_get_priority, 4},
        IntOption{"tos", SOCK_DGRAM, zv_sock_set_ip_tos, zv_sock_get_ip_tos, 0x10},
        IntOption{"ttl", SOCK_DGRAM, zv_sock_set_ip_ttl, zv_sock_get_ip_ttl, 17},
        IntOption{"mcast_loop", SOCK_DGRAM, zv_sock_set_ip_mcast_loop, zv_sock_get_ip_mcast_loop,
                  0},
        IntOption{"mcast_ttl", SOCK_DGRAM, zv_sock_set_ip_mcast_ttl, zv_sock_get_ip_mcast_ttl, 9},
        IntOption{"pktinfo", SOCK_DGRAM, zv_sock_set_ip_pktinfo, zv_sock_get_ip_pktinfo, 1},
        IntOption{"rcverr", SOCK_DGRAM, zv_sock_set_ip_rcverr, zv_sock_get_ip_rcverr, 1},
        IntOption{"mtudiscover_on", SOCK_DGRAM, zv_sock_set_ip_mtudiscover,
                  zv_sock_get_ip_mtudiscover, 1},
        IntOption{"mtudiscover_off", SOCK_DGRAM, zv_sock_set_ip_mtudiscover,
                  zv_sock_get_ip_mtudiscover, 0},
        IntOption{"nodelay", SOCK_STREAM, zv_sock_set_tcp_nodelay, zv_sock_get_tcp_nodelay, 1},
        IntOption{"keepcnt", SOCK_STREAM, zv_sock_set_tcp_keepcnt, zv_sock_get_tcp_keepcnt, 4},
        IntOption{"keepidl", SOCK_STREAM, zv_sock_set_tcp_keepidl, zv_sock_get_tcp_keepidl, 33},
        IntOption{"keepitvl", SOCK_STREAM, zv_sock_set_tcp_keepitvl, zv_sock_get_tcp_keepitvl, 7},
        IntOption{"tcp_linger", SOCK_STREAM, zv_sock_set_tcp_linger, zv_sock_get_tcp_linger, 12}),
    [](const ::testing::TestParamInfo<IntOption> &info) { return std::string(info.param.name); });

TEST(ZvSock, OptionErrorsComeFromThePlatform) {
    zv_sock_t bad = -1;
    int v = 1;
    EXPECT_EQ(zv_sock_set_reuseaddr(&bad, &v), EBADF);
    EXPECT_EQ(zv_sock_get_type(&bad, &v), EBADF);
    Fds f;
    zv_sock_t udp = f.add(socket(AF_INET, SOCK_DGRAM, 0));
    // A TCP-level option on a UDP socket is rejected by the kernel, and its error code must come
    // through unchanged.
    EXPECT_EQ(zv_sock_set_tcp_nodelay(&udp, &v), ENOPROTOOPT);
    int type = 0;
    EXPECT_EQ(zv_sock_get_type(&udp, &type), 0);
    EXPECT_EQ(type, SOCK_DGRAM);
    int err = -1;
    EXPECT_EQ(zv_sock_get_error(&udp, &err), 0);
    EXPECT_EQ(err, 0);
}

TEST(ZvSock, MulticastInterfaceAndMembership) {
    Fds f;
    zv_sock_t s = f.add(socket(AF_INET, SOCK_DGRAM, 0));
    struct in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(zv_sock_set_ip_mcast_if(&s, &lo), 0);
    struct in_addr got = {};
    EXPECT_EQ(zv_sock_get_ip_mcast_if(&s, &got), 0);
    EXPECT_EQ(got.s_addr, lo.s_addr);

    struct ip_mreq mreq = {};
    inet_pton(AF_INET, "239.7.7.7", &mreq.imr_multiaddr);
    // Joining on loopback keeps the test off real networks. Leaving twice shows that membership
    // really ended: the second attempt finds nothing to drop and gives EADDRNOTAVAIL.
    mreq.imr_interface = lo;
    int rc = zv_sock_add_ip_mcast_membership(&s, &mreq);
    if (rc == ENODEV)
        GTEST_SKIP() << "no multicast on the loopback interface";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(zv_sock_drp_ip_mcast_membership(&s, &mreq), 0);
    EXPECT_EQ(zv_sock_drp_ip_mcast_membership(&s, &mreq), EADDRNOTAVAIL);
}

TEST(ZvSock, QueueSizes) {
    Fds f;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    f.add(sv[0]);
    f.add(sv[1]);
    // The ten bytes are left unread, so the input queue of the other end must hold exactly 10. How
    // unsent data is counted on the writer depends on the kernel, so that check only asks for a
    // non-negative number.
    ASSERT_EQ(write(sv[1], "0123456789", 10), 10);
    zv_sock_t r = sv[0];
    int n = -1;
    EXPECT_EQ(zv_sock_get_tcp_inq_size(&r, &n), 0);
    EXPECT_EQ(n, 10);
    zv_sock_t w = sv[1];
    EXPECT_EQ(zv_sock_get_tcp_outq_size(&w, &n), 0);
    EXPECT_GE(n, 0);
}

TEST(ZvSock, BindToDevice) {
    Fds f;
    zv_sock_t s = f.add(socket(AF_INET, SOCK_DGRAM, 0));
    char name[ZV_SOCK_IFNAMSIZ];
    // With every byte nonzero, the empty string expected next can only come from the getter
    // writing a terminator for a socket bound to no device.
    memset(name, 'x', sizeof(name));
    EXPECT_EQ(zv_sock_get_bindtodevice(&s, name), 0);
    EXPECT_STREQ(name, "");
    // This name has 26 characters, more than the 15 Linux allows, and must be refused, not cut
    // short to some other device's name.
    EXPECT_EQ(zv_sock_set_bindtodevice(&s, "an-overlong-interface-name"), EINVAL);
    int rc = zv_sock_set_bindtodevice(&s, "lo");
    if (rc == EPERM)
        GTEST_SKIP() << "binding to a device needs CAP_NET_RAW here";
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(zv_sock_get_bindtodevice(&s, name), 0);
    EXPECT_STREQ(name, "lo");
}

} // namespace
