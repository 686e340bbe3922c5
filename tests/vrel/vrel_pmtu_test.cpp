#include "vrel_pmtu.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/peer_process.h"
#include "support/vrel_bare_session.h"
#include "vrel_ctldgram.h"
#include "vrel_mtu.h"
#include "zv_endian.h"

namespace {

using Report = zvtest::PeerReport;
using Control = zvtest::LocalPair;

/* A probing peer process. */
class Peer : public zvtest::PeerProcess {
public:
    Peer(const std::vector<std::string> &args, int ctl, std::vector<int> close_in_child)
        : PeerProcess(ZV_TEST_PEER_PATH, args, ctl, std::move(close_in_child)) {}
};

constexpr const char *k_uuid_a = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr const char *k_uuid_b = "f0e1d2c3-b4a5-9687-7869-5a4b3c2d1e0f";

/* Runs a server peer, then a client peer towards it. */
struct Session {
    Session(std::vector<std::string> server_args, std::vector<std::string> client_args,
            const char *uuid = k_uuid_a) {
        server_args.push_back("server=1");
        server_args.push_back(std::string("uuid=") + uuid);
        server.reset(new Peer(server_args, ctl.fd[0], {ctl.fd[1]}));
        server_port = server->port();
        EXPECT_NE(0, server_port) << server->log();
        client_args.push_back("server=0");
        client_args.push_back(std::string("uuid=") + uuid);
        client_args.push_back("peer=127.0.0.1");
        client_args.push_back("peerport=" + std::to_string(server_port));
        client.reset(new Peer(client_args, ctl.fd[1], {ctl.fd[0]}));
        client_port = client->port();
        close(ctl.fd[0]);
        close(ctl.fd[1]);
        ctl.fd[0] = ctl.fd[1] = -1;
    }
    Control ctl;
    std::unique_ptr<Peer> server, client;
    uint16_t server_port = 0, client_port = 0;
};

void expect_concluded(Report &r, const std::string &log, const char *pmtu) {
    EXPECT_EQ("0", r["exit"]) << log;
    EXPECT_EQ("0", r["rc"]) << log;
    EXPECT_EQ("0", r["error"]) << r["message"];
    EXPECT_EQ(pmtu, r["pmtu"]) << log;
    EXPECT_LT(atol(r["brtt"].c_str()), 10000000L);
    EXPECT_EQ("1", r["connected"]);
    EXPECT_EQ("0", r["df"]) << "don't-fragment must be off again";
}

} // namespace

TEST(VrelPmtu, SizeTable) {
    EXPECT_EQ(0, find_idx_by_MTU(1492));
    EXPECT_EQ(3, find_idx_by_MTU(296));
    EXPECT_EQ(-1, find_idx_by_MTU(1500));
    EXPECT_EQ(-1, find_idx_by_MTU(0));
}

