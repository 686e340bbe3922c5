// The threaded chunked I/O layer over an in-memory provider: concurrent
// chunk writes and reads through the workers with the memory and
// open-file limits in force, completions that arrive later, close and
// references, the provider callback, encryption hooks in the workers.
#include "pvclntl.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pvcl.h"
#include "support/background_call.h"
#include "support/pvcl_mem_provider.h"
#include "support/sanitizer.h"
#include "support/zv_log_fixture.h"

namespace {

// One event as the handler saw it.
struct Event {
    pvcl_event_t event;
    int status;
    std::string message;
    void *token;
    int64_t index;
    uint64_t length;
    uint64_t low;
};

// Collects the events of an instance (its application token points here).
class Events {
public:
    static void handler(pvcl_t *pvcl, pvcl_event_t ev, int status, const char *message, void *token,
                        const void *extra) {
        Events *self = static_cast<Events *>(pvcl_token(pvcl));
        Event e{ev, status, message ? message : "", token, 0, 0, 0};
        if (ev == pvcl_event_write_complete && extra) {
            const pvcl_chunk_report_t *r = static_cast<const pvcl_chunk_report_t *>(extra);
            e.index = r->index;
            e.length = r->length;
        }
        if (ev == pvcl_event_openwrite && extra)
            e.low = *static_cast<const uint64_t *>(extra);
        std::lock_guard<std::mutex> g(self->m_);
        self->list_.push_back(e);
        self->cv_.notify_all();
    }
    // Waits (at most a generous minute) until |n| events of kind |ev| arrived.
    bool wait(pvcl_event_t ev, size_t n) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::seconds(60), [&] { return count_locked(ev) >= n; });
    }
    // Waits until more than |seen| events of kind |ev| arrived.
    bool wait_more(pvcl_event_t ev, size_t seen) { return wait(ev, seen + 1); }
    // Waits until an event of kind |ev| for |token| arrived.
    bool wait_token(pvcl_event_t ev, void *token) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::seconds(60), [&] {
            for (const Event &e : list_)
                if (e.event == ev && e.token == token)
                    return true;
            return false;
        });
    }
    size_t count(pvcl_event_t ev) {
        std::lock_guard<std::mutex> g(m_);
        return count_locked(ev);
    }
    std::vector<Event> of(pvcl_event_t ev) {
        std::lock_guard<std::mutex> g(m_);
        std::vector<Event> out;
        for (const Event &e : list_)
            if (e.event == ev)
                out.push_back(e);
        return out;
    }

private:
    size_t count_locked(pvcl_event_t ev) {
        size_t n = 0;
        for (const Event &e : list_)
            n += e.event == ev;
        return n;
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Event> list_;
};

class PvclIo : public ::testing::Test {
protected:
    void TearDown() override {
        pvcl_dispose(&pvcl_);
        store_.join_completions();
    }
    // An instance with the event handler installed; |overrides| as in the parameters.
    pvcl_t *make(const std::vector<const char *> &overrides = {}, bool handler = true) {
        over_ = overrides;
        over_.push_back(nullptr);
        pvcl_init_params_t p = {};
        p.token = &events_;
        p.overrides = over_.data();
        pvcl_ = store_.create(nullptr, &p);
        EXPECT_NE(pvcl_, nullptr);
        if (pvcl_ && handler) {
            EXPECT_EQ(pvcl_set_event_handler(pvcl_, Events::handler), 0);
        }
        return pvcl_;
    }
    // Claims chunk |index| and fills it with |data|.
    int put(pvcl_vio_t *vio, uint64_t index, const std::string &data) {
        pvcl_vio_req_t req = {};
        req.index = index;
        int rc = vio->get(vio, &req);
        if (rc != 0)
            return rc;
        memcpy(req.iov->iov_base, data.data(), data.size());
        req.iov->iov_len = data.size();
        return vio->put(vio, &req);
    }
    zvtest::MemStore store_;
    Events events_;
    pvcl_t *pvcl_ = nullptr;
    std::vector<const char *> over_;
};

std::string pattern(size_t n, int seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7) & 0xff);
    return s;
}

// ---- Concurrency and limits ------------------------------------------------

TEST_F(PvclIo, ManyWritersAndReadersThroughTheWorkers) {
    const uint32_t chunk = 16384;
    make({"pvcl_max_mem", "65536", "pvcl_max_wfd", "3"});
    ASSERT_EQ(pvcl_io_configure(pvcl_, PVCL_DIR_WRITE, chunk, 0), 0);
    for (int w = 0; w < 4; w++)
        ASSERT_EQ(pvcl_start(pvcl_), 0);
    const int kFiles = 8, kChunks = 24;
    for (int f = 0; f < 4; f++)
        store_.files["in" + std::to_string(f)] = pattern(chunk * 5 + 100, 50 + f);

    std::atomic<int> busy{0}, nfile{0}, failures{0};
    std::atomic<uint32_t> open_now{0}, open_max{0};
    std::vector<std::thread> threads;
    for (int f = 0; f < kFiles; f++) {
        threads.emplace_back([&, f] {
            pvcl_vio_t vio = {};
            int self = f;
            vio.token = &self;
            std::string name = "out" + std::to_string(f);
            int rc;
            for (;;) {
                size_t closes = events_.count(pvcl_event_close);
                rc = pvcl_vio_openwrite_synchronous(pvcl_, &vio, name.c_str(), 0, 0, nullptr,
                                                    nullptr, nullptr);
                if (rc != ENFILE)
                    break;
                nfile++;
                events_.wait_more(pvcl_event_close, closes);
            }
            if (rc != 0) {
                failures++;
                return;
            }
            uint32_t now = ++open_now;
            uint32_t seen = open_max.load();
            while (now > seen && !open_max.compare_exchange_weak(seen, now)) {
            }
            std::string data = pattern(chunk * kChunks, f);
            for (int c = 0; c < kChunks; c++) {
                // Chunks go out of order, as blocks arrive from the network.
                int i = (c * 7) % kChunks;
                for (;;) {
                    size_t written = events_.count(pvcl_event_write_complete);
                    rc = put(&vio, static_cast<uint64_t>(i),
                             data.substr(static_cast<size_t>(i) * chunk, chunk));
                    if (rc != EBUSY)
                        break;
                    busy++;
                    events_.wait_more(pvcl_event_write_complete, written);
                }
                if (rc != 0)
                    failures++;
            }
            if (vio.put(&vio, nullptr) != EEND)
                failures++;
            // Closing discards what is still queued: wait until the file is flushed.
            if (!events_.wait_token(pvcl_event_write_flushed, &self))
                failures++;
            --open_now;
            if (pvcl_vio_close(pvcl_, &vio, 0) != 0)
                failures++;
        });
    }
    // Readers meanwhile, in their own threads.
    for (int f = 0; f < 4; f++) {
        threads.emplace_back([&, f] {
            pvcl_vio_t vio = {};
            std::string name = "in" + std::to_string(f);
            if (pvcl_vio_openread_synchronous(pvcl_, &vio, name.c_str(), 0) != 0) {
                failures++;
                return;
            }
            std::string got;
            for (uint64_t i = 0;; i++) {
                pvcl_vio_req_t req = {};
                req.index = i;
                if (vio.get(&vio, &req) != 0) {
                    failures++;
                    break;
                }
                size_t n = req.iov->iov_len;
                got.append(static_cast<char *>(req.iov->iov_base), n);
                vio.put(&vio, &req);
                if (n < chunk)
                    break;
            }
            if (got != pattern(chunk * 5 + 100, 50 + f))
                failures++;
            pvcl_vio_close(pvcl_, &vio, PVCL_CLOSE_WAIT);
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(open_max.load(), 3u);
    for (int f = 0; f < kFiles; f++)
        EXPECT_EQ(store_.get("out" + std::to_string(f)), pattern(chunk * kChunks, f)) << f;
    pvcl_state_t st;
    ASSERT_EQ(pvcl_get_state(pvcl_, &st), 0);
    EXPECT_EQ(st.claimed_bytes, 0u);
    EXPECT_EQ(st.queued_chunks, 0u);
    EXPECT_EQ(st.write_files, 0u);
    EXPECT_EQ(events_.count(pvcl_event_write_complete),
              static_cast<size_t>(kFiles * (kChunks + 1)));
}

TEST_F(PvclIo, ClaimOverTheMemoryLimitIsBusyUntilAChunkIsWritten) {
    make({"pvcl_max_mem", "2097152"});
    pvcl_vio_t vio = {};
    ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &vio, "f", 0, 0, nullptr, nullptr, nullptr), 0);
    pvcl_vio_req_t a = {}, b = {}, c = {};
    a.index = 0;
    b.index = 1;
    c.index = 2;
    ASSERT_EQ(vio.get(&vio, &a), 0);
    ASSERT_EQ(vio.get(&vio, &b), 0);
    EXPECT_EQ(vio.get(&vio, &c), EBUSY);
    ASSERT_EQ(vio.put(&vio, &a), 0);
    EXPECT_EQ(vio.get(&vio, &c), EBUSY); // queued is not written
    ASSERT_EQ(pvcl_do_work(pvcl_), 0);
    EXPECT_EQ(events_.count(pvcl_event_write_complete), 1u);
    EXPECT_EQ(vio.get(&vio, &c), 0);
    pvcl_vio_close(pvcl_, &vio, 0);
}

TEST_F(PvclIo, OpenWriteFileLimitGivesEnfileUntilOneCloses) {
    make({"pvcl_max_wfd", "1"});
    pvcl_vio_t one = {}, two = {};
    ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &one, "a", 0, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &two, "b", 0, 0, nullptr, nullptr, nullptr),
              ENFILE);
    EXPECT_EQ(two.lv, nullptr);
    // Reading is not limited.
    store_.files["r"] = "x";
    pvcl_vio_t r = {};
    EXPECT_EQ(pvcl_vio_openread_synchronous(pvcl_, &r, "r", 0), 0);
    ASSERT_EQ(pvcl_vio_close(pvcl_, &one, 0), 0);
    EXPECT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &two, "b", 0, 0, nullptr, nullptr, nullptr), 0);
    pvcl_vio_close(pvcl_, &two, 0);
    pvcl_vio_close(pvcl_, &r, 0);
}

