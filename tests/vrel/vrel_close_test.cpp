// AddPath sending, the CloseSession exchange and the end of a session, against a peer that
// writes and reads raw PDUs on the other end of a local stream socket.
#include "vrel_close.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/background_call.h"
#include "support/zv_feed_fixture.h"
#include "support/zv_log_fixture.h"
#include "uac.h"
#include "vrel_conf.h"
#include "vrel_drx.h"
#include "vrel_dthread.h"
#include "vrel_dtx.h"
#include "vrel_error.h"
#include "vrel_event.h"
#include "vrel_mem.h"
#include "vrel_pdu.h"
#include "vrel_session.h"
#include "vrel_session_def.h"

namespace {

using Bytes = std::vector<uint8_t>;

/* A session record on one end of a feed pair. */
struct Sess {
    Sess(uint8_t direction, bool with_feed = true) {
        s = vrel_session_create(0);
        s->def = vrel_session_def_create();
        s->def->direction = direction;
        s->head.uuid = strdup("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
        vrel_session_role_init(s);
        s->open_marker = VREL_SESSION_OPEN_MARKER;
        if (with_feed)
            s->feed = &pair.feed;
    }
    ~Sess() {
        vrel_session_release(s);
        vrel_session_fini(s);
        vrel_mem_free(s);
    }
    Sess(const Sess &) = delete;
    Sess &operator=(const Sess &) = delete;
    zvtest::FeedPair pair;
    vrel_session_t *s;
};

/* The peer's CloseSession PDU: direction |direction|, error |code| with |text|. */
Bytes peer_close(uint8_t direction, int32_t code, const char *text) {
    vrel_session_t *p = vrel_session_create(0);
    p->def = vrel_session_def_create();
    p->def->direction = direction;
    vrel_session_role_init(p);
    if (code != 0)
        vrel_error(&p->error, code, "%s", text);
    uint16_t len = 0;
    EXPECT_GT(build_close_session_msg(p, p->ctl_buf, &len), 0);
    Bytes out(p->ctl_buf, p->ctl_buf + len);
    vrel_session_release(p);
    vrel_session_fini(p);
    vrel_mem_free(p);
    return out;
}

/* The PDUs in |wire|, each as its type and bytes. */
std::vector<std::pair<uint8_t, Bytes>> pdus(const std::string &wire) {
    std::vector<std::pair<uint8_t, Bytes>> out;
    size_t at = 0;
    while (at + 4 <= wire.size()) {
        size_t len = (static_cast<uint8_t>(wire[at + 2]) << 8) | static_cast<uint8_t>(wire[at + 3]);
        if (len < 4 || at + len > wire.size())
            break;
        out.push_back(
            {static_cast<uint8_t>(wire[at]), Bytes(wire.begin() + static_cast<long>(at),
                                                   wire.begin() + static_cast<long>(at + len))});
        at += len;
    }
    return out;
}

std::atomic<int> g_events[3];

int count_events(uint32_t type, void *) {
    if (type < 3)
        g_events[type]++;
    return 0;
}

std::atomic<int> g_released{0};

void release_chunk(vrel_session_t *s) {
    s->def->addpath_state = VREL_ADDPATH_BUF_FREE;
    g_released++;
}

} // namespace

TEST(VrelAddPath, SendsOnlyAPackedChunk) {
    Sess x(VREL_DIR_SEND);
    vrel_session_def_t *d = x.s->def;
    const Bytes chunk = {0x05, 0x00, 0x00, 0x09, 0x42, 0x05, '/', 'a', 0x00};
    memcpy(d->addpath_buf, chunk.data(), chunk.size());
    d->addpath_len = static_cast<uint16_t>(chunk.size());
    d->addpath_paths = 1;
    d->sources_sent = 4;
    {
        zvtest::LogCapture logs;
        d->addpath_state = VREL_ADDPATH_BUF_FREE;
        EXPECT_EQ(VREL_ADDPATH_NOT_READY, vrel_sess_addpath_msg_send(x.s));
        EXPECT_TRUE(logs.contains("Arg path chunk still being packed, deferring until next loop"));
        EXPECT_EQ("", x.pair.peer_read_all());
    }
    d->addpath_state = VREL_ADDPATH_BUF_PACKED;
    EXPECT_EQ(0, vrel_sess_addpath_msg_send(x.s));
    EXPECT_EQ(std::string(chunk.begin(), chunk.end()), x.pair.peer_read_all());
    EXPECT_EQ(5, d->sources_sent);
    EXPECT_EQ(0, d->addpath_paths);
    EXPECT_EQ(VREL_ADDPATH_BUF_FREE, d->addpath_state);
    EXPECT_EQ(static_cast<uint64_t>(chunk.size()), x.s->stats.ctl_bytes_out);

    /* The data-session layer takes the chunk back under its own lock. */
    vrel_close_ops_t ops{};
    ops.addpath_release = release_chunk;
    vrel_close_set_ops(&ops);
    d->addpath_state = VREL_ADDPATH_BUF_PACKED;
    EXPECT_EQ(0, vrel_sess_addpath_msg_send(x.s));
    EXPECT_EQ(1, g_released.load());
    vrel_close_set_ops(nullptr);

    /* A failed write records 33 and leaves the chunk where it is. */
    zvtest::LogCapture logs;
    signal(SIGPIPE, SIG_IGN);
    x.pair.close_peer();
    d->addpath_state = VREL_ADDPATH_BUF_PACKED;
    EXPECT_EQ(-1, vrel_sess_addpath_msg_send(x.s));
    EXPECT_EQ(VREL_E_DATA_RECEPTION, x.s->error.code);
    EXPECT_STREQ("Add paths to session failed", x.s->error.message);
    EXPECT_EQ(VREL_ADDPATH_BUF_PACKED, d->addpath_state);
    EXPECT_TRUE(logs.contains("Failed to send Add Path Session, "));
}

TEST(VrelClose, ExchangeSkipsOtherPdusBeforeTheClose) {
    zvtest::LogCapture logs;
    Sess x(VREL_DIR_SEND);
    x.s->stats.blocks_total = 77;
    /* Two AddPath PDUs come first, then the receiver's close. */
    const Bytes addpath = {0x05, 0x00, 0x00, 0x04};
    x.pair.peer_write(addpath);
    x.pair.peer_write(addpath);
    x.pair.peer_write(peer_close(VREL_DIR_RECV, 0, nullptr));
    EXPECT_EQ(0, vrel_session_close(x.s, 0, 0, nullptr, 0));
    EXPECT_TRUE(logs.contains("Ignore non-close PDU, type 5"));
    EXPECT_TRUE(logs.contains("Ignored 2 non-close PDUs"));
    EXPECT_TRUE(logs.contains("Peer VREL receiver reports all OK"));
    EXPECT_EQ(0, x.s->error.code);
    /* Our own result went out: one CloseSession PDU with the sender's counters. */
    auto sent = pdus(x.pair.peer_read_all());
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(VREL_PDU_CLOSE_SESSION, sent[0].first);
    Sess check(VREL_DIR_RECV, false);
    ASSERT_EQ(0, parse_close_session_msg(check.s, sent[0].second.data(),
                                         static_cast<uint32_t>(sent[0].second.size())));
    EXPECT_EQ(77u, check.s->sender_result.total_blocks);
    EXPECT_EQ(0, check.s->sender_result.errcode);
    /* The end: finished, socket closed, event thread gone. */
    EXPECT_EQ(VREL_RUNSTATE_FINISHED, x.s->head.run_state & VREL_RUNSTATE_MASK);
    EXPECT_EQ(-1, x.s->udp_fd);
    EXPECT_EQ(nullptr, x.s->events);
}

/*
 * A PDU whose length field lies outside 4..65,531 ends the wait for the peer's close before
 * anything of its body is read: a length below the header would have the read run far past the
 * buffer, one above the largest would be taken as a close no reader accepts.
 */
TEST(VrelClose, PduLengthOutsideItsBoundEndsTheWait) {
    struct Case {
        uint8_t type;
        uint16_t len;
        bool taken;
    } const cases[] = {
        {VREL_PDU_CLOSE_SESSION, VREL_PDU_MAX_LEN, true},
        {VREL_PDU_CLOSE_SESSION, VREL_PDU_MAX_LEN + 1, false},
        {VREL_PDU_CLOSE_SESSION, 0xFFFF, false},
        {VREL_PDU_CLOSE_SESSION, VREL_PDU_HDR_LEN - 1, false},
        {VREL_PDU_CLOSE_SESSION, 0, false},
        {VREL_PDU_ADD_PATH, VREL_PDU_HDR_LEN - 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.len));
        zvtest::LogCapture logs;
        Sess x(VREL_DIR_SEND);
        x.s->close_timeout = 1;
        /* The header, and as many bytes behind it as the length claims (a close of zeros). */
        Bytes wire(c.len >= VREL_PDU_HDR_LEN ? c.len : VREL_PDU_HDR_LEN, 0);
        wire[0] = c.type;
        wire[2] = static_cast<uint8_t>(c.len >> 8);
        wire[3] = static_cast<uint8_t>(c.len);
        std::thread writer([&] { x.pair.peer_write(wire); });
        int rc = vrel_sess_close_msg_recv(x.s);
        writer.join();
        EXPECT_EQ(c.taken ? 0 : -1, rc);
        EXPECT_EQ(!c.taken, logs.contains("Failed to receive Close Session, invalid PDU length"));
        if (!c.taken) {
            EXPECT_EQ(VREL_E_DATA_RECEPTION, x.s->error.code);
            EXPECT_EQ("Data reception error: a PDU of the peer's close has an invalid length (" +
                          std::to_string(c.len) + ")",
                      std::string(x.s->error.message));
        }
    }
}

