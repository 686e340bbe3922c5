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

TEST(VrelTicker, AtShowsTheTickerOfAMonotonicTime) {
    // A datagram's arrival, stamped on the monotonic clock, in the ticker's milliseconds.
    ASSERT_EQ(0, ticker_init());
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t now =
        static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
    const uint32_t at = ticker_at(now);
    EXPECT_LE(at, ticker_get());
    EXPECT_EQ(at + 250u, ticker_at(now + 250000));
    EXPECT_EQ(at + 1u, ticker_at(now + 1000));
}