// ---- Completions and events ---------------------------------------------------

TEST_F(PvclIo, OpenAndCloseThatCompleteLater) {
    store_.async_open = true;
    store_.async_close = true;
    store_.low_contig = 4194304;
    make();
    pvcl_vio_t vio = {};
    int token;
    vio.token = &token;
    ASSERT_EQ(pvcl_vio_openwrite(pvcl_, &vio, "late", 0, 1, nullptr, nullptr), EINPROGRESS);
    ASSERT_TRUE(events_.wait(pvcl_event_openwrite, 1));
    Event e = events_.of(pvcl_event_openwrite)[0];
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.low, 4194304u);
    EXPECT_EQ(e.token, &token);
    ASSERT_EQ(put(&vio, 0, "hello"), 0);
    EXPECT_EQ(vio.put(&vio, nullptr), EEND);
    ASSERT_EQ(pvcl_do_work(pvcl_), 0);
    ASSERT_EQ(pvcl_do_work(pvcl_), 0);
    EXPECT_EQ(pvcl_vio_close(pvcl_, &vio, 0), EINPROGRESS);
    ASSERT_TRUE(events_.wait(pvcl_event_close, 1));
    EXPECT_EQ(events_.of(pvcl_event_close)[0].token, &token);
    EXPECT_EQ(store_.get("late"), "hello");
}

TEST_F(PvclIo, SynchronousFormsWaitForLateCompletions) {
    store_.async_open = true;
    store_.async_close = true;
    store_.low_contig = 8192;
    make();
    pvcl_vio_t vio = {};
    uint64_t low = 0;
    ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &vio, "w", 0, 1, &low, nullptr, nullptr), 0);
    EXPECT_EQ(low, 8192u);
    EXPECT_EQ(events_.count(pvcl_event_openwrite), 1u);
    EXPECT_EQ(pvcl_vio_close(pvcl_, &vio, PVCL_CLOSE_WAIT), 0);
    EXPECT_EQ(vio.lv, nullptr);
}

TEST_F(PvclIo, LateOpenFailureReachesWaiterAndHandler) {
    zvtest::LogCapture logs;
    store_.async_open = true;
    store_.open_status = EACCES;
    store_.files["r"] = "data";
    make();
    pvcl_vio_t vio = {};
    EXPECT_EQ(pvcl_vio_openread_synchronous(pvcl_, &vio, "r", 0), EACCES);
    EXPECT_EQ(vio.lv, nullptr);
    pvcl_vio_t other = {};
    EXPECT_EQ(pvcl_vio_openread(pvcl_, &other, "r", 0), EINPROGRESS);
    ASSERT_TRUE(events_.wait(pvcl_event_openread, 2));
    for (const Event &e : events_.of(pvcl_event_openread)) {
        EXPECT_EQ(e.status, EACCES);
        EXPECT_EQ(e.message, "refused later");
    }
    EXPECT_TRUE(logs.contains("pvclntl_cb_handler() pvclp_cb_openread ERROR"));
    pvcl_state_t st;
    ASSERT_EQ(pvcl_get_state(pvcl_, &st), 0);
    EXPECT_EQ(st.write_files, 0u);
}

