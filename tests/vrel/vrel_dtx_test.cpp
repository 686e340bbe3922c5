// The transmitter's batch arithmetic, and its running error paths: one sending session's data
// thread in this process with a block-I/O table of the test's own, sending to a UDP socket of
// the test on loopback that reads what arrives and may answer with a retransmission request
// built by a receiving session's own builder.
#include "vrel_dtx.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/vrel_thread_session.h"
#include "vrel_blockio.h"
#include "vrel_ctldgram.h"
#include "vrel_ctlsched.h"
#include "vrel_dthread.h"
#include "vrel_error.h"
#include "vrel_pace.h"
#include "vrel_rateparams.h"
#include "vrel_rex.h"
#include "vrel_sessctl.h"
#include "vrel_udp.h"
#include "zv_errors.h"

namespace {

TEST(Dtx, WaitAfterABatchCarriesLatenessAsDebt) {
    struct Case {
        const char *name;
        uint32_t elapsed, target, ipd, debt;
        uint32_t want_target, want_debt;
    } cases[] = {
        {"on time", 5000, 5000, 5000, 0, 5000, 0},
        {"early", 3000, 5000, 5000, 0, 7000, 0},
        {"3 ms late", 8000, 5000, 5000, 0, 2000, 0},
        {"6 ms late, 1 ms batches", 7000, 1000, 1000, 0, 0, 5000},
        {"6 ms late with debt, 1 ms batches", 7000, 1000, 1000, 1000, 0, 6000},
        {"debt paid from the wait", 5000, 5000, 5000, 2000, 3000, 0},
        {"debt larger than the wait", 5000, 5000, 5000, 9000, 0, 4000},
        // The next batch pays back one interval at once, the debt the rest of the bound.
        {"12 ms late: the debt is held to the bound", 17000, 5000, 5000, 0, 0,
         VREL_PACE_PAYBACK_USEC - 5000},
        {"5 s late", 5000000, 0, 1000, 0, 0, VREL_PACE_PAYBACK_USEC - 1000},
        {"an interval beyond the bound keeps no debt", 50000, 0, 12000, 0, 0, 0},
    };
    for (const Case &c : cases) {
        uint32_t debt = c.debt;
        EXPECT_EQ(c.want_target, vrel_dtx_next_target(c.elapsed, c.target, c.ipd, &debt)) << c.name;
        EXPECT_EQ(c.want_debt, debt) << c.name;
    }
}

/*
 * The transmitter's pacing loop on a simulated clock: a batch goes when its
 * wait is over (or when a stall ends), and a link that drains at the target
 * rate takes it. The link's queue is counted in microseconds of link time.
 */
struct PacedRun {
    uint32_t ipd;
    uint64_t clock = 0, ref = 0;
    uint32_t target = 0, debt = 0;
    uint64_t queue = 0, peak = 0, batches = 0;

    explicit PacedRun(uint32_t interval) : ipd(interval), target(interval) {}

