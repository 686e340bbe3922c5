// The data threads moving a transfer between two processes over UDP on
// loopback (vrel_drx_peer.cpp is each end): every block arrives intact, with
// and without the cipher, also when datagrams are lost on the way; a
// sender whose blocks never end runs until both ends are stopped. Then a
// receiving session in this process, fed datagrams by the test, which reads
// what the receiver sends back: its silence time-out, its requests for a
// burst of lost blocks, and files aborted and cancelled by name while it runs.
#include "vrel_drx.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/peer_process.h"
#include "support/raw_udp.h"
#include "support/vrel_thread_session.h"
#include "vrel_blocknum.h"
#include "vrel_ctldgram.h"
#include "vrel_ctlsched.h"
#include "vrel_dshooks.h"
#include "vrel_dthread.h"
#include "vrel_error.h"
#include "vrel_rex.h"
#include "vrel_security.h"
#include "vrel_sessctl.h"
#include "vrel_udp.h"
#include "vrel_xfer.h"
#include "zv_endian.h"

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

    // Stops both ends, lets each say it is done and exit, and returns their reports
    // (sender's, receiver's); each must have ended cleanly (exit 0, no error, no abort reason).
    // Asserts: call it through ASSERT_NO_FATAL_FAILURE.
    void stop(zvtest::PeerReport *t, zvtest::PeerReport *r) {
        say(txc.fd[0], "stop");
        say(rxc.fd[0], "stop");
        ASSERT_TRUE(tx.wait_line("done")) << tx.log();
        ASSERT_TRUE(rx.wait_line("done")) << rx.log();
        say(txc.fd[0], "exit");
        say(rxc.fd[0], "exit");
        *t = tx.finish();
        *r = rx.finish();
        for (zvtest::PeerReport *p : {t, r}) {
            EXPECT_EQ("0", (*p)["exit"]);
            EXPECT_EQ(0, val(*p, "error"));
            EXPECT_EQ(0, val(*p, "abort"));
        }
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
    zvtest::PeerReport t, r;
    ASSERT_NO_FATAL_FAILURE(e.stop(&t, &r));

    // A stop is a clean end: no inactivity time-out, no abort reason, nothing lost so far.
    for (zvtest::PeerReport *p : {&t, &r}) {
        EXPECT_EQ(0, val(*p, "end_rc"));
        EXPECT_EQ(0, val(*p, "last_block"));
    }
    EXPECT_GE(val(r, "ok"), 2000);
    EXPECT_EQ(0, val(r, "bad"));
    EXPECT_GE(val(t, "blocks_first"), val(r, "next") - 1);
}

