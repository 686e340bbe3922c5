// Read-ahead of a sending file over real files and pipes: every block of
// files of several sizes comes back with the file's bytes (zeros past the
// end), the request sizes follow the read size, batch size and block size,
// a file that shrank reads as ended, and destroying a context with reads in
// flight waits until the system has finished with their buffers.
#include "multaio.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "vrel.h"
#include "vrel_ds_glue.h"
#include "vrel_ds_session.h"
#include "vrel_xfer.h"

namespace {

std::string pattern(size_t n, int seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 131 + i / 977 + static_cast<size_t>(seed) * 7) & 0xff);
    return s;
}

struct Session {
    vrel_ds_session_t *s = static_cast<vrel_ds_session_t *>(calloc(1, sizeof(vrel_ds_session_t)));
    Session() { s->sess.head.ds_flag = 1; }
    ~Session() { free(s); }
    vrel_session_t *sess() { return &s->sess; }
};

struct File {
    zv_file_t f{-1};
    explicit File(const std::string &path) { f.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC); }
    ~File() {
        if (f.fd >= 0)
            close(f.fd);
    }
};

/* Reads own block |b|, asking again while the read is still running. */
int64_t read_block(multaio_t *ctx, vrel_session_t *sess, vrel_xfer_t *xfer, uint64_t b,
                   uint8_t **buf, int *err) {
    for (;;) {
        int64_t n = multaio_readv(ctx, sess, xfer, buf, b, err);
        if (n >= 0 || *err != EINPROGRESS)
            return n;
    }
}

/*
 * Reads blocks 1..|blocks| of a file of |bytes| as the transmitter does and returns what it got,
 * each block whole: each read says how much of its block the file held.
 */
std::string read_all(multaio_t *ctx, Session &sess, uint64_t bytes, uint64_t blocks, uint32_t bs,
                     uint32_t batch) {
    std::string got;
    vrel_xfer_t xfer = {};
    for (uint64_t b = 1; b <= blocks; b++) {
        uint8_t *buf = nullptr;
        int err = 0;
        int64_t n = read_block(ctx, sess.sess(), &xfer, b, &buf, &err);
        const uint64_t held = std::min<uint64_t>(bs, bytes - (b - 1) * bs);
        EXPECT_EQ(n, static_cast<int64_t>(held)) << "block " << b << " err " << err;
        if (n <= 0)
            break;
        got.append(reinterpret_cast<const char *>(buf), bs);
        EXPECT_EQ(multaio_readahead(ctx, batch, &err), 0) << err;
    }
    EXPECT_EQ(xfer.state, 0);
    return got;
}

struct SizeCase {
    size_t bytes;
    uint32_t block;
    uint32_t cfg_size;
    uint32_t sess_size;
};

class MultaioFiles : public ::testing::TestWithParam<SizeCase> {};