    // One batch, sent |late| microseconds after it was due.
    void batch(uint64_t late) {
        uint64_t due = ref + target;
        uint64_t at = (due > clock ? due : clock) + late;
        queue = queue > at - clock ? queue - (at - clock) : 0;
        queue += ipd;
        peak = queue > peak ? queue : peak;
        batches++;
        clock = at;
        uint64_t e = at - ref;
        ref = at;
        target = vrel_dtx_next_target(static_cast<uint32_t>(e), target, ipd, &debt);
    }
};

TEST(Dtx, ALateSenderNeverBurstsPastTheBound) {
    struct Case {
        const char *name;
        uint32_t ipd;
        uint64_t stall;
    } cases[] = {
        {"5 ms batches, 200 ms stall", 5000, 200000},
        {"5 ms batches, 20 ms stall", 5000, 20000},
        {"1 ms batches, 200 ms stall", 1000, 200000},
        {"12 ms batches (a slow rate), 200 ms stall", 12000, 200000},
    };
    for (const Case &c : cases) {
        PacedRun run(c.ipd);
        for (int i = 0; i < 100; i++)
            run.batch(0);
        run.batch(c.stall);
        for (int i = 0; i < 200; i++)
            run.batch(0);
        // The batch that was due, and what is paid back at once: at most the bound, or one
        // interval where that is more.
        uint64_t payback = c.ipd > VREL_PACE_PAYBACK_USEC ? c.ipd : VREL_PACE_PAYBACK_USEC;
        EXPECT_LE(run.peak, c.ipd + payback) << c.name;
        // Afterwards the sender keeps the rate: one batch per interval.
        uint64_t from = run.clock;
        for (int i = 0; i < 100; i++)
            run.batch(0);
        EXPECT_EQ(100u * c.ipd, run.clock - from) << c.name;
    }
}

TEST(Dtx, LatenessWithinTheBoundIsPaidBackInFull) {
    // Batches of 1 ms, every tenth one 4 ms late: all of it comes back, the average rate holds.
    PacedRun run(1000);
    for (int i = 0; i < 1000; i++)
        run.batch(i % 10 == 9 ? 4000 : 0);
    EXPECT_LE(run.clock, 1000u * 1000u + 4000u);
    EXPECT_LE(run.peak, 1000u + VREL_PACE_PAYBACK_USEC);
}

TEST(Dtx, RetransmissionsRotateTheirTickKinds) {
    const int n = VREL_DTX_TRY_NETTICK, q = VREL_DTX_TRY_VLQUEUE;
    struct Case {
        int l1, l2, plan;
    } cases[] = {
        {2, 2, n}, {2, 4, n}, {4, 2, n}, {2, 1, q | n}, {1, 2, q},
        {0, 0, 0}, {1, 1, 0}, {2, 0, 0}, {4, 4, 0},     {0, 2, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.plan, vrel_dtx_rex_tick_plan(c.l1, c.l2)) << c.l1 << "," << c.l2;
}

// ---- The running transmitter's error paths ----------------------------------------------------

// The block-I/O table: blocks 1 .. |available| can be read (a later one answers EBUSY: a read
// stall), a retransmission read of block |gone| answers ENOXFER (its file was aborted), and
// every returned new block gets |return_rc|; the files of ids 1 .. |files| await their
// acknowledgement, and an acknowledgement vector completes those it names (once each). The
// callbacks run on the transmitter's thread.
struct Blocks {
    uint32_t block_size = 0;
    std::atomic<uint64_t> available{0};
    std::atomic<uint64_t> gone{0};
    std::atomic<int> return_rc{0};
    std::vector<uint8_t> buf;
    uint32_t files = 0;
    std::vector<bool> done = std::vector<bool>(64, false);
};
Blocks *g_blocks = nullptr;

int complete_acked(vrel_ds_blockio_ops_t *ops) {
    const uint32_t *vec = ops->session->ctl->av_rcvd;
    int completed = 0;
    for (int i = 0; i < VREL_DSACK_ENTRIES; i++) {
        const uint32_t id = vec[i];
        if (id != 0 && id <= g_blocks->files && !g_blocks->done[id]) {
            g_blocks->done[id] = true;
            completed++;
        }
    }
    return completed;
}

int read_block(vrel_ds_blockio_ops_t *, int rex, vrel_blockio_buf_t *out, uint64_t block,
               int *err) {
    Blocks *b = g_blocks;
    if (rex != 0 && block == b->gone.load()) {
        *err = ENOXFER;
        return -1;
    }
    if (block == 0 || block > b->available.load()) {
        *err = EBUSY;
        return -1;
    }
    memset(b->buf.data(), static_cast<int>(block & 0xff), b->buf.size());
    out->data = b->buf.data();
    out->len = b->block_size;
    return 0;
}

int return_block(vrel_ds_blockio_ops_t *, int rex, int, void *, uint64_t) {
    return rex != 0 ? 0 : g_blocks->return_rc.load();
}

// A datagram that reached the test's socket.
struct Seen {
    uint8_t type;   // the type byte
    uint64_t block; // data: its block
    uint32_t rex;   // data: the request index (0 for a first transmission)
};

class DtxRunning : public ::testing::Test {
protected:
    void SetUp() override {
        vrel_session_t *s = tx.s;
        s->rates.target_rate = 20000000;
        s->calc_rate = s->rates.target_rate;
        blocks.block_size = s->block_size;
        blocks.buf.resize(s->block_size);
        g_blocks = &blocks;
        s->blockio.session = s;
        s->blockio.tx_read = read_block;
        s->blockio.tx_return = return_block;
        s->blockio.tx_dsack_new = complete_acked;

        zv_sock_addr_t a{}, b{};
        int err = 0;
        s->udp_fd = create_udp_socket("127.0.0.1", 0, 0, 0, 0, 1, 1u << 20, 0, &a, &err);
        ASSERT_GE(s->udp_fd, 0) << err;
        peer = create_udp_socket("127.0.0.1", 0, 0, 0, 0, 2, 1u << 20, 0, &b, &err);
        ASSERT_GE(peer, 0) << err;
        ASSERT_EQ(connect(s->udp_fd, reinterpret_cast<sockaddr *>(&b), sizeof(sockaddr_in)), 0);
        ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in)), 0);
        s->udp_connected = 1;
        proto_init(&codec);
        reader = std::thread([this] { read_all(); });
    }
    void TearDown() override {
        if (started)
            vrel_session_stop(tx.s);
        done = true;
        if (reader.joinable())
            reader.join();
        vrel_ctl_set_silence_limit(0);
        if (peer >= 0)
            close(peer);
        if (tx.s->udp_fd >= 0)
            close(tx.s->udp_fd);
        tx.s->udp_fd = -1;
        g_blocks = nullptr;
    }

    void start() {
        ASSERT_EQ(vrel_session_run(tx.s, 1), 0);
        started = true;
    }
    // Waits (generously) until |pred| holds for what arrived so far.
    bool wait_for(const std::function<bool(const std::vector<Seen> &)> &pred) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(60), [&] { return pred(seen); });
    }
    // Waits (generously) until the transmitter has ended by itself.
    bool wait_end() {
        for (int i = 0; i < 60000 && vrel_flag_get(&tx.s->tx_running); i++)
            usleep(1000);
        return !vrel_flag_get(&tx.s->tx_running);
    }
    // Data datagrams of |block| that arrived, retransmissions or first transmissions.
    static size_t count(const std::vector<Seen> &v, uint64_t block, bool rex) {
        size_t n = 0;
        for (const Seen &d : v)
            n += VREL_DGRAM_IS_DATA(d.type) && d.block == block && (d.rex != 0) == rex;
        return n;
    }
    std::vector<Seen> arrived() {
        std::lock_guard<std::mutex> g(m);
        return seen;
    }

    void read_all() {
        std::vector<uint8_t> buf(65536);
        while (!done) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            ssize_t n = recv(peer, buf.data(), buf.size(), 0);
            if (n < 2)
                continue;
            Seen d{buf[1], 0, 0};
            vrel_datagram_hdr_t h{};
            if (VREL_DGRAM_IS_DATA(d.type) && n >= VREL_DGRAM_HDR_LEN &&
                parse_datagram_hdr(buf.data(), VREL_DGRAM_HDR_LEN, &h, &codec) == 0) {
                proto_note_block_number(&codec, h.block);
                d.block = h.block;
                d.rex = h.rex_index;
            }
            std::lock_guard<std::mutex> g(m);
            seen.push_back(d);
            cv.notify_all();
        }
    }

    zvtest::ThreadSession tx{VREL_DIR_SEND};
    Blocks blocks;
    int peer = -1;
    proto_blocknum_t codec{};
    std::mutex m;
    std::condition_variable cv;
    std::vector<Seen> seen;
    std::atomic<bool> done{false};
    bool started = false;
    std::thread reader;
};