// Both directions between two processes on loopback, with the server on a plain socket or
// on a wildcard socket that moves to the address the client reached; with and without a
// signed cipher session. On loopback every size passes: the first reply to a 1492-byte probe
// concludes at once.
TEST(VrelPmtu, ProbingBetweenTwoProcesses) {
    struct Case {
        const char *name;
        const char *server_role;
        bool listen;
        std::vector<std::string> extra;
    };
    const Case cases[] = {
        {"upload", "recv", false, {}},
        {"upload, wildcard server", "recv", true, {}},
        {"download, wildcard server", "probe", true, {}},
        {"download, plain server", "probe", false, {}},
        {"upload, signed", "recv", true, {"cipher=1", "hmac=2"}},
        {"download, signed", "probe", true, {"cipher=3", "hmac=3"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool server_probes = std::string(c.server_role) == "probe";
        std::vector<std::string> sa = {std::string("role=") + c.server_role,
                                       std::string("listen=") + (c.listen ? "1" : "0")};
        std::vector<std::string> ca = {server_probes ? "role=recv" : "role=probe"};
        sa.insert(sa.end(), c.extra.begin(), c.extra.end());
        ca.insert(ca.end(), c.extra.begin(), c.extra.end());
        Session s(sa, ca);
        Report server = s.server->finish();
        Report client = s.client->finish();
        expect_concluded(server, s.server->log(), "1492");
        expect_concluded(client, s.client->log(), "1492");
        Report &prober = server_probes ? server : client;
        EXPECT_EQ("1", prober["probe_seq"]) << "the first probe's reply ends probing";
        EXPECT_EQ(std::to_string(s.client_port), server["peer_port"]);
        EXPECT_EQ(std::to_string(s.server_port), client["peer_port"]);
        EXPECT_EQ("-1", server["listen_fd"]);
        EXPECT_EQ("127.0.0.1:" + std::to_string(s.server_port), server["local"]);
        EXPECT_EQ(server["brtt"], client["brtt"]) << "the receiver takes the prober's result";
    }
}

// After probing, the set-up sizes the blocks from the announced datagram size and holds the
// retransmission limit to what a block carries (6 bytes an entry): a request is never longer
// than a data datagram. At the bound (1,440 bytes, 240 entries), one byte below it, and the
// smallest block.
TEST(VrelPmtu, SetUpHoldsTheRetransmissionLimitToTheBlock) {
    struct Case {
        const char *dgram, *block, *max_rex;
    } const cases[] = {
        {"1492", "1452", "240"},
        {"1480", "1440", "240"},
        {"1479", "1439", "239"},
        {"296", "256", "42"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dgram);
        const std::string dgram = std::string("dgram=") + c.dgram;
        Session s({"role=recv", "udp_setup=1", dgram}, {"role=probe", "udp_setup=1", dgram});
        Report server = s.server->finish();
        Report client = s.client->finish();
        for (Report *r : {&server, &client}) {
            EXPECT_EQ("0", (*r)["rc"]) << s.server->log() << s.client->log();
            EXPECT_EQ(c.block, (*r)["block"]);
            EXPECT_EQ(c.max_rex, (*r)["max_rex"]);
        }
    }
}

// A downloading server sends nothing until the client's port-open arrives; then its first
// probe goes out at once, not when the slot it left unused ends. At 1 Kbps a 1492-byte slot
// lasts about 12 s, past the 10 s limit of the set-up: a server that waited for it would
// conclude nothing (path MTU 0) instead of 1492 from the first probe's reply.
TEST(VrelPmtu, ServerProbesAsSoonAsThePortOpenArrives) {
    for (const char *listen : {"listen=0", "listen=1"}) {
        SCOPED_TRACE(listen);
        Session s({"role=probe", listen, "rate=1"}, {"role=recv", "rate=1"});
        Report server = s.server->finish();
        Report client = s.client->finish();
        expect_concluded(server, s.server->log(), "1492");
        expect_concluded(client, s.client->log(), "1492");
        EXPECT_EQ("1", server["probe_seq"]) << s.server->log();
    }
}

// The waits after a probe and after a port-open follow the probe rate but never come out as
// 0: at a high rate the side would send back to back without ever reading a reply and give up
// after 10 s. Rates from the default to 10 Gbit/s, and beyond it (bounded), conclude 1492 in
// both directions.
TEST(VrelPmtu, HighProbeRatesStillListenForReplies) {
    struct Case {
        const char *name;
        const char *rate;
    };
    const Case cases[] = {{"default", "rate=100"},
                          {"10 Mbit/s", "rate=10000"},
                          {"1 Gbit/s", "rate=1000000"},
                          {"10 Gbit/s", "rate=10000000"},
                          {"above the bound", "rate=4000000000"}};
    for (const Case &c : cases) {
        for (const char *server_role : {"probe", "recv"}) {
            SCOPED_TRACE(std::string(c.name) + ", server " + server_role);
            const bool server_probes = std::string(server_role) == "probe";
            Session s({std::string("role=") + server_role, "listen=0", c.rate},
                      {server_probes ? "role=recv" : "role=probe", c.rate});
            Report server = s.server->finish();
            Report client = s.client->finish();
            expect_concluded(server, s.server->log(), "1492");
            expect_concluded(client, s.client->log(), "1492");
        }
    }
    // The arithmetic itself: never below the floor, the bound holds, 0 is the default.
    const uint32_t rates[] = {0, 1, 100, 10000, 1000000, 10000000, 4000000000u};
    for (uint32_t rate : rates) {
        for (uint32_t size : MTU_TABLE)
            EXPECT_GE(vrel_probe_slot_usec(size, rate), VREL_PROBE_WAIT_MIN_USEC) << rate;
        EXPECT_GE(vrel_prtopen_wait_usec(40, rate), VREL_PROBE_WAIT_MIN_USEC) << rate;
    }
    EXPECT_EQ(100u, vrel_probe_rate_bound(0));
    EXPECT_EQ(VREL_PROBE_RATE_MAX, vrel_probe_rate_bound(4000000000u));
    EXPECT_EQ(119360u, vrel_probe_slot_usec(1492, 100));
}

// Linux spreads the flows of a port that several sockets share with SO_REUSEPORT by a hash
// of their addresses; a listener that gets another session's client only refuses it, so
// sessions could starve each other. With address reuse alone each flow must reach its own
// session. Several server sessions listen on one wildcard port and their clients probe them
// while the others' sockets are bound, in a few rounds with fresh client ports (so fresh hashes).
TEST(VrelPmtu, SessionsShareOnePort) {
    const char *uuids[] = {k_uuid_a, k_uuid_b, "11223344-5566-7788-99aa-bbccddeeff00",
                           "a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90"};
    constexpr int n = 4;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        Control ctl[n];
        auto others = [&](int keep) {
            std::vector<int> v;
            for (int i = 0; i < n; i++)
                for (int end = 0; end < 2; end++)
                    if (!(i == keep / 2 && end == keep % 2))
                        v.push_back(ctl[i].fd[end]);
            return v;
        };
        // Each server's client starts right behind it: a side gives up probing a fixed time
        // after its own start, which must not be spent starting the other processes on a slow
        // machine. Every client after the first still meets several sockets on the port.
        std::vector<std::unique_ptr<Peer>> servers, clients;
        std::vector<uint16_t> client_ports;
        uint16_t port = 0;
        for (int i = 0; i < n; i++) {
            std::vector<std::string> a = {"role=recv", "server=1", "listen=1",
                                          std::string("uuid=") + uuids[i]};
            if (i > 0)
                a.push_back("port=" + std::to_string(port));
            servers.emplace_back(new Peer(a, ctl[i].fd[0], others(2 * i)));
            uint16_t got = servers.back()->port();
            if (i == 0)
                port = got;
            ASSERT_EQ(port, got) << "every session shares the first one's port";
            clients.emplace_back(
                new Peer({"role=probe", "server=0", "peer=127.0.0.1",
                          "peerport=" + std::to_string(port), std::string("uuid=") + uuids[i]},
                         ctl[i].fd[1], others(2 * i + 1)));
            client_ports.push_back(clients.back()->port());
        }
        for (Control &c : ctl)
            for (int &fd : c.fd) {
                close(fd);
                fd = -1;
            }
        for (int i = 0; i < n; i++) {
            Report rs = servers[i]->finish(), rc = clients[i]->finish();
            expect_concluded(rs, servers[i]->log(), "1492");
            expect_concluded(rc, clients[i]->log(), "1492");
            EXPECT_EQ(std::to_string(client_ports[i]), rs["peer_port"]);
            EXPECT_EQ("127.0.0.1:" + std::to_string(port), rs["local"]);
        }
    }
}

namespace {

/* A path between two UDP endpoints that drops every datagram above |limit| bytes (IP size). */
class LossyPath {
public:
    LossyPath(uint16_t server_port, size_t limit) : limit_(limit) {
        for (int &fd : fd_) {
            fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        }
        server_.sin_family = AF_INET;
        server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server_.sin_port = htons(server_port);
        thread_ = std::thread([this] { run(); });
    }
    ~LossyPath() {
        stop_ = true;
        thread_.join();
        close(fd_[0]);
        close(fd_[1]);
    }
    uint16_t port() const {
        sockaddr_in a = {};
        socklen_t len = sizeof(a);
        getsockname(fd_[0], reinterpret_cast<sockaddr *>(&a), &len);
        return ntohs(a.sin_port);
    }

private:
    void run() {
        sockaddr_in client = {};
        char buf[2048];
        while (!stop_) {
            struct pollfd p[2] = {{fd_[0], POLLIN, 0}, {fd_[1], POLLIN, 0}};
            if (poll(p, 2, 50) <= 0)
                continue;
            if (p[0].revents & POLLIN) {
                socklen_t len = sizeof(client);
                ssize_t n = recvfrom(fd_[0], buf, sizeof(buf), 0,
                                     reinterpret_cast<sockaddr *>(&client), &len);
                if (n > 0 && static_cast<size_t>(n) + 28 <= limit_)
                    sendto(fd_[1], buf, static_cast<size_t>(n), 0,
                           reinterpret_cast<sockaddr *>(&server_), sizeof(server_));
            }
            if (p[1].revents & POLLIN) {
                ssize_t n = recv(fd_[1], buf, sizeof(buf), 0);
                if (n > 0 && client.sin_port != 0 && static_cast<size_t>(n) + 28 <= limit_)
                    sendto(fd_[0], buf, static_cast<size_t>(n), 0,
                           reinterpret_cast<sockaddr *>(&client), sizeof(client));
            }
        }
    }
    size_t limit_;
    int fd_[2];
    sockaddr_in server_ = {};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

// A path that drops datagrams above 1006 bytes: the 1492-byte probes go unanswered, the
// smaller ones are answered, and after the reply to probe 24 the prober concludes 1006.
TEST(VrelPmtu, PathDroppingLargeDatagramsConcludes1006) {
    Control ctl;
    Peer server({"role=recv", "server=1", "listen=0", std::string("uuid=") + k_uuid_a}, ctl.fd[0],
                {ctl.fd[1]});
    uint16_t port = server.port();
    ASSERT_NE(0, port);
    LossyPath path(port, 1006);
    Peer client({"role=probe", "server=0", "peer=127.0.0.1",
                 "peerport=" + std::to_string(path.port()), std::string("uuid=") + k_uuid_a},
                ctl.fd[1], {ctl.fd[0]});
    close(ctl.fd[0]);
    close(ctl.fd[1]);
    ctl.fd[0] = ctl.fd[1] = -1;
    Report rs = server.finish(), rc = client.finish();
    expect_concluded(rs, server.log(), "1006");
    expect_concluded(rc, client.log(), "1006");
    EXPECT_EQ(rs["brtt"], rc["brtt"]);
    EXPECT_NE(std::string::npos, client.log().find("Sender concludes after receiving"));
}

// The answering side against a hand-driven prober: one probe, then a data datagram (the
// prober has finished) before the end-of-set-up PDU, which arrives later; or a PDU that is
// not a valid one (the control-PDU module's checks), or none because the control connection
// closes.
TEST(VrelPmtu, AnsweringSideAndTheEndOfSetUp) {
    struct Case {
        const char *name;
        int op;       // operation word of the PDU written; 0: close the connection instead
        int type;     // its type byte
        uint16_t len; // its length field
        int error;    // engine error expected
    };
    const Case cases[] = {
        {"late STOP", 1, 4, 32, 0},
        {"wrong operation", 2, 4, 32, VREL_E_PMTU_BRTT_STOP},
        {"wrong type", 1, 5, 32, VREL_E_PMTU_BRTT_STOP},
        {"wrong length field", 1, 4, 48, VREL_E_PMTU_BRTT_STOP},
        {"control closed", 0, 4, 32, VREL_E_STOP_RECV},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Control ctl;
        Peer server({"role=recv", "server=1", "listen=0", std::string("uuid=") + k_uuid_a},
                    ctl.fd[0], {ctl.fd[1]});
        uint16_t port = server.port();
        ASSERT_NE(0, port);
        close(ctl.fd[0]);
        ctl.fd[0] = -1;

        zvtest::BareSession me(k_uuid_a, 1);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)));
        uint8_t buf[2048] = {0};
        uint32_t len = 0;
        me.s->probe_seq = 1;
        me.s->probe_size = 508;
        ASSERT_EQ(0, build_pmtu_brtt_probe_msg(me.s, buf, 1, &len));
        // Probes until one is answered (the peer may not be listening yet).
        bool answered = false;
        for (int i = 0; i < 200 && !answered; i++) {
            send(fd, buf, 508 - 28, 0);
            struct pollfd p = {fd, POLLIN, 0};
            answered = poll(&p, 1, 50) > 0 && recv(fd, buf + 1000, 1000, 0) > 0;
        }
        ASSERT_TRUE(answered);
        uint8_t data[12 + 256] = {me.s->sess_id, 0x18};
        send(fd, data, sizeof(data), 0);
        if (c.error == 0) {
            // The PDU must come after the data datagram was seen: wait for the peer to say so.
            const char *seen = "start_pmtu_recv: received valid DATA packet type=24";
            for (int i = 0; i < 3000 && server.log().find(seen) == std::string::npos; i++)
                usleep(10000);
        }
        if (c.op == 0) {
            close(ctl.fd[1]);
            ctl.fd[1] = -1;
        } else {
            uint8_t pdu[32] = {0};
            pdu[0] = static_cast<uint8_t>(c.type);
            zv_put_be16(pdu + 2, c.len);
            zv_put_be32(pdu + 4, 1006);
            zv_put_be32(pdu + 8, 42);
            zv_put_be32(pdu + 28, static_cast<uint32_t>(c.op));
            ASSERT_EQ(32, write(ctl.fd[1], pdu, sizeof(pdu)));
        }
        Report r = server.finish();
        close(fd);
        EXPECT_EQ(std::to_string(c.error), r["error"]) << server.log();
        if (c.error != 0) {
            EXPECT_EQ("0", r["pmtu"]) << "a refused PDU gives the session nothing";
        }
        if (c.error == 0) {
            EXPECT_EQ("1006", r["pmtu"]);
            EXPECT_EQ("42", r["brtt"]);
            EXPECT_NE(std::string::npos,
                      server.log().find("start_pmtu_recv: received valid DATA packet type=24"));
        }
    }
}

