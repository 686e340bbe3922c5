// Storage chunk mapping: file blocks onto chunks at the boundaries, the
// sender's last block and acknowledgements, the receiver's in-order
// write-through with its progress flag and end of file, the chunks given
// back at fini, and a whole file written through a real storage instance.
#include "f3_chunker.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pvcl.h"
#include "pvclntl.h"
#include "support/pvcl_mem_provider.h"
#include "zv_errors.h"

namespace {

std::string pattern(size_t n, int seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 37 + static_cast<size_t>(seed)) & 0xff);
    return s;
}

constexpr uint64_t kEof = UINT64_MAX;

/*
 * A storage file for the mapper: sending, it lends chunks of |data| (EEND
 * with the chunk that reaches the end); receiving, it lends empty chunks of
 * the chunk size and keeps what is put back.
 */
struct Owner {
    pvcl_vio_t vio = {}; /* first: the mapper hands this back */
    bool sending = true;
    std::string data;
    std::string written;
    uint32_t chunk = 0;
    int get_error = 0;
    int put_error = 0;
    struct Lent {
        std::vector<uint8_t> buf;
        struct iovec iov;
    };
    std::map<uint64_t, std::unique_ptr<Lent>> lent;
    std::vector<uint64_t> gets;
    std::vector<std::pair<uint64_t, uint64_t>> puts; /* (index or kEof, length) */

    Owner(bool send, uint32_t chunk_size) : sending(send), chunk(chunk_size) {
        vio.get = get;
        vio.put = put;
    }

    static Owner *of(pvcl_vio_t *v) { return reinterpret_cast<Owner *>(v); }

    static int get(pvcl_vio_t *v, pvcl_vio_req_t *req) {
        Owner *o = of(v);
        o->gets.push_back(req->index);
        if (o->get_error)
            return o->get_error;
        auto l = std::make_unique<Lent>();
        l->buf.assign(o->chunk, 0xAA);
        uint64_t off = req->index * o->chunk;
        size_t len = o->chunk;
        bool last = false;
        if (o->sending) {
            len = off < o->data.size() ? std::min<size_t>(o->chunk, o->data.size() - off) : 0;
            memcpy(l->buf.data(), o->data.data() + (len ? off : 0), len);
            last = off + o->chunk >= o->data.size();
        }
        l->iov.iov_base = l->buf.data();
        l->iov.iov_len = len;
        req->iov = &l->iov;
        req->count = 1;
        req->chunk = l.get();
        o->lent[req->index] = std::move(l);
        return last ? EEND : 0;
    }

    static int put(pvcl_vio_t *v, pvcl_vio_req_t *req) {
        Owner *o = of(v);
        if (req == nullptr) {
            o->puts.emplace_back(kEof, 0);
            return o->put_error ? o->put_error : EEND;
        }
        o->puts.emplace_back(req->index, req->iov->iov_len);
        if (o->put_error)
            return o->put_error;
        if (!o->sending && req->iov->iov_len > 0) {
            size_t off = req->index * o->chunk;
            if (o->written.size() < off + req->iov->iov_len)
                o->written.resize(off + req->iov->iov_len);
            memcpy(&o->written[off], req->iov->iov_base, req->iov->iov_len);
        }
        o->lent.erase(req->index);
        return 0;
    }
};

struct Mapper {
    f3_chunker_t m;
    Mapper(Owner &o, uint64_t block, uint64_t chunk) {
        EXPECT_EQ(f3_chunker_init(&m, &o.vio, block, chunk), 0);
    }
    ~Mapper() { f3_chunker_fini(&m); }
};

/* ---- Mapping ---------------------------------------------------------------- */

struct MapCase {
    uint64_t block_size, chunk_size, file_size;
    uint64_t block; /* 0-based */
    uint64_t chunk; /* expected chunk */
    uint64_t index; /* expected index in it */
    uint64_t len;   /* expected buffer length */
    int rc;         /* 0 or EEND */
};

class ChunkMap : public ::testing::TestWithParam<MapCase> {};

