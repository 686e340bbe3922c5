#include "vrel_ds_ring.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#include "support/populate_refused.h"
#include "support/pread_interpose.h"
#include "support/resume_record.h"
#include "support/temp_dir.h"
#include "support/write_interpose.h"
#include "support/zv_log_fixture.h"
#include "vrel_drx.h"
#include "vrel_ds_bufmem.h"
#include "vrel_ds_filecache.h"
#include "vrel_ds_item.h"
#include "vrel_ds_loops.h"
#include "vrel_dshooks.h"
#include "vrel_ds_rxsum.h"
#include "vrel_error.h"
#include "vrel_meta.h"
#include "vrel_mtu.h"
#include "vrel_rate.h"
#include "vrel_session_def.h"

namespace {

/* The byte at file offset |k| of every test file. */
uint8_t pattern(uint64_t k) {
    return static_cast<uint8_t>(k * 31 + 7);
}

/*
 * What the all-blocks-written hook saw, and a gate that holds the disk
 * writer inside the hook while it is closed (a disk that stops answering).
 */
struct Events {
    std::mutex m;
    std::condition_variable cv;
    std::vector<vrel_xfer_t *> done;
    bool gate_open = true;
    bool writer_held = false;
    // The checksum record the sender would have sent, and the file's verdict against it at the
    // moment its end was announced (the file is reported done from there).
    std::vector<uint8_t> sent;
    std::vector<int> verdict_at_done;

    void reset() {
        std::lock_guard<std::mutex> l(m);
        done.clear();
        gate_open = true;
        writer_held = false;
        sent.clear();
        verdict_at_done.clear();
    }
    static int hook(vrel_session_t *, vrel_xfer_t *x) {
        Events &e = get();
        std::unique_lock<std::mutex> l(e.m);
        e.done.push_back(x);
        const auto *ds = static_cast<const datasess_t *>(x->ds);
        if (!e.sent.empty() && ds != nullptr)
            e.verdict_at_done.push_back(vrel_ds_rxsum_verdict(ds->rxsum, e.sent.data(), nullptr));
        e.writer_held = !e.gate_open;
        e.cv.notify_all();
        e.cv.wait(l, [&] { return e.gate_open; });
        e.writer_held = false;
        return 0;
    }
    bool wait_done(vrel_xfer_t *x) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(60), [&] {
            for (vrel_xfer_t *d : done)
                if (d == x)
                    return true;
            return false;
        });
    }
    bool seen(vrel_xfer_t *x) {
        std::lock_guard<std::mutex> l(m);
        for (vrel_xfer_t *d : done)
            if (d == x)
                return true;
        return false;
    }
    bool wait_held() {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(60), [&] { return writer_held; });
    }
    void set_gate(bool open) {
        std::lock_guard<std::mutex> l(m);
        gate_open = open;
        cv.notify_all();
    }
    static Events &get() {
        static Events e;
        return e;
    }
};

/* A receiving file: its data-session item (with the transfer record) and the file on disk. */
struct RxFile {
    datasess_t *ds = nullptr;
    vrel_xfer_t *x = nullptr;
    std::string path;
    uint32_t bs = 0;

    RxFile(vrel_session_t *s, const std::string &p, uint64_t fsize, uint32_t block_size,
           uint64_t first_sblock, bool csum, int open_flags = O_RDWR | O_CREAT) {
        path = p;
        bs = block_size;
        ds = static_cast<datasess_t *>(calloc(1, sizeof(datasess_t)));
        ds->fd_store[0].fd = open(p.c_str(), open_flags, 0644);
        ds->file[0] = &ds->fd_store[0];
        x = &ds->xfer_rec;
        ds->xfer = x;
        x->ds = ds;
        x->session = s;
        x->name = const_cast<char *>(path.c_str());
        x->fsize = fsize;
        x->block_count = (fsize + bs - 1) / bs + (csum ? 1 : 0);
        x->start_block = 1;
        x->first_block = first_sblock;
        x->last_block = first_sblock + x->block_count - 1;
        x->blocks_left = x->block_count;
        x->blocks_wrleft = x->block_count;
        x->bitmap = static_cast<uint8_t *>(calloc(x->block_count / 8 + 2, 1));
        x->bitmap[0] = 1;
        x->dbfmap_index = -1;
    }
    ~RxFile() {
        if (x->file_cache != nullptr)
            fc_destroy(static_cast<fc_t *>(x->file_cache));
        if (ds->fd_store[0].fd >= 0)
            close(ds->fd_store[0].fd);
        free(x->bitmap);
        free(ds);
    }
    uint64_t sblock(uint64_t own) const { return x->first_block + own - x->start_block; }
    /* Bytes of own block |own| as the receiver hands them over. */
    uint64_t length(uint64_t own) const {
        if (x->session->csum_mode != 0 && own == x->block_count)
            return VREL_XFER_CSUM_SIZE;
        uint64_t off = (own - 1) * bs;
        return std::min<uint64_t>(bs, x->fsize - off);
    }
    std::string contents() const {
        std::string out;
        int fd = open(path.c_str(), O_RDONLY);
        char buf[4096];
        ssize_t n;
        while (fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0)
            out.append(buf, static_cast<size_t>(n));
        if (fd >= 0)
            close(fd);
        return out;
    }
    std::string expected(uint64_t from = 0) const {
        std::string out(x->fsize, '\0');
        for (uint64_t k = from; k < x->fsize; k++)
            out[k] = static_cast<char>(pattern(k));
        return out;
    }
};

/*
 * The resume record beside a receiving file, as the receiver keeps it: made at the decision
 * (nothing held), then rewritten from the file's progress; claimed() rewrites it and reads back
 * the bytes it claims.
 */
struct Record {
    meta_src_mdata_t src = {};
    meta_ctx_t *ctx = meta_ctx_new();
    zv_file_t target{-1}, zevx{-1};
    RxFile &f;

    explicit Record(RxFile &file) : f(file) {
        src.size = f.x->fsize;
        meta_set_params(ctx, policy_attrs, f.bs);
        meta_set_src_mdata(ctx, &src);
        EXPECT_EQ(0, meta_set_sink_mdata(ctx, f.path.c_str(), &target, &zevx, 0644, 0, nullptr, 0,
                                         0, 0, 0, 0));
        EXPECT_EQ(META_CMP_WHOLE, meta_cmp_srcsink_mdata(nullptr, ctx, 0, 0, nullptr));
        f.ds->meta_ctx = ctx;
    }
    ~Record() {
        f.ds->meta_ctx = nullptr;
        meta_close_zevx(ctx);
        meta_ctx_free(ctx);
    }
    uint64_t claimed() {
        EXPECT_EQ(0, meta_update_zevx(f.x));
        const zvtest::RecordIdent r = zvtest::record_ident(zvtest::read_record(f.path + ".zevx"));
        EXPECT_TRUE(r.valid);
        return r.claims;
    }
};

/*
 * Commits a filled slot as the data receiver does when it then waits for the next datagram: a
 * file that ended in the unit sends the unit to the writer.
 */
int commit(ring_buf_t *r, RxFile &f, uint64_t own, const vrel_blockio_buf_t *b) {
    const int rc = ring_slot_buf_ci(r, f.sblock(own), own, f.x, b);
    return rc != 0 ? rc : ring_ci_ended(r);
}

/* Fills a claimed slot with own block |own| of |f|. */
void fill(RxFile &f, uint64_t own, vrel_blockio_buf_t *b) {
    uint64_t len = f.length(own);
    if (f.x->session->csum_mode != 0 && own == f.x->block_count) {
        memset(b->data, 0, len);
        b->data[0] = 1;
        b->data[1] = 0xAB;
    } else {
        for (uint64_t i = 0; i < len; i++)
            b->data[i] = pattern((own - 1) * f.bs + i);
    }
    b->len = len;
}

/* Hands own block |own| of |f| to the ring as the data receiver does: claim a slot, fill, commit.
 */
int put(ring_buf_t *r, RxFile &f, uint64_t own) {
    vrel_blockio_buf_t b;
    int rc = ring_slot_buf_co(r, &b);
    if (rc != 0)
        return rc;
    fill(f, own, &b);
    return commit(r, f, own, &b);
}

void release_reads();