TEST(VrelClose, HeaderReadEarlyMeansReceiveFirst) {
    zvtest::LogCapture logs;
    Sess x(VREL_DIR_RECV);
    Bytes close = peer_close(VREL_DIR_SEND, 0, nullptr);
    /* The data-session layer has consumed the header already. */
    x.s->close_rcvd = 1;
    x.s->close_hdr_len = static_cast<uint16_t>(close.size());
    x.pair.peer_write(Bytes(close.begin() + 4, close.end()));
    EXPECT_EQ(0, vrel_session_close(x.s, 0, 0, nullptr, 0));
    EXPECT_TRUE(logs.contains("Already decoded close-session HDR (len " +
                              std::to_string(close.size()) + ")"));
    EXPECT_EQ(0, x.s->error.code);
    auto sent = pdus(x.pair.peer_read_all());
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(VREL_PDU_CLOSE_SESSION, sent[0].first);
}

/* Only a code this end reports replaces the peer abort; anything else leaves 19. */
TEST(VrelClose, PeerAbortTakesOnlyAKnownCode) {
    struct Case {
        int32_t peer;
        int32_t outcome;
    } const cases[] = {
        {VREL_ERRCODE_MAX, VREL_ERRCODE_MAX},
        {VREL_ERRCODE_MAX + 1, VREL_E_PEER_ABORTED},
        {-1, VREL_E_PEER_ABORTED},
        {INT32_MIN, VREL_E_PEER_ABORTED},
        {INT32_MAX, VREL_E_PEER_ABORTED},
        {EIO << 16 | VREL_E_SYS_ERRNO, EIO << 16 | VREL_E_SYS_ERRNO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.peer);
        Sess x(VREL_DIR_SEND);
        vrel_error(&x.s->error, VREL_E_PEER_ABORTED, nullptr);
        x.pair.peer_write(peer_close(VREL_DIR_RECV, c.peer, "from the peer"));
        vrel_session_close(x.s, 0, 0, nullptr, 0);
        EXPECT_EQ(c.outcome, x.s->error.code);
    }
}

