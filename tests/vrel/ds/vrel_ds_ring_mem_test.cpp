// The disk rings of many receiving sessions in one server process, each with the largest block a
// peer's datagram size can give (49,152 bytes) at a rate that wants the largest units: the
// process's resident memory stays within the configured bound, the session past the bound fails
// its open with the out-of-memory error, and the others run to the end. Two kinds of process: one
// server that accepts every session, and one client process per session.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "support/loopback_port.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "vrel_error.h"

namespace {

constexpr int kSessions = 4;
constexpr long long kSessionMiB = 72; // 128 units-worth of one 49,152-byte block in 12 units
constexpr long long kProcessMiB = 3 * kSessionMiB;
// Resident memory a session takes besides its ring (records, sockets, threads' touched stacks):
// generous, yet far below one unbounded ring (1.1 GiB).
constexpr long long kSlackMiB = 96;

// The configuration both kinds of end read; |server| adds the rings' memory bounds.
std::string conf_text(bool server) {
    return "<CONF version=\"2\"><default><authorization><transfer>"
           "<in><value>allow</value></in><out><value>allow</value></out>"
           "</transfer></authorization><transfer><protocol_options>"
           "<bind_ip_address>127.0.0.1</bind_ip_address></protocol_options></transfer>" +
           (server ? "<file_system><ring_buf_session_mem>" + std::to_string(kSessionMiB) +
                         "</ring_buf_session_mem><ring_buf_process_mem>" +
                         std::to_string(kProcessMiB) + "</ring_buf_process_mem></file_system>"
                   : std::string()) +
           "</default></CONF>";
}

std::string pattern(size_t n, unsigned seed) {
    std::string d(n, '\0');
    for (size_t i = 0; i < n; i++)
        d[i] = static_cast<char>((i * 131 + seed * 7) & 0xff);
    return d;
}

TEST(DsRingMem, ManyLargestDatagramSessionsStayWithinTheBound) {
    zvtest::TempDir tmp;
    tmp.write("server.conf", conf_text(true));
    tmp.write("client.conf", conf_text(false));
    const std::string deadline = "deadline=240";
    zvtest::LocalPair unused;
    zvtest::PeerProcess server(ZV_TEST_PEER_PATH,
                               {"role=server", "conf=" + tmp.join("server.conf"),
                                "sessions=" + std::to_string(kSessions), deadline},
                               unused.fd[0], {});
    const uint16_t port = server.port();
    ASSERT_NE(0, port) << server.log();

    // Each client sends a file of a few blocks with datagrams larger than the largest block.
    std::vector<std::unique_ptr<zvtest::PeerProcess>> clients;
    for (int i = 0; i < kSessions; i++) {
        const std::string name = "f" + std::to_string(i);
        tmp.write("src/" + name, pattern(3 * 49152 + 1000 + i, static_cast<unsigned>(i)));
        ASSERT_EQ(0, mkdir(tmp.join("dst" + std::to_string(i)).c_str(), 0755));
        clients.push_back(std::make_unique<zvtest::PeerProcess>(
            ZV_TEST_PEER_PATH,
            std::vector<std::string>{
                "role=client", "conf=" + tmp.join("client.conf"), "port=" + std::to_string(port),
                "udp=" + std::to_string(zvtest::free_loopback_udp_port()),
                "src=" + tmp.join("src/" + name), "dst=" + tmp.join("dst" + std::to_string(i)),
                "dgram=65000", "rate=4000000000", deadline},
            unused.fd[0], std::vector<int>{}));
    }
    std::vector<zvtest::PeerReport> c;
    for (auto &p : clients)
        c.push_back(p->finish());
    zvtest::PeerReport s = server.finish();
    const std::string slog = server.log();
    ASSERT_EQ("0", s["exit"]) << slog;

    // Every session has the largest block; the rings together keep within the process's bound,
    // and so does the resident memory the open sessions added.
    std::string sessions; // what each session had, for the messages below
    for (int k = 0; k < kSessions; k++) {
        const std::string i = std::to_string(k);
        sessions += "session " + i + ": ring " + s["ring" + i] + " bytes, " + s["bpu" + i] +
                    " blocks per unit, error " + s["error" + i] + " \"" + s["message" + i] +
                    "\", run " + s["run" + i] + ", final error " + s["final_error" + i] + "\n";
    }
    long long rings = 0;
    int with_ring = 0, out_of_memory = 0;
    for (int k = 0; k < kSessions; k++) {
        const std::string i = std::to_string(k);
        EXPECT_EQ(49152, zvtest::report_num(s, "block" + i)) << sessions;
        const long long ring = zvtest::report_num(s, "ring" + i);
        EXPECT_LE(ring, kSessionMiB << 20) << "session " << i;
        rings += ring;
        if (ring > 0) {
            with_ring++;
            EXPECT_EQ(0, zvtest::report_num(s, "error" + i)) << sessions;
        } else if (zvtest::report_num(s, "error" + i) == VREL_E_MEMORY) {
            out_of_memory++;
            EXPECT_NE(std::string::npos, s["message" + i].find("Out of memory for the disk ring"))
                << s["message" + i];
            EXPECT_EQ(-1, zvtest::report_num(s, "run" + i)); // it ends; the process goes on
        }
    }
    EXPECT_LE(rings, kProcessMiB << 20);
    const long long grown_kib =
        zvtest::report_num(s, "rss_open") - zvtest::report_num(s, "rss_base");
    printf("%d sessions open: rings %lld MiB, resident memory grew by %lld MiB (bound %lld MiB)\n",
           kSessions, rings >> 20, grown_kib >> 10, kProcessMiB);
    EXPECT_LE(grown_kib, (kProcessMiB + kSlackMiB) << 10)
        << "resident memory grew by " << grown_kib / 1024 << " MiB with " << kSessions
        << " sessions open";
    EXPECT_EQ(kSessions - 1, with_ring) << sessions;
    EXPECT_EQ(1, out_of_memory) << sessions;

    // The sessions with a ring ran to the end and their files arrived whole; the one past the
    // bound ended its client's session with the same error.
    for (int k = 0; k < kSessions; k++) {
        const std::string i = std::to_string(k);
        if (zvtest::report_num(s, "ring" + i) > 0) {
            EXPECT_EQ(0, zvtest::report_num(s, "run" + i)) << sessions << slog;
            EXPECT_EQ(0, zvtest::report_num(s, "final_error" + i)) << sessions << slog;
        }
    }
    int done = 0, failed = 0;
    for (int i = 0; i < kSessions; i++) {
        ASSERT_EQ("0", c[i]["exit"]) << clients[i]->log();
        EXPECT_EQ(49152, zvtest::report_num(c[i], "block"));
        if (c[i]["final_error"] == "0" && c[i]["run"] == "0") {
            done++;
            const std::string name = "f" + std::to_string(i);
            const std::string cmd = "cmp -s '" + tmp.join("src/" + name) + "' '" +
                                    tmp.join("dst" + std::to_string(i) + "/" + name) + "'";
            EXPECT_EQ(0, system(cmd.c_str())) << name;
        } else {
            failed++;
            // The peer learns why its session ended.
            EXPECT_EQ(VREL_E_MEMORY, zvtest::report_num(c[i], "final_error"))
                << c[i]["final_message"];
            EXPECT_NE(std::string::npos,
                      c[i]["final_message"].find("Out of memory for the disk ring"))
                << c[i]["final_message"];
        }
    }
    EXPECT_EQ(kSessions - 1, done);
    EXPECT_EQ(1, failed);
}

} // namespace
