// The sink work loop on its task thread against a peer on a real socket
// pair, with a watcher thread playing the caller's part of the watch
// protocol. The session runs without a data thread (its direction starts
// none), so the tests look at the control side: answers in request order,
// items that need no data reported and released, a running item aborted by
// the peer's error notification, unanswered items answered with the peer's
// error, argument lists, and the closes.
#include "vrel_ds_sink.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datasess_pdu.h"
#include "eventq.h"
#include "pvclntl.h"
#include "support/pvcl_mem_provider.h"
#include "support/case_name.h"
#include "support/temp_dir.h"
#include "support/vrel_ds_sink_fixture.h"
#include "vrel_ds_glue.h"
#include "vrel_ds_sink_recv.h"
#include "vrel_ds_sink_stage.h"
#include "vrel_ds_sink_util.h"
#include "vrel_error.h"
#include "vrel_event.h"
#include "zv_feed.h"

namespace {

constexpr int WAIT_MS = 20000; // an upper bound only

struct Msg {
    uint8_t type = 0;
    std::vector<uint8_t> body;
};

class SinkLoop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
        memset(&feed_, 0, sizeof(feed_));
        ASSERT_EQ(zv_feed_init_from_sockets(&feed_, fds_[0], fds_[0]), 0);
        s = ss_.s;
        s->sess.server = 1;
        s->sess.def->direction = VREL_DIR_BWMEAS; // no data thread
        s->sess.feed = &feed_;
    }
    void TearDown() override {
        stop();
        vrel_ds_eventq_detach(s);
        if (s->sess.dbfmap != nullptr)
            dbfmap_fini(s->sess.dbfmap);
        close(fds_[0]);
        if (fds_[1] >= 0)
            close(fds_[1]);
    }

    void start() {
        task_ = std::thread([this] {
            sink_work(s, &feed_, &s->dest);
            done_ = true;
        });
        watcher_ = std::thread([this] { watch(); });
    }

    // Starts the loop as run does: it watches the socket itself, with a wake descriptor for
    // the other threads, and no thread watches for it.
    void start_self() {
        s->task_wake = VREL_DTHREAD_WAKE_INIT; // a zeroed record's 0 is no descriptor of ours
        ASSERT_EQ(0, vrel_dthread_wake_open(&s->task_wake));
        s->loop_watches = 1;
        task_ = std::thread([this] {
            sink_work(s, &feed_, &s->dest);
            done_ = true;
        });
    }

    // The caller's thread: watches the socket while the loop asks for it.
    void watch() {
        for (;;) {
            {
                zv::mutex_guard g(&s->ds_mutex);
                while (!s->watch_request && !s->work_ended)
                    zv_cond_wait(&s->caller_cond);
                if (s->work_ended && !s->watch_request)
                    return;
            }
            struct pollfd p = {fds_[0], POLLIN, 0};
            for (int i = 0; i < 499 || hold_; i++) {
                if (poll(&p, 1, 10) != 0)
                    break;
                zv::mutex_guard g(&s->ds_mutex);
                if (s->work_ended)
                    break;
            }
            zv::mutex_guard g(&s->ds_mutex);
            s->watch_request = 0;
            zv_cond_signal(&s->task_cond);
            if (s->work_ended)
                return;
        }
    }

    // A count the loop keeps with atomic operations (outside the lock it waits under), read
    // while it runs.
    static uint32_t now(const uint32_t &count) { return __atomic_load_n(&count, __ATOMIC_RELAXED); }

    // Waits (bounded) until |check| holds while the loop waits for the peer.
    // The loop asks for the watch only with no work left and reads nothing
    // from the peer until the watch answers: in between it writes none of
    // its records, so |check| may read them (under the lock it asked with).
    template <class F> bool when_waiting(F check) {
        for (int i = 0; i < WAIT_MS; i++) {
            {
                zv::mutex_guard g(&s->ds_mutex);
                if ((s->watch_request || vrel_word_get(&s->task_wake.armed) != 0) && check())
                    return true;
            }
            usleep(1000);
        }
        return false;
    }

    void stop() {
        if (task_.joinable()) {
            if (!done_)
                sink_work_abort(s, 0);
            task_.join();
        }
        if (watcher_.joinable())
            watcher_.join();
        if (s->loop_watches) {
            vrel_dthread_wake_close(&s->task_wake);
            s->loop_watches = 0;
        }
    }

    void send_req(uint32_t id, const std::string &name, uint64_t size, uint8_t flags) {
        datasess_req_pdu_t *req = new datasess_req_pdu_t();
        req->ds_id = id;
        req->file_id = id;
        req->attr.item_flags = flags;
        req->attr.size = size;
        req->attr.mtime = 1700000000;
        req->attr.mode = (flags == VREL_DS_ITEM_DIR ? 040000 : 0100000) | 0755;
        req->attr.ctime = UINT64_MAX;
        memcpy(req->name, name.data(), name.size());
        req->name_len = static_cast<uint16_t>(name.size());
        std::vector<uint8_t> buf(DATASESS_SCRATCH_SIZE);
        size_t len = 0;
        ASSERT_EQ(enc_datasess_pdu(DATASESS_REQ_PDU, buf.data(), buf.size(), req, &len, nullptr),
                  0);
        delete req;
        ASSERT_EQ(write(fds_[1], buf.data(), len), static_cast<ssize_t>(len));
    }

    void send_record(int type, const void *record) {
        std::vector<uint8_t> buf(4096);
        size_t len = 0;
        ASSERT_EQ(enc_datasess_pdu(type, buf.data(), buf.size(), record, &len, nullptr), 0);
        ASSERT_EQ(write(fds_[1], buf.data(), len), static_cast<ssize_t>(len));
    }

    void send_dserr(uint32_t id, int32_t code) {
        ds_dserr_notfn_pdu_t n = {};
        n.ds_id = id;
        n.file_id = id;
        n.issuer = 0;
        n.errcode = code;
        strcpy(n.errstr, "source went away");
        n.errstr_len = strlen(n.errstr);
        strcpy(n.errpath, "x");
        n.errpath_len = 1;
        send_record(DATASESS_DSERR_NOTFN_PDU, &n);
    }

    void send_close() {
        ds_sesserr_notfn_pdu_t n = {};
        send_record(DATASESS_SESSERR_NOTFN_PDU, &n);
    }

    bool read_full(uint8_t *p, size_t n) {
        size_t got = 0;
        while (got < n) {
            struct pollfd pf = {fds_[1], POLLIN, 0};
            if (poll(&pf, 1, WAIT_MS) <= 0)
                return false;
            ssize_t r = read(fds_[1], p + got, n - got);
            if (r <= 0)
                return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }

    Msg next() {
        Msg m;
        uint8_t h[4];
        if (!read_full(h, 4))
            return m;
        m.type = h[0];
        size_t total = (static_cast<size_t>(h[2]) << 8) | h[3];
        m.body.resize(total - 4);
        if (!read_full(m.body.data(), m.body.size()))
            m.type = 0;
        return m;
    }

    // Reads the next message: the peer is told of the added path |path|.
    void expect_added(const char *path) {
        Msg m = next();
        ASSERT_EQ(m.type, DATASESS_ADD_PDU);
        vrel_ds_arg_t *got = nullptr;
        size_t used = 0;
        ASSERT_EQ(dec_ds_add_pdu(m.body.data(), m.body.size(), &got, &used), 0);
        EXPECT_STREQ(got->src, path);
        free(got);
    }

    datasess_rsp_pdu_t next_rsp() {
        datasess_rsp_pdu_t r = {};
        Msg m = next();
        EXPECT_EQ(m.type, DATASESS_RSP_PDU);
        size_t used = 0;
        if (m.type == DATASESS_RSP_PDU) {
            EXPECT_EQ(dec_datasess_rsp_pdu(0, 0, m.body.data(), m.body.size(), &r, &used), 0);
        }
        vrel_ds_vlf_comp_clear(&r.comp);
        return r;
    }

    zvtest::TempDir dir_;
    zvtest::SinkSession ss_{dir_.path()};
    vrel_ds_session_t *s = nullptr;
    zv_feed_t feed_;
    int fds_[2] = {-1, -1};
    std::thread task_, watcher_;
    std::atomic<bool> done_{false};
    std::atomic<bool> hold_{false}; // the watcher keeps the watch until the peer writes
};

