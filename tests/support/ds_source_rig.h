// A sending data session run on threads of its own, with the test as the
// receiving peer on the other end of a local stream socket pair:
//
//   zvtest::SourceRig rig;               // client, block size 1000
//   rig.start({dir + "/a", dir + "/b"}); // task thread, caller's watch, event thread
//   auto m = rig.peer_read();            // a DATASESS_REQ_PDU, ...
//   rig.peer_respond(req, VREL_DATASESS_RESP_NO_XFER);
//   rig.wait_end();                      // the loop has ended and shut down
//
// The data transmitter is played by the test (xmit_take / xmit_stop): the
// loop runs in steps (source_work_start, _pass, _finish), so no transmitter
// thread is started. The event thread's handler records every file stop
// and hands the item back to the loop as the session event handler does.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datasess_pdu.h"
#include "eventq.h"
#include "vrel_ds_blockio.h"
#include "vrel_ds_glue.h"
#include "vrel_ds_item.h"
#include "vrel_ds_session.h"
#include "vrel_ds_source.h"
#include "vrel_ds_srcqueue.h"
#include "vrel_ds_srcxmit.h"
#include "vrel.h"
#include "vrel_event.h"
#include "vrel_session_def.h"
#include "vrel_xfer.h"
#include "zv_feed.h"
#include "zv_log_fixture.h"
#include "zv_thread.h"

namespace zvtest {

// The engine record with a docroot, for the length of a test.
class EngineDocroot {
public:
    explicit EngineDocroot(const std::string &docroot) {
        memset(&engine_, 0, sizeof(engine_));
        engine_.docroot = strdup(docroot.c_str());
        saved_ = g_vrel;
        g_vrel = &engine_;
    }
    ~EngineDocroot() {
        g_vrel = saved_;
        free(engine_.docroot);
    }
    EngineDocroot(const EngineDocroot &) = delete;
    EngineDocroot &operator=(const EngineDocroot &) = delete;

private:
    vrel_t engine_;
    vrel_t *saved_;
};

// A file stop the event thread saw.
struct SourceStop {
    std::string src;
    int32_t err = 0;
    std::string err_text;
    int32_t xfer_err = 0;
    int xfer_state = 0;
    uint32_t skip_report = 0;
    uint32_t noxfer = 0;
};

// One message the peer read.
struct PeerMsg {
    uint8_t type = 0;
    std::vector<uint8_t> body;
};

class SourceRig;
inline SourceRig *&source_rig_current() {
    static SourceRig *rig = nullptr;
    return rig;
}

class SourceRig {
public:
    // |debug_lines|: debug lines are kept in |logs| too.
    explicit SourceRig(int server = 0, uint32_t block_size = 1000, bool debug_lines = false) {
        // ZV_TEST_LOG=1 prints the loop's log (debug lines included) at the end.
        verbose = getenv("ZV_TEST_LOG") != nullptr;
        logs = std::make_unique<LogCapture>(verbose || debug_lines);
        if (verbose)
            zv_dbg_set_all(atoi(getenv("ZV_TEST_LOG")));
        else if (debug_lines)
            zv_dbg_set_all(1);
        debug_level_set = verbose || debug_lines;
        d = static_cast<vrel_ds_session_t *>(calloc(1, sizeof(vrel_ds_session_t)));
        d->sess.head.ds_flag = 1;
        d->sess.server = static_cast<uint8_t>(server);
        d->sess.block_size = block_size;
        d->sess.def = vrel_session_def_create();
        d->sess.def->direction = VREL_DIR_SEND;
        zv_mutex_init(&d->ds_mutex);
        zv_cond_init(&d->caller_cond, &d->ds_mutex);
        zv_cond_init(&d->task_cond, &d->ds_mutex);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
        // The loop reads without waiting: its end is non-blocking.
        EXPECT_EQ(fcntl(fd[0], F_SETFL, fcntl(fd[0], F_GETFL) | O_NONBLOCK), 0);
        zv_feed_init_from_sockets(&feed, fd[0], fd[0]);
        source_rig_current() = this;
        // The session layer installs these slots once per process; so does the rig.
        static vrel_ds_glue_ops_t ops = [] {
            vrel_ds_glue_ops_t o;
            memset(&o, 0, sizeof(o));
            vrel_ds_source_glue_fill(&o);
            vrel_ds_blockio_glue_fill(&o);
            return o;
        }();
        vrel_ds_glue_set_ops(&ops);
    }
    ~SourceRig() {
        stop_threads();
        if (events_on) {
            vrel_event_stop(&d->sess);
            vrel_event_fini(&d->sess);
        }
        zv_feed_fini(&feed);
        close(fd[0]);
        if (fd[1] >= 0)
            close(fd[1]);
        vrel_session_def_cleanup(d->sess.def);
        zv_cond_destroy(&d->task_cond);
        zv_cond_destroy(&d->caller_cond);
        zv_mutex_destroy(&d->ds_mutex);
        free(d);
        source_rig_current() = nullptr;
        if (verbose || debug_level_set)
            zv_dbg_set_all(0);
        if (verbose)
            for (const auto &l : logs->lines())
                fprintf(stderr, "%s\n", l.c_str());
    }
    SourceRig(const SourceRig &) = delete;
    SourceRig &operator=(const SourceRig &) = delete;

