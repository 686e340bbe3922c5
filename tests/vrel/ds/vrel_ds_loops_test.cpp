// The occupancy of a receiving session's storage write path, as its disk-I/O rate module
// reads it:
//  - chunks handed to the storage writers and not yet taken count as used (a part-filled
//    chunk whole), the layer's memory limit for writing gives the total, and the queue's
//    delay is what is used times the time the last chunk took to write;
//  - a session without a storage instance reports nothing (the module stays idle);
//  - a slow disk, whose queue fills, lowers the session's rate, and the rate comes back once
//    the queue has drained.
// The storage is a real instance over local files whose writers the test runs itself, one
// chunk at a time, paced by the instance's own write-rate limit (the slow disk).
#include "vrel_ds_loops.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "pvcl.h"
#include "pvcl_direct.h"
#include "support/temp_dir.h"
#include "vrel_ds_item.h"
#include "vrel_ds_session.h"
#include "vrel_ds_sink.h"
#include "vrel_ds_sink_stage.h"
#include "vrel_rate.h"
#include "vrel_rate_io.h"

using zv_sink::_sink_pvcl_handler;

using zv_ds::_pvcl_occupied;

namespace {

constexpr uint32_t k_chunk = 65536;
constexpr uint32_t k_limit_chunks = 8;
// 100 ms for a whole chunk: a disk far slower than the session's target rate.
constexpr const char *k_slow_bps = "5242880";
constexpr uint64_t k_target = 100000000;

struct Fill {
    uint32_t used = 0, total = 0, delay_ms = 0;
};

Fill occupied(void *handle) {
    Fill f;
    _pvcl_occupied(handle, &f.used, &f.total, &f.delay_ms);
    return f;
}

// A receiving session that writes through a storage instance over a scratch folder, with
// the receiver's storage handler installed; the test is the storage's only writer.
class StoragePath : public ::testing::Test {
protected:
    void SetUp() override {
        s_ = std::make_unique<vrel_ds_session_t>();
        memset(s_.get(), 0, sizeof(vrel_ds_session_t));
        s_->sess.rates.policy = VREL_RM_POLICY_ADAPTIVE;
        s_->sess.rates.priority = VREL_RM_PRIORITY_NORMAL;
        s_->sess.rates.target_rate = k_target;
        ds_ = std::make_unique<datasess_t>();
        memset(ds_.get(), 0, sizeof(datasess_t));
        ds_->session = s_.get();

        const std::string limit = std::to_string(k_chunk * k_limit_chunks);
        overrides_ = {"pvcl_max_mem", limit, "pvcl_max_thr_wbps", k_slow_bps};
        std::vector<const char *> over;
        for (const std::string &o : overrides_)
            over.push_back(o.c_str());
        over.push_back(nullptr);
        pvcl_init_params_t p;
        memset(&p, 0, sizeof(p));
        p.docroot = tmp_.path().c_str();
        p.overrides = over.data();
        ASSERT_EQ(0, pvcl_create(&s_->storage_pvcl, pvcl_direct_init, &p, nullptr));
        ASSERT_EQ(0, pvcl_io_configure(s_->storage_pvcl, PVCL_DIR_WRITE, k_chunk, 0));
        vio_.token = ds_.get();
        ASSERT_EQ(0, pvcl_vio_openwrite_synchronous(s_->storage_pvcl, &vio_, "target", 0, 0,
                                                    nullptr, nullptr, nullptr));
        // Only chunk completions reach the handler from here on (the file is closed without
        // an event): the receiver's own handler, which times the writes.
        ASSERT_EQ(0, pvcl_set_event_handler(s_->storage_pvcl, _sink_pvcl_handler));
    }
    void TearDown() override {
        if (s_->storage_pvcl != nullptr) {
            (void)pvcl_vio_close(s_->storage_pvcl, &vio_, PVCL_CLOSE_FORCE | PVCL_CLOSE_NO_EVENT);
            pvcl_dispose(&s_->storage_pvcl);
        }
        if (set_made_)
            vrel_cleanup_all_rate_modules(&set_);
    }
    // Hands chunk |index| of |bytes| bytes to the storage writers.
    void queue(uint64_t index, size_t bytes) {
        pvcl_vio_req_t req;
        memset(&req, 0, sizeof(req));
        req.index = index;
        ASSERT_EQ(0, vio_.get(&vio_, &req));
        memset(req.iov->iov_base, static_cast<int>('a' + index % 26), bytes);
        req.iov->iov_len = bytes;
        ASSERT_EQ(0, vio_.put(&vio_, &req));
    }
    // The storage writes one queued chunk at its paced rate (the handler hears of it).
    void write_one() { ASSERT_EQ(0, pvcl_do_work(s_->storage_pvcl)); }
    // The session's disk-I/O rate module over its storage path, as a receiving session
    // through a storage instance sets it up.
    vrel_rate_module_t *io_module(float buf_min, float buf_target) {
        vrel_rate_module_set_init(&set_);
        set_made_ = true;
        params_.policy = VREL_RM_POLICY_ADAPTIVE;
        params_.priority = VREL_RM_PRIORITY_NORMAL;
        params_.target_rate = k_target;
        params_.r_est = k_target;
        vrel_rm_io_setup_t setup;
        memset(&setup, 0, sizeof(setup));
        setup.unit_size = k_chunk;
        setup.occupied = _pvcl_occupied;
        setup.handle = s_.get();
        setup.buf_min = buf_min;
        setup.buf_target = buf_target;
        setup.on = 1;
        setup.params = &params_;
        setup.base_rtt_ms = 10;
        vrel_error_t err;
        memset(&err, 0, sizeof(err));
        EXPECT_EQ(0, vrel_rate_module_io_init(&set_, &setup, &err, &s_->sess.io_module));
        return s_->sess.io_module;
    }
    // The module's proposal at the session's evaluation cycle, the session running at |rate|.
    uint64_t proposal(vrel_rate_module_t *m, uint64_t rate) {
        vrel_rm_io_eval_update(m, &params_, rate, nullptr);
        return m->rate_current;
    }

