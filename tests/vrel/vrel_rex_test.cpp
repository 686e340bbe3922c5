#include "vrel_rex.h"

#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <vector>

#include "support/zv_log_fixture.h"
#include "vrel_mem.h"

namespace {

/* The table's clock, moved by the tests (milliseconds). */
uint32_t g_now_ms;
uint32_t fake_clock() {
    return g_now_ms;
}

/* A hold-off chosen by the test (milliseconds). */
uint32_t g_hold_ms;
uint32_t fixed_hold(rex_t *) {
    return g_hold_ms;
}

class VrelRex : public ::testing::Test {
protected:
    void SetUp() override {
        g_now_ms = 1000000;
        g_hold_ms = 0;
        memset(&rex, 0, sizeof(rex));
    }
    void TearDown() override { rex_fini(&rex); }

    void init(uint32_t table = 0, uint32_t timer = 0, rex_delay_f delay = nullptr) {
        ASSERT_EQ(0, rex_init(&rex, table, timer, fake_clock, delay));
    }
    void advance_ticks(uint32_t ticks) { g_now_ms += ticks * REX_TICK_MS; }
    /* Collects up to |room| due blocks now. */
    std::vector<uint64_t> tick(uint32_t room = 240, int flags = 0) {
        std::vector<uint64_t> blocks(room + 1);
        std::vector<uint32_t> idx(room + 1);
        uint32_t n = rex_tick_if(&rex, nullptr, nullptr, blocks.data(), idx.data(), room, flags);
        blocks.resize(n);
        return blocks;
    }

    rex_t rex;
};

} // namespace

TEST_F(VrelRex, InitDefaults) {
    init();
    EXPECT_EQ(REX_DEFAULT_TABLE_SIZE, rex.len);
    EXPECT_EQ(10000u, rex.slots);
    EXPECT_EQ(REX_DEFAULT_TABLE_SIZE - 1, rex.free_count);
    EXPECT_EQ(g_now_ms / 10, rex.cur_tick);
    EXPECT_EQ(RTT_MODE_REX, rex.rex_rtt.mode);
    EXPECT_EQ(RTT_MODE_OOO, rex.ooo_rtt.mode);
    EXPECT_EQ(8, rex_get_rex_rto(&rex));
    EXPECT_EQ(0u, rex_elems(&rex, nullptr));
    rex_fini(&rex);
    init(100, 5000);
    EXPECT_EQ(100u, rex.len);
    EXPECT_EQ(500u, rex.slots);
}

TEST_F(VrelRex, NewBlocksAreDueAtOnceWithEqualRtos) {
    init();
    EXPECT_EQ(0u, rex_default_delay(&rex)); // both RTOs are 8
    ASSERT_EQ(0, rex_add(&rex, 7, REX_ADD_NOW));
    ASSERT_EQ(0, rex_add(&rex, 8, 0));
    EXPECT_TRUE(tick().empty()); // the clock has not moved past the current tick
    advance_ticks(1);
    EXPECT_EQ((std::vector<uint64_t>{7, 8}), tick());
    uint32_t n = 0;
    EXPECT_EQ(2u, rex_elems(&rex, &n));
    EXPECT_EQ(2u, n);
}

TEST_F(VrelRex, ReorderingHoldOff) {
    init();
    rex.ooo_rtt.rto = 58.0f; // reordering takes 50 ms more than a retransmission
    EXPECT_EQ(50u, rex_default_delay(&rex));
    ASSERT_EQ(0, rex_add(&rex, 1, 0));
    ASSERT_EQ(0, rex_add(&rex, 2, REX_ADD_NOW));
    advance_ticks(5);
    EXPECT_EQ((std::vector<uint64_t>{2}), tick());
    advance_ticks(1);
    EXPECT_EQ((std::vector<uint64_t>{1}), tick());
}

TEST_F(VrelRex, DueTimesBeyondTheWheelAreClamped) {
    zvtest::LogCapture logs;
    init(0, 0, fixed_hold);
    g_hold_ms = 200000; // 200 s ahead, the wheel spans 100 s
    uint32_t start = rex.cur_tick;
    ASSERT_EQ(0, rex_add(&rex, 1, 0));
    ASSERT_EQ(0, rex_add(&rex, 2, 0));
    EXPECT_EQ(1u, logs.count("LOG Warning: rex timer overflow auto-adjusted"));
    advance_ticks(499);
    ASSERT_EQ(0, rex_add(&rex, 3, 0));
    EXPECT_EQ(1u, logs.count("rex timer overflow"));
    advance_ticks(1);
    ASSERT_EQ(0, rex_add(&rex, 4, 0));
    EXPECT_EQ(2u, logs.count("rex timer overflow"));

    // All four sit in the wheel's last slot: start + 9999 (the wheel has not turned).
    g_now_ms = (start + 9999) * 10;
    EXPECT_TRUE(tick().empty());
    g_now_ms = (start + 10000) * 10;
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3, 4}), tick());
}

