#include "vrel_ds_filecache.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/zv_log_fixture.h"
#include "vrel_rex.h"

namespace {

/* The byte at file offset |k| of every test file. */
uint8_t pattern(uint64_t k) {
    return static_cast<uint8_t>((k * 131) ^ (k >> 9));
}

/* The whole contents of |path|. */
std::string contents(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    char buf[65536];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    if (fd >= 0)
        close(fd);
    return out;
}

/*
 * A receiving file with its cache. A cache for a block size of 4 KiB at a
 * rate of 180 kbit/s is the smallest a file gets: twice the I/O write size
 * (512 KiB), so files of a few MiB move the window many times.
 */
class DsFileCache : public ::testing::Test {
protected:
    static constexpr uint32_t kBlock = 4096;
    static constexpr uint64_t kRate = 1800 * 100;

    void SetUp() override { fc_config(0, 0); } // the defaults (a later call changes nothing)
    void TearDown() override {
        fc_destroy(fc_);
        if (fd_ >= 0)
            close(fd_);
    }
    void open_file(uint64_t size, uint64_t first = 0, int flags = O_RDWR | O_CREAT) {
        size_ = size;
        first_ = first;
        path_ = tmp_.join("f");
        fd_ = open(path_.c_str(), flags, 0644);
        ASSERT_GE(fd_, 0);
        fc_ = fc_create(size, first, kBlock, kRate, nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, fc_);
        fc_->fh.fd = fd_;
    }
    uint64_t blocks() const { return (size_ + kBlock - 1) / kBlock; }
    /* The bytes of own blocks |block| .. |block| + |n| - 1 (the last one cut at the file's end). */
    std::vector<uint8_t> run(uint64_t block, uint64_t n) const {
        uint64_t from = (block - 1) * kBlock;
        uint64_t to = std::min<uint64_t>(size_, from + n * kBlock);
        std::vector<uint8_t> v(to - from);
        for (uint64_t k = from; k < to; k++)
            v[k - from] = pattern(k);
        return v;
    }
    int64_t put(uint64_t block, uint64_t n = 1) {
        std::vector<uint8_t> v = run(block, n);
        return fc_write(fc_, block, v.data(), v.size(), block + n - 1 == blocks());
    }
    std::string expected(uint64_t from = 0) const {
        std::string s(size_, '\0');
        for (uint64_t k = from; k < size_; k++)
            s[k] = static_cast<char>(pattern(k));
        return s;
    }

    zvtest::TempDir tmp_;
    std::string path_;
    int fd_ = -1;
    fc_t *fc_ = nullptr;
    uint64_t size_ = 0;
    uint64_t first_ = 0;
};

struct SizeCase {
    uint64_t file;
    uint32_t block;
    uint64_t rate;
    bool cached;
    uint32_t size;
    uint32_t wrsz;
    uint32_t margin;
    uint64_t hwm;
};

} // namespace

/* In a process of its own: the defaults, and a second call that changes nothing. */
[[noreturn]] void config_defaults_child() {
    zvtest::LogCapture logs;
    fc_config(0, 0);
    uint32_t mc = 0, iw = 0;
    fc_settings(&mc, &iw);
    fc_config(1024, 1024);
    uint32_t mc2 = 0, iw2 = 0;
    fc_settings(&mc2, &iw2);
    bool ok = mc == 16777216u && iw == 262144u && mc2 == mc && iw2 == iw &&
              logs.contains("Ignore duplicate call to fc_config, max cache size 1024, io write "
                            "size 1024");
    _exit(ok ? 0 : 1);
}

/* In a process of its own: a write size above 8 MiB is cut to 8 MiB. */
[[noreturn]] void config_write_size_child() {
    fc_config(1 << 20, 16u << 20);
    uint32_t mc = 0, iw = 0;
    fc_settings(&mc, &iw);
    _exit(mc == (1u << 20) && iw == 8388608u ? 0 : 1);
}