// A file closed while its open is under way: the provider still holds the layer's record of
// it, and completes the open later. The close returns at once; the completion closes the file
// with the provider (an open that failed left nothing to close) and frees it, and neither the
// open nor the close is reported: the caller may free its token once the close returned.
TEST_F(PvclIo, FileClosedWhileItOpensIsClosedByTheOpensCompletion) {
    struct Case {
        const char *name;
        int open_status;  // what the later completion says
        bool async_close; // the provider's close completes later too
    } const cases[] = {
        {"opened", 0, false},
        {"opened, closed later", 0, true},
        {"refused", EACCES, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::MemStore store;
        store.async_open = true;
        store.async_close = c.async_close;
        store.open_status = c.open_status;
        Events events;
        pvcl_init_params_t p = {};
        p.token = &events;
        pvcl_t *pvcl = store.create(nullptr, &p);
        ASSERT_NE(pvcl, nullptr);
        ASSERT_EQ(pvcl_set_event_handler(pvcl, Events::handler), 0);
        store.hold_completions();
        int *token = new int(1);
        pvcl_vio_t vio = {};
        vio.token = token;
        ASSERT_EQ(pvcl_vio_openwrite(pvcl, &vio, "w", 0, 0, nullptr, nullptr), EINPROGRESS);
        EXPECT_EQ(pvcl_vio_close(pvcl, &vio, 0), 0);
        EXPECT_EQ(vio.lv, nullptr);
        delete token;
        pvcl_state_t st;
        ASSERT_EQ(pvcl_get_state(pvcl, &st), 0);
        EXPECT_EQ(st.write_files, 0u);
        store.release_completions();
        store.join_completions(); // the open's completion
        store.join_completions(); // a close it started that completes later
        EXPECT_EQ(events.count(pvcl_event_openwrite), 0u);
        EXPECT_EQ(events.count(pvcl_event_close), 0u);
        pvcl_dispose(&pvcl);
    }
}

TEST_F(PvclIo, EndOfFileWritesNoBufferAndReportsIndexMinusOne) {
    make();
    pvcl_vio_t vio = {};
    ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &vio, "e", 3, 0, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(put(&vio, 0, "abc"), 0);
    EXPECT_EQ(vio.put(&vio, nullptr), EEND);
    EXPECT_EQ(vio.put(&vio, nullptr), EINVAL); // only once
    ASSERT_EQ(pvcl_start(pvcl_), 0);
    ASSERT_TRUE(events_.wait(pvcl_event_write_complete, 2));
    std::vector<Event> done = events_.of(pvcl_event_write_complete);
    EXPECT_EQ(done[0].index, 0);
    EXPECT_EQ(done[0].length, 3u);
    EXPECT_EQ(done[1].index, -1);
    EXPECT_EQ(done[1].length, 0u);
    EXPECT_EQ(done[1].status, EEND);
    EXPECT_EQ(store_.eofs.load(), 1);
    EXPECT_EQ(events_.count(pvcl_event_write_flushed), 1u);
    pvcl_vio_close(pvcl_, &vio, 0);
}

TEST_F(PvclIo, ReadAtTheEndGivesAShortBufferNotEend) {
    store_.files["r"] = std::string(1000, 'x');
    make();
    ASSERT_EQ(pvcl_io_configure(pvcl_, PVCL_DIR_READ, 600, 0), 0);
    pvcl_vio_t vio = {};
    ASSERT_EQ(pvcl_vio_openread_synchronous(pvcl_, &vio, "r", 1000), 0);
    pvcl_vio_req_t req = {};
    req.index = 1;
    ASSERT_EQ(vio.get(&vio, &req), 0);
    EXPECT_EQ(req.iov->iov_len, 400u);
    ASSERT_EQ(vio.put(&vio, &req), 0);
    req = {};
    req.index = 2;
    ASSERT_EQ(vio.get(&vio, &req), 0);
    EXPECT_EQ(req.iov->iov_len, 0u);
    ASSERT_EQ(vio.put(&vio, &req), 0);
    pvcl_vio_close(pvcl_, &vio, 0);
}

TEST_F(PvclIo, ProviderBuffersAreLentAndTakenBack) {
    store_.with_claim = true;
    store_.files["r"] = pattern(5000, 3);
    make();
    ASSERT_NE(pvcl_->flags & PVCL_FLAG_NO_CLAIM, PVCL_FLAG_NO_CLAIM);
    ASSERT_EQ(pvcl_io_configure(pvcl_, PVCL_DIR_WRITE, 4096, 0), 0);
    pvcl_vio_t w = {};
    ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &w, "w", 0, 0, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(put(&w, 1, "second"), 0);
    ASSERT_EQ(put(&w, 0, std::string(4096, 'a')), 0);
    pvcl_vio_req_t unused = {};
    unused.index = 2;
    ASSERT_EQ(w.get(&w, &unused), 0); // claimed, never written: handed back at close
    ASSERT_EQ(pvcl_do_work(pvcl_), 0);
    ASSERT_EQ(pvcl_do_work(pvcl_), 0);
    EXPECT_EQ(store_.get("w"), std::string(4096, 'a') + "second");
    pvcl_vio_t r = {};
    ASSERT_EQ(pvcl_vio_openread_synchronous(pvcl_, &r, "r", 0), 0);
    pvcl_vio_req_t req = {};
    req.index = 1;
    ASSERT_EQ(r.get(&r, &req), 0);
    EXPECT_EQ(std::string(static_cast<char *>(req.iov->iov_base), req.iov->iov_len),
              pattern(5000, 3).substr(4096));
    ASSERT_EQ(r.put(&r, &req), 0);
    pvcl_vio_close(pvcl_, &r, 0);
    pvcl_vio_close(pvcl_, &w, 0);
    pvcl_state_t st;
    pvcl_get_state(pvcl_, &st);
    EXPECT_EQ(st.claimed_bytes, 0u);
}

// A freed chunk's buffer is lent again (a tree of small files claims a chunk a file), and
// nothing the last file left in it shows: not past a shorter read's data, not in the next
// claim, not in the padding an uncached write adds past the data.
TEST_F(PvclIo, AReusedChunkBufferShowsNothingOfTheLastFile) {
    store_.files["r"] = pattern(3000, 5);
    make();
    ASSERT_EQ(pvcl_io_configure(pvcl_, PVCL_DIR_WRITE, 5000, 0), 0);
    ASSERT_EQ(pvcl_io_configure(pvcl_, PVCL_DIR_READ, 5000, 0), 0);
    const size_t capacity = PVCL_BUFFER_CAPACITY(5000);
    auto zero_from = [capacity](const void *buf, size_t from) {
        const unsigned char *b = static_cast<const unsigned char *>(buf);
        for (size_t i = from; i < capacity; i++)
            if (b[i] != 0)
                return false;
        return true;
    };
    pvcl_vio_t w = {};
    ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &w, "w", 0, 0, nullptr, nullptr, nullptr), 0);
    pvcl_vio_req_t req = {};
    req.index = 0;
    ASSERT_EQ(w.get(&w, &req), 0);
    void *const first = req.iov->iov_base;
    memset(first, 0xAA, capacity); // data and a provider's padding
    req.iov->iov_len = 5000;
    ASSERT_EQ(w.put(&w, &req), 0);
    ASSERT_EQ(pvcl_do_work(pvcl_), 0);

    pvcl_vio_t r = {};
    ASSERT_EQ(pvcl_vio_openread_synchronous(pvcl_, &r, "r", 3000), 0);
    req = {};
    req.index = 0;
    ASSERT_EQ(r.get(&r, &req), 0);
    EXPECT_EQ(first, req.iov->iov_base) << "the written chunk's buffer is lent again";
    ASSERT_EQ(req.iov->iov_len, 3000u);
    EXPECT_EQ(std::string(static_cast<char *>(req.iov->iov_base), 3000), pattern(3000, 5));
    EXPECT_TRUE(zero_from(req.iov->iov_base, 3000)) << "the written file shows past the read";
    ASSERT_EQ(r.put(&r, &req), 0);
    pvcl_vio_close(pvcl_, &r, 0);

    req = {};
    req.index = 1;
    ASSERT_EQ(w.get(&w, &req), 0);
    EXPECT_EQ(first, req.iov->iov_base) << "the read chunk's buffer is lent again";
    EXPECT_TRUE(zero_from(req.iov->iov_base, 0)) << "the read file shows in the next claim";
    ASSERT_EQ(w.put(&w, &req), 0);
    pvcl_vio_close(pvcl_, &w, 0);
}

