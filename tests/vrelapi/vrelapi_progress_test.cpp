// Progress hooks, the statistics ring, the session-state record and the
// effective rate, on a session record filled by hand (the event handler
// calls the hooks the same way, one at a time on one thread).
#include "vrelapi_progress_internal.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_name.h"
#include "support/vrel_bare_session.h"
#include "vrel_xfer.h"
#include "zv_thread.h"

namespace {

struct Seen {
    int event;
    bool had_state;
    vrelapi_session_state_t state; // copied; texts copied below
    std::string file_name, file_error_text, session_id, error_text;
    bool file_name_null, file_error_text_null;
};
std::vector<Seen> g_seen;

void record(int event, vrelapi_session_state_t *st) {
    Seen s{};
    s.event = event;
    s.had_state = st != nullptr;
    if (st != nullptr) {
        s.state = *st;
        s.file_name_null = st->file_name == nullptr;
        s.file_error_text_null = st->file_error_text == nullptr;
        s.file_name = st->file_name != nullptr ? st->file_name : "";
        s.file_error_text = st->file_error_text != nullptr ? st->file_error_text : "";
        s.session_id = st->session_id != nullptr ? st->session_id : "";
        s.error_text = st->error_text != nullptr ? st->error_text : "";
    }
    g_seen.push_back(s);
}

class ProgressSession : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen.clear();
        ASSERT_EQ(zv_mutex_init_recursive(&bare.s->rate_lock), 0);
        stats = high_level_stats_create();
        ASSERT_NE(stats, nullptr);
        hooks = vrelapi_progress_hooks_create(stats);
        ASSERT_NE(hooks, nullptr);
        bare.s->hooks = hooks;
        vrelapi_session_set_callback(record);
    }
    void TearDown() override {
        vrelapi_session_set_callback(nullptr);
        bare.s->hooks = nullptr;
        vrelapi_progress_hooks_destroy(hooks);
        high_level_stats_destroy(stats);
        zv_mutex_destroy(&bare.s->rate_lock);
    }
    // The session's figures; this session sends, and learns the transfer bytes with the time
    // they were counted at from the receiver's statistics, which say the same here.
    void counters(uint64_t usec, uint64_t xfer, uint64_t file, uint64_t total) {
        bare.s->stats.elapsed_usec = usec;
        bare.s->stats.xfer_bytes = xfer;
        bare.s->stats.file_bytes = file;
        bare.s->stats.pre_bytes = total;
        bare.s->stats.rcv_progress[0] = xfer;
        bare.s->stats.rcv_progress[1] = file;
        bare.s->stats.rcv_progress[2] = usec;
    }

    zvtest::BareSession bare{"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", 1};
    high_level_stats_t *stats = nullptr;
    vrel_progress_hooks_t *hooks = nullptr;
};

TEST_F(ProgressSession, NoSampleUntilTransferBytesMove) {
    counters(1000000, 0, 0, 5000);
    high_level_stats_process(stats, bare.s);
    EXPECT_EQ(stats->sample_count, 0u);
    EXPECT_EQ(stats->avg_bps, 0.0);
    EXPECT_EQ(stats->avg_secs_remaining, 0.0);
    EXPECT_EQ(stats->inst_bps, 0.0);
    EXPECT_EQ(stats->bytes_remaining, 5000u);
    EXPECT_EQ(stats->bits_total, 40000u);
    EXPECT_DOUBLE_EQ(stats->secs_elapsed, 1.0);
}