/*
 * A code the peer's abort named by its message is this end's reading of a text: the peer's close
 * carries its code, and that has the last word. A cause of this end's own stays.
 */
TEST(VrelClose, ACodeThePeersAbortNamedGivesWayToItsClose) {
    struct Case {
        const char *name;
        int32_t own;
        bool named_by_peer;
        int32_t peer;
        int32_t outcome;
    } const cases[] = {
        {"PeerSaysAnother", VREL_E_DISK_WRITE, true, VREL_E_NO_SPACE, VREL_E_NO_SPACE},
        {"PeerSaysTheSame", VREL_E_NO_SPACE, true, VREL_E_NO_SPACE, VREL_E_NO_SPACE},
        {"PeerSaysNothingKnown", VREL_E_NO_SPACE, true, VREL_ERRCODE_MAX + 1, VREL_E_NO_SPACE},
        {"OwnCause", VREL_E_DISK_WRITE, false, VREL_E_NO_SPACE, VREL_E_DISK_WRITE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sess x(VREL_DIR_SEND);
        vrel_error(&x.s->error, c.own, nullptr);
        x.s->error_named_by_peer = c.named_by_peer ? 1 : 0;
        x.pair.peer_write(peer_close(VREL_DIR_RECV, c.peer, "from the peer"));
        vrel_session_close(x.s, 0, 0, nullptr, 0);
        EXPECT_EQ(c.outcome, x.s->error.code);
    }
}

TEST(VrelClose, PeerAbortTakesThePeersCode) {
    Sess x(VREL_DIR_SEND);
    vrel_error(&x.s->error, VREL_E_PEER_ABORTED, nullptr);
    x.pair.peer_write(peer_close(VREL_DIR_RECV, VREL_E_NO_SPACE, "No space left on disk"));
    vrel_session_close(x.s, 0, 0, nullptr, 0);
    EXPECT_EQ(VREL_E_NO_SPACE, x.s->error.code);
    EXPECT_STREQ("Peer aborted session, No space left on disk", x.s->error.message);
    /* Our close carried our code at the time. */
    auto sent = pdus(x.pair.peer_read_all());
    ASSERT_EQ(1u, sent.size());
    Sess check(VREL_DIR_RECV, false);
    ASSERT_EQ(0, parse_close_session_msg(check.s, sent[0].second.data(),
                                         static_cast<uint32_t>(sent[0].second.size())));
    EXPECT_EQ(VREL_E_PEER_ABORTED, check.s->sender_result.errcode);
}

TEST(VrelClose, ValidationTextOfTheReceiverReachesTheSender) {
    Sess x(VREL_DIR_SEND);
    vrel_error(&x.s->error, VREL_E_VALIDATION_STOP, nullptr);
    x.pair.peer_write(
        peer_close(VREL_DIR_RECV, VREL_E_VALIDATION_STOP, "validator says: quota exceeded"));
    vrel_session_close(x.s, 0, 0, nullptr, 0);
    EXPECT_EQ(VREL_E_VALIDATION_STOP, x.s->error.code);
    EXPECT_STREQ("Stop validation failed, validator says: quota exceeded", x.s->error.message);
}

TEST(VrelClose, FailedTransfersSettleTheOutcome) {
    struct Case {
        uint32_t marker;
        int32_t code;
        int32_t result;
    };
    const Case cases[] = {
        {2, VREL_E_NO_SPACE, VREL_E_TRANSFERS_FAILED},
        {1, VREL_E_NO_SPACE, VREL_E_NO_SPACE},
        {1, VREL_E_USER_ABORTED_TRANSFER, 0},
        {0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        Sess x(VREL_DIR_RECV, false);
        x.s->xfer_fail_marker = c.marker;
        x.s->xfer_fail_code = c.code;
        vrel_session_close(x.s, 0, 0, nullptr, 0);
        EXPECT_EQ(c.result, x.s->error.code);
    }
    /* An error recorded earlier stays the outcome. */
    Sess x(VREL_DIR_RECV, false);
    x.s->xfer_fail_marker = 2;
    vrel_session_close(x.s, 0, VREL_E_DISK_WRITE, "disk gone", 0);
    EXPECT_EQ(VREL_E_DISK_WRITE, x.s->error.code);
    EXPECT_STREQ("disk gone", x.s->error.message);
}

TEST(VrelClose, ProtocolErrorSkipsTheExchange) {
    Sess x(VREL_DIR_SEND);
    vrel_error(&x.s->error, VREL_E_BAD_PROTOCOL, nullptr);
    vrel_session_close(x.s, 0, 0, nullptr, 1);
    EXPECT_EQ("", x.pair.peer_read_all());
    EXPECT_EQ(nullptr, x.s->def);
}

/*
 * A close that fails says why in terms of its code: the message begins with the code's own text
 * (what the application's run reports for it), and the code names the cause - the connection
 * gone (18), or no close from the peer within the time-out (30).
 */
TEST(VrelClose, AFailedCloseNamesItsCause) {
    signal(SIGPIPE, SIG_IGN);
    struct Case {
        const char *name;
        bool lost;   // the peer's end is closed; else it stays silent
        int32_t own; // the session's error before it closes
        int32_t want;
        const char *detail; // what the message says after the code's text
    } const cases[] = {
        {"PeerGone", true, 0, VREL_E_CONNECTION_LOST, "the Close Session could not be sent"},
        {"PeerSilent", false, 0, VREL_E_CONNECTION_TIMEOUT,
         "no Close Session from the peer within 1 s"},
        {"OwnCauseStays", false, VREL_E_DISK_WRITE, VREL_E_DISK_WRITE, "own"},
    };
    // The session time-out bounds the wait of a session that never negotiated.
    ASSERT_GE(zv_uac_initialize(), 0);
    ASSERT_EQ(0, conf_init("<CONF version=\"2\"><default><session_timeout_sec>1"
                           "</session_timeout_sec></default></CONF>",
                           nullptr));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::LogCapture logs;
        Sess x(VREL_DIR_SEND);
        if (c.own != 0)
            vrel_error(&x.s->error, c.own, "own");
        if (c.lost)
            x.pair.close_peer();
        vrel_session_close(x.s, 0, 0, nullptr, 0);
        EXPECT_EQ(c.want, x.s->error.code);
        const std::string text = c.own != 0 ? std::string(c.detail)
                                            : std::string(vrel_errno2str(c.want)) + ": " + c.detail;
        EXPECT_EQ(0u, std::string(x.s->error.message).find(text)) << x.s->error.message;
    }
    conf_fini();
    zv_uac_deinitialize();
}

/*
 * The same from a peer that has begun its close and does not finish it: the PDU it left
 * unfinished has the session time-out, and then the session ends on a time-out.
 */
TEST(VrelClose, AnUnfinishedCloseTimesOut) {
    ASSERT_GE(zv_uac_initialize(), 0);
    ASSERT_EQ(0, conf_init("<CONF version=\"2\"><default><session_timeout_sec>1"
                           "</session_timeout_sec></default></CONF>",
                           nullptr));
    {
        Sess x(VREL_DIR_SEND);
        const Bytes close = peer_close(VREL_DIR_RECV, 0, nullptr);
        x.pair.peer_write(Bytes(close.begin(), close.begin() + 6));
        EXPECT_EQ(-1, vrel_sess_close_msg_recv(x.s));
        EXPECT_EQ(VREL_E_CONNECTION_TIMEOUT, x.s->error.code);
        EXPECT_EQ(0u, std::string(x.s->error.message).find("Session connection timeout: "))
            << x.s->error.message;
    }
    conf_fini();
    zv_uac_deinitialize();
}

// The session's close on a thread of its own, while the test plays the peer; a close still
// waiting when the test gives up on it ends as the peer's end closes.
struct BackgroundClose : zvtest::BackgroundCall<void> {
    explicit BackgroundClose(Sess &x)
        : zvtest::BackgroundCall<void>([&x] { vrel_session_close(x.s, 0, 0, nullptr, 0); },
                                       [&x] { x.pair.close_peer(); }) {}
};

/*
 * An application's cancel reaches the close exchange: a peer that never sends its close is not
 * waited for up to the close's bound (120 s once negotiated), and the session ends cancelled
 * unless it has a verdict already - its own error, or the peer's close that came in time.
 */
struct CancelCase {
    const char *name;
    int32_t own;        // the session's error before it closes
    bool peer_answered; // the peer's close (code 0) is there before the cancel
    int32_t want;       // the session's error afterwards
};

TEST(VrelClose, CancelEndsTheWaitForThePeersClose) {
    signal(SIGPIPE, SIG_IGN);
    const CancelCase cases[] = {
        {"NoVerdictYet", 0, false, VREL_E_USER_ABORTED_SESSION},
        {"OwnErrorStays", VREL_E_DISK_WRITE, false, VREL_E_DISK_WRITE},
        {"PeersCloseInTime", 0, true, 0},
    };
    for (const CancelCase &c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::LogCapture logs;
        Sess x(VREL_DIR_SEND);
        vrel_session_state_set(x.s, VREL_SESSION_READY);
        if (c.own != 0)
            vrel_error(&x.s->error, c.own, "own");
        if (c.peer_answered) {
            x.pair.peer_write(peer_close(VREL_DIR_RECV, 0, nullptr));
            vrel_session_cancel_close(x.s);
        }
        BackgroundClose closing(x);
        if (!c.peer_answered) {
            // Our close went out: the exchange waits for the peer's now.
            struct pollfd p = {x.pair.fd[1], POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 60000), 1);
            vrel_session_shutdown(x.s, VREL_ABORT_APP, "test");
        }
        // Generous: the wait it replaces is 120 s.
        const bool in_time = closing.returned_within(std::chrono::seconds(10));
        closing.get();
        EXPECT_TRUE(in_time) << "the close waited on for the peer after the cancel";
        EXPECT_EQ(c.want, x.s->error.code);
        EXPECT_EQ(VREL_RUNSTATE_FINISHED, x.s->head.run_state & VREL_RUNSTATE_MASK);
        EXPECT_FALSE(logs.contains("Failed to receive Close Session"));
    }
}

