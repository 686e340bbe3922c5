// The data threads moving a transfer between two processes over UDP on
// loopback (vrel_drx_peer.cpp is each end): every block arrives intact, with
// and without the cipher, also when datagrams are lost on the way; a
// sender whose blocks never end runs until both ends are stopped.
#include "vrel_drx.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/peer_process.h"
#include "support/vrel_thread_session.h"
#include "vrel_udp.h"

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

/*
 * A receiving session in this process, fed datagrams built here: its block-I/O table gives each
 * block one place of its own (as storage chunks do: a block that arrived keeps its place until
 * it is written out), so a datagram that was placed where it must not be shows in that place.
 */
class DrxInProcess : public ::testing::Test {
protected:
    struct Table {
        vrel_ds_blockio_ops_t ops{};
        std::mutex m;
        std::condition_variable cv;
        std::map<uint64_t, std::vector<uint8_t>> place; // block -> its place
        std::map<uint64_t, int> writes;                 // block -> rx_write calls
        uint32_t block_size = 0;
    };
    static Table *&current() {
        static Table *t = nullptr;
        return t;
    }
    static Table *table_of(vrel_ds_blockio_ops_t *) { return current(); }
    static int claim(vrel_ds_blockio_ops_t *ops, vrel_blockio_buf_t *out, uint64_t block, int *) {
        Table *t = table_of(ops);
        std::lock_guard<std::mutex> g(t->m);
        std::vector<uint8_t> &p = t->place[block];
        p.resize(t->block_size, 0);
        out->data = p.data();
        out->len = t->block_size;
        return 0;
    }
    static int write(vrel_ds_blockio_ops_t *ops, int, vrel_blockio_buf_t *, uint64_t block,
                     vrel_blockio_rx_result_t *, int *) {
        Table *t = table_of(ops);
        std::lock_guard<std::mutex> g(t->m);
        t->writes[block]++;
        t->cv.notify_all();
        return 0;
    }
    static int have(vrel_ds_blockio_ops_t *, uint64_t) { return 0; }

    void start(int cipher) {
        rx = std::make_unique<zvtest::ThreadSession>(2, cipher);
        tx = std::make_unique<zvtest::ThreadSession>(1, cipher);
        rx->make_rex(1024);
        vrel_session_t *s = rx->s;
        table.block_size = s->block_size;
        table.ops.session = s;
        table.ops.rx_claim = claim;
        table.ops.rx_write = write;
        table.ops.have_block = have;
        current() = &table;
        s->blockio = table.ops;
        zv_sock_addr_t rx_addr, tx_addr;
        int err = 0;
        rx_fd = create_udp_socket("127.0.0.1", 0, 0, 0, 0, 2, 1u << 20, 0, &rx_addr, &err);
        tx_fd = create_udp_socket("127.0.0.1", 0, 0, 0, 0, 1, 1u << 20, 0, &tx_addr, &err);
        ASSERT_GE(rx_fd, 0);
        ASSERT_GE(tx_fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = zv_sock_get_port(&tx_addr);
        ASSERT_EQ(0, connect(rx_fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)));
        to.sin_port = zv_sock_get_port(&rx_addr);
        ASSERT_EQ(0, connect(tx_fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)));
        s->udp_fd = rx_fd;
        s->udp_connected = 1;
        ASSERT_EQ(0, vrel_session_run(s, 1));
    }
    void TearDown() override {
        if (rx) {
            vrel_session_stop(rx->s);
            rx->s->udp_fd = -1;
        }
        if (rx_fd >= 0)
            close(rx_fd);
        if (tx_fd >= 0)
            close(tx_fd);
    }
    // Sends block |block| with |fill| bytes (a retransmission of request |rex| when not 0);
    // |spoil| flips one byte of the encrypted body on the way.
    void send(uint64_t block, uint8_t fill, uint32_t rex = 0, bool spoil = false) {
        std::vector<uint8_t> data(tx->s->block_size, fill);
        vrel_datagram_vec_t v;
        ASSERT_GT(build_datagram_vec(tx->s, &v, data.data(), static_cast<uint32_t>(data.size()), 0,
                                     block, rex, 0, 0),
                  0);
        std::vector<uint8_t> wire;
        for (int i = 0; i < v.count; i++) {
            const uint8_t *b = static_cast<const uint8_t *>(v.piece[i].iov_base);
            wire.insert(wire.end(), b, b + v.piece[i].iov_len);
        }
        if (spoil)
            wire[40] ^= 0x5A;
        ASSERT_EQ(static_cast<ssize_t>(wire.size()), ::send(tx_fd, wire.data(), wire.size(), 0));
    }
    // Waits (a generous bound) until block |block| was stored |n| times.
    bool stored(uint64_t block, int n = 1) {
        std::unique_lock<std::mutex> l(table.m);
        return table.cv.wait_for(l, std::chrono::seconds(60),
                                 [&] { return table.writes[block] >= n; });
    }
    std::vector<uint8_t> place_of(uint64_t block) {
        std::lock_guard<std::mutex> g(table.m);
        auto it = table.place.find(block);
        return it == table.place.end() ? std::vector<uint8_t>() : it->second;
    }
    int writes_of(uint64_t block) {
        std::lock_guard<std::mutex> g(table.m);
        return table.writes[block];
    }

    Table table;
    std::unique_ptr<zvtest::ThreadSession> rx, tx;
    int rx_fd = -1, tx_fd = -1;
};

/*
 * With a cipher, a datagram whose check value fails is dropped before its bytes go anywhere: a
 * changed copy of a block that arrived leaves the block's place as it was, and one for a block
 * not yet received leaves that place untouched.
 */
TEST_F(DrxInProcess, CheckValueComparedBeforeTheBytesArePlaced) {
    start(1);
    if (HasFatalFailure())
        return;
    const uint32_t bs = rx->s->block_size;
    send(1, 0x11);
    ASSERT_TRUE(stored(1));
    send(1, 0x22, 0, true); // a changed copy of block 1
    send(2, 0x33, 0, true); // a changed block 2
    send(3, 0x44);          // the datagrams are handled in order: once 3 is in, so are they
    ASSERT_TRUE(stored(3));
    EXPECT_EQ(std::vector<uint8_t>(bs, 0x11), place_of(1));
    const std::vector<uint8_t> two = place_of(2);
    EXPECT_TRUE(two.empty() || two == std::vector<uint8_t>(bs, 0)) << "block 2's place was written";
    EXPECT_EQ(1, writes_of(1));
    EXPECT_EQ(0, writes_of(2));
}

/*
 * A retransmission that answers no request of this receiver (a block it never asked for) is not
 * taken; the block's first transmission is.
 */
TEST_F(DrxInProcess, UnaskedRetransmissionIsNotTaken) {
    start(0);
    if (HasFatalFailure())
        return;
    send(1, 0x11);
    ASSERT_TRUE(stored(1));
    send(5, 0x55, 7); // "answers" request 7, which was never made
    send(2, 0x22);
    ASSERT_TRUE(stored(2));
    EXPECT_EQ(0, writes_of(5));
    EXPECT_TRUE(place_of(5).empty());
}

} // namespace
