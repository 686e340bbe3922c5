// The glue between the work loops and the data threads: start, abort, stop
// and no-data events pass between a work-loop thread, a data thread and an
// event-handler thread in order; the receiver's request events, flush mode
// and stop; a file that fails to start leaves the map again; an aborted
// file's error stays its own; an event that comes after its file ended
// touches nothing.
#include "vrel_ds_glue.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dbfmap.h"
#include "vrel_ds_itemutil.h"
#include "vrel_ds_sink_recv.h"
#include "vrel_dthread.h"
#include "vrel_error.h"
#include "support/zv_log_fixture.h"
#include "zv_thread.h"

namespace {

/* A data-session record with its locks, map and queue pair. */
struct DsSession {
    vrel_ds_session_t *s = static_cast<vrel_ds_session_t *>(calloc(1, sizeof(vrel_ds_session_t)));
    DsSession() {
        s->sess.head.ds_flag = 1;
        s->sess.block_size = 1000;
        zv_mutex_init(&s->ds_mutex);
        zv_cond_init(&s->task_cond, &s->ds_mutex);
        dbfmap_init(&s->dbfmap_rec);
        s->sess.dbfmap = &s->dbfmap_rec;
        EXPECT_EQ(vrel_ds_eventq_attach(s), 0);
    }
    ~DsSession() {
        vrel_ds_eventq_detach(s);
        dbfmap_fini(&s->dbfmap_rec);
        zv_cond_destroy(&s->task_cond);
        zv_mutex_destroy(&s->ds_mutex);
        free(s);
    }
    vrel_session_t *sess() { return &s->sess; }