TEST_F(VrelRex, RemoveFindsTheEntryBehindACutIndex) {
    init(70000);
    for (uint64_t b = 1; b <= 65540; b++)
        ASSERT_EQ(0, rex_add(&rex, b, REX_ADD_NOW));
    // Entries are handed out in order: block b sits at index b.
    EXPECT_EQ(0, rex_remove(&rex, 65537, 65537 & 0xFFFF));
    EXPECT_EQ(REX_INVALID, rex_remove(&rex, 65537, 1)); // already gone
    EXPECT_EQ(0, rex_remove(&rex, 5, 5));
    EXPECT_EQ(REX_INVALID, rex_remove(&rex, 6, 7));
    EXPECT_EQ(REX_INVALID, rex_remove(&rex, 0, 8));
    EXPECT_EQ(REX_INVALID, rex_remove(&rex, 9, 70000));
    EXPECT_EQ(REX_INVALID, rex_remove(&rex, 9, 0));
    EXPECT_EQ(65538u, rex_elems(&rex, nullptr));
}

/* An allocator that hands out memory full of a block number (no zeroing). */
void *filled_alloc(size_t size) {
    void *p = malloc(size);
    if (p != nullptr)
        memset(p, 0x11, size);
    return p;
}

// The pool is written only as entries are first handed out. An index from the peer that
// points at an entry never used finds nothing there, whatever the memory held; freed
// entries are used again only after every untouched one, as with a pool linked up front.
TEST_F(VrelRex, UntouchedEntriesAreFreeAndComeFirst) {
    const uint64_t garbage = 0x1111111111111111ull;
    vrel_mem_alloc_f alloc = vrel_mem_get_alloc_f();
    vrel_mem_realloc_f realloc_fn = vrel_mem_get_realloc_f();
    vrel_mem_free_f free_fn = vrel_mem_get_free_f();
    vrel_mem_config(filled_alloc, realloc_fn, free_fn);
    init(8);
    vrel_mem_config(alloc, realloc_fn, free_fn);
    EXPECT_EQ(7u, rex.free_count);
    for (uint64_t b = 1; b <= 3; b++)
        ASSERT_EQ(0, rex_add(&rex, b, REX_ADD_NOW));
    for (uint32_t index : {4u, 5u, 7u})
        EXPECT_EQ(REX_INVALID, rex_remove(&rex, garbage, index)) << index;
    EXPECT_EQ(3u, rex_elems(&rex, nullptr));
    EXPECT_EQ(4u, rex.free_count);

    // Entry 2 freed, then four more blocks: entries 4 to 7 first, entry 2 last.
    EXPECT_EQ(0, rex_remove(&rex, 2, 2));
    for (uint64_t b = 10; b <= 14; b++)
        ASSERT_EQ(0, rex_add(&rex, b, REX_ADD_NOW));
    EXPECT_EQ(REX_FULL, rex_add(&rex, 15, REX_ADD_NOW));
    const struct {
        uint64_t block;
        uint32_t index;
    } placed[] = {{10, 4}, {11, 5}, {12, 6}, {13, 7}, {14, 2}, {1, 1}, {3, 3}};
    for (const auto &p : placed)
        EXPECT_EQ(0, rex_remove(&rex, p.block, p.index)) << p.block;
    EXPECT_EQ(0u, rex_elems(&rex, nullptr));
    EXPECT_EQ(7u, rex.free_count);
}

TEST_F(VrelRex, RoomLimitsWhatOneCallCollects) {
    init();
    for (uint64_t b = 1; b <= 5; b++)
        ASSERT_EQ(0, rex_add(&rex, b, REX_ADD_NOW));
    advance_ticks(1);
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), tick(3));
    EXPECT_EQ((std::vector<uint64_t>{4, 5}), tick(3));
    EXPECT_TRUE(tick(0).empty());
}

