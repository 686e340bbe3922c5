// The data threads moving a transfer between two processes over UDP on
// loopback (vrel_drx_peer.cpp is each end): every block arrives intact, with
// and without the cipher, also when datagrams are lost on the way; a
// sender whose blocks never end runs until both ends are stopped.
#include "vrel_drx.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/peer_process.h"

namespace {

void say(int fd, const std::string &line) {
    std::string text = line + "\n";
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
}

long long val(zvtest::PeerReport &r, const char *key) {
    return r.count(key) != 0 ? atoll(r[key].c_str()) : -1;
}

// Both ends, each in a process of its own with a control line to the test.
struct Ends {
    Ends(const std::vector<std::string> &tx_args, const std::vector<std::string> &rx_args)
        : rx(ZV_TEST_PEER_PATH, with(rx_args, "role=recv"), rxc.fd[1],
             {rxc.fd[0], txc.fd[0], txc.fd[1]}),
          tx(ZV_TEST_PEER_PATH, with(tx_args, "role=send"), txc.fd[1],
             {txc.fd[0], rxc.fd[0], rxc.fd[1]}) {
        rxc.close_end(1);
        txc.close_end(1);
    }
    static std::vector<std::string> with(std::vector<std::string> args, const char *role) {
        args.push_back(role);
        return args;
    }
    // Joins the ends: the receiver runs before the sender's first datagram.
    void start() {
        uint16_t rx_port = rx.port(), tx_port = tx.port();
        ASSERT_NE(0, rx_port) << rx.log();
        ASSERT_NE(0, tx_port) << tx.log();
        say(rxc.fd[0], "peer=" + std::to_string(tx_port));
        ASSERT_TRUE(rx.wait_line("running")) << rx.log();
        say(txc.fd[0], "peer=" + std::to_string(rx_port));
        ASSERT_TRUE(tx.wait_line("running")) << tx.log();
    }

    zvtest::LocalPair rxc, txc;
    zvtest::PeerProcess rx, tx;
};

TEST(DrxTransfer, EveryBlockOf64MiBArrivesIntact) {
    struct Case {
        const char *name;
        int cipher;
        int drop_per_mille;
    } cases[] = {
        {"plain", 0, 0},
        {"cipher", 1, 0},
        {"plain, 2% of data datagrams lost", 0, 20},
        {"cipher, 2% of data datagrams lost", 1, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const long long block = c.cipher != 0 ? 1424 : 1452;
        const long long blocks = (64ll << 20) / block + 1; // the last one short
        const std::string n = "blocks=" + std::to_string(blocks);
        const std::string cipher = "cipher=" + std::to_string(c.cipher);
        const std::string rate = "rate=160000000";
        Ends e({n, cipher, rate}, {n, cipher, rate, "drop=" + std::to_string(c.drop_per_mille)});
        e.start();
        if (HasFatalFailure())
            return;

        // Both ends find the end of the data themselves.
        ASSERT_TRUE(e.rx.wait_line("done")) << e.rx.log();
        say(e.txc.fd[0], "exit");
        zvtest::PeerReport t = e.tx.finish();
        say(e.rxc.fd[0], "exit");
        zvtest::PeerReport r = e.rx.finish();

        EXPECT_EQ("0", r["exit"]) << e.rx.log();
        EXPECT_EQ("0", t["exit"]) << e.tx.log();
        EXPECT_EQ(0, val(r, "error")) << e.rx.log();
        EXPECT_EQ(0, val(r, "abort"));
        EXPECT_EQ(blocks, val(r, "ok"));
        EXPECT_EQ(0, val(r, "bad"));
        EXPECT_EQ(blocks + 1, val(r, "next"));
        EXPECT_EQ(blocks, val(r, "last_block"));
        EXPECT_EQ(0, val(t, "error")) << e.tx.log();
        EXPECT_EQ(0, val(t, "abort"));
        // A sender waiting for the receiver's confirmation repeats its last block as a new one.
        EXPECT_EQ(blocks, val(t, "blocks_first") - val(t, "blocks_stall"));
        EXPECT_EQ(blocks, val(t, "last_block"));
        // Each block's buffer went back before the next block was read, batch or not.
        EXPECT_EQ(0, val(t, "early_reads"));
        if (c.drop_per_mille != 0) {
            EXPECT_GT(val(r, "dropped"), 0);
            EXPECT_GT(val(r, "blocks_lost"), 0);
            EXPECT_GT(val(r, "blocks_rex"), 0);
            // Every dropped first transmission needs at least one retransmission.
            EXPECT_GE(val(t, "blocks_rex"), val(r, "blocks_rex"));
            // While lost blocks wait for their requests to fall due the receiver sleeps: rounds
            // that neither waited nor found work (a spinning loop made one per microsecond or
            // so, more than the datagrams) stay rare.
            EXPECT_LE(val(r, "idle_spins"), val(r, "dgrams") / 20) << "rounds " << val(r, "rounds");
        }
    }
}

// The last missing block arrives long after the last-block datagram (later copies of that one
// are lost): the receiver still confirms the end before it goes, so the sender ends cleanly
// instead of waiting for its inactivity time-out.
TEST(DrxTransfer, DataCompleteLongAfterTheLastBlockDatagramIsConfirmed) {
    Ends e({"blocks=3000", "rate=80000000"}, {"blocks=3000", "rate=80000000", "hold=1"});
    e.start();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(e.rx.wait_line("done")) << e.rx.log();
    ASSERT_TRUE(e.tx.wait_line("done")) << e.tx.log();
    say(e.txc.fd[0], "exit");
    say(e.rxc.fd[0], "exit");
    zvtest::PeerReport t = e.tx.finish();
    zvtest::PeerReport r = e.rx.finish();
    EXPECT_EQ(0, val(r, "error")) << e.rx.log();
    EXPECT_EQ(3000, val(r, "ok"));
    EXPECT_GT(val(r, "dropped"), 0);
    EXPECT_EQ(0, val(t, "error")) << e.tx.log();
    EXPECT_EQ(0, val(t, "abort"));
}

TEST(DrxTransfer, EndlessBlocksRunUntilBothEndsAreStopped) {
    Ends e({"blocks=0", "rate=80000000"}, {"blocks=0", "rate=80000000", "flowing=2000"});
    e.start();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(e.rx.wait_line("flowing")) << e.rx.log();
    say(e.txc.fd[0], "stop");
    say(e.rxc.fd[0], "stop");
    ASSERT_TRUE(e.tx.wait_line("done")) << e.tx.log();
    ASSERT_TRUE(e.rx.wait_line("done")) << e.rx.log();
    say(e.txc.fd[0], "exit");
    say(e.rxc.fd[0], "exit");
    zvtest::PeerReport t = e.tx.finish();
    zvtest::PeerReport r = e.rx.finish();

    // A stop is a clean end: no inactivity time-out, no abort reason, nothing lost so far.
    for (zvtest::PeerReport *p : {&t, &r}) {
        EXPECT_EQ("0", (*p)["exit"]);
        EXPECT_EQ(0, val(*p, "end_rc"));
        EXPECT_EQ(0, val(*p, "error"));
        EXPECT_EQ(0, val(*p, "abort"));
        EXPECT_EQ(0, val(*p, "last_block"));
    }
    EXPECT_GE(val(r, "ok"), 2000);
    EXPECT_EQ(0, val(r, "bad"));
    EXPECT_GE(val(t, "blocks_first"), val(r, "next") - 1);
}

} // namespace