    /* An item with its ranges: |blocks| blocks from session block |first|. */
    datasess_t *item(uint32_t id, uint32_t role, uint64_t first, uint64_t blocks) {
        vrel_ds_arg_t *arg = vrel_ds_arg_create(("/src/f" + std::to_string(id)).c_str(),
                                                ("dst/f" + std::to_string(id)).c_str(), id);
        datasess_t *ds = nullptr;
        EXPECT_EQ(vrel_ds_item_create(&ds, s, arg, role), 0);
        free(arg);
        ds->ds_id = id;
        ds->stat.size = blocks * 1000;
        ds->sess_blocks[0] = first;
        ds->sess_blocks[1] = first + blocks - 1;
        ds->ds_blocks[0] = 1;
        ds->ds_blocks[1] = blocks;
        return ds;
    }
};

/* What the fake data threads and loops saw (each list written by one thread). */
struct Fake {
    std::vector<uint32_t> tx_started;                 /* transmitter */
    std::vector<std::pair<uint32_t, int>> tx_aborted; /* transmitter: ds id, code */
    std::vector<vrel_xfer_t *> tx_to_stop;            /* transmitter */
    uint32_t tx_fail_id = 0;
    std::vector<uint32_t> rx_started; /* receiver */
    std::vector<std::pair<uint32_t, int>> rx_aborted;
    std::vector<uint32_t> rx_done;
    std::vector<uint32_t> rx_settled;
    std::vector<std::string> cancels;
    std::vector<std::pair<uint32_t, int>> validation;
    int fcache_destroyed = 0;
    int parentdir_saved = 0;
    bool end_on_done = false; /* the done check ends the file as the receiver's does */
    datasess_t *next_to_run = nullptr;
    DsSession *session = nullptr;
};
Fake *g_fake = nullptr;

int fake_tx_add(vrel_session_t *, vrel_xfer_t *xfer) {
    if (xfer->ds_id == g_fake->tx_fail_id)
        return 5;
    g_fake->tx_started.push_back(xfer->ds_id);
    if (xfer->ds_id % 2 == 0) /* even files go out at once; odd ones wait for an abort */
        g_fake->tx_to_stop.push_back(xfer);
    return 0;
}
int fake_tx_abort(vrel_session_t *, vrel_xfer_t *xfer) {
    g_fake->tx_aborted.emplace_back(xfer->ds_id, xfer->errcode);
    xfer->state = VREL_XFER_FAILED;
    g_fake->tx_to_stop.push_back(xfer);
    return 0;
}
int fake_xmtr_cancel(vrel_session_t *, const char *name, int *found) {
    g_fake->cancels.push_back(name);
    *found = 0;
    return 0;
}
datasess_t *fake_lastblock(datasess_t *) {
    datasess_t *next = g_fake->next_to_run;
    g_fake->next_to_run = nullptr;
    return next;
}
int fake_rx_add(vrel_session_t *, vrel_xfer_t *xfer) {
    g_fake->rx_started.push_back(xfer->ds_id);
    return xfer->ds_id == 99 ? -7 : 0;
}
int fake_rx_abort(vrel_session_t *, vrel_xfer_t *xfer) {
    g_fake->rx_aborted.emplace_back(xfer->ds_id, xfer->errcode);
    xfer->aborted = 1;
    return 0;
}
int fake_rx_settle(vrel_session_t *, vrel_xfer_t *xfer) {
    g_fake->rx_settled.push_back(xfer->ds_id);
    return 0;
}
int fake_rx_done(vrel_session_t *s, vrel_xfer_t *xfer) {
    g_fake->rx_done.push_back(xfer->ds_id);
    if (g_fake->end_on_done)
        (void)sink_data_reception_stopped(s, xfer);
    return xfer->ds_id == 13 ? -1 : 0;
}
int fake_rx_cancel(vrel_session_t *, const char *name, int *found) {
    g_fake->cancels.push_back(name);
    *found = strcmp(name, "keep") != 0;
    return 0;
}
void fake_validation(datasess_t *ds, int kind, int passed) {
    g_fake->validation.emplace_back(ds->ds_id, kind * 10 + passed);
}
void fake_fcache(vrel_xfer_t *) {
    g_fake->fcache_destroyed++;
}
void fake_parentdir(datasess_t *) {
    g_fake->parentdir_saved++;
}

const vrel_ds_glue_ops_t kOps = [] {
    vrel_ds_glue_ops_t o = {};
    o.tx_add_xfer = fake_tx_add;
    o.tx_xfer_abort_extnl = fake_tx_abort;
    o.data_xmtr_cancel_running_xfer = fake_xmtr_cancel;
    o.source_ds_data_transmitted_lastblock = fake_lastblock;
    o.data_reception_add_xfer = fake_rx_add;
    o.data_rcvr_xfer_abort_extnl = fake_rx_abort;
    o.data_rcvr_xfer_abort_allblkswritten = fake_rx_settle;
    o.check_xfer_recv_done = fake_rx_done;
    o.data_rcvr_cancel_running_xfer = fake_rx_cancel;
    o.set_ds_validation_state = fake_validation;
    o.fcache_destroy = fake_fcache;
    o.sink_parentdir_lmtime_save = fake_parentdir;
    return o;
}();

class Glue : public ::testing::Test {
protected:
    void SetUp() override {
        g_fake = &fake_;
        fake_.session = &ds_;
        vrel_ds_glue_set_ops(&kOps);
    }
    void TearDown() override {
        vrel_ds_glue_set_ops(nullptr);
        for (datasess_t *d : items_)
            datasess_free(d);
        g_fake = nullptr;
    }
    datasess_t *item(uint32_t id, uint32_t role, uint64_t first, uint64_t blocks) {
        datasess_t *d = ds_.item(id, role, first, blocks);
        items_.push_back(d);
        return d;
    }
    int post_req(uint32_t type, void *data) {
        return eventq_req_post(vrel_ds_eventq_of(ds_.sess()), eventq_event_new(type, data));
    }
    static void *id(uint32_t ds_id) {
        return reinterpret_cast<void *>(static_cast<uintptr_t>(ds_id));
    }