TEST_F(VrelRex, CollectedBlocksComeBackOneRtoLater) {
    struct {
        float rto;
        uint32_t wait; // ticks until the block is due again
    } cases[] = {{95.0f, 10}, {5.0f, 1}, {0.0f, 1}, {100.0f, 10}, {101.0f, 11}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rto);
        init();
        rex.rex_rtt.rto = c.rto;
        ASSERT_EQ(0, rex_add(&rex, 42, REX_ADD_NOW));
        advance_ticks(1);
        ASSERT_EQ(1u, tick().size());
        // Due at now + wait: collected once the clock has moved past that tick.
        advance_ticks(c.wait);
        EXPECT_TRUE(tick().empty());
        advance_ticks(1);
        EXPECT_EQ((std::vector<uint64_t>{42}), tick());
        rex_fini(&rex);
    }
}

TEST_F(VrelRex, FilterDropsReceivedBlocks) {
    init();
    for (uint64_t b = 1; b <= 6; b++)
        ASSERT_EQ(0, rex_add(&rex, b, REX_ADD_NOW));
    advance_ticks(1);
    uint64_t blocks[8];
    uint32_t idx[8];
    auto even_received = [](void *, uint64_t b) { return b % 2 == 0 ? 1 : 0; };
    uint32_t n = rex_tick_if(&rex, even_received, nullptr, blocks, idx, 8, 0);
    ASSERT_EQ(3u, n);
    EXPECT_EQ((std::vector<uint64_t>{1, 3, 5}), std::vector<uint64_t>(blocks, blocks + n));
    EXPECT_EQ((std::vector<uint32_t>{1, 3, 5}), std::vector<uint32_t>(idx, idx + n));
    EXPECT_EQ(3u, rex.dropped);
    EXPECT_EQ(3u, rex_elems(&rex, nullptr));
    EXPECT_EQ(0, rex_remove(&rex, 3, idx[1]));
}

TEST_F(VrelRex, ForceCollectsAheadWithoutTurningTheWheel) {
    init(0, 0, fixed_hold);
    g_hold_ms = 300;
    uint32_t start = rex.cur_tick;
    ASSERT_EQ(0, rex_add(&rex, 1, 0));
    ASSERT_EQ(0, rex_add(&rex, 2, 0));
    EXPECT_TRUE(tick().empty());
    EXPECT_EQ((std::vector<uint64_t>{1, 2}), tick(240, REX_TICK_FORCE));
    EXPECT_EQ(start, rex.cur_tick);
    // Each block at most once per call, even when re-armed into a slot still ahead.
    EXPECT_EQ((std::vector<uint64_t>{1, 2}), tick(240, REX_TICK_FORCE));
}

TEST_F(VrelRex, RangesMinimumAndLimits) {
    zvtest::LogCapture logs;
    init(200);
    for (uint64_t b = 1; b <= 100; b++)
        ASSERT_EQ(0, rex_add(&rex, b, b % 3 == 0 ? REX_ADD_NOW : 0));
    EXPECT_EQ(1u, rex_get_min(&rex));
    EXPECT_EQ(10u, rex_remove_range(&rex, 10, 19));
    EXPECT_EQ(9u, rex_remove_range(&rex, 1, 9));
    EXPECT_EQ(0u, rex_remove_range(&rex, 1, 9));
    EXPECT_EQ(81u, rex_elems(&rex, nullptr));
    EXPECT_EQ(20u, rex_get_min(&rex));
    EXPECT_FALSE(logs.contains("rex_timer_elems"));
    rex.timer_elems++; // a count that disagrees with the wheel is reported
    EXPECT_EQ(0u, rex_remove_range(&rex, 1000, 1000));
    EXPECT_TRUE(logs.contains("ERR c:81, rex_timer_elems:82"));
    rex.timer_elems--;

    rex_fini(&rex);
    init(4);
    EXPECT_EQ(0, rex_add(&rex, 1, 0));
    EXPECT_EQ(0, rex_add(&rex, 2, 0));
    EXPECT_EQ(0, rex_add(&rex, 3, 0));
    EXPECT_EQ(REX_FULL, rex_add(&rex, 4, 0));
    EXPECT_EQ(REX_INVALID, rex_add(&rex, 0, 0));
    EXPECT_EQ(0, rex_remove(&rex, 2, 2));
    EXPECT_EQ(0, rex_add(&rex, 4, 0)); // a freed entry is used again
}