TEST_F(PvclIo, WriteErrorIsTheEventStatusAndWorkGoesOn) {
    store_.write_error = ENOSPC;
    make();
    pvcl_vio_t vio = {};
    ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &vio, "f", 0, 0, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(put(&vio, 0, "a"), 0);
    ASSERT_EQ(put(&vio, 1, "b"), 0);
    ASSERT_EQ(pvcl_start(pvcl_), 0);
    ASSERT_TRUE(events_.wait(pvcl_event_write_complete, 2));
    for (const Event &e : events_.of(pvcl_event_write_complete))
        EXPECT_EQ(e.status, ENOSPC);
    pvcl_vio_close(pvcl_, &vio, 0);
}

// ---- Close and references ------------------------------------------------------------

TEST_F(PvclIo, CloseDropsOneReferenceAtATime) {
    make();
    pvcl_vio_t vio = {};
    ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &vio, "f", 0, 0, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(pvcl_vio_dup(pvcl_, &vio), 0);
    EXPECT_EQ(pvcl_vio_close(pvcl_, &vio, 0), 0);
    EXPECT_EQ(events_.count(pvcl_event_close), 0u);
    EXPECT_STREQ(pvcl_vio_name(pvcl_, &vio), "f");
    EXPECT_EQ(pvcl_vio_close(pvcl_, &vio, 0), 0);
    EXPECT_EQ(events_.count(pvcl_event_close), 1u);
    EXPECT_EQ(pvcl_vio_close(pvcl_, &vio, 0), EINVAL);

    pvcl_vio_t forced = {};
    ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &forced, "g", 0, 0, nullptr, nullptr, nullptr),
              0);
    ASSERT_EQ(pvcl_vio_dup(pvcl_, &forced), 0);
    EXPECT_EQ(pvcl_vio_close(pvcl_, &forced, PVCL_CLOSE_FORCE), 0);
    EXPECT_EQ(events_.count(pvcl_event_close), 1u); // a forced close reports nothing
    pvcl_state_t st;
    pvcl_get_state(pvcl_, &st);
    EXPECT_EQ(st.write_files, 0u);
}

TEST_F(PvclIo, ClosingDiscardsQueuedChunksUnwritten) {
    make();
    pvcl_vio_t vio = {};
    ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &vio, "f", 0, 0, nullptr, nullptr, nullptr), 0);
    for (uint64_t i = 0; i < 3; i++)
        ASSERT_EQ(put(&vio, i, "zz"), 0);
    pvcl_state_t st;
    pvcl_get_state(pvcl_, &st);
    EXPECT_EQ(st.queued_chunks, 3u);
    ASSERT_EQ(pvcl_vio_close(pvcl_, &vio, 0), 0);
    pvcl_get_state(pvcl_, &st);
    EXPECT_EQ(st.queued_chunks, 0u);
    EXPECT_EQ(st.queued_bytes, 0u);
    EXPECT_EQ(st.claimed_bytes, 0u);
    EXPECT_EQ(pvcl_do_work(pvcl_), 0);
    EXPECT_EQ(store_.writes.load(), 0);
}

// Holds a chunk's report in the handler and notes whether the file's close returned meanwhile:
// the report carries the caller's token, which the caller frees once its close returns.
struct ReportGate {
    std::mutex m;
    std::condition_variable cv;
    bool reporting = false;
    bool closed = false;
    bool closed_during_report = false;

    static ReportGate *self;
    static void handler(pvcl_t *, pvcl_event_t ev, int, const char *, void *, const void *) {
        if (ev != pvcl_event_write_complete)
            return;
        std::unique_lock<std::mutex> g(self->m);
        self->reporting = true;
        self->cv.notify_all();
        // A close that waits for this report never sets |closed|: the bound only ends the wait.
        self->cv.wait_for(g, std::chrono::seconds(2), [] { return self->closed; });
        self->closed_during_report = self->closed;
    }
};
ReportGate *ReportGate::self = nullptr;

TEST_F(PvclIo, CloseReturnsOnlyAfterTheWorkerReportedItsChunk) {
    ReportGate gate;
    ReportGate::self = &gate;
    make({}, false);
    ASSERT_EQ(pvcl_set_event_handler(pvcl_, ReportGate::handler), 0);
    pvcl_vio_t vio = {};
    ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &vio, "f", 0, 0, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(put(&vio, 0, "zz"), 0);
    std::thread worker([&] { pvcl_do_work(pvcl_); });
    {
        std::unique_lock<std::mutex> g(gate.m);
        ASSERT_TRUE(gate.cv.wait_for(g, std::chrono::seconds(60), [&] { return gate.reporting; }));
    }
    EXPECT_EQ(pvcl_vio_close(pvcl_, &vio, 0), 0);
    {
        std::lock_guard<std::mutex> g(gate.m);
        gate.closed = true;
        gate.cv.notify_all();
    }
    worker.join();
    EXPECT_FALSE(gate.closed_during_report);
    EXPECT_EQ(store_.get("f"), "zz");
}

// A handler that closes the file on its own chunk's report, on the worker's thread, as the
// header allows: the close does not wait for that report, and the worker still finishes the
// report on the file's memory afterwards (run under a memory checker, a freed vio shows there).
struct SelfClose {
    pvcl_vio_t vio = {};
    int flags = 0;
    std::mutex m;
    std::condition_variable cv;
    int close_rc = -1;
    bool closed_in_handler = false;
    int reports = 0;
    int close_events = 0;

    static void handler(pvcl_t *pvcl, pvcl_event_t ev, int, const char *, void *token,
                        const void *) {
        auto *self = static_cast<SelfClose *>(token);
        if (ev == pvcl_event_close) {
            // Reached from inside the close below for a close that completes at once.
            std::lock_guard<std::mutex> g(self->m);
            self->close_events++;
            self->cv.notify_all();
            return;
        }
        if (ev != pvcl_event_write_complete)
            return;
        {
            std::lock_guard<std::mutex> g(self->m);
            self->reports++;
        }
        int rc = pvcl_vio_close(pvcl, &self->vio, self->flags);
        std::lock_guard<std::mutex> g(self->m);
        self->close_rc = rc;
        self->closed_in_handler = true;
        self->cv.notify_all();
    }
    template <class F> bool wait(F done) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(60), done);
    }
};

struct SelfCloseCase {
    const char *name;
    bool async_close; // the provider's close completes later, from a thread of its own
    int flags;
    int want_rc;
    int want_events;
};

void PrintTo(const SelfCloseCase &c, std::ostream *os) {
    *os << c.name;
}

class PvclSelfClose : public PvclIo, public ::testing::WithParamInterface<SelfCloseCase> {};