    Fake fake_;
    DsSession ds_;
    std::vector<datasess_t *> items_;
};

/* ---- Sender ---------------------------------------------------------------- */

/*
 * The work loop posts start and abort requests while the transmitter drains
 * them and reports stopped files, and an event-handler thread reports items
 * that needed no data; the loop sees every response once, ids increasing,
 * the stops of the files that went out in their start order.
 */
TEST_F(Glue, SenderEventsBetweenThreads) {
    /* Fewer files than map entries: the odd ones stay mapped until their abort. */
    const uint32_t kFiles = 30, kNoData = 10;
    std::vector<datasess_t *> files;
    for (uint32_t i = 1; i <= kFiles; i++)
        files.push_back(item(i, DATASESS_ROLE_SENDER, 1 + (i - 1) * 10, 10));
    std::vector<datasess_t *> nodata;
    for (uint32_t i = 0; i < kNoData; i++)
        nodata.push_back(item(100 + i, DATASESS_ROLE_SENDER, 0, 1));
    /* one file carries an item error of the peer's that no completion knows */
    files[2]->err = VREL_ERR_FILE_OTHER;

    std::atomic<bool> done{false};
    std::thread transmitter;
    std::thread handler;
    struct Joiner {
        std::atomic<bool> &done;
        std::thread &a, &b;
        ~Joiner() {
            done.store(true);
            if (a.joinable())
                a.join();
            if (b.joinable())
                b.join();
        }
    } joiner{done, transmitter, handler};
    transmitter = std::thread([&] {
        while (!done.load()) {
            ASSERT_EQ(source_drain_req_events(ds_.sess()), 0);
            std::vector<vrel_xfer_t *> stop;
            stop.swap(fake_.tx_to_stop);
            for (vrel_xfer_t *x : stop)
                ASSERT_EQ(source_data_transmission_stopped(ds_.sess(), x), 0);
            std::this_thread::yield();
        }
    });
    handler = std::thread([&] {
        for (datasess_t *d : nodata)
            ASSERT_GT(vrel_ds_post_rsp(ds_.s, EVQ_SOURCE_XMIT_NOXFER_DISP_DONE, d), 0);
    });

    for (uint32_t i = 0; i < kFiles; i++) {
        ASSERT_GT(post_req(EVQ_SOURCE_XMIT, files[i]), 0);
        if (i % 2 == 0) { /* odd ds ids: abort them after their start */
            ASSERT_GT(post_req(EVQ_SOURCE_XMIT_ABORT, id(files[i]->ds_id)), 0);
        }
    }

    std::vector<eventq_event_t *> got;
    {
        zv::mutex_guard g(&ds_.s->ds_mutex);
        while (got.size() < kFiles + kNoData) {
            eventq_event_t *ev = eventq_rsp_fetch(vrel_ds_eventq_of(ds_.sess()));
            if (ev != nullptr) {
                got.push_back(ev);
                continue;
            }
            ASSERT_NE(zv_cond_timedwait_ms(&ds_.s->task_cond, 60000), ETIMEDOUT);
        }
    }
    done.store(true);
    transmitter.join();
    handler.join();

    std::vector<uint32_t> even_stops, nodata_seen, all;
    for (size_t i = 0; i < got.size(); i++) {
        if (i > 0) {
            EXPECT_GT(got[i]->id, got[i - 1]->id);
        }
        auto *d = static_cast<datasess_t *>(got[i]->data);
        all.push_back(d->ds_id);
        if (got[i]->type == EVQ_SOURCE_XMIT_STOPPED && d->ds_id % 2 == 0)
            even_stops.push_back(d->ds_id);
        if (got[i]->type == EVQ_SOURCE_XMIT_NOXFER_DISP_DONE)
            nodata_seen.push_back(d->ds_id);
    }
    for (eventq_event_t *ev : got)
        eventq_event_free(ev);
    EXPECT_TRUE(std::is_sorted(even_stops.begin(), even_stops.end()));
    EXPECT_EQ(even_stops.size(), kFiles / 2);
    EXPECT_TRUE(std::is_sorted(nodata_seen.begin(), nodata_seen.end()));
    EXPECT_EQ(nodata_seen.size(), kNoData);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::unique(all.begin(), all.end()), all.end()); /* each once */