// The least block held follows every way in and out of the table: adds in any order (the
// receiver's own are ascending), removal by index, by range, and by the filter while
// collecting; entries freed and handed out again keep their new block's place.
TEST_F(VrelRex, MinimumFollowsAddsAndRemovals) {
    struct Step {
        char op;        // 'a' add, 'r' remove by index, 'g' remove range, 'f' filter even blocks
        uint64_t block; // or the range's first block
        uint64_t last;  // range's last block
    };
    const struct {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"ascending, lowest arrives first",
         {{'a', 5, 0},
          {'a', 6, 0},
          {'a', 9, 0},
          {'r', 5, 0},
          {'r', 9, 0},
          {'r', 6, 0},
          {'a', 12, 0}}},
        {"descending adds", {{'a', 30, 0}, {'a', 20, 0}, {'a', 10, 0}, {'r', 10, 0}, {'r', 30, 0}}},
        {"an add between held blocks",
         {{'a', 10, 0},
          {'a', 30, 0},
          {'a', 20, 0},
          {'a', 25, 0},
          {'r', 10, 0},
          {'r', 20, 0},
          {'a', 5, 0}}},
        {"a range takes the lowest",
         {{'a', 1, 0},
          {'a', 2, 0},
          {'a', 3, 0},
          {'a', 7, 0},
          {'g', 1, 3},
          {'g', 7, 7},
          {'a', 4, 0}}},
        {"the filter takes the lowest",
         {{'a', 2, 0},
          {'a', 3, 0},
          {'a', 4, 0},
          {'a', 5, 0},
          {'f', 0, 0},
          {'r', 3, 0},
          {'a', 1, 0}}},
        {"freed entries used again",
         {{'a', 50, 0},
          {'a', 60, 0},
          {'a', 70, 0},
          {'r', 50, 0},
          {'r', 60, 0},
          {'a', 40, 0},
          {'a', 80, 0},
          {'r', 40, 0},
          {'r', 70, 0}}},
    };
    auto even = [](void *, uint64_t b) { return b % 2 == 0 ? 1 : 0; };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        init(6);
        std::map<uint64_t, uint32_t> held; // block -> request index
        size_t step = 0;
        for (const Step &st : c.steps) {
            SCOPED_TRACE(step++);
            switch (st.op) {
            case 'a': {
                ASSERT_EQ(0, rex_add(&rex, st.block, REX_ADD_NOW));
                uint32_t index = 0; // the entry now holding the block
                for (uint32_t i = 1; i < rex.len; i++)
                    if (rex.entries[i].block == st.block)
                        index = i;
                held[st.block] = index;
                break;
            }
            case 'r':
                ASSERT_EQ(0, rex_remove(&rex, st.block, held.at(st.block)));
                held.erase(st.block);
                break;
            case 'g':
                rex_remove_range(&rex, st.block, st.last);
                held.erase(held.lower_bound(st.block), held.upper_bound(st.last));
                break;
            case 'f': {
                advance_ticks(1);
                uint64_t blocks[8];
                uint32_t idx[8];
                rex_tick_if(&rex, even, nullptr, blocks, idx, 8, 0);
                std::erase_if(held, [](const auto &kv) { return kv.first % 2 == 0; });
                break;
            }
            }
            EXPECT_EQ(held.empty() ? 0u : held.begin()->first, rex_get_min(&rex));
            EXPECT_EQ(held.size(), rex_elems(&rex, nullptr));
        }
        rex_fini(&rex);
    }
}

TEST_F(VrelRex, TicksContinueAcrossTheMillisecondWrap) {
    g_now_ms = 0xFFFFFFFFu - 25; // 26 ms before the 32-bit milliseconds wrap
    init();
    ASSERT_EQ(0, rex_add(&rex, 9, REX_ADD_NOW));
    g_now_ms += 60; // wrapped
    EXPECT_EQ((std::vector<uint64_t>{9}), tick());
    rex.rex_rtt.rto = 95.0f;
    g_now_ms += 110;
    EXPECT_EQ((std::vector<uint64_t>{9}), tick());
}

// A receiver held off the CPU reads its socket late: how far it has read (rex_set_seen), not
// the clock, decides when a request has timed out, so a re-send still waiting in the socket is
// not asked for again, while one that was really lost is.
TEST_F(VrelRex, ReAsksWaitForWhatTheReceiverHasRead) {
    init();
    rex.rex_rtt.rto = 100.0f; // re-armed 10 ticks on
    const uint32_t t0 = g_now_ms;
    rex_set_seen(&rex, t0);
    ASSERT_EQ(0, rex_add(&rex, 7, REX_ADD_NOW));
    ASSERT_EQ(0, rex_add(&rex, 8, REX_ADD_NOW));
    g_now_ms = t0 + 10;
    rex_set_seen(&rex, t0 + 10);
    ASSERT_EQ((std::vector<uint64_t>{7, 8}), tick()); // asked; due again after tick t0/10 + 11

    // The clock runs far past the time-out while the receiver reads nothing new.
    g_now_ms = t0 + 400;
    EXPECT_TRUE(tick().empty());
    // It reads what reached its socket up to the time-out's last tick: still nothing due.
    rex_set_seen(&rex, t0 + 110);
    EXPECT_TRUE(tick().empty());
    // Block 8's re-send was among it; block 7's was lost. Read past the time-out, block 7 is
    // asked again, and only it.
    ASSERT_EQ(0, rex_remove(&rex, 8, 2));
    rex_set_seen(&rex, t0 + 120);
    EXPECT_EQ((std::vector<uint64_t>{7}), tick());

    // That request went out at t0 + 400: its time-out runs from then, not from what was read.
    g_now_ms = t0 + 600;
    rex_set_seen(&rex, t0 + 500);
    EXPECT_TRUE(tick().empty());
    rex_set_seen(&rex, t0 + 510);
    EXPECT_EQ((std::vector<uint64_t>{7}), tick());
}