/* Every block of the file, zero-padded past its end, in order. */
TEST_P(MultaioFiles, ReadsEveryBlock) {
    const SizeCase c = GetParam();
    zvtest::TempDir dir;
    std::string data = pattern(c.bytes, static_cast<int>(c.bytes % 251));
    dir.write("f", data);
    File file(dir.join("f"));
    ASSERT_GE(file.f.fd, 0);
    Session sess;
    sess.s->sess.batch_size = 0;
    uint64_t blocks = (c.bytes + c.block - 1) / c.block;

    multaio_t ctx = {};
    ASSERT_EQ(multaio_read_ctx_init(&ctx, c.block, c.cfg_size, c.sess_size, blocks, 1, &file.f), 0);
    EXPECT_EQ(multaio_read_ctx_init(&ctx, c.block, c.cfg_size, c.sess_size, blocks, 1, &file.f),
              -1);
    int64_t issued = multaio_read_start(&ctx, 0);
    ASSERT_GE(issued, 0);
    std::string got = read_all(&ctx, sess, c.bytes, blocks, c.block, 0);
    std::string want = data;
    want.resize(blocks * c.block, '\0');
    EXPECT_TRUE(got == want) << c.bytes << " bytes, block " << c.block;
    if (!ctx.blocking) {
        EXPECT_EQ(ctx.blocks_left, 0u);
        EXPECT_EQ(static_cast<uint64_t>(ctx.reads_completed),
                  (blocks + ctx.blocks_per_read - 1) / ctx.blocks_per_read);
        EXPECT_EQ(sess.s->maio.blocks_read, blocks);
        EXPECT_EQ(sess.s->maio.blocking_reads, 0u);
    } else {
        EXPECT_EQ(sess.s->maio.blocking_reads, blocks);
    }
    multaio_read_ctx_destroy(&ctx);
    EXPECT_EQ(ctx.marker, 0u);
    multaio_read_ctx_destroy(&ctx); /* not initialised: nothing */
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, MultaioFiles,
    ::testing::Values(SizeCase{1, 1024, 0, 0}, SizeCase{1023, 1024, 0, 0},
                      SizeCase{1024, 1024, 0, 0}, SizeCase{1025, 1024, 0, 0},
                      SizeCase{3000, 1000, 8000, 0}, SizeCase{100 * 1000 + 17, 1000, 0, 16384},
                      SizeCase{3 * 1048576 + 5, 8192, 0, 0}, SizeCase{700000, 4096, 65536, 0},
                      SizeCase{5000, 1000, 1000, 0} /* block as large as the read: blocking */),
    [](const ::testing::TestParamInfo<SizeCase> &i) {
        const SizeCase &c = i.param;
        return "Bytes" + std::to_string(c.bytes) + "Block" + std::to_string(c.block) +
               (c.cfg_size ? "Read" + std::to_string(c.cfg_size) : "") +
               (c.sess_size ? "Session" + std::to_string(c.sess_size) : "");
    });

/*
 * A file one read covers makes one read buffer, and the next file takes it over: the bytes the
 * first file left there never show past the second one's end.
 */
TEST(Multaio, AKeptBufferServesTheNextFileWithZerosPastItsEnd) {
    multaio_keep_trim();
    zvtest::TempDir dir;
    const uint32_t bs = 1000;
    const std::string first = pattern(4000, 1), second = pattern(3100, 2);
    dir.write("first", first);
    dir.write("second", second);
    Session sess;
    uint8_t *kept = nullptr;
    {
        File file(dir.join("first"));
        multaio_t ctx = {};
        ASSERT_EQ(multaio_read_ctx_init(&ctx, bs, 0, 0, 4, 1, &file.f), 0);
        EXPECT_EQ(ctx.next->buf, nullptr);
        EXPECT_EQ(ctx.nextnext->buf, nullptr);
        ASSERT_EQ(multaio_read_start(&ctx, 0), 4);
        EXPECT_EQ(ctx.next->buf, nullptr) << "a second buffer for a file one read covers";
        EXPECT_TRUE(read_all(&ctx, sess, first.size(), 4, bs, 0) == first);
        kept = ctx.curr->buf;
        multaio_read_ctx_destroy(&ctx);
    }
    File file(dir.join("second"));
    multaio_t ctx = {};
    ASSERT_EQ(multaio_read_ctx_init(&ctx, bs, 0, 0, 4, 1, &file.f), 0);
    EXPECT_EQ(ctx.curr->buf, kept);
    ASSERT_EQ(multaio_read_start(&ctx, 0), 4);
    std::string want = second;
    want.resize(4 * bs, '\0');
    EXPECT_TRUE(read_all(&ctx, sess, second.size(), 4, bs, 0) == want);
    multaio_read_ctx_destroy(&ctx);
    multaio_keep_trim();
}

#if defined(__SANITIZE_ADDRESS__)
/* A kept buffer is no live memory: reading it after its context is gone still shows. */
TEST(MultaioDeathTest, UseOfAKeptBufferIsCaught) {
    zvtest::TempDir dir;
    dir.write("f", pattern(3000, 4));
    EXPECT_DEATH(
        {
            File file(dir.join("f"));
            multaio_t ctx = {};
            (void)multaio_read_ctx_init(&ctx, 1000, 0, 0, 3, 1, &file.f);
            const volatile uint8_t *buf = ctx.curr->buf;
            multaio_read_ctx_destroy(&ctx);
            (void)buf[0];
        },
        "use-after-poison");
}
#endif