TEST_F(SinkLoop, AnswersInRequestOrderAndReleasesItemsWithoutData) {
    start();
    send_req(1, "d", 0, VREL_DS_ITEM_DIR);
    send_req(2, "d/empty", 0, VREL_DS_ITEM_FILE);
    send_req(3, "../escape", 5, VREL_DS_ITEM_FILE);
    send_req(4, "d/data", 5000, VREL_DS_ITEM_FILE);
    struct Want {
        uint32_t id, result;
    } want[] = {{1, VREL_DATASESS_RESP_NO_XFER},
                {2, VREL_DATASESS_RESP_NO_XFER},
                {3, VREL_DATASESS_RESP_ILLEGAL_CHARS_IN_PATH},
                {4, VREL_DATASESS_RESP_NEED_XFER}};
    for (const Want &w : want) {
        datasess_rsp_pdu_t r = next_rsp();
        EXPECT_EQ(r.ds_id, w.id);
        EXPECT_EQ(r.result, w.result) << w.id;
        if (w.result == VREL_DATASESS_RESP_NEED_XFER) {
            EXPECT_EQ(r.ds_first, 1u);
            EXPECT_EQ(r.ds_last, 5u);
            EXPECT_EQ(r.sess_first, 1u);
            EXPECT_EQ(r.sess_last, 5u);
        }
    }
    // The file that needs data runs: its start went to the data receiver.
    eventq_t *q = vrel_ds_eventq_of(&s->sess);
    for (int i = 0; i < 2000 && eventq_req_qlen(q) == 0; i++)
        usleep(1000);
    EXPECT_EQ(eventq_req_qlen(q), 1u);
    EXPECT_EQ(access(dir_.join("d/empty").c_str(), F_OK), 0);
    EXPECT_NE(access((dir_.path() + "/../escape").c_str(), F_OK), 0);

    // The peer gives up on the running file: it is aborted on the receiver.
    send_dserr(4, VREL_ERR_FILE_OTHER);
    for (int i = 0; i < 2000 && eventq_req_qlen(q) < 2; i++)
        usleep(1000);
    EXPECT_EQ(eventq_req_qlen(q), 2u);
    eventq_event_t *ev = eventq_req_fetch(q);
    EXPECT_EQ(ev->type, static_cast<uint32_t>(EVQ_SINK_RECV));
    eventq_event_free(ev);
    ev = eventq_req_fetch(q);
    EXPECT_EQ(ev->type, static_cast<uint32_t>(EVQ_SINK_RECV_ABORT));
    eventq_event_free(ev);

    send_close();
    task_.join();
    // Counted as the sender counts them: the directory is no file transfer, the empty
    // file passed without data; the file the peer gave up failed when the session ended.
    EXPECT_EQ(s->sink_rec.xfers_skipped, 1u); // d/empty
    EXPECT_EQ(s->sink_rec.xfers_passed, 1u);  // d/empty
    EXPECT_EQ(s->sink_rec.xfers_failed, 2u);  // the refused name, d/data
    EXPECT_EQ(s->sess.error.code, 0);
    struct pollfd p = {fds_[1], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "nothing is sent after the peer's close";
}

// A sender's close while a file it asked to send has not arrived, and requests this end cannot
// take (an id in use, id 0): each ends the session with an error, never as a success, and the
// peer is told of the abort when the fault is this end's to find.
struct OutOfStep {
    const char *name;
    uint32_t second_id; // the id of a second request; UINT32_MAX: the peer closes instead
    bool told;          // the peer gets a session abort
};

void PrintTo(const OutOfStep &c, std::ostream *os) {
    *os << c.name;
}

class SinkOutOfStep : public SinkLoop, public ::testing::WithParamInterface<OutOfStep> {};

TEST_P(SinkOutOfStep, FailsTheSession) {
    const OutOfStep &c = GetParam();
    start();
    send_req(1, "data", 5000, VREL_DS_ITEM_FILE);
    EXPECT_EQ(next_rsp().result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER));
    if (c.second_id == UINT32_MAX)
        send_close();
    else
        send_req(c.second_id, "other", 10, VREL_DS_ITEM_FILE);
    // Bounded: a loop that takes the request goes on waiting for the peer.
    for (int i = 0; i < WAIT_MS && !done_; i++)
        usleep(1000);
    EXPECT_TRUE(done_.load()) << "the loop goes on";
    stop();
    // The sender's own close ended the session (a failure it reports at the close takes this
    // one's place); a request this end cannot take is a protocol error.
    EXPECT_EQ(s->sess.error.code,
              c.second_id == UINT32_MAX ? VREL_E_PEER_ABORTED : VREL_E_BAD_PROTOCOL)
        << s->sess.error.message;
    EXPECT_NE(c.second_id == UINT32_MAX
                  ? std::string(s->sess.error.message).find("not accounted for")
                  : 0,
              std::string::npos)
        << s->sess.error.message;
    if (c.told) {
        EXPECT_EQ(next().type, DATASESS_SESSERR_NOTFN_PDU);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SinkOutOfStep,
                         ::testing::Values(OutOfStep{"CloseBeforeTheData", UINT32_MAX, false},
                                           OutOfStep{"IdInUse", 1, true},
                                           OutOfStep{"IdZero", 0, true}),
                         [](const ::testing::TestParamInfo<OutOfStep> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(SinkLoop, PeerErrorForAnItemNeverAnnouncedIsReportedAndReleased) {
    start();
    send_dserr(0, VREL_ERR_FILE_OTHER);
    send_req(1, "after", 0, VREL_DS_ITEM_FILE);
    datasess_rsp_pdu_t r = next_rsp();
    EXPECT_EQ(r.ds_id, 1u);
    uint32_t failed = 0, skipped = 0;
    EXPECT_TRUE(when_waiting([&] {
        failed = now(s->sink_rec.xfers_failed);
        skipped = now(s->sink_rec.xfers_skipped);
        return failed + skipped >= 2;
    }));
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(skipped, 1u);
    send_close();
    task_.join();
    EXPECT_EQ(s->sink_rec.active, 0u);
}

// The peer's error notice for a file that did not run yet, or runs, on this end, with code 0
// (a sender that gave the file up without saying why) and with a code of its own: the file
// fails, never with 0, and is never counted done. Held by a start validator, it is answered
// with the peer's error; answered "transfer" and waiting behind 32 running files, it never
// runs and the peer hears its end; running, its reception is aborted and it stays answered
// "transfer", so that its finish settles what reached the disk (the two-process table,
// vrel_ds_endings_e2e_test.cpp, looks at the disk). This loop has no data thread: a running
// file stays running until the session ends.
enum class Where { kHeld, kWaiting, kRunning };

struct NoticeCase {
    const char *name;
    Where where;
    int32_t code; // in the notice
    int32_t want; // the file's code on this end
};

void PrintTo(const NoticeCase &c, std::ostream *os) {
    *os << c.name;
}

class SinkPeerNotice : public SinkLoop, public ::testing::WithParamInterface<NoticeCase> {
protected:
    void TearDown() override {
        SinkLoop::TearDown();
        vrel_ds_sink_set_hooks(nullptr);
        g_held.store(nullptr);
    }
    // A start validator that keeps the item until the test hands it back.
    static int hold(datasess_t *ds, int kind) {
        if (kind != VREL_DS_VALIDATE_START)
            return -1;
        g_held.store(ds);
        return 0;
    }
    static std::atomic<datasess_t *> g_held;
};

std::atomic<datasess_t *> SinkPeerNotice::g_held{nullptr};

TEST_P(SinkPeerNotice, FailsTheFileWithACodeThatIsNeverZero) {
    const NoticeCase &c = GetParam();
    static const vrel_ds_sink_hooks_t hooks = {hold, nullptr, nullptr, nullptr, nullptr, nullptr};
    if (c.where == Where::kHeld) {
        vrel_ds_sink_set_hooks(&hooks);
        s->sess.def->validation = 1;
    }
    s->sess.peer_features |= zv_sink::PEER_NOTIFICATIONS; // the peer hears each file's end
    const uint32_t files = c.where == Where::kWaiting ? zv_sink::SINK_RUNNING_CAP + 1 : 1;
    const uint32_t id = files; // the file the notice names: the last one
    start();
    for (uint32_t i = 1; i <= files; i++)
        send_req(i, "f" + std::to_string(i), 5000, VREL_DS_ITEM_FILE);
    if (c.where == Where::kHeld) {
        ASSERT_TRUE(when_waiting([&] { return g_held.load() != nullptr; }));
        send_dserr(id, c.code);
        ASSERT_TRUE(when_waiting([&] { return s->sink_rec.errs_in == 1; }));
        sink_moveto_attrprep(g_held.load()); // the verdict comes: the peer's error answers it
        datasess_rsp_pdu_t r = next_rsp();
        EXPECT_EQ(r.result, static_cast<uint32_t>(VREL_DATASESS_RESP_ERROR_OTHER));
        EXPECT_EQ(r.file_errno, c.want);
    } else {
        for (uint32_t i = 1; i <= files; i++)
            EXPECT_EQ(next_rsp().result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER)) << i;
        send_dserr(id, c.code);
    }
    if (c.where == Where::kWaiting) {
        // It never runs; the peer hears its end, with the code.
        Msg m = next();
        ASSERT_EQ(m.type, DATASESS_DS_NOTFN_PDU);
        ds_notfn_pdu_t n = {};
        size_t used = 0;
        ASSERT_EQ(dec_ds_notfn_pdu(m.body.data(), m.body.size(), &n, &used), 0);
        vrel_ds_vlf_comp_clear(&n.comp);
        EXPECT_EQ(n.ds_id, id);
        EXPECT_EQ(static_cast<int32_t>(n.errcode), c.want);
        uint32_t running = 0;
        EXPECT_TRUE(when_waiting([&] {
            running = queue_len(s->sink_rec.que[SINK_RUNNING_Q].q);
            return now(s->sink_rec.xfers_failed) == 1;
        })) << "failed "
            << now(s->sink_rec.xfers_failed) << ", passed " << now(s->sink_rec.xfers_passed);
        EXPECT_EQ(running, zv_sink::SINK_RUNNING_CAP) << "the file ran";
        EXPECT_EQ(now(s->sink_rec.xfers_passed), 0u);
    }
    if (c.where == Where::kRunning) {
        // Aborted, failed with the code, and still answered "transfer".
        int32_t err = 0;
        uint32_t result = 0;
        ASSERT_TRUE(when_waiting([&] {
            auto *ds =
                static_cast<datasess_t *>(queue_head_data_ref(s->sink_rec.que[SINK_RUNNING_Q].q));
            if (ds == nullptr || s->sink_rec.errs_in != 1)
                return false;
            err = ds->err;
            result = ds->rsp.result;
            return true;
        }));
        EXPECT_EQ(err, c.want);
        EXPECT_EQ(result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER));
        eventq_t *q = vrel_ds_eventq_of(&s->sess);
        eventq_event_t *ev = eventq_req_fetch(q);
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(ev->type, static_cast<uint32_t>(EVQ_SINK_RECV));
        eventq_event_free(ev);
        ev = eventq_req_fetch(q);
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(ev->type, static_cast<uint32_t>(EVQ_SINK_RECV_ABORT));
        eventq_event_free(ev);
    }
    send_close();
    task_.join();
    // Every file asked for is counted once: the one the peer gave up, and those that ran with
    // no data coming, which the session's end took with it.
    EXPECT_EQ(s->sink_rec.xfers_failed, files);
    EXPECT_EQ(s->sink_rec.xfers_passed, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SinkPeerNotice,
    ::testing::Values(NoticeCase{"HeldByAValidatorCode0", Where::kHeld, 0, SINK_PEER_GAVE_UP},
                      NoticeCase{"HeldByAValidator", Where::kHeld, VREL_E_DISK_READ,
                                 VREL_E_DISK_READ},
                      NoticeCase{"WaitingCode0", Where::kWaiting, 0, SINK_PEER_GAVE_UP},
                      NoticeCase{"Waiting", Where::kWaiting, VREL_E_DISK_READ, VREL_E_DISK_READ},
                      NoticeCase{"RunningCode0", Where::kRunning, 0, SINK_PEER_GAVE_UP},
                      NoticeCase{"Running", Where::kRunning, VREL_E_DISK_READ, VREL_E_DISK_READ}),
    [](const ::testing::TestParamInfo<NoticeCase> &i) { return std::string(i.param.name); });

// A notice repeated for a running file asks the data receiver to abort it once: the copies
// restate the first and queue nothing more for it.
TEST_F(SinkLoop, RepeatedNoticeForARunningFileAbortsItOnce) {
    start();
    send_req(1, "f1", 5000, VREL_DS_ITEM_FILE);
    EXPECT_EQ(next_rsp().result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER));
    const uint32_t copies = 200;
    for (uint32_t i = 0; i < copies; i++)
        send_dserr(1, VREL_E_DISK_READ);
    ASSERT_TRUE(when_waiting([&] {
        return s->sink_rec.errs_in == copies && queue_len(s->sink_rec.que[SINK_RUNNING_Q].q) == 1;
    })) << s->sink_rec.errs_in;
    eventq_t *q = vrel_ds_eventq_of(&s->sess);
    std::vector<uint32_t> types;
    while (eventq_event_t *ev = eventq_req_fetch(q)) {
        types.push_back(ev->type);
        eventq_event_free(ev);
    }
    EXPECT_EQ(types, (std::vector<uint32_t>{EVQ_SINK_RECV, EVQ_SINK_RECV_ABORT}));
    send_close();
    task_.join();
    EXPECT_EQ(s->sink_rec.xfers_failed, 1u);
}

// The process has no descriptor left and nothing of the session is under way that could free
// one: the item fails with "Too many open files" after a few tries instead of being tried at
// every pass for ever, unanswered; the next one, with descriptors back, is decided as usual.
TEST_F(SinkLoop, ItemFailsWhenNoDescriptorCanBeFreed) {
    struct rlimit was;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &was));
    struct rlimit low = was;
    low.rlim_cur = std::min<rlim_t>(was.rlim_cur, 512);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    start();
    std::vector<int> held;
    for (int fd; (fd = dup(fds_[1])) >= 0;)
        held.push_back(fd);
    const int err = errno;
    send_req(1, "starved", 5000, VREL_DS_ITEM_FILE);
    const datasess_rsp_pdu_t r = next_rsp();
    for (int fd : held)
        close(fd);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &was));
    ASSERT_EQ(EMFILE, err);
    EXPECT_EQ(r.ds_id, 1u);
    EXPECT_EQ(r.result, static_cast<uint32_t>(VREL_DATASESS_RESP_ERROR_OTHER));
    EXPECT_EQ(r.file_errno, EMFILE);
    EXPECT_STREQ(r.text, strerror(EMFILE));
    send_req(2, "fed", 0, VREL_DS_ITEM_FILE);
    const datasess_rsp_pdu_t r2 = next_rsp();
    EXPECT_EQ(r2.ds_id, 2u);
    EXPECT_EQ(r2.result, static_cast<uint32_t>(VREL_DATASESS_RESP_NO_XFER));
    EXPECT_EQ(0, access(dir_.join("fed").c_str(), F_OK));
    EXPECT_NE(0, access(dir_.join("starved").c_str(), F_OK));
    send_close();
    task_.join();
}