TEST_P(PvclSelfClose, OnTheReportingWorkerDoesNotWaitForItselfNorFreeUnderIt) {
    const SelfCloseCase &c = GetParam();
    store_.async_close = c.async_close;
    make({}, false);
    SelfClose sc;
    sc.flags = c.flags;
    ASSERT_EQ(pvcl_set_event_handler(pvcl_, SelfClose::handler), 0);
    sc.vio.token = &sc;
    ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &sc.vio, "f", 0, 0, nullptr, nullptr, nullptr),
              0);
    ASSERT_EQ(put(&sc.vio, 0, "zz"), 0);
    ASSERT_EQ(pvcl_start(pvcl_), 0);
    ASSERT_TRUE(sc.wait([&] { return sc.closed_in_handler && sc.close_events >= c.want_events; }));
    // The worker is done with the file once a halt has joined it.
    pvcl_stop(pvcl_);
    store_.join_completions();
    {
        // Not held below: the handler takes it under the instance mutex.
        std::lock_guard<std::mutex> g(sc.m);
        EXPECT_EQ(sc.close_rc, c.want_rc);
        EXPECT_EQ(sc.close_events, c.want_events);
        EXPECT_EQ(sc.reports, 1);
        EXPECT_EQ(sc.vio.lv, nullptr);
    }
    EXPECT_EQ(store_.get("f"), "zz");
    pvcl_state_t st;
    pvcl_get_state(pvcl_, &st);
    EXPECT_EQ(st.write_files, 0u);
    EXPECT_EQ(st.claimed_bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PvclSelfClose,
    ::testing::Values(SelfCloseCase{"AtOnce", false, 0, 0, 1},
                      SelfCloseCase{"AtOnceWithoutEvent", false, PVCL_CLOSE_NO_EVENT, 0, 0},
                      SelfCloseCase{"CompletedLater", true, 0, EINPROGRESS, 1},
                      SelfCloseCase{"CompletedLaterWaited", true, PVCL_CLOSE_WAIT, 0, 1}),
    [](const ::testing::TestParamInfo<SelfCloseCase> &i) { return std::string(i.param.name); });

// A provider whose data writes (or, with |at_end|, its end-of-file writes) block until the test
// opens the gate, and whose close notes whether a write of the file was still running (it must
// never be).
struct WriteGate {
    std::mutex m;
    std::condition_variable cv;
    int entered = 0;
    bool open = false;
    bool at_end = false;
    int in_write = 0;
    int closes = 0;
    int closes_under_write = 0;
    int (*write)(pvcl_t *, pvclntl_vio_t *, void *, void *, uint64_t, struct iovec *,
                 uint32_t) = nullptr;
    int (*close)(pvcl_t *, pvclntl_vio_t *, void *) = nullptr;

    static WriteGate *self;
    static int gated_write(pvcl_t *p, pvclntl_vio_t *lv, void *h, void *token, uint64_t offset,
                           struct iovec *iov, uint32_t count) {
        const bool data = iov && count && iov->iov_len;
        if (self->at_end ? !(iov && count) : data) {
            std::unique_lock<std::mutex> g(self->m);
            self->entered++;
            self->in_write++;
            self->cv.notify_all();
            // Bounded only so that a broken close cannot hang the suite for good.
            self->cv.wait_for(g, std::chrono::seconds(120), [] { return self->open; });
            self->in_write--;
        }
        return self->write(p, lv, h, token, offset, iov, count);
    }
    static int noted_close(pvcl_t *p, pvclntl_vio_t *lv, void *h) {
        {
            std::lock_guard<std::mutex> g(self->m);
            self->closes++;
            self->closes_under_write += self->in_write > 0;
            self->cv.notify_all();
        }
        return self->close(p, lv, h);
    }
    void install(pvcl_t *pvcl) {
        self = this;
        write = pvcl->ops.write;
        close = pvcl->ops.close;
        pvcl->ops.write = gated_write;
        pvcl->ops.close = noted_close;
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    template <class F> bool wait(F done) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(60), done);
    }
};
WriteGate *WriteGate::self = nullptr;

// A close while a chunk of its file is stuck in the provider's write: the last close gives up
// after the layer's bound (ETIMEDOUT), the stuck write is never reported (the caller frees its
// token as soon as the close returns), and the provider's close runs only once the write
// returned; a close that only drops a reference does not wait at all.
struct StuckCase {
    const char *name;
    bool second_ref; // the file has a second reference: this close only drops one
    int flags;
    int want_rc;
};

void PrintTo(const StuckCase &c, std::ostream *os) {
    *os << c.name;
}

class PvclStuckWrite : public PvclIo, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(PvclStuckWrite, CloseIsBoundedAndNothingIsFreedUnderTheWrite) {
    const StuckCase &c = GetParam();
    make();
    ASSERT_EQ(pvcl_io_configure(pvcl_, PVCL_DIR_WRITE, 2, 0), 0); // chunks "aa" and "bb"
    WriteGate gate;
    gate.install(pvcl_);
    // Short: the write below never returns before the gate opens, so the bound is always
    // reached, however fast or slow the machine.
    ASSERT_EQ(pvclntl_set_close_wait(pvcl_, 50), 0);
    pvcl_vio_t vio = {};
    vio.token = new int(7);
    void *token = vio.token;
    ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &vio, "f", 0, 0, nullptr, nullptr, nullptr), 0);
    if (c.second_ref) {
        ASSERT_EQ(pvcl_vio_dup(pvcl_, &vio), 0);
    }
    ASSERT_EQ(put(&vio, 0, "aa"), 0);
    ASSERT_EQ(put(&vio, 1, "bb"), 0);
    ASSERT_EQ(pvcl_start(pvcl_), 0);
    ASSERT_TRUE(gate.wait([&] { return gate.entered == 1; }));

    zvtest::BackgroundCall<int> closing([&] { return pvcl_vio_close(pvcl_, &vio, c.flags); },
                                        [&] { gate.release(); });
    const bool in_time = closing.returned_within(std::chrono::seconds(60));
    EXPECT_TRUE(in_time) << "the close waits on the stuck write";
    EXPECT_EQ(closing.get(), c.want_rc);

    if (!c.second_ref) {
        // The caller is done with the file: its token goes, and nothing may report with it.
        delete static_cast<int *>(token);
        EXPECT_EQ(vio.lv, nullptr);
        pvcl_state_t st;
        pvcl_get_state(pvcl_, &st);
        EXPECT_EQ(st.write_files, 0u);
        EXPECT_EQ(st.queued_chunks, 0u) << "the chunk behind the stuck one is discarded";
        gate.release();
        ASSERT_TRUE(gate.wait([&] { return gate.closes == 1; }));
        pvcl_stop(pvcl_);
        EXPECT_TRUE(events_.of(pvcl_event_write_complete).empty());
        EXPECT_EQ(events_.count(pvcl_event_close), 0u);
        EXPECT_EQ(store_.get("f"), "aa");
    } else {
        EXPECT_NE(vio.lv, nullptr);
        gate.release();
        ASSERT_TRUE(events_.wait(pvcl_event_write_complete, 2));
        EXPECT_EQ(pvcl_vio_close(pvcl_, &vio, 0), 0);
        EXPECT_EQ(events_.count(pvcl_event_close), 1u);
        EXPECT_EQ(store_.get("f"), "aabb");
        delete static_cast<int *>(token);
    }
    std::lock_guard<std::mutex> g(gate.m);
    EXPECT_EQ(gate.closes, 1);
    EXPECT_EQ(gate.closes_under_write, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PvclStuckWrite,
    ::testing::Values(StuckCase{"LastClose", false, 0, ETIMEDOUT},
                      StuckCase{"LastCloseWaitingWithoutEvent", false,
                                PVCL_CLOSE_WAIT | PVCL_CLOSE_NO_EVENT, ETIMEDOUT},
                      StuckCase{"OneOfTwoReferences", true, 0, 0}),
    [](const ::testing::TestParamInfo<StuckCase> &i) { return std::string(i.param.name); });

// The provider tells of a flushed file from inside its end-of-file write. When that write
// outlasts the close's bound, the close gives up (ETIMEDOUT) and the caller frees its token: the
// provider's late word is not reported with it, like the stuck write's own report. The handler
// reads the token it is given, so a report with a freed one is a fault under AddressSanitizer.
void token_reading_handler(pvcl_t *pvcl, pvcl_event_t ev, int status, const char *message,
                           void *token, const void *extra) {
    if (token) {
        EXPECT_EQ(*static_cast<volatile int *>(token), 7);
    }
    Events::handler(pvcl, ev, status, message, token, extra);
}