    EXPECT_EQ(fake_.tx_started.size(), kFiles);
    EXPECT_TRUE(std::is_sorted(fake_.tx_started.begin(), fake_.tx_started.end()));
    ASSERT_EQ(fake_.tx_aborted.size(), kFiles / 2);
    for (const auto &a : fake_.tx_aborted) {
        EXPECT_EQ(a.first % 2, 1u);
        EXPECT_EQ(a.second, VREL_E_EXTERNAL_ABORT);
    }
    EXPECT_EQ(dbfmap_count(&ds_.s->dbfmap_rec), 0u);
    /* The peer's item error stays the item's; its transfer record names a file abort. */
    EXPECT_EQ(files[2]->err, VREL_ERR_FILE_OTHER);
    EXPECT_EQ(files[2]->xfer->errcode, VREL_E_EXTERNAL_ABORT);
    EXPECT_EQ(files[2]->xfer->errcode2, VREL_ERR_FILE_OTHER);
    EXPECT_EQ(files[0]->err, VREL_E_EXTERNAL_ABORT);
}

/* A file the transmitter refuses leaves the map again; the error comes back. */
TEST_F(Glue, StartFailureLeavesTheMap) {
    datasess_t *a = item(1, DATASESS_ROLE_SENDER, 1, 5);
    datasess_t *b = item(2, DATASESS_ROLE_SENDER, 6, 5);
    fake_.tx_fail_id = 2;
    ASSERT_GT(post_req(EVQ_SOURCE_XMIT, a), 0);
    ASSERT_GT(post_req(EVQ_SOURCE_XMIT, b), 0);
    ASSERT_GT(post_req(EVQ_SOURCE_XMIT_CANCEL, strdup("/src")), 0);
    EXPECT_EQ(source_drain_req_events(ds_.sess()), 5);
    EXPECT_EQ(dbfmap_count(&ds_.s->dbfmap_rec), 1u);
    EXPECT_EQ(dbfmap_search_xfer(&ds_.s->dbfmap_rec, 1), a->xfer);
    EXPECT_EQ(b->xfer->dbfmap_index, -1);
    EXPECT_EQ(a->xfer->first_block, 1u);
    EXPECT_EQ(a->xfer->last_block, 5u);
    EXPECT_EQ(a->xfer->block_count, 5u);
    EXPECT_EQ(a->xfer->fsize, 5000u);
    EXPECT_EQ(a->xfer->session, ds_.sess());
    /* The rest of the queue is still there. */
    EXPECT_EQ(source_drain_req_events(ds_.sess()), 0);
    EXPECT_EQ(fake_.cancels, std::vector<std::string>{"/src"});

    /* Events the transmitter cannot handle. */
    ASSERT_GT(post_req(EVQ_SOURCE_XMIT, nullptr), 0);
    EXPECT_EQ(source_drain_req_events(ds_.sess()), -1);
    ASSERT_GT(post_req(EVQ_SOURCE_XMIT_STOPPED, a), 0);
    EXPECT_EQ(source_drain_req_events(ds_.sess()), -1);
    EXPECT_EQ(evh_data_transmission_add_source(nullptr, a), -1);

    /* The last block out: the next item the loop admits starts at once. */
    datasess_t *c = item(3, DATASESS_ROLE_SENDER, 11, 5);
    fake_.next_to_run = c;
    EXPECT_EQ(source_data_transmitted_lastblock(ds_.sess(), a->xfer), 0);
    EXPECT_EQ(dbfmap_search_xfer(&ds_.s->dbfmap_rec, 3), c->xfer);
    EXPECT_EQ(source_data_transmitted_lastblock(nullptr, a->xfer), -1);
    EXPECT_EQ(source_data_transmission_stopped(ds_.sess(), nullptr), -1);
}