TEST_F(ProgressSession, RingKeepsTheLastTenRates) {
    // Refresh i moves 1000 * i bytes in one second: rate 8000 * i bps.
    uint64_t bytes = 0;
    std::vector<double> rates;
    for (int i = 1; i <= 12; i++) {
        bytes += 1000ull * i;
        counters(1000000ull * i, bytes, bytes, 1000000);
        high_level_stats_process(stats, bare.s);
        rates.push_back(8000.0 * i);
        EXPECT_DOUBLE_EQ(stats->inst_bps, 8000.0 * i) << i;
    }
    EXPECT_EQ(stats->sample_count, 10u);
    EXPECT_EQ(stats->next_sample, 2u);
    double sum = 0;
    for (size_t i = rates.size() - 10; i < rates.size(); i++)
        sum += rates[i];
    EXPECT_DOUBLE_EQ(stats->avg_bps, sum / 10);
    EXPECT_DOUBLE_EQ(stats->avg_secs_remaining,
                     static_cast<double>(stats->bits_remaining) / stats->avg_bps);
    EXPECT_DOUBLE_EQ(stats->progress, static_cast<double>(bytes) / 1000000);
}

TEST_F(ProgressSession, ARefreshWithoutANewReadingHoldsTheRate) {
    counters(1000000, 1000, 1000, 0);
    high_level_stats_process(stats, bare.s);
    ASSERT_EQ(stats->sample_count, 1u);
    high_level_stats_process(stats, bare.s); // no new reading: nothing learnt about the rate
    EXPECT_DOUBLE_EQ(stats->inst_bps, 8000.0);
    EXPECT_EQ(stats->sample_count, 1u);
    EXPECT_DOUBLE_EQ(stats->avg_bps, 8000.0);
    counters(2000000, 1000, 1000, 0); // a reading: nothing moved in its second
    high_level_stats_process(stats, bare.s);
    EXPECT_EQ(stats->inst_bps, 0.0);
    EXPECT_EQ(stats->sample_count, 2u);
    EXPECT_DOUBLE_EQ(stats->avg_bps, 8000.0 / 2);
    // Without a job size the progress keeps its value.
    EXPECT_EQ(stats->progress, 0.0);
}

// A steady transfer of 1,000,000 bytes a second reads 8 Mbit/s at every refresh, however the
// refreshes (the session's events) fall against the once-a-second readings of the end that
// counts the bytes. Taken from the bytes and a clock that do not belong together, or from a
// refresh that saw no new reading, the rate read 0 now and then, or half of it and then double.
struct Refresh {
    uint64_t own_usec;       // the session's elapsed time (its own once-a-second snapshot)
    uint64_t bytes, at_usec; // the counting end's latest reading: bytes, and when
};
struct SteadyCase {
    const char *name;
    int direction;
    std::vector<Refresh> refreshes;
};

void PrintTo(const SteadyCase &c, std::ostream *os) {
    *os << c.name;
}

class SteadyRate : public ::testing::TestWithParam<SteadyCase> {};

TEST_P(SteadyRate, ReadsTheRateAtEveryRefresh) {
    const SteadyCase &c = GetParam();
    zvtest::BareSession b("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", c.direction);
    high_level_stats_t *st = high_level_stats_create();
    ASSERT_NE(st, nullptr);
    const bool sending = c.direction == 1;
    for (size_t i = 0; i < c.refreshes.size(); i++) {
        const Refresh &r = c.refreshes[i];
        b.s->stats.elapsed_usec = sending ? r.own_usec : r.at_usec;
        b.s->stats.xfer_bytes = r.bytes;
        b.s->stats.file_bytes = r.bytes;
        b.s->stats.rcv_progress[0] = sending ? r.bytes : 0;
        b.s->stats.rcv_progress[2] = sending ? r.at_usec : 0;
        high_level_stats_process(st, b.s);
        EXPECT_DOUBLE_EQ(st->inst_bps, 8000000.0) << "refresh " << i;
        EXPECT_DOUBLE_EQ(st->avg_bps, 8000000.0) << "refresh " << i;
    }
    high_level_stats_destroy(st);
}

