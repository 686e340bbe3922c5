#include "dbfmap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/zv_log_fixture.h"

namespace {

/* Fake items and transfer records: only their addresses matter here. */
struct Fakes {
    char ds[40][8];
    char xfer[40][8];
    datasess *d(int i) { return reinterpret_cast<datasess *>(ds[i]); }
    vrel_xfer *x(int i) { return reinterpret_cast<vrel_xfer *>(xfer[i]); }
};

struct Map {
    dbfmap_t m;
    Map() { EXPECT_EQ(0, dbfmap_init(&m)); }
    ~Map() { dbfmap_fini(&m); }
};

} // namespace

/* Adding until full, removing and reusing the lowest handle, bad handles. */
TEST(Dbfmap, AddRemoveAndHandles) {
    zvtest::LogCapture logs;
    Map map;
    Fakes f;
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(i,
                  dbfmap_add(&map.m, i + 1, f.d(i), f.x(i), 100 * i + 1, 100 * i + 100, nullptr));
    EXPECT_EQ(32u, dbfmap_count(&map.m));
    EXPECT_EQ(0u, dbfmap_space(&map.m));
    EXPECT_EQ(-1, dbfmap_add(&map.m, 33, f.d(33), f.x(33), 9000, 9100, nullptr));
    EXPECT_EQ(32u, dbfmap_count(&map.m));
    EXPECT_TRUE(logs.contains("dbfmap_add   : FAILED! ds_id  33 (count 32 size 32)"));

    for (int h = 5; h < 32; h++)
        ASSERT_EQ(0, dbfmap_remove(&map.m, h));
    ASSERT_EQ(0, dbfmap_remove(&map.m, 3));
    EXPECT_EQ(4u, dbfmap_count(&map.m));
    EXPECT_EQ(3, dbfmap_add(&map.m, 50, f.d(35), f.x(35), 5000, 5009, nullptr));
    EXPECT_EQ(50, dbfmap_lookup_dsid(&map.m, 3));

    EXPECT_EQ(0, dbfmap_handle_valid(32));
    EXPECT_EQ(0, dbfmap_handle_valid(-1));
    EXPECT_EQ(-1, dbfmap_lookup_dsid(&map.m, 32));
    EXPECT_EQ(nullptr, dbfmap_lookup_ds(&map.m, 32));
    EXPECT_EQ(nullptr, dbfmap_lookup_filefd(&map.m, 32));
    EXPECT_EQ(-1, dbfmap_set_filefd(&map.m, 32, nullptr));
    EXPECT_EQ(-1, dbfmap_set_block_range(&map.m, 32, 1, 2));
    uint64_t first = 7, last = 7;
    EXPECT_EQ(-1, dbfmap_lookup_block_range(&map.m, 32, &first, &last));
    EXPECT_EQ(0u, first);
    EXPECT_EQ(-1, dbfmap_remove(&map.m, 32));
    EXPECT_EQ(-1, dbfmap_remove(&map.m, 20)); /* free */
    EXPECT_TRUE(logs.contains("dbfmap_remove: FAILED! HaNdLe  32"));
}