/* A map with all 32 entries taken refuses a start. */
TEST_F(Glue, FullMapRefusesAStart) {
    for (uint32_t i = 1; i <= DBFMAP_SIZE; i++)
        ASSERT_EQ(
            evh_data_transmission_add_source(ds_.sess(), item(i, DATASESS_ROLE_SENDER, i * 10, 2)),
            0);
    datasess_t *extra = item(50, DATASESS_ROLE_SENDER, 1000, 2);
    EXPECT_EQ(evh_data_transmission_add_source(ds_.sess(), extra), -1);
    EXPECT_EQ(fake_.tx_started.size(), static_cast<size_t>(DBFMAP_SIZE));
}

/*
 * The loops always start an item on their own session: a NULL one is an
 * internal fault, and both sides say so in the error log, not only with
 * debug lines on.
 */
TEST_F(Glue, NullSessionAtStartIsAnError) {
    struct Row {
        const char *fn;
        int (*start)(vrel_session_t *, datasess_t *);
        uint32_t role;
    };
    const Row rows[] = {
        {"evh_data_transmission_add_source", evh_data_transmission_add_source,
         DATASESS_ROLE_SENDER},
        {"evh_data_reception_add_sink", evh_data_reception_add_sink, DATASESS_ROLE_RECEIVER},
    };
    uint32_t id = 60;
    for (const Row &r : rows) {
        zvtest::LogCapture logs(false);
        datasess_t *ds = item(id++, r.role, 1, 2);
        EXPECT_EQ(r.start(nullptr, ds), -1) << r.fn;
        EXPECT_EQ(logs.count(std::string("ERR ") + r.fn + ": ERROR NULL session"), 1u) << r.fn;
        EXPECT_EQ(ds->xfer->dbfmap_index, -1) << r.fn;
    }
    EXPECT_EQ(dbfmap_count(&ds_.s->dbfmap_rec), 0u);
}

TEST(GlueCodes, AbortCodesAndBlockCounts) {
    struct Row {
        int item_err;
        int code;
    } rows[] = {
        {0, 34},    {34, 34}, {35, 35}, {37, 37}, {59, 59},    {60, 60},
        {68, 68},   {90, 90}, {91, 91}, {92, 92}, {108, 108},  {109, 109},
        {110, 110}, {27, 34}, {28, 34}, {18, 34}, {-2009, 34}, {-1003, 34},
    };
    for (const Row &r : rows)
        EXPECT_EQ(vrel_ds_item_abort_errcode(r.item_err), r.code) << r.item_err;
    EXPECT_EQ(vrel_xfer_abort_errcode(34), 1);
    EXPECT_EQ(vrel_xfer_abort_errcode(90), 0);

    vrel_session_t s = {};
    s.block_size = 1000;
    EXPECT_EQ(calc_block_count(&s, 0), 0u);
    EXPECT_EQ(calc_block_count(&s, 1000), 1u);
    EXPECT_EQ(calc_block_count(&s, 1001), 2u);
    s.csum_mode = 1;
    EXPECT_EQ(calc_block_count(&s, 1001), 3u);
    EXPECT_EQ(calc_block_count(nullptr, 1001), 0u);
}

/* ---- Receiver -------------------------------------------------------------- */