TEST_P(ChunkMap, BlockLiesInItsChunk) {
    const MapCase c = GetParam();
    Owner o(true, static_cast<uint32_t>(c.chunk_size));
    o.data = pattern(c.file_size, 1);
    Mapper mp(o, c.block_size, c.chunk_size);
    vrel_blockio_buf_t out = {};
    ASSERT_EQ(f3_chunker_tx_read(&mp.m, &out, c.block, 0), c.rc);
    ASSERT_EQ(o.gets, std::vector<uint64_t>{c.chunk});
    EXPECT_EQ(out.data, o.lent[c.chunk]->buf.data() + c.index * c.block_size);
    EXPECT_EQ(out.len, c.len);
    if (c.len > 0) { /* the block's place in its chunk's part of the file */
        EXPECT_EQ(memcmp(out.data, o.data.data() + c.chunk * c.chunk_size + c.index * c.block_size,
                         out.len),
                  0);
    }
    EXPECT_EQ(mp.m.chunk_count, c.chunk + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, ChunkMap,
    ::testing::Values(
        /* B 1,000, S 5,000: five blocks a chunk */
        MapCase{1000, 5000, 100000, 4, 0, 4, 1000, 0},
        MapCase{1000, 5000, 100000, 5, 1, 0, 1000, 0},
        MapCase{1000, 5000, 100000, 7, 1, 2, 1000, 0},
        /* the final chunk holds 4,096 bytes: its index 4 has 96, the file's last block */
        MapCase{1000, 5000, 9096, 9, 1, 4, 96, EEND}, MapCase{1000, 5000, 9096, 8, 1, 3, 1000, 0},
        /* a chunk size that is no multiple of the block: the chunk's last block is short */
        MapCase{1000, 4500, 100000, 4, 0, 4, 500, 0}, MapCase{1000, 4500, 100000, 5, 1, 0, 1000, 0},
        /* 4 KiB blocks, 64 KiB chunks */
        MapCase{4096, 65536, 1 << 20, 15, 0, 15, 4096, 0},
        MapCase{4096, 65536, 1 << 20, 16, 1, 0, 4096, 0},
        /* a file ending on a chunk boundary: the next chunk is empty and ends the file */
        MapCase{1000, 5000, 10000, 10, 2, 0, 0, EEND}),
    [](const ::testing::TestParamInfo<MapCase> &i) {
        const MapCase &c = i.param;
        return "Block" + std::to_string(c.block_size) + "Chunk" + std::to_string(c.chunk_size) +
               "File" + std::to_string(c.file_size) + "At" + std::to_string(c.block);
    });

/* A chunk in hand serves its blocks without asking storage again; no-wait refuses the rest. */
TEST(F3Chunker, SendingReadsFromChunksInHand) {
    Owner o(true, 5000);
    o.data = pattern(23000, 2);
    o.vio.chunk_size = 0;
    Mapper mp(o, 1000, 5000);
    vrel_blockio_buf_t out = {};
    EXPECT_EQ(f3_chunker_tx_read(&mp.m, &out, 6, 1), EBUSY);
    ASSERT_EQ(f3_chunker_tx_read(&mp.m, &out, 6, 0), 0);
    EXPECT_EQ(o.vio.chunk_size, 5000u); /* the owner's size was unset */
    for (uint64_t b = 5; b < 10; b++)
        ASSERT_EQ(f3_chunker_tx_read(&mp.m, &out, b, 1), 0);
    EXPECT_EQ(o.gets.size(), 1u);
    /* the final chunk (3,000 bytes) names the file's last block */
    EXPECT_EQ(f3_chunker_tx_read(&mp.m, &out, 22, 0), EEND);
    EXPECT_EQ(mp.m.last_block, 22u);
    EXPECT_EQ(out.len, 1000u);
    f3_chunker_tx_return(&mp.m);

    o.get_error = EIO;
    EXPECT_EQ(f3_chunker_tx_read(&mp.m, &out, 12, 0), EIO);
}

/* Acknowledgements give back every chunk below the peer's mark, and a finished final chunk. */
TEST(F3Chunker, AcknowledgementsReleaseChunks) {
    Owner o(true, 5000);
    o.data = pattern(19000, 3); /* chunks 0..2 of 5 blocks, chunk 3 of 4 blocks */
    Mapper mp(o, 1000, 5000);
    vrel_blockio_buf_t out = {};
    for (uint64_t b = 0; b < 19; b++)
        (void)f3_chunker_tx_read(&mp.m, &out, b, 0);
    ASSERT_EQ(o.lent.size(), 4u);

    struct Step {
        uint64_t ack;
        std::vector<uint64_t> released; /* chunks put back by this step */
        uint64_t position;
    } steps[] = {
        {F3_CHUNKER_LAST_UNKNOWN, {}, 0}, /* none */
        {4, {}, 4},                       /* inside chunk 0 */
        {3, {}, 4},                       /* at or below the position: nothing */
        {5, {0}, 5},
        {12, {1}, 12},
        {19, {2, 3}, 19}, /* chunk 3 holds 4 blocks: all acknowledged */
    };
    size_t seen = 0;
    for (const Step &s : steps) {
        f3_chunker_tx_update(&mp.m, s.ack);
        std::vector<uint64_t> got;
        for (; seen < o.puts.size(); seen++)
            got.push_back(o.puts[seen].first);
        EXPECT_EQ(got, s.released) << "ack " << s.ack;
        EXPECT_EQ(mp.m.position, s.position);
    }
    EXPECT_TRUE(o.lent.empty());
}

/* ---- Receiving ------------------------------------------------------------- */

/* Writes out of order within a chunk go through only when the missing block arrives. */
TEST(F3Chunker, ReceivingWritesThroughInOrder) {
    Owner o(false, 5000);
    Mapper mp(o, 1000, 5000);
    std::string file = pattern(12345, 4); /* 13 blocks; chunks 0, 1 and 2 (3 blocks) */
    mp.m.last_block = 12;

    auto write = [&](uint64_t b, uint32_t *progress) {
        vrel_blockio_buf_t buf = {};
        EXPECT_EQ(f3_chunker_rx_claim(&mp.m, &buf, b, 0), 0);
        size_t len = std::min<size_t>(1000, file.size() - b * 1000);
        memcpy(buf.data, file.data() + b * 1000, len);
        buf.len = len;
        return f3_chunker_rx_write(&mp.m, &buf, b, progress);
    };

    struct Step {
        uint64_t block;
        int rc;
        uint32_t progress;
        uint64_t position;
    } steps[] = {
        {1, 0, 0, 0},  {3, 0, 0, 0},   {4, 0, 0, 0},
        {2, 0, 0, 0},  {0, 0, 1, 5},  /* chunk 0 complete: it goes to storage */
        {7, 0, 0, 5},  {12, 0, 0, 5}, /* the last block cuts chunk 2 after it */
        {5, 0, 0, 6},  {6, 0, 0, 8},   {9, 0, 0, 8},
        {8, 0, 1, 10}, {10, 0, 0, 11}, {11, EEND, 1, 15}, /* chunk 2 and the end of the file */
    };
    for (const Step &s : steps) {
        uint32_t progress = 7;
        EXPECT_EQ(write(s.block, &progress), s.rc) << "block " << s.block;
        EXPECT_EQ(progress, s.progress) << "block " << s.block;
        EXPECT_EQ(mp.m.position, s.position) << "block " << s.block;
    }
    EXPECT_EQ(o.written, file);
    ASSERT_EQ(o.puts.size(), 4u);
    EXPECT_EQ(o.puts[2], (std::pair<uint64_t, uint64_t>{2, 2345}));
    EXPECT_EQ(o.puts[3].first, kEof);
    EXPECT_EQ(o.gets, (std::vector<uint64_t>{0, 1, 2}));
}

/* What the receiver already holds, a block written twice, no-wait claims, put failures. */
TEST(F3Chunker, ReceivingEdges) {
    Owner o(false, 4000);
    Mapper mp(o, 1000, 4000);
    vrel_blockio_buf_t buf = {};
    EXPECT_EQ(f3_chunker_rx_claim(&mp.m, &buf, 6, 1), EBUSY); /* chunk 1 not obtained */
    EXPECT_TRUE(o.gets.empty());
    ASSERT_EQ(f3_chunker_rx_claim(&mp.m, &buf, 6, 0), 0); /* chunks 0 and 1, in order */
    EXPECT_EQ(o.gets, (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(buf.data, o.lent[1]->buf.data() + 2000);
    EXPECT_EQ(buf.len, 1000u);

    buf.len = 1000;
    ASSERT_EQ(f3_chunker_rx_write(&mp.m, &buf, 6, nullptr), 0);
    EXPECT_EQ(f3_chunker_rx_has_block(&mp.m, 6), 1);
    EXPECT_EQ(f3_chunker_rx_has_block(&mp.m, 5), 0);
    EXPECT_EQ(f3_chunker_rx_has_block(&mp.m, 9), 0); /* chunk not in hand */
    uint32_t progress = 9;
    ASSERT_EQ(f3_chunker_rx_write(&mp.m, &buf, 6, &progress), 0); /* "already marked" */
    EXPECT_EQ(progress, 0u);
    EXPECT_EQ(mp.m.position, 0u);

    /* Chunk 0 fills; its put fails: the write-through stops with the error. */
    o.put_error = EIO;
    for (uint64_t b = 0; b < 3; b++)
        ASSERT_EQ(f3_chunker_rx_write(&mp.m, &buf, b, nullptr), 0);
    EXPECT_EQ(f3_chunker_rx_write(&mp.m, &buf, 3, &progress), EIO);
    EXPECT_EQ(progress, 0u);
    EXPECT_EQ(f3_chunker_rx_has_block(&mp.m, 2), 1);

    o.get_error = ENOSPC;
    EXPECT_EQ(f3_chunker_rx_claim(&mp.m, &buf, 8, 0), ENOSPC);
}

/* Fini gives back every chunk still held, half written ones truncated to 0 bytes. */
TEST(F3Chunker, FiniGivesBackChunksEmpty) {
    Owner o(false, 3000);
    f3_chunker_t m;
    ASSERT_EQ(f3_chunker_init(&m, &o.vio, 1000, 3000), 0);
    vrel_blockio_buf_t buf = {};
    ASSERT_EQ(f3_chunker_rx_claim(&m, &buf, 7, 0), 0); /* chunks 0..2 */
    buf.len = 1000;
    ASSERT_EQ(f3_chunker_rx_write(&m, &buf, 1, nullptr), 0);
    ASSERT_EQ(f3_chunker_rx_write(&m, &buf, 7, nullptr), 0);
    f3_chunker_fini(&m);
    ASSERT_EQ(o.puts.size(), 3u);
    for (const auto &p : o.puts)
        EXPECT_EQ(p.second, 0u);
    EXPECT_TRUE(o.lent.empty());
    EXPECT_TRUE(o.written.empty());
    EXPECT_EQ(m.owner, nullptr);
    f3_chunker_fini(nullptr);
    EXPECT_EQ(f3_chunker_init(&m, &o.vio, 0, 3000), EINVAL);
    EXPECT_EQ(f3_chunker_create(&o.vio, 1000, 0), nullptr);
    f3_chunker_t *heap = f3_chunker_create(&o.vio, 1000, 3000);
    ASSERT_NE(heap, nullptr);
    ASSERT_EQ(f3_chunker_rx_claim(heap, &buf, 0, 0), 0);
    f3_chunker_destroy(heap); /* gives the chunk back */
    EXPECT_EQ(o.puts.size(), 4u);
    f3_chunker_destroy(nullptr);
}

/* Tracker arithmetic: reads, marks and truncation. */
TEST(F3Chunker, Tracker) {
    std::vector<uint8_t> chunk(4096);
    struct iovec iov = {chunk.data(), chunk.size()};
    pvcl_vio_req_t desc = {&iov, 1, 3, nullptr};
    f3_chunk_tracker_t *t = f3_chunk_tracker_create(&desc, 1000);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ring.size, 5u);
    vrel_blockio_buf_t out = {};
    f3_chunk_tracker_read(t, &out, 4);
    EXPECT_EQ(out.len, 96u);
    EXPECT_EQ(out.data, chunk.data() + 4000);
    f3_chunk_tracker_read(t, &out, 3);
    EXPECT_EQ(out.len, 1000u);
    EXPECT_EQ(f3_chunk_tracker_mark(t, 1), 0);
    EXPECT_EQ(f3_chunk_tracker_mark(t, 1), 1);
    EXPECT_EQ(f3_chunk_tracker_mark(t, 5), -1);
    EXPECT_EQ(f3_chunk_tracker_block_is_marked(t, 1), 1);
    EXPECT_EQ(f3_chunk_tracker_block_is_marked(t, 0), 0);
    EXPECT_EQ(f3_chunk_tracker_mark(t, 0), 0);
    EXPECT_EQ(f3_chunk_tracker_block_is_marked(t, 0), 1); /* below the window */
    f3_chunk_tracker_truncate(t, 2, 10);
    EXPECT_EQ(iov.iov_len, 2010u);
    EXPECT_EQ(t->ring.size, 3u);
    EXPECT_FALSE(f3_chunk_tracker_is_done(t));
    EXPECT_EQ(f3_chunk_tracker_mark(t, 2), 0);
    EXPECT_TRUE(f3_chunk_tracker_is_done(t));
    f3_chunk_tracker_fini(t);
    f3_chunk_tracker_destroy(t);

    iov.iov_len = 0;
    t = f3_chunk_tracker_create(&desc, 1000);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ring.size, 1u);
    f3_chunk_tracker_read(t, &out, 0);
    EXPECT_EQ(out.len, 0u);
    f3_chunk_tracker_destroy(t);
}

/* A whole file written in random block order through a real storage instance. */
TEST(F3Chunker, WritesAFileThroughStorage) {
    zvtest::MemStore store;
    pvcl_t *pvcl = store.create();
    ASSERT_NE(pvcl, nullptr);
    ASSERT_EQ(pvcl_io_configure(pvcl, PVCL_DIR_WRITE, 16384, 0), 0);
    ASSERT_EQ(pvcl_start(pvcl), 0);
    const uint64_t bs = 1024;
    std::string file = pattern(100 * 1024 + 321, 5);
    pvcl_vio_t vio = {};
    ASSERT_EQ(pvcl_vio_openwrite_synchronous(pvcl, &vio, "out", file.size(), 0, nullptr, nullptr,
                                             nullptr),
              0);
    f3_chunker_t m;
    ASSERT_EQ(f3_chunker_init(&m, &vio, bs, vio.chunk_size), 0);
    uint64_t blocks = (file.size() + bs - 1) / bs;
    m.last_block = blocks - 1;
    std::vector<uint64_t> order(blocks);
    for (uint64_t i = 0; i < blocks; i++)
        order[i] = i;
    std::mt19937 rng(42);
    std::shuffle(order.begin(), order.end(), rng);
    int progress_count = 0;
    int rc = 0;
    for (uint64_t b : order) {
        vrel_blockio_buf_t buf = {};
        ASSERT_EQ(f3_chunker_rx_claim(&m, &buf, b, 0), 0);
        size_t len = std::min<size_t>(bs, file.size() - b * bs);
        memcpy(buf.data, file.data() + b * bs, len);
        buf.len = len;
        uint32_t progress = 0;
        rc = f3_chunker_rx_write(&m, &buf, b, &progress);
        ASSERT_TRUE(rc == 0 || (rc == EEND && b == order.back())) << rc;
        progress_count += static_cast<int>(progress);
    }
    EXPECT_EQ(rc, EEND);
    EXPECT_GE(progress_count, 1);
    EXPECT_LE(progress_count,
              static_cast<int>((file.size() + vio.chunk_size - 1) / vio.chunk_size));
    f3_chunker_fini(&m);
    // The workers write the queued chunks and then the end of the file.
    for (int i = 0; i < 60000 && store.eofs.load() == 0; i++)
        usleep(1000);
    ASSERT_EQ(store.eofs.load(), 1);
    ASSERT_EQ(pvcl_vio_close(pvcl, &vio, PVCL_CLOSE_WAIT), 0);
    EXPECT_TRUE(store.get("out") == file);
    pvcl_dispose(&pvcl);
}

} // namespace
