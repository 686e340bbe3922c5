// Whose is the far end of a connection: found in this machine's socket tables for listeners of
// this account (root here) and of another one (uid 65534), over IPv4, IPv6 and an IPv4
// connection taken by a dual-stack listener; the check refuses the other account's and says so.
#include "zv_sockpeer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/case_name.h"
#include "support/foreign_listener.h"
#include "support/mgmt_peer.h"
#include "support/zv_log_fixture.h"

namespace {

using zvtest::ForeignListener;

// A connected socket to |port| at 127.0.0.1, or at ::1 with |v6|; -1 on failure.
int connect_to(uint16_t port, bool v6) {
    int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = -1;
    if (v6) {
        struct sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        rc = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    } else {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        rc = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    }
    if (rc != 0) {
        close(s);
        return -1;
    }
    return s;
}

struct PeerCase {
    const char *name;
    ForeignListener::Family family; // where the listener listens
    uid_t uid;                      // its owner (0: this test's own account)
    bool over_v6;                   // the connection goes to ::1
};

void PrintTo(const PeerCase &c, std::ostream *os) {
    *os << c.name;
}

class SockPeer : public ::testing::TestWithParam<PeerCase> {};

TEST_P(SockPeer, FindsTheOwnerAndRefusesAnotherAccount) {
    const PeerCase &c = GetParam();
    ASSERT_EQ(0u, geteuid()) << "the listener of another account needs root";
    ForeignListener lst(c.family, c.uid);
    ASSERT_NE(0, lst.port());
    int s = connect_to(lst.port(), c.over_v6);
    ASSERT_GE(s, 0);

    zv_sock_peer_t p;
    ASSERT_EQ(0, zv_sock_peer_lookup(s, &p));
    EXPECT_EQ(1, p.loopback);
    EXPECT_EQ(lst.port(), p.port);
    ASSERT_EQ(1, p.found) << "the far end is in this machine's tables";
    EXPECT_EQ(1, p.established);
    EXPECT_EQ(c.uid, p.owner);

    zvtest::LogCapture logs;
    const std::string refusal = "management program on port " + std::to_string(lst.port()) +
                                " belongs to uid " + std::to_string(c.uid) +
                                ", not to this node's account (uid 0): not used";
    if (c.uid == 0) {
        EXPECT_EQ(0, zv_sock_check_own_peer(s, "management program"));
        EXPECT_FALSE(logs.contains("not used"));
    } else {
        EXPECT_EQ(EACCES, zv_sock_check_own_peer(s, "management program"));
        EXPECT_TRUE(logs.contains(refusal)) << refusal;
    }
    close(s);
    EXPECT_EQ("", lst.received()) << "neither call sends anything";
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, SockPeer,
    ::testing::Values(PeerCase{"OwnIpv4", ForeignListener::v4, 0, false},
                      PeerCase{"OwnDualStackOverIpv4", ForeignListener::dual, 0, false},
                      PeerCase{"OtherIpv4", ForeignListener::v4, 65534, false},
                      PeerCase{"OtherIpv6", ForeignListener::v6, 65534, true},
                      PeerCase{"OtherDualStackOverIpv4", ForeignListener::dual, 65534, false}),
    zvtest::CaseName());

// A far end that is gone from the tables cannot be shown to be the node's: a loopback peer
// without a socket of this machine behind it is refused; so is a socket that is not connected.
TEST(SockPeerErrors, NotConnectedAndBadArguments) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    zv_sock_peer_t p;
    EXPECT_EQ(ENOTCONN, zv_sock_peer_lookup(s, &p));
    {
        zvtest::LogCapture logs;
        EXPECT_EQ(ENOTCONN, zv_sock_check_own_peer(s, "DB server"));
        EXPECT_TRUE(logs.contains("DB server: could not find whose end of the connection it is"));
    }
    close(s);
    EXPECT_EQ(EINVAL, zv_sock_peer_lookup(-1, &p));
    EXPECT_EQ(EINVAL, zv_sock_peer_lookup(0, nullptr));
}

// The far end closed and its socket went on to time-wait: the table still holds the tuple (as
// root's), but nothing there can read what is sent any more.
TEST(SockPeerErrors, FarEndThatClosedIsRefused) {
    zvtest::MgmtListener lst;
    ASSERT_NE(0, lst.port());
    int s = connect_to(lst.port(), false);
    ASSERT_GE(s, 0);
    int far = lst.accept_one();
    ASSERT_GE(far, 0);
    close(far);
    zv_sock_peer_t p;
    ASSERT_EQ(0, zv_sock_peer_lookup(s, &p));
    EXPECT_EQ(1, p.found);
    EXPECT_EQ(0, p.established);
    zvtest::LogCapture logs;
    EXPECT_EQ(EACCES, zv_sock_check_own_peer(s, "DB server"));
    EXPECT_TRUE(logs.contains("DB server on port " + std::to_string(lst.port()) +
                              " is closing its end of the connection: not used"));
    close(s);
}

} // namespace