/* Request events of the receiver, one per call, and what each does. */
TEST_F(Glue, ReceiverRequestEvents) {
    vrel_session_t *s = ds_.sess();
    datasess_t *a = item(11, DATASESS_ROLE_RECEIVER, 1, 4);
    datasess_t *b = item(12, DATASESS_ROLE_RECEIVER, 5, 4);
    datasess_t *c = item(13, DATASESS_ROLE_RECEIVER, 9, 4);
    for (datasess_t *d : {a, b, c})
        ASSERT_NE(vrel_ds_rcv_attach(d), nullptr);

    ASSERT_GT(post_req(EVQ_SINK_RECV, a), 0);
    EXPECT_EQ(sink_check_one_req_event(s), 0); /* the receiver takes no events yet */
    EXPECT_TRUE(fake_.rx_started.empty());
    ds_.s->evq_glue.rcv_events = 5;
    vrel_flag_set(&s->rx_idle, 1);
    EXPECT_EQ(sink_check_one_req_event(s), 6);
    EXPECT_EQ(s->rx_idle, 0);
    EXPECT_EQ(sink_check_one_req_event(s), 5); /* nothing pending */
    EXPECT_EQ(dbfmap_search_xfer(&ds_.s->dbfmap_rec, 11), a->xfer);

    /* The peer failed file b with its own code: the abort uses a file code. */
    ASSERT_GT(post_req(EVQ_SINK_RECV, b), 0);
    ASSERT_GT(post_req(EVQ_SINK_RECV, c), 0);
    b->err = VREL_ERR_FILE_EACCES;
    ASSERT_GT(post_req(EVQ_SINK_RECV_ABORT, id(12)), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(sink_check_one_req_event(s), 6);
    ASSERT_EQ(fake_.rx_aborted.size(), 1u);
    EXPECT_EQ(fake_.rx_aborted[0], (std::pair<uint32_t, int>{12, VREL_E_EXTERNAL_ABORT}));

    /* All blocks written, posted from another thread (the disk writer). */
    std::thread writer([&] {
        EXPECT_EQ(sink_data_allblocks_written(s, a->xfer), 0);
        EXPECT_EQ(sink_data_allblocks_written(s, b->xfer), 0);
        EXPECT_EQ(sink_data_allblocks_written(s, c->xfer), 0);
    });
    writer.join();
    EXPECT_EQ(sink_check_one_req_event(s), 6);
    EXPECT_EQ(sink_check_one_req_event(s), 6);
    EXPECT_EQ(sink_check_one_req_event(s), -1); /* c's done check fails */
    EXPECT_EQ(fake_.rx_done, (std::vector<uint32_t>{11, 12, 13}));
    EXPECT_EQ(fake_.rx_settled, std::vector<uint32_t>{12}); /* only the aborted one */
    EXPECT_EQ(a->rcv->download_complete, 1u);

    /* Cancels: by name (the name is freed either way), and a running download. */
    ASSERT_GT(post_req(EVQ_SINK_RECV_CANCEL, strdup("keep")), 0);
    ASSERT_GT(post_req(EVQ_SINK_RECV_CANCEL, strdup("dst/f")), 0);
    datasess_t *d = item(14, DATASESS_ROLE_RECEIVER, 13, 4);
    vrel_ds_rcv_attach(d);
    ASSERT_GT(post_req(EVQ_SINK_RECV, d), 0);
    ASSERT_GT(post_req(EVQ_SINK_RECV_CANCEL2, id(11)), 0); /* complete: left alone */
    ASSERT_GT(post_req(EVQ_SINK_RECV_CANCEL2, id(14)), 0);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(sink_check_one_req_event(s), 6);
    EXPECT_EQ(fake_.cancels, (std::vector<std::string>{"keep", "dst/f"}));
    EXPECT_EQ(fake_.validation, (std::vector<std::pair<uint32_t, int>>{{14, 40}}));
    EXPECT_EQ(fake_.rx_aborted.back().first, 14u);

    /* Events the receiver cannot handle. */
    ASSERT_GT(post_req(EVQ_SINK_RECV_STOPPED, a), 0);
    EXPECT_EQ(sink_check_one_req_event(s), -1);
    ASSERT_GT(post_req(EVQ_SINK_RECV, nullptr), 0);
    EXPECT_EQ(sink_check_one_req_event(s), -1);
    EXPECT_EQ(sink_data_allblocks_written(nullptr, a->xfer), -1);

    /* A registration the receiver refuses leaves the map again. */
    datasess_t *bad = item(99, DATASESS_ROLE_RECEIVER, 100, 2);
    ASSERT_GT(post_req(EVQ_SINK_RECV, bad), 0);
    EXPECT_EQ(sink_check_one_req_event(s), -7);
    EXPECT_EQ(dbfmap_search_dsid(&ds_.s->dbfmap_rec, 99), -1);
}

/*
 * An event naming a file may be handled after the file ended and the loop freed its item: the
 * abort and the disk writer may both announce the file's last block written, and a threshold
 * cancel may cross the file's end. The late event touches neither the freed record nor an item
 * started since (the pool hands the record just freed out first), and it does not stop the
 * receiver.
 */
TEST_F(Glue, LateEventAfterItsFileEnded) {
    struct Row {
        const char *name;
        bool cancel; /* the late event: a running download's cancel, else a second announcement */
        bool next;   /* another file starts before the late event is handled */
    };
    const Row rows[] = {
        {"all blocks written twice", false, false},
        {"all blocks written twice, another file started", false, true},
        {"cancel crossing the end", true, false},
        {"cancel crossing the end, another file started", true, true},
    };
    vrel_session_t *s = ds_.sess();
    dbfmap_t *map = &ds_.s->dbfmap_rec;
    eventq_t *q = vrel_ds_eventq_of(s);
    ds_.s->evq_glue.rcv_events = 1;
    fake_.end_on_done = true;
    uint32_t ds_id = 40;
    uint64_t first = 1;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const uint32_t ended_id = ds_id++;
        datasess_t *ended = ds_.item(ended_id, DATASESS_ROLE_RECEIVER, first, 4);
        first += 4;
        ASSERT_NE(vrel_ds_rcv_attach(ended), nullptr);
        ASSERT_EQ(evh_data_reception_add_sink(s, ended), 0);
        ASSERT_EQ(sink_data_allblocks_written(s, ended->xfer), 0);
        if (r.cancel)
            ASSERT_EQ(sink_cancel_running_ds(ended, VREL_E_VALIDATION_THRESHOLD), 0);
        else
            ASSERT_EQ(sink_data_allblocks_written(s, ended->xfer), 0);
        ASSERT_EQ(eventq_req_qlen(q), 2u);

        EXPECT_EQ(sink_check_one_req_event(s), 2);
        ASSERT_FALSE(fake_.rx_done.empty());
        EXPECT_EQ(fake_.rx_done.back(), ended_id);
        EXPECT_EQ(dbfmap_search_dsid(map, ended_id), -1);
        datasess_free(ended); /* the loop retires the file */

        datasess_t *next = nullptr;
        if (r.next) {
            next = item(ds_id++, DATASESS_ROLE_RECEIVER, first, 4);
            first += 4;
            ASSERT_NE(vrel_ds_rcv_attach(next), nullptr);
            ASSERT_EQ(evh_data_reception_add_sink(s, next), 0);
        }
        const size_t done = fake_.rx_done.size();
        const size_t settled = fake_.rx_settled.size();
        const size_t aborted = fake_.rx_aborted.size();
        const size_t validated = fake_.validation.size();
        EXPECT_EQ(sink_check_one_req_event(s), 2);
        EXPECT_EQ(eventq_req_qlen(q), 0u);
        EXPECT_EQ(fake_.rx_done.size(), done);
        EXPECT_EQ(fake_.rx_settled.size(), settled);
        EXPECT_EQ(fake_.rx_aborted.size(), aborted);
        EXPECT_EQ(fake_.validation.size(), validated);
        if (next != nullptr) {
            EXPECT_EQ(next->rcv->download_complete, 0u);
            EXPECT_EQ(next->xfer->aborted, 0);
            EXPECT_EQ(dbfmap_search_xfer(map, next->ds_id), next->xfer);
        }
    }
}