TEST_F(PvclIo, FlushedWordAfterAGivenUpCloseIsNotReported) {
    make({}, false);
    ASSERT_EQ(pvcl_set_event_handler(pvcl_, token_reading_handler), 0);
    WriteGate gate;
    gate.at_end = true;
    gate.install(pvcl_);
    // Short: the end-of-file write never returns before the gate opens.
    ASSERT_EQ(pvclntl_set_close_wait(pvcl_, 50), 0);
    pvcl_vio_t vio = {};
    vio.token = new int(7);
    void *token = vio.token;
    ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &vio, "f", 0, 0, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(put(&vio, 0, "aa"), 0);
    ASSERT_EQ(vio.put(&vio, nullptr), EEND);
    ASSERT_EQ(pvcl_start(pvcl_), 0);
    ASSERT_TRUE(gate.wait([&] { return gate.entered == 1; }));
    ASSERT_TRUE(events_.wait(pvcl_event_write_complete, 1)); // the data chunk, before the end

    EXPECT_EQ(pvcl_vio_close(pvcl_, &vio, 0), ETIMEDOUT);
    delete static_cast<int *>(token);
    gate.release();
    ASSERT_TRUE(gate.wait([&] { return gate.closes == 1; })); // the end's write closed the file
    pvcl_stop(pvcl_);
    EXPECT_EQ(events_.count(pvcl_event_write_flushed), 0u);
    EXPECT_EQ(events_.count(pvcl_event_write_complete), 1u);
    EXPECT_EQ(events_.count(pvcl_event_close), 0u);
    EXPECT_EQ(store_.get("f"), "aa");
}

// A handler that holds the first report of |held| (up to 120 s) until the test lets it go on,
// then finds the caller's token still there.
struct HeldReport {
    pvcl_event_t held = pvcl_event_write_complete;
    std::mutex m;
    std::condition_variable cv;
    bool in_report = false;
    bool go_on = false;
    bool done = false;
    static HeldReport *self;
    static void handler(pvcl_t *pvcl, pvcl_event_t ev, int status, const char *message, void *token,
                        const void *extra) {
        if (ev == self->held) {
            std::unique_lock<std::mutex> g(self->m);
            if (!self->in_report) {
                self->in_report = true;
                self->cv.notify_all();
                // Longer than the test waits for the close: only the bound can end the wait.
                self->cv.wait_for(g, std::chrono::seconds(120), [] { return self->go_on; });
                EXPECT_EQ(*static_cast<volatile int *>(token), 7);
                self->done = true;
                self->cv.notify_all();
            }
        }
        Events::handler(pvcl, ev, status, message, token, extra);
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        go_on = true;
        cv.notify_all();
    }
};
HeldReport *HeldReport::self = nullptr;

// A flushed word whose report is under way when the close's bound passes holds the token: the
// close returns only after the handler is done with it, and still gives up (ETIMEDOUT).
TEST_F(PvclIo, CloseWaitsForAFlushedReportUnderWay) {
    zvtest::LogCapture logs;
    make({}, false);
    HeldReport slow;
    slow.held = pvcl_event_write_flushed;
    HeldReport::self = &slow;
    ASSERT_EQ(pvcl_set_event_handler(pvcl_, HeldReport::handler), 0);
    ASSERT_EQ(pvclntl_set_close_wait(pvcl_, 50), 0);
    pvcl_vio_t vio = {};
    int *token = new int(7);
    vio.token = token;
    ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &vio, "f", 0, 0, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(put(&vio, 0, "aa"), 0);
    ASSERT_EQ(vio.put(&vio, nullptr), EEND);
    ASSERT_EQ(pvcl_start(pvcl_), 0);
    {
        std::unique_lock<std::mutex> g(slow.m);
        ASSERT_TRUE(slow.cv.wait_for(g, std::chrono::seconds(60), [&] { return slow.in_report; }));
    }
    std::atomic<bool> returned{false};
    std::thread closer([&] {
        EXPECT_EQ(pvcl_vio_close(pvcl_, &vio, 0), ETIMEDOUT);
        bool done;
        {
            std::lock_guard<std::mutex> g(slow.m);
            done = slow.done;
        }
        EXPECT_TRUE(done) << "the close returned while the report still held the token";
        delete token;
        returned = true;
    });
    // The close has passed its bound and given the file up; the report still runs.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!logs.contains("still running after") && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(logs.contains("still running after"));
    EXPECT_FALSE(returned.load());
    slow.release();
    closer.join();
    EXPECT_TRUE(returned.load());
    pvcl_stop(pvcl_);
    EXPECT_EQ(events_.count(pvcl_event_write_flushed), 1u);
}

// A handler that does not return from a report of the file (a chunk's, or the flushed word
// of an end-of-file write past the close's bound) must not hang the close: past the report
// bound it gives up with ETIMEDOUT and reports nothing more. The file's memory stays until the
// held report is over (a vio freed under it shows under AddressSanitizer); the caller keeps its
// token until then, as the header says.
struct HeldReportCase {
    const char *name;
    pvcl_event_t held;
    bool end_of_file; // the end is written too (the flushed word comes from inside its write)
};

void PrintTo(const HeldReportCase &c, std::ostream *os) {
    *os << c.name;
}

class PvclHeldReport : public PvclIo, public ::testing::WithParamInterface<HeldReportCase> {};

TEST_P(PvclHeldReport, CloseEndsAtItsBound) {
    const HeldReportCase &c = GetParam();
    zvtest::LogCapture logs;
    make({}, false);
    HeldReport held;
    held.held = c.held;
    HeldReport::self = &held;
    ASSERT_EQ(pvcl_set_event_handler(pvcl_, HeldReport::handler), 0);
    // Short: the held report never ends before the test lets it.
    ASSERT_EQ(pvclntl_set_close_wait(pvcl_, 50), 0);
    ASSERT_EQ(pvclntl_set_report_wait(pvcl_, 50), 0);
    pvcl_vio_t vio = {};
    int *token = new int(7);
    vio.token = token;
    ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &vio, "f", 0, 0, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(put(&vio, 0, "aa"), 0);
    if (c.end_of_file) {
        ASSERT_EQ(vio.put(&vio, nullptr), EEND);
    }
    ASSERT_EQ(pvcl_start(pvcl_), 0);
    {
        std::unique_lock<std::mutex> g(held.m);
        ASSERT_TRUE(held.cv.wait_for(g, std::chrono::seconds(60), [&] { return held.in_report; }));
    }

    zvtest::BackgroundCall<int> closing([&] { return pvcl_vio_close(pvcl_, &vio, 0); },
                                        [&] { held.release(); });
    const bool bounded = closing.returned_within(std::chrono::seconds(60));
    EXPECT_TRUE(bounded) << "the close waits on the held report";
    held.release();
    EXPECT_EQ(closing.get(), ETIMEDOUT);
    EXPECT_TRUE(logs.contains("still runs in the event handler after"));
    EXPECT_EQ(vio.lv, nullptr);
    {
        std::unique_lock<std::mutex> g(held.m);
        ASSERT_TRUE(held.cv.wait_for(g, std::chrono::seconds(60), [&] { return held.done; }));
    }
    pvcl_stop(pvcl_);
    delete token; // the held report is over
    EXPECT_EQ(events_.count(pvcl_event_close), 0u);
    EXPECT_EQ(store_.get("f"), "aa");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PvclHeldReport,
    ::testing::Values(HeldReportCase{"ChunkReport", pvcl_event_write_complete, false},
                      HeldReportCase{"FlushedReport", pvcl_event_write_flushed, true}),
    [](const ::testing::TestParamInfo<HeldReportCase> &i) { return std::string(i.param.name); });