/* The sizes of the first reads follow the read size, the batch and the block count. */
TEST(Multaio, RequestSizes) {
    zvtest::TempDir dir;
    dir.write("f", pattern(1 << 20, 3));
    File file(dir.join("f"));
    const uint32_t bs = 1024;

    struct Row {
        uint64_t blocks;
        uint32_t cfg, sess, batch;
        bool blocking;
        uint32_t first_read; /* blocks of the current request */
        bool last;           /* the current request is the file's last read */
        int64_t issued;
    } rows[] = {
        {3, 8 * bs, 0, 0, false, 3, true, 3},          /* a small file in one last read */
        {1000, 0, 64 * bs, 16, false, 16, false, 48},  /* the batch cuts the reads */
        {1000, 64 * bs, 0, 16, false, 64, false, 192}, /* a configured size beats the batch */
        {1000, 0, 0, 0, false, 512, false, 1000},      /* 512 KiB by default */
        {10, 0, 0, 0, false, 10, true, 10},
    };
    for (const Row &r : rows) {
        multaio_t ctx = {};
        ASSERT_EQ(multaio_read_ctx_init(&ctx, bs, r.cfg, r.sess, r.blocks, 1, &file.f), 0);
        EXPECT_EQ(ctx.blocking != 0, r.blocking);
        EXPECT_EQ(multaio_read_start(&ctx, r.batch), r.issued) << r.blocks << " " << r.cfg;
        EXPECT_EQ(ctx.curr->block_count, r.first_read);
        EXPECT_EQ(ctx.curr->last_read != 0, r.last);
        EXPECT_EQ(ctx.curr->first, 1u);
        multaio_read_ctx_destroy(&ctx);
    }

    /* Blocks of 512 KiB with no configured or session size: blocking mode. */
    multaio_t ctx = {};
    ASSERT_EQ(multaio_read_ctx_init(&ctx, 512 * 1024, 0, 0, 2, 1, &file.f), 0);
    EXPECT_TRUE(ctx.blocking);
    EXPECT_EQ(ctx.curr, nullptr);
    EXPECT_EQ(multaio_read_start(&ctx, 0), 0);
    multaio_read_ctx_destroy(&ctx);

    uint32_t len = 0;
    multaio_calc_rdbuf(&len, 0, 1000);
    EXPECT_EQ(len, MULTAIO_DEFAULT_RDSIZE);
    multaio_calc_rdbuf(&len, 3, 1000);
    EXPECT_EQ(len, 4096u);
    multaio_calc_rdbuf(&len, 16, 8192);
    EXPECT_EQ(len, 16u * 8192);
}

/*
 * A small read whose bytes the page cache holds is done at once, never in flight, and counted as
 * a read found complete at the first look; a larger one goes to the system's helper threads.
 */
TEST(Multaio, SmallCachedReadIsDoneAtOnce) {
    zvtest::TempDir dir;
    const std::string data = pattern(MULTAIO_CACHED_READ_MAX * 2, 7);
    dir.write("f", data); // just written: in the page cache
    File file(dir.join("f"));
    Session sess;
    const uint32_t bs = 1024;
    struct Row {
        uint64_t blocks;
        bool cached;
    } rows[] = {{MULTAIO_CACHED_READ_MAX / bs, true}, {MULTAIO_CACHED_READ_MAX * 2 / bs, false}};
    for (const Row &r : rows) {
        multaio_t ctx = {};
        ASSERT_EQ(
            multaio_read_ctx_init(&ctx, bs, MULTAIO_CACHED_READ_MAX * 2, 0, r.blocks, 1, &file.f),
            0);
        ASSERT_EQ(multaio_read_start(&ctx, 0), static_cast<int64_t>(r.blocks));
        EXPECT_EQ(ctx.curr->cached != 0, r.cached) << r.blocks;
        if (r.cached) {
            EXPECT_EQ(ctx.curr->in_flight, 0u);
            EXPECT_EQ(ctx.curr->done, 1u);
            EXPECT_EQ(ctx.reads_completed, 1u);
        }
        uint8_t *buf = nullptr;
        int err = 0;
        ASSERT_EQ(read_block(&ctx, sess.sess(), nullptr, r.blocks, &buf, &err), bs);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), bs),
                  data.substr((r.blocks - 1) * bs, bs));
        multaio_read_ctx_destroy(&ctx);
    }
    EXPECT_EQ(sess.s->maio.completions, 2u);
    EXPECT_EQ(sess.s->maio.blocks_read, rows[0].blocks + rows[1].blocks);
    EXPECT_GE(sess.s->maio.first_look, 1u);
}

