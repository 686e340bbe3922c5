// The receiver's intake over a real socket pair: a request assembled from
// single bytes, names from the peer (hostile ones refused, the resume
// suffix refused), byte ranges, session notifications and purge mode.
#include "vrel_ds_sink_recv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "datasess_pdu.h"
#include "support/temp_dir.h"
#include "support/vrel_ds_sink_fixture.h"
#include "vrel_ds_sink_ctx.h"
#include "vrel_ds_sink_stage.h"
#include "vrel_ds_sink_util.h"
#include "zv_endian.h"
#include "zv_feed.h"

using zv_sink::_sink_recv_request;
using zv_sink::SINK_UNANSWERED_MAX;

namespace {

class Intake : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
        memset(&feed_, 0, sizeof(feed_));
        ASSERT_EQ(zv_feed_init_from_sockets(&feed_, fds_[0], fds_[0]), 0);
        ss_.queues();
        ss_.s->sink_rec.feed = &feed_;
    }
    void TearDown() override {
        // The loop releases what its reads took ahead when it ends; these tests stand in for it.
        vrel_ds_ctlin_release(&ss_.s->sink_rec.ctlin);
        close(fds_[0]);
        close(fds_[1]);
    }

    std::vector<uint8_t> request(const std::string &name, uint64_t size, int range = 0,
                                 uint64_t first = 0, uint64_t last = 0, size_t name_len = 0) {
        static datasess_req_pdu_t req{};
        memset(&req, 0, sizeof(req));
        req.ds_id = ++id_;
        req.file_id = id_;
        req.attr.item_flags = VREL_DS_ITEM_FILE;
        req.attr.size = size;
        req.attr.mtime = 1700000000;
        req.attr.mode = 0100644;
        req.attr.ctime = UINT64_MAX;
        size_t n = name_len != 0 ? name_len : name.size();
        memcpy(req.name, name.data(), n);
        req.name_len = static_cast<uint16_t>(n);
        if (range) {
            req.attr.range = 1;
            req.attr.range_first = first;
            req.attr.range_last = last;
        }
        std::vector<uint8_t> buf(DATASESS_SCRATCH_SIZE);
        size_t len = 0;
        EXPECT_EQ(enc_datasess_pdu(DATASESS_REQ_PDU, buf.data(), buf.size(), &req, &len, nullptr),
                  0);
        buf.resize(len);
        return buf;
    }

    void send(const std::vector<uint8_t> &m) {
        ASSERT_EQ(write(fds_[1], m.data(), m.size()), static_cast<ssize_t>(m.size()));
    }

    /* Reads until the message is in (every byte is already written). */
    int receive() {
        int rc = 0;
        for (int i = 0; i < 100000; i++) {
            rc = _sink_recv_request(ss_.s, 0);
            if (rc != 0 || !ss_.s->sink_rec.partial)
                break;
        }
        return rc;
    }

    datasess_t *new_item() {
        return static_cast<datasess_t *>(queue_tail_data_ref(ss_.s->sink_rec.que[SINK_NEW_Q].q));
    }

    zvtest::TempDir dir_;
    zvtest::SinkSession ss_{dir_.path()};
    zv_feed_t feed_;
    int fds_[2] = {-1, -1};
    uint32_t id_ = 0;
};

TEST_F(Intake, RequestArrivingOneByteAtATimeMakesOneItem) {
    std::vector<uint8_t> m = request("sub/a.bin", 100);
    for (size_t i = 0; i < m.size(); i++) {
        EXPECT_EQ(queue_len(ss_.s->sink_rec.que[SINK_NEW_Q].q), 0u);
        ASSERT_EQ(write(fds_[1], &m[i], 1), 1);
        EXPECT_EQ(_sink_recv_request(ss_.s, 0), 0);
    }
    ASSERT_EQ(queue_len(ss_.s->sink_rec.que[SINK_NEW_Q].q), 1u);
    EXPECT_EQ(queue_len(ss_.s->sink_rec.que[SINK_DSREQ_RECD_Q].q), 1u);
    datasess_t *ds = new_item();
    EXPECT_EQ(std::string(ds->arg.dst), dir_.join("sub/a.bin"));
    EXPECT_EQ(ds->ds_id, 1u);
    EXPECT_EQ(ds->stat.size, 100u);
    EXPECT_EQ(ds->rsp.result, 0u);
    EXPECT_EQ(_sink_recv_request(ss_.s, 0), SINK_RECV_AGAIN);
}

