#include "vrel_replay.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

struct Window {
    Window() : w(vrel_replay_create()) {}
    ~Window() { vrel_replay_destroy(w); }
    // Accepts (counter, block) the way the receiver does: the reference moves forward.
    int accept(uint32_t counter, uint32_t block) {
        if (vrel_replay_check(w, ref, counter, block) != 0)
            return -1;
        uint32_t ahead = counter - ref;
        if (ahead != 0 && ahead <= 0x200000)
            ref = counter;
        vrel_replay_mark(w, counter, block);
        return 0;
    }
    vrel_replay_t *w;
    uint32_t ref = 0xFFFFFFF0u; // a random start near the wrap
};

} // namespace

TEST(VrelReplay, RunsOfOneCounterAndTheirReplays) {
    Window win;
    uint32_t n = win.ref + 1;
    // Blocks 7, 8, 9 share a counter; the retransmission of 3 takes the next one.
    EXPECT_EQ(0, win.accept(n, 7));
    EXPECT_EQ(0, win.accept(n, 8));
    EXPECT_EQ(0, win.accept(n, 9));
    EXPECT_EQ(0, win.accept(n + 1, 3));
    EXPECT_EQ(0, win.accept(n + 2, 10));
    // Every pair again is a replay, whether its counter is the reference or behind it.
    for (auto [c, b] : {std::pair{n, 7u}, {n, 9u}, {n + 1, 3u}, {n + 2, 10u}})
        EXPECT_EQ(-1, win.accept(c, b)) << c << "/" << b;
    // An old counter's block that never arrived is still welcome (reordering).
    EXPECT_EQ(0, win.accept(n, 11));
}

TEST(VrelReplay, ReorderingInsideARun) {
    Window win;
    uint32_t c = win.ref + 1;
    EXPECT_EQ(0, win.accept(c, 1000));
    EXPECT_EQ(0, win.accept(c, 1003));
    EXPECT_EQ(0, win.accept(c, 1001));
    EXPECT_EQ(-1, win.accept(c, 1001));
    EXPECT_EQ(0, win.accept(c, 1002));
    // A jump of more than the bitmap forgets what lay below.
    EXPECT_EQ(0, win.accept(c, 1003 + VREL_REPLAY_BLOCKS + 5));
    EXPECT_EQ(-1, win.accept(c, 1003)); // beyond the history: refused, not known fresh
    EXPECT_EQ(0, win.accept(c, 1003 + VREL_REPLAY_BLOCKS + 4));
}

TEST(VrelReplay, HistoryOfCounters) {
    Window win;
    uint32_t first = win.ref + 1;
    ASSERT_EQ(0, win.accept(first, 1));
    // Counters that never showed up behind the reference are fresh while remembered.
    ASSERT_EQ(0, win.accept(first + 10, 2));
    EXPECT_EQ(0, win.accept(first + 5, 77));
    EXPECT_EQ(-1, win.accept(first + 5, 77));
    // Move the reference 1,024 counters on: the first counter is then out of the history.
    ASSERT_EQ(0, win.accept(first + VREL_REPLAY_COUNTERS, 3));
    EXPECT_EQ(-1, vrel_replay_check(win.w, win.ref, first, 99));
    EXPECT_EQ(0, vrel_replay_check(win.w, win.ref, first + 1, 99));
    // The window reaches 0x200000 back: a counter never seen there is fresh, one further is not.
    EXPECT_EQ(0, vrel_replay_check(win.w, win.ref, win.ref - 0x200000, 5));
    EXPECT_EQ(-1, vrel_replay_check(win.w, win.ref, win.ref - 0x200001, 5));
    // The record's memory of a counter is reused 2^22 counters later: by then the old one
    // is forgotten, so the new counter is fresh.
    uint32_t old = win.ref;
    ASSERT_EQ(0, win.accept(old + 0x200000, 4));
    ASSERT_EQ(0, win.accept(old + 0x3FFFFF, 4));
    ASSERT_EQ(0, win.accept(old + VREL_REPLAY_WINDOW_BITS + 5, 4));
    EXPECT_EQ(0, vrel_replay_check(win.w, win.ref, old + VREL_REPLAY_WINDOW_BITS, 4));
    EXPECT_EQ(-1, vrel_replay_check(win.w, win.ref, old + 0x3FFFFF, 4));
    // A NULL record refuses nothing.
    EXPECT_EQ(0, vrel_replay_check(nullptr, 5, 1, 1));
}
