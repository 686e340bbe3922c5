/*
 * Checks the counters behind latency and resource statistics against values worked out by hand. A
 * latency table is given a resolution, filled through its add call, then read back as counters,
 * count, mean and log listing. A resource record is sized and initialised for a fixed capacity,
 * then driven through uses and state changes with fixed timestamps, so the smoothed time is exact.
 * Log captures are opened before the listing calls whose text is checked.
 */
#include "istats.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>

#include "support/zv_log_fixture.h"

namespace {

// A time in microseconds with the counter it must land in; the time also labels a failed check.
struct Bucket {
    uint64_t us;
    int index;
};

} // namespace

/* Millisecond and microsecond tables put values in their decades. */
TEST(Istats, LatencyBuckets) {
    latency_freqtab_t ms{};
    latency_freqtab_set_reso_millisecs(&ms, 1);
    // Counters 0-9 hold single units, 10-18 tens, 19-27 hundreds, and 28 everything from 1000
    // units up. So 25000 us is 25 ms, in the 20-29 range, counter 11.
    const Bucket msb[] = {{999, 0},  {1000, 1},   {25000, 11},  {2000000, 28},
                          {9999, 9}, {10000, 10}, {999999, 27}, {100000, 19}};
    for (const Bucket &b : msb)
        EXPECT_EQ(b.index, latency_freqtab_index(&ms, b.us, 0)) << b.us;
    latency_freqtab_add(&ms, 25000);
    EXPECT_EQ(1, ms.milli);
    EXPECT_EQ(1, ms.freq[11]);

    latency_freqtab_t us{};
    latency_freqtab_set_reso_microsecs(&us, 10);
    // With 10 us units, 9999 us truncates to 999 units and stays in counter 27, while 10000 us
    // overflows to 28.
    const Bucket usb[] = {{95, 9}, {100, 10}, {9999, 27}, {10000, 28}, {0, 0}};
    for (const Bucket &b : usb)
        EXPECT_EQ(b.index, latency_freqtab_index(&us, b.us, 1)) << b.us;
    latency_microfreqtab_add(&us, 95);
    EXPECT_EQ(1, us.micro);
    EXPECT_EQ(1, us.freq[9]);

    // Clearing drops the counts but keeps resolution and unit, so the table can be refilled; a
    // reset loses the resolution too.
    latency_freqtab_clear(&us);
    EXPECT_EQ(0, us.freq[9]);
    EXPECT_EQ(10, us.reso_us);
    EXPECT_EQ(1, us.micro);
    latency_tab_reset(&us);
    EXPECT_EQ(0, us.reso_us);
}

/* Listings: the compact form of an empty table, and a full one with its mean. */
TEST(Istats, LatencyListings) {
    zvtest::LogCapture logs;
    latency_freqtab_t t{};
    latency_freqtab_set_reso_millisecs(&t, 1);
    t.milli = 1;
    latency_freqtab_show_distrib_compact(&t, "T");
    auto lines = logs.lines();
    // Fatal on a mismatch, because the checks below index into the lines.
    ASSERT_EQ(4u, lines.size());
    EXPECT_NE(std::string::npos,
              lines[0].find("------- Latency Frequency Table T (resolution 1ms) -------"));
    EXPECT_NE(std::string::npos, lines[1].find("T Count : 0"));
    EXPECT_NE(std::string::npos, lines[2].find("T Mean  : 0 ms"));

    latency_freqtab_add(&t, 2000);    /* counter 2: 2 ms */
    latency_freqtab_add(&t, 4000);    /* counter 4: 4 ms */
    latency_freqtab_add(&t, 5000000); /* overflow */
    EXPECT_EQ(3u, latency_freqtab_count(&t));
    // The overflow value enters the mean as 1000 ms, not 5000: 1006 / 3 gives 335.
    EXPECT_EQ((2u + 4u + 1000u) / 3u, latency_freqtab_mean(&t));
    latency_freqtab_show_distrib(&t, "T");
    EXPECT_TRUE(logs.contains("T [ 2] freq[   2ms -    3ms)        1"));
    EXPECT_TRUE(logs.contains("T [28] freq[1000ms -       )        1"));
    EXPECT_TRUE(logs.contains("T [27] freq[ 900ms - 1000ms)        0"));
}

/* Resource records: lengths, peak, mean and the smoothed time in a state. */
TEST(Istats, ResourceRecord) {
    std::unique_ptr<resrc_stats_t, void (*)(void *)> r(
        static_cast<resrc_stats_t *>(malloc(RESRC_STATS_SIZE(4))), free);
    resrc_full_stats_init(r.get(), "a-very-long-resource-name-beyond-32-bytes", 4);
    EXPECT_EQ(31u, strlen(r->name));
    resrc_use(r.get(), 1);
    resrc_use(r.get(), 3);
    resrc_created(r.get(), 2);
    resrc_use(r.get(), 9); /* beyond the capacity: ignored */
    EXPECT_EQ(3u, r->uses);
    // Peak is the highest index used, and a creation counts as a use: (1 + 3 + 2) / 3 = 2.
    EXPECT_EQ(3u, r->peak);
    EXPECT_EQ(2u, resrc_freqtab_mean(r->cells, 4));

    struct timeval t0 {
        100, 0
    }, t1{100, 1000}, t2{200, 0}, t3{200, 2000};
    resrc_became_state_at(r.get(), &t0);
    EXPECT_EQ(1u, r->in_state);
    resrc_left_state_at(r.get(), &t1);
    EXPECT_EQ(1000u, r->smoothed_us);
    resrc_became_state_at(r.get(), &t2);
    resrc_left_state_at(r.get(), &t3);
    // The first stay is taken whole, later ones weigh a tenth: 1000 + (2000 - 1000) / 10 = 1100.
    EXPECT_EQ(1100u, r->smoothed_us);
    EXPECT_EQ(2u, r->transitions);
    EXPECT_EQ(0u, r->in_state);

    zvtest::LogCapture logs;
    resrc_full_show_all_stats(r.get(), "P");
    EXPECT_TRUE(logs.contains("Full -> NonFull latency : 1100 usec"));
    EXPECT_TRUE(logs.contains("Full Count :  2"));
    EXPECT_TRUE(logs.contains("Mean :  2"));
    EXPECT_TRUE(
        logs.contains("======= Resource Usage Frequency Table (a-very-long-resource-name-beyo"));

    /* The live clock path moves the record through its states as well. */
    resrc_became_empty(r.get());
    resrc_became_nonempty(r.get());
    EXPECT_EQ(3u, r->transitions);
}

/* Time differences: negative results give 0. */
TEST(Istats, TimeDifferences) {
    struct timeval a {
        10, 500
    }, b{12, 100};
    // Microseconds borrow from the seconds: 2000000 - 400.
    EXPECT_EQ(1999600u, resrc_timevaldiff(&a, &b));
    EXPECT_EQ(0u, resrc_timevaldiff(&b, &a));
    EXPECT_EQ(1999600u, vrel_ds_timevaldiff(&a, &b));
    dummy_link_libistats();
}