TEST_F(Intake, HostileNamesAreRefusedNeverMadeIntoPaths) {
    struct Row {
        const char *name;
        size_t len; // 0: strlen
        uint32_t result;
    } rows[] = {
        {"../etc/passwd", 0, VREL_DATASESS_RESP_ILLEGAL_CHARS_IN_PATH},
        {"a/../../x", 0, VREL_DATASESS_RESP_ILLEGAL_CHARS_IN_PATH},
        {"a/..", 0, VREL_DATASESS_RESP_ILLEGAL_CHARS_IN_PATH},
        {"C:/Windows/x", 0, VREL_DATASESS_RESP_ILLEGAL_CHARS_IN_PATH},
        {"//host/share", 0, VREL_DATASESS_RESP_ILLEGAL_CHARS_IN_PATH},
        {"a\nb", 0, VREL_DATASESS_RESP_ILLEGAL_CHARS_IN_PATH},
        {"file.zevx", 0, VREL_DATASESS_RESP_ERROR_ZEVX},
        {"d/x.bin.zevx", 0, VREL_DATASESS_RESP_ERROR_ZEVX},
        {"ok/name.bin", 0, 0},
        {"/rooted/name", 0, 0},
    };
    for (const Row &r : rows) {
        std::string name(r.name, r.len != 0 ? r.len : strlen(r.name));
        send(request(name, 10, 0, 0, 0, name.size()));
        ASSERT_EQ(receive(), 0) << r.name;
        datasess_t *ds = new_item();
        ASSERT_NE(ds, nullptr);
        EXPECT_EQ(ds->rsp.result, r.result) << r.name;
        if (r.result == 0) {
            std::string dst(ds->arg.dst);
            EXPECT_EQ(dst.rfind(dir_.path() + "/", 0), 0u) << dst;
            EXPECT_EQ(dst.find(".."), std::string::npos) << dst;
        }
    }
}

TEST_F(Intake, ByteRanges) {
    struct Row {
        uint64_t first, last, size;
        uint32_t result;
        uint64_t want_last;
    } rows[] = {
        {10, UINT64_MAX, 100, 0, 100},
        {50, 20, 100, VREL_DATASESS_RESP_ERROR_OTHER, 20},
        {0, 100, 100, 0, 100},
        {0, 101, 100, VREL_DATASESS_RESP_ERROR_OTHER, 101},
        {101, UINT64_MAX, 100, VREL_DATASESS_RESP_ERROR_OTHER, 100},
    };
    for (const Row &r : rows) {
        send(request("r.bin", r.size, 1, r.first, r.last));
        ASSERT_EQ(receive(), 0);
        datasess_t *ds = new_item();
        EXPECT_EQ(ds->rsp.result, r.result) << r.first << ":" << r.last;
        EXPECT_EQ(ds->rcv->range_last, r.want_last);
        EXPECT_TRUE(ds->rcv->flags & VREL_DS_SINK_F_RANGED);
        if (r.result != 0) {
            EXPECT_EQ(ds->rcv->file_errno, ENOENT);
        }
    }
}