/* Lookups by id and by block; a block between two files finds none. */
TEST(Dbfmap, Lookups) {
    Map map;
    Fakes f;
    zv_file_t fd{5};
    ASSERT_EQ(0, dbfmap_add(&map.m, 7, f.d(0), f.x(0), 1, 10, &fd));
    ASSERT_EQ(1, dbfmap_add(&map.m, 8, f.d(1), f.x(1), 21, 30, nullptr));
    EXPECT_EQ(1, dbfmap_search_dsid(&map.m, 8));
    EXPECT_EQ(-1, dbfmap_search_dsid(&map.m, 9));
    EXPECT_EQ(f.x(0), dbfmap_search_xfer(&map.m, 7));
    int h = 99;
    EXPECT_EQ(nullptr, dbfmap_search_block2xfer(&map.m, 15, &h));
    EXPECT_EQ(-1, h);
    EXPECT_EQ(nullptr, dbfmap_search_block2xfer(&map.m, 0, &h));
    EXPECT_EQ(f.x(1), dbfmap_search_block2xfer(&map.m, 30, &h));
    EXPECT_EQ(1, h);
    EXPECT_EQ(f.d(0), dbfmap_search_block2ds(&map.m, 1, &h));
    EXPECT_EQ(&fd, dbfmap_search_block2fd(&map.m, 10, &h));
    ASSERT_EQ(0, dbfmap_set_block_range(&map.m, 1, 41, 50));
    uint64_t first = 0, last = 0;
    ASSERT_EQ(0, dbfmap_lookup_block_range(&map.m, 1, &first, &last));
    EXPECT_EQ(41u, first);
    EXPECT_EQ(50u, last);
    EXPECT_EQ(nullptr, dbfmap_search_block2ds(&map.m, 25, nullptr));

    datasess *list[DBFMAP_SIZE];
    EXPECT_EQ(2u, dbfmap_ds_list(&map.m, list));
    EXPECT_EQ(f.d(1), list[1]);
}

/* The iterator returns entries 0 and 2, then NULL; foreach visits the same. */
TEST(Dbfmap, IteratorAndForeach) {
    Map map;
    Fakes f;
    for (int i = 0; i < 3; i++)
        dbfmap_add(&map.m, i + 1, f.d(i), f.x(i), 10 * i + 1, 10 * i + 10, nullptr);
    dbfmap_remove(&map.m, 1);
    dbfmap_iterator_t it;
    dbfmap_iterator_reset(&it);
    dbfmap_entry_t *e = dbfmap_iterate(&map.m, &it);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(0u, e->handle);
    e = dbfmap_iterate(&map.m, &it);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(2u, e->handle);
    EXPECT_EQ(nullptr, dbfmap_iterate(&map.m, &it));
    EXPECT_EQ(static_cast<uint32_t>(DBFMAP_ITER_DONE), it.state);

    std::vector<datasess *> seen;
    void *last = dbfmap_foreach(
        &map.m,
        [](datasess *ds, void *ctx, void *) -> void * {
            static_cast<std::vector<datasess *> *>(ctx)->push_back(ds);
            return ds;
        },
        &seen, nullptr);
    EXPECT_EQ((std::vector<datasess *>{f.d(0), f.d(2)}), seen);
    EXPECT_EQ(f.d(2), last);
}

