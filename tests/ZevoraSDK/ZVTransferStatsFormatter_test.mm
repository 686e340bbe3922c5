#import "ZVTransferStatsFormatter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "support/objc_test_support.h"

using zvtest::str;

namespace {

class ZVTransferStatsFormatterTest : public zvtest::ObjCTest {};

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

} // namespace

// Each range boundary on both sides, the rounding rules, and values a
// remaining-time figure can take when the rate is 0 or garbage.
TEST_F(ZVTransferStatsFormatterTest, PrettyTimePicksTheFormByRange) {
    struct Case {
        double seconds;
        const char *text;
    } cases[] = {
        {0.0, "0.00s"},
        {0.5, "0.50s"},
        {0.999, "1.00s"},
        {-1.0, "-1.00s"},
        {-90061.0, "-90061.00s"},
        {1.0, "1s"},
        {2.5, "3s"}, // halves away from zero, not to even
        {10.49, "10s"},
        {59.4, "59s"},
        {59.6, "60s"},
        {60.0, "1m 0s"},
        {61.0, "1m 1s"},
        {119.5, "1m 0s"}, // seconds are rounded, minutes are not
        {3599.7, "59m 0s"},
        {3600.0, "1h 0m"},
        {3661.0, "1h 1m"},
        {7199.9, "1h 59m"},
        {86399.0, "23h 59m"},
        {86400.0, "1d 0h"},
        {90061.0, "1d 1h"},
        {1e10, "115740d 17h"}, // days need more than 32 bits of seconds
        {kNaN, "0d 0h"},
        {-kInf, "-infs"},
        {kInf, "18446744073709551615d 2147483647h"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.text, str([ZVTransferStatsFormatter prettyTimeFromDouble:c.seconds]))
            << c.seconds;
}

// Each form on its own, also outside the range prettyTime gives it: the
// integer conversions stay defined for any double.
TEST_F(ZVTransferStatsFormatterTest, SingleFormsOutsideTheirRanges) {
    EXPECT_EQ("123.46s", str([ZVTransferStatsFormatter fractionalSecondsFromDouble:123.456]));
    EXPECT_EQ("-3s", str([ZVTransferStatsFormatter secondsFromDouble:-2.5]));
    EXPECT_EQ("2147483647s", str([ZVTransferStatsFormatter secondsFromDouble:1e300]));
    EXPECT_EQ("-2147483648s", str([ZVTransferStatsFormatter secondsFromDouble:-1e300]));
    EXPECT_EQ("0s", str([ZVTransferStatsFormatter secondsFromDouble:kNaN]));
    EXPECT_EQ("0m 30s", str([ZVTransferStatsFormatter minutesAndSecondsFromDouble:30.0]));
    EXPECT_EQ("100m 0s", str([ZVTransferStatsFormatter minutesAndSecondsFromDouble:6000.0]));
    EXPECT_EQ("0h 1m", str([ZVTransferStatsFormatter hoursAndMinutesFromDouble:60.0]));
    EXPECT_EQ("48h 0m", str([ZVTransferStatsFormatter hoursAndMinutesFromDouble:172800.0]));
    EXPECT_EQ("0d 0h", str([ZVTransferStatsFormatter daysAndHoursFromDouble:3599.0]));
    EXPECT_EQ("0d -1h", str([ZVTransferStatsFormatter daysAndHoursFromDouble:-1.0]));
}

// Rates use powers of 1,000 and are 64-bit: 10 Gbit/s and more come out whole.
TEST_F(ZVTransferStatsFormatterTest, RatesInPowersOfAThousand) {
    struct Case {
        uint64_t bits;
        const char *text;
    } cases[] = {
        {0, "0 bps"},
        {999, "999 bps"},
        {1000, "1.00 Kbps"},
        {1500, "1.50 Kbps"},
        {999999, "1000.00 Kbps"},
        {1000000, "1.00 Mbps"},
        {45000000, "45.00 Mbps"},
        {1000000000, "1.00 Gbps"},
        {2147483648ULL, "2.15 Gbps"},
        {4294967296ULL, "4.29 Gbps"},
        {10000000000ULL, "10.00 Gbps"},
        {1500000000000ULL, "1.50 Tbps"},
        {UINT64_MAX, "18446744.07 Tbps"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.text, str([ZVTransferStatsFormatter metricBitsFromULL:c.bits label:@"bps"]))
            << c.bits;
}

// Sizes use powers of 1,024, and the unit letter joins the label.
TEST_F(ZVTransferStatsFormatterTest, SizesInPowersOfTenTwentyFour) {
    struct Case {
        uint64_t bytes;
        const char *text;
    } cases[] = {
        {0, "0 B"},
        {1000, "1000 B"},
        {1023, "1023 B"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {1048576, "1.00 MB"},
        {5368709120ULL, "5.00 GB"},
        {1099511627775ULL, "1024.00 GB"},
        {1099511627776ULL, "1.00 TB"},
        {3298534883328ULL, "3.00 TB"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.text, str([ZVTransferStatsFormatter metricBytesFromULL:c.bytes label:@"B"]))
            << c.bytes;
}

// The general form with the caller's thresholds and label, and each unit
// operation with its own divisor.
TEST_F(ZVTransferStatsFormatterTest, CallersThresholdsAndDivisors) {
    struct Case {
        uint64_t value;
        const char *text;
    } cases[] = {
        {9, "9 x"}, {10, "1.00 Kx"}, {250, "2.50 Mx"}, {3000, "3.00 Gx"}, {40000, "4.00 Tx"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.text, str([ZVTransferStatsFormatter largestMetricUnitFromULL:c.value
                                                                           label:@"x"
                                                                            kilo:10
                                                                            mega:100
                                                                            giga:1000
                                                                            tera:10000]))
            << c.value;
    EXPECT_EQ("7 files", str([ZVTransferStatsFormatter quantityFromULL:7 label:@"files"]));
    EXPECT_EQ("0.25 KB", str([ZVTransferStatsFormatter kiloQuantityFromULL:1 label:@"B" kilo:4]));
    EXPECT_EQ("0.50 MB", str([ZVTransferStatsFormatter megaQuantityFromULL:2 label:@"B" mega:4]));
    EXPECT_EQ("0.75 GB", str([ZVTransferStatsFormatter gigaQuantityFromULL:3 label:@"B" giga:4]));
    EXPECT_EQ("1.25 TB", str([ZVTransferStatsFormatter teraQuantityFromULL:5 label:@"B" tera:4]));
}