TEST_F(SinkLoop, AbortWithReasonZeroClosesNormally) {
    start();
    send_req(1, "a", 0, VREL_DS_ITEM_FILE);
    (void)next_rsp();
    sink_work_abort(s, 0);
    Msg m = next();
    ASSERT_EQ(m.type, DATASESS_SESSERR_NOTFN_PDU);
    ds_sesserr_notfn_pdu_t n = {};
    size_t used = 0;
    ASSERT_EQ(dec_ds_sesserr_notfn_pdu(m.body.data(), m.body.size(), &n, &used), 0);
    EXPECT_EQ(n.reason, 0u);
    task_.join();
    EXPECT_EQ(s->sess.error.code, 0);
}

TEST_F(SinkLoop, AbortByTheApplicationRecordsTheError) {
    start();
    sink_work_abort(s, VREL_ABORT_APP);
    Msg m = next();
    ASSERT_EQ(m.type, DATASESS_SESSERR_NOTFN_PDU);
    task_.join();
    EXPECT_EQ(s->sess.error.code, VREL_E_USER_ABORTED_SESSION);
}

TEST_F(SinkLoop, AddedPathsGoOutAndTheListEndsOnce) {
    s->sess.def->direction = VREL_DIR_BWMEAS;
    start();
    ASSERT_TRUE(when_waiting([&] { return s->sink_rec.ready != 0; }));
    vrel_ds_arg_t *a = vrel_ds_arg_create("/src/one", "/dst", 1);
    vrel_ds_arg_t *b = vrel_ds_arg_create("/src/two", "", 2);
    ASSERT_EQ(sink_add_arg(s, a), 0);
    ASSERT_EQ(sink_add_arg(s, b), 0);
    // The list ends only for a receiving definition.
    EXPECT_EQ(sink_end_arg(s), -1);
    s->sess.def->direction = VREL_DIR_RECV;
    EXPECT_EQ(sink_end_arg(s), 0);
    const char *want[] = {"/src/one", "/src/two"};
    for (const char *w : want) {
        expect_added(w);
        ASSERT_FALSE(HasFatalFailure());
    }
    Msg fin = next();
    EXPECT_EQ(fin.type, DATASESS_FIN_PDU);
    s->sess.def->direction = VREL_DIR_BWMEAS;
    send_close();
    task_.join();
}