/*
 * A cancel also ends the read of a PDU the peer has begun and does not finish (one byte of its
 * header, or the header and part of the body, then nothing): such a message has the whole
 * session time-out (60 s here), and the cancelled session does not wait it out.
 */
TEST(VrelClose, CancelEndsTheReadOfAnUnfinishedPdu) {
    signal(SIGPIPE, SIG_IGN);
    struct Case {
        const char *name;
        size_t sent; // bytes of the peer's close that come
    } const cases[] = {{"OneByteOfTheHeader", 1}, {"HeaderAndPartOfTheBody", 6}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::LogCapture logs;
        Sess x(VREL_DIR_SEND);
        vrel_session_state_set(x.s, VREL_SESSION_READY);
        const Bytes close = peer_close(VREL_DIR_RECV, 0, nullptr);
        ASSERT_GT(close.size(), c.sent);
        BackgroundClose closing(x);
        // Our close went out: the peer begins its own, and the exchange has taken those bytes.
        struct pollfd p = {x.pair.fd[1], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 60000), 1);
        x.pair.peer_write(Bytes(close.begin(), close.begin() + static_cast<long>(c.sent)));
        int waiting = 1;
        for (int i = 0; i < 60000 && waiting > 0; i++) {
            ASSERT_EQ(0, ioctl(x.pair.fd[0], FIONREAD, &waiting));
            if (waiting > 0)
                usleep(1000);
        }
        ASSERT_EQ(0, waiting) << "the close did not read the peer's first bytes";
        vrel_session_shutdown(x.s, VREL_ABORT_APP, "test");
        // Generous: the wait it replaces is the session time-out.
        const bool in_time = closing.returned_within(std::chrono::seconds(10));
        closing.get();
        EXPECT_TRUE(in_time) << "the close waited on for the rest of the peer's PDU";
        EXPECT_EQ(VREL_E_USER_ABORTED_SESSION, x.s->error.code) << x.s->error.message;
    }
}