/* A receiving session record: block size, target rate and a definition. */
class DsRing : public ::testing::Test {
protected:
    void SetUp() override {
        Events::get().reset();
        ring_set_allblocks_written_hook(Events::hook);
        s_ = static_cast<vrel_session_t *>(calloc(1, sizeof(vrel_session_t)));
        s_->def = vrel_session_def_create();
        s_->def->direction = VREL_DIR_RECV;
        s_->block_size = 1000;
        s_->rates.target_rate = 8000000; // 500 blocks per unit
    }
    void TearDown() override {
        release_reads(); // a test that stopped early leaves no read held
        stop();
        ring_set_allblocks_written_hook(nullptr);
        if (s_->rate_modules != nullptr)
            vrel_rate_module_set_destroy(&s_->rate_modules);
        vrel_session_def_cleanup(s_->def);
        free(s_);
    }
    ring_buf_t *make(uint32_t units, uint32_t max_size, uint8_t use_cache = 0) {
        ring_settings_t st;
        memset(&st, 0, sizeof(st));
        st.units = units;
        st.max_size = max_size;
        st.use_file_cache = use_cache;
        ring_ = ring_create_ex(s_, &st);
        s_->ring = ring_;
        return ring_;
    }
    void start_writer() { ASSERT_EQ(0, zv_thread_spawn(&s_->disk_thread, disk_thread, s_)); }
    void stop() {
        if (ring_ != nullptr)
            ring_destroy(ring_, &s_->disk_thread);
        ring_ = nullptr;
        s_->ring = nullptr;
    }
    /* Waits (with a generous bound) until the writer has stopped on its own. */
    bool wait_shutdown() {
        for (int i = 0; i < 60000; i++) {
            if (std::atomic_ref<int32_t>(ring_->shutdown).load())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    /* Offers |own| until the ring takes it (a full ring refuses for now), or a failure. */
    int put_retrying(RxFile &f, uint64_t own) {
        for (int i = 0; i < 60000; i++) {
            int rc = put(ring_, f, own);
            if (rc != RING_CO_NO_UNIT)
                return rc;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return RING_CO_NO_UNIT;
    }

    zvtest::TempDir tmp_;
    vrel_session_t *s_ = nullptr;
    ring_buf_t *ring_ = nullptr;
};

struct SizeCase {
    uint32_t units;
    uint64_t rate;
    uint32_t block;
    uint32_t max_size;
    int32_t want_units;
    int32_t want_bpu;
};

} // namespace

/* Units and blocks per unit from the options and the target rate. */
TEST_F(DsRing, Sizing) {
    const SizeCase cases[] = {
        {0, 8000000, 1000, 0, 12, 500},    {100, 8000000, 1000, 0, 60, 500},
        {7, 1000000000, 1000, 0, 7, 2048}, {12, 1000000000, 1000, 100, 12, 100},
        {12, 1000, 1000, 0, 12, 1},        {12, VREL_RATE_UNSET, 1400, 0, 12, 2048},
    };
    for (const SizeCase &c : cases) {
        s_->rates.target_rate = c.rate;
        s_->block_size = c.block;
        ring_buf_t *r = make(c.units, c.max_size);
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(c.want_units, r->units) << c.units;
        EXPECT_EQ(c.want_bpu, r->blocks_per_unit) << c.rate;
        for (int u = 0; u < r->units; u++)
            EXPECT_EQ(RING_UNIT_FREE, r->state[u]);
        stop();
    }
    s_->block_size = 0;
    EXPECT_EQ(nullptr, make(12, 0));
}

/* Pages of [p, p + len) that are not in memory (mincore), or -1 when it cannot be asked. */
long pages_missing(const uint8_t *p, size_t len) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t a = reinterpret_cast<uintptr_t>(p) / page * page;
    const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + len + page - 1) / page * page;
    std::vector<unsigned char> v((e - a) / page);
    if (mincore(reinterpret_cast<void *>(a), e - a, v.data()) != 0)
        return -1;
    long missing = 0;
    for (unsigned char c : v)
        missing += (c & 1) == 0 ? 1 : 0;
    return missing;
}

/*
 * The units are in memory before the first block arrives: the receiver copies every block into
 * them at the link's rate, and a page fault per page on its first pass would stall it long enough
 * to overflow its socket at the start of every transfer.
 */
TEST_F(DsRing, UnitsArePresentBeforeTheFirstBlock) {
    for (uint64_t rate : {8000000ull, 10000000000ull}) {
        SCOPED_TRACE(rate);
        s_->rates.target_rate = rate;
        s_->block_size = 1408;
        ring_buf_t *r = make(0, 0);
        ASSERT_NE(nullptr, r);
        const size_t unit_bytes = static_cast<size_t>(r->blocks_per_unit) * 1408u;
        for (int u = 0; u < r->units; u++) {
            EXPECT_EQ(0, pages_missing(r->bufs[u], unit_bytes)) << u;
            // Zeroed, and each unit its own bytes.
            EXPECT_EQ(0, r->bufs[u][0]);
            EXPECT_EQ(0, r->bufs[u][unit_bytes - 1]);
            if (u > 0) {
                EXPECT_TRUE(r->bufs[u] >= r->bufs[u - 1] + unit_bytes ||
                            r->bufs[u] + unit_bytes <= r->bufs[u - 1]);
            }
        }
        stop();
    }
}

/* The ring bytes the process's rings hold now. */
uint64_t ring_bytes() {
    return vrel_ds_bufmem_budget_used(vrel_ds_bufmem_ring_budget());
}

struct MemCase {
    const char *name;
    uint32_t units;
    uint64_t session_mem; /* ring_buf_session_mem in bytes (0: the default) */
    int32_t want_bpu;     /* 0: no ring */
};

/*
 * The units' memory per session: at the largest block a peer's datagram size gives and a rate
 * that wants the largest units, the ring keeps within the session's bound - at the bound, one
 * byte below it, the default for 0, and no cut for the largest value - and one that cannot have
 * even a block per unit within it fails with the out-of-memory error.
 */
TEST_F(DsRing, SessionBound) {
    constexpr uint64_t block = VREL_BLOCK_SIZE_MAX;
    constexpr uint64_t full2 = 2 * 2048 * block; // two full units: 192 MiB, whole huge pages
    const MemCase cases[] = {
        {"bound", 2, full2, 2048},
        // One byte short: the mapping is in whole huge pages, so down to the next one.
        {"one past", 2, full2 - 1, static_cast<int32_t>((full2 - (2u << 20)) / (2 * block))},
        // 0: 256 MiB, where 12 full units would be 1.1 GiB.
        {"default", 12, 0, static_cast<int32_t>(RING_SESSION_MEM_DEFAULT / (12 * block))},
        {"largest", 2, UINT64_MAX, 2048},
        {"one block a unit", 2, 2 * block, 1},
        {"below one block a unit", 2, 2 * block - 1, 0},
    };
    s_->block_size = block;
    s_->rates.target_rate = VREL_RATE_UNSET;
    const uint64_t before = ring_bytes();
    for (const MemCase &c : cases) {
        SCOPED_TRACE(c.name);
        vrel_error(&s_->error, 0, nullptr);
        ring_settings_t st;
        memset(&st, 0, sizeof(st));
        st.units = c.units;
        st.session_mem = c.session_mem;
        st.process_mem = UINT64_MAX;
        ring_buf_t *r = ring_create_ex(s_, &st);
        if (c.want_bpu == 0) {
            EXPECT_EQ(nullptr, r);
            EXPECT_EQ(VREL_E_MEMORY, s_->error.code);
            EXPECT_STREQ("Out of memory for the disk ring: 96 KiB needed, 95 KiB allowed",
                         s_->error.message);
            EXPECT_EQ(before, ring_bytes());
            continue;
        }
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(0, s_->error.code);
        EXPECT_EQ(c.want_bpu, r->blocks_per_unit);
        EXPECT_EQ(static_cast<int32_t>(c.units), r->units);
        EXPECT_EQ(static_cast<size_t>(c.want_bpu) * c.units * block, r->mem_size);
        const uint64_t bound = c.session_mem != 0 ? c.session_mem : RING_SESSION_MEM_DEFAULT;
        EXPECT_LE(vrel_ds_bufmem_mapped_size(r->mem_size), bound);
        EXPECT_EQ(before + vrel_ds_bufmem_mapped_size(r->mem_size), ring_bytes());
        EXPECT_EQ(1, r->populated);
        // The last slot of the last unit is the ring's own.
        r->bufs[r->units - 1][static_cast<size_t>(r->blocks_per_unit) * block - 1] = 1;
        ring_destroy(r, nullptr);
        EXPECT_EQ(before, ring_bytes()) << "given back";
    }
}

/*
 * The process's bound, shared by its rings: a ring gets what is left (fewer blocks per unit) and
 * one past it gets nothing and fails with the out-of-memory error, until a ring goes and gives its
 * memory back.
 */
TEST_F(DsRing, ProcessBoundSharedByRings) {
    s_->block_size = 4096;
    s_->rates.target_rate = 8ull * 16 * 4096; // 8 blocks per unit
    const uint64_t full = 2 * 8 * 4096;       // two units: 64 KiB, whole pages
    const uint64_t before = ring_bytes();
    ring_settings_t st;
    memset(&st, 0, sizeof(st));
    st.units = 2;
    st.process_mem = before + 2 * full + full / 2;
    auto make_one = [&] {
        vrel_error(&s_->error, 0, nullptr);
        return ring_create_ex(s_, &st);
    };
    ring_buf_t *a = make_one();
    ring_buf_t *b = make_one();
    ring_buf_t *c = make_one(); // the half that is left
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(8, a->blocks_per_unit);
    EXPECT_EQ(8, b->blocks_per_unit);
    EXPECT_EQ(4, c->blocks_per_unit);
    EXPECT_EQ(st.process_mem, ring_bytes());
    EXPECT_EQ(nullptr, make_one());
    EXPECT_EQ(VREL_E_MEMORY, s_->error.code);
    EXPECT_STREQ("Out of memory for the disk ring: 8 KiB needed, 0 KiB allowed", s_->error.message);
    // Exactly the smallest ring left takes it; a byte less does not.
    ring_destroy(c, nullptr);
    st.process_mem = ring_bytes() + 2 * 4096;
    c = make_one();
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(1, c->blocks_per_unit);
    ring_destroy(c, nullptr);
    st.process_mem = ring_bytes() + 2 * 4096 - 1;
    EXPECT_EQ(nullptr, make_one());
    EXPECT_EQ(VREL_E_MEMORY, s_->error.code);
    // A ring that goes makes room for the next.
    st.process_mem = before + 2 * full + full / 2;
    ring_destroy(a, nullptr);
    a = make_one();
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(8, a->blocks_per_unit);
    ring_destroy(a, nullptr);
    ring_destroy(b, nullptr);
    EXPECT_EQ(before, ring_bytes());
}

/* A block size that no datagram size gives is refused: 0, one past the largest, the largest u32. */
TEST_F(DsRing, BlockSizeOutOfBounds) {
    for (uint32_t block : {0u, static_cast<uint32_t>(VREL_BLOCK_SIZE_MAX) + 1, UINT32_MAX}) {
        SCOPED_TRACE(block);
        s_->block_size = block;
        EXPECT_EQ(nullptr, make(12, 0));
    }
    s_->block_size = VREL_BLOCK_SIZE_MAX;
    s_->rates.target_rate = 8000000;
    ASSERT_NE(nullptr, make(12, 0));
    EXPECT_EQ(VREL_BLOCK_SIZE_MAX, ring_->block_size);
}

/*
 * A kernel that cannot populate the units (memory is short) leaves them unpopulated: no page is
 * touched at the open, which would wake the out-of-memory killer instead of failing, and the ring
 * takes and writes blocks all the same.
 */