// Started as run starts it, the loop waits for the peer in a watch of its own: a path added
// from another thread wakes it there and is done in one pass, the peer's close ends it, and
// the caller's thread is never asked to watch.
TEST_F(SinkLoop, TheLoopWatchesThePeerItself) {
    s->sess.def->direction = VREL_DIR_BWMEAS;
    start_self();
    ASSERT_TRUE(when_waiting([&] { return s->sink_rec.ready != 0; }));
    auto passes = [&] { return __atomic_load_n(&s->sink_rec.passes, __ATOMIC_RELAXED); };
    for (const char *p : {"/src/one", "/src/two"}) {
        const uint32_t before = passes();
        ASSERT_EQ(sink_add_arg(s, vrel_ds_arg_create(p, "", 1)), 0);
        expect_added(p);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(when_waiting([] { return true; }));
        EXPECT_LE(passes() - before, 3u);
    }
    {
        zv::mutex_guard g(&s->ds_mutex);
        EXPECT_EQ(s->watch_request, 0);
    }
    send_close();
    task_.join();
}

// Work that turns up while the caller's thread holds the watch (here: added
// paths) is done, and then the loop waits for the watch again: it does not
// run pass after pass, reading nothing, until the watcher lets go.
TEST_F(SinkLoop, WorkDuringAWatchTakesOnePassEach) {
    s->sess.def->direction = VREL_DIR_BWMEAS;
    hold_ = true;
    start();
    ASSERT_TRUE(when_waiting([&] { return s->sink_rec.ready != 0; }));
    auto passes = [&] { return __atomic_load_n(&s->sink_rec.passes, __ATOMIC_RELAXED); };
    auto add_and_read = [&](const char *path) {
        ASSERT_EQ(sink_add_arg(s, vrel_ds_arg_create(path, "", 1)), 0);
        expect_added(path);
    };
    add_and_read("/src/one");
    const uint32_t before = passes();
    for (const char *p : {"/src/two", "/src/three", "/src/four"})
        add_and_read(p);
    // One pass per added path (a second at most when the wake-up meets the pass
    // that sent the previous one).
    EXPECT_LE(passes() - before, 6u);
    {
        zv::mutex_guard g(&s->ds_mutex);
        EXPECT_NE(s->watch_request, 0);
    }
    hold_ = false;
    send_close();
    task_.join();
}