INSTANTIATE_TEST_SUITE_P(
    Timings, SteadyRate,
    ::testing::Values(
        // The receiver's own reading taken twice by two refreshes in one second.
        SteadyCase{"ReceiverTwoRefreshesInOneSecond",
                   2,
                   {{0, 1000000, 1000000},
                    {0, 1000000, 1000000},
                    {0, 2000000, 2000000},
                    {0, 3000000, 3000000},
                    {0, 3000000, 3000000}}},
        // A sender's own clock ticks apart from the receiver's reports: a report comes before
        // the sender's next tick, two reports come with one tick, a tick comes without one.
        SteadyCase{"SenderReportsApartFromItsClock",
                   1,
                   {{1000000, 1000000, 1000000},
                    {1000000, 2000000, 2000000},
                    {3000000, 3000000, 3000000},
                    {4000000, 3000000, 3000000},
                    {5000000, 5000000, 5000000}}}),
    zvtest::CaseName());

TEST_F(ProgressSession, RemainingBytesNeverWrap) {
    struct Case {
        uint64_t xfer, file, total, remaining;
    } cases[] = {
        {500, 500, 1000, 500},  // the usual case
        {1500, 900, 1000, 100}, // data sent again: measured in file bytes, no wrap
        {2000, 1200, 1000, 0},  // more file bytes than announced
        {1000, 1000, 1000, 0},  // done
    };
    for (const Case &c : cases) {
        counters(1000, c.xfer, c.file, c.total);
        high_level_stats_process(stats, bare.s);
        EXPECT_EQ(stats->bytes_remaining, c.remaining) << c.xfer << "/" << c.file;
        EXPECT_EQ(stats->bits_remaining, c.remaining * 8);
    }
}

TEST_F(ProgressSession, HooksCallTheCallbackWithTheirEventCodesInOrder) {
    vrel_xfer_t xfer;
    memset(&xfer, 0, sizeof(xfer));
    char errtext[] = "disk full";
    xfer.errcode = 0;
    xfer.errcode2 = 19;
    xfer.errtext = errtext;
    counters(2000000, 4096, 4096, 8192);

    hooks->open(bare.s);
    hooks->file_start(bare.s, &xfer);
    hooks->update(bare.s, &xfer);
    hooks->erase(bare.s);
    hooks->file_stop(bare.s, &xfer, "a/b.bin", 19, "disk full");
    hooks->close(bare.s);

    ASSERT_EQ(g_seen.size(), 5u); // erase calls nothing
    const int expected[] = {1, 3, 6, 5, 2};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(g_seen[i].event, expected[i]) << i;
        ASSERT_TRUE(g_seen[i].had_state);
        EXPECT_EQ(g_seen[i].session_id, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
        EXPECT_EQ(g_seen[i].state.usec_elapsed, 2000000u);
        EXPECT_EQ(g_seen[i].state.file_bytes, 4096u);
        EXPECT_EQ(g_seen[i].state.stats.bytes_total, 8192u) << "statistics copied after refresh";
    }
    // Events without a file: no name, no file error, an empty file error text.
    for (size_t i : {0u, 4u}) {
        EXPECT_TRUE(g_seen[i].file_name_null);
        EXPECT_EQ(g_seen[i].state.file_error_code, 0);
        EXPECT_FALSE(g_seen[i].file_error_text_null);
        EXPECT_EQ(g_seen[i].file_error_text, "");
    }
    // File start and progress carry the file's own error, but no name.
    EXPECT_TRUE(g_seen[1].file_name_null);
    EXPECT_EQ(g_seen[1].state.file_error_code, 19);
    EXPECT_EQ(g_seen[1].file_error_text, "disk full");
    // The stop names its file.
    EXPECT_EQ(g_seen[3].file_name, "a/b.bin");
    EXPECT_EQ(g_seen[3].state.file_error_code, 19);
    EXPECT_EQ(g_seen[3].file_error_text, "disk full");
}