// Datagrams of another session, sent into a running plain transfer with the sender's address and
// port (as an off-path sender who can forge it would), each 2^30 blocks further ahead: none of
// them may teach the receiver a block number. Had they, three would leave every genuine block
// "implausible" (the transfer stalls), and with a peer that forbids roll-over the fourth would
// end the session with error 29. The receiver must go on storing the sender's blocks.
TEST(DrxTransfer, AnotherSessionsDatagramsFromTheSendersAddressChangeNothing) {
    zvtest::RawUdp raw;
    ASSERT_TRUE(raw.ok()) << raw.why();
    struct Case {
        const char *name;
        bool old_peer;
        uint32_t forged; // datagrams, each 2^30 blocks ahead of the one before
    } const cases[] = {
        {"roll-over allowed", false, 3},
        {"old peer, no roll-over", true, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> tx_args = {"blocks=0", "rate=40000000"};
        std::vector<std::string> rx_args = {"blocks=0", "rate=40000000", "flowing=500",
                                            "after=2000"};
        if (c.old_peer) {
            tx_args.push_back("oldpeer=1");
            rx_args.push_back("oldpeer=1");
        }
        Ends e(tx_args, rx_args);
        e.start();
        if (HasFatalFailure())
            return;
        std::string sess_id;
        ASSERT_TRUE(e.rx.wait_line("flowing")) << e.rx.log();
        ASSERT_TRUE(e.rx.wait_line("sess_id", &sess_id)) << e.rx.log();
        const uint8_t other = static_cast<uint8_t>(atoi(sess_id.c_str()) + 1);
        for (uint32_t k = 1; k <= c.forged; k++) {
            std::vector<uint8_t> d(VREL_DGRAM_HDR_LEN + 1452, 0x5A);
            d[0] = other;
            d[1] = VREL_DGRAM_TYPE;
            zv_put_be16(d.data() + 2, 0);
            zv_put_be32(d.data() + 4, (k << 30) + 1);
            memset(d.data() + 8, 0, 4);
            ASSERT_TRUE(raw.send(e.tx.port(), e.rx.port(), d)) << strerror(errno);
        }
        say(e.rxc.fd[0], "forged");
        EXPECT_TRUE(e.rx.wait_line("after")) << "no block was stored after the forged datagrams\n"
                                             << e.rx.log();
        zvtest::PeerReport t, r;
        ASSERT_NO_FATAL_FAILURE(e.stop(&t, &r));
        EXPECT_GE(val(r, "ok"), 2500);
        EXPECT_EQ(0, val(r, "bad"));
    }
}

/*
 * Copies of the receiver's latest signed retransmission request, put on the path from the
 * receiver's address as one who saw it pass could replay it. The window keeps the last number
 * open, and while nothing is missing the receiver sends no newer request: had the sender taken
 * every copy, each would put the request's blocks back in front of new data (100 copies of a
 * request of 240 entries, 24,000 blocks). A burst of 240 losses early in a cipher session is
 * repaired by genuine requests; then the latest of them is replayed 100 times. The sender must
 * re-send no more blocks than the receiver asked for, and the blocks go on arriving intact.
 */
TEST(DrxTransfer, ReplayedRetransmissionRequestsAreNotServedAgain) {
    zvtest::RawUdp raw;
    ASSERT_TRUE(raw.ok()) << raw.why();
    const std::vector<std::string> common = {"blocks=0", "rate=100000000", "cipher=1",
                                             "hmac=" + std::to_string(VREL_HMAC_SHA1)};
    std::vector<std::string> rx_args = common;
    rx_args.insert(rx_args.end(), {"lose=1001+240", "flowing=1500", "after=6000"});
    Ends e(common, rx_args);
    const uint16_t rx_port = e.rx.port(), tx_port = e.tx.port();
    zvtest::RawCapture seen(rx_port, tx_port);
    ASSERT_TRUE(seen.ok()) << seen.why();
    e.start();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(e.rx.wait_line("flowing")) << e.rx.log();

    // Every block up to 1,500 is in: the burst is repaired. The latest request seen is the one
    // the sender took last.
    std::vector<uint8_t> d, latest;
    int requests_seen = 0;
    while (seen.next(&d))
        if (d.size() >= 2 && d[1] == VREL_CTL_REXREQ) {
            latest = d;
            requests_seen++;
        }
    ASSERT_FALSE(latest.empty()) << "no retransmission request passed";
    const uint16_t entries = zv_get_be16(&latest[4]);
    ASSERT_EQ(VREL_REXREQ_HDR_LEN + VREL_REXREQ_ENTRY_LEN * entries + 20u, latest.size());
    // Spaced out, as one who wants the blocks re-sent again and again would send them: copies
    // read in one go would only ask for blocks already waiting in the sender's tree.
    for (int i = 0; i < 100; i++) {
        ASSERT_TRUE(raw.send(rx_port, tx_port, latest)) << strerror(errno);
        usleep(10000);
    }

    // More blocks than the path holds in flight go out after the copies landed, so the sender
    // has read them all before it is stopped.
    say(e.rxc.fd[0], "forged");
    EXPECT_TRUE(e.rx.wait_line("after")) << e.rx.log();
    zvtest::PeerReport t, r;
    ASSERT_NO_FATAL_FAILURE(e.stop(&t, &r));
    const std::string figures =
        "requests seen " + std::to_string(requests_seen) + ", the latest of " +
        std::to_string(entries) + " entries; receiver: lost " + r["blocks_lost"] + ", requests " +
        r["rexreq_sent"] + " with " + r["rex_entries_sent"] + " entries; sender: took " +
        t["rexreq_rcvd"] + " requests with " + t["rex_entries_rcvd"] + " entries, re-sent " +
        t["blocks_rex"] + " blocks, dropped " + t["rexreq_repeats"] + " as copies and " +
        t["ctl_dropped_window"] + " by the window";
    SCOPED_TRACE(figures);
    EXPECT_GE(val(r, "blocks_lost"), 240);
    EXPECT_EQ(0, val(r, "bad"));
    EXPECT_GE(val(r, "ok"), 1500 + 6000);
    // Every copy reached the sender and was dropped: as a copy of the request it took last, or
    // by the window, should a newer genuine request have passed meanwhile.
    EXPECT_GE(val(t, "rexreq_repeats") + val(t, "ctl_dropped_window"), 100);
    EXPECT_EQ(0, val(t, "ctl_dropped_sig"));
    // The sender took only what the receiver sent and re-sent at most one block per entry asked.
    EXPECT_LE(val(t, "rexreq_rcvd"), val(r, "rexreq_sent"));
    EXPECT_LE(val(t, "rex_entries_rcvd"), val(r, "rex_entries_sent"));
    EXPECT_LE(val(t, "blocks_rex"), val(r, "rex_entries_sent"));
}

// Rounds of the receiver's loop, counted where it asks the data-session layer for work (when a
// test installs count_round).
std::atomic<uint64_t> g_rounds{0};
int count_round(vrel_session_t *) {
    g_rounds++;
    return 0;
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
        std::map<uint64_t, int> flags;                  // block -> flags of its last rx_write
        std::map<uint64_t, uint64_t> lens;              // block -> length of its last rx_write
        uint64_t refuse_last = 0; // a last-block datagram for this block is refused (EINVAL)
        std::map<uint64_t, uint32_t> claim_len; // block -> a buffer shorter than a block
        std::map<uint64_t, uint64_t> checked;   // block -> receiver round that put it in a request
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
        auto shorter = t->claim_len.find(block);
        out->len = shorter != t->claim_len.end() ? shorter->second : t->block_size;
        return 0;
    }
    static int write(vrel_ds_blockio_ops_t *ops, int flags, vrel_blockio_buf_t *buf, uint64_t block,
                     vrel_blockio_rx_result_t *, int *err) {
        Table *t = table_of(ops);
        std::lock_guard<std::mutex> g(t->m);
        // A copy of a block stored already is counted as the disk ring counts it.
        if (++t->writes[block] > 1)
            ops->session->stats.blocks_dup++;
        t->flags[block] = flags;
        t->lens[block] = buf->len;
        t->cv.notify_all();
        if ((flags & VREL_BLOCKIO_RX_LAST) != 0 && block == t->refuse_last) {
            *err = EINVAL;
            return -1;
        }
        return 0;
    }
    // Asked while a retransmission request is built, for each block going into it.
    static int have(vrel_ds_blockio_ops_t *ops, uint64_t block) {
        Table *t = table_of(ops);
        std::lock_guard<std::mutex> g(t->m);
        t->checked[block] = g_rounds.load();
        return 0;
    }

    void start(int cipher) {
        rx = std::make_unique<zvtest::ThreadSession>(2, cipher, hmac);
        tx = std::make_unique<zvtest::ThreadSession>(1, cipher, hmac);
        rx->make_rex(1024, rex_clock);
        vrel_session_t *s = rx->s;
        if (rate != 0)
            s->rates.target_rate = rate;
        if (old_peer)
            proto_forbid_block_number_rollover(&s->blocknum);
        s->blocknum.highest = highest;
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
        vrel_ctl_set_silence_limit(0);
        vrel_ds_hooks_set(nullptr);
        if (rx_fd >= 0)
            close(rx_fd);
        if (tx_fd >= 0)
            close(tx_fd);
    }
    // Sends block |block| with |fill| bytes (a retransmission of request |rex| when not 0);
    // |spoil| flips one byte of the encrypted body on the way.
    void send(uint64_t block, uint8_t fill, uint32_t rex = 0, bool spoil = false, int sess_id = -1,
              int type = -1) {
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
        if (sess_id >= 0)
            wire[0] = static_cast<uint8_t>(sess_id);
        if (type >= 0)
            wire[1] = static_cast<uint8_t>(type);
        ASSERT_EQ(static_cast<ssize_t>(wire.size()), ::send(tx_fd, wire.data(), wire.size(), 0));
    }
    // The sender's datagram of block |block| (|fill| bytes), changed on the way as |f| says.
    struct Change {
        int sess_id = -1;          // another session's id
        int len_delta = 0;         // bytes added, or cut when negative
        uint32_t rex = 0;          // answers this request, which the receiver never made
        bool last_empty = false;   // flagged the session's last block, with a length of 0
        bool spoil = false;        // a byte of the encrypted body changed
        uint32_t counter_jump = 0; // the counter this far past the sender's
    };
    std::vector<uint8_t> datagram(uint64_t block, uint8_t fill, const Change &f) {
        vrel_session_t *t = tx->s;
        const proto_blocknum_t codec_was = t->blocknum;
        const uint8_t id_was = t->sess_id;
        const uint64_t last_was = t->last_block;
        const uint32_t seq_was = t->security.tx_seq;
        const uint64_t seq_block_was = t->security.tx_last_block;
        // The encoder takes any number near the highest it has handled.
        t->blocknum.highest = block;
        t->blocknum.rollover_forbidden = 0;
        if (f.sess_id >= 0)
            t->sess_id = static_cast<uint8_t>(f.sess_id);
        if (f.last_empty)
            t->last_block = block;
        t->security.tx_seq += f.counter_jump;
        std::vector<uint8_t> data(t->block_size, fill);
        vrel_datagram_vec_t v;
        const int n = build_datagram_vec(t, &v, data.data(),
                                         f.last_empty ? 0u : static_cast<uint32_t>(data.size()), 0,
                                         block, f.rex, 0, 0);
        std::vector<uint8_t> wire;
        for (int i = 0; n > 0 && i < v.count; i++) {
            const uint8_t *b = static_cast<const uint8_t *>(v.piece[i].iov_base);
            wire.insert(wire.end(), b, b + v.piece[i].iov_len);
        }
        t->blocknum = codec_was;
        t->sess_id = id_was;
        t->last_block = last_was;
        t->security.tx_seq = seq_was;
        t->security.tx_last_block = seq_block_was;
        EXPECT_GT(n, 0) << "block " << block;
        if (f.spoil)
            wire[40] ^= 0x5A;
        wire.resize(static_cast<size_t>(static_cast<long>(wire.size()) + f.len_delta), 0);
        return wire;
    }
    // The sender's session-control datagram with a keepalive, a net tick and an acknowledgement
    // vector of sequence |av_seq| (and what else is due), changed as |f| says.
    struct ControlChange {
        int sess_id = -1;      // another session's id
        uint32_t seq_jump = 0; // with a cipher: the sequence this far past the sender's
        bool spoil = false;    // a byte of the trailer changed
        size_t cut = 0;        // only the first |cut| bytes before the trailer, signed again
    };
    std::vector<uint8_t> control(uint32_t av_seq, const ControlChange &f, uint32_t *pkt_id) {
        vrel_session_t *t = tx->s;
        const uint64_t now = vrel_ctl_now_usec();
        vrelctl_transmitter_ctlpdu_freq_init(t->ctl_freq, now);
        vrelctl_keepalive_sched_immed(t->ctl_freq, 1);
        vrelctl_net_tick_req_sched_immed(t->ctl_freq, 1);
        t->dsack_seq = av_seq;
        vrelctl_dsid_ackvec_sched_immed(t->ctl_freq, 1);
        const uint8_t id_was = t->sess_id;
        const uint32_t seq_was = t->ctl->seq_out;
        if (f.sess_id >= 0)
            t->sess_id = static_cast<uint8_t>(f.sess_id);
        t->ctl->seq_out += f.seq_jump;
        std::vector<uint8_t> buf(VREL_SESSCTL_BUF);
        uint32_t len = 0;
        EXPECT_GT(build_sess_control(t, buf.data(), static_cast<uint32_t>(buf.size()), &len, now),
                  0);
        if (f.seq_jump != 0)
            t->ctl->seq_out = seq_was + 1;
        t->sess_id = id_was;
        if (pkt_id != nullptr)
            *pkt_id = zv_get_be32(buf.data() + 4);
        if (f.cut != 0)
            len = f.cut + static_cast<uint32_t>(vrel_msg_add_hash(&t->security, buf.data(), f.cut));
        buf.resize(len);
        if (f.spoil)
            buf.back() ^= 0x01;
        return buf;
    }
    void send_raw(const std::vector<uint8_t> &wire) {
        ASSERT_EQ(static_cast<ssize_t>(wire.size()), ::send(tx_fd, wire.data(), wire.size(), 0));
    }
    // Waits (a generous bound) until block |block| was stored, or the receiver has ended.
    bool stored_or_ended(uint64_t block) {
        std::unique_lock<std::mutex> l(table.m);
        for (int i = 0; i < 600; i++) {
            if (table.writes[block] >= 1)
                return true;
            if (!vrel_flag_get(&rx->s->rx_running))
                return false;
            table.cv.wait_for(l, std::chrono::milliseconds(100));
        }
        return false;
    }
    // Sends block |block| flagged as the session's last, |len| bytes; |tick| (when not -1) then
    // replaces the length the datagram claims.
    void send_last(uint64_t block, uint32_t len, int tick = -1) {
        std::vector<uint8_t> data(tx->s->block_size, 0x77);
        tx->s->last_block = block;
        vrel_datagram_vec_t v;
        ASSERT_GT(build_datagram_vec(tx->s, &v, data.data(), len, 0, block, 0, 0, 0), 0);
        tx->s->last_block = 0;
        std::vector<uint8_t> wire;
        for (int i = 0; i < v.count; i++) {
            const uint8_t *b = static_cast<const uint8_t *>(v.piece[i].iov_base);
            wire.insert(wire.end(), b, b + v.piece[i].iov_len);
        }
        ASSERT_TRUE(VREL_DGRAM_IS_LAST(wire[1]));
        if (tick >= 0)
            zv_put_be16(wire.data() + 2, static_cast<uint16_t>(tick));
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

    // Waits (a generous bound) until the receiver has ended by itself.
    bool wait_end() {
        for (int i = 0; i < 60000 && vrel_flag_get(&rx->s->rx_running); i++)
            usleep(1000);
        return !vrel_flag_get(&rx->s->rx_running);
    }
    // Reads what the receiver sent until |n| retransmission requests have come (a generous
    // bound); each request as the blocks it asks for, in order. Other datagrams are passed by.
    std::vector<std::vector<uint64_t>> requests(size_t n) {
        std::vector<std::vector<uint64_t>> out;
        std::vector<uint8_t> buf(65536);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (out.size() < n && std::chrono::steady_clock::now() < until) {
            pollfd p{tx_fd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            ssize_t len = recv(tx_fd, buf.data(), buf.size(), 0);
            if (len < VREL_REXREQ_HDR_LEN || buf[1] != VREL_CTL_REXREQ)
                continue;
            const uint32_t entries = zv_get_be16(buf.data() + 4);
            EXPECT_EQ(static_cast<size_t>(len), VREL_REXREQ_HDR_LEN +
                                                    VREL_REXREQ_ENTRY_LEN * entries +
                                                    vrel_ctl_trailer_len(rx->s))
                << "a request of " << entries << " entries";
            std::vector<uint64_t> blocks;
            for (uint32_t i = 0; i < entries; i++) {
                uint64_t b = 0;
                EXPECT_EQ(0, proto_decode_block_number(
                                 &codec,
                                 buf.data() + VREL_REXREQ_HDR_LEN + VREL_REXREQ_ENTRY_LEN * i, &b));
                blocks.push_back(b);
            }
            out.push_back(blocks);
        }
        return out;
    }
    // Waits (a generous bound) until the receiver awaits |n| blocks.
    bool awaiting(uint32_t n) {
        for (int i = 0; i < 60000 && rex_elems(rx->s->rex, nullptr) != n; i++)
            usleep(1000);
        return rex_elems(rx->s->rex, nullptr) == n;
    }
    // Drops what the receiver has sent so far (datagrams on loopback arrive as they are sent).
    void drain() {
        std::vector<uint8_t> buf(65536);
        while (recv(tx_fd, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
        }
    }

    Table table;
    std::unique_ptr<zvtest::ThreadSession> rx, tx;
    int rx_fd = -1, tx_fd = -1;
    rex_tick_source_f rex_clock = nullptr; // the retransmission table's clock (the ticker)
    uint64_t rate = 0;                     // the target rate, when not the session's default
    int hmac = VREL_HMAC_NONE;             // the control HMAC of both ends
    bool old_peer = false;                 // the receiver forbids block numbers past 32 bits
    uint64_t highest = 0;                  // the receiver's block-number codec starts here
    proto_blocknum_t codec{};              // widens the block numbers the receiver asks for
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

/*
 * A datagram is taken only with this session's id, a data type and a block number from 1 on:
 * another id (one past, 0, the largest), a type that is not data (at the data's length) or
 * block 0 is not stored.
 */
TEST_F(DrxInProcess, OtherSessionsIdOrBlockZeroIsNotTaken) {
    start(0);
    if (HasFatalFailure())
        return;
    const uint8_t own = rx->s->sess_id;
    struct Case {
        uint64_t block;
        int sess_id;
        bool taken;
        int type = -1; // another type than the encoder's
    } const cases[] = {
        {1, own, true},
        {2, static_cast<uint8_t>(own + 1), false},
        {3, own == 0 ? 1 : 0, false},
        {4, own == 0xFF ? 0xFE : 0xFF, false},
        {0, own, false},
        {6, own, false, 0x10}, // not data, whatever its length
        {7, own, false, 0x28},
    };
    for (const Case &c : cases)
        send(c.block, 0x11, 0, false, c.sess_id, c.type);
    send(5, 0x55); // handled in order: once 5 is in, so are the others
    ASSERT_TRUE(stored(5));
    for (const Case &c : cases)
        EXPECT_EQ(c.taken ? 1 : 0, writes_of(c.block)) << "block " << c.block;
}

/*
 * Datagrams the receiver refuses change nothing: data datagrams of another session, of the wrong
 * length, answering a request it never made, flagged as the last block with no length, and with
 * a cipher out of the counter's window or failing the check value; session-control datagrams of
 * another session, whose components run past their end, whose acknowledgement vector lies far
 * outside its window, and with a cipher out of the sequence window or failing the signature.
 * Each data datagram goes twice: inside the transfer's range, where only its own flaw refuses
 * it, and 2^30 blocks further ahead than the one before (had the block-number codec taken those
 * numbers, three of them would leave every genuine block implausible, and a fourth would end a
 * session with a peer that forbids roll-over). The genuine datagrams around them are all taken.
 */
struct RefusedCase {
    const char *name;
    int cipher;
    bool old_peer;
};

class DrxRefused : public DrxInProcess, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(DrxRefused, ChangeNothingAndTheGenuineDatagramsAreAllTaken) {
    const RefusedCase &p = GetParam();
    old_peer = p.old_peer;
    if (p.cipher != 0)
        hmac = VREL_HMAC_SHA256;
    start(p.cipher);
    if (HasFatalFailure())
        return;
    const uint8_t own = rx->s->sess_id;
    auto genuine = [](uint64_t block) { return static_cast<uint8_t>(block * 7 + 1); };
    struct DataCase {
        const char *flaw;
        bool cipher_only;
        Change change;
    };
    std::vector<DataCase> data = {
        {"another session's id", false, {static_cast<uint8_t>(own + 1)}},
        {"another session's id (0 or 255)", false, {own == 0 ? 255 : 0}},
        {"one byte short", false, {-1, -1}},
        {"one byte long", false, {-1, 1}},
        {"answers no request", false, {-1, 0, 7}},
        {"last block of no length", false, {-1, 0, 0, true}},
        {"check value fails", true, {-1, 0, 0, false, true}},
        {"counter outside the window", true, {-1, 0, 0, false, false, 0x300000}},
    };
    ControlChange other_id;
    other_id.sess_id = static_cast<uint8_t>(own + 1);
    ControlChange runt;
    runt.cut = (p.cipher != 0 ? VREL_SESSCTL_HDR_LEN_CIPHER : VREL_SESSCTL_HDR_LEN) + 4 + 10;
    ControlChange out_of_window;
    out_of_window.seq_jump = 2000000;
    ControlChange bad_signature;
    bad_signature.spoil = true;
    struct ControlCase {
        const char *flaw;
        bool cipher_only;
        ControlChange change;
        uint32_t av_seq;
    } const controls[] = {
        {"another session's id", false, other_id, 5},
        {"components past the end", false, runt, 5},
        {"vector far outside its window", false, {}, 0x80000000u},
        {"sequence outside the window", true, out_of_window, 5},
        {"bad signature", true, bad_signature, 5},
    };

    send(1, genuine(1));
    uint64_t ahead = 1;
    uint64_t inside = 100;
    for (const DataCase &c : data) {
        if (c.cipher_only && p.cipher == 0)
            continue;
        SCOPED_TRACE(c.flaw);
        send_raw(datagram(inside++, 0xEE, c.change));
        ahead += 1ull << 30;
        send_raw(datagram(ahead, 0xEE, c.change));
    }
    for (const ControlCase &c : controls)
        if (!c.cipher_only || p.cipher != 0)
            send_raw(control(c.av_seq, c.change, nullptr));
    const uint64_t last = 150;
    for (uint64_t b = 2; b < last; b++)
        send(b, genuine(b));
    uint32_t genuine_pkt = 0;
    send_raw(control(1, {}, &genuine_pkt));
    send(last, genuine(last)); // handled in order: once it is in, so is everything before
    ASSERT_TRUE(stored_or_ended(last)) << "the genuine blocks were not stored";

    vrel_session_stop(rx->s);
    EXPECT_EQ(0, vrel_error_code(&rx->s->error)) << rx->s->error.message;
    for (uint64_t b = 1; b <= last; b++) {
        EXPECT_EQ(1, writes_of(b)) << "block " << b;
        EXPECT_EQ(std::vector<uint8_t>(rx->s->block_size, genuine(b)), place_of(b))
            << "block " << b;
    }
    EXPECT_EQ(last, rx->s->blocknum.highest);
    EXPECT_EQ(1u, rx->s->stats.ctl_rcvd) << "only the genuine control datagram was taken";
    EXPECT_EQ(genuine_pkt, rx->s->ctl->pktid_last);
    EXPECT_EQ(1u, rx->s->ctl->av_seq);
}

INSTANTIATE_TEST_SUITE_P(
    , DrxRefused,
    ::testing::Values(RefusedCase{"plain", 0, false}, RefusedCase{"plain_old_peer", 0, true},
                      RefusedCase{"cipher", 1, false}, RefusedCase{"cipher_old_peer", 1, true}),
    [](const ::testing::TestParamInfo<RefusedCase> &i) { return std::string(i.param.name); });

/*
 * With a cipher, a datagram is authenticated before its block number is judged: one whose
 * header passes (a counter inside the window) but whose body fails its check value does not end
 * a session with a peer that forbids roll-over, though the number it seems to carry lies past 32
 * bits; the session goes on.
 */
TEST_F(DrxInProcess, CipherDatagramIsAuthenticatedBeforeItsBlockNumberIsJudged) {
    old_peer = true;
    hmac = VREL_HMAC_SHA256;
    highest = 0xFFFFFF00ull; // late in a long session, near the end of the 32-bit numbers
    start(1);
    if (HasFatalFailure())
        return;
    send_raw(datagram(0xFFFFFF01ull, 0x11, {}));
    ASSERT_TRUE(stored_or_ended(0xFFFFFF01ull));
    Change spoiled;
    spoiled.spoil = true;
    send_raw(datagram((1ull << 32) + 5, 0x22, spoiled)); // past 32 bits, body changed
    send_raw(datagram(0xFFFFFF02ull, 0x33, {}));
    ASSERT_TRUE(stored_or_ended(0xFFFFFF02ull)) << "the session ended: " << rx->s->error.message;
    vrel_session_stop(rx->s);
    EXPECT_EQ(0, vrel_error_code(&rx->s->error)) << rx->s->error.message;
    EXPECT_EQ(1u, rx->s->stats.bad_check);
    EXPECT_EQ(0xFFFFFF02ull, rx->s->blocknum.highest);
}

/*
 * With a cipher, a datagram whose header passes but whose body fails its check value moves
 * neither the counter's reference nor the replay record. One nearly a window ahead fails its check
 * value; one nearly two windows ahead then still lies outside the window, and the sender's genuine
 * datagrams are taken. Had the first moved the reference, the second would have moved it on, and
 * the genuine datagrams would lie behind the window.
 */
TEST_F(DrxInProcess, CipherDatagramFailingItsCheckValueMovesNoCounter) {
    hmac = VREL_HMAC_SHA256;
    start(1);
    if (HasFatalFailure())
        return;
    send(1, 0x11);
    ASSERT_TRUE(stored(1));
    Change ahead;
    ahead.spoil = true;
    ahead.counter_jump = VREL_DGRAM_COUNTER_WINDOW - 1;
    send_raw(datagram(2, 0x22, ahead));
    ahead.counter_jump = 2 * (VREL_DGRAM_COUNTER_WINDOW - 1);
    send_raw(datagram(3, 0x33, ahead));
    send(4, 0x44);
    ASSERT_TRUE(stored_or_ended(4)) << "the genuine datagram after them was not taken";
    vrel_session_stop(rx->s);
    EXPECT_EQ(1u, rx->s->stats.bad_check);
    EXPECT_EQ(0, writes_of(2));
    EXPECT_EQ(0, writes_of(3));
}

/*
 * A peer that forbids roll-over numbers its blocks within 32 bits: a genuine datagram whose
 * number lies past them ends the session with error 29, and is not stored (as block 0 or
 * anywhere).
 */
TEST_F(DrxInProcess, NumberPast32BitsFromAnOldPeerEndsTheSession) {
    old_peer = true;
    highest = 0xFFFFFF00ull;
    start(0);
    if (HasFatalFailure())
        return;
    send_raw(datagram(0xFFFFFF01ull, 0x11, {}));
    ASSERT_TRUE(stored(0xFFFFFF01ull));
    send_raw(datagram((1ull << 32) + 5, 0x22, {}));
    EXPECT_TRUE(wait_end()) << "the session went on";
    vrel_session_stop(rx->s);
    EXPECT_EQ(VREL_E_SESSION_INTERNAL, vrel_error_code(&rx->s->error));
    EXPECT_EQ(0, writes_of(0));
    EXPECT_EQ(0, writes_of((1ull << 32) + 5));
    EXPECT_EQ(0xFFFFFF01ull, rx->s->blocknum.highest);
}

/*
 * A datagram flagged as the session's last block claims its length in the tick. One with a
 * length of 0 (it would mark its block received without a byte) or above the block size is
 * never stored; one the block-I/O table refuses (not its file's last block, or not the length
 * the file's size leaves) does not teach the receiver where the data ends; one it takes does,
 * with the length claimed.
 */
TEST_F(DrxInProcess, LastBlockDatagramIsTakenOnlyWhereTheTableTakesIt) {
    start(0);
    if (HasFatalFailure())
        return;
    const uint32_t bs = rx->s->block_size;
    send(1, 0x11);
    send_last(2, 0);              // a length of 0
    send_last(3, 100, bs + 1);    // more than a block
    send_last(1000, 100, bs + 1); // more than a block, far ahead: refused, it moves nothing
    table.refuse_last = 4;
    send_last(4, 100); // the table refuses it
    send(5, 0x55);
    ASSERT_TRUE(stored(5)); // the datagrams are handled in order
    EXPECT_EQ(0, writes_of(2));
    EXPECT_EQ(0, writes_of(3));
    EXPECT_EQ(1, writes_of(4));
    {
        std::lock_guard<std::mutex> g(table.m);
        EXPECT_EQ(VREL_BLOCKIO_RX_LAST, table.flags[4]);
        EXPECT_EQ(0, table.flags[5]);
    }
    send_last(6, 250);
    ASSERT_TRUE(stored(6));
    {
        std::lock_guard<std::mutex> g(table.m);
        EXPECT_EQ(VREL_BLOCKIO_RX_LAST, table.flags[6]);
        EXPECT_EQ(250u, table.lens[6]);
        table.claim_len[7] = VREL_XFER_CSUM_SIZE; // a buffer of a checksum record's length
    }
    // A length within a block but beyond the buffer the table gives the block is not stored.
    send_last(7, 100);
    send(8, 0x88);
    ASSERT_TRUE(stored(8));
    EXPECT_EQ(0, writes_of(7));
    // Read once the receiver's thread has ended. The end only ever moves down: had one of the
    // refused datagrams (2 to 4) taught it, it would lie there.
    vrel_session_stop(rx->s);
    EXPECT_EQ(6u, rx->s->last_block);
    EXPECT_EQ(8u, rx->s->blocknum.highest);
}

// A sender that goes silent: after the silence limit (shortened here from 61 s) the receiver
// gives up with error 36 and abort reason 2.
TEST_F(DrxInProcess, SilenceEndsTheReceiverWithError36) {
    vrel_ctl_set_silence_limit(2);
    start(0);
    if (HasFatalFailure())
        return;
    send(1, 0x11);
    ASSERT_TRUE(stored(1));
    ASSERT_TRUE(wait_end()) << "the receiver did not give up";
    EXPECT_EQ(VREL_E_SESSION_DATA_TIMEOUT, vrel_error_code(&rx->s->error));
    EXPECT_EQ(2, vrel_flag_get(&rx->s->rx_abort));
    EXPECT_EQ(36, VREL_E_SESSION_DATA_TIMEOUT);
}

// The retransmission table's clock, moved by the tests: requests fall due only when it moves.
std::atomic<uint32_t> g_rex_ms{1000000};
uint32_t rex_ms() {
    return g_rex_ms.load();
}
// Moves the table's clock a second on: past every timer of these sessions, which have no
// round-trip sample (a gap falls due as soon as the clock moves), and well within what the wheel
// holds. A jump past the wheel's span (100 s) leaves the wheel behind by more than it holds, so
// the requests just made are clamped back into it and fall due again a poll later.
void rex_clock_past_all_timers() {
    g_rex_ms.fetch_add(1000);
}

// 480 blocks go missing at once (block 482 follows block 1): the receiver asks for all of them
// at once, in two requests of 240 entries, the most one request holds.
TEST_F(DrxInProcess, FourHundredEightyLostBlocksAreAskedForInTwoRequestsOf240) {
    vrel_ds_hooks_t h{};
    h.sink_check_one_req_event = count_round;
    vrel_ds_hooks_set(&h);
    rex_clock = rex_ms;
    // The budget of a poll (10 ms apart at least) at this rate: 860 entries and more.
    rate = 1000000000;
    start(0);
    if (HasFatalFailure())
        return;
    send(1, 0x11);
    send(482, 0x22);
    ASSERT_TRUE(awaiting(480));
    rex_clock_past_all_timers();

    std::vector<std::vector<uint64_t>> got = requests(2);
    ASSERT_EQ(2u, got.size());
    std::vector<int> asked(483, 0);
    for (const std::vector<uint64_t> &r : got) {
        EXPECT_EQ(240u, r.size());
        for (uint64_t b : r) {
            ASSERT_TRUE(b >= 2 && b <= 481) << "block " << b << " was not lost";
            asked[b]++;
        }
    }
    for (uint64_t b = 2; b <= 481; b++)
        EXPECT_EQ(1, asked[b]) << "block " << b;
    // Both requests went out in one round, not the second a poll later.
    std::set<uint64_t> rounds;
    {
        std::lock_guard<std::mutex> g(table.m);
        for (uint64_t b = 2; b <= 481; b++)
            rounds.insert(table.checked.count(b) != 0 ? table.checked[b] : 0);
    }
    EXPECT_EQ(1u, rounds.size());
    EXPECT_EQ(0u, rounds.count(0)) << "a block was asked for without its round counted";
    EXPECT_EQ(480u, rex_elems(rx->s->rex, nullptr)) << "the blocks are still awaited";
}

/*
 * Files of a running receiving session, aborted and cancelled by name on the receiver's thread
 * as the data-session layer does it: its request handling runs jobs of the test there, its
 * block-to-file map holds the test's files, and what the receiver asks of the layer and the
 * disk ring is recorded.
 */
class DrxFiles : public DrxInProcess {
protected:
    struct Layer {
        std::mutex m;
        std::condition_variable cv;
        std::deque<std::function<void(vrel_session_t *)>> jobs;
        uint64_t jobs_done = 0;
        std::vector<vrel_xfer_t *> files;       // the block-to-file map (fixed while running)
        std::vector<vrel_xfer_t *> all_written; // all-blocks-written posted (receiver's thread)
        std::atomic<int> ring_commits{0};
    };
    static Layer *&layer() {
        static Layer *l = nullptr;
        return l;
    }
    static int check_one(vrel_session_t *s) {
        Layer *l = layer();
        std::function<void(vrel_session_t *)> job;
        {
            std::lock_guard<std::mutex> g(l->m);
            if (l->jobs.empty())
                return 0;
            job = std::move(l->jobs.front());
            l->jobs.pop_front();
        }
        job(s);
        std::lock_guard<std::mutex> g(l->m);
        l->jobs_done++;
        l->cv.notify_all();
        return 1;
    }
    static void foreach_file(vrel_session_t *, vrel_ds_xfer_visit_f fn, void *ctx) {
        for (vrel_xfer_t *x : layer()->files)
            if (fn(x, ctx) != 0)
                return;
    }
    static int all_written(vrel_session_t *, vrel_xfer_t *x) {
        layer()->all_written.push_back(x);
        return 0;
    }
    static int ring_commit(vrel_session_t *) {
        layer()->ring_commits++;
        return 0;
    }

    void SetUp() override {
        layer() = &lay;
        for (auto *f : {&alpha, &beta})
            lay.files.push_back(f);
        // alpha: session blocks 1 .. 100, nothing received; beta: 101 .. 200, 49 of its blocks
        // received and 9 of those not yet written.
        file(alpha, "dst/alpha", 1, 1, 100, 100, 100);
        file(beta, "dst/beta", 2, 101, 200, 51, 60);
        vrel_ds_hooks_t h{};
        h.sink_check_one_req_event = check_one;
        h.xfer_foreach = foreach_file;
        h.sink_data_allblocks_written = all_written;
        h.ring_force_buf_ci = ring_commit;
        vrel_ds_hooks_set(&h);
        rex_clock = rex_ms;
        rate = 1000000000; // a poll's budget covers every block awaited here
    }
    void TearDown() override {
        DrxInProcess::TearDown();
        vrel_ds_hooks_set(nullptr);
        layer() = nullptr;
        for (auto *f : {&alpha, &beta})
            free(f->bitmap);
    }
    static void file(vrel_xfer_t &x, const char *name, uint32_t id, uint64_t first, uint64_t last,
                     uint64_t left, uint64_t wrleft) {
        x.name = const_cast<char *>(name);
        x.ds_id = id;
        x.first_block = first;
        x.last_block = last;
        x.start_block = 1;
        x.block_count = last - first + 1;
        x.fsize = x.block_count * 1452;
        x.blocks_left = left;
        x.blocks_wrleft = wrleft;
        x.dbfmap_index = -1;
    }
    // Runs |job| on the receiver's thread and waits (generously) until it has run.
    void on_receiver(std::function<void(vrel_session_t *)> job) {
        std::unique_lock<std::mutex> g(lay.m);
        lay.jobs.push_back(std::move(job));
        const uint64_t ticket = lay.jobs_done + lay.jobs.size();
        ASSERT_TRUE(lay.cv.wait_for(g, std::chrono::seconds(60), [&] {
            return lay.jobs_done >= ticket;
        })) << "the receiver did not take the job";
    }
    // What the receiver awaits, seen on its thread.
    struct Awaited {
        uint32_t pending;
        uint64_t least, next;
    };
    Awaited awaited() {
        Awaited a{};
        on_receiver([&](vrel_session_t *s) {
            a = Awaited{rex_elems(s->rex, nullptr), rex_get_min(s->rex), s->rx_next_block};
        });
        return a;
    }
    // Every block the next requests ask for, once the table's clock passed all timers.
    std::vector<uint64_t> asked_next(size_t requests_expected) {
        drain();
        rex_clock_past_all_timers();
        std::vector<uint64_t> all;
        for (const std::vector<uint64_t> &r : requests(requests_expected))
            all.insert(all.end(), r.begin(), r.end());
        std::sort(all.begin(), all.end());
        return all;
    }
    static std::vector<uint64_t> range(uint64_t first, uint64_t last) {
        std::vector<uint64_t> v;
        for (uint64_t b = first; b <= last; b++)
            v.push_back(b);
        return v;
    }

    Layer lay;
    vrel_xfer_t alpha{}, beta{};
};

/*
 * While a file's blocks are awaited, datagrams that bring it no data keep no session alive: the
 * sender's keepalives (taken, as any control datagram is) keep arriving, and with them another
 * session's blocks, or the file's last block in a datagram the block-I/O table refuses (its
 * length does not fit the file), or a copy of a block the receiver holds, again and again.
 * After the time-out (shortened here) the receiver still gives up with error 36, saying why,
 * and abort reason 12.
 */
struct Stall {
    const char *name;
    enum { kOtherSession, kLastRefused, kCopy } what; // what arrives besides the keepalives
    const char *why;                                  // in the session's error message
};

void PrintTo(const Stall &c, std::ostream *os) {
    *os << c.name;
}

class DrxStalled : public DrxFiles, public ::testing::WithParamInterface<Stall> {};

TEST_P(DrxStalled, AFileWithoutDataEndsTheSessionWhateverElseArrives) {
    const Stall &c = GetParam();
    vrel_ctl_set_silence_limit(2);
    start(0);
    if (HasFatalFailure())
        return;
    on_receiver([&](vrel_session_t *s) { EXPECT_EQ(0, data_reception_add_xfer(s, &alpha)); });
    send(1, 0x11);
    ASSERT_TRUE(stored(1));
    table.refuse_last = alpha.last_block;
    Change other;
    other.sess_id = static_cast<uint8_t>(rx->s->sess_id + 1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    uint64_t block = 2;
    while (vrel_flag_get(&rx->s->rx_running) && std::chrono::steady_clock::now() < until) {
        send_raw(control(0, {}, nullptr));
        if (c.what == Stall::kOtherSession)
            send_raw(datagram(block++, 0xEE, other));
        else if (c.what == Stall::kLastRefused)
            send_last(alpha.last_block, 100);
        else
            send(1, 0x11);
        usleep(20000);
    }
    ASSERT_FALSE(vrel_flag_get(&rx->s->rx_running)) << "the receiver went on without data";
    EXPECT_EQ(VREL_E_SESSION_DATA_TIMEOUT, vrel_error_code(&rx->s->error));
    EXPECT_EQ(12, vrel_flag_get(&rx->s->rx_abort));
    EXPECT_NE(nullptr, strstr(rx->s->error.message, "No data progress")) << rx->s->error.message;
    EXPECT_NE(nullptr, strstr(rx->s->error.message, c.why)) << rx->s->error.message;
    EXPECT_EQ(0, writes_of(2)) << "another session's block was stored";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DrxStalled,
    ::testing::Values(Stall{"AnotherSessionsBlocks", Stall::kOtherSession,
                            "timeout receiving data"},
                      Stall{"ItsLastBlockRefused", Stall::kLastRefused, "last block was refused"},
                      Stall{"ACopyOfABlockItHolds", Stall::kCopy, "timeout receiving data"}),
    [](const ::testing::TestParamInfo<Stall> &i) { return std::string(i.param.name); });

TEST_F(DrxFiles, CancelByNameAndAbortStopOnlyTheirFiles) {
    start(0);
    if (HasFatalFailure())
        return;
    on_receiver([&](vrel_session_t *s) {
        EXPECT_EQ(0, data_reception_add_xfer(s, &alpha));
        EXPECT_EQ(0, data_reception_add_xfer(s, &beta));
    });
    send(1, 0x11);
    send(150, 0x22); // 2 .. 149 are lost: 99 of alpha's blocks and 49 of beta's
    ASSERT_TRUE(stored(150));
    Awaited a = awaited();
    EXPECT_EQ(148u, a.pending);
    EXPECT_EQ(151u, a.next);

    // A name no file holds: nothing changes, and it says so.
    int found = -1;
    on_receiver([&](vrel_session_t *s) {
        EXPECT_EQ(0, data_rcvr_cancel_running_xfer(s, "gamma", &found));
    });
    EXPECT_EQ(0, found);
    a = awaited();
    EXPECT_EQ(148u, a.pending);
    EXPECT_EQ(151u, a.next);
    EXPECT_EQ(0, lay.ring_commits.load());
    for (vrel_xfer_t *x : {&alpha, &beta}) {
        EXPECT_EQ(0, x->errcode) << x->name;
        EXPECT_EQ(0, x->aborted) << x->name;
    }

    // Cancelling alpha by part of its name: it ends with "user aborted transfer", its blocks
    // are no longer asked for, and since nothing of it waits to be written its end is posted.
    found = -1;
    on_receiver([&](vrel_session_t *s) {
        EXPECT_EQ(0, data_rcvr_cancel_running_xfer(s, "alpha", &found));
    });
    EXPECT_EQ(1, found);
    EXPECT_EQ(VREL_E_USER_ABORTED_TRANSFER, alpha.errcode);
    EXPECT_EQ(1, alpha.aborted);
    EXPECT_EQ(100u, alpha.blocks_aborted);
    EXPECT_EQ(1, lay.ring_commits.load());
    on_receiver([&](vrel_session_t *) {
        ASSERT_EQ(1u, lay.all_written.size());
        EXPECT_EQ(&alpha, lay.all_written[0]);
    });
    a = awaited();
    EXPECT_EQ(49u, a.pending);
    EXPECT_EQ(101u, a.least);
    EXPECT_EQ(151u, a.next) << "the next block lies in beta, not in the cancelled file";
    // beta goes on: its lost blocks, and only those, are asked for.
    EXPECT_EQ(0, beta.errcode);
    EXPECT_EQ(0, beta.aborted);
    EXPECT_EQ(range(101, 149), asked_next(1));
    send(151, 0x33);
    ASSERT_TRUE(stored(151));

    // The receiver's abort of beta, whose range holds the next block expected: the next block
    // moves past beta, so its later blocks are not taken for losses; 9 blocks still wait to be
    // written, so its end is not posted yet.
    on_receiver([&](vrel_session_t *s) { EXPECT_EQ(0, data_rcvr_xfer_abort_extnl(s, &beta)); });
    EXPECT_EQ(1, beta.aborted);
    EXPECT_EQ(0, beta.errcode) << "the caller gives the reason";
    EXPECT_EQ(51u, beta.blocks_aborted);
    EXPECT_EQ(2, lay.ring_commits.load());
    a = awaited();
    EXPECT_EQ(0u, a.pending);
    EXPECT_EQ(201u, a.next);
    send(205, 0x44);
    ASSERT_TRUE(stored(205));
    a = awaited();
    EXPECT_EQ(4u, a.pending);
    EXPECT_EQ(201u, a.least);
    EXPECT_EQ(range(201, 204), asked_next(1));

    // Once beta's writes are done its counts settle.
    on_receiver([&](vrel_session_t *s) {
        EXPECT_EQ(0, data_rcvr_xfer_abort_allblkswritten(s, &beta));
        EXPECT_EQ(1u, lay.all_written.size());
    });
    EXPECT_EQ(0u, beta.blocks_left);
    EXPECT_EQ(0u, beta.blocks_wrleft);
    EXPECT_EQ(0, vrel_error_code(&rx->s->error));
    EXPECT_TRUE(vrel_flag_get(&rx->s->rx_running));
}

} // namespace