/* In flush mode pending request events are dropped without being handled. */
TEST_F(Glue, FlushDropsPendingEvents) {
    vrel_session_t *s = ds_.sess();
    datasess_t *a = item(21, DATASESS_ROLE_RECEIVER, 1, 4);
    ds_.s->evq_glue.rcv_events = 1;
    ASSERT_GT(post_req(EVQ_SINK_RECV, a), 0);
    ASSERT_GT(post_req(EVQ_SINK_RECV_CANCEL, strdup("x")), 0);
    ASSERT_GT(post_req(EVQ_SINK_RECV_ABORT, id(21)), 0);
    EXPECT_EQ(sink_flush_req_events(s), 0);
    EXPECT_EQ(eventq_req_qlen(vrel_ds_eventq_of(s)), 0u);
    EXPECT_TRUE(fake_.rx_started.empty());
    EXPECT_TRUE(fake_.cancels.empty());
    ASSERT_GT(post_req(EVQ_SINK_RECV, a), 0);
    EXPECT_EQ(sink_check_one_req_event(s), 0);
    EXPECT_TRUE(fake_.rx_started.empty());

    /* Also while the receiver never took events. */
    ds_.s->evq_glue.rcv_events = 0;
    ASSERT_GT(post_req(EVQ_SINK_RECV, a), 0);
    EXPECT_EQ(sink_flush_req_events(s), 0);
    EXPECT_EQ(eventq_req_qlen(vrel_ds_eventq_of(s)), 0u);
}