TEST_F(DsRing, UnpopulatedWhenTheKernelCannot) {
    s_->block_size = 1000;
    s_->rates.target_rate = 1000000000; // 2,048 blocks per unit: 24 MB
    const bool ran = zvtest::with_populate_refused([&] { make(12, 0); });
    if (!ran)
        GTEST_SKIP() << "this system does not let a thread filter its calls";
    ASSERT_NE(nullptr, ring_);
    EXPECT_EQ(0, ring_->populated);
    EXPECT_EQ(2048, ring_->blocks_per_unit);
    const long pages = static_cast<long>(ring_->mem_size / sysconf(_SC_PAGESIZE));
    EXPECT_EQ(pages, pages_missing(ring_->mem, ring_->mem_size));
    RxFile f(s_, tmp_.join("u"), 2500, 1000, 1, false);
    for (uint64_t b = 1; b <= 3; b++)
        ASSERT_EQ(0, put(ring_, f, b));
    EXPECT_EQ(3, ring_write_buf(ring_, 0));
    EXPECT_EQ(f.expected(), f.contents());
}

/* The rate module's figures: defaults, clamps, and the module set up and switched off again. */
TEST_F(DsRing, RateModuleFigures) {
    s_->rate_modules = vrel_rate_module_set_create();
    ring_settings_t st;
    memset(&st, 0, sizeof(st));
    st.units = 3;
    st.buf_min = 5.0; // above the number of units
    st.adaptive = 1;
    ring_ = ring_create_ex(s_, &st);
    s_->ring = ring_;
    ASSERT_NE(nullptr, ring_);
    EXPECT_FLOAT_EQ(3.0f, ring_->rc_min);
    EXPECT_FLOAT_EQ(3.0f, ring_->rc_target);
    EXPECT_FLOAT_EQ(0.5f, ring_->rc_delta);
    ASSERT_NE(nullptr, s_->io_module);
    EXPECT_EQ(1, vrel_rate_module_is_enabled(s_->io_module));
    vrel_rate_module_t *io = s_->io_module;
    stop();
    EXPECT_EQ(0, vrel_rate_module_is_enabled(io));

    st.units = 12;
    st.buf_min = 0;
    st.buf_target = 0;
    st.adaptive = 0;
    ring_ = ring_create_ex(s_, &st);
    s_->ring = ring_;
    EXPECT_FLOAT_EQ(2.0f, ring_->rc_min);
    EXPECT_FLOAT_EQ(4.0f, ring_->rc_target);
}

/* A file received in order: one write per unit, the ring's figures follow the fill. */
TEST_F(DsRing, InOrderRunsOneWritePerUnit) {
    make(3, 4);
    RxFile f(s_, tmp_.join("a"), 9500, 1000, 1, false);
    for (uint64_t b = 1; b <= 4; b++)
        ASSERT_EQ(0, put(ring_, f, b));
    // The full unit was checked in and the next one checked out.
    EXPECT_EQ(RING_UNIT_FILLED, ring_->state[0]);
    EXPECT_EQ(1, ring_->cur);
    float fill = 0, size = 0, drain = 0;
    ring_buf_occupied(ring_, &fill, &size, &drain);
    EXPECT_FLOAT_EQ(1.0f, fill);
    EXPECT_FLOAT_EQ(3.0f, size);
    EXPECT_EQ(4, ring_num_slots_used(ring_));

    EXPECT_EQ(4, ring_write_buf(ring_, 0));
    EXPECT_EQ(1u, ring_->runs_written);
    EXPECT_EQ(4u, ring_->blocks_written);
    EXPECT_EQ(6u, f.x->blocks_wrleft);
    EXPECT_EQ(f.expected().substr(0, 4000), f.contents());
    EXPECT_EQ(4000u, f.x->progress_counter);
    EXPECT_EQ(4000u, s_->stats.file_bytes);
    EXPECT_EQ(0u, f.x->cont8block); // bitmap byte 0 (blocks 1..7) is not whole yet

    // Out of order within one unit: runs break where the numbers do.
    ASSERT_EQ(0, put(ring_, f, 6));
    ASSERT_EQ(0, put(ring_, f, 5));
    ASSERT_EQ(0, put(ring_, f, 7));
    ASSERT_EQ(0, put(ring_, f, 8));
    EXPECT_EQ(4, ring_write_buf(ring_, 1));
    EXPECT_EQ(1u + 3u, ring_->runs_written); // 6, 5, then 7 and 8 as one run
    EXPECT_EQ(1u, f.x->cont8block);
    EXPECT_FALSE(Events::get().seen(f.x));
    ASSERT_EQ(0, put(ring_, f, 9));
    ASSERT_EQ(0, put(ring_, f, 10)); // the last block: the unit goes in before the next wait
    EXPECT_EQ(RING_UNIT_FILLED, ring_->state[2]);
    EXPECT_EQ(2, ring_write_buf(ring_, 2));
    EXPECT_EQ(0u, f.x->blocks_wrleft);
    EXPECT_TRUE(Events::get().seen(f.x));
    EXPECT_EQ(f.expected(), f.contents());
}

/*
 * Files that end while more blocks are waiting share the receiver's unit: it goes to the writer
 * once, when it is full or when the receiver next waits (ring_ci_ended), not once a file; the
 * files end in the order their units are written.
 */
TEST_F(DsRing, FilesEndingInABurstShareTheirUnit) {
    make(3, 8);
    RxFile a(s_, tmp_.join("a"), 1500, 1000, 1, false);
    RxFile b(s_, tmp_.join("b"), 700, 1000, 3, false);
    RxFile c(s_, tmp_.join("c"), 2000, 1000, 4, false);
    auto take = [this](RxFile &f, uint64_t own) {
        vrel_blockio_buf_t buf;
        ASSERT_EQ(0, ring_slot_buf_co(ring_, &buf));
        fill(f, own, &buf);
        ASSERT_EQ(0, ring_slot_buf_ci(ring_, f.sblock(own), own, f.x, &buf));
    };
    for (uint64_t own : {1, 2})
        take(a, own);
    take(b, 1);
    // Two files ended in it, and it stays the receiver's while blocks keep coming.
    EXPECT_EQ(RING_UNIT_IN_USE, ring_->state[0]);
    EXPECT_EQ(0, ring_->cur);
    take(c, 1);
    ASSERT_EQ(0, ring_ci_ended(ring_)); // the receiver waits: the unit goes in
    EXPECT_EQ(RING_UNIT_FILLED, ring_->state[0]);
    EXPECT_EQ(1, ring_->cur);
    EXPECT_EQ(0, ring_ci_ended(ring_)); // nothing ended in the new one: it stays
    EXPECT_EQ(RING_UNIT_IN_USE, ring_->state[1]);
    EXPECT_EQ(4, ring_write_buf(ring_, 0));
    EXPECT_TRUE(Events::get().seen(a.x));
    EXPECT_TRUE(Events::get().seen(b.x));
    EXPECT_FALSE(Events::get().seen(c.x));
    EXPECT_EQ(a.expected(), a.contents());
    EXPECT_EQ(b.expected(), b.contents());
    take(c, 2);
    ASSERT_EQ(0, ring_ci_ended(ring_));
    EXPECT_EQ(1, ring_write_buf(ring_, 1));
    EXPECT_TRUE(Events::get().seen(c.x));
    EXPECT_EQ(c.expected(), c.contents());
}

/*
 * A unit that holds the ends of RING_ENDED_PER_CHECKIN files goes to the writer at once, though
 * blocks keep coming: a unit holds far more small files than a sender keeps running, and they
 * would otherwise wait for the sender to stall before they reach the disk.
 */
TEST_F(DsRing, ManyFilesEndingInAUnitSendItIn) {
    make(3, 64);
    std::vector<std::unique_ptr<RxFile>> files;
    for (int i = 0; i < RING_ENDED_PER_CHECKIN; i++) {
        files.push_back(std::make_unique<RxFile>(s_, tmp_.join("f" + std::to_string(i)), 600, 1000,
                                                 static_cast<uint64_t>(i + 1), false));
        RxFile &f = *files.back();
        vrel_blockio_buf_t buf;
        ASSERT_EQ(0, ring_slot_buf_co(ring_, &buf));
        fill(f, 1, &buf);
        ASSERT_EQ(0, ring_slot_buf_ci(ring_, f.sblock(1), 1, f.x, &buf));
        if (i + 1 < RING_ENDED_PER_CHECKIN) {
            EXPECT_EQ(RING_UNIT_IN_USE, ring_->state[0]) << "after file " << i;
        }
    }
    EXPECT_EQ(RING_UNIT_FILLED, ring_->state[0]);
    EXPECT_EQ(1, ring_->cur);
    EXPECT_EQ(0, ring_ci_ended(ring_)); // the new unit holds no file's end: it stays
    EXPECT_EQ(RING_UNIT_IN_USE, ring_->state[1]);
    EXPECT_EQ(RING_ENDED_PER_CHECKIN, ring_write_buf(ring_, 0));
    for (const auto &f : files) {
        EXPECT_TRUE(Events::get().seen(f->x));
        EXPECT_EQ(f->expected(), f->contents());
    }
}

/* A duplicate consumes no slot and is not written again. */
TEST_F(DsRing, DuplicateBlocks) {
    make(3, 4);
    RxFile f(s_, tmp_.join("d"), 3000, 1000, 1, false);
    ASSERT_EQ(0, put(ring_, f, 2));
    ASSERT_EQ(0, put(ring_, f, 2));
    EXPECT_EQ(1, ring_num_slots_used(ring_));
    EXPECT_EQ(1u, f.x->duplicates);
    EXPECT_EQ(1u, s_->stats.blocks_dup);
    EXPECT_EQ(2u, f.x->blocks_left);
}