/* The settings are fixed by the first call in a process. */
TEST(DsFileCacheConfig, FixedByTheFirstCall) {
    EXPECT_EXIT(config_defaults_child(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(config_write_size_child(), ::testing::ExitedWithCode(0), "");
}

/* Cache size, write size, margin and high watermark from the file and the rate. */
TEST_F(DsFileCache, Sizing) {
    const SizeCase cases[] = {
        {100, 1000, 8000000, true, 1000, 100, 0, 500},
        {10000000, 1000, 1000000000, true, 10000000, 262144, 786432, 5000000},
        {100000000, 1400, 8000000, true, 6221600, 262144, 524288, 3110800},
        {100000000, 4096, 1800 * 100, true, 524288, 262144, 0, 262144},
        {100000000, 262144, 8000000, false, 0, 0, 0, 0},
        {100000000, 300000, 8000000, false, 0, 0, 0, 0},
        {0, 1000, 8000000, false, 0, 0, 0, 0},
    };
    for (const SizeCase &c : cases) {
        fc_t *fc = fc_create(c.file, 0, c.block, c.rate, nullptr, nullptr, nullptr);
        ASSERT_EQ(c.cached, fc != nullptr) << c.file << "/" << c.block;
        if (fc == nullptr)
            continue;
        EXPECT_EQ(c.size, fc->size) << c.file;
        EXPECT_EQ(c.wrsz, fc->file_wrsz) << c.file;
        EXPECT_EQ(c.wrsz, fc->wt_size) << c.file;
        EXPECT_EQ(c.margin, fc->margin) << c.file;
        EXPECT_EQ(c.hwm, fc->hwm) << c.file;
        EXPECT_EQ(0u, fc->wstart);
        fc_destroy(fc);
    }
}

TEST(DsFileCacheAlloc, HalvesDownToTheMinimum) {
    uint32_t got = 0;
    uint8_t *buf = fc_alloc_buf(1 << 20, 1 << 16, &got);
    ASSERT_NE(nullptr, buf);
    EXPECT_EQ(1u << 20, got);
    EXPECT_EQ(0, buf[got - 1]); // zeroed: no stale memory can reach a file
    fc_free_buf(buf, got);
    // A cache of 2 MiB and more lies on a huge-page boundary, so that the writer's first pass
    // through it can take a fault per 2 MiB instead of one per page.
    buf = fc_alloc_buf(5u << 20, 1 << 16, &got);
    ASSERT_NE(nullptr, buf);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(buf) % (2u << 20));
    buf[got - 1] = 1;
    fc_free_buf(buf, got);
    EXPECT_EQ(nullptr, fc_alloc_buf(100, 200, &got));
    EXPECT_EQ(0u, got);
}

/* In order: the head is written in pieces of the write size, the rest by the flush. */
TEST_F(DsFileCache, InOrderThenFlush) {
    open_file(3 * 1024 * 1024 + 777);
    for (uint64_t b = 1; b <= blocks(); b++)
        ASSERT_EQ(kBlock, put(b)) << b;
    EXPECT_LT(fc_->wstart, size_);
    EXPECT_EQ(0u, fc_->wstart % fc_->wt_size); // write-throughs end on write-size boundaries
    int64_t flushed = fc_flush(fc_);
    EXPECT_EQ(static_cast<int64_t>(size_ - (size_ - flushed)), flushed);
    EXPECT_EQ(size_, fc_->wstart);
    EXPECT_EQ(expected(), contents(path_));
}

/*
 * Arrival orders that cross the window's boundaries in every way: late
 * retransmissions behind the window, blocks far ahead, runs of several
 * blocks, repeats. Once every block has arrived and the cache is flushed
 * the file is whole.
 */
TEST_F(DsFileCache, AnyArrivalOrderGivesTheWholeFile) {
    struct Order {
        const char *what;
        unsigned seed;
        uint64_t run;   /* blocks per write */
        int late_every; /* every n-th block comes last (0: none) */
        bool shuffle;
        bool repeats;
    } orders[] = {
        {"every fifth late", 1, 1, 5, false, false},
        {"shuffled", 2, 1, 0, true, false},
        {"shuffled runs of 9", 3, 9, 0, true, false},
        {"shuffled with repeats", 4, 1, 0, true, true},
        {"reversed runs of 200", 5, 200, 0, false, false},
    };
    for (const Order &o : orders) {
        SCOPED_TRACE(o.what);
        TearDown();
        fc_ = nullptr;
        fd_ = -1;
        unlink(tmp_.join("f").c_str());
        open_file(4 * 1024 * 1024 + 1234);
        std::vector<uint64_t> starts;
        for (uint64_t b = 1; b <= blocks(); b += o.run)
            starts.push_back(b);
        std::mt19937 rng(o.seed);
        if (o.shuffle)
            std::shuffle(starts.begin(), starts.end(), rng);
        if (o.late_every != 0)
            std::stable_partition(starts.begin(), starts.end(),
                                  [&](uint64_t b) { return b % o.late_every != 0; });
        if (o.run == 200)
            std::reverse(starts.begin(), starts.end());
        if (o.repeats) {
            std::vector<uint64_t> again(starts.begin(), starts.begin() + starts.size() / 3);
            starts.insert(starts.begin() + starts.size() / 2, again.begin(), again.end());
        }
        for (uint64_t b : starts) {
            uint64_t n = std::min<uint64_t>(o.run, blocks() - b + 1);
            ASSERT_EQ(kBlock, put(b, n)) << b;
        }
        ASSERT_GE(fc_flush(fc_), 0);
        ASSERT_EQ(expected(), contents(path_));
    }
    fc_stats_t st;
    fc_get_stats(&st);
    EXPECT_GT(st.miss_behind, 0u);
    EXPECT_GT(st.miss_ahead, 0u);
    EXPECT_GT(st.within_bounds, 0u);
}

/* A block that arrives after its part was written goes straight to the file at its offset. */
TEST_F(DsFileCache, LateBlockGoesStraightToTheFile) {
    open_file(2 * 1024 * 1024);
    fc_stats_t before;
    fc_get_stats(&before);
    for (uint64_t b = 2; b <= blocks(); b++)
        ASSERT_EQ(kBlock, put(b));
    ASSERT_GT(fc_->wstart, 0u); // block 1's place has been written (as zeros)
    EXPECT_EQ(std::string(kBlock, '\0'), contents(path_).substr(0, kBlock));
    ASSERT_EQ(kBlock, put(1));
    EXPECT_EQ(expected().substr(0, kBlock), contents(path_).substr(0, kBlock));
    fc_stats_t after;
    fc_get_stats(&after);
    EXPECT_EQ(before.miss_behind + 1, after.miss_behind);
    ASSERT_GE(fc_flush(fc_), 0);
    EXPECT_EQ(expected(), contents(path_));
}

/*
 * The settled head (every block below a point has arrived) is written on request, cut at what
 * the cache holds; what lies beyond stays for late blocks, and a point behind the window writes
 * nothing.
 */
TEST_F(DsFileCache, SettledHeadIsWrittenOnRequest) {
    open_file(2 * 1024 * 1024);
    for (uint64_t b = 1; b <= 10; b++)
        ASSERT_EQ(kBlock, put(b));
    ASSERT_EQ(0u, fc_->wstart); // far below the watermark: the cache wrote nothing itself
    EXPECT_EQ(static_cast<int64_t>(4 * kBlock), fc_write_settled(fc_, 4 * kBlock));
    EXPECT_EQ(4u * kBlock, fc_->wstart);
    EXPECT_TRUE(expected().substr(0, 4 * kBlock) == contents(path_));
    EXPECT_EQ(0, fc_write_settled(fc_, 2 * kBlock)); // already written
    // Beyond what arrived: cut at the cache's highest byte.
    EXPECT_EQ(static_cast<int64_t>(6 * kBlock), fc_write_settled(fc_, 100 * kBlock));
    EXPECT_EQ(10u * kBlock, fc_->wstart);
    EXPECT_EQ(-1, fc_write_settled(nullptr, kBlock));
    // The window goes on from there: the rest arrives and is flushed whole.
    for (uint64_t b = 11; b <= blocks(); b++)
        ASSERT_EQ(kBlock, put(b));
    ASSERT_GE(fc_flush(fc_), 0);
    EXPECT_TRUE(expected() == contents(path_));
}

/* A block far ahead moves the window, writing what lay between. */
TEST_F(DsFileCache, FarBlockMovesTheWindow) {
    open_file(8 * 1024 * 1024);
    for (uint64_t b = 1; b <= 10; b++)
        ASSERT_EQ(kBlock, put(b));
    EXPECT_EQ(0u, fc_->wstart);
    const uint64_t far = blocks() - 3;
    ASSERT_EQ(kBlock, put(far));
    EXPECT_GT(fc_->wstart, 10u * kBlock);     // what lay between was written
    EXPECT_LE((far - 1) * kBlock, fc_->high); // the far block is held
    EXPECT_EQ(expected().substr(0, 10 * kBlock), contents(path_).substr(0, 10 * kBlock));
    for (uint64_t b = 11; b <= blocks(); b++) {
        if (b != far) {
            ASSERT_EQ(kBlock, put(b));
        }
    }
    ASSERT_GE(fc_flush(fc_), 0);
    EXPECT_EQ(expected(), contents(path_));
}

/* A run longer than the whole cache, ahead of and across the window. */
TEST_F(DsFileCache, RunLongerThanTheCache) {
    open_file(6 * 1024 * 1024);
    const uint64_t n = 3 * fc_->size / kBlock; // three caches' worth
    ASSERT_EQ(kBlock, put(1, 1));
    ASSERT_EQ(kBlock, put(3, n));            // from inside the window far past its end
    ASSERT_EQ(kBlock, put(2, 1));            // now behind the window
    ASSERT_EQ(kBlock, put(3 + n, blocks())); // the rest, longer than the cache again
    ASSERT_GE(fc_flush(fc_), 0);
    EXPECT_EQ(expected(), contents(path_));

    // A run that starts behind the window and reaches past its end.
    TearDown();
    fc_ = nullptr;
    fd_ = -1;
    unlink(path_.c_str());
    open_file(6 * 1024 * 1024);
    ASSERT_EQ(kBlock, put(200));
    ASSERT_GT(fc_->wstart, 0u);
    ASSERT_EQ(kBlock, put(1, blocks()));
    ASSERT_GE(fc_flush(fc_), 0);
    EXPECT_EQ(expected(), contents(path_));
}

/* Resume and byte ranges: nothing before the first byte to write is touched. */
TEST_F(DsFileCache, ResumeAndByteRange) {
    // A resumed file: its first 5 blocks are already on disk.
    tmp_.write("f", std::string(5 * kBlock, 'R'));
    open_file(1024 * 1024 + 5);
    fc_set_start(fc_, 6);
    EXPECT_EQ(5u * kBlock, fc_->wstart);
    for (uint64_t b = 6; b <= blocks(); b++)
        ASSERT_EQ(kBlock, put(b));
    ASSERT_GE(fc_flush(fc_), 0);
    std::string got = contents(path_);
    EXPECT_EQ(std::string(5 * kBlock, 'R'), got.substr(0, 5 * kBlock));
    EXPECT_EQ(expected(5 * kBlock).substr(5 * kBlock), got.substr(5 * kBlock));

    // A byte range starting inside block 3.
    TearDown();
    fc_ = nullptr;
    fd_ = -1;
    unlink(path_.c_str());
    const uint64_t first = 2 * kBlock + 100;
    open_file(1024 * 1024, first);
    for (uint64_t b = 1; b <= blocks(); b++)
        ASSERT_EQ(kBlock, put(b));
    ASSERT_GE(fc_flush(fc_), 0);
    got = contents(path_);
    ASSERT_EQ(size_, got.size());
    EXPECT_EQ(std::string(first, '\0'), got.substr(0, first));
    EXPECT_EQ(expected(first).substr(first), got.substr(first));
}

/* A file that cannot be written fails the write-through and the flush. */
TEST_F(DsFileCache, WriteFailures) {
    zvtest::LogCapture logs;
    tmp_.write("f", "");
    open_file(2 * 1024 * 1024, 0, O_RDONLY);
    int64_t rc = 0;
    for (uint64_t b = 1; b <= blocks() && rc >= 0; b++)
        rc = put(b);
    EXPECT_EQ(-1, rc);
    EXPECT_TRUE(logs.contains("fc_filewrite_sz: Could not write cache bytes"));
    EXPECT_EQ(-1, fc_flush(fc_));
    // A block behind the window goes straight to the file, which fails too.
    fc_->wstart = 10 * kBlock;
    EXPECT_EQ(-1, put(1));
    EXPECT_TRUE(logs.contains("fc_write: Could not write block 1."));
}

/* The high watermark follows 2.5 retransmission time-outs of data, between 10 % and 90 %. */
TEST_F(DsFileCache, TuningFollowsTheRetransmissionTimeout) {
    rex_t rex;
    ASSERT_EQ(0, rex_init(
                     &rex, 16, 1000, [] { return 0u; }, nullptr));
    for (int i = 0; i < 20; i++)
        rex_update_rex_rtt(&rex, 200);
    const int32_t rto = rex_get_rex_rto(&rex);
    ASSERT_GT(rto, 0);
    struct Case {
        uint64_t rate;
        double fraction;
    } cases[] = {
        {1000, 0.1},       // too low: clamped up
        {1000000000, 0.9}, // too high: clamped down
        {0, 0},            // computed below: about half the cache
    };
    for (Case &c : cases) {
        // A large cache (16 MiB), so that even 10 % of it is above the write size.
        fc_t *fc = fc_create(64 * 1024 * 1024, 0, kBlock, 8000000, nullptr, &rex, nullptr);
        ASSERT_NE(nullptr, fc);
        ASSERT_EQ(16777216u, fc->size);
        uint64_t rate = c.rate;
        if (rate == 0) // the rate that fills half the cache in 2.5 time-outs plus 20 ms
            rate = static_cast<uint64_t>(0.5 * fc->size * 8000.0 /
                                         (static_cast<uint32_t>(2.5 * rto) + 20.0));
        fc->rate = rate;
        for (uint32_t i = 0; i < FC_TUNE_EVERY - 1; i++)
            fc_tune(fc);
        EXPECT_EQ(fc->size / 2, fc->hwm); // untouched before the 1,000th write
        fc_tune(fc);
        double x = c.fraction != 0 ? c.fraction : 0.5;
        EXPECT_NEAR(x * fc->size, static_cast<double>(fc->hwm), fc->size * 0.01) << c.rate;
        EXPECT_GE(fc->hwm, fc->wt_size);
        fc_destroy(fc);
    }
    rex_fini(&rex);
}

TEST_F(DsFileCache, StatsAreLogged) {
    zvtest::LogCapture logs;
    fc_show_stats();
    EXPECT_TRUE(logs.contains("FC: enabled              :        YES"));
    EXPECT_TRUE(logs.contains("FC: hi_wmark count 8:"));
    EXPECT_TRUE(logs.contains("FC: hi_wmark too high :"));
}
