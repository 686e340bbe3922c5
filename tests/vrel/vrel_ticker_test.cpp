#include "vrel_ticker.h"

#include <gtest/gtest.h>

#include <time.h>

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