// A provider that tells of a flushed file from inside its end-of-file write, on the worker's
// thread, and a handler that closes the file there: that write holds the file, so the close is
// refused (EDEADLK) instead of waiting for itself, and the file closes normally afterwards.
struct FlushClose {
    pvcl_vio_t vio = {};
    std::atomic<int> rc{-1};
    static void handler(pvcl_t *pvcl, pvcl_event_t ev, int, const char *, void *token,
                        const void *) {
        auto *self = static_cast<FlushClose *>(token);
        if (ev == pvcl_event_write_flushed)
            self->rc = pvcl_vio_close(pvcl, &self->vio, 0);
    }
};

TEST_F(PvclIo, CloseFromInsideTheProvidersWriteIsRefused) {
    zvtest::LogCapture logs;
    make({}, false);
    FlushClose fc;
    ASSERT_EQ(pvcl_set_event_handler(pvcl_, FlushClose::handler), 0);
    fc.vio.token = &fc;
    ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &fc.vio, "f", 0, 0, nullptr, nullptr, nullptr),
              0);
    ASSERT_EQ(put(&fc.vio, 0, "zz"), 0);
    ASSERT_EQ(fc.vio.put(&fc.vio, nullptr), EEND);
    EXPECT_EQ(pvcl_do_work(pvcl_), 0);
    EXPECT_EQ(pvcl_do_work(pvcl_), 0);
    EXPECT_EQ(fc.rc.load(), EDEADLK);
    EXPECT_TRUE(logs.contains("called from inside the provider's write"));
    ASSERT_NE(fc.vio.lv, nullptr);
    EXPECT_EQ(pvcl_vio_close(pvcl_, &fc.vio, 0), 0);
    EXPECT_EQ(store_.get("f"), "zz");
}

TEST_F(PvclIo, WithoutAHandlerOpensWaitAndReportNothing) {
    store_.async_open = true;
    make({}, false);
    pvcl_vio_t vio = {};
    EXPECT_EQ(pvcl_vio_openwrite(pvcl_, &vio, "w", 0, 0, nullptr, nullptr), 0);
    EXPECT_NE(vio.lv, nullptr);
    pvcl_vio_close(pvcl_, &vio, 0);
    EXPECT_EQ(events_.count(pvcl_event_openwrite), 0u);
}

TEST_F(PvclIo, HaltEndsTheWork) {
    make();
    ASSERT_EQ(pvcl_start(pvcl_), 0);
    ASSERT_EQ(pvcl_start(pvcl_), 0);
    EXPECT_EQ(pvcl_has_work(pvcl_), 0);
    EXPECT_EQ(pvcl_wait_work(pvcl_, 1), ETIMEDOUT);
    pvcl_stop(pvcl_);
    EXPECT_EQ(pvcl_has_work(pvcl_), 1);
    EXPECT_EQ(pvcl_do_work(pvcl_), EEND);
    EXPECT_EQ(pvcl_wait_work(pvcl_, -1), EEND);
    EXPECT_EQ(pvcl_has_work(nullptr), EINVAL);
    EXPECT_EQ(pvcl_start(nullptr), EINVAL);
}

TEST_F(PvclIo, BadArguments) {
    zvtest::LogCapture logs;
    make();
    pvcl_vio_t vio = {};
    EXPECT_EQ(pvcl_vio_openread(pvcl_, nullptr, "x", 0), EINVAL);
    EXPECT_EQ(pvcl_vio_openwrite(pvcl_, &vio, nullptr, 0, 0, nullptr, nullptr), EINVAL);
    EXPECT_TRUE(logs.contains("vio_openread() called with bad param"));
    EXPECT_TRUE(logs.contains("vio_openwrite() called with bad param"));
    EXPECT_EQ(pvcl_set_event_handler(nullptr, nullptr), EINVAL);
    EXPECT_TRUE(logs.contains("pvcl_set_event_handler(): NULL argument passed."));
    EXPECT_EQ(pvcl_vio_close(pvcl_, &vio, 0), EINVAL);
    EXPECT_EQ(pvcl_vio_dup(pvcl_, &vio), EINVAL);
    EXPECT_EQ(pvcl_get_state(pvcl_, nullptr), EINVAL);
    EXPECT_EQ(pvcl_vio_openread(pvcl_, &vio, "missing", 0), ENOENT);
    EXPECT_TRUE(logs.contains("pvcl_vio_openread() error, errno:2"));
}

// ---- The provider callback ---------------------------------------------------------------

int app_setopt(pvcl_t *, const char *name, uint32_t *value) {
    return std::string(name) == "CUSTOM" && *value == 7 ? 0 : EINVAL;
}

TEST_F(PvclIo, ProviderSettingsAndRequests) {
    zvtest::LogCapture logs;
    make();
    uint32_t v = 512;
    EXPECT_EQ(pvcl_->cb(pvcl_, pvclp_cb_setopt, 0, nullptr, "MAX_MB", &v), 0);
    pvcl_state_t st;
    pvcl_get_state(pvcl_, &st);
    EXPECT_EQ(st.memory_limit, 536870912u);
    EXPECT_TRUE(logs.contains("Received updated maximum memory from provider: 512MB"));
    v = 8192; // 8 GiB: beyond 32 bits
    EXPECT_EQ(pvcl_->cb(pvcl_, pvclp_cb_setopt, 0, nullptr, "MAX_MB", &v), 0);
    pvcl_get_state(pvcl_, &st);
    EXPECT_EQ(st.memory_limit, 8589934592ull);
    v = 2;
    EXPECT_EQ(pvcl_->cb(pvcl_, pvclp_cb_setopt, 0, nullptr, "MAX_WFILES", &v), 0);
    EXPECT_EQ(pvcl_->ntl->conf.max_wfd, 2u);
    v = 7;
    EXPECT_EQ(pvcl_->cb(pvcl_, pvclp_cb_setopt, 0, nullptr, "CUSTOM", &v), EUNIMPL);
    EXPECT_TRUE(logs.contains("Unhandled setopt('CUSTOM') from provider."));
    pvcl_->ntl->setopt = app_setopt;
    EXPECT_EQ(pvcl_->cb(pvcl_, pvclp_cb_setopt, 0, nullptr, "CUSTOM", &v), 0);

    char buf[16];
    EXPECT_EQ(pvcl_->cb(pvcl_, pvclp_cb_getenv, 0, nullptr, (pvclntl_vio_t *)nullptr, "NOPE", buf,
                        sizeof buf, (size_t *)nullptr),
              ERANGE);
    EXPECT_EQ(pvcl_->cb(pvcl_, pvclp_cb_getenv, 0, nullptr, (pvclntl_vio_t *)nullptr,
                        (const char *)nullptr, buf, sizeof buf, (size_t *)nullptr),
              EINVAL);
    EXPECT_TRUE(logs.contains("PVCL provider called getenv with bad paramter."));
    const char *name = nullptr;
    EXPECT_EQ(pvcl_->cb(pvcl_, pvclp_cb_name, 0, nullptr, (pvclntl_vio_t *)nullptr, &name), EINVAL);
    EXPECT_TRUE(logs.contains("Provider requested vio name with bad argument."));
    EXPECT_EQ(pvcl_->cb(pvcl_, pvclp_cb_write_complete, 0, nullptr), 0);
    EXPECT_TRUE(logs.contains("unhandled event pvclp_cb_write_complete"));
    EXPECT_EQ(pvcl_->cb(pvcl_, 9, 0, nullptr), ERANGE);
    EXPECT_EQ(pvcl_->cb(pvcl_, 0, 0, nullptr), ERANGE);
    EXPECT_EQ(logs.count("pvclntl_cb_handler() called with invalid event"), 2u);
    EXPECT_STREQ(pvclp_cb_str(9), "pvclp_cb_UNKNOWN");
    EXPECT_STREQ(pvcl_event_str(4), "pvcl_event_openwrite");
    EXPECT_STREQ(pvcl_event_str(6), "pvcl_event_UNKNOWN");
}

