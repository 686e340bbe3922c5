#include "vrel_ticker.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <time.h>
#include <unistd.h>

namespace {

uint64_t mono_usec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// |t| less |usec|, never below the clock's origin.
uint64_t earlier(uint64_t t, uint64_t usec) {
    return t > usec ? t - usec : 0;
}

} // namespace

// A ticker that nothing has started yet, first asked for an earlier time (an arrival stamped
// just before the first use): the ticker starts now, and that earlier time reads 0. This needs a
// process whose ticker was never used, so it runs in a fresh child (the threadsafe style starts
// the test binary again for it).
TEST(VrelTickerDeathTest, FirstUseForAnEarlierTimeReadsZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const uint32_t at = ticker_at(earlier(mono_usec(), 5000000));
            const uint32_t got = ticker_get();
            fprintf(stderr, "ticker_at=%u ticker_get=%u\n", at, got);
            // The ticker started at the call: it reads well under the 5 s that came before.
            _exit(at == 0 && got < 5000 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(VrelTicker, CountsMillisecondsFromStart) {
    ASSERT_EQ(0, ticker_init());
    uint32_t a = ticker_get();
    struct timespec nap = {0, 20 * 1000 * 1000};
    nanosleep(&nap, nullptr);
    uint32_t b = ticker_get();
    // Only the direction is checked: a loaded machine may sleep much longer.
    EXPECT_GE(b - a, 20u);
    EXPECT_EQ(12345u, ticker_msec(12345u));
}

TEST(VrelTicker, SpanTruncatesAndWraps) {
    const uint64_t start = 5000000; // monotonic microseconds
    EXPECT_EQ(0u, ticker_span(start, start + 999));
    EXPECT_EQ(1u, ticker_span(start, start + 1000));
    EXPECT_EQ(0xFFFFFFFFu, ticker_span(start, start + 0xFFFFFFFFull * 1000));
    // After 2^32 ms (about 49.7 days) the tick starts again from 0.
    EXPECT_EQ(0u, ticker_span(start, start + (1ull << 32) * 1000));
    EXPECT_EQ(7u, ticker_span(start, start + ((1ull << 32) + 7) * 1000));
}

// A time before the origin has no tick of its own: it reads 0, never a wrapped value.
TEST(VrelTicker, TimesBeforeTheOriginReadZero) {
    const uint64_t start = 5000000; // monotonic microseconds
    struct Case {
        uint64_t now;
        uint32_t tick;
    };
    const Case cases[] = {
        {start - 1, 0},       // just before
        {start - 1000, 0},    // a whole tick before
        {start - 4999999, 0}, // long before
        {0, 0},               // the clock's own origin
        {start, 0},           // the origin itself
        {start + 1000, 1},    // and on from it as before
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.tick, ticker_span(start, c.now)) << c.now;

    // The same through the running ticker: started after |before|, so |before| and anything
    // earlier precede its origin.
    const uint64_t before = mono_usec();
    ASSERT_EQ(0, ticker_init());
    EXPECT_EQ(0u, ticker_at(before));
    EXPECT_EQ(0u, ticker_at(earlier(before, 1)));
    EXPECT_EQ(0u, ticker_at(earlier(before, 5000000)));
    EXPECT_LE(ticker_at(before + 1000), 1u);
}

TEST(VrelTicker, AtShowsTheTickerOfAMonotonicTime) {
    // A datagram's arrival, stamped on the monotonic clock, in the ticker's milliseconds.
    ASSERT_EQ(0, ticker_init());
    const uint64_t now = mono_usec();
    const uint32_t at = ticker_at(now);
    EXPECT_LE(at, ticker_get());
    EXPECT_EQ(at + 250u, ticker_at(now + 250000));
    EXPECT_EQ(at + 1u, ticker_at(now + 1000));
}