// A receiver that is never heard from: after the silence limit (shortened here from 61 s) the
// transmitter gives up with error 36 and abort reason 4.
TEST_F(DtxRunning, InactivityEndsTheTransmitterWithError36) {
    vrel_ctl_set_silence_limit(2);
    blocks.available = 3;
    start();
    ASSERT_TRUE(wait_end()) << "the transmitter did not give up";
    EXPECT_EQ(VREL_E_SESSION_DATA_TIMEOUT, vrel_error_code(&tx.s->error));
    EXPECT_EQ(4, vrel_flag_get(&tx.s->tx_abort));
    EXPECT_EQ(1u, count(arrived(), 1, false)) << "the blocks went out before";
}

// What a receiver says, round after round, beside a keepalive: its session-control and
// statistics datagrams as its own builders make them. It holds |held| blocks (its lowest block
// lacked, the next expected), the file bytes |bytes|, and an acknowledgement vector numbered
// |vector| naming the file |file| (0: none).
struct ReceiverWord {
    zvtest::ThreadSession rx{VREL_DIR_RECV};

    void say(int peer, uint64_t held, uint64_t bytes, uint32_t vector, uint32_t file) {
        const uint64_t now = vrel_ctl_now_usec();
        vrelctl_receiver_ctlpdu_freq_init(rx.s->ctl_freq, now);
        vrelctl_prog_ack_set_period(rx.s->ctl_freq, 0);
        vrelctl_keepalive_sched_immed(rx.s->ctl_freq, 1);
        if (held != 0) {
            rx.s->rx_next_block = held + 1;
            vrelctl_prog_ack_sched_immed(rx.s->ctl_freq, 1);
        }
        if (vector != 0) {
            rx.s->dsack_seq = vector;
            rx.s->dsack[0] = file;
            rx.s->dsack_be[0] = htonl(file);
            vrelctl_dsid_ackvec_sched_immed(rx.s->ctl_freq, 1);
        }
        std::vector<uint8_t> buf(VREL_SESSCTL_BUF);
        uint32_t len = 0;
        ASSERT_GT(
            build_sess_control(rx.s, buf.data(), static_cast<uint32_t>(buf.size()), &len, now), 0);
        ASSERT_EQ(static_cast<ssize_t>(len), send(peer, buf.data(), len, 0));
        if (bytes != 0) {
            rx.s->stats.file_bytes = bytes;
            std::vector<uint8_t> st(VREL_STATS_BUF);
            ASSERT_GT(build_sess_statistics(rx.s, st.data(), &len), 0);
            ASSERT_EQ(static_cast<ssize_t>(len), send(peer, st.data(), len, 0));
        }
    }
};