TEST_F(Intake, SessionNotifications) {
    struct Row {
        uint32_t reason;
        int32_t code;
    } rows[] = {{VREL_CLOSE_NORMAL, 0},
                {VREL_ABORT_APP, VREL_E_USER_ABORTED_SESSION},
                {VREL_ABORT_LOCAL, VREL_E_PEER_ABORTED}};
    for (const Row &r : rows) {
        vrel_error(&ss_.s->sess.error, 0, nullptr);
        ss_.s->sink_rec.shutdown = 0;
        ds_sesserr_notfn_pdu_t n = {};
        n.reason = r.reason;
        strcpy(n.text, "bye");
        n.text_len = 3;
        std::vector<uint8_t> buf(512);
        size_t len = 0;
        ASSERT_EQ(
            enc_datasess_pdu(DATASESS_SESSERR_NOTFN_PDU, buf.data(), buf.size(), &n, &len, nullptr),
            0);
        buf.resize(len);
        send(buf);
        EXPECT_EQ(receive(), 0);
        EXPECT_EQ(ss_.s->sink_rec.shutdown, 1u);
        EXPECT_EQ(ss_.s->sess.error.code, r.code) << r.reason;
    }
}

// A list that travels in chunks: the file ids of the sender's requests and error notices tell
// which chunk of it the sender has reached. An id past the current chunk's end moves to the next
// chunk sent, one chunk per message however far the id lies; an id within the chunk moves nothing.
TEST_F(Intake, FileIdsMoveTheListChunksOneAtATime) {
    ss_.s->sess.def->chunked = 1;
    ss_.s->arg_chunk = 0;
    ss_.s->arg_chunk_end = 2;
    ss_.s->arg_chunk_next_end = 5;
    struct Step {
        const char *what;
        bool notice;
        uint32_t file_id;
        int32_t chunk, end, next_end;
    } const steps[] = {
        {"a request within the chunk", false, 2, 0, 2, 5},
        {"a notice within the chunk", true, 1, 0, 2, 5},
        {"a request past it", false, 3, 1, 5, -1},
        {"a notice far past every chunk sent", true, 1000, -1, -1, -1},
        {"nothing left to move", false, 2000, -1, -1, -1},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.what);
        std::vector<uint8_t> m;
        if (st.notice) {
            ds_dserr_notfn_pdu_t n = {};
            n.ds_id = 77; // no item of this end: logged, nothing else
            n.file_id = st.file_id;
            n.issuer = 0;
            n.errcode = VREL_ERR_FILE_OTHER;
            m.resize(512);
            size_t len = 0;
            ASSERT_EQ(0, enc_datasess_pdu(DATASESS_DSERR_NOTFN_PDU, m.data(), m.size(), &n, &len,
                                          nullptr));
            m.resize(len);
        } else {
            m = request("f" + std::to_string(st.file_id), 10);
            zv_put_be32(m.data() + DATASESS_HDR_SIZE + 4, st.file_id);
        }
        send(m);
        ASSERT_EQ(0, receive());
        EXPECT_EQ(st.chunk, ss_.s->arg_chunk);
        EXPECT_EQ(st.end, ss_.s->arg_chunk_end);
        EXPECT_EQ(st.next_end, ss_.s->arg_chunk_next_end);
    }
}

// The client sends its next chunk while fewer than two are ahead of the sender's file ids; with
// two ahead, only once the session has gone quiet (no item in flight): however the sender's ids
// move, the client never runs further ahead of it.
TEST_F(Intake, TheNextChunkGoesOnlyWhileFewerThanTwoAreAhead) {
    ss_.s->sess.def->chunked = 1;
    vrel_ds_sink_ctx_t *c = &ss_.s->sink_rec;
    __atomic_store_n(&c->active, 1u, __ATOMIC_RELAXED); // an item in flight
    ss_.s->arg_chunk = 0;
    ss_.s->arg_chunk_end = 2;
    ss_.s->arg_chunk_next_end = -1;
    EXPECT_TRUE(zv_sink::addpath_may_send(ss_.s, c)) << "one chunk ahead";
    ss_.s->arg_chunk_next_end = 5;
    EXPECT_FALSE(zv_sink::addpath_may_send(ss_.s, c)) << "two chunks ahead";
    // A request past the chunk moves to the next: one ahead again.
    std::vector<uint8_t> m = request("f3", 10);
    zv_put_be32(m.data() + DATASESS_HDR_SIZE + 4, 3);
    send(m);
    ASSERT_EQ(0, receive());
    EXPECT_EQ(-1, ss_.s->arg_chunk_next_end);
    EXPECT_TRUE(zv_sink::addpath_may_send(ss_.s, c));
}