/* A cursor: a miss moves it to the file found, the next block of that file is a hit. */
TEST(Dbfmap, CursorHitsAndMisses) {
    zvtest::LogCapture logs;
    Map map;
    Fakes f;
    zv_file_t fa{3}, fb{-1};
    dbfmap_add(&map.m, 1, f.d(0), f.x(0), 1, 100, &fa);
    dbfmap_add(&map.m, 2, f.d(1), f.x(1), 101, 200, &fb);
    dbfmap_fastlookup_ctx_t c;
    dbfmap_fastlookup_ctx_init(&c, "TRANSMITTER-LONG");
    EXPECT_STREQ("TRANSMITTER", c.name);
    /* The cleared cursor points at entry 0, which holds the first file. */
    EXPECT_EQ(f.x(0), dbfmap_fastlookup_block2xfer(&map.m, &c, 5));
    EXPECT_EQ(f.x(0), dbfmap_fastlookup_block2xfer(&map.m, &c, 6));
    EXPECT_EQ(2u, c.hits);
    EXPECT_EQ(0u, c.misses);
    EXPECT_EQ(f.x(1), dbfmap_fastlookup_block2xfer(&map.m, &c, 150));
    EXPECT_EQ(1u, c.misses);
    EXPECT_EQ(1u, c.index);
    EXPECT_EQ(f.x(1), dbfmap_fastlookup_block2xfer(&map.m, &c, 151));
    EXPECT_EQ(3u, c.hits);
    EXPECT_EQ(nullptr, dbfmap_fastlookup_block2xfer(&map.m, &c, 500));
    EXPECT_EQ(1u, c.index);
    dbfmap_show_fastlookup_stats(&c);
    EXPECT_TRUE(logs.contains("fast lookup ctx stats for TRANSMITTER, hits 3 misses 2"));

    /* A stale hint after the entry is reused answers for the entry now there. */
    int hint = -1;
    EXPECT_EQ(f.d(1), dbfmap_fastlookup_block2ds(&map.m, &hint, 120));
    EXPECT_EQ(1, hint);
    dbfmap_remove(&map.m, 1);
    dbfmap_add(&map.m, 3, f.d(2), f.x(2), 301, 400, nullptr);
    EXPECT_EQ(nullptr, dbfmap_fastlookup_block2ds(&map.m, &hint, 120));
    EXPECT_EQ(f.d(2), dbfmap_fastlookup_block2ds(&map.m, &hint, 301));

    /* The descriptor lookup remembers only entries with a valid descriptor. */
    int fh = -1;
    EXPECT_EQ(&fa, dbfmap_fastlookup_block2fd(&map.m, &fh, 50));
    EXPECT_EQ(0, fh);
    dbfmap_set_filefd(&map.m, 1, &fb);
    int fh2 = -1;
    EXPECT_EQ(&fb, dbfmap_fastlookup_block2fd(&map.m, &fh2, 350));
    EXPECT_EQ(-1, fh2);
}

/*
 * The data thread adds and removes files while three other threads look up
 * blocks with their own cursors and search by id. Every answer a reader gets
 * is consistent: the file found for a block is the one that owned it in the
 * same version of the entry (a file i always owns blocks 1000 i + 1 ..
 * 1000 i + 1000 and has ds id i + 1).
 */
TEST(Dbfmap, ConcurrentLookupsWithCursors) {
    Map map;
    static Fakes f;
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int> ready{0};
    auto owner_of = [](uint64_t block) { return static_cast<int>((block - 1) / 1000); };

    std::thread writer([&] {
        std::vector<int> handles(40, -1);
        while (ready.load() < 3) /* every reader is looking before the map changes */
            std::this_thread::yield();
        for (int round = 0; round < 2000; round++) {
            int i = round % 40;
            if (handles[i] >= 0) {
                dbfmap_remove(&map.m, handles[i]);
                handles[i] = -1;
            } else {
                handles[i] = dbfmap_add(&map.m, static_cast<uint32_t>(i + 1), f.d(i), f.x(i),
                                        1000u * i + 1, 1000u * i + 1000, nullptr);
            }
        }
        stop = true;
    });
    std::vector<std::thread> readers;
    const char *names[] = {"RECEIVER", "RCVR_RING", "RECV_REX"};
    for (int r = 0; r < 3; r++)
        readers.emplace_back([&, r] {
            dbfmap_fastlookup_ctx_t c;
            dbfmap_fastlookup_ctx_init(&c, names[r]);
            uint64_t block = 1 + static_cast<uint64_t>(r) * 337;
            ready++;
            do {
                block = block % 40000 + 1;
                vrel_xfer *x = dbfmap_fastlookup_block2xfer(&map.m, &c, block);
                if (x != nullptr && x != f.x(owner_of(block)))
                    wrong++;
                int h = -1;
                datasess *d = dbfmap_search_block2ds(&map.m, block, &h);
                if (d != nullptr && d != f.d(owner_of(block)))
                    wrong++;
                int id = owner_of(block) + 1;
                vrel_xfer *byid = dbfmap_search_xfer(&map.m, static_cast<uint32_t>(id));
                if (byid != nullptr && byid != f.x(id - 1))
                    wrong++;
                block += 97;
            } while (!stop);
            EXPECT_GT(c.hits + c.misses, 0u);
        });
    writer.join();
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_LE(dbfmap_count(&map.m), 32u);
}