// A receiver that answers only with keepalives and figures that acknowledge nothing new: the
// keepalives are taken, so the silence check stays quiet, but after the time-out (shortened
// here) the transmitter still gives up with error 36, saying why, and abort reason 6. So too
// when its statistics say that ever more data bytes come in, as they do at a receiver that
// refuses the blocks it is sent, again and again: what it takes into files does not move. Nor
// does an acknowledgement vector with a new number every time that names no file, or only the
// one it completed first; nor blocks and file bytes that go back and forth (every second and a
// half: whenever the transmitter looks, once a second, they changed since it looked the time
// before or the time before that), or that climb past all that was sent.
struct NoWord {
    const char *name;
    enum What { kKeepalives, kDataBytesIn, kVectorRenumbered, kBackAndForth, kPastTheSent } what;
};

class DtxNoWord : public DtxRunning, public ::testing::WithParamInterface<NoWord> {};

TEST_P(DtxNoWord, KeepalivesWithoutProgressEndTheTransmitter) {
    vrel_ctl_set_silence_limit(2);
    // Data bytes in could only seem to move while more is sent: that source does not end.
    blocks.available = GetParam().what == NoWord::kDataBytesIn ? 1u << 30 : 3;
    blocks.files = 1;
    start();
    ASSERT_TRUE(wait_for([](const std::vector<Seen> &v) { return count(v, 3, false) >= 1; }));
    ReceiverWord rx;
    const uint64_t bs = tx.s->block_size;
    const auto began = std::chrono::steady_clock::now();
    const auto until = began + std::chrono::seconds(60);
    for (uint32_t round = 1;
         vrel_flag_get(&tx.s->tx_running) && std::chrono::steady_clock::now() < until; round++) {
        switch (GetParam().what) {
        case NoWord::kKeepalives:
            rx.say(peer, 0, 0, 0, 0);
            break;
        case NoWord::kDataBytesIn: {
            rx.rx.s->stats.xfer_bytes += bs;
            std::vector<uint8_t> st(VREL_STATS_BUF);
            uint32_t len = 0;
            rx.say(peer, 0, 0, 0, 0);
            ASSERT_GT(build_sess_statistics(rx.rx.s, st.data(), &len), 0);
            ASSERT_EQ(static_cast<ssize_t>(len), send(peer, st.data(), len, 0));
            break;
        }
        case NoWord::kVectorRenumbered:
            rx.say(peer, 0, 0, round, round % 2 == 0 ? 1 : 0);
            break;
        case NoWord::kBackAndForth: {
            const auto slot =
                (std::chrono::steady_clock::now() - began) / std::chrono::milliseconds(1500);
            rx.say(peer, slot % 2 == 0 ? 1 : 2, slot % 2 == 0 ? bs : 2 * bs, 0, 0);
            break;
        }
        case NoWord::kPastTheSent:
            rx.say(peer, 1000 + round, 1000000000000ull + round, 0, 0);
            break;
        }
        if (HasFatalFailure())
            return;
        usleep(20000);
    }
    ASSERT_FALSE(vrel_flag_get(&tx.s->tx_running)) << "the transmitter went on";
    EXPECT_EQ(VREL_E_SESSION_DATA_TIMEOUT, vrel_error_code(&tx.s->error));
    EXPECT_EQ(6, vrel_flag_get(&tx.s->tx_abort));
    EXPECT_NE(nullptr, strstr(tx.s->error.message, "No data progress")) << tx.s->error.message;
}