// A worker under pvcl_max_thr_wbps spaces its writes by the time the rate allows for each
// chunk: 20 chunks of 1 KiB at 204,800 bit/s take 40 ms each, 800 ms in all. The workers time
// that wait themselves, so the time taken stays above half of it however fast the machine;
// the upper bound only catches a wait gone wrong by orders of magnitude (a unit slip makes it
// minutes), whatever the machine's load.
TEST_F(PvclIo, PacedWorkersStillWriteEverything) {
    constexpr uint64_t kChunks = 20, kChunk = 1024, kRate = 204800;
    make({"pvcl_max_thr_wbps", "204800"});
    ASSERT_EQ(pvcl_io_configure(pvcl_, PVCL_DIR_WRITE, kChunk, 0), 0);
    ASSERT_EQ(pvcl_start(pvcl_), 0);
    pvcl_vio_t vio = {};
    ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &vio, "p", 0, 0, nullptr, nullptr, nullptr), 0);
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < kChunks; i++)
        ASSERT_EQ(put(&vio, i, std::string(kChunk, static_cast<char>('a' + i))), 0);
    ASSERT_TRUE(events_.wait(pvcl_event_write_complete, kChunks));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(store_.get("p").size(), kChunks * kChunk);
    pvcl_vio_close(pvcl_, &vio, 0);
    const double nominal = static_cast<double>(kChunks * kChunk * 8) / kRate;
    EXPECT_GT(took / nominal, 0.5) << took << " s for " << nominal << " s of data at the rate";
    EXPECT_LT(took, 120.0) << took << " s for " << nominal << " s of data at the rate";
}

// ---- Encryption at rest in the workers ------------------------------------------------------

// A trivial cipher for the test: every byte XOR 0x5A, a filter on every file.
int fake_openwrite(pvcl_ear_state_t *st, pvcl_t *, const char *, uint32_t *, uint64_t) {
    st->filter = reinterpret_cast<void *>(1);
    return 0;
}
int fake_openread(pvcl_ear_state_t *st, pvcl_t *, const char *, uint64_t) {
    st->filter = reinterpret_cast<void *>(1);
    return 0;
}
int fake_crypt(pvcl_ear_state_t *, uint64_t, struct iovec *iov, uint32_t count) {
    for (uint32_t i = 0; i < count; i++)
        for (size_t j = 0; j < iov[i].iov_len; j++)
            static_cast<char *>(iov[i].iov_base)[j] ^= 0x5A;
    return 0;
}
int fake_encrypt(pvcl_ear_state_t *st, uint64_t off, struct iovec *iov, uint64_t) {
    if (iov->iov_len == 4 && memcmp(iov->iov_base, "FAIL", 4) == 0)
        return EIO;
    return fake_crypt(st, off, iov, 1);
}
int fake_fini(pvcl_ear_state_t *) {
    return 0;
}

class PvclIoEar : public PvclIo {
protected:
    void SetUp() override {
        hooks_.openread = fake_openread;
        hooks_.openwrite = fake_openwrite;
        hooks_.decrypt = fake_crypt;
        hooks_.encrypt_chunk = fake_encrypt;
        hooks_.fini = fake_fini;
        pvcl_ear_set_hooks(&hooks_);
    }
    void TearDown() override {
        PvclIo::TearDown();
        pvcl_ear_set_hooks(nullptr);
    }
    pvcl_ear_hooks_t hooks_ = {};
};

TEST_F(PvclIoEar, ChunksAreEncryptedBeforeTheProviderAndDecryptedAfterIt) {
    make();
    ASSERT_EQ(pvcl_io_configure(pvcl_, PVCL_DIR_WRITE, 4, 0), 0);
    pvcl_vio_t vio = {};
    ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &vio, "e", 8, 0, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(put(&vio, 0, "abcd"), 0);
    ASSERT_EQ(put(&vio, 1, "FAIL"), 0); // the cipher fails: nothing reaches storage
    ASSERT_EQ(put(&vio, 2, "past"), 0); // beyond the 8 bytes announced: refused
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(pvcl_do_work(pvcl_), 0);
    std::vector<Event> done = events_.of(pvcl_event_write_complete);
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0].status, 0);
    EXPECT_EQ(done[1].status, EIO);
    EXPECT_EQ(done[2].status, ERANGE);
    std::string stored = store_.get("e");
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_NE(stored, "abcd");
    pvcl_vio_close(pvcl_, &vio, 0);

    pvcl_vio_t r = {};
    ASSERT_EQ(pvcl_vio_openread_synchronous(pvcl_, &r, "e", 4), 0);
    pvcl_vio_req_t req = {};
    ASSERT_EQ(r.get(&r, &req), 0);
    EXPECT_EQ(std::string(static_cast<char *>(req.iov->iov_base), req.iov->iov_len), "abcd");
    r.put(&r, &req);
    pvcl_vio_close(pvcl_, &r, 0);
}

TEST_F(PvclIoEar, AFilterWithoutEncryptionKeepsClearTextOut) {
    hooks_.encrypt_chunk = nullptr;
    make();
    pvcl_vio_t vio = {};
    ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &vio, "e", 0, 0, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(put(&vio, 0, "secret"), 0);
    ASSERT_EQ(pvcl_do_work(pvcl_), 0);
    EXPECT_EQ(events_.of(pvcl_event_write_complete)[0].status, EUNIMPL);
    EXPECT_EQ(store_.get("e"), "");
    pvcl_vio_close(pvcl_, &vio, 0);
}

TEST_F(PvclIoEar, OpenFailsWhenThePreparationFails) {
    zvtest::LogCapture logs;
    hooks_.openwrite = [](pvcl_ear_state_t *, pvcl_t *, const char *, uint32_t *, uint64_t) {
        return EACCES;
    };
    make();
    pvcl_vio_t vio = {};
    EXPECT_EQ(pvcl_vio_openwrite_synchronous(pvcl_, &vio, "e", 0, 0, nullptr, nullptr, nullptr),
              EACCES);
    EXPECT_TRUE(logs.contains("Error querying EAR operation."));
    pvcl_state_t st;
    pvcl_get_state(pvcl_, &st);
    EXPECT_EQ(st.write_files, 0u);
}

} // namespace