// The session's event queue shut down while the loop's end waits for the stops it still
// holds: the wait ends, and the items those stops were for (one answered without data, one
// whose reception ended and that is in no queue until its stop is answered) are not left
// behind.
TEST_F(SinkLoop, EndOfSessionDrainEndsWhenTheEventQueueIsShutDown) {
    ASSERT_EQ(vrel_event_init(&s->sess, nullptr), 0); // a queue whose thread never runs
    start();
    send_req(1, "data", 5000, VREL_DS_ITEM_FILE);
    EXPECT_EQ(next_rsp().result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER));
    send_req(2, "empty", 0, VREL_DS_ITEM_FILE);
    EXPECT_EQ(next_rsp().result, static_cast<uint32_t>(VREL_DATASESS_RESP_NO_XFER));
    // The data receiver's part for the running file: it takes the start, the file's reception
    // ends, and its stop goes to the event thread.
    eventq_t *q = vrel_ds_eventq_of(&s->sess);
    for (int i = 0; i < WAIT_MS && eventq_req_qlen(q) == 0; i++)
        usleep(1000);
    eventq_event_t *ev = eventq_req_fetch(q);
    ASSERT_NE(ev, nullptr);
    ASSERT_EQ(ev->type, static_cast<uint32_t>(EVQ_SINK_RECV));
    auto *running = static_cast<datasess_t *>(ev->data);
    eventq_event_free(ev);
    sink_ds_data_reception_stopped(running);
    ASSERT_EQ(vrel_event_snd(s->sess.events, VREL_EVENT_FILE_STOP, running), 0);

    send_close();
    {
        // The loop is past its passes and waits for the two stops.
        bool ended = false;
        for (int i = 0; i < WAIT_MS && !ended; i++) {
            {
                zv::mutex_guard g(&s->ds_mutex);
                ended = s->work_ended != 0;
            }
            if (!ended)
                usleep(1000);
        }
        ASSERT_TRUE(ended);
    }
    EXPECT_FALSE(done_.load());
    vrel_event_queue_t *events = s->sess.events;
    ASSERT_EQ(vrel_event_stop(&s->sess), 0); // no thread: shut down at once
    for (int i = 0; i < WAIT_MS && !done_; i++)
        usleep(1000);
    EXPECT_TRUE(done_.load()) << "the drain waits on a shut-down event queue";
    if (!done_) {
        // Let the loop end for the rest of the test: without a queue it waits for nothing.
        __atomic_store_n(&s->sess.events, nullptr, __ATOMIC_SEQ_CST);
    }
    task_.join();
    s->sess.events = events;
    EXPECT_EQ(__atomic_load_n(&s->sink_rec.active, __ATOMIC_RELAXED), 0u)
        << "an item waiting for its stop is left behind";
    EXPECT_EQ(vrel_event_queue_size(events), 0u);
    vrel_event_fini(&s->sess);
}