INSTANTIATE_TEST_SUITE_P(, DtxNoWord,
                         ::testing::Values(NoWord{"Keepalives", NoWord::kKeepalives},
                                           NoWord{"KeepalivesAndDataBytesIn", NoWord::kDataBytesIn},
                                           NoWord{"VectorRenumbered", NoWord::kVectorRenumbered},
                                           NoWord{"FiguresBackAndForth", NoWord::kBackAndForth},
                                           NoWord{"FiguresPastTheSent", NoWord::kPastTheSent}),
                         [](const ::testing::TestParamInfo<NoWord> &i) {
                             return std::string(i.param.name);
                         });

// A live receiver that takes the data slowly (slow storage), acknowledging one more block, or
// one more file, every fifth of a second, keeps the session past twice the time-out
// (shortened here): each acknowledgement is one it never gave before.
struct SlowWord {
    const char *name;
    bool files; // it acknowledges files by its vector, else blocks
};

class DtxSlowReceiver : public DtxRunning, public ::testing::WithParamInterface<SlowWord> {};

TEST_P(DtxSlowReceiver, KeepsTheTransmitterGoing) {
    vrel_ctl_set_silence_limit(2);
    blocks.available = 40;
    blocks.files = 40;
    start();
    ASSERT_TRUE(wait_for([](const std::vector<Seen> &v) { return count(v, 40, false) >= 1; }));
    ReceiverWord rx;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (uint32_t n = 1; std::chrono::steady_clock::now() < until; n++) {
        if (GetParam().files)
            rx.say(peer, 0, 0, n, n);
        else
            rx.say(peer, n, 0, 0, 0);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(vrel_flag_get(&tx.s->tx_running))
            << "the transmitter gave a live receiver up: " << tx.s->error.message;
        usleep(200000);
    }
    EXPECT_EQ(0, vrel_error_code(&tx.s->error)) << tx.s->error.message;
}

INSTANTIATE_TEST_SUITE_P(
    , DtxSlowReceiver, ::testing::Values(SlowWord{"NewBlocks", false}, SlowWord{"NewFiles", true}),
    [](const ::testing::TestParamInfo<SlowWord> &i) { return std::string(i.param.name); });

// Late replies to the path's probes keep reaching a transmitter whose receiver is otherwise
// never heard from. A genuine one (the session's UUID) is a sign of life like a keepalive: only
// the time-out without progress ends the transmitter (abort reason 6). One with the session's id
// but not its UUID, as an off-path sender who knows no more would forge it, is not: the silence
// check ends the transmitter (abort reason 4), as if nothing had come. Before, a datagram of the
// probe type was taken unread.
struct LateProbe {
    const char *name;
    const char *uuid; // the reply's; the session's is ThreadSession's default
    int abort;        // the transmitter's abort reason
};

class DtxLateProbe : public DtxRunning, public ::testing::WithParamInterface<LateProbe> {};