/* The last partial block of a file stored encrypted is written rounded up to 16 bytes. */
TEST_F(DsRing, PartialLastBlockEncryptedAtRest) {
    make(3, 4);
    struct Case {
        bool encrypted;
        size_t size_on_disk;
    } cases[] = {{false, 2500}, {true, 2512}};
    int i = 0;
    for (const Case &c : cases) {
        RxFile f(s_, tmp_.join("p" + std::to_string(i++)), 2500, 1000, 1, false);
        f.x->key_set = c.encrypted ? 1 : 0;
        for (uint64_t b = 1; b <= 3; b++)
            ASSERT_EQ(0, put(ring_, f, b));
        for (int u = 0; u < ring_->units; u++) {
            if (ring_->state[u] == RING_UNIT_FILLED) {
                EXPECT_EQ(3, ring_write_buf(ring_, u));
                ring_->state[u] = RING_UNIT_FREE;
                ring_->filled[u] = 0;
            }
        }
        EXPECT_EQ(c.size_on_disk, f.contents().size());
        EXPECT_EQ(f.expected(), f.contents().substr(0, 2500));
    }
}

/* With inline checksums the file's last block is the checksum record, never written. */
TEST_F(DsRing, ChecksumBlockIsKeptNotWritten) {
    s_->csum_mode = VREL_CSUM_MD5;
    make(3, 8);
    RxFile f(s_, tmp_.join("c"), 2000, 1000, 1, true);
    ASSERT_EQ(3u, f.x->block_count);
    for (uint64_t b : {3, 1, 2})
        ASSERT_EQ(0, put(ring_, f, b));
    EXPECT_EQ(1, f.x->csum.value[0]);
    EXPECT_EQ(0xAB, f.x->csum.value[1]);
    EXPECT_EQ(2000u, s_->stats.file_bytes);
    EXPECT_EQ(3, ring_write_buf(ring_, 0));
    EXPECT_EQ(0u, f.x->blocks_wrleft);
    EXPECT_TRUE(Events::get().seen(f.x));
    EXPECT_EQ(f.expected(), f.contents());
}

/*
 * A block is marked received only with the bytes its place in the file needs: whole before the
 * last data block, not empty at the end, the checksum record whole. A shorter one (a last-block
 * datagram claims any length) is refused and leaves its slot free; the file still completes.
 */
TEST_F(DsRing, BlockOfTheWrongLengthMarksNothing) {
    struct Case {
        bool csum;
        uint64_t own, len;
    };
    const Case refused[] = {
        {false, 1, 0}, {false, 2, 1},    {false, 2, 999},
        {false, 3, 0}, {false, 2, 1001}, {true, 2, 0},
        {true, 3, 0},  {true, 4, 0},     {true, 4, VREL_XFER_CSUM_SIZE - 1},
    };
    make(3, 8);
    int i = 0;
    for (const Case &c : refused) {
        SCOPED_TRACE(std::to_string(c.csum) + "/" + std::to_string(c.own) + "/" +
                     std::to_string(c.len));
        s_->csum_mode = c.csum ? VREL_CSUM_MD5 : 0;
        RxFile f(s_, tmp_.join("w" + std::to_string(i++)), 2500, 1000, 1, c.csum);
        vrel_blockio_buf_t b;
        ASSERT_EQ(0, ring_slot_buf_co(ring_, &b));
        const int32_t slot = ring_->cur_slot;
        memset(b.data, 0x5A, 1000);
        b.len = c.len;
        EXPECT_EQ(-1, ring_slot_buf_ci(ring_, f.sblock(c.own), c.own, f.x, &b));
        EXPECT_EQ(0, f.x->bitmap[0] & (1u << c.own));
        EXPECT_EQ(f.x->block_count, f.x->blocks_left);
        EXPECT_EQ(slot, ring_->cur_slot) << "the slot was used";
        EXPECT_EQ(0, f.x->csum.value[0]);
        // Its blocks, as the receiver hands them over, are taken and complete the file.
        for (uint64_t own = 1; own <= f.x->block_count; own++)
            ASSERT_EQ(0, put(ring_, f, own));
        EXPECT_EQ(0u, f.x->blocks_left);
        for (int u = 0; u < ring_->units; u++) {
            if (ring_->state[u] == RING_UNIT_FILLED) {
                ring_write_buf(ring_, u);
                ring_->state[u] = RING_UNIT_FREE;
                ring_->filled[u] = 0;
            }
        }
        EXPECT_TRUE(Events::get().seen(f.x));
        EXPECT_EQ(f.expected(), f.contents());
    }
    s_->csum_mode = 0;
}

/* A byte range that starts inside a block: nothing before its first byte is written. */
TEST_F(DsRing, ByteRangeStartsInsideABlock) {
    make(3, 8);
    RxFile f(s_, tmp_.join("r"), 3000, 1000, 1, false);
    f.ds->arg.range = 1;
    f.ds->arg.range_first = 1500;
    for (uint64_t b = 1; b <= 3; b++)
        ASSERT_EQ(0, put(ring_, f, b));
    EXPECT_EQ(3, ring_write_buf(ring_, 0));
    std::string got = f.contents();
    ASSERT_EQ(3000u, got.size());
    EXPECT_EQ(std::string(1500, '\0'), got.substr(0, 1500));
    EXPECT_EQ(f.expected().substr(1500), got.substr(1500));
}

/* With the discard option blocks count as written and the file is not touched. */
TEST_F(DsRing, DiscardedData) {
    s_->def->xopt_flags |= VREL_XOPT_DISCARD;
    make(3, 8);
    RxFile f(s_, tmp_.join("x"), 2000, 1000, 1, false);
    ASSERT_EQ(0, put(ring_, f, 1));
    ASSERT_EQ(0, put(ring_, f, 2));
    EXPECT_EQ(2, ring_write_buf(ring_, 0));
    EXPECT_EQ(0u, f.x->blocks_wrleft);
    EXPECT_TRUE(Events::get().seen(f.x));
    EXPECT_EQ("", f.contents());
}

/*
 * Every unit busy: check-out refuses for now. The warning goes out with the
 * first refusal in the process and never again, however often the ring is full.
 */
TEST_F(DsRing, FullRingRefusesForNow) {
    zvtest::LogCapture logs;
    make(2, 1);
    RxFile f(s_, tmp_.join("full"), 5000, 1000, 1, false);
    const uint64_t before = ring_full_events();
    ASSERT_EQ(0, put(ring_, f, 1));
    ASSERT_EQ(0, put(ring_, f, 2)); // checked in, and no unit left to check out
    EXPECT_EQ(-1, ring_->cur);
    EXPECT_EQ(RING_CO_NO_UNIT, put(ring_, f, 3));
    EXPECT_EQ(RING_CO_NO_UNIT, put(ring_, f, 3));
    EXPECT_EQ(before + 2, ring_full_events());
    EXPECT_EQ(before == 0 ? 1u : 0u,
              logs.count("WARNING: Disk write speed exceeded. Consider reducing target rate."));
    float fill = 0;
    ring_buf_occupied(ring_, &fill, nullptr, nullptr);
    EXPECT_FLOAT_EQ(2.0f, fill);
    // The refused block was not taken: it is offered again later.
    EXPECT_EQ(0, f.x->bitmap[0] & (1u << 3));
}

/*
 * A disk that stops answering: the writer is held while the receiver fills
 * every unit; the ring then refuses blocks until the writer goes on, and
 * every file ends up whole.
 */
TEST_F(DsRing, BlockedWriterThenDrains) {
    make(3, 2);
    start_writer();
    RxFile a(s_, tmp_.join("a"), 1000, 1000, 1, false);
    RxFile b(s_, tmp_.join("b"), 9000, 1000, 2, false);
    Events::get().set_gate(false);
    ASSERT_EQ(0, put(ring_, a, 1)); // a's only block: unit 0 goes to the writer
    ASSERT_TRUE(Events::get().wait_held());
    // The writer is stuck inside a's completion; b fills the two units left.
    ASSERT_EQ(0, put(ring_, b, 1));
    ASSERT_EQ(0, put(ring_, b, 2));
    ASSERT_EQ(0, put(ring_, b, 3));
    ASSERT_EQ(0, put(ring_, b, 4));
    EXPECT_EQ(RING_CO_NO_UNIT, put(ring_, b, 5));
    EXPECT_GE(ring_num_slots_used(ring_), 4);
    Events::get().set_gate(true);
    for (uint64_t n = 5; n <= 9; n++)
        ASSERT_EQ(0, put_retrying(b, n)) << n;
    ASSERT_TRUE(Events::get().wait_done(b.x));
    int32_t unit = -2, tag = -2;
    ASSERT_EQ(0, ring_wrbuf_info(ring_, &unit, &tag));
    EXPECT_GE(unit, 0);
    EXPECT_GE(tag, 0);
    stop();
    EXPECT_EQ(a.expected(), a.contents());
    EXPECT_EQ(b.expected(), b.contents());
}

/*
 * Destroying while the writer is held (a disk that is slow to answer): check-outs fail from then
 * on, and the destroy waits until what the ring holds is written - the full unit waiting and the
 * receiver's unit in hand - so an interrupted file keeps every block that arrived, and its disk
 * figure (what its resume record may claim) counts them.
 */