// ---- Items that wait for the event thread -------------------------------------------------

// An event thread that reports a file's stop only as the test lets it: |permits| stops, one
// after another, are let through (-1: all). What it does then is what the session's handler
// does: the item's response event, which lets the loop release it.
struct SlowStops {
    std::mutex mu;
    std::condition_variable cv;
    long permits = 0;
    std::atomic<uint32_t> entered{0};
    void grant(long n) {
        std::lock_guard<std::mutex> g(mu);
        permits = n < 0 || permits < 0 ? -1 : permits + n;
        cv.notify_all();
    }
};
SlowStops g_slow;
using zv_sink::SINK_DISP_HOLD;

int slow_stops(uint32_t type, void *data) {
    if (type != VREL_EVENT_FILE_STOP || data == nullptr)
        return 0;
    g_slow.entered++;
    {
        std::unique_lock<std::mutex> l(g_slow.mu);
        g_slow.cv.wait(l, [] { return g_slow.permits != 0; });
        if (g_slow.permits > 0)
            g_slow.permits--;
    }
    auto *ds = static_cast<datasess_t *>(data);
    (void)vrel_ds_post_rsp(ds->session, EVQ_SINK_RECV_NOXFER_DISP_DONE, ds);
    return 0;
}

// A sender that reports file after file it could not send (error notices without an item),
// while the event thread that reports them lags (actions, the application's hooks): the loop
// lets at most SINK_DISP_HOLD of the items they make wait for it, and reads the next notice
// only as the event thread lets one go; the sender meanwhile waits on the connection. Every
// notice is reported in the end.
TEST_F(SinkLoop, NoticesWaitOnTheConnectionWhileTheEventThreadLags) {
    g_slow.permits = 0;
    g_slow.entered = 0;
    ASSERT_EQ(vrel_event_init(&s->sess, slow_stops), 0);
    ASSERT_EQ(vrel_event_start(&s->sess), 0);
    const uint32_t notices = SINK_DISP_HOLD + 500;
    start();
    // The sender writes on as the loop reads: it waits while the loop holds.
    std::thread sender([&] {
        for (uint32_t i = 0; i < notices; i++)
            send_dserr(0, VREL_ERR_FILE_OTHER);
    });
    // Notices read so far: a stop is posted for each; one is with the handler, the rest queue.
    auto read = [&] {
        return static_cast<uint32_t>(vrel_event_queue_size(s->sess.events)) + g_slow.entered.load();
    };
    auto wait_read = [&](uint32_t n) {
        for (int i = 0; i < WAIT_MS && read() < n; i++)
            usleep(1000);
        return read();
    };
    EXPECT_EQ(wait_read(SINK_DISP_HOLD), SINK_DISP_HOLD);
    const uint32_t let_go = 100;
    g_slow.grant(let_go);
    // The loop reads exactly as many more as the event thread let go, and holds again.
    EXPECT_EQ(wait_read(SINK_DISP_HOLD + let_go), SINK_DISP_HOLD + let_go);
    {
        zv::mutex_guard g(&s->sink_rec.q_mutex);
        EXPECT_LE(queue_len(s->sink_rec.que[SINK_NOX_DISP_Q].q), SINK_DISP_HOLD);
    }
    g_slow.grant(-1);
    sender.join();
    EXPECT_TRUE(when_waiting([&] { return now(s->sink_rec.xfers_failed) == notices; }))
        << now(s->sink_rec.xfers_failed);
    send_close();
    task_.join();
    EXPECT_EQ(s->sink_rec.xfers_failed, notices);
    EXPECT_EQ(s->sink_rec.active, 0u);
    vrel_event_stop(&s->sess);
    vrel_event_fini(&s->sess);
}