// A gap that a late-read datagram shows counts its hold-off from that datagram's arrival.
TEST_F(VrelRex, NewGapsAreDueFromWhenTheirDatagramArrived) {
    init(0, 0, fixed_hold);
    g_hold_ms = 50;
    const uint32_t t0 = g_now_ms;
    g_now_ms = t0 + 300;
    rex_set_seen(&rex, t0);
    ASSERT_EQ(0, rex_add(&rex, 5, 0));
    EXPECT_TRUE(tick().empty());
    rex_set_seen(&rex, t0 + 50);
    EXPECT_TRUE(tick().empty());
    rex_set_seen(&rex, t0 + 60);
    EXPECT_EQ((std::vector<uint64_t>{5}), tick());
    // The time read only moves forward.
    rex_set_seen(&rex, t0 + 20);
    EXPECT_EQ(t0 + 60, rex.seen_ms);
    rex_set_seen(nullptr, t0); // ignored
}

// A million outstanding blocks: every one fires once, in the order of its due tick.
TEST_F(VrelRex, AMillionTimersFireInOrder) {
    init();
    const uint32_t capacity = REX_DEFAULT_TABLE_SIZE - 1;
    const uint32_t spread = 1000; // due ticks 0 .. 999 from the start
    uint32_t start = rex.cur_tick;
    std::vector<uint32_t> due(capacity + 1);
    for (uint32_t b = 1; b <= capacity; b++) {
        // Blocks are added in rising order, but their due ticks interleave.
        uint32_t t = (b * 7919u) % spread;
        g_now_ms = (start + t) * 10;
        due[b] = start + t;
        ASSERT_EQ(0, rex_add(&rex, b, REX_ADD_NOW)) << b;
    }
    EXPECT_EQ(REX_FULL, rex_add(&rex, capacity + 1ull, REX_ADD_NOW));
    EXPECT_EQ(capacity, rex_elems(&rex, nullptr));
    EXPECT_EQ(0u, rex.free_count);

    // Collect as a receiver does, 240 at a time; a block met again counts as received.
    std::vector<uint8_t> seen(capacity + 1, 0);
    auto received = [](void *ctx, uint64_t b) {
        return static_cast<int>(static_cast<std::vector<uint8_t> *>(ctx)->at(b));
    };
    uint64_t blocks[240];
    uint32_t idx[240];
    uint32_t collected = 0;
    uint32_t last_due = 0;
    bool ordered = true;
    for (uint32_t t = 1; t <= spread + 1; t++) {
        g_now_ms = (start + t) * 10;
        uint32_t n;
        while ((n = rex_tick_if(&rex, received, &seen, blocks, idx, 240, 0)) > 0) {
            for (uint32_t i = 0; i < n; i++) {
                uint64_t b = blocks[i];
                ASSERT_EQ(b, idx[i]); // entries were handed out in order
                ASSERT_EQ(0, seen[b]);
                ASSERT_LT(due[b], start + t); // never before it is due
                ordered = ordered && due[b] >= last_due;
                last_due = due[b];
                seen[b] = 1;
                collected++;
            }
        }
    }
    EXPECT_TRUE(ordered);
    EXPECT_EQ(capacity, collected);
    // Re-armed blocks are now met as received and dropped; the table empties.
    g_now_ms += 100000;
    for (int round = 0; round < 10 && rex_elems(&rex, nullptr) > 0; round++) {
        g_now_ms += 10;
        while (rex_tick_if(&rex, received, &seen, blocks, idx, 240, 0) > 0) {
        }
    }
    EXPECT_EQ(0u, rex_elems(&rex, nullptr));
    EXPECT_EQ(capacity, rex.dropped);
    EXPECT_EQ(capacity, rex.free_count);
}