TEST_F(DsRing, DestroyWritesWhatTheRingHolds) {
    make(4, 4);
    start_writer();
    RxFile a(s_, tmp_.join("a"), 1000, 1000, 1, false);
    RxFile b(s_, tmp_.join("b"), 20000, 1000, 2, false);
    Events::get().set_gate(false);
    ASSERT_EQ(0, put(ring_, a, 1));
    ASSERT_TRUE(Events::get().wait_held());
    for (uint64_t n = 1; n <= 9; n++)
        ASSERT_EQ(0, put(ring_, b, n)) << n; // units 1 and 2 wait, block 9 is the one in hand
    EXPECT_EQ(1, ring_->filled[ring_->cur]);
    ring_buf_t *r = ring_;
    std::thread destroyer([this] { stop(); });
    for (int i = 0; i < 60000 && !std::atomic_ref<int32_t>(r->draining).load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(std::atomic_ref<int32_t>(r->draining).load());
    EXPECT_EQ(RING_CO_FAILED, put(r, b, 10));
    Events::get().set_gate(true);
    destroyer.join();
    EXPECT_EQ(a.expected(), a.contents());
    EXPECT_FALSE(Events::get().seen(b.x));
    EXPECT_EQ(b.expected().substr(0, 9000), b.contents());
    EXPECT_EQ(1u, b.x->disk_cont8block); // blocks 1..7, in whole bitmap bytes
}

/*
 * What a resume record claims, whatever the writer is doing: only blocks on disk, contiguous from
 * the file's start, in whole bitmap bytes ((8w - 1) blocks). A 40-block file, units of 8 blocks.
 */
struct RecordCase {
    const char *name;
    std::vector<uint64_t> received; // blocks handed to the ring, in this order
    int units_written;              // units the writer wrote after that (the rest wait)
    bool destroy;                   // the session ends: the ring is destroyed (drained)
    bool cache;                     // the file has a write-behind cache
    uint64_t claimed;               // bytes the record claims afterwards
    uint64_t on_disk;               // bytes of the file on disk afterwards
};

// Parameters print as their case's name.
void PrintTo(const RecordCase &c, std::ostream *os) {
    *os << c.name;
}

class DsRingRecord : public DsRing, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(DsRingRecord, ClaimsOnlyWhatIsOnDisk) {
    const RecordCase &c = GetParam();
    make(6, 8, c.cache ? 1 : 0);
    RxFile f(s_, tmp_.join("rec"), 40000, 1000, 1, false);
    Record rec(f);
    fc_t *fc = nullptr;
    if (c.cache) {
        fc_config(0, 0);
        // The defaults give 256 KiB writes, far more than this file: the cache's own watermark
        // never writes anything before the end.
        fc = fc_create(f.x->fsize, 0, 1000, 1800 * 100, s_, nullptr, f.x);
        ASSERT_NE(nullptr, fc);
        fc->fh = f.ds->fd_store[0];
        f.x->file_cache = fc;
    }
    for (uint64_t b : c.received)
        ASSERT_EQ(0, put(ring_, f, b)) << b;
    // Blocks are in: a record written now claims nothing the writer has not written.
    EXPECT_EQ(0u, rec.claimed());
    for (int u = 0; u < c.units_written; u++) {
        ASSERT_EQ(RING_UNIT_FILLED, ring_->state[u]) << u;
        ring_->state[u] = RING_UNIT_IN_USE;
        EXPECT_GT(ring_write_buf(ring_, u), 0);
        ring_->state[u] = RING_UNIT_FREE;
        ring_->filled[u] = 0;
        ring_->waiting--;
        ring_->in_use--;
    }
    if (c.destroy) {
        start_writer();
        stop();
    }
    EXPECT_EQ(c.claimed, rec.claimed());
    EXPECT_EQ(c.on_disk, f.contents().size());
    // Whatever it claims is there, byte for byte.
    EXPECT_TRUE(f.expected().substr(0, c.claimed) == f.contents().substr(0, c.claimed))
        << "the record claims bytes the disk does not hold";
    if (fc != nullptr) {
        f.x->file_cache = nullptr;
        fc_destroy(fc);
    }
}

namespace {

std::vector<uint64_t> blocks(uint64_t first, uint64_t last) {
    std::vector<uint64_t> v;
    for (uint64_t b = first; b <= last; b++)
        v.push_back(b);
    return v;
}

std::vector<uint64_t> join(std::vector<uint64_t> a, const std::vector<uint64_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, DsRingRecord,
    ::testing::Values(
        // The writer has written nothing yet: 24 blocks in, nothing claimed.
        RecordCase{"WriterBehind", blocks(1, 24), 0, false, false, 0, 0},
        // One unit written, two more waiting: only the written unit's blocks count.
        RecordCase{"WriterOneUnitBehind", blocks(1, 24), 1, false, false, 7000, 8000},
        // A tick without a write after more arrived: the claim stays where the disk is.
        RecordCase{"WriterIdle", blocks(1, 24), 2, false, false, 15000, 16000},
        // A gap (block 10): blocks behind it are on disk but not contiguous from the start.
        RecordCase{"GapHoldsTheClaim", join(blocks(1, 9), blocks(11, 25)), 3, false, false, 7000,
                   25000},
        // The session ends with filled units and a part-filled one: all of it is written first.
        RecordCase{"AbortWithFilledUnits", blocks(1, 21), 0, true, false, 15000, 21000},
        // A write-behind cache writes what can no longer change (the contiguous part) as each
        // unit is written, so the record follows the writer instead of the cache's size.
        RecordCase{"CacheWritesWhatHasSettled", blocks(1, 24), 3, false, true, 23000, 23000},
        // Behind a gap the cache keeps the rest for the late retransmission: not claimed.
        RecordCase{"CacheHoldsWhatIsBehindAGap", join(blocks(1, 9), blocks(11, 25)), 3, false, true,
                   7000, 7000},
        // The session ends with filled units and a cache: the settled part is on disk and
        // claimed.
        RecordCase{"CacheAbortWithFilledUnits", blocks(1, 21), 0, true, true, 15000, 15000}),
    [](const ::testing::TestParamInfo<RecordCase> &i) { return std::string(i.param.name); });

/*
 * The file's own digest is fed by the writer: blocks in any order and across units, a resumed
 * file's first part read back from the disk; the finished digest is the sender's.
 */
TEST_F(DsRing, WriterFeedsTheFilesOwnDigest) {
    for (uint64_t held : {0ull, 9ull}) {
        SCOPED_TRACE(held);
        Events::get().reset();
        make(4, 8);
        start_writer();
        const std::string name = "dg" + std::to_string(held);
        RxFile f(s_, tmp_.join(name), 37500, 1000, 1, false);
        // A resumed file: its first blocks are on disk from an earlier run.
        if (held != 0) {
            std::string first = f.expected().substr(0, held * 1000);
            ASSERT_EQ(static_cast<ssize_t>(first.size()),
                      pwrite(f.ds->fd_store[0].fd, first.data(), first.size(), 0));
            f.x->start_block = held + 1;
            f.x->first_block = 1;
            f.x->block_count = 38;
            for (uint64_t b = 1; b <= held; b++)
                f.x->bitmap[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
            f.x->cont8block = f.x->disk_cont8block = (held + 1) / 8;
            f.x->blocks_left = f.x->blocks_wrleft = 38 - held;
        }
        f.ds->rxsum = vrel_ds_rxsum_create(VREL_CSUM_SHA1, f.x->fsize);
        std::vector<uint64_t> order;
        for (uint64_t b = held + 1; b <= 38; b++)
            (b % 5 == 0 ? order.insert(order.end(), b) : order.insert(order.begin(), b));
        for (uint64_t b : order)
            ASSERT_EQ(0, put_retrying(f, b)) << b;
        ASSERT_TRUE(Events::get().wait_done(f.x));
        stop();
        EXPECT_EQ(f.expected(), f.contents());
        std::vector<uint8_t> sent(VREL_XFER_CSUM_SIZE, 0);
        sent[0] = VREL_CSUM_SHA1;
        const std::string all = f.expected();
        unsigned int n = 0;
        EVP_Digest(all.data(), all.size(), sent.data() + 1, &n, EVP_sha1(), nullptr);
        EXPECT_EQ(VREL_DS_RXSUM_MATCH, vrel_ds_rxsum_verdict(f.ds->rxsum, sent.data(), nullptr));
        vrel_ds_rxsum_destroy(f.ds->rxsum);
        f.ds->rxsum = nullptr;
    }
}

/* A write that fails stops the writer and fails the session with "Disk write failed". */
TEST_F(DsRing, WriteFailureStopsTheWriter) {
    zvtest::LogCapture logs;
    make(3, 2);
    start_writer();
    tmp_.write("ro", "");
    RxFile f(s_, tmp_.join("ro"), 2000, 1000, 1, false, O_RDONLY);
    ASSERT_EQ(0, put(ring_, f, 1));
    ASSERT_EQ(0, put(ring_, f, 2));
    ASSERT_TRUE(wait_shutdown());
    EXPECT_EQ(VREL_E_DISK_WRITE, s_->error.code);
    EXPECT_TRUE(logs.contains("Could not write block 1 of file"));
    EXPECT_TRUE(logs.contains("Error writing buffer, buf_ix 0"));
    vrel_blockio_buf_t buf;
    EXPECT_EQ(RING_CO_FAILED, ring_slot_buf_co(ring_, &buf));
    stop();
    EXPECT_FALSE(Events::get().seen(f.x));
}

/* An aborted file: what arrived is written, then the writer reports the file done. */
TEST_F(DsRing, AbortedFileCompletesWithWhatArrived) {
    zvtest::LogCapture logs;
    make(3, 8);
    RxFile f(s_, tmp_.join("ab"), 6000, 1000, 1, false);
    for (uint64_t b = 1; b <= 3; b++)
        ASSERT_EQ(0, put(ring_, f, b));
    EXPECT_EQ(RING_UNIT_IN_USE, ring_->state[0]);
    std::atomic_ref<uint64_t>(f.x->blocks_aborted).store(3);
    ASSERT_EQ(0, ring_force_buf_ci(ring_));
    EXPECT_EQ(RING_UNIT_FILLED, ring_->state[0]);
    EXPECT_EQ(0, ring_force_buf_ci(ring_)); // the new current unit is empty
    EXPECT_EQ(3, ring_write_buf(ring_, 0));
    EXPECT_EQ(3u, f.x->blocks_wrleft);
    EXPECT_TRUE(Events::get().seen(f.x));
    EXPECT_NE(0u, f.x->flags & VREL_DS_XFER_F_RING_ABORT_DONE);
    EXPECT_TRUE(logs.contains("ABORT: Ring abort done for ds_id 0 with blocks_wrleft (3) =="));
    EXPECT_EQ(f.expected().substr(0, 3000), f.contents());
}

namespace {

// The file whose read-backs the test watches, and what its counts were at the first one: the
// moment the writer reads the file back for its digest (after the unit's blocks went to disk).
std::atomic<int> g_watched_fd{-1};
std::atomic<vrel_xfer_t *> g_watched_xfer{nullptr};
std::atomic<bool> g_read_back{false};
std::atomic<uint64_t> g_wrleft_at_read{0};

/* A call of the engine's that a test holds until it lets it go on. */
struct CallGate {
    std::mutex m;
    std::condition_variable cv;
    bool hold = false; // the watched calls wait until released
    bool held = false; // one of them is waiting

    void release() {
        std::lock_guard<std::mutex> l(m);
        hold = false;
        cv.notify_all();
    }
    bool wait_held() {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(60), [&] { return held; });
    }
    /* Called by a watched call with |l| held: waits there while the test holds it. */
    void stop_here(std::unique_lock<std::mutex> &l) {
        held = hold;
        cv.notify_all();
        cv.wait(l, [&] { return !hold; });
        held = false;
    }
};

/*
 * Reads of one file that are held (the digest stage stops in its read-back until the test lets
 * it go on) or fail with an error of the test's choosing.
 */
struct ReadGate : CallGate {
    int fd = -1;        // the file whose reads are held or fail; -1 none
    int fail_errno = 0; // reads of |fd| fail with this error
    uint64_t reads = 0; // reads of |fd| made

    void watch(int f, bool h, int e) {
        std::lock_guard<std::mutex> l(m);
        fd = f;
        hold = h;
        held = false;
        fail_errno = e;
        reads = 0;
        cv.notify_all();
    }
    /* -1 with errno for a failing read, 0 to read on. */
    int pass(int f) {
        std::unique_lock<std::mutex> l(m);
        if (f != fd)
            return 0;
        reads++;
        stop_here(l);
        if (fail_errno != 0) {
            errno = fail_errno;
            return -1;
        }
        return 0;
    }
    static ReadGate &get() {
        static ReadGate g;
        return g;
    }
};

void release_reads() {
    ReadGate::get().watch(-1, false, 0);
}

ssize_t watched_pread(int fd, void *buf, size_t count, off_t offset) {
    vrel_xfer_t *x = g_watched_xfer.load();
    if (x != nullptr && fd == g_watched_fd.load() && !g_read_back.exchange(true))
        g_wrleft_at_read.store(std::atomic_ref<uint64_t>(x->blocks_wrleft).load());
    if (ReadGate::get().pass(fd) != 0)
        return -1;
    return syscall(SYS_pread64, fd, buf, count, offset);
}

} // namespace

// Every read at an offset this executable makes (support/pread_interpose.h) comes here.
ssize_t zvtest_pread_hook(int fd, void *buf, size_t count, off_t offset) {
    return watched_pread(fd, buf, count, offset);
}

/*
 * A file is aborted while the writer reads its blocks back for the file's digest. The abort
 * finishes the file at once (its descriptor closes) when it finds no received block left to
 * write, and leaves that to the writer otherwise: so until the writer is done with a unit, the
 * file's count of blocks to write still holds the unit's blocks.
 */
TEST_F(DsRing, AnAbortDuringTheReadBackLeavesTheFilesEndToTheWriter) {
    make(3, 8);
    RxFile f(s_, tmp_.join("rb"), 10000, 1000, 1, false);
    f.ds->rxsum = vrel_ds_rxsum_create(VREL_CSUM_SHA1, f.x->fsize);
    ASSERT_NE(nullptr, f.ds->rxsum);
    // Block 1 comes last: the digest cannot take blocks 2..7 as they are written and reads
    // them back once the first seven are on disk.
    for (uint64_t b : {2, 3, 4, 5, 6, 7, 1})
        ASSERT_EQ(0, put(ring_, f, b)) << b;
    f.x->blocks_left = 3; // as the receiver counts: blocks 8..10 are still to come
    ASSERT_EQ(0, ring_force_buf_ci(ring_));
    g_watched_fd.store(f.ds->fd_store[0].fd);
    g_watched_xfer.store(f.x);
    EXPECT_EQ(7, ring_write_buf(ring_, 0));
    g_watched_xfer.store(nullptr);
    ASSERT_TRUE(g_read_back.load()) << "the writer read nothing back";
    // While it read back, an abort (blocks_left == blocks_wrleft: nothing to write) would have
    // closed the descriptor under it.
    EXPECT_NE(f.x->blocks_left, g_wrleft_at_read.load());
    EXPECT_EQ(10u, g_wrleft_at_read.load());
    // Once it is done, the count is the blocks still to come: an abort now finishes the file.
    EXPECT_EQ(3u, f.x->blocks_wrleft);
    EXPECT_FALSE(Events::get().seen(f.x));
    EXPECT_EQ(7000u, vrel_ds_rxsum_position(f.ds->rxsum));
    vrel_ds_rxsum_destroy(f.ds->rxsum);
    f.ds->rxsum = nullptr;
}

/*
 * A small file whose last block went into the unit is settled whole when the unit is written: its
 * cache writes it out in one piece (its tail is not left to the end's flush), and what the
 * disk figure claims is on disk.
 */
TEST_F(DsRing, SmallFileThroughItsCacheIsOneWrite) {
    fc_config(0, 0);
    s_->block_size = 1000;
    make(3, 64, 1);
    const uint64_t fsize = 1000ull * 20 + 500; // 21 blocks: not a whole bitmap byte at its end
    RxFile f(s_, tmp_.join("small"), fsize, 1000, 1, false);
    auto *fc = fc_create(fsize, 0, 1000, 8000000, s_, nullptr, f.x);
    ASSERT_NE(nullptr, fc);
    fc->fh = f.ds->fd_store[0];
    f.x->file_cache = fc;
    ASSERT_GE(fc->size, fsize); // all of it fits the window
    fc_stats_t before, after;
    fc_get_stats(&before);
    for (uint64_t b = 1; b <= f.x->block_count; b++)
        ASSERT_EQ(0, put(ring_, f, b)) << b;
    EXPECT_EQ(static_cast<int>(f.x->block_count), ring_write_buf(ring_, 0));
    fc_get_stats(&after);
    const uint64_t writes = (after.wr_sess_cfg + after.wr_file_cfg + after.wr_smaller) -
                            (before.wr_sess_cfg + before.wr_file_cfg + before.wr_smaller);
    EXPECT_EQ(1u, writes);
    EXPECT_TRUE(Events::get().seen(f.x));
    EXPECT_EQ(f.expected(), f.contents());
}

/*
 * Out-of-order arrival through the writer and the file cache: blocks cross
 * units and the cache's write-through boundaries, late ones land behind
 * the window, and the file is whole once the cache is flushed.
 */
TEST_F(DsRing, FileCacheThroughTheWriter) {
    fc_config(0, 0);
    uint32_t io_write = 0;
    fc_settings(nullptr, &io_write);
    s_->block_size = 4096;
    s_->rates.target_rate = 1000000000;
    make(4, 16, 1);
    start_writer();
    const uint64_t fsize = 4096ull * 300 + 123; // 301 blocks
    RxFile f(s_, tmp_.join("fc"), fsize, 4096, 1, false);
    // At this rate the cache is its smallest, 2 x the I/O write size: far below the file.
    auto *fc = fc_create(fsize, 0, 4096, 1800 * 100, s_, nullptr, f.x);
    ASSERT_NE(nullptr, fc);
    fc->fh = f.ds->fd_store[0];
    f.x->file_cache = fc;
    ASSERT_LT(fc->size, fsize); // the window is smaller than the file
    // Blocks arrive in order except that every seventh comes at the very end.
    std::vector<uint64_t> order;
    std::vector<uint64_t> late;
    for (uint64_t b = 1; b <= f.x->block_count; b++)
        (b % 7 == 0 ? late : order).push_back(b);
    order.insert(order.end(), late.begin(), late.end());
    for (uint64_t b : order)
        ASSERT_EQ(0, put_retrying(f, b)) << b;
    ASSERT_TRUE(Events::get().wait_done(f.x));
    stop();
    EXPECT_EQ(f.expected(), f.contents());
    EXPECT_EQ(2u * io_write, fc->size);
    fc_stats_t st;
    fc_get_stats(&st);
    EXPECT_GT(st.miss_behind, 0u);
    EXPECT_GT(st.op_writethru, 0u);
    EXPECT_GT(st.op_flush, 0u);
}

namespace {

/* The sender's checksum record of |data|: SHA-1. */
std::vector<uint8_t> sha1_record(const std::string &data) {
    std::vector<uint8_t> rec(VREL_XFER_CSUM_SIZE, 0);
    rec[0] = VREL_CSUM_SHA1;
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), rec.data() + 1, &n, EVP_sha1(), nullptr);
    return rec;
}

/* Gives |f| the first |held| blocks of an earlier run, on disk (a resumed file). */
void resume_after(RxFile &f, uint64_t held, uint64_t hole) {
    std::string first = f.expected().substr(0, held * f.bs);
    if (hole != 0)
        std::fill_n(first.begin() + static_cast<long>((hole - 1) * f.bs), f.bs, '\0');
    ASSERT_EQ(static_cast<ssize_t>(first.size()),
              pwrite(f.ds->fd_store[0].fd, first.data(), first.size(), 0));
    const uint64_t blocks = f.x->block_count;
    f.x->start_block = held + 1;
    f.x->first_block = 1;
    for (uint64_t b = 1; b <= held; b++)
        f.x->bitmap[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    f.x->cont8block = f.x->disk_cont8block = (held + 1) / 8;
    f.x->blocks_left = f.x->blocks_wrleft = blocks - held;
}

/* Hands own block |own| of |f| to the ring with its first byte altered (a forged block). */
int put_forged(ring_buf_t *r, RxFile &f, uint64_t own) {
    vrel_blockio_buf_t b;
    int rc = ring_slot_buf_co(r, &b);
    if (rc != 0)
        return rc;
    b.len = f.length(own);
    for (uint64_t i = 0; i < b.len; i++)
        b.data[i] = pattern((own - 1) * f.bs + i);
    b.data[0] ^= 0x5A;
    return commit(r, f, own, &b);
}

/* Blocks |first|..|last| with |late| moved to the end (0: none). */
std::vector<uint64_t> arrival(uint64_t first, uint64_t last, std::vector<uint64_t> late = {}) {
    std::vector<uint64_t> v;
    for (uint64_t b = first; b <= last; b++)
        if (std::find(late.begin(), late.end(), b) == late.end())
            v.push_back(b);
    v.insert(v.end(), late.begin(), late.end());
    return v;
}

struct DigestCase {
    const char *name;
    std::vector<uint64_t> order; // own blocks of the 38-block file, in arrival order
    uint64_t forged;             // the block that arrives altered; 0 none
    uint64_t held;               // blocks an earlier run left on disk (resume); 0 none
    uint64_t hole;               // a block of those that the earlier run left as zeros; 0 none
    int read_errno;              // the digest's read-back of the file fails with this; 0 none
    int verdict;                 // the file's verdict, already when its end is announced
};

void PrintTo(const DigestCase &c, std::ostream *os) {
    *os << c.name;
}

class DsRingDigest : public DsRing, public ::testing::WithParamInterface<DigestCase> {};

} // namespace

/*
 * The digest stage's verdict over the writer's threads: blocks in order, a gap filled late (what
 * lay ahead of it is read back), a forged block fed from the unit or read back, a resumed file
 * (with and without a hole in what the earlier run left) and a read-back that fails. The verdict
 * is settled before the file's end is announced: the file is reported done from there.
 */
TEST_P(DsRingDigest, VerdictIsSettledBeforeTheFileIsDone) {
    const DigestCase &c = GetParam();
    make(4, 4);
    RxFile f(s_, tmp_.join("dg"), 37500, 1000, 1, false);
    ASSERT_EQ(38u, f.x->block_count);
    if (c.held != 0)
        resume_after(f, c.held, c.hole);
    f.ds->rxsum = vrel_ds_rxsum_create(VREL_CSUM_SHA1, f.x->fsize);
    ASSERT_NE(nullptr, f.ds->rxsum);
    Events::get().sent = sha1_record(f.expected());
    if (c.read_errno != 0)
        ReadGate::get().watch(f.ds->fd_store[0].fd, false, c.read_errno);
    start_writer();
    for (uint64_t b : c.order) {
        int rc = RING_CO_NO_UNIT;
        for (int i = 0; i < 60000 && rc == RING_CO_NO_UNIT; i++) {
            rc = b == c.forged ? put_forged(ring_, f, b) : put(ring_, f, b);
            if (rc == RING_CO_NO_UNIT)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(0, rc) << b;
    }
    ASSERT_TRUE(Events::get().wait_done(f.x));
    stop();
    ReadGate::get().watch(-1, false, 0);
    ASSERT_EQ(1u, Events::get().verdict_at_done.size());
    EXPECT_EQ(c.verdict, Events::get().verdict_at_done[0]);
    EXPECT_EQ(c.verdict, vrel_ds_rxsum_verdict(f.ds->rxsum, Events::get().sent.data(), nullptr));
    if (c.forged == 0 && c.hole == 0) {
        EXPECT_EQ(f.expected(), f.contents());
    }
    vrel_ds_rxsum_destroy(f.ds->rxsum);
    f.ds->rxsum = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DsRingDigest,
    ::testing::Values(
        DigestCase{"InOrder", arrival(1, 38), 0, 0, 0, 0, VREL_DS_RXSUM_MATCH},
        DigestCase{"GapFilledLate", arrival(1, 38, {3}), 0, 0, 0, 0, VREL_DS_RXSUM_MATCH},
        DigestCase{"GapsFilledAtTheEnd", arrival(1, 38, {2, 9, 17, 30}), 0, 0, 0, 0,
                   VREL_DS_RXSUM_MATCH},
        DigestCase{"ForgedBlockInOrder", arrival(1, 38), 17, 0, 0, 0, VREL_DS_RXSUM_MISMATCH},
        DigestCase{"ForgedBlockBehindAGap", arrival(1, 38, {2}), 20, 0, 0, 0,
                   VREL_DS_RXSUM_MISMATCH},
        DigestCase{"Resumed", arrival(10, 38), 0, 9, 0, 0, VREL_DS_RXSUM_MATCH},
        DigestCase{"ResumedOverAHole", arrival(10, 38), 0, 9, 5, 0, VREL_DS_RXSUM_MISMATCH},
        DigestCase{"ReadBackFails", arrival(1, 38, {3}), 0, 0, 0, EIO, VREL_DS_RXSUM_MISMATCH}),
    [](const ::testing::TestParamInfo<DigestCase> &i) { return std::string(i.param.name); });

/*
 * While the digest stage reads a file back, the writer goes on writing, but the units the digest
 * stage has not finished stay out of the receiver's reach (it still reads their buffers), and the
 * file's count of blocks to write still holds that unit's blocks: an abort then leaves the file's
 * end to the ring, whose digest stage announces it once it is done with the file.
 */
TEST_F(DsRing, AnAbortWhileTheDigestStageReadsBackWaitsForIt) {
    make(3, 4);
    RxFile f(s_, tmp_.join("rb"), 10000, 1000, 1, false);
    RxFile g(s_, tmp_.join("g"), 12000, 1000, 11, false);
    f.ds->rxsum = vrel_ds_rxsum_create(VREL_CSUM_SHA1, f.x->fsize);
    g.ds->rxsum = vrel_ds_rxsum_create(VREL_CSUM_SHA1, g.x->fsize);
    ReadGate::get().watch(f.ds->fd_store[0].fd, true, 0);
    start_writer();
    // Block 1 comes last: the digest takes 2..7 by reading them back once 1..7 are on disk.
    for (uint64_t b : {2, 3, 4, 5, 6, 7, 1})
        ASSERT_EQ(0, put_retrying(f, b)) << b;
    f.x->blocks_left = 3; // as the receiver counts: blocks 8..10 are still to come
    ASSERT_EQ(0, ring_force_buf_ci(ring_));
    ASSERT_TRUE(ReadGate::get().wait_held()) << "the digest stage read nothing back";
    // Held in the read-back of the second unit: its three blocks are still counted.
    EXPECT_EQ(6u, std::atomic_ref<uint64_t>(f.x->blocks_wrleft).load());
    EXPECT_NE(f.x->blocks_left, std::atomic_ref<uint64_t>(f.x->blocks_wrleft).load());
    // Another file fills the two other units; the held one is not handed out again.
    for (uint64_t b = 1; b <= 8; b++)
        ASSERT_EQ(0, put_retrying(g, b)) << b;
    EXPECT_EQ(RING_CO_NO_UNIT, put(ring_, g, 9));
    EXPECT_FALSE(Events::get().seen(f.x));
    // The abort: nothing more of the file comes.
    std::atomic_ref<uint64_t>(f.x->blocks_aborted).store(3, std::memory_order_seq_cst);
    ReadGate::get().release();
    ASSERT_TRUE(Events::get().wait_done(f.x));
    EXPECT_EQ(3u, std::atomic_ref<uint64_t>(f.x->blocks_wrleft).load());
    EXPECT_EQ(7000u, vrel_ds_rxsum_position(f.ds->rxsum));
    for (uint64_t b = 9; b <= 12; b++)
        ASSERT_EQ(0, put_retrying(g, b)) << b;
    ASSERT_TRUE(Events::get().wait_done(g.x));
    stop();
    ReadGate::get().watch(-1, false, 0);
    EXPECT_EQ(g.expected(), g.contents());
    // The other file's digest was fed from the units it had to wait for: untouched meanwhile.
    EXPECT_EQ(VREL_DS_RXSUM_MATCH,
              vrel_ds_rxsum_verdict(g.ds->rxsum, sha1_record(g.expected()).data(), nullptr));
    vrel_ds_rxsum_destroy(f.ds->rxsum);
    f.ds->rxsum = nullptr;
    vrel_ds_rxsum_destroy(g.ds->rxsum);
    g.ds->rxsum = nullptr;
}

namespace {

/*
 * Writes of one file that are held once the writer has counted every block of it that it will
 * write: the writes of the file's end (its cache's last flush), held while the receiver aborts it.
 */
struct EndWriteGate : CallGate {
    int fd = -1;              // the file whose end is held; -1 none
    vrel_xfer_t *x = nullptr; // its transfer record
    uint64_t end_count = 0;   // its count of blocks to write once the writer is done with it

    void watch(int f, vrel_xfer_t *file, uint64_t count) {
        std::lock_guard<std::mutex> l(m);
        fd = f;
        x = file;
        end_count = count;
        hold = f >= 0;
        held = false;
        cv.notify_all();
    }
    void pass(int f) {
        std::unique_lock<std::mutex> l(m);
        if (f != fd || x == nullptr ||
            std::atomic_ref<uint64_t>(x->blocks_wrleft).load() != end_count)
            return;
        stop_here(l);
    }
    static EndWriteGate &get() {
        static EndWriteGate g;
        return g;
    }
};

/* Lets held end writes go and stops watching when a test leaves, early or not. */
struct EndWriteWatch {
    EndWriteWatch(int fd, vrel_xfer_t *x, uint64_t count) {
        EndWriteGate::get().watch(fd, x, count);
    }
    ~EndWriteWatch() { EndWriteGate::get().watch(-1, nullptr, 0); }
};

/*
 * The receiver's abort of a file as the data receiver runs it (data_rcvr_xfer_abort_extnl), with
 * the data-session layer's hooks but two: the check-in of the file's last received blocks, after
 * which the case lets the writer go on (|at_check_in|), and the all-blocks-written post, which is
 * counted (|announced|) instead of ending the item.
 */
struct AbortRig {
    std::function<void()> at_check_in;
    std::atomic<int> announced{0};

    AbortRig() {
        current() = this;
        vrel_ds_hooks_t h{};
        vrel_ds_loops_engine_fill(&h);
        h.ring_force_buf_ci = check_in;
        h.sink_data_allblocks_written = announce;
        vrel_ds_hooks_set(&h);
    }
    ~AbortRig() {
        vrel_ds_hooks_set(nullptr);
        current() = nullptr;
    }
    static AbortRig *&current() {
        static AbortRig *rig = nullptr;
        return rig;
    }
    static int check_in(vrel_session_t *s) {
        const int rc = s->ring != nullptr ? ring_force_buf_ci(s->ring) : -1;
        if (current()->at_check_in)
            current()->at_check_in();
        return rc;
    }
    static int announce(vrel_session_t *, vrel_xfer_t *) {
        current()->announced++;
        return 0;
    }
};

/* Where the writer is with an aborted file's received blocks when the abort looks at its count. */
enum class WriterAt {
    kNotStarted,  // they wait in the ring: the writer announces the end once it has them written
    kAllCounted,  // written and counted: nothing left for the writer, the abort announces
    kItsEndFlush, // counted, and the writer is writing the file's end out of its cache
};

struct AbortCase {
    const char *name;
    WriterAt at;
    bool abort_announces; // else the writer does
};

class DsRingAbort : public DsRing, public ::testing::WithParamInterface<AbortCase> {};

} // namespace

// Every write this executable makes (support/write_interpose.h) comes here.
ssize_t zvtest_write_hook(int fd, const void *buf, size_t count) {
    return zvtest_real_write(fd, buf, count);
}

ssize_t zvtest_pwrite_hook(int fd, const void *buf, size_t count, off_t offset) {
    EndWriteGate::get().pass(fd);
    return zvtest_real_pwrite(fd, buf, count, offset);
}

/*
 * The receiver aborts a file (the sender could not read its end) whose received blocks go
 * through the ring and the file's write-behind cache. Its end is announced once, by the abort or
 * by the writer, and never while the writer still writes the file: the announcement lets the
 * item end, its cache freed and its descriptor closed. The writer's count reaches the figure the
 * abort looks for as soon as it has counted the file's last blocks, before it flushes the cache:
 * the count alone does not tell the abort that the writer is done.
 */
TEST_P(DsRingAbort, TheFilesEndIsAnnouncedOnceWhenTheWriterIsDoneWithIt) {
    const AbortCase &c = GetParam();
    fc_config(0, 0);
    make(3, 16, 1);
    const uint64_t fsize = 10000; // 10 blocks, the last 2 never come
    RxFile f(s_, tmp_.join("aborted"), fsize, 1000, 1, false);
    auto *fc = fc_create(fsize, 0, 1000, 8000000, s_, nullptr, f.x);
    ASSERT_NE(nullptr, fc);
    fc->fh = f.ds->fd_store[0];
    f.x->file_cache = fc;
    for (uint64_t b = 1; b <= 8; b++)
        ASSERT_EQ(0, put(ring_, f, b)) << b;
    ASSERT_EQ(2u, f.x->blocks_left);
    AbortRig rig;
    EndWriteWatch watch(c.at == WriterAt::kItsEndFlush ? f.ds->fd_store[0].fd : -1, f.x, 2);
    if (c.at == WriterAt::kAllCounted) {
        ASSERT_EQ(0, ring_force_buf_ci(ring_));
        ASSERT_EQ(8, ring_write_buf(ring_, 0));
    } else if (c.at == WriterAt::kItsEndFlush) {
        start_writer();
        // The blocks checked in go to the writer at once, which counts them (the abort's figure
        // is set by then) and flushes the file's cache: held there.
        rig.at_check_in = [] { ASSERT_TRUE(EndWriteGate::get().wait_held()); };
    }
    __atomic_store_n(&f.x->errcode, VREL_E_DISK_READ, __ATOMIC_RELEASE);
    ASSERT_EQ(0, data_rcvr_xfer_abort_extnl(s_, f.x));
    EXPECT_EQ(2u, f.x->blocks_aborted);
    EXPECT_EQ(c.abort_announces ? 1 : 0, rig.announced.load());
    if (c.at == WriterAt::kNotStarted) {
        EXPECT_EQ(8, ring_write_buf(ring_, 0));
    }
    EndWriteGate::get().release();
    if (!c.abort_announces) {
        ASSERT_TRUE(Events::get().wait_done(f.x));
    }
    stop();
    EXPECT_EQ(c.abort_announces ? 1 : 0, rig.announced.load());
    EXPECT_EQ(c.abort_announces ? 0 : 1,
              std::count(Events::get().done.begin(), Events::get().done.end(), f.x));
    EXPECT_EQ(2u, std::atomic_ref<uint64_t>(f.x->blocks_wrleft).load());
    EXPECT_EQ(0, s_->error.code);
    // The writer that announces the end has written what arrived, its cache's part included.
    if (!c.abort_announces) {
        EXPECT_EQ(f.expected().substr(0, 8000), f.contents().substr(0, 8000));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DsRingAbort,
    ::testing::Values(AbortCase{"WriterNotStarted", WriterAt::kNotStarted, false},
                      AbortCase{"WriterDone", WriterAt::kAllCounted, true},
                      AbortCase{"WriterInTheFilesEndFlush", WriterAt::kItsEndFlush, false}),
    [](const ::testing::TestParamInfo<AbortCase> &i) { return std::string(i.param.name); });

/*
 * A write of a file the receiver aborted fails: the file fails already, for its own reason, and
 * its disk figure claims nothing that did not reach the disk; the writer goes on with the other
 * files and the session does not fail.
 */
TEST_F(DsRing, AWriteFailureOfAnAbortedFileIsItsOwn) {
    zvtest::LogCapture logs;
    make(3, 16);
    tmp_.write("ro", "");
    RxFile f(s_, tmp_.join("ro"), 10000, 1000, 1, false, O_RDONLY);
    RxFile g(s_, tmp_.join("g"), 2000, 1000, 11, false);
    // Blocks 1..7 fill the first bitmap byte: written, they would be the file's disk figure.
    for (uint64_t b = 1; b <= 8; b++)
        ASSERT_EQ(0, put(ring_, f, b)) << b;
    AbortRig rig;
    __atomic_store_n(&f.x->errcode, VREL_E_DISK_READ, __ATOMIC_RELEASE);
    ASSERT_EQ(0, data_rcvr_xfer_abort_extnl(s_, f.x));
    EXPECT_EQ(0, rig.announced.load()); // its blocks wait in the ring
    start_writer();
    ASSERT_TRUE(Events::get().wait_done(f.x));
    EXPECT_TRUE(logs.contains("Could not write block 1 of file"));
    EXPECT_EQ(0u, std::atomic_ref<uint64_t>(f.x->disk_cont8block).load());
    ASSERT_EQ(0, put(ring_, g, 1));
    ASSERT_EQ(0, put(ring_, g, 2));
    ASSERT_TRUE(Events::get().wait_done(g.x));
    stop();
    EXPECT_EQ(0, s_->error.code);
    EXPECT_EQ(VREL_E_DISK_READ, f.x->errcode);
    EXPECT_EQ(g.expected(), g.contents());
}

/*
 * The session ends while the digest stage reads a file back: the destroy waits until the digest
 * stage is done with every written unit (their counts fall, the read-back completes) before the
 * ring and its units go.
 */
TEST_F(DsRing, TeardownWaitsForTheDigestStage) {
    make(3, 4);
    RxFile f(s_, tmp_.join("td"), 10000, 1000, 1, false);
    f.ds->rxsum = vrel_ds_rxsum_create(VREL_CSUM_SHA1, f.x->fsize);
    ReadGate::get().watch(f.ds->fd_store[0].fd, true, 0);
    start_writer();
    for (uint64_t b : {2, 3, 4, 5, 6, 7, 1})
        ASSERT_EQ(0, put_retrying(f, b)) << b;
    ASSERT_EQ(0, ring_force_buf_ci(ring_));
    ASSERT_TRUE(ReadGate::get().wait_held());
    ring_buf_t *r = ring_;
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        stop();
        destroyed = true;
    });
    for (int i = 0; i < 60000 && !std::atomic_ref<int32_t>(r->draining).load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(std::atomic_ref<int32_t>(r->draining).load());
    EXPECT_FALSE(destroyed.load());
    ReadGate::get().release();
    destroyer.join();
    ReadGate::get().watch(-1, false, 0);
    EXPECT_EQ(7000u, vrel_ds_rxsum_position(f.ds->rxsum));
    EXPECT_EQ(3u, f.x->blocks_wrleft);
    EXPECT_FALSE(Events::get().seen(f.x));
    vrel_ds_rxsum_destroy(f.ds->rxsum);
    f.ds->rxsum = nullptr;
}

/*
 * The session ends while the digest stage reads a large resumed file back to finish its digest:
 * the stage looks for the shutdown between pieces and gives the file up instead of reading it to
 * its end while the teardown waits. The file is not announced (the session settles it; all of it
 * is on disk for the next run).
 */
TEST_F(DsRing, TeardownStopsTheReadBackOfAResumedFile) {
    make(3, 4);
    const uint64_t blocks = 4000;
    RxFile f(s_, tmp_.join("big"), blocks * 1000, 1000, 1, false);
    resume_after(f, blocks - 2, 0); // an earlier run left all but the last two blocks
    f.ds->rxsum = vrel_ds_rxsum_create(VREL_CSUM_SHA1, f.x->fsize);
    ASSERT_NE(nullptr, f.ds->rxsum);
    ReadGate::get().watch(f.ds->fd_store[0].fd, true, 0);
    start_writer();
    for (uint64_t b = blocks - 1; b <= blocks; b++)
        ASSERT_EQ(0, put_retrying(f, b)) << b;
    ASSERT_EQ(0, ring_force_buf_ci(ring_));
    // The digest stage reads the earlier run's bytes back: held at its first read.
    ASSERT_TRUE(ReadGate::get().wait_held()) << "the digest stage read nothing back";
    ring_buf_t *r = ring_;
    std::thread destroyer([&] { stop(); });
    for (int i = 0; i < 60000 && !std::atomic_ref<int32_t>(r->shutdown).load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool shut = std::atomic_ref<int32_t>(r->shutdown).load() != 0;
    ReadGate::get().release();
    destroyer.join();
    ReadGate::get().watch(-1, false, 0);
    ASSERT_TRUE(shut) << "the teardown never set the shutdown";
    EXPECT_LT(vrel_ds_rxsum_position(f.ds->rxsum), f.x->fsize / 2)
        << "the file was read back to its end after the shutdown";
    EXPECT_FALSE(Events::get().seen(f.x));
    EXPECT_EQ(0u, f.x->blocks_wrleft);
    vrel_ds_rxsum_destroy(f.ds->rxsum);
    f.ds->rxsum = nullptr;
}