TEST_F(ProgressSession, StateCarriesSixtyFourBitRatesAndTheSessionError) {
    bare.s->rates.target_rate = 10000000000ull; // 10 Gbit/s
    bare.s->rates.min_rate = 5000000000ull;
    bare.s->rates.policy = 1;
    bare.s->rates.priority = 2;
    vrel_error(&bare.s->error, 27, "Session initiation failed");
    hooks->close(bare.s);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].state.target_rate, 10000000000ull);
    EXPECT_EQ(g_seen[0].state.min_rate, 5000000000ull);
    EXPECT_EQ(g_seen[0].state.rate_policy, 1);
    EXPECT_EQ(g_seen[0].state.rate_priority, 2);
    EXPECT_EQ(g_seen[0].state.error_code, 27);
    EXPECT_NE(g_seen[0].error_text.find("Session initiation failed"), std::string::npos);
}

TEST_F(ProgressSession, ForeignHookTableGivesZeroStatistics) {
    vrel_progress_hooks_t other;
    memset(&other, 0, sizeof(other));
    bare.s->hooks = &other;
    counters(1000000, 100, 100, 200);
    vrel_callback_main(6, bare.s, nullptr, nullptr, 0, nullptr);
    bare.s->hooks = hooks;
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].state.stats.bytes_total, 0u);
    EXPECT_EQ(stats->bytes_total, 0u) << "the API's statistics were not touched";
    EXPECT_EQ(vrelapi_progress_hooks_stats(&other), nullptr);
    EXPECT_EQ(vrelapi_progress_hooks_stats(hooks), stats);
}

TEST_F(ProgressSession, NoCallbackSetStillRefreshes) {
    vrelapi_session_set_callback(nullptr);
    counters(1000000, 100, 100, 200);
    hooks->update(bare.s, nullptr);
    EXPECT_TRUE(g_seen.empty());
    EXPECT_EQ(stats->bytes_total, 200u);
}

TEST(EffectiveRate, Table) {
    struct Case {
        const char *what;
        int direction;
        uint64_t total, first, stall, dup, usec;
        uint32_t block_size;
        float bps;
    } cases[] = {
        {"sender 1,000 good blocks over 2 s", 1, 1000, 1000, 0, 0, 2000000, 1024, 4256000.0f},
        {"receiver 1,000 good blocks over 2 s", 2, 1000, 0, 0, 0, 2000000, 1024, 4256000.0f},
        {"stalled blocks do not count", 1, 1500, 1500, 500, 0, 2000000, 1024, 4256000.0f},
        {"duplicates do not count", 2, 1500, 0, 0, 500, 2000000, 1024, 4256000.0f},
        {"no blocks", 1, 0, 0, 0, 0, 2000000, 1024, 0.0f},
        {"no duration", 1, 1000, 1000, 0, 0, 0, 1024, 0.0f},
        // 1 block of 1024: 8 kbits over 10 s is below 1 kbit/s
        {"fewer kbits than seconds", 1, 1, 1, 0, 0, 10000000, 1024, 0.0f},
        // 8,512 kbits over 500 us: the microsecond unit
        {"more kbits than microseconds", 1, 1000, 1000, 0, 0, 500, 1024, 17024000000.0f},
    };
    for (const Case &c : cases) {
        zvtest::BareSession b("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", c.direction);
        b.s->stats.blocks_total = c.total;
        b.s->stats.blocks_first = c.first;
        b.s->stats.blocks_stall = c.stall;
        b.s->stats.blocks_dup = c.dup;
        b.s->stats.duration_usec = c.usec;
        b.s->block_size = c.block_size;
        // A closed client session keeps no definition: its handle gives the direction.
        vrel_session_def_t *def = b.s->def;
        b.s->def = nullptr;
        EXPECT_FLOAT_EQ(vrelapi_effective_rate_of(b.s, c.direction), c.bps) << c.what;
        b.s->def = def;
    }
    EXPECT_EQ(vrelapi_effective_rate_of(nullptr, 1), -1.0f);
}

} // namespace