// ---- The session's end while storage opens complete --------------------------------------

// A receiving session whose targets a storage instance opens later, on threads of its own (an
// in-memory store). The instance reports an open with its own mutex held, and the receiver's
// handler then takes ds_mutex and q_mutex; the session's end closes the items still opening,
// which takes the instance's mutex. Each round: a few opens complete (and are answered) before
// the end, and many complete while the session ends. The end must not close a storage handle
// under q_mutex (the two orders deadlock), and must leave no handler to reach its records once
// they go.
class SinkStorageEnd : public SinkLoop, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        SinkLoop::SetUp();
        store_.async_open = true;
        pvcl_ = store_.create();
        ASSERT_NE(pvcl_, nullptr);
        s->storage_pvcl = pvcl_;
    }
    void TearDown() override {
        store_.release_completions();
        SinkLoop::TearDown();
        store_.join_completions();
        s->storage_pvcl = nullptr;
        pvcl_dispose(&pvcl_);
    }
    uint32_t opening() {
        zv::mutex_guard g(&s->sink_rec.q_mutex);
        return queue_len(s->sink_rec.que[SINK_OPEN_ASYNC_Q].q);
    }

    zvtest::MemStore store_;
    pvcl_t *pvcl_ = nullptr;
};

TEST_P(SinkStorageEnd, EndsWhileOpensComplete) {
    constexpr uint32_t kEarly = 4, kLate = 48;
    start();
    for (uint32_t i = 1; i <= kEarly; i++)
        send_req(i, "early" + std::to_string(i), 0, VREL_DS_ITEM_FILE);
    for (uint32_t i = 1; i <= kEarly; i++)
        EXPECT_NE(next_rsp().ds_id, 0u); // opened, then answered
    store_.hold_completions();
    for (uint32_t i = 1; i <= kLate; i++)
        send_req(kEarly + i, "late" + std::to_string(i), 0, VREL_DS_ITEM_FILE);
    ASSERT_TRUE(when_waiting([&] { return opening() == kLate; }));

    // The opens complete while the session ends.
    std::thread opens([&] { store_.release_completions(); });
    sink_work_abort(s, 0);
    opens.join();
    for (int i = 0; i < 60000 && !done_; i++)
        usleep(1000);
    if (!done_) {
        ADD_FAILURE() << "the session's end did not end while storage opens completed (round "
                      << GetParam() << ")";
        fflush(stdout);
        abort(); // the loop's thread cannot be joined
    }
    EXPECT_EQ(__atomic_load_n(&pvcl_->ntl->handler, __ATOMIC_ACQUIRE), nullptr)
        << "the receiver's handler outlives the session's records";
    EXPECT_EQ(__atomic_load_n(&s->sink_rec.active, __ATOMIC_RELAXED), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rounds, SinkStorageEnd, ::testing::Range(0, 25));

// ---- The files a session's end cuts off ----------------------------------------------------

// What the event thread reports of each stop: the item and its transfer record's code and state
// as the stop found them. It answers each stop as the session's handler does.
struct ReportedStop {
    uint32_t ds_id;
    int32_t code;
    int32_t state;
};
std::mutex g_reported_mu;
std::vector<ReportedStop> g_reported;

int record_stops(uint32_t type, void *data) {
    if (type != VREL_EVENT_FILE_STOP || data == nullptr)
        return 0;
    auto *ds = static_cast<datasess_t *>(data);
    {
        std::lock_guard<std::mutex> g(g_reported_mu);
        g_reported.push_back({ds->ds_id, ds->xfer->errcode, ds->xfer->state});
    }
    ds->stop_reported = 1;
    (void)vrel_ds_post_rsp(ds->session, EVQ_SINK_RECV_NOXFER_DISP_DONE, ds);
    return 0;
}

// The control connection's read hook once the peer's program has ended: the transport's error
// with its text, as an SSH channel reports a remote command killed.
std::atomic<bool> g_program_ended{false};
zv_feed_hook_t g_socket_read = nullptr;

int ended_program_read(zv_feed_t *feed, const struct iovec *iov, int count, size_t *bytes) {
    if (!g_program_ended.load())
        return g_socket_read(feed, iov, count, bytes);
    snprintf(feed->errstr, sizeof(feed->errstr), "Server process killed by signal KILL");
    if (bytes != nullptr)
        *bytes = 0;
    return EIO;
}

// Files answered "transfer" that the session's end leaves unfinished (one running, with this
// loop's data thread absent, one waiting behind it) each stop once, failed for the end's
// reason, and are counted failed; the file that needed no data stops once, done. The peer's
// connection ends or its program does (18, the session's text saying what the transport
// said), or the application stops the session (its files: 90).
enum class CutOff { connection_ends, program_ends, application_stops };

struct CutOffCase {
    const char *name;
    CutOff how;
    int32_t code;       // the cut-off files' code
    int32_t session;    // the session's error
    const char *reason; // in the session's error text
};

void PrintTo(const CutOffCase &c, std::ostream *os) {
    *os << c.name;
}

class SinkCutOff : public SinkLoop, public ::testing::WithParamInterface<CutOffCase> {};

TEST_P(SinkCutOff, EveryFileStopsOnce) {
    const CutOffCase &c = GetParam();
    {
        std::lock_guard<std::mutex> g(g_reported_mu);
        g_reported.clear();
    }
    ASSERT_EQ(vrel_event_init(&s->sess, record_stops), 0);
    ASSERT_EQ(vrel_event_start(&s->sess), 0);
    g_program_ended = false;
    g_socket_read = feed_.readv;
    feed_.readv = ended_program_read;
    start();
    send_req(1, "running", 5000, VREL_DS_ITEM_FILE);
    EXPECT_EQ(next_rsp().result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER));
    send_req(2, "empty", 0, VREL_DS_ITEM_FILE);
    EXPECT_EQ(next_rsp().result, static_cast<uint32_t>(VREL_DATASESS_RESP_NO_XFER));
    send_req(3, "waiting", 5000, VREL_DS_ITEM_FILE);
    EXPECT_EQ(next_rsp().result, static_cast<uint32_t>(VREL_DATASESS_RESP_NEED_XFER));
    EXPECT_TRUE(when_waiting([&] { return now(s->sink_rec.xfers_passed) == 1; }));
    switch (c.how) {
    case CutOff::application_stops:
        ASSERT_EQ(sink_work_abort(s, VREL_ABORT_APP), 0);
        break;
    case CutOff::program_ends:
        g_program_ended = true;
        [[fallthrough]];
    case CutOff::connection_ends:
        close(fds_[1]);
        fds_[1] = -1;
        break;
    }
    task_.join();
    vrel_event_stop(&s->sess);
    vrel_event_fini(&s->sess);

    EXPECT_EQ(s->sess.error.code, c.session) << s->sess.error.message;
    EXPECT_NE(strstr(s->sess.error.message, c.reason), nullptr) << s->sess.error.message;
    std::lock_guard<std::mutex> g(g_reported_mu);
    for (uint32_t id : {1u, 2u, 3u}) {
        std::vector<ReportedStop> stops;
        for (const ReportedStop &r : g_reported)
            if (r.ds_id == id)
                stops.push_back(r);
        ASSERT_EQ(stops.size(), 1u) << "stops of item " << id;
        EXPECT_EQ(stops[0].code, id == 2 ? 0 : c.code) << id;
        EXPECT_EQ(stops[0].state, id == 2 ? VREL_XFER_DONE : VREL_XFER_FAILED) << id;
    }
    // Counted as reported: every stop once, none twice.
    EXPECT_EQ(s->sink_rec.xfers_passed + s->sink_rec.xfers_failed, g_reported.size());
    EXPECT_EQ(s->sink_rec.xfers_failed, 2u);
    EXPECT_EQ(s->sink_rec.active, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SinkCutOff,
    ::testing::Values(CutOffCase{"ConnectionEnds", CutOff::connection_ends, VREL_E_CONNECTION_LOST,
                                 VREL_E_CONNECTION_LOST,
                                 "Connection lost in midst of data session"},
                      CutOffCase{"PeerProgramEnds", CutOff::program_ends, VREL_E_CONNECTION_LOST,
                                 VREL_E_CONNECTION_LOST,
                                 "Connection lost in midst of data session: Server process "
                                 "killed by signal KILL"},
                      CutOffCase{"ApplicationStops", CutOff::application_stops,
                                 VREL_E_USER_ABORTED_TRANSFER, VREL_E_USER_ABORTED_SESSION,
                                 "User aborted session"}),
    zvtest::CaseName());

} // namespace