/* A file whose reception stopped leaves the map and gives back its bitmap and cache. */
TEST_F(Glue, ReceptionStopped) {
    vrel_session_t *s = ds_.sess();
    datasess_t *a = item(31, DATASESS_ROLE_RECEIVER, 1, 4);
    ds_.s->evq_glue.rcv_events = 1;
    ASSERT_EQ(evh_data_reception_add_sink(s, a), 0);
    EXPECT_EQ(a->xfer->dbfmap_index, 0);
    a->xfer->bitmap = static_cast<uint8_t *>(calloc(4, 1));
    int cache = 0;
    a->xfer->file_cache = &cache;
    a->xfer->errcode = VREL_E_DISK_WRITE;
    ASSERT_EQ(sink_data_reception_stopped(s, a->xfer), 0);
    EXPECT_EQ(a->xfer->dbfmap_index, -1);
    EXPECT_EQ(dbfmap_count(&ds_.s->dbfmap_rec), 0u);
    EXPECT_EQ(a->xfer->bitmap, nullptr);
    EXPECT_EQ(fake_.fcache_destroyed, 1);
    EXPECT_EQ(fake_.parentdir_saved, 1);
    EXPECT_EQ(a->err, VREL_E_DISK_WRITE);
    EXPECT_EQ(sink_data_reception_stopped(s, nullptr), -1);

    /* A file decrypted on arrival takes the key, nonce and context of its item. */
    datasess_t *b = item(32, DATASESS_ROLE_RECEIVER, 5, 4);
    vrel_ds_rcv_t *rcv = vrel_ds_rcv_attach(b);
    rcv->decrypt = 1;
    memset(rcv->key, 7, sizeof(rcv->key));
    memset(rcv->nonce, 9, sizeof(rcv->nonce));
    ASSERT_EQ(evh_data_reception_add_sink(s, b), 0);
    EXPECT_EQ(b->xfer->decrypt, 1);
    EXPECT_EQ(b->xfer->key[15], 7);
    EXPECT_EQ(b->xfer->nonce[0], 9);
    EXPECT_EQ(evh_data_reception_add_sink(nullptr, b), -1);
}

} // namespace