TEST_P(DtxLateProbe, CountsAsASignOfLifeOnlyWithTheSessionsUuid) {
    const LateProbe &c = GetParam();
    // The reply as the answering side of the set-up writes it: its last probe, 1492 bytes.
    zvtest::ThreadSession answering(VREL_DIR_RECV, 0, VREL_HMAC_NONE, c.uuid);
    answering.s->sess_id = tx.s->sess_id;
    answering.s->probe_seq = 7;
    answering.s->probe_size = 1492;
    answering.s->pmtu = 1492;
    std::vector<uint8_t> reply(VREL_PROBE_BUF);
    uint32_t len = 0;
    ASSERT_EQ(0, build_pmtu_brtt_probe_msg(answering.s, reply.data(), 0, &len));

    vrel_ctl_set_silence_limit(2);
    blocks.available = 3;
    start();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (vrel_flag_get(&tx.s->tx_running) && std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(static_cast<ssize_t>(len), send(peer, reply.data(), len, 0));
        usleep(20000);
    }
    ASSERT_FALSE(vrel_flag_get(&tx.s->tx_running)) << "the transmitter went on";
    EXPECT_EQ(VREL_E_SESSION_DATA_TIMEOUT, vrel_error_code(&tx.s->error));
    EXPECT_EQ(c.abort, vrel_flag_get(&tx.s->tx_abort)) << tx.s->error.message;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, DtxLateProbe,
    ::testing::Values(LateProbe{"Genuine", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", 6},
                      LateProbe{"ForgedWithoutTheUuid", "0f1e2d3c-0000-4000-8000-000000000000", 4}),
    [](const ::testing::TestParamInfo<LateProbe> &i) { return std::string(i.param.name); });

// An application that raises the fixed target between negotiation and the transmitter's start
// is paced at the new target from the first batch, not at the negotiated one until the next
// change.
TEST_F(DtxRunning, AFixedTargetChangedBeforeTheStartPacesTheFirstBatch) {
    vrel_rate_calc_set(tx.s, 5000000);
    vrel_rates_target_set(&tx.s->rates, 40000000);
    blocks.available = 1;
    start();
    ASSERT_TRUE(wait_for([](const std::vector<Seen> &v) { return count(v, 1, false) >= 1; }));
    EXPECT_EQ(40000000u, vrel_rate_calc_get(tx.s));
}

// While the next block cannot be read the transmitter sends the last one it sent again as a
// new block, so the receiver keeps hearing; once the block comes it goes on in order.
TEST_F(DtxRunning, AReadStallResendsThePreviousBlock) {
    blocks.available = 3;
    start();
    ASSERT_TRUE(wait_for([](const std::vector<Seen> &v) { return count(v, 3, false) >= 2; }))
        << "block 3 was not sent again during the stall";
    EXPECT_EQ(0u, count(arrived(), 4, false));
    blocks.available = 5;
    ASSERT_TRUE(wait_for([](const std::vector<Seen> &v) { return count(v, 5, false) >= 1; }));
    std::vector<Seen> v = arrived();
    // In order: 1, 2, 3 (again and again), 4, 5.
    uint64_t last = 0;
    for (const Seen &d : v) {
        if (!VREL_DGRAM_IS_DATA(d.type) || d.rex != 0)
            continue;
        EXPECT_TRUE(d.block == last || d.block == last + 1) << d.block << " after " << last;
        last = d.block;
    }
    EXPECT_EQ(1u, count(v, 1, false));
    EXPECT_EQ(0, vrel_error_code(&tx.s->error));
}

// A retransmission request for a block whose file has gone (ENOXFER) is dropped, and the next
// request is served in its place: the session goes on without error.
TEST_F(DtxRunning, ARequestWhoseFileHasGoneGivesWayToTheNext) {
    blocks.available = 6;
    start();
    ASSERT_TRUE(wait_for([](const std::vector<Seen> &v) { return count(v, 6, false) >= 1; }));
    blocks.gone = 2;

    // The receiver's request for blocks 2 and 5, built by a receiving session's own builder.
    zvtest::ThreadSession rx(VREL_DIR_RECV);
    rx.make_rex(64);
    ASSERT_EQ(0, rex_add(rx.s->rex, 2, REX_ADD_NOW));
    ASSERT_EQ(0, rex_add(rx.s->rex, 5, REX_ADD_NOW));
    std::vector<uint8_t> req(VREL_REXREQ_BUF);
    uint16_t len = 0;
    uint32_t entries = VREL_REXREQ_MAX;
    ASSERT_EQ(0, build_sess_retransmit(rx.s, req.data(), &len, &entries, REX_TICK_FORCE));
    ASSERT_EQ(2u, entries);
    ASSERT_EQ(static_cast<ssize_t>(len), send(peer, req.data(), len, 0));

    ASSERT_TRUE(wait_for([](const std::vector<Seen> &v) { return count(v, 5, true) >= 1; }))
        << "the request after the gone one was not served";
    EXPECT_EQ(0u, count(arrived(), 2, true));
    EXPECT_EQ(0, vrel_error_code(&tx.s->error));
    EXPECT_TRUE(vrel_flag_get(&tx.s->tx_running));
}

// A new block's buffer that the data-session layer refuses to take back is a read failure of
// the session: error 59 "block return indicated error", and the transmitter ends.
TEST_F(DtxRunning, ARefusedBlockReturnIsError59) {
    blocks.available = 3;
    blocks.return_rc = -1;
    start();
    ASSERT_TRUE(wait_end()) << "the transmitter went on";
    EXPECT_EQ(VREL_E_DISK_READ, vrel_error_code(&tx.s->error));
    EXPECT_STREQ("block return indicated error", tx.s->error.message);
    EXPECT_EQ(59, VREL_E_DISK_READ);
}

} // namespace
