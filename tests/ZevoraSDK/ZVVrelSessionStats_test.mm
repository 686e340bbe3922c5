#import "ZVVrelSessionStats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "support/objc_test_support.h"

using zvtest::str;

namespace {

class ZVVrelSessionStatsTest : public zvtest::ObjCTest {};

// A snapshot whose figures all differ, so a swapped field shows.
ZVVrelSessionStats *sample() {
    return [[[ZVVrelSessionStats alloc] initWithBytesWritten:1536
                                                  bytesTotal:1048576
                                              bytesRemaining:5368709120ULL
                                            bytesTransferred:99
                                         microsecondsElapsed:61000000
                                              secondsElapsed:61.25
                                                    progress:0.25
                                  instantaneousBitsPerSecond:7.5
                                        averageBitsPerSecond:12500000000.75
                                     averageSecondsRemaining:3661.0
                                               effectiveRate:1500.9
                                              filesCompleted:10000000000ULL
                                                 filesFailed:2
                                                filesSkipped:3] autorelease];
}

} // namespace

TEST_F(ZVVrelSessionStatsTest, FreshObjectIsAllZero) {
    ZVVrelSessionStats *s = [[[ZVVrelSessionStats alloc] init] autorelease];
    EXPECT_EQ("bytes: 0/0, progress: 0.00, s elapsed: 0.00s, avg s remaining: 0.00s, avg bps: "
              "0.00, eff rate: 0.00, files completed/failed/skipped: 0/0/0",
              str([s statsDescription]));
    EXPECT_EQ("<ZVVrelSessionStats bytes: 0/0, progress: 0.00, s elapsed: 0.00s, avg s remaining: "
              "0.00s, avg bps: 0.00, eff rate: 0.00, files completed/failed/skipped: 0/0/0>",
              str([s description]));
    EXPECT_EQ(0u, [s bytesRemaining]);
    EXPECT_EQ(0u, [s bytesTransferred]);
    EXPECT_EQ(0u, [s microsecondsElapsed]);
    EXPECT_EQ(0.0, [s instantaneousBitsPerSecond]);
    EXPECT_EQ("0 bps", str([s formattedAverageRate]));
    EXPECT_EQ("0.00s", str([s formattedTimeElapsed]));
    EXPECT_EQ("0 B", str([s formattedSizeTotal]));
}

TEST_F(ZVVrelSessionStatsTest, InitialiserKeepsEveryFigureInItsPlace) {
    ZVVrelSessionStats *s = sample();
    EXPECT_EQ(1536u, [s bytesWritten]);
    EXPECT_EQ(1048576u, [s bytesTotal]);
    EXPECT_EQ(5368709120ULL, [s bytesRemaining]);
    EXPECT_EQ(99u, [s bytesTransferred]);
    EXPECT_EQ(61000000u, [s microsecondsElapsed]);
    EXPECT_EQ(61.25, [s secondsElapsed]);
    EXPECT_EQ(0.25, [s progress]);
    EXPECT_EQ(7.5, [s instantaneousBitsPerSecond]);
    EXPECT_EQ(12500000000.75, [s averageBitsPerSecond]);
    EXPECT_EQ(3661.0, [s averageSecondsRemaining]);
    EXPECT_EQ(1500.9, [s effectiveRate]);
    EXPECT_EQ(10000000000ULL, [s filesCompleted]);
    EXPECT_EQ(2u, [s filesFailed]);
    EXPECT_EQ(3u, [s filesSkipped]);
    EXPECT_EQ("bytes: 1536/1048576, progress: 0.25, s elapsed: 61.25s, avg s remaining: 3661.00s, "
              "avg bps: 12500000000.75, eff rate: 1500.90, files completed/failed/skipped: "
              "10000000000/2/3",
              str([s statsDescription]));
}

// Each formatted text reads its own figure; the transferred size is the
// file bytes even where the network bytes differ, and rates stay 64-bit.
TEST_F(ZVVrelSessionStatsTest, FormattedTexts) {
    ZVVrelSessionStats *s = sample();
    EXPECT_EQ("12.50 Gbps", str([s formattedAverageRate]));
    EXPECT_EQ("1.50 Kbps", str([s formattedEffectiveRate]));
    EXPECT_EQ("1h 1m", str([s formattedTimeRemaining]));
    EXPECT_EQ("1m 1s", str([s formattedTimeElapsed]));
    EXPECT_EQ("1.00 MB", str([s formattedSizeTotal]));
    EXPECT_EQ("5.00 GB", str([s formattedSizeRemaining]));
    EXPECT_EQ("1.50 KB", str([s formattedSizeTransferred]));

    [s setBytesTransferred:1ULL << 40];
    EXPECT_EQ("1.50 KB", str([s formattedSizeTransferred]));
    [s setBytesWritten:1023];
    EXPECT_EQ("1023 B", str([s formattedSizeTransferred]));
}

// The figures are read-write; the engine sets the effective rate at the end.
TEST_F(ZVVrelSessionStatsTest, SettersChangeWhatTheTextsShow) {
    ZVVrelSessionStats *s = [[[ZVVrelSessionStats alloc] init] autorelease];
    [s setEffectiveRate:40000000000.0];
    [s setMicrosecondsElapsed:90061000000ULL];
    [s setAverageSecondsRemaining:0.5];
    [s setBytesTotal:1099511627776ULL];
    [s setBytesRemaining:999];
    [s setFilesFailed:4];
    EXPECT_EQ("40.00 Gbps", str([s formattedEffectiveRate]));
    EXPECT_EQ("1d 1h", str([s formattedTimeElapsed]));
    EXPECT_EQ("0.50s", str([s formattedTimeRemaining]));
    EXPECT_EQ("1.00 TB", str([s formattedSizeTotal]));
    EXPECT_EQ("999 B", str([s formattedSizeRemaining]));
    EXPECT_EQ("bytes: 0/1099511627776, progress: 0.00, s elapsed: 0.00s, avg s remaining: 0.50s, "
              "avg bps: 0.00, eff rate: 40000000000.00, files completed/failed/skipped: 0/4/0",
              str([s statsDescription]));
}

// Rates that are not whole positive numbers still give a text: negative
// and NaN rates count as 0, rates beyond 64 bits as the largest value.
TEST_F(ZVVrelSessionStatsTest, RatesOutsideTheIntegerRange) {
    struct Case {
        double rate;
        const char *text;
    } cases[] = {
        {999.99, "999 bps"},        {-0.5, "0 bps"},
        {-1e30, "0 bps"},           {std::numeric_limits<double>::quiet_NaN(), "0 bps"},
        {1e30, "18446744.07 Tbps"}, {std::numeric_limits<double>::infinity(), "18446744.07 Tbps"},
    };
    ZVVrelSessionStats *s = [[[ZVVrelSessionStats alloc] init] autorelease];
    for (const Case &c : cases) {
        [s setAverageBitsPerSecond:c.rate];
        [s setEffectiveRate:c.rate];
        EXPECT_EQ(c.text, str([s formattedAverageRate])) << c.rate;
        EXPECT_EQ(c.text, str([s formattedEffectiveRate])) << c.rate;
    }
}