// A server whose client never sends a port-open sends no probes and gives up after 10 s with
// error 12, still ending the set-up on the control connection (nothing concluded).
TEST(VrelPmtu, ServerWithoutPortOpenGivesUp) {
    Control ctl;
    Peer server({"role=probe", "server=1", "listen=1", std::string("uuid=") + k_uuid_a,
                 "peer=127.0.0.1", "peerport=9"},
                ctl.fd[0], {ctl.fd[1]});
    ASSERT_NE(0, server.port());
    close(ctl.fd[0]);
    ctl.fd[0] = -1;
    Report r = server.finish();
    EXPECT_EQ("-1", r["rc"]);
    EXPECT_EQ(std::to_string(VREL_E_SERVER_NO_CLIENT), r["error"]);
    EXPECT_EQ(std::string::npos, server.log().find("pmtu_brtt probe message: seq"));
    EXPECT_EQ(std::string::npos, server.log().find("B packet with seq="));
    uint8_t pdu[32];
    ASSERT_EQ(32, read(ctl.fd[1], pdu, sizeof(pdu)));
    EXPECT_EQ(4, pdu[0]);
    EXPECT_EQ(0u, zv_get_be32(pdu + 4));
    EXPECT_EQ(0u, zv_get_be32(pdu + 8));
    EXPECT_EQ(1u, zv_get_be32(pdu + 28));
}