    vrel_session_t *sess() { return &d->sess; }
    vrel_ds_source_ctx_t *ctx() { return &d->source_rec; }

    // Starts the loop over |srcs| (kept for the loop's life).
    void start(const std::vector<std::string> &srcs, bool with_events = true) {
        paths = srcs;
        argv.clear();
        for (auto &p : paths)
            argv.push_back(const_cast<char *>(p.c_str()));
        argv.push_back(nullptr);
        if (with_events) {
            ASSERT_EQ(vrel_event_init(&d->sess, &SourceRig::on_event), 0);
            ASSERT_EQ(vrel_event_start(&d->sess), 0);
            events_on = true;
        }
        if (self_watch) {
            d->task_wake = VREL_DTHREAD_WAKE_INIT; // a zeroed record's 0 is no descriptor of ours
            ASSERT_EQ(0, vrel_dthread_wake_open(&d->task_wake));
            d->loop_watches = 1;
        }
        task = std::thread([this] {
            start_rc = source_work_start(d, &feed, argv.data());
            started.store(true);
            if (start_rc == 0) {
                while (source_work_pass(d) != 0) {
                }
                source_work_finish(d);
            }
            ended.store(true);
        });
        if (!self_watch)
            watcher = std::thread([this] { watch(); });
    }

    // Set before start: the loop watches the peer itself, with a wake descriptor as run
    // gives it, and no thread watches for it.
    bool self_watch = false;

    // Waits (bounded) until the loop waits for the peer in its own watch.
    bool wait_self_watch(int seconds = 30) {
        return wait_locked([this] { return vrel_word_get(&d->task_wake.armed) != 0; },
                           seconds * 1000);
    }

