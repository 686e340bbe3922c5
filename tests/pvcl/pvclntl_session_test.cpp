// The storage layer's close in a real session, two processes on loopback: a receiver whose
// storage write hangs while the sender gives up. The receiver's end of the file closes it
// through the storage layer; that close ends at its bound, fails the file, and leaves the file
// to the write, which closes and frees it once it returns (the session's end waits for the
// write only where the instance's worker is joined).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/ds_two_ends.h"
#include "support/loopback_port.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"

namespace {

// The log line of a close that gave up waiting for a write.
const char kGaveUp[] = "still running after";

TEST(PvclSession, ReceiversCloseOnAHangingStorageWriteEndsAtItsBound) {
    zvtest::TempDir tmp;
    const std::string data = zvtest::file_pattern(3u << 20, 7);
    tmp.write("src/big", data);
    tmp.write("store/up/.keep", "");
    const std::string conf = zvtest::ds_loopback_conf(tmp);
    const std::string gate = tmp.join("gate");

    zvtest::LocalPair unused;
    zvtest::PeerProcess server(ZV_TEST_PEER_PATH,
                               {"role=server", conf, "storage=" + tmp.join("store"), "gate=" + gate,
                                "close_wait=200", "deadline=300"},
                               unused.fd[0], {});
    const uint16_t port = server.port();
    ASSERT_NE(port, 0) << server.log();
    zvtest::LocalPair ctl;
    zvtest::PeerProcess client(ZV_TEST_PEER_PATH,
                               {"role=client", conf, "src=" + tmp.join("src/big"),
                                "dst=file://store/up", "port=" + std::to_string(port),
                                "udp=" + std::to_string(zvtest::free_loopback_udp_port()),
                                "deadline=300"},
                               ctl.fd[0], {ctl.fd[1]});
    ASSERT_TRUE(server.wait_line("stuck")) << server.log();
    // The sender gives up while the receiver's storage hangs.
    ASSERT_EQ(write(ctl.fd[1], "x", 1), 1);

    // The write is let go only once the receiver's close has given up on it: a close that
    // waits for the write never gets there (the bound is an upper one, for a broken close).
    bool gave_up = false;
    for (int i = 0; i < 1200 && !gave_up; i++) {
        gave_up = server.log().find(kGaveUp) != std::string::npos;
        if (!gave_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gave_up) << "the receiver's close waits on the hanging write\n" << server.log();
    tmp.write("gate", "");

    zvtest::PeerReport c = client.finish();
    zvtest::PeerReport s = server.finish();
    const std::string slog = server.log();
    ASSERT_EQ("0", c["exit"]) << client.log();
    ASSERT_EQ("0", s["exit"]) << slog;
    EXPECT_EQ("0", s["storage"]) << slog;
    EXPECT_NE("0", s["final_error"]) << slog;
    EXPECT_NE("0", c["final_error"]) << client.log();
    // The write that outlived the close closed the file once it returned.
    EXPECT_NE(slog.find("done after its last write"), std::string::npos) << slog;
    // What the sender gave up on is no file of the receiver's.
    EXPECT_NE(tmp.read("store/up/big"), data);
}

} // namespace