/* Starting part-way (a resumed file) reads from that block's offset on. */
TEST(Multaio, ResumedFileStartsAtItsFirstBlock) {
    zvtest::TempDir dir;
    std::string data = pattern(50 * 1000, 9);
    dir.write("f", data);
    File file(dir.join("f"));
    Session sess;
    multaio_t *ctx = multaio_new(1000, 16000, 0, 10, 41, &file.f);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(multaio_read_start(ctx, 0), 10);
    for (uint64_t b = 41; b <= 50; b++) {
        uint8_t *buf = nullptr;
        int err = 0;
        ASSERT_EQ(read_block(ctx, sess.sess(), nullptr, b, &buf, &err), 1000);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 1000),
                  data.substr((b - 1) * 1000, 1000));
    }
    /* A block outside the current read (a retransmission) is read in place. */
    uint8_t *buf = nullptr;
    int err = 0;
    ASSERT_EQ(read_block(ctx, sess.sess(), nullptr, 2, &buf, &err), 1000);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 1000), data.substr(1000, 1000));
    EXPECT_EQ(sess.s->maio.blocking_reads, 1u);
    EXPECT_EQ(multaio_delete(ctx), 0);
    EXPECT_EQ(multaio_delete(nullptr), 0);
}

/*
 * A file that shrank after its size was taken reads as ended at the missing blocks, and the block
 * it now ends in says how much of it is left.
 */
TEST(Multaio, ShrunkFileReadsAsEnded) {
    zvtest::TempDir dir;
    dir.write("f", pattern(2500, 1));
    File file(dir.join("f"));
    Session sess;
    multaio_t ctx = {};
    /* Announced as 8 blocks of 1000: the read brings 2 and a half. */
    ASSERT_EQ(multaio_read_ctx_init(&ctx, 1000, 16000, 0, 8, 1, &file.f), 0);
    ASSERT_EQ(multaio_read_start(&ctx, 0), 8);
    uint8_t *buf = nullptr;
    int err = 0;
    EXPECT_EQ(read_block(&ctx, sess.sess(), nullptr, 2, &buf, &err), 1000);
    EXPECT_EQ(read_block(&ctx, sess.sess(), nullptr, 3, &buf, &err), 500);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf) + 500, 500), std::string(500, '\0'));
    EXPECT_EQ(read_block(&ctx, sess.sess(), nullptr, 4, &buf, &err), 0);
    EXPECT_EQ(read_block(&ctx, sess.sess(), nullptr, 8, &buf, &err), 0);
    multaio_read_ctx_destroy(&ctx);

    /* The same file read past its end in blocking mode. */
    ASSERT_EQ(multaio_read_ctx_init(&ctx, 4096, 1024, 0, 4, 1, &file.f), 0);
    ASSERT_TRUE(ctx.blocking);
    EXPECT_EQ(read_block(&ctx, sess.sess(), nullptr, 1, &buf, &err), 2500);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf) + 2500, 1596), std::string(1596, '\0'));
    EXPECT_EQ(read_block(&ctx, sess.sess(), nullptr, 2, &buf, &err), 0);
    multaio_read_ctx_destroy(&ctx);
}