    // Waits (generously) until the loop has shut down.
    bool wait_end(int seconds = 60) {
        for (int i = 0; i < seconds * 100 && !ended.load(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!ended.load() && verbose)
            source_sess_stats_log(d);
        return ended.load();
    }

    // ---- The peer ----------------------------------------------------------

    // Reads one whole message; false at end of stream or after |ms|.
    bool peer_read(PeerMsg *m, int ms = 30000) {
        uint8_t hdr[4];
        if (!read_exact(hdr, 4, ms))
            return false;
        m->type = hdr[0];
        const uint32_t total = static_cast<uint32_t>(hdr[2]) << 8 | hdr[3];
        if (total < 4)
            return false;
        m->body.assign(total - 4, 0);
        return total == 4 || read_exact(m->body.data(), total - 4, ms);
    }

    // Reads the next request, answering nothing; false when another message or none came.
    bool peer_read_req(datasess_req_pdu_t *req, int ms = 30000) {
        PeerMsg m;
        if (!peer_read(&m, ms) || m.type != DATASESS_REQ_PDU)
            return false;
        memset(req, 0, sizeof(*req));
        size_t used = 0;
        return dec_datasess_req_pdu(1, 0, m.body.data(), m.body.size(), req, &used) == 0;
    }

    void peer_send(int type, const void *record) {
        std::vector<uint8_t> buf(DATASESS_SCRATCH_SIZE);
        size_t n = 0;
        ASSERT_EQ(enc_datasess_pdu(type, buf.data(), buf.size(), record, &n, nullptr), 0);
        peer_write(buf.data(), n);
    }
    void peer_write(const void *bytes, size_t n) {
        const auto *p = static_cast<const uint8_t *>(bytes);
        while (n > 0) {
            ssize_t w = write(fd[1], p, n);
            ASSERT_GT(w, 0);
            p += w;
            n -= static_cast<size_t>(w);
        }
    }

    // A response to |req| with |result| and nothing else set, for a case to fill in.
    static datasess_rsp_pdu_t answer_to(const datasess_req_pdu_t &req, uint32_t result) {
        datasess_rsp_pdu_t rsp;
        memset(&rsp, 0, sizeof(rsp));
        rsp.ds_id = req.ds_id;
        rsp.file_id = req.file_id;
        rsp.result = result;
        return rsp;
    }

    // Answers |req| with |result|; NEED_XFER gets the item's blocks from session block
    // |sess_first|.
    void peer_respond(const datasess_req_pdu_t &req, uint32_t result, int32_t file_errno = 0,
                      const char *text = "", uint64_t sess_first = 1) {
        datasess_rsp_pdu_t rsp = answer_to(req, result);
        rsp.file_errno = file_errno;
        snprintf(rsp.text, sizeof(rsp.text), "%s", text);
        rsp.text_len = static_cast<uint16_t>(strlen(rsp.text));
        if (result == VREL_DATASESS_RESP_NEED_XFER) {
            uint64_t bs = d->sess.block_size;
            uint64_t blocks = (req.attr.size + bs - 1) / bs;
            if (d->sess.csum_mode != 0 || blocks == 0)
                blocks++; /* the checksum block */
            rsp.ds_first = 1;
            rsp.ds_last = blocks;
            rsp.sess_first = sess_first;
            rsp.sess_last = sess_first + blocks - 1;
        }
        peer_send(DATASESS_RSP_PDU, &rsp);
    }

    void peer_close() { shutdown(fd[1], SHUT_WR); }

    // The receiver gives item |ds_id| up with |code| (an error notification).
    void peer_dserr(uint32_t ds_id, int32_t code, const char *text = "given up") {
        ds_dserr_notfn_pdu_t n;
        memset(&n, 0, sizeof(n));
        n.ds_id = ds_id;
        n.issuer = 1;
        n.errcode = code;
        snprintf(n.errstr, sizeof(n.errstr), "%s", text);
        n.errstr_len = strlen(n.errstr);
        peer_send(DATASESS_DSERR_NOTFN_PDU, &n);
    }
    // The receiver's final word on item |ds_id| (an item notification) with |code|.
    void peer_notfn(uint32_t ds_id, int32_t code) {
        ds_notfn_pdu_t n;
        memset(&n, 0, sizeof(n));
        n.ds_id = ds_id;
        n.type = 1;
        n.w20 = 1;
        n.errcode = static_cast<uint32_t>(code);
        peer_send(DATASESS_DS_NOTFN_PDU, &n);
    }
    // The receiver ends the session: a session notification with |reason| (0: a close).
    void peer_sesserr(uint32_t reason) {
        ds_sesserr_notfn_pdu_t n;
        memset(&n, 0, sizeof(n));
        n.reason = reason;
        snprintf(n.text, sizeof(n.text), "bye");
        n.text_len = 3;
        peer_send(DATASESS_SESSERR_NOTFN_PDU, &n);
    }

    // ---- The transmitter ---------------------------------------------------

    // The next item the loop handed to the transmitter (XMIT), or NULL after |ms|.
    datasess_t *xmit_take(int ms = 30000) {
        for (int i = 0; i < ms; i++) {
            eventq_event_t *ev = nullptr;
            bool over = false;
            {
                // As the transmitter, which the loop stops before it takes the
                // queues down: nothing is fetched once the loop has ended.
                zv::mutex_guard g(&d->ds_mutex);
                over = d->work_ended != 0;
                eventq_t *q = started.load() && !over ? vrel_ds_eventq_of(&d->sess) : nullptr;
                if (q != nullptr)
                    ev = eventq_req_fetch(q);
            }
            if (ev != nullptr) {
                auto *ds = static_cast<datasess_t *>(ev->data);
                uint32_t type = ev->type;
                eventq_event_free(ev);
                if (type == EVQ_SOURCE_XMIT)
                    return ds;
                other_req_events.push_back(type);
                continue;
            }
            if (over || ended.load())
                return nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return nullptr;
    }
    // A request event of |type| the loop posted for the transmitter (other than XMIT), within
    // |ms|; false when none came.
    bool wait_req_event(uint32_t type, int ms = 30000) {
        for (int i = 0; i < ms; i++) {
            if (std::find(other_req_events.begin(), other_req_events.end(), type) !=
                other_req_events.end())
                return true;
            eventq_event_t *ev = nullptr;
            {
                zv::mutex_guard g(&d->ds_mutex);
                eventq_t *q =
                    started.load() && !d->work_ended ? vrel_ds_eventq_of(&d->sess) : nullptr;
                if (q != nullptr)
                    ev = eventq_req_fetch(q);
            }
            if (ev != nullptr) {
                EXPECT_NE(static_cast<uint32_t>(EVQ_SOURCE_XMIT), ev->type) << "unexpected XMIT";
                other_req_events.push_back(ev->type);
                eventq_event_free(ev);
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // The transmitter is done with |ds| (with the engine error |errcode|, which the item keeps
    // as the glue has it keep the file's outcome).
    void xmit_stop(datasess_t *ds, int errcode = 0) {
        ds->xfer->errcode = errcode;
        ds->xfer->state = errcode != 0 ? VREL_XFER_FAILED : VREL_XFER_DONE;
        int32_t none = 0;
        if (errcode != 0)
            (void)__atomic_compare_exchange_n(&ds->err, &none, errcode, false, __ATOMIC_ACQ_REL,
                                              __ATOMIC_ACQUIRE);
        __atomic_store_n(&ds->xfer->xmit_done, 1, __ATOMIC_RELEASE);
        ASSERT_GE(vrel_ds_post_rsp(d, EVQ_SOURCE_XMIT_STOPPED, ds), 0);
    }

    // The queue lengths of the loop's statistics line, by position in
    // "ds/a/d/ao/eo/n/ap/rq/rd/ru/di/do" (0 active, 8 READY, 9 RUNNING, ...).
    std::vector<int> queue_lengths() {
        logs->clear();
        source_sess_stats_log(d);
        std::vector<int> out;
        for (const auto &l : logs->lines()) {
            size_t at = l.find("ds/a/d/ao/eo/n/ap/rq/rd/ru/di/do=");
            if (at == std::string::npos)
                continue;
            const char *p = l.c_str() + at + strlen("ds/a/d/ao/eo/n/ap/rq/rd/ru/di/do=");
            for (int i = 0; i < 12; i++) {
                out.push_back(atoi(p));
                while (*p != '\0' && *p != '/' && *p != ' ')
                    p++;
                if (*p == '/')
                    p++;
            }
        }
        return out;
    }
    // Waits (generously) until |pred| holds for the queue lengths.
    template <typename Pred> bool wait_queues(Pred pred, int seconds = 60) {
        for (int i = 0; i < seconds * 100; i++) {
            std::vector<int> q = queue_lengths();
            if (q.size() == 12 && pred(q))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The loop has begun its teardown: it takes no more events and makes its last reports.
    bool wait_teardown(int ms = 60000) {
        return wait_locked([this] { return ctx()->live == 0; }, ms);
    }

    std::vector<SourceStop> stops() {
        std::lock_guard<std::mutex> g(stops_mutex);
        return stops_;
    }

    vrel_ds_session_t *d;
    zv_feed_t feed;
    int fd[2] = {-1, -1};
    std::atomic<bool> started{false};
    std::atomic<bool> ended{false};
    int start_rc = -2;
    std::vector<uint32_t> other_req_events;
    std::unique_ptr<LogCapture> logs;
    bool verbose = false;
    bool debug_level_set = false;
    // While set, the event thread holds each item it reported (handback_held tells it did).
    std::atomic<bool> hold_handback{false};
    std::atomic<bool> handback_held{false};

private:
    // Waits (bounded, |ms|) until |pred| holds, asked under ds_mutex.
    template <typename Pred> bool wait_locked(Pred pred, int ms) {
        for (int i = 0; i < ms; i++) {
            {
                zv::mutex_guard g(&d->ds_mutex);
                if (pred())
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    static int on_event(uint32_t type, void *data) {
        SourceRig *rig = source_rig_current();
        if (type != VREL_EVENT_FILE_STOP || rig == nullptr || data == nullptr)
            return 0;
        auto *ds = static_cast<datasess_t *>(data);
        // As the session's handler, first: the loop's last reports pass over it from here on.
        ds->stop_reported = 1;
        SourceStop s;
        s.src = ds->arg.src != nullptr ? ds->arg.src : "";
        s.err = ds->err;
        s.err_text = ds->err_text;
        s.xfer_err = ds->xfer->errcode;
        s.xfer_state = __atomic_load_n(&ds->xfer->state, __ATOMIC_ACQUIRE);
        s.skip_report = ds->skip_report;
        s.noxfer = (ds->xfer->flags & VREL_XFER_F_NOXFER) != 0;
        {
            std::lock_guard<std::mutex> g(rig->stops_mutex);
            rig->stops_.push_back(s);
        }
        if (rig->hold_handback.load()) {
            // A slow event thread: the stop is reported, the item not yet handed back.
            rig->handback_held.store(true);
            for (int i = 0; i < 60000 && rig->hold_handback.load(); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        (void)vrel_ds_post_rsp(rig->d, EVQ_SOURCE_XMIT_NOXFER_DISP_DONE, ds);
        return 0;
    }

    // The caller's thread: watches the control connection while the loop asks for it.
    void watch() {
        zv_mutex_acquire(&d->ds_mutex);
        while (!d->work_ended || d->watch_request) {
            if (d->watch_request) {
                zv_mutex_release(&d->ds_mutex);
                struct pollfd p = {fd[0], POLLIN, 0};
                (void)poll(&p, 1, 10);
                zv_mutex_acquire(&d->ds_mutex);
                d->watch_request = 0;
                zv_cond_signal(&d->task_cond);
            } else {
                (void)zv_cond_timedwait_ms(&d->caller_cond, 50);
            }
            if (ended.load())
                break;
        }
        zv_mutex_release(&d->ds_mutex);
    }

    bool read_exact(uint8_t *p, size_t n, int ms) {
        while (n > 0) {
            struct pollfd pf = {fd[1], POLLIN, 0};
            if (poll(&pf, 1, ms) <= 0)
                return false;
            ssize_t r = read(fd[1], p, n);
            if (r <= 0)
                return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    void stop_threads() {
        if (task.joinable()) {
            if (!ended.load())
                (void)source_work_abort(d, VREL_ABORT_APP);
            task.join();
        }
        if (watcher.joinable())
            watcher.join();
        if (d->loop_watches) {
            vrel_dthread_wake_close(&d->task_wake);
            d->loop_watches = 0;
        }
    }

    std::vector<std::string> paths;
    std::vector<char *> argv;
    std::thread task;
    std::thread watcher;
    bool events_on = false;
    std::mutex stops_mutex;
    std::vector<SourceStop> stops_;
};

} // namespace zvtest