TEST_F(Intake, PurgeModeDropsRequestsAndEndOfStreamIsALostConnection) {
    ss_.s->sink_rec.purge = 1;
    send(request("p.bin", 10));
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(queue_len(ss_.s->sink_rec.que[SINK_NEW_Q].q), 0u);
    close(fds_[1]);
    fds_[1] = -1;
    EXPECT_EQ(_sink_recv_request(ss_.s, 0), 0);
    EXPECT_EQ(ss_.s->sink_rec.peer_closed, 1u);
    EXPECT_EQ(ss_.s->sess.error.code, VREL_E_CONNECTION_LOST);
}

/*
 * A request the decoder refuses (here a file size above 2^63 - 1) makes no item and ends the
 * session with error 2 instead of leaving it to end as if nothing had happened.
 */
TEST_F(Intake, RefusedRequestEndsTheSessionWithError2) {
    struct Case {
        uint64_t size;
        bool taken;
    } const cases[] = {
        {static_cast<uint64_t>(INT64_MAX), true},
        {static_cast<uint64_t>(INT64_MAX) + 1, false},
        {0, true},
        {UINT64_MAX, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        const uint32_t before = queue_len(ss_.s->sink_rec.que[SINK_NEW_Q].q);
        send(request("big.bin", c.size));
        if (c.taken) {
            EXPECT_EQ(receive(), 0);
            EXPECT_EQ(queue_len(ss_.s->sink_rec.que[SINK_NEW_Q].q), before + 1);
            EXPECT_EQ(ss_.s->sess.error.code, 0);
        } else {
            EXPECT_LT(receive(), 0);
            EXPECT_EQ(queue_len(ss_.s->sink_rec.que[SINK_NEW_Q].q), before);
            EXPECT_EQ(ss_.s->sess.error.code, VREL_E_BAD_PROTOCOL);
            vrel_error_t clear{};
            ss_.s->sess.error = clear;
        }
    }
}

// A sender asks for at most 128 files ahead of their answers. One that asks on without
// waiting is taken up to SINK_UNANSWERED_MAX requests awaiting an answer; the next is refused
// before anything is held for it, and the session ends with error 2 (the loop's abort tells
// the peer).
TEST_F(Intake, RequestsAwaitingAnAnswerAreBounded) {
    for (uint32_t i = 0; i < SINK_UNANSWERED_MAX; i++) {
        send(request("f" + std::to_string(i), 10));
        ASSERT_EQ(receive(), 0) << i;
    }
    EXPECT_EQ(queue_len(ss_.s->sink_rec.que[SINK_DSREQ_RECD_Q].q), SINK_UNANSWERED_MAX);
    EXPECT_EQ(ss_.s->sess.error.code, 0);
    send(request("one-more", 10));
    EXPECT_LT(receive(), 0);
    EXPECT_EQ(queue_len(ss_.s->sink_rec.que[SINK_NEW_Q].q), SINK_UNANSWERED_MAX);
    EXPECT_EQ(ss_.s->sess.error.code, VREL_E_BAD_PROTOCOL);
    EXPECT_NE(strstr(ss_.s->sess.error.message, "wait for their answer"), nullptr)
        << ss_.s->sess.error.message;
    EXPECT_EQ(ss_.s->sink_rec.abort_code, static_cast<uint32_t>(SINK_ABORT_BAD_MESSAGE));
}

TEST_F(Intake, BadHeaderAbortsTheLoop) {
    std::vector<uint8_t> m = {99, 0, 0, 8, 0, 0, 0, 0};
    send(m);
    EXPECT_NE(receive(), 0);
    EXPECT_EQ(ss_.s->sink_rec.abort_code, static_cast<uint32_t>(SINK_ABORT_BAD_HEADER));
}

} // namespace