/* A read that fails marks the file failed with "Disk read failed". */
TEST(Multaio, ReadErrorFailsTheFile) {
    zvtest::TempDir dir;
    ASSERT_EQ(mkdir(dir.join("d").c_str(), 0700), 0);
    zv_file_t d{open(dir.join("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    ASSERT_GE(d.fd, 0);
    Session sess;
    vrel_xfer_t xfer = {};
    multaio_t ctx = {};
    ASSERT_EQ(multaio_read_ctx_init(&ctx, 1000, 8000, 0, 4, 1, &d), 0);
    ASSERT_EQ(multaio_read_start(&ctx, 0), 4);
    uint8_t *buf = nullptr;
    int err = 0;
    EXPECT_EQ(read_block(&ctx, sess.sess(), &xfer, 1, &buf, &err), -1);
    EXPECT_EQ(err, EISDIR);
    EXPECT_EQ(xfer.state, VREL_XFER_FAILED);
    EXPECT_EQ(xfer.errcode, 59);
    EXPECT_EQ(multaio_readv(&ctx, sess.sess(), &xfer, &buf, 1, &err), -1);
    multaio_read_ctx_destroy(&ctx);
    close(d.fd);
}

/* Without disk reads (option bit 0x200) the zeroed block buffer goes out. */
TEST(Multaio, NoDiskReadsSendsZeros) {
    zvtest::TempDir dir;
    dir.write("f", pattern(4096, 5));
    File file(dir.join("f"));
    vrel_t engine = {};
    engine.xopts = MULTAIO_XOPT_NO_AIO;
    vrel_t *saved = g_vrel;
    g_vrel = &engine;
    multaio_t ctx = {};
    ASSERT_EQ(multaio_read_ctx_init(&ctx, 1024, 0, 0, 4, 1, &file.f), 0);
    EXPECT_TRUE(ctx.blocking);
    uint8_t *buf = nullptr;
    int err = 0;
    EXPECT_EQ(multaio_readv(&ctx, nullptr, nullptr, &buf, 3, &err), 1024);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 1024), std::string(1024, '\0'));
    multaio_read_ctx_destroy(&ctx);
    g_vrel = saved;
}

/* Reads of a pipe run until data arrives: the transmitter is told to ask again. */
TEST(Multaio, ReadInProgressIsAskedAgain) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    zv_file_t in{p[0]};
    Session sess;
    multaio_t ctx = {};
    ASSERT_EQ(multaio_read_ctx_init(&ctx, 512, 2048, 0, 4, 1, &in), 0);
    ASSERT_EQ(multaio_read_start(&ctx, 0), 4);
    uint8_t *buf = nullptr;
    int err = 0;
    EXPECT_EQ(multaio_readv(&ctx, sess.sess(), nullptr, &buf, 1, &err), -1);
    EXPECT_EQ(err, EINPROGRESS);
    EXPECT_EQ(sess.s->maio.waits, 1u);
    std::string data = pattern(2048, 2);
    ASSERT_EQ(write(p[1], data.data(), data.size()), 2048);
    ASSERT_EQ(read_block(&ctx, sess.sess(), nullptr, 1, &buf, &err), 512);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 512), data.substr(0, 512));
    ASSERT_EQ(read_block(&ctx, sess.sess(), nullptr, 4, &buf, &err), 512);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 512), data.substr(1536, 512));
    EXPECT_EQ(sess.s->maio.first_look, 0u);
    multaio_read_ctx_destroy(&ctx);
    close(p[0]);
    close(p[1]);
}

/*
 * Whether some thread of this process is blocked in read(2) on |fd| (its
 * /proc syscall line starts with read's number and the descriptor). -1 when
 * the kernel does not tell.
 */
int blocked_reading(int fd) {
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return -1;
    char want[32];
    snprintf(want, sizeof(want), "0 0x%x ", fd);
    int found = 0;
    bool readable = false;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string path = std::string("/proc/self/task/") + e->d_name + "/syscall";
        FILE *f = fopen(path.c_str(), "r");
        if (f == nullptr)
            continue;
        char line[256] = {};
        if (fgets(line, sizeof(line), f) != nullptr) {
            readable = true;
            if (strncmp(line, want, strlen(want)) == 0)
                found = 1;
        }
        fclose(f);
    }
    closedir(d);
    return readable ? found : -1;
}

/*
 * Destroying a context whose read the system is running (blocked on a pipe,
 * so it cannot be cancelled) returns only once that read has ended: its
 * buffer is not freed under it. The data arrives only after destroy began.
 */