    zvtest::TempDir tmp_;
    std::vector<std::string> overrides_;
    std::unique_ptr<vrel_ds_session_t> s_;
    std::unique_ptr<datasess_t> ds_;
    pvcl_vio_t vio_ = {};
    vrel_rate_module_set_t set_;
    bool set_made_ = false;
    vrel_rate_module_params_t params_ = {};
};

TEST_F(StoragePath, ReportsTheChunksWaitingForTheDisk) {
    Fill f = occupied(s_.get());
    EXPECT_EQ(0u, f.used);
    EXPECT_EQ(k_limit_chunks, f.total);
    EXPECT_EQ(0u, f.delay_ms);

    for (uint64_t i = 0; i < 5; i++)
        queue(i, k_chunk);
    queue(5, 100); // part-filled: counts whole
    f = occupied(s_.get());
    EXPECT_EQ(6u, f.used);
    EXPECT_EQ(k_limit_chunks, f.total);
    EXPECT_EQ(0u, f.delay_ms) << "no chunk written yet: no write time known";

    // The worker's pacing holds the chunk's write to the rate (100 ms) and times that wait
    // itself, so the write's time is at least that on any machine.
    write_one();
    const uint32_t write_us = __atomic_load_n(&s_->storage_write_us, __ATOMIC_RELAXED);
    EXPECT_GT(write_us, 0u) << "the handler keeps the paced write's time";
    f = occupied(s_.get());
    EXPECT_EQ(5u, f.used);
    EXPECT_EQ(5u * write_us / 1000, f.delay_ms);
    EXPECT_GT(f.delay_ms, 0u);

    // Optional outputs.
    uint32_t used = 0;
    _pvcl_occupied(s_.get(), &used, nullptr, nullptr);
    EXPECT_EQ(5u, used);
    _pvcl_occupied(s_.get(), nullptr, nullptr, nullptr);
}

TEST(StorageOccupancy, NothingToReportWithoutAStorageInstance) {
    auto s = std::make_unique<vrel_ds_session_t>();
    memset(s.get(), 0, sizeof(vrel_ds_session_t));
    for (void *handle : {static_cast<void *>(nullptr), static_cast<void *>(s.get())}) {
        uint32_t used = 7, total = 7, delay = 7;
        _pvcl_occupied(handle, &used, &total, &delay);
        EXPECT_EQ(0u, used);
        EXPECT_EQ(0u, total);
        EXPECT_EQ(0u, delay);
    }
}

TEST_F(StoragePath, ASlowDiskLowersTheRateUntilItsQueueDrains) {
    vrel_rate_module_t *m = io_module(1, 2);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(k_target, proposal(m, k_target)) << "an empty queue leaves the rate alone";

    // The disk has not kept up: six of its eight chunks wait.
    for (uint64_t i = 0; i < 6; i++)
        queue(i, k_chunk);
    const uint64_t filled = proposal(m, k_target);
    EXPECT_LT(filled, k_target / 2) << "the rate scales with the room left in front of the disk";

    // Each slow write tells the module how long the queue takes to go.
    write_one();
    const uint64_t slowed = proposal(m, filled);
    EXPECT_LT(slowed, k_target);
    EXPECT_GT(slowed, 0u);

    for (int i = 0; i < 5; i++)
        write_one();
    EXPECT_EQ(0u, occupied(s_.get()).used);
    EXPECT_EQ(k_target, proposal(m, slowed)) << "a drained queue gives the rate back";
}

} // namespace