/*
 * A peer a data thread gave up for its silence (nothing from it for the silence limit: frozen,
 * or its datagrams gone astray) is given 3 s for its close, not the close's bound (120 s once
 * negotiated): a frozen server held a session one silence limit and then a whole time-out more.
 * The sender's and the receiver's giving up alike; the session's 36 stays.
 */
TEST(VrelClose, APeerFoundSilentIsNotAwaitedAnotherTimeOut) {
    signal(SIGPIPE, SIG_IGN);
    struct Case {
        const char *name;
        uint8_t direction;
        bool sender; // the transmitter gave up, else the receiver
    } const cases[] = {{"SenderGaveUp", VREL_DIR_SEND, true},
                       {"ReceiverGaveUp", VREL_DIR_RECV, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::LogCapture logs;
        Sess x(c.direction);
        vrel_session_state_set(x.s, VREL_SESSION_READY);
        vrel_error(&x.s->error, VREL_E_SESSION_DATA_TIMEOUT, nullptr);
        if (c.sender)
            vrel_flag_set(&x.s->tx_abort, VREL_TX_ABORT_SILENCE);
        else
            vrel_flag_set(&x.s->rx_abort, VREL_RX_ABORT_SILENCE);
        BackgroundClose closing(x);
        // Generous against 3 s, and well short of the 120 s it replaces.
        const bool in_time = closing.returned_within(std::chrono::seconds(30));
        closing.get();
        EXPECT_TRUE(in_time) << "the close waited on for the silent peer";
        EXPECT_EQ(VREL_E_SESSION_DATA_TIMEOUT, x.s->error.code) << x.s->error.message;
    }
}

TEST(VrelClose, NeverOpenedClientOnlyReportsItsEnd) {
    for (int quiet : {0, 1}) {
        SCOPED_TRACE(quiet);
        for (auto &e : g_events)
            e = 0;
        Sess x(VREL_DIR_SEND);
        x.s->open_marker = 0;
        x.s->head.ds_flag = 1;
        vrel_event_set_handler(x.s, count_events);
        EXPECT_EQ(0, vrel_session_close(x.s, quiet, 0, nullptr, 0));
        EXPECT_EQ(1, g_events[VREL_EVENT_SESSION_START].load());
        EXPECT_EQ(quiet ? 0 : 1, g_events[VREL_EVENT_SESSION_STOP].load());
        EXPECT_EQ("", x.pair.peer_read_all());
        /* Its starting rates are settled as open would. */
        EXPECT_EQ(VREL_RATE_DEFAULT_TARGET, x.s->rates.target_rate);
        EXPECT_EQ(0u, x.s->rates.min_rate);
        EXPECT_EQ(VREL_POLICY_ADAPTIVE, x.s->rates.policy);
        EXPECT_EQ(VREL_PRIORITY_NORMAL, x.s->rates.priority);
    }
}