TEST(Multaio, DestroyWaitsForReadsInFlight) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    zv_file_t in{p[0]};
    multaio_t *ctx = multaio_new(4096, 3 * 4096, 0, 9, 1, &in);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(multaio_read_start(ctx, 0), 9);
    int blocked = 0;
    for (int i = 0; i < 60000 && (blocked = blocked_reading(p[0])) == 0; i++)
        usleep(1000);
    if (blocked < 0) {
        multaio_read_cancel(ctx);
        ASSERT_EQ(write(p[1], "x", 1), 1);
        multaio_delete(ctx);
        GTEST_SKIP() << "the kernel does not show blocked system calls";
    }
    ASSERT_EQ(blocked, 1);
    EXPECT_EQ(multaio_read_cancel(ctx), 0);

    std::atomic<bool> destroying{false};
    std::atomic<bool> written{false};
    std::thread writer([&] {
        while (!destroying.load())
            std::this_thread::yield();
        // Let destroy reach its wait before the read can end.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Enough for every read, should the system run them side by side.
        std::string data = pattern(9 * 4096, 4);
        written.store(true);
        EXPECT_EQ(write(p[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    });
    destroying.store(true);
    multaio_delete(ctx);
    EXPECT_TRUE(written.load());
    writer.join();
    close(p[0]);
    close(p[1]);
}

/* Cancelling real-file reads at every stage, then destroying, leaves nothing behind. */
TEST(Multaio, CancelInFlightOnRealFiles) {
    zvtest::TempDir dir;
    std::string data = pattern(8 << 20, 8);
    dir.write("big", data);
    File file(dir.join("big"));
    Session sess;
    for (int served = 0; served < 6; served++) {
        multaio_t *ctx = multaio_new(65536, 0, 0, 128, 1, &file.f);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(multaio_read_start(ctx, 0), 24);
        for (int b = 1; b <= served * 5; b++) {
            uint8_t *buf = nullptr;
            int err = 0;
            ASSERT_EQ(read_block(ctx, sess.sess(), nullptr, static_cast<uint64_t>(b), &buf, &err),
                      65536);
            ASSERT_EQ(memcmp(buf, data.data() + (b - 1) * 65536, 65536), 0);
            multaio_readahead(ctx, 0, &err);
        }
        (void)multaio_read_cancel(ctx);
        multaio_delete(ctx);
    }
}

std::vector<uint32_t> g_budgets;
uint32_t readyq_issue(vrel_ds_session_t *, uint32_t budget) {
    g_budgets.push_back(budget);
    return 100;
}

/* When a file's last read is under way, the ready queue may issue read-ahead within the budget. */
TEST(Multaio, LastReadHandsTheBudgetToTheReadyQueue) {
    static const vrel_ds_glue_ops_t ops = [] {
        vrel_ds_glue_ops_t o = {};
        o.source_readyq_maio_rd_issue = readyq_issue;
        return o;
    }();
    vrel_ds_glue_set_ops(&ops);
    zvtest::TempDir dir;
    dir.write("f", pattern(40 * 1024, 6));
    File file(dir.join("f"));
    Session sess;
    sess.s->maio.readyq_blocks = 28;
    multaio_t ctx = {};
    /* Four reads of 10 blocks: the fourth is issued when the first is used up, so
     * the second and third end with no blocks left to issue. */
    ASSERT_EQ(multaio_read_ctx_init(&ctx, 1024, 10 * 1024, 0, 40, 1, &file.f), 0);
    ASSERT_EQ(multaio_read_start(&ctx, 0), 30);
    std::string got = read_all(&ctx, sess, 40 * 1024, 40, 1024, 0);
    EXPECT_EQ(got, pattern(40 * 1024, 6));
    EXPECT_EQ(g_budgets, (std::vector<uint32_t>{700, 600}));
    EXPECT_EQ(sess.s->maio.readyq_blocks, 228u);
    multaio_read_ctx_destroy(&ctx);
    vrel_ds_glue_set_ops(nullptr);
}

} // namespace
